// The DCON engine of the 87k modules driven step by step, as the port's channel thread drives
// it: the test takes what the engine has to send, writes the module's answer into the receive
// area by hand and calls process, and moves a clock of its own for the waits. Every command and
// answer below is written out from the protocol (the check sums worked out by hand: the 8-bit
// sum of the characters, e.g. "$0AM" = 0x24 + 0x30 + 0x41 + 0x4D = 0xE2).
//
// The modules live in a signal buffer of a temporary installation under a checked "port" with a
// log of its own, which receives the engine's log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/dcon/tm_mod_87k.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_log.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_saved_vals.h"
#include "testkit/autosig_host.h"
#include "testkit/buffer_fixture.h"
#include "testkit/component_kit.h"
#include "testkit/device_components.h"
#include "testkit/installation.h"
#include "testkit/scripted_io.h"
#include "testkit/temp_dir.h"
#include "testkit/text_tools.h"

namespace {

using attr_map = std::map<std::string, std::string>;

constexpr int pass_continue = -1;   // the command is out, the engine keeps the line
constexpr int pass_end = 0;         // failed cycle of a module with validity 0
constexpr int pass_unchanged = -2;  // the line goes on to the next module

std::string starts(const std::string& message, const std::string& expected) {
  return message.rfind(expected, 0) == 0 ? expected : message;
}

// One configuration in one signal buffer (with the server's own signals): a checked port with
// its log, the elements, the registers paired up after the two check phases.
struct rig : tm_test::component_rig {
  rig() : component_rig(options()) {}
  static tm_test::rig_options options() {
    tm_test::rig_options o;
    o.system_signals = true;
    o.signal_keys = {"var_ok", "isig", "ocmd", "osig"};
    return o;
  }

  tm_port* port() {
    return checked_port(
        attr_map{{"var_ok", "pt"}, {"log", "1"}, {"log_sz", "1000"}, {"kpsz", "1"}});
  }
  // A change of a command signal as the calculation cycle hands it on.
  void command(const std::string& name, double value) {
    tm_sig* s = sig(name);
    s->current = muDS{value, 0, 0, 0};
    tm_upd_list list;
    push_update(list, s, s->current);
    buff.deliver_news(list);
  }

 protected:
  void end_checks() override { end_register_checks(&buff); }
};

struct mod_87k_test : ::testing::Test, tm_test::device_env {
  mod_87k_test() {
    tm_vals_store_close();
    r.reset(new rig());
  }
  ~mod_87k_test() override {
    r.reset();
    tm_vals_store_close();
  }

  // The port's shared areas handed to the engine, as the port does for every connection.
  void open(tm_mod_87k& e, int baud = 9600) {
    e.set_speed(baud);
    std::fill(area1.begin(), area1.end(), 0);
    ASSERT_EQ(e.set_frame_extras(area1.data(), static_cast<int>(area1.size()), area2.data(),
                                 static_cast<int>(area2.size())),
              1);
  }
  // What the engine has to send ("" for nothing); the transport then reports it sent.
  static std::string out(tm_mod_87k& e) {
    std::string s;
    if (e.send_len() > 0) s.assign(reinterpret_cast<const char*>(e.send_buf()), e.send_len());
    e.sent();
    return s;
  }
  // Bytes arriving in one read: as many as fit go into the receive area, then process.
  static int in(tm_mod_87k& e, const std::string& bytes) {
    const int n = std::min(e.recv_space(), static_cast<int>(bytes.size()));
    std::memcpy(e.recv_buf(), bytes.data(), static_cast<size_t>(n));
    return e.process(n);
  }
  // The wait the engine asked for passes without input.
  int quiet(tm_mod_87k& e) {
    clock.advance_ms(e.timeout_ms());
    return e.process(0);
  }
  // The engine sends request (checked) and gets answer.
  int ask(tm_mod_87k& e, const std::string& request, const std::string& answer) {
    EXPECT_EQ(out(e), request);
    return in(e, answer);
  }
  // The initialisation ("$AAM", host watchdog off) of a module at 0x0A, answers as a module
  // gives them (not examined); the result of the last process.
  int init(tm_mod_87k& e, bool crc) {
    EXPECT_EQ(e.process(0), pass_continue);
    EXPECT_EQ(ask(e, crc ? "$0AME2\r" : "$0AM\r", crc ? "!0A8705197\r" : "!0A87051\r"),
              pass_continue);
    return ask(e, crc ? "~0A3000B2\r" : "~0A3000\r", crc ? "!0A92\r" : "!0A\r");
  }

  // The signal updates handed to the buffer since the last call: signal -> last record.
  std::map<std::string, muDS> taken() {
    const tm_upd_list work = r->input();
    std::map<std::string, muDS> out;
    for (const tUPD& u : work) {
      if (u.sig != nullptr) out[u.sig->ident] = u.val;
    }
    return out;
  }
  // Lines of the port's log that are part ("| ERR | crc error"); a part ending with a blank
  // counts the lines that begin with it.
  size_t log_count(const std::string& part) {
    const bool open_end = !part.empty() && part.back() == ' ';
    const std::string want = " " + part;
    size_t n = 0;
    for (const std::string& line : tm_test::log_lines(path_log_file("pt", false))) {
      if (open_end ? line.compare(0, want.size(), want) == 0 : line == want) ++n;
    }
    return n;
  }

  // True when the port's log ends with "нет ответа" and then "неожиданный ответ": a step that
  // got no answer takes the empty answer as an unexpected one.
  bool ends_unanswered() {
    const std::vector<std::string> lines = tm_test::log_lines(path_log_file("pt", false));
    return lines.size() >= 2 && lines[lines.size() - 2] == " | WAR | нет ответа" &&
           lines.back() == " | ERR | неожиданный ответ";
  }

  // A TS module at 0x0A with registers on every point (signals s0..s{points-1}).
  tm_mod_ts_87k* ts_module(tm_port* p, const attr_map& extra = {}, int points = 16) {
    attr_map a{{"var_ok", "ok"}, {"slot", "10"}, {"tpm", std::to_string(points)},
               {"iout", "100"}, {"icrc", "1"}};
    for (const auto& kv : extra) a[kv.first] = kv.second;
    auto* m = r->part<tm_mod_ts_87k>(p, a);
    for (int i = 0; i < points; ++i) {
      r->part<tm_ireg>(m, {{"isig", "s" + std::to_string(i)}, {"inum", std::to_string(i)}});
    }
    return m;
  }

