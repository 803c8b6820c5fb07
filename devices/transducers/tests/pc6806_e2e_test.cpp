// The transducers end to end: a conf.xml with a "port", its "canalSerial" on one end of a socat
// pseudo-terminal pair and two "PC6806" under it is loaded into a signal buffer of a temporary
// installation and started in work mode: address 0x0102 with the phase A and B values, address
// 1 with the phase A values and output 1 driven by a command signal. A scripted responder plays
// both devices on the other end: every request it expects and every answer it gives is written
// out here byte for byte (block CRC low-order byte first in requests, high-order byte first in
// answers), and it records every frame it received. A second configuration has one transducer
// with inputs and an output against a device with state (its output follows the outputs
// requests it gets, unless it is told to lose some), answered from hand-written frames too.
//
// Every wait is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tm_paths.h"
#include "testkit/device_e2e.h"
#include "testkit/hex.h"
#include "testkit/line_responder.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

using namespace tm_test;

namespace {

// Address 0x0102: identification, and the data request for the groups of phases A and B.
const char* const k_identify_1 = "05 64 00 00 01 02 08 00 00 00 00 00 00 00 00 00 4B 55";
const char* const k_identified_1 = "05 64 0E 00 01 02 68 06 01 02 03 04 00 05 00 07 FA CA";
const char* const k_data_1 = "05 64 00 00 01 02 07 03 00 00 00 00 00 00 00 00 01 A2";
// Length 20 in two blocks: A: I 1500, U 2300, P 100, Q -100; B: I 2000, U 2310, P 200, Q -200.
const char* const k_answer_1 =
    "05 64 14 00 01 02 05 DC 08 FC 00 64 FF 9C 07 D0 DC 69 09 06 00 C8 FF 38 7A 58";

// Address 1: identification, the data request for phase A (before and after the first outputs
// request, which leaves 9C 39 in bytes 12 and 13), and the outputs requests for output 1.
const char* const k_identify_2 = "05 64 00 00 00 01 08 00 00 00 00 00 00 00 00 00 29 36";
const char* const k_identified_2 = "05 64 0E 00 00 01 68 06 01 02 03 04 00 05 00 07 99 A8";
const char* const k_data_2 = "05 64 00 00 00 01 07 01 00 00 00 00 00 00 00 00 05 9B";
const char* const k_data_2_after = "05 64 00 00 00 01 07 01 00 00 00 00 9C 39 00 00 35 AB";
// I 1.5 A, U 230.0 V, P 10.0 W, Q -10.0 var.
const char* const k_answer_2 = "05 64 0E 00 00 01 05 DC 08 FC 00 64 FF 9C 00 00 EB 8F";
const char* const k_output_on = "05 64 00 00 00 01 05 01 00 00 00 00 9C 39 00 00 D8 E1";
const char* const k_output_off = "05 64 00 00 00 01 05 00 00 00 00 00 9C 39 00 00 EB CC";

const std::map<std::string, std::string> k_table = {
    {k_identify_1, k_identified_1}, {k_data_1, k_answer_1},       {k_identify_2, k_identified_2},
    {k_data_2, k_answer_2},         {k_data_2_after, k_answer_2}, {k_output_on, ""},
    {k_output_off, ""},
};

std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"1\">\n";
  for (const char* n : {"PORT", "CH", "LINK1", "LINK2", "CMD", "FB"}) s += conf_signal(n, false);
  for (const char* n : {"IA1", "UA1", "PA1", "QA1", "IB1", "UB1", "PB1", "QB1", "IA2", "UA2", "PA2",
                        "QA2"})
    s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\">\n" + channel +
       " <ref tp=\"PC6806\" a=\"1\" var_ok=\"LINK1\" kp=\"258\" mbtin=\"100\" log_dp=\"3\">\n";
  const char* const first[] = {"IA1", "UA1", "PA1", "QA1", "IB1", "UB1", "PB1", "QB1"};
  for (int i = 0; i < 8; ++i) {
    s += "  <ref tp=\"PC6806ti\" a=\"1\" isig=\"" + std::string(first[i]) + "\" pci=\"" +
         std::to_string(2 + i) + "\"/>\n";
  }
  s += " </ref>\n"
       " <ref tp=\"PC6806\" a=\"1\" var_ok=\"LINK2\" kp=\"1\" mbtin=\"100\" log_dp=\"3\">\n";
  const char* const second[] = {"IA2", "UA2", "PA2", "QA2"};
  for (int i = 0; i < 4; ++i) {
    s += "  <ref tp=\"PC6806ti\" a=\"1\" isig=\"" + std::string(second[i]) + "\" pci=\"" +
         std::to_string(2 + i) + "\"/>\n";
  }
  s += "  <ref tp=\"PC6806tu\" a=\"1\" ocmd=\"CMD\" osig=\"FB\" inum=\"1\"/>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

class pc6806_e2e : public device_e2e {
 protected:
  ~pc6806_e2e() override {
    // The server stops with the buffer before the responder goes.
    if (buff) buff->stop();
    buff.reset();
    device.reset();
  }
  void start_devices() {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    device.reset(new line_responder(pty.peer(), k_table));
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 115200))));
  }
  bool wait_near(const std::string& ident, double v, int ms = wait_ms) {
    return wait_until(
        [&] {
          const muDS r = current(ident);
          return std::fabs(r.value - v) < 1e-9 && (r.status & 0x80) == 0;
        },
        ms);
  }
  std::string port_log() { return read_file(path_log_file("PORT", false)); }
  std::string trace() {
    std::string s = "frames:";
    const std::vector<std::string> f = device->frames();
    const size_t from = f.size() > 40 ? f.size() - 40 : 0;
    for (size_t i = from; i < f.size(); ++i) s += "\n  " + f[i];
    return s + "\nport log (end):\n" + log_end("PORT");
  }

  std::unique_ptr<line_responder> device;
};

