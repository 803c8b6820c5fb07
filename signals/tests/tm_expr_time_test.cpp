// The time and pause functions, on a clock the tests move.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "signals/tests/tm_expr_rig.h"

using tm_test::expr_clock;
using tm_test::expr_rig;
using tm_test::rec;
using namespace tm_status;

namespace {

constexpr int64_t base_ms = 1704067200000;  // 2024-01-01 00:00:00 UTC

struct time_case {
  const char* text;
  double value;
  uint32_t status;
  int64_t time;
};

const time_case time_cases[] = {
    {"dtBuild(2024, 1, 1)", 1704067200000.0, 0, 0},
    {"dtYear(dtBuild(2024, 1, 1))", 2024, 0, 0},
    {"dtMon(dtBuild(2024, 1, 1))", 1, 0, 0},
    {"dtDay(dtBuild(2024, 1, 1))", 1, 0, 0},
    {"dtwDay(dtBuild(2024, 1, 1))", 1, 0, 0},  // a Monday
    {"dtBuild(2024, 2, 29, 13, 45, 30, 250)", 1709214330250.0, 0, 0},
    {"dtMon(1709214330250)", 2, 0, 0},
    {"dtDay(1709214330250)", 29, 0, 0},
    {"dtwDay(1709214330250)", 4, 0, 0},       // a Thursday
    {"dtHour(1709214330250)", 13, 0, 0},
    {"dtMin(1709214330250)", 45, 0, 0},
    {"dtSec(1709214330250)", 30, 0, 0},
    {"dtmSec(1709214330250)", 250, 0, 0},
    {"dtBuild(2024, 1, 1, 0, 0, 0, 1.9)", 1704067200001.0, 0, 0},  // each part (int)
    {"msHour(1.5)", 3600000, 0, 0},          // the count is truncated first
    {"msDay(2)", 172800000, 0, 0},
    {"msMin(-1.5)", -60000, 0, 0},
    {"msSec(2.9)", 2000, 0, 0},
    {"dtSet(x, 0)", 7, _aOLD, 0},
    {"dtUTC(dtSet(x, 0))", 0, _aOLD, 0},
    {"dtUTC(x)", 200, _aOLD, 200},
    {"dtSet(x, t)", 7, _aOLD | _aBAD, 1000},  // merged with t, then its time set
    {"dtBuild(y, m, 1)", 1704067200000.0, _aOLD | _aBAD, 300},
    {"msMin(x)", 420000, _aOLD, 200},
    {"dtYear(x)", 1970, _aOLD, 200},
    {"dtCur()", static_cast<double>(base_ms), 0, 0},
};

TEST(expr_time, time_functions_table) {
  expr_clock clock(base_ms);
  expr_rig rig;
  rig.var("x", rec(7, _aOLD, 200));
  rig.var("t", rec(1000, _aBAD, 50));
  rig.var("y", rec(2024, _aOLD, 300));
  rig.var("m", rec(1, _aBAD, 100));
  for (const auto& c : time_cases) {
    const muDS r = rig.eval(c.text);
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.time, c.time) << c.text;
  }
}

TEST(expr_time, dtcur_is_read_at_every_evaluation) {
  expr_clock clock(base_ms);
  expr_rig rig;
  tm_expr_parser p(*rig.proto);
  p.set_expr("dtCur() - 1");
  EXPECT_EQ(p.eval().value, base_ms - 1);
  clock.advance_ms(1234);
  EXPECT_EQ(p.eval().value, base_ms + 1233);
}

