#include "web/tm_ws.h"
#include "web/tm_ws_data.h"
#include "web/tm_ws_list.h"
#include "web/tm_ws_send.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_process.h"
#include "foundation/xq_utf8.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "web/tm_users.h"
#include "web/tm_ws_sessions.h"

using namespace xqKIT;

namespace {

xq_log* g_web_log = nullptr;

// One frame at most; the library needs LWS_PRE bytes in front of every write.
constexpr size_t k_piece = 4080;
unsigned char g_send_area[LWS_PRE + k_piece];  // written by the server thread only

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

xq_log* tm_ws_log() { return g_web_log; }

// ---- Buffers ---------------------------------------------------------------------------------
tm_ws_buffer::tm_ws_buffer(int countdown_reload) : countdown_(countdown_reload), reload_(countdown_reload) {}

void tm_ws_buffer::clear() {
  // The mark is what was used, so that the capacity can follow it down after a burst.
  if (text.size() > high_water_) high_water_ = text.size();
  text.clear();
}

void tm_ws_buffer::shrink_step() {
  if (--countdown_ > 0) return;
  countdown_ = reload_;
  if (text.capacity() > k_min_capacity && high_water_ < text.capacity()) {
    std::string moved;
    moved.reserve(high_water_ < k_min_capacity ? k_min_capacity : high_water_);
    moved = text;
    text.swap(moved);
  }
  high_water_ /= 2;
}

// ---- Connections -----------------------------------------------------------------------------
tm_ws_protocol::tm_ws_protocol(tm_ws_base* owner_base, const std::string& connection_name)
    : input(new tm_ws_buffer(1)), name(connection_name), base(owner_base) {}

tm_ws_protocol::~tm_ws_protocol() {
  if (!user.empty() && base && base->log) base->log->mes(name + "стоп");
}

void tm_ws_protocol::run() {
  xq_mutex_guard guard(mutex);
  input.reset();
  output.clear();
  status = -1;
}

void tm_ws_protocol::set_session(const std::string& /*id*/) {}

size_t tm_ws_protocol::input_size() {
  xq_mutex_guard guard(mutex);
  return input ? input->text.size() : 0;
}

void tm_ws_protocol::received(const char* data, size_t len) {
  size_t dropped = 0;
  {
    xq_mutex_guard guard(mutex);
    if (!input) return;
    if (len <= k_max_input - input->text.size()) {
      input->text.append(data, len);
      if (base) base->kick();
      return;
    }
    // Nothing consumes this much: the peer is not speaking the protocol. The log says so once,
    // as the input is gone afterwards.
    dropped = input->text.size() + len;
    input.reset();
    status = -2;
  }
  // Logged outside the connection mutex: a live view of this log takes the viewer's mutex.
  if (base && base->log) base->log->err(name + "bigInput sz=" + std::to_string(dropped));
}

void tm_ws_protocol_session::run() {
  std::string request;
  {
    xq_mutex_guard guard(mutex);
    if (!user.empty() || status != 0 || !input) return;  // checked already: wait
    request = input->text;
  }
  check_session(request);
}

int tm_ws_protocol::check_session(const std::string& request) {
  // The session table and the logs are used without the connection mutex (ending an expired
  // session writes the users log, and a live view of a log takes its viewer's mutex); the
  // connection's fields are set under it.
  std::string id;
  size_t rest = 0;
  const int form = tm_ws_first_message(request, id, rest);
  if (form == 0) return 0;
  if (form < 0) {
    {
      xq_mutex_guard guard(mutex);
      status = -1;
    }
    base->log->err(name + " неправильный протокол:\r\n" + tm_ws_loggable_request(request));
    return 0;
  }
  tm_ws_sessions& table = tm_ws_sessions::instance();
  std::string who;
  if (!id.empty() && table.touch(id) && table.user_of(id, who)) {
    set_session(id);
    {
      xq_mutex_guard guard(mutex);
      user = who;
      parse_pos = rest;
    }
    base->log->mes(name + "старт " + tm_ws_session_digest(id));
    return 1;
  }
  {
    xq_mutex_guard guard(mutex);
    status = -1;
  }
  if (table.refused_once(id)) {
    const std::string line = name + "нет сессии: " + tm_ws_session_digest(id);
    xq_log_main().err(line);
    base->log->err(line + "\r\n" + tm_ws_loggable_request(request));
  }
  return 0;
}

void tm_ws_protocol::reply(const std::string& text) {
  xq_mutex_guard guard(mutex);
  output.shrink_step();
  output.text = std::to_string(tm_ws_char_count(text)) + "#" + text;
}

int tm_ws_protocol::check_right(int right) {
  if (tm_users_buff::instance().has_right(user, right)) return 1;
  reply("ERR - Для выполнения нет прав.");
  return 0;
}

int tm_ws_protocol::save_payload(const std::string& path, int right) {
  std::string payload;
  {
    xq_mutex_guard guard(mutex);
    if (input && parse_pos <= input->text.size()) payload = input->text.substr(parse_pos);
  }
  return save_text(path, right, payload) == 1 ? 1 : 0;
}

int tm_ws_protocol::save_text(const std::string& path, int right, const std::string& payload) {
  if (!check_right(right)) return 0;
  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const bool written = xq_file_write_atomic(path, payload, mode);
  reply(written ? "OK" : "ERR");
  return written ? 1 : -1;
}

int tm_ws_protocol::send_file(const std::string& path, int64_t offset) {
  xq_mutex_guard guard(mutex);
  if (offset < 0) {
    offset = 0;
    if (input && parse_pos <= input->text.size()) {
      const size_t hash = input->text.find('#', parse_pos);
      if (hash != std::string::npos) {
        const std::string field = input->text.substr(parse_pos, hash - parse_pos);
        // digits only, and no more than fit
        if (!field.empty() && field.size() <= 15 &&
            field.find_first_not_of("0123456789") == std::string::npos)
          offset = std::stoll(field);
        parse_pos = hash + 1;
      }
    }
  }
  std::string text;
  const int size = xq_file_size(path);
  if (size < 0 || xq_file_read_str(path, text) < 0) return 0;
  text = offset < static_cast<int64_t>(text.size()) ? text.substr(static_cast<size_t>(offset)) : std::string();
  if (text.find('\0') != std::string::npos || !xq_utf8_valid(text.c_str())) {
    std::string converted;
    xq_utf8_repair(text.c_str(), converted);
    text.swap(converted);
  }
  output.shrink_step();
  output.text = std::to_string(tm_ws_char_count(text)) + "#" + text;
  status = -1;
  return 1;
}

int tm_ws_run_command(const std::string& command, xq_log& log, std::string& error) {
  log.mes(command);
  int status = 0;
  const int e = xq_run_shell(command, &status);
  if (e != 0) {
    error = "call system" + xq_strerror(e);
    log.err(error);
    return -1;
  }
  log.mes("status=" + std::to_string(status));
  return status;
}

// ---- Bases -----------------------------------------------------------------------------------
tm_ws_base::tm_ws_base(tm_ws* ws, const std::string& base_name, xq_log* web_log,
                       xq_thread_registry* group)
    : name(base_name), owner(ws), log(web_log), group_(group) {}

tm_ws_base::~tm_ws_base() {
  xq_mutex_guard guard(mutex);
  take_queued(0);
  for (tm_ws_protocol* c : connections_) delete c;
  connections_.clear();
}

tm_ws_protocol* tm_ws_base::create_connection(const std::string& n) { return new tm_ws_protocol(this, n); }

tm_ws_protocol* tm_ws_base::add_connection(const std::string& n) {
  // Made outside every lock of the base: a constructor may take engine or server locks.
  tm_ws_protocol* c = create_connection(n);
  if (!c) return nullptr;
  bool start = false;
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    arrived_.push_back(c);
    // A worker that has decided to end (idle, or stopped) runs no more rounds: a new one takes
    // over, while the old one may still be on its last steps (alive_ counts both).
    if (stopped_ && group_) {
      stopped_ = 0;
      ++alive_;
      ++starts_;
      start = true;
    }
  }
  // The thread is started outside the queue lock, which stays a leaf (start takes the group's
  // lock).
  if (start && !group_->start(&tm_ws_base::worker_entry, this)) {
    // Nothing would ever run the connection: it is taken back and refused.
    {
      std::lock_guard<std::mutex> queue(queue_lock_);
      stopped_ = 1;
      --alive_;
      --starts_;
      for (auto it = arrived_.begin(); it != arrived_.end(); ++it) {
        if (*it == c) {
          arrived_.erase(it);
          break;
        }
      }
    }
    delete c;
    log->err(name + ": worker thread could not be started");
    return nullptr;
  }
  kick();
  return c;
}

