// A message channel between two processes through files in a shared folder.
//
// The sending side writes a message into "<target>_tmp" and renames it to the target once the
// partner has taken the previous one; the receiving side reads the target and removes it. The
// rename is atomic, so a reader never sees half a message, and the two sides synchronise only
// through the existence of the target: the sender never renames over an existing target, and
// while the target exists only the receiver touches it. xq_file_canal is both sides together
// (the plug-in link reads "<name>_send" and writes "<name>_recv").
//
// No data is lost on the data path: a read hands on at most the caller's size and leaves the
// rest for the next read in a file that replaces the old one whole (temporary file, sync,
// rename), so a failure or power cut never leaves a truncated message; bytes that a partner's
// ending sending side appends while the file is being read are taken too (the file's size is
// checked before it is removed or replaced), except in the moment between that check and the
// removal or rename; a send never overwrites a pending "_tmp" file (one left by an earlier send
// or append that could not be committed) but adds the new bytes after it.
//
// Buffers are the caller's and are only read (send) or filled (read) during the call. Nothing
// throws; errors are returned as the negative values below. One thread per side uses an object; the
// sending calls sleep while they wait for the partner.
#pragma once

#include <cstdint>
#include <string>

namespace xqKIT {

// Error values of the file channel.
enum : int {
  xq_file_canal_write_err = -1,    // writing or appending to the temporary file failed
  xq_file_canal_busy = -2,         // the partner still holds the previous message, or the rename failed
  xq_file_canal_remove_err = -3,   // a received file could not be removed
  xq_file_canal_over_limit = -4,   // the temporary file is over the append limit
};

// The receiving side.
class xq_file_recv {
public:
  xq_file_recv() = default;
  // Removes the file when a path is set (whatever it holds is dropped with the channel).
  virtual ~xq_file_recv();
  xq_file_recv(const xq_file_recv&) = delete;
  xq_file_recv& operator=(const xq_file_recv&) = delete;

  // Stores the path; with remove_left and a non-empty path, a file left there is removed.
  void open(const std::string& path, bool remove_left);

  // Hands on at most size bytes of the file into buf and returns their count; 0 when there is
  // no file, it is empty or unreadable, size is below 1, or a writer kept adding to the file
  // while it was read (it is then left whole for the next read). A file that was handed on
  // whole is removed; a longer one is replaced by a file of the bytes past size, for the next
  // read. error is set to 0, or to -3 when the file could not be removed (or replaced by its
  // rest): the bytes returned are then still in the file and will be received again.
  int read(void* buf, int size, int& error);
  // The same into text: the whole file, or its first size bytes when 0 < size < file size.
  // text is emptied when nothing is received.
  int read_str(std::string& text, int size, int& error);

protected:
  // Called each time the file's bytes have been read and before the file is checked and
  // removed or replaced; does nothing here. A seam for tests, which let a partner write to the
  // file at that very moment.
  virtual void read_done();

private:
  int take(std::string& out, int limit, int& error);

  std::string path_;
};

// The sending side.
class xq_file_send {
public:
  xq_file_send() = default;
  // With the remove-at-end flag set (the default) both files are removed. Otherwise the
  // pending temporary file is committed; when the partner still holds the target, its content
  // is appended to the target instead, and the temporary file is removed only once that
  // append succeeded.
  virtual ~xq_file_send();
  xq_file_send(const xq_file_send&) = delete;
  xq_file_send& operator=(const xq_file_send&) = delete;

  // Removes the files of the previous paths (those set), takes path and path + "_tmp" (both
  // empty for an empty path) and removes those files too: nothing of an earlier run is sent.
  void open(const std::string& path);

  // Renames the temporary file to the target. 0; -2 when the target still exists or the rename
  // fails (no temporary file, no path).
  int commit();

  // Writes count bytes as the new temporary file (added after its content when a pending one
  // holds data), waits one wait step at a time, at most wait-tries times, while the target still
  // exists, then commits. count; -1 when the write failed (the temporary file then holds what
  // it held before, as far as the file system allows); -2 when the commit failed: the bytes
  // stay in the temporary file and go out with a later commit.
  int send(const void* data, int count);

  // Appends the text to the temporary file without letting a file that already holds data grow
  // beyond the append limit (what does not fit is cut off; an empty file takes all), then
  // commits at once, also when nothing was appended so that a full file drains as soon as the
  // partner is free. The appended count; -2 when the commit failed (the text stays pending);
  // when nothing could be appended -4 (the file is over the limit) or -1 (the open failed, the
  // file is exactly full, or the text is empty).
  int send_append(const std::string& text);

  // Waits of send: tries waits of total_ms / tries each when both are positive, otherwise 20
  // waits of 50 ms.
  void set_wait(int total_ms, int tries);
  // The byte limit of send_append (10240 at construction).
  void set_limit(int bytes) { append_limit_ = bytes; }
  // Whether destruction removes both files (1 at construction) or keeps pending data.
  void set_remove_at_end(bool on) { remove_at_end_ = on ? 1 : 0; }

private:
  void remove_files();

  std::string target_;
  std::string tmp_;
  int wait_step_ = 100;
  int wait_tries_ = 10;
  int append_limit_ = 10240;
  uint8_t remove_at_end_ = 1;
};

// Both sides of a two-way channel: the receiving side reads what the partner writes, the sending
// side writes what the partner reads.
class xq_file_canal : public xq_file_recv, public xq_file_send {
public:
  xq_file_canal() = default;
  // open(path, remove_left) opens the receiving side, open(path) the sending side.
  using xq_file_recv::open;
  using xq_file_send::open;
};

}  // namespace xqKIT
