// Requests per second answered by a Modbus TCP server on loopback to libmodbus client loops in
// the benchmark process, against a libmodbus server in the same process under the same load in
// the same run.
//
// Four cases, the benchmark's two arguments: the function (3: read 10 holding registers from
// address 0; 16: write 10 registers from address 0) and the number of client loops (1 or 8).
// Every loop is a thread of its own with its own libmodbus TCP context (unit 1) and connection,
// sending its requests back to back: the next one as soon as the answer came. Each loop first
// writes 1000 + address into the 10 registers and reads them back; in the read case that answer
// and every later one are checked against those values. In the write case the values change
// with every request (loop c, request k: register i gets (k % 1000) * 16 + c + i), so that every
// write is a real change. A wrong or missing answer stops the benchmark with an error.
//
// ours: a signal buffer loaded from a conf.xml text with the real loader and started in work
// mode: a "port" ("morecon" 2: several TCP connections at once) with a "canalTCP" server on a
// free loopback port and an "MBsvr" (mbtp 2, kp 1, mbtout 60, mbb2 1: high-order byte first as
// libmodbus sends, no log) with one "MBoREGs" of mbrt 3 holding 10 "MBoreg" registers bound to
// the integer signals V0..V9: reads and writes of 0..9 hit them, and every write becomes
// updates of the signals in the signal engine. After a write run the signals are checked: the
// last write of all reached the engine whole (V<i> = V0 + i) and, with one loop, it is that
// loop's last write.
// baseline: a libmodbus server (modbus_new_tcp, modbus_tcp_listen) with a thread per accepted
// connection running modbus_receive + modbus_reply on a mapping of its own made by
// modbus_mapping_new (so the connection threads share nothing and take no lock: the fastest
// such a server gets), started once for the run.
//
// One iteration is k_requests answered requests per client loop (all loops together: loops x
// k_requests), a run k_iterations iterations; the loops run freely and their answer counters are
// read every 2 ms, the rate taken from the count and time of the last reading (so the overshoot
// of an iteration is counted).
//
// Figures: "requests" per second (a rate counter) and "cpu_us/req": the CPU time of the whole
// benchmark process (its CPU clock, every thread) over the timed loop divided by the
// requests. The client loops run in this process, so their CPU is included, on both sides
// equally; the difference between the sides is the servers' own. For ours it also holds the
// signal engine's work on the written values. The ratios of the request rates (ours /
// baseline, 1 meaning as fast as the libmodbus server) are printed at the end for the four
// cases, from the medians of the runs. Run with --benchmark_repetitions=3 or more: loopback
// rates depend on scheduling (the one-loop cases most, as each request waits for a thread to
// wake); --benchmark_enable_random_interleaving=true spreads the runs of the cases over the
// whole run, so that a change of load on the machine hits both sides alike.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_install.h"
#include "bench/bench_rates.h"
#include "core/tm_config_load.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

using tm_bench::rate_runs;

constexpr int k_registers = 10;
constexpr long k_requests = 2000;  // answered requests per iteration and client loop
constexpr int k_iterations = 5;    // iterations per run (fixed: one rate per run)
constexpr int k_unit = 1;

using steady = std::chrono::steady_clock;


// ---- The ratios --------------------------------------------------------------------------------


// The four cases: index 2 x (function 16) + (8 loops).
int case_index(int function, int loops) { return (function == 16 ? 2 : 0) + (loops > 1 ? 1 : 0); }

struct rate_table {
  rate_runs ours[4], baseline[4];
  ~rate_table() {
    static const char* const what[4] = {"FC3 x 10, 1 loop", "FC3 x 10, 8 loops",
                                        "FC16 x 10, 1 loop", "FC16 x 10, 8 loops"};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
      size_t na = 0, nb = 0;
      const double a = ours[i].median(na), b = baseline[i].median(nb);
      if (a <= 0 || b <= 0) continue;
      if (!any) std::printf("\nrequests/s ratios (ours / baseline, medians):\n");
      any = true;
      std::printf("  %-20s %.3f  (%.0f / %.0f requests/s over %zu / %zu runs)\n", what[i], a / b,
                  a, b, na, nb);
    }
  }
};
rate_table rates;

// ---- The client loops --------------------------------------------------------------------------

