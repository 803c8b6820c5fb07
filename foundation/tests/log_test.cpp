// Logs: the exact line format and tags, continuation pieces, both rotation schemes on a clock
// the test controls, viewers and the registry, and the repeated-message holders. Every log lies
// in a temporary folder; the zone is fixed per test (UTC unless said).
#include "foundation/xq_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"
#include "foundation/xq_file.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

using namespace xqKIT;
using tm_test::test_clock;
using tm_test::tz_scope;

namespace {

using tm_test::read_file;

// Keeps the pieces in the order of delivery and counts the close calls. The log is handed a bare
// pointer to it, so it must stay alive until it is detached or the log has closed.
class recorder : public i_log_view {
public:
  void line(const std::string& text) override { pieces.push_back(text); }
  void closed() override { ++closes; }
  std::vector<std::string> pieces;
  int closes = 0;
};

// 2023-12-15 10:11:12.345 UTC
constexpr int64_t kDec15 = 1702635072345;
// 2024-03-10 10:00:00.000 CET
constexpr int64_t kMar10Berlin = 1710061200000;

class log_test : public ::testing::Test {
protected:
  // The clock stands still until a test moves it, so lines written in one test carry the same
  // stamp and can be compared as whole strings.
  log_test() : tz_("UTC"), clock_(kDec15) {}

  // Names of the files in the temporary folder.
  std::set<std::string> files() {
    // The search stays in the top folder and yields full paths, which are reduced to names. A set
    // makes the comparison independent of the order in which the folder is read.
    xq_file_find_pars pars;
    pars.max_depth = 1;
    pars.max_count = 1000;
    pars.folder = dir_.path();
    pars.pattern = "*";
    std::set<std::string> paths, names;
    xq_file_find(paths, pars);
    for (const auto& p : paths) names.insert(xq_path_part(p, ppNAME_EXT));
    return names;
  }