  std::unique_ptr<rig> r;
  std::vector<uint8_t> area1 = std::vector<uint8_t>(128);
  std::vector<uint8_t> area2 = std::vector<uint8_t>(21);
};

// ---- Configuration ----------------------------------------------------------------------------

TEST_F(mod_87k_test, configuration_checks) {
  struct row {
    const char* what;
    const char* type;
    attr_map attrs;
    std::string expected;  // start of the message, "" = passes
  };
  const std::vector<row> rows = {
      {"TS passes", "IMod87kTS", {{"tpm", "8"}}, ""},
      {"iout missing", "IMod87kTS", {{"tpm", "8"}, {"iout", ""}}, "Параметр iout"},
      {"iout 5001", "IMod87kTS", {{"tpm", "8"}, {"iout", "5001"}}, "Параметр iout"},
      {"icrc 2", "IMod87kTS", {{"tpm", "8"}, {"icrc", "2"}}, "Параметр icrc"},
      {"iWDT 4", "IMod87kTU", {{"otpm", "4"}, {"iWDT", "4"}}, "Параметр iWDT"},
      {"iWDT 26", "IMod87kTU", {{"otpm", "4"}, {"iWDT", "26"}}, "Параметр iWDT"},
      {"iWDT 25", "IMod87kTU", {{"otpm", "4"}, {"iWDT", "25"}}, ""},
      {"iWDT 0", "IMod87kTU", {{"otpm", "4"}, {"iWDT", "0"}}, ""},
      {"onumst 33", "IMod87kTU", {{"otpm", "4"}, {"onumst", "33"}}, "Параметр onumst"},
      {"onumst -33", "IMod87kTU", {{"otpm", "4"}, {"onumst", "-33"}}, "Параметр onumst"},
      {"onumst -32", "IMod87kTU", {{"otpm", "4"}, {"onumst", "-32"}}, ""},
      {"TI passes", "IMod87kTI", {}, ""},
  };
  for (const row& w : rows) {
    r.reset(new rig());
    tm_port* p = r->port();
    attr_map a{{"var_ok", "ok"}, {"slot", "10"}, {"iout", "100"}};
    for (const auto& kv : w.attrs) a[kv.first] = kv.second;
    const std::string type = w.type;
    if (type == "IMod87kTS") r->part<tm_mod_ts_87k>(p, a);
    if (type == "IMod87kTU") r->part<tm_mod_tu_87k>(p, a);
    if (type == "IMod87kTI") r->part<tm_mod_ti_87k>(p, a);
    const std::string message = r->check_all();
    if (w.expected.empty()) {
      EXPECT_EQ(message, "") << w.what;
    } else {
      EXPECT_EQ(starts(message, w.expected), w.expected) << w.what;
    }
  }
}

TEST_F(mod_87k_test, a_module_must_sit_directly_under_a_port) {
  tm_port* p = r->port();
  auto* outer = r->part<tm_mod_ts_87k>(p, {{"var_ok", "ok0"}, {"slot", "1"}, {"tpm", "8"},
                                           {"iout", "100"}});
  // A module under another module has a container but no port as its parent.
  r->part<tm_mod_ts_87k>(outer,
                         {{"var_ok", "ok1"}, {"slot", "2"}, {"tpm", "8"}, {"iout", "100"}});
  EXPECT_NE(r->check_all().find("Parent must be 'port'"), std::string::npos);
}

TEST_F(mod_87k_test, the_port_gets_the_module_and_its_buffers) {
  tm_port* p = r->port();
  auto* m = ts_module(p, {}, 8);
  ASSERT_EQ(r->check_all(), "");
  EXPECT_TRUE(p->active());
  EXPECT_GE(p->work_buffer1_size(), 128);
  EXPECT_GE(p->work_buffer2_size(), 21);
  EXPECT_EQ(m->engine().create_parser(nullptr, ""), &m->engine());
  EXPECT_FALSE(m->engine().owned_by_channel());
  xqKIT::xq_buf_parser_factory& f = m->engine();
  xqKIT::xq_buf_parser& parser = m->engine();
  EXPECT_EQ(f.name(), "87k");
  EXPECT_EQ(parser.name(), "");
  EXPECT_EQ(f.log(), p->log());
  EXPECT_NE(f.log(), nullptr);
}

// ---- Discrete inputs ---------------------------------------------------------------------------

// "$0AM"+E2, "~0A3000"+B2, then "@0A"+B1 answered ">00FF"+2A (0x3E + 2 × 0x30 + 2 × 0x46 =
// 0x12A): inputs 0-7 on. The first good cycle only starts the filter (the module was failed);
// the points go out at the second.
TEST_F(mod_87k_test, inputs_are_initialised_polled_and_sent_from_the_second_good_cycle) {
  tm_port* p = r->port();
  auto* m = ts_module(p);
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e);
  EXPECT_EQ(init(e, true), pass_unchanged);
  EXPECT_TRUE(m->failed());
  taken();

  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(ask(e, "@0AB1\r", ">00FF2A\r"), pass_unchanged);
  EXPECT_FALSE(m->failed());
  std::map<std::string, muDS> got = taken();
  EXPECT_EQ(got.count("s0"), 0u);
  ASSERT_EQ(got.count("ok"), 1u);
  EXPECT_EQ(got["ok"].value, 1.0);

  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(ask(e, "@0AB1\r", ">00FF2A\r"), pass_unchanged);
  got = taken();
  for (int i = 0; i < 16; ++i) {
    const std::string s = "s" + std::to_string(i);
    ASSERT_EQ(got.count(s), 1u) << s;
    EXPECT_EQ(got[s].value, i < 8 ? 1.0 : 0.0) << s;
    EXPECT_EQ(got[s].status & 0x80, 0u) << s;
  }
  // "модуль 10" at the initialisation and at each of the two cycles.
  EXPECT_EQ(log_count("| MES | модуль 10"), 3u);
}


