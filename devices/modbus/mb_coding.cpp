// Modbus register value coding: orders, field readers and writers, decoders, conversions and
// encoders (see mb_coding.h).
#include "devices/modbus/mb_coding.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_time.h"

namespace tm_modbus {

using xqKIT::xq_byte_order;

namespace {

// Row = key value, column = byte of the value from the most significant, entry = wire index. The
// value 0x11223344 goes out as 22 11 44 33 for row 0, 11 22 33 44 for row 1, 44 33 22 11 for row 2
// and 33 44 11 22 for row 3.
const uint8_t orders2[2][2] = {{1, 0}, {0, 1}};
const uint8_t orders4[4][4] = {{1, 0, 3, 2}, {0, 1, 2, 3}, {3, 2, 1, 0}, {2, 3, 0, 1}};

// The 4 bytes of a value, most significant first, gathered from the wire by "mbb4".
void gather4(const mb_orders& o, const uint8_t* p, uint8_t* be) {
  for (int k = 0; k < 4; ++k) be[k] = p[o.pos4[k]];
}
// Inverse of gather4 through the same table, so a value written and read with one mb_orders comes
// back unchanged.
void scatter4(const mb_orders& o, const uint8_t* be, uint8_t* p) {
  for (int k = 0; k < 4; ++k) p[o.pos4[k]] = be[k];
}

// Two's-complement views of unsigned bit patterns, without implementation-defined casts.
int32_t as_signed16(uint16_t u) { return u >= 0x8000u ? static_cast<int32_t>(u) - 0x10000 : u; }
int64_t as_signed32(uint32_t u) {
  return u >= 0x80000000u ? static_cast<int64_t>(u) - 0x100000000LL : static_cast<int64_t>(u);
}

// The offset is tested first so that n - offset cannot wrap; a plain offset + size could overflow
// and pass.
bool fits(size_t offset, size_t size, size_t n) { return offset <= n && size <= n - offset; }

// The lowest and highest value a type accepts (its whole bit pattern, signed or unsigned) and
// the limits a saturated value takes (the type's own domain).
struct range {
  double accept_lo, accept_hi, sat_lo, sat_hi;
};

// The default row serves floats and every unknown type. Bits never get here, because mb_convert
// settles them earlier.
range range_of(int mbrt) {
  switch (mbrt) {
    case mbrt_int16: return {-32768.0, 65535.0, -32768.0, 32767.0};
    case mbrt_uint16: return {-32768.0, 65535.0, 0.0, 65535.0};
    case mbrt_int32: return {-2147483648.0, 4294967295.0, -2147483648.0, 2147483647.0};
    case mbrt_uint32: return {-2147483648.0, 4294967295.0, 0.0, 4294967295.0};
    default: return {-static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX),
                     -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)};
  }
}

// An in-range truncated value placed into the type's bit pattern, read back in its domain.
double wrap_into(int mbrt, double t) {
  const int64_t i = static_cast<int64_t>(t);  // |t| < 2^33 here
  switch (mbrt) {
    // The register pattern is kept and reread: 65535 becomes -1 as int16, and in the next case -1
    // becomes 65535 as uint16.
    case mbrt_int16: return as_signed16(static_cast<uint16_t>(i & 0xFFFF));
    case mbrt_uint16: return static_cast<double>(i & 0xFFFF);
    case mbrt_int32: return static_cast<double>(as_signed32(static_cast<uint32_t>(i & 0xFFFFFFFFLL)));
    default: return static_cast<double>(i & 0xFFFFFFFFLL);
  }
}

}  // namespace

bool mb_orders_make(int mbb2, int mbb4, int mbc4, int mbgr, mb_orders& out) {
  // All keys are checked before the first write, which keeps out whole on failure. Limiting mbgr
  // to 2 or 4 also matters later: step32 is a divisor in mb_steps32 and mb_decode_reg32.
  if (mbb2 < 0 || mbb2 > 1 || mbb4 < 0 || mbb4 > 3 || mbc4 < 0 || mbc4 > 1 ||
      (mbgr != 2 && mbgr != 4))
    return false;
  for (int k = 0; k < 2; ++k) out.pos2[k] = orders2[mbb2][k];
  for (int k = 0; k < 4; ++k) out.pos4[k] = orders4[mbb4][k];
  out.count_registers = mbc4 == 1;
  out.step32 = mbgr;
  return true;
}

bool mb_get16(const mb_orders& o, const uint8_t* p, size_t n, uint16_t& out) {
  if (n < 2) return false;
  out = static_cast<uint16_t>((p[o.pos2[0]] << 8) | p[o.pos2[1]]);
  return true;
}

