// A UDP peer on 127.0.0.1 for the tests of code that asks a server by datagram: it binds an
// ephemeral port, and a thread of its own answers every datagram with what the test's answer
// function makes of it (nothing: it stays silent) and keeps what it received. ntp_peer is one
// that the NTP port seam points at while it lives (the NTP state of the process functions and
// of the engine's ntpget thread).
//
// The serving thread is the peer's own and ends with it; received() and count() may be called
// from any thread. Everything stays on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/wait.h"
#include "foundation/xq_process.h"

namespace tm_test {

class udp_peer {
public:
  using bytes = std::vector<uint8_t>;
  // The answer to one datagram; empty: no answer.
  using answer_fn = std::function<bytes(const bytes& request)>;

  // A peer that answers every datagram with answer(request); a null answer keeps silent.
  explicit udp_peer(answer_fn answer = nullptr) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // A peer that answers every datagram with the same bytes (none: silent).
  explicit udp_peer(bytes fixed)
      : udp_peer(fixed.empty() ? answer_fn()
                               : answer_fn([fixed](const bytes&) { return fixed; })) {}
  ~udp_peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  udp_peer(const udp_peer&) = delete;
  udp_peer& operator=(const udp_peer&) = delete;

  // Whether the port is bound and the thread serves it.
  bool ready() const { return thread_.joinable(); }
  // The bound port (0 when not ready).
  uint16_t port() const { return port_; }
  // The datagrams received so far, in order.
  std::vector<bytes> received() {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
  }
  int count() {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(received_.size());
  }
  // The first datagram, waiting for it at most limit_ms; empty when none came.
  bytes first_request(int limit_ms = 5000) {
    wait_until([this] { return count() > 0; }, limit_ms, 1);
    std::lock_guard<std::mutex> g(lock_);
    return received_.empty() ? bytes() : received_.front();
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const bytes request(buf, buf + n);
      {
        std::lock_guard<std::mutex> g(lock_);
        received_.push_back(request);
      }
      if (!answer_) continue;
      const bytes reply = answer_(request);
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  answer_fn answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<bytes> received_;
  std::thread thread_;
};

// A loopback NTP server: the NTP port seam names its port from construction on and is set back
// to the default when it goes.
class ntp_peer : public udp_peer {
public:
  explicit ntp_peer(answer_fn answer = nullptr) : udp_peer(std::move(answer)) { point_seam(); }
  explicit ntp_peer(bytes fixed) : udp_peer(std::move(fixed)) { point_seam(); }
  ~ntp_peer() { xqKIT::xq_ntp_port_set(0); }

  // A 48-byte server answer with the leap indicator leap (0..3): version 4, mode 4.
  static bytes leap_answer(int leap) {
    bytes b(48, 0);
    b[0] = static_cast<uint8_t>(leap << 6 | 0x24);
    return b;
  }

private:
  void point_seam() {
    if (ready()) xqKIT::xq_ntp_port_set(port());
  }
};

}  // namespace tm_test