// Answers to "@0A"+B1 that fail the cycle, and the log line each gives. None changes an input;
// a good cycle between two rows keeps the module working.
TEST_F(mod_87k_test, data_answers_are_read_within_their_length) {
  struct row {
    const char* what;
    std::string answer;
    std::string logged;
  };
  const std::vector<row> rows = {
      {"lower-case check sum", ">00FF2a\r", "| ERR | crc error"},
      {"wrong check sum", ">00FF2B\r", "| ERR | crc error"},
      {"no check sum", ">00FF\r", "| ERR | неожиданный ответ"},
      // ">00FF" + 2A holds, but one more character follows.
      {"a character too many", ">00FF2A7\r", "| ERR | неожиданный ответ"},
      // ">00FX": 0x3E + 0x60 + 0x46 + 0x58 = 0x13C.
      {"not a hex digit", ">00FX3C\r", "| ERR | неожиданный ответ"},
      {"the error reply", "?0AB0\r", "| ERR | не удалось value get"},
      {"another reply", "!0A92\r", "| ERR | неожиданный ответ"},
  };
  tm_port* p = r->port();
  auto* m = ts_module(p);
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e);
  init(e, true);
  // ">0000" + FE (0x3E + 4 × 0x30): every input off, sent at the second good cycle.
  for (int i = 0; i < 2; ++i) {
    e.process(0);
    ASSERT_EQ(ask(e, "@0AB1\r", ">0000FE\r"), pass_unchanged);
  }
  ASSERT_EQ(taken()["s0"].value, 0.0);
  for (const row& w : rows) {
    const size_t before = log_count(w.logged);
    e.process(0);
    EXPECT_EQ(ask(e, "@0AB1\r", w.answer), pass_unchanged) << w.what;
    EXPECT_EQ(m->failure_count(), 1) << w.what;
    EXPECT_EQ(log_count(w.logged), before + 1) << w.what;
    EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0xFFFFu) << w.what;  // all off, as before
    e.process(0);
    EXPECT_EQ(ask(e, "@0AB1\r", ">0000FE\r"), pass_unchanged) << w.what;
    EXPECT_EQ(m->failure_count(), 0) << w.what;
    EXPECT_TRUE(taken().empty()) << w.what;
  }
}

