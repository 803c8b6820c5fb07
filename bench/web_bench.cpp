// The latency of one public-file GET on the web server (plain HTTP over loopback, a new TCP
// connection per request, the whole answer read) while 20 wrong-password logins over the
// "tm_login" websocket sub-protocol wait out their refusal delay, against the same GET with no
// login in flight. A refused login's reply waits in the server's pending list, so the logins
// in flight should cost the GET next to nothing (a ratio close to 1).
//
// The logins come from a thread of the benchmark with a minimal websocket client of its own
// over raw sockets: the opening handshake asking for the sub-protocol, one masked text frame,
// then the answer frame. Every answered connection is closed and replaced at once by a new
// one, so that 20 refusals are always pending.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"

namespace {

constexpr int k_logins_in_flight = 20;
constexpr int k_io_ms = 5000;  // the longest wait for any one read or write

int64_t now_ms() { return xqKIT::xq_tick() / 1000000; }

// Sends the whole text; false on an error.
bool send_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Appends what one read within ms brings; false on the peer's end, an error or a time-out.
bool read_some(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char buf[16384];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One GET of path on a new connection, the whole answer read (headers, then Content-Length
// bytes of body, or up to the server's end when it gives no length). The body; empty when the
// answer is not a 200 or is cut short.
std::string http_get(int port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::string();
  std::string got;
  std::string body;
  if (send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos && read_some(fd, got, k_io_ms)) {
    }
    if (head_end != std::string::npos && got.compare(0, 12, "HTTP/1.1 200") == 0) {
      const std::string head = got.substr(0, head_end + 2);
      long long length = -1;
      for (const char* key : {"\r\ncontent-length:", "\r\nContent-Length:"}) {
        const size_t at = head.find(key);
        if (at != std::string::npos) length = std::atoll(head.c_str() + at + std::strlen(key));
      }
      const size_t start = head_end + 4;
      if (length >= 0) {
        while (got.size() - start < static_cast<size_t>(length) && read_some(fd, got, k_io_ms)) {
        }
        if (got.size() - start >= static_cast<size_t>(length))
          body = got.substr(start, static_cast<size_t>(length));
      } else {
        while (read_some(fd, got, k_io_ms)) {
        }
        body = got.substr(start);
      }
    }
  }
  close(fd);
  return body;
}

std::string base64(const unsigned char* data, size_t len) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < len; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < len ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < len ? data[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(d[(v >> 18) & 63]);
    out.push_back(d[(v >> 12) & 63]);
    out.push_back(i + 1 < len ? d[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < len ? d[v & 63] : '=');
  }
  return out;
}

// A masked text frame from the client (final, opcode 1) carrying text.
std::string client_text_frame(const std::string& text, std::mt19937& random) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  const size_t n = text.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((n >> 8) & 0xFF));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    const uint64_t n64 = n;
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n64 >> s) & 0xFF));
  }
  unsigned char mask[4];
  for (unsigned char& m : mask) m = static_cast<unsigned char>(random() & 0xFF);
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(text[i] ^ mask[i & 3]));
  return f;
}

