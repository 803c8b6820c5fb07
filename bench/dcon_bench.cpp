// Polls per second of one shared serial line with 32 "IMod87kTS" modules (16 points, "icrc" 1,
// slots 1..32, on the line as the hexadecimal addresses 01..20), over a socat pseudo-terminal
// pair at 115200 baud against an instant responder, next to a raw loop exchanging the same
// frames over a pair of its own in the same run.
//
// The responder (a thread on the test's end of the pair) answers every "@AA" + check sum + CR at
// once with the fixed ">00FF" + 2A + CR, and the initialisation requests ("$AAM", "~AA3000")
// with "!AA" + check sum; it counts the "@AA" polls it answered. Its frames are prepared once
// with a check sum of its own (the 8-bit sum of the characters), not with the module code.
//
// ours: a signal buffer loaded from a conf.xml text with the real loader and started in work
// mode: a "port" (pper 0, ppause 0, no log) with a "canalSerial" on the pair and the 32 modules,
// each with 16 "IReg" registers on signals of their own; polls counted at the responder.
// baseline: the benchmark's thread writes the pre-encoded request of the next address on a
// blocking descriptor of the device end and reads its answer up to the CR, checking it.
//
// One iteration is k_polls answered polls (ours: at least that many; the counter is looked at
// every 5 ms and the rate is taken from the count and time of the last look). Figures: "polls"
// per second (a rate counter), "line_limit": the polls per second the real line allows (one poll
// is 6 + 8 = 14 characters of 10 bits at 115200 baud 8N1, about 820/s), and "of_line_limit"
// (polls/s over that limit). A pseudo-terminal has no baud rate: the raw loop goes far past the
// limit, while ours may stay below it, held by the port's hand-off from one module's turn to the
// next (a short wait of the channel thread per poll), so "of_line_limit" under 1 means the line
// would not be the bound of a real round. The
// ratio of the poll rates (ours / baseline) is printed at the end from the medians of the runs.
// Run with --benchmark_repetitions=3 or more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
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
#include "bench/bench_rates.h"
#include "core/tm_config_load.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace {

using tm_bench::print_rate_ratio;
using tm_bench::rate_runs;
using steady = std::chrono::steady_clock;

constexpr int k_modules = 32;
constexpr int k_points = 16;
constexpr int k_polls = 2000;
constexpr int k_baud = 115200;
// One poll: "@AA" + 2 check-sum digits + CR (6) and ">" + 4 digits + 2 + CR (8), 10 bits each.
constexpr double k_line_limit = k_baud / (10.0 * 14.0);

struct rate_table {
  rate_runs ours, baseline;
  ~rate_table() {
    char tail[80];
    std::snprintf(tail, sizeof tail, "; the line allows %.0f polls/s at %d baud", k_line_limit,
                  k_baud);
    print_rate_ratio("polls/s ratio (ours / baseline)", ours, baseline, 3, 0, "polls/s", tail);
  }
};
rate_table rates;

// The responder's frames: two hexadecimal digits of the 8-bit sum, then CR.
std::string with_sum(const std::string& text) {
  unsigned sum = 0;
  for (unsigned char c : text) sum += c;
  static const char digits[] = "0123456789ABCDEF";
  std::string s = text;
  s += digits[(sum >> 4) & 0xF];
  s += digits[sum & 0xF];
  s += '\r';
  return s;
}
std::string address(int a) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{digits[(a >> 4) & 0xF], digits[a & 0xF]};
}

const std::string k_answer = with_sum(">00FF");  // ">00FF2A\r"

// The modules' end of a pair: answers at once, counts the polls answered.
class instant_modules {
 public:
  explicit instant_modules(int fd) : fd_(fd) {
    for (int a = 1; a <= k_modules; ++a) {
      const std::string aa = address(a);
      answers_[with_sum("@" + aa)] = k_answer;
      answers_[with_sum("$" + aa + "M")] = with_sum("!" + aa);
      answers_[with_sum("~" + aa + "3000")] = with_sum("!" + aa);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~instant_modules() {
    stop_ = true;
    thread_.join();
  }
  instant_modules(const instant_modules&) = delete;
  instant_modules& operator=(const instant_modules&) = delete;

  long polls() const { return polls_.load(); }

 private:
  void run() {
    std::string pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t cr = pending.find('\r'); cr != std::string::npos; cr = pending.find('\r')) {
        const auto it = answers_.find(pending.substr(0, cr + 1));
        const bool poll_request = pending[0] == '@';
        pending.erase(0, cr + 1);
        if (it == answers_.end()) continue;
        write_all(it->second);
        if (poll_request) ++polls_;
      }
    }
  }
  void write_all(const std::string& b) {
    size_t done = 0;
    while (done < b.size() && !stop_) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 5);
      }
    }
  }

  int fd_;
  std::map<std::string, std::string> answers_;
  std::atomic<long> polls_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pair in a folder of its own under the installation.
std::unique_ptr<tm_test::pty_pair> open_pair(const std::string& dir, std::string& error) {
  xqKIT::xq_dir_force(dir);
  auto pair = std::make_unique<tm_test::pty_pair>();
  error = pair->start(dir);
  return pair;
}

// The one installation of the run. The store of saved values is touched first, so that its own
// statics outlive the installation, whose destructor closes the store at exit.
tm_bench::install& installation() {
  static const bool store_first = (tm_vals_store_close(), true);
  (void)store_first;
  static tm_bench::install inst;
  return inst;
}

// ---- Ours --------------------------------------------------------------------------------------

