// The cost of the GPIO lines' polling: an "irzGPIO" with 16 lines (8 inputs, 8 outputs, plus its
// "gpiots" line) and "sleep" 10 over a stand-in line tree (one folder per line with "direction",
// "edge" and "value"), in /dev/shm when it can be used (tmpfs, as sysfs is memory), else in the
// temporary folder.
//
// ours: a signal buffer loaded from a conf.xml text with the real loader and started in work
// mode; the component thread polls in real time. The figure is the CPU time of the whole
// process per second of wall time, less the same figure of the same buffer without the
// component (idle: the signal engine alone), and per round (the rounds are counted by a clock
// seam that passes every pause on to the platform).
// baseline: the benchmark's thread reads the same 16 "value" files with a raw open/read/close
// each, then sleeps 10 ms, as a round of the component does at the least.
// The ratio ours / baseline of the CPU time per second (1 means the component costs no more
// than its bare reads; above 1 is the component's own work: news, updates, the configuration
// pass every 101 rounds) is printed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_install.h"
#include "bench/bench_rates.h"
#include "core/tm_config_load.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "testkit/channel_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr int k_window_ms = 1000;  // wall time of one iteration

// The platform clock (no shift, real pauses), counting the pauses: one per round of the
// component.
class counting_clock : public tm_test::shifted_clock {
public:
  void pause_ms(int ms) override {
    pauses.fetch_add(1);
    tm_test::shifted_clock::pause_ms(ms);
  }
  std::atomic<long> pauses{0};
};

// The stand-in line tree: IO_1..IO_8 inputs, IO_11..IO_18 outputs, IO_20 the "gpiots" line.
class line_tree {
public:
  line_tree() {
    char shm[] = "/dev/shm/tm_gpio_bench_XXXXXX";
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(shm) != nullptr) {
      root_ = std::string(shm) + "/";
      tmpfs_ = true;
    } else {
      root_ = own_.path();
    }
    for (int n : numbers()) {
      const std::string d = root_ + "IO_" + std::to_string(n) + "/";
      xqKIT::xq_dir_force(d);
      tm_test::put_file(d + "direction", n > 10 ? "out" : "in");
      tm_test::put_file(d + "edge", "none");
      tm_test::put_file(d + "value", n % 2 == 0 ? "1" : "0");
    }
  }
  ~line_tree() {
    if (tmpfs_) tm_test::remove_tree(root_);
  }
  static std::vector<int> numbers() {
    return {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 20};
  }
  const std::string& root() const { return root_; }
  bool tmpfs() const { return tmpfs_; }

private:
  tm_test::temp_dir own_;
  std::string root_;
  bool tmpfs_ = false;
};

std::string conf_xml(bool with_component) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
                    "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n"
                    "<ref tp=\"sig\" a=\"1\" var=\"OK\"/>\n";
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    xml += "<ref tp=\"sig\" a=\"1\" var=\"S" + n + "\"/>\n<ref tp=\"sig\" a=\"1\" var=\"C" + n +
           "\"/>\n<ref tp=\"sig\" a=\"1\" var=\"F" + n + "\"/>\n";
  }
  xml += "</ref>\n";
  if (with_component) {
    xml += "<ref tp=\"irzGPIO\" a=\"1\" var_ok=\"OK\" sleep=\"10\" gpiots=\"20\" log=\"0\" "
           "log_sz=\"1\">\n";
    for (int i = 1; i <= 8; ++i) {
      const std::string n = std::to_string(i);
      xml += " <ref tp=\"irzGPIOts\" a=\"1\" inum=\"" + n + "\" isig=\"S" + n + "\" ito=\"0\"/>\n";
      xml += " <ref tp=\"irzGPIOtu\" a=\"1\" inum=\"" + std::to_string(10 + i) + "\" ocmd=\"C" +
             n + "\" osig=\"F" + n + "\" otm=\"0\" otb=\"0\"/>\n";
    }
    xml += "</ref>\n";
  }
  xml += "</REFs>\n";
  return xml;
}

