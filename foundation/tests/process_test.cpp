// Shell commands, the child-process handle, the tool-path seam and quoting, the processor load
// from a stub statistics file, and the NTP probe against a responder on a loopback port.
//
// Every program run here is /bin/sh, /bin/sleep or a stub script written into the test's own
// temporary folder; no real system tool or system script is ever run.
#include "foundation/xq_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

using namespace xqKIT;

namespace {

using tm_test::write_script;

// Every test leaves the seams as it found them.
class seams_reset : public testing::Test {
protected:
  void TearDown() override { xq_system_seams_reset(); }
  tm_test::temp_dir dir_;
};

// Ends a child the test started, whatever the test did with it.
void finish(xq_process& p) {
  if (p.running()) {
    p.kill();
    p.wait(2000);
  }
}

}  // namespace

// ---- Shell commands --------------------------------------------------------------------------

TEST(run_shell, exit_status_table) {
  struct row {
    const char* command;
    int status;
  };
  const row rows[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"true; false", 1},
      {"kill -9 $$", 128 + 9},   // the shell killed by a signal is no success
      {"kill -15 $$", 128 + 15},
  };
  for (const row& r : rows) {
    int status = -77;
    EXPECT_EQ(xq_run_shell(r.command, &status), 0) << r.command;
    EXPECT_EQ(status, r.status) << r.command;
  }
}

TEST(run_shell, without_status_returns_zero) { EXPECT_EQ(xq_run_shell("exit 3"), 0); }

TEST(run_shell, child_gets_no_inherited_descriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  int status = -1;
  EXPECT_EQ(xq_run_shell("[ -e /dev/fd/" + std::to_string(fds[1]) + " ]", &status), 0);
  EXPECT_EQ(status, 1);  // the test found no such descriptor
  EXPECT_EQ(xq_run_shell("[ -e /dev/fd/2 ]", &status), 0);
  EXPECT_EQ(status, 0);  // standard descriptors stay
  close(fds[0]);
  close(fds[1]);
}

TEST(run_shell, ignored_sigpipe_not_handed_to_child) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  // SIGPIPE is signal 13: bit 0x1000 of the ignored-signal mask the kernel shows for sed.
  int status = -1;
  const int rc = xq_run_shell(
      "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); [ $(( 0x$m & 0x1000 )) -eq 0 ]",
      &status);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, 0);
}

// ---- Seam and quoting ------------------------------------------------------------------------

TEST(shell_quote, words_table) {
  struct row {
    const char* word;
    const char* quoted;
  };
  const row rows[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(id) `id` \"x\" \\ ; | & > *", "'$(id) `id` \"x\" \\ ; | & > *'"},
      {"''", "''\\'''\\'''"},
  };
  for (const row& r : rows) EXPECT_EQ(xq_shell_quote(r.word), r.quoted) << r.word;
}

TEST_F(seams_reset, tool_paths_default_set_and_restore) {
  EXPECT_EQ(xq_tool_path(xq_tool::ntpq), "ntpq");
  EXPECT_EQ(xq_tool_path(xq_tool::umount), "umount");
  EXPECT_EQ(xq_tool_path(xq_tool::sys_script), xq_exe_dir() + "tm_sys.sh");
  EXPECT_EQ(xq_tool_path(xq_tool::update_script), xq_exe_dir() + "tm_update.sh");
  xq_tool_path_set(xq_tool::tar, "/stub/tar");
  EXPECT_EQ(xq_tool_path(xq_tool::tar), "/stub/tar");
  EXPECT_EQ(xq_tool_path(xq_tool::gzip), "gzip");  // the others keep theirs
  xq_tool_path_set(xq_tool::tar, "");
  EXPECT_EQ(xq_tool_path(xq_tool::tar), "tar");
  xq_tool_path_set(xq_tool::dmesg, "/stub/dmesg");
  xq_system_seams_reset();
  EXPECT_EQ(xq_tool_path(xq_tool::dmesg), "dmesg");
}

