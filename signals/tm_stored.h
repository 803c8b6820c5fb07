// The stored signal table: the SQLite files that carry the signals of a buffer across a restart
// ("sigs.sqlite", written at every stop in work mode and on a standby, read back and deleted at
// the next start) and across a power loss (the memory copy "sigs_mem.sqlite", which follows the
// frozen and "vlmem" signals after every cycle).
//
// Above: the signal engine (tm_engine.h) calls tm_stored_table through i_engine_store: restore
// inside START, write_all inside STOP, write_kept on the calculation thread. Below: the database
// layer (xqdb_sqlite.h) and the path functions (tm_paths.h). Identifiers and expression texts
// travel only as bound parameters; the SQL texts are the program's own constants.
//
// The stop writer builds the new table in "sigs_create.sqlite", forces it onto the device and
// renames it over "sigs.sqlite", so a crash or a failed rename leaves either the old table or
// the new one, never neither and never half of one. A source that cannot be read at start is
// kept for another attempt or for inspection; only a source that was read is deleted.
//
// Ownership: signals are the buffer's and are only named here; the memory copy connection is
// owned by the table object and stays open from its first use until the object goes.
// Threads: restore and write_all run while no engine thread runs; write_kept runs on the
// calculation thread, the only user of the memory copy connection while the engine works.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "signals/tm_engine.h"
#include "signals/tm_sig.h"
#include "signals/tm_sig_index.h"
#include "foundation/xqdb_sqlite.h"

class tm_buff;

// The statement that creates the one table of every stored signal file.
extern const char* const tm_sig_store_schema;

// A connection that stays open for the life of its owner (the memory copy), and the settings a
// new file on it is created with.
struct tm_sig_store_link {
  xqKIT::xqdb_base_sqlite* db;  // not owned
  bool wal;                     // journal WAL; else DELETE with a 409 600-byte journal limit
  bool sync_normal;             // synchronous NORMAL instead of FULL while the file is in WAL
};

// Writes rows for the signals of the map into the file at path. Every signal of the map loses
// its old rows first when the file existed (so a signal of excluded disappears from it); then
// every signal of the map in identifier order that has a time, is not excluded and is not
// command-driven (sig_flag_cmd_driven) gets one row, all in one transaction.
// link null: a private connection, closed before the return; a new file gets journal OFF.
// link given: its connection is used and left open (opened on path when it is not yet); a new
// file gets the link's journal and synchronisation.
// A new file also gets the file system's page size, user_version 1 and the table.
// Database failures throw xqdb_exception; the transaction is then rolled back, so a link's
// connection stays usable. Signals: the buffer's identifier index or a map of identifier to
// signal (the two kinds written; both walk in identifier order).
template <class Signals>
void write_sig_store(const Signals& signals, const std::string& path,
                     const std::set<tm_sig*>& excluded, const tm_sig_store_link* link);

// A value as the stored table writes it: NaN and the infinities give "0"; decimals below 1 the
// value truncated to an integer (saturating at the 64-bit range); otherwise rounded to decimals,
// trailing zeros and a trailing "." removed ((2, 2.5) -> "2.5", (3, 1.0) -> "1").
std::string tm_stored_value_text(int decimals, double value);

class tm_stored_table : public i_engine_store {
public:
  // Messages go to the buffer's log (the program's main log when it has none).
  explicit tm_stored_table(tm_buff& buff);
  ~tm_stored_table() override;
  tm_stored_table(const tm_stored_table&) = delete;
  tm_stored_table& operator=(const tm_stored_table&) = delete;

  // i_engine_store. restore: read_sig_store, then init_memory_copy; failures are logged.
  void restore(tm_sig_set& dirty, bool db_wal, bool db_normal) override;
  // write_signals; a database failure propagates to the caller.
  void write_all() override;
  // write_kept_values; never throws: a failure is logged once per distinct message.
  void write_kept(const std::map<std::string, tm_sig*>& keep,
                  const std::set<tm_sig*>& released) override;

  // The stop writer: every signal but the calendar and system signals into "sigs_create.sqlite",
  // forced onto the device and renamed over "sigs.sqlite". A failed sync or rename is logged;
  // "sigs.sqlite" (when there was one) and "sigs_create.sqlite" both stay as they are then.
  void write_signals();
  // The restore of the signals from the stored table; see the implementation for the rules.
  // Database failures are logged and end the reading of the file; the rows read stay applied.
  void read_sig_store(tm_sig_set& dirty);
  // The memory copy's set-up after the restore: the "vlmem" and frozen signals into it.
  // Database failures throw xqdb_exception.
  void init_memory_copy();
  // The kept signals into the memory copy, the released ones taken out of it. Database failures
  // throw xqdb_exception (the memory copy connection stays usable).
  void write_kept_values(const std::map<std::string, tm_sig*>& keep,
                         const std::set<tm_sig*>& released);

  // The settings of the memory copy ("DB_WAL", "DB_NORMAL"); init_memory_copy may switch the
  // write-ahead log off for this buffer.
  void set_db_settings(bool db_wal, bool db_normal);
  bool db_wal() const { return db_wal_; }
  bool db_normal() const { return db_normal_; }
  xqKIT::xqdb_base_sqlite& memory_copy() { return mem_; }

  // Forgets that a restore ran in this process, so the next one counts as the first (tests).
  static void reset_first_restore();

private:
  // False when a database failure ended the reading.
  bool read_source(const std::string& path, tm_sig_set& dirty, int64_t now_ms, int64_t age_s);
  tm_sig_store_link mem_link();

  tm_buff& buff_;
  xqKIT::xqdb_base_sqlite mem_;
  bool db_wal_ = true;
  bool db_normal_ = true;
  std::string kept_error_;  // the last failure of write_kept, logged once
};
