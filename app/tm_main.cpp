#include "app/tm_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "app/tm_main_fatal.h"
#include "foundation/tm_paths.h"
#include "core/tm_registry.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

constexpr int32_t k_open_file_limit = 10240;
constexpr int32_t k_process_log_size = 20280;
constexpr int32_t k_pid_poll_ms = 20;

// Set by the main thread of each process before anything else runs; forked children inherit it.
struct process_state {
  std::string pid_path;
  tm_app_factory factory = nullptr;
  bool path_fallback = false;
  tm_process_timing timing;
  int fork_failures = 0;  // forks of a worker still to fail (tm_process_fork_fail_next)
};

process_state& state() {
  static process_state s;
  return s;
}

// The worker's application: created and ended under this lock, because the end hook may be
// called from an application thread while the main thread ends the application on a signal.
xq_mutex& app_lock() {
  static xq_mutex lock;
  return lock;
}
i_app_entry* g_app = nullptr;
std::atomic<int (*)()> g_end_hook{nullptr};

int application_end_hook() { return application_end(); }

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// An error line with the text and, as its continuation, the system error of the failed call.
// errno is taken before the log is written, which may change it.
void log_err_errno(const std::string& text) {
  const std::string cause = last_errno_text(true);
  process_log().err(text);
  process_log().append_line(cause, true);
}

// The one place signals leave this program for another process. 0 and the ids below 2 would
// reach the own process group, every process the user may signal, or init: refused.
int send_signal(int32_t id, int sig) {
  if (id <= 1) {
    errno = ESRCH;
    return -1;
  }
  return kill(static_cast<pid_t>(id), sig);
}

// Reads a small file of /proc (their size shows as 0, so the file helpers cannot be used).
bool read_proc_file(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  text.clear();
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > 8192) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  return !text.empty();
}

// The process's name (as in /proc/<id>/stat) and whether it still runs: an ended process whose
// parent has not collected it yet (a zombie) still answers a null signal but is gone.
bool process_running(int32_t id, std::string* name) {
  std::string stat;
  if (!read_proc_file("/proc/" + std::to_string(id) + "/stat", stat)) return false;
  const size_t open_at = stat.find('(');
  const size_t close_at = stat.rfind(')');
  if (open_at == std::string::npos || close_at == std::string::npos || close_at < open_at ||
      close_at + 2 >= stat.size()) {
    return false;
  }
  const char st = stat[close_at + 2];
  if (st == 'Z' || st == 'X' || st == 'x') return false;
  if (name != nullptr) *name = stat.substr(open_at + 1, close_at - open_at - 1);
  return true;
}

// The target of a /proc/<...>/exe link without the mark the kernel adds when the file was
// replaced (an update renames a new program over the running one).
bool exe_of(const std::string& link, std::string& target) {
  std::string buf(PATH_MAX + 32, '\0');
  const ssize_t n = readlink(link.c_str(), &buf[0], buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  buf.resize(static_cast<size_t>(n));
  static const char deleted[] = " (deleted)";
  const size_t mark = sizeof deleted - 1;
  if (buf.size() > mark && buf.compare(buf.size() - mark, mark, deleted) == 0) {
    buf.resize(buf.size() - mark);
  }
  target = buf;
  return true;
}

// Writes the own id into the PID file unless the file already holds it. false when it could not
// be written (logged).
bool pid_file_write() {
  const std::string& path = pid_file_path();
  const int32_t own = static_cast<int32_t>(getpid());
  if (pid_file_raw() == own) return true;
  FILE* f = std::fopen(path.c_str(), "w+e");
  if (f == nullptr) {
    log_err_errno("Failed to create PID-file: " + path);
    return false;
  }
  const bool written = std::fprintf(f, "%u", static_cast<unsigned>(own)) > 0;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    log_err_errno("Failed to write PID to file: " + path);
    return false;
  }
  process_log().mes("PID-file created(" + int_text(own) + "): " + path);
  return true;
}

void pid_file_remove_own() {
  if (pid_file_raw() == static_cast<int32_t>(getpid())) std::remove(pid_file_path().c_str());
}

