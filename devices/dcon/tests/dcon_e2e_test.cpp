// The 87k modules end to end: a conf.xml with two "port"s whose "canalSerial"s run on one end of
// a socat pseudo-terminal pair each: on the first, 16 discrete inputs at address 0A and analog
// inputs at 03, both with check sums; on the second, four outputs at address 0A (a module of
// its own line, as two modules cannot share an address on one). Loaded into a signal buffer of a
// temporary installation and started in work mode. A responder thread on the other end of each
// pair plays the modules: every request it expects and every answer it gives is written out here
// by hand (check sums: the 8-bit sum of the characters, e.g. "@0A" = 0x40 + 0x30 + 0x41 = 0xB1).
//
// Every wait is bounded and ends at the event it waits for.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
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
  // The position of the first time the request came among all requests, -1 when it never came.
  long first_seen(const std::string& request) {
    std::lock_guard<std::mutex> g(mutex_);
    for (size_t i = 0; i < order_.size(); ++i) {
      if (order_[i] == request) return static_cast<long>(i);
    }
    return -1;
  }
  // The request that came right after the first time of request ("" when none).
  std::string after_first(const std::string& request) {
    const long at = first_seen(request);
    std::lock_guard<std::mutex> g(mutex_);
    if (at < 0 || static_cast<size_t>(at) + 1 >= order_.size()) return std::string();
    return order_[static_cast<size_t>(at) + 1];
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
    if (order_.size() < k_order_kept) order_.push_back(request);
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
  static constexpr size_t k_order_kept = 100000;
  std::vector<std::string> order_;  // the first requests in the order they came
};

// The signals, the two ports with their channels and the three modules.
std::string conf_xml(const std::string& channel, const std::string& channel2) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  for (const char* n : {"PORT", "PORT2", "CH", "CH2", "TSOK", "TUOK", "TIOK", "S0", "S1", "S2",
                        "S3", "C0", "C1", "C2", "F0", "F1", "F2"}) {
    s += conf_signal(n, false);
  }
  s += conf_signal("A0", true);
  s += conf_signal("A1", true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log=\"1\" log_sz=\"5000\" kpsz=\"1\" "
       "pper=\"0\" ppause=\"0\">\n" +
       channel +
       " <ref tp=\"IMod87kTS\" a=\"1\" var_ok=\"TSOK\" slot=\"10\" tpm=\"16\" iout=\"200\" "
       "icrc=\"1\">\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S0\" inum=\"0\"/>\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S1\" inum=\"7\"/>\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S2\" inum=\"8\"/>\n"
       "  <ref tp=\"IReg\" a=\"1\" isig=\"S3\" inum=\"15\"/>\n"
       " </ref>\n"
       " <ref tp=\"IMod87kTI\" a=\"1\" var_ok=\"TIOK\" slot=\"3\" iout=\"200\" icrc=\"1\">\n"
       "  <ref tp=\"IRegTI\" a=\"1\" isig=\"A0\" inum=\"0\"/>\n"
       "  <ref tp=\"IRegTI\" a=\"1\" isig=\"A1\" inum=\"1\"/>\n"
       " </ref>\n"
       "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT2\" log=\"1\" log_sz=\"5000\" kpsz=\"1\" "
       "pper=\"0\" ppause=\"0\">\n" +
       channel2 +
       " <ref tp=\"IMod87kTU\" a=\"1\" var_ok=\"TUOK\" slot=\"10\" otpm=\"4\" iout=\"200\" "
       "iWDT=\"5\">\n"
       "  <ref tp=\"IRegTU\" a=\"1\" ocmd=\"C0\" osig=\"F0\" inum=\"0\"/>\n"
       "  <ref tp=\"IRegTU\" a=\"1\" ocmd=\"C1\" osig=\"F1\" inum=\"1\" osave=\"1\"/>\n"
       "  <ref tp=\"IRegTU\" a=\"1\" ocmd=\"C2\" osig=\"F2\" inum=\"2\"/>\n"
       " </ref>\n"
       "</ref>\n</REFs>\n";
  return s;
}

class dcon_e2e : public device_e2e {
 protected:
  // The buffer stops before the second pty pair goes (the base stops it only before its own).
  ~dcon_e2e() override {
    if (buff) buff->stop();
    buff.reset();
    if (modules) modules->stop();
    if (outputs) outputs->stop();
    pty2.stop();
  }