TEST_F(seams_reset, device_folders_default_set_with_separator_and_restore) {
  EXPECT_EQ(xq_sys_root_path(xq_sys_root::gpio), "/sys/class/gpio/");
  EXPECT_EQ(xq_sys_root_path(xq_sys_root::w1), "/sys/bus/w1/devices/");
  xq_sys_root_set(xq_sys_root::gpio, dir_.file("gpio"));
  xq_sys_root_set(xq_sys_root::w1, dir_.file("w1/"));
  EXPECT_EQ(xq_sys_root_path(xq_sys_root::gpio), dir_.file("gpio/"));
  EXPECT_EQ(xq_sys_root_path(xq_sys_root::w1), dir_.file("w1/"));
  xq_sys_root_set(xq_sys_root::gpio, "");
  EXPECT_EQ(xq_sys_root_path(xq_sys_root::gpio), "/sys/class/gpio/");
  xq_system_seams_reset();
  EXPECT_EQ(xq_sys_root_path(xq_sys_root::w1), "/sys/bus/w1/devices/");
}

TEST_F(seams_reset, tool_command_quotes_path_and_every_argument) {
  xq_tool_path_set(xq_tool::snmpget, "/opt/my tools/snmpget");
  EXPECT_EQ(xq_tool_command(xq_tool::snmpget, {"-v", "2c", "it's; rm -rf x"}),
            "'/opt/my tools/snmpget' '-v' '2c' 'it'\\''s; rm -rf x'");
  EXPECT_EQ(xq_tool_command(xq_tool::snmpget, {}), "'/opt/my tools/snmpget'");
}

// A stub system script in a folder whose name needs quoting receives hostile words unchanged,
// and nothing in them is run by the shell.
TEST_F(seams_reset, stub_script_gets_hostile_words_as_single_arguments) {
  const std::string folder = dir_.path() + "odd 'dir'/";
  ASSERT_TRUE(xq_dir_force(folder));
  const std::string script = folder + "tm_sys.sh";
  write_script(script, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out\"\nexit 4\n");
  xq_tool_path_set(xq_tool::sys_script, script);
  const std::string marker = dir_.file("pwned");
  const std::vector<std::string> words = {"REBOOT", "a b", "$(touch " + marker + ")",
                                          "`touch " + marker + "`", "x; touch " + marker, "it's"};
  int status = -1;
  ASSERT_EQ(xq_run_shell(xq_tool_command(xq_tool::sys_script, words), &status), 0);
  EXPECT_EQ(status, 4);
  std::string got;
  xq_file_read_str(script + ".out", got);
  std::string expected;
  for (const std::string& w : words) expected += w + "\n";
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(xq_file_exists(marker));
}

// ---- Child process ---------------------------------------------------------------------------

TEST(process, start_refuses_missing_program) {
  xq_process p;
  EXPECT_EQ(p.start(nullptr), 0);
  const char* const none[] = {nullptr};
  EXPECT_EQ(p.start(none), 0);
  const char* const empty[] = {"", nullptr};
  EXPECT_EQ(p.start(empty), 0);
  EXPECT_EQ(p.pid(), 0);
  EXPECT_EQ(p.exit_code(), -1);
}

TEST(process, program_not_found_exits_255) {
  tm_test::temp_dir dir;
  const std::string missing = dir.file("no-such-program");
  const char* const argv[] = {missing.c_str(), nullptr};
  xq_process p;
  ASSERT_EQ(p.start(argv), 1);
  EXPECT_GT(p.pid(), 0);
  EXPECT_EQ(p.wait(5000), 0);
  EXPECT_EQ(p.exit_code(), 255);
}

