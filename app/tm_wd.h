// The watchdog "WatchDog": a heartbeat thread in the application's supervision thread group.
// Its value is its presence: the thread supervision looks for dead members of that group every
// second, so a watchdog thread that dies without leaving the group stops the application and
// reboots the system. It writes only its start and stop lines into the watchdog log.
//
// Neither the log nor the group is owned; both must outlive the thread. start and stop may be
// called from any thread; the stop flag is read and written only under the group's lock. stop
// does not wait: the owner stops the watchdog and then waits for the group to empty (within
// 100 ms) before it destroys the watchdog, the log or the group.
#pragma once

namespace xqKIT {
class xq_log;
class xq_thread_registry;
}  // namespace xqKIT

class tm_wd {
public:
  // Starts stopped.
  tm_wd(xqKIT::xq_log* log, xqKIT::xq_thread_registry* group);
  virtual ~tm_wd();
  tm_wd(const tm_wd&) = delete;
  tm_wd& operator=(const tm_wd&) = delete;

  // When stopped: clears the stop flag and starts the thread in the group; when running,
  // nothing. A start that follows a stop before the old thread has seen the flag clears the flag
  // again, so the old thread keeps running beside the new one (both end at the next stop).
  void start();
  // Sets the stop flag; the thread writes its stop line and leaves the group within 100 ms.
  void stop();

private:
  static void* run(void* self);

  xqKIT::xq_log* log_;
  xqKIT::xq_thread_registry* group_;
  bool stop_ = true;
};
