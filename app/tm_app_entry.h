// What the process entry point (tm_main.h) needs of the application it runs: create it, start
// it, stop it under its restart lock, destroy it; and what the application needs of the entry
// point: the end-of-application hook and the program-path fallback flag.
//
// The entry point creates the application through the factory handed to tm_main, so the
// program chooses the implementation (the application object tm_server, or a test double) and
// nothing here depends on it. The application object is owned by the
// entry point; the worker process holds at most one. work_start and stop are called by the main
// thread of the worker or the console mode; stop may also be reached from the thread that calls
// tm_end_application.
#pragma once

namespace xqKIT {
class xq_mutex;
}

class i_app_entry {
public:
  virtual ~i_app_entry() = default;
  // Builds and starts everything that runs; 0 on success, any other value is logged by the
  // caller as a failed start (the process goes on and waits for its stop signal).
  virtual int work_start() = 0;
  // Takes everything down again; 0 on success. Called once after work_start, before the object
  // is destroyed.
  virtual int stop() = 0;
  // The lock the application holds while it restarts itself. The final stop takes it itself,
  // after marking the application ended, so that restarts queued on it do nothing: callers of
  // stop must not hold it.
  virtual xqKIT::xq_mutex& restart_lock() = 0;
};

// Creates a new application; the caller owns it.
using tm_app_factory = i_app_entry* (*)();

// The end-of-application hook: when the worker has installed it (after a successful
// application start), stops and destroys the application and returns 1; the caller must not
// touch the application object afterwards and is expected to end the process itself (an update
// ends it with exit code 0). 0 when no hook is installed (console mode, before the start, or
// after the application ended); nothing happens then. Must not be called from a thread the
// application's stop waits for.
int tm_end_application();

// Whether the system could not tell the program's own path and the first command-line word was
// taken instead; the application warns "app_path_init" at every start when it is set.
bool tm_program_path_fallback();
