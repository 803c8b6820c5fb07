// The 104 control layer: start of data transfer by mode, the time-outs t0 to t3, the windows k
// and w (also across the wrap of sequence numbers), the framing of received blocks, the checks
// of N(S) and N(R), link-state reports, the stop request and the parking of a connection.
//
// Frames are written by hand from the protocol standard (cause 2 octets, common address 2,
// object address 3). The controlled role serves common address 1: its first I-frame is the end
// of initialisation, then one spontaneous single point (address 100, on) per frame the data set
// is asked for. The test clock stands still unless a test moves it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "iec60870/tests/engine_rig.h"
#include "iec60870/xqtm_apdu.h"
#include "testkit/hex.h"

namespace {

const char k_startdt_act[] = "68 04 07 00 00 00";
const char k_startdt_con[] = "68 04 0B 00 00 00";
const char k_stopdt_act[] = "68 04 13 00 00 00";
const char k_stopdt_con[] = "68 04 23 00 00 00";
const char k_testfr_act[] = "68 04 43 00 00 00";
const char k_testfr_con[] = "68 04 83 00 00 00";

// ASDUs after the APCI: end of initialisation of address 1, a spontaneous single point.
const char k_eoi[] = "46 01 04 00 01 00 00 00 00 00";
const char k_point[] = "01 01 03 00 01 00 64 00 00 01";

// An I-frame of 16 bytes with the ASDU and the control field given as "ns0 ns1 nr0 nr1".
std::string i_frame(const std::string& control, const char* asdu) {
  return "68 0E " + control + " " + asdu;
}

class link_ok : public xqKIT::xqtm_OK {
public:
  std::vector<bool> calls;
  void set_ok(bool ok) override { calls.push_back(ok); }
  bool is_ok() override { return !calls.empty() && calls.back(); }
};

// Hands out one spontaneous single point per request while points are left; records the link
// states reported and the numbers given with each request.
class served_set : public engine_rig::fake_out {
public:
  int points = 0;
  std::vector<int> states;
  std::string state_client;
  std::vector<std::pair<uint16_t, uint16_t>> numbers;  // send and acknowledge numbers

  void spontaneous(iec_out_data& out) override {
    ++spontaneous_calls;
    numbers.push_back({out.send_number, out.ack_number});
    if (points <= 0) return;
    --points;
    iec_out_group g;
    g.kind = 1;
    g.cause = 3;
    iec_value_item item;
    item.ioa = 100;
    item.value.value = 1.0;
    g.values.push_back(item);
    add(out, 1, g);
  }
  void link_state(const std::string& client, int started) override {
    states.push_back(started);
    state_client = client;
  }
};

class apdu_rig {
public:
  explicit apdu_rig(int mode) {
    ap.mode = static_cast<int8_t>(mode);
    ap.ok = &ok;
    ap.log_i = ap.log_s = ap.log_u = 3;
  }
  // The controlled role on common address 1.
  void serve() {
    base.params.out = &out;
    base.params.client = "centre";
    base.params.out_asdus[1];
  }
  xqtm_APDU& start() {
    engine.reset(new xqtm_APDU(base.params, ap));
    return *engine;
  }
  // Hands the bytes over as one received block; answers what process answered.
  int feed(const std::string& text) {
    const std::vector<uint8_t> b = tm_test::hex(text);
    EXPECT_LE(static_cast<int>(b.size()), engine->recv_space());
    for (size_t i = 0; i < b.size(); ++i) engine->recv_buf()[i] = b[i];
    rc = engine->process(static_cast<int>(b.size()));
    return rc;
  }
  // What the last call prepared, "" for nothing.
  std::string sent() {
    const int n = engine->send_len();
    return n > 0 ? tm_test::to_hex(engine->send_buf(), static_cast<size_t>(n)) : std::string();
  }
  std::string feed_sent(const std::string& text) {
    feed(text);
    return sent();
  }
  // One pass without input; what it prepared.
  std::string pass() {
    rc = engine->process(0);
    return sent();
  }
  void advance_ms(int64_t ms) { base.clock.advance_ms(ms); }
  bool logged(const std::string& line) {
    for (const std::string& l : base.lines())
      if (l == line) return true;
    return false;
  }

