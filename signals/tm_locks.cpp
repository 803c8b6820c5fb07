// The nesting table's look-up and the debug checker of lock order.
#include "signals/tm_locks.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int lock_count = static_cast<int>(tm_lock::count);

const char* const lock_names[lock_count] = {
    "news",      "calc",      "limits",      "watcher",    "published",     "state_publish",
    "start_stop", "thread_group", "lost_link", "input",    "state_input",   "processed",
    "link_state", "raw_data", "raw_client",  "setter",     "time_settings", "ack",
    "archive_queue",
};

#ifndef NDEBUG
// How deep the calling thread holds each kind of buffer lock.
thread_local uint16_t held_depth[lock_count] = {};
#endif

}  // namespace

const char* tm_lock_name(tm_lock id) {
  const int i = static_cast<int>(id);
  return i >= 0 && i < lock_count ? lock_names[i] : "?";
}

bool tm_lock_nesting_allowed(tm_lock outer, tm_lock inner) {
  for (const tm_lock_nesting& n : tm_lock_table) {
    if (n.outer == outer && n.inner == inner) return true;
  }
  return false;
}

#ifndef NDEBUG

void tm_lock_note_acquire(tm_lock id) {
  const int i = static_cast<int>(id);
  if (held_depth[i] == 0) {
    for (int h = 0; h < lock_count; ++h) {
      if (held_depth[h] == 0 || tm_lock_nesting_allowed(static_cast<tm_lock>(h), id)) continue;
      // Checked before the thread blocks, so a wrong order is reported even where it would
      // deadlock.
      std::fprintf(stderr, "lock order: '%s' taken while '%s' is held\n", lock_names[i],
                   lock_names[h]);
      std::fflush(stderr);
      std::abort();
    }
  }
  ++held_depth[i];
}

void tm_lock_note_release(tm_lock id) {
  const int i = static_cast<int>(id);
  if (held_depth[i] > 0) --held_depth[i];
}

bool tm_lock_noted(tm_lock id) { return held_depth[static_cast<int>(id)] > 0; }

#else

void tm_lock_note_acquire(tm_lock) {}
void tm_lock_note_release(tm_lock) {}
bool tm_lock_noted(tm_lock) { return true; }

#endif
