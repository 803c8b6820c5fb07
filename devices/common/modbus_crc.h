// Check sums and hexadecimal digits of the serial device protocols: the Modbus CRC-16 of RTU
// frames, the LRC of Modbus ASCII lines and the upper-case hex pair of one byte. Pure
// functions over byte ranges, callable from any thread. Other device families use them too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tm_modbus {

// The Modbus CRC-16 of n bytes (initial value 0xFFFF, reflected polynomial 0xA001, table
// driven). Only the value is returned; the caller puts it on the wire in its protocol's order
// (Modbus RTU: low-order byte first). n = 0 gives 0xFFFF.
uint16_t modbus_crc16(const uint8_t* data, size_t n);

// The two's complement of the 8-bit sum of n bytes (the Modbus ASCII check byte).
uint8_t modbus_lrc(const uint8_t* data, size_t n);

// Writes the byte as two upper-case hexadecimal digits into text[0] and text[1]; nothing else
// is written (no terminating zero).
void hex_byte_write(char* text, uint8_t byte);

}  // namespace tm_modbus
