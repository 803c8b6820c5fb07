// Byte-order readers and writers give the stated bytes on any host, at any address; BCD
// conversion.
//
// Every case runs on both tables: the live one (routines chosen for this host by the static
// initialiser) and the portable one it replaces before main, which is otherwise never run on any
// host. A routine only right on a little-endian machine fails in the big-endian run under qemu.
#include "foundation/xq_byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace xqKIT;

namespace {

using bytes = std::vector<uint8_t>;
using ops = xq_byte_order_ops;

// Checks the byte-order routines from tables of cases: each row pairs a small function that calls
// one routine with the bytes and the result expected. The parameterised tests run each row at each
// offset against the routine table that the fixture hands out. Readers are judged by the value
// they return, writers by the bytes they leave and by the filler around them. The plain tests at
// the end cover what does not depend on that choice: that the two tables differ, the detection of
// the host's order, xq_high16 and the BCD conversions.
struct table_param {
  const char* name;
  // A pointer, not a copy: test parameters are set up during static initialisation, when a copy of
  // the live table could still hold the routines from before the replacement.
  const ops* table;
};

class byte_order_table : public ::testing::TestWithParam<table_param> {
protected:
  const ops& t() const { return *GetParam().table; }
};

// Offsets into a buffer aligned for any type: aligned, odd, and one short of the next word.
const size_t k_offsets[] = {0, 1, 3, 7};

// ---- Readers -----------------------------------------------------------------------------------

struct int_reader_case {
  const char* name;
  // A plain function pointer, so the lambdas in the rows must not capture anything. The 64-bit
  // result keeps signed and unsigned apart: bytes 01 02 03 84 read low byte first are 2214789633
  // as u32 but -2080177663 as i32.
  int64_t (*read)(const ops& t, const void* p);  // widened to 64 bits (signed types sign-extended)
  bytes in;
  int64_t expected;
};

// The bytes within a row mostly differ, so a wrong order changes the result. FE FF shows both
// order and sign: 65279 as big-endian u16, -257 as big-endian i16, -2 as little-endian i16.
const int_reader_case k_int_readers[] = {
    {"u16_be", [](const ops& t, const void* p) -> int64_t { return t.get_u16_be(p); },
     {0x01, 0x02}, 258},
    {"u16_le", [](const ops& t, const void* p) -> int64_t { return t.get_u16_le(p); },
     {0x01, 0x02}, 513},
    {"u16_be_high_bit", [](const ops& t, const void* p) -> int64_t { return t.get_u16_be(p); },
     {0xFE, 0xFF}, 65279},
    {"i16_be", [](const ops& t, const void* p) -> int64_t { return t.get_i16_be(p); },
     {0xFE, 0xFF}, -257},
    {"i16_le", [](const ops& t, const void* p) -> int64_t { return t.get_i16_le(p); },
     {0xFE, 0xFF}, -2},
    {"u32_be", [](const ops& t, const void* p) -> int64_t { return t.get_u32_be(p); },
     {0x01, 0x02, 0x03, 0x84}, 0x01020384},
    {"u32_le", [](const ops& t, const void* p) -> int64_t { return t.get_u32_le(p); },
     {0x01, 0x02, 0x03, 0x84}, 0x84030201},
    {"i32_be", [](const ops& t, const void* p) -> int64_t { return t.get_i32_be(p); },
     {0xFF, 0xFF, 0xFC, 0x18}, -1000},
    {"i32_le", [](const ops& t, const void* p) -> int64_t { return t.get_i32_le(p); },
     {0x18, 0xFC, 0xFF, 0xFF}, -1000},
    {"i32_le_high_bit", [](const ops& t, const void* p) -> int64_t { return t.get_i32_le(p); },
     {0x01, 0x02, 0x03, 0x84}, -2080177663},
    {"i64_be", [](const ops& t, const void* p) { return t.get_i64_be(p); },
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}, 0x0102030405060788},
    {"i64_le", [](const ops& t, const void* p) { return t.get_i64_le(p); },
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}, -8644934341102468607},  // 0x8807...01
    {"i64_be_negative", [](const ops& t, const void* p) { return t.get_i64_be(p); },
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, -2},
};

struct float_reader_case {
  const char* name;
  // A float widens to double without loss, so the f32 and f64 rows can share this type and still
  // be compared exactly.
  double (*read)(const ops& t, const void* p);
  bytes in;
  double expected;
};

