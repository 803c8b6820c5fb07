// The redundancy controller in process: real signal buffers loaded from a small configuration,
// real thread groups, the real TCP transports on 127.0.0.1 and a short RES_TIME_OUT. A main and
// a standby run side by side in one sandboxed installation, each with its own conf.xml,
// conf_back.xml and temporary folder (set_files). Raw sockets of the test stand in for a second
// standby, for a standby that vanishes after the version, and for a main that only orders the
// standby to stop.
//
// The clock is the platform's (the wall clock held still where the unexpected-restart check is
// tested); setting the system clock only counts. Every wait is bounded; nothing measures speed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "redundancy/tm_reserve_server.h"
#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_stored.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"

namespace {

using tm_test::pause_ms;
using tm_test::wait_until;

// ---- Configurations ---------------------------------------------------------------------------

const char* const k_conf_a = R"(<?xml version="1.0" encoding="UTF-8"?>
<REFs ver="5">
<ref tp="SIGS" a="1" calct="1" tbaddev="30">
  <ref tp="sig" a="1" var="A" sigtp="2" sigpr="2"/>
  <ref tp="sig" a="1" var="B" sigtp="1"/>
</ref>
</REFs>
)";

// Another valid configuration (one signal more).
const char* const k_conf_b = R"(<?xml version="1.0" encoding="UTF-8"?>
<REFs ver="5">
<ref tp="SIGS" a="1" calct="1" tbaddev="30">
  <ref tp="sig" a="1" var="A" sigtp="2" sigpr="2"/>
  <ref tp="sig" a="1" var="B" sigtp="1"/>
  <ref tp="sig" a="1" var="C" sigtp="2" sigpr="1"/>
</ref>
</REFs>
)";

// ---- Test doubles -----------------------------------------------------------------------------

// The platform clocks; the wall clock can be held at a time of the test. Setting the system
// time is counted and refused: no test touches the real clock.
class seam_clock : public xqKIT::i_clock {
public:
  seam_clock() { previous_ = xqKIT::xq_clock_use(this); }
  ~seam_clock() override { xqKIT::xq_clock_use(previous_); }
  seam_clock(const seam_clock&) = delete;
  seam_clock& operator=(const seam_clock&) = delete;

  int64_t time_ms() override {
    {
      xqKIT::xq_mutex_guard g(lock_);
      if (held_) return held_ms_;
    }
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  int64_t tick() override {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  bool set_system(int64_t) override {
    ++set_calls;
    return false;
  }
  void hold(int64_t ms) {
    xqKIT::xq_mutex_guard g(lock_);
    held_ = true;
    held_ms_ = ms;
  }
  void release() {
    xqKIT::xq_mutex_guard g(lock_);
    held_ = false;
  }

  std::atomic<int> set_calls{0};

private:
  xqKIT::xq_mutex lock_;
  bool held_ = false;
  int64_t held_ms_ = 0;
  xqKIT::i_clock* previous_ = nullptr;
};

// The application object as the controller and the link hold it: records the restarts.
class app_stub : public i_restart {
public:
  explicit app_stub(int mode) : mode_(mode) {}
  void restart() override { ++restarts; }
  int end_application() override { return 0; }
  int standby_refusal(std::string& text) override {
    if (mode_ != 2) return 1;
    text = "standby";
    return 0;
  }
  int reserve_mode() override { return mode_; }
  void request_db_reset() override {}

  std::atomic<int> restarts{0};

private:
  int mode_;
};

// ---- Raw sockets ------------------------------------------------------------------------------

// Connects to 127.0.0.1:port from the source address, retrying while refused; -1 on failure.
int connect_from(const char* source, int port, int ms = 5000) {
  for (int waited = 0; waited <= ms; waited += 20) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = tm_test::loopback(source, 0);
    sockaddr_in to = tm_test::loopback("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      return fd;
    close(fd);
    usleep(20000);
  }
  return -1;
}

// What arrives until a header end ("\r\n\r\n") came, the peer closed, or ms passed without
// progress. closed tells whether the peer closed.
std::string read_header(int fd, int ms, bool* closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) break;
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);  // one byte at a time: nothing after the header is taken
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.push_back(c);
  }
  return got;
}

const char* const k_ok = "cmd=sOK\r\nsz=0\r\n\r\n";

// True when pred holds at every look (every 5 ms) for about ms.
template <class P>
bool stays(P&& pred, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (!pred()) return false;
    pause_ms(5);
  }
  return pred();
}

// The time-out of a main and standby that run together: longer than the main's sequence on a
// new link (version, the standby's check of the configuration, the main's switch to work mode
// before "sStop" goes out; about 0.6 s here), so that the standby does not take over before its
// first "sStop". Shorter time-outs are used where no main answers.
constexpr int k_pair_timeout = 1500;

