// The coding of Modbus register contents: value types of blocks ("mbrt") and structure items
// ("mbpt"), the byte and word orders of a component ("mbb2", "mbb4"), the count mode of 32-bit
// values ("mbc4") and the key step of 32-bit registers ("mbgr"); readers and writers of 16-,
// 32- and 64-bit register fields, the decoders from register bytes to double, the encoders
// from double to register bytes, the date parts of structures and the trimmed float text of
// the decoded lines.
//
// Pure functions over byte ranges: every reader and writer gets the first byte and the bytes
// left and does nothing (returns false / 0) when the field does not fit. Multi-byte values are
// assembled through xq_byte_order, so the results are the same on any host. Callable from any
// thread; an mb_orders record is built once and then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tm_modbus {

// Block value types ("mbrt").
enum : int {
  mbrt_bit = 1,
  mbrt_int16 = 2,
  mbrt_uint16 = 3,
  mbrt_int32 = 4,
  mbrt_uint32 = 5,
  mbrt_float = 6,
};

// Structure item types ("mbpt").
enum : int {
  mbpt_bit = 1,
  mbpt_int8 = 2,
  mbpt_uint8 = 3,
  mbpt_int16 = 4,
  mbpt_uint16 = 5,
  mbpt_int32 = 6,
  mbpt_uint32 = 7,
  mbpt_int64 = 8,
  mbpt_uint64 = 9,
  mbpt_float = 10,
  mbpt_double = 11,
};

// The byte-position tables and modes of one component. pos2[k] / pos4[k] is the wire index
// (0 = first byte on the wire) of the k-th byte of the value counted from the most significant.
struct mb_orders {
  uint8_t pos2[2] = {1, 0};        // "mbb2" 0: low-order byte first on the wire
  uint8_t pos4[4] = {1, 0, 3, 2};  // "mbb4" 0: high register first, each low byte first
  bool count_registers = false;    // "mbc4" 1: counts of 32-bit values count 16-bit registers
  int step32 = 2;                  // "mbgr": 2 or 4 bytes between the keys of 32-bit values
};

// The tables of the keys "mbb2" (0, 1), "mbb4" (0..3), "mbc4" (0, 1), "mbgr" (2, 4). False,
// with out untouched, when a key is outside its values (the component reports that).
bool mb_orders_make(int mbb2, int mbb4, int mbc4, int mbgr, mb_orders& out);

// ---- Register fields ------------------------------------------------------------------------
// Readers take the field at p with n bytes left; false (out untouched) when it does not fit.
bool mb_get16(const mb_orders& o, const uint8_t* p, size_t n, uint16_t& out);  // by "mbb2"
bool mb_get32(const mb_orders& o, const uint8_t* p, size_t n, uint32_t& out);  // by "mbb4"
bool mb_get64(const uint8_t* p, size_t n, uint64_t& out);  // least significant byte first
// Writers put the field at p with n bytes of room; false (nothing written) when it does not fit.
bool mb_put16(const mb_orders& o, uint16_t v, uint8_t* p, size_t n);  // by "mbb2"
bool mb_put32(const mb_orders& o, uint32_t v, uint8_t* p, size_t n);  // by "mbb4"
bool mb_put_header16(uint16_t v, uint8_t* p, size_t n);               // high byte first

// ---- Counts ---------------------------------------------------------------------------------
// Bytes a value of the block type takes in registers (1 bit: 0; 2, 3: 2; 4..6: 4; else 0).
size_t mb_type_size(int mbrt);
// Bytes a structure item extends its block by (mbpt 1: 0; 2, 3: 1; 4, 5: 2; 6, 7, 10: 4;
// 8, 9, 11: 8; else 0).
size_t mb_item_size(int mbpt);
// The count field of a request for n values of the type: 2 n for a 32-bit type with "mbc4" 1.
uint32_t mb_count_field(const mb_orders& o, int mbrt, uint32_t n);
// The number of 32-bit values a count field asks for: halved with "mbc4" 1.
uint32_t mb_values_of_count(const mb_orders& o, uint32_t count);

// Whether a read register is signed: "su" 1 signed, 2 unsigned, 0 (or any other) by the block
// type: signed for mbrt 2 and 4.
bool mb_reg_signed(int su, int mbrt);

// ---- Client decoders ------------------------------------------------------------------------
// data, n: the data bytes of an answer after the byte count (n = the byte count, bounded by
// what was received). Each gives false, v untouched, when the field lies beyond n.

