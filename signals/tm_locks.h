// The locks of the signal buffer, the one table of the nestings allowed between them, and the
// guard every buffer lock is taken with.
//
// The calculation cycle holds the calculation lock alone and releases it before it takes the
// input, archive, news and processed locks one at a time. The only nestings are those listed in
// tm_lock_table; every other pair of buffer locks is never held together. A lock already held by
// the calling thread may always be taken again (the mutexes are recursive).
//
// In debug builds (NDEBUG not defined) tm_lock_guard records, per thread, which buffer locks the
// thread holds, and a nesting that the table does not list writes one line to stderr and aborts
// the process before the thread blocks on the lock. Release builds only lock. The guard is used
// by any thread; the record is thread-local, so the checker itself takes no lock.
#pragma once

#include <cstdint>

#include "foundation/xq_mutex.h"

enum class tm_lock : uint8_t {
  news,           // news lists of the subscribers
  calc,           // current and pending records of the signals
  limits,         // the limit tables of all signals (process-wide)
  watcher,        // watcher map and snapshot requests
  published,      // published records of the signals
  state_publish,  // published records of the state records
  start_stop,     // start and stop of the engine
  thread_group,   // the component thread group (stopped flag, first-cycle flag)
  lost_link,      // lost-link map of the validity tracking
  input,          // the input queue
  state_input,    // the state input list
  processed,      // the processed list for the NEWS thread
  link_state,     // redundancy state and link bytes
  raw_data,       // raw-data bus
  raw_client,     // web-client raw queues
  setter,         // who set which value
  time_settings,  // time source, reboot threshold, clock reference
  ack,            // acknowledgement entries of the users
  archive_queue,  // an archive's write queue (held by the archive, taken alone)
  count
};

// The display name of a lock, for the checker's message.
const char* tm_lock_name(tm_lock id);

struct tm_lock_nesting {
  tm_lock outer;
  tm_lock inner;
  const char* where;  // the code path that nests them
};

// The allowed nestings: outer held, inner taken.
constexpr tm_lock_nesting tm_lock_table[] = {
    {tm_lock::news, tm_lock::calc, "subscribe: snapshot of the current records"},
    {tm_lock::calc, tm_lock::limits, "set_limits_text: copy of the limit table"},
    {tm_lock::watcher, tm_lock::published, "snapshots of published records"},
    {tm_lock::watcher, tm_lock::state_publish, "snapshots of state records"},
    {tm_lock::start_stop, tm_lock::thread_group, "start and stop of the engine"},
    {tm_lock::lost_link, tm_lock::thread_group, "kick of a failed component"},
};

// Whether inner may be taken while outer is held (a lock may always be taken again by its
// holder; that case is not a nesting and is not asked here).
bool tm_lock_nesting_allowed(tm_lock outer, tm_lock inner);

// Debug bookkeeping behind tm_lock_guard; both do nothing in release builds. acquire aborts on a
// nesting the table does not list.
void tm_lock_note_acquire(tm_lock id);
void tm_lock_note_release(tm_lock id);
// Whether the calling thread holds a buffer lock of that kind (debug builds; release builds
// answer true, since nothing is recorded).
bool tm_lock_noted(tm_lock id);

// Locks in its constructor and unlocks when its scope closes unless released early.
class tm_lock_guard {
public:
  tm_lock_guard(xqKIT::xq_mutex& mutex, tm_lock id) : mutex_(&mutex), id_(id) {
    tm_lock_note_acquire(id_);
    mutex_->lock();
  }
  ~tm_lock_guard() { release(); }
  tm_lock_guard(const tm_lock_guard&) = delete;
  tm_lock_guard& operator=(const tm_lock_guard&) = delete;

  void release() {
    if (held_) {
      held_ = false;
      mutex_->unlock();
      tm_lock_note_release(id_);
    }
  }

private:
  xqKIT::xq_mutex* mutex_;
  tm_lock id_;
  bool held_ = true;
};