// Both devices identified and polled, their values in the signals (the frames above for
// addresses 0x0102 and 1), a command reaching the line as an outputs request and its off, then
// a silent line taking both links down and the kick marking the values invalid.
TEST_F(pc6806_e2e, transducers_on_a_serial_line) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_NO_FATAL_FAILURE(start_devices());

  ASSERT_TRUE(wait_near("IA1", 1.5)) << trace();
  EXPECT_TRUE(wait_near("UA1", 230.0)) << trace();
  EXPECT_TRUE(wait_near("PA1", 10.0)) << trace();
  EXPECT_TRUE(wait_near("QA1", -10.0)) << trace();
  EXPECT_TRUE(wait_near("IB1", 2.0)) << trace();
  EXPECT_TRUE(wait_near("UB1", 231.0)) << trace();
  EXPECT_TRUE(wait_near("PB1", 20.0)) << trace();
  EXPECT_TRUE(wait_near("QB1", -20.0)) << trace();
  EXPECT_TRUE(wait_near("IA2", 1.5)) << trace();
  EXPECT_TRUE(wait_near("UA2", 230.0)) << trace();
  EXPECT_TRUE(wait_near("PA2", 10.0)) << trace();
  EXPECT_TRUE(wait_near("QA2", -10.0)) << trace();
  EXPECT_TRUE(wait_state("LINK1", 1.0)) << trace();
  EXPECT_TRUE(wait_state("LINK2", 1.0)) << trace();
  // Each device is identified once; address 1 has no inputs, so no outputs-off request came.
  EXPECT_EQ(device->count(k_identify_1), 1u) << trace();
  EXPECT_EQ(device->count(k_identify_2), 1u) << trace();
  EXPECT_EQ(device->count(k_output_off), 0u) << trace();
  ASSERT_TRUE(wait_until([&] { return port_log().find("запрос 7") != std::string::npos; }))
      << trace();

  // A command on output 1: the outputs request with bit 0, then the data requests go on with
  // the bytes the outputs request left.
  put("CMD", 1.0);
  ASSERT_TRUE(wait_until([&] { return device->count(k_output_on) >= 1; })) << trace();
  ASSERT_TRUE(wait_until([&] { return device->count(k_data_2_after) >= 2; })) << trace();
  EXPECT_TRUE(wait_near("IA2", 1.5)) << trace();
  put("CMD", 0.0);
  ASSERT_TRUE(wait_until([&] { return device->count(k_output_off) >= 1; })) << trace();

  // Every answer so far passed the receive checks: no error line in the port's log.
  EXPECT_EQ(port_log().find("ошибка"), std::string::npos) << trace();
  EXPECT_NE(port_log().find("Телеуправление"), std::string::npos) << trace();

  // A silent line: both links go down and the kick a second later marks the values invalid.
  device->set_silent(true);
  EXPECT_TRUE(wait_state("LINK1", 0.0, 30000)) << trace();
  EXPECT_TRUE(wait_state("LINK2", 0.0, 30000)) << trace();
  EXPECT_TRUE(wait_invalid("IA1", 30000)) << trace();
  EXPECT_TRUE(wait_invalid("QB1")) << trace();
  EXPECT_TRUE(wait_invalid("UA2")) << trace();

  // It answers again: the links and the values come back.
  device->set_silent(false);
  EXPECT_TRUE(wait_state("LINK1", 1.0, 30000)) << trace();
  EXPECT_TRUE(wait_state("LINK2", 1.0, 30000)) << trace();
  EXPECT_TRUE(wait_near("IA1", 1.5, 30000)) << trace();
  EXPECT_TRUE(wait_near("QA2", -10.0, 30000)) << trace();
}

