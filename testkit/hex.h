// Byte strings written as hex text in tests: tables of frames read as "68 04 07 00 00 00", and
// bytes printed back the same way so that a failed comparison shows readable frames. Pure
// functions, called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tm_test {

// The bytes of a hex text: two digits a byte, upper or lower case, with white space (blank, tab,
// line feed, carriage return) before or after any byte or none at all ("680407" is
// "68 04 07"). Anything else (a stray character, a lone digit, a space inside a byte) is a
// fault of the test's own table: it throws std::invalid_argument naming the text and the
// position, which ends the calling test at once with that message, even in a table initialiser
// or a helper that returns the bytes, instead of running on with a wrong frame.
std::vector<uint8_t> hex(const std::string& text);

// The bytes as upper-case hex pairs separated by one blank ("68 04 07"); "" for no bytes.
std::string to_hex(const uint8_t* data, size_t size);
std::string to_hex(const std::vector<uint8_t>& bytes);
std::string to_hex(const std::string& bytes);

}  // namespace tm_test
