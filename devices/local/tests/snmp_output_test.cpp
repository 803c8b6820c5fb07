// The snmpget output reader: "identifier = number" lines as "-On -OQ" prints them, values that
// are no number, lines without "=", the 100-character token, the 1000-line limit, an empty line
// ending the text and a last line cut by the read limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/local/snmp_output.h"

using tm_local::snmp_line;
using tm_local::snmp_output_parse;

namespace {

// Each test hands a text to the parser through this helper and compares the lines that come back,
// so a case needs only a string and, where the read limit matters, the cut flag. The flag defaults
// to false, which means the text is complete and an unterminated last line still counts. The tests
// share no state and can run in any order.
std::vector<snmp_line> parse(const std::string& text, bool cut = false) {
  return snmp_output_parse(text.data(), text.size(), cut);
}

TEST(snmp_output, lines_of_one_answer) {
  // The output of "snmpget -On -OQ" for three objects, written by hand.
  const std::vector<snmp_line> l = parse(
      ".1.3.6.1.2.1.1.7.0 = 79\n"
      ".1.3.6.1.2.1.1.99.0 = No Such Object available on this agent at this OID\n"
      ".1.3.6.1.2.1.2.2.1.10.1 = 4294967295\n");
  // The count is asserted before indexing, since a shorter result would make l[2] read past the
  // end of the vector.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].oid, ".1.3.6.1.2.1.1.7.0");
  EXPECT_TRUE(l[0].has_value);
  EXPECT_EQ(l[0].value, 79);
  EXPECT_EQ(l[1].oid, ".1.3.6.1.2.1.1.99.0");
  EXPECT_FALSE(l[1].has_value);
  // A line without a number is still returned, with value 0, so only has_value tells it from a
  // real 0.
  EXPECT_EQ(l[1].value, 0);
  EXPECT_TRUE(l[2].has_value);
  // This is 2^32 - 1, which a double holds exactly, so an exact comparison works; a signed 32-bit
  // value could not hold it.
  EXPECT_EQ(l[2].value, 4294967295.0);
}

TEST(snmp_output, one_line_cases) {
  struct row {
    const char* name;
    std::string line;
    size_t lines;
    const char* oid;
    bool has_value;
    double value;
  };
  // The identifier runs up to the first blank, so "a =42" gives "a" and 42, while "a=5" is all
  // identifier with no "=" after it.
  const row rows[] = {
      {"plain", "a = 42", 1, "a", true, 42},
      {"no blanks round =", "a =42", 1, "a", true, 42},
      {"blank before = only", "a = -1.5e2", 1, "a", true, -150},
      {"leading blanks", "   a = 3", 1, "a", true, 3},
      {"tabs", "a\t=\t7", 1, "a", true, 7},
      {"CR at the end", "a = 8\r", 1, "a", true, 8},
      {"number with a tail", "a = 12 packets", 1, "a", true, 12},
      {"number glued to a tail", "a = 12abc", 1, "a", true, 12},
      {"quoted text", "a = \"text\"", 1, "a", false, 0},
      {"typed value (no -OQ)", "a = INTEGER: 5", 1, "a", false, 0},
      {"inf is no number", "a = inf", 1, "a", false, 0},
      {"beyond a double is no number", "a = 1e999", 1, "a", false, 0},
      {"hex is read as its 0", "a = 0x1F", 1, "a", true, 0},
      {"no =", "a 5", 1, "a", false, 0},
      {"token alone", "a", 1, "a", false, 0},
      {"= glued to the token", "a=5", 1, "a=5", false, 0},
      {"nothing after =", "a = ", 1, "a", false, 0},
      {"blank line", "   ", 0, "", false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<snmp_line> l = parse(r.line + "\n");
    ASSERT_EQ(l.size(), r.lines);
    // A blank line yields no entry, so l[0] must not be touched.
    if (r.lines == 0) continue;
    EXPECT_EQ(l[0].oid, r.oid);
    EXPECT_EQ(l[0].has_value, r.has_value);
    EXPECT_DOUBLE_EQ(l[0].value, r.value);
  }
}

TEST(snmp_output, a_long_token_is_cut_and_finds_no_equals) {
  // The first 100 of the 120 digits become the identifier; the next character is another "1", not
  // "=", so the 5 is never reached.
  const std::string oid(120, '1');
  const std::vector<snmp_line> l = parse(oid + " = 5\n");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].oid, std::string(100, '1'));
  EXPECT_FALSE(l[0].has_value);
  // Exactly 100 characters are whole.
  const std::vector<snmp_line> m = parse(std::string(100, '2') + " = 5\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].has_value);
}

TEST(snmp_output, text_structure) {
  struct row {
    const char* name;
    std::string text;
    bool cut;
    size_t lines;
  };
  // The flag drops only an unterminated last line: "a = 1\nb = 2" gives 2 lines without it and 1
  // with it.
  const row rows[] = {
      {"empty", "", false, 0},
      {"last line without line feed", "a = 1\nb = 2", false, 2},
      {"last line cut by the limit", "a = 1\nb = 2", true, 1},
      {"cut at a line end", "a = 1\nb = 2\n", true, 2},
      {"empty line ends the text", "a = 1\n\nb = 2\n", false, 1},
      {"leading empty line", "\na = 1\n", false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(parse(r.text, r.cut).size(), r.lines);
  }
}

TEST(snmp_output, at_most_a_thousand_lines) {
  std::string text;
  // The names run from o0 to o1004, so keeping the first 1000 makes o999 the last.
  for (int i = 0; i < 1005; ++i) text += "o" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  const std::vector<snmp_line> l = parse(text);
  ASSERT_EQ(l.size(), 1000u);
  EXPECT_EQ(l.back().oid, "o999");
  // Lines without a token count against the limit too.
  std::string blanks;
  // Each line needs its blank, because an empty line would end the text and the limit would not be
  // tested.
  for (int i = 0; i < 1000; ++i) blanks += " \n";
  EXPECT_TRUE(parse(blanks + "a = 1\n").empty());
}

}  // namespace
