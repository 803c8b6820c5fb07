// The passes of the calculation cycle: apply the input, mark overdue signals, fire due pauses,
// recompute the changed signals and their dependants, and hand the changes on.
#include "signals/tm_calc.h"

#include <algorithm>
#include <exception>
#include <functional>

#include "signals/tm_buff.h"
#include "signals/tm_expr_state.h"
#include "signals/tm_locks.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"

using namespace xqKIT;
using namespace tm_status;

namespace {

constexpr int64_t timeout_recheck_ns = 60LL * 1000000000LL;

// The bits a command signal's or computed signal's record takes over at the end of the
// expressions (the expression results' bits, the update bits 16-24 and 0x1-0x2, 0x10-0x80,
// 0x100), and what the record itself keeps (_aCALC, _aUSE, _aBLOCK).
constexpr uint32_t st_after_expr_mask = 0x1FF01F3;
constexpr uint32_t st_kept_over_expr = 0x20C;
// Bits a reserve signal's record lends: its update bits without _aREPL (set anyway) and 0x200.
constexpr uint32_t st_reserve_mask = 0x1FF01D3;
// Hand-set, not topical, invalid: the signal is not in order and the reserve may stand in.
constexpr uint32_t st_not_in_order = _aHAND | _aOLD | _aBAD;

// What the hand-over of a change needs to know of a signal, read once at compile time (the
// archive marker, type code and flags change only at load).
constexpr uint8_t kind_archived = 1, kind_measurement = 2, kind_vlmem = 4;

bool has_expressions(const tm_sig& s) { return s.expr_texts() && !s.expr_texts()->empty(); }

bool measurement(const tm_sig& s) { return s.sigtp == sig_type_int || s.sigtp == sig_type_real; }

}  // namespace

// ---- tm_sig_set ------------------------------------------------------------------------------

bool tm_sig_set::insert(tm_sig* s) {
  const uint32_t i = owner_.index_of(s);
  return i != tm_calc::npos && add(i);
}

bool tm_sig_set::erase(tm_sig* s) {
  const uint32_t i = owner_.index_of(s);
  return i != tm_calc::npos && remove(i);
}

bool tm_sig_set::contains(const tm_sig* s) const {
  const uint32_t i = owner_.index_of(s);
  return i != tm_calc::npos && has(i);
}

void tm_sig_set::reset(size_t n) {
  bits_.assign((n + 63) / 64, 0);
  count_ = 0;
  low_ = 0;
}

uint32_t tm_sig_set::first() {
  for (size_t w = low_ >> 6; w < bits_.size(); ++w) {
    if (bits_[w] == 0) continue;
    low_ = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits_[w])));
    return low_;
  }
  return tm_calc::npos;  // not reached while count_ > 0
}

void tm_sig_set::clear() {
  if (count_ != 0) std::fill(bits_.begin(), bits_.end(), 0);
  count_ = 0;
  low_ = 0;
}

// ---- Compilation -------------------------------------------------------------------------

tm_calc::tm_calc(tm_buff& buff)
    : dirty(*this), changed(*this), done(*this), buff_(buff),
      state_(buff.expr_engine().state()) {}

uint32_t tm_calc::index_of(const tm_sig* s) const {
  if (s == nullptr) return npos;
  // The index a signal carries is this engine's only when this engine's table names it there
  // (another buffer's signal, or one compiled earlier, carries another).
  const uint32_t i = s->calc_index;
  return i < sigs_.size() && sigs_[i] == s ? i : npos;
}

