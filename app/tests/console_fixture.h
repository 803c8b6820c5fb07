// The built program in the console of a sandboxed installation (process_fixture.h): its
// configuration with a web server on a fresh loopback port, the run until ENTER, and the logs
// of its components.
#pragma once

#include <set>
#include <string>

#include "app/tests/process_fixture.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_tools.h"

namespace tm_test {

// A loopback port that is free now and was not handed out before in this test run (the ports
// of one test must differ from each other: the stations' and the web servers').
inline int fresh_port() {
  static std::set<int> given;
  int port = free_port();
  while (given.count(port) != 0) port = free_port();
  given.insert(port);
  return port;
}

// ---- A program in the console ---------------------------------------------------------------

// Prepares a sandbox for one program: its configuration, a web server on a free loopback port
// (two programs run side by side) and a "sys.cfg" whose time source is not the IEC protocol,
// so that no clock synchronisation received can ever reach the real clock.
inline void prepare(program_sandbox& box, const std::string& conf) {
  box.write("cfg/conf.xml", conf);
  box.write("cfg/all.cfg", "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(fresh_port()) + "\n");
  box.write("cfg/sys.cfg", "SYS_TIMESYNC_SOURCE=1\n");
}

// The program of a sandbox run in the console mode with its standard input on a pipe: it runs
// until the line feed that stop() writes. The variables of the test environment (TM_...) are
// not passed on, as the sandbox's own spawn does.
class console_run {
public:
  explicit console_run(const program_sandbox& box)
      : proc_(
            "cd '" + box.root() +
            "' && for v in $(env | sed -n 's/^\\(TM_[A-Za-z0-9_]*\\)=.*/\\1/p'); do unset \"$v\"; "
            "done; exec '" +
            box.prog + "'") {}
  // ENTER, then the exit code (-1 when it did not end in time).
  int stop() {
    proc_.write("\n");
    return proc_.wait_exit(30000);
  }
  const std::string& output() { return proc_.output(); }
  // Ends the program at once (SIGKILL): no stop, nothing flushed, as a power cut.
  void kill() { proc_.kill_now(); }

private:
  child proc_;
};

inline std::string component_log(const program_sandbox& box, const std::string& name) {
  return read_file(box.root() + "vol/logs/" + name + ".log");
}

inline bool wait_log(const program_sandbox& box, const std::string& name,
                     const std::string& text, size_t count = 1) {
  return wait_until(
      [&] { return count_of(component_log(box, name), text) >= count; }, 30000);
}

}  // namespace tm_test
