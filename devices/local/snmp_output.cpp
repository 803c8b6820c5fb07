// The snmpget output reader (see snmp_output.h).
#include "devices/local/snmp_output.h"

#include <cmath>
#include <cstdlib>

namespace tm_local {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest leading decimal number of s[i..n); false when there is none.
bool decimal_at(const char* s, size_t i, size_t n, double& v) {
  const size_t start = i;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  size_t end = i;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < n && is_digit(s[j])) {
      while (j < n && is_digit(s[j])) ++j;
      end = j;
    }
  }
  const std::string part(s + start, end - start);
  v = std::strtod(part.c_str(), nullptr);
  // A number beyond the range of a double is no usable value.
  if (!std::isfinite(v)) {
    v = 0.0;
    return false;
  }
  return true;
}

// One line as "%100s = %lf" reads it; false when it holds no token.
bool scan_line(const char* s, size_t n, snmp_line& out) {
  size_t i = 0;
  while (i < n && is_blank(s[i])) ++i;
  if (i >= n) return false;
  const size_t start = i;
  while (i < n && !is_blank(s[i]) && i - start < snmp_max_oid_chars) ++i;
  out.oid.assign(s + start, i - start);
  out.has_value = false;
  out.value = 0.0;
  while (i < n && is_blank(s[i])) ++i;
  if (i >= n || s[i] != '=') return true;
  ++i;
  while (i < n && is_blank(s[i])) ++i;
  out.has_value = decimal_at(s, i, n, out.value);
  return true;
}

}  // namespace

std::vector<snmp_line> snmp_output_parse(const char* text, size_t n, bool cut) {
  std::vector<snmp_line> lines;
  if (text == nullptr) return lines;
  size_t pos = 0;
  for (size_t taken = 0; taken < snmp_max_lines && pos < n; ++taken) {
    size_t end = pos;
    while (end < n && text[end] != '\n') ++end;
    // A last line the read limit cut off is incomplete: its number would be wrong.
    if (end >= n && cut) break;
    if (end == pos) break;
    snmp_line line;
    if (scan_line(text + pos, end - pos, line)) lines.push_back(std::move(line));
    pos = end < n ? end + 1 : n;
  }
  return lines;
}

}  // namespace tm_local
