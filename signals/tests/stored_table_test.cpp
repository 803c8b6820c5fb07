// The stored signal table on real files: the stop writer, the restore rules, the memory copy,
// and what happens to the files when writing, renaming or reading fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/installation.h"
#include "testkit/flagged_sig.h"
#include "testkit/signal_doubles.h"
#include "testkit/sql_rows.h"
#include "testkit/test_env.h"
#include "testkit/test_tools.h"
#include "signals/tm_buff.h"
#include "signals/tm_calc.h"
#include "signals/tm_component.h"
#include "signals/tm_stored.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_time.h"
#include "foundation/xqdb_sqlite.h"

using namespace xqKIT;

namespace {

// The table exactly as every stored file must create it.
const char* const schema_text =
    "CREATE TABLE tSIG (fVR varchar NOT NULL, fTP integer NOT NULL, fDT integer NOT NULL, "
    "fVL double NOT NULL, fST integer NOT NULL, fFDT integer, fFVL double, fFST integer, "
    "fEXP varchar)";

constexpr int64_t now_ms = 1700000000000LL;  // 2023-11-14 22:13:20 UTC
constexpr int64_t now_ns = 100000000000000LL;

class test_application : public i_restart {
public:
  void restart() override {}
  int end_application() override { return 0; }
  int standby_refusal(std::string&) override { return 1; }
  int reserve_mode() override { return mode; }
  void request_db_reset() override {}
  int mode = 0;
};

// A configured signal as far as the stored table sees it: its flag word.
using tm_test::flagged_sig;

struct row {
  std::string vr;
  int tp;
  int64_t dt;
  double vl;
  int64_t st;
  std::optional<int64_t> fdt = std::nullopt;
  std::optional<double> fvl = std::nullopt;
  std::optional<int64_t> fst = std::nullopt;
  std::optional<std::string> exp = std::nullopt;
};

// A stored file made without the code under test.
void make_store_file(const std::string& path, int version, const std::vector<row>& rows) {
  xqdb_base_sqlite db;
  db.open(path);
  db.exec(schema_text);
  db.exec("PRAGMA user_version = " + std::to_string(version));
  xqdb_select_sqlite q(&db);
  q.prepare("INSERT INTO tSIG VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  for (const row& r : rows) {
    q.bind_text(1, r.vr);
    q.bind_int(2, r.tp);
    q.bind_int64(3, r.dt);
    q.bind_double(4, r.vl);
    q.bind_int64(5, r.st);
    if (r.fdt) q.bind_int64(6, *r.fdt); else q.bind_null(6);
    if (r.fvl) q.bind_double(7, *r.fvl); else q.bind_null(7);
    if (r.fst) q.bind_int64(8, *r.fst); else q.bind_null(8);
    if (r.exp) q.bind_text(9, *r.exp); else q.bind_null(9);
    q.run();
  }
}

// The rows of a query, columns joined by "|", NULL shown as "NULL". The file must exist.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  EXPECT_TRUE(xq_file_exists(path)) << path;
  if (!xq_file_exists(path)) return std::vector<std::string>();
  return tm_test::sql_rows(path, sql, "NULL");
}

const char* const all_columns =
    "SELECT fVR, fTP, fDT, fVL, typeof(fVL), fST, fFDT, fFVL, fFST, fEXP FROM tSIG ORDER BY rowid";

using tm_test::sqlite_cli;

