/*
 * Follows a component that reports its validity through a signal, from binding in check() to the
 * updates it queues. Phase 1 must run before set_ok(), because it attaches the buffer, the signal
 * and the state record; phase 2 enters the component in the buffer's lists. A change of validity
 * goes to two queues, one for signal updates and one for state records, which the tests read with
 * input() and state_input(). Reading empties a queue, so a bare call discards earlier updates
 * before the step under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "testkit/buffer_fixture.h"

using tm_test::buffer_fixture;
using tm_test::probe_ok;
using tm_test::raised;

// Phase 1 binds the validity signal, registers "_" + name and makes the signal start valid.
TEST_F(buffer_fixture, ref_ok_phase1_binds_and_registers_state) {
  tm_sig* v = add("v1");
  // Set beforehand so that the later st_never proves that phase 1 overwrites the pending status.
  v->pending.status = st_new_signal;
  probe_ok a(nullptr, "v1", "Станция");
  EXPECT_EQ(a.display_name(), "v1 Станция");
  a.check(1, &buff);
  EXPECT_EQ(a.state().ident, "_v1");
  EXPECT_EQ(a.state().sig, v);
  EXPECT_EQ(a.buff(), &buff);
  EXPECT_EQ(v->current.status, st_never | tm_status::_aUSE);
  EXPECT_EQ(v->pending.status, st_never);
  ASSERT_EQ(buff.digs().count("_v1"), 1u);
  EXPECT_EQ(buff.digs().at("_v1"), &a.state());
  // Binding alone does not make the component valid; it stays false until a report arrives.
  EXPECT_FALSE(a.is_ok());
  a.check(2, &buff);
  ASSERT_EQ(buff.validity_components().size(), 1u);
  EXPECT_EQ(buff.validity_components()[0], &a);
}

TEST_F(buffer_fixture, ref_ok_phase1_failures) {
  add("_sys");
  struct row {
    const char* var_ok;
    const char* expected;
  };
  // The cases are an unset name, a name with no signal, and a system signal, which is refused
  // although it exists in the buffer.
  const std::vector<row> rows = {
      {"", "Не задан Сигнал исправности :"},
      {"missing", "Нет сигнала missing (Сигнал исправности) :"},
      {"_sys", "Системный сигнал _sys :"},
  };
  for (const auto& r : rows) {
    probe_ok a(nullptr, r.var_ok);
    const std::string text = raised([&] { a.check(1, &buff); });
    // Tests that the message starts with the expected text, so the component path after it is left
    // out of the comparison.
    EXPECT_EQ(text.rfind(r.expected, 0), 0u) << r.var_ok << ": " << text;
  }
}

// The state identifier "_" + name may have 100 characters, not 101.
TEST_F(buffer_fixture, ref_ok_name_of_99_passes_100_fails) {
  const std::string ok_name(99, 'a');
  const std::string long_name(100, 'b');
  // Both signals exist, so the second check can fail only on the identifier length: "_" plus 100
  // characters makes 101.
  add(ok_name);
  add(long_name);
  probe_ok a(nullptr, ok_name);
  EXPECT_EQ(raised([&] { a.check(1, &buff); }), "");
  probe_ok b(nullptr, long_name);
  EXPECT_NE(raised([&] { b.check(1, &buff); }).find("Max dig ID size"), std::string::npos);
}

TEST_F(buffer_fixture, set_ok_queues_only_changes) {
  tm_sig* v = add("v1");
  probe_ok a(nullptr, "v1");
  a.check(1, &buff);
  clock.set_ms(1700000001000);
  // The first report turns false into true, so both queues receive a value of 1.0; the signal
  // update carries the time of the clock.
  a.set_ok(true);
  tm_upd_list in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, v);
  EXPECT_EQ(in.front().val.value, 1.0);
  EXPECT_EQ(in.front().val.time, 1700000001000);
  tm_dig_list states = state_input();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.front().dig, &a.state());
  EXPECT_EQ(states.front().val.value, 1.0);
  // Any non-zero report is "true": no change.
  a.set_ok(5);
  EXPECT_TRUE(input().empty());
  clock.set_ms(1700000002000);
  a.set_ok(0);
  in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().val.value, 0.0);
  EXPECT_EQ(in.front().val.time, 1700000002000);
  EXPECT_FALSE(a.is_ok());
}

TEST_F(buffer_fixture, set_ok_while_stopping_changes_nothing) {
  add("v1");
  probe_ok a(nullptr, "v1");
  a.check(1, &buff);
  buff.set_stopping(true);
  // While the buffer is stopping the report is dropped completely: neither the value nor the time
  // of the state changes.
  a.set_ok(true);
  EXPECT_FALSE(a.is_ok());
  EXPECT_EQ(a.state().current.time, 0);
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(state_input().empty());
}

TEST_F(buffer_fixture, reset_ok_keeps_time_and_queues_nothing) {
  add("v1");
  probe_ok a(nullptr, "v1");
  a.check(1, &buff);
  clock.set_ms(1700000005000);
  a.set_ok(true);
  input();
  state_input();
  clock.set_ms(1700000009000);
  // The value goes back to false but the time stays at that of the last set_ok(), 1700000005000,
  // not the current 1700000009000.
  a.reset_ok(false);
  EXPECT_FALSE(a.is_ok());
  EXPECT_EQ(a.state().current.time, 1700000005000);
  EXPECT_TRUE(input().empty());
  a.set_ok(false);  // already false
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(state_input().empty());
}

// A tracked component enters the lost-link map while failed and leaves it when it recovers.
TEST_F(buffer_fixture, tracked_component_enters_and_leaves_lost_link_map) {
  add("v1");
  add("v2");
  probe_ok tracked(nullptr, "v1");
  tracked.tracked = true;
  probe_ok plain(nullptr, "v2");
  tracked.check(1, &buff);
  plain.check(1, &buff);
  clock.set_ms(1700000003000);
  // Phase 2 enters a tracked component that is not yet valid, stamped with the current time.
  tracked.check(2, &buff);
  plain.check(2, &buff);
  ASSERT_EQ(buff.lost_links().count(&tracked), 1u);
  EXPECT_EQ(buff.lost_links().at(&tracked), 1700000003000);
  EXPECT_EQ(buff.lost_links().count(&plain), 0u);
  tracked.set_ok(true);
  EXPECT_EQ(buff.lost_links().count(&tracked), 0u);
  clock.set_ms(1700000004000);
  // A new failure gets its own time; the first entry was removed on recovery and its time is not
  // reused.
  tracked.set_ok(false);
  EXPECT_EQ(buff.lost_links().at(&tracked), 1700000004000);
}

TEST_F(buffer_fixture, publish_ok_sends_the_stored_value_when_the_signal_differs) {
  tm_sig* v = add("v1");
  probe_ok a(nullptr, "v1");
  a.check(1, &buff);
  a.set_ok(true);
  input();
  state_input();
  // Makes the signal agree with the stored validity, so publish_ok() has nothing to send. Setting
  // it to 0.0 below creates the difference that triggers an update.
  v->pending.value = 1.0;
  a.publish_ok();
  EXPECT_TRUE(input().empty());
  v->pending.value = 0.0;
  clock.set_ms(1700000007000);
  a.publish_ok();
  tm_upd_list in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, v);
  EXPECT_EQ(in.front().val.value, 1.0);
  EXPECT_EQ(in.front().val.time, 1700000007000);
  EXPECT_TRUE(state_input().empty());  // the state record is not queued here
}
