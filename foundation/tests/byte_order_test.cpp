// Byte-order readers and writers give the stated bytes on any host; BCD conversion.
#include "xq_byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace xqKIT;

namespace {

using bytes = std::vector<uint8_t>;

// The table holds the routines chosen for this host; one that is only right on a little-endian
// machine fails these cases in the big-endian run.
TEST(ByteOrder, readers_give_documented_values) {
  const uint8_t b12[] = {0x01, 0x02};
  const uint8_t bfeff[] = {0xFE, 0xFF};
  EXPECT_EQ(xq_byte_order.get_u16_be(b12), 258);
  EXPECT_EQ(xq_byte_order.get_u16_le(b12), 513);
  EXPECT_EQ(xq_byte_order.get_i16_le(bfeff), -2);
  EXPECT_EQ(xq_byte_order.get_i16_be(bfeff), -257);

  const uint8_t b4[] = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(xq_byte_order.get_u32_be(b4), 0x01020384u);
  EXPECT_EQ(xq_byte_order.get_u32_le(b4), 0x84030201u);
  EXPECT_EQ(xq_byte_order.get_i32_le(b4), static_cast<int32_t>(0x84030201u));

  const uint8_t b8[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(xq_byte_order.get_i64_be(b8), 0x0102030405060788LL);
  EXPECT_EQ(static_cast<uint64_t>(xq_byte_order.get_i64_le(b8)), 0x8807060504030201ULL);
}

TEST(ByteOrder, readers_accept_unaligned_fields) {
  const uint8_t raw[] = {0xAA, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(xq_byte_order.get_u16_be(raw + 1), 0x1122);
  EXPECT_EQ(xq_byte_order.get_u32_le(raw + 1), 0x44332211u);
  EXPECT_EQ(xq_byte_order.get_i64_be(raw + 1), 0x1122334455667788LL);
}

struct writer_case {
  const char* name;
  void (*write)(uint8_t* out);
  bytes expected;
};

const writer_case k_writers[] = {
    {"u16_be", [](uint8_t* o) { xq_byte_order.set_u16_be(0x0102, o); }, {0x01, 0x02}},
    {"u16_le", [](uint8_t* o) { xq_byte_order.set_u16_le(0x0102, o); }, {0x02, 0x01}},
    {"i16_le_negative", [](uint8_t* o) { xq_byte_order.set_i16_le(-2, o); }, {0xFE, 0xFF}},
    {"i16_be_negative", [](uint8_t* o) { xq_byte_order.set_i16_be(-2, o); }, {0xFF, 0xFE}},
    {"u32_be", [](uint8_t* o) { xq_byte_order.set_u32_be(0x01020304, o); }, {1, 2, 3, 4}},
    {"u32_le", [](uint8_t* o) { xq_byte_order.set_u32_le(0x01020304, o); }, {4, 3, 2, 1}},
    {"i32_le", [](uint8_t* o) { xq_byte_order.set_i32_le(-1000, o); }, {0x18, 0xFC, 0xFF, 0xFF}},
    {"i64_le", [](uint8_t* o) { xq_byte_order.set_i64_le(0x0102030405060708LL, o); },
     {8, 7, 6, 5, 4, 3, 2, 1}},
    {"i64_be", [](uint8_t* o) { xq_byte_order.set_i64_be(0x0102030405060708LL, o); },
     {1, 2, 3, 4, 5, 6, 7, 8}},
    // IEEE 754: 1.5f = 0x3FC00000, 1.5 = 0x3FF8000000000000.
    {"f32_le", [](uint8_t* o) { xq_byte_order.set_f32_le(1.5f, o); }, {0x00, 0x00, 0xC0, 0x3F}},
    {"f32_be", [](uint8_t* o) { xq_byte_order.set_f32_be(1.5f, o); }, {0x3F, 0xC0, 0x00, 0x00}},
    {"f64_le", [](uint8_t* o) { xq_byte_order.set_f64_le(1.5, o); },
     {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
    {"f64_be", [](uint8_t* o) { xq_byte_order.set_f64_be(1.5, o); },
     {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
};

TEST(ByteOrder, writers_lay_out_documented_bytes) {
  for (const auto& c : k_writers) {
    uint8_t out[9];
    std::memset(out, 0xCC, sizeof out);
    c.write(out);
    EXPECT_EQ(bytes(out, out + c.expected.size()), c.expected) << c.name;
    EXPECT_EQ(out[c.expected.size()], 0xCC) << c.name << " wrote past its field";
  }
}

TEST(ByteOrder, float_readers_read_ieee_bits) {
  const uint8_t le[] = {0x00, 0x00, 0xC0, 0x3F};
  const uint8_t be[] = {0x3F, 0xC0, 0x00, 0x00};
  EXPECT_EQ(xq_byte_order.get_f32_le(le), 1.5f);
  EXPECT_EQ(xq_byte_order.get_f32_be(be), 1.5f);
  const uint8_t le64[] = {0, 0, 0, 0, 0, 0, 0xF8, 0xBF};
  EXPECT_EQ(xq_byte_order.get_f64_le(le64), -1.5);
}

TEST(ByteOrder, narrow16_keeps_low_bits_as_signed) {
  EXPECT_EQ(xq_byte_order.narrow16(0x12345), 0x2345);
  EXPECT_EQ(xq_byte_order.narrow16(0xFFFF), -1);
  EXPECT_EQ(xq_byte_order.narrow16(-2), -2);
  EXPECT_EQ(xq_high16(0x12345678), 0x1234);
  EXPECT_EQ(xq_high16(static_cast<int32_t>(0xFFFE0000u)), -2);
}

TEST(ByteOrder, host_order_detection_matches_memory_layout) {
  const uint32_t v = 0x01020304;
  uint8_t first;
  std::memcpy(&first, &v, 1);
  EXPECT_EQ(xq_host_big_endian(), first == 0x01);
}

TEST(Bcd, conversions) {
  struct row {
    uint32_t bin, bcd;
  };
  const row rows[] = {{0, 0}, {59, 0x59}, {1234, 0x1234}, {99999999, 0x99999999u}, {7, 0x7}};
  for (const auto& r : rows) {
    EXPECT_EQ(xq_bin_to_bcd(r.bin), r.bcd) << r.bin;
    EXPECT_EQ(xq_bcd_to_bin(r.bcd), r.bin) << r.bin;
  }
  EXPECT_EQ(xq_bcd_to_bin(0x1A), 20u);  // a group above 9 counts at face value
  EXPECT_EQ(xq_bin_to_bcd(123456789), 0x23456789u);  // the ninth digit is lost
}

}  // namespace
