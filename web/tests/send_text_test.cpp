// The texts of the command sub-protocol: the frame of a command as it arrives piece by piece,
// the decimal fields with their overflow check, the payload fields, the names a request may
// give, the log tail as the live view shows it, and the backup percentage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/tm_ws_send_text.h"

namespace {

using st = tm_send_frame_state;

TEST(send_text, frame_states_from_what_has_arrived) {
  struct row {
    std::string text;
    size_t pos;
    st state;
    std::string word;
    int64_t length;
    size_t payload_pos;
  };
  const std::string big_header = "s*" + std::string(300, 'w');
  const std::vector<row> rows = {
      {"s*", 2, st::waiting_header, "", 0, 0},
      {"s*send", 2, st::waiting_header, "", 0, 0},
      {"s*send$1", 2, st::waiting_header, "", 0, 0},
      {"s*send$12", 2, st::waiting_header, "", 0, 0},
      {"s*send$3#", 2, st::waiting_payload, "send", 3, 9},
      {"s*send$3#ab", 2, st::waiting_payload, "send", 3, 9},
      {"s*send$3#abc", 2, st::complete, "send", 3, 9},
      // more than announced: complete, the rest is the caller's to drop
      {"s*send$3#abcdef", 2, st::complete, "send", 3, 9},
      {"s*log$0#", 2, st::complete, "log", 0, 8},
      // the first "#" ends the length, also when the payload holds more of them
      {"s*send$4#g#h#", 2, st::complete, "send", 4, 9},
      // the word runs to the first "$"; a later "$" belongs to the length field
      {"s*a$b$2#xy", 2, st::invalid, "", 0, 0},
      {"s*$2#xy", 2, st::complete, "", 2, 5},
      // negative, empty, signed or not decimal lengths
      {"s*send$-1#", 2, st::invalid, "", 0, 0},
      {"s*send$#", 2, st::invalid, "", 0, 0},
      {"s*send$+3#abc", 2, st::invalid, "", 0, 0},
      {"s*send$ 3#abc", 2, st::invalid, "", 0, 0},
      {"s*send$3x#abc", 2, st::invalid, "", 0, 0},
      // digits that do not fit
      {"s*send$99999999999999999999#", 2, st::invalid, "", 0, 0},
      {"s*send$4611686018427387904#", 2, st::invalid, "", 0, 0},
      {"s*send$4611686018427387903#", 2, st::waiting_payload, "send", INT64_C(4611686018427387903), 27},
      // a "#" in front of the "$": no length can follow any more
      {"s*se#nd$3#abc", 2, st::invalid, "", 0, 0},
      {"s*send#3$abc", 2, st::invalid, "", 0, 0},
      // a "#" in the session id is in front of the position
      {"s#x*send$1#a", 4, st::invalid, "", 0, 0},
      // an endless header is not waited for
      {big_header, 2, st::invalid, "", 0, 0},
      {"s*" + std::string(200, 'w'), 2, st::waiting_header, "", 0, 0},
  };
  for (const row& r : rows) {
    const tm_send_frame f = tm_send_parse_frame(r.text, r.pos);
    EXPECT_EQ(static_cast<int>(f.state), static_cast<int>(r.state)) << r.text.substr(0, 40);
    if (r.state == st::invalid || r.state == st::waiting_header) continue;
    EXPECT_EQ(f.word, r.word) << r.text;
    EXPECT_EQ(f.length, r.length) << r.text;
    EXPECT_EQ(f.payload_pos, r.payload_pos) << r.text;
    EXPECT_EQ(f.arrived, r.text.size() - r.payload_pos) << r.text;
  }
}

TEST(send_text, a_frame_split_anywhere_is_complete_only_at_its_end) {
  const std::string whole = "sid_1*send$13#get#conf.xml#";
  const size_t pos = 6;
  for (size_t cut = pos; cut < whole.size(); ++cut) {
    const tm_send_frame f = tm_send_parse_frame(whole.substr(0, cut), pos);
    EXPECT_NE(static_cast<int>(f.state), static_cast<int>(st::complete)) << cut;
    EXPECT_NE(static_cast<int>(f.state), static_cast<int>(st::invalid)) << cut;
  }
  EXPECT_EQ(static_cast<int>(tm_send_parse_frame(whole, pos).state), static_cast<int>(st::complete));
}

TEST(send_text, fields_end_at_hash_and_never_past_the_end) {
  const std::string text = "get#CFG#a.cfg#12";
  size_t pos = 0;
  std::string f;
  ASSERT_TRUE(tm_send_next_field(text, pos, text.size(), f));
  EXPECT_EQ(f, "get");
  ASSERT_TRUE(tm_send_next_field(text, pos, text.size(), f));
  EXPECT_EQ(f, "CFG");
  // the end bounds the search: the "#" behind "a.cfg" lies outside
  size_t bounded = pos;
  EXPECT_FALSE(tm_send_next_field(text, bounded, pos + 3, f));
  EXPECT_EQ(bounded, pos);
  ASSERT_TRUE(tm_send_next_field(text, pos, text.size(), f));
  EXPECT_EQ(f, "a.cfg");
  EXPECT_FALSE(tm_send_next_field(text, pos, text.size(), f));
  EXPECT_EQ(f, "a.cfg");
  size_t far = 1000;
  EXPECT_FALSE(tm_send_next_field(text, far, 5000, f));
  size_t empty_at = 0;
  ASSERT_TRUE(tm_send_next_field(std::string("#x"), empty_at, 2, f));
  EXPECT_EQ(f, "");
  EXPECT_EQ(empty_at, 1u);
}

TEST(send_text, names_with_a_parent_component_or_a_nul_are_refused) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"a.xml", true},      {"sub/a.xml", true}, {"..a", true},     {"a..", true},
      {"a/..b/c", true},    {"...", true},       {"..", false},     {"../a", false},
      {"a/..", false},      {"a/../b", false},   {"/..", false},    {"a//../b", false},
      {"", true},
      // a NUL byte: the file opened would not be the name checked
      {std::string("a\0", 2), false}, {std::string("users.xml\0.txt", 14), false},
      {std::string("\0", 1), false},
  };
  for (const auto& r : rows) EXPECT_EQ(tm_send_name_safe(r.first), r.second) << r.first;
}

