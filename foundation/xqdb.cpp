#include "foundation/xqdb.h"

#include <cstring>

namespace xqKIT {

xqdb_close_guard::~xqdb_close_guard() {
  try {
    if (base_ != nullptr) base_->close();
    if (select_ != nullptr) select_->close();
  } catch (...) {
    // Closing on scope exit: the caller has nothing left to act on the failure with.
  }
}

std::string xqdb_quote_id(const std::string& name) {
  const size_t n = std::strlen(name.c_str());  // up to the first NUL byte
  std::string quoted;
  quoted.reserve(n + 2);
  quoted += '"';
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == '"') quoted += '"';
    quoted += name[i];
  }
  quoted += '"';
  return quoted;
}

}  // namespace xqKIT
