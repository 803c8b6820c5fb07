#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devices/common/tests/register_fixture.h"

using tm_test::raised;
using tm_test::register_fixture;
using tm_test::test_device;
using tm_test::test_ts;

namespace {
const std::string sfx_q = " : 'ТС' (Д1 / q)";
const std::string sfx_r = " : 'ТС' (Д1 / r)";
const std::string sfx_r2 = " : 'ТС' (Д1 / r2)";

// One report: what the getter answered and the record it filled.
struct report {
  int now;
  double value;
  bool uncertain;
};
report ask(tm_ref_ts2& ref, uint32_t status = 0) {
  muDS record;
  record.status = status;
  const int now = ref.get_value(record);
  return {now, record.value, (record.status & tm_status::_aUNC) != 0};
}
}  // namespace

TEST_F(register_fixture, ts2_read_takes_sig_when_isig_is_empty) {
  struct row {
    tm_test::attr_list attrs;
    const char* expected;
  };
  const std::vector<row> rows = {
      {{{"sig", "s1"}}, "s1"},
      {{{"isig", ""}, {"sig", "s1"}}, "s1"},
      {{{"isig", "s2"}, {"sig", "s1"}}, "s2"},
  };
  for (const auto& r : rows) {
    test_ts ts(&dev1, r.attrs);
    EXPECT_EQ(ts.sig_name(), r.expected);
  }
}

TEST_F(register_fixture, ts2_phase1_ranges_and_hold_in_ms) {
  add("s")->flags = sig_flag_msrc;  // every row binds it anew
  struct row {
    tm_test::attr_list attrs;
    const char* error;  // "" passes
    int32_t hold;       // after phase 1
  };
  const std::vector<row> rows = {
      {{{"isig", "s"}, {"ito", "1000"}}, "", 0},
      {{{"isig", "s"}, {"ito", "1001"}}, "ito вне 0..1000", 0},
      {{{"isig", "s"}, {"ito", "-1"}}, "ito вне 0..1000", 0},
      {{{"isig", "s"}, {"ict", "3"}}, "ict вне 0..2", 0},
      {{{"isig", "s"}, {"its", "99"}}, "", 0},  // a single status has no hold
      {{{"isig", "s"}, {"ict", "1"}, {"its", "60"}}, "", -60000},
      {{{"isig", "s"}, {"ict", "1"}, {"its", "61"}}, "its вне 0..60", 0},
      {{{"isig", "s"}, {"ict", "2"}, {"its", "5"}}, "", -5000},
      {{{"isig", "s"}, {"ict", "2"}, {"its", "-1"}}, "its вне 0..60", 0},
      {{{"isig", "nope"}}, "Нет сигнала nope", 0},
  };
  for (const auto& r : rows) {
    test_ts ts(&dev1, r.attrs);
    const std::string text = raised([&] { ts.check(1, &buff); });
    EXPECT_EQ(text, *r.error ? std::string(r.error) + " : 'ТС' (Д1 / ТС)" : std::string());
    if (text.empty()) {
      EXPECT_EQ(ts.hold(), r.hold);
    }
  }
}

TEST_F(register_fixture, ts2_without_parent_fails_in_phase1) {
  add("s");
  test_ts ts(nullptr, {{"isig", "s"}});
  EXPECT_EQ(raised([&] { ts.check(1, &buff); }), "Нет родителя : 'ТС' (ТС)");
}

// The second half only names the signal; the first half and a single status own it.
TEST_F(register_fixture, ts2_halves_bind_the_signal_as_owner_or_not) {
  tm_sig* s = add("s");
  tm_sig* t = add("t");
  make<test_ts>(&dev1, {{"nm", "r"}, {"isig", "s"}, {"ict", "2"}});
  EXPECT_EQ(check_all(), "Нет первой половины s" + sfx_r);
  EXPECT_EQ(s->current.status & tm_status::_aUSE, 0u);
  test_ts single(&dev1, {{"isig", "t"}});
  single.check(1, &buff);
  EXPECT_EQ(single.sig(), t);
  EXPECT_EQ(t->current.status & tm_status::_aUSE, tm_status::_aUSE);
  test_ts other(&dev2, {{"nm", "o"}, {"isig", "t"}});
  EXPECT_EQ(raised([&] { other.check(1, &buff); }),
            "Сигнал t уже занят\r\n : 'ТС' (Д2 / o)\r\n : 'ТС' (Д1 / ТС)");
}

TEST_F(register_fixture, ts2_two_second_halves_conflict_on_the_earlier_one) {
  add("s");
  make<test_ts>(&dev1, {{"nm", "q"}, {"isig", "s"}, {"ict", "1"}});
  make<test_ts>(&dev1, {{"nm", "r"}, {"isig", "s"}, {"ict", "2"}});
  make<test_ts>(&dev1, {{"nm", "r2"}, {"isig", "s"}, {"ict", "2"}});
  EXPECT_EQ(check_all(), "Две вторые половины s\r\n" + sfx_r2 + "\r\n" + sfx_r);
}

