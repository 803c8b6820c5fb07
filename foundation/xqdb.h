// The database layer's interfaces: a connection (xqdb_base), a query cursor (xqdb_select), the
// one exception type every database failure raises (xqdb_exception), a scope guard that closes
// either, and the quoting of SQL identifiers.
//
// The SQLite variants live in xqdb_sqlite.h; code that only runs SQL holds these interfaces.
// A connection and its cursors belong to one thread at a time; nothing here takes a lock.
// Values from outside the program enter SQL only as bound parameters (xqdb_select::bind_*),
// names only through xqdb_quote_id, never pasted into the text.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_exception.h"

namespace xqKIT {

// A database failure. The message names the operation, the database file, the result code and
// the engine's error text; code() is the SQLite result code (19 for a constraint violation,
// 5 for a database that stayed busy), or 1 for a column name the cursor does not know.
class xqdb_exception : public xq_exception {
public:
  xqdb_exception(const std::string& message, int code) : xq_exception(message), code_(code) {}
  ~xqdb_exception() override = default;
  int code() const { return code_; }

private:
  int code_;
};

// A query cursor. It reads the columns of its current row by 0-based index or by column name;
// the by-name forms throw xqdb_exception (code 1) for a name not in the column map, so callers
// that read by name call map_columns() after every open. Pointers returned by get_text,
// get_blob and col_name belong to the engine and stay valid until the next call that moves,
// closes or re-opens the cursor; get_string's text lives in the cursor until the next
// get_string.
class xqdb_select {
public:
  virtual ~xqdb_select() = default;

  // Prepares the SQL (its first statement), then steps to the first row. Without rows the
  // cursor is at eof at once.
  virtual void open(const std::string& sql) = 0;
  virtual void close() = 0;
  // Steps to the next row; after the last row the statement is closed and eof() is true.
  virtual void next() = 0;
  // True when no statement is open: never opened, past the last row, or closed.
  virtual bool eof() = 0;

  virtual int get_int(int index) = 0;
  virtual int get_int(const std::string& name) = 0;
  virtual int64_t get_int64(int index) = 0;
  virtual int64_t get_int64(const std::string& name) = 0;
  virtual double get_double(int index) = 0;
  virtual double get_double(const std::string& name) = 0;
  // UTF-8 text of the column (NUL-terminated; empty for NULL); its byte length into *length
  // when length is not null.
  virtual const char* get_text(int index, int* length = nullptr) = 0;
  virtual const char* get_text(const std::string& name, int* length = nullptr) = 0;
  // The text copied, length-exact (NUL bytes kept), into the cursor's buffer.
  virtual const std::string& get_string(int index) = 0;
  virtual const std::string& get_string(const std::string& name) = 0;
  virtual bool is_null(int index) = 0;
  virtual bool is_null(const std::string& name) = 0;
  // The bytes of the column and their count into *length (when not null); null for an empty
  // blob or NULL.
  virtual const void* get_blob(int index, int* length = nullptr) = 0;
  virtual const void* get_blob(const std::string& name, int* length = nullptr) = 0;
  // SQLite's type code: 1 integer, 2 float, 3 text, 4 blob, 5 null.
  virtual int col_type(int index) = 0;
  virtual int col_type(const std::string& name) = 0;
  // Column name; empty for an index out of range or without a statement.
  virtual const char* col_name(int index) = 0;
  virtual int col_count() = 0;
  virtual int col_index(const std::string& name) = 0;
  // Builds the name-to-index map of the current statement once (the first of equal names wins).
  virtual void map_columns() = 0;
  virtual bool is_text(int index) = 0;
  virtual bool is_text(const std::string& name) = 0;

  // ---- Bound parameters --------------------------------------------------------------------
  // prepare() readies the statement without stepping; the bind_* calls set its parameters
  // (1-based, as "?" or "?NNN" number them); then next() steps to the first row of a query, or
  // run() executes a statement and rewinds it so that it can be bound and run again. Texts and
  // blobs are copied at once, so the caller's buffer may go right after the call. Bindings stay
  // until they are bound anew. Failures throw xqdb_exception.
  virtual void prepare(const std::string& sql) = 0;
  virtual void bind_int(int param, int value) = 0;
  virtual void bind_int64(int param, int64_t value) = 0;
  virtual void bind_double(int param, double value) = 0;
  virtual void bind_text(int param, const std::string& value) = 0;
  // A null data pointer binds an empty blob.
  virtual void bind_blob(int param, const void* data, int length) = 0;
  virtual void bind_null(int param) = 0;
  // Executes the prepared statement once (its first result row, if any, is dropped) and
  // rewinds it, keeping the statement and its bindings.
  virtual void run() = 0;
};

// A connection to one database file.
class xqdb_base {
public:
  virtual ~xqdb_base() = default;
  // Closes the current database, then opens (and creates when missing) the file.
  virtual void open(const std::string& file) = 0;
  // Closes the cursors open on the connection, then the database; the engine's close result.
  virtual int close() = 0;
  // Runs every statement of the SQL text in turn.
  virtual void exec(const std::string& sql) = 0;
  // A new cursor on this connection, owned by the caller, destroyed before the connection.
  virtual xqdb_select* new_select() = 0;
};

// Closes the connection or cursor it holds when the scope closes. A failure of that close is
// dropped (the scope may already be unwinding from an exception).
class xqdb_close_guard {
public:
  explicit xqdb_close_guard(xqdb_base* base) : base_(base) {}
  explicit xqdb_close_guard(xqdb_select* select) : select_(select) {}
  ~xqdb_close_guard();
  xqdb_close_guard(const xqdb_close_guard&) = delete;
  xqdb_close_guard& operator=(const xqdb_close_guard&) = delete;

private:
  xqdb_base* base_ = nullptr;
  xqdb_select* select_ = nullptr;
};

// The name as an SQL identifier: in double quotes, each double quote inside doubled, so that
// any text names exactly one table, column, index, view or attached database and can never end
// the name early. The name stops at its first NUL byte (SQL text cannot carry one).
// Example: my "t" -> "my ""t""".
std::string xqdb_quote_id(const std::string& name);

}  // namespace xqKIT
