// The command check: whether an interlock expression allows a command value.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/signal_doubles.h"
#include "testkit/test_env.h"
#include "signals/tm_buff.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"

namespace {

class command_fixture : public ::testing::Test {
protected:
  command_fixture() : buff(&log.log, false, false) {
    cmd.ident = "CMD";
    cmd.sigcmd = 1;
    cmd.set_expr_texts(new std::vector<std::string>{"interlock"});
    cmd.current = muDS{0.0, 0x8, 0, 1000};
    cmd.pending = muDS{0.0, 0x0, 0, 1000};
    parsers = new tm_test::fake_parsers();
    cmd.set_parsers(parsers);
    buff.add_signal(&cmd);
  }

  tm_test::test_log log;
  tm_buff buff;
  tm_sig cmd;
  tm_test::fake_parsers* parsers;
};

// The fault this guards against: the requested value stayed in the signal's records after a
// refusal, so the refused command showed as the signal's current value.
TEST_F(command_fixture, refused_command_leaves_the_signal_records_as_they_were) {
  parsers->fns.push_back([] { return muDS{0.0, 0, 0, 0}; });
  EXPECT_FALSE(buff.check_command(&cmd, muDS{1.0, 0x0, 0, 5000}));
  EXPECT_EQ(cmd.current.value, 0.0);
  EXPECT_EQ(cmd.current.status, 0x8u);
  EXPECT_EQ(cmd.current.time, 1000);
  EXPECT_EQ(cmd.pending.value, 0.0);
  EXPECT_EQ(cmd.pending.time, 1000);
}

TEST_F(command_fixture, allowed_command_waits_for_the_input_queue) {
  parsers->fns.push_back([] { return muDS{1.0, 0, 0, 0}; });
  EXPECT_TRUE(buff.check_command(&cmd, muDS{1.0, 0x0, 0, 5000}));
  EXPECT_EQ(cmd.current.value, 0.0);
  EXPECT_EQ(cmd.current.time, 1000);
}

// The expression sees the command as if it had been taken in: the signal's current record holds
// the requested value merged in, the engine's evaluated signal is the command signal and its
// previous record the one before. Afterwards the evaluation state is as before.
TEST_F(command_fixture, expression_sees_requested_value_and_previous_record) {
  tm_expr_state& state = buff.expr_engine().state();
  muDS seen_current, seen_previous;
  tm_sig* seen_signal = nullptr;
  parsers->fns.push_back([&] {
    seen_signal = state.current_signal_or_null();
    seen_current = state.current_signal()->current;
    seen_previous = state.previous_value;
    return muDS{seen_current.value, 0, 0, 0};
  });
  EXPECT_TRUE(buff.check_command(&cmd, muDS{1.0, 0x80, 0, 5000}));
  EXPECT_EQ(seen_signal, &cmd);
  EXPECT_EQ(seen_current.value, 1.0);
  EXPECT_EQ(seen_current.status, 0x88u);  // requested 0x80, the record's 0x8 kept
  EXPECT_EQ(seen_current.time, 5000);
  EXPECT_EQ(seen_previous.value, 0.0);
  EXPECT_EQ(seen_previous.status, 0x8u);
  EXPECT_EQ(seen_previous.time, 1000);
  EXPECT_EQ(state.current_signal_or_null(), nullptr);
}

TEST_F(command_fixture, last_parser_decides) {
  parsers->fns.push_back([] { return muDS{1.0, 0, 0, 0}; });
  parsers->fns.push_back([] { return muDS{0.0, 0, 0, 0}; });
  EXPECT_FALSE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
  parsers->fns.push_back([] { return muDS{-2.0, 0, 0, 0}; });
  EXPECT_TRUE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
}

TEST_F(command_fixture, failing_evaluation_refuses_and_restores) {
  parsers->fns.push_back([]() -> muDS { throw std::runtime_error("bad operand"); });
  EXPECT_FALSE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
  EXPECT_EQ(cmd.current.value, 0.0);
  EXPECT_EQ(cmd.pending.time, 1000);
  EXPECT_NE(log.text().find("CMD: bad operand"), std::string::npos);
}

TEST_F(command_fixture, expression_without_parsers_logs_and_answers_by_current_value) {
  cmd.set_parsers(nullptr);
  EXPECT_FALSE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
  EXPECT_NE(log.text().find(" | ERR | CMDno parsers"), std::string::npos);
  cmd.current.value = 1.0;
  EXPECT_TRUE(buff.check_command(&cmd, muDS{0.0, 0, 0, 5000}));
}

TEST_F(command_fixture, plain_signal_and_command_without_expression_are_allowed) {
  parsers->fns.push_back([] { return muDS{0.0, 0, 0, 0}; });
  cmd.sigcmd = 0;
  EXPECT_TRUE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
  cmd.sigcmd = 1;
  cmd.set_expr_texts(nullptr);
  EXPECT_TRUE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
}

// ---- Pause functions met by the check -------------------------------------------------------

// A command signal with a real parsed interlock, operands A and B, and a signal OTHER whose
// pause shares the command's deadline. The clock stands at base_ms.
class command_pause_fixture : public ::testing::Test {
protected:
  static constexpr int64_t base_ms = 1704067200000;

