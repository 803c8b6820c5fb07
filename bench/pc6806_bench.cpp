// Data exchanges per second of one shared serial line with 16 "PC6806" transducers (addresses
// 1..16, each asking for the phase A, B and C values and the inputs: group mask 0x87), over a
// socat pseudo-terminal pair at 115200 baud against an instant responder, next to a raw loop
// exchanging the same pre-encoded frames over a pair of its own in the same run.
//
// One data exchange is the 18-byte data request and the 46-byte answer (length 38 in three
// blocks): 64 bytes or 5.6 ms of line time at 115200 baud 8N1 (10 bits a byte), so a real line
// allows about 180 exchanges a second.
//
// The responder: a thread on the far end of the pair that gathers bytes until they are one of
// the requests of its table (written out by hand: block CRC low-order byte first in requests,
// high-order byte first in answers), answers at once with the table's answer (the outputs-off
// request has none) and counts the data requests it answered. Every answer carries I 1.5 A,
// U 230.0 V, P 10.0 W, Q -10.0 var in each phase, f 50 Hz, t 24.0 and all inputs off.
// ours: a signal buffer loaded from a conf.xml text with the real loader and started in work
// mode: a "port" (pper 0, ppause 0, no log) with a "canalSerial" on the pair and the 16
// transducers, each with the 12 phase values ("pci" 2..13, "PC6806ti") and the 8 inputs
// ("PC6806ts") on signals of their own; exchanges counted at the responder, asked every 5 ms, the
// rate taken from the count and time of the last question.
// baseline: the benchmark's thread writes the pre-encoded data request of the next address on
// the device end and reads its whole answer (46 bytes) before the next request, checking its
// address bytes.
//
// Figures: "exchanges" per second (a rate counter), "of_line_limit" (exchanges/s over the 180/s
// a real line allows) and "cpu_us/exchange" (CPU time of the whole process over the timed loop,
// socat's own not counted). The ratio of the rates (ours / baseline) is printed at the end from
// the medians of the runs. Run with --benchmark_repetitions=3 or more: pseudo-terminal rates
// depend on scheduling.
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
#include <set>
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
#include "signals/tm_saved_vals.h"
#include "testkit/hex.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace {

using tm_bench::print_rate_ratio;
using tm_bench::rate_runs;
using steady = std::chrono::steady_clock;

constexpr int k_devices = 16;
constexpr int k_exchanges = 160;  // answered data requests per iteration
// One exchange on a real line: (18 + 46) bytes of 10 bits at 115200 baud.
constexpr double k_line_limit = 115200.0 / 10.0 / (18 + 46);

