// Signals, their records and the merge and change rules.
#include "signals/tm_sig.h"

#include <cmath>

#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

using namespace tm_status;

namespace {

// Read at static initialisation, i.e. when the program starts.
const int64_t g_program_start_ms = xqKIT::xq_time_ms();

// Callers return this by reference, so the text has to outlive the call; one static object, built
// on the first call, serves them all.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

// The integer part toward zero, clamped to the 64-bit range so a huge or non-finite value still
// compares deterministically instead of overflowing the conversion.
int64_t integer_part(double v) {
  // NaN is tested first because it compares false with both bounds below and would otherwise reach
  // the cast, whose result is undefined for it.
  if (std::isnan(v)) return 0;
  // The constant is 2^63, the first double above the 64-bit range. INT64_MAX itself has no exact
  // double, so the test is >= on 2^63.
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t tm_program_start_ms() { return g_program_start_ms; }

// The table order has to match limit_max (0) to limit_min (5), since the index is used directly.
const char* limit_value_suffix(int i) {
  static const char* const prefixes[6] = {"_maxv_", "_AMv_", "_WMv_", "_wmv_", "_amv_", "_minv_"};
  return i >= 0 && i < 6 ? prefixes[i] : "";
}

// ---- tm_sig ---------------------------------------------------------------------------------

tm_sig::tm_sig() : sigcmd(0), expr_variable(0) {
  // st_never lies outside both st_change_mask and st_sticky_mask, so the first merge_value into
  // the record drops it, while _aBAD then follows the update.
  current.status = st_new_signal;
  current.time = g_program_start_ms;
  pending = current;
  // Served to a watcher before the first publication: the signal's initial record.
  published = current;
}

tm_sig::~tm_sig() = default;

// Allocates on demand, so the setters call it only for a value worth storing or when the block
// already exists; clearing a part on a plain signal allocates nothing.
tm_sig::t_parts& tm_sig::parts() {
  if (!parts_) parts_.reset(new t_parts());
  return *parts_;
}

// Takes ownership of a heap object. It must not be the pointer already held, because reset would
// free it and keep the dangling address; the same holds for the other owned parts.
void tm_sig::set_expr_texts(std::vector<std::string>* texts) {
  if (texts != nullptr || parts_) parts().expr_texts.reset(texts);
}

void tm_sig::set_parsers(tm_parser_list* list) {
  if (list != nullptr || parts_) parts().parsers.reset(list);
}

void tm_sig::set_archive(std::string* marker) {
  if (marker != nullptr || parts_) parts().archive.reset(marker);
}

void tm_sig::set_limits(tm_sig_limits* table) {
  if (table != nullptr || parts_) parts().limits.reset(table);
}

void tm_sig::set_timeout_ns(int64_t ns) {
  if (ns != 0 || parts_) parts().timeout_ns = ns;
}

void tm_sig::set_reserve(tm_sig* sig) {
  if (sig != nullptr || parts_) parts().reserve = sig;
}

void tm_sig::set_sclass(tm_sig_class* cls) {
  if (cls != nullptr || parts_) parts().sclass = cls;
}

void tm_sig::set_last_input_ns(int64_t ns) {
  if (ns != 0 || parts_) parts().last_input_ns = ns;
}

void tm_sig::text(std::string& out) const { out.clear(); }
const std::string& tm_sig::description() const { return empty_text(); }
const std::string* tm_sig::reserve_name() const { return nullptr; }
bool tm_sig::has_flag(uint32_t) const { return false; }
void tm_sig::set_flag(bool, uint32_t) {}
const std::string* tm_sig::unit() const { return nullptr; }
tm_auto_sig_range* tm_sig::as_range() { return nullptr; }

bool tm_sig::value_differs(const tm_sig* s, const muDS& u, const muDS& r) {
  switch (s->sigtp) {
    case sig_type_event:
    case sig_type_int:
      // 12.9 against 12.1 is no change here, as both give 12; the status is still compared
      // afterwards.
      if (integer_part(u.value) != integer_part(r.value)) return true;
      break;
    case sig_type_real:
      if (xqKIT::xq_round(u.value, s->sigpr) != xqKIT::xq_round(r.value, s->sigpr)) return true;
      break;
    default:
      return true;
  }
  // st_change_mask contains st_forced, so a record and an update that disagree on it already
  // differ. The second test adds the case where both carry it.
  return ((u.status ^ r.status) & st_change_mask) != 0 || (u.status & st_forced) != 0;
}

std::string tm_sig::expression_text() const {
  std::string out;
  if (expr_texts() == nullptr) return out;
  for (const std::string& t : *expr_texts()) {
    if (!out.empty()) out += ";";
    out += t;
  }
  return out;
}

// ---- tm_auto_sig ----------------------------------------------------------------------------

tm_auto_sig::tm_auto_sig(const std::string& id, const std::string& d, uint8_t type,
                         const std::string* u)
    : descr(d), unit_text(u) {
  ident = id;
  sigtp = type;
}

tm_auto_sig::tm_auto_sig(const std::string& id, const std::string& d, uint8_t type,
                         const char* expr, bool arch, uint8_t group, tm_sig_class* cls)
    : descr(d) {
  ident = id;
  sigtp = type;
  gr = group;
  set_sclass(cls);
  if (expr != nullptr) set_expr_texts(new std::vector<std::string>{expr});
  // The marker's presence alone makes the signal archived; its text may stay empty.
  if (arch) set_archive(new std::string());
}

tm_auto_sig::tm_auto_sig(const std::string& id, const std::string& d, uint8_t type,
                         const char* expr, const std::string* u, bool arch)
    : descr(d), unit_text(u) {
  ident = id;
  sigtp = type;
  if (expr != nullptr) set_expr_texts(new std::vector<std::string>{expr});
  if (arch) set_archive(new std::string());
}

void tm_auto_sig::text(std::string& out) const { out = descr; }
const std::string& tm_auto_sig::description() const { return descr; }
const std::string* tm_auto_sig::unit() const { return unit_text; }

// ---- tm_auto_sig_range ----------------------------------------------------------------------

tm_auto_sig_range::tm_auto_sig_range(const std::string& id, const std::string& d, tm_sig* src,
                                     int32_t i)
    : tm_auto_sig(id, d, src->sigtp, nullptr, src->unit(), src->archived()),
      source(src),
      index(i) {}

tm_auto_sig_range* tm_auto_sig_range::as_range() { return this; }

// ---- Rules ----------------------------------------------------------------------------------

void merge_value(muDS& r, const muDS& u) {
  r.value = u.value;
  // Only equality is tested, so an earlier time is taken as it comes. Time 1000 merged into a
  // record at 1000 gives 1001.
  if (u.time != r.time) {
    r.time = u.time;
  } else if ((u.status & st_forced) == 0) {
    // Two values with one time stamp would look like one event in the archives.
    r.time += 1;
  }
  // With update status 0x480 and record status 0x804 the result is 0x084: _aBAD comes from the
  // update, _aCALC stays, st_direct and st_never fall away. st_forced is in both masks, so a merge
  // never clears it.
  r.status = (u.status & st_change_mask) | (r.status & st_sticky_mask);
}

void merge_quality(muDS& result, const muDS& operand) {
  // No mask is applied, so bits only accumulate: one invalid operand makes the whole result
  // invalid.
  result.status |= operand.status;
  if (operand.time > result.time) result.time = operand.time;
}

void normalize_status_basic(muDS& r) {
  if ((r.status & _aBAD) != 0 && (r.status & _aOLD) != 0) r.status &= ~_aOLD;
  if ((r.status & _aHAND) != 0 && (r.status & _aREPL) == 0) r.status |= _aREPL;
}

void normalize_status(muDS& r) {
  normalize_status_basic(r);
  if ((r.status & (_aHAND | _aREPL)) != 0 && (r.status & (_aBAD | _aOLD)) != 0) {
    // For example 0x90 first becomes 0xB0 in the basic step, then 0x30 here.
    r.status &= ~(_aBAD | _aOLD);
  }
}

void copy_value_record(const muDS& from, muDS& to) {
  to.value = from.value;
  to.status = from.status;
  to.time = from.time;
}

tm_apply_result apply_input(tm_sig& s, const muDS& u, bool dirty) {
  // Neither record is touched on wait, so the same item can be applied again later. Items with the
  // pending record's own time still pass, even when the signal is dirty.
  if (dirty && s.pending.time != u.time) return tm_apply_result::wait;
  if ((u.status & st_release) != 0) {
    s.pending.time = u.time;
    // Has to precede the merge: _aBLOCK is within st_change_mask, so the current record would
    // otherwise take it over from the pending one.
    s.pending.status &= ~_aBLOCK;
    merge_value(s.current, s.pending);
    return tm_apply_result::released;
  }
  // The pending record stands in the update's place, so a st_forced left in it lets the next
  // input through even when that input equals it.
  if (s.sigcmd != 0 || tm_sig::value_differs(&s, s.pending, u) || (u.status & st_forced) != 0) {
    if ((u.status & st_direct) != 0) {
      // The pending record stays as it was, so the next input is still compared with the older
      // pending value, not with this one.
      copy_value_record(u, s.current);
      return tm_apply_result::direct;
    }
    // The current record is left alone here; the status is copied whole, including st_forced,
    // which the comparison above relies on.
    copy_value_record(u, s.pending);
    return tm_apply_result::pending;
  }
  return tm_apply_result::dropped;
}

void push_update(tm_upd_list& list, tm_sig* sig, const muDS& r) {
  list.push_back(tUPD{sig, r});
}

void push_dig_update(tm_upd_pack& pack, tm_dig* dig) {
  // Both items copy dig->current separately, so dig must not be null and its record must not
  // change between the two lines, or the lists would carry different values.
  pack.upds.push_back(tUPD{dig->sig, dig->current});
  pack.digs.push_back(tm_dig_update{dig, dig->current});
}

// Adds no value item, so a signal linked to the holder gets nothing from this call.
void tupd_push_holder(tm_dig_list& list, tm_dig* holder) {
  list.push_back(tm_dig_update{holder, holder->current});
}

