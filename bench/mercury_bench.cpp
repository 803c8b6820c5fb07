// Full instantaneous passes per second of a "Mercury" meter over a serial line (a socat
// pseudo-terminal pair) against an instant scripted meter, against a raw loop in the same run
// exchanging the same pre-encoded frames over a pair of its own.
//
// One full instant pass reads all 15 rows of the request table: 15 requests of 6 bytes (90
// bytes) and answers of 223 bytes together, 313 bytes or 0.33 s of line time at 9600 baud
// (10 bits a byte); a real meter line allows about 3 passes a second. Without energies and load
// profile every pass is preceded by the fixation (5 + 4 bytes) and the meter time (6 + 11
// bytes): 17 exchanges a pass on both sides.
//
// The meter: a thread on the far end of the pair that gathers bytes until they are one of the
// requests of its table (written out by hand, address 1, CRC low-order byte first), answers at
// once with the table's answer and counts the requests of the last row (BWRI 0xF4): one per
// full pass. Its answers carry the bytes 01 in every value.
// ours: a signal buffer loaded from a conf.xml text with the real loader and started in work
// mode: a "port" (pper 0, ppause 0) with a "canalSerial" (9600 baud) on the near end and a
// "Mercury" (address 1, "mbtin" 100, no traffic dump) with 50 "MerTI" ("meri" 0..49) into 50
// measured signals: every answer is decoded and the pass handed to the signal engine. Passes are
// counted at the meter, asked every 10 ms; the rate is taken from the count and time of the
// last question.
// baseline: the benchmark's thread writes the same 17 request frames of a pass to the near end
// of another pair and reads each whole answer (its length known) before the next request,
// checking its address byte.
//
// Figures: "passes" per second (a rate counter) and "cpu_us/pass": the CPU time of the whole
// process (every thread: for ours the channel thread, the signal engine and the rest of the
// buffer; the meter thread and socat's copying for both; socat's own CPU is not counted) over
// the timed loop divided by the passes. The ratio of the pass rates (ours / baseline; 1 means
// as fast as the raw loop) is printed at the end from the medians of the runs. Run with
// --benchmark_repetitions=3 or more: pseudo-terminal rates depend on scheduling.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_install.h"
#include "bench/bench_line.h"
#include "bench/bench_rates.h"
#include "core/tm_config_load.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "testkit/hex.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace {

using tm_bench::print_rate_ratio;
using tm_bench::rate_runs;
using steady = std::chrono::steady_clock;

constexpr int k_passes = 20;  // full passes per iteration
constexpr int k_values = 50;  // "meri" 0..49: every row of the request table

