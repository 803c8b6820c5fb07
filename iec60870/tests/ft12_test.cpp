// The FT1.2 link layer driven as the port's channel thread drives it: bytes in, one pass, the
// bytes it sends out, with the test clock. Frames are written out by hand (link address 1 in one
// byte unless a case says otherwise; common address and cause 1 byte, object address 2 bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iec60870/tests/engine_rig.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "iec60870/xqtm_101.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/text_tools.h"

namespace {

using engine_rig::fake_in;
using engine_rig::fake_out;

class fake_ok : public xqKIT::xqtm_OK {
public:
  void set_ok(bool ok) override {
    state = ok;
    calls.push_back(ok);
  }
  bool is_ok() override { return state; }
  bool state = false;
  std::vector<bool> calls;
};

class no_dis : public xqtm_ASDU_par::i_iec103_dis {
public:
  std::string dis_folder() override { return std::string(); }
  void dis_clean() override {}
  xqtm_ASDU_par::t_dis* dis_settings() const override { return nullptr; }
};

// Request status of link, reset of remote link and the answers of station 1.
const char k_status[] = "10 49 01 4A 16";
const char k_reset[] = "10 40 01 41 16";
const char k_status_ok[] = "10 0B 01 0C 16";
const char k_ack[] = "10 00 01 01 16";
const char k_no_data[] = "10 09 01 0A 16";
// End of initialisation of common address 1, as user data with FCB 1 and as the answer FC 8.
const char k_eoi_fcb1[] = "68 09 09 68 73 01 46 01 04 01 00 00 00 C0 16";
const char k_eoi_answer[] = "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16";
// Class 2 and class 1 requests with FCB 1 and FCB 0.
const char k_class2_fcb1[] = "10 7B 01 7C 16";
const char k_class2_fcb0[] = "10 5B 01 5C 16";
const char k_class1_fcb1[] = "10 7A 01 7B 16";
const char k_class1_fcb0[] = "10 5A 01 5B 16";
// Single command on, object 5 of common address 1, execute, FCB 1.
const char k_command_fcb1[] = "68 09 09 68 73 01 2D 01 06 01 05 00 01 AF 16";
// Its confirmation (cause 7) as the answer FC 8.
const char k_command_con[] = "68 09 09 68 08 01 2D 01 07 01 05 00 01 45 16";

class link_rig {
public:
  link_rig() : clock(engine_rig::start_wall(), engine_rig::k_start_tick) {
    EXPECT_TRUE(log.open(dir.file("ft12.log"), 10000000, 0));
    asdu.log = &log;
    asdu.sync_period = 0;
    asdu.asdu_len = 1;
    asdu.cause_len = 1;
    asdu.ioa_len = 2;
    link.kp = 1;
    link.ok = &ok;
    link.kp_len = 1;
    link.packrep = 2;
  }
  // A served common address 1 (end of initialisation pending).
  void serve() {
    asdu.out = &out;
    asdu.client = "centre";
    asdu.out_asdus[1];
  }
  // A polled common address 1 without tasks of its own.
  xqtm_ASDU_par::in_asdu& poll() {
    asdu.in = &in;
    xqtm_ASDU_par::in_asdu& st = asdu.in_asdus[1];
    st.gi_period = -2;
    st.ci_period = -2;
    return st;
  }
  xqtm_101& start() {
    engine.reset(new xqtm_101(asdu, link));
    return *engine;
  }
  // One pass with the bytes as received ("" for a time tick); what it sends as hex.
  std::string pass(const std::string& in_hex) {
    const std::vector<uint8_t> b = tm_test::hex(in_hex);
    EXPECT_LE(static_cast<int>(b.size()), engine->recv_space());
    uint8_t* at = engine->recv_buf();
    for (size_t i = 0; i < b.size(); ++i) at[i] = b[i];
    result = engine->process(static_cast<int>(b.size()));
    return sent();
  }
  // One pass without handing the output over yet.
  void feed(const std::string& in_hex) {
    const std::vector<uint8_t> b = tm_test::hex(in_hex);
    uint8_t* at = engine->recv_buf();
    for (size_t i = 0; i < b.size(); ++i) at[i] = b[i];
    result = engine->process(static_cast<int>(b.size()));
  }
  std::string sent() {
    const int len = engine->send_len();
    const std::string out_hex = len > 0 ? tm_test::to_hex(engine->send_buf(), len) : "";
    engine->sent();
    return out_hex;
  }
  std::string after_ms(int64_t ms) {
    clock.advance_ms(ms);
    return pass("");
  }
  std::string text() {
    std::string all;
    for (const std::string& l : tm_test::log_lines(log.file_name())) all += l + "\n";
    return all;
  }
  size_t count(const std::string& part) { return tm_test::count_of(text(), part); }
  // Start-up of a 101 primary up to the first frame after the acknowledged reset.
  std::string primary_up() {
    start();
    EXPECT_EQ(pass(""), k_status);
    EXPECT_EQ(pass(k_status_ok), k_reset);
    return pass(k_ack);
  }
  // A secondary whose link was reset.
  void secondary_up() {
    link.m101 = 2;
    start();
    EXPECT_EQ(pass(k_reset), link.e5 != 0 ? "E5" : k_ack);
  }

