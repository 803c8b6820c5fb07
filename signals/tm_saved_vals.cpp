// Saved values and ranges in "vals.sqlite", and the import of "lim.cfg".
#include "signals/tm_saved_vals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// SQLite primary result codes that mean the file itself cannot serve as the store: an I/O
// error while reading it, a damaged image, a file that cannot be opened, and not a database.
constexpr int sqlite_ioerr = 10;
constexpr int sqlite_corrupt = 11;
constexpr int sqlite_cantopen = 14;
constexpr int sqlite_notadb = 26;

bool file_unusable(int code) {
  const int primary = code & 0xff;
  return primary == sqlite_ioerr || primary == sqlite_corrupt || primary == sqlite_cantopen ||
         primary == sqlite_notadb;
}

const char* const ranges_columns =
    "fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, fhLim double NOT NULL, "
    "flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT NULL";
const char* const values_columns = "fVR varchar NOT NULL, fVL double NOT NULL";

// Old files kept four limits; the outer two are derived from the alarm limits.
const char* const convert_old_limits =
    "INSERT INTO tRAN SELECT fVR, fL0*10, fL0, fL1, fL2, fL3, fL3*10 FROM tLIM";

// The companions SQLite keeps beside a database. A hot journal left behind would be played back
// into a new file of the same name, so they move together with a damaged file.
const char* const companions[] = {"-journal", "-wal", "-shm"};

// A name beside path that no file holds yet: path + ".bad-" + the local time, with "-N" after it
// when a file of that second already exists.
std::string aside_name(const std::string& path) {
  const std::string base = path + ".bad-" + dt_frm("%Y%m%d-%H%M%S", xq_time_ms());
  std::string name = base;
  for (int n = 1; n < 1000 && (xq_file_exists(name) || xq_dir_exists(name)); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------

tm_dbvals::tm_dbvals(xq_log* log) : log_(log) {}

tm_dbvals::~tm_dbvals() {
  xq_mutex_guard g(lock_);
  try {
    db_.close();
  } catch (const std::exception&) {
    // A close failure at the end has nobody left to tell.
  }
}

xq_log& tm_dbvals::log() { return log_ != nullptr ? *log_ : xq_log_main(); }

// ---- Open --------------------------------------------------------------------------------

bool tm_dbvals::open() { return open(path_vals_sqlite()); }

bool tm_dbvals::open(const std::string& path) {
  xq_mutex_guard g(lock_);
  // One attempt: on a failure the file is closed again, the fault logged and its code kept.
  int code = 0;
  auto attempt = [&]() {
    try {
      open_schema(path);
      return true;
    } catch (const xqdb_exception& e) {
      try {
        db_.close();
      } catch (const std::exception&) {
      }
      log().err(std::string("vals.sqlite: ") + e.what());
      code = e.code();
      return false;
    }
  };
  if (attempt()) return true;
  const bool present = xq_file_exists(path) || xq_dir_exists(path);
  if (!present || !file_unusable(code)) return false;
  // The file itself is the fault: keep it aside for inspection and start anew, so the server
  // starts with empty saved values instead of failing at every start.
  if (!set_aside(path) || !attempt()) return false;
  log().war("vals.sqlite: started with an empty store " + path);
  return true;
}

bool tm_dbvals::reopen(const std::string& path) {
  xq_mutex_guard g(lock_);
  try {
    db_.close();
  } catch (const std::exception& e) {
    log().err(std::string("vals.sqlite: ") + e.what());
  }
  return open(path);
}

void tm_dbvals::open_schema(const std::string& path) {
  const bool existed = xq_file_exists(path);
  db_.open(path);
  if (existed) {
    // A damaged page would otherwise surface later, in the middle of a load or a save.
    xqdb_select_sqlite check(&db_);
    check.open("PRAGMA quick_check;");
    const std::string verdict = check.eof() ? std::string() : check.get_string(0);
    check.close();
    if (verdict != "ok") {
      throw xqdb_exception("quick_check of " + path + ": " + verdict, sqlite_corrupt);
    }
  } else {
    db_.journal_delete();
    db_.pragma_page_size(path);
    db_.synchronous_full();
    db_.pragma_user_version(1);
  }
  db_.create_table("tRAN", ranges_columns, "fVR");
  db_.create_table("tVAL", values_columns, "fVR");
  const int version = db_.user_version();
  if (version >= 2) return;
  // One transaction: a conversion cut short (power loss between the copy and the drop) must not
  // copy the same rows again at the next start and fail on their keys for ever.
  db_.exec("BEGIN");
  try {
    if (db_.table_exists("tLIM")) {
      db_.exec(convert_old_limits);
      db_.exec("DROP TABLE tLIM");
    }
    db_.pragma_user_version(version + 1);
    db_.exec("COMMIT");
  } catch (const xqdb_exception&) {
    try {
      db_.exec("ROLLBACK");
    } catch (const xqdb_exception&) {
    }
    throw;
  }
}

bool tm_dbvals::set_aside(const std::string& path) {
  const std::string target = aside_name(path);
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    log().err("vals.sqlite: cannot move " + path + " to " + target + ": " + xq_strerror(errno));
    return false;
  }
  log().err("vals.sqlite: unusable file moved to " + target);
  for (const char* suffix : companions) {
    const std::string from = path + suffix;
    if (!xq_file_exists(from)) continue;
    const std::string to = target + suffix;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      // Left in place it would be taken for the new file's journal: remove it instead.
      log().err("vals.sqlite: cannot move " + from + ": " + xq_strerror(errno));
      std::remove(from.c_str());
    }
  }
  return true;
}

