// The live data sub-protocol "tm_data" under load: 50 data connections of one session watch a
// signal buffer of 2000 measurements (two decimals) whose engine runs on its own threads. Each
// client sends the session id with "*#", then {"OK":1} after every message it receives (the
// pacing of the web client), so each connection has one reply in flight at a time.
//
// data_throughput/tm_data: a feeder thread changes every signal every feed_ms, faster than the
// replies can carry them, so every reply is full. Counted: the value items the clients receive
// per second in all (items other than "(dt)", "(T)", "(D)", "*", "(S)", "(R)"), replies per
// second, value items and characters per reply. news_step_ms is the step of the engine's NEWS
// thread (500: the application's default; 10: the engine hands changes over at once, so the
// web server alone sets the pace). With feed_ms 10 every signal changes in every calculation
// cycle (100 ms), so every connection takes 2000 changes per cycle from the engine; with 200
// every second cycle, half of them.
//
// data_throughput/raw_lws: the baseline. A bare libwebsockets server with one sub-protocol that
// answers the first message with a small object and every "OK" with one pre-encoded reply of
// the size and item count measured for ours (the last "tm_data" case run; a reply of 200 items
// and 3500 characters when none ran), to the same 50 clients. Its counters
// ours_per_raw_<news_step_ms>_<feed_ms>_<cycle_ms> are ours over raw value items per second for
// each case of ours that ran (the aim is 0.7 or more). With the default 100 ms cycle a connection
// can take at most 2000 x 10 distinct changes a second (only the newest value of a name waits),
// less than the baseline sends, so those cases measure the supply; with cycle_ms 10 every
// signal changes ten times as often and the web server alone sets the pace.
//
// data_latency/tm_data: 500 changes per second in all (5 signals every 10 ms, in turn), each
// value a serial number whose hand-over time (put_values) is kept; every client stamps the
// time a reply brought the value. Counted: the 50th, 95th and 99th percentile and the largest
// delay in ms over every value every client received, with the NEWS step as the argument.
//
// The clients are libwebsockets clients on one service thread of the benchmark. Each case runs
// one measured window of a few seconds after the clients have taken the first snapshot of all
// signals. client_cpu (and server_cpu for the baseline) is the share of one core the service
// thread used in the window: near 1 the clients set the pace, and the baseline's figure is
// then a lower bound of what the bare server can do. process_cpu is the whole process's use in
// cores; worker_cpu and news_cpu the share of one core of the "tm_data" worker and of the
// engine's NEWS thread. Nothing here asserts a speed.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_web_server.h"
#include "bench/bench_ws_client.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_sig.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_sessions.h"

namespace {

constexpr int k_signals = 2000;
constexpr int k_clients = 50;
constexpr double k_window_s = 3.0;       // the measured window of every case
constexpr int k_snapshot_wait_ms = 20000;  // the longest wait for the first snapshot
const char* const k_ok = "{\"OK\":1}";

int64_t tick_ns() { return xqKIT::xq_tick(); }

int64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The processor time (ns) the threads of this process whose name starts with prefix have used
// (from /proc: user and system time in clock ticks); -1 when /proc cannot be read.
int64_t threads_cpu_ns(const char* prefix) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  const long hz = sysconf(_SC_CLK_TCK);
  int64_t ticks = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    char comm[64] = {0};
    if (FILE* f = std::fopen((task + "/comm").c_str(), "re")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
      std::fclose(f);
    }
    if (std::strncmp(comm, prefix, std::strlen(prefix)) != 0) continue;
    char stat[1024] = {0};
    if (FILE* f = std::fopen((task + "/stat").c_str(), "re")) {
      if (std::fgets(stat, sizeof stat, f) == nullptr) stat[0] = '\0';
      std::fclose(f);
    }
    // The fields after the name in parentheses: state is the 3rd, utime the 14th, stime the
    // 15th of the whole line.
    const char* p = std::strrchr(stat, ')');
    if (p == nullptr) continue;
    long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lld %lld", &utime,
                    &stime) == 2)
      ticks += utime + stime;
  }
  closedir(d);
  return hz > 0 ? ticks * (1000000000 / hz) : -1;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string signal_name(int i) { return "V" + std::to_string(i / 100) + "_S" + std::to_string(i % 100); }