  tm_test::tz_scope zone{"UTC"};
  tm_test::test_clock clock;
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  fake_ok ok;
  fake_in in;
  fake_out out;
  iec_asdu_params asdu;
  iec_ft12_params link;
  int result = 0;
  std::unique_ptr<xqtm_101> engine;
};

TEST(Ft12Primary, StartUpAsksStatusResetsThenSendsUserDataOrClass2WithFcb1) {
  struct row {
    bool data;
    const char* first_fcv_frame;
  };
  for (const row& r : std::vector<row>{{true, k_eoi_fcb1}, {false, k_class2_fcb1}}) {
    SCOPED_TRACE(r.data);
    link_rig rig;
    rig.link.log_c = 2;
    if (r.data) rig.serve();
    EXPECT_EQ(rig.primary_up(), r.first_fcv_frame);
    EXPECT_TRUE(rig.ok.state);
    EXPECT_EQ(rig.ok.calls.back(), true);
    EXPECT_EQ(rig.count("9;КП=1; запрос статуса канала"), 1u);
    EXPECT_EQ(rig.count("11;КП=1; канал ОК"), 1u);
    EXPECT_EQ(rig.count("0;КП=1; сброс канала"), 1u);
    EXPECT_EQ(rig.count("0;КП=1; ACK - сброс выполнен"), 1u);
    EXPECT_EQ(rig.count("--- 1 СТАРТ 101 --------------------------"), 1u);
    if (r.data) {
      // Acknowledged user data: nothing more to send, so a class 2 request with FCB 0.
      EXPECT_EQ(rig.pass(k_ack), k_class2_fcb0);
      EXPECT_EQ(rig.count("ACK - данные приняты"), 1u);
    }
  }
}

TEST(Ft12Primary, Iec103StartsWithResetAndItsFirstFcvFrameCarriesFcb1) {
  link_rig rig;
  no_dis dis;
  rig.asdu.dis = &dis;
  rig.start();
  EXPECT_EQ(rig.pass(""), k_reset);
  EXPECT_EQ(rig.pass(k_ack), k_class2_fcb1);
  EXPECT_EQ(rig.count("--- 1 СТАРТ 103 --------------------------"), 1u);
  EXPECT_TRUE(rig.ok.state);
  rig.engine.reset();
  EXPECT_FALSE(rig.ok.state);
  EXPECT_EQ(rig.count("--- 1 СТОП 103 --------------------------"), 1u);
}

TEST(Ft12Primary, SilentLineRepeatsPackrepTimesThenEndsWithTimeOut) {
  link_rig rig;
  rig.link.log_c = 2;
  rig.start();
  EXPECT_EQ(rig.pass(""), k_status);
  // Speed 0: response unit 3 ms, so 3 * 5 + 50 = 65 ms for a fixed frame.
  EXPECT_EQ(rig.after_ms(64), "");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_continue);
  EXPECT_EQ(rig.after_ms(1), k_status);
  EXPECT_EQ(rig.count("repeat 1"), 1u);
  EXPECT_EQ(rig.after_ms(64), "");
  EXPECT_EQ(rig.after_ms(1), k_status);
  EXPECT_EQ(rig.count("repeat 2"), 1u);
  EXPECT_EQ(rig.after_ms(65), "");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_end);
  EXPECT_EQ(rig.count("канальный уровень 1 - сброс по таймауту 65000000 (65 ms)"), 1u);
  EXPECT_FALSE(rig.ok.state);
}

