// The block-framed transducer protocol without an engine: the block CRC against hand-checked
// vectors, the finishing of requests, the bytes an answer needs, the receive checks as one table
// of received byte strings (frames written out by hand, CRCs included) and the link state of
// polled devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/transducers/block_frame.h"
#include "devices/transducers/polled_link.h"
#include "testkit/hex.h"

using tm_test::hex;
using tm_test::to_hex;

namespace {

TEST(block_frame, crc16_vectors) {
  const struct {
    const char* bytes;
    uint16_t crc;
  } cases[] = {
      {"31 32 33 34 35 36 37 38 39", 0xB21B},  // "123456789"
      {"", 0x0000},
      {"00 00 01 02 07 03 00 00 00 00 00 00 00 00", 0xA201},
      {"0E 00 00 01 05 DC 08 FC 00 64 FF 9C 00 00", 0xEB8F},
      {"00 00 00 03 89 01 00 00 00 00 00 00 00 00", 0x284D},
      {"0E 00 00 03 90 01 F0 FF 03 00 00 00 00 00", 0xFED4},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> b = hex(c.bytes);
    EXPECT_EQ(block_crc16(b.data(), b.size()), c.crc) << c.bytes;
  }
}

TEST(block_frame, request_finish_puts_the_crc_low_byte_first) {
  std::vector<uint8_t> r = hex("05 64 00 00 01 02 07 03 00 00 00 00 00 00 00 00 EE EE");
  block_request_finish(r.data());
  EXPECT_EQ(to_hex(r), "05 64 00 00 01 02 07 03 00 00 00 00 00 00 00 00 01 A2");
  r = hex("05 64 00 00 00 03 89 01 00 00 00 00 00 00 00 00 00 00");
  block_request_finish(r.data());
  EXPECT_EQ(to_hex(r), "05 64 00 00 00 03 89 01 00 00 00 00 00 00 00 00 4D 28");
}

TEST(block_frame, needed_bytes) {
  const struct {
    size_t offset, length, needed;
  } cases[] = {
      {2, 14, 18}, {2, 28, 34}, {2, 30, 38}, {4, 30, 40}, {2, 15, 21}, {2, 255, 295},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_frame::needed_bytes(c.offset, c.length), c.needed) << c.length;
  }
  EXPECT_EQ(block_frame::max_answer, 295u);
}

// Answers of device 1 (frames written out by hand).
const char* const k_len14 = "05 64 0E 00 00 01 05 DC 08 FC 00 64 FF 9C 00 00 EB 8F";
const char* const k_len28 =
    "05 64 1C 00 00 01 10 11 12 13 14 15 16 17 18 19 37 5C "
    "1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 A1 AA";
const char* const k_len30 =
    "05 64 1E 00 00 01 20 21 22 23 24 25 26 27 28 29 F0 9C "
    "2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 3D BD 38 39 AB 35";
// Byte 0x2D of the second block turned into 0xD2.
const char* const k_len30_bad2 =
    "05 64 1E 00 00 01 20 21 22 23 24 25 26 27 28 29 F0 9C "
    "2A 2B 2C D2 2E 2F 30 31 32 33 34 35 36 37 3D BD 38 39 AB 35";

std::string cat(const std::string& a, const std::string& b) { return a + " " + b; }

// The first n bytes of a hex frame as hex text.
std::string first(const char* frame, size_t n) {
  const std::vector<uint8_t> b = hex(frame);
  return to_hex(b.data(), n < b.size() ? n : b.size());
}

TEST(block_frame, receive_checks) {
  const std::string len14 = k_len14;
  const std::string len28 = k_len28;
  const std::string len30 = k_len30;
  const struct {
    std::string received;
    block_rx_status status;
    const char* error;
    size_t dump_len;
    size_t data_len;
  } cases[] = {
      // Fewer than 18 bytes wait for more, whatever they hold.
      {first(k_len14, 17), block_rx_status::incomplete, "", 0, 0},
      {"FF FF FF", block_rx_status::incomplete, "", 0, 0},
      {len14, block_rx_status::complete, "", 18, 14},
      // Noise before the start pair: the answer is found behind it.
      {cat("00 05 FF", len14), block_rx_status::complete, "", 21, 14},
      {cat("00 05 FF", first(k_len14, 16)), block_rx_status::incomplete, "", 0, 0},
      // Lengths 28 and 30 need 34 and 38 bytes, 40 behind two noise bytes.
      {first(k_len28, 33), block_rx_status::incomplete, "", 0, 0},
      {len28, block_rx_status::complete, "", 34, 28},
      {first(k_len30, 37), block_rx_status::incomplete, "", 0, 0},
      {len30, block_rx_status::complete, "", 38, 30},
      {cat("64 05", first(k_len30, 37)), block_rx_status::incomplete, "", 0, 0},
      {cat("64 05", len30), block_rx_status::complete, "", 40, 30},
      // No start pair, or none whose length byte has arrived.
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", block_rx_status::failed,
       "ошибка стартовой последовательности 0x0564", 18, 0},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 64", block_rx_status::failed,
       "ошибка стартовой последовательности 0x0564", 18, 0},
      // The address bytes have not arrived yet: wait.
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 64 0E 00", block_rx_status::incomplete, "",
       0, 0},
      {"05 64 0E 00 00 02 00 00 00 00 00 00 00 00 00 00 B2 E5", block_rx_status::failed,
       "неверный адрес устройства 2", 18, 0},
      {"05 64 0E 00 01 01 00 00 00 00 00 00 00 00 00 00 B2 E5", block_rx_status::failed,
       "неверный адрес устройства 257", 18, 0},
      // Length 13 (followed by a noise byte) and 0.
      {"05 64 0D 00 00 01 00 00 00 00 00 00 00 00 00 87 CF 00", block_rx_status::failed,
       "ошибка длины данных в кадре 13", 18, 0},
      {"05 64 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00", block_rx_status::failed,
       "ошибка длины данных в кадре 0", 18, 0},
      {"05 64 0E 00 00 01 05 DC 08 FC 00 64 FF 9C 00 00 EB 8E", block_rx_status::crc_failed,
       "ошибка CRC, блок 0, crc EB8E(принят) <> EB8F(расчитан)", 18, 0},
      {k_len30_bad2, block_rx_status::crc_failed,
       "ошибка CRC, блок 1, crc 3DBD(принят) <> E157(расчитан)", 38, 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> rx = hex(c.received);
    uint8_t data[block_frame::max_data];
    std::memset(data, 0xEE, sizeof data);
    const block_rx_result r = block_receive(rx.data(), rx.size(), 512, 1, data);
    EXPECT_EQ(r.status, c.status) << c.received;
    EXPECT_EQ(r.error, c.error) << c.received;
    EXPECT_EQ(r.dump_len, c.dump_len) << c.received;
    EXPECT_EQ(r.data_len, c.data_len) << c.received;
    if (r.status == block_rx_status::complete) {
      // Nothing is written behind the announced data.
      EXPECT_EQ(data[0], r.data_len);
      EXPECT_EQ(data[r.data_len], 0xEE);
    }
  }
}

