// Settings files: the line format, the byte-exact saved form, the store-the-default pattern,
// refusal of keys and values that would break the line format, and the atomic replacement.
#include "foundation/xq_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

namespace {

using namespace xqKIT;
using pairs = std::vector<std::pair<std::string, std::string>>;

using tm_test::get_file;
using tm_test::put_file;

using tm_test::list_dir;

// The parse tests compare position by position, so their expected lists must stand in the map's
// iteration order.
pairs as_pairs(const xq_str_map& m) { return pairs(m.begin(), m.end()); }

// ---- xq_cfg_parse ---------------------------------------------------------------------------
struct parse_case {
  const char* name;
  std::string text;
  pairs expected;
};

TEST(cfg_parse, line_format_table) {
  const std::vector<parse_case> cases = {
      {"first non-empty value wins", "A=1\nA=2", {{"A", "1"}}},
      {"empty value is replaced", "A=\nA=2", {{"A", "2"}}},
      {"key without = is empty, then replaced", "A\nA=3", {{"A", "3"}}},
      {"later bare key keeps value", "A=1\nA", {{"A", "1"}}},
      {"further = belong to value", "A=1=2", {{"A", "1=2"}}},
      {"comment only at first byte", "#A=1\n #A=1", {{" #A", "1"}}},
      {"nothing trimmed", "PORT = 5 \t", {{"PORT ", " 5 \t"}}},
      {"empty key", "=v", {{"", "v"}}},
      {"CR LF, LF, lone CR, blank lines", "a=1\r\nb=2\rc=3\n\n\r\r\nd=4\r",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"empty text", "", {}},
      {"only line ends and comments", "\r\n\n#x\r", {}},
      {"NUL is an ordinary byte", std::string("a=x\0y\nb=2", 9),
       {{"a", std::string("x\0y", 3)}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh map: the parser adds to what the map already holds and an earlier
    // non-empty value wins, so a shared map would let one row decide the next.
    xq_str_map m;
    xq_cfg_parse(c.text, m);
    EXPECT_EQ(as_pairs(m), c.expected) << c.name;
  }
}

// Entries already in the map act as if an earlier line had set them: A keeps "1", the empty B is
// filled with "3", and C is simply added.
TEST(cfg_parse, existing_entries_follow_repeated_key_rule) {
  xq_str_map m;
  m["A"] = "1";
  m["B"] = "";
  xq_cfg_parse("A=2\nB=3\nC=4", m);
  EXPECT_EQ(as_pairs(m), (pairs{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
}

TEST(str_map, value_of_absent_key_is_empty_and_not_inserted) {
  xq_str_map m;
  m["k"] = "v";
  EXPECT_EQ(m.value("k"), "v");
  EXPECT_EQ(m.value("x"), "");
  // The size proves that the lookup of "x" added no entry, which the index operator of a standard
  // map would have done.
  EXPECT_EQ(m.size(), 1u);
}

// The hexadecimal reading counts only where the decimal one yields 0. "A" has no decimal digits
// and so gives 10, "0x1F" stops after its 0 and gives 31, but "1F" already gives 1 in decimal and
// stays 1. Text that is valid in neither base gives 0.
TEST(strtoull, decimal_then_hexadecimal) {
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {"10", 10},   {"0x10", 16}, {"A", 10},   {"1A", 1},
      {"FF", 255},  {"0", 0},     {"0x1F", 31}, {"1F", 1},
      {"", 0},      {"zz", 0},    {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(xq_strtoull(c.first), c.second) << c.first;
}

// ---- xq_cfg: file name ------------------------------------------------------------------------
TEST(cfg_name, bare_name_lies_in_program_folder) {
  xq_cfg cfg("tm_cfg_test_absent.cfg");
  // The folder and the name are joined directly, so the folder text has to bring its own closing
  // slash.
  EXPECT_EQ(cfg.file_name(), xq_exe_dir() + "tm_cfg_test_absent.cfg");
}

TEST(cfg_name, name_with_slash_is_kept_and_none_uses_program_path) {
  tm_test::temp_dir dir;
  xq_cfg given(dir.file("x.cfg").c_str());
  EXPECT_EQ(given.file_name(), dir.file("x.cfg"));
  // A slash anywhere is enough to keep the name as given; the path need not be absolute, and the
  // folder need not exist.
  xq_cfg relative("sub/x.cfg");
  EXPECT_EQ(relative.file_name(), "sub/x.cfg");

  xq_cfg none;
  EXPECT_EQ(none.file_name(), xq_path_part(xq_exe_path(), ppDRIVE_DIR_NAME) + ".cfg");
}

// ---- xq_cfg: reading and saving ----------------------------------------------------------------
TEST(cfg_file, save_writes_sorted_lf_lines_only) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("all.cfg");
  // The input holds one case of each thing a save normalises: CR LF ends, a comment, a blank line,
  // a bare key and a repeated key.
  put_file(path, "b=2\r\n# note\r\n\r\nKEY\r\na=1\r\nb=3\r\n");
  xq_cfg cfg(path);
  EXPECT_EQ(cfg.value("b"), "2");
  EXPECT_EQ(cfg.value("KEY"), "");
  // Without a real change the save would leave the file alone, and the comparison below would see
  // the old bytes.
  ASSERT_TRUE(cfg.set_str("z", "9"));
  ASSERT_EQ(cfg.save(), 1);
  // Keys are ordered by byte value, so "KEY" precedes "a". The comment, the blank line and the
  // losing "b=3" are gone, and the bare key has gained its "=".
  EXPECT_EQ(get_file(path), "KEY=\na=1\nb=2\nz=9\n");
  EXPECT_FALSE(cfg.changed());
}

TEST(cfg_file, unchanged_object_does_not_touch_file) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("a.cfg");
  put_file(path, "b=2\r\na=1");
  xq_cfg cfg(path);
  // The store flag has no effect here because the key already has a non-empty value.
  EXPECT_EQ(cfg.get_str("a", "x", true), "1");
  EXPECT_TRUE(cfg.set_str("b", "2"));  // same bytes: no change
  EXPECT_FALSE(cfg.changed());
  EXPECT_EQ(cfg.save(), 1);
  // Any rewrite would have given "a=1\nb=2\n", so the unsorted CR LF text without a final line end
  // shows that nothing was written.
  EXPECT_EQ(get_file(path), "b=2\r\na=1");
}

TEST(cfg_file, store_flag_adds_missing_key_with_default) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("s.cfg");
  {
    xq_cfg cfg(path);
    EXPECT_EQ(cfg.get_int("X", 100, false), 100);
    // Having nothing to write counts as success, and no empty file is created for it.
    EXPECT_EQ(cfg.save(), 1);
    EXPECT_EQ(get_file(path), "<missing>");
  }
  xq_cfg cfg(path);
  EXPECT_EQ(cfg.get_int("X", 100, true), 100);
  EXPECT_EQ(cfg.get_str("S", "text", true), "text");
  EXPECT_EQ(cfg.get_double("D", 2, true), 2.0);
  EXPECT_EQ(cfg.save(), 1);
  // The order is that of the keys, not of the calls, and the whole number 2 is stored as "2.0".
  EXPECT_EQ(get_file(path), "D=2.0\nS=text\nX=100\n");
}

TEST(cfg_file, empty_value_counts_as_missing) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("e.cfg");
  put_file(path, "X=\nY=\n");
  xq_cfg cfg(path);
  // An empty value yields the default just as an absent key does. With the store flag the default
  // also replaces the empty text; Y, read without the flag, is saved as "Y=" again.
  EXPECT_EQ(cfg.get_int("X", 7, true), 7);
  EXPECT_EQ(cfg.get_str("Y", "d", false), "d");
  EXPECT_EQ(cfg.save(), 1);
  EXPECT_EQ(get_file(path), "X=7\nY=\n");
}

TEST(cfg_file, numbers_read_decimal_only) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("n.cfg");
  put_file(path, "h=0x10\nm=12abc\nneg= -5\nt=abc\nd=2.5x\n");
  xq_cfg cfg(path);
  // Reading stops at the "x", which leaves 0. The default 9 is not used, since it stands in only
  // for missing or empty values, not for text without a usable number; "abc" below gives 0 for the
  // same reason.
  EXPECT_EQ(cfg.get_int("h", 9, true), 0);
  EXPECT_EQ(cfg.get_int("m", 9, true), 12);
  // The parser keeps the blank after "=", so it is the number conversion that has to skip it.
  EXPECT_EQ(cfg.get_int("neg", 9, true), -5);
  EXPECT_EQ(cfg.get_int("t", 9, true), 0);
  EXPECT_EQ(cfg.get_double("d", 9, true), 2.5);
  EXPECT_FALSE(cfg.changed());  // the stored texts stay as they are
}

TEST(cfg_file, doubles_keep_one_decimal_digit) {
  tm_test::temp_dir dir;
  xq_cfg cfg(dir.file("d.cfg"));
  const std::vector<std::pair<double, const char*>> cases = {
      {2, "2.0"}, {3, "3.0"}, {0.125, "0.125"}, {0.25, "0.25"}, {1.05, "1.05"}, {-1.5, "-1.5"}};
  for (const auto& c : cases) {
    // Setting a key again replaces its value, unlike a repeated key in a file, so one key serves
    // all rows.
    ASSERT_TRUE(cfg.set_double("v", c.first));
    EXPECT_EQ(cfg.value("v"), c.second) << c.first;
  }
  cfg.set_int("i", -42);
  EXPECT_EQ(cfg.value("i"), "-42");
}

TEST(cfg_file, remove_of_absent_key_still_rewrites) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("r.cfg");
  put_file(path, "b=2\r\n");
  xq_cfg cfg(path);
  // Removing a key marks the object as changed even if the key was never there. The rewrite
  // becomes visible because it turns CR LF into LF.
  cfg.remove("nothing");
  EXPECT_TRUE(cfg.changed());
  EXPECT_EQ(cfg.save(), 1);
  EXPECT_EQ(get_file(path), "b=2\n");
  cfg.remove("b");
  EXPECT_EQ(cfg.save(), 1);
  // Removing the last key leaves an empty file in place; the file itself is not deleted.
  EXPECT_EQ(get_file(path), "");
}

TEST(cfg_file, empty_and_missing_files_give_empty_settings) {
  tm_test::temp_dir dir;
  put_file(dir.file("empty.cfg"), "");
  xq_cfg empty(dir.file("empty.cfg"));
  EXPECT_FALSE(empty.read_failed());
  EXPECT_EQ(empty.get_int("a", 5, false), 5);
  xq_cfg missing(dir.file("missing.cfg"));
  // A missing file is a normal start with no settings, not a read failure, so a later save may
  // create it.
  EXPECT_FALSE(missing.read_failed());
  EXPECT_EQ(missing.value("a"), "");
}

// ---- Refusal of texts that would add lines --------------------------------------------------
TEST(cfg_refuse, line_breaking_keys_and_values_change_nothing) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("u.cfg");
  put_file(path, "a=1\n");
  xq_cfg cfg(path);
  // CR is refused like LF because the parser ends a line at either. "=" is refused only in keys:
  // "x=y" with value "1" would be read back as key "x" with value "y=1".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"x\nadmin", "1"}, {"x\radmin", "1"}, {"x=y", "1"},
      {"a", "2\nadmin=1"}, {"a", "2\radmin=1"}, {"b", "\n"},
  };
  for (const auto& r : refused) EXPECT_FALSE(cfg.set_str(r.first, r.second)) << r.first;
  EXPECT_FALSE(cfg.set_int("k\n", 1));
  EXPECT_FALSE(cfg.set_double("k=", 1.0));
  EXPECT_EQ(cfg.get_str("q\nz", "d", true), "d");  // the default is returned, not stored
  EXPECT_FALSE(cfg.changed());
  // The refused values were aimed at this existing key, so its old value shows that a refusal
  // leaves the entry as it was.
  EXPECT_EQ(cfg.value("a"), "1");
  EXPECT_EQ(cfg.save(), 1);
  EXPECT_EQ(get_file(path), "a=1\n");

  // An "=" inside a value is fine: everything after the first "=" is the value.
  EXPECT_TRUE(cfg.set_str("b", "x=y"));
  EXPECT_EQ(cfg.save(), 1);
  EXPECT_EQ(get_file(path), "a=1\nb=x=y\n");
  // A second object reads the file anew, which shows that the value survives the round trip and
  // not just that it is held in memory.
  EXPECT_EQ(xq_cfg(path).value("b"), "x=y");
}

