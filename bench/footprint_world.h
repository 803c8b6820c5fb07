// What the footprint programs share: the process's memory figures, the heap blocks of walked
// objects, and a signal set built by hand in a signal buffer step by step, with the heap each
// step takes. Needs only the signal engine, so the pure-only (cross) build has it too.
//
// Heap figures are malloc's in-use bytes (glibc's mallinfo2: small chunks with their headers
// plus mapped large blocks, every arena). A block's cost is malloc_usable_size plus the chunk
// header, which is what the in-use figure counts for it. glibc counts blocks kept in its
// per-thread caches as in use, so a delta may be off by a few small blocks freed just before.
// Other C libraries: the in-use figure is not available (-1), the block sizes still are.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "signals/tm_node_pool.h"

namespace tm_bench {

// Heap bytes in use; -1 when the C library does not tell.
inline int64_t heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#else
  return -1;
#endif
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM", "RssAnon"); -1 when missing.
inline int64_t proc_status_kb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  int64_t kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      kb = std::strtoll(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// The heap a block takes: its usable size and the chunk header; 0 for null.
inline int64_t heap_block(const void* p) {
  if (p == nullptr) return 0;
  return static_cast<int64_t>(malloc_usable_size(const_cast<void*>(p)) + sizeof(size_t));
}

// The heap of a text beyond the small-string buffer inside the string object.
inline int64_t string_heap(const std::string& s) {
  const char* d = s.data();
  const char* o = reinterpret_cast<const char*>(&s);
  if (d >= o && d < o + sizeof(std::string)) return 0;
  return heap_block(d);
}

// The heap a vector's element buffer takes (not the elements' own blocks).
template <class V>
int64_t vector_heap(const V& v) {
  return v.capacity() == 0 ? 0 : heap_block(v.data());
}

// The identifier of signal i as the generated configurations name it: volume i / 100, signal
// i % 100 ("V12_S3").
inline std::string signal_ident(int i) {
  return "V" + std::to_string(i / 100) + "_S" + std::to_string(i % 100);
}

// The bytes the update list node pool holds: its blocks and the headers of the chunks it asks
// the system for (256 blocks each).
inline int64_t node_pool_heap() {
  const int64_t blocks = static_cast<int64_t>(tm_pool_blocks_made());
  return static_cast<int64_t>(tm_pool_bytes_made()) +
         (blocks / 256) * static_cast<int64_t>(sizeof(size_t));
}

// One step of the hand-built set and the heap it took.
struct heap_step {
  std::string what;
  int64_t bytes;
};

// n signals made directly in a signal buffer, as the configuration load makes them, each part
// in its own step: every tenth signal (S0, S10, ...) the sum of the two plain signals after it
// in its volume ("V3_S1 + V3_S2"), the others plain measurements with two decimals. With a
// subscriber, one news subscriber receives every signal (as a device that sends every signal
// would); the generated configuration has none. The calculation cycles run on the caller's
// thread through an engine of its own (the buffer's engine stays stopped).
class hand_signals {
public:
  hand_signals(int n, bool subscriber) : n_(n) {
    // The owner's list of the signals stands for the loader's component list; it is a step of
    // its own.
    sigs_.reserve(static_cast<size_t>(n));
    // The caller's list of inputs is no table of the system: made before the first figure.
    plain_.reserve(static_cast<size_t>(n));
    int64_t at = heap_in_use();
    auto step = [&](const char* what) {
      const int64_t now = heap_in_use();
      steps.push_back(heap_step{what, now - at});
      at = now;
    };
    steps.push_back(heap_step{"owner's list of the signals (n pointers)", vector_heap(sigs_)});
    buff_.reset(new tm_buff(nullptr, false, false));
    engine_.reset(new tm_engine(*buff_));
    step("empty buffer and engine");
    tm_expr_prototype& proto = define_expr_functions(buff_->expr_engine(), false, 0.1);
    step("expression prototype (functions, constants)");
    for (int i = 0; i < n; ++i) {
      tm_sig* s = new tm_sig();
      s->current = muDS{0.0, 0, 0, 1};
      s->pending = s->current;
      s->sigtp = sig_type_real;
      s->sigpr = 2;
      sigs_.emplace_back(s);
    }
    step("signal records (tm_sig objects)");
    for (int i = 0; i < n; ++i) sigs_[static_cast<size_t>(i)]->ident = signal_ident(i);
    step("identifier texts beyond the small-string buffer");
    for (auto& s : sigs_) buff_->add_signal(s.get());
    step("identifier map and group vector (add_signal)");
    for (auto& s : sigs_) proto.define_var(s->ident, &s->current);
    step("expression variables of the prototype (define_var)");
    for (int i = 0; i < n; ++i) {
      if (computed(i)) {
        sigs_[static_cast<size_t>(i)]->set_expr_texts(new std::vector<std::string>{
            signal_ident(i + 1) + " + " + signal_ident(i + 2)});
      }
    }
    step("expression texts");
    for (int i = 0; i < n; ++i) {
      if (!computed(i)) continue;
      tm_sig* s = sigs_[static_cast<size_t>(i)].get();
      auto* list = new tm_expr_list();
      auto* p = new tm_expr_parser(proto);
      p->set_expr((*s->expr_texts())[0]);
      list->add(p);
      s->set_parsers(list);
    }
    step("expression programs (parser lists and parsers)");
    for (int i = 0; i < n; ++i) {
      tm_sig* s = sigs_[static_cast<size_t>(i)].get();
      if (!computed(i)) {
        plain_.push_back(s);
        continue;
      }
      for (int k = 1; k <= 2; ++k) {
        tm_sig* operand = sigs_[static_cast<size_t>(i + k)].get();
        buff_->uses().emplace(s, operand);
        buff_->used_by().emplace(operand, s);
      }
    }
    step("operand and dependant tables (uses, used_by)");
    if (subscriber) {
      for (auto& s : sigs_) buff_->add_output(s.get(), &sub_);
      step("news links: one subscriber for every signal");
      buff_->subscribe(&sub_);
      buff_->take_news(&sub_);
      step("the subscriber's first news (list nodes, kept by the node pool)");
    }
    engine_->compile_tables();
    step("the engine's compiled tables (compile_tables)");
    engine_->calc_cycle();
    step("the first cycle");
  }

  ~hand_signals() {
    engine_.reset();
    buff_.reset();
  }
  hand_signals(const hand_signals&) = delete;
  hand_signals& operator=(const hand_signals&) = delete;

  // count rounds of cycle_with_updates, their heap growth recorded as two steps: the first
  // round (the buffer builds its news delivery tables at the first delivery), then the others
  // (the list nodes the node pool keeps for the values in flight). The node pool's growth is
  // named in each.
  void run_cycles(int count) {
    char text[120];
    for (int part = 0; part < 2 && count > 0; ++part) {
      const int rounds = part == 0 ? 1 : count - 1;
      if (rounds == 0) break;
      const int64_t h0 = heap_in_use();
      const int64_t pool0 = node_pool_heap();
      for (int c = 0; c < rounds; ++c) cycle_with_updates(++round_);
      const long long grew = static_cast<long long>(node_pool_heap() - pool0);
      if (part == 0) {
        std::snprintf(text, sizeof text,
                      "first cycle with updates (node pool +%lld, delivery tables)", grew);
      } else {
        std::snprintf(text, sizeof text, "%d more cycles with updates (node pool +%lld)", rounds,
                      grew);
      }
      steps.push_back(heap_step{text, heap_in_use() - h0});
    }
  }

  // One round on the caller's thread: a new value of every plain signal handed in as one list,
  // one cycle, the subscriber's news taken, the processed list taken away (the NEWS thread's
  // share). The values handed in and the news items received are added up.
  void cycle_with_updates(int64_t round) {
    tm_upd_pack pack;
    for (tm_sig* s : plain_) push_update(pack.upds, s, muDS{double(round), 0, 0, round});
    handed += static_cast<int64_t>(plain_.size());
    buff_->put_updates(pack);
    engine_->calc_cycle();
    tm_news_ptr news = buff_->take_news(&sub_);
    if (news) received += static_cast<int64_t>(news->size());
    tm_upd_list gone;
    buff_->take_processed(gone);
    gone.clear();
  }

  bool computed(int i) const { return i % 10 == 0 && i + 2 < n_; }
  tm_engine& engine() { return *engine_; }
  size_t plain_count() const { return plain_.size(); }

  std::vector<heap_step> steps;
  int64_t handed = 0;
  int64_t received = 0;

private:
  int n_;
  std::vector<std::unique_ptr<tm_sig>> sigs_;
  std::vector<tm_sig*> plain_;
  std::unique_ptr<tm_buff> buff_;
  std::unique_ptr<tm_engine> engine_;
  int sub_ = 0;
  int64_t round_ = 1;
};

// Prints the steps of a hand-built set with n signals: bytes and bytes per signal.
inline void print_heap_steps(const std::vector<heap_step>& steps, int n) {
  std::printf("  %-66s %12s %10s\n", "step", "heap bytes", "per signal");
  int64_t sum = 0;
  for (const heap_step& s : steps) {
    sum += s.bytes;
    std::printf("  %-66s %12lld %10.1f\n", s.what.c_str(), static_cast<long long>(s.bytes),
                double(s.bytes) / n);
  }
  std::printf("  %-66s %12lld %10.1f\n", "total", static_cast<long long>(sum), double(sum) / n);
}

}  // namespace tm_bench
