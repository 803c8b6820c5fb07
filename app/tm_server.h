// The application object: one per worker process, owning everything that runs. It holds three
// thread groups (main, supervision, web), the watchdog with its log, and, between a start and
// the next stop, the signal buffer, the redundancy controller and the web server. work_start
// builds and starts them in a fixed order, at the first start and at every restart inside the
// same process; tm_server_stop takes them down. It supervises every registered thread
// ("TEST THREADS") and has the system rebooted when one dies, restarts itself on request two
// seconds later, resets the databases on request at the next start, and falls back to
// "conf_back.xml" when a start with "conf.xml" failed.
//
// Above: the process entry point (tm_app_entry.h) creates, starts, stops and destroys it; the
// signal buffer, components and the web server hold it as i_restart. Below: the configuration
// loader (tm_config_load.h), the signal buffer (tm_buff.h), the watchdog (tm_wd.h), the path
// functions, the redundancy controller (tm_reserve_server.h), the web server with the users and
// the system script (tm_standin_web.h) and the plug-in types (tm_plugin_types.h).
//
// Threads and locks: the restart lock serialises every start and stop of the application:
// work_start, tm_server_stop, the delayed restart, the thread supervision's stop and the entry
// point's final stop all run under it, so no two of them ever overlap. The application lock (the
// main group's lock) is held while the signal buffer is created or deleted and while the
// supervision inspects the buffer's thread group, and guards the restart-guard flag; the
// supervision group's lock guards the supervision stop flag. Order: restart lock, then the
// application lock, then the buffer's locks; the configuration lock is taken under the restart
// lock alone, while the saved values are reopened at a start. The supervision and the delayed
// restart run on threads of their own; the restart guard lives in the main group and only asks
// for a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/tm_app_entry.h"
#include "core/tm_interfaces.h"
#include "app/tm_wd.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_thread_registry.h"

namespace xqKIT {
class xq_cfg;
}

class dir_cleaner;
class tm_buff;
class tm_reserve_server;
class tm_ws;

// Set by an IEC 60870-5-103 station while it runs; the application's start then creates the
// cleaner of the disturbance folder. Any thread.
bool disturbance_active();
void disturbance_active_set(bool on);

// The timings of the application; tests shorten them (production keeps the defaults).
struct tm_server_timing {
  int32_t supervision_ms = 1000;     // between two looks of "TEST THREADS"
  int32_t restart_delay_ms = 2000;   // from a restart request to the restart
  int32_t guard_poll_ms = 100;       // between two looks of the restart guard
  int64_t guard_limit_ms = 120000;   // wall-clock time after which the guard restarts
  int32_t engine_step_ms = 0;        // sleep step of the engine's NEWS and ntpget threads; 0:
                                     // the engine's own (500 ms)
};
tm_server_timing tm_server_timing_get();
// Values below 1 are taken as 1 (engine_step_ms: below 0 as 0).
void tm_server_timing_set(const tm_server_timing& timing);

// What work_start met, the first failure of a start (every failure is also an error line of the
// main log, or of the thread log "tm_threads" and the error output when the main log itself
// failed).
enum class tm_start_failure : int {
  none = 0,
  main_log = 1,      // the main log could not be opened
  settings = 2,      // "all.cfg" could not be read or saved
  watchdog_log = 3,  // the watchdog log could not be opened
  plugins = 4,       // the plug-in types or a "plinit.js" could not be made
  config = 5,        // no configuration loaded (the signal engine does not run): on a standby,
                     // or when conf_back.xml failed too; not while the fall-back restart is
                     // still pending
  start = 6,         // starting the redundancy, the signal engine or the web server threw
};

class tm_server : public i_restart, public i_app_entry {
public:
  // Groups, watchdog (stopped), thread log "tm_threads" (volatile log folder, 10 000 bytes), the
  // saved web sessions and the users store; starts "TEST THREADS".
  tm_server();
  // Ends the supervision and the watchdog and waits for them, lets a pending delayed restart
  // end without effect, stops what is still started, then frees the groups (each waits for its
  // members, at most 90 s, then the process aborts).
  ~tm_server() override;
  tm_server(const tm_server&) = delete;
  tm_server& operator=(const tm_server&) = delete;

  // ---- Entry point (tm_app_entry.h) -----------------------------------------------------
  // Starts the application (under the restart lock): plug-in types, a requested database
  // reset, "all.cfg", main and watchdog logs, banner, watchdog, data version, the process store
  // of saved values reopened, signal buffer, redundancy controller, web server, configuration,
  // redundancy start (restart guard when it refused), the disturbance cleaner, the web server's
  // start, "all.cfg" saved. 0 when all of it worked, else the first tm_start_failure met. A
  // failed "conf.xml" sets the fall-back flag, asks for a restart and returns at once (0 unless
  // something before the load failed); after a stop() nothing is started and
  // tm_start_failure::start is returned. When "all.cfg" could not be read its defaults are used
  // for this start and nothing is saved; what would delete stored data on unknown settings is
  // left out, each with a warning line: the data version is not checked (the once-per-process
  // check waits for the first start that reads the file) and the disturbance cleaner is not
  // created.
  int work_start() override;
  // The final stop: marks the application ended before it waits for the restart lock, so no
  // delayed restart stops or starts it any more (a pending one, or one queued on the lock, ends
  // without effect; one already running finishes first); then tm_server_stop under the lock. 0.
  // Takes the restart lock itself: callers need not hold it.
  int stop() override;
  xqKIT::xq_mutex& restart_lock() override { return restart_lock_; }

