// What the signal engine asks of its two archives (events and measurements).
//
// The archives are their own subsystem; the buffer holds them through this interface, owns them
// once installed and deletes them after set_stopped. Every operation locks inside the archive
// (the archive's own lock, never held by the buffer): the buffer calls them without holding any
// of its locks. Reads run on the caller's thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "signals/tm_sig.h"

class tm_buff;

namespace xqKIT {
class xq_cfg;
class i_backupdb_progress;
}  // namespace xqKIT

// A range read: the signal's stored records with start <= time <= stop, ascending time.
struct tm_range_request {
  std::string name;          // the signal's identifier
  int64_t start = 0;         // ms since 1970
  int64_t stop = 0;
  int32_t max_count = 0;     // largest number of values wanted
  tm_sig* sig = nullptr;     // set by tm_queue::read_archive_range
  std::list<muDS> values;    // filled by the archive: at most max_count + 1 records
};

class i_archive {
public:
  virtual ~i_archive() = default;

  // Opens the files, starts the writer thread and clears the stopped flag.
  virtual void start(xqKIT::xq_cfg& all_cfg) = 0;
  // The stopped flag (set at construction, cleared by start).
  virtual bool is_stopped() = 0;
  // Sets the stopped flag; the writer thread then ends.
  virtual void set_stopped() = 0;
  // Splices the list behind the write queue under the archive's queue lock (the list is empty
  // afterwards). Records still carrying st_never are not stored.
  virtual void append_queue(tm_upd_list& list) = 0;
  // The system signals the archive writes itself; null: none.
  virtual void set_sig_disk_free(tm_sig* sig) = 0;
  virtual void set_sig_state(tm_sig* sig) = 0;
  virtual void set_sig_size(tm_sig* sig) = 0;
  // Fills req.values; 1 when more records remain than req.max_count, else 0.
  virtual int read_range(tm_range_request& req) = 0;
  // The newest stored record at or before ms (last) or the oldest at or after (first);
  // non-zero when found.
  virtual int last_value(tm_sig* sig, int64_t ms, muDS& out) = 0;
  virtual int first_value(tm_sig* sig, int64_t ms, muDS& out) = 0;
  // Copies one archive file (online backup while the archive is open); an error text, empty on
  // success.
  virtual std::string copy_file(const std::string& source, const std::string& target,
                                xqKIT::i_backupdb_progress* progress) = 0;
  // Appends the paths of the archive's files, oldest first, the current one last.
  virtual void list_files(std::list<std::string>& out) = 0;
};

// The acknowledgement part of the events archive.
class i_archive_acks {
public:
  virtual ~i_archive_acks() = default;
  // Appends a JSON array [[signal, time], ...] of the user's latest acknowledgements, newest
  // first; non-zero when the archive is open (0 leaves the text alone).
  virtual int user_acks_json(const std::string& user, std::string& out) = 0;
};

// Makes the two archives of a buffer: the archive subsystem gives one to the buffer at its
// construction (tm_buff_links), tests give doubles. Called by START in work mode while no
// engine thread runs. A factory that leaves the pointers null: the buffer runs without archives.
// The caller owns what it makes; acks is the events archive's acknowledgement part (not owned
// separately).
class i_archive_factory {
public:
  virtual ~i_archive_factory() = default;
  virtual void make(tm_buff& buff, i_archive*& events, i_archive_acks*& acks,
                    i_archive*& measures) = 0;
};
