// The variable table of an expression prototype (tm_expr_vars.h).
#include "signals/tm_expr_vars.h"

void tm_expr_vars::bind(const std::string& name, muDS* record) {
  const uint32_t n = names_.enter(name);
  // A new name gets the next free number, equal to the record count: with two names bound, a third
  // gets 2 and is appended.
  if (n == records_.size()) {
    records_.push_back(record);
  } else {
    records_[n] = record;
  }
}

muDS* tm_expr_vars::find(const std::string& name) const {
  if (records_.empty()) return nullptr;
  const uint32_t n = names_.find(name);
  return n == xqKIT::xq_name_table::none ? nullptr : records_[n];
}
