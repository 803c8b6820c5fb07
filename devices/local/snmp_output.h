// The output of snmpget in the form "identifier = value", one object a line (options such as
// "-On -OQ" choose it). Pure text work over the caller's bytes (no file, no clock), so it is also
// built for the big-endian target.
//
// Threads: stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tm_local {

// At most this many lines are read, and an identifier keeps at most this many characters.
constexpr size_t snmp_max_lines = 1000;
constexpr size_t snmp_max_oid_chars = 100;

// One line that begins with a token: the identifier and, when " = " and a number follow it,
// the number.
struct snmp_line {
  std::string oid;
  bool has_value = false;
  double value = 0.0;
};

// Reads the lines of text[0..n): each line ends at "\n" (the last one may end without it); an
// empty line ends the text; at most snmp_max_lines lines are looked at. A line is read as "%100s
// = %lf" is: white space, a token of at most snmp_max_oid_chars characters (a longer one is cut
// there and then finds no "="), white space, "=", white space and a number (the longest leading
// decimal part: sign, digits, fraction, exponent; one beyond the range of a double counts as no
// number). Lines with no token give nothing; a token
// without "=" and a number gives a line without value. cut: the text was cut by a read limit, so
// a last line without its "\n" is incomplete and is not read.
std::vector<snmp_line> snmp_output_parse(const char* text, size_t n, bool cut);

}  // namespace tm_local
