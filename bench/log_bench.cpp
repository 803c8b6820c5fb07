// Log lines per second through xq_log against raw stdio doing the same work: take the wall
// clock, format the same local stamp and tag in front of the same text, write the line and
// flush it. Both write into a file of their own in a temporary folder, far below the size limit
// (no rotation is measured).
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/xq_log.h"

using namespace xqKIT;

namespace {

const std::string kText = "соединение 127.0.0.1:2404, station 17: interrogation sent";

// A folder under /tmp for one benchmark, removed with its file afterwards.
class bench_file {
public:
  explicit bench_file(const char* name) {
    char tmpl[] = "/tmp/tm_bench_log_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) folder_ = tmpl;
    path_ = folder_ + "/" + name;
  }
  ~bench_file() {
    std::remove(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

private:
  std::string folder_;
  std::string path_;
};

void log_line_ours(benchmark::State& state) {
  bench_file file("ours.log");
  xq_log log;
  if (!log.open(file.path(), INT32_MAX, 0)) {
    state.SkipWithError("cannot open the log");
    return;
  }
  for (auto _ : state) log.mes(kText);
  state.SetItemsProcessed(state.iterations());
  log.close();
}

void log_line_baseline(benchmark::State& state) {
  bench_file file("baseline.log");
  FILE* f = std::fopen(file.path().c_str(), "a+be");
  if (f == nullptr) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t seconds = tv.tv_sec;
    struct tm t;
    localtime_r(&seconds, &t);
    std::fprintf(f, "\n%02d.%02d.%02d %02d:%02d:%02d.%03d | MES | %s", t.tm_year % 100,
                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                 static_cast<int>(tv.tv_usec / 1000), kText.c_str());
    std::fflush(f);
  }
  state.SetItemsProcessed(state.iterations());
  std::fclose(f);
}

}  // namespace

BENCHMARK(log_line_ours)->Name("log_line/ours");
BENCHMARK(log_line_baseline)->Name("log_line/baseline");