  // Stops the application (under the restart lock): web server, redundancy controller (which
  // stops the signal buffer), the main group's threads (at most 90 s), the disturbance cleaner,
  // then the objects are deleted (the buffer under the application lock), the stop banner is
  // written and the plug-in types are cleared. 0. A stopped application is left as it is.
  int tm_server_stop();

  // ---- i_restart ------------------------------------------------------------------------
  // A detached thread outside every group sleeps the restart delay, writes ".reboot" into the
  // main log and runs tm_server_stop and work_start under the restart lock. Nothing runs after
  // stop() or after the supervision stopped the application for a reboot.
  void restart() override;
  // tm_end_application: 1 when the entry point's hook was called, else 0.
  int end_application() override;
  // 0 with text = ".reserve" + " " + ".tmServer" (server texts) while a signal buffer exists on
  // a standby ("RES_ACTIVE" 2); else 1, text untouched.
  int standby_refusal(std::string& text) override;
  // "RES_ACTIVE" of the last start.
  int reserve_mode() override;
  // The next work_start resets the databases first.
  void request_db_reset() override;

  // ---- Observation (tests, diagnostics) -------------------------------------------------
  // Whether a signal buffer exists (between the creation step of a start and the next stop).
  bool has_buffer();
  // Runs fn with the buffer under the application lock when one exists; false when none.
  bool with_buffer(void (*fn)(tm_buff& buff, void* arg), void* arg);
  tm_ws* web_server() { return ws_; }
  tm_reserve_server* reserve_server() { return reserve_; }
  xqKIT::xq_thread_registry& main_group() { return main_; }
  xqKIT::xq_thread_registry& supervision_group() { return supervision_; }
  xqKIT::xq_thread_registry& web_group() { return web_; }
  bool fallback_pending() const { return fallback_ != 0; }
  // Whether the final stop or the supervision's stop for a reboot has begun (set before either
  // waits for the restart lock).
  bool ended() const { return ended_.load(); }
  bool guard_armed();
  // Completed starts (work_start returned), restart requests made, and delayed restarts that
  // ran their stop and start.
  int32_t starts() const { return starts_.load(); }
  int32_t restarts_requested() const { return restarts_requested_.load(); }
  int32_t restarts_done() const { return restarts_done_.load(); }
  // Delayed-restart threads that have not finished (pausing, waiting for the lock or running).
  int32_t restarts_pending() const { return restarts_pending_.load(); }

  // The main log's size limit for a "LOG_SIZE_SERVER" value in kB: × 1000, at least 10 000 and
  // at most 10 000 000 bytes.
  static int32_t main_log_limit(int kb);
  // The data-version check runs once per process; tests place a new installation and let the
  // next start check again.
  static void data_version_check_forget();

private:
  int start_locked();
  int stop_locked();
  // The data-version check of the first start of the process that could read "all.cfg".
  void check_data_version(xqKIT::xq_cfg& cfg);
  void db_reset();

  static void* restart_thread(void* self);
  static void* guard_thread(void* self);
  static void* supervision_thread(void* self);
  void restart_run();
  void guard_run();
  void supervision_run();
  // Sleeps ms in short steps; false as soon as the application ended for good.
  bool pause_unless_ended(int32_t ms);

  // Owned between a start and the next stop (null outside), deleted by the stop.
  tm_buff* buff_ = nullptr;
  tm_reserve_server* reserve_ = nullptr;
  xqKIT::xq_mutex restart_lock_;
  xqKIT::xq_thread_registry main_;         // its lock is the application lock
  xqKIT::xq_thread_registry supervision_;  // "TEST THREADS", "WatchDog"
  xqKIT::xq_thread_registry web_;          // handed to the web server
  xqKIT::xq_log watchdog_log_;
  tm_wd watchdog_;
  tm_ws* ws_ = nullptr;
  dir_cleaner* dis_cleaner_ = nullptr;
  std::atomic<int32_t> mode_{0};  // written by a start, read by any thread
  uint8_t guard_flag_ = 0;        // application lock
  uint8_t fallback_ = 0;          // restart lock
  std::atomic<bool> db_reset_{false};  // set by any thread, taken by a start
  uint8_t supervision_stop_ = 0;  // supervision group's lock
  // Set by the final stop and by the supervision's stop for a reboot: no restart runs after it.
  std::atomic<bool> ended_{false};
  std::atomic<int32_t> restarts_pending_{0};  // restart threads that have not finished
  std::atomic<int32_t> starts_{0};
  std::atomic<int32_t> restarts_requested_{0};
  std::atomic<int32_t> restarts_done_{0};
};

// The factory the program hands to the entry point (tm_main).
i_app_entry* tm_server_create();
