// The archive file set on real files in a temporary installation: first start, versions and
// upgrades, the check marker, rotation names, deletion by count, the temporary-folder limits,
// attachment of older files behind the union views, failures of rename and of the database.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archives/tests/test_archive.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "testkit/installation.h"
#include "testkit/sql_rows.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/text_tools.h"

using tm_test::sql_one;
using tm_test::sql_rows;
using tm_test::sqlite_cli;
using tm_test::test_archive;
using xqKIT::xqdb_base_sqlite;

namespace {

constexpr int64_t kNow = tm_test::k_archive_now;

using tm_test::db_installation;

// Each test gets the UTC zone, a temporary installation of its own and a clock set to kNow, so the
// stamps in new file names are predictable: 261227060000 stands for 2026-12-27 06:00:00.
class archive_files : public ::testing::Test {
protected:
  tm_test::tz_scope tz{"UTC"};
  db_installation inst;
  tm_test::test_clock clock{kNow, 1000};

  std::string cfg_path() const { return inst.dir.file("all.cfg"); }
  // Saves to "all.cfg" on disk, and start() below reads that file anew, so a setting has to be
  // made before the start that should see it.
  void set(const std::string& key, int value) {
    xqKIT::xq_cfg cfg(cfg_path());
    cfg.set_int(key, value);
    cfg.save();
  }
  std::unique_ptr<test_archive> make(int kind) { return std::make_unique<test_archive>(kind); }
  // Returns 1 on success and lets database exceptions through. The settings object ends with the
  // call, so a test that wants to read values back from it, or pass values it has not saved, calls
  // start_files with its own xq_cfg instead.
  int start(test_archive& a) {
    xqKIT::xq_cfg cfg(cfg_path());
    return a.start_files(cfg);
  }
  static std::string log_of(test_archive& a) { return tm_test::read_file(a.log().file_name()); }
  static std::string folder(int kind) {
    return xqKIT::xq_path_part(kind == 0 ? path_ts_sqlite() : path_ti_sqlite(), xqKIT::ppDIR);
  }
  // The expected lists rely on byte order: '.' sorts before digits, so the current file
  // "ts.sqlite" comes first and back() is the file with the latest stamp, unless a foreign name
  // such as "tsnotes.sqlite" follows it.
  static std::vector<std::string> names(const std::string& dir) {
    return tm_test::archive_file_names(dir);
  }
  // A file with the schema of the kind at the version, after the extra SQL.
  static void make_file(const std::string& path, int kind, int version,
                        const std::string& extra = std::string()) {
    xqdb_base_sqlite db;
    db.open(path);
    if (kind == 0)
      tm_db_schema_events(db);
    else
      tm_db_schema_measures(db);
    if (!extra.empty()) db.exec(extra);
    // Stamped last, so the file carries exactly the wanted version whatever the schema step did. 0
    // is also what SQLite reports for a file that was never stamped, which is how the tests make a
    // file without a version.
    db.pragma_user_version(version);
    db.close();
  }
  static std::string one(xqdb_base_sqlite& db, const std::string& sql) {
    xqKIT::xqdb_select_sqlite q(&db);
    q.open(sql);
    return q.eof() ? std::string("<none>") : q.get_string(0);
  }
};

// An empty folder must give a stamped file with its schema, one snapshot and run number 1. The
// snapshot belongs to a newly made tMES; a file that already has the table gets none.
TEST_F(archive_files, first_start_creates_the_file_with_version_schema_and_run) {
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  const std::string path = path_ts_sqlite();
  const std::string log = log_of(*a);
  EXPECT_NE(log.find("SQL (ts): БД без версии, установлена версия 5: " + path), std::string::npos);
  EXPECT_NE(log.find("SQL (ts): архивов нет"), std::string::npos);
  EXPECT_NE(log.find("SQL (ts): проверка целостности"), std::string::npos);
  EXPECT_EQ(a->state(), 1);
  EXPECT_TRUE(a->is_open());
  EXPECT_EQ(a->snapshots, 1);
  EXPECT_EQ(a->run_number(), "1");
  a->close_database();
  EXPECT_EQ(sql_one(path, "PRAGMA user_version"), "5");
  // vLOG and vLIST are not in this list although the archive has them: they are temporary views of
  // the connection and never reach the file.
  EXPECT_EQ(sql_rows(path, "SELECT name FROM sqlite_master WHERE type IN ('table','view','index') "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"iMES_DT", "tLOG", "tMES", "tSIG", "tUSER", "vMES", "vMESdt"}));
  EXPECT_EQ(sql_rows(path, "SELECT * FROM tUSER"), (std::vector<std::string>{"0|"}));
  EXPECT_EQ(sql_rows(path, "SELECT * FROM tLOG"),
            (std::vector<std::string>{"1|" + std::to_string(kNow) + "|" + std::to_string(kNow + 1) + "|0"}));
  // The sqlite3 shell reads the file as any tool would.
  const std::string cli = sqlite_cli(path, "SELECT fUN FROM vMES; PRAGMA user_version;");
  // An empty answer skips the comparison, so the test also passes where the shell gives no output.
  // vMES has no rows yet, so its SELECT prints nothing and only the version line is left.
  if (!cli.empty()) { EXPECT_EQ(cli, "5\n"); }
}

