// The connection loop between a scripted transport and scripted parsers: what the parser is
// given each pass, when output goes out, the pending end count of both end tests, stop and
// restart requests, the blocker, the serial quiet phase, the traffic dump, failures of the
// transport and exceptions of the parser. One journal records the calls of both sides in order.
#include "foundation/xq_connection_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit/scripted_io.h"
#include "testkit/temp_dir.h"
#include "testkit/text_tools.h"
#include "foundation/xq_buf_containers.h"
#include "foundation/xq_log.h"

using namespace xqKIT;

namespace {

using tm_test::bytes;
using tm_test::fake_io;
using tm_test::idle;
using tm_test::input;
using tm_test::io_step;
using tm_test::journal;
using tm_test::read_code;
using tm_test::script_parser;
using t_wait = i_connection_io::t_wait;

class locker : public xq_buff_lock {
public:
  bool is_locked() override { return calls++ >= unlocked_calls; }
  std::string lock_text() override { return " : ok : lock"; }
  int unlocked_calls = 0;
  int calls = 0;
};

class loop_test : public ::testing::Test {
protected:
  loop_test() : io_(j_), parser_(new script_parser(j_)) {
    EXPECT_TRUE(log_.open(dir_.file("conn.log"), 1000000, 0));
    params_.prefix = "P: ";
  }
  ~loop_test() override { delete parser_; }

  xq_connection_end run() {
    xq_buf_parser* p = parser_;
    parser_ = nullptr;
    return xq_connection_run(io_, p, params_);
  }
  // The log's lines after their 21-character time stamp.
  std::vector<std::string> log_lines(xq_log& log) { return tm_test::log_lines(log.file_name()); }
  int count(const std::string& prefix) const { return tm_test::count_prefix(j_, prefix); }

