// An "iec103" station with its 103 data set ("iecIn103", "asduIn103", "objIn103") and, where a
// case asks, its disturbance-record settings ("dis103", "dis103a", "dis103d"), on a real "port"
// over a serial channel on a socat pseudo-terminal pair. The test plays the protection device on
// the far end: it reads what the station sends, frame by frame, and answers with fixed frames.
//
// Every frame is written out by hand from IEC 60870-5-103 over FT1.2 (fixed frame 10 C A CS 16,
// variable frame 68 L L 68 C A ASDU CS 16, checksum = 8-bit sum from C to the last user byte):
// link address 1 in one octet, common address 1, cause one octet, object address FUN INF. The
// device is FUN 160 (overcurrent protection); its clock and its fault lie at 2026-03-15
// 10:20:30.456 (CP56Time2a F8 76 14 0A 0F 03 1A, CP32Time2a its first four octets).
//
// The reader of the station's frames checks the frame-count rule on every frame: after a reset
// of remote link the first frame with FCV carries FCB 1, and every further one toggles it.
// Each conversation is also handed to tshark's 103 reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "channels/tm_com.h"
#include "core/tm_registry.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "iec60870/tm_iec103.h"
#include "testkit/channel_fixture.h"
#include "testkit/hex.h"
#include "testkit/test_tools.h"
#include "testkit/text_tools.h"
#include "testkit/wait.h"
#include "testkit/wire_check.h"

using namespace tm_test;

namespace {

// ---- Link control frames of station 1 -----------------------------------------------------------
const char k_reset[] = "10 40 01 41 16";        // reset of remote link (reset CU)
const char k_ack[] = "10 00 01 01 16";          // ACK
const char k_ack_acd[] = "10 20 01 21 16";      // ACK, class 1 data waiting
const char k_no_data[] = "10 09 01 0A 16";      // requested data not available
const char k_no_data_acd[] = "10 29 01 2A 16";  // the same, class 1 data waiting
const char k_class1_fcb1[] = "10 7A 01 7B 16";  // request class 1 data, FCB 1
const char k_class1_fcb0[] = "10 5A 01 5B 16";
const char k_class2_fcb1[] = "10 7B 01 7C 16";  // request class 2 data, FCB 1
const char k_class2_fcb0[] = "10 5B 01 5C 16";

// ---- Start-up -----------------------------------------------------------------------------------
// ASDU 5 identification, cause 4 (reset CU), FUN 160 INF 3, COL 2, "DEV 1   ", software 01 02 03
// 04; user data without ACD.
const char k_ident[] =
    "68 15 15 68 08 01 05 81 04 01 A0 03 02 44 45 56 20 31 20 20 20 01 02 03 04 D3 16";
// The same after a start/restart: cause 5, INF 4.
const char k_ident_restart[] =
    "68 15 15 68 08 01 05 81 05 01 A0 04 02 44 45 56 20 31 20 20 20 01 02 03 04 D5 16";
// The device text the station makes of it.
const char k_device_id[] = "DEV_1_01020304";
// The station's clock synchronisation: ASDU 6, cause 8, FUN 255 INF 0, SEND/CONFIRM with FCB 0
// (the second FCV frame after the reset); the CP56Time2a and the checksum follow.
const char k_sync_head[] = "68 0F 0F 68 53 01 06 81 08 01 FF 00";
// The device's answer: ASDU 6, cause 8, with its clock.
const char k_sync_answer[] = "68 0F 0F 68 08 01 06 81 08 01 FF 00 F8 76 14 0A 0F 03 1A 50 16";
// General interrogation: ASDU 7, cause 9, FUN 255 INF 0, SCN; FCB 0 or 1.
const char k_gi_scn1_fcb0[] = "68 09 09 68 53 01 07 81 09 01 FF 00 01 E6 16";
const char k_gi_scn2_fcb0[] = "68 09 09 68 53 01 07 81 09 01 FF 00 02 E7 16";
const char k_gi_scn2_fcb1[] = "68 09 09 68 73 01 07 81 09 01 FF 00 02 07 16";
// ASDU 1 time-tagged message, cause 9, FUN 160 INF 16: DPI 2 (on) with SIN 1, DPI 1 (off) with
// SIN 2; user data with ACD (the termination follows).
const char k_dpi_on_scn1[] = "68 0E 0E 68 28 01 01 81 09 01 A0 10 02 F8 76 14 0A 01 F4 16";
const char k_dpi_off_scn2[] = "68 0E 0E 68 28 01 01 81 09 01 A0 10 01 F8 76 14 0A 02 F4 16";
// ASDU 8 termination of general interrogation, cause 10, FUN 255 INF 0, SCN 1 / 2.
const char k_gi_end_scn1[] = "68 09 09 68 08 01 08 81 0A 01 FF 00 01 9D 16";
const char k_gi_end_scn2[] = "68 09 09 68 08 01 08 81 0A 01 FF 00 02 9E 16";

// The signal of the objIn103 (kind 1, FUN 160 INF 16).
const char k_trip_sig[] = "trip";

// One step of a scripted conversation: true for a frame the station sends (compared), false for
// one the device answers.
using talk = std::vector<std::pair<bool, std::string>>;

struct iec103_device : channel_fixture {
  void SetUp() override {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    // The database folder exists on a running server; the sandbox makes it here.
    ASSERT_TRUE(xqKIT::xq_dir_force(path_dis_dir()));
  }
  void TearDown() override {
    finish();
    pty.stop();
  }

