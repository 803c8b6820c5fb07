// The command check: whether an interlock expression allows a command value.
#include <gtest/gtest.h>

#include <stdexcept>

#include "signal_doubles.h"
#include "tm_buff.h"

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

}  // namespace
