// The program's entry point: reads the first command-line word and runs the application in the
// console, as a foreground worker for a service manager ("service"), or as a daemon made of a
// supervisor process and the worker it starts and starts again when it ends abnormally
// ("start", "stop", "restart" act on the daemon through its PID file).
//
// Processes, numbered as their logs call them: 1 the launcher (forks 2 and exits), 2 the
// supervisor (new session, owns the PID file, forks 3, takes its signals synchronously), 3 the
// worker (emergency handler, open-file limit, runs the application until a stop signal). Each
// writes its own process log <program>_1/_2/_3 in the persistent log folder. The supervisor alone
// writes and removes the PID file, and removes it only once its worker has ended (killed after
// its stop bound if need be), so "stop" returns only when nothing holds the databases and ports.
//
// Every function here runs on the main thread of its process, before or outside the
// application's threads, except tm_end_application (tm_app_entry.h) and the emergency handler.
// Process-wide state (PID file path, process log, the application pointer, the timings) is set
// up by tm_main and inherited by forked children. Nothing throws out of tm_main; texts are
// returned by value.
#pragma once

#include <cstdint>
#include <string>

#include "app/tm_app_entry.h"

namespace xqKIT {
class xq_log;
}

// The whole program: argc/argv as main received them; factory makes the application. Returns
// the exit code (the launcher of the daemon and the "start"/"stop"/"restart" commands end the
// process themselves).
int tm_main(int argc, char** argv, tm_app_factory factory);

// ---- Timings ---------------------------------------------------------------------------------
struct tm_process_timing {
  // Pause before a worker is started again (after a crash, exit code 1 or a hang-up).
  int32_t restart_delay_ms = 5000;
  // How long the supervisor lets a worker it told to stop run before it kills it.
  int32_t stop_bound_ms = 20000;
  // How long it then waits for the killed worker to vanish before it gives up on it.
  int32_t kill_bound_ms = 5000;
};
tm_process_timing tm_process_timing_get();
// For tests and the entry point; values below 0 are taken as 0.
void tm_process_timing_set(const tm_process_timing& timing);
// Test seam: the next n forks of a worker by the supervisor fail as a fork does when the system
// is out of processes (EAGAIN), without calling fork. Main thread; inherited by forked children.
void tm_process_fork_fail_next(int n);
// The restart delay given by the environment variable TM_RESTART_DELAY_MS (tests of the built
// program use it): a decimal number of ms from 0 to 60000; def for no text or anything else.
int32_t restart_delay_from_text(const char* text, int32_t def);

// ---- Process-wide helpers ---------------------------------------------------------------------
// The log of this process, created on first use, closed until process_log_open.
xqKIT::xq_log& process_log();
// Opens (or reopens) it as program base name + suffix in the persistent log folder, 20280 bytes,
// no dated copies; false when the file cannot be opened (errno set).
bool process_log_open(const std::string& suffix);
// With update: becomes "(" + errno + ") " + strerror(errno); returns the text held.
const std::string& last_errno_text(bool update);
// "%d", "%p", and the signal number, ": " and the system's description of it.
std::string int_text(int64_t value);
std::string pointer_text(const void* pointer);
std::string signal_text(int sig);

// ---- PID file --------------------------------------------------------------------------------
// TMP folder + program base name + ".pid" (set by tm_main; empty before).
const std::string& pid_file_path();
void pid_file_path_set(const std::string& path);
// The number at the start of the first 16 bytes of the file, read as atoi reads; 0 when the file
// is missing or empty or the number does not fit 32 bits.
int32_t pid_file_raw();
// Whether id can be the running daemon of this program: above 1, not this process, alive and
// not a zombie, and running this program's file (compared through /proc, or by the process name
// when the program file of the other process cannot be read).
bool pid_names_daemon(int32_t id);
// The id in the PID file when pid_names_daemon accepts it, else 0 (a stale or damaged file
// counts as no file).
int32_t pid_file_daemon();
// Polls every 20 ms until the PID file is gone or the process id has ended (then the file is
// stale); true when one of them happened within timeout_ms.
bool wait_pid_file_gone(int32_t id, int32_t timeout_ms);

// ---- The modes -------------------------------------------------------------------------------
// Once per process: log registry, parameter trees, server texts, display names, message table,
// main log, and the reports of these steps in the main log. A main log that cannot be opened
// is reported on the error output (its path and the system error).
void early_init();
// "start", "stop", "restart" and the usage text: 1 = become a daemon, 0 = run in the console;
// exits the process itself for "stop", a refused "start" and a "restart" that reached a daemon.
int parse_daemon_args(int argc, char** argv);
// Process 1: forks the supervisor and exits with 0 (1 returned when the fork fails); in the
// supervisor returns its exit code.
int daemonize();
// Process 2: 0 after an orderly end, 1 when the PID file cannot be written.
int supervisor_main();
// Process 3, also the whole "service" mode: 2 after the stop signal and the application's stop.
int worker_main();
// The console mode: runs the application until a character arrives on the standard input;
// returns the result of the application's stop.
int console_main();
// Creates the application when none exists and starts it, then installs the end hook; the
// start's result, or 1 when no factory was given.
int application_create_start();
// Stops and destroys the application (150 ms pause after it); the stop's result, or 1 when there
// is no application. Safe against a concurrent call from the end hook.
int application_end();
// The factory application_create_start uses (tm_main sets it).
void application_factory_set(tm_app_factory factory);
