// "MBclient" end to end: a conf.xml with a "port", its channel ("canalTCP" as a client of the
// peer, or "canalSerial" on a socat pseudo-terminal pair) and the client with its blocks is
// loaded into a signal buffer of a temporary installation and started in work mode; the real
// Modbus servers of peers/ (pymodbus on TCP, RTU and ASCII, libmodbus on TCP and RTU) hold the
// registers. The tests set registers in the peer and wait for the signal values and statuses;
// the writes the client makes are read back from the pymodbus peer's record of every write it
// served (function code, address, values as unsigned 16-bit registers or 0/1 coils).
//
// Register images are written out by hand from the byte orders of the component keys: "mbb2" 0
// puts the low-order byte of a register first on the wire (1: the usual high byte first),
// "mbb4" 0..3 place the four bytes of a 32-bit value (most significant first) at the wire
// positions 1 0 3 2, 0 1 2 3, 3 2 1 0 and 2 3 0 1; 64-bit items go least significant byte first.
// A peer's register r goes on the wire high byte first.
//
// The clock is the platform's, moved forward by an offset where a period has to pass (the kick
// after the device time-out, pulse and delay times, command delays, write periods); every wait
// is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "devices/modbus/tests/peers/mb_peer.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_stored.h"
#include "testkit/channel_fixture.h"
#include "testkit/device_e2e.h"
#include "testkit/installation.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"

using namespace tm_test;

namespace {

constexpr int k_wait_ms = 20000;
// The signal engine's device time-out in the configurations (s): a link down that long kicks
// the client.
constexpr int k_bad_device_s = 30;

std::string reg_r(int mbn, const std::string& sig, const std::string& more = "") {
  return "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"" + std::to_string(mbn) + "\" sig=\"" + sig + "\"" +
         (more.empty() ? "" : " " + more) + "/>\n";
}

// The whole configuration: the signals, the port with its channel element, the client with its
// keys and its children.
std::string conf_xml(const std::vector<std::string>& sigs, const std::string& channel,
                     const std::string& client_keys, const std::string& children) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\" tbaddev=\"" +
      std::to_string(k_bad_device_s) + "\">\n";
  s += conf_signal("PORT", false) + conf_signal("CH", false) + conf_signal("LINK", false);
  for (const std::string& n : sigs) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" kpsz=\"1\">\n" + channel +
       " <ref tp=\"MBclient\" a=\"1\" var_ok=\"LINK\" kp=\"1\" log=\"1\" log_sz=\"5000\" "
       "log_dd=\"3\" " +
       client_keys + ">\n" + children + " </ref>\n</ref>\n</REFs>\n";
  return s;
}

