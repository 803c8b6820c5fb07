// The events archive on real files in a temporary installation with a real signal buffer:
// the stored rows and value texts (also as the sqlite3 shell reads them), the snapshot of a new
// file, the run events, the command user, the live lines and the journal requests, the
// acknowledgements with the users' lists, and the failures of a batch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archives/tests/test_archive.h"
#include "archives/tm_dbts.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "signals/tm_buff.h"
#include "signals/tm_watch.h"
#include "testkit/installation.h"
#include "testkit/sql_rows.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

using tm_test::sql_rows;
using tm_test::sqlite_cli;
using xqKIT::xq_mutex_guard;
using xqKIT::xqdb_base_sqlite;

namespace {

constexpr int64_t kNow = tm_test::k_archive_now;
const std::string kStart = "ТМ-сервер: старт";

class events_archive : public ::testing::Test {
protected:
  tm_test::tz_scope tz{"UTC"};
  tm_test::db_installation inst;
  tm_test::test_clock clock{kNow, 1000};
  tm_sig_class alarm;
  // The signals outlive the buffer; the archive goes before the buffer.
  std::map<std::string, std::unique_ptr<tm_auto_sig>> sigs;
  tm_buff buff{nullptr, false, false};
  std::unique_ptr<tm_dbts> ts;

  events_archive() {
    alarm.id = "alarm";
    add("sw1", 0, 2, "Switch 1", &alarm);
    add("pump_1", 0, 1, "Pump 'A'");
    add("pump_2", 0, 3, "Pump B");
    add("pumpa", 0, 1, "Pump a");
    add("valve1", 0, 0, "Valve 1")->sigcmd = 1;
    add("valve10", 0, 4, "Valve 10");
    add("r5", 5, 1, "Ratio")->sigpr = 3;
    add("ti1", 2, 0, "Temperature");
    add("plain", 0, 0, "Not archived", nullptr, false);
  }
  ~events_archive() override { ts.reset(); }

  tm_auto_sig* add(const std::string& ident, uint8_t type, uint8_t group, const std::string& descr,
                   tm_sig_class* cls = nullptr, bool archived = true) {
    auto s = std::make_unique<tm_auto_sig>(ident, descr, type, nullptr, archived, group, cls);
    tm_auto_sig* p = s.get();
    buff.add_signal(p);
    sigs[ident] = std::move(s);
    return p;
  }
  tm_auto_sig* sig(const std::string& ident) { return sigs.at(ident).get(); }

  std::string cfg_path() const { return inst.dir.file("all.cfg"); }
  // The files as a start opens them, without the archive thread.
  void open() {
    ts = std::make_unique<tm_dbts>(&buff);
    xqKIT::xq_cfg cfg(cfg_path());
    xq_mutex_guard g(ts->lock());
    ts->read_settings(cfg);
    ASSERT_EQ(ts->open_at_start(), 1);
  }
  void put(const std::string& ident, double value, uint32_t status, int64_t time) {
    tm_upd_list list;
    tupd_push(list, sig(ident), muDS{value, status, 0, time});
    ts->append_queue(list);
  }
  void batch() { ts->write_batch(); }
  std::string taken(uint32_t id) {
    std::string out;
    ts->list().take_result(id, out);
    return out;
  }
  std::string journal(const std::string& request, uint32_t id = 99) {
    std::string out;
    EXPECT_EQ(ts->journal_query(id, request, out), 1) << request;
    return out;
  }
  // Rows of the current file: through the archive's own connection while it is open (it holds
  // the file exclusively), else on a connection of their own.
  std::vector<std::string> rows(const std::string& sql) {
    if (!ts || !ts->is_open()) return sql_rows(path_ts_sqlite(), sql);
    xq_mutex_guard g(ts->lock());
    std::vector<std::string> out;
    xqKIT::xqdb_select_sqlite q(&ts->database());
    for (q.open(sql); !q.eof(); q.next()) {
      std::string row;
      for (int i = 0; i < q.col_count(); ++i) row += (i > 0 ? "|" : "") + q.get_string(i);
      out.push_back(row);
    }
    return out;
  }
  std::string log_text() { return tm_test::read_file(ts->log().file_name()); }
  static std::string folder() { return xqKIT::xq_path_part(path_ts_sqlite(), xqKIT::ppDIR); }
  // A file with the events schema at version 5 after the extra SQL.
  static void make_file(const std::string& extra) {
    xqKIT::xq_dir_force(folder());
    xqdb_base_sqlite db;
    db.open(path_ts_sqlite());
    tm_db_schema_events(db);
    db.exec(extra);
    db.pragma_user_version(5);
    db.close();
  }
  static std::string t(int64_t ms) { return std::to_string(ms); }
};

// ---- Rows and value texts --------------------------------------------------------------------

TEST(events_value_text, precision_and_non_finite_values) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    int decimals;
    double value;
    const char* text;
  };
  const row table[] = {
      {0, 2.7, "2"},          {0, -2.7, "-2"},        {0, 0.4, "0"},
      {0, 3e9, "3000000000"}, {0, 1e20, "100000000000000000000"},
      {2, 2.5, "2.5"},        {3, 1.0, "1."},         {3, 1.23456, "1.235"},
      {1, -2.25, "-2.3"},     {3, -2.0004, "-2."},    {2, 10.0, "10."},
      {0, nan, "0"},          {3, nan, "0"},          {0, inf, "0"},
      {2, -inf, "0"},
  };
  for (const row& r : table)
    EXPECT_EQ(tm_dbits::value_text(r.decimals, r.value), r.text)
        << r.decimals << " " << r.value;
}