// The values loop c writes in request k (see the header).
uint16_t written_base(long k, int c) { return static_cast<uint16_t>((k % 1000) * 16 + c); }

// n threads, each with its own libmodbus context connected to the port, sending requests of the
// function back to back until stopped. Counters are written by their loop and read by the
// benchmark's thread; the error and last written base are read only after the join.
class client_loops {
public:
  client_loops(int port, int function, int n)
      : function_(function), loops_(static_cast<size_t>(n)) {
    for (int c = 0; c < n; ++c) {
      loop& l = loops_[static_cast<size_t>(c)];
      l.thread = std::thread([this, port, c, &l] { run(port, c, l); });
    }
  }
  ~client_loops() { stop(); }
  client_loops(const client_loops&) = delete;
  client_loops& operator=(const client_loops&) = delete;

  // True when every loop made its first write and read (false: one failed, see error()).
  bool wait_ready() {
    tm_test::wait_until([&] {
      for (const loop& l : loops_)
        if (!l.ready.load(std::memory_order_acquire) && !l.failed.load(std::memory_order_acquire))
          return false;
      return true;
    });
    for (const loop& l : loops_)
      if (!l.ready.load(std::memory_order_acquire)) return false;
    return true;
  }
  // Answered requests of all loops so far.
  long answered() const {
    long sum = 0;
    for (const loop& l : loops_) sum += l.answered.load(std::memory_order_relaxed);
    return sum;
  }
  bool failed() const {
    for (const loop& l : loops_)
      if (l.failed.load(std::memory_order_acquire)) return true;
    return false;
  }
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (loop& l : loops_)
      if (l.thread.joinable()) l.thread.join();
  }
  // After stop: the first error of a loop, empty when none.
  std::string error() const {
    for (size_t c = 0; c < loops_.size(); ++c)
      if (!loops_[c].error.empty()) return "loop " + std::to_string(c) + ": " + loops_[c].error;
    return std::string();
  }
  // After stop: the base of the last values loop c wrote (function 16).
  uint16_t last_base(int c) const { return loops_[static_cast<size_t>(c)].last_base; }

private:
  struct alignas(64) loop {
    std::atomic<long> answered{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::thread thread;
    std::string error;
    uint16_t last_base = 0;
  };

  void run(int port, int c, loop& l) {
    pthread_setname_np(pthread_self(), "mb_client");  // for profiles
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) {
      fail(l, "modbus_new_tcp failed");
      return;
    }
    modbus_set_slave(ctx, k_unit);
    modbus_set_response_timeout(ctx, 5, 0);
    bool connected = false;
    for (int tries = 0; tries < 100 && !connected; ++tries) {
      connected = modbus_connect(ctx) == 0;
      if (!connected) tm_test::pause_ms(20);
    }
    if (!connected) {
      fail(l, std::string("no connection: ") + modbus_strerror(errno));
      modbus_free(ctx);
      return;
    }
    uint16_t values[k_registers];
    uint16_t got[k_registers];
    for (int i = 0; i < k_registers; ++i) values[i] = static_cast<uint16_t>(1000 + i);
    if (modbus_write_registers(ctx, 0, k_registers, values) != k_registers) {
      fail(l, std::string("the first write failed: ") + modbus_strerror(errno));
    } else if (modbus_read_registers(ctx, 0, k_registers, got) != k_registers) {
      fail(l, std::string("the first read failed: ") + modbus_strerror(errno));
    } else if (function_ == 3 && std::memcmp(got, values, sizeof got) != 0) {
      // (The loops of a write run overwrite each other's values on a shared map.)
      fail(l, "the first read did not return the written values");
    } else {
      l.ready.store(true, std::memory_order_release);
    }
    long k = 0;
    while (l.error.empty() && !stop_.load(std::memory_order_relaxed)) {
      if (function_ == 3) {
        if (modbus_read_registers(ctx, 0, k_registers, got) != k_registers) {
          fail(l, std::string("read failed: ") + modbus_strerror(errno));
          break;
        }
        if (std::memcmp(got, values, sizeof got) != 0) {
          fail(l, "a read returned other values");
          break;
        }
      } else {
        const uint16_t base = written_base(k, c);
        for (int i = 0; i < k_registers; ++i) values[i] = static_cast<uint16_t>(base + i);
        if (modbus_write_registers(ctx, 0, k_registers, values) != k_registers) {
          fail(l, std::string("write failed: ") + modbus_strerror(errno));
          break;
        }
        l.last_base = base;
      }
      l.answered.store(++k, std::memory_order_relaxed);
    }
    modbus_close(ctx);
    modbus_free(ctx);
  }

  static void fail(loop& l, const std::string& why) {
    l.error = why;
    l.failed.store(true, std::memory_order_release);
  }

  const int function_;
  std::atomic<bool> stop_{false};
  std::vector<loop> loops_;
};