TEST(Ft12Primary, ClassChoiceFollowsAcdAndTheSpacings) {
  struct row {
    int clsp1;
    int clsp2;
    const char* answer;  // every class request is answered so
    std::vector<std::string> requests;
    const char* warning;  // logged at every change forced by a spacing
    size_t warnings;
  };
  const std::vector<row> rows = {
      // A station that never sets ACD, clsp1 3: every fourth request is class 1.
      {3, 0, k_no_data,
       {k_class2_fcb1, k_class2_fcb0, k_class2_fcb1, k_class1_fcb0, k_class2_fcb1, k_class2_fcb0,
        k_class2_fcb1, k_class1_fcb0},
       " | WAR | class 1",
       2},
      // ACD always set, no spacing: class 1 only.
      {0, 0, "10 29 01 2A 16", {k_class1_fcb1, k_class1_fcb0, k_class1_fcb1}, " | WAR | class", 0},
      // ACD always set, clsp2 1: every second request is class 2.
      {0, 1, "10 29 01 2A 16", {k_class1_fcb1, k_class2_fcb0, k_class1_fcb1, k_class2_fcb0},
       " | WAR | class 2", 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.answer);
    link_rig rig;
    rig.link.clsp1 = static_cast<uint8_t>(r.clsp1);
    rig.link.clsp2 = static_cast<uint8_t>(r.clsp2);
    rig.start();
    EXPECT_EQ(rig.pass(""), k_status);
    EXPECT_EQ(rig.pass(k_status_ok), k_reset);
    std::vector<std::string> seen;
    // The reset is acknowledged with the ACD of the row.
    std::string next = rig.pass(r.answer == std::string(k_no_data) ? k_ack : "10 20 01 21 16");
    for (size_t i = 0; i < r.requests.size(); ++i) {
      seen.push_back(next);
      next = rig.pass(r.answer);
    }
    EXPECT_EQ(seen, r.requests);
    EXPECT_EQ(rig.count(r.warning), r.warnings);
  }
}

TEST(Ft12Primary, UserDataFromAClass1Answer) {
  link_rig rig;
  rig.poll();
  rig.link.log_d = 2;
  rig.primary_up();
  // End of initialisation of the polled station as user data FC 8, ACD clear.
  EXPECT_EQ(rig.pass(k_eoi_answer), k_class2_fcb0);
  EXPECT_EQ(rig.count("8;КП=1; <70>"), 1u);
}

TEST(Ft12Primary, BadFramesAreDroppedAndTheResetSentAgain) {
  struct row {
    const char* frame;
    const char* error;
  };
  const std::vector<row> rows = {
      {"10 00 01 02 16", "ОШИБКА crc8 (01 <> 02)"},
      {"10 00 01 01 17", "последний символ не 16h"},
      {"68 03 04 68 08 01 46 4F 16", "ОШИБКА размера пакета (03 <> 04)"},
      {"68 03 03 69 08 01 46 4F 16", "нет повтора 68h"},
      {"10 80 01 81 16", "DIR = 1, только для балансного режима"},
      {"10 40 01 41 16", "пакет от первичной"},
      {"10 09 01 0A 16", "ERR: неожиданный ответ на 9;КП=1; FC=0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.frame);
    link_rig rig;
    rig.start();
    EXPECT_EQ(rig.pass(""), k_status);
    EXPECT_EQ(rig.pass(k_status_ok), k_reset);
    EXPECT_EQ(rig.pass(r.frame), k_reset);
    EXPECT_EQ(rig.count(" | ERR | " + std::string(r.error)), 1u);
    EXPECT_FALSE(rig.ok.state);
    // The repeated reset is answered: the link comes up as usual.
    EXPECT_EQ(rig.pass(k_ack), k_class2_fcb1);
    EXPECT_TRUE(rig.ok.state);
  }
}

TEST(Ft12Primary, ErrorBudgetOfFiveRestartsTheLink) {
  link_rig rig;
  rig.start();
  EXPECT_EQ(rig.pass(""), k_status);
  EXPECT_EQ(rig.pass(k_status_ok), k_reset);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.pass("10 00 01 02 16"), k_reset);
  // The fifth bad answer restarts the link: request status again.
  EXPECT_EQ(rig.pass("10 00 01 02 16"), k_status);
  EXPECT_EQ(rig.result, xqKIT::xq_pass_continue);
}

