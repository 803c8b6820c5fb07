// MD5 and SHA-256 against the published vectors and lengths around the padding boundary (the
// expected digests were taken from md5sum and sha256sum), the 8-bit sum, and file digests.
#include "foundation/xq_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "foundation/xq_file.h"

using namespace xqKIT;

namespace {

// One input with its expected digests in lower-case hex. A null pointer skips that algorithm for
// the row.
struct vector_case {
  std::string input;
  const char* md5;     // nullptr: not checked
  const char* sha256;  // nullptr: not checked
};

std::string a_times(size_t n) { return std::string(n, 'a'); }

// Both algorithms append one marker byte and an 8-byte length, then fill up to blocks of 64. 55
// bytes just fit, 55 + 9 = 64, while 56 need a second block. 119 and 120 test the same edge one
// block later, since 119 + 9 = 128.
const std::vector<vector_case>& vectors() {
  static const std::vector<vector_case> v = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a", nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {a_times(55), "ef1772b6dff9a122358552954ad0df65",
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {a_times(56), "3b0c8ac703f828b04c6c197006d17218",
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {a_times(63), "b06521f39153d618550606be297466d5",
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {a_times(64), "014842d480b571495a4a0363793f7367",
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {a_times(65), "c743a45e0d2e6a95cb859adae0248435",
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {a_times(119), nullptr, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {a_times(120), nullptr, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {a_times(1000), nullptr, "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  return v;
}

TEST(digest, published_vectors_and_padding_boundaries) {
  for (const auto& c : vectors()) {
    if (c.md5 != nullptr) {
      EXPECT_EQ(xq_md5_hex(c.input.c_str()), c.md5) << c.input.size();
    }
    if (c.sha256 != nullptr) {
      // The C string and std::string entry points must agree; none of these inputs contains a zero
      // byte, so both see the whole text.
      EXPECT_EQ(xq_sha256_hex_str(c.input.c_str()), c.sha256) << c.input.size();
      EXPECT_EQ(xq_sha256_hex_std(c.input), c.sha256) << c.input.size();
    }
  }
}

// Feeding the same input in uneven pieces gives the digest of the whole.
TEST(digest, result_does_not_depend_on_how_input_is_cut) {
  const std::string input = a_times(1000);
  // Sizes just below, at and above the 64-byte block and eight times that, so carried-over bytes
  // meet block ends in different positions.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 511u, 512u, 513u}) {
    xq_sha256_ctx sha;
    xq_sha256_init(sha);
    xq_md5_ctx md5;
    xq_md5_init(md5);
    for (size_t at = 0; at < input.size(); at += piece) {
      // The last piece may be shorter: pieces of 64 cover 960 of the 1000 bytes and leave 40.
      const size_t n = std::min(piece, input.size() - at);
      xq_sha256_update(sha, input.data() + at, n);
      xq_md5_update(md5, input.data() + at, n);
    }
    uint8_t s[32], m[16];
    xq_sha256_final(sha, s);
    xq_md5_final(md5, m);
    EXPECT_EQ(xq_hex_lower(s, 32), xq_sha256_hex_std(input)) << piece;
    EXPECT_EQ(xq_hex_lower(m, 16), xq_md5_hex(input.c_str())) << piece;
  }
}

TEST(digest, binary_input_with_nul_bytes) {
  // The first byte is zero, so a routine that looks for a terminator would hash nothing. The
  // length has to be passed in.
  const uint8_t data[] = {0x00, 0x01, 0x00, 0xFF};
  // printf '\x00\x01\x00\xff' | sha256sum
  EXPECT_EQ(sha256_hex(data, sizeof data),
            "35405bce5dc7cacedd9c4373e68d01b369da4b5da34ecf90d0db265416797f71");
}

TEST(digest, md5_of_file_and_of_missing_file) {
  tm_test::temp_dir dir;
  // Two full blocks and a rest of 452 bytes, so the short last read is covered as well.
  const std::string text = a_times(2500);  // several 1024-byte blocks
  ASSERT_EQ(xq_file_write_str(dir.file("f"), text, false), 1);
  std::string result = "unchanged";
  EXPECT_TRUE(xq_md5_file_hex(dir.file("f"), result));
  EXPECT_EQ(result, xq_md5_hex(text.c_str()));
  // Set again so that the check below proves a failed call leaves the caller's string alone.
  result = "unchanged";
  EXPECT_FALSE(xq_md5_file_hex(dir.file("missing"), result));
  EXPECT_EQ(result, "unchanged");
}

TEST(sum8, wraps_modulo_256_and_includes_last) {
  const uint8_t data[] = {0xFF, 0x02, 0x10};
  // The second pointer names the last byte itself, not the position after it. 0xFF + 0x02 + 0x10
  // is 0x111, and the low eight bits are 0x11.
  EXPECT_EQ(xq_sum8(data, data + 2), 0x11);
  // Equal pointers mean one byte, not an empty range.
  EXPECT_EQ(xq_sum8(data, data), 0xFF);
  EXPECT_EQ(xq_sum8(data + 1, data + 2), 0x12);
}

// Past 2^32 bits the length field needs its high word: a 32-bit count would give another digest.
// A "_large" suite: left out of the sanitizer run.
TEST(digest_large, sha256_beyond_512_mib) {
  std::vector<uint8_t> zeros(1 << 16, 0);
  // 2^29 bytes are exactly 2^32 bits. The 8 extra bytes add 64, so the high word of the length is
  // 1 and the low word 64; a count that lost the high word would describe an 8-byte message.
  const uint64_t total = (uint64_t{1} << 29) + 8;
  xq_sha256_ctx ctx;
  xq_sha256_init(ctx);
  uint64_t left = total;
  while (left > 0) {
    // The 64 KiB buffer is used 8192 times in full, then once more for the last 8 bytes.
    const size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
    xq_sha256_update(ctx, zeros.data(), n);
    left -= n;
  }
  uint8_t out[32];
  xq_sha256_final(ctx, out);
  // head -c 536870920 /dev/zero | sha256sum
  EXPECT_EQ(xq_hex_lower(out, 32), "990f33747ea09d51b008ed2d2a5f278dd4988490c86451d56b53a654b9b8ea06");
}

}  // namespace
