/*
 * Reads and writes 16, 32 and 64-bit values in big- or little-endian order through a table of
 * function pointers. One constant table assembles single bytes; two others copy a whole word and
 * swap it when the wanted order differs from the host's. The global table starts as the portable
 * one, and start-up code replaces it with the one for the host found by a probe. Signed and
 * floating-point entries reuse the unsigned routines by copying bits. The BCD and high-half
 * helpers stand apart from the table.
 */
#include "foundation/xq_byte_order.h"

#include <cstring>

namespace xqKIT {

namespace {

using u8 = uint8_t;

// ---- Portable routines: assemble the bytes one by one, right on any host. -------------------
uint16_t pb_u16_be(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint16_t pb_u16_le(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return static_cast<uint16_t>((b[1] << 8) | b[0]);
}
uint32_t pb_u32_be(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  // Widening comes before the shift because a plain byte would be promoted to int, where 0x80
  // shifted by 24 does not fit.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint32_t pb_u32_le(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
}
uint64_t pb_u64_be(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return (uint64_t{pb_u32_be(b)} << 32) | pb_u32_be(b + 4);
}
uint64_t pb_u64_le(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  return (uint64_t{pb_u32_le(b + 4)} << 32) | pb_u32_le(b);
}
void pb_set_u16_be(uint16_t v, void* p) {
  u8* b = static_cast<u8*>(p);
  b[0] = static_cast<u8>(v >> 8);
  b[1] = static_cast<u8>(v);
}
void pb_set_u16_le(uint16_t v, void* p) {
  u8* b = static_cast<u8*>(p);
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
}
void pb_set_u32_be(uint32_t v, void* p) {
  u8* b = static_cast<u8*>(p);
  b[0] = static_cast<u8>(v >> 24);
  b[1] = static_cast<u8>(v >> 16);
  b[2] = static_cast<u8>(v >> 8);
  b[3] = static_cast<u8>(v);
}
void pb_set_u32_le(uint32_t v, void* p) {
  u8* b = static_cast<u8*>(p);
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
  b[2] = static_cast<u8>(v >> 16);
  b[3] = static_cast<u8>(v >> 24);
}
void pb_set_u64_be(uint64_t v, void* p) {
  u8* b = static_cast<u8*>(p);
  pb_set_u32_be(static_cast<uint32_t>(v >> 32), b);
  pb_set_u32_be(static_cast<uint32_t>(v), b + 4);
}
void pb_set_u64_le(uint64_t v, void* p) {
  u8* b = static_cast<u8*>(p);
  pb_set_u32_le(static_cast<uint32_t>(v), b);
  pb_set_u32_le(static_cast<uint32_t>(v >> 32), b + 4);
}

// ---- Host-order routines: one unaligned copy, swapped when the order differs. ---------------
template <class U>
U load(const void* p) {
  U v;
  // memcpy allows any alignment of p and any type behind it, which reading through a cast to U*
  // would not.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class U>
void store(U v, void* p) {
  std::memcpy(p, &v, sizeof v);
}
// No general body exists, so a width without a specialisation fails to build instead of passing
// unswapped.
template <class U>
U swap(U v);
template <>
uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
template <>
uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
template <>
uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

template <class U>
U host_get(const void* p) { return load<U>(p); }
template <class U>
U swapped_get(const void* p) { return swap(load<U>(p)); }
template <class U>
void host_set(U v, void* p) { store(v, p); }
template <class U>
void swapped_set(U v, void* p) { store(swap(v), p); }

// ---- Typed views over one unsigned routine per width and order. -----------------------------
template <class T, class U>
T as(U u) {
  T t;
  // Copies the pattern, not the value: 0x3F800000 becomes the float 1.0, where a cast would give
  // 1065353216. T and U must have the same size, since sizeof t bytes are read from u.
  std::memcpy(&t, &u, sizeof t);
  return t;
}
template <class T, class U>
U bits(T t) {
  U u;
  std::memcpy(&u, &t, sizeof u);
  return u;
}

template <class T, class U, U (*get)(const void*)>
T typed_get(const void* p) { return as<T>(get(p)); }
template <class T, class U, void (*set)(U, void*)>
void typed_set(T v, void* p) { set(bits<T, U>(v), p); }

// Builds the table from the six unsigned readers and six writers of one host.
template <uint16_t (*g16be)(const void*), uint16_t (*g16le)(const void*),
          uint32_t (*g32be)(const void*), uint32_t (*g32le)(const void*),
          uint64_t (*g64be)(const void*), uint64_t (*g64le)(const void*),
          void (*s16be)(uint16_t, void*), void (*s16le)(uint16_t, void*),
          void (*s32be)(uint32_t, void*), void (*s32le)(uint32_t, void*),
          void (*s64be)(uint64_t, void*), void (*s64le)(uint64_t, void*)>
constexpr xq_byte_order_ops make_table() {
  // Entries are matched to the struct's members by position: readers before writers, big-endian
  // before little-endian in each. Exchanging two of the same type would still compile. The last
  // entry keeps the low 16 bits, so 40000 becomes -25536.
  return xq_byte_order_ops{
      typed_get<int16_t, uint16_t, g16be>, g16be,
      typed_get<int32_t, uint32_t, g32be>, g32be,
      typed_get<float, uint32_t, g32be>,   typed_get<int64_t, uint64_t, g64be>,
      typed_get<double, uint64_t, g64be>,

      typed_get<int16_t, uint16_t, g16le>, g16le,
      typed_get<int32_t, uint32_t, g32le>, g32le,
      typed_get<float, uint32_t, g32le>,   typed_get<int64_t, uint64_t, g64le>,
      typed_get<double, uint64_t, g64le>,

      typed_set<int16_t, uint16_t, s16be>, s16be,
      typed_set<int32_t, uint32_t, s32be>, s32be,
      typed_set<float, uint32_t, s32be>,   typed_set<int64_t, uint64_t, s64be>,
      typed_set<double, uint64_t, s64be>,

      typed_set<int16_t, uint16_t, s16le>, s16le,
      typed_set<int32_t, uint32_t, s32le>, s32le,
      typed_set<float, uint32_t, s32le>,   typed_set<int64_t, uint64_t, s64le>,
      typed_set<double, uint64_t, s64le>,

      [](int32_t v) { return as<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); },
  };
}

constexpr xq_byte_order_ops k_portable =
    make_table<pb_u16_be, pb_u16_le, pb_u32_be, pb_u32_le, pb_u64_be, pb_u64_le, pb_set_u16_be,
               pb_set_u16_le, pb_set_u32_be, pb_set_u32_le, pb_set_u64_be, pb_set_u64_le>();

// Big-endian slots take the swapping routines here and little-endian slots the direct ones: on
// such a host the bytes 12 34 load as 0x3412 and the swap makes 0x1234.
constexpr xq_byte_order_ops k_little_host =
    make_table<swapped_get<uint16_t>, host_get<uint16_t>, swapped_get<uint32_t>,
               host_get<uint32_t>, swapped_get<uint64_t>, host_get<uint64_t>,
               swapped_set<uint16_t>, host_set<uint16_t>, swapped_set<uint32_t>,
               host_set<uint32_t>, swapped_set<uint64_t>, host_set<uint64_t>>();

constexpr xq_byte_order_ops k_big_host =
    make_table<host_get<uint16_t>, swapped_get<uint16_t>, host_get<uint32_t>,
               swapped_get<uint32_t>, host_get<uint64_t>, swapped_get<uint64_t>,
               host_set<uint16_t>, swapped_set<uint16_t>, host_set<uint32_t>,
               swapped_set<uint32_t>, host_set<uint64_t>, swapped_set<uint64_t>>();

// Runs the table set-up during static initialisation, before any thread starts.
const bool g_init = (xq_byteorder_init(), true);

}  // namespace

// Constant-initialised: valid before any dynamic initialiser runs.
xq_byte_order_ops xq_byte_order = k_portable;

const xq_byte_order_ops& xq_byte_order_portable() { return k_portable; }

bool xq_host_big_endian() {
  // A little-endian host stores the low byte 0x02 first, a big-endian one 0x01.
  const uint16_t probe = 0x0102;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 0x01;
}

// The whole table is assigned without a lock, so no other thread may be using it during a call.
void xq_byteorder_init() { xq_byte_order = xq_host_big_endian() ? k_big_host : k_little_host; }

uint32_t xq_bin_to_bcd(uint32_t n) {
  uint32_t out = 0;
  // Each decimal digit takes four bits, lowest first: 1234 gives 0x1234. Eight digits fit; from
  // 100000000 on the higher ones are dropped, so 123456789 gives 0x23456789.
  for (int shift = 0; n != 0 && shift < 32; shift += 4) {
    out |= (n % 10) << shift;
    n /= 10;
  }
  return out;
}

uint32_t xq_bcd_to_bin(uint32_t bcd) {
  uint32_t out = 0;
  uint32_t weight = 1;
  for (; bcd != 0; bcd >>= 4) {
    // 0x1234 sums 4 + 30 + 200 + 1000. Nibbles above 9 are not refused: 0x1A counts as 10 + 10 =
    // 20.
    out += (bcd & 0xF) * weight;
    weight *= 10;
  }
  return out;
}

// The shift keeps the sign and rounds down: 0x12345678 gives 0x1234, -1 stays -1 and -65537 gives
// -2.
int16_t xq_high16(int32_t v) { return static_cast<int16_t>(v >> 16); }

}  // namespace xqKIT
