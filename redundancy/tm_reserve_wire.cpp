/*
 * Turns signal values into link entries and back, and builds and reads the header text.
 * res_entry_put picks the split form or the whole double and marks its choice in the reserved
 * field; res_entry_get and res_entry_value test that field to interpret the same eight bytes. An
 * entry does not carry its precision, so both ends must use the same one for the fraction to scale
 * back.
 */
#include "redundancy/tm_reserve_wire.h"

#include <cmath>
#include <cstring>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_str.h"

using namespace xqKIT;

namespace {

// Indexed only through res_precision, whose 0..9 range matches the ten entries.
const double k_pow10[10] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Whether the truncated value fits the signed 32-bit integer part.
bool fits_i32(double v) {
  // The lower bound lies one below the smallest int32 because truncation runs toward zero:
  // -2147483648.5 becomes -2147483648 and still fits.
  return std::isfinite(v) && v > -2147483649.0 && v < 2147483648.0;
}

}  // namespace

int res_precision(int precision) {
  if (precision < 0) return 0;
  if (precision > 9) return 9;
  return precision;
}

size_t res_entry_size(const std::string& name) {
  return res_entry_fixed + (name.size() > res_name_max ? res_name_max : name.size());
}

size_t res_entry_put(uint8_t* out, const std::string& name, double value, uint32_t status,
                     int64_t time, int precision) {
  const size_t len = name.size() > res_name_max ? res_name_max : name.size();
  out[0] = static_cast<uint8_t>(len);
  std::memcpy(out + 1, name.data(), len);
  uint8_t* p = out + 1 + len;
  if (fits_i32(value)) {
    const int p10 = res_precision(precision);
    // Both parts keep the sign: -2.75 at precision 2 gives -2 and -75. Rounding does not carry
    // into the integer part: 1.996 gives 1 and 100, which decodes as 1 + 100/100 = 2.
    const double whole = std::trunc(value);
    // |fraction| <= 10^9 after rounding, within the 32-bit range.
    const double fraction = std::trunc(xq_round(value - whole, p10) * k_pow10[p10]);
    xq_byte_order.set_i32_le(static_cast<int32_t>(whole), p);
    xq_byte_order.set_i32_le(static_cast<int32_t>(fraction), p + 4);
    xq_byte_order.set_u16_le(static_cast<uint16_t>(status & 0xFFFFU), p + 8);
    xq_byte_order.set_u16_le(0, p + 10);
  } else {
    xq_byte_order.set_f64_le(value, p);
    xq_byte_order.set_u16_le(static_cast<uint16_t>(status & 0xFFFFU), p + 8);
    xq_byte_order.set_u16_le(res_entry_whole, p + 10);
  }
  xq_byte_order.set_i64_le(time, p + 12);
  return res_entry_fixed + len;
}

size_t res_entry_get(const uint8_t* data, size_t n, res_entry& out) {
  if (n < 1) return 0;
  const size_t len = data[0];
  const size_t size = res_entry_fixed + len;
  // Checked before the fields are read and before out is changed, so a caller can retry with more
  // bytes. A length byte of 4 needs 25 bytes.
  if (n < size) return 0;
  const uint8_t* p = data + 1 + len;
  // No terminator follows the name in the buffer, so it must be read with name_len.
  out.name = reinterpret_cast<const char*>(data + 1);
  out.name_len = len;
  out.integer = xq_byte_order.get_i32_le(p);
  out.fraction = xq_byte_order.get_i32_le(p + 4);
  out.status = xq_byte_order.get_u16_le(p + 8);
  out.reserved = xq_byte_order.get_u16_le(p + 10);
  // For a whole double, integer and fraction hold just its two halves and mean nothing on their
  // own.
  out.whole = out.reserved == res_entry_whole ? xq_byte_order.get_f64_le(p) : 0.0;
  out.time = xq_byte_order.get_i64_le(p + 12);
  return size;
}

double res_entry_value(const res_entry& e, int precision) {
  if (e.reserved == res_entry_whole) return e.whole;
  double value = static_cast<double>(e.integer);
  if (e.fraction != 0) value += static_cast<double>(e.fraction) / k_pow10[res_precision(precision)];
  return value;
}

void res_header_parse(const std::string& text, xq_str_map& map) {
  map.clear();
  xq_cfg_parse(text, map);
}

bool res_body_size(const xq_str_map& map, int64_t max, int64_t& out) {
  out = 0;
  if (map.find("sz") == map.end()) return true;
  return xq_parse_decimal(map.value("sz"), max, out);
}

// Adds one line only; the caller appends the empty line that completes res_header_end.
void res_header_line(std::string& header, const std::string& key, const std::string& value) {
  header += key;
  header += '=';
  header += value;
  header += "\r\n";
}
