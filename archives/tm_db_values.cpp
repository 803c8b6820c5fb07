// Reads of stored values of one signal over vLIST (the current file and every attached older
// file): the newest value at or before a time, the oldest at or after it, a range with a count
// limit, and a range written as text rows.
//
// Every read holds the archive lock from the query to the last row, so the archive writer
// waits for it. The open flag is not looked at: while the archive is closed its connection has
// no file, and the query's failure (xqdb_exception) goes to the caller.
//
// The identifier and the times are bound as parameters, never pasted into the SQL: a quote in
// an identifier cannot change the query, and an identifier of any length is matched whole.
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "archives/tm_db.h"
#include "core/tm_helpers.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

const char* const k_value_before =
    "SELECT fDT,fVL,fST FROM vLIST WHERE fVR=?1 and fDT<=?2 ORDER BY fDT DESC LIMIT 1";
const char* const k_value_after =
    "SELECT fDT,fVL,fST FROM vLIST WHERE fVR=?1 and fDT>=?2 ORDER BY fDT LIMIT 1";
const char* const k_range =
    "SELECT fDT,fVL,fST FROM vLIST WHERE fVR=?1 and fDT>=?2 and fDT<=?3 ORDER BY fDT";
const char* const k_rows =
    "SELECT fID,fVR,fDT,fVL,fST FROM vLIST WHERE fVR=?1 and fDT>=?2 and fDT<=?3 ORDER BY fDT";

// The record of the current row of a select of fDT, fVL, fST starting at column first.
muDS row_value(xqdb_select_sqlite& q, int first) {
  muDS v;
  v.time = q.get_int64(first);
  v.value = q.get_double(first + 1);
  // The status word is stored as a non-negative integer; the conversion keeps its 32 bits.
  v.status = static_cast<uint32_t>(q.get_int64(first + 2));
  return v;
}

// One point read: 1 with out filled from the first row, 0 without a row.
int point_read(tm_dbi& db, const char* sql, const std::string& ident, int64_t ms, muDS& out) {
  xq_mutex_guard g(db.lock());
  xqdb_select_sqlite q(&db.database());
  q.prepare(sql);
  q.bind_text(1, ident);
  q.bind_int64(2, ms);
  q.next();
  if (q.eof()) return 0;
  out = row_value(q, 0);
  return 1;
}

// The time text of a row in the zone offset (seconds west of UTC). A stored time or an offset
// so far out that the shifted time does not fit 64 bits cannot be a calendar time: it gets the
// text dt_frm gives for a time it cannot convert.
std::string zone_time_text(const std::string& format, int64_t ms, long offset) {
  tzset();
  int64_t shift = 0;
  int64_t shifted = 0;
  if (__builtin_sub_overflow(static_cast<int64_t>(timezone), static_cast<int64_t>(offset),
                             &shift) ||
      __builtin_mul_overflow(shift, static_cast<int64_t>(1000), &shift) ||
      __builtin_add_overflow(ms, shift, &shifted))
    return " ERROR xq_TmFromDate";
  return dt_frm_zone(format, ms, offset);
}

}  // namespace

std::string crq_state_text(uint32_t status) {
  uint32_t n = 0;
  if ((status & 0x10) != 0) n = 0x4000;                       // blocked
  if ((status & 0x80) != 0) n += 1;                           // invalid
  if ((status & 0x20) != 0) n += (status & 0x10) != 0 ? 0x8000 : 0x28000;  // substituted
  char text[16];
  std::snprintf(text, sizeof text, ",%u", static_cast<unsigned>(n));
  return text;
}

int tm_dbi::value_before(tm_sig* sig, int64_t ms, muDS& out) {
  if (sig == nullptr) return 0;
  return point_read(*this, k_value_before, sig->ident, ms, out);
}

int tm_dbi::value_after(tm_sig* sig, int64_t ms, muDS& out) {
  if (sig == nullptr) return 0;
  return point_read(*this, k_value_after, sig->ident, ms, out);
}

int tm_dbi::read_range(tm_range_request& req) {
  int result = 0;
  {
    xq_mutex_guard g(lock_);
    xqdb_select_sqlite q(&database());
    q.prepare(k_range);
    q.bind_text(1, req.name);
    q.bind_int64(2, req.start);
    q.bind_int64(3, req.stop);
    // One record more than asked tells the caller that more values exist.
    const int64_t wanted = req.max_count;
    int64_t appended = 0;
    for (q.next(); !q.eof(); q.next()) {
      req.values.push_back(row_value(q, 0));
      if (++appended > wanted) {
        result = 1;
        break;
      }
    }
    if (result == 1) log_mes("----------------------------------------");
  }
  return result;
}

int tm_dbi::crq_rows(tm_crq_request& req) {
  if (req.sig == nullptr) return 0;
  xq_mutex_guard g(lock_);
  xqdb_select_sqlite q(&database());
  q.prepare(k_rows);
  q.bind_text(1, req.sig->ident);
  q.bind_int64(2, req.from);
  q.bind_int64(3, req.to);
  // The same row read from two attached files comes twice with the same time: the identifiers
  // written at the time of the previous row are remembered.
  bool has_previous = false;
  int64_t previous_time = 0;
  std::set<std::string> written_at_time;
  for (q.next(); !q.eof(); q.next()) {
    const std::string ident = q.get_string(1);
    const muDS v = row_value(q, 2);
    if (has_previous && v.time == previous_time) {
      if (!written_at_time.insert(ident).second) continue;
    } else {
      written_at_time.clear();
      written_at_time.insert(ident);
    }
    has_previous = true;
    previous_time = v.time;
    req.out += req.short_name;
    req.out += ',';
    req.out += format_value(req.sig->sigpr, v.value);
    req.out += crq_state_text(v.status);
    req.out += ',';
    req.out += req.local_time != 0 ? dt_frm(req.time_format, v.time)
                                   : zone_time_text(req.time_format, v.time, req.zone_offset);
    req.out += "\r\n";
    if (static_cast<int64_t>(req.out.size()) > static_cast<int64_t>(req.max_length)) return 1;
  }
  return 0;
}
