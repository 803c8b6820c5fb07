#include "foundation/xq_file_canal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"

namespace xqKIT {

namespace {

// Rounds of reading and checking a file that grows while it is taken; a writer that keeps
// adding for longer leaves the file for the next read.
constexpr int kSettleRounds = 8;

// Closes a descriptor when the scope ends.
struct fd_guard {
  int fd;
  ~fd_guard() { ::close(fd); }
};

void sleep_ms(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}

// Removes a file; a file that is already gone counts as removed.
bool remove_file(const std::string& path) {
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

// Appends everything from the descriptor's position to the end of the file to out; false when a
// read fails.
bool read_rest(int fd, std::string& out) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
}

// Whether path still names the file open on fd and that file holds exactly size bytes.
bool unchanged(int fd, const std::string& path, size_t size) {
  struct stat open_st;
  struct stat path_st;
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino &&
         open_st.st_size >= 0 && static_cast<uint64_t>(open_st.st_size) == size;
}

// The whole content of the file into out; false when it cannot be opened or reading it fails.
bool read_all(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = read_rest(fd, out);
  ::close(fd);
  return ok;
}

}  // namespace

// ---- Receiving side ----------------------------------------------------------------------------

xq_file_recv::~xq_file_recv() {
  if (!path_.empty()) std::remove(path_.c_str());
}

void xq_file_recv::open(const std::string& path, bool remove_left) {
  path_ = path;
  if (remove_left && !path_.empty()) std::remove(path_.c_str());
}

// While the target exists only the receiver removes or replaces it, but a partner's sending
// side that ends while the target is still there appends its pending bytes to it (see
// ~xq_file_send), possibly while we read. So before the file is removed or replaced by its rest,
// its size must still be what was read; when it grew, the new bytes are read too and the
// decision is made again. What remains open is the moment between that check and the removal
// or rename: bytes appended just then are lost.
int xq_file_recv::take(std::string& out, int limit, int& error) {
  error = 0;
  out.clear();
  if (path_.empty()) return 0;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const fd_guard guard{fd};
  std::string all;
  for (int round = 0; round < kSettleRounds; ++round) {
    // The first round reads the whole file, later ones what was added after it.
    if (!read_rest(fd, all)) return 0;
    read_done();
    const size_t give = limit > 0 && static_cast<size_t>(limit) < all.size()
                            ? static_cast<size_t>(limit)
                            : all.size();
    if (give == all.size()) {
      if (!unchanged(fd, path_, all.size())) continue;
      // An empty message carries nothing, but left in place it would block the partner for
      // ever, so it is removed as well.
      if (!remove_file(path_)) error = xq_file_canal_remove_err;
    } else {
      // The rest replaces the file as a whole new file: a failure or a power cut leaves the old
      // file complete, never a truncated one. The file never disappears meanwhile, so the
      // partner cannot rename a new message over the rest.
      const int rc = xq_file_replace_if(path_, all.data() + give, all.size() - give,
                                        [&] { return unchanged(fd, path_, all.size()); });
      if (rc == 2) continue;
      if (rc != 1) error = xq_file_canal_remove_err;
      all.resize(give);
    }
    out.swap(all);
    return static_cast<int>(out.size());
  }
  return 0;  // the file kept changing: it is left as it is for the next read
}

void xq_file_recv::read_done() {}

int xq_file_recv::read(void* buf, int size, int& error) {
  error = 0;
  if (size < 1 || buf == nullptr) return 0;
  std::string got;
  const int n = take(got, size, error);
  if (n > 0) std::memcpy(buf, got.data(), static_cast<size_t>(n));
  return n;
}

int xq_file_recv::read_str(std::string& text, int size, int& error) {
  return take(text, size, error);
}

// ---- Sending side ------------------------------------------------------------------------------

xq_file_send::~xq_file_send() {
  if (remove_at_end_ != 0) {
    remove_files();
    return;
  }
  if (tmp_.empty() || commit() == 0 || !xq_file_exists(target_)) return;
  // The partner still holds the target: what is pending joins it, so that it is not lost when
  // this side ends. The temporary file goes only once its content is safely in the target.
  std::string pending;
  if (!read_all(tmp_, pending)) return;
  if (pending.empty() ||
      xq_file_append(target_, pending.data(), static_cast<int>(pending.size()), false) == 1)
    std::remove(tmp_.c_str());
}

void xq_file_send::remove_files() {
  if (!target_.empty()) std::remove(target_.c_str());
  if (!tmp_.empty()) std::remove(tmp_.c_str());
}

void xq_file_send::open(const std::string& path) {
  remove_files();
  target_ = path;
  tmp_ = path.empty() ? std::string() : path + "_tmp";
  remove_files();
}

int xq_file_send::commit() {
  if (target_.empty() || xq_file_exists(target_)) return xq_file_canal_busy;
  if (std::rename(tmp_.c_str(), target_.c_str()) != 0) return xq_file_canal_busy;
  return 0;
}

int xq_file_send::send(const void* data, int count) {
  if (tmp_.empty() || count < 0 || (count > 0 && data == nullptr)) return xq_file_canal_write_err;
  // A temporary file that still holds data is a message the partner has not got yet: the new
  // bytes follow it instead of replacing it.
  const int written = xq_file_size(tmp_) > 0 ? xq_file_append(tmp_, data, count, false)
                                             : xq_file_write(tmp_, data, count, false);
  if (written != 1) return xq_file_canal_write_err;
  for (int i = 0; i < wait_tries_ && xq_file_exists(target_); ++i) sleep_ms(wait_step_);
  return commit() == 0 ? count : xq_file_canal_busy;
}

int xq_file_send::send_append(const std::string& text) {
  if (tmp_.empty()) return xq_file_canal_write_err;
  const int appended = text.empty() ? 0
                                    : xq_file_append_max(tmp_, text.data(),
                                                         static_cast<int>(text.size()),
                                                         append_limit_, false);
  const int committed = commit();
  if (appended > 0) return committed == 0 ? appended : xq_file_canal_busy;
  return appended < 0 ? xq_file_canal_over_limit : xq_file_canal_write_err;
}

void xq_file_send::set_wait(int total_ms, int tries) {
  if (total_ms > 0 && tries > 0) {
    wait_tries_ = tries;
    wait_step_ = total_ms / tries;
  } else {
    wait_step_ = 50;
    wait_tries_ = 20;
  }
}

}  // namespace xqKIT