void tm_ws_base::remove_connection(tm_ws_protocol* connection) {
  if (!connection) return;
  if (!group_) {
    // No worker: nothing runs a round but the caller, so the connection goes at once.
    xq_mutex_guard guard(mutex);
    take_queued(0);
    if (connections_.erase(connection)) delete connection;
    return;
  }
  // Its buffers go now: a round that runs long keeps closed connections queued, and they must
  // not hold their input and output until then. Marked before it is queued: once queued the
  // worker may delete it at any time.
  {
    xq_mutex_guard guard(connection->mutex);
    connection->input.reset();
    std::string().swap(connection->output.text);
    connection->status = -2;
  }
  connection->gone.store(true);
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    removed_.push_back(connection);
  }
  kick();
}

bool tm_ws_base::take_queued(uint64_t worker) {
  std::vector<tm_ws_protocol*> arrived;
  std::vector<tm_ws_protocol*> removed;
  bool stop;
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    arrived.swap(arrived_);
    removed.swap(removed_);
    // A worker asked to stop whose base got a new worker before it looked ends as well.
    stop = stopped_ != 0 || (worker != 0 && worker != starts_);
  }
  // Arrivals first: a connection that opened and closed between two rounds is in both lists.
  connections_.insert(arrived.begin(), arrived.end());
  // Deleted under the base mutex, so never during a run(); a destructor detaches a live log
  // view and leaves the engine's tables (it may log: no connection mutex is held).
  for (tm_ws_protocol* c : removed)
    if (connections_.erase(c)) delete c;
  return stop;
}

