// Time: the clock seam, the zone-free calendar of millisecond times (before and after 1970),
// local-time texts and parts, and the local-day calendar helpers, in UTC and in a zone with
// daylight saving (Europe/Berlin). Expected times were worked out independently of this code.
#include "foundation/xq_time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/test_env.h"

using namespace xqKIT;
using tm_test::test_clock;
using tm_test::tz_scope;

namespace {

int64_t minutes(int64_t n) { return n * 60000; }
int64_t zero_period(int64_t) { return 0; }

const char kLogStamp[] = "%y.%m.%d %H:%M:%S.%V";

// ---- Clock seam --------------------------------------------------------------------------------

TEST(clock_seam, replaced_clock_serves_every_reader_and_setting_never_reaches_the_system) {
  test_clock fake(1702635072345, 42, false);
  i_clock* previous = xq_clock_use(&fake);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(xq_time_ms(), 1702635072345);
  EXPECT_EQ(xq_tick(), 42);
  EXPECT_TRUE(xq_time_set_system(1000));
  fake.set_accept(false);
  EXPECT_FALSE(xq_time_set_system(2000));
  EXPECT_EQ(fake.set_calls(), (std::vector<int64_t>{1000, 2000}));
  EXPECT_EQ(xq_clock_use(previous), &fake);
}

// A time whose seconds do not fit time_t is refused before any clock sees it, so the platform
// clock is never set to a wrapped-around time.
TEST(clock_seam, setting_a_time_outside_time_t_is_refused_before_the_clock) {
  test_clock fake;
  if (sizeof(time_t) < 8) {
    // 2038-01-19 03:14:07.999 and 1901-12-13 20:45:52.000 UTC are the ends of a 32-bit time_t.
    EXPECT_TRUE(xq_time_set_system(2147483647999));
    EXPECT_TRUE(xq_time_set_system(-2147483648000));
    errno = 0;
    EXPECT_FALSE(xq_time_set_system(2147483648000));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(xq_time_set_system(-2147483648001));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(xq_time_set_system(2214135930250));  // 2040-02-29
    EXPECT_EQ(fake.set_calls(), (std::vector<int64_t>{2147483647999, -2147483648000}));
  } else {
    // Every millisecond time fits a 64-bit time_t: times past 2038 and the extremes go through.
    EXPECT_TRUE(xq_time_set_system(2214135930250));
    EXPECT_TRUE(xq_time_set_system(INT64_MAX));
    EXPECT_TRUE(xq_time_set_system(INT64_MIN));
    EXPECT_EQ(fake.set_calls(), (std::vector<int64_t>{2214135930250, INT64_MAX, INT64_MIN}));
  }
}

// A clock that counts the pauses asked of it instead of sleeping.
class pause_clock : public test_clock {
 public:
  void pause_ms(int ms) override { pauses.push_back(ms); }
  std::vector<int> pauses;
};

TEST(clock_seam, pauses_go_to_the_clock_in_use_and_the_platform_sleeps) {
  {
    pause_clock fake;
    xq_pause_ms(1000);
    xq_pause_ms(0);
    EXPECT_EQ(fake.pauses, (std::vector<int>{1000, 0}));
  }
  // A clock that does not take pauses over sleeps for real, as the platform does.
  test_clock plain;
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  xq_pause_ms(20);
  xq_pause_ms(-5);
  clock_gettime(CLOCK_MONOTONIC, &b);
  const int64_t slept_ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
  EXPECT_GE(slept_ns, 20000000LL);
}

TEST(clock_seam, platform_clock_is_back_after_restore) {
  test_clock fake(0, 0, false);
  xq_clock_use(&fake);
  xq_clock_use(nullptr);
  EXPECT_GT(xq_time_ms(), 1577836800000);  // after 2020-01-01
  const int64_t a = xq_tick();
  const int64_t b = xq_tick();
  EXPECT_GE(b, a);
}

// ---- Calendar of a time taken as is ------------------------------------------------------------

struct civil_row {
  int year, month, day, hour, minute, second, msec;
  int64_t ms;
  int weekday;  // 1 Monday .. 7 Sunday
};

const civil_row kCivil[] = {
    {1970, 1, 1, 0, 0, 0, 0, 0, 4},
    {1970, 1, 1, 0, 0, 0, 1, 1, 4},
    {2024, 2, 29, 0, 0, 0, 0, 1709164800000, 4},
    {2000, 3, 1, 0, 0, 0, 0, 951868800000, 3},
    {2038, 1, 19, 3, 14, 8, 0, 2147483648000, 2},
    {9999, 12, 31, 23, 59, 59, 999, 253402300799999, 5},
    // before 1970: the day the time lies in and its clock
    {1969, 12, 31, 23, 59, 59, 999, -1, 3},
    {1969, 12, 31, 12, 0, 0, 0, -43200000, 3},
    {1969, 12, 31, 0, 0, 0, 0, -86400000, 3},
    {1969, 12, 28, 0, 0, 0, 0, -345600000, 7},
    {1969, 2, 28, 1, 2, 3, 4, -26521076996, 5},
    {1968, 2, 29, 23, 0, 0, 0, -57978000000, 4},
    {1900, 1, 1, 0, 0, 0, 0, -2208988800000, 1},
    {1600, 2, 29, 6, 30, 15, 250, -11670974984750, 2},
    {1, 1, 1, 0, 0, 0, 0, -62135596800000, 1},
};

TEST(ms_calendar, build_table_before_and_after_1970) {
  for (const auto& r : kCivil)
    EXPECT_EQ(xq_ms_build(r.year, r.month, r.day, r.hour, r.minute, r.second, r.msec), r.ms)
        << r.year << "-" << r.month << "-" << r.day;
}

TEST(ms_calendar, split_table_before_and_after_1970) {
  for (const auto& r : kCivil) {
    int y = 0, m = 0, d = 0;
    xq_ms_ymd(r.ms, y, m, d);
    EXPECT_EQ(y, r.year) << r.ms;
    EXPECT_EQ(m, r.month) << r.ms;
    EXPECT_EQ(d, r.day) << r.ms;
    EXPECT_EQ(xq_ms_year(r.ms), r.year) << r.ms;
    EXPECT_EQ(xq_ms_month(r.ms), r.month) << r.ms;
    EXPECT_EQ(xq_ms_day(r.ms), r.day) << r.ms;
    EXPECT_EQ(xq_ms_hour(r.ms), r.hour) << r.ms;
    EXPECT_EQ(xq_ms_minute(r.ms), r.minute) << r.ms;
    EXPECT_EQ(xq_ms_second(r.ms), r.second) << r.ms;
    EXPECT_EQ(xq_ms_msec(r.ms), r.msec) << r.ms;
    EXPECT_EQ(xq_ms_weekday(r.ms), r.weekday) << r.ms;
  }
}

// The clock of a time at either end of the 64-bit range is its rest within the day, as for any
// other time (the split once overflowed there).
TEST(ms_calendar, clock_parts_at_the_ends_of_the_range) {
  struct row {
    int64_t ms;
    int hour, minute, second, msec;
  } rows[] = {{INT64_MIN, 16, 47, 4, 192}, {INT64_MAX, 7, 12, 55, 807}};
  for (const row& r : rows) {
    EXPECT_EQ(xq_ms_hour(r.ms), r.hour) << r.ms;
    EXPECT_EQ(xq_ms_minute(r.ms), r.minute) << r.ms;
    EXPECT_EQ(xq_ms_second(r.ms), r.second) << r.ms;
    EXPECT_EQ(xq_ms_msec(r.ms), r.msec) << r.ms;
  }
}

// Every day boundary and a clock inside the day, over years on both sides of 1970.
TEST(ms_calendar, build_and_split_agree_for_every_year) {
  for (int year = -1200; year <= 2800; year += 13) {
    for (int month = 1; month <= 12; ++month) {
      const bool short_month = month == 4 || month == 6 || month == 9 || month == 11;
      const int last = month == 2 ? (xq_leap_year(year) ? 29 : 28) : short_month ? 30 : 31;
      for (const int day : {1, 15, last}) {
        const int64_t t = xq_ms_build(year, month, day, 17, 3, 59, 7);
        ASSERT_EQ(xq_ms_year(t), year) << t;
        ASSERT_EQ(xq_ms_month(t), month) << t;
        ASSERT_EQ(xq_ms_day(t), day) << t;
        ASSERT_EQ(xq_ms_hour(t), 17) << t;
        ASSERT_EQ(xq_ms_minute(t), 3) << t;
        ASSERT_EQ(xq_ms_second(t), 59) << t;
        ASSERT_EQ(xq_ms_msec(t), 7) << t;
        ASSERT_EQ(xq_ms_build(year, month, day, 0, 0, 0, 0) + 86400000,
                  day == last ? xq_ms_build(month == 12 ? year + 1 : year, month % 12 + 1, 1, 0, 0,
                                            0, 0)
                              : xq_ms_build(year, month, day + 1, 0, 0, 0, 0));
      }
    }
  }
}

TEST(ms_calendar, leap_years) {
  EXPECT_FALSE(xq_leap_year(1900));
  EXPECT_TRUE(xq_leap_year(2000));
  EXPECT_TRUE(xq_leap_year(2024));
  EXPECT_FALSE(xq_leap_year(2023));
  EXPECT_FALSE(xq_leap_year(2100));
  EXPECT_TRUE(xq_leap_year(1600));
  EXPECT_TRUE(xq_leap_year(-4));
}

// ---- Local time texts and parts ----------------------------------------------------------------

TEST(dt_frm, log_stamp_in_utc_and_berlin) {
  {
    tz_scope tz("UTC");
    EXPECT_EQ(dt_frm(kLogStamp, 1), "70.01.01 00:00:00.001");
    EXPECT_EQ(dt_frm(kLogStamp, 1702635072345), "23.12.15 10:11:12.345");
  }
  tz_scope tz("Europe/Berlin");
  EXPECT_EQ(dt_frm(kLogStamp, 1), "70.01.01 01:00:00.001");
  EXPECT_EQ(dt_frm(kLogStamp, 1702635072345), "23.12.15 11:11:12.345");  // CET
  EXPECT_EQ(dt_frm(kLogStamp, 1719820800015), "24.07.01 10:00:00.015");  // CEST
}

TEST(dt_frm, errors_repeated_milliseconds_and_overlong_results) {
  tz_scope tz("UTC");
  EXPECT_EQ(dt_frm(kLogStamp, 0), " ERROR dt_frm");
  EXPECT_EQ(dt_frm(kLogStamp, -43200000), " ERROR dt_frm");
  EXPECT_EQ(dt_frm("%V|%S|%V", 1702635072005), "005|12|005");
  EXPECT_EQ(dt_frm("-%y%m%d-%H%M%S", 1702635072345), "-231215-101112");
  EXPECT_EQ(dt_frm(std::string(130, 'x'), 1702635072345), "");
  EXPECT_EQ(dt_frm(std::string(127, 'x'), 1702635072345), std::string(127, 'x'));
}

TEST(dt_frm_zone, shift_by_the_difference_of_zone_offsets) {
  tz_scope tz("Europe/Berlin");
  const int64_t winter = 1702635072345;  // 2023-12-15 10:11:12.345 UTC
  EXPECT_EQ(dt_frm_zone(kLogStamp, winter, 0), "23.12.15 10:11:12.345");
  EXPECT_EQ(dt_frm_zone(kLogStamp, winter, -3600), "23.12.15 11:11:12.345");
  EXPECT_EQ(dt_frm_zone(kLogStamp, winter, -10800), "23.12.15 13:11:12.345");
  // The shift uses the standard offsets only; formatting in summer then adds the local hour.
  EXPECT_EQ(dt_frm_zone(kLogStamp, 1719820800000, 0), "24.07.01 09:00:00.000");
}

TEST(local_parts, to_local_in_summer_and_before_1970) {
  {
    tz_scope tz("Europe/Berlin");
    const xq_local_time t = xq_time_to_local(1719820800015);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 7);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 10);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.weekday, 1);  // Monday
    EXPECT_EQ(t.msec, 15);
    EXPECT_GT(t.dst, 0);
    EXPECT_EQ(xq_time_to_local(1702635072345).dst, 0);
  }
  tz_scope tz("UTC");
  const xq_local_time t = xq_time_to_local(-1);
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.msec, 999);
  EXPECT_EQ(t.weekday, 3);
}

