// Traffic dump: the exact message lines of frames (marks, hexadecimal, the text form with its
// bullets), the dump levels, composed lines and the kind filter. Each log lies in a temporary
// folder; lines are compared after their 21-character time stamp, tag included.
#include "foundation/xq_log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/text_tools.h"
#include "foundation/xq_log.h"

using namespace xqKIT;

namespace {

// UTF-8 bytes of the one character that stands for an unprintable byte, so a single frame byte can
// take three bytes in the text line.
const std::string kBullet = "\xE2\x80\xA2";

class log_filter_test : public ::testing::Test {
protected:
  // The limit is far above what these tests write and no dated copies are asked for, so rotation
  // never disturbs the compared lines. EXPECT is used because the ASSERT macros return from the
  // function and do not compile in a constructor.
  log_filter_test() { EXPECT_TRUE(log_.open(dir_.file("dump.log"), 1000000, 0)); }

  // The lines written so far, each without its time stamp (so starting with the tag).
  std::vector<std::string> lines() { return tm_test::log_lines(log_.file_name()); }

  // Declared before the log so that it is destroyed after it: the log closes its file while the
  // folder still exists. The filter holds a pointer to the log and goes first.
  tm_test::temp_dir dir_;
  xq_log log_;
  xq_log_filter filter_;
};

// Direction 1 gives the mark "-->". 0x68 is the letter h, while 0x04 and 0x07 are control bytes
// and turn into bullets.
TEST_F(log_filter_test, dump_level3_received_frame_gives_text_then_hex_line) {
  const uint8_t frame[] = {0x68, 0x04, 0x07};
  filter_.set(&log_, -1, 0);
  filter_.dump(3, 1, frame, 3);
  EXPECT_EQ(lines(), (std::vector<std::string>{" | MES | --> h" + kBullet + kBullet,
                                               " | MES | --> 68 04 07"}));
}

// Three calls leave two lines: level 0 writes nothing, level 1 the hexadecimal line, level 2 the
// text line. Level 3 in the test above writes both, text first.
TEST_F(log_filter_test, dump_levels_select_the_lines) {
  const uint8_t frame[] = {0xAB, 0x41};
  filter_.set(&log_, -1, 0);
  filter_.dump(0, 0, frame, 2);
  filter_.dump(1, 0, frame, 2);
  filter_.dump(2, 0, frame, 2);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{" | MES | <== AB 41", " | MES | <== " + kBullet + "A"}));
}

TEST_F(log_filter_test, dump_text_bullets_control_and_high_bytes_only) {
  struct row {
    uint8_t byte;
    std::string shown;
  };
  // The rows stand on both sides of each border: 0x14 is the last low byte replaced and 0x15
  // passes through, 0x7F passes and 0x80 is replaced.
  const row rows[] = {{0x00, kBullet}, {0x0A, kBullet}, {0x14, kBullet}, {0x15, "\x15"},
                      {0x20, " "},     {0x7E, "~"},     {0x7F, "\x7F"},  {0x80, kBullet},
                      {0xC3, kBullet}, {0xFF, kBullet}};
  filter_.set(&log_, -1, 0);
  for (const row& r : rows) filter_.dump_text(0, &r.byte, 1);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), sizeof(rows) / sizeof(rows[0]));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], " | MES | <== " + rows[i].shown) << "byte " << int(rows[i].byte);
}

TEST_F(log_filter_test, zero_length_frame_gives_the_mark_alone) {
  filter_.set(&log_, -1, 0);
  filter_.dump(3, 0, nullptr, 0);
  // The text line keeps the blank after its mark; in the hexadecimal line the blank belongs to the
  // byte that follows, so without bytes there is none.
  EXPECT_EQ(lines(), (std::vector<std::string>{" | MES | <== ", " | MES | <=="}));
}

