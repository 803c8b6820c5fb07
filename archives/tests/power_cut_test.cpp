// Power cuts of the archive file set: a writer process (tm_archive_power_writer) writes batches
// into the events archive of a temporary installation and is killed with SIGKILL after a random
// short time, hundreds of times over on the same folder, in both journal modes. After every kill
// the sqlite3 shell must find every file of the archive intact ("PRAGMA integrity_check" gives
// "ok") and holding every row whose commit the writer reported; the next writer then opens the
// same folder with the checks of a start. A full disk is played by a page limit of the writer's
// connection: no committed row may be lost and writing must go on once the limit is lifted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "testkit/installation.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace {

constexpr int64_t kRunKeys = 1000000;  // run r writes the keys r * kRunKeys + 0, 1, 2, ...

// What one writer process did.
struct writer_run {
  bool killed = false;         // ended by our SIGKILL
  int exit_code = -1;          // when it ended on its own
  std::vector<std::string> lines;  // the complete lines it printed
  std::string errors;          // its standard error
};

// How a writer ends: killed kill_ms of real time after its start; or, when kill_ms is negative,
// as soon as it printed kill_lines lines (positive), or after_line_ms after its first line
// (not negative); else it ends on its own.
struct kill_plan {
  int kill_ms = -1;
  int kill_lines = 0;
  int after_line_ms = -1;
};

// Starts the writer on the folder with the arguments and ends it by the plan.
writer_run run_writer(const std::string& folder, const std::vector<std::string>& args,
                      kill_plan plan, const std::string& err_file) {
  std::vector<std::string> all = {TM_POWER_WRITER_BIN, folder};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  writer_run r;
  int out[2];
  if (pipe(out) != 0) {
    r.errors = "no pipe";
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out[1], 1);
    if (err >= 0) {
      dup2(err, 2);
      ::close(err);
    }
    ::close(out[0]);
    ::close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    r.errors = "no fork";
    return r;
  }
  if (plan.kill_ms >= 0) {
    tm_test::pause_ms(plan.kill_ms);
    ::kill(pid, SIGKILL);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (plan.kill_lines > 0 && std::count(text.begin(), text.end(), '\n') >= plan.kill_lines) {
        ::kill(pid, SIGKILL);
        plan.kill_lines = 0;
      }
      if (plan.after_line_ms >= 0 && text.find('\n') != std::string::npos) {
        tm_test::pause_ms(plan.after_line_ms);
        ::kill(pid, SIGKILL);
        plan.after_line_ms = -1;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  // Only complete lines count: a line cut by the kill was never flushed as a whole.
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    r.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  r.errors = tm_test::read_file(err_file);
  return r;
}

// The keys of one run found in the files: their number and the smallest and largest.
struct run_keys {
  int64_t count = 0, min = 0, max = 0;
};
using key_table = std::map<int64_t, run_keys>;

void add_keys(key_table& into, const key_table& from) {
  for (const auto& k : from) {
    auto it = into.find(k.first);
    if (it == into.end()) {
      into[k.first] = k.second;
      continue;
    }
    it->second.count += k.second.count;
    if (k.second.min < it->second.min) it->second.min = k.second.min;
    if (k.second.max > it->second.max) it->second.max = k.second.max;
  }
}

// One file as the sqlite3 shell sees it: its integrity answer and the keys of tMES per run.
struct file_view {
  std::string integrity;
  key_table keys;
  std::string raw;  // the shell's whole output, for the messages
};

file_view inspect(const std::string& file) {
  file_view v;
  v.raw = tm_test::sqlite_cli(file,
                              "PRAGMA integrity_check; SELECT fDT / 1000000, count(*), min(fDT), "
                              "max(fDT) FROM tMES GROUP BY 1;");
  std::istringstream in(v.raw);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A file killed before its schema has no tMES (the shell writes its errors first).
    if (line.find("no such table: tMES") != std::string::npos) continue;
    if (first) {
      v.integrity = line;
      first = false;
      continue;
    }
    long long run = 0, count = 0, lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lld|%lld|%lld|%lld", &run, &count, &lo, &hi) == 4) {
      v.keys[run] = run_keys{count, lo, hi};
    } else {
      v.integrity += " / " + line;  // any other answer is a fault of the file
    }
  }
  return v;
}

