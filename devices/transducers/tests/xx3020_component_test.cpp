// The 3020 instrument against a signal buffer without its engine threads: the configuration
// errors, the state records of the functions, the poll cycle driven through the component's
// parser slots as the port's container drives it (answers written out by hand: 0x10, address,
// function, flags and mantissa low byte first, exponent, the 8-bit sum of bytes 1..7, 0x16), the
// own log, the link count, the pause before each request (on a clock that records it) and the
// kick, also while the channel thread keeps handing readings over.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_folder.h"
#include "devices/transducers/tm_xx3020.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "testkit/device_components.h"
#include "testkit/hex.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"

namespace {

using attr_map = std::map<std::string, std::string>;
using tm_test::hex;
using tm_test::to_hex;

constexpr int64_t k_t0 = 1700000000000;

attr_map merged(attr_map a, const attr_map& changes) {
  for (const auto& kv : changes) a[kv.first] = kv.second;
  return a;
}

const attr_map k_keys = {{"kp", "1"},     {"mbtin", "50"}, {"mbpause", "0"},
                         {"log", "1"},    {"log_sz", "100"}, {"log_dd", "3"}};

// Requests and answers of address 1.
const char* const k_req_25 = "10 01 25 00 00 00 26 16";
const char* const k_req_2501 = "10 01 25 01 00 00 27 16";
const char* const k_req_26 = "10 01 26 00 00 00 27 16";
// 1000 x 2^-3 = 125.0, flags 0.
const char* const k_ans_125 = "10 01 25 00 00 E8 03 FD 0E 16";
// The same with flags 0x8000.
const char* const k_ans_125_bad = "10 01 25 00 80 E8 03 FD 8E 16";
// Mantissa 0, exponent 0, flags 0.
const char* const k_ans_zero = "10 01 25 00 00 00 00 00 26 16";
// 3 x 2^1 = 6.0 from function 0x26.
const char* const k_ans_26 = "10 01 26 00 00 03 00 01 2B 16";

struct xx3020_component : tm_test::device_components {
  tm_xx3020* make_instrument(const attr_map& changes = {}, const std::string& var_ok = "") {
    port = first_port({{"var_ok", fresh("PT")}, {"log_sz", "10"}});
    sig_names.clear();
    ok_name = var_ok.empty() ? fresh("LINK") : var_ok;
    sig(ok_name);
    dev = part<tm_xx3020>(port, merged(merged(k_keys, {{"var_ok", ok_name}}), changes));
    return dev;
  }
  tm_xx3020_vl* fn(const std::string& code, const attr_map& more = {}, tm_ref* parent = nullptr) {
    const std::string name = fresh("V");
    sig_names.push_back(name);
    return part<tm_xx3020_vl>(parent != nullptr ? parent : dev,
                              merged({{"isig", name}, {"fn3020", code}}, more));
  }
  // The connection as the port opens it: the parser, then the line speed.
  void open(int baud = 9600) {
    ASSERT_EQ(dev->create_parser(&canal, "/dev/null"), static_cast<xqKIT::xq_buf_parser*>(dev));
    dev->set_speed(baud);
  }
  // The request the component has ready; the send area is then cleared as the channel does.
  std::string take_request() {
    if (dev->send_len() <= 0) return "";
    const std::string r = to_hex(dev->send_buf(), static_cast<size_t>(dev->send_len()));
    dev->sent();
    return r;
  }
  // Bytes arriving from the line, as the channel stores them: at most the space offered.
  int receive(const std::string& text) {
    const std::vector<uint8_t> b = hex(text);
    EXPECT_LE(static_cast<int>(b.size()), dev->recv_space());
    std::memcpy(dev->recv_buf(), b.data(), b.size());
    return dev->process(static_cast<int>(b.size()));
  }
  std::string own_log() { return tm_test::read_file(path_log_file(ok_name, false)); }

  // The update of the value of function i (by configuration order) in the list; null when none.
  const tUPD* value_of(const tm_upd_list& in, size_t i) {
    const tm_sig* s = buff.find_sig(sig_names.at(i));
    const tUPD* found = nullptr;
    for (const tUPD& u : in) {
      if (u.sig == s) found = &u;
    }
    return found;
  }

