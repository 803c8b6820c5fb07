// The archive file set: see tm_db.h.
#include "archives/tm_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {

// Indexed by the reason given to rotation_name; own_file_name compares and skips exactly three
// characters, so each entry must keep that length.
const char* const kReasons[] = {"arh", "err", "old"};
// Fixed width with the year first, so within a century comparing two stamps as text also compares
// their times.
const char* const kStampFormat = "%y%m%d%H%M%S";
constexpr size_t kStampLen = 12;
constexpr int kMaxAttached = 120;

// Process-wide state: the page size and the paths already checked for integrity.
xq_mutex& process_lock() {
  static xq_mutex m;
  return m;
}
// Zero means not determined yet; the first tm_db of the process fills it in under process_lock.
int g_page_size = 0;
std::set<std::string>& checked_paths() {
  static std::set<std::string> s;
  return s;
}

// The length is tested first, so a short name gives false instead of an index past its end.
bool all_digits(const std::string& s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The local time of a 12-digit stamp "%y%m%d%H%M%S" in ms; 0 when it is not a valid time.
int64_t stamp_time(const std::string& stamp) {
  if (!all_digits(stamp, 0, kStampLen)) return 0;
  auto two = [&](size_t i) { return (stamp[i] - '0') * 10 + (stamp[i + 1] - '0'); };
  struct tm t = {};
  t.tm_year = 100 + two(0);
  t.tm_mon = two(2) - 1;
  t.tm_mday = two(4);
  t.tm_hour = two(6);
  t.tm_min = two(8);
  t.tm_sec = two(10);
  // Lets mktime decide whether daylight saving applies on that date, as the stamp does not record
  // it.
  t.tm_isdst = -1;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 60)
    return 0;
  const time_t s = mktime(&t);
  return s == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(s) * 1000;
}

// The 12-digit time stamp right after the prefix when it is a valid local time, else "".
std::string sound_stamp(const std::string& name, const std::string& prefix) {
  // With the prefix "ts", "ts210101000000arh.sqlite" gives "210101000000", while month 13 or a
  // shorter digit run gives "".
  if (!all_digits(name, prefix.size(), kStampLen)) return std::string();
  std::string stamp = name.substr(prefix.size(), kStampLen);
  return stamp_time(stamp) > 0 ? stamp : std::string();
}

