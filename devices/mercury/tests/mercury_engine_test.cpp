// The Mercury meter coding and engine without the server: the CRC, the request table, BCD, the
// value decoders, the profile address walk, the energy periods and requests, the clock due test
// and the numeric password as functions; then whole exchanges of the engine with a scripted
// meter (requests and answers written out by hand, CRCs included) and a recording destination,
// on a test clock in UTC.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/common/modbus_crc.h"
#include "devices/mercury/mercury_coding.h"
#include "devices/mercury/xqtm_mercury.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"

using tm_test::hex;
using tm_test::to_hex;

namespace {

// ---- Frames of meter 1 --------------------------------------------------------------------------
const char* const k_test = "01 00 00 20";
const char* const k_ok = "01 00 00 20";             // status 0
const char* const k_status1 = "01 01 C1 E0";        // status 1, a short answer
const char* const k_status4 = "01 04 01 E3";        // status 4
const char* const k_status5 = "01 05 C0 23";        // channel not open
const char* const k_status80 = "01 80 01 80";       // status 0x80
const char* const k_open = "01 01 01 31 32 33 34 35 36 32 45";  // level 1, password "123456"
const char* const k_parameters = "01 08 01 E6 00";
// Serial 12 34 56 78, made 15.03.20, software 07.01.00, constant code 0 (5000 imp/kWh).
const char* const k_parameters_answer =
    "01 0C 22 38 4E 0F 03 14 07 01 00 00 00 00 00 00 00 EB A6";
// The same with constant code 6: no usable meter constant.
const char* const k_parameters_code6 =
    "01 0C 22 38 4E 0F 03 14 07 01 00 00 60 00 00 00 00 6B AE";
const char* const k_fixation = "01 03 08 21 36";
const char* const k_meter_time = "01 08 14 E0 8E 92";
// Meter times (second, minute, hour, weekday, day, month, year, spare).
const char* const k_time_exact = "01 00 00 12 00 15 03 26 00 EA 7E";   // 2026-03-15 12:00:00
const char* const k_time_plus5 = "01 05 00 12 00 15 03 26 00 2A 41";   // 12:00:05
const char* const k_time_plus20 = "01 20 00 12 00 15 03 26 00 E8 66";  // 12:00:20
const char* const k_time_plus10 = "01 10 00 12 00 15 03 26 00 EB 72";  // 12:00:10
const char* const k_time_plus9 = "01 09 00 12 00 15 03 26 00 2A 14";   // 12:00:09
const char* const k_time_minus5 = "01 55 59 11 00 15 03 26 00 E6 4B";  // 11:59:55
const char* const k_time_bad_digit = "01 5A 00 12 00 15 03 26 00 6F 3D";
const char* const k_time_feb31 = "01 00 00 12 00 31 02 26 00 B1 4E";
const char* const k_voltages = "01 08 14 10 8E D6";
const char* const k_voltages_answer = "01 00 D8 59 00 D8 59 00 D8 59 4C 88";  // 230.00 x 3
const char* const k_correction = "01 03 0D 00 00 12 C7 6B";                 // 12:00:00
const char* const k_setting_march = "01 03 0C 00 00 12 00 15 03 26 00 4A 09";  // Sunday, winter
const char* const k_setting_july = "01 03 0C 00 00 12 03 15 07 26 01 8E 08";   // Wed., summer
const char* const k_energy_day = "01 05 05 00 12 89";           // kind 1, tariff 0
const char* const k_energy_prev_day_start = "01 06 20 06 FB 10 20 F7";  // kind 3, tariff 0
const char* const k_energy_day_start = "01 06 20 06 A6 10 18 67";
// A+ 104.8615, A- 0, R+ 0.0005, R- FF FF FF FF (0).
const char* const k_energy_answer =
    "01 10 00 27 00 00 00 00 00 00 00 05 00 FF FF FF FF 0A CA";
const char* const k_last_profile = "01 08 13 66 0D";
// Last record 0x0100, 2026-03-15 12:00, period 30 min; the memory has not wrapped.
const char* const k_last_0100 = "01 01 00 00 12 00 15 03 26 1E 41 44";
const char* const k_last_0100_period0 = "01 01 00 00 12 00 15 03 26 00 C1 4C";
const char* const k_last_0100_bad_month = "01 01 00 00 12 00 15 13 26 1E 40 81";
const char* const k_last_1000 = "01 10 00 00 12 00 15 03 26 1E 81 14";
const char* const k_profile_00f0 = "01 06 30 00 F0 0F 82 CE";
const char* const k_profile_0100 = "01 06 30 01 00 0F 97 0E";
// 2026-03-15 11:30, period 30: raw 100, FFFF, 5000, 0.
const char* const k_profile_1130 = "01 00 11 30 15 03 26 1E 64 00 FF FF 88 13 00 00 50 46";
// 2026-03-15 12:00, period 30: raw 10, 0, 0, 0.
const char* const k_profile_1200 = "01 00 12 00 15 03 26 1E 0A 00 00 00 00 00 00 00 4F 6F";
const char* const k_profile_period0 = "01 00 12 00 15 03 26 00 0A 00 00 00 00 00 00 00 CE CF";
const char* const k_profile_bad_minute =
    "01 00 12 61 15 03 26 1E 0A 00 00 00 00 00 00 00 CC 4E";

int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  return xqKIT::xq_ms_build(y, mo, d, h, mi, s, 0);
}

// ---- Coding ------------------------------------------------------------------------------------

TEST(mercury_coding, crc_and_frames) {
  const char* text = "123456789";
  EXPECT_EQ(tm_modbus::modbus_crc16(reinterpret_cast<const uint8_t*>(text), 9), 0x4B37);

  uint8_t out[16];
  const uint8_t test_cmd[] = {0x00};
  ASSERT_EQ(mercury_frame(out, sizeof out, 1, test_cmd, 1), 4u);
  EXPECT_EQ(to_hex(out, 4), k_test);
  const uint8_t voltages[] = {0x08, 0x14, 0x10};
  ASSERT_EQ(mercury_frame(out, sizeof out, 1, voltages, 3), 6u);
  EXPECT_EQ(to_hex(out, 6), k_voltages);
  EXPECT_EQ(mercury_crc_received(out, 4), 0xD68E);
  // No room: nothing is written.
  EXPECT_EQ(mercury_frame(out, 5, 1, voltages, 3), 0u);
}

TEST(mercury_coding, request_table_rows_fit_their_answers) {
  int next_meri = 0;
  for (const mercury_request_row& row : mercury_request_table) {
    EXPECT_EQ(row.code, 0x14);
    EXPECT_EQ(row.first, next_meri) << std::hex << int(row.bwri);
    EXPECT_EQ(row.length, 1 + row.count * row.width + 2) << std::hex << int(row.bwri);
    next_meri = row.first + row.count;
  }
  EXPECT_EQ(next_meri, mercury::meri_dtime);
  ASSERT_NE(mercury_meri_request(13), nullptr);
  EXPECT_EQ(mercury_meri_request(13)->bwri, 0x10);
  EXPECT_EQ(mercury_meri_request(49)->bwri, 0xF4);
  EXPECT_EQ(mercury_meri_request(50), nullptr);
  EXPECT_EQ(mercury_meri_request(-1), nullptr);
  EXPECT_STREQ(mercury_value_names[18], "cosF");
  EXPECT_STREQ(mercury_value_names[50], "dTime");
  EXPECT_STREQ(mercury_energy_kind_texts[2], "на начало месяца");
}