  command_pause_fixture() : buff(&log.log, false, false) {
    proto = &define_expr_functions(buff.expr_engine(), false, 0.1);
    a.ident = "A";
    b.ident = "B";
    cmd.ident = "CMD";
    other.ident = "OTHER";
    for (tm_sig* s : {&a, &b, &cmd, &other}) {
      s->current = muDS{0.0, 0, 0, 1000};
      s->pending = s->current;
      buff.add_signal(s);
      proto->define_var(s->ident, &s->current);
    }
    cmd.sigcmd = 1;
  }

  void set_interlock(const std::string& text) {
    cmd.set_expr_texts(new std::vector<std::string>{text});
    tm_expr_list* list = new tm_expr_list();
    tm_expr_parser* p = new tm_expr_parser(*proto);
    p->set_expr(text);
    list->add(p);
    cmd.set_parsers(list);
  }

  tm_expr_state& state() { return buff.expr_engine().state(); }

  // The three tables in their order; deadlines by signal name.
  struct tables {
    std::vector<std::pair<int64_t, std::string>> deadlines;
    std::vector<std::string> running, expired;
    bool operator==(const tables& o) const {
      return deadlines == o.deadlines && running == o.running && expired == o.expired;
    }
    friend void PrintTo(const tables& t, std::ostream* os) {
      *os << "deadlines";
      for (const auto& d : t.deadlines) *os << " " << d.first << ":" << d.second;
      *os << "; running";
      for (const std::string& r : t.running) *os << " " << r;
      *os << "; expired";
      for (const std::string& e : t.expired) *os << " " << e;
    }
  };
  tables now_tables() {
    tables t;
    for (const auto& kv : state().pause_deadlines) t.deadlines.emplace_back(kv.first, kv.second->ident);
    for (tm_sig* s : state().pause_running) t.running.push_back(s->ident);
    for (tm_sig* s : state().pause_expired) t.expired.push_back(s->ident);
    std::sort(t.running.begin(), t.running.end());
    std::sort(t.expired.begin(), t.expired.end());
    return t;
  }