TEST(Ft12Primary, UnansweredOrBadlyAnsweredUserDataGoesOutAgainUnchanged) {
  link_rig rig;
  rig.serve();
  rig.link.log_c = 2;
  EXPECT_EQ(rig.primary_up(), k_eoi_fcb1);
  EXPECT_EQ(rig.pass("10 00 01 02 16"), k_eoi_fcb1);  // checksum error
  // 3 * 15 + 50 = 95 ms for this frame.
  EXPECT_EQ(rig.after_ms(95), k_eoi_fcb1);
  EXPECT_EQ(rig.count("repeat 1"), 1u);
  EXPECT_EQ(rig.pass(k_ack), k_class2_fcb0);
  // The end of initialisation was built once: after it the data set was asked once.
  EXPECT_EQ(rig.out.spontaneous_calls, 1);
}

TEST(Ft12Primary, SingleCharacterAnswers) {
  link_rig rig;
  rig.link.e5 = 229;
  rig.link.log_c = 2;
  rig.link.log_r = 2;
  rig.serve();
  rig.start();
  EXPECT_EQ(rig.pass(""), k_status);
  EXPECT_EQ(rig.pass(k_status_ok), k_reset);
  EXPECT_EQ(rig.pass("E5"), k_eoi_fcb1);
  EXPECT_EQ(rig.pass("E5"), k_class2_fcb0);
  EXPECT_EQ(rig.pass("E5"), k_class2_fcb1);
  EXPECT_EQ(rig.count("E5 - ACK - сброс выполнен"), 1u);
  EXPECT_EQ(rig.count("E5  - ACK - данные приняты"), 1u);
  EXPECT_EQ(rig.count("E5  - NACK - нет данных"), 1u);
}

TEST(Ft12Primary, LinkAddressOfZeroOneAndTwoBytes) {
  struct row {
    int kp;
    int kp_len;
    const char* status;
    const char* status_ok;
    const char* other_station;
    const char* reset;
  };
  const std::vector<row> rows = {
      {1, 0, "10 49 49 16", "10 0B 0B 16", "", "10 40 40 16"},
      {1, 1, k_status, k_status_ok, "10 0B 02 0D 16", k_reset},
      {0x0102, 2, "10 49 02 01 4C 16", "10 0B 02 01 0E 16", "10 0B 01 02 0E 16",
       "10 40 02 01 43 16"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.kp_len);
    link_rig rig;
    rig.link.kp = r.kp;
    rig.link.kp_len = static_cast<uint8_t>(r.kp_len);
    rig.start();
    EXPECT_EQ(rig.pass(""), r.status);
    if (*r.other_station != 0) {
      // Another station's answer on the shared line is ignored without an error.
      EXPECT_EQ(rig.pass(r.other_station), "");
      EXPECT_EQ(rig.count(" | ERR | "), 0u);
    }
    EXPECT_EQ(rig.pass(r.status_ok), r.reset);
  }
}

