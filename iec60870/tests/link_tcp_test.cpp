// IEC 104 stations on real loopback TCP: "iec104" stations under real "canalTCP" channels with
// doubles of their data sets, against a scripted python3 peer (peers/iec104_peer.py: one
// connection, every frame it received or sent printed as a hex line) and against each other.
//
// Frames are written by hand from the protocol standard (cause of transmission 2 octets, common
// address 2, information object address 3). The controlled stations serve common address 1:
// their first I-frame is the end of initialisation, then one spontaneous short float per frame
// the output double is asked for. Every exchange is also read by tshark, whose reading of the
// frame kinds is checked. Timers are in whole seconds and kept small; every wait is bounded and
// waits for an event, never for a time.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/channel_fixture.h"
#include "channels/tm_tcp.h"
#include "iec60870/iec_types.h"
#include "iec60870/tm_iec104.h"
#include "testkit/hex.h"
#include "testkit/tcp_peer.h"
#include "testkit/text_tools.h"
#include "testkit/wire_check.h"

using namespace tm_test;

namespace {

const char k_startdt_act[] = "68 04 07 00 00 00";
const char k_startdt_con[] = "68 04 0B 00 00 00";
const char k_stopdt_act[] = "68 04 13 00 00 00";
const char k_testfr_act[] = "68 04 43 00 00 00";
const char k_testfr_con[] = "68 04 83 00 00 00";

// End of initialisation of common address 1 (local power on), after its control field.
const char k_eoi[] = "46 01 04 00 01 00 00 00 00 00";

// Generous bound of the waits for a peer or a station (slow emulated runs).
constexpr int k_wait_ms = 20000;

// The output data set of a controlled station: per client a queue of short floats (object
// addresses 101, 102, ...), one handed out per spontaneous request; records the link states
// reported per client. Called from the connection threads.
class served_out : public xqtm_iec_out {
public:
  struct point {
    uint32_t ioa;
    double value;
  };
  void queue(const std::string& client, std::vector<point> points) {
    std::lock_guard<std::mutex> g(lock_);
    for (const point& p : points) pending_[client].push_back(p);
  }
  size_t pending(const std::string& client) {
    std::lock_guard<std::mutex> g(lock_);
    return pending_[client].size();
  }
  int asks(const std::string& client) {
    std::lock_guard<std::mutex> g(lock_);
    return asks_[client];
  }
  std::vector<std::pair<std::string, int>> states() {
    std::lock_guard<std::mutex> g(lock_);
    return states_;
  }
  std::vector<std::string> leaves() {
    std::lock_guard<std::mutex> g(lock_);
    return leaves_;
  }

  void request(uint16_t, const void*, iec_out_data&) override {}
  void spontaneous(iec_out_data& out) override {
    std::lock_guard<std::mutex> g(lock_);
    const std::string client = out.client != nullptr ? *out.client : std::string();
    ++asks_[client];
    std::deque<point>& q = pending_[client];
    if (q.empty()) return;
    iec_out_group group;
    group.kind = iec_kind::short_float;
    group.cause = 3;
    iec_value_item item;
    item.ioa = q.front().ioa;
    item.value.value = q.front().value;
    group.values.push_back(item);
    out.asdus[1].emplace(group.kind, group);
    q.pop_front();
  }
  bool client_connect(const std::string& client) override {
    std::lock_guard<std::mutex> g(lock_);
    connects_.push_back(client);
    return true;
  }
  void client_leave(const std::string& client) override {
    std::lock_guard<std::mutex> g(lock_);
    leaves_.push_back(client);
    transfer_[client] = 0;
  }
  uint16_t select(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  uint16_t execute(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  int set_clock(int64_t) override { return 0; }
  void link_state(const std::string& client, int started) override {
    std::lock_guard<std::mutex> g(lock_);
    states_.push_back({client, started});
    transfer_[client] = started;
  }
  void set_default_transfer(int) override {}
  bool any_transfer() override {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& kv : transfer_)
      if (kv.second != 0) return true;
    return false;
  }

private:
  std::mutex lock_;
  std::map<std::string, std::deque<point>> pending_;
  std::map<std::string, int> asks_;
  std::map<std::string, int> transfer_;
  std::vector<std::pair<std::string, int>> states_;
  std::vector<std::string> connects_;
  std::vector<std::string> leaves_;
};

// The input data set of a controlling station: records every received value.
class polled_in : public xqtm_iec_in {
public:
  struct value {
    int kind;
    uint16_t asdu;
    uint32_t ioa;
    double value;
    bool operator==(const polled_in::value& o) const {
      return kind == o.kind && asdu == o.asdu && ioa == o.ioa && value == o.value;
    }
  };
  std::vector<value> received() {
    std::lock_guard<std::mutex> g(lock_);
    return values_;
  }
  void values(int kind, uint16_t asdu, iec_value_list& items) override {
    std::lock_guard<std::mutex> g(lock_);
    for (const iec_value_item& i : items) values_.push_back({kind, asdu, i.ioa, i.value.value});
  }
  bool take() override { return true; }
  void release() override {}
  int next_command(iec_cmd_item&) override { return 0; }
  void invalidate() override {}

private:
  std::mutex lock_;
  std::vector<value> values_;
};

// A scripted peer process: "iec104_centre.py HOST PORT [BIND]" (a control centre that
// connects) or "iec104_outstation.py HOST PORT" (a controlled station that listens).
class peer {
public:
  explicit peer(const std::string& script_and_args)
      : proc_("exec /usr/bin/python3 -B -u " TM_IEC_PEERS_DIR "/" + script_and_args) {}