// The items that carry no value: the time stamps, the acknowledgement list, the redundancy
// state and link.
bool is_service_item(const tm_bench::ws_reply_item& item) {
  if (item.first_len == 1) return item.first[0] == '*';
  if (item.first_len == 0 || item.first[0] != '(') return false;
  return item.first_is("(dt)", 4) || item.first_is("(T)", 3) || item.first_is("(D)", 3) ||
         item.first_is("(S)", 3) || item.first_is("(R)", 3);
}

// What the clients received, counted on their service thread; read by the benchmark thread.
class reply_counts {
public:
  reply_counts() : per_connection_(new std::atomic<int64_t>[k_clients]) {
    for (int i = 0; i < k_clients; ++i) per_connection_[i] = 0;
  }

  // A value item: the raw text of its value, with the time the reply was complete.
  using value_fn = std::function<void(const char*, size_t, int64_t)>;

  void on_message(int connection, const std::string& m, int64_t at_ns, const value_fn& fn) {
    if (!m.empty() && m[0] == '{') {
      ++objects;
      return;
    }
    int64_t n = 0;
    const bool whole = tm_bench::ws_reply_reader::read(
        m.data(), m.size(), [&](const tm_bench::ws_reply_item& item) {
          if (is_service_item(item)) return;
          ++n;
          if (fn) fn(item.second, item.second_len, at_ns);
        });
    if (!whole) ++unreadable;
    ++replies;
    chars += static_cast<int64_t>(m.size());
    items += n;
    if (connection >= 0 && connection < k_clients) per_connection_[connection] += n;
  }

  // The fewest value items any connection has received.
  int64_t fewest() const {
    int64_t low = INT64_MAX;
    for (int i = 0; i < k_clients; ++i) low = std::min(low, per_connection_[i].load());
    return low;
  }

  struct snapshot {
    int64_t replies, items, chars, at_ns;
  };
  snapshot take() const { return snapshot{replies.load(), items.load(), chars.load(), tick_ns()}; }

  std::atomic<int64_t> replies{0};
  std::atomic<int64_t> items{0};
  std::atomic<int64_t> chars{0};
  std::atomic<int64_t> objects{0};
  std::atomic<int64_t> unreadable{0};

private:
  std::unique_ptr<std::atomic<int64_t>[]> per_connection_;
};

// The web server over a running signal engine in a sandboxed installation, with the user
// "admin" and one open session of it.
class data_world {
public:
  // cycle_ms: the engine's calculation period (the application's default is 100 ms).
  explicit data_world(int news_step_ms, int cycle_ms = 100) {
    tm_users_buff& users = tm_bench::load_admin_user();
    if (users.set_password("admin", xqKIT::xq_sha256_hex_std("pw_adminadmin")) != 1) return;

    sigs.reserve(k_signals);
    for (int i = 0; i < k_signals; ++i) {
      sigs.emplace_back(new tm_sig());
      tm_sig* s = sigs.back().get();
      s->ident = signal_name(i);
      s->sigtp = sig_type_real;
      s->sigpr = 2;
      s->current = muDS{0.0, 0, 0, xqKIT::xq_time_ms()};
      s->pending = s->current;
      s->published = s->current;
      if (!buff.add_signal(s)) return;
    }
    buff.engine().set_thread_step_ms(news_step_ms);
    buff.cycle_period_us = cycle_ms * 1000;
    buff.start(0);

    if (!web.start(&buff, group)) return;
    session = tm_ws_sessions::instance().open("admin", "h", "bench");
    ok = true;
  }
  ~data_world() {
    web.stop();
    buff.stop();
    if (!session.empty()) tm_ws_sessions::instance().close(session, "bench");
  }
  data_world(const data_world&) = delete;
  data_world& operator=(const data_world&) = delete;

  tm_test::installation inst;
  xqKIT::xq_thread_registry group{50};
  std::vector<std::unique_ptr<tm_sig>> sigs;  // outlive the buffer
  tm_buff buff{nullptr, false, false};
  tm_bench::web_server web;
  std::string session;
  bool ok = false;
};

