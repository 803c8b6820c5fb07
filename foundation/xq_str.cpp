/*
 * Turns numbers into text and edits byte strings, using only what the caller passes in. The
 * printf-style functions end in format_limited, which receives a limit one below the usable size,
 * so results stay two characters shorter than the buffer. The number functions build on these,
 * mostly by printing with a fixed precision and then cutting trailing zeros and separators. The
 * search functions share one protocol: the caller holds an int position, passes it back on each
 * call, and most set it to -1 when a mark is not found. Loops that advance by the length of a mark
 * treat an empty mark separately, because it would match without moving on.
 */
#include "foundation/xq_str.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/xq_ptr.h"

namespace xqKIT {

// ---- Formatting -------------------------------------------------------------------------------
namespace {

// vsnprintf with the given limit (at most limit - 1 characters), always terminated; a failing
// vsnprintf gives the empty text.
void format_limited(char* buf, size_t limit, const char* format, va_list args) {
  // vsnprintf writes nothing at all for a limit of 0, not even the terminator, so the zero is set
  // by hand. This happens for a buffer of size 1.
  if (limit == 0) {
    buf[0] = 0;
    return;
  }
  // After a failure the buffer contents cannot be relied on, so the text is cut to empty.
  if (std::vsnprintf(buf, limit, format, args) < 0) buf[0] = 0;
}

}  // namespace

char* xq_vsnprintf(char* buf, size_t size, const char* format, va_list args) {
  // Without this return, size - 1 would wrap to the largest size_t and remove the limit.
  if (size == 0) return buf;
  format_limited(buf, size - 1, format, args);
  return buf;
}

char* xq_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  xq_vsnprintf(buf, size, format, args);
  va_end(args);
  return buf;
}

std::string& xq_format(std::string& result, char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  xq_vsnprintf(buf, size, format, args);
  va_end(args);
  // With size 0 the buffer was never written and may hold no terminator, so it must not be read.
  result.assign(size == 0 ? "" : buf);
  return result;
}

std::string& xq_format_alloc(std::string& result, int n, const char* format, ...) {
  if (n < 1) {
    result.clear();
    return result;
  }
  xq_buff<char> buf(n + 1);
  va_list args;
  va_start(args, format);
  // For n = 30 the buffer has 31 bytes, the limit is 29 and at most 28 characters come out. For n
  // = 1 the limit is 0 and the text is empty.
  format_limited(buf.data, static_cast<size_t>(n - 1), format, args);
  va_end(args);
  result.assign(buf.data);
  return result;
}

std::string& xq_format_safe(std::string& result, const char* format, ...) {
  try {
    char buf[256];
    va_list args;
    va_start(args, format);
    format_limited(buf, 254, format, args);
    va_end(args);
    result.assign(buf);
  } catch (...) {
    // vsnprintf reports errors by its return value, so what can throw here is the copy into
    // result, when it needs memory.
    result = "!!! FORMAT ERROR !!!";
  }
  return result;
}

// ---- Numbers to text --------------------------------------------------------------------------
std::string xq_int_to_str(int v) {
  char buf[30];
  // The returned pointer is copied into the std::string result before buf goes out of scope.
  return xq_snprintf(buf, sizeof buf, "%d", v);
}
std::string int_to_string(int v) { return xq_int_to_str(v); }
std::string xq_uint_to_str(unsigned v) {
  char buf[30];
  return xq_snprintf(buf, sizeof buf, "%u", v);
}
std::string xq_int64_to_str(int64_t v) {
  char buf[50];
  return xq_snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
}
std::string xq_uint64_to_str(uint64_t v) {
  char buf[50];
  return xq_snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
}

void xq_trim_number(std::string& text) {
  // Whole numbers must leave here: without a separator the zeros of "100" are significant.
  if (text.find_first_of(".,") == std::string::npos) return;
  // Zeros go first, then the separator they may have exposed: "10.000000" becomes "10." and then
  // "10". The zero of the 10 survives because zeros are not trimmed a second time.
  xq_trim_right_char(text, '0');
  xq_trim_right_chars(text, ".,");
}

std::string xq_double_to_str(double v) {
  std::string s;
  xq_format_safe(s, "%f", v);
  xq_trim_number(s);
  return s;
}

