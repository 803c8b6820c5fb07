#include "foundation/xq_time.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace xqKIT {

namespace {

constexpr int64_t kDay = 86400000;
constexpr int64_t kHour = 3600000;
constexpr int64_t kMinute = 60000;

// Null stands for the platform clock, so the seam needs no object of its own and is valid
// during static initialisation.
std::atomic<i_clock*> g_clock{nullptr};

// Quotient rounded toward minus infinity (b > 0).
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}

// The rest of that division, 0 <= r < b, taken from a % b: the quotient times b would overflow
// at the ends of the 64-bit range.
int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Whole seconds of a millisecond time as time_t; false when they do not fit (time_t is 32 bits
// on some targets).
bool to_time_t(int64_t ms, time_t& out) {
  const int64_t s = floor_div(ms, 1000);
  if (s < static_cast<int64_t>(std::numeric_limits<time_t>::min()) ||
      s > static_cast<int64_t>(std::numeric_limits<time_t>::max()))
    return false;
  out = static_cast<time_t>(s);
  return true;
}

// mktime of a local date and clock with the given daylight-saving request (-1: as the zone has
// it on that day, 0: standard time). Out-of-range fields are normalised by mktime (day 32 is the
// next month's first).
int64_t local_to_ms(int year, int month, int day, int hour, int minute, int second, int msec,
                    int isdst) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = isdst;
  return static_cast<int64_t>(mktime(&t)) * 1000 + msec;
}

int64_t local_midnight(int year, int month, int day) {
  return local_to_ms(year, month, day, 0, 0, 0, 0, -1);
}

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years, March-based years so
// that the leap day ends the year).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t days, int& year, int& month, int& day) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (mp > 9 ? 1 : 0));
}

int64_t ms_days(int64_t ms) { return floor_div(ms, kDay); }
int64_t ms_of_day(int64_t ms) { return floor_mod(ms, kDay); }

int days_of_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && xq_leap_year(year)) return 29;
  return month >= 1 && month <= 12 ? days[month - 1] : 0;
}

int field(const std::string& text, size_t pos, size_t len, size_t needed) {
  if (text.size() < needed) return 0;
  return std::atoi(text.substr(pos, len).c_str());
}

}  // namespace