// Hands values to the engine's input queue from a thread of its own, one round every period_ms,
// until stopped.
class feeder {
public:
  // every_signal: each round changes all signals; otherwise each round changes the next
  // `per_round` signals to the next serial numbers, each stamped in put_ns before it goes in.
  feeder(data_world& w, int period_ms, bool every_signal, int per_round,
         std::atomic<int64_t>* put_ns, int64_t stamps)
      : w_(w), period_ms_(period_ms), every_(every_signal), per_round_(per_round),
        put_ns_(put_ns), stamps_(stamps) {}
  ~feeder() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int64_t> handed{0};  // updates handed in

private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    int64_t round = 0;
    int64_t serial = 0;
    int at = 0;
    while (!stop_) {
      ++round;
      const int64_t now = xqKIT::xq_time_ms();
      tm_upd_list list;
      if (every_) {
        for (int i = 0; i < k_signals; ++i) {
          const double v = static_cast<double>(round % 10000) + static_cast<double>(i % 100) / 100.0;
          push_update(list, w_.sigs[static_cast<size_t>(i)].get(), muDS{v, 0, 0, now});
        }
      } else {
        for (int k = 0; k < per_round_ && serial + 1 < stamps_; ++k) {
          ++serial;
          put_ns_[serial] = tick_ns();
          push_update(list, w_.sigs[static_cast<size_t>(at)].get(),
                      muDS{static_cast<double>(serial), 0, 0, now});
          at = (at + 1) % k_signals;
        }
      }
      handed += static_cast<int64_t>(list.size());
      w_.buff.put_values(list);
      next += std::chrono::milliseconds(period_ms_);
      std::this_thread::sleep_until(next);
    }
  }

  data_world& w_;
  const int period_ms_;
  const bool every_;
  const int per_round_;
  std::atomic<int64_t>* put_ns_;
  const int64_t stamps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the last "tm_data" throughput case measured, for the baseline's reply and ratio.
struct measured_reply {
  double items_per_reply = 0;
  double chars_per_reply = 0;
};
measured_reply g_last_reply;
std::map<std::string, double> g_ours_items_per_s;  // by "<NEWS step>_<feed period>_<cycle>"

// Waits until every client has received the first snapshot (at least one value item per
// signal); false after k_snapshot_wait_ms.
bool wait_snapshot(const reply_counts& counts) {
  const int64_t until = tick_ns() + int64_t{k_snapshot_wait_ms} * 1000000;
  while (tick_ns() < until) {
    if (counts.fewest() >= k_signals) return true;
    sleep_ms(10);
  }
  return false;
}

// One measured window; the counts at its start and end.
void measure_window(benchmark::State& state, const reply_counts& counts,
                    reply_counts::snapshot& from, reply_counts::snapshot& to) {
  for (auto _ : state) {
    from = counts.take();
    sleep_ms(static_cast<int>(k_window_s * 1000));
    to = counts.take();
    state.SetIterationTime(static_cast<double>(to.at_ns - from.at_ns) / 1e9);
  }
}

void set_rate_counters(benchmark::State& state, const reply_counts::snapshot& a,
                       const reply_counts::snapshot& b, double& items_per_s,
                       double& items_per_reply, double& chars_per_reply) {
  const double s = static_cast<double>(b.at_ns - a.at_ns) / 1e9;
  const double replies = static_cast<double>(b.replies - a.replies);
  const double items = static_cast<double>(b.items - a.items);
  items_per_s = s > 0 ? items / s : 0;
  items_per_reply = replies > 0 ? items / replies : 0;
  chars_per_reply = replies > 0 ? static_cast<double>(b.chars - a.chars) / replies : 0;
  state.counters["replies_per_s"] = s > 0 ? replies / s : 0;
  state.counters["items_per_reply"] = items_per_reply;
  state.counters["chars_per_reply"] = chars_per_reply;
}

// Starts the clients and waits until every one is open and has taken the first snapshot;
// false (the case skipped with the reason) when that does not happen.
bool start_clients(benchmark::State& state, tm_bench::ws_client_set& clients, reply_counts& counts) {
  clients.start();
  if (!clients.wait_open(10000)) {
    state.SkipWithError("the clients did not connect");
    return false;
  }
  if (!wait_snapshot(counts)) {
    state.SkipWithError("no snapshot came");
    return false;
  }
  return true;
}

