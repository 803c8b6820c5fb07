// A group of long-running threads: the only way the system starts and ends them.
//
// A registry starts detached threads, lists every running member by its kernel thread id and
// name, lets a supervisor find a member that ended without leaving the group (it returned or
// crashed without thread_exit), and lets the owner wait until the group has shrunk, aborting
// the whole process when that takes too long (the supervisor process then starts a new worker).
// The application object and the signal buffer each own such groups.
//
// Any thread may call any operation. One xq_mutex guards the member map; it is never held while
// sleeping and never while the start hook runs. Names are copied in and out; nothing passed in is
// kept. The start hook is a plain function, called on the new thread after it is listed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/xq_mutex.h"

namespace xqKIT {

class xq_thread_registry {
public:
  // Receives the name a thread entered with; runs on that thread, outside the registry lock.
  using t_start_hook = void (*)(const std::string& name);

  // poll_ms: the sleeping unit of wait (the application's groups use 50, the signal buffer's
  // 100); values below 1 are taken as 1.
  explicit xq_thread_registry(int32_t poll_ms);
  // wait(0, 90000): blocks until every member has left, aborting the process after 90 s.
  ~xq_thread_registry();
  xq_thread_registry(const xq_thread_registry&) = delete;
  xq_thread_registry& operator=(const xq_thread_registry&) = delete;

  // Sets or clears (null) the function told about every thread_enter.
  void set_start_hook(t_start_hook hook);

  // Starts a detached thread running routine(arg) while holding the registry lock, so the new
  // thread's thread_enter completes only after start has returned. The thread is not a member
  // until it calls thread_enter. Until it enters (or ends without entering) it counts as
  // starting, and wait counts it with the members: an owner that stops and waits right after a
  // start never frees what the new thread is about to use.
  // True when the thread was created. False when it could not be (the thread or memory limit
  // of the process): routine never runs, nothing is counted, and arg is still the caller's to
  // release; callers that hand a thread something to run must undo that themselves.
  bool start(void* (*routine)(void*), void* arg);

  // Test seam: the next `count` calls of start on this registry fail as a failed thread
  // creation does (no thread, false). 0 ends the failures that are still pending.
  void fail_next_starts(int32_t count);

  // The first call of a started thread: sets its kernel name (the kernel keeps 15 bytes), lists
  // the caller's kernel thread id under the whole name (a second call renames the entry), then
  // calls the start hook when one is set.
  void thread_enter(const std::string& name);

  // The last call of a member: removes the caller's entry and ends the calling thread.
  [[noreturn]] void thread_exit();

  // The smallest listed id whose thread no longer exists, with its name copied into name; the
  // entry stays listed. 0 (name untouched) when every member is alive.
  uint32_t find_dead(std::string& name);

  // Blocks until at most `remaining` members (threads still starting included) are left. Sleeps one poll step before each look
  // (also when the group is already small enough), and at each look removes the members that
  // died. After timeout_ms / poll step looks that still found too many members the process is
  // aborted (std::abort, after one line on stderr); a time-out below one poll step waits without
  // limit.
  void wait(int32_t remaining, int32_t timeout_ms);

  // A copy of the member map: kernel thread id -> name, ascending ids.
  std::map<uint32_t, std::string> members() const;

  // The registry lock. Owners may guard their own small state with it (a stop flag, say); it
  // must then not be held across calls that block.
  xq_mutex& mutex() { return lock_; }

private:
  mutable xq_mutex lock_;
  const int32_t poll_ms_;
  std::map<uint32_t, std::string> members_;
  int32_t starting_ = 0;     // started threads that have not entered yet
  int32_t fail_starts_ = 0;  // starts still to fail (fail_next_starts)
  t_start_hook start_hook_ = nullptr;

  static void* trampoline(void* context);
  void entered_or_gone();
};

}  // namespace xqKIT
