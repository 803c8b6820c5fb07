// The "ntpq -p" peer table reader: header and separator, tally codes (a blank tally keeps the
// remote name whole), the reference identifier without its dots, the limits of 30 peers, 100
// tokens and 30 characters, a last line cut by the read limit, and the column numbers with their
// minute, hour and day units.
#include <gtest/gtest.h>

#include <string>

#include "devices/local/ntpq_table.h"

using tm_local::ntpq_number;
using tm_local::ntpq_table;
using tm_local::ntpq_table_parse;

namespace {

// The table as ntpq 4.2 prints it, written by hand.
const char* const k_header =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "==============================================================================\n";

// Passes the exact byte count, so the empty text case reaches the parser as length 0. Set cut to
// true when the text stands for a read that stopped at its limit and may end inside a line.
ntpq_table parse(const std::string& text, bool cut = false) {
  ntpq_table t;
  ntpq_table_parse(text.data(), text.size(), cut, t);
  return t;
}

TEST(ntpq_table, header_tally_and_columns) {
  const ntpq_table t = parse(std::string(k_header) +
                             "*ntp1.example.ne .GPS.            1 u   5m   64  377    0.512   -0.031   0.007\n"
                             "+10.0.0.2        192.168.1.1      2 u   2h   64  377    1.201    0.402   0.110\n"
                             " 10.0.0.3        .INIT.          16 u    -   64    0    0.000    0.000   0.000\n"
                             "o127.127.28.0    .SHM.            0 l   1d   16  377    0.000   12.250   3.000\n"
                             "#peer4           .PPS.            0 l   12   16  377    0.000    0.001   0.002\n"
                             "xpeer5           .FALS.           3 u   12   64  377    5.000    0.001   0.002\n");
  // ASSERT rather than EXPECT, because the indexed reads below would run past the end of a shorter
  // vector.
  ASSERT_EQ(t.columns.size(), 10u);
  EXPECT_EQ(t.columns[0], "remote");
  EXPECT_EQ(t.columns[4], "when");
  EXPECT_EQ(t.columns[9], "jitter");
  ASSERT_EQ(t.peers.size(), 6u);
  struct row {
    int tally;
    const char* remote;
    const char* refid;
  };
  // Expected codes are '*' 1, '+' 2, 'o' 3 and '#' 4. Both a blank and 'x' give 0, yet the 'x' is
  // still taken off the name, so "xpeer5" becomes "peer5".
  const row rows[] = {{1, "ntp1.example.ne", "GPS"}, {2, "10.0.0.2", "192.168.1.1"},
                      {0, "10.0.0.3", "INIT"},       {3, "127.127.28.0", "SHM"},
                      {4, "peer4", "PPS"},           {0, "peer5", "FALS"}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.peers[i].tally, rows[i].tally);
    EXPECT_EQ(t.peers[i].tokens[0], rows[i].remote);
    EXPECT_EQ(t.peers[i].refid(), rows[i].refid);
    EXPECT_EQ(t.peers[i].tokens.size(), 10u);
  }
  // The tally takes no token of its own, so a token and its header column share an index: token 4
  // is "when". Tokens keep the printed text; "5m" is not converted here, and the dots go only in
  // what refid() returns.
  EXPECT_EQ(t.peers[0].tokens[4], "5m");
  EXPECT_EQ(t.peers[0].tokens[1], ".GPS.");
}