// The timed part of both sides: from the loops' first answers on, k_requests answered requests
// per loop and iteration; the counters go to the state and the rate to the table. False (and
// the state told) when a loop failed.
bool measure(benchmark::State& state, client_loops& loops, rate_runs& runs) {
  long at = loops.answered();
  for (const long warm = at + 200; at < warm && !loops.failed();) {
    tm_test::pause_ms(2);
    at = loops.answered();
  }
  const long first = at;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  auto t_last = t0;
  for (auto _ : state) {
    const long target = at + k_requests * state.range(1);
    while (at < target && !loops.failed()) {
      tm_test::pause_ms(2);
      at = loops.answered();
      t_last = steady::now();
    }
  }
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  loops.stop();
  const std::string error = loops.error();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  const double requests = static_cast<double>(at - first);
  const double seconds = std::chrono::duration<double>(t_last - t0).count();
  state.counters["requests"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["cpu_us/req"] = cpu / requests;
  state.counters["loops"] = static_cast<double>(state.range(1));
  runs.add(state.iterations(), requests / seconds);
  return true;
}

// ---- Ours --------------------------------------------------------------------------------------

std::string conf_xml(int port) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"10\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"PORT\"/>\n<ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n"
      "<ref tp=\"sig\" a=\"1\" var=\"LINK\"/>\n";
  for (int i = 0; i < k_registers; ++i)
    xml += "<ref tp=\"sig\" a=\"1\" var=\"V" + std::to_string(i) + "\" sigtp=\"1\"/>\n";
  xml +=
      "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" kpsz=\"1\" "
      "morecon=\"2\">\n<ref tp=\"canalTCP\" a=\"1\" var_ok=\"CH\" svr=\"1\" ip=\"127.0.0.1\" "
      "port=\"" +
      std::to_string(port) +
      "\"/>\n<ref tp=\"MBsvr\" a=\"1\" var_ok=\"LINK\" mbtp=\"2\" kp=\"1\" mbtout=\"60\" "
      "mbb2=\"1\" log_sz=\"100\">\n<ref tp=\"MBoREGs\" a=\"1\" mbrt=\"3\">\n";
  for (int i = 0; i < k_registers; ++i)
    xml += "<ref tp=\"MBoreg\" a=\"1\" sig=\"V" + std::to_string(i) + "\"/>\n";
  xml += "</ref>\n</ref>\n</ref>\n</REFs>\n";
  return xml;
}

double sig_value(tm_buff& buff, tm_sig* s) {
  tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
  return s->current.value;
}

