// The Modbus servers the client is tested against, alone: pymodbus's server on TCP, on a socat
// pseudo-terminal pair with RTU framing and with its ASCII framer, and the libmodbus server on
// TCP and RTU. The test plays the client with frames written out by hand from the Modbus
// application protocol and its serial and TCP framings, so that a fault of the harness or of a
// peer shows here and not as a puzzle in the client's tests.
//
// Frames (unit 1, holding registers 0..2 preset to 0x1234, 0x0001, 0xFFFF, the rest 0):
//   RTU read of 10 registers   01 03 00 00 00 0A C5 CD
//   RTU read of 3 registers    01 03 00 00 00 03 05 CB -> 01 03 06 12 34 00 01 FF FF C3 B3
//   RTU exception 02           01 83 02 C0 F1
//   ASCII read of 10           ":01030000000AF2" CR LF (LRC: two's complement of the byte sum)
//   TCP read of 10             00 01 00 00 00 06 01 03 00 00 00 0A (MBAP: transaction 1,
//                              protocol 0, length 6, unit 1)
// The CRC is the Modbus CRC-16 (polynomial 0xA001 reflected, start 0xFFFF, low byte first).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/modbus/tests/peers/mb_peer.h"
#include "testkit/hex.h"
#include "testkit/tcp_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"
#include "testkit/wire_check.h"

using namespace tm_test;

namespace {

// The answer to the read of 10 registers: byte count 20, then the registers.
const char k_ten_registers[] = "12 34 00 01 FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Exactly n bytes from the socket (fewer when they do not come within ms): what follows stays
// for the next read.
std::string recv_exact(int fd, size_t n, int ms = 5000) {
  std::string got;
  wait_for(
      [&] {
        char buf[512];
        const size_t room = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        const ssize_t r = recv(fd, buf, room, MSG_DONTWAIT);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        return got.size() == n;
      },
      ms);
  return got;
}

// Reads one TCP answer: the MBAP header, then as many bytes as its length says.
std::string tcp_answer(int fd) {
  const std::string head = recv_exact(fd, 6);
  if (head.size() < 6) return to_hex(head);
  const size_t length = (static_cast<uint8_t>(head[4]) << 8) | static_cast<uint8_t>(head[5]);
  return to_hex(head + recv_exact(fd, length));
}

std::string tcp_exchange(int fd, const std::string& request_hex) {
  const std::vector<uint8_t> b = hex(request_hex);
  if (!send_text(fd, std::string(b.begin(), b.end()))) return "not sent";
  return tcp_answer(fd);
}

// A peer on the end "b" of a pty pair; the test writes and reads at the end "a".
struct serial_side {
  std::string open(const temp_dir& dir) {
    if (pty.start(dir.path()) != "") return "no pty pair";
    fd = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? "" : "the end a does not open";
  }
  ~serial_side() {
    if (fd >= 0) ::close(fd);
  }
  // The other end's path (the test's pty_pair opens it too, but never reads it here).
  std::string peer_end(const temp_dir& dir) const { return dir.file("b"); }

  bool write_hex(const std::string& text) {
    const std::vector<uint8_t> b = hex(text);
    return write_bytes(std::string(b.begin(), b.end()));
  }
  bool write_bytes(const std::string& b) {
    size_t done = 0;
    return wait_for([&] {
      const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      return done == b.size();
    });
  }
  // Reads until want bytes came, or ms passed.
  std::string read(size_t want, int ms = 5000) {
    std::string got;
    wait_for(
        [&] {
          char buf[512];
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.size() >= want;
        },
        ms);
    return got;
  }
  // True when nothing arrives within ms.
  bool quiet(int ms) { return read(1, ms).empty(); }

