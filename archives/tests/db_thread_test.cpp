// The start of an archive and its thread on real files in a temporary installation, with a
// real signal buffer receiving the health signals: start only while stopped, batches and the
// closed run record at the stop, the size check with rotation and deletion by count, the disk
// clean-up, the state signal (also in the temporary folder), exceptions of every step caught,
// and the keep-alive query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archives/tm_db.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "archives/tests/test_archive.h"
#include "foundation/xq_file.h"
#include "signals/tm_buff.h"
#include "testkit/installation.h"
#include "testkit/sql_rows.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

using tm_test::sql_rows;
using tm_test::wait_until;
using xqKIT::xq_mutex_guard;
using xqKIT::xqdb_base_sqlite;

namespace {

constexpr int64_t kNow = tm_test::k_archive_now;

using tm_test::db_installation;

// What a step of the test kind throws when asked to.
enum class fault { none, database, standard, other };

// An archive kind whose batch writes the queue into tMES (events layout), counts its idle
// passes, can throw from its batch or its free-space helper, and answers a free space the test
// sets. The thread pauses 1 ms so that the tests need not wait long.
class thread_archive : public tm_db {
public:
  thread_archive(tm_buff* buff, int kind) : tm_db(buff, kind, kind == 0 ? 5 : 6) {
    busy_retries_ = 3;
    thread_pause_ = 1;
  }
  ~thread_archive() override {
    set_stopped();
    wait_until([&] { return !thread_running(); });
  }

  int upgrade(xqdb_base_sqlite& db, int from, const std::string& path) override {
    return kind_ == 0 ? upgrade_events(db, from, path) : upgrade_measures(db, from, path);
  }
  int create_schema(xqdb_base_sqlite& db) override {
    return kind_ == 0 ? tm_db_schema_events(db) : tm_db_schema_measures(db);
  }
  void write_batch() override {
    ++batches;
    throw_fault(batch_fault);
    if (open_ == 0) return;
    tm_upd_list work;
    take_queue(work);
    if (work.empty()) {
      ++idle_passes;
      idle_tick();
      return;
    }
    reset_idle();
    db_.exec("BEGIN");
    for (const tUPD& u : work)
      db_.exec("INSERT INTO tMES VALUES(1," + std::to_string(u.val.time) + "," +
               std::to_string(static_cast<int>(u.val.value)) + "," + std::to_string(u.val.status) +
               ",0)");
    db_.exec("COMMIT");
  }
  int disk_space(const std::string& /*folder*/, uint64_t& bytes) override {
    xq_mutex_guard g(lock_);
    throw_fault(disk_fault);
    if (free_bytes < 0) {
      errno = EIO;
      return 0;
    }
    bytes = static_cast<uint64_t>(free_bytes);
    return 1;
  }

  // The files without the thread: settings, old files, limits, the checked opening.
  int open_files(xqKIT::xq_cfg& cfg) {
    xq_mutex_guard g(lock_);
    read_settings(cfg);
    delete_old_files(false);
    prepare_files();
    open_ = static_cast<uint8_t>(open_file(true));
    return open_;
  }
  void set_report_in_temp(bool on) { report_in_temp_ = on ? 1 : 0; }
  int idle_left() const { return idle_countdown_; }

  // Faults thrown once each (then reset to none); set under the archive lock.
  fault batch_fault = fault::none;
  fault disk_fault = fault::none;
  int64_t free_bytes = int64_t(1) << 40;
  std::atomic<int> batches{0};
  std::atomic<int> idle_passes{0};

private:
  static void throw_fault(fault& f) {
    const fault what = f;
    f = fault::none;
    switch (what) {
      case fault::database:
        throw xqKIT::xqdb_exception("отказ базы", 5);
      case fault::standard:
        throw std::runtime_error("отказ шага");
      case fault::other:
        throw 7;
      case fault::none:
        break;
    }
  }
};

class archive_thread : public ::testing::Test {
protected:
  tm_test::tz_scope tz{"UTC"};
  db_installation inst;
  tm_test::test_clock clock{kNow, 1000};
  tm_buff buff{nullptr, false, false};
  tm_sig state_sig, free_sig;

  archive_thread() {
    state_sig.ident = "_DBTS";
    free_sig.ident = "_DB_DISK_FREE";
  }

