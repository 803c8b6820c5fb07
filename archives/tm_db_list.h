// The list object of an archive: what the events and the measurements archive do with the
// signals of the buffer (their tSIG rows and archive records, the rows of a batch and of a
// snapshot) and the pending results of the web requests that read from the archive (a text per
// request id, to which live lines are appended while the request lives).
//
// Locks: the results lock guards only the results; an operation that also needs the archive
// takes the archive lock first.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/xq_mutex.h"
#include "foundation/xqdb_sqlite.h"
#include "signals/tm_sig.h"

class tm_db;
class tm_buff;

class tm_db_list {
public:
  explicit tm_db_list(tm_db& owner);
  virtual ~tm_db_list();
  tm_db_list(const tm_db_list&) = delete;
  tm_db_list& operator=(const tm_db_list&) = delete;

  // 0 events, 1 measurements.
  virtual int kind() const = 0;

  tm_db& owner() { return owner_; }
  xqKIT::xqdb_base_sqlite& database();
  // The owner's signal buffer (null in tests without one).
  tm_buff* buff();

  // Whether the signal's records belong to this list's archive (types 1 and 2 to the
  // measurements archive, every other type to the events archive).
  bool own_signal(const tm_sig* sig) const;

  // The tSIG rows of the configured signals (at every opening of a file): every archived
  // signal of this archive, in identifier order, gets the id of its newest tSIG row when that
  // row still has its type, group and description, else a new row; its archive record holds
  // the id text afterwards. One transaction. Runs under the archive lock.
  void sync_signals();
  // The tSIG id of the signal's archive record as a number; 0 when the record is missing or
  // empty (a signal that is only watched live).
  static int64_t record_id(const tm_sig* sig);

  // ---- Pending results ----------------------------------------------------------------------
  xqKIT::xq_mutex& results_lock() { return results_lock_; }
  // Under the results lock: 0 when the id has no pending result; else 1, and the pending text
  // (when there is any) is moved into out, which it replaces.
  int take_result(uint32_t id, std::string& out);
  // Under the results lock: true when no result is pending.
  bool has_no_results();
  // Under the results lock: the text appended to every pending result.
  void append_to_results(const std::string& text);
  // Under the results lock: creates the id's result when missing and empties it.
  void reset_result(uint32_t id);

protected:
  tm_db& owner_;
  xqKIT::xq_mutex results_lock_;
  std::map<uint32_t, std::string> results_;
};
