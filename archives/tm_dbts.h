// The events archive ("ts" files, schema version 5): every change of the discrete and command
// signals (every signal type but the measurement types 1 and 2), every acknowledgement of a web
// user and the start and end of every server run, with the journal the web interface reads
// from the files and then live.
//
// tm_dbts is the file side (tm_db) with the per-archive operations: the events schema and
// upgrade, the tSIG rows of the signals, the run events, the snapshot written into a new file
// and the batch writer. Its list object tm_dbits holds the pending results of the web requests
// and answers the journal, the acknowledgements and the users' acknowledgement lists.
//
// Rows: tMES (fID the signal's tSIG id, fDT the value's time in ms, fVL the value, fST the
// status word as a signed 32-bit number, fCV the tUSER id of who set the value, else 0). Every
// value reaches SQL as a bound parameter; fVL is bound as the number its value text reads as.
//
// Event line (live journal and journal answers): nine fields, each followed by ";", then "#":
// identifier; kind (the command flag for signal events, 30 acknowledgement, 31 server run);
// group; description; time (ms); value text (empty for acknowledgements); status (empty for
// acknowledgements); user name; status class name.
//
// Locks: the archive lock (recursive) comes first, the results lock of the list is taken
// inside it (or alone); the calculation lock of the signal buffer may be taken inside the
// archive lock; the buffer's acknowledgement lock is never taken while the archive lock is held.
#pragma once

#include <cstdint>
#include <string>

#include "archives/tm_db.h"
#include "archives/tm_db_list.h"
#include "signals/tm_archive.h"
#include "signals/tm_sig.h"

class tm_dbts;

class tm_dbits : public tm_db_list {
public:
  explicit tm_dbits(tm_dbts& owner);

  int kind() const override { return 0; }

  // The JSON array [[identifier, time], ...] of the newest acknowledgement time of every
  // identifier the user acknowledged, newest first, appended to out; [["cvitALL",0]] when the
  // user has none. 0 (out untouched) when the archive is not open, else 1. Archive lock.
  int user_acks_json(const std::string& user, std::string& out);

  // The journal of events. The id's pending result is (re)made empty first; from then on it
  // receives the live lines. Only a request whose first field is "1" reads the files:
  // "1;limit;from;to;groups;kinds;classes;mask;identifiers;users" (see the implementation for
  // each field). The lines, oldest first, are put in front of out; "#" when none came. 0 when
  // the files were to be read but the archive is not open, else 1.
  int journal_query(uint32_t id, const std::string& request, std::string& out);

  // Removes the id's pending result (archive lock, then results lock).
  void drop_result(uint32_t id);

  // Archives an acknowledgement of the identifier (or "cvitALL" for all) by the user at the
  // current time, rebuilds the user's acknowledgement list of the signal buffer and appends the
  // line to every pending result. 1; database errors (such as a second acknowledgement of the
  // same identifier within the same millisecond) raise xqdb_exception.
  int acknowledge(const std::string& ident, const std::string& user);

  // The tUSER id of the user name: the stored one, else a new one (largest + 1) stored now.
  // The empty name has id 0. Caller holds the archive lock.
  int64_t user_id(const std::string& user);

  // The value text of an event: decimals below 1 the value truncated toward zero (every
  // digit); otherwise rounded half away from zero to the decimals, "%f", and trailing "0"
  // removed (a trailing "." stays). NaN and the infinities give "0".
  static std::string value_text(int decimals, double value);
  // With the signal's precision: 0 for every signal of type 0, else its sigpr.
  static std::string value_text(const tm_sig* sig, double value);
  // The status as it is stored and shown: the 32-bit word read as signed ("%d").
  static std::string status_text(uint32_t status);
  // The event line of a value of the signal set by the user (empty: none).
  static std::string event_line(const tm_sig* sig, const muDS& value, const std::string& user);

  // One tMES insert prepared on the archive's connection for a batch or a snapshot; run()
  // raises xqdb_exception as the connection does (19 for a row of a signal and time that
  // exists). Lives within one use of the archive lock.
  class row_writer {
  public:
    explicit row_writer(xqKIT::xqdb_base_sqlite& db);
    void insert(int64_t id, const muDS& value, const std::string& text, int64_t user_id);

  private:
    xqKIT::xqdb_select_sqlite insert_;
  };
};

class tm_dbts : public tm_db, public i_archive_acks {
public:
  // buff may be null (tests): no signals, no users of the web, no live state signals.
  explicit tm_dbts(tm_buff* buff);
  // Sets the archive stopped and waits for the end of its thread (the thread calls the
  // operations of this class).
  ~tm_dbts() override;

  // ---- Per-archive operations of the file set --------------------------------------------
  int upgrade(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path) override;
  int create_schema(xqKIT::xqdb_base_sqlite& db) override;
  void sync_signals() override;
  // The fixed tSIG rows of the server runs, then the end event of every earlier run (STOP for
  // a closed one, WORK at its last alive time for one that never closed) and the start event
  // of every run of the file, each once.
  void add_run_events() override;
  // Into a new file: the current value of every archived signal of this archive that has
  // received one, the run marked alive, then one batch with duplicate rows not logged.
  void write_snapshot() override;
  // One batch of the queue in one transaction (see the implementation for the failures).
  void write_batch() override;
  // The signal buffer learns that the file set changed (monotonic ns).
  void files_changed() override;

  // ---- Web and signal engine --------------------------------------------------------------
  int user_acks_json(const std::string& user, std::string& out) override;
  int journal_query(uint32_t id, const std::string& request, std::string& out);
  tm_dbits& list() { return list_; }

private:
  friend class tm_dbits;

  // Inserts the rows of the updates whose signals have a tSIG id (id texts read under the
  // calculation lock); with listeners also hands their lines to the pending results. A
  // duplicate row is skipped (logged while the log-constraint flag is set); any other database
  // error raises.
  void write_rows(tm_upd_list& work, bool with_users, bool listeners);

  tm_dbits list_;
};
