// Loading and checking generated configurations of 1 000, 10 000 and 50 000 signals with
// expressions (the configuration test's check-mode load: components created, every expression
// parsed and checked for cycles, both check phases) against expat alone reading the same file
// with empty callbacks. The ratio is the price of everything the load does beyond the XML.
//
// Counters: heap_MB is what the loaded buffer holds on the heap (malloc's in-use bytes with the
// buffer alive minus before it was made), maxrss_MB the process's peak resident size so far.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "testkit/temp_dir.h"
#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "signals/tm_saved_vals.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

namespace {

// An installation in a temporary folder (every path of the system inside it) with one
// generated conf.xml per size.
struct bench_install {
  bench_install() {
    const std::string bin = dir.path() + "bin/";
    xqKIT::xq_dir_force(bin + "html/loc/");
    xqKIT::xq_exe_path_set(bin + "tm_server");
    paths_reset();
    const std::string d = dir.path();
    xqKIT::xq_file_write_str(bin + "pars_default.json",
                             "{\"dirs\": {\"CONFIG\": \"" + d + "cfg\", \"SIGS\": \"" + d +
                                 "sigs\", \"DB\": \"" + d + "db\", \"TMPLOGS\": \"" + d +
                                 "vol\", \"TMP\": \"" + d + "tmp\"}}",
                             false);
    std::string report;
    load_parameters(report);
    xqKIT::xq_file_write_str(path_loc_json("aliases"), "{}", false);
  }
  ~bench_install() {
    tm_vals_store_close();
    paths_reset();
  }

  // 100 signals per volume; every signal but the first of a volume computes from the one
  // before it and from the volume's first signal, every tenth is a measurement with limits.
  const std::string& file(int signals) {
    auto it = files.find(signals);
    if (it != files.end()) return it->second;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
                      "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n";
    for (int v = 0; v * 100 < signals; ++v) {
      const std::string vol = "V" + std::to_string(v);
      xml += "<ref tp=\"vol\" a=\"1\" var=\"" + vol + "\" nm=\"Объём " + vol + "\">\n";
      for (int s = 0; s < 100 && v * 100 + s < signals; ++s) {
        const std::string id = "S" + std::to_string(s);
        xml += "<ref tp=\"sig\" a=\"1\" var=\"" + id + "\" nm=\"Сигнал " + id + "\"";
        if (s % 10 == 0) xml += " sigtp=\"2\" sigpr=\"2\" un=\"кВ\" db=\"1\"";
        if (s == 0) {
          xml += "/>\n";
          continue;
        }
        xml += "><exp>if(" + vol + "_S" + std::to_string(s - 1) + " &gt; 5, " + vol +
               "_S0 * 2 + 1, " + vol + "_S" + std::to_string(s - 1) +
               " - 1); // a comment\n</exp></ref>\n";
      }
      xml += "</ref>\n";
    }
    xml += "</ref>\n</REFs>\n";
    const std::string path = dir.path() + "conf_" + std::to_string(signals) + ".xml";
    xqKIT::xq_file_write_str(path, xml, false);
    return files.emplace(signals, path).first->second;
  }

  tm_test::temp_dir dir;
  std::map<int, std::string> files;
};

bench_install& install() {
  static bench_install i;  // removes its folder at exit
  return i;
}

double maxrss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void load_ours(benchmark::State& state) {
  const std::string& path = install().file(static_cast<int>(state.range(0)));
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
void XMLCALL count_start(void* user, const XML_Char*, const XML_Char**) {
  ++*static_cast<long*>(user);
}
void XMLCALL ignore_end(void*, const XML_Char*) {}
void XMLCALL ignore_text(void*, const XML_Char*, int) {}

void load_baseline(benchmark::State& state) {
  const std::string& path = install().file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) {
      state.SkipWithError("no file");
      break;
    }
    XML_Parser p = XML_ParserCreate(nullptr);
    long elements = 0;
    XML_SetUserData(p, &elements);
    XML_SetElementHandler(p, count_start, ignore_end);
    XML_SetCharacterDataHandler(p, ignore_text);
    char buf[5000];
    bool ok = true;
    for (;;) {
      const size_t n = std::fread(buf, 1, sizeof buf, f);
      const bool last = n < sizeof buf;
      if (XML_Parse(p, buf, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) ok = false;
      if (last || !ok) break;
    }
    XML_ParserFree(p);
    std::fclose(f);
    if (!ok) state.SkipWithError("malformed");
    benchmark::DoNotOptimize(elements);
  }
  state.counters["maxrss_MB"] = maxrss_mb();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(load_ours)->Name("config_load/ours")->Arg(1000)->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(load_baseline)->Name("config_load/baseline")->Arg(1000)->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);
