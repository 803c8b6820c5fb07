#include "foundation/xq_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "foundation/xq_exception.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_tcp_canal.h"
#include "foundation/xq_thread_registry.h"

namespace xqKIT {

namespace {

// Protocol frames are small and each waits for an answer: without TCP_NODELAY the kernel holds a
// frame back until the previous one is acknowledged, and a peer that delays its acknowledgements
// caps a link at a few dozen frames a second. A socket that refuses the option still works.
void send_at_once(int sock) {
  const int on = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

constexpr int k_listen_backlog = 5;
constexpr int k_accept_wait_ms = 100;   // the listening thread looks at its flags this often
constexpr int k_relisten_ms = 500;      // pause after the listening socket was closed
constexpr int k_attempt_gap_ms = 100;   // between two connect attempts of a client
constexpr int k_connect_step_ms = 100;  // one wait for a connect to complete ...
constexpr int k_connect_steps = 301;    // ... and how many of them before giving up
constexpr int k_cache_close_ms = 50;    // after closing a cached socket the client drops
constexpr int k_pause_step_ms = 100;    // step of the start pause

// The factory's calls must not let an exception escape a transport thread.
xq_buf_parser* create_parser(const xq_tcp_params& params, const std::string& peer,
                             xq_tcp_note& note) {
  try {
    return params.factory->create_parser(params.canal, peer);
  } catch (const std::exception& e) {
    note.err(std::string("exception - ") + e.what());
  } catch (...) {
    note.err("exception - unknown exception");
  }
  return nullptr;
}

// take_work_info of a new parser on a cached socket; 0 also when the parser throws.
int adopt(xq_buf_parser& parser, xq_buf_parser::t_work_info* info, xq_tcp_note& note) {
  if (info == nullptr) return 1;
  try {
    return parser.take_work_info(*info);
  } catch (const std::exception& e) {
    note.err(std::string("exception - ") + e.what());
  } catch (...) {
    note.err("exception - unknown exception");
  }
  return 0;
}

void drop_parser(xq_buf_parser* parser) {
  if (parser == nullptr) return;
  bool owned = true;
  try {
    owned = parser->owned_by_channel();
  } catch (...) {
  }
  if (owned) delete parser;
}

// Fills an IPv4 address; an empty text gives any address. False for a text that is not one.
bool make_address(const std::string& text, int32_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (text.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

std::string thread_id() {
  return std::to_string(xq_gettid());
}

// The prefix of a transport's lines: thread id ":" name " (kind address:port) : ".
std::string transport_prefix(const xq_tcp_params& params, const char* kind) {
  return thread_id() + ":" + xq_tcp_name(params) + " (" + kind + " " + params.address + ":" +
         std::to_string(params.port) + ") : ";
}

const char* kind_of(const xq_tcp& transport) {
  return transport.is_client() ? "tcp-client" : "tcp-server";
}

}  // namespace

// ---- Names and keys -----------------------------------------------------------------------------
std::string xq_tcp_name(const xq_tcp_params& params) {
  std::string name;
  try {
    if (params.factory != nullptr) name = params.factory->name();
    if (params.blocker != nullptr) name += params.blocker->lock_text();
  } catch (...) {
  }
  return name;
}

std::string xq_tcp_hold_key(const xq_tcp_params& params) {
  return xq_tcp_name(params) + ":" + params.address + ":" + std::to_string(params.port);
}

// ---- xq_tcp
// ---------------------------------------------------------------------------------------
xq_tcp::xq_tcp(xq_thread_registry& threads) : threads_(threads) {}

xq_tcp::~xq_tcp() = default;

void xq_tcp::start(const xq_tcp_params& params) {
  if (params.factory == nullptr) return;
  {
    xq_mutex_guard guard(mutex_);
    if (stop_flag_ == 0) return;
    stop_flag_ = 0;
    restart_flag_ = 0;
    params_ = params;
    params_.hold_key = xq_tcp_hold_key(params);
  }
  if (launch()) return;
  // Nothing runs the transport: it counts as stopped again, or every later start would be
  // ignored as if it were running.
  {
    xq_mutex_guard guard(mutex_);
    stop_flag_ = 1;
  }
  xq_log_main().err(transport_prefix(params_, kind_of(*this)) + "ошибка создания потока");
}

void xq_tcp::stop() {
  xq_mutex_guard guard(mutex_);
  stop_flag_ = 1;
}

void xq_tcp::restart() {
  xq_mutex_guard guard(mutex_);
  restart_flag_ = 1;
  ++restarts_;
}

bool xq_tcp::stopped() const {
  xq_mutex_guard guard(mutex_);
  return stop_flag_ != 0;
}

uint32_t xq_tcp::restart_count() const {
  xq_mutex_guard guard(mutex_);
  return restarts_;
}

bool xq_tcp::end_requested(uint32_t since) const {
  xq_mutex_guard guard(mutex_);
  return stop_flag_ != 0 || restarts_ != since;
}

void xq_tcp::connection_enter() {
  xq_mutex_guard guard(mutex_);
  ++live_;
}

void xq_tcp::connection_leave() {
  xq_mutex_guard guard(mutex_);
  --live_;
}

int32_t xq_tcp::connections() const {
  xq_mutex_guard guard(mutex_);
  return live_;
}

bool xq_tcp::take_restart_flag() {
  xq_mutex_guard guard(mutex_);
  const bool was = restart_flag_ != 0;
  restart_flag_ = 0;
  return was;
}

// ---- Server
// -----------------------------------------------------------------------------------------
xq_tcp_server::xq_tcp_server(xq_thread_registry& threads) : xq_tcp(threads) {}

bool xq_tcp_server::launch() {
  return threads_.start(&xq_tcp_server::thread_main, this);
}

void* xq_tcp_server::thread_main(void* self) {
  auto* server = static_cast<xq_tcp_server*>(self);
  xq_thread_registry& threads = server->threads_;
  xq_tcp_thread_guard(transport_prefix(server->params_, "tcp-server"),
                      [server] { server->listen_thread(); });
  threads.thread_exit();
}

namespace {

// Serves one socket of a server (accepted, or taken from the cache with its state): asks the
// factory for a parser and gives the socket a connection thread. Takes the socket and the state
// over. since: the restart count read before the server last took its restart flag.
void serve(xq_tcp& server, int sock, xq_buf_parser::t_work_info* info, uint32_t since,
           xq_tcp_note& note) {
  const xq_tcp_params& params = server.params();
  std::string address;
  int port = 0;
  xq_socket_peer(sock, address, port);
  note.mes("соединение " + address + ":" + std::to_string(port));
  xq_buf_parser* parser = create_parser(params, address, note);
  if (parser == nullptr) {
    close(sock);
    note.err("отказ обработки соединения");
    delete info;
    return;
  }
  const int taken = adopt(*parser, info, note);
  delete info;
  if (taken == 0) {
    close(sock);
    drop_parser(parser);
    return;
  }
  if (!xq_tcp_canal::start_thread(sock, server, parser, params.dump, since)) {
    note.err("ошибка создания потока соединения");
  }
}

// Takes every parked connection of the key, oldest first: serves it again with hold 1 on a plain
// transport, else closes it. A TLS transport cannot continue a parked stream (TLS connections
// are never parked; what it finds under its key is a plain stream of an earlier configuration).
void take_cached(xq_tcp& server, xq_tcp_note& note) {
  const xq_tcp_params& params = server.params();
  const uint32_t since = server.restart_count();
  for (;;) {
    xq_tcp_sock_hold::t_entry entry = xq_tcp_sock_hold::take(params.hold_key);
    if (entry.sock < 0) return;
    if (params.sock_hold == 1 && params.tls == nullptr) {
      note.mes("соединение из кеша");
      serve(server, entry.sock, entry.info, since, note);
    } else {
      close(entry.sock);
      note.mes("завершение соединения из кеша");
      delete entry.info;
    }
  }
}

// The listening socket of one accept loop: shut down and closed when the loop is left, also
// when component code called in the loop (the blocker) throws.
class listener {
public:
  explicit listener(int fd) : fd_(fd) {}
  ~listener() { close_now(); }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// The listening socket, or -1 (logged once).
int open_listener(const xq_tcp_params& params, xq_tcp_note& note) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    note.err_once("ошибка socket() - " + xq_strerror(errno));
    return -1;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    note.err_once("ошибка setsockopt(SO_REUSEADDR) - " + xq_strerror(errno));
    close(fd);
    return -1;
  }
  sockaddr_in address;
  if (!make_address(params.address, params.port, address)) {
    note.err_once("ошибка bind() - " + xq_strerror(EINVAL));
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    note.err_once("ошибка bind() - " + xq_strerror(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, k_listen_backlog) != 0) {
    note.err_once("ошибка listen() - " + xq_strerror(errno));
    close(fd);
    return -1;
  }
  note.mes_once("--- СТАРТ ---------------------");
  return fd;
}

}  // namespace

void xq_tcp_server::listen_thread() {
  const xq_tcp_params& params = params_;
  const std::string name = xq_tcp_name(params);
  threads_.thread_enter(name + ":" + std::to_string(params.port));
  xq_tcp_note note(params.factory->log(), thread_id() + ":" + name + " (tcp-server " +
                                              params.address + ":" + std::to_string(params.port) +
                                              ") : ");

  if (params.start_pause > 0) {
    note.mes("старт-пауза " + std::to_string(params.start_pause) + " сек");
    if (xq_wait_flag(mutex_, stop_flag_, params.start_pause, k_pause_step_ms) != 0) return;
  }

  take_cached(*this, note);
  for (;;) {
    // A locked blocker keeps the server from listening at all.
    if (params.blocker != nullptr && params.blocker->is_locked()) {
      note.mes_once("заблокирован (server1)");
      if (stopped()) return;
      take_restart_flag();
      xq_sleep_ms(k_accept_wait_ms);
      continue;
    }

    listener listening(open_listener(params, note));
    const int fd = listening.fd();
    bool restarted = false;
    while (fd >= 0) {
      short revents = 0;
      const int r = xq_poll_one(fd, POLLIN, k_accept_wait_ms, revents);
      // Read before the flag is taken: a restart requested from here on changes the count and
      // so reaches the connection made below.
      const uint32_t since = restart_count();
      if (stopped()) {
        note.mes_once("--- СТОП ---------------------");
        break;
      }
      if (take_restart_flag()) {
        restarted = true;
        note.mes_once("--- СТОП ---------------------");
        break;
      }
      if (params.blocker != nullptr && params.blocker->is_locked()) {
        note.mes("заблокирован (server2)");
        note.mes_once("--- СТОП ---------------------");
        break;
      }
      if (r < 0) {
        note.err_once("ошибка accept select() - " + xq_strerror(errno));
        continue;
      }
      if (r == 0) continue;
      const int sock = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        note.err_once("ошибка accept() - " + xq_strerror(errno));
        continue;
      }
      const int on = 1;
      if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        note.err_once("ошибка setsockopt(SO_KEEPALIVE) - " + xq_strerror(errno));
        close(sock);
        continue;
      }
      send_at_once(sock);
      const int flags = fcntl(sock, F_GETFL, 0);
      if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        note.err_once("ошибка O_NONBLOCK - " + xq_strerror(errno));
      }
      serve(*this, sock, nullptr, since, note);
    }
    listening.close_now();
    if (stopped()) return;
    if (restarted) {
      // Listen again: first let the connections of before the restart end (they park or close
      // their sockets), then take back what they parked under this key, as at the start.
      while (connections() > 0) {
        if (stopped()) return;
        xq_sleep_ms(k_accept_wait_ms);
      }
      xq_sleep_ms(k_relisten_ms);
      if (stopped()) return;
      take_cached(*this, note);
      continue;
    }
    xq_sleep_ms(k_relisten_ms);
  }
}

// ---- Client
// -----------------------------------------------------------------------------------------
xq_tcp_client::xq_tcp_client(xq_thread_registry& threads) : xq_tcp(threads) {}

bool xq_tcp_client::launch() {
  if (params_.own_thread != 0) return threads_.start(&xq_tcp_client::thread_main, this);
  connect_loop();
  return true;
}

void* xq_tcp_client::thread_main(void* self) {
  auto* client = static_cast<xq_tcp_client*>(self);
  xq_thread_registry& threads = client->threads_;
  xq_tcp_thread_guard(transport_prefix(client->params_, "tcp-client"),
                      [client] { client->connect_loop(); });
  threads.thread_exit();
}

namespace {

// A plain client with hold 1 continues a cached connection; any other closes what it finds.
bool continues_cached(const xq_tcp_params& params) {
  return params.sock_hold == 1 && params.tls == nullptr;
}

// The cached connection the client has taken and not yet used. However the loop ends with one
// still held (a stop or a single attempt that never reached the attempt that would use it, or
// component code that throws), it goes where that attempt would have sent it: a client that
// continues cached connections parks it again under its key, so that the next transport of the
// key still finds the peer's link; any other closes it. Without this every such end loses a
// descriptor for the life of the process.
class held_connection {
public:
  explicit held_connection(const xq_tcp_params& params) : params_(params) {}
  ~held_connection() { release(); }
  held_connection(const held_connection&) = delete;
  held_connection& operator=(const held_connection&) = delete;