  tm_test::test_clock clock{base_ms};
  tm_test::test_log log;
  tm_buff buff;
  tm_sig a, b, cmd, other;
  tm_expr_prototype* proto;
};

struct pause_check_case {
  const char* text;
  double a, b;
  uint32_t a_status;
  double cmd_value;  // the command signal's current value before the check
  bool allowed;
};

// The fault this guards against: the check ran the live pause functions, which armed a deadline
// for the command signal; when it fell due the cycle recomputed the signal and passed on a
// command nobody sent. Or they re-armed or cancelled a deadline the calculation had armed.
// Every case runs once with empty tables and once over a pending pause of the command signal
// that shares its deadline with OTHER's and stands before it.
TEST_F(command_pause_fixture, check_leaves_the_pause_tables_as_they_were) {
  const pause_check_case cases[] = {
      // pause holds the previous record: the answer is the value before the command
      {"pause(5, self())", 0, 0, 0, 1.0, true},
      {"pause(5, self())", 0, 0, 0, 0.0, false},
      // both contacts open: the transit wait holds the previous record
      {"ts2(A, B, 3)", 0, 0, 0, 1.0, true},
      {"ts2(A, B, 3)", 0, 0, 0, 0.0, false},
      // a settled state ends a transit wait at once
      {"ts2(A, B, 3)", 1, 0, 0, 0.0, true},
      {"ts2(A, B, 3)", 0, 1, 0, 1.0, false},
      // both contacts closed, a faulty state: also ends a wait
      {"ts2(A, B, 3)", 1, 1, 0, 0.0, true},
      {"pause1(5, A)", 1, 0, 0, 0.0, false},
      {"pause0(5, A)", 0, 0, 0, 1.0, true},
      // a transit value: the pause1 term holds the previous record
      {"rel(5, A)", 0, 0, tm_status::_aUNC, 1.0, true},
  };
  const int64_t armed_at = base_ms + 2000;
  for (bool armed : {false, true}) {
    for (const pause_check_case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (armed ? " over an armed pause" : ""));
      state().clear_pauses();
      if (armed) {
        state().pause_arm(&cmd, armed_at);
        state().pause_arm(&other, armed_at);
      }
      set_interlock(c.text);
      a.current = muDS{c.a, c.a_status, 0, 1000};
      b.current = muDS{c.b, 0, 0, 1000};
      cmd.current.value = c.cmd_value;
      const tables before = now_tables();
      EXPECT_EQ(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}), c.allowed);
      EXPECT_EQ(now_tables(), before);
      EXPECT_EQ(cmd.current.value, c.cmd_value);
    }
  }
  // The armed case's tables, written out: the command's entry still first at its deadline.
  const tables expected{{{armed_at, "CMD"}, {armed_at, "OTHER"}}, {"CMD", "OTHER"}, {}};
  EXPECT_EQ(now_tables(), expected);
}

// A deadline of the command signal that has passed and waits for its recomputation: the check's
// pause function takes it as expired, yet afterwards the signal is still due.
TEST_F(command_pause_fixture, check_leaves_an_expired_pause_due) {
  set_interlock("pause(5, self())");
  state().pause_arm(&cmd, base_ms - 10);
  std::vector<tm_sig*> due;
  state().take_due_pauses(base_ms, false, due);
  ASSERT_EQ(due.size(), 1u);
  // Expired, the pause gives x: the requested value merged in.
  EXPECT_TRUE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
  const tables expected{{}, {"CMD"}, {"CMD"}};
  EXPECT_EQ(now_tables(), expected);
}

// An evaluation that fails after a pause function armed a deadline: refused, and the tables
// are put back all the same.
TEST_F(command_pause_fixture, failing_evaluation_after_a_pause_restores_the_tables) {
  tm_expr_parser pause_part(*proto);
  pause_part.set_expr("pause(5, self())");
  cmd.set_expr_texts(new std::vector<std::string>{"pause(5, self())", "failing"});
  tm_test::fake_parsers* list = new tm_test::fake_parsers();
  list->fns.push_back([&] { return pause_part.eval(); });
  list->fns.push_back([&]() -> muDS {
    EXPECT_TRUE(state().pauses_pending());  // the first expression did arm one
    throw std::runtime_error("bad operand");
  });
  cmd.set_parsers(list);
  state().pause_arm(&other, base_ms + 100);
  const tables before = now_tables();
  EXPECT_FALSE(buff.check_command(&cmd, muDS{1.0, 0, 0, 5000}));
  EXPECT_EQ(now_tables(), before);
  EXPECT_NE(log.text().find("CMD: bad operand"), std::string::npos);
}

}  // namespace