  std::string cfg_path() const { return inst.dir.file("all.cfg"); }
  void set(const std::string& key, int value) {
    xqKIT::xq_cfg cfg(cfg_path());
    cfg.set_int(key, value);
    cfg.save();
  }
  std::unique_ptr<thread_archive> make(int kind = 0) {
    auto a = std::make_unique<thread_archive>(&buff, kind);
    a->set_sig_state(&state_sig);
    a->set_sig_disk_free(&free_sig);
    return a;
  }
  void start(thread_archive& a) {
    xqKIT::xq_cfg cfg(cfg_path());
    a.start(cfg);
  }
  int open_files(thread_archive& a) {
    xqKIT::xq_cfg cfg(cfg_path());
    return a.open_files(cfg);
  }
  // Stops the thread and waits for its end.
  static void stop(thread_archive& a) {
    a.set_stopped();
    ASSERT_TRUE(wait_until([&] { return !a.thread_running(); }));
  }
  // A read of the archive's fields under its lock (the thread changes them under it).
  template <class F>
  static auto locked(thread_archive& a, F&& read) {
    xq_mutex_guard g(a.lock());
    return read();
  }
  static bool passes_after(thread_archive& a, uint64_t more) {
    const uint64_t target = a.passes() + more;
    return wait_until([&] { return a.passes() >= target; });
  }
  static std::string log_of(thread_archive& a) { return tm_test::read_file(a.log().file_name()); }
  static size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The updates handed to the buffer for the signal, as "value|status|time".
  std::vector<std::string> values_of(tm_sig* sig) {
    tm_upd_list work;
    buff.take_input(work);
    std::vector<std::string> out;
    for (const tUPD& u : work)
      if (u.sig == sig)
        out.push_back(std::to_string(static_cast<long long>(u.val.value)) + "|" +
                      std::to_string(u.val.status) + "|" + std::to_string(u.val.time));
    return out;
  }
  static std::vector<std::string> names(const std::string& dir) {
    return tm_test::archive_file_names(dir);
  }
  static std::string folder() { return xqKIT::xq_path_part(path_ts_sqlite(), xqKIT::ppDIR); }
  static void make_file(const std::string& path, const std::string& extra = std::string()) {
    xqdb_base_sqlite db;
    db.open(path);
    tm_db_schema_events(db);
    if (!extra.empty()) db.exec(extra);
    db.pragma_user_version(5);
    db.close();
  }
};

TEST_F(archive_thread, writes_batches_and_ends_on_stop_with_the_run_record_closed) {
  auto a = make();
  EXPECT_TRUE(a->is_stopped());
  start(*a);
  ASSERT_TRUE(a->thread_running());
  EXPECT_FALSE(a->is_stopped());
  EXPECT_EQ(a->thread_name(), "DB:ts.sqlite");
  // The thread is a member of the buffer's component thread group under its name.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& m : buff.thread_group().members())
      if (m.second == "DB:ts.sqlite") return true;
    return false;
  }));
  tm_upd_list list;
  for (int i = 1; i <= 3; ++i) tupd_push(list, &state_sig, muDS{double(i), 0x80, 0, kNow + i});
  a->append_queue(list);
  ASSERT_TRUE(wait_until([&] { return a->passes() > 2; }));
  // A second start while running changes nothing: no second opening, no second run record.
  start(*a);
  clock.advance_ms(5000);
  tupd_push(list, &state_sig, muDS{4.0, 0, 0, kNow + 4});
  a->append_queue(list);
  stop(*a);
  EXPECT_FALSE(a->is_open());
  EXPECT_EQ(count_of(log_of(*a), "SQL (ts): открытие"), 1u);
  EXPECT_EQ(sql_rows(path_ts_sqlite(), "SELECT fDT, fVL, fST FROM tMES ORDER BY fDT"),
            (std::vector<std::string>{std::to_string(kNow + 1) + "|1.0|128",
                                      std::to_string(kNow + 2) + "|2.0|128",
                                      std::to_string(kNow + 3) + "|3.0|128",
                                      std::to_string(kNow + 4) + "|4.0|0"}));
  EXPECT_EQ(sql_rows(path_ts_sqlite(), "SELECT * FROM tLOG"),
            (std::vector<std::string>{"1|" + std::to_string(kNow) + "|" +
                                      std::to_string(kNow + 5000) + "|1"}));
  EXPECT_TRUE(wait_until([&] { return buff.thread_group().members().empty(); }));
  // A later start runs the start sequence again with a new run record.
  start(*a);
  ASSERT_TRUE(a->thread_running());
  stop(*a);
  EXPECT_EQ(sql_rows(path_ts_sqlite(), "SELECT fNL, fAC FROM tLOG"),
            (std::vector<std::string>{"1|1", "2|1"}));
}

