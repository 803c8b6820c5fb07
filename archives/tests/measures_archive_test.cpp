// The measurements archive on real files in a temporary installation with a real signal buffer
// holding measured signals of both types: the averaging of short-term files into long-term
// files and its undo on failures, the batch writer with its live lines and heartbeats, the
// snapshot of a new file, and the history queries (header, pages of stored rows, live values,
// dropping).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "archives/tests/test_archive.h"
#include "archives/tm_dbti.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "testkit/installation.h"
#include "testkit/sql_rows.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

using tm_test::sql_rows;
using xqKIT::xq_mutex_guard;
using xqKIT::xqdb_base_sqlite;

namespace {

constexpr int64_t kNow = tm_test::k_archive_now;

// A measured signal with a description, an optional unit and the flag word of a configured one.
class test_sig : public tm_sig {
public:
  const std::string& description() const override { return descr; }
  const std::string* unit() const override { return has_unit ? &unit_text : nullptr; }
  bool has_flag(uint32_t mask) const override { return (flags & mask) != 0; }
  std::string descr;
  std::string unit_text;
  bool has_unit = false;
  uint32_t flags = 0;
};

// The archive with a rename that fails for targets ending in a given text, and fast busy
// retries.
class measures : public tm_dbti {
public:
  explicit measures(tm_buff* buff) : tm_dbti(buff) { busy_retries_ = 3; }
  int sys_rename(const std::string& from, const std::string& to) override {
    if (fail_renames > 0 && to.size() >= fail_target.size() &&
        to.compare(to.size() - fail_target.size(), fail_target.size(), fail_target) == 0) {
      --fail_renames;
      errno = EACCES;
      return -1;
    }
    return tm_dbti::sys_rename(from, to);
  }
  using tm_dbti::compress_file;
  int fail_renames = 0;
  std::string fail_target;
};

struct sample {
  int64_t id;
  int64_t time;
  double value;
  int64_t status;
};

class measures_archive : public ::testing::Test {
protected:
  tm_test::tz_scope tz{"UTC"};
  tm_test::db_installation inst;
  tm_test::test_clock clock{kNow, 1000};
  // The signals outlive the buffer, the buffer outlives the archive.
  test_sig t1, t2, l1, d1;
  tm_buff buff{nullptr, false, false};
  std::unique_ptr<measures> arch;

  measures_archive() {
    // T1: integer, archived; T2: real with 2 decimals, archived, unit; L1: real, not archived.
    setup(t1, "T1", 1, 0, "Температура 'A'", true);
    setup(t2, "T2", 2, 2, "Давление", true);
    t2.has_unit = true;
    t2.unit_text = "кПа";
    t2.flags = 8;
    setup(l1, "L1", 2, 1, "Живой", false);
    setup(d1, "D1", 0, 0, "Дискретный", false);
    arch = std::make_unique<measures>(&buff);
  }
  ~measures_archive() override {
    // A test that started the archive thread and failed midway must not leave it running.
    arch->set_stopped();
    tm_test::wait_until([&] { return !arch->thread_running(); });
  }

  void setup(test_sig& s, const char* ident, uint8_t type, int8_t pr, const char* descr,
             bool archived) {
    s.ident = ident;
    s.sigtp = type;
    s.sigpr = pr;
    s.descr = descr;
    s.current.value = 1;
    s.current.status = 0;
    s.current.time = kNow - 5000;
    if (archived) s.set_archive(new std::string());
    buff.add_signal(&s);
  }

