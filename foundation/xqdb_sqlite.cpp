/*
 * Runs SQL on SQLite through a connection that owns the database handle and cursors that each own
 * at most one prepared statement. The connection keeps a set of its cursors, so closing it can
 * finalise their statements before the handle goes. Both sides share the connection's last_code_,
 * which the error texts read, and its retry(), which repeats a call that met a busy or locked
 * database. A cursor goes through prepare(), the binds and then next() or run(); running past the
 * last row finalises the statement. Failed SQLite calls mostly surface as xqdb_exception.
 */
#include "foundation/xqdb_sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

namespace {

// SQLite answers with extended codes only when asked; the primary code is the low byte either
// way, and that is what decides a retry.
bool busy_or_locked(int rc) {
  // For example 261 is 0x105: its low byte is 5, SQLITE_BUSY, so this extended code is retried
  // like the plain one.
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

constexpr int kBackupStepPages = 1000;
// The wait between two backup steps. SQLite holds the source's read lock during a step and not
// between steps, so other connections can write in the gaps.
constexpr int kBackupPauseMs = 30;
constexpr int kAttachLimit = 120;
constexpr int kMinPageSize = 1024;

// Serves both the number of calls and the pause in milliseconds: 0 becomes 1 and 5000 becomes
// 1000. The lower bound guarantees that a count allows at least one call.
int clamp_retry(int v) { return v < 1 ? 1 : (v > 1000 ? 1000 : v); }

}  // namespace

// =============================================================================================
// Connection
// =============================================================================================

xqdb_base_sqlite::xqdb_base_sqlite() = default;

// close() can throw a cursor's failure, which must not leave a destructor. A cursor that outlives
// the connection holds no statement by then, so its reads give empty values and a new prepare()
// fails with SQLITE_MISUSE.
xqdb_base_sqlite::~xqdb_base_sqlite() {
  try {
    close();
  } catch (...) {
    // A destructor reports nothing; the statements are finalised and the handle closed anyway.
  }
  // Cursors still alive must not reach back into a destroyed connection.
  for (xqdb_select_sqlite* s : selects_) s->base_ = nullptr;
}

void xqdb_base_sqlite::open(const std::string& file) {
  // If a cursor fails to close, the exception leaves from here: the old database is closed and the
  // new file is not opened.
  close();
  // Set before the open so that a failure message names the file that was asked for.
  file_ = file;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // error_text_of() prints last_code_, so the code is stored first. The message is built before
    // sqlite3_close, because its text belongs to the handle. db_ stays null after a failure.
    last_code_ = rc;
    const std::string message = "Can't open database: " + error_text_of(db);
    sqlite3_close(db);  // a handle is returned even on failure (null only when out of memory)
    throw xqdb_exception(message, rc);
  }
  db_ = db;
  last_code_ = SQLITE_OK;
}

// Returns 0 when nothing is open, so it may be called repeatedly. The cursors stay registered and
// can be prepared again once the connection has been re-opened.
int xqdb_base_sqlite::close() {
  if (db_ == nullptr) return 0;
  // Every cursor's statement is finalised before the handle closes, even when one of them
  // reports a failure; the first failure is passed on after the close.
  bool failed = false;
  // A placeholder that is overwritten by the first real failure; the flag, not the code, tells
  // whether there was one.
  xqdb_exception first("", 0);
  const std::set<xqdb_select_sqlite*> cursors = selects_;
  for (xqdb_select_sqlite* s : cursors) {
    try {
      s->close();
    } catch (const xqdb_exception& e) {
      if (!failed) first = e;
      failed = true;
    }
  }
  const int rc = sqlite3_close(db_);
  last_code_ = rc;
  db_ = nullptr;
  if (failed) throw first;
  return rc;
}

