// A shared port over a "canalSerial" on a socat pseudo-terminal pair in the test's folder: the
// line settings the channel configures (read back with stty), the link state, the traffic of a
// child protocol, and the start pause replaced by 0 when the buffer's flag is clear.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/channel_fixture.h"
#include "testkit/test_tools.h"
#include "channels/tm_com.h"
#include "foundation/xq_str.h"

using namespace tm_test;

namespace {

struct serial_channel : channel_fixture {
  void SetUp() override { ASSERT_EQ(pty.start(inst.dir.path()), ""); }
  void TearDown() override {
    finish();
    pty.stop();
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
  pty_pair pty;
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
    const std::string settings = pty.stty();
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
  ASSERT_EQ(::write(pty.peer(), "xy", 2), 2);
  EXPECT_EQ(pty.read(4), "e:xy");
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
