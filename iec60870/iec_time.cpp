// Time tags of the application layer: CP56Time2a written and read, CP24Time2a and CP32Time2a
// completed against the reception time, and the log text of a tag.
//
// A tag carries the calendar parts of UTC plus the zone hours in standard time. All calendar
// work is done on millisecond times taken as they are (the xq_ms_* calendar), never through the
// C library's local time: that one applies summer time when writing while reading has to assume
// standard time, so a summer tag read back would come out an hour off. The platform's zone is
// consulted only to turn the configured zone offset into the tag's shift and back.
#include <ctime>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"

namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 86400000;

int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Sums and differences of times saturate instead of overflowing: a caller's extreme time or
// shift gives an extreme time, never undefined behaviour.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t add_ms(int64_t a, int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

int64_t sub_ms(int64_t a, int64_t b) {
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

// The platform's standard offset west of UTC in ms (summer time never enters it).
int64_t standard_west_ms() {
  tzset();  // timezone holds the zone's standard offset only once the zone data are loaded
  return static_cast<int64_t>(timezone) * 1000;
}

// Milliseconds and minute of a tag: the first three bytes, reserved and invalid bits dropped.
int64_t minute_part(const uint8_t* in) {
  return static_cast<int64_t>(xqKIT::xq_byte_order.get_u16_le(in)) + (in[2] & 0x3F) * kMinute;
}

// Moves a candidate by one step towards the reference when it lies half a step or more away.
int64_t nearest(int64_t candidate, int64_t reference, int64_t step) {
  // Both lie within about one step of each other, so the difference cannot overflow even when
  // one of them saturated.
  const int64_t diff = candidate - reference;
  if (diff >= step / 2) return sub_ms(candidate, step);
  if (-diff >= step / 2) return add_ms(candidate, step);
  return candidate;
}

// Days since 1 January (0-365), for strftime's %j.
int day_of_year(int year, int month, int day) {
  static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int leap = month > 2 && xqKIT::xq_leap_year(year) ? 1 : 0;
  return before[(month - 1) % 12] + leap + day - 1;
}

}  // namespace

int64_t iec_zone_offset_ms(int zone_hours) {
  return standard_west_ms() + static_cast<int64_t>(zone_hours) * kHour;
}

int64_t iec_tag_shift_ms(int64_t zone_offset_ms) {
  return sub_ms(zone_offset_ms, standard_west_ms());
}

void iec_cp56_write(uint8_t* out, int64_t ms, int64_t shift_ms) {
  const int64_t t = add_ms(ms, shift_ms);
  int year = 0, month = 0, day = 0;
  xqKIT::xq_ms_ymd(t, year, month, day);
  const int64_t in_minute = floor_mod(t, kMinute);  // seconds x 1000 + ms, below 60000
  xqKIT::xq_byte_order.set_u16_le(static_cast<uint16_t>(in_minute), out);
  out[2] = static_cast<uint8_t>(xqKIT::xq_ms_minute(t) & 0x3F);
  out[3] = static_cast<uint8_t>(xqKIT::xq_ms_hour(t) & 0x1F);
  out[4] = static_cast<uint8_t>(day & 0x1F);  // day of week stays 0
  out[5] = static_cast<uint8_t>(month & 0x0F);
  // A year outside 2000..2127 has no code; it keeps its low 7 bits like the field would.
  out[6] = static_cast<uint8_t>((static_cast<int64_t>(year) - 2000) & 0x7F);
}

int64_t iec_cp56_read(const uint8_t* in, int64_t shift_ms) {
  int year = (in[6] & 0x7F) + 2000;
  int month = in[5] & 0x0F;
  // Month 0 is December of the year before, 13..15 the first months of the year after.
  if (month == 0) {
    month = 12;
    --year;
  } else if (month > 12) {
    month -= 12;
    ++year;
  }
  const int day = in[4] & 0x1F;  // day 0 and days beyond the month are counted on linearly
  const int hour = in[3] & 0x1F;
  const int64_t t = xqKIT::xq_ms_build(year, month, day, hour, 0, 0, 0) + minute_part(in);
  return sub_ms(t, shift_ms);
}

int64_t iec_cp24_complete(const uint8_t* in, int64_t reference_ms, int64_t shift_ms) {
  const int64_t ref = add_ms(reference_ms, shift_ms);
  const int64_t candidate = add_ms(sub_ms(ref, floor_mod(ref, kHour)), minute_part(in));
  return sub_ms(nearest(candidate, ref, kHour), shift_ms);
}

int64_t iec_cp32_complete(const uint8_t* in, int64_t reference_ms, int64_t shift_ms) {
  const int64_t ref = add_ms(reference_ms, shift_ms);
  const int64_t within_day = minute_part(in) + (in[3] & 0x1F) * kHour;
  const int64_t candidate = add_ms(sub_ms(ref, floor_mod(ref, kDay)), within_day);
  return sub_ms(nearest(candidate, ref, kDay), shift_ms);
}

std::string iec_time_text(const char* format, int64_t ms, int64_t shift_ms) {
  if (format == nullptr) return std::string();
  const int64_t t = add_ms(ms, shift_ms);
  int year = 0, month = 0, day = 0;
  xqKIT::xq_ms_ymd(t, year, month, day);
  struct tm parts = {};
  parts.tm_year = static_cast<int>(static_cast<int64_t>(year) - 1900);
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = xqKIT::xq_ms_hour(t);
  parts.tm_min = xqKIT::xq_ms_minute(t);
  parts.tm_sec = xqKIT::xq_ms_second(t);
  parts.tm_wday = xqKIT::xq_ms_weekday(t) % 7;  // Sunday 7 becomes 0
  parts.tm_yday = day_of_year(year, month, day);
  parts.tm_isdst = 0;
  return xqKIT::xq_format_parts(format, parts, xqKIT::xq_ms_msec(t));
}
