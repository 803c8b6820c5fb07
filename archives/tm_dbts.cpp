// The events archive: see tm_dbts.h.
#include "archives/tm_dbts.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "foundation/xq_str.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_watch.h"

using namespace xqKIT;

namespace {

// Status bit of values that are archived but left out of the journal and its live lines.
constexpr uint32_t k_not_in_journal = 0x100;
// SQLite's result code of a violated constraint (a row of that signal and time exists).
constexpr int k_constraint = 19;

const char* const k_all = "cvitALL";

// The tSIG id texts of the updates' signals, read under the calculation lock (a live reader
// may add or remove a signal's empty record at any time); "" for a signal without one.
std::vector<std::string> record_texts(tm_buff* buff, const tm_upd_list& work) {
  std::vector<std::string> out;
  out.reserve(work.size());
  auto read = [&] {
    for (const tUPD& u : work) {
      const std::string* rec = u.sig != nullptr ? u.sig->archive() : nullptr;
      out.push_back(rec != nullptr ? *rec : std::string());
    }
  };
  if (buff == nullptr) {
    read();
  } else {
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    read();
  }
  return out;
}

// ---- Reading the journal request ----------------------------------------------------------

// The number at the start of the text (blanks, an optional sign, digits), saturating at the
// 64-bit range; 0 when no digit comes.
int64_t leading_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t n = 0;
  bool over = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (n > (UINT64_MAX - d) / 10) over = true;
    if (!over) n = n * 10 + d;
  }
  constexpr uint64_t k_max = static_cast<uint64_t>(INT64_MAX);
  if (negative) return over || n > k_max ? INT64_MIN : -static_cast<int64_t>(n);
  return over || n > k_max ? INT64_MAX : static_cast<int64_t>(n);
}

// A time bound: used only when it is a nonzero decimal number that reads back unchanged.
bool time_bound(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || n == 0) return false;
  if (std::to_string(n) != text) return false;
  out = static_cast<int64_t>(n);
  return true;
}

// Numbers each followed by one separator character, read until no number follows; each sets
// bit n & 31. False when no number came (no filter).
bool bit_filter(const std::string& text, uint32_t& bits) {
  bits = 0;
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    bool negative = false;
    if (text[j] == '-' || text[j] == '+') negative = text[j++] == '-';
    if (j >= text.size() || text[j] < '0' || text[j] > '9') break;
    // Wrapping arithmetic keeps the low five bits exact for any length of digits.
    uint64_t n = 0;
    for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j)
      n = n * 10 + static_cast<uint64_t>(text[j] - '0');
    if (negative) n = 0 - n;
    bits |= 1u << (n & 31);
    any = true;
    i = j + 1;  // the separator
  }
  return any;
}

bool has_bit(uint32_t bits, int64_t n) { return ((bits >> (static_cast<uint64_t>(n) & 31)) & 1) != 0; }

// A list of identifiers or user names: spaces and apostrophes removed; a list holding any of
// the characters that have no place in a name is ignored (false). Empty parts are dropped.
bool name_list(const std::string& field, std::vector<std::string>& names) {
  names.clear();
  std::string text;
  for (char c : field)
    if (c != ' ' && c != '\'') text += c;
  if (text.empty()) return false;
  if (text.find_first_of(" '\";+-=*|\\/?^$@#!`~") != std::string::npos) return false;
  xq_split_any(text, names, ",");
  return !names.empty();
}