  tm_port* port = nullptr;
  tm_xx3020* dev = nullptr;
  std::string ok_name;
  std::vector<std::string> sig_names;  // the functions' signals in configuration order
};

// ---- Configuration ------------------------------------------------------------------------------

TEST_F(xx3020_component, configuration_errors) {
  struct check_case {
    const char* what;
    std::function<void()> build;
    std::string expected;
    const char* raised_on;
  };
  const std::vector<check_case> rows = {
      {"mbtin 2001", [&] { make_instrument({{"mbtin", "2001"}}); fn("37"); },
       "Параметр mbtin (mbtin) вне 0..2000", "xx3020"},
      {"mbpause 2001", [&] { make_instrument({{"mbpause", "2001"}}); fn("37"); },
       "Параметр mbpause (mbpause) вне 0..2000", "xx3020"},
      {"log 3", [&] { make_instrument({{"log", "3"}}); fn("37"); },
       "Параметр log (log) вне 0..2", "xx3020"},
      {"log_sz missing with log 0", [&] { make_instrument({{"log", "0"}, {"log_sz", ""}}); },
       "Параметр log_sz (log_sz) вне 1..10000", "xx3020"},
      {"log_sz 10001", [&] { make_instrument({{"log_sz", "10001"}}); fn("37"); },
       "Параметр log_sz (log_sz) вне 1..10000", "xx3020"},
      {"log_dd 4", [&] { make_instrument({{"log_dd", "4"}}); fn("37"); },
       "Параметр log_dd (log_dd) вне 0..3", "xx3020"},
      {"kp 256", [&] { make_instrument({{"kp", "256"}}); fn("37"); },
       "Параметр kp (kp) вне 0..255", "xx3020"},
      {"kp -1", [&] { make_instrument({{"kp", "-1"}}); fn("37"); },
       "Параметр kp (kp) вне 0..255", "xx3020"},
      {"kp 255", [&] { make_instrument({{"kp", "255"}}); fn("37"); }, "", ""},
      {"kp 0", [&] { make_instrument({{"kp", "0"}}); fn("37"); }, "", ""},
      {"no functions", [&] { make_instrument(); }, "Добавьте регистры", "xx3020"},
      {"0x25 then 37", [&] { make_instrument(); fn("0x25"); fn("37"); },
       "Регистр с функцией 0x25 уже есть", "xx3020"},
      {"0x25 then 0x2500", [&] { make_instrument(); fn("0x25"); fn("0x2500"); },
       "Регистр с функцией 0x2500 уже есть", "xx3020"},
      {"0x25 and 0x2501 differ", [&] { make_instrument(); fn("0x25"); fn("0x2501"); }, "", ""},
      {"function without its signal",
       [&] { make_instrument(); part<tm_xx3020_vl>(dev, {{"fn3020", "37"}}); },
       "Не задан сигнал sig", "xx3020vl"},
      {"function with an unknown signal",
       [&] { make_instrument(); part<tm_xx3020_vl>(dev, {{"isig", "NOSUCH"}, {"fn3020", "37"}}); },
       "Нет сигнала NOSUCH", "xx3020vl"},
      {"function under the port", [&] { make_instrument(); fn("37", {}, port); },
       "Parent must be 'xx3020'", "xx3020vl"},
      {"instrument without a parent",
       [&] {
         parts.clear();
         part<tm_xx3020>(nullptr, merged(k_keys, {{"var_ok", fresh("LINK")}}));
       },
       "Нет родителя", "xx3020"},
      {"instrument in a folder under the port",
       [&] {
         parts.clear();
         port = part<tm_port>(nullptr, {{"var_ok", fresh("PT")}, {"log_sz", "10"}});
         port->attach_canal(&canal);
         tm_folder* f = part<tm_folder>(port, attr_map{});
         part<tm_xx3020>(f, merged(k_keys, {{"var_ok", fresh("LINK")}}));
       },
       "Parent must be 'port'", "xx3020"},
      {"function in a folder of the instrument",
       [&] {
         make_instrument();
         tm_folder* f = part<tm_folder>(dev, attr_map{});
         fn("37", {}, f);
       },
       "", ""},
  };
  for (const check_case& r : rows) {
    SCOPED_TRACE(r.what);
    r.build();
    const std::string message = check_all();
    if (r.expected.empty()) {
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_NE(message.find(r.expected), std::string::npos) << message;
    EXPECT_NE(message.find(std::string(" : '") + r.raised_on + "' ("), std::string::npos)
        << message;
  }
}

// The state records: linked, named "_" + var_ok + "_" + the code as configured in "%02x",
// registered, and invalid until the first reading; the codes moved into the high byte.
TEST_F(xx3020_component, function_records) {
  make_instrument({}, "ok1");
  fn("37", {{"iif", "-0.5"}});
  fn("0x2501");
  fn("-1");
  ASSERT_EQ(check_all(), "");
  const auto& regs = dev->registers();
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[0]->dig.ident, "_ok1_25");
  EXPECT_EQ(regs[0]->code, 0x2500);
  EXPECT_EQ(regs[0]->dead_band, 0.5);
  EXPECT_EQ(regs[0]->dig.sig, buff.find_sig(sig_names[0]));
  EXPECT_EQ(regs[1]->dig.ident, "_ok1_2501");
  EXPECT_EQ(regs[1]->code, 0x2501);
  // -1 is a one-byte code: 0xFF in the high byte.
  EXPECT_EQ(regs[2]->dig.ident, "_ok1_ffff");
  EXPECT_EQ(regs[2]->code, 0xFF00);
  for (const auto& r : regs) {
    const muDS v = dev->dig_value(*r);
    EXPECT_EQ(v.value, 0.0);
    EXPECT_EQ(v.status, 0x80u);
    EXPECT_EQ(v.time, 0);
    EXPECT_EQ(buff.digs().count(r->dig.ident), 1u) << r->dig.ident;
  }
  EXPECT_EQ(dev->as_xx3020(), dev);
  EXPECT_EQ(dev->track_ok(false), 1);
  EXPECT_FALSE(dev->owned_by_channel());
  EXPECT_EQ(dev->name(), "xx3020");
  EXPECT_EQ(dev->set_frame_extras(nullptr, 0, nullptr, 0), 0);
}

// The wait: the request's transmission time plus "mbtin"; 100 ms until a speed is given.
TEST_F(xx3020_component, wait_time) {
  make_instrument({{"mbtin", "50"}});
  fn("37");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open(0));
  EXPECT_EQ(dev->timeout_ms(), 100);
  dev->set_speed(9600);
  EXPECT_EQ(dev->timeout_ms(), 66);
  dev->set_speed(-5);
  EXPECT_EQ(dev->timeout_ms(), 66);
  dev->set_speed(115200);
  EXPECT_EQ(dev->timeout_ms(), 58);
  // A new connection starts from 100 ms again.
  dev->create_parser(&canal, "");
  EXPECT_EQ(dev->timeout_ms(), 100);
}