  tz_scope tz_;
  tm_test::temp_dir dir_;
  test_clock clock_;
};

// A name without a slash goes to the program's folder and gets ".log" if it has no extension. A
// name with a slash comes back unchanged, even without an extension. An empty name takes the
// program's own, its extension replaced by ".log".
TEST(log_path, bare_names_go_to_the_program_folder) {
  EXPECT_EQ(xq_log_path("srv", "/opt/tm/tm_server"), "/opt/tm/srv.log");
  EXPECT_EQ(xq_log_path("srv.txt", "/opt/tm/tm_server"), "/opt/tm/srv.txt");
  EXPECT_EQ(xq_log_path("/tmp/a", "/opt/tm/tm_server"), "/tmp/a");
  EXPECT_EQ(xq_log_path("logs/x", "/opt/tm/tm_server"), "logs/x");
  EXPECT_EQ(xq_log_path("", "/opt/tm/tm_server"), "/opt/tm/tm_server.log");
  EXPECT_EQ(xq_log_path("", "/opt/tm/tm_server.bin"), "/opt/tm/tm_server.log");
}

// A line starts with its newline instead of ending with one, which lets a later piece continue it.
// The tags are padded to five characters between the bars, so the text starts in the same column
// for each of them.
TEST_F(log_test, every_tag_writes_one_flushed_line) {
  xq_log log;
  const std::string path = dir_.file("srv.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  EXPECT_EQ(log.file_name(), path);
  log.err("e");
  log.war("w");
  log.mes("m");
  log.info("i");
  log.debug("d");
  log.trace("t");
  // Read while the log is still open: every line is on disk at once.
  EXPECT_EQ(read_file(path),
            "\n23.12.15 10:11:12.345 | ERR | e"
            "\n23.12.15 10:11:12.345 | WAR | w"
            "\n23.12.15 10:11:12.345 | MES | m"
            "\n23.12.15 10:11:12.345 |INFO | i"
            "\n23.12.15 10:11:12.345 |DEBUG| d"
            "\n23.12.15 10:11:12.345 |TRACE| t");
}

// A positive length limits the text, "abcdef" with 3 giving "abc". Zero and a negative length both
// mean "up to the NUL". A null pointer with length 0 still writes a line, with empty text after
// the tag.
TEST_F(log_test, buffer_writers_take_the_length_or_the_text_up_to_its_nul) {
  xq_log log;
  const std::string path = dir_.file("b.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  log.err_buf("abcdef", 3);
  log.war_buf("whole", 0);
  log.mes_buf("neg", -1);
  log.info_buf("x", 1);
  log.debug_buf("dd", 2);
  log.trace_buf(nullptr, 0);
  EXPECT_EQ(read_file(path),
            "\n23.12.15 10:11:12.345 | ERR | abc"
            "\n23.12.15 10:11:12.345 | WAR | whole"
            "\n23.12.15 10:11:12.345 | MES | neg"
            "\n23.12.15 10:11:12.345 |INFO | x"
            "\n23.12.15 10:11:12.345 |DEBUG| dd"
            "\n23.12.15 10:11:12.345 |TRACE| ");
}

TEST_F(log_test, stamp_is_local_time_with_daylight_saving) {
  // Overrides the fixture's UTC. Berlin is one hour ahead in December, so 10:11 shows as 11:11,
  // and two hours ahead in July, so 08:00 shows as 10:00. The offset therefore has to be found for
  // the time of the line, not once at opening.
  tz_scope berlin("Europe/Berlin");
  xq_log log;
  const std::string path = dir_.file("tz.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  log.mes("winter");
  clock_.set_ms(1719820800015);  // 2024-07-01 08:00:00.015 UTC
  log.mes("summer");
  EXPECT_EQ(read_file(path),
            "\n23.12.15 11:11:12.345 | MES | winter"
            "\n24.07.01 10:00:00.015 | MES | summer");
}

TEST_F(log_test, appended_pieces_have_no_stamp) {
  xq_log log;
  const std::string path = dir_.file("a.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  log.mes("head");
  log.append(" tail");
  // True starts a new line with a newline and one blank in place of a stamp; false continues the
  // current line, so "-same" joins "second".
  log.append_line("second", true);
  log.append_line("-same", false);
  log.append_buf("abcdef", 4, true);
  // Length 0 again means "up to the NUL", as with the tagged buffer writers.
  log.append_buf("z", 0, false);
  log.sync();
  EXPECT_EQ(read_file(path), "\n23.12.15 10:11:12.345 | MES | head tail\n second-same\n abcdz");
}

// Opening must not truncate. The old text has no newline at its end, yet the new line is still
// separate because it brings its own in front.
TEST_F(log_test, appends_to_an_existing_file) {
  const std::string path = dir_.file("old.log");
  ASSERT_EQ(xq_file_write_str(path, "before", false), 1);
  xq_log log;
  ASSERT_TRUE(log.open(path, 1000000, 0));
  log.mes("x");
  EXPECT_EQ(read_file(path), "before\n23.12.15 10:11:12.345 | MES | x");
}

// Opening does not create missing folders. After the failure the name is empty, and writing and
// closing are still allowed but have no effect.
TEST_F(log_test, failed_open_leaves_a_closed_log_that_writes_nothing) {
  xq_log log;
  EXPECT_FALSE(log.open(dir_.file("missing/folder/x.log"), 1000, 0));
  EXPECT_EQ(log.file_name(), "");
  log.mes("lost");
  log.append("lost");
  log.append_line("lost", true);
  log.close();
  EXPECT_EQ(files(), std::set<std::string>{});
}

TEST_F(log_test, reopen_closes_the_first_file) {
  xq_log log;
  ASSERT_TRUE(log.open(dir_.file("one.log"), 1000000, 0));
  // Opening an open log first closes the old file and gives up its registry entry, so one object
  // is never found under two names.
  ASSERT_TRUE(log.open(dir_.file("two.log"), 1000000, 0));
  log.mes("2");
  EXPECT_EQ(read_file(dir_.file("one.log")), "");
  EXPECT_EQ(read_file(dir_.file("two.log")), "\n23.12.15 10:11:12.345 | MES | 2");
  EXPECT_EQ(xq_log_find(dir_.file("one.log")), nullptr);
  EXPECT_EQ(xq_log_find(dir_.file("two.log")), &log);
}

// Without the close-on-exec flag a program started by this process would inherit the log's
// descriptor and keep the file open.
TEST_F(log_test, file_is_opened_close_on_exec) {
  xq_log log;
  const std::string path = dir_.file("cloexec.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  int found = 0;
  // The descriptor is not exposed by the log, so it is looked for by its path among the links in
  // /proc/self/fd. Numbers that are not open make readlink fail and are passed over.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminating NUL, so one byte is held back for it.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (path != target) continue;
    ++found;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  // Without this count the test would pass even if no descriptor had matched and the flag had
  // never been looked at.
  EXPECT_EQ(found, 1);
}

// ---- Rotation ----------------------------------------------------------------------------------

TEST_F(log_test, cutting_keeps_the_newest_nine_tenths_then_appends) {
  const std::string path = dir_.file("cut.log");
  std::string old;
  // The repeating alphabet shows where the kept part begins, so a cut at a wrong offset fails the
  // comparison.
  for (int i = 0; i < 1500; ++i) old += static_cast<char>('a' + i % 26);
  ASSERT_EQ(xq_file_write_str(path, old, false), 1);
  xq_log log;
  ASSERT_TRUE(log.open(path, 1000, 0));
  log.mes("x");
  const std::string line = "\n23.12.15 10:11:12.345 | MES | x";
  // The size is checked before the line is written: 1500 bytes exceed 1000, so a tenth, 150 bytes,
  // leaves the front. The 1350 bytes left and the 32 of the line make 1382. One cut thus need not
  // bring the file under the limit.
  EXPECT_EQ(read_file(path), old.substr(150) + line);
  // 1382 bytes are still over the limit: the next line cuts 138 more.
  log.mes("y");
  EXPECT_EQ(read_file(path),
            (old.substr(150) + line).substr(138) + "\n23.12.15 10:11:12.345 | MES | y");
}

TEST_F(log_test, cutting_leaves_a_file_within_the_limit_alone) {
  const std::string path = dir_.file("small.log");
  // Exactly at the limit is not over it. The line that follows takes the file to 1032 bytes,
  // because tagged lines are checked before the write and not after it.
  ASSERT_EQ(xq_file_write_str(path, std::string(1000, 'o'), false), 1);
  xq_log log;
  ASSERT_TRUE(log.open(path, 1000, 0));
  log.mes("x");
  EXPECT_EQ(read_file(path), std::string(1000, 'o') + "\n23.12.15 10:11:12.345 | MES | x");
}

// Another writer of the same file pushes it over the limit: the log cuts it within 64 lines.
TEST_F(log_test, growth_by_another_writer_is_noticed) {
  const std::string path = dir_.file("shared.log");
  xq_log log;
  // The log's own lines stay far below the limit; only the real size shows the excess.
  ASSERT_TRUE(log.open(path, 100000, 0));
  log.mes("x");
  const std::string other(200000, 'o');
  ASSERT_EQ(xq_file_append(path, other.data(), 200000, false), 1);
  // The log itself has written 32 bytes a line, 65 lines or 2080 bytes in all, nowhere near
  // 100000. The size can fall below the other writer's 200000 bytes only if the real file was
  // measured and cut.
  for (int i = 0; i < 64; ++i) log.mes("x");
  EXPECT_LT(xq_file_size(path), 200000);
}

TEST_F(log_test, dated_copy_replaces_the_full_file_and_old_copies_go) {
  tz_scope berlin("Europe/Berlin");
  clock_.set_ms(kMar10Berlin);
  const std::string path = dir_.file("server.log");
  ASSERT_EQ(xq_file_write_str(path, "previous content", false), 1);
  // The first three are copies around the border of the age limit, one second apart at midnight.
  // The other three differ in date, name or extension and must survive although two of them carry
  // an older date.
  for (const char* name : {"server-240306-090000.log", "server-240307-235959.log",
                           "server-240308-000000.log", "server-old.log", "other-240101-000000.log",
                           "server-240101-000000.txt"})
    ASSERT_EQ(xq_file_write_str(dir_.file(name), name, false), 1);

  xq_log log;
  // A limit of 10 makes the 16 bytes already there too many. The last argument, 3, selects dated
  // copies instead of cutting and is also the number of local days kept, today included: 8, 9 and
  // 10 March.
  ASSERT_TRUE(log.open(path, 10, 3));
  log.mes("new");
  // Copies dated 7 March or earlier are older than 3 days before 10 March 10:00.
  EXPECT_EQ(files(), (std::set<std::string>{"server.log", "server-240310-100000.log",
                                            "server-240308-000000.log", "server-old.log",
                                            "other-240101-000000.log",
                                            "server-240101-000000.txt"}));
  // The old content is moved whole and not trimmed, and the copy is named after the local time of
  // the move.
  EXPECT_EQ(read_file(dir_.file("server-240310-100000.log")), "previous content");
  EXPECT_EQ(read_file(path), "\n24.03.10 10:00:00.000 | MES | new");
}

// A log that only receives pieces keeps its limit: after every piece the file is within it and
// holds the newest bytes written, which viewers receive unchanged.
TEST_F(log_test, limited_appends_cut_the_file_like_tagged_lines) {
  const std::string path = dir_.file("pieces.log");
  recorder view;  // outlives the log, which tells it of the close
  xq_log log;
  ASSERT_TRUE(log.open(path, 1000, 0));
  ASSERT_TRUE(xq_log_view_attach(path, &view));
  std::string all;
  for (int i = 0; i < 400; ++i) {
    const std::string piece = "\npiece " + std::to_string(i) + " of the copied log";
    log.append_limited(piece);
    all += piece;
    // Stricter than for tagged lines, which may leave the file over its limit: here the limit must
    // hold after the piece has been written, not just before.
    ASSERT_LE(xq_file_size(path), 1000) << "after piece " << i;
  }
  const std::string kept = read_file(path);
  // An empty file would also pass the comparison below. Cutting a tenth from a file just over 1000
  // bytes leaves about 900, so more than 800 must remain.
  EXPECT_GT(kept.size(), 800u);
  // What is kept must be the very end of all that was written. The cut counts bytes, so the first
  // piece in the file may be incomplete.
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  // One call for each piece: cutting the file neither repeats nor drops anything for a viewer.
  EXPECT_EQ(view.pieces.size(), 400u);
  EXPECT_EQ(view.pieces.back(), "\npiece 399 of the copied log");
}

// With dated copies the full file is moved aside instead; nothing is lost.
TEST_F(log_test, limited_appends_move_a_full_file_aside) {
  const std::string path = dir_.file("pieces.log");
  xq_log log;
  ASSERT_TRUE(log.open(path, 100, 1));
  std::string all;
  for (int i = 0; i < 20; ++i) {
    // Pieces are 16 bytes long up to number 9 and 17 from number 10 on. Six of them make 96 bytes
    // and fit; the seventh makes 112 and sends the file aside with pieces 0 to 6 in it.
    const std::string piece = "<" + std::to_string(i) + " twenty bytes>";
    log.append_limited(piece);
    all += piece;
    ASSERT_LE(xq_file_size(path), 100) << "after piece " << i;
  }
  log.close();
  std::string joined;
  for (const std::string& name : files()) {
    if (name == "pieces.log") continue;
    // A copy is larger than the limit because the piece that crosses it still goes into the old
    // file, and the move comes after. Moving before the write would give copies of at most 100
    // bytes.
    EXPECT_GT(read_file(dir_.file(name)).size(), 100u) << name;
  }
  // Copies of one second are numbered in order; the open file holds the newest pieces.
  std::vector<std::string> order{"pieces-231215-101112.log"};
  // The clock stands still, so the copies share one stamp and differ by number. The loop stops at
  // the first number not found; the file count below then exposes a gap or a stray file.
  for (int n = 1; files().count("pieces-231215-101112-" + std::to_string(n) + ".log") != 0; ++n)
    order.push_back("pieces-231215-101112-" + std::to_string(n) + ".log");
  for (const std::string& name : order) joined += read_file(dir_.file(name));
  joined += read_file(path);
  EXPECT_EQ(files().size(), order.size() + 1);
  EXPECT_EQ(joined, all);
}

// Shortly after local midnight in summer the cut-off still counts whole local days.
TEST_F(log_test, dated_copies_expire_by_local_midnight_in_summer) {
  tz_scope berlin("Europe/Berlin");
  // In UTC this is still 22:30 on 9 July, and with the winter offset 23:30. Both would put the
  // cut-off a day too early and keep the copy of 8 July.
  clock_.set_ms(1720564200000);  // 2024-07-10 00:30 CEST
  const std::string path = dir_.file("s.log");
  ASSERT_EQ(xq_file_write_str(path, "full", false), 1);
  ASSERT_EQ(xq_file_write_str(dir_.file("s-240708-120000.log"), "8", false), 1);
  ASSERT_EQ(xq_file_write_str(dir_.file("s-240709-000000.log"), "9", false), 1);
  xq_log log;
  // Two local days are kept, 9 and 10 July. The copy from midnight at the start of the 9th is just
  // inside, the one from noon on the 8th is not.
  ASSERT_TRUE(log.open(path, 1, 2));
  log.mes("x");
  EXPECT_EQ(files(),
            (std::set<std::string>{"s.log", "s-240709-000000.log", "s-240710-003000.log"}));
}

TEST_F(log_test, copies_made_in_the_same_second_never_overwrite_each_other) {
  const std::string path = dir_.file("fast.log");
  xq_log log;
  // A single line is 36 bytes or so, over the limit of 10, so every line after the first causes a
  // move. A second copy under the same name would replace the first and lose its line; the
  // suffixes -1 and -2 prevent that.
  ASSERT_TRUE(log.open(path, 10, 1));
  log.mes("first");   // empty file: no rotation
  log.mes("second");  // moves the first line aside
  log.mes("third");   // same second: a second copy
  log.mes("fourth");
  const std::string stamp = "\n23.12.15 10:11:12.345 | MES | ";
  EXPECT_EQ(read_file(dir_.file("fast-231215-101112.log")), stamp + "first");
  EXPECT_EQ(read_file(dir_.file("fast-231215-101112-1.log")), stamp + "second");
  EXPECT_EQ(read_file(dir_.file("fast-231215-101112-2.log")), stamp + "third");
  EXPECT_EQ(read_file(path), stamp + "fourth");
}

// The folder of the log turns into a regular file between two lines, so the rotation can
// neither move the file aside nor open it again (root cannot get past that either). The log
// keeps its name but writes nothing, to the file or to viewers, until it is opened again.
TEST_F(log_test, failed_reopen_after_rotation_writes_nothing_until_opened_again) {
  const std::string folder = dir_.file("logs");
  const std::string path = folder + "/r.log";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  xq_log log;
  ASSERT_TRUE(log.open(path, 10, 1));
  recorder view;
  ASSERT_TRUE(xq_log_view_attach(path, &view));
  const std::string stamp = "\n23.12.15 10:11:12.345 | MES | ";
  log.mes("first");  // an empty file: no rotation

  const std::string moved = dir_.file("moved");
  // The open descriptor follows the renamed folder, so "first" stays readable under the new path.
  // The regular file put in the folder's place then makes any opening of the log's path fail.
  ASSERT_EQ(std::rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(xq_file_write_str(folder, "not a folder", false), 1);
  log.mes("second");  // over the limit: the rotation fails to reopen
  log.err("lost");
  log.append("lost");
  log.append_line("lost", true);
  log.append_buf("lost", 0, true);
  log.append_limited("lost");
  log.sync();
  // Unlike a log whose first opening failed, this one keeps its name and registry entry, so it can
  // still be found while it is silent.
  EXPECT_EQ(log.file_name(), path);
  EXPECT_EQ(xq_log_find(path), &log);
  // The line that triggered the rotation is lost as well; it must not slip into the old file
  // through the earlier descriptor.
  EXPECT_EQ(read_file(moved + "/r.log"), stamp + "first");
  EXPECT_EQ(read_file(folder), "not a folder");
  // Viewers must not be shown lines that never reached the file.
  EXPECT_EQ(view.pieces, std::vector<std::string>{stamp + "first"});

  ASSERT_EQ(std::remove(folder.c_str()), 0);
  ASSERT_EQ(std::rename(moved.c_str(), folder.c_str()), 0);
  // The higher limit keeps the next line from rotating again. Opening closes the silent log first,
  // which is when the viewer hears of the close, and then appends behind "first".
  ASSERT_TRUE(log.open(path, 1000000, 1));
  EXPECT_EQ(view.closes, 1);
  log.mes("third");
  EXPECT_EQ(read_file(path), stamp + "first" + stamp + "third");
}

// A log name holding mask and format characters matches only its own copies.
TEST_F(log_test, special_characters_in_the_name_stay_literal) {
  // Thirty days later is 14 January 2024, so with one day kept the copies of 1 November have
  // expired and age alone would remove both.
  clock_.set_ms(kDec15 + 30LL * 86400000);
  const std::string path = dir_.file("a%s*[x].log");
  ASSERT_EQ(xq_file_write_str(path, "full", false), 1);
  // Read as a mask, "[x]" stands for the single letter x and would miss this name with its
  // brackets. The log's own expired copy must be found and removed all the same.
  ASSERT_EQ(xq_file_write_str(dir_.file("a%s*[x]-231101-000000.log"), "own", false), 1);
  // Matched by the name read as a mask, but another log's copy.
  ASSERT_EQ(xq_file_write_str(dir_.file("a%sZZZx-231101-000000.log"), "other", false), 1);
  xq_log log;
  // The "%s" in the name matters here: if the name were used as part of a format string, the name
  // of the new copy would come out wrong.
  ASSERT_TRUE(log.open(path, 1, 1));
  log.mes("x");
  EXPECT_EQ(files(), (std::set<std::string>{"a%s*[x].log", "a%s*[x]-240114-101112.log",
                                            "a%sZZZx-231101-000000.log"}));
}

// ---- Viewers and registry ----------------------------------------------------------------------

TEST_F(log_test, viewer_receives_every_piece_and_the_close) {
  xq_log log;
  const std::string path = dir_.file("view.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  recorder view;
  EXPECT_TRUE(xq_log_view_attach(path, &view));
  // A second attach of the same viewer succeeds without adding it again; otherwise the pieces
  // below would arrive twice.
  EXPECT_TRUE(xq_log_view_attach(path, &view));  // held once
  log.mes("a");
  log.append("b");
  log.append_line("c", true);
  // The length is an upper bound: the NUL inside ends the text after "d" although 3 is given.
  log.append_buf("d\0e", 3, false);
  // append_line with a new line arrives as two pieces, the line start and the text, so a viewer
  // cannot take one call for one line.
  EXPECT_EQ(view.pieces, (std::vector<std::string>{"\n23.12.15 10:11:12.345 | MES | a", "b",
                                                   "\n ", "c", "d"}));
  log.close();
  EXPECT_EQ(view.closes, 1);
  // Viewers are attached by file name through the registry, and closing has removed the name.
  EXPECT_FALSE(xq_log_view_attach(path, &view));
  log.mes("after close");
  EXPECT_EQ(view.pieces.size(), 5u);
}

TEST_F(log_test, detached_viewer_hears_nothing_more) {
  xq_log log;
  const std::string path = dir_.file("d.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  recorder view;
  ASSERT_TRUE(xq_log_view_attach(path, &view));
  EXPECT_TRUE(xq_log_view_detach(path, &view));
  log.mes("x");
  EXPECT_TRUE(view.pieces.empty());
  // Detaching under a name with no open log reports false instead of failing.
  EXPECT_FALSE(xq_log_view_detach(dir_.file("nothing.log"), &view));
  log.close();
  // A detached viewer gets no close call either, so it may be destroyed before the log.
  EXPECT_EQ(view.closes, 0);
}

TEST_F(log_test, registry_keeps_the_first_log_of_a_name) {
  const std::string path = dir_.file("same.log");
  xq_log first, second;
  ASSERT_TRUE(first.open(path, 1000000, 0));
  // Both logs are open on the same file, but the name stays with the first. Closing the second
  // must leave that entry alone, so removal has to compare the log and not just the name.
  ASSERT_TRUE(second.open(path, 1000000, 0));
  EXPECT_EQ(xq_log_find(path), &first);
  second.close();
  EXPECT_EQ(xq_log_find(path), &first);
  first.close();
  EXPECT_EQ(xq_log_find(path), nullptr);
  {
    xq_log scoped;
    ASSERT_TRUE(scoped.open(path, 1000000, 0));
    EXPECT_EQ(xq_log_find(path), &scoped);
  }
  // The destructor has to remove the entry like close does; otherwise the registry would hand out
  // a pointer to a dead object.
  EXPECT_EQ(xq_log_find(path), nullptr);
}

TEST_F(log_test, main_log_is_one_object) {
  xq_log_registry_init();
  xq_log& main_log = xq_log_main();
  EXPECT_EQ(&main_log, &xq_log_main());
  const std::string path = dir_.file("main.log");
  ASSERT_TRUE(main_log.open(path, 1000000, 0));
  main_log.war("w");
  // The test does not own this object, so no destructor here would close the file before the
  // temporary folder goes.
  main_log.close();
  EXPECT_EQ(read_file(path), "\n23.12.15 10:11:12.345 | WAR | w");
}

// ---- Threads -----------------------------------------------------------------------------------

struct writer_job {
  xq_log* log;
  int id;
  std::atomic<int>* done;
};

void* write_lines(void* arg) {
  auto* job = static_cast<writer_job*>(arg);
  // The 60 letters are specific to the thread, so a line mixed from two threads fails the
  // comparison.
  const std::string text =
      "thread " + std::to_string(job->id) + " " + std::string(60, static_cast<char>('a' + job->id));
  for (int i = 0; i < 200; ++i) job->log->mes(text);
  // Counted after the last line, so a total of 4 means that everything has been written.
  job->done->fetch_add(1);
  return nullptr;
}

TEST_F(log_test, lines_of_concurrent_threads_never_mix) {
  xq_log log;
  const std::string path = dir_.file("threads.log");
  // A line takes 100 bytes, 80000 for all 800, so no rotation can remove any of them.
  ASSERT_TRUE(log.open(path, 100000000, 0));
  std::atomic<int> done{0};
  writer_job jobs[4];
  for (int i = 0; i < 4; ++i) {
    jobs[i] = writer_job{&log, i, &done};
    ASSERT_NE(xq_thread_start(write_lines, &jobs[i]), pthread_t());
  }
  // The threads are not joined; the counter is the sign that they are done with the log and the
  // jobs on this stack.
  tm_test::wait_until([&] { return done.load() >= 4; }, 20000, 1);
  ASSERT_EQ(done.load(), 4);
  std::vector<std::string> lines;
  // The file starts with a newline, which would give an empty first part; false drops it, so 800
  // lines are counted and not 801.
  xq_split(read_file(path), lines, "\n", false);
  ASSERT_EQ(lines.size(), 800u);
  int per_thread[4] = {};
  for (const auto& l : lines) {
    // The digit follows 21 characters of stamp, 9 of tag and 7 of "thread ": index 37. A shorter
    // line gives -1 and fails the next check.
    const int id = l.size() > 37 ? l[37] - '0' : -1;
    ASSERT_TRUE(id >= 0 && id < 4) << l;
    EXPECT_EQ(l, "23.12.15 10:11:12.345 | MES | thread " + std::to_string(id) + " " +
                     std::string(60, static_cast<char>('a' + id)));
    ++per_thread[id];
  }
  // The total alone would not notice one thread's line lost and another's written twice.
  for (int n : per_thread) EXPECT_EQ(n, 200);
}

// ---- Repeated-message holders ------------------------------------------------------------------

TEST(set_if_changed, assigns_only_a_different_text) {
  std::string holder;
  // The result tells whether the holder changed; empty onto empty is no change.
  EXPECT_FALSE(xq_str_set_if_changed(holder, std::string()));
  EXPECT_TRUE(xq_str_set_if_changed(holder, std::string("err")));
  EXPECT_FALSE(xq_str_set_if_changed(holder, std::string("err")));
  EXPECT_FALSE(xq_str_set_if_changed(holder, "err"));
  EXPECT_TRUE(xq_str_set_if_changed(holder, "other"));
  EXPECT_EQ(holder, "other");
  // A null text counts as empty, so it clears "other" and reports a change. The cast selects the
  // overload.
  EXPECT_TRUE(xq_str_set_if_changed(holder, static_cast<const char*>(nullptr)));
  EXPECT_EQ(holder, "");
  // Without a log the holder is left alone although "x" differs, so the message still counts as
  // new once a log is there.
  EXPECT_FALSE(xq_str_set_if_changed(static_cast<xq_log*>(nullptr), holder, "x"));
  EXPECT_EQ(holder, "");
}

TEST_F(log_test, repeated_error_is_logged_once_until_it_changes) {
  xq_log log;
  const std::string path = dir_.file("chan.log");
  ASSERT_TRUE(log.open(path, 1000000, 0));
  // Belongs to the caller and remembers just the latest text, so "no answer" coming back after
  // "closed" would be logged again.
  std::string last;
  EXPECT_TRUE(xq_str_set_if_changed(&log, last, "no answer"));
  EXPECT_FALSE(xq_str_set_if_changed(&log, last, "no answer"));
  EXPECT_TRUE(xq_str_set_if_changed(&log, last, "closed"));
  EXPECT_EQ(read_file(path),
            "\n23.12.15 10:11:12.345 | ERR | no answer\n23.12.15 10:11:12.345 | ERR | closed");
}

}  // namespace