// True for errors that speak of locks, space, memory or access rather than of the file's content;
// recover_after_error then reopens without an integrity check. The mask reduces an extended SQLite
// code to its primary one: 266 & 0xff is 10, SQLITE_IOERR.
bool transient_code(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ============================================================================================
// tm_dbi
// ============================================================================================

tm_dbi::tm_dbi(tm_buff* buff, int kind)
    : buff_(buff), kind_text_(kind == 0 ? "ts" : "ti"), kind_(kind),
      thread_pause_(kind == 0 ? 100 : 500) {}

// A derived destructor runs before this one, so tm_db has already dropped its statements and
// closed the database when the map is cleared here.
tm_dbi::~tm_dbi() {
  xq_mutex_guard g(lock_);
  stopped_ = 1;
  selects_.clear();
}

void tm_dbi::start(xq_cfg& /*all_cfg*/) {}

bool tm_dbi::is_stopped() {
  xq_mutex_guard g(lock_);
  return stopped_ != 0;
}

void tm_dbi::set_stopped() {
  xq_mutex_guard g(lock_);
  stopped_ = 1;
}

// Empties the given list by moving nodes, without copying records: what fits goes to the queue,
// the rest ends in the local list. With a limit of 100, 98 queued and 5 arriving, the first 2 are
// queued and 3 are counted as dropped.
void tm_dbi::append_queue(tm_upd_list& list) {
  tm_upd_list over;
  // A record that still carries st_never holds no received value: it is not stored.
  for (auto it = list.begin(); it != list.end();) {
    // Taken before the splice, because afterwards the iterator belongs to the other list and
    // stepping it would leave this one.
    auto next = std::next(it);
    if ((it->val.status & st_never) != 0) over.splice(over.end(), list, it);
    it = next;
  }
  {
    xq_mutex_guard g(queue_lock_);
    // The comparison guards the unsigned subtraction: set_queue_limit may have put the limit below
    // the present queue size, and the difference would then wrap to a huge room.
    const size_t room = queue_.size() < queue_limit_ ? queue_limit_ - queue_.size() : 0;
    if (list.size() > room) {
      // The oldest records are kept: they are what the archive lacks first.
      auto cut = list.begin();
      std::advance(cut, static_cast<std::ptrdiff_t>(room));
      // The records set aside for st_never are already in this list; subtracting them keeps them
      // out of the dropped count.
      const size_t before = over.size();
      over.splice(over.end(), list, cut, list.end());
      dropped_ += over.size() - before;
    }
    queue_.splice(queue_.end(), list);
  }
  // The dropped nodes go back to the pool outside the queue lock.
}

// Lowering the limit discards nothing already queued; append_queue merely finds no room until
// take_queue empties the queue.
void tm_dbi::set_queue_limit(size_t n) {
  xq_mutex_guard g(queue_lock_);
  queue_limit_ = n;
}

size_t tm_dbi::queue_limit() {
  xq_mutex_guard g(queue_lock_);
  return queue_limit_;
}

uint64_t tm_dbi::dropped_records() {
  xq_mutex_guard g(queue_lock_);
  return dropped_;
}

// Reports only the records dropped since the last call, by moving dropped_reported_ up to the
// total. The message is written after the queue lock is released, so logging does not hold up
// append_queue.
void tm_dbi::report_dropped() {
  uint64_t n;
  {
    xq_mutex_guard g(queue_lock_);
    n = dropped_ - dropped_reported_;
    dropped_reported_ = dropped_;
  }
  if (n > 0)
    log_err("очередь записи переполнена (" + std::to_string(queue_limit()) +
            " значений): не записано значений: " + std::to_string(n));
}

// Appends the whole queue to the caller's list in one splice and leaves the queue empty, so the
// lock is held only briefly.
void tm_dbi::take_queue(tm_upd_list& out) {
  xq_mutex_guard g(queue_lock_);
  out.splice(out.end(), queue_);
}


void tm_dbi::log_err(const std::string& text) { log_.err(log_prefix_ + text); }
void tm_dbi::log_war(const std::string& text) { log_.war(log_prefix_ + text); }
void tm_dbi::log_mes(const std::string& text) { log_.mes(log_prefix_ + text); }

// Only a change of state is posted. The signal gets 0 when report_in_temp_ is set and the database
// lies in the temporary folder, while state_ keeps the real value.
void tm_dbi::set_state(int s) {
  if (s == state_) return;
  state_ = s;
  if (sig_state_ == nullptr || buff_ == nullptr) return;
  muDS v;
  v.value = report_in_temp_ != 0 && db_in_temp() ? 0.0 : static_cast<double>(s);
  v.time = xq_time_ms();
  tm_upd_list list;
  tupd_push(list, sig_state_, v);
  buff_->put_values(list);
}

void tm_dbi::insert_run_record() {
  xqdb_base_sqlite& db = database();
  int64_t last = 0;
  {
    xqdb_select_sqlite q(&db);
    q.open("SELECT MAX(fNL) FROM tLOG");
    // MAX over an empty table still returns one row, holding NULL; last then stays 0 and the first
    // run gets number 1.
    if (!q.eof() && !q.is_null(0)) last = q.get_int64(0);
  }
  run_number_ = std::to_string(last + 1);
  db.exec("INSERT INTO tLOG VALUES(" + run_number_ + "," + std::to_string(run_start_) + "," +
          std::to_string(run_start_ + 1) + ",0)");
}

void tm_dbi::update_run_record(bool close) {
  const int64_t now = xq_time_ms();
  std::string sql = "UPDATE tLOG SET fD2=" + std::to_string(now);
  if (close) {
    sql += ",fAC=1";
    // The next record starts where this one ends: open_file takes a new start time only when
    // run_start_ is 0, so a rotation leaves no gap between runs.
    run_start_ = now;
  }
  database().exec(sql + " WHERE fNL=" + run_number_);
  run_updated_ = xq_tick();
}

// Takes ownership of the statement; one already kept under the same id is destroyed.
void tm_dbi::keep_select(uint32_t id, xqdb_select* select) {
  selects_[id].reset(select);
}

// An unknown id is ignored. The entry is erased even when its close raises, which drop_selects
// relies on for its loop to end.
void tm_dbi::drop_select(uint32_t id) {
  auto it = selects_.find(id);
  if (it == selects_.end()) return;
  try {
    it->second->close();
  } catch (const xqdb_exception&) {
    // the statement is finalised in any case; its close failure says nothing about the file
  }
  selects_.erase(it);
}

void tm_dbi::drop_selects() {
  while (!selects_.empty()) drop_select(selects_.begin()->first);
}

// ============================================================================================
// tm_db
// ============================================================================================

tm_db::tm_db(tm_buff* buff, int kind, int schema_version)
    : tm_dbi(buff, kind), version_(schema_version) {
  // Makes set_state send 0 to the state signal while the database lies in the temporary folder.
  report_in_temp_ = 1;
  {
    xq_mutex_guard g(process_lock());
    if (g_page_size == 0) {
      uint64_t block = 0;
      // Uses the disk's block size as the page size if it lies within 1024 to 65536, the largest
      // page SQLite allows: 4096 is taken as it is, 512 or a failed query gives 1024. Set once,
      // the value serves every archive of the process.
      g_page_size = xq_disk_block_size(path_db_dir(), block) == 1 && block >= 1024 &&
                            block <= 65536
                        ? static_cast<int>(block)
                        : 1024;
    }
  }
  file_path_ = kind == 0 ? path_ts_sqlite() : path_ti_sqlite();
  // Derived from the path just set: own_file_name, order_key and rotation_name all build on this
  // prefix, so file_path_ must come first.
  prefix_ = xq_path_part(file_path_, ppNAME);
  log_prefix_ = "SQL (" + prefix_ + "): ";
  log_.open(path_log_file("tm_db" + kind_text_, buff_ != nullptr && buff_->volatile_log()),
            100000, 0);
}

tm_db::~tm_db() {
  // Statements go before the connection, since SQLite does not fully close a database that still
  // has unfinalised ones.
  xq_mutex_guard g(lock_);
  drop_selects();
  db_.close();
}

int tm_db::page_size() {
  xq_mutex_guard g(process_lock());
  return g_page_size;
}

bool tm_db::integrity_checked(const std::string& path) {
  xq_mutex_guard g(process_lock());
  return checked_paths().count(path) != 0;
}

// Must run before apply_limits, which reads and adjusts these values. Missing settings fall back
// to the defaults given here.
void tm_db::read_settings(xq_cfg& cfg) {
  wal_ = cfg.get_int("DB_WAL", 1, true) != 0 ? 1 : 0;
  normal_ = cfg.get_int("DB_NORMAL", 1, true) != 0 ? 1 : 0;
  int size_mb;
  if (kind_ == 0) {
    size_mb = cfg.get_int("DB_FILE_SIZE", 10, true);
    file_count_ = cfg.get_int("DB_FILE_COUNT", 10, true);
  } else {
    size_mb = cfg.get_int("DBTI_FILE_SIZE", 10, true);
    file_count_ = cfg.get_int("DBTI_FILE_COUNT", 20, true);
    short_count_ = cfg.get_int("DBTI_FILE_COUNT_SHORT", 5, true);
    period_avg_ = cfg.get_int("DBTI_PERIOD_AVG", 60, true) * 1000;
  }
  // Held in kilobytes: the default 10 becomes 10240. apply_limits divides it back to megabytes and
  // open_file turns it into pages.
  file_size_ = size_mb * 1024;
  run_period_ = 3600LL * 1000000000LL;
  size_period_ = 60LL * 1000000000LL;
  file_path_ = kind_ == 0 ? path_ts_sqlite() : path_ti_sqlite();
}

void tm_db::apply_limits() {
  const bool temp = db_in_temp();
  if (temp) {
    // Makes open_file choose the rollback journal with full synchronisation instead of the
    // write-ahead log.
    wal_ = 0;
    normal_ = 0;
  }
  file_path_ = kind_ == 0 ? path_ts_sqlite() : path_ti_sqlite();
  int size = file_size_ / 1024;
  char text[160];
  if (kind_ == 0) {
    // In the temporary folder the files together are held to 10 MB: the defaults, 10 files of 10
    // MB, become 2 files of 5 MB. The division cannot meet a zero size, because the product must
    // first exceed 10.
    if (temp && file_count_ * size > 10) {
      if (size > 5) size = 5;
      file_count_ = 10 / size;
    }
    std::snprintf(text, sizeof text, "Архив событий %d файлов по %d Мб в ", file_count_, size);
  } else {
    if (temp && short_count_ * size > 10) {
      if (size > 5) size = 5;
      short_count_ = 10 / size;
    }
    // The total follows the reduced short count: from the defaults 5 and 10 MB, short_count_
    // becomes 2 and file_count_ 3.
    if (temp) file_count_ = short_count_ + 1;
    std::snprintf(text, sizeof text, "Архив измерений %d(%d) файлов по %d Мб в ", file_count_,
                  short_count_, size);
  }
  log_mes(text + xq_path_part(file_path_, ppDIR));
  file_size_ = size * 1024;
}

// ---- Names ---------------------------------------------------------------------------------

bool tm_db::own_file_name(const std::string& name) const {
  // Accepts the current file, or the prefix, an optional 12-digit stamp, a reason, an optional
  // "_long" and the extension. "ts210101arh.sqlite" fails: six digits are no stamp, so "210" is
  // compared as the reason. This decides which files may be deleted or renamed, so loosening it
  // would expose other files.
  const std::string ext = ".sqlite";
  if (name == prefix_ + ext) return true;
  if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
  size_t p = prefix_.size();
  if (all_digits(name, p, kStampLen)) p += kStampLen;
  bool reason = false;
  for (const char* r : kReasons)
    if (name.compare(p, 3, r) == 0) reason = true;
  if (!reason) return false;
  p += 3;
  if (name.compare(p, 5, "_long") == 0) p += 5;
  // The rest of the name must equal the extension exactly, so a trailing "-wal" or any other
  // suffix is refused.
  return name.compare(p, std::string::npos, ext) == 0;
}

std::string tm_db::order_key(const std::string& path) const {
  const std::string name = xq_path_part(path, ppNAME_EXT);
  // The empty key sorts the current file before all others; delete_old_files steps over it.
  if (name == prefix_ + ".sqlite") return std::string();
  const std::string stamp = sound_stamp(name, prefix_);
  // The name follows the stamp so that two files with the same stamp keep separate keys in the map
  // of delete_old_files.
  if (!stamp.empty()) return stamp + name;
  const int64_t m = xq_file_mtime(path);
  // Without a valid stamp the file's modification time stands in, converted from seconds to
  // milliseconds; if that is unavailable too, twelve zeros rank the file as oldest.
  return (m > 0 ? dt_frm(kStampFormat, m * 1000) : std::string(kStampLen, '0')) + name;
}

std::string tm_db::rotation_name(int why) const {
  const std::string dir = xq_path_part(file_path_, ppDIR);
  const std::string ext = xq_path_part(file_path_, ppEXT);
  // The newest time stamp among the files of the archive: a new name must sort after it.
  std::string newest;
  std::set<std::string> files;
  find_files(dir, prefix_ + "*", files);
  for (const std::string& f : files) {
    const std::string name = xq_path_part(f, ppNAME_EXT);
    if (!own_file_name(name)) continue;
    const std::string stamp = sound_stamp(name, prefix_);
    if (stamp > newest) newest = stamp;
  }
  int64_t t = xq_time_ms();
  // Covers a clock that was set back: with a newest stamp of 261227060000 and a clock showing
  // 05:59, the search starts at 06:00:01 and gives 261227060001.
  if (!newest.empty() && dt_frm(kStampFormat, t) <= newest) {
    const int64_t n = stamp_time(newest);
    if (n > 0) t = n + 1000;
  }
  for (int i = 0; i < 100000; ++i, t += 1000) {
    const std::string stamp = dt_frm(kStampFormat, t);
    // Checked at every step, since local time can repeat an hour when daylight saving ends; a
    // stamp not above the newest would break the order by name.
    if (stamp.size() != kStampLen || stamp <= newest) continue;
    const std::string path = dir + prefix_ + stamp + kReasons[why] + ext;
    if (!xq_file_exists(path)) return path;
  }
  return dir + prefix_ + dt_frm(kStampFormat, t) + kReasons[why] + ext;
}

// ---- Files ---------------------------------------------------------------------------------

void tm_db::find_files(const std::string& folder, const std::string& mask,
                       std::set<std::string>& out) {
  xq_file_find_pars pars;
  pars.max_depth = 1;
  pars.max_count = 10000;
  pars.folder = folder;
  // The extension closes the pattern, so "-wal", "-shm" and "-journal" companions are not found.
  // Results are added to the set, which lets archive_files call this twice.
  pars.pattern = mask + ".sqlite";
  xq_file_find(out, pars);
}

void tm_db::archive_files(std::set<std::string>& out) {
  const std::string dir = xq_path_part(file_path_, ppDIR);
  // Takes only files rotated as "arh"; those marked "err" or "old" are not attached or listed, yet
  // still count in delete_old_files. The second mask is needed because "*arh.sqlite" does not
  // match "arh_long.sqlite".
  find_files(dir, prefix_ + "*arh", out);
  if (kind_ == 1) find_files(dir, prefix_ + "*arh_long", out);
}

// Keeps the convention of rename: 0 on success, otherwise nonzero with errno set, which
// rename_file turns into its message. An override must set errno too.
int tm_db::sys_rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

// Returns 1 on success and 0 on failure, the reverse sense of sys_rename.
int tm_db::rename_file(const std::string& from, const std::string& to) {
  if (sys_rename(from, to) != 0) {
    log_err("не удалось переименовать файл БД:\r\nиз " + from + "\r\n в " + to + "\r\n" +
            xq_errno_text());
    return 0;
  }
  return 1;
}

int tm_db::move_with_logs(const std::string& from, const std::string& to) {
  // The database file moves first; if that fails, its logs stay beside it and the set remains
  // usable together.
  if (rename_file(from, to) == 0) return 0;
  // The shared-memory file is only an index that SQLite rebuilds from the write-ahead log, so it
  // need not move.
  std::remove((from + "-shm").c_str());
  for (const char* log : {"-wal", "-journal"}) {
    // SQLite looks for a log under the database's own name, so it must be renamed to match or its
    // changes would be lost to the moved file. A failure here is logged but does not alter the
    // result.
    if (xq_file_exists(from + log)) rename_file(from + log, to + log);
  }
  return 1;
}

int tm_db::delete_file(const std::string& path) {
  std::remove((path + "-shm").c_str());
  std::remove((path + "-wal").c_str());
  // Only this removal decides the result; the companion files often do not exist.
  if (std::remove(path.c_str()) != 0) {
    log_err("НЕ удалось удалить файл БД: " + path + "\r\n" + xq_errno_text());
    return 0;
  }
  log_mes("удален файл БД: " + path);
  return 1;
}

void tm_db::delete_old_files(bool disk_mode) {
  xq_mutex_guard g(lock_);
  // Leftovers of this archive directly in the database folder go first.
  {
    std::set<std::string> loose;
    find_files(path_db_dir(), "*", loose);
    int deleted = 0;
    for (const std::string& f : loose)
      if (own_file_name(xq_path_part(f, ppNAME_EXT)) && delete_file(f) != 0) ++deleted;
    // Once a leftover is gone the call ends here, so no file of the archive folder is deleted in
    // the same pass.
    if (deleted > 0) return;
  }
  std::set<std::string> found;
  find_files(xq_path_part(file_path_, ppDIR), prefix_ + "*", found);
  // Oldest first by the time in the name (rotation keeps those times rising).
  std::map<std::string, std::string> ordered;
  for (const std::string& f : found)
    if (own_file_name(xq_path_part(f, ppNAME_EXT))) ordered.emplace(order_key(f), f);
  const int n = static_cast<int>(ordered.size());
  if (n == 0) {
    if (disk_mode) log_war("нет файлов БД для удаления");
    return;
  }
  // The loop runs while c is at least 0 and so makes c + 1 attempts: 12 files with a limit of 10
  // give c = 2, three deletions and 9 left, which leaves room for the current file that rotate has
  // just moved away. Disk mode starts at 0 and tries the single oldest file, whatever the limit.
  int c = disk_mode ? 0 : n - file_count_;
  int deleted = 0;
  for (auto it = ordered.begin(); c >= 0 && it != ordered.end(); ++it) {
    // The current file is never deleted, and skipping it uses up no attempt; a failed deletion
    // does use one.
    if (it->second == file_path_) continue;
    deleted += delete_file(it->second) != 0 ? 1 : 0;
    --c;
  }
  // The web server's histories read the measurements files: it learns when some went.
  if (deleted > 0 && kind_ == 1 && buff_ != nullptr) buff_->archive_clean_stamp = xq_time_ms();
  files_changed();
}

// The statements must be dropped while their connection is still open.
void tm_db::close_database() {
  drop_selects();
  db_.close();
  open_ = 0;
}

// ---- Check marker --------------------------------------------------------------------------

void tm_db::write_check_marker(const std::string& path) {
  // Records on disk which file is being checked. If the process dies during the check, the marker
  // survives and recover_check_marker sets that file aside at the next opening.
  const std::string marker = path_dbtest();
  if (xq_file_write_str(marker, path, true) != 1)
    log_err("НЕ удалось создать файл: " + marker + "\r\n" + xq_errno_text());
}

void tm_db::remove_check_marker() {
  const std::string marker = path_dbtest();
  // A marker that is already absent is no error.
  if (std::remove(marker.c_str()) != 0 && errno != ENOENT)
    log_err("НЕ удалось удалить файл: " + marker + "\r\n" + xq_errno_text());
}

void tm_db::recover_check_marker() {
  const std::string marker = path_dbtest();
  if (!xq_file_exists(marker)) return;
  std::string p;
  if (xq_file_read_str(marker, p, 4096) <= 0) {
    log_err("не удалось прочитать " + marker);
  } else {
    const std::string dir = xq_path_part(p, ppDIR);
    const std::string name = xq_path_part(p, ppNAME_EXT);
    // The marker path does not depend on the kind, so the marker may name a file of the other
    // archive; renaming is limited to files of this archive's folder and name pattern.
    if (dir == xq_path_part(file_path_, ppDIR) && own_file_name(name)) {
      // Only the file name changes: "arh" becomes "err", else "err" goes before the extension.
      std::string renamed = name;
      bool had = false;
      // "ts210101000000arh.sqlite" becomes "ts210101000000err.sqlite"; the current "ts.sqlite" has
      // no "arh" and becomes "tserr.sqlite", which own_file_name still accepts, so it can later be
      // deleted by count.
      for (size_t at = renamed.find("arh"); at != std::string::npos; at = renamed.find("arh", at)) {
        renamed.replace(at, 3, "err");
        had = true;
      }
      if (!had) renamed = xq_path_part(name, ppNAME) + "err" + xq_path_part(name, ppEXT);
      // An earlier file set aside under the same name is never replaced: the file then takes a
      // fresh rotation name of its own.
      const std::string target =
          xq_file_exists(dir + renamed) ? rotation_name(reason_err) : dir + renamed;
      move_with_logs(p, target);
    } else {
      log_war("метка проверки указывает не на файл этого архива, метка удалена: " + p);
    }
  }
  remove_check_marker();
}

// ---- Version -------------------------------------------------------------------------------

void tm_db::set_version(xqdb_base_sqlite& db, int n, const std::string& path) {
  // The version is stored in the file after each single step, so an upgrade that breaks off
  // resumes from the last finished one.
  db.pragma_user_version(n);
  log_mes("БД обновлена до версии " + std::to_string(n) + ": " + path);
}

int tm_db::upgrade_events(xqdb_base_sqlite& db, int from, const std::string& path) {
  // The steps run on from one to the next: version 3 passes through 4 to 5, version 4 starts at
  // the second. Any other version matches no step and returns 0.
  int v = from;
  if (v == 3) {
    if (db.create_index("iMES_DT", "tMES", "fDT desc") == 0) return 0;
    set_version(db, 4, path);
    v = 4;
  }
  if (v == 4) {
    db.exec("DROP TABLE tVAL");
    set_version(db, 5, path);
    return 1;
  }
  return 0;
}

int tm_db::upgrade_measures(xqdb_base_sqlite& db, int from, const std::string& path) {
  int v = from;
  if (v == 3) {
    if (db.create_index("iMES_DT", "tMES", "fDT") == 0) return 0;
    set_version(db, 4, path);
    v = 4;
  }
  if (v == 4) {
    db.exec("DROP TABLE tVAL");
    set_version(db, 5, path);
    v = 5;
  }
  if (v == 5) {
    db.exec("DROP VIEW vMES");
    db.create_view("vMES", tm_db_vmes_measures);
    set_version(db, 6, path);
    // Every successful upgrade of measurements ends here with 2: open_file then rotates the file
    // into the archive and starts a new one, while attach_archives accepts it like 1.
    return 2;
  }
  return 0;
}

// Returns 0 when the file cannot be used, 1 when it is usable, and whatever nonzero result the
// upgrade gives otherwise.
int tm_db::check_version(xqdb_base_sqlite& db, const std::string& path) {
  std::string text;
  const int v = db.user_version(&text);
  // SQLite reports 0 for a newly created file, so a fresh database is stamped here and not
  // upgraded.
  if (v == 0) {
    log_war("БД без версии, установлена версия " + std::to_string(version_) + ": " + path);
    db.pragma_user_version(version_);
    return 1;
  }
  if (v == version_) return 1;
  log_war("БД устарела, версия " + text + ": " + path);
  const int r = upgrade(db, v, path);
  if (r == 0) log_err("БД обновить версию не удалось: " + path);
  return r;
}

// Gives 1 for a sound file, 0 for a damaged one with the first line of the report in text, and -1
// when no answer came. Callers set a file aside only on 0.
int tm_db::integrity(xqdb_base_sqlite& db, std::string* text) {
  xqdb_select_sqlite q(&db);
  q.open("PRAGMA integrity_check;");
  if (q.eof()) return -1;
  const std::string t = q.get_string(0);
  if (t == "ok") return 1;
  if (text != nullptr) *text = t;
  return 0;
}

// ---- Opening -------------------------------------------------------------------------------

int tm_db::open_file(bool check) {
  xq_mutex_guard g(lock_);
  // Must precede the opening, because it may rename file_path_ itself; the opening then creates a
  // new file in its place.
  recover_check_marker();
  db_.set_retry(busy_retries_, 10);
  log_mes("открытие");
  db_.open(file_path_);
  // The connection keeps its file lock between transactions, so another connection would find the
  // file busy; recover_after_error closes this one before it probes.
  db_.pragma("locking_mode", "EXCLUSIVE");
  // The check runs once per path in the life of the process; later openings with check set go
  // straight to the parameters.
  if (check && !integrity_checked(file_path_)) {
    log_mes("проверка целостности");
    std::string text;
    // The path counts as checked only once the check gave its answer: a busy or locked file
    // raises out of here and is checked again at the next opening.
    const int ok = integrity(db_, &text);
    if (ok == 0) {
      {
        xq_mutex_guard pg(process_lock());
        checked_paths().insert(file_path_);
      }
      log_err("нарушение целостности:\r\n" + text);
      // rotate opens the new file with check false, so this recursion goes only one level deep.
      return rotate(reason_err);
    }
    if (ok < 0) log_err("не удалось проверить целостность");
    log_mes("проверка версии БД - текущая версия " + std::to_string(version_));
    write_check_marker(file_path_);
    int r;
    try {
      r = check_version(db_, file_path_);
    } catch (...) {
      // Not a process death: the marker must not make the next opening set the file aside.
      remove_check_marker();
      throw;
    }
    remove_check_marker();
    {
      xq_mutex_guard pg(process_lock());
      checked_paths().insert(file_path_);
    }
    if (r == 0) {
      log_err("создание новой БД");
      return rotate(reason_old);
    }
    if (r == 2) {
      log_war("обновление версии частичное - создание новой БД");
      return rotate(reason_arh);
    }
  }
  log_mes("установка параметров");
  const int configured = page_size();
  // SQLite fixes the page size when it writes the first page, so this must come before the version
  // is stored and before the journal mode is set. An existing file keeps its own size, which is
  // why the real one is read back below.
  db_.exec("PRAGMA page_size = " + std::to_string(configured) + ";");
  db_.pragma_user_version(version_);
  if (wal_ == 0) {
    db_.journal_delete();
    db_.synchronous_full();
    db_.pragma("journal_size_limit", "409600");
  } else {
    db_.journal_wal();
    if (normal_ != 0)
      db_.synchronous_normal();
    else
      db_.synchronous_full();
  }
  int real = configured;
  {
    xqdb_select_sqlite q(&db_);
    q.open("PRAGMA page_size;");
    if (q.eof()) {
      log_err("не удалось получить размер страницы БД.");
    } else {
      real = q.get_int(0);
      if (real != configured) {
        log_war("размер страницы БД должен быть " + std::to_string(configured) +
                ", а реальный размер " + std::to_string(real));
        // Keeps real / 1024 at 1 or more, as it is the divisor for the page limit.
        if (real < 1024) real = 1024;
      }
    }
  }
  // Kilobytes per file divided by kilobytes per page: 10240 with 4096-byte pages gives 2560 pages.
  page_limit_ = file_size_ / (real / 1024);
  // SQLite checkpoints at 1000 log pages by default. A smaller file limit, such as 2 MB or 512
  // pages of 4096 bytes, needs an earlier checkpoint, or the log could outgrow the file.
  if (wal_ != 0 && page_limit_ < 1000) db_.wal_auto_checkpoint(page_limit_);
  log_mes("проверка структуры");
  // The schema comes first, since the run record needs tLOG and the views made by attach_archives
  // need vMES. A result of 1 calls for a snapshot.
  const int created = create_schema(db_);
  sync_signals();
  if (run_start_ == 0) run_start_ = xq_time_ms();
  insert_run_record();
  add_run_events();
  // Cleared before the snapshot, so that the test after the attachment sees a failure of this
  // opening and not an earlier one.
  batch_failed_ = 0;
  if (created == 1) write_snapshot();
  attach_archives();
  // A snapshot whose batch failed leaves the state 0 set by fail_batch: the archive thread
  // then recovers the file instead of the failure going unseen.
  if (batch_failed_ == 0) set_state(1);
  open_ = 1;
  return 1;
}

// Closes the current file, moves it away under a name carrying the reason and opens a new one.
// Database errors while closing are logged and do not stop the move.
int tm_db::rotate(int why) {
  xq_mutex_guard g(lock_);
  if (!run_number_.empty() && db_.is_open()) {
    try {
      update_run_record(true);
    } catch (const xqdb_exception& e) {
      log_err(e.what());
    }
  }
  drop_selects();
  if (db_.is_open()) {
    try {
      // Leaving write-ahead mode brings the log's content into the database file, so that the file
      // is complete on its own once moved.
      db_.journal_delete();
      db_.synchronous_full();
    } catch (const xqdb_exception& e) {
      log_err(e.what());
    }
    db_.close();
  }
  open_ = 0;
  const std::string name = rotation_name(why);
  if (why == reason_arh)
    log_mes("Файл БД в архив: " + name);
  else if (why == reason_err)
    log_err("Файл БД с ошибками: " + name);
  else
    log_war("Файл БД старой версии: " + name);
  // A log left by a connection that did not close cleanly belongs to the moved file.
  move_with_logs(file_path_, name);
  // Runs between the move and the opening, so the moved file counts among the old ones and the new
  // current file does not exist yet.
  delete_old_files(false);
  prepare_files();
  open_ = static_cast<uint8_t>(open_file(false));
  return open_;
}

int tm_db::recover_after_error(int code) {
  xq_mutex_guard g(lock_);
  if (!run_number_.empty() && db_.is_open()) {
    try {
      update_run_record(true);
    } catch (const xqdb_exception&) {
      // the failing connection may refuse this too; the row stays open as after a crash
    }
  }
  // Releases the exclusive lock, without which the probe below could not read the file.
  close_database();
  if (!transient_code(code)) {
    // Only a file that fails the integrity check is set aside.
    int ok = -1;
    std::string text;
    try {
      xqdb_base_sqlite probe;
      probe.set_retry(busy_retries_, 10);
      probe.open(file_path_);
      ok = integrity(probe, &text);
      probe.close();
    } catch (const xqdb_exception& e) {
      log_err(e.what());
    }
    if (ok == 0) {
      log_err("нарушение целостности:\r\n" + text);
      return rotate(reason_err);
    }
  }
  open_ = static_cast<uint8_t>(open_file(false));
  return open_;
}

// ---- Attachment ----------------------------------------------------------------------------

int tm_db::check_archive_file(const std::string& path) {
  write_check_marker(path);
  int r = 0;
  try {
    xqdb_base_sqlite other;
    other.set_retry(busy_retries_, 10);
    other.open(path);
    // Older files are upgraded in place here, before the main connection attaches them, because
    // the combined views need matching columns.
    r = check_version(other, path);
    other.close();
  } catch (const xqdb_exception& e) {
    // A file that cannot be read is left out; it stays on disk until deleted by count.
    log_err(e.what());
    r = 0;
  }
  remove_check_marker();
  return r;
}

bool tm_db::check_attached_object(const std::string& alias, const std::string& name,
                                  const std::string& type) {
  if (db_.object_exists_in(name, type, alias)) return true;
  log_err("Ненайден " + type + " " + alias + "." + name);
  return false;
}

void tm_db::attach_archives() {
  log_mes("привязка архивов");
  // The two lists run in parallel: copy_file finds a path in attached_ and takes the alias at the
  // same index.
  aliases_.clear();
  attached_.clear();
  std::set<std::string> list;
  archive_files(list);
  db_.attach_limit();
  int n = 0;
  // Walks the sorted paths backwards, so the newest files are attached first when the limit is
  // reached. A file that fails its check uses up neither a number nor a place.
  for (auto it = list.rbegin(); it != list.rend() && n < kMaxAttached; ++it) {
    if (check_archive_file(*it) == 0) continue;
    ++n;
    char alias[16];
    std::snprintf(alias, sizeof alias, "arh%03d", n);
    {
      // The file name goes in as a bound value; the alias is made here.
      xqdb_select_sqlite q(&db_);
      q.prepare(std::string("ATTACH DATABASE ? AS ") + alias);
      q.bind_text(1, *it);
      q.run();
    }
    log_mes(std::string("архив '") + alias + "' : " + *it);
    aliases_.push_back(alias);
    attached_.push_back(*it);
  }
  if (n == 0) log_mes("архивов нет");
  // Only a temporary view may refer to other attached databases, and it vanishes with the
  // connection, so both views are rebuilt at every opening. fDB tells which file a row came from,
  // and UNION ALL keeps a row stored in two files twice.
  std::string list_sql = "CREATE TEMP VIEW vLIST AS\r\nSELECT *, 'main' as fDB FROM vMES";
  std::string log_sql = "CREATE TEMP VIEW vLOG AS\r\nSELECT *, 'main' as fDB FROM tLOG";
  for (const std::string& a : aliases_) {
    // Both objects are tested before deciding, so that each missing one is logged. A file lacking
    // either stays attached but out of both views.
    const bool has_view = check_attached_object(a, "vMES", "view");
    const bool has_log = check_attached_object(a, "tLOG", "table");
    if (!has_view || !has_log) continue;
    list_sql += "\r\nUNION ALL\r\nSELECT *, '" + a + "' as fDB FROM " + a + ".vMES";
    log_sql += "\r\nUNION ALL\r\nSELECT *, '" + a + "' as fDB FROM " + a + ".tLOG";
  }
  db_.exec(list_sql);
  db_.exec(log_sql);
}

// ---- Backup --------------------------------------------------------------------------------

void tm_db::list_files(std::list<std::string>& out) {
  xq_mutex_guard g(lock_);
  std::set<std::string> files;
  archive_files(files);
  for (const std::string& f : files) out.push_back(f);
  // The current file comes last, after the archive files in path order.
  out.push_back(file_path_);
}

std::string tm_db::copy_file(const std::string& source, const std::string& target,
                             i_backupdb_progress* progress) {
  xq_mutex_guard g(lock_);
  log_mes("копирование " + source + " в " + target);
  // With the database closed a plain file copy is enough; otherwise the copy goes through the open
  // connection, which holds the file locks and sees changes still in the log. An empty result
  // means success, any other text is the error.
  if (open_ == 0 || !db_.is_open()) {
    if (xq_file_copy(source, target) != 1) {
      const std::string e = "Не удалось скопировать файл'" + source + "' в '" + target + "'";
      log_err(e);
      return e;
    }
    return std::string();
  }
  std::string schema;
  if (source == file_path_) {
    schema = "main";
  } else {
    for (size_t i = 0; i < attached_.size(); ++i)
      if (attached_[i] == source) schema = aliases_[i];
  }
  // While the database is open, only the current file and the attached ones can be copied; any
  // other path is refused.
  if (schema.empty()) {
    const std::string e = "не найден файл: " + source;
    log_err(e);
    return e;
  }
  try {
    db_.backup(schema.c_str(), target.c_str(), progress);
  } catch (const xqdb_exception& e) {
    log_err(e.what());
    return e.what();
  }
  return std::string();
}
