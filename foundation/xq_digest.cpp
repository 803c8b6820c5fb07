/*
 * Turns bytes into a one-byte sum, an MD5 digest or a SHA-256 digest, and digests into hex text.
 * Both digests work through a context owned by the caller: init sets the starting state, update
 * takes the message in pieces of whatever size, and final pads, appends the bit count and writes
 * the result. Whole 64-byte blocks go straight to the block function, while a remainder waits in
 * the context for later bytes. After final the state includes the padding, so a context must pass
 * through init again before the next message.
 */
#include "foundation/xq_digest.h"

#include <cstdio>
#include <cstring>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_ptr.h"

namespace xqKIT {

// The sum wraps at 256, so 0xF0 and 0x20 give 0x10. Equal pointers cover one byte, so an empty
// range cannot be expressed that way.
uint8_t xq_sum8(const uint8_t* first, const uint8_t* last) {
  uint8_t sum = 0;
  for (const uint8_t* p = first; p <= last; ++p) sum = static_cast<uint8_t>(sum + *p);
  return sum;
}

// Each byte fills two places, high nibble first: 0x4f becomes "4f". A zero length gives an empty
// string.
std::string xq_hex_lower(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

// ---- MD5 (RFC 1321) ---------------------------------------------------------------------------
namespace {

// For both rotations n must lie between 1 and 31, because shifting a 32-bit value by 32 is
// undefined. The amounts used here run from 2 to 25.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Per-step shift amounts and the sines table T[i] = floor(2^32 * |sin(i + 1)|).
const int k_md5_shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t k_md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Mixes one 64-byte block into state. The working words start as a copy of state and are added
// back at the end, so each block builds on the ones before it and blocks must arrive in message
// order.
void md5_block(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = xq_byte_order.get_u32_le(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and visits the 16 words in its own order:
    // step 16 takes word 1, step 17 word 6, step 32 word 5 and step 49 word 7.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The four words move on by one place. a is assigned last because the line for b still needs
    // its old value, and t holds the old d, which c has overwritten by then.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + k_md5_t[i] + x[g], k_md5_shift[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void xq_md5_init(xq_md5_ctx& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.bits = 0;
}

void xq_md5_update(xq_md5_ctx& ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The fill level of block is derived from the bit count, so it must be read before len is added.
  // After 70 bytes bits is 560, and 560 / 8 modulo 64 gives 6 waiting bytes.
  size_t used = static_cast<size_t>((ctx.bits >> 3) & 63);
  ctx.bits += static_cast<uint64_t>(len) << 3;
  // Waiting bytes precede the new ones, so they must be completed first. With 60 waiting and 10
  // new, 4 finish the block and the other 6 reach the copy at the end.
  if (used != 0) {
    const size_t take = len < 64 - used ? len : 64 - used;
    std::memcpy(ctx.block + used, p, take);
    used += take;
    p += take;
    len -= take;
    if (used < 64) return;
    md5_block(ctx.state, ctx.block);
  }
  for (; len >= 64; p += 64, len -= 64) md5_block(ctx.state, p);
  if (len != 0) std::memcpy(ctx.block, p, len);
}

void xq_md5_final(xq_md5_ctx& ctx, uint8_t out[16]) {
  uint8_t length[8];
  // The length is captured before the padding goes in, because update counts padding bytes in bits
  // too.
  xq_byte_order.set_i64_le(static_cast<int64_t>(ctx.bits), length);
  const size_t used = static_cast<size_t>((ctx.bits >> 3) & 63);
  static const uint8_t pad[64] = {0x80};
  // One 0x80 byte and then zeros fill the block up to byte 56, leaving 8 for the length. With 3
  // bytes waiting, 53 are added; with 60 waiting the length no longer fits, so 60 are added and it
  // closes a second block.
  xq_md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  xq_md5_update(ctx, length, 8);
  for (int i = 0; i < 4; ++i) xq_byte_order.set_u32_le(ctx.state[i], out + 4 * i);
}

std::string xq_md5_hex(const char* text) {
  xq_md5_ctx ctx;
  xq_md5_init(ctx);
  xq_md5_update(ctx, text, std::strlen(text));
  uint8_t digest[16];
  xq_md5_final(ctx, digest);
  return xq_hex_lower(digest, sizeof digest);
}

bool xq_md5_file_hex(const std::string& path, std::string& result) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  xq_fclose_guard guard(f);
  xq_md5_ctx ctx;
  xq_md5_init(ctx);
  uint8_t buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) xq_md5_update(ctx, buf, n);
  // fread returns 0 both at the end and on an error. Without this test a partly read file would
  // yield a plausible digest; returning here also leaves result unchanged.
  if (std::ferror(f)) return false;
  uint8_t digest[16];
  xq_md5_final(ctx, digest);
  result = xq_hex_lower(digest, sizeof digest);
  return true;
}

// ---- SHA-256 (FIPS 180-4) ---------------------------------------------------------------------
namespace {

const uint32_t k_sha_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// Chains blocks through state as md5_block does, but with eight words and big-endian input.
void sha256_block(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = xq_byte_order.get_u32_be(block + 4 * i);
  // Stretches the 16 input words to 64, each built from four earlier ones, so the loop must run
  // upwards: w[16] uses w[0], w[1], w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + k_sha_k[i] + w[i];
    const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    // The moves run from h down to a so that each word is copied before it is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void xq_sha256_init(xq_sha256_ctx& ctx) {
  static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx.state, init, sizeof init);
  ctx.bits = 0;
  ctx.used = 0;
}

void xq_sha256_update(xq_sha256_ctx& ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx.bits += static_cast<uint64_t>(len) << 3;
  if (ctx.used != 0) {
    const size_t take = len < 64 - ctx.used ? len : 64 - ctx.used;
    std::memcpy(ctx.block + ctx.used, p, take);
    ctx.used += static_cast<uint32_t>(take);
    p += take;
    len -= take;
    if (ctx.used < 64) return;
    sha256_block(ctx.state, ctx.block);
    // This context stores its fill level instead of deriving it, so it must drop to 0 once the
    // block is consumed, or the next call would append behind a full block.
    ctx.used = 0;
  }
  for (; len >= 64; p += 64, len -= 64) sha256_block(ctx.state, p);
  if (len != 0) {
    std::memcpy(ctx.block, p, len);
    ctx.used = static_cast<uint32_t>(len);
  }
}

void xq_sha256_final(xq_sha256_ctx& ctx, uint8_t out[32]) {
  uint8_t length[8];
  xq_byte_order.set_i64_be(static_cast<int64_t>(ctx.bits), length);
  static const uint8_t pad[64] = {0x80};
  // The padding follows the same arithmetic as in xq_md5_final; the length after it is big-endian
  // here.
  xq_sha256_update(ctx, pad, ctx.used < 56 ? 56 - ctx.used : 120 - ctx.used);
  xq_sha256_update(ctx, length, 8);
  for (int i = 0; i < 8; ++i) xq_byte_order.set_u32_be(ctx.state[i], out + 4 * i);
}

void xq_sha256(const void* data, size_t len, uint8_t out[32]) {
  xq_sha256_ctx ctx;
  xq_sha256_init(ctx);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // 512 bytes are eight whole blocks, so only the last piece can leave bytes waiting: 1100 bytes
    // go in as 512, 512 and 76, which leaves 12.
    const size_t piece = len < 512 ? len : 512;
    xq_sha256_update(ctx, p, piece);
    p += piece;
    len -= piece;
  }
  xq_sha256_final(ctx, out);
}

std::string sha256_hex(const void* data, size_t len) {
  uint8_t digest[32];
  xq_sha256(data, len, digest);
  return xq_hex_lower(digest, sizeof digest);
}

// The length ends at the first NUL and text must not be null; the std::string form also digests
// embedded NULs.
std::string xq_sha256_hex_str(const char* text) { return sha256_hex(text, std::strlen(text)); }

std::string xq_sha256_hex_std(const std::string& text) {
  return sha256_hex(text.data(), text.size());
}

}  // namespace xqKIT
