// The IEC 60870-5-103 variant of the application layer: the ASDUs it sends to protection
// equipment (clock synchronisation, general interrogation with scan numbers, general commands),
// the 103 ASDUs it decodes and hands over with the configuration's packed FUN/INF address, the
// station's start-up and time-outs, the cause texts and the separate log; and the pure 103
// coding helpers.
//
// Frames are written out by hand from IEC 60870-5-103 with the field lengths of a 103 station
// (cause 1 octet, common address 1, object address FUN and INF); the rig reads sent ASDUs back
// behind a 6-byte stand-in header, which asdu_of strips. The clock starts at 2024-01-02
// 03:05:00.000 UTC and moves only when a test moves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding103.h"
#include "iec60870/tests/engine_rig.h"
#include "iec60870/xqtm_asdu103.h"

using namespace engine_rig;

namespace {

// The engine with the link restarts counted.
class engine103 : public test_engine {
public:
  using test_engine::test_engine;
  using t103 = xqtm_ASDU::t_iec103;
  // Replaces the real restart by a count, so a time-out changes nothing outside the engine and the
  // same engine can run into the next one.
  void reset_link() override { ++resets; }
  // The next ASDU alone ("" when nothing was built).
  std::string next() {
    // next_apdu gives the whole frame as hex text, two digits and a space per byte. The 6 header
    // bytes therefore take 6 * 3 = 18 characters, and the ASDU begins at index 18.
    const std::string apdu = next_apdu();
    // The length test comes first because substr throws when its start lies beyond the end of the
    // text; the empty answer of an idle engine is returned as it is.
    return apdu.size() > 18 ? apdu.substr(18) : apdu;
  }
  // Counted from the engine's construction. Tests that check several time-outs in a row compare it
  // with an earlier reading.
  int resets = 0;
};

// A rig for one 103 station at common address 1 without tasks of its own.
struct rig103 {
  // Sets the short field lengths of a 103 station, on which the byte positions in the hand-written
  // ASDUs depend. The disturbance folder is the rig's own temporary directory, which is where the
  // tests later look for iec_dis.log.
  rig103() {
    r.params.asdu_len = 1;
    r.params.cause_len = 1;
    r.params.ioa_len = 2;
    r.params.dis = &dis;
    dis.folder = r.dir.path();
  }
  // Call it before start(), even when no setting is changed: it is what puts common address 1
  // among the polled stations.
  xqtm_ASDU_par::in_asdu& station() { return r.poll(1); }
  // Builds the engine from the parameters as they stand, so settings and task periods have to be
  // filled in first. Construction already has effects the tests look at: the two INIT lines in the
  // log and, if asked for, the file of the separate log.
  engine103& start() {
    e.reset(new engine103(r.params));
    return *e;
  }
  // Log lines that contain the text.
  int count_lines(const std::string& text) {
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const std::string& l : r.lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool logged(const std::string& text) { return count_lines(text) > 0; }

  // Declared first and so destroyed last: the parameters inside it point to dis, and the engine is
  // built on those parameters.
  rig r;
  fake_dis dis;
  std::unique_ptr<engine103> e;  // destroyed before the rig's data sets
};

// 30 s without the awaited answer: nothing is sent until the last millisecond, then the engine
// logs the error and restarts the link once.
void expect_restart_after_30_s(rig103& t, engine103& e, const std::string& error) {
  // Taken on entry so that the helper can be called again on the same engine. The awaited period
  // has to begin at the current clock time; after a time-out it does, because the engine starts
  // the timer afresh at the moment of expiry.
  const int before = e.resets;
  // The two steps add up to exactly 30000 ms. The check between them catches an engine that
  // restarts too early, the one after them an engine that restarts too late.
  t.r.clock.advance_ms(29999);
  EXPECT_EQ(e.next(), "");
  EXPECT_EQ(e.resets, before);
  t.r.clock.advance_ms(1);
  EXPECT_EQ(e.next(), "");
  EXPECT_EQ(e.resets, before + 1);
  EXPECT_EQ(t.r.last_line(), " | ERR | " + error);
}

// Reads in binary mode so that the bytes come back without newline translation. A file that cannot
// be opened gives an empty string, so a test that expects text fails on its own comparison.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// 2024-01-02 03:04:05.678 UTC as CP32Time2a: ms in the minute, minute, hour.
const char k_cp32[] = "2E 16 04 03";
// The first two octets are the low and high byte of 0x162E = 5678 ms, that is 5 s and 678 ms; then
// come minute 4 and hour 3. The four octets hold no date, so the expected day is that of the test
// clock, 2024-01-02.
int64_t cp32_time() { return xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678); }

// ---- Pure coding ---------------------------------------------------------------------------

TEST(iec103_coding, measurand_words_decode_as_13_bit_twos_complement_with_er_and_ov) {
  // The value sits in bits 3 to 15 and the flags in the low bits: 0x0320 is 800, and 800 / 8 =
  // 100. Bit 0 becomes status 0x01 and bit 1 becomes status 0x80, so 0xFFFB, with both set, gives
  // -1 and 0x81. The words 0x7FF8 and 0x8000 are the two ends of the range.
  struct row {
    uint16_t word;
    int value;
    uint32_t status;
  };
  const row rows[] = {
      {0xFFF8, -1, 0x00},  {0x0008, 1, 0x00},     {0x7FF8, 4095, 0x00}, {0x8000, -4096, 0x00},
      {0x0002, 0, 0x80},   {0x0001, 0, 0x01},     {0xFFFB, -1, 0x81},   {0x0320, 100, 0x00},
  };
  for (const row& c : rows) {
    const iec103_mea m = iec103_decode_mea(c.word);
    EXPECT_EQ(m.value, c.value) << std::hex << c.word;
    EXPECT_EQ(m.status, c.status) << std::hex << c.word;
  }
}

TEST(iec103_coding, cause_texts_cover_named_unused_and_private_causes) {
  // The rows stand at the edges of the ranges: 44 is the last named cause here, 45 and 63 are
  // unused, 64 and 255 are private. Gaps between named causes, such as 13, also read as unused.
  const std::pair<int, const char*> rows[] = {
      {0, "0(не используется)"},
      {1, "1(спорадическая)"},
      {9, "9(общий опрос)"},
      {10, "10(завершение общего опроса)"},
      {13, "13(не используется)"},
      {20, "20(общая команда)"},
      {21, "21(отрицательное подтверждение общей команды)"},
      {31, "31(передача данных о нарушениях)"},
      {43, "43(ответ на групповую команду считывания данными, среди которых могут быть "
           "неправильные)"},
      {44, "44(подтверждение групповой записи)"},
      {45, "45(не используется)"},
      {63, "63(не используется)"},
      {64, "64(частный диапазон)"},
      {255, "255(частный диапазон)"},
  };
  for (const auto& c : rows) EXPECT_EQ(iec103_cause_text(c.first), c.second);
}

TEST(iec103_coding, device_text_trims_joins_inner_spaces_and_appends_the_software_id) {
  // The last two octets show that the id is printed in upper-case hex with two digits per octet,
  // leading zeros kept.
  const uint8_t id[4] = {0x01, 0x02, 0x0A, 0xFF};
  // Each name is exactly 8 characters, because the function gets a pointer without a length. Outer
  // spaces are dropped and each inner one becomes an underscore, so two spaces between A and B
  // give two; a blank name leaves only the underscore before the id.
  const std::pair<const char*, const char*> rows[] = {
      {" REL 670", "REL_670_01020AFF"},
      {"SIPROTEC", "SIPROTEC_01020AFF"},
      {"  A  B  ", "A__B_01020AFF"},
      {"        ", "_01020AFF"},
  };
  for (const auto& c : rows)
    EXPECT_EQ(iec103_device_text(reinterpret_cast<const uint8_t*>(c.first), id), c.second)
        << c.first;
}

TEST(iec103_coding, dco_is_on_2_off_1_with_bit_7_for_a_select) {
  EXPECT_EQ(iec103_dco(1.0, false), 2);
  // Any value other than zero counts as on, negative ones included. A select adds 0x80 to the same
  // code, so on becomes 0x82 and off becomes 0x81.
  EXPECT_EQ(iec103_dco(-3.0, false), 2);
  EXPECT_EQ(iec103_dco(0.0, false), 1);
  EXPECT_EQ(iec103_dco(1.0, true), 0x82);
  EXPECT_EQ(iec103_dco(0.0, true), 0x81);
}

// ---- General interrogation -------------------------------------------------------------------

TEST(asdu103, general_interrogation_goes_out_as_asdu_7_with_scan_number_1) {
  rig103 t;
  // With -1 the interrogation is sent once after the start and not repeated, which keeps later
  // calls of next() free of further ones.
  t.station().gi_period = -1;
  engine103& e = t.start();
  // Read before the first next(), so both lines must come from the construction itself, the
  // general one ahead of the 103 one.
  const std::vector<std::string> start = t.r.lines();
  ASSERT_GE(start.size(), 2u);
  EXPECT_EQ(start[start.size() - 2], " | MES | INIT");
  EXPECT_EQ(start.back(), " | MES | INIT103");
  // ASDU 7, SQ 1 one object, cause 9, address 1, FUN 255 (global), INF 0, SCN 1.
  EXPECT_EQ(e.next(), "07 81 09 01 FF 00 01");
  EXPECT_TRUE(t.logged("<7> SQ=1,ОБ=1,ASDU=1,ПР=9(общий опрос) [FUN=255 INF=0 SCN=1 общий опрос]"))
      << t.r.last_line();
  // Once after the start: the termination brings no second one.
  e.feed_asdu("08 81 0A 01 FF 00 01");
  EXPECT_EQ(e.next(), "");
  EXPECT_TRUE(t.logged("<8> SQ=1,ОБ=1,ASDU=1,ПР=10(завершение общего опроса) [FUN=255 INF=0 "
                       "SCN=1 окончание общего опроса]"));
}

TEST(asdu103, scan_numbers_run_from_1_to_127_then_0_and_1_across_interrogations) {
  rig103 t;
  t.station().gi_period = 0;  // a new interrogation as soon as the last one ended
  engine103& e = t.start();
  std::vector<int> expected;
  // The list has 129 entries, one full turn of the 7-bit number and one step more: 1 to 127, then
  // 0, then 1 again. Zero is a valid number after the wrap, though the first interrogation starts
  // at 1.
  for (int n = 1; n <= 127; ++n) expected.push_back(n);
  expected.push_back(0);
  expected.push_back(1);
  for (int scn : expected) {
    const std::string frame = tm_test::to_hex(std::vector<uint8_t>{
        0x07, 0x81, 0x09, 0x01, 0xFF, 0x00, static_cast<uint8_t>(scn)});
    // ASSERT instead of EXPECT, since one wrong number would shift all the rounds after it. The
    // clock stands still throughout, so it is the termination alone that lets the next
    // interrogation out.
    ASSERT_EQ(e.next(), frame) << "SCN " << scn;
    // While it runs no second one goes out.
    ASSERT_EQ(e.next(), "");
    // The termination repeats the scan number of the request; a different one would be logged as
    // an error, which the count after the loop rules out for all rounds.
    e.feed_asdu(tm_test::to_hex(std::vector<uint8_t>{0x08, 0x81, 0x0A, 0x01, 0xFF, 0x00,
                                                     static_cast<uint8_t>(scn)}));
  }
  EXPECT_EQ(t.count_lines("ОШИБКА"), 0);
}

TEST(asdu103, an_unanswered_interrogation_restarts_the_link_every_30_s) {
  rig103 t;
  t.station().gi_period = -1;
  engine103& e = t.start();
  ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
  expect_restart_after_30_s(t, e, "нет ответа на общий опрос");
  // The timer starts again; 30 s later the same.
  expect_restart_after_30_s(t, e, "нет ответа на общий опрос");
  // The restart does not send the interrogation again: both waits ran out with nothing built, and
  // the one request from the start is still the one being waited for.
  EXPECT_EQ(e.resets, 2);
  EXPECT_EQ(t.count_lines("нет ответа на общий опрос"), 2);
}

TEST(asdu103, answers_of_cause_9_keep_the_interrogation_alive) {
  rig103 t;
  t.station().gi_period = -1;
  engine103& e = t.start();
  ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
  // The answer arrives 20 s into the wait. If the time-out still counted from the request, it
  // would expire 10 s later, well inside the 29999 ms that follow.
  t.r.clock.advance_ms(20000);
  // ASDU 1 with cause 9: FUN 128, INF 16, DPI 2, CP32, SIN 1.
  e.feed_asdu(std::string("01 81 09 01 80 10 02 ") + k_cp32 + " 01");
  t.r.clock.advance_ms(29999);
  // By now 49.999 s have passed since the request without a restart, so the 30 s run from the last
  // answer.
  EXPECT_EQ(e.next(), "");
  EXPECT_EQ(e.resets, 0);
  t.r.clock.advance_ms(1);
  EXPECT_EQ(e.next(), "");
  // An answer only extends the wait. Without a termination or a further answer the link is still
  // restarted, 30 s after the last one.
  EXPECT_EQ(e.resets, 1);
}

TEST(asdu103, termination_checks_the_scan_number) {
  struct row {
    const char* name;
    bool running;         // an interrogation with SCN 1 runs
    uint8_t scn;          // of the termination
    const char* error;    // appended to the line, "" for none
  };
  const row rows[] = {
      {"expected", true, 1, ""},
      {"other scan number", true, 5, " ОШИБКА: ожидался SCN=1"},
      {"not running", false, 1, " ОШИБКА: окончание общего опроса не ожидается"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    rig103 t;
    t.station().gi_period = -1;
    engine103& e = t.start();
    ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
    // For this row a first, correct termination ends the interrogation, so the one under test
    // arrives when none is awaited.
    if (!c.running) e.feed_asdu("08 81 0A 01 FF 00 01");
    e.feed_asdu(tm_test::to_hex(std::vector<uint8_t>{0x08, 0x81, 0x0A, 0x01, 0xFF, 0x00, c.scn}));
    const std::string text = " [FUN=255 INF=0 SCN=" + std::to_string(c.scn) +
                             " окончание общего опроса]" + c.error;
    const std::string line = t.r.last_line();
    EXPECT_NE(line.find(text), std::string::npos) << line;
    // Both sides are true when no error is expected, and both are false when one is. A stray error
    // text on the good row therefore fails as well as a missing one on the others.
    EXPECT_EQ(line.find("ОШИБКА") == std::string::npos, c.error[0] == '\0') << line;
    // Ended in every case: no time-out follows.
    t.r.clock.advance_ms(40000);
    // 40 s is past the 30 s limit, so a termination with the wrong scan number must have ended the
    // interrogation too; otherwise a restart would be counted here.
    EXPECT_EQ(e.next(), "");
    EXPECT_EQ(e.resets, 0);
  }
}

// ---- Received values -------------------------------------------------------------------------

TEST(asdu103, measurands_ii_hand_over_the_packed_addresses_of_each_measurand) {
  // FUN 160, INF 148, three MEA: 100, -1 (0xFFF8), 5 with ER and OV; the standard's SQ 1 and a
  // device that leaves SQ 0 are read alike.
  for (const char* vsq : {"83", "03"}) {
    SCOPED_TRACE(vsq);
    rig103 t;
    t.station();
    engine103& e = t.start();
    // The words are sent low octet first: 20 03 is 0x0320 = 100, F8 FF is 0xFFF8 = -1. The last,
    // 2B 00, is 43 = 5 * 8 + 3, so its value is 5 with both flag bits set.
    e.feed_asdu(std::string("09 ") + vsq + " 02 01 A0 94 20 03 F8 FF 2B 00");
    ASSERT_EQ(t.r.in.calls.size(), 1u) << t.r.last_line();
    const fake_in::values_call& call = t.r.in.calls[0];
    EXPECT_EQ(call.kind, 4);
    EXPECT_EQ(call.asdu, 1);
    ASSERT_EQ(call.items.size(), 3u);
    // FUN goes into the third octet and INF into the second, and the low octet counts the
    // measurands from 0. Three values of one ASDU thus get three addresses: base, base + 1 and
    // base + 2.
    const uint32_t base = 160u * 65536 + 148u * 256;
    const double values[3] = {100, -1, 5};
    const uint32_t status[3] = {0, 0, 0x81};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(call.items[i].ioa, base + static_cast<uint32_t>(i));
      EXPECT_EQ(call.items[i].value.value, values[i]);
      EXPECT_EQ(call.items[i].value.status, status[i]);
      // This ASDU carries no time, so the values get the time of reception, which is the start
      // time as the clock has not moved.
      EXPECT_EQ(call.items[i].value.time, start_wall());
    }
    EXPECT_NE(t.r.last_line().find(
                  "<9> SQ=" + std::string(vsq[0] == '8' ? "1" : "0") +
                  ",ОБ=3,ASDU=1,ПР=2(циклическая) [FUN=160 INF=148 m0=100 m1=-1 m2=5EROV]"),
              std::string::npos)
        << t.r.last_line();
  }
}

TEST(asdu103, measurands_i_are_kind_3_and_a_wrong_count_is_refused) {
  rig103 t;
  t.station();
  engine103& e = t.start();
  // FUN 0x80 = 128 and INF 0x90 = 144. The second word is 0x0010 = 16, and 16 / 8 = 2.
  e.feed_asdu("03 82 02 01 80 90 F8 FF 10 00");
  ASSERT_EQ(t.r.in.calls.size(), 1u);
  EXPECT_EQ(t.r.in.calls[0].kind, 3);
  EXPECT_EQ(t.r.in.calls[0].items[1].ioa, 128u * 65536 + 144u * 256 + 1);
  EXPECT_EQ(t.r.in.calls[0].items[1].value.value, 2);
  // Three announced, two present.
  e.feed_asdu("03 83 02 01 80 90 F8 FF 10 00");
  // The whole ASDU is refused: the two measurands that are present are not handed over either.
  EXPECT_EQ(t.r.in.calls.size(), 1u);
  EXPECT_NE(t.r.last_line().find("неверное количество объектов информации 2 (ожидается 3)"),
            std::string::npos)
      << t.r.last_line();
}

TEST(asdu103, time_tagged_messages_map_dpi_like_double_points) {
  struct row {
    uint8_t dpi;
    double value;
    uint32_t status;
  };
  // 1 is off and 2 is on. The two undefined positions 0 and 3 are still handed over, as 0 and 1,
  // but with status 0x02, so a receiver must look at the status before it uses the value.
  const row rows[] = {{0, 0, 0x02}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0x02}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.dpi);
    rig103 t;
    t.station();
    engine103& e = t.start();
    // ASDU 1, cause 1: FUN 128, INF 16, DPI, CP32 03:04:05.678, SIN 0.
    e.feed_asdu("01 81 01 01 80 10 " +
                tm_test::to_hex(std::vector<uint8_t>{c.dpi}) + " " + k_cp32 + " 00");
    ASSERT_EQ(t.r.in.calls.size(), 1u) << t.r.last_line();
    EXPECT_EQ(t.r.in.calls[0].kind, 1);
    ASSERT_EQ(t.r.in.calls[0].items.size(), 1u);
    const iec_value_item& item = t.r.in.calls[0].items[0];
    // A message holds one object, so the low octet of the packed address stays 0.
    EXPECT_EQ(item.ioa, 128u * 65536 + 16u * 256);
    EXPECT_EQ(item.value.value, c.value);
    EXPECT_EQ(item.value.status, c.status);
    EXPECT_EQ(item.value.time, cp32_time());
    EXPECT_NE(t.r.last_line().find("<1> SQ=1,ОБ=1,ASDU=1,ПР=1(спорадическая) [FUN=128 INF=16 "
                                   "DPI=" + std::to_string(c.dpi) +
                                   " SIN=0 CP32=03:04:05.678]"),
              std::string::npos)
        << t.r.last_line();
  }
}