// ---- A transducer with inputs and an output ----------------------------------------------------

// Address 3 with inputs 1 and 2, "f", "t" and output 1: identification, the outputs-off request
// that starts the data cycle, the outputs-on request, and the data request for the group 0x80
// (after the first outputs request, so bytes 12 and 13 carry 9C 39).
const char* const k_identify_3 = "05 64 00 00 00 03 08 00 00 00 00 00 00 00 00 00 C6 AE";
const char* const k_identified_3 = "05 64 0E 00 00 03 68 06 01 02 03 04 00 05 00 07 01 47";
const char* const k_output_off_3 = "05 64 00 00 00 03 05 00 00 00 00 00 9C 39 00 00 04 54";
const char* const k_output_on_3 = "05 64 00 00 00 03 05 01 00 00 00 00 9C 39 00 00 37 79";
const char* const k_data_3 = "05 64 00 00 00 03 07 80 00 00 00 00 9C 39 00 00 A7 A4";
// Data answers of length 14, group 0x80: period count C0 00 (50.000 Hz), the output states, the
// inputs, three unused bytes, t 02 EE (24.00), one unused byte. Index: output 1 state x 2 +
// (input 2 on instead of input 1).
const char* const k_answers_3[4] = {
    "05 64 0E 00 00 03 C0 00 00 01 00 00 00 02 EE 00 81 10",  // outputs 00, inputs 01
    "05 64 0E 00 00 03 C0 00 00 02 00 00 00 02 EE 00 E8 27",  // outputs 00, inputs 02
    "05 64 0E 00 00 03 C0 00 01 01 00 00 00 02 EE 00 4F FA",  // outputs 01, inputs 01
    "05 64 0E 00 00 03 C0 00 01 02 00 00 00 02 EE 00 26 CD",  // outputs 01, inputs 02
};

// The transducer at address 3 as a device with state: its output follows the outputs requests
// it receives (unless told to lose the next ones), its inputs are set by the test, and each data
// request is answered with the hand-written answer of that state. Frames are the 18 bytes from
// a start pair (every request is one block); every frame is recorded.
class io_transducer {
 public:
  explicit io_transducer(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~io_transducer() {
    stop_ = true;
    thread_.join();
  }
  void set_input_2(bool on) { input_2_ = on; }
  void lose_outputs(int n) { lose_ = n; }
  size_t count(const std::string& frame) {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const std::string& f : frames_) n += f == frame ? 1 : 0;
    return n;
  }
  std::string trace() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string s = "frames:";
    const size_t from = frames_.size() > 30 ? frames_.size() - 30 : 0;
    for (size_t i = from; i < frames_.size(); ++i) s += "\n  " + frames_[i];
    return s;
  }

 private:
  void run() {
    std::string got;
    while (!stop_) {
      char buf[64];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else {
        pause_ms(1);
      }
      while (got.size() >= 2 && (got[0] != '\x05' || got[1] != '\x64')) got.erase(0, 1);
      if (got.size() < 18) continue;
      const std::string frame = to_hex(got.substr(0, 18));
      got.erase(0, 18);
      {
        std::lock_guard<std::mutex> g(mutex_);
        frames_.push_back(frame);
      }
      if (frame == k_identify_3) {
        write_all(k_identified_3);
      } else if (frame == k_output_on_3 || frame == k_output_off_3) {
        if (lose_ > 0) {
          --lose_;
        } else {
          output_1_ = frame == k_output_on_3;
        }
      } else if (frame == k_data_3) {
        write_all(k_answers_3[(output_1_ ? 2 : 0) + (input_2_ ? 1 : 0)]);
      }
    }
  }
  void write_all(const char* text) {
    const std::vector<uint8_t> b = hex(text);
    size_t done = 0;
    wait_for([&] {
      const ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
      if (w > 0) done += static_cast<size_t>(w);
      return done == b.size();
    });
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> input_2_{false};
  std::atomic<bool> output_1_{false};
  std::atomic<int> lose_{0};
  std::mutex mutex_;
  std::vector<std::string> frames_;  // under mutex_
  std::thread thread_;
};