// The instant rows: request (01 08 14 BWRI CRC) and answer (01, the values, CRC).
const char* const k_rows[15][2] = {
    {"01 08 14 00 8F 1A", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 04 8E D9", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 08 8E DC", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 10 8E D6", "01 01 01 01 01 01 01 01 01 01 51 23"},
    {"01 08 14 20 8E C2", "01 01 01 01 01 01 01 01 01 01 51 23"},
    {"01 08 14 30 8F 0E", "01 01 01 01 01 01 01 01 01 01 01 01 01 D9 71"},
    {"01 08 14 40 8E EA", "01 01 01 01 90 48"},
    {"01 08 14 50 8F 26", "01 01 01 01 01 01 01 01 01 01 51 23"},
    {"01 08 14 60 8F 32", "01 01 01 01 01 01 01 A7 BD"},
    {"01 08 14 70 8E FE", "01 01 01 E0 50"},
    {"01 08 14 F0 8F 5E", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 F1 4E 9E", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 F2 0E 9F", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 F3 CF 5F", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
    {"01 08 14 F4 8E 9D", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 FB 2B"},
};
const char* const k_last_row = "01 08 14 F4 8E 9D";
// The exchanges around the passes: test, open (level 1, password "111111"), parameters,
// fixation and meter time (10:00:00 28.12.26).
const char* const k_fixation[2] = {"01 03 08 21 36", "01 00 00 20"};
const char* const k_meter_time[2] = {"01 08 14 E0 8E 92", "01 00 00 10 01 28 12 26 00 8B F5"};
const char* const k_opening[3][2] = {
    {"01 00 00 20", "01 00 00 20"},
    {"01 01 01 31 31 31 31 31 31 24 FE", "01 00 00 20"},
    {"01 08 01 E6 00", "01 0C 22 38 4E 0F 06 14 09 01 00 00 40 00 00 00 00 B7 C5"},
};

std::string bytes_of(const char* text) {
  const std::vector<uint8_t> b = tm_test::hex(text);
  return std::string(b.begin(), b.end());
}

struct rate_table {
  rate_runs ours, baseline;
  ~rate_table() {
    char tail[64];
    std::snprintf(tail, sizeof tail, "; a 9600 baud line allows %.2f", 9600.0 / 10.0 / (90 + 223));
    print_rate_ratio("passes/s ratio (ours / baseline)", ours, baseline, 3, 1, "passes/s", tail);
  }
};
rate_table rates;

// ---- The scripted meter ------------------------------------------------------------------------

class instant_meter {
 public:
  explicit instant_meter(int fd) : fd_(fd) {
    for (const auto& r : k_rows) table_[bytes_of(r[0])] = bytes_of(r[1]);
    for (const auto& r : k_opening) table_[bytes_of(r[0])] = bytes_of(r[1]);
    table_[bytes_of(k_fixation[0])] = bytes_of(k_fixation[1]);
    table_[bytes_of(k_meter_time[0])] = bytes_of(k_meter_time[1]);
    last_row_ = bytes_of(k_last_row);
    thread_ = std::thread([this] { run(); });
  }
  ~instant_meter() {
    stop_ = true;
    thread_.join();
  }
  long passes() const { return passes_.load(); }

 private:
  void run() {
    std::string got;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      got.append(buf, static_cast<size_t>(n));
      const auto it = table_.find(got);
      if (it == table_.end()) {
        // Longer than any request: out of step, start again.
        if (got.size() > 11) got.clear();
        continue;
      }
      if (got == last_row_) ++passes_;
      got.clear();
      write_all(it->second);
    }
  }
  void write_all(const std::string& b) {
    size_t done = 0;
    while (done < b.size() && !stop_) {
      const ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }

  int fd_;
  std::map<std::string, std::string> table_;
  std::string last_row_;
  std::atomic<bool> stop_{false};
  std::atomic<long> passes_{0};
  std::thread thread_;
};

// ---- Ours --------------------------------------------------------------------------------------

std::string conf_xml(const std::string& device) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"10\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"PORT\"/>\n<ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n"
      "<ref tp=\"sig\" a=\"1\" var=\"LINK\"/>\n";
  for (int i = 0; i < k_values; ++i)
    xml += "<ref tp=\"sig\" a=\"1\" var=\"V" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"3\"/>\n";
  xml +=
      "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" pper=\"0\" ppause=\"0\">\n"
      "<ref tp=\"canalSerial\" a=\"1\" var_ok=\"CH\" cfn=\"" +
      device +
      "\" cbod=\"9600\" cbit=\"8\" cpar=\"0\"/>\n"
      "<ref tp=\"Mercury\" a=\"1\" var_ok=\"LINK\" kp=\"1\" mbtin=\"100\" log_dp=\"0\" "
      "merpwdl=\"1\" merpwd=\"111111\" merprof=\"48\" merdt=\"0\" merdtp=\"1\">\n";
  for (int i = 0; i < k_values; ++i)
    xml += "<ref tp=\"MerTI\" a=\"1\" isig=\"V" + std::to_string(i) + "\" meri=\"" +
           std::to_string(i) + "\"/>\n";
  xml += "</ref>\n</ref>\n</REFs>\n";
  return xml;
}

void mercury_ours(benchmark::State& state) {
  // The store of saved values is touched first, so that its own statics outlive the
  // installation, whose destructor closes the store at exit.
  static const bool store_first = (tm_vals_store_close(), true);
  (void)store_first;
  static tm_bench::install inst;
  {
    xqKIT::xq_mutex_guard loads(config_mutex());
    tm_vals_store_reopen();
  }
  tm_test::pty_pair pty;
  const std::string error = pty.start(inst.dir.path() + "ours_");
  if (!error.empty()) {
    state.SkipWithError(("no pseudo-terminal pair: " + error).c_str());
    return;
  }
  instant_meter meter(pty.peer());
  xqKIT::xq_log log;  // outlives the buffer below
  log.open(inst.dir.path() + "bench.log", 10000000, 0);
  std::unique_ptr<tm_buff> buff = std::make_unique<tm_buff>(&log, false, true);
  if (load_config(*buff, conf_xml(pty.device()), false, false) != 1) {
    state.SkipWithError(
        ("the load failed: " + tm_test::read_file(inst.dir.path() + "bench.log")).c_str());
    return;
  }
  buff->start(0);
  if (!tm_test::wait_until([&] { return meter.passes() >= 3; })) {
    buff->stop();
    state.SkipWithError("the meter was not polled");
    return;
  }
  long at = meter.passes();
  const long first = at;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    const long target = at + k_passes;
    while (at < target) {
      tm_test::pause_ms(10);
      at = meter.passes();
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  buff->stop();
  buff.reset();
  const double passes = static_cast<double>(at - first);
  state.counters["passes"] = benchmark::Counter(passes, benchmark::Counter::kIsRate);
  state.counters["cpu_us/pass"] = cpu / passes;
  rates.ours.add(state.iterations(), passes / seconds);
}

// ---- Baseline ----------------------------------------------------------------------------------

void mercury_baseline(benchmark::State& state) {
  static tm_bench::install inst;
  tm_test::pty_pair pty;
  const std::string error = pty.start(inst.dir.path() + "raw_");
  if (!error.empty()) {
    state.SkipWithError(("no pseudo-terminal pair: " + error).c_str());
    return;
  }
  instant_meter meter(pty.peer());
  const int fd = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("the near end does not open");
    return;
  }
  // One pass: fixation, meter time, the 15 rows, as the engine's cycle has it.
  struct exchange {
    std::vector<uint8_t> request;
    size_t answer_len;
  };
  std::vector<exchange> pass;
  pass.push_back({tm_test::hex(k_fixation[0]), tm_test::hex(k_fixation[1]).size()});
  pass.push_back({tm_test::hex(k_meter_time[0]), tm_test::hex(k_meter_time[1]).size()});
  for (const auto& r : k_rows) pass.push_back({tm_test::hex(r[0]), tm_test::hex(r[1]).size()});
  uint8_t answer[32];
  std::string failure;
  long passes = 0;
  const long counted0 = meter.passes();
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    for (int i = 0; i < k_passes && failure.empty(); ++i, ++passes) {
      for (const exchange& e : pass) {
        if (!tm_bench::write_exact(fd, e.request)) {
          failure = "write failed";
        } else if (!tm_bench::read_exact(fd, answer, e.answer_len)) {
          failure = "the answer did not come";
        } else if (answer[0] != 0x01) {
          failure = "an answer of another address";
        }
        if (!failure.empty()) break;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  ::close(fd);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  if (meter.passes() - counted0 != passes) {
    state.SkipWithError("the meter counted other passes than the loop");
    return;
  }
  state.counters["passes"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate);
  state.counters["cpu_us/pass"] = cpu / static_cast<double>(passes);
  rates.baseline.add(state.iterations(), static_cast<double>(passes) / seconds);
}

}  // namespace

BENCHMARK(mercury_ours)->Name("mercury_instant_pass/ours")->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(mercury_baseline)
    ->Name("mercury_instant_pass/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
