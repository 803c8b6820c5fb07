// The signal engine of one signal buffer: start and stop, the calculation thread "CALC", the
// distribution thread "NEWS" and the NTP status thread "ntpget".
//
// Above: the application object and the redundancy link call start and stop (on their own
// threads). Below: the buffer's queues and tables (tm_queue.h), the expression engine
// (tm_expr_functions.h), the archives (tm_archive.h), and the neighbours reached through the
// small interfaces of this header: the stored signal table (i_engine_store), the web watchers
// (i_engine_watchers) and the timer pass of the system and calendar signals (tm_timer_pass_fn);
// the components through the engine's own interfaces (tm_component.h: start, stop, validity
// publication and kick) and the archive factory the buffer was given (tm_buff_links). The
// engine owns none of them; null means "none". The engine refers to its buffer and must be
// destroyed before it.
//
// Threads and locks: start and stop are serialised by the start/stop lock, the outermost lock
// of the buffer (held over all their work; taken only by a caller holding no other buffer lock),
// and take the component thread group's lock briefly for the flags. The setters run while the
// engine is stopped. The working state of the calculation cycle (tm_calc.h) belongs to the CALC
// thread while it runs and to START / STOP while it does not. The time settings are guarded by
// the buffer's time-settings lock and may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "signals/tm_archive.h"
#include "signals/tm_component.h"
#include "signals/tm_sig.h"
#include "foundation/xq_mutex.h"

class tm_buff;
class tm_dbvals;
class tm_calc;

// ---- Items queued for web watchers -------------------------------------------------------------

// One item for a watcher: the value, the object it describes (a tm_sig or a tm_dig, not owned)
// and its kind.
struct tm_watch_item {
  muDS value;
  void* object;
  uint32_t kind;
};
// The items waiting for one watcher, in blocks of equal size: the engine copies each batch of
// changes to every watcher block by block, a watcher takes its whole run at once (the blocks
// change hands), and spent blocks go back to a shared store for the next batches, so items cost
// no allocation of their own and the memory held follows the items in flight.
class tm_watch_list {
public:
  static constexpr uint32_t k_block_items = 128;
  struct block {
    block* next;
    uint32_t count;
    tm_watch_item items[k_block_items];
  };

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = tm_watch_item;
    using difference_type = std::ptrdiff_t;
    using pointer = const tm_watch_item*;
    using reference = const tm_watch_item&;
    const_iterator() = default;
    const_iterator(const block* b, uint32_t i) : b_(b), i_(i) {}
    reference operator*() const { return b_->items[i_]; }
    pointer operator->() const { return &b_->items[i_]; }
    const_iterator& operator++() {
      if (++i_ >= b_->count) {
        b_ = b_->next;
        i_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return b_ == o.b_ && i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return !(*this == o); }

  private:
    const block* b_ = nullptr;
    uint32_t i_ = 0;
  };
  using iterator = const_iterator;

  tm_watch_list() = default;
  tm_watch_list(const tm_watch_list&) = delete;
  tm_watch_list& operator=(const tm_watch_list&) = delete;
  tm_watch_list(tm_watch_list&& o) noexcept { swap(o); }
  tm_watch_list& operator=(tm_watch_list&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }
  ~tm_watch_list() { clear(); }

  void push_back(const tm_watch_item& it) {
    if (tail_ == nullptr || tail_->count == k_block_items) add_block();
    tail_->items[tail_->count++] = it;
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Only on a list that is not empty.
  const tm_watch_item& front() const { return head_->items[0]; }
  const tm_watch_item& back() const { return tail_->items[tail_->count - 1]; }
  const_iterator begin() const { return const_iterator(head_, 0); }
  const_iterator end() const { return const_iterator(); }
  // The blocks go back to the shared store.
  void clear();
  void swap(tm_watch_list& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
  }
  // Appends the items of o (o keeps its own).
  void append_copy(const tm_watch_list& o);
  // Appends the blocks of o; o is left empty.
  void splice(tm_watch_list& o);

private:
  void add_block();
  block* head_ = nullptr;
  block* tail_ = nullptr;
  size_t size_ = 0;
};
constexpr uint32_t watch_kind_state = 1;     // a state record's value (object: tm_dig)
constexpr uint32_t watch_kind_change = 2;    // a processed change of a signal (object: tm_sig)
constexpr uint32_t watch_kind_snapshot = 6;  // a signal's value in a snapshot (object: tm_sig)

// ---- The set of signals to recompute ---------------------------------------------------------

// A set of the buffer's signals (those of the identifier map when the engine started), with
// membership in constant time. Iteration order is the signals' address order. A signal that is
// not one of the buffer's is never a member: insert answers false for it.
class tm_sig_set {
public:
  bool insert(tm_sig* s);
  bool erase(tm_sig* s);
  bool contains(const tm_sig* s) const;
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

private:
  friend class tm_calc;
  explicit tm_sig_set(tm_calc& owner) : owner_(owner) {}
  // The calculation cycle works on dense indexes (tm_calc.h).
  void reset(size_t n);
  bool add(uint32_t i) {
    uint64_t& w = bits_[i >> 6];
    const uint64_t m = uint64_t(1) << (i & 63);
    if ((w & m) != 0) return false;
    w |= m;
    ++count_;
    if (i < low_) low_ = i;
    return true;
  }
  bool remove(uint32_t i) {
    uint64_t& w = bits_[i >> 6];
    const uint64_t m = uint64_t(1) << (i & 63);
    if ((w & m) == 0) return false;
    w &= ~m;
    --count_;
    return true;
  }
  bool has(uint32_t i) const { return (bits_[i >> 6] >> (i & 63) & 1) != 0; }
  // The lowest member; the set must not be empty.
  uint32_t first();
  void clear();

