// The station end to end: a conf.xml with a "port", its channel ("canalSerial" on one end of a
// socat pseudo-terminal pair, or "canalTCP" as a server on a free loopback port) and a "Granit"
// station with TS, TI and TU groups is loaded into a signal buffer of a temporary installation
// and started in work mode. The test plays the control station: every request and every
// expected answer is written out here byte for byte (station 1, link byte 0).
//
// Every wait is bounded and ends at the event it waits for; the one check that nothing was
// answered reads for a short while and then proves the line clean with the next exchange.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_stored.h"
#include "testkit/channel_fixture.h"
#include "testkit/device_e2e.h"
#include "testkit/hex.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"

using namespace tm_test;

namespace {

constexpr int k_wait_ms = 20000;

const char* const k_ts_request = "02 00 09 02 01 81 E1 39 03";
const char* const k_poll = "02 00 09 02 01 09 03 FB 9E 03";
const char* const k_no_data = "02 00 09 02 01 19 00 00 B8 13 03";
const char* const k_receipt_afb0 = "02 00 09 02 01 00 60 AC 03";
const char* const k_receipt_afb1 = "02 00 09 02 01 10 E1 BC 03";
const char* const k_ts_point1 =
    "02 00 09 02 01 04 09 02 40 00 00 00 00 00 00 00 BF FF FF FF FF FF FF FF D3 8A 03";
const char* const k_ts_empty =
    "02 00 09 02 01 04 09 02 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 20 79 03";
const char* const k_ti_255 =
    "02 00 09 02 01 14 06 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EF F2 03";
const char* const k_tu_on = "02 00 09 02 01 11 00 20 40 FF 7F FF DF BF A4 1E 03";
const char* const k_tu_off = "02 00 09 02 01 21 00 20 40 FF BF FF DF BF D0 2D 03";
const char* const k_tu_receipt = "02 00 09 02 01 28 09 03 09 02 B0 C6 03";
const char* const k_ts_request_kp2 = "02 00 09 02 09 02 81 89 13 03";

// The signals, the port with its channel and the station: TS block 0 (S0, S1), TI block 1
// (T0), TU block 1 group 3 in АФБ 2 (U1, U2).
std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  for (const char* n : {"PORT", "CH", "LINK", "S0", "S1", "U1", "U2"}) s += conf_signal(n, false);
  s += conf_signal("T0", true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\">\n" + channel +
       " <ref tp=\"Granit\" a=\"1\" var_ok=\"LINK\" kp=\"1\" log=\"1\" log_sz=\"5000\" "
       "log_dd=\"3\">\n"
       "  <ref tp=\"GranitTSs\" a=\"1\" grafb=\"0\">\n"
       "   <ref tp=\"GranitTS\" a=\"1\" sig=\"S0\"/>\n"
       "   <ref tp=\"GranitTS\" a=\"1\" sig=\"S1\"/>\n"
       "  </ref>\n"
       "  <ref tp=\"GranitTIs\" a=\"1\" grafb=\"1\">\n"
       "   <ref tp=\"GranitTI\" a=\"1\" sig=\"T0\" mbf=\"0\"/>\n"
       "  </ref>\n"
       "  <ref tp=\"GranitTUs\" a=\"1\" grafb=\"2\" grblok=\"1\" grgr=\"3\">\n"
       "   <ref tp=\"GranitTU\" a=\"1\" sig=\"U1\"/>\n"
       "   <ref tp=\"GranitTU\" a=\"1\" sig=\"U2\"/>\n"
       "  </ref>\n"
       " </ref>\n</ref>\n</REFs>\n";
  return s;
}

class granit_e2e : public device_e2e {
 protected:
  ~granit_e2e() override {
    if (fd >= 0) close(fd);
  }

  // Sends the request and reads an answer of the expected length (at most that many bytes).
  std::string ask_serial(const char* request, size_t answer_len, int ms = 2000) {
    EXPECT_TRUE(pty.write_all(hex(request)));
    return to_hex(pty.read_at_most(answer_len, ms));
  }
  // Asks until the answer is the expected one; the last answer.
  std::string ask_serial_until(const char* request, const char* expected) {
    const size_t n = hex(expected).size();
    std::string got;
    wait_until(
        [&] {
          got = ask_serial(request, n, 500);
          return got == expected;
        },
        k_wait_ms, 20);
    return got;
  }