// ---- One node ---------------------------------------------------------------------------------

// One installation's share of the sandbox: its files, its application stand-in, its thread
// group, its signal buffer and its controller. Declared so that the controller goes before the
// buffer and the buffer before the group.
struct node {
  std::string dir;  // with "/"
  tm_reserve_files files;
  app_stub app;
  xqKIT::xq_log log;
  std::unique_ptr<xqKIT::xq_thread_registry> group{new xqKIT::xq_thread_registry(50)};
  std::unique_ptr<tm_buff> buff;
  std::unique_ptr<tm_reserve_server> ctl;

  explicit node(int mode) : app(mode) {}
  ~node() {
    ctl.reset();
    buff.reset();
    log.close();
  }

  // A new controller over the node's buffer and group (as an application restart makes one).
  void new_controller() {
    ctl.reset(new tm_reserve_server(buff.get(), group.get()));
    ctl->set_files(files);
  }
  // The buffer's mode as its threads show it (its mode byte has no lock a test could take):
  // work mode runs the calculation thread, wait mode runs no thread of the buffer at all.
  bool running() { return !buff->is_stopped(); }
  bool works() {
    if (!running()) return false;
    for (const auto& kv : buff->thread_group().members())
      if (kv.second == "CALC") return true;
    return false;
  }
  bool waits() { return running() && buff->thread_group().members().empty(); }
  // The kernel id of the calculation thread (0: none): a new one means the buffer restarted.
  uint32_t calc_thread() {
    for (const auto& kv : buff->thread_group().members())
      if (kv.second == "CALC") return kv.first;
    return 0;
  }
  int state() { return ctl->state(); }
  int link() { return buff->link_state(); }
  std::string conf() { return tm_test::read_file(files.conf); }
  std::string conf_back() { return tm_test::read_file(files.conf_back); }
  bool has_member(const std::string& name) {
    for (const auto& kv : group->members())
      if (kv.second == name) return true;
    return false;
  }
  std::string members_text() {
    std::string out;
    for (const auto& kv : group->members()) out += "[" + kv.second + "]";
    return out;
  }
};

class reserve_server : public ::testing::Test {
protected:
  reserve_server() {
    tm_vals_store_close();  // the store of saved values would stay open on an earlier sandbox
    tm_stored_table::reset_first_restore();
    tm_reserve_server::restart_check_forget();
  }
  ~reserve_server() override {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) finish(**it);
    nodes.clear();
    xqKIT::xq_tcp_sock_hold::clear();
    tm_vals_store_close();
    tm_reserve_server::restart_check_forget();
  }

  // A node in the folder name: conf.xml written with conf_text, loaded into a new buffer when
  // load is set, and a controller that uses the node's own files.
  node& make_node(const std::string& name, int mode, const std::string& conf_text, bool load) {
    nodes.emplace_back(new node(mode));
    node& n = *nodes.back();
    n.dir = inst.dir.path() + name + "/";
    xqKIT::xq_dir_force(n.dir + "tmp/");
    n.files.conf = n.dir + "conf.xml";
    n.files.conf_back = n.dir + "conf_back.xml";
    n.files.temp_dir = n.dir + "tmp/";
    if (!conf_text.empty()) xqKIT::xq_file_write_str(n.files.conf, conf_text, false);
    n.log.open(n.dir + "buff.log", 50000000, 0);
    n.buff.reset(new tm_buff(&n.log, false, false));
    n.buff->application = &n.app;
    if (load) {
      const int loaded = load_config(*n.buff, n.files.conf, false, true);
      EXPECT_EQ(loaded, 1) << tm_test::read_file(n.dir + "buff.log");
    }
    n.new_controller();
    return n;
  }

  tm_reserve_settings settings(node& n, int role, int port, int timeout_ms, bool loaded = true,
                               const std::string& address2 = std::string()) {
    tm_reserve_settings s;
    s.role = role;
    s.address1 = "127.0.0.1";
    s.address2 = address2;
    s.port = port;
    s.timeout_ms = timeout_ms;
    s.application = &n.app;
    s.config_loaded = loaded;
    return s;
  }

  // Stops the controller, waits for the node's thread group and deletes the controller, as the
  // application does. False when a thread of the group did not end: then nothing it may still
  // touch is freed.
  static bool finish(node& n) {
    if (!n.ctl) return true;
    n.ctl->stop();
    const bool ended = wait_until([&] { return n.group->members().empty(); }, 10000);
    EXPECT_TRUE(ended) << "threads left: " << n.members_text();
    if (!ended) {
      n.ctl.release();
      n.buff.release();
      n.group.release();
      return false;
    }
    n.group->wait(0, 10000);
    n.ctl.reset();
    return true;
  }

  // The main log from byte from on.
  std::string log_since(size_t from) {
    const std::string all = main_log.text();
    return from < all.size() ? all.substr(from) : std::string();
  }
  bool logged(const std::string& text, size_t from = 0, int ms = 5000) {
    return wait_until([&] { return log_since(from).find(text) != std::string::npos; }, ms);
  }

  // A main and a standby with the same configuration, linked: the main works, the standby
  // follows in wait mode.
  void start_pair(node& main, node& res, int port, int timeout_ms) {
    ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout_ms)));
    ASSERT_FALSE(res.ctl->start(settings(res, 2, port, timeout_ms)));
    ASSERT_TRUE(wait_until([&] {
      return main.works() && main.link() == 2 && res.waits() && res.state() == 3;
    })) << "main "
        << main.state() << "/" << main.link() << " running " << main.running() << ", standby "
        << res.state() << "/" << res.link() << " running " << res.running();
  }

  // A value of the signal handed to the node's engine, as a component would.
  void put_value(node& n, const std::string& ident, double value) {
    tm_sig* s = n.buff->find_sig(ident);
    ASSERT_NE(s, nullptr) << ident;
    tm_upd_list values;
    push_update(values, s, muDS{value, 0, 0, clock.time_ms()});
    n.buff->put_values(values);
  }
  // The signal's current value (NaN when the signal is unknown).
  static double current(node& n, const std::string& ident) {
    tm_sig* s = n.buff->find_sig(ident);
    if (s == nullptr) return std::nan("");
    tm_lock_guard g(n.buff->calc_mutex(), tm_lock::calc);
    return s->current.value;
  }

  tm_test::installation inst;
  tm_test::main_log_file main_log{inst.dir.file("main.log")};
  seam_clock clock;
  std::vector<std::unique_ptr<node>> nodes;
};