TEST(local_parts, from_local_reads_parts_as_standard_time) {
  {
    tz_scope tz("UTC");
    EXPECT_EQ(xq_time_from_local(2024, 2, 29, 0, 0, 0, 0), 1709164800000);
  }
  tz_scope tz("Europe/Berlin");
  EXPECT_EQ(xq_time_from_local(2023, 12, 15, 11, 11, 12, 345), 1702635072345);
  EXPECT_EQ(xq_time_from_local(2024, 7, 1, 12, 0, 0, 0), 1719831600000);  // 12:00 CET
}

// The zone's own daylight saving decides: a summer clock reading is summer time, where
// xq_time_from_local reads it as standard time one hour later.
TEST(local_parts, from_local_dst_uses_the_zones_daylight_saving) {
  tz_scope tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    int year, month, day, hour, minute, second, msec;
    int64_t ms;
  } rows[] = {
      {2023, 12, 15, 11, 11, 12, 345, 1702635072345},  // winter: 10:11:12.345 UTC
      {2024, 7, 1, 12, 0, 0, 0, 1719828000000},        // summer: 10:00 UTC
      {2026, 3, 29, 1, 30, 0, 0, 1774744200000},       // before the spring change: 00:30 UTC
      {2026, 3, 29, 12, 0, 0, 0, 1774778400000},       // the same day after it: 10:00 UTC
      {2026, 10, 25, 12, 0, 0, 0, 1792926000000},      // after the autumn change: 11:00 UTC
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.year) + "-" + std::to_string(r.month) + "-" +
                 std::to_string(r.day) + " " + std::to_string(r.hour));
    EXPECT_EQ(xq_time_from_local_dst(r.year, r.month, r.day, r.hour,
                                     static_cast<uint16_t>(r.minute),
                                     static_cast<uint16_t>(r.second),
                                     static_cast<uint16_t>(r.msec)),
              r.ms);
  }
  // The standard-time reading of the same summer parts stays one hour later.
  EXPECT_EQ(xq_time_from_local(2024, 7, 1, 12, 0, 0, 0), 1719828000000 + 3600000);
}

