/*
 * Parses hex text in one left-to-right pass and prints bytes back through one shared loop. The
 * parser stops by exception at the first fault, so a caller never gets a partial result.
 */
#include "testkit/hex.h"

#include <stdexcept>

namespace tm_test {

namespace {

// Gives -1 for a non-digit, since 0 is a valid digit; test the sign before shifting.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void malformed(const std::string& text, size_t at, const char* why) {
  throw std::invalid_argument("hex text \"" + text + "\": " + why + " at position " +
                              std::to_string(at));
}

}  // namespace

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    const int high = digit_value(text[i]);
    if (high < 0) malformed(text, i, "not a hex digit");
    // Must precede the read of text[i + 1], which needs a character there.
    if (i + 1 >= text.size()) malformed(text, i, "lone digit");
    const int low = digit_value(text[i + 1]);
    if (low < 0) {
      // "6 8" is reported at the 6, "6x" at the x.
      if (is_space(text[i + 1])) malformed(text, i, "lone digit");
      malformed(text, i + 1, "not a hex digit");
    }
    out.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  // Three bytes need 3 * 3 - 1 = 8 characters; for size 0 the unsigned subtraction would wrap.
  if (size > 0) s.reserve(size * 3 - 1);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) s += ' ';
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

std::string to_hex(const std::string& bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace tm_test
