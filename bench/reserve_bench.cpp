// The main/standby link on loopback: how many value changes per second it carries from the
// main's news to the standby's signal records, and how long the standby takes to work once its
// main is gone.
//
// The nodes are real: a tm_buff loaded from one generated configuration (k_signals plain
// measurements, precision 2, calct 100), its own redundancy controller tm_reserve_server
// (main: role 1, standby: role 2, RES_TIME_OUT k_takeover_ms) and its own files (conf.xml and
// conf_back.xml with the same text in two folders, so the standby never restarts). The process
// clock is a seam that follows the platform clocks and refuses (and counts, "clock_sets") every
// setting of the system clock; the nodes share one clock, so no correction is due anyway.
// The program's main log goes to a file of the installation; its error lines are watched.
//
// reserve_transfer: value changes per second, once the standby follows the main.
// ours: main and standby in this process, linked directly. One iteration puts a burst of rounds
// (k_rounds_default, or RESERVE_BENCH_ROUNDS) into the main's buffer at once: per round one
// tm_queue::put_values list of k_signals tUPD items, a new value for every signal, the round's
// own time (1 ms after the last round's). The feed never waits: the main's calculation takes the
// values, its NEWS thread hands the processed ones to the link's watcher queue, the main's handler
// sends them as "sData", the standby writes them into its records. The iteration ends when every
// record of the standby holds the last round (values are whole numbers plus 0.25, so they
// travel exactly); the figure is the changes put over that time. A burst during which the main
// log got an error line (a link that dropped: the next link's snapshot would still bring the
// last values, but not the changes before them) is an error, not a figure.
// baseline: the same "sData" messages, byte for byte and in the same sizes, over a raw socket
// pair on loopback: a sender thread writes one message, waits for the 17-byte "sOK" answer and
// writes the next, as the main's handler does; the receiver (the benchmark's thread) reads into
// a 64 KB buffer, takes the body length with the wire codec, walks the entries with
// res_entry_get / res_entry_value and answers "sOK". The messages are recorded in the
// baseline's set-up: a pair like ours whose standby is linked through a forwarding relay that
// keeps the main's "sData" messages of one burst of the same size (only the recording passes
// the relay; the timed runs of both sides do not).
//
// reserve_takeover: the time from the main's "kill" to the standby's first calculation cycle in
// work mode (tm_buff::first_cycle_done, mode 0), one switch-over per iteration; printed with its
// median minus RES_TIME_OUT (the part the code adds) and the medians of the phases seen from the
// standby (link end seen: state 4; buffer stopped for the take-over; started in work mode;
// first cycle). The standby's first-cycle flag is cleared while it waits (no calculation thread
// runs then), so the flag of an earlier work period does not count.
// in_process: the standby reaches the main (in this process) through the relay; the "kill"
// resets both of the relay's sockets (SO_LINGER 0) and closes its listening socket, so the
// standby's reconnect attempts are refused as by a dead host. The main keeps working (its link
// had sent "sStop"). After the take-over the relay listens again, the standby links anew, the
// main sends it back to wait mode, one round of new values is carried, and the next switch-over
// follows. The values the standby holds after its take-over are compared with the last round
// carried ("values_lost").
// killed_process: the main is the built program tm_server in the console mode in a sandboxed
// installation of its own, killed with SIGKILL and started again for the next switch-over; the
// standby in this process knows the main's messages arrive when a signal that only a working
// main changes (k_clock_signal) moves.
//
// Figures: the shared reporter prints the time ratio of reserve_transfer (ours / baseline, above
// 1: ours is slower); the change rates with their ratio, and the take-over figures, are printed
// at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_install.h"
#include "core/tm_config_load.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "redundancy/tm_reserve_server.h"
#include "redundancy/tm_reserve_wire.h"
#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "signals/tm_sig.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace {

constexpr int k_signals = 10000;        // signals of the generated configuration
constexpr int k_rounds_default = 100;   // rounds of changes per transfer burst
constexpr int k_transfer_iterations = 5;
constexpr int k_takeover_ms = 200;      // RES_TIME_OUT of both nodes
constexpr int k_switch_overs = 15;      // take-over iterations
constexpr int k_precision = 2;
constexpr const char* k_ok_message = "cmd=sOK\r\nsz=0\r\n\r\n";  // 17 bytes

// The rounds per transfer burst: RESERVE_BENCH_ROUNDS when it is a number from 1 to 5000, else
// the default.
int rounds_per_burst() {
  static const int rounds = [] {
    const char* text = std::getenv("RESERVE_BENCH_ROUNDS");
    if (text == nullptr) return k_rounds_default;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && n >= 1 && n <= 5000 ? static_cast<int>(n)
                                                              : k_rounds_default;
  }();
  return rounds;
}

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A record read while the standby's link thread may write it: one 8-byte load.
double read_value(const tm_sig* s) {
  double v;
  __atomic_load(&s->current.value, &v, __ATOMIC_RELAXED);
  return v;
}

// ---- The process clock -------------------------------------------------------------------

// The platform clocks, with the setting of the system clock refused and counted.
class pass_clock : public xqKIT::i_clock {
public:
  int64_t time_ms() override {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  }
  int64_t tick() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
  bool set_system(int64_t) override {
    sets.fetch_add(1);
    return false;
  }
  std::atomic<int> sets{0};
};