TEST(expr_time, dtloc_shifts_by_the_standard_zone_offset) {
  expr_rig rig;
  rig.var("summer", rec(0, 0, 1719835200000));  // 2024-07-01 12:00 UTC
  {
    tm_test::tz_scope tz("UTC-3");
    EXPECT_EQ(rig.value("dtLOC(summer)"), 1719835200000.0 + 10800000.0);
    EXPECT_EQ(rig.value("dtHour(dtLOC(summer))"), 15);
  }
  {
    // Daylight saving is not applied: local standard time.
    tm_test::tz_scope tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(rig.value("dtLOC(summer)"), 1719835200000.0 + 3600000.0);
  }
  {
    tm_test::tz_scope tz("UTC0");
    EXPECT_EQ(rig.value("dtLOC(summer)"), 1719835200000.0);
  }
}

TEST(expr_time, extreme_arguments_stay_defined) {
  expr_rig rig;
  for (const char* t : {"dtBuild(1e300, -1e300, 1e300, -1e300, 1e300, 1e300, 1e300)",
                        "dtYear(1e300)", "dtwDay(-1e300)", "msDay(1e300)", "dtSet(1, 1e300)",
                        "dtUTC(dtSet(1, -1e300))", "dtLOC(dtSet(1, 1e300))", "dtMon(0/0)"})
    EXPECT_NO_THROW(rig.eval(t)) << t;
}

// The date parts of a time outside the calendar's range are those of the nearer end of the years
// dtBuild accepts (-10000000-01-01 00:00:00.000 and 10000000-12-31 23:59:59.999); not a number
// reads as 1970-01-01 00:00:00.000. Inside the range, up to both ends, nothing changes.
constexpr int part_count = 8;
const char* const part_functions[part_count] = {"dtYear", "dtMon", "dtDay", "dtwDay",
                                                "dtHour", "dtMin", "dtSec", "dtmSec"};
const int low_end[part_count] = {-10000000, 1, 1, 6, 0, 0, 0, 0};       // a Saturday
const int high_end[part_count] = {10000000, 12, 31, 7, 23, 59, 59, 999};  // a Sunday
const int epoch[part_count] = {1970, 1, 1, 4, 0, 0, 0, 0};
const int last_double[part_count] = {10000000, 12, 31, 7, 23, 59, 59, 936};
const int before_1970[part_count] = {1969, 12, 31, 3, 12, 0, 0, 0};
const int leap_day[part_count] = {2024, 2, 29, 4, 13, 45, 30, 250};

struct part_case {
  double ms;
  const int* parts;  // in the order of part_functions
};

constexpr double inf = std::numeric_limits<double>::infinity();

const part_case part_cases[] = {
    {-inf, low_end},
    {-1e300, low_end},
    {-9223372036854775808.0, low_end},  // the 64-bit end, where the split overflowed
    {-315631687219200064.0, low_end},   // the double just below the range
    {inf, high_end},
    {1e300, high_end},
    {9223372036854775807.0, high_end},
    {315507384403200000.0, high_end},  // 10000001-01-01 00:00:00.000
    {std::numeric_limits<double>::quiet_NaN(), epoch},
    // Inside the range: its first millisecond, the last double before its end, a time before
    // 1970 and one after (both truncated toward zero).
    {-315631687219200000.0, low_end},
    {315507384403199936.0, last_double},
    {-43200000.5, before_1970},
    {1709214330250.9, leap_day},
};

TEST(expr_time, date_parts_hold_times_outside_the_calendar_at_its_ends) {
  expr_rig rig;
  muDS& v = rig.var("v", rec(0, _aOLD, 123));
  for (const auto& c : part_cases) {
    v.value = c.ms;
    for (int i = 0; i < part_count; ++i) {
      const std::string text = std::string(part_functions[i]) + "(v)";
      const muDS r = rig.eval(text);
      EXPECT_EQ(r.value, c.parts[i]) << text << " of " << c.ms;
      EXPECT_EQ(r.status, _aOLD) << text;
      EXPECT_EQ(r.time, 123) << text;
    }
  }
  // The ends are those of dtBuild's years.
  EXPECT_EQ(rig.value("dtBuild(-10000000, 1, 1)"), -315631687219200000.0);
  EXPECT_EQ(rig.value("dtBuild(10000000, 12, 31, 23, 59, 59, 936)"), 315507384403199936.0);
}

