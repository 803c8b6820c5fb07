// The "w1_slave" reading: the CRC verdict and the number behind it.
#include "devices/local/w1_slave.h"

#include <limits>

w1_slave_result w1_slave_parse(const std::string& text, bool cut, int64_t& value) {
  size_t end = text.size();
  if (cut) {
    const size_t lf = text.rfind('\n');
    end = lf == std::string::npos ? 0 : lf + 1;
  }
  const size_t yes = text.find("YES");
  // A "YES" that only the cut part holds still tells the CRC verdict.
  if (yes == std::string::npos) return w1_slave_result::crc_error;
  const size_t eq = text.find('=', yes + 3);
  if (eq == std::string::npos || eq + 1 >= end) return w1_slave_result::no_value;
  size_t at = eq + 1;
  bool negative = false;
  if (text[at] == '-' || text[at] == '+') {
    negative = text[at] == '-';
    ++at;
  }
  // Accumulated towards the sign, so that the most negative value fits as well.
  int64_t n = 0;
  const int64_t low = std::numeric_limits<int64_t>::min();
  const int64_t high = std::numeric_limits<int64_t>::max();
  for (; at < end && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int d = text[at] - '0';
    if (negative) {
      n = n < (low + d) / 10 ? low : n * 10 - d;
    } else {
      n = n > (high - d) / 10 ? high : n * 10 + d;
    }
  }
  value = n;
  return w1_slave_result::value;
}
