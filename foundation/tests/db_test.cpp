// Tests of the database layer on real SQLite files in a temporary folder. Waiting never really
// happens: the connection's pause seam records each pause (and can release a lock at a chosen
// pause), so the retry and backup loops are checked by count, not by time.
#include "foundation/xqdb_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_tools.h"

using namespace xqKIT;

namespace {

// A connection whose pauses are recorded instead of slept; on_pause runs after each one with
// the number of pauses so far.
class test_db : public xqdb_base_sqlite {
public:
  // Pause lengths in milliseconds, in call order. The size doubles as the pause counter, so it
  // keeps growing over the connection's life unless a test clears it.
  std::vector<int> pauses;
  std::function<void(size_t)> on_pause;

protected:
  // Returns at once, so a retry loop goes straight on to its next attempt. The pause is recorded
  // before the hook runs, so the hook sees 1 during the first pause, and whatever it does, such as
  // releasing a lock, is done before the next attempt.
  void pause(int ms) override {
    pauses.push_back(ms);
    if (on_pause) on_pause(pauses.size());
  }
};

class progress_log : public i_backupdb_progress {
public:
  // One pair of remaining and total pages for each report, in the order the backup made them.
  std::vector<std::pair<int, int>> calls;
  void progress(int remaining, int total) override { calls.emplace_back(remaining, total); }
};

// Reads the first column of the first row. A query without rows gives -1, so use it where -1
// cannot be a real answer.
int64_t scalar(xqdb_base_sqlite& db, const std::string& sql) {
  xqdb_select_sqlite s(&db);
  s.open(sql);
  return s.eof() ? -1 : s.get_int64(0);
}

// The marker for a missing row differs from an empty string, so a row holding empty text is not
// mistaken for no row at all.
std::string scalar_text(xqdb_base_sqlite& db, const std::string& sql) {
  xqdb_select_sqlite s(&db);
  s.open(sql);
  return s.eof() ? std::string("<no row>") : s.get_string(0);
}

using tm_test::sqlite_cli;

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// no database file left over from another.
class db_test : public ::testing::Test {
protected:
  tm_test::temp_dir dir;
  // Must stay below dir: members are initialised in declaration order, and this initialiser calls
  // into dir.
  std::string path = dir.file("a.sqlite");
};

// ---- open and exec ---------------------------------------------------------------------------

TEST_F(db_test, open_missing_file_creates_it) {
  xqdb_base_sqlite db;
  EXPECT_FALSE(db.is_open());
  db.open(path);
  EXPECT_TRUE(db.is_open());
  db.exec("CREATE TABLE t(a)");
  EXPECT_EQ(0, db.close());
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(0, access(path.c_str(), F_OK));
}

TEST_F(db_test, open_in_missing_folder_throws_with_file_name_and_stays_closed) {
  const std::string bad = dir.file("no/such/folder/x.sqlite");
  xqdb_base_sqlite db;
  try {
    db.open(bad);
    FAIL() << "open succeeded";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(14, e.code());  // SQLITE_CANTOPEN
    // The whole text is compared, because it has to carry the path as well as SQLite's code and
    // message.
    EXPECT_EQ("Can't open database: \n" + bad + "\n SQL error: (14) unable to open database file",
              std::string(e.what()));
  }
  EXPECT_FALSE(db.is_open());
  // Closing a connection whose open failed does nothing and still reports 0.
  EXPECT_EQ(0, db.close());
}

TEST_F(db_test, exec_syntax_error_names_file_code_message_and_sql) {
  xqdb_base_sqlite db;
  db.open(path);
  try {
    db.exec("SELEC 1");
    FAIL() << "exec succeeded";
  } catch (const xq_exception& e) {  // every database error is also a house exception
    EXPECT_EQ("exec()\n" + path + "\n SQL error: (1) near \"SELEC\": syntax error\nSELEC 1",
              std::string(e.what()));
  }
  // The code stays readable on the connection after the throw; 1 is SQLITE_ERROR.
  EXPECT_EQ(1, db.last_code());
}

TEST_F(db_test, exec_without_open_database_throws_misuse) {
  xqdb_base_sqlite db;
  try {
    db.exec("SELECT 1");
    FAIL() << "exec succeeded";
  } catch (const xqdb_exception& e) {
    // 21 is SQLITE_MISUSE. The missing handle is reported as an exception like other database
    // errors.
    EXPECT_EQ(21, e.code());
  }
}

TEST_F(db_test, exec_runs_every_statement_of_the_text) {
  xqdb_base_sqlite db;
  db.open(path);
  // The text mixes in a comment, a SELECT whose rows nobody reads, and trailing blanks. None of
  // them may stop the run or count as an error, so both inserts arrive and the sum is 1 + 2 = 3.
  db.exec("CREATE TABLE t(a); INSERT INTO t VALUES(1);\n-- comment\nINSERT INTO t VALUES(2); "
          "SELECT * FROM t;  ");
  EXPECT_EQ(3, scalar(db, "SELECT sum(a) FROM t"));
  EXPECT_EQ(0, db.last_code());
}

TEST_F(db_test, full_database_is_reported_as_full) {
  xqdb_base_sqlite db;
  db.open(path);
  // The schema page and the root page of t use two of the three allowed pages. A page holds at
  // most 65536 bytes, so 100000 bytes cannot fit into the one that is left.
  db.exec("CREATE TABLE t(a); PRAGMA max_page_count = 3;");
  EXPECT_THROW(db.exec("INSERT INTO t VALUES(zeroblob(100000))"), xqdb_exception);
  // 13 is SQLITE_FULL, the code is_full() has to recognise after the failed statement.
  EXPECT_EQ(13, db.last_code());
  EXPECT_TRUE(db.is_full());
}

// ---- retry rule ------------------------------------------------------------------------------

TEST(db_retry, set_retry_clamps_both_numbers_to_1_1000) {
  struct row {
    int count, pause, want_count, want_pause;
  };
  // Each number is clamped on its own: 0 and -3 rise to 1, 5000 and 1001 drop to 1000, and values
  // inside the range, including the limit 1000 itself, pass unchanged.
  const row rows[] = {{0, 5000, 1, 1000}, {-3, 1, 1, 1}, {500, 10, 500, 10}, {1000, 1001, 1000, 1000}};
  for (const row& r : rows) {
    xqdb_base_sqlite db;
    db.set_retry(r.count, r.pause);
    EXPECT_EQ(r.want_count, db.retry_count()) << r.count;
    EXPECT_EQ(r.want_pause, db.retry_pause()) << r.pause;
  }
  // A connection that never called set_retry uses 10 and 10; the tests below that leave the rule
  // alone rely on this leaving room for up to four pauses.
  xqdb_base_sqlite fresh;
  EXPECT_EQ(10, fresh.retry_count());
  EXPECT_EQ(10, fresh.retry_pause());
}

TEST_F(db_test, exec_on_exclusively_held_database_tries_count_times_then_throws_busy) {
  xqdb_base_sqlite holder;
  holder.open(path);
  holder.exec("CREATE TABLE t(a)");
  // With a rollback journal an exclusive transaction shuts out readers as well as writers, so the
  // other connection cannot even read the schema until the COMMIT.
  holder.exec("BEGIN EXCLUSIVE");

  test_db db;
  db.open(path);
  db.set_retry(3, 7);
  const std::string sql = "INSERT INTO t VALUES(1)";
  try {
    db.exec(sql);
    FAIL() << "exec succeeded";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(5, e.code());
    EXPECT_EQ("exec()\n" + path + "\n SQL error: (5) database is locked\n" + sql,
              std::string(e.what()));
  }
  // A count of 3 gives three pauses of the configured 7 ms. The backup loop counts differently:
  // with a count of 4 it pauses three times.
  EXPECT_EQ((std::vector<int>{7, 7, 7}), db.pauses);
  holder.exec("COMMIT");
  // The lock is gone now, and the empty table shows that no failed attempt left a row behind.
  EXPECT_EQ(0, scalar(db, "SELECT count(*) FROM t"));
}

TEST_F(db_test, exec_succeeds_once_the_other_connection_lets_go) {
  xqdb_base_sqlite holder;
  holder.open(path);
  holder.exec("CREATE TABLE t(a)");
  holder.exec("BEGIN EXCLUSIVE");

  test_db db;
  db.open(path);
  // The hook runs on the same thread, inside db.exec(), so the lock disappears at an exact point
  // between two attempts and no timing is involved.
  db.on_pause = [&](size_t n) {
    if (n == 2) holder.exec("COMMIT");
  };
  db.exec("INSERT INTO t VALUES(1)");
  // Released during the second pause, so the next attempt must succeed without a third.
  EXPECT_EQ(2u, db.pauses.size());
  EXPECT_EQ(1, scalar(db, "SELECT count(*) FROM t"));
}

// The second statement meets the lock after the first one has committed: only the second may
// be retried, or the first row would be written once per attempt.
TEST_F(db_test, busy_retry_repeats_only_the_blocked_statement) {
  const std::string other = dir.file("b.sqlite");
  xqdb_base_sqlite holder;
  holder.open(other);
  holder.exec("CREATE TABLE u(b)");

  test_db db;
  db.open(path);
  db.exec("CREATE TABLE t(a)");
  {
    xqdb_select_sqlite attach(&db);
    // ATTACH takes an expression for the file name, so the path can be bound and needs no quoting.
    attach.prepare("ATTACH DATABASE ? AS aux");
    attach.bind_text(1, other);
    attach.run();
  }
  // Only the attached file is locked. The insert into t commits by itself in the main file, and
  // the insert into aux.u is the one that meets the lock.
  holder.exec("BEGIN EXCLUSIVE");
  db.on_pause = [&](size_t n) {
    if (n == 3) holder.exec("COMMIT");
  };
  db.exec("INSERT INTO t VALUES(1); INSERT INTO aux.u VALUES(2);");
  EXPECT_EQ(3u, db.pauses.size());
  // Three pauses mean the blocked statement was tried more than once. Had the whole text been
  // repeated, t would hold a row for each attempt instead of one.
  EXPECT_EQ(1, scalar(db, "SELECT count(*) FROM t"));
  EXPECT_EQ(1, scalar(db, "SELECT count(*) FROM aux.u"));

  // Still blocked to the end: the statement before the blocked one stays done, once.
  holder.exec("BEGIN EXCLUSIVE");
  // With no hook nobody releases the lock, so the retries run out. The recorded pauses still
  // include the three from above and are not checked again.
  db.on_pause = nullptr;
  db.set_retry(4, 1);
  EXPECT_THROW(db.exec("INSERT INTO t VALUES(3); INSERT INTO aux.u VALUES(4);"), xqdb_exception);
  holder.exec("COMMIT");
  // Each statement commits on its own, so the throw does not undo the one that had already
  // finished.
  EXPECT_EQ(1, scalar(db, "SELECT count(*) FROM t WHERE a = 3"));
  EXPECT_EQ(0, scalar(db, "SELECT count(*) FROM aux.u WHERE b = 4"));
}

TEST_F(db_test, bound_insert_on_held_database_is_written_once_after_the_lock_goes) {
  xqdb_base_sqlite holder;
  holder.open(path);
  holder.exec("CREATE TABLE t(a)");

  test_db db;
  db.open(path);
  xqdb_select_sqlite ins(&db);
  // Prepared before the lock is taken, so it is the execution that gets blocked, not the
  // compilation of the statement.
  ins.prepare("INSERT INTO t VALUES(?)");
  holder.exec("BEGIN EXCLUSIVE");
  db.on_pause = [&](size_t n) {
    if (n == 4) holder.exec("COMMIT");
  };
  ins.bind_int(1, 42);
  // The bound value has to survive the blocked attempts. Looking for 42 catches a lost binding,
  // and the count of 1 catches a row written twice.
  ins.run();
  EXPECT_EQ(4u, db.pauses.size());
  EXPECT_EQ(1, scalar(db, "SELECT count(*) FROM t WHERE a = 42"));
}

// ---- cursors ---------------------------------------------------------------------------------

TEST_F(db_test, cursor_on_empty_result_is_at_eof_after_open) {
  xqdb_base_sqlite db;
  db.open(path);
  db.exec("CREATE TABLE t(a)");
  xqdb_select_sqlite s(&db);
  EXPECT_TRUE(s.eof());  // never opened
  s.open("SELECT a FROM t");
  EXPECT_TRUE(s.eof());
  s.next();  // stepping at eof does nothing
  EXPECT_TRUE(s.eof());
}

TEST_F(db_test, cursor_walks_rows_and_closes_after_the_last) {
  xqdb_base_sqlite db;
  db.open(path);
  db.exec("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x'); INSERT INTO t VALUES(2, 'yy');");
  // new_select() hands over a cursor that the caller must destroy, here through the unique_ptr and
  // the base class.
  std::unique_ptr<xqdb_select> s(db.new_select());
  std::vector<std::string> seen;
  for (s->open("SELECT a, b FROM t ORDER BY a"); !s->eof(); s->next()) {
    // Access by name needs the map. Building it inside the loop means it is built again on the
    // second row, which must not disturb the cursor.
    s->map_columns();
    seen.push_back(std::to_string(s->get_int("a")) + s->get_string("b"));
  }
  EXPECT_EQ((std::vector<std::string>{"1x", "2yy"}), seen);
  EXPECT_EQ(0, s->col_count());  // the statement is gone
}

TEST_F(db_test, column_types_and_values_by_index) {
  xqdb_base_sqlite db;
  db.open(path);
  xqdb_select_sqlite s(&db);
  // The last value is 2^40 + 3. Cut to 32 bits it would read as 3, so it proves that get_int64
  // keeps the full width.
  s.open("SELECT 7, 2.5, 'abc', x'00ff10', NULL, 1099511627779");
  ASSERT_FALSE(s.eof());
  EXPECT_EQ(6, s.col_count());
  // SQLite's type codes: 1 integer, 2 float, 3 text, 4 blob, 5 null. The large number in the last
  // column is an integer again.
  const int types[] = {1, 2, 3, 4, 5, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(types[i], s.col_type(i)) << i;
  EXPECT_EQ(7, s.get_int(0));
  EXPECT_DOUBLE_EQ(2.5, s.get_double(1));
  int len = -1;
  EXPECT_STREQ("abc", s.get_text(2, &len));
  EXPECT_EQ(3, len);
  EXPECT_TRUE(s.is_text(2));
  EXPECT_FALSE(s.is_text(0));
  // The first byte is zero, so the data cannot be treated as a C string; only the returned length
  // says where it ends.
  const auto* blob = static_cast<const unsigned char*>(s.get_blob(3, &len));
  ASSERT_EQ(3, len);
  EXPECT_EQ(0x00, blob[0]);
  EXPECT_EQ(0xff, blob[1]);
  EXPECT_EQ(0x10, blob[2]);
  EXPECT_TRUE(s.is_null(4));
  // NULL reads as an empty string with length 0, not as a null pointer. Callers who must tell it
  // from empty text use is_null().
  EXPECT_STREQ("", s.get_text(4, &len));
  EXPECT_EQ(0, len);
  EXPECT_EQ(1099511627779LL, s.get_int64(5));
  EXPECT_STREQ("7", s.col_name(0));
  // Valid indexes are 0 to 5. One past the end gives an empty name rather than a null pointer.
  EXPECT_STREQ("", s.col_name(6));
}

TEST_F(db_test, col_index_needs_map_columns_and_keeps_first_of_equal_names) {
  xqdb_base_sqlite db;
  db.open(path);
  xqdb_select_sqlite s(&db);
  // Two columns share the name a. Lookup by name must give the first, with value 1; the third
  // stays reachable by index only.
  s.open("SELECT 1 AS a, 2 AS b, 3 AS a");
  try {
    s.col_index("a");
    FAIL() << "found a column before map_columns";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(1, e.code());
    EXPECT_EQ("not found col 'a'", std::string(e.what()));
  }
  s.map_columns();
  EXPECT_EQ(0, s.col_index("a"));
  EXPECT_EQ(1, s.get_int("a"));
  EXPECT_EQ(2, s.get_int("b"));
  // A name the statement lacks throws too, so a misspelt column cannot pass for a zero.
  EXPECT_THROW(s.get_int("c"), xqdb_exception);
  s.open("SELECT 5 AS z");  // a new statement starts with an empty map
  EXPECT_THROW(s.col_index("z"), xqdb_exception);
}

TEST_F(db_test, cursor_open_error_carries_the_sql) {
  xqdb_base_sqlite db;
  db.open(path);
  xqdb_select_sqlite s(&db);
  try {
    s.open("SELECT * FROM nope");
    FAIL() << "open succeeded";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(1, e.code());
    // The message starts with the failing operation and ends with the SQL text, the same layout
    // exec() uses.
    EXPECT_EQ("open()\n" + path + "\n SQL error: (1) no such table: nope\nSELECT * FROM nope",
              std::string(e.what()));
  }
  // A failed open leaves the cursor at its end, so a loop over eof() would not run.
  EXPECT_TRUE(s.eof());
}

TEST_F(db_test, closing_the_connection_finalises_open_cursors) {
  xqdb_base_sqlite db;
  db.open(path);
  db.exec("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
  xqdb_select_sqlite s1(&db);
  xqdb_select_sqlite s2(&db);
  // Both cursors stand on a row with another still to come, so their statements are active when
  // the connection closes.
  s1.open("SELECT a FROM t");
  s2.open("SELECT a FROM t");
  ASSERT_FALSE(s1.eof());
  EXPECT_EQ(0, db.close());  // 5 (SQLITE_BUSY) if a statement had been left open
  EXPECT_TRUE(s1.eof());
  EXPECT_TRUE(s2.eof());
}

TEST_F(db_test, cursor_outliving_its_connection_is_harmless) {
  auto db = std::make_unique<xqdb_base_sqlite>();
  db->open(path);
  std::unique_ptr<xqdb_select> s(db->new_select());
  s->open("SELECT 1");
  // Destroys the connection while the cursor is still open. The cursor must learn of it, because
  // its own later destruction would otherwise use a dangling pointer.
  db.reset();
  EXPECT_TRUE(s->eof());
  s.reset();  // must not reach the destroyed connection
}

TEST_F(db_test, close_guard_closes_cursor_and_connection) {
  xqdb_base_sqlite db;
  db.open(path);
  xqdb_select_sqlite s(&db);
  {
    // The same guard type takes a cursor here and a connection below, and closes whichever it was
    // given when the scope ends.
    xqdb_close_guard g(&s);
    s.open("SELECT 1");
    EXPECT_FALSE(s.eof());
  }
  EXPECT_TRUE(s.eof());
  {
    xqdb_close_guard g(&db);
  }
  EXPECT_FALSE(db.is_open());
}

// ---- bound parameters and quoting ------------------------------------------------------------

TEST_F(db_test, bound_values_arrive_exactly) {
  xqdb_base_sqlite db;
  db.open(path);
  // The columns have no declared type, so SQLite applies no conversion, and the storage class read
  // back is the one that was bound.
  db.exec("CREATE TABLE t(i, l, d, s, b, n)");
  xqdb_select_sqlite ins(&db);
  ins.prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?, ?)");
  const unsigned char bytes[] = {0x00, 0x01, 0xff};
  ins.bind_int(1, -5);
  ins.bind_int64(2, 1099511627779LL);
  ins.bind_double(3, 0.25);
  // The literal has 26 characters, counting the zero byte before the x; the 27th byte is its own
  // terminator. Quotes, a comment sign and zero bytes must all be stored as plain data.
  ins.bind_text(4, std::string("it's'); DROP TABLE t; --\0x", 27));
  ins.bind_blob(5, bytes, 3);
  ins.bind_null(6);
  ins.run();
  ins.bind_int(1, 6);  // the statement is rewound and keeps the other bindings
  // A null pointer with length 0 must store an empty blob, not NULL. SQLite's own bind call would
  // make NULL of a null pointer, and the checks for typeof blob and X'' below would fail.
  ins.bind_blob(5, nullptr, 0);
  ins.run();

  // The cast is needed because length() of a text value stops at the first zero byte and would
  // give 24 instead of 27.
  EXPECT_EQ("-5|1099511627779|0.25|27|X'0001FF'|NULL",
            scalar_text(db, "SELECT quote(i)||'|'||quote(l)||'|'||quote(d)||'|'||"
                            "length(CAST(s AS BLOB))||'|'||quote(b)||'|'||quote(n) "
                            "FROM t WHERE i = -5"));
  EXPECT_EQ("integer|integer|real|text|blob|null",
            scalar_text(db, "SELECT typeof(i)||'|'||typeof(l)||'|'||typeof(d)||'|'||"
                            "typeof(s)||'|'||typeof(b)||'|'||typeof(n) FROM t WHERE i = 6"));
  EXPECT_EQ("X''", scalar_text(db, "SELECT quote(b) FROM t WHERE i = 6"));
  xqdb_select_sqlite s(&db);
  s.open("SELECT s FROM t WHERE i = 6");
  EXPECT_EQ(std::string("it's'); DROP TABLE t; --\0x", 27), s.get_string(0));
  // Cursor and connection are closed before the separate reader opens the file.
  s.close();
  db.close();
  // Seen by an independent reader too.
  const std::string cli = sqlite_cli(path, "SELECT count(*), sum(i) FROM t;");
  // Empty output skips the comparison. Otherwise two rows are expected, with the sum -5 + 6 = 1.
  if (!cli.empty()) {
    EXPECT_EQ("2|1\n", cli);
  }
}

TEST_F(db_test, bind_errors_throw_with_sqlite_codes) {
  xqdb_base_sqlite db;
  db.open(path);
  xqdb_select_sqlite s(&db);
  try {
    s.bind_int(1, 1);
    FAIL() << "bound without a statement";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(21, e.code());
  }
  s.prepare("SELECT ?");
  try {
    s.bind_int(2, 1);
    FAIL() << "bound a parameter the statement lacks";
  } catch (const xqdb_exception& e) {
    // 25 is SQLITE_RANGE. Only the start of the message is compared, up to and including the code.
    EXPECT_EQ(25, e.code());
    EXPECT_EQ(0u, std::string(e.what()).find("bind()\n" + path + "\n SQL error: (25) "));
  }
  // The rejected bind leaves the statement usable. After prepare() and binding, next() takes the
  // first step and lands on the first row.
  s.bind_text(1, "v");
  s.next();
  EXPECT_EQ("v", s.get_string(0));
}

TEST_F(db_test, run_after_constraint_violation_can_bind_and_run_again) {
  xqdb_base_sqlite db;
  db.open(path);
  db.exec("CREATE TABLE t(a PRIMARY KEY)");
  xqdb_select_sqlite ins(&db);
  ins.prepare("INSERT INTO t VALUES(?)");
  ins.bind_int(1, 1);
  ins.run();
  try {
    // run() leaves the binding in place, so running again inserts key 1 a second time and breaks
    // the primary key.
    ins.run();
    FAIL() << "duplicate key accepted";
  } catch (const xqdb_exception& e) {
    // 19 is SQLITE_CONSTRAINT.
    EXPECT_EQ(19, e.code());
    EXPECT_EQ("run()\n" + path +
                  "\n SQL error: (19) UNIQUE constraint failed: t.a\nINSERT INTO t VALUES(?)",
              std::string(e.what()));
  }
  // The failed run must leave the statement rewound, since SQLite refuses to bind to one that is
  // still executing. The sum 1 + 2 = 3 shows that both good rows are in and the duplicate is not.
  ins.bind_int(1, 2);
  ins.run();
  EXPECT_EQ(3, scalar(db, "SELECT sum(a) FROM t"));
}

TEST(db_quote, identifiers_are_quoted_and_inner_quotes_doubled) {
  // Only double quotes are doubled; an apostrophe has no meaning inside a quoted identifier. A
  // name is cut at its first zero byte, so the five bytes of the last row give just ab.
  const std::pair<std::string, std::string> rows[] = {
      {"t", "\"t\""},
      {"", "\"\""},
      {"my \"t\"", "\"my \"\"t\"\"\""},
      {"a'b", "\"a'b\""},
      {std::string("ab\0cd", 5), "\"ab\""},
  };
  for (const auto& r : rows) EXPECT_EQ(r.second, xqdb_quote_id(r.first)) << r.first;
}

// ---- schema helpers --------------------------------------------------------------------------

TEST_F(db_test, create_table_runs_once_and_writes_the_key_clause) {
  xqdb_base_sqlite db;
  db.open(path);
  EXPECT_FALSE(db.table_exists("t"));
  // Returns 1 when the object was created and 0 when it already existed. The third argument
  // becomes the key clause.
  EXPECT_EQ(1, db.create_table("t", "a INTEGER, b TEXT", "a"));
  EXPECT_TRUE(db.table_exists("t"));
  // SQLite keeps the statement's text from the object name on, so this pins the exact spacing that
  // create_table() writes.
  EXPECT_EQ("CREATE TABLE \"t\" ( a INTEGER, b TEXT, PRIMARY KEY( a) )",
            scalar_text(db, "SELECT sql FROM sqlite_master WHERE name='t'"));
  // Only the name decides. The different column list is ignored and the existing table stays as it
  // is.
  EXPECT_EQ(0, db.create_table("t", "other INTEGER", ""));
  // An empty key leaves out the PRIMARY KEY clause altogether.
  EXPECT_EQ(1, db.create_table("u", "x", ""));
  EXPECT_EQ("CREATE TABLE \"u\" ( x )", scalar_text(db, "SELECT sql FROM sqlite_master WHERE name='u'"));
}

TEST_F(db_test, create_view_and_index_run_once) {
  xqdb_base_sqlite db;
  db.open(path);
  db.create_table("t", "a INTEGER, b TEXT", "");
  EXPECT_EQ(1, db.create_index("iT", "t", "b desc"));
  EXPECT_EQ(0, db.create_index("iT", "t", "b desc"));
  EXPECT_TRUE(db.index_exists("iT"));
  EXPECT_EQ(1, db.create_view("vT", "SELECT a FROM t"));
  EXPECT_EQ(0, db.create_view("vT", "SELECT a FROM t"));
  EXPECT_TRUE(db.view_exists("vT"));
  EXPECT_FALSE(db.table_exists("vT"));  // the type is part of the match
  EXPECT_EQ("CREATE INDEX \"iT\" ON \"t\" (b desc)",
            scalar_text(db, "SELECT sql FROM sqlite_master WHERE name='iT'"));
}

TEST_F(db_test, names_with_quotes_create_exactly_that_object) {
  xqdb_base_sqlite db;
  db.open(path);
  db.create_table("keep", "a", "");
  // The double quote would end the identifier early if it were not doubled, and the rest would
  // then run as SQL. The final apostrophe tests the lookup, where the name is a value rather than
  // an identifier.
  const std::string name = "x\" (a); DROP TABLE keep; --'";
  EXPECT_EQ(1, db.create_table(name, "a", ""));
  EXPECT_TRUE(db.table_exists(name));
  EXPECT_TRUE(db.table_exists("keep"));
  EXPECT_EQ(0, db.create_table(name, "a", ""));
  // Pasted into the query text, this name would turn the condition into one that matches
  // something. Treated as a value, it matches nothing.
  EXPECT_FALSE(db.object_exists("keep' OR '1'='1", "table"));
}

TEST_F(db_test, object_exists_in_looks_into_an_attached_database) {
  xqdb_base_sqlite other;
  other.open(dir.file("b.sqlite"));
  other.create_table("tLOG", "fNL integer", "fNL");
  other.close();

  xqdb_base_sqlite db;
  db.open(path);
  xqdb_select_sqlite attach(&db);
  attach.prepare("ATTACH DATABASE ? AS arh001");
  attach.bind_text(1, dir.file("b.sqlite"));
  attach.run();
  EXPECT_TRUE(db.object_exists_in("tLOG", "table", "arh001"));
  EXPECT_FALSE(db.object_exists_in("tMES", "table", "arh001"));
  // table_exists() does not see tables of attached databases; those need object_exists_in() with
  // the schema name.
  EXPECT_FALSE(db.table_exists("tLOG"));
  // An unknown schema is an error, so a forgotten ATTACH is not reported as a missing table.
  EXPECT_THROW(db.object_exists_in("tLOG", "table", "arh002"), xqdb_exception);
}

// ---- pragmas and limits ----------------------------------------------------------------------

TEST_F(db_test, pragma_helpers_set_what_they_name) {
  xqdb_base_sqlite db;
  db.open(path);
  db.pragma_user_version(7);
  std::string text;
  // The text output is optional; the call without it below returns the same number.
  EXPECT_EQ(7, db.user_version(&text));
  EXPECT_EQ("7", text);
  EXPECT_EQ(7, db.user_version());
  db.journal_wal();
  EXPECT_EQ("wal", scalar_text(db, "PRAGMA journal_mode"));
  db.journal_delete();
  EXPECT_EQ("delete", scalar_text(db, "PRAGMA journal_mode"));
  db.journal_off();
  EXPECT_EQ("off", scalar_text(db, "PRAGMA journal_mode"));
  db.synchronous_normal();
  // SQLite reports NORMAL as 1 and FULL as 2.
  EXPECT_EQ(1, scalar(db, "PRAGMA synchronous"));
  db.synchronous_full();
  EXPECT_EQ(2, scalar(db, "PRAGMA synchronous"));
  // A negative cache size is measured in KiB instead of pages, and SQLite reports it back with its
  // sign.
  db.pragma("cache_size", "-300");
  EXPECT_EQ(-300, scalar(db, "PRAGMA cache_size"));
}

TEST_F(db_test, page_size_follows_the_file_system_block_size) {
  struct statfs st;
  ASSERT_EQ(0, statfs(dir.path().c_str(), &st));
  // What SQLite keeps: the block size when it is a usable page size, at least 1024.
  long want = static_cast<long>(st.f_bsize);
  if (want < 1024) want = 1024;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3072 & 3071 is
  // 2048. An unusable size is ignored by SQLite, which leaves its default of 4096.
  if (want > 65536 || (want & (want - 1)) != 0) want = 4096;
  xqdb_base_sqlite db;
  db.open(path);
  // Has to come before the first table, because the page size is fixed once the database has
  // content.
  db.pragma_page_size(path);
  db.exec("CREATE TABLE t(a)");
  EXPECT_EQ(want, scalar(db, "PRAGMA page_size"));
}

TEST_F(db_test, attach_limit_allows_120_attached_databases_and_no_more) {
  xqdb_base_sqlite db;
  db.open(path);
  // SQLite normally allows 10 attached databases, so without this call the loop below would fail
  // at the eleventh.
  db.attach_limit();
  for (int i = 1; i <= 120; ++i) db.exec("ATTACH DATABASE ':memory:' AS m" + std::to_string(i));
  try {
    db.exec("ATTACH DATABASE ':memory:' AS m121");
    FAIL() << "attached a 121st database";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(1, e.code());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("too many attached databases - max 120"));
  }
}

TEST_F(db_test, wal_auto_checkpoint_keeps_the_log_short) {
  const auto wal_size_after_commits = [&](const std::string& file, bool hook) {
    xqdb_base_sqlite db;
    db.open(file);
    // Must precede journal_wal(): the page size cannot be changed in WAL mode.
    db.exec("PRAGMA page_size = 1024");
    db.journal_wal();
    db.exec("CREATE TABLE t(b)");
    if (hook) db.wal_auto_checkpoint(8);
    xqdb_select_sqlite ins(&db);
    ins.prepare("INSERT INTO t VALUES(zeroblob(3000))");  // about 4 pages per commit
    for (int i = 0; i < 40; ++i) ins.run();
    ins.close();
    // Measured while db is still open, because closing the last connection normally checkpoints
    // the log and deletes it.
    struct stat st;
    const int rc = stat((file + "-wal").c_str(), &st);
    // A missing log gives -1, which fails both size checks rather than passing as a short log.
    return rc == 0 ? static_cast<long>(st.st_size) : -1L;
  };
  // Each page in the log carries a 24-byte frame header, and the file begins with a 32-byte
  // header, which is the 32 in the limits below.
  const long frame = 1024 + 24;
  const long with_hook = wal_size_after_commits(dir.file("h.sqlite"), true);
  const long without = wal_size_after_commits(dir.file("n.sqlite"), false);
  // With the hook the log restarts after each checkpoint: never much more than the threshold
  // plus one commit. SQLite's own checkpoint (at 1000 pages) lets all 40 commits pile up.
  EXPECT_GT(with_hook, 0);
  // 32 + 16 * 1048 = 16800 bytes leaves room for the threshold of 8 pages and a commit of about 4.
  // Without the hook, 40 commits of about 4 pages make some 160 frames, above the 150 required.
  EXPECT_LE(with_hook, 32 + 16 * frame);
  EXPECT_GE(without, 32 + 150 * frame);
}

// Another connection runs a FULL checkpoint and, while it holds the checkpoint lock, waits for
// our write transaction; our COMMIT happens inside its busy handler. The commit is done, so the
// automatic checkpoint that cannot get the lock must not turn it into a failure (a retried
// COMMIT fails with "no transaction is active", a retried INSERT writes its rows twice).
TEST_F(db_test, wal_auto_checkpoint_meeting_a_running_checkpoint_keeps_the_commit_good) {
  test_db db;
  db.open(path);
  db.journal_wal();
  db.exec("CREATE TABLE t(a)");
  db.wal_auto_checkpoint(0);
  // IMMEDIATE takes the write lock at once. The transaction stays open until the busy handler
  // commits it.
  db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1);");

