// The DCON text coding: framing, hexadecimal digits, reply matching, answer check sums and the
// answer decoders. Every read is bounded by the string_view it is given.
#include "devices/dcon/dcon_coding.h"

#include <charconv>
#include <system_error>

#include "devices/common/modbus_crc.h"
#include "foundation/xq_digest.h"

namespace tm_dcon {

namespace {

// The value of a hexadecimal digit, or -1.
int digit_value(char c, bool upper_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper_only && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the two characters at pos of text (pos + 2 <= size) are upper-case digits of sum.
bool checksum_at(std::string_view text, size_t pos, uint8_t sum) {
  uint32_t v = 0;
  // The length test must come first, since substr shortens a range that runs past the end and a
  // lone digit "4" would then pass for the sum 04.
  return pos + 2 <= text.size() && read_hex(text.substr(pos, 2), v, true) && v == sum;
}

}  // namespace

// The mask keeps the index inside the table, so callers may pass a shifted or oversized value as
// it is.
char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0xFu]; }

void hex_byte_write(char* out, uint8_t byte) { tm_modbus::hex_byte_write(out, byte); }

std::string hex_byte(uint8_t byte) {
  std::string s(2, '0');
  hex_byte_write(&s[0], byte);
  return s;
}

std::string hex_digits(uint32_t value, unsigned n) {
  // The limit also keeps the shift below at 28 bits or less, within the width of value.
  if (n > max_data_digits) n = max_data_digits;
  std::string s(n, '0');
  // Fills from the right: value 0x1A3 with n = 2 puts '3' in s[1], then 'A' in s[0], and the
  // higher digit is dropped.
  for (unsigned i = 0; i < n; ++i) s[n - 1 - i] = hex_digit(value >> (4 * i));
  return s;
}