TEST(local_parts, days_in_month) {
  tz_scope tz("Europe/Berlin");
  EXPECT_EQ(xq_days_in_month(1706742000000 + 86400000 * 10), 29);  // 2024-02-11
  EXPECT_EQ(xq_days_in_month(1675206000000), 28);                  // 2023-02-01 00:00
  EXPECT_EQ(xq_days_in_month(1702635072345), 31);                  // December
  EXPECT_EQ(xq_days_in_month(1711922400000), 30);                  // 2024-04-01 00:00 CEST
  EXPECT_EQ(xq_days_in_month(2214135930250), 29);                  // 2040-02-29 14:45 CET
  EXPECT_EQ(xq_days_in_month(4107538799999), 28);                  // 2100-02-28 23:59 CET
}

// ---- Calendar helpers on local days ------------------------------------------------------------

TEST(local_days, day_start_is_local_midnight_in_every_season) {
  {
    tz_scope tz("UTC");
    EXPECT_EQ(xq_time_day_start(1709164800000 + 5 * 3600000 + 17), 1709164800000);
    EXPECT_EQ(xq_time_day_start(1709164800000), 1709164800000);
    EXPECT_EQ(xq_time_next_day_start(1709164800000), 1709164800000 + 86400000);
  }
  tz_scope tz("Europe/Berlin");
  EXPECT_EQ(xq_time_day_start(1702635072345), 1702594800000);  // 2023-12-15 00:00 CET
  EXPECT_EQ(xq_time_day_start(1719820800000), 1719784800000);  // 2024-07-01 00:00 CEST
  EXPECT_EQ(xq_time_day_start(1719784800000 + 1800000), 1719784800000);  // 00:30 CEST
  EXPECT_EQ(xq_time_day_start(1719784800000 - 1), 1719784800000 - 86400000);
  // The days daylight saving starts (23 hours) and ends (25 hours).
  EXPECT_EQ(xq_time_next_day_start(1711839600000 + 3600000), 1711922400000);
  EXPECT_EQ(xq_time_next_day_start(1729980000000 + 3600000), 1730070000000);
}

