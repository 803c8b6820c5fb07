#include "web/tm_ws_data_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/xq_exception.h"
#include "foundation/xq_json.h"

using xqKIT::xq_json_read;

namespace {

const char k_status_letters[] = "vpcdhnofrbs";
constexpr int k_status_letter_count = 11;

// printf of one double appended to out (a "%f" of a large value has hundreds of digits).
void printf_double(std::string& out, int decimals, double value) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*f", decimals, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  out.append(big.data(), static_cast<size_t>(n));
}

const uint32_t k_pow10[10] = {1u,      10u,      100u,      1000u,      10000u,
                              100000u, 1000000u, 10000000u, 100000000u, 1000000000u};
const double k_pow10_double[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// A 128-bit whole number in two halves (no compiler type for it on the 32-bit targets).
struct wide_number {
  uint64_t hi;
  uint64_t lo;
};

// a * b for a below 2^53 and b below 2^32.
wide_number multiply(uint64_t a, uint32_t b) {
  const uint64_t low = (a & 0xFFFFFFFFu) * b;
  const uint64_t high = (a >> 32) * b;  // below 2^53
  wide_number r;
  r.lo = low + (high << 32);
  r.hi = (high >> 32) + (r.lo < low ? 1u : 0u);
  return r;
}

bool bit_at(const wide_number& w, unsigned k) {
  return ((k < 64 ? w.lo >> k : w.hi >> (k - 64)) & 1u) != 0;
}

// Whether any of the bits below k is set (k at most 128).
bool any_below(const wide_number& w, unsigned k) {
  if (k == 0) return false;
  if (k < 64) return (w.lo & ((uint64_t(1) << k) - 1)) != 0;
  if (w.lo != 0) return true;
  if (k == 64) return false;
  if (k >= 128) return w.hi != 0;
  return (w.hi & ((uint64_t(1) << (k - 64)) - 1)) != 0;
}

// The magnitude of the value times 10^decimals rounded to a whole number, ties to even (what
// printf does with the exact binary value); false when it does not fit 64 bits.
bool scaled_whole(double magnitude, int decimals, uint64_t& out) {
  if (magnitude == 0.0) {
    out = 0;
    return true;
  }
  int exponent = 0;
  const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
  // Every double is a whole number below 2^53 times a power of two: no rounding here.
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;
  const wide_number product = multiply(mantissa, k_pow10[decimals]);  // below 2^83
  if (shift >= 0) {
    if (product.hi != 0 || shift >= 64) return false;
    if (shift > 0 && (product.lo >> (64 - shift)) != 0) return false;
    out = product.lo << shift;
    return true;
  }
  const unsigned right = static_cast<unsigned>(-shift);
  if (right > 84) {
    out = 0;  // below a half
    return true;
  }
  uint64_t whole = 0;
  if (right >= 64) {
    whole = product.hi >> (right - 64);
  } else {
    if ((product.hi >> right) != 0) return false;
    whole = (product.lo >> right) | (product.hi << (64 - right));
  }
  const bool half = bit_at(product, right - 1);
  if (half && (any_below(product, right - 1) || (whole & 1u) != 0)) {
    if (whole == UINT64_MAX) return false;
    ++whole;
  }
  out = whole;
  return true;
}

void append_decimal(std::string& out, uint64_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void tm_data_append_fixed(std::string& out, double value, int decimals) {
  uint64_t whole = 0;
  if (decimals < 0 || decimals > 9 || !std::isfinite(value) ||
      !scaled_whole(std::fabs(value), decimals, whole)) {
    printf_double(out, decimals, value);
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  const uint32_t scale = k_pow10[decimals];
  append_decimal(out, whole / scale);
  if (decimals == 0) return;
  out.push_back('.');
  uint64_t fraction = whole % scale;
  char digits[9];
  for (int i = decimals - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, static_cast<size_t>(decimals));
}

void tm_data_append_value(std::string& out, double value, int type, int precision) {
  if (!std::isfinite(value)) {
    out += "\"NaN\"";
    return;
  }
  const size_t start = out.size();
  if (type == 1 || type == 2) {
    const int p = precision < 0 ? 0 : (precision > 9 ? 9 : precision);
    const double scale = k_pow10_double[p];
    const double scaled = value * scale;
    // Beyond 2^52 every double is a whole number already: nothing to round, and the product
    // could overflow.
    double rounded = value;
    if (std::fabs(scaled) < 4503599627370496.0) rounded = std::round(scaled) / scale;
    tm_data_append_fixed(out, rounded, p);
  } else {
    tm_data_append_fixed(out, value, 6);
    const size_t point = out.find('.', start);
    if (point != std::string::npos) {
      size_t end = out.size();
      while (end > point + 1 && out[end - 1] == '0') --end;
      if (end == point + 1) end = point;
      out.erase(end);
    }
  }
  // "-0", "-0.00" and the like: a zero that only shows the sign of a tiny negative value.
  if (out.size() > start && out[start] == '-') {
    bool zero = true;
    for (size_t i = start + 1; i < out.size() && zero; ++i) zero = out[i] == '0' || out[i] == '.';
    if (zero) out.erase(start, 1);
  }
}

std::string tm_data_value_text(double value, int type, int precision) {
  std::string text;
  tm_data_append_value(text, value, type, precision);
  return text;
}

void tm_data_append_status_letters(std::string& out, uint32_t status) {
  for (int i = 0; i < k_status_letter_count; ++i)
    if ((status & (1u << i)) != 0) out.push_back(k_status_letters[i]);
}

std::string tm_data_status_letters(uint32_t status) {
  std::string out;
  tm_data_append_status_letters(out, status);
  return out;
}

uint32_t tm_data_status_bits(const std::string& letters) {
  uint32_t bits = 0;
  for (char c : letters)
    for (int i = 0; i < k_status_letter_count; ++i)
      if (c == k_status_letters[i]) bits |= 1u << i;
  return bits;
}

size_t tm_data_utf8_length(const std::string& text, size_t pos) {
  if (pos >= text.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;   // no overlong forms
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - pos < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[pos + i]);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

void tm_data_json_string(std::string& out, const std::string& text) {
  static const char* const hex = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // A run of characters that stand as they are goes in at once.
    size_t plain = i;
    while (plain < text.size()) {
      const unsigned char p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = tm_data_utf8_length(text, i);
      if (n != 0) {
        out.append(text, i, n);
        i += n;
      } else {
        // A byte outside a UTF-8 sequence: a text frame carries UTF-8 only.
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string tm_data_json_string(const std::string& text) {
  std::string out;
  tm_data_json_string(out, text);
  return out;
}

bool tm_data_value_number(const std::string& text, double& out) {
  // The text ends at its first NUL for strtod, which is what a C string of it would give.
  const double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

namespace {

// Where the object that opens at text[open] ends (one past its "}"), braces inside quoted
// texts not counted; npos when the text ends first, and then st holds where to go on (st.pos
// past the end by one when the text ended in an escaping backslash). The search begins at
// st.pos with st's state when st.pos is past open, else at open.
size_t object_end(const std::string& text, size_t open, tm_data_scan& st) {
  size_t i = open;
  int depth = 0;
  bool quoted = false;
  if (st.pos > open) {
    i = st.pos;
    depth = st.depth;
    quoted = st.quoted;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;  // the escaped character (past the end: the loop ends, still quoted)
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  st.pos = i;
  st.depth = depth;
  st.quoted = quoted;
  return std::string::npos;
}

// Passes over one array item of any kind (the reader has seen it with has_next).
void skip_array_item(xq_json_read& r) {
  switch (r.next_kind()) {
    case xq_json_read::kind_object:
      r.obj_begin();
      r.obj_end();
      break;
    case xq_json_read::kind_array:
      r.array_begin();
      r.array_end();
      break;
    default:
      r.read_value();
  }
}

// After a member name: true when its value is of that kind (has_next looks past the ":").
bool member_is(xq_json_read& r, int kind) { return r.has_next() && r.next_kind() == kind; }

void read_texts(xq_json_read& r, tm_data_request_handler& h, bool watch) {
  r.array_begin();
  while (r.has_next()) {
    if (r.next_kind() != xq_json_read::kind_value) {
      skip_array_item(r);
      continue;
    }
    const std::string v = r.read_value();
    if (watch)
      h.on_watch(v);
    else
      h.on_cvit(v);
  }
  r.array_end();
}

void read_set_element(xq_json_read& r, tm_data_request_handler& h, const std::string& cmd) {
  std::string parts[3];
  int n = 0;
  r.array_begin();
  while (r.has_next()) {
    if (r.next_kind() != xq_json_read::kind_value || n >= 3) {
      skip_array_item(r);
      if (n < 3) ++n;  // an element of another kind stands for an empty part
      continue;
    }
    parts[n++] = r.read_value();
  }
  r.array_end();
  h.on_set_element(cmd, parts[0], parts[1], parts[2]);
}

void read_set(xq_json_read& r, tm_data_request_handler& h) {
  std::string cmd;
  r.obj_begin();
  while (r.has_next()) {
    r.next_param();
    if (r.param_is("cmd")) {
      if (member_is(r, xq_json_read::kind_value))
        cmd = r.next_value();
      else
        r.skip();
    } else if (r.param_is("vls")) {
      if (!member_is(r, xq_json_read::kind_array)) {
        r.skip();
        continue;
      }
      h.on_set_begin();
      r.array_begin();
      while (r.has_next()) {
        if (r.next_kind() == xq_json_read::kind_array)
          read_set_element(r, h, cmd);
        else
          skip_array_item(r);
      }
      r.array_end();
    } else {
      r.skip();
    }
  }
  r.obj_end();
  h.on_set_end();
}

void read_object(xq_json_read& r, tm_data_request_handler& h) {
  r.obj_begin();
  while (r.has_next()) {
    r.next_param();
    if (r.param_is("OK")) {
      h.on_ok();
      r.skip();
    } else if (r.param_is("cvit") || r.param_is("VRs")) {
      const bool watch = r.param_is("VRs");
      if (member_is(r, xq_json_read::kind_array)) {
        read_texts(r, h, watch);
        if (watch) h.on_watch_end();
      } else {
        r.skip();
      }
    } else if (r.param_is("set")) {
      if (member_is(r, xq_json_read::kind_object))
        read_set(r, h);
      else
        r.skip();
    } else {
      r.skip();  // "test" and keys this server does not know
    }
  }
  r.obj_end();
}

}  // namespace

tm_data_read_result tm_data_read_requests(const std::string& text, tm_data_request_handler& h,
                                          int max_objects, tm_data_scan* scan) {
  tm_data_read_result result;
  xq_json_read reader(nullptr, k_data_name_size, k_data_value_size);
  // A kept state holds only for a text that begins with the kept object.
  tm_data_scan st;
  if (scan != nullptr && scan->pos > 0 && !text.empty() && text[0] == '{') st = *scan;
  if (scan != nullptr) *scan = tm_data_scan();
  size_t pos = 0;
  while (result.objects < max_objects) {
    const size_t open = text.find('{', pos);
    if (open == std::string::npos) break;
    const size_t end = object_end(text, open, st);
    if (end == std::string::npos) {
      result.kept_from = open;
      if (scan != nullptr) {
        *scan = st;
        scan->pos -= open;
      }
      return result;
    }
    st = tm_data_scan();
    // The reader gets the object alone: nothing it does can reach past the object's end.
    const std::string object = text.substr(open, end - open);
    reader.open(object.c_str());
    try {
      read_object(reader, h);
    } catch (const xqKIT::xq_exception_json& e) {
      result.malformed = true;
      result.error = e.message();
      result.error += " ";
      xqKIT::json_error_position(reader, result.error);
      result.kept_from = text.size();
      return result;
    }
    ++result.objects;
    pos = end;
  }
  result.kept_from = text.size();
  return result;
}