  tm_test::temp_dir dir_;
  xq_log log_;
  journal j_;
  fake_io io_;
  script_parser* parser_;
  xq_connection_params params_;
};

// A frame in, an answer out in the same pass that ends the connection: the answer still goes
// out, sent follows the write, and the end runs ending, stopped, delete in that order.
TEST_F(loop_test, answer_of_the_ending_pass_is_sent_before_the_end) {
  parser_->results = {xq_pass_end};
  parser_->answers = {bytes{0x10, 0x5B}};
  io_.steps = {input({0x68, 0x04, 0x07})};
  EXPECT_EQ(run(), xq_connection_end::parser_end);
  EXPECT_EQ(j_, (journal{"wait 50", "read 64", "process 3: 68 04 07", "write 10 5B", "sent",
                         "ending parser_end", "stopped", "deleted"}));
}

TEST_F(loop_test, idle_wait_gives_process_zero_and_nothing_to_send_writes_nothing) {
  parser_->results = {xq_pass_continue, xq_pass_end};
  parser_->timeout = 0;
  io_.steps = {idle(), idle()};
  EXPECT_EQ(run(), xq_connection_end::parser_end);
  EXPECT_EQ(j_, (journal{"wait 0", "process 0", "wait 0", "process 0", "ending parser_end",
                         "stopped", "deleted"}));
}

// The pending end count on both end tests: rows give the results of process, the passes the
// transport offers, and how many passes ran before which end. The results stand as numbers
// here: a parser answers a plain int, and the rows pin what the loop does with each value.
TEST_F(loop_test, pending_end_count_follows_process_results) {
  struct row {
    const char* name;
    xq_end_test test;
    std::deque<int> results;
    int passes_offered;
    int passes_run;
    xq_connection_end end;
  };
  const row rows[] = {
      {"0 ends at once", xq_end_test::tcp, {0}, 10, 1, xq_connection_end::parser_end},
      {"3 ends after three more", xq_end_test::tcp, {3}, 10, 4, xq_connection_end::parser_end},
      {"-2 keeps the count", xq_end_test::tcp, {3, -2, -2}, 10, 4,
       xq_connection_end::parser_end},
      {"-1 cancels the count", xq_end_test::tcp, {3, -1}, 10, 10,
       xq_connection_end::wait_failed},
      {"a new count replaces", xq_end_test::tcp, {2, 5}, 10, 7, xq_connection_end::parser_end},
      {"1 ends after one more", xq_end_test::tcp, {1}, 10, 2, xq_connection_end::parser_end},
      {"-2 alone never ends", xq_end_test::tcp, {-2, -2, -2}, 6, 6,
       xq_connection_end::wait_failed},
      {"serial ignores counts", xq_end_test::serial, {3, -2, -2, -2, -2}, 8, 8,
       xq_connection_end::wait_failed},
      {"serial 0 ends", xq_end_test::serial, {-1, 4, 0}, 8, 3, xq_connection_end::parser_end},
  };
  for (const row& r : rows) {
    journal j;
    fake_io io(j);
    auto* p = new script_parser(j);
    p->results = r.results;
    p->after_results = -2;
    for (int i = 0; i < r.passes_offered; ++i) io.steps.push_back(idle());
    xq_connection_params params;
    params.end_test = r.test;
    EXPECT_EQ(xq_connection_run(io, p, params), r.end) << r.name;
    EXPECT_EQ(tm_test::count_prefix(j, "process"), r.passes_run) << r.name;
  }
}

// With no receive space the input stays in the descriptor: no read, a sleep of the wait time,
// and the time tick still comes; a wait time below 1 means no sleep.
TEST_F(loop_test, no_receive_space_sleeps_and_still_ticks) {
  parser_->space = 0;
  parser_->timeout = 30;
  parser_->results = {xq_pass_continue, xq_pass_end};
  io_.steps = {input({0x01}), idle()};
  EXPECT_EQ(run(), xq_connection_end::parser_end);
  EXPECT_EQ(j_, (journal{"wait 30", "sleep 30", "process 0", "wait 30", "process 0",
                         "ending parser_end", "stopped", "deleted"}));

  journal j;
  fake_io io(j);
  auto* p = new script_parser(j);
  p->space = 0;
  p->timeout = 0;
  p->results = {xq_pass_end};
  io.steps = {input({0x01})};
  xq_connection_run(io, p, xq_connection_params());
  EXPECT_EQ(j, (journal{"wait 0", "process 0", "ending parser_end", "stopped", "deleted"}));
}

TEST_F(loop_test, read_results_end_or_restart_the_pass) {
  struct row {
    int code;
    xq_connection_end end;
  };
  const row rows[] = {{i_connection_io::read_end, xq_connection_end::read_end},
                      {i_connection_io::read_failed, xq_connection_end::read_failed},
                      {-7, xq_connection_end::read_failed}};
  for (const row& r : rows) {
    journal j;
    fake_io io(j);
    io.steps = {read_code(r.code), idle()};
    EXPECT_EQ(xq_connection_run(io, new script_parser(j), xq_connection_params()), r.end);
    EXPECT_EQ(j, (journal{"wait 50", "read 64", std::string("ending ") +
                                                    xq_connection_end_name(r.end),
                          "stopped", "deleted"}));
  }
  // "Again" (TLS wants more) starts the pass anew without processing.
  parser_->results = {xq_pass_end};
  io_.steps = {read_code(i_connection_io::read_again), input({0xAA})};
  EXPECT_EQ(run(), xq_connection_end::parser_end);
  EXPECT_EQ(j_, (journal{"wait 50", "read 64", "wait 50", "read 64", "process 1: AA",
                         "ending parser_end", "stopped", "deleted"}));
}

TEST_F(loop_test, failed_wait_ends_without_processing) {
  io_.steps = {idle()};
  io_.steps.front().wait = t_wait::failed;
  EXPECT_EQ(run(), xq_connection_end::wait_failed);
  EXPECT_EQ(count("process"), 0);
}

// A failed write still drops the parser's output (sent), then ends the connection: a send cut
// short by a stop is reported the same way by the transport and is not taken as sent.
TEST_F(loop_test, failed_write_calls_sent_and_ends) {
  parser_->answers = {bytes{0x01, 0x02}};
  io_.fail_writes = true;
  io_.steps = {idle(), idle()};
  EXPECT_EQ(run(), xq_connection_end::write_failed);
  EXPECT_EQ(j_, (journal{"wait 50", "process 0", "write 01 02", "sent", "ending write_failed",
                         "stopped", "deleted"}));
}

// TCP sees a stop after the pass (the pass's output still goes out); the serial port sees a stop
// only at the start of a pass, but a restart already after the pass.
TEST_F(loop_test, stop_and_restart_per_end_test) {
  struct row {
    xq_end_test test;
    bool stop;
    bool restart;
    journal expected;
  };
  const row rows[] = {
      {xq_end_test::tcp, true, false,
       {"wait 50", "process 0", "write 7E", "sent", "may_stop yes", "ending stop", "stopped",
        "deleted"}},
      {xq_end_test::tcp, false, true,
       {"wait 50", "process 0", "write 7E", "sent", "ending restart", "stopped", "deleted"}},
      {xq_end_test::serial, true, false,
       {"wait 50", "process 0", "write 7E", "sent", "may_stop yes", "ending stop", "stopped",
        "deleted"}},
      {xq_end_test::serial, false, true,
       {"wait 50", "process 0", "write 7E", "sent", "ending restart", "stopped", "deleted"}},
  };
  for (const row& r : rows) {
    journal j;
    fake_io io(j);
    auto* p = new script_parser(j);
    p->answers = {bytes{0x7E}};
    io_step s = idle();
    s.stop = r.stop;
    s.restart = r.restart;
    io.steps = {s, idle(), idle()};
    xq_connection_params params;
    params.end_test = r.test;
    xq_connection_run(io, p, params);
    EXPECT_EQ(j, r.expected);
  }
  // A stop already requested: the serial port ends before it waits, TCP runs one pass.
  for (xq_end_test test : {xq_end_test::serial, xq_end_test::tcp}) {
    journal j;
    fake_io io(j);
    io.stop = true;
    io.steps = {idle(), idle()};
    xq_connection_params params;
    params.end_test = test;
    EXPECT_EQ(xq_connection_run(io, new script_parser(j), params), xq_connection_end::stop);
    EXPECT_EQ(j.front(), test == xq_end_test::serial ? "may_stop yes" : "wait 50");
  }
}

// A parser that refuses a stop gets further passes to close in its own way (its output of those
// passes still goes out) and is asked again after each; one that never agrees is cut off after
// its grace of passes, so a stop always ends the connection.
TEST_F(loop_test, stop_refused_by_the_parser_runs_until_it_agrees_or_the_grace_ends) {
  for (xq_end_test test : {xq_end_test::tcp, xq_end_test::serial}) {
    journal j;
    fake_io io(j);
    io.stop = true;
    for (int i = 0; i < 50; ++i) io.steps.push_back(idle());
    auto* p = new script_parser(j);
    p->timeout = 0;
    p->stop_answers = {false};
    p->answers = {bytes{}, bytes{0x68, 0x04, 0x13, 0x00, 0x00, 0x00}};
    xq_connection_params params;
    params.end_test = test;
    EXPECT_EQ(xq_connection_run(io, p, params), xq_connection_end::stop);
    const journal tcp{"wait 0", "process 0", "may_stop no", "wait 0", "process 0",
                      "write 68 04 13 00 00 00", "sent", "may_stop yes", "ending stop",
                      "stopped", "deleted"};
    const journal serial{"may_stop no", "wait 0", "process 0", "may_stop yes", "ending stop",
                         "stopped", "deleted"};
    EXPECT_EQ(j, test == xq_end_test::tcp ? tcp : serial);
  }
  journal j;
  fake_io io(j);
  io.stop = true;
  for (int i = 0; i < 50; ++i) io.steps.push_back(idle());
  auto* p = new script_parser(j);
  p->stop_answers = std::deque<bool>(50, false);
  EXPECT_EQ(xq_connection_run(io, p, params_), xq_connection_end::stop);
  EXPECT_EQ(tm_test::count_prefix(j, "may_stop no"), 20);
  EXPECT_EQ(tm_test::count_prefix(j, "process"), 21);
}

TEST_F(loop_test, locked_blocker_ends_with_its_message) {
  locker lock;
  lock.unlocked_calls = 2;
  params_.blocker = &lock;
  params_.blocked_text = "blocked 3";
  params_.log = &log_;
  io_.steps = {idle(), idle(), idle(), idle()};
  EXPECT_EQ(run(), xq_connection_end::blocked);
  EXPECT_EQ(count("process"), 2);
  EXPECT_EQ(log_lines(log_), (std::vector<std::string>{" | MES | P: blocked 3"}));
}

// The parser's failures end only its connection: the text goes to the factory's log as an
// error, the parser is still told stopped and deleted.
TEST_F(loop_test, parser_exception_is_logged_and_ends_the_connection) {
  struct row {
    script_parser::throw_kind kind;
    const char* text;
  };
  const row rows[] = {{script_parser::throw_std, "bad frame"},
                      {script_parser::throw_house, "house failure"},
                      {script_parser::throw_json, "json failure"},
                      {script_parser::throw_int, "unknown exception"}};
  xq_log factory_log;
  ASSERT_TRUE(factory_log.open(dir_.file("factory.log"), 1000000, 0));
  std::vector<std::string> expected;
  for (const row& r : rows) {
    journal j;
    fake_io io(j);
    auto* p = new script_parser(j);
    p->throw_what = r.kind;
    io.steps = {idle(), idle()};
    xq_connection_params params;
    params.prefix = "P: ";
    params.error_log = &factory_log;
    params.log = &log_;
    EXPECT_EQ(xq_connection_run(io, p, params), xq_connection_end::parser_error);
    EXPECT_EQ(j, (journal{"wait 50", "process 0", "ending parser_error", "stopped", "deleted"}));
    expected.push_back(std::string(" | ERR | P: exception - ") + r.text);
  }
  EXPECT_EQ(log_lines(factory_log), expected);
  EXPECT_TRUE(log_lines(log_).empty());
}

TEST_F(loop_test, parser_not_owned_by_channel_is_stopped_but_kept) {
  script_parser own(j_);
  own.owned = false;
  own.results = {xq_pass_end};
  io_.steps = {idle()};
  EXPECT_EQ(xq_connection_run(io_, &own, params_), xq_connection_end::parser_end);
  EXPECT_EQ(j_, (journal{"wait 50", "process 0", "ending parser_end", "stopped"}));
  delete parser_;
  parser_ = nullptr;
  j_.clear();
}

TEST_F(loop_test, null_parser_touches_nothing) {
  EXPECT_EQ(xq_connection_run(io_, nullptr, params_), xq_connection_end::no_parser);
  delete parser_;
  parser_ = nullptr;
  EXPECT_EQ(j_, (journal{"deleted"}));
}

TEST_F(loop_test, dump_marks_received_and_sent_frames) {
  params_.log = &log_;
  params_.dump_level = 1;
  parser_->results = {xq_pass_end};
  parser_->answers = {bytes{0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}};
  io_.steps = {input({0x68, 0x04, 0x07, 0x00, 0x00, 0x00})};
  run();
  EXPECT_EQ(log_lines(log_), (std::vector<std::string>{" | MES | --> 68 04 07 00 00 00",
                                                       " | MES | <== 68 04 0B 00 00 00"}));
}

// A parser that hides every byte after the first of what it sends from the dump.
class masking_parser : public script_parser {
public:
  using script_parser::script_parser;
  void mask_dump(uint8_t* copy, int len) override {
    ++masks;
    for (int i = 1; i < len; ++i) copy[i] = 0x2A;
  }
  int masks = 0;
};

// The dump of sent bytes shows what the parser masked; the peer still gets the bytes unchanged.
TEST_F(loop_test, dump_of_sent_bytes_is_masked_by_the_parser) {
  params_.log = &log_;
  params_.dump_level = 1;
  auto* p = new masking_parser(j_);
  p->results = {xq_pass_end};
  p->answers = {bytes{0x01, 0x31, 0x32, 0x33}};
  io_.steps = {input({0x01})};
  EXPECT_EQ(xq_connection_run(io_, p, params_), xq_connection_end::parser_end);
  EXPECT_EQ(log_lines(log_), (std::vector<std::string>{" | MES | --> 01",
                                                       " | MES | <== 01 2A 2A 2A"}));
  EXPECT_EQ(io_.sent_bytes(), (bytes{0x01, 0x31, 0x32, 0x33}));
}

// Without a dump the parser is never asked to mask (the fast path copies nothing).
TEST_F(loop_test, no_dump_asks_no_mask) {
  params_.log = &log_;
  params_.dump_level = 0;
  masking_parser kept(j_);  // not owned by the channel: it outlives the loop
  kept.owned = false;
  kept.results = {xq_pass_continue, xq_pass_end};
  kept.answers = {bytes{0x01, 0x02}, bytes{0x03, 0x04}};
  io_.steps = {input({0x01}), input({0x02})};
  EXPECT_EQ(xq_connection_run(io_, &kept, params_), xq_connection_end::parser_end);
  EXPECT_EQ(kept.masks, 0);
  EXPECT_EQ(io_.sent_bytes(), (bytes{0x01, 0x02, 0x03, 0x04}));
}

// Under the containers the mask comes from the child that prepared the bytes: the line's
// current child, or each child of a gathered answer for its own part.
TEST_F(loop_test, containers_pass_the_mask_to_the_sending_child) {
  params_.log = &log_;
  params_.dump_level = 1;
  {
    auto* plain = new script_parser(j_, "a");
    auto* masking = new masking_parser(j_, "b");
    plain->answers = {bytes{0x01, 0x02}};
    masking->answers = {bytes{0x03, 0x04, 0x05}};
    plain->results = {xq_pass_continue};
    masking->results = {xq_pass_end};
    masking->after_results = xq_pass_end;
    plain->after_results = xq_pass_end;
    io_.steps = {input({0x07})};
    xq_connection_run(io_, new xq_buf_passive(100, {plain, masking}), params_);
  }
  EXPECT_EQ(io_.sent_bytes(), (bytes{0x01, 0x02, 0x03, 0x04, 0x05}));
  std::vector<std::string> lines = log_lines(log_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], " | MES | <== 01 02 03 2A 2A");

