// Log files: a named file that receives time-stamped lines with a level tag, kept under a size
// limit by cutting its oldest tenth or by moving it aside into dated copies, with live viewers
// that receive every piece as it is written, and a process-wide registry that finds an open log
// by its file name (for the web interface's live view).
//
// Line format: a line feed, the local time "%y.%m.%d %H:%M:%S.%V" (dt_frm of xq_time.h, clock of
// the xq_clock_use seam), a 9-character tag, the text. Every write is flushed at once, so a file
// begins with a line feed and does not end with one.
//
// Threads and locks: any thread may call any operation. Each log has its own recursive
// xq_mutex guarding its file, name, limits and viewer set; a line is built, written and flushed
// as one piece under it, so lines of different threads never mix. The registry has one xq_mutex
// of its own. Order: registry lock before a log's lock (attach and detach hold both); no
// operation takes the registry lock while it holds a log's lock. Viewers are called with the
// log's lock held: they must return quickly, must not write to a log that another thread is
// writing to while it waits for them, and must not attach, detach, find or close logs.
// Buffers: texts are copied; viewer pointers are not owned. File failures are ignored (a log
// never throws for them); only a failing mutex (xq_exception_backtrace) or memory exhaustion
// throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "foundation/xq_mutex.h"

namespace xqKIT {

// A viewer of a log. Slot order: line, closed.
class i_log_view {
public:
  // Receives the exact bytes of a written line or piece.
  virtual void line(const std::string& text) = 0;
  // The log closes; the viewer is no longer attached when this returns.
  virtual void closed() = 0;
  virtual ~i_log_view() = default;
};

class xq_log;
// Declared here for the friend declarations of xq_log; described below.
bool xq_log_view_attach(const std::string& name, i_log_view* view);
bool xq_log_view_detach(const std::string& name, i_log_view* view);

class xq_log {
public:
  xq_log();
  virtual ~xq_log();
  xq_log(const xq_log&) = delete;
  xq_log& operator=(const xq_log&) = delete;

  // Closes what is open, then opens the file for appending. A bare name ("srv") lies in the
  // program's folder and gets ".log" when it has no extension; a name with a folder part is
  // used as it is; the empty name gives the program's path with ".log" for its extension.
  // days below 1: over size_limit bytes the oldest tenth of the file is cut; days 1 or more:
  // the file is renamed to name-yymmdd-hhmmss.ext (a further "-N" when a copy of that second
  // exists) and copies dated more than days days back are deleted. On success the log is
  // registered under its full path unless another log already is. False when the file cannot
  // be opened; the log is then closed with an empty name.
  bool open(const std::string& name, int32_t size_limit, int32_t days);
  // Tells every viewer that the log closes and drops them, unregisters the log, closes the file
  // and clears the name. Closing a closed log does nothing harmful.
  void close();

  // One tagged line each; nothing happens while no file is open.
  void err(const std::string& text);    // " | ERR | "
  void war(const std::string& text);    // " | WAR | "
  void mes(const std::string& text);    // " | MES | "
  void info(const std::string& text);   // " |INFO | "
  void debug(const std::string& text);  // " |DEBUG| "
  void trace(const std::string& text);  // " |TRACE| "
  // The same from a text and its length; a length of 0 or less takes the text up to its NUL.
  // A null text writes the tag alone.
  void err_buf(const char* text, int len);
  void war_buf(const char* text, int len);
  void mes_buf(const char* text, int len);
  void info_buf(const char* text, int len);
  void debug_buf(const char* text, int len);
  void trace_buf(const char* text, int len);

  // Writes the text unchanged (no line feed, time or tag), flushes, passes it to the viewers.
  // No size check.
  void append(const std::string& text);
  // The same with the size check of the tagged lines, made after the text is written: over
  // size_limit bytes the file is cut or moved aside as open() describes. For a log that only
  // ever receives pieces (a copy of another log's pieces, for one).
  void append_limited(const std::string& text);
  // With cont, first "\n " (a continuation line); then the text (len bytes, or up to its NUL
  // when len is 0 or less); flushes. Viewers receive "\n " and the text (cut at its first NUL)
  // as two pieces. No size check.
  void append_buf(const char* text, int len, bool cont);
  void append_line(const std::string& text, bool cont);

  // A copy of the full path; empty while closed.
  std::string file_name() const;
  // Flushes the open file and forces it onto the device.
  void sync();

private:
  friend bool xq_log_view_attach(const std::string& name, i_log_view* view);
  friend bool xq_log_view_detach(const std::string& name, i_log_view* view);

  void write_line(const char* tag, const char* text, size_t len);
  bool keep_limit();
  void put(const char* data, size_t len);
  int32_t stat_size();
  void cut(int32_t size);
  void rotate();
  void notify(const std::string& piece);

  FILE* file_;
  std::string name_;
  int32_t size_limit_;
  int32_t days_;
  mutable xq_mutex lock_;
  std::set<i_log_view*> viewers_;
  // The file's size as of the last fstat plus what this log wrote since, and the lines written
  // since that fstat: the real size is taken before every cut or rotation and every 64 lines,
  // so other writers of the same file are noticed, without an fstat for every line.
  int64_t size_;
  int32_t unchecked_;
};

// The full path open() uses for a name, with program_path standing for the program's own path.
std::string xq_log_path(const std::string& name, const std::string& program_path);

// Creates the registry (and its lock); the start-up code calls it before any thread starts.
// Every registry function also creates it on first use.
void xq_log_registry_init();
// The open log registered under that full path, or null. The pointer stays valid only while
// the log's owner keeps it open.
xq_log* xq_log_find(const std::string& name);
// Attaches the viewer to the log registered under name, which then passes it every piece
// written; false when no log has that name. Attaching twice leaves one attachment.
bool xq_log_view_attach(const std::string& name, i_log_view* view);
// The reverse; false when no log has that name.
bool xq_log_view_detach(const std::string& name, i_log_view* view);

// The program's main log, for code that has no log of its own: created on first use (closed
// until the start-up code opens it) and destroyed at process exit.
xq_log& xq_log_main();

// Repeated-message holders: a thread keeps its last error text in holder and logs an error only
// when the text changed, so a repeated identical error is logged once.
// Assigns text to holder only when it differs; true when it changed.
bool xq_str_set_if_changed(std::string& holder, const std::string& text);
// The same for a C text (null counts as the empty text).
bool xq_str_set_if_changed(std::string& holder, const char* text);
// With a log: when the text changed, also writes it as an error line. False without a log
// (holder then unchanged).
bool xq_str_set_if_changed(xq_log* log, std::string& holder, const std::string& text);

}  // namespace xqKIT