std::string xq_double_to_text(double v, int keep) {
  std::string s;
  xq_format_alloc(s, 30, "%.10f", v);
  const size_t sep = s.find_first_of(".,");
  if (sep == std::string::npos) return s;
  const size_t last = s.find_last_of("123456789");
  // 3.14 prints as "3.1400000000", its last nonzero digit is at index 3, and the cut leaves
  // "3.14". For 5.0 that digit lies before the separator, so keep decides: 2 gives "5.0" and 0
  // gives "5".
  if (last != std::string::npos && last > sep) {
    s.erase(last + 1);
  } else {
    const size_t k = keep < 0 ? 0 : static_cast<size_t>(keep);
    if (sep + k < s.size()) s.erase(sep + k);
  }
  return s;
}

std::string xq_number_grouped(double v, const char* format) {
  std::string s;
  // The format must consume exactly one double; being a variable, it is not checked against the
  // argument here.
  xq_format_alloc(s, 30, format, v);
  const size_t sep = s.find_first_of(".,");
  // A format without decimals, such as "%.0f", therefore returns its digits ungrouped.
  if (sep == std::string::npos) return s;
  s[sep] = ',';
  // Insertion points every three digits leftwards from the separator; inserting from the right
  // keeps the positions still to visit valid.
  size_t digits_start = sep;
  while (digits_start > 0 && std::isdigit(static_cast<unsigned char>(s[digits_start - 1])))
    --digits_start;
  // At least one digit must stay in front of each blank, hence the extra 1. "1234567.50" has its
  // separator at 7, so blanks go in at 4 and then 1, giving "1 234 567,50"; "-123.0" gets none.
  for (size_t at = sep; at >= digits_start + 3 + 1; ) {
    at -= 3;
    if (s[at - 1] != '-') s.insert(at, 1, ' ');
  }
  return s;
}

double xq_round(double x, int n) {
  // This also turns a negative zero into a plain 0, so no "-0" is printed for it.
  if (x == 0) return 0;
  // Every value is rounded to its signal's precision: the powers of ten up to 10^22 are exact
  // doubles, equal to what pow gives for them, and read from a table.
  static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double d = n >= 0 && n <= 22 ? powers[n] : std::pow(10.0, n);
  // The half is added away from zero, so each sign needs its own direction: -2.25 with n = 1
  // becomes -22.5, then -23, then -2.3. NaN takes the second branch and stays NaN.
  return x > 0 ? std::floor(x * d + 0.5) / d : std::ceil(x * d - 0.5) / d;
}

bool xq_parse_decimal(const std::string& digits, int64_t max, int64_t& value) {
  if (digits.empty() || max < 0) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  // Stored only after the whole text has passed, so a bad character at the end still leaves the
  // caller's value alone. Leading zeros are accepted: "007" gives 7.
  value = v;
  return true;
}

std::string xq_decimal_text(double value, int decimals, xq_whole_range whole, size_t max_chars) {
  if (!std::isfinite(value)) value = 0.0;
  std::string text;
  // "%f" or "%.0f" of a number near the double's limit needs over 300 characters.
  constexpr int k_widest = 400;
  if (decimals < 1) {
    const double t = std::trunc(value);
    // 2^63: converting a number at or beyond it (or below -2^63) to an integer is undefined.
    constexpr double k_two_63 = 9223372036854775808.0;
    // The comparison is done on doubles because 2^63 is exact there, while the largest int64_t is
    // not. -2^63 itself still fits and takes the integer path.
    if (t >= k_two_63 || t < -k_two_63) {
      if (whole == xq_whole_range::every_digit) return xq_format_alloc(text, k_widest, "%.0f", t);
      return t > 0 ? "9223372036854775807" : "-9223372036854775808";
    }
    char buf[32];
    // Going through an integer also drops the sign of a negative zero: -0.5 truncates to -0.0 and
    // is written as "0".
    return xq_format(text, buf, sizeof buf, "%lld", static_cast<long long>(t));
  }
  xq_format_alloc(text, k_widest, "%f", xq_round(value, decimals));
  // Cutting comes before trimming so that a separator left at the end by the cut is removed:
  // 12.345 cut to 3 characters is "12." and ends as "12".
  if (text.size() > max_chars) text.resize(max_chars);
  xq_trim_number(text);
  return text;
}

// ---- Searching, cutting, replacing ------------------------------------------------------------
void xq_str_replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // Resuming behind the inserted copy is what lets to contain from, as when "%" is doubled;
  // searching from p again would never end.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
}

