// Echo frames per second and bytes per second through the TCP transports over loopback, against
// a plain blocking-socket loop doing the same work in the same run.
//
// One iteration: connect, send a frame, wait until the whole frame came back, 1000 times, close.
// Ours: an xq_tcp_server whose connections run an echo parser, and an xq_tcp_client without an
// own thread (so it runs in the benchmark's thread) whose parser sends the next frame as soon as
// the echo of the previous one is complete. Baseline: a listening thread that echoes with
// blocking recv/send, and a blocking client in the benchmark's thread. Neither side logs.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"
#include "testkit/tcp_peer.h"

using namespace xqKIT;

namespace {

constexpr int k_frames = 1000;

using tm_test::free_port;

sockaddr_in loopback(int port) { return tm_test::loopback("127.0.0.1", port); }

// ---- Ours -----------------------------------------------------------------------------------
// Sends back whatever arrives.
class echo_parser : public xq_buf_parser {
public:
  uint8_t* recv_buf() override { return buf_; }
  int recv_space() override { return sizeof buf_; }
  int process(int n) override {
    len_ = n;
    return xq_pass_continue;
  }
  uint8_t* send_buf() override { return buf_; }
  int send_len() override { return len_; }
  void sent() override { len_ = 0; }
  int timeout_ms() override { return 1000; }

private:
  uint8_t buf_[65536];
  int len_ = 0;
};

class echo_factory : public xq_buf_parser_factory {
public:
  xq_buf_parser* create_parser(i_canal*, const std::string&) override { return new echo_parser; }
};

// Sends a frame, waits for its whole echo, sends the next; ends the connection after the last.
class ping_parser : public xq_buf_parser {
public:
  ping_parser(int size, int frames)
      : frame_(static_cast<size_t>(size), 'f'), in_(frame_.size()), left_(frames) {}
  uint8_t* recv_buf() override { return in_.data() + got_; }
  int recv_space() override { return static_cast<int>(in_.size()) - got_; }
  int process(int n) override {
    if (!started_) {
      started_ = true;
      pending_ = true;
      return xq_pass_continue;
    }
    got_ += n;
    if (got_ < static_cast<int>(frame_.size())) return xq_pass_continue;
    got_ = 0;
    if (--left_ == 0) return xq_pass_end;
    pending_ = true;
    return xq_pass_continue;
  }
  uint8_t* send_buf() override { return reinterpret_cast<uint8_t*>(&frame_[0]); }
  int send_len() override { return pending_ ? static_cast<int>(frame_.size()) : 0; }
  void sent() override { pending_ = false; }
  // Polls until the first frame is out, then waits for the echoes.
  int timeout_ms() override { return started_ ? 1000 : 0; }
  int left() const { return left_; }

private:
  std::string frame_;
  std::vector<uint8_t> in_;
  int got_ = 0;
  int left_;
  bool started_ = false;
  bool pending_ = false;
};

class ping_factory : public xq_buf_parser_factory {
public:
  ping_factory(int size) : size_(size) {}
  xq_buf_parser* create_parser(i_canal*, const std::string&) override {
    return new ping_parser(size_, k_frames);
  }

private:
  int size_;
};

void tcp_echo_ours(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  xq_thread_registry threads(10);
  echo_factory echo;
  ping_factory ping(size);
  xq_tcp_server server(threads);
  xq_tcp_params sp;
  sp.factory = &echo;
  sp.address = "127.0.0.1";
  sp.port = free_port();
  server.start(sp);
  usleep(200000);  // the listening thread binds

  xq_tcp_params cp = sp;
  cp.factory = &ping;
  cp.own_thread = 0;
  for (auto _ : state) {
    xq_tcp_client client(threads);
    client.start(cp);  // one connection in this thread: 1000 round trips, then it ends
  }
  server.stop();
  threads.wait(0, 30000);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_frames,
                                                benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * k_frames * size);
}

// ---- Baseline --------------------------------------------------------------------------------
struct baseline_server {
  int listener = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

void* baseline_thread(void* arg) {
  auto* s = static_cast<baseline_server*>(arg);
  std::vector<char> buf(65536);
  while (!s->stop) {
    pollfd p{s->listener, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const int fd = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        const ssize_t w = send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    close(fd);
  }
  s->done = true;
  return nullptr;
}

void tcp_echo_baseline(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  baseline_server s;
  s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(free_port());
  if (bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s.listener, 5) != 0) {
    state.SkipWithError("cannot listen");
    close(s.listener);
    return;
  }
  xq_thread_registry threads(10);
  threads.start(&baseline_thread, &s);

  std::string frame(static_cast<size_t>(size), 'f');
  std::vector<char> in(frame.size());
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("cannot connect");
      close(fd);
      break;
    }
    for (int i = 0; i < k_frames; ++i) {
      if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        break;
      size_t got = 0;
      while (got < frame.size()) {
        const ssize_t n = recv(fd, in.data() + got, in.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    close(fd);
  }
  s.stop = true;
  while (!s.done) usleep(1000);
  close(s.listener);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_frames,
                                                benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * k_frames * size);
}

}  // namespace

BENCHMARK(tcp_echo_ours)
    ->Name("tcp_echo_64/ours")
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tcp_echo_baseline)
    ->Name("tcp_echo_64/baseline")
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tcp_echo_ours)
    ->Name("tcp_echo_4096/ours")
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tcp_echo_baseline)
    ->Name("tcp_echo_4096/baseline")
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