TEST(local_days, month_add_table) {
  struct row {
    const char* tz;
    int64_t time;
    int months;
    int64_t result;
    int month_out;
  };
  const row rows[] = {
      {"UTC", 1700035200000, 3, 1706745600000, 2},            // 15 Nov 2023 +3: 1 Feb 2024
      {"UTC", 1705276800000, -11, 1675209600000, 2},          // 15 Jan 2024 -11: 1 Feb 2023
      {"UTC", 1705276800000, 0, 1704067200000, 1},            // 1 Jan 2024
      {"UTC", 1705276800000, 25, 1769904000000, 2},           // 1 Feb 2026
      {"Europe/Berlin", 1719820800000, 0, 1719784800000, 7},  // 1 Jul 2024 00:00 CEST
      {"Europe/Berlin", 1711922400000, -2, 1706742000000, 2}, // 1 Feb 2024 00:00 CET
      // past 2038
      {"UTC", 2214135930250, 1, 2214172800000, 3},            // 29 Feb 2040 +1: 1 Mar 2040
      {"UTC", 4107542400000, -1, 4105123200000, 2},           // 1 Mar 2100 -1: 1 Feb 2100
      {"UTC", 1705276800000, 200, 2230070400000, 9},          // 15 Jan 2024 +200: 1 Sep 2040
      {"Europe/Berlin", 2214135930250, 1, 2214169200000, 3},  // 1 Mar 2040 00:00 CET
      {"Europe/Berlin", 4107538800000, -1, 4105119600000, 2}, // 1 Feb 2100 00:00 CET
      {"Europe/Berlin", 1719820800000, 194, 2230063200000, 9},// 1 Sep 2040 00:00 CEST
      {"Europe/Berlin", 2214135930250, -24, 2148591600000, 2},// 1 Feb 2038 00:00 CET
  };
  for (const auto& r : rows) {
    tz_scope tz(r.tz);
    int months = r.months;
    EXPECT_EQ(xq_time_month_add(r.time, months), r.result) << r.tz << " " << r.months;
    EXPECT_EQ(months, r.month_out) << r.tz << " " << r.months;
  }
}

