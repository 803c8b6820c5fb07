/*
 * Pulls names and values one at a time out of a JSON text, without building a tree. The caller
 * steps through the text with begin, name, value and skip calls, and they all advance one shared
 * position, so their order must follow the text. Names and values are decoded into two fixed
 * buffers owned by the reader, which the next read of the same kind overwrites. Errors leave as
 * exceptions, and the start remembered for the failing step is turned into a row and column on
 * request.
 */
#include "foundation/xq_json.h"

#include <cstdio>
#include <cstring>

namespace xqKIT {

namespace {

constexpr const char* k_escape_err = "escape err \\";
constexpr const char* k_value_end = "next_value: unexpected end json";
constexpr const char* k_skip_end = "skip: unexpected end json";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_separator(char c) { return is_space(c) || c == ','; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 form of a code point below 0x10000 (an escape carries four hexadecimal digits).
int encode_utf8(unsigned cp, char* out) {
  // One byte below 0x80, two below 0x800, otherwise three. For 0xE9 the two-byte form gives 0xC0 |
  // 3 = 0xC3 and 0x80 | 0x29 = 0xA9. No NUL is added, so callers must use the returned length.
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

}  // namespace

xq_json_read::xq_json_read(const char* text, int name_size, int value_size)
    : name_size_(name_size < 1 ? 1 : name_size), value_size_(value_size < 1 ? 1 : value_size) {
  // The extra byte holds the terminating NUL, so the sizes count usable bytes only; they were
  // raised to at least 1 above.
  name_.reset(new char[name_size_ + 1]);
  value_.reset(new char[value_size_ + 1]);
  name_[0] = 0;
  value_[0] = 0;
  open(text);
}

xq_json_read::~xq_json_read() = default;

void xq_json_read::open(const char* text) {
  // Only the pointer is kept: the text must stay alive and unchanged while the reader uses it. A
  // null pointer reads as an empty text.
  text_ = text != nullptr ? text : "";
  reset();
}

void xq_json_read::reset() {
  pos_ = 0;
  last_start_ = 0;
  array_depth_ = 0;
  obj_depth_ = 0;
}

void xq_json_read::obj_begin() { begin_level('{', obj_depth_, "obj_begin: '{' not found"); }

void xq_json_read::array_begin() { begin_level('[', array_depth_, "array_begin: '[' not found"); }

// Searches forward for the bracket and passes over whatever lies before it. On success the
// position is just behind the bracket, where close_level expects to start; on failure it is at the
// end of the text, while last_start_ still marks where the search began.
void xq_json_read::begin_level(char open, int& depth, const char* error) {
  last_start_ = pos_;
  const char* p = std::strchr(text_ + pos_, open);
  if (p == nullptr) {
    pos_ += static_cast<int>(std::strlen(text_ + pos_));
    fail(error);
  }
  pos_ = static_cast<int>(p - text_) + 1;
  ++depth;
}

void xq_json_read::obj_end() {
  last_start_ = pos_;
  if (obj_depth_ <= 0) fail("obj_end: '}' not found");
  close_level(level::object, "obj_end: '}' not found");
}

void xq_json_read::array_end() {
  last_start_ = pos_;
  if (array_depth_ <= 0) fail("array_end: ']' not found");
  close_level(level::array, "array_end: ']' not found");
}

void xq_json_read::close_level(level kind, const char* error) {
  const char open = kind == level::object ? '{' : '[';
  const char close = kind == level::object ? '}' : ']';
  // Counts levels opened after the one being closed, so the closing bracket that takes it below
  // zero is the right one. In 1,{"a":2}} the inner brace raises it to 1, the first closing brace
  // brings it to 0 and the second to -1. Brackets of the other kind are not counted.
  int count = 0;
  for (;;) {
    const char c = text_[pos_];
    if (c == 0) fail(error);
    ++pos_;
    if (c == '"') {
      // A quoted text is passed over whole: a bracket inside it is data, not structure.
      for (;;) {
        const char q = text_[pos_];
        if (q == 0) fail(error);
        ++pos_;
        if (q == '"') break;
        if (q == '\\') {
          if (text_[pos_] == 0) fail(error);
          ++pos_;
        }
      }
    } else if (c == open) {
      ++count;
    } else if (c == close && --count < 0) {
      return;
    }
  }
}

// Looks ahead with its own pointer and leaves pos_ alone, so the next reading call starts from the
// same place. The kind found stays in next_kind_, also when the result is false.
bool xq_json_read::has_next() {
  for (const char* p = text_ + pos_;; ++p) {
    const char c = *p;
    if (c == 0) {
      next_kind_ = kind_none;
      return false;
    }
    if (c == '"' || (c >= '0' && c <= '9')) {
      next_kind_ = kind_value;
      return true;
    }
    if (c == '{') {
      next_kind_ = kind_object;
      return true;
    }
    if (c == '[') {
      next_kind_ = kind_array;
      return true;
    }
    if (c == '}') {
      next_kind_ = kind_object_end;
      return false;
    }
    if (c == ']') {
      next_kind_ = kind_array_end;
      return false;
    }
  }
}

void xq_json_read::next_param() {
  last_start_ = pos_;
  name_[0] = 0;
  skip_separators();
  if (text_[pos_] != '"') {
    last_start_ = pos_;
    fail("next_param: '\"' not found");
  }
  ++pos_;
  read_quoted(name_.get(), name_size_, true, "next_param: unexpected end json");
}

const char* xq_json_read::next_value() {
  last_start_ = pos_;
  skip_separators();
  if (text_[pos_] != ':') {
    last_start_ = pos_;
    fail("next_value: ':' not found");
  }
  ++pos_;
  read_value_at(k_value_end);
  return value_.get();
}

const char* xq_json_read::read_value() {
  read_value_at(k_value_end);
  return value_.get();
}

void xq_json_read::skip() {
  last_start_ = pos_;
  try {
    bool colon = false;
    // A colon passed here means a value follows; without one, a quoted text is taken as a name.
    for (char c = text_[pos_]; is_space(c) || c == ':'; c = text_[++pos_]) {
      if (c == ':') colon = true;
    }
    const char c = text_[pos_];
    if (c == '[') {
      ++array_depth_;
      ++pos_;
      close_level(level::array, k_skip_end);
    } else if (c == '{') {
      ++obj_depth_;
      ++pos_;
      close_level(level::object, k_skip_end);
    } else if (c == 0) {
      fail(k_skip_end);
    } else if (colon) {
      read_value_at(k_skip_end);
    } else if (c == '"') {
      next_param();
    } else {
      fail("skip: unexpected char");
    }
  } catch (const xq_exception_json&) {
    // The error position moves from the start of the skipped item to where reading stopped.
    last_start_ = pos_;
    throw;
  }
}

bool xq_json_read::param_is(const char* text) const {
  return text != nullptr && std::strcmp(name_.get(), text) == 0;
}

bool xq_json_read::value_is(const char* text) const {
  return text != nullptr && std::strcmp(value_.get(), text) == 0;
}

int xq_json_read::err_row() const {
  int row = 1;
  for (int i = 0; i < last_start_; ++i) {
    if (text_[i] == '\n') ++row;
  }
  return row;
}

int xq_json_read::err_col() const {
  // Both row and column count from 1, and columns count bytes. With a line feed at index 2 and
  // last_start_ at 5, line_start is 3 and the column is 3.
  int line_start = 0;
  for (int i = 0; i < last_start_; ++i) {
    if (text_[i] == '\n' || text_[i] == '\r') line_start = i + 1;
  }
  return last_start_ - line_start + 1;
}

void xq_json_read::err_pos(std::string& text) const {
  text += "json: ";
  json_error_position(*this, text);
}

// Expects pos_ behind the opening quote and leaves it behind the closing one. Bytes beyond size
// are consumed but not stored, so an overlong text is cut without disturbing what is read next.
void xq_json_read::read_quoted(char* buf, int size, bool is_name, const char* end_error) {
  int n = 0;
  buf[0] = 0;
  for (;;) {
    const char c = text_[pos_];
    if (c == 0) fail(end_error);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      const int at = pos_;
      const int len = decode_escape(end_error);
      if (is_name && len == 1 && (esc_[0] == ':' || is_space(esc_[0]))) {
        last_start_ = at;
        fail("next_param: unexpected char");
      }
      for (int i = 0; i < len && n < size; ++i) buf[n++] = esc_[i];
      buf[n] = 0;
      continue;
    }
    if (is_name && (c == ':' || is_space(c))) {
      last_start_ = pos_;
      fail("next_param: unexpected char");
    }
    if (n < size) {
      buf[n++] = c;
      buf[n] = 0;
    }
    ++pos_;
  }
}

// Entered with pos_ on the backslash; the decoded bytes go to esc_ and their count is returned.
// pos_ moves behind the escape only on success.
int xq_json_read::decode_escape(const char* end_error) {
  const char c = text_[pos_ + 1];
  char plain = 0;
  switch (c) {
    case 0:
      ++pos_;
      fail(end_error);
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned cp = 0;
      for (int i = 2; i < 6; ++i) {
        const char h = text_[pos_ + i];
        // Each digit is tested for the end of the text before the next is looked at, so a cut-off
        // escape is never read past its NUL.
        if (h == 0) {
          pos_ += i;
          fail(end_error);
        }
        const int d = hex_digit(h);
        if (d < 0) fail(k_escape_err);
        cp = cp * 16 + static_cast<unsigned>(d);
      }
      // The NUL character would end the C text early and silently shorten a name or value.
      if (cp == 0) fail(k_escape_err);
      pos_ += 6;
      return encode_utf8(cp, esc_);
    }
    default:
      fail(k_escape_err);
  }
  pos_ += 2;
  esc_[0] = plain;
  return 1;
}

void xq_json_read::read_bare(const char* end_error) {
  int n = 0;
  value_[0] = 0;
  for (;;) {
    const char c = text_[pos_];
    if (c == 0) fail(end_error);
    // The delimiter is not consumed, so a closing bracket remains for obj_end or array_end: 12}
    // yields 12 with pos_ on the brace. Reaching the end of the text first is an error, even after
    // some digits.
    if (is_separator(c) || c == ']' || c == '}') return;
    if (n < value_size_) {
      value_[n++] = c;
      value_[n] = 0;
    }
    ++pos_;
  }
}

void xq_json_read::read_value_at(const char* end_error) {
  // Records whether the value had quotes, since "12" and 12 leave the same bytes in value_.
  quoted_ = false;
  value_[0] = 0;
  skip_separators();
  const char c = text_[pos_];
  if (c == 0) fail(end_error);
  if (c == '"') {
    quoted_ = true;
    ++pos_;
    read_quoted(value_.get(), value_size_, false, end_error);
  } else {
    read_bare(end_error);
  }
}

void xq_json_read::skip_separators() {
  while (is_separator(text_[pos_])) ++pos_;
}

// Callers depend on this never returning: several carry on without a return of their own, and
// begin_level would go on to use a null pointer.
void xq_json_read::fail(const char* message) const { throw xq_exception_json(message); }

void json_error_position(const xq_json_read& reader, std::string& text) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "pos %d, row %d, col %d. ", reader.last_start(), reader.err_row(),
                reader.err_col());
  text += buf;
}

}  // namespace xqKIT