// Only a signal with several sources lets a second first half reach the pair table.
TEST_F(register_fixture, ts2_two_first_halves_conflict_on_the_earlier_one) {
  add("s")->flags = sig_flag_msrc;
  make<test_ts>(&dev1, {{"nm", "q"}, {"isig", "s"}, {"ict", "1"}});
  make<test_ts>(&dev1, {{"nm", "r"}, {"isig", "s"}, {"ict", "1"}});
  EXPECT_EQ(check_all(), "Две первые половины s\r\n" + sfx_r + "\r\n" + sfx_q);
}

TEST_F(register_fixture, ts2_first_half_alone_fails_the_pairing_and_empties_the_table) {
  add("a");
  add("b");
  make<test_ts>(&dev1, {{"nm", "q"}, {"isig", "a"}, {"ict", "1"}});
  make<test_ts>(&dev1, {{"nm", "r"}, {"isig", "a"}, {"ict", "2"}});
  make<test_ts>(&dev1, {{"nm", "q"}, {"isig", "b"}, {"ict", "1"}});
  EXPECT_EQ(load(), "Нет второй половины b" + sfx_q);
  EXPECT_TRUE(tables()->pairs.empty());
}

struct ts2_pair : register_fixture {
  // A pair on signal "p": q on dev1, r on the device given (dev1: one thread).
  void pair(const char* q_its, const char* r_its, tm_ref* r_parent = nullptr) {
    p = add("p");
    q = make<test_ts>(&dev1, {{"nm", "q"}, {"isig", "p"}, {"ict", "1"}, {"its", q_its}});
    r = make<test_ts>(r_parent != nullptr ? r_parent : &dev1,
                      {{"nm", "r"}, {"isig", "p"}, {"ict", "2"}, {"its", r_its}});
    ASSERT_EQ(load(), "");
    p->current.status = 0;  // a value came in: the signal is valid
  }
  tm_test::flagged_sig* p = nullptr;
  test_ts* q = nullptr;
  test_ts* r = nullptr;
};

// Both halves report the first half's input; the pair is uncertain while the inputs agree.
TEST_F(ts2_pair, both_halves_report_the_first_input) {
  pair("0", "0");
  EXPECT_EQ(q->partner(), r);
  EXPECT_EQ(r->partner(), q);
  EXPECT_FALSE(q->pair_locked());
  struct row {
    int q_in, r_in;
    double value;
    bool uncertain;
  };
  const std::vector<row> rows = {
      {1, 0, 1.0, false},
      {0, 1, 0.0, false},
      {1, 1, 1.0, true},
      {0, 0, 0.0, true},
  };
  for (const auto& w : rows) {
    q->set_input(w.q_in);
    r->set_input(w.r_in);
    for (tm_ref_ts2* half : {static_cast<tm_ref_ts2*>(q), static_cast<tm_ref_ts2*>(r)}) {
      // The uncertain bit is set or cleared, whatever the record held before.
      for (uint32_t before : {0u, tm_status::_aUNC}) {
        const report got = ask(*half, before | tm_status::_aOLD);
        EXPECT_EQ(got.now, 1);
        EXPECT_EQ(got.value, w.value) << w.q_in << w.r_in;
        EXPECT_EQ(got.uncertain, w.uncertain) << w.q_in << w.r_in;
      }
    }
  }
}

TEST_F(register_fixture, ts2_single_reports_its_input_and_keeps_the_status) {
  add("s");
  test_ts* ts = make<test_ts>(&dev1, {{"isig", "s"}});
  ASSERT_EQ(load(), "");
  EXPECT_EQ(ts->set_input(5), 1);
  EXPECT_EQ(ts->input(), 1);
  report got = ask(*ts, tm_status::_aUNC | tm_status::_aBAD);
  EXPECT_EQ(got.now, 1);
  EXPECT_EQ(got.value, 1.0);
  EXPECT_TRUE(got.uncertain);
  ts->set_input(0);
  got = ask(*ts);
  EXPECT_EQ(got.value, 0.0);
  EXPECT_FALSE(got.uncertain);
}

// 0 and 0 with a hold of 5 s: reported, uncertain, 5 s after the change, not before.
TEST_F(ts2_pair, intermediate_state_waits_for_the_hold) {
  pair("5", "0");
  q->set_input(1);
  r->set_input(0);
  EXPECT_EQ(ask(*q).now, 1);
  const int64_t t0 = clock.now_ms();
  q->set_change_time(t0);
  q->set_input(0);
  EXPECT_GT(q->hold(), 0);
  EXPECT_EQ(ask(*q).now, 0);
  clock.set_ms(t0 + 4999);
  EXPECT_EQ(ask(*q).now, 0);
  clock.set_ms(t0 + 5000);
  const report got = ask(*q);
  EXPECT_EQ(got.now, 1);
  EXPECT_EQ(got.value, 0.0);
  EXPECT_TRUE(got.uncertain);
  EXPECT_EQ(q->hold(), -5000);
  EXPECT_EQ(ask(*q).now, 1);  // reported once; nothing waits any more
  // The half without a hold reports 0 0 at once.
  EXPECT_EQ(ask(*r).now, 1);
}