  tm_calc& owner_;
  std::vector<uint64_t> bits_;  // one bit per dense signal index (address order)
  size_t count_ = 0;
  uint32_t low_ = 0;            // no member lies below this index
};

// ---- Neighbours ------------------------------------------------------------------------------

// The stored signal table ("sigs.sqlite" and the memory copy "sigs_mem.sqlite"). Called only
// by the engine: restore and write_all inside START / STOP while no engine thread runs;
// write_kept on the calculation thread after a cycle. The implementation logs its own failures;
// write_kept must not throw (a failure there must not end the calculation thread; the engine
// still catches and logs anything that escapes); write_all may throw the database layer's
// exception, which STOP logs.
class i_engine_store {
public:
  virtual ~i_engine_store() = default;
  // START in work mode, after the archives started: the restore of every signal from the stored
  // table, then the set-up of the memory copy. dirty holds nothing yet; the restore puts into it
  // the signals the first cycle must recompute and takes out those whose stored value stands.
  // db_wal / db_normal: "DB_WAL" != 0 and "DB_NORMAL" != 0 of "all.cfg".
  virtual void restore(tm_sig_set& dirty, bool db_wal, bool db_normal) = 0;
  // STOP: every signal into the stored table.
  virtual void write_all() = 0;
  // After a cycle whose keep map is not empty: the kept signals into the memory copy, the
  // released ones taken out of it.
  virtual void write_kept(const std::map<std::string, tm_sig*>& keep,
                          const std::set<tm_sig*>& released) = 0;
};

// The watchers of the web sessions (their map, queues and snapshot requests).
class i_engine_watchers {
public:
  virtual ~i_engine_watchers() = default;
  // NEWS thread, holding no buffer lock: under the watcher lock, a copy of items behind the
  // queue of every watcher but the last in key order, the items themselves moved behind the
  // last one's; states: only watchers whose state flag is set. Without (such) watchers the
  // items are dropped. items is empty afterwards either way.
  virtual void deliver(tm_watch_list& items, bool states) = 0;
  // Calculation thread after every cycle (also while settling): serves the pending full and
  // named snapshot requests.
  virtual void serve_snapshots() = 0;
};

// The timer pass of the system and calendar signals after the engine's own clock step: the
// failure pass, the processor load, the calendar and the _RESCON countdown, with their updates
// handed to the input queue. now_ns: monotonic; now_ms: wall clock. Calculation thread.
using tm_timer_pass_fn = void (*)(tm_buff& buff, int64_t now_ns, int64_t now_ms);

// ---- The engine ------------------------------------------------------------------------------

class tm_engine {
public:
  explicit tm_engine(tm_buff& buff);
  // STOP, then frees the working state.
  ~tm_engine();
  tm_engine(const tm_engine&) = delete;
  tm_engine& operator=(const tm_engine&) = delete;

  // Neighbours (set while the engine is stopped; not owned).
  void set_store(i_engine_store* store) { store_ = store; }
  void set_watchers(i_engine_watchers* watchers) { watchers_ = watchers; }
  void set_timer_pass(tm_timer_pass_fn fn) { timer_pass_ = fn; }
  // The saved-values store the limit saving writes to; null: limits are not saved.
  void set_limit_store(tm_dbvals* store) { limit_store_ = store; }