TEST_F(archive_thread, the_hourly_mark_updates_the_run_record_without_closing_it) {
  auto a = make();
  start(*a);
  ASSERT_TRUE(a->thread_running());
  clock.advance_wall_ms(7000);
  clock.advance_tick(3601LL * 1000000000LL);
  // Each pass also sees the size check due now; that does not change the run record.
  ASSERT_TRUE(passes_after(*a, 3));
  {
    xq_mutex_guard g(a->lock());
    xqKIT::xqdb_select_sqlite q(&a->database());
    q.open("SELECT fD2, fAC FROM tLOG");
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.get_int64(0), kNow + 7000);
    EXPECT_EQ(q.get_int(1), 0);
  }
  stop(*a);
}

TEST_F(archive_thread, the_size_check_rotates_a_full_file_and_deletes_by_count) {
  set("DB_FILE_SIZE", 1);
  set("DB_FILE_COUNT", 3);
  xqKIT::xq_dir_force(folder());
  make_file(folder() + "ts261201000000arh.sqlite");
  make_file(folder() + "ts261202000000arh.sqlite");
  auto a = make();
  start(*a);
  ASSERT_TRUE(a->thread_running());
  {
    // The current file grows beyond 1 MB.
    xq_mutex_guard g(a->lock());
    a->database().exec("CREATE TABLE pad(x); INSERT INTO pad VALUES(zeroblob(1500000));");
  }
  ASSERT_TRUE(passes_after(*a, 2));
  // Not due yet: nothing rotated.
  EXPECT_EQ(names(folder()), (std::vector<std::string>{"ts.sqlite", "ts261201000000arh.sqlite",
                                                       "ts261202000000arh.sqlite"}));
  clock.advance_tick(61LL * 1000000000LL);
  ASSERT_TRUE(wait_until([&] { return log_of(*a).find("Файл БД в архив") != std::string::npos; }));
  ASSERT_TRUE(passes_after(*a, 1));
  stop(*a);
  EXPECT_EQ(names(folder()), (std::vector<std::string>{"ts.sqlite", "ts261202000000arh.sqlite",
                                                       "ts261227060000arh.sqlite"}));
  const std::string log = log_of(*a);
  EXPECT_NE(log.find("SQL (ts): Файл БД в архив: " + folder() + "ts261227060000arh.sqlite"),
            std::string::npos);
  EXPECT_NE(log.find("SQL (ts): удален файл БД: " + folder() + "ts261201000000arh.sqlite"),
            std::string::npos);
  EXPECT_EQ(sql_rows(path_ts_sqlite(), "SELECT count(*) FROM sqlite_master WHERE name='pad'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(sql_rows(folder() + "ts261227060000arh.sqlite", "SELECT fAC FROM tLOG"),
            (std::vector<std::string>{"1"}));
}

TEST_F(archive_thread, clean_disk_by_the_free_space) {
  const int64_t size = 10LL * 1024 * 1024;  // DB_FILE_SIZE 10 (the default)
  struct row {
    int64_t free_bytes;
    bool open;
    int result;
    bool deleted;
    const char* line;  // expected log line, or null
  };
  const row rows[] = {
      {size * 5 / 2, true, 0, true, "SQL (ts): чистка диска\n"},
      {size * 5 / 2 - 1, false, 0, true, "SQL (ts): чистка диска, БД закрыта"},
      {size * 5 / 2 + 1, true, 1, false, nullptr},
      {-1, true, 1, false, "SQL (ts): НЕ удалось получить размер диска. strerror:"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.free_bytes) + (r.open ? " open" : " closed"));
    db_installation local;
    xqKIT::xq_dir_force(folder());
    make_file(folder() + "ts261201000000arh.sqlite");
    make_file(folder() + "ts261202000000arh.sqlite");
    auto a = make();
    {
      xqKIT::xq_cfg cfg(local.dir.file("all.cfg"));
      ASSERT_EQ(a->open_files(cfg), 1);
    }
    if (!r.open) a->close_database();
    a->free_bytes = r.free_bytes;
    EXPECT_EQ(a->clean_disk(), r.result);
    EXPECT_EQ(a->is_open(), r.open);
    std::vector<std::string> expected = {"ts.sqlite", "ts261202000000arh.sqlite"};
    if (!r.deleted) expected.insert(expected.begin() + 1, "ts261201000000arh.sqlite");
    EXPECT_EQ(names(folder()), expected);
    const std::string log = log_of(*a);
    if (r.line != nullptr) { EXPECT_NE(log.find(r.line), std::string::npos) << log; }
    if (r.deleted) {
      EXPECT_NE(log.find("удален файл БД: " + folder() + "ts261201000000arh.sqlite"),
                std::string::npos);
    } else {
      EXPECT_EQ(log.find("чистка диска"), std::string::npos);
    }
  }
}

