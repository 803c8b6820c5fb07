// The NEWS thread (published records and the web watchers) and the ntpget thread (_ntpST).
#include <cerrno>
#include <chrono>
#include <thread>

#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_locks.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// _ntpST is refreshed at every eleventh step: ten steps are skipped after each request.
constexpr int ntp_skip_steps = 10;

}  // namespace

void* tm_engine::news_thread_entry(void* engine) {
  tm_engine* e = static_cast<tm_engine*>(engine);
  e->news_thread();
  // Runs only after the loop has returned, closing the thread_enter made at the start of
  // news_thread.
  e->buff_.thread_group().thread_exit();
}

void* tm_engine::ntpget_thread_entry(void* engine) {
  tm_engine* e = static_cast<tm_engine*>(engine);
  e->ntpget_thread();
  e->buff_.thread_group().thread_exit();
}

void tm_engine::news_thread() {
  buff_.thread_group().thread_enter("NEWS");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms_));
    // Checked after the sleep, so a stop set meanwhile ends the thread without publishing what is
    // still queued.
    if (buff_.is_stopped()) return;
    news_publish_changes();
    news_publish_states();
  }
}

void tm_engine::news_publish_changes() {
  // Repeats until a take comes back empty, so changes queued during a delivery go out in the same
  // step.
  for (;;) {
    tm_upd_list taken;
    buff_.take_processed(taken);
    if (taken.empty()) return;
    tm_watch_list items;
    {
      // The scope ends before deliver: the nesting table lets published be taken under watcher,
      // not the reverse.
      tm_lock_guard g(buff_.published_mutex(), tm_lock::published);
      for (const tUPD& u : taken) {
        // A signal listed twice keeps its last value here, while the watchers get both items in
        // order.
        u.sig->published = u.val;
        items.push_back(tm_watch_item{u.val, u.sig, watch_kind_change});
      }
    }
    taken.clear();
    if (watchers_ != nullptr) watchers_->deliver(items, false);
  }
}

void tm_engine::news_publish_states() {
  for (;;) {
    tm_dig_list taken;
    buff_.take_dig_input(taken);
    if (taken.empty()) return;
    tm_watch_list items;
    {
      tm_lock_guard g(buff_.state_publish_mutex(), tm_lock::state_publish);
      for (const tm_dig_update& u : taken) {
        // An update without a state record is dropped and reaches no watcher.
        if (u.dig == nullptr) continue;
        u.dig->published = u.val;
        items.push_back(tm_watch_item{u.val, u.dig, watch_kind_state});
      }
    }
    taken.clear();
    if (watchers_ != nullptr) watchers_->deliver(items, true);
  }
}

void tm_engine::ntpget_thread() {
  buff_.thread_group().thread_enter("ntpget");
  // May be null: the server is then still asked and failures logged, but the update list stays
  // empty.
  tm_sig* ntp = buff_.find_sig("_ntpST");
  int countdown = 0;
  int last_error = 0;
  for (;;) {
    if (countdown > 0) {
      --countdown;
    } else {
      int state = 0;
      // Cleared first, so an error left by an earlier call is not taken for this request's.
      errno = 0;
      const bool answered = xq_ntp_sync_state(state);
      // Copied at once, before later calls can overwrite errno.
      int error = errno;
      tm_upd_list update;
      if (ntp != nullptr) push_update(update, ntp, muDS{static_cast<double>(state), 0, 0, xq_time_ms()});
      if (!answered) {
        // A server that stays silent fails without an error number: it counts as a time-out,
        // so that its first silence is logged like any other failure.
        if (error == 0) error = ETIMEDOUT;
        // A run of equal errors gives one log line: two time-outs in a row log only the first.
        if (error != last_error && buff_.log() != nullptr) {
          buff_.log()->err("ntpget: " + xq_strerror(error));
        }
        last_error = error;
      }
      buff_.put_values(update);
      countdown = ntp_skip_steps;
    }
    if (buff_.is_stopped()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms_));
  }
}
