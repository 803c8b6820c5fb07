// Pull reader of JSON texts held in memory: parameter trees, display names, the message table,
// the raw-data clients file, plug-in descriptions and web requests.
//
// No tree is built: the caller walks the text (enter an object or array, ask whether an item
// follows, take the next member name or value, skip an item, leave the level) and copies what
// it keeps out of two fixed buffers, one for the last member name and one for the last value.
// The text stays owned by the caller and must outlive the reader's use of it; the two buffers
// are allocated once by the constructor and reused. The reader is lenient: it scans for the
// bracket it is told to expect and takes commas and white space wherever a separator may stand;
// every value is read as text. Malformed text throws xq_exception_json (xq_exception.h) with a
// fixed message naming the operation; after a throw the reader is not read on. One reader is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/xq_exception.h"

namespace xqKIT {

class xq_json_read {
public:
  // What has_next saw last.
  static constexpr int kind_none = 0;        // the end of the text
  static constexpr int kind_value = 1;       // a double quote or a digit
  static constexpr int kind_object = 2;      // "{"
  static constexpr int kind_array = 3;       // "["
  static constexpr int kind_object_end = 4;  // "}"
  static constexpr int kind_array_end = 5;   // "]"

  // text may be null (read as the empty text). Names longer than name_size bytes and values
  // longer than value_size bytes are cut to those sizes; sizes below 1 are taken as 1.
  xq_json_read(const char* text, int name_size, int value_size);
  virtual ~xq_json_read();
  xq_json_read(const xq_json_read&) = delete;
  xq_json_read& operator=(const xq_json_read&) = delete;

  // Reads a new text from its start (position and depths 0). The text is not copied.
  void open(const char* text);
  // Back to the start of the current text (position and depths 0).
  void reset();

  // Consume everything up to and including the next "{" (or "["), whatever lies before it,
  // and count the level. Throws "obj_begin: '{' not found" / "array_begin: '[' not found" when
  // the text ends first.
  void obj_begin();
  void array_begin();
  // Consume up to and including the "}" (or "]") that closes the current level; brackets inside
  // quoted texts do not count. Throws "obj_end: '}' not found" / "array_end: ']' not found" when
  // no level was entered or the text ends first.
  void obj_end();
  void array_end();

  // Looks ahead without moving: true when a quoted text or a number ("value"), an object or an
  // array follows; false at "}", "]" or the end of the text. Other characters are passed over,
  // so a bare true, false or null is not seen. The kind seen is kept for next_kind().
  bool has_next();

  // Reads the next quoted member name into the name buffer (escapes decoded). Throws
  // "next_param: '\"' not found" when no opening quote follows the separators,
  // "next_param: unexpected char" for ":" or white space inside the name (also escaped),
  // "next_param: unexpected end json" when the text ends inside it, and "escape err \\" for an
  // escape the reader does not know or the escaped NUL character.
  void next_param();
  // Expects ":" after separators, then reads a value; returns the value buffer. Throws
  // "next_value: ':' not found", "next_value: unexpected end json" (also for a bare value cut
  // by the end of the text) and "escape err \\".
  const char* next_value();
  // Reads a value at the current position (an array item: no ":" expected); returns the value
  // buffer. A quoted text is decoded; a bare token runs to the next separator, "]" or "}",
  // which stays unread. Throws as next_value.
  const char* read_value();
  // Skips one item after a member name: a whole object or array, a quoted text, or a bare
  // value after ":". Throws "skip: unexpected char", "skip: unexpected end json", or what the
  // read of a quoted text throws.
  void skip();

  // The name buffer (or the value buffer) equals text; false for null.
  bool param_is(const char* text) const;
  bool value_is(const char* text) const;
  // The last value read was a quoted text.
  bool value_quoted() const { return quoted_; }

  // Row (1 + line feeds before it) and column (1 for a line's first character) of the position
  // at which the last operation began, or where a failing one stopped.
  int err_row() const;
  int err_col() const;
  // Appends "json: pos %d, row %d, col %d. " for that position.
  void err_pos(std::string& text) const;

  // The last member name and the last value (NUL-terminated); valid until the next read that
  // fills them.
  const char* param() const { return name_.get(); }
  const char* value() const { return value_.get(); }
  // Byte offset of the next character to read, and of the start of the last operation.
  int pos() const { return pos_; }
  int last_start() const { return last_start_; }
  int next_kind() const { return next_kind_; }
  int array_depth() const { return array_depth_; }
  int obj_depth() const { return obj_depth_; }
  const char* text() const { return text_; }

private:
  enum class level { object, array };

  void begin_level(char open, int& depth, const char* error);
  // Consumes through the bracket that closes a level already entered.
  void close_level(level kind, const char* error);
  // Reads a quoted text at pos_ (just past its opening quote) into a buffer of the given size.
  // For names, ":" and white space are refused.
  void read_quoted(char* buf, int size, bool is_name, const char* end_error);
  // Decodes the escape whose backslash is at pos_ into esc_ and moves past it; returns the
  // number of bytes in esc_.
  int decode_escape(const char* end_error);
  void read_bare(const char* end_error);
  void read_value_at(const char* end_error);
  void skip_separators();
  [[noreturn]] void fail(const char* message) const;

  int pos_ = 0;
  int last_start_ = 0;
  int array_depth_ = 0;
  int obj_depth_ = 0;
  const char* text_ = "";
  std::unique_ptr<char[]> name_;
  std::unique_ptr<char[]> value_;
  char esc_[8] = {};  // UTF-8 form of the last escape
  int name_size_ = 1;
  int value_size_ = 1;
  uint8_t next_kind_ = kind_none;
  bool quoted_ = false;
};

// Appends "pos %d, row %d, col %d. " with the position at which the reader's last operation
// began (or a failing one stopped), its row and its column: the position part of every JSON
// error message of the system.
void json_error_position(const xq_json_read& reader, std::string& text);

}  // namespace xqKIT
