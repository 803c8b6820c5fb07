/*
 * Reads, writes, copies and compares whole files, splits path strings and creates folders and
 * scratch files. The plain write and append functions share one path that opens, writes, flushes,
 * optionally syncs and closes, and they report success only when each step worked.
 * xq_file_write_atomic instead builds a temporary file and renames it over the target. Most
 * functions open by path and close before returning, while those taking a FILE* leave it open for
 * the caller. Failure is reported by the return value, and the descriptor-based functions also
 * take care to preserve errno across their clean-up.
 */
#include "foundation/xq_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/xq_ptr.h"

namespace xqKIT {

namespace {

// Writes len bytes and, when asked, forces them onto the device; the file is closed on every
// path. A delayed write error reported by the flush or the close counts as a failed write.
int write_and_close(FILE*& f, const void* data, int len, bool sync) {
  xq_fclose_guard guard(f);
  if (len > 0 && std::fwrite(data, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len))
    return 0;
  // The flush must precede the sync, since fsync covers only what has left the stream's buffer.
  if (std::fflush(f) != 0) return 0;
  if (sync && xq_file_sync(f) != 0) return 0;
  // The close is done by hand because its result counts; f is cleared first so that the guard does
  // not close the stream again.
  FILE* closing = f;
  f = nullptr;
  return std::fclose(closing) == 0 ? 1 : 0;
}

int write_mode(const std::string& path, const char* mode, const void* data, int len, bool sync) {
  FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr) return 0;
  return write_and_close(f, data, len, sync);
}

// Makes the names of temporary files unique within the process; the pid makes them unique
// among processes, O_EXCL settles anything left over.
std::atomic<unsigned> g_replace_counter{0};

// write may accept only part of the data, so the loop continues from where it stopped, and a call
// interrupted by a signal is repeated. A result of 0 sets no errno, so EIO is supplied to give the
// caller a reason.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Readers of path see either the old content or the complete new one, because the name changes
// over in a single rename. On failure the target is untouched, the temporary file is removed and
// errno tells the cause.
bool xq_file_write_atomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file lies beside the target, because rename cannot cross file systems.
    temp = path + ".tmp" + std::to_string(static_cast<long long>(::getpid())) + "_" +
           std::to_string(g_replace_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already in use is worth another attempt; other errors would recur with the next
    // number.
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // open reduces mode by the umask, so the exact permissions are set afterwards.
  bool ok = ::fchmod(fd, mode) == 0;
  // The content must be on the device before the rename, or a crash could leave the target's name
  // on incomplete data.
  ok = ok && write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    // unlink may overwrite errno, so the error of the step that failed is put back.
    errno = saved;
    return false;
  }
  // The new name lives in the folder, which needs its own sync to survive a crash. Its failure is
  // not reported, as the file is already in place.
  xq_file_sync_folder(path);
  return true;
}

bool xq_fstat(FILE* f, struct stat& st) { return fstat(fileno(f), &st) == 0; }

bool xq_file_stat(const std::string& path, struct stat& st) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  xq_fclose_guard guard(f);
  return xq_fstat(f, st);
}

int xq_fsize(FILE* f) {
  struct stat st;
  if (!xq_fstat(f, st)) return -1;
  return static_cast<int>(st.st_size);
}

int xq_file_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  xq_fclose_guard guard(f);
  return xq_fsize(f);
}

bool xq_file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool xq_dir_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int xq_file_read(const std::string& path, void* buf, int n) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0;
  xq_fclose_guard guard(f);
  if (n <= 0) return 0;
  return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(n), f));
}

// n limits the length only when positive; otherwise the whole file is wanted.
int xq_file_read_str(const std::string& path, std::string& text, int n) {
  int size = xq_file_size(path);
  if (size <= 0) return 0;
  if (n > 0 && n < size) size = n;
  text.resize(static_cast<size_t>(size));
  const int got = xq_file_read(path, &text[0], size);
  if (got <= 0) {
    text.clear();
    return 0;
  }
  // The file may have shrunk since its size was taken, so text is cut to the bytes really read.
  text.resize(static_cast<size_t>(got));
  return got;
}

int xq_file_sync(FILE* f) { return fsync(fileno(f)); }