void throughput_ours(benchmark::State& state) {
  const int step = static_cast<int>(state.range(0));
  const int feed_ms = static_cast<int>(state.range(1));
  const int cycle_ms = static_cast<int>(state.range(2));
  data_world world(step, cycle_ms);
  if (!world.ok) {
    state.SkipWithError("the web server did not start");
    return;
  }
  reply_counts counts;
  feeder feed(world, feed_ms, true, 0, nullptr, 0);
  tm_bench::ws_client_set clients(
      world.web.port, "tm_data", k_clients, world.session + "*#", k_ok,
      [&](int c, const std::string& m, int64_t at) { counts.on_message(c, m, at, nullptr); });
  if (!start_clients(state, clients, counts)) return;
  feed.start();
  sleep_ms(500);
  const int64_t handed0 = feed.handed.load();
  const int64_t client0 = clients.cpu_ns.load(), process0 = process_cpu_ns();
  const int64_t worker0 = threads_cpu_ns("tm_data"), news0 = threads_cpu_ns("NEWS");
  reply_counts::snapshot a{}, b{};
  measure_window(state, counts, a, b);
  const int64_t handed = feed.handed.load() - handed0;
  const double window_ns = static_cast<double>(b.at_ns - a.at_ns);
  state.counters["client_cpu"] = static_cast<double>(clients.cpu_ns.load() - client0) / window_ns;
  state.counters["process_cpu"] = static_cast<double>(process_cpu_ns() - process0) / window_ns;
  state.counters["worker_cpu"] = static_cast<double>(threads_cpu_ns("tm_data") - worker0) / window_ns;
  state.counters["news_cpu"] = static_cast<double>(threads_cpu_ns("NEWS") - news0) / window_ns;
  clients.stop();
  feed.stop();
  double items_per_s = 0;
  set_rate_counters(state, a, b, items_per_s, g_last_reply.items_per_reply,
                    g_last_reply.chars_per_reply);
  g_ours_items_per_s[std::to_string(step) + "_" + std::to_string(feed_ms) + "_" + std::to_string(cycle_ms)] =
      items_per_s;
  state.counters["changes_per_s"] = static_cast<double>(handed) * 1e9 / static_cast<double>(b.at_ns - a.at_ns);
  state.counters["unreadable"] = static_cast<double>(counts.unreadable.load());
  state.counters["client_fail"] = clients.failed.load();
  state.SetItemsProcessed(b.items - a.items);
  if (counts.unreadable.load() != 0) state.SkipWithError("a reply could not be read");
}

// ---- The baseline server ----------------------------------------------------------------------

// A bare libwebsockets server with one sub-protocol on loopback: the first message of a
// connection is answered with the greeting, every later message holding "OK" with the reply.
class raw_server {
public:
  raw_server(std::string greeting, std::string reply)
      : greeting_(std::move(greeting)), reply_(std::move(reply)) {
    area_.resize(LWS_PRE + std::max(greeting_.size(), reply_.size()));
  }
  ~raw_server() { stop(); }
  raw_server(const raw_server&) = delete;
  raw_server& operator=(const raw_server&) = delete;