  engine_rig::rig base;
  served_set out;
  link_ok ok;
  iec_apdu_params ap;
  int rc = 0;
  std::unique_ptr<xqtm_APDU> engine;  // destroyed first: it still reports to the others
};

TEST(apdu, data_transfer_starts_as_the_mode_says) {
  struct row {
    int mode;
    std::vector<bool> ok_at_start;
    std::string first_pass;
    std::string feed;
    std::string answer;
    std::string text;
  };
  const std::vector<row> rows = {
      {1, {}, k_startdt_act, k_startdt_con, "", " | MES | --> STARTDT(con) - ok"},
      {0, {}, "", k_startdt_act, k_startdt_con, " | MES | <== STARTDT(con) - ok"},
      // Mode -1 transfers from the start and leaves a STARTDT act unanswered.
      {-1, {true}, "", k_startdt_act, "", " | MES | --> STARTDT(act) - старт передачи"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.mode);
    apdu_rig r(c.mode);
    xqtm_APDU& e = r.start();
    EXPECT_EQ(r.ok.calls, c.ok_at_start);
    EXPECT_EQ(r.pass(), c.first_pass);
    EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
    EXPECT_FALSE(e.data_transfer_started() && c.mode != -1);
    EXPECT_EQ(r.feed_sent(c.feed), c.answer);
    EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
    EXPECT_TRUE(e.data_transfer_started());
    EXPECT_EQ(r.ok.calls, std::vector<bool>{true});
    EXPECT_TRUE(r.logged(c.text));
    EXPECT_EQ(r.pass(), "");
  }
}

TEST(apdu, mode_1_closes_when_no_startdt_con_comes_within_t0) {
  apdu_rig r(1);
  r.ap.t0 = 30;
  r.ap.t3 = 100;
  r.start();
  EXPECT_EQ(r.pass(), k_startdt_act);
  r.advance_ms(29999);
  EXPECT_EQ(r.pass(), "");
  EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
  r.advance_ms(1);
  r.pass();
  EXPECT_EQ(r.rc, xqKIT::xq_pass_end);
  EXPECT_EQ(r.base.last_line(), " | ERR | истек таймаут t0 ожидания ответа на STARTDT(act)");
}

TEST(apdu, testfr_is_answered_before_data_transfer_and_sent_every_t3_until_t1_closes) {
  apdu_rig r(0);
  r.ap.t1 = 15;
  r.ap.t3 = 20;
  r.start();
  EXPECT_EQ(r.feed_sent(k_testfr_act), k_testfr_con);
  EXPECT_TRUE(r.logged(" | MES | --> TESTFR(act) - тест канала"));
  EXPECT_TRUE(r.logged(" | MES | <== TESTFR(con) - ok"));
  EXPECT_TRUE(r.logged(" | MES | <== 68 04 83 00 00 00"));
  // Idle for t3 since the last received frame.
  r.advance_ms(19999);
  EXPECT_EQ(r.pass(), "");
  r.advance_ms(1);
  EXPECT_EQ(r.pass(), k_testfr_act);
  EXPECT_TRUE(r.logged(" | MES | <== TESTFR(act) - тест канала"));
  // The con comes after 1 s: t3 counts from it.
  r.advance_ms(1000);
  EXPECT_EQ(r.feed_sent(k_testfr_con), "");
  r.advance_ms(19999);
  EXPECT_EQ(r.pass(), "");
  r.advance_ms(1);
  EXPECT_EQ(r.pass(), k_testfr_act);
  // Now nothing at all arrives: t1 after the act the connection stops.
  r.advance_ms(14999);
  EXPECT_EQ(r.pass(), "");
  r.advance_ms(1);
  EXPECT_EQ(r.pass(), k_stopdt_act);
  EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
  EXPECT_TRUE(r.logged(" | ERR | истек таймаут t1"));
  EXPECT_TRUE(r.logged(" | MES | <== STOPDT(act) - стоп передачи"));
  EXPECT_EQ(r.pass(), "");
  EXPECT_EQ(r.rc, xqKIT::xq_pass_end);
}

// t1 runs for the oldest unacknowledged I-frame: later I-frames and frames that acknowledge
// nothing do not restart it; an acknowledgement of the oldest hands it to the next one.
TEST(apdu, t1_runs_for_the_oldest_unacknowledged_i_frame) {
  struct row {
    std::string name;
    std::string at_12s;   // received 12 s after the first I-frame
    int64_t expiry_ms;    // from the first I-frame
  };
  const std::vector<row> rows = {
      {"nothing received", "", 15000},
      {"a TESTFR act received", k_testfr_act, 15000},
      {"an S-frame that acknowledges nothing", "68 04 01 00 00 00", 15000},
      // The second frame went out 10 s after the first.
      {"the first acknowledged", "68 04 01 00 02 00", 25000},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    apdu_rig r(-1);
    r.ap.t1 = 15;
    r.ap.t2 = 100;
    r.ap.t3 = 100;
    r.serve();
    r.out.points = 1;
    r.start();
    EXPECT_EQ(r.pass(), i_frame("00 00 00 00", k_eoi));
    EXPECT_EQ(r.pass(), "");  // the first spontaneous request finds nothing due yet
    r.advance_ms(10000);
    std::string second;
    for (int i = 0; i < 4 && second.empty(); ++i) second = r.pass();
    EXPECT_EQ(second, i_frame("02 00 00 00", k_point));
    r.advance_ms(2000);
    int64_t now = 12000;
    if (!c.at_12s.empty()) r.feed(c.at_12s);
    r.pass();
    r.advance_ms(c.expiry_ms - 1 - now);
    EXPECT_EQ(r.pass(), "");
    r.advance_ms(1);
    EXPECT_EQ(r.pass(), k_stopdt_act);
    EXPECT_TRUE(r.logged(" | ERR | истек таймаут t1"));
    r.pass();
    EXPECT_EQ(r.rc, xqKIT::xq_pass_end);
  }
}

// The controlled role with k = 12 sends 12 I-frames, then neither builds nor asks the data set
// until an S-frame acknowledges; the same across the wrap of the sequence numbers (a connection
// taken over with V(S) just below it).
TEST(apdu, k_unacknowledged_frames_stop_sending_until_an_s_frame_acknowledges) {
  struct row {
    std::string name;
    uint16_t start_number;  // V(S) and acknowledged N(R), doubled
    std::vector<std::string> controls;  // of the 12 frames
    std::string ack;                    // acknowledges all 12
    std::string next_control;
  };
  const std::vector<row> rows = {
      {"from 0", 0,
       {"00 00", "02 00", "04 00", "06 00", "08 00", "0A 00", "0C 00", "0E 00", "10 00", "12 00",
        "14 00", "16 00"},
       "68 04 01 00 18 00", "18 00"},
      {"across the wrap", 0xFFF0,
       {"F0 FF", "F2 FF", "F4 FF", "F6 FF", "F8 FF", "FA FF", "FC FF", "FE FF", "00 00", "02 00",
        "04 00", "06 00"},
       "68 04 01 00 08 00", "08 00"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    apdu_rig r(-1);
    r.ap.k = 12;
    r.ap.t1 = 100;
    r.serve();
    r.out.points = 100;
    xqtm_APDU& e = r.start();
    if (c.start_number != 0) {
      xqtm_apdu_work_info info;
      info.state.send_number = c.start_number;
      info.state.peer_receive = c.start_number;
      info.state.data_transfer = 1;
      ASSERT_EQ(e.take_work_info(info), 1);
    }
    std::vector<std::string> frames;
    for (int i = 0; i < 40 && frames.size() < 12; ++i) {
      const std::string f = r.pass();
      if (!f.empty()) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 12u);
    for (size_t i = 0; i < 12; ++i)
      EXPECT_EQ(frames[i].substr(0, 17), "68 0E " + c.controls[i] + " 00 00") << i;
    EXPECT_EQ(frames[0], i_frame(c.controls[0] + " 00 00", k_eoi));
    EXPECT_EQ(frames[1], i_frame(c.controls[1] + " 00 00", k_point));
    const int asked = r.out.spontaneous_calls;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.pass(), "");
    EXPECT_EQ(r.out.spontaneous_calls, asked);
    EXPECT_EQ(e.timeout_ms(), 100);
    EXPECT_EQ(r.feed_sent(c.ack), i_frame(c.next_control + " 00 00", k_point));
    EXPECT_EQ(r.out.spontaneous_calls, asked + 1);
    // The data set gets V(S) and the last acknowledged number minus one frame.
    const uint16_t acked = tm_test::hex(c.ack)[4];
    EXPECT_EQ(r.out.numbers.back().first, tm_test::hex(c.next_control)[0]);
    EXPECT_EQ(r.out.numbers.back().second, static_cast<uint16_t>(acked - 2));
  }
}

TEST(apdu, an_s_frame_follows_w_received_i_frames_or_t2) {
  apdu_rig r(-1);
  r.ap.w = 8;
  r.ap.t2 = 10;
  r.ap.t3 = 100;
  r.start();
  std::string seven;
  for (int i = 0; i < 7; ++i) {
    char control[16];
    std::snprintf(control, sizeof control, "%02X 00 00 00", 2 * i);
    seven += i_frame(control, k_point) + " ";
  }
  EXPECT_EQ(r.feed_sent(seven), "");
  EXPECT_EQ(r.feed_sent(i_frame("0E 00 00 00", k_point)), "68 04 01 00 10 00");
  EXPECT_TRUE(r.logged(" | MES | <== квитанция 8"));
  EXPECT_TRUE(r.logged(" | MES | <== 68 04 01 00 10 00"));
  EXPECT_EQ(r.pass(), "");
  // One more: acknowledged t2 after it arrived.
  r.advance_ms(5000);
  EXPECT_EQ(r.feed_sent(i_frame("10 00 00 00", k_point)), "");
  r.advance_ms(9999);
  EXPECT_EQ(r.pass(), "");
  r.advance_ms(1);
  EXPECT_EQ(r.pass(), "68 04 01 00 12 00");
  r.advance_ms(20000);
  EXPECT_EQ(r.pass(), "");
}

TEST(apdu, an_i_frame_carries_the_receive_number_so_no_s_frame_follows) {
  apdu_rig r(-1);
  r.ap.t2 = 10;
  r.ap.t3 = 100;
  r.serve();
  r.start();
  EXPECT_EQ(r.feed_sent(i_frame("00 00 00 00", k_point)), i_frame("00 00 02 00", k_eoi));
  const std::vector<std::string> lines = r.base.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].substr(0, 19), " | MES | <== <70> S");
  EXPECT_EQ(lines[lines.size() - 2].substr(lines[lines.size() - 2].size() - 8), ",S=0,V=2");
  EXPECT_EQ(lines.back(), " | MES | <== 68 0E 00 00 02 00 46 01 04 00 01 00 00 00 00 00");
  r.advance_ms(10000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.pass(), "");
}