// Prepares and steps one statement after another, dropping any result rows. Statements that
// finished before a failing one keep their effect, unless the SQL itself opened a transaction
// around them.
void xqdb_base_sqlite::exec(const std::string& sql) {
  if (db_ == nullptr) {
    // Stored before error_text() is called, which without a handle looks up its text by this code.
    last_code_ = SQLITE_MISUSE;
    fail("exec()" + error_text() + "\n" + sql, SQLITE_MISUSE);
  }
  // The text is split here rather than handed to sqlite3_exec as a whole: a retry after BUSY
  // must repeat only the statement that met it, never the ones before it that already ran.
  const char* p = sql.c_str();
  const char* const end = p + std::strlen(p);  // SQL text ends at its first NUL, as in SQLite
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = retry([&] { return sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail); });
    if (rc != SQLITE_OK) fail("exec()" + error_text() + "\n" + sql, rc);
    // Makes sure that each pass moves p forward, so the loop ends.
    if (tail == nullptr || tail <= p || tail > end) tail = end;
    // SQLite gives no statement for a piece that holds just blanks or a comment, such as the line
    // break after the last semicolon; it is skipped.
    if (st != nullptr) {
      do {
        rc = retry([&] { return sqlite3_step(st); });
      } while (rc == SQLITE_ROW);
      if (rc != SQLITE_DONE) {
        // Composed before the finalize, while the handle's error text still describes the failed
        // step.
        const std::string message = "exec()" + error_text() + "\n" + sql;
        sqlite3_finalize(st);
        fail(message, rc);
      }
      sqlite3_finalize(st);
    }
    p = tail;
  }
  last_code_ = SQLITE_OK;
}

xqdb_select_sqlite* xqdb_base_sqlite::new_select() { return new xqdb_select_sqlite(this); }

void xqdb_base_sqlite::set_retry(int count, int pause_ms) {
  retry_count_ = clamp_retry(count);
  retry_pause_ = clamp_retry(pause_ms);
}

std::string xqdb_base_sqlite::error_text() const { return error_text_of(db_); }

// Looks at the latest recorded result, so it has to be asked right after the failure, before
// another call replaces the code.
bool xqdb_base_sqlite::is_full() const { return last_code_ == SQLITE_FULL; }

int xqdb_base_sqlite::release_memory() {
  return db_ == nullptr ? 0 : sqlite3_db_release_memory(db_);
}

void xqdb_base_sqlite::pragma(const char* name, const char* value) {
  exec(std::string("PRAGMA ") + name + " = " + value + ";");
}

void xqdb_base_sqlite::pragma_int(const char* name, int value) {
  pragma(name, std::to_string(value).c_str());
}

// Matches the page size to the block size of the disk that holds the file: a block of 4096 gives
// 4096, while 512 or a failed query gives 1024. SQLite applies the setting to a database that has
// no content yet, or at the next VACUUM, so it belongs before the first table.
void xqdb_base_sqlite::pragma_page_size(const std::string& path) {
  std::string folder = xq_path_part(path, ppDIR);
  if (folder.empty()) folder = ".";  // a bare file name lies in the working folder
  uint64_t block = 0;
  if (xq_disk_block_size(folder, block) != 1 || block < kMinPageSize) block = kMinPageSize;
  if (block > INT_MAX) block = INT_MAX;  // SQLite ignores sizes it cannot use
  pragma_int("page_size", static_cast<int>(block));
}

void xqdb_base_sqlite::pragma_user_version(int version) { pragma_int("user_version", version); }

// exec() steps past the row in which SQLite answers with the resulting mode.
void xqdb_base_sqlite::journal_mode(const char* mode) { pragma("journal_mode", mode); }

void xqdb_base_sqlite::synchronous(const char* value) { pragma("synchronous", value); }

// SQLite calls this after a commit in WAL mode with the number of pages now in the log. With a
// threshold of 1000, a log of 1000 pages is left alone and one of 1001 is checkpointed. PASSIVE
// copies what it can without waiting for readers or writers.
int xqdb_base_sqlite::wal_hook(void* self, sqlite3* db, const char* /*schema*/, int pages) {
  const auto* base = static_cast<const xqdb_base_sqlite*>(self);
  if (pages <= base->wal_pages_) return SQLITE_OK;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // The commit that called the hook has happened. A checkpoint that finds another one running
  // must not show as BUSY: the statement would be retried and its rows written twice. The next
  // commit tries again.
  return busy_or_locked(rc) ? SQLITE_OK : rc;
}

// The hook belongs to the handle, so this must be called again after each open(); without a handle
// just the threshold is stored. It takes the place of SQLite's own automatic checkpoint. A
// threshold of 0 does not switch checkpoints off: it asks for one at every commit that leaves
// pages in the log.
void xqdb_base_sqlite::wal_auto_checkpoint(int pages) {
  wal_pages_ = pages;
  if (db_ != nullptr) sqlite3_wal_hook(db_, &xqdb_base_sqlite::wal_hook, this);
}

