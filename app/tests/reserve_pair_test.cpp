// A main and a standby: two built servers side by side on loopback, each in the console of its
// own sandboxed installation, linked over the redundancy port; and scripted peers in place of
// one of them. What a node did is read from its main log (the engine's START and STOP lines
// with their mode, the connection lines, the errors), from its configuration files and from the
// signal table it writes at its stop.
//
// The signals of the pair's configuration follow the main's clock only where the node works
// as the main: on a node that works as the standby (_RESERVE 1) each keeps its previous value
// (old()). So the values a standby holds after its take-over are the ones the main sent, and
// they tell which second of the main's clock they come from.
//
// All waits are bounded and wait for events (log lines, files, bytes).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/console_fixture.h"
#include "app/tests/process_fixture.h"
#include "foundation/tm_paths.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_tools.h"

namespace {

using tm_test::console_run;
using tm_test::fresh_port;
using tm_test::program_sandbox;
using tm_test::read_file;
using tm_test::wait_until;

const std::string k_server = TM_SERVER_BIN;
const std::string k_version = std::to_string(tm_built_data_version);

// ---- Configurations -------------------------------------------------------------------------

// Seconds of the day by the node's clock.
const char* const k_day_seconds = "(_HOUR*3600 + _MIN*60 + _SEC)";

// P_X: seconds + 0.25 (two decimals); P_N: -seconds - 0.5 (one decimal); P_W: 3e9 +
// seconds * 1e6 + 0.5, beyond a 32-bit integer part. Each holds its previous value on a node
// that works as the standby, and also while the calendar is not valid yet (-1).
// P_G tells whether a node computed it as the main (_RESERVE 0) before its calendar was valid
// (1), and holds that on a node that works as the standby: a standby that takes over shows the
// main's 0 unless its first cycle saw the main's role.
std::string pair_conf(const std::string& extra = std::string()) {
  const std::string t = k_day_seconds;
  const std::string role = "_RESERVE + (_SEC &lt; 0)";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
         " <ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n  <ref tp=\"vol\" a=\"1\" var=\"P\">\n"
         "   <ref tp=\"sig\" a=\"1\" var=\"X\" sigtp=\"2\" sigpr=\"2\"><exp>switch(" + role +
         ", " + t + " + 0.25, old())</exp></ref>\n"
         "   <ref tp=\"sig\" a=\"1\" var=\"N\" sigtp=\"2\" sigpr=\"1\"><exp>switch(" + role +
         ", -" + t + " - 0.5, old())</exp></ref>\n"
         "   <ref tp=\"sig\" a=\"1\" var=\"W\" sigtp=\"2\" sigpr=\"1\"><exp>switch(" + role +
         ", 3000000000 + " + t + " * 1000000 + 0.5, old())</exp></ref>\n"
         "   <ref tp=\"sig\" a=\"1\" var=\"G\"><exp>switch(_RESERVE + 2 * (_SEC &lt; 0), 0, "
         "old(), 1, old())</exp></ref>\n" + extra +
         "  </ref>\n </ref>\n</REFs>\n";
}

// The standby's own configuration before the main's arrives: it loads, and differs.
const char* const k_standby_own_conf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" "
    "calct=\"100\"><ref tp=\"sig\" a=\"1\" var=\"OWN\"/></ref></REFs>\n";

// The redundancy keys of a node ("all.cfg").
struct pair_keys {
  int role = 0;  // 1 main, 2 standby
  int port = 0;
  int timeout_ms = 1000;
  std::string standby_address;  // RES_ADDR2
};

// ---- The log ---------------------------------------------------------------------------------

struct log_entry {
  int64_t ms = -1;  // of the day, from the line's stamp (-1: a continuation line)
  std::string text;
};

std::vector<log_entry> log_entries(const std::string& log) {
  std::vector<log_entry> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    log_entry e;
    e.text = line;
    if (line.size() > 21 && tm_test::glob_match(tm_test::k_stamp, line.substr(0, 21))) {
      const int h = std::atoi(line.c_str() + 9);
      const int m = std::atoi(line.c_str() + 12);
      const int s = std::atoi(line.c_str() + 15);
      const int ms = std::atoi(line.c_str() + 18);
      e.ms = ((h * 60LL + m) * 60 + s) * 1000 + ms;
    }
    out.push_back(e);
  }
  return out;
}

