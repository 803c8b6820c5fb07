// The number read from a file's text by kind, the end of the number the log shows, the range
// limits, and the part of a bounded read whose last line was cut by the limit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "devices/local/file_number.h"

namespace {

using tm_local::file_number;
using tm_local::file_number_kind;
using tm_local::file_number_read;

struct number_case {
  const char* text;
  file_number_kind kind;
  double value;
  size_t end;
};

TEST(file_number, kinds_take_their_longest_leading_number) {
  const file_number_kind d = file_number_kind::decimal;
  const file_number_kind i = file_number_kind::integer;
  const file_number_kind h = file_number_kind::hex;
  const number_case cases[] = {
      {"21.5\n", d, 21.5, 4},
      {"  \t-3.25e2 C", d, -325.0, 10},
      {"+7", d, 7.0, 2},
      {".5", d, 0.5, 2},
      {"5.", d, 5.0, 2},
      {"1e", d, 1.0, 1},      // an exponent without digits is not part of it
      {"1e+", d, 1.0, 1},
      {"2E-3x", d, 0.002, 4},
      {"0x1F", d, 0.0, 1},    // no hexadecimal in the decimal kind
      {"nan", d, 0.0, 0},
      {"inf", d, 0.0, 0},
      {"-", d, 0.0, 0},
      {".", d, 0.0, 0},
      {"", d, 0.0, 0},
      {"temp", d, 0.0, 0},
      {"21.5\n", i, 21.0, 2},
      {"-40 C", i, -40.0, 3},
      {"12345678901234567890", i, 12345678901234567890.0, 20},  // beyond 64 bits
      {"x1", i, 0.0, 0},
      {"0x1F", h, 31.0, 4},
      {"1f\n", h, 31.0, 2},
      {" -0XFF", h, -255.0, 6},
      {"0x", h, 0.0, 1},      // "0x" without a digit: the "0" alone
      {"0xg", h, 0.0, 1},
      {"g", h, 0.0, 0},
      {"FFFFFFFFFFFFFFFFFF", h, 4722366482869645213696.0, 18},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " kind " + std::to_string(static_cast<int>(c.kind)));
    const file_number r = file_number_read(std::string(c.text), c.kind);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.end, c.end);
    EXPECT_FALSE(r.out_of_range);
  }
}

// The text is not a C string: the bytes after n are never looked at, NUL ends a number.
TEST(file_number, reads_only_the_bytes_given) {
  const char text[] = "12345";
  EXPECT_EQ(file_number_read(text, 3, file_number_kind::decimal).value, 123.0);
  const std::string with_nul("4\0" "5", 3);
  EXPECT_EQ(file_number_read(with_nul, file_number_kind::integer).value, 4.0);
  EXPECT_EQ(file_number_read(nullptr, 4, file_number_kind::hex).value, 0.0);
  // "0x" at the end of the bytes given: the digit behind them does not make it a prefix.
  const file_number cut_prefix = file_number_read("0x1", 2, file_number_kind::hex);
  EXPECT_EQ(cut_prefix.value, 0.0);
  EXPECT_EQ(cut_prefix.end, 1u);
  EXPECT_EQ(file_number_read("12e5", 3, file_number_kind::decimal).value, 12.0);
}

TEST(file_number, magnitudes_beyond_a_double) {
  const file_number big = file_number_read(std::string("1e400"), file_number_kind::decimal);
  EXPECT_TRUE(big.out_of_range);
  EXPECT_EQ(big.value, 0.0);
  const file_number big_fraction =
      file_number_read(std::string("0.001e312"), file_number_kind::decimal);
  EXPECT_TRUE(big_fraction.out_of_range);
  const std::string digits(400, '9');
  EXPECT_TRUE(file_number_read(digits, file_number_kind::integer).out_of_range);
  EXPECT_TRUE(file_number_read(digits, file_number_kind::decimal).out_of_range);
  // Too small to represent: zero, valid.
  for (const char* tiny : {"1e-400", "0.0001e-330", "-5e-999999999"}) {
    SCOPED_TRACE(tiny);
    const file_number r = file_number_read(std::string(tiny), file_number_kind::decimal);
    EXPECT_FALSE(r.out_of_range);
    EXPECT_EQ(r.value, 0.0);
    EXPECT_EQ(r.end, std::string(tiny).size());
  }
  // Still in range although the digits alone or the exponent alone are not.
  EXPECT_EQ(file_number_read(std::string("1000e-3"), file_number_kind::decimal).value, 1.0);
  EXPECT_DOUBLE_EQ(file_number_read(digits + "e-400", file_number_kind::decimal).value, 1e0);
}

// A read asks for limit + 1 bytes: more than limit means the file goes on, and a number that
// reaches the cut may have been shortened by it.
TEST(file_number, a_number_the_limit_may_cut_is_not_trusted) {
  struct cut_case {
    std::string got;
    bool trusted;
    double value;
  };
  const cut_case cases[] = {
      {"21.5\n", true, 21.5},                        // shorter than the limit: all of it
      {"12345678901234567890", true, 12345678901234567890.0},  // exactly the limit, file ends
      {"21.5\n123456789012345X", true, 21.5},         // second line cut, the number is whole
      {"0.25 0.01 0.05 1/123 4567\n", true, 0.25},    // a first line longer than the limit
      {"12345678901234567890\n", true, 12345678901234567890.0},  // the line ends behind it
      {"12345678901234567890 ", true, 12345678901234567890.0},
      {"1234567890123456789.5", false, 0.0},           // the number reaches the cut
      {"123456789012345678901", false, 0.0},
      {"1.5e+3 is reached at 20", true, 1500.0},
      {"          1.5e+3456789", false, 0.0},          // the exponent runs into the cut
      {"  1.5 e            77", true, 1.5},
      {"\n\n123456789012345678901234", false, 0.0},    // the number begins before the cut
      {"                     7", false, 0.0},          // white space up to the cut
      {"text that is no number", true, 0.0},
      {"----------------------", false, 0.0},          // may still become a number
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.got);
    const tm_local::file_number_cut r = tm_local::file_number_read_cut(
        c.got.data(), c.got.size(), 20, tm_local::file_number_kind::decimal);
    EXPECT_EQ(r.trusted, c.trusted);
    EXPECT_EQ(r.number.value, c.value);
  }
  // Hexadecimal letters continue a hexadecimal number: "ff" before the cut is not trusted.
  const std::string hex = "0x12345678901234567ff";
  EXPECT_FALSE(tm_local::file_number_read_cut(hex.data(), hex.size(), 20,
                                              tm_local::file_number_kind::hex)
                   .trusted);
  EXPECT_TRUE(tm_local::file_number_read_cut(nullptr, 0, 20, tm_local::file_number_kind::decimal)
                  .trusted);
}

}  // namespace