// The text the fuzz target stopped on: a carriage return inside the call, and log(0), whose
// minus infinity reached the calendar split as the smallest 64-bit time.
TEST(expr_time, hour_of_minus_infinity_is_that_of_the_range_start) {
  expr_rig rig;
  rig.var("x", rec(5));
  EXPECT_EQ(rig.value("dtHour(\rlog(x-------x))"), 0);
  EXPECT_EQ(rig.value("dtmSec(log(0))"), 0);
  EXPECT_EQ(rig.value("dtmSec(-log(0))"), 999);
}

// A signal whose only expression is the text, recomputed as the calculation cycle does it: each
// recomputation sees the signal's record before it as the previous record, and each cycle first
// takes the due pause deadlines.
class pause_rig {
public:
  explicit pause_rig(const char* text) : clock_(base_ms), parser_(*rig.proto) {
    x = &rig.var("x", rec(0));
    a = &rig.var("a", rec(0));
    b = &rig.var("b", rec(0));
    parser_.set_expr(text);
    rig.own.current = rec(0, 0, base_ms);
  }

  tm_expr_state& state() { return rig.state(); }

  void recompute() {
    const muDS old = rig.own.current;
    tm_expr_scope scope(state(), &rig.own, old);
    rig.own.current = parser_.eval();
  }

  // The cycle at second s: every signal whose deadline has passed is recomputed.
  void at(double s) {
    clock_.set_ms(base_ms + static_cast<int64_t>(s * 1000));
    std::vector<tm_sig*> due;
    state().take_due_pauses(clock_.now_ms(), false, due);
    for (tm_sig* sig : due) {
      ASSERT_EQ(sig, &rig.own);
      recompute();
    }
  }

  // The stop of the buffer: every pending pause ends now.
  void stop(double s) {
    clock_.set_ms(base_ms + static_cast<int64_t>(s * 1000));
    std::vector<tm_sig*> due;
    state().take_due_pauses(clock_.now_ms(), true, due);
    for (size_t i = 0; i < due.size(); ++i) recompute();
  }

  // An input of variable v at second s, after that cycle's deadlines.
  void input(double s, muDS* v, double value, uint32_t status = 0) {
    at(s);
    v->value = value;
    v->status = status;
    v->time = clock_.now_ms();
    recompute();
  }

  double shown() const { return rig.own.current.value; }
  int64_t now() { return clock_.now_ms(); }

  expr_rig rig;
  muDS* x;
  muDS* a;
  muDS* b;

private:
  expr_clock clock_;
  tm_expr_parser parser_;
};

TEST(expr_pause, pause_restarts_its_wait_at_every_evaluation) {
  pause_rig r("pause(5, x)");
  r.input(0, r.x, 1);
  EXPECT_EQ(r.shown(), 0);
  r.input(3, r.x, 2);
  EXPECT_EQ(r.shown(), 0);
  r.at(5);
  EXPECT_EQ(r.shown(), 0);  // the first deadline was erased by the re-arm
  r.at(7.999);
  EXPECT_EQ(r.shown(), 0);
  r.at(8);
  EXPECT_EQ(r.shown(), 2);
  EXPECT_FALSE(r.state().pauses_pending());
  EXPECT_TRUE(r.state().pause_running.empty());
  EXPECT_TRUE(r.state().pause_expired.empty());
}

TEST(expr_pause, pause1_delays_the_rising_edge) {
  pause_rig r("pause1(5, x)");
  r.input(0, r.x, 1);
  EXPECT_EQ(r.shown(), 0);
  r.input(2, r.x, 0);
  EXPECT_EQ(r.shown(), 0);
  EXPECT_TRUE(r.state().pauses_pending());  // the armed pause is left as it is
  r.at(5);                                  // it makes the signal recompute once
  EXPECT_EQ(r.shown(), 0);
  EXPECT_FALSE(r.state().pauses_pending());
  EXPECT_TRUE(r.state().pause_running.empty());
}

