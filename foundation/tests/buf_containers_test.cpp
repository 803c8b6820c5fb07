// Parser containers with scripted children on a monotonic clock the test sets: how received
// bytes and answers are shared by a passive container, how an active one hands the line on
// (levels, cycle time, pause, idle rounds), and how a listening one keeps everybody quiet and
// ends a silent line.
#include "foundation/xq_buf_containers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/scripted_io.h"
#include "testkit/test_env.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

using tm_test::bytes;
using tm_test::feed;
using tm_test::journal;
using tm_test::output;
// A child that plays back one result (and optionally one answer) per process call and records
// what it was given under its name.
using child = tm_test::script_parser;

constexpr int64_t kMs = 1000000;

class container_test : public ::testing::Test {
protected:
  // Children a, b, c ... owned by the container under test, each with room for 100 bytes.
  std::vector<xq_buf_parser*> make(int count) {
    std::vector<xq_buf_parser*> list;
    for (int i = 0; i < count; ++i) {
      kids_.push_back(new child(j_, std::string(1, static_cast<char>('a' + i))));
      kids_.back()->space = 100;
      list.push_back(kids_.back());
    }
    return list;
  }
  child& kid(int i) { return *kids_[static_cast<size_t>(i)]; }

  // The monotonic clock the containers read; installed for the fixture's life.
  tm_test::test_clock clock_;
  journal j_;
  std::vector<child*> kids_;
};

// ---- passive ---------------------------------------------------------------------------------

TEST_F(container_test, passive_offers_size_less_ten_whatever_children_offer) {
  xq_buf_passive p(1034, make(1));
  kid(0).space = 4000;
  EXPECT_EQ(p.recv_space(), 1024);
  EXPECT_EQ(p.timeout_ms(), 0);
}

TEST_F(container_test, passive_shares_input_and_joins_answers_in_list_order) {
  xq_buf_passive p(100, make(3));
  kid(0).space = 2;
  kid(0).answers = {bytes{0xA1}};
  kid(1).results = {xq_pass_unchanged};
  kid(1).timeout = 80;
  kid(2).space = 0;
  kid(2).answers = {bytes{0xC1, 0xC2}};
  kid(2).results = {4};
  feed(p, {1, 2, 3});
  EXPECT_EQ(p.process(3), 4);
  EXPECT_EQ(j_, (journal{"a process 2: 01 02", "b process 3: 01 02 03", "c process 0", "a sent",
                         "c sent"}));
  EXPECT_EQ(output(p), (bytes{0xA1, 0xC1, 0xC2}));
  // The least space and the longest wait among the children.
  EXPECT_EQ(p.recv_space(), 0);
  EXPECT_EQ(p.timeout_ms(), 80);
  p.sent();
  EXPECT_EQ(p.send_len(), 0);
}

TEST_F(container_test, passive_finished_children_do_not_shape_space_or_wait) {
  xq_buf_passive p(100, make(2));
  kid(0).results = {xq_pass_end};
  kid(0).space = 1;
  kid(0).timeout = 999;
  kid(1).results = {xq_pass_continue};
  kid(1).space = 30;
  kid(1).timeout = 20;
  EXPECT_EQ(p.process(0), xq_pass_continue);
  EXPECT_EQ(p.recv_space(), 30);
  EXPECT_EQ(p.timeout_ms(), 20);
  EXPECT_EQ(p.send_len(), 0);
}

TEST_F(container_test, passive_ends_when_every_child_answers_zero_even_with_answers) {
  xq_buf_passive p(100, make(2));
  kid(0).results = {xq_pass_end};
  kid(0).answers = {bytes{1}};
  kid(1).results = {xq_pass_end};
  EXPECT_EQ(p.process(0), xq_pass_end);
  EXPECT_EQ(p.send_len(), 0);
}

TEST_F(container_test, passive_deletes_owned_children_only_and_keeps_stopped_to_itself) {
  child own(j_, "x");
  own.owned = false;
  {
    std::vector<xq_buf_parser*> list = make(1);
    list.push_back(&own);
    xq_buf_passive p(100, list);
    p.stopped();
  }
  EXPECT_EQ(j_, (journal{"a deleted"}));
  j_.clear();
}

// ---- active ----------------------------------------------------------------------------------

