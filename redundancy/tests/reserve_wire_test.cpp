// The bytes of the main/standby link without socket or signal buffer: value entries (layout,
// rounding, whole doubles, precision limits, short input) and the body length of a header.
// The entry bytes are compared byte for byte, so the same test proves the little-endian layout
// on a big-endian host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "redundancy/tm_reserve_wire.h"
#include "testkit/hex.h"

namespace {

using tm_test::hex;
using tm_test::to_hex;

std::vector<uint8_t> put(const std::string& name, double value, uint32_t status, int64_t time,
                         int precision) {
  std::vector<uint8_t> out(res_entry_size(name) + 8, 0xEE);  // guard bytes after the entry
  const size_t n = res_entry_put(out.data(), name, value, status, time, precision);
  EXPECT_EQ(n, res_entry_size(name));
  for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the entry";
  out.resize(n);
  return out;
}

res_entry get(const std::vector<uint8_t>& bytes) {
  res_entry e;
  EXPECT_EQ(res_entry_get(bytes.data(), bytes.size(), e), bytes.size());
  return e;
}

TEST(ReserveWire, IntegerAndFractionFollowThePrecision) {
  struct row {
    double value;
    int precision;
    int32_t integer;
    int32_t fraction;
    double decoded;
  };
  const std::vector<row> rows = {
      {12.25, 1, 12, 3, 12.3},      // 0.25 rounds half away from zero to 0.3
      {-1.25, 1, -1, -3, -1.3},     // the fraction keeps the sign
      {2.5, 0, 2, 1, 3.0},          // a fraction rounding to a whole unit is sent as 10^p
      {7.0, 3, 7, 0, 7.0},
      {-0.5, 0, 0, -1, -1.0},       // truncation toward zero leaves the whole sign to the fraction
      {0.125, 2, 0, 13, 0.13},
      {1.999, 2, 1, 100, 2.0},
      {2147483647.0, 0, 2147483647, 0, 2147483647.0},
      {-2147483648.0, 0, -2147483647 - 1, 0, -2147483648.0},
      {0.123456789, 9, 0, 123456789, 0.123456789},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.value) + " p" + std::to_string(r.precision));
    const res_entry e = get(put("S", r.value, 0, 0, r.precision));
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(e.integer, r.integer);
    EXPECT_EQ(e.fraction, r.fraction);
    EXPECT_DOUBLE_EQ(res_entry_value(e, r.precision), r.decoded);
  }
}

TEST(ReserveWire, DecodingUsesTheReceiversPrecision) {
  // The main sends with its precision 2; a standby with precision 1 divides by 10.
  const res_entry e = get(put("S", 3.25, 0, 0, 2));
  EXPECT_EQ(e.fraction, 25);
  EXPECT_DOUBLE_EQ(res_entry_value(e, 2), 3.25);
  EXPECT_DOUBLE_EQ(res_entry_value(e, 1), 5.5);
  // A zero fraction decodes to the integer part whatever the precision.
  const res_entry whole = get(put("S", -42.0, 0, 0, 4));
  EXPECT_EQ(res_entry_value(whole, 0), -42.0);
  EXPECT_EQ(res_entry_value(whole, 9), -42.0);
}

TEST(ReserveWire, EntryBytesAreLittleEndian) {
  const std::vector<uint8_t> bytes =
      put("ab", 12.25, 0xABCD1234u, 0x0102030405060708LL, 1);
  EXPECT_EQ(to_hex(bytes),
            to_hex(hex("02 61 62"                  // length, name
                       "0C 00 00 00"               // integer 12
                       "03 00 00 00"               // fraction 3
                       "34 12"                     // the low 16 bits of the status
                       "00 00"                     // reserved
                       "08 07 06 05 04 03 02 01")));  // time
  const std::vector<uint8_t> negative = put("x", -1.25, 0, -2, 1);
  EXPECT_EQ(to_hex(negative), to_hex(hex("01 78 FF FF FF FF FD FF FF FF 00 00 00 00"
                                         "FE FF FF FF FF FF FF FF")));
  const res_entry e = get(bytes);
  EXPECT_EQ(std::string(e.name, e.name_len), "ab");
  EXPECT_EQ(e.status, 0x1234);
  EXPECT_EQ(e.time, 0x0102030405060708LL);
}

TEST(ReserveWire, ValuesBeyondTheIntegerPartTravelWhole) {
  // 1e10 as an IEEE double, little-endian, with reserved 1.
  const std::vector<uint8_t> big = put("v", 1e10, 0x80, 5, 2);
  EXPECT_EQ(to_hex(big), to_hex(hex("01 76 00 00 00 20 5F A0 02 42 80 00 01 00"
                                    "05 00 00 00 00 00 00 00")));
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {1e10, -3e9, 2147483648.0, -2147483649.0, 1e300, inf,
                                      -inf};
  for (double v : values) {
    SCOPED_TRACE(v);
    const res_entry e = get(put("v", v, 0x1F, 9, 3));
    EXPECT_EQ(e.reserved, res_entry_whole);
    EXPECT_EQ(e.status, 0x1F);
    EXPECT_EQ(e.time, 9);
    EXPECT_EQ(res_entry_value(e, 3), v);
    EXPECT_EQ(res_entry_value(e, 0), v);  // the receiver's precision does not touch it
  }
  const res_entry nan = get(put("v", std::nan(""), 0, 0, 1));
  EXPECT_EQ(nan.reserved, res_entry_whole);
  EXPECT_TRUE(std::isnan(res_entry_value(nan, 1)));
  // The last values that still fit keep the two 32-bit fields.
  EXPECT_EQ(get(put("v", 2147483647.5, 0, 0, 1)).reserved, 0);
  EXPECT_EQ(get(put("v", -2147483648.5, 0, 0, 1)).reserved, 0);
}