TEST(local_days, floor_and_ceil_periods) {
  tz_scope tz("Europe/Berlin");
  const int64_t t = 1719821850000;  // 2024-07-01 10:17:30 CEST
  EXPECT_EQ(xq_time_floor_period(t, 15, minutes), 1719821700000);  // 10:15
  EXPECT_EQ(xq_time_ceil_period(t, 15, minutes), 1719822600000);   // 10:30
  EXPECT_EQ(xq_time_floor_period(1719821700000, 15, minutes), 1719821700000);
  EXPECT_EQ(xq_time_ceil_period(1719821700000, 15, minutes), 1719821700000);
  EXPECT_EQ(xq_time_floor_period(t, 0, minutes), t);
  EXPECT_EQ(xq_time_ceil_period(t, -1, minutes), t);
  EXPECT_EQ(xq_time_floor_period(t, 5, zero_period), t);
  EXPECT_EQ(xq_time_floor_period(t, 5, nullptr), t);
  // 7-hour periods counted from midnight (07:00, 14:00) and back from the next (10:00, 17:00).
  EXPECT_EQ(xq_time_floor_period(t, 420, minutes), 1719784800000 + 7 * 3600000);
  EXPECT_EQ(xq_time_ceil_period(t, 420, minutes), 1719784800000 + 17 * 3600000);
}

TEST(local_days, text_and_parse) {
  {
    tz_scope tz("UTC");
    EXPECT_EQ(xq_time_parse("2024-02-27 10:11"), 1709028660000);
    EXPECT_EQ(xq_time_parse("2024-02-27 10:11:05.7"), 1709028665000);  // too short for ms
    EXPECT_EQ(xq_time_parse("2024/02/27T10.11.05,250"), 1709028665250);
    EXPECT_EQ(xq_time_parse(""), 0);
    EXPECT_EQ(xq_time_text(1709028665250), "2024-02-27 10:11:05.250");
  }
  tz_scope tz("Europe/Berlin");
  EXPECT_EQ(xq_time_text(1719820800015), "2024-07-01 10:00:00.015");
  EXPECT_EQ(xq_time_parse("2024-07-01 10:00:00.015"), 1719820800015);
  EXPECT_EQ(xq_time_parse("2023-12-15 11:11:12.345"), 1702635072345);
}