  // A component of the registered element type under parent (the fixture owns it); null, with
  // a failure, when the type is not registered.
  tm_ref* make_element(tm_ref* parent, const std::string& type, const attr_list& attrs) {
    tm_ref* c = create_component(parent, type);
    if (c == nullptr) {
      ADD_FAILURE() << "element type \"" << type << "\" is not registered";
      return nullptr;
    }
    components.push_back(c);
    xqKIT::xq_xml_attrs element = ref_element(attrs);
    c->element_start(element);
    return c;
  }

  // The port with its line at 9600 bit/s, the iec103 station (log with text lines of every
  // frame class) and its data set: common address 1 with the interrogation period given (minutes
  // as configured), one clock synchronisation after start, and the double-point message
  // FUN 160 INF 16 into the signal "trip". with_dis adds the disturbance-record settings.
  void build(const std::string& gi_minutes, bool with_dis) {
    port = make_port({{"kpsz", "1"}}, "vp");
    add_sig("vs");
    make<tm_com>(port, {{"var_ok", "vs"},
                        {"cfn", inst.dir.file("a")},
                        {"cbit", "8"},
                        {"cbod", "9600"},
                        {"cpar", "0"}});
    add_sig(name);
    station = make<tm_iec103>(port, {{"var_ok", name},
                                     {"asdu_numlen", "1"},
                                     {"asdu_prlen", "1"},
                                     {"asdu_addrlen", "2"},
                                     {"kp", "1"},
                                     {"log", "1"},
                                     {"log_sz", "5000"},
                                     {"log_d", "2"},
                                     {"log_c", "2"},
                                     {"log_r", "2"},
                                     {"mbtin", "3000"}});
    tm_ref* in = make_element(station, "iecIn103", {{"in_t103", "-1"}});
    ASSERT_NE(in, nullptr);
    tm_ref* asdu = make_element(in, "asduIn103", {{"asdu_addr", "1"}, {"in_t100", gi_minutes}});
    ASSERT_NE(asdu, nullptr);
    add_sig(k_trip_sig);
    ASSERT_NE(make_element(asdu, "objIn103",
                           {{"tpi103", "1"}, {"fun103", "160"}, {"inf103", "16"},
                            {"sig", k_trip_sig}}),
              nullptr);
    if (!with_dis) return;
    tm_ref* dis = make_element(asdu, "dis103", {{"dis_lf", "50"}, {"dis_nm", "REC"}});
    ASSERT_NE(dis, nullptr);
    // Channel 1 fully described; channel 2 with its skew only (the texts fall back to the
    // defaults of ACC 2); the trip tag FUN 160 INF 90 named, the start tag INF 84 not.
    ASSERT_NE(make_element(dis, "dis103a",
                           {{"dis_nn", "1"}, {"dis_id", "IA_line"}, {"dis_ph", "A"},
                            {"dis_cc", "L1"}, {"dis_uu", "kA"}, {"dis_skew", "5"}}),
              nullptr);
    ASSERT_NE(make_element(dis, "dis103a", {{"dis_nn", "2"}, {"dis_skew", "7"}}), nullptr);
    ASSERT_NE(make_element(dis, "dis103d",
                           {{"dis_fun", "160"}, {"dis_inf", "90"}, {"dis_id", "Trip"},
                            {"dis_cc", "CB1"}}),
              nullptr);
  }
  void run(const std::string& gi_minutes, bool with_dis = false) {
    ASSERT_NO_FATAL_FAILURE(build(gi_minutes, with_dis));
    ASSERT_EQ(check_error(), "");
    start_all();
  }