int worker_guarded() {
  try {
    return worker_main();
  } catch (const std::exception& e) {
    process_log().err(std::string("Process 3: ") + e.what());
  } catch (...) {
    process_log().err("Process 3: unknown exception");
  }
  return 1;
}

int64_t ms_left(int64_t deadline_tick) {
  const int64_t left = (deadline_tick - xq_tick()) / 1000000;
  return left > 0 ? left : 0;
}

int64_t tick_after(int32_t ms) { return xq_tick() + static_cast<int64_t>(ms) * 1000000; }

// ---- Supervisor --------------------------------------------------------------------------------
// The supervisor's view of its worker. A worker told to stop is kept (not forgotten) until its
// end is collected, so the PID file stays while it may still hold databases and ports.
class supervisor {
public:
  int run();

private:
  void start_worker();
  void collect_children();
  void worker_ended(int status);
  void forward(int sig);
  void stop_worker(int sig);
  void stop_deadline_passed();
  void schedule_start(int32_t delay_ms);
  void send_logged(int sig);

  sigset_t set_;
  sigset_t old_;
  int32_t worker_ = 0;
  bool start_pending_ = true;   // a worker is to start at start_at_
  int64_t start_at_ = 0;
  bool stopping_ = false;       // the worker was told to stop; deadline_ bounds its end
  bool killed_ = false;         // ... and was killed after its bound
  int64_t deadline_ = 0;
  bool restart_after_ = false;  // a hang-up: start a new worker once this one has ended
  bool ending_ = false;         // the supervisor ends once no worker is left
};

void supervisor::schedule_start(int32_t delay_ms) {
  start_pending_ = true;
  start_at_ = tick_after(delay_ms);
}

void supervisor::send_logged(int sig) {
  if (send_signal(worker_, sig) == 0) {
    process_log().mes("Process 3 is sent the signal: " + signal_text(sig));
  } else {
    log_err_errno("Process 3 failed to send a signal: " + signal_text(sig));
  }
}

void supervisor::start_worker() {
  start_pending_ = false;
  process_log().mes("Start process 3.");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child;
  if (state().fork_failures > 0) {
    --state().fork_failures;
    errno = EAGAIN;
    child = -1;
  } else {
    child = fork();
  }
  if (child < 0) {
    log_err_errno("Failed to create process 3:");
    // Tried again after the restart delay: otherwise the supervisor would stay without a
    // worker until a hang-up.
    schedule_start(state().timing.restart_delay_ms);
    return;
  }
  if (child == 0) {
    if (sigprocmask(SIG_SETMASK, &old_, nullptr) != 0) {
      log_err_errno("Process 3: failed sigprocmask sigset_old");
    }
    std::exit(worker_guarded());
  }
  worker_ = static_cast<int32_t>(child);
  process_log().mes("Started process 3 (" + int_text(worker_) + ")");
}

void supervisor::worker_ended(int status) {
  worker_ = 0;
  const bool was_stopping = stopping_;
  stopping_ = false;
  killed_ = false;
  if (was_stopping && restart_after_ && !ending_) {
    // A hang-up: the old worker's end is not examined; the new one follows after the delay.
    restart_after_ = false;
    schedule_start(state().timing.restart_delay_ms);
    return;
  }
  restart_after_ = false;
  if (WIFSIGNALED(status)) {
    process_log().war("Process 3 ended with a signal " + signal_text(WTERMSIG(status)));
    if (ending_) return;
    process_log().war("Process 3 ended unexpectedly.");
    schedule_start(state().timing.restart_delay_ms);
    return;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 2) {
    process_log().war("Process 3 ended.");
    ending_ = true;
  } else if (code == 1) {
    process_log().war("Process 3 ended and requires a restart.");
    if (!ending_) schedule_start(state().timing.restart_delay_ms);
  } else {
    // An update ends the worker with 0: it is not started again until a hang-up asks for it.
    process_log().war("Процесс 3 завершился с неизвестным кодом: " + int_text(code));
    start_pending_ = false;
  }
}