// The engine's line of a log entry as "START wait", "STOP work", ...; empty for other lines.
std::string engine_event(const std::string& text) {
  const size_t at = text.find("| **** ");
  if (at == std::string::npos) return std::string();
  const std::string rest = text.substr(at);
  const bool start = rest.find("START") != std::string::npos;
  const bool stop = rest.find("STOP") != std::string::npos;
  const auto ends = [&rest](const char* w) {
    const size_t n = std::strlen(w);
    return rest.size() >= n && rest.compare(rest.size() - n, n, w) == 0;
  };
  const bool wait = ends("wait");
  const bool work = ends("work");
  if (start == stop || wait == work) return std::string();
  return std::string(start ? "START " : "STOP ") + (wait ? "wait" : "work");
}

std::vector<std::string> engine_events(const std::string& log) {
  std::vector<std::string> out;
  for (const log_entry& e : log_entries(log)) {
    const std::string ev = engine_event(e.text);
    if (!ev.empty()) out.push_back(ev);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "; ";
  return s;
}

// ---- Saved signals ---------------------------------------------------------------------------

struct saved_sig {
  bool found = false;
  double value = 0;
  long long status = 0;
};

saved_sig saved(const program_sandbox& box, const std::string& var) {
  saved_sig s;
  std::istringstream rows(
      tm_test::sqlite_cli(box.root() + "sigs/sigs.sqlite", "SELECT fVR, fVL, fST FROM tSIG"));
  std::string row;
  while (std::getline(rows, row)) {
    if (row.compare(0, var.size() + 1, var + "|") != 0) continue;
    double v = 0;
    long long st = 0;
    if (std::sscanf(row.c_str() + var.size() + 1, "%lf|%lld", &v, &st) == 2) {
      s.found = true;
      s.value = v;
      s.status = st;
    }
  }
  return s;
}

std::string table(const program_sandbox& box) {
  return tm_test::sqlite_cli(box.root() + "sigs/sigs.sqlite",
                             "SELECT fVR, fVL, fST, fDT FROM tSIG WHERE fVR LIKE \"P_%\"");
}

// How many seconds of the day "later" lies after "earlier" (0..86399, across midnight too).
long long seconds_after(long long later, long long earlier) {
  return ((later - earlier) % 86400 + 86400) % 86400;
}

// The three signals a standby holds, checked against the second of the main's clock they must
// come from: X from a second of [last - 3, last], N and W from the same second as X (one
// cycle of the main computed them).
void expect_main_values(const program_sandbox& standby, long long last_second) {
  const saved_sig x = saved(standby, "P_X");
  const saved_sig n = saved(standby, "P_N");
  const saved_sig w = saved(standby, "P_W");
  ASSERT_TRUE(x.found && n.found && w.found) << table(standby);
  const double whole = std::floor(x.value);
  EXPECT_EQ(x.value - whole, 0.25) << table(standby);
  const long long second = static_cast<long long>(whole);
  EXPECT_LE(seconds_after(last_second, second), 3) << "main's last second " << last_second
                                                   << "\n" << table(standby);
  EXPECT_EQ(n.value, -static_cast<double>(second) - 0.5) << table(standby);
  EXPECT_EQ(w.value, 3000000000.0 + static_cast<double>(second) * 1000000.0 + 0.5)
      << table(standby);
}

// P_G of a standby that took over: the main's 0, unless its first cycle in work mode computed
// it with the role and the calendar the main had sent (the main's _RESERVE 0, no valid time).
void expect_no_main_role_seen(const program_sandbox& standby) {
  const saved_sig g = saved(standby, "P_G");
  ASSERT_TRUE(g.found) << table(standby);
  // The main's data carry its own calendar and system signals too (_RESERVE 0 among them): the
  // standby keeps its own, or its first cycle would compute P_G with the main's role.
  EXPECT_EQ(g.value, 0.0) << table(standby);
}

// ---- A node ----------------------------------------------------------------------------------

class node {
public:
  node(const std::string& conf, const pair_keys& keys) : box(k_server) {
    tm_test::prepare(box, conf);
    set_keys(keys);
  }
  ~node() {
    if (run_) run_->kill();
  }

  void set_keys(const pair_keys& k) {
    keys = k;
    box.write("cfg/all.cfg", "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(fresh_port()) +
                                 "\nRES_ACTIVE=" + std::to_string(k.role) +
                                 "\nRES_ADDR1=127.0.0.1\nRES_ADDR2=" + k.standby_address +
                                 "\nRES_PORT=" + std::to_string(k.port) +
                                 "\nRES_TIME_OUT=" + std::to_string(k.timeout_ms) + "\n");
  }

  // Starts the program and waits until its application has started (its "pid" line).
  void start() {
    const size_t before = starts();
    run_.reset(new console_run(box));
    EXPECT_TRUE(wait_until([&] { return starts() > before; })) << run_->output() << log();
  }
  int stop() {
    const int code = run_ ? run_->stop() : -1;
    run_.reset();
    return code;
  }
  void kill() {
    if (run_) run_->kill();
    run_.reset();
  }
  bool running() const { return run_ != nullptr; }

  std::string log() const { return box.main_log(); }
  std::string conf() const { return read_file(box.root() + "cfg/conf.xml"); }
  std::string conf_back() const { return read_file(box.root() + "cfg/conf_back.xml"); }
  std::vector<std::string> events() const { return engine_events(log()); }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const std::string& e : events()) n += e == event ? 1 : 0;
    return n;
  }
  bool wait_count(const std::string& event, size_t n, int ms = 20000) const {
    return wait_until([&] { return count(event) >= n; }, ms);
  }
  // Starts of the application in this sandbox so far (one "pid" line each).
  size_t starts() const { return tm_test::count_of(log(), " | MES | pid "); }
  pid_t pid() const {
    const std::vector<pid_t> ids = tm_test::ids_after(log(), " | MES | pid ");
    return ids.empty() ? 0 : ids.back();
  }
  // The stamp of the n-th (0-based) engine line with the event, -1 when there is none.
  int64_t event_ms(const std::string& event, size_t n) const {
    size_t seen = 0;
    for (const log_entry& e : log_entries(log())) {
      if (engine_event(e.text) == event && seen++ == n) return e.ms;
    }
    return -1;
  }
  // The stamp of the last link line ("RESres") before the n-th engine line with the event.
  int64_t link_end_before(const std::string& event, size_t n) const {
    size_t seen = 0;
    int64_t last = -1;
    for (const log_entry& e : log_entries(log())) {
      if (e.text.find("RESres") != std::string::npos && e.ms >= 0) last = e.ms;
      if (engine_event(e.text) == event && seen++ == n) return last;
    }
    return -1;
  }

  program_sandbox box;
  pair_keys keys;

