// The MS1218C engine without the server: whole exchanges with a scripted unit (requests and
// answers written out by hand, CRCs included) through the engine's parser slots, a recording
// destination and a test clock: identification, sensor count, temperatures, the count 0 and
// above 128 back to identification, valid masks, the length checks and the link evaluation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/transducers/xqtm_ms1218c.h"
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

// ---- Frames of unit 3 ---------------------------------------------------------------------------
const char* const k_identify = "05 64 00 00 00 03 08 00 00 00 00 00 00 00 00 00 C6 AE";
// Type 12 18, hardware 2, software 5, serial 7 and 0x1234.
const char* const k_identity = "05 64 0E 00 00 03 12 18 02 05 00 00 00 07 12 34 EF 37";
const char* const k_count = "05 64 00 00 00 03 88 00 00 00 00 00 00 00 00 00 51 EF";
const char* const k_count_2 = "05 64 0E 00 00 03 02 00 00 00 00 00 00 00 00 00 7B 26";
const char* const k_count_0 = "05 64 0E 00 00 03 00 00 00 00 00 00 00 00 00 00 31 CB";
const char* const k_count_6 = "05 64 0E 00 00 03 06 00 00 00 00 00 00 00 00 00 EE FC";
const char* const k_count_128 = "05 64 0E 00 00 03 80 00 00 00 00 00 00 00 00 00 70 5C";
const char* const k_count_129 = "05 64 0E 00 00 03 81 00 00 00 00 00 00 00 00 00 9A 73";
const char* const k_temperatures = "05 64 00 00 00 03 89 01 00 00 00 00 00 00 00 00 4D 28";
// Sensor 0 0x0190 (25.00), sensor 1 -16 (-1.00), valid mask 03.
const char* const k_temps_both = "05 64 0E 00 00 03 90 01 F0 FF 03 00 00 00 00 00 FE D4";
// The same values, valid mask 01.
const char* const k_temps_mask1 = "05 64 0E 00 00 03 90 01 F0 FF 01 00 00 00 00 00 C0 AD";
// Sensor 0 0x01A0 (26.00), sensor 1 -32 (-2.00), valid mask 01.
const char* const k_temps_mask1_b = "05 64 0E 00 00 03 A0 01 E0 FF 01 00 00 00 00 00 58 E1";

class recording_destination : public xqtm_ms1218c_destination {
 public:
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void put_values(xqtm_ms1218c_record& r) override { records.push_back(r); }
  std::vector<xqtm_ms1218c_record> records;
  int starts = 0;
  int stops = 0;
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

const int64_t k_now = 1773576000000LL;

class ms1218c_engine_test : public ::testing::Test {
 protected:
  ms1218c_engine_test() : clock(k_now, 1000000000000LL) {
    log.open(dir.file("port.log"), 10000000, 0);
    param.address = 3;
    param.ok = &ok;
    param.log = &log;
    param.dump_level = 3;
    param.timeout_ms = 100;
    param.sensor_mask = 0x3;
  }
  ~ms1218c_engine_test() override {
    engine.reset();
    log.close();
  }

  void make() { engine.reset(new xqtm_ms1218c(param, dest)); }

  std::string turn(const std::string& answer = std::string()) {
    const std::vector<uint8_t> b = hex(answer);
    EXPECT_LE(static_cast<int>(b.size()), engine->recv_space());
    if (!b.empty()) std::memcpy(engine->recv_buf(), b.data(), b.size());
    result = engine->process(static_cast<int>(b.size()));
    const int n = engine->send_len();
    if (n <= 0) return std::string();
    const std::string a = to_hex(engine->send_buf(), static_cast<size_t>(n));
    engine->sent();
    return a;
  }
  void to_temperatures(const char* count = k_count_2) {
    make();
    ASSERT_EQ(turn(), k_identify);
    ASSERT_EQ(turn(k_identity), "");
    ASSERT_EQ(turn(), k_count);
    ASSERT_EQ(turn(count), "");
    ASSERT_EQ(turn(), k_temperatures);
  }
  bool logged(const std::string& text) {
    return tm_test::read_file(dir.file("port.log")).find(text) != std::string::npos;
  }