TEST(asdu103, values_are_handed_over_only_for_causes_1_2_9_11_12) {
  struct row {
    uint8_t cause;
    bool handed;
  };
  // No interrogation is sent in this test, so cause 9 is accepted without one running. Cause 20,
  // the answer to a command, and cause 10 are among those that bring no value.
  const row rows[] = {{1, true},  {2, true},   {9, true},   {11, true}, {12, true},
                      {20, false}, {10, false}, {3, false}, {13, false}, {64, false}};
  for (const row& c : rows) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    rig103 t;
    t.station();
    engine103& e = t.start();
    e.feed_asdu("01 81 " + tm_test::to_hex(std::vector<uint8_t>{c.cause}) + " 01 80 10 02 " +
                k_cp32 + " 00");
    EXPECT_EQ(t.r.in.calls.size(), c.handed ? 1u : 0u);
    // Logged either way.
    EXPECT_NE(t.r.last_line().find(" [FUN=128 INF=16 DPI=2 SIN=0 CP32=03:04:05.678]"),
              std::string::npos)
        << t.r.last_line();
  }
}

TEST(asdu103, a_received_cause_13_shows_its_number_and_not_used) {
  rig103 t;
  t.station();
  engine103& e = t.start();
  // 0x63 is type 99 and 0x0D is cause 13. The header is still decoded and logged for such a type,
  // but no value is handed over.
  e.feed_asdu("63 81 0D 01 80 10 00");  // a type the profile does not know
  EXPECT_NE(t.r.last_line().find("<99> SQ=1,ОБ=1,ASDU=1,ПР=13(не используется)"),
            std::string::npos)
      << t.r.last_line();
  // A private cause is not taken for a negative confirmation.
  e.feed_asdu("63 81 41 01 80 10 00");
  // 0x41 is 65. In the variants 101 and 104 the bit 0x40 of the cause marks a negative
  // confirmation, so a decoder shared with them would read this as a negated cause 1; in 103 the
  // octet is one plain number.
  EXPECT_NE(t.r.last_line().find("ПР=65(частный диапазон)"), std::string::npos);
  EXPECT_EQ(t.r.last_line().find("отрицательное подтверждение"), std::string::npos);
  EXPECT_TRUE(t.r.in.calls.empty());
}