TEST(apdu, a_block_that_does_not_start_with_68_or_is_shorter_than_its_apci_ends_at_once) {
  struct row {
    std::string block;
    std::string error;
    std::string dump;
  };
  const std::vector<row> rows = {
      {"69 04 07 00 00 00", " | ERR | Ожидается 68H", " | MES | --> 69 04 07 00 00 00"},
      // After a good frame, the second one is bad: everything held is dumped.
      {"68 04 43 00 00 00 00 68", " | ERR | Ожидается 68H",
       " | MES | --> 68 04 43 00 00 00 00 68"},
      {"68 02 01 00", " | ERR | неверная длина APDU 2", " | MES | --> 68 02 01 00"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.block);
    apdu_rig r(0);
    r.ap.log_i = r.ap.log_s = r.ap.log_u = 0;  // the dump comes whatever the levels
    r.start();
    EXPECT_EQ(r.feed(c.block), xqKIT::xq_pass_end);
    const std::vector<std::string> lines = r.base.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.error);
    EXPECT_EQ(lines.back(), c.dump);
  }
}

TEST(apdu, two_apdus_in_one_block_and_one_split_over_two_blocks_are_handled) {
  {
    apdu_rig r(0);
    r.start();
    EXPECT_EQ(r.feed_sent(std::string(k_testfr_act) + " " + k_startdt_act), k_testfr_con);
    EXPECT_EQ(r.engine->timeout_ms(), 0);  // the STARTDT con is still due
    EXPECT_EQ(r.pass(), k_startdt_con);
    EXPECT_EQ(r.engine->timeout_ms(), 100);
  }
  const std::string frame = i_frame("00 00 00 00", k_point);
  for (size_t cut : {1u, 3u, 5u, 6u, 11u}) {  // bytes of the first block
    SCOPED_TRACE(cut);
    apdu_rig r(-1);
    r.ap.w = 1;
    r.start();
    const std::vector<uint8_t> b = tm_test::hex(frame);
    const std::string first = tm_test::to_hex(b.data(), cut);
    const std::string second = tm_test::to_hex(b.data() + cut, b.size() - cut);
    EXPECT_EQ(r.feed_sent(first), "");
    EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
    EXPECT_EQ(r.feed_sent(second + " " + k_testfr_act), "68 04 01 00 02 00");
    EXPECT_EQ(r.pass(), k_testfr_con);
  }
}

