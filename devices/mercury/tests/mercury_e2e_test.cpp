// The meter end to end: a conf.xml with a "port", its "canalSerial" on one end of a socat
// pseudo-terminal pair and a "Mercury" meter (address 1) with instantaneous values (the three
// phase voltages, or one voltage and the meter time difference) and energies or load-profile
// values is loaded into a signal buffer of a temporary installation and started in work mode. A scripted meter thread plays the meter on the other end: every request
// it expects and every answer it gives is written out here byte for byte (address 1, the CRC
// low-order byte first), and it records every frame it received.
//
// The meter takes the bytes gathered as one frame as soon as they are one of its requests, and
// anything else once the line has been quiet for 20 ms (the server writes a request whole and
// then waits for the answer). Every wait is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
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

constexpr int k_wait_ms = 20000;

// Requests of the server and the meter's answers (address 1).
const char* const k_test = "01 00 00 20";  // test: the answer is the same four bytes
const char* const k_ok = "01 00 00 20";    // status 0
// Open, access level 1, password "246813".
const char* const k_open = "01 01 01 32 34 36 38 31 33 B8 7A";
const char* const k_params = "01 08 01 E6 00";
// Serial 12 34 56 78, made 15.06.20, version 09.01.00, constant code 4 (1000 impulses/kWh).
const char* const k_params_answer =
    "01 0C 22 38 4E 0F 06 14 09 01 00 00 40 00 00 00 00 B7 C5";
const char* const k_fixation = "01 03 08 21 36";
const char* const k_meter_time = "01 08 14 E0 8E 92";
// 10:00:00, Monday 28.12.26.
const char* const k_meter_time_answer = "01 00 00 10 01 28 12 26 00 8B F5";
// The phase voltages: 00 D8 59 three times, 230.00 V each.
const char* const k_voltages = "01 08 14 10 8E D6";
const char* const k_voltages_answer = "01 00 D8 59 00 D8 59 00 D8 59 4C 88";
// The energy of the previous day, tariff 0: A+ 1234.5678, A- none (FF FF FF FF), R+ 1.0000,
// R- 0.
const char* const k_energy_day = "01 05 05 00 12 89";
const char* const k_energy_day_answer =
    "01 BC 00 4E 61 FF FF FF FF 00 00 10 27 00 00 00 00 BE AC";
// The last load-profile record: address 0x0010, not wrapped, 09:30 28.12.26, 30 minutes.
const char* const k_last_profile = "01 08 13 66 0D";
const char* const k_last_profile_answer = "01 00 10 00 09 30 28 12 26 1E 53 9E";
// The record at 0x0010: 09:30 28.12.26, 30 minutes, A+ 100, A- none (FF FF), R+ 200, R- 0
// impulses: 2 x 100 / (2 x 1000) = 0.1 and 0.2 with 1000 impulses/kWh.
const char* const k_profile = "01 06 30 00 10 0F CB 0E";
const char* const k_profile_answer = "01 00 09 30 28 12 26 1E 64 00 FF FF C8 00 00 00 51 F4";
// "Channel not open".
const char* const k_status5 = "01 05 C0 23";
// A status 0 answer of the meter with address 2: never an answer to address 1.
const char* const k_other_meter = "02 00 00 D0";

const std::map<std::string, std::string> k_meter_table = {
    {k_test, k_test},
    {k_open, k_ok},
    {k_params, k_params_answer},
    {k_fixation, k_ok},
    {k_meter_time, k_meter_time_answer},
    {k_voltages, k_voltages_answer},
    {k_energy_day, k_energy_day_answer},
};

// The signals, the port (log on) with its serial channel and the meter: the three phase
// voltages ("meri" 12..14) and the A+ and R+ energies of the previous day, tariff 0. A link
// down for a second kicks the meter.
std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"1\">\n";
  for (const char* n : {"PORT", "CH", "LINK"}) s += conf_signal(n, false);
  for (const char* n : {"UA", "UB", "UC", "EAP", "ERP"}) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\">\n" + channel +
       " <ref tp=\"Mercury\" a=\"1\" var_ok=\"LINK\" kp=\"1\" mbtin=\"100\" log_dp=\"3\" "
       "merpwdl=\"1\" merpwd=\"246813\" merpwdf=\"0\" merprof=\"48\" merdt=\"0\" merdtp=\"1\">\n"
       "  <ref tp=\"MerTI\" a=\"1\" isig=\"UA\" meri=\"12\"/>\n"
       "  <ref tp=\"MerTI\" a=\"1\" isig=\"UB\" meri=\"13\"/>\n"
       "  <ref tp=\"MerTI\" a=\"1\" isig=\"UC\" meri=\"14\"/>\n"
       "  <ref tp=\"MerEn\" a=\"1\" isig=\"EAP\" mercan=\"0\" mermas=\"1\" mertar=\"0\"/>\n"
       "  <ref tp=\"MerEn\" a=\"1\" isig=\"ERP\" mercan=\"2\" mermas=\"1\" mertar=\"0\"/>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