// A LIKE pattern for the identifiers that begin with the text: "_" and "%" stand for
// themselves (escaped with "\"), "%" follows.
std::string prefix_pattern(const std::string& text) {
  std::string p;
  for (char c : text) {
    if (c == '_' || c == '%' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The column's text, as SQLite gives it, appended to out.
void append_text(xqdb_select_sqlite& q, int column, std::string& out) {
  int length = 0;
  const char* text = q.get_text(column, &length);
  out.append(text, static_cast<size_t>(length));
}

// The column's text appended to out. A stored integer is written here in the same decimal
// form SQLite gives it, which spares SQLite making a text copy of the value in the row; any
// other stored type comes as SQLite's own text.
void append_column(xqdb_select_sqlite& q, int column, std::string& out) {
  if (q.col_type(column) == SQLITE_INTEGER) {
    out += std::to_string(q.get_int64(column));
    return;
  }
  append_text(q, column, out);
}

// What the journal lines of one signal share within one request.
struct signal_part {
  bool passes = false;  // the group, kind and class filters let the signal's rows through
  std::string fields;   // "kind;group;description;"
  std::string cls;      // the status class name
};

std::string line_of(const std::string* fields, size_t n) {
  std::string line;
  for (size_t i = 0; i < n; ++i) {
    line += fields[i];
    line += ';';
  }
  line += '#';
  return line;
}

}  // namespace

// ============================================================================================
// tm_dbits
// ============================================================================================

tm_dbits::tm_dbits(tm_dbts& owner) : tm_db_list(owner) {}

std::string tm_dbits::value_text(int decimals, double value) {
  if (!std::isfinite(value)) return "0";
  if (decimals < 1) return xq_decimal_text(value, 0, xq_whole_range::every_digit);
  // "%f" always holds the separator; the shared helper also drops a trailing one, which the
  // stored text keeps.
  std::string text = xq_decimal_text(value, decimals, xq_whole_range::every_digit);
  if (text.find_first_of(".,") == std::string::npos) text += '.';
  return text;
}

std::string tm_dbits::value_text(const tm_sig* sig, double value) {
  return value_text(sig->sigtp == sig_type_event ? 0 : sig->sigpr, value);
}

std::string tm_dbits::status_text(uint32_t status) {
  return std::to_string(static_cast<int32_t>(status));
}

std::string tm_dbits::event_line(const tm_sig* sig, const muDS& value, const std::string& user) {
  const std::string fields[9] = {
      sig->ident,
      std::to_string(static_cast<int>(sig->sigcmd)),
      std::to_string(static_cast<int>(sig->gr)),
      sig->description(),
      std::to_string(value.time),
      value_text(sig, value.value),
      status_text(value.status),
      user,
      sig->sclass() != nullptr ? sig->sclass()->id : std::string()};
  return line_of(fields, 9);
}

tm_dbits::row_writer::row_writer(xqdb_base_sqlite& db) : insert_(&db) {
  insert_.prepare("INSERT INTO tMES VALUES(?1,?2,?3,?4,?5)");
}

void tm_dbits::row_writer::insert(int64_t id, const muDS& value, const std::string& text,
                                  int64_t user_id) {
  insert_.bind_int64(1, id);
  insert_.bind_int64(2, value.time);
  // fVL takes the number the value text reads as, as the text written into the statement
  // would have given it.
  insert_.bind_double(3, std::strtod(text.c_str(), nullptr));
  insert_.bind_int64(4, static_cast<int32_t>(value.status));
  insert_.bind_int64(5, user_id);
  insert_.run();
}

int64_t tm_dbits::user_id(const std::string& user) {
  xqdb_base_sqlite& db = database();
  {
    xqdb_select_sqlite q(&db);
    q.prepare("SELECT fUI FROM tUSER WHERE fUN=?1");
    q.bind_text(1, user);
    q.next();
    if (!q.eof()) return q.get_int64(0);
  }
  int64_t id = 1;
  {
    xqdb_select_sqlite q(&db);
    q.open("SELECT MAX(fUI) FROM tUSER");
    if (!q.eof() && !q.is_null(0)) id = q.get_int64(0) + 1;
  }
  xqdb_select_sqlite insert(&db);
  insert.prepare("INSERT INTO tUSER VALUES(?1,?2)");
  insert.bind_int64(1, id);
  insert.bind_text(2, user);
  insert.run();
  return id;
}

int tm_dbits::user_acks_json(const std::string& user, std::string& out) {
  xq_mutex_guard g(owner_.lock());
  if (!owner_.is_open()) return 0;
  std::string text = "[";
  int rows = 0;
  try {
    xqdb_select_sqlite q(&database());
    q.prepare(
        "SELECT fVR, MAX(fDT) AS fLAST FROM vLIST WHERE fTP=30 AND fUN=?1 GROUP BY fVR "
        "ORDER BY fLAST DESC");
    q.bind_text(1, user);
    for (q.next(); !q.eof(); q.next()) {
      std::string ident = q.get_string(0);
      if (rows++ > 0) text += ',';
      text += "[\"" + xq_json_escape(ident) + "\"," + std::to_string(q.get_int64(1)) + "]";
    }
  } catch (const xqdb_exception& e) {
    // Called under the buffer's acknowledgement lock by the web's list of unacknowledged
    // events: a read error leaves the list as it was.
    owner_.log_err(e.message());
    return 0;
  }
  if (rows == 0) text += "[\"cvitALL\",0]";
  text += ']';
  out += text;
  return 1;
}

void tm_dbits::drop_result(uint32_t id) {
  xq_mutex_guard g(owner_.lock());
  xq_mutex_guard r(results_lock_);
  results_.erase(id);
}

int tm_dbits::acknowledge(const std::string& ident, const std::string& user) {
  tm_buff* b = buff();
  const int64_t now = xq_time_ms();
  std::string description;
  {
    xq_mutex_guard g(owner_.lock());
    xqdb_base_sqlite& db = database();
    int64_t id = 0;
    bool found = false;
    {
      xqdb_select_sqlite q(&db);
      q.prepare("SELECT fID, fNM FROM tSIG WHERE fVR=?1 AND fTP=30 ORDER BY fID DESC LIMIT 1");
      q.bind_text(1, ident);
      q.next();
      if (!q.eof()) {
        found = true;
        id = q.get_int64(0);
        description = q.get_string(1);
      }
    }
    const tm_sig* sig = b != nullptr ? b->find_sig(ident) : nullptr;
    if (!found) {
      // A configured signal's row keeps no description: the journal shows the current one.
      std::string stored;
      if (ident == k_all) {
        stored = "Общее квитирование";
      } else if (sig == nullptr) {
        xqdb_select_sqlite q(&db);
        q.prepare("SELECT fNM FROM tSIG WHERE fVR=?1 ORDER BY fID LIMIT 1");
        q.bind_text(1, ident);
        q.next();
        if (!q.eof()) stored = q.get_string(0);
      }
      {
        xqdb_select_sqlite q(&db);
        q.open("SELECT MAX(fID) FROM tSIG");
        id = !q.eof() && !q.is_null(0) ? q.get_int64(0) + 1 : 1;
      }
      xqdb_select_sqlite insert(&db);
      insert.prepare("INSERT INTO tSIG VALUES(?1,?2,30,0,?3)");
      insert.bind_int64(1, id);
      insert.bind_text(2, ident);
      insert.bind_text(3, stored);
      insert.run();
      description = stored;
    }
    if (sig != nullptr) description = sig->description();
    const int64_t cv = user_id(user);
    xqdb_select_sqlite insert(&db);
    insert.prepare("INSERT INTO tMES VALUES(?1,?2,0,0,?3)");
    insert.bind_int64(1, id);
    insert.bind_int64(2, now);
    insert.bind_int64(3, cv);
    insert.run();
  }
  // The user's list reads the archive again: after the archive lock is released.
  if (b != nullptr) b->watchers().cvit_rebuild(user);
  const std::string fields[9] = {ident, "30", "0", description, std::to_string(now),
                                 "",    "",   user, ""};
  append_to_results(line_of(fields, 9));
  return 1;
}

int tm_dbits::journal_query(uint32_t id, const std::string& request, std::string& out) {
  // The archive lock from the reset on: a batch committed between the reset and the read would
  // reach the client twice, from the file and as a live line.
  xq_mutex_guard whole(owner_.lock());
  reset_result(id);
  std::vector<std::string> f;
  xq_split(request, f, ";", true);
  if (f.empty() || f[0] != "1") return 1;
  f.resize(10);

  int64_t limit = leading_number(f[1]);
  if (limit < 10) limit = 10;
  if (limit > 1000) limit = 1000;
  int64_t from = 0;
  const bool has_from = time_bound(f[2], from);
  int64_t to = 0;
  if (!time_bound(f[3], to)) to = xq_time_ms();
  uint32_t groups = 0, kinds = 0;
  const bool by_group = bit_filter(f[4], groups);
  const bool by_kind = bit_filter(f[5], kinds);
  std::set<std::string> classes;
  {
    std::vector<std::string> names;
    xq_split_any(f[6], names, ",");
    for (const std::string& n : names) classes.insert(n == "_" ? std::string() : n);
  }
  const bool by_class = !classes.empty();
  const int64_t mask = leading_number(f[7]);

  // The conditions; every text of the request goes in as a bound value.
  std::vector<std::string> conditions;
  std::vector<std::string> values;
  if (has_from) conditions.push_back("fDT>=" + std::to_string(from));
  conditions.push_back("fDT<=" + std::to_string(to));
  std::vector<std::string> names;
  if (name_list(f[8], names)) {
    std::vector<std::string> plain, like;
    for (const std::string& n : names) {
      if (n.back() == '_')
        like.push_back(n);
      else
        plain.push_back(n);
    }
    std::vector<std::string> parts;
    if (!plain.empty()) {
      parts.push_back("fVR IN (" + placeholders(plain.size()) + ")");
      values.insert(values.end(), plain.begin(), plain.end());
    }
    if (!like.empty()) {
      std::vector<std::string> likes;
      for (const std::string& n : like) {
        likes.push_back("fVR LIKE ? ESCAPE '\\'");
        values.push_back(prefix_pattern(n));
      }
      parts.push_back(joined(likes, " OR "));
    }
    conditions.push_back("(" + joined(parts, " or ") + ")");
  }
  if (name_list(f[9], names)) {
    conditions.push_back("fUN IN (" + placeholders(names.size()) + ")");
    values.insert(values.end(), names.begin(), names.end());
  }
  if (mask != 0) conditions.push_back("fST & " + std::to_string(mask));
  conditions.push_back("not(0<>(fST & " + std::to_string(k_not_in_journal) + "))");
  // Group, kind and class filters apply to the rows read: ten times as many are asked for.
  const int64_t query_limit = by_group || by_kind || by_class ? limit * 10 : limit;
  const std::string sql = "SELECT * FROM vLIST WHERE " + joined(conditions, " and ") +
                          " ORDER BY fDT DESC LIMIT " + std::to_string(query_limit);

  if (!owner_.is_open()) return 0;
  tm_buff* b = buff();
  // The lines go one after another into one text as the rows come (newest first); the start
  // of each is kept so that the answer can put them oldest first.
  std::string rows;
  rows.reserve(static_cast<size_t>(limit) * 64);
  std::vector<size_t> starts;
  starts.reserve(static_cast<size_t>(limit));
  // What a signal's lines share, made once per signal of the request: the journal holds many
  // rows of the same signals.
  std::unordered_map<const tm_sig*, signal_part> parts;
  std::string ident;
  try {
    xqdb_select_sqlite q(&database());
    q.prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) q.bind_text(static_cast<int>(i + 1), values[i]);
    // vLIST: fID, fVR, fTP, fGR, fNM, fDT, fVL, fST, fUN, fDB.
    for (q.next(); !q.eof() && static_cast<int64_t>(starts.size()) < limit; q.next()) {
      const size_t start = rows.size();
      int length = 0;
      const char* text = q.get_text(1, &length);
      ident.assign(text, static_cast<size_t>(length));
      const int64_t type = q.get_int64(2);
      const std::string* cls = nullptr;
      if (type == 0 || type == 1) {
        const tm_sig* sig = b != nullptr ? b->find_sig(ident) : nullptr;
        if (sig == nullptr) continue;  // removed from the configuration
        auto found = parts.find(sig);
        if (found == parts.end()) {
          signal_part part;
          part.cls = sig->sclass() != nullptr ? sig->sclass()->id : std::string();
          part.passes = !(by_kind && !has_bit(kinds, sig->sigcmd)) &&
                        !(by_group && !has_bit(groups, sig->gr)) &&
                        !(by_class && classes.count(part.cls) == 0);
          part.fields = std::to_string(static_cast<int>(sig->sigcmd)) + ';' +
                        std::to_string(static_cast<int>(sig->gr)) + ';' + sig->description() + ';';
          found = parts.emplace(sig, std::move(part)).first;
        }
        if (!found->second.passes) continue;
        rows += ident;
        rows += ';';
        rows += found->second.fields;
        cls = &found->second.cls;
      } else if (type == 30 || type == 31) {
        const int64_t group = q.get_int64(3);
        if (by_kind && !has_bit(kinds, type)) continue;
        if (by_group && !has_bit(groups, group)) continue;
        if (by_class && classes.count(std::string()) == 0) continue;
        rows += ident;
        rows += ';';
        rows += std::to_string(type);
        rows += ';';
        rows += std::to_string(group);
        rows += ';';
        text = q.get_text(4, &length);
        if (length == 0 && type == 30 && b != nullptr) {
          const tm_sig* sig = b->find_sig(ident);
          if (sig != nullptr) rows += sig->description();
        } else {
          rows.append(text, static_cast<size_t>(length));
        }
        rows += ';';
      } else {
        // A type the journal knows no kind, group or class of: no filter of those lets it pass.
        if (by_kind || by_group || by_class) continue;
        rows += ident;
        rows += ";;;;";
      }
      append_column(q, 5, rows);
      rows += ';';
      // An acknowledgement has no value and no status.
      if (type != 30) append_text(q, 6, rows);
      rows += ';';
      if (type != 30) append_column(q, 7, rows);
      rows += ';';
      append_text(q, 8, rows);
      rows += ';';
      if (cls != nullptr) rows += *cls;
      rows += ";#";
      starts.push_back(start);
    }
  } catch (const xqdb_exception& e) {
    // A web request never sees the database layer's exception: the journal answers nothing
    // and the archive thread meets a broken file on its own.
    owner_.log_err(e.message());
    return 0;
  }
  std::string text;
  text.reserve(rows.size() + out.size());
  size_t end = rows.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    text.append(rows, *it, end - *it);
    end = *it;
  }
  text += out;
  out.swap(text);
  if (out.empty()) out = "#";
  return 1;
}

