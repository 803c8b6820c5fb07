// "LoRaWANen" end to end: a conf.xml with a "port", its channel ("canalSerial" on a socat
// pseudo-terminal pair, or "canalTCP" as a client of the test's listener) and the component with
// its parameters is loaded into a signal buffer of a temporary installation and started. The test
// plays the modem: it writes the modem's frames at its end of the line and compares what comes
// back with frames written out by hand (the CRC-16 of each frame most significant byte first).
// Values reach the component through the signal buffer, as any component's values do; the test
// waits (bounded) until the component thread has queued them before it asks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "devices/lorawan/tests/lw_conf_fixture.h"
#include "testkit/hex.h"
#include "testkit/tcp_peer.h"

using namespace lw_test;
using tm_test::hex;
using tm_test::to_hex;

namespace {

const char* const k_keys = "TZ=\"0\" workper=\"1\" log=\"1\" log_sz=\"5000\" log_dd=\"3\"";

std::string children() {
  return par("sig=\"D1\" lwparid=\"3\"") + par("sig=\"M1\" lwparid=\"5\"") +
         par("sig=\"P1\" lwparid=\"1\" lwper=\"5\" atstart=\"1\"");
}

class lorawan_e2e : public conf_fixture {
 protected:
  // Writes the frame at the modem's end and reads the answer of the given length ("" when none
  // comes).
  std::string ask(const std::string& frame, size_t answer_size, int ms = 5000) {
    EXPECT_TRUE(pty.write_all(hex(frame)));
    if (answer_size == 0) return "";
    return to_hex(pty.read(answer_size, ms));
  }
  // Waits until the component thread has taken its first news: the signal buffer's start puts
  // the current record of every linked signal (still "never set") into the news list, and that
  // first list only stores the last values (no event parameter has "atstart"). Later changes
  // are queued.
  void settle() {
    ASSERT_TRUE(tm_test::wait_until([&] { return thread_ready(1); }, 20000));
    ASSERT_TRUE(tm_test::wait_until(
        [&] {
          xqKIT::xq_mutex_guard g(modem()->mutex());
          for (size_t i = 0; i < buff->component_count(); ++i) {
            tm_LoRaWANen_par* p = dynamic_cast<tm_LoRaWANen_par*>(buff->component(i));
            if (p != nullptr && p->dig().current.status == 0) return false;
          }
          return true;
        },
        20000));
  }

