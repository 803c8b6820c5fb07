// The PC6806 engine without the server: whole exchanges with a scripted transducer (requests and
// answers written out by hand, CRCs included) through the engine's parser slots, a recording
// destination and a test clock: the states (identification, outputs off, data), the group
// decoders, answers in pieces, the receive failures, the link evaluation and the outputs resend.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/transducers/xqtm_pc6806.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"

using tm_test::hex;
using tm_test::to_hex;

namespace {

// ---- Frames of device 1 -------------------------------------------------------------------------
const char* const k_identify = "05 64 00 00 00 01 08 00 00 00 00 00 00 00 00 00 29 36";
// Type 06 80, 03/1, sub-module type 2, software 5, serial 7 and 0x1234.
const char* const k_identity = "05 64 0E 00 00 01 06 80 03 21 32 05 00 07 12 34 71 8F";
const char* const k_outputs_off = "05 64 00 00 00 01 05 00 00 00 00 00 9C 39 00 00 EB CC";
const char* const k_outputs_1 = "05 64 00 00 00 01 05 01 00 00 00 00 9C 39 00 00 D8 E1";
const char* const k_data_a = "05 64 00 00 00 01 07 01 00 00 00 00 00 00 00 00 05 9B";
const char* const k_data_a_inputs = "05 64 00 00 00 01 07 81 00 00 00 00 9C 39 00 00 7B 11";
const char* const k_data_all = "05 64 00 00 00 01 07 87 A0 00 00 00 9C 39 00 00 61 10";
// Phase A: I 1.5, U 230.0, P 10.0, Q -10.0.
const char* const k_answer_a = "05 64 0E 00 00 01 05 DC 08 FC 00 64 FF 9C 00 00 EB 8F";
// Phase A and the inputs group: count 49152 (50 Hz), outputs 01, inputs A5, t 1000 x 0.032.
const char* const k_answer_a_inputs_out1 =
    "05 64 16 00 00 01 05 DC 08 FC 00 64 FF 9C C0 00 91 74 01 A5 00 00 00 03 E8 00 E4 A6";
const char* const k_answer_a_inputs_out0 =
    "05 64 16 00 00 01 05 DC 08 FC 00 64 FF 9C C0 00 91 74 00 A5 00 00 00 03 E8 00 2A 4C";
// All groups (A, B, C, inputs, powers, line values).
const char* const k_answer_all =
    "05 64 36 00 00 01 05 DC 08 FC 00 64 FF 9C 00 7B 43 FD 08 FD FF 38 00 0A 03 E8 09 00 01 00 "
    "FE 00 A5 47 00 00 0A 81 00 00 00 FF 9C 00 FF FF 9C 01 F6 22 86 A0 0F A0 0F A1 0F A2 01 F4 "
    "00 64 64 2A";

class recording_destination : public xqtm_pc6806_destination {
 public:
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void put_data(xqtm_pc6806_record& r) override {
    records.push_back(r);
    // The component delivers every input at once, unless told that it could not.
    if (deliver_all) r.deliver = 0;
  }
  uint8_t take_commands() override {
    ++takes;
    return outputs;
  }
  std::vector<xqtm_pc6806_record> records;
  int starts = 0;
  int stops = 0;
  int takes = 0;
  uint8_t outputs = 0;
  bool deliver_all = true;
};

class recording_ok : public xqKIT::xqtm_OK {
 public:
  void set_ok(bool ok) override {
    state = ok;
    changes += ok ? '1' : '0';
  }
  bool is_ok() override { return state; }
  bool state = false;
  std::string changes;
};

const int64_t k_now = 1773576000000LL;  // 2026-03-15 12:00 UTC

class pc6806_engine_test : public ::testing::Test {
 protected:
  pc6806_engine_test() : clock(k_now, 1000000000000LL) {
    log.open(dir.file("port.log"), 10000000, 0);
    param.address = 1;
    param.ok = &ok;
    param.log = &log;
    param.dump_level = 3;
    param.timeout_ms = 150;
    param.group_mask = 0x1;
  }
  ~pc6806_engine_test() override {
    engine.reset();
    log.close();
  }

