// The number a "RunFILEvl" element reads from the start of a text file, and the bounded read it is
// taken from.
//
// A file is read only up to a limit; when the file is longer, the last line of what was read is
// cut and is not parsed (it would give a wrong number): only the text up to the last line end
// within the limit counts. The number itself is the longest leading part of the text (leading
// white space skipped) that forms a number of the configured kind ("filevltp"): 0 a decimal number
// with optional sign, fraction and exponent; 1 a decimal integer; 2 a hexadecimal integer with an
// optional "0x". A text that begins with no number gives 0. Words such as "inf" or "nan" and
// hexadecimal floats are no numbers of any kind.
//
// Pure text handling: no state, any thread.
#pragma once

#include <cstddef>
#include <string>

namespace tm_local {

// "filevltp".
enum class file_number_kind : int { decimal = 0, integer = 1, hex = 2 };

struct file_number {
  double value = 0.0;
  // Bytes of the text up to the end of the number (the leading white space included); 0 when the
  // text begins with no number.
  size_t end = 0;
  // The number does not fit a double (its magnitude is too large); value is 0 then. A magnitude
  // too small to be represented gives a zero value without this flag.
  bool out_of_range = false;
};

// The number at the start of the n bytes of text (no terminating NUL needed; NUL bytes are plain
// characters that end the number). An unknown kind reads as decimal.
file_number file_number_read(const char* text, size_t n, file_number_kind kind);
inline file_number file_number_read(const std::string& text, file_number_kind kind) {
  return file_number_read(text.data(), text.size(), kind);
}

// How much of a bounded read may be parsed. got is the text read with a request of limit + 1
// bytes (so a longer file shows as got > limit). Not cut (got <= limit): all of it. Cut: the first
// limit bytes when the byte behind them ends a line, else the text up to and including the last
// line end ("\n" or "\r") within them, which is 0 when they hold no line end.
size_t file_number_whole_lines(const char* text, size_t got, size_t limit);

}  // namespace tm_local