void xq_str_replace_next(std::string& text, const std::string& from, const std::string& to,
                         int& pos) {
  if (from.empty() || pos < 0) {
    pos = -1;
    return;
  }
  const size_t p = text.find(from, static_cast<size_t>(pos));
  if (p == std::string::npos) {
    pos = -1;
    return;
  }
  text.replace(p, from.size(), to);
  pos = static_cast<int>(p + to.size());
}

void xq_str_replace_chars(std::string& text, const std::string& set, char c) {
  if (set.empty()) return;
  for (char& ch : text)
    if (set.find(ch) != std::string::npos) ch = c;
}

void xq_str_cut_block(std::string& text, int& pos, const std::string& start,
                      const std::string& end, bool erase_to_end) {
  if (pos < 0) return;
  const size_t s = text.find(start, static_cast<size_t>(pos));
  if (s == std::string::npos) {
    pos = -1;
    return;
  }
  // The end mark is searched behind the whole start mark, so the two marks may be the same text.
  const size_t e = text.find(end, s + start.size());
  if (e == std::string::npos) {
    if (erase_to_end) text.erase(s);
    pos = -1;
    return;
  }
  // For "a<!b>c" with marks "<!" and ">", s is 1 and e is 4, so 4 bytes go and "ac" remains with
  // pos at 1.
  text.erase(s, e + end.size() - s);
  pos = static_cast<int>(s);
}

std::string xq_str_between(const std::string& text, int& pos, const std::string& start,
                           const std::string& end) {
  if (pos >= 0) {
    const size_t s = text.find(start, static_cast<size_t>(pos));
    if (s != std::string::npos) {
      const size_t from = s + start.size();
      const size_t e = text.find(end, from);
      if (e != std::string::npos) {
        pos = static_cast<int>(e + end.size());
        return text.substr(from, e - from);
      }
    }
  }
  pos = -1;
  return std::string();
}

std::string xq_str_between_back(const std::string& text, int& pos, char start, char end) {
  if (pos >= 0 && !text.empty()) {
    const size_t s = text.rfind(start, static_cast<size_t>(pos));
    // A start mark at index 0 has nothing before it, and s - 1 would wrap round and search the
    // whole text.
    if (s != std::string::npos && s > 0) {
      const size_t e = text.rfind(end, s - 1);
      if (e != std::string::npos) {
        pos = static_cast<int>(e);
        // In "a,bc;" with pos 4, start ';' and end ',', s is 4 and e is 1, so the result is "bc"
        // and pos becomes 1.
        return text.substr(e + 1, s - e - 1);
      }
    }
  }
  pos = -1;
  return std::string();
}

std::string xq_str_token(const std::string& text, int& pos, const std::string& delimiter,
                         bool take_rest) {
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) return std::string();
  const size_t from = static_cast<size_t>(pos);
  // An empty delimiter counts as not found; a search for it would match at from and pos would
  // never advance.
  const size_t d = delimiter.empty() ? std::string::npos : text.find(delimiter, from);
  if (d == std::string::npos) {
    if (!take_rest) return std::string();
    // One past the size marks that the rest was taken, and the next call returns empty. An empty
    // result alone does not mean the end: in "a;;b" the second token is empty, but pos moves on to
    // 3.
    pos = static_cast<int>(text.size() + 1);
    return text.substr(from);
  }
  pos = static_cast<int>(d + delimiter.size());
  return text.substr(from, d - from);
}

void xq_split_any(const std::string& text, std::vector<std::string>& list,
                  const std::string& separators) {
  // Starting and resuming at a non-separator is what keeps empty parts out. With no separators
  // given, a nonempty text is appended whole.
  size_t p = text.find_first_not_of(separators);
  while (p != std::string::npos) {
    const size_t e = text.find_first_of(separators, p);
    list.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = text.find_first_not_of(separators, e);
  }
}

void xq_split(const std::string& text, std::vector<std::string>& list,
              const std::string& separator, bool keep_empty) {
  if (separator.empty()) {
    if (keep_empty || !text.empty()) list.push_back(text);
    return;
  }
  size_t p = 0;
  for (;;) {
    const size_t e = text.find(separator, p);
    // After a trailing separator p equals the text size, which substr accepts, so "a," gives "a"
    // and an empty part, kept only on request.
    const std::string part = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (keep_empty || !part.empty()) list.push_back(part);
    if (e == std::string::npos) break;
    p = e + separator.size();
  }
}

