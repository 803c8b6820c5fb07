// The measurements archive: every change of the measured signals (types 1 and 2) in the current
// file "ti.sqlite" and its short-term archive files, older files averaged into long-term files
// ("..arh_long.sqlite", rows with status bit 0x4000), and the history queries of the web
// interface (a header, stored rows in pages, then live values of the asked signals).
//
// Locks: the archive lock before the results lock of the list object; take_result takes only
// the results lock. The listeners and the live ids are guarded by the archive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archives/tm_db.h"
#include "archives/tm_db_list.h"

class tm_dbti;

// The list object of the measurements archive: pending results, listeners and live ids of the
// history queries, and the line formats handed to web clients.
class tm_dbiti : public tm_db_list {
public:
  explicit tm_dbiti(tm_dbti& owner);

  int kind() const override { return 1; }

  // The next page of stored rows of a history query (at most max_rows rows, newest first,
  // written oldest first into out, which they replace), followed by the live lines collected
  // meanwhile. The query read its rows when it started (fill_pages). 0 when the id has no pages
  // waiting, or when the query is live and its stored rows are all delivered; 1 otherwise.
  // When last is given it tells whether this call delivered the last stored rows (the pages
  // of the id are gone afterwards): a query with an end answers 1 for every page, so this is
  // how its reader knows that nothing more comes. Takes the archive lock.
  int next_rows(uint32_t id, std::string& out, int max_rows = 10000, bool* last = nullptr);
  // Ends everything of the id: its result, its pages, its live state and its listeners.
  // Takes the archive lock, then the results lock.
  void drop_result(uint32_t id);

  // ---- Line formats -----------------------------------------------------------------------
  // identifier;type;time;value;status#
  static std::string live_line(const tm_sig* sig, const muDS& v);
  // "INF;" + now + "#"
  static std::string heartbeat_line(int64_t now_ms);
  // The description of a signal in a query's header (current record read by the caller under
  // the calculation lock).
  static std::string description_line(const tm_sig* sig, const muDS& current);
  // "INF;LOG;" + fD1 + ";" + fD2 + ";" + fAC + "#"
  static std::string run_line(int64_t d1, int64_t d2, int64_t ac);
  // identifier;type;time;value;status# of a row as read from the files
  static std::string stored_line(const std::string& ident, const std::string& type,
                                 const std::string& time, const std::string& value,
                                 const std::string& status);
  // The value as a row and a line carry it: the signal's precision; NaN and infinities "0".
  static std::string value_text(const tm_sig* sig, double value);

  // ---- For the archive (archive lock held) --------------------------------------------------
  // Adds (sig, id) unless present; a signal that is not archived is watched live.
  void add_listener(tm_sig* sig, uint32_t id);
  // Removes the id's listeners; a signal watched live stops being watched when no listener of
  // it remains.
  void remove_listeners(uint32_t id);
  void add_live(uint32_t id) { live_.insert(id); }
  bool is_live(uint32_t id) const { return live_.count(id) != 0; }
  // Whether the id listens to anything or is live (a query of the id ran before).
  bool has_state(uint32_t id) const;
  // Appends the line to the result of every id that listens to sig (under the results lock).
  void append_to_listeners(const tm_sig* sig, const std::string& line);
  // Under the results lock: appends the line to every pending result; false when none.
  bool append_heartbeat(const std::string& line);
  // Under the results lock: the pending result of the id becomes text.
  void set_result(uint32_t id, const std::string& text);
  // Under the results lock: removes the id's result.
  void remove_result(uint32_t id);
  size_t listener_count(const tm_sig* sig) const { return listeners_.count(sig); }
  // Resets the duplicate filter of the id's paging.
  void reset_paging(uint32_t id) { paging_.erase(id); }
  // Reads every row of the query's select (at most its limit, newest first) into the id's
  // pages, a row of the same time and identifier from another attached file once. The select
  // is closed afterwards, so that no open read holds the write-ahead log back while a client
  // takes its time to fetch the pages.
  void fill_pages(uint32_t id, xqKIT::xqdb_select_sqlite& sel);
  // Whether the id has pages waiting.
  bool has_pages(uint32_t id) const;

private:
  // The rows of one time already delivered, to skip the same row of another attached file;
  // kept across pages of one query.
  struct page_state {
    bool any = false;
    std::string time;
    std::set<std::string> seen;
    bool ready = false;              // rows read, pages waiting
    std::deque<std::string> lines;   // the stored-row lines, newest first
  };
  tm_dbti& archive_;
  std::multimap<tm_sig*, uint32_t, std::less<>> listeners_;
  std::set<uint32_t> live_;
  std::map<uint32_t, page_state> paging_;
};

class tm_dbti : public tm_db {
public:
  explicit tm_dbti(tm_buff* buff);
  ~tm_dbti() override;

  tm_dbiti& list() { return list_; }

  // Starts a history query: request "limit;from;to;names". 1 when started (the archive is open
  // and names is not empty), else 0. Takes the results lock alone first, then the archive lock.
  int history_query(uint32_t id, const std::string& request);

  // ---- Per-archive operations ---------------------------------------------------------------
  int upgrade(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path) override;
  void prepare_files() override;
  int create_schema(xqKIT::xqdb_base_sqlite& db) override;
  void sync_signals() override;
  void add_run_events() override {}
  void write_snapshot() override;
  void report_disk_free(uint64_t /*bytes*/) override {}
  void write_batch() override;
  void files_changed() override;

  // ---- Long-term files ------------------------------------------------------------------------
  // Compresses the oldest short-term archive files until at most short count - 1 remain.
  void compress_old_files();
  // Compresses one short-term file into its "_long" file. 1 when done; 0 when the file stayed
  // where it was (its rename failed, or the compression failed and was undone). Database
  // errors raise after the undo.
  int compress_file(const std::string& path);

  // ---- Pending pages of a history (archive lock held) ----------------------------------------
  bool has_select(uint32_t id) const { return list_.has_pages(id); }

protected:
  // The name the long-term file of a short-term file gets.
  static std::string long_name(const std::string& path);
  // A name in the folder of path that no file has: folder + tag + unique part + "_" + name of
  // path (so that a leftover tells which file it came from).
  static std::string temporary_name(const std::string& path, const std::string& tag);
  // Puts leftovers of an interrupted compression right: a short-term file under its temporary
  // name goes back to its own name, a partial long-term file is deleted.
  void recover_compression_leftovers();
  // The samples of the attached "dbs" averaged into tMES of db.
  void average_rows(xqKIT::xqdb_base_sqlite& db);

private:
  tm_dbiti list_;
};
