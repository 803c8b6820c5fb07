// The SQLite variants of the database layer: a connection (xqdb_base_sqlite) and its query
// cursor (xqdb_select_sqlite), over the SQLite the project compiles itself (cmake/tm_sqlite.cmake).
//
// What the layer adds to SQLite: every call that can meet a busy or locked database is retried
// (10 attempts, 10 ms pause after each, unless set_retry says otherwise); every failure throws
// xqdb_exception whose message names the operation, the file, the result code and SQLite's text;
// a connection knows the cursors made on it and finalises their statements when it closes; and
// helpers for pragmas, the write-ahead log, online backup, user_version and "create when missing".
//
// Ownership: cursors from new_select belong to the caller; the connection only lists them.
// Threads: a connection and its cursors belong to one thread at a time; the layer takes no lock.
// Contention between connections (threads or processes on one file) shows as SQLITE_BUSY or
// SQLITE_LOCKED and is absorbed by the retry rule; SQLite's own busy handler stays unused.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "foundation/xqdb.h"

struct sqlite3;
struct sqlite3_stmt;

namespace xqKIT {

class xqdb_base_sqlite;

// Receives the progress of an online backup after every step: pages still to copy and the
// source's page count. Called on the thread running the backup, inside the backup call.
class i_backupdb_progress {
public:
  virtual ~i_backupdb_progress() = default;
  virtual void progress(int remaining, int total) = 0;
};

// A cursor on one xqdb_base_sqlite. It registers itself with the connection when constructed
// and leaves its list when destroyed; the connection's close finalises its statement (the
// cursor then reports eof). Messages of its failures: "open()" + error text + LF + SQL for
// open and prepare, "next()" + error text for a step, "close()" + error text, "bind()" + error
// text, "run()" + error text + LF + SQL; each error text is xqdb_base_sqlite::error_text.
class xqdb_select_sqlite : public xqdb_select {
public:
  explicit xqdb_select_sqlite(xqdb_base_sqlite* base);
  // Closes the statement (a failure is dropped) and leaves the connection's list.
  ~xqdb_select_sqlite() override;
  xqdb_select_sqlite(const xqdb_select_sqlite&) = delete;
  xqdb_select_sqlite& operator=(const xqdb_select_sqlite&) = delete;

  // Closes the current statement, prepares the first statement of the SQL with the retry rule
  // and steps to its first row.
  void open(const std::string& sql) override;
  // Forgets the column map and finalises the statement. A failing finalise throws "close()"
  // only when this cursor's own last call had succeeded (otherwise that failure was already
  // thrown by the call that met it).
  void close() override;
  // sqlite3_step with the retry rule. SQLITE_ROW: the row is current; SQLITE_DONE: the
  // statement is closed; anything else throws "next()" with that code.
  void next() override;
  bool eof() override { return stmt_ == nullptr; }

  int get_int(int index) override;
  int get_int(const std::string& name) override;
  int64_t get_int64(int index) override;
  int64_t get_int64(const std::string& name) override;
  double get_double(int index) override;
  double get_double(const std::string& name) override;
  const char* get_text(int index, int* length = nullptr) override;
  const char* get_text(const std::string& name, int* length = nullptr) override;
  const std::string& get_string(int index) override;
  const std::string& get_string(const std::string& name) override;
  bool is_null(int index) override;
  bool is_null(const std::string& name) override;
  const void* get_blob(int index, int* length = nullptr) override;
  const void* get_blob(const std::string& name, int* length = nullptr) override;
  int col_type(int index) override;
  int col_type(const std::string& name) override;
  const char* col_name(int index) override;
  int col_count() override;
  // The index from the column map; a name not in it throws "not found col '" + name + "'"
  // with code 1. The map is empty after every open, prepare and close.
  int col_index(const std::string& name) override;
  void map_columns() override;
  bool is_text(int index) override;
  bool is_text(const std::string& name) override;