TEST(process, exit_code_kept_and_reaped_child_never_signalled) {
  tm_test::temp_dir dir;
  const std::string stub = dir.file("stub.sh");
  write_script(stub, "[ \"$1\" = 'a b' ] || exit 1\nexit 7\n");
  const char* const argv[] = {stub.c_str(), "a b", nullptr};
  xq_process p;
  ASSERT_EQ(p.start(argv), 1);
  EXPECT_EQ(p.exit_code(), -1);
  ASSERT_EQ(p.wait(5000), 0);
  EXPECT_EQ(p.exit_code(), 7);
  EXPECT_NE(p.pid(), 0);  // still held until reset
  // The id was released with the reaping: no signal goes to it any more.
  EXPECT_FALSE(p.running());
  errno = 0;
  EXPECT_EQ(p.kill(), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(p.terminate(), 0);
  EXPECT_EQ(p.wait(0), -1);
  EXPECT_EQ(p.exit_code(), 7);
  p.reset();
  EXPECT_EQ(p.pid(), 0);
  EXPECT_EQ(p.exit_code(), -1);
}

TEST(process, running_child_wait_gives_1_then_kill_gives_minus_1) {
  const char* const argv[] = {"/bin/sleep", "30", nullptr};
  xq_process p;
  ASSERT_EQ(p.start(argv), 1);
  EXPECT_EQ(p.wait(0), 1);    // one look
  EXPECT_EQ(p.wait(100), 1);  // about 100 ms of looks
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.kill(), 1);
  EXPECT_EQ(p.wait(5000), -1);  // ended by a signal
  EXPECT_EQ(p.exit_code(), -1);
  EXPECT_FALSE(p.running());
}

TEST(process, terminate_reaches_child_of_thread_blocking_sigterm) {
  // Threads that wait for signals block them; the child must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  const char* const argv[] = {"/bin/sleep", "30", nullptr};
  xq_process p;
  const int started = p.start(argv);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(started, 1);
  EXPECT_EQ(p.terminate(), 1);
  const int waited = p.wait(5000);
  finish(p);
  EXPECT_EQ(waited, -1);
}

TEST(process, child_gets_no_inherited_descriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  const std::string test = "[ -e /dev/fd/" + std::to_string(fds[1]) + " ]";
  const char* const argv[] = {"/bin/sh", "-c", test.c_str(), nullptr};
  xq_process p;
  ASSERT_EQ(p.start(argv), 1);
  EXPECT_EQ(p.wait(5000), 0);
  EXPECT_EQ(p.exit_code(), 1);  // not found
  close(fds[0]);
  close(fds[1]);
}

TEST(process, no_child_calls_are_harmless) {
  xq_process p;
  EXPECT_EQ(p.terminate(), 1);
  EXPECT_EQ(p.kill(), 1);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.wait(0), -1);
}

