// Text and number helpers: bounded printf forms, number texts that drop trailing zeros,
// rounding, and search, cut, split, trim and replace inside byte texts (UTF-8 in practice).
//
// "Position" is a byte index into the text, -1 meaning none. Functions change the text passed
// by reference in place unless they return a result. None raises an error of its own; none
// keeps state, so all may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#define XQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace xqKIT {

// ---- Formatting -------------------------------------------------------------------------
// A formatted text longer than the limit is cut at the limit; a failing vsnprintf gives the
// empty text. Nothing is ever written past the buffer.

// Formats into buf with the limit size - 1, so at most size - 2 characters, always terminated
// inside the buffer (a size below 2 gives the empty text; size 0 writes nothing). Returns buf.
char* xq_snprintf(char* buf, size_t size, const char* format, ...) XQ_PRINTF(3, 4);
char* xq_vsnprintf(char* buf, size_t size, const char* format, va_list args);

// As xq_snprintf through the caller's buffer, then copied into result. Returns result.
std::string& xq_format(std::string& result, char* buf, size_t size, const char* format, ...)
    XQ_PRINTF(4, 5);
// As xq_snprintf through a heap buffer of n + 1 bytes: at most n - 2 characters.
std::string& xq_format_alloc(std::string& result, int n, const char* format, ...) XQ_PRINTF(3, 4);
// Through a 256-byte stack buffer, at most 253 characters; any exception while formatting or
// copying gives "!!! FORMAT ERROR !!!".
std::string& xq_format_safe(std::string& result, const char* format, ...) XQ_PRINTF(2, 3);

// ---- Numbers to text ---------------------------------------------------------------------
std::string xq_int_to_str(int v);
std::string int_to_string(int v);
std::string xq_uint_to_str(unsigned v);
std::string xq_int64_to_str(int64_t v);
std::string xq_uint64_to_str(uint64_t v);
// "%f", then xq_trim_number: 0.1234567 -> 0.123457, 2.0 -> 2.
std::string xq_double_to_str(double v);
// "%.10f" (at most 28 characters). When the last digit 1-9 of the text lies behind the decimal
// separator, everything after it is cut; otherwise keep characters are kept counted from the
// separator (0 drops it, 1 keeps it alone, 2 keeps one zero).
std::string xq_double_to_text(double v, int keep);
// Only when the text holds "." or ",": trailing "0" removed, then trailing "." and ",".
void xq_trim_number(std::string& text);
// Formats v (at most 28 characters); when the text has a "." or ",", it becomes "," and a blank
// goes before every third digit counting leftwards from it (never after a "-" or at the start).
std::string xq_number_grouped(double v, const char* format);
// Half away from zero to n decimals (n may be negative); 0 stays 0.
double xq_round(double x, int n);
// Decimal digits only (at least one), at most max: value set and true. Anything else (a sign,
// a blank, an overflow) false, value untouched.
bool xq_parse_decimal(const std::string& digits, int64_t max, int64_t& value);

// How xq_decimal_text writes a whole number (decimals below 1) outside the 64-bit integer range.
enum class xq_whole_range {
  saturate,     // the nearest end of the range: 1e300 -> "9223372036854775807"
  every_digit,  // all of the number's own digits: 1e20 -> "100000000000000000000"
};
// A value with a number of decimals, the one form behind the texts of the web interface, the
// protocols and the stored files. NaN and the infinities count as 0. decimals below 1: the value
// truncated toward zero as a whole number, outside the 64-bit range as whole says. Otherwise
// the value rounded half away from zero to decimals (xq_round), printed with "%f" (every digit,
// any size), cut to max_chars characters, then xq_trim_number: (2.5, 2) -> "2.5",
// (1.0, 3) -> "1", (-2.25, 1) -> "-2.3", (2.7, 0) -> "2".
std::string xq_decimal_text(double value, int decimals, xq_whole_range whole,
                            size_t max_chars = std::string::npos);

// ---- Searching, cutting, replacing ---------------------------------------------------------
// Replaces every occurrence, searching on behind each inserted copy; an empty from changes
// nothing.
void xq_str_replace_all(std::string& text, const std::string& from, const std::string& to);
// From pos, replaces the next occurrence and sets pos behind the inserted text; pos -1 when
// there is none (or when from is empty, which changes nothing).
void xq_str_replace_next(std::string& text, const std::string& from, const std::string& to,
                         int& pos);
