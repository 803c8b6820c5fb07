// The calculation cycle, run on the test's thread over signals made in a test buffer: apply,
// time-outs, pauses, recomputation, reserve signals, commands, and the hand-over to the
// archives, subscribers, NEWS and the memory copy; the clock step of the timer pass.
#include <gtest/gtest.h>

#include <algorithm>

#include "signals/tests/engine_rig.h"
#include "signals/tm_calc.h"
#include "foundation/xq_file.h"

namespace {

using tm_test::engine_rig;

constexpr int64_t second_ns = 1000000000LL;

class cycle_test : public ::testing::Test {
protected:
  // Subscribes sub to the signals, takes the initial news away and compiles the tables.
  void ready(std::initializer_list<tm_sig*> subscribed = {}) {
    for (tm_sig* s : subscribed) r.buff.add_output(s, &sub);
    r.buff.subscribe(&sub);
    r.buff.take_news(&sub);
    r.engine.compile_tables();
  }
  engine_rig r;
  int sub = 0;
};

// Two inputs of one signal with different times in one batch: pass 1 takes the first, pass 2
// the second, and the subscriber receives both in order within one cycle.
TEST_F(cycle_test, two_times_of_one_signal_in_one_batch_reach_subscriber_in_order) {
  tm_sig* a = r.sig("A");
  ready({a});
  tm_upd_list batch;
  push_update(batch, a, muDS{1.0, 0, 0, 100});
  push_update(batch, a, muDS{2.0, 0, 0, 200});
  r.buff.put_values(batch);
  r.engine.calc_cycle();
  EXPECT_EQ(r.news_values(&sub), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(r.processed_idents(), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(a->current.value, 2.0);
  EXPECT_EQ(a->current.time, 200);
}

// An input equal to the pending record is dropped, unless it is forced or the signal is a
// command signal.
TEST_F(cycle_test, input_equal_to_pending_passes_only_when_forced_or_command) {
  struct row {
    const char* name;
    uint32_t status;
    uint8_t command;
    size_t news;
  } rows[] = {
      {"plain", 0, 0, 0},
      {"forced", st_forced, 0, 1},
      {"command", 0, 1, 1},
  };
  std::vector<tm_sig*> sigs;
  for (const row& w : rows) {
    tm_sig* s = r.sig(w.name, 5.0, 0, 10);
    s->sigcmd = w.command;
    sigs.push_back(s);
  }
  ready({sigs[0], sigs[1]});
  // Command signals reach their subscribers through the news links only.
  r.buff.add_news_link(sigs[2], &sub);
  for (size_t i = 0; i < sigs.size(); ++i) r.put(sigs[i], 5.0, rows[i].status, 20);
  r.engine.calc_cycle();
  tm_news_ptr news = r.buff.take_news(&sub);
  std::map<std::string, size_t> got;
  if (news) {
    for (const tUPD& u : *news) ++got[u.sig->ident];
  }
  for (const row& w : rows) EXPECT_EQ(got[w.name], w.news) << w.name;
}

// A direct input (0x400) replaces the current record without evaluating the signal's own
// expression, and its dependants are recomputed in the same cycle even though nothing else was
// to be recomputed.
TEST_F(cycle_test, direct_input_skips_own_expression_and_recomputes_dependants) {
  tm_sig* a = r.sig("A", 1.0);
  tm_sig* c = r.expr_sig("C", {"A+1"}, 2.0);
  tm_sig* d = r.expr_sig("D", {"C*2"}, 4.0);
  ready({c, d});
  r.put(c, 50.0, st_direct, 300);
  r.engine.calc_cycle();
  EXPECT_EQ(c->current.value, 50.0);
  EXPECT_EQ(d->current.value, 100.0);
  EXPECT_EQ(a->current.value, 1.0);
  tm_news_ptr news = r.buff.take_news(&sub);
  ASSERT_TRUE(news);
  std::map<std::string, double> got;
  for (const tUPD& u : *news) got[u.sig->ident] = u.val.value;
  EXPECT_EQ(got, (std::map<std::string, double>{{"C", 50.0}, {"D", 100.0}}));
}

// A computed signal is evaluated after its operands, once per pass, and the pass hands its
// changes on in the signals' address order.
TEST_F(cycle_test, chain_is_resolved_depth_first_once_per_pass_in_address_order) {
  tm_sig* a = r.sig("A", 0.0);
  tm_sig* b = r.expr_sig("B", {"A*2"});
  tm_sig* c = r.expr_sig("C", {"B+1"});
  // D uses A and B; its parser counts its evaluations and gives a new value each time.
  tm_sig* d = r.sig("D");
  int evals = 0;
  auto* counting = new tm_test::fake_parsers();
  counting->fns.push_back([&] {
    ++evals;
    return muDS{double(evals), 0, 0, 7};
  });
  d->set_expr_texts(new std::vector<std::string>{"A+B"});
  d->set_parsers(counting);
  for (tm_sig* o : {a, b}) {
    r.buff.uses().emplace(d, o);
    r.buff.used_by().emplace(o, d);
  }
  ready();
  r.put(a, 3.0, 0, 50);
  r.engine.calc_cycle();
  EXPECT_EQ(b->current.value, 6.0);
  EXPECT_EQ(c->current.value, 7.0);
  EXPECT_EQ(evals, 1);
  std::vector<tm_sig*> order{a, b, c, d};
  std::sort(order.begin(), order.end(), std::less<tm_sig*>());
  std::vector<std::string> expected;
  for (tm_sig* s : order) expected.push_back(s->ident);
  EXPECT_EQ(r.processed_idents(), expected);
}

// A time-out counts from the start; 11 s without input mark a 10 s signal not topical once,
// with the wall-clock time of the detection; the next input clears the mark.
TEST_F(cycle_test, timeout_marks_not_topical_once_and_next_input_clears_it) {
  tm_sig* s = r.sig("T", 1.0, 0, 10);
  s->set_timeout_ns(10 * second_ns);
  r.buff.timeout_list().push_back(s);
  ready({s});
  r.engine.calc_cycle();
  EXPECT_EQ(s->current.status & tm_status::_aOLD, 0u);
  r.clock.advance_ms(11000);
  const int64_t detected = r.clock.time_ms();
  r.engine.calc_cycle();
  EXPECT_NE(s->current.status & tm_status::_aOLD, 0u);
  EXPECT_EQ(s->current.time, detected);
  EXPECT_EQ(r.news_values(&sub).size(), 1u);
  r.clock.advance_ms(11000);
  r.engine.calc_cycle();
  EXPECT_TRUE(r.news_values(&sub).empty());
  r.put(s, 2.0, 0, r.clock.time_ms());
  r.engine.calc_cycle();
  EXPECT_EQ(s->current.status & tm_status::_aOLD, 0u);
  EXPECT_EQ(s->current.value, 2.0);
}

// A signal with a time-out that keeps receiving inputs stays topical.
TEST_F(cycle_test, timeout_signal_with_regular_input_stays_topical) {
  tm_sig* s = r.sig("T", 1.0, 0, 10);
  s->set_timeout_ns(10 * second_ns);
  r.buff.timeout_list().push_back(s);
  ready();
  for (int i = 0; i < 5; ++i) {
    r.clock.advance_ms(6000);
    r.put(s, double(i), 0, r.clock.time_ms());
    r.engine.calc_cycle();
    EXPECT_EQ(s->current.status & tm_status::_aOLD, 0u) << i;
  }
}

// A frozen signal ignores inputs; the release (0x8000) makes the last input current, and the
// memory copy keeps the frozen value and then drops the released signal.
TEST_F(cycle_test, frozen_signal_waits_for_release_and_memory_copy_follows) {
  tm_sig* s = r.sig("F", 1.0, 0, 10);
  tm_sig* dep = r.expr_sig("G", {"F+100"}, 101.0);
  ready({s});
  r.put(s, 5.0, tm_status::_aBLOCK, 20);
  r.engine.calc_cycle();
  EXPECT_EQ(s->current.value, 5.0);
  EXPECT_NE(s->current.status & tm_status::_aBLOCK, 0u);
  r.put(s, 7.0, 0, 30);
  r.engine.calc_cycle();
  EXPECT_EQ(s->current.value, 5.0);
  EXPECT_EQ(r.news_values(&sub), (std::vector<double>{5.0}));
  r.put(s, 0.0, st_release, 40);
  r.engine.calc_cycle();
  EXPECT_EQ(s->current.value, 7.0);
  EXPECT_EQ(s->current.status & tm_status::_aBLOCK, 0u);
  EXPECT_EQ(dep->current.value, 107.0);
  EXPECT_EQ(r.news_values(&sub), (std::vector<double>{7.0}));
  ASSERT_EQ(r.store.kept.size(), 2u);
  EXPECT_EQ(r.store.kept[0], (std::vector<std::string>{"F"}));
  EXPECT_TRUE(r.store.releases[0].empty());
  EXPECT_EQ(r.store.kept[1], (std::vector<std::string>{"F"}));
  EXPECT_EQ(r.store.releases[1], (std::vector<std::string>{"F"}));
}

// While the signal is invalid and its reserve valid, it shows the reserve's value with 0x20;
// valid again, it shows its own.
TEST_F(cycle_test, reserve_stands_in_while_signal_is_invalid) {
  tm_sig* v = r.sig("V", 42.0, 0, 10);
  tm_sig* m = r.sig("M", 1.0, 0, 10);
  m->set_reserve(v);
  r.buff.uses().emplace(m, v);
  r.buff.used_by().emplace(v, m);
  ready({m});
  r.put(m, 3.0, tm_status::_aBAD, 20);
  r.engine.calc_cycle();
  EXPECT_EQ(m->current.value, 42.0);
  EXPECT_EQ(m->current.status & (tm_status::_aREPL | tm_status::_aBAD), tm_status::_aREPL);
  r.put(m, 4.0, 0, 30);
  r.engine.calc_cycle();
  EXPECT_EQ(m->current.value, 4.0);
  EXPECT_EQ(m->current.status & tm_status::_aREPL, 0u);
  EXPECT_EQ(r.news_values(&sub), (std::vector<double>{42.0, 4.0}));
}

// A command whose interlock expression gives 0 is not passed on; with a non-zero result the
// requested command value is.
TEST_F(cycle_test, command_passes_only_when_interlock_is_not_zero) {
  tm_sig* lock = r.sig("L", 0.0, 0, 10);
  tm_sig* k = r.expr_sig("K", {"L"});
  k->sigcmd = 1;
  ready();
  r.buff.add_news_link(k, &sub);
  r.put(k, 5.0, 0, 20);
  r.engine.calc_cycle();
  EXPECT_TRUE(r.news_values(&sub).empty());
  lock->current.value = 1.0;
  r.put(k, 5.0, 0, 30);
  r.engine.calc_cycle();
  EXPECT_EQ(r.news_values(&sub), (std::vector<double>{5.0}));
}

// Archived changes go to the archive of their type; others to none.
TEST_F(cycle_test, archived_changes_reach_the_archive_of_their_type) {
  auto* events = new tm_test::fake_archive();
  auto* measures = new tm_test::fake_archive();
  r.buff.install_archives(events, events, measures);
  tm_sig* e = r.sig("E");
  e->set_archive(new std::string());
  tm_sig* m = r.sig("M");
  m->sigtp = sig_type_real;
  m->sigpr = 2;
  m->set_archive(new std::string());
  tm_sig* n = r.sig("N");
  ready();
  for (tm_sig* s : {e, m, n}) r.put(s, 3.0, 0, 20);
  r.engine.calc_cycle();
  ASSERT_EQ(events->queue.size(), 1u);
  EXPECT_EQ(events->queue.front().sig, e);
  ASSERT_EQ(measures->queue.size(), 1u);
  EXPECT_EQ(measures->queue.front().sig, m);
  EXPECT_EQ(measures->queue.front().val.value, 3.0);
}

// A live reader's watch sends a not-archived signal's changes to its archive with an empty
// record until it ends; a configured archived signal is left as it is by both.
TEST_F(cycle_test, a_watched_signal_reaches_its_archive_until_the_watch_ends) {
  auto* events = new tm_test::fake_archive();
  auto* measures = new tm_test::fake_archive();
  r.buff.install_archives(events, events, measures);
  tm_sig* w = r.sig("W");
  w->sigtp = sig_type_real;
  tm_sig* a = r.sig("A");
  a->sigtp = sig_type_real;
  a->set_archive(new std::string("7"));
  ready();
  r.engine.watch_archive(w, true);
  r.engine.watch_archive(a, true);
  ASSERT_NE(w->archive(), nullptr);
  EXPECT_EQ(*w->archive(), "");
  EXPECT_TRUE(r.engine.watched_only(w));
  EXPECT_FALSE(r.engine.watched_only(a));
  r.put(w, 1.0, 0, 20);
  r.put(a, 1.0, 0, 20);
  r.engine.calc_cycle();
  EXPECT_EQ(measures->queue.size(), 2u);
  measures->queue.clear();
  // A restart of the engine compiles its tables again: the watch holds on.
  r.engine.compile_tables();
  r.put(w, 1.5, 0, 25);
  r.engine.calc_cycle();
  ASSERT_EQ(measures->queue.size(), 1u);
  EXPECT_EQ(measures->queue.front().sig, w);
  measures->queue.clear();
  r.engine.watch_archive(w, false);
  r.engine.watch_archive(a, false);
  EXPECT_EQ(w->archive(), nullptr);
  ASSERT_NE(a->archive(), nullptr);
  EXPECT_EQ(*a->archive(), "7");
  r.put(w, 2.0, 0, 30);
  r.put(a, 2.0, 0, 30);
  r.engine.calc_cycle();
  ASSERT_EQ(measures->queue.size(), 1u);
  EXPECT_EQ(measures->queue.front().sig, a);
}

// A pause holds the previous value; when its deadline passes the cycle recomputes the signal,
// which then takes the value.
TEST_F(cycle_test, pause_deadline_recomputes_signal_when_due) {
  tm_sig* a = r.sig("A", 0.0, 0, 10);
  tm_sig* p = r.expr_sig("P", {"pause(60, A)"}, 0.0, 0, 10);
  ready({p});
  r.put(a, 1.0, 0, r.clock.time_ms());
  r.engine.calc_cycle();
  EXPECT_EQ(p->current.value, 0.0);
  EXPECT_TRUE(r.buff.expr_engine().state().pauses_pending());
  r.clock.advance_ms(59000);
  r.engine.calc_cycle();
  EXPECT_EQ(p->current.value, 0.0);
  r.clock.advance_ms(2000);
  r.engine.calc_cycle();
  EXPECT_EQ(p->current.value, 1.0);
  EXPECT_FALSE(r.buff.expr_engine().state().pauses_pending());
}

// A command judged and refused arms no pause: the cycle never recomputes the command signal for
// it, so no command that the operator did not send goes out when the wait would have ended.
TEST_F(cycle_test, refused_command_check_leaves_no_pause_to_send_it_later) {
  tm_sig* a = r.sig("A", 0.0, 0, 10);
  tm_sig* c = r.sig("C", 1.0, 0, 10);  // the last command executed was 1
  c->sigcmd = 1;
  r.set_expressions(c, {"pause(5, self()) * A"});
  ready({c});
  EXPECT_FALSE(r.buff.check_command(c, muDS{1.0, 0, 0, r.clock.time_ms()}));
  EXPECT_FALSE(r.buff.expr_engine().state().pauses_pending());
  // The interlock opens; a command signal is not recomputed for its operands.
  r.put(a, 1.0, 0, r.clock.time_ms());
  r.engine.calc_cycle();
  r.clock.advance_ms(6000);
  r.engine.calc_cycle();
  EXPECT_EQ(r.news_values(&sub), std::vector<double>{});
  EXPECT_EQ(r.processed_idents(), std::vector<std::string>{"A"});
}

// Items without a signal, or of a signal the buffer does not have, are dropped and counted;
// the rest of the batch is applied.
TEST_F(cycle_test, items_of_unknown_signals_are_dropped_and_rest_applied) {
  tm_sig* a = r.sig("A");
  tm_sig stranger;
  stranger.ident = "X";
  ready({a});
  tm_upd_list batch;
  push_update(batch, nullptr, muDS{1.0, 0, 0, 5});
  push_update(batch, &stranger, muDS{1.0, 0, 0, 5});
  push_update(batch, a, muDS{9.0, 0, 0, 5});
  r.buff.put_values(batch);
  r.engine.calc_cycle();
  EXPECT_EQ(r.news_values(&sub), (std::vector<double>{9.0}));
  EXPECT_EQ(r.engine.dropped_unknown(), 1u);
  EXPECT_EQ(stranger.pending.value, 0.0);
}

// The restore's dirty set: a member is recomputed at the first cycle.
TEST_F(cycle_test, dirty_set_from_restore_is_recomputed_at_first_cycle) {
  r.sig("A", 2.0, 0, 10);
  tm_sig* b = r.expr_sig("B", {"A*3"}, 0.0, 0x80, 0);
  ready();
  EXPECT_TRUE(r.engine.dirty().insert(b));
  EXPECT_TRUE(r.engine.dirty().contains(b));
  tm_sig stranger;
  EXPECT_FALSE(r.engine.dirty().insert(&stranger));
  r.engine.calc_cycle();
  EXPECT_EQ(b->current.value, 6.0);
  EXPECT_FALSE(r.engine.dirty().contains(b));
}

// ---- The clock step of the timer pass --------------------------------------------------

class clock_step_test : public ::testing::Test {
protected:
  void threshold(int seconds) {
    xqKIT::xq_file_write_str(path_sys_cfg(), "SYS_TIMESYNC_REBOOT=" + std::to_string(seconds) + "\n",
                             false);
    r.engine.load_sys_cfg();
  }
  engine_rig r;
};

// The wall clock against the monotonic time that passed: a jump beyond the threshold either way
// restarts the application; a long stall moves both clocks and is no correction.
TEST_F(clock_step_test, correction_is_wall_change_beyond_monotonic_time) {
  struct row {
    const char* name;
    int threshold;
    int64_t wall_ms;
    int64_t mono_ms;
    bool detected;
  } rows[] = {
      {"forward jump", 60, 61000, 0, true},
      {"backward jump", 60, -61000, 0, true},
      {"jump of the threshold", 60, 60000, 0, false},
      {"stall of 100 s", 60, 100000, 100000, false},
      {"stall with jump", 60, 200000, 100000, true},
      {"rule off", 0, 500000, 0, false},
  };
  for (const row& w : rows) {
    threshold(w.threshold);
    const int before = r.app.restarts.load();
    const int64_t ms = r.clock.time_ms() + w.wall_ms;
    const int64_t ns = r.clock.tick() + w.mono_ms * 1000000;
    EXPECT_EQ(r.engine.clock_step(ns, ms), w.detected) << w.name;
    EXPECT_EQ(r.app.restarts.load() - before, w.detected ? 1 : 0) << w.name;
  }
  const std::string text = r.log.text();
  EXPECT_NE(text.find("queTmCorDetect"), std::string::npos);
  EXPECT_NE(text.find("\r\nold "), std::string::npos);
  EXPECT_NE(text.find("\r\nnew "), std::string::npos);
}

// After a detected correction the references move on: the next pass sees no correction.
TEST_F(clock_step_test, references_move_to_each_pass) {
  threshold(30);
  r.clock.advance_wall_ms(45000);
  EXPECT_TRUE(r.engine.clock_step(r.clock.tick(), r.clock.time_ms()));
  r.clock.advance_ms(200);
  EXPECT_FALSE(r.engine.clock_step(r.clock.tick(), r.clock.time_ms()));
  EXPECT_EQ(r.app.restarts.load(), 1);
}

// The cycle runs the clock step at most every 100 ms of monotonic time, before its passes.
TEST_F(clock_step_test, cycle_runs_clock_step_through_timer_gate) {
  threshold(10);
  r.engine.compile_tables();
  r.engine.calc_cycle();  // the first pass after construction runs at once
  r.clock.advance_wall_ms(20000);
  r.engine.calc_cycle();  // no monotonic time passed: the gate stays shut
  EXPECT_EQ(r.app.restarts.load(), 0);
  r.clock.advance_tick(150000000);
  r.engine.calc_cycle();
  EXPECT_EQ(r.app.restarts.load(), 1);
}

TEST(engine_settling, lasts_grace_time_plus_ten_seconds_in_nanoseconds) {
  engine_rig r;
  EXPECT_EQ(r.engine.settling_ns(), 10000000000LL);
  r.buff.raise_grace_time(25);
  EXPECT_EQ(r.engine.settling_ns(), 35000000000LL);
}

}  // namespace