// Bit number i of the packed bits (byte i / 8, bit i % 8).
bool mb_decode_packed_bit(const uint8_t* data, size_t n, size_t i, double& v);
// Bit number i of the 16-bit registers (register i / 16 by "mbb2", bit i % 16).
bool mb_decode_register_bit(const mb_orders& o, const uint8_t* data, size_t n, size_t i,
                            double& v);
// Register i of a block of 16-bit registers, signed or unsigned.
bool mb_decode_reg16(const mb_orders& o, const uint8_t* data, size_t n, size_t i,
                     bool is_signed, double& v);
// The 32-bit value of step i (at i x "mbgr" bytes) of a block of mbrt 4, 5 (by is_signed) or 6
// (IEEE single; an infinite or not-a-number value gives 0.0).
bool mb_decode_reg32(const mb_orders& o, const uint8_t* data, size_t n, size_t i, int mbrt,
                     bool is_signed, double& v);
// Number of 32-bit steps in n data bytes (n / "mbgr").
size_t mb_steps32(const mb_orders& o, size_t n);
// A structure item of type mbpt at the register offset reg (reg x 2 bytes into data); mbi
// selects the bit (0..15) of type 1 or the byte (0 high-order, 1 low-order) of types 2 and 3.
// Type 10 and 11 floats are passed as they are (a structure keeps NaN and infinities). False
// for an unknown type or an mbi out of its range.
bool mb_decode_item(const mb_orders& o, const uint8_t* data, size_t n, size_t reg, int mbpt,
                    int mbi, double& v);

// ---- Date parts of a structure ("mbpp") -----------------------------------------------------
struct mb_struct_date {
  int part[7] = {0, 0, 0, 0, 0, 0, 0};  // [1] year .. [6] second; unset parts count as 0
  bool has_year = false;

  // Files the value of an item with date part mbpp (1..6; others are ignored): truncated to an
  // integer and cut to 16 bits (a value that is not a number, or infinite, counts as 0); a
  // year below 2000 gets 2000 added.
  void set(int mbpp, double value);
  // The local time in ms (xq_time_from_local, daylight saving off) when a year was set,
  // else 0 (now).
  int64_t time_ms() const;
};

// ---- Conversions from double ----------------------------------------------------------------
// What a conversion found. In range: the value truncated into the register's bit pattern (for
// a 16-bit register -32768 .. 65535, so 65535 as int16 goes out as FF FF and -1 as uint16 too;
// for a 32-bit integer -2^31 .. 2^32 - 1; a float up to the largest finite single; a bit any
// finite value).
enum class mb_conv : int {
  ok = 0,
  not_a_number = 1,
  infinite = 2,
  out_of_range = 3,
};

// What to do with a value that is not ok: refuse it (nothing is written) or saturate it (NaN
// gives 0; infinities and values beyond the range give the type's own limit: int16
// -32768/32767, uint16 0/65535, int32 and uint32 likewise, float the largest finite single
// with the value's sign; a bit 1 for an infinity).
enum class mb_conv_mode : int { refuse, saturate };

// The double brought into the value domain of the type (1 bit, 2 int16, 3 uint16, 4 int32,
// 5 uint32, 6 and any other float). Returns what was found; out holds the converted value when
// the result is ok or the mode saturates, and is untouched when a not-ok value is refused.
mb_conv mb_convert(int mbrt, double v, mb_conv_mode mode, double& out);
// The server form: mb_convert with saturation, defined for every value.
double tm_mb_value_to_type(int mbrt, double v);

// ---- Encoders -------------------------------------------------------------------------------
// One value of the type at p (room n): type 1 as 0xFF00 / 0x0000 and 2, 3 as 16-bit by "mbb2";
// 4, 5, 6 as 32-bit by "mbb4". written = bytes written (0 when refused, the type unknown or the
// room short). Returns the conversion result (ok when the room is short: check written).
mb_conv mb_encode_value(const mb_orders& o, int mbrt, double v, mb_conv_mode mode, uint8_t* p,
                        size_t n, size_t& written);
// count values as bits packed eight to a byte, value 8 k + j in bit j of byte k; a value is 1
// when it converts to non-zero (NaN is 0). Returns the byte count (count - 1) / 8 + 1, or 0
// when count is 0 or the room n is short.
size_t mb_pack_bits(const double* values, size_t count, uint8_t* p, size_t n);
// Bit i of packed bits (byte i / 8, bit i % 8); false when that byte lies beyond n.
bool mb_unpack_bit(const uint8_t* p, size_t n, size_t i, bool& out);

// ---- Decoded lines --------------------------------------------------------------------------
// The value as "%.6f" with the trailing zeros and then a trailing decimal point or comma cut
// off ("1.5", "2", "-0.25").
std::string mb_float_text(double v);

}  // namespace tm_modbus
