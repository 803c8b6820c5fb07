// The measurement device "devWxx" against a signal buffer: its configuration errors and
// warning, the state object, the dead band and the kick (with the buffer's input lists as the
// calculation thread takes them), its engine driven through the component, and the kick against
// the channel thread's values at the same time. Then end to end: a conf.xml with a "port", a
// "canalSerial" on one end of a socat pseudo-terminal pair and the device, loaded and started in
// work mode, with a responder on the other end that answers the request written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "devices/dcon/tm_ascii_w.h"
#include "devices/dcon/xqtm_ascii.h"
#include "foundation/xq_log.h"
#include "signals/tm_buff.h"
#include "testkit/device_components.h"
#include "testkit/device_e2e.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

using attr_map = std::map<std::string, std::string>;

// "#01": 23+30+31 = 84.
const char* const k_request = "#0184\r";
// ">12.5": 3E+31+32+2E+35 = 104 -> "04".
const char* const k_answer = ">12.504\r";

struct ascii_w : tm_test::device_components {
  // A port over the fake channel ("kpsz" 1 unless given), the elements made before dropped.
  tm_port* make_port(const attr_map& more = {}) {
    attr_map a = {{"var_ok", fresh("PORT")}, {"log_sz", "10"}, {"kpsz", "1"}};
    for (const auto& kv : more) a[kv.first] = kv.second;
    return first_port(a);
  }
  // A device under parent with validity "W<n>", "kp" 1 and its own signal "V<n>".
  tm_ascii_W* make_device(tm_ref* parent, const attr_map& more = {}) {
    attr_map a = {{"var_ok", fresh("W")}, {"kp", "1"}, {"sig", fresh("V")}};
    for (const auto& kv : more) a[kv.first] = kv.second;
    return part<tm_ascii_W>(parent, a);
  }
  // A reading as the engine hands it over.
  static void reading(tm_ascii_W& w, double v) {
    w.values().begin()->second->reading = v;
    w.on_value();
  }
  // The updates of the device's own signal in the input, as (value, status) pairs; the state
  // list must carry the same records for the state object in the same order (the hand-overs of
  // two threads are kept in the order the record changed), and the last of them is the state
  // object's record.
  std::vector<std::pair<double, uint32_t>> sent(tm_ascii_W& w) {
    std::vector<std::pair<double, uint32_t>> out;
    tm_sig* own = w.state_object()->sig;
    for (const tUPD& u : input()) {
      if (u.sig == own) out.emplace_back(u.val.value, u.val.status);
    }
    std::vector<std::pair<double, uint32_t>> states;
    for (const tm_dig_update& d : state_input()) {
      if (d.dig == w.state_object()) states.emplace_back(d.val.value, d.val.status);
    }
    EXPECT_EQ(states, out);
    if (!out.empty()) {
      const muDS now = w.state_value();
      EXPECT_EQ(out.back(), std::make_pair(now.value, now.status));
    }
    return out;
  }
};

using pairs = std::vector<std::pair<double, uint32_t>>;

// ---- Configuration ----------------------------------------------------------------------------

TEST_F(ascii_w, configuration_errors) {
  struct error_case {
    attr_map device;
    const char* needle;
  };
  const error_case cases[] = {
      {{{"kp", "0"}}, "Параметр kp (kp) вне 1..255"},
      {{{"kp", "256"}}, "Параметр kp (kp) вне 1..255"},
      {{{"log_rr", "2"}}, "Параметр log_rr (log_rr) вне 0..1"},
      {{{"mbtin", "2001"}}, "Параметр mbtin (mbtin) вне 0..2000"},
      {{{"mbtin", "-1"}}, "Параметр mbtin (mbtin) вне 0..2000"},
      {{{"sig", ""}}, "Не задан сигнал sig"},
      {{{"sig", "NOSUCH"}}, "Нет сигнала NOSUCH"},
      {{{"sig", "_SYS"}}, "Системный сигнал _SYS"},
  };
  sig("_SYS");
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.needle);
    make_device(make_port(), c.device);
    const std::string e = check_all();
    EXPECT_NE(e.find(c.needle), std::string::npos) << e;
    EXPECT_NE(e.find("'devWxx'"), std::string::npos) << e;
  }
}