  tm_test::test_clock clock;
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  recording_ok ok;
  recording_destination dest;
  xqtm_ms1218c_param param;
  std::unique_ptr<xqtm_ms1218c> engine;
  int result = 0;
};

TEST_F(ms1218c_engine_test, identification_count_and_two_sensors) {
  make();
  // The constructor reports the link down and starts the destination.
  EXPECT_EQ(ok.changes, "0");
  EXPECT_EQ(dest.starts, 1);
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  EXPECT_EQ(engine->state(), xqtm_ms1218c::st_count);
  EXPECT_TRUE(logged("3: МС1218Ц, HardwareVersion: 2, SoftVersion: 5, SerialNumber: 74660"));
  EXPECT_EQ(turn(), k_count);
  EXPECT_TRUE(logged("3: определение количества датчиков"));
  EXPECT_EQ(turn(k_count_2), "");
  EXPECT_EQ(engine->sensors(), 2);
  EXPECT_TRUE(logged("3: SensorCount: 2"));
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_TRUE(logged("3: запрос 0x89"));
  clock.advance_ms(40);
  EXPECT_EQ(turn(k_temps_both), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.records.size(), 1u);
  const xqtm_ms1218c_record& r = dest.records[0];
  EXPECT_DOUBLE_EQ(r.values[0], 25.0);
  EXPECT_DOUBLE_EQ(r.values[1], -1.0);
  EXPECT_EQ(r.valid, 0x3u);
  EXPECT_EQ(r.time, k_now + 40);
  EXPECT_EQ(r.changed, ms1218c::flags_all);  // the first record: all flags, as created
  EXPECT_TRUE(logged("3: данные: T0=25.00 'C(1) T1=-1.00 'C(2)"));
  // Each turn one temperature request; an unchanged answer hands nothing over.
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn(k_temps_both), "");
  EXPECT_EQ(dest.records.size(), 1u);
  engine.reset();
  EXPECT_EQ(dest.stops, 1);
  EXPECT_EQ(ok.changes, "010");
}

TEST_F(ms1218c_engine_test, sensor_counts_0_and_above_128_go_back_to_identification) {
  const struct {
    const char* count;
    int next;
  } cases[] = {
      {k_count_0, xqtm_ms1218c::st_identify},
      {k_count_129, xqtm_ms1218c::st_identify},
      {k_count_128, xqtm_ms1218c::st_temperatures},
      {k_count_6, xqtm_ms1218c::st_temperatures},
  };
  for (const auto& c : cases) {
    make();
    ASSERT_EQ(turn(), k_identify);
    ASSERT_EQ(turn(k_identity), "");
    ASSERT_EQ(turn(), k_count);
    ASSERT_EQ(turn(c.count), "");
    EXPECT_EQ(engine->state(), c.next) << c.count;
    EXPECT_EQ(turn(), c.next == xqtm_ms1218c::st_identify ? k_identify : k_temperatures);
  }
}

TEST_F(ms1218c_engine_test, a_sensor_reported_invalid_is_neither_stored_nor_flagged) {
  to_temperatures();
  EXPECT_EQ(turn(k_temps_mask1), "");
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_DOUBLE_EQ(dest.records[0].values[0], 25.0);
  EXPECT_DOUBLE_EQ(dest.records[0].values[1], 0.0);
  EXPECT_EQ(dest.records[0].valid, 0x1u);
  // Sensor 1 changes but stays invalid: only sensor 0 is flagged.
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn(k_temps_mask1_b), "");
  ASSERT_EQ(dest.records.size(), 2u);
  EXPECT_EQ(dest.records[1].changed, 0x1u);
  EXPECT_DOUBLE_EQ(dest.records[1].values[0], 26.0);
  EXPECT_DOUBLE_EQ(dest.records[1].values[1], 0.0);
}