private:
  std::unique_ptr<console_run> run_;
};

// The main and its standby, on one fresh port.
struct pair_rig {
  explicit pair_rig(int timeout_ms = 1000, const std::string& standby_conf = k_standby_own_conf)
      : port(fresh_port()),
        main(pair_conf(), {1, port, timeout_ms, ""}),
        standby(standby_conf, {2, port, timeout_ms, ""}) {}
  int port;
  node main;
  node standby;
};

// The main works and the standby follows it with the main's configuration: the standby has
// taken the configuration, restarted with it and started its engine in wait mode afterwards.
// starts: the standby's application starts by then (its first, and one per new configuration).
void wait_following(pair_rig& r, size_t starts = 2) {
  ASSERT_TRUE(wait_until([&] { return r.standby.conf() == r.main.conf(); }))
      << r.standby.log() << "\n----\n" << r.main.log();
  ASSERT_TRUE(r.main.wait_count("START work", 1)) << r.main.log();
  ASSERT_TRUE(wait_until([&] {
    const std::string log = r.standby.log();
    const size_t last_start = log.rfind(" | MES | pid ");
    if (last_start == std::string::npos) return false;
    const std::vector<std::string> after = engine_events(log.substr(last_start));
    return r.standby.starts() >= starts && !after.empty() && after.back() == "START wait";
  })) << r.standby.log();
  // A few data messages (about one a second) reach the standby.
  tm_test::pause_ms(2500);
}