// Per address 1..16: identification request and answer, the outputs-off request (never
// answered), the data request for the groups 0x87 (sent after the outputs-off request, which
// leaves 9C 39 in bytes 12 and 13) and its answer.
struct device_frames {
  const char* identify;
  const char* identified;
  const char* outputs_off;
  const char* data;
  const char* answer;
};
const device_frames k_frames[k_devices] = {
    {"05 64 00 00 00 01 08 00 00 00 00 00 00 00 00 00 29 36",
     "05 64 0E 00 00 01 68 06 01 02 03 04 00 05 00 07 99 A8",
     "05 64 00 00 00 01 05 00 00 00 00 00 9C 39 00 00 EB CC",
     "05 64 00 00 00 01 07 87 00 00 00 00 9C 39 00 00 D1 FF",
     "05 64 26 00 00 01 05 DC 08 FC 00 64 FF 9C 05 DC 05 8D 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 02 08 00 00 00 00 00 00 00 00 00 E8 2D",
     "05 64 0E 00 00 02 68 06 01 02 03 04 00 05 00 07 82 69",
     "05 64 00 00 00 02 05 00 00 00 00 00 9C 39 00 00 2A D7",
     "05 64 00 00 00 02 07 87 00 00 00 00 9C 39 00 00 10 E4",
     "05 64 26 00 00 02 05 DC 08 FC 00 64 FF 9C 05 DC 1E 4C 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 03 08 00 00 00 00 00 00 00 00 00 C6 AE",
     "05 64 0E 00 00 03 68 06 01 02 03 04 00 05 00 07 01 47",
     "05 64 00 00 00 03 05 00 00 00 00 00 9C 39 00 00 04 54",
     "05 64 00 00 00 03 07 87 00 00 00 00 9C 39 00 00 3E 67",
     "05 64 26 00 00 03 05 DC 08 FC 00 64 FF 9C 05 DC 9D 62 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 04 08 00 00 00 00 00 00 00 00 00 6A 1A",
     "05 64 0E 00 00 04 68 06 01 02 03 04 00 05 00 07 B5 EB",
     "05 64 00 00 00 04 05 00 00 00 00 00 9C 39 00 00 A8 E0",
     "05 64 00 00 00 04 07 87 00 00 00 00 9C 39 00 00 92 D3",
     "05 64 26 00 00 04 05 DC 08 FC 00 64 FF 9C 05 DC 29 CE 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 05 08 00 00 00 00 00 00 00 00 00 44 99",
     "05 64 0E 00 00 05 68 06 01 02 03 04 00 05 00 07 36 C5",
     "05 64 00 00 00 05 05 00 00 00 00 00 9C 39 00 00 86 63",
     "05 64 00 00 00 05 07 87 00 00 00 00 9C 39 00 00 BC 50",
     "05 64 26 00 00 05 05 DC 08 FC 00 64 FF 9C 05 DC AA E0 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 06 08 00 00 00 00 00 00 00 00 00 85 82",
     "05 64 0E 00 00 06 68 06 01 02 03 04 00 05 00 07 2D 04",
     "05 64 00 00 00 06 05 00 00 00 00 00 9C 39 00 00 47 78",
     "05 64 00 00 00 06 07 87 00 00 00 00 9C 39 00 00 7D 4B",
     "05 64 26 00 00 06 05 DC 08 FC 00 64 FF 9C 05 DC B1 21 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 07 08 00 00 00 00 00 00 00 00 00 AB 01",
     "05 64 0E 00 00 07 68 06 01 02 03 04 00 05 00 07 AE 2A",
     "05 64 00 00 00 07 05 00 00 00 00 00 9C 39 00 00 69 FB",
     "05 64 00 00 00 07 07 87 00 00 00 00 9C 39 00 00 53 C8",
     "05 64 26 00 00 07 05 DC 08 FC 00 64 FF 9C 05 DC 32 0F 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 08 08 00 00 00 00 00 00 00 00 00 6E 75",
     "05 64 0E 00 00 08 68 06 01 02 03 04 00 05 00 07 DA EF",
     "05 64 00 00 00 08 05 00 00 00 00 00 9C 39 00 00 AC 8F",
     "05 64 00 00 00 08 07 87 00 00 00 00 9C 39 00 00 96 BC",
     "05 64 26 00 00 08 05 DC 08 FC 00 64 FF 9C 05 DC 46 CA 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 09 08 00 00 00 00 00 00 00 00 00 40 F6",
     "05 64 0E 00 00 09 68 06 01 02 03 04 00 05 00 07 59 C1",
     "05 64 00 00 00 09 05 00 00 00 00 00 9C 39 00 00 82 0C",
     "05 64 00 00 00 09 07 87 00 00 00 00 9C 39 00 00 B8 3F",
     "05 64 26 00 00 09 05 DC 08 FC 00 64 FF 9C 05 DC C5 E4 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 0A 08 00 00 00 00 00 00 00 00 00 81 ED",
     "05 64 0E 00 00 0A 68 06 01 02 03 04 00 05 00 07 42 00",
     "05 64 00 00 00 0A 05 00 00 00 00 00 9C 39 00 00 43 17",
     "05 64 00 00 00 0A 07 87 00 00 00 00 9C 39 00 00 79 24",
     "05 64 26 00 00 0A 05 DC 08 FC 00 64 FF 9C 05 DC DE 25 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 0B 08 00 00 00 00 00 00 00 00 00 AF 6E",
     "05 64 0E 00 00 0B 68 06 01 02 03 04 00 05 00 07 C1 2E",
     "05 64 00 00 00 0B 05 00 00 00 00 00 9C 39 00 00 6D 94",
     "05 64 00 00 00 0B 07 87 00 00 00 00 9C 39 00 00 57 A7",
     "05 64 26 00 00 0B 05 DC 08 FC 00 64 FF 9C 05 DC 5D 0B 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 0C 08 00 00 00 00 00 00 00 00 00 03 DA",
     "05 64 0E 00 00 0C 68 06 01 02 03 04 00 05 00 07 75 82",
     "05 64 00 00 00 0C 05 00 00 00 00 00 9C 39 00 00 C1 20",
     "05 64 00 00 00 0C 07 87 00 00 00 00 9C 39 00 00 FB 13",
     "05 64 26 00 00 0C 05 DC 08 FC 00 64 FF 9C 05 DC E9 A7 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 0D 08 00 00 00 00 00 00 00 00 00 2D 59",
     "05 64 0E 00 00 0D 68 06 01 02 03 04 00 05 00 07 F6 AC",
     "05 64 00 00 00 0D 05 00 00 00 00 00 9C 39 00 00 EF A3",
     "05 64 00 00 00 0D 07 87 00 00 00 00 9C 39 00 00 D5 90",
     "05 64 26 00 00 0D 05 DC 08 FC 00 64 FF 9C 05 DC 6A 89 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 0E 08 00 00 00 00 00 00 00 00 00 EC 42",
     "05 64 0E 00 00 0E 68 06 01 02 03 04 00 05 00 07 ED 6D",
     "05 64 00 00 00 0E 05 00 00 00 00 00 9C 39 00 00 2E B8",
     "05 64 00 00 00 0E 07 87 00 00 00 00 9C 39 00 00 14 8B",
     "05 64 26 00 00 0E 05 DC 08 FC 00 64 FF 9C 05 DC 71 48 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 0F 08 00 00 00 00 00 00 00 00 00 C2 C1",
     "05 64 0E 00 00 0F 68 06 01 02 03 04 00 05 00 07 6E 43",
     "05 64 00 00 00 0F 05 00 00 00 00 00 9C 39 00 00 00 3B",
     "05 64 00 00 00 0F 07 87 00 00 00 00 9C 39 00 00 3A 08",
     "05 64 26 00 00 0F 05 DC 08 FC 00 64 FF 9C 05 DC F2 66 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"},
    {"05 64 00 00 00 10 08 00 00 00 00 00 00 00 00 00 66 AB",
     "05 64 0E 00 00 10 68 06 01 02 03 04 00 05 00 07 04 E7",
     "05 64 00 00 00 10 05 00 00 00 00 00 9C 39 00 00 A4 51",
     "05 64 00 00 00 10 07 87 00 00 00 00 9C 39 00 00 9E 62",
     "05 64 26 00 00 10 05 DC 08 FC 00 64 FF 9C 05 DC 98 C2 08 FC 00 64 FF 9C 05 DC 08 FC 00 64 FF 9C EC A4 C0 00 00 00 00 00 00 02 EE 00 1D A7"}
};

