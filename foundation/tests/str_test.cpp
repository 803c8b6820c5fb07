// Text and number helpers: bounded formatting, number texts, rounding, and the search, cut,
// split and replace operations, driven by tables of cases.
#include "foundation/xq_str.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace xqKIT;

namespace {

using strings = std::vector<std::string>;

// With size 10 eight characters survive, then the terminator, so one byte of the buffer goes
// unused. With size 1 there is room for the terminator alone.
TEST(format, snprintf_keeps_at_most_size_minus_two_characters) {
  char buf[10];
  std::memset(buf, 'Z', sizeof buf);
  xq_snprintf(buf, 10, "%s", "abcdefghijklmnopqrst");
  EXPECT_STREQ(buf, "abcdefgh");
  char one[1] = {'Z'};
  xq_snprintf(one, 1, "%d", 5);
  EXPECT_EQ(one[0], 0);
  char fits[10];
  EXPECT_STREQ(xq_snprintf(fits, sizeof fits, "%d-%s", 12, "ab"), "12-ab");
}

TEST(format, format_variants_cut_at_their_limits) {
  std::string r;
  char buf[6];
  EXPECT_EQ(xq_format(r, buf, sizeof buf, "%s", "abcdefgh"), "abcd");
  // The limit counts like a buffer size: 10 leaves 8 characters, just as the 6-byte buffer above
  // leaves 4.
  EXPECT_EQ(xq_format_alloc(r, 10, "%s", "abcdefghijklmno"), "abcdefgh");
  EXPECT_EQ(xq_format_safe(r, "%s", std::string(400, 'x').c_str()).size(), 253u);
  EXPECT_EQ(xq_format_safe(r, "%d %s", 7, "ok"), "7 ok");
}

TEST(numbers, integer_texts) {
  // The smallest value is written as a subtraction because 2147483648 does not fit an int and the
  // minus sign is not part of the literal.
  EXPECT_EQ(xq_int_to_str(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(int_to_string(42), "42");
  EXPECT_EQ(xq_uint_to_str(4294967295u), "4294967295");
  EXPECT_EQ(xq_int64_to_str(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(xq_uint64_to_str(18446744073709551615ULL), "18446744073709551615");
}

TEST(numbers, double_to_str_drops_trailing_zeros) {
  // The seventh decimal is rounded into the sixth, and a fraction of zeros goes together with its
  // point, so 2.0 gives "2".
  EXPECT_EQ(xq_double_to_str(0.1234567), "0.123457");
  EXPECT_EQ(xq_double_to_str(2.0), "2");
  EXPECT_EQ(xq_double_to_str(-0.5), "-0.5");
  EXPECT_EQ(xq_double_to_str(100.0), "100");
}

TEST(numbers, double_to_text_table) {
  struct row {
    double v;
    // How many characters after the whole part survive the removal of zeros, the point included:
    // 3.0 gives "3" for 0, "3." for 1 and "3.0" for 2.
    int keep;
    const char* out;
  };
  const row rows[] = {
      {2.5, 2, "2.5"},     {3.0, 2, "3.0"},   {3.0, 0, "3"},          {3.0, 1, "3."},
      {100.0, 0, "100"},   {100.0, 2, "100.0"}, {0.001, 0, "0.001"},  {-1.25, 0, "-1.25"},
      {0.0, 2, "0.0"},     {12.3456789012, 2, "12.3456789012"},       {1e-11, 2, "0.0"},
  };
  for (const auto& r : rows) EXPECT_EQ(xq_double_to_text(r.v, r.keep), r.out) << r.v << " " << r.keep;
}

TEST(numbers, trim_number_only_touches_texts_with_a_separator) {
  // Without a separator the zeros belong to the number, so "100" stays. A comma counts as a
  // separator too, and one left bare at the end is removed.
  const std::pair<const char*, const char*> rows[] = {
      {"100", "100"}, {"1,500", "1,5"}, {"2.000", "2"}, {"0.0", "0"}, {"10.", "10"}, {"", ""}};
  for (const auto& r : rows) {
    std::string s = r.first;
    xq_trim_number(s);
    EXPECT_EQ(s, r.second) << r.first;
  }
}

TEST(numbers, grouped_thousands) {
  // Grouping happens only when the formatted text has a decimal point, which becomes a comma. The
  // minus sign is not counted as a digit, so -123456.25 gets one space, not two.
  EXPECT_EQ(xq_number_grouped(1234567.5, "%.1f"), "1 234 567,5");
  EXPECT_EQ(xq_number_grouped(-123456.25, "%.2f"), "-123 456,25");
  EXPECT_EQ(xq_number_grouped(123.5, "%.1f"), "123,5");
  EXPECT_EQ(xq_number_grouped(1234.0, "%.0f"), "1234");  // no separator: not grouped
  EXPECT_EQ(xq_number_grouped(-1234.5, "%.1f"), "-1 234,5");
}

TEST(numbers, round_half_away_from_zero) {
  struct row {
    double x;
    int n;
    double out;
  };
  // A negative n rounds left of the point: -1250 at -2 is -12.5 hundreds, which goes away from
  // zero to -13 and gives -1300.
  const row rows[] = {{1.25, 1, 1.3}, {-1.25, 1, -1.3}, {1234, -2, 1200}, {0, 3, 0},
                      {2.5, 0, 3},    {-2.5, 0, -3},    {1.2345, 2, 1.23}, {-1250, -2, -1300}};
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(xq_round(r.x, r.n), r.out) << r.x << " " << r.n;
}

// Rounding gives bit for bit what the power of ten computed by pow gives, at every precision.
TEST(numbers, round_equals_the_pow_form_at_every_precision) {
  const double xs[] = {0.1, 1.0 / 3, -2.675, 123456.789, 1e-7, -9.87654321e12, 0.5, 7.0};
  // Powers of ten above 10^22 have no exact double, so the range runs past that point, where a
  // power built another way could differ from pow in its last bit.
  for (int n = -4; n <= 25; ++n) {
    const double d = std::pow(10.0, n);
    for (double x : xs) {
      const double expected = x > 0 ? std::floor(x * d + 0.5) / d : std::ceil(x * d - 0.5) / d;
      // The comparison is exact on purpose; a tolerance would hide a difference in the last bit.
      EXPECT_EQ(xq_round(x, n), expected) << x << " " << n;
    }
  }
}

TEST(numbers, decimal_text_table) {
  using w = xq_whole_range;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double two_170 = 1496577676626844588240573268701473812127674924007424.0;
  struct row {
    double value;
    int decimals;
    w whole;
    // Upper bound on the length of the text; npos means no bound.
    size_t max_chars;
    const char* text;
  };
  const size_t any = std::string::npos;
  // With no decimals the fraction is dropped, so 2.7 gives "2" and -0.5 gives "0" without a sign.
  // With decimals the value is rounded first: -2.25 at one decimal gives "-2.3". NaN and both
  // infinities give "0".
  const row rows[] = {
      {2.7, 0, w::saturate, any, "2"},
      {-2.7, -1, w::saturate, any, "-2"},
      {-0.5, 0, w::saturate, any, "0"},
      {2.5, 2, w::saturate, any, "2.5"},
      {1.0, 3, w::saturate, any, "1"},
      {-2.25, 1, w::saturate, any, "-2.3"},
      {1.23456789, 9, w::saturate, any, "1.234568"},  // "%f" keeps six decimals
      {nan, 2, w::saturate, any, "0"},
      {inf, 0, w::every_digit, any, "0"},
      {-inf, 3, w::every_digit, any, "0"},
      // The 64-bit range: 2^63 saturates or keeps its digits; -2^63 itself still fits.
      {9223372036854775808.0, 0, w::saturate, any, "9223372036854775807"},
      {9223372036854775808.0, 0, w::every_digit, any, "9223372036854775808"},
      {-9223372036854775808.0, 0, w::saturate, any, "-9223372036854775808"},
      {-18446744073709551616.0, 0, w::saturate, any, "-9223372036854775808"},
      {-18446744073709551616.0, 0, w::every_digit, any, "-18446744073709551616"},
      // 2^210: 64 digits, more than any short fixed buffer holds.
      {1645504557321206042154969182557350504982735865633579863348609024.0, 0, w::every_digit,
       any, "1645504557321206042154969182557350504982735865633579863348609024"},
      // 2^170 with decimals: every digit, or the first 48 characters.
      {two_170, 2, w::saturate, any, "1496577676626844588240573268701473812127674924007424"},
      {two_170, 2, w::saturate, 48, "149657767662684458824057326870147381212767492400"},
      {12.5, 2, w::saturate, 4, "12.5"},
      {12.25, 2, w::saturate, 4, "12.2"},  // cut before the trailing zeros go
  };
  for (const row& r : rows) {
    EXPECT_EQ(xq_decimal_text(r.value, r.decimals, r.whole, r.max_chars), r.text)
        << r.value << " " << r.decimals;
  }
}

TEST(replace, all_next_and_chars) {
  std::string s = "aaa";
  // Inserted text is not searched again; otherwise replacing "a" by "aa" would never end. An empty
  // search text changes nothing.
  xq_str_replace_all(s, "a", "aa");
  EXPECT_EQ(s, "aaaaaa");
  s = "x.y.z";
  xq_str_replace_all(s, "", "!");
  EXPECT_EQ(s, "x.y.z");
  xq_str_replace_all(s, ".", "::");
  EXPECT_EQ(s, "x::y::z");

  s = "a-b-c";
  // pos is both the start of the search and its result: the hit at 1 plus two inserted characters
  // gives 3, the next hit at 4 gives 6, and no hit gives -1 with the text unchanged.
  int pos = 0;
  xq_str_replace_next(s, "-", "+=", pos);
  EXPECT_EQ(s, "a+=b-c");
  EXPECT_EQ(pos, 3);
  xq_str_replace_next(s, "-", "+=", pos);
  EXPECT_EQ(pos, 6);
  xq_str_replace_next(s, "-", "+=", pos);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(s, "a+=b+=c");

  s = "a/b\\c:d";
  xq_str_replace_chars(s, "/\\:", '_');
  EXPECT_EQ(s, "a_b_c_d");
}

TEST(cut_block, removes_blocks_in_a_loop_and_unterminated_only_when_asked) {
  std::string s = "a/*x*/b/*y*/c";
  // Each call cuts one block and leaves pos where the search goes on; the call that finds no
  // further block sets it to -1 and ends the loop.
  int pos = 0;
  while (pos >= 0) xq_str_cut_block(s, pos, "/*", "*/", false);
  EXPECT_EQ(s, "abc");

  s = "keep // tail";
  pos = 0;
  xq_str_cut_block(s, pos, "//", "\n", false);
  EXPECT_EQ(s, "keep // tail");
  EXPECT_EQ(pos, -1);
  pos = 0;
  // With the flag set, a block without an end mark is cut to the end of the text. pos becomes -1
  // here too, so a loop still ends.
  xq_str_cut_block(s, pos, "//", "\n", true);
  EXPECT_EQ(s, "keep ");
  EXPECT_EQ(pos, -1);
}

TEST(between, forward_and_backward) {
  const std::string s = "x[ab]y[cd]";
  int pos = 0;
  EXPECT_EQ(xq_str_between(s, pos, "[", "]"), "ab");
  // pos moves just behind the end mark: the first "]" is at 4, so the search goes on at 5. After
  // the last mark pos equals the text length, which is still a valid start.
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(xq_str_between(s, pos, "[", "]"), "cd");
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(xq_str_between(s, pos, "[", "]"), "");
  EXPECT_EQ(pos, -1);

  // Backwards the start mark is found first (at or before pos), then the end mark before it.
  const std::string b = "a(xy)b(zw)";
  pos = static_cast<int>(b.size()) - 1;
  EXPECT_EQ(xq_str_between_back(b, pos, ')', '('), "zw");
  // Going backwards, pos stops on the opening mark itself, at 6 and then 1, so the next search
  // starts there and moves left.
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(xq_str_between_back(b, pos, ')', '('), "xy");
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(xq_str_between_back(b, pos, ')', '('), "");
  EXPECT_EQ(pos, -1);
}

TEST(token, walks_delimited_parts) {
  const std::string s = "a,b";
  int pos = 0;
  EXPECT_EQ(xq_str_token(s, pos, ",", false), "a");
  EXPECT_EQ(pos, 2);
  // No delimiter follows "b", so without the flag the rest is not returned and pos stays at 2. The
  // same call with the flag then takes the rest as the last part.
  EXPECT_EQ(xq_str_token(s, pos, ",", false), "");
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(xq_str_token(s, pos, ",", true), "b");
  EXPECT_GT(pos, static_cast<int>(s.size()) - 1);
  EXPECT_EQ(xq_str_token(s, pos, ",", true), "");

  const std::string t = "k::v::";
  pos = 0;
  EXPECT_EQ(xq_str_token(t, pos, "::", false), "k");
  EXPECT_EQ(xq_str_token(t, pos, "::", false), "v");
  EXPECT_EQ(pos, 6);
  // An empty result can mean an empty last part or the end of the text, so the text alone does not
  // tell a caller which one it was.
  EXPECT_EQ(xq_str_token(t, pos, "::", true), "");
}

TEST(split, by_text_and_by_any_character) {
  strings parts;
  xq_split("a;;b", parts, ";", false);
  EXPECT_EQ(parts, (strings{"a", "b"}));
  parts.clear();
  // The flag keeps empty parts, including the one behind a trailing delimiter.
  xq_split("a;;b", parts, ";", true);
  EXPECT_EQ(parts, (strings{"a", "", "b"}));
  parts.clear();
  xq_split("x<>y<>", parts, "<>", true);
  EXPECT_EQ(parts, (strings{"x", "y", ""}));
  // Parts are appended to what the vector already holds, hence the clear() calls between the other
  // cases. Splitting by any character treats a run of separators as one and yields no empty parts.
  parts = {"kept"};
  xq_split_any("  a , b", parts, " ,");
  EXPECT_EQ(parts, (strings{"kept", "a", "b"}));
  parts.clear();
  xq_split_any(" ,, ", parts, " ,");
  EXPECT_TRUE(parts.empty());
}

TEST(count, non_overlapping) {
  // The search resumes behind each hit, so "aaaa" holds two, not three. An empty pattern counts as
  // zero.
  EXPECT_EQ(xq_str_count("aaaa", "aa"), 2);
  EXPECT_EQ(xq_str_count("abc", ""), 0);
  EXPECT_EQ(xq_str_count("a.b.c", "."), 2);
}

TEST(placeholders, filled_once_by_name_from_the_start_position) {
  std::string s = "%a% and %b% and %a%";
  // Name and value alternate up to the closing null. Each pair is used for one occurrence only, so
  // the second %a% stays.
  const char* pairs[] = {"%a%", "1", "%b%", "two", nullptr};
  EXPECT_EQ(xq_fill_placeholders(0, s, pairs), 0);
  EXPECT_EQ(s, "1 and two and %a%");

  s = "%a% %a%";
  const char* from3[] = {"%a%", "x", nullptr};
  // Position 3 lies behind the first %a%, which is therefore left alone.
  xq_fill_placeholders(3, s, from3);
  EXPECT_EQ(s, "%a% x");

  s = "%a%";
  // A name without a value is reported as 1 and leaves the text untouched.
  const char* odd[] = {"%a%", nullptr};
  EXPECT_EQ(xq_fill_placeholders(0, s, odd), 1);
  EXPECT_EQ(s, "%a%");
}

TEST(escape, percent_backslash_and_json) {
  std::string s = "50% of %d";
  xq_escape_percent(s);
  EXPECT_EQ(s, "50%% of %%d");
  s = "a\\b";
  xq_escape_backslash(s);
  EXPECT_EQ(s, "a\\\\b");

  std::string j = "\\n";  // a backslash followed by n, not a line feed
  EXPECT_EQ(xq_json_escape(j), "\\\\n");
  // The escape empties its argument, so a caller that still needs the raw text must copy it first.
  EXPECT_TRUE(j.empty());
  j = "q\"\b\f\n\r\tz";
  EXPECT_EQ(xq_json_escape(j), "q\\\"\\b\\f\\n\\r\\tz");
}

TEST(trim, one_character_and_character_sets) {
  std::string s = "xxaxx";
  xq_trim_left_char(s, 'x');
  EXPECT_EQ(s, "axx");
  xq_trim_right_char(s, 'x');
  EXPECT_EQ(s, "a");
  s = "xxx";
  xq_trim_right_char(s, 'x');
  EXPECT_EQ(s, "");
  s = " \t a \r\n";
  // The second argument is a set of characters, not a prefix: blanks and tabs go in whatever order
  // they stand.
  xq_trim_left_chars(s, " \t");
  EXPECT_EQ(s, "a \r\n");
  xq_trim_right_chars(s, " \r\n");
  EXPECT_EQ(s, "a");
  EXPECT_EQ(xq_to_lower("AbC-1"), "abc-1");
  EXPECT_EQ(xq_to_upper("aBc-1"), "ABC-1");
}

TEST(c_buf, set_and_free) {
  char* p = nullptr;
  // The length is explicit and a terminator is added behind the copied characters. Length 0 frees
  // the old buffer and leaves null, and a null pointer may be set again.
  xq_cbuf_set(p, "hello", 3);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "hel");
  xq_cbuf_set(p, "x", 0);
  EXPECT_EQ(p, nullptr);
  xq_cbuf_set(p, "ab", 2);
  xq_cbuf_free(p);
  EXPECT_EQ(p, nullptr);
}

TEST(concat, joins_skips_empty_and_stays_in_bounds) {
  char buf[16];
  EXPECT_STREQ(xq_str_concat(buf, sizeof buf, {"ab", "", nullptr, "cd"}), "abcd");
  char* end = xq_str_concat(buf, sizeof buf, {"ab", "c"}, true);
  // With the flag the result points at the terminator instead of the start, so more text can be
  // appended from there.
  EXPECT_EQ(end, buf + 3);
  EXPECT_EQ(*end, 0);
  char small[4];
  // Of the four bytes one is kept for the terminator, so three characters fit.
  EXPECT_STREQ(xq_str_concat(small, sizeof small, {"abcdef"}), "abc");
}

TEST(com_params, text_of_serial_settings) {
  EXPECT_EQ(xq_com_params_text(9600, 8, 0, 0), "9600 8N1");
  EXPECT_EQ(xq_com_params_text(19200, 7, 2, 2), "19200 7E2");
  // The stop value is a code, not a count: 0 is one bit, 1 is one and a half, 2 is two. Unknown
  // parity and stop codes each show as a dash.
  EXPECT_EQ(xq_com_params_text(115200, 8, 4, 1), "115200 8S1.5");
  EXPECT_EQ(xq_com_params_text(1200, 8, 9, 7), "1200 8--");
}

TEST(str, parse_decimal_with_overflow_check) {
  struct row {
    std::string text;
    int64_t max;
    bool ok;
    int64_t value;
  };
  // The limit is inclusive, and signs and blanks are refused. The 20-digit row is INT64_MAX with a
  // zero appended, so it overflows in the multiplication by ten, while the row before it exceeds
  // the limit only by its last digit.
  const std::vector<row> rows = {
      {"0", 100, true, 0},
      {"007", 100, true, 7},
      {"100", 100, true, 100},
      {"101", 100, false, 0},
      {"", 100, false, 0},
      {"-1", 100, false, 0},
      {"1 ", 100, false, 0},
      {"9223372036854775807", INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MAX, false, 0},
      {"92233720368547758070", INT64_MAX, false, 0},
      {"2147483648", 2147483647, false, 0},
  };
  for (const row& r : rows) {
    // No row yields -5, so finding it afterwards proves that a refused text leaves the output
    // untouched.
    int64_t v = -5;
    EXPECT_EQ(xq_parse_decimal(r.text, r.max, v), r.ok) << r.text;
    EXPECT_EQ(v, r.ok ? r.value : -5) << r.text;
  }
}

}  // namespace
