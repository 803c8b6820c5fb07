#include "foundation/xq_utf8.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace xqKIT {

namespace {

// Code points of the Windows-1251 bytes 0x80-0xFF; 0 marks the undefined byte 0x98.
constexpr uint16_t k_cp1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
    // 0xC0-0xFF: А..я, U+0410..U+044F in order.
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Length of the well-formed UTF-8 sequence at p as the Unicode standard allows it (no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when the sequence at p is malformed.
// The terminating zero is no continuation byte, so nothing is read past it.
int strict_length(const char* text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  if (in(b, 0xC2, 0xDF)) return in(p[1], 0x80, 0xBF) ? 2 : 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  int len = 0;
  if (in(b, 0xE0, 0xEF)) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (in(b, 0xF0, 0xF4)) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (!in(p[1], lo, hi)) return 0;
  for (int i = 2; i < len; ++i) {
    if (!in(p[i], 0x80, 0xBF)) return 0;
  }
  return len;
}

// Code point of a well-formed sequence of the given length.
uint32_t decode(const uint8_t* p, int len) {
  if (len == 1) return p[0];
  uint32_t cp = p[0] & (0x7F >> len);
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

// The Windows-1251 byte of a code point at or above 0x80, or 0 when the page lacks it.
uint8_t cp1251_byte(uint32_t cp) {
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<uint8_t>(cp - 0x0410 + 0xC0);
  for (int i = 0; i < 64; ++i) {
    if (k_cp1251[i] == cp) return static_cast<uint8_t>(0x80 + i);
  }
  return 0;
}

// Length of a sequence by its lead byte alone, 0 for a byte that cannot lead.
int lead_length(uint8_t b) {
  if (b < 0x80) return 1;
  if (in(b, 0xC0, 0xDF)) return 2;
  if (in(b, 0xE0, 0xEF)) return 3;
  if (in(b, 0xF0, 0xF7)) return 4;
  return 0;
}

void append_cp1251(const std::string& run, std::string& result) {
  if (run.empty()) return;
  std::string converted;
  codepage_to_utf8(run, converted);
  result += converted;
}

}  // namespace

int xq_cp1251_to_utf8(const char* src, char* dst, int size) {
  if (dst == nullptr || size <= 0) return 0;
  int n = 0;
  if (src != nullptr) {
    for (const auto* p = reinterpret_cast<const uint8_t*>(src); *p != 0 && n < size - 3; ++p) {
      const uint8_t b = *p;
      if (b < 0x80) {
        dst[n++] = static_cast<char>(b);
        continue;
      }
      const uint32_t cp = k_cp1251[b - 0x80];
      if (cp == 0) continue;
      if (cp < 0x800) {
        dst[n++] = static_cast<char>(0xC0 | (cp >> 6));
        dst[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        dst[n++] = static_cast<char>(0xE0 | (cp >> 12));
        dst[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        dst[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }
  dst[n] = 0;
  return n;
}

void codepage_to_utf8(const std::string& src, std::string& result) {
  result.clear();
  if (src.empty()) return;
  // Three bytes per character at most, plus room for the converter's reserve and the zero, so
  // that no text is cut.
  std::vector<char> buf(src.size() * 3 + 4);
  const int n = xq_cp1251_to_utf8(src.c_str(), buf.data(), static_cast<int>(buf.size()));
  result.assign(buf.data(), static_cast<size_t>(n));
}

int xq_utf8_to_cp1251(const char* src, char* dst) {
  if (dst == nullptr) return 0;
  int n = 0;
  if (src != nullptr) {
    const char* p = src;
    while (*p != 0) {
      const int len = strict_length(p);
      if (len == 0) {
        ++p;  // a stray byte has no character to convert
        continue;
      }
      const uint32_t cp = decode(reinterpret_cast<const uint8_t*>(p), len);
      p += len;
      if (cp < 0x80) {
        dst[n++] = static_cast<char>(cp);
      } else if (const uint8_t b = cp1251_byte(cp); b != 0) {
        dst[n++] = static_cast<char>(b);
      }
    }
  }
  dst[n] = 0;
  return n;
}

int xq_utf8_length(const char* text) {
  if (text == nullptr) return -1;
  int count = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    const int len = lead_length(*p);
    if (len == 0) return -1;
    for (int i = 1; i < len; ++i) {
      if (p[i] == 0) return -1;
    }
    p += len;
    ++count;
  }
  return count;
}

int xq_utf8_valid(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != 0) {
    const auto b = static_cast<uint8_t>(*p);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return 0;
    const int len = strict_length(p);
    if (len == 0) return 0;
    p += len;
  }
  return 1;
}

int xq_is_utf8(const char* text) { return xq_utf8_valid(text); }

const char* xq_utf8_next(const char* text) {
  if (text == nullptr) return nullptr;
  const char* p = text;
  while (*p != 0) {
    const int len = lead_length(static_cast<uint8_t>(*p));
    if (len == 0) return p + 1;
    for (int i = 1; i < len; ++i) {
      if ((static_cast<uint8_t>(p[i]) & 0xC0) != 0x80) return p + 1;
    }
    p += len;
  }
  return p;
}

void xq_utf8_repair(const char* text, std::string& result) {
  if (text == nullptr) return;
  // Runs are judged by the strict forms: a Windows-1251 pair such as "А»" (0xC0 0xBB) has the
  // shape of a two-byte sequence but is overlong, and copying it would leave the result
  // malformed.
  std::string pending;
  const char* p = text;
  while (*p != 0) {
    const char* run = p;
    for (int len = strict_length(p); *p != 0 && len > 0; len = strict_length(p)) p += len;
    if (p > run) {
      append_cp1251(pending, result);
      pending.clear();
      result.append(run, static_cast<size_t>(p - run));
    }
    if (*p != 0) pending += *p++;
  }
  append_cp1251(pending, result);
}

}  // namespace xqKIT
