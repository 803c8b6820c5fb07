// The memory footprint of the signal core, measured on generated configurations of 1 000,
// 10 000 and 100 000 signals (the pairs shape of bench/bench_install.h: 100 signals per volume,
// every tenth the sum of the two plain signals after it).
//
// 1. Loaded and running, each size in a child process of its own (a fresh process, as the
//    server is): the configuration loaded by the real loader in normal mode into a buffer made
//    as the application makes it (with the expression layout query), the engine started, then
//    a thread hands a new value of every plain signal to the buffer with put_values once a
//    second (--batches-per-second) for the update phase (default 60 s). A web watcher (as one web session) counts the
//    processed changes of those signals: "applied". Resident size (VmRSS, RssAnon, VmHWM of
//    /proc/self/status), heap in use (mallinfo2) and SQLite's memory at each point, then the
//    heap by owner after the update phase, each row labelled with how it was found:
//    walked    - the blocks of the loaded objects, found by walking them (malloc_usable_size);
//    copy      - a structure of the same type and contents built beside it, its heap delta;
//    rebuilt   - the same parsers compiled again from the buffer's prototype, their heap delta;
//    delta     - the heap delta of the step itself;
//    counted   - the owner's own count times its block size;
//    estimated - from sizes, the way the row says.
//    "other" is the heap delta since before the load minus every row above it.
// 2. The same signal set built by hand in a buffer, step by step (bench/footprint_world.h),
//    each step's heap delta, cycles run on the child's own thread.
// 3. Load and check alone (the configuration test's check-mode load) against expat alone
//    parsing the same file, at 10 000 and 50 000 signals: time and heap, with the ratios.
//
//   bench_footprint [--update-seconds=N] [--sizes=1000,10000,100000] [--parts=loaded,hand,check]
//                   [--batches-per-second=N] [--no-watcher] [Google Benchmark flags for part 3]
// --no-watcher leaves the web watcher out (the list nodes it holds between its polls with it;
// the applied updates are then not counted).
// TM_FOOTPRINT_SECONDS sets the update phase too (the flag wins). The machine may be shared:
// take timings twice.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bench/bench_expat.h"
#include "bench/bench_install.h"
#include "bench/bench_ratio.h"
#include "bench/footprint_world.h"
#include "foundation/xq_block_pool.h"
#include "components/signals/tm_expr_layout.h"
#include "components/signals/tm_signal_components.h"
#include "core/tm_config_load.h"
#include "core/tm_ref.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_watch.h"

