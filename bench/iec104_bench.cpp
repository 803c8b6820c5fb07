// One IEC 60870-5-104 connection on loopback: I-frames per second a controlling client receives
// from the controlled station's engine, against a raw socket loop sending the same frames in the
// same run.
//
// Both sides serve the same client, a plain blocking socket loop in the benchmark's thread: it
// connects, sends STARTDT act, waits for STARTDT con, then reads the stream, checks every N(S)
// and acknowledges with an S-frame after every w I-frames. One iteration receives k_frames
// I-frames of spontaneous data (after k_warm_up, the first of which is compared with the
// hand-written frame); the figure "frames" is their rate, "cpu_us/frame" the CPU time of the
// whole process (client and server threads) per frame.
//
// ours: the engine xqtm_APDU driven by the house TCP transport: an xq_tcp_server whose accepted
// connection runs the engine in the shared connection loop, which is what a listening
// "canalTCP" of an "iec104" station starts (without "varlock" and "log_to" the channel adds
// nothing per frame; the station only makes the engine once per connection). Mode 0 (waits for
// STARTDT act), k 12, w 8. Its output data set is a double that, at every ask, hands one
// spontaneous ASDU's worth of values: 30 M_ME_NC_1 objects (short float with quality, no time
// tag, cause 3), so every I-frame is full (252 octets).
// baseline: a thread that accepts the connection, answers STARTDT act, then writes the same
// 252-octet frame (written here by hand, N(S) and N(R) set for each frame) with one send per
// frame as fast as the window k lets it, reading the S-frames (see raw_serve).
// Both server sockets send each frame at once (TCP_NODELAY, as the transport sets it on every
// socket it opens); the client sets it too for its S-frames.
//
// Argument 1: the client acknowledges every TCP segment at once (TCP_QUICKACK); argument 0: it
// leaves that to the kernel's delayed acknowledgement, as an ordinary client does (a sender
// with Nagle's algorithm on would be held to the delayed-acknowledgement time per window).
//
// The ratio the shared reporter prints is time per iteration (ours / baseline, above 1: ours is
// slower); the rate ratios (above 1: the first is faster), each from the medians of the
// reported runs, are printed at the end. Run with --benchmark_repetitions=3 or more: the rates
// on loopback depend on how the threads are scheduled.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"
#include "testkit/tcp_peer.h"
#include "iec60870/iec_types.h"
#include "iec60870/xqtm_apdu.h"

using xqKIT::xq_byte_order;

