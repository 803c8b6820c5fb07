// Reading and writing whole files, testing and sizing them, copying and comparing them, taking
// paths apart and creating folders.
//
// Paths are byte texts with "/" as the only separator (no drive part on this platform). Every
// function reports failure through its result (0, -1 or false) and never throws; errno is left
// as the failing call set it so callers can word the error. Files are opened close-on-exec and
// closed before every return. Stateless: any thread may call; two writers of one file are not
// coordinated here.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace xqKIT {

// Path part flags for xq_path_part.
constexpr int ppDRIVE = 1;           // always empty here
constexpr int ppDIR = 2;             // up to and including the last "/"
constexpr int ppNAME = 4;            // after the last "/" up to the extension
constexpr int ppEXT = 8;             // from the name's last "." on (not a leading one)
constexpr int ppDRIVE_DIR = 3;
constexpr int ppDRIVE_DIR_NAME = 7;  // the path without its extension
constexpr int ppNAME_EXT = 12;

// ---- Files ---------------------------------------------------------------------------------
bool xq_fstat(FILE* f, struct stat& st);
// Opens the file for reading to take its status; false when it cannot be opened.
bool xq_file_stat(const std::string& path, struct stat& st);
// Size in bytes, -1 when fstat (or the open) fails.
int xq_fsize(FILE* f);
int xq_file_size(const std::string& path);
// Files and folders alike.
bool xq_file_exists(const std::string& path);
bool xq_dir_exists(const std::string& path);
// Reads at most n bytes from the start; the count read, 0 when the file cannot be opened.
int xq_file_read(const std::string& path, void* buf, int n);
// Reads the whole file, or its first n bytes when 0 < n < size, into text (NUL bytes kept) and
// returns the count. A missing or empty file returns 0 and leaves text unchanged; a read that
// gets nothing empties text and returns 0.
int xq_file_read_str(const std::string& path, std::string& text, int n = 0);
// fsync of the file's descriptor; 0 on success as fsync gives it.
int xq_file_sync(FILE* f);
// fsync of the folder that holds the file (a bare name: the current folder), which makes a
// rename into it durable. Failures are ignored: some file systems refuse fsync on a folder,
// and the renamed file's content is already on the device then.
void xq_file_sync_folder(const std::string& file);
// Replaces the file with the data; with sync the data is flushed and forced onto the device
// before the file is closed. 1 on success; 0 when the file cannot be opened, fewer bytes were
// written, or the flush, sync or close failed.
int xq_file_write(const std::string& path, const void* data, int len, bool sync);
int xq_file_write_str(const std::string& path, const std::string& text, bool sync);
// The same, adding at the end (the file is created when missing).
int xq_file_append(const std::string& path, const void* data, int len, bool sync);
// Appends no more than fits under max bytes: with a current size c > 0 and c + len > max the
// length becomes max - c; below 1 that is returned without writing (0 when exactly full,
// negative when already over). An empty file takes all the data whatever max is. Returns the
// bytes written, 0 when the open or the write fails.
int xq_file_append_max(const std::string& path, const void* data, int len, int max, bool sync);

// Replaces the file with data atomically: a temporary file beside it (same folder, so the
// rename stays in one file system) is created exclusively with the mode (set exactly, whatever
// the umask), written, forced onto the device and renamed over the path, then the folder is
// synced. A reader or a power cut sees the old or the new content whole, never an empty or a
// partial file. A symbolic link at the path is replaced, not followed. False on any failure:
// the temporary file is removed, the old file is untouched and errno tells the failing call.
bool xq_file_write_atomic(const std::string& path, const std::string& data, mode_t mode);

// Modification time in seconds since 1970 (stat); 0 when stat fails.
int64_t xq_file_mtime(const std::string& path);
// The same for an open file (fstat); 0 on failure.
int64_t xq_file_mtime_of(FILE* f);
// Truncates or extends the open file to length bytes (ftruncate of its descriptor; unwritten
// stdio buffers are not flushed first). True on success; a negative length fails.
bool xq_file_truncate(FILE* f, int32_t length);
// True when both files can be read and have the same size and the same bytes; false when either
// is missing or unreadable. Compares in blocks of 10 000 bytes, whatever the size.
bool xq_file_compare(const std::string& a, const std::string& b);
// Copies source over target (created, or emptied first) through a 1 000 000-byte buffer, then
// forces the target onto the device. 1 on success; 0 when either file cannot be opened or a
// read, write, flush, sync or close fails (the target then holds what was written so far).
int xq_file_copy(const std::string& source, const std::string& target);
// Opens the file, seeks to offset from origin as fseek does (on the freshly opened file SEEK_CUR
// counts from the start) and reads up to n bytes into buf; the count read (0 beyond the end). 0
// when the file cannot be opened or the seek fails.
int xq_file_read_at(const std::string& path, void* buf, int n, long offset, int origin);

// ---- Paths ---------------------------------------------------------------------------------
// The selected parts in the order folder, name, extension.
std::string xq_path_part(const std::string& path, int flags);
// The folder holding the last component, with its trailing "/" (one trailing "/" of the path is
// dropped first); empty for an empty path or one without "/".
std::string xq_path_parent(const std::string& path);
// The last n + 1 components (/a/b/c: c for n = 0, b/c for n = 1); the whole path without its
// leading "/" when it has no more components.
std::string xq_path_tail(const std::string& path, int n);
// Up to and including the (n + 1)-th "/" from the end (/a/b/c, n = 0: /a/b/); empty when there
// are fewer.
std::string xq_path_up(const std::string& path, int n);
// Appends "/" unless already there (an empty path becomes "/").
void xq_path_add_sep(std::string& path);
// Removes one trailing "/".
void xq_path_strip_sep(std::string& path);

// ---- Folders -------------------------------------------------------------------------------
// mkdir with mode 0755; true on success.
bool xq_mkdir(const std::string& path);
// xq_mkdir when the path does not exist; the result is not reported.
void xq_dir_create(const std::string& path);
// Creates the folder and every missing parent; true when the folder exists afterwards (also when
// another thread or process made it meanwhile).
bool xq_dir_force(const std::string& path);

// At most n bytes of the file from its start, read until the end of the file whatever size the
// file reports (the kernel's /proc and /sys files report none); with follow_links false a link
// is not opened. The count read, with text holding exactly those bytes; -1 with errno set when
// the file cannot be opened or read (text empty).
int xq_file_read_upto(const std::string& path, size_t n, std::string& text,
                      bool follow_links = true);

// ---- Scratch files -----------------------------------------------------------------------------
// A fresh file of one run of an external program (its redirected output): made in the folder
// (created when missing) exclusively, never through a link, mode 0600, under the fixed prefix
// followed by the process id and a process-wide counter, so a file or link planted under any
// name is never written through and no configured text reaches the name. The file is removed
// when the object goes. Used by one thread at a time.
class xq_scratch_file {
 public:
  xq_scratch_file(const std::string& folder, const std::string& prefix);
  ~xq_scratch_file();
  xq_scratch_file(const xq_scratch_file&) = delete;
  xq_scratch_file& operator=(const xq_scratch_file&) = delete;

  // Whether the file was made; else error() is the errno of the failure and path() is empty.
  bool ok() const { return !path_.empty(); }
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  // Reads at most n bytes of it (opened without following a link) into text, as
  // xq_file_read_upto does.
  int read(std::string& text, int n) const;

 private:
  std::string path_;
  int error_ = 0;
};

}  // namespace xqKIT