TEST_F(ascii_w, parent_must_be_a_port) {
  parts.clear();
  make_device(nullptr);
  std::string e = check_all();
  EXPECT_NE(e.find("Нет родителя"), std::string::npos) << e;
  // Under another component that is not a port.
  tm_port* p = make_port();
  tm_ascii_W* first = make_device(p);
  make_device(first);
  e = check_all();
  EXPECT_NE(e.find("Parent must be 'port'"), std::string::npos) << e;
  EXPECT_EQ(e.find("Нет родителя"), std::string::npos) << e;
}

// Two devices cannot write one signal.
TEST_F(ascii_w, the_signal_is_the_devices_own) {
  tm_port* p = make_port();
  const std::string v = fresh("V");
  make_device(p, {{"sig", v}});
  make_device(p, {{"sig", v}});
  const std::string e = check_all();
  EXPECT_NE(e.find("Сигнал " + v + " (sig) уже занят"), std::string::npos) << e;
}

// A port whose "kpsz" is not 1: the device ignores it with a warning in the buffer's log that
// names the device, and the check passes.
TEST_F(ascii_w, kpsz_warning) {
  tm_port* p = make_port({{"kpsz", "2"}});
  make_device(p);
  EXPECT_EQ(check_all(), "");
  const std::string text = tm_test::read_file(server_log.file_name());
  EXPECT_NE(text.find(" | WAR | Параметр 'kpsz' игнорируется : 'devWxx' ("), std::string::npos)
      << text;
  // "kpsz" 1: no warning.
  server_log.close();
  server_log.open(logs.file("server2.log"), 10000000, 0);
  make_device(make_port());
  EXPECT_EQ(check_all(), "");
  EXPECT_EQ(tm_test::read_file(server_log.file_name()).find("kpsz"), std::string::npos);
}

// The check attaches the device to its port as an active child, raises the port's areas to 100
// bytes, fills the parameter block, and registers the value's state object under an identifier
// of its own beside the validity's.
TEST_F(ascii_w, the_check_fills_the_device) {
  tm_port* p = make_port();
  const std::string v = fresh("V");
  tm_ascii_W* w = make_device(
      p, {{"kp", "17"}, {"log_rr", "1"}, {"mbtin", "150"}, {"iif", "-2.5"}, {"sig", v}});
  ASSERT_EQ(check_all(), "");
  EXPECT_TRUE(p->active());
  EXPECT_GE(p->work_buffer1_size(), 100);
  EXPECT_GE(p->work_buffer2_size(), 100);
  EXPECT_EQ(w->params().kp, 17);
  EXPECT_EQ(w->params().log_rr, 1);
  EXPECT_EQ(w->params().mbtin, 150);
  EXPECT_EQ(w->params().link, static_cast<xqKIT::xqtm_OK*>(w));
  EXPECT_EQ(w->dead_band(), 2.5);
  EXPECT_EQ(w->track_ok(false), 1);

  const tm_dig* d = w->state_object();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ident, "_" + w->var_ok() + "_0");
  EXPECT_EQ(d->sig, sig(v));
  EXPECT_EQ(d->current.value, 0.0);
  EXPECT_EQ(d->current.status, 0x80u);
  EXPECT_EQ(d->current.time, 0);
  const auto& digs = buff.digs();
  ASSERT_EQ(digs.count(d->ident), 1u);
  EXPECT_EQ(digs.at(d->ident), d);
  ASSERT_EQ(digs.count("_" + w->var_ok()), 1u);  // the validity's own
  EXPECT_NE(digs.at("_" + w->var_ok()), d);
}

// ---- The value -----------------------------------------------------------------------------------