bool mb_get32(const mb_orders& o, const uint8_t* p, size_t n, uint32_t& out) {
  if (n < 4) return false;
  uint8_t be[4];
  gather4(o, p, be);
  out = xq_byte_order.get_u32_be(be);
  return true;
}

bool mb_get64(const uint8_t* p, size_t n, uint64_t& out) {
  if (n < 8) return false;
  // The component's orders have no influence on 64-bit fields. The signed reader is used for its
  // bit pattern only, and the cast restores the unsigned value.
  out = static_cast<uint64_t>(xq_byte_order.get_i64_le(p));
  return true;
}

bool mb_put16(const mb_orders& o, uint16_t v, uint8_t* p, size_t n) {
  if (n < 2) return false;
  p[o.pos2[0]] = static_cast<uint8_t>(v >> 8);
  p[o.pos2[1]] = static_cast<uint8_t>(v & 0xFF);
  return true;
}

bool mb_put32(const mb_orders& o, uint32_t v, uint8_t* p, size_t n) {
  if (n < 4) return false;
  uint8_t be[4];
  xq_byte_order.set_u32_be(v, be);
  scatter4(o, be, p);
  return true;
}

bool mb_put_header16(uint16_t v, uint8_t* p, size_t n) {
  if (n < 2) return false;
  // Fixed order, independent of "mbb2", which applies to register contents only.
  xq_byte_order.set_u16_be(v, p);
  return true;
}

size_t mb_type_size(int mbrt) {
  switch (mbrt) {
    case mbrt_int16:
    case mbrt_uint16: return 2;
    case mbrt_int32:
    case mbrt_uint32:
    case mbrt_float: return 4;
    default: return 0;
  }
}

size_t mb_item_size(int mbpt) {
  switch (mbpt) {
    case mbpt_int8:
    case mbpt_uint8: return 1;
    case mbpt_int16:
    case mbpt_uint16: return 2;
    case mbpt_int32:
    case mbpt_uint32:
    case mbpt_float: return 4;
    case mbpt_int64:
    case mbpt_uint64:
    case mbpt_double: return 8;
    default: return 0;
  }
}

uint32_t mb_count_field(const mb_orders& o, int mbrt, uint32_t n) {
  return (o.count_registers && mb_type_size(mbrt) == 4) ? 2 * n : n;
}

uint32_t mb_values_of_count(const mb_orders& o, uint32_t count) {
  // The type is not known here, so call this for 32-bit types only. An odd register count loses
  // its last half value: 5 registers give 2 values.
  return o.count_registers ? count / 2 : count;
}

bool mb_reg_signed(int su, int mbrt) {
  if (su == 1) return true;
  if (su == 2) return false;
  return mbrt == mbrt_int16 || mbrt == mbrt_int32;
}

bool mb_decode_packed_bit(const uint8_t* data, size_t n, size_t i, double& v) {
  if (i / 8 >= n) return false;
  v = ((data[i / 8] >> (i % 8)) & 1) ? 1.0 : 0.0;
  return true;
}

bool mb_decode_register_bit(const mb_orders& o, const uint8_t* data, size_t n, size_t i,
                            double& v) {
  // Bits are numbered within the assembled register, not within wire bytes. Bit 17 is bit 1 of the
  // register at byte offset 2, and "mbb2" decides which of the two bytes holds it.
  const size_t off = (i / 16) * 2;
  uint16_t r;
  if (!fits(off, 2, n) || !mb_get16(o, data + off, n - off, r)) return false;
  v = ((r >> (i % 16)) & 1) ? 1.0 : 0.0;
  return true;
}

bool mb_decode_reg16(const mb_orders& o, const uint8_t* data, size_t n, size_t i,
                     bool is_signed, double& v) {
  uint16_t r;
  // The first test bounds i before i * 2 is formed, so the product cannot wrap. i equal to n / 2
  // passes it and is then turned away by fits.
  if (i > n / 2 || !fits(i * 2, 2, n) || !mb_get16(o, data + i * 2, n - i * 2, r)) return false;
  v = is_signed ? as_signed16(r) : r;
  return true;
}

// With a step of 2 the count includes a last step that has no full value: 8 bytes give 4 steps,
// but step 3 starts at byte 6 and mb_decode_reg32 returns false for it.
size_t mb_steps32(const mb_orders& o, size_t n) { return n / static_cast<size_t>(o.step32); }

