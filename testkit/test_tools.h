// Outside tools the tests of every library drive as real peers: the output of a shell command,
// Debian's sqlite3 shell, a CA with a server and a client certificate made by the openssl tool,
// and a socat pseudo-terminal pair; and the program's main log kept on a file of the test.
//
// Everything they make lies in a temporary folder of the test; the only processes they signal
// are the ones they started. Called from the test thread only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"

namespace tm_test {

// What the shell command writes to its standard output; empty when it cannot be started.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "re");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Debian's sqlite3 shell run on a file with one SQL text, its output and errors together; empty
// when the shell is not installed. The file and the SQL come from the test itself.
inline std::string sqlite_cli(const std::string& file, const std::string& sql) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) return "";
  return command_output("/usr/bin/sqlite3 '" + file + "' '" + sql + "' 2>&1");
}

// A CA ("ca.pem", "ca.key") and two certificates it signed for 127.0.0.1, the server's
// ("srv.pem", "srv.key") and the client's ("cli.pem", "cli.key"), all P-256 keys without a
// pass phrase, valid for two days, made in a folder of their own. The tool's output goes to
// "openssl.out" in that folder. Every object makes a CA of its own with new keys; ca_name (the
// CA's common name, letters, digits and "-") tells a second CA apart from the first by name too.
class test_certs {
public:
  explicit test_certs(const std::string& ca_name = "test-ca") {
    const std::string d = dir_.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "cd '" + d + "' && openssl req -x509" + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=" + ca_name;
    for (const char* n : {"srv", "cli"}) {
      cmd += std::string(" && openssl req") + ec + " -keyout " + n + ".key -out " + n +
             ".csr -subj /CN=127.0.0.1 && openssl x509 -req -in " + n +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n + ".pem";
    }
    ok_ = std::system(("(" + cmd + ") > '" + d + "openssl.out' 2>&1").c_str()) == 0;
  }
  test_certs(const test_certs&) = delete;
  test_certs& operator=(const test_certs&) = delete;

  // Whether every file was made.
  bool ok() const { return ok_; }
  // The path of a file in the folder (the folder ends with "/").
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& dir() const { return dir_.path(); }

private:
  temp_dir dir_;
  bool ok_ = false;
};

// The program's main log (xq_log_main) open on a file of the test while the object lives; closed
// again at the end, so that later tests find it closed as the program starts.
class main_log_file {
public:
  explicit main_log_file(std::string path) : path_(std::move(path)) {
    ok_ = xqKIT::xq_log_main().open(path_, 50000000, 0);
  }
  ~main_log_file() { xqKIT::xq_log_main().close(); }
  main_log_file(const main_log_file&) = delete;
  main_log_file& operator=(const main_log_file&) = delete;

  bool ok() const { return ok_; }
  // What the log holds now.
  std::string text() const { return read_file(path_); }

private:
  std::string path_;
  bool ok_ = false;
};

// A pseudo-terminal pair made by socat: the links "a" (the device for the code under test) and
// "b" (the test's end, held open non-blocking) in a folder of the test. Closed and ended by
// stop() or with the object.
class pty_pair {
public:
  pty_pair() = default;
  ~pty_pair() { stop(); }
  pty_pair(const pty_pair&) = delete;
  pty_pair& operator=(const pty_pair&) = delete;

  // Starts socat on dir + "a" and dir + "b" (dir ends with "/") and opens the end "b"; waits at
  // most 5 s for the links. Returns "" when the pair is ready, else what went wrong.
  std::string start(const std::string& dir) {
    device_ = dir + "a";
    const std::string other = dir + "b";
    const std::string a = "pty,raw,echo=0,link=" + device_;
    const std::string b = "pty,raw,echo=0,link=" + other;
    const char* argv[] = {"/usr/bin/socat", a.c_str(), b.c_str(), nullptr};
    if (socat_.start(argv) != 1) return "socat did not start";
    if (!wait_for([&] { return xqKIT::xq_file_exists(device_) && xqKIT::xq_file_exists(other); }))
      return "socat made no pseudo-terminals";
    peer_ = ::open(other.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return peer_ >= 0 ? "" : "the end " + other + " does not open";
  }
  // Closes the test's end and ends socat; a second call does nothing.
  void stop() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
    if (socat_.pid() != 0) {
      socat_.terminate();
      socat_.wait(2000);
    }
  }

  // The test's end: a descriptor, -1 before start and after stop.
  int peer() const { return peer_; }
  // What arrives at the test's end until want bytes came, looking every 5 ms for at most
  // limit_ms.
  std::string read(size_t want, int limit_ms = 5000) {
    std::string got;
    for (int waited = 0; got.size() < want && waited <= limit_ms; waited += 5) {
      char buf[256];
      const ssize_t n = ::read(peer_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (got.size() < want) usleep(5000);
    }
    return got;
  }
  // Writes all of the bytes at the test's end (false when they do not go within 5 s).
  bool write_all(const std::vector<uint8_t>& b) {
    size_t done = 0;
    return wait_for([&] {
      const ssize_t n = ::write(peer_, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      return done == b.size();
    });
  }
  // At most n bytes from the test's end (fewer when they do not come within limit_ms); never
  // more, so that what the other side sends later stays for the next read.
  std::vector<uint8_t> read_at_most(size_t n, int limit_ms) {
    std::vector<uint8_t> got;
    wait_for(
        [&] {
          uint8_t buf[256];
          const size_t room = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
          const ssize_t r = ::read(peer_, buf, room);
          if (r > 0) got.insert(got.end(), buf, buf + r);
          return got.size() == n;
        },
        limit_ms);
    return got;
  }
  // The path of the end for the code under test.
  const std::string& device() const { return device_; }
  // The line settings of the device end as "stty -a" lists them (with its errors).
  std::string stty() const {
    return command_output("stty -a -F " + xqKIT::xq_shell_quote(device_) + " 2>&1");
  }

private:
  xqKIT::xq_process socat_;
  int peer_ = -1;
  std::string device_;
};

}  // namespace tm_test