// ---- The application of a node -----------------------------------------------------------

class node_app : public i_restart {
public:
  explicit node_app(int role) : role_(role) {}
  void restart() override { restarts.fetch_add(1); }
  int end_application() override { return 0; }
  int standby_refusal(std::string& text) override {
    if (role_ != 2) return 1;
    text = "standby";
    return 0;
  }
  int reserve_mode() override { return role_; }
  void request_db_reset() override {}
  std::atomic<int> restarts{0};

private:
  int role_;
};

// The signal a main in another process changes every second (the seconds of the day by its
// clock) and a node that works as the standby keeps as it is: when it moves on the standby, the
// main's data messages arrive.
constexpr const char* k_clock_signal = "Z_T";

// The generated configuration: plain measurements, 100 per volume; with_clock: also the signal
// k_clock_signal.
std::string conf_xml(int signals, bool with_clock = false) {
  return tm_bench::conf_pairs_xml(
      signals, false,
      with_clock ? "<ref tp=\"vol\" a=\"1\" var=\"Z\"><ref tp=\"sig\" a=\"1\" var=\"T\" "
                   "sigtp=\"2\" sigpr=\"1\"><exp>switch(_RESERVE, (_HOUR*3600 + _MIN*60 + _SEC), "
                   "old())</exp></ref></ref>\n"
                 : "");
}

