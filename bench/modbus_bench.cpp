// Registers per second polled over one Modbus TCP connection on loopback from the libmodbus
// server of the Modbus tests (devices/modbus/tests/peers/mb_libmodbus_peer, a separate process
// whose path the build passes in), against a raw request/response loop in the same run.
//
// Both sides read the same block: function 3, 125 holding registers from address 0, unit 1
// (the server is preset with distinct values). One iteration is k_polls answered polls (ours: at
// least that many; the server is asked for its count every 10 ms, and the rate is taken from the
// count and time of the last question).
//
// ours: a signal buffer loaded from a conf.xml text with the real loader and started in work
// mode: a "port" (pper 0, ppause 0) with a "canalTCP" client of the server and an "MBclient"
// (mbtp 2, mbtin 1000, no log) with one "MBfnRead" (mbfn 3, mbrt 3) of 125 "MBRegR" registers
// into 125 measured signals: every answer is decoded and handed to the signal engine (argument
// 0: every value is stored at every poll, as the registers have no dead band; argument 1: the
// registers have a dead band ("mbf" 0.5) and the unchanged values are dropped). Polls are
// counted at the server: its counter of received requests, read over its control line before
// and after the timed loop (the client sends nothing but the poll of that block).
// baseline: a blocking socket in the benchmark's thread sends pre-encoded request frames (a
// ring of 256 with transaction ids 0..255, written out by hand: 00 tt 00 00 00 06 01 03 00 00
// 00 7D), reads each whole answer (259 bytes: MBAP, 01 03 FA, 250 data bytes) and checks its
// header before the next send. Polls are counted by the loop and cross-checked with the server.
//
// Figures: "registers" per second (a rate counter), "cpu_us/poll": the CPU time of the whole
// benchmark process (its CPU clock, every thread: for ours the channel thread, the
// signal engine and the rest of the buffer) over the timed loop divided by the polls; the
// server's CPU is its own process and not counted. The ratio of the register rates (ours /
// baseline; 1 means as fast as the raw loop) is printed at the end, from the medians of the
// runs. Run with --benchmark_repetitions=3 or more: loopback rates depend on scheduling.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_install.h"
#include "bench/bench_rates.h"
#include "core/tm_config_load.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_process.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

using tm_bench::rate_runs;

constexpr int k_registers = 125;
constexpr int k_polls = 5000;                          // answered polls per iteration
constexpr int k_answer_len = 6 + 3 + 2 * k_registers;  // 259

using steady = std::chrono::steady_clock;


struct rate_table {
  rate_runs ours[2], baseline;  // ours by argument: 0 every value stored, 1 with a dead band
  ~rate_table() {
    static const char* const what[2] = {"every value stored", "dead band, unchanged dropped"};
    for (int i = 0; i < 2; ++i) {
      size_t na = 0, nb = 0;
      const double a = ours[i].median(na), b = baseline.median(nb);
      if (a <= 0 || b <= 0) continue;
      std::printf(
          "registers/s ratio (ours/%d, %s / baseline): %.3f  (median %.0f / %.0f "
          "registers/s over %zu / %zu runs)\n",
          i, what[i], a / b, a, b, na, nb);
    }
  }
};
rate_table rates;

// ---- The server --------------------------------------------------------------------------------

// The libmodbus server, started once for the whole run on a free port, with registers 0..124
// preset to 1000 + address.
class server {
 public:
  static server& get() {
    static server s;
    return s;
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The requests it received so far; -1 when it does not answer.
  long requests() {
    proc_->write("count\n");
    std::string line;
    tm_test::wait_until(
        [&] {
          const std::string& out = proc_->output();
          const size_t nl = out.find('\n', used_);
          if (nl == std::string::npos) return false;
          line = out.substr(used_, nl - used_);
          used_ = nl + 1;
          return true;
        },
        10000, 1);
    return line.compare(0, 6, "count ") == 0 ? std::stol(line.substr(6)) : -1;
  }

 private:
  server() {
#ifdef TM_BENCH_MB_PEER
    std::string preset = "hr=0:";
    for (int i = 0; i < k_registers; ++i) preset += (i ? "," : "") + std::to_string(1000 + i);
    proc_ = std::make_unique<tm_test::child>("exec " + xqKIT::xq_shell_quote(TM_BENCH_MB_PEER) +
                                             " tcp 0 1 " + preset);
    if (!proc_->wait_output("\n", 10000)) {
      error_ = "the libmodbus server did not start: " + proc_->output();
      return;
    }
    const std::string& out = proc_->output();
    const size_t nl = out.find('\n');
    if (out.compare(0, 6, "ready ") != 0) {
      error_ = "the libmodbus server said: " + out;
      return;
    }
    port_ = std::stoi(out.substr(6, nl - 6));
    used_ = nl + 1;
#else
    error_ = "the libmodbus server was not built (libmodbus missing)";
#endif
  }

  std::unique_ptr<tm_test::child> proc_;
  std::string error_;
  int port_ = 0;
  size_t used_ = 0;
};

// ---- Ours --------------------------------------------------------------------------------------

// dead_band: every register with "mbf" 0.5, so that a value equal to the last stored one is
// dropped (the registers do not change); else every answer stores all 125 values.
std::string conf_xml(int port, bool dead_band) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"10\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"PORT\"/>\n<ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n"
      "<ref tp=\"sig\" a=\"1\" var=\"LINK\"/>\n";
  for (int i = 0; i < k_registers; ++i)
    xml += "<ref tp=\"sig\" a=\"1\" var=\"V" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"2\"/>\n";
  xml +=
      "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" kpsz=\"1\" pper=\"0\" "
      "ppause=\"0\">\n<ref tp=\"canalTCP\" a=\"1\" var_ok=\"CH\" ip=\"127.0.0.1\" port=\"" +
      std::to_string(port) +
      "\"/>\n<ref tp=\"MBclient\" a=\"1\" var_ok=\"LINK\" mbtp=\"2\" kp=\"1\" log_sz=\"100\" "
      "mbtin=\"1000\" mbb2=\"1\">\n<ref tp=\"MBfnRead\" a=\"1\" mbfn=\"3\" mbrt=\"3\">\n";
  for (int i = 0; i < k_registers; ++i)
    xml += "<ref tp=\"MBRegR\" a=\"1\" mbn=\"" + std::to_string(i) + "\" sig=\"V" +
           std::to_string(i) + "\"" + (dead_band ? " mbf=\"0.5\"" : "") + "/>\n";
  xml += "</ref>\n</ref>\n</ref>\n</REFs>\n";
  return xml;
}