TEST(asdu103, a_message_answering_the_interrogation_with_another_sin_is_flagged) {
  rig103 t;
  t.station().gi_period = -1;
  engine103& e = t.start();
  ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
  // SIN 1 equals the scan number of the running interrogation, so this first answer must bring no
  // remark.
  e.feed_asdu(std::string("01 81 09 01 80 10 02 ") + k_cp32 + " 01");
  EXPECT_EQ(t.r.last_line().find("ДОЛЖЕН"), std::string::npos) << t.r.last_line();
  // ASDU 2 (with RET 300 and FAN 7) whose SIN 4 is not the scan number.
  e.feed_asdu(std::string("02 81 09 01 80 11 01 2C 01 07 00 ") + k_cp32 + " 04");
  // RET is 2C 01, which is 0x012C = 300, and FAN is 07 00 = 7. The remark names the number that
  // was expected, 1, not the one received.
  EXPECT_NE(t.r.last_line().find(" [FUN=128 INF=17 DPI=1 SIN=4 CP32=03:04:05.678] RET=300 "
                                 "FAN=7 (ДОЛЖЕН быть равным SCN=1)"),
            std::string::npos)
      << t.r.last_line();
  // The mismatch is only logged: the message is handed over like the first one, as the second
  // call.
  ASSERT_EQ(t.r.in.calls.size(), 2u);
  EXPECT_EQ(t.r.in.calls[1].items[0].ioa, 128u * 65536 + 17u * 256);
}

