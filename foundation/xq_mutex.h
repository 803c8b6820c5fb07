// The recursive mutex used for every lock of the system, and its scope guard.
//
// The owner is identified by the kernel thread id (gettid), the same id the thread registry
// records. Nested locks by the owner never block; the lock is released by the unlock that brings
// the depth back to 0. Any thread may use any mutex. A failing POSIX call throws
// xq_exception_backtrace with the xq_strerror text of the error code; owner and depth are then
// left as they were.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace xqKIT {

// The calling thread's kernel thread id (cached per thread).
int32_t xq_gettid();

class xq_mutex {
public:
  xq_mutex();
  ~xq_mutex();
  xq_mutex(const xq_mutex&) = delete;
  xq_mutex& operator=(const xq_mutex&) = delete;

  void lock();
  // An unlock of a free mutex does nothing. An unlock by a thread that does not own a held
  // mutex is refused: it throws xq_exception_backtrace and changes nothing, because acting on
  // it would hand the lock's protection away from the real owner.
  void unlock();

  // Kernel thread id of the holder, 0 when free; the nesting depth, 0 when free.
  int32_t owner() const;
  int32_t depth() const;

private:
  pthread_mutex_t main_;            // the mutex really held while depth > 0
  mutable pthread_mutex_t guard_;   // protects owner_ and depth_, held a few instructions
  int32_t owner_;
  int32_t depth_;
};

// Locks in its constructor, unlocks when its scope closes unless released early.
class xq_mutex_guard {
public:
  explicit xq_mutex_guard(xq_mutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~xq_mutex_guard() { release(); }
  xq_mutex_guard(const xq_mutex_guard&) = delete;
  xq_mutex_guard& operator=(const xq_mutex_guard&) = delete;

  // Unlocks once when still held; afterwards the guard does nothing.
  void release() {
    if (held_) {
      held_ = false;
      mutex_->unlock();
    }
  }

private:
  xq_mutex* mutex_;
  bool held_ = true;
};

}  // namespace xqKIT
