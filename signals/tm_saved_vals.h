// Saved values and ranges: the SQLite file "vals.sqlite" that keeps, across restarts, the six
// limits of measurement signals (table tRAN, one row per signal identifier) and single settable
// values of components (table tVAL, one row per key), and the one-time import of the older limit
// file "lim.cfg".
//
// Above: the limit signals (tm_limit_sigs.h) read a signal's limits when the configuration is
// loaded and write them back after a cycle changed them; device components save and read their
// settable values. Below: the database layer (xqdb_sqlite.h). Identifiers and keys are any
// texts and always travel as bound parameters, never inside the SQL text.
//
// A file that cannot be used (not a database, damaged, unreadable) never stops the server: open
// logs the error, renames the file (and its journal) aside so it is kept for inspection, and
// starts an empty store in its place. A store that could not be opened at all stays closed
// until it is opened again (the application reopens the process store at every start): loads
// then find nothing and saves do nothing.
//
// Threads: any thread may call any operation; each statement runs under the store's own lock,
// under which only the log is written. The process store's lock (tm_vals_store,
// tm_vals_store_reopen) comes before the store's own and before the lock of the "lim.cfg"
// import. Database failures after a successful open throw xqdb_exception to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_mutex.h"
#include "foundation/xqdb_sqlite.h"

namespace xqKIT {
class xq_log;
}

class tm_dbvals {
public:
  // log: where open reports what it met; null means the program's main log.
  explicit tm_dbvals(xqKIT::xq_log* log = nullptr);
  virtual ~tm_dbvals();
  tm_dbvals(const tm_dbvals&) = delete;
  tm_dbvals& operator=(const tm_dbvals&) = delete;

  // Opens (or creates) the file and brings its schema up to date: a new file gets journal mode
  // DELETE, the file system's page size, synchronous FULL and user_version 1; tables tRAN and
  // tVAL are created when absent; while user_version is below 2 an old table tLIM is converted
  // into tRAN and dropped, and user_version grows by one (in one transaction). A file that is not
  // a database, fails SQLite's quick check, or cannot be opened or read is logged, renamed to
  // "<path>.bad-YYYYmmdd-HHMMSS" (with "-N" when taken; "-journal", "-wal" and "-shm" files
  // follow it) and replaced by a new empty store. True when the store is open afterwards; false
  // (logged, store closed) when even that failed or the failure was of another kind (busy,
  // locked, disk full), in which case the file is left as it is. open() uses path_vals_sqlite().
  bool open();
  bool open(const std::string& path);
  // close, then open(path), as one step under the store's lock; a failing close is logged and
  // the open goes ahead (it drops the old connection itself).
  bool reopen(const std::string& path);
  // Closes the file (a failure throws xqdb_exception); loads and saves then do nothing.
  void close();
  bool is_open();
  // The file the store was last opened on (empty before the first open).
  std::string path();

  // Writes the six limits (max, upper alarm, upper warning, lower warning, lower alarm, min) of
  // the identifier, each as value_number(v, decimals): the row is rewritten only when a value
  // differs and created when absent. Nothing while the store is closed.
  void save_ranges(const std::string& ident, const double lim[6], int decimals);
  // The same for one value under a key (tVAL): the double form with decimals, the integer form
  // as the whole number.
  void save_value(const std::string& key, double value, int decimals);
  void save_value_int(const std::string& key, int64_t value);
  // The six limits of the identifier into lim; true when a row was found, else lim is left as
  // it is (also while the store is closed).
  bool load_ranges(const std::string& ident, double lim[6]);
  // The value saved under the key; true when found, else value is left as it is.
  bool load_value(const std::string& key, double& value);

  // A number as it is stored: decimals below 1 give the truncated whole number with all its
  // digits (also beyond the 64-bit range); otherwise the value rounded to that many decimals,
  // printed with "%f", trailing zeros and then a trailing point removed. A value that is not
  // finite gives "0". 12.5 with 2 -> "12.5", 3 with 2 -> "3", 12.9 with 0 -> "12".
  static std::string value_text(double value, int decimals);
  // The number that value_text writes, as the double that is bound into the statements.
  static double value_number(double value, int decimals);

private:
  // Open and schema steps; any failure throws xqdb_exception and may leave the file open.
  void open_schema(const std::string& path);
  // Renames the file and its companions aside; false (logged) when the rename failed.
  bool set_aside(const std::string& path);
  void write_value(const std::string& key, double number);
  xqKIT::xq_log& log();

  xqKIT::xqdb_base_sqlite db_;
  xqKIT::xq_mutex lock_;
  xqKIT::xq_log* log_;
};

// Imports the older limit file into the store. Its keys are a level prefix ("_AM_", "_WM_",
// "_wm_" or "_am_") followed by a signal identifier; for each identifier, in sorted key order,
// the four values (atof; 0.0 when missing) become the row (10 x AM, AM, WM, wm, am, 10 x am),
// saved with 6 decimals; a key with another prefix is dropped. The file is deleted afterwards.
// Returns the number of identifiers saved; 0 when the file does not exist. When the store is
// closed, the file cannot be read, a save fails or the file cannot be deleted, the failure is
// logged, the file stays for the next start, and the result is -1.
int tm_lim_cfg_import(tm_dbvals& store, const std::string& path, xqKIT::xq_log* log = nullptr);
// tm_lim_cfg_import of path_lim_cfg() the first time it succeeds (or finds no file) in the
// process; later calls do nothing and return 0.
int tm_lim_cfg_import_once(tm_dbvals& store, xqKIT::xq_log* log = nullptr);

// The store of the process, shared by every signal buffer and component: opened at
// path_vals_sqlite() on first use, when "lim.cfg" is also imported once. Any thread.
tm_dbvals& tm_vals_store();
// Closes the process store and opens path_vals_sqlite() again (importing "lim.cfg" when that
// has not succeeded yet in the process). The application calls it at every start, before its
// configuration is loaded, so that an open that failed at an earlier start (busy, locked, disk
// full) is tried again and a file replaced on disk is taken. The store's lock is held from the
// close to the end of the open, so a concurrent load or save waits for the new file instead of
// meeting a closed store. True when the store is open afterwards (failures are logged).
bool tm_vals_store_reopen();
// Closes the process store; the next tm_vals_store() opens path_vals_sqlite() anew. For tests
// that place a new installation, and for the end of the process.
void tm_vals_store_close();
