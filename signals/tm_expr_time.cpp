// The program's time and pause functions.
//
// Time functions read and build millisecond time stamps and date parts (taken as they are,
// without a zone shift, except dtLOC). Pause functions keep the evaluated signal's previous
// record until a deadline passes; their state lives in the buffer's tm_expr_state, per signal,
// and the calculation cycle takes the due deadlines (tm_expr_state::take_due_pauses). The clock
// is the process clock seam (xq_time_ms).
#include <ctime>

#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_value.h"
#include "foundation/xq_time.h"

using namespace tm_expr;
using namespace tm_status;

namespace {

// ---- Time stamps and date parts --------------------------------------------------------------

muDS f_dtUTC(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.value = static_cast<double>(r.time);
  return r;
}

// Local standard time: the C library's zone offset (seconds west of UTC) without daylight
// saving. Computed in double so that no time stamp can overflow.
muDS f_dtLOC(const tm_expr_call& c) {
  tzset();  // timezone is valid only once the zone data are loaded
  muDS r = c.args[0];
  r.value = static_cast<double>(r.time) - 1000.0 * static_cast<double>(timezone);
  return r;
}

muDS f_dtSet(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  r.time = to_i64(c.args[1].value);
  return r;
}

muDS f_dtCur(const tm_expr_call&) { return plain(static_cast<double>(xqKIT::xq_time_ms())); }

// Beyond some hundred million years the calendar's day count times 86 400 000 leaves the 64-bit
// range; years are held within +-10 000 000 so that every part combination stays defined.
constexpr int32_t max_build_year = 10000000;

// The times the date parts are read for: the years dtBuild accepts, from
// -10000000-01-01 00:00:00.000 (xq_ms_build(-max_build_year, 1, 1, 0, 0, 0, 0)) to
// 10000000-12-31 23:59:59.999 (xq_ms_build(max_build_year + 1, 1, 1, 0, 0, 0, 0) - 1). Near the
// ends of the 64-bit range the calendar split of a time overflows (its day count times
// 86 400 000 no longer fits); one range for building and reading keeps far from those ends.
constexpr int64_t min_calendar_ms = -315631687219200000;
constexpr int64_t max_calendar_ms = 315507384403199999;

// A value as the time a date part is read from: truncated toward zero as to_i64 does, a time
// outside the calendar's range (infinities included) held at the nearer end, and not a number
// read as 0 (1970-01-01 00:00:00.000), as it always was.
int64_t calendar_ms(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(min_calendar_ms)) return min_calendar_ms;
  if (v >= static_cast<double>(max_calendar_ms)) return max_calendar_ms;
  return to_i64(v);
}

template <int (*F)(int64_t)>
muDS date_part(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.value = F(calendar_ms(r.value));
  return r;
}

template <int64_t Unit>
muDS duration(const tm_expr_call& c) {
  muDS r = c.args[0];
  // The count is truncated before the multiplication; in double the product cannot overflow.
  r.value = static_cast<double>(to_i64(r.value)) * static_cast<double>(Unit);
  return r;
}

muDS f_dtBuild(const tm_expr_call& c) {
  int32_t part[7] = {0, 0, 0, 0, 0, 0, 0};
  muDS r = c.args[0];
  for (int i = 0; i < c.argc; ++i) {
    if (i < 7) part[i] = to_i32(c.args[i].value);
    if (i > 0) merge(r, c.args[i]);
  }
  if (part[0] > max_build_year) part[0] = max_build_year;
  if (part[0] < -max_build_year) part[0] = -max_build_year;
  r.value = static_cast<double>(
      xqKIT::xq_ms_build(part[0], part[1], part[2], part[3], part[4], part[5], part[6]));
  return r;
}

// ---- Pauses ----------------------------------------------------------------------------------

// t seconds as milliseconds, truncated to a signed 32-bit number; beyond that range the wait is
// held at the range's end (about 24.8 days).
int64_t pause_ms(double t) {
  const double ms = t * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 2147483647.0) return INT32_MAX;
  if (ms <= -2147483648.0) return INT32_MIN;
  return static_cast<int64_t>(ms);
}

bool always(const muDS&) { return true; }
bool non_zero(const muDS& x) { return x.value != 0.0; }
bool zero(const muDS& x) { return x.value == 0.0; }