bool mb_decode_reg32(const mb_orders& o, const uint8_t* data, size_t n, size_t i, int mbrt,
                     bool is_signed, double& v) {
  const size_t step = static_cast<size_t>(o.step32);
  if (i > n / step) return false;
  // With a step of 2 neighbouring steps overlap: step 0 covers bytes 0..3 and step 1 bytes 2..5. A
  // caller with one value per two registers then uses every second step.
  const size_t off = i * step;
  uint32_t r;
  if (!fits(off, 4, n) || !mb_get32(o, data + off, n - off, r)) return false;
  if (mbrt == mbrt_float) {
    // The value, already in order, is laid out again most significant byte first so that its bits
    // can be read as a float without a pointer cast.
    uint8_t be[4];
    xq_byte_order.set_u32_be(r, be);
    const float f = xq_byte_order.get_f32_be(be);
    v = std::isfinite(f) ? static_cast<double>(f) : 0.0;
  } else {
    v = is_signed ? static_cast<double>(as_signed32(r)) : static_cast<double>(r);
  }
  return true;
}

bool mb_decode_item(const mb_orders& o, const uint8_t* data, size_t n, size_t reg, int mbpt,
                    int mbi, double& v) {
  // Keeps off at or below n, so left cannot wrap. When reg equals n / 2, at most one byte is left
  // and the size checks in the cases below refuse it.
  if (reg > n / 2) return false;
  const size_t off = reg * 2;
  const uint8_t* p = data + off;
  const size_t left = n - off;
  uint16_t r16;
  uint32_t r32;
  uint64_t r64;
  switch (mbpt) {
    case mbpt_bit:
      if (mbi < 0 || mbi > 15 || !mb_get16(o, p, left, r16)) return false;
      v = ((r16 >> mbi) & 1) ? 1.0 : 0.0;
      return true;
    case mbpt_int8:
    case mbpt_uint8: {
      if (mbi < 0 || mbi > 1 || !mb_get16(o, p, left, r16)) return false;
      // The byte is chosen after "mbb2" has been applied, so mbi 0 means the high half of the
      // value, wherever it stood on the wire.
      const int b = mbi == 0 ? (r16 >> 8) : (r16 & 0xFF);
      // Sign extension by hand: 200 reads as -56 for int8 and stays 200 for uint8.
      v = (mbpt == mbpt_int8 && b >= 128) ? b - 256 : b;
      return true;
    }
    case mbpt_int16:
    case mbpt_uint16:
      if (!mb_get16(o, p, left, r16)) return false;
      v = mbpt == mbpt_int16 ? as_signed16(r16) : r16;
      return true;
    case mbpt_int32:
    case mbpt_uint32:
      if (!mb_get32(o, p, left, r32)) return false;
      v = mbpt == mbpt_int32 ? static_cast<double>(as_signed32(r32)) : static_cast<double>(r32);
      return true;
    case mbpt_float: {
      if (!mb_get32(o, p, left, r32)) return false;
      uint8_t be[4];
      xq_byte_order.set_u32_be(r32, be);
      v = static_cast<double>(xq_byte_order.get_f32_be(be));
      return true;
    }
    case mbpt_int64:
      if (left < 8) return false;
      // A double holds integers exactly only up to 2^53, so larger 64-bit counters are rounded
      // here and in the unsigned case.
      v = static_cast<double>(xq_byte_order.get_i64_le(p));
      return true;
    case mbpt_uint64:
      if (!mb_get64(p, left, r64)) return false;
      v = static_cast<double>(r64);
      return true;
    case mbpt_double:
      if (left < 8) return false;
      v = xq_byte_order.get_f64_le(p);
      return true;
    default:
      return false;
  }
}

void mb_struct_date::set(int mbpp, double value) {
  if (mbpp < 1 || mbpp > 6) return;
  int x = 0;
  if (std::isfinite(value)) {
    // The low 16 bits of the truncated value, exact for every finite double.
    double r = std::fmod(std::trunc(value), 65536.0);
    // fmod keeps the sign of its argument, and converting a negative double to an unsigned type is
    // undefined. So -1 becomes 65535 here and as_signed16 turns it back into -1; 70000 is cut to
    // 4464.
    if (r < 0) r += 65536.0;
    x = as_signed16(static_cast<uint16_t>(r));
  }
  if (mbpp == 1) {
    // 24 becomes 2024. A year that is not finite arrives as 0, so it becomes 2000 and still counts
    // as set.
    if (x < 2000) x += 2000;
    has_year = true;
  }
  part[mbpp] = x;
}

int64_t mb_struct_date::time_ms() const {
  if (!has_year) return 0;
  return xqKIT::xq_time_from_local(part[1], part[2], part[3], part[4],
                                   static_cast<uint16_t>(part[5]), static_cast<uint16_t>(part[6]),
                                   0);
}