TEST(mercury_coding, status_texts) {
  const struct {
    uint8_t status;
    const char* text;
  } cases[] = {
      {0, "0 успешно"},
      {1, "1 Недопустимая команда или параметр"},
      {2, "2 Внутренняя ошибка счетчика"},
      {3, "3 Не достаточен уровень доступа для удовлетворения запроса"},
      {4, "4 Внутренние часы счетчика уже корректировались в течение текущих суток"},
      {5, "5 Не открыт канал связи"},
      {7, "0x07 НЕИЗВЕСТНЫЙ код ответа"},
      {0x80, "0x800 успешно"},
      {0xFF, "0xFF НЕИЗВЕСТНЫЙ код ответа"},
  };
  for (const auto& c : cases) EXPECT_EQ(mercury_status_text(c.status), c.text) << int(c.status);
}

TEST(mercury_coding, value_decoders) {
  const mercury_request_row& power = mercury_request_table[0];     // 4 bytes, sign 0x80, /100
  const mercury_request_row& reactive = mercury_request_table[1];  // 4 bytes, sign 0x40
  const mercury_request_row& voltage = mercury_request_table[3];   // 3 bytes, unsigned, /100
  const mercury_request_row& cosf = mercury_request_table[5];      // 3 bytes, sign 0x80, /1000
  const mercury_request_row& cf = mercury_request_table[8];        // 2 bytes, /100
  const mercury_request_row& temp = mercury_request_table[9];      // 2 bytes, /1
  const mercury_request_row& apparent = *mercury_meri_request(8);    // 0x08: 4 bytes, unsigned
  const mercury_request_row& current = *mercury_meri_request(15);    // 0x20: 3 bytes, /1000
  const mercury_request_row& frequency = *mercury_meri_request(22);  // 0x40: 3 bytes, /100
  const mercury_request_row& angle = *mercury_meri_request(23);      // 0x50: 3 bytes, /100
  const mercury_request_row& total = *mercury_meri_request(30);      // 0xF0: 4 bytes, /1000
  const mercury_request_row& tariff4 = *mercury_meri_request(46);    // 0xF4: 4 bytes, /1000
  mercury_request_row signed100 = voltage;
  signed100.sign_mask = 0x80;
  const struct {
    const char* bytes;
    const mercury_request_row* row;
    double value;
  } cases[] = {
      {"00 D8 59", &voltage, 230.00},
      {"80 D8 59", &signed100, -230.00},
      {"40 D8 59", &signed100, 230.00},  // bit 6 is not part of the value
      {"40 00 00", &voltage, 0x400000 / 100.0},              // unsigned rows keep every bit
      {"80 E8 03", &cosf, -1.0},
      {"FF FF FF FF", &power, 0.0},
      {"01 80 02 03", &power, -0x010302 / 100.0},
      {"01 40 02 03", &power, 0x010302 / 100.0},    // bit 6 of B1 masked off
      {"01 40 02 03", &reactive, -0x010302 / 100.0},
      {"00 3F FF FF", &power, 0x3F00FFFF / 100.0},
      {"12 34", &cf, 0x1234 / 100.0},
      {"00 1B", &temp, 27.0},
      {"01 80 02 03", &apparent, 0x010302 / 100.0},  // no sign: B1's top bits are dropped
      {"00 E8 03", &current, 1.0},
      {"80 E8 03", &current, 0x8003E8 / 1000.0},  // unsigned: B0 keeps every bit
      {"00 88 13", &frequency, 50.0},
      {"00 10 27", &angle, 100.0},
      {"00 00 E8 03", &total, 1.0},
      {"00 80 E8 03", &total, 1.0},  // no sign: B1's top bits are dropped
      {"02 00 E8 03", &tariff4, 0x0203E8 / 1000.0},
      {"FF FF FF FF", &tariff4, 0.0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> b = hex(c.bytes);
    EXPECT_DOUBLE_EQ(mercury_row_value(b.data(), *c.row), c.value) << c.bytes;
  }
  // A row of three 2-byte values: B0 B1, B2 B3, B4 B5.
  const std::vector<uint8_t> three = hex("01 02 03 04 05 06");
  EXPECT_EQ(mercury_raw2(three.data()), 0x0102);
  EXPECT_EQ(mercury_raw2(three.data() + 2), 0x0304);
  EXPECT_EQ(mercury_raw2(three.data() + 4), 0x0506);

  const struct {
    const char* bytes;
    double value;
  } energies[] = {
      {"FF FF FF FF", 0.0},
      {"10 00 27 00", 104.8615},
      {"00 80 00 00", 2147483648.0 / 10000},  // unsigned: the top bit counts
      {"FF FF FF FE", static_cast<double>(0xFFFFFEFFu) / 10000},
  };
  for (const auto& c : energies) {
    EXPECT_DOUBLE_EQ(mercury_energy_value(hex(c.bytes).data()), c.value) << c.bytes;
  }
  // Profile: (60 div period) x raw / (2 x constant); FFFF is 0.
  EXPECT_DOUBLE_EQ(mercury_profile_value(hex("64 00").data(), 30, 5000), 0.02);
  EXPECT_DOUBLE_EQ(mercury_profile_value(hex("88 13").data(), 30, 5000), 1.0);
  EXPECT_DOUBLE_EQ(mercury_profile_value(hex("FF FF").data(), 30, 5000), 0.0);
  EXPECT_DOUBLE_EQ(mercury_profile_value(hex("88 13").data(), 60, 1250), 2.0);

  const uint32_t constants[] = {5000, 25000, 1250, 500, 1000, 250, 0, 0};
  for (int code = 0; code < 8; ++code) {
    EXPECT_EQ(mercury_meter_constant(static_cast<uint8_t>(code << 4 | 0x0F)), constants[code]);
  }
}

TEST(mercury_coding, bcd_fields_and_times) {
  tm_test::tz_scope tz("UTC0");
  int v = -1;
  EXPECT_TRUE(mercury_bcd(0x59, 0, 59, v));
  EXPECT_EQ(v, 59);
  v = -1;
  EXPECT_FALSE(mercury_bcd(0x5A, 0, 99, v));
  EXPECT_FALSE(mercury_bcd(0xA0, 0, 99, v));
  EXPECT_FALSE(mercury_bcd(0x60, 0, 59, v));
  EXPECT_FALSE(mercury_bcd(0x00, 1, 12, v));
  EXPECT_EQ(v, -1);

  const struct {
    uint8_t y, mo, d, h, mi, s;
    bool ok;
  } cases[] = {
      {0x26, 0x03, 0x15, 0x12, 0x00, 0x05, true},  {0x24, 0x02, 0x29, 0x00, 0x00, 0x00, true},
      {0x25, 0x02, 0x29, 0x00, 0x00, 0x00, false}, {0x26, 0x04, 0x31, 0x00, 0x00, 0x00, false},
      {0x26, 0x13, 0x01, 0x00, 0x00, 0x00, false}, {0x26, 0x00, 0x01, 0x00, 0x00, 0x00, false},
      {0x26, 0x01, 0x00, 0x00, 0x00, 0x00, false}, {0x26, 0x01, 0x01, 0x24, 0x00, 0x00, false},
      {0x26, 0x01, 0x01, 0x23, 0x60, 0x00, false}, {0x26, 0x01, 0x01, 0x23, 0x59, 0x60, false},
      {0x2F, 0x01, 0x01, 0x00, 0x00, 0x00, false}, {0x99, 0x12, 0x31, 0x23, 0x59, 0x59, true},
  };
  for (const auto& c : cases) {
    int64_t t = -7;
    EXPECT_EQ(mercury_bcd_time(c.y, c.mo, c.d, c.h, c.mi, c.s, t), c.ok)
        << std::hex << int(c.y) << " " << int(c.mo) << " " << int(c.d);
    if (!c.ok) {
      EXPECT_EQ(t, -7);
    }
  }
  int64_t t = 0;
  ASSERT_TRUE(mercury_bcd_time(0x26, 0x03, 0x15, 0x12, 0x00, 0x05, t));
  EXPECT_EQ(t, utc(2026, 3, 15, 12, 0, 5));

  // The meter's clock is the zone's local time with its daylight saving.
  tm_test::tz_scope cet("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    uint8_t y, mo, d, h;
    int64_t ms;
  } local[] = {
      {0x26, 0x03, 0x15, 0x12, utc(2026, 3, 15, 11, 0, 0)},  // winter: UTC+1
      {0x26, 0x07, 0x15, 0x12, utc(2026, 7, 15, 10, 0, 0)},  // summer: UTC+2
      {0x26, 0x03, 0x29, 0x12, utc(2026, 3, 29, 10, 0, 0)},  // the spring change day
      {0x26, 0x10, 0x25, 0x12, utc(2026, 10, 25, 11, 0, 0)},  // the autumn change day
  };
  for (const auto& c : local) {
    t = 0;
    ASSERT_TRUE(mercury_bcd_time(c.y, c.mo, c.d, c.h, 0x00, 0x00, t));
    EXPECT_EQ(t, c.ms) << std::hex << int(c.mo) << " " << int(c.d);
  }
}

TEST(mercury_coding, profile_address_walk) {
  const struct {
    uint16_t last;
    int n;
    bool wrapped;
    uint16_t first;
  } cases[] = {
      {0x0100, 10, false, 0x0070}, {0x0100, 10, true, 0x0070}, {0x0050, 10, true, 0xFEC0},
      {0x0050, 10, false, 0x0010}, {0x0090, 10, false, 0x0010},  // exactly 0 is not above 0
      {0x0100, 1, false, 0x0100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mercury_profile_first(c.last, c.n, c.wrapped), c.first)
        << std::hex << c.last << " " << std::dec << c.n;
  }
  EXPECT_EQ(mercury_profile_next(0x0070), 0x0080);
  EXPECT_EQ(mercury_profile_next(0xFEE0), 0xFEF0);
  EXPECT_EQ(mercury_profile_next(0xFEF0), 0x0010);
  EXPECT_EQ(mercury_profile_per_pass, 48);
}

TEST(mercury_coding, energy_periods_and_requests) {
  tm_test::tz_scope tz("UTC0");
  const int64_t now = utc(2026, 3, 15, 12, 0, 0);
  const struct {
    int kind, counter;
    int64_t start;
    int month;
  } cases[] = {
      {0, 0, utc(2025, 4, 1, 0, 0, 0), 4},   {0, 10, utc(2026, 2, 1, 0, 0, 0), 2},
      {2, 0, utc(2025, 4, 1, 0, 0, 0), 4},   {2, 11, utc(2026, 3, 1, 0, 0, 0), 3},
      {1, 0, utc(2026, 3, 14, 0, 0, 0), 0},  {3, 0, utc(2026, 3, 14, 0, 0, 0), 0},
      {3, 1, utc(2026, 3, 15, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    int month = -1;
    EXPECT_EQ(mercury_energy_start(c.kind, c.counter, now, month), c.start)
        << c.kind << "/" << c.counter;
    EXPECT_EQ(month, c.month) << c.kind << "/" << c.counter;
  }
  {
    // The days around the daylight-saving changes last 23 and 25 hours: the previous day's
    // start is still that day's local midnight.
    tm_test::tz_scope cet("CET-1CEST,M3.5.0,M10.5.0/3");
    const struct {
      int64_t now;
      int kind, counter;
      int64_t start;
    } dst[] = {
        // The day after the spring change (2026-03-29, 23 hours).
        {utc(2026, 3, 30, 10, 0, 0), 1, 0, utc(2026, 3, 28, 23, 0, 0)},  // 29th 00:00 CET
        {utc(2026, 3, 30, 10, 0, 0), 3, 0, utc(2026, 3, 28, 23, 0, 0)},
        {utc(2026, 3, 30, 10, 0, 0), 3, 1, utc(2026, 3, 29, 22, 0, 0)},  // 30th 00:00 CEST
        // The spring change day itself.
        {utc(2026, 3, 29, 10, 0, 0), 1, 0, utc(2026, 3, 27, 23, 0, 0)},
        {utc(2026, 3, 29, 10, 0, 0), 3, 1, utc(2026, 3, 28, 23, 0, 0)},
        // The day after the autumn change (2026-10-25, 25 hours).
        {utc(2026, 10, 26, 11, 0, 0), 1, 0, utc(2026, 10, 24, 22, 0, 0)},  // 25th 00:00 CEST
        {utc(2026, 10, 26, 11, 0, 0), 3, 0, utc(2026, 10, 24, 22, 0, 0)},
        {utc(2026, 10, 26, 11, 0, 0), 3, 1, utc(2026, 10, 25, 23, 0, 0)},  // 26th 00:00 CET
        // The autumn change day itself.
        {utc(2026, 10, 25, 11, 0, 0), 1, 0, utc(2026, 10, 23, 22, 0, 0)},
    };
    for (const auto& c : dst) {
      int month = -1;
      EXPECT_EQ(mercury_energy_start(c.kind, c.counter, c.now, month), c.start)
          << c.now << " " << c.kind << "/" << c.counter;
      EXPECT_EQ(month, 0);
    }
  }
  EXPECT_EQ(mercury_energy_periods(0), 11);
  EXPECT_EQ(mercury_energy_periods(1), 1);
  EXPECT_EQ(mercury_energy_periods(2), 12);
  EXPECT_EQ(mercury_energy_periods(3), 2);

  const struct {
    int kind, tariff, month, counter;
    const char* frame;
  } requests[] = {
      {0, 2, 3, 10, "01 05 33 02 84 E8"},
      {2, 1, 3, 11, "01 06 20 03 65 10 58 96"},
      {1, 0, 0, 0, k_energy_day},
      {3, 0, 0, 0, k_energy_prev_day_start},
      {3, 0, 0, 1, k_energy_day_start},
  };
  for (const auto& r : requests) {
    uint8_t cmd[8];
    const size_t n = mercury_energy_request(cmd, r.kind, r.tariff, r.month, r.counter);
    uint8_t frame[16];
    const size_t len = mercury_frame(frame, sizeof frame, 1, cmd, n);
    EXPECT_EQ(to_hex(frame, len), r.frame);
  }
  EXPECT_EQ(mercury_energy_address(2, 1, 3, 0), 0x0365);
  EXPECT_EQ(mercury_energy_address(2, 0, 1, 0), 0x02AA);
  EXPECT_EQ(mercury_energy_address(3, 2, 0, 0), 0x06FB + 0x22);
  EXPECT_EQ(mercury_energy_address(3, 4, 0, 1), 0x06A6 + 0x44);
}

TEST(mercury_coding, clock_due) {
  const int64_t hour = 3600000000000LL;
  const struct {
    uint8_t mode;
    bool at_start;
    int64_t now, last;
    bool due;
  } cases[] = {
      {0, true, 10 * hour, 0, false},      {1, true, 10 * hour, 0, true},
      {2, true, 10 * hour, 0, true},       {1, false, 10 * hour, 0, false},
      {1, true, hour, 0, false},           {1, true, hour + 1, 0, true},
      {1, true, 5 * hour, 4 * hour, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mercury_clock_due(c.mode, c.at_start, c.now, c.last, hour), c.due)
        << int(c.mode) << " " << c.at_start << " " << c.now;
  }
}

TEST(mercury_coding, numeric_password) {
  const struct {
    uint64_t number;
    const char* bytes;
  } cases[] = {
      {0x010101010101ULL, "01 01 01 01 01 01"},
      {123456, "00 00 00 01 E2 40"},
      {0x1122334455667788ULL, "33 44 55 66 77 88"},
      {0, "00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    uint8_t out[6];
    mercury_password_from_number(c.number, out);
    EXPECT_EQ(to_hex(out, 6), c.bytes);
  }
}

// ---- Engine ------------------------------------------------------------------------------------

class recording_destination : public xqtm_mercury_destination {
 public:
  void put_instant(const xqtm_mercury_record& r) override { instant.push_back(r); }
  void put_profile(const xqtm_mercury_record& r) override { profile.push_back(r); }
  void put_energy(const xqtm_mercury_record& r) override { energy.push_back(r); }
  int64_t archive_stamp() override {
    ++stamp_asks;
    return stamp;
  }
  std::vector<xqtm_mercury_record> instant, profile, energy;
  int64_t stamp = 0;
  int stamp_asks = 0;
};

class recording_ok : public xqKIT::xqtm_OK {
 public:
  void set_ok(bool ok) override {
    state = ok;
    changes.push_back(ok);
  }
  bool is_ok() override { return state; }
  bool state = false;
  std::vector<bool> changes;
};

const int64_t k_now = xqKIT::xq_ms_build(2026, 3, 15, 12, 0, 0, 0);
const int64_t k_hour_ns = 3600000000000LL;

class mercury_engine_test : public ::testing::Test {
 protected:
  mercury_engine_test() : clock(k_now, 1000 * k_hour_ns) {
    log.open(dir.file("meter.log"), 10000000, 0);
    param.address = 1;
    param.ok = &ok;
    param.log = &log;
    param.dump_level = 3;
    param.timeout_ms = 150;
    param.clock_period_ns = k_hour_ns;
    param.access_level = 1;
    std::memcpy(param.password, "123456", 6);
    // "MerTI" for Ua, Ub, Uc and dTime at list positions 0..3.
    param.requests[0x10] = *mercury_meri_request(12);
    param.meri_place[12] = 0;
    param.meri_place[13] = 1;
    param.meri_place[14] = 2;
    param.meri_place[mercury::meri_dtime] = 3;
  }
  ~mercury_engine_test() override {
    engine.reset();
    log.close();
  }

  void make() { engine.reset(new xqtm_mercury(param, dest)); }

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
  // From creation up to the first instant request (the meter time answered with meter_time).
  void open_exchange(const char* parameters = k_parameters_answer,
                     const char* meter_time = k_time_exact) {
    ASSERT_EQ(turn(), k_test);
    ASSERT_EQ(turn(k_ok), k_open);
    ASSERT_EQ(turn(k_ok), k_parameters);
    ASSERT_EQ(turn(parameters), k_fixation);
    ASSERT_EQ(turn(k_ok), k_meter_time);
    ASSERT_EQ(turn(meter_time), k_voltages);
  }
  std::string log_text() { return tm_test::read_file(dir.file("meter.log")); }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

  tm_test::tz_scope tz{"UTC0"};
  tm_test::test_clock clock;
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  recording_ok ok;
  recording_destination dest;
  xqtm_mercury_param param;
  std::unique_ptr<xqtm_mercury> engine;
  int result = 0;
};

TEST_F(mercury_engine_test, opening_and_instant_cycle) {
  make();
  EXPECT_EQ(engine->timeout_ms(), 100);
  open_exchange(k_parameters_answer, k_time_plus5);
  EXPECT_EQ(engine->meter_constant(), 5000u);
  EXPECT_EQ(ok.changes, std::vector<bool>({true}));
  EXPECT_EQ(engine->expected(), 12);

  // The last row's answer ends the pass: the values go over, nothing is sent in this turn.
  clock.advance_ms(300);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.instant.size(), 1u);
  const xqtm_mercury_record& r = dest.instant[0];
  EXPECT_DOUBLE_EQ(r.values[0], 230.0);
  EXPECT_DOUBLE_EQ(r.values[1], 230.0);
  EXPECT_DOUBLE_EQ(r.values[2], 230.0);
  EXPECT_DOUBLE_EQ(r.values[3], 5000.0);  // meter 5 s ahead
  EXPECT_EQ(r.fresh, 0x0Fu);
  EXPECT_EQ(r.time, k_now + 5000);  // close enough: the meter's fixation time
  EXPECT_TRUE(dest.energy.empty());
  EXPECT_TRUE(dest.profile.empty());

  // No energies, no profile: fixation, meter time and the instant values again.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_plus5), k_voltages);
  EXPECT_EQ(dest.instant.size(), 1u);

  const std::string text = log_text();
  EXPECT_NE(text.find("1: тест канала: 0 успешно"), std::string::npos) << text;
  EXPECT_NE(text.find("1: открытие канала: 0 успешно"), std::string::npos);
  EXPECT_NE(text.find("1: sn: 12345678, дата выпуска 15.03.20, версия ПО 07.01.00, 5000 Имп/кВтч"),
            std::string::npos);
  EXPECT_NE(text.find("8:01 параметpы прибора"), std::string::npos);
  EXPECT_NE(text.find("8:14 время фиксации, BWRI e0"), std::string::npos);
  EXPECT_NE(text.find("8:14:10 запрос данных Ua Ub Uc"), std::string::npos);
  EXPECT_NE(text.find("1:  Ua:230.000 Ub:230.000 Uc:230.000"), std::string::npos);
  EXPECT_NE(text.find("дата принял 26.03.15 12:00:05, распознал 2026.03.15 12:00:05"),
            std::string::npos);
  EXPECT_NE(text.find("01 08 14 10 8E D6"), std::string::npos);
}

TEST_F(mercury_engine_test, password_never_logged) {
  make();
  open_exchange();
  const std::string text = log_text();
  EXPECT_EQ(text.find("31 32 33 34 35 36"), std::string::npos) << text;
  EXPECT_EQ(text.find("32 45"), std::string::npos) << text;  // nor its check sum
  EXPECT_NE(text.find("01 01 01 ** ** ** ** ** ** ** **"), std::string::npos) << text;
  EXPECT_NE(text.find("1: открытие канала, уровень доступа 1"), std::string::npos) << text;
}

// The transport's own dump of the open request gets the password and check sum masked; other
// requests and the bytes sent stay as they are.
TEST_F(mercury_engine_test, transport_dump_of_the_open_request_is_masked) {
  make();
  EXPECT_EQ(turn(), k_test);
  std::vector<uint8_t> copy = hex(k_test);
  engine->mask_dump(copy.data(), static_cast<int>(copy.size()));
  EXPECT_EQ(to_hex(copy.data(), copy.size()), k_test);

  const std::vector<uint8_t> b = hex(k_ok);
  std::memcpy(engine->recv_buf(), b.data(), b.size());
  engine->process(static_cast<int>(b.size()));
  ASSERT_EQ(to_hex(engine->send_buf(), static_cast<size_t>(engine->send_len())), k_open);
  copy.assign(engine->send_buf(), engine->send_buf() + engine->send_len());
  engine->mask_dump(copy.data(), static_cast<int>(copy.size()));
  EXPECT_EQ(to_hex(copy.data(), copy.size()), "01 01 01 2A 2A 2A 2A 2A 2A 2A 2A");
  EXPECT_EQ(to_hex(engine->send_buf(), static_cast<size_t>(engine->send_len())), k_open);
  engine->sent();

  EXPECT_EQ(turn(k_ok), k_parameters);
  copy = hex(k_parameters);
  engine->mask_dump(copy.data(), static_cast<int>(copy.size()));
  EXPECT_EQ(to_hex(copy.data(), copy.size()), k_parameters);
}

TEST_F(mercury_engine_test, test_status_0x80_is_success_and_failures_restart) {
  make();
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_status80), k_open);
  EXPECT_TRUE(logged("1: тест канала: 0x800 успешно"));
  // A failed open (full-length answer with status 4): a turn without a request, then test.
  EXPECT_EQ(turn(k_status4), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  EXPECT_EQ(engine->state(), xqtm_mercury::st_test);
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  EXPECT_EQ(turn(k_parameters_answer), k_fixation);
  EXPECT_EQ(turn("01 02 81 E1"), "");  // failed fixation: restart
  EXPECT_EQ(turn(), k_test);
}

TEST_F(mercury_engine_test, crc_error_restarts_at_test) {
  make();
  open_exchange();
  EXPECT_EQ(turn("01 00 D8 59 00 D8 59 00 D8 59 4C 89"), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  EXPECT_TRUE(logged("ошибка CRC, crc 894C(принят) <> 884C(расчитан)")) << log_text();
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(result, xqKIT::xq_pass_unchanged);
  EXPECT_EQ(turn(), k_test);
  EXPECT_TRUE(dest.instant.empty());
  // The instant pass begins again with the new fixation: its first row is asked again.
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  EXPECT_EQ(turn(k_parameters_answer), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_TRUE(dest.instant.empty());
}

// A restart in the middle of a pass: the places answered before it are not handed over with
// the next fixation's time.
TEST_F(mercury_engine_test, restart_mid_pass_drops_the_earlier_places) {
  param.requests[0x70] = *mercury_meri_request(29);  // "t", 2 bytes
  param.meri_place[29] = 4;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "01 08 14 70 8E FE");
  EXPECT_EQ(turn("01 00 1B 60 0C"), "");  // CRC error
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  EXPECT_EQ(turn(k_parameters_answer), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(), "");  // the voltages are lost this time
  EXPECT_EQ(turn(), "01 08 14 70 8E FE");
  EXPECT_EQ(turn("01 00 1B 60 0B"), "");
  ASSERT_EQ(dest.instant.size(), 1u);
  EXPECT_EQ(dest.instant[0].fresh, 1u << 3 | 1u << 4);  // "dTime" and "t" only
}

TEST_F(mercury_engine_test, status_5_reopens_the_channel) {
  make();
  open_exchange();
  // Fewer bytes than expected: gathered until the wait ends, then taken as a short answer.
  EXPECT_EQ(turn(k_status5), "");
  EXPECT_EQ(turn(), k_open);
  EXPECT_TRUE(logged("ответ - 5 Не открыт канал связи. Принято 4, ожидается 12 байт"))
      << log_text();
  EXPECT_EQ(turn(k_ok), k_parameters);
  // The instant pass begins again after the reopen.
  EXPECT_EQ(turn(k_parameters_answer), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_TRUE(dest.instant.empty());
}

// A pass that ends after a valid answer with nothing to send lets the next request go at once;
// after a lost or garbled answer the wait stays, so that a late rest of a frame drains first.
TEST_F(mercury_engine_test, a_pass_end_after_an_answer_polls_at_once) {
  make();
  open_exchange();
  const int answer_wait = 6 * 20 + 150;  // six request bytes at 20 ms, then "mbtin"
  EXPECT_EQ(engine->timeout_ms(), answer_wait);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(engine->timeout_ms(), 0);
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(engine->timeout_ms(), 5 * 20 + 150);

  // An answer gathered in pieces ends the pass the same way.
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn("01 00 D8 59 00 D8"), "");
  EXPECT_EQ(turn("59 00 D8 59 4C 88"), "");
  EXPECT_EQ(dest.instant.size(), 2u);
  EXPECT_EQ(engine->timeout_ms(), 0);

  // A lost answer: the pass ends in the next turn with the answer wait kept.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(dest.instant.size(), 3u);
  EXPECT_EQ(engine->timeout_ms(), answer_wait);

  // A CRC error: the two turns without a request keep it too.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn("01 00 D8 59 00 D8 59 00 D8 59 4C 89"), "");
  EXPECT_EQ(engine->timeout_ms(), answer_wait);
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(engine->timeout_ms(), answer_wait);
  EXPECT_EQ(turn(), k_test);

  // A failed test status restarts without a request: the wait stays as well.
  EXPECT_EQ(turn("01 02 81 E1"), "");
  EXPECT_EQ(engine->timeout_ms(), 4 * 20 + 150);
}

TEST_F(mercury_engine_test, pieces_long_answers_and_time_outs) {
  make();
  engine->set_speed(9600);
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(engine->timeout_ms(), static_cast<int>(4 * (10000.0 / 9600 + 1) + 150));
  // Nothing within the wait: no answer, the same request follows.
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_TRUE(logged("истек таймаут ожидания ответа"));
  EXPECT_EQ(turn(), k_test);
  // A fragment of fewer than 4 bytes when the wait ends is no answer either.
  EXPECT_EQ(turn("01 00"), "");
  EXPECT_EQ(result, xqKIT::xq_pass_continue);
  EXPECT_EQ(engine->timeout_ms(), static_cast<int>(18 * (10000.0 / 9600 + 1)));
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_EQ(turn(), k_test);
  // Pieces are gathered; bytes beyond the expected length are ignored.
  EXPECT_EQ(turn("01"), "");
  EXPECT_EQ(engine->received(), 1);
  EXPECT_EQ(turn("00 00 20 77 77"), k_open);
  EXPECT_EQ(engine->state(), xqtm_mercury::st_open);
}

TEST_F(mercury_engine_test, wrong_address_is_not_decoded) {
  make();
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn("02 00 00 D0"), k_test);
  EXPECT_TRUE(logged("неверный адрес устройства 2"));
  EXPECT_EQ(engine->state(), xqtm_mercury::st_test);
}

TEST_F(mercury_engine_test, link_follows_unanswered_requests) {
  make();
  // Answers keep arriving, none valid: the eighth request without a valid answer takes the link
  // down.
  std::string request = turn();
  for (int i = 1; i <= 7; ++i) {
    ASSERT_EQ(request, k_test);
    request = turn("02 00 00 D0");
    EXPECT_TRUE(engine->link()) << i;
  }
  ASSERT_EQ(request, k_test);
  EXPECT_EQ(turn("02 00 00 D0"), "");
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_FALSE(engine->link());
  EXPECT_EQ(ok.changes, std::vector<bool>({true, false}));
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);  // a valid answer: up again
  EXPECT_EQ(ok.changes, std::vector<bool>({true, false, true}));
  engine.reset();
  EXPECT_EQ(ok.changes, std::vector<bool>({true, false, true, false}));
}

TEST_F(mercury_engine_test, meter_time_cases) {
  const struct {
    const char* answer;
    bool dtime;
    double diff;
    int64_t time;
  } cases[] = {
      {k_time_plus5, true, 5000, k_now + 5000},
      {k_time_plus20, true, 20000, k_now},  // 10 s or more ahead: the server's time stays
      {k_time_plus10, true, 10000, k_now},
      {k_time_plus9, true, 9000, k_now + 9000},
      {k_time_minus5, true, -5000, k_now - 5000},
      {k_time_exact, true, 0, k_now},
      {k_time_bad_digit, false, 0, k_now},  // unusable: no "dTime", the server's time
      {k_time_feb31, false, 0, k_now},
  };
  for (const auto& c : cases) {
    dest.instant.clear();
    make();
    open_exchange(k_parameters_answer, c.answer);
    turn(k_voltages_answer);
    ASSERT_EQ(dest.instant.size(), 1u) << c.answer;
    const xqtm_mercury_record& r = dest.instant[0];
    EXPECT_EQ(r.is_fresh(3), c.dtime) << c.answer;
    if (c.dtime) {
      EXPECT_DOUBLE_EQ(r.values[3], c.diff) << c.answer;
    }
    EXPECT_EQ(r.time, c.time) << c.answer;
    EXPECT_TRUE(r.is_fresh(0) && r.is_fresh(1) && r.is_fresh(2));
  }
}

TEST_F(mercury_engine_test, short_answers_move_the_cycle_on) {
  // Parameters: the cycle goes on with fixation; no meter constant.
  make();
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  EXPECT_EQ(turn(k_status1), "");
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_TRUE(logged("ответ - 1 Недопустимая команда или параметр. Принято 4, ожидается 19 байт"))
      << log_text();
  EXPECT_EQ(engine->meter_constant(), 0u);
  // Meter time: the instant values follow, with the server's time and no "dTime".
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_status1), "");
  EXPECT_EQ(turn(), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  ASSERT_EQ(dest.instant.size(), 1u);
  EXPECT_EQ(dest.instant[0].time, k_now);
  EXPECT_FALSE(dest.instant[0].is_fresh(3));
  // Instant: the answer is dropped, the walk has moved on.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_status1), "");
  EXPECT_EQ(turn(), "");
  ASSERT_EQ(dest.instant.size(), 2u);
  EXPECT_EQ(dest.instant[1].fresh, 1u << 3);  // only "dTime" was answered in this pass
}

