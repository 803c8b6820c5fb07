#include "foundation/xq_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "foundation/xq_file.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

// ---- Line parser ---------------------------------------------------------------------------
void xq_cfg_parse(const std::string& text, xq_str_map& map) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    if (*p == '\r' || *p == '\n') {
      ++p;
      continue;
    }
    const char* eol = p;
    const char* eq = nullptr;
    // One pass per line finds both the end and the first "=", so a long text costs linear time.
    while (eol < end && *eol != '\r' && *eol != '\n') {
      if (eq == nullptr && *eol == '=') eq = eol;
      ++eol;
    }
    if (*p != '#') {
      std::string key = eq == nullptr ? std::string(p, eol) : std::string(p, eq);
      auto it = map.find(key);
      if (it == map.end()) {
        map.emplace(std::move(key), eq == nullptr ? std::string() : std::string(eq + 1, eol));
      } else if (it->second.empty() && eq != nullptr) {
        it->second.assign(eq + 1, eol);
      }
    }
    p = eol;
  }
}

uint64_t xq_strtoull(const std::string& text) {
  const unsigned long long dec = std::strtoull(text.c_str(), nullptr, 10);
  if (dec != 0) return dec;
  return std::strtoull(text.c_str(), nullptr, 16);
}

// ---- Atomic replacement -----------------------------------------------------------------------
namespace {

// Writes all bytes, resuming after interrupted or partial writes.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}


// The file that a write through path reaches: the target of a symbolic link, else path itself.
std::string resolve_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;  // a dangling link is replaced by the file
  std::string out(real);
  std::free(real);
  return out;
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

int xq_file_replace(const std::string& path, const void* data, size_t len) {
  return xq_file_replace_if(path, data, len, nullptr);
}

int xq_file_replace_if(const std::string& path, const void* data, size_t len,
                       const std::function<bool()>& may_replace) {
  const std::string target = resolve_link(path);
  struct stat old_st;
  const bool had_old = ::stat(target.c_str(), &old_st) == 0;

  // The temporary file lies beside the target, so the rename stays within one file system.
  // Its name is unique among the threads and processes that save at the same time.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target + ".tmp" + xq_int_to_str(static_cast<int>(::getpid())) + "_" +
           xq_uint_to_str(temp_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return 0;
  }
  if (fd < 0) return 0;

  // Keep the permissions of the file being replaced (a password file stays private).
  bool ok = !had_old || ::fchmod(fd, old_st.st_mode & 07777) == 0;
  ok = ok && write_all(fd, static_cast<const char*>(data), len) && ::fsync(fd) == 0;
  const int close_rc = ::close(fd);
  ok = ok && close_rc == 0;
  // Asked as late as possible, so that what the caller checks cannot change before the rename
  // except in the moment between the two calls.
  if (ok && may_replace && !may_replace()) {
    ::unlink(temp.c_str());
    return 2;
  }
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  xq_file_sync_folder(target);
  return 1;
}

// ---- xq_cfg ----------------------------------------------------------------------------------
xq_cfg::xq_cfg(const char* name) {
  if (name == nullptr) {
    file_name_ = xq_path_part(xq_exe_path(), ppDRIVE_DIR_NAME) + ".cfg";
  } else if (std::strchr(name, '/') == nullptr) {
    file_name_ = xq_exe_dir() + name;
  } else {
    file_name_ = name;
  }

  if (!xq_file_exists(file_name_)) return;
  const int size = xq_file_size(file_name_);
  if (size == 0) return;
  if (size < 0) {
    // The file is there but cannot be opened: its settings are unknown, not absent.
    read_failed_ = true;
    return;
  }
  std::string text(static_cast<size_t>(size) + 1, '\0');
  const int got = xq_file_read(file_name_, &text[0], size + 1);
  if (got <= 0) {
    read_failed_ = true;
    return;
  }
  // The file may have changed between taking its size and reading it; what was read counts,
  // up to the size taken.
  text.resize(static_cast<size_t>(got < size ? got : size));
  xq_cfg_parse(text, values_);
}

int xq_cfg::save() {
  if (!changed_) return 1;
  if (read_failed_) {
    errno = EIO;
    return 0;
  }
  std::string text;
  for (const auto& kv : values_) {
    text += kv.first;
    text += '=';
    text += kv.second;
    text += '\n';
  }
  if (xq_file_replace(file_name_, text.data(), text.size()) != 1) return 0;
  changed_ = false;
  return 1;
}

std::string xq_cfg::get_str(const std::string& key, const std::string& def, bool store) {
  const std::string& v = values_.value(key);
  if (!v.empty()) return v;
  if (store) set_str(key, def);
  return def;
}

int xq_cfg::get_int(const std::string& key, int def, bool store) {
  const std::string& v = values_.value(key);
  if (!v.empty()) return std::atoi(v.c_str());
  if (store) set_int(key, def);
  return def;
}

double xq_cfg::get_double(const std::string& key, double def, bool store) {
  const std::string& v = values_.value(key);
  if (!v.empty()) return std::atof(v.c_str());
  if (store) set_double(key, def);
  return def;
}

bool xq_cfg::storable(const std::string& key, const std::string& value) {
  // A key starting with "#" would be saved as a comment line and vanish on the next read.
  return (key.empty() || key[0] != '#') && key.find_first_of("=\r\n") == std::string::npos &&
         value.find_first_of("\r\n") == std::string::npos;
}

bool xq_cfg::set_str(const std::string& key, const std::string& value) {
  if (!storable(key, value)) return false;
  const auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(key, value);
    changed_ = true;
  } else if (it->second != value) {
    it->second = value;
    changed_ = true;
  }
  return true;
}

bool xq_cfg::set_int(const std::string& key, int value) {
  return set_str(key, xq_int_to_str(value));
}

bool xq_cfg::set_double(const std::string& key, double value) {
  // keep = 2: the separator and one zero stay when no decimal digit is significant.
  return set_str(key, xq_double_to_text(value, 2));
}

void xq_cfg::remove(const std::string& key) {
  values_.erase(key);
  changed_ = true;
}

}  // namespace xqKIT