void xqdb_base_sqlite::wal_checkpoint() {
  const int rc = db_ == nullptr ? SQLITE_MISUSE
                                : sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                            nullptr, nullptr);
  last_code_ = rc;
  // Here the checkpoint itself was requested, so a busy result is thrown rather than hidden as in
  // the hook, and it is not retried.
  if (rc != SQLITE_OK) fail("Can't WAL checkpoint: " + error_text(), rc);
}

void xqdb_base_sqlite::attach_limit() {
  // The limit is kept per handle, so it has to be set again after open(). SQLite silently lowers
  // it to the maximum it was built with.
  if (db_ != nullptr) sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, kAttachLimit);
}

// Copies the database named by schema over the main database of the destination file, in steps of
// kBackupStepPages pages. The progress object is called after each step, including one that was
// busy or failed, with the pages left and the total.
void xqdb_base_sqlite::backup(const char* schema, const char* destination,
                              i_backupdb_progress* progress) {
  const std::string what = std::string("Can't backup ") + schema + " : " + destination;
  if (db_ == nullptr) {
    last_code_ = SQLITE_MISUSE;
    fail(what + error_text(), SQLITE_MISUSE);
  }
  xqdb_base_sqlite target;
  target.open(destination);
  sqlite3_backup* copy = sqlite3_backup_init(target.db_, "main", db_, schema);
  if (copy == nullptr) {
    // SQLite records why in the destination's handle.
    last_code_ = sqlite3_errcode(target.db_);
    fail(what + error_text_of(target.db_), last_code_);
  }
  int rc = SQLITE_OK;
  int busy_steps = 0;
  for (;;) {
    rc = sqlite3_backup_step(copy, kBackupStepPages);
    if (progress != nullptr) {
      progress->progress(sqlite3_backup_remaining(copy), sqlite3_backup_pagecount(copy));
    }
    // SQLITE_DONE leaves the loop here too, as it is neither OK nor busy.
    if (rc != SQLITE_OK && !busy_or_locked(rc)) break;
    // A source that another connection keeps locked would otherwise hold this loop forever.
    busy_steps = rc == SQLITE_OK ? 0 : busy_steps + 1;
    // Counts busy steps in a row, as a successful step sets the counter back to 0. With a retry
    // count of 10, the tenth consecutive busy step gives up.
    if (busy_steps >= retry_count_) break;
    pause(kBackupPauseMs);
  }
  // Must run on every way out of the loop, since it frees the copy object and ends the
  // destination's transaction; an unfinished copy is rolled back.
  const int finish = sqlite3_backup_finish(copy);
  last_code_ = finish;
  if ((finish == SQLITE_OK || busy_or_locked(finish)) && rc == SQLITE_DONE) {
    target.close();
    return;
  }
  // Giving up on a busy source is no error to sqlite3_backup_finish, which then answers OK; the
  // code of the last step is what explains the failure.
  if (finish == SQLITE_OK) last_code_ = rc;
  fail(what + error_text(), last_code_);
}

int xqdb_base_sqlite::user_version(std::string* text) {
  xqdb_select_sqlite s(this);
  s.open("PRAGMA user_version;");
  if (s.eof()) fail("не удалось проверить версию БД " + error_text(), last_code_);
  const int version = s.get_int(0);
  if (text != nullptr) *text = s.get_string(0);
  return version;
}

// Looks in the main database's schema table; objects of attached databases are found with
// object_exists_in(). The local cursor finalises its statement on return, so no read lock lingers.
bool xqdb_base_sqlite::object_exists(const std::string& name, const std::string& type) {
  xqdb_select_sqlite s(this);
  s.prepare("SELECT * FROM sqlite_master WHERE type=? AND name=?");
  s.bind_text(1, type);
  s.bind_text(2, name);
  s.next();
  return !s.eof();
}

bool xqdb_base_sqlite::object_exists_in(const std::string& name, const std::string& type,
                                        const std::string& database) {
  xqdb_select_sqlite s(this);
  // A schema name cannot be a bound parameter, so it is quoted as an identifier instead.
  s.prepare("SELECT * FROM " + xqdb_quote_id(database) +
            ".sqlite_master WHERE type=? AND name=?");
  s.bind_text(1, type);
  s.bind_text(2, name);
  s.next();
  return !s.eof();
}