  std::string cfg_path() const { return inst.dir.file("all.cfg"); }
  void set(const std::string& key, int value) {
    xqKIT::xq_cfg cfg(cfg_path());
    cfg.set_int(key, value);
    cfg.save();
  }
  static std::string folder() { return xqKIT::xq_path_part(path_ti_sqlite(), xqKIT::ppDIR); }
  std::vector<std::string> names() const { return tm_test::archive_file_names(folder()); }
  // Every file of the folder (temporary leftovers included).
  static std::vector<std::string> all_files() {
    std::vector<std::string> out;
    tm_test::list_dir(folder(), out);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string log_text() { return tm_test::read_file(arch->log().file_name()); }

  // Settings and the opening with check, as a start does (without the thread).
  int open() {
    xqKIT::xq_cfg cfg(cfg_path());
    xq_mutex_guard g(arch->lock());
    arch->read_settings(cfg);
    return arch->open_at_start();
  }
  // Settings and the preparation of the files alone (limits, compression).
  void prepare() {
    xqKIT::xq_cfg cfg(cfg_path());
    xq_mutex_guard g(arch->lock());
    arch->read_settings(cfg);
    arch->prepare_files();
  }
  void queue(tm_sig& s, double value, int64_t time, uint32_t status = 0) {
    tm_upd_list list;
    muDS v;
    v.value = value;
    v.time = time;
    v.status = status;
    tupd_push(list, &s, v);
    arch->append_queue(list);
  }
  void batch() {
    xq_mutex_guard g(arch->lock());
    arch->write_batch();
  }
  std::vector<std::string> rows(const std::string& sql) {
    xq_mutex_guard g(arch->lock());
    std::vector<std::string> out;
    xqKIT::xqdb_select_sqlite q(&arch->database());
    for (q.open(sql); !q.eof(); q.next()) {
      std::string row;
      for (int i = 0; i < q.col_count(); ++i) row += (i > 0 ? "|" : "") + q.get_string(i);
      out.push_back(row);
    }
    return out;
  }
  std::string take(uint32_t id) {
    std::string out;
    arch->list().take_result(id, out);
    return out;
  }

  // A short-term archive file with the measurements schema, version 6, one signal row per
  // distinct id and the samples.
  static void make_short(const std::string& path, const std::vector<sample>& samples,
                         const std::string& extra = std::string()) {
    xqdb_base_sqlite db;
    db.open(path);
    tm_db_schema_measures(db);
    db.pragma_user_version(6);
    db.exec("INSERT INTO tLOG VALUES(1,100,200,1)");
    std::vector<int64_t> ids;
    for (const sample& s : samples) {
      if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) {
        ids.push_back(s.id);
        db.exec("INSERT INTO tSIG VALUES(" + std::to_string(s.id) + ",'S" + std::to_string(s.id) +
                "',2,0,'d')");
      }
      xqKIT::xqdb_select_sqlite ins(&db);
      ins.prepare("INSERT INTO tMES VALUES(?1,?2,?3,?4)");
      ins.bind_int64(1, s.id);
      ins.bind_int64(2, s.time);
      ins.bind_double(3, s.value);
      ins.bind_int64(4, s.status);
      ins.run();
    }
    if (!extra.empty()) db.exec(extra);
    db.close();
  }
  static std::string short_name(int n) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "ti2612270%02d000arh.sqlite", n);
    return folder() + stamp;
  }
};

// ---- Long-term files -------------------------------------------------------------------------

TEST_F(measures_archive, averaging_windows) {
  struct row_case {
    const char* what;
    int period_s;
    std::vector<sample> in;
    std::vector<std::string> out;  // fID|fDT|fVL|fST
  };
  // ((a + b) / 2 + c) / 2 = (15.5 + 40) / 2
  const double a = 10, b = 21, c = 40, d = 7.25, e = 9;
  const std::string avg = "27.75";
  const std::vector<row_case> cases = {
      {"the example: 0, 30, 59, 61, 130 s with a 60 s window",
       60,
       {{1, 0, a, 1}, {1, 30000, b, 2}, {1, 59000, c, 0}, {1, 61000, d, 8}, {1, 130000, e, 0}},
       {"1|59000|" + avg + "|16387", "1|61000|7.25|8", "1|130000|9.0|0"}},
      {"a new signal starts a new window at once",
       60,
       {{1, 0, 1, 0}, {1, 10000, 3, 0}, {2, 20000, 5, 4}, {2, 30000, 7, 0}},
       {"1|10000|2.0|16384", "2|30000|6.0|16388"}},
      {"a single sample is kept unchanged, without the averaged bit",
       60,
       {{3, 5000, -1.5, 2}},
       {"3|5000|-1.5|2"}},
      {"the window end counts: a sample at its end joins it",
       10,
       {{1, 0, 4, 0}, {1, 10000, 8, 0}, {1, 10001, 1, 0}},
       {"1|10000|6.0|16384", "1|10001|1.0|0"}},
      {"huge values average without overflow",
       60,
       {{1, 0, 1.5e308, 0}, {1, 1000, 1.5e308, 0}},
       {"1|1000|1.5e+308|16384"}},
      {"precision beyond six decimals is kept",
       60,
       {{1, 0, 1e-7, 0}, {1, 1000, 3e-7, 0}},
       {"1|1000|2.0e-07|16384"}},
  };
  for (const row_case& rc : cases) {
    SCOPED_TRACE(rc.what);
    set("DBTI_PERIOD_AVG", rc.period_s);
    {
      xqKIT::xq_cfg cfg(cfg_path());
      xq_mutex_guard g(arch->lock());
      arch->read_settings(cfg);
    }
    const std::string src = short_name(1);
    make_short(src, rc.in);
    int done = 0;
    {
      xq_mutex_guard g(arch->lock());
      done = arch->compress_file(src);
    }
    ASSERT_EQ(done, 1);
    const std::string long_path = folder() + "ti261227001000arh_long.sqlite";
    EXPECT_EQ(all_files(), (std::vector<std::string>{"ti261227001000arh_long.sqlite"}));
    EXPECT_EQ(sql_rows(long_path, "SELECT fID, fDT, fVL, fST FROM tMES ORDER BY fID, fDT"), rc.out);
    std::remove(long_path.c_str());
  }
}

