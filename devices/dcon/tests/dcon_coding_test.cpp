// The DCON text coding without a line: framing and the prepared command sets against frames
// written out by hand, reply matching, both answer check sums, the data, configuration and analog
// answer decoders (including answers that are too long, too short, not hexadecimal, with
// lower-case check-sum digits, and answers read from the middle of a larger buffer whose next
// byte would complete a wrong answer), and the run-time rebuilds of the output module's texts.
//
// Every check sum in this file is the 8-bit sum of the characters before it, worked out by hand
// and written as a literal (e.g. "$0AM": 0x24 + 0x30 + 0x41 + 0x4D = 0xE2).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "devices/dcon/dcon_cmds.h"
#include "devices/dcon/dcon_coding.h"

using namespace tm_dcon;

namespace {

// ---- hexadecimal digits and framing ----------------------------------------------------------

TEST(DconHex, DigitsAreUpperCaseMostSignificantFirst) {
  EXPECT_EQ(hex_byte(0x0A), "0A");
  EXPECT_EQ(hex_byte(0xE2), "E2");
  EXPECT_EQ(hex_digits(0x5, 1), "5");
  EXPECT_EQ(hex_digits(0xAB12, 4), "AB12");
  EXPECT_EQ(hex_digits(0x1FAB12, 4), "AB12");  // only the low 4 n bits
  EXPECT_EQ(hex_digits(0xDEADBEEF, 8), "DEADBEEF");
  EXPECT_EQ(hex_digits(0x123, 0), "");
}

TEST(DconHex, ReaderTakesExactlyTheGivenDigits) {
  struct row {
    const char* text;
    bool upper_only;
    bool ok;
    uint32_t value;
  };
  const row rows[] = {
      {"E2", true, true, 0xE2},       {"e2", true, false, 0},
      {"e2", false, true, 0xE2},      {"0", false, true, 0},
      {"FFFFFFFF", false, true, 0xFFFFFFFF},
      {"123456789", false, false, 0},  // nine digits do not fit
      {"", false, false, 0},          {"1G", false, false, 0},
      {" 1", false, false, 0},        {"+1", false, false, 0},
      {"0x1", false, false, 0},
  };
  for (const row& r : rows) {
    uint32_t v = 0xCAFE;
    EXPECT_EQ(read_hex(r.text, v, r.upper_only), r.ok) << r.text;
    EXPECT_EQ(v, r.ok ? r.value : 0xCAFEu) << r.text;
  }
}

TEST(DconFrame, ChecksumDigitsThenCr) {
  struct row {
    const char* text;
    bool checksum;
    const char* framed;
  };
  const row rows[] = {
      {"$0AM", true, "$0AME2\r"},
      {"$0AM", false, "$0AM\r"},
      {"#01", true, "#0184\r"},  // 0x23 + 0x30 + 0x31
      {"@0A", true, "@0AB1\r"},
      {"~**", true, "~**D2\r"},
      {"~0A3000", true, "~0A3000B2\r"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(frame(r.text, r.checksum), r.framed) << r.text;
    std::string reply = r.framed;
    reply.pop_back();
    EXPECT_EQ(reply_text(r.text, r.checksum), reply) << r.text;
  }
}

// ---- prepared command sets -------------------------------------------------------------------

TEST(DconCmds, BaseTextsOfAnInputModule) {
  t_dcon_cmds_ts with;
  with.build(0x0A, 0x0A, 50, 16, true, true);
  EXPECT_EQ(with.cmd_name(), "$0AME2\r");
  EXPECT_EQ(with.cmd_read(), "@0AB1\r");
  EXPECT_EQ(with.reply_data(), ">3E");
  EXPECT_EQ(with.reply_ok(), "!0A92");
  EXPECT_EQ(with.reply_error(), "?0AB0");
  EXPECT_EQ(with.data_digits(), 4);
  EXPECT_EQ(with.checksum(), 1);
  EXPECT_EQ(with.framed(), 1);
  EXPECT_EQ(with.cmd_host_wdt_off(), "~0A3000B2\r");
  EXPECT_EQ(with.cmd_read_config(), "$0A2C7\r");
  EXPECT_EQ(with.scratch(), "$0A2C7\r");

  t_dcon_cmds_ts without;
  without.build(0x0A, 0x0A, 50, 16, false, true);
  EXPECT_EQ(without.cmd_name(), "$0AM\r");
  EXPECT_EQ(without.cmd_read(), "@0A\r");
  EXPECT_EQ(without.reply_data(), ">");
  EXPECT_EQ(without.reply_ok(), "!0A");
  EXPECT_EQ(without.reply_error(), "?0A");
}

TEST(DconCmds, DataDigitsPerKindAndPoints) {
  struct row {
    unsigned points;
    uint8_t ts, tu, ti;
  };
  const row rows[] = {{4, 0, 1, 0}, {8, 2, 2, 0}, {16, 4, 4, 0}, {32, 8, 8, 0}};
  for (const row& r : rows) {
    t_dcon_cmds_ts ts;
    t_dcon_cmds_tu tu;
    t_dcon_cmds_ti ti;
    ts.build(1, 1, 50, r.points, false, true);
    tu.build(1, 1, 50, r.points, false, true);
    ti.build(1, 1, 50, r.points, false, true);
    EXPECT_EQ(ts.data_digits(), r.ts) << r.points;
    EXPECT_EQ(tu.data_digits(), r.tu) << r.points;
    EXPECT_EQ(ti.data_digits(), r.ti) << r.points;
  }
}

TEST(DconCmds, AnalogModuleReadsWithHash) {
  t_dcon_cmds_ti ti;
  ti.build(0x0A, 0x0A, 50, 10, true, true);
  EXPECT_EQ(ti.cmd_read(), "#0A94\r");
  EXPECT_EQ(ti.cmd_name(), "$0AME2\r");
}

TEST(DconCmds, ConfigurationAndChannelTypeCommands) {
  t_dcon_cmds_ti ti;
  ti.build(0x0A, 0x0A, 50, 10, true, true);
  config_answer a;
  a.address = 0x0A;
  a.type = 0x40;
  a.code = 0x06;
  a.format = 0x03;  // two low bits cleared, bit 7 set: 0x80
  EXPECT_EQ(ti.cmd_set_config(a, 0), "%0A0A40068039\r");
  EXPECT_EQ(ti.cmd_set_config(a, 0x08), "%0A0A0806803D\r");
  EXPECT_EQ(ti.cmd_set_channel_type(3, 0x05), "$0A7C3R05F9\r");
  EXPECT_EQ(ti.cmd_set_channel_type(10, 0x1F), "$0A7CAR1F19\r");

  a.format = 0x42;
  EXPECT_EQ(config_command_text(0x0A, a, 0), "%0A0A4006C0");
  a.address = 0x01;  // NN is the answer's address
  EXPECT_EQ(config_command_text(0x0A, a, 0), "%0A014006C0");
}

TEST(DconCmds, OutputModuleTexts) {
  t_dcon_cmds_tu tu;
  tu.build(0x0A, 0x0A, 50, 16, false, true);  // "iWDT" 5 s = 50 tenths = 0x32
  EXPECT_EQ(tu.cmd_read_wdt_status(), "~0A0\r");
  EXPECT_EQ(tu.cmd_clear_wdt_status(), "~0A1\r");
  EXPECT_EQ(tu.cmd_set_wdt(), "~0A3132\r");
  EXPECT_EQ(tu.cmd_read_wdt(), "~0A2\r");
  EXPECT_EQ(tu.cmd_host_ok(), "~**\r");
  EXPECT_EQ(tu.cmd_set_safe(), "~0A5S\r");
  EXPECT_EQ(tu.cmd_read_safe(), "~0A4S\r");
  EXPECT_EQ(tu.cmd_set_power_on(), "~0A5P\r");
  EXPECT_EQ(tu.cmd_read_power_on(), "~0A4P\r");
  EXPECT_EQ(tu.reply_wdt(), "!0A132");
  EXPECT_EQ(tu.cmd_power_on_value(), "@0A0000\r");
  EXPECT_EQ(tu.reply_power_on(), "!0A0000");
  EXPECT_EQ(tu.cmd_read(), "@0A\r");

  t_dcon_cmds_tu crc;
  crc.build(0x0A, 0x0A, 50, 16, true, true);
  EXPECT_EQ(crc.cmd_read_wdt_status(), "~0A01F\r");
  EXPECT_EQ(crc.cmd_clear_wdt_status(), "~0A120\r");
  EXPECT_EQ(crc.cmd_set_wdt(), "~0A3132B8\r");
  EXPECT_EQ(crc.cmd_read_wdt(), "~0A221\r");
  EXPECT_EQ(crc.cmd_host_ok(), "~**D2\r");
  EXPECT_EQ(crc.cmd_host_ok().size(), 6u);
  EXPECT_EQ(crc.cmd_set_safe(), "~0A5S77\r");
  EXPECT_EQ(crc.cmd_read_safe(), "~0A4S76\r");
  EXPECT_EQ(crc.cmd_set_power_on(), "~0A5P74\r");
  EXPECT_EQ(crc.cmd_read_power_on(), "~0A4P73\r");
  EXPECT_EQ(crc.reply_wdt(), "!0A13228");
  EXPECT_EQ(crc.cmd_power_on_value(), "@0A000071\r");
  EXPECT_EQ(crc.reply_power_on(), "!0A000052");
}

TEST(DconCmds, PowerOnReplyHasAtLeastFourDigitsBeforeAnyValue) {
  struct row {
    unsigned points;
    const char* command;
    const char* reply;
  };
  const row rows[] = {
      {4, "@0A0\r", "!0A0000"},
      {8, "@0A00\r", "!0A0000"},
      {16, "@0A0000\r", "!0A0000"},
      {32, "@0A00000000\r", "!0A00000000"},
  };
  for (const row& r : rows) {
    t_dcon_cmds_tu tu;
    tu.build(0x0A, 0x0A, 50, r.points, false, true);
    EXPECT_EQ(tu.cmd_power_on_value(), r.command) << r.points;
    EXPECT_EQ(tu.reply_power_on(), r.reply) << r.points;
  }
}

TEST(DconCmds, OutputAndPowerOnRebuilds) {
  t_dcon_cmds_tu four;
  four.build(0x0A, 0x0A, 50, 4, false, true);
  four.set_output(0x5);  // outputs 0 and 2 on
  EXPECT_EQ(four.cmd_output(), "@0A5\r");
  four.set_power_on(0x5);
  EXPECT_EQ(four.cmd_power_on_value(), "@0A5\r");
  // The reply keeps the four digits the module answers with (as before any value): with the
  // one digit of the command it would never match, and each cycle would write the value again.
  EXPECT_EQ(four.reply_power_on(), "!0A0005");

  t_dcon_cmds_tu eight;
  eight.build(0x0A, 0x0A, 50, 8, true, true);
  eight.set_power_on(0x1A5);  // bits above 4 n are not sent
  EXPECT_EQ(eight.cmd_power_on_value(), "@0AA527\r");
  EXPECT_EQ(eight.reply_power_on(), "!0A00A568");

  t_dcon_cmds_tu crc;
  crc.build(0x0A, 0x0A, 50, 16, true, true);
  crc.set_output(0xAB12);
  EXPECT_EQ(crc.cmd_output(), "@0AAB1297\r");
  crc.set_output(0x000F);  // digits and check sum both follow the new value
  EXPECT_EQ(crc.cmd_output(), "@0A000F87\r");
  crc.set_output(0x1FFFF);  // bits above 4 n are not sent
  EXPECT_EQ(crc.cmd_output(), "@0AFFFFC9\r");
  crc.set_power_on(0xAB12);
  EXPECT_EQ(crc.cmd_power_on_value(), "@0AAB1297\r");
  EXPECT_EQ(crc.reply_power_on(), "!0AAB1278");
  // The other texts stay as built.
  EXPECT_EQ(crc.cmd_read(), "@0AB1\r");
  EXPECT_EQ(crc.reply_wdt(), "!0A13228");
}

// ---- reply matching --------------------------------------------------------------------------

TEST(DconReply, MatchesExactlyOrWithAddressReadAsZero) {
  struct row {
    const char* answer;
    const char* expected;
    bool match;
  };
  const row rows[] = {
      {"!0A", "!0A", true},
      {"!0B", "!00", true},    // any answer address matches a reply prepared with 00
      {"!0B", "!0A", false},
      {"!0A1", "!0A", false},  // longer
      {"!0", "!0A", false},    // shorter
      {"", "", true},
      {"", "!0A", false},
      {">", ">", true},
      {"?0A", "!0A", false},
      {"!0A13228", "!0A13228", true},
      {"!0A13229", "!0A13228", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(reply_matches(r.answer, r.expected), r.match) << r.answer << " / " << r.expected;
  }
}

TEST(DconReply, NeverReadsPastTheAnswer) {
  // The shared area still holds "!0A" from an earlier answer; the new one is the two bytes "!0".
  const char area[] = "!0A";
  EXPECT_FALSE(reply_matches(std::string_view(area, 2), "!0A"));
}

// ---- check sums of answers -------------------------------------------------------------------

TEST(DconChecksum, DataAnswer) {
  struct row {
    const char* answer;
    unsigned n;
    bool checksum;
    answer_fault fault;
    const char* rest;
  };
  const row rows[] = {
      {">00FF2A", 4, true, answer_fault::none, ">00FF"},
      {">00FF", 4, false, answer_fault::none, ">00FF"},
      {">00FF2a", 4, true, answer_fault::crc, ">00FF2a"},  // lower-case check-sum digit
      {">00FF2B", 4, true, answer_fault::crc, ">00FF2B"},
      {">00FF", 4, true, answer_fault::crc, ">00FF"},      // no check sum at all
      {">0FB4", 2, true, answer_fault::none, ">0F"},
      {"?0AB0", 4, true, answer_fault::none, "?0A"},       // an error reply sums as a whole
      {"", 4, true, answer_fault::crc, ""},
      {"2", 4, true, answer_fault::crc, "2"},
  };
  for (const row& r : rows) {
    std::string_view a = r.answer;
    EXPECT_EQ(check_data_checksum(a, r.n, r.checksum), r.fault) << r.answer;
    EXPECT_EQ(a, r.rest) << r.answer;
  }
}

// The sum of a whole answer is taken only from answers shorter than 52 characters. ">" and
// 48 zeros sum to 0x3E + 48 * 0x30 = 0x93E, low byte 3E; one zero more gives 0x96E, low byte
// 6E. Neither matches after ">" and 4 digits (">0000" sums to FE, the text holds "00").
TEST(DconChecksum, DataAnswerWholeSumOnlyBelow52Characters) {
  const std::string at51 = ">" + std::string(48, '0') + "3E";
  const std::string at52 = ">" + std::string(49, '0') + "6E";
  ASSERT_EQ(at51.size(), 51u);
  ASSERT_EQ(at52.size(), 52u);
  std::string_view a = at51;
  EXPECT_EQ(check_data_checksum(a, 4, true), answer_fault::none);
  EXPECT_EQ(a, ">" + std::string(48, '0'));
  std::string_view b = at52;
  EXPECT_EQ(check_data_checksum(b, 4, true), answer_fault::crc);
  EXPECT_EQ(b, at52);
}

TEST(DconChecksum, WholeAnswer) {
  struct row {
    const char* answer;
    bool checksum;
    answer_fault fault;
    const char* rest;
  };
  const row rows[] = {
      {">+01.000-02.500DA", true, answer_fault::none, ">+01.000-02.500"},
      {">+01.000-02.500da", true, answer_fault::crc, ">+01.000-02.500da"},
      {">+01.000-02.500DB", true, answer_fault::crc, ">+01.000-02.500DB"},
      {"!0A400600BC", true, answer_fault::none, "!0A400600"},
      {"00", true, answer_fault::none, ""},  // two characters: the sum of nothing is 00
      {"3E", true, answer_fault::crc, "3E"},
      {"!", true, answer_fault::silent, "!"},
      {"", true, answer_fault::silent, ""},
      {"!", false, answer_fault::none, "!"},
  };
  for (const row& r : rows) {
    std::string_view a = r.answer;
    EXPECT_EQ(check_whole_checksum(a, r.checksum), r.fault) << r.answer;
    EXPECT_EQ(a, r.rest) << r.answer;
  }
}

// ---- data answers ----------------------------------------------------------------------------

TEST(DconDataAnswer, ExactlyLeadAndDigits) {
  struct row {
    const char* answer;
    unsigned n;
    bool checksum;
    answer_fault fault;
    uint32_t word;
  };
  const row rows[] = {
      {">00FF", 4, false, answer_fault::none, 0x00FF},  // 16 points, inputs 0-7 on
      {">00FF2A", 4, true, answer_fault::none, 0x00FF},
      {">00ff", 4, false, answer_fault::none, 0x00FF},   // data digits of either case
      {">00ff6A", 4, true, answer_fault::none, 0x00FF},
      {">0F", 2, false, answer_fault::none, 0x0F},
      {">0000000F", 8, false, answer_fault::none, 0x0F},
      {">00FF", 2, false, answer_fault::wrong_kind, 0},   // longer than n digits
      {">00F", 4, false, answer_fault::wrong_kind, 0},    // shorter
      {">00FF00", 4, false, answer_fault::wrong_kind, 0},
      {">00FF008A", 4, true, answer_fault::wrong_kind, 0},  // sum agrees but too long
      {">00FG", 4, false, answer_fault::wrong_kind, 0},
      {">00 F", 4, false, answer_fault::wrong_kind, 0},
      {"!00FF", 4, false, answer_fault::wrong_kind, 0},
      {"", 4, false, answer_fault::wrong_kind, 0},
      {">", 4, false, answer_fault::wrong_kind, 0},
      {">00FF2B", 4, true, answer_fault::crc, 0},
      {">00FF2a", 4, true, answer_fault::crc, 0},
      {">00FF", 4, true, answer_fault::wrong_kind, 0},   // check sum missing
      {">00FE29", 4, true, answer_fault::none, 0x00FE},
  };
  for (const row& r : rows) {
    uint32_t word = 0xDEAD;
    EXPECT_EQ(decode_data_answer(r.answer, r.n, r.checksum, word), r.fault) << r.answer;
    EXPECT_EQ(word, r.fault == answer_fault::none ? r.word : 0xDEADu) << r.answer;
  }
}

TEST(DconDataAnswer, CutAnswerIsNotCompletedByTheNextByte) {
  // The area holds a whole old answer; the new one stopped one byte short of it.
  const char area[] = ">00FF2A";
  uint32_t word = 0xDEAD;
  EXPECT_NE(decode_data_answer(std::string_view(area, 6), 4, true, word), answer_fault::none);
  EXPECT_NE(decode_data_answer(std::string_view(area, 4), 4, false, word), answer_fault::none);
  EXPECT_EQ(word, 0xDEADu);
  std::string_view cut(area, 6);
  EXPECT_EQ(check_data_checksum(cut, 4, true), answer_fault::crc);
}

// ---- configuration answers -------------------------------------------------------------------

TEST(DconConfigAnswer, ExactlyNineCharacters) {
  struct row {
    const char* answer;
    bool checksum;
    answer_fault fault;
  };
  const row rows[] = {
      {"!0A400600", false, answer_fault::none},
      {"!0A400600BC", true, answer_fault::none},
      {"!0A400600bc", true, answer_fault::crc},
      {"!0A400600BD", true, answer_fault::crc},
      {"!", true, answer_fault::silent},
      {"?0A", false, answer_fault::question},
      {"?0AB0", true, answer_fault::question},
      {"!0A4006", false, answer_fault::wrong_kind},    // short
      {"!0A4006005C", false, answer_fault::wrong_kind},  // long
      {"!0A40060", false, answer_fault::wrong_kind},
      {"!0A40060G", false, answer_fault::wrong_kind},
      {">0A400600", false, answer_fault::wrong_kind},
      {"", false, answer_fault::wrong_kind},
  };
  for (const row& r : rows) {
    config_answer a;
    a.type = 0x77;
    EXPECT_EQ(decode_config_answer(r.answer, r.checksum, a), r.fault) << r.answer;
    if (r.fault == answer_fault::none) {
      EXPECT_EQ(a.address, 0x0A);
      EXPECT_EQ(a.type, 0x40);
      EXPECT_EQ(a.code, 0x06);
      EXPECT_EQ(a.format, 0x00);
    } else {
      EXPECT_EQ(a.type, 0x77) << r.answer;
    }
  }
}

TEST(DconConfigAnswer, ReadInsideItsLength) {
  // "!0A4006" followed in the area by bytes of an older, longer answer.
  const char area[] = "!0A400600";
  config_answer a;
  EXPECT_EQ(decode_config_answer(std::string_view(area, 7), false, a), answer_fault::wrong_kind);
}

// ---- analog answers --------------------------------------------------------------------------

TEST(DconAnalogAnswer, ReadsSignedNumbers) {
  struct row {
    const char* answer;
    bool checksum;
    std::vector<double> values;
  };
  const std::vector<row> rows = {
      {">+01.000-02.500", false, {1.0, -2.5}},
      {">+01.000-02.500DA", true, {1.0, -2.5}},
      {">+01.000-02.500+3.25CD", true, {1.0, -2.5, 3.25}},
      {">-0.5FE", true, {-0.5}},
      {">", false, {}},
      {">+5.", false, {5.0}},
      {">-.5", false, {-0.5}},
      {">+0012", false, {12.0}},
      // At most ten values; the rest is not read.
      {">+1+2+3+4+5+6+7+8+9+10+11", false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {">+1+2+3+4+5+6+7+8+9+10+11B7", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {">+1+2+3+4+5+6+7+8+9+10+x", false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const row& r : rows) {
    double values[max_analog_values];
    for (double& v : values) v = 99.0;
    size_t count = 77;
    ASSERT_EQ(decode_analog_answer(r.answer, r.checksum, values, count), answer_fault::none)
        << r.answer;
    ASSERT_EQ(count, r.values.size()) << r.answer;
    for (size_t i = 0; i < max_analog_values; ++i) {
      EXPECT_EQ(values[i], i < count ? r.values[i] : 99.0) << r.answer << " #" << i;
    }
  }
}

TEST(DconAnalogAnswer, BadAnswerChangesNoValue) {
  struct row {
    const char* answer;
    bool checksum;
    answer_fault fault;
  };
  const row rows[] = {
      {">+01.000-", false, answer_fault::bad_number},   // sign without digits
      {">+01.000-x", false, answer_fault::bad_number},
      {">+1.2.3", false, answer_fault::bad_number},     // second point
      {">+.", false, answer_fault::bad_number},
      {">01.000", false, answer_fault::bad_number},     // no sign
      {">+01.000 -2", false, answer_fault::bad_number},
      {">+inf", false, answer_fault::bad_number},
      {">+nan", false, answer_fault::bad_number},
      {">+1e5", false, answer_fault::bad_number},
      {">+01.000-02.500DB", true, answer_fault::crc},
      {">+01.000-02.500da", true, answer_fault::crc},
      {">", true, answer_fault::silent},
      {"?0A", false, answer_fault::wrong_kind},
      {"", false, answer_fault::wrong_kind},
      {"+01.000", false, answer_fault::wrong_kind},
  };
  for (const row& r : rows) {
    double values[max_analog_values];
    for (double& v : values) v = 99.0;
    size_t count = 77;
    EXPECT_EQ(decode_analog_answer(r.answer, r.checksum, values, count), r.fault) << r.answer;
    EXPECT_EQ(count, 77u) << r.answer;
    for (double v : values) EXPECT_EQ(v, 99.0) << r.answer;
  }
}

TEST(DconAnalogAnswer, NumbersEndWithTheAnswer) {
  // The area is not NUL-terminated: the answer ">+01" is followed by ".5" of an older one.
  const char area[] = {'>', '+', '0', '1', '.', '5'};
  double values[max_analog_values] = {};
  size_t count = 0;
  ASSERT_EQ(decode_analog_answer(std::string_view(area, 4), false, values, count),
            answer_fault::none);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(values[0], 1.0);
  // Cut after the sign: the digits lying behind it do not count.
  EXPECT_EQ(decode_analog_answer(std::string_view(area, 2), false, values, count),
            answer_fault::bad_number);
}

}  // namespace
