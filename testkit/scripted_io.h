// A scripted transport and a scripted parser that write one journal of calls in order, for the
// tests of everything that drives a parser or is driven by a transport: the connection loop,
// the parser containers (children a, b, c ... under one container), and the protocol engines,
// which get received byte chunks and time-out ticks from a script and show what they sent.
//
// fake_io is an i_connection_io that plays back a script of steps, one per wait: what the wait
// reports, what the following read delivers, stop and restart requests raised at that wait, and
// how far the test clock moves on. script_parser is an xq_buf_parser that plays back process
// results and answers, one per process call. Journal entries ("wait 50", "read 64",
// "process 3: 68 04 07", "write 10 5B", "sent", "ending parser_end", "stopped", "deleted") show
// the bytes as hex pairs; a named parser puts its name before its own entries ("a process 0").
//
// Everything here runs on the test thread: xq_connection_run is called directly, never on a
// thread of its own, and the journal has no lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/hex.h"
#include "testkit/test_env.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_connection_loop.h"
#include "foundation/xq_exception.h"

namespace tm_test {

using bytes = std::vector<uint8_t>;
// The calls of both sides in the order they came.
using journal = std::vector<std::string>;

// The entries that begin with prefix, in order.
inline journal with_prefix(const journal& j, const std::string& prefix) {
  journal out;
  for (const std::string& e : j)
    if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
  return out;
}

// How many entries begin with prefix.
inline int count_prefix(const journal& j, const std::string& prefix) {
  return static_cast<int>(with_prefix(j, prefix).size());
}

// One pass of the transport: what the wait reports, what a read then delivers, flags that are
// raised when this wait happens, and how far the test clock moves on before the wait returns.
struct io_step {
  xqKIT::i_connection_io::t_wait wait = xqKIT::i_connection_io::t_wait::idle;
  bytes data;
  int read_result = 1;  // 1: deliver data; otherwise the read's result code
  bool stop = false;
  bool restart = false;
  int64_t advance_ms = 0;  // moves fake_io::clock on, when one is set
};

// The wait ends without input: the parser gets its time tick, process(0).
inline io_step idle() { return io_step{}; }
// A time tick after ms of silence (the test clock moves on by ms first).
inline io_step tick(int64_t ms) {
  io_step s;
  s.advance_ms = ms;
  return s;
}
// A chunk of received bytes; the read delivers at most what the parser has room for.
inline io_step input(bytes data) {
  io_step s;
  s.wait = xqKIT::i_connection_io::t_wait::input;
  s.data = std::move(data);
  return s;
}
// Input is reported, but the read answers code (read_end, read_failed, read_again ...).
inline io_step read_code(int code) {
  io_step s;
  s.wait = xqKIT::i_connection_io::t_wait::input;
  s.read_result = code;
  return s;
}

// The transport. When the script runs out the wait fails, which ends the connection.
class fake_io : public xqKIT::i_connection_io {
public:
  explicit fake_io(journal& j) : j_(j) {}

  t_wait wait_readable(int timeout_ms) override {
    j_.push_back("wait " + std::to_string(timeout_ms));
    if (steps.empty()) return t_wait::failed;  // end of script: the connection ends
    current_ = steps.front();
    steps.pop_front();
    if (current_.stop) stop = true;
    if (current_.restart) restart = true;
    if (clock != nullptr && current_.advance_ms != 0) clock->advance_ms(current_.advance_ms);
    return current_.wait;
  }
  int read(uint8_t* buf, int len) override {
    j_.push_back("read " + std::to_string(len));
    if (current_.read_result != 1) return current_.read_result;
    int n = static_cast<int>(current_.data.size());
    if (n > len) n = len;
    for (int i = 0; i < n; ++i) buf[i] = current_.data[static_cast<size_t>(i)];
    return n;
  }
  bool write_all(const uint8_t* buf, int len) override {
    j_.push_back("write " + to_hex(buf, static_cast<size_t>(len)));
    writes.emplace_back(buf, buf + len);
    return !fail_writes;
  }
  bool stop_requested() override { return stop; }
  bool restart_requested() override { return restart; }
  void sleep_ms(int ms) override { j_.push_back("sleep " + std::to_string(ms)); }
  void ending(xqKIT::xq_buf_parser& parser, xqKIT::xq_connection_end why) override {
    (void)parser;
    j_.push_back(std::string("ending ") + xqKIT::xq_connection_end_name(why));
  }