// ---- The poll -----------------------------------------------------------------------------------

// One function: the request, the answer in pieces (checked once, with its tenth byte), the
// value with status 0 in the signal and the state record, the link up and the cycle complete.
TEST_F(xx3020_component, answer_in_pieces) {
  make_instrument();
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev->link_count(), 8u);
  EXPECT_FALSE(dev->link_up());
  clock.set_ms(k_t0 + 5);
  EXPECT_EQ(dev->process(0), -1);
  EXPECT_EQ(take_request(), k_req_25);
  EXPECT_EQ(dev->send_len(), 0);
  EXPECT_EQ(dev->recv_space(), 10);
  EXPECT_EQ(receive("10 01 25 00 00 E8 03"), -1);
  EXPECT_EQ(dev->recv_space(), 3);
  EXPECT_TRUE(input().empty());
  // The last three bytes: valid, the link up, the cycle done.
  EXPECT_EQ(receive("FD 0E 16"), -2);
  EXPECT_EQ(take_request(), "");
  EXPECT_EQ(dev->link_count(), 0u);
  EXPECT_TRUE(dev->link_up());
  EXPECT_TRUE(dev->is_ok());
  const tm_upd_list in = input();
  const tUPD* u = value_of(in, 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->val.value, 125.0);
  EXPECT_EQ(u->val.status, 0u);
  EXPECT_EQ(u->val.time, k_t0 + 5);
  EXPECT_EQ(dev->dig_value(*dev->registers()[0]).value, 125.0);

  // The same reading again changes nothing; the next cycle asks again.
  EXPECT_EQ(dev->process(0), -1);
  EXPECT_EQ(take_request(), k_req_25);
  EXPECT_EQ(receive(k_ans_125), -2);
  EXPECT_TRUE(input().empty());
}


