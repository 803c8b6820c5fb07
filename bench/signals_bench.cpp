// Value updates per second from a component's hand-over (put_updates) to the subscribers'
// take_news, with 10 000 signals and four subscribers, against a baseline doing the same
// hand-over with plain mutex-protected vectors.
//
// One iteration moves one update of every signal through the whole road on one thread: the
// producer fills its list and hands it over, the calculation side takes the input, applies it
// under the calculation lock and hands the changes to every subscriber, and each of the four
// subscribers takes its news. Both sides apply the same merge rules, so the difference is the
// hand-over itself (lists spliced whole, news links, news lists). Items = updates handed in;
// the time per item is the cost of one update from producer to all four subscribers.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <vector>

#include "signals/tm_buff.h"
#include "foundation/xq_mutex.h"

namespace {

constexpr int kSignals = 10000;
constexpr int kSubscribers = 4;

struct signal_set {
  signal_set() {
    for (int i = 0; i < kSignals; ++i) {
      sigs.emplace_back(new tm_sig());
      sigs.back()->ident = "S" + std::to_string(i);
    }
  }
  std::vector<std::unique_ptr<tm_sig>> sigs;
};

// The calculation side's apply step and merge, the same for both variants.
inline bool apply_and_merge(tm_sig* s, const muDS& v) {
  if (apply_input(*s, v, false) != tm_apply_result::pending) return false;
  if (!tm_sig::value_differs(s, s->pending, s->current)) return false;
  merge_value(s->current, s->pending);
  normalize_status(s->current);
  return true;
}

void updates_ours(benchmark::State& state) {
  signal_set set;
  tm_buff buff(nullptr, false, false);
  int subs[kSubscribers];
  for (auto& s : set.sigs) {
    buff.add_signal(s.get());
    for (int& sub : subs) buff.add_output(s.get(), &sub);
  }
  for (int& sub : subs) buff.add_news_list(&sub);
  int64_t round = 0;
  size_t received = 0;
  for (auto _ : state) {
    ++round;
    tm_upd_pack pack;
    for (auto& s : set.sigs) push_update(pack.upds, s.get(), muDS{double(round), 0, 0, round});
    buff.put_updates(pack);

    tm_upd_list work, processed;
    buff.take_input(work);
    {
      tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
      for (const tUPD& u : work) {
        if (apply_and_merge(u.sig, u.val)) push_update(processed, u.sig, u.sig->current);
      }
    }
    buff.deliver_news(processed);
    buff.hand_processed(processed);
    tm_upd_list gone;
    buff.take_processed(gone);

    for (int& sub : subs) {
      tm_news_ptr news = buff.take_news(&sub);
      if (news) received += news->size();
    }
  }
  if (received != size_t(state.iterations()) * kSignals * kSubscribers) {
    state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kSignals);
}

// The baseline: a vector under a mutex for the input, one per subscriber for the news.
struct locked_vector {
  xqKIT::xq_mutex lock;
  std::vector<tUPD> items;
};

void updates_baseline(benchmark::State& state) {
  signal_set set;
  locked_vector input;
  locked_vector news[kSubscribers];
  int64_t round = 0;
  size_t received = 0;
  std::vector<tUPD> produced, work, processed, taken;
  produced.reserve(kSignals);
  for (auto _ : state) {
    ++round;
    produced.clear();
    for (auto& s : set.sigs) produced.push_back(tUPD{s.get(), muDS{double(round), 0, 0, round}});
    {
      xqKIT::xq_mutex_guard g(input.lock);
      input.items.insert(input.items.end(), produced.begin(), produced.end());
    }
    work.clear();
    {
      xqKIT::xq_mutex_guard g(input.lock);
      work.swap(input.items);
    }
    processed.clear();
    for (const tUPD& u : work) {
      if (apply_and_merge(u.sig, u.val)) processed.push_back(tUPD{u.sig, u.sig->current});
    }
    for (locked_vector& n : news) {
      xqKIT::xq_mutex_guard g(n.lock);
      n.items.insert(n.items.end(), processed.begin(), processed.end());
    }
    for (locked_vector& n : news) {
      taken.clear();
      {
        xqKIT::xq_mutex_guard g(n.lock);
        taken.swap(n.items);
      }
      received += taken.size();
    }
  }
  if (received != size_t(state.iterations()) * kSignals * kSubscribers) {
    state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kSignals);
}

}  // namespace

BENCHMARK(updates_ours)->Name("signal_updates/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(updates_baseline)->Name("signal_updates/baseline")->Unit(benchmark::kMicrosecond);