void supervisor::collect_children() {
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended == 0) return;
    if (ended < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD && worker_ == 0) return;
      log_err_errno("Failed to get status of process 3:");
      // Without a way to learn about the worker the supervisor cannot keep its promises.
      worker_ = 0;
      stopping_ = false;
      ending_ = true;
      return;
    }
    if (static_cast<int32_t>(ended) == worker_) worker_ended(status);
  }
}

void supervisor::forward(int sig) {
  if (worker_ != 0) send_logged(sig);
  start_pending_ = false;
}

void supervisor::stop_worker(int sig) {
  process_log().mes("Signal received " + signal_text(sig));
  if (sig == SIGHUP) {
    if (!ending_) restart_after_ = true;
  } else {
    ending_ = true;
    restart_after_ = false;
  }
  start_pending_ = false;
  if (worker_ == 0) {
    // Nothing runs (after an end with an unknown code, or during the restart pause, also the
    // one after a failed fork): a hang-up starts a worker now.
    if (sig == SIGHUP && !ending_) {
      restart_after_ = false;
      schedule_start(0);
    }
    return;
  }
  if (stopping_) return;  // already told; its bound runs
  if (send_signal(worker_, SIGTERM) != 0) {
    log_err_errno("Process 3 failed to send a signal: " + signal_text(SIGTERM));
    send_logged(SIGKILL);
  }
  stopping_ = true;
  killed_ = false;
  deadline_ = tick_after(state().timing.stop_bound_ms);
}

void supervisor::stop_deadline_passed() {
  if (!killed_) {
    process_log().war("Process 3 did not end within " + int_text(state().timing.stop_bound_ms) +
                      " ms");
    send_logged(SIGKILL);
    killed_ = true;
    deadline_ = tick_after(state().timing.kill_bound_ms);
    return;
  }
  // Not even SIGKILL ended it (a process stuck in the kernel): nothing more can be done.
  process_log().err("Process 3 (" + int_text(worker_) + ") did not end after SIGKILL");
  worker_ = 0;
  stopping_ = false;
  killed_ = false;
  if (restart_after_ && !ending_) {
    restart_after_ = false;
    schedule_start(state().timing.restart_delay_ms);
  }
}

int supervisor::run() {
  sigemptyset(&set_);
  for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaddset(&set_, sig);
  }
  sigemptyset(&old_);
  if (sigprocmask(SIG_BLOCK, &set_, &old_) != 0) log_err_errno("Process 3: failed sigprocmask");
  schedule_start(0);

  for (;;) {
    if (!pid_file_write() && worker_ == 0) return 1;
    if (start_pending_ && worker_ == 0 && !ending_ && xq_tick() >= start_at_) start_worker();
    if (ending_ && worker_ == 0) break;

    int64_t wait_ms = -1;
    if (stopping_) wait_ms = ms_left(deadline_);
    if (start_pending_ && worker_ == 0 && !ending_) {
      const int64_t to_start = ms_left(start_at_);
      if (wait_ms < 0 || to_start < wait_ms) wait_ms = to_start;
    }
    siginfo_t info;
    int sig;
    if (wait_ms < 0) {
      sig = sigwaitinfo(&set_, &info);
    } else {
      struct timespec t;
      t.tv_sec = static_cast<time_t>(wait_ms / 1000);
      t.tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000L;
      sig = sigtimedwait(&set_, &info, &t);
    }
    if (sig < 0) {
      if (errno == EAGAIN && stopping_ && xq_tick() >= deadline_) stop_deadline_passed();
      continue;  // a time-out for a pending start, or an interrupted wait
    }
    process_log().mes("sigwaitinfo");
    switch (sig) {
      case SIGCHLD:
        collect_children();
        break;
      case SIGUSR1:
      case SIGUSR2:
        forward(sig);
        break;
      default:
        stop_worker(sig);
        break;
    }
  }
  pid_file_remove_own();
  return 0;
}

}  // namespace