// The local-time path past 2038 (a 64-bit time_t; the target's C library has one) and on days
// that 2040 and 2100 make special: a leap day, the 23- and 25-hour days of daylight saving in
// 2040, and 2100-02-28 followed by 1 March (2100 is no leap year). Each row is read both ways:
// the time gives text, parts and its local day; the text and the parts give the time back.
TEST(local_days, past_2038_in_utc_and_berlin) {
  struct row {
    const char* tz;
    int64_t ms;
    const char* text;  // "%Y-%m-%d %H:%M:%S.%V"
    int year, month, day, hour, minute, second, weekday, msec;
    bool summer;
    int64_t day_start, next_day_start;
    int64_t from_local;  // the parts read as standard time (one hour later in summer)
  };
  const row rows[] = {
      {"UTC", 2214135930250, "2040-02-29 13:45:30.250", 2040, 2, 29, 13, 45, 30, 3, 250, false,
       2214086400000, 2214172800000, 2214135930250},
      {"UTC", 2226004200007, "2040-07-15 22:30:00.007", 2040, 7, 15, 22, 30, 0, 0, 7, false,
       2225923200000, 2226009600000, 2226004200007},
      {"UTC", 4107542399999, "2100-02-28 23:59:59.999", 2100, 2, 28, 23, 59, 59, 0, 999, false,
       4107456000000, 4107542400000, 4107542399999},
      {"UTC", 4107542400000, "2100-03-01 00:00:00.000", 2100, 3, 1, 0, 0, 0, 1, 0, false,
       4107542400000, 4107628800000, 4107542400000},
      {"Europe/Berlin", 2214135930250, "2040-02-29 14:45:30.250", 2040, 2, 29, 14, 45, 30, 3, 250,
       false, 2214082800000, 2214169200000, 2214135930250},
      {"Europe/Berlin", 2226004200007, "2040-07-16 00:30:00.007", 2040, 7, 16, 0, 30, 0, 1, 7,
       true, 2226002400000, 2226088800000, 2226007800007},
      // 2040-03-25: 02:00 CET becomes 03:00 CEST; 2040-10-28: 03:00 CEST becomes 02:00 CET.
      {"Europe/Berlin", 2216282400000, "2040-03-25 12:00:00.000", 2040, 3, 25, 12, 0, 0, 0, 0,
       true, 2216242800000, 2216325600000, 2216286000000},
      {"Europe/Berlin", 2235034800000, "2040-10-28 12:00:00.000", 2040, 10, 28, 12, 0, 0, 0, 0,
       false, 2234988000000, 2235078000000, 2235034800000},
      {"Europe/Berlin", 4107538799999, "2100-02-28 23:59:59.999", 2100, 2, 28, 23, 59, 59, 0, 999,
       false, 4107452400000, 4107538800000, 4107538799999},
      {"Europe/Berlin", 4107538800000, "2100-03-01 00:00:00.000", 2100, 3, 1, 0, 0, 0, 1, 0,
       false, 4107538800000, 4107625200000, 4107538800000},
  };
  for (const auto& r : rows) {
    tz_scope tz(r.tz);
    SCOPED_TRACE(std::string(r.tz) + " " + r.text);
    EXPECT_EQ(dt_frm("%Y-%m-%d %H:%M:%S.%V", r.ms), r.text);
    const xq_local_time t = xq_time_to_local(r.ms);
    EXPECT_EQ(t.year, r.year);
    EXPECT_EQ(t.month, r.month);
    EXPECT_EQ(t.day, r.day);
    EXPECT_EQ(t.hour, r.hour);
    EXPECT_EQ(t.minute, r.minute);
    EXPECT_EQ(t.second, r.second);
    EXPECT_EQ(t.weekday, r.weekday);
    EXPECT_EQ(t.msec, r.msec);
    EXPECT_EQ(t.dst > 0, r.summer);
    EXPECT_EQ(xq_time_day_start(r.ms), r.day_start);
    EXPECT_EQ(xq_time_next_day_start(r.ms), r.next_day_start);
    EXPECT_EQ(xq_time_parse(r.text), r.ms);
    EXPECT_EQ(xq_time_from_local(r.year, r.month, r.day, r.hour, static_cast<uint16_t>(r.minute),
                                 static_cast<uint16_t>(r.second), static_cast<uint16_t>(r.msec)),
              r.from_local);
  }
}

TEST(local_days, from_time_t_keeps_the_instant) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    tz_scope tz(zone);
    EXPECT_EQ(xq_time_from_time_t(1719820800), 1719820800000) << zone;
    EXPECT_EQ(xq_time_from_time_t(1702635072), 1702635072000) << zone;
  }
}

// ---- Durations ---------------------------------------------------------------------------------

TEST(durations, seconds_to_ms_truncates_and_clamps) {
  EXPECT_EQ(seconds_to_ms(1.5), 1500u);
  EXPECT_EQ(seconds_to_ms(0.0019), 1u);
  EXPECT_EQ(seconds_to_ms(-2.0), 0u);
  EXPECT_EQ(seconds_to_ms(1e30), UINT64_MAX);
  EXPECT_DOUBLE_EQ(ms_to_seconds(2500), 2.5);
}

}  // namespace
