// The variable table of an expression prototype (tm_expr_vars.h).
#include "signals/tm_expr_vars.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace {

constexpr size_t first_size = 64;

}  // namespace

size_t tm_expr_vars::slot_of(const char* name, size_t length) const {
  const size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>()(std::string_view(name, length)) & mask;
  for (;;) {
    const uint32_t e = slots_[i];
    if (e == 0) return i;
    const entry& x = entries_[e - 1];
    if (x.length == length && std::memcmp(names_.data() + x.offset, name, length) == 0) return i;
    i = (i + 1) & mask;
  }
}

void tm_expr_vars::grow() {
  slots_.assign(slots_.empty() ? first_size : slots_.size() * 2, 0);
  for (size_t n = 0; n < entries_.size(); ++n) {
    const entry& x = entries_[n];
    slots_[slot_of(names_.data() + x.offset, x.length)] = static_cast<uint32_t>(n + 1);
  }
}

void tm_expr_vars::bind(const std::string& name, muDS* record) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t i = slot_of(name.data(), name.size());
  if (slots_[i] != 0) {
    entries_[slots_[i] - 1].record = record;
    return;
  }
  entries_.push_back(entry{static_cast<uint32_t>(names_.size()),
                           static_cast<uint32_t>(name.size()), record});
  names_ += name;
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

muDS* tm_expr_vars::find(const std::string& name) const {
  if (entries_.empty()) return nullptr;
  const uint32_t e = slots_[slot_of(name.data(), name.size())];
  return e == 0 ? nullptr : entries_[e - 1].record;
}
