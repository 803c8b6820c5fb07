// The Modbus servers of the peer tests as child processes: pymodbus's server
// (mb_pymodbus_peer.py) and the libmodbus server (mb_libmodbus_peer), both driven over their
// standard input and output one line at a time (see the header comments of the two programs).
//
// A peer prints "ready" (TCP: "ready <port>") when it serves; a command gets one answer line;
// the pymodbus peer also prints a line "write <fc> <address> <values>" for every write request
// it served, at any time, which ask() passes over and writes() collects.
//
// Children are ended by their own pid (the child object). Called from the test thread only.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/tcp_peer.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace tm_test {

// True when Debian's pymodbus with its serial modules can be imported.
inline bool pymodbus_available() {
  if (access("/usr/bin/python3", X_OK) != 0) return false;
  return command_output(
             "/usr/bin/python3 -c 'import pymodbus, serial, serial_asyncio; "
             "print(\"yes\")' 2>/dev/null") == "yes\n";
}

// The path of the libmodbus peer the build made, or "" when it was not built.
inline std::string libmodbus_peer_path() {
#ifdef TM_MB_LIBMODBUS_PEER
  return access(TM_MB_LIBMODBUS_PEER, X_OK) == 0 ? TM_MB_LIBMODBUS_PEER : "";
#else
  return "";
#endif
}

class mb_peer {
 public:
  // Starts the peer: kind "pymodbus" or "libmodbus", transport "tcp" (where: the port, "0" for
  // a free one), "rtu" or "ascii" (where: the serial device), the unit address and, for the
  // libmodbus peer, preset arguments. Waits for its ready line; "" when it serves, else what
  // went wrong (with its output).
  std::string start(const std::string& kind, const std::string& transport, const std::string& where,
                    int unit = 1, const std::vector<std::string>& presets = {}) {
    std::string cmd;
    if (kind == "pymodbus") {
      cmd = "exec /usr/bin/python3 " +
            xqKIT::xq_shell_quote(std::string(TM_MB_PEERS_DIR) + "/mb_pymodbus_peer.py");
    } else {
      const std::string path = libmodbus_peer_path();
      if (path.empty()) return "the libmodbus peer was not built";
      cmd = "exec " + xqKIT::xq_shell_quote(path);
    }
    cmd += " " + transport + " " + xqKIT::xq_shell_quote(where) + " " + std::to_string(unit);
    for (const std::string& p : presets) cmd += " " + xqKIT::xq_shell_quote(p);
    proc_.reset(new child(cmd));
    used_ = 0;
    answers_.clear();
    writes_.clear();
    if (!proc_->wait_output("ready", 20000)) return "the peer did not start: " + proc_->output();
    const std::string line = next_line();
    if (line.compare(0, 5, "ready") != 0) return "the peer said: " + line;
    port_ = line.size() > 6 ? std::stoi(line.substr(6)) : 0;
    return "";
  }
  // Ends the peer at once (its connections and its device close with it).
  void stop() { proc_.reset(); }
  bool running() const { return proc_ != nullptr; }
  // The TCP port it listens on.
  int port() const { return port_; }

  // Sends one command line and returns its answer line ("" when none came within 10 s).
  std::string ask(const std::string& command) {
    if (!proc_) return "";
    proc_->write(command + "\n");
    std::string line;
    wait_for(
        [&] {
          line = next_line();
          return !line.empty();
        },
        10000);
    return line;
  }
  // "ok" from a "set" of kind ("co", "di", "hr", "ir") from address on.
  std::string set(const std::string& kind, int address, const std::vector<int>& values) {
    std::string cmd = "set " + kind + " " + std::to_string(address);
    for (int v : values) cmd += " " + std::to_string(v);
    return ask(cmd);
  }
  // The values of count entries from address on, as the peer lists them ("1 2 3").
  std::string get(const std::string& kind, int address, int count) {
    const std::string line =
        ask("get " + kind + " " + std::to_string(address) + " " + std::to_string(count));
    return line.compare(0, 7, "values ") == 0 ? line.substr(7) : "?" + line;
  }
  // The libmodbus peer's count of requests received.
  long requests() {
    const std::string line = ask("count");
    return line.compare(0, 6, "count ") == 0 ? std::stol(line.substr(6)) : -1;
  }

  // Every write the pymodbus peer reported so far, as "<fc> <address> <values>".
  std::vector<std::string> writes() {
    if (proc_) proc_->output();
    scan();
    return writes_;
  }
  // Waits (at most ms) until the peer reported the write "<fc> <address> <values>".
  bool wait_write(const std::string& write, int ms = 10000) {
    return wait_for(
        [&] {
          for (const std::string& w : writes())
            if (w == write) return true;
          return false;
        },
        ms);
  }
  // The whole output of the peer so far.
  std::string output() { return proc_ ? proc_->output() : std::string(); }

 private:
  // The next complete line that is no write report, or "".
  std::string next_line() {
    scan();
    if (answers_.empty()) return "";
    std::string line = answers_.front();
    answers_.erase(answers_.begin());
    return line;
  }
  // Sorts the new complete lines of the output into answers and write reports.
  void scan() {
    if (!proc_) return;
    const std::string& out = proc_->output();
    for (;;) {
      const size_t nl = out.find('\n', used_);
      if (nl == std::string::npos) return;
      const std::string line = out.substr(used_, nl - used_);
      used_ = nl + 1;
      if (line.compare(0, 6, "write ") == 0) {
        writes_.push_back(line.substr(6));
      } else {
        answers_.push_back(line);
      }
    }
  }

  std::unique_ptr<child> proc_;
  int port_ = 0;
  size_t used_ = 0;
  std::vector<std::string> answers_;
  std::vector<std::string> writes_;
};

}  // namespace tm_test
