// Arithmetic of the expression engine's value type, the muDS record.
//
// Every operand and result of an expression carries a value, status bits and a time stamp. The
// helpers here are the rules the operators and functions share: the merge that carries quality
// and time from an operand into a result, the defined integer conversions, and the logic helpers
// (not, "$", the "or" rule, and2). They are pure, inline (the evaluation loop calls them for every
// operator), keep no state and may be used from any thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "signals/tm_sig.h"

namespace tm_expr {

// The merge rule of merge_quality, inlined for the evaluation loop: status bits OR-ed, the later
// time kept, the value left alone.
inline void merge(muDS& r, const muDS& o) {
  r.status |= o.status;
  if (o.time > r.time) r.time = o.time;
}

// A record {v, status 0, time 0}: constants and function results that carry no quality.
inline muDS plain(double v) {
  muDS r;
  r.value = v;
  return r;
}

// The stub record of check mode: {1, status 0, time 0}.
inline muDS stub() { return plain(1.0); }

inline double truth(bool b) { return b ? 1.0 : 0.0; }

// Integer conversions, truncating toward zero. The C++ conversion of a double outside the
// target range is undefined, so these are defined everywhere instead: not-a-number gives 0, the
// 64-bit form saturates, and the 32-bit forms take the low 32 bits of the 64-bit form (so a
// value such as 4294967295.0 or -1.0 keeps its bit pattern on every platform).
inline int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}
inline uint32_t to_u32(double v) { return static_cast<uint32_t>(static_cast<uint64_t>(to_i64(v))); }
inline int32_t to_i32(double v) { return static_cast<int32_t>(to_u32(v)); }
// (int) of a value clamped to the 32-bit range, for counts and indexes where wrapping round
// would pick a meaningless element.
inline int32_t to_i32_clamped(double v) {
  const int64_t i = to_i64(v);
  if (i > INT32_MAX) return INT32_MAX;
  if (i < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(i);
}

// not: the record with value 1 when its value is 0, else 0; status and time kept.
inline muDS logical_not(muDS a) {
  a.value = truth(a.value == 0.0);
  return a;
}

// "$": a non-zero value becomes 0 when the status marks it bad or undetermined.
inline muDS unreliable_zero(muDS a) {
  if (a.value != 0.0 && (a.status & (tm_status::_aBAD | tm_status::_aUNC)) != 0) a.value = 0.0;
  return a;
}

// The "or" rule: the first non-zero operand's own record with value 1; when neither is non-zero,
// the left record merged with the right one, value 0.
inline muDS or2(const muDS& a, const muDS& b) {
  muDS r;
  if (a.value != 0.0) {
    r = a;
    r.value = 1.0;
  } else if (b.value != 0.0) {
    r = b;
    r.value = 1.0;
  } else {
    r = a;
    merge(r, b);
    r.value = 0.0;
  }
  return r;
}

// and2: A as 0 or 1; only when it is 1 is B merged in, and the value becomes B as 0 or 1. Unlike
// the operator "and", B's quality reaches the result only when A holds.
inline muDS and2(const muDS& a, const muDS& b) {
  muDS r = a;
  r.value = truth(a.value != 0.0);
  if (r.value == 1.0) {
    merge(r, b);
    r.value = truth(b.value != 0.0);
  }
  return r;
}

// a "%" b: the integer remainder, taking the sign of a; a zero divisor gives a with value 0 and
// b's quality left out.
inline muDS int_remainder(muDS a, const muDS& b) {
  const int64_t d = to_i64(b.value);
  if (d == 0) {
    a.value = 0.0;
    return a;
  }
  const int64_t n = to_i64(a.value);
  // INT64_MIN % -1 overflows in C++; every remainder by -1 is 0.
  a.value = d == -1 ? 0.0 : static_cast<double>(n % d);
  merge(a, b);
  return a;
}

}  // namespace tm_expr