TEST_F(archive_files, measurements_schema_and_views) {
  auto a = make(1);
  ASSERT_EQ(start(*a), 1);
  xqdb_base_sqlite& db = a->database();
  // One signal and one value of it, enough for a row in each view. The time is in milliseconds:
  // 1000005 is 1000.005 s after the epoch, which vMESdt shows as 00:16:40.005.
  db.exec("INSERT INTO tSIG VALUES(1,'T1',1,0,'temp'); INSERT INTO tMES VALUES(1,1000005,2.5,0)");
  // fDB is added by the union view and names the database a row came from; rows of the current
  // file carry "main".
  EXPECT_EQ(one(db, "SELECT fVR || '|' || fDT || '|' || fDB FROM vLIST"), "T1|1000005|main");
  EXPECT_EQ(one(db, "SELECT dtUTC FROM vMESdt"), "1970-01-01 00:16:40.005");
  EXPECT_EQ(one(db, "SELECT count(*) FROM vLOG"), "1");
  EXPECT_EQ(one(db, "PRAGMA user_version"), "6");
}

TEST_F(archive_files, a_file_without_version_gets_it_and_is_used) {
  make_file(path_ts_sqlite(), 0, 0, "INSERT INTO tSIG VALUES(7,'S7',0,0,'x')");
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_EQ(one(a->database(), "SELECT fVR FROM tSIG"), "S7");
  EXPECT_EQ(a->snapshots, 0);  // tMES existed: no snapshot
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite"}));
}

TEST_F(archive_files, events_version_4_drops_tval_and_is_used) {
  // The schema step makes no tVAL, so the extra SQL adds the table that a version 4 file has and
  // that the upgrade drops. The upgrade works in place: the folder still holds one file
  // afterwards.
  make_file(path_ts_sqlite(), 0, 4, "CREATE TABLE tVAL(a)");
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  const std::string log = log_of(*a);
  EXPECT_NE(log.find("БД устарела, версия 4: " + path_ts_sqlite()), std::string::npos);
  EXPECT_NE(log.find("БД обновлена до версии 5: " + path_ts_sqlite()), std::string::npos);
  EXPECT_EQ(one(a->database(), "SELECT count(*) FROM sqlite_master WHERE name='tVAL'"), "0");
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite"}));
}

// Unlike the events upgrade, this one is partial: the file is brought to version 6, renamed as an
// archive file and replaced by a new current file. Its contents stay readable through the alias
// arh001.
TEST_F(archive_files, measurements_version_5_is_upgraded_moved_to_arh_and_attached) {
  make_file(path_ti_sqlite(), 1, 5, "INSERT INTO tSIG VALUES(1,'T',1,0,'')");
  auto a = make(1);
  ASSERT_EQ(start(*a), 1);
  const std::string moved = folder(1) + "ti261227060000arh.sqlite";
  EXPECT_EQ(names(folder(1)), (std::vector<std::string>{"ti.sqlite", "ti261227060000arh.sqlite"}));
  EXPECT_NE(log_of(*a).find("обновление версии частичное - создание новой БД"), std::string::npos);
  EXPECT_EQ(a->attached_aliases(), (std::vector<std::string>{"arh001"}));
  // The old file holds a signal but no measurement, so the union view has no rows; the next line
  // finds the signal in the attached file itself.
  EXPECT_EQ(one(a->database(), "SELECT count(*) FROM vLIST"), "0");
  EXPECT_EQ(one(a->database(), "SELECT count(*) FROM arh001.tSIG"), "1");
  a->close_database();
  EXPECT_EQ(sql_one(moved, "PRAGMA user_version"), "6");
}

TEST_F(archive_files, unknown_event_versions_move_the_file_to_old) {
  // Version 6 is newer than the events version 5 and version 2 has no upgrade step. Both end the
  // same way: the file is kept as "old", is not attached, and a new current file is made.
  for (const int version : {6, 2}) {
    SCOPED_TRACE(version);
    // Each pass needs an empty folder, so it makes an installation of its own; the path functions
    // then point into this one and not into the fixture's.
    db_installation local;
    make_file(path_ts_sqlite(), 0, version);
    auto a = make(0);
    ASSERT_EQ(start(*a), 1);
    EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite", "ts261227060000old.sqlite"}));
    EXPECT_TRUE(a->attached_aliases().empty());
    EXPECT_NE(log_of(*a).find("БД обновить версию не удалось: "), std::string::npos);
    EXPECT_NE(log_of(*a).find("Файл БД старой версии: " + folder(0) + "ts261227060000old.sqlite"),
              std::string::npos);
  }
}