  // An acknowledgement gets no answer: the next frame is written only once it was handled, since
  // two frames that arrive in one read are not both handled.
  void acknowledge(const std::string& frame) {
    ask(frame, 0);
    EXPECT_TRUE(tm_test::wait_until(
        [&] {
          xqKIT::xq_mutex_guard g(modem()->mutex());
          return !modem()->held();
        },
        20000));
  }
};

TEST_F(lorawan_e2e, modem_on_a_serial_line) {
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  run(conf_xml(tm_test::conf_serial_channel(pty.device(), 9600), k_keys, children()));
  settle();
  EXPECT_EQ(queued(0), 0u);
  EXPECT_EQ(queued(2), 0u);
  // Nothing queued: the empty answer with the counter 0.
  EXPECT_EQ(ask("01 80 7E", 5), "01 00 00 00 20");
  // A version report brings the validity up; nothing is answered.
  ask("03 01 02 03 11 12 13 14 15 16 17 18 93 FB", 0);
  ASSERT_TRUE(wait_link(1.0)) << modem_log();

  put({{"D1", 1}});
  ASSERT_TRUE(tm_test::wait_until([&] { return queued(0) == 1; }, 20000))
      << modem_log();
  EXPECT_EQ(ask("01 80 7E", 7), "01 00 02 00 83 A1 F9");
  acknowledge("81 00 E0 61");

  put({{"M1", -3.9}});
  ASSERT_TRUE(tm_test::wait_until([&] { return queued(2) == 1; }, 20000));
  EXPECT_EQ(ask("01 80 7E", 11), "01 01 06 01 05 FF FF FF FD 28 ED");
  // Not acknowledged: the same frame again.
  EXPECT_EQ(ask("01 80 7E", 11), "01 01 06 01 05 FF FF FF FD 28 ED");
  // The sent value becomes the parameter's published state value.
  EXPECT_TRUE(tm_test::wait_until(
      [&] {
        for (const auto& kv : buff->digs()) {
          if (kv.first.compare(0, 8, "_LINK_5_") == 0) return kv.second->published.value == -3.9;
        }
        return false;
      },
      20000));
  acknowledge("81 01 20 A0");

  // The periodic parameter with "atstart" is due at the first request: its last value (0).
  EXPECT_EQ(ask("02 81 3E", 7), "02 05 02 00 01 0C 3D");
  // Not due again within its period: an empty answer with the period of the last entry.
  EXPECT_EQ(ask("02 81 3E", 5).substr(0, 8), "02 05 00");

  // A wrong CRC is not answered; the next request still is.
  EXPECT_EQ(to_hex(pty.read_at_most(1, 300)), "");
  ask("01 80 7F", 0);
  EXPECT_EQ(to_hex(pty.read_at_most(1, 300)), "");
  EXPECT_EQ(ask("01 80 7E", 5), "01 02 00 60 21");

  const std::string text = modem_log();
  EXPECT_NE(text.find("--- START ----------------"), std::string::npos) << text;
  EXPECT_NE(text.find("--> CMD:03, VERSION:1.2.3, DEV_EUI:11-12-13-14-15-16-17-18"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<== CMD:01, COUNTER:0, 3:1, PAYLOAD_LEN:2"), std::string::npos) << text;
  EXPECT_NE(text.find("--> CMD:81, COUNTER:0 - OK"), std::string::npos) << text;
  EXPECT_NE(text.find("<== CMD:01, COUNTER:1 - repeat"), std::string::npos) << text;
  EXPECT_NE(text.find("err crc16"), std::string::npos) << text;
}

TEST_F(lorawan_e2e, atstart_event_parameter_goes_out_from_the_first_news) {
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  // D1 without "atstart", D2 with it: both are in the first news list of the thread.
  run(conf_xml(tm_test::conf_serial_channel(pty.device(), 9600), k_keys,
               children() + par("sig=\"D2\" lwparid=\"4\" atstart=\"1\"")));
  settle();
  EXPECT_TRUE(tm_test::wait_until([&] { return queued(0) == 1; }, 20000)) << modem_log();
  EXPECT_EQ(queued(2), 0u);
  // Only D2 (identifier 4, state 0) goes out.
  EXPECT_EQ(ask("01 80 7E", 7), "01 00 02 00 04 C3 B9");
  acknowledge("81 00 E0 61");
  EXPECT_EQ(queued(0), 0u);
  // Later changes are queued whatever "atstart" says.
  put({{"D1", 1}});
  ASSERT_TRUE(tm_test::wait_until([&] { return queued(0) == 1; }, 20000)) << modem_log();
  EXPECT_EQ(ask("01 80 7E", 7), "01 01 02 00 83 5D F8");
}

TEST_F(lorawan_e2e, modem_on_tcp) {
  const int listener = tm_test::listen_on("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  run(conf_xml(tm_test::conf_tcp_channel(tm_test::bound_port(listener)), k_keys, children()));
  const int fd = tm_test::accept_within(listener, 20000);
  ASSERT_GE(fd, 0);
  settle();
  EXPECT_EQ(queued(0), 0u);
  put({{"D1", 1}, {"M1", -3.9}});
  ASSERT_TRUE(tm_test::wait_until([&] { return queued(0) == 1 && queued(2) == 1; }, 20000));
  const std::vector<uint8_t> version = hex("03 01 02 03 11 12 13 14 15 16 17 18 93 FB");
  ASSERT_TRUE(tm_test::send_text(fd, std::string(version.begin(), version.end())));
  ASSERT_TRUE(wait_link(1.0)) << modem_log();
  // Both requests in one segment: only the first is answered.
  const std::vector<uint8_t> two = hex("01 80 7E 01 80 7E");
  ASSERT_TRUE(tm_test::send_text(fd, std::string(two.begin(), two.end())));
  EXPECT_EQ(to_hex(tm_test::recv_text(fd, 7)), "01 00 02 00 83 A1 F9");
  EXPECT_EQ(tm_test::recv_text(fd, 1, 300), "");
  const std::vector<uint8_t> ack = hex("81 00 E0 61");
  ASSERT_TRUE(tm_test::send_text(fd, std::string(ack.begin(), ack.end())));
  ASSERT_TRUE(tm_test::wait_until(
      [&] {
        xqKIT::xq_mutex_guard g(modem()->mutex());
        return !modem()->held();
      },
      20000));
  const std::vector<uint8_t> req = hex("01 80 7E");
  ASSERT_TRUE(tm_test::send_text(fd, std::string(req.begin(), req.end())));
  EXPECT_EQ(to_hex(tm_test::recv_text(fd, 11)), "01 01 06 01 05 FF FF FF FD 28 ED");
  // The connection ends: the validity falls.
  close(fd);
  EXPECT_TRUE(wait_link(0.0)) << modem_log();
  close(listener);
}

}  // namespace