// Monotonic milliseconds of the platform (to know whether a look came before a time-out).
int64_t now_tick_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- Roles without a partner --------------------------------------------------------------------

// Role 0 works from inside start; a role outside 0..2 starts nothing. Neither has a transport or
// a watcher: the thread group stays empty and the port is not listened on.
TEST_F(reserve_server, roles_without_link_start_at_once_or_not_at_all) {
  struct row {
    int role;
    bool works;
    int state;
    int link;
  };
  const std::vector<row> rows = {{0, true, 2, 0}, {3, false, 1, 0}, {-1, false, 1, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE("role " + std::to_string(r.role));
    node& n = make_node("role" + std::to_string(r.role + 1), 0, k_conf_a, true);
    EXPECT_EQ(n.state(), 1);
    EXPECT_EQ(n.link(), 0);
    const int port = tm_test::free_port();
    EXPECT_FALSE(n.ctl->start(settings(n, r.role, port, 400)));
    // No wait: what start does it has done when it returns.
    EXPECT_EQ(n.works(), r.works);
    EXPECT_EQ(n.running(), r.works);
    EXPECT_EQ(n.state(), r.state);
    EXPECT_EQ(n.link(), r.link);
    EXPECT_TRUE(n.group->members().empty()) << n.members_text();
    EXPECT_EQ(tm_test::connect_to(port, 0), -1);
    ASSERT_TRUE(finish(n));
    EXPECT_FALSE(n.running());
    EXPECT_EQ(n.buff->res_state(), 1);
    EXPECT_EQ(n.buff->link_state(), 0);
  }
}

// A main that no standby links to stays stopped for the time-out, then works alone; state 2 and
// link 1 throughout. Its watcher ends once it has started the work.
TEST_F(reserve_server, main_without_standby_works_after_the_time_out) {
  node& n = make_node("main", 1, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = 400;
  const int64_t before = now_tick_ms();
  ASSERT_FALSE(n.ctl->start(settings(n, 1, port, timeout)));
  const bool running_early = n.running();
  const bool looked_early = now_tick_ms() - before < timeout;
  EXPECT_EQ(n.state(), 2);
  EXPECT_EQ(n.link(), 1);
  if (looked_early) {
    EXPECT_FALSE(running_early);
  }
  ASSERT_TRUE(wait_until([&] { return n.works(); }, timeout + 5000));
  // The work came after the time-out, not before.
  EXPECT_GE(now_tick_ms() - before, timeout);
  EXPECT_EQ(n.state(), 2);
  EXPECT_EQ(n.link(), 1);
  EXPECT_TRUE(wait_until([&] { return !n.has_member("main"); }, 2000)) << n.members_text();
  // The main still listens (the port cannot be taken).
  const int taken = tm_test::listen_on("127.0.0.1", port);
  EXPECT_LT(taken, 0);
  if (taken >= 0) close(taken);
  ASSERT_TRUE(finish(n));
  EXPECT_FALSE(n.running());
}

// A standby without a main: state 3 after start; with a loaded configuration it takes over about
// the time-out later (state 2, work mode); without one it never does.
TEST_F(reserve_server, standby_without_main_takes_over_only_with_a_configuration) {
  struct row {
    bool loaded;
    bool takes_over;
  };
  const std::vector<row> rows = {{true, true}, {false, false}};
  const int timeout = 400;
  for (const row& r : rows) {
    SCOPED_TRACE(r.loaded ? "configuration loaded" : "no configuration");
    node& n =
        make_node(r.loaded ? "res_loaded" : "res_empty", 2, r.loaded ? k_conf_a : "", r.loaded);
    const int port = tm_test::free_port();  // nobody listens there
    const int64_t before = now_tick_ms();
    ASSERT_FALSE(n.ctl->start(settings(n, 2, port, timeout, r.loaded)));
    const int state_after_start = n.state();
    const bool running_early = n.running();
    const bool looked_early = now_tick_ms() - before < timeout;
    EXPECT_EQ(state_after_start, 3);
    EXPECT_EQ(n.link(), 0);
    if (looked_early) {
      EXPECT_FALSE(running_early);
    }
    if (r.takes_over) {
      ASSERT_TRUE(wait_until([&] { return n.works() && n.state() == 2; }, timeout + 5000))
          << "state " << n.state();
      EXPECT_GE(now_tick_ms() - before, timeout);
      EXPECT_EQ(n.link(), 0);
    } else {
      EXPECT_TRUE(stays([&] { return !n.running() && n.state() == 3; }, 4 * timeout))
          << "state " << n.state() << " running " << n.running();
      EXPECT_FALSE(n.has_member("reserve")) << n.members_text();
    }
    ASSERT_TRUE(finish(n));
  }
}

// ---- A main and its standby -----------------------------------------------------------------

// Equal configurations: the standby ends in wait mode (state 3) and stays there past the
// time-out (the main's "sStop" disarmed the take-over), the main works with link byte 2, no
// restart, and the standby's conf.xml and conf_back.xml hold the main's bytes. A value the main
// computes reaches the standby's signal while it waits.
TEST_F(reserve_server, pair_with_equal_configurations_links_without_restart) {
  node& main = make_node("main", 1, k_conf_a, true);
  node& res = make_node("res", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = k_pair_timeout;
  start_pair(main, res, port, timeout);
  EXPECT_TRUE(stays([&] { return res.waits() && res.state() == 3; }, 2 * timeout))
      << "the standby took over: state " << res.state() << " running " << res.running();
  EXPECT_TRUE(main.works());
  EXPECT_EQ(main.link(), 2);
  EXPECT_EQ(main.state(), 2);
  EXPECT_EQ(res.app.restarts.load(), 0);
  EXPECT_EQ(res.conf(), k_conf_a);
  EXPECT_TRUE(wait_until([&] { return res.conf_back() == k_conf_a; }, 2000));
  EXPECT_EQ(main.conf(), k_conf_a);  // the main's file is only read
  EXPECT_EQ(clock.set_calls.load(), 0);

  // The value of A on the main arrives in the standby's current record.
  put_value(main, "A", 12.25);
  EXPECT_TRUE(wait_until([&] { return current(res, "A") == 12.25; }, 10000));
}

// A standby whose configuration differs: the main's conf.xml replaces its own (conf_back.xml
// too) and the application is restarted once; the following link finds them equal and the
// standby follows.
TEST_F(reserve_server, pair_with_different_configuration_restarts_the_standby) {
  node& main = make_node("main", 1, k_conf_a, true);
  node& res = make_node("res", 2, k_conf_b, true);
  const int port = tm_test::free_port();
  const int timeout = k_pair_timeout;
  ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout)));
  ASSERT_FALSE(res.ctl->start(settings(res, 2, port, timeout)));
  ASSERT_TRUE(wait_until([&] { return res.app.restarts.load() >= 1; }, 10000));
  EXPECT_EQ(res.conf(), k_conf_a);
  EXPECT_EQ(res.conf_back(), k_conf_a);
  EXPECT_EQ(main.conf(), k_conf_a);
  ASSERT_TRUE(wait_until([&] {
    return main.works() && main.link() == 2 && res.waits() && res.state() == 3;
  })) << "standby "
      << res.state() << " running " << res.running();
  EXPECT_TRUE(stays([&] { return res.waits() && res.state() == 3; }, 2 * timeout));
  EXPECT_EQ(res.app.restarts.load(), 1);
  // No copy is left in the standby's temporary folder.
  EXPECT_FALSE(xqKIT::xq_file_exists(res.files.temp_dir + "conf.xml"));
}