  // Starts the service thread; false when the context could not be made.
  bool start() {
    port = tm_test::free_port();
    thread_ = std::thread([this] { run(); });
    while (state_.load() == 0) sleep_ms(1);
    return state_.load() == 1;
  }
  void stop() {
    stop_ = true;
    lws_context* c = context_.load();
    if (c != nullptr) lws_cancel_service(c);
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;

private:
  // Zeroed by the library for every connection.
  struct connection {
    int greeted;
    int greeting_due;
    int replies_due;
    int ok_seen;
  };

  bool send(lws* wsi, const std::string& text) {
    std::memcpy(area_.data() + LWS_PRE, text.data(), text.size());
    return lws_write(wsi, area_.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) >=
           static_cast<int>(text.size());
  }

  static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    connection* c = static_cast<connection*>(user);
    raw_server* self = static_cast<raw_server*>(lws_context_user(lws_get_context(wsi)));
    switch (reason) {
      case LWS_CALLBACK_RECEIVE:
        if (c == nullptr) return -1;
        if (c->greeted != 0 && len >= 4 && memmem(in, len, "\"OK\"", 4) != nullptr) c->ok_seen = 1;
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
        if (c->greeted == 0) {
          c->greeted = 1;
          c->greeting_due = 1;
        } else if (c->ok_seen != 0) {
          ++c->replies_due;
        }
        c->ok_seen = 0;
        lws_callback_on_writable(wsi);
        return 0;
      case LWS_CALLBACK_SERVER_WRITEABLE:
        if (c == nullptr) return -1;
        if (c->greeting_due != 0) {
          c->greeting_due = 0;
          if (!self->send(wsi, self->greeting_)) return -1;
        } else if (c->replies_due > 0) {
          --c->replies_due;
          if (!self->send(wsi, self->reply_)) return -1;
        }
        if (c->greeting_due != 0 || c->replies_due > 0) lws_callback_on_writable(wsi);
        return 0;
      default:
        return 0;
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "raw_server");
    lws_protocols protocols[2];
    std::memset(protocols, 0, sizeof protocols);
    protocols[0].name = "tm_data";
    protocols[0].callback = &raw_server::callback;
    protocols[0].per_session_data_size = sizeof(connection);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = port;
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.user = this;
    lws_context* context = lws_create_context(&info);
    if (context == nullptr) {
      state_ = 2;
      return;
    }
    context_ = context;
    state_ = 1;
    while (!stop_) {
      lws_service(context, 0);
      cpu_ns = tm_bench::thread_cpu_ns();
    }
    context_ = nullptr;
    lws_context_destroy(context);
  }

public:
  std::atomic<int64_t> cpu_ns{0};  // the service thread's processor time

private:
  const std::string greeting_;
  const std::string reply_;
  std::vector<unsigned char> area_;  // the service thread's send area
  std::atomic<int> state_{0};        // 0 starting, 1 serving, 2 failed
  std::atomic<bool> stop_{false};
  std::atomic<lws_context*> context_{nullptr};
  std::thread thread_;
};

// A reply as ours sends it: "(dt)", then `items` value items of the signals in turn with
// values of two decimals, the values widened one digit at a time until the text reaches
// `chars` characters.
std::string pre_encoded_reply(int items, int chars) {
  if (items < 1) items = 1;
  std::vector<std::string> values(static_cast<size_t>(items), "0.25");
  auto text = [&] {
    std::string r = "[[\"(dt)\"," + std::to_string(xqKIT::xq_time_ms()) + "]";
    for (int i = 0; i < items; ++i)
      r += ",[\"" + signal_name(i % k_signals) + "\"," + values[static_cast<size_t>(i)] + "]";
    return r + "]";
  };
  std::string r = text();
  for (size_t k = 0; static_cast<int>(r.size()) < chars && k < values.size() * 4; ++k) {
    values[k % values.size()].insert(0, "1");
    r = text();
  }
  return r;
}

void throughput_raw(benchmark::State& state) {
  const int items = g_last_reply.items_per_reply > 0
                        ? static_cast<int>(std::lround(g_last_reply.items_per_reply))
                        : 200;
  const int chars = g_last_reply.chars_per_reply > 0
                        ? static_cast<int>(std::lround(g_last_reply.chars_per_reply))
                        : 3500;
  lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
  raw_server server("{\"VER\":1,\"VERARH\":\"RUT9XX\",\"PROTS\":{},\"ClassTS\":{}}",
                    pre_encoded_reply(items, chars));
  if (!server.start()) {
    state.SkipWithError("the baseline server did not start");
    return;
  }
  reply_counts counts;
  tm_bench::ws_client_set clients(
      server.port, "tm_data", k_clients, "bench_session*#", k_ok,
      [&](int c, const std::string& m, int64_t at) { counts.on_message(c, m, at, nullptr); });
  clients.start();
  if (!clients.wait_open(10000)) {
    state.SkipWithError("the clients did not connect");
    return;
  }
  sleep_ms(500);
  const int64_t client0 = clients.cpu_ns.load(), server0 = server.cpu_ns.load();
  reply_counts::snapshot a{}, b{};
  measure_window(state, counts, a, b);
  const double window_ns = static_cast<double>(b.at_ns - a.at_ns);
  state.counters["client_cpu"] = static_cast<double>(clients.cpu_ns.load() - client0) / window_ns;
  state.counters["server_cpu"] = static_cast<double>(server.cpu_ns.load() - server0) / window_ns;
  clients.stop();
  server.stop();
  double items_per_s = 0, per_reply = 0, chars_per_reply = 0;
  set_rate_counters(state, a, b, items_per_s, per_reply, chars_per_reply);
  for (const auto& kv : g_ours_items_per_s) {
    if (items_per_s > 0)
      state.counters["ours_per_raw_" + kv.first] = kv.second / items_per_s;
  }
  state.counters["unreadable"] = static_cast<double>(counts.unreadable.load());
  state.counters["client_fail"] = clients.failed.load();
  state.SetItemsProcessed(b.items - a.items);
}