TEST(block_frame, receive_moves_the_data_of_all_blocks_together) {
  const std::vector<uint8_t> rx = hex(cat("64 05", k_len30));
  uint8_t data[block_frame::max_data];
  const block_rx_result r = block_receive(rx.data(), rx.size(), 512, 1, data);
  ASSERT_EQ(r.status, block_rx_status::complete);
  EXPECT_EQ(to_hex(data, r.data_len),
            "1E 00 00 01 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 "
            "38 39");
}

TEST(block_frame, receive_never_reads_behind_the_received_bytes) {
  // The start pair and its length byte have arrived, the address only half: the byte behind the
  // received ones (here a stale 02 of the area) must not be taken as its low byte.
  const std::vector<uint8_t> area = hex("00 00 00 00 00 00 00 00 00 00 00 00 00 05 64 0E 00 00 02");
  uint8_t data[block_frame::max_data];
  const block_rx_result r = block_receive(area.data(), area.size() - 1, 512, 1, data);
  EXPECT_EQ(r.status, block_rx_status::incomplete);
  EXPECT_EQ(r.error, "");
}

TEST(block_frame, an_answer_that_cannot_fit_the_area_fails_at_once) {
  // 255 data bytes need 295 bytes from the start pair: with 30 noise bytes before it that is
  // more than a 300-byte area holds, so waiting would never complete it.
  std::string noise;
  for (int i = 0; i < 30; ++i) noise += "00 ";
  const std::vector<uint8_t> rx = hex(noise + "05 64 FF 00 00 01 00 00 00 00 00 00 00 00");
  uint8_t data[block_frame::max_data];
  block_rx_result r = block_receive(rx.data(), rx.size(), 300, 1, data);
  EXPECT_EQ(r.status, block_rx_status::failed);
  EXPECT_EQ(r.error, "ошибка длины данных в кадре 255");
  // Without the noise it fits and waits.
  const std::vector<uint8_t> rx2 = hex("05 64 FF 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
  r = block_receive(rx2.data(), rx2.size(), 300, 1, data);
  EXPECT_EQ(r.status, block_rx_status::incomplete);
}

// ---- Link state ----------------------------------------------------------------------------------

class recording_ok : public xqKIT::xqtm_OK {
 public:
  void set_ok(bool ok) override {
    state = ok;
    changes += ok ? '1' : '0';
  }
  bool is_ok() override { return state; }
  bool state = false;
  std::string changes;
};

TEST(polled_link, down_at_start_up_after_an_answer_down_after_eight_silent_requests) {
  recording_ok ok;
  polled_link link;
  link.start();
  EXPECT_EQ(link.count(), 8u);
  // Silent device: down, nothing reported (it was never up).
  link.request();
  EXPECT_FALSE(link.evaluate(&ok));
  EXPECT_EQ(ok.changes, "");
  link.request();
  link.answered();
  EXPECT_TRUE(link.evaluate(&ok));
  EXPECT_EQ(ok.changes, "1");
  // Seven silent requests keep it up, the eighth takes it down, reported once.
  for (int i = 1; i <= 7; ++i) {
    link.request();
    EXPECT_TRUE(link.evaluate(&ok)) << i;
  }
  link.request();
  EXPECT_FALSE(link.evaluate(&ok));
  link.request();
  EXPECT_FALSE(link.evaluate(&ok));
  EXPECT_EQ(ok.changes, "10");
  // One valid answer brings it back.
  link.request();
  link.answered();
  EXPECT_TRUE(link.evaluate(&ok));
  EXPECT_EQ(ok.changes, "101");
  link.report_down(&ok);
  EXPECT_FALSE(link.up());
  EXPECT_EQ(ok.changes, "1010");
}

TEST(polled_link, the_count_is_held_while_the_device_stays_away) {
  recording_ok ok;
  polled_link link;
  link.start();
  // Months unplugged: the count stays at 8 and never wraps into a count that looks valid.
  for (int i = 0; i < 100000; ++i) {
    link.request();
    ASSERT_FALSE(link.evaluate(&ok));
  }
  EXPECT_EQ(link.count(), 8u);
  EXPECT_EQ(ok.changes, "");
  link.request();
  link.answered();
  EXPECT_TRUE(link.evaluate(&ok));
  EXPECT_EQ(ok.changes, "1");
}

}  // namespace
