// The 3020 frames: requests and answers written out by hand (checksums included), the answer
// checks in their order, the value, the flags and their texts, and the function codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/transducers/xx3020_frames.h"
#include "testkit/hex.h"

using tm_test::hex;
using tm_test::to_hex;

namespace {

// The code's high byte becomes the function byte and its low byte the argument after it. The
// checksum keeps the low eight bits of the sum: 0xFF + 0xFF + 0xFF = 0x2FD gives FD in the last
// row.
TEST(xx3020_frames, requests) {
  const struct {
    uint8_t kp;
    uint16_t code;
    const char* bytes;
  } cases[] = {
      {1, 0x2500, "10 01 25 00 00 00 26 16"},
      {200, 0x2501, "10 C8 25 01 00 00 EE 16"},
      {0xFF, 0xFFFF, "10 FF FF FF 00 00 FD 16"},
  };
  for (const auto& c : cases) {
    uint8_t out[8] = {};
    xx3020_request(out, c.kp, c.code);
    EXPECT_EQ(to_hex(out, 8), c.bytes);
  }
}

// The first failing rows mend one fault after another, so the next check in line has to report.
// The last two carry a right sum (02 + 25 + E8 + 03 + FD = 0x20F, so 0F), or the checksum error
// would hide theirs. In the third row 01 is the low byte of the flags, not an echo of the
// argument.
TEST(xx3020_frames, answer_checks_in_their_order) {
  const struct {
    const char* answer;
    uint8_t kp;
    uint16_t code;
    const char* error;  // null: valid
  } cases[] = {
      {"10 01 25 00 00 E8 03 FD 0E 16", 1, 0x2500, nullptr},
      {"10 01 25 00 80 E8 03 FD 8E 16", 1, 0x2500, nullptr},
      {"10 C8 25 01 00 00 00 00 EE 16", 200, 0x2501, nullptr},
      // Everything wrong: the start byte is reported first.
      {"11 02 26 00 00 E8 03 FD 00 17", 1, 0x2500, "ошибка Старт-байт"},
      {"10 02 26 00 00 E8 03 FD 00 17", 1, 0x2500, "ошибка Стоп кадр"},
      {"10 02 26 00 00 E8 03 FD 00 16", 1, 0x2500, "ошибка CRC"},
      {"10 02 25 00 00 E8 03 FD 0F 16", 1, 0x2500, "неверный адрес прибора"},
      {"10 01 26 00 00 E8 03 FD 0F 16", 1, 0x2500, "неверный код функции"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> a = hex(c.answer);
    const char* got = xx3020_check_answer(a.data(), c.kp, c.code);
    if (c.error == nullptr) {
      // The message is built on failure alone, when got is not null, so streaming it is valid.
      EXPECT_EQ(got, nullptr) << c.answer << ": " << got;
    } else {
      ASSERT_NE(got, nullptr) << c.answer;
      EXPECT_STREQ(got, c.error) << c.answer;
    }
  }
}

// Mantissa and exponent are both signed: FF FF with exponent 04 is -1 x 16 = -16. The row with
// exponent 7F exceeds a float's range, so the result has to be a double. The last two rows carry a
// sum byte that does not match: decoding does not depend on the checksum.
TEST(xx3020_frames, value_and_flags) {
  const struct {
    const char* answer;
    double value;
    uint16_t flags;
    int flags_signed;
  } cases[] = {
      {"10 01 25 00 00 E8 03 FD 0E 16", 125.0, 0x0000, 0},
      {"10 01 25 00 80 E8 03 FD 8E 16", 125.0, 0x8000, -32768},
      {"10 01 25 11 20 FF FF 04 59 16", -16.0, 0x2011, 0x2011},
      {"10 01 25 00 00 00 80 7F 00 16", -32768.0 * 1.7014118346046923e38, 0, 0},  // 2^127
      {"10 01 25 00 00 01 00 80 00 16", 2.938735877055719e-39, 0, 0},             // 2^-128
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> a = hex(c.answer);
    EXPECT_DOUBLE_EQ(xx3020_value(a.data()), c.value) << c.answer;
    EXPECT_EQ(xx3020_flags(a.data()), c.flags) << c.answer;
    EXPECT_EQ(xx3020_flags_signed(a.data()), c.flags_signed) << c.answer;
  }
}

TEST(xx3020_frames, status_texts) {
  EXPECT_EQ(xx3020_status_text(0), "");
  EXPECT_EQ(xx3020_status_text(0x8000),
            "\r\nДанные измерений недостоверны (в случае сбоя или перегрузки АЦП).");
  // Every bit in table order; unknown bits give no text.
  EXPECT_EQ(xx3020_status_text(0xFFFF),
            "\r\nСбой программы."
            "\r\nСбой синхронизации АЦП."
            "\r\nСбой опоры АЦП (помеха по питанию)."
            "\r\nПерегрузка АЦП (Превышен допустимый уровень входного сигнала)."
            "\r\nСбой EEPROM."
            "\r\nСбой генератора."
            "\r\nПоказания за границей верхней уставки."
            "\r\nДанные измерений недостоверны (в случае сбоя или перегрузки АЦП).");
  // 0x2011 is 0x2000 + 0x0010 + 0x0001, hence three texts, each with its own leading line break.
  EXPECT_EQ(xx3020_status_text(0x2011),
            "\r\nСбой программы.\r\nСбой EEPROM.\r\nПоказания за границей верхней уставки.");
  EXPECT_EQ(xx3020_status_text(0x4060), "");
}

// Values below 256, negative ones included, move up by eight bits and are cut to 16: -128 becomes
// 0x8000, while 256 stays 0x0100. The text shows the low 16 bits before the move, with at least
// two digits.
TEST(xx3020_frames, function_codes) {
  const struct {
    int32_t configured;
    uint16_t moved;
    const char* text;
  } cases[] = {
      {0x25, 0x2500, "25"},   {37, 0x2500, "25"},       {0x2501, 0x2501, "2501"},
      {0x2500, 0x2500, "2500"}, {0, 0x0000, "00"},      {5, 0x0500, "05"},
      {255, 0xFF00, "ff"},    {256, 0x0100, "100"},     {-1, 0xFF00, "ffff"},
      {-128, 0x8000, "ff80"}, {0x7FFF, 0x7FFF, "7fff"}, {0x12345, 0x2345, "2345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xx3020_code_move(c.configured), c.moved) << c.configured;
    EXPECT_EQ(xx3020_code_text(c.configured), c.text) << c.configured;
  }
  // 01 + 25 + E8 + 03 + FD = 0x20E, cut to 0E.
  EXPECT_EQ(xx3020_checksum(hex("01 25 00 00 E8 03 FD").data(), 7), 0x0E);
}

}  // namespace