TEST_F(ms1218c_engine_test, a_sensor_that_becomes_valid_is_handed_over_even_at_its_old_value) {
  to_temperatures();
  // Sensor 1 invalid in the first answer: handed over (all flags) with the mask that says so.
  EXPECT_EQ(turn(k_temps_mask1), "");
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_EQ(dest.records[0].valid, 0x1u);
  // Sensor 1 becomes valid at 0.00 degrees, the value its place already holds.
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn("05 64 0E 00 00 03 90 01 00 00 03 00 00 00 00 00 47 CE"), "");
  ASSERT_EQ(dest.records.size(), 2u);
  EXPECT_EQ(dest.records[1].changed, 0x2u);
  EXPECT_EQ(dest.records[1].valid, 0x3u);
  EXPECT_DOUBLE_EQ(dest.records[1].values[1], 0.0);
  // Valid and unchanged from then on: nothing more.
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn("05 64 0E 00 00 03 90 01 00 00 03 00 00 00 00 00 47 CE"), "");
  EXPECT_EQ(dest.records.size(), 2u);
}

TEST_F(ms1218c_engine_test, a_link_failure_resets_the_record) {
  to_temperatures();
  EXPECT_EQ(turn(k_temps_mask1), "");
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(turn(), k_temperatures);
    EXPECT_EQ(turn(), "");
    EXPECT_EQ(result, xqKIT::xq_pass_unchanged) << i;
  }
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_EQ(ok.changes, "010");
  EXPECT_EQ(engine->record().changed, ms1218c::flags_all);
  EXPECT_DOUBLE_EQ(engine->record().values[0], 0.0);
  // After recovery every sensor is flagged again, the invalid one with the mask that says so.
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn(k_temps_mask1), "");
  ASSERT_EQ(dest.records.size(), 2u);
  EXPECT_EQ(dest.records[1].changed, ms1218c::flags_all);
  EXPECT_EQ(dest.records[1].valid, 0x1u);
  EXPECT_EQ(ok.changes, "0101");
}

TEST_F(ms1218c_engine_test, sensors_or_mask_beyond_the_data_fail_with_the_length_line) {
  // Six sensors and their mask need 4 + 12 + 1 = 17 data bytes; the answer announces 14.
  to_temperatures(k_count_6);
  EXPECT_EQ(turn(k_temps_both), "");
  EXPECT_TRUE(dest.records.empty());
  EXPECT_TRUE(logged("3: ошибка длины данных в кадре 14"));
  // 128 sensors can never fit a length byte: every answer fails the same way.
  to_temperatures(k_count_128);
  EXPECT_EQ(turn(k_temps_both), "");
  EXPECT_TRUE(dest.records.empty());
}

TEST_F(ms1218c_engine_test, the_valid_mask_must_lie_inside_the_data) {
  // Five sensors: values in data bytes 4..13, the mask in data byte 14. An answer of 14 data
  // bytes ends just before the mask, one of 15 carries it. The long answer comes first, so that
  // its mask byte is still in the data area when the short one arrives.
  const char* const count_5 = "05 64 0E 00 00 03 05 00 00 00 00 00 00 00 00 00 4E 3E";
  const char* const temps_15 =
      "05 64 0F 00 00 03 90 01 F0 FF 20 00 30 00 40 00 D2 A7 1F 91 FC";
  const char* const temps_14 = "05 64 0E 00 00 03 90 01 F0 FF 20 00 30 00 40 00 8A 2D";
  to_temperatures(count_5);
  EXPECT_EQ(turn(temps_15), "");
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_EQ(dest.records[0].valid, 0x1Fu);
  const double expected[5] = {25.0, -1.0, 2.0, 3.0, 4.0};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(dest.records[0].values[i], expected[i]) << i;
  EXPECT_EQ(engine->link().count(), 0u);
  EXPECT_EQ(turn(), k_temperatures);
  EXPECT_EQ(turn(temps_14), "");
  EXPECT_EQ(dest.records.size(), 1u);
  EXPECT_TRUE(logged("3: ошибка длины данных в кадре 14"));
  // Not a valid answer: the count stays at the request just sent.
  EXPECT_EQ(engine->link().count(), 1u);
}