// Peers count only after a line of '=' signs, and the first empty or blank line after them ends
// the table. The column names come from the very first line, so a leading line feed leaves 0
// columns and 0 peers.
TEST(ntpq_table, structure_cases) {
  struct row {
    const char* name;
    std::string text;
    bool cut;
    size_t columns;
    size_t peers;
  };
  // Ends with its own line feed, so cases can append it whole. An unfinished "*b .GPS. 1" after it
  // is dropped when cut is true, leaving 1 peer, while a similar unfinished line with cut false
  // still counts.
  const std::string p = "*a .GPS. 1 u 5 64 377 0.1 0.2 0.3\n";
  const row rows[] = {
      {"empty text", "", false, 0, 0},
      {"empty first line", "\n" + std::string(k_header) + p, false, 0, 0},
      {"header without separator", "     remote refid st\n" + p, false, 3, 0},
      {"header only", k_header, false, 10, 0},
      {"last line without line feed", std::string(k_header) + "*a .GPS. 1", false, 10, 1},
      {"last line cut by the limit", std::string(k_header) + p + "*b .GPS. 1", true, 10, 1},
      {"whole lines, cut at a line end", std::string(k_header) + p, true, 10, 1},
      {"empty line ends the table", std::string(k_header) + p + "\n" + p, false, 10, 1},
      {"blank line ends the table", std::string(k_header) + p + "   \n" + p, false, 10, 1},
      {"separator with CR before LF is not one", "remote refid\r\n====\r\n" + p, false, 2, 0},
      {"lines before the separator are passed over",
       "remote refid\nnoise line\n=====\n" + p, false, 2, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const ntpq_table t = parse(r.text, r.cut);
    EXPECT_EQ(t.columns.size(), r.columns);
    EXPECT_EQ(t.peers.size(), r.peers);
  }
}

// The first 30 peers are kept and the rest ignored. Names start at 1, so index 29 holds "peer30".
TEST(ntpq_table, at_most_thirty_peers) {
  std::string text = k_header;
  for (int i = 1; i <= 35; ++i) {
    text += "+peer" + std::to_string(i) + " .GPS. 1 u 5 64 377 0.1 0.2 0.3\n";
  }
  const ntpq_table t = parse(text);
  ASSERT_EQ(t.peers.size(), 30u);
  EXPECT_EQ(t.peers[29].tokens[0], "peer30");
}

TEST(ntpq_table, token_limits) {
  // The tally does not use up the 30 characters: 40 letters after '*' leave 30, not 29. The line
  // has 121 tokens, the name and the numbers 0 to 119; token k holds number k - 1, so the last one
  // kept, token 99, is "98".
  std::string line = "*" + std::string(40, 'r');
  for (int i = 0; i < 120; ++i) line += " " + std::to_string(i);
  const ntpq_table t = parse(std::string(k_header) + line + "\n");
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(t.peers[0].tokens.size(), 100u);
  EXPECT_EQ(t.peers[0].tokens[0], std::string(30, 'r'));
  EXPECT_EQ(t.peers[0].tokens[99], "98");
}

// Only dots at the ends are removed, however many and even on one side alone; inner dots stay, so
// an IPv4 address survives. A token of nothing but dots gives an empty identifier.
TEST(ntpq_table, refid_dots) {
  struct row {
    const char* token;
    const char* refid;
  };
  const row rows[] = {{".GPS.", "GPS"}, {"..X..", "X"}, {"GPS", "GPS"}, {"....", ""},
                      {"1.2.3.4", "1.2.3.4"}, {".LOCL", "LOCL"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.token);
    const ntpq_table t = parse(std::string(k_header) + "*a " + r.token + " 1\n");
    ASSERT_EQ(t.peers.size(), 1u);
    EXPECT_EQ(t.peers[0].refid(), r.refid);
  }
}

// Results are in seconds for the units m, h and d, with the number read from the longest valid
// start of the token. "2e+1m" is 20 * 60 = 1200, while "1e" has no exponent digits and stays 1.
// Other trailing text is ignored, as in "5s" and "12abc". Text without a number gives 0, and so
// does overflow, even when only the unit causes it: 1e305 fits a double, but times 86400 it does
// not.
TEST(ntpq_table, column_numbers) {
  struct row {
    const char* token;
    double value;
  };
  const row rows[] = {
      {"5m", 300},       {"2h", 7200},     {"1d", 86400},     {"17", 17},
      {"0m", 0},         {"-", 0},         {"u", 0},          {"", 0},
      {"-0.031", -0.031}, {"+1.5", 1.5},   {"377", 377},      {".5", 0.5},
      {"3.", 3},         {"1e3", 1000},    {"1e", 1},         {"2e+1m", 1200},
      {"inf", 0},        {"nan", 0},       {"0x10", 0},       {"12abc", 12},
      {"1.5m", 90},      {"-2h", -7200},   {"5s", 5},
      {"1e999", 0},      {"1e305d", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.token);
    EXPECT_DOUBLE_EQ(ntpq_number(r.token), r.value);
  }
}

}  // namespace