// The wall time (ms) of a local date with daylight saving off, as the test's C library gives it.
int64_t local_ms(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = 0;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

class mb_e2e : public device_e2e {
 protected:
  ~mb_e2e() override {
    // The client stops with the buffer before its peer goes.
    if (buff) buff->stop();
    buff.reset();
    peer.stop();
  }

  bool skip_without(const std::string& kind) {
    if (kind == "pymodbus") return !pymodbus_available();
    return libmodbus_peer_path().empty();
  }

  // A pymodbus or libmodbus peer on TCP, then the configuration with a channel to it.
  void run_tcp(const std::string& kind, const std::vector<std::string>& sigs,
               const std::string& client_keys, const std::string& children,
               const std::vector<std::string>& presets = {}) {
    ASSERT_EQ(peer.start(kind, "tcp", "0", 1, presets), "");
    run(conf_xml(sigs, conf_tcp_channel(peer.port()), "mbtp=\"2\" " + client_keys, children));
  }
  // A peer on the end "b" of a pty pair ("rtu" or "ascii"), the client's line on the end "a".
  void run_serial(const std::string& kind, const std::string& transport,
                  const std::vector<std::string>& sigs, const std::string& client_keys,
                  const std::string& children, const std::vector<std::string>& presets = {}) {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    ASSERT_EQ(peer.start(kind, transport, inst.dir.file("b"), 1, presets), "");
    const std::string mbtp = transport == "rtu" ? "0" : "1";
    run(conf_xml(sigs, conf_serial_channel(inst.dir.file("a")), "mbtp=\"" + mbtp + "\" " + client_keys,
                 children));
  }

  bool wait_link(double state, int ms = k_wait_ms) { return wait_state("LINK", state, ms); }
  // The client's own log.
  std::string client_log() { return read_file(path_log_file("LINK", false)); }
  // What a failure shows: the end of the client's log and the peer's output.
  std::string diag() {
    return "\n--- client log (end):\n" + log_end("LINK") + "\n--- peer:\n" + peer.output();
  }

  int times_written(const std::string& write) {
    int n = 0;
    for (const std::string& w : peer.writes())
      if (w == write) ++n;
    return n;
  }
  // The position of the last report of the write among all the peer's writes; -1: none.
  int last_write(const std::string& write) {
    const std::vector<std::string> all = peer.writes();
    int at = -1;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == write) at = static_cast<int>(i);
    return at;
  }
  bool written_at(const std::string& prefix) {
    for (const std::string& w : peer.writes())
      if (w.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  bool wait_written_at(const std::string& prefix, int ms = k_wait_ms) {
    return wait_until([&] { return written_at(prefix); }, ms);
  }

  mb_peer peer;
};

// ---- Value coding
// --------------------------------------------------------------------------------

// The register images of one order: a 16-bit block of mbrt 2 (key 0: -2, key 1 "su" 2: 0x1234),
// a block of mbrt 3 (key 10: 65534, key 11 "su" 1: -2), 32-bit blocks ("mbc4" 1, "mbgr" 2) of
// int32 (key 20: -2, key 22: 0x12345678), uint32 (key 30: 0xFEDCBA98) and float (key 40: 1.5,
// key 42: -10), and a bit-word block ("mbword" 50: bits 0, 1 and 17; bit 1 clear).
struct order_case {
  int mbb2;
  int mbb4;
  std::vector<int> hr0;   // registers 0, 1
  std::vector<int> hr10;  // registers 10, 11
  std::vector<int> hr20;  // registers 20..23
  std::vector<int> ir30;  // input registers 30, 31
  std::vector<int> ir40;  // input registers 40..43
  std::vector<int> hr50;  // registers 50, 51
};

const order_case k_orders[] = {
    // Usual Modbus order: high byte first, high register first.
    {1,
     1,
     {0xFFFE, 0x1234},
     {0xFFFE, 0xFFFE},
     {0xFFFF, 0xFFFE, 0x1234, 0x5678},
     {0xFEDC, 0xBA98},
     {0x3FC0, 0x0000, 0xC120, 0x0000},
     {0x0001, 0x0002}},
    // The defaults: each register low byte first; 32-bit b1 b0 b3 b2.
    {0,
     0,
     {0xFEFF, 0x3412},
     {0xFEFF, 0xFEFF},
     {0xFFFF, 0xFEFF, 0x3412, 0x7856},
     {0xDCFE, 0x98BA},
     {0xC03F, 0x0000, 0x20C1, 0x0000},
     {0x0100, 0x0200}},
    // All four bytes reversed.
    {1,
     2,
     {0xFFFE, 0x1234},
     {0xFFFE, 0xFFFE},
     {0xFEFF, 0xFFFF, 0x7856, 0x3412},
     {0x98BA, 0xDCFE},
     {0x0000, 0xC03F, 0x0000, 0x20C1},
     {0x0001, 0x0002}},
    // Low register first, high byte first.
    {0,
     3,
     {0xFEFF, 0x3412},
     {0xFEFF, 0xFEFF},
     {0xFFFE, 0xFFFF, 0x5678, 0x1234},
     {0xBA98, 0xFEDC},
     {0x0000, 0x3FC0, 0x0000, 0xC120},
     {0x0100, 0x0200}},
};

const std::vector<std::string> k_coding_sigs = {"I16", "U16A", "U16", "S16", "I32", "I32B",
                                                "U32", "F1",   "F2",  "W0",  "W1",  "W17",
                                                "CO0", "CO1",  "CO2", "DI0", "DI1"};

const char k_coding_blocks[] =
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"2\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"0\" sig=\"I16\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"1\" sig=\"U16A\" su=\"2\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"10\" sig=\"U16\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"11\" sig=\"S16\" su=\"1\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"4\" mbgr=\"2\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"20\" sig=\"I32\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"22\" sig=\"I32B\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"4\" mbrt=\"5\" mbgr=\"2\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"30\" sig=\"U32\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"4\" mbrt=\"6\" mbgr=\"2\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"40\" sig=\"F1\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"42\" sig=\"F2\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"1\" mbword=\"50\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"0\" sig=\"W0\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"1\" sig=\"W1\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"17\" sig=\"W17\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"1\" mbrt=\"1\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"60\" sig=\"CO0\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"61\" sig=\"CO1\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"62\" sig=\"CO2\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"2\" mbrt=\"1\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"70\" sig=\"DI0\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"71\" sig=\"DI1\"/>\n  </ref>\n";

class mb_e2e_orders : public mb_e2e, public ::testing::WithParamInterface<order_case> {};

TEST_P(mb_e2e_orders, pymodbus_tcp_values_follow_the_byte_orders) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  const order_case& c = GetParam();
  ASSERT_EQ(peer.start("pymodbus", "tcp", "0"), "");
  ASSERT_EQ(peer.set("hr", 0, c.hr0), "ok");
  ASSERT_EQ(peer.set("hr", 10, c.hr10), "ok");
  ASSERT_EQ(peer.set("hr", 20, c.hr20), "ok");
  ASSERT_EQ(peer.set("ir", 30, c.ir30), "ok");
  ASSERT_EQ(peer.set("ir", 40, c.ir40), "ok");
  ASSERT_EQ(peer.set("hr", 50, c.hr50), "ok");
  ASSERT_EQ(peer.set("co", 60, {1, 0, 1}), "ok");
  ASSERT_EQ(peer.set("di", 70, {0, 1}), "ok");
  const std::string keys = "mbtin=\"500\" mbc4=\"1\" mbb2=\"" + std::to_string(c.mbb2) +
                           "\" mbb4=\"" + std::to_string(c.mbb4) + "\"";
  ASSERT_NO_FATAL_FAILURE(run(
      conf_xml(k_coding_sigs, conf_tcp_channel(peer.port()), "mbtp=\"2\" " + keys, k_coding_blocks)));
  ASSERT_TRUE(wait_link(1)) << diag();
  const struct {
    const char* sig;
    double value;
  } expected[] = {
      {"I16", -2},         {"U16A", 0x1234}, {"U16", 65534},
      {"S16", -2},         {"I32", -2},      {"I32B", 0x12345678},
      {"U32", 0xFEDCBA98}, {"F1", 1.5},      {"F2", -10.0},
      {"W0", 1},           {"W1", 0},        {"W17", 1},
      {"CO0", 1},          {"CO1", 0},       {"CO2", 1},
      {"DI0", 0},          {"DI1", 1},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(wait_value(e.sig, e.value))
        << e.sig << " = " << current(e.sig).value << " status " << current(e.sig).status << diag();
  }
  // A change in the device reaches the signal at the next poll.
  ASSERT_EQ(peer.set("co", 61, {1}), "ok");
  EXPECT_TRUE(wait_value("CO1", 1)) << diag();
}

INSTANTIATE_TEST_SUITE_P(orders, mb_e2e_orders, ::testing::ValuesIn(k_orders),
                         [](const ::testing::TestParamInfo<order_case>& i) {
                           return "mbb2_" + std::to_string(i.param.mbb2) + "_mbb4_" +
                                  std::to_string(i.param.mbb4);
                         });

// A structure block ("mbb2" 1, "mbb4" 1): items of every width, bits and bytes of one register,
// 64-bit items least significant byte first, and a date that stamps every value of the block.
TEST_F(mb_e2e, pymodbus_tcp_structure_items_and_their_date) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  ASSERT_EQ(peer.start("pymodbus", "tcp", "0"), "");
  ASSERT_EQ(peer.set("hr", 100,
                     {0x8000,                                    // 100 int16: -32768
                      0x0008,                                    // 101 bit 3 set, bit 4 clear
                      0xAB81,                                    // 102 bytes AB (high), 81 (low)
                      0x4049, 0x0FDB,                            // 103 float 3.14159274
                      0xFFFF, 0xFF85,                            // 105 int32 -123
                      0xFEFF, 0xFFFF, 0xFFFF, 0xFFFF,            // 107 int64 -2
                      0x0000, 0x0000, 0x0000, 0x0440,            // 111 double 2.5
                      26,     3,      15,     10,     20, 30}),  // 115..120 date parts
            "ok");
  auto par = [](int mbn, int mbpt, const std::string& sig, const std::string& more = "") {
    return "   <ref tp=\"MBparR\" a=\"1\" mbn=\"" + std::to_string(mbn) + "\" mbpt=\"" +
           std::to_string(mbpt) + "\" sig=\"" + sig + "\"" + (more.empty() ? "" : " " + more) +
           "/>\n";
  };
  const std::string block = "  <ref tp=\"MBstructR\" a=\"1\" mbfn=\"3\">\n" + par(100, 4, "P16") +
                            par(101, 1, "PB3", "mbi=\"3\"") + par(101, 1, "PB4", "mbi=\"4\"") +
                            par(102, 3, "PHI", "mbi=\"0\"") + par(102, 2, "PLO", "mbi=\"1\"") +
                            par(103, 10, "PF") + par(105, 6, "P32") + par(107, 8, "P64") +
                            par(111, 11, "PD") + par(115, 5, "Y", "mbpp=\"1\"") +
                            par(116, 5, "MO", "mbpp=\"2\"") + par(117, 5, "D", "mbpp=\"3\"") +
                            par(118, 5, "H", "mbpp=\"4\"") + par(119, 5, "MI", "mbpp=\"5\"") +
                            par(120, 5, "S", "mbpp=\"6\"") + "  </ref>\n";
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(
      {"P16", "PB3", "PB4", "PHI", "PLO", "PF", "P32", "P64", "PD", "Y", "MO", "D", "H", "MI", "S"},
      conf_tcp_channel(peer.port()), "mbtp=\"2\" mbtin=\"500\" mbb2=\"1\" mbb4=\"1\" mbc4=\"1\"",
      block)));
  const struct {
    const char* sig;
    double value;
  } expected[] = {
      {"P16", -32768}, {"PB3", 1},    {"PB4", 0},
      {"PHI", 0xAB},   {"PLO", -127}, {"PF", static_cast<double>(3.14159274f)},
      {"P32", -123},   {"P64", -2},   {"PD", 2.5},
      {"Y", 26},       {"MO", 3},     {"D", 15},
      {"H", 10},       {"MI", 20},    {"S", 30},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(wait_value(e.sig, e.value)) << e.sig << " = " << current(e.sig).value << diag();
  }
  // Year 26 counts from 2000: the values carry 2026-03-15 10:20:30 local time.
  EXPECT_EQ(current("P16").time, local_ms(2026, 3, 15, 10, 20, 30));
  EXPECT_EQ(current("PD").time, local_ms(2026, 3, 15, 10, 20, 30));
}