TEST_F(archive_thread, the_free_space_signal_moves_by_whole_megabytes) {
  auto a = make();
  ASSERT_EQ(open_files(*a), 1);
  values_of(&free_sig);  // drop what the opening reported
  const int64_t mb = 1LL << 20;
  struct row {
    int64_t bytes;
    std::vector<std::string> values;
  };
  const std::vector<row> rows = {
      {mb / 2, {}},                                        // 0 MB: no move from 0
      {100 * mb + mb / 2, {"100|0|" + std::to_string(kNow)}},
      {101 * mb - 1, {}},                                  // still 100
      {101 * mb, {"101|0|" + std::to_string(kNow)}},
      {100 * mb, {"100|0|" + std::to_string(kNow)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bytes);
    a->free_bytes = r.bytes;
    a->clean_disk();
    EXPECT_EQ(values_of(&free_sig), r.values);
  }
}

TEST_F(archive_thread, the_state_signal) {
  struct row {
    bool temp;
    bool report_in_temp;
    std::vector<int> states;
    std::vector<std::string> values;
  };
  const std::string t = "|0|" + std::to_string(kNow);
  const std::vector<row> rows = {
      {false, true, {1, 1, 0, 0, 1}, {"1" + t, "0" + t, "1" + t}},
      {true, true, {1, 0, 1}, {"0" + t, "0" + t, "0" + t}},
      {true, false, {1, 0, 1}, {"1" + t, "0" + t, "1" + t}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.temp ? "temporary" : "persistent") +
                 (r.report_in_temp ? "" : ", not reported as temporary"));
    db_installation local;
    if (r.temp) select_db_dir(1);
    auto a = make();
    a->set_report_in_temp(r.report_in_temp);
    values_of(&state_sig);
    for (int s : r.states) a->set_state(s);
    EXPECT_EQ(values_of(&state_sig), r.values);
  }
}

TEST_F(archive_thread, started_in_the_temporary_folder_the_state_signal_reads_0) {
  set("DB_FILE_SIZE", 8);
  set("DB_FILE_COUNT", 10);
  select_db_dir(1);
  auto a = make();
  start(*a);
  ASSERT_TRUE(a->thread_running());
  EXPECT_EQ(locked(*a, [&] { return a->file_size_kb(); }), 5 * 1024);
  EXPECT_EQ(locked(*a, [&] { return a->file_count(); }), 2);
  EXPECT_EQ(locked(*a, [&] { return a->state(); }), 1);
  EXPECT_EQ(values_of(&state_sig), (std::vector<std::string>{"0|0|" + std::to_string(kNow)}));
  EXPECT_EQ(locked(*a, [&] { return a->file_path(); }).find(path_temp_dir() + "db/"), 0u);
  stop(*a);
}

