// The built program as a daemon, in a sandboxed installation: "start", "stop" and "restart"
// with their texts and exit codes, the PID file with the supervisor's id, the three process
// logs, the restart policy after a crash, a hang-up, a user signal, an update's exit code 0 and a
// stop that overruns its bound; and PID files that name no daemon of this program.
//
// Tests pass TM_RESTART_DELAY_MS=100 so that a new worker need not be awaited 5 s; the probe
// program has the same short delay and a 300 ms stop bound built in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/tests/process_fixture.h"

using namespace tm_test;

namespace {

const char* const k_server = TM_SERVER_BIN;
const char* const k_probe = TM_PROBE_BIN;
const std::vector<std::string> k_fast = {"TM_RESTART_DELAY_MS=100"};

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "stop" and the checks every orderly end shares: the text, no PID file, both processes gone.
void stop_daemon(program_sandbox& box, pid_t supervisor, pid_t worker) {
  const auto result = box.run({"stop"});
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, box.prog + " stop\n");
  EXPECT_FALSE(xqKIT::xq_file_exists(box.pid_file()));
  EXPECT_TRUE(wait_until([supervisor] { return ended(supervisor); }));
  EXPECT_TRUE(ended(worker));
}

}  // namespace

// The whole round: start (PID file, three logs, file modes), a refused second start, stop.
TEST(daemon_mode, start_refuse_second_start_and_stop) {
  program_sandbox box(k_server);
  const pid_t worker = box.start_daemon({}, true);
  const pid_t supervisor = box.pid_in_file();
  ASSERT_GT(supervisor, 1);
  EXPECT_EQ(read_file(box.pid_file()), std::to_string(supervisor));  // no line end

  const std::string log1 = box.log("_1");
  const std::vector<pid_t> launchers = ids_after(log1, " | MES | ------ Start ");
  ASSERT_EQ(launchers.size(), 1u) << log1;
  EXPECT_NE(launchers[0], supervisor);
  EXPECT_TRUE(has(log1, " | MES | Success"));
  const std::string log2 = box.log("_2");
  EXPECT_TRUE(has(log2, " | MES | ------ Start " + std::to_string(supervisor)));
  EXPECT_TRUE(has(log2, " | MES | PID-file created(" + std::to_string(supervisor) + "): " +
                            box.pid_file()));
  EXPECT_TRUE(has(log2, " | MES | Start process 3."));
  EXPECT_TRUE(has(log2, " | MES | Started process 3 (" + std::to_string(worker) + ")"));
  EXPECT_TRUE(has(box.log("_3"), " | MES | ------ Start " + std::to_string(worker)));

  // The supervisor's own file-creation mask, whatever it inherited: nothing it or its worker
  // writes is writable by others.
  EXPECT_EQ(mode_of(box.pid_file()), 0644u);
  EXPECT_EQ(mode_of(box.log_path("_2")), 0644u);
  EXPECT_EQ(mode_of(box.log_path("_3")), 0644u);

  const auto again = box.run({"start"});
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(again.second, box.prog + " is already running\n");

  stop_daemon(box, supervisor, worker);
  EXPECT_TRUE(has(box.log("_3"), " | MES | Stop on signal: 15: Terminated"));
  EXPECT_TRUE(has(box.log("_3"), " | MES | ------ Stop " + std::to_string(worker)));
  const std::string end2 = box.log("_2");
  EXPECT_TRUE(has(end2, " | MES | Signal received 15: Terminated"));
  EXPECT_TRUE(has(end2, " | WAR | Process 3 ended."));
  EXPECT_TRUE(has(end2, " | MES | ------ Stop " + std::to_string(supervisor)));

  const auto after = box.run({"stop"});
  EXPECT_EQ(after.first, 0);
  EXPECT_EQ(after.second, box.prog + " is not running\n");
  EXPECT_EQ(box.system_script_calls(), "");
}

