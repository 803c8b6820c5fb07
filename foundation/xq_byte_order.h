// Readers and writers of 16-, 32- and 64-bit protocol fields in a fixed byte order whatever the
// host's, and packed BCD conversion.
//
// Protocol code always goes through the table xq_byte_order. It is constant-initialised with
// byte-assembling routines that are right on any host, and xq_byteorder_init (run once by a static
// initialiser, before threads start) swaps in routines chosen for the host's own byte order. So
// the table is valid even for code that runs during static initialisation, and read-only once
// threads run. Readers take the first byte of the field; writers take the value and the first
// byte. Big-endian puts the most significant byte first, little-endian the least significant.
#pragma once

#include <cstdint>

namespace xqKIT {

struct xq_byte_order_ops {
  // Big-endian readers. The 32- and 64-bit entries of one width differ only in the type the
  // caller sees (integer, or the IEEE bits as float or double).
  int16_t (*get_i16_be)(const void* p);
  uint16_t (*get_u16_be)(const void* p);
  int32_t (*get_i32_be)(const void* p);
  uint32_t (*get_u32_be)(const void* p);
  float (*get_f32_be)(const void* p);
  int64_t (*get_i64_be)(const void* p);
  double (*get_f64_be)(const void* p);
  // Little-endian readers.
  int16_t (*get_i16_le)(const void* p);
  uint16_t (*get_u16_le)(const void* p);
  int32_t (*get_i32_le)(const void* p);
  uint32_t (*get_u32_le)(const void* p);
  float (*get_f32_le)(const void* p);
  int64_t (*get_i64_le)(const void* p);
  double (*get_f64_le)(const void* p);
  // Big-endian writers (64-bit: the high 32-bit half first).
  void (*set_i16_be)(int16_t v, void* p);
  void (*set_u16_be)(uint16_t v, void* p);
  void (*set_i32_be)(int32_t v, void* p);
  void (*set_u32_be)(uint32_t v, void* p);
  void (*set_f32_be)(float v, void* p);
  void (*set_i64_be)(int64_t v, void* p);
  void (*set_f64_be)(double v, void* p);
  // Little-endian writers (64-bit: the low 32-bit half first).
  void (*set_i16_le)(int16_t v, void* p);
  void (*set_u16_le)(uint16_t v, void* p);
  void (*set_i32_le)(int32_t v, void* p);
  void (*set_u32_le)(uint32_t v, void* p);
  void (*set_f32_le)(float v, void* p);
  void (*set_i64_le)(int64_t v, void* p);
  void (*set_f64_le)(double v, void* p);
  // The low 16 bits of an integer as a signed 16-bit value (host order, no bytes involved).
  int16_t (*narrow16)(int32_t v);
};

extern xq_byte_order_ops xq_byte_order;

// The constant-initialised table of byte-assembling routines that xq_byte_order holds until
// xq_byteorder_init replaces it; it stays readable so that tests run the same cases on both.
const xq_byte_order_ops& xq_byte_order_portable();

// Fills the table for the host's byte order; idempotent. Runs during static initialisation;
// calling it again later changes nothing.
void xq_byteorder_init();

// True when the host stores the most significant byte first.
bool xq_host_big_endian();

// The decimal digits of n, least significant first, each in the next 4 bits (1234 -> 0x1234).
// A number above 99 999 999 loses its high digits.
uint32_t xq_bin_to_bcd(uint32_t n);

// Each 4-bit group from the lowest up times 1, 10, 100 ... summed (0x1234 -> 1234); a group
// above 9 counts at its face value (0x1A -> 20).
uint32_t xq_bcd_to_bin(uint32_t bcd);

// The high 16 bits of a 32-bit value, shifted arithmetically (sign kept).
int16_t xq_high16(int32_t v);

}  // namespace xqKIT
