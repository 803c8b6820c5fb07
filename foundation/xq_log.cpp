#include "foundation/xq_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

namespace xqKIT {

namespace {

constexpr char kStamp[] = "%y.%m.%d %H:%M:%S.%V";
constexpr char kCopyStamp[] = "-%y%m%d-%H%M%S";
constexpr char kContinuation[] = "\n ";
constexpr int64_t kDay = 86400000;
// Dated copies looked at per rotation; a folder with more is cleaned over several rotations.
constexpr int kMaxCopies = 20000;
// Copies made within one second get "-1" .. "-99" behind the time.
constexpr int kMaxSameSecond = 100;
// Lines written between two fstat calls of the size check.
constexpr int32_t kLinesPerStat = 64;

// Held for the life of the process and never destroyed, so that logs closed by static
// destructors at exit still find it.
struct log_registry {
  xq_mutex lock;
  std::map<std::string, xq_log*> logs;
};

log_registry& registry() {
  static log_registry* r = new log_registry;
  return *r;
}

void register_log(const std::string& name, xq_log* log) {
  if (name.empty()) return;
  log_registry& r = registry();
  xq_mutex_guard g(r.lock);
  r.logs.emplace(name, log);  // an existing entry of another log stays
}

void unregister_log(const std::string& name, xq_log* log) {
  if (name.empty()) return;
  log_registry& r = registry();
  xq_mutex_guard g(r.lock);
  const auto it = r.logs.find(name);
  if (it != r.logs.end() && it->second == log) r.logs.erase(it);
}

// The text as a shell mask that matches only itself.
std::string mask_literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Local midnight of a two-digit-year date read from a copy's name. Noon (read as standard time)
// lies on that local day whatever the daylight saving, and its day start is the day's real
// local midnight.
int64_t copy_day_start(int yy, int month, int day) {
  return xq_time_day_start(xq_time_from_local(yy + 2000, month, day, 12, 0, 0, 0));
}

// Moves the file to stem + ext, or to stem-1 + ext, stem-2 + ext ... when that name is taken,
// never replacing an existing copy. A hard link refuses an existing target atomically; on a file
// system without hard links the name is tested first.
void move_aside(const std::string& from, const std::string& stem, const std::string& ext) {
  for (int i = 0; i < kMaxSameSecond; ++i) {
    const std::string to = i == 0 ? stem + ext : stem + "-" + std::to_string(i) + ext;
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return;
    }
    if (errno == EEXIST) continue;
    if (!xq_file_exists(to)) {
      std::rename(from.c_str(), to.c_str());
      return;
    }
  }
}

size_t text_len(const char* text, int len) {
  if (text == nullptr) return 0;
  return len > 0 ? static_cast<size_t>(len) : std::strlen(text);
}

}  // namespace

// ---- xq_log ----------------------------------------------------------------------------------
xq_log::xq_log() : file_(nullptr), size_limit_(0), days_(0), size_(0), unchecked_(0) {}

xq_log::~xq_log() { close(); }

bool xq_log::open(const std::string& name, int32_t size_limit, int32_t days) {
  close();
  xq_mutex_guard g(lock_);
  days_ = days;
  const std::string path = xq_log_path(name, xq_exe_path());
  size_limit_ = size_limit;
  file_ = std::fopen(path.c_str(), "a+be");
  if (file_ == nullptr) {
    name_.clear();
    return false;
  }
  name_ = path;
  stat_size();
  g.release();
  register_log(path, this);
  return true;
}

void xq_log::close() {
  // Unregistered first, so that no viewer can be attached by name once the viewers were told.
  unregister_log(file_name(), this);
  xq_mutex_guard g(lock_);
  for (i_log_view* v : viewers_) v->closed();
  viewers_.clear();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  name_.clear();
}

void xq_log::err(const std::string& text) { write_line(" | ERR | ", text.data(), text.size()); }
void xq_log::war(const std::string& text) { write_line(" | WAR | ", text.data(), text.size()); }
void xq_log::mes(const std::string& text) { write_line(" | MES | ", text.data(), text.size()); }
void xq_log::info(const std::string& text) { write_line(" |INFO | ", text.data(), text.size()); }
void xq_log::debug(const std::string& text) { write_line(" |DEBUG| ", text.data(), text.size()); }
void xq_log::trace(const std::string& text) { write_line(" |TRACE| ", text.data(), text.size()); }

