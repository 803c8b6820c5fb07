// Test kit of the TCP and TLS transport tests: loopback ports and raw sockets, a child process
// with pipes (socat, python3, openssl s_server / s_client as real peers), and a configurable
// parser with its factory that records what the transports did with it. The bounded waits
// (wait_for) and count_of come with it from wait.h and text_tools.h.
//
// Everything stays on 127.0.0.0/8. Children are started here, and only they are ever signalled.
// Waits are bounded (5 s by default) and poll in small steps; nothing measures time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/test_files.h"
#include "testkit/text_tools.h"
#include "testkit/wait.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"

namespace tm_test {

// ---- Sockets ------------------------------------------------------------------------------------
inline sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A port that was free on the address a moment ago.
inline int free_port(const char* address = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(address, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on the address and port (0: any free port, read back with bound_port).
inline int listen_on(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Accepts one connection within ms; -1 when none came.
inline int accept_within(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects (blocking), retrying every 20 ms while refused, for at most ms; -1 on failure.
// rcvbuf above 0 sets a small receive buffer before connecting.
inline int connect_to(int port, int ms = 5000, const char* address = "127.0.0.1", int rcvbuf = 0) {
  for (int waited = 0; waited <= ms; waited += 20) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = loopback(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    usleep(20000);
  }
  return -1;
}

inline bool send_text(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until want bytes arrived, the peer closed, or ms passed without progress.
inline std::string recv_text(int fd, size_t want, int ms = 5000) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closed the connection within ms (bytes still arriving are read and dropped;
// only quiet spells count towards ms, so megabytes left in the buffers are drained first).
inline bool peer_closed(int fd, int ms = 5000) {
  char buf[65536];
  for (int waited = 0; waited <= ms;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) == 1) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n > 0) continue;
    }
    waited += 10;
  }
  return false;
}

// ---- A child process ------------------------------------------------------------------------
// Runs "/bin/sh -c command" with its standard input and output (and error output) on pipes. The
// command should "exec" its program, so that kill reaches the program itself.
class child {
public:
  explicit child(const std::string& command) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      signal(SIGPIPE, SIG_DFL);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~child() {
    kill_now();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  void write(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {
    }
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Collects output until it holds the text or ms passed (or the child closed its output).
  bool wait_output(const std::string& text, int ms = 5000) {
    return wait_for(
               [&] {
                 pump();
                 return output_.find(text) != std::string::npos || eof_;
               },
               ms) &&
           output_.find(text) != std::string::npos;
  }
  const std::string& output() {
    pump();
    return output_;
  }
  // The exit code when the child ended within ms, else -1.
  int wait_exit(int ms = 5000) {
    int code = -1;
    wait_for(
        [&] {
          if (pid_ <= 0) return true;
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
          }
          return false;
        },
        ms);
    pump();
    return code;
  }
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  void pump() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof_ = true;
      return;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  bool eof_ = false;
};

// ---- A parser that records ------------------------------------------------------------------
// What the parsers of one factory saw and did.
struct parser_probe {
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
  std::atomic<int> stopped{0};
  std::atomic<int> processed{0};
  std::atomic<int> sent_calls{0};
  std::atomic<int> adopted_kind{-1};
  std::atomic<int> infos_deleted{0};
  xqKIT::xq_mutex lock;
  std::vector<std::string> peers;
  std::string received;

  std::string received_copy() {
    xqKIT::xq_mutex_guard g(lock);
    return received;
  }
  std::vector<std::string> peers_copy() {
    xqKIT::xq_mutex_guard g(lock);
    return peers;
  }
};

// The byte of a generated answer at position i (test pattern, independent of the code).
inline uint8_t pattern_byte(size_t i) {
  return static_cast<uint8_t>(i * 7 + 3);
}

struct parser_options {
  int timeout = 10;      // timeout_ms
  int space = 512;       // recv_space (0: never reads)
  std::string prefix;    // echo: prefix + received bytes
  int reply_size = 0;    // above 0: every input is answered with that many pattern bytes
  int tick_send = 0;     // above 0: every idle pass sends that many bytes
  std::string greeting;  // sent on the first idle pass
  bool end_after_reply = false;
  int work_kind = 0;    // above 0: work_info gives a state of that kind
  int accept_info = 1;  // take_work_info's answer
};

// A work info that counts its deletion.
class counted_info : public xqKIT::xq_buf_parser::t_work_info {
public:
  counted_info(int kind_value, std::atomic<int>& deleted)
      : t_work_info(kind_value), deleted_(deleted) {}
  ~counted_info() override { ++deleted_; }

private:
  std::atomic<int>& deleted_;
};

class test_parser : public xqKIT::xq_buf_parser {
public:
  test_parser(const std::string& name, xqKIT::xq_log* log, const parser_options& options,
              parser_probe& probe)
      : name_(name),
        log_(log),
        options_(options),
        probe_(probe),
        in_(options.space > 0 ? options.space : 1) {}
  ~test_parser() override { ++probe_.deleted; }

  uint8_t* recv_buf() override { return in_.data(); }
  int recv_space() override { return options_.space; }
  int process(int n) override {
    ++probe_.processed;
    if (n > 0) {
      const std::string data(reinterpret_cast<const char*>(in_.data()), static_cast<size_t>(n));
      {
        xqKIT::xq_mutex_guard g(probe_.lock);
        probe_.received += data;
      }
      if (options_.reply_size > 0) {
        out_.resize(static_cast<size_t>(options_.reply_size));
        for (size_t i = 0; i < out_.size(); ++i) out_[i] = static_cast<char>(pattern_byte(i));
      } else if (!options_.greeting.empty()) {
        out_.clear();  // a client that greets only listens afterwards
      } else {
        out_ = options_.prefix + data;
      }
      return options_.end_after_reply ? xqKIT::xq_pass_end : xqKIT::xq_pass_continue;
    }
    if (!greeted_ && !options_.greeting.empty()) {
      greeted_ = true;
      out_ = options_.greeting;
    } else if (options_.tick_send > 0) {
      out_.assign(static_cast<size_t>(options_.tick_send), 'x');
    }
    return xqKIT::xq_pass_continue;
  }
  uint8_t* send_buf() override { return reinterpret_cast<uint8_t*>(&out_[0]); }
  int send_len() override { return static_cast<int>(out_.size()); }
  void sent() override {
    ++probe_.sent_calls;
    out_.clear();
  }
  xqKIT::xq_log* dump_log() override { return log_; }
  std::string name() override { return name_; }
  int timeout_ms() override { return options_.timeout; }
  void stopped() override { ++probe_.stopped; }
  t_work_info* work_info() override {
    return options_.work_kind > 0 ? new counted_info(options_.work_kind, probe_.infos_deleted)
                                  : nullptr;
  }
  int take_work_info(t_work_info& info) override {
    probe_.adopted_kind = info.kind;
    return options_.accept_info;
  }

private:
  std::string name_;
  xqKIT::xq_log* log_;
  parser_options options_;
  parser_probe& probe_;
  std::vector<uint8_t> in_;
  std::string out_;
  bool greeted_ = false;
};

class test_factory : public xqKIT::xq_buf_parser_factory {
public:
  explicit test_factory(std::string name) : name_(std::move(name)) {}
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override {
    (void)channel;
    {
      xqKIT::xq_mutex_guard g(probe.lock);
      probe.peers.push_back(peer);
    }
    if (refuse) return nullptr;
    ++probe.created;
    return new test_parser(name_, log_, options, probe);
  }
  xqKIT::xq_log* log() override { return log_; }
  std::string name() override { return name_; }
  void set_log(xqKIT::xq_log* log) { log_ = log; }

  parser_options options;
  parser_probe probe;
  std::atomic<bool> refuse{false};

private:
  std::string name_;
  xqKIT::xq_log* log_ = nullptr;
};

// A blocker the test switches.
class test_blocker : public xqKIT::xq_buff_lock {
public:
  bool is_locked() override { return locked; }
  std::string lock_text() override { return " : ok : lock"; }
  std::atomic<bool> locked{false};
};

}  // namespace tm_test