void tm_dbvals::close() {
  xq_mutex_guard g(lock_);
  db_.close();
}

bool tm_dbvals::is_open() {
  xq_mutex_guard g(lock_);
  return db_.is_open();
}

std::string tm_dbvals::path() {
  xq_mutex_guard g(lock_);
  return db_.file_name();
}

// ---- Values ------------------------------------------------------------------------------

std::string tm_dbvals::value_text(double value, int decimals) {
  // A whole number beyond the 64-bit range is written with all its digits, so that the number
  // bound into the statements is the value itself.
  return xq_decimal_text(value, decimals, xq_whole_range::every_digit);
}

double tm_dbvals::value_number(double value, int decimals) {
  return std::strtod(value_text(value, decimals).c_str(), nullptr);
}

void tm_dbvals::save_ranges(const std::string& ident, const double lim[6], int decimals) {
  double v[6];
  for (int i = 0; i < 6; ++i) v[i] = value_number(lim[i], decimals);
  xq_mutex_guard g(lock_);
  if (!db_.is_open()) return;
  xqdb_select_sqlite q(&db_);
  q.prepare(
      "UPDATE tRAN SET fMAX=?1,fhhLim=?2,fhLim=?3,flLim=?4,fllLim=?5,fMIN=?6 WHERE fVR=?7 and "
      "(fMAX<>?1 or fhhLim<>?2 or fhLim<>?3 or flLim<>?4 or fllLim<>?5 or fMIN<>?6)");
  for (int i = 0; i < 6; ++i) q.bind_double(i + 1, v[i]);
  q.bind_text(7, ident);
  q.run();
  q.prepare("INSERT OR IGNORE INTO tRAN VALUES(?1,?2,?3,?4,?5,?6,?7)");
  q.bind_text(1, ident);
  for (int i = 0; i < 6; ++i) q.bind_double(i + 2, v[i]);
  q.run();
}

void tm_dbvals::save_value(const std::string& key, double value, int decimals) {
  write_value(key, value_number(value, decimals));
}

void tm_dbvals::save_value_int(const std::string& key, int64_t value) {
  write_value(key, static_cast<double>(value));
}

void tm_dbvals::write_value(const std::string& key, double number) {
  xq_mutex_guard g(lock_);
  if (!db_.is_open()) return;
  xqdb_select_sqlite q(&db_);
  q.prepare("UPDATE tVAL SET fVL=?1 WHERE fVR=?2 and fVL<>?1");
  q.bind_double(1, number);
  q.bind_text(2, key);
  q.run();
  q.prepare("INSERT OR IGNORE INTO tVAL VALUES(?1,?2)");
  q.bind_text(1, key);
  q.bind_double(2, number);
  q.run();
}