void remove_database_file_for_test(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

void set_mtime(const std::string& path, int64_t seconds) {
  const struct timeval tv[2] = {{static_cast<time_t>(seconds), 0},
                                {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(0, ::utimes(path.c_str(), tv));
}

class stored_test : public ::testing::Test {
protected:
  stored_test() : buff(&log.log, false, false), table(buff) {
    tm_stored_table::reset_first_restore();
    buff.application = &app;
  }

  flagged_sig* sig(const std::string& ident, uint8_t type, int8_t precision, double value,
                uint32_t status, int64_t time) {
    auto* s = new flagged_sig();
    sigs.emplace_back(s);
    s->ident = ident;
    s->sigtp = type;
    s->sigpr = precision;
    s->current = muDS{value, status, 0, time};
    s->pending = s->current;
    EXPECT_TRUE(buff.add_signal(s));
    return s;
  }
  flagged_sig* fresh(const std::string& ident, uint8_t type = sig_type_real) {
    return sig(ident, type, 2, -1.0, st_new_signal, tm_program_start_ms());
  }
  flagged_sig* expr_sig(const std::string& ident, const std::vector<std::string>& texts) {
    flagged_sig* s = fresh(ident);
    s->set_expr_texts(new std::vector<std::string>(texts));
    s->current.status |= tm_status::_aCALC;
    s->pending = s->current;
    return s;
  }
  tm_auto_sig* system_sig(const std::string& ident, int64_t time) {
    auto* s = new tm_auto_sig(ident, "", 1, nullptr);
    s->current = muDS{3.0, 0, 0, time};
    buff.system_sigs().push_back(s);
    EXPECT_TRUE(buff.add_signal(s));
    return s;
  }
  // The dirty set of a calculation cycle over the buffer's signals as they are now.
  tm_sig_set& dirty() {
    if (!calc) {
      calc.reset(new tm_calc(buff));
      calc->compile();
    }
    return calc->dirty;
  }

  std::string sigs_path() const { return path_sigs_sqlite(); }
  std::string create_path() const { return path_sigs_create_sqlite(); }
  std::string back_path() const { return path_sigs_back_sqlite(); }
  std::string mem_path() const { return path_sigs_mem_sqlite(); }

  tm_test::installation inst;
  tm_test::test_clock clock{now_ms, now_ns};
  tm_test::test_log log;
  test_application app;
  std::vector<std::unique_ptr<flagged_sig>> sigs;  // outlive the buffer
  tm_buff buff;
  tm_stored_table table;
  std::unique_ptr<tm_calc> calc;
};

// ---- Values as text ------------------------------------------------------------------------

TEST(stored_value_text, precision_rules) {
  struct item {
    int decimals;
    double value;
    const char* text;
  } const cases[] = {
      {0, 2.7, "2"},
      {0, -2.7, "-2"},
      {2, 2.5, "2.5"},
      {3, 1.0, "1"},
      {2, 12.3456, "12.35"},
      {1, -0.05, "-0.1"},
      {0, 1e30, "9223372036854775807"},
      {2, std::nan(""), "0"},
      // 2^170: longer than any fixed short buffer, every digit kept.
      {2, 1496577676626844588240573268701473812127674924007424.0,
       "1496577676626844588240573268701473812127674924007424"},
  };
  for (const item& c : cases) {
    EXPECT_EQ(c.text, tm_stored_value_text(c.decimals, c.value)) << c.decimals << " " << c.value;
  }
}

// ---- The stop writer -----------------------------------------------------------------------

// Rows follow the signal's precision and flags; no row for a signal without a time, a
// command-driven one, or a calendar or system signal; identifiers are any text.
TEST_F(stored_test, write_signals_new_file_schema_version_and_rows) {
  sig("a", sig_type_real, 2, 12.3456, 0x8, 1699999990000LL);
  sig("b", sig_type_real, 2, 5.0, 0x8, 0);
  flagged_sig* c = sig("c", sig_type_real, 1, 24.69, 0x4, 1699999991000LL);
  c->set_expr_texts(new std::vector<std::string>{"a*2", "x>1"});
  c->pending = muDS{24.71, 0x4, 0, 1699999992000LL};
  sig("d", sig_type_int, 0, 7.9, 0, 1699999993000LL);
  flagged_sig* e = sig("e", sig_type_event, 0, 1.0, 0x10, 1699999994000LL);
  e->pending = muDS{0.0, 0x0, 0, 1699999995000LL};
  sig("f", sig_type_real, 2, 1.0, 0, 1699999996000LL)->flags = sig_flag_cmd_driven;
  sig("q'x\"", sig_type_int, 0, 3.0, 0, 1699999997000LL);
  system_sig("_CPU", 1699999998000LL);

  table.write_signals();

  EXPECT_FALSE(xq_file_exists(create_path()));
  const std::vector<std::string> expected = {
      "a|2|1699999990000|12.35|real|8|NULL|NULL|NULL|NULL",
      "c|2|1699999991000|24.7|real|4|1699999992000|24.7|4|a*2;x>1",
      "d|1|1699999993000|7.0|real|0|NULL|NULL|NULL|NULL",
      "e|0|1699999994000|1.0|real|16|1699999995000|0.0|0|NULL",
      "q'x\"|1|1699999997000|3.0|real|0|NULL|NULL|NULL|NULL",
  };
  EXPECT_EQ(expected, query(sigs_path(), all_columns));
  EXPECT_EQ(std::vector<std::string>{schema_text},
            query(sigs_path(), "SELECT sql FROM sqlite_master"));
  EXPECT_EQ(std::vector<std::string>{"1"}, query(sigs_path(), "PRAGMA user_version"));

  const std::string cli = sqlite_cli(sigs_path(), "SELECT sql FROM sqlite_master;");
  if (!cli.empty()) {
    EXPECT_EQ(std::string(schema_text) + "\n", cli);
  }

  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("start - <queSigsWrite>: writing signals"));
  EXPECT_NE(std::string::npos, text.find("stop - <queSigsWrite>: writing signals"));
}

// The new table replaces an old one whole.
TEST_F(stored_test, write_signals_replaces_old_table) {
  make_store_file(sigs_path(), 1, {{"old", 2, 1, 1.0, 0}});
  sig("a", sig_type_real, 2, 1.25, 0, 1699999990000LL);
  table.write_signals();
  EXPECT_EQ(std::vector<std::string>{"a|1.25"}, query(sigs_path(), "SELECT fVR, fVL FROM tSIG"));
}

// A rename that fails keeps the new table beside the target, which is left as it was.
TEST_F(stored_test, write_signals_rename_failure_keeps_both_files) {
  ASSERT_TRUE(xq_dir_force(sigs_path() + "/"));
  ASSERT_EQ(1, xq_file_write_str(sigs_path() + "/keep", "x", false));
  sig("a", sig_type_real, 2, 1.25, 0, 1699999990000LL);

  table.write_signals();

  EXPECT_TRUE(xq_file_exists(sigs_path() + "/keep"));
  EXPECT_EQ(std::vector<std::string>{"a|1.25"}, query(create_path(), "SELECT fVR, fVL FROM tSIG"));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("| ERR | <.FileRenameErr>"));
  EXPECT_NE(std::string::npos, text.find("sigs_create.sqlite"));
}

// A new table that cannot be written leaves the old one in place, and the failure reaches
// the caller.
TEST_F(stored_test, write_signals_write_failure_keeps_old_table) {
  make_store_file(sigs_path(), 1, {{"old", 2, 1, 1.0, 0}});
  ASSERT_TRUE(xq_dir_force(create_path() + "/"));
  ASSERT_EQ(1, xq_file_write_str(create_path() + "/keep", "x", false));
  sig("a", sig_type_real, 2, 1.25, 0, 1699999990000LL);

  EXPECT_THROW(table.write_signals(), xqdb_exception);

  EXPECT_EQ(std::vector<std::string>{"old|1.0"}, query(sigs_path(), "SELECT fVR, fVL FROM tSIG"));
}

// A file left by a stop that did not finish is not continued.
TEST_F(stored_test, write_signals_discards_leftover_create_file) {
  make_store_file(create_path(), 1, {{"stale", 2, 1, 1.0, 0}});
  sig("a", sig_type_real, 2, 1.25, 0, 1699999990000LL);
  table.write_signals();
  EXPECT_EQ(std::vector<std::string>{"a|1.25"}, query(sigs_path(), "SELECT fVR, fVL FROM tSIG"));
}

// ---- The restore ---------------------------------------------------------------------------

TEST_F(stored_test, read_sig_store_applies_rows_by_the_rules) {
  const int64_t t = 1699999990000LL;
  const int64_t future = now_ms + 3600000;
  flagged_sig* a = fresh("a");
  a->current.status |= tm_status::_aUSE;
  flagged_sig* b = expr_sig("b", {"a*2"});
  flagged_sig* c = expr_sig("c", {"a+1"});
  flagged_sig* d = fresh("d");
  flagged_sig* e = fresh("e");
  flagged_sig* cmd = fresh("cmd");
  cmd->sigcmd = 1;
  flagged_sig* f = fresh("f");
  flagged_sig* g = expr_sig("g", {"a"});
  flagged_sig* q = fresh("q'1");

  std::vector<row> rows = {
      {"a", 2, t, 1.5, 0x9},
      {"b", 2, t, 3.0, 0x204, t + 1, 3.25, 0x205, std::string("a*2")},
      {"c", 2, t, 4.0, 0x4, t, 4.0, 0x4, std::string("a+2")},
      {"d", 1, t, 5.0, 0x0},
      {"e", 2, t, 6.0, 0x8},
      {"cmd", 2, t, 7.0, 0x0},
      {"zz", 2, t, 8.0, 0x0},
      {"f", 2, future, 9.0, 0x0},
      {"g", 2, future, 10.0, 0x4, future, 10.0, 0x4, std::string("a")},
      {"q'1", 2, t, 11.0, 0x0},
  };
  make_store_file(sigs_path(), 1, rows);
  set_mtime(sigs_path(), now_ms / 1000 - 1);
  xq_file_write_str(inst.dir.file("texts.cfg"), "queSigsTmErr=время в будущем", false);
  xq_svr_locstr().load("RU", inst.dir.file("texts.cfg"));

  tm_sig_set& dirty_set = dirty();
  table.read_sig_store(dirty_set);
  xq_file_write_str(inst.dir.file("none.cfg"), "", false);
  xq_svr_locstr().load("RU", inst.dir.file("none.cfg"));

  // The stored value stands: taken, published, not recomputed.
  EXPECT_EQ(1.5, a->current.value);
  EXPECT_EQ(0x9u, a->current.status);
  EXPECT_EQ(t, a->current.time);
  EXPECT_EQ(1.5, a->pending.value);
  EXPECT_EQ(0x9u, a->pending.status);
  EXPECT_EQ(1.5, a->published.value);
  EXPECT_FALSE(dirty_set.contains(a));
  // A computed signal with its expression unchanged keeps value and pending record.
  EXPECT_EQ(3.0, b->current.value);
  EXPECT_EQ(0x204u, b->current.status);
  EXPECT_EQ(3.25, b->pending.value);
  EXPECT_EQ(0x5u, b->pending.status);  // a pending record never brings 0x200
  EXPECT_EQ(t + 1, b->pending.time);
  EXPECT_EQ(3.0, b->published.value);
  EXPECT_FALSE(dirty_set.contains(b));
  // Changed expression: invalid, recomputed.
  EXPECT_EQ(0.0, c->current.value);
  EXPECT_EQ(0x80u, c->current.status);
  EXPECT_EQ(0, c->current.time);
  EXPECT_TRUE(dirty_set.contains(c));
  // Changed type: invalid, its pending record applied by the first cycle.
  EXPECT_EQ(0x80u, d->current.status);
  EXPECT_EQ(5.0, d->pending.value);
  EXPECT_TRUE(dirty_set.contains(d));
  // A row used by a component that this signal no longer has, a command signal: untouched.
  EXPECT_EQ(-1.0, e->current.value);
  EXPECT_EQ(st_new_signal, e->current.status);
  EXPECT_EQ(-1.0, cmd->current.value);
  EXPECT_FALSE(dirty_set.contains(cmd));
  // Future times are taken.
  EXPECT_EQ(9.0, f->current.value);
  EXPECT_EQ(future, f->current.time);
  EXPECT_EQ(10.0, g->current.value);
  EXPECT_FALSE(dirty_set.contains(g));
  EXPECT_EQ(11.0, q->current.value);

  EXPECT_FALSE(xq_file_exists(sigs_path()));
  EXPECT_EQ(0, buff.start_pause);
  const std::string text = log.text();
  const std::string when = dt_frm("%Y.%m.%d %H:%M:%S", future);
  EXPECT_NE(std::string::npos, text.find("| WAR | f @FOR_CALC_erase_test2"));
  EXPECT_NE(std::string::npos, text.find("| WAR | f время в будущем: " + when));
  EXPECT_EQ(std::string::npos, text.find("g @FOR_CALC_erase_test2"));
  EXPECT_NE(std::string::npos, text.find("| WAR | g время в будущем: " + when));
  EXPECT_NE(std::string::npos, text.find("| MES | " + sigs_path()));
  EXPECT_NE(std::string::npos, text.find("start - <queSigsRead>: reading signals"));
  EXPECT_NE(std::string::npos, text.find("MEM: " + mem_path()));
}

// What the stop writes, the next start reads back.
TEST_F(stored_test, write_then_read_round_trip) {
  flagged_sig* a = sig("a", sig_type_real, 3, 1.2346, 0x8, 1699999990000LL);
  flagged_sig* h = sig("h", sig_type_int, 0, 4.0, 0x10, 1699999991000LL);
  h->pending = muDS{5.0, 0x0, 0, 1699999992000LL};
  table.write_signals();
  for (flagged_sig* s : {a, h}) {
    s->current = muDS{-1.0, st_new_signal | tm_status::_aUSE, 0, 1};
    s->pending = s->current;
  }
  set_mtime(sigs_path(), now_ms / 1000);

  table.read_sig_store(dirty());

  EXPECT_DOUBLE_EQ(1.235, a->current.value);
  EXPECT_EQ(0x8u, a->current.status);
  EXPECT_EQ(1699999990000LL, a->current.time);
  EXPECT_EQ(4.0, h->current.value);
  EXPECT_EQ(0x18u, h->current.status);
  EXPECT_EQ(5.0, h->pending.value);
  EXPECT_EQ(1699999992000LL, h->pending.time);
  EXPECT_FALSE(xq_file_exists(sigs_path()));
}

TEST_F(stored_test, read_sig_store_missing_file_takes_backup) {
  flagged_sig* a = fresh("a");
  make_store_file(back_path(), 1, {{"a", 2, 1699999990000LL, 5.0, 0}});

  table.read_sig_store(dirty());

  EXPECT_EQ(5.0, a->current.value);
  EXPECT_EQ(1, buff.start_pause);
  EXPECT_TRUE(xq_file_exists(back_path()));
  EXPECT_FALSE(xq_file_exists(sigs_path()));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("| ERR | <.FileFindErr>"));
  EXPECT_NE(std::string::npos, text.find("| ERR | restored from " + back_path()));
}