// A configuration the standby cannot load replaces nothing: the standby keeps its conf.xml (and
// has no conf_back.xml), is not restarted, logs the refusal and still follows the main.
TEST_F(reserve_server, failing_configuration_from_the_main_replaces_nothing) {
  node& main = make_node("main", 1, k_conf_a, true);
  node& res = make_node("res", 2, k_conf_a, true);
  // What the main sends from now on: a document with a component type nobody knows.
  const std::string broken =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"no_such_component_type\" a=\"1\"/>\n</REFs>\n";
  ASSERT_EQ(xqKIT::xq_file_write_str(main.files.conf, broken, false), 1);
  const int port = tm_test::free_port();
  start_pair(main, res, port, k_pair_timeout);
  EXPECT_TRUE(logged("Полученная конфигурация не прошла проверку"));
  EXPECT_TRUE(stays([&] { return res.waits() && res.state() == 3; }, k_pair_timeout));
  EXPECT_EQ(res.conf(), k_conf_a);
  EXPECT_FALSE(xqKIT::xq_file_exists(res.files.conf_back));
  EXPECT_FALSE(xqKIT::xq_file_exists(res.files.temp_dir + "conf.xml"));
  EXPECT_EQ(res.app.restarts.load(), 0);
  EXPECT_EQ(main.link(), 2);
}

