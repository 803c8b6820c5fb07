// The transducers end to end: a conf.xml with a "port", its "canalSerial" on one end of a socat
// pseudo-terminal pair and two "PC6806" under it is loaded into a signal buffer of a temporary
// installation and started in work mode: address 0x0102 with the phase A and B values, address
// 1 with the phase A values and output 1 driven by a command signal. A scripted responder plays
// both devices on the other end: every request it expects and every answer it gives is written
// out here byte for byte (block CRC low-order byte first in requests, high-order byte first in
// answers), and it records every frame it received.
//
// Every wait is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tm_paths.h"
#include "testkit/device_e2e.h"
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

}  // namespace