TEST_F(mercury_engine_test, clock_correction_and_setting) {
  param.clock_mode = 1;
  make();
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  // Due at the first fixation; the status (4: already corrected today) is only logged.
  EXPECT_EQ(turn(k_parameters_answer), k_correction);
  EXPECT_TRUE(logged("3:0d коррекция времени, 12:00:00")) << log_text();
  EXPECT_EQ(turn(k_status4), k_fixation);
  EXPECT_TRUE(logged("1: коррекция времени: 4 Внутренние часы"));
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  // Not due again before the period.
  clock.advance_ms(3599000);
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  clock.advance_ms(2000);
  clock.set_ms(k_now + 2 * 3600000);
  EXPECT_EQ(turn(), "01 03 0D 00 00 14 47 69");
  // A lost correction answer restarts the exchange.
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(turn(), k_test);
}

TEST_F(mercury_engine_test, clock_setting_sends_the_daylight_saving_flag) {
  param.clock_mode = 2;
  make();
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  EXPECT_EQ(turn(k_parameters_answer), k_setting_march);
  EXPECT_TRUE(logged("3:0c установка времени, (0) 26.03.15 12:00:00 (зима)")) << log_text();
  EXPECT_EQ(turn(k_ok), k_fixation);
  engine.reset();

  // Central European summer time: 10:00 UTC is 12:00 local with the flag set.
  tm_test::tz_scope cest("CET-1CEST,M3.5.0,M10.5.0/3");
  clock.set_ms(xqKIT::xq_ms_build(2026, 7, 15, 10, 0, 0, 0));
  make();
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(turn(k_ok), k_open);
  EXPECT_EQ(turn(k_ok), k_parameters);
  EXPECT_EQ(turn(k_parameters_answer), k_setting_july);
  EXPECT_TRUE(logged("3:0c установка времени, (3) 26.07.15 12:00:00 (лето)")) << log_text();
}

