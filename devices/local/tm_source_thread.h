// The one thread of a local source ("RunCMD", "ntpqTest", "SNMPG", "W1GPIO", "irzGPIO") in the
// signal buffer's group of component threads, and the stop flag it runs by.
//
// The flag and the thread's liveness are guarded by one lock the component chooses (the thread
// group's lock, or a mutex of its own); the *_locked operations are called with that lock held.
// A start that comes while the thread of the previous run is still alive (a stop, then a start
// while the thread sat in its pause) starts no second thread: the alive thread carries on, and
// when it had already left its rounds it runs its whole start-up again (thread_entry), so one
// thread only ever works on the component's lines, timers and news list.
#pragma once

#include "foundation/xq_thread_registry.h"

class tm_source_thread {
 public:
  virtual ~tm_source_thread() = default;

 protected:
  // Under the flag lock. Nothing when the flag is clear already (false). Else clears it; the
  // thread of an earlier run that is still alive carries on; otherwise a new thread starts in
  // the group, and when it cannot be created the flags are set back (false).
  bool start_locked(xqKIT::xq_thread_registry& group) {
    if (!stopped_) return false;
    stopped_ = false;
    if (alive_) return true;
    alive_ = true;
    group_ = &group;
    if (!group.start(&tm_source_thread::thread_entry, this)) {
      stopped_ = true;
      alive_ = false;
      return false;
    }
    return true;
  }
  // Under the flag lock.
  void stop_locked() { stopped_ = true; }
  bool stopped_locked() const { return stopped_; }
  // Under the flag lock, when thread_body has returned: true (the thread ends, it is no longer
  // alive) when the stop flag is still set, false when a start came meanwhile.
  bool finish_locked() {
    if (!stopped_) return false;
    alive_ = false;
    return true;
  }

  // The thread's work from its start-up to the stop (it looks at the flag under the lock).
  virtual void thread_body() = 0;
  // Takes the flag lock and returns finish_locked().
  virtual bool thread_finished() = 0;

 private:
  static void* thread_entry(void* self) {
    tm_source_thread* t = static_cast<tm_source_thread*>(self);
    xqKIT::xq_thread_registry* group = t->group_;
    do {
      t->thread_body();
    } while (!t->thread_finished());
    group->thread_exit();
  }

  bool stopped_ = true;  // flag lock: set when created and after a stop
  bool alive_ = false;   // flag lock: the thread was started and has not ended
  xqKIT::xq_thread_registry* group_ = nullptr;  // set before the thread starts
};
