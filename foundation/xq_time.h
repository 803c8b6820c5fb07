// Time of the house library. Wall-clock times are 64-bit signed milliseconds since 1970-01-01
// 00:00:00 UTC; durations, periods and time-outs are 64-bit signed nanoseconds of the monotonic
// clock (only differences mean anything).
//
// Both clocks and the setting of the system clock go through one seam, xq_clock_use: production
// code never reads the platform clocks directly, so tests run on a clock they control and never
// set the real system time. The calendar functions named xq_ms_* take a millisecond time as it
// is, without any zone shift; the local-time functions use the C library's zone.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>

namespace xqKIT {

// ---- Clock seam ------------------------------------------------------------------------------
// The clocks the whole process reads. The default reads the platform clocks
// (gettimeofday, CLOCK_MONOTONIC) and sets the system time with settimeofday.
class i_clock {
public:
  virtual ~i_clock() = default;
  virtual int64_t time_ms() = 0;               // wall clock, ms since 1970 UTC
  virtual int64_t tick() = 0;                  // monotonic, ns
  virtual bool set_system(int64_t ms) = 0;     // sets the wall clock; true on success
};

// Replaces the process-wide clock (null restores the platform clock); returns the previous one.
// The caller keeps ownership and keeps the clock alive while it is in use. Meant for tests and
// start-up; the switch itself is atomic.
i_clock* xq_clock_use(i_clock* clock);

// ---- The two clocks --------------------------------------------------------------------------
int64_t xq_time_ms();
int64_t xq_tick();
// Sets the system clock through the seam; true on success.
bool xq_time_set_system(int64_t ms);

// ---- Local time ------------------------------------------------------------------------------
// Local calendar parts of a millisecond time.
struct xq_local_time {
  uint16_t year;     // e.g. 2024
  uint16_t month;    // 1-12
  uint16_t day;      // 1-31
  uint16_t hour;     // 0-23
  uint16_t minute;   // 0-59
  uint16_t second;   // 0-59 (60 on a leap second)
  uint16_t weekday;  // 0-6, 0 = Sunday
  uint16_t msec;     // 0-999
  int16_t dst;       // daylight-saving flag as the C library reports it
};

// localtime_r of ms / 1000 (truncated toward zero); false when the conversion fails.
bool xq_time_to_tm(int64_t ms, struct tm& out);
// Local time as text through strftime; "%V" stands for the milliseconds as three digits.
// A time of 0 or below gives " ERROR dt_frm".
std::string dt_frm(const std::string& format, int64_t ms);
// dt_frm of the time shifted by (the C library's zone offset - offset) seconds; offset is in
// seconds west of UTC, so 0 gives UTC text.
std::string dt_frm_zone(const std::string& format, int64_t ms, long offset);
xq_local_time xq_time_to_local(int64_t ms);
// mktime of the local parts with daylight saving off, times 1000, plus the milliseconds.
int64_t xq_time_from_local(int year, int month, int day, int hour, uint16_t minute,
                           uint16_t second, uint16_t msec);
// Days of the local month that holds the time.
int xq_days_in_month(int64_t ms);

// ---- Calendar of a time taken as is (no zone shift) -----------------------------------------
int xq_ms_year(int64_t ms);
int xq_ms_month(int64_t ms);    // 1-12
int xq_ms_day(int64_t ms);      // 1-31
void xq_ms_ymd(int64_t ms, int& year, int& month, int& day);
int xq_ms_hour(int64_t ms);
int xq_ms_minute(int64_t ms);
int xq_ms_second(int64_t ms);
int xq_ms_msec(int64_t ms);
int xq_ms_weekday(int64_t ms);  // 1 = Monday .. 7 = Sunday
bool xq_leap_year(int year);
// The millisecond time of those parts taken as UTC, right for every year.
int64_t xq_ms_build(int year, int month, int day, int hour, int minute, int second, int msec);

// ---- Durations -------------------------------------------------------------------------------
// Seconds (a double) times 1000, truncated; negative or not-a-number seconds give 0, and values
// beyond the range saturate.
uint64_t seconds_to_ms(double seconds);
// Milliseconds divided by 1000.
double ms_to_seconds(uint64_t ms);

}  // namespace xqKIT
