// Modbus check sums and register value coding. Frames and register bytes are written out by
// hand from the Modbus application protocol (RTU CRC low byte first, ASCII LRC) and from the
// byte orders of the components; each order case is read and then written back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "devices/modbus/mb_coding.h"
#include "devices/common/modbus_crc.h"
#include "testkit/hex.h"
#include "testkit/test_env.h"

namespace {

using namespace tm_modbus;
using bytes = std::vector<uint8_t>;
using tm_test::hex;
using tm_test::to_hex;

const double inf = std::numeric_limits<double>::infinity();
// nan_v serves only as an input in these tests. NaN compares unequal even to itself, so an
// EXPECT_EQ with it as the expected value could never pass.
const double nan_v = std::numeric_limits<double>::quiet_NaN();

// Builds a set of orders for the tests. EXPECT_TRUE is used because the fatal ASSERT macros need a
// function returning void; after a refused key the failure is recorded and the test goes on with
// whatever o holds.
mb_orders orders(int mbb2, int mbb4, int mbc4 = 0, int mbgr = 2) {
  mb_orders o;
  EXPECT_TRUE(mb_orders_make(mbb2, mbb4, mbc4, mbgr, o));
  return o;
}

// ---- Check sums ---------------------------------------------------------------------------

TEST(ModbusCrc, CheckValueOfTheDigits) {
  const char* text = "123456789";
  // The length 9 leaves out the terminating zero of the string; counting it in would give another
  // CRC.
  EXPECT_EQ(modbus_crc16(reinterpret_cast<const uint8_t*>(text), 9), 0x4B37);
  // With no bytes nothing is folded into the CRC, so the start value 0xFFFF comes back and the
  // null pointer is not read.
  EXPECT_EQ(modbus_crc16(nullptr, 0), 0xFFFF);
}

// Whole RTU frames: the CRC of everything before the last two bytes equals those two bytes,
// low-order byte first.
TEST(ModbusCrc, FramesCarryTheirCrcLowByteFirst) {
  const char* frames[] = {
      "01 03 00 00 00 0A C5 CD",           // read 10 holding registers
      "01 03 06 12 34 00 01 FF FF C3 B3",  // its answer with three registers
      "01 83 02 C0 F1",                    // exception: illegal data address
  };
  for (const char* f : frames) {
    const bytes b = hex(f);
    const uint16_t crc = modbus_crc16(b.data(), b.size() - 2);
    // For the first frame the CRC is 0xCDC5: the low byte C5 is the last but one byte of the frame
    // and the high byte CD the last.
    EXPECT_EQ(crc & 0xFF, b[b.size() - 2]) << f;
    EXPECT_EQ(crc >> 8, b[b.size() - 1]) << f;
  }
  // The first frame with one bit changed (0A became 0B). 0xCDC5 is the CRC of the intact frame, so
  // a match here would mean the damage went unnoticed.
  bytes damaged = hex("01 03 00 00 00 0B");
  EXPECT_NE(modbus_crc16(damaged.data(), damaged.size()), 0xCDC5);
}

TEST(ModbusLrc, AsciiLineCheckByte) {
  // ":01030000000AF2": the bytes 01 03 00 00 00 0A and their LRC F2.
  const bytes b = hex("01 03 00 00 00 0A");
  // The sum is 01 + 03 + 0A = 0E, and its two's complement in 8 bits is F2.
  EXPECT_EQ(modbus_lrc(b.data(), b.size()), 0xF2);
  // The LRC makes the sum of all bytes zero, also across the 8-bit overflow.
  const bytes big = hex("FF FF 02");
  // FF + FF + 02 = 0x200. Only the low byte 00 counts, and its negation is 00 again.
  EXPECT_EQ(modbus_lrc(big.data(), big.size()), 0x00);
  const bytes one = hex("01");
  EXPECT_EQ(modbus_lrc(one.data(), one.size()), 0xFF);
  EXPECT_EQ(modbus_lrc(nullptr, 0), 0x00);
}

TEST(ModbusHex, ByteAsTwoUpperCaseDigits) {
  const struct {
    uint8_t byte;
    const char* text;
  } cases[] = {{0x00, "00"}, {0x0A, "0A"}, {0xF2, "F2"}, {0x9C, "9C"}, {0xFF, "FF"}};
  for (const auto& c : cases) {
    // The x filling makes a write past the second digit visible, a terminating zero included. As
    // no terminator is written, the string below is built with an explicit length of 2.
    char buf[4] = {'x', 'x', 'x', 'x'};
    hex_byte_write(buf, c.byte);
    EXPECT_EQ(std::string(buf, 2), c.text);
    EXPECT_EQ(buf[2], 'x') << "writes only its two digits";
  }
}

// ---- Orders -------------------------------------------------------------------------------

TEST(ModbusOrders, KeysOutsideTheirValuesAreRejected) {
  mb_orders o;
  // Each refused call has exactly one key out of range while the others are valid, so the refusal
  // can come only from that key. The accepted values are 0 and 1 for mbb2 and mbc4, 0 to 3 for
  // mbb4, and 2 or 4 for mbgr; 3 lies between the two valid steps and is still refused.
  EXPECT_FALSE(mb_orders_make(2, 0, 0, 2, o));
  EXPECT_FALSE(mb_orders_make(0, 4, 0, 2, o));
  EXPECT_FALSE(mb_orders_make(0, -1, 0, 2, o));
  EXPECT_FALSE(mb_orders_make(0, 0, 2, 2, o));
  EXPECT_FALSE(mb_orders_make(0, 0, 0, 3, o));
  EXPECT_TRUE(mb_orders_make(1, 3, 1, 4, o));
  // The defaults are "mbb2" 0 and "mbb4" 0.
  const mb_orders d;
  const bytes b = hex("12 34 01 02 03 04");
  uint16_t r16 = 0;
  uint32_t r32 = 0;
  ASSERT_TRUE(mb_get16(d, b.data(), 2, r16));
  EXPECT_EQ(r16, 0x3412);
  // With mbb4 0 the bytes are swapped within each register but the registers keep their places: 01
  // 02 | 03 04 reads as 02 01 | 04 03.
  ASSERT_TRUE(mb_get32(d, b.data() + 2, 4, r32));
  EXPECT_EQ(r32, 0x02010403u);
}

// Every value type in every order: the wire bytes decode to the value and the value encodes
// to the same bytes.
TEST(ModbusCoding, OrdersTable) {
  // The length of the wire text picks the decoder below: two bytes go to the 16-bit one, four to
  // the 32-bit one. The 32-bit rows depend on mbb4 alone: the bytes FF FF FF FE appear under mbb4
  // 1 with mbb2 0 and with mbb2 1, and stand for the same bit pattern both times.
  const struct {
    int mbrt, mbb2, mbb4;
    const char* wire;
    double value;
  } cases[] = {
      {mbrt_uint16, 0, 0, "34 12", 0x1234},
      {mbrt_uint16, 1, 0, "12 34", 0x1234},
      {mbrt_int16, 0, 0, "FE FF", -2},
      {mbrt_int16, 1, 0, "FF FE", -2},
      {mbrt_uint32, 0, 0, "02 01 04 03", 0x01020304},
      {mbrt_uint32, 0, 1, "01 02 03 04", 0x01020304},
      {mbrt_uint32, 0, 2, "04 03 02 01", 0x01020304},
      {mbrt_uint32, 0, 3, "03 04 01 02", 0x01020304},
      {mbrt_uint32, 1, 1, "FF FF FF FE", 4294967294.0},
      {mbrt_int32, 0, 0, "FF FF FE FF", -2},
      {mbrt_int32, 0, 1, "FF FF FF FE", -2},
      {mbrt_int32, 0, 2, "FE FF FF FF", -2},
      {mbrt_int32, 0, 3, "FF FE FF FF", -2},
      {mbrt_int32, 1, 1, "80 00 00 00", -2147483648.0},
      {mbrt_float, 0, 0, "80 3F 00 00", 1.0},
      {mbrt_float, 0, 1, "3F 80 00 00", 1.0},
      {mbrt_float, 0, 2, "00 00 80 3F", 1.0},
      {mbrt_float, 0, 3, "00 00 3F 80", 1.0},
      {mbrt_float, 0, 1, "C0 20 00 00", -2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mbrt ") + std::to_string(c.mbrt) + " mbb2 " +
                 std::to_string(c.mbb2) + " mbb4 " + std::to_string(c.mbb4) + " " + c.wire);
    const mb_orders o = orders(c.mbb2, c.mbb4);
    const bytes wire = hex(c.wire);
    // No row expects 12345, so a decoder that reports success without storing a value fails the
    // comparison.
    double v = 12345;
    const bool is_signed = mb_reg_signed(0, c.mbrt);
    if (wire.size() == 2)
      ASSERT_TRUE(mb_decode_reg16(o, wire.data(), wire.size(), 0, is_signed, v));
    else
      ASSERT_TRUE(mb_decode_reg32(o, wire.data(), wire.size(), 0, c.mbrt, is_signed, v));
    EXPECT_EQ(v, c.value);

    // The fill bytes and the count 99 are values no correct encoding of these rows leaves behind,
    // so a missing write shows up.
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size_t written = 99;
    EXPECT_EQ(mb_encode_value(o, c.mbrt, c.value, mb_conv_mode::refuse, out, sizeof out, written),
              mb_conv::ok);
    // This has to be a fatal check: with a wrong count such as 99, to_hex would read beyond the
    // four bytes of out.
    ASSERT_EQ(written, wire.size());
    EXPECT_EQ(to_hex(out, written), to_hex(wire));
  }
}

TEST(ModbusCoding, HeaderFieldsAreHighByteFirstWhateverTheOrders) {
  uint8_t out[2];
  // The function takes no orders argument, so the byte order keys cannot affect a header field.
  ASSERT_TRUE(mb_put_header16(0x000A, out, 2));
  EXPECT_EQ(to_hex(out, 2), "00 0A");
  EXPECT_FALSE(mb_put_header16(1, out, 1));
}

TEST(ModbusCoding, CoilValueFollowsMbb2) {
  const struct {
    int mbb2;
    double value;
    const char* wire;
  } cases[] = {
      {0, 1, "00 FF"}, {1, 1, "FF 00"}, {0, -7.5, "00 FF"}, {0, 0, "00 00"}, {1, 0, "00 00"},
  };
  for (const auto& c : cases) {
    uint8_t out[2];
    size_t written = 0;
    // Any non-zero value switches the coil on, -7.5 included. The ON word FF00 then goes through
    // the register byte order, so mbb2 0 sends 00 FF and mbb2 1 sends FF 00; OFF is 00 00 either
    // way.
    EXPECT_EQ(mb_encode_value(orders(c.mbb2, 0), mbrt_bit, c.value, mb_conv_mode::refuse, out, 2,
                              written),
              mb_conv::ok);
    ASSERT_EQ(written, 2u);
    EXPECT_EQ(to_hex(out, 2), c.wire) << c.mbb2 << " " << c.value;
  }
}

TEST(ModbusCoding, RegisterSignednessFromSuAndBlock) {
  const bytes wire = hex("FF FF");
  const mb_orders o;
  // A su of 1 forces signed and 2 forces unsigned, whatever the type says. With su 0 the type
  // decides, and a bit block counts as unsigned. The bytes FF FF read the same in both byte
  // orders, so only the signedness can change the result.
  const struct {
    int su, mbrt;
    double value;
  } cases[] = {
      {2, mbrt_int16, 65535}, {0, mbrt_int16, -1},   {1, mbrt_uint16, -1},
      {0, mbrt_uint16, 65535}, {0, mbrt_bit, 65535},
  };
  for (const auto& c : cases) {
    double v = 0;
    ASSERT_TRUE(mb_decode_reg16(o, wire.data(), 2, 0, mb_reg_signed(c.su, c.mbrt), v));
    EXPECT_EQ(v, c.value) << "su " << c.su << " mbrt " << c.mbrt;
  }
  EXPECT_TRUE(mb_reg_signed(0, mbrt_int32));
  EXPECT_FALSE(mb_reg_signed(0, mbrt_uint32));
  // The flag is false for floats although they carry a sign: the float decoder takes the sign from
  // the value's own bits, as the -2.5 row of OrdersTable shows with this same flag.
  EXPECT_FALSE(mb_reg_signed(0, mbrt_float));
}

TEST(ModbusCoding, FloatBlockGivesZeroForInfinitiesAndNaN) {
  const mb_orders o = orders(1, 1);
  // Plus infinity, minus infinity, a quiet NaN and the all-ones NaN. Decoding succeeds with 0, so
  // a caller cannot tell these from a real zero by the return value.
  for (const char* w : {"7F 80 00 00", "FF 80 00 00", "7F C0 00 00", "FF FF FF FF"}) {
    const bytes b = hex(w);
    double v = 5;
    ASSERT_TRUE(mb_decode_reg32(o, b.data(), b.size(), 0, mbrt_float, false, v));
    EXPECT_EQ(v, 0.0) << w;
  }
}

// 32-bit values step by "mbgr": with 2 a key is a register address, with 4 a value number.
TEST(ModbusCoding, Steps32ByMbgr) {
  const bytes b = hex("00 01 00 02 00 03 00 04");
  const mb_orders g2 = orders(1, 1, 0, 2);
  const mb_orders g4 = orders(1, 1, 0, 4);
  // Eight bytes make 8 / 2 = 4 steps with mbgr 2 and 8 / 4 = 2 steps with mbgr 4. The count is of
  // starting points: the fourth step with mbgr 2 is counted, yet it has no complete value, as
  // shown below.
  EXPECT_EQ(mb_steps32(g2, b.size()), 4u);
  EXPECT_EQ(mb_steps32(g4, b.size()), 2u);
  // With mbgr 2, step i starts at byte 2 * i, so neighbouring values overlap by one register: step
  // 1 covers 00 02 00 03.
  const double g2_values[] = {0x00010002, 0x00020003, 0x00030004};
  for (size_t i = 0; i < 3; ++i) {
    double v = 0;
    ASSERT_TRUE(mb_decode_reg32(g2, b.data(), b.size(), i, mbrt_uint32, false, v));
    EXPECT_EQ(v, g2_values[i]) << i;
  }
  // The last register of a block has no second register in the answer: never read beyond it.
  double v = 7;
  // Step 3 starts at byte 6 and needs four bytes, but only two are left. The failed call must
  // leave v alone.
  EXPECT_FALSE(mb_decode_reg32(g2, b.data(), b.size(), 3, mbrt_uint32, false, v));
  EXPECT_EQ(v, 7);
  // With mbgr 4, step 1 starts at byte 4 and reads 00 03 00 04.
  ASSERT_TRUE(mb_decode_reg32(g4, b.data(), b.size(), 1, mbrt_uint32, false, v));
  EXPECT_EQ(v, 0x00030004);
  EXPECT_FALSE(mb_decode_reg32(g4, b.data(), b.size(), 2, mbrt_uint32, false, v));
  // SIZE_MAX / 2 times 4 wraps to SIZE_MAX - 3, and adding the four bytes of the value wraps to 0.
  // A plain "offset + 4 <= size" test would let this index through.
  EXPECT_FALSE(mb_decode_reg32(g4, b.data(), b.size(), SIZE_MAX / 2, mbrt_uint32, false, v));
}

TEST(ModbusCoding, CountFieldsByMbc4) {
  const mb_orders c0 = orders(0, 0, 0);
  const mb_orders c1 = orders(0, 0, 1);
  // With mbc4 0 the count field holds the number of values; with mbc4 1 it holds registers for
  // 32-bit types, so 3 values become 6. Bits and 16-bit types keep their count in both cases.
  // mb_values_of_count turns a 32-bit count back into values.
  EXPECT_EQ(mb_count_field(c0, mbrt_int32, 3), 3u);
  EXPECT_EQ(mb_count_field(c1, mbrt_int32, 3), 6u);
  EXPECT_EQ(mb_count_field(c1, mbrt_float, 62), 124u);
  EXPECT_EQ(mb_count_field(c1, mbrt_int16, 3), 3u);
  EXPECT_EQ(mb_count_field(c1, mbrt_bit, 3), 3u);
  EXPECT_EQ(mb_values_of_count(c1, 6), 3u);
  EXPECT_EQ(mb_values_of_count(c0, 6), 6u);
}

TEST(ModbusCoding, BitsPackedAndInRegisters) {
  // Coils 0..8 packed bit 0 first: 1 0 1 1 0 0 1 1 | 1.
  const bytes packed = hex("CD 01");
  const int expect[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  // CD is 1100 1101, which gives 1 0 1 1 0 0 1 1 from bit 0 up, and bit 8 comes from 01. Index 9
  // is a padding bit: the limit is the number of bytes, not of coils, so it reads as 0 and only
  // index 16 fails.
  for (size_t i = 0; i < 10; ++i) {
    double v = -1;
    ASSERT_TRUE(mb_decode_packed_bit(packed.data(), packed.size(), i, v));
    EXPECT_EQ(v, expect[i]) << i;
    bool bit = false;
    ASSERT_TRUE(mb_unpack_bit(packed.data(), packed.size(), i, bit));
    EXPECT_EQ(bit, expect[i] == 1) << i;
  }
  double v = 0;
  bool bit = false;
  EXPECT_FALSE(mb_decode_packed_bit(packed.data(), packed.size(), 16, v));
  EXPECT_FALSE(mb_unpack_bit(packed.data(), packed.size(), 16, bit));

  // These pack to the same bits as above: every non-zero number is 1, whether negative or a
  // fraction, while NaN is 0.
  const double values[] = {1, 0, -3, 1, 0, nan_v, 0.5, 1, 2};
  uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  // Nine bits need two bytes. The unused high bits of the second byte are cleared, and the third
  // byte keeps its EE.
  ASSERT_EQ(mb_pack_bits(values, 9, out, sizeof out), 2u);
  EXPECT_EQ(to_hex(out, 3), "CD 01 EE");
  // One byte cannot hold nine bits, so nothing is packed. The result 0 also stands for an empty
  // list, as the next line shows.
  EXPECT_EQ(mb_pack_bits(values, 9, out, 1), 0u);
  EXPECT_EQ(mb_pack_bits(values, 0, out, 3), 0u);

  // Register bits: bit 16 j + k is bit k of register j. "mbb2" 0: 01 80 is 0x8001.
  const bytes regs = hex("01 80 02 00");
  const mb_orders o;
  // The registers are 0x8001 and 0x0002. Bits 0 and 15 are set in the first; bit 17 is 16 * 1 + 1,
  // bit 1 of the second.
  const struct {
    size_t bit;
    double value;
  } cases[] = {{0, 1}, {1, 0}, {15, 1}, {16, 0}, {17, 1}, {31, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(mb_decode_register_bit(o, regs.data(), regs.size(), c.bit, v));
    EXPECT_EQ(v, c.value) << c.bit;
  }
  // Bit 16 lies in register 1, bytes 2 and 3. With a length of 3 that register is incomplete and
  // is refused as a whole, even though one of its bytes is there.
  EXPECT_FALSE(mb_decode_register_bit(o, regs.data(), 3, 16, v));
}

TEST(ModbusCoding, FieldsBeyondTheDataAreNotRead) {
  const bytes b = hex("01 02 03 04 05 06 07");
  const mb_orders o;
  // All the failing decode calls below share this v, so the one check for 42 after them proves
  // that none of them stored anything.
  double v = 42;
  uint16_t r16 = 0;
  uint32_t r32 = 0;
  uint64_t r64 = 0;
  EXPECT_FALSE(mb_get16(o, b.data(), 1, r16));
  EXPECT_FALSE(mb_get32(o, b.data(), 3, r32));
  EXPECT_FALSE(mb_get64(b.data(), 7, r64));
  EXPECT_FALSE(mb_decode_reg16(o, b.data(), 3, 1, true, v));
  // Twice SIZE_MAX wraps to SIZE_MAX - 1, and adding two bytes wraps to 0, so the limit must be
  // checked without such an overflow.
  EXPECT_FALSE(mb_decode_reg16(o, b.data(), 3, SIZE_MAX, true, v));
  EXPECT_FALSE(mb_decode_item(o, b.data(), 7, 0, mbpt_int64, 0, v));
  // Register 2 starts at byte 4 and an int32 needs four bytes, but only three remain. In the next
  // call register 4 starts at byte 8, already past the end.
  EXPECT_FALSE(mb_decode_item(o, b.data(), 7, 2, mbpt_int32, 0, v));
  EXPECT_FALSE(mb_decode_item(o, b.data(), 7, 4, mbpt_int16, 0, v));
  EXPECT_FALSE(mb_decode_item(o, b.data(), 7, SIZE_MAX, mbpt_int16, 0, v));
  EXPECT_EQ(v, 42);
  uint8_t out[3] = {0, 0, 0};
  size_t written = 9;
  // When the buffer is too small the encoder sets written to 0 and stores no part of the value.
  mb_encode_value(o, mbrt_int32, 1, mb_conv_mode::refuse, out, 3, written);
  EXPECT_EQ(written, 0u);
  mb_encode_value(o, mbrt_int16, 1, mb_conv_mode::refuse, out, 1, written);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(to_hex(out, 3), "00 00 00");
}

// ---- Structures ---------------------------------------------------------------------------

TEST(ModbusStructure, ItemsByType) {
  // Registers (mbb2 1, mbb4 1): 12 F4 | 64-bit LSB first from register 1 | double 1.0 from 5.
  const bytes data = hex("12 F4  01 00 00 00 00 00 00 00  00 00 00 00 00 00 F0 3F");
  const mb_orders o = orders(1, 1);
  // Register 0 is 0x12F4. For bit items mbi is the bit number, so bits 2 and 12 are set. For byte
  // items mbi 0 is the high byte 0x12 = 18 and mbi 1 the low byte F4, which is -12 signed and 244
  // unsigned. The uint32 at register 0 runs on into register 1, and register 5 starts at byte 10.
  const struct {
    size_t reg;
    int mbpt, mbi;
    double value;
  } cases[] = {
      {0, mbpt_bit, 2, 1},    {0, mbpt_bit, 0, 0},      {0, mbpt_bit, 12, 1},
      {0, mbpt_int8, 0, 18},  {0, mbpt_int8, 1, -12},   {0, mbpt_uint8, 1, 244},
      {0, mbpt_int16, 0, 0x12F4}, {0, mbpt_uint16, 0, 0x12F4},
      {0, mbpt_uint32, 0, 0x12F40100u}, {1, mbpt_int64, 0, 1}, {1, mbpt_uint64, 0, 1},
      {5, mbpt_double, 0, 1.0},
  };
  for (const auto& c : cases) {
    double v = -99;
    ASSERT_TRUE(mb_decode_item(o, data.data(), data.size(), c.reg, c.mbpt, c.mbi, v))
        << c.mbpt << "/" << c.mbi;
    EXPECT_EQ(v, c.value) << "reg " << c.reg << " mbpt " << c.mbpt << " mbi " << c.mbi;
  }
  double v = 0;
  // A register has bits 0 to 15 and bytes 0 and 1, so mbi 16 and mbi 2 are the first invalid ones.
  // Type 12 is not an item type.
  EXPECT_FALSE(mb_decode_item(o, data.data(), data.size(), 0, mbpt_bit, 16, v));
  EXPECT_FALSE(mb_decode_item(o, data.data(), data.size(), 0, mbpt_int8, 2, v));
  EXPECT_FALSE(mb_decode_item(o, data.data(), data.size(), 0, 12, 0, v));

  // Register 0 holds -2 as a 64-bit item, least significant byte first. The int32 read further
  // down takes the first four of the same bytes by mbb4 instead and gets 0xFEFFFFFF.
  const bytes neg = hex("FE FF FF FF FF FF FF FF  FF FF FF FF FF FF FF FF");
  ASSERT_TRUE(mb_decode_item(o, neg.data(), neg.size(), 0, mbpt_int64, 0, v));
  EXPECT_EQ(v, -2);
  ASSERT_TRUE(mb_decode_item(o, neg.data(), neg.size(), 4, mbpt_uint64, 0, v));
  // A double has 53 significant bits, so the literal and the decoded value both round to 2 to the
  // power of 64.
  EXPECT_EQ(v, 18446744073709551615.0);
  ASSERT_TRUE(mb_decode_item(o, neg.data(), neg.size(), 0, mbpt_int32, 0, v));
  EXPECT_EQ(v, -16777217);  // FE FF FF FF high byte first
}

TEST(ModbusStructure, DatePartsGiveLocalStandardTime) {
  // Six unsigned 16-bit items, high byte first: 24 5 17 10 30 0 with mbpp 1..6.
  const bytes data = hex("00 18 00 05 00 11 00 0A 00 1E 00 00");
  const mb_orders o = orders(1, 1);
  const struct {
    const char* tz;
    int64_t ms;
  } zones[] = {
      {"UTC0", 1715941800000LL},                        // 2024-05-17 10:30:00 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1715938200000LL},  // read as standard time, +1 h
  };
  for (const auto& z : zones) {
    // The zone must be in force while time_ms runs, as the parts are turned into a time there. In
    // the second zone May is summer time, two hours ahead of UTC, yet the expected value is only
    // 3600000 ms lower.
    tm_test::tz_scope tz(z.tz);
    mb_struct_date d;
    EXPECT_EQ(d.time_ms(), 0) << "no year: now";
    for (int mbpp = 1; mbpp <= 6; ++mbpp) {
      double v = -1;
      ASSERT_TRUE(mb_decode_item(o, data.data(), data.size(), static_cast<size_t>(mbpp - 1),
                                 mbpt_uint16, 0, v));
      d.set(mbpp, v);
    }
    EXPECT_EQ(d.time_ms(), z.ms) << z.tz;
  }
  tm_test::tz_scope tz("UTC0");
  // A full year stays; parts left unset count as 0 (day 0 is the last day of the month
  // before); values are truncated and cut to 16 bits; NaN and infinities count as 0.
  mb_struct_date d;
  d.set(1, 2024.9);
  d.set(2, 5);
  d.set(3, 17);
  // 65566 cut to its low 16 bits is 30, the minute the expected time needs.
  d.set(5, 65536.0 + 30);
  d.set(6, nan_v);
  // The hour is set last on purpose or not, the result is the same: each part is kept by its
  // number and the time is worked out only when asked for.
  d.set(4, 10);
  // Only the numbers 1 to 6 name date parts; 0 and 7 must change nothing.
  d.set(0, 99);
  d.set(7, 99);
  EXPECT_EQ(d.time_ms(), 1715941800000LL);
  d.set(6, inf);
  EXPECT_EQ(d.time_ms(), 1715941800000LL);
  const struct {
    double in;
    int year;
  } years[] = {{24, 2024}, {99, 2099}, {0, 2000}, {2000, 2000}, {1999, 3999}, {2024.9, 2024}};
  // Years below 2000 have 2000 added, so 24 gives 2024 and 1999 gives 3999, while 2000 itself
  // stays.
  for (const auto& y : years) {
    mb_struct_date yd;
    yd.set(1, y.in);
    EXPECT_EQ(yd.part[1], y.year) << y.in;
  }
  mb_struct_date only_year;
  only_year.set(1, 1e300);  // the low 16 bits of a huge value are 0: year 2000
  EXPECT_EQ(only_year.part[1], 2000);
  EXPECT_TRUE(only_year.has_year);
}

// ---- Conversions from double ---------------------------------------------------------------

TEST(ModbusConversion, EveryValueIsDefined) {
  const double fmax = static_cast<double>(FLT_MAX);
  // An integer type accepts both the signed and the unsigned range of its width, after the
  // fraction is cut off. So int16 takes 40000 and wraps it to -25536, uint16 takes -1 as 65535,
  // and -32768.7 still fits as -32768. Beyond that, saturation goes to the limits of the type
  // itself: 65536 gives 32767 for int16 and -40000 gives 0 for uint16.
  const struct {
    int mbrt;
    double in;
    mb_conv status;
    double saturated;  // the value in the saturating form (and in the refusing one when ok)
  } cases[] = {
      {mbrt_int16, 65535, mb_conv::ok, -1},  // the bit pattern wraps: FF FF
      {mbrt_int16, 32767.9, mb_conv::ok, 32767},
      {mbrt_int16, -32768.7, mb_conv::ok, -32768},
      {mbrt_int16, 40000, mb_conv::ok, 40000 - 65536},
      {mbrt_int16, 65536, mb_conv::out_of_range, 32767},
      {mbrt_int16, -32769, mb_conv::out_of_range, -32768},
      {mbrt_int16, 1e300, mb_conv::out_of_range, 32767},
      {mbrt_int16, inf, mb_conv::infinite, 32767},
      {mbrt_int16, -inf, mb_conv::infinite, -32768},
      {mbrt_int16, nan_v, mb_conv::not_a_number, 0},
      {mbrt_uint16, -1, mb_conv::ok, 65535},
      {mbrt_uint16, 65535.5, mb_conv::ok, 65535},
      {mbrt_uint16, 70000, mb_conv::out_of_range, 65535},
      {mbrt_uint16, -40000, mb_conv::out_of_range, 0},
      {mbrt_uint16, nan_v, mb_conv::not_a_number, 0},
      {mbrt_int32, 4294967295.0, mb_conv::ok, -1},
      {mbrt_int32, 2147483648.0, mb_conv::ok, -2147483648.0},
      {mbrt_int32, -2147483648.9, mb_conv::ok, -2147483648.0},
      {mbrt_int32, 5e9, mb_conv::out_of_range, 2147483647.0},
      {mbrt_int32, -1e300, mb_conv::out_of_range, -2147483648.0},
      {mbrt_int32, inf, mb_conv::infinite, 2147483647.0},
      {mbrt_uint32, -1, mb_conv::ok, 4294967295.0},
      {mbrt_uint32, 1e10, mb_conv::out_of_range, 4294967295.0},
      {mbrt_uint32, -3e9, mb_conv::out_of_range, 0},
      {mbrt_uint32, nan_v, mb_conv::not_a_number, 0},
      {mbrt_float, 0.1, mb_conv::ok, static_cast<double>(0.1f)},
      {mbrt_float, fmax, mb_conv::ok, fmax},
      {mbrt_float, 1e39, mb_conv::out_of_range, fmax},
      {mbrt_float, -1e39, mb_conv::out_of_range, -fmax},
      {mbrt_float, -inf, mb_conv::infinite, -fmax},
      {mbrt_float, nan_v, mb_conv::not_a_number, 0},
      {7, 1e39, mb_conv::out_of_range, fmax},  // any other type codes as float
      {mbrt_bit, 0, mb_conv::ok, 0},
      {mbrt_bit, -0.5, mb_conv::ok, 1},
      {mbrt_bit, inf, mb_conv::infinite, 1},
      {mbrt_bit, nan_v, mb_conv::not_a_number, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mbrt " + std::to_string(c.mbrt) + " in " + std::to_string(c.in));
    double out = 12345;
    EXPECT_EQ(mb_convert(c.mbrt, c.in, mb_conv_mode::refuse, out), c.status);
    EXPECT_EQ(out, c.status == mb_conv::ok ? c.saturated : 12345) << "refused: untouched";
    out = 12345;
    // Saturating stores a usable value but still returns the same status as refusing, so the
    // caller can see that the input did not fit.
    EXPECT_EQ(mb_convert(c.mbrt, c.in, mb_conv_mode::saturate, out), c.status);
    EXPECT_EQ(out, c.saturated);
    // This function returns the saturated value directly, without a status.
    EXPECT_EQ(tm_mb_value_to_type(c.mbrt, c.in), c.saturated);
  }
}

TEST(ModbusConversion, EncodersRefuseOrSaturate) {
  const mb_orders o = orders(1, 1);
  // Saturated integers end at the limits of their type, such as 7F FF for 70000 as int16. For
  // floats, infinity becomes the largest finite value 7F 7F FF FF, and for a coil it is simply ON.
  const struct {
    int mbrt;
    double in;
    mb_conv status;
    const char* saturated;  // bytes of the saturating form; the refusing form writes them only
                            // when the value is ok
  } cases[] = {
      {mbrt_int16, 65535, mb_conv::ok, "FF FF"},
      {mbrt_uint16, -1, mb_conv::ok, "FF FF"},
      {mbrt_int16, 70000, mb_conv::out_of_range, "7F FF"},
      {mbrt_int16, -inf, mb_conv::infinite, "80 00"},
      {mbrt_uint16, nan_v, mb_conv::not_a_number, "00 00"},
      {mbrt_int32, 5e9, mb_conv::out_of_range, "7F FF FF FF"},
      {mbrt_uint32, -5, mb_conv::ok, "FF FF FF FB"},
      {mbrt_uint32, -1e10, mb_conv::out_of_range, "00 00 00 00"},
      {mbrt_float, inf, mb_conv::infinite, "7F 7F FF FF"},
      {mbrt_float, nan_v, mb_conv::not_a_number, "00 00 00 00"},
      {mbrt_bit, nan_v, mb_conv::not_a_number, "00 00"},
      {mbrt_bit, inf, mb_conv::infinite, "FF 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mbrt " + std::to_string(c.mbrt) + " in " + std::to_string(c.in));
    const bytes expect = hex(c.saturated);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size_t written = 99;
    EXPECT_EQ(mb_encode_value(o, c.mbrt, c.in, mb_conv_mode::refuse, out, 4, written), c.status);
    if (c.status == mb_conv::ok) {
      ASSERT_EQ(written, expect.size());
      EXPECT_EQ(to_hex(out, written), to_hex(expect));
    } else {
      // A refusal resets written to 0 and leaves the buffer as it was.
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(to_hex(out, 4), "AA AA AA AA");
    }
    // In this mode bytes are written even when the status is not ok, so written, not the status,
    // tells how much there is to send.
    EXPECT_EQ(mb_encode_value(o, c.mbrt, c.in, mb_conv_mode::saturate, out, 4, written),
              c.status);
    ASSERT_EQ(written, expect.size());
    EXPECT_EQ(to_hex(out, written), to_hex(expect));
  }
  size_t written = 9;
  uint8_t out[4];
  mb_encode_value(o, 0, 1, mb_conv_mode::saturate, out, 4, written);
  EXPECT_EQ(written, 0u) << "structure type 0 has no single-value coding";
}

TEST(ModbusText, FloatTrimmed) {
  // Trailing zeros of the fraction go, and the point with them, but zeros before the point stay: 2
  // and 100. Six decimals are kept, as in 1234.567891, so 1e-7 becomes 0.
  const struct {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {2, "2"}, {-0.25, "-0.25"}, {100, "100"}, {0, "0"},
               {1234.567891, "1234.567891"}, {1e-7, "0"}};
  for (const auto& c : cases) EXPECT_EQ(mb_float_text(c.v), c.text) << c.v;
}

}  // namespace
