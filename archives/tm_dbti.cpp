// The measurements archive: the batch writer, the snapshot of a new file and the history
// queries (see tm_dbti.h). The long-term files are in tm_dbti_compress.cpp.
#include "archives/tm_dbti.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/tm_helpers.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {

constexpr size_t kMaxRunRows = 1000;
constexpr int64_t kMinLimit = 10;
constexpr int64_t kMaxLimit = 10000;

bool is_code(const xqdb_exception& e, int code) { return (e.code() & 0xff) == code; }

// A decimal integer (optional sign, optional spaces around it); values beyond the 64-bit range
// saturate. False (value 0) for an empty text or one that is no number.
bool parse_number(const std::string& text, int64_t& value) {
  value = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const size_t digits_from = i;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + d;
  }
  if (i == digits_from) return false;
  while (i < n && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i != n) return false;
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    value = overflow || magnitude > top + 1 ? std::numeric_limits<int64_t>::min()
            : magnitude == top + 1           ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(magnitude);
  } else {
    value = overflow || magnitude > top ? std::numeric_limits<int64_t>::max()
                                        : static_cast<int64_t>(magnitude);
  }
  return true;
}

// a - b without overflow (saturating at the 64-bit range).
int64_t minus_saturated(int64_t a, int64_t b) {
  if (b < 0 && a > std::numeric_limits<int64_t>::max() + b) return std::numeric_limits<int64_t>::max();
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
  return a - b;
}

// The fields of a request separated by ";" (the last one up to the next ";").
std::vector<std::string> split_fields(const std::string& text, size_t count) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() < count) {
    const size_t end = text.find(';', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  out.resize(count);
  return out;
}

}  // namespace

// ============================================================================================
// tm_dbiti
// ============================================================================================

tm_dbiti::tm_dbiti(tm_dbti& owner) : tm_db_list(owner), archive_(owner) {}

std::string tm_dbiti::value_text(const tm_sig* sig, double value) {
  return format_value(sig->sigpr, value);
}

std::string tm_dbiti::live_line(const tm_sig* sig, const muDS& v) {
  return sig->ident + ";" + std::to_string(sig->sigtp) + ";" + std::to_string(v.time) + ";" +
         value_text(sig, v.value) + ";" + std::to_string(v.status) + "#";
}

std::string tm_dbiti::heartbeat_line(int64_t now_ms) { return "INF;" + std::to_string(now_ms) + "#"; }

std::string tm_dbiti::description_line(const tm_sig* sig, const muDS& current) {
  const std::string* unit = sig->unit();
  return "INF;" + std::to_string(sig->sigtp) + ";" + std::to_string(current.time) + ";" +
         value_text(sig, current.value) + ";" + std::to_string(current.status) + ";" +
         sig->ident + ";" + sig->description() + ";" + (record_id(sig) != 0 ? "1" : "0") + ";" +
         (sig->has_flag(8) ? "0" : "1") + ";" + (unit != nullptr ? *unit : std::string()) + "#";
}

std::string tm_dbiti::run_line(int64_t d1, int64_t d2, int64_t ac) {
  return "INF;LOG;" + std::to_string(d1) + ";" + std::to_string(d2) + ";" + std::to_string(ac) +
         "#";
}

std::string tm_dbiti::stored_line(const std::string& ident, const std::string& type,
                                  const std::string& time, const std::string& value,
                                  const std::string& status) {
  return ident + ";" + type + ";" + time + ";" + value + ";" + status + "#";
}

void tm_dbiti::add_listener(tm_sig* sig, uint32_t id) {
  const auto range = listeners_.equal_range(sig);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == id) return;
  listeners_.emplace(sig, id);
  // A signal that is not archived gets an empty record from the engine, so that its changes
  // reach this archive's queue; they are shown to the listeners and not stored.
  if (buff() != nullptr) buff()->engine().watch_archive(sig, true);
}

void tm_dbiti::remove_listeners(uint32_t id) {
  std::vector<tm_sig*> released;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second == id) {
      released.push_back(it->first);
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
  if (buff() == nullptr) return;
  // Another live request may still watch the signal: its values go on while one remains.
  // The engine stops only what it started itself (configured archived signals stay).
  for (tm_sig* s : released)
    if (listeners_.count(s) == 0) buff()->engine().watch_archive(s, false);
}

bool tm_dbiti::has_state(uint32_t id) const {
  if (live_.count(id) != 0) return true;
  for (const auto& kv : listeners_)
    if (kv.second == id) return true;
  return false;
}

void tm_dbiti::append_to_listeners(const tm_sig* sig, const std::string& line) {
  const auto range = listeners_.equal_range(sig);
  if (range.first == range.second) return;
  xq_mutex_guard g(results_lock_);
  for (auto it = range.first; it != range.second; ++it) {
    auto r = results_.find(it->second);
    if (r != results_.end()) r->second += line;
  }
}

bool tm_dbiti::append_heartbeat(const std::string& line) {
  xq_mutex_guard g(results_lock_);
  if (results_.empty()) return false;
  for (auto& kv : results_) kv.second += line;
  return true;
}

