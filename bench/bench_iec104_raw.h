// The raw IEC 104 loop of one loopback connection, the baseline of bench/iec104_bench.cpp and
// bench/iec_data_bench.cpp, and the plain client both benchmarks read their I-frames with.
//
// The raw station (raw_station): a thread that accepts one connection at a time, answers
// STARTDT act with STARTDT con, then writes the same pre-encoded 252-octet I-frame (30
// M_ME_NC_1 objects, see frame_template) with one send per frame as fast as it can, N(S) and
// N(R) set for each frame, keeping at most k frames unacknowledged, and reads the S-frames. Its
// accepted socket sends each frame at once (TCP_NODELAY).
// The client (iec_client): a blocking socket loop in the benchmark's thread that connects,
// sends STARTDT act, waits for STARTDT con, then reads the I-frames, checks every N(S), and
// acknowledges with an S-frame after every w I-frames (answering TESTFR act as well).
//
// Header-only: both benchmarks are single translation units.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_rates.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_thread_registry.h"
#include "testkit/tcp_peer.h"

namespace tm_bench {

constexpr int k_raw_objects = 30;  // M_ME_NC_1 objects per ASDU (all a 253-octet APDU holds)
constexpr uint16_t k_raw_common_address = 1;
constexpr uint32_t k_raw_first_ioa = 1000;
constexpr int k_raw_frame_len = 6 + 6 + k_raw_objects * 8;  // 252
constexpr uint16_t k_raw_window = 12;                       // k of the raw station
constexpr uint16_t k_raw_ack_every = 8;                     // w of the client

// Value i of every ASDU (exact in a float).
inline float raw_object_value(int i) { return 0.5f * static_cast<float>(i) - 3.0f; }

// The I-frame of the raw loop, with N(S) and N(R) 0: APCI, then type 13 (M_ME_NC_1), SQ 0 and
// 30 objects, cause 3 (spontaneous) with originator 0, common address 1, then per object a
// 3-octet address (1000 upwards), the IEEE 754 short float and the quality descriptor (0: good).
inline std::vector<uint8_t> frame_template() {
  std::vector<uint8_t> f(k_raw_frame_len);
  uint8_t* p = f.data();
  const uint8_t head[12] = {0x68, static_cast<uint8_t>(k_raw_frame_len - 2), 0, 0, 0, 0,
                            13,   k_raw_objects,                          3, 0,
                            static_cast<uint8_t>(k_raw_common_address & 0xFF),
                            static_cast<uint8_t>(k_raw_common_address >> 8)};
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  for (int i = 0; i < k_raw_objects; ++i) {
    const uint32_t ioa = k_raw_first_ioa + static_cast<uint32_t>(i);
    p[0] = static_cast<uint8_t>(ioa & 0xFF);
    p[1] = static_cast<uint8_t>((ioa >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>((ioa >> 16) & 0xFF);
    xqKIT::xq_byte_order.set_f32_le(raw_object_value(i), p + 3);
    p[7] = 0;
    p += 8;
  }
  return f;
}

// Sends all len octets (retrying after a signal); false when the connection refuses them.
inline bool send_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t w = send(fd, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// The octets as hexadecimal pairs separated by spaces, for error texts.
inline std::string hex_text(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return s;
}

// ---- The client (benchmark thread) -------------------------------------------------------------

// Connects to 127.0.0.1 at port, from the local address `from` (any port) when not null,
// retrying for up to 3 s while the server comes up; sets TCP_NODELAY (the client's frames go
// at once) and sends STARTDT act. The socket, or -1 with error set.
inline int connect_and_start(int port, const char* from, std::string& error) {
  const sockaddr_in to = tm_test::loopback("127.0.0.1", port);
  int fd = -1;
  for (int attempt = 0; attempt < 300 && fd < 0; ++attempt) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      error = "socket";
      return -1;
    }
    if (from != nullptr) {
      const sockaddr_in local = tm_test::loopback(from, 0);
      if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(s);
        error = std::string("cannot bind ") + from;
        return -1;
      }
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      fd = s;
      break;
    }
    close(s);
    usleep(10000);
  }
  if (fd < 0) {
    error = "cannot connect";
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const uint8_t startdt_act[6] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
  if (!send_all(fd, startdt_act, sizeof startdt_act)) {
    close(fd);
    error = "STARTDT act not sent";
    return -1;
  }
  return fd;
}

// One recv into buf (have of size octets used), then handle(frame, length) for every complete
// frame, an incomplete one moved to the front. quick_ack: renews TCP_QUICKACK right after the
// recv, so the kernel acknowledges the next segment at once as well. False when the buffer is
// full, the connection is gone, a frame starts wrong (each returns fail(reason)) or handle
// returns false (handle reports its own failure).
template <class Handle, class Fail>
bool read_frames(int fd, uint8_t* buf, size_t size, size_t& have, bool quick_ack,
                 Handle&& handle, Fail&& fail) {
  if (have == size) return fail("receive buffer full");
  ssize_t n;
  do {
    n = recv(fd, buf + have, size - have, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return fail("connection closed by the station");
  if (quick_ack) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  have += static_cast<size_t>(n);
  size_t pos = 0;
  while (have - pos >= 2) {
    const uint8_t* f = buf + pos;
    if (f[0] != 0x68 || f[1] < 4) return fail("bad frame start: " + hex_text(f, 2));
    const size_t len = static_cast<size_t>(f[1]) + 2;
    if (have - pos < len) break;
    if (!handle(f, len)) return false;
    pos += len;
  }
  if (pos > 0) {
    std::memmove(buf, buf + pos, have - pos);
    have -= pos;
  }
  return true;
}

class iec_client {
public:
  // quick_ack: acknowledge every TCP segment at once (TCP_QUICKACK, renewed after every read)
  // instead of the kernel's delayed acknowledgement.
  explicit iec_client(bool quick_ack) : buf_(65536), quick_ack_(quick_ack) {}
  ~iec_client() {
    if (fd_ >= 0) close(fd_);
  }
  iec_client(const iec_client&) = delete;
  iec_client& operator=(const iec_client&) = delete;

  // Connects to 127.0.0.1 (retrying for up to 3 s while the server comes up), starts data
  // transfer and waits for STARTDT con. False with error set on failure.
  bool open(int port) {
    std::string error;
    fd_ = connect_and_start(port, nullptr, error);
    if (fd_ < 0) return fail(error);
    started_ = false;
    while (!started_) {
      if (!read_some()) return false;
    }
    return true;
  }

  // Reads until `count` more spontaneous-data I-frames (type 13) have arrived.
  bool receive(long count) {
    const long until = data_frames_ + count;
    while (data_frames_ < until) {
      if (!read_some()) return false;
    }
    return true;
  }

  long data_frames() const { return data_frames_; }
  // The first data I-frame received (empty before it).
  const std::vector<uint8_t>& first_data() const { return first_data_; }
  const std::string& error() const { return error_; }

private:
  bool fail(const std::string& text) {
    if (error_.empty()) error_ = text;
    return false;
  }

  // One recv, then every complete frame in the buffer.
  bool read_some() {
    return read_frames(
        fd_, buf_.data(), buf_.size(), have_, quick_ack_,
        [this](const uint8_t* f, size_t len) { return handle(f, len); },
        [this](const std::string& text) { return fail(text); });
  }

  bool handle(const uint8_t* f, size_t len) {
    const uint8_t c0 = f[2];
    if ((c0 & 0x01) == 0) {  // I-frame
      const uint16_t ns =
          static_cast<uint16_t>(xqKIT::xq_byte_order.get_u16_le(f + 2) >> 1);
      if (ns != receive_number_) {
        return fail("N(S) " + std::to_string(ns) + ", expected " +
                    std::to_string(receive_number_));
      }
      receive_number_ = static_cast<uint16_t>((receive_number_ + 1) & 0x7FFF);
      if (len > 6 && f[6] == 13) {
        if (first_data_.empty()) first_data_.assign(f, f + len);
        ++data_frames_;
      }
      if (++unacked_ >= k_raw_ack_every) {
        unacked_ = 0;
        uint8_t s[6] = {0x68, 0x04, 0x01, 0x00, 0, 0};
        xqKIT::xq_byte_order.set_u16_le(static_cast<uint16_t>(receive_number_ << 1), s + 4);
        if (!send_all(fd_, s, sizeof s)) return fail("S-frame not sent");
      }
      return true;
    }
    if ((c0 & 0x03) == 0x01) return true;  // S-frame: nothing sent by the client to confirm
    if ((c0 & 0x08) != 0) {                 // STARTDT con
      started_ = true;
    } else if ((c0 & 0x40) != 0) {  // TESTFR act
      const uint8_t con[6] = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};
      if (!send_all(fd_, con, sizeof con)) return fail("TESTFR con not sent");
    } else if ((c0 & 0x10) != 0 || (c0 & 0x20) != 0) {
      return fail("STOPDT from the station");
    }
    return true;
  }

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  bool quick_ack_;
  size_t have_ = 0;
  uint16_t receive_number_ = 0;  // V(R), not doubled
  int unacked_ = 0;
  long data_frames_ = 0;
  bool started_ = false;
  std::vector<uint8_t> first_data_;
  std::string error_;
};

// The timed loop of a benchmark run on an open client: `frames` data I-frames per iteration.
// Sets seconds (wall clock) and cpu_us (process CPU time) of the whole loop; false with error
// set when the client fails (the loop stops there).
inline bool receive_timed(benchmark::State& state, iec_client& client, long frames,
                          double& seconds, double& cpu_us, std::string& error) {
  const auto from = std::chrono::steady_clock::now();
  const double cpu_from = process_cpu_us();
  bool ok = true;
  for (auto _ : state) {
    if (!client.receive(frames)) {
      error = client.error();
      ok = false;
      break;
    }
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  cpu_us = process_cpu_us() - cpu_from;
  return ok;
}

// ---- The raw station ---------------------------------------------------------------------------

// Takes the S-frames read into in (have of size bytes): acked becomes the last N(R); an
// incomplete frame stays in front. Bytes that cannot be a frame are dropped.
inline void take_acks(uint8_t* in, size_t size, size_t& have, uint16_t& acked) {
  size_t pos = 0;
  while (pos + 6 <= have) {
    const size_t len = static_cast<size_t>(in[pos + 1]) + 2;
    if (in[pos] != 0x68 || len < 6) {
      have = 0;
      return;
    }
    if (pos + len > have) break;
    if ((in[pos + 2] & 0x03) == 0x01)
      acked = static_cast<uint16_t>(xqKIT::xq_byte_order.get_u16_le(in + pos + 4) >> 1);
    pos += len;
  }
  std::memmove(in, in + pos, have - pos);
  have -= pos;
  if (have == size) have = 0;
}

// Serves one connection: STARTDT con, then the frames within the window k, one send per frame;
// with a full window a blocking read of the S-frames, with w or more frames out a read that
// does not wait.
inline void raw_serve(int fd, std::vector<uint8_t>& frame) {
  uint8_t in[512];
  size_t have = 0;
  // STARTDT act.
  while (have < 6) {
    const ssize_t n = recv(fd, in + have, sizeof in - have, 0);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
  }
  if (in[0] != 0x68 || in[2] != 0x07) return;
  have = 0;
  const uint8_t con[6] = {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00};
  if (!send_all(fd, con, sizeof con)) return;
  uint16_t send_number = 0;  // not doubled
  uint16_t acked = 0;
  for (;;) {
    // With a full window the loop waits for an S-frame; once w frames are out one may be
    // waiting already, which a look without waiting takes, so the window does not run dry.
    for (;;) {
      const int out = (send_number - acked) & 0x7FFF;
      if (out < k_raw_ack_every) break;
      const bool full = out >= k_raw_window;
      const ssize_t n = recv(fd, in + have, sizeof in - have, full ? 0 : MSG_DONTWAIT);
      if (n < 0 && !full && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      take_acks(in, sizeof in, have, acked);
      if (!full) break;
    }
    xqKIT::xq_byte_order.set_u16_le(static_cast<uint16_t>(send_number << 1), frame.data() + 2);
    xqKIT::xq_byte_order.set_u16_le(0, frame.data() + 4);
    if (!send_all(fd, frame.data(), frame.size())) return;
    send_number = static_cast<uint16_t>((send_number + 1) & 0x7FFF);
  }
}

// The raw station's listener on 127.0.0.1 and its thread, which serves one accepted connection
// after the other until stop.
class raw_station {
public:
  raw_station() : frame_(frame_template()) {}
  ~raw_station() { stop(); }
  raw_station(const raw_station&) = delete;
  raw_station& operator=(const raw_station&) = delete;

  // Listens on a free port and starts the thread. False with error set on failure.
  bool start(std::string& error) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port_ = tm_test::free_port();
    const sockaddr_in a = tm_test::loopback("127.0.0.1", port_);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 5) != 0) {
      error = "cannot listen";
      return false;
    }
    if (!threads_.start(&run, this)) {
      error = "no thread";
      return false;
    }
    running_ = true;
    return true;
  }

  // Ends the thread (after the connection it serves has closed) and the listener.
  void stop() {
    if (running_) {
      stop_ = true;
      while (!done_) usleep(1000);
      running_ = false;
    }
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  int port() const { return port_; }

private:
  static void* run(void* arg) {
    auto* s = static_cast<raw_station*>(arg);
    while (!s->stop_) {
      pollfd p{s->listener_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int fd = accept4(s->listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      raw_serve(fd, s->frame_);
      close(fd);
    }
    s->done_ = true;
    return nullptr;
  }

  xqKIT::xq_thread_registry threads_{10};  // destroyed last: waits for the thread to be gone
  int listener_ = -1;
  int port_ = 0;
  bool running_ = false;
  std::vector<uint8_t> frame_;  // written by the thread only (its N(S), N(R))
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
};

}  // namespace tm_bench