TEST(expr_pause, pause0_delays_the_falling_edge) {
  pause_rig r("pause0(5, x)");
  r.input(0, r.x, 1);
  EXPECT_EQ(r.shown(), 1);  // non-zero at once
  r.input(1, r.x, 0);
  EXPECT_EQ(r.shown(), 1);
  r.at(5.999);
  EXPECT_EQ(r.shown(), 1);
  r.at(6);
  EXPECT_EQ(r.shown(), 0);

  pause_rig back("pause0(5, x)");
  back.input(0, back.x, 1);
  back.input(1, back.x, 0);
  back.input(3, back.x, 1);
  EXPECT_EQ(back.shown(), 1);  // the return shows at once
  back.at(6);
  EXPECT_EQ(back.shown(), 1);
}

TEST(expr_pause, held_record_is_the_previous_one_whole) {
  pause_rig r("pause(5, x)");
  r.rig.own.current = rec(9, _aOLD, 777);
  r.input(0, r.x, 1, _aBAD);
  EXPECT_EQ(r.rig.own.current.value, 9);
  EXPECT_EQ(r.rig.own.current.status, _aOLD);
  EXPECT_EQ(r.rig.own.current.time, 777);
  r.at(5);
  EXPECT_EQ(r.rig.own.current.value, 1);
  EXPECT_EQ(r.rig.own.current.status, _aBAD);
}

TEST(expr_pause, pause_arguments_may_be_constants) {
  pause_rig r("pause(5, 1)");
  r.recompute();
  EXPECT_EQ(r.shown(), 0);  // called although both arguments are constants
  EXPECT_TRUE(r.state().pauses_pending());
  r.at(5);
  EXPECT_EQ(r.shown(), 1);
}

TEST(expr_pause, first_cycle_passes_values_through) {
  pause_rig r("pause(10, x)");
  r.state().first_pass = true;
  r.input(0, r.x, 4);
  EXPECT_EQ(r.shown(), 4);
  EXPECT_FALSE(r.state().pauses_pending());
}

TEST(expr_pause, stop_ends_every_pending_pause) {
  pause_rig r("pause(60, x)");
  r.input(0, r.x, 3);
  EXPECT_EQ(r.shown(), 0);
  r.stop(1);
  EXPECT_EQ(r.shown(), 3);
  EXPECT_FALSE(r.state().pauses_pending());
}

TEST(expr_pause, zero_or_negative_wait_is_due_at_the_next_cycle) {
  pause_rig r("pause(-1, x)");
  r.input(0, r.x, 3);
  EXPECT_EQ(r.shown(), 0);
  r.at(0);
  EXPECT_EQ(r.shown(), 3);
}

TEST(expr_pause, wait_beyond_the_32_bit_range_is_held_at_its_end) {
  pause_rig r("pause(1e12, x)");
  r.input(0, r.x, 3);
  ASSERT_TRUE(r.state().pauses_pending());
  EXPECT_EQ(r.state().pause_deadlines.begin()->first, base_ms + 2147483647);
}

TEST(expr_pause, clear_empties_the_tables) {
  pause_rig r("pause(5, x)");
  r.input(0, r.x, 3);
  r.state().pause_expired.insert(&r.rig.own);
  r.state().clear_pauses();
  EXPECT_FALSE(r.state().pauses_pending());
  EXPECT_TRUE(r.state().pause_running.empty());
  EXPECT_TRUE(r.state().pause_expired.empty());
}