// A marker left by a process that died during a check; only files of this archive in its own
// folder are renamed.
TEST_F(archive_files, leftover_marker) {
  struct row {
    const char* named;      // relative to the installation
    bool inside;            // the file is of this archive
    const char* expect;     // the file then present (relative)
  };
  // A stamped name has "arh" replaced by "err", while "ts.sqlite" has nothing to replace and
  // becomes "tserr.sqlite". The last row reaches a file of this archive through "..", yet it
  // counts as outside and keeps its name.
  const row rows[] = {
      {"dbbase/tm_db/ts/ts211215103000arh.sqlite", true, "dbbase/tm_db/ts/ts211215103000err.sqlite"},
      {"dbbase/tm_db/ts/ts.sqlite", true, "dbbase/tm_db/ts/tserr.sqlite"},
      {"elsewhere/ts211215103000arh.sqlite", false, "elsewhere/ts211215103000arh.sqlite"},
      {"dbbase/tm_db/ts/notes.sqlite", false, "dbbase/tm_db/ts/notes.sqlite"},
      {"dbbase/tm_db/ts/../ts/ts211215103000arh.sqlite", false,
       "dbbase/tm_db/ts/ts211215103000arh.sqlite"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.named);
    db_installation local;
    // The table spells the folder out in relative paths, so this stops the test if the
    // installation layout ever differs from them.
    ASSERT_EQ(folder(0), local.dir.path() + "dbbase/tm_db/ts/");
    xqKIT::xq_dir_force(local.dir.path() + "elsewhere/");
    const std::string named = local.dir.path() + r.named;
    make_file(named, 0, 5);
    // The marker file holds the full path of the file that was being checked.
    tm_test::put_file(path_dbtest(), named);
    auto a = make(0);
    ASSERT_EQ(start(*a), 1);
    // The marker goes in every case, also when it names a foreign file; a marker that stayed would
    // be acted on again at the next start.
    EXPECT_FALSE(xqKIT::xq_file_exists(path_dbtest()));
    EXPECT_TRUE(xqKIT::xq_file_exists(local.dir.path() + r.expect));
    if (!r.inside) {
      EXPECT_NE(log_of(*a).find("метка проверки указывает не на файл этого архива"),
                std::string::npos);
    }
  }
}

TEST_F(archive_files, newest_120_of_130_archive_files_are_attached) {
  // The template lies in the root of the installation, outside the archive folder, so it is
  // neither counted nor attached.
  const std::string tpl = inst.dir.file("tpl.sqlite");
  make_file(tpl, 0, 5);
  std::vector<std::string> files;
  for (int i = 0; i < 130; ++i) {
    char name[64];
    // The two fields keep the names in the order of i: 0 gives ts210101000000arh and 129 gives
    // ts210101001029arh.
    std::snprintf(name, sizeof name, "ts2101010%02d%03darh.sqlite", i / 100, i % 100);
    files.push_back(folder(0) + name);
    ASSERT_EQ(xqKIT::xq_file_copy(tpl, files.back()), 1);
  }
  set("DB_FILE_COUNT", 200);
  // The count of 200 set above keeps deletion out of the way: 130 archive files and the current
  // one stay below it, so only the attachment limit of 120 is at work.
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  ASSERT_EQ(a->attached_aliases().size(), 120u);
  EXPECT_EQ(a->attached_aliases().front(), "arh001");
  EXPECT_EQ(a->attached_aliases().back(), "arh120");
  // Aliases are given from the newest file down: arh001 is files[129] and arh120 is files[10], so
  // the ten oldest, files[0] to files[9], stay on disk unattached.
  EXPECT_EQ(a->attached_files().front(), files[129]);
  EXPECT_EQ(a->attached_files().back(), files[10]);
  EXPECT_NE(log_of(*a).find("архив 'arh001' : " + files[129]), std::string::npos);
  EXPECT_EQ(one(a->database(), "SELECT count(DISTINCT fDB) FROM vLOG"), "1");  // the others are empty
  // A query on the last alias shows that it can really be read; the one tUSER row comes from the
  // schema step.
  EXPECT_EQ(one(a->database(), "SELECT count(*) FROM arh120.tUSER"), "1");
}

TEST_F(archive_files, deletion_by_count_at_start_and_after_rotation) {
  const std::string tpl = inst.dir.file("tpl.sqlite");
  make_file(tpl, 0, 5);
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(xqKIT::xq_file_copy(tpl, folder(0) + "ts2101010000" + std::to_string(10 + i) + "arh.sqlite"), 1);
  ASSERT_EQ(xqKIT::xq_file_copy(tpl, path_ts_sqlite()), 1);
  set("DB_FILE_COUNT", 10);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  std::vector<std::string> after = names(folder(0));
  // Eleven archive files and the current one make twelve. With a limit of 10 deletion goes on
  // until fewer than ten are left, so three go and nine remain, which leaves room for the file
  // that the next rotation adds.
  EXPECT_EQ(after.size(), 9u);
  EXPECT_EQ(after[1], "ts210101000013arh.sqlite");  // 10, 11 and 12 went
  // Five seconds later the rotation stamps 060005. It renames the current file and opens a new
  // one, so nine files become ten and nothing has to be deleted.
  clock.set_ms(kNow + 5000);
  ASSERT_EQ(a->rotate(tm_db::reason_arh), 1);
  after = names(folder(0));
  EXPECT_EQ(after.size(), 10u);
  EXPECT_EQ(after.back(), "ts261227060005arh.sqlite");
  EXPECT_NE(log_of(*a).find("Файл БД в архив: " + folder(0) + "ts261227060005arh.sqlite"), std::string::npos);
}