TEST_F(archive_thread, exceptions_of_every_step_are_logged_and_the_thread_goes_on) {
  struct row {
    fault batch, disk;
    const char* line;
    bool state_dropped;
  };
  const row rows[] = {
      {fault::database, fault::none, "SQL (ts): отказ базы", true},
      {fault::standard, fault::none, "SQL (ts): исключение (запись): отказ шага", false},
      {fault::other, fault::none, "SQL (ts): неизвестное исключение (запись)", false},
      {fault::none, fault::standard, "SQL (ts): исключение (чистка диска): отказ шага", false},
      {fault::none, fault::other, "SQL (ts): неизвестное исключение (чистка диска)", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    db_installation local;
    auto a = make();
    {
      xqKIT::xq_cfg cfg(local.dir.file("all.cfg"));
      a->start(cfg);
    }
    ASSERT_TRUE(a->thread_running());
    ASSERT_TRUE(passes_after(*a, 2));
    values_of(&state_sig);
    {
      xq_mutex_guard g(a->lock());
      a->batch_fault = r.batch;
      a->disk_fault = r.disk;
    }
    if (r.disk != fault::none) clock.advance_tick(61LL * 1000000000LL);
    ASSERT_TRUE(wait_until([&] {
      return log_of(*a).find(r.line) != std::string::npos;
    }));
    // The thread goes on and writes later batches into an open file.
    tm_upd_list list;
    tupd_push(list, &state_sig, muDS{9.0, 0, 0, kNow + 9});
    a->append_queue(list);
    ASSERT_TRUE(passes_after(*a, 3));
    EXPECT_TRUE(a->thread_running());
    EXPECT_EQ(locked(*a, [&] { return a->state(); }), 1);
    stop(*a);
    EXPECT_EQ(sql_rows(path_ts_sqlite(), "SELECT fVL FROM tMES"), (std::vector<std::string>{"9.0"}));
    const std::string t = "|0|" + std::to_string(kNow);
    const std::vector<std::string> expected =
        r.state_dropped ? std::vector<std::string>{"0" + t, "1" + t} : std::vector<std::string>{};
    EXPECT_EQ(values_of(&state_sig), expected);
    // A transient database error reopens the same file: nothing set aside as "err".
    EXPECT_EQ(names(folder()), (std::vector<std::string>{"ts.sqlite"}));
  }
}

// The SQLite handle of a connection, for the statement trace of the tests.
struct handle_peek : xqdb_base_sqlite {
  using xqdb_base_sqlite::handle;
};
sqlite3* handle_of(xqdb_base_sqlite& db) {
  sqlite3* (xqdb_base_sqlite::*get)() const = &handle_peek::handle;
  return (db.*get)();
}

// The recovery after a failure reopens the file; when that fails more than 10 times in a row
// the databases move to the temporary folder, and failing there as well ends the thread.
TEST_F(archive_thread, failed_recoveries_move_to_the_temporary_folder_then_give_up) {
  auto a = make();
  start(*a);
  ASSERT_TRUE(a->thread_running());
  values_of(&state_sig);
  // The current file can no longer be opened: a folder stands in its place.
  auto break_file = [&] {
    xq_mutex_guard g(a->lock());
    const std::string path = a->file_path();
    a->close_database();
    ASSERT_EQ(std::rename(path.c_str(), (path + ".moved").c_str()), 0);
    xqKIT::xq_dir_force(path + "/");
    a->batch_fault = fault::database;
  };
  break_file();
  ASSERT_TRUE(wait_until([&] {
    return log_of(*a).find("SQL (ts): инициализация временной БД\n") != std::string::npos &&
           locked(*a, [&] { return a->state(); }) == 1;
  }));
  EXPECT_TRUE(db_in_temp());
  EXPECT_EQ(locked(*a, [&] { return a->file_path(); }).find(path_temp_dir() + "db/"), 0u);
  EXPECT_TRUE(locked(*a, [&] { return a->is_open(); }));
  EXPECT_TRUE(a->thread_running());
  const std::string t = "|0|" + std::to_string(kNow);
  // 0 for the failure, 0 again for the healthy archive in the temporary folder.
  EXPECT_EQ(values_of(&state_sig), (std::vector<std::string>{"0" + t, "0" + t}));
  break_file();
  ASSERT_TRUE(wait_until([&] { return !a->thread_running(); }));
  EXPECT_FALSE(a->is_open());
  EXPECT_NE(log_of(*a).find("SQL (ts): не удалось создать временную БД"), std::string::npos);
}

int count_select_1(unsigned /*type*/, void* ctx, void* stmt, void* /*x*/) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr && std::string(sql) == "SELECT 1") ++*static_cast<std::atomic<int>*>(ctx);
  return 0;
}

