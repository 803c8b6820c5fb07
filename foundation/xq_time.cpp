#include "xq_time.h"

#include <cmath>

namespace xqKIT {

uint64_t seconds_to_ms(double seconds) {
  // Converting a negative or out-of-range double to an unsigned integer is undefined; clamp.
  if (!(seconds > 0)) return 0;
  const double ms = std::trunc(seconds * 1000.0);
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

double ms_to_seconds(uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace xqKIT