TEST_F(events_archive, rows_and_lines_carry_the_value_texts_and_status) {
  struct row {
    const char* ident;
    double value;
    uint32_t status;
    const char* text;  // value text
    const char* line;  // the live line without time, value and status
  };
  const row table[] = {
      {"sw1", 1.0, 0, "1", "sw1;0;2;Switch 1;"},
      {"sw1", 0.9, 0x80, "0", "sw1;0;2;Switch 1;"},
      {"pump_1", -2.7, 0x10, "-2", "pump_1;0;1;Pump 'A';"},
      {"pump_2", 3e9, 0, "3000000000", "pump_2;0;3;Pump B;"},
      {"valve1", 1.0, 0x80000001u, "1", "valve1;1;0;Valve 1;"},
      {"r5", 2.5, 0, "2.5", "r5;0;1;Ratio;"},
      {"r5", 1.0, 0, "1.", "r5;0;1;Ratio;"},
      {"r5", 1.23456, 0, "1.235", "r5;0;1;Ratio;"},
  };
  open();
  std::string ignored;
  ts->journal_query(5, "0", ignored);  // a listener
  int64_t time = kNow + 1000;
  std::string expected_lines;
  std::vector<std::string> expected_rows;
  std::string pasted;
  for (const row& r : table) {
    put(r.ident, r.value, r.status, ++time);
    const std::string status = std::to_string(static_cast<int32_t>(r.status));
    expected_lines += std::string(r.line) + t(time) + ";" + r.text + ";" + status + ";;" +
                      (std::string(r.ident) == "sw1" ? "alarm" : "") + ";#";
    expected_rows.push_back(std::string(r.ident) + "|" + t(time) + "|" + status + "|0");
    pasted += std::string(pasted.empty() ? "" : ",") + "(" + t(time) + "," + r.text + ")";
  }
  batch();
  EXPECT_EQ(taken(5), expected_lines);
  EXPECT_EQ(rows("SELECT S.fVR, M.fDT, M.fST, M.fCV FROM tMES M JOIN tSIG S ON S.fID=M.fID "
                 "WHERE M.fID>0 ORDER BY M.fDT"),
            expected_rows);
  EXPECT_EQ(ts->state(), 1);
  // The stored values are what the texts written into an INSERT would have given (the shell
  // reads the file once the archive has let it go).
  ts.reset();
  const std::string cli = sqlite_cli(
      path_ts_sqlite(),
      "CREATE TEMP TABLE p(t integer, v double NOT NULL); INSERT INTO p VALUES" + pasted +
          "; SELECT typeof(v), v FROM p ORDER BY t; SELECT typeof(fVL), fVL FROM tMES WHERE "
          "fID>0 ORDER BY fDT;");
  if (!cli.empty()) {
    const std::string half = "real|1.0\nreal|0.0\nreal|-2.0\nreal|3000000000.0\nreal|1.0\n"
                             "real|2.5\nreal|1.0\nreal|1.235\n";
    EXPECT_EQ(cli, half + half);
  }
}

TEST_F(events_archive, non_finite_values_are_stored_as_zero_and_keep_the_file) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  open();
  const std::vector<std::string> files = tm_test::archive_file_names(folder());
  std::string ignored;
  ts->journal_query(5, "0", ignored);
  put("sw1", nan, 0x80, kNow + 1);
  put("r5", inf, 0, kNow + 2);
  put("pump_1", -inf, 0x10, kNow + 3);
  put("pump_2", 1.0, 0, kNow + 4);
  batch();
  EXPECT_EQ(ts->state(), 1);
  EXPECT_EQ(rows("SELECT S.fVR, M.fVL, M.fST FROM tMES M JOIN tSIG S ON S.fID=M.fID "
                 "WHERE M.fID>0 ORDER BY M.fDT"),
            (std::vector<std::string>{"sw1|0.0|128", "r5|0.0|0", "pump_1|0.0|16",
                                      "pump_2|1.0|0"}));
  EXPECT_EQ(taken(5), "sw1;0;2;Switch 1;" + t(kNow + 1) + ";0;128;;alarm;#r5;0;1;Ratio;" +
                          t(kNow + 2) + ";0;0;;;#pump_1;0;1;Pump 'A';" + t(kNow + 3) +
                          ";0;16;;;#pump_2;0;3;Pump B;" + t(kNow + 4) + ";1;0;;;#");
  EXPECT_EQ(tm_test::archive_file_names(folder()), files);
}

// ---- Snapshot, run events, tSIG rows ---------------------------------------------------------