// A main that already works alone keeps working, without a restart of its buffer, while a
// standby links and goes through the sequence; the standby ends following it.
TEST_F(reserve_server, main_working_alone_keeps_working_when_a_standby_links) {
  node& main = make_node("main", 1, k_conf_a, true);
  node& res = make_node("res", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = 400;
  ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout)));
  ASSERT_TRUE(wait_until([&] { return main.works(); }, timeout + 5000));
  const uint32_t calc = main.calc_thread();
  ASSERT_NE(calc, 0u);
  ASSERT_FALSE(res.ctl->start(settings(res, 2, port, k_pair_timeout)));
  EXPECT_TRUE(stays([&] { return main.calc_thread() == calc; }, 1000));
  ASSERT_TRUE(wait_until([&] { return main.link() == 2 && res.waits() && res.state() == 3; }));
  EXPECT_TRUE(stays([&] { return main.calc_thread() == calc && res.waits(); }, k_pair_timeout));
  EXPECT_EQ(main.state(), 2);
}

// Switch-overs: the main's controller stops (its process ends) and the standby takes over within
// the time-out and a margin; a main started again takes the work back and the standby returns to
// wait mode. Three rounds; no thread of either group is left at the end.
TEST_F(reserve_server, standby_takes_over_from_a_stopped_main_and_gives_it_back) {
  node& main = make_node("main", 1, k_conf_a, true);
  node& res = make_node("res", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = k_pair_timeout;
  start_pair(main, res, port, timeout);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The main's last value is the standby's when it takes over.
    const double last = 20.5 + round;
    put_value(main, "A", last);
    ASSERT_TRUE(wait_until([&] { return current(res, "A") == last; }, 10000));
    ASSERT_TRUE(finish(main));
    EXPECT_FALSE(main.running());
    // The stopped main parked its link in the process's connection cache (hold mode 2); the end
    // of the main's process closes it. Both nodes share this test's process, so the test closes
    // it here.
    xqKIT::xq_tcp_sock_hold::clear();
    ASSERT_TRUE(wait_until([&] { return res.works() && res.state() == 2; }, timeout + 3000))
        << "standby state " << res.state();
    EXPECT_EQ(res.link(), 0);
    EXPECT_EQ(current(res, "A"), last);

    main.new_controller();
    ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout)));
    ASSERT_TRUE(wait_until([&] {
      return main.works() && main.link() == 2 && res.waits() && res.state() == 3;
    })) << "main "
        << main.link() << " running " << main.running() << ", standby " << res.state()
        << " running " << res.running();
    EXPECT_TRUE(stays([&] { return res.waits() && main.works() && main.link() == 2; }, timeout));
    EXPECT_EQ(res.conf(), k_conf_a);
    EXPECT_EQ(res.app.restarts.load(), 0);
  }
  ASSERT_TRUE(finish(res));
  // The end of the standby's link after its stop arms nothing: the stopped state stays.
  EXPECT_EQ(res.buff->res_state(), 1);
  ASSERT_TRUE(finish(main));
  EXPECT_TRUE(res.group->members().empty());
  EXPECT_TRUE(main.group->members().empty());
  EXPECT_FALSE(res.running());
}