// ---- Link state and the kick -------------------------------------------------------------------

// The link goes down when the device stops answering, the values stay valid until the signal
// engine's device time-out kicks the client, then every value is invalid; the next answers bring
// link and values back.
TEST_F(mb_e2e, pymodbus_tcp_link_down_kick_and_back) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  ASSERT_EQ(peer.start("pymodbus", "tcp", "0"), "");
  ASSERT_EQ(peer.set("hr", 0, {5, 6}), "ok");
  ASSERT_NO_FATAL_FAILURE(
      run(conf_xml({"A", "B"}, conf_tcp_channel(peer.port()), "mbtp=\"2\" mbtin=\"100\" mbb2=\"1\"",
                   "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\">\n" + reg_r(0, "A") +
                       reg_r(1, "B") + "  </ref>\n")));
  ASSERT_TRUE(wait_value("A", 5)) << diag();
  ASSERT_TRUE(wait_value("B", 6)) << diag();
  EXPECT_TRUE(wait_link(1)) << diag();

  // The device falls silent (it serves another unit address now).
  ASSERT_EQ(peer.ask("unit 9"), "ok");
  ASSERT_TRUE(wait_link(0)) << diag();
  EXPECT_TRUE(valid("A")) << "a lost link alone must not invalidate the values";
  // The device time-out passes: one kick marks every value invalid.
  clock.offset_ms += (k_bad_device_s + 2) * 1000;
  EXPECT_TRUE(wait_invalid("A")) << diag();
  EXPECT_TRUE(wait_invalid("B")) << diag();
  EXPECT_EQ(current("A").value, 5.0) << "the kick keeps the last value";

  ASSERT_EQ(peer.ask("unit 1"), "ok");
  ASSERT_EQ(peer.set("hr", 0, {7}), "ok");
  EXPECT_TRUE(wait_value("A", 7)) << diag();
  EXPECT_TRUE(wait_value("B", 6)) << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
}