  // The exchanges of the modules of the first line, as they answer after power-up.
  void script() {
    responder& r = *modules;
    // Discrete inputs, address 0A, 16 points, check sums: inputs 0 to 7 on (">00FF" + 2A).
    r.on("$0AME2\r", "!0A8705197\r");
    r.on("~0A3000B2\r", "!0A92\r");
    r.on("@0AB1\r", ">00FF2A\r");
    // Analog inputs, address 03, check sums: configuration read (no type codes given), channel 0
    // 1.0 and channel 1 -2.5.
    r.on("$03MD4\r", "!038705189\r");
    r.on("~033000A4\r", "!0384\r");
    r.on("$032B9\r", "!03080600B2\r");
    r.on("#0386\r", ">+01.000-02.500DA\r");
  }
  // The outputs of the second line, address 0A: at first the host watchdog has timed out
  // ("!0A04"), cleared by "~0A1"; watchdog 5 s (0x32 tenths), power-on and safe values 0, the
  // outputs read back as written.
  void script_outputs() {
    responder& r = *outputs;
    r.on("$0AM\r", "!0A87051\r");
    r.on("~0A3000\r", "!0A\r");
    r.on("~**\r", "");
    r.on("~0A0\r", "!0A04\r");
    r.on("~0A1\r", "!0A\r", {{"~0A0\r", "!0A00\r"}});
    r.on("~0A2\r", "!0A132\r");
    r.on("~0A4P\r", "!0A0000\r");
    r.on("~0A4S\r", "!0A0000\r");
    r.on("@0A\r", ">0\r");
    for (int v = 0; v < 16; ++v) {
      const std::string digit(1, "0123456789ABCDEF"[v]);
      r.on("@0A" + digit + "\r", ">\r", {{"@0A\r", ">" + digit + "\r"}});
    }
  }
  // Starts both pty pairs and both responders (the first line's script may be changed by
  // before_start), then the configuration.
  void start_lines(const std::function<void()>& before_start = {}) {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    ASSERT_EQ(pty2.start(inst.dir.path() + "p2"), "");
    modules.reset(new responder(pty.peer()));
    outputs.reset(new responder(pty2.peer()));
    script();
    script_outputs();
    if (before_start) before_start();
    modules->start();
    outputs->start();
    ASSERT_NO_FATAL_FAILURE(run(conf()));
  }
  std::string conf() {
    // The second channel has a validity signal of its own.
    std::string channel2 = conf_serial_channel(pty2.device(), 9600);
    const std::string own = "var_ok=\"CH\"";
    const size_t at = channel2.find(own);
    if (at != std::string::npos) channel2.replace(at, own.size(), "var_ok=\"CH2\"");
    return conf_xml(conf_serial_channel(pty.device(), 9600), channel2);
  }
  std::string diag() {
    std::string u;
    for (const std::string& r : modules->unknown()) u += " [" + r + "]";
    for (const std::string& r : outputs->unknown()) u += " [" + r + "]";
    return "\n--- unknown requests:" + u + "\n--- port logs (end):\n" + log_end("PORT") +
           "\n---\n" + log_end("PORT2");
  }

  pty_pair pty2;
  std::unique_ptr<responder> modules;
  std::unique_ptr<responder> outputs;
};

