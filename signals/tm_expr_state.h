// The evaluation state of one signal buffer's expressions.
//
// The expression functions read and change a small state while a signal's expressions are
// evaluated: the evaluated signal, its record before this recomputation, the first-cycle flag,
// the single-pause flag of check mode and the pause tables. Each signal buffer owns one
// tm_expr_state (inside its tm_expr_engine), and every parser of that buffer reaches it through
// the buffer's prototype, so a configuration test running in a temporary buffer never sees or
// changes the live buffer's state.
//
// Threads: the state of a buffer is used by one evaluation at a time - the calculation thread,
// or the command check, under the buffer's calculation lock; the signal check on the loading
// thread before the buffer starts; start and stop while the calculation thread is not running.
// Nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "signals/tm_sig.h"

class tm_expr_state {
public:
  tm_expr_state();
  tm_expr_state(const tm_expr_state&) = delete;
  tm_expr_state& operator=(const tm_expr_state&) = delete;

  // The signal whose expressions are evaluated (not owned). When none is set the functions see
  // the state's own default signal, so they never meet a null signal.
  tm_sig* current_signal() const { return current_ != nullptr ? current_ : &default_signal_; }
  void set_current_signal(tm_sig* sig) { current_ = sig; }
  // The signal as set, null when none.
  tm_sig* current_signal_or_null() const { return current_; }
  // The default signal the signal check evaluates against.
  tm_sig* default_signal() { return &default_signal_; }

  // The evaluated signal's record before this recomputation merged its pending record into it.
  muDS previous_value;
  // Set while the calculation thread runs its first cycle after start: pauses pass through.
  bool first_pass = false;
  // Check mode: a pause function was met among the expressions of the signal being checked.
  // The signal check clears it before the first expression of each signal.
  bool pause_seen = false;

  // ---- Pause tables ------------------------------------------------------------------------
  // deadline (ms since 1970) -> signal whose pause ends then; ordered so the cycle looks at the
  // first entry only.
  std::multimap<int64_t, tm_sig*> pause_deadlines;
  // Signals with an armed pause that has not run out.
  std::set<tm_sig*> pause_running;
  // Signals recomputed because their deadline passed.
  std::set<tm_sig*> pause_expired;

  // Empties the three tables (start and stop of the buffer).
  void clear_pauses();
  bool pauses_pending() const { return !pause_deadlines.empty(); }
  // Takes every deadline not later than now (every deadline when all is set), earliest first:
  // erases the entry, enters the signal into pause_expired and appends it to due. The caller
  // then sets each signal's pending time and schedules it for recomputation.
  void take_due_pauses(int64_t now, bool all, std::vector<tm_sig*>& due);

  // The pause step's table work for signal s. Whether s's deadline has passed: then s leaves
  // both sets and true is answered.
  bool pause_take_expired(tm_sig* s);
  // Arms or re-arms s's pause with the given deadline: a signal already running has its old
  // deadline entries erased first.
  void pause_arm(tm_sig* s, int64_t deadline);
  // s leaves both sets and its deadline entries are erased (a settled double-point state ends a
  // transit wait).
  void pause_cancel(tm_sig* s);

private:
  void erase_deadlines(tm_sig* s);

  tm_sig* current_ = nullptr;
  mutable tm_sig default_signal_;
};

// Sets the evaluated signal and its previous record for one evaluation and puts back what was
// there before when the scope closes, also when the evaluation throws (the command check must
// leave no trace of the command it judged).
class tm_expr_scope {
public:
  tm_expr_scope(tm_expr_state& state, tm_sig* sig, const muDS& previous)
      : state_(state), sig_(state.current_signal_or_null()), previous_(state.previous_value) {
    state.set_current_signal(sig);
    state.previous_value = previous;
  }
  ~tm_expr_scope() {
    state_.set_current_signal(sig_);
    state_.previous_value = previous_;
  }
  tm_expr_scope(const tm_expr_scope&) = delete;
  tm_expr_scope& operator=(const tm_expr_scope&) = delete;

private:
  tm_expr_state& state_;
  tm_sig* sig_;
  muDS previous_;
};

// Copies the three pause tables when it opens and puts the copy back when it closes, also when
// an evaluation throws. The command check runs the command signal's live pause functions, which
// arm, re-arm and cancel deadlines: a command that was only judged must neither leave a deadline
// behind (it would make the cycle recompute the command signal and pass on a command nobody
// sent) nor take away or move one that the calculation armed. The whole tables are copied, so
// every entry keeps its place among equal deadlines; the copy holds one entry per pending pause.
// A failed copy throws from the constructor, before anything changed; closing only swaps the
// containers back and cannot fail.
class tm_pause_tables_scope {
public:
  explicit tm_pause_tables_scope(tm_expr_state& state)
      : state_(state),
        deadlines_(state.pause_deadlines),
        running_(state.pause_running),
        expired_(state.pause_expired) {}
  ~tm_pause_tables_scope() {
    state_.pause_deadlines.swap(deadlines_);
    state_.pause_running.swap(running_);
    state_.pause_expired.swap(expired_);
  }
  tm_pause_tables_scope(const tm_pause_tables_scope&) = delete;
  tm_pause_tables_scope& operator=(const tm_pause_tables_scope&) = delete;

private:
  tm_expr_state& state_;
  std::multimap<int64_t, tm_sig*> deadlines_;
  std::set<tm_sig*> running_;
  std::set<tm_sig*> expired_;
};