TEST_F(ts2_pair, intermediate_state_of_an_invalid_signal_is_reported_at_once) {
  pair("5", "0");
  q->set_input(1);
  q->set_change_time(clock.now_ms());
  q->set_input(0);
  p->current.status |= tm_status::_aBAD;
  const report got = ask(*q);
  EXPECT_EQ(got.now, 1);
  EXPECT_TRUE(got.uncertain);
}

// An input back to 1 within the hold: the intermediate state is never reported as such.
TEST_F(ts2_pair, input_returning_within_the_hold_cancels_the_intermediate_report) {
  struct row {
    const char* name;
    bool own_returns;  // q's input returns to 1 (else r's input becomes 1)
  };
  tm_test::flagged_sig* s = add("p");
  s->flags = sig_flag_msrc;  // each row binds it anew
  s->current.status = 0;
  for (const row w : {row{"own", true}, row{"partner", false}}) {
    SCOPED_TRACE(w.name);
    test_ts qq(&dev1, {{"nm", "q"}, {"isig", "p"}, {"ict", "1"}, {"its", "5"}});
    test_ts rr(&dev1, {{"nm", "r"}, {"isig", "p"}, {"ict", "2"}, {"its", "5"}});
    for (int phase = 1; phase <= 2; ++phase) {
      qq.check(phase, &buff);
      rr.check(phase, &buff);
    }
    end_register_checks(&buff);
    const int64_t t0 = clock.now_ms();
    qq.set_input(1);
    qq.set_change_time(t0);
    qq.set_input(0);
    clock.set_ms(t0 + 2000);
    if (w.own_returns) {
      qq.set_input(1);
    } else {
      rr.set_change_time(clock.now_ms());
      rr.set_input(1);
      EXPECT_LT(rr.hold(), 0);
    }
    // Ask both halves every 500 ms for 10 s: no report may be the uncertain 0.
    for (int step = 0; step <= 20; ++step) {
      clock.set_ms(t0 + 2000 + step * 500);
      for (tm_ref_ts2* half : {static_cast<tm_ref_ts2*>(&qq), static_cast<tm_ref_ts2*>(&rr)}) {
        const report got = ask(*half);
        if (got.now == 1) {
          EXPECT_FALSE(got.value == 0.0 && got.uncertain) << step;
        }
      }
    }
    EXPECT_LE(qq.hold(), 0);
    clock.set_ms(t0);
  }
}

// The second half's own hold works the same way on the partner's input.
TEST_F(ts2_pair, second_half_hold_waits_on_the_first_input) {
  pair("0", "2");
  q->set_input(0);
  r->set_input(1);
  const int64_t t0 = clock.now_ms();
  r->set_change_time(t0);
  r->set_input(0);
  EXPECT_EQ(ask(*r).now, 0);
  clock.set_ms(t0 + 2000);
  const report got = ask(*r);
  EXPECT_EQ(got.now, 1);
  EXPECT_EQ(got.value, 0.0);
  EXPECT_TRUE(got.uncertain);
}

TEST_F(ts2_pair, halves_on_other_threads_take_the_pair_lock) {
  pair("0", "0", &dev2);
  EXPECT_TRUE(q->pair_locked());
  EXPECT_TRUE(r->pair_locked());
}

TEST_F(ts2_pair, owner_context_decides_the_lock_not_the_parent) {
  p = add("p");
  q = make<test_ts>(&dev1, {{"nm", "q"}, {"isig", "p"}, {"ict", "1"}});
  r = make<test_ts>(&dev2, {{"nm", "r"}, {"isig", "p"}, {"ict", "2"}});
  r->context = &dev1;  // two devices served by one thread (a shared port, say)
  ASSERT_EQ(load(), "");
  EXPECT_FALSE(q->pair_locked());
}

// Two device threads drive the two halves of a locked pair with holds at once. Every report must
// be one of the states the two inputs can form (checked by the thread sanitizer for races).
TEST_F(ts2_pair, locked_pair_driven_by_two_threads) {
  pair("1", "1", &dev2);
  std::atomic<int> bad{0};
  auto drive = [&](tm_ref_ts2* half, int seed) {
    for (int i = 0; i < 20000; ++i) {
      half->set_input((i / 3 + seed) & 1);
      muDS record;
      if (half->get_value(record) == 1 && record.value != 0.0 && record.value != 1.0) ++bad;
    }
  };
  std::thread a(drive, q, 0);
  std::thread b(drive, r, 1);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(tm_pair_lock().depth(), 0);
}
