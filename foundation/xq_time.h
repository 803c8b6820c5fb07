// Time helpers of the house library. Wall-clock times are 64-bit milliseconds since 1970 (UTC);
// durations and time-outs are measured on the monotonic clock in nanoseconds.
#pragma once

#include <cstdint>

namespace xqKIT {

// Seconds (a double) times 1000, truncated; negative or not-a-number seconds give 0, and values
// beyond the range saturate.
uint64_t seconds_to_ms(double seconds);
// Milliseconds divided by 1000.
double ms_to_seconds(uint64_t ms);

}  // namespace xqKIT