// A source that cannot be read is kept: the memory copy as much as the table.
TEST_F(stored_test, read_error_keeps_the_source) {
  const std::string junk(1024, 'x');
  for (const bool mem : {false, true}) {
    SCOPED_TRACE(mem ? "memory copy" : "sigs.sqlite");
    const std::string path = mem ? mem_path() : sigs_path();
    ASSERT_EQ(1, xq_file_write_str(path, junk, false));
    tm_stored_table t(buff);
    t.read_sig_store(dirty());
    std::string back;
    xq_file_read_str(path, back);
    EXPECT_EQ(junk, back);
    EXPECT_NE(std::string::npos, log.text().find("not a database"));
    ::unlink(path.c_str());
  }
}

TEST_F(stored_test, read_sig_store_other_version_uses_no_row) {
  flagged_sig* a = fresh("a");
  make_store_file(sigs_path(), 2, {{"a", 2, 1699999990000LL, 5.0, 0}});

  table.read_sig_store(dirty());

  EXPECT_EQ(-1.0, a->current.value);
  EXPECT_FALSE(xq_file_exists(sigs_path()));
  EXPECT_NE(std::string::npos, log.text().find("| ERR | <.verErr>: Not supported version 2"));
}

// A signal whose time-out the file's age exceeds is overdue at the first check; one whose
// time-out is longer is not; a file older than a minute starts the pause.
TEST_F(stored_test, read_sig_store_age_rules) {
  struct item {
    int64_t age_s;
    bool overdue;
    uint8_t pause;
  } const cases[] = {{30, true, 0}, {5, false, 0}, {61, true, 1}};
  for (const item& c : cases) {
    SCOPED_TRACE(c.age_s);
    tm_test::test_log l;
    flagged_sig s;
    tm_buff b(&l.log, false, false);
    s.ident = "t";
    s.sigtp = sig_type_real;
    s.set_timeout_ns(10000000000LL);
    s.set_last_input_ns(7);
    b.add_signal(&s);
    make_store_file(sigs_path(), 1, {{"t", 2, 1699999990000LL, 5.0, 0}});
    set_mtime(sigs_path(), now_ms / 1000 - c.age_s);
    tm_calc k(b);
    k.compile();
    tm_stored_table t(b);
    t.read_sig_store(k.dirty);
    EXPECT_EQ(c.overdue ? now_ns - 86400000000000LL - 1 : 7, s.last_input_ns());
    EXPECT_EQ(c.pause, b.start_pause);
  }
}

