// Modbus CRC-16, LRC and the hex pair of a byte.
#include "devices/common/modbus_crc.h"

#include <array>

namespace tm_modbus {

namespace {

// The CRC of every one-byte value, built at compile time from the reflected polynomial.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

}  // namespace

uint16_t modbus_crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ crc_table[(crc ^ data[i]) & 0xFF]);
  return crc;
}

uint8_t modbus_lrc(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(-sum);
}

void hex_byte_write(char* text, uint8_t byte) {
  static const char digits[] = "0123456789ABCDEF";
  text[0] = digits[byte >> 4];
  text[1] = digits[byte & 0x0F];
}

}  // namespace tm_modbus