std::string conf_xml(const std::string& device) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"10\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"PORT\"/>\n<ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n";
  for (int a = 1; a <= k_modules; ++a) {
    xml += "<ref tp=\"sig\" a=\"1\" var=\"OK" + std::to_string(a) + "\"/>\n";
    for (int i = 0; i < k_points; ++i) {
      xml += "<ref tp=\"sig\" a=\"1\" var=\"S" + std::to_string(a) + "p" + std::to_string(i) +
             "\"/>\n";
    }
  }
  xml += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" kpsz=\"1\" pper=\"0\" "
         "ppause=\"0\">\n<ref tp=\"canalSerial\" a=\"1\" var_ok=\"CH\" cfn=\"" +
         device + "\" cbod=\"" + std::to_string(k_baud) + "\" cbit=\"8\" cpar=\"0\"/>\n";
  for (int a = 1; a <= k_modules; ++a) {
    xml += "<ref tp=\"IMod87kTS\" a=\"1\" var_ok=\"OK" + std::to_string(a) + "\" slot=\"" +
           std::to_string(a) + "\" tpm=\"16\" iout=\"200\" icrc=\"1\">\n";
    for (int i = 0; i < k_points; ++i) {
      xml += " <ref tp=\"IReg\" a=\"1\" isig=\"S" + std::to_string(a) + "p" + std::to_string(i) +
             "\" inum=\"" + std::to_string(i) + "\"/>\n";
    }
    xml += "</ref>\n";
  }
  xml += "</ref>\n</REFs>\n";
  return xml;
}

void dcon_ours(benchmark::State& state) {
  tm_bench::install& inst = installation();
  {
    xqKIT::xq_mutex_guard loads(config_mutex());
    tm_vals_store_reopen();
  }
  std::string error;
  std::unique_ptr<tm_test::pty_pair> pair = open_pair(inst.dir.path() + "ours/", error);
  if (!error.empty()) {
    state.SkipWithError(("no pseudo-terminal pair: " + error).c_str());
    return;
  }
  instant_modules modules(pair->peer());
  xqKIT::xq_log log;  // outlives the buffer below
  log.open(inst.dir.path() + "bench.log", 10000000, 0);
  std::unique_ptr<tm_buff> buff = std::make_unique<tm_buff>(&log, false, true);
  if (load_config(*buff, conf_xml(pair->device()), false, false) != 1) {
    state.SkipWithError(
        ("the load failed: " + tm_test::read_file(inst.dir.path() + "bench.log")).c_str());
    return;
  }
  std::vector<tm_sig*> oks;
  for (int a = 1; a <= k_modules; ++a) oks.push_back(buff->find_sig("OK" + std::to_string(a)));
  buff->start(0);
  // Up when every module is valid.
  const bool up = tm_test::wait_until([&] {
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    for (tm_sig* s : oks) {
      if (s == nullptr || s->current.value != 1.0) return false;
    }
    return true;
  }, 30000);
  if (!up) {
    buff->stop();
    state.SkipWithError("the modules did not all come up");
    return;
  }
  long at = modules.polls();
  for (const long warm = at + 200; at < warm;) {
    tm_test::pause_ms(5);
    at = modules.polls();
  }

  const long first = at;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  auto t_last = t0;
  for (auto _ : state) {
    const long target = at + k_polls;
    while (at < target) {
      tm_test::pause_ms(5);
      at = modules.polls();
      t_last = steady::now();
    }
  }
  const double seconds = std::chrono::duration<double>(t_last - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  buff->stop();
  buff.reset();
  const double polls = static_cast<double>(at - first);
  state.counters["polls"] = benchmark::Counter(polls, benchmark::Counter::kIsRate);
  state.counters["line_limit"] = k_line_limit;
  state.counters["of_line_limit"] = polls / seconds / k_line_limit;
  state.counters["cpu_us/poll"] = cpu / polls;
  rates.ours.add(state.iterations(), polls / seconds);
}

// ---- Baseline ----------------------------------------------------------------------------------

void dcon_baseline(benchmark::State& state) {
  tm_bench::install& inst = installation();
  std::string error;
  std::unique_ptr<tm_test::pty_pair> pair = open_pair(inst.dir.path() + "raw/", error);
  if (!error.empty()) {
    state.SkipWithError(("no pseudo-terminal pair: " + error).c_str());
    return;
  }
  instant_modules modules(pair->peer());
  const int fd = ::open(pair->device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("the device end does not open");
    return;
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);

  std::vector<std::string> requests;
  for (int a = 1; a <= k_modules; ++a) requests.push_back(with_sum("@" + address(a)));
  std::string answer;
  long polls = 0;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    for (int i = 0; i < k_polls && error.empty(); ++i, ++polls) {
      const std::string& r = requests[static_cast<size_t>(polls % k_modules)];
      if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) {
        error = "write failed";
        break;
      }
      answer.clear();
      while (answer.empty() || answer.back() != '\r') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
          error = "the answer did not come";
          break;
        }
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          error = "read failed";
          break;
        }
        answer.append(buf, static_cast<size_t>(n));
      }
      if (error.empty() && answer != k_answer) error = "unexpected answer";
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  ::close(fd);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["polls"] =
      benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
  state.counters["line_limit"] = k_line_limit;
  state.counters["of_line_limit"] = static_cast<double>(polls) / seconds / k_line_limit;
  state.counters["cpu_us/poll"] = cpu / static_cast<double>(polls);
  rates.baseline.add(state.iterations(), static_cast<double>(polls) / seconds);
}

}  // namespace

BENCHMARK(dcon_ours)->Name("dcon_87k_ts_32/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(dcon_baseline)
    ->Name("dcon_87k_ts_32/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