TEST_F(archive_files, temporary_folder_limits) {
  struct row {
    int kind;
    const char* size_key;
    const char* count_key;
    int size_kb, count, short_count;
    const char* line;
  };
  // The settings ask for 8 MB and for 10 or 5 files, more than the temporary folder allows, so the
  // expected values are the caps: 5 MB with 2 event files, or 3 measurement files of which 2 in
  // the short count. DBTI_FILE_COUNT is left at its default and is cut to 3 as well. The short
  // count of the events row is not compared.
  const row rows[] = {
      {0, "DB_FILE_SIZE", "DB_FILE_COUNT", 5 * 1024, 2, 5, "Архив событий 2 файлов по 5 Мб в "},
      {1, "DBTI_FILE_SIZE", "DBTI_FILE_COUNT_SHORT", 5 * 1024, 3, 2, "Архив измерений 3(2) файлов по 5 Мб в "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.kind);
    db_installation local;
    select_db_dir(1);
    ASSERT_TRUE(db_in_temp());
    {
      xqKIT::xq_cfg cfg(local.dir.file("all.cfg"));
      cfg.set_int(r.size_key, 8);
      cfg.set_int(r.count_key, r.kind == 0 ? 10 : 5);
      cfg.save();
    }
    auto a = make(r.kind);
    xqKIT::xq_cfg cfg(local.dir.file("all.cfg"));
    ASSERT_EQ(a->start_files(cfg), 1);
    EXPECT_EQ(a->file_size_kb(), r.size_kb);
    EXPECT_EQ(a->file_count(), r.count);
    if (r.kind == 1) { EXPECT_EQ(a->short_count(), r.short_count); }
    // Write-ahead logging is on by default but is not used in the temporary folder; the journal
    // mode read at the end of the pass confirms it on the open database.
    EXPECT_FALSE(a->wal());
    EXPECT_EQ(a->file_path().find(path_temp_dir() + "db/"), 0u);
    EXPECT_NE(log_of(*a).find(std::string(r.line) + folder(r.kind)), std::string::npos);
    EXPECT_EQ(one(a->database(), "PRAGMA journal_mode"), "delete");
  }
}

TEST_F(archive_files, settings_defaults_are_written_to_the_settings_file) {
  auto a = make(1);
  // This object is kept for the whole test because start_files writes the missing keys into the
  // caller's settings, and they are read back from it below.
  xqKIT::xq_cfg cfg(cfg_path());
  ASSERT_EQ(a->start_files(cfg), 1);
  EXPECT_EQ(cfg.value("DBTI_FILE_COUNT"), "20");
  EXPECT_EQ(cfg.value("DBTI_FILE_COUNT_SHORT"), "5");
  EXPECT_EQ(cfg.value("DBTI_PERIOD_AVG"), "60");
  EXPECT_EQ(a->period_avg_ms(), 60000);
  EXPECT_EQ(a->file_size_kb(), 10240);
  // The limit is the file size in kB divided by the page size in kB: with pages of 4096 bytes,
  // 10240 / 4 = 2560 pages. A page below 1024 bytes would make the divisor zero, hence the last
  // check of this test.
  EXPECT_EQ(a->page_limit(), 10240 / (tm_db::page_size() / 1024));
  EXPECT_EQ(one(a->database(), "PRAGMA journal_mode"), "wal");
  EXPECT_GE(tm_db::page_size(), 1024);
}

TEST_F(archive_files, an_archive_file_without_tlog_is_left_out_of_the_views) {
  make_file(folder(0) + "ts210101000000arh.sqlite", 0, 5, "DROP TABLE tLOG");
  make_file(folder(0) + "ts210101000001arh.sqlite", 0, 5);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  // Both files are attached, the newer one as arh001. The older one, arh002, lacks tLOG and is
  // left out of both views, so one incomplete file does not make the views fail for all the
  // others.
  EXPECT_EQ(a->attached_aliases().size(), 2u);
  EXPECT_NE(log_of(*a).find("Ненайден table arh002.tLOG"), std::string::npos);
  // arh001 is part of the view but has no run row yet, so only "main" shows up; the row inserted
  // at the end of the test makes it appear.
  EXPECT_EQ(one(a->database(), "SELECT group_concat(DISTINCT fDB) FROM (SELECT fDB FROM vLOG)"), "main");
  xqdb_base_sqlite& db = a->database();
  // SQLite lets only a temporary view refer to tables of other attached databases, so the text is
  // found in sqlite_temp_master.
  EXPECT_EQ(one(db, "SELECT sql FROM sqlite_temp_master WHERE name='vLOG'"),
            "CREATE VIEW vLOG AS\r\nSELECT *, 'main' as fDB FROM tLOG\r\nUNION ALL\r\n"
            "SELECT *, 'arh001' as fDB FROM arh001.tLOG");
  EXPECT_EQ(one(db, "SELECT sql FROM sqlite_temp_master WHERE name='vLIST'"),
            "CREATE VIEW vLIST AS\r\nSELECT *, 'main' as fDB FROM vMES\r\nUNION ALL\r\n"
            "SELECT *, 'arh001' as fDB FROM arh001.vMES");
  db.exec("INSERT INTO arh001.tLOG VALUES(1,1,2,1)");
  EXPECT_EQ(one(db, "SELECT group_concat(fDB) FROM vLOG"), "main,arh001");
}