TEST(expr_ts2, two_contacts_give_a_double_point_state) {
  expr_rig rig;
  const struct {
    double a, b, value;
    uint32_t status;
  } rows[] = {{1, 0, 1, 0}, {0, 1, 0, 0}, {1, 1, 1, _aUNC}, {0, 0, 0, _aUNC}};
  muDS& a = rig.var("a", rec(0));
  muDS& b = rig.var("b", rec(0));
  for (const auto& row : rows) {
    a = rec(row.a, _aOLD, 10);
    b = rec(row.b, 0, 20);
    const muDS r = rig.eval("ts2(a, b)");
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.status, row.status | _aOLD);
    EXPECT_EQ(r.time, 20);
  }
}

TEST(expr_ts2, transit_holds_the_previous_state_for_t_seconds) {
  pause_rig r("ts2(a, b, 3)");
  r.input(0, r.a, 1);
  EXPECT_EQ(r.shown(), 1);
  EXPECT_EQ(r.rig.own.current.status, 0u);
  r.input(10, r.a, 0);  // both contacts open
  EXPECT_EQ(r.shown(), 1);
  r.at(12.9);
  EXPECT_EQ(r.shown(), 1);
  r.at(13);
  EXPECT_EQ(r.shown(), 0);
  EXPECT_EQ(r.rig.own.current.status, _aUNC);
}

TEST(expr_ts2, closing_contact_settles_at_once_and_ends_the_wait) {
  pause_rig r("ts2(a, b, 3)");
  r.input(0, r.a, 1);
  r.input(10, r.a, 0);
  r.input(11, r.b, 1);
  EXPECT_EQ(r.shown(), 0);
  EXPECT_EQ(r.rig.own.current.status, 0u);
  EXPECT_FALSE(r.state().pauses_pending());
  EXPECT_TRUE(r.state().pause_running.empty());
  // A new transit then waits its full time from its own start.
  r.input(12, r.b, 0);
  r.at(14.9);
  EXPECT_EQ(r.rig.own.current.status, 0u);
  r.at(15);
  EXPECT_EQ(r.rig.own.current.status, _aUNC);
}

TEST(expr_ts2, both_contacts_closed_is_faulty_at_once) {
  pause_rig r("ts2(a, b, 3)");
  r.input(0, r.a, 1);
  r.input(1, r.b, 1);
  EXPECT_EQ(r.shown(), 1);
  EXPECT_EQ(r.rig.own.current.status, _aUNC);
  EXPECT_FALSE(r.state().pauses_pending());
}

TEST(expr_rel, reliability_of_a_double_point_value) {
  const struct {
    double x;
    uint32_t status;
    double value;
  } rows[] = {{1, 0, 1}, {0, 0, 1}, {1, _aBAD, 0}, {1, _aUNC, 0}, {2, _aUNC, 0}};
  for (const auto& row : rows) {
    pause_rig r("rel(5, x)");
    r.input(0, r.x, row.x, row.status);
    EXPECT_EQ(r.shown(), row.value) << row.x << " " << row.status;
    EXPECT_FALSE(r.state().pauses_pending());
  }
}

TEST(expr_rel, transit_keeps_the_previous_record_then_becomes_unreliable) {
  pause_rig r("rel(5, x)");
  r.input(0, r.x, 1);
  ASSERT_EQ(r.shown(), 1);
  r.input(10, r.x, 0, _aUNC);  // the transit begins
  EXPECT_EQ(r.shown(), 1);
  EXPECT_TRUE(r.state().pauses_pending());
  r.recompute();  // another evaluation during the wait keeps it too
  EXPECT_EQ(r.shown(), 1);
  r.at(14.999);
  EXPECT_EQ(r.shown(), 1);
  r.at(15);
  EXPECT_EQ(r.shown(), 0);
  EXPECT_FALSE(r.state().pauses_pending());

  // A transit that settles within the wait never shows as unreliable.
  pause_rig s("rel(5, x)");
  s.input(0, s.x, 1);
  s.input(10, s.x, 0, _aUNC);
  s.input(12, s.x, 0);
  EXPECT_EQ(s.shown(), 1);
}

}  // namespace
