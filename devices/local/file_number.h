// The number a "RunFILEvl" element reads from the start of a text file, and the bounded read it is
// taken from.
//
// A file is read only up to a limit; when the file is longer, a number that the limit may have
// cut is not taken (it would be a wrong number): it counts only when something that belongs to no
// number ends it before the limit. The number itself is the longest leading part of the text (leading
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

// The number of a bounded read. got is the count read with a request of limit + 1 bytes (so a
// longer file shows as got > limit). Not cut (got <= limit): the number of the whole text,
// trusted. Cut: the number of the first limit bytes, trusted only when a character that belongs
// to no number (a blank, a line end, a letter past "f") stands between its end and the cut, so
// the cut cannot have shortened it (the byte read behind the limit counts too); a text that begins with no number before such a character
// gives a trusted 0, and one whose number may only begin past the cut is not trusted either.
struct file_number_cut {
  file_number number;
  bool trusted = false;
};
file_number_cut file_number_read_cut(const char* text, size_t got, size_t limit,
                                     file_number_kind kind);

}  // namespace tm_local
