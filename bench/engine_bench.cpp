// The signal engine's headline figures: value updates per second carried from a component's
// hand-over (put_updates) through the calculation cycle to a subscriber's news, the latency from
// input to news, and the resident memory per signal; with 10 000 and 100 000 signals of which a
// tenth are computed by expressions on two others.
//
// engine_updates: one iteration hands in one new value of every plain signal in one list, runs
// one calculation cycle on this thread (apply, recompute of the computed signals, archive lists,
// news, processed list) and takes the subscriber's news. Items = values handed in; the news hold
// those values plus the recomputed signals. The baseline does the same work as a plain loop:
// merge each value, evaluate each computed signal's parser, copy every change into one vector.
// engine_latency: one value handed in, one cycle, the news taken; "cycles" counts the cycles
// until the value was in the news (the target is one).
// The counter bytes_per_signal is the memory the signals, their parsers and variables, the
// buffer's tables, the news links and the engine's compiled tables take, divided by the number
// of signals (heap in use before and after they were made; the list nodes of the values in
// flight come on top, 64 bytes per value and copy, and are reused from cycle to cycle).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"

namespace {

// Heap bytes in use (small blocks and mapped large ones). Every byte the signals and tables
// allocate is written, so it is resident; unlike the process's resident size it does not count
// pages freed by an earlier benchmark and kept by the allocator.
int64_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// n signals "S0".."S<n-1>": every tenth one ("S<10k>") is computed as the sum of the two plain
// signals that follow it; the others are plain. One subscriber receives every signal.
struct engine_world {
  explicit engine_world(int n) : buff(nullptr, false, false), engine(buff) {
    const int64_t before = heap_in_use();
    tm_expr_prototype& proto = define_expr_functions(buff.expr_engine(), false, 0.1);
    sigs.reserve(n);
    for (int i = 0; i < n; ++i) {
      sigs.emplace_back(new tm_sig());
      tm_sig* s = sigs.back().get();
      s->ident = "S" + std::to_string(i);
      s->current = muDS{0.0, 0, 0, 1};
      s->pending = s->current;
      buff.add_signal(s);
      proto.define_var(s->ident, &s->current);
    }
    for (int i = 0; i < n; ++i) {
      tm_sig* s = sigs[i].get();
      if (i % 10 == 0 && i + 2 < n) {
        const std::string text = "S" + std::to_string(i + 1) + "+S" + std::to_string(i + 2);
        s->set_expr_texts(new std::vector<std::string>{text});
        tm_expr_list* list = new tm_expr_list();
        tm_expr_parser* p = new tm_expr_parser(proto);
        p->set_expr(text);
        list->add(p);
        s->set_parsers(list);
        for (int k = 1; k <= 2; ++k) {
          buff.uses().emplace(s, sigs[i + k].get());
          buff.used_by().emplace(sigs[i + k].get(), s);
        }
        computed.push_back(s);
      } else {
        plain.push_back(s);
      }
      buff.add_output(s, &sub);
    }
    buff.subscribe(&sub);
    buff.take_news(&sub);
    engine.compile_tables();
    engine.calc_cycle();
    bytes_per_signal = double(heap_in_use() - before) / n;
  }

  std::vector<std::unique_ptr<tm_sig>> sigs;
  std::vector<tm_sig*> plain;
  std::vector<tm_sig*> computed;
  tm_buff buff;
  tm_engine engine;
  int sub = 0;
  double bytes_per_signal = 0.0;
};

void updates_ours(benchmark::State& state) {
  engine_world w(static_cast<int>(state.range(0)));
  int64_t round = 1;
  size_t received = 0;
  tm_upd_list gone;
  for (auto _ : state) {
    ++round;
    tm_upd_pack pack;
    for (tm_sig* s : w.plain) push_update(pack.upds, s, muDS{double(round), 0, 0, round});
    w.buff.put_updates(pack);
    w.engine.calc_cycle();
    tm_news_ptr news = w.buff.take_news(&w.sub);
    if (news) received += news->size();
    // The NEWS thread's share: the processed list is taken away.
    w.buff.take_processed(gone);
    gone.clear();
  }
  if (received != size_t(state.iterations()) * w.sigs.size()) state.SkipWithError("updates lost");
  state.SetItemsProcessed(state.iterations() * int64_t(w.plain.size()));
  state.counters["bytes_per_signal"] = w.bytes_per_signal;
}

// The same work as a plain loop over the same signals and parsers: merge, evaluate, copy.
void updates_baseline(benchmark::State& state) {
  engine_world w(static_cast<int>(state.range(0)));
  int64_t round = 1;
  size_t received = 0;
  std::vector<tUPD> input, news;
  input.reserve(w.plain.size());
  news.reserve(w.sigs.size());
  tm_expr_state& es = w.buff.expr_engine().state();
  for (auto _ : state) {
    ++round;
    input.clear();
    for (tm_sig* s : w.plain) input.push_back(tUPD{s, muDS{double(round), 0, 0, round}});
    news.clear();
    for (const tUPD& u : input) {
      merge_value(u.sig->current, u.val);
      news.push_back(tUPD{u.sig, u.sig->current});
    }
    for (tm_sig* s : w.computed) {
      es.set_current_signal(s);
      const muDS e = s->parsers()->eval(0);
      s->current.value = e.value;
      s->current.time = e.time;
      news.push_back(tUPD{s, s->current});
    }
    received += news.size();
  }
  if (received != size_t(state.iterations()) * w.sigs.size()) state.SkipWithError("updates lost");
  state.SetItemsProcessed(state.iterations() * int64_t(w.plain.size()));
}

void latency_ours(benchmark::State& state) {
  engine_world w(static_cast<int>(state.range(0)));
  int64_t round = 1;
  int64_t cycles = 0;
  tm_sig* s = w.plain[w.plain.size() / 2];
  tm_upd_list gone;
  for (auto _ : state) {
    ++round;
    tm_upd_list l;
    push_update(l, s, muDS{double(round), 0, 0, round});
    w.buff.put_values(l);
    bool arrived = false;
    for (int k = 0; k < 10 && !arrived; ++k) {
      w.engine.calc_cycle();
      ++cycles;
      tm_news_ptr news = w.buff.take_news(&w.sub);
      arrived = static_cast<bool>(news);
    }
    if (!arrived) state.SkipWithError("no news");
    w.buff.take_processed(gone);
    gone.clear();
  }
  state.counters["cycles"] = double(cycles) / double(state.iterations());
}

void latency_baseline(benchmark::State& state) {
  engine_world w(static_cast<int>(state.range(0)));
  int64_t round = 1;
  tm_sig* s = w.plain[w.plain.size() / 2];
  std::vector<tUPD> news;
  for (auto _ : state) {
    ++round;
    merge_value(s->current, muDS{double(round), 0, 0, round});
    news.clear();
    news.push_back(tUPD{s, s->current});
    benchmark::DoNotOptimize(news.data());
  }
}

}  // namespace

BENCHMARK(updates_ours)->Name("engine_updates/ours")->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(updates_baseline)->Name("engine_updates/baseline")->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(latency_ours)->Name("engine_latency/ours")->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(latency_baseline)->Name("engine_latency/baseline")->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
