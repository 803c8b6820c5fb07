// Fuzz target of the "w1_slave" reader: any bytes go through the parser whole and as read up to
// a limit (cut), and the results are checked against what the text holds: a number only behind
// "YES" and its "=", a CRC error only without "YES", and the number equal to the digits' own
// value when they are few enough to fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/local/w1_slave.h"

namespace {

void check(const std::string& text, bool cut) {
  int64_t value = 0;
  const w1_slave_result r = w1_slave_parse(text, cut, value);
  const size_t yes = text.find("YES");
  if (yes == std::string::npos) {
    if (r != w1_slave_result::crc_error) std::abort();
    return;
  }
  if (r == w1_slave_result::crc_error) std::abort();
  const size_t eq = text.find('=', yes + 3);
  if (r == w1_slave_result::no_value) return;
  if (eq == std::string::npos || eq + 1 >= text.size()) std::abort();
  // A cut text never gives a number from its last, unended line.
  if (cut && text.find('\n', eq) == std::string::npos) std::abort();
  size_t at = eq + 1;
  const bool negative = text[at] == '-';
  if (text[at] == '-' || text[at] == '+') ++at;
  size_t digits = 0;
  while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9' &&
         digits < 19) {
    ++digits;
  }
  if (digits == 0) {
    if (value != 0) std::abort();
    return;
  }
  if (digits < 18 && (at + digits == text.size() || text[at + digits] < '0' ||
                      text[at + digits] > '9')) {
    const long long expect = std::strtoll(text.substr(at, digits).c_str(), nullptr, 10);
    if (value != (negative ? -expect : expect)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(text, false);
  check(text, true);
  return 0;
}