TEST(ReserveWire, PrecisionIsTakenAsZeroToNine) {
  EXPECT_EQ(res_precision(-5), 0);
  EXPECT_EQ(res_precision(0), 0);
  EXPECT_EQ(res_precision(9), 9);
  EXPECT_EQ(res_precision(10), 9);
  EXPECT_EQ(res_precision(127), 9);
  // Below 0 as 0.
  const res_entry low = get(put("S", 12.5, 0, 0, -3));
  EXPECT_EQ(low.integer, 12);
  EXPECT_EQ(low.fraction, 1);
  EXPECT_DOUBLE_EQ(res_entry_value(low, -3), 13.0);
  // Above 9 as 9: the fraction stays within 32 bits.
  const res_entry high = get(put("S", -0.1234567894, 0, 0, 15));
  EXPECT_EQ(high.fraction, -123456789);
  EXPECT_DOUBLE_EQ(res_entry_value(high, 15), -0.123456789);
  const res_entry unit = get(put("S", 0.9999999999, 0, 0, 20));
  EXPECT_EQ(unit.fraction, 1000000000);
  EXPECT_DOUBLE_EQ(res_entry_value(unit, 20), 1.0);
}

TEST(ReserveWire, LongNamesAreCutAt255) {
  const std::string name(300, 'n');
  EXPECT_EQ(res_entry_size(name), res_name_max + res_entry_fixed);
  EXPECT_EQ(res_entry_size(std::string(255, 'n')), 276u);
  EXPECT_EQ(res_entry_size(""), res_entry_fixed);
  const std::vector<uint8_t> bytes = put(name, 1.0, 0, 7, 0);
  ASSERT_EQ(bytes.size(), 276u);
  EXPECT_EQ(bytes[0], 255);
  const res_entry e = get(bytes);
  EXPECT_EQ(std::string(e.name, e.name_len), std::string(255, 'n'));
  EXPECT_EQ(e.integer, 1);
  EXPECT_EQ(e.time, 7);
}

TEST(ReserveWire, ShortInputGivesZero) {
  const std::vector<uint8_t> bytes = put("abc", 1.5, 0, 1, 1);  // 24 bytes
  res_entry e;
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes on the heap: a read beyond them is caught by the sanitizers.
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_EQ(res_entry_get(part.data(), n, e), 0u) << n;
  }
  EXPECT_EQ(res_entry_get(nullptr, 0, e), 0u);
  // The length byte alone decides how much is needed.
  const std::vector<uint8_t> long_name(275, 0xFF);
  EXPECT_EQ(res_entry_get(long_name.data(), long_name.size(), e), 0u);
  std::vector<uint8_t> two = bytes;
  two.insert(two.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(res_entry_get(two.data(), two.size(), e), bytes.size());
  EXPECT_EQ(res_entry_get(two.data() + 24, 24, e), 24u);
}

TEST(ReserveWire, BodySizeAcceptsOnlyDigitsWithinTheLimit) {
  struct row {
    const char* header;  // received header text
    int64_t max;
    bool ok;
    int64_t size;
  };
  const std::vector<row> rows = {
      {"cmd=sOK", 100, true, 0},                    // no "sz" line
      {"cmd=sData\r\nsz=12", 100, true, 12},
      {"cmd=sData\r\nsz=0", 100, true, 0},
      {"cmd=sData\r\nsz=100", 100, true, 100},      // the limit itself
      {"cmd=sData\r\nsz=101", 100, false, 0},
      {"cmd=sData\r\nsz=-1", 100, false, 0},
      {"cmd=sData\r\nsz=1x", 100, false, 0},
      {"cmd=sData\r\nsz= 1", 100, false, 0},
      {"cmd=sData\r\nsz=+1", 100, false, 0},
      {"cmd=sData\r\nsz=0x10", 100, false, 0},
      {"cmd=sData\r\nsz=99999999999999999999999999", res_body_max, false, 0},
      {"cmd=sData\r\nsz=9223372036854775807", res_body_max, false, 0},
      {"cmd=sData\r\nsz=67108864", res_body_max, true, 67108864},
      {"cmd=sData\r\nsz=67108865", res_body_max, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header);
    xqKIT::xq_str_map map;
    res_header_parse(r.header, map);
    int64_t size = -7;
    EXPECT_EQ(res_body_size(map, r.max, size), r.ok);
    if (r.ok) {
      EXPECT_EQ(size, r.size);
    }
  }
  // An "sz" that is present but empty is not a length.
  xqKIT::xq_str_map map;
  map["sz"] = "";
  int64_t size = 0;
  EXPECT_FALSE(res_body_size(map, 100, size));
}

TEST(ReserveWire, HeaderLinesParseBack) {
  std::string header;
  res_header_line(header, "cmd", "sData");
  res_header_line(header, "tm", "1700000000123");
  res_header_line(header, "sz", "42");
  EXPECT_EQ(header, "cmd=sData\r\ntm=1700000000123\r\nsz=42\r\n");
  xqKIT::xq_str_map map;
  map["old"] = "x";
  res_header_parse(header, map);
  EXPECT_EQ(map.count("old"), 0u);  // parsing starts from an empty map
  EXPECT_EQ(map.value("cmd"), "sData");
  EXPECT_EQ(map.value("tm"), "1700000000123");
  int64_t size = 0;
  ASSERT_TRUE(res_body_size(map, res_body_max, size));
  EXPECT_EQ(size, 42);
}

}  // namespace
