// The folder cleaner: keeps the regular files directly in one folder within a file count and a
// total size by deleting the first files in path order (the disturbance records of the IEC
// 60870-5-103 stations are its main user), the reading of the disturbance-folder limits
// from "all.cfg", and the one process-wide holder of the disturbance folder's cleaner.
//
// A cleaner is configured once; each pass runs alone, on a thread of the cleaner's group when it
// has one, else in the caller; passes asked for while one runs are dropped. The cleaner's lock
// guards its limits, its running flag and its flag of a pass owed to lowered limits; nobody
// waits for a pass while holding it. The log and the group are not owned and must outlive
// the cleaner. Deletion failures are not reported (a file whose removal failed still counts).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "foundation/xq_mutex.h"

namespace xqKIT {
class xq_cfg;
class xq_log;
class xq_thread_registry;
}  // namespace xqKIT

class dir_cleaner {
public:
  // What configure copies into the cleaner, in this order.
  struct t_settings {
    int32_t size_limit = 0;   // bytes; below 1 the cleaner counts as not configured
    int32_t count_limit = 0;  // files
    std::string folder;       // with its trailing "/"
    std::string mask;         // shell wildcard of the file names
    xqKIT::xq_log* log = nullptr;
    xqKIT::xq_thread_registry* group = nullptr;
  };

  dir_cleaner() = default;
  // Waits in steps of 100 ms until a running pass has finished, so a pass thread never outlives
  // the cleaner it works for.
  ~dir_cleaner();
  dir_cleaner(const dir_cleaner&) = delete;
  dir_cleaner& operator=(const dir_cleaner&) = delete;

  // Only while not configured (size limit below 1): copies the settings and starts a pass.
  // Later calls change nothing.
  void configure(const t_settings& settings);
  // Sets both limits at once, without waiting for a running pass. When either limit went down a
  // pass with the new limits follows: started here when none runs, else run by the running pass
  // right after its own (which began with the old limits).
  void set_limits(int32_t size_limit, int32_t count_limit);
  // Under the lock: nothing while a pass runs; else marks running and runs pass on a new thread
  // of the group (xq_thread_registry::start), or in the caller without a group.
  void start();
  // One clean-up pass (see the implementation), then one more while lowered limits asked for it
  // meanwhile; clears the running flag at its end.
  void pass();

  int32_t size_limit() const;
  int32_t count_limit() const;
  bool running() const;

private:
  static void* thread_main(void* self);
  // Deletes the files from the first one up to (not including) stop, removes them from files and
  // returns their number.
  static int delete_front(std::set<std::string>& files, std::set<std::string>::iterator stop);
  // The clean-up itself with the limits of its start.
  void clean_once();
  void wait_idle() const;

  int32_t size_limit_ = 0;
  int32_t count_limit_ = 0;
  std::string folder_;
  std::string mask_;
  xqKIT::xq_log* log_ = nullptr;
  xqKIT::xq_thread_registry* group_ = nullptr;
  mutable xqKIT::xq_mutex lock_;
  uint8_t running_ = 0;
  uint8_t again_ = 0;  // limits went down during the running pass: it cleans once more
};

// Reads "DIS_FILE_COUNT" (default 100) and "DIS_DIR_SIZE" (megabytes, default 100) from cfg, or
// from a private settings object on path_all_cfg when cfg is null, with the store flag. A count
// below 8 becomes 8 and a size of 0 or less becomes 1, both written back; the file is saved.
// count_out is twice the count; size_out is the size in bytes (at most 2^31 - 1), or 1 byte
// while the databases are in the temporary folder.
void read_dis_limits(xqKIT::xq_cfg* cfg, int32_t& size_out, int32_t& count_out);

// ---- The disturbance folder's cleaner --------------------------------------------------------
// The application owns the cleaner of the disturbance folder; the IEC 103 stations ask it for
// passes and the web server gives it new limits. They reach it only through this holder, whose
// lock is held over every call made through it, so the owner that clears the holder before
// deleting its cleaner never deletes it under a caller. No call made through it waits for a
// running pass (the application's cleaner has a group, so a pass never runs in the caller).
//
// Hands the cleaner to the holder (null clears it). Waits for a call through the holder that is
// in progress; afterwards no caller reaches the previous cleaner any more.
void dis_cleaner_set(dir_cleaner* cleaner);
// Whether a cleaner is held (for tests and logs; it may change right after the answer).
bool dis_cleaner_held();
// One pass of the held cleaner (dir_cleaner::start); false when none is held.
bool dis_cleaner_start();
// Reads the limits again from "all.cfg" (read_dis_limits, which also writes the corrected
// values back) and gives them to the held cleaner (dir_cleaner::set_limits, which does not wait
// for a running pass). The file is read also without a cleaner. false when "all.cfg" exists but
// could not be read: the default limits may lie below the configured ones, so the cleaner is
// left as it is and nothing is written; true otherwise, a cleaner held or not. Logs nothing.
bool dis_cleaner_reload_limits();