// Flags 0x8000: the computed value with status 0x80, and the decoded line with the flags as a
// signed number and their text in the own log.
TEST_F(xx3020_component, flags_give_status_and_text) {
  make_instrument();
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125_bad), -2);
  const tm_upd_list in = input();
  const tUPD* u = value_of(in, 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->val.value, 125.0);
  EXPECT_EQ(u->val.status, 0x80u);
  const std::string log = own_log();
  EXPECT_NE(log.find("--- 1 СТАРТ 3020 ----------------"), std::string::npos) << log;
  EXPECT_NE(log.find("<== kp=1,fn=0x2500 "), std::string::npos) << log;
  EXPECT_NE(log.find("<== 10 01 25 00 00 00 26 16"), std::string::npos) << log;
  EXPECT_NE(log.find("--> 10 01 25 00 80 E8 03 FD 8E 16"), std::string::npos) << log;
  EXPECT_NE(log.find("--> kp=1,fn=0x25,vl=125.000000,fl=-32768\r\nДанные измерений недостоверны "
                     "(в случае сбоя или перегрузки АЦП)."),
            std::string::npos)
      << log;
  // The same flags again: unchanged. Flags 0 with the same value: valid again.
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125_bad), -2);
  EXPECT_TRUE(input().empty());
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125), -2);
  const tm_upd_list back = input();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().val.status, 0u);

  // The end of the connection: the link down and the stop line.
  EXPECT_TRUE(dev->is_ok());
  dev->stopped();
  EXPECT_FALSE(dev->is_ok());
  EXPECT_NE(own_log().find("--- 1 СТОП 3020 -----------------"), std::string::npos);
}

// A first reading 0 reaches its signal whatever its flags: the record starts invalid, and its
// first hand-over goes even when the reading equals it (0 with flags set, status 0x80), so that
// the signal never keeps an older value. The same reading again changes nothing.
TEST_F(xx3020_component, first_reading_zero_is_delivered) {
  struct first_case {
    const char* answer;
    uint32_t status;
  };
  const first_case rows[] = {
      {k_ans_zero, 0u},
      {"10 01 25 00 80 00 00 00 A6 16", 0x80u},
  };
  for (const first_case& r : rows) {
    SCOPED_TRACE(r.answer);
    make_instrument();
    fn("0x25");
    ASSERT_EQ(check_all(), "");
    ASSERT_NO_FATAL_FAILURE(open());
    input();  // what the rows before left
    clock.set_ms(k_t0 + 9);
    EXPECT_EQ(dev->process(0), -1);
    take_request();
    EXPECT_EQ(receive(r.answer), -2);
    const tm_upd_list in = input();
    const tUPD* u = value_of(in, 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->val.value, 0.0);
    EXPECT_EQ(u->val.status, r.status);
    EXPECT_EQ(u->val.time, k_t0 + 9);
    EXPECT_EQ(dev->process(0), -1);
    take_request();
    EXPECT_EQ(receive(r.answer), -2);
    EXPECT_TRUE(input().empty());
  }
}

// "mbpause": the pause before every request, taken through the clock seam (a clock that only
// records it here), none at the end of the cycle and none with "mbpause" 0.
TEST_F(xx3020_component, pause_before_every_request) {
  struct pause_clock : tm_test::test_clock {
    pause_clock() : tm_test::test_clock(k_t0) { set_tick_follows_wall(true); }
    void pause_ms(int ms) override { pauses.push_back(ms); }
    std::vector<int> pauses;
  };
  struct pause_case {
    const char* mbpause;
    std::vector<int> expected;
  };
  const pause_case rows[] = {{"250", {250, 250}}, {"0", {}}};
  for (const pause_case& r : rows) {
    SCOPED_TRACE(r.mbpause);
    make_instrument({{"mbpause", r.mbpause}});
    fn("0x25");
    fn("0x26");
    ASSERT_EQ(check_all(), "");
    ASSERT_NO_FATAL_FAILURE(open());
    pause_clock paused;  // in use until the end of the row
    EXPECT_EQ(dev->process(0), -1);
    EXPECT_EQ(take_request(), k_req_25);
    EXPECT_EQ(paused.pauses.size(), r.expected.size() / 2);
    EXPECT_EQ(receive(k_ans_125), -1);
    EXPECT_EQ(take_request(), k_req_26);
    EXPECT_EQ(receive(k_ans_26), -2);
    EXPECT_EQ(paused.pauses, r.expected);
  }
}