TEST_F(archive_files, a_failed_rename_during_rotation_reopens_the_current_file) {
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  // Makes one rename fail. rotate still returns 1, because the archive goes on with the file it
  // had.
  a->fail_renames = 1;
  EXPECT_EQ(a->rotate(tm_db::reason_arh), 1);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite"}));
  EXPECT_NE(log_of(*a).find("не удалось переименовать файл БД:\r\nиз " + path_ts_sqlite() + "\r\n в " +
                            folder(0) + "ts261227060000arh.sqlite\r\n"),
            std::string::npos);
  // Opening the same file again adds run 2 to its log, and run 1 now has fAC 1.
  EXPECT_EQ(one(a->database(), "SELECT group_concat(fNL || ':' || fAC) FROM tLOG"), "1:1,2:0");
}

// Mend: two rotations in one second and a clock set back still give new names that sort in
// creation order; deletion by count then keeps the newest.
TEST_F(archive_files, rotation_names_never_collide_and_keep_creation_order) {
  set("DB_FILE_COUNT", 3);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  // A kept select belongs to the connection that the rotation closes, so the rotation has to drop
  // it; the count below must be 0.
  a->keep_select(7, a->database().new_select());
  ASSERT_EQ(a->rotate(tm_db::reason_arh), 1);
  EXPECT_EQ(a->select_count(), 0u);
  ASSERT_EQ(a->rotate(tm_db::reason_err), 1);
  clock.set_ms(kNow - 86400000LL);  // set back a day
  ASSERT_EQ(a->rotate(tm_db::reason_arh), 1);
  // The three rotations give 060000arh, 060001err and 060002arh: a stamp that is not later than
  // the newest one is replaced by that one plus a second, even with the clock a day back. The
  // limit of 3 includes the current file, so 060000arh is deleted.
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite", "ts261227060001err.sqlite",
                                                         "ts261227060002arh.sqlite"}));
  // The files opened after a rotation get their version without the warning.
  EXPECT_EQ(tm_test::count_of(log_of(*a), "БД без версии"), 1u);
  EXPECT_EQ(tm_test::count_of(log_of(*a), "Файл БД с ошибками: " + folder(0) + "ts261227060001err.sqlite"), 1u);
}

// Mend: files are ordered by the time in their names; a name whose time is no date is placed
// by its modification time, not by its text.
TEST_F(archive_files, deletion_orders_by_the_time_of_the_name) {
  make_file(folder(0) + "ts210101000000arh.sqlite", 0, 5);
  make_file(folder(0) + "ts991399000000arh.sqlite", 0, 5);  // month 13: not a time
  make_file(folder(0) + "ts220601000000arh.sqlite", 0, 5);
  // This places the file between the other two. With a limit of 2 both older files go before the
  // new current file is made; ordered by its text, "99..." would have counted as the newest and
  // survived.
  struct utimbuf t = {1641038400, 1641038400};  // 2022-01-01 12:00 UTC
  ASSERT_EQ(utime((folder(0) + "ts991399000000arh.sqlite").c_str(), &t), 0);
  set("DB_FILE_COUNT", 2);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite", "ts220601000000arh.sqlite"}));
  // A rotation still makes a name after the newest valid one.
  clock.set_ms(kNow - 10LL * 365 * 86400000LL);
  // The clock is now ten years back, so the stamp is taken from the newest valid name:
  // 220601000000 plus one second.
  ASSERT_EQ(a->rotate(tm_db::reason_arh), 1);
  EXPECT_EQ(names(folder(0)).back(), "ts220601000001arh.sqlite");
}

TEST_F(archive_files, deletion_keeps_foreign_files) {
  // The first two names are the archive's own. The last two only resemble them: one has no stamp,
  // the other has "_copy" after "arh", so neither is counted or deleted even with a limit of 1.
  for (const char* n : {"ts210101000000arh.sqlite", "ts210101000001arh.sqlite", "tsnotes.sqlite",
                        "ts210101000002arh_copy.sqlite"})
    make_file(folder(0) + n, 0, 5);
  make_file(path_db_dir() + "mine.sqlite", 0, 5);
  set("DB_FILE_COUNT", 1);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite", "ts210101000002arh_copy.sqlite",
                                                         "tsnotes.sqlite"}));
  EXPECT_TRUE(xqKIT::xq_file_exists(path_db_dir() + "mine.sqlite"));
  a->delete_old_files(true);  // disk mode: nothing of ours left but the current file
  EXPECT_EQ(names(folder(0)).size(), 3u);
}

TEST_F(archive_files, own_names) {
  auto a = make(1);
  const struct {
    const char* name;
    // An own name has the prefix of its kind and either nothing more, "err" alone, or a stamp of
    // twelve digits with "arh", "arh_long", "err" or "old". A stamp of ten digits, the prefix of
    // the other archive and a "-wal" ending are refused.
    bool own;
  } rows[] = {{"ti.sqlite", true},
              {"ti211215103000arh.sqlite", true},
              {"ti211215103000arh_long.sqlite", true},
              {"ti211215103000err.sqlite", true},
              {"tierr.sqlite", true},
              {"ti211215103000old.sqlite", true},
              {"ti211215103000xyz.sqlite", false},
              {"ti2112151030arh.sqlite", false},
              {"ts211215103000arh.sqlite", false},
              {"ti211215103000arh.sqlite-wal", false},
              {"tix.sqlite", false}};
  for (const auto& r : rows) EXPECT_EQ(a->own_file_name(r.name), r.own) << r.name;
}