void xq_file_sync_folder(const std::string& file) {
  std::string dir = xq_path_part(file, ppDIR);
  // A bare file name has no folder part and lies in the current directory.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Opening with "w" empties the file at once, so a failure later on loses the old content;
// xq_file_write_atomic avoids that.
int xq_file_write(const std::string& path, const void* data, int len, bool sync) {
  return write_mode(path, "wbe", data, len, sync);
}

int xq_file_write_str(const std::string& path, const std::string& text, bool sync) {
  return xq_file_write(path, text.data(), static_cast<int>(text.size()), sync);
}

int xq_file_append(const std::string& path, const void* data, int len, bool sync) {
  return write_mode(path, "abe", data, len, sync);
}

int xq_file_append_max(const std::string& path, const void* data, int len, int max, bool sync) {
  FILE* f = std::fopen(path.c_str(), "abe");
  if (f == nullptr) return 0;
  const int current = xq_fsize(f);
  if (current > 0 && current + len > max) {
    // Only the part that still fits is written: with max 100, 90 bytes present and 20 offered, 10
    // are appended and 10 is returned.
    len = max - current;
    if (len < 1) {
      std::fclose(f);
      return len;
    }
  }
  return write_and_close(f, data, len, sync) == 1 ? len : 0;
}

int64_t xq_file_mtime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

int64_t xq_file_mtime_of(FILE* f) {
  struct stat st;
  if (f == nullptr || !xq_fstat(f, st)) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

// ftruncate acts on the descriptor and does not see bytes still in the stream's buffer, so pending
// writes need a flush beforehand. A length beyond the end extends the file with zeros.
bool xq_file_truncate(FILE* f, int32_t length) {
  if (f == nullptr) return false;
  return ftruncate(fileno(f), static_cast<off_t>(length)) == 0;
}

bool xq_file_compare(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rbe");
  xq_fclose_guard guard_a(fa);
  if (fa == nullptr) return false;
  FILE* fb = std::fopen(b.c_str(), "rbe");
  xq_fclose_guard guard_b(fb);
  if (fb == nullptr) return false;
  struct stat sa, sb;
  // Different sizes settle the answer without reading any content.
  if (!xq_fstat(fa, sa) || !xq_fstat(fb, sb) || sa.st_size != sb.st_size) return false;
  constexpr int kBlock = 10000;
  xq_buff<char> ba(kBlock), bb(kBlock);
  for (;;) {
    const size_t na = std::fread(ba.data, 1, kBlock, fa);
    const size_t nb = std::fread(bb.data, 1, kBlock, fb);
    if (na != nb || std::memcmp(ba.data, bb.data, na) != 0) return false;
    // Both reads returning nothing means the end or an error, and only the end proves equality.
    if (na == 0) return !std::ferror(fa) && !std::ferror(fb);
  }
}

int xq_file_copy(const std::string& source, const std::string& target) {
  FILE* in = std::fopen(source.c_str(), "rbe");
  xq_fclose_guard guard_in(in);
  if (in == nullptr) return 0;
  FILE* out = std::fopen(target.c_str(), "wbe");
  xq_fclose_guard guard_out(out);
  if (out == nullptr) return 0;
  constexpr int kBlock = 1000000;
  xq_buff<char> buf(kBlock);
  for (;;) {
    const size_t n = std::fread(buf.data, 1, kBlock, in);
    if (n > 0 && std::fwrite(buf.data, 1, n, out) != n) return 0;
    // A short block means the end or a read error; ferror below tells them apart.
    if (n < static_cast<size_t>(kBlock)) break;
  }
  if (std::ferror(in)) return 0;
  // A backup that silently lost its tail is worse than a reported failure: the flush, the sync
  // and the close of the target count.
  if (std::fflush(out) != 0 || xq_file_sync(out) != 0) return 0;
  FILE* closing = out;
  out = nullptr;
  return std::fclose(closing) == 0 ? 1 : 0;
}

int xq_file_read_at(const std::string& path, void* buf, int n, long offset, int origin) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0;
  xq_fclose_guard guard(f);
  if (std::fseek(f, offset, origin) != 0) return 0;
  if (n <= 0) return 0;
  return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(n), f));
}

// ---- Paths ----------------------------------------------------------------------------------
std::string xq_path_part(const std::string& path, int flags) {
  const size_t slash = path.rfind('/');
  const size_t s = slash == std::string::npos ? 0 : slash + 1;
  size_t d = path.rfind('.');
  if (d == std::string::npos || d <= s) d = path.size();
  std::string out;
  if (flags & ppDIR) out += path.substr(0, s);
  if (flags & ppNAME) out += path.substr(s, d - s);
  if (flags & ppEXT) out += path.substr(d);
  return out;
}

