// Time of the house library. Wall-clock times are 64-bit signed milliseconds since 1970-01-01
// 00:00:00 UTC; durations, periods and time-outs are 64-bit signed nanoseconds of the monotonic
// clock (only differences mean anything).
//
// Both clocks and the setting of the system clock go through one seam, xq_clock_use: production
// code never reads the platform clocks directly, so tests run on a clock they control and never
// set the real system time. The calendar functions named xq_ms_* take a millisecond time as it
// is, without any zone shift; the local-time functions use the C library's zone (TZ, tzset).
//
// Threads: every function may be called from any thread. The local-time functions rely on the C
// library's zone data, which must not be changed (setenv("TZ") + tzset) while other threads
// convert times. No function throws; results are returned by value.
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
  // Pauses the calling thread for ms milliseconds of this clock (xq_pause_ms). The platform
  // sleeps; a test clock may move its own time instead and return at once, so that threads
  // paced in seconds run their rounds in milliseconds.
  virtual void pause_ms(int ms);
};

// Replaces the process-wide clock (null restores the platform clock); returns the previous one
// (null when it was the platform clock). The caller keeps ownership and keeps the clock alive
// while it is in use. Meant for tests and start-up; the switch itself is atomic.
i_clock* xq_clock_use(i_clock* clock);

// ---- The two clocks --------------------------------------------------------------------------
// Platform: seconds * 1000 + microseconds / 1000 of gettimeofday.
int64_t xq_time_ms();
// Platform: seconds * 1 000 000 000 + nanoseconds of clock_gettime(CLOCK_MONOTONIC).
int64_t xq_tick();
// Sets the system clock through the seam; true on success. A time whose seconds do not fit
// time_t is refused with false and errno EINVAL before any clock, the seam's included, is asked.
// Platform: settimeofday with seconds = ms / 1000 and microseconds = (ms % 1000) * 1000; false
// (errno set) when refused, for example without the right to set the clock.
bool xq_time_set_system(int64_t ms);
// The pause of a thread that works in rounds (the local sources' one-second rounds), through the
// seam: the clock in use decides (i_clock::pause_ms). Platform: sleeps ms milliseconds (nothing
// for 0 or less), resuming after signals.
void xq_pause_ms(int ms);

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

// localtime_r of the whole seconds of the time (rounded down, so a time before 1970 lies in the
// second that contains it); false when the seconds do not fit time_t or the C library fails.
bool xq_time_to_tm(int64_t ms, struct tm& out);
// Local time as text through strftime; every "%V" stands for the milliseconds as three digits.
// A time of 0 or below gives " ERROR dt_frm", a time the C library cannot convert
// " ERROR xq_TmFromDate", and a result longer than 127 characters the empty text.
std::string dt_frm(const std::string& format, int64_t ms);
// strftime of the calendar parts with every "%V" standing for msec as three digits; a result
// longer than 127 characters gives the empty text. dt_frm formats local parts through it.
std::string xq_format_parts(const std::string& format, const struct tm& parts, int msec);
// dt_frm of the time shifted by (the C library's zone offset - offset) seconds; offset is in
// seconds west of UTC, so 0 gives UTC text and the system's own offset local standard time
// (the shift does not know daylight saving).
std::string dt_frm_zone(const std::string& format, int64_t ms, long offset);
// Local parts of the time; all fields 0 when the C library cannot convert it.
xq_local_time xq_time_to_local(int64_t ms);
// mktime of the local parts with daylight saving off (tm_isdst = 0), times 1000, plus the
// milliseconds: in summer in a zone with daylight saving the parts are read as standard time.
int64_t xq_time_from_local(int year, int month, int day, int hour, uint16_t minute,
                           uint16_t second, uint16_t msec);