// Mend: a locked file makes the opening fail without setting the file aside; the next opening
// checks it and uses it.
TEST_F(archive_files, a_locked_file_is_retried_not_set_aside) {
  make_file(path_ts_sqlite(), 0, 5);
  {
    xqdb_base_sqlite holder;
    holder.open(path_ts_sqlite());
    // The exclusive transaction locks every other connection out, so the archive cannot read the
    // file at all and its start throws.
    holder.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
    auto a = make(0);
    EXPECT_THROW(start(*a), xqKIT::xqdb_exception);
    // The path must not count as checked, or the next opening would skip the integrity check. A
    // marker left behind would make that opening rename the file to "err".
    EXPECT_FALSE(tm_db::integrity_checked(path_ts_sqlite()));
    EXPECT_FALSE(xqKIT::xq_file_exists(path_dbtest()));
    holder.exec("COMMIT");
    // In exclusive locking mode COMMIT alone keeps the file lock; closing the connection releases
    // it.
    holder.close();
  }
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite"}));
  EXPECT_TRUE(tm_db::integrity_checked(path_ts_sqlite()));
}

// Mend: after a failure of the database layer only a file that fails the integrity check is
// set aside as "err".
TEST_F(archive_files, recovery_after_an_error) {
  struct row {
    int code;
    bool damage;
    bool set_aside;
  };
  // The codes are SQLite's: 5 busy, 6 locked, 13 disk full, 11 corrupt. Code 11 alone does not
  // condemn a file, since an intact one stays in use, and code 5 leaves even a damaged file where
  // it is.
  const row rows[] = {{5, false, false}, {6, false, false}, {13, false, false},
                      {11, false, false}, {11, true, true}, {5, true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + (r.damage ? " damaged" : " intact"));
    db_installation local;
    auto a = make(0);
    xqKIT::xq_cfg cfg(local.dir.file("all.cfg"));
    ASSERT_EQ(a->start_files(cfg), 1);
    // Damage without touching raw bytes: the index is built on column a, then its stored
    // definition is changed to column b. It holds 1 and 2 while the integrity check looks for 5
    // and 6, so the rows count as missing.
    if (r.damage)
      a->database().exec("CREATE TABLE t(a,b); CREATE INDEX i ON t(a); INSERT INTO t VALUES(1,5),(2,6);"
                         "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE INDEX i ON t(b)'"
                         " WHERE name='i'; PRAGMA writable_schema=OFF;");
    EXPECT_EQ(a->recover_after_error(r.code), 1);
    const std::vector<std::string> n = names(folder(0));
    EXPECT_EQ(n.size(), r.set_aside ? 2u : 1u);
    if (r.set_aside) { EXPECT_EQ(n.back(), "ts261227060000err.sqlite"); }
  }
}

TEST_F(archive_files, list_and_copy_files) {
  make_file(folder(0) + "ts210101000000arh.sqlite", 0, 5, "INSERT INTO tSIG VALUES(3,'A',0,0,'')");
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  std::list<std::string> files;
  a->list_files(files);
  // The list runs from the oldest file to the current one, the reverse of the order in which files
  // are attached.
  EXPECT_EQ(files, (std::list<std::string>{folder(0) + "ts210101000000arh.sqlite", path_ts_sqlite()}));
  const std::string out = inst.dir.file("copy.sqlite");
  // An empty text means success; a failure returns its message.
  EXPECT_EQ(a->copy_file(folder(0) + "ts210101000000arh.sqlite", out, nullptr), "");
  EXPECT_EQ(sql_one(out, "SELECT fVR FROM tSIG"), "A");
  const std::string out2 = inst.dir.file("copy2.sqlite");
  EXPECT_EQ(a->copy_file(path_ts_sqlite(), out2, nullptr), "");
  // The current file is copied while it is open with write-ahead logging, where recent rows may
  // still be only in the "-wal" file. The run row found here shows that the copy includes them.
  EXPECT_EQ(sql_one(out2, "SELECT count(*) FROM tLOG"), "1");
  EXPECT_EQ(a->copy_file(inst.dir.file("none.sqlite"), out, nullptr),
            "не найден файл: " + inst.dir.file("none.sqlite"));
  // With the database closed the same missing source gives another message, so the copy of both
  // states is covered.
  a->close_database();
  EXPECT_EQ(a->copy_file(inst.dir.file("none.sqlite"), out, nullptr),
            "Не удалось скопировать файл'" + inst.dir.file("none.sqlite") + "' в '" + out + "'");
  EXPECT_NE(log_of(*a).find("копирование " + path_ts_sqlite() + " в " + out2), std::string::npos);
}

