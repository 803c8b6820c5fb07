// The peer table printed by "ntpq -p": a header line naming the columns, a separator line of
// "=" characters, then one line per peer whose first character is the tally code. Pure text
// work over the caller's bytes (no file, no clock), so it is also built for the big-endian
// target.
//
// Threads: stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tm_local {

// Limits of the table: at most this many peer lines are taken, a line gives at most this many
// tokens, and a token keeps at most this many characters.
constexpr size_t ntpq_max_peers = 30;
constexpr size_t ntpq_max_tokens = 100;
constexpr size_t ntpq_max_token_chars = 30;

// One peer line. tokens[0] is the remote name (the tally character not included), tokens[1]
// the reference identifier as printed (".GPS."), then the other columns in header order.
struct ntpq_peer {
  int tally = 0;  // "*" 1, "+" 2, "o" 3, "#" 4, anything else (a blank included) 0
  std::vector<std::string> tokens;
  // tokens[1] without its leading and trailing dots; empty when the line has one token.
  std::string refid() const;
};

struct ntpq_table {
  std::vector<std::string> columns;  // the header's tokens ("remote", "refid", "st", ...)
  std::vector<ntpq_peer> peers;      // at most ntpq_max_peers, in output order
};

// Reads the table from text[0..n). Lines end at "\n" (the last one may end without it); a line
// without tokens ends the table. The first line gives the columns; everything up to and
// including the first "=\n" after it is passed over. cut: the text was cut by a read limit, so
// a last line without its "\n" is incomplete and is not read. Without a header nothing is read.
void ntpq_table_parse(const char* text, size_t n, bool cut, ntpq_table& out);

// The tally code of a line's first character.
int ntpq_tally(char c);

// A column's token as a number: the longest leading part that forms a decimal number (sign,
// digits, fraction, exponent) or 0 when none; a non-zero value whose token ends in "m", "h" or
// "d" is in minutes, hours or days and is turned into seconds. A number beyond the range of a
// double gives 0.
double ntpq_number(const std::string& token);

}  // namespace tm_local