TEST_F(measures_archive, six_short_files_with_count_five_compress_the_two_oldest) {
  set("DBTI_FILE_COUNT_SHORT", 5);
  set("DBTI_FILE_COUNT", 20);
  for (int n = 1; n <= 6; ++n)
    make_short(short_name(n), {{1, n * 1000, static_cast<double>(n), 0},
                               {1, n * 1000 + 500, static_cast<double>(n) + 1, 1}});
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "ti.sqlite", "ti261227001000arh_long.sqlite",
                         "ti261227002000arh_long.sqlite", "ti261227003000arh.sqlite",
                         "ti261227004000arh.sqlite", "ti261227005000arh.sqlite",
                         "ti261227006000arh.sqlite"}));
  for (const std::string& f : all_files()) EXPECT_NE(f.compare(0, 5, "temp_"), 0) << f;
  EXPECT_EQ(buff.ti_files_changed_ms.load(), kNow);
  // Both long files are attached: their averaged rows are read through vLIST.
  EXPECT_EQ(rows("SELECT fDT, fVL, fST, fDB FROM vLIST WHERE fST & 16384 ORDER BY fDT"),
            (std::vector<std::string>{"1500|1.5|16385|arh006", "2500|2.5|16385|arh005"}));
  arch->close_database();
  const std::string first = folder() + "ti261227001000arh_long.sqlite";
  // The sqlite3 shell reads the long file as any tool would.
  const std::string cli =
      tm_test::sqlite_cli(first, "PRAGMA user_version; SELECT * FROM tSIG; SELECT * FROM tLOG;");
  if (!cli.empty()) { EXPECT_EQ(cli, "6\n1|S1|2|0|d\n1|100|200|1\n"); }
  EXPECT_EQ(tm_test::sql_one(first, "PRAGMA user_version"), "6");
  EXPECT_EQ(sql_rows(first, "SELECT * FROM tLOG"), (std::vector<std::string>{"1|100|200|1"}));
}

TEST_F(measures_archive, a_failed_compression_leaves_the_short_file_and_no_long_file) {
  struct fail_case {
    const char* what;
    bool garbage;       // the short file is no database
    int fail_renames;   // renames to "_long.sqlite" that fail
  };
  const std::vector<fail_case> cases = {
      {"unreadable source", true, 0},
      {"the final rename fails", false, 1},
  };
  set("DBTI_FILE_COUNT_SHORT", 1);
  for (const fail_case& fc : cases) {
    SCOPED_TRACE(fc.what);
    const std::string src = short_name(1);
    if (fc.garbage) {
      ASSERT_EQ(xqKIT::xq_file_write_str(src, std::string(4096, 'x'), true), 1);
    } else {
      make_short(src, {{1, 1000, 2, 0}, {1, 2000, 4, 0}});
    }
    const std::string before = tm_test::read_file(src);
    arch->fail_renames = fc.fail_renames;
    arch->fail_target = "_long.sqlite";
    ASSERT_NO_THROW(prepare());
    EXPECT_EQ(all_files(), (std::vector<std::string>{"ti261227001000arh.sqlite"}));
    EXPECT_EQ(tm_test::read_file(src), before);
    if (!fc.garbage) {
      // The next preparation tries again and succeeds.
      prepare();
      EXPECT_EQ(all_files(), (std::vector<std::string>{"ti261227001000arh_long.sqlite"}));
      EXPECT_EQ(sql_rows(folder() + "ti261227001000arh_long.sqlite", "SELECT fDT, fVL, fST FROM tMES"),
                (std::vector<std::string>{"2000|3.0|16384"}));
    }
    for (const std::string& f : all_files()) std::remove((folder() + f).c_str());
  }
}