// Older files are checked (and upgraded in place) before they are attached; a file the check
// refuses stays on disk unattached.
TEST_F(archive_files, older_files_are_checked_before_attachment) {
  struct row {
    const char* stamp;
    int version;
    const char* extra;
    bool attached;
  };
  // Version 0 is stamped 5, version 5 is taken as it is and version 4 is upgraded. Versions 2 and
  // 7 have no upgrade step, so those files stay unattached and keep their version.
  const row rows[] = {{"210101000000", 0, "", true},
                      {"210101000001", 5, "", true},
                      {"210101000002", 2, "", false},
                      {"210101000003", 4, "CREATE TABLE tVAL(a)", true},
                      {"210101000004", 7, "", false}};
  for (const row& r : rows)
    make_file(folder(0) + "ts" + r.stamp + "arh.sqlite", 0, r.version, r.extra);
  tm_test::put_file(folder(0) + "ts210101000005arh.sqlite", "not a database at all, just text....");
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  std::vector<std::string> expect;
  // Attachment goes from the newest file down, so the table is walked backwards: the stamps ending
  // in 3, 1 and 0 are expected in that order.
  for (auto it = std::rbegin(rows); it != std::rend(rows); ++it)
    if (it->attached) expect.push_back(folder(0) + "ts" + it->stamp + "arh.sqlite");
  EXPECT_EQ(a->attached_files(), expect);
  EXPECT_EQ(one(a->database(), "SELECT count(*) FROM arh002.sqlite_master WHERE name='tVAL'"), "0");
  // A refused file, even one that is no database, must not leave the marker, or the next start
  // would rename it.
  EXPECT_FALSE(xqKIT::xq_file_exists(path_dbtest()));
  a->close_database();
  EXPECT_EQ(sql_one(folder(0) + "ts210101000000arh.sqlite", "PRAGMA user_version"), "5");
  EXPECT_EQ(sql_one(folder(0) + "ts210101000002arh.sqlite", "PRAGMA user_version"), "2");
  // The five files of the table, the text file and the new current file: refused files are neither
  // deleted nor renamed.
  EXPECT_EQ(names(folder(0)).size(), 7u);
}

// Mend: the file name of ATTACH is a bound value, so a quote in a name does no harm.
TEST_F(archive_files, a_quote_in_an_archive_name_is_attached_safely) {
  // The stamp part is no time at all, so this also shows that attachment does not depend on a
  // valid stamp.
  const std::string odd = folder(0) + "ts21'0101 x'arh.sqlite";
  make_file(odd, 0, 5, "INSERT INTO tSIG VALUES(1,'Q',0,0,'')");
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_EQ(a->attached_files(), (std::vector<std::string>{odd}));
  EXPECT_EQ(one(a->database(), "SELECT fVR FROM arh001.tSIG"), "Q");
}

TEST_F(archive_files, a_damaged_current_file_is_set_aside_as_err) {
  make_file(path_ts_sqlite(), 0, 5,
            "CREATE TABLE t(a,b); CREATE INDEX i ON t(a); INSERT INTO t VALUES(1,5);"
            "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE INDEX i ON t(b)' WHERE "
            "name='i'; PRAGMA writable_schema=OFF;");
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite", "ts261227060000err.sqlite"}));
  // The only row has 1 in column a and 5 in column b; the index holds the 1 and the check looks
  // for the 5.
  EXPECT_NE(log_of(*a).find("SQL (ts): нарушение целостности:\r\nrow 1 missing from index i"),
            std::string::npos);
  EXPECT_TRUE(a->attached_aliases().empty());
  // A second opening with check in this process does not check the path again.
  a->close_database();
  EXPECT_EQ(a->open_file(true), 1);
  EXPECT_EQ(tm_test::count_of(log_of(*a), "проверка целостности"), 1u);
}

// Mend: an error in the middle of the version check is no process death; the marker goes and
// the file is not set aside by the next opening.
TEST_F(archive_files, an_error_during_the_version_check_removes_the_marker) {
  make_file(path_ts_sqlite(), 0, 4);  // version 4 without tVAL: the upgrade step fails
  auto a = make(0);
  EXPECT_THROW(start(*a), xqKIT::xqdb_exception);
  EXPECT_FALSE(xqKIT::xq_file_exists(path_dbtest()));
  a->close_database();
  // The same failure again proves that the file was left alone: had the marker stayed, this
  // opening would have renamed the file, made a new one and succeeded.
  EXPECT_THROW(a->open_file(true), xqKIT::xqdb_exception);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite"}));
}

TEST_F(archive_files, journal_settings) {
  struct row {
    int wal, normal;
    const char* mode;
    const char* sync;
  };
  // SQLite reports synchronous FULL as 2 and NORMAL as 1. DB_NORMAL takes effect only together
  // with DB_WAL: the first row asks for it without the write-ahead log and still gets 2.
  const row rows[] = {{0, 1, "delete", "2"}, {1, 1, "wal", "1"}, {1, 0, "wal", "2"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.wal) + std::to_string(r.normal));
    db_installation local;
    xqKIT::xq_cfg cfg(local.dir.file("all.cfg"));
    cfg.set_int("DB_WAL", r.wal);
    cfg.set_int("DB_NORMAL", r.normal);
    auto a = make(0);
    ASSERT_EQ(a->start_files(cfg), 1);
    EXPECT_EQ(one(a->database(), "PRAGMA journal_mode"), r.mode);
    EXPECT_EQ(one(a->database(), "PRAGMA synchronous"), r.sync);
    if (r.wal == 0) { EXPECT_EQ(one(a->database(), "PRAGMA journal_size_limit"), "409600"); }
  }
}

