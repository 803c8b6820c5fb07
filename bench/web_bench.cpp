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

#include "bench/bench_raw_ws.h"
#include "bench/bench_web_server.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "testkit/installation.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"

namespace {

using tm_bench::client_text_frame;
using tm_bench::connect_loopback;
using tm_bench::read_some;
using tm_bench::send_all;
using tm_bench::server_frame;

constexpr int k_logins_in_flight = 20;
constexpr int k_io_ms = 5000;  // the longest wait for any one read or write

int64_t now_ms() { return xqKIT::xq_tick() / 1000000; }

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
    c.fd = tm_bench::ws_open(port_, "tm_login", random_, c.in, k_io_ms);
    if (c.fd < 0) return false;
    if (!send_all(c.fd, client_text_frame(message_, random_))) {
      close(c.fd);
      c.fd = -1;
      return false;
    }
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
    tm_users_buff& users = tm_bench::load_admin_user();
    ok = users.set_password("admin", xqKIT::xq_sha256_hex_std("pw_adminadmin")) == 1;
    if (!web.start(nullptr, group)) ok = false;
  }

  // A wrong-password login of admin.
  static std::string wrong_login() {
    return "user=admin\nhash=" + xqKIT::xq_sha256_hex_std("wrongadmin") + "\nclient=0";
  }

  tm_test::installation inst;
  xqKIT::xq_thread_registry group{50};
  tm_bench::web_server web;
  std::string body;
  bool ok = false;
};

void get_loop(benchmark::State& state, web_world& world) {
  int64_t bad = 0;
  for (auto _ : state) {
    const std::string got = http_get(world.web.port, "/xq/xq_hash.js");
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
  login_driver logins(world.web.port, web_world::wrong_login());
  logins.start();
  const int64_t until = now_ms() + 10000;
  while (world.web.ws->pending_count() < static_cast<size_t>(k_logins_in_flight) && now_ms() < until)
    usleep(1000);
  if (world.web.ws->pending_count() < static_cast<size_t>(k_logins_in_flight)) {
    logins.stop();
    state.SkipWithError("the logins are not pending");
    return;
  }
  get_loop(state, world);
  const size_t pending = world.web.ws->pending_count();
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
