// The working state and the passes of the calculation cycle of one signal buffer.
//
// START compiles the buffer's load-time tables into dense arrays: every signal gets an index in
// address order (so index order is the set order of the cycle), the operand and dependant tables
// become index ranges, and every signal carries its index (tm_sig::calc_index). The sets of
// the cycle (dirty, changed, done) are bit sets over those indexes. Nothing here allocates per
// update except the list nodes the values travel in.
//
// Threads: used by the calculation thread while it runs, and by START / STOP while it does not
// (tm_engine.h). The passes take the buffer's locks one at a time: input, then calculation
// (held alone over apply, time-out, pause and recompute steps), then the archives' queue locks,
// the news lock and the processed lock, each for one splice.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "signals/tm_engine.h"
#include "signals/tm_sig.h"

class tm_buff;
class tm_expr_state;

class tm_calc {
public:
  static constexpr uint32_t npos = UINT32_MAX;

  explicit tm_calc(tm_buff& buff);
  tm_calc(const tm_calc&) = delete;
  tm_calc& operator=(const tm_calc&) = delete;

  // Rebuilds the index and the tables from the buffer and empties the sets, the keep map and
  // the release set (the work list is kept: items left by the last cycle still wait).
  void compile();
  // The signal's dense index, npos for a signal the buffer did not have at compile time.
  uint32_t index_of(const tm_sig* s) const;
  size_t signal_count() const { return sigs_.size(); }
  // Whether compile ran at least once (the tables are then those of the buffer's load).
  bool compiled() const { return compiled_; }
  // Whether the signal's changes also go to its archive's queue though it was not archived at
  // compile time (a live reader watches it). Any thread; the cycle reads it at every emit.
  void set_live_archive(const tm_sig* s, bool on);

  // Steps 2.1-2.14 of a cycle (the passes), with the monotonic time now of the cycle.
  void run_passes(int64_t now_ns);
  // STOP: every pending pause deadline is due now; its signals are scheduled.
  void expire_all_pauses(int64_t now_ms);

  tm_sig_set dirty;
  tm_sig_set changed;
  tm_sig_set done;
  tm_upd_list work;
  // What the cycle writes into the memory copy when it finishes.
  std::map<std::string, tm_sig*> keep;
  std::set<tm_sig*> released;
  // Input items whose signal the buffer does not know (dropped); items without a signal.
  uint64_t dropped_unknown = 0;
  uint64_t dropped_null = 0;
  // Set by run_passes when the cycle ended with a non-empty keep map; the engine writes it.
  bool keep_due = false;

  // Hooks of the engine for one pass's output (set by tm_engine).
  tm_engine* engine = nullptr;

private:
  friend class tm_sig_set;
  void apply_work(int64_t now_ns);
  void timeout_check(int64_t now_ns);
  void due_pauses();
  void recompute_all();
  void recompute(uint32_t i);
  void propagate();
  void emit(tm_upd_list& processed);
  void eval_expressions(tm_sig& s, const muDS& old);
  void schedule(uint32_t i);

  tm_buff& buff_;
  tm_expr_state& state_;
  std::vector<tm_sig*> sigs_;       // dense index -> signal, ascending addresses
  std::vector<uint8_t> kind_;       // per index: kind_* bits below (fixed at load)
  std::unique_ptr<std::atomic<uint8_t>[]> live_;  // per index: set_live_archive
  std::vector<uint32_t> uses_at_;   // operands of i: uses_[uses_at_[i] .. uses_at_[i + 1])
  std::vector<uint32_t> uses_;
  std::vector<uint32_t> deps_at_;   // dependants of i: deps_[deps_at_[i] .. deps_at_[i + 1])
  std::vector<uint32_t> deps_;
  std::vector<uint32_t> changed_members_;
  std::vector<uint32_t> done_members_;
  std::vector<tm_sig*> due_;
  bool compiled_ = false;
};