TEST(asdu103, time_tagged_measurand_is_kind_2_with_its_float) {
  rig103 t;
  t.station();
  engine103& e = t.start();
  // ASDU 4: FUN 128, INF 146, SCL 12.5, RET 0, FAN 9, CP32, SIN 0.
  e.feed_asdu(std::string("04 81 01 01 80 92 00 00 48 41 00 00 09 00 ") + k_cp32 + " 00");
  ASSERT_EQ(t.r.in.calls.size(), 1u) << t.r.last_line();
  EXPECT_EQ(t.r.in.calls[0].kind, 2);
  const iec_value_item& item = t.r.in.calls[0].items.at(0);
  EXPECT_EQ(item.ioa, 128u * 65536 + 146u * 256);
  // The octets 00 00 48 41 are the float 0x41480000, low octet first, which is exactly 12.5; the
  // comparison therefore needs no tolerance.
  EXPECT_EQ(item.value.value, 12.5);
  EXPECT_EQ(item.value.status, 0u);
  EXPECT_EQ(item.value.time, cp32_time());
  EXPECT_NE(t.r.last_line().find(" [FUN=128 INF=146 SCL=12.5000 RET=0 FAN=9 CP32=03:04:05.678]"),
            std::string::npos)
      << t.r.last_line();
}