void tm_calc::compile() {
  std::vector<tm_sig*> all;
  all.reserve(buff_.signals().size() + buff_.timeout_list().size());
  for (const auto& kv : buff_.signals()) all.push_back(kv.second);
  for (const auto& kv : buff_.uses()) {
    all.push_back(kv.first);
    all.push_back(kv.second);
  }
  for (tm_sig* s : buff_.timeout_list()) all.push_back(s);
  for (size_t i = 0, n = all.size(); i < n; ++i) {
    if (all[i] != nullptr && all[i]->reserve() != nullptr) all.push_back(all[i]->reserve());
  }
  all.erase(std::remove(all.begin(), all.end(), nullptr), all.end());
  std::sort(all.begin(), all.end(), std::less<tm_sig*>());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  sigs_ = std::move(all);

  const size_t n = sigs_.size();
  kind_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const tm_sig& s = *sigs_[i];
    if (s.archived()) kind_[i] |= kind_archived;
    if (measurement(s)) kind_[i] |= kind_measurement;
    if (s.has_flag(sig_flag_vlmem)) kind_[i] |= kind_vlmem;
  }
  for (uint32_t i = 0; i < n; ++i) sigs_[i]->calc_index = i;
  live_.reset(new std::atomic<uint8_t>[n > 0 ? n : 1]);
  for (size_t i = 0; i < n; ++i) live_[i].store(0, std::memory_order_relaxed);

  // The operand and dependant tables as index ranges; equal keys keep their table order.
  auto build = [&](const tm_sig_links& table, std::vector<uint32_t>& at,
                   std::vector<uint32_t>& out) {
    at.assign(n + 1, 0);
    for (const auto& kv : table) ++at[index_of(kv.first) + 1];
    for (size_t i = 0; i < n; ++i) at[i + 1] += at[i];
    out.assign(at[n], 0);
    std::vector<uint32_t> fill(at.begin(), at.end() - 1);
    for (const auto& kv : table) out[fill[index_of(kv.first)]++] = index_of(kv.second);
  };
  build(buff_.uses(), uses_at_, uses_);
  build(buff_.used_by(), deps_at_, deps_);

  // A time-out counts from the start of the engine: a signal that never had an input is not
  // overdue at the first check (the restore may date its last input back).
  const int64_t now = xq_tick();
  for (tm_sig* s : buff_.timeout_list()) s->set_last_input_ns(now);
  buff_.timeout_check_ns = now;

  dirty.reset(n);
  changed.reset(n);
  done.reset(n);
  changed_members_.clear();
  done_members_.clear();
  keep.clear();
  released.clear();
  keep_due = false;
  compiled_ = true;
}

// ---- Passes --------------------------------------------------------------------------------

void tm_calc::run_passes(int64_t now_ns) {
  for (;;) {
    buff_.take_input(work);
    {
      tm_lock_guard calc(buff_.calc_mutex(), tm_lock::calc);
      apply_work(now_ns);
      timeout_check(now_ns);
      due_pauses();
      // A pass that only wrote current records directly (0x400) has changes but nothing to
      // recompute: those still go on to the dependants and the subscribers.
      if (dirty.empty() && changed.empty()) {
        calc.release();
        keep_due = !keep.empty();
        return;
      }
      recompute_all();
    }
    tm_upd_list processed;
    emit(processed);
    buff_.deliver_news(processed);
    if (engine != nullptr) engine->after_delivery();
    buff_.hand_processed(processed);
  }
}

void tm_calc::apply_work(int64_t now_ns) {
  int64_t& check = buff_.timeout_check_ns;
  while (!work.empty()) {
    const tUPD& u = work.front();
    tm_sig* s = u.sig;
    const uint32_t i = index_of(s);
    if (i == npos) {
      if (s == nullptr) {
        ++dropped_null;
      } else {
        if (dropped_unknown++ == 0 && buff_.log() != nullptr) {
          buff_.log()->err(s->ident + ": value for a signal the engine does not know, dropped");
        }
      }
      work.pop_front();
      continue;
    }
    switch (apply_input(*s, u.val, dirty.has(i))) {
      case tm_apply_result::wait:
        return;  // this item and those behind it wait for the next pass
      case tm_apply_result::released:
        dirty.add(i);
        if (changed.add(i)) changed_members_.push_back(i);
        released.insert(s);
        keep[s->ident] = s;
        break;
      case tm_apply_result::direct:
        if (changed.add(i)) changed_members_.push_back(i);
        break;
      case tm_apply_result::pending:
        dirty.add(i);
        break;
      case tm_apply_result::dropped:
        break;
    }
    if (s->timeout_ns() != 0) {
      s->set_last_input_ns(now_ns);
      if (now_ns + s->timeout_ns() < check) check = now_ns;
    }
    work.pop_front();
  }
}

