// The text coding of the DCON ASCII protocol spoken by the 87k remote I/O modules: framing of a
// command (text, optional 8-bit sum as two upper-case hexadecimal digits, CR), hexadecimal
// digits, the matching of a reply against an expected one, the two check-sum checks of answers
// and the decoders of the data answer (">" + hexadecimal digits), the configuration answer
// ("!AATTCCFF") and the analog answer (">" + signed decimal numbers).
//
// Every answer is handed in as a std::string_view of exactly the received text without its CR;
// no function reads a byte outside the view (the receive area is shared by the modules of a line
// and is not NUL-terminated, so the byte after an answer may be left over from another one).
// Pure functions, no state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tm_dcon {

constexpr char cr = '\r';

// The most data digits a data answer or an output command carries (8 = 32 bits).
constexpr unsigned max_data_digits = 8;

// The most channel values an analog answer is read for.
constexpr size_t max_analog_values = 10;

// ---- hexadecimal digits --------------------------------------------------------------------

// The upper-case hexadecimal digit of the low 4 bits of v.
char hex_digit(unsigned v);

// Writes the byte as two upper-case hexadecimal digits into out[0] and out[1] (nothing else):
// the hex pair the serial device families share (tm_modbus::hex_byte_write).
void hex_byte_write(char* out, uint8_t byte);

// The two upper-case hexadecimal digits of the byte.
std::string hex_byte(uint8_t byte);

// The low 4 n bits of value as n upper-case hexadecimal digits, most significant first
// (n = 0 gives the empty text; n above 8 is taken as 8).
std::string hex_digits(uint32_t value, unsigned n);

// Reads all of digits (1 to 8 characters, every one a hexadecimal digit) into value. With
// upper_only only '0'..'9' and 'A'..'F' count as digits (check sums), else 'a'..'f' as well.
// Returns false, leaving value unchanged, for an empty or longer text or any other character.
bool read_hex(std::string_view digits, uint32_t& value, bool upper_only = false);

// ---- framing ---------------------------------------------------------------------------------

// The 8-bit sum (modulo 256) of the characters of text (0 for the empty text).
uint8_t sum8(std::string_view text);

// A command as it goes on the line: text, then when checksum is set the two upper-case
// hexadecimal digits of sum8(text), then CR. frame("$0AM", true) == "$0AME2\r".
std::string frame(std::string_view text, bool checksum);

// A reply prepared for comparison with a received answer: as frame but without the CR.
std::string reply_text(std::string_view text, bool checksum);

// True when answer equals expected, or equals it once the answer's second and third characters
// (its address) are read as "00". The answer is not changed; neither text is read past its end.
bool reply_matches(std::string_view answer, std::string_view expected);

// ---- check sums of answers -------------------------------------------------------------------

// Why an answer was not taken.
enum class answer_fault {
  none,       // taken
  silent,     // check sum on and the answer too short to carry one: fails without a message
  crc,        // check sum mismatch (the caller logs "crc error" or "clen crc error")
  wrong_kind, // not the expected answer form (lead character, length or digits)
  question,   // configuration answer beginning with "?" (an error reply)
  bad_number, // analog answer holding a number that cannot be read
};

// The check sum of a data answer (the answer to "@AA" with n data digits). Nothing is checked
// without checksum. Else the two characters after ">" and the n data digits are read as a
// hexadecimal byte and compared with the sum of the first n + 1 characters; when they agree the
// answer is cut before them (characters after them are dropped too: the caller checks the length,
// as decode_data_answer does). Otherwise, when the answer is shorter than 52 characters, its last
// two characters are compared with the sum of all characters before them and cut off on
// agreement. Check-sum digits are upper case only. Returns none or crc (answer then unchanged).
answer_fault check_data_checksum(std::string_view& answer, unsigned n, bool checksum);

// The check sum of a whole answer (answers to "#AA" and "$AA2"). Nothing is checked without
// checksum. An answer of one character or none (two or less with its CR) gives silent. Else its
// last two characters (upper-case digits) are compared with the sum of all characters before
// them: cut off on agreement (none), else crc (answer unchanged).
answer_fault check_whole_checksum(std::string_view& answer, bool checksum);

// ---- answer decoders -------------------------------------------------------------------------

// The data answer to "@AA": ">" followed by exactly n hexadecimal digits (n 1..8), and with
// checksum exactly two more characters, the check sum of check_data_checksum. On none the digits
// are the word (the low 4 n bits). Faults: wrong_kind (no ">", wrong length, a character that is
// no hexadecimal digit, n out of range), crc (check sum mismatch). word is changed only on none.
answer_fault decode_data_answer(std::string_view answer, unsigned n, bool checksum, uint32_t& word);

// A module's configuration read by "$AA2".
struct config_answer {
  uint8_t address = 0;  // AA
  uint8_t type = 0;     // TT
  uint8_t code = 0;     // CC (baud code)
  uint8_t format = 0;   // FF (data format)
};

// The configuration answer "!AATTCCFF": after check_whole_checksum (silent / crc), an answer
// beginning with "?" gives question; anything but "!" and exactly 8 hexadecimal digits gives
// wrong_kind. out is changed only on none.
answer_fault decode_config_answer(std::string_view answer, bool checksum, config_answer& out);

// The text (not framed) "%AANNTTCCFF" that writes the configuration back: AA = address, NN = the
// answer's address, TT = itpm when it is non-zero else the answer's TT, CC as read, FF with its
// two low bits cleared and bit 7 set.
std::string config_command_text(uint8_t address, const config_answer& answer, uint8_t itpm);

// The text (not framed) "$AA7CiRrr" that sets the type code of channel i (one hexadecimal digit,
// low 4 bits of channel) to type (two digits).
std::string channel_type_command_text(uint8_t address, unsigned channel, uint8_t type);

// The analog answer to "#AA": a text not beginning with ">" gives wrong_kind; then the
// whole-answer check sum (silent / crc); then the numbers after ">", each a sign ('+' or '-')
// followed by decimal digits with at most one point (at least one digit), one after another up
// to the end of the answer. The first max_analog_values numbers are read; the text after the
// tenth number is ignored without being read. Any unreadable number or other character gives
// bad_number and writes no value. On none values[0 .. count-1] are set, the others untouched.
answer_fault decode_analog_answer(std::string_view answer, bool checksum,
                                  double (&values)[max_analog_values], size_t& count);

}  // namespace tm_dcon