// Exception answers to reads leave the values as they are and count as unanswered: the link
// goes down; normal answers bring it back.
TEST_F(mb_e2e, pymodbus_tcp_exception_answers_keep_values_and_take_the_link_down) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  ASSERT_EQ(peer.start("pymodbus", "tcp", "0"), "");
  ASSERT_EQ(peer.set("hr", 0, {5}), "ok");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(
      {"A"}, conf_tcp_channel(peer.port()), "mbtp=\"2\" mbtin=\"300\" mbb2=\"1\"",
      "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\">\n" + reg_r(0, "A") + "  </ref>\n")));
  ASSERT_TRUE(wait_value("A", 5)) << diag();
  ASSERT_TRUE(wait_link(1)) << diag();
  ASSERT_EQ(peer.ask("exception 1"), "ok");
  ASSERT_EQ(peer.set("hr", 0, {6}), "ok");
  ASSERT_TRUE(wait_link(0)) << diag();
  EXPECT_EQ(current("A").value, 5.0);
  EXPECT_TRUE(valid("A"));
  EXPECT_NE(client_log().find("err=2"), std::string::npos) << diag();
  ASSERT_EQ(peer.ask("exception 0"), "ok");
  EXPECT_TRUE(wait_value("A", 6)) << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
}

// Eight unanswered requests keep the link up; the ninth reports it down. The libmodbus peer
// counts the requests it received while muted.
TEST_F(mb_e2e, libmodbus_tcp_link_goes_down_at_the_ninth_unanswered_request) {
  if (skip_without("libmodbus")) GTEST_SKIP() << "the libmodbus peer was not built";
  ASSERT_NO_FATAL_FAILURE(run_tcp(
      "libmodbus", {"A"}, "mbtin=\"1000\" mbb2=\"1\"",
      "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\">\n" + reg_r(0, "A") + "  </ref>\n",
      {"hr=0:321"}));
  ASSERT_TRUE(wait_value("A", 321)) << diag();
  ASSERT_TRUE(wait_link(1)) << diag();

  const std::string muted = peer.ask("mute 1");
  ASSERT_EQ(muted.compare(0, 3, "ok "), 0) << muted;
  const long before = std::stol(muted.substr(3));
  ASSERT_TRUE(wait_until([&] { return peer.requests() - before >= 8; })) << diag();
  // The ninth request follows the eighth only after the answer wait (1 s): a link reported down
  // at the eighth would show by now. The link state is read first; it is judged only when the
  // count read after it is still 8 (a test thread held up past the ninth request cannot tell).
  pause_ms(300);
  const double link_after_eight = current("LINK").value;
  if (peer.requests() - before == 8) {
    EXPECT_EQ(link_after_eight, 1.0) << "down before the ninth request" << diag();
  }
  ASSERT_TRUE(wait_link(0)) << diag();
  EXPECT_GE(peer.requests() - before, 9) << diag();

  ASSERT_EQ(peer.ask("mute 0").compare(0, 2, "ok"), 0);
  EXPECT_TRUE(wait_link(1)) << diag();
  EXPECT_TRUE(wait_value("A", 321)) << diag();
}