TEST(asdu103, the_ignore_mask_takes_bit_0_for_messages_and_bit_1_for_the_measurand) {
  struct row {
    uint8_t mask;
    const char* asdu;
    bool reception_time;
  };
  // Kept in named strings because the rows store only their c_str() pointers; temporaries would be
  // gone before the loop reads them.
  const std::string m1 = std::string("01 81 01 01 80 10 02 ") + k_cp32 + " 00";
  const std::string m4 = std::string("04 81 01 01 80 92 00 00 48 41 00 00 09 00 ") + k_cp32 + " 00";
  // Each mask is tried on both types, so the rows also show that a bit leaves the other type
  // alone: mask 2 keeps the time sent with the message, mask 1 the time sent with the measurand.
  const row rows[] = {{1, m1.c_str(), true},  {2, m1.c_str(), false},
                      {2, m4.c_str(), true},  {1, m4.c_str(), false}};
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.asdu) + " mask " + std::to_string(c.mask));
    rig103 t;
    t.station().ignore_time = c.mask;
    engine103& e = t.start();
    e.feed_asdu(c.asdu);
    ASSERT_EQ(t.r.in.calls.size(), 1u);
    // The two times differ, 03:05:00.000 on the clock against 03:04:05.678 in the ASDU, so the
    // result shows which of them was used.
    EXPECT_EQ(t.r.in.calls[0].items.at(0).value.time,
              c.reception_time ? start_wall() : cp32_time());
  }
}