TEST_F(mercury_engine_test, energies_keep_their_own_record) {
  param.energies = {static_cast<uint8_t>(1 << 6 | 0 << 3)};  // kind 1, tariff 0
  param.energy_count = 1;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  ASSERT_EQ(dest.instant.size(), 1u);
  EXPECT_EQ(turn(), k_energy_day);
  EXPECT_TRUE(logged("5:5 энергия за сутки, тариф 0, месяц 0")) << log_text();
  EXPECT_EQ(turn(k_energy_answer), "");  // the set is done: back to fixation next turn
  EXPECT_EQ(engine->timeout_ms(), 0);    // after a valid answer: at once
  ASSERT_EQ(dest.energy.size(), 1u);
  {
    // The instant record right after the hand-over: its places, time and mask are its own.
    const xqtm_mercury_record& kept = engine->instant_record();
    EXPECT_EQ(kept.time, k_now);
    EXPECT_DOUBLE_EQ(kept.values[0], 230.0);
    EXPECT_DOUBLE_EQ(kept.values[1], 230.0);
    EXPECT_DOUBLE_EQ(kept.values[2], 230.0);
    EXPECT_DOUBLE_EQ(kept.values[3], 0.0);  // "dTime" of the exact meter time
    EXPECT_EQ(kept.fresh, 0u);
  }
  const xqtm_mercury_record& e = dest.energy[0];
  EXPECT_DOUBLE_EQ(e.values[0], 104.8615);
  EXPECT_DOUBLE_EQ(e.values[1], 0.0);
  EXPECT_DOUBLE_EQ(e.values[2], 0.0005);
  EXPECT_DOUBLE_EQ(e.values[3], 0.0);
  EXPECT_EQ(e.time, utc(2026, 3, 14, 0, 0, 0));
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.tariff, 0);
  EXPECT_EQ(e.fresh, 0x0Fu);
  EXPECT_TRUE(logged("энергия за сутки: 2026.03.14 00:00, A+:104.8615, A-:0.0000, R+:0.0005, "
                     "R-:0.0000"));
  EXPECT_EQ(dest.stamp_asks, 1);

  // The next pass hands the instant values over with their own time.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  clock.advance_ms(1000);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  ASSERT_EQ(dest.instant.size(), 2u);
  EXPECT_DOUBLE_EQ(dest.instant[1].values[0], 230.0);
  EXPECT_EQ(dest.instant[1].time, k_now);
  // The period was read: passed over, straight to fixation.
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(dest.stamp_asks, 2);
  EXPECT_EQ(turn(), k_fixation);

  // A newer archive stamp: every period is read again at the next pass.
  dest.stamp = 12345;
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), "");  // passed over once more; the stamp is taken now
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_energy_day);
}

