// The register map of a Modbus server: keys by address space, the walk of a request's range
// over registers of one type, the write check with its bounded cache, and the writes.
#include "devices/modbus/mb_regmap.h"

#include "devices/modbus/mb_coding.h"

namespace tm_modbus {

// An out-of-range space becomes 0 because read_offset uses space_ as the row index of a table with
// three rows.
mb_regmap::mb_regmap(int space, bool count_registers)
    : space_(space >= 0 && space <= 2 ? space : 0), count_registers_(count_registers) {}

// Offsets lie 100000 apart while addresses end at 65535, so groups with different offsets never
// share a key: in space 2 a non-bit output register at address 5 gets key 200005 and an input one
// 300005. Space 1 adds nothing, so there input and output registers compete for the same keys.
uint32_t mb_regmap::register_offset(bool output, int type) const {
  switch (space_) {
    case 0:
      return output ? 0 : 100000;
    case 2:
      if (type == mbrt_bit) return output ? 0 : 100000;
      return output ? 200000 : 300000;
    default:
      return 0;
  }
}

bool mb_regmap::read_offset(int function, uint32_t& offset) const {
  if (function < 1 || function > 4) return false;
  // Rows are spaces, columns are function codes 1 to 4. The entries have to agree with
  // register_offset, or a request would look under keys that add never made.
  static const uint32_t table[3][4] = {
      {0, 100000, 0, 100000}, {0, 0, 0, 0}, {0, 100000, 200000, 300000}};
  offset = table[space_][function - 1];
  return true;
}

bool mb_regmap::write_offset(int function, uint32_t& offset) const {
  if (function != 5 && function != 6 && function != 15 && function != 16) return false;
  offset = (space_ == 2 && (function == 6 || function == 16)) ? 200000 : 0;
  return true;
}

mb_regmap::add_result mb_regmap::add(int64_t address, int type, bool output, bool has_target,
                                     uint32_t slot, uint32_t& key) {
  if (address < 0 || address > 65535) return add_result::address_range;
  // The key is set before the duplicate test, so a caller that gets exists can still find the
  // register already there.
  key = static_cast<uint32_t>(address) + register_offset(output, type);
  if (map_.count(key) != 0) return add_result::exists;
  mb_reg_entry e;
  e.key = key;
  e.address = static_cast<uint16_t>(address);
  e.type = static_cast<uint8_t>(type);
  e.output = output;
  e.has_target = has_target && output;
  e.slot = slot;
  map_.emplace(key, e);
  return add_result::ok;
}

// With count_registers_ set, a count of 4 for a 32-bit type gives 2 values and a count of 3 gives
// -1, which the callers refuse with their n < 1 test.
int mb_regmap::values_of(int type, int count) const {
  if (is32(type) && count_registers_) {
    if (count % 2 != 0) return -1;
    return count / 2;
  }
  return count;
}

int mb_regmap::read_values(int function, int& type, int address, int count,
                           double* values) const {
  uint32_t offset = 0;
  if (!read_offset(function, offset) || address < 0 || address > 65535 || count < 1) return 0;
  auto it = map_.find(static_cast<uint32_t>(address) + offset);
  if (it == map_.end()) return 0;
  const int t = it->second.type;
  // A count over the limit is cut, so its parity says nothing about whole register pairs.
  int n = count > max_values ? (is32(t) && count_registers_ ? max_values32 : max_values)
                             : values_of(t, count);
  if (n < 1) return 0;
  if (is32(t) && n > max_values32) n = max_values32;
  // The map is sorted by key, so one lookup and iterator steps cover the range. After key 10, key
  // 11 continues it for any type and key 12 only for a 32-bit one. A walk cannot slip into the
  // next group, since 65535 and 100000 are not neighbours.
  uint32_t previous = it->first;
  for (int j = 0; j < n; ++j) {
    if (j > 0) {
      ++it;
      if (it == map_.end() || it->second.type != t) return 0;
      const uint32_t k = it->first;
      if (k != previous + 1 && !(is32(t) && k == previous + 2)) return 0;
      previous = k;
    }
    // A gap found later returns 0 with the earlier values already stored here, so values is
    // meaningful only up to the returned count.
    values[j] = it->second.value;
  }
  type = t;
  return n;
}

int mb_regmap::check_write(int function, int address, int count) {
  uint32_t offset = 0;
  if (!write_offset(function, offset) || address < 0 || address > 65535 || count < 1) return 0;
  // The function sits from bit 40, the address from bit 20 and the count below, so a 16-bit
  // address and a 16-bit count cannot run into each other.
  const uint64_t triple = (static_cast<uint64_t>(function) << 40) |
                          (static_cast<uint64_t>(address) << 20) | static_cast<uint64_t>(count);
  auto cached = cache_.find(triple);
  if (cached != cache_.end()) return cached->second;
  auto it = map_.find(static_cast<uint32_t>(address) + offset);
  if (it == map_.end()) return 0;
  const int t = it->second.type;
  const int n = values_of(t, count);
  // The first register is tested here because the loop starts at the second one.
  if (n < 1 || !it->second.writable) return 0;
  uint32_t previous = it->first;
  for (int j = 1; j < n; ++j) {
    ++it;
    if (it == map_.end() || it->second.type != t || !it->second.writable) return 0;
    const uint32_t k = it->first;
    if (k != previous + 1 && !(is32(t) && k == previous + 2)) return 0;
    previous = k;
  }
  // Emptying before the insert keeps the cache at write_cache_limit entries at most; a dropped
  // range is simply walked again.
  if (cache_.size() >= write_cache_limit) cache_.clear();
  cache_.emplace(triple, static_cast<uint8_t>(t));
  return t;
}

// Walks the keys as check_write does, but count already means values, and writable is not looked
// at: that test belongs to check_write.
bool mb_regmap::plan_write(int function, int address, int count, const double* values,
                           std::vector<mb_reg_write>& out) const {
  out.clear();
  uint32_t offset = 0;
  if (!write_offset(function, offset) || address < 0 || address > 65535 || count < 1) {
    return false;
  }
  auto it = map_.find(static_cast<uint32_t>(address) + offset);
  if (it == map_.end()) return false;
  const int t = it->second.type;
  uint32_t previous = it->first;
  for (int j = 0; j < count; ++j) {
    if (j > 0) {
      ++it;
      if (it == map_.end() || it->second.type != t) {
        out.clear();
        return false;
      }
      const uint32_t k = it->first;
      if (k != previous + 1 && !(is32(t) && k == previous + 2)) {
        out.clear();
        return false;
      }
      previous = k;
    }
    const mb_reg_entry& e = it->second;
    mb_reg_write w;
    w.key = e.key;
    w.slot = e.slot;
    w.value = tm_mb_value_to_type(e.type, values[j]);
    w.to_target = e.has_target;
    out.push_back(w);
  }
  return true;
}

bool mb_regmap::write_values(int function, int address, int count, const double* values,
                             int64_t time_ms, std::vector<mb_reg_write>& out) {
  if (!plan_write(function, address, count, values, out)) return false;
  apply_write(out, time_ms);
  return true;
}

void mb_regmap::apply_write(const std::vector<mb_reg_write>& plan, int64_t time_ms) {
  for (const mb_reg_write& w : plan) {
    // The owner has to pass these values on to the write target; the register itself keeps its old
    // value and time.
    if (w.to_target) continue;
    auto it = map_.find(w.key);
    if (it == map_.end()) continue;
    it->second.value = w.value;
    it->second.time_ms = time_ms;
  }
}

bool mb_regmap::set_writable(uint32_t key, bool writable) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  it->second.writable = writable;
  // A cached range is answered without a walk, so an entry left here would still accept a register
  // that has just been locked.
  cache_.clear();
  return true;
}

bool mb_regmap::set_value(uint32_t key, double value) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  it->second.value = tm_mb_value_to_type(it->second.type, value);
  return true;
}

const mb_reg_entry* mb_regmap::find(uint32_t key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace tm_modbus