// The start pause by the redundancy mode: a main node pauses at the first restore of the
// process only, a standby always and also recomputes its server-made signals.
TEST_F(stored_test, read_sig_store_start_pause_by_mode) {
  tm_auto_sig* cpu = system_sig("_CPU", 1699999990000LL);
  struct item {
    int mode;
    uint8_t pause;
    bool system_dirty;
  } const steps[] = {{1, 1, false}, {1, 0, false}, {0, 0, false}, {2, 1, true}};
  for (const item& s : steps) {
    SCOPED_TRACE(s.mode);
    app.mode = s.mode;
    make_store_file(sigs_path(), 1, {});
    set_mtime(sigs_path(), now_ms / 1000);
    calc.reset();
    table.read_sig_store(dirty());
    EXPECT_EQ(s.pause, buff.start_pause);
    EXPECT_EQ(s.system_dirty, dirty().contains(cpu));
  }
}

// ---- The memory copy -----------------------------------------------------------------------

TEST_F(stored_test, init_memory_copy_keeps_frozen_and_vlmem_signals) {
  sig("f", sig_type_real, 2, 1.5, tm_status::_aBLOCK, 1699999990000LL);
  sig("v", sig_type_real, 2, 2.5, 0, 1699999991000LL)->flags = sig_flag_vlmem;
  sig("p", sig_type_real, 2, 3.5, 0, 1699999992000LL);

  table.read_sig_store(dirty());

  EXPECT_EQ(1, buff.start_pause);
  EXPECT_EQ((std::vector<std::string>{"f|1.5|512", "v|2.5|0"}),
            query(mem_path(), "SELECT fVR, fVL, fST FROM tSIG ORDER BY fVR"));
  EXPECT_EQ(std::vector<std::string>{"wal"}, query(mem_path(), "PRAGMA journal_mode"));
  EXPECT_EQ(std::vector<std::string>{"1"}, query(mem_path(), "PRAGMA user_version"));
  EXPECT_EQ(std::vector<std::string>{schema_text},
            query(mem_path(), "SELECT sql FROM sqlite_master"));
}