  // Every write's bytes joined, as the peer would have received them.
  bytes sent_bytes() const {
    bytes all;
    for (const bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  std::deque<io_step> steps;
  bool stop = false;
  bool restart = false;
  bool fail_writes = false;
  // The clock the steps' advance_ms move (not owned); null: steps do not move a clock.
  test_clock* clock = nullptr;
  // What each write_all was given, in order (failed writes too).
  std::vector<bytes> writes;

private:
  journal& j_;
  io_step current_;
};

// A parser that plays back results and answers, one per process call; once results run out it
// answers after_results, and once answers run out it has nothing to send. As a container's child
// it also has a line level, reports the line state it is given, and leaves a fixed one.
class script_parser : public xqKIT::xq_buf_parser {
public:
  // What process throws instead of answering.
  enum throw_kind { no_throw, throw_std, throw_house, throw_json, throw_int };

  // name: put before this parser's journal entries ("a process 0"); empty: no name.
  explicit script_parser(journal& j, std::string name = std::string())
      : j_(j), prefix_(name.empty() ? std::string() : name + " ") {}
  ~script_parser() override { j_.push_back(prefix_ + "deleted"); }

  uint8_t* recv_buf() override { return area_; }
  int recv_space() override { return space; }
  int process(int n) override {
    j_.push_back(prefix_ + "process " + std::to_string(n) +
                 (n > 0 ? ": " + to_hex(area_, static_cast<size_t>(n)) : ""));
    if (throw_what == throw_std) throw std::runtime_error("bad frame");
    if (throw_what == throw_house) throw xqKIT::xq_exception("house failure");
    if (throw_what == throw_json) throw xqKIT::xq_exception_json("json failure");
    if (throw_what == throw_int) throw 42;
    pending_.clear();
    if (!answers.empty()) {
      pending_ = answers.front();
      answers.pop_front();
    }
    if (results.empty()) return after_results;
    const int r = results.front();
    results.pop_front();
    return r;
  }
  uint8_t* send_buf() override { return pending_.data(); }
  int send_len() override { return static_cast<int>(pending_.size()); }
  void sent() override {
    j_.push_back(prefix_ + "sent");
    pending_.clear();
  }
  int timeout_ms() override { return timeout; }
  bool owned_by_channel() override { return owned; }
  void stopped() override { j_.push_back(prefix_ + "stopped"); }
  void set_line_state(int state) override {
    j_.push_back(prefix_ + "state " + std::to_string(state));
  }
  int line_state() override { return leaves_state; }
  int line_level() override { return level; }
  // Journals "may_stop" with its answer: the front of stop_answers, true once they ran out.
  bool may_stop() override {
    bool yes = true;
    if (!stop_answers.empty()) {
      yes = stop_answers.front();
      stop_answers.pop_front();
    }
    j_.push_back(prefix_ + "may_stop " + (yes ? "yes" : "no"));
    return yes;
  }

  std::deque<int> results;
  int after_results = xqKIT::xq_pass_continue;  // the result once results ran out
  std::deque<bytes> answers;
  int space = 64;  // recv_space (the area holds 256 bytes)
  int timeout = 50;
  bool owned = true;
  throw_kind throw_what = no_throw;
  int level = 0;         // line_level
  int leaves_state = 0;  // line_state
  std::deque<bool> stop_answers;  // may_stop

private:
  journal& j_;
  std::string prefix_;
  uint8_t area_[256] = {};
  bytes pending_;
};

// Puts data into the parser's receive area, as a transport would before process(data.size()).
// The area must hold the bytes; recv_space is not asked (a container may offer less than a
// child takes).
inline void feed(xqKIT::xq_buf_parser& p, const bytes& data) {
  uint8_t* at = p.recv_buf();
  for (size_t i = 0; i < data.size(); ++i) at[i] = data[i];
}

// The bytes the parser has to send now (nothing sent, sent not called).
inline bytes output(xqKIT::xq_buf_parser& p) {
  return p.send_len() > 0 ? bytes(p.send_buf(), p.send_buf() + p.send_len()) : bytes();
}

// One pass as a transport makes it without the loop: the bytes fed in and processed (none: the
// time tick), and what the parser then sent, with sent called. result gets process's result.
// A chunk larger than the parser's recv_space fails the test (no transport would deliver it).
inline bytes exchange(xqKIT::xq_buf_parser& p, const bytes& data, int* result = nullptr) {
  EXPECT_LE(static_cast<int>(data.size()), p.recv_space()) << "the chunk does not fit";
  feed(p, data);
  const int r = p.process(static_cast<int>(data.size()));
  if (result != nullptr) *result = r;
  const bytes out = output(p);
  if (!out.empty()) p.sent();
  return out;
}

// A channel that records what its user (a port, a station) tells it: the factory it was started
// with, a stop, and every connected state; a fixed line speed of 9600 bit/s.
class fake_canal : public xqKIT::i_canal {
public:
  void start(xqKIT::xq_buf_parser_factory* f) override { factory = f; }
  void stop() override { stopped = true; }
  void set_connected(bool on) override { connected.push_back(on); }
  int bit_rate() override { return 9600; }
  xqKIT::xq_buf_parser_factory* factory = nullptr;
  bool stopped = false;
  std::vector<bool> connected;
};

}  // namespace tm_test