TEST_F(log_filter_test, long_frame_hex_line_has_no_length_limit) {
  std::vector<uint8_t> frame(300);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  filter_.set(&log_, -1, 0);
  filter_.dump_hex(1, frame.data(), 300);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  // Nine characters of tag, " | MES | ", are skipped, so offsets below count from the mark.
  const std::string hex = got[0].substr(9);
  // Three characters of mark plus a blank and two digits for each of 300 bytes: 3 + 3 * 300 = 903.
  EXPECT_EQ(hex.size(), 903u);
  EXPECT_EQ(hex.substr(0, 15), "--> 00 01 02 03");
  // The fill wraps at 256, so the last four bytes, 296 to 299, hold 0x28 to 0x2B.
  EXPECT_EQ(hex.substr(hex.size() - 12), " 28 29 2A 2B");
  EXPECT_EQ(hex.substr(3 + 3 * 0xFF, 3), " FF");
}

TEST_F(log_filter_test, without_log_nothing_is_written) {
  const uint8_t frame[] = {1, 2, 3};
  filter_.set(nullptr, -1, 0);
  filter_.dump(3, 1, frame, 3);
  filter_.dump_hex(1, frame, 3);
  filter_.dump_text(1, frame, 3);
  filter_.line_begin(1);
  filter_.line_flush();
  EXPECT_TRUE(lines().empty());
}

TEST_F(log_filter_test, composed_line_carries_mark_and_blank) {
  filter_.set(&log_, -1, 0);
  filter_.line_begin(1);
  EXPECT_EQ(filter_.direction(), 1);
  filter_.line() += "I(0,0) C_IC_NA_1";
  filter_.line_flush();
  filter_.line_begin(0);
  EXPECT_EQ(filter_.direction(), 0);
  filter_.line() += "S(3)";
  filter_.line_flush();
  // Assigning the text directly leaves out line_begin. The later mark is put in front of what is
  // already there and adds no blank, hence "-->tail".
  filter_.line() = "tail";
  filter_.mark(1);
  filter_.line_flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{" | MES | --> I(0,0) C_IC_NA_1", " | MES | <== S(3)",
                                               " | MES | -->tail"}));
}

TEST_F(log_filter_test, enabled_needs_log_and_shared_kind_bit) {
  struct row {
    bool with_log;
    int32_t mask;
    int32_t kind;
    bool expected;
  };
  const row rows[] = {
      {false, -1, -1, false},
      {true, -1, -1, true},
      {true, 0, -1, false},
      {true, static_cast<int32_t>(0x80000001u), 1, true},
      {true, static_cast<int32_t>(0x80000001u), 2, false},
      {true, static_cast<int32_t>(0x80000001u), static_cast<int32_t>(0x80000000u), true},
      {true, 3, 0, false},
  };
  for (const row& r : rows) {
    filter_.set(r.with_log ? &log_ : nullptr, r.mask, 0);
    filter_.set_kind(r.kind);
    EXPECT_EQ(filter_.enabled(), r.expected) << r.mask << " " << r.kind;
  }
}

TEST_F(log_filter_test, set_replaces_or_drops_the_work_buffer) {
  EXPECT_EQ(filter_.buffer(), nullptr);
  filter_.set(&log_, 1, 10);
  ASSERT_NE(filter_.buffer(), nullptr);
  EXPECT_EQ(filter_.buffer_size(), 10);
  // Touches the last byte of the new buffer, so a block smaller than the reported size can show up
  // under a memory checker.
  filter_.buffer()[9] = 'x';
  filter_.set(&log_, 1, 300);
  EXPECT_EQ(filter_.buffer_size(), 300);
  filter_.buffer()[299] = 'y';
  // Size 0 drops the buffer but keeps the log and mask given in the same call.
  filter_.set(&log_, 1, 0);
  EXPECT_EQ(filter_.buffer(), nullptr);
  EXPECT_EQ(filter_.buffer_size(), 0);
  EXPECT_EQ(filter_.log(), &log_);
  EXPECT_EQ(filter_.mask(), 1);
}

}  // namespace