// One standby at a time: a second connection while the standby is linked is refused with
// "Резервный уже подключен." and the linked standby goes on following.
TEST_F(reserve_server, second_standby_is_refused) {
  node& main = make_node("main", 1, k_conf_a, true);
  node& res = make_node("res", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = k_pair_timeout;
  start_pair(main, res, port, timeout);
  const size_t log_from = main_log.text().size();
  const int fd = tm_test::connect_to(port, 2000);
  ASSERT_GE(fd, 0);
  bool closed = false;
  const std::string got = read_header(fd, 3000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  close(fd);
  EXPECT_TRUE(logged("Резервный уже подключен.", log_from));
  EXPECT_TRUE(
      stays([&] { return main.link() == 2 && main.works() && res.waits() && res.state() == 3; },
            timeout));
}

// RES_ADDR2 names the only peer the main accepts: a peer from another address is closed without
// a byte and the link byte stays 1; an empty RES_ADDR2 or the named address gets "sVer" and
// link byte 2.
TEST_F(reserve_server, standby_address_limits_the_peer) {
  struct row {
    const char* address2;
    const char* source;
    bool accepted;
  };
  const std::vector<row> rows = {
      {"127.0.0.2", "127.0.0.1", false}, {"", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.2", true}};
  int i = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("RES_ADDR2 '") + r.address2 + "', peer " + r.source);
    node& main = make_node("main" + std::to_string(i++), 1, k_conf_a, true);
    const int port = tm_test::free_port();
    // A long time-out: the main stays passive while the test looks.
    ASSERT_FALSE(main.ctl->start(settings(main, 1, port, 5000, true, r.address2)));
    const int fd = connect_from(r.source, port);
    ASSERT_GE(fd, 0);
    bool closed = false;
    const std::string got = read_header(fd, 3000, &closed);
    if (r.accepted) {
      EXPECT_EQ(got.compare(0, 10, "cmd=sVer\r\n"), 0) << got;
      EXPECT_FALSE(closed);
      EXPECT_EQ(main.link(), 2);
      EXPECT_TRUE(main.waits());  // the link started the main's buffer in wait mode
    } else {
      EXPECT_EQ(got, "");
      EXPECT_TRUE(closed);
      EXPECT_TRUE(stays([&] { return main.link() == 1 && !main.running(); }, 300));
    }
    close(fd);
    ASSERT_TRUE(finish(main));
    xqKIT::xq_tcp_sock_hold::clear();
  }

  // A real standby from 127.0.0.1 that keeps connecting to a main expecting 127.0.0.2 never
  // links; the main works alone after its time-out.
  node& main = make_node("main_real", 1, k_conf_a, true);
  node& res = make_node("res_real", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = 400;
  ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout, true, "127.0.0.2")));
  ASSERT_FALSE(res.ctl->start(settings(res, 2, port, timeout)));
  EXPECT_TRUE(stays([&] { return main.link() != 2; }, 4 * timeout));
  EXPECT_TRUE(wait_until([&] { return main.works() && main.link() == 1; }, 5000));
  EXPECT_FALSE(xqKIT::xq_file_exists(res.files.conf_back));  // no configuration came
}

// ---- The main never stays passive -----------------------------------------------------------

// A standby that links, reads "sVer" and leaves before "sStop" leaves the main in wait mode; the
// main works alone about the time-out later. A link that comes meanwhile and does not complete
// neither restarts that count nor keeps the main passive: the main works while that link is
// still up (a standby of another version that links again and again never holds it passive).
TEST_F(reserve_server, main_works_alone_after_a_link_that_ended_before_stop) {
  struct row {
    bool second_link;
  };
  const std::vector<row> rows = {{false}, {true}};
  const int timeout = 1000;  // the peer must link before the main's own time-out
  int i = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.second_link ? "a new link follows and does not complete" : "no new link");
    node& main = make_node("main" + std::to_string(i++), 1, k_conf_a, true);
    const int port = tm_test::free_port();
    ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout)));
    const int fd = tm_test::connect_to(port, 2000);
    ASSERT_GE(fd, 0);
    const std::string ver = read_header(fd, 3000);
    EXPECT_EQ(ver.compare(0, 10, "cmd=sVer\r\n"), 0) << ver;
    ASSERT_TRUE(main.waits()) << "the main worked before the peer linked";
    EXPECT_EQ(main.link(), 2);
    // The main's own watcher has ended with the link: staying linked longer than the time-out
    // keeps the main passive.
    EXPECT_TRUE(stays([&] { return main.waits(); }, timeout + 300));
    close(fd);
    ASSERT_TRUE(wait_until([&] { return main.link() == 1; }, 3000));
    if (r.second_link) {
      const int fd2 = tm_test::connect_to(port, 2000);
      ASSERT_GE(fd2, 0);
      const std::string ver2 = read_header(fd2, 3000);
      EXPECT_EQ(ver2.compare(0, 10, "cmd=sVer\r\n"), 0) << ver2;
      EXPECT_EQ(main.link(), 2);
      ASSERT_TRUE(wait_until([&] { return main.works(); }, timeout + 3000));
      EXPECT_EQ(main.link(), 2);  // the second link is still up
      EXPECT_EQ(main.state(), 2);
      close(fd2);
      ASSERT_TRUE(wait_until([&] { return main.link() == 1; }, 3000));
      // The main stays working after that link too.
      EXPECT_TRUE(stays([&] { return main.works(); }, timeout));
    } else {
      ASSERT_TRUE(wait_until([&] { return main.works(); }, timeout + 3000));
      EXPECT_EQ(main.state(), 2);
      EXPECT_EQ(main.link(), 1);
    }
    ASSERT_TRUE(finish(main));
  }

  // A real standby that completes its link after the failed one: the main works from its
  // "sStop" and the standby follows, also past the main's count.
  node& main = make_node("main_pair", 1, k_conf_a, true);
  node& res = make_node("res_pair", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  ASSERT_FALSE(main.ctl->start(settings(main, 1, port, timeout)));
  const int fd = tm_test::connect_to(port, 2000);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_header(fd, 3000).compare(0, 10, "cmd=sVer\r\n"), 0);
  close(fd);
  ASSERT_TRUE(wait_until([&] { return main.link() == 1; }, 3000));
  ASSERT_FALSE(res.ctl->start(settings(res, 2, port, k_pair_timeout)));
  ASSERT_TRUE(wait_until(
      [&] { return main.works() && main.link() == 2 && res.waits() && res.state() == 3; }));
  EXPECT_TRUE(
      stays([&] { return main.works() && main.link() == 2 && res.waits(); }, timeout + 500));
}

