// Loading and checking generated configurations of 1 000, 10 000 and 50 000 signals with
// expressions (the configuration test's check-mode load: components created, every expression
// parsed and checked for cycles, both check phases) against expat alone reading the same file
// with empty callbacks. The ratio is the price of everything the load does beyond the XML.
//
// Counters: heap_MB is what the loaded buffer holds on the heap (malloc's in-use bytes with the
// buffer alive minus before it was made), maxrss_MB the process's peak resident size so far.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_expat.h"
#include "bench/bench_install.h"
#include "core/tm_config_load.h"
#include "signals/tm_buff.h"

namespace {

// The installation with one generated conf.xml per shape and size: chain (nearly every signal
// an expression) or pairs (every tenth signal an expression of two others, the rest plain).
const std::string& conf_file(int signals, bool pairs = false) {
  static tm_bench::install i;  // removes its folder at exit
  return i.file(std::string(pairs ? "pairs_" : "conf_") + std::to_string(signals),
                [signals, pairs] {
                  return pairs ? tm_bench::conf_pairs_xml(signals)
                               : tm_bench::conf_chain_xml(signals);
                });
}

double maxrss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void load_ours(benchmark::State& state) {
  const std::string& path = conf_file(static_cast<int>(state.range(0)));
  double heap_mb = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    auto buff = std::make_unique<tm_buff>(nullptr, true, false);
    const int rc = load_config(*buff, path, true, true);
    state.PauseTiming();
    if (rc != 1) state.SkipWithError("the load failed");
    heap_mb = static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(rc);
    buff.reset();
    state.ResumeTiming();
  }
  state.counters["heap_MB"] = heap_mb;
  state.counters["maxrss_MB"] = maxrss_mb();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// expat over the same file in the same 5000-byte chunks, counting start tags.
void load_baseline(benchmark::State& state) {
  const std::string& path = conf_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const long elements = tm_bench::expat_parse_file(path);
    if (elements < 0) state.SkipWithError("no file or malformed");
    benchmark::DoNotOptimize(elements);
  }
  state.counters["maxrss_MB"] = maxrss_mb();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Both loads in turn, each timed on its own, so that a slow spell of a shared machine falls on
// both alike. ratio_min is the least time of ours over the least of expat's, ratio_median the
// same of the medians.
void load_paired(benchmark::State& state) {
  const std::string& path = conf_file(static_cast<int>(state.range(0)), state.range(1) != 0);
  using clock = std::chrono::steady_clock;
  std::vector<double> ours;
  std::vector<double> base;
  for (auto _ : state) {
    const auto t0 = clock::now();
    const long elements = tm_bench::expat_parse_file(path);
    const auto t1 = clock::now();
    auto buff = std::make_unique<tm_buff>(nullptr, true, false);
    const int rc = load_config(*buff, path, true, true);
    const auto t2 = clock::now();
    if (rc != 1 || elements < 0) state.SkipWithError("the load failed");
    buff.reset();
    base.push_back(std::chrono::duration<double>(t1 - t0).count());
    ours.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  if (!ours.empty()) {
    state.counters["ratio_min"] = *std::min_element(ours.begin(), ours.end()) /
                                  *std::min_element(base.begin(), base.end());
    state.counters["ratio_median"] = median(ours) / median(base);
  }
}

}  // namespace

// Second argument: 0 chain shape, 1 pairs shape.
BENCHMARK(load_paired)->Name("config_load/paired")
    ->ArgsProduct({{1000, 10000, 50000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(load_ours)->Name("config_load/ours")->Arg(1000)->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(load_baseline)->Name("config_load/baseline")->Arg(1000)->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);
