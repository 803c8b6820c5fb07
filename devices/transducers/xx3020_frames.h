// The frames of the 3020 instruments: the 8-byte request, the checks of the 10-byte answer, the
// flags word with its texts, the value (mantissa x 2^exponent) and the function codes of the
// "xx3020vl" registers. Both directions start with 0x10 and end with 0x16; the checksum is the
// 8-bit sum of the bytes between the start byte and the checksum. Numbers in answers come low
// byte first. All code and bit arithmetic is unsigned.
//
// Pure functions over caller buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xx3020 {
constexpr uint8_t start_byte = 0x10;
constexpr uint8_t stop_byte = 0x16;
constexpr size_t request_size = 8;
constexpr size_t answer_size = 10;
}  // namespace xx3020

// The 8-bit sum (carry dropped) of n bytes from first.
uint8_t xx3020_checksum(const uint8_t* first, size_t n);

// Builds the request to address kp for the 16-bit function code into out (8 bytes): 0x10, kp,
// code high byte, code low byte, 0, 0, checksum of bytes 1..5, 0x16.
void xx3020_request(uint8_t* out, uint8_t kp, uint16_t code);

// The checks of a 10-byte answer in their order, for a request to kp with the 16-bit code:
// start byte 0x10 ("ошибка Старт-байт"), stop byte 0x16 ("ошибка Стоп кадр"), byte 8 against the
// checksum of bytes 1..7 ("ошибка CRC"), byte 1 against kp ("неверный адрес прибора"), byte 2
// against the code's high byte ("неверный код функции"). Returns the first failure's text, or
// null when the answer is valid. answer must hold 10 bytes.
const char* xx3020_check_answer(const uint8_t* answer, uint8_t kp, uint16_t code);

// The flags word of an answer (bytes 3..4, low byte first): as its 16 bits (for the status and
// the texts), and as the signed number the decoded line shows (0x8000: -32768).
uint16_t xx3020_flags(const uint8_t* answer);
int xx3020_flags_signed(const uint8_t* answer);

// The value of an answer: mantissa (bytes 5..6, signed, low byte first) x 2^exponent (byte 7,
// signed), in double precision.
double xx3020_value(const uint8_t* answer);

// The texts of the flags set, in table order, each starting with "\r\n"; empty for flags
// without a known bit.
std::string xx3020_status_text(uint16_t flags);

// The configured "fn3020" (an integer as read) kept to a signed 16-bit value and moved: below 256
// (negative values included) into the high byte (x 256, kept to 16 bits), from 256 up as it is.
uint16_t xx3020_code_move(int32_t configured);

// The configured "fn3020", kept to 16 bits, as "%02x" (lower-case, at least two digits) before the
// move; a negative code shows its 16-bit pattern (-1: "ffff").
std::string xx3020_code_text(int32_t configured);
