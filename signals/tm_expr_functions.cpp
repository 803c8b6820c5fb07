// The program's value, status and bit functions, the check-mode bodies, and the set-up of a
// buffer's prototype.
//
// "Own record" below is the evaluated signal's current record, "previous record" the state's
// previous_value. A function that needs more arguments than it was given (possible only in a
// configuration never loaded in check mode) answers the stub record instead of reading past its
// arguments.
#include "signals/tm_expr_functions.h"

#include "signals/tm_expr_value.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_str.h"

using namespace tm_expr;
using namespace tm_status;

namespace {

// The result refers to the live signal record, so a body that changes it must take a copy first,
// as f_filtr does.
const muDS& own(const tm_expr_call& c) { return c.state.current_signal()->current; }

// ---- Own state -------------------------------------------------------------------------------

muDS f_self(const tm_expr_call& c) { return own(c); }
muDS f_old(const tm_expr_call& c) { return c.state.previous_value; }

// A latch whose reset wins.
muDS f_key(const tm_expr_call& c) {
  const muDS& reset = c.args[0];
  const muDS& set = c.args[1];
  // Reset is tested first: with both inputs non-zero the answer is 0, carrying the status of the
  // reset argument.
  if (reset.value != 0.0) {
    muDS r = reset;
    r.value = 0.0;
    return r;
  }
  if (set.value != 0.0) {
    muDS r = set;
    r.value = 1.0;
    return r;
  }
  // With both inputs zero the latch holds by returning the whole previous record, not just its
  // value.
  return c.state.previous_value;
}

// Argument 0 is the upper limit and argument 1 the optional lower one. Both limits belong to the
// range: with limits 10 and 0, the values 10 and 0 pass, while 10.5 and -1 do not. A NaN fails
// both comparisons and so counts as in range.
bool out_of_range(double v, const tm_expr_call& c) {
  return v > c.args[0].value || (c.argc >= 2 && v < c.args[1].value);
}

// Keeps the own value even when it is out of range and only marks it with _aBAD; f_ignor replaces
// the record instead.
muDS f_filtr(const tm_expr_call& c) {
  muDS r = own(c);
  if (out_of_range(r.value, c)) r.status |= _aBAD;
  return r;
}

// An out-of-range record is dropped as a whole: the previous value and status come back together.
muDS f_ignor(const tm_expr_call& c) {
  const muDS& r = own(c);
  return out_of_range(r.value, c) ? c.state.previous_value : r;
}

// ---- Choice and logic ------------------------------------------------------------------------

muDS f_switch(const tm_expr_call& c) {
  if (c.argc < 2) return stub();
  // The highest choice index, since argument 0 is the selector. In switch(s, a, b, c) argc is 4
  // and k is 2, so a selector of 5 is clamped to 2 and picks c, and -1 picks a.
  const int k = c.argc - 2;
  int m = to_i32_clamped(xqKIT::xq_round(c.args[0].value, 0));
  if (m < 0) m = 0;
  if (m > k) m = k;
  const muDS& chosen = c.args[1 + m];
  // Starting from the selector lets its status reach the result; choices that were not picked
  // contribute nothing.
  muDS r = c.args[0];
  r.value = chosen.value;
  merge(r, chosen);
  return r;
}

// Stops at the first zero argument, which is still merged. In AND(1, 0, 1) the third argument
// therefore has no influence on the status.
muDS f_AND(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.value = truth(r.value != 0.0);
  for (int i = 1; i < c.argc && r.value == 1.0; ++i) {
    merge(r, c.args[i]);
    r.value = truth(c.args[i].value != 0.0);
  }
  return r;
}

// The first non-zero argument replaces everything merged so far, so only its record shapes a
// result of 1. The merged record of all arguments is returned only when every one of them is zero.
muDS f_OR(const tm_expr_call& c) {
  muDS r;
  for (int i = 0; i < c.argc; ++i) {
    if (c.args[i].value != 0.0) {
      r = c.args[i];
      r.value = 1.0;
      return r;
    }
    merge(r, c.args[i]);
  }
  r.value = 0.0;
  return r;
}

// Chooses by the signal's own state: a counts while it is zero, b while it is non-zero.
muDS tu(const muDS& self, const muDS& a, const muDS& b) {
  return or2(and2(logical_not(self), a), and2(self, b));
}
muDS f_TU(const tm_expr_call& c) { return tu(own(c), c.args[0], c.args[1]); }
// An own state of zero gives 1; otherwise the argument decides.
muDS f_TU1(const tm_expr_call& c) { return tu(own(c), plain(1.0), c.args[0]); }
// An own state of zero lets the argument decide; otherwise the result is 1.
muDS f_TU0(const tm_expr_call& c) { return tu(own(c), c.args[0], plain(1.0)); }

// ---- Numbers ---------------------------------------------------------------------------------

muDS f_round(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  if (r.value != 0.0) r.value = xqKIT::xq_round(r.value, to_i32_clamped(c.args[1].value));
  return r;
}

muDS f_ceil(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.value = std::ceil(r.value);
  return r;
}

muDS f_floor(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.value = std::floor(r.value);
  return r;
}

// A negative base with a fractional exponent gives NaN, which is returned as it is.
muDS f_pow(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  r.value = std::pow(c.args[0].value, c.args[1].value);
  return r;
}

muDS f_rgb(const tm_expr_call& c) {
  muDS r = c.args[0];
  // Each component is cut to its low 8 bits, so 256 counts as 0. Example: rgb(1, 2, 3) is 65536 +
  // 512 + 3 = 66051.
  const uint32_t v = ((to_u32(c.args[0].value) & 0xFFu) << 16) |
                     ((to_u32(c.args[1].value) & 0xFFu) << 8) | (to_u32(c.args[2].value) & 0xFFu);
  r.value = v;
  merge(r, c.args[1]);
  merge(r, c.args[2]);
  return r;
}

// ---- Bits and words --------------------------------------------------------------------------

muDS f_bit(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  const uint32_t x = to_u32(c.args[0].value);
  // The mask keeps the shift below 32, where it is defined; bit 34 therefore reads bit 2.
  const uint32_t n = to_u32(c.args[1].value) & 31u;
  r.value = truth(((x >> n) & 1u) != 0);
  return r;
}

muDS f_byte(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  // Byte numbers wrap after 3: byte 5 gives 40 & 31 = 8, the same shift as byte 1.
  const uint32_t shift = (to_u32(c.args[1].value) * 8u) & 31u;
  r.value = (to_u32(c.args[0].value) >> shift) & 0xFFu;
  return r;
}

muDS f_word(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  // Only the shifts 0 and 16 can result, so even word numbers read the low word and odd ones the
  // high word.
  const uint32_t shift = (to_u32(c.args[1].value) * 16u) & 31u;
  r.value = (to_u32(c.args[0].value) >> shift) & 0xFFFFu;
  return r;
}

// Bit i of the result is argument i as 0 or 1 (the shift wraps past 31).
muDS f_ibit(const tm_expr_call& c) {
  muDS r = c.args[0];
  uint32_t v = 0;
  // ibit(1, 0, 1) gives 5. The limit of 32 arguments is enforced only in check mode; in normal
  // mode a 33rd argument lands on bit 0 again.
  for (int i = 0; i < c.argc; ++i) {
    if (c.args[i].value != 0.0) v |= 1u << (static_cast<uint32_t>(i) & 31u);
    if (i > 0) merge(r, c.args[i]);
  }
  r.value = v;
  return r;
}

muDS f_ibyte(const tm_expr_call& c) {
  muDS r = c.args[0];
  uint32_t v = 0;
  for (int i = 0; i < c.argc; ++i) {
    // ibyte(1, 2) gives 1 + 2 * 256 = 513. A fifth argument, refused only in check mode, would be
    // ORed into the lowest byte.
    v |= (to_u32(c.args[i].value) & 0xFFu) << ((static_cast<uint32_t>(i) * 8u) & 31u);
    if (i > 0) merge(r, c.args[i]);
  }
  r.value = v;
  return r;
}

muDS f_iword(const tm_expr_call& c) {
  muDS r = c.args[0];
  merge(r, c.args[1]);
  // The first argument is the low word: iword(1, 2) gives 1 + 131072 = 131073. The addition cannot
  // carry, because the two halves share no bits.
  const uint32_t v = (to_u32(c.args[0].value) & 0xFFFFu) + (to_u32(c.args[1].value) << 16);
  r.value = v;
  return r;
}

// ---- Status bits -----------------------------------------------------------------------------
// The merge comes first, so bits of the mask's and flag's own status take part.

muDS f_aget(const tm_expr_call& c) {
  muDS r = c.args[1];
  merge(r, c.args[0]);
  // One matching bit is enough; the mask need not be matched completely.
  r.value = truth((r.status & to_u32(c.args[0].value)) != 0);
  return r;
}

// The arguments are flag, mask, record. The record's value stays; clearing also removes masked
// bits that came in through the merges.
muDS f_aset(const tm_expr_call& c) {
  muDS r = c.args[2];
  merge(r, c.args[1]);
  merge(r, c.args[0]);
  const uint32_t mask = to_u32(c.args[1].value);
  if (c.args[0].value != 0.0)
    r.status |= mask;
  else
    r.status &= ~mask;
  return r;
}

muDS f_aadd(const tm_expr_call& c) {
  muDS r = c.args[1];
  merge(r, c.args[0]);
  r.status |= to_u32(c.args[0].value);
  return r;
}

muDS f_adel(const tm_expr_call& c) {
  muDS r = c.args[1];
  merge(r, c.args[0]);
  r.status &= ~to_u32(c.args[0].value);
  return r;
}

// ---- Double-point and single-point states ----------------------------------------------------

muDS ts2make(muDS r) {
  // The status must be judged before the value is overwritten below. 1 becomes 0 and 2 becomes 1,
  // both without _aUNC; 0 becomes 0 and 3 becomes 1, both with it.
  if (r.value < 1.0 || r.value > 2.0)
    r.status |= _aUNC;
  else
    r.status &= ~_aUNC;
  r.value = truth(r.value > 1.0);
  return r;
}

muDS f_ts2make(const tm_expr_call& c) { return ts2make(c.args[0]); }
muDS f_ts2self(const tm_expr_call& c) { return ts2make(own(c)); }

muDS f_tson(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.status &= ~_aUNC;
  return r;
}

muDS f_tsof(const tm_expr_call& c) {
  muDS r = c.args[0];
  // An uncertain record keeps its value and loses the flag; any other is inverted.
  if ((r.status & _aUNC) != 0)
    r.status &= ~_aUNC;
  else
    r = logical_not(r);
  return r;
}

muDS f_ts2not(const tm_expr_call& c) {
  const muDS& r = own(c);
  // Unlike f_tsof, an uncertain record passes through unchanged, flag included.
  return (r.status & _aUNC) != 0 ? r : logical_not(r);
}

// ---- Check-mode bodies -----------------------------------------------------------------------

muDS check_stub(const tm_expr_call&) { return stub(); }

// The range comes from the lo and hi of the function's table row, handed over by define_fun. The
// parser itself refuses only an empty argument list for functions of variable count.
void check_count(const tm_expr_call& c) {
  if (c.argc < c.fun.min_args) throw tm_expr_error(ecTOO_FEW_PARAMS, c.fun.name, 0);
  if (c.argc > c.fun.max_args) throw tm_expr_error(ecTOO_MANY_PARAMS, c.fun.name, 0);
}

muDS check_counted(const tm_expr_call& c) {
  check_count(c);
  return stub();
}

muDS check_pause(const tm_expr_call& c) {
  check_single_pause(c.state, c.fun);
  return stub();
}

muDS check_ts2(const tm_expr_call& c) {
  // The count is checked first, so a wrong count is reported before a second pause and leaves
  // pause_seen untouched.
  check_count(c);
  if (c.argc == 3) check_single_pause(c.state, c.fun);
  return stub();
}

// Picks the body that define_expr_functions installs in check mode. Since the functions are
// defined without folding, errors of the check bodies arise in eval, not while the text is
// compiled.
tm_expr_body check_body(const tm_expr_fun_row& row) {
  switch (row.check) {
    case tm_expr_check::stub: return check_stub;
    case tm_expr_check::count: return check_counted;
    case tm_expr_check::pause: return check_pause;
    case tm_expr_check::ts2: return check_ts2;
    case tm_expr_check::normal: break;
  }
  return row.body;
}

}  // namespace

