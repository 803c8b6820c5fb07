// The signal buffer's own state and flags, and the wiring of its engine.
#include "signals/tm_buff.h"

#include "signals/tm_engine.h"
#include "signals/tm_limit_sigs.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_stored.h"
#include "signals/tm_watch.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

tm_buff::tm_buff(xq_log* log, bool check_mode, bool volatile_log, const tm_buff_links& links)
    : tm_queue(log),
      links_(links),
      check_mode_(check_mode ? 1 : 0),
      volatile_log_(volatile_log ? 1 : 0),
      store_(new tm_stored_table(*this)),
      watchers_(new tm_watchers(*this)),
      engine_(new tm_engine(*this)) {
  const int64_t now = xq_tick();
  timeout_check_ns = now;
  // One second back, so the first timer pass runs at once.
  timer_pass_ns[0] = now - 1000000000LL;
  timer_pass_ns[1] = now - 1000000000LL;
  engine_->set_store(store_.get());
  engine_->set_watchers(watchers_.get());
  engine_->set_timer_pass(&tm_timer_pass);
  // The limit store follows at the first start: tm_vals_store() opens "vals.sqlite" on its
  // first use, and a buffer made outside an installation must not open it.
}

tm_buff::~tm_buff() {
  // Components, archive writers and the engine's threads end before any part goes.
  engine_->stop();
}

void tm_buff::start(int mode) {
  // Only the first start sets it, while no engine thread of this buffer has run yet. Limits are
  // saved only for limit signals, whose making at the load opened the store already.
  if (limit_store_given_ == 0) {
    limit_store_given_ = 1;
    if (tm_limit_signals_exist(*this)) engine_->set_limit_store(&tm_vals_store());
  }
  engine_->start(mode);
}

void tm_buff::stop() { engine_->stop(); }

bool tm_buff::text_query(const std::string& text, std::string& out) {
  if (links_.text_query == nullptr) return false;
  std::string layout = links_.text_query->answer(*this, text);
  if (layout.empty()) return false;
  out = std::move(layout);
  return true;
}

bool tm_buff::is_stopped() {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  return stopped_ != 0;
}

void tm_buff::set_stopped(bool on) {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  stopped_ = on ? 1 : 0;
}

bool tm_buff::first_cycle_done() {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  return first_cycle_ != 0;
}

void tm_buff::set_first_cycle_done(bool on) {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  first_cycle_ = on ? 1 : 0;
}
