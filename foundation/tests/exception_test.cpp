// Exception texts, errno text, trimming and the self-removing temporary file.
#include "foundation/xq_exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "testkit/temp_dir.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

using namespace xqKIT;

namespace {

TEST(exception, what_returns_the_message) {
  const xq_exception e("broken");
  EXPECT_STREQ(e.what(), "broken");
  EXPECT_EQ(e.message(), "broken");
}

TEST(exception, backtrace_variant_appends_the_backtrace_text_without_separator) {
  try {
    throw xq_exception_backtrace(xq_strerror(22));
  } catch (const xq_exception& e) {
    // The number stands in hexadecimal and then in decimal, so 22 gives "16 (22)"; the backtrace
    // text follows the system's message directly.
    const std::string expected =
        std::string(". strerror: 16 (22) ") + std::strerror(22) + "xq_backtrace not supported";
    EXPECT_EQ(e.message(), expected);
  }
}

TEST(exception, errno_text_uses_the_current_errno) {
  // errno is set right before the call because other library calls may change it; ENOENT is 2,
  // which reads the same in both bases.
  errno = ENOENT;
  const std::string t = xq_errno_text();
  EXPECT_EQ(t, std::string(". strerror: 2 (2) ") + std::strerror(ENOENT));
}

TEST(exception, plain_json_and_lua_exceptions_hold_their_text) {
  EXPECT_EQ(xq_exception_json("obj_begin: '{' not found").message(), "obj_begin: '{' not found");
  EXPECT_STREQ(xq_exception_lua("bad").what(), "bad");
}

TEST(trim, removes_set_characters_at_both_ends) {
  struct row {
    const char* in;
    const char* set;
    const char* out;
  };
  // Only the ends are cut: the blank inside "a b" stays. A string made wholly of set characters
  // becomes empty, and an empty set removes nothing.
  const row rows[] = {{"  a b  ", " ", "a b"},
                      {"\t\r\nx\n", "\t\r\n ", "x"},
                      {"xxxx", "x", ""},
                      {"", " ", ""},
                      {"abc", "", "abc"}};
  for (const auto& r : rows) {
    std::string s = r.in;
    xq_trim(s, r.set);
    EXPECT_EQ(s, r.out) << '"' << r.in << '"';
  }
}

TEST(temp_file, removes_the_file_at_scope_end_and_ignores_a_missing_one) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("t");
  // The file must exist first, or its absence after the guard's block would prove nothing. The
  // guard has its own braces so that its destructor has run by then.
  ASSERT_EQ(xq_file_write_str(path, "x", false), 1);
  { xq_temp_file guard(path); }
  EXPECT_FALSE(xq_file_exists(path));
  { xq_temp_file guard(dir.file("never-made")); }  // no crash, nothing reported
  { xq_temp_file empty; }
}

}  // namespace