void tm_dbiti::set_result(uint32_t id, const std::string& text) {
  xq_mutex_guard g(results_lock_);
  results_[id] = text;
}

void tm_dbiti::remove_result(uint32_t id) {
  xq_mutex_guard g(results_lock_);
  results_.erase(id);
}

void tm_dbiti::fill_pages(uint32_t id, xqdb_select_sqlite& sel) {
  page_state& ps = paging_[id];
  ps = page_state();
  for (; !sel.eof(); sel.next()) {
    const std::string ident = sel.get_string(0);
    const std::string time = sel.get_string(2);
    bool fresh = true;
    if (ps.any && time == ps.time) {
      fresh = ps.seen.insert(ident).second;
    } else {
      ps.any = true;
      ps.time = time;
      ps.seen.clear();
      ps.seen.insert(ident);
    }
    if (!fresh) continue;
    // Each read replaces the cursor's text buffer: copy the fields one at a time.
    const std::string type = sel.get_string(1);
    const std::string value = sel.get_string(3);
    const std::string status = sel.get_string(4);
    ps.lines.push_back(stored_line(ident, type, time, value, status));
  }
  ps.seen.clear();
  ps.ready = true;
}

bool tm_dbiti::has_pages(uint32_t id) const {
  auto it = paging_.find(id);
  return it != paging_.end() && it->second.ready;
}

int tm_dbiti::next_rows(uint32_t id, std::string& out, int max_rows, bool* last) {
  if (last != nullptr) *last = false;
  xq_mutex_guard g(archive_.lock());
  auto found = paging_.find(id);
  if (found == paging_.end() || !found->second.ready) return 0;
  std::deque<std::string>& lines = found->second.lines;
  const size_t n = std::min(lines.size(), static_cast<size_t>(max_rows > 0 ? max_rows : 0));
  // The page runs from the oldest to the newest of its rows.
  out.clear();
  for (size_t k = n; k > 0; --k) out += lines[k - 1];
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
  int result = 1;
  if (lines.empty()) {
    paging_.erase(found);
    if (out.empty()) out = "#";
    result = 0;
    if (last != nullptr) *last = true;
  }
  {
    xq_mutex_guard r(results_lock_);
    auto it = results_.find(id);
    if (it != results_.end()) {
      out += it->second;
      it->second.clear();
    }
  }
  if (!is_live(id)) result = 1;
  return result;
}

void tm_dbiti::drop_result(uint32_t id) {
  xq_mutex_guard g(archive_.lock());
  remove_result(id);
  paging_.erase(id);
  live_.erase(id);
  remove_listeners(id);
}

// ============================================================================================
// tm_dbti
// ============================================================================================

tm_dbti::tm_dbti(tm_buff* buff) : tm_db(buff, 1, 6), list_(*this) { thread_pause_ = 500; }

tm_dbti::~tm_dbti() { finish_thread(); }

int tm_dbti::upgrade(xqdb_base_sqlite& db, int from, const std::string& path) {
  return upgrade_measures(db, from, path);
}

void tm_dbti::prepare_files() {
  apply_limits();
  compress_old_files();
}

int tm_dbti::create_schema(xqdb_base_sqlite& db) { return tm_db_schema_measures(db); }

void tm_dbti::sync_signals() { list_.sync_signals(); }

void tm_dbti::files_changed() {
  if (buff_ == nullptr) return;
  buff_->ti_files_changed_ms = xq_time_ms();
  buff_->ti_files_changed_ns = xq_tick();
}

void tm_dbti::write_snapshot() {
  if (buff_ == nullptr) return;
  // {signal, current record} of every archived measured signal with a value, copied under the
  // calculation lock (taken after the archive lock).
  tm_upd_list snap;
  buff_->snapshot_archived(true, snap);
  db_.exec("BEGIN");
  {
    xqdb_select_sqlite insert(&db_);
    insert.prepare("INSERT INTO tMES VALUES(?1,?2,?3,?4)");
    for (const tUPD& u : snap) {
      const int64_t sid = tm_db_list::record_id(u.sig);
      if (sid == 0 || (u.val.status & st_never) != 0) continue;  // only watched live
      if (u.sig->sigtp != sig_type_int && u.sig->sigtp != sig_type_real) continue;
      insert.bind_int64(1, sid);
      insert.bind_int64(2, u.val.time);
      insert.bind_text(3, tm_dbiti::value_text(u.sig, u.val.value));
      insert.bind_int64(4, static_cast<int64_t>(u.val.status));
      insert.run();
    }
  }
  update_run_record(false);
  db_.exec("END");
  // Values already in the snapshot come again from the queue: their duplicates are expected.
  struct constraint_quiet {
    uint8_t& flag;
    ~constraint_quiet() { flag = 1; }
  } quiet{log_constraint_};
  log_constraint_ = 0;
  write_batch();
}