// A received N(S) other than V(R) is a sequence error also for the first I-frame and after the
// wrap: logged with everything held, STOPDT act, then the end.
TEST(apdu, an_out_of_sequence_n_s_stops_the_connection) {
  struct row {
    std::string name;
    uint16_t receive_number;
    std::string block;
    std::string error;
  };
  const std::vector<row> rows = {
      {"first frame", 0, i_frame("02 00 00 00", k_point),
       " | ERR | нарушение последовательности, ожидается 0, принято _CON[2]=2"},
      {"second of a block", 0,
       i_frame("00 00 00 00", k_point) + " " + i_frame("04 00 00 00", k_point),
       " | ERR | нарушение последовательности, ожидается 2, принято _CON[18]=4"},
      {"after the wrap", 0xFFFE,
       i_frame("FE FF 00 00", k_point) + " " + i_frame("02 00 00 00", k_point),
       " | ERR | нарушение последовательности, ожидается 0, принято _CON[18]=2"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    apdu_rig r(-1);
    xqtm_APDU& e = r.start();
    xqtm_apdu_work_info info;
    info.state.receive_number = c.receive_number;
    info.state.data_transfer = 1;
    ASSERT_EQ(e.take_work_info(info), 1);
    EXPECT_EQ(r.feed_sent(c.block + " " + k_testfr_act), k_stopdt_act);
    EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
    EXPECT_TRUE(r.logged(c.error));
    EXPECT_TRUE(r.logged(" | MES | --> " + tm_test::to_hex(tm_test::hex(c.block + " " +
                                                                          k_testfr_act))));
    // The rest of the block is dropped: the TESTFR act behind it is not answered.
    EXPECT_EQ(r.pass(), "");
    EXPECT_EQ(r.rc, xqKIT::xq_pass_end);
  }
}

// A received N(R) must lie between the last acknowledged number and V(S).
TEST(apdu, an_n_r_acknowledging_frames_never_sent_stops_the_connection) {
  struct row {
    std::string name;
    std::string block;  // after the end of initialisation (N(S) 0) went out
    std::string error;  // "" when accepted
  };
  const std::vector<row> rows = {
      {"S acknowledging nothing", "68 04 01 00 00 00", ""},
      {"S acknowledging the frame sent", "68 04 01 00 02 00", ""},
      {"S one beyond", "68 04 01 00 04 00", " | ERR | неверный N(R) 4, отправлено до 2"},
      {"I one beyond", i_frame("00 00 04 00", k_point), " | ERR | неверный N(R) 4, отправлено до 2"},
      {"S behind the last acknowledged", "68 04 01 00 02 00 68 04 01 00 00 00",
       " | ERR | неверный N(R) 0, отправлено до 2"},
      {"S far off", "68 04 01 00 00 80", " | ERR | неверный N(R) 8000, отправлено до 2"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    apdu_rig r(-1);
    r.ap.t3 = 100;
    r.ap.w = 100;
    r.serve();
    r.start();
    EXPECT_EQ(r.pass(), i_frame("00 00 00 00", k_eoi));
    const std::string answer = r.feed_sent(c.block);
    if (c.error.empty()) {
      EXPECT_EQ(answer, "");
      EXPECT_EQ(r.pass(), "");
      EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
      continue;
    }
    EXPECT_EQ(answer, k_stopdt_act);
    EXPECT_TRUE(r.logged(c.error));
    r.pass();
    EXPECT_EQ(r.rc, xqKIT::xq_pass_end);
  }
}

TEST(apdu, link_state_is_reported_to_the_data_set_and_the_station) {
  {
    apdu_rig r(0);
    r.serve();
    r.start();
    EXPECT_EQ(r.feed_sent(k_startdt_act), k_startdt_con);
    EXPECT_EQ(r.out.states, std::vector<int>{1});
    EXPECT_EQ(r.out.state_client, "centre");
    EXPECT_EQ(r.ok.calls, std::vector<bool>{true});
    EXPECT_EQ(r.pass(), i_frame("00 00 00 00", k_eoi));
    EXPECT_EQ(r.feed_sent(k_stopdt_act), k_stopdt_con);
    EXPECT_TRUE(r.logged(" | MES | --> STOPDT(act) - стоп передачи"));
    EXPECT_TRUE(r.logged(" | MES | <== STOPDT(con) - ok"));
    EXPECT_EQ(r.out.states, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.ok.calls, (std::vector<bool>{true, false}));
    r.out.points = 5;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.pass(), "");  // no data while stopped
    r.engine.reset();
    EXPECT_EQ(r.out.states, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.ok.calls, (std::vector<bool>{true, false, false}));
  }
  {
    apdu_rig r(-1);
    r.serve();
    r.start();
    EXPECT_EQ(r.out.states, std::vector<int>{1});
    r.engine.reset();
    EXPECT_EQ(r.out.states, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.ok.calls, (std::vector<bool>{true, false, false}));
  }
  {
    // Mode 1: a STOPDT con stops data transfer and ends the connection.
    apdu_rig r(1);
    r.start();
    r.pass();
    r.feed(k_startdt_con);
    EXPECT_EQ(r.feed(k_stopdt_con), xqKIT::xq_pass_end);
    EXPECT_EQ(r.ok.calls, (std::vector<bool>{true, false}));
  }
}

TEST(apdu, a_stop_request_sends_stopdt_act_then_ends) {
  apdu_rig r(-1);
  r.serve();
  r.out.points = 10;
  xqtm_APDU& e = r.start();
  EXPECT_FALSE(e.may_stop());
  EXPECT_EQ(e.timeout_ms(), 0);
  // Not even the data waiting goes out first.
  EXPECT_EQ(r.pass(), k_stopdt_act);
  EXPECT_TRUE(e.may_stop());
  r.pass();
  EXPECT_EQ(r.rc, xqKIT::xq_pass_end);
}

TEST(apdu, a_parked_connection_keeps_its_numbers) {
  std::unique_ptr<xqKIT::xq_buf_parser::t_work_info> info;
  {
    apdu_rig r(-1);
    r.serve();
    r.out.points = 1;
    xqtm_APDU& e = r.start();
    EXPECT_EQ(r.pass(), i_frame("00 00 00 00", k_eoi));
    EXPECT_EQ(r.feed_sent(i_frame("00 00 02 00", k_point)), "");
    std::string second;
    for (int i = 0; i < 4 && second.empty(); ++i) second = r.pass();
    EXPECT_EQ(second, i_frame("02 00 02 00", k_point));
    info.reset(e.work_info());
  }
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->kind, 1);
  // The end of initialisation went out before the park: the connection that takes it over does
  // not send it again.
  EXPECT_EQ(static_cast<xqtm_apdu_work_info*>(info.get())->eoi_pending, 0);
  // A connection in mode 0 that would wait for STARTDT act takes the state over.
  apdu_rig r(0);
  r.ap.w = 1;
  xqtm_APDU& e = r.start();
  EXPECT_TRUE(r.ok.calls.empty());
  EXPECT_EQ(e.take_work_info(*info), 1);
  EXPECT_TRUE(e.data_transfer_started());
  EXPECT_EQ(r.ok.calls, std::vector<bool>{true});
  // V(R) 2 and V(S) 4 are kept: the next N(S) 2 and the acknowledgement of both frames are
  // accepted (each would be a sequence error on fresh numbers).
  EXPECT_EQ(r.feed_sent(i_frame("02 00 04 00", k_point)), "68 04 01 00 04 00");
  EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);
  EXPECT_EQ(r.pass(), "");
  EXPECT_EQ(r.rc, xqKIT::xq_pass_continue);

  xqKIT::xq_buf_parser::t_work_info other(2);
  apdu_rig r2(0);
  EXPECT_EQ(r2.start().take_work_info(other), 0);
  EXPECT_TRUE(r2.ok.calls.empty());
}