void mbsvr_ours(benchmark::State& state) {
  const int function = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  // The store of saved values is touched first, so that its own statics outlive the
  // installation, whose destructor closes the store at exit.
  static const bool store_first = (tm_vals_store_close(), true);
  (void)store_first;
  static tm_bench::install inst;
  {
    xqKIT::xq_mutex_guard loads(config_mutex());
    tm_vals_store_reopen();
  }
  xqKIT::xq_log log;  // outlives the buffer below
  log.open(inst.dir.path() + "bench.log", 10000000, 0);
  std::unique_ptr<tm_buff> buff = std::make_unique<tm_buff>(&log, false, true);
  const int port = tm_test::free_port();
  if (load_config(*buff, conf_xml(port), false, false) != 1) {
    state.SkipWithError(
        ("the load failed: " + tm_test::read_file(inst.dir.path() + "bench.log")).c_str());
    return;
  }
  std::vector<tm_sig*> sigs;
  for (int i = 0; i < k_registers; ++i) sigs.push_back(buff->find_sig("V" + std::to_string(i)));
  buff->start(0);
  // The component's thread delivers the signals' start values to the registers within its
  // first rounds (100 ms apart): the loops' first writes come after them.
  tm_test::pause_ms(500);
  bool ok = false;
  std::string check;
  {
    client_loops loops(port, function, n);
    if (!loops.wait_ready()) {
      loops.stop();
      state.SkipWithError(("the loops did not start: " + loops.error()).c_str());
    } else {
      ok = measure(state, loops, rates.ours[case_index(function, n)]);
      if (ok && function == 16) {
        // The last write reached the signals whole; with one loop, it is that loop's.
        const bool whole = tm_test::wait_until([&] {
          const double v0 = sig_value(*buff, sigs[0]);
          if (n == 1 && v0 != loops.last_base(0)) return false;
          for (int i = 1; i < k_registers; ++i)
            if (sig_value(*buff, sigs[static_cast<size_t>(i)]) != v0 + i) return false;
          return true;
        }, 5000);
        if (!whole) {
          check = "the signals do not hold the last write (" +
                  std::to_string(loops.last_base(0)) + "):";
          for (tm_sig* s : sigs) check += " " + std::to_string(sig_value(*buff, s));
        }
      }
    }
  }
  buff->stop();
  buff.reset();
  if (!check.empty()) state.SkipWithError(check.c_str());
}

// ---- Baseline ----------------------------------------------------------------------------------

// The libmodbus server, listening on a free loopback port for the whole run; a thread per
// accepted connection, each with its own context on the accepted socket and its own mapping
// (100 holding registers). Connection threads end when their client closes; at exit the
// connections still open are shut down and every thread is joined.
class libmodbus_server {
public:
  static libmodbus_server& get() {
    static libmodbus_server s;
    return s;
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  ~libmodbus_server() {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> g(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    if (listener_ >= 0) close(listener_);
    if (ctx_ != nullptr) modbus_free(ctx_);
  }

private:
  libmodbus_server() {
    port_ = tm_test::free_port();
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    if (ctx_ == nullptr) {
      error_ = "modbus_new_tcp failed";
      return;
    }
    listener_ = modbus_tcp_listen(ctx_, 16);
    if (listener_ < 0) {
      error_ = std::string("modbus_tcp_listen failed: ") + modbus_strerror(errno);
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!stop_.load()) {
      const int fd = tm_test::accept_within(listener_, 100);
      if (fd < 0) continue;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> g(lock_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    pthread_setname_np(pthread_self(), "mb_libmodbus");  // for profiles
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
    if (ctx != nullptr && map != nullptr) {
      modbus_set_socket(ctx, fd);
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      for (;;) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) {
          if (modbus_reply(ctx, query, rc, map) < 0) break;
        } else if (rc < 0) {
          break;
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    close(fd);
    if (map != nullptr) modbus_mapping_free(map);
    if (ctx != nullptr) modbus_free(ctx);
  }

  modbus_t* ctx_ = nullptr;  // the listening context
  int listener_ = -1;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;  // open_ and connections_
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

void mbsvr_baseline(benchmark::State& state) {
  const int function = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  libmodbus_server& srv = libmodbus_server::get();
  if (!srv.error().empty()) {
    state.SkipWithError(srv.error().c_str());
    return;
  }
  client_loops loops(srv.port(), function, n);
  if (!loops.wait_ready()) {
    loops.stop();
    state.SkipWithError(("the loops did not start: " + loops.error()).c_str());
    return;
  }
  measure(state, loops, rates.baseline[case_index(function, n)]);
}

}  // namespace

// Arguments: the function (3 read, 16 write; 10 registers from address 0) and the number of
// client loops.
BENCHMARK(mbsvr_ours)
    ->Name("mbsvr/ours")
    ->ArgNames({"fc", "loops"})
    ->Args({3, 1})
    ->Args({3, 8})
    ->Args({16, 1})
    ->Args({16, 8})
    ->Iterations(k_iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(mbsvr_baseline)
    ->Name("mbsvr/baseline")
    ->ArgNames({"fc", "loops"})
    ->Args({3, 1})
    ->Args({3, 8})
    ->Args({16, 1})
    ->Args({16, 8})
    ->Iterations(k_iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