// ============================================================================================
// tm_dbts
// ============================================================================================

tm_dbts::tm_dbts(tm_buff* buff) : tm_db(buff, 0, 5), list_(*this) {}

tm_dbts::~tm_dbts() { finish_thread(); }

int tm_dbts::upgrade(xqdb_base_sqlite& db, int from, const std::string& path) {
  return upgrade_events(db, from, path);
}

int tm_dbts::create_schema(xqdb_base_sqlite& db) { return tm_db_schema_events(db); }

void tm_dbts::sync_signals() { list_.sync_signals(); }

void tm_dbts::add_run_events() {
  db_.exec(
      "INSERT INTO tSIG SELECT -1,'START',31,3,'ТМ-сервер: старт' where not exists ( select fID "
      "from tSIG where fID = -1 );INSERT INTO tSIG SELECT -2,'WORK',31,1,'ТМ-сервер: аварийная "
      "остановка' where not exists (select fID from tSIG where fID = -2);INSERT INTO tSIG SELECT "
      "-3,'STOP',31,3,'ТМ-сервер: СТОП' where not exists (select fID from tSIG where fID = -3);");
  // The end of every earlier run: STOP (-3) when it was closed, WORK (-2) at its last alive
  // time when it was not; this run's own row (fD2 = start + 1) is left out.
  db_.exec(
      "INSERT INTO tMES SELECT DISTINCT -2-fAC as fID, fD2 as fDT, 0 as fVL, 0 as fST, 0 as fCV "
      "FROM tLOG L WHERE L.fD2<>" +
      std::to_string(run_start_ + 1) +
      " and not exists (select fID from tMES M where M.fID = -2-L.fAC and M.fDT = L.fD2) ORDER "
      "BY fDT");
  db_.exec(
      "INSERT INTO tMES SELECT DISTINCT -1 as fID, fD1 as fDT, 1 as fVL, 0 as fST, 0 as fCV FROM "
      "tLOG L WHERE not exists (select fID from tMES M where M.fID = -1 and M.fDT = L.fD1) ORDER "
      "BY fDT");
}

