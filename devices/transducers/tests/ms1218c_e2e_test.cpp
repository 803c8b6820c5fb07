// The MS1218C unit end to end: a conf.xml with a "port", its "canalSerial" on one end of a socat
// pseudo-terminal pair and an "MS1218C" (unit 3) with two sensor registers is loaded into a
// signal buffer of a temporary installation and started in work mode. A scripted unit on the
// other end answers the identification, the sensor count and the temperature request; every
// request it expects and every answer it gives is written out here byte for byte (0x05 0x64,
// one block of 14 data bytes, its CRC low byte first in requests, high byte first in answers).
// Every wait is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/device_e2e.h"
#include "testkit/line_responder.h"
#include "testkit/wait.h"

using namespace tm_test;

namespace {

// Unit 3: identification ("МС1218Ц", hardware 2, software 5, serial 7 258), two sensors, and the
// temperatures: sensor 0 = 0x0190 / 16 = 25.00, sensor 1 = -16 / 16 = -1.00, both valid.
const char* const k_identify = "05 64 00 00 00 03 08 00 00 00 00 00 00 00 00 00 C6 AE";
const char* const k_identity = "05 64 0E 00 00 03 12 18 02 05 00 00 00 07 01 02 8B 5B";
const char* const k_count = "05 64 00 00 00 03 88 00 00 00 00 00 00 00 00 00 51 EF";
const char* const k_two = "05 64 0E 00 00 03 02 00 00 00 00 00 00 00 00 00 7B 26";
const char* const k_temps = "05 64 00 00 00 03 89 01 00 00 00 00 00 00 00 00 4D 28";
const char* const k_temps_answer = "05 64 0E 00 00 03 90 01 F0 FF 03 00 00 00 00 00 FE D4";
// Sensor 0 = 0x01A0 / 16 = 26.00 valid, sensor 1 marked invalid (mask 0x01).
const char* const k_temps_one_valid = "05 64 0E 00 00 03 A0 01 F0 FF 01 00 00 00 00 00 43 D9";

const std::map<std::string, std::string> k_unit_table = {
    {k_identify, k_identity},
    {k_count, k_two},
    {k_temps, k_temps_answer},
};

// The signals, the port (log on) with its serial channel and the unit with sensors 0 and 1. A
// link down for a second kicks the unit.
std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"1\">\n";
  for (const char* n : {"PORT", "CH", "LINK"}) s += conf_signal(n, false);
  for (const char* n : {"T0", "T1"}) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\">\n" + channel +
       " <ref tp=\"MS1218C\" a=\"1\" var_ok=\"LINK\" kp=\"3\" mbtin=\"100\" log_dp=\"3\">\n"
       "  <ref tp=\"MS1218CRegT\" a=\"1\" isig=\"T0\" inum=\"0\"/>\n"
       "  <ref tp=\"MS1218CRegT\" a=\"1\" isig=\"T1\" inum=\"1\"/>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

class ms1218c_e2e : public device_e2e {
 protected:
  ~ms1218c_e2e() override {
    if (buff) buff->stop();
    buff.reset();
    unit.reset();
  }
  void start_unit() {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    unit.reset(new line_responder(pty.peer(), k_unit_table));
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 9600))));
  }
  bool wait_near(const std::string& ident, double v, int ms = wait_ms) {
    return wait_until(
        [&] {
          const muDS r = current(ident);
          return std::fabs(r.value - v) < 1e-9 && (r.status & 0x80) == 0;
        },
        ms);
  }
  std::string trace() {
    std::string s = "frames:";
    for (const std::string& f : unit->frames()) s += "\n  " + f;
    return s + "\nport log (end):\n" + log_end("PORT");
  }

  std::unique_ptr<line_responder> unit;
};

// The opening exchanges in their order, both temperatures valid in their signals, a sensor the
// unit marks invalid keeping its last value, the link lost with a silent unit and the values
// marked invalid by the kick, and the recovery when the unit answers again.
TEST_F(ms1218c_e2e, a_unit_on_a_serial_line) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_NO_FATAL_FAILURE(start_unit());

  ASSERT_TRUE(wait_near("T0", 25.0)) << trace();
  EXPECT_TRUE(wait_near("T1", -1.0)) << trace();
  EXPECT_TRUE(wait_state("LINK", 1.0)) << trace();
  ASSERT_TRUE(wait_until([&] { return unit->frames().size() >= 4; })) << trace();
  const std::vector<std::string> f = unit->frames();
  const std::vector<std::string> expected = {k_identify, k_count, k_temps, k_temps};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f[i], expected[i]) << i << trace();
  EXPECT_TRUE(wait_until([&] {
    return log_end("PORT").find("SensorCount: 2") != std::string::npos;
  })) << trace();

  // Sensor 1 marked invalid: sensor 0 takes its new value, sensor 1 keeps its last one.
  unit->reply_to_all(k_temps_one_valid);
  EXPECT_TRUE(wait_near("T0", 26.0)) << trace();
  EXPECT_TRUE(wait_near("T1", -1.0)) << trace();
  unit->reply_to_all("");
  EXPECT_TRUE(wait_near("T0", 25.0)) << trace();

  // A silent unit: the link goes down and the kick a second later marks both values invalid.
  unit->set_silent(true);
  EXPECT_TRUE(wait_state("LINK", 0.0, 30000)) << trace();
  EXPECT_TRUE(wait_invalid("T0", 30000)) << trace();
  EXPECT_TRUE(wait_invalid("T1")) << trace();

  // It answers again: the link and the values come back.
  unit->set_silent(false);
  EXPECT_TRUE(wait_state("LINK", 1.0, 30000)) << trace();
  EXPECT_TRUE(wait_near("T0", 25.0, 30000)) << trace();
  EXPECT_TRUE(wait_near("T1", -1.0)) << trace();
}

}  // namespace