TEST_F(mercury_engine_test, instant_walk_moves_on_after_a_lost_answer) {
  param.requests[0x70] = *mercury_meri_request(29);  // "t", 2 bytes
  param.meri_place[29] = 4;
  make();
  open_exchange();
  EXPECT_EQ(turn(), "");  // the voltages answer is lost
  EXPECT_EQ(result, xqKIT::xq_pass_end);
  EXPECT_EQ(turn(), "01 08 14 70 8E FE");
  EXPECT_TRUE(logged("8:14:70 запрос данных t")) << log_text();
  EXPECT_EQ(turn("01 00 1B 60 0B"), "");
  ASSERT_EQ(dest.instant.size(), 1u);
  EXPECT_EQ(dest.instant[0].fresh, 1u << 3 | 1u << 4);  // "dTime" and "t" only
  EXPECT_DOUBLE_EQ(dest.instant[0].values[4], 27.0);
  EXPECT_TRUE(logged(" t:27.00"));
  // The next pass starts at the first row again.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
}

TEST_F(mercury_engine_test, monthly_energies_oldest_first) {
  param.energies = {static_cast<uint8_t>(0 << 6 | 2 << 3)};  // kind 0, tariff 2
  param.energy_count = 1;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  // From 11 months back (April 2025) to the previous month (February 2026), every answer lost.
  const int months[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2};
  for (int month : months) {
    const std::vector<uint8_t> b = hex(turn());
    ASSERT_EQ(b.size(), 6u) << month;
    EXPECT_EQ(b[1], 0x05);
    EXPECT_EQ(b[2], month << 4 | 3) << month;
    EXPECT_EQ(b[3], 2);
    EXPECT_EQ(turn(), "");  // lost
  }
  EXPECT_TRUE(logged("5:C3 энергия за месяц, тариф 2, месяц 12")) << log_text();
  EXPECT_EQ(turn(), "");  // end of the set
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_TRUE(dest.energy.empty());
}

