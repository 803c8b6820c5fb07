// The register map of a Modbus server: the registers of the input and output groups under their
// keys (address plus the offset of their address space), each with its value type, the value
// it shows (a double already brought into its type) with status and time, and whether a master's
// write goes to a separate write target instead of the register. The read and write checks a
// server engine runs on a request work on the map alone, so they are pure and testable.
//
// Threads: the map has no lock of its own. It is built before any engine runs and its layout
// (keys, types, targets, writability) does not change afterwards, so reading the layout
// (plan_write, find) needs no lock; the owner (the server component) holds its mutex around
// every read or write of values and times (read_values, apply_write, write_values, set_value)
// and a lock of its own around check_write, the only call that changes the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tm_modbus {

// One register of the map.
struct mb_reg_entry {
  uint32_t key = 0;
  uint16_t address = 0;
  uint8_t type = 0;         // "mbrt" 1..6 of its group
  bool output = false;      // a register of an output group
  bool has_target = false;  // an output register whose writes go to its write target
  bool writable = true;     // a master may write it (check_write refuses a range with one that
                            // is not)
  uint32_t slot = 0;        // the owner's own index of the register
  double value = 0.0;       // the holder's value, in the register's type
  int32_t status = 0;
  int64_t time_ms = 0;
};

// What a master's write does to one register (write_values fills a list of them).
struct mb_reg_write {
  uint32_t key = 0;
  uint32_t slot = 0;
  double value = 0.0;      // brought into the register's type
  bool to_target = false;  // for the write target; else the register took the value
};

class mb_regmap {
public:
  // The most values one request reads or writes, and of a 32-bit type in one read answer.
  static constexpr int max_values = 125;
  static constexpr int max_values32 = 62;
  // The cache of write ranges found valid is emptied when it would grow beyond this.
  static constexpr size_t write_cache_limit = 1024;

  // space: "mbspace1" 0..2 (others are taken as 0); count_registers: "mbc4" 1 (a count of a
  // 32-bit type counts 16-bit registers, two per value).
  mb_regmap(int space, bool count_registers);

  // The key offset of a register of the type in an input (output false) or output group.
  uint32_t register_offset(bool output, int type) const;
  // The key offset of a request's start address by function code; false for other codes.
  bool read_offset(int function, uint32_t& offset) const;
  bool write_offset(int function, uint32_t& offset) const;

  enum class add_result { ok, address_range, exists };
  // Adds a register at address (must be 0..65535) under address + its space offset; the new
  // register has value 0 and status 0. key gets the key (also when it exists already).
  add_result add(int64_t address, int type, bool output, bool has_target, uint32_t slot,
                 uint32_t& key);

  // The values of a read by function code 1..4 from address: count is the request's count
  // field, cut to max_values (halved for a 32-bit type with "mbc4" 1, where an odd count of at
  // most max_values reads nothing; a longer one is cut to max_values32 values). The whole range
  // must be covered by registers of the first register's type in key sequence (a 32-bit
  // register may follow one key higher); a 32-bit read takes at most max_values32 values.
  // Returns the number of values written to values (room for max_values) and their type, or 0
  // when the range is not covered.
  int read_values(int function, int& type, int address, int count, double* values) const;
  // The type of the registers a write by function code 5, 6, 15 or 16 of count (the count
  // field) from address would hit, or 0 when they are not all there in sequence with one type.
  // Ranges found valid are remembered (bounded by write_cache_limit).
  int check_write(int function, int address, int count);
  // What a write of count values (values, not the count field) from address would do: one
  // item per register in out (cleared first), nothing changed. False when a register is
  // missing.
  bool plan_write(int function, int address, int count, const double* values,
                  std::vector<mb_reg_write>& out) const;
  // Applies the write: plan_write, then registers without a write target take the value
  // brought into their type and time_ms. False, nothing changed, when a register is missing.
  bool write_values(int function, int address, int count, const double* values, int64_t time_ms,
                    std::vector<mb_reg_write>& out);

  // Applies a plan made by plan_write: the registers without a write target take the values and
  // time_ms.
  void apply_write(const std::vector<mb_reg_write>& plan, int64_t time_ms);

  // Whether masters may write the register; false when there is no register with the key.
  // Empties the write cache (its ranges may hold the register).
  bool set_writable(uint32_t key, bool writable);

  // A new value of the signal a register shows: brought into its type; status and time stay.
  // False when there is no register with the key.
  bool set_value(uint32_t key, double value);

  const mb_reg_entry* find(uint32_t key) const;
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t write_cache_size() const { return cache_.size(); }
  int space() const { return space_; }

private:
  static bool is32(int type) { return type >= 4 && type <= 6; }
  // The number of values a count field asks for of the type; -1 for an odd register count of a
  // 32-bit type with "mbc4" 1.
  int values_of(int type, int count) const;

  int space_;
  bool count_registers_;
  std::map<uint32_t, mb_reg_entry> map_;
  std::map<uint64_t, uint8_t> cache_;
};

}  // namespace tm_modbus
