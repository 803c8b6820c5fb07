// The numbering of the configuration copies: names, numbers read back, the next number, the
// kept-copies bound and how many of the oldest copies a save removes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/tm_ws_conf_text.h"

namespace {

// Numbers are padded with zeros to at least six digits and never cut, so 1000000 simply gives a
// seven-digit name. A negative number is written as 0.
TEST(conf_text, copy_name_and_number_round_trip) {
  struct row {
    int64_t number;
    const char* name;
  };
  const std::vector<row> rows = {
      {1, "000001conf.xml"},       {13, "000013conf.xml"},     {999999, "999999conf.xml"},
      {1000000, "1000000conf.xml"}, {0, "000000conf.xml"},     {-5, "000000conf.xml"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(tm_conf_copy_name(r.number), r.name) << r.number;
    // The -5 row is checked in one direction only: its name holds 000000, which reads back as 0
    // and not as -5.
    if (r.number >= 0) {
      EXPECT_EQ(tm_conf_copy_number(std::string("/x/confs/") + r.name), r.number);
    }
  }
}

// The rows fix the longest run that still counts: twelve digits are read in full, while the
// thirteen of 1000000000000 already give 0.
TEST(conf_text, number_of_a_name_reads_the_leading_digits_only) {
  struct row {
    const char* path;
    int64_t number;
  };
  const std::vector<row> rows = {
      {"000010conf.xml", 10},
      {"/a/b/000042conf.xml", 42},
      {"/a/12/conf.xml", 0},               // digits of the folder do not count
      {"myconf.xml", 0},                   // no digits: 0, and the next copy is 1
      {"12abcconf.xml", 12},
      {"99999999999999999999conf.xml", 0},  // too long a run reads as 0, never overflows
      {"999999999999conf.xml", 999999999999LL},
      {"1000000000000conf.xml", 0},
      {"", 0},
  };
  for (const row& r : rows) EXPECT_EQ(tm_conf_copy_number(r.path), r.number) << r.path;
}

// The next number is the one read from the last copy's path plus one, so an empty path, read as 0,
// starts the numbering at 1.
TEST(conf_text, next_number_follows_the_last_copy) {
  EXPECT_EQ(tm_conf_next_number(""), 1);
  EXPECT_EQ(tm_conf_next_number("/c/000010conf.xml"), 11);
  EXPECT_EQ(tm_conf_next_number("/c/myconf.xml"), 1);
  EXPECT_EQ(tm_conf_copy_name(tm_conf_next_number("/c/000010conf.xml")), "000011conf.xml");
}

// A listed name must end in exactly "conf.xml", case included, and must not start with a dot;
// digits in front are not required.
TEST(conf_text, listing_takes_files_ending_conf_xml) {
  struct row {
    const char* name;
    bool listed;
  };
  const std::vector<row> rows = {
      {"000001conf.xml", true}, {"conf.xml", true},         {"xconf.xml", true},
      {"000001conf.xml.tmp", false}, {"000001conf.XML", false}, {".000001conf.xml", false},
      {"onf.xml", false},       {"", false},                {"000001conf_back.xml", false},
  };
  for (const row& r : rows) EXPECT_EQ(tm_conf_copy_listed(r.name), r.listed) << r.name;
}

// The default must come out as 10 kept copies, which the ten-copy example of the save test relies
// on.
TEST(conf_text, max_back_is_held_between_10_and_100) {
  struct row {
    int value;
    int kept;
  };
  const std::vector<row> rows = {{0, 10},   {-7, 10},  {3, 10},   {9, 10},   {10, 10}, {11, 11},
                                 {50, 50},  {100, 100}, {101, 100}, {500, 100}, {k_conf_max_back_default, 10}};
  for (const row& r : rows) EXPECT_EQ(tm_conf_max_back(r.value), r.kept) << r.value;
}

// Room is made for the copy about to be written: count + 1 - kept, not below 0 and at most 100 per
// save. Kept is max_back after its bounds, so {150, 500} gives 150 + 1 - 100 = 51 and {10, 3}
// gives 10 + 1 - 10 = 1. {1000, 10} would give 991 and stops at 100.
TEST(conf_text, a_save_removes_the_oldest_until_the_new_copy_makes_the_maximum) {
  struct row {
    size_t count;
    int max_back;
    size_t removed;
  };
  const std::vector<row> rows = {
      {0, 10, 0},    {9, 10, 0},    {10, 10, 1},  {11, 10, 2},  {10, 3, 1},   {9, 3, 0},
      {20, 50, 0},   {50, 50, 1},   {100, 500, 1}, {99, 500, 0}, {150, 500, 51},
      {1000, 10, 100}, {111, 10, 100}, {109, 10, 100}, {108, 10, 99},
  };
  for (const row& r : rows)
    EXPECT_EQ(tm_conf_copies_to_remove(r.count, r.max_back), r.removed)
        << r.count << " copies, max " << r.max_back;
  // Ten copies numbered 1..10 with the default: one goes, the next is 11, ten remain.
  std::vector<std::string> copies;
  for (int i = 1; i <= 10; ++i) copies.push_back(tm_conf_copy_name(i));
  const size_t n = tm_conf_copies_to_remove(copies.size(), k_conf_max_back_default);
  // Erasing from the front removes the oldest copies only because the list is in ascending number
  // order.
  copies.erase(copies.begin(), copies.begin() + static_cast<long>(n));
  copies.push_back(tm_conf_copy_name(tm_conf_next_number(copies.back())));
  // A wrong size ends the test here, before front() and back() could be called on an empty list.
  ASSERT_EQ(copies.size(), 10u);
  EXPECT_EQ(copies.front(), "000002conf.xml");
  EXPECT_EQ(copies.back(), "000011conf.xml");
}

}  // namespace

namespace {

// The check log's file stays one file name in the volatile log folder whatever the user's name.
TEST(conf_text, check_log_file_name_cannot_leave_its_folder) {
  struct row {
    const char* user;
    const char* file;
  };
  // Both slashes become "_" and a colon becomes ".", while dots stay: "../x" turns into ".._x",
  // where the dots no longer name a parent folder.
  const std::vector<row> rows = {
      {"admin", "admin_test_2612271340_05123.log"},
      {"../x", ".._x_test_2612271340_05123.log"},
      {"a/b/../../c", "a_b_.._.._c_test_2612271340_05123.log"},
      {"op:x", "op.x_test_2612271340_05123.log"},
      {"a\\b", "a_b_test_2612271340_05123.log"},
  };
  for (const row& r : rows) {
    const std::string file = tm_conf_check_log_file(r.user, "2612271340_05123");
    EXPECT_EQ(file, r.file) << r.user;
    EXPECT_EQ(file.find('/'), std::string::npos) << r.user;
  }
}

}  // namespace
