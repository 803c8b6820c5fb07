#include "xq_file_canal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xq_file.h"
#include "xq_ptr.h"

namespace xqKIT {

namespace {

void sleep_ms(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}

// Removes a file; a file that is already gone counts as removed.
bool remove_file(const std::string& path) {
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

// The whole content of the file into out; false when it cannot be opened or reading it fails.
bool read_all(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  xq_fclose_guard guard(f);
  char chunk[4096];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    out.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  return std::ferror(f) == 0;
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

// The target exists only while the partner waits for us to take it, so nothing else writes it
// meanwhile: the bytes not handed on can be written back in place (the file never disappears,
// so the partner cannot rename a new message over them).
int xq_file_recv::take(std::string& out, int limit, int& error) {
  error = 0;
  out.clear();
  if (path_.empty()) return 0;
  std::string all;
  if (!read_all(path_, all)) return 0;
  if (all.empty()) {
    // An empty message carries nothing, but left in place it would block the partner for ever.
    if (!remove_file(path_)) error = xq_file_canal_remove_err;
    return 0;
  }
  const size_t give = limit > 0 && static_cast<size_t>(limit) < all.size()
                          ? static_cast<size_t>(limit)
                          : all.size();
  if (give == all.size()) {
    if (!remove_file(path_)) error = xq_file_canal_remove_err;
    out.swap(all);
  } else {
    if (xq_file_write(path_, all.data() + give, static_cast<int>(all.size() - give), false) != 1)
      error = xq_file_canal_remove_err;
    all.resize(give);
    out.swap(all);
  }
  return static_cast<int>(out.size());
}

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