TEST_F(stored_test, init_memory_copy_journal_by_settings) {
  sig("v", sig_type_real, 2, 2.5, 0, 1699999991000LL)->flags = sig_flag_vlmem;
  table.restore(dirty(), false, true);
  EXPECT_EQ(std::vector<std::string>{"delete"}, query(mem_path(), "PRAGMA journal_mode"));
}

// "DB_NORMAL" relaxes the memory copy's synchronisation only together with the write-ahead log.
TEST_F(stored_test, memory_copy_synchronous_by_settings) {
  struct item {
    bool wal, normal;
    const char* synchronous;
  } const cases[] = {{true, true, "1"}, {true, false, "2"}, {false, true, "2"}};
  for (const item& c : cases) {
    SCOPED_TRACE(std::to_string(c.wal) + std::to_string(c.normal));
    tm_stored_table t(buff);
    flagged_sig* v = sig("v" + std::to_string(c.wal) + std::to_string(c.normal), sig_type_real, 2,
                      2.5, 0, 1699999991000LL);
    t.set_db_settings(c.wal, c.normal);
    t.write_kept({{v->ident, v}}, {});
    xqdb_select_sqlite q(&t.memory_copy());
    q.open("PRAGMA synchronous");
    EXPECT_EQ(c.synchronous, q.get_string(0));
    q.close();
    t.memory_copy().close();
    remove_database_file_for_test(mem_path());
  }
}

