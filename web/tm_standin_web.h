// What the application object uses of the web subsystem, in the smallest form that lets the
// application start and stop: the web server object (it serves nothing yet), the process-wide
// session table and users store (tm_ws_sessions.h, tm_users.h), and the system-script call
// tm_sys_start, which is complete because the thread supervision relies on it for "REBOOT".
// The web subsystem replaces the server with its own class of the same name.
//
// Ownership: the application owns its tm_ws; the session table and the users store live until
// the process ends. tm_sys_start copies its argument text to a detached thread of its own (not
// in any thread group, so the thread supervision never sees it).
//
// Threads: tm_ws is started and stopped by the application's start and stop (one thread at a
// time); tm_sys_start and its test helpers may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/tm_interfaces.h"
#include "web/tm_users.h"
#include "web/tm_ws_sessions.h"

namespace xqKIT {
class xq_thread_registry;
}

class tm_buff;

// The web server. Nothing is opened and no thread is started; start and stop only move the
// started flag, so the application's order of start and stop is already in place.
class tm_ws {
public:
  // Neither the buffer, the group nor the application is owned; all outlive the object.
  tm_ws(tm_buff* buff, xqKIT::xq_thread_registry* group, i_restart* application);
  virtual ~tm_ws();
  tm_ws(const tm_ws&) = delete;
  tm_ws& operator=(const tm_ws&) = delete;

  // (Re)starts the server; no failure.
  virtual void start();
  // Stops it; a stopped server is left as it is.
  virtual void stop();
  bool started() const { return started_.load(); }

private:
  std::atomic<bool> started_{false};  // read by observers on other threads
};


// Runs the system script with the words of args on a detached thread, after a pause of 1 s:
// the command is the script path of the tool seam (xq_tool::sys_script), every word of args
// (split at blanks) quoted, " > ", the quoted output file "tm_sys_sh.log" of the persistent log
// folder and " 2>&1". The log "tm_sys" (persistent log folder, 20480 bytes) gets
// "изменение параметров системы" with the command on a continuation line, and afterwards the
// script's output on continuation lines, or an error naming the output file when it is missing
// ("не найден файл "), empty ("пустой файл ") or unreadable ("не удалось загрузить файл ").
// Returns at once; a thread that cannot be created is logged as an error in the main log.
void tm_sys_start(const std::string& args);

// For tests: the pause before the script runs (1000 ms; below 0 taken as 0), and a bounded wait
// until no tm_sys_start thread is left (true when none is left within timeout_ms).
void tm_sys_delay_set(int32_t ms);
bool tm_sys_wait_idle(int32_t timeout_ms);