TEST_F(measures_archive, leftovers_of_an_interrupted_compression_are_put_right) {
  set("DBTI_FILE_COUNT_SHORT", 5);
  // A process died after moving the short file aside and half building the long file.
  make_short(folder() + "temp_short_77_3_ti261227001000arh.sqlite", {{1, 1000, 2, 0}});
  make_short(folder() + "temp_long_77_4_ti261227001000arh_long.sqlite", {{1, 1000, 9, 0}});
  // A foreign file with a similar name is left alone.
  make_short(folder() + "temp_short_x.sqlite", {{1, 1000, 2, 0}});
  prepare();
  EXPECT_EQ(all_files(), (std::vector<std::string>{"temp_short_x.sqlite", "ti261227001000arh.sqlite"}));
  EXPECT_EQ(sql_rows(short_name(1), "SELECT fDT, fVL FROM tMES"), (std::vector<std::string>{"1000|2.0"}));
}

// ---- Batch writer and snapshot --------------------------------------------------------------

TEST_F(measures_archive, a_new_file_starts_with_the_current_values) {
  t1.current = {12, 3, 0, kNow - 7000};
  t2.current = {1.239, 0, 0, kNow - 6000};
  l1.current = {5, 0, 0, kNow - 6000};
  // A value already in the snapshot also waits in the queue: its duplicate is not logged.
  queue(t1, 12, kNow - 7000, 3);
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(rows("SELECT fVR, fDT, fVL, fST FROM vMES ORDER BY fVR"),
            (std::vector<std::string>{"T1|" + std::to_string(kNow - 7000) + "|12.0|3",
                                      "T2|" + std::to_string(kNow - 6000) + "|1.24|0"}));
  EXPECT_EQ(log_text().find("UNIQUE"), std::string::npos);
  // Later duplicates are logged again (once: the queue was emptied by the opening).
  queue(t1, 13, kNow - 7000, 3);
  batch();
  const std::string log = log_text();
  const size_t first = log.find("UNIQUE");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("UNIQUE", first + 1), std::string::npos);
  EXPECT_EQ(arch->state(), 1);
}

TEST_F(measures_archive, a_database_error_drops_the_rest_of_the_batch) {
  ASSERT_EQ(open(), 1);
  {
    xq_mutex_guard g(arch->lock());
    arch->database().exec("DROP TABLE tMES");
  }
  queue(t1, 1, kNow + 1, 0);
  queue(t2, 2, kNow + 2, 0);
  ASSERT_NO_THROW(batch());
  EXPECT_EQ(arch->state(), 0);
  EXPECT_NE(log_text().find("no such table"), std::string::npos);
  // The batch was taken whole: nothing waits for the next pass.
  tm_upd_list left;
  arch->take_queue(left);
  EXPECT_TRUE(left.empty());
}

TEST_F(measures_archive, the_archive_thread_writes_and_sends_heartbeats) {
  xqKIT::xq_cfg cfg(cfg_path());
  arch->start(cfg);
  ASSERT_TRUE(arch->thread_running());
  ASSERT_EQ(arch->history_query(1, "10;;;T2"), 1);
  take(1);
  queue(t2, 4.5, kNow + 1, 0);
  std::string got;
  ASSERT_TRUE(tm_test::wait_until([&] {
    std::string part;
    arch->list().take_result(1, part);
    got += part;
    return got.find("T2;2;" + std::to_string(kNow + 1) + ";4.5;0#") != std::string::npos &&
           got.rfind("INF;") > got.find("T2;2;");
  }));
  EXPECT_EQ(got.compare(0, 4, "INF;"), 0);
  arch->set_stopped();
  ASSERT_TRUE(tm_test::wait_until([&] { return !arch->thread_running(); }));
  EXPECT_EQ(sql_rows(path_ti_sqlite(), "SELECT fVL FROM tMES WHERE fDT=" + std::to_string(kNow + 1)),
            (std::vector<std::string>{"4.5"}));
}