class recording_active : public xq_buf_active {
public:
  recording_active(const std::vector<xq_buf_parser*>& c, int cycle, int pause, journal& j)
      : xq_buf_active(c, cycle, pause), j_(j) {}

protected:
  void sleep_ms(int ms) override { j_.push_back("pause " + std::to_string(ms)); }

private:
  journal& j_;
};

TEST_F(container_test, active_child_keeps_the_line_while_it_answers_minus_one) {
  recording_active p(make(2), 0, 20, j_);
  kid(0).results = {xq_pass_continue, xq_pass_continue, xq_pass_unchanged};
  kid(0).answers = {bytes{0x01}, bytes{}};
  kid(1).timeout = 70;
  EXPECT_EQ(p.process(0), xq_pass_continue);  // sends: pause first
  EXPECT_EQ(output(p), (bytes{0x01}));
  p.sent();
  EXPECT_EQ(p.process(0), xq_pass_continue);  // nothing to send: no pause
  EXPECT_EQ(p.current(), 0u);
  EXPECT_EQ(p.timeout_ms(), 50);
  EXPECT_EQ(p.process(0), xq_pass_unchanged);  // passes the line on, the next wait is a poll
  EXPECT_EQ(p.current(), 1u);
  EXPECT_EQ(p.timeout_ms(), 0);
  EXPECT_EQ(p.timeout_ms(), 70);
  EXPECT_EQ(j_, (journal{"a state 0", "a process 0", "pause 20", "a sent", "a state 0",
                         "a process 0", "a state 0", "a process 0"}));
}

TEST_F(container_test, active_receive_and_send_areas_are_the_current_childs) {
  xq_buf_active p(make(2), 0, 0);
  EXPECT_EQ(p.recv_buf(), kid(0).recv_buf());
  kid(0).space = 7;
  EXPECT_EQ(p.recv_space(), 7);
  kid(0).results = {xq_pass_unchanged};
  p.process(0);
  EXPECT_EQ(p.recv_buf(), kid(1).recv_buf());
  kid(1).answers = {bytes{9, 8}};
  kid(1).results = {xq_pass_continue};
  p.process(0);
  EXPECT_EQ(output(p), (bytes{9, 8}));
  p.sent();
  EXPECT_EQ(kid(1).send_len(), 0);
}

TEST_F(container_test, active_skips_a_child_whose_level_is_below_the_line_state) {
  xq_buf_active p(make(3), 0, 0);
  kid(0).results = {xq_pass_unchanged};
  kid(0).leaves_state = 2;
  kid(1).level = 1;
  kid(1).leaves_state = 0;
  kid(2).level = 2;
  kid(2).results = {xq_pass_unchanged};
  kid(2).leaves_state = 0;
  EXPECT_EQ(p.process(0), xq_pass_unchanged);
  EXPECT_EQ(p.process(0), xq_pass_unchanged);  // b skipped
  EXPECT_EQ(p.process(0), xq_pass_unchanged);  // c gets the line state a left
  // Next round: c left state 0, so a (level 0) is served again.
  kid(0).results = {xq_pass_unchanged};
  p.process(0);
  EXPECT_EQ(j_, (journal{"a state 0", "a process 0", "c state 2", "c process 0", "a state 0",
                         "a process 0"}));
}

TEST_F(container_test, active_without_cycle_uses_the_first_childs_wait_after_the_last) {
  xq_buf_active p(make(2), 0, 0);
  kid(0).results = {xq_pass_unchanged};
  kid(0).timeout = 33;
  kid(1).results = {xq_pass_unchanged};
  p.process(0);
  EXPECT_EQ(p.timeout_ms(), 0);
  p.process(0);
  EXPECT_EQ(p.current(), 0u);
  EXPECT_EQ(p.timeout_ms(), 33);
}

