// The built program in its console and service modes, run in a sandboxed installation: the
// usage and banner texts, the start-up files, the worker's answer to every stop signal, the
// emergency lines of a fatal signal, the ignored SIGPIPE and the open-file limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "app/tests/process_fixture.h"

using namespace tm_test;

namespace {

const char* const k_server = TM_SERVER_BIN;
const char* const k_probe = TM_PROBE_BIN;

// The banner as the console prints it: program name, data version, build date and time.
const std::string k_banner = "server tm_server. v 15801. @@@ @# #### ##:##:##\r\n";

std::string usage(const std::string& prog) {
  return "daemon mode: " + prog + " [start|stop|restart]\n" + "service mode (for procd): " +
         prog + " service\n";
}

std::string console_pattern(const std::string& address_port) {
  return k_banner + "web-conf " + address_port + ".\r\n\r\nFor EXIT press ENTER.\r\n" +
         k_banner + " stopped.\r\n\r\n";
}

// Starts "service" and waits until the worker runs the application with its signals blocked.
pid_t start_service(program_sandbox& box, const std::vector<std::string>& env = {}) {
  const pid_t pid = box.spawn({"service"}, std::string(), env);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(box.wait_ready(1)) << box.log("_3");
  return pid;
}

}  // namespace

// No argument, and an unknown one: the two usage lines, then the console until ENTER.
TEST(console_mode, usage_banner_and_stop_after_enter) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"status"}}) {
    program_sandbox box(k_server);
    const pid_t pid = box.spawn(args, "\n");
    ASSERT_EQ(wait_exit(pid), 0);
    const std::string out = read_file(box.out_path());
    const std::string head = usage(box.prog);
    ASSERT_EQ(out.substr(0, head.size()), head);
    // The sandbox's settings keep the web server on loopback (the next test shows the banner
    // following them).
    EXPECT_TRUE(glob_match(console_pattern("127.0.0.1:^"), out.substr(head.size()))) << out;
    // The console keeps no PID file and leaves the system script alone.
    EXPECT_FALSE(xqKIT::xq_file_exists(box.pid_file()));
    EXPECT_EQ(box.system_script_calls(), "");
    // The application's stop banner (the sandbox has no server texts, so it shows the keys).
    EXPECT_NE(
        box.main_log().find(" | MES | === <.tmServer> <.STOP> ================================="),
        std::string::npos);
  }
}

// The web address and port of the banner come from "all.cfg" in the configuration folder.
TEST(console_mode, banner_shows_configured_web_address) {
  program_sandbox box(k_server);
  box.write("cfg/all.cfg", "HTTP_ADDR=127.0.0.1\nHTTP_PORT=9000\n");
  const pid_t pid = box.spawn({}, "\n");
  ASSERT_EQ(wait_exit(pid), 0);
  const std::string out = read_file(box.out_path()).substr(usage(box.prog).size());
  EXPECT_TRUE(glob_match(console_pattern("127.0.0.1:9000"), out)) << out;
}

// The first start makes the localisation files and writes its reports into the main log.
TEST(console_mode, first_start_creates_localisation_files_and_reports) {
  program_sandbox box(k_server);
  ASSERT_EQ(wait_exit(box.spawn({}, "\n")), 0);
  const std::string loc = box.bin() + "html/loc/";
  EXPECT_EQ(read_file(loc + "curloc"), "RU");
  EXPECT_EQ(read_file(loc + "svr_RU.cfg"), "# RU");
  EXPECT_TRUE(xqKIT::xq_file_exists(loc + "svr_RU.json"));
  const std::string log = box.main_log();
  EXPECT_NE(log.find(" | MES | Loading parameters\n"), std::string::npos) << log;
  // An empty message file loads nothing, which the start-up reports as an error.
  EXPECT_NE(log.find(" | ERR | Loading localization\n" + loc + "svr_RU.json\n"), std::string::npos)
      << log;
}

// Every stop signal ends the worker in order with exit code 2.
TEST(service_mode, stop_signals_end_it_with_code_2) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2}) {
    program_sandbox box(k_server);
    const pid_t pid = start_service(box);
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(wait_exit(pid), 2) << sig;
    const std::string log = box.log("_3");
    EXPECT_NE(log.find(" | MES | ------ Start " + std::to_string(pid)), std::string::npos) << log;
    EXPECT_NE(log.find(" | MES | Stop on signal: " + std::to_string(sig) + ": " + strsignal(sig)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" | MES | ------ Stop " + std::to_string(pid)), std::string::npos) << log;
    EXPECT_EQ(log.find("EMERGENCY"), std::string::npos) << log;
    EXPECT_FALSE(xqKIT::xq_file_exists(box.pid_file()));
  }
}