  void make() { engine.reset(new xqtm_pc6806(param, dest)); }

  // The engine receives the bytes in one read (none: the wait ended); its request as hex text
  // ("" for none), taken as sent.
  std::string turn(const std::string& answer = std::string()) {
    const std::vector<uint8_t> b = hex(answer);
    EXPECT_LE(static_cast<int>(b.size()), engine->recv_space());
    if (!b.empty()) std::memcpy(engine->recv_buf(), b.data(), b.size());
    result = engine->process(static_cast<int>(b.size()));
    return take();
  }
  std::string take() {
    const int n = engine->send_len();
    if (n <= 0) return std::string();
    const std::string a = to_hex(engine->send_buf(), static_cast<size_t>(n));
    engine->sent();
    return a;
  }
  // Creation, identification; the first data request goes out.
  void to_data_cycle(const char* data_request = k_data_a) {
    make();
    ASSERT_EQ(turn(), k_identify);
    ASSERT_EQ(turn(k_identity), "");
    ASSERT_EQ(result, xqKIT::xq_pass_unchanged);
    if ((param.group_mask & 0x80) != 0) {
      ASSERT_EQ(turn(), k_outputs_off);
    }
    ASSERT_EQ(turn(), data_request);
  }
  std::string log_text() { return tm_test::read_file(dir.file("port.log")); }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

