// What several benchmarks share for their figures: the CPU time of the whole process, and the
// rates of one side of a benchmark, for a rate ratio printed at exit.
//
// Header-only: every benchmark is a single translation unit.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tm_bench {

// CPU time of the whole process (every thread), in microseconds.
inline double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The rates of one side of a benchmark: the median of its reported runs (those with the most
// iterations: the repetitions, not the estimation runs).
struct rate_runs {
  std::vector<std::pair<int64_t, double>> runs;  // iterations, rate
  void add(int64_t iterations, double rate) { runs.emplace_back(iterations, rate); }
  double median(size_t& count) const {
    int64_t most = 0;
    for (const auto& r : runs) most = std::max(most, r.first);
    std::vector<double> v;
    for (const auto& r : runs) {
      if (r.first == most) v.push_back(r.second);
    }
    count = v.size();
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

// One line when the program ends: what, the ratio of the two medians (ours / baseline) with
// ratio_decimals, then "(median <ours> / <baseline> <unit> over <n> / <n> runs<tail>)" with the
// medians given median_decimals. Nothing when either side has no runs.
inline void print_rate_ratio(const char* what, const rate_runs& ours, const rate_runs& baseline,
                             int ratio_decimals, int median_decimals, const char* unit,
                             const std::string& tail = std::string()) {
  size_t na = 0, nb = 0;
  const double a = ours.median(na), b = baseline.median(nb);
  if (a <= 0 || b <= 0) return;
  std::printf("%s: %.*f  (median %.*f / %.*f %s over %zu / %zu runs%s)\n", what, ratio_decimals,
              a / b, median_decimals, a, median_decimals, b, unit, na, nb, tail.c_str());
}

}  // namespace tm_bench