void tm_calc::timeout_check(int64_t now_ns) {
  int64_t& check = buff_.timeout_check_ns;
  if (now_ns < check) return;
  check = now_ns + timeout_recheck_ns;
  int64_t wall = 0;
  for (tm_sig* s : buff_.timeout_list()) {
    const int64_t overdue = now_ns - s->last_input_ns() - s->timeout_ns();
    if (overdue > 0) {
      if ((s->pending.status & _aOLD) != 0 || (s->current.status & _aBLOCK) != 0) continue;
      if (wall == 0) wall = xq_time_ms();
      s->pending.status |= _aOLD;
      s->pending.time = wall;
      schedule(index_of(s));
    } else {
      // The check comes back when the earliest topical signal can first be overdue (the same
      // passes mark the same signals as a check at every pass would).
      const int64_t due = s->last_input_ns() + s->timeout_ns() + 1;
      if (due < check) check = due;
    }
  }
}

void tm_calc::due_pauses() {
  if (!state_.pauses_pending()) return;
  const int64_t now_ms = xq_time_ms();
  due_.clear();
  state_.take_due_pauses(now_ms, false, due_);
  for (tm_sig* s : due_) {
    s->pending.time = now_ms;
    schedule(index_of(s));
  }
}

void tm_calc::expire_all_pauses(int64_t now_ms) {
  due_.clear();
  state_.take_due_pauses(now_ms, true, due_);
  for (tm_sig* s : due_) {
    s->pending.time = now_ms;
    schedule(index_of(s));
  }
}

void tm_calc::schedule(uint32_t i) {
  if (i != npos) dirty.add(i);
}

void tm_calc::recompute_all() {
  for (;;) {
    while (!dirty.empty()) recompute(dirty.first());
    if (changed.empty()) return;
    propagate();
  }
}

void tm_calc::propagate() {
  for (uint32_t c : changed_members_) {
    if (done.add(c)) done_members_.push_back(c);
  }
  for (uint32_t c : changed_members_) {
    for (uint32_t k = deps_at_[c]; k < deps_at_[c + 1]; ++k) {
      const uint32_t d = deps_[k];
      if (!done.has(d) && sigs_[d]->sigcmd == 0) dirty.add(d);
    }
  }
  for (uint32_t c : changed_members_) changed.remove(c);
  changed_members_.clear();
}

void tm_calc::recompute(uint32_t i) {
  dirty.remove(i);
  tm_sig& s = *sigs_[i];
  // Frozen: the current record stays; a newer input waits in the pending record.
  if ((s.current.status & _aBLOCK) != 0) return;
  const bool expr = has_expressions(s);
  if ((!expr && s.reserve() == nullptr) || (s.pending.status & _aBLOCK) != 0) {
    if (s.sigcmd == 0 && !tm_sig::value_differs(&s, s.pending, s.current)) return;
    merge_value(s.current, s.pending);
    normalize_status(s.current);
    if (changed.add(i)) changed_members_.push_back(i);
    return;
  }
  const muDS old = s.current;
  merge_value(s.current, s.pending);
  // Operands first, depth first, so the expressions see this pass's values.
  int counted = 0;
  for (uint32_t k = uses_at_[i]; k < uses_at_[i + 1]; ++k) {
    const uint32_t o = uses_[k];
    if (dirty.has(o)) recompute(o);
    const tm_sig* op = sigs_[o];
    if (op == s.reserve()) continue;
    ++counted;
    if (op->current.time > s.current.time) s.current.time = op->current.time;
  }
  if (expr) eval_expressions(s, old);
  if (counted == 0) {
    normalize_status(s.current);
  } else {
    normalize_status_basic(s.current);
    // In a signal computed from others, invalid and not topical outweigh hand-set and
    // substituted.
    if ((s.current.status & (_aHAND | _aREPL)) != 0 && (s.current.status & (_aOLD | _aBAD)) != 0) {
      s.current.status &= ~(_aHAND | _aREPL);
    }
  }
  if (s.reserve() != nullptr) {
    const muDS& v = s.reserve()->current;
    if ((s.current.status & st_not_in_order) != 0 && (v.status & st_not_in_order) == 0) {
      s.current.value = v.value;
      if (v.time != s.current.time) {
        s.current.time = v.time;
      } else if ((v.status & st_forced) == 0) {
        s.current.time += 1;
      }
      s.current.status = (v.status & st_reserve_mask) | (s.current.status & st_sticky_mask) | _aREPL;
    }
  }
  if (s.sigcmd != 0) {
    // The interlock refuses the command: nothing passes on.
    if (s.current.value == 0.0) return;
    merge_value(s.current, s.pending);
  } else if (!tm_sig::value_differs(&s, old, s.current)) {
    return;
  }
  if (changed.add(i)) changed_members_.push_back(i);
}