struct figures {
  tm_bench::rate_runs ours, idle, baseline;  // CPU ms per wall second
  bool tmpfs = false;
  ~figures() {
    size_t n = 0, m = 0, k = 0;
    const double a = ours.median(n), i = idle.median(m), b = baseline.median(k);
    if (n == 0 || k == 0 || b <= 0) return;
    std::printf(
        "irzGPIO CPU per second ratio ((ours - idle) / baseline): %.2f  (median %.3f - %.3f / "
        "%.3f CPU ms/s over %zu / %zu / %zu runs; tree on %s)\n",
        (a - i) / b, a, i, b, n, m, k, tmpfs ? "tmpfs" : "the temporary folder");
  }
};
figures results;

// The buffer with or without the component, run for the iterations; CPU ms per second.
void run_buffer(benchmark::State& state, bool with_component, tm_bench::rate_runs& into) {
  static tm_bench::install inst;
  line_tree tree;
  results.tmpfs = tree.tmpfs();
  xqKIT::xq_sys_root_set(xqKIT::xq_sys_root::gpio, tree.root());
  counting_clock clock;
  xqKIT::i_clock* previous = xqKIT::xq_clock_use(&clock);
  xqKIT::xq_log log;  // outlives the buffer below
  log.open(inst.dir.path() + "bench.log", 10000000, 0);
  std::unique_ptr<tm_buff> buff = std::make_unique<tm_buff>(&log, false, true);
  if (load_config(*buff, conf_xml(with_component), false, false) != 1) {
    xqKIT::xq_clock_use(previous);
    state.SkipWithError(
        ("the load failed: " + tm_test::read_file(inst.dir.path() + "bench.log")).c_str());
    return;
  }
  buff->start(0);
  if (with_component && !tm_test::wait_until([&] { return clock.pauses.load() >= 20; })) {
    buff->stop();
    xqKIT::xq_clock_use(previous);
    state.SkipWithError("the component did not poll");
    return;
  }
  const long first = clock.pauses.load();
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) tm_test::pause_ms(k_window_ms);
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  const double rounds = static_cast<double>(clock.pauses.load() - first);
  buff->stop();
  buff.reset();
  xqKIT::xq_clock_use(previous);
  xqKIT::xq_system_seams_reset();
  state.counters["cpu_ms/s"] = cpu / 1000.0 / seconds;
  if (with_component) {
    state.counters["rounds/s"] = rounds / seconds;
    state.counters["cpu_us/round"] = cpu / rounds;
  }
  into.add(state.iterations(), cpu / 1000.0 / seconds);
}

void gpio_ours(benchmark::State& state) { run_buffer(state, true, results.ours); }
void gpio_idle(benchmark::State& state) { run_buffer(state, false, results.idle); }

void gpio_baseline(benchmark::State& state) {
  line_tree tree;
  std::vector<std::string> files;
  for (int n : line_tree::numbers()) {
    if (n != 20) files.push_back(tree.root() + "IO_" + std::to_string(n) + "/value");
  }
  long rounds = 0;
  long ones = 0;
  const double cpu0 = tm_bench::process_cpu_us();
  const auto t0 = steady::now();
  for (auto _ : state) {
    const auto end = steady::now() + std::chrono::milliseconds(k_window_ms);
    while (steady::now() < end) {
      for (const std::string& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) == 1 && c == '1') ++ones;
        ::close(fd);
      }
      ++rounds;
      tm_test::pause_ms(10);
    }
  }
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const double cpu = tm_bench::process_cpu_us() - cpu0;
  benchmark::DoNotOptimize(ones);
  state.counters["cpu_ms/s"] = cpu / 1000.0 / seconds;
  state.counters["rounds/s"] = static_cast<double>(rounds) / seconds;
  state.counters["cpu_us/round"] = cpu / static_cast<double>(rounds);
  results.baseline.add(state.iterations(), cpu / 1000.0 / seconds);
}

}  // namespace

BENCHMARK(gpio_ours)->Name("gpio_16_lines_sleep_10/ours")->Iterations(3)->Repetitions(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gpio_idle)->Name("gpio_16_lines_sleep_10/idle")->Iterations(3)->Repetitions(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gpio_baseline)->Name("gpio_16_lines_sleep_10/baseline")->Iterations(3)->Repetitions(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