void tm_ws_base::request_stop() {
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    stopped_ = 1;
  }
  kick();
}

void tm_ws_base::kick() {
  {
    std::lock_guard<std::mutex> lock(kick_lock_);
    kicked_ = true;
  }
  kick_cv_.notify_one();
}

void tm_ws_base::for_each_connection(const std::function<void(tm_ws_protocol&)>& fn) {
  xq_mutex_guard guard(mutex);
  {
    // Arrivals join the set here too (any holder of the base mutex may do that); removals are
    // left to the worker, so a gone connection is still seen until it is deleted.
    std::vector<tm_ws_protocol*> arrived;
    {
      std::lock_guard<std::mutex> queue(queue_lock_);
      arrived.swap(arrived_);
    }
    connections_.insert(arrived.begin(), arrived.end());
  }
  for (tm_ws_protocol* c : connections_) fn(*c);
}

bool tm_ws_base::worker_alive() {
  std::lock_guard<std::mutex> queue(queue_lock_);
  return alive_ != 0;
}

bool tm_ws_base::worker_running() {
  std::lock_guard<std::mutex> queue(queue_lock_);
  return stopped_ == 0;
}

void* tm_ws_base::worker_entry(void* arg) {
  static_cast<tm_ws_base*>(arg)->worker();
  return nullptr;
}

void tm_ws_base::worker() {
  group_->thread_enter(name);
  uint64_t me;
  {
    // Of workers started close together (a stop, then a new connection) only the one that
    // enters last runs rounds: its number is the count of starts.
    std::lock_guard<std::mutex> queue(queue_lock_);
    me = ++entered_;
  }
  log->mes(name + ": ***старт***");
  int64_t empty_since = -1;
  for (;;) {
    {
      // A round every 10 ms, and at once when a connection received something, opened or closed.
      std::unique_lock<std::mutex> wait(kick_lock_);
      kick_cv_.wait_for(wait, std::chrono::milliseconds(10), [this] { return kicked_; });
      kicked_ = false;
    }
    xq_mutex_guard guard(mutex);
    if (take_queued(me)) break;
    if (!connections_.empty()) {
      empty_since = -1;
      bool writing = false;
      for (tm_ws_protocol* c : connections_) {
        // Closed during this round: it waits for its deletion at the next one.
        if (c->gone.load()) continue;
        c->run();
        if (!writing) {
          xq_mutex_guard connection(c->mutex);
          writing = !c->output.text.empty() || c->status != 0 || c->rx_paused.load();
        }
      }
      // Output waiting (or a close to carry out): the server thread asks for the writeable
      // events now rather than at its next 50 ms round.
      if (writing && owner != nullptr) owner->wake_writers();
    } else {
      const int64_t now = xq_time_ms();
      if (empty_since < 0) empty_since = now;
      if (now - empty_since >= k_idle_end_ms) {
        // Ends only when nothing arrived meanwhile; from here on a new connection starts a new
        // worker.
        std::lock_guard<std::mutex> queue(queue_lock_);
        if (stopped_ || me != starts_) break;
        if (arrived_.empty()) {
          stopped_ = 1;
          break;
        }
      }
    }
  }
  log->mes(name + ": ***стоп****");
  // Once alive_ is back to 0 the base may be deleted: nothing of it is used after that.
  xq_thread_registry* group = group_;
  {
    std::lock_guard<std::mutex> queue(queue_lock_);
    --alive_;
  }
  group->thread_exit();
}