// Databases in the temporary folder: the memory copy there runs without the write-ahead log.
TEST_F(stored_test, init_memory_copy_in_temporary_folder_without_wal) {
  select_db_dir(1);
  sig("v", sig_type_real, 2, 2.5, 0, 1699999991000LL)->flags = sig_flag_vlmem;
  table.restore(dirty(), true, true);
  EXPECT_FALSE(table.db_wal());
  EXPECT_EQ(0u, mem_path().find(path_temp_dir()));
  EXPECT_EQ(std::vector<std::string>{"delete"}, query(mem_path(), "PRAGMA journal_mode"));
}

// The kept signals are rewritten, a released one leaves the memory copy.
TEST_F(stored_test, write_kept_values_rewrites_and_releases) {
  flagged_sig* f = sig("f", sig_type_real, 2, 1.5, tm_status::_aBLOCK, 1699999990000LL);
  flagged_sig* v = sig("v", sig_type_real, 2, 2.5, 0, 1699999991000LL);
  v->flags = sig_flag_vlmem;
  table.restore(dirty(), true, true);

  v->current.value = 2.75;
  f->current.status = 0;
  table.write_kept({{"f", f}, {"v", v}}, {f});

  EXPECT_EQ(std::vector<std::string>{"v|2.75"}, query(mem_path(), "SELECT fVR, fVL FROM tSIG"));
}

