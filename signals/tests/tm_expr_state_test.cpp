// The evaluation state belongs to one buffer: two buffers' engines never see each other's
// evaluated signal, previous record, first-cycle flag, pause tables or single-pause flag - also
// while they evaluate at the same time on two threads (a configuration test from the web beside
// the live calculation).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "signals/tests/tm_expr_rig.h"

using tm_test::expr_clock;
using tm_test::expr_rig;
using tm_test::rec;
using namespace tm_status;

namespace {

TEST(expr_state, two_buffers_keep_separate_states) {
  expr_clock clock(1000000);
  expr_rig live;         // the running buffer, normal mode
  expr_rig test(true);   // a configuration test's temporary buffer, check mode
  live.var("x", rec(1));
  test.var("x", rec(1));

  live.own.current = rec(11);
  test.own.current = rec(22);
  live.state().previous_value = rec(5);
  test.state().previous_value = rec(6);
  EXPECT_EQ(live.value("self()"), 11);
  EXPECT_EQ(live.value("old()"), 5);

  // The live buffer arms a pause; the test buffer's tables and flags stay untouched.
  EXPECT_EQ(live.value("pause(5, x)"), 5);
  EXPECT_TRUE(live.state().pauses_pending());
  EXPECT_FALSE(test.state().pauses_pending());

  // The check marks its single pause; the live buffer's flag stays clear, and the live buffer
  // may evaluate another pause of the same signal (normal mode counts nothing).
  test.state().pause_seen = false;
  EXPECT_EQ(test.value("pause0(5, x)"), 1);
  EXPECT_TRUE(test.state().pause_seen);
  EXPECT_FALSE(live.state().pause_seen);
  EXPECT_EQ(live.value("pause1(5, x)"), 5);
  EXPECT_FALSE(test.state().pauses_pending());

  // The first-cycle flag of one buffer does not reach the other.
  live.state().first_pass = true;
  expr_rig other;
  other.var("x", rec(1));
  other.state().previous_value = rec(8);
  EXPECT_EQ(other.value("pause(5, x)"), 8);
  EXPECT_EQ(live.value("pause(5, x)"), 1);
}

TEST(expr_state, unset_signal_reads_the_default_signal) {
  expr_rig rig;
  rig.state().set_current_signal(nullptr);
  EXPECT_EQ(rig.state().current_signal(), rig.state().default_signal());
  const muDS r = rig.eval("self()");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.status, st_new_signal);
}

TEST(expr_state, scope_restores_the_state_after_a_failed_evaluation) {
  expr_rig rig(true);
  tm_sig sig;
  sig.current = rec(3);
  rig.state().previous_value = rec(1);
  rig.state().pause_seen = true;
  {
    tm_expr_scope scope(rig.state(), &sig, rec(2));
    EXPECT_EQ(rig.state().current_signal(), &sig);
    EXPECT_EQ(rig.state().previous_value.value, 2);
    EXPECT_THROW(rig.eval("pause(1, 1)"), tm_expr_error);
  }
  EXPECT_EQ(rig.state().current_signal(), &rig.own);
  EXPECT_EQ(rig.state().previous_value.value, 1);
}

TEST(expr_state, engine_keeps_its_first_prototype_and_mode) {
  tm_expr_engine engine;
  EXPECT_EQ(engine.prototype(), nullptr);
  tm_expr_prototype& first = define_expr_functions(engine, true, 0.1);
  tm_expr_prototype& again = define_expr_functions(engine, false, 5);
  EXPECT_EQ(&first, &again);
  EXPECT_TRUE(again.check_mode());
  EXPECT_EQ(&first.state(), &engine.state());
  tm_expr_parser p(first);
  p.set_expr("_calct");
  EXPECT_EQ(p.eval().value, 100);
}

// One buffer's calculation and another buffer's check run at once, each on its own thread.
// With one process-wide state, each thread would now and then read the other's evaluated signal,
// previous record or single-pause flag.
TEST(expr_state, concurrent_evaluations_of_two_buffers_do_not_interfere) {
  expr_clock clock(1000000);
  expr_rig live;
  expr_rig test(true);
  live.var("x", rec(1));
  test.var("x", rec(1));
  tm_sig live_sig[2];
  live_sig[0].current = rec(100);
  live_sig[1].current = rec(200);
  tm_sig test_sig;
  test_sig.current = rec(300);

  tm_expr_parser live_p(*live.proto);
  live_p.set_expr("self() + old()");
  tm_expr_parser test_p(*test.proto);
  test_p.set_expr("pause(1, x) + ts2(x, 0) * 0");

  constexpr int rounds = 20000;
  std::atomic<int> live_wrong{0};
  std::atomic<int> test_wrong{0};
  std::thread calc([&] {
    for (int i = 0; i < rounds; ++i) {
      tm_sig* s = &live_sig[i & 1];
      tm_expr_scope scope(live.state(), s, rec(i));
      if (live_p.eval().value != s->current.value + i) ++live_wrong;
    }
  });
  std::thread check([&] {
    for (int i = 0; i < rounds; ++i) {
      // The signal check clears the flag per signal, then tries the signal's expressions: one
      // pause function each time, so no error may arise.
      tm_expr_scope scope(test.state(), &test_sig, rec(-1));
      test.state().pause_seen = false;
      try {
        if (test_p.eval().value != 1) ++test_wrong;
      } catch (const tm_expr_error&) {
        ++test_wrong;
      }
    }
  });
  calc.join();
  check.join();
  EXPECT_EQ(live_wrong.load(), 0);
  EXPECT_EQ(test_wrong.load(), 0);
  EXPECT_FALSE(live.state().pause_seen);
  EXPECT_FALSE(test.state().pauses_pending());
}

}  // namespace