std::string bytes_of(const char* text) {
  const std::vector<uint8_t> b = tm_test::hex(text);
  return std::string(b.begin(), b.end());
}

struct rate_table {
  rate_runs ours, baseline;
  ~rate_table() {
    char tail[64];
    std::snprintf(tail, sizeof tail, "; a 115200 baud line allows %.0f", k_line_limit);
    print_rate_ratio("exchanges/s ratio (ours / baseline)", ours, baseline, 3, 1, "exchanges/s",
                     tail);
  }
};
rate_table rates;

// ---- The instant responder ----------------------------------------------------------------------

class instant_devices {
 public:
  explicit instant_devices(int fd) : fd_(fd) {
    for (const device_frames& f : k_frames) {
      table_[bytes_of(f.identify)] = bytes_of(f.identified);
      table_[bytes_of(f.outputs_off)] = std::string();
      table_[bytes_of(f.data)] = bytes_of(f.answer);
      data_.insert(bytes_of(f.data));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~instant_devices() {
    stop_ = true;
    thread_.join();
  }
  long exchanges() const { return exchanges_.load(); }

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
        if (got.size() >= 18) got.clear();
        continue;
      }
      if (data_.count(got) != 0) ++exchanges_;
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
  std::set<std::string> data_;
  std::atomic<bool> stop_{false};
  std::atomic<long> exchanges_{0};
  std::thread thread_;
};

// ---- Ours --------------------------------------------------------------------------------------

std::string conf_xml(const std::string& device) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"10\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"PORT\"/>\n<ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n";
  for (int d = 1; d <= k_devices; ++d) {
    const std::string n = std::to_string(d);
    xml += "<ref tp=\"sig\" a=\"1\" var=\"LINK" + n + "\"/>\n";
    for (int v = 2; v <= 13; ++v)
      xml += "<ref tp=\"sig\" a=\"1\" var=\"V" + n + "P" + std::to_string(v) +
             "\" sigtp=\"2\" sigpr=\"3\"/>\n";
    for (int i = 1; i <= 8; ++i)
      xml += "<ref tp=\"sig\" a=\"1\" var=\"S" + n + "I" + std::to_string(i) + "\"/>\n";
  }
  xml +=
      "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" pper=\"0\" ppause=\"0\">\n"
      "<ref tp=\"canalSerial\" a=\"1\" var_ok=\"CH\" cfn=\"" +
      device + "\" cbod=\"115200\" cbit=\"8\" cpar=\"0\"/>\n";
  for (int d = 1; d <= k_devices; ++d) {
    const std::string n = std::to_string(d);
    xml += "<ref tp=\"PC6806\" a=\"1\" var_ok=\"LINK" + n + "\" kp=\"" + n +
           "\" mbtin=\"100\" log_dp=\"0\">\n";
    for (int v = 2; v <= 13; ++v)
      xml += "<ref tp=\"PC6806ti\" a=\"1\" isig=\"V" + n + "P" + std::to_string(v) +
             "\" pci=\"" + std::to_string(v) + "\"/>\n";
    for (int i = 1; i <= 8; ++i)
      xml += "<ref tp=\"PC6806ts\" a=\"1\" isig=\"S" + n + "I" + std::to_string(i) +
             "\" inum=\"" + std::to_string(i) + "\"/>\n";
    xml += "</ref>\n";
  }
  xml += "</ref>\n</REFs>\n";
  return xml;
}