TEST_F(mercury_engine_test, energy_periods_walk_oldest_first) {
  param.energies = {static_cast<uint8_t>(3 << 6 | 0 << 3)};  // kind 3, tariff 0
  param.energy_count = 1;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_energy_prev_day_start);
  // A lost answer: the walk has moved on to the current day.
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(turn(), k_energy_day_start);
  EXPECT_TRUE(logged("6 энергия на начало суток, тариф 0, месяц 0")) << log_text();
  EXPECT_EQ(turn(k_energy_answer), "");
  ASSERT_EQ(dest.energy.size(), 1u);
  EXPECT_EQ(dest.energy[0].time, utc(2026, 3, 15, 0, 0, 0));
  EXPECT_EQ(dest.energy[0].kind, 3);
  // One stored time per entry: the current day read, the older day is passed over too.
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), "");
  EXPECT_EQ(turn(), k_fixation);
  // The next day the current day's start is newer again.
  clock.advance_ms(24 * 3600000LL);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_energy_day_start);
}

TEST_F(mercury_engine_test, profile_pass) {
  param.profile_depth = 2;
  param.channel_place[0] = 0;  // "MerProf" for A+ and R+
  param.channel_place[2] = 1;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_last_profile);
  EXPECT_EQ(turn(k_last_0100), k_profile_00f0);
  EXPECT_TRUE(logged("профиль: адрес 256, период 30, дата 26.03.15 12:00,  2026.03.15 12:00"))
      << log_text();
  EXPECT_TRUE(logged("6: профиль, адрес 240, кол-во 15"));
  EXPECT_EQ(turn(k_profile_1130), k_profile_0100);
  ASSERT_EQ(dest.profile.size(), 1u);
  {
    // The instant record right after the hand-over: its places, time and mask are its own.
    const xqtm_mercury_record& kept = engine->instant_record();
    EXPECT_EQ(kept.time, k_now);
    EXPECT_DOUBLE_EQ(kept.values[0], 230.0);
    EXPECT_DOUBLE_EQ(kept.values[1], 230.0);
    EXPECT_EQ(kept.fresh, 0u);
  }
  EXPECT_EQ(dest.profile[0].time, utc(2026, 3, 15, 11, 30, 0));
  EXPECT_DOUBLE_EQ(dest.profile[0].values[0], 0.02);
  EXPECT_DOUBLE_EQ(dest.profile[0].values[1], 1.0);
  EXPECT_EQ(dest.profile[0].fresh, 0x3u);
  // The last address ends the pass: fixation follows, as without a profile.
  EXPECT_EQ(turn(k_profile_1200), k_fixation);
  ASSERT_EQ(dest.profile.size(), 2u);
  EXPECT_DOUBLE_EQ(dest.profile[1].values[0], 0.002);
  EXPECT_TRUE(logged("A+:0.020, A-:0.000, R+:1.000, R-:0.000")) << log_text();

  // The next pass hands the instant values over with their own time.
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_plus5), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  ASSERT_EQ(dest.instant.size(), 2u);
  EXPECT_DOUBLE_EQ(dest.instant[1].values[0], 230.0);
  EXPECT_DOUBLE_EQ(dest.instant[1].values[1], 230.0);
  EXPECT_EQ(dest.instant[1].time, k_now + 5000);

  // Nothing newer than the last record read: no profile request.
  EXPECT_EQ(turn(), k_last_profile);
  EXPECT_EQ(turn(k_last_0100), k_fixation);
  EXPECT_EQ(dest.profile.size(), 2u);
}