// The modules on their lines: a module that has not answered yet stays invalid, values and
// feedback come out valid, the outputs' watchdog time-out is cleared before the watchdog time is
// read, commands drive outputs ("@0A5" for outputs 0 and 2) and their feedback, a module that
// stops answering loses its validity after four unanswered cycles while the others go on, and
// gets it back when it answers again.
TEST_F(dcon_e2e, modules_on_their_lines) {
  if (!tm_test::socat_available()) GTEST_SKIP() << "socat is not installed";
  // The analog module does not answer its poll at first: initialised, but never valid until
  // a poll is answered.
  ASSERT_NO_FATAL_FAILURE(start_lines([&] { modules->on("#0386\r", ""); }));
  EXPECT_TRUE(modules->wait_seen("#0386\r", 4)) << diag();
  EXPECT_EQ(current("TIOK").value, 0.0);
  EXPECT_FALSE(valid("A0"));
  modules->on("#0386\r", ">+01.000-02.500DA\r");

  EXPECT_TRUE(wait_state("TSOK", 1.0)) << diag();
  EXPECT_TRUE(wait_state("TUOK", 1.0)) << diag();
  EXPECT_TRUE(wait_state("TIOK", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S0", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S1", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S2", 0.0)) << diag();
  EXPECT_TRUE(wait_value("S3", 0.0)) << diag();
  EXPECT_TRUE(wait_value("A0", 1.0)) << diag();
  EXPECT_TRUE(wait_value("A1", -2.5)) << diag();
  EXPECT_TRUE(wait_value("F0", 0.0)) << diag();
  EXPECT_TRUE(wait_value("F1", 0.0)) << diag();
  EXPECT_TRUE(wait_value("F2", 0.0)) << diag();
  // The time-out reported by the first "~0A0" is cleared at once, before "~0A2".
  EXPECT_EQ(outputs->after_first("~0A0\r"), "~0A1\r");
  EXPECT_LT(outputs->first_seen("~0A1\r"), outputs->first_seen("~0A2\r"));
  EXPECT_EQ(outputs->seen("~0A1\r"), 1u);

  // A command on output 0: "@0A1" goes out, the read-back then shows it; then output 2 as well:
  // "@0A5".
  put("C0", 1.0);
  EXPECT_TRUE(outputs->wait_seen("@0A1\r")) << diag();
  EXPECT_TRUE(wait_value("F0", 1.0)) << diag();
  put("C2", 1.0);
  EXPECT_TRUE(outputs->wait_seen("@0A5\r")) << diag();
  EXPECT_TRUE(wait_value("F2", 1.0)) << diag();
  EXPECT_EQ(current("F0").value, 1.0);
  put("C0", 0.0);
  put("C2", 0.0);
  EXPECT_TRUE(wait_value("F0", 0.0)) << diag();
  EXPECT_TRUE(wait_value("F2", 0.0)) << diag();

  // The inputs change: input 8 alone on (">0100" + FF).
  modules->on("@0AB1\r", ">0100FF\r");
  EXPECT_TRUE(wait_value("S2", 1.0)) << diag();
  EXPECT_TRUE(wait_value("S0", 0.0)) << diag();
  EXPECT_TRUE(wait_value("S1", 0.0)) << diag();

  // The input module stops answering; the analog module on its line and the outputs go on.
  modules->mute("0A", true);
  EXPECT_TRUE(wait_state("TSOK", 0.0)) << diag();
  EXPECT_EQ(current("TUOK").value, 1.0);
  EXPECT_EQ(current("TIOK").value, 1.0);
  put("C0", 1.0);
  EXPECT_TRUE(wait_value("F0", 1.0)) << diag();
  modules->mute("0A", false);
  EXPECT_TRUE(wait_state("TSOK", 1.0)) << diag();

  EXPECT_NE(log_end("PORT", 100000).find("| WAR | нет ответа"), std::string::npos);
  EXPECT_NE(log_end("PORT2", 100000).find("| WAR | clear WDT timeout"), std::string::npos);
  EXPECT_TRUE(modules->unknown().empty()) << diag();
  EXPECT_TRUE(outputs->unknown().empty()) << diag();
}

// An output with "osave" keeps its state across a restart of the program: the new buffer drives
// the output again ("@0A2") without any command.
TEST_F(dcon_e2e, a_saved_output_is_restored_after_a_restart) {
  if (!tm_test::socat_available()) GTEST_SKIP() << "socat is not installed";
  ASSERT_NO_FATAL_FAILURE(start_lines());
  EXPECT_TRUE(wait_value("F1", 0.0)) << diag();
  put("C1", 1.0);
  ASSERT_TRUE(outputs->wait_seen("@0A2\r")) << diag();
  ASSERT_TRUE(wait_value("F1", 1.0)) << diag();

  // The program stops; the module powers up with its outputs off.
  buff->stop();
  buff.reset();
  outputs->on("@0A\r", ">0\r");
  const size_t before = outputs->seen("@0A2\r");
  ASSERT_NO_FATAL_FAILURE(run(conf()));
  EXPECT_TRUE(outputs->wait_seen("@0A2\r", before)) << diag();
  EXPECT_TRUE(wait_value("F1", 1.0)) << diag();
}

}  // namespace