// ---- The latency --------------------------------------------------------------------------------

void latency_ours(benchmark::State& state) {
  const int step = static_cast<int>(state.range(0));
  data_world world(step);
  if (!world.ok) {
    state.SkipWithError("the web server did not start");
    return;
  }
  // 500 changes per second for the warm-up and the window, with room to spare.
  constexpr int64_t stamps = 1 << 15;
  std::unique_ptr<std::atomic<int64_t>[]> put_ns(new std::atomic<int64_t>[stamps]);
  for (int64_t i = 0; i < stamps; ++i) put_ns[i] = 0;
  std::atomic<bool> recording{false};
  std::vector<int64_t> delays_ns;  // the clients' service thread only, until it has ended
  delays_ns.reserve(1 << 20);
  int64_t not_numbers = 0;
  reply_counts counts;
  const reply_counts::value_fn on_value = [&](const char* v, size_t n, int64_t at) {
    if (!recording.load(std::memory_order_relaxed)) return;
    if (v == nullptr || n == 0 || n > 30 || *v == '"') {
      ++not_numbers;
      return;
    }
    char text[32];
    std::memcpy(text, v, n);
    text[n] = '\0';
    const double d = std::strtod(text, nullptr);
    if (!(d >= 1.0 && d < static_cast<double>(stamps))) return;  // the snapshot's zeros
    const int64_t serial = static_cast<int64_t>(std::llround(d));
    const int64_t put = put_ns[serial].load();
    if (put > 0) delays_ns.push_back(at - put);
  };
  tm_bench::ws_client_set clients(
      world.web.port, "tm_data", k_clients, world.session + "*#", k_ok,
      [&](int c, const std::string& m, int64_t at) { counts.on_message(c, m, at, on_value); });
  if (!start_clients(state, clients, counts)) return;
  feeder feed(world, 10, false, 5, put_ns.get(), stamps);
  recording = true;
  feed.start();
  const int64_t t0 = tick_ns();
  for (auto _ : state) {
    sleep_ms(static_cast<int>(k_window_s * 1000));
    state.SetIterationTime(static_cast<double>(tick_ns() - t0) / 1e9);
  }
  const int64_t handed = feed.handed.load();
  const int64_t t1 = tick_ns();
  feed.stop();
  // The values handed in last get the time to arrive.
  sleep_ms(1500 + step);
  clients.stop();
  std::sort(delays_ns.begin(), delays_ns.end());
  auto pct = [&](double p) {
    if (delays_ns.empty()) return 0.0;
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(delays_ns.size())));
    if (i > 0) --i;
    if (i >= delays_ns.size()) i = delays_ns.size() - 1;
    return static_cast<double>(delays_ns[i]) / 1e6;
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays_ns.empty() ? 0.0 : static_cast<double>(delays_ns.back()) / 1e6;
  state.counters["samples"] = static_cast<double>(delays_ns.size());
  state.counters["expected"] = static_cast<double>(handed) * k_clients;
  state.counters["changes_per_s"] = static_cast<double>(handed) * 1e9 / static_cast<double>(t1 - t0);
  state.counters["unreadable"] = static_cast<double>(counts.unreadable.load());
  state.counters["not_numbers"] = static_cast<double>(not_numbers);
  state.counters["client_fail"] = clients.failed.load();
  if (delays_ns.empty()) state.SkipWithError("no value arrived");
}

}  // namespace

BENCHMARK(throughput_ours)
    ->Name("data_throughput/tm_data")
    ->ArgNames({"news_step_ms", "feed_ms", "cycle_ms"})
    ->Args({500, 10, 100})
    ->Args({10, 10, 100})
    ->Args({10, 200, 100})
    ->Args({10, 10, 10})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_raw)
    ->Name("data_throughput/raw_lws")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(latency_ours)
    ->Name("data_latency/tm_data/news_step_ms")
    ->Arg(500)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
