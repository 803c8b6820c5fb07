// Saved values and ranges on real "vals.sqlite" files in a temporary folder; every file is read
// back through a connection of its own, never through the store under test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "testkit/test_env.h"
#include "testkit/installation.h"
#include "testkit/sql_rows.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "signals/tm_saved_vals.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "foundation/xqdb_sqlite.h"

namespace {

using xqKIT::xqdb_base_sqlite;

using tm_test::sql_one;
using tm_test::sql_rows;

void exec(const std::string& file, const std::string& sql) {
  xqdb_base_sqlite db;
  db.open(file);
  db.exec(sql);
  db.close();
}

class saved_vals : public ::testing::Test {
protected:
  saved_vals() : path(dir.file("vals.sqlite")) {
    previous_ = xqKIT::xq_clock_use(&clock_);
    log.open(dir.file("main.log"), 1000000, 0);
  }
  ~saved_vals() override {
    log.close();
    xqKIT::xq_clock_use(previous_);
  }

  std::string log_text() { return tm_test::read_file(dir.file("main.log")); }

  tm_test::temp_dir dir;
  std::string path;
  xqKIT::xq_log log;

private:
  // Standing at 2024-03-07 14:05:09 UTC, for the names of files moved aside.
  tm_test::test_clock clock_{1709820309250, 1, false};
  xqKIT::i_clock* previous_;
};

TEST_F(saved_vals, new_file_gets_both_tables_and_version_2) {
  {
    tm_dbvals store(&log);
    ASSERT_TRUE(store.open(path));
  }
  EXPECT_EQ(sql_one(path, "PRAGMA user_version"), "2");
  EXPECT_EQ(sql_one(path, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(sql_rows(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('tRAN')"),
            (std::vector<std::string>{"fVR|varchar|1|1", "fMAX|double|1|0", "fhhLim|double|1|0",
                                      "fhLim|double|1|0", "flLim|double|1|0",
                                      "fllLim|double|1|0", "fMIN|double|1|0"}));
  EXPECT_EQ(sql_rows(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('tVAL')"),
            (std::vector<std::string>{"fVR|varchar|1|1", "fVL|double|1|0"}));
}

TEST_F(saved_vals, ranges_are_inserted_kept_and_updated) {
  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  const double first[6] = {100, 90, 80, 20, 10, 0};
  store.save_ranges("P1", first, 2);
  EXPECT_EQ(sql_rows(path, "SELECT * FROM tRAN"),
            (std::vector<std::string>{"P1|100.0|90.0|80.0|20.0|10.0|0.0"}));
  // The same values again: the row stays as it is (and is not duplicated).
  store.save_ranges("P1", first, 2);
  EXPECT_EQ(sql_one(path, "SELECT count(*) FROM tRAN"), "1");
  const double second[6] = {100, 90, 50.25, 20, 10, -5.5};
  store.save_ranges("P1", second, 2);
  EXPECT_EQ(sql_rows(path, "SELECT * FROM tRAN"),
            (std::vector<std::string>{"P1|100.0|90.0|50.25|20.0|10.0|-5.5"}));
  double back[6] = {};
  EXPECT_TRUE(store.load_ranges("P1", back));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], second[i]) << i;
}

TEST_F(saved_vals, load_of_a_missing_row_leaves_the_values) {
  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  double lim[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(store.load_ranges("nothing", lim));
  EXPECT_EQ(lim[0], 1.0);
  EXPECT_EQ(lim[5], 6.0);
  double v = 7.0;
  EXPECT_FALSE(store.load_value("nothing", v));
  EXPECT_EQ(v, 7.0);
}

TEST(saved_vals_text, numbers_are_written_with_the_decimals_rule) {
  struct row {
    double value;
    int decimals;
    const char* text;
  };
  const row table[] = {
      {12.5, 2, "12.5"},
      {3.0, 2, "3"},
      {12.9, 0, "12"},
      {-12.9, 0, "-12"},
      {12.9, -1, "12"},
      {0.125, 2, "0.13"},
      {-2.345, 2, "-2.35"},
      {1.23456789, 9, "1.234568"},  // "%f" keeps six decimals
      {1e20, 0, "100000000000000000000"},
      // 2^210, 64 digits: a text cut short would be read back as a number 100 times smaller.
      {1645504557321206042154969182557350504982735865633579863348609024.0, 0,
       "1645504557321206042154969182557350504982735865633579863348609024"},
      {std::nan(""), 2, "0"},
      {std::numeric_limits<double>::infinity(), 0, "0"},
      {-std::numeric_limits<double>::infinity(), 3, "0"},
  };
  for (const row& r : table) {
    EXPECT_EQ(tm_dbvals::value_text(r.value, r.decimals), r.text) << r.value << " " << r.decimals;
  }
}

TEST_F(saved_vals, stored_numbers_follow_the_decimals) {
  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  const double lim[6] = {12.9, 12.5, 3, std::nan(""), -0.4, 7.99};
  store.save_ranges("int", lim, 0);
  store.save_ranges("two", lim, 2);
  EXPECT_EQ(sql_one(path, "SELECT * FROM tRAN WHERE fVR='int'"), "int|12.0|12.0|3.0|0.0|0.0|7.0");
  EXPECT_EQ(sql_one(path, "SELECT * FROM tRAN WHERE fVR='two'"), "two|12.9|12.5|3.0|0.0|-0.4|7.99");
}

// The fault this guards against: identifiers and keys pasted between quotes into the SQL text,
// where a quote ends the literal and the rest runs as SQL.
TEST_F(saved_vals, identifiers_with_quotes_stay_values) {
  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  const std::string hostile = "x'); DROP TABLE tRAN; --";
  const std::string keys[] = {"it's", hostile, "a\"b", "' or '1'='1"};
  double n = 1;
  for (const std::string& k : keys) {
    const double lim[6] = {n, n, n, n, n, n};
    store.save_ranges(k, lim, 0);
    store.save_value(k, n * 10, 0);
    n += 1;
  }
  EXPECT_EQ(sql_one(path, "SELECT count(*) FROM tRAN"), "4");
  EXPECT_EQ(sql_one(path, "SELECT count(*) FROM tVAL"), "4");
  n = 1;
  for (const std::string& k : keys) {
    double lim[6] = {};
    ASSERT_TRUE(store.load_ranges(k, lim)) << k;
    EXPECT_EQ(lim[3], n) << k;
    double v = 0;
    ASSERT_TRUE(store.load_value(k, v)) << k;
    EXPECT_EQ(v, n * 10) << k;
    n += 1;
  }
  // A key that matches everything when pasted matches only itself as a value.
  double lim[6] = {};
  EXPECT_FALSE(store.load_ranges("' or ''='", lim));
}

TEST_F(saved_vals, values_are_saved_replaced_and_read) {
  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  store.save_value("dev.set", 1.256, 2);
  store.save_value_int("dev.state", 1);
  store.save_value_int("dev.big", 9007199254740993LL);  // the nearest double is 2^53
  EXPECT_EQ(sql_rows(path, "SELECT fVR, fVL FROM tVAL ORDER BY fVR"),
            (std::vector<std::string>{"dev.big|9007199254740992.0", "dev.set|1.26",
                                      "dev.state|1.0"}));
  store.save_value_int("dev.state", 0);
  double v = -1;
  EXPECT_TRUE(store.load_value("dev.state", v));
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(sql_one(path, "SELECT count(*) FROM tVAL"), "3");
}

TEST_F(saved_vals, old_limit_table_is_converted_once) {
  exec(path,
       "CREATE TABLE tLIM (fVR varchar NOT NULL, fL0 double, fL1 double, fL2 double, fL3 double,"
       " PRIMARY KEY(fVR));"
       "INSERT INTO tLIM VALUES('X', 5, 4, -4, -5);");
  ASSERT_EQ(sql_one(path, "PRAGMA user_version"), "0");
  {
    tm_dbvals store(&log);
    ASSERT_TRUE(store.open(path));
    double lim[6] = {};
    ASSERT_TRUE(store.load_ranges("X", lim));
    EXPECT_EQ(lim[0], 50.0);
    EXPECT_EQ(lim[5], -50.0);
  }
  EXPECT_EQ(sql_rows(path, "SELECT * FROM tRAN"),
            (std::vector<std::string>{"X|50.0|5.0|4.0|-4.0|-5.0|-50.0"}));
  EXPECT_EQ(sql_one(path, "SELECT count(*) FROM sqlite_master WHERE name='tLIM'"), "0");
  EXPECT_EQ(sql_one(path, "PRAGMA user_version"), "1");
  {
    tm_dbvals store(&log);
    ASSERT_TRUE(store.open(path));
  }
  EXPECT_EQ(sql_one(path, "PRAGMA user_version"), "2");
  EXPECT_EQ(sql_one(path, "SELECT count(*) FROM tRAN"), "1");
}

// The fault this guards against: a damaged file made every start fail on it, so the server
// restarted for ever. It is moved aside, kept byte for byte, and an empty store takes its place.
TEST_F(saved_vals, garbage_file_is_moved_aside_and_replaced) {
  const std::string garbage = "this is not an SQLite database, just some bytes\n";
  std::string big;
  for (int i = 0; i < 200; ++i) big += garbage;
  xqKIT::xq_file_write_str(path, big, false);
  xqKIT::xq_file_write_str(path + "-journal", "stale journal", false);
  xqKIT::xq_file_write_str(path + "-wal", "stale log", false);

  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  EXPECT_TRUE(store.is_open());
  const double lim[6] = {1, 2, 3, 4, 5, 6};
  store.save_ranges("P1", lim, 0);
  double back[6] = {};
  EXPECT_TRUE(store.load_ranges("P1", back));
  EXPECT_EQ(back[5], 6.0);

  const std::string aside = path + ".bad-" + xqKIT::dt_frm("%Y%m%d-%H%M%S", 1709820309250);
  std::string kept;
  xqKIT::xq_file_read_str(aside, kept);
  EXPECT_EQ(kept, big);
  // Nothing of the old file is left to be taken for the new store's own journal or log (SQLite
  // discards companions it cannot use; those it leaves move with the file).
  EXPECT_FALSE(xqKIT::xq_file_exists(path + "-journal"));
  EXPECT_FALSE(xqKIT::xq_file_exists(path + "-wal"));
  const std::string text = log_text();
  EXPECT_NE(text.find(" | ERR | vals.sqlite: "), std::string::npos) << text;
  EXPECT_NE(text.find("moved to " + aside), std::string::npos) << text;
}

TEST_F(saved_vals, second_damaged_file_of_one_second_gets_its_own_name) {
  for (int round = 0; round < 2; ++round) {
    xqKIT::xq_file_write_str(path, std::string(4096, char('A' + round)), false);
    tm_dbvals store(&log);
    ASSERT_TRUE(store.open(path));
  }
  const std::string aside = path + ".bad-" + xqKIT::dt_frm("%Y%m%d-%H%M%S", 1709820309250);
  std::string first, second;
  xqKIT::xq_file_read_str(aside, first);
  xqKIT::xq_file_read_str(aside + "-1", second);
  EXPECT_EQ(first, std::string(4096, 'A'));
  EXPECT_EQ(second, std::string(4096, 'B'));
}

// A real database whose table pages were overwritten opens without complaint; the quick check
// finds the damage before a load or a save meets it.
TEST_F(saved_vals, damaged_pages_are_found_at_open) {
  {
    tm_dbvals store(&log);
    ASSERT_TRUE(store.open(path));
  }
  exec(path,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO tRAN SELECT 'signal_with_a_long_identifier_' || i, i, 2, 3, 4, 5, 6 FROM n");
  std::string bytes;
  const int n = xqKIT::xq_file_read_str(path, bytes);
  const int page = std::stoi(sql_one(path, "PRAGMA page_size"));
  ASSERT_GT(n, 3 * page);
  for (int i = page; i < 3 * page; ++i) bytes[static_cast<size_t>(i)] = '\x5a';
  xqKIT::xq_file_write_str(path, bytes, false);

  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  double lim[6] = {};
  EXPECT_FALSE(store.load_ranges("signal_with_a_long_identifier_7", lim));
  const std::string aside = path + ".bad-" + xqKIT::dt_frm("%Y%m%d-%H%M%S", 1709820309250);
  EXPECT_EQ(xqKIT::xq_file_size(aside), n);
  EXPECT_NE(log_text().find("quick_check"), std::string::npos);
}

TEST_F(saved_vals, store_that_cannot_open_stays_closed_and_harmless) {
  tm_dbvals store(&log);
  EXPECT_FALSE(store.open(dir.file("missing/folder/vals.sqlite")));
  EXPECT_FALSE(store.is_open());
  const double lim[6] = {1, 2, 3, 4, 5, 6};
  store.save_ranges("P1", lim, 0);
  store.save_value_int("k", 1);
  double back[6] = {};
  EXPECT_FALSE(store.load_ranges("P1", back));
  double v = 0;
  EXPECT_FALSE(store.load_value("k", v));
  EXPECT_NE(log_text().find(" | ERR | vals.sqlite: "), std::string::npos);
}

// ---- lim.cfg ---------------------------------------------------------------------------------

TEST_F(saved_vals, lim_cfg_becomes_ranges_and_is_deleted) {
  tm_dbvals store(&log);
  ASSERT_TRUE(store.open(path));
  const std::string cfg = dir.file("lim.cfg");
  xqKIT::xq_file_write_str(cfg, "_AM_P1=90\n_WM_P1=80\n_wm_P1=20\n_am_P1=10\n_WM_P2=5.5\n", false);
  EXPECT_EQ(tm_lim_cfg_import(store, cfg, &log), 2);
  EXPECT_EQ(sql_rows(path, "SELECT * FROM tRAN ORDER BY fVR"),
            (std::vector<std::string>{"P1|900.0|90.0|80.0|20.0|10.0|100.0",
                                      "P2|0.0|0.0|5.5|0.0|0.0|0.0"}));
  EXPECT_FALSE(xqKIT::xq_file_exists(cfg));
  EXPECT_EQ(tm_lim_cfg_import(store, cfg, &log), 0);
}

TEST_F(saved_vals, lim_cfg_stays_when_the_store_is_closed) {
  tm_dbvals store(&log);
  const std::string cfg = dir.file("lim.cfg");
  xqKIT::xq_file_write_str(cfg, "_AM_P1=90\n", false);
  EXPECT_EQ(tm_lim_cfg_import(store, cfg, &log), -1);
  EXPECT_TRUE(xqKIT::xq_file_exists(cfg));
}

// The process store lives in the installation's configuration folder and imports the program
// folder's lim.cfg at its first use, once.
TEST(saved_vals_process, store_opens_in_the_config_folder_and_imports_once) {
  tm_test::test_clock clock(1709820309250, 1, false);
  xqKIT::i_clock* previous = xqKIT::xq_clock_use(&clock);
  {
    tm_test::installation inst;
    inst.write("lim.cfg", "_AM_S=1\n");
    tm_vals_store_close();
    tm_dbvals& store = tm_vals_store();
    EXPECT_EQ(store.path(), inst.dir.path() + "cfg/vals.sqlite");
    double lim[6] = {};
    EXPECT_TRUE(store.load_ranges("S", lim));
    EXPECT_EQ(lim[0], 10.0);
    EXPECT_FALSE(xqKIT::xq_file_exists(inst.bin + "lim.cfg"));
    // A later file is not imported again in the same process.
    inst.write("lim.cfg", "_AM_T=1\n");
    tm_vals_store_close();
    EXPECT_FALSE(tm_vals_store().load_ranges("T", lim));
    EXPECT_TRUE(xqKIT::xq_file_exists(inst.bin + "lim.cfg"));
    tm_vals_store_close();
  }
  xqKIT::xq_clock_use(previous);
}

// A first open that fails (the file is locked by another connection: busy, which leaves the
// file as it is and the store closed) is tried again by the reopen of a later start; a file
// replaced on disk is taken by the next reopen.
TEST(saved_vals_process, reopen_retries_a_failed_open_and_takes_a_replaced_file) {
  tm_test::test_clock clock(1709820309250, 1, false);
  xqKIT::i_clock* previous = xqKIT::xq_clock_use(&clock);
  {
    tm_test::installation inst;
    const std::string file = inst.dir.path() + "cfg/vals.sqlite";
    const std::string other = inst.dir.path() + "other.sqlite";
    const std::string ranges =
        "CREATE TABLE tRAN ( fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, "
        "fhLim double NOT NULL, flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT "
        "NULL, PRIMARY KEY( fVR) );";
    exec(file, ranges + "INSERT INTO tRAN VALUES('A',1,2,3,4,5,6);");
    tm_vals_store_close();
    double lim[6] = {};
    {
      xqdb_base_sqlite holder;
      holder.open(file);
      holder.exec("BEGIN EXCLUSIVE");
      EXPECT_FALSE(tm_vals_store_reopen());
      EXPECT_FALSE(tm_vals_store().is_open());
      EXPECT_FALSE(tm_vals_store().load_ranges("A", lim));
      holder.exec("ROLLBACK");
      holder.close();
    }
    EXPECT_TRUE(xqKIT::xq_file_exists(file));  // a busy file is not moved aside
    ASSERT_TRUE(tm_vals_store_reopen());
    EXPECT_TRUE(tm_vals_store().load_ranges("A", lim));
    EXPECT_EQ(lim[5], 6.0);

    exec(other, ranges + "INSERT INTO tRAN VALUES('B',7,8,9,10,11,12);");
    ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
    ASSERT_TRUE(tm_vals_store_reopen());
    EXPECT_FALSE(tm_vals_store().load_ranges("A", lim));
    EXPECT_TRUE(tm_vals_store().load_ranges("B", lim));
    EXPECT_EQ(lim[0], 7.0);
    tm_vals_store_close();
  }
  xqKIT::xq_clock_use(previous);
}

}  // namespace