// mktime of the local parts with daylight saving as the zone has it at that moment
// (tm_isdst = -1, mktime decides), times 1000, plus the milliseconds: 12:00 on a summer day in a
// zone with daylight saving is 12:00 summer time. A clock reading that occurs twice (the hour
// after the autumn change) gives the one mktime picks; one that does not occur (the hour skipped
// in spring) is moved on by mktime's normalisation.
int64_t xq_time_from_local_dst(int year, int month, int day, int hour, uint16_t minute,
                               uint16_t second, uint16_t msec);
// Days of the local month that holds the time (28-31).
int xq_days_in_month(int64_t ms);

// ---- Calendar helpers on local days ----------------------------------------------------------
// These find local midnights with the zone's real offset of that day (daylight saving included),
// so that a local day always starts at 00:00 local, also in summer.

// "%Y-%m-%d %H:%M:%S.%V" of dt_frm.
std::string xq_time_text(int64_t ms);
// The local time of a text laid out like xq_time_text, read by position: year from characters
// 0-3 (text of at least 4 characters), month 5-6 (7), day 8-9 (10), hour 11-12 (13), minute
// 14-15 (16), second 17-18 (18), millisecond 20-22 (23); each taken with atoi, missing fields 0,
// separators not examined. The empty text gives 0.
int64_t xq_time_parse(const std::string& text);
// A time_t as a millisecond time (whole seconds).
int64_t xq_time_from_time_t(time_t seconds);
// 00:00:00.000 local of the day that holds the time. A time the C library cannot convert is
// returned unchanged (so are the results of the functions below built on it).
int64_t xq_time_day_start(int64_t ms);
// 00:00:00.000 local of the following day (86 400 000 ms later except on the days daylight
// saving starts or ends).
int64_t xq_time_next_day_start(int64_t ms);
// 00:00:00.000 local on day 1 of the month that lies months months from the time's month
// (negative: earlier); writes that month's number (1-12) back into months.
int64_t xq_time_month_add(int64_t ms, int& months);
// A period length in milliseconds for a count of units (for example minutes).
using xq_period_fn = int64_t (*)(int64_t count);
// The time rounded down to a whole number of periods counted from the start of its local day.
// A count below 1, a null function or a period below 1 ms leave the time unchanged.
int64_t xq_time_floor_period(int64_t ms, int count, xq_period_fn period);
// The mirror: rounded up to a whole number of periods counted back from the next local
// midnight.
int64_t xq_time_ceil_period(int64_t ms, int count, xq_period_fn period);

// ---- Calendar of a time taken as is (no zone shift) -----------------------------------------
// The day of a time is its millisecond count divided by 86 400 000 rounded down, and the time of
// day the non-negative rest, so a time before 1970 reads as the day and clock it lies in
// (-43 200 000 is 1969-12-31 12:00:00.000). xq_ms_build is the exact inverse for every year of
// the proleptic Gregorian calendar.
int xq_ms_year(int64_t ms);
int xq_ms_month(int64_t ms);    // 1-12
int xq_ms_day(int64_t ms);      // 1-31
void xq_ms_ymd(int64_t ms, int& year, int& month, int& day);
int xq_ms_hour(int64_t ms);
int xq_ms_minute(int64_t ms);
int xq_ms_second(int64_t ms);
int xq_ms_msec(int64_t ms);
int xq_ms_weekday(int64_t ms);  // 1 = Monday .. 7 = Sunday
// Divisible by 4 and not by 100, or divisible by 400.
bool xq_leap_year(int year);
// The millisecond time of those parts taken as UTC: days from the civil date times 86 400 000
// plus the time of day, for every year.
int64_t xq_ms_build(int year, int month, int day, int hour, int minute, int second, int msec);

// ---- Durations -------------------------------------------------------------------------------
// Seconds (a double) times 1000, truncated; negative or not-a-number seconds give 0, and values
// beyond the range saturate.
uint64_t seconds_to_ms(double seconds);
// Milliseconds divided by 1000.
double ms_to_seconds(uint64_t ms);

}  // namespace xqKIT