// A standby that took over goes back to wait mode when a main orders it to stop, and clears the
// process's connection cache; it stays passive while that link lasts and takes over again the
// time-out after it ended.
TEST_F(reserve_server, standby_that_took_over_returns_to_wait_on_stop) {
  node& res = make_node("res", 2, k_conf_a, true);
  const int port = tm_test::free_port();
  const int timeout = 400;
  ASSERT_FALSE(res.ctl->start(settings(res, 2, port, timeout)));
  ASSERT_TRUE(wait_until([&] { return res.works() && res.state() == 2; }, timeout + 5000));

  // A connection parked by some channel of this node.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  xqKIT::xq_tcp_sock_hold::insert("TEST:parked:1", pair[0], nullptr);

  const int listener = tm_test::listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  const int fd = tm_test::accept_within(listener, 5000);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(res.works());  // linking alone leaves a working standby working
  ASSERT_TRUE(
      tm_test::send_text(fd, "cmd=sVer\r\nver=" + data_version_text() + "\r\nsz=0\r\n\r\n"));
  EXPECT_EQ(read_header(fd, 3000), k_ok);
  ASSERT_TRUE(tm_test::send_text(fd, "cmd=sStop\r\nsz=0\r\n\r\n"));
  EXPECT_EQ(read_header(fd, 3000), k_ok);
  EXPECT_TRUE(wait_until([&] { return res.waits(); }, 2000));
  EXPECT_EQ(res.state(), 3);
  // The parked connection was closed.
  EXPECT_TRUE(tm_test::peer_closed(pair[1], 2000));
  const xqKIT::xq_tcp_sock_hold::t_entry left = xqKIT::xq_tcp_sock_hold::take("TEST:parked:1");
  EXPECT_LT(left.sock, 0);
  if (left.sock >= 0) close(left.sock);
  close(pair[1]);

  EXPECT_TRUE(stays([&] { return res.waits() && res.state() == 3; }, 3 * timeout))
      << "took over while the main's link lasted: state " << res.state();

  close(fd);
  close(listener);
  ASSERT_TRUE(wait_until([&] { return res.works() && res.state() == 2; }, timeout + 3000))
      << "state " << res.state();
  ASSERT_TRUE(finish(res));
}

// A stopped standby that links starts its buffer in wait mode and closes the connections parked
// in the process's cache on the way (no work mode stopped here, so only the switch to wait mode
// can have closed them). A standby without a configuration stays so after the link ended.
TEST_F(reserve_server, standby_switching_to_wait_closes_parked_connections) {
  node& res = make_node("res", 2, "", false);
  const int port = tm_test::free_port();
  const int timeout = 400;
  const int listener = tm_test::listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  xqKIT::xq_tcp_sock_hold::insert("TEST:parked:2", pair[0], nullptr);
  ASSERT_FALSE(res.ctl->start(settings(res, 2, port, timeout, false)));
  const int fd = tm_test::accept_within(listener, 5000);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(wait_until([&] { return res.waits(); }, 5000));
  EXPECT_TRUE(tm_test::peer_closed(pair[1], 2000));
  const xqKIT::xq_tcp_sock_hold::t_entry left = xqKIT::xq_tcp_sock_hold::take("TEST:parked:2");
  EXPECT_LT(left.sock, 0);
  if (left.sock >= 0) close(left.sock);
  close(pair[1]);
  close(fd);
  close(listener);
  // Without a configuration no watcher runs: the end of the link leaves the buffer waiting.
  EXPECT_TRUE(stays([&] { return res.waits(); }, 3 * timeout)) << "state " << res.state();
  ASSERT_TRUE(finish(res));
}

