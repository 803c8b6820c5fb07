#include "web/tm_ws_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#if defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define TM_WS_HAVE_GETRANDOM 1
#endif
#endif

#include "foundation/tm_paths.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

constexpr int64_t ns_per_minute = int64_t{60} * 1000000000;
constexpr int32_t users_log_limit = 20480;

// ---- Secure random bytes --------------------------------------------------------------------

bool read_urandom(uint8_t* out, size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

bool system_random(uint8_t* out, size_t n) {
#ifdef TM_WS_HAVE_GETRANDOM
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  // An old kernel without the call (ENOSYS): the device gives the same pool.
#endif
  return read_urandom(out, n);
}

// Read once per open; switched by tests only while no session is opened.
tm_ws_random_source random_source = nullptr;

}  // namespace

// ---- Free functions -------------------------------------------------------------------------

tm_ws_random_source tm_ws_random_source_use(tm_ws_random_source source) {
  const tm_ws_random_source previous = random_source;
  random_source = source;
  return previous;
}

namespace {
// The longest text remembered as a refused id (an id is a user name, "_" and 32 digits).
constexpr size_t k_max_id_length = 512;
}  // namespace

std::string tm_ws_session_user(const std::string& id) {
  std::string user;
  if (tm_ws_sessions::instance().user_of(id, user)) return user;
  return tm_ws_session_id_user(id);
}

// ---- The table ------------------------------------------------------------------------------

tm_ws_sessions& tm_ws_sessions::instance() {
  static tm_ws_sessions* table = new tm_ws_sessions();  // lives until the process ends
  return *table;
}

tm_ws_sessions::tm_ws_sessions() : last_sweep_(xq_tick() - default_timeout_ns) {
  log_.open(path_users_log(), users_log_limit, 0);
}

tm_ws_sessions::~tm_ws_sessions() { log_.close(); }

void tm_ws_sessions::set_timeout(int32_t minutes) {
  if (minutes < min_timeout_minutes) minutes = min_timeout_minutes;
  if (minutes > max_timeout_minutes) minutes = max_timeout_minutes;
  xq_mutex_guard g(lock_);
  timeout_ns_ = minutes * ns_per_minute;
}

int64_t tm_ws_sessions::timeout_ns() const {
  xq_mutex_guard g(lock_);
  return timeout_ns_;
}

int64_t tm_ws_sessions::last_sweep() const {
  xq_mutex_guard g(lock_);
  return last_sweep_;
}

std::string tm_ws_sessions::open(const std::string& user, const std::string& /*hash*/,
                                 const std::string& peer) {
  uint8_t bits[16];
  const tm_ws_random_source source = random_source != nullptr ? random_source : system_random;
  if (!source(bits, sizeof bits)) {
    const std::string text = "Нет источника случайных чисел для сессии" + xq_errno_text();
    xq_log_main().err(text);
    throw xq_exception(text);
  }
  const std::string id = user + "_" + xq_hex_lower(bits, sizeof bits);

  xq_mutex_guard g(lock_);
  sessions_[id] = session{user, xq_tick()};
  save_locked();
  log_.mes("ВХОД  " + tm_ws_session_digest(id) + " - " + peer);
  return id;
}