std::string stat_key(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

void copy_if_there(const std::string& from, const std::string& to) {
  std::string bytes;
  if (tm_test::read_file_into(from, bytes)) tm_test::put_file(to, bytes);
}

// A folder written by many writers: the runs, what each printed, and the check of the files.
class archive_folder {
public:
  archive_folder(int wal, int normal) {
    xqKIT::xq_dir_force(path_db_root());
    folder_ = inst_.dir.path();
    xqKIT::xq_cfg cfg(inst_.dir.file("all.cfg"));
    cfg.set_int("DB_WAL", wal);
    cfg.set_int("DB_NORMAL", normal);
    cfg.set_int("DB_FILE_SIZE", 10);
    cfg.set_int("DB_FILE_COUNT", 100000);  // nothing is deleted by count: every row stays
    cfg.save();
    ts_dir_ = xqKIT::xq_path_part(path_ts_sqlite(), xqKIT::ppDIR);
  }

  // Starts the next writer with the options and ends it by the plan.
  writer_run run(const std::vector<std::string>& options, const kill_plan& plan) {
    const int64_t base = static_cast<int64_t>(runs_.size() + 1) * kRunKeys;
    std::vector<std::string> args = {std::to_string(base)};
    args.insert(args.end(), options.begin(), options.end());
    writer_run r = run_writer(folder_, args, plan, scratch_.file("writer.err"));
    int64_t last = base - 1;
    for (const std::string& l : r.lines)
      if (!l.empty() && l != "FULL") last = std::strtoll(l.c_str(), nullptr, 10);
    runs_.push_back({base, last});
    return r;
  }

  // Checks every file of the archive; "" when all is well, else what is wrong.
  std::string check() {
    std::vector<std::string> names;
    tm_test::list_dir(ts_dir_, names);
    key_table all;
    std::string files;
    for (const std::string& n : names) {
      if (n.size() < 7 || n.compare(n.size() - 7, 7, ".sqlite") != 0) continue;
      files += " " + n;
      const std::string path = ts_dir_ + n;
      file_view v;
      if (n == "ts.sqlite") {
        // The current file is seen through a copy with its logs, so that the next writer finds
        // the files just as the killed one left them.
        for (const char* s : {"", "-wal", "-journal"}) {
          std::remove(scratch_.file(std::string("copy.sqlite") + s).c_str());
          copy_if_there(path + s, scratch_.file(std::string("copy.sqlite") + s));
        }
        v = inspect(scratch_.file("copy.sqlite"));
      } else {
        // Older files are closed for good: seen once, again only when they changed.
        const std::string key = stat_key(path) + stat_key(path + "-wal") + stat_key(path + "-journal");
        auto it = older_.find(n);
        if (it == older_.end() || it->second.first != key) {
          older_[n] = {key, inspect(path)};
          it = older_.find(n);
        }
        v = it->second.second;
      }
      if (v.integrity != "ok") return n + ": integrity \"" + v.integrity + "\"\n" + v.raw;
      add_keys(all, v.keys);
    }
    for (size_t i = 0; i < runs_.size(); ++i) {
      const run_info& ri = runs_[i];
      const int64_t r = ri.base / kRunKeys;
      auto it = all.find(r);
      if (ri.last < ri.base) {
        // Nothing reported; a batch committed before the kill cut its report may be there.
        if (it == all.end()) continue;
      } else if (it == all.end()) {
        return "run " + std::to_string(r) + ": no rows, reported up to " + std::to_string(ri.last) +
               "; files:" + files;
      }
      const run_keys& k = it->second;
      if (k.min != ri.base || k.max < ri.last || k.count != k.max - k.min + 1)
        return "run " + std::to_string(r) + ": rows " + std::to_string(k.count) + " from " +
               std::to_string(k.min) + " to " + std::to_string(k.max) + ", reported " +
               std::to_string(ri.base) + " to " + std::to_string(ri.last) + "; files:" + files;
    }
    return "";
  }

  size_t files() {
    std::vector<std::string> names;
    tm_test::list_dir(ts_dir_, names);
    size_t n = 0;
    for (const std::string& s : names)
      if (s.size() > 7 && s.compare(s.size() - 7, 7, ".sqlite") == 0) ++n;
    return n;
  }

  int64_t last_of(size_t run) const { return runs_[run].last; }
  int64_t base_of(size_t run) const { return runs_[run].base; }

private:
  struct run_info {
    int64_t base, last;
  };
  tm_test::installation inst_;
  tm_test::temp_dir scratch_;
  std::string folder_, ts_dir_;
  std::vector<run_info> runs_;
  std::map<std::string, std::pair<std::string, file_view>> older_;
};

bool shell_present() { return !tm_test::sqlite_cli(":memory:", "SELECT 1;").empty(); }

// Kills at random moments: during the start checks, the schema, the batches and the rotations.
// The writers move the logs of a renamed file along (see the next test: the opening's recovery
// of a check marker does not yet, and a kill during the version check of a start then loses the
// rows of the log).
TEST(archive_power_cut_large, every_reported_commit_survives_a_kill) {
  if (!shell_present()) GTEST_SKIP() << "no sqlite3 shell";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  struct mode {
    int wal, normal, kills;
  };
  const mode modes[] = {{1, 1, 110}, {0, 1, 100}};
  for (const mode& m : modes) {
    SCOPED_TRACE("DB_WAL " + std::to_string(m.wal));
    archive_folder f(m.wal, m.normal);
    int with_rows = 0;
    for (int i = 0; i < m.kills; ++i) {
      // Every fifth writer also rotates its file now and then.
      std::vector<std::string> options = {"--rows", "20"};
      if (i % 5 == 4) options.insert(options.end(), {"--rotate", "40"});
      // Odd writers die at any moment of their first tens of milliseconds (mostly the start
      // checks); even ones while they write, a few milliseconds after their first commit.
      kill_plan plan;
      if (i % 2 == 1)
        plan.kill_ms = std::uniform_int_distribution<int>(1, 40)(rnd);
      else
        plan.after_line_ms = std::uniform_int_distribution<int>(0, 15)(rnd);
      const int kill_ms = plan.kill_ms >= 0 ? plan.kill_ms : plan.after_line_ms;
      const writer_run r = f.run(options, plan);
      ASSERT_TRUE(r.killed) << "kill " << i << ": the writer ended on its own with "
                            << r.exit_code << ": " << r.errors;
      if (f.last_of(static_cast<size_t>(i)) >= f.base_of(static_cast<size_t>(i))) ++with_rows;
      const std::string fault = f.check();
      ASSERT_EQ(fault, "") << "kill " << i << " after " << kill_ms << " ms"
                           << (i % 2 == 1 ? "" : " after the first commit");
    }
    // Half the kills hit the batches.
    EXPECT_GE(with_rows, m.kills / 2);
    // A last writer that ends normally still finds the folder usable and keeps everything.
    const writer_run last = f.run({"--batches", "3"}, kill_plan());
    EXPECT_EQ(last.exit_code, 0) << last.errors;
    EXPECT_EQ(last.lines.size(), 3u);
    EXPECT_EQ(f.check(), "");
  }
}

// A process death during the version check of a start leaves the check marker; the next opening
// sets the named file aside as "err". The rows still in the file's write-ahead log must go with
// it, and a second such death must not replace the first "err" file.
TEST(archive_power_cut, a_check_cut_short_keeps_the_rows_of_the_log) {
  if (!shell_present()) GTEST_SKIP() << "no sqlite3 shell";
  archive_folder f(1, 1);
  const std::vector<std::string> options = {"--rows", "20"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("death " + std::to_string(i));
    kill_plan plan;
    plan.kill_lines = 5;
    const writer_run r = f.run(options, plan);
    ASSERT_TRUE(r.killed) << r.errors;
    ASSERT_GE(f.last_of(static_cast<size_t>(i)), f.base_of(static_cast<size_t>(i)));
    // As if the writer had died in the middle of the version check of its start.
    tm_test::put_file(path_dbtest(), path_ts_sqlite());
    ASSERT_EQ(f.check(), "");
    std::vector<std::string> once = options;
    once.insert(once.end(), {"--batches", "1"});
    const writer_run next = f.run(once, kill_plan());
    EXPECT_EQ(next.exit_code, 0) << next.errors;
    EXPECT_FALSE(xqKIT::xq_file_exists(path_dbtest()));
    ASSERT_EQ(f.check(), "");
  }
  EXPECT_EQ(f.files(), 3u);  // two "err" files and the current one
}

// A full disk: after some batches the file may grow no more; the failing batches lose nothing
// that was committed and writing goes on once the reopening lifts the limit.
TEST(archive_power_cut, a_full_file_loses_no_commit_and_writing_resumes) {
  if (!shell_present()) GTEST_SKIP() << "no sqlite3 shell";
  for (int wal : {1, 0}) {
    SCOPED_TRACE("DB_WAL " + std::to_string(wal));
    archive_folder f(wal, 1);
    const writer_run r =
        f.run({"--rows", "50", "--full-after", "5", "--full-tries", "3", "--batches", "30"}, kill_plan());
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    // The lines: committed keys, then three failures, then the keys written after the limit.
    size_t first_full = r.lines.size(), fulls = 0, after = 0;
    for (size_t i = 0; i < r.lines.size(); ++i) {
      if (r.lines[i] == "FULL") {
        if (first_full == r.lines.size()) first_full = i;
        ++fulls;
      } else if (first_full < r.lines.size()) {
        ++after;
      }
    }
    EXPECT_EQ(fulls, 3u);
    EXPECT_GE(first_full, 5u);
    EXPECT_GT(after, 0u);
    EXPECT_EQ(r.lines.size(), 33u);
    EXPECT_EQ(f.last_of(0), f.base_of(0) + 30 * 50 - 1);
    EXPECT_EQ(f.check(), "");
  }
}

// Killed while its file is full: the batches committed before the limit stay, and the next start
// (without the limit) writes again.
TEST(archive_power_cut, a_writer_killed_while_full_loses_no_commit) {
  if (!shell_present()) GTEST_SKIP() << "no sqlite3 shell";
  for (int wal : {1, 0}) {
    SCOPED_TRACE("DB_WAL " + std::to_string(wal));
    archive_folder f(wal, 1);
    // A few committed batches, then failures only; the kill comes after twenty lines.
    kill_plan plan;
    plan.kill_lines = 20;
    const writer_run r = f.run({"--rows", "50", "--full-after", "5", "--full-tries", "1000000"}, plan);
    ASSERT_TRUE(r.killed) << r.errors;
    ASSERT_GE(r.lines.size(), 20u);
    EXPECT_GE(std::count(r.lines.begin(), r.lines.end(), "FULL"), 10);
    EXPECT_GE(f.last_of(0), f.base_of(0) + 5 * 50 - 1);
    EXPECT_EQ(f.check(), "");
    const writer_run next = f.run({"--rows", "50", "--batches", "3"}, kill_plan());
    EXPECT_EQ(next.exit_code, 0) << next.errors;
    EXPECT_EQ(next.lines.size(), 3u);
    EXPECT_EQ(f.check(), "");
  }
}

}  // namespace