TEST(asdu103, short_or_truncated_asdus_are_refused_without_values) {
  const char* rows[] = {
      "01 81 01",                               // shorter than the header
      "01 81 01 01 80 10 02 2E 16 04",          // the message without its last octets
      "04 81 01 01 80 92 00 00 48 41 00 00",    // the measurand cut short
      "05 81 04 01 80 03 02 41 42",             // identification cut short
  };
  for (const char* c : rows) {
    SCOPED_TRACE(c);
    rig103 t;
    // Makes the station wait for an identification, the state in which the cut-off ASDU 5 of the
    // last row would matter.
    t.station().wait_init = 1;
    engine103& e = t.start();
    e.feed_asdu(c);
    EXPECT_TRUE(t.r.in.calls.empty());
    // Only the common beginning of the error texts is compared, since the wording after it may
    // differ between the rows.
    EXPECT_NE(t.r.last_line().find(" | ERR | неверн"), std::string::npos) << t.r.last_line();
  }
}

// ---- Start-up: identification, clock synchronisation --------------------------------------------

TEST(asdu103, a_station_without_identification_reports_no_initialisation_every_30_s) {
  rig103 t;
  xqtm_ASDU_par::in_asdu& st = t.station();
  st.gi_period = -1;
  st.wait_init = 1;
  // A command is waiting from the start, so the count of polls checked below stays at 0 because of
  // the missing identification and not for lack of work.
  t.r.in.commands.push_back(iec_cmd_item());
  engine103& e = t.start();
  // The interrogation is configured but held back: nothing goes out until the station has
  // identified itself.
  EXPECT_EQ(e.next(), "");
  expect_restart_after_30_s(t, e, "нет инициализации");
  expect_restart_after_30_s(t, e, "нет инициализации");
  EXPECT_EQ(e.resets, 2);
  EXPECT_EQ(t.r.in.asks, 0);  // no command poll while not active

  // ASDU 5, cause 4 (reset CU): FUN 128, INF 3, COL 2, " REL 670", software id 01 02 0A FF.
  e.feed_asdu("05 81 04 01 80 03 02 20 52 45 4C 20 36 37 30 01 02 0A FF");
  EXPECT_NE(t.r.last_line().find("<5> SQ=1,ОБ=1,ASDU=1,ПР=4(сброс подсистемы связи (CU)) "
                                 "ИДЕНТИФИКАЦИЯ [FUN=128 INF=3 COL=2 ' REL 670' ID=01020AFF]"),
            std::string::npos)
      << t.r.last_line();
  // The identification makes the station active at once: the same call polls for commands and
  // sends the interrogation that was held back.
  EXPECT_EQ(e.next(), "07 81 09 01 FF 00 01");
  EXPECT_EQ(t.r.in.asks, 1);
  t.r.clock.advance_ms(30000);
  // Fed before the next call of the engine, so the interrogation ends before its own 30 s can be
  // found expired.
  e.feed_asdu("08 81 0A 01 FF 00 01");
  e.drain(3);
  EXPECT_EQ(t.count_lines("нет инициализации"), 2);
}

