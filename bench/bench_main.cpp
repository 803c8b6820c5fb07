// Shared main of the benchmarks: runs them with the console reporter, then prints, for every
// benchmark registered as "<name>/ours" with a partner "<name>/baseline", the ratio of their
// times per iteration (above 1: ours is slower).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (ours / baseline):\n");
    for (const auto& kv : times_) {
      const std::string& name = kv.first;
      const size_t at = name.find("/ours");
      if (at == std::string::npos) continue;
      std::string partner = name;
      partner.replace(at, 5, "/baseline");
      const auto it = times_.find(partner);
      if (it == times_.end() || it->second <= 0) continue;
      std::printf("  %-50s %8.2f\n", name.substr(0, at).append(name.substr(at + 5)).c_str(),
                  kv.second / it->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