void modbus_ours(benchmark::State& state) {
  server& srv = server::get();
  if (!srv.error().empty()) {
    state.SkipWithError(srv.error().c_str());
    return;
  }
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
  const bool dead_band = state.range(0) != 0;
  if (load_config(*buff, conf_xml(srv.port(), dead_band), false, false) != 1) {
    state.SkipWithError(
        ("the load failed: " + tm_test::read_file(inst.dir.path() + "bench.log")).c_str());
    return;
  }
  tm_sig* last = buff->find_sig("V" + std::to_string(k_registers - 1));
  buff->start(0);
  // Up when the last register's value arrived (1000 + 124).
  const bool up = tm_test::wait_until([&] {
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    return last->current.value == 1000 + k_registers - 1 && (last->current.status & 0x80) == 0;
  });
  if (!up) {
    buff->stop();
    state.SkipWithError("the client got no values from the server");
    return;
  }
  long at = srv.requests();
  for (long warm = at + 200; at < warm;) at = srv.requests();

  const long first = at;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    const long target = at + k_polls;
    // Asked every 10 ms only: each question costs the server a turn. The rate is taken from the
    // count and the time of the last question, so the overshoot of an iteration is counted.
    while (at < target) {
      tm_test::pause_ms(10);
      at = srv.requests();
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  buff->stop();
  buff.reset();
  const double polls = static_cast<double>(at - first);
  state.counters["registers"] =
      benchmark::Counter(polls * k_registers, benchmark::Counter::kIsRate);
  state.counters["cpu_us/poll"] = cpu / polls;
  state.counters["polls"] = polls;
  rates.ours[dead_band ? 1 : 0].add(state.iterations(), polls * k_registers / seconds);
}

// ---- Baseline ----------------------------------------------------------------------------------

bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void modbus_baseline(benchmark::State& state) {
  server& srv = server::get();
  if (!srv.error().empty()) {
    state.SkipWithError(srv.error().c_str());
    return;
  }
  // The requests, written out by hand: MBAP (transaction t, protocol 0, length 6), unit 1,
  // function 3, address 0, count 125.
  std::vector<std::vector<uint8_t>> frames;
  for (int t = 0; t < 256; ++t)
    frames.push_back({0x00, static_cast<uint8_t>(t), 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00,
                      0x00, 0x7D});
  const int fd = tm_test::connect_to(srv.port());
  if (fd < 0) {
    state.SkipWithError("no connection to the server");
    return;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  uint8_t answer[k_answer_len];
  std::string error;
  long polls = 0;
  const long first = srv.requests();
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    for (int i = 0; i < k_polls && error.empty(); ++i, ++polls) {
      const std::vector<uint8_t>& f = frames[static_cast<size_t>(polls & 0xFF)];
      if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
        error = "send failed";
      } else if (!read_exact(fd, answer, sizeof answer)) {
        error = "the answer did not come";
      } else if (answer[1] != f[1] || answer[4] != 0x00 || answer[5] != 0x03 + 2 * k_registers ||
                 answer[6] != 0x01 || answer[7] != 0x03 || answer[8] != 2 * k_registers) {
        error = "unexpected answer header";
      }
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  close(fd);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const long counted = srv.requests() - first;
  if (counted != polls) {
    state.SkipWithError(("the server counted " + std::to_string(counted) + " requests, the loop " +
                         std::to_string(polls))
                            .c_str());
    return;
  }
  state.counters["registers"] =
      benchmark::Counter(static_cast<double>(polls) * k_registers, benchmark::Counter::kIsRate);
  state.counters["cpu_us/poll"] = cpu / static_cast<double>(polls);
  state.counters["polls"] = static_cast<double>(polls);
  rates.baseline.add(state.iterations(), static_cast<double>(polls) * k_registers / seconds);
}

}  // namespace

// Argument: 0 every answer stores its 125 values (no dead band), 1 the registers have a dead
// band and unchanged values are dropped (the poll, the decoding and the comparison remain).
BENCHMARK(modbus_ours)
    ->Name("modbus_fc3_125/ours")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(modbus_baseline)
    ->Name("modbus_fc3_125/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
