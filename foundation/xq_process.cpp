#include "foundation/xq_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "foundation/xq_mutex.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

// ---- Seam ------------------------------------------------------------------------------------
namespace {
constexpr int k_tool_count = static_cast<int>(xq_tool::update_script) + 1;
constexpr uint16_t k_ntp_port = 123;
const char* const k_cpu_stat = "/proc/stat";

struct seam_state {
  xq_mutex lock;
  std::string tool_paths[k_tool_count];  // empty = default
  std::string cpu_stat;                  // empty = default
  std::string sys_roots[2];              // by xq_sys_root; empty = default
  std::atomic<uint16_t> ntp_port{0};     // 0 = default
};

// Built on first use, so that code running during static initialisation finds it ready.
seam_state& seams() {
  static seam_state* state = new seam_state;  // never destroyed: threads may outlive main
  return *state;
}

const char* tool_name(xq_tool tool) {
  switch (tool) {
    case xq_tool::ntpq: return "ntpq";
    case xq_tool::snmpget: return "snmpget";
    case xq_tool::ls: return "ls";
    case xq_tool::tar: return "tar";
    case xq_tool::gzip: return "gzip";
    case xq_tool::dmesg: return "dmesg";
    case xq_tool::findfs: return "findfs";
    case xq_tool::mount: return "mount";
    case xq_tool::umount: return "umount";
    case xq_tool::sys_script: return "tm_sys.sh";
    case xq_tool::update_script: return "tm_update.sh";
  }
  return "";
}

int tool_index(xq_tool tool) {
  const int i = static_cast<int>(tool);
  return i >= 0 && i < k_tool_count ? i : -1;
}
}  // namespace

std::string xq_tool_path(xq_tool tool) {
  const int i = tool_index(tool);
  if (i < 0) return std::string();
  {
    seam_state& s = seams();
    xq_mutex_guard guard(s.lock);
    if (!s.tool_paths[i].empty()) return s.tool_paths[i];
  }
  if (tool == xq_tool::sys_script || tool == xq_tool::update_script) {
    return xq_exe_dir() + tool_name(tool);
  }
  return tool_name(tool);
}

void xq_tool_path_set(xq_tool tool, const std::string& path) {
  const int i = tool_index(tool);
  if (i < 0) return;
  seam_state& s = seams();
  xq_mutex_guard guard(s.lock);
  s.tool_paths[i] = path;
}

std::string xq_shell_quote(const std::string& word) {
  std::string out;
  out.reserve(word.size() + 2);
  out += '\'';
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";  // close the quote, an escaped quote, reopen
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string xq_tool_command(xq_tool tool, const std::vector<std::string>& args) {
  std::string line = xq_shell_quote(xq_tool_path(tool));
  for (const std::string& arg : args) {
    line += ' ';
    line += xq_shell_quote(arg);
  }
  return line;
}

void xq_ntp_port_set(uint16_t port) { seams().ntp_port.store(port); }

uint16_t xq_ntp_port() {
  const uint16_t port = seams().ntp_port.load();
  return port == 0 ? k_ntp_port : port;
}

void xq_cpu_stat_path_set(const std::string& path) {
  seam_state& s = seams();
  xq_mutex_guard guard(s.lock);
  s.cpu_stat = path;
}

std::string xq_cpu_stat_path() {
  seam_state& s = seams();
  xq_mutex_guard guard(s.lock);
  return s.cpu_stat.empty() ? std::string(k_cpu_stat) : s.cpu_stat;
}

namespace {
int sys_root_index(xq_sys_root root) {
  const int i = static_cast<int>(root);
  return i >= 0 && i < 2 ? i : -1;
}
}  // namespace

std::string xq_sys_root_path(xq_sys_root root) {
  const int i = sys_root_index(root);
  if (i < 0) return std::string();
  {
    seam_state& s = seams();
    xq_mutex_guard guard(s.lock);
    if (!s.sys_roots[i].empty()) return s.sys_roots[i];
  }
  return root == xq_sys_root::gpio ? "/sys/class/gpio/" : "/sys/bus/w1/devices/";
}

void xq_sys_root_set(xq_sys_root root, const std::string& path) {
  const int i = sys_root_index(root);
  if (i < 0) return;
  std::string folder = path;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  seam_state& s = seams();
  xq_mutex_guard guard(s.lock);
  s.sys_roots[i] = folder;
}

void xq_system_seams_reset() {
  seam_state& s = seams();
  xq_mutex_guard guard(s.lock);
  for (std::string& path : s.tool_paths) path.clear();
  for (std::string& path : s.sys_roots) path.clear();
  s.cpu_stat.clear();
  s.ntp_port.store(0);
}

// ---- Children --------------------------------------------------------------------------------
namespace {
// Highest descriptor number + 1 to close in a child when the kernel cannot close a range at once;
// taken before the fork, because the child may only make async-signal-safe calls.
int descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(rl.rlim_cur);
}

// In the forked child (async-signal-safe calls only): drop what the program's own set-up would
// otherwise hand down, then run the program. Descriptors of third-party libraries may lack
// close-on-exec; a blocked signal mask (threads that wait for signals) would make the child deaf
// to terminate; an ignored SIGPIPE would survive the exec. The program's handlers are put back to
// the default first, so that none of them runs in the child once its signals are unblocked.
[[noreturn]] void exec_child(const char* path, const char* const argv[], int fd_limit, int fail_code) {
  struct sigaction dfl;
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = 0;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  bool closed = false;
#ifdef SYS_close_range
  closed = syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#endif
  if (!closed) {
    for (int fd = 3; fd < fd_limit; ++fd) close(fd);
  }
  execv(path, const_cast<char* const*>(argv));
  _exit(fail_code);
}

pid_t wait_no_intr(pid_t pid, int& status, int options) {
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}
}  // namespace

