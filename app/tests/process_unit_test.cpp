// In-process parts of the entry point: reading and judging the PID file (a damaged or stale file
// must never make "stop" signal a wrong process), the texts of the process logs, the emergency
// lines as the handler formats them, the restart-delay seam, and the application seam with its
// end hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "app/tests/process_fixture.h"
#include "testkit/temp_dir.h"
#include "app/tm_main.h"
#include "app/tm_main_fatal.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_mutex.h"

using namespace tm_test;

namespace {

// A forked copy of the test program that waits until it is killed: a living process of "this
// program" as far as /proc can tell.
pid_t fork_sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

void finish(pid_t pid) {
  if (pid <= 1) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class pid_file_test : public testing::Test {
protected:
  void SetUp() override { pid_file_path_set(dir_.file("tm_server.pid")); }
  void TearDown() override { pid_file_path_set(std::string()); }
  void put(const std::string& text) {
    ASSERT_EQ(xqKIT::xq_file_write_str(pid_file_path(), text, false), 1);
  }
  temp_dir dir_;
};

}  // namespace

// The file is read as the C library's atoi reads its first 16 bytes; a missing file gives 0.
TEST_F(pid_file_test, raw_reading_table) {
  EXPECT_EQ(pid_file_raw(), 0);
  const struct {
    const char* text;
    int32_t id;
  } rows[] = {
    {"4321", 4321}, {"4321\n", 4321}, {"  77", 77}, {"-1", -1}, {"0", 0}, {"", 0},
    {"abc", 0},     {"12abc", 12},
    {"00000000000000429", 42},     // only the first 16 bytes count
    {"99999999999", 0},            // beyond 32 bits
  };
  for (const auto& row : rows) {
    put(row.text);
    EXPECT_EQ(pid_file_raw(), row.id) << row.text;
  }
}

// Ids that would reach a process group, every process (kill(-1)), init, this process itself,
// an ended process or a process of another program never count as the daemon.
TEST_F(pid_file_test, ids_that_are_not_the_daemon_count_as_no_file) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);

  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(wait_until([zombie] {
    const std::string stat = read_file("/proc/" + std::to_string(zombie) + "/stat");
    return stat.find(") Z") != std::string::npos;
  }));

  pid_t other_program = fork();
  if (other_program == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(wait_until([other_program] { return exe_of(other_program) == "/bin/sleep" ||
                                                exe_of(other_program) == "/usr/bin/sleep"; }));

  for (const std::string& text :
       {std::string("-1"), std::string("0"), std::string("1"), std::string(""),
        std::string("garbage"), std::to_string(getpid()), std::to_string(dead),
        std::to_string(zombie), std::to_string(other_program)}) {
    put(text);
    EXPECT_EQ(pid_file_daemon(), 0) << "'" << text << "'";
  }
  finish(zombie);
  finish(other_program);
}

// A living process that runs this program's file is taken.
TEST_F(pid_file_test, living_process_of_this_program_is_the_daemon) {
  const pid_t sleeper = fork_sleeper();
  ASSERT_GT(sleeper, 0);
  put(std::to_string(sleeper));
  EXPECT_EQ(pid_file_daemon(), sleeper);
  EXPECT_TRUE(pid_names_daemon(sleeper));
  finish(sleeper);
  EXPECT_EQ(pid_file_daemon(), 0);
}

// A file whose process is gone is not waited for; a file that stays while its process lives is
// waited for until the bound.
TEST_F(pid_file_test, wait_pid_file_gone_ends_on_removal_or_stale_file) {
  EXPECT_TRUE(wait_pid_file_gone(12345, 0));  // no file at all
  const pid_t sleeper = fork_sleeper();
  put(std::to_string(sleeper));
  EXPECT_FALSE(wait_pid_file_gone(sleeper, 40));
  finish(sleeper);
  EXPECT_TRUE(wait_pid_file_gone(sleeper, 40));
}

TEST(process_texts, signal_and_errno_texts) {
  EXPECT_EQ(signal_text(SIGSEGV), "11: Segmentation fault");
  EXPECT_EQ(signal_text(SIGTERM), "15: Terminated");
  errno = ENOENT;
  EXPECT_EQ(last_errno_text(true), "(2) No such file or directory");
  errno = EACCES;
  EXPECT_EQ(last_errno_text(false), "(2) No such file or directory");
  EXPECT_EQ(int_text(-15801), "-15801");
}