TEST(asdu103, clock_synchronisation_is_asdu_6_and_holds_the_station_tasks_until_answered) {
  struct row {
    const char* name;
    bool answered;
  };
  const row rows[] = {{"answered", true}, {"unanswered", false}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    rig103 t;
    t.r.params.sync_period = 1;  // minutes
    t.station().gi_period = -1;
    engine103& e = t.start();
    // ASDU 6, cause 8, FUN 255, INF 0, CP56Time2a 2024-01-02 03:05:00.000.
    EXPECT_EQ(e.next(), "06 81 08 01 FF 00 00 00 05 03 02 01 18");
    EXPECT_NE(t.r.last_line().find("<6> SQ=1,ОБ=1,ASDU=1,ПР=8(синхронизация времени) [FUN=255 "
                                   "INF=0 Синхронизация времени 2024.01.02 03:05:00.000]"),
              std::string::npos)
        << t.r.last_line();
    if (c.answered) {
      t.r.clock.advance_ms(100);
      // The answer differs from the request by 64 00 = 100 ms, so the logged time is seen to come
      // from the station and not from what was sent.
      e.feed_asdu("06 81 08 01 FF 00 64 00 05 03 02 01 18");
      EXPECT_NE(t.r.last_line().find(" [FUN=255 INF=0 время 2024.01.02 03:05:00.100]"),
                std::string::npos)
          << t.r.last_line();
      EXPECT_EQ(e.next(), "07 81 09 01 FF 00 01");
    } else {
      // Without an answer the tasks are held for 10 s, 9999 ms and one more, and then go on. A
      // station that does not answer the synchronisation is still interrogated, and no restart is
      // needed for it.
      t.r.clock.advance_ms(9999);
      EXPECT_EQ(e.next(), "");
      t.r.clock.advance_ms(1);
      EXPECT_EQ(e.next(), "07 81 09 01 FF 00 01");
    }
  }
}

TEST(asdu103, clock_synchronisation_repeats_with_its_period_and_once_for_minus_1) {
  {
    rig103 t;
    t.r.params.sync_period = 1;
    t.station();
    engine103& e = t.start();
    ASSERT_EQ(e.next().substr(0, 2), "06");
    e.feed_asdu("06 81 08 01 FF 00 00 00 05 03 02 01 18");
    // The answer came without the clock moving, so the minute runs from the time of sending. The
    // next request is built with the new time: minute 6 instead of 5.
    t.r.clock.advance_ms(59999);
    EXPECT_EQ(e.next(), "");
    t.r.clock.advance_ms(1);
    EXPECT_EQ(e.next(), "06 81 08 01 FF 00 00 00 06 03 02 01 18");
  }
  {
    rig103 t;
    t.r.params.sync_period = -1;
    t.station();
    engine103& e = t.start();
    ASSERT_EQ(e.next().substr(0, 2), "06");
    // An hour without a further request shows that -1 means once. The missing answer does not
    // cause a repeat either.
    t.r.clock.advance_ms(3600000);
    EXPECT_TRUE(e.drain(3).empty());
  }
}

// ---- General commands ----------------------------------------------------------------------------

TEST(asdu103, a_general_command_goes_out_as_asdu_20_with_the_scan_number_as_rii) {
  struct row {
    double value;
    const char* asdu;
    const char* log;
  };
  const row rows[] = {
      // ASDU 20, cause 20, address 1, FUN 128, INF 16, DCO 2 (ON) / 1 (OFF), RII.
      {1.0, "14 81 14 01 80 10 02 01", " [FUN=128 INF=16 DCO=2 RII=1 •••ТУ-ON•••]"},
      {0.0, "14 81 14 01 80 10 01 01", " [FUN=128 INF=16 DCO=1 RII=1 •••ТУ-OFF•••]"},
  };
  for (const row& c : rows) {
    rig103 t;
    t.station().gi_period = -1;
    engine103& e = t.start();
    // Uses up scan number 1 and leaves the interrogation running, so the command below is seen to
    // go out without waiting for its end.
    ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
    iec_cmd_item cmd;
    cmd.kind = iec_cmd_kind::double_cmd;
    cmd.value = c.value;
    // Only FUN and INF reach the frame, as 80 10; the third part, 255, does not appear in it.
    cmd.ioa = iec103_addr(128, 16, 255);  // the packing of "cmdSend103"
    cmd.asdu = 1;
    t.r.in.commands.push_back(cmd);
    EXPECT_EQ(e.next(), c.asdu);
    EXPECT_NE(t.r.last_line().find(std::string("<20> SQ=1,ОБ=1,ASDU=1,ПР=20(общая команда)") +
                                   c.log),
              std::string::npos)
        << t.r.last_line();
  }
}