// The dump levels of I, S and U frames (bit 0 hex, bit 1 text) select the lines of each.
TEST(apdu, the_dump_levels_select_hex_and_text_lines_per_frame_format) {
  struct row {
    uint8_t i, s, u;
    std::vector<std::string> lines;
  };
  const std::string hex_i = " | MES | --> 68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01";
  const std::string text_i = " | MES | --> <1> SQ=0,ОБ=1,ASDU=1,ПР=3(СПОРАДИЧЕСКИ) [100: 1 q00]";
  const std::string hex_s = " | MES | --> 68 04 01 00 00 00";
  const std::string text_s = " | MES | --> квитанция 0";
  const std::string hex_u = " | MES | --> 68 04 83 00 00 00";
  const std::string text_u = " | MES | --> TESTFR(con) - ok";
  const std::vector<row> rows = {
      {0, 0, 0, {}},
      {1, 0, 0, {hex_i}},
      {2, 0, 0, {text_i}},
      {0, 3, 0, {hex_s, text_s}},
      {0, 0, 1, {hex_u}},
      {0, 0, 2, {text_u}},
      {3, 3, 3, {hex_i, text_i, hex_s, text_s, hex_u, text_u}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::to_string(c.i) + std::to_string(c.s) + std::to_string(c.u));
    apdu_rig r(-1);
    r.ap.log_i = c.i;
    r.ap.log_s = c.s;
    r.ap.log_u = c.u;
    r.start();
    r.feed(i_frame("00 00 00 00", k_point) + " 68 04 01 00 00 00 " + k_testfr_con);
    std::vector<std::string> lines = r.base.lines();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // INIT
    EXPECT_EQ(lines, c.lines);
  }
}

// The wait is 0 only while a frame is due or the application layer gave data at the last ask;
// an idle engine waits 100 ms instead of polling.
TEST(apdu, the_wait_is_never_0_with_nothing_to_send) {
  {
    apdu_rig r(-1);  // no output data set
    xqtm_APDU& e = r.start();
    EXPECT_EQ(e.timeout_ms(), 100);
    EXPECT_EQ(r.pass(), "");
    EXPECT_EQ(e.timeout_ms(), 100);
  }
  {
    apdu_rig r(-1);
    r.serve();
    xqtm_APDU& e = r.start();
    EXPECT_EQ(r.pass(), i_frame("00 00 00 00", k_eoi));
    EXPECT_EQ(e.timeout_ms(), 0);  // more may follow at once
    EXPECT_EQ(r.pass(), "");
    EXPECT_EQ(e.timeout_ms(), 100);
  }
  {
    apdu_rig r(1);
    xqtm_APDU& e = r.start();
    EXPECT_EQ(e.timeout_ms(), 0);  // STARTDT act is due
    EXPECT_EQ(r.pass(), k_startdt_act);
    EXPECT_EQ(e.timeout_ms(), 100);
  }
}

}  // namespace