void xq_log::err_buf(const char* text, int len) {
  write_line(" | ERR | ", text, text_len(text, len));
}
void xq_log::war_buf(const char* text, int len) {
  write_line(" | WAR | ", text, text_len(text, len));
}
void xq_log::mes_buf(const char* text, int len) {
  write_line(" | MES | ", text, text_len(text, len));
}
void xq_log::info_buf(const char* text, int len) {
  write_line(" |INFO | ", text, text_len(text, len));
}
void xq_log::debug_buf(const char* text, int len) {
  write_line(" |DEBUG| ", text, text_len(text, len));
}
void xq_log::trace_buf(const char* text, int len) {
  write_line(" |TRACE| ", text, text_len(text, len));
}

void xq_log::append(const std::string& text) {
  xq_mutex_guard g(lock_);
  if (file_ == nullptr) return;
  put(text.data(), text.size());
  std::fflush(file_);
  notify(text);
}

void xq_log::append_limited(const std::string& text) {
  xq_mutex_guard g(lock_);
  if (file_ == nullptr) return;
  put(text.data(), text.size());
  std::fflush(file_);
  keep_limit();
  notify(text);
}

void xq_log::append_buf(const char* text, int len, bool cont) {
  if (text == nullptr) text = "";
  const size_t n = text_len(text, len);
  xq_mutex_guard g(lock_);
  if (file_ == nullptr) return;
  if (cont) put(kContinuation, 2);
  put(text, n);
  std::fflush(file_);
  if (viewers_.empty()) return;
  if (cont) notify(kContinuation);
  // Viewers take the text up to its first NUL, but never beyond the given length.
  const void* nul = n > 0 ? std::memchr(text, 0, n) : nullptr;
  notify(std::string(text, nul != nullptr ? static_cast<const char*>(nul) - text : n));
}

void xq_log::append_line(const std::string& text, bool cont) {
  xq_mutex_guard g(lock_);
  if (file_ == nullptr) return;
  if (cont) put(kContinuation, 2);
  put(text.data(), text.size());
  std::fflush(file_);
  if (viewers_.empty()) return;
  if (cont) notify(kContinuation);
  notify(std::string(text.c_str()));
}

std::string xq_log::file_name() const {
  xq_mutex_guard g(lock_);
  return name_;
}

void xq_log::sync() {
  xq_mutex_guard g(lock_);
  if (file_ == nullptr) return;
  std::fflush(file_);
  xq_file_sync(file_);
}

void xq_log::write_line(const char* tag, const char* text, size_t len) {
  xq_mutex_guard g(lock_);
  if (file_ == nullptr || !keep_limit()) return;
  // The file is in append mode, so the line lands at the end without a seek (a seek on a
  // read/append stream would make stdio stat the file and read a block for every line).
  const std::string stamp = dt_frm(kStamp, xq_time_ms());
  std::string line;
  line.reserve(1 + stamp.size() + 9 + len);
  line += '\n';
  line += stamp;
  line += tag;
  if (len > 0) line.append(text, len);
  put(line.data(), line.size());
  std::fflush(file_);
  notify(line);
}

// Counts one write; the real size is taken every kLinesPerStat writes and whenever the count
// says the file is over the limit, and over it the file is cut or moved aside. False when no
// file is open afterwards (a failed reopen after moving aside).
bool xq_log::keep_limit() {
  if (++unchecked_ >= kLinesPerStat || size_ > size_limit_) stat_size();
  const int32_t size = static_cast<int32_t>(size_);
  if (size <= size_limit_) return true;
  if (days_ < 1) {
    cut(size);
    return true;
  }
  rotate();
  return file_ != nullptr;
}

void xq_log::put(const char* data, size_t len) {
  if (len > 0) size_ += static_cast<int64_t>(std::fwrite(data, 1, len, file_));
}

// The low 32 bits of the file's size as a signed number, -1 when fstat fails.
int32_t xq_log::stat_size() {
  unchecked_ = 0;
  size_ = xq_fsize(file_);
  return static_cast<int32_t>(size_);
}