void tm_dbts::write_rows(tm_upd_list& work, bool with_users, bool listeners) {
  const std::vector<std::string> ids = record_texts(buff_, work);
  tm_dbits::row_writer rows(db_);
  size_t i = 0;
  for (auto it = work.begin(); it != work.end(); ++it, ++i) {
    const tUPD& u = *it;
    if (u.sig == nullptr) continue;
    std::string user;
    int64_t cv = 0;
    // The web data protocol notes who set a value; the entry goes with the row of that value.
    if (with_users && buff_ != nullptr && buff_->take_setter(u.sig, u.val.time, user))
      cv = list_.user_id(user);
    const std::string text = tm_dbits::value_text(u.sig, u.val.value);
    if (!ids[i].empty()) {
      try {
        rows.insert(std::strtoll(ids[i].c_str(), nullptr, 10), u.val, text, cv);
      } catch (const xqdb_exception& e) {
        if ((e.code() & 0xff) != k_constraint) throw;
        if (log_constraint_ != 0) log_err(e.message());
        continue;
      }
    }
    // A signal only watched live by a measurements history has no row here and no line.
    if (listeners && !ids[i].empty() && (u.val.status & k_not_in_journal) == 0)
      list_.append_to_results(tm_dbits::event_line(u.sig, u.val, user));
  }
}