const std::vector<tm_expr_fun_row>& tm_expr_value_functions() {
  using k = tm_expr_check;
  // Rows with a fixed argc leave lo and hi at 0, because the compiler already enforces their
  // count. A row with argc -1 needs a counting check kind, or check mode would accept any number
  // from one up.
  static const std::vector<tm_expr_fun_row> rows = {
      {"self", 0, f_self, k::stub, 0, 0},
      {"old", 0, f_old, k::stub, 0, 0},
      {"key", 2, f_key, k::stub, 0, 0},
      {"switch", -1, f_switch, k::count, 3, INT32_MAX},
      {"AND", -1, f_AND, k::count, 1, INT32_MAX},
      {"OR", -1, f_OR, k::count, 1, INT32_MAX},
      {"filtr", -1, f_filtr, k::count, 1, 2},
      {"ignor", -1, f_ignor, k::count, 1, 2},
      {"round", 2, f_round, k::normal, 0, 0},
      {"ceil", 1, f_ceil, k::normal, 0, 0},
      {"floor", 1, f_floor, k::normal, 0, 0},
      {"pow", 2, f_pow, k::normal, 0, 0},
      {"bit", 2, f_bit, k::stub, 0, 0},
      {"byte", 2, f_byte, k::stub, 0, 0},
      {"word", 2, f_word, k::stub, 0, 0},
      {"ibit", -1, f_ibit, k::count, 2, 32},
      {"ibyte", -1, f_ibyte, k::count, 2, 4},
      {"iword", 2, f_iword, k::stub, 0, 0},
      {"rgb", 3, f_rgb, k::normal, 0, 0},
      {"aget", 2, f_aget, k::normal, 0, 0},
      {"aset", 3, f_aset, k::normal, 0, 0},
      {"aadd", 2, f_aadd, k::normal, 0, 0},
      {"adel", 2, f_adel, k::normal, 0, 0},
      {"ts2make", 1, f_ts2make, k::normal, 0, 0},
      {"ts2self", 0, f_ts2self, k::normal, 0, 0},
      {"tson", 1, f_tson, k::stub, 0, 0},
      {"tsof", 1, f_tsof, k::stub, 0, 0},
      {"ts2not", 0, f_ts2not, k::stub, 0, 0},
      {"TU", 2, f_TU, k::stub, 0, 0},
      {"TU1", 1, f_TU1, k::stub, 0, 0},
      {"TU0", 1, f_TU0, k::stub, 0, 0},
  };
  return rows;
}