  journal j;
  fake_io io(j);
  xq_log log;
  ASSERT_TRUE(log.open(dir_.file("active.log"), 1000000, 0));
  xq_connection_params params;
  params.log = &log;
  params.dump_level = 1;
  auto* first = new masking_parser(j, "a");
  auto* second = new script_parser(j, "b");
  first->answers = {bytes{0x10, 0x11}};
  first->results = {xq_pass_continue, xq_pass_unchanged};
  second->answers = {bytes{0x20, 0x21}};
  second->results = {xq_pass_continue, xq_pass_end};
  first->after_results = xq_pass_end;
  second->after_results = xq_pass_end;
  io.steps = {input({0x01}), input({0x02}), input({0x03})};
  xq_connection_run(io, new xq_buf_active({first, second}, 0, 0), params);
  EXPECT_EQ(io.sent_bytes(), (bytes{0x10, 0x11, 0x20, 0x21}));
  const std::vector<std::string> active = log_lines(log);
  EXPECT_NE(std::find(active.begin(), active.end(), " | MES | <== 10 2A"), active.end());
  EXPECT_NE(std::find(active.begin(), active.end(), " | MES | <== 20 21"), active.end());
}

TEST_F(loop_test, dump_level_zero_or_no_log_dumps_nothing) {
  params_.log = &log_;
  params_.dump_level = 0;
  parser_->results = {xq_pass_end};
  parser_->answers = {bytes{0x01}};
  io_.steps = {input({0x02})};
  run();
  EXPECT_TRUE(log_lines(log_).empty());

  journal j;
  fake_io io(j);
  auto* p = new script_parser(j);
  p->results = {xq_pass_end};
  p->answers = {bytes{0x01}};
  io.steps = {input({0x02})};
  xq_connection_params params;
  params.dump_level = 3;
  EXPECT_EQ(xq_connection_run(io, p, params), xq_connection_end::parser_end);
}