  // Closes the current statement and prepares the first statement of the SQL with the retry
  // rule, without stepping. Failure throws "open()" like open.
  void prepare(const std::string& sql) override;
  // Each throws "bind()" with SQLite's code: 25 (SQLITE_RANGE) for a parameter number the
  // statement does not have, 21 (SQLITE_MISUSE) without a prepared statement.
  void bind_int(int param, int value) override;
  void bind_int64(int param, int64_t value) override;
  void bind_double(int param, double value) override;
  void bind_text(int param, const std::string& value) override;
  void bind_blob(int param, const void* data, int length) override;
  void bind_null(int param) override;
  // One sqlite3_step with the retry rule, then sqlite3_reset. SQLITE_ROW and SQLITE_DONE are
  // success; any other result throws "run()" (the statement stays prepared and rewound, so a
  // caller may bind and run it again, e.g. after a constraint violation, code 19).
  void run() override;

private:
  friend class xqdb_base_sqlite;

  // Finalises without throwing; the finalise result. Used by the connection and destructor.
  int finalize();
  void check_bind(int rc);
  [[noreturn]] void fail(const char* operation, int rc, const std::string* sql);
  // The message of a failure (operation, error text, LF and SQL when given); marks the cursor
  // failed and stores the code as the connection's last code.
  std::string failure_text(const char* operation, int rc, const std::string* sql);
  int prepare_statement(const std::string& sql);

  xqdb_base_sqlite* base_;             // not owned; null once the connection is gone
  sqlite3_stmt* stmt_ = nullptr;
  std::string text_;                   // the last get_string result
  std::map<std::string, int> columns_; // filled by map_columns
  bool failed_ = false;                // this cursor's last engine call failed (and threw)
};

// One connection. Fields kept: the cursors made on it, the SQLite handle, the last result code
// of any call through it or its cursors, the retry count and pause, and the last file opened.
class xqdb_base_sqlite : public xqdb_base {
public:
  xqdb_base_sqlite();
  // Closes (a cursor's close failure is dropped) and cuts the remaining cursors loose, so a
  // cursor destroyed after its connection does no harm.
  ~xqdb_base_sqlite() override;
  xqdb_base_sqlite(const xqdb_base_sqlite&) = delete;
  xqdb_base_sqlite& operator=(const xqdb_base_sqlite&) = delete;

  // Closes the current database; opens the file read-write, creating it when missing. Failure
  // throws "Can't open database: " + error text with the open's code and leaves the
  // connection closed (a half-open handle is closed).
  void open(const std::string& file) override;
  // Without a handle 0. Otherwise finalises every cursor's statement, then sqlite3_close; its
  // result is stored and returned and the handle is forgotten. When a cursor's close reported
  // a failure, the database is still closed and that first failure is thrown afterwards.
  int close() override;
  // Runs the statements of the SQL text one after the other, each prepared and stepped to its
  // end with the retry rule, so a busy statement is retried alone and statements that already
  // ran (and committed) are never run twice. The first failure throws "exec()" + error text +
  // LF + the whole SQL text; the statements before it stay done.
  void exec(const std::string& sql) override;
  xqdb_select_sqlite* new_select() override;

  bool is_open() const { return db_ != nullptr; }
  // Attempts and pause (ms) of the retry rule, each clamped to 1..1000.
  void set_retry(int count, int pause_ms);
  int retry_count() const { return retry_count_; }
  int retry_pause() const { return retry_pause_; }
  int last_code() const { return last_code_; }
  const std::string& file_name() const { return file_; }

  // LF, file name, LF, " SQL error: (", last code, ") ", SQLite's message for the handle.
  std::string error_text() const;
  // The last code is SQLITE_FULL (13): disk or quota full.
  bool is_full() const;
  // sqlite3_db_release_memory; 0 without a handle.
  int release_memory();

