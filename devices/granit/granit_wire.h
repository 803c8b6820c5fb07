// The frame layer of the Granit controlled station: the CRC (CRC-16/KERMIT: reflected polynomial
// 0x8408, initial value 0, no final XOR), the escaping of the control bytes 0x02, 0x03 and 0x09
// between a frame's first and last byte, the search for a frame's end in received bytes, the
// position codes of the command words and the decoding of a command (TU) frame.
//
// A frame before escaping: 0x02, the link byte, 0x02, the station address, the function byte,
// the data, the CRC of bytes 1 up to the last data byte (low byte first), 0x03.
//
// Pure functions over caller-owned byte ranges; every function reads only inside the range it
// is given. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>

namespace granit {

constexpr uint8_t frame_start = 0x02;
constexpr uint8_t frame_end = 0x03;
constexpr uint8_t escape_byte = 0x09;

// CRC-16/KERMIT of n bytes ("123456789" gives 0x2189).
uint16_t crc16(const uint8_t* bytes, size_t n);

// Escapes the frame of n bytes into out (room bytes): bytes 0 and n - 1 as they are, every 0x02,
// 0x03 and 0x09 between them preceded by 0x09. Returns the escaped length, 0 when n < 2 or the
// result does not fit (2 n bytes always fit).
size_t escape(const uint8_t* frame, size_t n, uint8_t* out, size_t room);

// The index of the frame's end in the n received bytes: the first 0x03 at index 6 or later that
// is not taken as data by an 0x09 in front of it (escapes are read from byte 1 on, so an escaped
// 0x09 does not escape what follows it). -1 when the bytes hold no end.
long find_end(const uint8_t* bytes, size_t n);

// Removes the escapes of bytes 1 .. end - 1 in place (end: the index find_end gave, end < n);
// the end byte moves down behind the data. Returns the frame's new length (end byte included);
// escapes tells whether any were removed.
size_t unescape(uint8_t* bytes, size_t end, bool& escapes);

// The position code of a byte: exactly one bit set gives 1 for bit 7, 2 for bit 6, ... 8 for
// bit 0; any other byte 0.
int position_code(uint8_t b);
// 16 × code of the first byte + code of the second.
int word_code(uint8_t first, uint8_t second);

// A decoded command frame.
struct command {
  int block = 0;   // 1 or 2
  bool on = false;
  int group = 0;   // code of bytes 5-6
  int object = 0;  // code of byte 7
};

// Decodes the command frame of n bytes (unescaped, end byte included) whose function byte is
// 0x11, 0x21, 0x31 or 0x41: false (a bad packet) when the frame is shorter than its 16 bytes,
// bytes 5-6 and 10-11 or bytes 7 and 12 are not complements of each other, or the code of the
// complement of bytes 8-9 is not the function byte ÷ 16.
bool decode_command(const uint8_t* frame, size_t n, command& out);

}  // namespace granit