// The application runs the watchdog, whose thread ends when the application object goes.
TEST(service_mode, watchdog_lines_in_watchdog_log) {
  program_sandbox box(k_server);
  const pid_t pid = start_service(box);
  const std::string wd_log = box.bin() + "logs/watchdog.log";
  ASSERT_TRUE(
      wait_until([&] { return read_file(wd_log).find("WatchDog: СТАРТ") != std::string::npos; }));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 2);
  EXPECT_NE(read_file(wd_log).find(" | MES | WatchDog: СТОП"), std::string::npos);
}

// A peer closing a socket raises SIGPIPE at the writer: the worker carries on.
TEST(service_mode, sigpipe_is_ignored) {
  program_sandbox box(k_server);
  const pid_t pid = start_service(box);
  ASSERT_EQ(kill(pid, SIGPIPE), 0);
  ASSERT_EQ(kill(pid, SIGPIPE), 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 2);
  EXPECT_EQ(box.log("_3").find("EMERGENCY"), std::string::npos);
}

// Fatal signals give the emergency lines in the worker's log and exit code 1.
TEST(service_mode, fatal_signals_write_emergency_lines_and_exit_1) {
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    program_sandbox box(k_server);
    const pid_t pid = start_service(box);
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(wait_exit(pid), 1) << sig;
    const std::string log = box.log("_3");
    // The emergency lines end the log.
    const std::string lines = "^\n" + std::string(k_stamp) + " | ERR | " +
                              "-------- EMERGENCY COMPLETION -------------------------------- " +
                              "\n Addr:0x^, Signal: " + std::to_string(sig) + ": " +
                              strsignal(sig) + "\n backtrace not supported";
    EXPECT_TRUE(glob_match(lines, log)) << log;
  }
}

// A real fault on an application thread: the faulting address is reported.
TEST(service_mode, fault_on_a_thread_reports_its_address) {
  program_sandbox box(k_probe);
  const pid_t pid = start_service(box, {"TM_PROBE_APP=fault"});
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_NE(box.log("_3").find("\n Addr:0x10, Signal: 11: Segmentation fault\n backtrace not supported"),
            std::string::npos)
      << box.log("_3");
}

// The worker raises its open-file limit to 10240, soft and hard.
TEST(service_mode, open_file_limit_raised) {
  program_sandbox box(k_server);
  const pid_t pid = start_service(box);
  const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + 14, limits.find('\n', at) - at - 14));
  std::string soft, hard, unit;
  line >> soft >> hard >> unit;
  EXPECT_EQ(soft, "10240");
  EXPECT_EQ(hard, "10240");
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 2);
}

// A failed application start is logged; the worker still waits for its stop signal.
TEST(service_mode, failed_application_start_is_logged) {
  program_sandbox box(k_probe);
  const pid_t pid = start_service(box, {"TM_PROBE_APP=fail_start"});
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 2);
  EXPECT_NE(box.log("_3").find(" | ERR | Failed to start application threads: 7"),
            std::string::npos);
}

// A broken conf.xml with a good conf_back.xml: the start ends with the fall-back restart still
// pending, which is no failed start of the application threads.
TEST(service_mode, pending_fall_back_restart_is_not_a_failed_start) {
  program_sandbox box(k_server);
  box.write("cfg/conf_back.xml", read_file(box.root() + "cfg/conf.xml"));
  box.write("cfg/conf.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\"><ref");
  const pid_t pid = start_service(box);
  // The start has asked for the restart with conf_back.xml (the sandbox has no server texts,
  // so the warning shows its key before the file name).
  ASSERT_TRUE(wait_until([&] {
    return box.main_log().find(" | WAR | <SvrWarStartRestart> conf_back.xml") != std::string::npos;
  })) << box.main_log();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 2);
  const std::string log = box.log("_3");
  EXPECT_NE(log.find(" | MES | Stop on signal: 15: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to start application threads"), std::string::npos) << log;
}

// A main log that cannot be opened (the volatile folder is a regular file) leaves no log to
// write to: the console says so on its error output, naming the log and the system error.
TEST(console_mode, unopenable_main_log_reported_on_error_output) {
  program_sandbox box(k_server);
  box.write("vol", "not a folder");
  const pid_t pid = box.spawn({}, "\n");
  ASSERT_EQ(wait_exit(pid), 0);
  const std::string out = read_file(box.out_path());
  // The message table of the sandbox is empty: the default text with the key's mark.
  const std::string line = "<.FileWriteErr>: could not write to file: " + box.root() +
                           "vol/logs/tm_server.log\n. strerror: 14 (20) Not a directory\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // Then the console runs as usual.
  EXPECT_NE(out.find("For EXIT press ENTER.\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" stopped.\r\n"), std::string::npos) << out;
}