// Seconds of the day of the main's last X (its table, written at its regular stop).
long long main_last_second(const node& main) {
  const saved_sig x = saved(main.box, "P_X");
  EXPECT_TRUE(x.found) << table(main.box);
  return static_cast<long long>(std::floor(x.value));
}

// The standby's take-over after its link ended (the n-th START work of its log): strictly
// later than the time-out after the link's last line, and within the time-out plus a margin.
void expect_takeover_time(const node& standby, size_t n) {
  const int64_t start = standby.event_ms("START work", n);
  const int64_t link_end = standby.link_end_before("START work", n);
  ASSERT_GE(start, 0) << standby.log();
  ASSERT_GE(link_end, 0) << standby.log();
  int64_t d = start - link_end;
  if (d < 0) d += 86400000;  // across midnight
  EXPECT_GT(d, standby.keys.timeout_ms) << standby.log();
  EXPECT_LE(d, standby.keys.timeout_ms + 3000) << standby.log();
}

// ---- /proc -----------------------------------------------------------------------------------

int entries_of(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

int threads_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/task"); }
int descriptors_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/fd"); }

// The live processes (not zombies) that run the program file.
std::vector<pid_t> processes_running(const std::string& program) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const pid_t id = static_cast<pid_t>(std::atoi(e->d_name));
    if (id <= 0) continue;
    if (tm_test::exe_of(id) == program && !tm_test::ended(id)) out.push_back(id);
  }
  closedir(d);
  return out;
}

// ---- Raw peers -------------------------------------------------------------------------------

// Connects from the source address to 127.0.0.1:port; -1 on failure.
int connect_from(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = tm_test::loopback(source, 0);
  sockaddr_in remote = tm_test::loopback("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes one at a time, each in a segment of its own, with a pause after each.
bool send_byte_by_byte(int fd, const std::string& bytes, int pause_ms = 3) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char c : bytes) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    tm_test::pause_ms(pause_ms);
  }
  return true;
}

const std::string k_ok = "cmd=sOK\r\nsz=0\r\n\r\n";

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFU);
}

// One value entry of a data message: the integer part and the scaled fraction.
std::string entry(const std::string& name, int32_t integer, int32_t fraction, int64_t time_ms) {
  std::string e(1, static_cast<char>(name.size()));
  e += name;
  put_le(e, static_cast<uint32_t>(integer), 4);
  put_le(e, static_cast<uint32_t>(fraction), 4);
  put_le(e, 0, 2);  // status
  put_le(e, 0, 2);  // reserved
  put_le(e, static_cast<uint64_t>(time_ms), 8);
  return e;
}

// An entry whose value travels whole: the reserved field 1 and the double in the eight bytes.
std::string whole_entry(const std::string& name, double value, int64_t time_ms) {
  std::string e(1, static_cast<char>(name.size()));
  e += name;
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put_le(e, bits, 8);
  put_le(e, 0, 2);
  put_le(e, 1, 2);
  put_le(e, static_cast<uint64_t>(time_ms), 8);
  return e;
}

// ---- 1. The configuration and the wait mode ---------------------------------------------------