// The dead band: a reading nearer than the band to the record's value is dropped; a change of
// status never is.
TEST_F(xx3020_component, dead_band) {
  make_instrument();
  fn("0x25", {{"iif", "1.0"}});
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  struct step {
    const char* answer;
    bool taken;
  };
  // 125.0; 125.5 (mantissa 1004); 126.0 (1008): 1.0 away, taken; 126.0 with flags 1: taken.
  const step steps[] = {
      {k_ans_125, true},
      {"10 01 25 00 00 EC 03 FD 12 16", false},
      {"10 01 25 00 00 F0 03 FD 16 16", true},
      {"10 01 25 01 00 F0 03 FD 17 16", true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.answer);
    EXPECT_EQ(dev->process(0), -1);
    take_request();
    EXPECT_EQ(receive(s.answer), -2);
    const tm_upd_list in = input();
    EXPECT_EQ(value_of(in, 0) != nullptr, s.taken);
  }
  EXPECT_EQ(dev->dig_value(*dev->registers()[0]).value, 126.0);
  EXPECT_EQ(dev->dig_value(*dev->registers()[0]).status, 0x80u);
}

// Device address 200 is compared as an unsigned byte: its answer is accepted.
TEST_F(xx3020_component, address_200) {
  make_instrument({{"kp", "200"}});
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev->process(0), -1);
  EXPECT_EQ(take_request(), "10 C8 25 00 00 00 ED 16");
  EXPECT_EQ(receive("10 C8 25 00 00 E8 03 FD D5 16"), -2);
  EXPECT_TRUE(dev->link_up());
  EXPECT_EQ(dev->dig_value(*dev->registers()[0]).value, 125.0);
}

// Answers that fail a check, one per row: the error line in the own log, the record untouched,
// the count not reset, the poll moving on.
TEST_F(xx3020_component, faulty_answers) {
  struct bad_case {
    const char* answer;
    const char* error;
  };
  const bad_case rows[] = {
      {"11 01 25 00 00 E8 03 FD 0E 16", "ошибка Старт-байт"},
      {"10 01 25 00 00 E8 03 FD 0E 17", "ошибка Стоп кадр"},
      {"10 01 25 00 00 E8 03 FD 0F 16", "ошибка CRC"},
      {"10 02 25 00 00 E8 03 FD 0F 16", "неверный адрес прибора"},
      {"10 01 26 00 00 E8 03 FD 0F 16", "неверный код функции"},
      // The start byte is checked before the stop byte, the checksum before the address.
      {"11 01 25 00 00 E8 03 FD 0E 17", "ошибка Старт-байт"},
      {"10 02 25 00 00 E8 03 FD 00 16", "ошибка CRC"},
  };
  for (const bad_case& r : rows) {
    SCOPED_TRACE(r.answer);
    make_instrument();
    fn("0x25");
    fn("0x26");
    ASSERT_EQ(check_all(), "");
    ASSERT_NO_FATAL_FAILURE(open());
    input();  // what the rows before left
    EXPECT_EQ(dev->process(0), -1);
    EXPECT_EQ(take_request(), k_req_25);
    // Down from the start: the failed exchange ends the turn with 0.
    EXPECT_EQ(receive(r.answer), 0);
    EXPECT_EQ(dev->link_count(), 8u);
    EXPECT_TRUE(input().empty());
    EXPECT_EQ(dev->dig_value(*dev->registers()[0]).status, 0x80u);
    EXPECT_EQ(dev->poll_position(), 1u);
    EXPECT_NE(own_log().find(std::string(" | ERR | ") + r.error), std::string::npos)
        << own_log();
    // The next function is asked next.
    EXPECT_EQ(dev->process(0), -1);
    EXPECT_EQ(take_request(), k_req_26);
    EXPECT_EQ(receive(k_ans_26), -2);
    EXPECT_TRUE(dev->link_up());
    EXPECT_EQ(dev->dig_value(*dev->registers()[1]).value, 6.0);
  }
}