// A block with an enable signal ("varactive") and an address signal ("mbaddrsig"): polled only
// while the enable signal is valid and not 0, from the address the address signal gives.
TEST_F(mb_e2e, libmodbus_tcp_enable_and_address_signals_steer_the_block) {
  if (skip_without("libmodbus")) GTEST_SKIP() << "the libmodbus peer was not built";
  ASSERT_NO_FATAL_FAILURE(run_tcp(
      "libmodbus", {"A", "EN", "AD"}, "mbtin=\"300\" mbb2=\"1\"",
      "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\" varactive=\"EN\" mbaddrsig=\"AD\">\n" +
          reg_r(0, "A") + "  </ref>\n",
      {"hr=0:5", "hr=100:7"}));
  // Neither signal has a value yet: the block is not polled.
  pause_ms(300);
  EXPECT_FALSE(valid("A")) << diag();
  put("AD", 0);
  put("EN", 1);
  ASSERT_TRUE(wait_value("A", 5)) << diag();
  // The address signal moves the block (and its keys) to 100.
  put("AD", 100);
  EXPECT_TRUE(wait_value("A", 7)) << diag();
  // Disabled: no more requests reach the device.
  put("EN", 0);
  long before = -1;
  // Once the lock is taken the count stands still.
  EXPECT_TRUE(wait_until([&] {
    const long now = peer.requests();
    pause_ms(100);
    const long later = peer.requests();
    before = later;
    return now == later;
  })) << diag();
  ASSERT_EQ(peer.set("hr", 100, {8}), "ok");
  pause_ms(300);
  EXPECT_EQ(peer.requests(), before) << diag();
  EXPECT_EQ(current("A").value, 7.0);
  put("EN", 1);
  EXPECT_TRUE(wait_value("A", 8)) << diag();
}

// ---- Serial transports -------------------------------------------------------------------------

const char k_serial_blocks[] =
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"2\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"0\" sig=\"I16\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"9\" sig=\"I16B\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"4\" mbrt=\"6\" mbgr=\"2\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"20\" sig=\"F1\"/>\n  </ref>\n"
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"1\" mbrt=\"1\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"30\" sig=\"CO0\"/>\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"38\" sig=\"CO8\"/>\n  </ref>\n";
const char k_serial_keys[] = "mbtin=\"300\" mbb2=\"1\" mbb4=\"1\" mbc4=\"1\"";
const std::vector<std::string> k_serial_sigs = {"I16", "I16B", "F1", "CO0", "CO8"};

struct serial_case {
  const char* kind;
  const char* transport;
};

class mb_e2e_serial : public mb_e2e, public ::testing::WithParamInterface<serial_case> {};