// "restart" of a running daemon: the worker stops in order and a new one follows; the PID file
// holds the supervisor's id throughout.
TEST(daemon_mode, restart_replaces_the_worker) {
  program_sandbox box(k_server);
  const pid_t first = box.start_daemon(k_fast);
  const pid_t supervisor = box.pid_in_file();
  const auto result = box.run({"restart"});
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, box.prog + " restart\n");
  ASSERT_TRUE(wait_until([&] { return box.last_worker() != first; }));
  ASSERT_TRUE(box.wait_ready(2));
  EXPECT_TRUE(ended(first));
  EXPECT_EQ(box.pid_in_file(), supervisor);
  EXPECT_TRUE(has(box.log("_2"), " | MES | Signal received 1: Hangup"));
  EXPECT_TRUE(has(box.log("_3"), " | MES | ------ Stop " + std::to_string(first)));
  stop_daemon(box, supervisor, box.last_worker());
}

// "restart" without a daemon says so and starts one.
TEST(daemon_mode, restart_without_daemon_starts_one) {
  program_sandbox box(k_server);
  const auto result = box.run({"restart"});
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, box.prog + " is not running\n" + box.prog + " start\n");
  ASSERT_TRUE(wait_until([&] { return box.pid_in_file() > 1 && box.last_worker() > 0; }));
  ASSERT_TRUE(box.wait_ready(1));
  stop_daemon(box, box.pid_in_file(), box.last_worker());
}

// A worker ended by SIGSEGV: emergency lines, exit code 1, a new worker after the delay, the same
// supervisor in the PID file.
TEST(daemon_mode, crashed_worker_is_replaced) {
  program_sandbox box(k_server);
  const pid_t first = box.start_daemon(k_fast);
  const pid_t supervisor = box.pid_in_file();
  ASSERT_EQ(kill(first, SIGSEGV), 0);
  ASSERT_TRUE(wait_until([&] { return box.last_worker() != first; }));
  ASSERT_TRUE(box.wait_ready(2));
  const std::string log3 = box.log("_3");
  EXPECT_TRUE(has(log3, " | ERR | -------- EMERGENCY COMPLETION -------------------------------- "
                        "\n Addr:0x"));
  EXPECT_TRUE(has(log3, ", Signal: 11: Segmentation fault\n backtrace not supported"));
  EXPECT_TRUE(has(box.log("_2"), " | WAR | Process 3 ended and requires a restart."));
  EXPECT_EQ(box.pid_in_file(), supervisor);
  stop_daemon(box, supervisor, box.last_worker());
}

// A worker killed outright is started again too.
TEST(daemon_mode, worker_killed_by_signal_is_replaced) {
  program_sandbox box(k_server);
  const pid_t first = box.start_daemon(k_fast);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return box.last_worker() != first; }));
  ASSERT_TRUE(box.wait_ready(2));
  const std::string log2 = box.log("_2");
  EXPECT_TRUE(has(log2, " | WAR | Process 3 ended with a signal 9: Killed"));
  EXPECT_TRUE(has(log2, " | WAR | Process 3 ended unexpectedly."));
  stop_daemon(box, box.pid_in_file(), box.last_worker());
}

// SIGUSR1 to the supervisor reaches the worker, which stops in order; then the supervisor ends.
TEST(daemon_mode, user_signal_ends_worker_and_supervisor) {
  program_sandbox box(k_server);
  const pid_t worker = box.start_daemon(k_fast);
  const pid_t supervisor = box.pid_in_file();
  ASSERT_EQ(kill(supervisor, SIGUSR1), 0);
  EXPECT_TRUE(wait_until([supervisor] { return ended(supervisor); }));
  EXPECT_TRUE(ended(worker));
  EXPECT_FALSE(xqKIT::xq_file_exists(box.pid_file()));
  const std::string log2 = box.log("_2");
  EXPECT_TRUE(has(log2, " | MES | Process 3 is sent the signal: 10: User defined signal 1"));
  EXPECT_TRUE(has(log2, " | WAR | Process 3 ended."));
  EXPECT_TRUE(has(box.log("_3"), " | MES | Stop on signal: 10: User defined signal 1"));
}

