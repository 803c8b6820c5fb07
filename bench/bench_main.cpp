// Shared main of the benchmarks: runs them with the console reporter, then prints the ratios of
// every "<name>/ours" to its "<name>/baseline" (bench/bench_ratio.h).
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tm_bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
