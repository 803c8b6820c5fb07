// Evaluations per second of typical signal expressions through the expression engine against
// the same computation written as a C++ lambda on doubles: arithmetic on three signals, a
// "switch" over them, and a "pause" that every evaluation re-arms. The engine works on value
// records (value, status, time) and carries quality through every operator; the baseline carries
// none, so the ratio is the price of the records and of the interpretation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

namespace {

// A buffer with three signals x, y and z and one evaluated signal.
struct bench_buffer {
  bench_buffer() {
    proto = &define_expr_functions(engine, false, 0.1);
    for (const char* n : {"x", "y", "z"}) proto->define_var(n, &vars[n]);
    vars["x"].value = 1.5;
    vars["y"].value = 2.0;
    vars["z"].value = 0.25;
    vars["y"].status = 0x40;
    vars["z"].time = 1000;
    engine.state().set_current_signal(&own);
  }
  tm_expr_engine engine;
  tm_expr_prototype* proto;
  std::map<std::string, muDS> vars;
  tm_sig own;
};

void run_ours(benchmark::State& state, const char* text) {
  bench_buffer b;
  tm_expr_parser p(*b.proto);
  p.set_expr(text);
  muDS& x = b.vars["x"];
  for (auto _ : state) {
    x.value += 1.0;
    if (x.value > 3.0) x.value = 0.0;
    muDS r = p.eval();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class F>
void run_baseline(benchmark::State& state, F f) {
  double x = 1.5;
  double y = 2.0;
  double z = 0.25;
  benchmark::DoNotOptimize(y);
  benchmark::DoNotOptimize(z);
  for (auto _ : state) {
    x += 1.0;
    if (x > 3.0) x = 0.0;
    double r = f(x, y, z);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void arith_ours(benchmark::State& state) { run_ours(state, "(x + y) * 2.5 - z / 3"); }
void arith_baseline(benchmark::State& state) {
  run_baseline(state, [](double x, double y, double z) { return (x + y) * 2.5 - z / 3; });
}

void switch_ours(benchmark::State& state) { run_ours(state, "switch(x, y, z, 10, y + z)"); }
void switch_baseline(benchmark::State& state) {
  run_baseline(state, [](double x, double y, double z) {
    const double c[] = {y, z, 10.0, y + z};
    long m = static_cast<long>(xqKIT::xq_round(x, 0));
    if (m < 0) m = 0;
    if (m > 3) m = 3;
    return c[m];
  });
}

// Every evaluation re-arms the wait: erase the old deadline, enter the new one, answer the
// previous record. The baseline keeps one deadline in a variable and reads the same clock.
void pause_ours(benchmark::State& state) { run_ours(state, "pause(5, x + y)"); }
void pause_baseline(benchmark::State& state) {
  int64_t deadline = 0;
  double previous = 0.0;
  run_baseline(state, [&](double x, double y, double) {
    deadline = xqKIT::xq_time_ms() + 5000;
    benchmark::DoNotOptimize(deadline);
    benchmark::DoNotOptimize(x + y);
    return previous;
  });
}

}  // namespace

BENCHMARK(arith_ours)->Name("expr_arith/ours");
BENCHMARK(arith_baseline)->Name("expr_arith/baseline");
BENCHMARK(switch_ours)->Name("expr_switch/ours");
BENCHMARK(switch_baseline)->Name("expr_switch/baseline");
BENCHMARK(pause_ours)->Name("expr_pause/ours");
BENCHMARK(pause_baseline)->Name("expr_pause/baseline");
