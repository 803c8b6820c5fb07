// The 87k modules end to end: a conf.xml with a "port" whose "canalSerial" runs on one end of a
// socat pseudo-terminal pair, and three modules under it (discrete inputs at address 01 with
// check sums, four outputs at 02, analog inputs at 03), loaded into a signal buffer of a
// temporary installation and started in work mode. A responder thread on the other end plays
// the modules: every request it expects and every answer it gives is written out here by hand
// (check sums: the 8-bit sum of the characters, e.g. "@01" = 0x40 + 0x30 + 0x31 = 0xA1).
//
// Every wait is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/tm_paths.h"
#include "testkit/device_e2e.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

using namespace tm_test;

namespace {

// The modules' side of the line: each request (up to and with its CR) is looked up in a table of
// hand-written exchanges and answered at once; a request may change other entries when it is
// seen (an output command changes what the read-back answers). Requests to a muted address and
// the broadcast (an entry with an empty answer) get no answer; requests not in the table are
// kept for the test to see.
class responder {
 public:
  using changes = std::vector<std::pair<std::string, std::string>>;

  explicit responder(int fd) : fd_(fd) {}
  ~responder() { stop(); }
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void on(const std::string& request, const std::string& answer, const changes& then = {}) {
    std::lock_guard<std::mutex> g(mutex_);
    table_[request] = entry{answer, then};
  }
  // Requests whose address (second and third characters) is address go unanswered while muted.
  void mute(const std::string& address, bool muted) {
    std::lock_guard<std::mutex> g(mutex_);
    if (muted) {
      muted_.insert(address);
    } else {
      muted_.erase(address);
    }
  }
  size_t seen(const std::string& request) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = seen_.find(request);
    return it == seen_.end() ? 0 : it->second;
  }
  // Waits until the request came more than `before` times.
  bool wait_seen(const std::string& request, size_t before = 0, int ms = 20000) {
    return wait_until([&] { return seen(request) > before; }, ms);
  }
  std::vector<std::string> unknown() {
    std::lock_guard<std::mutex> g(mutex_);
    return unknown_;
  }

 private:
  struct entry {
    std::string answer;
    changes then;
  };

  void run() {
    std::string pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t cr = pending.find('\r'); cr != std::string::npos; cr = pending.find('\r')) {
        const std::string request = pending.substr(0, cr + 1);
        pending.erase(0, cr + 1);
        const std::string answer = handle(request);
        if (!answer.empty()) write_all(answer);
      }
    }
  }
  std::string handle(const std::string& request) {
    std::lock_guard<std::mutex> g(mutex_);
    ++seen_[request];
    auto it = table_.find(request);
    if (it == table_.end()) {
      unknown_.push_back(request);
      return std::string();
    }
    if (request.size() >= 3 && muted_.count(request.substr(1, 2)) != 0) return std::string();
    const std::string answer = it->second.answer;
    for (const auto& c : it->second.then) table_[c.first].answer = c.second;
    return answer;
  }
  void write_all(const std::string& bytes) {
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        usleep(1000);
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, entry> table_;
  std::set<std::string> muted_;
  std::map<std::string, size_t> seen_;
  std::vector<std::string> unknown_;
};

// The signals, the port with its channel and the three modules.
std::string conf_xml(const std::string& channel) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  for (const char* n : {"PORT", "CH", "TSOK", "TUOK", "TIOK", "S0", "S1", "S2", "S3", "C0", "C1",
                        "F0", "F1"}) {
    s += conf_signal(n, false);
  }
  s += conf_signal("A0", true);
  s += conf_signal("A1", true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\" kpsz=\"1\" "
       "pper=\"0\" ppause=\"0\">\n" +
       channel +
       " <ref tp=\"IMod87kTS\" a=\"1\" var_ok=\"TSOK\" slot=\"1\" tpm=\"8\" iout=\"200\" "
       "icrc=\"1\">\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S0\" inum=\"0\"/>\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S1\" inum=\"1\"/>\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S2\" inum=\"2\"/>\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S3\" inum=\"3\"/>\n"
       " </ref>\n"
       " <ref tp=\"IMod87kTU\" a=\"1\" var_ok=\"TUOK\" slot=\"2\" otpm=\"4\" iout=\"200\" "
       "iWDT=\"5\">\n"
       "  <ref tp=\"IRegTU\" a=\"1\" ocmd=\"C0\" osig=\"F0\" inum=\"0\"/>\n"
       "  <ref tp=\"IRegTU\" a=\"1\" ocmd=\"C1\" osig=\"F1\" inum=\"1\" osave=\"1\"/>\n"
       " </ref>\n"
       " <ref tp=\"IMod87kTI\" a=\"1\" var_ok=\"TIOK\" slot=\"3\" iout=\"200\">\n"
       "  <ref tp=\"IRegTI\" a=\"1\" isig=\"A0\" inum=\"0\"/>\n"
       "  <ref tp=\"IRegTI\" a=\"1\" isig=\"A1\" inum=\"1\"/>\n"
       " </ref>\n"
       "</ref>\n</REFs>\n";
  return s;
}

class dcon_e2e : public device_e2e {
 protected:
  ~dcon_e2e() override {
    if (modules) modules->stop();
  }