// The first reading is always sent; then only a change of at least the dead band (any change
// with a dead band 0), measured from the value last sent.
TEST_F(ascii_w, dead_band) {
  struct band_case {
    const char* iif;
    std::vector<double> readings;
    pairs sent;
  };
  const band_case cases[] = {
      {"1.0", {12.5, 12.5, 13.0, 13.5, 13.0, 12.6, 12.5}, {{12.5, 0}, {13.5, 0}, {12.5, 0}}},
      {"-1.0", {12.5, 13.0, 13.5}, {{12.5, 0}, {13.5, 0}}},
      {"0", {12.5, 12.5, 12.50001, 0.0, 0.0}, {{12.5, 0}, {12.50001, 0}, {0.0, 0}}},
      {"0", {0.0}, {{0.0, 0}}},  // the first value equals the initial 0.0 and is still sent
  };
  for (const band_case& c : cases) {
    SCOPED_TRACE(c.iif);
    tm_ascii_W* w = make_device(make_port(), {{"iif", c.iif}});
    ASSERT_EQ(check_all(), "");
    input();
    state_input();
    for (double v : c.readings) reading(*w, v);
    EXPECT_EQ(sent(*w), c.sent);
    EXPECT_EQ(w->state_value().time, clock.now_ms());
  }
}

// A kick marks the value invalid with the time now and sends it; the next reading is sent even
// when it is the same. A buffer that stops is not kicked.
TEST_F(ascii_w, kick_marks_the_value_and_the_next_reading_is_sent) {
  tm_ascii_W* w = make_device(make_port(), {{"iif", "1.0"}});
  ASSERT_EQ(check_all(), "");
  reading(*w, 12.5);
  EXPECT_EQ(sent(*w), pairs({{12.5, 0}}));
  clock.advance_ms(5000);
  w->kick();
  EXPECT_EQ(sent(*w), pairs({{12.5, 0x80}}));
  EXPECT_EQ(w->state_value().time, clock.now_ms());
  reading(*w, 12.5);
  EXPECT_EQ(sent(*w), pairs({{12.5, 0}}));
  reading(*w, 12.5);
  EXPECT_EQ(sent(*w), pairs());

  buff.set_stopping(true);
  w->kick();
  EXPECT_EQ(sent(*w), pairs());
  EXPECT_EQ(w->state_value().status, 0u);
  buff.set_stopping(false);
}

// The engine the component makes reads into the component's first channel and reports the
// link through the component: the validity stays 0 until a valid answer.
TEST_F(ascii_w, the_engine_works_on_the_component) {
  tm_port* p = make_port();
  tm_ascii_W* w = make_device(p, {{"mbtin", "100"}});
  ASSERT_EQ(check_all(), "");
  std::unique_ptr<xqKIT::xq_buf_parser> e(w->create_parser(&canal, "dev"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->owned_by_channel());
  EXPECT_EQ(w->name(), "");
  EXPECT_EQ(w->log(), nullptr);
  EXPECT_FALSE(w->is_ok());
  EXPECT_EQ(e->process(0), xqKIT::xq_pass_continue);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->send_buf()),
                        static_cast<size_t>(e->send_len())),
            k_request);
  e->sent();
  EXPECT_EQ(e->timeout_ms(), 220);
  EXPECT_FALSE(w->is_ok());
  const std::string answer = k_answer;
  std::memcpy(e->recv_buf(), answer.data(), answer.size());
  EXPECT_EQ(e->process(static_cast<int>(answer.size())), xqKIT::xq_pass_unchanged);
  EXPECT_TRUE(w->is_ok());
  EXPECT_EQ(sent(*w), pairs({{12.5, 0}}));
  e.reset();
  EXPECT_FALSE(w->is_ok());
}

// The channel thread hands readings over while the calculation thread kicks. Every reading
// differs from the one before, so every on_value sends exactly one valid record carrying its own
// reading, and every kick exactly one invalid record: a kick that slipped between the store of a
// reading and the copy of its record would show as a valid record with a foreign value or an
// invalid one in place of a valid one.
TEST_F(ascii_w, kick_and_values_side_by_side) {
  tm_ascii_W* w = make_device(make_port());
  ASSERT_EQ(check_all(), "");
  std::atomic<bool> done{false};
  std::atomic<int> kicks{0};
  std::thread kicker([&] {
    while (!done.load() && kicks.load() < 20000) {
      w->kick();
      ++kicks;
      std::this_thread::yield();
    }
  });
  const int n = 3000;
  std::thread channel([&] {
    for (int i = 1; i <= n; ++i) reading(*w, static_cast<double>(i));
  });
  channel.join();
  done = true;
  kicker.join();
  int valid = 0, invalid = 0;
  double last = 0.0;
  bool ordered = true;
  for (const auto& r : sent(*w)) {
    if (r.second == 0) {
      ++valid;
      if (r.first != last + 1.0) ordered = false;
      last = r.first;
    } else {
      ++invalid;
    }
  }
  EXPECT_EQ(valid, n);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(invalid, kicks.load());
}