// ---- Sockets -------------------------------------------------------------------------------

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void no_delay(int fd) {
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1:port (0: any free port); -1 on failure.
int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int free_port() {
  const int fd = listen_on(0);
  if (fd < 0) return -1;
  const int port = bound_port(fd);
  close(fd);
  return port;
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Closes with a reset instead of the orderly end.
void close_reset(int fd) {
  if (fd < 0) return;
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// ---- The relay -----------------------------------------------------------------------------

// Forwards one connection at a time from its own port to the main's, on its own thread; can
// vanish at once (kill: both sockets reset, no more listening) and come back (up). Keeps, while
// asked to, the main's "sData" messages it forwards (header and body, whole).
class relay {
public:
  ~relay() { stop(); }

  bool start(int upstream, std::string& error) {
    upstream_ = upstream;
    listener_ = listen_on(0);
    if (listener_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = "relay: no listening socket";
      return false;
    }
    port_ = bound_port(listener_);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  int port() const { return port_; }
  // The monotonic time at which the sockets were closed.
  int64_t kill() { return command(cmd_kill); }
  void up() { (void)command(cmd_up); }
  void stop() {
    if (!thread_.joinable()) return;
    (void)command(cmd_quit);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }
  void capture(bool on) {
    std::lock_guard<std::mutex> g(capture_lock_);
    capturing_ = on;
  }
  std::vector<std::string> take_captured() {
    std::lock_guard<std::mutex> g(capture_lock_);
    std::vector<std::string> out;
    out.swap(captured_);
    return out;
  }

private:
  enum : int { cmd_none = 0, cmd_kill = 1, cmd_up = 2, cmd_quit = 3 };

  int64_t command(int c) {
    std::unique_lock<std::mutex> l(command_lock_);
    command_ = c;
    done_ = false;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    done_cv_.wait(l, [this] { return done_; });
    return result_;
  }

  void close_pair(bool reset) {
    if (reset) {
      close_reset(down_);
      close_reset(up_);
    } else {
      if (down_ >= 0) close(down_);
      if (up_ >= 0) close(up_);
    }
    down_ = up_ = -1;
    head_.clear();
    left_ = 0;
    keeping_ = -1;
  }

  // One command of the benchmark; false when the thread ends.
  bool serve_command() {
    char sink[64];
    while (read(wake_[0], sink, sizeof sink) > 0) {
    }
    std::lock_guard<std::mutex> l(command_lock_);
    if (command_ == cmd_none) return true;
    const int c = command_;
    command_ = cmd_none;
    bool go_on = true;
    if (c == cmd_kill) {
      result_ = mono_ns();
      close_pair(true);
      if (listener_ >= 0) close(listener_);
      listener_ = -1;
    } else if (c == cmd_up) {
      if (listener_ < 0) listener_ = listen_on(port_);
    } else {
      close_pair(false);
      if (listener_ >= 0) close(listener_);
      listener_ = -1;
      go_on = false;
    }
    done_ = true;
    done_cv_.notify_all();
    return go_on;
  }

  // The main's bytes towards the standby: message boundaries from the headers, the "sData"
  // messages kept while capturing.
  void split(const char* p, size_t n) {
    std::lock_guard<std::mutex> g(capture_lock_);
    while (n > 0) {
      if (left_ > 0) {
        const size_t take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
        if (keeping_ >= 0) captured_[static_cast<size_t>(keeping_)].append(p, take);
        left_ -= static_cast<int64_t>(take);
        p += take;
        n -= take;
        if (left_ == 0) keeping_ = -1;
        continue;
      }
      head_.push_back(*p++);
      --n;
      const size_t h = head_.size();
      if (h < 4 || std::memcmp(head_.data() + h - 4, res_header_end, 4) != 0) continue;
      xqKIT::xq_str_map map;
      res_header_parse(head_.substr(0, h - 4), map);
      int64_t size = 0;
      if (!res_body_size(map, res_body_max, size)) size = 0;
      const auto cmd = map.find("cmd");
      if (capturing_ && cmd != map.end() && cmd->second == "sData") {
        captured_.push_back(head_);
        captured_.back().reserve(head_.size() + static_cast<size_t>(size));
        keeping_ = size > 0 ? static_cast<long>(captured_.size() - 1) : -1;
      }
      left_ = size;
      head_.clear();
    }
  }

  // Reads from one side and writes to the other; false when the side ended.
  bool forward(int from, int to, bool split_it) {
    const ssize_t k = recv(from, buf_.data(), buf_.size(), 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (k <= 0) return false;
    if (split_it) split(buf_.data(), static_cast<size_t>(k));
    return send_all(to, buf_.data(), static_cast<size_t>(k));
  }

  void run() {
    buf_.resize(256 * 1024);
    for (;;) {
      pollfd fds[4];
      int n = 0;
      fds[n++] = pollfd{wake_[0], POLLIN, 0};
      const int at_listener = listener_ >= 0 ? n : -1;
      if (listener_ >= 0) fds[n++] = pollfd{listener_, POLLIN, 0};
      const int at_pair = down_ >= 0 ? n : -1;
      if (down_ >= 0) {
        fds[n++] = pollfd{down_, POLLIN, 0};
        fds[n++] = pollfd{up_, POLLIN, 0};
      }
      if (poll(fds, static_cast<nfds_t>(n), 100) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        if (!serve_command()) return;
        continue;  // the sockets may have changed
      }
      if (at_pair >= 0) {
        const short events = POLLIN | POLLHUP | POLLERR;
        bool alive = true;
        if ((fds[at_pair].revents & events) != 0) alive = forward(down_, up_, false);
        if (alive && (fds[at_pair + 1].revents & events) != 0) alive = forward(up_, down_, true);
        if (!alive) close_pair(false);
      }
      if (at_listener >= 0 && (fds[at_listener].revents & POLLIN) != 0) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (down_ >= 0) {
          close(fd);  // one link at a time
          continue;
        }
        const int upstream = connect_to(upstream_);
        if (upstream < 0) {
          close(fd);
          continue;
        }
        no_delay(fd);
        down_ = fd;
        up_ = upstream;
      }
    }
  }

  int upstream_ = 0;
  int port_ = 0;
  int listener_ = -1;
  int down_ = -1;  // from the standby
  int up_ = -1;    // to the main
  int wake_[2] = {-1, -1};
  std::vector<char> buf_;
  std::thread thread_;

  std::mutex command_lock_;
  std::condition_variable done_cv_;
  int command_ = cmd_none;
  bool done_ = false;
  int64_t result_ = 0;

  std::mutex capture_lock_;
  bool capturing_ = false;
  std::vector<std::string> captured_;
  std::string head_;
  int64_t left_ = 0;
  long keeping_ = -1;
};

// ---- The main log ---------------------------------------------------------------------------

// Keeps the error lines of the program's main log (where the link's transports and handlers
// report a closed link), so that a burst whose link dropped is not counted.
class error_lines : public xqKIT::i_log_view {
public:
  void line(const std::string& text) override {
    if (text.find(" | ERR | ") == std::string::npos) return;
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(text);
  }
  void closed() override {}
  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_.size();
  }
  // The first error line from index from on; empty when there is none.
  std::string first_since(size_t from) {
    std::lock_guard<std::mutex> g(lock_);
    if (from >= lines_.size()) return std::string();
    std::string text = lines_[from];
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// ---- The pair ------------------------------------------------------------------------------

struct node {
  explicit node(int role) : app(role) {}
  bool running() { return !buff->is_stopped(); }
  void close() {
    if (ctrl) ctrl->stop();
    group.wait(0, 60000);
    ctrl.reset();
    if (buff) buff->stop();
    buff.reset();
  }

  node_app app;
  xqKIT::xq_thread_registry group{50};
  std::unique_ptr<tm_buff> buff;
  std::unique_ptr<tm_reserve_server> ctrl;
  std::vector<tm_sig*> sigs;  // the generated signals, in the same order on both nodes
};

class pair_world {
public:
  pair_world() : main(1), standby(2) {}
  ~pair_world() { close(); }
  pair_world(const pair_world&) = delete;
  pair_world& operator=(const pair_world&) = delete;

  // How the standby reaches its main.
  enum main_kind { direct, through_relay, other_process };

  // The two nodes linked and settled (the standby follows; one round carried when the main is
  // in this process). direct: the standby connects to the main's port; through_relay: to the
  // relay in front of it; other_process: only the standby lives here and connects to port, where
  // a main runs as a program of its own (its configuration text: conf_xml(k_signals, true)).
  bool open(main_kind kind, std::string& error, int port = 0) {
    kind_ = kind;
    install_.reset(new tm_bench::install);
    previous_clock_ = xqKIT::xq_clock_use(&clock_);
    clock_installed_ = true;
    xqKIT::xq_log& log = xqKIT::xq_log_main();
    if (log.open(install_->dir.path() + "main.log", 50000000, 0)) {
      log_name_ = log.file_name();
      xqKIT::xq_log_view_attach(log_name_, &errors);
    }
    const std::string text = conf_xml(k_signals, kind == other_process);
    if (!load(standby, "res/", text, error)) return false;
    if (kind == other_process) {
      clock_sig_ = standby.buff->find_sig(k_clock_signal);
      if (clock_sig_ == nullptr) {
        error = std::string("the standby has no ") + k_clock_signal;
        return false;
      }
    }
    if (kind != other_process && !load(main, "main/", text, error)) return false;
    node& named = kind == other_process ? standby : main;
    for (const auto& kv : named.buff->signals()) {
      tm_sig* s = kv.second;
      if (!s->ident.empty() && s->ident[0] == 'V') named.sigs.push_back(s);
    }
    std::sort(named.sigs.begin(), named.sigs.end(),
              [](const tm_sig* a, const tm_sig* b) { return a->ident < b->ident; });
    if (named.sigs.size() != static_cast<size_t>(k_signals)) {
      error = "the configuration gave " + std::to_string(named.sigs.size()) + " signals";
      return false;
    }
    if (kind != other_process) {
      for (tm_sig* s : main.sigs) {
        tm_sig* t = standby.buff->find_sig(s->ident);
        if (t == nullptr) {
          error = "the standby has no " + s->ident;
          return false;
        }
        standby.sigs.push_back(t);
      }
    }

    int standby_port = port;
    if (kind != other_process) {
      const int main_port = free_port();
      if (!start(main, 1, main_port, error)) return false;
      standby_port = main_port;
      if (kind == through_relay) {
        if (!link.start(main_port, error)) return false;
        relay_started_ = true;
        standby_port = link.port();
      }
    }
    if (!start(standby, 2, standby_port, error)) return false;
    return settle(60000, error);
  }

  void close() {
    standby.close();
    main.close();
    if (relay_started_) link.stop();
    relay_started_ = false;
    if (!log_name_.empty()) {
      xqKIT::xq_log_view_detach(log_name_, &errors);
      xqKIT::xq_log_main().close();
      log_name_.clear();
    }
    if (clock_installed_) xqKIT::xq_clock_use(previous_clock_);
    clock_installed_ = false;
    install_.reset();
  }

  // The standby follows: it waits, the main works with the link up; then, with the main in this
  // process, one round of new values is carried.
  bool settle(int timeout_ms, std::string& error) {
    const int64_t until = mono_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    const double clock_before = clock_sig_ != nullptr ? read_value(clock_sig_) : 0;
    for (;;) {
      // The main in another process: its data messages arrive (so it has sent "sStop").
      const bool main_ok =
          kind_ == other_process
              ? read_value(clock_sig_) != clock_before
              : main.running() && main.buff->mode == 0 && main.buff->link_state() == 2;
      if (main_ok && standby.running() && standby.buff->mode == 1 && standby.ctrl->state() == 3)
        break;
      if (mono_ns() > until) {
        error = "the standby did not follow the main (standby state " +
                std::to_string(standby.ctrl->state()) + ", mode " +
                std::to_string(standby.buff->mode) + ")";
        if (kind_ != other_process) {
          error += " (main state " + std::to_string(main.ctrl->state()) + ", link " +
                   std::to_string(main.buff->link_state()) + ")";
        }
        return false;
      }
      pause_ms(5);
    }
    pause_ms(300);  // the standby's switch to wait mode has returned
    if (kind_ == other_process) return true;
    std::vector<tm_upd_list> lists;
    make_rounds(1, lists);
    put(lists);
    return arrived(timeout_ms, error);
  }

  // Rounds of changes: every signal of the main gets the next value. Each round has a time of
  // its own (1 ms after the one before), as changes that a component reports one after the
  // other: the engine keeps them apart (inputs of one signal with the same time would merge into
  // its pending record and only the newest would travel).
  void make_rounds(int rounds, std::vector<tm_upd_list>& lists) {
    lists.resize(static_cast<size_t>(rounds));
    const int64_t now = xqKIT::xq_time_ms();
    if (now > time_) time_ = now;
    for (tm_upd_list& list : lists) {
      next_ += 1.0;
      ++time_;
      for (tm_sig* s : main.sigs) list.push_back(tUPD{s, muDS{next_ + 0.25, 0, 0, time_}});
    }
  }
  void put(std::vector<tm_upd_list>& lists) {
    for (tm_upd_list& list : lists) main.buff->put_values(list);
  }
  // The last value put: in every record of the standby.
  double last_value() const { return next_ + 0.25; }
  // Waits until every record of the standby holds the last round (a record that holds it keeps
  // it: no later value is on the way), walking the records once.
  bool arrived(int timeout_ms, std::string& error) {
    const double want = last_value();
    const int64_t until = mono_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    for (size_t i = 0; i < standby.sigs.size();) {
      if (read_value(standby.sigs[i]) == want) {
        ++i;
        continue;
      }
      if (mono_ns() > until) {
        error = "the standby's " + standby.sigs[i]->ident + " holds " +
                std::to_string(read_value(standby.sigs[i])) + ", not " + std::to_string(want);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

  int clock_sets() const { return clock_.sets.load(); }
  int restarts() const { return main.app.restarts.load() + standby.app.restarts.load(); }

  node main;
  node standby;
  relay link;
  error_lines errors;  // of the main log while the pair is open

private:
  bool load(node& n, const std::string& folder, const std::string& text, std::string& error) {
    const std::string dir = install_->dir.path() + folder;
    xqKIT::xq_dir_force(dir + "tmp/");
    xqKIT::xq_file_write_str(dir + "conf.xml", text, false);
    xqKIT::xq_file_write_str(dir + "conf_back.xml", text, false);
    n.buff.reset(new tm_buff(nullptr, false, false));
    n.buff->application = &n.app;
    const size_t errors_before = errors.count();
    if (load_config(*n.buff, text, false, false) != 1) {
      error = "the configuration did not load: " + errors.first_since(errors_before);
      return false;
    }
    files_[&n == &main ? 0 : 1] = tm_reserve_files{dir + "conf.xml", dir + "conf_back.xml",
                                                    dir + "tmp/"};
    return true;
  }
  bool start(node& n, int role, int port, std::string& error) {
    n.ctrl.reset(new tm_reserve_server(n.buff.get(), &n.group));
    n.ctrl->set_files(files_[role == 1 ? 0 : 1]);
    tm_reserve_settings s;
    s.role = role;
    s.address1 = "127.0.0.1";
    s.port = port;
    s.timeout_ms = k_takeover_ms;
    s.application = &n.app;
    s.config_loaded = true;
    if (n.ctrl->start(s)) {
      error = "the start was refused (unexpected restart)";
      return false;
    }
    return true;
  }

  main_kind kind_ = direct;
  tm_sig* clock_sig_ = nullptr;  // of the standby, with the main in another process
  pass_clock clock_;
  xqKIT::i_clock* previous_clock_ = nullptr;
  bool clock_installed_ = false;
  bool relay_started_ = false;
  std::string log_name_;
  std::unique_ptr<tm_bench::install> install_;
  tm_reserve_files files_[2];
  double next_ = 0;
  int64_t time_ = 0;
};

// ---- Figures printed at the end ----------------------------------------------------------

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct figures {
  std::vector<double> ours_rates, baseline_rates;  // changes per second, one per run
  long baseline_messages = 0;
  long baseline_bytes = 0;
  long baseline_entries = 0;
  long baseline_largest = 0;  // bytes of the largest message
  ~figures() {
    const double a = median_of(ours_rates), b = median_of(baseline_rates);
    if (a > 0 || b > 0) {
      std::printf("\nreserve_transfer (%d rounds of %d changes per burst):", rounds_per_burst(),
                  k_signals);
      if (a > 0) std::printf(" median %.0f changes/s ours (%zu runs);", a, ours_rates.size());
      if (b > 0) {
        std::printf(" median %.0f changes/s baseline (%zu runs);", b, baseline_rates.size());
      }
      if (a > 0 && b > 0) std::printf(" rate ratio ours / baseline %.4f", a / b);
      std::printf("\n");
    }
    if (b > 0) {
      std::printf("  baseline burst as recorded: %ld \"sData\" messages, %ld bytes (largest %ld), "
                  "%ld entries\n",
                  baseline_messages, baseline_bytes, baseline_largest, baseline_entries);
    }
  }
};
figures results;

// ---- reserve_transfer ----------------------------------------------------------------------

void transfer_ours(benchmark::State& state) {
  std::string error;
  pair_world w;
  if (!w.open(pair_world::direct, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<tm_upd_list> lists;
    w.make_rounds(rounds_per_burst(), lists);
    state.ResumeTiming();
    const size_t errors_before = w.errors.count();
    const int64_t from = mono_ns();
    w.put(lists);
    if (!w.arrived(120000, error)) break;
    seconds += static_cast<double>(mono_ns() - from) / 1e9;
    // A link that dropped in between hands the standby a full snapshot on the next link: the
    // records end right, but the changes of the dropped messages never arrived.
    const std::string dropped = w.errors.first_since(errors_before);
    if (!dropped.empty()) {
      error = "the link reported an error during the burst: " + dropped;
      break;
    }
  }
  const int sets = w.clock_sets();
  const int restarts = w.restarts();
  w.close();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double changes = static_cast<double>(state.iterations()) * rounds_per_burst() * k_signals;
  const double rate = seconds > 0 ? changes / seconds : 0;
  state.counters["changes/s"] = rate;
  state.counters["clock_sets"] = sets;
  state.counters["restarts"] = restarts;
  results.ours_rates.push_back(rate);
}

// The receiving end of the raw loop: header, body entries, "sOK"; the entries walked.
class raw_receiver {
public:
  explicit raw_receiver(int fd) : fd_(fd), buf_(64 * 1024) {}

  // One message; false on a failure (error set).
  bool message(long& entries, double& sink, std::string& error) {
    size_t end;
    while ((end = header_end()) == std::string::npos) {
      if (!more(error)) return false;
    }
    xqKIT::xq_str_map map;
    res_header_parse(std::string(reinterpret_cast<const char*>(buf_.data()), end), map);
    int64_t left = 0;
    if (!res_body_size(map, res_body_max, left)) {
      error = "bad size";
      return false;
    }
    consume(end + 4);
    while (left > 0) {
      const size_t avail =
          static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(have_)));
      size_t at = 0;
      res_entry e;
      for (;;) {
        const size_t k = res_entry_get(buf_.data() + at, avail - at, e);
        if (k == 0) break;
        sink += res_entry_value(e, k_precision);
        ++entries;
        at += k;
      }
      consume(at);
      left -= static_cast<int64_t>(at);
      if (left > 0 && !more(error)) return false;
    }
    if (!send_all(fd_, k_ok_message, 17)) {
      error = "sOK not sent";
      return false;
    }
    return true;
  }

private:
  size_t header_end() const {
    if (have_ < 4) return std::string::npos;
    for (size_t i = 0; i + 4 <= have_; ++i) {
      if (std::memcmp(buf_.data() + i, res_header_end, 4) == 0) return i;
    }
    return std::string::npos;
  }
  bool more(std::string& error) {
    if (have_ == buf_.size()) {
      error = "receive buffer full";
      return false;
    }
    const ssize_t k = recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
    if (k <= 0) {
      error = "the sender ended";
      return false;
    }
    have_ += static_cast<size_t>(k);
    return true;
  }
  void consume(size_t n) {
    std::memmove(buf_.data(), buf_.data() + n, have_ - n);
    have_ -= n;
  }

  int fd_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
};

// Records one burst's "sData" messages from a pair linked through the relay.
bool record_burst(std::vector<std::string>& messages, std::string& error) {
  pair_world w;
  if (!w.open(pair_world::through_relay, error)) return false;
  std::vector<tm_upd_list> lists;
  w.make_rounds(rounds_per_burst(), lists);
  pause_ms(1500);  // the keep-alive of the settling round has gone by
  const size_t errors_before = w.errors.count();
  w.link.capture(true);
  w.put(lists);
  bool ok = w.arrived(120000, error);
  w.link.capture(false);
  const std::string dropped = w.errors.first_since(errors_before);
  if (ok && !dropped.empty()) {
    error = "the link reported an error during the recorded burst: " + dropped;
    ok = false;
  }
  messages = w.link.take_captured();
  w.close();
  return ok;
}

void transfer_baseline(benchmark::State& state) {
  std::string error;
  std::vector<std::string> messages;
  if (!record_burst(messages, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  long expected = 0, bytes = 0;
  {
    double sink = 0;
    for (const std::string& m : messages) {
      bytes += static_cast<long>(m.size());
      results.baseline_largest = std::max(results.baseline_largest, static_cast<long>(m.size()));
      const size_t end = m.find(res_header_end);
      size_t at = end + 4;
      res_entry e;
      size_t k;
      while ((k = res_entry_get(reinterpret_cast<const uint8_t*>(m.data()) + at, m.size() - at,
                                e)) != 0) {
        sink += res_entry_value(e, k_precision);
        ++expected;
        at += k;
      }
    }
    benchmark::DoNotOptimize(sink);
  }
  results.baseline_messages = static_cast<long>(messages.size());
  results.baseline_bytes = bytes;
  results.baseline_entries = expected;

  const int listener = listen_on(0);
  if (listener < 0) {
    state.SkipWithError("no listening socket");
    return;
  }
  const int port = bound_port(listener);
  const long iterations = static_cast<long>(state.max_iterations);
  std::atomic<bool> sender_ok{true};
  std::thread sender([&] {
    const int fd = connect_to(port);
    if (fd < 0) {
      sender_ok = false;
      return;
    }
    char ok[17];
    for (long i = 0; i < iterations && sender_ok; ++i) {
      for (const std::string& m : messages) {
        if (!send_all(fd, m.data(), m.size()) || !recv_exact(fd, ok, sizeof ok)) {
          sender_ok = false;
          break;
        }
      }
    }
    close(fd);
  });
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) {
    sender_ok = false;
    sender.join();
    state.SkipWithError("no connection");
    return;
  }
  no_delay(fd);
  raw_receiver receiver(fd);
  double sink = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t from = mono_ns();
    long entries = 0;
    for (size_t i = 0; i < messages.size() && error.empty(); ++i) {
      receiver.message(entries, sink, error);
    }
    seconds += static_cast<double>(mono_ns() - from) / 1e9;
    if (error.empty() && entries != expected) {
      error = "walked " + std::to_string(entries) + " entries of " + std::to_string(expected);
    }
    if (!error.empty()) break;
  }
  benchmark::DoNotOptimize(sink);
  if (!error.empty()) sender_ok = false;
  close(fd);
  sender.join();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double walked = static_cast<double>(state.iterations()) * static_cast<double>(expected);
  const double rate = seconds > 0 ? walked / seconds : 0;
  state.counters["changes/s"] = rate;
  state.counters["messages"] = static_cast<double>(messages.size());
  results.baseline_rates.push_back(rate);
}

// ---- reserve_takeover ----------------------------------------------------------------------

#ifdef TM_BENCH_SERVER_BIN
const char* const k_server_bin = TM_BENCH_SERVER_BIN;
#else
const char* const k_server_bin = "";
#endif

// The built program as the main, run in the console mode inside a sandboxed installation of its
// own (the program copied into its bin/, every folder of the system moved inside it, the system
// script a stub that records its calls), on loopback: its web server on a free port, the
// redundancy keys of a main in "all.cfg". Killed with SIGKILL; only this child is signalled.
class main_process {
public:
  ~main_process() {
    signal_kill();
    reap(5000);
  }

  bool prepare(const std::string& conf, int port, std::string& error) {
    root_ = dir_.path();
    bin_ = root_ + "bin/";
    prog_ = bin_ + "tm_server";
    xqKIT::xq_dir_force(bin_ + "html/loc/");
    xqKIT::xq_dir_force(root_ + "cfg/");
    std::string program;
    if (!read_whole(k_server_bin, program) || program.empty()) {
      error = std::string("cannot read the program ") + k_server_bin;
      return false;
    }
    if (!write_file(prog_, program, 0755) ||
        !write_file(bin_ + "tm_sys.sh", "echo \"$@\" >> '" + root_ + "sys_calls'\n", 0755)) {
      error = "cannot place the program";
      return false;
    }
    const std::string& d = root_;
    xqKIT::xq_file_write_str(bin_ + "pars_default.json",
                             "{\"dirs\": {\"CONFIG\": \"" + d + "cfg\", \"SIGS\": \"" + d +
                                 "sigs\", \"DB\": \"" + d + "dbbase\", \"TMPLOGS\": \"" + d +
                                 "vol\", \"TMP\": \"" + d + "tmp\"}}",
                             false);
    xqKIT::xq_file_write_str(bin_ + "html/loc/aliases.json", "{}", false);
    xqKIT::xq_file_write_str(root_ + "cfg/conf.xml", conf, false);
    xqKIT::xq_file_write_str(root_ + "cfg/all.cfg",
                             "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(free_port()) +
                                 "\nRES_ACTIVE=1\nRES_ADDR1=127.0.0.1\nRES_ADDR2=\nRES_PORT=" +
                                 std::to_string(port) +
                                 "\nRES_TIME_OUT=" + std::to_string(k_takeover_ms) + "\n",
                             false);
    xqKIT::xq_file_write_str(root_ + "cfg/sys.cfg", "SYS_TIMESYNC_SOURCE=1\n", false);
    return true;
  }

  // Starts the program. A killed main leaves its start time behind ("timestart"), and a start
  // within 300 s of it is refused as an unexpected restart: the file goes first, as an operator
  // who starts the main again by hand would see to.
  bool start(std::string& error) {
    unlink((bin_ + "timestart").c_str());
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      error = "no pipe";
      return false;
    }
    const int out = open((root_ + "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                         0644);
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TM_", 3) != 0) env_words.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(&w[0]);
    envp.push_back(nullptr);
    std::string prog = prog_;
    char* argv[] = {&prog[0], nullptr};
    const std::string root = root_;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(root.c_str()) != 0) _exit(126);
      dup2(in[0], 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    if (out >= 0) close(out);
    if (pid_ < 0) {
      close(in[1]);
      error = "fork failed";
      return false;
    }
    in_ = in[1];
    return true;
  }
  // SIGKILL, nothing else: the process ends where it is, the kernel closes its sockets.
  void signal_kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Collects the child (killed first when it has not ended within ms).
  void reap(int ms) {
    if (pid_ <= 0) return;
    for (int waited = 0; waitpid(pid_, nullptr, WNOHANG) != pid_; waited += 5) {
      if (waited >= ms) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      pause_ms(5);
    }
    pid_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The regular end: the line feed the console waits for.
  void stop() {
    if (in_ >= 0) (void)!write(in_, "\n", 1);
    reap(30000);
  }
  std::string log_tail() const {
    std::string text;
    read_whole(root_ + "vol/logs/tm_server.log", text);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

private:
  static bool read_whole(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
    close(fd);
    return k == 0;
  }
  static bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = send_file_all(fd, text);
    close(fd);
    return ok;
  }
  static bool send_file_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  tm_test::temp_dir dir_;
  std::string root_, bin_, prog_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// One take-over seen from the standby, in ms after the kill: its link ended (state 4, the
// take-over armed), its buffer stopped (the watcher took over), started in work mode, and
// finished the first cycle.
struct takeover_phases {
  double armed = 0, stopped = 0, started = 0, first_cycle = 0;
};

bool watch_takeover(node& standby, int64_t killed, takeover_phases& out, std::string& error) {
  const int64_t until = killed + 60LL * 1000000000;
  int64_t armed = -1, stopped = -1, started = -1, done = -1;
  for (;;) {
    const int64_t now = mono_ns();
    if (armed < 0 && standby.ctrl->state() == 4) armed = now;
    const bool is_stopped = standby.buff->is_stopped();
    if (stopped < 0 && is_stopped) stopped = now;
    if (stopped >= 0 && started < 0 && !is_stopped) started = now;
    if (standby.buff->first_cycle_done()) {
      done = mono_ns();
      break;
    }
    if (now > until) {
      error = "no take-over within 60 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (standby.buff->mode != 0) {
    error = "first cycle done, but not in work mode";
    return false;
  }
  // A phase too short to be seen between two looks ends where the next was seen.
  if (started < 0) started = done;
  if (stopped < 0) stopped = started;
  if (armed < 0) armed = stopped;
  const auto ms = [killed](int64_t t) { return static_cast<double>(t - killed) / 1e6; };
  out.armed = ms(armed);
  out.stopped = ms(stopped);
  out.started = ms(started);
  out.first_cycle = ms(done);
  return true;
}

struct takeover_runs {
  std::vector<takeover_phases> runs;
  void print(const char* what) const {
    if (runs.empty()) return;
    std::vector<double> armed, stopped, started, total;
    for (const takeover_phases& p : runs) {
      armed.push_back(p.armed);
      stopped.push_back(p.stopped);
      started.push_back(p.started);
      total.push_back(p.first_cycle);
    }
    const double m = median_of(total);
    std::printf(
        "reserve_takeover (%s): median %.1f ms from the kill to the standby's first cycle in "
        "work mode over %zu switch-overs (min %.1f, max %.1f); median - RES_TIME_OUT (%d ms) = "
        "%.1f ms\n  medians after the kill: link end seen (state 4) %.1f ms, buffer stopped "
        "for the take-over %.1f ms, started in work mode %.1f ms, first cycle %.1f ms\n",
        what, m, total.size(), *std::min_element(total.begin(), total.end()),
        *std::max_element(total.begin(), total.end()), k_takeover_ms, m - k_takeover_ms,
        median_of(armed), median_of(stopped), median_of(started), m);
  }
};
struct takeover_table {
  takeover_runs in_process, killed_process;
  ~takeover_table() {
    in_process.print("in process, the main's link reset by the relay");
    killed_process.print("main process killed with SIGKILL");
  }
};
takeover_table takeovers;

void report_takeover(benchmark::State& state, const std::vector<takeover_phases>& runs,
                     int lost, int sets, int restarts) {
  std::vector<double> total;
  for (const takeover_phases& p : runs) total.push_back(p.first_cycle);
  const double m = median_of(total);
  state.counters["median_ms"] = m;
  state.counters["code_ms"] = m - k_takeover_ms;
  if (lost >= 0) state.counters["values_lost"] = lost;
  state.counters["clock_sets"] = sets;
  state.counters["restarts"] = restarts;
}

// In process: the relay's sockets reset.
void takeover_in_process(benchmark::State& state) {
  std::string error;
  pair_world w;
  if (!w.open(pair_world::through_relay, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<takeover_phases> runs;
  int lost = 0;
  bool first = true;
  for (auto _ : state) {
    if (!first && !w.settle(60000, error)) break;
    first = false;
    const double last = w.last_value();
    // Waiting: no calculation thread runs, so clearing the flag races with nothing.
    w.standby.buff->set_first_cycle_done(false);
    const int64_t killed = w.link.kill();
    takeover_phases p;
    if (!watch_takeover(w.standby, killed, p, error)) break;
    if (read_value(w.standby.sigs.front()) != last || read_value(w.standby.sigs.back()) != last)
      ++lost;
    runs.push_back(p);
    state.SetIterationTime(p.first_cycle / 1000);
    w.link.up();
  }
  const int sets = w.clock_sets();
  const int restarts = w.restarts();
  w.close();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  report_takeover(state, runs, lost, sets, restarts);
  takeovers.in_process.runs.insert(takeovers.in_process.runs.end(), runs.begin(), runs.end());
}

// The main a program of its own, killed with SIGKILL and started again for the next one.
void takeover_killed_process(benchmark::State& state) {
  if (k_server_bin[0] == '\0') {
    state.SkipWithError("the program tm_server is not built");
    return;
  }
  std::string error;
  const int port = free_port();
  std::unique_ptr<main_process> server(new main_process);
  if (!server->prepare(conf_xml(k_signals, true), port, error) || !server->start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  pair_world w;
  if (!w.open(pair_world::other_process, error, port)) {
    error += "\nmain's log: " + server->log_tail();
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<takeover_phases> runs;
  bool first = true;
  for (auto _ : state) {
    if (!first) {
      if (!server->start(error)) break;
      if (!w.settle(60000, error)) {
        error += "\nmain's log: " + server->log_tail();
        break;
      }
    }
    first = false;
    w.standby.buff->set_first_cycle_done(false);
    const int64_t killed = mono_ns();
    server->signal_kill();
    takeover_phases p;
    if (!watch_takeover(w.standby, killed, p, error)) break;
    server->reap(5000);
    runs.push_back(p);
    state.SetIterationTime(p.first_cycle / 1000);
  }
  const int sets = w.clock_sets();
  const int restarts = w.restarts();
  w.close();
  server->signal_kill();
  server.reset();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  report_takeover(state, runs, -1, sets, restarts);
  takeovers.killed_process.runs.insert(takeovers.killed_process.runs.end(), runs.begin(),
                                       runs.end());
}

}  // namespace

BENCHMARK(transfer_ours)
    ->Name("reserve_transfer/ours")
    ->Iterations(k_transfer_iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(transfer_baseline)
    ->Name("reserve_transfer/baseline")
    ->Iterations(k_transfer_iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(takeover_in_process)
    ->Name("reserve_takeover/in_process")
    ->Iterations(k_switch_overs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(takeover_killed_process)
    ->Name("reserve_takeover/killed_process")
    ->Iterations(k_switch_overs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
