// Checksums and message digests: the 8-bit sum of device protocols, MD5 (RFC 1321) and
// SHA-256 (FIPS 180-4), the digests delivered as lowercase hexadecimal text ("%02x" per byte,
// first byte first). Used to hash passwords and to check files and packages. Stateless apart
// from the caller's context objects; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xqKIT {

// The sum modulo 256 of the bytes from first to last, both included.
uint8_t xq_sum8(const uint8_t* first, const uint8_t* last);

// MD5 context: four chaining words, a 64-bit bit count and a block buffer.
struct xq_md5_ctx {
  uint32_t state[4];
  uint64_t bits;
  uint8_t block[64];
};
void xq_md5_init(xq_md5_ctx& ctx);
void xq_md5_update(xq_md5_ctx& ctx, const void* data, size_t len);
void xq_md5_final(xq_md5_ctx& ctx, uint8_t out[16]);

// SHA-256 context. The bit count is 64 bits wide as the standard has it, so inputs of 512 MiB
// and more digest correctly.
struct xq_sha256_ctx {
  uint32_t state[8];
  uint64_t bits;
  uint32_t used;  // bytes waiting in block
  uint8_t block[64];
};
void xq_sha256_init(xq_sha256_ctx& ctx);
void xq_sha256_update(xq_sha256_ctx& ctx, const void* data, size_t len);
void xq_sha256_final(xq_sha256_ctx& ctx, uint8_t out[32]);

// MD5 of a NUL-terminated text (without the NUL) as 32 hex digits.
std::string xq_md5_hex(const char* text);
// MD5 of a file's content read in binary mode in blocks of 1024 bytes. When the file cannot be
// opened, result is left unchanged and false is returned.
bool xq_md5_file_hex(const std::string& path, std::string& result);

// SHA-256 of len bytes into out; the input is fed to the update step in pieces of at most 512
// bytes.
void xq_sha256(const void* data, size_t len, uint8_t out[32]);
std::string sha256_hex(const void* data, size_t len);
std::string xq_sha256_hex_str(const char* text);
std::string xq_sha256_hex_std(const std::string& text);

// Lowercase hexadecimal text of bytes, "%02x" per byte.
std::string xq_hex_lower(const uint8_t* data, size_t len);

}  // namespace xqKIT
