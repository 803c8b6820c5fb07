// Small operating-system services: shell commands and their exit status, a handle on one child
// process, the processor load from the kernel's statistics and the synchronisation state of the
// local NTP server; plus the one seam through which every external program and local system
// source is named, so that tests replace them with stubs.
//
// Children never inherit the program's descriptors (every descriptor above 2 is closed before
// exec), start with no signal blocked and with the default action for SIGPIPE, which the server
// itself ignores. Texts passed in are copied or used only during the call. xq_run_shell, the
// seam and xq_ntp_sync_state may be called from any thread; an xq_process or xq_cpu_load object
// is used by one thread at a time.
//
// Seam (tests only set it; production keeps the defaults):
//   xq_tool_path_set    path of each external program (ntpq, snmpget, tar, the system script ...)
//   xq_ntp_port_set     UDP port of the local NTP server on 127.0.0.1 (default 123)
//   xq_cpu_stat_path_set  the kernel statistics file read by xq_cpu_load (default "/proc/stat")
//   xq_sys_root_set     the kernel's device folders the local sources read and write (GPIO lines,
//                       1-wire devices)
//   xq_system_seams_reset  all of them back to their defaults
// Command lines are built with xq_tool_command / xq_shell_quote, never by pasting outside text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xqKIT {

// ---- External programs -----------------------------------------------------------------------
// Every program the system runs through the shell.
enum class xq_tool : int {
  ntpq,
  snmpget,
  ls,
  tar,
  gzip,
  dmesg,
  findfs,
  mount,
  umount,
  sys_script,     // "tm_sys.sh": system parameters, reboot
  update_script,  // "tm_update.sh": update installation
};

// The path to run the tool by: the one set by xq_tool_path_set, else the default: the bare name
// for system tools (found along the shell's PATH), the program folder followed by the script name
// for the two scripts.
std::string xq_tool_path(xq_tool tool);
// Replaces the path of one tool; an empty path restores the default.
void xq_tool_path_set(xq_tool tool, const std::string& path);

// The word quoted for the shell so that it is taken as one word and never interpreted:
// single quotes around it, every "'" inside written as '\''. "" gives ''.
std::string xq_shell_quote(const std::string& word);
// The tool's path and every argument, each quoted, joined by blanks. Callers may append fixed
// redirections of their own (" > " + xq_shell_quote(file) + " 2>&1").
std::string xq_tool_command(xq_tool tool, const std::vector<std::string>& args);

// UDP port xq_ntp_sync_state asks on 127.0.0.1; 0 restores 123.
void xq_ntp_port_set(uint16_t port);
uint16_t xq_ntp_port();
// Statistics file xq_cpu_load reads; empty restores "/proc/stat".
void xq_cpu_stat_path_set(const std::string& path);
std::string xq_cpu_stat_path();

// ---- Kernel device folders -------------------------------------------------------------------
// The sysfs folders of the router's own inputs and outputs.
enum class xq_sys_root : int {
  gpio,  // "/sys/class/gpio/": one folder per GPIO line
  w1,    // "/sys/bus/w1/devices/": one folder per 1-wire device and bus master
};
// The folder, always with its trailing "/": the one set by xq_sys_root_set, else the default.
std::string xq_sys_root_path(xq_sys_root root);
// Replaces one folder (a missing trailing "/" is added); an empty path restores the default.
void xq_sys_root_set(xq_sys_root root, const std::string& path);

// Every seam above back to its default.
void xq_system_seams_reset();

// ---- Shell commands --------------------------------------------------------------------------
// Runs the command with "/bin/sh -c" and waits for that shell only. Returns 0 and, when status is
// given, stores the shell's exit code (0-255; a shell ended by a signal gives 128 + the signal
// number, as shells report it). When the shell could not be run (fork or wait failed) returns that
// errno and leaves *status alone. A shell that cannot be executed gives 0 with status 127.
int xq_run_shell(const std::string& command, int* status = nullptr);

// ---- One child process -----------------------------------------------------------------------
// Starts one program, tests it, waits for it and stops it. Only the held child is ever waited for
// or reaped; other children of the process (other handles, shell commands) are left alone. Once
// the child has been reaped, its id is no longer signalled or waited for (it may belong to another
// process by then): stop calls then fail with ESRCH and wait with ECHILD, as for any ended child.
// Destroying the handle neither stops nor waits for the child.
class xq_process {
public:
  xq_process() = default;
  // Not virtual: derived handles are deleted through their own type.
  ~xq_process() = default;
  xq_process(const xq_process&) = delete;
  xq_process& operator=(const xq_process&) = delete;

  // Forgets the child (id 0, exit code -1) without touching it.
  void reset();

  // argv: the program path first (no path search), closed by a null entry; the child gets the
  // current environment. 0 for no vector, an empty or missing first entry, or a failed fork
  // (errno set); else 1 with the child's id kept. A program that cannot be executed shows as the
  // child's exit code 255.
  int start(const char* const argv[]);

  // Sends SIGTERM (kill: SIGKILL) to the child and reaps it when it has already ended, without
  // keeping its exit code. 1 without a child or after the signal was sent; 0 when sending failed
  // (errno set).
  int terminate();
  int kill();

  // True while the child runs. A child found ended is reaped without keeping its exit code.
  bool running();

  // Checks the child without blocking, then again after every 20 ms sleep, for at most
  // timeout_ms / 20 sleeps (below 20 ms: one check only); stops as soon as the child has ended.
  // 0: it exited, its exit code kept; 1: it still runs; -1: no child, the check failed (errno set)
  // or a signal ended it.
  int wait(int32_t timeout_ms);

  // The exit code kept by the last wait that returned 0, else -1.
  int32_t exit_code() const { return exit_code_; }
  // The child's id, 0 when none.
  int32_t pid() const { return pid_; }

private:
  // One non-blocking look at the child: its id when it has ended (status filled), 0 while it
  // runs, -1 on failure.
  int32_t reap(int& status);
  int send(int sig);

  int32_t pid_ = 0;
  int32_t exit_code_ = -1;
  bool reaped_ = false;  // the child was collected: its id is free for reuse by the system
};

// ---- Processor load --------------------------------------------------------------------------
class xq_cpu_load {
public:
  // Load in percent since the previous successful reading (since boot for the first):
  // 100 x busy ticks / all ticks, where busy = user + nice + system + irq + softirq + steal and
  // idle = idle + iowait of the aggregate "cpu" line. -1: the statistics file cannot be read;
  // -2: its first line holds fewer than four numbers; -3: no ticks passed (nothing is stored).
  double get();

private:
  uint64_t prev_busy_ = 0;
  uint64_t prev_idle_ = 0;
};

// ---- NTP -------------------------------------------------------------------------------------
// Asks the local NTP server (127.0.0.1, xq_ntp_port()) with one 48-byte request (first byte 0x08)
// and waits at most 100 ms for its answer. True with state = leap indicator of the answer + 1
// (1 synchronised, 2 the last minute of the day has 61 s, 3 it has 59 s, 4 not synchronised);
// false with state 0 when there is no answer or a socket call fails.
bool xq_ntp_sync_state(int& state);

}  // namespace xqKIT