int xq_run_shell(const std::string& command, int* status) {
  const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
  const int fd_limit = descriptor_limit();
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) exec_child("/bin/sh", argv, fd_limit, 127);
  int st = 0;
  if (wait_no_intr(pid, st, 0) < 0) return errno;
  if (status != nullptr) {
    if (WIFEXITED(st)) {
      *status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      // Bits 8-15 of the status would read 0, "success", for a killed command.
      *status = 128 + WTERMSIG(st);
    } else {
      *status = 255;
    }
  }
  return 0;
}

// ---- xq_process ------------------------------------------------------------------------------
void xq_process::reset() {
  pid_ = 0;
  exit_code_ = -1;
  reaped_ = false;
}

int xq_process::start(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == 0) return 0;
  const int fd_limit = descriptor_limit();
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) exec_child(argv[0], argv, fd_limit, 255);
  pid_ = pid;
  reaped_ = false;
  return 1;
}

int32_t xq_process::reap(int& status) {
  if (pid_ <= 0 || reaped_) {
    errno = ECHILD;
    return -1;
  }
  // waitpid on the held id only: a wait for "any child" would take the exit status of children
  // that other threads started and are waiting for.
  const pid_t r = wait_no_intr(pid_, status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return r;
}

int xq_process::send(int sig) {
  if (pid_ <= 0) return 1;
  if (reaped_) {
    // The id was released when the child was reaped and may name another process now.
    errno = ESRCH;
    return 0;
  }
  if (::kill(pid_, sig) != 0) return 0;
  int status = 0;
  reap(status);
  return 1;
}

int xq_process::terminate() { return send(SIGTERM); }

int xq_process::kill() { return send(SIGKILL); }

bool xq_process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  return reap(status) == 0;
}

int xq_process::wait(int32_t timeout_ms) {
  const int32_t sleeps = (timeout_ms < 1 ? 1 : timeout_ms) / 20;
  int status = 0;
  int32_t r = 0;
  for (int32_t i = 0;; ++i) {
    r = reap(status);
    if (r != 0 || i >= sleeps) break;
    usleep(20000);
  }
  if (r == 0) return 1;
  if (r < 0) return -1;
  if (!WIFEXITED(status)) return -1;
  exit_code_ = WEXITSTATUS(status);
  return 0;
}

// ---- Processor load --------------------------------------------------------------------------
double xq_cpu_load::get() {
  const std::string path = xq_cpu_stat_path();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[256];
  const ssize_t n = read(fd, buf, 255);
  close(fd);
  if (n < 0) return -1;
  buf[n] = 0;
  // user nice system idle iowait irq softirq steal guest; fields the kernel leaves out are 0
  unsigned long long v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  const int got = std::sscanf(buf, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                              &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
  if (got < 4) return -2;
  const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  const uint64_t idle = v[3] + v[4];
  // Differences taken signed: the kernel's iowait count can step back a little, and an unsigned
  // difference would then read as an enormous idle time.
  const double d_busy = static_cast<double>(static_cast<int64_t>(busy - prev_busy_));
  const double d_total = static_cast<double>(static_cast<int64_t>(idle - prev_idle_)) + d_busy;
  if (d_total <= 0) return -3;
  prev_busy_ = busy;
  prev_idle_ = idle;
  return 100.0 * d_busy / d_total;
}

// ---- NTP -------------------------------------------------------------------------------------
bool xq_ntp_sync_state(int& state) {
  state = 0;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(xq_ntp_port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Request: leap indicator 0, version 1, mode 0 in the first byte, the rest zero.
  unsigned char request[48] = {0x08};
  bool answered = false;
  // Connected, so that only the server's own datagrams are taken as its answer.
  if (connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
      send(sock, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    short revents = 0;
    if (xq_poll_one(sock, POLLIN, 100, revents) > 0) {
      unsigned char answer[48];
      if (recv(sock, answer, sizeof answer, 0) >= 1) {
        state = (answer[0] >> 6) + 1;  // the leap indicator is the answer's two top bits
        answered = true;
      }
    }
  }
  close(sock);
  return answered;
}

}  // namespace xqKIT