// The signals, the port with its serial channel and a meter with the phase-A voltage, the meter
// time difference ("meri" 50) and the A+ and R+ load profiles.
std::string conf_profile_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  for (const char* n : {"PORT", "CH", "LINK"}) s += conf_signal(n, false);
  for (const char* n : {"UA", "DT", "PAP", "PRP"}) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\">\n" + channel +
       " <ref tp=\"Mercury\" a=\"1\" var_ok=\"LINK\" kp=\"1\" mbtin=\"100\" log_dp=\"3\" "
       "merpwdl=\"1\" merpwd=\"246813\" merprof=\"48\" merdt=\"0\" merdtp=\"1\">\n"
       "  <ref tp=\"MerTI\" a=\"1\" isig=\"UA\" meri=\"12\"/>\n"
       "  <ref tp=\"MerTI\" a=\"1\" isig=\"DT\" meri=\"50\"/>\n"
       "  <ref tp=\"MerProf\" a=\"1\" isig=\"PAP\" mercan=\"0\"/>\n"
       "  <ref tp=\"MerProf\" a=\"1\" isig=\"PRP\" mercan=\"2\"/>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

// The wall time (ms) of a local date and time as the C library gives it.
int64_t local_ms(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

class mercury_e2e : public device_e2e {
 protected:
  ~mercury_e2e() override {
    // The server stops with the buffer before the meter goes.
    if (buff) buff->stop();
    buff.reset();
    meter.reset();
  }
  void start_meter() {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    meter.reset(new line_responder(pty.peer(), k_meter_table));
    // The channel dumps its own traffic too ("log_to"): that dump must hide the password.
    std::string channel = conf_serial_channel(pty.device(), 9600);
    const size_t at = channel.find(" cbit=");
    ASSERT_NE(at, std::string::npos);
    channel.insert(at, " log_to=\"1\"");
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(channel)));
  }
  void start_profile_meter() {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    std::map<std::string, std::string> table = k_meter_table;
    table[k_last_profile] = k_last_profile_answer;
    table[k_profile] = k_profile_answer;
    meter.reset(new line_responder(pty.peer(), table));
    ASSERT_NO_FATAL_FAILURE(run(conf_profile_xml(conf_serial_channel(pty.device(), 9600))));
  }
  bool wait_near(const std::string& ident, double v, int ms = k_wait_ms) {
    return wait_until(
        [&] {
          const muDS r = current(ident);
          return std::fabs(r.value - v) < 1e-9 && (r.status & 0x80) == 0;
        },
        ms);
  }
  // The position of the first frame at or after from that equals frame; npos when none.
  static size_t find_frame(const std::vector<std::string>& frames, const std::string& frame,
                           size_t from = 0) {
    for (size_t i = from; i < frames.size(); ++i) {
      if (frames[i] == frame) return i;
    }
    return std::string::npos;
  }
  std::string port_log() { return read_file(path_log_file("PORT", false)); }
  std::string trace() {
    std::string s = "frames:";
    for (const std::string& f : meter->frames()) s += "\n  " + f;
    return s + "\nport log (end):\n" + log_end("PORT");
  }

  std::unique_ptr<line_responder> meter;
};