void check_single_pause(tm_expr_state& state, const tm_expr_fun& fun) {
  // The flag lives in the shared state, so it also catches a second pause function in a later
  // expression, as long as the state has not been reset in between.
  if (state.pause_seen)
    throw tm_expr_error(ecGENERIC,
                        xqKIT::xq_svr_locmes().text(
                            "queExpPauseErr", "in the expression, only one pause function is allowed"),
                        fun.name, 0, "");
  state.pause_seen = true;
}

// Deleted in the destructor body, while state_, which the prototype refers to, still exists.
tm_expr_engine::~tm_expr_engine() { delete prototype_; }

tm_expr_prototype& define_expr_functions(tm_expr_engine& engine, bool check_mode, double calct) {
  // A later call's calct is ignored along with its mode.
  if (engine.prototype_ != nullptr) return *engine.prototype_;
  // Comes before the definitions, so that an error raised by one of them already has its localised
  // text.
  set_parser_error_texts();
  engine.prototype_ = new tm_expr_prototype(engine.state_, check_mode);
  tm_expr_prototype& p = *engine.prototype_;
  p.set_signals(engine.signals_);
  // "!", "$" and "%" belong to the language of the parser (tm_expr_parser.h).
  for (const auto* table : {&tm_expr_value_functions(), &tm_expr_time_functions()}) {
    for (const tm_expr_fun_row& row : *table)
      p.define_fun(row.name, row.argc, check_mode ? check_body(row) : row.body, false, row.lo,
                   row.hi);
  }
  // A calct of 0.0125 gives 12.5 and is stored as 12.
  p.define_const("_calct", static_cast<double>(to_i64(calct * 1000.0)));
  static const struct {
    const char* name;
    uint32_t bit;
  } status_names[] = {
      {"_aOV", _aOV},     {"_aUNC", _aUNC}, {"_aCALC", _aCALC}, {"_aUSE", _aUSE},
      {"_aHAND", _aHAND}, {"_aREPL", _aREPL}, {"_aOLD", _aOLD}, {"_aBAD", _aBAD},
      {"_aBLOCK", _aBLOCK}, {"_aBL", _aBL},   {"_aSB", _aSB},   {"_aNT", _aNT},
      {"_aIV", _aIV},
  };
  // As constants these names can serve as masks, as in aset(1, _aBAD, x), and define_var refuses
  // them with ecNAME_CONFLICT.
  for (const auto& s : status_names) p.define_const(s.name, s.bit);
  return p;
}