TEST_F(mercury_engine_test, profile_pass_reads_48_records_at_most) {
  param.profile_depth = 100;
  param.channel_place[0] = 0;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_last_profile);
  std::string request = turn(k_last_1000);
  uint16_t want = 0x1000 - 16 * 99;
  for (int i = 0; i < 48; ++i) {
    const std::vector<uint8_t> b = hex(request);
    ASSERT_EQ(b.size(), 8u) << i;
    ASSERT_EQ(b[1], 0x06);
    EXPECT_EQ(b[3] << 8 | b[4], want) << i;
    want = static_cast<uint16_t>(want + 16);
    request = turn(k_profile_1200);
  }
  EXPECT_EQ(request, k_fixation);
  EXPECT_EQ(dest.profile.size(), 48u);
}

TEST_F(mercury_engine_test, profile_records_that_end_the_pass) {
  const struct {
    const char* last;
    const char* record;
    const char* after;
  } cases[] = {
      {k_last_0100_period0, nullptr, k_fixation},    // no profile period
      {k_last_0100_bad_month, nullptr, k_fixation},  // unusable time
      {k_last_0100, k_profile_period0, k_fixation},  // a record with period 0
      {k_last_0100, k_profile_bad_minute, k_fixation},
      {k_last_0100, k_status1, k_profile_0100},      // short: this record is lost, go on
  };
  for (const auto& c : cases) {
    dest.profile.clear();
    param.profile_depth = 2;
    param.channel_place[0] = 0;
    make();
    open_exchange();
    EXPECT_EQ(turn(k_voltages_answer), "");
    EXPECT_EQ(turn(), k_last_profile);
    if (c.record == nullptr) {
      EXPECT_EQ(turn(c.last), c.after) << c.last;
    } else {
      EXPECT_EQ(turn(c.last), k_profile_00f0);
      std::string next = turn(c.record);
      if (next.empty()) next = turn();  // a short answer is taken when the wait ends
      EXPECT_EQ(next, c.after) << c.record;
    }
    EXPECT_TRUE(dest.profile.empty()) << c.last;
  }
  // A short last-profile answer ends the profile states too.
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_last_profile);
  EXPECT_EQ(turn(k_status1), "");
  EXPECT_EQ(turn(), k_fixation);
}