// Every character that belongs to set becomes c.
void xq_str_replace_chars(std::string& text, const std::string& set, char c);
// From pos finds the start mark (none: pos -1). With an end mark behind it, erases from the start
// mark through the end mark and leaves pos at the start mark, so a loop removes every block.
// Without one, erases to the end only when erase_to_end is set, and sets pos -1.
void xq_str_cut_block(std::string& text, int& pos, const std::string& start,
                      const std::string& end, bool erase_to_end);
// The text between the next start mark from pos and the next end mark behind it; pos moves
// behind the end mark. Either mark missing: empty result and pos -1.
std::string xq_str_between(const std::string& text, int& pos, const std::string& start,
                           const std::string& end);
// The mirror: the last start mark at or before pos, then the last end mark before it; the result
// is the text between them and pos moves to the end mark. Either missing: empty, pos -1.
std::string xq_str_between_back(const std::string& text, int& pos, char start, char end);
// The text from pos to the next delimiter; pos moves behind the delimiter. Without a further
// delimiter: the rest of the text when take_rest (pos then lies beyond the end), else empty with
// pos unchanged. Empty when pos is at or beyond the end.
std::string xq_str_token(const std::string& text, int& pos, const std::string& delimiter,
                         bool take_rest);
// Appends every maximal run of characters that are not separators (no empty parts).
void xq_split_any(const std::string& text, std::vector<std::string>& list,
                  const std::string& separators);
// Appends the parts between occurrences of the separator text; empty parts only when asked.
void xq_split(const std::string& text, std::vector<std::string>& list,
              const std::string& separator, bool keep_empty);
// Non-overlapping occurrences; an empty sub-text counts 0.
int xq_str_count(const std::string& text, const std::string& sub);
// Whether the text holds any byte of the set (a few bytes; one scan of the text per byte, which
// for a short set is far cheaper than std::string::find_first_of's search of the set per byte).
bool xq_has_any(const std::string& text, const char* set);
// pairs: name, value, name, value, ..., nullptr. For each pair, replaces the first occurrence of
// the name at or after start by the value. Returns 1 when the list ended after a name without a
// value, else 0.
int xq_fill_placeholders(size_t start, std::string& text, const char* const* pairs);
// Doubles every "%" (a text safe as a printf format).
void xq_escape_percent(std::string& text);
// Doubles every backslash.
void xq_escape_backslash(std::string& text);
// Moves text into the result (text is left empty) escaping backslash, backspace, form feed,
// line feed, carriage return, tab and double quote as in JSON.
std::string xq_json_escape(std::string& text);

// ---- Trimming and case ---------------------------------------------------------------------
void xq_trim_left_char(std::string& text, char c);
void xq_trim_right_char(std::string& text, char c);
void xq_trim_left_chars(std::string& text, const char* set);
void xq_trim_right_chars(std::string& text, const char* set);
std::string xq_to_lower(const std::string& text);
std::string xq_to_upper(const std::string& text);

// ---- Owned C buffers and others --------------------------------------------------------------
// Frees a heap buffer held through p (made by xq_cbuf_set) and sets p to null.
void xq_cbuf_free(char*& p);
// Frees p, then for n > 0 allocates n + 1 bytes, copies n bytes of src and terminates them;
// p is null for n <= 0.
void xq_cbuf_set(char*& p, const char* src, int n);
// Copies the texts one after another into buf (null and empty texts skipped), never writing past
// size bytes (the result is cut and terminated). Returns buf, or with return_end the position
// of the terminating zero. size 0 writes nothing.
char* xq_str_concat(char* buf, size_t size, std::initializer_list<const char*> texts,
                    bool return_end = false);
// "9600 8N1": speed, data bits, parity letter N O E M S for 0-4 (else "-"), stop bits 1, 1.5,
// 2 for 0-2 (else "-").
std::string xq_com_params_text(int speed, int data_bits, int parity, int stop_bits);

}  // namespace xqKIT