  pty_pair pty;
  int fd = -1;
};

// ---- pymodbus ----------------------------------------------------------------------------------

struct pymodbus_peer : ::testing::Test {
  void SetUp() override {
    if (!pymodbus_available()) GTEST_SKIP() << "python3-pymodbus is not installed";
  }
  // Registers 0..2 as in the frames above.
  void preset() { ASSERT_EQ(peer.set("hr", 0, {0x1234, 1, 0xFFFF}), "ok"); }
  temp_dir dir;
  mb_peer peer;
};

TEST_F(pymodbus_peer, tcp_answers_reads_and_writes_and_reports_the_writes) {
  ASSERT_EQ(peer.start("pymodbus", "tcp", "0"), "");
  preset();
  const int fd = connect_to(peer.port());
  ASSERT_GE(fd, 0);
  const std::vector<wire_frame> exchange = {
      {true, hex("00 01 00 00 00 06 01 03 00 00 00 0A")},
      {false, hex(std::string("00 01 00 00 00 17 01 03 14 ") + k_ten_registers)},
      // Write single register 5 := 7, echoed.
      {true, hex("00 02 00 00 00 06 01 06 00 05 00 07")},
      {false, hex("00 02 00 00 00 06 01 06 00 05 00 07")},
      // Write multiple registers 100, 101 := 1234, 0.
      {true, hex("00 03 00 00 00 0B 01 10 00 64 00 02 04 04 D2 00 00")},
      {false, hex("00 03 00 00 00 06 01 10 00 64 00 02")},
      // Write single coil 10 := on, echoed.
      {true, hex("00 04 00 00 00 06 01 05 00 0A FF 00")},
      {false, hex("00 04 00 00 00 06 01 05 00 0A FF 00")},
      // Write 10 coils from 20: CD 01 = 1 0 1 1 0 0 1 1, 1 0.
      {true, hex("00 05 00 00 00 09 01 0F 00 14 00 0A 02 CD 01")},
      {false, hex("00 05 00 00 00 06 01 0F 00 14 00 0A")},
      // Read the 10 coils back: byte count 2.
      {true, hex("00 06 00 00 00 06 01 01 00 14 00 0A")},
      {false, hex("00 06 00 00 00 05 01 01 02 CD 01")},
  };
  for (size_t i = 0; i + 1 < exchange.size(); i += 2) {
    EXPECT_EQ(tcp_exchange(fd, to_hex(exchange[i].data)), to_hex(exchange[i + 1].data));
  }
  // A request to another unit stays unanswered.
  EXPECT_TRUE(send_text(fd, std::string("\x00\x07\x00\x00\x00\x06\x02\x03\x00\x00\x00\x01", 12)));
  EXPECT_EQ(recv_text(fd, 1, 300), "");
  close(fd);

  EXPECT_TRUE(peer.wait_write("6 5 7"));
  EXPECT_TRUE(peer.wait_write("16 100 1234 0"));
  EXPECT_TRUE(peer.wait_write("5 10 1"));
  EXPECT_TRUE(peer.wait_write("15 20 1 0 1 1 0 0 1 1 1 0"));
  EXPECT_EQ(peer.writes().size(), 4u);
  EXPECT_EQ(peer.get("hr", 100, 2), "1234 0");
  EXPECT_EQ(peer.get("co", 20, 3), "1 0 1");

  if (tshark_available()) {
    const std::vector<std::string> lines = tshark_lines(exchange, "mbtcp", 502);
    ASSERT_EQ(lines.size(), exchange.size());
    for (const std::string& l : lines) EXPECT_FALSE(tshark_fault(l)) << l;
    EXPECT_NE(lines[0].find("Read Holding Registers"), std::string::npos) << lines[0];
    EXPECT_NE(lines[8].find("Write Multiple Coils"), std::string::npos) << lines[8];
  }
}

TEST_F(pymodbus_peer, rtu_on_a_pty_answers_and_raises_exceptions) {
  serial_side line;
  ASSERT_EQ(line.open(dir), "");
  ASSERT_EQ(peer.start("pymodbus", "rtu", line.peer_end(dir)), "");
  preset();

  ASSERT_TRUE(line.write_hex("01 03 00 00 00 0A C5 CD"));
  EXPECT_EQ(to_hex(line.read(25)), std::string("01 03 14 ") + k_ten_registers + " 49 42");
  ASSERT_TRUE(line.write_hex("01 03 00 00 00 03 05 CB"));
  EXPECT_EQ(to_hex(line.read(11)), "01 03 06 12 34 00 01 FF FF C3 B3");
  // Write single register 100 := 255, echoed.
  ASSERT_TRUE(line.write_hex("01 06 00 64 00 FF 88 55"));
  EXPECT_EQ(to_hex(line.read(8)), "01 06 00 64 00 FF 88 55");
  EXPECT_TRUE(peer.wait_write("6 100 255"));
  // A frame with a wrong CRC and one to another unit are not answered.
  ASSERT_TRUE(line.write_hex("01 03 00 00 00 0A C5 CC"));
  EXPECT_TRUE(line.quiet(300));
  ASSERT_TRUE(line.write_hex("02 03 00 00 00 0A C5 FE"));
  EXPECT_TRUE(line.quiet(300));

  ASSERT_EQ(peer.ask("exception 1"), "ok");
  ASSERT_TRUE(line.write_hex("01 03 00 00 00 0A C5 CD"));
  EXPECT_EQ(to_hex(line.read(5)), "01 83 02 C0 F1");

  if (tshark_available()) {
    const std::vector<wire_frame> frames = {{true, hex("01 03 00 00 00 03 05 CB")},
                                            {false, hex("01 03 06 12 34 00 01 FF FF C3 B3")},
                                            {false, hex("01 83 02 C0 F1")}};
    const std::vector<std::string> lines = tshark_lines(frames, "mbrtu", 502);
    ASSERT_EQ(lines.size(), frames.size());
    for (const std::string& l : lines) EXPECT_FALSE(tshark_fault(l)) << l;
    EXPECT_NE(lines[2].find("Exception"), std::string::npos) << lines[2];
  }
}

TEST_F(pymodbus_peer, ascii_on_a_pty_answers_in_hex_lines) {
  serial_side line;
  ASSERT_EQ(line.open(dir), "");
  ASSERT_EQ(peer.start("pymodbus", "ascii", line.peer_end(dir)), "");
  preset();

  ASSERT_TRUE(line.write_bytes(":01030000000AF2\r\n"));
  EXPECT_EQ(line.read(51), ":01031412340001FFFF0000000000000000000000000000A3\r\n");
  // Write single register 5 := 7: LRC of 01 06 00 05 00 07 is ED.
  ASSERT_TRUE(line.write_bytes(":010600050007ED\r\n"));
  EXPECT_EQ(line.read(17), ":010600050007ED\r\n");
  EXPECT_TRUE(peer.wait_write("6 5 7"));
  EXPECT_EQ(peer.get("hr", 5, 1), "7");
}

// ---- libmodbus ---------------------------------------------------------------------------------

struct libmodbus_peer : ::testing::Test {
  void SetUp() override {
    if (libmodbus_peer_path().empty()) GTEST_SKIP() << "the libmodbus peer was not built";
  }
  temp_dir dir;
  mb_peer peer;
};

TEST_F(libmodbus_peer, tcp_answers_with_preset_registers_and_counts_requests) {
  ASSERT_EQ(peer.start("libmodbus", "tcp", "0", 1, {"hr=0:0x1234,1,0xFFFF"}), "");
  const int fd = connect_to(peer.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_exchange(fd, "00 01 00 00 00 06 01 03 00 00 00 0A"),
            std::string("00 01 00 00 00 17 01 03 14 ") + k_ten_registers);
  // Input registers set over the control line; FC 4.
  ASSERT_EQ(peer.set("ir", 7, {-2, 3}), "ok");
  EXPECT_EQ(tcp_exchange(fd, "12 34 00 00 00 06 01 04 00 07 00 02"),
            "12 34 00 00 00 07 01 04 04 FF FE 00 03");
  // A write lands in the table.
  EXPECT_EQ(tcp_exchange(fd, "00 03 00 00 00 06 01 06 00 05 00 07"),
            "00 03 00 00 00 06 01 06 00 05 00 07");
  EXPECT_EQ(peer.get("hr", 4, 2), "0 7");
  // Muted, it still counts what it receives.
  ASSERT_EQ(peer.ask("mute 1"), "ok 3");
  EXPECT_TRUE(send_text(fd, std::string("\x00\x04\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12)));
  EXPECT_EQ(recv_text(fd, 1, 300), "");
  EXPECT_EQ(peer.requests(), 4);
  close(fd);
}

TEST_F(libmodbus_peer, rtu_on_a_pty_answers) {
  serial_side line;
  ASSERT_EQ(line.open(dir), "");
  ASSERT_EQ(peer.start("libmodbus", "rtu", line.peer_end(dir), 1, {"hr=0:0x1234,1,0xFFFF"}), "");
  ASSERT_TRUE(line.write_hex("01 03 00 00 00 0A C5 CD"));
  EXPECT_EQ(to_hex(line.read(25)), std::string("01 03 14 ") + k_ten_registers + " 49 42");
  ASSERT_TRUE(line.write_hex("01 03 00 00 00 03 05 CB"));
  EXPECT_EQ(to_hex(line.read(11)), "01 03 06 12 34 00 01 FF FF C3 B3");
  // A read of 126 registers is beyond the protocol's limit of 125: exception 03.
  ASSERT_TRUE(line.write_hex("01 03 00 00 00 7E C5 EA"));
  EXPECT_EQ(to_hex(line.read(5)), "01 83 03 01 31");
  EXPECT_EQ(peer.requests(), 3);
}

}  // namespace