void pc6806_ours(benchmark::State& state) {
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
  instant_devices devices(pty.peer());
  xqKIT::xq_log log;  // outlives the buffer below
  log.open(inst.dir.path() + "bench.log", 10000000, 0);
  std::unique_ptr<tm_buff> buff = std::make_unique<tm_buff>(&log, false, true);
  if (load_config(*buff, conf_xml(pty.device()), false, false) != 1) {
    state.SkipWithError(
        ("the load failed: " + tm_test::read_file(inst.dir.path() + "bench.log")).c_str());
    return;
  }
  buff->start(0);
  if (!tm_test::wait_until([&] { return devices.exchanges() >= 2 * k_devices; })) {
    buff->stop();
    state.SkipWithError("the transducers were not polled");
    return;
  }
  long at = devices.exchanges();
  const long first = at;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    const long target = at + k_exchanges;
    while (at < target) {
      tm_test::pause_ms(5);
      at = devices.exchanges();
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  buff->stop();
  buff.reset();
  const double exchanges = static_cast<double>(at - first);
  state.counters["exchanges"] = benchmark::Counter(exchanges, benchmark::Counter::kIsRate);
  state.counters["of_line_limit"] = exchanges / seconds / k_line_limit;
  state.counters["cpu_us/exchange"] = cpu / exchanges;
  rates.ours.add(state.iterations(), exchanges / seconds);
}

// ---- Baseline ----------------------------------------------------------------------------------

void pc6806_baseline(benchmark::State& state) {
  static tm_bench::install inst;
  tm_test::pty_pair pty;
  const std::string error = pty.start(inst.dir.path() + "raw_");
  if (!error.empty()) {
    state.SkipWithError(("no pseudo-terminal pair: " + error).c_str());
    return;
  }
  instant_devices devices(pty.peer());
  const int fd = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("the near end does not open");
    return;
  }
  std::vector<std::vector<uint8_t>> requests;
  for (const device_frames& f : k_frames) requests.push_back(tm_test::hex(f.data));
  const size_t answer_len = tm_test::hex(k_frames[0].answer).size();
  std::vector<uint8_t> answer(answer_len);
  std::string failure;
  long exchanges = 0;
  const long counted0 = devices.exchanges();
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    for (int i = 0; i < k_exchanges && failure.empty(); ++i, ++exchanges) {
      const size_t d = static_cast<size_t>(exchanges % k_devices);
      if (!tm_bench::write_exact(fd, requests[d])) {
        failure = "write failed";
      } else if (!tm_bench::read_exact(fd, answer.data(), answer_len)) {
        failure = "the answer did not come";
      } else if (answer[4] != 0 || answer[5] != d + 1) {
        failure = "an answer of another address";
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
  if (devices.exchanges() - counted0 != exchanges) {
    state.SkipWithError("the responder counted other exchanges than the loop");
    return;
  }
  const double n = static_cast<double>(exchanges);
  state.counters["exchanges"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["of_line_limit"] = n / seconds / k_line_limit;
  state.counters["cpu_us/exchange"] = cpu / n;
  rates.baseline.add(state.iterations(), n / seconds);
}

}  // namespace

BENCHMARK(pc6806_ours)->Name("pc6806_data_exchange/ours")->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(pc6806_baseline)
    ->Name("pc6806_data_exchange/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