// The handler's lines, byte for byte: stamp in the log's layout, the emergency text with its
// final blank, and two continuation lines.
TEST(fatal_lines, formatted_like_log_lines) {
  fatal_handler_prepare(-1, 0);
  char buf[512];
  const size_t n = fatal_lines_format(buf, sizeof buf, 1709074044123LL, SIGSEGV,
                                      reinterpret_cast<const void*>(0x10));
  EXPECT_EQ(std::string(buf, n),
            "\n24.02.27 22:47:24.123 | ERR | "
            "-------- EMERGENCY COMPLETION -------------------------------- "
            "\n Addr:0x10, Signal: 11: Segmentation fault"
            "\n backtrace not supported");
  const size_t m = fatal_lines_format(buf, sizeof buf, 947041445007LL, SIGABRT, nullptr);
  EXPECT_EQ(std::string(buf, m).substr(0, 22), "\n00.01.05 03:04:05.007");
  EXPECT_NE(std::string(buf, m).find("Addr:0x0, Signal: 6: Aborted"), std::string::npos);
  // Before 1970 the day still starts at midnight.
  const size_t k = fatal_lines_format(buf, sizeof buf, -1, SIGBUS, nullptr);
  EXPECT_EQ(std::string(buf, k).substr(0, 22), "\n69.12.31 23:59:59.999");
}

// A short buffer is cut, never overrun.
TEST(fatal_lines, short_buffer_is_cut) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  const size_t n = fatal_lines_format(buf, 10, 0, SIGSEGV, nullptr);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(buf[9], '\0');
  EXPECT_EQ(buf[10], 'x');
}

TEST(process_timing, restart_delay_text_table) {
  const struct {
    const char* text;
    int32_t delay;
  } rows[] = {{nullptr, 5000}, {"", 5000}, {"100", 100}, {"0", 0}, {"60000", 60000},
              {"60001", 5000}, {"-5", 5000}, {"12ms", 5000}, {"abc", 5000}};
  for (const auto& row : rows) {
    EXPECT_EQ(restart_delay_from_text(row.text, 5000), row.delay) << (row.text ? row.text : "null");
  }
  EXPECT_EQ(tm_process_timing().restart_delay_ms, 5000);
  EXPECT_EQ(tm_process_timing().stop_bound_ms, 20000);
}

namespace {

std::atomic<int> g_started{0};
std::atomic<int> g_stopped{0};
std::atomic<int> g_destroyed{0};

class counting_app : public i_app_entry {
public:
  ~counting_app() override { ++g_destroyed; }
  int work_start() override {
    ++g_started;
    return 3;
  }
  int stop() override {
    ++g_stopped;
    return 0;
  }
  xqKIT::xq_mutex& restart_lock() override { return lock_; }

private:
  xqKIT::xq_mutex lock_;
};

i_app_entry* make_counting_app() { return new counting_app(); }

}  // namespace

// Without a started application the end hook does nothing; after the start it stops and
// destroys the application once, and a later end finds nothing left.
TEST(app_seam, end_hook_installed_by_start_and_removed_by_end) {
  g_started = g_stopped = g_destroyed = 0;
  EXPECT_EQ(tm_end_application(), 0);
  application_factory_set(nullptr);
  EXPECT_EQ(application_create_start(), 1);

  application_factory_set(&make_counting_app);
  EXPECT_EQ(application_create_start(), 3);  // the start's own result
  EXPECT_EQ(g_started.load(), 1);
  EXPECT_EQ(tm_end_application(), 1);
  EXPECT_EQ(g_stopped.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(tm_end_application(), 0);
  EXPECT_EQ(application_end(), 1);
  EXPECT_EQ(g_stopped.load(), 1);
  application_factory_set(nullptr);
}

// A worker whose fork failed is started again after the restart delay instead of being left out
// until a hang-up. The supervisor runs in a child of the test inside a sandboxed installation;
// its first fork of a worker fails through the seam.
TEST(supervisor_fork, failed_fork_is_tried_again_after_the_delay) {
  installation inst;
  pid_file_path_set(inst.dir.file("tm_server.pid"));
  const std::string log_path = path_log_file(program_base_name() + "_2", false);
  const pid_t supervisor = fork();
  if (supervisor == 0) {
    tm_process_timing timing = tm_process_timing_get();
    timing.restart_delay_ms = 20;
    tm_process_timing_set(timing);
    tm_process_fork_fail_next(1);
    application_factory_set(nullptr);  // the worker runs without an application
    process_log_open("_2");
    _exit(supervisor_main());
  }
  ASSERT_GT(supervisor, 0);
  // The worker has blocked its stop signals once it reported its start (it has no application).
  const std::string worker_log = path_log_file(program_base_name() + "_3", false);
  const bool started = wait_until([&] {
    return read_file(worker_log).find("Failed to start application threads: 1") != std::string::npos;
  });
  kill(supervisor, SIGTERM);
  EXPECT_EQ(wait_exit(supervisor), 0);
  pid_file_path_set(std::string());
  ASSERT_TRUE(started) << read_file(log_path);

  const std::string log = read_file(log_path);
  // Start, the failure with errno's text, start again, started.
  const size_t first = log.find(" | MES | Start process 3.");
  const size_t failed = log.find(" | ERR | Failed to create process 3:");
  const size_t again = log.find(" | MES | Start process 3.", failed);
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(first, failed);
  EXPECT_NE(log.find("(11) ", failed), std::string::npos) << log;
  ASSERT_NE(again, std::string::npos) << log;
  EXPECT_LT(again, log.find("Started process 3 ("));
  EXPECT_NE(log.find(" | WAR | Process 3 ended."), std::string::npos) << log;
}