// The payload of the first whole server frame at the start of data (unmasked from the
// server); false while data holds less than a whole frame.
bool server_frame(const std::string& data, std::string& payload) {
  if (data.size() < 2) return false;
  const unsigned char b1 = static_cast<unsigned char>(data[1]);
  uint64_t n = b1 & 0x7F;
  size_t at = 2;
  if (n == 126) {
    if (data.size() < 4) return false;
    n = (uint64_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
    at = 4;
  } else if (n == 127) {
    if (data.size() < 10) return false;
    n = 0;
    for (size_t i = 2; i < 10; ++i) n = (n << 8) | static_cast<unsigned char>(data[i]);
    at = 10;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  const bool masked = (b1 & 0x80) != 0;
  if (masked) {
    if (data.size() < at + 4) return false;
    std::memcpy(mask, data.data() + at, 4);
    at += 4;
  }
  if (n > data.size() - at) return false;
  payload = data.substr(at, static_cast<size_t>(n));
  if (masked)
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  return true;
}

// One login connection of the driver: open (handshake done, login frame sent) and waiting
// for its answer.
struct login_connection {
  int fd = -1;
  int64_t sent_ms = 0;
  std::string in;  // what came after the handshake answer
};

// Keeps k_logins_in_flight wrong-password logins pending on the server from a thread of its
// own until stopped; counts the refusals and the shortest hold-back seen.
class login_driver {
public:
  login_driver(int port, std::string message) : port_(port), message_(std::move(message)) {}
  ~login_driver() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> opened{0};
  std::atomic<int> refused{0};
  std::atomic<int> failures{0};
  std::atomic<int64_t> shortest_ms{INT64_MAX};

private:
  // Connects, does the opening handshake with the sub-protocol and sends the login; false on
  // any failure (the connection is closed).
  bool open_one(login_connection& c) {
    c = login_connection();
    c.fd = connect_loopback(port_);
    if (c.fd < 0) return false;
    unsigned char key[16];
    for (unsigned char& k : key) k = static_cast<unsigned char>(random_() & 0xFF);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64(key, 16) +
        "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: tm_login\r\n\r\n";
    std::string got;
    size_t end = std::string::npos;
    if (send_all(c.fd, request)) {
      while ((end = got.find("\r\n\r\n")) == std::string::npos && read_some(c.fd, got, k_io_ms)) {
      }
    }
    if (end == std::string::npos || got.compare(0, 12, "HTTP/1.1 101") != 0 ||
        !send_all(c.fd, client_text_frame(message_, random_))) {
      close(c.fd);
      c.fd = -1;
      return false;
    }
    c.in = got.substr(end + 4);
    c.sent_ms = now_ms();
    ++opened;
    return true;
  }

  // The connection's answer is here (or it ended): counts it, closes it.
  void answered(login_connection& c, bool whole) {
    std::string payload;
    if (whole && server_frame(c.in, payload) && payload.find("loginmess=") != std::string::npos) {
      ++refused;
      const int64_t held = now_ms() - c.sent_ms;
      if (held < shortest_ms) shortest_ms = held;
    } else {
      ++failures;
    }
    close(c.fd);
    c.fd = -1;
  }

  void run() {
    std::vector<login_connection> conns(k_logins_in_flight);
    for (login_connection& c : conns)
      if (!open_one(c)) ++failures;
    std::vector<pollfd> polls(conns.size());
    while (!stop_) {
      for (size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd < 0 && !open_one(conns[i])) ++failures;
        polls[i] = pollfd{conns[i].fd, POLLIN, 0};
      }
      if (poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (size_t i = 0; i < conns.size(); ++i) {
        login_connection& c = conns[i];
        if (c.fd < 0 || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::string payload;
        const bool more = read_some(c.fd, c.in, 0);
        if (server_frame(c.in, payload))
          answered(c, true);
        else if (!more)
          answered(c, false);
      }
    }
    for (login_connection& c : conns)
      if (c.fd >= 0) close(c.fd);
  }

  const int port_;
  const std::string message_;
  std::mt19937 random_{12345};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The web server on a loopback port in a sandboxed installation: the web client's files and
// one user, "admin", with a password.
class web_world {
public:
  web_world() {
    const std::string html = path_html_dir();
    std::string script = "// hashing of the login form\n";
    while (script.size() < 4000) script += "function f" + std::to_string(script.size()) + "(x) { return x + 1; }\n";
    body = script;
    xqKIT::xq_dir_force(html + "xq/");
    xqKIT::xq_file_write_str(html + "login.html", "LOGIN PAGE", false);
    xqKIT::xq_file_write_str(html + "xq/xq_hash.js", script, false);
    xqKIT::xq_file_write_str(
        path_users_xml(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
        "<user a=\"1\" n=\"admin\"></user>\r\n<group n=\"admin\"></group>\r\n</MAIN>",
        false);
    tm_users_buff& users = tm_users_buff::instance();
    users.load(false);
    ok = users.set_password("admin", xqKIT::xq_sha256_hex_std("pw_adminadmin")) == 1;
    port = tm_test::free_port();
    tm_ws_listen_override("127.0.0.1", port);
    xqKIT::xq_cfg cfg(path_all_cfg());
    cfg.set_str("HTTP_ADDR", "127.0.0.1");
    cfg.set_int("HTTP_PORT", port);
    cfg.set_int("HTTP_SSL", 0);
    cfg.set_int("HTTP_WSLOG", 0);
    cfg.save();
    ws.reset(new tm_ws(nullptr, &group, nullptr));
    ws->start();
    const int fd = tm_test::connect_to(port, 10000);
    if (fd < 0) ok = false;
    else close(fd);
  }
  ~web_world() {
    ws->stop();
    ws.reset();
    tm_ws_listen_override(std::string(), 0);
  }

  // A wrong-password login of admin.
  static std::string wrong_login() {
    return "user=admin\nhash=" + xqKIT::xq_sha256_hex_std("wrongadmin") + "\nclient=0";
  }

  tm_test::installation inst;
  xqKIT::xq_thread_registry group{50};
  std::unique_ptr<tm_ws> ws;
  std::string body;
  int port = 0;
  bool ok = false;
};

void get_loop(benchmark::State& state, web_world& world) {
  int64_t bad = 0;
  for (auto _ : state) {
    const std::string got = http_get(world.port, "/xq/xq_hash.js");
    if (got.size() != world.body.size()) ++bad;
    benchmark::DoNotOptimize(got.data());
  }
  if (bad != 0) state.SkipWithError("a GET did not bring the whole file");
}

void get_during_logins_ours(benchmark::State& state) {
  web_world world;
  if (!world.ok) {
    state.SkipWithError("the web server did not start");
    return;
  }
  login_driver logins(world.port, web_world::wrong_login());
  logins.start();
  const int64_t until = now_ms() + 10000;
  while (world.ws->pending_count() < static_cast<size_t>(k_logins_in_flight) && now_ms() < until)
    usleep(1000);
  if (world.ws->pending_count() < static_cast<size_t>(k_logins_in_flight)) {
    logins.stop();
    state.SkipWithError("the logins are not pending");
    return;
  }
  get_loop(state, world);
  const size_t pending = world.ws->pending_count();
  logins.stop();
  state.counters["pending_end"] = static_cast<double>(pending);
  state.counters["refusals"] = logins.refused.load();
  state.counters["login_fail"] = logins.failures.load();
  const int64_t shortest = logins.shortest_ms.load();
  state.counters["min_hold_ms"] = shortest == INT64_MAX ? 0.0 : static_cast<double>(shortest);
  if (shortest != INT64_MAX && shortest < tm_users_buff::k_refusal_delay_ms)
    state.SkipWithError("a refusal came back before its delay");
}

void get_during_logins_baseline(benchmark::State& state) {
  web_world world;
  if (!world.ok) {
    state.SkipWithError("the web server did not start");
    return;
  }
  get_loop(state, world);
}

// At least 3 s per case so that every login connection is answered and replaced while the
// GETs run.
BENCHMARK(get_during_logins_baseline)
    ->Name("get_during_logins/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK(get_during_logins_ours)
    ->Name("get_during_logins/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

}  // namespace