  // ---- The far end ------------------------------------------------------------------------------
  // The next frame the station sends, as hex ("" when none comes within ms). The frame-count
  // rule is checked on it.
  std::string station_frame(int ms = 10000) {
    std::vector<uint8_t> f = pty.read_at_most(1, ms);
    if (f.empty()) return "";
    if (f[0] == 0x10) {
      const std::vector<uint8_t> rest = pty.read_at_most(4, 2000);
      f.insert(f.end(), rest.begin(), rest.end());
    } else if (f[0] == 0x68) {
      const std::vector<uint8_t> head = pty.read_at_most(3, 2000);
      f.insert(f.end(), head.begin(), head.end());
      if (f.size() == 4) {
        const std::vector<uint8_t> rest = pty.read_at_most(static_cast<size_t>(f[1]) + 2, 2000);
        f.insert(f.end(), rest.begin(), rest.end());
      }
    }
    wire.push_back({true, f});
    const size_t c_at = f[0] == 0x10 ? 1 : 4;
    if (f.size() > c_at) {
      const uint8_t c = f[c_at];
      if ((c & 0x40) != 0 && (c & 0x0F) == 0) {
        next_fcb = 0x20;  // reset of remote link: the next FCV frame carries FCB 1
      } else if ((c & 0x10) != 0) {
        EXPECT_EQ(c & 0x20, next_fcb) << "FCB of " << to_hex(f);
        next_fcb = static_cast<uint8_t>((c & 0x20) ^ 0x20);
      }
    }
    return to_hex(f);
  }
  void expect(const std::string& frame_hex) { EXPECT_EQ(station_frame(), frame_hex); }
  // A frame whose FCB the conversation before it decides: either form (the reader checks the
  // frame-count rule itself).
  void expect_either(const std::string& fcb0, const std::string& fcb1) {
    const std::string f = station_frame();
    EXPECT_TRUE(f == fcb0 || f == fcb1) << f;
  }
  void answer(const std::string& frame_hex) {
    const std::vector<uint8_t> b = hex(frame_hex);
    ASSERT_TRUE(pty.write_all(b));
    wire.push_back({false, b});
  }
  void play(const talk& steps) {
    for (const auto& s : steps) {
      if (s.first) {
        expect(s.second);
      } else {
        answer(s.second);
      }
    }
  }

  // The station's clock synchronisation: the fixed part, the checksum, and a CP56Time2a within
  // two minutes of the local wall clock (invalid, summer-time and weekday bits clear).
  void expect_clock_sync() {
    const std::string got = station_frame();
    const std::vector<uint8_t> f = hex(got);
    ASSERT_EQ(f.size(), 21u) << got;
    EXPECT_EQ(got.substr(0, std::string(k_sync_head).size()), k_sync_head);
    unsigned sum = 0;
    for (size_t i = 4; i < 19; ++i) sum += f[i];
    EXPECT_EQ(f[19], sum & 0xFF) << got;
    EXPECT_EQ(f[20], 0x16);
    const uint8_t* t = &f[12];
    EXPECT_EQ(t[2] & 0xC0, 0) << got;
    EXPECT_EQ(t[3] & 0xE0, 0) << got;
    EXPECT_EQ(t[4] & 0xE0, 0) << got;
    std::tm sent{};
    sent.tm_sec = (t[0] | t[1] << 8) / 1000;
    sent.tm_min = t[2] & 0x3F;
    sent.tm_hour = t[3] & 0x1F;
    sent.tm_mday = t[4] & 0x1F;
    sent.tm_mon = (t[5] & 0x0F) - 1;
    sent.tm_year = (t[6] & 0x7F) + 100;
    const time_t now = ::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_isdst = 0;
    const double apart = difftime(timegm(&sent), timegm(&local));
    EXPECT_LT(apart < 0 ? -apart : apart, 120.0) << got;
  }

