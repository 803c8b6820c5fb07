/*
 * Supplies the out-of-line parts of the exceptions and their helpers, leaving backtrace, error
 * text and trimming to the functions they call.
 */
#include "foundation/xq_exception.h"

#include <cerrno>
#include <cstdio>

#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

namespace {
// Runs inside the constructor's initialiser, because the base takes its message only there.
std::string with_backtrace(const std::string& text) {
  std::string bt;
  xq_backtrace(bt);
  return text + bt;
}
}  // namespace

xq_exception_backtrace::xq_exception_backtrace(const std::string& text)
    : xq_exception(with_backtrace(text)) {}

std::string xq_errno_text() { return xq_strerror(errno); }

void xq_trim(std::string& text, const char* set) {
  xq_trim_right_chars(text, set);
  xq_trim_left_chars(text, set);
}

xq_temp_file::~xq_temp_file() {
  if (!path_.empty()) std::remove(path_.c_str());
}

}  // namespace xqKIT