// Values over the line, and the link down (then the kick) when the device goes away.
TEST_P(mb_e2e_serial, values_over_the_pty_and_link_down_when_the_device_stops) {
  const serial_case& c = GetParam();
  if (skip_without(c.kind)) GTEST_SKIP() << c.kind << " is missing";
  ASSERT_NO_FATAL_FAILURE(
      run_serial(c.kind, c.transport, k_serial_sigs, k_serial_keys, k_serial_blocks,
                 {"hr=0:0xFFF6", "hr=9:1234", "ir=20:0xC2F6,0xE979", "co=38:1"}));
  // The pymodbus peer takes its registers over the control line.
  if (std::string(c.kind) == "pymodbus") {
    ASSERT_EQ(peer.set("hr", 0, {0xFFF6}), "ok");
    ASSERT_EQ(peer.set("hr", 9, {1234}), "ok");
    ASSERT_EQ(peer.set("ir", 20, {0xC2F6, 0xE979}), "ok");
    ASSERT_EQ(peer.set("co", 38, {1}), "ok");
  }
  EXPECT_TRUE(wait_value("I16", -10)) << diag();
  EXPECT_TRUE(wait_value("I16B", 1234)) << diag();
  EXPECT_TRUE(wait_value("F1", static_cast<double>(-123.456f))) << current("F1").value << diag();
  EXPECT_TRUE(wait_value("CO0", 0)) << diag();
  EXPECT_TRUE(wait_value("CO8", 1)) << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
  ASSERT_EQ(peer.set("hr", 9, {-1234}), "ok");
  EXPECT_TRUE(wait_value("I16B", -1234)) << diag();

  peer.stop();
  ASSERT_TRUE(wait_link(0)) << diag();
  EXPECT_TRUE(valid("I16"));
  clock.offset_ms += (k_bad_device_s + 2) * 1000;
  EXPECT_TRUE(wait_invalid("I16")) << diag();
  EXPECT_TRUE(wait_invalid("CO8")) << diag();
}

INSTANTIATE_TEST_SUITE_P(peers, mb_e2e_serial,
                         ::testing::Values(serial_case{"pymodbus", "rtu"},
                                           serial_case{"pymodbus", "ascii"},
                                           serial_case{"libmodbus", "rtu"}),
                         [](const ::testing::TestParamInfo<serial_case>& i) {
                           return std::string(i.param.kind) + "_" + i.param.transport;
                         });

// libmodbus on TCP: the same blocks, without "mbtin": a TCP client still waits for its answers
// (the default wait), so every answer is taken as the answer to its own request.
TEST_F(mb_e2e, libmodbus_tcp_values_with_the_default_answer_wait) {
  if (skip_without("libmodbus")) GTEST_SKIP() << "the libmodbus peer was not built";
  ASSERT_NO_FATAL_FAILURE(run_tcp("libmodbus", k_serial_sigs, "mbb2=\"1\" mbb4=\"1\" mbc4=\"1\"",
                                  k_serial_blocks,
                                  {"hr=0:0xFFF6", "hr=9:1234", "ir=20:0xC2F6,0xE979", "co=38:1"}));
  EXPECT_TRUE(wait_value("I16", -10)) << diag();
  EXPECT_TRUE(wait_value("I16B", 1234)) << diag();
  EXPECT_TRUE(wait_value("F1", static_cast<double>(-123.456f))) << diag();
  EXPECT_TRUE(wait_value("CO8", 1)) << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
}

// ---- Writes
// --------------------------------------------------------------------------------------

const char k_read_block[] =
    "  <ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\">\n"
    "   <ref tp=\"MBRegR\" a=\"1\" mbn=\"0\" sig=\"R0\"/>\n  </ref>\n";

std::string command(const std::string& sig, int mbrt, int mbfn, int mbn,
                    const std::string& more = "") {
  return "  <ref tp=\"MBRegTU\" a=\"1\" sig=\"" + sig + "\" mbrt=\"" + std::to_string(mbrt) +
         "\" mbfn=\"" + std::to_string(mbfn) + "\" mbn=\"" + std::to_string(mbn) + "\"" +
         (more.empty() ? "" : " " + more) + "/>\n";
}