  struct context {
    test_db* db;
    int calls = 0;
    // Stays like this if the handler never runs, so the test cannot pass without the collision
    // having happened.
    std::string error = "not called";
  } ctx{&db};
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
  // A first read makes the other connection find the write-ahead log.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr));
  // SQLite takes a plain function pointer here, so the lambda captures nothing and gets its state
  // through the void pointer.
  sqlite3_busy_handler(
      other,
      [](void* arg, int) -> int {
        auto* c = static_cast<context*>(arg);
        // Returning 0 tells SQLite to give up. A second call means the commit did not free the
        // lock, and waiting on would never end.
        if (++c->calls > 1) return 0;
        // The exception must be caught here: it may not travel through SQLite's C frames.
        try {
          c->db->exec("COMMIT");
          c->error.clear();
        } catch (const xqdb_exception& e) {
          c->error = e.what();
        }
        return 1;  // try the lock again: the writer is gone now
      },
      &ctx);
  const int rc = sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(SQLITE_OK, rc);
  EXPECT_EQ("", ctx.error);
  // No pause means the commit was not sent into the retry loop because of the failed checkpoint.
  EXPECT_TRUE(db.pauses.empty());
  EXPECT_EQ(1, scalar(db, "SELECT count(*) FROM t"));
}

TEST_F(db_test, wal_checkpoint_copies_the_log_into_the_database) {
  xqdb_base_sqlite db;
  db.open(path);
  db.journal_wal();
  db.exec("CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  db.wal_checkpoint();
  EXPECT_EQ(0, db.last_code());
  db.close();
  EXPECT_THROW(db.wal_checkpoint(), xqdb_exception);
}

// ---- online backup ---------------------------------------------------------------------------

class db_backup_test : public db_test {
protected:
  // Fills the file with exactly 2500 pages of 1024 bytes.
  void make_2500_pages(xqdb_base_sqlite& db) {
    // The page size only takes effect before the first table is created, so both go into this one
    // text in this order.
    db.exec("PRAGMA page_size = 1024; CREATE TABLE t(n INTEGER, b BLOB)");
    xqdb_select_sqlite ins(&db);
    ins.prepare("INSERT INTO t VALUES(?, randomblob(800))");  // one row per page
    int extra = 0;
    // A single transaction avoids a commit per row. page_count already includes the pages added
    // inside it.
    db.exec("BEGIN");
    // The page count normally ends the loop; 5000 is only a stop in case the file does not grow as
    // expected.
    for (int n = 0; n < 5000; ++n) {
      const int64_t pages = scalar(db, "PRAGMA page_count");
      if (pages >= 2500) break;
      // An insert can add more than one page when the tree needs an inner page as well, and could
      // jump past 2500. Rows therefore stop at 2490 and single pages fill the rest.
      if (pages < 2490) {
        ins.bind_int(1, n);
        ins.run();
      } else {
        // The last pages one at a time: each new table takes exactly its root page.
        db.exec("CREATE TABLE x" + std::to_string(++extra) + "(a)");
      }
    }
    db.exec("COMMIT");
    ASSERT_EQ(2500, scalar(db, "PRAGMA page_count"));
  }
};

TEST_F(db_backup_test, backup_of_2500_pages_reports_three_steps_and_verifies) {
  test_db db;
  db.open(path);
  make_2500_pages(db);
  const std::string copy = dir.file("copy.sqlite");
  progress_log log;
  db.backup("main", copy.c_str(), &log);
  // The copy moves 1000 pages a step: 2500 leaves 1500, then 500, and the last, shorter step ends
  // at 0.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1500, 2500}, {500, 2500}, {0, 2500}}), log.calls);
  // Pauses fall between steps only, so three steps give two, each of a fixed 30 ms.
  EXPECT_EQ((std::vector<int>{30, 30}), db.pauses);

  xqdb_base_sqlite back;
  back.open(copy);
  EXPECT_EQ("ok", scalar_text(back, "PRAGMA integrity_check"));
  EXPECT_EQ(2500, scalar(back, "PRAGMA page_count"));
  // The blobs are random, so source and copy are compared with each other rather than with
  // constants. Row count, sums and a sample of leading blob bytes together show that the same rows
  // arrived.
  const std::string digest = "SELECT count(*) || '/' || sum(n) || '/' || sum(length(b)) || '/' || "
                             "hex(substr(group_concat(hex(substr(b, 1, 4))), 1, 64)) FROM t";
  EXPECT_EQ(scalar_text(db, digest), scalar_text(back, digest));
  back.close();
  const std::string cli = sqlite_cli(copy, "PRAGMA integrity_check;");
  if (!cli.empty()) {
    EXPECT_EQ("ok\n", cli);
  }
}

TEST_F(db_backup_test, backup_of_attached_schema_copies_that_file) {
  xqdb_base_sqlite other;
  other.open(dir.file("b.sqlite"));
  other.exec("CREATE TABLE u(v); INSERT INTO u VALUES(11);");
  other.close();

  test_db db;
  db.open(path);
  db.exec("ATTACH DATABASE '" + dir.file("b.sqlite") + "' AS arh001");
  // Progress reporting is optional; a null pointer turns it off.
  db.backup("arh001", dir.file("copy.sqlite").c_str(), nullptr);
  xqdb_base_sqlite back;
  back.open(dir.file("copy.sqlite"));
  EXPECT_EQ(11, scalar(back, "SELECT v FROM u"));
}

TEST_F(db_backup_test, backup_ends_with_busy_when_the_source_stays_locked) {
  xqdb_base_sqlite holder;
  holder.open(path);
  holder.exec("CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  holder.exec("BEGIN EXCLUSIVE");

  test_db db;
  db.open(path);
  db.set_retry(4, 1);
  const std::string copy = dir.file("copy.sqlite");
  progress_log log;
  try {
    db.backup("main", copy.c_str(), &log);
    FAIL() << "backup of a locked source succeeded";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(5, e.code());
    EXPECT_EQ(0u, std::string(e.what()).find("Can't backup main : " + copy + "\n" + path +
                                             "\n SQL error: (5) "));
  }
  // Progress is reported after each attempt, even a blocked one. Four attempts have three gaps,
  // and these use the backup's own 30 ms, not the retry pause of 1 set above.
  EXPECT_EQ(4u, log.calls.size());
  EXPECT_EQ((std::vector<int>{30, 30, 30}), db.pauses);
  holder.exec("COMMIT");
}

// The destination is opened like any database: a path in a missing folder fails at its open,
// the message names the destination, and the source connection stays open and usable.
TEST_F(db_backup_test, backup_to_missing_folder_throws_open_error_naming_destination) {
  test_db db;
  db.open(path);
  db.exec("CREATE TABLE t(a); INSERT INTO t VALUES(7);");
  const std::string copy = dir.file("no/such/copy.sqlite");
  try {
    db.backup("main", copy.c_str(), nullptr);
    FAIL() << "backup into a missing folder succeeded";
  } catch (const xqdb_exception& e) {
    EXPECT_EQ(14, e.code());  // SQLITE_CANTOPEN
    EXPECT_EQ("Can't open database: \n" + copy + "\n SQL error: (14) unable to open database file",
              std::string(e.what()));
  }
  // The failed backup must not create the missing folders either.
  EXPECT_NE(0, access(dir.file("no").c_str(), F_OK));
  EXPECT_TRUE(db.is_open());
  EXPECT_EQ(7, scalar(db, "SELECT a FROM t"));
}

TEST_F(db_backup_test, backup_of_unknown_schema_throws) {
  test_db db;
  db.open(path);
  const std::string copy = dir.file("copy.sqlite");
  try {
    db.backup("nosuch", copy.c_str(), nullptr);
    FAIL() << "backup of an unknown schema succeeded";
  } catch (const xqdb_exception& e) {
    // 1 is SQLITE_ERROR. The message names the schema, the destination and the source file.
    EXPECT_EQ(1, e.code());
    EXPECT_EQ("Can't backup nosuch : " + copy + "\n" + path +
                  "\n SQL error: (1) unknown database nosuch",
              std::string(e.what()));
  }
}

}  // namespace