  // START: mode 0 work, 1 wait. Wait mode only records the mode and reads "sys.cfg". Work mode
  // compiles the tables, opens the archives and restores the signals, gives the subscribers the
  // settled values, queues _RESERVE and _RESCON, starts NEWS and CALC, waits up to about 10 s
  // for the first cycle, starts ntpget and then every startable component. A started engine is
  // left as it is. An exception of a component's start reaches the caller; the engine then
  // counts as started (STOP stops it).
  void start(int mode);
  // STOP: in work mode the components (stopping flag set meanwhile) and the archive writers,
  // then the engine's threads, each step with a bounded wait of 90 s on the component thread
  // group (the process aborts past it); one last cycle on the calling thread when pause
  // deadlines are pending; the stored table in work mode or on a standby (a failure is logged).
  // A stopped engine is left as it is.
  void stop();
  // Reads "sys.cfg" into the time settings (a missing file: error line, defaults 2 and 0).
  void load_sys_cfg();
  // Creates the archives when missing, starts the stopped ones, then restores the signals.
  void open_archives();
  // A live reader of an archive (a measurement history without end) watches a signal: on, a
  // signal without archive record gets an empty one and its changes go to its archive's queue
  // from the next cycle on (the archive shows them to the reader without storing them); off,
  // an empty record made so is removed and the changes stop. Configured archived signals are
  // left alone. Any thread; takes the calculation lock.
  void watch_archive(tm_sig* sig, bool on);
  // Whether the signal's archive record was made by watch_archive (the archive must not give
  // it a row of its own). Takes the calculation lock.
  bool watched_only(const tm_sig* sig);

  // ---- Calculation cycle (calculation thread; STOP's last cycle) --------------------------
  // START's first step in work mode: the buffer's load-time tables (identifier map, operand and
  // dependant tables, time-out list) are compiled for the cycle and its sets emptied. Tests call
  // it to run cycles on their own thread without starting the engine.
  void compile_tables();
  // One cycle: the timer step (at most every 100 ms of monotonic time: the clock step, then the
  // timer pass), then the passes until nothing is left to recompute, then the memory copy.
  void calc_cycle();
  // How long the settling phase after the first cycle lasts on the monotonic clock: the start-up
  // grace time plus 10 s, in nanoseconds.
  int64_t settling_ns() const;

  // ---- Time settings (time-settings lock; any thread) ---------------------------------------
  int32_t time_source();
  int32_t reboot_threshold();
  // The clock step of the timer pass: with a threshold above 0, a correction is the change of
  // the wall clock since the previous pass minus the monotonic time that passed; when it is
  // larger than the threshold either way a warning is logged and the application restarted.
  // The references move to now in any case (threshold 0: nothing is checked or moved). True
  // when a correction was detected.
  bool clock_step(int64_t now_ns, int64_t now_ms);

  // ---- Working state, for the restore and for tests -------------------------------------------
  // Valid from START (work mode) on: START compiles the buffer's tables before the restore.
  tm_sig_set& dirty();
  // Signals whose limit table changed in the cycles since the last limit saving.
  std::set<tm_sig*>& limits_changed() { return limits_changed_; }
  // Counters (calculation thread; the cycle count may be read from any thread).
  uint32_t cycles() const { return cycles_.load(); }
  uint64_t dropped_unknown() const;
  // The sleep step of the NEWS and ntpget threads (500 ms; tests shorten it).
  void set_thread_step_ms(int32_t ms) { step_ms_ = ms < 1 ? 1 : ms; }

  tm_buff& buff() { return buff_; }

private:
  friend class tm_calc;
  void calc_thread();
  void news_thread();
  void ntpget_thread();
  static void* calc_thread_entry(void* engine);
  static void* news_thread_entry(void* engine);
  static void* ntpget_thread_entry(void* engine);
  void news_publish_changes();
  void news_publish_states();
  void initial_news();
  void serve_snapshots();
  void write_kept_values();
  void limit_saving();
  void timer_step(int64_t now_ns);
  // Limit application after a pass's distribution (calculation thread).
  void after_delivery();
  void log_line(const std::string& text);

  tm_buff& buff_;
  xqKIT::xq_mutex start_stop_lock_;
  i_engine_store* store_ = nullptr;
  i_engine_watchers* watchers_ = nullptr;
  tm_timer_pass_fn timer_pass_ = nullptr;
  tm_dbvals* limit_store_ = nullptr;

  tm_calc* calc_ = nullptr;  // owned; its tables are compiled by every START in work mode
  std::set<const tm_sig*> watched_;  // records made by watch_archive (calculation lock)
  std::set<tm_sig*> limits_changed_;
  std::atomic<uint32_t> cycles_{0};  // 32 bits: lock-free on the 32-bit targets
  int32_t step_ms_ = 500;
  bool db_wal_ = true;
  bool db_normal_ = true;

  // Time settings (buffer's time-settings lock).
  int32_t time_source_ = 2;
  int32_t reboot_s_ = 0;
  int64_t clock_ref_ms_ = 0;
  int64_t clock_ref_ns_ = 0;
};