mb_conv mb_convert(int mbrt, double v, mb_conv_mode mode, double& out) {
  const bool sat = mode == mb_conv_mode::saturate;
  // NaN must leave first: each range comparison below is false for it, so it would reach the
  // integer cast in wrap_into, which is undefined for NaN.
  if (std::isnan(v)) {
    if (sat) out = 0.0;
    return mb_conv::not_a_number;
  }
  if (mbrt == mbrt_bit) {
    if (std::isinf(v) && !sat) return mb_conv::infinite;
    out = v != 0.0 ? 1.0 : 0.0;
    return std::isinf(v) ? mb_conv::infinite : mb_conv::ok;
  }
  const range r = range_of(mbrt);
  const bool is_float = mbrt < mbrt_int16 || mbrt > mbrt_uint32;
  // Truncation comes before the range test, so 65535.9 is accepted as 65535 for a 16-bit type.
  // Floats keep their fraction.
  const double t = is_float ? v : std::trunc(v);
  // Only values outside the whole bit pattern count as out of range. For int16, 70000 saturates to
  // 32767, while 40000 is accepted and wraps to -25536.
  if (std::isinf(v) || t < r.accept_lo || t > r.accept_hi) {
    if (sat) out = t < 0 ? r.sat_lo : r.sat_hi;
    return std::isinf(v) ? mb_conv::infinite : mb_conv::out_of_range;
  }
  // The trip through float gives the caller the single-precision value that the register can
  // really hold.
  out = is_float ? static_cast<double>(static_cast<float>(v)) : wrap_into(mbrt, t);
  return mb_conv::ok;
}

double tm_mb_value_to_type(int mbrt, double v) {
  double out = 0.0;
  mb_convert(mbrt, v, mb_conv_mode::saturate, out);
  return out;
}

mb_conv mb_encode_value(const mb_orders& o, int mbrt, double v, mb_conv_mode mode, uint8_t* p,
                        size_t n, size_t& written) {
  written = 0;
  double c = 0.0;
  const mb_conv st = mb_convert(mbrt, v, mode, c);
  // In saturate mode the work goes on with the limit value in c, and the status is still returned.
  // A result other than ok therefore does not mean that nothing was written.
  if (st != mb_conv::ok && mode == mb_conv_mode::refuse) return st;
  switch (mbrt) {
    case mbrt_bit:
      // The word follows "mbb2" too: with order 0 a set bit goes out as 00 FF.
      if (mb_put16(o, c != 0.0 ? 0xFF00 : 0x0000, p, n)) written = 2;
      break;
    case mbrt_int16:
    case mbrt_uint16:
      // c is in the type's domain: its low 16 bits are the register.
      if (mb_put16(o, static_cast<uint16_t>(static_cast<int64_t>(c) & 0xFFFF), p, n)) written = 2;
      break;
    case mbrt_int32:
    case mbrt_uint32:
      if (mb_put32(o, static_cast<uint32_t>(static_cast<int64_t>(c) & 0xFFFFFFFFLL), p, n))
        written = 4;
      break;
    case mbrt_float:
      // This case goes around mb_put32, so it has to check the room itself before scatter4 writes
      // four bytes.
      if (n >= 4) {
        uint8_t be[4];
        xq_byte_order.set_f32_be(static_cast<float>(c), be);
        scatter4(o, be, p);
        written = 4;
      }
      break;
    default:
      break;
  }
  return st;
}

size_t mb_pack_bits(const double* values, size_t count, uint8_t* p, size_t n) {
  if (count == 0) return 0;
  // Rounds up without the overflow that count + 7 could have; count 0 has already returned, so the
  // subtraction cannot wrap. 8 values take 1 byte, 9 take 2.
  const size_t bytes = (count - 1) / 8 + 1;
  if (bytes > n) return 0;
  // Bits are only OR-ed in below, so old buffer contents must go first. This also leaves the
  // unused high bits of the last byte at 0.
  for (size_t k = 0; k < bytes; ++k) p[k] = 0;
  for (size_t i = 0; i < count; ++i)
    if (tm_mb_value_to_type(mbrt_bit, values[i]) != 0.0) p[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bytes;
}

bool mb_unpack_bit(const uint8_t* p, size_t n, size_t i, bool& out) {
  if (i / 8 >= n) return false;
  out = ((p[i / 8] >> (i % 8)) & 1) != 0;
  return true;
}

std::string mb_float_text(double v) {
  // The longest finite double needs 309 digits, a sign, the separator and 6 decimals, 317
  // characters in all, so the text is not cut.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s(buf);
  // Text without a separator, such as "inf" or "nan", is returned as it is. The comma is accepted
  // because the C locale setting chooses the separator.
  if (s.find_first_of(".,") == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The zeros stop at the separator, so "100.000000" becomes "100." and then "100", with the zeros
  // of the integer part kept.
  if (!s.empty() && (s.back() == '.' || s.back() == ',')) s.pop_back();
  return s;
}

}  // namespace tm_modbus
