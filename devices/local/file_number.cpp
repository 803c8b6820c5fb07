// The number at the start of a file's text and the part of a bounded read that may be parsed.
#include "devices/local/file_number.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace tm_local {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the run of digits starting at i ends.
size_t digits_end(const char* s, size_t i, size_t n, bool hex) {
  while (i < n && (hex ? is_hex_digit(s[i]) : is_digit(s[i]))) ++i;
  return i;
}

// The span [first, last) converted; a result beyond a double's range sets out_of_range unless
// the magnitude is too small (tiny says which way it went), which gives a zero.
void convert(const char* first, const char* last, std::chars_format format, bool negative,
             bool tiny, file_number& r) {
  double v = 0.0;
  const std::from_chars_result got = std::from_chars(first, last, v, format);
  if (got.ec == std::errc::result_out_of_range) {
    if (tiny) {
      r.value = negative ? -0.0 : 0.0;
    } else {
      r.value = 0.0;
      r.out_of_range = true;
    }
    return;
  }
  if (got.ec != std::errc()) return;  // not reached: the span was scanned as a number
  r.value = negative ? -v : v;
}

}  // namespace

file_number file_number_read(const char* text, size_t n, file_number_kind kind) {
  file_number r;
  if (text == nullptr) return r;
  size_t i = 0;
  while (i < n && is_space(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (kind == file_number_kind::integer || kind == file_number_kind::hex) {
    const bool hex = kind == file_number_kind::hex;
    size_t start = i;
    if (hex && i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        is_hex_digit(text[i + 2])) {
      start = i + 2;
    }
    const size_t end = digits_end(text, start, n, hex);
    if (end == start) return r;
    // Only digits are given, so the value is the integer itself, rounded to a double once.
    convert(text + start, text + end, hex ? std::chars_format::hex : std::chars_format::fixed,
            negative, false, r);
    r.end = end;
    return r;
  }
  // Decimal: digits [ "." digits ] or "." digits, then an exponent only when it is complete.
  const size_t int_begin = i;
  const size_t int_end = digits_end(text, i, n, false);
  size_t end = int_end;
  size_t frac_begin = int_end;
  size_t frac_end = int_end;
  if (end < n && text[end] == '.') {
    frac_begin = end + 1;
    frac_end = digits_end(text, frac_begin, n, false);
    if (int_end > int_begin || frac_end > frac_begin) end = frac_end;
  }
  if (int_end == int_begin && frac_end == frac_begin) return r;  // no digit: no number
  int64_t exponent = 0;
  if (end < n && (text[end] == 'e' || text[end] == 'E')) {
    size_t e = end + 1;
    bool exp_negative = false;
    if (e < n && (text[e] == '+' || text[e] == '-')) {
      exp_negative = text[e] == '-';
      ++e;
    }
    const size_t exp_end = digits_end(text, e, n, false);
    if (exp_end > e) {
      for (size_t k = e; k < exp_end; ++k) {
        if (exponent < 1000000) exponent = exponent * 10 + (text[k] - '0');
      }
      if (exp_negative) exponent = -exponent;
      end = exp_end;
    }
  }
  // Which way a range error goes: the decimal position of the first significant digit.
  bool tiny = true;
  int64_t position = static_cast<int64_t>(int_end - int_begin);
  for (size_t k = int_begin; k < int_end; ++k, --position) {
    if (text[k] != '0') {
      tiny = position + exponent <= 0;
      break;
    }
  }
  if (position == 0) {
    // The integer part is all zeros: the first non-zero fraction digit decides.
    int64_t p = 0;
    for (size_t k = frac_begin; k < frac_end; ++k) {
      --p;
      if (text[k] != '0') {
        tiny = p + 1 + exponent <= 0;
        break;
      }
    }
  }
  // from_chars takes no "+"; the sign was read above, so the span starts behind it.
  convert(text + int_begin, text + end, std::chars_format::general, negative, tiny, r);
  r.end = end;
  return r;
}

namespace {
// Whether the character may stand inside a number of some kind (digits, hexadecimal letters,
// "x", the point, signs, the exponent letter): a number cut right before the limit could have
// gone on with it.
bool may_continue_a_number(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
         c == 'X' || c == '.' || c == '+' || c == '-';
}
}  // namespace

file_number_cut file_number_read_cut(const char* text, size_t got, size_t limit,
                                     file_number_kind kind) {
  file_number_cut out;
  if (text == nullptr) got = 0;
  if (got <= limit) {
    out.number = file_number_read(text, got, kind);
    out.trusted = true;
    return out;
  }
  out.number = file_number_read(text, limit, kind);
  // Where the number ends; with no number, where the text's leading white space ends (past it a
  // number may still begin behind the cut).
  size_t from = out.number.end;
  if (from == 0) {
    while (from <= limit && (text[from] == ' ' || text[from] == '\t' || text[from] == '\n' ||
                            text[from] == '\r' || text[from] == '\v' || text[from] == '\f')) {
      ++from;
    }
  }
  // The byte behind the limit was read too (got > limit): it may end a number that fills the limit.
  for (size_t k = from; k <= limit; ++k) {
    if (!may_continue_a_number(text[k])) {
      out.trusted = true;
      return out;
    }
  }
  out.number = file_number{};
  return out;
}

}  // namespace tm_local
