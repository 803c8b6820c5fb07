// Files and paths: reading, writing and appending whole files, the size-capped append, copying,
// comparing, reading at an offset, modification times and truncation, path parts, and folder
// creation, each on a temporary folder.
#include "foundation/xq_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

using namespace xqKIT;

namespace {

// The last dot of the last name starts the extension, so "arch.tar.gz" gives ".gz". A dot that
// begins the name does not count, which keeps ".profile" whole, and neither does one in a folder
// name, as in "/a.b/c". A part that is absent comes back as an empty string.
TEST(path_part, table) {
  struct row {
    const char* path;
    int flags;
    const char* out;
  };
  const row rows[] = {
      {"/usr/bin/tool.cfg", ppDIR, "/usr/bin/"},
      {"/usr/bin/tool.cfg", ppNAME, "tool"},
      {"/usr/bin/tool.cfg", ppEXT, ".cfg"},
      {"/usr/bin/tool.cfg", ppNAME_EXT, "tool.cfg"},
      {"/usr/bin/tool.cfg", ppDRIVE_DIR_NAME, "/usr/bin/tool"},
      {"/usr/bin/tool.cfg", ppDRIVE, ""},
      {"/etc/.profile", ppEXT, ""},
      {"/etc/.profile", ppNAME, ".profile"},
      {"/a.b/c", ppEXT, ""},
      {"/a.b/c", ppNAME, "c"},
      {"arch.tar.gz", ppEXT, ".gz"},
      {"arch.tar.gz", ppDRIVE_DIR, ""},
      {"dir/", ppNAME_EXT, ""},
      {"", ppDRIVE_DIR_NAME | ppEXT, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(xq_path_part(r.path, r.flags), r.out) << r.path << " " << r.flags;
}

TEST(path_ops, parent_tail_up_and_separators) {
  EXPECT_EQ(xq_path_parent("/a/b/c"), "/a/b/");
  EXPECT_EQ(xq_path_parent("/a/b/c/"), "/a/b/");
  EXPECT_EQ(xq_path_parent("/a"), "/");
  EXPECT_EQ(xq_path_parent("name"), "");
  EXPECT_EQ(xq_path_parent(""), "");

  // The number says how many folders to keep in front of the last name. Asking for more than there
  // are gives the whole path without its leading separator, so 5 gives the same as 2 here.
  EXPECT_EQ(xq_path_tail("/a/b/c", 0), "c");
  EXPECT_EQ(xq_path_tail("/a/b/c", 1), "b/c");
  EXPECT_EQ(xq_path_tail("/a/b/c", 2), "a/b/c");
  EXPECT_EQ(xq_path_tail("/a/b/c", 5), "a/b/c");
  EXPECT_EQ(xq_path_tail("x/y", 3), "x/y");

  // Counting starts at the parent: 0 gives "/a/b/", and each further step drops one more folder.
  // Step 2 reaches "/", and step 3 has nothing left and gives an empty string.
  EXPECT_EQ(xq_path_up("/a/b/c", 0), "/a/b/");
  EXPECT_EQ(xq_path_up("/a/b/c", 1), "/a/");
  EXPECT_EQ(xq_path_up("/a/b/c", 2), "/");
  EXPECT_EQ(xq_path_up("/a/b/c", 3), "");
  EXPECT_EQ(xq_path_up("", 0), "");

  std::string p;
  // Adding to an empty path makes it the root "/", so a caller with an optional folder has to test
  // for empty first. A second add or strip changes nothing here.
  xq_path_add_sep(p);
  EXPECT_EQ(p, "/");
  p = "/x";
  xq_path_add_sep(p);
  xq_path_add_sep(p);
  EXPECT_EQ(p, "/x/");
  xq_path_strip_sep(p);
  EXPECT_EQ(p, "/x");
  xq_path_strip_sep(p);
  EXPECT_EQ(p, "/x");
}

TEST(file_io, write_read_size_exists) {
  tm_test::temp_dir dir;
  const std::string f = dir.file("data.bin");
  const std::string content("ab\0cd", 5);
  ASSERT_EQ(xq_file_write_str(f, content, true), 1);
  EXPECT_TRUE(xq_file_exists(f));
  EXPECT_TRUE(xq_dir_exists(dir.path()));
  EXPECT_EQ(xq_file_size(f), 5);
  struct stat st;
  EXPECT_TRUE(xq_file_stat(f, st));
  EXPECT_EQ(st.st_size, 5);

  std::string text = "old";
  EXPECT_EQ(xq_file_read_str(f, text), 5);
  EXPECT_EQ(text, content);  // NUL bytes kept
  EXPECT_EQ(xq_file_read_str(f, text, 2), 2);
  EXPECT_EQ(text, "ab");

  char buf[10];
  // Each call starts at the beginning of the file, so the second one gets all 5 bytes, not the 2
  // after the first 3. A missing file gives 0, not a negative number.
  EXPECT_EQ(xq_file_read(f, buf, 3), 3);
  EXPECT_EQ(xq_file_read(f, buf, 10), 5);
  EXPECT_EQ(xq_file_read(dir.file("missing"), buf, 10), 0);

  ASSERT_EQ(xq_file_write_str(f, "z", false), 1);  // replaces the old content
  EXPECT_EQ(xq_file_size(f), 1);
}

// With nothing read, the caller's string keeps its old text, for a missing file as for an empty
// one. The result has to be checked before the text is used; xq_file_size tells the two cases
// apart, with -1 for a missing file.
TEST(file_io, read_str_of_short_missing_and_empty_files) {
  tm_test::temp_dir dir;
  ASSERT_EQ(xq_file_write_str(dir.file("two"), "xy", false), 1);
  std::string text = "keep";
  EXPECT_EQ(xq_file_read_str(dir.file("two"), text, 5), 2);
  EXPECT_EQ(text, "xy");
  text = "keep";
  EXPECT_EQ(xq_file_read_str(dir.file("missing"), text), 0);
  EXPECT_EQ(text, "keep");
  ASSERT_EQ(xq_file_write(dir.file("empty"), "", 0, false), 1);
  EXPECT_EQ(xq_file_read_str(dir.file("empty"), text), 0);
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(xq_file_size(dir.file("missing")), -1);
  struct stat st;
  EXPECT_FALSE(xq_file_stat(dir.file("missing"), st));
}

TEST(file_io, write_into_missing_folder_fails) {
  tm_test::temp_dir dir;
  EXPECT_EQ(xq_file_write_str(dir.file("no/such/file"), "x", false), 0);
  EXPECT_EQ(xq_file_append(dir.file("no/such/file"), "x", 1, false), 0);
}

// A full device: the write is buffered, so the failure appears only at flush or close; it must
// still be reported.
TEST(file_io, delayed_write_error_is_reported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(xq_file_write_str("/dev/full", "data", false), 0);
  EXPECT_EQ(xq_file_write_str("/dev/full", "data", true), 0);
}

// The names in a folder but "." and "..".
std::vector<std::string> names_in(const std::string& folder) {
  // The order is whatever the folder listing gives, so a comparison with more than one name has to
  // sort first.
  std::vector<std::string> names;
  tm_test::list_dir(folder, names);
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission bits with set-user, set-group and
  // sticky. A failed stat gives 0, which matches none of the modes tested below.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(file_write_atomic, whole_new_content_exact_mode_and_no_temporary_left) {
  tm_test::temp_dir dir;
  const std::string f = dir.file("conf.cfg");
  const std::string big(300000, 'n');
  struct row {
    std::string old_content;  // empty: no old file
    std::string content;
    mode_t mode;
  };
  const std::vector<row> rows = {
      {"", "first", 0644},
      {"a much longer old content than the new one", "short", 0600},
      {"x", big, 0640},
      {"old", std::string("nul\0inside", 10), 0644},
      {"old", "", 0600},
  };
  // the mode is set exactly, whatever the umask
  struct umask_kept {
    // With this umask a plain create with 0644 would end as 0600, so the mode check can tell an
    // exact mode from a masked one. The umask belongs to the whole process; the destructor puts it
    // back even when an ASSERT leaves the test early.
    mode_t old = ::umask(077);
    ~umask_kept() { ::umask(old); }
  } kept;
  for (const row& r : rows) {
    SCOPED_TRACE(r.content.substr(0, 20));
    ::unlink(f.c_str());
    if (!r.old_content.empty()) {
      ASSERT_EQ(xq_file_write_str(f, r.old_content, false), 1);
    }
    ASSERT_TRUE(xq_file_write_atomic(f, r.content, r.mode));
    std::string got = "unread";
    xq_file_read_str(f, got);
    // Reading an empty file leaves got at "unread", so that row is checked by its size.
    if (r.content.empty()) {
      EXPECT_EQ(xq_file_size(f), 0);
    } else {
      EXPECT_EQ(got, r.content);
    }
    EXPECT_EQ(mode_of(f), r.mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf.cfg"});
  }
}

TEST(file_write_atomic, a_symbolic_link_is_replaced_not_followed) {
  tm_test::temp_dir dir;
  ASSERT_EQ(xq_file_write_str(dir.file("target"), "TARGET", false), 1);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(xq_file_write_atomic(dir.file("link"), "NEW", 0600));
  std::string t, l;
  xq_file_read_str(dir.file("target"), t);
  xq_file_read_str(dir.file("link"), l);
  EXPECT_EQ(t, "TARGET");
  EXPECT_EQ(l, "NEW");
  struct stat st;
  // lstat looks at the link itself. With stat, a link still in place would be followed to its
  // regular target and pass the check.
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(file_write_atomic, a_failure_leaves_the_old_file_and_no_temporary) {
  tm_test::temp_dir dir;
  // the rename fails: a folder holding a file stands at the path
  ASSERT_TRUE(xq_dir_force(dir.file("busy")));
  ASSERT_EQ(xq_file_write_str(dir.file("busy/inner"), "INNER", false), 1);
  EXPECT_FALSE(xq_file_write_atomic(dir.file("busy"), "x", 0644));
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(xq_dir_exists(dir.file("busy")));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
  // the folder does not exist: nothing is created
  EXPECT_FALSE(xq_file_write_atomic(dir.file("none/f"), "x", 0644));
  EXPECT_EQ(errno, ENOENT);

  // the write fails (the file size limit of the process, its signal ignored): the old file
  // keeps its whole content
  const std::string f = dir.file("keep.cfg");
  ASSERT_EQ(xq_file_write_str(f, "OLD CONTENT", false), 1);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a file grows past the limit; ignored, the write
  // fails with EFBIG instead.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again without privileges. At 4096
  // it has room for the old 11 bytes, but not for the 100000 new ones.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool replaced = xq_file_write_atomic(f, std::string(100000, 'z'), 0644);
  // errno is copied at once because the calls that restore the limit and the handler may change
  // it. Both are restored before the checks, so that a failed check cannot leave them in force for
  // later tests.
  const int error = errno;
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(error, EFBIG);
  std::string got;
  xq_file_read_str(f, got);
  EXPECT_EQ(got, "OLD CONTENT");
  std::vector<std::string> names = names_in(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "keep.cfg"}));
}

TEST(file_io, append_creates_and_extends) {
  tm_test::temp_dir dir;
  const std::string f = dir.file("log");
  ASSERT_EQ(xq_file_append(f, "ab", 2, false), 1);
  ASSERT_EQ(xq_file_append(f, "cd", 2, true), 1);
  ASSERT_EQ(xq_file_append(f, "", 0, false), 1);
  std::string text;
  xq_file_read_str(f, text);
  EXPECT_EQ(text, "abcd");
}

TEST(file_io, append_max_table) {
  struct row {
    int existing, len, max, result, size_after;
  };
  // The room is max minus existing: with 90 of 100 used, 10 of the 20 bytes go in and the result
  // is 10. A file already past the limit gives the excess as a negative number, 100 - 120 = -20,
  // and stays unchanged. The limit does not apply to an empty file, so one piece larger than the
  // limit still gets through.
  const row rows[] = {
      {90, 20, 100, 10, 100},   // cut to what fits
      {100, 20, 100, 0, 100},   // exactly full
      {120, 20, 100, -20, 120}, // already over
      {0, 20, 10, 20, 20},      // an empty file takes everything
      {10, 20, 100, 20, 30},    // fits
  };
  for (const auto& r : rows) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("f");
    ASSERT_EQ(xq_file_write_str(f, std::string(static_cast<size_t>(r.existing), 'o'), false), 1);
    const std::string data(static_cast<size_t>(r.len), 'n');
    EXPECT_EQ(xq_file_append_max(f, data.data(), r.len, r.max, false), r.result) << r.existing;
    EXPECT_EQ(xq_file_size(f), r.size_after) << r.existing;
  }
}

// ---- Copy, compare, read at an offset, times, truncation ------------------------------------

std::string pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  // Because 251 is a prime and 131 is not a multiple of it, the bytes run through all 251 values
  // before repeating; seed 7 gives 7, 138, 18 and so on. The period does not divide 10000, so
  // neighbouring blocks of that size differ and a swapped or repeated one shows up.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

TEST(file_compare, same_bytes_only) {
  tm_test::temp_dir dir;
  // 25 000 bytes: two whole 10 000-byte blocks and a part.
  const std::string data = pattern(25000, 7);
  ASSERT_EQ(xq_file_write_str(dir.file("a"), data, false), 1);
  ASSERT_EQ(xq_file_write_str(dir.file("same"), data, false), 1);
  ASSERT_EQ(xq_file_write_str(dir.file("longer"), data + "x", false), 1);
  std::string last = data;
  // Same length, with one byte changed at the very end of the 5000-byte part, so a comparison of
  // whole blocks alone would miss it.
  last.back() = static_cast<char>(last.back() + 1);
  ASSERT_EQ(xq_file_write_str(dir.file("last_differs"), last, false), 1);
  std::string first = data;
  first[0] = static_cast<char>(first[0] + 1);
  ASSERT_EQ(xq_file_write_str(dir.file("first_differs"), first, false), 1);
  ASSERT_EQ(xq_file_write(dir.file("empty1"), "", 0, false), 1);
  ASSERT_EQ(xq_file_write(dir.file("empty2"), "", 0, false), 1);

  EXPECT_TRUE(xq_file_compare(dir.file("a"), dir.file("same")));
  EXPECT_FALSE(xq_file_compare(dir.file("a"), dir.file("longer")));
  EXPECT_FALSE(xq_file_compare(dir.file("longer"), dir.file("a")));
  EXPECT_FALSE(xq_file_compare(dir.file("a"), dir.file("last_differs")));
  EXPECT_FALSE(xq_file_compare(dir.file("a"), dir.file("first_differs")));
  EXPECT_FALSE(xq_file_compare(dir.file("a"), dir.file("missing")));
  EXPECT_FALSE(xq_file_compare(dir.file("missing"), dir.file("a")));
  EXPECT_TRUE(xq_file_compare(dir.file("empty1"), dir.file("empty2")));
}

TEST(file_copy, target_holds_exactly_the_source) {
  tm_test::temp_dir dir;
  // Larger than the copy buffer, so it takes several rounds.
  const std::string big = pattern(2500001, 3);
  ASSERT_EQ(xq_file_write_str(dir.file("big"), big, false), 1);
  EXPECT_EQ(xq_file_copy(dir.file("big"), dir.file("big_copy")), 1);
  std::string text;
  EXPECT_EQ(xq_file_read_str(dir.file("big_copy"), text), 2500001);
  EXPECT_TRUE(text == big);

  // Over an existing longer file: nothing of the old content stays.
  ASSERT_EQ(xq_file_write_str(dir.file("short"), "abc", false), 1);
  ASSERT_EQ(xq_file_write_str(dir.file("long"), "0123456789", false), 1);
  EXPECT_EQ(xq_file_copy(dir.file("short"), dir.file("long")), 1);
  EXPECT_EQ(xq_file_read_str(dir.file("long"), text), 3);
  EXPECT_EQ(text, "abc");

  ASSERT_EQ(xq_file_write(dir.file("empty"), "", 0, false), 1);
  // The result is a success flag, not a byte count: copying an empty file gives 1 and leaves the
  // target with no bytes.
  EXPECT_EQ(xq_file_copy(dir.file("empty"), dir.file("long")), 1);
  EXPECT_EQ(xq_file_size(dir.file("long")), 0);
}

TEST(file_copy, failures_return_0) {
  tm_test::temp_dir dir;
  EXPECT_EQ(xq_file_copy(dir.file("missing"), dir.file("target")), 0);
  EXPECT_FALSE(xq_file_exists(dir.file("target")));
  ASSERT_EQ(xq_file_write_str(dir.file("src"), "data", false), 1);
  EXPECT_EQ(xq_file_copy(dir.file("src"), dir.file("no/such/target")), 0);
}

// A full device takes the open but not the data: the copy must not report success.
TEST(file_copy, write_error_is_reported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  tm_test::temp_dir dir;
  ASSERT_EQ(xq_file_write_str(dir.file("src"), "data", false), 1);
  EXPECT_EQ(xq_file_copy(dir.file("src"), "/dev/full"), 0);
}

TEST(file_read_at, offsets_from_every_origin) {
  tm_test::temp_dir dir;
  const std::string f = dir.file("f");
  ASSERT_EQ(xq_file_write_str(f, "0123456789", false), 1);
  struct row {
    long offset;
    int origin;
    int n;
    const char* out;
  };
  // A file just opened stands at 0, so SEEK_CUR counts from the start here and 2 gives "23".
  // Starting 3 before the end leaves 3 of the 5 bytes asked for. Seeking beyond the end is no
  // error; the read there simply gets nothing.
  const row rows[] = {
      {3, SEEK_SET, 4, "3456"},
      {8, SEEK_SET, 5, "89"},
      {10, SEEK_SET, 5, ""},
      {25, SEEK_SET, 5, ""},  // beyond the end
      {-3, SEEK_END, 5, "789"},
      {2, SEEK_CUR, 2, "23"},
      {0, SEEK_SET, 0, ""},
  };
  for (const auto& r : rows) {
    char buf[16] = {};
    const int got = xq_file_read_at(f, buf, r.n, r.offset, r.origin);
    // A negative result is taken as 0, since cast to size_t it would become a huge length.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got > 0 ? got : 0)), r.out)
        << r.offset << " " << r.origin;
  }
  char buf[4];
  EXPECT_EQ(xq_file_read_at(f, buf, 4, -1, SEEK_SET), 0);  // the seek fails
  EXPECT_EQ(xq_file_read_at(dir.file("missing"), buf, 4, 0, SEEK_SET), 0);
}

TEST(file_times, mtime_of_path_and_open_file) {
  tm_test::temp_dir dir;
  const std::string f = dir.file("t");
  ASSERT_EQ(xq_file_write_str(f, "x", false), 1);
  struct timeval times[2] = {{1600000000, 0}, {1700000000, 0}};  // access, modification
  ASSERT_EQ(utimes(f.c_str(), times), 0);
  EXPECT_EQ(xq_file_mtime(f), 1700000000);
  FILE* open_file = std::fopen(f.c_str(), "rbe");
  ASSERT_NE(open_file, nullptr);
  EXPECT_EQ(xq_file_mtime_of(open_file), 1700000000);
  std::fclose(open_file);
  EXPECT_EQ(xq_file_mtime(dir.file("missing")), 0);
  EXPECT_EQ(xq_file_mtime_of(nullptr), 0);
}

TEST(file_truncate, shortens_extends_and_refuses_negative_lengths) {
  tm_test::temp_dir dir;
  const std::string f = dir.file("t");
  ASSERT_EQ(xq_file_write_str(f, "abcdef", false), 1);
  // "r+" opens for writing, which changing the length needs, and unlike "w" it keeps the content.
  FILE* file = std::fopen(f.c_str(), "r+be");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(xq_file_truncate(file, 3));
  EXPECT_EQ(xq_file_size(f), 3);
  // The file grows from 3 to 8 with five NUL bytes; the cut "def" does not come back. The refused
  // -1 below leaves the length at 8.
  EXPECT_TRUE(xq_file_truncate(file, 8));
  EXPECT_FALSE(xq_file_truncate(file, -1));
  std::fclose(file);
  std::string text;
  EXPECT_EQ(xq_file_read_str(f, text), 8);
  EXPECT_EQ(text, std::string("abc\0\0\0\0\0", 8));
}

TEST(folders, force_creates_every_parent) {
  tm_test::temp_dir dir;
  const std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(xq_dir_force(deep));
  EXPECT_TRUE(xq_dir_exists(dir.file("a")));
  EXPECT_TRUE(xq_dir_exists(dir.file("a/b")));
  EXPECT_TRUE(xq_dir_exists(deep));
  // A folder that already stands counts as success, and a final separator does no harm. For "/"
  // and an empty path there is nothing to make, which is success too.
  EXPECT_TRUE(xq_dir_force(deep + "/"));
  EXPECT_TRUE(xq_dir_force("/"));
  EXPECT_TRUE(xq_dir_force(""));

  ASSERT_TRUE(xq_file_write_str(dir.file("plain"), "x", false));
  EXPECT_FALSE(xq_dir_force(dir.file("plain/sub")));  // a file stands in the way

  EXPECT_TRUE(xq_mkdir(dir.file("m")));
  // xq_mkdir reports a folder that already exists as a failure, where xq_dir_force reports
  // success.
  EXPECT_FALSE(xq_mkdir(dir.file("m")));
  xq_dir_create(dir.file("m"));
  xq_dir_create(dir.file("n"));
  EXPECT_TRUE(xq_dir_exists(dir.file("n")));
}

// Threads racing to make the same tree all see success.
TEST(folders, force_reports_success_when_another_thread_made_the_folder) {
  // Each round uses a fresh folder, so the threads compete for all four levels again; one round
  // alone might not make them collide.
  for (int round = 0; round < 20; ++round) {
    tm_test::temp_dir dir;
    const std::string deep = dir.file("x/y/z/w");
    std::vector<std::thread> threads;
    // The elements are int and not bool: vector<bool> packs its elements together, and threads
    // writing neighbouring ones would race. Here each thread writes an element of its own.
    std::vector<int> ok(8, 0);
    // i is copied because the loop changes it; ok and deep are taken by reference and outlive the
    // threads, which are joined before the results are read.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ok[i] = xq_dir_force(deep); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << "thread " << i << " round " << round;
  }
}

// ---- Bounded reads -----------------------------------------------------------------------------

TEST(file_io, bounded_read_ignores_the_reported_size_and_stops_at_the_bound) {
  tm_test::temp_dir dir;
  ASSERT_TRUE(xq_file_write_str(dir.file("f"), "0123456789", false));
  std::string text = "old";
  EXPECT_EQ(xq_file_read_upto(dir.file("f"), 4, text), 4);
  EXPECT_EQ(text, "0123");
  EXPECT_EQ(xq_file_read_upto(dir.file("f"), 100, text), 10);
  EXPECT_EQ(text, "0123456789");
  // Unlike xq_file_read_str, a failed read here gives -1 and empties the string, so old text
  // cannot be taken for the file's.
  EXPECT_EQ(xq_file_read_upto(dir.file("missing"), 10, text), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(text, "");
  // A link is read through by default, and refused when links are not followed.
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(xq_file_read_upto(dir.file("link"), 3, text), 3);
  EXPECT_EQ(xq_file_read_upto(dir.file("link"), 3, text, false), -1);
  // The kernel's files report a size of 0 and still have text.
  struct stat st {};
  if (::stat("/proc/self/stat", &st) == 0 && st.st_size == 0) {
    // The text differs from run to run, so only its presence is checked. A reader that went by the
    // size of 0 would return nothing.
    EXPECT_GT(xq_file_read_upto("/proc/self/stat", 64, text), 0);
    EXPECT_FALSE(text.empty());
  }
}

// ---- Scratch files -----------------------------------------------------------------------------

// The counter at the end of a scratch file's name.
long scratch_number(const std::string& path) {
  // The last '_' stands right before the counter, so "ntpq_123_7" gives 7. std::stol throws when
  // no digits follow, so the path has to come from a scratch file that was made.
  return std::stol(path.substr(path.rfind('_') + 1));
}

TEST(scratch_file, fresh_private_file_in_created_folder_removed_at_end) {
  tm_test::temp_dir dir;
  const std::string folder = dir.file("scratch/deeper");
  std::string first_path;
  {
    xq_scratch_file a(folder, "ntpq_");
    xq_scratch_file b(folder, "ntpq_");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().rfind(folder + "/ntpq_" + std::to_string(getpid()) + "_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(xq_file_write_str(a.path(), "line 1\nline 2\n", false));
    std::string text = "old";
    EXPECT_EQ(a.read(text, 8), 8);
    EXPECT_EQ(text, "line 1\nl");
    // Nothing was written to b: an empty scratch file reads as 0 and clears the string, while a
    // failed read gives -1.
    EXPECT_EQ(b.read(text, 100), 0);
    EXPECT_EQ(text, "");
    first_path = a.path();
  }
  EXPECT_FALSE(xq_file_exists(first_path));
}

// Links planted under the next names are passed over: nothing is written through them, and the
// file they point at stays as it was.
TEST(scratch_file, planted_links_never_written_through) {
  tm_test::temp_dir dir;
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(xq_file_write_str(victim, "keep", false));
  xq_scratch_file probe(dir.path(), "snmpres_");
  ASSERT_TRUE(probe.ok());
  // The probe tells which counter value was used last. If it ends in 7, the links go to 8, 9 and
  // 10, and the next file must get a number above 10. The test depends on the counter going up
  // within the process.
  const long n = scratch_number(probe.path());
  const std::string stem = probe.path().substr(0, probe.path().rfind('_') + 1);
  for (long k = n + 1; k <= n + 3; ++k) {
    ASSERT_EQ(::symlink(victim.c_str(), (stem + std::to_string(k)).c_str()), 0);
  }
  xq_scratch_file next(dir.path(), "snmpres_");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_GT(scratch_number(next.path()), n + 3);
  ASSERT_TRUE(xq_file_write_str(next.path(), "new", false));

  // A file replaced by a link after it was made is not read through either.
  ::unlink(probe.path().c_str());
  ASSERT_EQ(::symlink(victim.c_str(), probe.path().c_str()), 0);
  std::string text;
  EXPECT_EQ(probe.read(text, 100), -1);
  EXPECT_EQ(text, "");
  std::string kept;
  EXPECT_EQ(xq_file_read_str(victim, kept), 4);
  EXPECT_EQ(kept, "keep");
}

TEST(scratch_file, folder_that_cannot_be_made_reports_the_error) {
  tm_test::temp_dir dir;
  ASSERT_TRUE(xq_file_write_str(dir.file("plain"), "x", false));
  xq_scratch_file f(dir.file("plain/sub"), "1w_");
  EXPECT_FALSE(f.ok());
  EXPECT_NE(f.error(), 0);
  // A file that was not made has an empty path, and read fails with -1, so a caller has to ask
  // ok() before using either.
  EXPECT_EQ(f.path(), "");
  std::string text;
  EXPECT_EQ(f.read(text, 10), -1);
}

}  // namespace