// ---- End to end --------------------------------------------------------------------------------

// The signal engine's device time-out in the configuration (s).
constexpr int k_bad_device_s = 30;

std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"" +
      std::to_string(k_bad_device_s) + "\">\n";
  s += tm_test::conf_signal("PORT", false) + tm_test::conf_signal("CH", false) +
       tm_test::conf_signal("W", false) + tm_test::conf_signal("V", true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"1000\" kpsz=\"1\">\n" +
       channel +
       " <ref tp=\"devWxx\" a=\"1\" var_ok=\"W\" kp=\"1\" sig=\"V\" log_rr=\"1\"/>\n"
       "</ref>\n</REFs>\n";
  return s;
}

class ascii_w_e2e : public tm_test::device_e2e {
 protected:
  ~ascii_w_e2e() override {
    stop_responder();
    if (buff) buff->stop();
    buff.reset();
  }

  // The device on the test's end of the pair: reads requests and answers the expected one
  // while answering is on; counts every request, and those left unanswered.
  void start_responder() {
    responder = std::thread([this] {
      std::string got;
      while (!done.load()) {
        const std::vector<uint8_t> b = pty.read_at_most(1, 20);
        if (b.empty()) continue;
        got.push_back(static_cast<char>(b[0]));
        if (b[0] != '\r') continue;
        ++requests;
        if (got == k_request && answering.load()) {
          const std::string a = k_answer;
          pty.write_all(std::vector<uint8_t>(a.begin(), a.end()));
        } else {
          ++unanswered;
        }
        got.clear();
      }
    });
  }
  void stop_responder() {
    done = true;
    if (responder.joinable()) responder.join();
  }
  std::string port_log() { return tm_test::read_file(path_log_file("PORT", false)); }
  std::string diag() { return "\n--- port log (end):\n" + log_end("PORT"); }

  std::thread responder;
  std::atomic<bool> done{false};
  std::atomic<bool> answering{true};
  std::atomic<int> requests{0};
  std::atomic<int> unanswered{0};
};

// The value arrives valid; the device falls silent and the link goes down after its requests
// go unanswered; the device time-out kicks the value invalid; the device answers again and the
// same value comes back valid with the link.
TEST_F(ascii_w_e2e, device_on_a_serial_line) {
  if (!tm_test::socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(tm_test::conf_serial_channel(pty.device(), 115200))));
  start_responder();
  ASSERT_TRUE(wait_value("V", 12.5)) << diag();
  EXPECT_EQ(current("V").status & ~tm_status::_aUSE, 0u);  // status 0 beside the used mark
  ASSERT_TRUE(wait_state("W", 1.0)) << diag();
  EXPECT_NE(port_log().find(" | MES | <== #0184"), std::string::npos) << diag();
  EXPECT_NE(port_log().find(" | MES | --> >12.504"), std::string::npos) << diag();

  answering = false;
  // How many unanswered requests take the link down is pinned by the engine's own test
  // (eight_failures_in_a_row_take_the_link_down); here the link goes down on the line.
  ASSERT_TRUE(wait_state("W", 0.0)) << diag();
  EXPECT_GE(unanswered.load(), 8);
  EXPECT_TRUE(valid("V")) << "a lost link alone must not invalidate the value";

  clock.offset_ms += (k_bad_device_s + 2) * 1000;
  EXPECT_TRUE(wait_invalid("V")) << diag();
  EXPECT_EQ(current("V").value, 12.5) << "the kick keeps the last value";

  answering = true;
  EXPECT_TRUE(wait_value("V", 12.5)) << diag();
  EXPECT_TRUE(wait_state("W", 1.0)) << diag();
}

}  // namespace