// The opening exchange in its order, the values in the signals, the password kept out of the
// log, a reopen after status 5, the link lost through answers that are never valid and back,
// lost with a silent meter and the values marked invalid by the kick, and the recovery when
// the meter answers again.
TEST_F(mercury_e2e, a_meter_on_a_serial_line) {
  if (!tm_test::socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_NO_FATAL_FAILURE(start_meter());

  ASSERT_TRUE(wait_near("UA", 230.0)) << trace();
  EXPECT_TRUE(wait_near("UB", 230.0)) << trace();
  EXPECT_TRUE(wait_near("UC", 230.0)) << trace();
  EXPECT_TRUE(wait_near("EAP", 1234.5678)) << trace();
  EXPECT_TRUE(wait_near("ERP", 1.0)) << trace();
  EXPECT_TRUE(wait_state("LINK", 1.0)) << trace();

  // Test, open, parameters, fixation, meter time, the one instant row, the one energy period;
  // then the cycle fixes the data anew.
  ASSERT_TRUE(wait_until([&] { return meter->frames().size() >= 10; })) << trace();
  const std::vector<std::string> first = meter->frames();
  const std::vector<std::string> expected = {k_test,     k_open,       k_params,  k_fixation,
                                             k_meter_time, k_voltages, k_energy_day, k_fixation,
                                             k_meter_time, k_voltages};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(first[i], expected[i]) << i << trace();

  // The decoded lines are written, the password is not: neither its text nor its bytes.
  ASSERT_TRUE(wait_until([&] { return port_log().find("тест канала") != std::string::npos; }))
      << trace();
  const std::string log_text = port_log();
  EXPECT_EQ(log_text.find("246813"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("32 34 36 38 31 33"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("B8 7A"), std::string::npos) << log_text;
  // The channel's dump of the open request shows the password and its check sum masked.
  ASSERT_TRUE(wait_until([&] {
    return port_log().find("<== 01 01 01 2A 2A 2A 2A 2A 2A 2A 2A") != std::string::npos;
  })) << port_log();

  // Status 5 to an instant request: the channel is opened again without a new test.
  const size_t opens = meter->count(k_open);
  const size_t tests = meter->count(k_test);
  meter->answer_once(k_voltages, k_status5);
  ASSERT_TRUE(wait_until([&] { return meter->count(k_open) > opens; })) << trace();
  {
    const std::vector<std::string> f = meter->frames();
    size_t at = find_frame(f, k_open, 0);
    for (size_t n = 0; n < opens; ++n) at = find_frame(f, k_open, at + 1);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(f[at - 1], k_voltages) << trace();
    EXPECT_EQ(meter->count(k_test), tests) << trace();
  }
  EXPECT_TRUE(wait_near("UA", 230.0)) << trace();

  // Answers that are never valid (another meter's address): the link stays up through seven
  // requests and goes down with the eighth.
  const size_t before_other = meter->frames().size();
  meter->reply_to_all(k_other_meter);
  EXPECT_TRUE(wait_state("LINK", 0.0, 30000)) << trace();
  EXPECT_GE(meter->frames().size() - before_other, 8u) << trace();
  EXPECT_NE(port_log().find("неверный адрес устройства 2"), std::string::npos) << trace();
  meter->reply_to_all("");
  EXPECT_TRUE(wait_state("LINK", 1.0, 30000)) << trace();

  // A silent meter: time-outs are failed turns of the port's container, which ends the
  // connection after a few of them; the engine goes with it and reports the link down. The
  // kick a second later marks the values invalid.
  meter->set_silent(true);
  EXPECT_TRUE(wait_state("LINK", 0.0, 30000)) << trace();
  EXPECT_TRUE(wait_invalid("UA", 30000)) << trace();
  EXPECT_TRUE(wait_invalid("UB")) << trace();
  EXPECT_TRUE(wait_invalid("UC")) << trace();

  // It answers again: a new exchange from the test brings the link and the values back.
  meter->set_silent(false);
  EXPECT_TRUE(wait_state("LINK", 1.0, 30000)) << trace();
  EXPECT_TRUE(wait_near("UA", 230.0, 30000)) << trace();
  EXPECT_TRUE(wait_near("UC", 230.0)) << trace();
}

// The load profile and the meter time: the last record's address, the one record read and
// handed over with its values in the two profile signals, no record read twice, then the cycle
// fixes the data anew; the meter time difference in its signal (the server's clock 3 s ahead of
// the meter's).
TEST_F(mercury_e2e, load_profile_and_meter_time) {
  if (!tm_test::socat_available()) GTEST_SKIP() << "socat is not installed";
  clock.offset_ms = local_ms(2026, 12, 28, 10, 0, 3) - clock.time_ms();
  ASSERT_NO_FATAL_FAILURE(start_profile_meter());

  ASSERT_TRUE(wait_near("PAP", 0.1)) << trace();
  EXPECT_TRUE(wait_near("PRP", 0.2)) << trace();
  EXPECT_TRUE(wait_near("UA", 230.0)) << trace();
  ASSERT_TRUE(wait_until([&] { return meter->count(k_last_profile) >= 3; })) << trace();
  const std::vector<std::string> f = meter->frames();
  const std::vector<std::string> expected = {k_test,     k_open,       k_params,
                                             k_fixation, k_meter_time, k_voltages,
                                             k_last_profile, k_profile, k_fixation};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f[i], expected[i]) << i << trace();
  // Later passes find no newer record and read none again.
  EXPECT_EQ(meter->count(k_profile), 1u) << trace();

  // "dTime": the meter time less the server's fixation time (3 s and the time until the
  // fixation later), valid.
  ASSERT_TRUE(wait_until([&] { return valid("DT"); })) << trace();
  const double dt = current("DT").value;
  EXPECT_LE(dt, -3000.0);
  EXPECT_GT(dt, -3000.0 - 60000.0);
}

}  // namespace
