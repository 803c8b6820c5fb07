// Fuzz target of the main/standby link bytes (redundancy/tm_reserve_wire.h).
//
// The input is taken as one received message: the text before the first "\r\n\r\n" is the
// header (the whole input when there is none), what follows is the body. The header goes
// through the key parser and the body length check; the body (cut to a valid non-zero "sz", as
// the link handler does; otherwise the rest of the input, for coverage) is walked entry by
// entry. Beyond memory and undefined-behaviour errors it checks what the standby relies on: an
// entry is never longer than the bytes it was read from, its name lies inside them, a valid
// length is within the limit, and a decoded value encodes again to the same value (whole
// doubles exactly, split ones to within a unit of the last decimal).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "redundancy/tm_reserve_wire.h"

namespace {

void check_value(double v, int precision) {
  const std::string name = "x";
  uint8_t out[res_entry_fixed + 1];
  if (res_entry_put(out, name, v, 0x12345, -1, precision) != sizeof(out)) std::abort();
  res_entry e;
  if (res_entry_get(out, sizeof(out), e) != sizeof(out)) std::abort();
  if (e.status != 0x2345 || e.time != -1 || e.name_len != 1 || e.name[0] != 'x') std::abort();
  const double again = res_entry_value(e, precision);
  if (std::isnan(v)) {
    if (e.reserved != res_entry_whole || !std::isnan(again)) std::abort();
    return;
  }
  if (e.reserved == res_entry_whole) {
    if (again != v) std::abort();
    return;
  }
  if (e.reserved != 0) std::abort();
  const double unit = std::pow(10.0, -res_precision(precision));
  if (std::fabs(again - v) > 1.5 * unit + std::fabs(v) * 1e-14) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find(res_header_end);
  const std::string header = end == std::string::npos ? input : input.substr(0, end);
  const size_t body_at = end == std::string::npos ? size : end + 4;

  xqKIT::xq_str_map map;
  res_header_parse(header, map);
  int64_t sz = -1;
  const bool valid = res_body_size(map, res_body_max, sz);
  if (valid && (sz < 0 || sz > res_body_max)) std::abort();
  if (!valid && sz != 0) std::abort();
  // A small limit takes the same path as the real one.
  int64_t small = -1;
  if (res_body_size(map, 16, small) && (!valid || small != sz || small > 16)) std::abort();

  // The body on the heap at its exact size, so a read beyond it is caught.
  size_t n = size - body_at;
  if (valid && sz > 0 && static_cast<uint64_t>(sz) < n) n = static_cast<size_t>(sz);
  const std::vector<uint8_t> body(data + body_at, data + body_at + n);
  const uint8_t* p = body.data();
  size_t left = body.size();
  while (left > 0) {
    res_entry e;
    const size_t used = res_entry_get(p, left, e);
    if (used == 0) break;  // a partial entry: the handler keeps it for the next receive
    if (used > left || used != res_entry_fixed + e.name_len) std::abort();
    if (reinterpret_cast<const uint8_t*>(e.name) != p + 1) std::abort();
    const int precision = static_cast<int>(e.name_len % 13) - 2;  // -2..10
    const double v = res_entry_value(e, precision);
    if (e.reserved != res_entry_whole && !std::isfinite(v)) std::abort();
    check_value(v, precision);
    check_value(static_cast<double>(e.time) / 1000.0, precision);
    p += used;
    left -= used;
  }
  return 0;
}