// Frozen, then the process dies without a stop: the next start finds its value in the memory
// copy, which is read, deleted, and made again for the still frozen signal.
TEST_F(stored_test, frozen_value_survives_without_stored_table) {
  flagged_sig* f = sig("f", sig_type_real, 2, 0.0, 0, 1699999980000LL);
  table.restore(dirty(), true, true);
  f->current = muDS{42.5, tm_status::_aBLOCK, 0, 1699999990000LL};
  table.write_kept({{"f", f}}, {});
  ASSERT_FALSE(xq_file_exists(sigs_path()));

  f->current = muDS{-1.0, st_new_signal, 0, 1};
  f->pending = f->current;
  calc.reset();
  table.restore(dirty(), true, true);

  EXPECT_EQ(42.5, f->current.value);
  EXPECT_EQ(static_cast<uint32_t>(tm_status::_aBLOCK), f->current.status);
  EXPECT_NE(std::string::npos, log.text().find("| MES | " + mem_path()));
  // Written again into a new file, not into the one the restore deleted.
  EXPECT_EQ(std::vector<std::string>{"f|42.5"}, query(mem_path(), "SELECT fVR, fVL FROM tSIG"));
}

// A failing memory copy never throws out of the cycle's hook, and the same failure is logged
// once.
TEST_F(stored_test, write_kept_failure_logged_once) {
  flagged_sig* v = sig("v", sig_type_real, 2, 2.5, 0, 1699999991000LL);
  ASSERT_TRUE(xq_dir_force(mem_path() + "/"));
  EXPECT_NO_THROW(table.write_kept({{"v", v}}, {}));
  EXPECT_NO_THROW(table.write_kept({{"v", v}}, {}));
  const std::string text = log.text();
  const size_t first = text.find("| ERR | ");
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, text.find("| ERR | ", first + 1));
}

// A failure inside the transaction leaves the kept connection usable for the next cycle.
TEST_F(stored_test, write_kept_after_failure_writes_again) {
  flagged_sig* v = sig("v", sig_type_real, 2, 2.5, 0, 1699999991000LL);
  v->flags = sig_flag_vlmem;
  table.restore(dirty(), true, true);
  {
    xqdb_base_sqlite other;
    other.open(mem_path());
    other.exec("DROP TABLE tSIG");
  }
  table.write_kept({{"v", v}}, {});
  EXPECT_NE(std::string::npos, log.text().find("no such table"));
  {
    xqdb_base_sqlite other;
    other.open(mem_path());
    other.exec(schema_text);
  }
  v->current.value = 3.5;
  table.write_kept({{"v", v}}, {});
  EXPECT_EQ(std::vector<std::string>{"v|3.5"}, query(mem_path(), "SELECT fVR, fVL FROM tSIG"));
}

}  // namespace