// ---- Clock seam ------------------------------------------------------------------------------
i_clock* xq_clock_use(i_clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

int64_t xq_time_ms() {
  if (i_clock* c = g_clock.load(std::memory_order_acquire)) return c->time_ms();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t xq_tick() {
  if (i_clock* c = g_clock.load(std::memory_order_acquire)) return c->tick();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {
void platform_pause_ms(int ms) {
  if (ms <= 0) return;
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
}  // namespace

void i_clock::pause_ms(int ms) { platform_pause_ms(ms); }

void xq_pause_ms(int ms) {
  if (i_clock* c = g_clock.load(std::memory_order_acquire)) {
    c->pause_ms(ms);
    return;
  }
  platform_pause_ms(ms);
}

bool xq_time_set_system(int64_t ms) {
  // Checked before the seam: a time_t narrower than the time (32 bits on some targets) would
  // otherwise wrap, and the clock would jump to another century instead of refusing.
  time_t seconds;
  if (!to_time_t(ms, seconds)) {
    errno = EINVAL;
    return false;
  }
  if (i_clock* c = g_clock.load(std::memory_order_acquire)) return c->set_system(ms);
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return settimeofday(&tv, nullptr) == 0;
}

// ---- Local time ------------------------------------------------------------------------------
bool xq_time_to_tm(int64_t ms, struct tm& out) {
  time_t s;
  if (!to_time_t(ms, s)) return false;
  return localtime_r(&s, &out) != nullptr;
}

std::string dt_frm(const std::string& format, int64_t ms) {
  if (ms <= 0) return " ERROR dt_frm";
  struct tm t;
  if (!xq_time_to_tm(ms, t) || t.tm_sec < 0) return " ERROR xq_TmFromDate";
  return xq_format_parts(format, t, static_cast<int>(ms % 1000));
}

std::string xq_format_parts(const std::string& format, const struct tm& parts, int msec) {
  std::string f(format);
  size_t at = f.find("%V");
  if (at != std::string::npos) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", msec);
    for (; at != std::string::npos; at = f.find("%V", at + 3)) f.replace(at, 2, digits, 3);
  }
  char buf[128];
  // strftime gives 0 both for an empty result and for one that does not fit: the empty text.
  const size_t n = std::strftime(buf, sizeof buf, f.c_str(), &parts);
  return std::string(buf, n);
}

std::string dt_frm_zone(const std::string& format, int64_t ms, long offset) {
  tzset();  // timezone is valid only once the zone data are loaded
  return dt_frm(format, ms + (static_cast<int64_t>(timezone) - offset) * 1000);
}

xq_local_time xq_time_to_local(int64_t ms) {
  xq_local_time r = {};
  struct tm t;
  if (!xq_time_to_tm(ms, t)) return r;
  r.year = static_cast<uint16_t>(t.tm_year + 1900);
  r.month = static_cast<uint16_t>(t.tm_mon + 1);
  r.day = static_cast<uint16_t>(t.tm_mday);
  r.hour = static_cast<uint16_t>(t.tm_hour);
  r.minute = static_cast<uint16_t>(t.tm_min);
  r.second = static_cast<uint16_t>(t.tm_sec);
  r.weekday = static_cast<uint16_t>(t.tm_wday);
  r.msec = static_cast<uint16_t>(floor_mod(ms, 1000));
  r.dst = static_cast<int16_t>(t.tm_isdst);
  return r;
}

int64_t xq_time_from_local(int year, int month, int day, int hour, uint16_t minute,
                           uint16_t second, uint16_t msec) {
  return local_to_ms(year, month, day, hour, minute, second, msec, 0);
}

int64_t xq_time_from_local_dst(int year, int month, int day, int hour, uint16_t minute,
                               uint16_t second, uint16_t msec) {
  return local_to_ms(year, month, day, hour, minute, second, msec, -1);
}

int xq_days_in_month(int64_t ms) {
  const xq_local_time t = xq_time_to_local(ms);
  return days_of_month(t.year, t.month);
}

// ---- Calendar helpers on local days ----------------------------------------------------------
std::string xq_time_text(int64_t ms) { return dt_frm("%Y-%m-%d %H:%M:%S.%V", ms); }

int64_t xq_time_parse(const std::string& text) {
  if (text.empty()) return 0;
  // The text is local time as xq_time_text writes it, so it is read with the zone's own
  // daylight saving of that date.
  return local_to_ms(field(text, 0, 4, 4), field(text, 5, 2, 7), field(text, 8, 2, 10),
                     field(text, 11, 2, 13), field(text, 14, 2, 16), field(text, 17, 2, 18),
                     field(text, 20, 3, 23), -1);
}

int64_t xq_time_from_time_t(time_t seconds) { return static_cast<int64_t>(seconds) * 1000; }

int64_t xq_time_day_start(int64_t ms) {
  struct tm t;
  if (!xq_time_to_tm(ms, t)) return ms;
  return local_midnight(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

int64_t xq_time_next_day_start(int64_t ms) {
  struct tm t;
  if (!xq_time_to_tm(ms, t)) return ms;
  return local_midnight(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday + 1);
}

int64_t xq_time_month_add(int64_t ms, int& months) {
  struct tm t;
  if (!xq_time_to_tm(ms, t)) return ms;
  const int64_t index = (static_cast<int64_t>(t.tm_year) + 1900) * 12 + t.tm_mon + months;
  const int year = static_cast<int>(floor_div(index, 12));
  months = static_cast<int>(floor_mod(index, 12)) + 1;
  return local_midnight(year, months, 1);
}

int64_t xq_time_floor_period(int64_t ms, int count, xq_period_fn period) {
  if (count < 1 || period == nullptr) return ms;
  const int64_t p = period(count);
  if (p < 1) return ms;
  const int64_t start = xq_time_day_start(ms);
  return start + p * floor_div(ms - start, p);
}

int64_t xq_time_ceil_period(int64_t ms, int count, xq_period_fn period) {
  if (count < 1 || period == nullptr) return ms;
  const int64_t p = period(count);
  if (p < 1) return ms;
  const int64_t next = xq_time_next_day_start(ms);
  return next - p * floor_div(next - ms, p);
}

// ---- Calendar of a time taken as is ----------------------------------------------------------
int xq_ms_year(int64_t ms) {
  int y, m, d;
  xq_ms_ymd(ms, y, m, d);
  return y;
}

int xq_ms_month(int64_t ms) {
  int y, m, d;
  xq_ms_ymd(ms, y, m, d);
  return m;
}

int xq_ms_day(int64_t ms) {
  int y, m, d;
  xq_ms_ymd(ms, y, m, d);
  return d;
}

void xq_ms_ymd(int64_t ms, int& year, int& month, int& day) {
  civil_from_days(ms_days(ms), year, month, day);
}

int xq_ms_hour(int64_t ms) { return static_cast<int>(ms_of_day(ms) / kHour); }
int xq_ms_minute(int64_t ms) { return static_cast<int>(ms_of_day(ms) % kHour / kMinute); }
int xq_ms_second(int64_t ms) { return static_cast<int>(ms_of_day(ms) % kMinute / 1000); }
int xq_ms_msec(int64_t ms) { return static_cast<int>(floor_mod(ms, 1000)); }

int xq_ms_weekday(int64_t ms) {
  // 1970-01-01 was a Thursday: 4 with Sunday as 0, which becomes 7.
  const int d = static_cast<int>(floor_mod(ms_days(ms) + 4, 7));
  return d == 0 ? 7 : d;
}

bool xq_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t xq_ms_build(int year, int month, int day, int hour, int minute, int second, int msec) {
  const int64_t tod = static_cast<int64_t>(hour) * kHour + static_cast<int64_t>(minute) * kMinute +
                      static_cast<int64_t>(second) * 1000 + msec;
  return days_from_civil(year, month, day) * kDay + tod;
}

// ---- Durations -------------------------------------------------------------------------------
uint64_t seconds_to_ms(double seconds) {
  // Converting a negative or out-of-range double to an unsigned integer is undefined; clamp.
  if (!(seconds > 0)) return 0;
  const double ms = std::trunc(seconds * 1000.0);
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

double ms_to_seconds(uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace xqKIT