  // The output lines so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string& text = proc_.output();
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // The frames received so far, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
  bool wait_received(size_t n) {
    return wait_for([&] { return received().size() >= n; }, k_wait_ms);
  }
  bool wait_line(const std::string& line) {
    return wait_for(
        [&] {
          for (const std::string& l : lines())
            if (l == line) return true;
          return false;
        },
        k_wait_ms);
  }
  bool wait_up() {
    return wait_for(
        [&] {
          for (const std::string& l : lines())
            if (l.rfind("up ", 0) == 0) return true;
          return false;
        },
        k_wait_ms);
  }
  // Sends the bytes and waits until the peer wrote them to its socket.
  void send(const std::string& hex_text) {
    const std::string line = "sent " + to_hex(hex(hex_text));
    const size_t before = count_of(proc_.output(), line + "\n");
    proc_.write("send " + hex_text + "\n");
    EXPECT_TRUE(wait_for([&] { return count_of(proc_.output(), line + "\n") > before; }, k_wait_ms))
        << proc_.output();
  }
  // The peer answers the next n TESTFR act by itself, without a round through the test.
  void answer_testfr(int n) {
    proc_.write("answer-testfr " + std::to_string(n) + "\n");
    EXPECT_TRUE(wait_line("answering " + std::to_string(n)));
  }
  void close_connection() {
    proc_.write("close\n");
    EXPECT_TRUE(wait_line("closed"));
  }
  // The frames exchanged so far, in order; station_on_port: the station is the side on the
  // port of the capture (the controlled one), so that the peer's frames go to the port.
  std::vector<wire_frame> wire(bool station_on_port) {
    std::vector<wire_frame> out;
    for (const std::string& l : lines()) {
      if (l.rfind("recv ", 0) == 0) out.push_back({!station_on_port, hex(l.substr(5))});
      if (l.rfind("sent ", 0) != 0) continue;
      // A block of several APDUs is handed over frame by frame.
      const std::vector<uint8_t> block = hex(l.substr(5));
      size_t at = 0;
      while (at < block.size()) {
        size_t end = block.size();
        if (block[at] == 0x68 && at + 1 < block.size() && at + 2 + block[at + 1] <= block.size())
          end = at + 2 + block[at + 1];
        out.push_back(
            {station_on_port, std::vector<uint8_t>(block.begin() + at, block.begin() + end)});
        at = end;
      }
    }
    return out;
  }
  std::string output() { return proc_.output(); }

private:
  child proc_;
};

// tshark's reading of the frames: the summary lines as expected, none with a fault.
void expect_wire(const std::vector<wire_frame>& frames, const std::vector<std::string>& expected) {
  if (!tshark_available()) {
    ADD_FAILURE() << "tshark is not installed";
    return;
  }
  const std::vector<std::string> lines = tshark_lines(frames, "iec60870_104");
  EXPECT_EQ(lines, expected);
  for (const std::string& l : lines) EXPECT_FALSE(tshark_fault(l)) << l;
}

// The frames a station's log shows as sent ("<==") and received ("-->") hex dumps, in order;
// the station is the controlled side of the capture when station_on_port.
std::vector<wire_frame> logged_wire(const std::string& path, bool station_on_port) {
  std::vector<wire_frame> out;
  for (const std::string& l : log_lines(path)) {
    const std::string sent = " | MES | <== 68 ";
    const std::string got = " | MES | --> 68 ";
    const bool is_sent = l.rfind(sent, 0) == 0;
    if (!is_sent && l.rfind(got, 0) != 0) continue;
    const std::string bytes = l.substr(sent.size() - 3);
    bool all_hex = true;
    for (char c : bytes)
      if (!(c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) all_hex = false;
    if (!all_hex) continue;
    out.push_back({is_sent != station_on_port, hex(bytes)});
  }
  return out;
}

// A short float of common address 1 as a controlled station sends it spontaneously.
std::string float_frame(const std::string& control, const std::string& ioa,
                        const std::string& value) {
  return "68 12 " + control + " 0D 01 03 00 01 00 " + ioa + " " + value + " 00";
}

struct link_tcp : channel_fixture {
  ~link_tcp() override { finish(); }

  // An "iec104" station with its validity signal, a log with every frame dumped, and the
  // timers and windows given (changes override the defaults).
  tm_iec104* station(const std::string& var_ok, const attr_list& changes) {
    add_sig(var_ok);
    std::map<std::string, std::string> attrs = {
        {"var_ok", var_ok}, {"asdu_numlen", "2"}, {"asdu_prlen", "2"}, {"asdu_addrlen", "3"},
        {"apdu_k", "12"},   {"apdu_w", "8"},      {"apdu_t0", "10"},   {"apdu_t1", "15"},
        {"apdu_t2", "10"},  {"apdu_t3", "20"},    {"log", "1"},        {"log_sz", "10000"},
        {"log_i", "3"},     {"log_s", "3"},       {"log_u", "3"}};
    for (const auto& kv : changes) attrs[kv.first] = kv.second;
    const attr_list all(attrs.begin(), attrs.end());
    return make<tm_iec104>(nullptr, all);
  }
  // A "canalTCP" under the station: a server on 127.0.0.1 or a client to it.
  tm_tcp* channel(tm_iec104* s, bool server, int port) {
    const std::string var_ok = "c" + std::to_string(++channels);
    add_sig(var_ok);
    attr_list attrs = {{"var_ok", var_ok}, {"ip", "127.0.0.1"}, {"port", std::to_string(port)}};
    if (server) attrs.push_back({"svr", "1"});
    return make<tm_tcp>(s, attrs);
  }
  // A controlled station serving common address 1 from the output double.
  tm_iec104* controlled(const std::string& var_ok, const attr_list& changes, int port) {
    tm_iec104* s = station(var_ok, changes);
    channel(s, true, port);
    s->attach_out(&out);
    s->as_iec_params()->out_asdus[1];
    return s;
  }
  // A controlling station polling common address 1 into the input double, without clock
  // synchronisation or interrogation of its own.
  tm_iec104* controlling(const std::string& var_ok, const attr_list& changes, int port) {
    attr_list all = {{"apdu_act", "1"}};
    all.insert(all.end(), changes.begin(), changes.end());
    tm_iec104* s = station(var_ok, all);
    channel(s, false, port);
    s->attach_in(&in);
    iec_asdu_params* p = s->as_iec_params();
    p->sync_period = 0;
    xqtm_ASDU_par::in_asdu& a = p->in_asdus[1];
    a.gi_period = -2;
    a.ci_period = -2;
    return s;
  }
  // Both check phases, then every station started; false (nothing started) when a check fails.
  bool start(const std::vector<tm_iec104*>& stations) {
    const std::string error = check_error();
    EXPECT_EQ(error, "");
    if (!error.empty()) return false;
    started = true;
    for (tm_iec104* s : stations) s->start();
    return true;
  }
  std::string log_path(const std::string& var_ok) { return path_logs_dir(false) + var_ok + ".log"; }

  served_out out;
  polled_in in;
  int channels = 0;
};

}  // namespace

// The controlling role sends STARTDT act as soon as it is connected; when the peer never
// confirms, the connection is closed t0 later with its log message, and the link never came up.
TEST_F(link_tcp, controlling_role_sends_startdt_act_and_closes_after_t0) {
  const int p = free_port();
  peer centre("iec104_outstation.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(centre.wait_line("listening")) << centre.output();
  tm_iec104* s = controlling("s1", {{"apdu_t0", "1"}, {"apdu_t1", "3"}}, p);
  ASSERT_TRUE(start({s}));
  ASSERT_TRUE(centre.wait_received(1)) << centre.output();
  EXPECT_EQ(centre.received()[0], k_startdt_act);
  ASSERT_TRUE(centre.wait_line("eof")) << centre.output();
  EXPECT_EQ(centre.received(), std::vector<std::string>{k_startdt_act});
  EXPECT_TRUE(logged("s1", " | ERR | истек таймаут t0 ожидания ответа на STARTDT(act)"));
  EXPECT_FALSE(s->is_ok());
  expect_wire(centre.wire(false), {"<- U (STARTDT act)"});
}

// The controlling role acknowledges received I-frames with an S-frame once w of them are
// unacknowledged, and t2 after the first of fewer; the values reach the input double.
TEST_F(link_tcp, controlling_role_acknowledges_after_w_frames_and_after_t2) {
  const int p = free_port();
  peer outstation("iec104_outstation.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(outstation.wait_line("listening")) << outstation.output();
  tm_iec104* s = controlling("s1", {{"apdu_w", "2"}, {"apdu_t2", "1"}}, p);
  ASSERT_TRUE(start({s}));
  ASSERT_TRUE(outstation.wait_received(1)) << outstation.output();
  EXPECT_FALSE(s->is_ok());
  outstation.send(k_startdt_con);
  ASSERT_TRUE(wait_for([&] { return s->is_ok(); }, k_wait_ms));
  // Two frames in one block: w is reached.
  outstation.send(float_frame("00 00 00 00", "65 00 00", "00 00 C0 3F") + " " +
                  float_frame("02 00 00 00", "66 00 00", "00 00 20 40"));
  ASSERT_TRUE(outstation.wait_received(2)) << outstation.output();
  EXPECT_EQ(outstation.received()[1], "68 04 01 00 04 00");
  // One more: acknowledged when t2 has passed.
  outstation.send(float_frame("04 00 00 00", "67 00 00", "00 00 40 40"));
  ASSERT_TRUE(outstation.wait_received(3)) << outstation.output();
  EXPECT_EQ(outstation.received(),
            (std::vector<std::string>{k_startdt_act, "68 04 01 00 04 00", "68 04 01 00 06 00"}));
  EXPECT_EQ(in.received(), (std::vector<polled_in::value>{{iec_kind::short_float, 1, 101, 1.5},
                                                          {iec_kind::short_float, 1, 102, 2.5},
                                                          {iec_kind::short_float, 1, 103, 3.0}}));
  expect_wire(outstation.wire(false), {"<- U (STARTDT act)", "-> U (STARTDT con)",
                                       "-> I (0,0) ASDU=1 M_ME_NC_1 Spont   IOA=101",
                                       "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=102", "<- S (2)",
                                       "-> I (2,0) ASDU=1 M_ME_NC_1 Spont   IOA=103", "<- S (3)"});
}

// The controlled role answers nothing but the test function before STARTDT act, and does not
// even ask its output data set for data; after STARTDT con its data follows as I-frames, the
// link state is reported for the client and the station's validity follows it.
TEST_F(link_tcp, controlled_role_starts_only_after_startdt_act) {
  const int p = free_port();
  tm_iec104* s = controlled("s1", {}, p);
  out.queue("127.0.0.1", {{101, 1.5}, {102, -2.0}});
  ASSERT_TRUE(start({s}));
  peer centre("iec104_centre.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(centre.wait_up()) << centre.output();
  centre.send(k_testfr_act);
  ASSERT_TRUE(centre.wait_received(1)) << centre.output();
  EXPECT_EQ(centre.received()[0], k_testfr_con);
  EXPECT_EQ(out.asks("127.0.0.1"), 0);
  EXPECT_TRUE(out.states().empty());
  EXPECT_FALSE(s->is_ok());

  centre.send(k_startdt_act);
  ASSERT_TRUE(centre.wait_received(4)) << centre.output();
  EXPECT_EQ(centre.received(),
            (std::vector<std::string>{k_testfr_con, k_startdt_con,
                                      "68 0E 00 00 00 00 " + std::string(k_eoi),
                                      float_frame("02 00 00 00", "65 00 00", "00 00 C0 3F"),
                                      float_frame("04 00 00 00", "66 00 00", "00 00 00 C0")}));
  EXPECT_EQ(out.states(), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 1}}));
  EXPECT_TRUE(wait_for([&] { return s->is_ok(); }, k_wait_ms));
  centre.send("68 04 01 00 06 00");

  // The centre leaves: the link is reported down and the client gone.
  centre.close_connection();
  EXPECT_TRUE(wait_for([&] { return out.leaves().size() == 1; }, k_wait_ms));
  EXPECT_EQ(out.leaves(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(out.states().back(), (std::pair<std::string, int>{"127.0.0.1", 0}));
  EXPECT_TRUE(wait_for([&] { return !s->is_ok(); }, k_wait_ms));
  expect_wire(centre.wire(true), {"<- U (TESTFR act)", "-> U (TESTFR con)", "<- U (STARTDT act)",
                                  "-> U (STARTDT con)", "-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
                                  "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=101",
                                  "-> I (2,0) ASDU=1 M_ME_NC_1 Spont   IOA=102", "<- S (3)"});
}

// An idle link is tested with TESTFR act every t3 (t3 counting from the last frame received);
// when nothing at all answers within t1, STOPDT act goes out and the connection is closed.
TEST_F(link_tcp, idle_link_is_tested_every_t3_and_closed_when_t1_passes_unanswered) {
  const int p = free_port();
  tm_iec104* s = station("s1", {{"apdu_t1", "2"}, {"apdu_t3", "3"}});
  channel(s, true, p);
  ASSERT_TRUE(start({s}));
  peer centre("iec104_centre.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(centre.wait_up()) << centre.output();
  centre.answer_testfr(1);
  ASSERT_TRUE(centre.wait_received(2)) << centre.output();
  EXPECT_EQ(centre.received()[1], k_testfr_act);
  // Now the centre stays silent.
  ASSERT_TRUE(centre.wait_line("eof")) << centre.output();
  EXPECT_EQ(centre.received(),
            (std::vector<std::string>{k_testfr_act, k_testfr_act, k_stopdt_act}));
  EXPECT_TRUE(logged("s1", " | ERR | истек таймаут t1"));
  expect_wire(centre.wire(true),
              {"-> U (TESTFR act)", "<- U (TESTFR con)", "-> U (TESTFR act)", "-> U (STOPDT act)"});
}

// With k = 3 the controlled role stops after three unacknowledged I-frames although its data
// set has more: a TESTFR act is answered before any further I-frame and the data set is not
// asked again. An S-frame acknowledging them lets the rest flow.
TEST_F(link_tcp, no_more_than_k_unacknowledged_i_frames) {
  const int p = free_port();
  tm_iec104* s = controlled("s1", {{"apdu_k", "3"}}, p);
  out.queue("127.0.0.1", {{101, 1.5}, {102, 2.5}, {103, 3.0}, {104, -2.0}});
  ASSERT_TRUE(start({s}));
  peer centre("iec104_centre.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(centre.wait_up()) << centre.output();
  centre.send(k_startdt_act);
  ASSERT_TRUE(centre.wait_received(4)) << centre.output();
  const int asked = out.asks("127.0.0.1");
  centre.send(k_testfr_act);
  ASSERT_TRUE(centre.wait_received(5)) << centre.output();
  EXPECT_EQ(centre.received()[4], k_testfr_con);
  // Data is left, but the window is full: the data set is not asked again.
  EXPECT_GE(out.pending("127.0.0.1"), 1u);
  EXPECT_EQ(out.asks("127.0.0.1"), asked);
  centre.send("68 04 01 00 06 00");
  ASSERT_TRUE(centre.wait_received(7)) << centre.output();
  EXPECT_EQ(
      centre.received(),
      (std::vector<std::string>{k_startdt_con, "68 0E 00 00 00 00 " + std::string(k_eoi),
                                float_frame("02 00 00 00", "65 00 00", "00 00 C0 3F"),
                                float_frame("04 00 00 00", "66 00 00", "00 00 20 40"), k_testfr_con,
                                float_frame("06 00 00 00", "67 00 00", "00 00 40 40"),
                                float_frame("08 00 00 00", "68 00 00", "00 00 00 C0")}));
  EXPECT_EQ(out.pending("127.0.0.1"), 0u);
  expect_wire(
      centre.wire(true),
      {"<- U (STARTDT act)", "-> U (STARTDT con)", "-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
       "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=101", "-> I (2,0) ASDU=1 M_ME_NC_1 Spont   IOA=102",
       "<- U (TESTFR act)", "-> U (TESTFR con)", "<- S (3)",
       "-> I (3,0) ASDU=1 M_ME_NC_1 Spont   IOA=103",
       "-> I (4,0) ASDU=1 M_ME_NC_1 Spont   IOA=104"});
}

// A block that does not start with 68H is logged and ends the connection at once.
TEST_F(link_tcp, a_bad_first_octet_closes_the_connection) {
  const int p = free_port();
  tm_iec104* s = station("s1", {});
  channel(s, true, p);
  ASSERT_TRUE(start({s}));
  peer centre("iec104_centre.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(centre.wait_up()) << centre.output();
  centre.send(k_startdt_act);
  ASSERT_TRUE(centre.wait_received(1)) << centre.output();
  const std::vector<wire_frame> good = centre.wire(true);
  centre.send("16 04 07 00 00 00");
  ASSERT_TRUE(centre.wait_line("eof")) << centre.output();
  EXPECT_EQ(centre.received(), std::vector<std::string>{k_startdt_con});
  EXPECT_TRUE(logged("s1", " | ERR | Ожидается 68H"));
  expect_wire(good, {"<- U (STARTDT act)", "-> U (STARTDT con)"});
}

// Two control centres on one controlled station at once (from 127.0.0.1 and 127.0.0.2): each
// connection has its own state. One starts data transfer and gets its data, the other is only
// tested and gets nothing; the first leaves, and the second then starts with its own end of
// initialisation and sequence numbers from 0.
TEST_F(link_tcp, several_control_centres_each_with_its_own_state) {
  const int p = free_port();
  tm_iec104* s = controlled("s1", {}, p);
  out.queue("127.0.0.1", {{101, 1.5}, {102, 2.5}});
  out.queue("127.0.0.2", {{201, 3.0}});
  ASSERT_TRUE(start({s}));
  peer first("iec104_centre.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(first.wait_up()) << first.output();
  first.send(k_startdt_act);
  ASSERT_TRUE(first.wait_received(4)) << first.output();

  peer second("iec104_centre.py 127.0.0.1 " + std::to_string(p) + " 127.0.0.2");
  ASSERT_TRUE(second.wait_up()) << second.output();
  second.send(k_testfr_act);
  ASSERT_TRUE(second.wait_received(1)) << second.output();
  EXPECT_EQ(second.received(), std::vector<std::string>{k_testfr_con});
  EXPECT_EQ(out.asks("127.0.0.2"), 0);
  EXPECT_EQ(out.states(), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 1}}));
  EXPECT_TRUE(wait_for([&] { return s->is_ok(); }, k_wait_ms));

  first.send("68 04 01 00 06 00");
  first.close_connection();
  ASSERT_TRUE(wait_for([&] { return out.leaves().size() == 1; }, k_wait_ms));
  EXPECT_EQ(out.leaves(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(wait_for([&] { return !s->is_ok(); }, k_wait_ms));

  // The second centre is still connected and starts now.
  second.send(k_startdt_act);
  ASSERT_TRUE(second.wait_received(4)) << second.output();
  EXPECT_EQ(second.received(),
            (std::vector<std::string>{k_testfr_con, k_startdt_con,
                                      "68 0E 00 00 00 00 " + std::string(k_eoi),
                                      float_frame("02 00 00 00", "C9 00 00", "00 00 40 40")}));
  EXPECT_EQ(out.states(), (std::vector<std::pair<std::string, int>>{
                              {"127.0.0.1", 1}, {"127.0.0.1", 0}, {"127.0.0.2", 1}}));
  EXPECT_TRUE(wait_for([&] { return s->is_ok(); }, k_wait_ms));
  EXPECT_EQ(first.received(),
            (std::vector<std::string>{k_startdt_con, "68 0E 00 00 00 00 " + std::string(k_eoi),
                                      float_frame("02 00 00 00", "65 00 00", "00 00 C0 3F"),
                                      float_frame("04 00 00 00", "66 00 00", "00 00 20 40")}));
  expect_wire(first.wire(true), {"<- U (STARTDT act)", "-> U (STARTDT con)",
                                 "-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
                                 "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=101",
                                 "-> I (2,0) ASDU=1 M_ME_NC_1 Spont   IOA=102", "<- S (3)"});
  expect_wire(second.wire(true), {"<- U (TESTFR act)", "-> U (TESTFR con)", "<- U (STARTDT act)",
                                  "-> U (STARTDT con)", "-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
                                  "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=201"});
}

// Our own two roles on one connection: a controlling station connects to a controlled one,
// starts data transfer, and the controlled side's data arrives in the controlling side's input
// data set; both stations show the link as up, and both go down when the controlled side stops.
TEST_F(link_tcp, controlling_station_to_controlled_station) {
  const int p = free_port();
  tm_iec104* served = controlled("s1", {}, p);
  out.queue("127.0.0.1", {{101, 1.5}, {102, -2.0}});
  tm_iec104* polling = controlling("s2", {{"apdu_w", "3"}}, p);
  ASSERT_TRUE(start({served, polling}));
  ASSERT_TRUE(wait_for([&] { return in.received().size() >= 2; }, k_wait_ms));
  EXPECT_EQ(in.received(), (std::vector<polled_in::value>{{iec_kind::short_float, 1, 101, 1.5},
                                                          {iec_kind::short_float, 1, 102, -2.0}}));
  EXPECT_TRUE(wait_for([&] { return served->is_ok() && polling->is_ok(); }, k_wait_ms));
  EXPECT_EQ(out.states(), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 1}}));
  // The controlling side acknowledges the three I-frames (w = 3).
  ASSERT_TRUE(logged("s1", " | MES | --> 68 04 01 00 06 00", k_wait_ms));
  expect_wire(
      logged_wire(log_path("s1"), true),
      {"<- U (STARTDT act)", "-> U (STARTDT con)", "-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
       "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=101", "-> I (2,0) ASDU=1 M_ME_NC_1 Spont   IOA=102",
       "<- S (3)"});
  // The controlling side reads the same exchange the other way round.
  expect_wire(
      logged_wire(log_path("s2"), false),
      {"<- U (STARTDT act)", "-> U (STARTDT con)", "-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
       "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=101", "-> I (2,0) ASDU=1 M_ME_NC_1 Spont   IOA=102",
       "<- S (3)"});

  // The controlled station stops: its connection ends with STOPDT act, and the controlling side
  // reports the link down.
  served->stop();
  EXPECT_TRUE(wait_for([&] { return !polling->is_ok(); }, k_wait_ms));
  EXPECT_TRUE(wait_for([&] { return !served->is_ok(); }, k_wait_ms));
  EXPECT_TRUE(logged("s1", " | MES | <== 68 04 13 00 00 00"));
  EXPECT_TRUE(logged("s2", " | MES | --> 68 04 13 00 00 00"));
}

// A controlled station with "apdu_act" -1 transfers data from the start: its I-frames follow the
// connection without any STARTDT, and a STARTDT act received is left unanswered.
TEST_F(link_tcp, controlled_role_in_mode_minus_1_sends_without_startdt) {
  const int p = free_port();
  tm_iec104* s = controlled("s1", {{"apdu_act", "-1"}}, p);
  out.queue("127.0.0.1", {{101, 1.5}});
  ASSERT_TRUE(start({s}));
  peer centre("iec104_centre.py 127.0.0.1 " + std::to_string(p));
  ASSERT_TRUE(centre.wait_up()) << centre.output();
  ASSERT_TRUE(centre.wait_received(2)) << centre.output();
  EXPECT_EQ(out.states(), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 1}}));
  EXPECT_TRUE(wait_for([&] { return s->is_ok(); }, k_wait_ms));
  centre.send(k_startdt_act);
  centre.send(k_testfr_act);
  ASSERT_TRUE(centre.wait_received(3)) << centre.output();
  EXPECT_EQ(centre.received(),
            (std::vector<std::string>{"68 0E 00 00 00 00 " + std::string(k_eoi),
                                      float_frame("02 00 00 00", "65 00 00", "00 00 C0 3F"),
                                      k_testfr_con}));
  expect_wire(centre.wire(true), {"-> I (0,0) ASDU=1 M_EI_NA_1 Init    IOA=0",
                                  "-> I (1,0) ASDU=1 M_ME_NC_1 Spont   IOA=101",
                                  "<- U (STARTDT act)", "<- U (TESTFR act)", "-> U (TESTFR con)"});
}