// Quiet count 1: ten silent passes before the parser sees anything; a byte in the phase is
// dropped with a warning, a 500 ms sleep and a fresh count.
TEST_F(loop_test, serial_quiet_phase_drops_early_input) {
  params_.end_test = xq_end_test::serial;
  params_.quiet_count = 1;
  params_.log = &log_;
  for (int i = 0; i < 3; ++i) io_.steps.push_back(idle());
  io_.steps.push_back(input({0xAA}));
  for (int i = 0; i < 10; ++i) io_.steps.push_back(idle());
  io_.steps.push_back(input({0xBB}));
  EXPECT_EQ(run(), xq_connection_end::wait_failed);

  const journal sleeps = tm_test::with_prefix(j_, "sleep");
  EXPECT_EQ(tm_test::with_prefix(j_, "process"), (journal{"process 0", "process 1: BB"}));
  journal expected_sleeps(3, "sleep 100");
  expected_sleeps.push_back("sleep 500");
  expected_sleeps.insert(expected_sleeps.end(), 9, "sleep 100");
  EXPECT_EQ(sleeps, expected_sleeps);
  EXPECT_EQ(log_lines(log_),
            (std::vector<std::string>{" | WAR | data in the receive buffer after start"}));
}

// A stub parser keeps a line open whatever arrives: it reads, never sends, never ends.
TEST_F(loop_test, stub_parser_keeps_the_line_open) {
  for (int i = 0; i < 50; ++i) io_.steps.push_back(i % 2 ? idle() : input(bytes(40, 0x55)));
  EXPECT_EQ(xq_connection_run(io_, new xq_buf_stub(), params_), xq_connection_end::wait_failed);
  EXPECT_EQ(count("write"), 0);
  EXPECT_EQ(count("read 32"), 25);
  EXPECT_EQ(count("wait 100"), 51);
  delete parser_;
  parser_ = nullptr;
}

}  // namespace