// Returns 1 when the table was created and 0 when one of that name exists, whose columns are not
// compared. Columns and keys are SQL text: "t", "a INT, b INT" and "a" give CREATE TABLE "t" ( a
// INT, b INT, PRIMARY KEY( a) ).
int xqdb_base_sqlite::create_table(const std::string& name, const std::string& columns,
                                   const std::string& keys) {
  if (table_exists(name)) return 0;
  std::string sql = "CREATE TABLE " + xqdb_quote_id(name) + " ( " + columns;
  if (!keys.empty()) sql += ", PRIMARY KEY( " + keys + ")";
  sql += " )";
  exec(sql);
  return 1;
}

int xqdb_base_sqlite::create_view(const std::string& name, const std::string& select) {
  if (view_exists(name)) return 0;
  exec("CREATE VIEW " + xqdb_quote_id(name) + " AS " + select);
  return 1;
}

// The table name is quoted but the column list is pasted as SQL, so it can hold several columns or
// a DESC.
int xqdb_base_sqlite::create_index(const std::string& name, const std::string& table,
                                   const std::string& columns) {
  if (index_exists(name)) return 0;
  exec("CREATE INDEX " + xqdb_quote_id(name) + " ON " + xqdb_quote_id(table) + " (" + columns +
       ")");
  return 1;
}

void xqdb_base_sqlite::pause(int ms) { sqlite3_sleep(ms); }

template <class F>
int xqdb_base_sqlite::retry(F call) {
  // The count includes the first call: with 3, a call that stays busy is made three times and its
  // last code is returned. Other codes, errors included, end the loop at once. The call must
  // therefore be one that may be repeated after BUSY.
  int rc = SQLITE_OK;
  for (int attempt = 1;; ++attempt) {
    rc = call();
    if (!busy_or_locked(rc)) break;
    pause(retry_pause_);
    if (attempt >= retry_count_) break;
  }
  last_code_ = rc;
  return rc;
}

void xqdb_base_sqlite::fail(const std::string& message, int code) {
  last_code_ = code;
  throw xqdb_exception(message, code);
}

// The code printed is last_code_, not one read from the handle, so callers store the code before
// they ask for the text. A constraint failure reads "SQL error: (19) " followed by SQLite's
// message.
std::string xqdb_base_sqlite::error_text_of(sqlite3* db) const {
  // Without a handle (never opened, or out of memory at open) SQLite's text for the code says
  // more than sqlite3_errmsg(NULL), which always answers "out of memory".
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(last_code_);
  return "\n" + file_ + "\n SQL error: (" + std::to_string(last_code_) + ") " +
         (message != nullptr ? message : "");
}

// =============================================================================================
// Cursor
// =============================================================================================

xqdb_select_sqlite::xqdb_select_sqlite(xqdb_base_sqlite* base) : base_(base) {
  if (base_ != nullptr) base_->selects_.insert(this);
}

// Uses finalize() rather than close(), which could throw. base_ is null when the connection was
// destroyed first, and then there is no set to leave.
xqdb_select_sqlite::~xqdb_select_sqlite() {
  finalize();
  if (base_ != nullptr) base_->selects_.erase(this);
}

void xqdb_select_sqlite::open(const std::string& sql) {
  prepare(sql);
  next();
}

void xqdb_select_sqlite::close() {
  // sqlite3_finalize repeats the error of the last failed step. When next() has already thrown
  // that error, the flag keeps close() from raising it a second time, so clean-up after a failure
  // goes through quietly.
  const bool had_failed = failed_;
  const int rc = finalize();
  failed_ = false;
  if (rc != SQLITE_OK && !had_failed) fail("close()", rc, nullptr);
}

void xqdb_select_sqlite::next() {
  if (stmt_ == nullptr) return;  // at eof already: nothing to step
  // base_ needs no check: a statement exists only while the connection does, because closing the
  // connection finalises it.
  const int rc = base_->retry([&] { return sqlite3_step(stmt_); });
  if (rc == SQLITE_ROW) {
    failed_ = false;
    return;
  }
  if (rc == SQLITE_DONE) {
    failed_ = false;
    // Ends the statement at once, which releases its locks. The bindings and the column map go
    // with it, so past the last row get_int(0) gives 0 while a read by name throws.
    finalize();
    return;
  }
  // The statement stays open after an error until close(), prepare() or the destructor drops it.
  fail("next()", rc, nullptr);
}

