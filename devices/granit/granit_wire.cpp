// The Granit frame layer: CRC, escaping, frame end, position codes and command decoding.
#include "devices/granit/granit_wire.h"

namespace granit {

namespace {
bool is_control(uint8_t b) { return b == frame_start || b == frame_end || b == escape_byte; }
}  // namespace

uint16_t crc16(const uint8_t* bytes, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ bytes[i]);
    // Bits are taken lowest first, so the register shifts right and the polynomial is XORed in
    // only when a 1 falls out.
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                           : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

size_t escape(const uint8_t* frame, size_t n, uint8_t* out, size_t room) {
  if (n < 2) return 0;
  size_t k = 0;
  if (k >= room) return 0;
  out[k++] = frame[0];
  for (size_t i = 1; i + 1 < n; ++i) {
    if (is_control(frame[i])) {
      if (k >= room) return 0;
      out[k++] = escape_byte;
    }
    if (k >= room) return 0;
    out[k++] = frame[i];
  }
  if (k >= room) return 0;
  out[k++] = frame[n - 1];
  return k;
}

long find_end(const uint8_t* bytes, size_t n) {
  size_t i = 1;
  while (i < n) {
    if (bytes[i] == escape_byte) {
      // The jump may land past n when the escaped byte has not arrived yet; the loop then ends
      // with -1 and the caller goes on gathering.
      i += 2;  // the escaped byte is data, whatever it is
      continue;
    }
    if (bytes[i] == frame_end && i >= 6) return static_cast<long>(i);
    ++i;
  }
  return -1;
}

size_t unescape(uint8_t* bytes, size_t end, bool& escapes) {
  escapes = false;
  size_t k = 1;
  size_t i = 1;
  while (i < end) {
    if (bytes[i] == escape_byte && i + 1 < end) {
      escapes = true;
      ++i;
    }
    // k never runs ahead of i, so the in-place copy overwrites only bytes already read.
    bytes[k++] = bytes[i++];
  }
  bytes[k++] = bytes[end];
  return k;
}

int position_code(uint8_t b) {
  for (int bit = 7; bit >= 0; --bit) {
    // For example, 0x40 matches at bit 6 and gives 2.
    if (b == static_cast<uint8_t>(1u << bit)) return 8 - bit;
  }
  return 0;
}

int word_code(uint8_t first, uint8_t second) {
  return 16 * position_code(first) + position_code(second);
}

bool decode_command(const uint8_t* f, size_t n, command& out) {
  if (n < 16) return false;
  const uint8_t h = f[4];
  // The casts matter: ~ works on int, so ~0x00 would be -1 and never equal 0xFF.
  if (static_cast<uint8_t>(~f[5]) != f[10] || static_cast<uint8_t>(~f[6]) != f[11] ||
      static_cast<uint8_t>(~f[7]) != f[12]) {
    return false;
  }
  // With bytes 8-9 as FF 7F the complements 00 80 give 16 * 0 + 1 = 1, which fits function byte
  // 0x11.
  if (word_code(static_cast<uint8_t>(~f[8]), static_cast<uint8_t>(~f[9])) != h / 16) return false;
  switch (h) {
    case 0x11: out.block = 1; out.on = true; break;
    case 0x21: out.block = 1; out.on = false; break;
    case 0x31: out.block = 2; out.on = true; break;
    case 0x41: out.block = 2; out.on = false; break;
    default: return false;
  }
  // Bytes 00 20 give group 3. Codes of 0 are not refused here, and out is written only once the
  // checks above have passed.
  out.group = word_code(f[5], f[6]);
  out.object = position_code(f[7]);
  return true;
}

}  // namespace granit