std::string io_conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"1\">\n";
  for (const char* n : {"PORT", "CH", "LINK3", "IN1", "IN2", "CMD", "FB"})
    s += conf_signal(n, false);
  for (const char* n : {"F", "T"}) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\">\n" + channel +
       " <ref tp=\"PC6806\" a=\"1\" var_ok=\"LINK3\" kp=\"3\" mbtin=\"100\" log_dp=\"3\">\n"
       "  <ref tp=\"PC6806ts\" a=\"1\" isig=\"IN1\" inum=\"1\"/>\n"
       "  <ref tp=\"PC6806ts\" a=\"1\" isig=\"IN2\" inum=\"2\"/>\n"
       "  <ref tp=\"PC6806ti\" a=\"1\" isig=\"F\" pci=\"0\"/>\n"
       "  <ref tp=\"PC6806ti\" a=\"1\" isig=\"T\" pci=\"1\"/>\n"
       "  <ref tp=\"PC6806tu\" a=\"1\" ocmd=\"CMD\" osig=\"FB\" inum=\"1\"/>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

class pc6806_io_e2e : public device_e2e {
 protected:
  ~pc6806_io_e2e() override {
    if (buff) buff->stop();
    buff.reset();
    device.reset();
  }
  std::string port_log() { return read_file(path_log_file("PORT", false)); }
  std::string trace() { return device->trace() + "\nport log (end):\n" + log_end("PORT"); }

  std::unique_ptr<io_transducer> device;
};

// Inputs, "f", "t" and the output's state reach their signals; an outputs request the device
// lost is sent again after the data answer shows the old state, and once the state matches no
// further outputs request follows.
TEST_F(pc6806_io_e2e, inputs_output_states_and_a_lost_command) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  device.reset(new io_transducer(pty.peer()));
  ASSERT_NO_FATAL_FAILURE(run(io_conf_xml(conf_serial_channel(pty.device(), 115200))));

  ASSERT_TRUE(wait_value("IN1", 1.0)) << trace();
  EXPECT_TRUE(wait_value("IN2", 0.0)) << trace();
  EXPECT_TRUE(wait_value("F", 50.0)) << trace();
  EXPECT_TRUE(wait_until([&] { return std::fabs(current("T").value - 24.0) < 1e-9; })) << trace();
  EXPECT_TRUE(wait_value("FB", 0.0)) << trace();
  EXPECT_TRUE(wait_state("LINK3", 1.0)) << trace();
  // The data cycle began with one outputs request with every output off.
  EXPECT_EQ(device->count(k_identify_3), 1u) << trace();
  EXPECT_EQ(device->count(k_output_off_3), 1u) << trace();
  ASSERT_TRUE(wait_until([&] {
    return port_log().find("тс1-8 = 00000001, ту1-4 = 0000, f = 50.000 Гц, t = 24.00") !=
           std::string::npos;
  })) << trace();

  // The device loses the first outputs request: the next data answer still shows output 1 off,
  // so the request is sent again, and the state then reaches the feedback signal.
  device->lose_outputs(1);
  put("CMD", 1.0);
  ASSERT_TRUE(wait_until([&] { return device->count(k_output_on_3) >= 2; })) << trace();
  EXPECT_TRUE(wait_value("FB", 1.0)) << trace();
  const size_t sent_on = device->count(k_output_on_3);
  const size_t data_now = device->count(k_data_3);
  ASSERT_TRUE(wait_until([&] { return device->count(k_data_3) >= data_now + 5; })) << trace();
  EXPECT_EQ(device->count(k_output_on_3), sent_on) << trace();

  // Input 2 on, input 1 off; then the command off.
  device->set_input_2(true);
  EXPECT_TRUE(wait_value("IN2", 1.0)) << trace();
  EXPECT_TRUE(wait_value("IN1", 0.0)) << trace();
  put("CMD", 0.0);
  ASSERT_TRUE(wait_until([&] { return device->count(k_output_off_3) >= 2; })) << trace();
  EXPECT_TRUE(wait_value("FB", 0.0)) << trace();
  EXPECT_EQ(port_log().find("ошибка"), std::string::npos) << trace();
}

}  // namespace