// ---- The server object -----------------------------------------------------------------------
tm_ws::tm_ws(tm_buff* buff, xq_thread_registry* group, i_restart* application)
    : buff_(buff), group_(group), owner_(application) {
  unnamed_.reset(new tm_ws_base(this, std::string(), &log_, group_));
  const int year = xq_ms_year(xq_time_ms());
  cache_headers_ = "Expires: Thu, 31 Dec " + std::to_string(year + 10) +
                   " 23:55:55 GMT\r\nCache-Control: public, only-if-cached, immutable, "
                   "max-age=315360000\r\n";
  g_web_log = &log_;
}

tm_ws::~tm_ws() {
  {
    // A restart thread uses this object until it has ended.
    std::unique_lock<std::mutex> lock(restarts_lock_);
    restarts_done_.wait(lock, [this] { return restarts_ == 0; });
  }
  stop();
  // Bases a timed-out stop left may still be used by their worker: they stay.
  for (auto& b : kept_bases_) b.release();
  unnamed_.reset();
  {
    xq_mutex_guard guard(pending_lock_);
    for (auto& r : pending_)
      if (r->kind == 0) std::remove(r->text.c_str());
    pending_.clear();
  }
  if (g_web_log == &log_) g_web_log = nullptr;
}

void tm_ws::restart_async() {
  {
    std::lock_guard<std::mutex> lock(restarts_lock_);
    ++restarts_;
  }
  try {
    std::thread([this] {
      log_.mes("Изменение конфигурации.");
      {
        xq_mutex_guard guard(restart_lock_);
        stop();
        start();
      }
      std::lock_guard<std::mutex> lock(restarts_lock_);
      --restarts_;
      restarts_done_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(restarts_lock_);
    --restarts_;
    restarts_done_.notify_all();
    log_.err("the restart thread could not be started");
  }
}

bool tm_ws::started() {
  xq_mutex_guard guard(group_->mutex());
  return stop_flag_ == 0;
}

void tm_ws::users_changed(const std::string& changed) {
  size_t at = 0;
  while (at <= changed.size()) {
    size_t end = changed.find(',', at);
    if (end == std::string::npos) end = changed.size();
    if (end > at) tm_ws_sessions::instance().close_user(changed.substr(at, end - at), "users");
    at = end + 1;
  }
}

namespace {
xq_mutex& listen_override_lock() {
  static xq_mutex* lock = new xq_mutex();  // lives until the process ends
  return *lock;
}
std::string g_listen_address;  // listen_override_lock()
int g_listen_port = 0;
}  // namespace

void tm_ws_listen_override(const std::string& address, int port) {
  xq_mutex_guard g(listen_override_lock());
  g_listen_address = address;
  g_listen_port = port;
}

void tm_ws::read_settings() {
  xq_cfg cfg(path_all_cfg());
  tm_ws_sessions::instance().set_timeout(cfg.get_int("HTTP_SESS", 5, true));
  int64_t size = int64_t{cfg.get_int("LOG_SIZE_CONF", 1000, true)} * 1000;
  if (size > 10000000) size = 10000000;
  if (size < 10000) size = 10000;
  address_ = cfg.get_str("HTTP_ADDR", "", false);
  cfg.set_str("HTTP_ADDR", address_);  // stores the key when it is missing
  port_ = cfg.get_int("HTTP_PORT", 8081, true);
  tls_ = cfg.get_int("HTTP_SSL", 0, true) != 0;
  lws_mask_ = cfg.get_int("HTTP_WSLOG", 3, true);
  if (tls_ && port_ == 80) {
    port_ = 443;
    cfg.set_int("HTTP_PORT", port_);
  } else if (!tls_ && port_ == 443) {
    port_ = 80;
    cfg.set_int("HTTP_PORT", port_);
  }
  log_.open(path_log_file("tm_web", false), static_cast<int32_t>(size), 0);
  if (cfg.changed()) cfg.save();
  xq_mutex_guard g(listen_override_lock());
  if (!g_listen_address.empty()) {
    address_ = g_listen_address;
    port_ = g_listen_port;
  }
}

void tm_ws::copy_brand_files() {
  const std::string html = path_html_dir();
  const std::string brand = path_brand_dir();
  auto copy = [this](const std::string& from, const std::string& to) -> bool {
    if (!xq_file_exists(from)) return false;
    if (xq_file_exists(to) && xq_file_compare(from, to)) return false;
    if (xq_file_exists(to)) std::remove(to.c_str());
    if (xq_file_copy(from, to) <= 0) {
      log_.err(xq_svr_locmes().file_copy_err(from, to));
      return false;
    }
    return true;
  };
  const std::string program_icon = path_program_dir() + "favicon.ico";
  if (copy(program_icon, html + "favicon.ico")) std::remove(program_icon.c_str());
  for (const char* n : {"favicon.ico", "icon.svg", "logo.svg"}) copy(brand + n, html + n);
  std::string lang = xq_svr_locmes().lang();
  if (lang.empty()) lang = "RU";
  const std::string texts = "brand_" + lang + ".json";
  copy(brand + texts, path_loc_dir() + texts);
}

void tm_ws::start() {
  xq_mutex_guard serial(start_stop_lock_);
  {
    // running_ is set with the flag, so that a stop after this point waits for the thread.
    xq_mutex_guard guard(group_->mutex());
    if (stop_flag_ == 0) return;
    stop_flag_ = 0;
    running_ = 1;
  }
  copy_brand_files();
  read_settings();
  bases_["tm_data"].reset(new tm_ws_base_DATA(this, "tm_data", &log_, group_));
  bases_["tm_ti"].reset(new tm_ws_base_TI(this, "tm_ti", &log_, group_));
  bases_["tm_list"].reset(new tm_ws_base_LIST(this, "tm_list", &log_, group_));
  bases_["tm_send"].reset(new tm_ws_base_SEND(this, "tm_send", &log_, group_));
  if (!group_->start(&tm_ws::server_entry, this)) {
    {
      // Not started: started() is false again and a later start retries.
      xq_mutex_guard guard(group_->mutex());
      running_ = 0;
      stop_flag_ = 1;
    }
    bases_.clear();  // no worker can have started without the server thread
    log_.err("the server thread could not be started");
    return;
  }
  // Temporary files of an earlier run are of no use any more.
  const std::string local = path_local_dir();
  if (DIR* d = opendir(local.c_str())) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (++n > 10000) break;
      const std::string f = e->d_name;
      if (f == "." || f == "..") continue;
      std::remove((local + f).c_str());
    }
    closedir(d);
  }
}