// ---- Unexpected restart -------------------------------------------------------------------------

// "timestart" holds the time of the process's first start; a start less than 300 s after one
// that never stopped is refused (state 6, nothing started, true); 300 s and more, or no file,
// are accepted. The file holds the time of this start afterwards. A refused start's process
// starts normally at its next attempt (the check runs once per process).
TEST_F(reserve_server, unexpected_restart_is_refused_within_300_seconds) {
  const int64_t now = 1798351200000LL;  // 2026-12-27 06:00:00 UTC
  clock.hold(now);
  // What lies at the path before the start: nothing, 8 bytes of an earlier start's time, or a
  // folder (read and written fail; the stop removes it all the same).
  enum kind { none, time_file, folder };
  struct row {
    kind at_path;
    int64_t previous;
    bool refused;
    std::vector<std::string> texts;
  };
  const std::string path = tm_reserve_server::timestart_path();
  EXPECT_EQ(path, inst.bin + "timestart");
  const std::string refusal_299 =
      "Зафиксирована неожиданная перегрузка через 299 секунд после старта.";
  const std::vector<row> rows = {
      {time_file, now - 299000, true, {refusal_299}},
      {time_file, now - 299999, true, {refusal_299}},
      {time_file, now - 300000, false, {}},
      {time_file, now - 3600000, false, {}},
      {time_file,
       now + 10000,
       true,
       {"Зафиксирована неожиданная перегрузка через -10 секунд после старта."}},
      {none, 0, false, {"не найден файл " + path}},
      {folder, 0, false, {"не найден файл " + path, "не удалось создать файл " + path}},
  };
  int i = 0;
  for (const row& r : rows) {
    SCOPED_TRACE("row " + std::to_string(i));
    tm_reserve_server::restart_check_forget();
    node& n = make_node("n" + std::to_string(i++), 0, k_conf_a, true);
    ::unlink(path.c_str());
    if (r.at_path == time_file) {
      std::string bytes(8, '\0');
      std::memcpy(&bytes[0], &r.previous, 8);
      ASSERT_EQ(xqKIT::xq_file_write_str(path, bytes, false), 1);
    } else if (r.at_path == folder) {
      ASSERT_TRUE(xqKIT::xq_dir_force(path));
    }
    const size_t log_from = main_log.text().size();
    const bool refused = n.ctl->start(settings(n, 0, tm_test::free_port(), 400));
    EXPECT_EQ(refused, r.refused);
    if (r.at_path != folder) {
      // The file holds this start's time, whatever the answer.
      const std::string stored = tm_test::read_file(path);
      ASSERT_EQ(stored.size(), 8u);
      int64_t stored_ms = 0;
      std::memcpy(&stored_ms, stored.data(), 8);
      EXPECT_EQ(stored_ms, now);
    }
    for (const std::string& text : r.texts)
      EXPECT_TRUE(logged(text, log_from, 2000)) << text << "\n" << log_since(log_from);
    if (r.refused) {
      EXPECT_EQ(n.state(), 6);
      EXPECT_EQ(n.link(), 0);
      EXPECT_FALSE(n.running());
      EXPECT_TRUE(n.group->members().empty());
      // The restart guard's next start in the same process is not checked again.
      EXPECT_FALSE(n.ctl->start(settings(n, 0, tm_test::free_port(), 400)));
      EXPECT_EQ(n.state(), 2);
      EXPECT_TRUE(n.works());
    } else {
      EXPECT_EQ(log_since(log_from).find("неожиданная перегрузка"), std::string::npos);
      EXPECT_EQ(n.state(), 2);
      EXPECT_TRUE(n.works());
    }
    ASSERT_TRUE(finish(n));
    // A regular stop removes the file.
    EXPECT_FALSE(xqKIT::xq_file_exists(path));
  }
  clock.release();
}

// Stopping a controller that never started deletes "timestart" and changes nothing else.
TEST_F(reserve_server, stop_without_start_deletes_timestart) {
  node& n = make_node("n", 1, k_conf_a, true);
  const std::string path = tm_reserve_server::timestart_path();
  ASSERT_EQ(xqKIT::xq_file_write_str(path, std::string(8, '\1'), false), 1);
  n.ctl->stop();
  EXPECT_FALSE(xqKIT::xq_file_exists(path));
  EXPECT_EQ(n.state(), 1);
  EXPECT_EQ(n.link(), 0);
  EXPECT_FALSE(n.running());
  EXPECT_TRUE(n.group->members().empty());
  // The controller can still start afterwards.
  EXPECT_FALSE(n.ctl->start(settings(n, 0, tm_test::free_port(), 400)));
  EXPECT_TRUE(n.works());
}

}  // namespace