TEST_F(events_archive, a_new_file_starts_with_the_state_of_every_archived_signal) {
  sig("sw1")->current = muDS{1.0, 0, 0, kNow - 500};
  sig("pump_1")->current = muDS{0.0, 0x80, 0, kNow - 400};
  sig("valve1")->current = muDS{1.0, 0, 0, kNow - 300};
  sig("r5")->current = muDS{2.5, 0, 0, kNow - 200};
  sig("ti1")->current = muDS{7.0, 0, 0, kNow - 100};    // measurements archive
  sig("plain")->current = muDS{1.0, 0, 0, kNow - 100};  // not archived
  // pump_2, pumpa and valve10 never received a value.
  ts = std::make_unique<tm_dbts>(&buff);
  // Waiting in the queue: a value already in the snapshot and a new one.
  put("sw1", 1.0, 0, kNow - 500);
  put("pump_2", 1.0, 0, kNow + 5);
  {
    xqKIT::xq_cfg cfg(cfg_path());
    xq_mutex_guard g(ts->lock());
    ts->read_settings(cfg);
    ASSERT_EQ(ts->open_at_start(), 1);
  }
  EXPECT_EQ(rows("SELECT M.fID, S.fVR, M.fDT, M.fVL, M.fST, M.fCV FROM tMES M JOIN tSIG S ON "
                 "S.fID=M.fID ORDER BY M.fDT"),
            (std::vector<std::string>{
                rows("SELECT fID FROM tSIG WHERE fVR='sw1'")[0] + "|sw1|" + t(kNow - 500) + "|1.0|0|0",
                rows("SELECT fID FROM tSIG WHERE fVR='pump_1'")[0] + "|pump_1|" + t(kNow - 400) + "|0.0|128|0",
                rows("SELECT fID FROM tSIG WHERE fVR='valve1'")[0] + "|valve1|" + t(kNow - 300) + "|1.0|0|0",
                rows("SELECT fID FROM tSIG WHERE fVR='r5'")[0] + "|r5|" + t(kNow - 200) + "|2.5|0|0",
                "-1|START|" + t(kNow) + "|1.0|0|0",
                rows("SELECT fID FROM tSIG WHERE fVR='pump_2'")[0] + "|pump_2|" + t(kNow + 5) + "|1.0|0|0"}));
  // The duplicate of the flush is refused silently; later ones are logged again.
  EXPECT_EQ(log_text().find("constraint"), std::string::npos);
  put("sw1", 1.0, 0, kNow - 500);
  put("pumpa", 1.0, 0, kNow + 6);
  batch();
  EXPECT_NE(log_text().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(ts->state(), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM tMES M JOIN tSIG S ON S.fID=M.fID WHERE S.fVR='pumpa'"),
            (std::vector<std::string>{"1"}));
  // A file whose tMES exists gets no snapshot at its next opening.
  ts.reset();
  clock.advance_ms(1000);
  sig("sw1")->current = muDS{0.0, 0, 0, kNow + 900};
  open();
  EXPECT_EQ(rows("SELECT count(*) FROM tMES WHERE fID>0"), (std::vector<std::string>{"6"}));
}

TEST_F(events_archive, run_events_of_closed_and_open_runs_and_a_start_in_every_file) {
  make_file("INSERT INTO tLOG VALUES(1,1000,2000,1); INSERT INTO tLOG VALUES(2,3000,4000,0);");
  open();
  const std::vector<std::string> first = {"-1|1000|1.0", "-3|2000|0.0", "-1|3000|1.0",
                                          "-2|4000|0.0", "-1|" + t(kNow) + "|1.0"};
  EXPECT_EQ(rows("SELECT fID, fDT, fVL FROM tMES WHERE fID<0 ORDER BY fDT"), first);
  EXPECT_EQ(rows("SELECT * FROM tSIG WHERE fID<0 ORDER BY fID DESC"),
            (std::vector<std::string>{"-1|START|31|3|" + kStart,
                                      "-2|WORK|31|1|ТМ-сервер: аварийная остановка",
                                      "-3|STOP|31|3|ТМ-сервер: СТОП"}));
  EXPECT_EQ(journal("1;10;;;;31"),
            "START;31;3;" + kStart + ";1000;1.0;0;;;#STOP;31;3;ТМ-сервер: СТОП;2000;0.0;0;;;#"
            "START;31;3;" + kStart + ";3000;1.0;0;;;#"
            "WORK;31;1;ТМ-сервер: аварийная остановка;4000;0.0;0;;;#"
            "START;31;3;" + kStart + ";" + t(kNow) + ";1.0;0;;;#");
  // Killed: the run row stays open with its last alive time; the next start shows WORK there.
  clock.advance_ms(3000);
  put("sw1", 1.0, 0, kNow + 3000);
  batch();
  ts.reset();
  clock.advance_ms(60000);
  open();
  std::vector<std::string> second = first;
  second.push_back("-2|" + t(kNow + 3000) + "|0.0");
  second.push_back("-1|" + t(kNow + 63000) + "|1.0");
  EXPECT_EQ(rows("SELECT fID, fDT, fVL FROM tMES WHERE fID<0 ORDER BY fDT"), second);
  // A rotation closes the run; the new file begins with a START and the snapshot.
  sig("sw1")->current = muDS{1.0, 0, 0, kNow + 3000};
  clock.advance_ms(5000);
  clock.set_tick(777);
  {
    xq_mutex_guard g(ts->lock());
    ASSERT_EQ(ts->rotate(tm_db::reason_arh), 1);
  }
  EXPECT_EQ(buff.ts_files_changed_ns.load(), 777);
  EXPECT_EQ(rows("SELECT M.fID, S.fVR, M.fDT FROM tMES M JOIN tSIG S ON S.fID=M.fID ORDER BY M.fDT"),
            (std::vector<std::string>{rows("SELECT fID FROM tSIG WHERE fVR='sw1'")[0] + "|sw1|" +
                                          t(kNow + 3000),
                                      "-1|START|" + t(kNow + 68000)}));
  const std::string old_file = folder() + "ts261227060108arh.sqlite";
  EXPECT_EQ(sql_rows(old_file, "SELECT fD1, fD2, fAC FROM tLOG WHERE fNL=4"),
            (std::vector<std::string>{t(kNow + 63000) + "|" + t(kNow + 68000) + "|1"}));
}

TEST_F(events_archive, a_changed_description_gives_a_new_tsig_row) {
  open();
  put("sw1", 1.0, 0, kNow + 1);
  batch();
  ts.reset();
  sig("sw1")->descr = "Switch 1 'north'";
  open();
  put("sw1", 0.0, 0, kNow + 2);
  batch();
  EXPECT_EQ(rows("SELECT fNM FROM tSIG WHERE fVR='sw1' ORDER BY fID"),
            (std::vector<std::string>{"Switch 1", "Switch 1 'north'"}));
  EXPECT_EQ(rows("SELECT fNM, fDT FROM vMES WHERE fVR='sw1' ORDER BY fDT"),
            (std::vector<std::string>{"Switch 1|" + t(kNow + 1), "Switch 1 'north'|" + t(kNow + 2)}));
  EXPECT_EQ(*sig("sw1")->archive(), rows("SELECT MAX(fID) FROM tSIG WHERE fVR='sw1'")[0]);
  // The journal shows the configured description on every line.
  clock.set_ms(kNow + 100);
  EXPECT_EQ(journal("1;10;;;;;;;sw1"),
            "sw1;0;2;Switch 1 'north';" + t(kNow + 1) + ";1.0;0;;alarm;#sw1;0;2;Switch 1 'north';" +
                t(kNow + 2) + ";0.0;0;;alarm;#");
}

// An acknowledgement row carries the signal's identifier with its own type: at the next
// opening the signal keeps its row instead of getting a new one every time.
TEST_F(events_archive, an_acknowledgement_row_is_no_signal_row_at_the_next_opening) {
  open();
  ts->list().acknowledge("sw1", "ivan");
  const std::vector<std::string> before = rows("SELECT fID, fTP FROM tSIG WHERE fVR='sw1'");
  for (int run = 0; run < 2; ++run) {
    ts.reset();
    open();
  }
  EXPECT_EQ(rows("SELECT fID, fTP FROM tSIG WHERE fVR='sw1'"), before);
}

// ---- Users, live lines, failures -------------------------------------------------------------

TEST_F(events_archive, the_command_user_goes_with_the_row_of_that_signal_and_time) {
  open();
  buff.record_setter(sig("valve1"), kNow + 10, "ivan");
  buff.record_setter(sig("valve1"), kNow + 99, "ivan");  // never archived
  buff.record_setter(sig("sw1"), kNow + 12, "o'neil");
  std::string ignored;
  ts->journal_query(5, "0", ignored);
  put("valve1", 1.0, 0, kNow + 10);
  put("sw1", 1.0, 0, kNow + 10);     // same time, other signal
  put("valve1", 0.0, 0, kNow + 11);  // same signal, other time
  put("sw1", 0.0, 0, kNow + 12);
  batch();
  EXPECT_EQ(rows("SELECT S.fVR, M.fDT, M.fCV, U.fUN FROM tMES M JOIN tSIG S ON S.fID=M.fID "
                 "JOIN tUSER U ON U.fUI=M.fCV WHERE M.fID>0 ORDER BY M.fDT, S.fVR"),
            (std::vector<std::string>{"sw1|" + t(kNow + 10) + "|0|", "valve1|" + t(kNow + 10) + "|1|ivan",
                                      "valve1|" + t(kNow + 11) + "|0|", "sw1|" + t(kNow + 12) + "|2|o'neil"}));
  EXPECT_EQ(rows("SELECT * FROM tUSER ORDER BY fUI"),
            (std::vector<std::string>{"0|", "1|ivan", "2|o'neil"}));
  EXPECT_EQ(taken(5), "valve1;1;0;Valve 1;" + t(kNow + 10) + ";1;0;ivan;;#sw1;0;2;Switch 1;" +
                          t(kNow + 10) + ";1;0;;alarm;#valve1;1;0;Valve 1;" + t(kNow + 11) +
                          ";0;0;;;#sw1;0;2;Switch 1;" + t(kNow + 12) + ";0;0;o'neil;alarm;#");
  // The entries of the written rows are gone; the other one waits for its value.
  std::string user;
  EXPECT_FALSE(buff.take_setter(sig("valve1"), kNow + 10, user));
  EXPECT_TRUE(buff.take_setter(sig("valve1"), kNow + 99, user));
  // A known user keeps the id.
  buff.record_setter(sig("valve1"), kNow + 20, "ivan");
  put("valve1", 1.0, 0, kNow + 20);
  batch();
  EXPECT_EQ(rows("SELECT fCV FROM tMES WHERE fDT=" + t(kNow + 20)), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows("SELECT count(*) FROM tUSER"), (std::vector<std::string>{"3"}));
}

TEST_F(events_archive, status_0x100_is_archived_but_not_in_the_journal) {
  open();
  std::string ignored;
  ts->journal_query(5, "0", ignored);
  put("sw1", 1.0, 0x100, kNow + 1);
  put("pump_1", 1.0, 0, kNow + 2);
  put("pump_2", 1.0, 0x180, kNow + 3);
  batch();
  EXPECT_EQ(rows("SELECT fDT, fST FROM tMES WHERE fID>0 ORDER BY fDT"),
            (std::vector<std::string>{t(kNow + 1) + "|256", t(kNow + 2) + "|0", t(kNow + 3) + "|384"}));
  clock.set_ms(kNow + 100);
  const std::string pump = "pump_1;0;1;Pump 'A';" + t(kNow + 2) + ";1;0;;;#";
  EXPECT_EQ(taken(5), pump);
  EXPECT_EQ(journal("1;10;;;0,1,2,3"),
            "START;31;3;" + kStart + ";" + t(kNow) + ";1.0;0;;;#pump_1;0;1;Pump 'A';" +
                t(kNow + 2) + ";1.0;0;;;#");
}

TEST_F(events_archive, a_duplicate_row_is_skipped_and_the_batch_goes_on) {
  open();
  put("sw1", 1.0, 0, kNow + 1);
  put("sw1", 0.0, 0, kNow + 1);
  put("pump_1", 1.0, 0, kNow + 2);
  batch();
  EXPECT_EQ(ts->state(), 1);
  EXPECT_EQ(rows("SELECT fDT, fVL FROM tMES WHERE fID>0 ORDER BY fDT"),
            (std::vector<std::string>{t(kNow + 1) + "|1.0", t(kNow + 2) + "|1.0"}));
  EXPECT_NE(log_text().find("SQL (ts): run()"), std::string::npos);
  EXPECT_NE(log_text().find("UNIQUE constraint failed: tMES.fID, tMES.fDT"), std::string::npos);
}

TEST_F(events_archive, another_database_error_keeps_the_written_rows_and_drops_the_rest) {
  open();
  const std::string bad = *sig("pump_2")->archive();
  {
    // A row of pump_2 fails at run time with an error that is no constraint.
    xq_mutex_guard g(ts->lock());
    ts->database().exec("CREATE TRIGGER boom BEFORE INSERT ON tMES WHEN NEW.fID=" + bad +
                        " BEGIN SELECT abs(-9223372036854775807-1); END;");
  }
  std::string ignored;
  ts->journal_query(5, "0", ignored);
  clock.advance_ms(4000);
  put("sw1", 1.0, 0, kNow + 1);
  put("pump_2", 1.0, 0, kNow + 2);
  put("pump_1", 1.0, 0, kNow + 3);
  batch();
  EXPECT_EQ(ts->state(), 0);
  EXPECT_NE(log_text().find("integer overflow"), std::string::npos);
  EXPECT_EQ(taken(5), "sw1;0;2;Switch 1;" + t(kNow + 1) + ";1;0;;alarm;#");
  batch();  // the rest of the batch is gone from the queue
  // Committed: the first row outlives the connection; the rest of the batch is gone.
  ts.reset();
  EXPECT_EQ(rows("SELECT fDT FROM tMES WHERE fID>0"), (std::vector<std::string>{t(kNow + 1)}));
  EXPECT_EQ(rows("SELECT fD2, fAC FROM tLOG"), (std::vector<std::string>{t(kNow + 4000) + "|0"}));
}

TEST_F(events_archive, pending_results_take_drop_and_live_lines) {
  open();
  std::string out = "kept";
  EXPECT_EQ(ts->list().take_result(7, out), 0);
  EXPECT_EQ(ts->journal_query(7, "0", out), 1);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(ts->list().take_result(7, out), 1);
  EXPECT_EQ(out, "kept");  // nothing pending: the text stays
  std::string ignored;
  ts->journal_query(8, "x", ignored);
  put("sw1", 1.0, 0, kNow + 1);
  batch();
  const std::string line = "sw1;0;2;Switch 1;" + t(kNow + 1) + ";1;0;;alarm;#";
  EXPECT_EQ(taken(7), line);
  EXPECT_EQ(taken(7), "");
  // A new request of the id starts it afresh: what was pending is dropped.
  ts->journal_query(8, "0", ignored);
  EXPECT_EQ(taken(8), "");
  ts->list().drop_result(7);
  EXPECT_EQ(ts->list().take_result(7, out), 0);
  put("sw1", 0.0, 0, kNow + 2);
  batch();
  EXPECT_EQ(taken(8), "sw1;0;2;Switch 1;" + t(kNow + 2) + ";0;0;;alarm;#");
  ts->list().drop_result(8);
  EXPECT_TRUE(ts->list().has_no_results());
}

// ---- Acknowledgements ------------------------------------------------------------------------

TEST_F(events_archive, acknowledgements_store_their_rows_and_lines) {
  make_file("INSERT INTO tSIG VALUES(900,'gone',0,1,'Old gone'); "
            "INSERT INTO tSIG VALUES(901,'gone',0,1,'Newer gone');");
  open();
  std::string ignored;
  ts->journal_query(5, "0", ignored);
  struct row {
    const char* ident;
    const char* user;
    const char* stored;  // fNM of its acknowledgement row
    const char* shown;   // description in the line
  };
  const row table[] = {
      {"cvitALL", "ivan", "Общее квитирование", "Общее квитирование"},
      {"sw1", "ivan", "", "Switch 1"},
      {"gone", "o'neil", "Old gone", "Old gone"},
      {"nowhere", "ivan", "", ""},
      {"sw1", "petr", "", "Switch 1"},  // its row is used again
  };
  std::map<std::string, std::string> ids;
  for (const row& r : table) {
    SCOPED_TRACE(r.ident);
    clock.advance_ms(10);
    EXPECT_EQ(ts->list().acknowledge(r.ident, r.user), 1);
    const std::vector<std::string> ack =
        rows(std::string("SELECT fID, fGR, fNM FROM tSIG WHERE fTP=30 AND fVR='") + r.ident + "'");
    ASSERT_EQ(ack.size(), 1u);
    const std::string id = ack[0].substr(0, ack[0].find('|'));
    if (ids.count(r.ident) == 0) ids[r.ident] = id;
    EXPECT_EQ(id, ids[r.ident]);
    EXPECT_EQ(ack[0], id + "|0|" + r.stored);
    const int64_t now = xqKIT::xq_time_ms();
    EXPECT_EQ(rows("SELECT M.fVL, M.fST, U.fUN FROM tMES M JOIN tUSER U ON U.fUI=M.fCV WHERE "
                   "M.fID=" + id + " AND M.fDT=" + t(now)),
              (std::vector<std::string>{std::string("0.0|0|") + r.user}));
    EXPECT_EQ(taken(5), std::string(r.ident) + ";30;0;" + r.shown + ";" + t(now) + ";;;" +
                            r.user + ";;#");
  }
  // New ids follow the largest one (900 and 901, then the seven signals).
  EXPECT_EQ(ids["cvitALL"], "909");
  EXPECT_EQ(ids["nowhere"], "912");
  // The journal shows them with the current descriptions.
  EXPECT_EQ(journal("1;10;;;;30;;;;ivan"),
            "cvitALL;30;0;Общее квитирование;" + t(kNow + 10) + ";;;ivan;;#sw1;30;0;Switch 1;" +
                t(kNow + 20) + ";;;ivan;;#nowhere;30;0;;" + t(kNow + 40) + ";;;ivan;;#");
  // The same user again within the same millisecond: refused by the key, raised.
  try {
    ts->list().acknowledge("sw1", "petr");
    FAIL() << "no exception";
  } catch (const xqKIT::xqdb_exception& e) {
    EXPECT_EQ(e.code() & 0xff, 19);
  }
}

TEST_F(events_archive, user_acks_json_lists_the_newest_acknowledgements_of_the_user) {
  ts = std::make_unique<tm_dbts>(&buff);
  std::string out = "untouched";
  EXPECT_EQ(ts->user_acks_json("ivan", out), 0);
  EXPECT_EQ(out, "untouched");
  ts.reset();
  open();
  out.clear();
  EXPECT_EQ(ts->user_acks_json("ivan", out), 1);
  EXPECT_EQ(out, "[[\"cvitALL\",0]]");
  const int64_t t1 = kNow + 10, t2 = kNow + 20, t3 = kNow + 30, t4 = kNow + 40;
  clock.set_ms(t1);
  ts->list().acknowledge("sw1", "ivan");
  clock.set_ms(t2);
  ts->list().acknowledge("cvitALL", "ivan");
  ts->list().acknowledge("pump_1", "o'neil");
  clock.set_ms(t3);
  ts->list().acknowledge("sw1", "ivan");
  clock.set_ms(t4);
  ts->list().acknowledge("valve1", "petr");
  struct row {
    const char* user;
    std::string json;
  };
  const row table[] = {
      {"ivan", "[[\"sw1\"," + t(t3) + "],[\"cvitALL\"," + t(t2) + "]]"},
      {"o'neil", "[[\"pump_1\"," + t(t2) + "]]"},
      {"oneil", "[[\"cvitALL\",0]]"},
      {"", "[[\"cvitALL\",0]]"},
  };
  for (const row& r : table) {
    out.clear();
    EXPECT_EQ(ts->user_acks_json(r.user, out), 1);
    EXPECT_EQ(out, r.json) << r.user;
  }
}

TEST_F(events_archive, an_acknowledgement_rebuilds_the_users_list_in_the_buffer) {
  auto* owned = new tm_dbts(&buff);
  buff.install_archives(owned, owned, nullptr);
  {
    xqKIT::xq_cfg cfg(cfg_path());
    xq_mutex_guard g(owned->lock());
    owned->read_settings(cfg);
    ASSERT_EQ(owned->open_at_start(), 1);
  }
  buff.watchers().cvit_add_user("ivan");
  std::string text;
  const int32_t before = buff.watchers().cvit_text("ivan", text);
  EXPECT_EQ(text, "[[\"cvitALL\",0]]");
  clock.set_ms(kNow + 50);
  EXPECT_EQ(owned->list().acknowledge("sw1", "ivan"), 1);
  EXPECT_GT(buff.watchers().cvit_text("ivan", text), before);
  EXPECT_EQ(text, "[[\"sw1\"," + t(kNow + 50) + "]]");
  buff.install_archives(nullptr, nullptr, nullptr);
}

// ---- The journal -----------------------------------------------------------------------------

TEST_F(events_archive, journal_requests) {
  make_file("INSERT INTO tSIG VALUES(900,'gone',0,1,'Old gone');");
  open();
  const int64_t b = kNow + 1000;
  buff.record_setter(sig("valve1"), b + 5, "ivan");
  put("sw1", 1.0, 0, b + 1);
  put("pump_1", 1.0, 0, b + 2);
  put("pump_2", 0.0, 0, b + 3);
  put("pumpa", 1.0, 0, b + 4);
  put("valve1", 1.0, 0, b + 5);
  put("valve10", 0.0, 0, b + 6);
  put("r5", 2.5, 0, b + 7);
  put("sw1", 1.0, 0x100, b + 9);
  put("sw1", 0.0, 0x80, b + 10);
  batch();
  {
    xq_mutex_guard g(ts->lock());
    ts->database().exec("INSERT INTO tMES VALUES(900," + t(b + 8) + ",1,0,0)");
  }
  clock.set_ms(b + 11);
  ts->list().acknowledge("cvitALL", "o'neil");
  clock.set_ms(b + 20);

  const std::string start = "START;31;3;" + kStart + ";" + t(kNow) + ";1.0;0;;;#";
  const std::string sw1 = "sw1;0;2;Switch 1;" + t(b + 1) + ";1.0;0;;alarm;#";
  const std::string p1 = "pump_1;0;1;Pump 'A';" + t(b + 2) + ";1.0;0;;;#";
  const std::string p2 = "pump_2;0;3;Pump B;" + t(b + 3) + ";0.0;0;;;#";
  const std::string pa = "pumpa;0;1;Pump a;" + t(b + 4) + ";1.0;0;;;#";
  const std::string v1 = "valve1;1;0;Valve 1;" + t(b + 5) + ";1.0;0;ivan;;#";
  const std::string v10 = "valve10;0;4;Valve 10;" + t(b + 6) + ";0.0;0;;;#";
  const std::string r5 = "r5;;;;" + t(b + 7) + ";2.5;0;;;#";
  const std::string sw1b = "sw1;0;2;Switch 1;" + t(b + 10) + ";0.0;128;;alarm;#";
  const std::string ack = "cvitALL;30;0;Общее квитирование;" + t(b + 11) + ";;;o'neil;;#";
  const std::string newest10 = sw1 + p1 + p2 + pa + v1 + v10 + r5 + sw1b + ack;
  const std::string all = start + newest10;

  struct row {
    std::string request;
    std::string answer;
  };
  const row table[] = {
      // Ten rows are read: the removed signal's row is one of them, START is not.
      {"1", newest10},
      {"1;5", newest10},
      {"1;abc", newest10},
      {"1;2000", all},
      {"1;100;" + t(b + 2) + ";" + t(b + 4), p1 + p2 + pa},
      {"1;100;" + t(b + 10), sw1b + ack},
      // A bound that does not read back unchanged is no bound.
      {"1;100;0" + t(b + 2) + ";" + t(b + 4), start + sw1 + p1 + p2 + pa},
      {"1;100;;" + t(b + 1) + "x", all},
      // Groups, kinds and classes (a group filter also passes the runs by their group).
      {"1;100;;;1,3,", start + p1 + p2 + pa},
      {"1;100;;;2", sw1 + sw1b},
      {"1;100;;;2;x;", sw1 + sw1b},
      {"1;100;;;x2", all},
      {"1;100;;;;1", v1},
      {"1;100;;;;30,31", start + ack},
      {"1;100;;;;0;alarm", sw1 + sw1b},
      {"1;100;;;;;_", start + p1 + p2 + pa + v1 + v10 + ack},
      {"1;100;;;;;_,alarm", start + sw1 + p1 + p2 + pa + v1 + v10 + sw1b + ack},
      // Status mask.
      {"1;100;;;;;;128", sw1b},
      {"1;100;;;;;;0", all},
      // Identifiers: a trailing "_" asks for a prefix that includes it.
      {"1;100;;;;;;;pump_,valve1", p1 + p2 + v1},
      {"1;100;;;;;;;valve1,valve10", v1 + v10},
      {"1;100;;;;;;;VALVE1", "#"},
      {"1;100;;;;;;;PUMP_", p1 + p2},
      {"1;100;;;;;;;sw 1, pump_'1", sw1 + p1 + sw1b},
      {"1;100;;;;;;;p%_", "#"},
      {"1;100;;;;;;;valve1=1", all},
      {"1;100;;;;;;;valve1)or(1=1", all},
      {"1;100;;;;;;;nosuch", "#"},
      // Users: apostrophes are removed from the filter.
      {"1;100;;;;;;;;ivan", v1},
      {"1;100;;;;;;;;ivan,petr", v1},
      {"1;100;;;;;;;;o'neil", "#"},
      {"1;100;;;;;;;;o-neil", all},
      {"1;100;;;;;;;;ivan;extra", v1},
  };
  for (const row& r : table) EXPECT_EQ(journal(r.request), r.answer) << r.request;
  std::string out = "x";
  EXPECT_EQ(ts->journal_query(3, "0;100", out), 1);
  EXPECT_EQ(out, "x");
  // The closed archive answers 0 to a read and 1 to a live journal alone.
  ts.reset();
  ts = std::make_unique<tm_dbts>(&buff);
  out.clear();
  EXPECT_EQ(ts->journal_query(3, "1;100", out), 0);
  EXPECT_EQ(ts->journal_query(3, "0", out), 1);
  EXPECT_EQ(ts->list().take_result(3, out), 1);
}

// The time, value and status of a journal line are the texts SQLite gives for what is stored,
// whatever the stored type: rows written by other programs (or older versions) may hold reals
// or texts where the archive writes integers.
TEST_F(events_archive, journal_lines_carry_the_stored_texts_of_any_stored_type) {
  make_file(
      "INSERT INTO tSIG VALUES(1,'sw1',0,2,'Switch 1');"
      "INSERT INTO tMES VALUES(1,1700000001001,1e20,-2147483648,0);"
      "INSERT INTO tMES VALUES(1,1700000001002,0.1,2.5,0);"
      "INSERT INTO tMES VALUES(1,1700000001003,-0.0,'x',0);"
      "INSERT INTO tMES VALUES(1,1700000001004.5,1.5e17,7,0);"
      "INSERT INTO tMES VALUES(1,1700000001005,-1e-7,'12',0);"
      "INSERT INTO tMES VALUES(1,1700000001006,3,-512,0);");
  open();
  struct row {
    std::string time, value, status;
  };
  const std::vector<row> stored = {
      {"1700000001001", "1.0e+20", "-2147483648"},
      {"1700000001002", "0.1", "2.5"},
      {"1700000001003", "0.0", "x"},
      {"1700000001004.5", "1.5e+17", "7"},
      {"1700000001005", "-1.0e-07", "12"},
      {"1700000001006", "3.0", "-512"},
  };
  // The same texts as the archive's own connection reads them.
  std::vector<std::string> expected_rows;
  std::string expected;
  for (const row& r : stored) {
    expected_rows.push_back(r.time + "|" + r.value + "|" + r.status);
    expected += "sw1;0;2;Switch 1;" + r.time + ";" + r.value + ";" + r.status + ";;alarm;#";
  }
  EXPECT_EQ(rows("SELECT fDT, fVL, fST FROM tMES WHERE fID=1 ORDER BY fDT"), expected_rows);
  clock.set_ms(1700000002000);
  EXPECT_EQ(journal("1;100;1700000001000"), expected);
}

// The lines read go in front of what the answer already holds; "#" only when both are empty.
TEST_F(events_archive, journal_lines_go_in_front_of_the_answer) {
  open();
  put("sw1", 1.0, 0, kNow + 100);
  put("pump_2", 0.0, 0, kNow + 101);
  batch();
  clock.set_ms(kNow + 1000);
  const std::string lines = "sw1;0;2;Switch 1;" + t(kNow + 100) + ";1.0;0;;alarm;#" +
                            "pump_2;0;3;Pump B;" + t(kNow + 101) + ";0.0;0;;;#";
  struct row {
    std::string request, before, after;
  };
  const std::vector<row> table = {
      {"1;10;" + t(kNow + 100), "", lines},
      {"1;10;" + t(kNow + 100), "tail#", lines + "tail#"},
      {"1;10;" + t(kNow + 500), "", "#"},
      {"1;10;" + t(kNow + 500), "tail#", "tail#"},
  };
  for (const row& r : table) {
    std::string out = r.before;
    EXPECT_EQ(ts->journal_query(4, r.request, out), 1) << r.request;
    EXPECT_EQ(out, r.after) << r.request << " / " << r.before;
  }
}

TEST_F(events_archive, journal_limits_count_lines_and_filters_read_ten_times_the_rows) {
  open();
  std::vector<std::string> valve, pump;
  for (int i = 0; i < 15; ++i) {
    put("valve10", i % 2, 0, kNow + 100 + i);
    valve.push_back("valve10;0;4;Valve 10;" + t(kNow + 100 + i) + ";" + (i % 2 ? "1.0" : "0.0") +
                    ";0;;;#");
  }
  for (int i = 0; i < 15; ++i) {
    put("pump_1", i % 2, 0, kNow + 200 + i);
    pump.push_back("pump_1;0;1;Pump 'A';" + t(kNow + 200 + i) + ";" + (i % 2 ? "1.0" : "0.0") +
                   ";0;;;#");
  }
  batch();
  clock.set_ms(kNow + 1000);
  auto newest = [](const std::vector<std::string>& lines, size_t n) {
    std::string out;
    for (size_t i = lines.size() - n; i < lines.size(); ++i) out += lines[i];
    return out;
  };
  // Limit 5 counts as 10.
  EXPECT_EQ(journal("1;5"), newest(pump, 10));
  // The ten newest rows are all pump_1: only the tenfold read finds the valve10 lines.
  EXPECT_EQ(journal("1;10;;;4"), newest(valve, 10));
  EXPECT_EQ(journal("1;10;;;;;;;valve10"), newest(valve, 10));
  EXPECT_EQ(journal("1;10;;;;;;;;ivan"), "#");
}

// ---- The archive thread ----------------------------------------------------------------------

TEST_F(events_archive, the_archive_thread_writes_the_queue) {
  ts = std::make_unique<tm_dbts>(&buff);
  {
    xqKIT::xq_cfg cfg(cfg_path());
    ts->start(cfg);
  }
  ASSERT_TRUE(ts->thread_running());
  put("sw1", 1.0, 0, kNow + 1);
  ASSERT_TRUE(tm_test::wait_until([&] {
    return rows("SELECT count(*) FROM tMES WHERE fID>0") == std::vector<std::string>{"1"};
  }));
  ts.reset();  // stops the thread and waits for it
  EXPECT_EQ(rows("SELECT fAC FROM tLOG"), (std::vector<std::string>{"1"}));
}

}  // namespace