// A key whose first byte is "#" would be saved as a comment line and be gone after the next
// read; only the first byte counts, as in the file format.
TEST(cfg_refuse, comment_key_is_refused_and_blank_hash_key_survives_a_save) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("c.cfg");
  xq_cfg cfg(path);
  EXPECT_FALSE(cfg.set_str("#k", "v"));
  EXPECT_FALSE(cfg.set_str("#", ""));
  EXPECT_FALSE(cfg.set_int("#n", 1));
  EXPECT_EQ(cfg.get_str("#d", "x", true), "x");  // returned, not stored
  EXPECT_FALSE(cfg.changed());
  EXPECT_EQ(cfg.value("#k"), "");

  // The blank makes "#" the second byte, so the line is no comment; nothing trims the blank when
  // it is read back.
  EXPECT_TRUE(cfg.set_str(" #k", "v"));
  EXPECT_TRUE(cfg.set_str("k#", "w"));
  ASSERT_EQ(cfg.save(), 1);
  EXPECT_EQ(get_file(path), " #k=v\nk#=w\n");
  xq_cfg again(path);
  EXPECT_EQ(again.value(" #k"), "v");
  EXPECT_EQ(again.value("k#"), "w");
}

// ---- Atomic replacement ------------------------------------------------------------------------
TEST(cfg_save, replaces_file_instead_of_truncating_it) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("all.cfg");
  put_file(path, "a=1\n");
  // A reader that opened the old file keeps seeing the complete old content: the new settings
  // arrive as a different file, so no moment exists at which the file is empty or half written.
  const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  xq_cfg cfg(path);
  cfg.set_str("a", "2");
  ASSERT_EQ(cfg.save(), 1);
  // The zeroed buffer is larger than the four bytes expected, so a terminator follows them and the
  // string can be built from the bare pointer.
  char buf[16] = {};
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf), "a=1\n");
  ::close(old_fd);
  EXPECT_EQ(get_file(path), "a=2\n");
  std::vector<std::string> names;
  // The names are checked only if the folder can be listed; a leftover temporary file would show
  // up as a second entry.
  if (list_dir(dir.path(), names)) {
    EXPECT_EQ(names, std::vector<std::string>{"all.cfg"});
  }
}