bool read_hex(std::string_view digits, uint32_t& value, bool upper_only) {
  // Eight digits fill the 32 bits exactly, so the shift below never pushes a digit out.
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (char c : digits) {
    const int d = digit_value(c, upper_only);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

uint8_t sum8(std::string_view text) {
  // The range given to xq_sum8 ends at the last character itself, not one past it, so an empty
  // text has no valid end to pass.
  if (text.empty()) return 0;
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  return xqKIT::xq_sum8(first, first + text.size() - 1);
}

std::string reply_text(std::string_view text, bool checksum) {
  std::string s(text);
  if (checksum) s += hex_byte(sum8(text));
  return s;
}

std::string frame(std::string_view text, bool checksum) {
  // The CR is appended after the sum is taken and is therefore not counted in it.
  std::string s = reply_text(text, checksum);
  s += cr;
  return s;
}

bool reply_matches(std::string_view answer, std::string_view expected) {
  if (answer.size() != expected.size()) return false;
  if (answer == expected) return true;
  for (size_t i = 0; i < answer.size(); ++i) {
    // Only the answer's address is masked, so expected must hold "00" there: "!05" matches "!00"
    // but not "!02".
    const char a = (i == 1 || i == 2) ? '0' : answer[i];
    if (a != expected[i]) return false;
  }
  return true;
}

answer_fault check_data_checksum(std::string_view& answer, unsigned n, bool checksum) {
  if (!checksum) return answer_fault::none;
  // After ">" and the n data digits.
  if (answer.size() >= 3 && n <= answer.size() - 3 &&
      checksum_at(answer, n + 1, sum8(answer.substr(0, n + 1)))) {
    // With n = 4, ">123408" has the sum 108 hex, low byte 08, over its first five characters; the
    // pair at index 5 agrees and ">1234" remains.
    answer = answer.substr(0, n + 1);
    return answer_fault::none;
  }
  // The last two characters of a short answer.
  if (answer.size() >= 2 && answer.size() < 52) {
    const size_t body = answer.size() - 2;
    if (checksum_at(answer, body, sum8(answer.substr(0, body)))) {
      answer = answer.substr(0, body);
      return answer_fault::none;
    }
  }
  return answer_fault::crc;
}

answer_fault check_whole_checksum(std::string_view& answer, bool checksum) {
  if (!checksum) return answer_fault::none;
  if (answer.size() < 2) return answer_fault::silent;
  // The size test above keeps this from wrapping below zero. An answer of just "00" passes, as the
  // empty text sums to 0, and leaves an empty view.
  const size_t body = answer.size() - 2;
  if (!checksum_at(answer, body, sum8(answer.substr(0, body)))) return answer_fault::crc;
  answer = answer.substr(0, body);
  return answer_fault::none;
}

answer_fault decode_data_answer(std::string_view answer, unsigned n, bool checksum,
                                uint32_t& word) {
  if (n < 1 || n > max_data_digits) return answer_fault::wrong_kind;
  if (answer.empty() || answer[0] != '>') return answer_fault::wrong_kind;
  // The length is tested before the check sum because check_data_checksum may cut off extra
  // characters, which would hide an overlong answer.
  if (answer.size() != 1 + n + (checksum ? 2u : 0u)) return answer_fault::wrong_kind;
  const answer_fault f = check_data_checksum(answer, n, checksum);
  if (f != answer_fault::none) return f;
  if (answer.size() != 1 + n) return answer_fault::wrong_kind;
  uint32_t v = 0;
  // Data digits may be lower case here, unlike the check-sum digits.
  if (!read_hex(answer.substr(1), v)) return answer_fault::wrong_kind;
  word = v;
  return answer_fault::none;
}

answer_fault decode_config_answer(std::string_view answer, bool checksum, config_answer& out) {
  const answer_fault f = check_whole_checksum(answer, checksum);
  if (f != answer_fault::none) return f;
  // The sum has already been checked, so a damaged "?" reply gives crc, not question. The view can
  // be empty after the cut, hence the test before answer[0].
  if (!answer.empty() && answer[0] == '?') return answer_fault::question;
  if (answer.size() != 9 || answer[0] != '!') return answer_fault::wrong_kind;
  uint32_t v = 0;
  if (!read_hex(answer.substr(1, 8), v)) return answer_fault::wrong_kind;
  // "!01400680" reads as 0x01400680: address 01, type 40, code 06, format 80.
  out.address = static_cast<uint8_t>(v >> 24);
  out.type = static_cast<uint8_t>(v >> 16);
  out.code = static_cast<uint8_t>(v >> 8);
  out.format = static_cast<uint8_t>(v);
  return answer_fault::none;
}

std::string config_command_text(uint8_t address, const config_answer& answer, uint8_t itpm) {
  std::string s = "%";
  s += hex_byte(address);
  s += hex_byte(answer.address);
  s += hex_byte(itpm != 0 ? itpm : answer.type);
  s += hex_byte(answer.code);
  // A format of 0x43 becomes 0x40, then 0xC0.
  s += hex_byte(static_cast<uint8_t>((answer.format & 0xFCu) | 0x80u));
  return s;
}

std::string channel_type_command_text(uint8_t address, unsigned channel, uint8_t type) {
  std::string s = "$";
  s += hex_byte(address);
  // Address 2, channel 3 and type 8 give "$027C3R08".
  s += "7C";
  s += hex_digit(channel);
  s += 'R';
  s += hex_byte(type);
  return s;
}

answer_fault decode_analog_answer(std::string_view answer, bool checksum,
                                  double (&values)[max_analog_values], size_t& count) {
  // The lead character is tested before the sum, so a foreign answer gives wrong_kind even when
  // its sum is wrong too.
  if (answer.empty() || answer[0] != '>') return answer_fault::wrong_kind;
  const answer_fault f = check_whole_checksum(answer, checksum);
  if (f != answer_fault::none) return f;
  double read[max_analog_values] = {};
  size_t got = 0;
  size_t pos = 1;
  // A bare ">" skips the loop and succeeds with count 0.
  while (pos < answer.size() && got < max_analog_values) {
    const char sign = answer[pos];
    if (sign != '+' && sign != '-') return answer_fault::bad_number;
    ++pos;  // every pass consumes at least the sign
    // The number starts after the sign because from_chars accepts no leading '+'; the sign is
    // applied once the digits are read.
    const size_t start = pos;
    unsigned digits = 0, points = 0;
    while (pos < answer.size()) {
      const char c = answer[pos];
      if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c == '.') {
        ++points;
      } else {
        // The next sign ends a number, so ">+12.5-3.25" gives 12.5 and -3.25. Any other character
        // ends it too and is then refused as a sign on the next pass, unless ten numbers have been
        // read.
        break;
      }
      ++pos;
    }
    if (digits == 0 || points > 1) return answer_fault::bad_number;
    double v = 0.0;
    const char* first = answer.data() + start;
    const char* last = answer.data() + pos;
    const auto r = std::from_chars(first, last, v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != last) return answer_fault::bad_number;
    read[got++] = sign == '-' ? -v : v;
  }
  // Results are copied only after every number has been read, so a fault in a later one leaves
  // values and count as they were.
  for (size_t i = 0; i < got; ++i) values[i] = read[i];
  count = got;
  return answer_fault::none;
}

}  // namespace tm_dcon