// The pause step shared by pause, pause1, pause0, ts2 and rel. held (when given) tells whether
// the answer is the previous record kept for an armed pause.
muDS pause_step(const tm_expr_call& c, const muDS& t, muDS x, bool (*armed_when)(const muDS&),
                bool* held = nullptr) {
  merge(x, t);
  tm_expr_state& st = c.state;
  tm_sig* s = st.current_signal();
  if (st.pause_take_expired(s)) return x;
  if (st.first_pass) return x;
  if (armed_when(x)) {
    st.pause_arm(s, xqKIT::xq_time_ms() + pause_ms(t.value));
    if (held != nullptr) *held = true;
    return st.previous_value;
  }
  return x;
}

muDS f_pause(const tm_expr_call& c) { return pause_step(c, c.args[0], c.args[1], always); }
muDS f_pause1(const tm_expr_call& c) { return pause_step(c, c.args[0], c.args[1], non_zero); }
muDS f_pause0(const tm_expr_call& c) { return pause_step(c, c.args[0], c.args[1], zero); }

// Double-point state of two contacts; with a transit time t both contacts open hold the
// previous state for t seconds. A settled or faulty state also ends a pending transit wait, so
// every wait ends exactly t seconds after its last evaluation.
muDS f_ts2(const tm_expr_call& c) {
  if (c.argc < 2) return stub();
  const muDS& a = c.args[0];
  const muDS& b = c.args[1];
  muDS r = a;
  merge(r, b);
  if (a.value == b.value)
    r.status |= _aUNC;
  else
    r.status &= ~_aUNC;
  if (c.argc == 2) return r;
  if (a.value != b.value || a.value != 0.0) {
    c.state.pause_cancel(c.state.current_signal());
    return r;
  }
  return pause_step(c, c.args[2], r, always);
}

// Reliability of a double-point value: 1 for a settled value, 0 at once for a faulty one, and a
// transit value becomes 0 after t seconds. While the pause1 term waits the signal keeps its
// previous record, as every pause function does: passed through the final inversion, the held
// record would show the opposite of the signal's last state (a reliable signal would turn
// unreliable at once, an unreliable one reliable for t seconds) and flip at each evaluation.
muDS f_rel(const tm_expr_call& c) {
  const muDS& x = c.args[1];
  muDS xc = x;
  xc.status &= ~_aUNC;
  muDS n = x;
  if ((n.status & _aUNC) != 0)
    n.status &= ~_aUNC;
  else
    n = logical_not(n);
  const muDS a = and2(xc, n);
  const muDS b = and2(logical_not(xc), logical_not(n));
  bool held = false;
  const muDS p = pause_step(c, c.args[0], b, non_zero, &held);
  if (held) return c.state.previous_value;
  return unreliable_zero(logical_not(or2(a, p)));
}

}  // namespace

const std::vector<tm_expr_fun_row>& tm_expr_time_functions() {
  using k = tm_expr_check;
  static const std::vector<tm_expr_fun_row> rows = {
      {"ts2", -1, f_ts2, k::ts2, 2, 3},
      {"rel", 2, f_rel, k::pause, 0, 0},
      {"pause", 2, f_pause, k::pause, 0, 0},
      {"pause1", 2, f_pause1, k::pause, 0, 0},
      {"pause0", 2, f_pause0, k::pause, 0, 0},
      {"dtUTC", 1, f_dtUTC, k::normal, 0, 0},
      {"dtLOC", 1, f_dtLOC, k::normal, 0, 0},
      {"dtSet", 2, f_dtSet, k::stub, 0, 0},
      {"dtCur", 0, f_dtCur, k::normal, 0, 0},
      {"dtYear", 1, date_part<xqKIT::xq_ms_year>, k::normal, 0, 0},
      {"dtMon", 1, date_part<xqKIT::xq_ms_month>, k::normal, 0, 0},
      {"dtDay", 1, date_part<xqKIT::xq_ms_day>, k::normal, 0, 0},
      {"dtwDay", 1, date_part<xqKIT::xq_ms_weekday>, k::normal, 0, 0},
      {"dtHour", 1, date_part<xqKIT::xq_ms_hour>, k::normal, 0, 0},
      {"dtMin", 1, date_part<xqKIT::xq_ms_minute>, k::normal, 0, 0},
      {"dtSec", 1, date_part<xqKIT::xq_ms_second>, k::normal, 0, 0},
      {"dtmSec", 1, date_part<xqKIT::xq_ms_msec>, k::normal, 0, 0},
      {"msDay", 1, duration<86400000>, k::normal, 0, 0},
      {"msHour", 1, duration<3600000>, k::normal, 0, 0},
      {"msMin", 1, duration<60000>, k::normal, 0, 0},
      {"msSec", 1, duration<1000>, k::normal, 0, 0},
      {"dtBuild", -1, f_dtBuild, k::count, 1, 7},
  };
  return rows;
}