TEST(cfg_save, keeps_permissions_and_follows_symlink) {
  tm_test::temp_dir dir;
  const std::string target = dir.file("users.cfg");
  const std::string link = dir.file("link.cfg");
  put_file(target, "u=1\n");
  // The mode is narrowed before the save, so a replacement file created with ordinary default
  // permissions would fail the check below.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  xq_cfg cfg(link);
  EXPECT_EQ(cfg.value("u"), "1");
  cfg.set_str("u", "2");
  ASSERT_EQ(cfg.save(), 1);
  struct stat st;
  // lstat examines the link itself, where stat would follow it. Renaming a new file onto the
  // link's path would have left a regular file here and the target unchanged.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(get_file(target), "u=2\n");
}

TEST(cfg_save, failed_write_keeps_changed_flag_for_retry) {
  tm_test::temp_dir dir;
  const std::string sub = dir.file("sub/");
  xq_cfg cfg(sub + "a.cfg");
  cfg.set_str("k", "v");
  EXPECT_EQ(cfg.save(), 0);  // the folder does not exist
  // The flag has to outlast the failure, because a save of an unchanged object writes nothing: the
  // second save below succeeds without another set_str.
  EXPECT_TRUE(cfg.changed());
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(cfg.save(), 1);
  EXPECT_EQ(get_file(sub + "a.cfg"), "k=v\n");
  std::vector<std::string> names;
  if (list_dir(sub, names)) {
    EXPECT_EQ(names, std::vector<std::string>{"a.cfg"});
  }
}