// Three functions, the instrument silent: every function is asked once per cycle, each failed
// exchange ends the turn with 0, the link stays down with its count held at 8.
TEST_F(xx3020_component, silent_instrument) {
  make_instrument();
  fn("0x25");
  fn("0x2501");
  fn("0x26");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    for (const char* request : {k_req_25, k_req_2501, k_req_26}) {
      EXPECT_EQ(dev->process(0), -1);
      EXPECT_EQ(take_request(), request);
      EXPECT_EQ(dev->process(0), 0);
      EXPECT_EQ(take_request(), "");
      EXPECT_EQ(dev->link_count(), 8u);
      EXPECT_FALSE(dev->link_up());
    }
    EXPECT_EQ(dev->process(0), -2);
    EXPECT_EQ(take_request(), "");
  }
  // An incomplete answer cut by the wait is no answer either.
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive("10 01 25 00"), -1);
  EXPECT_EQ(dev->process(0), 0);
  EXPECT_TRUE(input().empty());
  // No answer writes no line.
  EXPECT_EQ(own_log().find(" | ERR | "), std::string::npos);
  // The bytes of the cut answer are gone: the next answer is taken whole (0x2501 is answered
  // with function byte 0x25), and the link comes up.
  EXPECT_EQ(dev->process(0), -1);
  EXPECT_EQ(take_request(), k_req_2501);
  EXPECT_EQ(dev->recv_space(), 10);
  EXPECT_EQ(receive(k_ans_125), -1);
  EXPECT_TRUE(dev->link_up());
  EXPECT_EQ(dev->dig_value(*dev->registers()[1]).value, 125.0);
  // A new connection keeps the poll position: 0x26, whose request was out, is asked first.
  dev->stopped();
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(dev->link_up());
  EXPECT_EQ(dev->process(0), -1);
  EXPECT_EQ(take_request(), k_req_26);
}

// The link: up with the first valid answer, still up through seven requests without one, down
// with the eighth, back with the next valid answer.
TEST_F(xx3020_component, link_count) {
  make_instrument();
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125), -2);
  EXPECT_TRUE(dev->is_ok());
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dev->process(0), -1);
    take_request();
    const int r = dev->process(0);
    if (i < 8) {
      EXPECT_EQ(r, -2);
      EXPECT_TRUE(dev->is_ok());
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_FALSE(dev->is_ok());
    }
  }
  // Held below the limit while the failures go on: one valid answer brings the link back.
  EXPECT_EQ(dev->link_count(), 7u);
  EXPECT_EQ(dev->process(0), -2);  // the cycle's end
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125), -2);
  EXPECT_TRUE(dev->is_ok());
}

// Bytes arriving while nothing is awaited are dropped.
TEST_F(xx3020_component, bytes_without_request_are_dropped) {
  make_instrument();
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(receive("10 01 25"), -1);
  EXPECT_EQ(take_request(), k_req_25);
  EXPECT_EQ(dev->recv_space(), 10);
  EXPECT_EQ(receive(k_ans_125), -2);
  EXPECT_EQ(dev->dig_value(*dev->registers()[0]).value, 125.0);
}

// "log_dd": bit 0 the hexadecimal frames, bit 1 the decoded lines; error lines and the start
// line whatever the level.
TEST_F(xx3020_component, dump_levels) {
  struct level_case {
    const char* log_dd;
    bool hex;
    bool text;
  };
  const level_case rows[] = {
      {"0", false, false}, {"1", true, false}, {"2", false, true}, {"3", true, true}};
  for (const level_case& r : rows) {
    SCOPED_TRACE(r.log_dd);
    make_instrument({{"log_dd", r.log_dd}});
    fn("0x25");
    ASSERT_EQ(check_all(), "");
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(dev->process(0), -1);
    take_request();
    EXPECT_EQ(receive(k_ans_125), -2);
    EXPECT_EQ(dev->process(0), -1);
    take_request();
    EXPECT_EQ(receive("10 01 25 00 00 E8 03 FD 0F 16"), -2);  // checksum off by one
    const std::string log = own_log();
    auto has = [&](const char* text) { return log.find(text) != std::string::npos; };
    EXPECT_EQ(has("<== 10 01 25 00 00 00 26 16"), r.hex) << log;
    EXPECT_EQ(has("--> 10 01 25 00 00 E8 03 FD 0E 16"), r.hex) << log;
    EXPECT_EQ(has("<== kp=1,fn=0x2500 "), r.text) << log;
    EXPECT_EQ(has("--> kp=1,fn=0x25,vl=125.000000,fl=0"), r.text) << log;
    EXPECT_TRUE(has(" | ERR | ошибка CRC")) << log;
    EXPECT_TRUE(has("--- 1 СТАРТ 3020 ----------------")) << log;
  }
}

