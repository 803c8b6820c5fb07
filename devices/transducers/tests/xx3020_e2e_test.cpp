// The 3020 instrument end to end: a conf.xml with a "port", its "canalSerial" on one end of a
// socat pseudo-terminal pair and an "xx3020" (address 1, own log with the full traffic dump) with
// two functions is loaded into a signal buffer of a temporary installation and started in work
// mode. A scripted instrument on the other end answers; every request it expects and every
// answer it gives is written out here byte for byte (0x10, address, function, flags and mantissa
// low byte first, exponent, the 8-bit sum of bytes 1..7, 0x16). Every wait is bounded and ends at
// the event it waits for.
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

// Function 0x25: 1000 x 2^-3 = 125.0; with flags 0x8000 the same value, marked invalid.
const char* const k_req_25 = "10 01 25 00 00 00 26 16";
const char* const k_ans_125 = "10 01 25 00 00 E8 03 FD 0E 16";
const char* const k_ans_125_bad = "10 01 25 00 80 E8 03 FD 8E 16";
// Function 0x2601 (0x26 with argument 1): 3 x 2^1 = 6.0.
const char* const k_req_2601 = "10 01 26 01 00 00 28 16";
const char* const k_ans_6 = "10 01 26 00 00 03 00 01 2B 16";

const std::map<std::string, std::string> k_table = {
    {k_req_25, k_ans_125},
    {k_req_2601, k_ans_6},
};

// The signals, the port with its serial channel and the instrument with its own log. A link
// down for a second kicks the instrument.
std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"1\">\n";
  for (const char* n : {"PORT", "CH", "LINK"}) s += conf_signal(n, false);
  for (const char* n : {"U", "F"}) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\">\n" + channel +
       " <ref tp=\"xx3020\" a=\"1\" var_ok=\"LINK\" kp=\"1\" mbtin=\"100\" mbpause=\"0\" "
       "log=\"1\" log_sz=\"5000\" log_dd=\"3\">\n"
       "  <ref tp=\"xx3020vl\" a=\"1\" isig=\"U\" fn3020=\"37\"/>\n"
       "  <ref tp=\"xx3020vl\" a=\"1\" isig=\"F\" fn3020=\"0x2601\"/>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

class xx3020_e2e : public device_e2e {
 protected:
  ~xx3020_e2e() override {
    if (buff) buff->stop();
    buff.reset();
    device.reset();
  }
  void start_device() {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    device.reset(new line_responder(pty.peer(), k_table));
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 9600))));
  }
  bool wait_near(const std::string& ident, double v, bool valid, int ms = wait_ms) {
    return wait_until(
        [&] {
          const muDS r = current(ident);
          return std::fabs(r.value - v) < 1e-9 && ((r.status & 0x80) == 0) == valid;
        },
        ms);
  }
  std::string trace() {
    std::string s = "frames:";
    for (const std::string& f : device->frames()) s += "\n  " + f;
    return s + "\nown log (end):\n" + log_end("LINK");
  }

  std::unique_ptr<line_responder> device;
};

// Both functions asked in turn, their values valid in the signals; flags 0x8000 mark the value
// invalid with the flag text in the own log; the link lost with a silent instrument and the
// values marked invalid by the kick; the recovery when it answers again.
TEST_F(xx3020_e2e, an_instrument_on_a_serial_line) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_NO_FATAL_FAILURE(start_device());

  ASSERT_TRUE(wait_near("U", 125.0, true)) << trace();
  EXPECT_TRUE(wait_near("F", 6.0, true)) << trace();
  EXPECT_TRUE(wait_state("LINK", 1.0)) << trace();
  ASSERT_TRUE(wait_until([&] { return device->frames().size() >= 4; })) << trace();
  const std::vector<std::string> f = device->frames();
  const std::vector<std::string> expected = {k_req_25, k_req_2601, k_req_25, k_req_2601};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f[i], expected[i]) << i << trace();
  EXPECT_NE(log_end("LINK").find("--- 1 СТАРТ 3020 ----------------"), std::string::npos)
      << trace();

  // Flags 0x8000: the value with status 0x80, the flags and their text in the own log.
  device->answer_once(k_req_25, k_ans_125_bad);
  EXPECT_TRUE(wait_near("U", 125.0, false)) << trace();
  EXPECT_TRUE(wait_until([&] {
    return log_end("LINK").find("kp=1,fn=0x25,vl=125.000000,fl=-32768\r\nДанные измерений "
                                "недостоверны (в случае сбоя или перегрузки АЦП).") !=
           std::string::npos;
  })) << trace();
  // The next valid answer makes it valid again.
  EXPECT_TRUE(wait_near("U", 125.0, true)) << trace();

  // A silent instrument: the link goes down and the kick marks both values invalid.
  device->set_silent(true);
  EXPECT_TRUE(wait_state("LINK", 0.0, 30000)) << trace();
  EXPECT_TRUE(wait_invalid("U", 30000)) << trace();
  EXPECT_TRUE(wait_invalid("F")) << trace();

  device->set_silent(false);
  EXPECT_TRUE(wait_state("LINK", 1.0, 30000)) << trace();
  EXPECT_TRUE(wait_near("U", 125.0, true, 30000)) << trace();
  EXPECT_TRUE(wait_near("F", 6.0, true)) << trace();
}

}  // namespace
