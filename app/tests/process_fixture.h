// Runs the built program end to end inside a sandboxed installation: the program file is
// copied into the sandbox's bin/ (so its own path, and every path derived from it, lies in the
// sandbox), the parameter file of tm_test::installation moves every group there, and a stub
// system script beside it records any call instead of touching the system.
//
// The test process makes itself the subreaper of what it starts, so the daemon's supervisor and
// worker, once their launcher has exited, stay its descendants: it can collect them and knows
// when they have really ended. Clean-up signals only processes that run this sandbox's own copy
// of the program (checked through /proc), so no other process is ever touched.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_files.h"
#include "testkit/text_tools.h"
#include "testkit/wait.h"
#include "foundation/xq_file.h"

extern char** environ;

namespace tm_test {

inline std::string exe_of(pid_t pid) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// Collects the child when it has ended (only that pid); true when it no longer runs: ended and
// collected, a zombie of another parent, or gone.
inline bool ended(pid_t pid) {
  if (pid <= 1) return true;
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close_at = stat.rfind(')');
  return close_at != std::string::npos && close_at + 2 < stat.size() &&
         (stat[close_at + 2] == 'Z' || stat[close_at + 2] == 'X');
}

// Waits for a child of the test and returns its exit code, 128 + signal when a signal ended it,
// or -1 when it did not end within the bound (it is then killed).
inline int wait_exit(pid_t pid, int timeout_ms = 10000) {
  int status = 0;
  for (int waited = 0;; waited += 10) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    pause_ms(10);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Every id that follows "prefix" in the text, in order.
inline std::vector<pid_t> ids_after(const std::string& text, const std::string& prefix) {
  std::vector<pid_t> ids;
  for (size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + prefix.size())) {
    ids.push_back(static_cast<pid_t>(std::atoi(text.c_str() + at + prefix.size())));
  }
  return ids;
}

// Whole-text match against a pattern in which "#" stands for one digit, "@" for any one
// character and "^" for any run of characters (also empty); every other character is itself.
inline bool glob_match(const std::string& pattern, const std::string& text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '^') {
      star = p++;
      star_t = t;
    } else if (p < pattern.size() &&
               (pattern[p] == text[t] || pattern[p] == '@' ||
                (pattern[p] == '#' && text[t] >= '0' && text[t] <= '9'))) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '^') ++p;
  return p == pattern.size();
}

// The stamp every log line starts with, after its line feed.
constexpr const char* k_stamp = "##.##.## ##:##:##.###";

class program_sandbox {
public:
  // program: the built file to place as bin/tm_server.
  explicit program_sandbox(const std::string& program) : inst_("", false) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    prog = inst_.bin + "tm_server";
    copy_program(program, prog);
    write_script(inst_.bin + "tm_sys.sh", "echo \"$@\" >> '" + root() + "sys_calls'\n");
    // A configuration the application loads at once (no fall-back restart with conf_back.xml).
    write("cfg/conf.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" "
          "calct=\"100\"><ref tp=\"sig\" a=\"1\" var=\"A\"/></ref></REFs>\n");
    write("bin/html/loc/aliases.json", "{}");
    // The program's web server listens on loopback only, on a port of its own (a test that
    // needs other settings writes its own "all.cfg").
    write("cfg/all.cfg",
          "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(free_port()) + "\n");
  }

  ~program_sandbox() {
    // The daemon's processes left running by a failed test: only those running this copy.
    std::set<pid_t> ids(spawned_.begin(), spawned_.end());
    for (const char* suffix : {"_1", "_2", "_3"}) {
      for (pid_t id : ids_after(log(suffix), "------ Start ")) ids.insert(id);
    }
    for (pid_t id : ids) {
      if (!ended(id) && exe_of(id) == prog) kill(id, SIGKILL);
    }
    for (pid_t id : ids) wait_until([id] { return ended(id); }, 2000);
  }

  const std::string& root() const { return inst_.dir.path(); }
  const std::string& bin() const { return inst_.bin; }
  std::string pid_file() const { return root() + "tmp/tm_server.pid"; }
  std::string log(const std::string& suffix) const {
    return read_file(inst_.bin + "logs/tm_server" + suffix + ".log");
  }
  std::string log_path(const std::string& suffix) const {
    return inst_.bin + "logs/tm_server" + suffix + ".log";
  }
  std::string main_log() const { return read_file(root() + "vol/logs/tm_server.log"); }
  std::string out_path() const { return root() + "out.txt"; }
  std::string system_script_calls() const { return read_file(root() + "sys_calls"); }
  void write(const std::string& path_in_root, const std::string& text) const {
    xqKIT::xq_dir_force(xqKIT::xq_path_part(root() + path_in_root, xqKIT::ppDIR));
    xqKIT::xq_file_write_str(root() + path_in_root, text, false);
  }

  // Starts the program with the arguments (argv[0] is its path), standard input from stdin_text
  // (written to a file), output and errors into out_path(); env: extra "NAME=value" entries.
  pid_t spawn(const std::vector<std::string>& args, const std::string& stdin_text = std::string(),
              const std::vector<std::string>& env = {}, bool clear_umask = false) {
    const std::string in_path = root() + "in.txt";
    xqKIT::xq_file_write_str(in_path, stdin_text, false);
    std::vector<std::string> words = {prog};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TM_", 3) != 0) env_words.push_back(*e);
    }
    env_words.insert(env_words.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(&w[0]);
    envp.push_back(nullptr);
    const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
      if (clear_umask) umask(0);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    if (pid > 0) spawned_.push_back(pid);
    return pid;
  }

  // Runs the program to its end: exit code (see wait_exit) and what it printed.
  std::pair<int, std::string> run(const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {},
                                  bool clear_umask = false) {
    const pid_t pid = spawn(args, std::string(), env, clear_umask);
    const int code = wait_exit(pid, 40000);
    return {code, read_file(out_path())};
  }

  // The id in the PID file (0 while there is none).
  pid_t pid_in_file() const { return static_cast<pid_t>(std::atoi(read_file(pid_file()).c_str())); }

  // The last worker the supervisor reported starting (0 before).
  pid_t last_worker() const {
    const std::vector<pid_t> ids = ids_after(log("_2"), "Started process 3 (");
    return ids.empty() ? 0 : ids.back();
  }

  // Application starts so far (the application writes "pid N" at every start, the probe its own
  // line): the worker writes them after it has blocked its stop signals,
  // so a worker counted here takes those signals in order.
  size_t ready_count() const {
    const std::string text = main_log();
    return count_of(text, " | MES | pid ") + count_of(text, "probe: start");
  }
  bool wait_ready(size_t starts) const {
    return wait_until([this, starts] { return ready_count() >= starts; });
  }

  // "start"; waits until the supervisor has written the PID file and its worker runs the
  // application; the worker's id.
  pid_t start_daemon(const std::vector<std::string>& env = {}, bool clear_umask = false,
                     size_t expected_ready = 1) {
    const auto result = run({"start"}, env, clear_umask);
    EXPECT_EQ(result.first, 0);
    EXPECT_EQ(result.second, prog + " start\n");
    EXPECT_TRUE(wait_until([this] { return pid_in_file() > 1 && last_worker() > 0; }));
    EXPECT_TRUE(wait_ready(expected_ready));
    return last_worker();
  }

  std::string prog;

private:
  static void copy_program(const std::string& from, const std::string& to) {
    const std::string text = read_file(from);
    ASSERT_FALSE(text.empty()) << from;
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0) << to;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    close(fd);
  }

  installation inst_;
  std::vector<pid_t> spawned_;
};

}  // namespace tm_test
