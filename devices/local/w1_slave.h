// The reading of a 1-wire sensor's "w1_slave" file: the kernel writes the bytes it read and the
// verdict of the CRC check on the first line ("... crc=xx YES" or "... NO") and, after the
// verdict, "t=" followed by the raw reading on the second line ("... t=21375").
//
// Pure text parsing over the bytes given; no lock, any thread.
#pragma once

#include <cstdint>
#include <string>

enum class w1_slave_result : uint8_t {
  value,      // a number was taken
  no_value,   // "YES" without a "=" behind it, or nothing after that "="
  crc_error,  // no "YES" in the text
};

// Parses a file text. The number after the first "=" behind the first "YES" is read as a
// decimal integer: an optional sign and the longest run of digits after it (0 when none form
// one; values beyond the 64-bit range saturate). With cut set (the read stopped at its limit),
// the text after its last line feed may be the head of a longer line and is not parsed: a
// number there is never taken, as its digits may go on past the limit.
w1_slave_result w1_slave_parse(const std::string& text, bool cut, int64_t& value);