int xqdb_select_sqlite::get_int(int index) {
  // The index goes to SQLite unchecked, here and in the other value getters; it must lie below
  // col_count().
  return stmt_ == nullptr ? 0 : sqlite3_column_int(stmt_, index);
}
int xqdb_select_sqlite::get_int(const std::string& name) { return get_int(col_index(name)); }

int64_t xqdb_select_sqlite::get_int64(int index) {
  return stmt_ == nullptr ? 0 : sqlite3_column_int64(stmt_, index);
}
int64_t xqdb_select_sqlite::get_int64(const std::string& name) {
  return get_int64(col_index(name));
}

double xqdb_select_sqlite::get_double(int index) {
  return stmt_ == nullptr ? 0.0 : sqlite3_column_double(stmt_, index);
}
double xqdb_select_sqlite::get_double(const std::string& name) {
  return get_double(col_index(name));
}

const char* xqdb_select_sqlite::get_text(int index, int* length) {
  const char* text = nullptr;
  int bytes = 0;
  if (stmt_ != nullptr) {
    // The length is read after the text, so that it counts the text's UTF-8 form.
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    bytes = sqlite3_column_bytes(stmt_, index);
  }
  if (length != nullptr) *length = bytes;
  return text != nullptr ? text : "";
}
const char* xqdb_select_sqlite::get_text(const std::string& name, int* length) {
  return get_text(col_index(name), length);
}

const std::string& xqdb_select_sqlite::get_string(int index) {
  int length = 0;
  const char* text = get_text(index, &length);
  // Uses the byte count, not the terminator, so a text of 3 bytes with a NUL in the middle is
  // copied as 3 bytes.
  text_.assign(text, static_cast<size_t>(length));
  return text_;
}
const std::string& xqdb_select_sqlite::get_string(const std::string& name) {
  return get_string(col_index(name));
}

bool xqdb_select_sqlite::is_null(int index) { return col_type(index) == SQLITE_NULL; }
bool xqdb_select_sqlite::is_null(const std::string& name) { return is_null(col_index(name)); }

const void* xqdb_select_sqlite::get_blob(int index, int* length) {
  const void* data = nullptr;
  int bytes = 0;
  if (stmt_ != nullptr) {
    data = sqlite3_column_blob(stmt_, index);
    // Asked after sqlite3_column_blob, which may convert the value, so that the count fits the
    // returned bytes.
    bytes = sqlite3_column_bytes(stmt_, index);
  }
  if (length != nullptr) *length = bytes;
  return data;
}
const void* xqdb_select_sqlite::get_blob(const std::string& name, int* length) {
  return get_blob(col_index(name), length);
}

int xqdb_select_sqlite::col_type(int index) {
  return stmt_ == nullptr ? SQLITE_NULL : sqlite3_column_type(stmt_, index);
}
int xqdb_select_sqlite::col_type(const std::string& name) { return col_type(col_index(name)); }

const char* xqdb_select_sqlite::col_name(int index) {
  const char* name = nullptr;
  if (stmt_ != nullptr && index >= 0 && index < sqlite3_column_count(stmt_)) {
    name = sqlite3_column_name(stmt_, index);
  }
  return name != nullptr ? name : "";
}

int xqdb_select_sqlite::col_count() {
  return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_);
}

int xqdb_select_sqlite::col_index(const std::string& name) {
  const auto it = columns_.find(name);
  // Also thrown when map_columns() was not called for this statement; the map is not filled on
  // demand.
  if (it == columns_.end()) throw xqdb_exception("not found col '" + name + "'", 1);
  return it->second;
}

void xqdb_select_sqlite::map_columns() {
  // A filled map belongs to the current statement, as finalize() empties it; repeated calls cost
  // nothing.
  if (!columns_.empty()) return;
  const int n = col_count();
  for (int i = 0; i < n; ++i) columns_.emplace(col_name(i), i);  // emplace keeps the first
}

bool xqdb_select_sqlite::is_text(int index) { return col_type(index) == SQLITE_TEXT; }
bool xqdb_select_sqlite::is_text(const std::string& name) { return is_text(col_index(name)); }

void xqdb_select_sqlite::prepare(const std::string& sql) {
  // Drops the previous statement with its bindings and column map, so a cursor can be reused
  // without an explicit close().
  close();
  const int rc = prepare_statement(sql);
  if (rc != SQLITE_OK) fail("open()", rc, &sql);
  failed_ = false;
}