TEST_F(container_test, active_cycle_waits_the_rest_and_an_overrun_polls_and_restarts) {
  clock_.set_tick(1000 * kMs);
  xq_buf_active p(make(1), 100, 0);
  kid(0).after_results = xq_pass_unchanged;
  clock_.advance_tick(30 * kMs);
  p.process(0);
  EXPECT_EQ(p.timeout_ms(), 70);  // the round began at 1000 ms: 70 ms of the cycle are left
  EXPECT_EQ(p.timeout_ms(), 50);  // once only
  clock_.set_tick(1250 * kMs);        // overran the cycle that began at 1100 ms
  p.process(0);
  EXPECT_EQ(p.timeout_ms(), 0);
  clock_.set_tick(1300 * kMs);        // the cycle restarted at 1250 ms
  p.process(0);
  EXPECT_EQ(p.timeout_ms(), 50);
  clock_.set_tick(1449 * kMs + 500000);  // 0.5 ms left of the cycle begun at 1350 ms: whole ms
  p.process(0);
  EXPECT_EQ(p.timeout_ms(), 0);
}

TEST_F(container_test, active_ends_after_the_fourth_round_where_every_child_answered_zero) {
  xq_buf_active p(make(2), 0, 0);
  kid(0).after_results = xq_pass_end;
  kid(1).after_results = xq_pass_end;
  std::vector<int> got;
  for (int i = 0; i < 8; ++i) got.push_back(p.process(0));
  EXPECT_EQ(got, (std::vector<int>{-1, -1, -1, -1, -1, -1, -1, 0}));
  EXPECT_EQ(p.idle_cycles(), 4);
}

TEST_F(container_test, active_round_with_one_working_child_is_not_idle) {
  xq_buf_active p(make(2), 0, 0);
  kid(0).after_results = xq_pass_end;
  kid(1).after_results = xq_pass_unchanged;
  for (int i = 0; i < 20; ++i) EXPECT_NE(p.process(0), xq_pass_end);
  EXPECT_EQ(p.idle_cycles(), 0);
}

TEST_F(container_test, active_passes_stopped_to_every_child_and_deletes_owned_ones) {
  child own(j_, "x");
  own.owned = false;
  {
    std::vector<xq_buf_parser*> list = make(1);
    list.push_back(&own);
    xq_buf_active p(list, 0, 0);
    p.stopped();
  }
  EXPECT_EQ(j_, (journal{"a stopped", "x stopped", "a deleted"}));
  j_.clear();
}

// ---- listen ----------------------------------------------------------------------------------

TEST_F(container_test, listen_every_child_parses_and_answers_are_dropped) {
  xq_buf_listen p(make(2), 0);
  kid(0).answers = {bytes{0x11}};
  kid(1).answers = {bytes{0x22}};
  kid(1).results = {xq_pass_unchanged};
  feed(p, {5, 6});
  EXPECT_EQ(p.process(2), -2);
  EXPECT_EQ(p.send_len(), 0);
  EXPECT_EQ(p.current(), 0u);
  EXPECT_EQ(j_, (journal{"a process 2: 05 06", "a sent", "b process 2: 00 00", "b sent"}));
}

TEST_F(container_test, listen_finished_childs_answer_does_not_go_out) {
  xq_buf_listen p(make(2), 0);
  kid(0).results = {xq_pass_end};
  kid(0).answers = {bytes{0x11}};
  EXPECT_EQ(p.process(0), xq_pass_continue);
  EXPECT_EQ(p.send_len(), 0);
}

TEST_F(container_test, listen_ends_when_all_children_finish_in_one_pass) {
  xq_buf_listen p(make(2), 0);
  kid(0).results = {xq_pass_end, xq_pass_continue, xq_pass_end};
  kid(1).results = {xq_pass_continue, xq_pass_end, xq_pass_end};
  EXPECT_EQ(p.process(0), xq_pass_continue);  // one finished in each of two passes: not all at once
  EXPECT_EQ(p.process(0), xq_pass_continue);
  EXPECT_EQ(p.process(0), xq_pass_end);
}

TEST_F(container_test, listen_time_out_ends_a_line_silent_for_longer) {
  clock_.set_tick(5000 * kMs);
  xq_buf_listen p(make(1), 1000);
  clock_.set_tick(5200 * kMs);
  EXPECT_EQ(p.process(1), -1);  // input: the silence starts again at 5200 ms
  clock_.set_tick(6200 * kMs);
  EXPECT_EQ(p.process(0), xq_pass_continue);  // exactly 1000 ms
  clock_.set_tick(6201 * kMs);
  j_.clear();
  EXPECT_EQ(p.process(0), xq_pass_end);  // 1001 ms
  EXPECT_TRUE(j_.empty());
  EXPECT_EQ(p.timeout_ms(), 50);
}

}  // namespace