// The standby takes the main's conf.xml (and conf_back.xml) byte for byte, restarts on it and
// follows again in wait mode; it never works meanwhile. Stopped while it follows, it holds the
// main's current values.
TEST(reserve_pair, standby_takes_the_configuration_restarts_and_follows_in_wait_mode) {
  pair_rig r(1000);
  ASSERT_NE(r.standby.conf(), r.main.conf());
  r.main.start();
  r.standby.start();
  ASSERT_NO_FATAL_FAILURE(wait_following(r));
  EXPECT_EQ(r.standby.conf(), r.main.conf());
  EXPECT_EQ(r.standby.conf_back(), r.main.conf());
  // One process, two starts of the application: the restart on the new configuration.
  const std::vector<pid_t> pids = tm_test::ids_after(r.standby.log(), " | MES | pid ");
  ASSERT_GE(pids.size(), 2U);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(r.standby.count("START work"), 0U) << joined(r.standby.events());
  EXPECT_GE(r.standby.count("START wait"), 2U) << joined(r.standby.events());
  // The main waited while its first standby linked, and works since it stopped the standby.
  const std::vector<std::string> main_events = r.main.events();
  ASSERT_FALSE(main_events.empty());
  EXPECT_EQ(main_events.back(), "START work") << joined(main_events);

  // The main comes back with another configuration: the standby takes it, restarts once more
  // in the same process and follows again.
  EXPECT_EQ(r.main.stop(), 0);
  r.main.box.write("cfg/conf.xml",
                   pair_conf("   <ref tp=\"sig\" a=\"1\" var=\"NEW\"/>\n"));
  r.main.start();
  ASSERT_NO_FATAL_FAILURE(wait_following(r, 3));
  EXPECT_NE(r.standby.conf().find("var=\"NEW\""), std::string::npos);
  EXPECT_EQ(r.standby.conf_back(), r.main.conf());
  const std::vector<pid_t> later = tm_test::ids_after(r.standby.log(), " | MES | pid ");
  ASSERT_EQ(later.size(), 3U) << r.standby.log();
  EXPECT_EQ(later[2], pids[0]);

  // Stopped while following: the standby's table holds the main's values of the last seconds.
  EXPECT_EQ(r.standby.stop(), 0);
  const std::vector<log_entry> entries = log_entries(r.standby.log());
  int64_t stop_ms = -1;
  for (const log_entry& e : entries) {
    if (engine_event(e.text) == "STOP wait") stop_ms = e.ms;
  }
  ASSERT_GE(stop_ms, 0);
  expect_main_values(r.standby.box, stop_ms / 1000);
  EXPECT_EQ(r.main.stop(), 0);
}

// ---- 2. Take-over and the main's return ------------------------------------------------------

// The main ends (ENTER, or SIGKILL as a power cut): the standby takes over in work mode within
// the time-out plus a margin, with the main's last values. A main killed and started again
// within 300 s refuses to start ("timestart"); the standby keeps working. A main started after
// a regular stop (or after the refused run's stop) takes the work back: the standby returns to
// wait mode.
TEST(reserve_pair, standby_takes_over_with_the_last_values_and_the_main_takes_the_work_back) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "main killed" : "main stopped");
    pair_rig r(1000);
    r.main.start();
    r.standby.start();
    ASSERT_NO_FATAL_FAILURE(wait_following(r));

    long long last_second = 0;
    if (killed) {
      r.main.kill();
    } else {
      EXPECT_EQ(r.main.stop(), 0);
      last_second = main_last_second(r.main);
    }
    ASSERT_TRUE(r.standby.wait_count("START work", 1, r.standby.keys.timeout_ms + 10000))
        << r.standby.log();
    expect_takeover_time(r.standby, 0);
    if (killed) last_second = r.standby.link_end_before("START work", 0) / 1000;

    // The values it took over with: stopped now, the standby's table shows them.
    EXPECT_EQ(r.standby.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(expect_main_values(r.standby.box, last_second));
    expect_no_main_role_seen(r.standby.box);
    // Started again without its main, it works with them.
    r.standby.start();
    ASSERT_TRUE(r.standby.wait_count("START work", 2)) << r.standby.log();

    if (killed) {
      // The killed main left its start time behind: a start within 300 s is refused.
      const size_t main_events_before = r.main.events().size();
      const size_t standby_stops = r.standby.count("STOP work");
      r.main.start();
      EXPECT_TRUE(wait_until([&] {
        return r.main.log().find("Зафиксирована неожиданная перегрузка через ") !=
               std::string::npos;
      })) << r.main.log();
      tm_test::pause_ms(r.main.keys.timeout_ms + 1500);
      EXPECT_EQ(r.main.events().size(), main_events_before) << joined(r.main.events());
      EXPECT_EQ(r.standby.count("STOP work"), standby_stops) << joined(r.standby.events());
      // Its regular stop removes the file: the next start is a normal one.
      EXPECT_EQ(r.main.stop(), 0);
      EXPECT_FALSE(xqKIT::xq_file_exists(r.main.box.bin() + "timestart"));
    }

    const size_t main_work = r.main.count("START work");
    const size_t standby_wait = r.standby.count("START wait");
    const size_t standby_work_stops = r.standby.count("STOP work");
    r.main.start();
    EXPECT_TRUE(r.main.wait_count("START work", main_work + 1)) << r.main.log();
    EXPECT_TRUE(r.standby.wait_count("STOP work", standby_work_stops + 1)) << r.standby.log();
    EXPECT_TRUE(r.standby.wait_count("START wait", standby_wait + 1)) << r.standby.log();
    const std::vector<std::string> standby_events = r.standby.events();
    ASSERT_GE(standby_events.size(), 2U);
    EXPECT_EQ(standby_events[standby_events.size() - 2], "STOP work") << joined(standby_events);
    EXPECT_EQ(standby_events.back(), "START wait") << joined(standby_events);
    const std::vector<std::string> main_events = r.main.events();
    EXPECT_EQ(main_events.back(), "START work") << joined(main_events);
    EXPECT_EQ(r.standby.stop(), 0);
    EXPECT_EQ(r.main.stop(), 0);
  }
}