TEST(send_text, log_tail_as_the_live_view_shows_it) {
  const std::string ya = "\xD1\x8F";  // a two-byte character
  struct row {
    std::string tail;
    std::string shown;
  };
  const std::vector<row> rows = {
      // no LF at all: nothing is sent
      {"", ""},
      {"half a line", ""},
      {std::string("\x8F") + "abc", ""},
      // a valid first line stays
      {"end of line\nnext", "end of line\nnext"},
      {"\nline", "\nline"},
      // the cut went through a character: the broken first line goes, up to its LF
      {"\x8F" "bc\nline " + ya, "\nline " + ya},
      {"\x8F\n", "\n"},
      // NUL bytes become "#" (also before the first line is judged)
      {std::string("a\0b\nc\0d", 7), "a#b\nc#d"},
      // runs that are not UTF-8 are taken as CP1251
      {"ok\n\xCF\xF0\xE8\xE2\xE5\xF2", "ok\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ok\nx\xC0y " + ya, "ok\nx\xD0\x90y " + ya},
      // a first line in CP1251 is not valid UTF-8 either
      {"\xCF\xF0\xE8\nz", "\nz"},
  };
  for (const row& r : rows) EXPECT_EQ(tm_send_clean_log_tail(r.tail), r.shown) << r.tail;
}

TEST(send_text, backup_percentage) {
  struct row {
    int64_t done, count;
    int remaining, total;
    int64_t percent;
  };
  const std::vector<row> rows = {
      {0, 1, 100, 100, 0},
      {0, 1, 0, 100, 100},
      {0, 1, 50, 100, 50},
      {0, 2, 50, 100, 25},
      {1, 2, 50, 100, 75},
      {1, 2, 0, 100, 100},
      {2, 3, 2, 3, 66 + 11},
      // large page counts do not overflow
      {0, 1, 0, 2147483647, 100},
      // more than 255 files: the count does not wrap
      {0, 256, 0, 10, 0},
      {128, 256, 0, 10, 50},
      {299, 300, 0, 10, 99},
      {255, 300, 5, 10, 85},
      {100000, 200000, 0, 1, 50},
      // remaining outside 0..total, done beyond count: within 0..100 all the same
      {0, 1, -5, 10, 100},
      {0, 1, 20, 10, 0},
      {5, 2, 0, 10, 100},
      // nothing to divide by, nothing to show
      {5, 0, 1, 10, -1},
      {0, 1, 0, 0, -1},
      {0, 1, 0, -3, -1},
      {-1, 1, 0, 10, -1},
      {0, -1, 0, 10, -1},
      {INT64_MAX, INT64_MAX, 0, 10, -1},
  };
  for (const row& r : rows)
    EXPECT_EQ(tm_send_backup_percent(r.done, r.count, r.remaining, r.total), r.percent)
        << r.done << "/" << r.count << " " << r.remaining << "/" << r.total;
}

}  // namespace