  // The exchanges of the three modules, as they answer after power-up.
  void script() {
    responder& r = *modules;
    // Discrete inputs, address 01, check sums: inputs 0 and 2 on (">05" + A3).
    r.on("$01MD2\r", "!018705187\r");
    r.on("~013000A2\r", "!0182\r");
    r.on("@01A1\r", ">05A3\r");
    // Outputs, address 02: no watchdog time-out, watchdog 5 s (0x32 tenths), power-on and safe
    // values 0, the outputs read back as written.
    r.on("$02M\r", "!0287051\r");
    r.on("~023000\r", "!02\r");
    r.on("~**\r", "");
    r.on("~020\r", "!0200\r");
    r.on("~022\r", "!02132\r");
    r.on("~024P\r", "!020000\r");
    r.on("~024S\r", "!020000\r");
    r.on("@02\r", ">0\r");
    for (int v = 0; v < 4; ++v) {
      const std::string digit(1, static_cast<char>('0' + v));
      r.on("@02" + digit + "\r", ">\r", {{"@02\r", ">" + digit + "\r"}});
    }
    // Analog inputs, address 03: configuration read (no type codes given), two channels.
    r.on("$03M\r", "!0387051\r");
    r.on("~033000\r", "!03\r");
    r.on("$032\r", "!03080600\r");
    r.on("#03\r", ">+12.250-00.500\r");
  }
  void start_line() {
    modules.reset(new responder(pty.peer()));
    script();
    modules->start();
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 9600))));
  }
  std::string diag() {
    std::string u;
    for (const std::string& r : modules->unknown()) u += " [" + r + "]";
    return "\n--- unknown requests:" + u + "\n--- port log (end):\n" + log_end("PORT");
  }

  std::unique_ptr<responder> modules;
};

// The three modules on one line: a module that has not answered yet stays invalid, values and
// feedback come out valid, a command drives an output
// and its feedback, a module that stops answering loses its validity after four unanswered
// cycles while the others go on, and gets it back when it answers again.
TEST_F(dcon_e2e, three_modules_share_a_line) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  // The analog module does not answer its poll at first: initialised, but never valid until
  // a poll is answered.
  modules.reset(new responder(pty.peer()));
  script();
  modules->on("#03\r", "");
  modules->start();
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 9600))));
  EXPECT_TRUE(modules->wait_seen("#03\r", 4)) << diag();
  EXPECT_EQ(current("TIOK").value, 0.0);
  EXPECT_FALSE(valid("A0"));
  modules->on("#03\r", ">+12.250-00.500\r");

  EXPECT_TRUE(wait_state("TSOK", 1.0)) << diag();
  EXPECT_TRUE(wait_state("TUOK", 1.0)) << diag();
  EXPECT_TRUE(wait_state("TIOK", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S0", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S1", 0.0)) << diag();
  EXPECT_TRUE(wait_value("S2", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S3", 0.0)) << diag();
  EXPECT_TRUE(wait_value("A0", 12.25)) << diag();
  EXPECT_TRUE(wait_value("A1", -0.5)) << diag();
  EXPECT_TRUE(wait_value("F0", 0.0)) << diag();
  EXPECT_TRUE(wait_value("F1", 0.0)) << diag();

  // A command on output 0: "@021" goes out, the read-back then shows it.
  put("C0", 1.0);
  EXPECT_TRUE(modules->wait_seen("@021\r")) << diag();
  EXPECT_TRUE(wait_value("F0", 1.0)) << diag();
  put("C0", 0.0);
  EXPECT_TRUE(modules->wait_seen("@020\r")) << diag();
  EXPECT_TRUE(wait_value("F0", 0.0)) << diag();

  // The inputs change: inputs 1 and 3 on (">0A" + AF).
  modules->on("@01A1\r", ">0AAF\r");
  EXPECT_TRUE(wait_value("S1", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S0", 0.0)) << diag();

  // The input module stops answering; the outputs still follow their commands meanwhile.
  modules->mute("01", true);
  EXPECT_TRUE(wait_state("TSOK", 0.0)) << diag();
  EXPECT_EQ(current("TUOK").value, 1.0);
  put("C0", 1.0);
  EXPECT_TRUE(wait_value("F0", 1.0)) << diag();
  modules->mute("01", false);
  EXPECT_TRUE(wait_state("TSOK", 1.0)) << diag();

  EXPECT_NE(log_end("PORT", 100000).find("| WAR | нет ответа"), std::string::npos);
  EXPECT_TRUE(modules->unknown().empty()) << diag();
}

// An output with "osave" keeps its state across a restart of the program: the new buffer drives
// the output again ("@022") without any command.
TEST_F(dcon_e2e, a_saved_output_is_restored_after_a_restart) {
  if (!socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  ASSERT_NO_FATAL_FAILURE(start_line());
  EXPECT_TRUE(wait_value("F1", 0.0)) << diag();
  put("C1", 1.0);
  ASSERT_TRUE(modules->wait_seen("@022\r")) << diag();
  ASSERT_TRUE(wait_value("F1", 1.0)) << diag();

  // The program stops; the module powers up with its outputs off.
  buff->stop();
  buff.reset();
  modules->on("@02\r", ">0\r");
  const size_t before = modules->seen("@022\r");
  ASSERT_NO_FATAL_FAILURE(run(conf_xml(conf_serial_channel(pty.device(), 9600))));
  EXPECT_TRUE(modules->wait_seen("@022\r", before)) << diag();
  EXPECT_TRUE(wait_value("F1", 1.0)) << diag();
}

}  // namespace
