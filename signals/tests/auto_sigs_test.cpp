// Calendar and system signals: what is made at load, which are marked used, and the calendar
// values the timer pass writes (clock seam, fixed zones).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testkit/test_env.h"
#include "testkit/autosig_host.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "foundation/xq_file.h"
#include "foundation/xq_time.h"

namespace {

using tm_test::test_host;

// Berlin from the zone database when it is installed, else the same rule written out.
const char* berlin() {
  return xqKIT::xq_file_exists("/usr/share/zoneinfo/Europe/Berlin")
             ? "Europe/Berlin"
             : "CET-1CEST,M3.5.0,M10.5.0/3";
}

// 2024-03-07 14:05:09.250 UTC, a Thursday.
constexpr int64_t march_7 = 1709820309250;

struct auto_sigs : ::testing::Test {
  tm_buff buff{nullptr, false, false};
};

TEST_F(auto_sigs, calendar_then_system_signals_in_table_order) {
  tm_auto_make_signals(buff, test_host());
  const char* calendar[] = {"_YEAR", "_MONTH", "_DAY", "_HOUR", "_MIN", "_SEC", "_wDAY",
                            "_mSEC", "_ISDST", "_year", "_MONTHDAY", "_HOURMIN", "_mSECmin"};
  const char* texts[] = {"год", "месяц", "день", "час", "минута", "секунда", "деньНедели",
                         "миллисек", "зима/лето", "год2", "Месяц+День", "Час+Минута",
                         "МиллисекМин"};
  const char* system[] = {"_DB_DISK_FREE", "_RESERVE", "_RESCON", "_DBTSsz", "_DBTIsz",
                          "_DBTS", "_DBTI", "_CPU", "_GPSD", "_GPS", "_SAT", "_SAT_USE",
                          "_TUTS", "_ntpST"};
  ASSERT_EQ(buff.system_sigs().size(), 27u);
  for (int i = 0; i < 13; ++i) {
    tm_auto_sig* s = buff.system_sigs()[static_cast<size_t>(i)];
    EXPECT_EQ(s->ident, calendar[i]);
    EXPECT_EQ(s->description(), texts[i]);
    EXPECT_EQ(s->sigtp, 1) << calendar[i];
    EXPECT_EQ(s->unit(), nullptr);
    EXPECT_EQ(s->current.value, -1.0);
    EXPECT_EQ(s->current.status, 0x880u);
    EXPECT_EQ(buff.find_sig(calendar[i]), s);
    EXPECT_EQ(tm_calendar_signal(buff, i), s);
  }
  for (int i = 0; i < 14; ++i) {
    tm_auto_sig* s = buff.system_sigs()[static_cast<size_t>(13 + i)];
    EXPECT_EQ(s->ident, system[i]);
    EXPECT_EQ(s->current.value, 0.0);
    EXPECT_EQ(s->current.status, 0x880u);
    EXPECT_EQ(buff.find_sig(system[i]), s);
    EXPECT_EQ(tm_system_signal(buff, i), s);
  }
  tm_sig* disk = buff.find_sig("_DB_DISK_FREE");
  EXPECT_EQ(disk->description(), "Свободное место на диске БД (Мб)");
  EXPECT_EQ(disk->sigtp, 1);
  ASSERT_NE(disk->unit(), nullptr);
  EXPECT_EQ(*disk->unit(), "Мб");
  EXPECT_EQ(*buff.find_sig("_CPU")->unit(), "%");
  EXPECT_EQ(*buff.find_sig("_SAT_USE")->unit(), "шт");
  EXPECT_EQ(buff.find_sig("_RESERVE")->sigtp, 0);
  EXPECT_EQ(buff.find_sig("_RESERVE")->unit(), nullptr);
  EXPECT_EQ(buff.find_sig("_ntpST")->sigtp, 1);
  EXPECT_EQ(buff.find_sig("_ntpST")->unit(), nullptr);
  EXPECT_EQ(buff.find_sig("_ntpST")->description(),
            "ntp status: 0-err, 1-sync, 2-61sec, 3-59sec, 4-run");
  EXPECT_EQ(buff.find_sig("_TUTS")->description(), "Заглушка состояния ТУ");
  // Made signals are not in use until the load finds a user.
  EXPECT_FALSE(tm_auto_calendar_needed(buff));
  EXPECT_FALSE(tm_auto_rescon_armed(buff));
}

TEST_F(auto_sigs, registration_failure_reaches_the_caller_and_nothing_leaks) {
  tm_sig taken;
  taken.ident = "_MIN";
  buff.add_signal(&taken);
  EXPECT_THROW(tm_auto_make_signals(buff, test_host()), xq_exception_ref_init);
  // The signals made before the failure belong to the buffer (sanitizer builds see leaks).
  EXPECT_EQ(buff.find_sig("_HOUR"), tm_calendar_signal(buff, cal_HOUR));
}

struct calendar_case {
  const char* zone;
  int64_t ms;
  double values[13];
};

TEST(calendar_values, local_parts_in_fixed_zones) {
  const calendar_case cases[] = {
      // 14:05:09.250 on Thursday 7 March 2024.
      {"UTC", march_7, {2024, 3, 7, 14, 5, 9, 4, 250, 0, 24, 775, 3589, 9250}},
      // Berlin in winter: one hour ahead, already Friday 8 March at 00:30:00.999 local.
      {"berlin", 1709854200999, {2024, 3, 8, 0, 30, 0, 5, 999, 0, 24, 776, 30, 999}},
      // Berlin in summer: two hours ahead, daylight saving on (Sunday 30 June 2024 23:59:59.5
      // UTC is Monday 1 July 01:59:59.500 local).
      {"berlin", 1719791999500, {2024, 7, 1, 1, 59, 59, 1, 500, 1, 24, 1793, 315, 59500}},
      // The last second of 1999 in UTC: year - 2000 is negative.
      {"UTC", 946684799000, {1999, 12, 31, 23, 59, 59, 5, 0, 0, -1, 3103, 5947, 59000}},
  };
  for (const calendar_case& c : cases) {
    tm_test::tz_scope tz(std::string(c.zone) == "berlin" ? berlin() : c.zone);
    double out[13];
    tm_calendar_values(c.ms, out);
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(out[i], c.values[i]) << c.zone << " " << c.ms << " " << tm_calendar_ident(i);
    }
  }
}