// Command registers: every new value, non-zero values only, zero values only, a fixed value,
// a delayed write, and the value types on the wire.
TEST_F(mb_e2e, pymodbus_command_registers_write_what_their_signals_say) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  ASSERT_NO_FATAL_FAILURE(run_tcp(
      "pymodbus", {"R0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9"},
      "mbtin=\"500\" mbb2=\"1\" mbb4=\"1\" mbc4=\"1\"",
      std::string(k_read_block) + command("C1", 3, 6, 100) +
          command("C2", 3, 6, 101, "mbtu=\"1\"") + command("C3", 3, 6, 102, "mbtu=\"2\"") +
          command("C4", 3, 6, 103, "mbvl=\"42\"") + command("C5", 3, 16, 104, "mbto=\"30000\"") +
          command("C6", 1, 5, 7) + command("C7", 4, 16, 110) + command("C8", 6, 16, 112) +
          command("C9", 2, 6, 114)));
  ASSERT_TRUE(wait_link(1)) << diag();
  ASSERT_TRUE(wait_value("R0", 0)) << diag();

  // "mbtu" 1 passes a zero by, "mbtu" 2 a non-zero value; the write of C1 after them shows
  // they had their turn.
  put("C2", 0);
  put("C3", 5);
  put("C1", 7);
  ASSERT_TRUE(peer.wait_write("6 100 7")) << diag();
  EXPECT_FALSE(written_at("6 101 ")) << diag();
  EXPECT_FALSE(written_at("6 102 ")) << diag();
  put("C2", 5);
  EXPECT_TRUE(peer.wait_write("6 101 5")) << diag();
  put("C3", 0);
  EXPECT_TRUE(peer.wait_write("6 102 0")) << diag();
  // "mbvl" is written instead of the signal's value.
  put("C4", 1);
  EXPECT_TRUE(peer.wait_write("6 103 42")) << diag();
  // A coil with function 5 (FF 00), a 32-bit integer and a float with function 16 (two
  // registers each, high register first), a negative int16.
  put("C6", 1);
  EXPECT_TRUE(peer.wait_write("5 7 1")) << diag();
  put("C7", 305419896);  // 0x12345678
  EXPECT_TRUE(peer.wait_write("16 110 4660 22136")) << diag();
  put("C8", -10.0);  // C1 20 00 00
  EXPECT_TRUE(peer.wait_write("16 112 49440 0")) << diag();
  put("C9", -2);
  EXPECT_TRUE(peer.wait_write("6 114 65534")) << diag();

  // "mbto" 30 s: not before the delay, then in the first write step after it.
  put("C5", 9);
  put("C1", 8);
  ASSERT_TRUE(peer.wait_write("6 100 8")) << diag();
  EXPECT_FALSE(written_at("16 104 ")) << diag();
  clock.offset_ms += 31000;
  EXPECT_TRUE(peer.wait_write("16 104 9")) << diag();
  EXPECT_EQ(peer.get("hr", 100, 5), "8 5 0 42 9");
  EXPECT_EQ(times_written("6 100 7"), 1) << "a command is written once";
}

// Outputs of a coil module: an ON pulse ("otm"), an OFF delay ("otb"), and a coil the device
// lost written again.
TEST_F(mb_e2e, pymodbus_outputs_pulse_delay_and_rewrite_a_lost_coil) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  const std::string module =
      "  <ref tp=\"MBmodTU\" a=\"1\">\n"
      "   <ref tp=\"MBtu2\" a=\"1\" mbn=\"20\" ocmd=\"T1\" osig=\"F1\" otm=\"30\"/>\n"
      "   <ref tp=\"MBtu2\" a=\"1\" mbn=\"21\" ocmd=\"T2\" osig=\"F2\" otb=\"30\"/>\n"
      "   <ref tp=\"MBtu2\" a=\"1\" mbn=\"22\" ocmd=\"T3\" osig=\"F3\"/>\n"
      "  </ref>\n";
  ASSERT_NO_FATAL_FAILURE(run_tcp("pymodbus", {"R0", "T1", "T2", "T3", "F1", "F2", "F3", "C1"},
                                  "mbtin=\"500\" mbb2=\"1\"",
                                  std::string(k_read_block) + module + command("C1", 3, 6, 100)));
  ASSERT_TRUE(wait_link(1)) << diag();
  ASSERT_TRUE(wait_value("F1", 0)) << diag();

  // ON pulse: 1 at once, 0 when "otm" has passed.
  put("T1", 1);
  ASSERT_TRUE(peer.wait_write("5 20 1")) << diag();
  EXPECT_TRUE(wait_value("F1", 1)) << diag();
  put("C1", 1);
  ASSERT_TRUE(peer.wait_write("6 100 1")) << diag();
  EXPECT_FALSE(peer.wait_write("5 20 0", 0)) << "the pulse ended early" << diag();
  clock.offset_ms += 31000;
  EXPECT_TRUE(peer.wait_write("5 20 0")) << diag();
  EXPECT_TRUE(wait_value("F1", 0)) << diag();

  // OFF delay: ON at once, the OFF only after "otb".
  put("T2", 1);
  ASSERT_TRUE(peer.wait_write("5 21 1")) << diag();
  put("T2", 0);
  put("C1", 2);
  ASSERT_TRUE(peer.wait_write("6 100 2")) << diag();
  EXPECT_FALSE(peer.wait_write("5 21 0", 0)) << "the OFF came before its delay" << diag();
  clock.offset_ms += 31000;
  EXPECT_TRUE(peer.wait_write("5 21 0")) << diag();
  EXPECT_TRUE(wait_value("F2", 0)) << diag();

  // A plain output; the device then loses the coil and gets it written again. (The output
  // check compares with the coils of the last poll, so an output may be written twice right
  // after its command, before its coil was read back: count from the moment it was.)
  put("T3", 1);
  ASSERT_TRUE(peer.wait_write("5 22 1")) << diag();
  ASSERT_TRUE(wait_value("F3", 1)) << diag();
  const int before_loss = times_written("5 22 1");
  ASSERT_EQ(peer.set("co", 22, {0}), "ok");
  EXPECT_TRUE(wait_until([&] { return times_written("5 22 1") > before_loss; })) << diag();
  EXPECT_TRUE(wait_value("F3", 1)) << diag();

  // The output checks that rewrote coil 22 came after the pulse end and the delayed OFF: those
  // outputs stay off, they are not switched on again.
  put("C1", 3);
  ASSERT_TRUE(peer.wait_write("6 100 3")) << diag();
  EXPECT_LT(last_write("5 20 1"), last_write("5 20 0")) << diag();
  EXPECT_LT(last_write("5 21 1"), last_write("5 21 0")) << diag();
  EXPECT_EQ(peer.get("co", 20, 3), "0 0 1");
  EXPECT_TRUE(wait_value("F1", 0)) << diag();
  EXPECT_TRUE(wait_value("F2", 0)) << diag();
}