namespace {

constexpr int k_frames = 1000;        // I-frames per iteration
constexpr int k_frames_delayed = 1000;  // the same with the client's delayed acknowledgements
constexpr int k_warm_up = 200;       // I-frames received before the timed loop
constexpr uint16_t k_window = 12;    // k
constexpr uint16_t k_ack_every = 8;  // w
constexpr int k_objects = 30;        // M_ME_NC_1 objects per ASDU (all a 253-octet APDU holds)
constexpr uint16_t k_common_address = 1;
constexpr uint32_t k_first_ioa = 1000;
constexpr int k_frame_len = 6 + 6 + k_objects * 8;  // 252

// Value i of every ASDU (exact in a float).
float object_value(int i) { return 0.5f * static_cast<float>(i) - 3.0f; }

// The I-frame both sides send, with N(S) and N(R) 0: APCI, then type 13 (M_ME_NC_1), SQ 0 and
// 30 objects, cause 3 (spontaneous) with originator 0, common address 1, then per object a
// 3-octet address, the IEEE 754 short float and the quality descriptor (0: good).
std::vector<uint8_t> frame_template() {
  std::vector<uint8_t> f(k_frame_len);
  uint8_t* p = f.data();
  const uint8_t head[12] = {0x68, static_cast<uint8_t>(k_frame_len - 2), 0, 0, 0, 0,
                            13,   k_objects,                          3, 0, 1, 0};
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  for (int i = 0; i < k_objects; ++i) {
    const uint32_t ioa = k_first_ioa + static_cast<uint32_t>(i);
    p[0] = static_cast<uint8_t>(ioa & 0xFF);
    p[1] = static_cast<uint8_t>((ioa >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>((ioa >> 16) & 0xFF);
    xq_byte_order.set_f32_le(object_value(i), p + 3);
    p[7] = 0;
    p += 8;
  }
  return f;
}

using tm_test::free_port;

sockaddr_in loopback(int port) { return tm_test::loopback("127.0.0.1", port); }

bool send_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t w = send(fd, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

std::string hex_text(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return s;
}

// ---- The client (benchmark thread) -------------------------------------------------------------

class iec_client {
public:
  // quick_ack: acknowledge every TCP segment at once (TCP_QUICKACK, renewed after every read)
  // instead of the kernel's delayed acknowledgement.
  explicit iec_client(bool quick_ack) : buf_(65536), quick_ack_(quick_ack) {}
  ~iec_client() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects (retrying for up to 3 s while the server comes up), starts data transfer and waits
  // for STARTDT con. False with error set on failure.
  bool open(int port) {
    const sockaddr_in a = loopback(port);
    for (int attempt = 0; attempt < 300 && fd_ < 0; ++attempt) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail("socket");
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
        break;
      }
      close(fd);
      usleep(10000);
    }
    if (fd_ < 0) return fail("cannot connect");
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint8_t startdt_act[6] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
    if (!send_all(fd_, startdt_act, sizeof startdt_act)) return fail("STARTDT act not sent");
    started_ = false;
    while (!started_) {
      if (!read_some()) return false;
    }
    return true;
  }

  // Reads until `count` more spontaneous-data I-frames have arrived.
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
    if (have_ == buf_.size()) return fail("receive buffer full");
    ssize_t n;
    do {
      n = recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return fail("connection closed by the station");
    if (quick_ack_) {
      const int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    have_ += static_cast<size_t>(n);
    size_t pos = 0;
    while (have_ - pos >= 2) {
      const uint8_t* f = buf_.data() + pos;
      if (f[0] != 0x68 || f[1] < 4) return fail("bad frame start: " + hex_text(f, 2));
      const size_t len = static_cast<size_t>(f[1]) + 2;
      if (have_ - pos < len) break;
      if (!handle(f, len)) return false;
      pos += len;
    }
    if (pos > 0) {
      std::memmove(buf_.data(), buf_.data() + pos, have_ - pos);
      have_ -= pos;
    }
    return true;
  }

  bool handle(const uint8_t* f, size_t len) {
    const uint8_t c0 = f[2];
    if ((c0 & 0x01) == 0) {  // I-frame
      const uint16_t ns = static_cast<uint16_t>(xq_byte_order.get_u16_le(f + 2) >> 1);
      if (ns != receive_number_) {
        return fail("N(S) " + std::to_string(ns) + ", expected " +
                    std::to_string(receive_number_));
      }
      receive_number_ = static_cast<uint16_t>((receive_number_ + 1) & 0x7FFF);
      if (len > 6 && f[6] == 13) {
        if (first_data_.empty()) first_data_.assign(f, f + len);
        ++data_frames_;
      }
      if (++unacked_ >= k_ack_every) {
        unacked_ = 0;
        uint8_t s[6] = {0x68, 0x04, 0x01, 0x00, 0, 0};
        xq_byte_order.set_u16_le(static_cast<uint16_t>(receive_number_ << 1), s + 4);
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

// Checks the station's first data frame against the hand-written one (apart from N(S), N(R)),
// so that both sides are known to carry the same bytes.
bool same_frame(const iec_client& c, const std::vector<uint8_t>& expected, std::string& error) {
  const std::vector<uint8_t>& got = c.first_data();
  if (got.size() == expected.size() && got[0] == expected[0] && got[1] == expected[1] &&
      std::memcmp(got.data() + 6, expected.data() + 6, expected.size() - 6) == 0)
    return true;
  error = "unexpected data frame: " + hex_text(got.data(), got.size());
  return false;
}

// The rates of both sides, for the rate ratio printed at exit: per side the median of its
// reported runs (those with the most iterations: the repetitions, not the estimation runs).
struct rate_runs {
  std::vector<std::pair<int64_t, double>> runs;  // iterations, frames per second
  void add(int64_t iterations, double rate) { runs.emplace_back(iterations, rate); }
  double median(size_t& count) const {
    int64_t most = 0;
    for (const auto& r : runs) most = std::max(most, r.first);
    std::vector<double> v;
    for (const auto& r : runs) {
      if (r.first == most) v.push_back(r.second);
    }
    count = v.size();
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

struct rate_table {
  rate_runs ours, baseline, ours_delayed, baseline_delayed;
  ~rate_table() {
    print("I-frame rate ratio, client with quick acknowledgements", ours, baseline);
    print("I-frame rate ratio, client with delayed acknowledgements", ours_delayed,
          baseline_delayed);
  }
  static void print(const char* what, const rate_runs& a, const rate_runs& b) {
    size_t na = 0, nb = 0;
    const double ma = a.median(na), mb = b.median(nb);
    if (ma <= 0 || mb <= 0) return;
    std::printf("%s: %.3f  (median %.0f / %.0f frames/s over %zu / %zu runs)\n", what, ma / mb,
                ma, mb, na, nb);
  }
};
rate_table rates;

// CPU time of the whole process (every thread: client, station, transport), in microseconds.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Frames per second of the timed loop that began at from.
double measured_rate(std::chrono::steady_clock::time_point from, benchmark::IterationCount n) {
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  return s > 0 ? static_cast<double>(n) / s : 0;
}

// ---- Ours --------------------------------------------------------------------------------------

// The output data set: every ask finds one ASDU's worth of spontaneous values of common address
// 1 (when the previous one has been taken).
class spont_out : public xqtm_iec_out {
public:
  void request(uint16_t, const void*, iec_out_data&) override {}
  void spontaneous(iec_out_data& out) override {
    auto& groups = out.asdus[k_common_address];
    for (const auto& g : groups) {
      if (!g.second.values.empty()) return;  // still some left over from the last ask
    }
    groups.clear();
    iec_out_group group;
    group.kind = static_cast<uint8_t>(iec_kind::short_float);
    group.cause = 3;
    for (int i = 0; i < k_objects; ++i) {
      iec_value_item v;
      v.ioa = k_first_ioa + static_cast<uint32_t>(i);
      v.value.value = object_value(i);
      group.values.push_back(v);
    }
    groups.emplace(group.kind, std::move(group));
  }
  bool client_connect(const std::string&) override { return true; }
  void client_leave(const std::string&) override {}
  uint16_t select(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  uint16_t execute(const std::string&, uint16_t, const iec_value_item&, int) override {
    return 0;
  }
  int set_clock(int64_t) override { return 0; }
  void link_state(const std::string&, int) override {}
  void set_default_transfer(int) override {}
  bool any_transfer() override { return true; }
};

// Makes the controlled station's engine for the accepted connection, as the "iec104" station
// does: its own copy of the parameter blocks, the peer as the client name.
class station_factory : public xqKIT::xq_buf_parser_factory {
public:
  explicit station_factory(spont_out& out) {
    asdu_.asdu_len = 2;
    asdu_.cause_len = 2;
    asdu_.ioa_len = 3;
    asdu_.out_asdus[k_common_address];
    asdu_.out = &out;
    apdu_.mode = 0;
    apdu_.k = k_window;
    apdu_.w = k_ack_every;
  }
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal*, const std::string& peer) override {
    iec_asdu_params block = asdu_;
    block.client = peer;
    return new xqtm_APDU(block, apdu_);
  }
  std::string name() override { return "iec104_bench"; }

private:
  iec_asdu_params asdu_;
  iec_apdu_params apdu_;
};

// What the client of one benchmark run receives and how fast: the warm-up frames (the first
// compared with the hand-written frame), then k_frames I-frames per iteration.
struct measurement {
  std::string error;
  double rate = 0;
  double cpu_per_frame = 0;  // process CPU microseconds per received I-frame
  long frames = 0;

  void receive(benchmark::State& state, int port, const std::vector<uint8_t>& expected,
               bool quick) {
    frames = quick ? k_frames : k_frames_delayed;
    iec_client client(quick);
    if (!client.open(port) || !client.receive(k_warm_up)) {
      error = client.error();
      return;
    }
    if (!same_frame(client, expected, error)) return;
    const auto from = std::chrono::steady_clock::now();
    const double cpu_from = process_cpu_us();
    for (auto _ : state) {
      if (!client.receive(frames)) {
        error = client.error();
        break;
      }
    }
    rate = measured_rate(from, state.iterations() * frames);
    cpu_per_frame =
        (process_cpu_us() - cpu_from) / static_cast<double>(state.iterations() * frames);
  }

  void report(benchmark::State& state, rate_runs& runs) const {
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.counters["frames"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * frames * k_frame_len);
    state.counters["cpu_us/frame"] = cpu_per_frame;
    runs.add(state.iterations(), rate);
  }
};

void iec104_ours(benchmark::State& state) {
  const std::vector<uint8_t> expected = frame_template();
  spont_out out;
  station_factory factory(out);
  xqKIT::xq_thread_registry threads(10);
  xqKIT::xq_tcp_server server(threads);
  xqKIT::xq_tcp_params sp;
  sp.factory = &factory;
  sp.address = "127.0.0.1";
  sp.port = free_port();
  server.start(sp);
  const bool quick = state.range(0) != 0;
  measurement m;
  m.receive(state, sp.port, expected, quick);  // the client closes: the connection ends
  server.stop();
  threads.wait(0, 30000);
  m.report(state, quick ? rates.ours : rates.ours_delayed);
}

// ---- Baseline ----------------------------------------------------------------------------------

struct raw_station {
  int listener = -1;
  std::vector<uint8_t> frame;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

// Takes the S-frames read into in (have of size bytes): acked becomes the last N(R); an
// incomplete frame stays in front. Bytes that cannot be a frame are dropped.
void take_acks(uint8_t* in, size_t size, size_t& have, uint16_t& acked) {
  size_t pos = 0;
  while (pos + 6 <= have) {
    const size_t len = static_cast<size_t>(in[pos + 1]) + 2;
    if (in[pos] != 0x68 || len < 6) {
      have = 0;
      return;
    }
    if (pos + len > have) break;
    if ((in[pos + 2] & 0x03) == 0x01)
      acked = static_cast<uint16_t>(xq_byte_order.get_u16_le(in + pos + 4) >> 1);
    pos += len;
  }
  std::memmove(in, in + pos, have - pos);
  have -= pos;
  if (have == size) have = 0;
}

// Serves one connection: STARTDT con, then the frames within the window k, one send per frame;
// with a full window a blocking read of the S-frames, with w or more frames out a read that
// does not wait.
void raw_serve(int fd, std::vector<uint8_t>& frame) {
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
      if (out < k_ack_every) break;
      const bool full = out >= k_window;
      const ssize_t n = recv(fd, in + have, sizeof in - have, full ? 0 : MSG_DONTWAIT);
      if (n < 0 && !full && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      take_acks(in, sizeof in, have, acked);
      if (!full) break;
    }
    xq_byte_order.set_u16_le(static_cast<uint16_t>(send_number << 1), frame.data() + 2);
    xq_byte_order.set_u16_le(0, frame.data() + 4);
    if (!send_all(fd, frame.data(), frame.size())) return;
    send_number = static_cast<uint16_t>((send_number + 1) & 0x7FFF);
  }
}

void* raw_thread(void* arg) {
  auto* s = static_cast<raw_station*>(arg);
  while (!s->stop) {
    pollfd p{s->listener, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const int fd = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    raw_serve(fd, s->frame);
    close(fd);
  }
  s->done = true;
  return nullptr;
}

void iec104_baseline(benchmark::State& state) {
  const bool quick = state.range(0) != 0;
  raw_station s;
  s.frame = frame_template();
  s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int port = free_port();
  sockaddr_in a = loopback(port);
  if (bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s.listener, 5) != 0) {
    state.SkipWithError("cannot listen");
    close(s.listener);
    return;
  }
  xqKIT::xq_thread_registry threads(10);
  if (!threads.start(&raw_thread, &s)) {
    state.SkipWithError("no thread");
    close(s.listener);
    return;
  }
  measurement m;
  m.receive(state, port, s.frame, quick);
  s.stop = true;
  while (!s.done) usleep(1000);
  close(s.listener);
  m.report(state, quick ? rates.baseline : rates.baseline_delayed);
}

}  // namespace

// Argument: 1 the client acknowledges TCP segments at once, 0 it leaves them to the kernel's
// delayed acknowledgement.
BENCHMARK(iec104_ours)
    ->Name("iec104_loopback/ours")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(iec104_baseline)
    ->Name("iec104_loopback/baseline")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