void tm_ws::stop() {
  xq_mutex_guard serial(start_stop_lock_);
  {
    xq_mutex_guard guard(group_->mutex());
    if (stop_flag_) return;
    stop_flag_ = 1;
    if (context_) lws_cancel_service(context_);
  }
  const int steps = k_stop_wait_ms / 50;
  bool ended = false;
  for (int i = 0; i < steps; ++i) {
    {
      xq_mutex_guard guard(group_->mutex());
      if (!running_) {
        ended = true;
        break;
      }
      if (context_) lws_cancel_service(context_);
    }
    xq_sleep_ms(50);
  }
  for (auto& b : bases_) b.second->request_stop();
  for (int i = 0; ended && i < steps; ++i) {
    bool alive = false;
    for (auto& b : bases_) alive = alive || b.second->worker_alive();
    if (!alive) break;
    if (i + 1 == steps) ended = false;
    xq_sleep_ms(50);
  }
  if (!ended) {
    // A thread that still runs may use the bases: they are kept (leaked) rather than deleted
    // under it.
    log_.err("stop: the web threads did not end in " + std::to_string(k_stop_wait_ms / 1000) +
             " s; their data is kept");
    for (auto& b : bases_) kept_bases_.push_back(std::move(b.second));
    bases_.clear();
    return;
  }
  group_->wait(0, k_stop_wait_ms);  // the last steps of thread_exit
  bases_.clear();
}