  bool empty() const { return sock_ < 0; }
  // Takes the oldest connection parked under the key, when none is held yet.
  void take() {
    if (!empty()) return;
    const xq_tcp_sock_hold::t_entry entry = xq_tcp_sock_hold::take(params_.hold_key);
    sock_ = entry.sock;
    info_ = entry.info;
  }
  // The held connection for the caller to use or close; nothing is held afterwards.
  xq_tcp_sock_hold::t_entry hand_over() {
    xq_tcp_sock_hold::t_entry entry;
    entry.sock = sock_;
    entry.info = info_;
    sock_ = -1;
    info_ = nullptr;
    return entry;
  }
  void close_now() {
    if (sock_ >= 0) close(sock_);
    delete info_;
    sock_ = -1;
    info_ = nullptr;
  }
  void release() {
    if (empty()) return;
    if (continues_cached(params_)) {
      try {
        xq_tcp_sock_hold::insert(params_.hold_key, sock_, info_);
        sock_ = -1;
        info_ = nullptr;
        return;
      } catch (...) {
        // The cache could not take it (out of memory): closed below rather than lost.
      }
    }
    close_now();
  }

private:
  const xq_tcp_params& params_;
  int sock_ = -1;
  xq_buf_parser::t_work_info* info_ = nullptr;
};

// One connect to the address and port: the connected socket, or -1 (logged once). Checks the
// transport's flags while it waits; restarts counts from the attempt's start.
int connect_to(xq_tcp& client, const std::string& address, uint32_t restarts, xq_tcp_note& note) {
  const xq_tcp_params& params = client.params();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    note.err_once("ошибка socket() - " + xq_strerror(errno));
    return -1;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    note.err_once("ошибка setsockopt(SO_KEEPALIVE) - " + xq_strerror(errno));
    close(fd);
    return -1;
  }
  send_at_once(fd);
  bool non_blocking = true;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    note.err_once("ошибка O_NONBLOCK - " + xq_strerror(errno));
    non_blocking = false;
  }
  sockaddr_in target;
  if (!make_address(address, params.port, target) || address.empty()) {
    close(fd);
    note.err_once("ошибка connect() - " + xq_strerror(EINVAL));
    return -1;
  }
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (r != 0 && errno == EINTR && !non_blocking);
  if (r != 0 && !(non_blocking && (errno == EINPROGRESS || errno == EINTR))) {
    close(fd);
    note.err_once("ошибка connect() - " + xq_strerror(errno));
    return -1;
  }
  if (non_blocking) {
    int steps = 0;
    for (;;) {
      short revents = 0;
      const int w = xq_poll_one(fd, POLLOUT, k_connect_step_ms, revents);
      if (w < 0) {
        note.err_once("ошибка connect select() - " + xq_strerror(errno));
        break;
      }
      if (w > 0) break;
      if (client.end_requested(restarts)) {
        close(fd);
        return -1;
      }
      if (++steps >= k_connect_steps) {
        note.err_once("connect select() - timeout expired");
        close(fd);
        return -1;
      }
    }
  }
  int result = 0;
  socklen_t len = sizeof result;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len) != 0) {
    note.err_once("connect getsockopt(): failed - " + xq_strerror(errno));
    close(fd);
    return -1;
  }
  if (result != 0) {
    close(fd);
    note.err_once("connect getsockopt(): не удалось соединиться с сервером - " +
                  xq_strerror(result));
    return -1;
  }
  note.mes("соединение создано");
  return fd;
}

}  // namespace