TEST(Ft12Receive, SixUnexpectedBytesWithin15SecondsEndTheConnection) {
  link_rig rig;
  rig.link.m101 = 2;
  rig.start();
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance_ms(2000);
    rig.pass("FF 10");
    EXPECT_EQ(rig.result, xqKIT::xq_pass_continue);
  }
  rig.clock.advance_ms(2000);
  rig.pass("FF");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_end);
  EXPECT_EQ(rig.count(" | ERR | НЕОЖИДАННЫЙ БАЙТ\n"), 6u);
  EXPECT_EQ(rig.count(" | ERR | НЕОЖИДАННЫЙ БАЙТ - сброс"), 1u);
  EXPECT_EQ(rig.count(" | ERR |  FF 10"), 5u);
}

TEST(Ft12Receive, UnexpectedBytesCountAnewAfter15Seconds) {
  link_rig rig;
  rig.link.m101 = 2;
  rig.start();
  for (int i = 0; i < 5; ++i) rig.pass("00");
  rig.clock.advance_ms(15001);
  for (int i = 0; i < 5; ++i) {
    rig.pass("00");
    EXPECT_NE(rig.result, xqKIT::xq_pass_end);
  }
}

// ---- Secondary ---------------------------------------------------------------------------------

TEST(Ft12Secondary, AnswersStatusResetAndClassRequestsWithTheSingleCharacter) {
  link_rig rig;
  rig.link.e5 = 229;
  rig.link.m101 = 2;
  rig.serve();
  rig.start();
  EXPECT_EQ(rig.pass(""), "");
  EXPECT_EQ(rig.pass(k_class1_fcb1), "");  // before the reset: no link
  EXPECT_EQ(rig.count(" | ERR | недоступен канальный уровень 2"), 1u);
  EXPECT_EQ(rig.pass(k_status), k_status_ok);
  EXPECT_EQ(rig.pass(k_reset), "E5");
  EXPECT_TRUE(rig.ok.state);
  EXPECT_EQ(rig.pass(k_class1_fcb1), k_eoi_answer);
  EXPECT_EQ(rig.pass(k_class2_fcb0), "E5");  // nothing more
  EXPECT_EQ(rig.pass(k_command_fcb1), "E5");
  ASSERT_EQ(rig.out.command_calls.size(), 1u);
  EXPECT_EQ(rig.out.command_calls[0].item.ioa, 5u);
}

TEST(Ft12Secondary, RepeatedFcbIsAnsweredAgainAndTheAsduHandedOverOnce) {
  link_rig rig;
  rig.serve();
  rig.secondary_up();
  EXPECT_EQ(rig.pass(k_command_fcb1), k_ack);
  EXPECT_EQ(rig.pass(k_command_fcb1), k_ack);
  EXPECT_EQ(rig.out.command_calls.size(), 1u);
  EXPECT_EQ(rig.count(" | WAR | повтор FCB - необходим ПОВТОР ПАКЕТА"), 1u);
  // A lost answer with data is sent again byte for byte, not built anew: the command's
  // confirmation twice, then (new FCB) its termination.
  EXPECT_EQ(rig.pass(k_class1_fcb0), k_command_con);
  EXPECT_EQ(rig.pass(k_class1_fcb0), k_command_con);
  EXPECT_EQ(rig.pass(k_class1_fcb1), "68 09 09 68 08 01 2D 01 0A 01 05 00 01 48 16");
}

TEST(Ft12Secondary, ResetLinkMakesTheLinkUnavailable) {
  link_rig rig;
  rig.secondary_up();
  rig.engine->reset_link();
  EXPECT_EQ(rig.count(" | WAR | canalReset 2"), 1u);
  EXPECT_FALSE(rig.ok.state);
  EXPECT_EQ(rig.pass(k_class2_fcb1), "");
  EXPECT_EQ(rig.count(" | ERR | недоступен канальный уровень 2"), 1u);
}

TEST(Ft12Secondary, TwoFixedFramesInOneBlockAreAnsweredInOrder) {
  link_rig rig;
  rig.link.m101 = 2;
  rig.start();
  EXPECT_EQ(rig.pass(std::string(k_status) + " " + k_reset),
            std::string(k_status_ok) + " " + k_ack);
  EXPECT_EQ(rig.pass(std::string(k_class2_fcb1) + " " + k_status),
            std::string(k_no_data) + " " + k_status_ok);
}