// ---- Timings -----------------------------------------------------------------------------------
tm_process_timing tm_process_timing_get() { return state().timing; }

void tm_process_timing_set(const tm_process_timing& timing) {
  tm_process_timing t = timing;
  if (t.restart_delay_ms < 0) t.restart_delay_ms = 0;
  if (t.stop_bound_ms < 0) t.stop_bound_ms = 0;
  if (t.kill_bound_ms < 0) t.kill_bound_ms = 0;
  state().timing = t;
}

void tm_process_fork_fail_next(int n) { state().fork_failures = n > 0 ? n : 0; }

int32_t restart_delay_from_text(const char* text, int32_t def) {
  if (text == nullptr || *text == '\0') return def;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 60000) return def;
  return static_cast<int32_t>(value);
}

// ---- Process-wide helpers ----------------------------------------------------------------------
xq_log& process_log() {
  // Never destroyed: a thread that ends the process with exit() (an update) may still be
  // writing to it while the static destructors run.
  static xq_log* log = new xq_log();
  return *log;
}

bool process_log_open(const std::string& suffix) {
  return process_log().open(path_log_file(program_base_name() + suffix, false),
                            k_process_log_size, 0);
}

const std::string& last_errno_text(bool update) {
  static std::string text;
  if (update) {
    const int err = errno;
    text = "(" + std::to_string(err) + ") " + std::strerror(err);
  }
  return text;
}

std::string int_text(int64_t value) { return std::to_string(value); }

std::string pointer_text(const void* pointer) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", pointer);
  return buf;
}

std::string signal_text(int sig) {
  const char* desc = strsignal(sig);
  return std::to_string(sig) + ": " + (desc != nullptr ? desc : "");
}

// ---- PID file ----------------------------------------------------------------------------------
const std::string& pid_file_path() { return state().pid_path; }

void pid_file_path_set(const std::string& path) { state().pid_path = path; }