// A pass ended early by a bad record: the records handed over before it count as read, so the
// next pass starts after them and hands nothing over twice.
TEST_F(mercury_engine_test, profile_records_are_handed_over_once) {
  param.profile_depth = 2;
  param.channel_place[0] = 0;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_last_profile);
  EXPECT_EQ(turn(k_last_0100), k_profile_00f0);
  EXPECT_EQ(turn(k_profile_1130), k_profile_0100);
  EXPECT_EQ(turn(k_profile_period0), k_fixation);  // ends the pass
  ASSERT_EQ(dest.profile.size(), 1u);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_last_profile);
  // One period after the 11:30 record: only the last address is read.
  EXPECT_EQ(turn(k_last_0100), k_profile_0100);
  EXPECT_EQ(turn(k_profile_1200), k_fixation);
  ASSERT_EQ(dest.profile.size(), 2u);
  EXPECT_EQ(dest.profile[1].time, utc(2026, 3, 15, 12, 0, 0));
}

// A short answer to an energy request ends that request: no energy, the set goes on (here to
// its end), and the period is asked again in the next pass.
TEST_F(mercury_engine_test, short_energy_answer_moves_the_set_on) {
  param.energies = {static_cast<uint8_t>(1 << 6 | 0 << 3)};  // kind 1, tariff 0
  param.energy_count = 1;
  make();
  open_exchange();
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_energy_day);
  EXPECT_EQ(turn(k_status1), "");  // gathered: fewer bytes than expected
  EXPECT_EQ(turn(), "");           // the wait ended: the set is at its end
  EXPECT_EQ(engine->state(), xqtm_mercury::st_fixation);
  EXPECT_TRUE(logged("ответ - 1 Недопустимая команда или параметр. Принято 4, ожидается 19 байт"))
      << log_text();
  EXPECT_TRUE(dest.energy.empty());
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_EQ(turn(k_ok), k_meter_time);
  EXPECT_EQ(turn(k_time_exact), k_voltages);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), k_energy_day);
  EXPECT_EQ(turn(k_energy_answer), "");
  EXPECT_EQ(dest.energy.size(), 1u);
}

TEST_F(mercury_engine_test, no_meter_constant_skips_the_profile) {
  param.profile_depth = 48;
  param.channel_place[0] = 0;
  make();
  open_exchange(k_parameters_code6);
  EXPECT_EQ(engine->meter_constant(), 0u);
  EXPECT_EQ(turn(k_voltages_answer), "");
  EXPECT_EQ(turn(), "");  // no last-profile request
  EXPECT_EQ(turn(), k_fixation);
  EXPECT_TRUE(dest.profile.empty());
}

TEST_F(mercury_engine_test, port_areas_and_row_bounds) {
  // A lent area too small for the answers is not taken.
  uint8_t small_rx[8], small_tx[8];
  make();
  EXPECT_EQ(engine->set_frame_extras(small_rx, 8, small_tx, 8), 1);
  EXPECT_EQ(engine->recv_space(), xqtm_mercury::own_area);
  uint8_t rx[128], tx[128];
  EXPECT_EQ(engine->set_frame_extras(rx, 128, tx, 128), 1);
  EXPECT_EQ(engine->recv_buf(), rx);
  EXPECT_EQ(turn(), k_test);
  EXPECT_EQ(engine->send_buf(), tx);

  // A row whose length leaves no room for its values decodes only what was received.
  mercury_request_row odd = *mercury_meri_request(12);
  odd.length = 9;  // room for two of the three values
  param.requests.clear();
  param.requests[0x10] = odd;
  make();
  open_exchange();
  EXPECT_EQ(turn("01 00 D8 59 00 D8 59 A3 75"), "");
  ASSERT_EQ(dest.instant.size(), 1u);
  EXPECT_EQ(dest.instant[0].fresh, 0x3u | 1u << 3);
}

}  // namespace