TEST_F(archive_files, a_file_with_another_page_size_keeps_it) {
  auto a = make(0);  // the first archive fixes the process-wide page size
  const int real = tm_db::page_size() * 2;
  {
    xqdb_base_sqlite db;
    db.open(path_ts_sqlite());
    // The page size has to be set before the file gets any content; after that SQLite keeps the
    // size the file was made with, so the archive can only report the difference.
    db.exec("PRAGMA page_size = " + std::to_string(real) + "; PRAGMA journal_mode=WAL;");
    tm_db_schema_events(db);
    db.pragma_user_version(5);
    db.close();
  }
  ASSERT_EQ(start(*a), 1);
  EXPECT_NE(log_of(*a).find("размер страницы БД должен быть " + std::to_string(tm_db::page_size()) +
                            ", а реальный размер " + std::to_string(real)),
            std::string::npos);
  // The limit follows the real page size of the file, not that of the process: with 8192 bytes it
  // is 10240 / 8 = 1280 pages.
  EXPECT_EQ(a->page_limit(), 10240 / (real / 1024));
}

TEST_F(archive_files, a_leftover_log_moves_with_the_rotated_file) {
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  a->close_database();
  tm_test::put_file(path_ts_sqlite() + "-wal", "left by a connection that died");
  // A log that stayed behind would lie beside the new current file under the very name SQLite uses
  // for that file's own log.
  ASSERT_EQ(a->rotate(tm_db::reason_err), 1);
  EXPECT_EQ(tm_test::read_file(folder(0) + "ts261227060000err.sqlite-wal"), "left by a connection that died");
  EXPECT_EQ(one(a->database(), "SELECT count(*) FROM tLOG"), "1");
}

TEST_F(archive_files, disk_mode_and_loose_files) {
  for (const char* n : {"ts210101000000arh.sqlite", "ts210101000001err.sqlite", "ts210101000002arh.sqlite"})
    make_file(folder(0) + n, 0, 5);
  // A file of this archive lying loose in the parent folder goes before anything in the archive's
  // own folder.
  make_file(path_db_dir() + "ts200101000000arh.sqlite", 0, 5);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  EXPECT_FALSE(xqKIT::xq_file_exists(path_db_dir() + "ts200101000000arh.sqlite"));
  EXPECT_EQ(names(folder(0)).size(), 4u);  // the loose file went, so nothing else this time
  // With the loose file gone, one call in disk mode removes just the oldest archive file, although
  // the count limit is not reached.
  a->delete_old_files(true);
  EXPECT_EQ(names(folder(0)), (std::vector<std::string>{"ts.sqlite", "ts210101000001err.sqlite",
                                                         "ts210101000002arh.sqlite"}));
  EXPECT_NE(log_of(*a).find("удален файл БД: " + folder(0) + "ts210101000000arh.sqlite"), std::string::npos);
  EXPECT_GE(a->changes, 1);
}

TEST_F(archive_files, measurement_archive_files_include_long_term_files) {
  // All four files have the current version 6, so none is upgraded or renamed. Only "arh" and
  // "arh_long" are listed and attached; "err" and "old" files are passed over.
  for (const char* n : {"ti210101000000arh.sqlite", "ti210101000000arh_long.sqlite",
                        "ti210101000001err.sqlite", "ti210101000002old.sqlite"})
    make_file(folder(1) + n, 1, 6);
  auto a = make(1);
  ASSERT_EQ(start(*a), 1);
  std::list<std::string> files;
  a->list_files(files);
  EXPECT_EQ(files, (std::list<std::string>{folder(1) + "ti210101000000arh.sqlite",
                                           folder(1) + "ti210101000000arh_long.sqlite",
                                           path_ti_sqlite()}));
  EXPECT_EQ(a->attached_files().size(), 2u);
}

// A full file of fewer than 1000 pages checkpoints its write-ahead log at the page limit, so
// the log stays near that size.
TEST_F(archive_files, small_files_checkpoint_the_log_at_the_page_limit) {
  set("DB_FILE_SIZE", 1);
  auto a = make(0);
  ASSERT_EQ(start(*a), 1);
  // With the size of 1 MB set above and pages of 4096 bytes the limit is 1024 / 4 = 256 pages. It
  // must be below 1000, SQLite's default checkpoint size, or the test could not tell the two
  // apart.
  const int limit = a->page_limit();
  ASSERT_LT(limit, 1000);
  xqdb_base_sqlite& db = a->database();
  db.exec("CREATE TABLE tb(b blob)");
  // Each insert is a transaction of its own and writes at least one page to the log, so the loop
  // passes the page limit about three times over.
  for (int i = 0; i < 3 * limit; ++i) db.exec("INSERT INTO tb VALUES(zeroblob(3000))");
  const int wal = xqKIT::xq_file_size(path_ts_sqlite() + "-wal");
  EXPECT_GT(wal, 0);
  // The checkpoint runs only after the commit that crosses the limit, and every page in the log
  // has a small header, so 50 pages of slack are allowed.
  EXPECT_LT(wal, (limit + 50) * tm_db::page_size());
}

}  // namespace