// One trailing slash is dropped first, so "/a/b/" and "/a/b" both give "/a/". A path without a
// folder gives an empty string.
std::string xq_path_parent(const std::string& path) {
  std::string p(path);
  xq_path_strip_sep(p);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

namespace {
// Position of the (n + 1)-th "/" counted from the end, npos when there are fewer.
size_t nth_sep_from_end(const std::string& path, int n) {
  size_t p = path.size();
  for (int i = 0; i <= n; ++i) {
    // At 0 nothing is left to search, and p - 1 would wrap round and restart the search from the
    // end.
    if (p == 0) return std::string::npos;
    p = path.rfind('/', p - 1);
    if (p == std::string::npos) return p;
  }
  return p;
}
}  // namespace

// Keeps the last n + 1 components: "/a/b/c" gives "c" for 0 and "b/c" for 1. With too few slashes
// the whole path comes back without its leading slash.
std::string xq_path_tail(const std::string& path, int n) {
  const size_t p = nth_sep_from_end(path, n);
  if (p != std::string::npos) return path.substr(p + 1);
  return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

// Complements xq_path_tail by returning what precedes that tail: "/a/b/c" with 1 gives "/a/".
std::string xq_path_up(const std::string& path, int n) {
  const size_t p = nth_sep_from_end(path, n);
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

void xq_path_add_sep(std::string& path) {
  if (path.empty() || path.back() != '/') path += '/';
}

void xq_path_strip_sep(std::string& path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
}

// ---- Folders --------------------------------------------------------------------------------
bool xq_mkdir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

// Makes one level only and ignores failure; xq_dir_force creates the parents and reports the
// result.
void xq_dir_create(const std::string& path) {
  if (!xq_file_exists(path)) xq_mkdir(path);
}

// Recurses to the parent before making the folder itself. For "/a/b" it goes through "/a/" and "/"
// to the empty string, which equals its own folder part and ends the recursion.
bool xq_dir_force(const std::string& path) {
  std::string p(path);
  xq_path_strip_sep(p);
  if (xq_path_part(p, ppDRIVE_DIR) == p) return true;
  if (xq_dir_exists(p)) return true;
  if (!xq_dir_force(xq_path_part(p, ppDRIVE_DIR))) return false;
  if (xq_mkdir(p)) return true;
  // Another thread or process may have made it between the test and the mkdir.
  const int err = errno;
  struct stat st;
  if (err == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // stat may have changed errno, so the error of mkdir is restored for the caller.
  errno = err;
  return false;
}

int xq_file_read_upto(const std::string& path, size_t n, std::string& text, bool follow_links) {
  text.clear();
  // Without follow_links, a symbolic link as the last component makes the open fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  std::string buf(n, '\0');
  size_t got = 0;
  // read may deliver less than asked for, so the loop runs until n bytes have arrived or the file
  // ends. text receives the buffer only after success and stays empty on failure.
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, &buf[got], buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  text.swap(buf);
  return static_cast<int>(got);
}

// ---- Scratch files -----------------------------------------------------------------------------

xq_scratch_file::xq_scratch_file(const std::string& folder, const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::string dir = folder;
  xq_path_add_sep(dir);
  if (!xq_dir_force(dir)) {
    // error_ must not stay 0 after a failure, so ENOENT stands in when errno holds nothing.
    error_ = errno != 0 ? errno : ENOENT;
    return;
  }
  // A name in use (a leftover of an earlier process with the same id, or something planted)
  // is passed over for the next number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = dir + prefix + std::to_string(static_cast<long>(::getpid())) + "_" +
                             std::to_string(counter.fetch_add(1) + 1);
    // O_EXCL ensures that the file is newly made, and 0600 limits it to its owner. The descriptor
    // is closed at once, leaving an empty file to be filled by name; a non-empty path_ marks
    // success.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path_ = path;
      return;
    }
    error_ = errno;
    if (error_ != EEXIST) return;
  }
}

xq_scratch_file::~xq_scratch_file() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// If construction failed, its stored error is handed back through errno. An n of zero or less asks
// for zero bytes, not for the whole file.
int xq_scratch_file::read(std::string& text, int n) const {
  if (path_.empty()) {
    text.clear();
    errno = error_ != 0 ? error_ : ENOENT;
    return -1;
  }
  return xq_file_read_upto(path_, n > 0 ? static_cast<size_t>(n) : 0, text, false);
}

}  // namespace xqKIT