  // Sends a request that gets no answer and waits until the station has taken it (its dump
  // line appears once more in the station's log): a control station does not send the next
  // frame into the same read, whose bytes after the first frame's end would be dropped.
  void send_serial(const char* request) {
    const std::string line = std::string("--> ") + request + "\n";
    const size_t before = occurrences(station_log(), line);
    ASSERT_TRUE(pty.write_all(hex(request)));
    ASSERT_TRUE(wait_until([&] { return occurrences(station_log(), line) > before; }, k_wait_ms))
        << station_log();
  }
  static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string station_log() { return read_file(path_log_file("LINK", false)); }

  int fd = -1;
};

// A whole conversation on a serial line: the TS block with a point set, the TI block with a
// value beyond its byte saturated, the receipts, a command on and off, a frame of another
// station left unanswered, and the validity up on traffic and down after the silence.
TEST_F(granit_e2e, control_station_on_a_serial_line) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 9600))));
  put("S1", 1.0);
  put("T0", 300.0);
  ASSERT_TRUE(wait_value("S1", 1.0));
  ASSERT_TRUE(wait_value("T0", 300.0));

  // The TS group is sent again and again until its receipt; the station's thread has written
  // the point once the answer carries it.
  ASSERT_EQ(ask_serial_until(k_poll, k_ts_point1), k_ts_point1) << station_log();
  EXPECT_EQ(ask_serial(k_poll, 27), k_ts_point1);
  ASSERT_NO_FATAL_FAILURE(send_serial(k_receipt_afb0));
  ASSERT_EQ(ask_serial_until(k_poll, k_ti_255), k_ti_255) << station_log();
  ASSERT_NO_FATAL_FAILURE(send_serial(k_receipt_afb1));
  EXPECT_EQ(ask_serial(k_poll, 11), k_no_data) << station_log();
  EXPECT_TRUE(wait_state("LINK", 1.0));

  // A TS request makes the block pending again.
  ASSERT_NO_FATAL_FAILURE(send_serial(k_ts_request));
  EXPECT_EQ(ask_serial(k_poll, 27), k_ts_point1);
  ASSERT_NO_FATAL_FAILURE(send_serial(k_receipt_afb0));

  // Commands.
  EXPECT_EQ(ask_serial(k_tu_on, 13), k_tu_receipt);
  EXPECT_TRUE(wait_value("U2", 1.0));
  EXPECT_EQ(ask_serial(k_tu_off, 13), k_tu_receipt);
  EXPECT_TRUE(wait_value("U2", 0.0));

  // Another station's frame: nothing comes back, and the next answer is whole.
  ASSERT_NO_FATAL_FAILURE(send_serial(k_ts_request_kp2));
  EXPECT_EQ(ask_serial(k_poll, 11), k_no_data);
  EXPECT_EQ(ask_serial(k_ts_request_kp2, 1, 300), "");
  EXPECT_TRUE(wait_until([&] { return station_log().find("КП 2") != std::string::npos; }));
  EXPECT_EQ(ask_serial(k_poll, 11), k_no_data);

  const std::string text = station_log();
  EXPECT_NE(text.find("КП 2"), std::string::npos);
  EXPECT_NE(text.find("--> ТУ:блок=1;группа=3:объект=2 ••ВКЛ••"), std::string::npos);
  EXPECT_NE(text.find("<== ТИ:АФБ=1:ГР=0 0:255 "), std::string::npos);

  // About 10 s without frames take the link down.
  EXPECT_TRUE(wait_state("LINK", 0.0, 30000)) << station_log();
}

// On a TCP channel: answers on the connection, the validity up with it and down when it ends.
TEST_F(granit_e2e, control_station_on_tcp) {
  const int port = free_port();
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_tcp_channel(port, true))));
  fd = connect_to(port, 10000);
  ASSERT_GE(fd, 0) << "the station does not listen";
  std::string got;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<uint8_t> poll = hex(k_poll);
        send_text(fd, std::string(poll.begin(), poll.end()));
        got = to_hex(recv_text(fd, 27, 500));
        return got == k_ts_empty;
      },
      k_wait_ms, 20))
      << got << "\n" << station_log();
  EXPECT_TRUE(wait_state("LINK", 1.0));
  const std::vector<uint8_t> on = hex(k_tu_on);
  ASSERT_TRUE(send_text(fd, std::string(on.begin(), on.end())));
  EXPECT_EQ(to_hex(recv_text(fd, 13)), k_tu_receipt);
  EXPECT_TRUE(wait_value("U2", 1.0));
  close(fd);
  fd = -1;
  EXPECT_TRUE(wait_state("LINK", 0.0));
}

}  // namespace
