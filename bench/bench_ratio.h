// The console reporter of the benchmarks: the usual table, then, for every benchmark
// registered as "<name>/ours" with a partner "<name>/baseline", the ratio of their times per
// iteration (above 1: ours is slower), and the ratio of their "heap_MB" counters when both
// report one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tm_bench {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      const auto heap = r.counters.find("heap_MB");
      if (heap != r.counters.end()) heaps_[r.benchmark_name()] = heap->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print("ratios (ours / baseline):", times_);
    print("heap ratios (ours / baseline, heap_MB):", heaps_);
  }

private:
  static void print(const char* title, const std::map<std::string, double>& values) {
    bool any = false;
    for (const auto& kv : values) {
      const std::string& name = kv.first;
      const size_t at = name.find("/ours");
      if (at == std::string::npos) continue;
      std::string partner = name;
      partner.replace(at, 5, "/baseline");
      const auto it = values.find(partner);
      if (it == values.end() || it->second <= 0) continue;
      if (!any) std::printf("\n%s\n", title);
      any = true;
      std::printf("  %-50s %8.2f\n", name.substr(0, at).append(name.substr(at + 5)).c_str(),
                  kv.second / it->second);
    }
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> heaps_;
};

}  // namespace tm_bench