// IEEE 754: 1.5f = 3FC00000, -12.5f = C1480000, 1.5 = 3FF8000000000000,
// pi = 400921FB54442D18 (the nearest double to pi; the halves differ, so a swapped half shows).
const float_reader_case k_float_readers[] = {
    {"f32_be", [](const ops& t, const void* p) -> double { return t.get_f32_be(p); },
     {0x3F, 0xC0, 0x00, 0x00}, 1.5},
    {"f32_le", [](const ops& t, const void* p) -> double { return t.get_f32_le(p); },
     {0x00, 0x00, 0xC0, 0x3F}, 1.5},
    {"f32_be_negative", [](const ops& t, const void* p) -> double { return t.get_f32_be(p); },
     {0xC1, 0x48, 0x00, 0x00}, -12.5},
    {"f64_be", [](const ops& t, const void* p) { return t.get_f64_be(p); },
     {0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1.5},
    {"f64_le", [](const ops& t, const void* p) { return t.get_f64_le(p); },
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0xBF}, -1.5},
    {"f64_be_pi", [](const ops& t, const void* p) { return t.get_f64_be(p); },
     {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 3.141592653589793},
    {"f64_le_pi", [](const ops& t, const void* p) { return t.get_f64_le(p); },
     {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}, 3.141592653589793},
};

// Copies a field to an offset in a buffer aligned for any type, so the read address has exactly
// that misalignment; the rest of the buffer is filler.
struct placed {
  // The largest offset (7) and the longest field (8 bytes) end at 15, so at least 9 filler bytes
  // follow each field. A reader that strays into them picks up 0xCC, a byte none of the rows
  // contains.
  alignas(8) uint8_t buf[24];
  // The result points into buf: it is valid only while this object lives, and the next call
  // overwrites the field.
  const uint8_t* at(size_t offset, const bytes& in) {
    std::memset(buf, 0xCC, sizeof buf);
    std::memcpy(buf + offset, in.data(), in.size());
    return buf + offset;
  }
};

TEST_P(byte_order_table, integer_readers_at_any_address) {
  for (const auto& c : k_int_readers) {
    for (const size_t offset : k_offsets) {
      placed p;
      // EXPECT rather than ASSERT lets the loops go on after a failure, so one run names each
      // failing row and offset.
      EXPECT_EQ(c.read(t(), p.at(offset, c.in)), c.expected) << c.name << " at +" << offset;
    }
  }
}

TEST_P(byte_order_table, float_readers_at_any_address) {
  for (const auto& c : k_float_readers) {
    for (const size_t offset : k_offsets) {
      placed p;
      // Exact equality is right here, since a reader only rearranges bytes and does no rounding. A
      // tolerance would let a wrong low mantissa byte of pi pass.
      EXPECT_EQ(c.read(t(), p.at(offset, c.in)), c.expected) << c.name << " at +" << offset;
    }
  }
}

// ---- Writers -----------------------------------------------------------------------------------

struct writer_case {
  const char* name;
  // The value is written inside the lambda, so each setter gets an argument of its own type and
  // the rows need no common value field.
  void (*write)(const ops& t, void* out);
  bytes expected;
};

// Many rows mirror the reader rows, for example -1000 as FF FF FC 18, so a reader and a writer
// with the same mistake cannot hide it from each other: both are held to fixed bytes.
const writer_case k_writers[] = {
    {"u16_be", [](const ops& t, void* o) { t.set_u16_be(0x0102, o); }, {0x01, 0x02}},
    {"u16_le", [](const ops& t, void* o) { t.set_u16_le(0x0102, o); }, {0x02, 0x01}},
    {"i16_be_negative", [](const ops& t, void* o) { t.set_i16_be(-2, o); }, {0xFF, 0xFE}},
    {"i16_le_negative", [](const ops& t, void* o) { t.set_i16_le(-2, o); }, {0xFE, 0xFF}},
    {"u32_be", [](const ops& t, void* o) { t.set_u32_be(0x01020304, o); }, {1, 2, 3, 4}},
    {"u32_le", [](const ops& t, void* o) { t.set_u32_le(0x01020304, o); }, {4, 3, 2, 1}},
    {"i32_be", [](const ops& t, void* o) { t.set_i32_be(-1000, o); }, {0xFF, 0xFF, 0xFC, 0x18}},
    {"i32_le", [](const ops& t, void* o) { t.set_i32_le(-1000, o); }, {0x18, 0xFC, 0xFF, 0xFF}},
    {"i64_be", [](const ops& t, void* o) { t.set_i64_be(0x0102030405060708, o); },
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"i64_le", [](const ops& t, void* o) { t.set_i64_le(0x0102030405060708, o); },
     {8, 7, 6, 5, 4, 3, 2, 1}},
    {"i64_be_negative", [](const ops& t, void* o) { t.set_i64_be(-2, o); },
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    {"i64_le_high_bit", [](const ops& t, void* o) { t.set_i64_le(-8644934341102468607, o); },
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}},
    {"f32_be", [](const ops& t, void* o) { t.set_f32_be(1.5f, o); }, {0x3F, 0xC0, 0x00, 0x00}},
    {"f32_le", [](const ops& t, void* o) { t.set_f32_le(1.5f, o); }, {0x00, 0x00, 0xC0, 0x3F}},
    {"f32_le_negative", [](const ops& t, void* o) { t.set_f32_le(-12.5f, o); },
     {0x00, 0x00, 0x48, 0xC1}},
    {"f64_be", [](const ops& t, void* o) { t.set_f64_be(1.5, o); },
     {0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"f64_le", [](const ops& t, void* o) { t.set_f64_le(1.5, o); },
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
    {"f64_be_pi", [](const ops& t, void* o) { t.set_f64_be(3.141592653589793, o); },
     {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}},
    {"f64_le_pi", [](const ops& t, void* o) { t.set_f64_le(3.141592653589793, o); },
     {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}},
};

TEST_P(byte_order_table, writers_lay_out_documented_bytes_at_any_address) {
  for (const auto& c : k_writers) {
    for (const size_t offset : k_offsets) {
      alignas(8) uint8_t buf[24];
      // The filler must be laid anew for each write, as the two guard checks below compare against
      // it.
      std::memset(buf, 0xCC, sizeof buf);
      c.write(t(), buf + offset);
      // A u32 at offset 3 fills bytes 3..6, so end is 7, with 3 guard bytes before the field and
      // 17 behind it.
      const size_t end = offset + c.expected.size();
      EXPECT_EQ(bytes(buf + offset, buf + end), c.expected) << c.name << " at +" << offset;
      // Round brackets make this a run of offset filler bytes, not a list of two values. At offset
      // 0 both sides are empty and the check holds trivially.
      EXPECT_EQ(bytes(buf, buf + offset), bytes(offset, 0xCC))
          << c.name << " at +" << offset << " wrote before its field";
      // Catches a store wider than the field, such as eight bytes written for a four-byte value.
      EXPECT_EQ(bytes(buf + end, buf + sizeof buf), bytes(sizeof buf - end, 0xCC))
          << c.name << " at +" << offset << " wrote past its field";
    }
  }
}

TEST_P(byte_order_table, narrow16_keeps_low_bits_as_signed) {
  EXPECT_EQ(t().narrow16(0x12345), 0x2345);
  EXPECT_EQ(t().narrow16(0xFFFF), -1);
  // Only 0x8000 is left of 0x18000, and its top bit makes it the lowest 16-bit number.
  EXPECT_EQ(t().narrow16(0x18000), -32768);
  EXPECT_EQ(t().narrow16(-2), -2);
}

// The last argument turns the row's name into the test name's suffix, so a failure tells which
// table it came from. A further table needs a name of its own, made of letters and digits, because
// GoogleTest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Tables, byte_order_table,
                         ::testing::Values(table_param{"host", &xq_byte_order},
                                           table_param{"portable", &xq_byte_order_portable()}),
                         [](const ::testing::TestParamInfo<table_param>& info) {
                           return std::string(info.param.name);
                         });

// Otherwise both runs above would test the portable routines and the host ones none.
TEST(byte_order, host_routines_replace_the_portable_table_before_main) {
  // Compares the function addresses, with one reader and one writer standing for the whole table.
  EXPECT_NE(xq_byte_order.get_u32_be, xq_byte_order_portable().get_u32_be);
  EXPECT_NE(xq_byte_order.set_f64_le, xq_byte_order_portable().set_f64_le);
}

TEST(byte_order, host_order_detection_matches_memory_layout) {
  const uint32_t v = 0x01020304;
  uint8_t first;
  // Copies the byte at the lowest address: 0x01 on a big-endian host, 0x04 on a little-endian one.
  std::memcpy(&first, &v, 1);
  EXPECT_EQ(xq_host_big_endian(), first == 0x01);
}

TEST(byte_order, high16_shifts_arithmetically) {
  EXPECT_EQ(xq_high16(0x12345678), 0x1234);
  // 0xFFFE0000 is -131072, and its upper half must keep the sign; a shift that fills with zeros
  // would give 65534.
  EXPECT_EQ(xq_high16(static_cast<int32_t>(0xFFFE0000u)), -2);
}

TEST(bcd, conversions) {
  struct row {
    uint32_t bin, bcd;
  };
  // Each row is checked in both directions. A decimal digit takes four bits, so 1234 becomes
  // 0x1234, and 99999999 is the largest number whose digits fit in 32 bits.
  const row rows[] = {{0, 0}, {59, 0x59}, {1234, 0x1234}, {99999999, 0x99999999u}, {7, 0x7}};
  for (const auto& r : rows) {
    EXPECT_EQ(xq_bin_to_bcd(r.bin), r.bcd) << r.bin;
    EXPECT_EQ(xq_bcd_to_bin(r.bcd), r.bin) << r.bin;
  }
  // 1 x 10 + 10 = 20, so such input is neither refused nor cut to 9. It has no row above because
  // 20 converts back to 0x20, not 0x1A.
  EXPECT_EQ(xq_bcd_to_bin(0x1A), 20u);  // a group above 9 counts at face value
  EXPECT_EQ(xq_bin_to_bcd(123456789), 0x23456789u);  // the ninth digit is lost
}

}  // namespace
