// Names to dense numbers (xq_name_table.h).
#include "foundation/xq_name_table.h"

#include <cstring>
#include <functional>

namespace xqKIT {

namespace {

// Must be a power of two: slot_of wraps with size - 1 as a bit mask.
constexpr size_t first_size = 64;

}  // namespace

// Linear probing from the hash. The loop ends because free slots remain, and slots_ must not be
// empty, so enter grows first and find returns early without names.
size_t xq_name_table::slot_of(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>()(name) & mask;
  for (;;) {
    const uint32_t e = slots_[i];
    if (e == 0) return i;
    const t_name& x = names_[e - 1];
    if (x.length == name.size() && std::memcmp(text_.data() + x.offset, name.data(), name.size()) == 0)
      return i;
    i = (i + 1) & mask;
  }
}

void xq_name_table::grow() {
  slots_.assign(slots_.empty() ? first_size : slots_.size() * 2, 0);
  // A slot depends on the table size, so every number is placed anew.
  for (size_t n = 0; n < names_.size(); ++n) slots_[slot_of(name(static_cast<uint32_t>(n)))] = static_cast<uint32_t>(n + 1);
}

uint32_t xq_name_table::enter(std::string_view name) {
  // Tested before the lookup, as growing moves the slots. With 64 slots and 32 names, 33 * 2 = 66
  // exceeds 64 and the table doubles to 128, even for a known name.
  if ((names_.size() + 1) * 2 > slots_.size()) grow();
  const size_t i = slot_of(name);
  if (slots_[i] != 0) return slots_[i] - 1;
  names_.push_back(t_name{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size())});
  text_.append(name.data(), name.size());
  slots_[i] = static_cast<uint32_t>(names_.size());
  return static_cast<uint32_t>(names_.size() - 1);
}

uint32_t xq_name_table::find(std::string_view name) const {
  if (names_.empty()) return none;
  const uint32_t e = slots_[slot_of(name)];
  return e == 0 ? none : e - 1;
}

std::string_view xq_name_table::name(uint32_t number) const {
  const t_name& x = names_[number];
  return std::string_view(text_.data() + x.offset, x.length);
}

}  // namespace xqKIT