// A PID file that names no daemon of this program counts as none: "stop" signals nobody, and
// "start" starts and writes its own id over it.
TEST(daemon_mode, pid_file_without_daemon_counts_as_none) {
  program_sandbox box(k_server);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  for (const std::string& text : {std::string("-1"), std::string("0"), std::string("1"),
                                  std::string(""), std::string("junk"), std::to_string(dead),
                                  std::to_string(getpid())}) {
    box.write("tmp/tm_server.pid", text);
    const auto result = box.run({"stop"});
    EXPECT_EQ(result.first, 0) << text;
    EXPECT_EQ(result.second, box.prog + " is not running\n") << text;
    EXPECT_EQ(read_file(box.pid_file()), text);
  }
  // A stale file of another program: the new supervisor replaces it.
  const pid_t worker = box.start_daemon(k_fast);
  const pid_t supervisor = box.pid_in_file();
  EXPECT_NE(supervisor, getpid());
  EXPECT_EQ(read_file(box.pid_file()), std::to_string(supervisor));
  stop_daemon(box, supervisor, worker);
}

// A worker whose stop never ends is killed after the bound; only then does the PID file go and
// "stop" report success, so no worker still holds the databases and ports.
TEST(daemon_mode, stop_overrunning_its_bound_is_ended_before_pid_file_goes) {
  program_sandbox box(k_probe);
  const pid_t worker = box.start_daemon({"TM_PROBE_APP=hang_stop"});
  const pid_t supervisor = box.pid_in_file();
  const auto result = box.run({"stop"});
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, box.prog + " stop\n");
  // Its parent collected it before removing the PID file.
  EXPECT_TRUE(ended(worker));
  EXPECT_FALSE(xqKIT::xq_file_exists(box.pid_file()));
  EXPECT_TRUE(wait_until([supervisor] { return ended(supervisor); }));
  const std::string log2 = box.log("_2");
  EXPECT_TRUE(has(log2, " | WAR | Process 3 did not end within 300 ms"));
  EXPECT_TRUE(has(log2, " | MES | Process 3 is sent the signal: 9: Killed"));
  EXPECT_TRUE(has(log2, " | WAR | Process 3 ended with a signal 9: Killed"));
  EXPECT_TRUE(has(box.main_log(), " | MES | probe: stop"));
}

// An update ends the worker through the end hook with exit code 0: no new worker follows until a
// hang-up asks for one.
TEST(daemon_mode, exit_code_0_is_not_restarted_until_hangup) {
  program_sandbox box(k_probe);
  box.start_daemon({"TM_PROBE_APP=end_exit0"});
  const pid_t supervisor = box.pid_in_file();
  ASSERT_TRUE(wait_until([&] {
    return has(box.log("_2"), " | WAR | Процесс 3 завершился с неизвестным кодом: 0");
  }));
  EXPECT_TRUE(has(box.main_log(), " | MES | probe: end_application 1"));
  EXPECT_TRUE(has(box.main_log(), " | MES | probe: stop"));
  // Three restart delays later still no second worker.
  pause_ms(300);
  EXPECT_EQ(count_of(box.log("_2"), "Started process 3 ("), 1u);
  EXPECT_EQ(box.pid_in_file(), supervisor);

  const auto result = box.run({"restart"});
  EXPECT_EQ(result.second, box.prog + " restart\n");
  ASSERT_TRUE(wait_until([&] { return count_of(box.log("_2"), "Started process 3 (") == 2; }));
  ASSERT_TRUE(wait_until([&] {
    return count_of(box.log("_2"), "завершился с неизвестным кодом: 0") == 2;
  }));
  const auto stopped = box.run({"stop"});
  EXPECT_EQ(stopped.second, box.prog + " stop\n");
  EXPECT_TRUE(wait_until([supervisor] { return ended(supervisor); }));
}