// Keeps the newest nine tenths: everything from byte size / 10 on moves to the start.
void xq_log::cut(int32_t size) {
  const int32_t from = size / 10;
  const size_t keep = static_cast<size_t>(size - from);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[keep]);
  if (!buf) return;  // no memory now: the next line tries again
  if (std::fseek(file_, from, SEEK_SET) != 0) return;
  const size_t got = std::fread(buf.get(), 1, keep, file_);
  xq_file_truncate(file_, 0);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(buf.get(), 1, got, file_);
  std::fflush(file_);
  stat_size();
}

// Deletes the dated copies older than the kept days, then moves the file aside into a copy
// named after the current local time and starts the file anew.
void xq_log::rotate() {
  const int64_t now = xq_time_ms();
  const int64_t cut_off = now - static_cast<int64_t>(days_) * kDay;
  const std::string folder = xq_path_part(name_, ppDIR);
  const std::string base = xq_path_part(name_, ppNAME);
  const std::string ext = xq_path_part(name_, ppEXT);

  xq_file_find_pars pars;
  pars.max_depth = 1;
  pars.max_count = kMaxCopies;
  pars.folder = folder.empty() ? "." : folder;
  pars.pattern = mask_literal(base) + "-*" + mask_literal(ext);
  std::set<std::string> copies;
  xq_file_find(copies, pars);
  for (const std::string& copy : copies) {
    // The name must be the log's own name followed by "-yymmdd"; the log's name is compared as
    // it is, never used as a scan format.
    const std::string copy_name = xq_path_part(copy, ppNAME);
    if (copy_name.compare(0, base.size(), base) != 0) continue;
    int yy = 0, month = 0, day = 0;
    if (std::sscanf(copy_name.c_str() + base.size(), "-%2d%2d%2d-", &yy, &month, &day) != 3)
      continue;
    if (copy_day_start(yy, month, day) < cut_off) std::remove(copy.c_str());
  }

  std::fclose(file_);
  file_ = nullptr;
  move_aside(name_, folder + base + dt_frm(kCopyStamp, now), ext);
  file_ = std::fopen(name_.c_str(), "a+be");
  if (file_ != nullptr) stat_size();
}

void xq_log::notify(const std::string& piece) {
  for (i_log_view* v : viewers_) v->line(piece);
}

// ---- Paths and registry ----------------------------------------------------------------------
std::string xq_log_path(const std::string& name, const std::string& program_path) {
  if (name.empty()) return xq_path_part(program_path, ppDRIVE_DIR_NAME) + ".log";
  if (name.find('/') != std::string::npos) return name;
  std::string path = xq_path_part(program_path, ppDIR) + name;
  if (xq_path_part(name, ppEXT).empty()) path += ".log";
  return path;
}

void xq_log_registry_init() { (void)registry(); }

xq_log* xq_log_find(const std::string& name) {
  log_registry& r = registry();
  xq_mutex_guard g(r.lock);
  const auto it = r.logs.find(name);
  return it == r.logs.end() ? nullptr : it->second;
}

// The registry lock is kept while the viewer set changes, so the log cannot close and go away
// between the lookup and the change.
bool xq_log_view_attach(const std::string& name, i_log_view* view) {
  log_registry& r = registry();
  xq_mutex_guard g(r.lock);
  const auto it = r.logs.find(name);
  if (it == r.logs.end()) return false;
  xq_mutex_guard lg(it->second->lock_);
  if (view != nullptr) it->second->viewers_.insert(view);
  return true;
}

bool xq_log_view_detach(const std::string& name, i_log_view* view) {
  log_registry& r = registry();
  xq_mutex_guard g(r.lock);
  const auto it = r.logs.find(name);
  if (it == r.logs.end()) return false;
  xq_mutex_guard lg(it->second->lock_);
  it->second->viewers_.erase(view);
  return true;
}

xq_log& xq_log_main() {
  static xq_log main_log;
  return main_log;
}

// ---- Repeated-message holders ----------------------------------------------------------------
bool xq_str_set_if_changed(std::string& holder, const std::string& text) {
  if (holder == text) return false;
  holder = text;
  return true;
}

bool xq_str_set_if_changed(std::string& holder, const char* text) {
  return xq_str_set_if_changed(holder, std::string(text != nullptr ? text : ""));
}

bool xq_str_set_if_changed(xq_log* log, std::string& holder, const std::string& text) {
  if (log == nullptr) return false;
  if (!xq_str_set_if_changed(holder, text)) return false;
  log->err(text);
  return true;
}

}  // namespace xqKIT