TEST(cfg_save, unreadable_settings_are_never_overwritten) {
  tm_test::temp_dir dir;
  // A folder in place of the file: it exists but yields no bytes.
  const std::string path = dir.file("all.cfg");
  // A folder cannot be read as a file even by root, whereas taking away read permission would not
  // stop root.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  put_file(path + "/keep", "x");
  xq_cfg cfg(path);
  // The default is stored in memory and marks the object as changed, so the save below has
  // something to write and its refusal comes from the failed read.
  EXPECT_EQ(cfg.get_int("port", 5, true), 5);
  EXPECT_EQ(cfg.save(), 0);
  EXPECT_TRUE(cfg.changed());
  EXPECT_EQ(get_file(path + "/keep"), "x");
}

TEST(file_replace, creates_new_file_with_exact_bytes) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("n.bin");
  // The length is given because the text holds a NUL, at which a plain C string would end after
  // "a".
  const std::string bytes("a\0b\r\n", 5);
  ASSERT_EQ(xq_file_replace(path, bytes.data(), bytes.size()), 1);
  EXPECT_EQ(get_file(path), bytes);
  // Zero bytes are valid content: the existing file is replaced by an empty one and the call
  // reports success.
  ASSERT_EQ(xq_file_replace(path, "", 0), 1);
  EXPECT_EQ(get_file(path), "");
  EXPECT_EQ(xq_file_replace(dir.file("no/such"), "x", 1), 0);
}

// The caller's check runs once the new file is complete; a refusal leaves the old file as it
// was and no new file behind.
TEST(file_replace, refused_check_keeps_old_file) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("m");
  put_file(path, "old");
  int asked = 0;
  // The result 2 sets a refusal by the check apart from a failure, which gives 0, and from a
  // completed replacement, which gives 1.
  EXPECT_EQ(xq_file_replace_if(path, "new", 3, [&] { ++asked; return false; }), 2);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(get_file(path), "old");
  std::vector<std::string> names;
  if (list_dir(dir.path(), names)) {
    EXPECT_EQ(names, std::vector<std::string>{"m"});
  }
  EXPECT_EQ(xq_file_replace_if(path, "new", 3, [&] { ++asked; return true; }), 1);
  // The counter carries on from the refused call, so 2 means that the check ran exactly once in
  // each call.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(get_file(path), "new");
}

}  // namespace