// Write blocks: a periodic block, a block written on change, a 32-bit block and a clock block
// whose registers take the calendar at the moment of the write.
TEST_F(mb_e2e, pymodbus_write_blocks_periodic_on_change_and_clock) {
  if (skip_without("pymodbus")) GTEST_SKIP() << "python3-pymodbus is not installed";
  // The wall clock runs from 2031-07-04 11:59:00 local time.
  clock.offset_ms = local_ms(2031, 7, 4, 11, 59, 0) - xqKIT::xq_time_ms() + clock.offset_ms;
  auto regw = [](const std::string& sig) {
    return "   <ref tp=\"MBRegW\" a=\"1\" sig=\"" + sig + "\"/>\n";
  };
  const std::string blocks =
      std::string(k_read_block) +
      "  <ref tp=\"MBfnWrite\" a=\"1\" mbfn=\"16\" mbrt=\"3\" mbfirst=\"200\" cycl=\"60\">\n" +
      regw("W1") + regw("W2") + "  </ref>\n" +
      "  <ref tp=\"MBfnWrite\" a=\"1\" mbfn=\"16\" mbrt=\"3\" mbfirst=\"210\" cycl=\"-1\" "
      "mbspor=\"1\">\n" +
      regw("W3") + "  </ref>\n" +
      "  <ref tp=\"MBfnWrite\" a=\"1\" mbfn=\"16\" mbrt=\"4\" mbgr=\"2\" mbfirst=\"230\" "
      "cycl=\"-1\" mbspor=\"1\">\n" +
      regw("W4") + regw("W5") + "  </ref>\n" +
      "  <ref tp=\"MBfnWrite\" a=\"1\" mbfn=\"16\" mbrt=\"3\" mbfirst=\"220\" cycl=\"120\">\n" +
      regw("_YEAR") + regw("_MONTH") + regw("_DAY") + regw("_HOUR") + regw("W1") + "  </ref>\n";
  ASSERT_NO_FATAL_FAILURE(run_tcp("pymodbus", {"R0", "W1", "W2", "W3", "W4", "W5"},
                                  "mbtin=\"500\" mbb2=\"1\" mbb4=\"1\" mbc4=\"1\"", blocks));
  ASSERT_TRUE(wait_link(1)) << diag();

  // The periodic blocks go out at the first cycle end.
  EXPECT_TRUE(wait_written_at("16 200 ")) << diag();
  EXPECT_TRUE(wait_written_at("16 220 2031 7 4 11 ")) << diag();
  // On change: each new value writes the block.
  put("W3", 5);
  EXPECT_TRUE(peer.wait_write("16 210 5")) << diag();
  put("W4", -2);
  EXPECT_TRUE(wait_written_at("16 230 65535 65534 ")) << diag();
  put("W5", 0x10002);
  EXPECT_TRUE(peer.wait_write("16 230 65535 65534 1 2")) << diag();

  // A periodic block takes new values only at its period.
  put("W1", 11);
  put("W2", 22);
  put("W3", 6);
  ASSERT_TRUE(peer.wait_write("16 210 6")) << diag();
  EXPECT_EQ(times_written("16 200 11 22"), 0) << diag();
  clock.offset_ms += 61000;
  EXPECT_TRUE(peer.wait_write("16 200 11 22")) << diag();
  // The clock block's period (120 s) has not passed yet; after it, the calendar of that
  // moment: 12 o'clock now.
  EXPECT_FALSE(written_at("16 220 2031 7 4 12 ")) << diag();
  clock.offset_ms += 61000;
  EXPECT_TRUE(peer.wait_write("16 220 2031 7 4 12 11")) << diag();
}

}  // namespace