bool tm_dbvals::load_ranges(const std::string& ident, double lim[6]) {
  xq_mutex_guard g(lock_);
  if (!db_.is_open()) return false;
  xqdb_select_sqlite q(&db_);
  q.prepare("SELECT fMAX,fhhLim,fhLim,flLim,fllLim,fMIN FROM tRAN WHERE fVR=?1");
  q.bind_text(1, ident);
  q.next();
  if (q.eof()) return false;
  for (int i = 0; i < 6; ++i) lim[i] = q.get_double(i);
  return true;
}

bool tm_dbvals::load_value(const std::string& key, double& value) {
  xq_mutex_guard g(lock_);
  if (!db_.is_open()) return false;
  xqdb_select_sqlite q(&db_);
  q.prepare("SELECT fVL FROM tVAL WHERE fVR=?1");
  q.bind_text(1, key);
  q.next();
  if (q.eof()) return false;
  value = q.get_double(0);
  return true;
}

// ---- The old limit file --------------------------------------------------------------------

int tm_lim_cfg_import(tm_dbvals& store, const std::string& path, xq_log* log) {
  xq_log& out = log != nullptr ? *log : xq_log_main();
  if (!xq_file_exists(path)) return 0;
  if (!store.is_open()) {
    out.err("lim.cfg: not imported, the store vals.sqlite is not open");
    return -1;
  }
  // The settings-file format, parsed from the whole text: its map keeps the keys sorted, and
  // they are consumed in that order.
  std::string text;
  if (xq_file_read_str(path, text) <= 0 && xq_file_size(path) != 0) {
    out.err("lim.cfg: cannot read " + path + ": " + xq_strerror(errno));
    return -1;
  }
  xq_str_map keys;
  xq_cfg_parse(text, keys);
  static const char* const prefixes[4] = {"_AM_", "_WM_", "_wm_", "_am_"};
  int saved = 0;
  try {
    while (!keys.empty()) {
      const std::string first = keys.begin()->first;
      const std::string ident = first.size() > 4 ? first.substr(4) : std::string();
      double v[4] = {0.0, 0.0, 0.0, 0.0};
      for (int i = 0; i < 4; ++i) {
        const auto it = keys.find(prefixes[i] + ident);
        if (it == keys.end()) continue;
        v[i] = std::atof(it->second.c_str());
        keys.erase(it);
      }
      keys.erase(first);
      const double lim[6] = {10.0 * v[0], v[0], v[1], v[2], v[3], 10.0 * v[3]};
      store.save_ranges(ident, lim, 6);
      ++saved;
    }
  } catch (const xqdb_exception& e) {
    out.err(std::string("lim.cfg: import failed: ") + e.what());
    return -1;
  }
  if (std::remove(path.c_str()) != 0) {
    out.err("lim.cfg: cannot delete " + path + ": " + xq_strerror(errno));
    return -1;
  }
  out.mes("lim.cfg: " + std::to_string(saved) + " limit sets moved to vals.sqlite");
  return saved;
}

namespace {
xq_mutex& import_lock() {
  static xq_mutex lock;
  return lock;
}
bool g_lim_cfg_done = false;  // import_lock
}  // namespace

int tm_lim_cfg_import_once(tm_dbvals& store, xq_log* log) {
  xq_mutex_guard g(import_lock());
  if (g_lim_cfg_done) return 0;
  const int result = tm_lim_cfg_import(store, path_lim_cfg(), log);
  if (result >= 0) g_lim_cfg_done = true;
  return result;
}

// ---- The process store -----------------------------------------------------------------------

namespace {
xq_mutex& store_lock() {
  static xq_mutex lock;
  return lock;
}
tm_dbvals& store_object() {
  static tm_dbvals store;
  return store;
}
bool g_store_tried = false;  // store_lock
}  // namespace

tm_dbvals& tm_vals_store() {
  xq_mutex_guard g(store_lock());
  tm_dbvals& store = store_object();
  if (!g_store_tried) {
    g_store_tried = true;
    if (store.open()) tm_lim_cfg_import_once(store);
  }
  return store;
}

bool tm_vals_store_reopen() {
  xq_mutex_guard g(store_lock());
  tm_dbvals& store = store_object();
  g_store_tried = true;
  const bool opened = store.reopen(path_vals_sqlite());
  if (opened) tm_lim_cfg_import_once(store);
  return opened;
}

void tm_vals_store_close() {
  xq_mutex_guard g(store_lock());
  store_object().close();
  g_store_tried = false;
}