// "log" 0: no log, nothing written, not even errors.
TEST_F(xx3020_component, without_log) {
  make_instrument({{"log", "0"}});
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(dev->log(), nullptr);
  EXPECT_EQ(dev->dump_log(), nullptr);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive("10 01 25 00 00 E8 03 FD 0F 16"), 0);
  dev->stopped();
  EXPECT_FALSE(xqKIT::xq_file_exists(path_log_file(ok_name, false)));
}

// "log" 2: the own log lies in the volatile log folder, 1 in the persistent one.
TEST_F(xx3020_component, log_folders) {
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    make_instrument({{"log", mode}});
    fn("0x25");
    ASSERT_EQ(check_all(), "");
    ASSERT_NE(dev->log(), nullptr);
    ASSERT_NO_FATAL_FAILURE(open());
    const bool in_volatile = std::string(mode) == "2";
    const std::string log = tm_test::read_file(path_log_file(ok_name, in_volatile));
    EXPECT_NE(log.find("СТАРТ 3020"), std::string::npos) << log;
    EXPECT_FALSE(xqKIT::xq_file_exists(path_log_file(ok_name, !in_volatile)));
  }
}

// The kick: every state record invalid with the time now and its value, in one hand-over; a
// stopping buffer is not touched; the next reading, even an equal one, makes it valid again.
TEST_F(xx3020_component, kick_marks_the_functions_invalid) {
  make_instrument();
  fn("0x25");
  fn("0x26");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_26), -2);
  input();
  state_input();

  buff.set_stopping(true);
  dev->kick();
  EXPECT_TRUE(input().empty());
  buff.set_stopping(false);

  clock.set_ms(k_t0 + 60000);
  dev->kick();
  const tm_upd_list in = input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.front().val.value, 125.0);
  EXPECT_EQ(in.front().val.status, 0x80u);
  EXPECT_EQ(in.front().val.time, k_t0 + 60000);
  EXPECT_EQ(in.back().val.value, 6.0);
  EXPECT_EQ(state_input().size(), 2u);

  EXPECT_EQ(dev->process(0), -1);
  take_request();
  EXPECT_EQ(receive(k_ans_125), -1);
  const tm_upd_list back = input();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().val.status, 0u);
  EXPECT_EQ(back.front().val.value, 125.0);
}

// The kick on the calculation thread while the channel thread hands readings over. The buffer
// must receive each record's updates in the order the record changed: a kick's update carries
// the value of the update before it, and the last update is the record as it stands. (Run under
// TSan for the records themselves.)
TEST_F(xx3020_component, kick_against_concurrent_readings) {
  make_instrument({{"log", "0"}});
  fn("0x25");
  ASSERT_EQ(check_all(), "");
  ASSERT_NO_FATAL_FAILURE(open());
  // 125.0 and 0.0 in turn.
  const std::vector<uint8_t> answers[2] = {hex(k_ans_125), hex(k_ans_zero)};
  std::vector<muDS> seen;
  auto collect = [&] {
    for (const tm_dig_update& u : state_input()) {
      if (u.dig == &dev->registers()[0]->dig) seen.push_back(u.val);
    }
    input();
  };
  std::thread channel([&] {
    for (int i = 0; i < 20000; ++i) {
      dev->process(0);
      dev->sent();
      const std::vector<uint8_t>& a = answers[i % 2];
      std::memcpy(dev->recv_buf(), a.data(), a.size());
      dev->process(static_cast<int>(a.size()));
    }
  });
  for (int i = 0; i < 20000; ++i) {
    dev->kick();
    if (i % 500 == 0) collect();
  }
  channel.join();
  collect();
  ASSERT_FALSE(seen.empty());
  for (size_t k = 1; k < seen.size(); ++k) {
    if (seen[k].status == 0x80) {
      EXPECT_EQ(seen[k].value, seen[k - 1].value) << k;
    }
  }
  const muDS now = dev->dig_value(*dev->registers()[0]);
  EXPECT_EQ(seen.back().value, now.value);
  EXPECT_EQ(seen.back().status, now.status);
}

}  // namespace
