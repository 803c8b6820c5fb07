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
using tm_local::file_number_whole_lines;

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

// A read asks for limit + 1 bytes: more than limit means the file goes on and the last line of
// the first limit bytes may be cut.
TEST(file_number, a_cut_last_line_is_not_parsed) {
  struct lines_case {
    std::string got;
    size_t whole;
  };
  const lines_case cases[] = {
      {"21.5\n", 5},                     // shorter than the limit: all of it
      {"12345678901234567890", 20},      // exactly the limit, file ends there
      {"21.5\n123456789012345X", 5},     // second line cut
      {"1234567890123456789\nX", 20},    // the line end is the last byte within the limit
      {"12345678901234567890\n", 20},    // the line ends right behind the limit
      {"12345678901234567890\r", 20},
      {"123456789012345678901", 0},      // one line longer than the limit: nothing
      {"1\r2\r345678901234567890", 4},
  };
  for (const lines_case& c : cases) {
    SCOPED_TRACE(c.got);
    EXPECT_EQ(file_number_whole_lines(c.got.data(), c.got.size(), 20), c.whole);
  }
  EXPECT_EQ(file_number_whole_lines(nullptr, 0, 20), 0u);
}

}  // namespace
