// File channel: a message goes out through "<target>_tmp" and a rename, is read and removed by
// the partner; a held target makes the sender wait and keep the message pending; pending data
// is never overwritten or removed before it was handed on; the append limit; clean-up at open
// and at the end.
#include "foundation/xq_file_canal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "foundation/xq_file.h"

using namespace xqKIT;

namespace {

using tm_test::list_dir;
using tm_test::put_file;
using tm_test::read_file;

// A sender on dir/"line", waiting only briefly for a held target.
struct channel {
  tm_test::temp_dir dir;
  std::string target = dir.file("line");
  std::string tmp = dir.file("line_tmp");
  xq_file_send out;
  xq_file_recv in;
  channel() {
    out.open(target);
    out.set_wait(20, 2);
    in.open(target, false);
  }
};

TEST(file_send, send_free_target_renames_message_into_place) {
  channel c;
  EXPECT_EQ(5, c.out.send("hello", 5));
  EXPECT_EQ("hello", read_file(c.target));
  EXPECT_FALSE(xq_file_exists(c.tmp));
}

TEST(file_recv, read_message_hands_it_on_and_removes_file) {
  channel c;
  ASSERT_EQ(5, c.out.send("hello", 5));
  char buf[16] = {};
  int error = 7;
  EXPECT_EQ(5, c.in.read(buf, sizeof buf, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_FALSE(xq_file_exists(c.target));
}

TEST(file_recv, read_without_file_returns_zero_and_no_error) {
  channel c;
  char buf[4];
  int error = 7;
  EXPECT_EQ(0, c.in.read(buf, sizeof buf, error));
  EXPECT_EQ(0, error);
  std::string text = "old";
  error = 7;
  EXPECT_EQ(0, c.in.read_str(text, 0, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ("", text);
}

// A message longer than the caller's buffer is handed on in pieces, never cut off.
TEST(file_recv, read_shorter_than_file_keeps_rest_for_next_read) {
  channel c;
  put_file(c.target, "hello world");
  char buf[5];
  int error = 7;
  ASSERT_EQ(5, c.in.read(buf, sizeof buf, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_EQ(" world", read_file(c.target));

  std::string text;
  EXPECT_EQ(3, c.in.read_str(text, 3, error));
  EXPECT_EQ(" wo", text);
  EXPECT_EQ(3, c.in.read_str(text, 0, error));
  EXPECT_EQ("rld", text);
  EXPECT_FALSE(xq_file_exists(c.target));
}

// The rest goes back as a new file renamed over the old one, so there is no moment at which the
// file holds less than what was not handed on: a reader of the old file still sees all of it.
TEST(file_recv, partial_read_replaces_file_instead_of_truncating_it) {
  channel c;
  put_file(c.target, "hello world");
  const int old_fd = ::open(c.target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  std::string text;
  int error = 7;
  EXPECT_EQ(5, c.in.read_str(text, 5, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ("hello", text);
  char buf[32] = {};
  EXPECT_EQ(11, ::pread(old_fd, buf, sizeof buf, 0));
  EXPECT_EQ("hello world", std::string(buf));
  ::close(old_fd);
  EXPECT_EQ(" world", read_file(c.target));
  std::vector<std::string> names;
  if (list_dir(c.dir.path(), names)) {
    EXPECT_EQ(std::vector<std::string>{"line"}, names);
  }
}

// A write-back that fails (here: the file size limit of the process is below the rest) leaves
// the message whole; the piece handed on is received again by the next read.
TEST(file_recv, failed_write_back_keeps_the_whole_message) {
  channel c;
  std::string message;
  for (int i = 0; i < 100; ++i) message += static_cast<char>('a' + i % 26);
  put_file(c.target, message);

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 16;
  void (*const old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  std::string text;
  int error = 7;
  const int n = c.in.read_str(text, 10, error);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(10, n);
  EXPECT_EQ(-3, error);
  EXPECT_EQ(message.substr(0, 10), text);
  EXPECT_EQ(message, read_file(c.target));
  std::vector<std::string> names;
  if (list_dir(c.dir.path(), names)) {
    EXPECT_EQ(std::vector<std::string>{"line"}, names);
  }
  EXPECT_EQ(10, c.in.read_str(text, 10, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(message.substr(0, 10), text);
  EXPECT_EQ(message.substr(10), read_file(c.target));
}

// A receiver at whose first read a partner's sending side ends while its target is still held,
// so that the sender appends its pending bytes to the very file being taken.
class racing_recv : public xq_file_recv {
public:
  std::unique_ptr<xq_file_send> ending;

protected:
  void read_done() override { ending.reset(); }
};

// The appended bytes are handed on or kept in the file, whatever part of the file the reader
// takes at once; together the reads give everything once, in order.
TEST(file_recv, bytes_appended_by_ending_sender_during_read_are_never_lost) {
  struct row {
    int limit;
    const char* first_piece;
  };
  const row rows[] = {
      {0, "firstsecond"},  // whole file at once
      {3, "fir"},          // part of what was read first
      {5, "first"},        // exactly what was read first: the file is no longer whole then
      {8, "firstsec"},     // into the appended bytes
      {20, "firstsecond"},
  };
  for (const row& r : rows) {
    tm_test::temp_dir dir;
    const std::string target = dir.file("line");
    auto out = std::make_unique<xq_file_send>();
    out->open(target);
    out->set_remove_at_end(false);
    ASSERT_EQ(5, out->send_append("first"));    // the target was free
    ASSERT_EQ(-2, out->send_append("second"));  // pending behind the held target
    racing_recv in;
    in.open(target, false);
    in.ending = std::move(out);

    std::string got;
    std::string piece;
    int error = 7;
    in.read_str(piece, r.limit, error);
    EXPECT_EQ(r.first_piece, piece) << r.limit;
    got += piece;
    EXPECT_EQ(0, error) << r.limit;
    for (int i = 0; i < 10 && xq_file_exists(target); ++i) {
      in.read_str(piece, r.limit, error);
      EXPECT_EQ(0, error) << r.limit;
      got += piece;
    }
    EXPECT_EQ("firstsecond", got) << r.limit;
    EXPECT_FALSE(xq_file_exists(target)) << r.limit;
    EXPECT_FALSE(xq_file_exists(target + "_tmp")) << r.limit;
  }
}

// An empty message would otherwise stay in place and keep the sender waiting for ever.
TEST(file_recv, read_empty_file_removes_it) {
  channel c;
  put_file(c.target, "");
  std::string text;
  int error = 7;
  EXPECT_EQ(0, c.in.read_str(text, 0, error));
  EXPECT_EQ(0, error);
  EXPECT_FALSE(xq_file_exists(c.target));
  EXPECT_EQ(3, c.out.send("abc", 3));
}

TEST(file_send, send_held_target_returns_busy_and_keeps_message_pending) {
  channel c;
  put_file(c.target, "previous");
  EXPECT_EQ(-2, c.out.send("next", 4));
  EXPECT_EQ("previous", read_file(c.target));
  EXPECT_EQ("next", read_file(c.tmp));

  std::string text;
  int error;
  ASSERT_EQ(8, c.in.read_str(text, 0, error));
  EXPECT_EQ(0, c.out.commit());
  EXPECT_EQ("next", read_file(c.target));
  EXPECT_FALSE(xq_file_exists(c.tmp));
}

// A second message while the first is still pending joins it instead of replacing it.
TEST(file_send, send_with_pending_tmp_adds_instead_of_overwriting) {
  channel c;
  put_file(c.target, "held");
  ASSERT_EQ(-2, c.out.send("one,", 4));
  ASSERT_EQ(-2, c.out.send("two", 3));
  EXPECT_EQ("one,two", read_file(c.tmp));

  std::string text;
  int error;
  ASSERT_EQ(4, c.in.read_str(text, 0, error));
  EXPECT_EQ(5, c.out.send("three", 5));
  EXPECT_EQ("one,twothree", read_file(c.target));
}

TEST(file_send, commit_refuses_held_target_and_missing_tmp) {
  channel c;
  EXPECT_EQ(-2, c.out.commit());  // nothing pending
  put_file(c.tmp, "x");
  put_file(c.target, "held");
  EXPECT_EQ(-2, c.out.commit());
  EXPECT_EQ("held", read_file(c.target));
  EXPECT_EQ("x", read_file(c.tmp));
}

TEST(file_send, send_append_twice_over_default_limit_keeps_10240_bytes) {
  channel c;
  put_file(c.target, "held");
  const std::string a(6000, 'a');
  const std::string b(6000, 'b');
  EXPECT_EQ(-2, c.out.send_append(a));
  EXPECT_EQ(-2, c.out.send_append(b));
  EXPECT_EQ(a + std::string(4240, 'b'), read_file(c.tmp));
}

TEST(file_send, send_append_free_target_commits_at_once) {
  channel c;
  EXPECT_EQ(3, c.out.send_append("abc"));
  EXPECT_EQ("abc", read_file(c.target));
  EXPECT_FALSE(xq_file_exists(c.tmp));
}

TEST(file_send, send_append_full_or_over_limit_reports_and_still_drains) {
  channel c;
  c.out.set_limit(4);
  put_file(c.target, "held");
  EXPECT_EQ(-2, c.out.send_append("abcdef"));  // an empty file takes all
  EXPECT_EQ(-4, c.out.send_append("g"));       // 6 bytes over a limit of 4
  c.out.set_limit(6);
  EXPECT_EQ(-1, c.out.send_append("g"));       // exactly full
  EXPECT_EQ("abcdef", read_file(c.tmp));

  // Once the partner took its message, even a refused append lets the pending data out.
  std::string text;
  int error;
  ASSERT_EQ(4, c.in.read_str(text, 0, error));
  EXPECT_EQ(-1, c.out.send_append("h"));
  EXPECT_EQ("abcdef", read_file(c.target));
  EXPECT_FALSE(xq_file_exists(c.tmp));
}

TEST(file_send, open_removes_files_of_old_and_new_paths) {
  tm_test::temp_dir dir;
  put_file(dir.file("a"), "1");
  put_file(dir.file("a_tmp"), "2");
  put_file(dir.file("b"), "3");
  put_file(dir.file("b_tmp"), "4");
  xq_file_send out;
  out.open(dir.file("a"));
  EXPECT_FALSE(xq_file_exists(dir.file("a")));
  EXPECT_FALSE(xq_file_exists(dir.file("a_tmp")));
  put_file(dir.file("a"), "5");
  out.open(dir.file("b"));
  EXPECT_FALSE(xq_file_exists(dir.file("a")));
  EXPECT_FALSE(xq_file_exists(dir.file("b")));
  EXPECT_FALSE(xq_file_exists(dir.file("b_tmp")));
}

TEST(file_recv, open_removes_left_file_only_when_asked) {
  tm_test::temp_dir dir;
  put_file(dir.file("in"), "left");
  {
    xq_file_recv in;
    in.open(dir.file("in"), false);
    EXPECT_TRUE(xq_file_exists(dir.file("in")));
    in.open(dir.file("in"), true);
    EXPECT_FALSE(xq_file_exists(dir.file("in")));
    put_file(dir.file("in"), "again");
  }
  EXPECT_FALSE(xq_file_exists(dir.file("in")));  // destruction removes it
}

TEST(file_send, destruction_by_default_removes_both_files) {
  tm_test::temp_dir dir;
  {
    xq_file_send out;
    out.open(dir.file("o"));
    out.set_wait(20, 2);
    put_file(dir.file("o"), "held");
    ASSERT_EQ(-2, out.send("x", 1));
  }
  EXPECT_FALSE(xq_file_exists(dir.file("o")));
  EXPECT_FALSE(xq_file_exists(dir.file("o_tmp")));
}

TEST(file_send, destruction_keeping_data_commits_or_joins_held_target) {
  tm_test::temp_dir dir;
  {
    xq_file_send out;
    out.open(dir.file("free"));
    out.set_wait(20, 2);
    out.set_remove_at_end(false);
    put_file(dir.file("free"), "held");
    ASSERT_EQ(-2, out.send("pending", 7));
    ASSERT_EQ(0, std::remove(dir.file("free").c_str()));
  }
  EXPECT_EQ("pending", read_file(dir.file("free")));
  EXPECT_FALSE(xq_file_exists(dir.file("free_tmp")));
  {
    xq_file_send out;
    out.open(dir.file("held"));
    out.set_wait(20, 2);
    out.set_remove_at_end(false);
    put_file(dir.file("held"), "first;");
    ASSERT_EQ(-2, out.send("second", 6));
  }
  EXPECT_EQ("first;second", read_file(dir.file("held")));
  EXPECT_FALSE(xq_file_exists(dir.file("held_tmp")));
}

// Two processes' worth of channels on one folder: each side's sending file is the other's
// receiving file.
TEST(file_canal, two_way_exchange_between_partners) {
  tm_test::temp_dir dir;
  xq_file_canal server;
  xq_file_canal plugin;
  server.open(dir.file("p_send"), true);
  server.open(dir.file("p_recv"));
  plugin.open(dir.file("p_recv"), true);
  plugin.open(dir.file("p_send"));
  server.set_wait(20, 2);
  plugin.set_wait(20, 2);

  ASSERT_EQ(4, server.send("ping", 4));
  std::string text;
  int error;
  ASSERT_EQ(4, plugin.read_str(text, 0, error));
  EXPECT_EQ("ping", text);
  ASSERT_EQ(4, plugin.send("pong", 4));
  char buf[8];
  ASSERT_EQ(4, server.read(buf, sizeof buf, error));
  EXPECT_EQ("pong", std::string(buf, 4));
}

TEST(file_send, send_without_path_fails_as_write_error) {
  xq_file_send out;
  EXPECT_EQ(-1, out.send("x", 1));
  EXPECT_EQ(-1, out.send_append("x"));
  EXPECT_EQ(-2, out.commit());
}

}  // namespace