void tm_ws::wake_writers() {
  if (write_wanted_.exchange(1) != 0) return;  // a wake is on its way already
  xq_mutex_guard guard(group_->mutex());
  if (context_) lws_cancel_service(context_);
}

bool tm_ws::stop_seen() {
  xq_mutex_guard guard(group_->mutex());
  return stop_flag_ != 0;
}

tm_ws_base* tm_ws::base_of(const std::string& n) {
  const auto it = bases_.find(n);
  return it == bases_.end() ? nullptr : it->second.get();
}

// ---- Pending list ----------------------------------------------------------------------------
void tm_ws::notify(const std::string& tag, const std::string& text) {
  if (buff_) buff_->on_config_file_saved(tag, text);
  xq_mutex_guard guard(notify_lock_);
  for (auto& entry : notifications_) {
    // A connection whose client stopped asking for replies keeps only the newest texts.
    std::list<std::string>& texts = entry.second[tag];
    if (texts.size() >= k_max_notifications) texts.pop_front();
    texts.push_back(text);
  }
}

void tm_ws::notify_add(const void* connection) {
  xq_mutex_guard guard(notify_lock_);
  notifications_[connection];
}

void tm_ws::notify_remove(const void* connection) {
  xq_mutex_guard guard(notify_lock_);
  notifications_.erase(connection);
}

std::vector<std::pair<std::string, std::string>> tm_ws::notify_take(const void* connection) {
  std::vector<std::pair<std::string, std::string>> out;
  xq_mutex_guard guard(notify_lock_);
  const auto found = notifications_.find(connection);
  if (found == notifications_.end()) return out;
  for (auto& tag : found->second) {
    if (tag.second.empty()) continue;
    out.emplace_back(tag.first, tag.second.front());
    tag.second.pop_front();
  }
  return out;
}

uint64_t tm_ws::add_pending(int kind, const std::string& text, int64_t delay_ms) {
  sweep_pending(0);
  std::unique_ptr<tm_ws_pending> r(new tm_ws_pending);
  r->kind = kind;
  r->text = text;
  r->created_ms = xq_tick() / 1000000;
  r->due_ms = r->created_ms + (delay_ms > 0 ? delay_ms : 0);
  const bool refusal = kind == 1 && delay_ms > 0;
  xq_mutex_guard guard(pending_lock_);
  if (refusal) {
    size_t waiting = 0;
    for (auto& p : pending_)
      if (p->kind == 1 && p->due_ms > p->created_ms) ++waiting;
    if (waiting >= k_max_refusals) {
      if (!refusals_full_logged_)
        log_.err("tm_login: " + std::to_string(waiting) +
                 " refusals wait already; further refusals are closed without an answer");
      refusals_full_logged_ = true;
      return 0;
    }
    refusals_full_logged_ = false;
  }
  r->serial = next_serial_++;
  const uint64_t serial = r->serial;
  pending_.push_back(std::move(r));
  return serial;
}

void tm_ws::remove_pending(uint64_t serial) {
  if (serial == 0) return;
  xq_mutex_guard guard(pending_lock_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((*it)->serial != serial) continue;
    if ((*it)->kind == 0) std::remove((*it)->text.c_str());
    pending_.erase(it);
    return;
  }
}

bool tm_ws::find_pending(uint64_t serial, tm_ws_pending& record) {
  if (serial == 0) return false;
  xq_mutex_guard guard(pending_lock_);
  for (auto& r : pending_)
    if (r->serial == serial) {
      record = *r;
      return true;
    }
  return false;
}