  // The start-up of the device up to the end of the first interrogation: reset of remote link,
  // the identification (the station becomes active), the clock synchronisation and its answer,
  // the interrogation with SCN 1, the double point "on" at cause 9 and the termination.
  void start_up() {
    play({{true, k_reset}, {false, k_ack_acd}, {true, k_class1_fcb1}, {false, k_ident}});
    ASSERT_NO_FATAL_FAILURE(expect_clock_sync());
    play({{false, k_ack_acd},
          {true, k_class1_fcb1},
          {false, k_sync_answer},
          {true, k_gi_scn1_fcb0}});
    set_now_ms(gi_sent_ms);
    play({{false, k_ack_acd},
          {true, k_class1_fcb1},
          {false, k_dpi_on_scn1},
          {true, k_class1_fcb0},
          {false, k_gi_end_scn1}});
  }

  // Class 2 polls answered "no data" (after pause_ms each) until the station sends something
  // else, which is returned ("" when nothing else comes within limit_ms).
  std::string poll_until_other(int pause_ms, int limit_ms) {
    int64_t start = 0;
    set_now_ms(start);
    for (;;) {
      const std::string f = station_frame(5000);
      if (f != k_class2_fcb0 && f != k_class2_fcb1) return f;
      int64_t now = 0;
      set_now_ms(now);
      if (now - start > limit_ms) return "";
      if (pause_ms > 0) usleep(static_cast<useconds_t>(pause_ms) * 1000);
      answer(k_no_data);
    }
  }
  static void set_now_ms(int64_t& ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    ms = static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  // Every value of the signal that reached the buffer's input queue so far, in order.
  std::vector<muDS> values_of(const std::string& sig) {
    for (const tUPD& u : buff_input()) taken.push_back(u);
    std::vector<muDS> out;
    for (const tUPD& u : taken) {
      if (u.sig != nullptr && u.sig->ident == sig) out.push_back(u.val);
    }
    return out;
  }
  tm_upd_list buff_input() {
    tm_upd_list work;
    buff.take_input(work);
    return work;
  }
  // Waits until the signal's latest value is the one given.
  bool signal_becomes(const std::string& sig, double value) {
    return wait_for([&] {
      const std::vector<muDS> v = values_of(sig);
      return !v.empty() && v.back().value == value;
    });
  }

  // tshark's 103 reading of the whole conversation: one line per frame, none with a fault, each
  // read as a frame of the primary or of the secondary as its PRM says.
  void expect_tshark_reads() {
    if (!tshark_available()) return;
    const std::vector<std::string> lines = tshark_lines(wire, "iec60870_5_103");
    ASSERT_EQ(lines.size(), wire.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_FALSE(tshark_fault(lines[i])) << i << ": " << lines[i];
      const std::vector<uint8_t>& d = wire[i].data;
      if (d.size() < 5) continue;
      const bool prm = (d[d[0] == 0x10 ? 1 : 4] & 0x40) != 0;
      EXPECT_NE(lines[i].find(prm ? "Pri->Sec" : "Sec->Pri"), std::string::npos)
          << i << ": " << lines[i];
    }
  }

  std::string station_log() { return log_text(name); }
  size_t count(const std::string& part) { return count_of(station_log(), part); }

  pty_pair pty;
  tm_port* port = nullptr;
  tm_iec103* station = nullptr;
  const std::string name = "st103";  // the station's validity signal and log
  std::vector<wire_frame> wire;
  std::vector<tUPD> taken;
  uint8_t next_fcb = 0x20;
  int64_t gi_sent_ms = 0;
};

}  // namespace

// Start-up of a protection device: reset of remote link, the identification on the class 1
// poll the ACK's ACD asks for (only then is the station active), the clock synchronisation
// answered by the device's own ASDU 6, the general interrogation with SCN 1 whose double point
// sets the signal, the termination. With an interrogation period of 3 s the next interrogation
// carries SCN 2 and is not sent before the period has passed; its "off" clears the signal.
TEST_F(iec103_device, start_up_and_interrogations_with_running_scan_numbers) {
  ASSERT_NO_FATAL_FAILURE(run("0.05"));
  ASSERT_NO_FATAL_FAILURE(start_up());
  const size_t inits = count("INIT103");  // the engine's own and the link reset's at start
  EXPECT_GE(inits, 1u);
  EXPECT_TRUE(station->is_ok());
  ASSERT_TRUE(signal_becomes(k_trip_sig, 1.0));
  EXPECT_EQ(values_of(k_trip_sig).back().status, 0u);
  EXPECT_TRUE(logged(name, "ACK - сброс выполнен"));
  EXPECT_TRUE(logged(name, " ИДЕНТИФИКАЦИЯ [FUN=160 INF=3 COL=2 '"));
  EXPECT_TRUE(logged(name, " [FUN=255 INF=0 SCN=1 общий опрос]"));
  EXPECT_TRUE(logged(name, " [FUN=255 INF=0 SCN=1 окончание общего опроса]"));

  // Class 2 polls until the next interrogation, which must be the one with SCN 2.
  const std::string gi2 = poll_until_other(100, 15000);
  int64_t now = 0;
  set_now_ms(now);
  EXPECT_GE(now - gi_sent_ms, 2500) << "the interrogation period is 3 s";
  EXPECT_TRUE(gi2 == k_gi_scn2_fcb0 || gi2 == k_gi_scn2_fcb1) << gi2;
  answer(k_ack_acd);
  expect_either(k_class1_fcb0, k_class1_fcb1);
  answer(k_dpi_off_scn2);
  expect_either(k_class1_fcb0, k_class1_fcb1);
  answer(k_gi_end_scn2);
  ASSERT_TRUE(signal_becomes(k_trip_sig, 0.0));
  EXPECT_EQ(values_of(k_trip_sig).back().status, 0u);
  EXPECT_TRUE(logged(name, " [FUN=255 INF=0 SCN=2 окончание общего опроса]"));
  // The next poll is class 2 again: nothing more is due.
  expect_either(k_class2_fcb0, k_class2_fcb1);
  answer(k_no_data);
  EXPECT_EQ(count("INIT103"), inits) << "no link restart";
  EXPECT_EQ(count(" ОШИБКА"), 0u);
  EXPECT_EQ(count(" | ERR | "), 0u);
  expect_tshark_reads();
}

// A device that identifies itself late (after a start/restart) and then acknowledges the
// interrogation but never terminates it. Until the identification the station only polls:
// no clock synchronisation, no interrogation. 30 s after the interrogation it logs "нет ответа
// на общий опрос" and restarts the link with a new reset of remote link, its engine initialised
// again.
TEST_F(iec103_device, unterminated_interrogation_restarts_the_link_after_30_s) {
  ASSERT_NO_FATAL_FAILURE(run("-1"));
  play({{true, k_reset},
        {false, k_ack},
        {true, k_class2_fcb1},
        {false, k_no_data},
        {true, k_class2_fcb0},
        {false, k_no_data_acd},
        {true, k_class1_fcb1},
        {false, k_ident_restart}});
  ASSERT_NO_FATAL_FAILURE(expect_clock_sync());
  play({{false, k_ack_acd},
        {true, k_class1_fcb1},
        {false, k_sync_answer},
        {true, k_gi_scn1_fcb0}});
  set_now_ms(gi_sent_ms);
  const size_t inits = count("INIT103");
  answer(k_ack);  // no ACD: the device has nothing, and never will
  const std::string next = poll_until_other(200, 45000);
  int64_t now = 0;
  set_now_ms(now);
  EXPECT_EQ(next, k_reset);
  EXPECT_GE(now - gi_sent_ms, 29000);
  EXPECT_FALSE(station->is_ok());
  EXPECT_TRUE(logged(name, "нет ответа на общий опрос"));
  EXPECT_EQ(count("нет ответа на общий опрос"), 1u);
  EXPECT_EQ(count("INIT103"), inits + 1);
  // The restarted link comes up as before.
  play({{false, k_ack_acd}, {true, k_class1_fcb1}});
  expect_tshark_reads();
}

// A disturbance record: once the first interrogation has ended the station asks for the list
// of recorded disturbances; the device lists one fault (FAN 5) and the whole transfer follows:
// selection, ready for data (2 channels, 4 elements 1000 µs apart), per channel the channel
// request, the values in one or two ASDUs 30, the end of the channel and its positive
// acknowledgement, then the tags (start and trip at position 0, the trip changing at position
// 2), their end and acknowledgement, the end of the record and its acknowledgement. The pair of
// COMTRADE files appears in the disturbance folder. After the next interrogation the list is
// asked for again, and the fault already on file is not selected again.
TEST_F(iec103_device, disturbance_record_is_transferred_and_written_as_comtrade) {
  ASSERT_NO_FATAL_FAILURE(run("0.2", true));  // the next interrogation 12 s after the first
  ASSERT_NO_FATAL_FAILURE(start_up());
  const std::string folder = path_dis_dir();
  const std::string stem = folder + "260315_102030_456_5_" + k_device_id + "_REC";
  play({
      // ASDU 24 TOO 24 (list of recorded disturbances), FUN 0, TOV 1, FAN 0, ACC 0.
      {true, "68 0D 0D 68 73 01 18 81 1F 01 00 00 18 01 00 00 00 46 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb0},
      // ASDU 23: FAN 5, SOF 0, the fault's CP56Time2a.
      {false, "68 12 12 68 08 01 17 01 1F 01 A0 00 05 00 00 F8 76 14 0A 0F 03 1A 9E 16"},
      // TOO 1 selection of fault FAN 5.
      {true, "68 0D 0D 68 73 01 18 81 1F 01 A0 00 01 01 05 00 00 D4 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb0},
      // ASDU 26: TOV 1, FAN 5, NOF 1, NOC 2, NOE 4, INT 1000, CP32.
      {false,
       "68 17 17 68 08 01 1A 81 1F 01 A0 00 00 01 05 00 01 00 02 04 00 E8 03 F8 76 14 0A E8 16"},
      // TOO 2 request disturbance data.
      {true, "68 0D 0D 68 73 01 18 81 1F 01 A0 00 02 01 05 00 00 D5 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb0},
      // ASDU 27 channel 1: RPV 1000, RSV 1, RFA 0.25.
      {false, "68 19 19 68 08 01 1B 81 1F 01 A0 00 00 01 05 00 01 00 00 7A 44 00 00 80 3F 00 "
              "00 80 3E A7 16"},
      // TOO 8 request channel 1.
      {true, "68 0D 0D 68 73 01 18 81 1F 01 A0 00 08 01 05 00 01 DC 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb0},
      // ASDU 30 channel 1, NDV 2 from NFE 0: 100, -200; then NFE 2: 300, 400.
      {false, "68 14 14 68 28 01 1E 81 1F 01 A0 00 00 01 05 00 01 02 00 00 64 00 38 FF 2C 16"},
      {true, k_class1_fcb1},
      {false, "68 14 14 68 28 01 1E 81 1F 01 A0 00 00 01 05 00 01 02 02 00 2C 01 90 01 51 16"},
      {true, k_class1_fcb0},
      // ASDU 31 TOO 35 end of channel 1.
      {false, "68 0D 0D 68 08 01 1F 81 1F 01 A0 00 23 01 05 00 01 93 16"},
      // ASDU 25 TOO 66 channel 1 transmitted successfully.
      {true, "68 0D 0D 68 73 01 19 81 1F 01 A0 00 42 01 05 00 01 17 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb0},
      // ASDU 27 channel 2: RPV 1000, RSV 1, RFA 0.5.
      {false, "68 19 19 68 08 01 1B 81 1F 01 A0 00 00 01 05 00 02 00 00 7A 44 00 00 80 3F 00 "
              "00 00 3F 29 16"},
      // TOO 8 request channel 2.
      {true, "68 0D 0D 68 73 01 18 81 1F 01 A0 00 08 01 05 00 02 DD 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb0},
      // ASDU 30 channel 2, NDV 4 from NFE 0: 10, 20, -30, 0.
      {false, "68 18 18 68 28 01 1E 81 1F 01 A0 00 00 01 05 00 02 04 00 00 0A 00 14 00 E2 FF "
              "00 00 93 16"},
      {true, k_class1_fcb1},
      // ASDU 31 TOO 35 end of channel 2.
      {false, "68 0D 0D 68 08 01 1F 81 1F 01 A0 00 23 01 05 00 02 94 16"},
      // ASDU 25 TOO 66 channel 2 transmitted successfully.
      {true, "68 0D 0D 68 53 01 19 81 1F 01 A0 00 42 01 05 00 02 F8 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb1},
      // ASDU 28 ready for transmission of tags.
      {false, "68 0C 0C 68 08 01 1C 81 1F 01 A0 00 00 00 05 00 6B 16"},
      // TOO 16 request for tags.
      {true, "68 0D 0D 68 53 01 18 81 1F 01 A0 00 10 01 05 00 00 C3 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb1},
      // ASDU 29 NOT 2 at TAP 0: FUN 160 INF 84 DPI 2, FUN 160 INF 90 DPI 1.
      {false, "68 13 13 68 28 01 1D 81 1F 01 A0 00 05 00 02 00 00 A0 54 02 A0 5A 01 7F 16"},
      {true, k_class1_fcb0},
      // ASDU 29 NOT 1 at TAP 2: FUN 160 INF 90 DPI 2.
      {false, "68 10 10 68 28 01 1D 81 1F 01 A0 00 05 00 01 02 00 A0 5A 02 8B 16"},
      {true, k_class1_fcb1},
      // ASDU 31 TOO 38 end of tags.
      {false, "68 0D 0D 68 08 01 1F 81 1F 01 A0 00 26 01 05 00 00 95 16"},
      // ASDU 25 TOO 68 tags transmitted successfully.
      {true, "68 0D 0D 68 53 01 19 81 1F 01 A0 00 44 01 05 00 00 F8 16"},
      {false, k_ack_acd},
      {true, k_class1_fcb1},
      // ASDU 31 TOO 32 end of disturbance data.
      {false, "68 0D 0D 68 08 01 1F 81 1F 01 A0 00 20 01 05 00 00 8F 16"},
      // ASDU 25 TOO 64 disturbance data transmitted successfully.
      {true, "68 0D 0D 68 53 01 19 81 1F 01 A0 00 40 01 05 00 00 F4 16"},
      {false, k_ack},
  });
  ASSERT_TRUE(wait_for([&] { return xqKIT::xq_file_exists(stem + ".dat"); }))
      << "no " << stem << ".dat; station log:\n"
      << station_log();
  // Nothing more is due: the station polls class 2.
  expect_either(k_class2_fcb0, k_class2_fcb1);
  answer(k_no_data);

  EXPECT_EQ(read_file(stem + ".cfg"),
            "REC," + std::string(k_device_id) + ",1999\r\n"
            "4,2A,2D\r\n"
            "1,IA_line,A,L1,kA,0.25,0,5,-32767,32767,1000,1,S\r\n"
            "2,Ib,B,,A,0.5,0,7,-32767,32767,1000,1,S\r\n"
            "1,160:84,,,0\r\n"
            "2,Trip,,CB1,0\r\n"
            "50\r\n"
            "1\r\n"
            "1000,4\r\n"
            "15/03/2026,10:20:30.456000\r\n"
            "15/03/2026,10:20:30.456000\r\n"
            "ASCII\r\n"
            "1\r\n");
  // Sample number, time offset in µs, the two channels, then the start and trip tags (the
  // trip from the element at position 2 on).
  const std::string dat =
      "1,0,100,10,1,0\r\n"
      "2,1000,-200,20,1,0\r\n"
      "3,2000,300,-30,1,1\r\n"
      "4,3000,400,0,1,1\r\n";
  wait_for([&] { return read_file(stem + ".dat") == dat; });
  EXPECT_EQ(read_file(stem + ".dat"), dat);
  EXPECT_TRUE(logged(name, " сохранен файл - " + stem + ".cfg"));

  // The second interrogation (SCN 2), then the list request again, answered with the same
  // fault: its configuration file exists, so nothing is selected and the station polls on.
  const std::string gi2 = poll_until_other(100, 20000);
  EXPECT_TRUE(gi2 == k_gi_scn2_fcb0 || gi2 == k_gi_scn2_fcb1) << gi2;
  answer(k_ack_acd);
  expect_either(k_class1_fcb0, k_class1_fcb1);
  answer(k_gi_end_scn2);
  expect_either("68 0D 0D 68 53 01 18 81 1F 01 00 00 18 01 00 00 00 26 16",
                "68 0D 0D 68 73 01 18 81 1F 01 00 00 18 01 00 00 00 46 16");
  answer(k_ack_acd);
  expect_either(k_class1_fcb0, k_class1_fcb1);
  answer("68 12 12 68 08 01 17 01 1F 01 A0 00 05 00 00 F8 76 14 0A 0F 03 1A 9E 16");
  expect_either(k_class2_fcb0, k_class2_fcb1);
  answer(k_no_data);
  expect_either(k_class2_fcb0, k_class2_fcb1);
  answer(k_no_data);
  EXPECT_EQ(count(" сохранен файл - "), 1u);
  EXPECT_EQ(count("ERR:"), 0u);
  EXPECT_EQ(count(" ошибка: "), 0u);
  EXPECT_EQ(count(" | ERR | "), 0u);
  expect_tshark_reads();
}