TEST_F(measures_archive, nan_and_infinities_are_stored_as_zero_without_failing_the_batch) {
  ASSERT_EQ(open(), 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  queue(t2, nan, kNow + 1, 0x80);
  queue(t1, inf, kNow + 2, 0);
  queue(t1, -inf, kNow + 3, 0);
  queue(t2, 2.5, kNow + 4, 0);
  batch();
  EXPECT_EQ(rows("SELECT fVR, fDT, fVL, fST FROM vMES WHERE fDT>" + std::to_string(kNow) +
                 " ORDER BY fDT"),
            (std::vector<std::string>{"T2|" + std::to_string(kNow + 1) + "|0.0|128",
                                      "T1|" + std::to_string(kNow + 2) + "|0.0|0",
                                      "T1|" + std::to_string(kNow + 3) + "|0.0|0",
                                      "T2|" + std::to_string(kNow + 4) + "|2.5|0"}));
  EXPECT_EQ(arch->state(), 1);
  EXPECT_TRUE(arch->is_open());
  EXPECT_EQ(names(), (std::vector<std::string>{"ti.sqlite"}));
}

// ---- History queries -------------------------------------------------------------------------

TEST_F(measures_archive, the_header_describes_the_signals_and_the_runs) {
  t1.current = {12, 3, 0, kNow - 7000};
  t2.current = {1.239, 0x10, 0, kNow - 6000};
  l1.current = {5.25, 0, 0, kNow - 4000};
  ASSERT_EQ(open(), 1);
  {
    xq_mutex_guard g(arch->lock());
    arch->database().exec("INSERT INTO tLOG VALUES(7,1000,2000,1)");
  }
  const std::string run_now = "INF;LOG;" + std::to_string(kNow) + ";" + std::to_string(kNow) + ";0#";
  struct header_case {
    const char* what;
    std::string request;
    std::string header;
  };
  const std::string d_t1 = "INF;1;" + std::to_string(kNow - 7000) + ";12;3;T1;Температура 'A';1;1;#";
  const std::string d_t2 = "INF;2;" + std::to_string(kNow - 6000) + ";1.24;16;T2;Давление;1;0;кПа#";
  const std::string d_l1 = "INF;2;" + std::to_string(kNow - 4000) + ";5.3;0;L1;Живой;0;1;#";
  const std::vector<header_case> cases = {
      {"all runs, the unknown identifier without a line", "10;0;" + std::to_string(kNow) + ";T1,NOPE,T2,L1",
       d_t1 + d_t2 + d_l1 + run_now + "INF;LOG;1000;2000;1#"},
      {"a run that ended before from is left out", "10;2500;" + std::to_string(kNow) + ";T2",
       d_t2 + run_now},
      {"a run that starts after to is left out", "10;0;1500;T1", d_t1 + "INF;LOG;1000;2000;1#"},
      {"spaces and apostrophes are removed from the names", "10;0;" + std::to_string(kNow) + "; T'2 ",
       d_t2 + run_now + "INF;LOG;1000;2000;1#"},
  };
  for (const header_case& hc : cases) {
    SCOPED_TRACE(hc.what);
    ASSERT_EQ(arch->history_query(5, hc.request), 1);
    EXPECT_EQ(take(5), hc.header);
  }
  EXPECT_EQ(arch->history_query(6, "10;0;0;"), 0);  // no names
  std::string out;
  EXPECT_EQ(arch->list().take_result(6, out), 1);   // the result exists, empty
  EXPECT_EQ(out, "");
}

TEST_F(measures_archive, a_query_fails_while_the_archive_is_closed) {
  EXPECT_EQ(arch->history_query(1, "10;0;100;T1"), 0);
  std::string out = "x";
  EXPECT_EQ(arch->list().next_rows(1, out), 0);
}

TEST_F(measures_archive, stored_rows_are_limited_bound_and_delivered_oldest_first) {
  ASSERT_EQ(open(), 1);
  // 10005 rows of T1 at kNow + 1 .. kNow + 10005 (value = index), and one of T2.
  for (int i = 1; i <= 10005; ++i) queue(t1, i, kNow + i, 0);
  queue(t2, 0.5, kNow + 3, 0);
  batch();
  const std::string to = std::to_string(kNow + 20000);
  struct limit_case {
    const char* what;
    std::string request;
    size_t count;        // lines of T1
    int64_t oldest;      // time of the first line (0: none)
  };
  const std::vector<limit_case> cases = {
      {"limit 5 becomes 10", "5;" + std::to_string(kNow + 1) + ";" + to + ";T1", 10, kNow + 9996},
      {"no number becomes 10", "abc;" + std::to_string(kNow + 1) + ";" + to + ";T1", 10, kNow + 9996},
      {"limit above 10000 becomes 10000", "99999999999999999999;" + std::to_string(kNow + 1) + ";" + to + ";T1",
       10000, kNow + 6},
      {"from and to bound the times", "100;" + std::to_string(kNow + 3) + ";" + std::to_string(kNow + 5) + ";T1",
       3, kNow + 3},
      {"a to that is no number counts as 0", "100;0;1 OR 1=1;T1", 0, 0},
      {"a from that is no number counts as 0", "20;0) OR (1=1;" + to + ";T1", 20, kNow + 9986},
      {"an identifier is a value, never SQL", "100;0;" + to + ";T1)OR(1=1", 0, 0},
  };
  for (const limit_case& lc : cases) {
    SCOPED_TRACE(lc.what);
    ASSERT_EQ(arch->history_query(9, lc.request), 1);
    take(9);  // the header
    std::string out;
    EXPECT_EQ(arch->list().next_rows(9, out), 1);  // the query has an end
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('#', at);
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    if (lc.count == 0) {
      EXPECT_EQ(out, "#");
      continue;
    }
    ASSERT_EQ(lines.size(), lc.count);
    EXPECT_EQ(lines.front(), "T1;1;" + std::to_string(lc.oldest) + ";" +
                                 std::to_string(lc.oldest - kNow) + ".0;0");
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_LT(lines[i - 1], lines[i]) << i;
    EXPECT_EQ(arch->list().next_rows(9, out), 0);  // the select was dropped with the last rows
  }
}

TEST_F(measures_archive, pages_run_from_the_newest_and_each_reads_oldest_first) {
  ASSERT_EQ(open(), 1);
  for (int i = 1; i <= 10; ++i) queue(t1, i, kNow + i * 1000, 0);
  batch();
  auto line = [](int i) {
    return "T1;1;" + std::to_string(kNow + i * 1000) + ";" + std::to_string(i) + ".0;0#";
  };
  // With an end: every page answers 1.
  ASSERT_EQ(arch->history_query(3, "100;" + std::to_string(kNow + 1) + ";" +
                                       std::to_string(kNow + 100000) + ";T1"),
            1);
  take(3);
  std::string out;
  EXPECT_EQ(arch->list().next_rows(3, out, 4), 1);
  EXPECT_EQ(out, line(7) + line(8) + line(9) + line(10));
  EXPECT_EQ(arch->list().next_rows(3, out, 4), 1);
  EXPECT_EQ(out, line(3) + line(4) + line(5) + line(6));
  EXPECT_EQ(arch->list().next_rows(3, out, 4), 1);
  EXPECT_EQ(out, line(1) + line(2));
  EXPECT_EQ(arch->list().next_rows(3, out, 4), 0);  // no select any more
  // Live: the page that ends the rows answers 0, and the lines collected meanwhile follow.
  ASSERT_EQ(arch->history_query(4, "100;4000;;T1"), 1);
  take(4);
  EXPECT_EQ(arch->list().next_rows(4, out, 6), 1);
  EXPECT_EQ(out, line(5) + line(6) + line(7) + line(8) + line(9) + line(10));
  clock.set_ms(kNow + 50);
  batch();  // the heartbeat
  EXPECT_EQ(arch->list().next_rows(4, out, 6), 0);
  EXPECT_EQ(out, line(1) + line(2) + line(3) + line(4) + "INF;" + std::to_string(kNow + 50) + "#");
  // A live query without rows: "#", then the collected lines.
  ASSERT_EQ(arch->history_query(4, "100;1;;T2"), 1);
  take(4);
  batch();
  EXPECT_EQ(arch->list().next_rows(4, out), 0);
  EXPECT_EQ(out, "#INF;" + std::to_string(kNow + 50) + "#");
}

TEST_F(measures_archive, the_same_row_of_two_attached_files_is_delivered_once) {
  const int64_t t = kNow - 60000;
  // Two older files hold the same two rows of T1; the second also T2 at the same time.
  for (int n : {1, 2}) {
    xqdb_base_sqlite db;
    db.open(short_name(n));
    tm_db_schema_measures(db);
    db.pragma_user_version(6);
    db.exec("INSERT INTO tSIG VALUES(1,'T1',1,0,'x'); INSERT INTO tSIG VALUES(2,'T2',2,0,'y')");
    db.exec("INSERT INTO tMES VALUES(1," + std::to_string(t) + ",4,0)");
    db.exec("INSERT INTO tMES VALUES(1," + std::to_string(t - 1000) + ",3,0)");
    if (n == 2) db.exec("INSERT INTO tMES VALUES(2," + std::to_string(t) + ",0.5,0)");
    db.close();
  }
  ASSERT_EQ(open(), 1);
  const std::string request =
      "100;" + std::to_string(t - 1000) + ";" + std::to_string(t) + ";T1,T2";
  // The order within one time is the order of the files: compare sorted lines.
  const std::vector<std::string> expected = {
      "T1;1;" + std::to_string(t - 1000) + ";3.0;0",
      "T1;1;" + std::to_string(t) + ";4.0;0",
      "T2;2;" + std::to_string(t) + ";0.5;0",
  };
  auto lines_of = [](const std::string& text, std::vector<std::string>& into) {
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('#', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) into.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  };
  struct page_case {
    const char* what;
    int page;
  };
  for (const page_case& pc : std::vector<page_case>{{"one page", 10000},
                                                    {"one row per page", 1}}) {
    SCOPED_TRACE(pc.what);
    ASSERT_EQ(arch->history_query(2, request), 1);
    take(2);
    std::vector<std::string> got;
    std::string out;
    for (int i = 0; i < 20 && arch->list().next_rows(2, out, pc.page) == 1; ++i) lines_of(out, got);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(measures_archive, a_live_query_sends_values_and_heartbeats) {
  ASSERT_EQ(open(), 1);
  queue(t1, 1, kNow - 3600000 - 1, 0);  // older than the hour asked for
  queue(t1, 2, kNow - 3600000, 0);
  batch();
  ASSERT_EQ(arch->history_query(11, "10;3600000;;T1,L1"), 1);
  // The not archived signal is now watched live: an empty record, no tSIG row.
  ASSERT_NE(l1.archive(), nullptr);
  EXPECT_EQ(*l1.archive(), "");
  EXPECT_TRUE(buff.engine().watched_only(&l1));
  take(11);
  std::string out;
  EXPECT_EQ(arch->list().next_rows(11, out), 0);
  EXPECT_EQ(out, "T1;1;" + std::to_string(kNow - 3600000) + ";2.0;0#T1;1;" +
                     std::to_string(kNow - 5000) + ";1.0;0#");
  // Each writer pass: the heartbeat, then the live lines of the signals listened to.
  clock.set_ms(kNow + 500);
  queue(l1, 3.14159, kNow + 400, 0x20);
  queue(t1, 7, kNow + 450, 0);
  queue(t2, 8, kNow + 460, 0);  // not asked for
  batch();
  clock.set_ms(kNow + 1000);
  batch();
  EXPECT_EQ(take(11), "INF;" + std::to_string(kNow + 500) + "#L1;2;" + std::to_string(kNow + 400) +
                          ";3.1;32#T1;1;" + std::to_string(kNow + 450) + ";7;0#INF;" +
                          std::to_string(kNow + 1000) + "#");
  // L1 was shown, not stored; T1 and T2 were stored.
  EXPECT_EQ(rows("SELECT fVR, fVL FROM vMES WHERE fDT>" + std::to_string(kNow) + " ORDER BY fDT"),
            (std::vector<std::string>{"T1|7.0", "T2|8.0"}));
}

TEST_F(measures_archive, dropping_one_listener_keeps_a_signal_another_query_watches) {
  ASSERT_EQ(open(), 1);
  ASSERT_EQ(arch->history_query(1, "10;;;L1,T1"), 1);
  ASSERT_EQ(arch->history_query(2, "10;;;L1"), 1);
  take(1);
  take(2);
  arch->list().drop_result(1);
  EXPECT_TRUE(buff.engine().watched_only(&l1));
  std::string out;
  EXPECT_EQ(arch->list().take_result(1, out), 0);  // the result of 1 is gone
  EXPECT_EQ(arch->list().next_rows(1, out), 0);    // and its select
  clock.set_ms(kNow + 10);
  queue(l1, 4, kNow + 5, 0);
  batch();
  EXPECT_EQ(take(2), "INF;" + std::to_string(kNow + 10) + "#L1;2;" + std::to_string(kNow + 5) + ";4;0#");
  arch->list().drop_result(2);
  EXPECT_FALSE(buff.engine().watched_only(&l1));
  EXPECT_EQ(l1.archive(), nullptr);
  // A configured archived signal keeps its record when its listeners go.
  EXPECT_NE(t1.archive(), nullptr);
  EXPECT_NE(*t1.archive(), "");
  // A new query of an id replaces the listeners of its earlier one.
  ASSERT_EQ(arch->history_query(3, "10;;;L1"), 1);
  ASSERT_EQ(arch->history_query(3, "10;0;100;T1"), 1);
  EXPECT_EQ(l1.archive(), nullptr);
}

}  // namespace

namespace {

// A discrete signal belongs to the events archive: a history names it in vain (no description,
// no watch that would send its changes into the events archive's queue and journal).
TEST_F(measures_archive, a_history_ignores_signals_of_the_events_archive) {
  ASSERT_EQ(open(), 1);
  ASSERT_EQ(arch->history_query(7, "10;3600000;;D1,L1"), 1);
  const std::string header = take(7);
  EXPECT_EQ(header.find(";D1;"), std::string::npos) << header;
  EXPECT_NE(header.find(";L1;"), std::string::npos) << header;
  EXPECT_FALSE(buff.engine().watched_only(&d1));
  EXPECT_EQ(d1.archive(), nullptr);
  EXPECT_TRUE(buff.engine().watched_only(&l1));
  arch->list().drop_result(7);
  EXPECT_EQ(l1.archive(), nullptr);
}

// The archive's thread calls the archive's own operations: deleting a running archive waits
// for the thread's end first (the sanitizer runs would see a use after free otherwise).
TEST_F(measures_archive, deleting_a_running_archive_waits_for_its_thread) {
  for (int i = 0; i < 3; ++i) {
    {
      xqKIT::xq_cfg cfg(cfg_path());
      arch->start(cfg);
    }
    ASSERT_TRUE(arch->thread_running());
    arch = std::make_unique<measures>(&buff);
  }
}

}  // namespace

namespace {

// A query with an end answers 1 for every page: its reader learns from the last flag that the
// page it got was the last one, so it can close without waiting for a call that answers 0.
TEST_F(measures_archive, the_last_page_of_a_query_is_flagged) {
  ASSERT_EQ(open(), 1);
  for (int i = 1; i <= 10; ++i) queue(t1, i, kNow + i * 1000, 0);
  batch();
  const std::string to = std::to_string(kNow + 100000);
  struct page_case {
    const char* what;
    std::string request;
    int page;
    std::vector<int> results;  // next_rows per call
    std::vector<bool> lasts;   // the flag per call
  };
  const std::vector<page_case> cases = {
      {"with an end, three pages", "100;" + std::to_string(kNow + 1) + ";" + to + ";T1", 4,
       {1, 1, 1, 0}, {false, false, true, false}},
      {"with an end, pages that divide the rows", "100;" + std::to_string(kNow + 1) + ";" + to + ";T1", 5,
       {1, 1, 0}, {false, true, false}},
      {"with an end and no rows", "100;" + std::to_string(kNow + 200000) + ";" +
       std::to_string(kNow + 300000) + ";T1", 4, {1, 0}, {true, false}},
      {"live: the last page answers 0 and is flagged", "100;4000;;T1", 4, {1, 1, 0, 0},
       {false, false, true, false}},
  };
  for (const page_case& pc : cases) {
    SCOPED_TRACE(pc.what);
    ASSERT_EQ(arch->history_query(6, pc.request), 1);
    take(6);
    for (size_t call = 0; call < pc.results.size(); ++call) {
      SCOPED_TRACE(call);
      std::string out;
      bool last = !pc.lasts[call];  // set to the opposite: the call must write it
      EXPECT_EQ(arch->list().next_rows(6, out, pc.page, &last), pc.results[call]);
      EXPECT_EQ(last, pc.lasts[call]);
    }
    arch->list().drop_result(6);
  }
}

}  // namespace