int32_t pid_file_raw() {
  const std::string& path = pid_file_path();
  if (path.empty()) return 0;
  char buf[17];
  const int n = xq_file_read(path, buf, 16);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // Read as atoi reads (leading blanks, sign, digits, anything after ignored), but a number
  // beyond 32 bits gives 0 instead of whatever an overflowing conversion would.
  const long long value = std::strtoll(buf, nullptr, 10);
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

bool pid_names_daemon(int32_t id) {
  if (id <= 1 || id == static_cast<int32_t>(getpid())) return false;
  std::string name;
  if (!process_running(id, &name)) return false;
  std::string own;
  std::string other;
  if (exe_of("/proc/self/exe", own) && exe_of("/proc/" + std::to_string(id) + "/exe", other)) {
    return own == other;
  }
  // The other process's program file may not be readable (another user's daemon): its name as
  // the kernel keeps it (the program's file name, at most 15 characters) decides.
  std::string base = xq_path_part(own.empty() ? xq_exe_path() : own, ppNAME_EXT);
  if (base.size() > 15) base.resize(15);
  return !base.empty() && name == base;
}

int32_t pid_file_daemon() {
  const int32_t id = pid_file_raw();
  return pid_names_daemon(id) ? id : 0;
}

bool wait_pid_file_gone(int32_t id, int32_t timeout_ms) {
  const int32_t rounds = timeout_ms / k_pid_poll_ms;
  for (int32_t round = 0;; ++round) {
    if (!xq_file_exists(pid_file_path())) return true;
    if (id > 0 && !process_running(id, nullptr)) return true;
    if (round >= rounds) return false;
    sleep_ms(k_pid_poll_ms);
  }
}

// ---- Early initialisation ----------------------------------------------------------------------
void early_init() {
  static bool done = false;
  if (done) return;
  done = true;
  xq_log_registry_init();
  std::string report;
  load_parameters(report);

  const std::string loc_dir = path_loc_dir();
  const std::string text_code = xq_loc_code(loc_dir);
  xq_loc_load_texts(xq_svr_locstr(), loc_dir, text_code);
  load_component_names();

  const std::string mes_code = xq_loc_code(loc_dir);
  std::string loc_report = "Loading localization\n" + xq_loc_mes_file(loc_dir, mes_code) + "\n";
  const int loaded = xq_loc_load_messages(xq_svr_locmes(), loc_dir, mes_code, loc_report);

  const std::string main_path = path_main_log(true);
  if (!xq_log_main().open(main_path, 1000000, 0)) {
    // No log takes the reports below: the error output is the only place left to say why (the
    // console, the terminal of "start", or the service manager's log).
    std::fprintf(stderr, "%s\n", xq_svr_locmes().file_write_err(main_path).c_str());
    std::fflush(stderr);
  }
  xq_log_main().mes(report);
  if (loaded != 0) {
    xq_log_main().mes(loc_report);
  } else {
    xq_log_main().err(loc_report);
  }
}

// ---- Command line ------------------------------------------------------------------------------
int parse_daemon_args(int argc, char** argv) {
  const char* prog = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const char* arg = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  if (std::strcmp(arg, "start") == 0) {
    if (pid_file_daemon() != 0) {
      std::printf("%s is already running\n", prog);
      std::fflush(stdout);
      std::exit(0);
    }
    std::printf("%s start\n", prog);
    return 1;
  }
  if (std::strcmp(arg, "stop") == 0) {
    const int32_t id = pid_file_daemon();
    if (id == 0) {
      std::printf("%s is not running\n", prog);
      std::fflush(stdout);
      std::exit(0);
    }
    // The supervisor removes its PID file only after its worker has ended, killing it when it
    // overruns its stop bound; wait somewhat longer than that bound before giving up.
    const tm_process_timing t = state().timing;
    const int32_t bound = t.stop_bound_ms + t.kill_bound_ms + 5000;
    if (send_signal(id, SIGTERM) != 0 || !wait_pid_file_gone(id, bound)) {
      std::printf("%s is still running\n", prog);
      std::fflush(stdout);
      std::exit(1);
    }
    std::printf("%s stop\n", prog);
    std::fflush(stdout);
    std::exit(0);
  }
  if (std::strcmp(arg, "restart") == 0) {
    const int32_t id = pid_file_daemon();
    if (id != 0) {
      send_signal(id, SIGHUP);
      std::printf("%s restart\n", prog);
      std::fflush(stdout);
      std::exit(0);
    }
    std::printf("%s is not running\n", prog);
    std::printf("%s start\n", prog);
    return 1;
  }
  std::printf("daemon mode: %s [start|stop|restart]\n", prog);
  std::printf("service mode (for procd): %s service\n", prog);
  return 0;
}

// ---- Daemon ------------------------------------------------------------------------------------
int daemonize() {
  if (!process_log_open("_1")) std::printf("Log init error: %s\n", std::strerror(errno));
  process_log().mes("------ Start " + int_text(getpid()));
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    process_log().err(last_errno_text(true));
    std::printf("Start error: %s\n", std::strerror(err));
    return 1;
  }
  if (child > 0) {
    process_log().mes("Success");
    std::fflush(stdout);
    std::exit(0);
  }
  // Files the root daemon writes must not be writable by every user.
  umask(022);
  process_log_open("_2");
  process_log().mes("------ Start " + int_text(getpid()));
  if (setsid() < 0) {
    log_err_errno("Failed to create new session: ");
    return 1;
  }
  const int result = supervisor_main();
  process_log().mes("------ Stop " + int_text(getpid()));
  return result;
}

int supervisor_main() {
  supervisor s;
  return s.run();
}