// ---- 3. One standby at a time, from its address -----------------------------------------------

TEST(reserve_pair, a_second_standby_is_refused_while_one_is_linked) {
  pair_rig r(1000);
  r.main.start();
  r.standby.start();
  ASSERT_NO_FATAL_FAILURE(wait_following(r));
  const size_t main_events = r.main.events().size();
  const int fd = tm_test::connect_to(r.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(wait_until([&] {
    return r.main.log().find("Резервный уже подключен.") != std::string::npos;
  })) << r.main.log();
  // Closed without a word.
  EXPECT_TRUE(tm_test::peer_closed(fd));
  EXPECT_EQ(tm_test::recv_text(fd, 1, 100), "");
  close(fd);
  // The linked standby stays linked: the main keeps working, the standby keeps waiting.
  tm_test::pause_ms(1500);
  EXPECT_EQ(r.main.events().size(), main_events) << joined(r.main.events());
  EXPECT_EQ(r.standby.count("START work"), 0U) << joined(r.standby.events());
  EXPECT_EQ(r.standby.stop(), 0);
  EXPECT_EQ(r.main.stop(), 0);
}

// With RES_ADDR2 set, the main links only with that address: a standby from 127.0.0.1 never
// gets the configuration, while a peer from 127.0.0.2 is greeted with the version.
TEST(reserve_pair, main_with_a_standby_address_refuses_other_peers) {
  pair_rig r(1000);
  r.main.set_keys({1, r.port, 1000, "127.0.0.2"});
  r.main.start();
  r.standby.start();
  // Without a standby the main works alone after the time-out. The refused standby connects
  // again and again, and each lost link restarts its count: it never takes over meanwhile.
  EXPECT_TRUE(r.main.wait_count("START work", 1)) << r.main.log();
  EXPECT_TRUE(wait_until([&] { return tm_test::count_of(r.standby.log(), "RESres") >= 20; }))
      << r.standby.log();
  tm_test::pause_ms(r.standby.keys.timeout_ms + 1000);
  EXPECT_EQ(r.standby.conf(), k_standby_own_conf);
  EXPECT_FALSE(xqKIT::xq_file_exists(r.standby.box.root() + "cfg/conf_back.xml"));
  EXPECT_EQ(r.standby.starts(), 1U) << r.standby.log();
  EXPECT_EQ(r.standby.count("START work"), 0U) << joined(r.standby.events());

  const int fd = connect_from("127.0.0.2", r.port);
  ASSERT_GE(fd, 0);
  const std::string greeting = "cmd=sVer\r\nver=" + k_version + "\r\nsz=0\r\n\r\n";
  EXPECT_EQ(tm_test::recv_text(fd, greeting.size()), greeting);
  close(fd);
  EXPECT_EQ(r.standby.stop(), 0);
  EXPECT_EQ(r.main.stop(), 0);
}

// ---- 4. A scripted main --------------------------------------------------------------------

// A scripted main sends every message to a real standby one byte at a time. A header of another
// version is logged and the link closed without an answer; the standby connects again. Its own
// version, "sStop" and a data message (entries with a fraction, a negative value and one that
// travels whole) are each answered with "sOK", and the standby holds the values at its stop.
TEST(reserve_pair, standby_answers_messages_that_arrive_one_byte_at_a_time) {
  const int port = fresh_port();
  const int listener = tm_test::listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  // A long time-out: the standby does not take over while the script talks to it.
  node standby(pair_conf(), {2, port, 30000, ""});
  standby.start();

  int fd = tm_test::accept_within(listener, 15000);
  ASSERT_GE(fd, 0) << standby.log();
  ASSERT_TRUE(send_byte_by_byte(fd, "cmd=sVer\r\nver=1\r\nsz=0\r\n\r\n"));
  EXPECT_TRUE(tm_test::peer_closed(fd)) << standby.log();
  close(fd);
  EXPECT_NE(standby.log().find("разные версии: резервный " + k_version + ", основной 1"),
            std::string::npos)
      << standby.log();

  fd = tm_test::accept_within(listener, 15000);
  ASSERT_GE(fd, 0) << standby.log();
  ASSERT_TRUE(send_byte_by_byte(fd, "cmd=sVer\r\nver=" + k_version + "\r\nsz=0\r\n\r\n"));
  EXPECT_EQ(tm_test::recv_text(fd, k_ok.size()), k_ok) << standby.log();
  ASSERT_TRUE(send_byte_by_byte(fd, "cmd=sStop\r\nsz=0\r\n\r\n"));
  EXPECT_EQ(tm_test::recv_text(fd, k_ok.size()), k_ok) << standby.log();
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  const std::string body = entry("P_X", 4242, 25, now) + entry("P_N", -17, -5, now) +
                           whole_entry("P_W", 5000000000.5, now);
  ASSERT_TRUE(send_byte_by_byte(fd, "cmd=sData\r\ntm=" + std::to_string(now) + "\r\nsz=" +
                                        std::to_string(body.size()) + "\r\n\r\n" + body, 2));
  EXPECT_EQ(tm_test::recv_text(fd, k_ok.size()), k_ok) << standby.log();

  // It followed in wait mode all along.
  EXPECT_EQ(standby.count("START work"), 0U) << joined(standby.events());
  EXPECT_GE(standby.count("START wait"), 1U) << joined(standby.events());
  EXPECT_EQ(standby.stop(), 0);
  close(fd);
  close(listener);
  const saved_sig x = saved(standby.box, "P_X");
  const saved_sig n = saved(standby.box, "P_N");
  const saved_sig w = saved(standby.box, "P_W");
  EXPECT_TRUE(x.found && n.found && w.found) << table(standby.box);
  EXPECT_EQ(x.value, 4242.25) << table(standby.box);
  EXPECT_EQ(n.value, -17.5) << table(standby.box);
  EXPECT_EQ(w.value, 5000000000.5) << table(standby.box);
  // One line per period of mismatch.
  EXPECT_EQ(tm_test::count_of(standby.log(), "разные версии: "), 1U);
}

// ---- 5. A standby of another version ------------------------------------------------------

// Its "ver" file raises the standby's data version: it never takes the main's configuration and
// never follows, but takes over once the main is gone (stopped or killed). The main, whose links
// all end before "sStop", works alone after the time-out.
TEST(reserve_pair, standby_of_another_version_takes_no_configuration_but_takes_over) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "main killed" : "main stopped");
    // Longer than one refused link (about a second each): the standby does not take over while
    // its main is there.
    pair_rig r(3000);
    const std::string other = std::to_string(tm_built_data_version + 1);
    r.standby.box.write("bin/ver", other);
    r.main.start();
    r.standby.start();
    EXPECT_TRUE(wait_until([&] {
      return r.standby.log().find("разные версии: резервный " + other + ", основной " +
                                  k_version) != std::string::npos;
    })) << r.standby.log();
    // A standby of another version links again within about 100 ms of each refused link: the
    // main's count runs from the first of them, so it works alone after its time-out.
    EXPECT_TRUE(r.main.wait_count("START work", 1, r.main.keys.timeout_ms + 10000))
        << joined(r.main.events()) << "\n" << r.main.log();
    // Several refused links later: still its own configuration, never followed, never worked,
    // and the mismatch was logged once.
    EXPECT_TRUE(wait_until([&] { return tm_test::count_of(r.main.log(), "RESmain") >= 6; }))
        << r.main.log();
    EXPECT_EQ(r.standby.conf(), k_standby_own_conf);
    EXPECT_EQ(r.standby.starts(), 1U);
    EXPECT_EQ(r.standby.count("START work"), 0U) << joined(r.standby.events());
    EXPECT_EQ(tm_test::count_of(r.standby.log(), "разные версии: "), 1U) << r.standby.log();

    if (killed) {
      r.main.kill();
    } else {
      EXPECT_EQ(r.main.stop(), 0);
    }
    ASSERT_TRUE(r.standby.wait_count("START work", 1, r.standby.keys.timeout_ms + 10000))
        << r.standby.log();
    expect_takeover_time(r.standby, 0);
    EXPECT_EQ(r.standby.conf(), k_standby_own_conf);
    EXPECT_EQ(r.standby.stop(), 0);
  }
}