void tm_dbts::write_snapshot() {
  xq_mutex_guard g(lock_);
  // Copied under the calculation lock (taken inside the archive lock), written outside it.
  tm_upd_list work;
  if (buff_ != nullptr) buff_->snapshot_archived(false, work);
  db_.exec("BEGIN");
  write_rows(work, false, false);
  update_run_record(false);
  db_.exec("END");
  // Values already in the snapshot come again with the queue: their rows are refused without
  // a log line.
  log_constraint_ = 0;
  try {
    write_batch();
  } catch (...) {
    log_constraint_ = 1;
    throw;
  }
  log_constraint_ = 1;
}

void tm_dbts::write_batch() {
  xq_mutex_guard g(lock_);
  // Without a connection the values wait in the queue for the reopened file.
  if (!db_.is_open()) return;
  tm_upd_list work;
  if (!take_batch(work)) return;
  const bool listeners = !list_.has_no_results();
  try {
    db_.exec("BEGIN");
    write_rows(work, true, listeners);
    update_run_record(false);
    db_.exec("END");
  } catch (const xqdb_exception& e) {
    // The rows written so far are kept; the rest of the batch is dropped and the archive
    // thread recovers the file.
    fail_batch(e);
  }
}

void tm_dbts::files_changed() {
  if (buff_ != nullptr) buff_->ts_files_changed_ns = xq_tick();
}

int tm_dbts::user_acks_json(const std::string& user, std::string& out) {
  return list_.user_acks_json(user, out);
}

int tm_dbts::journal_query(uint32_t id, const std::string& request, std::string& out) {
  return list_.journal_query(id, request, out);
}