void xq_tcp_client::connect_loop() {
  const xq_tcp_params& params = params_;
  const std::string name = xq_tcp_name(params);
  const std::string thread_name = name + ":" + std::to_string(params.port);
  if (params.own_thread != 0) {
    threads_.thread_enter(thread_name);
  } else {
    xq_thread_name_set(thread_name);
  }
  const std::string head = thread_id() + ":" + name + " (tcp-client ";
  const std::string tail = ":" + std::to_string(params.port) + ") : ";
  xq_tcp_note note(params.factory->log(), head + params.address + tail);

  if (params.start_pause > 0) {
    note.mes("старт-пауза " + std::to_string(params.start_pause) + " сек");
    if (xq_wait_flag(mutex_, stop_flag_, params.start_pause, k_pause_step_ms) != 0) return;
  }
  note.mes("--- СТАРТ ---------------------");

  held_connection cached(params);
  cached.take();

  std::vector<std::string> parts;
  xq_split(params.address, parts, ",", true);
  std::vector<std::string> addresses;
  for (std::string& part : parts) {
    xq_trim(part, " ");
    if (!part.empty()) addresses.push_back(part);
  }
  if (addresses.empty()) {
    note.err("нет адреса");
    cached.close_now();
    return;
  }

  for (size_t attempt = 0;; ++attempt) {
    // Without an own thread the transport makes one attempt, whatever its outcome.
    if (attempt > 0 && params.own_thread == 0) break;
    const std::string& address = addresses[attempt % addresses.size()];
    note.set_prefix(head + address + tail);
    if (stopped()) break;
    // Read before the flag is taken, so a restart requested while this attempt connects still
    // ends the connection it makes.
    const uint32_t restarts = restart_count();
    if (take_restart_flag()) {
      // The connection that just ended on the restart may have parked its socket: it is taken
      // back (or closed, as hold asks) like a connection parked before a start.
      cached.take();
    }
    if (attempt > 0) xq_sleep_ms(k_attempt_gap_ms);
    if (params.blocker != nullptr && params.blocker->is_locked()) {
      note.mes_once("lock (client)");
      continue;
    }
    if (params.initializer != nullptr) {
      bool ready = false;
      try {
        ready = params.initializer->run_init(params.factory->log());
      } catch (...) {
        ready = false;
      }
      if (!ready) continue;
    }

    int sock = -1;
    xq_buf_parser::t_work_info* info = nullptr;
    bool from_cache = false;
    if (!cached.empty()) {
      if (continues_cached(params)) {
        const xq_tcp_sock_hold::t_entry entry = cached.hand_over();
        note.mes("соединение из кеша");
        sock = entry.sock;
        info = entry.info;
        from_cache = true;
      } else {
        cached.close_now();
        note.mes("завершение соединения из кеша");
        xq_sleep_ms(k_cache_close_ms);
      }
    }
    if (sock < 0) sock = connect_to(*this, address, restarts, note);
    if (sock < 0) continue;

    xq_buf_parser* parser = create_parser(params, params.address, note);
    if (from_cache && parser != nullptr && adopt(*parser, info, note) == 0) {
      close(sock);
      drop_parser(parser);
      delete info;
      continue;
    }
    delete info;
    if (parser == nullptr) {
      close(sock);
      note.err_once("отказ обработки соединения");
      continue;
    }
    {
      xq_tcp_canal canal(sock, *this, parser, params.dump, restarts);
      canal.run();
    }
  }
  note.mes("--- СТОП ---------------------");
}