// ---- 6. Many switch-overs --------------------------------------------------------------------

// The main stops and starts again 50 times while the standby runs: each time the standby takes
// over and gives the work back. Afterwards the standby still has the main's configuration, its
// process holds no more threads and descriptors than after the first switch-over, and no other
// process of the two sandboxes runs.
TEST(reserve_pair, fifty_switch_overs_lose_no_configuration_and_leave_nothing_behind) {
  constexpr int k_rounds = 50;
  pair_rig r(300);
  r.main.start();
  r.standby.start();
  ASSERT_NO_FATAL_FAILURE(wait_following(r));
  const pid_t standby_pid = r.standby.pid();
  ASSERT_GT(standby_pid, 0);
  int threads_first = -1;
  int descriptors_first = -1;
  for (int round = 1; round <= k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t main_work = r.main.count("START work");
    const size_t standby_work = r.standby.count("START work");
    const size_t standby_wait = r.standby.count("START wait");
    ASSERT_EQ(r.main.stop(), 0);
    ASSERT_TRUE(r.standby.wait_count("START work", standby_work + 1)) << r.standby.log();
    if (round == 1) {
      // Settled in work mode after the first take-over.
      tm_test::pause_ms(1000);
      threads_first = threads_of(standby_pid);
      descriptors_first = descriptors_of(standby_pid);
    }
    r.main.start();
    ASSERT_TRUE(r.main.wait_count("START work", main_work + 1)) << r.main.log();
    ASSERT_TRUE(r.standby.wait_count("START wait", standby_wait + 1)) << r.standby.log();
  }
  // The last switch-over, to compare like with like (the standby working).
  const size_t standby_work = r.standby.count("START work");
  ASSERT_EQ(r.main.stop(), 0);
  ASSERT_TRUE(r.standby.wait_count("START work", standby_work + 1)) << r.standby.log();
  EXPECT_EQ(r.standby.pid(), standby_pid);
  EXPECT_EQ(r.standby.conf(), r.main.conf());
  EXPECT_EQ(r.standby.conf_back(), r.main.conf());
  // Threads and descriptors that only come and go (a connection attempt, a finishing watcher)
  // get a moment; what stays above the first count is a leak.
  int threads = -1;
  int descriptors = -1;
  EXPECT_TRUE(wait_until([&] {
    threads = threads_of(standby_pid);
    descriptors = descriptors_of(standby_pid);
    return threads <= threads_first + 2 && descriptors <= descriptors_first + 3;
  }, 5000)) << "threads " << threads << " after " << threads_first << ", descriptors "
            << descriptors << " after " << descriptors_first;
  EXPECT_TRUE(processes_running(r.main.box.prog).empty());
  const std::vector<pid_t> standbys = processes_running(r.standby.box.prog);
  EXPECT_EQ(standbys, std::vector<pid_t>{standby_pid});
  EXPECT_EQ(r.standby.stop(), 0);
  EXPECT_TRUE(processes_running(r.standby.box.prog).empty());
}

}  // namespace