TEST_F(archive_thread, keep_alive_every_200_idle_passes) {
  auto a = make();
  ASSERT_EQ(open_files(*a), 1);
  std::atomic<int> selects{0};
  sqlite3_trace_v2(handle_of(a->database()), SQLITE_TRACE_STMT, &count_select_1, &selects);
  struct step {
    int ticks;
    bool reset_after;
    int selects;
  };
  const step steps[] = {{199, false, 0}, {1, false, 1}, {150, true, 1},
                        {199, false, 1}, {1, false, 2}, {400, false, 4}};
  for (const step& s : steps) {
    for (int i = 0; i < s.ticks; ++i) a->idle_tick();
    if (s.reset_after) a->reset_idle();
    EXPECT_EQ(selects.load(), s.selects);
  }
  EXPECT_EQ(a->idle_left(), 200);
  // A failing keep-alive raises like any database error.
  a->close_database();
  for (int i = 0; i < 199; ++i) a->idle_tick();
  EXPECT_THROW(a->idle_tick(), xqKIT::xqdb_exception);
}

TEST_F(archive_thread, an_idle_thread_runs_the_keep_alive) {
  auto a = make();
  start(*a);
  ASSERT_TRUE(a->thread_running());
  std::atomic<int> selects{0};
  {
    xq_mutex_guard g(a->lock());
    sqlite3_trace_v2(handle_of(a->database()), SQLITE_TRACE_STMT, &count_select_1, &selects);
    a->reset_idle();
    a->idle_passes = 0;
  }
  ASSERT_TRUE(wait_until([&] { return a->idle_passes.load() >= 450; }));
  {
    xq_mutex_guard g(a->lock());
    EXPECT_EQ(selects.load(), a->idle_passes.load() / 200);
  }
  stop(*a);
}

}  // namespace

TEST_F(archive_thread, a_current_file_that_cannot_open_at_start_moves_to_the_temporary_folder) {
  // A folder stands where the current file belongs: no file can open there.
  xqKIT::xq_dir_force(path_ts_sqlite() + "/");
  auto a = make();
  start(*a);
  ASSERT_TRUE(a->thread_running());
  EXPECT_TRUE(db_in_temp());
  EXPECT_EQ(locked(*a, [&] { return a->file_path(); }).find(path_temp_dir() + "db/"), 0u);
  EXPECT_TRUE(locked(*a, [&] { return a->is_open(); }));
  EXPECT_NE(log_of(*a).find("SQL (ts): инициализация временной БД на старте\n"),
            std::string::npos);
  // The archive works in the temporary folder, and its state reads 0 there.
  EXPECT_EQ(values_of(&state_sig), (std::vector<std::string>{"0|0|" + std::to_string(kNow)}));
  stop(*a);
  EXPECT_TRUE(xqKIT::xq_file_exists(locked(*a, [&] { return a->file_path(); })));
}

TEST_F(archive_thread, the_queue_bound_drops_counts_and_logs_never_silently) {
  auto a = make();
  a->set_queue_limit(5);
  tm_sig sig;
  sig.ident = "x";
  tm_upd_list list;
  for (int i = 0; i < 8; ++i) list.push_back(tUPD{&sig, muDS{double(i), 0, 0, kNow + i}});
  // A record without a received value is no value: never stored, not counted as dropped.
  list.insert(std::next(list.begin()), tUPD{&sig, muDS{9.0, st_never, 0, kNow}});
  a->append_queue(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(a->dropped_records(), 3u);
  // The oldest records stay: the kept ones are 0..4.
  tm_upd_list kept;
  {
    xq_mutex_guard g(a->lock());
    a->take_queue(kept);
  }
  std::vector<double> values;
  for (const tUPD& u : kept) values.push_back(u.val.value);
  EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4}));
  a->report_dropped();
  a->report_dropped();
  EXPECT_EQ(count_of(log_of(*a), "не записано значений:"), 1u) << log_of(*a);
  EXPECT_EQ(count_of(log_of(*a), "не записано значений: 3"), 1u);
}