void xqdb_select_sqlite::bind_int(int param, int value) {
  // Parameters can be bound after prepare() or run(). Between next() calls the statement is in
  // mid-run, and SQLite refuses the binding with SQLITE_MISUSE.
  check_bind(stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_bind_int(stmt_, param, value));
}

void xqdb_select_sqlite::bind_int64(int param, int64_t value) {
  check_bind(stmt_ == nullptr ? SQLITE_MISUSE
                              : sqlite3_bind_int64(stmt_, param, static_cast<sqlite3_int64>(value)));
}

void xqdb_select_sqlite::bind_double(int param, double value) {
  check_bind(stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_bind_double(stmt_, param, value));
}

void xqdb_select_sqlite::bind_text(int param, const std::string& value) {
  // SQLite takes the length as an int; a longer text is refused before the cast could change its
  // size.
  if (stmt_ == nullptr || value.size() > static_cast<size_t>(INT_MAX)) {
    check_bind(stmt_ == nullptr ? SQLITE_MISUSE : SQLITE_TOOBIG);
    return;
  }
  check_bind(sqlite3_bind_text(stmt_, param, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT));
}

void xqdb_select_sqlite::bind_blob(int param, const void* data, int length) {
  if (stmt_ == nullptr || length < 0) {
    check_bind(SQLITE_MISUSE);
    return;
  }
  // sqlite3_bind_blob with a null pointer would bind NULL, not an empty blob.
  check_bind(data == nullptr ? sqlite3_bind_zeroblob(stmt_, param, 0)
                             : sqlite3_bind_blob(stmt_, param, data, length, SQLITE_TRANSIENT));
}

void xqdb_select_sqlite::bind_null(int param) {
  check_bind(stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_bind_null(stmt_, param));
}

// Needs a statement from prepare(): after next() has passed the last row there is none, and this
// throws SQLITE_MISUSE.
void xqdb_select_sqlite::run() {
  if (stmt_ == nullptr) fail("run()", SQLITE_MISUSE, nullptr);
  const int rc = base_->retry([&] { return sqlite3_step(stmt_); });
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    // The text as prepared, with its "?" marks; the bound values do not appear in the message.
    const std::string sql = sqlite3_sql(stmt_);
    const std::string message = failure_text("run()", rc, &sql);
    sqlite3_reset(stmt_);  // rewound for the next bind and run (it repeats the step's error)
    throw xqdb_exception(message, rc);
  }
  // Rewinds without clearing the bindings, so the next round needs to bind just the parameters
  // that change.
  sqlite3_reset(stmt_);
  failed_ = false;
}

int xqdb_select_sqlite::finalize() {
  columns_.clear();
  if (stmt_ == nullptr) return SQLITE_OK;
  const int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  // A successful finalize overwrites the connection's last code with SQLITE_OK as well.
  if (base_ != nullptr) base_->last_code_ = rc;
  return rc;
}

void xqdb_select_sqlite::check_bind(int rc) {
  if (base_ != nullptr) base_->last_code_ = rc;
  if (rc != SQLITE_OK) fail("bind()", rc, nullptr);
}

void xqdb_select_sqlite::fail(const char* operation, int rc, const std::string* sql) {
  throw xqdb_exception(failure_text(operation, rc, sql), rc);
}

// Marks the cursor as failed, which close() relies on, and stores the code before error_text()
// prints it. Without a connection the text comes from the code alone.
std::string xqdb_select_sqlite::failure_text(const char* operation, int rc,
                                             const std::string* sql) {
  failed_ = true;
  std::string message = operation;
  if (base_ != nullptr) {
    base_->last_code_ = rc;
    message += base_->error_text();
  } else {
    message += "\n SQL error: (" + std::to_string(rc) + ") " + sqlite3_errstr(rc);
  }
  if (sql != nullptr) message += "\n" + *sql;
  return message;
}

// Compiles the first statement of the text; the rest is ignored because no tail is asked for. Text
// without a statement gives OK and a null stmt_, which leaves the cursor at its end.
int xqdb_select_sqlite::prepare_statement(const std::string& sql) {
  if (base_ == nullptr || base_->db_ == nullptr) return SQLITE_MISUSE;
  return base_->retry([&] {
    return sqlite3_prepare_v2(base_->db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_,
                              nullptr);
  });
}

}  // namespace xqKIT