TEST_F(auto_sigs, used_calendar_signals_are_marked_and_updated_from_the_clock) {
  tm_test::tz_scope tz("UTC");
  tm_auto_make_signals(buff, test_host());
  tm_sig subscriber_key;
  // _HOUR has a subscriber, _MIN feeds an expression; _SEC is used by nobody.
  buff.add_news_link(buff.find_sig("_HOUR"), &subscriber_key);
  tm_sig computed;
  buff.used_by().emplace(buff.find_sig("_MIN"), &computed);
  EXPECT_TRUE(tm_auto_mark_used_calendar(buff));
  EXPECT_TRUE(tm_auto_calendar_needed(buff));
  EXPECT_EQ(tm_calendar_signal(buff, cal_HOUR)->used, 1);
  EXPECT_EQ(tm_calendar_signal(buff, cal_MIN)->used, 1);
  EXPECT_EQ(tm_calendar_signal(buff, cal_SEC)->used, 0);

  tm_test::test_clock clock(march_7);
  clock.set_tick_follows_wall(true);
  tm_upd_list out;
  tm_auto_calendar_updates(buff, xqKIT::xq_time_ms(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().sig->ident, "_HOUR");
  EXPECT_EQ(out.front().val.value, 14.0);
  EXPECT_EQ(out.front().val.status, 0u);
  EXPECT_EQ(out.front().val.time, march_7);
  EXPECT_EQ(out.back().sig->ident, "_MIN");
  EXPECT_EQ(out.back().val.value, 5.0);

  // Once the cycle took the values in, an unchanged minute writes nothing.
  buff.find_sig("_HOUR")->current.value = 14.0;
  buff.find_sig("_MIN")->current.value = 5.0;
  out.clear();
  clock.set_ms(march_7 + 20000);
  tm_auto_calendar_updates(buff, xqKIT::xq_time_ms(), out);
  EXPECT_TRUE(out.empty());
  clock.set_ms(march_7 + 60000);
  tm_auto_calendar_updates(buff, xqKIT::xq_time_ms(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().val.value, 6.0);
  // The unused signal keeps its initial value.
  EXPECT_EQ(buff.find_sig("_SEC")->current.value, -1.0);
}

TEST_F(auto_sigs, unused_calendar_leaves_the_updates_off) {
  tm_auto_make_signals(buff, test_host());
  EXPECT_FALSE(tm_auto_mark_used_calendar(buff));
  tm_upd_list out;
  tm_auto_calendar_updates(buff, march_7, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(auto_sigs, rescon_is_armed_only_when_used) {
  tm_auto_make_signals(buff, test_host());
  EXPECT_FALSE(tm_auto_mark_rescon(buff));
  EXPECT_FALSE(tm_auto_rescon_armed(buff));
  tm_sig dependant;
  buff.used_by().emplace(buff.find_sig("_RESCON"), &dependant);
  EXPECT_TRUE(tm_auto_mark_rescon(buff));
  EXPECT_TRUE(tm_auto_rescon_armed(buff));
  // Marking the calendar does not touch _RESCON and the other way round.
  EXPECT_FALSE(tm_auto_calendar_needed(buff));
}

TEST(auto_sigs_tables, lookups_outside_the_tables_are_empty) {
  EXPECT_STREQ(tm_calendar_ident(13), "");
  EXPECT_STREQ(tm_calendar_ident(-1), "");
  EXPECT_EQ(tm_calendar_index_of("_HOURMIN"), cal_HOURMIN);
  EXPECT_EQ(tm_calendar_index_of("_CPU"), -1);
  EXPECT_STREQ(tm_system_def(sys_count).ident, "");
  tm_buff empty(nullptr, false, false);
  EXPECT_EQ(tm_calendar_signal(empty, 0), nullptr);
  EXPECT_EQ(tm_system_signal(empty, sys_CPU), nullptr);
  EXPECT_FALSE(tm_auto_calendar_needed(empty));
}

}  // namespace