namespace {

using tm_bench::heap_block;
using tm_bench::heap_in_use;
using tm_bench::proc_status_kb;
using tm_bench::string_heap;
using tm_bench::vector_heap;

constexpr double MB = 1024.0 * 1024.0;

// ---- Figures of one point --------------------------------------------------------------------

struct point {
  int64_t rss_kb = 0;
  int64_t anon_kb = 0;
  int64_t heap = 0;
  int64_t sqlite = 0;
};

point sample() {
  point p;
  p.rss_kb = proc_status_kb("VmRSS");
  p.anon_kb = proc_status_kb("RssAnon");
  p.heap = heap_in_use();
  p.sqlite = static_cast<int64_t>(sqlite3_memory_used());
  return p;
}

// What a child hands back to the parent for the summary over the sizes.
struct loaded_result {
  int n = 0;
  int ok = 0;
  point before, loaded, started, updated;
  int64_t hwm_kb = 0;
  double load_ms = 0.0;
  int64_t handed = 0;
  int64_t applied = 0;
  int64_t cycles = 0;
  double seconds = 0.0;
};

// ---- Heap by owner ---------------------------------------------------------------------------

struct owner_row {
  std::string what;
  int64_t bytes;
  const char* how;
  int64_t estimate = -1;  // from node sizes, for the tree containers; -1: none
};

// The heap a copy of the container takes (the copy itself lies on the stack).
template <class M>
int64_t copy_heap(const M& m) {
  const int64_t h0 = heap_in_use();
  const M c(m);
  return heap_in_use() - h0;
}

// The heap of the expression programs of these signals, compiled again from the buffer's
// prototype (under the configuration lock, as every other user of the prototype beside the
// engine takes it). The lists and parsers are the same types with the same texts.
int64_t rebuilt_parsers_heap(tm_buff& buff, const std::vector<tm_sig*>& sigs) {
  tm_expr_prototype* proto = buff.expr_engine().prototype();
  if (proto == nullptr) return 0;
  xqKIT::xq_mutex_guard loads(config_mutex());
  std::vector<tm_expr_list*> made;
  made.reserve(sigs.size());
  const int64_t h0 = heap_in_use();
  for (tm_sig* s : sigs) {
    auto* from = dynamic_cast<tm_expr_list*>(s->parsers());
    if (from == nullptr) continue;
    auto* list = new tm_expr_list();
    for (size_t i = 0; i < from->count(); ++i) {
      auto* p = new tm_expr_parser(*proto);
      list->add(p);
      try {
        p->set_expr(from->at(i).expr());
      } catch (const std::exception&) {
        // The loaded parser compiled this text; a refusal now only leaves this one smaller.
      }
    }
    made.push_back(list);
  }
  const int64_t d = heap_in_use() - h0;
  for (tm_expr_list* l : made) delete l;
  return d;
}

int64_t texts_heap(const std::vector<std::string>* texts) {
  if (texts == nullptr) return 0;
  int64_t b = heap_block(texts) + vector_heap(*texts);
  for (const std::string& t : *texts) b += string_heap(t);
  return b;
}

int64_t optional_heap(const std::optional<std::string>& o) { return o ? string_heap(*o) : 0; }

// A glibc chunk for a request of that many bytes (8-byte header on 64-bit, 16-byte steps, at
// least 32).
int64_t chunk_for(size_t bytes) {
  if (bytes == 0) return 0;
  size_t c = (bytes + sizeof(size_t) + 15) / 16 * 16;
  return static_cast<int64_t>(c < 32 ? 32 : c);
}

// What a signal owns besides its texts and parsers: the block of its parts (held by one owning
// pointer), the archive marker and the limit table.
int64_t owned_parts_heap(const tm_sig& s) {
  int64_t b = 0;
  if (s.parts_bytes() != 0) b += chunk_for(s.parts_bytes());
  if (s.archive()) b += heap_block(s.archive()) + string_heap(*s.archive());
  if (s.limits()) b += heap_block(s.limits());
  return b;
}


// The estimate of a tree container from its node size: every entry one node of the node header
// (colour and three links: four words in libstdc++) and the value, in a chunk of its own; texts
// of string keys beyond their small-string buffers on top.
constexpr size_t tree_node_header = 4 * sizeof(void*);
template <class M>
int64_t tree_estimate(const M& m) {
  int64_t b = static_cast<int64_t>(m.size()) *
              chunk_for(tree_node_header + sizeof(typename M::value_type));
  if constexpr (std::is_same_v<typename M::key_type, std::string>) {
    for (const auto& kv : m) b += string_heap(kv.first);
  }
  return b;
}

// The next power of two at or above n (a vector grown by push_back from empty).
size_t grown_capacity(size_t n) {
  size_t c = 1;
  while (c < n) c *= 2;
  return n == 0 ? 0 : c;
}

std::vector<owner_row> heap_by_owner(tm_buff& buff, int64_t total, int64_t compiled,
                                     int64_t sqlite_delta) {
  std::vector<owner_row> rows;
  int64_t sig_objects = 0, sig_idents = 0, sig_names = 0, sig_owned = 0, expr_texts = 0;
  int64_t tree_objects = 0, tree_texts = 0, unknown = 0;
  size_t n_sigs = 0, n_tree = 0;
  std::vector<tm_sig*> configured;
  for (size_t i = 0; i < buff.component_count(); ++i) {
    i_buff_component* c = buff.component(i);
    tm_ref* r = dynamic_cast<tm_ref*>(c);
    if (r == nullptr) {
      unknown += heap_block(dynamic_cast<void*>(c));
      continue;
    }
    if (tm_ref_sig* rs = r->as_ref_sig()) {
      const tm_sig& s = *rs;
      ++n_sigs;
      // A signal of exactly this class lives in the signal pool, in a block of its own size
      // without the allocator's header (the allocator knows nothing of the block's size).
      sig_objects += xqKIT::xq_pools_on && typeid(*r) == typeid(tm_ref_sig)
                         ? static_cast<int64_t>(sizeof(tm_ref_sig))
                         : heap_block(dynamic_cast<void*>(r));
      sig_idents += string_heap(s.ident);
      sig_names += optional_heap(r->nm());
      const std::string* shown = rs->shown_name();
      if (shown != nullptr && (!r->nm() || shown != &*r->nm()))
        sig_names += heap_block(shown) + string_heap(*shown);
      if (const std::string* res = s.reserve_name()) sig_names += heap_block(res) + string_heap(*res);
      if (const std::string* cl = rs->class_name().get()) sig_names += heap_block(cl) + string_heap(*cl);
      sig_owned += owned_parts_heap(s);
      expr_texts += texts_heap(s.expr_texts());
      if (s.parsers()) configured.push_back(rs);
      continue;
    }
    ++n_tree;
    tree_objects += heap_block(dynamic_cast<void*>(r));
    tree_texts += optional_heap(r->nm());
    if (tm_var* v = r->as_var()) {
      tree_texts += string_heap(v->identifier());
      const std::string* shown = v->shown_name();
      if (shown != nullptr && (!r->nm() || shown != &*r->nm()))
        tree_texts += heap_block(shown) + string_heap(*shown);
    }
    if (tm_vol* vol = r->as_vol()) tree_texts += optional_heap(vol->varvols());
  }
  char text[160];
  std::snprintf(text, sizeof text, "signal records (%zu tm_ref_sig of %zu bytes)", n_sigs,
                sizeof(tm_ref_sig));
  rows.push_back({text, sig_objects, "walked"});
  rows.push_back({"identifier texts beyond the small-string buffer", sig_idents, "walked"});
  rows.push_back({"names (nm), reserve and class names beyond it", sig_names, "walked"});
  rows.push_back({"archive markers and limit tables", sig_owned, "walked"});
  rows.push_back({"expression texts (vector and texts)", expr_texts, "walked"});
  std::snprintf(text, sizeof text, "expression programs (%zu parser lists)", configured.size());
  rows.push_back({text, rebuilt_parsers_heap(buff, configured), "rebuilt"});

  std::snprintf(text, sizeof text, "identifier map (%zu entries)", buff.signals().size());
  rows.push_back({text, static_cast<int64_t>(buff.signals().heap_bytes()), "counted"});
  {
    // The prototype's own variable table; the buffer's signals are found through the index.
    const tm_expr_prototype* proto = buff.expr_engine().prototype();
    std::snprintf(text, sizeof text, "expression variable table (%zu variables of their own)",
                  proto != nullptr ? proto->var_count() : 0);
    rows.push_back({text, proto != nullptr ? static_cast<int64_t>(proto->var_heap_bytes()) : 0,
                    "counted"});
  }
  std::snprintf(text, sizeof text, "operand and dependant tables (%zu + %zu pairs)",
                buff.uses().size(), buff.used_by().size());
  rows.push_back({text,
                  static_cast<int64_t>(buff.uses().heap_bytes() + buff.used_by().heap_bytes()),
                  "counted"});
  std::snprintf(text, sizeof text, "news and snapshot links (%zu + %zu pairs)",
                buff.news_links().size(), buff.snapshot_links().size());
  rows.push_back({text, copy_heap(buff.news_links()) + copy_heap(buff.snapshot_links()), "copy",
                  tree_estimate(buff.news_links()) + tree_estimate(buff.snapshot_links())});
  std::snprintf(text, sizeof text, "state records map (%zu)", buff.digs().size());
  rows.push_back({text, copy_heap(buff.digs()), "copy", tree_estimate(buff.digs())});
  int64_t vectors = vector_heap(buff.timeout_list());
  for (int g = 0; g < 5; ++g) vectors += vector_heap(buff.group_signals(g));
  std::snprintf(text, sizeof text, "group vectors and time-out list (%zu in group 0, %zu "
                "with a time-out)", buff.group_signals(0).size(), buff.timeout_list().size());
  rows.push_back({text, vectors, "walked"});
  std::snprintf(text, sizeof text, "component list (%zu pointers, capacity taken as grown "
                "by doubling)", buff.component_count());
  rows.push_back({text, chunk_for(grown_capacity(buff.component_count()) * sizeof(void*)),
                  "estimated"});

  // Server-made signals: system and calendar signals, limit signals.
  int64_t made = 0;
  size_t n_made = 0;
  std::vector<tm_sig*> made_parsed;
  auto walk_made = [&](const std::vector<tm_auto_sig*>& list) {
    made += vector_heap(list);
    for (tm_auto_sig* s : list) {
      if (s == nullptr) continue;
      ++n_made;
      made += heap_block(dynamic_cast<void*>(s)) + string_heap(s->ident) +
              string_heap(s->descr) + texts_heap(s->expr_texts()) + owned_parts_heap(*s);
      if (s->parsers()) made_parsed.push_back(s);
    }
  };
  walk_made(buff.system_sigs());
  walk_made(buff.limit_value_sigs());
  walk_made(buff.limit_state_sigs());
  made += rebuilt_parsers_heap(buff, made_parsed);
  std::snprintf(text, sizeof text, "server-made signals (%zu, with texts and parsers)", n_made);
  rows.push_back({text, made, "walked+rebuilt"});

  std::snprintf(text, sizeof text, "configuration tree: other components (%zu) and texts",
                n_tree);
  rows.push_back({text, tree_objects + tree_texts + unknown, "walked"});
  rows.push_back({"the engine's compiled tables", compiled, "delta"});
  rows.push_back({"SQLite (memory used, change since before the load)", sqlite_delta, "delta"});
  std::snprintf(text, sizeof text, "update list node pool (%zu blocks, %zu bytes)",
                tm_pool_blocks_made(), tm_pool_bytes_made());
  rows.push_back({text, tm_bench::node_pool_heap(), "counted"});
  int64_t sum = 0;
  for (const owner_row& r : rows) sum += r.bytes;
  rows.push_back({"other (total minus the rows above)", total - sum, "rest"});
  rows.push_back({"total: heap in use now minus before the load", total, "delta"});
  return rows;
}

// ---- Part 1: loaded and running ---------------------------------------------------------------

// A configured plain signal: its identifier lies in a volume (not a server-made "_..." one) and
// it has no expression. Read-only data after the load: safe from any thread.
bool plain_configured(const tm_sig* s) {
  return !s->ident.empty() && s->ident[0] == 'V' && !s->parsers();
}

void print_point(const char* what, const point& p, const point& base, int n) {
  std::printf("  %-34s %9.1f %9.1f %10.2f %9.2f %10.1f %10.1f\n", what, p.rss_kb / 1024.0,
              p.anon_kb / 1024.0, p.heap / MB, p.sqlite / MB,
              double(p.rss_kb - base.rss_kb) * 1024.0 / n, double(p.heap - base.heap) / n);
}

loaded_result run_loaded(int n, int seconds, bool watch, int batches) {
  loaded_result res;
  res.n = n;
  tm_bench::install inst;
  const std::string& path = inst.file("conf", [n] { return tm_bench::conf_pairs_xml(n); });
  {
    // As the application before it makes its buffer: the saved values open anew.
    xqKIT::xq_mutex_guard loads(config_mutex());
    tm_vals_store_reopen();
  }
  res.before = sample();

  tm_buff_links links;
  links.text_query = &expression_layout_query();
  auto buff = std::make_unique<tm_buff>(nullptr, false, true, links);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = load_config(*buff, path, false, true);
  const auto t1 = std::chrono::steady_clock::now();
  res.load_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  res.loaded = sample();
  if (rc != 1) {
    std::printf("  the load failed (see the log in %s)\n", inst.dir.path().c_str());
    return res;
  }

  // The compiled tables: compiled once here to measure them; the start compiles them again
  // (same sizes, nothing left over).
  const int64_t hc = heap_in_use();
  buff->engine().compile_tables();
  const int64_t compiled = heap_in_use() - hc;
  buff->start(0);
  res.started = sample();

  // One web watcher counts the processed changes of the plain signals.
  static char watcher = 0;  // its first byte is the state flag: no state records
  tm_watchers& watchers = buff->watchers();
  if (watch) {
    watchers.request_snapshot(&watcher);
    for (int i = 0; i < 100 && !watchers.has_watcher(&watcher); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::atomic<int64_t> applied{0};
  auto drain = [&] {
    if (!watch) return;
    tm_watch_list items;
    watchers.take_watch_items(&watcher, items);
    int64_t k = 0;
    for (const tm_watch_item& it : items) {
      if (it.kind == watch_kind_change && plain_configured(static_cast<const tm_sig*>(it.object)))
        ++k;
    }
    applied += k;
  };
  drain();  // the snapshot
  applied = 0;

  const uint32_t cycles0 = buff->engine().cycles();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> handed{0};
  const auto u0 = std::chrono::steady_clock::now();
  std::thread updater([&] {
    auto next = std::chrono::steady_clock::now();
    int64_t round = 1;
    while (!stop.load()) {
      ++round;
      const int64_t now = xqKIT::xq_time_ms();
      tm_upd_list list;
      for (const auto& kv : buff->signals()) {
        if (plain_configured(kv.second))
          push_update(list, kv.second, muDS{double(round), 0, 0, now});
      }
      handed += static_cast<int64_t>(list.size());
      buff->put_values(list);
      drain();
      next += std::chrono::milliseconds(1000 / batches);
      std::this_thread::sleep_until(next);
    }
  });
  const auto deadline = u0 + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  updater.join();
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - u0).count();
  // The last values reach the watcher within a cycle and a NEWS step (500 ms).
  for (int i = 0; i < 30 && (applied.load() < handed.load() || !watch); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drain();
  }
  res.handed = handed.load();
  res.applied = watch ? applied.load() : -1;
  res.cycles = static_cast<int64_t>(buff->engine().cycles() - cycles0);
  res.updated = sample();
  res.hwm_kb = proc_status_kb("VmHWM");

  std::printf("\n== %d signals, loaded and running (normal-mode load %.0f ms; update phase "
              "%.1f s)\n",
              n, res.load_ms, res.seconds);
  std::printf("  %-34s %9s %9s %10s %9s %10s %10s\n", "point", "VmRSS MB", "Anon MB", "heap MB",
              "SQLite MB", "RSS B/sig", "heap B/sig");
  print_point("before the load", res.before, res.before, n);
  print_point("after the load", res.loaded, res.before, n);
  print_point("after the start", res.started, res.before, n);
  print_point("after the update phase", res.updated, res.before, n);
  std::printf("  peak resident (VmHWM) %.1f MB; per-signal columns: change since before the "
              "load / %d\n",
              res.hwm_kb / 1024.0, n);
  std::printf("  update phase: %lld values handed in (%lld per batch, %d batches a second), "
              "%lld applied (processed changes seen by a web watcher; -1: no watcher), %lld "
              "cycles\n",
              static_cast<long long>(res.handed),
              static_cast<long long>(res.handed /
                                     std::max<int64_t>(1, int64_t(res.seconds * batches))),
              batches,
              static_cast<long long>(res.applied), static_cast<long long>(res.cycles));

  // The owners are measured with the engine stopped, so that no engine thread allocates while
  // a copy or a rebuild is measured; the stop leaves every table as it was.
  buff->stop();
  const int64_t total = res.updated.heap - res.before.heap;
  const std::vector<owner_row> rows =
      heap_by_owner(*buff, total, compiled, res.updated.sqlite - res.before.sqlite);
  std::printf("\n  heap by owner after the update phase (the deltas taken after the stop)\n");
  std::printf("  %-72s %12s %10s  %-14s %s\n", "owner", "bytes", "per signal", "found by",
              "node estimate");
  for (const owner_row& r : rows) {
    std::printf("  %-72s %12lld %10.1f  %-14s", r.what.c_str(), static_cast<long long>(r.bytes),
                double(r.bytes) / n, r.how);
    if (r.estimate >= 0) std::printf(" %lld", static_cast<long long>(r.estimate));
    std::printf("\n");
  }
  std::printf("  SQLite now: %.2f MB in use (highwater %.2f MB), all connections of the "
              "process\n",
              sqlite3_memory_used() / MB, sqlite3_memory_highwater(0) / MB);

  buff.reset();
  res.ok = 1;
  return res;
}

// ---- Part 2: the same set by hand --------------------------------------------------------------

void run_hand(int n) {
  const point before = sample();
  tm_bench::hand_signals set(n, true);
  const point built = sample();
  set.run_cycles(100);
  const point cycled = sample();
  std::printf("\n== %d signals built by hand in a buffer (one subscriber for every signal; "
              "100 cycles on this thread, each with a new value of every plain signal)\n",
              n);
  tm_bench::print_heap_steps(set.steps, n);
  std::printf("  VmRSS: %.1f MB before, %.1f MB built (%.1f B/signal), %.1f MB after the "
              "cycles (%.1f B/signal); %lld values handed in, %lld news items\n",
              before.rss_kb / 1024.0, built.rss_kb / 1024.0,
              double(built.rss_kb - before.rss_kb) * 1024.0 / n, cycled.rss_kb / 1024.0,
              double(cycled.rss_kb - before.rss_kb) * 1024.0 / n,
              static_cast<long long>(set.handed), static_cast<long long>(set.received));
}

// Runs work in a child process; the child writes its result into a pipe. False when the child
// failed.
template <class R, class F>
bool in_child(F work, R& out) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    // SQLite counts its memory only when asked before its first use (this build turns the
    // count off by default).
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    R r = work();
    std::fflush(stdout);
    const ssize_t w = write(fds[1], &r, sizeof r);
    close(fds[1]);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  R r{};
  const ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  out = r;
  return true;
}

void print_summary(const std::vector<loaded_result>& rs) {
  std::printf("\n== summary over the sizes (loaded and running)\n");
  std::printf("  %8s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "signals", "load ms", "RSS0 MB",
              "RSSload", "RSSstart", "RSSupd", "heap0 MB", "heapload", "heapstart", "heapupd");
  for (const loaded_result& r : rs) {
    std::printf("  %8d %9.0f %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %9.2f %9.2f\n", r.n, r.load_ms,
                r.before.rss_kb / 1024.0, r.loaded.rss_kb / 1024.0, r.started.rss_kb / 1024.0,
                r.updated.rss_kb / 1024.0, r.before.heap / MB, r.loaded.heap / MB,
                r.started.heap / MB, r.updated.heap / MB);
  }
  if (rs.size() < 2) return;
  std::printf("  bytes per additional signal between two sizes (the slope, base left out):\n");
  std::printf("  %17s %10s %10s %10s %10s %10s %10s\n", "sizes", "RSS load", "RSS start",
              "RSS upd", "heap load", "heap start", "heap upd");
  for (size_t i = 1; i < rs.size(); ++i) {
    const loaded_result& a = rs[i - 1];
    const loaded_result& b = rs[i];
    const double dn = double(b.n - a.n);
    auto rss = [&](const point& pa, const point& pb) {
      return double(pb.rss_kb - pa.rss_kb) * 1024.0 / dn;
    };
    auto heap = [&](const point& pa, const point& pb) { return double(pb.heap - pa.heap) / dn; };
    std::printf("  %8d->%-8d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", a.n, b.n,
                rss(a.loaded, b.loaded), rss(a.started, b.started), rss(a.updated, b.updated),
                heap(a.loaded, b.loaded), heap(a.started, b.started),
                heap(a.updated, b.updated));
  }
}

// ---- Part 3: load and check against expat -------------------------------------------------------

const std::string& pairs_file(int signals) {
  static tm_bench::install i;  // removes its folder at exit
  return i.file("pairs_" + std::to_string(signals),
                [signals] { return tm_bench::conf_pairs_xml(signals); });
}

double file_mb(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0.0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size / MB;
}

// The check-mode load: a temporary buffer, the configuration loaded and checked, never
// started. heap_MB: what the loaded buffer holds.
void check_ours(benchmark::State& state) {
  const std::string& path = pairs_file(static_cast<int>(state.range(0)));
  double heap_mb = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t before = heap_in_use();
    state.ResumeTiming();
    auto buff = std::make_unique<tm_buff>(nullptr, true, false);
    const int rc = load_config(*buff, path, true, true);
    state.PauseTiming();
    if (rc != 1) state.SkipWithError("the load failed");
    heap_mb = double(heap_in_use() - before) / MB;
    buff.reset();
    state.ResumeTiming();
  }
  state.counters["heap_MB"] = heap_mb;
  state.counters["file_MB"] = file_mb(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// expat alone over the same file; heap_MB: the parser's heap after the last chunk.
void check_baseline(benchmark::State& state) {
  const std::string& path = pairs_file(static_cast<int>(state.range(0)));
  double heap_mb = 0.0;
  for (auto _ : state) {
    const int64_t before = heap_in_use();
    const long elements = tm_bench::expat_parse_file(
        path, [&] { heap_mb = double(heap_in_use() - before) / MB; });
    if (elements < 0) state.SkipWithError("no file or malformed");
    benchmark::DoNotOptimize(elements);
  }
  state.counters["heap_MB"] = heap_mb;
  state.counters["file_MB"] = file_mb(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Flags -------------------------------------------------------------------------------------

struct options {
  int seconds = 60;
  std::vector<int> sizes{1000, 10000, 100000};
  bool loaded = true, hand = true, check = true;
  bool watch = true;
  // Batches of new values of every plain signal per second: 1 is a busy installation (every
  // value changes once a second); 10 the engine's load test.
  int batches = 1;
};

// Takes our own flags out of argv (the rest goes to Google Benchmark). False on a bad flag.
bool parse(int& argc, char** argv, options& o) {
  if (const char* e = std::getenv("TM_FOOTPRINT_SECONDS")) o.seconds = std::atoi(e);
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--update-seconds=")) {
      o.seconds = std::atoi(v);
    } else if (const char* v2 = value("--sizes=")) {
      o.sizes.clear();
      for (const char* p = v2; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 100) return false;
        o.sizes.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (const char* v4 = value("--batches-per-second=")) {
      o.batches = std::atoi(v4);
      if (o.batches < 1 || o.batches > 1000) return false;
    } else if (a == "--no-watcher") {
      o.watch = false;
    } else if (const char* v3 = value("--parts=")) {
      const std::string parts = v3;
      o.loaded = parts.find("loaded") != std::string::npos;
      o.hand = parts.find("hand") != std::string::npos;
      o.check = parts.find("check") != std::string::npos;
    } else {
      argv[out++] = argv[i];
      continue;
    }
  }
  argc = out;
  return o.seconds >= 0;
}

}  // namespace

BENCHMARK(check_ours)->Name("load_check/ours")->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(check_baseline)->Name("load_check/baseline")->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: bench_footprint [--update-seconds=N] [--sizes=N,N,...] "
                         "[--parts=loaded,hand,check] [--batches-per-second=N] [--no-watcher] "
                         "[benchmark flags]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::printf("record sizes (bytes): tm_ref_sig %zu (of it tm_var %zu with tm_ref %zu, tm_sig %zu), "
              "tm_vol %zu, std::string %zu, "
              "optional<string> %zu, xq_ptr %zu, tm_expr_parser %zu, tm_expr_ins %zu; "
              "a tree node of <string, pointer> takes a chunk of %lld\n",
              sizeof(tm_ref_sig), sizeof(tm_var), sizeof(tm_ref), sizeof(tm_sig), sizeof(tm_vol), sizeof(std::string),
              sizeof(std::optional<std::string>), sizeof(xqKIT::xq_ptr<int>),
              sizeof(tm_expr_parser), sizeof(tm_expr_ins),
              static_cast<long long>(
                  chunk_for(tree_node_header + sizeof(std::pair<const std::string, void*>))));
  if (o.loaded) {
    std::vector<loaded_result> results;
    for (int n : o.sizes) {
      loaded_result r;
      if (in_child([&] { return run_loaded(n, o.seconds, o.watch, o.batches); }, r) &&
          r.ok != 0) {
        results.push_back(r);
      } else {
        std::printf("  %d signals: the child failed\n", n);
      }
    }
    print_summary(results);
  }
  if (o.hand) {
    for (int n : o.sizes) {
      int done = 0;
      if (!in_child(
              [&] {
                run_hand(n);
                return 1;
              },
              done))
        std::printf("  %d signals by hand: the child failed\n", n);
    }
  }
  if (o.check) {
    std::printf("\n== load and check (check mode, never started) against expat alone\n");
    std::fflush(stdout);
    tm_bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  return 0;
}
