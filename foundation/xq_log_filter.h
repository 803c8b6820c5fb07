// Traffic dump of a channel into a component's log (xq_log.h): every frame becomes one message
// line (" | MES | ") with a direction mark and its bytes in hexadecimal, as text, or both; the
// protocol engines also compose decoded lines in it and ask it whether a kind of message is
// wanted before they build the text.
//
// Direction marks: a flag other than 0 gives "-->", 0 gives "<==". The transports dump received
// bytes with the flag set and sent bytes with it clear.
// Ownership: the log is not owned (it must outlive the filter's use of it); the work buffer and
// the line belong to the filter. Threads: one filter is used by one thread at a time; the log
// serialises its own writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xqKIT {

class xq_log;

class xq_log_filter {
public:
  // Dump levels for dump(): bit 0 a hexadecimal line, bit 1 a text line.
  static constexpr int dump_level_hex = 1;
  static constexpr int dump_level_text = 2;

  // Mask 0, current kind 0, no log, no work buffer, empty line.
  xq_log_filter();
  virtual ~xq_log_filter();
  xq_log_filter(const xq_log_filter&) = delete;
  xq_log_filter& operator=(const xq_log_filter&) = delete;

  // Attaches the log (null detaches) and the mask of enabled kinds (-1: all); frees any work
  // buffer and allocates one of buf_size bytes when buf_size is at least 1.
  void set(xq_log* log, int32_t mask, int buf_size);
  // The kind of the message about to be prepared; read by enabled.
  void set_kind(int32_t kind) { kind_ = kind; }
  int32_t kind() const { return kind_; }
  // A log is attached and the mask shares a bit with the current kind.
  bool enabled() const;

  // Puts the three-character direction mark in front of the line.
  void mark(uint8_t flag);
  // Stores the flag, empties the line and starts it with the mark and one blank; the caller then
  // appends to line().
  void line_begin(uint8_t flag);
  // Writes the line as a message line (nothing without a log). The line is kept.
  void line_flush();

  // One message line: the mark, then " XX" (upper-case hexadecimal) per byte. Replaces the line.
  // Nothing is written without a log; count below 1 (or null bytes) gives the mark alone.
  void dump_hex(uint8_t flag, const uint8_t* bytes, int count);
  // One message line: the mark, a blank, then every byte 0x15-0x7F as itself and every other
  // byte as the bullet U+2022 (three bytes of UTF-8). Replaces the line.
  void dump_text(uint8_t flag, const uint8_t* bytes, int count);
  // Nothing without a log; with the text bit dump_text, then with the hex bit dump_hex.
  void dump(int level, uint8_t flag, const uint8_t* bytes, int count);

  // The line being composed.
  std::string& line() { return line_; }
  const std::string& line() const { return line_; }
  xq_log* log() const { return log_; }
  int32_t mask() const { return mask_; }
  // The flag stored by the last line_begin.
  uint8_t direction() const { return direction_; }
  // The work buffer for callers that format into it: null and 0 when none was asked for.
  char* buffer() { return buffer_.empty() ? nullptr : buffer_.data(); }
  int buffer_size() const { return buffer_size_; }

private:
  int32_t mask_;
  int32_t kind_;
  std::string line_;
  xq_log* log_;
  int buffer_size_;
  std::vector<char> buffer_;
  uint8_t direction_;
};

}  // namespace xqKIT