// ---- Worker ------------------------------------------------------------------------------------
int worker_main() {
  process_log_open("_3");
  process_log().mes("------ Start " + int_text(getpid()));

  // The emergency handler writes through its own descriptor of the same file.
  const std::string log_path = process_log().file_name();
  const int log_fd = log_path.empty() ? -1 : open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  struct tm local;
  const int32_t offset =
      xq_time_to_tm(xq_time_ms(), local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  fatal_handler_prepare(log_fd, offset);
  if (!fatal_handlers_install()) log_err_errno("Process 3: failed sigaction");

  // Blocked before the application starts a thread, so every thread inherits the mask and only
  // the sigwait below takes these signals.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) log_err_errno("Process 3: failed sigprocmask");

  struct rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(k_open_file_limit);
  limit.rlim_max = static_cast<rlim_t>(k_open_file_limit);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_err_errno("Failed to set maximum limit of descriptors (" + int_text(k_open_file_limit) +
                  "):");
  }

  const int started = application_create_start();
  if (started != 0) process_log().err("Failed to start application threads: " + int_text(started));

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  process_log().mes("Stop on signal: " + signal_text(sig));

  const int stopped = application_end();
  if (stopped != 0) process_log().err("Failed to stop application threads: " + int_text(stopped));
  process_log().mes("------ Stop " + int_text(getpid()));
  return 2;
}

// ---- Application -------------------------------------------------------------------------------
void application_factory_set(tm_app_factory factory) { state().factory = factory; }

int application_create_start() {
  xq_mutex_guard guard(app_lock());
  if (g_app == nullptr) {
    if (state().factory == nullptr) return 1;
    g_app = state().factory();
    if (g_app == nullptr) return 1;
  }
  const int result = g_app->work_start();
  g_end_hook.store(&application_end_hook);
  return result;
}

int application_end() {
  xq_mutex_guard guard(app_lock());
  g_end_hook.store(nullptr);
  if (g_app == nullptr) return 1;
  const int result = g_app->stop();
  delete g_app;
  sleep_ms(150);
  g_app = nullptr;
  return result;
}

int tm_end_application() {
  int (*hook)() = g_end_hook.load();
  if (hook == nullptr) return 0;
  hook();
  return 1;
}

bool tm_program_path_fallback() { return state().path_fallback; }

// ---- Console -----------------------------------------------------------------------------------
int console_main() {
  if (state().factory == nullptr) return 1;
  xq_ptr<i_app_entry> app(state().factory());
  if (!app) return 1;
  app->work_start();

  xq_cfg cfg(path_all_cfg());
  const std::string address = cfg.get_str("HTTP_ADDR", "", true);
  const int port = cfg.get_int("HTTP_PORT", 8081, true);
  const std::string banner = "server " + xq_path_part(xq_exe_path(), ppNAME_EXT) + ". v " +
                             data_version_text() + ". " + __DATE__ + " " + __TIME__ + "\r\n";
  std::printf("%sweb-conf %s:%d.\r\n\r\n", banner.c_str(),
              address.empty() ? "*" : address.c_str(), port);
  std::printf("For EXIT press ENTER.\r\n");
  std::fflush(stdout);
  std::getchar();

  // The stop takes the restart lock itself, after it has marked the application ended: taken
  // here first, the lock would make the stop queue behind every delayed restart still waiting
  // for it, and each of those would stop and start the application once more.
  const int result = app->stop();
  std::printf("%s stopped.\r\n\r\n", banner.c_str());
  std::fflush(stdout);
  return result;
}

// ---- Entry -------------------------------------------------------------------------------------
int tm_main(int argc, char** argv, tm_app_factory factory) {
  try {
    application_factory_set(factory);
    if (xq_exe_path().empty() && argc >= 1 && argv[0] != nullptr) {
      xq_exe_path_set(argv[0]);
      state().path_fallback = true;
    }
    tm_process_timing timing = tm_process_timing_get();
    timing.restart_delay_ms =
        restart_delay_from_text(std::getenv("TM_RESTART_DELAY_MS"), timing.restart_delay_ms);
    tm_process_timing_set(timing);

    early_init();
    pid_file_path_set(path_tmp_dir() + program_base_name() + ".pid");
    // Every mode runs code that talks to peers over sockets and pipes: a peer that goes away
    // must make the write fail, not end the program.
    signal(SIGPIPE, SIG_IGN);

    if (argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "service") == 0) {
      return worker_guarded();
    }
    if (parse_daemon_args(argc, argv) == 1) return daemonize();
    return console_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
  return 1;
}