// ---- Connection cache
// -----------------------------------------------------------------------------
xq_tcp_sock_hold& xq_tcp_sock_hold::instance() {
  // Made on first use, so that transports started from other static initialisers find it.
  static xq_tcp_sock_hold cache;
  return cache;
}

xq_tcp_sock_hold::~xq_tcp_sock_hold() {
  clear_all();
}

void xq_tcp_sock_hold::insert(const std::string& key, int sock, xq_buf_parser::t_work_info* info) {
  xq_tcp_sock_hold& cache = instance();
  xq_mutex_guard guard(cache.lock_);
  // A multimap keeps equal keys in insertion order when inserted at the upper bound.
  cache.entries_.insert(cache.entries_.upper_bound(key), {key, t_entry{sock, info}});
}

xq_tcp_sock_hold::t_entry xq_tcp_sock_hold::take(const std::string& key) {
  xq_tcp_sock_hold& cache = instance();
  xq_mutex_guard guard(cache.lock_);
  auto it = cache.entries_.find(key);
  if (it == cache.entries_.end()) return t_entry{};
  t_entry entry = it->second;
  cache.entries_.erase(it);
  return entry;
}

void xq_tcp_sock_hold::clear() {
  instance().clear_all();
}

void xq_tcp_sock_hold::clear_all() {
  xq_mutex_guard guard(lock_);
  for (auto& kv : entries_) {
    if (kv.second.sock >= 0) close(kv.second.sock);
    delete kv.second.info;
  }
  entries_.clear();
}

}  // namespace xqKIT