  tm_test::test_clock clock;
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  recording_ok ok;
  recording_destination dest;
  xqtm_pc6806_param param;
  std::unique_ptr<xqtm_pc6806> engine;
  int result = 0;
};

TEST(pc6806_tables, names_and_groups) {
  EXPECT_STREQ(pc6806_value_names[0], "f");
  EXPECT_STREQ(pc6806_value_names[2], "Ia");
  EXPECT_STREQ(pc6806_value_names[17], "U0");
  EXPECT_STREQ(pc6806_value_names[18], "I0");
  EXPECT_STREQ(pc6806_value_names[20], "Q");
  EXPECT_EQ(pc6806_group_masks[1], 0x80u);
  EXPECT_EQ(pc6806_group_masks[9], 0x2u);
  EXPECT_EQ(pc6806_group_masks[13], 0x4u);
  EXPECT_EQ(pc6806_group_masks[18], 0x8000u);
  EXPECT_EQ(pc6806_group_masks[19], 0x2000u);
}

TEST_F(pc6806_engine_test, request_to_0102_for_phases_a_and_b) {
  param.address = 0x0102;
  param.group_mask = 0x3;
  make();
  EXPECT_EQ(turn(), "05 64 00 00 01 02 08 00 00 00 00 00 00 00 00 00 4B 55");
  EXPECT_EQ(turn("05 64 0E 00 01 02 06 80 03 21 32 05 00 07 12 34 12 ED"), "");
  EXPECT_EQ(turn(), "05 64 00 00 01 02 07 03 00 00 00 00 00 00 00 00 01 A2");
}

TEST_F(pc6806_engine_test, identification_then_data_gives_phase_a) {
  make();
  EXPECT_EQ(dest.starts, 1);
  EXPECT_EQ(engine->state(), xqtm_pc6806::st_identify);
  EXPECT_EQ(engine->timeout_ms(), 100);
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(result, xqKIT::xq_pass_continue);
  EXPECT_EQ(engine->timeout_ms(), 18 * 20 + 150);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  // A valid answer: the next request needs no wait.
  EXPECT_EQ(engine->timeout_ms(), 0);
  EXPECT_EQ(ok.changes, "1");
  EXPECT_EQ(engine->state(), xqtm_pc6806::st_data);
  EXPECT_TRUE(logged("1: ПЦ06ffffff80-03/1, SubModType: 2, SoftVersion: 5, SerialNumber: 74660"));
  EXPECT_TRUE(logged("1: определение типа"));

  EXPECT_EQ(turn(), k_data_a);
  EXPECT_TRUE(logged("1: запрос 7: P3-1=000001"));
  clock.advance_ms(250);
  EXPECT_EQ(turn(k_answer_a), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.records.size(), 1u);
  const xqtm_pc6806_record& r = dest.records[0];
  EXPECT_EQ(r.time, k_now + 250);
  EXPECT_DOUBLE_EQ(r.values[2], 1.5);
  EXPECT_DOUBLE_EQ(r.values[3], 230.0);
  EXPECT_DOUBLE_EQ(r.values[4], 10.0);
  EXPECT_DOUBLE_EQ(r.values[5], -10.0);
  // The first record carries every change flag (as created) and every input to deliver.
  EXPECT_EQ(r.changed, pc6806::flags_all);
  EXPECT_EQ(r.deliver, 0xFF);
  EXPECT_TRUE(logged("1: данные:\r\n фаза A: I = 1.500 А, U = 230.0 В, P = 10.0 Вт, Q = -10.0 вар"));

  // The same answer again changes nothing: nothing handed over.
  EXPECT_EQ(turn(), k_data_a);
  EXPECT_EQ(turn(k_answer_a), "");
  EXPECT_EQ(dest.records.size(), 1u);
  EXPECT_EQ(engine->record().changed, 0u);
}

TEST_F(pc6806_engine_test, all_groups_decode_in_order) {
  param.group_mask = 0xA087;
  to_data_cycle(k_data_all);
  EXPECT_EQ(turn(k_answer_all), "");
  ASSERT_EQ(dest.records.size(), 1u);
  const double* v = dest.records[0].values;
  const double expected[pc6806::place_count] = {
      0.0,   -3.2,  1.5,   230.0, 10.0,  -10.0, 0.123, 230.1, -20.0, 1.0,  1.0,   230.4,
      25.6,  -51.2, 400.0, 400.1, 400.2, 10.0,  0.5,   -1.0,  1000.0, 0x81, 0x0A};
  for (int i = 0; i < pc6806::place_count; ++i) EXPECT_NEAR(v[i], expected[i], 1e-9) << i;
  EXPECT_TRUE(logged("\r\n фаза B: I = 0.123 А, U = 230.1 В, P = -20.0 Вт, Q = 1.0 вар"));
  EXPECT_TRUE(logged("\r\n фаза C: I = 1.000 А, U = 230.4 В, P = 25.6 Вт, Q = -51.2 вар"));
  EXPECT_TRUE(logged("\r\n тс1-8 = 10000001, ту1-4 = 0000, f = 0.000 Гц, t = -3.20"));
  EXPECT_TRUE(logged("\r\n P = -1.00 Вт, Q = 1000.00 вар"));
  EXPECT_TRUE(
      logged("\r\n Uab = 400.0 В, Ubc = 400.1 В, Uca = 400.2 В, U0 = 10.0 В, I0 = 0.500 А"));
}

TEST_F(pc6806_engine_test, currents_and_voltages_are_unsigned_powers_signed) {
  // Phase A and the line values, every field with its top bit set or at its limit.
  param.group_mask = 0x8001;
  to_data_cycle("05 64 00 00 00 01 07 01 80 00 00 00 00 00 00 00 C5 42");
  EXPECT_EQ(turn("05 64 16 00 00 01 C3 50 9C 40 80 00 7F FF FF FF 57 DF "
                 "80 00 00 01 9C 40 A0 00 78 27"),
            "");
  ASSERT_EQ(dest.records.size(), 1u);
  const double* v = dest.records[0].values;
  const struct {
    int place;
    double value;
  } cases[] = {
      {2, 50.0},     {3, 4000.0},  {4, -3276.8}, {5, 3276.7}, {14, 6553.5},
      {15, 3276.8},  {16, 0.1},    {18, 40.0},   {17, 4096.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(v[c.place], c.value, 1e-9) << c.place;
}

TEST_F(pc6806_engine_test, inputs_bring_the_outputs_off_request_and_frequency) {
  param.group_mask = 0x81;
  to_data_cycle(k_data_a_inputs);
  EXPECT_TRUE(logged("1: Телеуправление: ту1-4(t1): 0(0), 0(0), 0(0), 0(0)"));
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_DOUBLE_EQ(dest.records[0].values[0], 50.0);
  EXPECT_DOUBLE_EQ(dest.records[0].values[1], 32.0);
  EXPECT_DOUBLE_EQ(dest.records[0].values[pc6806::place_inputs], 0xA5);
  EXPECT_DOUBLE_EQ(dest.records[0].values[pc6806::place_outputs], 0.0);
  EXPECT_TRUE(logged("\r\n тс1-8 = 10100101, ту1-4 = 0000, f = 50.000 Гц, t = 32.00"));
}

TEST_F(pc6806_engine_test, inputs_still_to_deliver_are_handed_over_without_a_change) {
  param.group_mask = 0x81;
  to_data_cycle(k_data_a_inputs);
  dest.deliver_all = false;
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  ASSERT_EQ(dest.records.size(), 1u);
  // Nothing changed, but inputs are still to deliver: the record goes again, with no flag set.
  EXPECT_EQ(turn(), k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  ASSERT_EQ(dest.records.size(), 2u);
  EXPECT_EQ(dest.records[1].changed, 0u);
  EXPECT_EQ(dest.records[1].deliver, 0xFF);
  // Once delivered, an unchanged answer hands nothing over.
  dest.deliver_all = true;
  EXPECT_EQ(turn(), k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  EXPECT_EQ(dest.records.size(), 3u);
  EXPECT_EQ(turn(), k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  EXPECT_EQ(dest.records.size(), 3u);
}

TEST_F(pc6806_engine_test, only_outputs_configured_sends_no_outputs_off_request) {
  param.group_mask = 0;
  param.outputs_mask = 0x1;
  make();
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(engine->state(), xqtm_pc6806::st_data);
  EXPECT_EQ(turn(), "05 64 00 00 00 01 07 00 00 00 00 00 00 00 00 00 36 B6");
}

TEST_F(pc6806_engine_test, a_changed_output_byte_is_sent_before_the_data_request) {
  param.group_mask = 0x81;
  param.outputs_mask = 0x1;
  to_data_cycle(k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  dest.outputs = 0x01;
  // Outputs requests are not answered: the data request follows in the same turn.
  EXPECT_EQ(turn(), k_outputs_1);
  EXPECT_EQ(result, xqKIT::xq_pass_continue);
  EXPECT_FALSE(engine->awaiting());
  EXPECT_TRUE(logged("1: Телеуправление: ту1-4(t1): 0(0), 0(0), 0(0), 0(0)"));
  EXPECT_EQ(turn(), k_data_a_inputs);
  EXPECT_EQ(engine->last_outputs(), 0x01);
  // The device reports output 1 on: nothing to resend.
  EXPECT_EQ(turn(k_answer_a_inputs_out1), "");
  EXPECT_FALSE(engine->resend_pending());
  EXPECT_EQ(turn(), k_data_a_inputs);
}

TEST_F(pc6806_engine_test, a_lost_outputs_request_is_sent_again) {
  param.group_mask = 0x81;
  param.outputs_mask = 0x1;
  to_data_cycle(k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  dest.outputs = 0x01;
  EXPECT_EQ(turn(), k_outputs_1);
  EXPECT_EQ(turn(), k_data_a_inputs);
  // The request was lost: the device still reports output 1 off, so the next turn repeats it.
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  EXPECT_TRUE(engine->resend_pending());
  EXPECT_EQ(turn(), k_outputs_1);
  EXPECT_EQ(turn(), k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out1), "");
  EXPECT_EQ(turn(), k_data_a_inputs);
}

TEST_F(pc6806_engine_test, output_states_of_unconfigured_outputs_bring_no_resend) {
  param.group_mask = 0x81;
  param.outputs_mask = 0x2;  // output 2 only; the device reports output 1 on
  to_data_cycle(k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out1), "");
  EXPECT_FALSE(engine->resend_pending());
  EXPECT_EQ(turn(), k_data_a_inputs);
}

TEST_F(pc6806_engine_test, groups_that_do_not_fit_the_announced_length_fail) {
  param.group_mask = 0x81;  // needs 22 data bytes
  to_data_cycle(k_data_a_inputs);
  const uint32_t count = engine->link().count();
  EXPECT_EQ(turn(k_answer_a), "");
  EXPECT_TRUE(logged("1: ошибка длины данных в кадре 14"));
  EXPECT_TRUE(dest.records.empty());
  // Not a valid answer: the count is not reset.
  EXPECT_EQ(engine->link().count(), count);
  EXPECT_EQ(count, 1u);
}

TEST_F(pc6806_engine_test, no_byte_of_an_earlier_answer_is_decoded) {
  param.group_mask = 0x81;
  to_data_cycle(k_data_a_inputs);
  EXPECT_EQ(turn(k_answer_a_inputs_out0), "");
  ASSERT_EQ(dest.records.size(), 1u);
  // A short answer lies over the earlier long one in the area: the groups behind its 14 bytes
  // are never taken from the older bytes.
  EXPECT_EQ(turn(), k_data_a_inputs);
  EXPECT_EQ(turn("05 64 0E 00 00 01 00 00 00 00 00 00 00 00 00 00 A9 24"), "");
  EXPECT_EQ(dest.records.size(), 1u);
  EXPECT_TRUE(logged("1: ошибка длины данных в кадре 14"));
}

TEST_F(pc6806_engine_test, an_answer_in_pieces) {
  to_data_cycle();
  const std::vector<uint8_t> a = hex(std::string("00 FF ") + k_answer_a);
  // 2 noise bytes, then the answer in pieces of 5, 9 and the rest.
  size_t at = 0;
  for (size_t piece : {size_t{5}, size_t{9}, a.size() - 14}) {
    std::memcpy(engine->recv_buf(), a.data() + at, piece);
    at += piece;
    result = engine->process(static_cast<int>(piece));
    if (at < a.size()) {
      EXPECT_EQ(result, xqKIT::xq_pass_continue) << at;
      EXPECT_EQ(engine->timeout_ms(), 20) << at;  // the 18-character time before set_speed
      EXPECT_TRUE(dest.records.empty());
    }
  }
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_DOUBLE_EQ(dest.records[0].values[3], 230.0);
}

TEST_F(pc6806_engine_test, set_speed_sets_the_character_times) {
  make();
  engine->set_speed(9600);
  EXPECT_NEAR(engine->char_ms(), 10000.0 / 9600 + 1, 1e-12);
  EXPECT_EQ(engine->char18_ms(), 36);
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(engine->timeout_ms(), static_cast<int>(18 * (10000.0 / 9600 + 1) + 150));
  // A piece of the answer: the rest is waited for during the 18-character time.
  const std::vector<uint8_t> a = hex(k_identity);
  std::memcpy(engine->recv_buf(), a.data(), 5);
  EXPECT_EQ(engine->process(5), xqKIT::xq_pass_continue);
  EXPECT_EQ(engine->timeout_ms(), 36);
  engine->set_speed(0);
  EXPECT_EQ(engine->char18_ms(), 36);
}

TEST_F(pc6806_engine_test, failures_write_their_lines_and_the_crc_error_ends_identification) {
  make();
  EXPECT_EQ(turn(), k_identify);
  // A CRC error in the identification: the data cycle begins without asking again.
  EXPECT_EQ(turn("05 64 0E 00 00 01 06 80 03 21 32 05 00 07 12 34 71 8E"), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_EQ(engine->state(), xqtm_pc6806::st_data);
  EXPECT_TRUE(logged("1: ошибка CRC, блок 0, crc 718E(принят) <> 718F(расчитан)"));
  EXPECT_EQ(turn(), k_data_a);
  EXPECT_EQ(turn("05 64 0E 00 00 02 00 00 00 00 00 00 00 00 00 00 B2 E5"), "");
  EXPECT_TRUE(logged("1: неверный адрес устройства 2"));
  // After a failure the wait stays as the request left it.
  EXPECT_EQ(engine->timeout_ms(), 18 * 20 + 150);
  EXPECT_EQ(turn(), k_data_a);
  EXPECT_EQ(turn("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "");
  EXPECT_TRUE(logged("1: ошибка стартовой последовательности 0x0564"));
  // The received frames are dumped.
  EXPECT_TRUE(logged("--> 05 64 0E 00 00 02 00 00"));
  EXPECT_TRUE(logged("<== 05 64 00 00 00 01 07 01"));
  EXPECT_TRUE(dest.records.empty());
}

TEST_F(pc6806_engine_test, link_sequence_and_record_reset) {
  to_data_cycle();
  EXPECT_EQ(turn(k_answer_a), "");
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_EQ(ok.changes, "1");
  // Seven silent exchanges keep the link, the eighth takes it down.
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(turn(), k_data_a) << i;
    EXPECT_EQ(turn(), "") << i;
    EXPECT_EQ(result, xqKIT::xq_pass_unchanged) << i;
  }
  EXPECT_EQ(turn(), k_data_a);
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_EQ(ok.changes, "10");
  // Down: the record was reset, so the first answer after recovery delivers everything again.
  EXPECT_EQ(engine->record().changed, pc6806::flags_all);
  EXPECT_EQ(engine->record().deliver, 0xFF);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(turn(), k_data_a);
    EXPECT_EQ(turn(), "");
    EXPECT_EQ(result, xqKIT::xq_pass_end);
  }
  // The count is held however long the device stays away.
  EXPECT_LE(engine->link().count(), 8u);
  EXPECT_EQ(turn(), k_data_a);
  EXPECT_EQ(turn(k_answer_a), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  EXPECT_EQ(ok.changes, "101");
  ASSERT_EQ(dest.records.size(), 2u);
  EXPECT_EQ(dest.records[1].changed, pc6806::flags_all);
  EXPECT_DOUBLE_EQ(dest.records[1].values[3], 230.0);
  engine.reset();
  EXPECT_EQ(dest.stops, 1);
  EXPECT_EQ(ok.changes, "1010");
}

TEST_F(pc6806_engine_test, bytes_arriving_while_nothing_is_awaited_are_dropped) {
  param.group_mask = 0x81;
  make();
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  // Outputs off is not answered; a stray byte after it is dropped by the next request.
  EXPECT_EQ(turn(), k_outputs_off);
  EXPECT_EQ(turn("FF"), k_data_a_inputs);
  EXPECT_EQ(engine->received(), 0);
}

}  // namespace

namespace {

TEST_F(pc6806_engine_test, the_port_areas_are_taken_when_large_enough) {
  make();
  std::vector<uint8_t> small(256), large(1000), tx(1000);
  EXPECT_EQ(engine->set_frame_extras(small.data(), 256, tx.data(), 256), 1);
  EXPECT_NE(engine->recv_buf(), small.data());
  EXPECT_EQ(engine->set_frame_extras(large.data(), 1000, tx.data(), 1000), 1);
  EXPECT_EQ(engine->recv_buf(), large.data());
  EXPECT_EQ(engine->recv_space(), 1000);
  // The exchange runs in the port's area.
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(engine->state(), xqtm_pc6806::st_data);
  EXPECT_EQ(large[0], 0x05);
}

}  // namespace