void tm_ws::sweep_pending(uint64_t serial) {
  const int64_t now = xq_tick() / 1000000;
  xq_mutex_guard guard(pending_lock_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if ((serial != 0 && (*it)->serial == serial) || now - (*it)->created_ms > k_pending_life_ms) {
      if ((*it)->kind == 0) std::remove((*it)->text.c_str());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t tm_ws::pending_count() {
  xq_mutex_guard guard(pending_lock_);
  return pending_.size();
}

// ---- Server thread ---------------------------------------------------------------------------
namespace {

const char* const k_level_names[] = {"ERR",    "WARN", "NOTICE", "INFO",    "DEBUG",
                                     "PARSER", "HEADER", "EXT",  "CLIENT", "LATENCY"};

lws_protocols g_protocols[] = {
    {"http-only", tm_ws_http_callback, sizeof(tm_ws_pending_slot), 0, 0, nullptr, 0},
    {"tm_login", tm_ws_login_callback, sizeof(tm_ws_pending_slot), 0, 0, nullptr, 0},
    {"tm_send", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {"tm_data", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {"tm_ti", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {"tm_list", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

// Wakes the service loop every 50 ms, so the periodic work runs also when no socket moves.
lws_sorted_usec_list_t g_tick;
lws_context* g_tick_context = nullptr;
void tick(lws_sorted_usec_list_t* sul) {
  lws_sul_schedule(g_tick_context, 0, sul, tick, 50 * LWS_US_PER_MS);
}

}  // namespace

void tm_ws_lws_log(int level, const char* line) {
  if (!g_web_log || !line) return;
  int n = 0;
  for (int l = level; l > 1; l >>= 1) ++n;
  std::string text = line;
  if (n > 9) {
    g_web_log->mes(text);
    return;
  }
  if (!text.empty()) text.pop_back();
  g_web_log->mes(std::string(k_level_names[n]) + ": " + text);
}

void* tm_ws::server_entry(void* arg) {
  static_cast<tm_ws*>(arg)->server_thread();
  return nullptr;
}

void tm_ws::server_thread() {
  const std::string server = std::string(tls_ ? "HTTPS" : "HTTP") + ":" + std::to_string(port_);
  group_->thread_enter(server);
  log_.mes(server + " СТАРТ " + (tls_ ? "https" : "http") + "://" + address_ + ":" +
           std::to_string(port_));
  const std::string cert = path_tls_cert();
  const std::string key = path_tls_key();
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = port_;
  info.iface = address_.empty() ? nullptr : address_.c_str();
  info.protocols = g_protocols;
  info.gid = -1;
  info.uid = -1;
  info.max_http_header_pool = 20;
  info.server_string = "tm_server";
  info.user = this;
  if (tls_) {
    info.ssl_cert_filepath = cert.c_str();
    info.ssl_private_key_filepath = key.c_str();
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                   LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT |
                   LWS_SERVER_OPTION_REDIRECT_HTTP_TO_HTTPS;
  }
  // An IPv4 address to listen on: the library binds a dual-stack socket to every address
  // unless IPv6 is off, so a server set to 127.0.0.1 would answer from the network too.
  in_addr v4;
  if (!address_.empty() && inet_pton(AF_INET, address_.c_str(), &v4) == 1)
    info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  std::string last_error;
  while (!stop_seen()) {
    lws_set_log_level(lws_mask_, tm_ws_lws_log);
    errno = 0;
    lws_context* context = lws_create_context(&info);
    if (!context) {
      const std::string line = server + "не удалось инициализировать - " + errno_text(errno);
      if (line != last_error) log_.err(line);
      last_error = line;
      for (int i = 0; i < 20 && !stop_seen(); ++i) xq_sleep_ms(50);
      continue;
    }
    last_error.clear();
    {
      xq_mutex_guard guard(group_->mutex());
      context_ = context;
    }
    g_tick_context = context;
    std::memset(&g_tick, 0, sizeof g_tick);
    lws_sul_schedule(context, 0, &g_tick, tick, 50 * LWS_US_PER_MS);
    int64_t last = xq_tick();
    tm_ws_sessions& table = tm_ws_sessions::instance();
    while (!stop_seen()) {
      lws_service(context, 50);
      const int64_t now = xq_tick();
      if (write_wanted_.exchange(0) != 0 || now - last > int64_t{50} * 1000000) {
        last = now;
        for (int p = 1; p <= 5; ++p) lws_callback_on_writable_all_protocol(context, &g_protocols[p]);
      }
      if (now - table.last_sweep() > table.timeout_ns()) table.sweep(now);
    }
    {
      xq_mutex_guard guard(group_->mutex());
      context_ = nullptr;
    }
    lws_context_destroy(context);
    g_tick_context = nullptr;
  }
  log_.mes(server + " СТОП");
  // Once running_ is cleared this object may be gone: nothing of it is used after that.
  xq_thread_registry* group = group_;
  {
    xq_mutex_guard guard(group->mutex());
    running_ = 0;
  }
  group->thread_exit();
}

// ---- Generic callback ------------------------------------------------------------------------
std::string tm_ws_peer(lws* wsi, int* port) {
  char address[128] = {0};
  lws_get_peer_simple(wsi, address, sizeof address);
  if (port) {
    *port = 0;
    sockaddr_storage sa;
    socklen_t n = sizeof sa;
    const int fd = lws_get_socket_fd(wsi);
    if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &n) == 0) {
      if (sa.ss_family == AF_INET) *port = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
      if (sa.ss_family == AF_INET6) *port = ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    }
  }
  return address;
}

int tm_ws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  tm_ws_protocol** slot = static_cast<tm_ws_protocol**>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
      const lws_protocols* protocol = lws_get_protocol(wsi);
      const std::string sub = protocol && protocol->name ? protocol->name : "";
      int port = 0;
      const std::string peer = tm_ws_peer(wsi, &port);
      const std::string name = sub + ":" + peer + ":" + std::to_string(port) + " :";
      tm_ws* ws = static_cast<tm_ws*>(lws_context_user(lws_get_context(wsi)));
      xq_log* log = tm_ws_log();
      if (!ws) {
        if (log) log->err(name + "ws=0");
        return -1;
      }
      tm_ws_base* base = ws->base_of(sub);
      if (!base) {
        ws->log().err(name + "base=0");
        return -1;
      }
      tm_ws_protocol* c = base->add_connection(name);
      if (!c) {
        ws->log().err(name + "prot=0");
        return -1;
      }
      *slot = c;
      return 0;
    }
    case LWS_CALLBACK_RECEIVE:
      if (slot && *slot) {
        tm_ws_protocol* c = *slot;
        c->received(static_cast<const char*>(in), len);
        // A peer that sends faster than the worker takes its input (an upload) is held back
        // until the input drains, instead of running into the input cap.
        if (!c->rx_paused.load() && c->input_size() >= tm_ws_protocol::k_input_pause) {
          c->rx_paused.store(true);
          lws_rx_flow_control(wsi, 0);
        }
      }
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      if (!slot || !*slot) return -1;
      tm_ws_protocol* c = *slot;
      if (c->rx_paused.load() && c->input_size() < tm_ws_protocol::k_input_pause / 2) {
        c->rx_paused.store(false);
        lws_rx_flow_control(wsi, 1);
      }
      // Log lines are written only after the connection mutex is released: a live view of the
      // web log appends to its own connection's output under that connection's mutex.
      xq_log& log = *c->base->log;
      c->mutex.lock();
      const int status = c->status;
      if (status == -2) {
        const size_t sz = c->output.text.size();
        c->output.clear();
        c->mutex.unlock();
        log.err(c->name + "bigBuf sz=" + std::to_string(sz));
        return -1;
      }
      size_t sent = 0;
      while (!c->output.text.empty()) {
        if (lws_send_pipe_choked(wsi)) {
          const std::string line = c->name + "lws_callback_on_writable i=" + std::to_string(sent) +
                                   " sz=" + std::to_string(c->output.text.size());
          c->mutex.unlock();
          log.war(line);
          lws_callback_on_writable(wsi);
          return 0;
        }
        const size_t n = tm_ws_piece_length(c->output.text, k_piece);
        std::memcpy(g_send_area + LWS_PRE, c->output.text.data(), n);
        std::string line;
        if (n < c->output.text.size()) {
          c->output.text.erase(0, n);
          line = c->name + "res_clear i=" + std::to_string(n) + " sz=" + std::to_string(c->output.text.size());
        } else {
          c->output.clear();
        }
        const size_t left = c->output.text.size();
        c->mutex.unlock();
        if (!line.empty()) log.mes(line);
        const int r = lws_write(wsi, g_send_area + LWS_PRE, n, LWS_WRITE_TEXT);
        if (r < 0) {
          log.err(c->name + "ошибка передачи, n = " + std::to_string(r) +
                  " sz = " + std::to_string(left));
          return -1;
        }
        sent += n;
        c->mutex.lock();
      }
      c->mutex.unlock();
      return status;
    }
    case LWS_CALLBACK_CLOSED:
      if (slot && *slot) {
        (*slot)->base->remove_connection(*slot);
        *slot = nullptr;
      }
      return 0;
    default:
      return 0;
  }
}