  // ---- Pragmas (names and values are the program's own constants) --------------------------
  // exec of "PRAGMA " + name + " = " + value + ";".
  void pragma(const char* name, const char* value);
  void pragma_int(const char* name, int value);
  // page_size = block size of the file system holding the file's folder; 1024 when that cannot
  // be read or is smaller.
  void pragma_page_size(const std::string& path);
  void pragma_user_version(int version);
  void journal_mode(const char* mode);
  void journal_delete() { journal_mode("DELETE"); }
  void journal_off() { journal_mode("OFF"); }
  void journal_wal() { journal_mode("WAL"); }
  void synchronous(const char* value);
  void synchronous_full() { synchronous("2"); }
  void synchronous_normal() { synchronous("1"); }

  // After every commit that leaves more than pages pages in the write-ahead log, a PASSIVE
  // checkpoint of all attached databases runs (its result goes back to SQLite). Replaces
  // SQLite's own automatic checkpoint; holds until the handle closes.
  void wal_auto_checkpoint(int pages);
  // PASSIVE checkpoint of all databases; failure throws "Can't WAL checkpoint: " + error text.
  void wal_checkpoint();
  // Raises the connection's limit of attached databases to 120.
  void attach_limit();

  // Online copy of the schema ("main" or an attached name) into the file at destination (its
  // "main"): 1000 pages per step, a 30 ms pause after each step that did not finish, progress
  // (may be null) told after every step. A source that stays busy or locked for retry_count()
  // steps in a row ends the copy. Failures throw "Can't backup " + schema + " : " +
  // destination + error text; the destination's open failure propagates as it is.
  void backup(const char* schema, const char* destination, i_backupdb_progress* progress);

  // PRAGMA user_version as a number, and as text into *text when not null. Without a row
  // throws "не удалось проверить версию БД " + error text.
  int user_version(std::string* text = nullptr);

  // ---- Schema helpers ----------------------------------------------------------------------
  // Names are matched as values (bound) and written into SQL quoted (xqdb_quote_id); column
  // lists, keys and selects are SQL fragments of the program and are used as they are.
  bool object_exists(const std::string& name, const std::string& type);
  // The same in the attached database of that name.
  bool object_exists_in(const std::string& name, const std::string& type,
                        const std::string& database);
  bool table_exists(const std::string& name) { return object_exists(name, "table"); }
  bool view_exists(const std::string& name) { return object_exists(name, "view"); }
  bool index_exists(const std::string& name) { return object_exists(name, "index"); }
  // "CREATE TABLE " name " ( " columns [", PRIMARY KEY( " keys ")"] " )" unless the table
  // exists: 0 when it existed (nothing run), 1 after creating it.
  int create_table(const std::string& name, const std::string& columns, const std::string& keys);
  // "CREATE VIEW " name " AS " select; 0 / 1 as create_table.
  int create_view(const std::string& name, const std::string& select);
  // "CREATE INDEX " name " ON " table " (" columns ")"; 0 / 1 as create_table.
  int create_index(const std::string& name, const std::string& table, const std::string& columns);

protected:
  // The pause of the retry rule and between backup steps (sqlite3_sleep). A seam for tests and
  // for subclasses that must stay responsive while waiting.
  virtual void pause(int ms);
  // For subclasses that need an SQLite call the layer does not wrap; still owned here.
  sqlite3* handle() const { return db_; }

private:
  friend class xqdb_select_sqlite;

  // Runs call up to retry_count_ times while it answers SQLITE_BUSY or SQLITE_LOCKED, pausing
  // after each such answer; stores and returns the last answer.
  template <class F>
  int retry(F call);
  [[noreturn]] void fail(const std::string& message, int code);
  std::string error_text_of(sqlite3* db) const;
  static int wal_hook(void* self, sqlite3* db, const char* schema, int pages);

  std::set<xqdb_select_sqlite*> selects_;
  sqlite3* db_ = nullptr;
  int last_code_ = 0;
  int retry_count_ = 10;
  int retry_pause_ = 10;
  std::string file_;
  int wal_pages_ = 0;
};

}  // namespace xqKIT