void tm_calc::eval_expressions(tm_sig& s, const muDS& old) {
  tm_expr_scope scope(state_, &s, old);
  const uint32_t st = s.current.status;
  if (!s.parsers() || s.parsers()->count() == 0) {
    if (buff_.log() != nullptr) buff_.log()->err(s.ident + "no parsers");
  } else {
    try {
      for (std::size_t k = 0; k < s.parsers()->count(); ++k) {
        const muDS e = s.parsers()->eval(k);
        s.current.value = e.value;
        // A result without a time (an expression of constants only) keeps the signal's time:
        // a constant's is the time of the check, which time 0 would erase (its value would be
        // sent as of 1970 and never saved).
        if (e.time != 0) s.current.time = e.time;
        s.current.status = (s.current.status & st_sticky_mask) | e.status;
      }
    } catch (const std::exception& e) {
      if (buff_.log() != nullptr) buff_.log()->err(s.ident + ": " + e.what());
    }
  }
  s.current.status = (s.current.status & st_after_expr_mask) | (st & st_kept_over_expr);
}

void tm_calc::set_live_archive(const tm_sig* s, bool on) {
  const uint32_t i = index_of(s);
  if (i != npos) live_[i].store(on ? 1 : 0, std::memory_order_relaxed);
}

void tm_calc::emit(tm_upd_list& processed) {
  if (done_members_.empty()) return;
  // Set order is address order, which is index order: a dense set is read off its bits, a
  // sparse one sorted.
  if (done_members_.size() * 8 > sigs_.size()) {
    done_members_.clear();
    for (size_t w = 0; w < done.bits_.size(); ++w) {
      for (uint64_t bits = done.bits_[w]; bits != 0; bits &= bits - 1) {
        done_members_.push_back(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
      }
    }
  } else {
    std::sort(done_members_.begin(), done_members_.end());
  }
  tm_upd_list events;
  tm_upd_list measures;
  for (uint32_t i : done_members_) {
    tm_sig* s = sigs_[i];
    const muDS& r = s->current;
    processed.push_back(tUPD{s, r});
    const uint8_t kind = kind_[i];
    if ((kind & kind_archived) != 0 || live_[i].load(std::memory_order_relaxed) != 0) {
      ((kind & kind_measurement) != 0 ? measures : events).push_back(tUPD{s, r});
    }
    if ((r.status & _aBLOCK) != 0 || (kind & kind_vlmem) != 0) keep[s->ident] = s;
  }
  done.clear();
  done_members_.clear();
  if (!events.empty()) {
    if (i_archive* a = buff_.events_archive()) a->append_queue(events);
  }
  if (!measures.empty()) {
    if (i_archive* a = buff_.measures_archive()) a->append_queue(measures);
  }
}