void tm_dbti::write_batch() {
  const bool listeners = list_.append_heartbeat(tm_dbiti::heartbeat_line(xq_time_ms()));
  // Not open_: the snapshot of an opening flushes the queue before the opening completes.
  if (!db_.is_open()) return;  // the queue waits for the reopened file
  tm_upd_list work;
  if (!take_batch(work)) return;
  try {
    db_.exec("BEGIN");
    xqdb_select_sqlite insert(&db_);
    insert.prepare("INSERT INTO tMES VALUES(?1,?2,?3,?4)");
    for (const tUPD& u : work) {
      // NaN and infinities are written as 0, so one bad value never fails the batch.
      const std::string value = tm_dbiti::value_text(u.sig, u.val.value);
      const int64_t sid = tm_db_list::record_id(u.sig);
      if (sid != 0) {
        try {
          insert.bind_int64(1, sid);
          insert.bind_int64(2, u.val.time);
          insert.bind_text(3, value);
          insert.bind_int64(4, static_cast<int64_t>(u.val.status));
          insert.run();
        } catch (const xqdb_exception& e) {
          if (!is_code(e, 19)) throw;
          if (log_constraint_ != 0) log_err(e.message());
        }
      }
      if (listeners) list_.append_to_listeners(u.sig, tm_dbiti::live_line(u.sig, u.val));
    }
    update_run_record(false);
    db_.exec("END");
  } catch (const xqdb_exception& e) {
    // The rest of the batch is dropped; the archive thread replaces or reopens the file.
    fail_batch(e);
  }
}

int tm_dbti::history_query(uint32_t id, const std::string& request) {
  const std::vector<std::string> f = split_fields(request, 4);
  const std::string& from_field = f[1];
  const std::string& to_field = f[2];
  const std::string& names = f[3];
  int64_t limit = 0;
  parse_number(f[0], limit);
  if (limit < kMinLimit) limit = kMinLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;

  list_.reset_result(id);
  if (names.empty()) return 0;

  xq_mutex_guard g(lock_);
  if (open_ == 0 || !db_.is_open()) return 0;
  // A new query of the id replaces everything of its earlier one (its select, its listeners).
  if (has_select(id) || list_.has_state(id)) list_.drop_result(id);

  const bool live = to_field.empty();
  const bool has_from = !from_field.empty();
  int64_t from = 0, to = 0;
  parse_number(from_field, from);
  parse_number(to_field, to);
  // In a live query from is a duration back from now.
  if (live && has_from) from = minus_saturated(xq_time_ms(), from);
  if (live) list_.add_live(id);

  std::string cleaned;
  for (char c : names)
    if (c != ' ' && c != '\'') cleaned += c;
  std::vector<std::string> idents;
  for (size_t at = 0; at <= cleaned.size();) {
    size_t end = cleaned.find(',', at);
    if (end == std::string::npos) end = cleaned.size();
    if (end > at) idents.push_back(cleaned.substr(at, end - at));
    at = end + 1;
  }

  std::string header;
  for (const std::string& ident : idents) {
    tm_sig* s = buff_ != nullptr ? buff_->find_sig(ident) : nullptr;
    // Only measured signals belong to this archive: a discrete one would be watched into the
    // events archive's queue instead.
    if (s == nullptr || !list_.own_signal(s)) continue;
    if (live) list_.add_listener(s, id);
    muDS current;
    {
      tm_lock_guard c(buff_->calc_mutex(), tm_lock::calc);
      current = s->current;
    }
    header += tm_dbiti::description_line(s, current);
  }

  try {
    {
      xqdb_select_sqlite runs(&db_);
      std::string sql = "SELECT fD1, fD2, fAC FROM vLOG WHERE (fD1>=?1 OR fD2>=?1)";
      if (!live) sql += " AND (fD1<=?2 OR fD2<=?2)";
      sql += " ORDER BY fD1 DESC LIMIT ?3";
      runs.prepare(sql);
      runs.bind_int64(1, from);
      if (!live) runs.bind_int64(2, to);
      runs.bind_int64(3, limit);
      runs.next();
      for (size_t n = 0; n < kMaxRunRows && !runs.eof(); ++n, runs.next())
        header += tm_dbiti::run_line(runs.get_int64(0), runs.get_int64(1), runs.get_int64(2));
    }
    list_.set_result(id, header);

    std::string where;
    auto add = [&where](const std::string& cond) {
      if (!where.empty()) where += " and ";
      where += cond;
    };
    if (has_from) add("fDT>=?");
    if (!live) add("fDT<=?");
    std::string in = "fVR IN (";
    for (size_t i = 0; i < idents.size(); ++i) in += i == 0 ? "?" : ",?";
    add(in + ")");
    xqdb_select_sqlite sel(&db_);
    list_.reset_paging(id);
    sel.prepare("SELECT fVR, fTP, fDT, fVL, fST FROM vLIST WHERE " + where +
                " ORDER BY fDT DESC LIMIT ?");
    int p = 1;
    if (has_from) sel.bind_int64(p++, from);
    if (!live) sel.bind_int64(p++, to);
    for (const std::string& ident : idents) sel.bind_text(p++, ident);
    sel.bind_int64(p, limit);
    sel.next();
    list_.fill_pages(id, sel);
  } catch (const xqdb_exception& e) {
    log_err(e.message());
    list_.drop_result(id);
    list_.reset_result(id);
    return 0;
  }
  return 1;
}