// Waiting, testing and stopping one handle's child never collects another child of the process.
TEST(process, reaps_only_own_child) {
  // An ended child of another handle and one the process forked by itself, both left unreaped.
  tm_test::temp_dir dir;
  const std::string stub = dir.file("five.sh");
  write_script(stub, "exit 5\n");
  const char* const five[] = {stub.c_str(), nullptr};
  xq_process other;
  ASSERT_EQ(other.start(five), 1);
  const pid_t raw = fork();
  ASSERT_GE(raw, 0);
  if (raw == 0) _exit(9);
  auto ended = [](pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  ASSERT_TRUE(tm_test::wait_until([&] { return ended(other.pid()) && ended(raw); }, 5000, 1));

  xq_process none;
  EXPECT_EQ(none.wait(0), -1);
  EXPECT_FALSE(none.running());
  const char* const sleeper_argv[] = {"/bin/sleep", "30", nullptr};
  xq_process sleeper;
  ASSERT_EQ(sleeper.start(sleeper_argv), 1);
  EXPECT_EQ(sleeper.wait(40), 1);
  EXPECT_TRUE(sleeper.running());
  EXPECT_EQ(sleeper.terminate(), 1);
  EXPECT_EQ(sleeper.wait(5000), -1);

  EXPECT_EQ(other.wait(0), 0);
  EXPECT_EQ(other.exit_code(), 5);
  int status = 0;
  ASSERT_EQ(waitpid(raw, &status, WNOHANG), raw);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
}

// ---- Processor load --------------------------------------------------------------------------

TEST_F(seams_reset, cpu_load_from_statistics_file) {
  const std::string stat = dir_.file("stat");
  xq_cpu_stat_path_set(stat);
  xq_cpu_load load;
  // user nice system idle iowait irq softirq steal guest
  ASSERT_EQ(xq_file_write_str(stat, "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n", false), 1);
  EXPECT_DOUBLE_EQ(load.get(), 15.0);  // since boot: 150 busy of 1000
  EXPECT_DOUBLE_EQ(load.get(), -3.0);  // no tick passed
  ASSERT_EQ(xq_file_write_str(stat, "cpu  200 0 100 900 100 0 0 0 0 0\n", false), 1);
  EXPECT_DOUBLE_EQ(load.get(), 50.0);  // 150 busy of 300
  // irq, softirq and steal are busy time; guest is already inside user.
  ASSERT_EQ(xq_file_write_str(stat, "cpu  210 0 100 940 100 10 10 10 500\n", false), 1);
  EXPECT_DOUBLE_EQ(load.get(), 50.0);  // 40 busy of 80
}

TEST_F(seams_reset, cpu_load_short_lines_and_missing_file) {
  const std::string stat = dir_.file("stat");
  xq_cpu_stat_path_set(stat);
  xq_cpu_load load;
  EXPECT_DOUBLE_EQ(load.get(), -1.0);  // no file
  ASSERT_EQ(xq_file_write_str(stat, "cpu  1 2 3\n", false), 1);
  EXPECT_DOUBLE_EQ(load.get(), -2.0);
  ASSERT_EQ(xq_file_write_str(stat, "intr 1 2 3 4 5\n", false), 1);
  EXPECT_DOUBLE_EQ(load.get(), -2.0);
  // Four numbers are enough; the failed readings stored nothing, so this counts from boot.
  ASSERT_EQ(xq_file_write_str(stat, "cpu  30 0 0 90\n", false), 1);
  EXPECT_DOUBLE_EQ(load.get(), 25.0);
}

// ---- NTP -------------------------------------------------------------------------------------

using tm_test::udp_peer;

TEST_F(seams_reset, ntp_state_from_leap_indicator_table) {
  struct row {
    unsigned char first;
    size_t length;
    int state;
  };
  const row rows[] = {
      {0x1C, 48, 1},  // LI 0, version 3, mode 4 (server)
      {0x5C, 48, 2},  // LI 1: last minute has 61 s
      {0x9C, 48, 3},  // LI 2: last minute has 59 s
      {0xDC, 48, 4},  // LI 3: not synchronised
      {0xC0, 1, 4},   // one byte is enough
  };
  for (const row& r : rows) {
    udp_peer::bytes answer(r.length, 0);
    answer[0] = r.first;
    udp_peer server(answer);
    ASSERT_TRUE(server.ready());
    xq_ntp_port_set(server.port());
    int state = -1;
    EXPECT_TRUE(xq_ntp_sync_state(state)) << int(r.first);
    EXPECT_EQ(state, r.state) << int(r.first);
  }
}

TEST_F(seams_reset, ntp_request_is_48_bytes_first_0x08) {
  udp_peer server(udp_peer::bytes{0x1C});
  ASSERT_TRUE(server.ready());
  xq_ntp_port_set(server.port());
  int state = 0;
  EXPECT_TRUE(xq_ntp_sync_state(state));
  std::vector<unsigned char> expected(48, 0);
  expected[0] = 0x08;
  EXPECT_EQ(server.first_request(), expected);
}

TEST_F(seams_reset, ntp_silent_server_gives_false_state_0) {
  udp_peer server;
  ASSERT_TRUE(server.ready());
  xq_ntp_port_set(server.port());
  int state = -1;
  EXPECT_FALSE(xq_ntp_sync_state(state));
  EXPECT_EQ(state, 0);
  EXPECT_EQ(server.first_request().size(), 48u);  // it was asked, it just did not answer
}

TEST_F(seams_reset, ntp_no_server_gives_false_state_0) {
  // A port that was just free: bind, read it, close.
  uint16_t port = 0;
  {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    close(s);
  }
  xq_ntp_port_set(port);
  int state = -1;
  EXPECT_FALSE(xq_ntp_sync_state(state));
  EXPECT_EQ(state, 0);
}

TEST_F(seams_reset, ntp_port_default_123) {
  EXPECT_EQ(xq_ntp_port(), 123);
  xq_ntp_port_set(4123);
  EXPECT_EQ(xq_ntp_port(), 4123);
  xq_ntp_port_set(0);
  EXPECT_EQ(xq_ntp_port(), 123);
}