int xq_str_count(const std::string& text, const std::string& sub) {
  if (sub.empty()) return 0;
  int n = 0;
  // Stepping over the whole match keeps counts from overlapping: "aa" occurs twice in "aaaa".
  for (size_t p = text.find(sub); p != std::string::npos; p = text.find(sub, p + sub.size())) ++n;
  return n;
}

bool xq_has_any(const std::string& text, const char* set) {
  for (; *set != '\0'; ++set) {
    // memchr gets the explicit size, so zero bytes inside the text do not end the scan.
    if (std::memchr(text.data(), *set, text.size()) != nullptr) return true;
  }
  return false;
}

int xq_fill_placeholders(size_t start, std::string& text, const char* const* pairs) {
  for (; pairs != nullptr && pairs[0] != nullptr; pairs += 2) {
    // Replacements made by earlier pairs stay in the text when this returns 1.
    if (pairs[1] == nullptr) return 1;
    const size_t len = std::strlen(pairs[0]);
    if (len == 0) continue;
    // Each pair searches from start again, so names may come in any order. Values already inserted
    // are searched too, so a value holding a later pair's name can be changed by that pair.
    const size_t p = text.find(pairs[0], start);
    if (p != std::string::npos) text.replace(p, len, pairs[1]);
  }
  return 0;
}

void xq_escape_percent(std::string& text) { xq_str_replace_all(text, "%", "%%"); }

void xq_escape_backslash(std::string& text) { xq_str_replace_all(text, "\\", "\\\\"); }

std::string xq_json_escape(std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  text.clear();
  return out;
}

// ---- Trimming and case ------------------------------------------------------------------------
void xq_trim_left_char(std::string& text, char c) {
  const size_t p = text.find_first_not_of(c);
  // A text made up entirely of c has no other character to stop at and is emptied; the other trim
  // functions do the same.
  text.erase(0, p == std::string::npos ? text.size() : p);
}

void xq_trim_right_char(std::string& text, char c) {
  const size_t p = text.find_last_not_of(c);
  text.erase(p == std::string::npos ? 0 : p + 1);
}

void xq_trim_left_chars(std::string& text, const char* set) {
  const size_t p = text.find_first_not_of(set);
  text.erase(0, p == std::string::npos ? text.size() : p);
}

void xq_trim_right_chars(std::string& text, const char* set) {
  const size_t p = text.find_last_not_of(set);
  text.erase(p == std::string::npos ? 0 : p + 1);
}

std::string xq_to_lower(const std::string& text) {
  std::string out(text);
  // The cast is needed because tolower is undefined for negative char values. Bytes are converted
  // one at a time, so multi-byte UTF-8 letters are not mapped as letters.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string xq_to_upper(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---- Owned C buffers and others ---------------------------------------------------------------
void xq_cbuf_free(char*& p) {
  delete[] p;
  p = nullptr;
}

void xq_cbuf_set(char*& p, const char* src, int n) {
  // The old buffer goes first, so src must not point into it. As p is null from here on, a failing
  // allocation leaves no dangling pointer. On entry p must be null or come from new[].
  xq_cbuf_free(p);
  if (n <= 0) return;
  p = new char[static_cast<size_t>(n) + 1];
  std::memcpy(p, src, static_cast<size_t>(n));
  p[n] = 0;
}

char* xq_str_concat(char* buf, size_t size, std::initializer_list<const char*> texts,
                    bool return_end) {
  if (size == 0) return buf;
  size_t at = 0;
  for (const char* t : texts) {
    if (t == nullptr) continue;
    // One byte is held back for the terminator: "ab" and "cd" into size 4 give "abc".
    for (; *t != 0 && at + 1 < size; ++t) buf[at++] = *t;
  }
  buf[at] = 0;
  return return_end ? buf + at : buf;
}

std::string xq_com_params_text(int speed, int data_bits, int parity, int stop_bits) {
  static const char* const parities[] = {"N", "O", "E", "M", "S"};
  static const char* const stops[] = {"1", "1.5", "2"};
  // The range is checked before indexing, so an unknown code prints as "-" and never reads outside
  // the table.
  const char* p = parity >= 0 && parity <= 4 ? parities[parity] : "-";
  const char* s = stop_bits >= 0 && stop_bits <= 2 ? stops[stop_bits] : "-";
  char buf[64];
  return xq_snprintf(buf, sizeof buf, "%d %d%s%s", speed, data_bits, p, s);
}

}  // namespace xqKIT