int tm_ws_sessions::touch(const std::string& id) {
  xq_mutex_guard g(lock_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return 0;
  const int64_t now = xq_tick();
  if (now - it->second.last_use <= timeout_ns_) {
    it->second.last_use = now;
    return 1;
  }
  end_locked(it, "timeout");
  return 0;
}

int tm_ws_sessions::touch_static(const std::string& id) { return instance().touch(id); }

int tm_ws_sessions::is_open(const std::string& id) {
  xq_mutex_guard g(lock_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return 0;
  if (xq_tick() - it->second.last_use <= timeout_ns_) return 1;
  end_locked(it, "timeout");
  return 0;
}

int tm_ws_sessions::refused_once(const std::string& id) {
  xq_mutex_guard g(lock_);
  const int64_t now = xq_tick();
  const auto it = refused_.find(id);
  if (it != refused_.end()) {
    it->second = now;
    return 0;
  }
  // Neither the number nor the length of the remembered ids is left to the peer: a text far
  // longer than an id is neither kept nor logged.
  if (refused_.size() >= max_refused || id.size() > k_max_id_length) return 0;
  refused_.emplace(id, now);
  return 1;
}

void tm_ws_sessions::close(const std::string& id, const std::string& reason) {
  xq_mutex_guard g(lock_);
  const auto it = sessions_.find(id);
  if (it != sessions_.end()) end_locked(it, reason);
  save_locked();
}

void tm_ws_sessions::close_user(const std::string& user, const std::string& reason) {
  xq_mutex_guard g(lock_);
  bool ended = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.user == user) {
      end_locked(it++, reason);
      ended = true;
    } else {
      ++it;
    }
  }
  if (ended) save_locked();
}

void tm_ws_sessions::sweep(int64_t now) {
  std::vector<std::string> collected;
  int64_t timeout;
  {
    xq_mutex_guard g(lock_);
    last_sweep_ = now;
    timeout = timeout_ns_;
    for (const auto& entry : sessions_) {
      if (now - entry.second.last_use > timeout) collected.push_back(entry.first);
    }
    for (auto it = refused_.begin(); it != refused_.end();) {
      if (now - it->second > timeout)
        it = refused_.erase(it);
      else
        ++it;
    }
  }
  if (collected.empty()) return;
  // Ending writes a log line and deletes a file per session: one session at a time, so that
  // requests of other sessions are not held up for the whole batch.
  for (const std::string& id : collected) {
    xq_mutex_guard g(lock_);
    const auto it = sessions_.find(id);
    // A request may have renewed it since it was collected; then it is in use and stays.
    if (it != sessions_.end() && now - it->second.last_use > timeout_ns_)
      end_locked(it, "timeout");
  }
  xq_mutex_guard g(lock_);
  save_locked();
}

void tm_ws_sessions::load() {
  std::string text;
  const std::string path = path_sess_file();
  if (xq_file_read_str(path, text, load_limit) <= 0) return;
  if (text.size() > static_cast<size_t>(load_limit)) text.resize(load_limit);
  const std::vector<std::string> ids = tm_ws_sess_ids(text);
  xq_mutex_guard g(lock_);
  const int64_t now = xq_tick();
  for (const std::string& id : ids) {
    if (sessions_.count(id) != 0) continue;
    sessions_.emplace(id, session{tm_ws_session_id_user(id), now});
  }
}

bool tm_ws_sessions::user_of(const std::string& id, std::string& out) const {
  xq_mutex_guard g(lock_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  out = it->second.user;
  return true;
}

bool tm_ws_sessions::contains(const std::string& id) const {
  xq_mutex_guard g(lock_);
  return sessions_.count(id) != 0;
}

std::vector<std::string> tm_ws_sessions::ids() const {
  xq_mutex_guard g(lock_);
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& entry : sessions_) out.push_back(entry.first);
  return out;
}

void tm_ws_sessions::end_locked(std::map<std::string, session>::iterator it,
                                const std::string& reason) {
  const std::string id = it->first;
  sessions_.erase(it);
  log_.mes("выход " + tm_ws_session_digest(id) + " - " + reason);
  // The session's file of volatile storage, when the web server made one; a missing file is
  // the usual case and is not an error.
  (void)::unlink((path_local_dir() + tm_ws_session_file_name(id)).c_str());
}

void tm_ws_sessions::save_locked() {
  std::string text;
  for (const auto& entry : sessions_) {
    text += entry.first;
    text += "\r\n";
  }
  const std::string path = path_sess_file();
  if (!xq_file_write_atomic(path, text, 0600)) xq_log_main().err("Не удалось сохранить файл " + path);
}