TEST(asdu103, commands_are_asked_for_at_every_call) {
  rig103 t;
  t.station();
  engine103& e = t.start();
  EXPECT_TRUE(e.drain(5).empty());
  // One poll per call even though the list is empty: an empty answer does not make the engine
  // pause its asking.
  EXPECT_EQ(t.r.in.asks, 5);
}

// ---- List of disturbances -----------------------------------------------------------------------

TEST(asdu103, with_disturbance_settings_the_list_is_requested_once_after_the_interrogation) {
  // Declared before the rig, which keeps a pointer to it, so that it is destroyed after the engine
  // and the rig.
  xqtm_ASDU_par::t_dis settings;
  rig103 t;
  t.dis.settings = &settings;
  t.station().gi_period = -1;
  engine103& e = t.start();
  ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
  EXPECT_EQ(e.next(), "");  // not while the interrogation runs
  e.feed_asdu("08 81 0A 01 FF 00 01");
  // ASDU 24, cause 31, address 1, FUN 0, INF 0, TOO 24, TOV 1, FAN 0, ACC 0.
  EXPECT_EQ(e.next(), "18 81 1F 01 00 00 18 01 00 00 00");
  // The request is not repeated although no answer came.
  EXPECT_TRUE(e.drain(3).empty());
}

TEST(asdu103, without_disturbance_settings_no_list_is_requested) {
  rig103 t;
  t.station().gi_period = -1;
  engine103& e = t.start();
  ASSERT_EQ(e.next(), "07 81 09 01 FF 00 01");
  e.feed_asdu("08 81 0A 01 FF 00 01");
  EXPECT_TRUE(e.drain(3).empty());
}

// ---- The separate log ----------------------------------------------------------------------------

TEST(asdu103, the_separate_log_exists_only_when_the_settings_ask_for_it) {
  struct row {
    const char* name;
    bool settings;
    uint8_t separate;
    bool exists;
  };
  const row rows[] = {{"no settings", false, 0, false},
                      {"settings without the flag", true, 0, false},
                      {"settings with the flag", true, 1, true}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Outlives the rig of the same round, which points to it when the row has settings.
    xqtm_ASDU_par::t_dis settings;
    settings.separate_log = c.separate;
    rig103 t;
    if (c.settings) t.dis.settings = &settings;
    t.station();
    t.start();
    // Checked straight after the start: the file is created with the engine, before any transfer
    // has anything to write.
    EXPECT_EQ(xqKIT::xq_file_exists(t.r.dir.file("iec_dis.log")), c.exists);
    // No transfer runs: the station log's lines are not copied.
    t.r.log.mes("station line");
    if (c.exists) {
      t.e.reset();  // closes the separate log
      EXPECT_EQ(read_file(t.r.dir.file("iec_dis.log")).find("station line"), std::string::npos);
    }
  }
}

TEST(asdu103, the_separate_log_receives_the_station_log_only_while_attached) {
  tm_test::temp_dir dir;
  xqKIT::xq_log station;
  ASSERT_TRUE(station.open(dir.file("st.log"), 100000, 0));
  // The state is used on its own, without an engine. It gets only the file name of the station
  // log, so attach() has to find the open log by that name.
  engine103::t103 state;
  state.station_log_name = station.file_name();
  state.dis_log.reset(new xqKIT::xq_log());
  ASSERT_TRUE(state.dis_log->open(dir.file("st_dis.log"), 100000, 0));

  station.mes("before");
  state.attach();
  station.mes("during");
  state.detach();
  station.mes("after");
  // Brings the lines out to the file before it is read; the log is still open at this point.
  state.dis_log->sync();
  const std::string copied = read_file(dir.file("st_dis.log"));
  EXPECT_EQ(copied.find("before"), std::string::npos);
  EXPECT_NE(copied.find(" | MES | during"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("after"), std::string::npos);

  // A station log that closes drops the view; attaching again works.
  state.attach();
  station.close();
  // Closing the station log clears the flag by itself, without detach(). If it stayed set, the
  // state would count as attached to a log that no longer passes lines on.
  EXPECT_FALSE(state.attached);
  // Opened under the same name, which the state still holds, so the next attach() finds it again.
  ASSERT_TRUE(station.open(dir.file("st.log"), 100000, 0));
  state.attach();
  station.mes("again");
  state.dis_log->sync();
  EXPECT_NE(read_file(dir.file("st_dis.log")).find("again"), std::string::npos);
}

TEST(asdu103, without_a_separate_log_nothing_attaches) {
  tm_test::temp_dir dir;
  xqKIT::xq_log station;
  ASSERT_TRUE(station.open(dir.file("st.log"), 100000, 0));
  engine103::t103 state;
  state.station_log_name = station.file_name();
  // A name alone is not enough: with dis_log empty, attach() returns without effect and the flag
  // stays false, so callers need not check for a separate log first.
  state.attach();
  EXPECT_FALSE(state.attached);
  // Writing after the refused attach shows that no half-made connection was left behind on the
  // station log.
  station.mes("nothing breaks");
}

}  // namespace
