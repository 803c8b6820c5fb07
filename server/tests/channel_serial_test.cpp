// A shared port over a "canalSerial" on a socat pseudo-terminal pair in the test's folder: the
// line settings the channel configures (read back with stty), the link state, the traffic of a
// child protocol, and the start pause replaced by 0 when the buffer's flag is clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "channel_fixture.h"
#include "tm_com.h"
#include "xq_file.h"
#include "xq_process.h"
#include "xq_str.h"

using namespace tm_test;

namespace {

struct serial_channel : channel_fixture {
  void SetUp() override {
    const std::string a = "pty,raw,echo=0,link=" + inst.dir.file("a");
    const std::string b = "pty,raw,echo=0,link=" + inst.dir.file("b");
    const char* argv[] = {"/usr/bin/socat", a.c_str(), b.c_str(), nullptr};
    ASSERT_EQ(socat.start(argv), 1);
    ASSERT_TRUE(wait_for([&] {
      return xqKIT::xq_file_exists(inst.dir.file("a")) && xqKIT::xq_file_exists(inst.dir.file("b"));
    })) << "socat made no pseudo-terminals";
    peer = ::open(inst.dir.file("b").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    finish();
    if (peer >= 0) ::close(peer);
    if (socat.pid() != 0) {
      socat.terminate();
      socat.wait(2000);
    }
  }
  // A port (attributes) with a "canalSerial" "vs" on the pseudo-terminal (attributes).
  tm_com* port_with_line(const attr_list& port_attrs, const attr_list& line_attrs,
                         const std::string& n = std::string()) {
    port = make_port(port_attrs, "vp" + n);
    add_sig("vs" + n);
    attr_list all = {{"var_ok", "vs" + n}, {"cfn", inst.dir.file("a")}};
    all.insert(all.end(), line_attrs.begin(), line_attrs.end());
    return make<tm_com>(port, all);
  }
  std::string stty() {
    std::string out;
    FILE* p = popen(("stty -a -F " + xqKIT::xq_shell_quote(inst.dir.file("a")) + " 2>&1").c_str(),
                    "re");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  // What arrives at the peer end until want bytes came (bounded).
  std::string peer_read(size_t want) {
    std::string got;
    wait_for([&] {
      char buf[256];
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= want;
    });
    return got;
  }
  xqKIT::xq_process socat;
  int peer = -1;
  tm_port* port = nullptr;
};

// Whether stty's output lists the setting as a word of its own ("parodd" is not "-parodd").
bool has_word(const std::string& text, const std::string& word) {
  std::vector<std::string> words;
  xqKIT::xq_split_any(text, words, " ;\n");
  for (const std::string& w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

// The configured speed, parity and stop bits are what the line runs with. A pseudo-terminal
// keeps 8 data bits and clears the parity-enable bit whatever is asked, so the parity shows in
// its kind (odd, mark/space) and in the input parity check, which is on exactly when a parity is
// used.
TEST_F(serial_channel, line_runs_with_the_configured_settings) {
  struct row {
    const char* speed;
    const char* bits;
    const char* parity;
    const char* stop;
    std::vector<std::string> present;
  };
  const std::vector<row> rows = {
      {"19200", "7", "1", "2", {"parodd", "inpck", "cstopb", "-cmspar"}},
      {"9600", "8", "2", "0", {"-parodd", "inpck", "-cstopb", "-cmspar"}},
      {"115200", "8", "0", "0", {"-inpck", "-cstopb"}},
      {"4800", "8", "4", "1", {"cmspar", "-parodd", "inpck", "cstopb"}},
  };
  int n = 0;
  for (const row& r : rows) {
    tm_com* line = port_with_line({}, {{"cbod", r.speed}, {"cbit", r.bits}, {"cpar", r.parity},
                                       {"cstop", r.stop}},
                                  std::to_string(++n));
    ASSERT_EQ(check_error(), "");
    start_all();
    ASSERT_TRUE(wait_for([&] { return line->is_ok() && port->is_ok(); })) << r.speed;
    const std::string settings = stty();
    EXPECT_NE(settings.find(std::string("speed ") + r.speed + " baud;"), std::string::npos)
        << settings;
    for (const std::string& w : r.present) {
      EXPECT_TRUE(has_word(settings, w)) << w << " in " << settings;
    }
    finish();  // the components of this row are gone; the next row makes its own
  }
}

// A child protocol of the port exchanges bytes over the line.
TEST_F(serial_channel, child_protocol_talks_over_the_line) {
  protocol.options.prefix = "e:";
  tm_com* line = port_with_line({}, {{"cbod", "38400"}, {"cbit", "8"}});
  attach_child(port, &protocol);
  ASSERT_EQ(check_error(), "");
  start_all();
  ASSERT_TRUE(wait_for([&] { return line->is_ok(); }));
  ASSERT_EQ(::write(peer, "xy", 2), 2);
  EXPECT_EQ(peer_read(4), "e:xy");
  EXPECT_EQ(protocol.probe.peers_copy().front(), inst.dir.file("a"));
}

// With the buffer's start-pause flag clear the start pause becomes 0 for the rest of the
// component's life; with it set the pause stays.
TEST_F(serial_channel, start_pause_replaced_by_zero_without_the_buffer_flag) {
  tm_com* line = port_with_line({}, {{"cbod", "9600"}, {"cbit", "8"}, {"startpause", "30"}});
  ASSERT_EQ(check_error(), "");
  start_all();
  EXPECT_EQ(line->params().start_pause, 0);
  ASSERT_TRUE(wait_for([&] { return line->is_ok(); }));
  port->stop();
  buff.thread_group().wait(0, 30000);
  buff.start_pause = 1;
  port->start();
  EXPECT_EQ(line->params().start_pause, 0);
}

TEST_F(serial_channel, start_pause_kept_with_the_buffer_flag) {
  tm_com* line = port_with_line({{"log", "1"}}, {{"cbod", "9600"}, {"cbit", "8"}, {"startpause", "30"}});
  buff.start_pause = 1;
  ASSERT_EQ(check_error(), "");
  start_all();
  EXPECT_EQ(line->params().start_pause, 30);
  EXPECT_TRUE(logged("vp", "start-pause 30 sec"));
  EXPECT_FALSE(line->is_ok());
}
