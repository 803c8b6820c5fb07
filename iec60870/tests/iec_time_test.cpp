// Time tags of the application layer: CP56Time2a bytes written and read (hand-made vectors, masked
// bits, out-of-range fields carried over as the calendar does), the completion of 3- and 4-byte
// tags against the reception time, the zone offset and the tag's shift in zones with and without
// summer time, and the log text of a tag. Expected bytes and times are worked out by hand from
// the tag layout; times are written as calendar parts (xq_ms_build, taken as UTC).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "testkit/hex.h"
#include "testkit/test_env.h"

namespace {

using bytes = std::vector<uint8_t>;
using xqKIT::xq_ms_build;

constexpr int64_t kHour = 3600000;

// The calendar time of the parts, taken as UTC.
int64_t at(int year, int month, int day, int hour, int minute, int second, int msec = 0) {
  return xq_ms_build(year, month, day, hour, minute, second, msec);
}

bytes write_cp56(int64_t ms, int64_t shift) {
  bytes out(9, 0xAA);  // two guard bytes behind the tag
  iec_cp56_write(out.data(), ms, shift);
  return out;
}

// ---- CP56Time2a ----------------------------------------------------------------------------

// Each row is written and read back; the bytes are the tag layout filled in by hand (ms within
// the minute little-endian, then minute, hour, day, month, year - 2000; day of week, summer and
// invalid bits 0).
TEST(iec_cp56, written_bytes_match_hand_made_vectors_and_read_back) {
  struct row {
    const char* what;
    int64_t ms;
    int64_t shift;
    const char* tag;
  };
  const std::vector<row> rows = {
      {"zone 0", 1704164645678, 0, "2E 16 04 03 02 01 18"},
      {"zone +3", at(2024, 1, 2, 3, 4, 5, 678), 3 * kHour, "2E 16 04 06 02 01 18"},
      {"zone -5 goes to the day before", at(2024, 1, 2, 3, 4, 5, 678), -5 * kHour,
       "2E 16 04 16 01 01 18"},
      {"zone +1 goes to the next year", at(2023, 12, 31, 23, 59, 59, 999), kHour,
       "5F EA 3B 00 01 01 18"},
      {"leap day", at(2024, 2, 29, 12, 0, 0), 0, "00 00 00 0C 1D 02 18"},
      {"first time of the field", at(2000, 1, 1, 0, 0, 0), 0, "00 00 00 00 01 01 00"},
      {"last time of the field", at(2127, 12, 31, 23, 59, 59, 999), 0, "5F EA 3B 17 1F 0C 7F"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bytes expected = tm_test::hex(r.tag);
    expected.push_back(0xAA);
    expected.push_back(0xAA);
    EXPECT_EQ(tm_test::to_hex(write_cp56(r.ms, r.shift)), tm_test::to_hex(expected));
    EXPECT_EQ(iec_cp56_read(tm_test::hex(r.tag).data(), r.shift), r.ms);
  }
}

TEST(iec_cp56, every_time_of_the_field_survives_write_and_read_in_every_zone) {
  const std::vector<int64_t> times = {
      at(2000, 1, 1, 12, 0, 0),  at(2000, 2, 29, 23, 59, 59, 999), at(2024, 7, 15, 10, 20, 30, 400),
      at(2024, 3, 31, 1, 30, 0), at(2024, 10, 27, 2, 30, 0, 1),    at(2100, 2, 28, 23, 0, 0),
      at(2100, 3, 1, 0, 0, 0),   at(2127, 12, 31, 11, 59, 59, 999)};
  for (int zone = -12; zone <= 12; ++zone) {
    for (int64_t t : times) {
      SCOPED_TRACE("zone " + std::to_string(zone) + " time " + std::to_string(t));
      const bytes tag = write_cp56(t, zone * kHour);
      EXPECT_EQ(iec_cp56_read(tag.data(), zone * kHour), t);
    }
  }
}

// Reading ignores the invalid, substituted, summer-time, day-of-week and reserved bits, and any
// field beyond its range is carried into the next larger one instead of failing.
TEST(iec_cp56, reading_masks_flag_bits_and_carries_fields_beyond_their_range) {
  struct row {
    const char* what;
    const char* tag;
    int64_t expected;
  };
  const std::vector<row> rows = {
      {"high bits set in every byte", "2E 16 C4 E3 E2 F1 98", at(2024, 1, 2, 3, 4, 5, 678)},
      {"month 0 is December of the year before", "00 00 00 00 0F 00 18", at(2023, 12, 15, 0, 0, 0)},
      {"month 13", "00 00 00 00 0F 0D 18", at(2025, 1, 15, 0, 0, 0)},
      {"month 14, day 29 of a common February", "00 00 00 00 1D 0E 18", at(2025, 3, 1, 0, 0, 0)},
      {"month 15", "00 00 00 00 0F 0F 18", at(2025, 3, 15, 0, 0, 0)},
      {"day 0 is the last day of the month before", "00 00 00 00 00 03 18", at(2024, 2, 29, 0, 0, 0)},
      {"day 0 of January", "00 00 00 00 00 01 18", at(2023, 12, 31, 0, 0, 0)},
      {"day 0 of month 0", "00 00 00 00 00 00 18", at(2023, 11, 30, 0, 0, 0)},
      {"day 31 of a 30-day month", "00 00 00 00 1F 04 18", at(2024, 5, 1, 0, 0, 0)},
      {"day 31 of February", "00 00 00 00 1F 02 17", at(2023, 3, 3, 0, 0, 0)},
      {"hour 31", "00 00 00 1F 1F 0C 18", at(2025, 1, 1, 7, 0, 0)},
      {"ms 60000", "60 EA 3B 17 1F 0C 18", at(2025, 1, 1, 0, 0, 0)},
      {"all bits set", "FF FF FF FF FF FF FF", at(2128, 4, 1, 8, 4, 5, 535)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(iec_cp56_read(tm_test::hex(r.tag).data(), 0), r.expected);
    EXPECT_EQ(iec_cp56_read(tm_test::hex(r.tag).data(), 2 * kHour), r.expected - 2 * kHour);
  }
}

// ---- Zone offset and the tag's shift -------------------------------------------------------

TEST(iec_zone, offset_adds_the_platform_standard_offset_and_shift_takes_it_away) {
  struct row {
    const char* tz;
    int64_t standard_west_ms;
  };
  const std::vector<row> rows = {
      {"UTC0", 0},
      {"MSK-3", -3 * kHour},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -kHour},
      {"EST5EDT,M3.2.0,M11.1.0", 5 * kHour},
      {"IST-5:30", -(5 * kHour + 30 * 60000)},
  };
  for (const row& r : rows) {
    tm_test::tz_scope tz(r.tz);
    for (int zone : {-11, -5, 0, 1, 3, 12}) {
      SCOPED_TRACE(std::string(r.tz) + " zone " + std::to_string(zone));
      const int64_t offset = iec_zone_offset_ms(zone);
      EXPECT_EQ(offset, r.standard_west_ms + zone * kHour);
      EXPECT_EQ(iec_tag_shift_ms(offset), zone * kHour);
    }
  }
}

// In summer the platform's local time is an hour ahead of standard time; a tag still carries
// standard time (UTC + zone hours) and reads back as the very time written.
TEST(iec_zone, summer_time_of_the_platform_never_moves_a_tag) {
  tm_test::tz_scope tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t shift = iec_tag_shift_ms(iec_zone_offset_ms(1));
  ASSERT_EQ(shift, kHour);
  const int64_t july = at(2024, 7, 15, 10, 20, 30, 400);
  ASSERT_EQ(xqKIT::xq_time_to_local(july).hour, 12);  // the platform shows summer time
  const bytes tag = write_cp56(july, shift);
  EXPECT_EQ(tm_test::to_hex(tag.data(), 7), "C0 76 14 0B 0F 07 18");
  EXPECT_EQ(iec_cp56_read(tag.data(), shift), july);
  const bytes cp24 = tm_test::hex("C0 76 14");
  EXPECT_EQ(iec_cp24_complete(cp24.data(), july + 5000, shift), july);
  EXPECT_EQ(iec_time_text("%H:%M:%S.%V", july, shift), "11:20:30.400");
}

TEST(iec_zone, zone_equal_to_the_platform_zone_gives_offset_0_and_local_parts) {
  tm_test::tz_scope tz("MSK-3");
  EXPECT_EQ(iec_zone_offset_ms(3), 0);
  const int64_t shift = iec_tag_shift_ms(0);
  for (int64_t t : {at(2024, 1, 2, 3, 4, 5, 678), at(2024, 7, 31, 22, 59, 59, 999)}) {
    SCOPED_TRACE(t);
    const xqKIT::xq_local_time local = xqKIT::xq_time_to_local(t);
    const bytes tag = write_cp56(t, shift);
    EXPECT_EQ(tag[0] | tag[1] << 8, local.second * 1000 + local.msec);
    EXPECT_EQ(tag[2], local.minute);
    EXPECT_EQ(tag[3], local.hour);
    EXPECT_EQ(tag[4], local.day);
    EXPECT_EQ(tag[5], local.month);
    EXPECT_EQ(tag[6] + 2000, local.year);
    EXPECT_EQ(iec_cp56_read(tag.data(), shift), t);
  }
}

// ---- Completing 3- and 4-byte tags ---------------------------------------------------------

// Reference and expected times are given in the tags' zone (UTC + shift).
struct completion_row {
  const char* what;
  int64_t reference;
  const char* tag;
  int64_t expected;
};

TEST(iec_cp24, completes_to_the_nearest_hour_of_the_reception_time) {
  const std::vector<completion_row> rows = {
      {"same hour", at(2024, 5, 6, 10, 20, 0), "00 00 0F", at(2024, 5, 6, 10, 15, 0)},
      {"next hour", at(2024, 5, 6, 10, 59, 50), "88 13 00", at(2024, 5, 6, 11, 0, 5)},
      {"hour before", at(2024, 5, 6, 11, 0, 10), "D8 D6 3B", at(2024, 5, 6, 10, 59, 55)},
      {"minute 59 at 00:00:10 is the day before", at(2024, 3, 1, 0, 0, 10), "30 75 3B",
       at(2024, 2, 29, 23, 59, 30)},
      {"minute 0 at 23:59:58 on 31 December is the next year", at(2024, 12, 31, 23, 59, 58),
       "E8 03 00", at(2025, 1, 1, 0, 0, 1)},
      {"30 minutes after is the hour before", at(2024, 5, 6, 10, 0, 0), "00 00 1E",
       at(2024, 5, 6, 9, 30, 0)},
      {"just under 30 minutes after", at(2024, 5, 6, 10, 0, 0, 1), "00 00 1E",
       at(2024, 5, 6, 10, 30, 0)},
      {"30 minutes before is the next hour", at(2024, 5, 6, 10, 45, 0), "00 00 0F",
       at(2024, 5, 6, 11, 15, 0)},
      {"just under 30 minutes before", at(2024, 5, 6, 10, 44, 59, 999), "00 00 0F",
       at(2024, 5, 6, 10, 15, 0)},
      {"invalid and reserved bits", at(2024, 5, 6, 10, 59, 50), "88 13 C0", at(2024, 5, 6, 11, 0, 5)},
      {"ms and minute beyond range", at(2024, 5, 6, 10, 20, 0), "FF FF FF",
       at(2024, 5, 6, 10, 4, 5, 535)},
  };
  for (const completion_row& r : rows) {
    for (int zone : {0, 3, -5}) {
      SCOPED_TRACE(std::string(r.what) + ", zone " + std::to_string(zone));
      const int64_t shift = zone * kHour;
      EXPECT_EQ(iec_cp24_complete(tm_test::hex(r.tag).data(), r.reference - shift, shift),
                r.expected - shift);
    }
  }
}

TEST(iec_cp32, completes_to_the_nearest_day_of_the_reception_time) {
  const std::vector<completion_row> rows = {
      {"same day", at(2024, 1, 2, 10, 0, 0), "92 3B 1E 08", at(2024, 1, 2, 8, 30, 15, 250)},
      {"next day", at(2024, 1, 2, 23, 50, 0), "00 00 0A 00", at(2024, 1, 3, 0, 10, 0)},
      {"day before", at(2024, 1, 3, 0, 10, 0), "00 00 32 17", at(2024, 1, 2, 23, 50, 0)},
      {"day before across the year", at(2024, 1, 1, 1, 0, 0), "00 00 00 17",
       at(2023, 12, 31, 23, 0, 0)},
      {"next day across the month", at(2024, 2, 29, 22, 0, 0), "00 00 00 01",
       at(2024, 3, 1, 1, 0, 0)},
      {"12 hours after is the day before", at(2024, 1, 2, 6, 0, 0), "00 00 00 12",
       at(2024, 1, 1, 18, 0, 0)},
      {"just under 12 hours after", at(2024, 1, 2, 6, 0, 0, 1), "00 00 00 12",
       at(2024, 1, 2, 18, 0, 0)},
      {"12 hours before is the next day", at(2024, 1, 2, 18, 0, 0), "00 00 00 06",
       at(2024, 1, 3, 6, 0, 0)},
      {"summer, invalid and reserved bits", at(2024, 1, 2, 10, 0, 0), "92 3B DE E8",
       at(2024, 1, 2, 8, 30, 15, 250)},
      {"every field beyond range", at(2024, 1, 2, 10, 0, 0), "FF FF FF FF",
       at(2024, 1, 2, 8, 4, 5, 535)},
  };
  for (const completion_row& r : rows) {
    for (int zone : {0, 3, -5}) {
      SCOPED_TRACE(std::string(r.what) + ", zone " + std::to_string(zone));
      const int64_t shift = zone * kHour;
      EXPECT_EQ(iec_cp32_complete(tm_test::hex(r.tag).data(), r.reference - shift, shift),
                r.expected - shift);
    }
  }
}

// A time or shift at the ends of the 64-bit range saturates instead of overflowing.
TEST(iec_time, extreme_times_and_shifts_saturate) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const bytes tag = tm_test::hex("FF FF FF FF FF FF FF");
  EXPECT_EQ(iec_cp56_read(tag.data(), min), max);
  EXPECT_EQ(iec_cp56_read(tag.data(), -max), max);
  EXPECT_EQ(iec_cp24_complete(tag.data(), max, max), 0);  // max saturated, then max taken off
  EXPECT_GT(iec_cp32_complete(tag.data(), min, min), 0);  // min saturated, min taken off
  EXPECT_EQ(write_cp56(max, max)[7], 0xAA);  // the calendar of the saturated time, in place
  EXPECT_EQ(write_cp56(min, min)[7], 0xAA);
  EXPECT_EQ(iec_time_text("%Y.%m.%d", max, max), "292278994.08.17");
}

// ---- Log text of a tag ---------------------------------------------------------------------

TEST(iec_time_text, formats_the_tag_parts_with_milliseconds_whatever_the_platform_zone) {
  tm_test::tz_scope tz("EST5EDT,M3.2.0,M11.1.0");  // the platform zone must not show
  struct row {
    const char* format;
    int64_t ms;
    int64_t shift;
    const char* expected;
  };
  const int64_t t = at(2024, 1, 2, 3, 4, 5, 678);
  const std::vector<row> rows = {
      {"CP56=%Y.%m.%d %H:%M:%S.%V", t, 0, "CP56=2024.01.02 03:04:05.678"},
      {"CP56=%Y.%m.%d %H:%M:%S.%V", t, 3 * kHour, "CP56=2024.01.02 06:04:05.678"},
      {"CP56=%Y.%m.%d %H:%M:%S.%V", t, -5 * kHour, "CP56=2024.01.01 22:04:05.678"},
      {" CP24=%M:%S.%V]", t, 0, " CP24=04:05.678]"},
      {"%S.%V", at(2024, 7, 1, 0, 0, 9, 5), 0, "09.005"},
      {"%V|%V", at(2024, 7, 1, 0, 0, 0), 0, "000|000"},
      {"%a %j", at(2024, 3, 1, 12, 0, 0), 0, "Fri 061"},
      {"%a %j", at(2023, 12, 31, 12, 0, 0), 0, "Sun 365"},
      {"%Y.%m.%d %H:%M:%S.%V", -1, 0, "1969.12.31 23:59:59.999"},
      {"", t, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(iec_time_text(r.format, r.ms, r.shift), r.expected);
  }
  // A text that would not fit the formatter's buffer is given up, not cut or overrun.
  EXPECT_EQ(iec_time_text(std::string(200, 'x').c_str(), t, 0), "");
}

}  // namespace
