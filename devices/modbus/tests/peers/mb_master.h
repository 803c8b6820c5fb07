// The Modbus masters of the server tests as child processes: pymodbus's clients
// (mb_pymodbus_master.py, on TCP, RTU and ASCII) and the libmodbus master (mb_libmodbus_master,
// on TCP and RTU), both driven over their standard input and output one line at a time with
// the same commands (see the header comments of the two programs): "r3 10 3" answers
// "values 1 2 3", "exception 2" or "error <text>"; writes answer "ok".
//
// A master prints "ready" once it is connected (or has opened its device). Commands may be sent
// ahead (send) and their answers collected later (answer), so that several masters work at the
// same time; ask does both. Children are ended by their own pid (the child object). Called from
// the test thread only.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/xq_process.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace tm_test {

// True when Debian's pymodbus with its serial module can be imported.
inline bool pymodbus_master_available() {
  if (access("/usr/bin/python3", X_OK) != 0) return false;
  return command_output(
             "/usr/bin/python3 -c 'import pymodbus.client, serial; print(\"yes\")' "
             "2>/dev/null") == "yes\n";
}

// The path of the libmodbus master the build made, or "" when it was not built.
inline std::string libmodbus_master_path() {
#ifdef TM_MB_LIBMODBUS_MASTER
  return access(TM_MB_LIBMODBUS_MASTER, X_OK) == 0 ? TM_MB_LIBMODBUS_MASTER : "";
#else
  return "";
#endif
}

class mb_master {
 public:
  // Starts the master: kind "pymodbus" or "libmodbus", transport "tcp" (where: the port on
  // 127.0.0.1), "rtu" or "ascii" (where: the serial device), and the unit address. Waits for
  // its ready line; "" when it is connected, else what went wrong (with its output).
  std::string start(const std::string& kind, const std::string& transport, const std::string& where,
                    int unit = 1) {
    std::string cmd;
    if (kind == "pymodbus") {
      cmd = "exec /usr/bin/python3 " +
            xqKIT::xq_shell_quote(std::string(TM_MB_PEERS_DIR) + "/mb_pymodbus_master.py");
    } else {
      const std::string path = libmodbus_master_path();
      if (path.empty()) return "the libmodbus master was not built";
      cmd = "exec " + xqKIT::xq_shell_quote(path);
    }
    cmd += " " + transport;
    if (transport == "tcp") cmd += " 127.0.0.1";
    cmd += " " + xqKIT::xq_shell_quote(where) + " " + std::to_string(unit);
    proc_.reset(new child(cmd));
    used_ = 0;
    if (!proc_->wait_output("\n", 20000)) return "the master did not start: " + proc_->output();
    const std::string line = next_line();
    if (line != "ready") return "the master said: " + line + " " + proc_->output();
    return "";
  }
  // Ends the master at once (its connection or its device closes with it).
  void stop() { proc_.reset(); }
  // Asks the master to disconnect and end; true when it said "bye" and ended.
  bool quit() {
    if (!proc_) return false;
    const bool said = ask("quit") == "bye";
    const bool ended = proc_->wait_exit(10000) == 0;
    proc_.reset();
    return said && ended;
  }
  bool running() const { return proc_ != nullptr; }

  // Sends one command line without waiting for its answer.
  void send(const std::string& command) {
    if (proc_) proc_->write(command + "\n");
  }
  // The next answer line ("" when none came within ms).
  std::string answer(int ms = 10000) {
    std::string line;
    wait_for(
        [&] {
          line = next_line();
          return !line.empty();
        },
        ms);
    return line;
  }
  // Sends one command line and returns its answer line.
  std::string ask(const std::string& command, int ms = 10000) {
    send(command);
    return answer(ms);
  }
  // A read ("r<fc> <address> <count>") and a write ("w<fc> <address> <values>") as command lines.
  static std::string read_cmd(int fc, int address, int count) {
    return "r" + std::to_string(fc) + " " + std::to_string(address) + " " + std::to_string(count);
  }
  static std::string write_cmd(int fc, int address, const std::vector<int>& values) {
    std::string cmd = "w" + std::to_string(fc) + " " + std::to_string(address);
    for (int v : values) cmd += " " + std::to_string(v);
    return cmd;
  }
  // The whole output of the master so far.
  std::string output() { return proc_ ? proc_->output() : std::string(); }

 private:
  // The next complete line of the output, or "".
  std::string next_line() {
    if (!proc_) return "";
    const std::string& out = proc_->output();
    const size_t nl = out.find('\n', used_);
    if (nl == std::string::npos) return "";
    const std::string line = out.substr(used_, nl - used_);
    used_ = nl + 1;
    return line;
  }

  std::unique_ptr<child> proc_;
  size_t used_ = 0;
};

}  // namespace tm_test