// Without "icrc" the answer is exactly ">" and the data digits; 8 points give two digits.
TEST_F(mod_87k_test, data_answer_without_check_sum) {
  tm_port* p = r->port();
  auto* m = ts_module(p, {{"icrc", "0"}}, 8);
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e);
  init(e, false);
  e.process(0);
  EXPECT_EQ(ask(e, "@0A\r", ">81\r"), pass_unchanged);
  EXPECT_EQ(m->raw_bits() & 0xFFu, 0x7Eu);  // inputs 0 and 7 on: raw bits 0
  e.process(0);
  EXPECT_EQ(ask(e, "@0A\r", ">811\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 1);
  e.process(0);
  EXPECT_EQ(ask(e, "@0A\r", ">8\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 2);
  EXPECT_EQ(m->raw_bits() & 0xFFu, 0x7Eu);
}

// ---- The answer and its bound ----------------------------------------------------------------

// The bound of an answer runs on the monotonic clock alone: these tests move the tick for the
// waits and the wall clock only where it jumps (a time correction), so a bound kept on the wall
// clock would end at once or never.
struct mod_87k_bound : mod_87k_test {
  void SetUp() override {
    clock.set_tick_follows_wall(false);
    start();
  }
  // A working module whose request "@0AB1" has just gone out.
  void start() {
    tm_port* p = r->port();
    m = ts_module(p);
    ASSERT_EQ(r->check_all(), "");
    open(e());
    init(e(), true);
    // One good cycle: the module works.
    e().process(0);
    ASSERT_EQ(ask(e(), "@0AB1\r", ">0000FE\r"), pass_unchanged);
    ASSERT_FALSE(m->failed());
    taken();
    e().process(0);
    ASSERT_EQ(out(e()), "@0AB1\r");
  }
  tm_mod_87k& e() { return m->engine(); }
  void wait_ms(int64_t ms) { clock.advance_tick(ms * 1000000); }
  tm_mod_ts_87k* m = nullptr;
};

// ">00FF2A" and one more byte, then the wait ends: an answer cut by the time-out is no answer
// (taking it less its last byte would read ">00FF2A" as good).
TEST_F(mod_87k_bound, an_answer_without_cr_is_no_answer) {
  const size_t before = log_count("| WAR | нет ответа");
  EXPECT_EQ(in(e(), ">00FF2AX"), pass_continue);
  EXPECT_GT(e().timeout_ms(), 0);
  wait_ms(e().timeout_ms());
  EXPECT_EQ(e().process(0), pass_unchanged);
  EXPECT_EQ(log_count("| WAR | нет ответа"), before + 1);
  EXPECT_TRUE(ends_unanswered());
  EXPECT_EQ(m->failure_count(), 1);
  EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0xFFFFu);
}

// Garbage without CR keeps coming: the wait shrinks to the bound ("iout" 100 ms from the send)
// and the request counts as unanswered once it has passed, whatever still arrives. A jump of the
// wall clock by an hour either way right after the send changes neither the wait nor the bound.
TEST_F(mod_87k_bound, garbage_never_keeps_a_request_past_its_bound) {
  const int64_t jumps[] = {0, 3600000, -3600000};
  for (const int64_t jump : jumps) {
    SCOPED_TRACE(jump);
    if (jump != 0) {
      r.reset(new rig());
      start();
    }
    clock.advance_wall_ms(jump);
    EXPECT_EQ(e().timeout_ms(), 100);
    wait_ms(60);
    EXPECT_EQ(in(e(), "garbage"), pass_continue);
    EXPECT_EQ(e().timeout_ms(), 40);
    wait_ms(39);
    EXPECT_EQ(in(e(), "more garbage"), pass_continue);
    EXPECT_EQ(e().timeout_ms(), 1);
    wait_ms(1);
    EXPECT_EQ(e().timeout_ms(), 0);
    EXPECT_EQ(in(e(), "and more"), pass_unchanged);
    EXPECT_EQ(m->failure_count(), 1);
    EXPECT_EQ(e().process(0), pass_continue);
    EXPECT_EQ(out(e()), "@0AB1\r");
  }
}

// An area filled without CR is dropped without a message; the bytes after it start a new answer.
TEST_F(mod_87k_bound, a_full_area_without_cr_is_dropped) {
  const size_t before = log_count("| ERR |");
  EXPECT_EQ(in(e(), std::string(128, 'x')), pass_continue);
  EXPECT_EQ(e().recv_space(), 128);
  EXPECT_EQ(in(e(), ">00FF2A\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 0);
  EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0xFF00u);
  EXPECT_EQ(log_count("| ERR |"), before);
}

// The answer ends at its first CR: what follows in the same read is dropped, and the next answer
// is gathered from the start of the area over two reads.
TEST_F(mod_87k_bound, the_answer_ends_at_its_first_cr) {
  EXPECT_EQ(in(e(), ">00FF2A\r?0AB0\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 0);
  EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0xFF00u);
  EXPECT_EQ(e().process(0), pass_continue);
  EXPECT_EQ(out(e()), "@0AB1\r");
  EXPECT_EQ(in(e(), ">FF"), pass_continue);
  EXPECT_EQ(in(e(), "FF56\r"), pass_unchanged);  // ">FFFF": 0x3E + 4 × 0x46 = 0x156
  EXPECT_EQ(m->failure_count(), 0);
  EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0x0000u);
}

// A line that gives the request back: the echo is dropped and the answer read after it, in the
// same read or a later one; echoes alone never keep the request past its bound.
TEST_F(mod_87k_bound, an_echo_of_the_request_is_dropped) {
  EXPECT_EQ(in(e(), "@0AB1\r>00FF2A\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 0);
  EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0xFF00u);
  e().process(0);
  EXPECT_EQ(out(e()), "@0AB1\r");
  EXPECT_EQ(in(e(), "@0A"), pass_continue);
  EXPECT_EQ(in(e(), "B1\r>00"), pass_continue);
  EXPECT_EQ(in(e(), "00FE\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 0);
  EXPECT_EQ(m->raw_bits() & 0xFFFFu, 0xFFFFu);
  e().process(0);
  EXPECT_EQ(out(e()), "@0AB1\r");
  wait_ms(100);
  EXPECT_EQ(in(e(), "@0AB1\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 1);
}

// ---- Link supervision ------------------------------------------------------------------------

// Three unanswered cycles leave a working module working (the line goes on: -2); the fourth
// marks it failed, and a failed module with validity 0 answers 0 for every failed cycle. One
// good cycle restores it.
TEST_F(mod_87k_test, the_fourth_failed_cycle_in_a_row_marks_the_module_failed) {
  tm_port* p = r->port();
  auto* m = ts_module(p);
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e);
  init(e, true);
  // Failed from the start: an unanswered cycle answers 0 at once.
  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(out(e), "@0AB1\r");
  EXPECT_EQ(quiet(e), pass_end);
  e.process(0);
  EXPECT_EQ(ask(e, "@0AB1\r", ">0000FE\r"), pass_unchanged);
  EXPECT_TRUE(m->is_ok());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(e.process(0), pass_continue);
    EXPECT_EQ(out(e), "@0AB1\r");
    EXPECT_EQ(quiet(e), pass_unchanged) << i;
    EXPECT_TRUE(m->is_ok()) << i;
  }
  e.process(0);
  out(e);
  EXPECT_EQ(quiet(e), pass_end);
  EXPECT_FALSE(m->is_ok());
  EXPECT_TRUE(m->failed());
  e.process(0);
  out(e);
  EXPECT_EQ(quiet(e), pass_end);
  e.process(0);
  EXPECT_EQ(ask(e, "@0AB1\r", ">0000FE\r"), pass_unchanged);
  EXPECT_TRUE(m->is_ok());
  EXPECT_FALSE(m->failed());
}

// A new connection starts with a reset and the initialisation; the end of one marks the module
// failed.
TEST_F(mod_87k_test, every_connection_starts_with_the_initialisation) {
  tm_port* p = r->port();
  auto* m = ts_module(p);
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e);
  init(e, true);
  e.process(0);
  ASSERT_EQ(ask(e, "@0AB1\r", ">0000FE\r"), pass_unchanged);
  ASSERT_TRUE(m->is_ok());
  e.process(0);
  EXPECT_EQ(out(e), "@0AB1\r");
  e.stopped();
  EXPECT_FALSE(m->is_ok());
  EXPECT_TRUE(m->failed());
  open(e);
  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(out(e), "$0AME2\r");
}

// ---- Discrete outputs ------------------------------------------------------------------------

struct mod_87k_tu : mod_87k_test {
  // A TU module at 0x0A without check sums, "iWDT" 5 (50 tenths = 0x32), registers on every
  // point: commands c0.., feedback f0...
  tm_mod_tu_87k* tu_module(int points, const attr_map& extra = {},
                           const std::map<int, attr_map>& reg_extra = {}) {
    tm_port* p = r->port();
    attr_map a{{"var_ok", "ok"}, {"slot", "10"}, {"otpm", std::to_string(points)},
               {"iout", "100"}, {"iWDT", "5"}};
    for (const auto& kv : extra) a[kv.first] = kv.second;
    auto* m = r->part<tm_mod_tu_87k>(p, a);
    for (int i = 0; i < points; ++i) {
      attr_map ra{{"ocmd", "c" + std::to_string(i)}, {"osig", "f" + std::to_string(i)},
                  {"inum", std::to_string(i)}};
      auto it = reg_extra.find(i);
      if (it != reg_extra.end()) {
        for (const auto& kv : it->second) ra[kv.first] = kv.second;
      }
      r->part<tm_iregTU>(m, ra);
    }
    EXPECT_EQ(r->check_all(), "");
    open(m->engine());
    init(m->engine(), a["icrc"] == "1");
    taken();
    return m;
  }
  // A cycle up to the output step with a module that reports nothing to do: no watchdog time-
  // out, the watchdog time and the power-on value as expected.
  void to_outputs(tm_mod_87k& e, const std::string& power_on_reply) {
    EXPECT_EQ(e.process(0), pass_continue);
    EXPECT_EQ(out(e), "~**\r");
    EXPECT_EQ(quiet(e), pass_continue);
    EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
    EXPECT_EQ(ask(e, "~0A2\r", "!0A132\r"), pass_continue);
    EXPECT_EQ(ask(e, "~0A4P\r", power_on_reply), pass_continue);
    EXPECT_EQ(ask(e, "~0A4S\r", power_on_reply), pass_continue);
  }
};

// Outputs 0 and 2 commanded on: the watchdog time-out is cleared, the output command is @0A5
// (one digit for 4 outputs), the read-back makes the feedback. The feedback goes out with
// status 0x80 when the initialisation completes (the module is still failed) and again with
// status 0 after the first good cycle.
TEST_F(mod_87k_tu, outputs_are_driven_and_read_back) {
  r.reset(new rig());
  tm_port* p = r->port();
  auto* m = r->part<tm_mod_tu_87k>(p, {{"var_ok", "ok"}, {"slot", "10"}, {"otpm", "4"},
                                       {"iout", "100"}, {"iWDT", "5"}});
  for (int i = 0; i < 4; ++i) {
    r->part<tm_iregTU>(m, {{"ocmd", "c" + std::to_string(i)}, {"osig", "f" + std::to_string(i)},
                           {"inum", std::to_string(i)}});
  }
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e);
  EXPECT_EQ(init(e, false), pass_unchanged);
  std::map<std::string, muDS> got = taken();
  for (int i = 0; i < 4; ++i) {
    const std::string f = "f" + std::to_string(i);
    ASSERT_EQ(got.count(f), 1u) << f;
    EXPECT_EQ(got[f].status & 0x80, 0x80u) << f;
    EXPECT_EQ(got[f].value, 0.0) << f;
  }

  r->command("c0", 1.0);
  r->command("c2", 1.0);
  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(out(e), "~**\r");
  // No answer awaited: the next wait is the broadcast wait, 2 ms × 4 characters at 9600 baud.
  EXPECT_EQ(e.timeout_ms(), 8);
  EXPECT_EQ(quiet(e), pass_continue);
  const size_t cleared = log_count("| WAR | clear WDT timeout");
  EXPECT_EQ(ask(e, "~0A0\r", "!0A04\r"), pass_continue);
  EXPECT_EQ(log_count("| WAR | clear WDT timeout"), cleared + 1);
  EXPECT_EQ(ask(e, "~0A1\r", "!0A\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A2\r", "!0A132\r"), pass_continue);
  // Before any power-on value: "!0A" + 4 zeros expected for fewer than 4 digits.
  EXPECT_EQ(ask(e, "~0A4P\r", "!0A0000\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4S\r", "!0A0000\r"), pass_continue);
  EXPECT_EQ(ask(e, "@0A5\r", ">\r"), pass_continue);
  EXPECT_EQ(ask(e, "@0A\r", ">5\r"), pass_unchanged);
  EXPECT_EQ(m->read_back_bits(), 5u);
  got = taken();
  for (int i = 0; i < 4; ++i) {
    const std::string f = "f" + std::to_string(i);
    ASSERT_EQ(got.count(f), 1u) << f;
    EXPECT_EQ(got[f].status & 0x80, 0u) << f;
    EXPECT_EQ(got[f].value, i == 0 || i == 2 ? 1.0 : 0.0) << f;
  }

  // Nothing to do: "~0A0" answered without the time-out flag goes on to "~0A2"; read-back and
  // desired states agree, so no output command.
  to_outputs(e, "!0A0000\r");
  EXPECT_EQ(ask(e, "@0A\r", ">5\r"), pass_unchanged);
  EXPECT_TRUE(taken().empty());
}

// The "~AA0" answer is looked at only when it has a fifth character: "!0A0" gets the clearing.
TEST_F(mod_87k_tu, a_short_watchdog_status_answer_gets_the_clearing) {
  tm_mod_tu_87k* m = tu_module(4);
  tm_mod_87k& e = m->engine();
  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A0\r"), pass_continue);
  EXPECT_EQ(out(e), "~0A1\r");
}

// "iWDT" 0 or not given is 5 s: the watchdog time read back as "!0A132" (50 tenths) is taken as
// it is, with no "WDT set".
TEST_F(mod_87k_tu, no_watchdog_time_means_five_seconds) {
  for (const char* wdt : {"", "0"}) {
    SCOPED_TRACE(wdt);
    r.reset(new rig());
    tm_mod_tu_87k* m = tu_module(4, {{"iWDT", wdt}});
    tm_mod_87k& e = m->engine();
    to_outputs(e, "!0A0000\r");
    EXPECT_EQ(ask(e, "@0A\r", ">0\r"), pass_unchanged);
    EXPECT_EQ(log_count("| WAR | WDT set"), 0u);
  }
}

// A reply is the module's only with the module's address: "!0B132" and "!00132" to "~0A2" are
// not its watchdog time, which is set again.
TEST_F(mod_87k_tu, a_reply_from_another_address_is_not_taken) {
  for (const char* answer : {"!0B132\r", "!00132\r"}) {
    SCOPED_TRACE(answer);
    r.reset(new rig());
    tm_mod_tu_87k* m = tu_module(4);
    tm_mod_87k& e = m->engine();
    e.process(0);
    out(e);
    quiet(e);
    EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
    const size_t warned = log_count("| WAR | WDT set");
    EXPECT_EQ(ask(e, "~0A2\r", answer), pass_continue);
    EXPECT_EQ(log_count("| WAR | WDT set"), warned + 1);
    EXPECT_EQ(out(e), "~0A3132\r");
  }
}

// With "icrc" 1 every command carries its sum and every reply is compared with its sum: "~0A0"
// + 1F answered "!0A04" + F6 (time-out flag) gets "~0A1" + 20, "!0A132" + 28 is the watchdog
// time, "!0A0000" + 52 the power-on and safe values, the output command "@0A5" + E6 is answered
// ">" + 3E, and the read-back ">5" + 73 makes the feedback.
TEST_F(mod_87k_tu, a_cycle_with_check_sums) {
  tm_mod_tu_87k* m = tu_module(4, {{"icrc", "1"}});
  tm_mod_87k& e = m->engine();
  r->command("c0", 1.0);
  r->command("c2", 1.0);
  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(out(e), "~**D2\r");
  EXPECT_EQ(quiet(e), pass_continue);
  EXPECT_EQ(ask(e, "~0A01F\r", "!0A04F6\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A120\r", "!0A92\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A221\r", "!0A13228\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4P73\r", "!0A000052\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4S76\r", "!0A000052\r"), pass_continue);
  const size_t unexpected = log_count("| ERR | неожиданный ответ");
  EXPECT_EQ(ask(e, "@0A5E6\r", ">3E\r"), pass_continue);
  EXPECT_EQ(log_count("| ERR | неожиданный ответ"), unexpected);
  EXPECT_EQ(ask(e, "@0AB1\r", ">573\r"), pass_unchanged);
  EXPECT_EQ(m->read_back_bits(), 5u);
  EXPECT_FALSE(m->failed());
  EXPECT_EQ(log_count("| WAR | WDT set"), 0u);
  EXPECT_EQ(log_count("| ERR | crc error"), 0u);
}

// No answer to the power-on command or to the output command: "нет ответа", then the empty
// answer is an unexpected one, and the cycle goes on to the read-back.
TEST_F(mod_87k_tu, unanswered_output_commands_are_unexpected_answers) {
  tm_mod_tu_87k* m = tu_module(4);
  tm_mod_87k& e = m->engine();
  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A2\r", "!0A132\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4P\r", "!0A0001\r"), pass_continue);
  EXPECT_EQ(out(e), "@0A0\r");
  EXPECT_EQ(quiet(e), pass_continue);
  EXPECT_TRUE(ends_unanswered());
  EXPECT_EQ(ask(e, "@0A\r", ">0\r"), pass_unchanged);

  r->command("c1", 1.0);
  to_outputs(e, "!0A0000\r");
  EXPECT_EQ(out(e), "@0A2\r");
  EXPECT_EQ(quiet(e), pass_continue);
  EXPECT_TRUE(ends_unanswered());
  EXPECT_EQ(ask(e, "@0A\r", ">2\r"), pass_unchanged);
  EXPECT_EQ(m->read_back_bits(), 2u);
}

// Refusals that end the cycle: the clearing of the time-out, the setting of the watchdog time.
TEST_F(mod_87k_tu, refused_watchdog_commands_fail_the_cycle) {
  tm_mod_tu_87k* m = tu_module(4);
  tm_mod_87k& e = m->engine();
  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A04\r"), pass_continue);
  // The module is still failed with validity 0: the failed cycle answers 0.
  EXPECT_EQ(ask(e, "~0A1\r", "?0A\r"), pass_end);
  EXPECT_EQ(log_count("| ERR | не удалось clear WDT timeout"), 1u);

  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
  // A wrong watchdog time is set again ("~0A31" + 32); its refusal fails the cycle.
  const size_t warned = log_count("| WAR | WDT set");
  EXPECT_EQ(ask(e, "~0A2\r", "!0A100\r"), pass_continue);
  EXPECT_EQ(log_count("| WAR | WDT set"), warned + 1);
  EXPECT_EQ(ask(e, "~0A3132\r", "?0A\r"), pass_end);
  EXPECT_EQ(log_count("| ERR | не удалось WDT set"), 1u);

  // The error reply to "~0A2" is logged before the setting.
  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A2\r", "?0A\r"), pass_continue);
  EXPECT_EQ(log_count("| ERR | не удалось прочитать WDT setting"), 1u);
  EXPECT_EQ(ask(e, "~0A3132\r", "!0A\r"), pass_continue);
  EXPECT_EQ(out(e), "~0A4P\r");
}

// A power-on value that differs is written as power-on and safe value; a refused power-on
// command is logged and the cycle goes on with the outputs.
TEST_F(mod_87k_tu, power_on_and_safe_values_are_written_when_they_differ) {
  tm_mod_tu_87k* m = tu_module(4);
  tm_mod_87k& e = m->engine();
  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A2\r", "!0A132\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4P\r", "!0A0000\r"), pass_continue);
  // The safe value differs: "clear Value", the power-on command "@0A" + one zero.
  EXPECT_EQ(ask(e, "~0A4S\r", "!0A0001\r"), pass_continue);
  EXPECT_EQ(log_count("| WAR | clear Value"), 1u);
  EXPECT_EQ(ask(e, "@0A0\r", ">\r"), pass_continue);
  EXPECT_EQ(log_count("| WAR | set PowerOn Value"), 1u);
  EXPECT_EQ(ask(e, "~0A5P\r", "!0A\r"), pass_continue);
  EXPECT_EQ(log_count("| WAR | set Safe Value"), 1u);
  EXPECT_EQ(ask(e, "~0A5S\r", "?0A\r"), pass_continue);  // logged, the cycle goes on
  EXPECT_EQ(log_count("| ERR | не удалось Safe value set"), 1u);
  EXPECT_EQ(ask(e, "@0A\r", ">0\r"), pass_unchanged);
  EXPECT_FALSE(m->failed());

  e.process(0);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A2\r", "!0A132\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4P\r", "!0A1111\r"), pass_continue);
  EXPECT_EQ(ask(e, "@0A0\r", "?0A\r"), pass_continue);
  EXPECT_EQ(log_count("| ERR | не удалось установить значения 0"), 1u);
  EXPECT_EQ(ask(e, "@0A\r", ">0\r"), pass_unchanged);
}

// An output with "osave" and "oposv" makes its commanded state the power-on value: "@0A2" for
// output 1, expected back with four digits as "!0A0002" (the width of the module's answer).
TEST_F(mod_87k_tu, a_saved_output_becomes_the_power_on_value) {
  tm_mod_tu_87k* m = tu_module(4, {}, {{1, {{"osave", "1"}, {"oposv", "1"}}}});
  tm_mod_87k& e = m->engine();
  EXPECT_EQ(m->power_on_mask(), 2u);
  r->command("c1", 1.0);
  e.process(0);
  EXPECT_EQ(m->power_on_applied(), 2u);
  out(e);
  quiet(e);
  EXPECT_EQ(ask(e, "~0A0\r", "!0A00\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A2\r", "!0A132\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A4P\r", "!0A0000\r"), pass_continue);
  EXPECT_EQ(ask(e, "@0A2\r", ">\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A5P\r", "!0A\r"), pass_continue);
  EXPECT_EQ(ask(e, "~0A5S\r", "!0A\r"), pass_continue);
  EXPECT_EQ(ask(e, "@0A2\r", ">\r"), pass_continue);
  EXPECT_EQ(ask(e, "@0A\r", ">2\r"), pass_unchanged);
  // The next cycle finds the power-on and safe values in place.
  to_outputs(e, "!0A0002\r");
  EXPECT_EQ(ask(e, "@0A\r", ">2\r"), pass_unchanged);
}

// "onumst" shifts the read-back word: 8 makes 0xAB00 into 0xAB, -8 makes 0xAB into 0xAB00.
TEST_F(mod_87k_tu, the_read_back_word_is_shifted_by_onumst) {
  struct row {
    int onumst;
    const char* answer;
    uint32_t read_back;
  };
  const row rows[] = {{8, ">AB00\r", 0xABu}, {-8, ">00AB\r", 0xAB00u}, {0, ">00AB\r", 0xABu}};
  for (const row& w : rows) {
    r.reset(new rig());
    tm_mod_tu_87k* m = tu_module(16, {{"onumst", std::to_string(w.onumst)}});
    tm_mod_87k& e = m->engine();
    to_outputs(e, "!0A0000\r");
    EXPECT_EQ(ask(e, "@0A\r", w.answer), pass_unchanged) << w.onumst;
    EXPECT_EQ(m->read_back_bits(), w.read_back) << w.onumst;
  }
  // A shift by 32 places or more gives 0 (a plain shift would be undefined).
  EXPECT_EQ(tm_mod_tu_87k::shift_read_back(0xFFFFFFFFu, 32), 0u);
  EXPECT_EQ(tm_mod_tu_87k::shift_read_back(0xFFFFFFFFu, -32), 0u);
  EXPECT_EQ(tm_mod_tu_87k::shift_read_back(0x80000000u, 31), 1u);
  EXPECT_EQ(tm_mod_tu_87k::shift_read_back(1u, -31), 0x80000000u);
}

// With "icrc" 1 at 9600 baud: character time 2 ms, the framed "~**" + D2 + CR is 6 characters,
// so the broadcast wait is 12 ms.
TEST_F(mod_87k_tu, the_broadcast_wait_follows_the_line_speed) {
  tm_port* p = r->port();
  auto* m = r->part<tm_mod_tu_87k>(p, {{"var_ok", "ok"}, {"slot", "10"}, {"otpm", "8"},
                                       {"iout", "100"}, {"icrc", "1"}});
  ASSERT_EQ(r->check_all(), "");
  tm_mod_87k& e = m->engine();
  open(e, 9600);
  EXPECT_EQ(e.char_time_ms(), 2);
  EXPECT_EQ(m->broadcast_wait_ms(), 12);
  init(e, true);
  e.process(0);
  EXPECT_EQ(out(e), "~**D2\r");
  EXPECT_EQ(e.timeout_ms(), 12);
  EXPECT_EQ(quiet(e), pass_continue);
  EXPECT_EQ(out(e), "~0A01F\r");
  open(e, 115200);
  EXPECT_EQ(e.char_time_ms(), 1);
  EXPECT_EQ(m->broadcast_wait_ms(), 6);
}

// ---- Analog inputs ---------------------------------------------------------------------------

struct mod_87k_ti : mod_87k_test {
  // A TI module at 0x0A with "icrc" 1 and channels 0..2 (a0..a2).
  tm_mod_ti_87k* ti_module(const attr_map& extra, const std::map<int, attr_map>& reg_extra) {
    tm_port* p = r->port();
    attr_map a{{"var_ok", "ok"}, {"slot", "10"}, {"iout", "100"}, {"icrc", "1"}};
    for (const auto& kv : extra) a[kv.first] = kv.second;
    auto* m = r->part<tm_mod_ti_87k>(p, a);
    for (int i = 0; i < 3; ++i) {
      attr_map ra{{"isig", "a" + std::to_string(i)}, {"inum", std::to_string(i)}};
      auto it = reg_extra.find(i);
      if (it != reg_extra.end()) {
        for (const auto& kv : it->second) ra[kv.first] = kv.second;
      }
      r->part<tm_iregTI>(m, ra);
    }
    EXPECT_EQ(r->check_all(), "");
    open(m->engine());
    EXPECT_EQ(m->engine().process(0), pass_continue);
    EXPECT_EQ(ask(m->engine(), "$0AME2\r", "!0A8705197\r"), pass_continue);
    EXPECT_EQ(ask(m->engine(), "~0A3000B2\r", "!0A92\r"), pass_continue);
    return m;
  }
};

// The configuration "!0A200600" (TT 20, CC 06, FF 00) is written back with FF 0x80 since a
// channel has a type code, then channels 0 and 2 get their code 08, one command each (channel 1
// has none); the poll reads channels 0 and 1 and leaves channel 2. Channels go out with 0x80
// and 0.0 when the initialisation completes.
TEST_F(mod_87k_ti, configuration_then_values) {
  tm_mod_ti_87k* m = ti_module({}, {{0, {{"itpm", "8"}}}, {2, {{"itpm", "8"}}}});
  tm_mod_87k& e = m->engine();
  EXPECT_EQ(ask(e, "$0A2C7\r", "!0A200600BA\r"), pass_continue);
  EXPECT_EQ(ask(e, "%0A0A20068037\r", "!0A92\r"), pass_continue);
  EXPECT_EQ(ask(e, "$0A7C0R08F9\r", "!0A92\r"), pass_continue);
  EXPECT_EQ(ask(e, "$0A7C2R08FB\r", "?0AB0\r"), pass_unchanged);
  EXPECT_EQ(log_count("| ERR | не удалось Sets the type code of a channel"), 1u);
  std::map<std::string, muDS> got = taken();
  for (const char* a : {"a0", "a1", "a2"}) {
    ASSERT_EQ(got.count(a), 1u) << a;
    EXPECT_EQ(got[a].status & 0x80, 0x80u) << a;
    EXPECT_EQ(got[a].value, 0.0) << a;
  }
  EXPECT_EQ(e.process(0), pass_continue);
  // ">+04.000+00.500+03.250" + 2C: three channels.
  EXPECT_EQ(ask(e, "#0A94\r", ">+04.000+00.500+03.2502C\r"), pass_unchanged);
  got = taken();
  EXPECT_EQ(got["a0"].value, 4.0);
  EXPECT_EQ(got["a1"].value, 0.5);
  EXPECT_EQ(got["a2"].value, 3.25);
  EXPECT_EQ(got["a2"].status & 0x80, 0u);
  EXPECT_EQ(e.process(0), pass_continue);
  // ">+01.000-02.500" + DA (its 8-bit sum).
  EXPECT_EQ(ask(e, "#0A94\r", ">+01.000-02.500DA\r"), pass_unchanged);
  got = taken();
  EXPECT_EQ(got["a0"].value, 1.0);
  EXPECT_EQ(got["a0"].status & 0x80, 0u);
  EXPECT_EQ(got["a1"].value, -2.5);
  EXPECT_EQ(got["a1"].status & 0x80, 0u);
  // Channel 2 was not in the answer: it keeps its value.
  EXPECT_EQ(m->new_value(2), 3.25);
}

// The module's own type code replaces TT ("%0A0A210600" + 30); no channel code follows.
TEST_F(mod_87k_ti, the_module_type_code_goes_into_the_configuration) {
  tm_mod_ti_87k* m = ti_module({{"itpm", "33"}}, {});
  tm_mod_87k& e = m->engine();
  EXPECT_EQ(ask(e, "$0A2C7\r", "!0A200600BA\r"), pass_continue);
  EXPECT_EQ(ask(e, "%0A0A21068038\r", "!0A92\r"), pass_unchanged);
  EXPECT_EQ(e.process(0), pass_continue);
  EXPECT_EQ(out(e), "#0A94\r");
}

// Configuration answers that stop the configuration (the initialisation still completes).
TEST_F(mod_87k_ti, configuration_answers_that_are_not_taken) {
  struct row {
    const char* what;
    std::string answer;
    std::string logged;
  };
  const std::vector<row> rows = {
      {"too short (\"!0A2006\" + 5A)", "!0A20065A\r", "| ERR | не удалось Read module configuration"},
      {"the error reply", "?0AB0\r", "| ERR | неожиданный ответ"},
      {"wrong check sum", "!0A200600BB\r", "| ERR | clen crc error"},
      {"another answer (\">\" + 3E)", ">3E\r", "| ERR | не удалось Read module configuration"},
  };
  for (const row& w : rows) {
    r.reset(new rig());
    tm_mod_ti_87k* m = ti_module({}, {{0, {{"itpm", "8"}}}});
    tm_mod_87k& e = m->engine();
    const size_t before = log_count(w.logged);
    EXPECT_EQ(ask(e, "$0A2C7\r", w.answer), pass_unchanged) << w.what;
    EXPECT_EQ(log_count(w.logged), before + 1) << w.what;
    EXPECT_EQ(e.process(0), pass_continue) << w.what;
    EXPECT_EQ(out(e), "#0A94\r") << w.what;
  }
}

// A number that cannot be read fails the cycle and changes no channel; so does a wrong check sum.
TEST_F(mod_87k_ti, an_unreadable_number_changes_no_channel) {
  tm_mod_ti_87k* m = ti_module({}, {});
  tm_mod_87k& e = m->engine();
  EXPECT_EQ(ask(e, "$0A2C7\r", "!0A200600BA\r"), pass_unchanged);
  e.process(0);
  EXPECT_EQ(ask(e, "#0A94\r", ">+01.000-02.500DA\r"), pass_unchanged);
  taken();
  e.process(0);
  // ">+05.000-0x.500" + 24: the first number differs from channel 0's value and is not taken
  // either.
  EXPECT_EQ(ask(e, "#0A94\r", ">+05.000-0x.500" "24\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 1);
  EXPECT_EQ(log_count("| ERR | strtod error: "), 1u);
  EXPECT_EQ(m->new_value(0), 1.0);
  e.process(0);
  // ">+05.000-03.500+01.0.0" + 27: the third number is unreadable, the first two stay unused.
  EXPECT_EQ(ask(e, "#0A94\r", ">+05.000-03.500+01.0.0" "27\r"), pass_unchanged);
  EXPECT_EQ(log_count("| ERR | strtod error: "), 2u);
  EXPECT_EQ(m->new_value(0), 1.0);
  EXPECT_EQ(m->new_value(1), -2.5);
  EXPECT_EQ(m->new_value(2), 0.0);
  e.process(0);
  // ">+01.0.0-02.500" + D8: a second point.
  EXPECT_EQ(ask(e, "#0A94\r", ">+01.0.0-02.500D8\r"), pass_unchanged);
  EXPECT_EQ(m->failure_count(), 3);
  e.process(0);
  // The fourth failure in a row: the module is failed, the cycle answers 0.
  EXPECT_EQ(ask(e, "#0A94\r", ">+01.000-02.500DB\r"), pass_end);
  EXPECT_EQ(log_count("| ERR | clen crc error"), 1u);
  EXPECT_TRUE(m->failed());
  EXPECT_EQ(m->new_value(0), 1.0);
  EXPECT_EQ(m->new_value(1), -2.5);
  e.process(0);
  EXPECT_EQ(ask(e, "#0A94\r", "?0AB0\r"), pass_end);
  EXPECT_EQ(log_count("| ERR | не удалось value get"), 1u);
  e.process(0);
  EXPECT_EQ(out(e), "#0A94\r");
  EXPECT_EQ(quiet(e), pass_end);
  EXPECT_TRUE(ends_unanswered());
  EXPECT_EQ(m->new_value(0), 1.0);
  EXPECT_EQ(m->new_value(1), -2.5);
}

}  // namespace