TEST_F(ms1218c_engine_test, the_longest_answer_fits_behind_leading_noise) {
  // A port area of 256 bytes is not taken: the engine keeps its own, larger one.
  std::vector<uint8_t> small(256);
  std::vector<uint8_t> small_tx(256);
  to_temperatures();
  EXPECT_EQ(engine->set_frame_extras(small.data(), 256, small_tx.data(), 256), 1);
  EXPECT_GE(engine->recv_space(), static_cast<int>(block_frame::max_answer) + 16);
  // Two noise bytes and an answer of 255 data bytes (19 blocks, 297 bytes with the noise):
  // sensors 0 and 1 as above, the mask 03, zeros behind them. Every all-zero block and the
  // 3-byte last block carry the CRC 00 00.
  std::vector<uint8_t> frame =
      hex("00 00 05 64 FF 00 00 03 90 01 F0 FF 03 00 00 00 00 00 6A 21");
  frame.resize(frame.size() + 17 * 16 + 3 + 2, 0);
  ASSERT_EQ(frame.size(), 297u);
  std::memcpy(engine->recv_buf(), frame.data(), frame.size());
  EXPECT_EQ(engine->process(static_cast<int>(frame.size())), xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_DOUBLE_EQ(dest.records[0].values[0], 25.0);
}

TEST_F(ms1218c_engine_test, a_crc_error_before_the_count_leads_back_to_identification) {
  make();
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(turn(), k_count);
  EXPECT_EQ(turn("05 64 0E 00 00 03 02 00 00 00 00 00 00 00 00 00 7B 27"), "");
  EXPECT_TRUE(logged("3: ошибка CRC, блок 0, crc 7B27(принят) <> 7B26(расчитан)"));
  EXPECT_EQ(engine->state(), xqtm_ms1218c::st_temperatures);
  // No sensor count is known: the unit is identified again instead of asked for temperatures.
  EXPECT_EQ(turn(), k_identify);
  EXPECT_TRUE(dest.records.empty());
}

TEST_F(ms1218c_engine_test, a_crc_error_after_an_out_of_range_count_leads_back_to_identification) {
  make();
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(turn(), k_count);
  EXPECT_EQ(turn(k_count_129), "");
  EXPECT_EQ(turn(), k_identify);
  // The identification answer is garbled: the 129 sensors of before are no count to poll with.
  EXPECT_EQ(turn("05 64 0E 00 00 03 12 18 02 05 00 00 00 07 12 34 EF 36"), "");
  EXPECT_EQ(turn(), k_identify);
  EXPECT_EQ(turn(k_identity), "");
  EXPECT_EQ(turn(), k_count);
}

TEST_F(ms1218c_engine_test, an_answer_in_pieces) {
  to_temperatures();
  const std::vector<uint8_t> a = hex(k_temps_both);
  std::memcpy(engine->recv_buf(), a.data(), 7);
  EXPECT_EQ(engine->process(7), xqKIT::xq_pass_continue);
  std::memcpy(engine->recv_buf(), a.data() + 7, 10);
  EXPECT_EQ(engine->process(10), xqKIT::xq_pass_continue);
  EXPECT_TRUE(dest.records.empty());
  std::memcpy(engine->recv_buf(), a.data() + 17, 1);
  EXPECT_EQ(engine->process(1), xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.records.size(), 1u);
  // A wait that ends with a piece missing fails the exchange without an error line.
  EXPECT_EQ(turn(), k_temperatures);
  std::memcpy(engine->recv_buf(), a.data(), 10);
  EXPECT_EQ(engine->process(10), xqKIT::xq_pass_continue);
  EXPECT_EQ(engine->process(0), xqKIT::xq_pass_unchanged);
  EXPECT_FALSE(engine->awaiting());
}

}  // namespace