TEST(Ft12Secondary, FrameWithChecksumErrorIsDroppedAndTheNextOneAnswered) {
  link_rig rig;
  rig.link.m101 = 2;
  rig.start();
  EXPECT_EQ(rig.pass("10 49 01 4B 16 10 49 01 4A 16"), k_status_ok);
  EXPECT_EQ(rig.count(" | ERR | ОШИБКА crc8 (4A <> 4B)"), 1u);
  EXPECT_EQ(rig.count(" | ERR |  10 49 01 4B 16"), 1u);
}

TEST(Ft12Secondary, FrameSplitOverTwoBlocksWaits) {
  link_rig rig;
  rig.link.m101 = 2;
  rig.start();
  EXPECT_EQ(rig.pass("10 49"), "");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_unchanged);
  EXPECT_EQ(rig.pass("01 4A 16"), k_status_ok);
}

TEST(Ft12Secondary, UnknownServiceIsAnsweredFc15AndAnswerFromSecondaryRefused) {
  link_rig rig;
  rig.secondary_up();
  EXPECT_EQ(rig.pass("10 42 01 43 16"), "10 0F 01 10 16");  // test function of link
  EXPECT_EQ(rig.pass(k_ack), "");
  EXPECT_EQ(rig.count(" | ERR | пакет от вторичной"), 1u);
}

TEST(Ft12Secondary, SilenceAfterAnAnswerEndsTheConnection) {
  link_rig rig;
  rig.secondary_up();
  // 5 bytes * 3 * 30 + 1500 = 1950 ms.
  EXPECT_EQ(rig.after_ms(1949), "");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_continue);
  EXPECT_EQ(rig.after_ms(1), "");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_end);
  EXPECT_EQ(rig.count("канальный уровень 2 - сброс по таймауту 1950000000 (1950 ms)"), 1u);
  EXPECT_FALSE(rig.ok.state);
}

TEST(Ft12Secondary, WaitsWithoutTimeOutForTheFirstRequest) {
  link_rig rig;
  rig.link.m101 = 2;
  rig.start();
  rig.engine->set_speed(9600);
  EXPECT_EQ(rig.after_ms(600000), "");
  EXPECT_EQ(rig.result, xqKIT::xq_pass_continue);
}

// ---- Balanced --------------------------------------------------------------------------------

TEST(Ft12Balanced, DirectionBitInEveryControlFieldAndNoPolling) {
  link_rig rig;
  rig.link.m101 = 1;
  rig.link.bdir = 1;
  rig.start();
  EXPECT_EQ(rig.pass(""), "10 C9 01 CA 16");
  EXPECT_EQ(rig.pass("10 0B 01 0C 16"), "10 C0 01 C1 16");
  EXPECT_EQ(rig.pass(k_ack), "");  // nothing to send, no class requests
  // The other station's request status is answered with DIR set.
  EXPECT_EQ(rig.pass("10 C9 01 CA 16"), "10 8B 01 8C 16");
}

// ---- Clock synchronisation --------------------------------------------------------------------

TEST(Ft12Primary, ClockSynchronisationIsRestampedWhenHandedOverLater) {
  link_rig rig;
  rig.poll();
  rig.asdu.sync_period = -1;
  rig.link.log_d = 2;
  rig.start();
  EXPECT_EQ(rig.pass(""), k_status);
  EXPECT_EQ(rig.pass(k_status_ok), k_reset);
  rig.feed(k_ack);
  rig.clock.advance_ms(40);  // between building and handing over
  // 2024-01-02 03:05:00.040: ms 0x0028, minute 5, hour 3, day 2, month 1, year 24.
  EXPECT_EQ(rig.sent(), "68 0F 0F 68 73 01 67 01 06 01 00 00 28 00 05 03 02 01 18 2E 16");
  EXPECT_EQ(rig.count(" | WAR | 40 ms"), 1u);
}

}  // namespace
