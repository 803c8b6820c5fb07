// The COMTRADE texts of 103 disturbance records: channel lines and their defaults, the
// configuration text, the data lines with the tag states, file names and their safe characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/xq_time.h"
#include "iec60870/iec_comtrade.h"
#include "testkit/test_env.h"

namespace {

TEST(comtrade, safe_name_keeps_only_harmless_bytes) {
  struct row {
    std::string in;
    std::string out;
  } rows[] = {
      {"../etc/passwd", "___etc_passwd"},
      {"a b\tc", "a_b_c"},
      {"Rel-7_A", "Rel-7_A"},
      {"\xD0\xA0\xD0\xB5", "\xD0\xA0\xD0\xB5"},  // UTF-8 kept
      {std::string("x\x01y\0z", 5), "x_y_z"},
      {"a:b*c?\"<>|\\", "a_b_c______"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(r.out, comtrade_safe_name(r.in)) << r.in;
}

TEST(comtrade, analogue_defaults_by_acc_and_descriptor_texts_win) {
  struct row {
    int acc;
    const char* name;
    const char* phase;
    const char* units;
  } rows[] = {
      {1, "Ia", "A", "A"},   {2, "Ib", "B", "A"},   {3, "Ic", "C", "A"},      {4, "In", "", "A"},
      {5, "Vae", "A", "kV"}, {6, "Vbe", "B", "kV"}, {7, "Vce", "C", "kV"},    {8, "Ven", "", "kV"},
      {9, "ACC=9", "", ""},  {0, "ACC=0", "", ""},  {200, "ACC=200", "", ""},
  };
  for (const row& r : rows) {
    const comtrade_analogue_texts t =
        comtrade_analogue_defaults(static_cast<uint8_t>(r.acc), nullptr);
    EXPECT_EQ(r.name, t.name) << r.acc;
    EXPECT_EQ(r.phase, t.phase) << r.acc;
    EXPECT_EQ(r.units, t.units) << r.acc;
  }
  // Only the texts the descriptor has replace the defaults.
  xqtm_ASDU_par::t_dischA d;
  d.units = "mA";
  const comtrade_analogue_texts t = comtrade_analogue_defaults(5, &d);
  EXPECT_EQ("Vae", t.name);
  EXPECT_EQ("A", t.phase);
  EXPECT_EQ("mA", t.units);
}

TEST(comtrade, analogue_line_carries_the_reference_factor_as_multiplier) {
  xqtm_ASDU_par::t_dischA d;
  d.id = "I feeder";
  d.ccbm = "Q1";
  d.skew = -12;
  EXPECT_EQ("3,I feeder,C,Q1,A,0.00305,0,-12,-32767,32767,1000,5,S\r\n",
            comtrade_analogue_line(3, 3, &d, 1000.0f, 5.0f, 0.00305f));
  EXPECT_EQ("1,ACC=9,,,,1,0,0,-32767,32767,110.5,0.1,S\r\n",
            comtrade_analogue_line(1, 9, nullptr, 110.5f, 0.1f, 1.0f));
}

TEST(comtrade, row_start_counts_samples_from_one_and_offsets_in_64_bits) {
  EXPECT_EQ("1,0", comtrade_row_start(1, 1000));
  EXPECT_EQ("100,99000", comtrade_row_start(100, 1000));
  EXPECT_EQ("65535,4294770690", comtrade_row_start(65535, 65535));
  EXPECT_EQ("7,0", comtrade_row_start(7, 0));
}

TEST(comtrade, configuration_text_of_three_channels_without_tags) {
  tm_test::tz_scope zone("UTC");
  comtrade_record r;
  r.record_name = "Line 5";
  r.device_id = "P1_01020304";
  r.analogue_count = 3;
  for (int n = 1; n <= 3; ++n)
    r.analogue_lines +=
        comtrade_analogue_line(n, static_cast<uint8_t>(n), nullptr, 100.0f, 1.0f, 1.0f);
  r.line_frequency = 60;
  r.interval = 1000;
  r.noe = 100;
  r.time_ms = xqKIT::xq_ms_build(2024, 3, 9, 14, 5, 7, 45);
  EXPECT_EQ(
      "Line 5,P1_01020304,1999\r\n"
      "3,3A,0D\r\n"
      "1,Ia,A,,A,1,0,0,-32767,32767,100,1,S\r\n"
      "2,Ib,B,,A,1,0,0,-32767,32767,100,1,S\r\n"
      "3,Ic,C,,A,1,0,0,-32767,32767,100,1,S\r\n"
      "60\r\n"
      "1\r\n"
      "1000,100\r\n"
      "09/03/2024,14:05:07.045000\r\n"
      "09/03/2024,14:05:07.045000\r\n"
      "ASCII\r\n"
      "1\r\n",
      comtrade_cfg_text(r));
  // An interval of 0 gives the rate 0 instead of a division by zero.
  r.interval = 0;
  EXPECT_NE(std::string::npos, comtrade_cfg_text(r).find("\r\n0,100\r\n"));
}

TEST(comtrade, digital_channels_in_key_order_with_descriptor_or_fun_inf) {
  tm_test::tz_scope zone("UTC");
  comtrade_tags tags;
  tags[0][0x8010] = '0';
  tags[0][0x0102] = '1';
  tags[4][0x8010] = '1';
  tags[4][0x0505] = '1';  // not at position 0: no channel
  const std::vector<uint16_t> digital = comtrade_digital_channels(tags);
  ASSERT_EQ((std::vector<uint16_t>{0x0102, 0x8010}), digital);

  xqtm_ASDU_par::t_dischD trip;
  trip.id = "Trip";
  trip.phase = "A";
  trip.ccbm = "CB";
  std::map<uint16_t, xqtm_ASDU_par::t_dischD*> descriptors{{0x8010, &trip}};
  comtrade_record r;
  r.digital = digital;
  r.descriptors = &descriptors;
  r.interval = 500;
  r.noe = 2;
  r.time_ms = xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 6);
  const std::string cfg = comtrade_cfg_text(r);
  EXPECT_NE(std::string::npos, cfg.find(",1999\r\n2,0A,2D\r\n1,1:2,,,0\r\n2,Trip,A,CB,0\r\n50\r\n"))
      << cfg;
  EXPECT_NE(std::string::npos, cfg.find("\r\n2000,2\r\n")) << cfg;
}

TEST(comtrade, data_line_takes_the_latest_tag_at_or_before_the_element) {
  comtrade_tags tags;
  tags[0][1] = '0';
  tags[0][2] = '1';
  tags[3][1] = '1';
  tags[5][2] = '0';
  tags[5][1] = '0';
  const std::vector<uint16_t> digital{1, 2, 3};  // 3 has no tag at all
  struct row {
    int index;
    const char* line;
  } rows[] = {
      {0, "r,0,1,0\r\n"}, {2, "r,0,1,0\r\n"}, {3, "r,1,1,0\r\n"},
      {4, "r,1,1,0\r\n"}, {5, "r,0,0,0\r\n"}, {99, "r,0,0,0\r\n"},
  };
  // One builder walks the rows in ascending order, skipping elements as a sparse walk does.
  comtrade_dat_rows lines(tags, digital);
  for (const row& r : rows) EXPECT_EQ(r.line, lines.line("r", r.index)) << r.index;
  const comtrade_tags none;
  const std::vector<uint16_t> no_channels;
  EXPECT_EQ("1,0,5,-7\r\n", comtrade_dat_rows(none, no_channels).line("1,0,5,-7", 0));
}

// The one-pass builder against a direct search of the latest tag for every row and channel,
// over positions that are dense, sparse, repeated for one channel and beyond the last row, and
// keys that are no channel.
TEST(comtrade, data_lines_in_one_pass_equal_the_latest_tag_of_every_element) {
  comtrade_tags tags;
  for (int tap = 0; tap < 40; tap += 3) tags[tap][0x0101] = tap % 2 == 0 ? '1' : '0';
  tags[0][0x0202] = '0';
  tags[1][0x0202] = '1';
  tags[2][0x0202] = '1';
  tags[17][0x0202] = '0';
  tags[0][0x0303] = '1';
  tags[25][0x0909] = '1';  // no channel: not at position 0
  tags[60][0x0303] = '0';  // beyond the rows
  const std::vector<uint16_t> digital = comtrade_digital_channels(tags);
  ASSERT_EQ((std::vector<uint16_t>{0x0101, 0x0202, 0x0303}), digital);
  comtrade_dat_rows lines(tags, digital);
  for (int i = 0; i < 50; ++i) {
    std::string expected = "row";
    for (const uint16_t key : digital) {
      char state = '0';
      for (const auto& at : tags) {
        if (at.first > i) break;
        const auto found = at.second.find(key);
        if (found != at.second.end()) state = found->second;
      }
      expected += ',';
      expected += state;
    }
    EXPECT_EQ(expected + "\r\n", lines.line("row", i)) << i;
  }
}

TEST(comtrade, cfg_fields_lose_commas_and_control_bytes) {
  struct row {
    std::string in;
    std::string out;
  } rows[] = {
      {"a,b", "a_b"},
      {"x\r\ny", "x__y"},
      {std::string("n\0m\x1F\t", 5), "n_m__"},
      {"ok ./:-\x7F", "ok ./:-\x7F"},  // blanks and punctuation other than "," stay
      {"\xD0\xA0,", "\xD0\xA0_"},      // UTF-8 kept
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(r.out, comtrade_cfg_field(r.in)) << r.in;
}

// Device texts with "," or line breaks inside would move every following field and line.
TEST(comtrade, device_texts_cannot_split_configuration_fields_or_lines) {
  tm_test::tz_scope zone("UTC");
  xqtm_ASDU_par::t_dischA a;
  a.id = "I,a";
  a.phase = "A\r";
  a.ccbm = "Q\n1";
  a.units = "k,A";
  xqtm_ASDU_par::t_dischD trip;
  trip.id = "Trip,1\r\n";
  trip.phase = ",";
  trip.ccbm = "C\x01" "B";
  std::map<uint16_t, xqtm_ASDU_par::t_dischD*> descriptors{{0x8010, &trip}};
  comtrade_record r;
  r.record_name = "Line,5\r";
  r.device_id = "P,1\r_0102";
  r.analogue_count = 1;
  r.analogue_lines = comtrade_analogue_line(1, 1, &a, 100.0f, 1.0f, 1.0f);
  r.digital = {0x8010};
  r.descriptors = &descriptors;
  r.interval = 1000;
  r.noe = 1;
  r.time_ms = xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 6);
  const std::string cfg = comtrade_cfg_text(r);
  EXPECT_EQ(0u, cfg.find("Line_5_,P_1__0102,1999\r\n2,1A,1D\r\n"
                         "1,I_a,A_,Q_1,k_A,1,0,0,-32767,32767,100,1,S\r\n"
                         "1,Trip_1__,_,C_B,0\r\n50\r\n"))
      << cfg;
}


TEST(comtrade, file_stem_from_time_fan_and_safe_names) {
  tm_test::tz_scope zone("UTC");
  const int64_t t = xqKIT::xq_ms_build(2024, 1, 2, 2, 59, 58, 123);
  EXPECT_EQ("/d/240102_025958_123_5_RELAY_7_01020304_REC1",
            comtrade_file_stem("/d/", t, 5, "RELAY_7_01020304", "REC1"));
  EXPECT_EQ("/d/240102_025958_123_65535_dev", comtrade_file_stem("/d/", t, 65535, "dev", ""));
  EXPECT_EQ("/d/240102_025958_123_1____x_a_b__", comtrade_file_stem("/d/", t, 1, "../x", "a/b.."));
}

// A record name has no length limit, a file name has one: the name part is cut to 64 bytes, back
// to a whole UTF-8 character when the cut would split one.
TEST(comtrade, file_stem_cuts_a_long_record_name_on_a_character_boundary) {
  tm_test::tz_scope zone("UTC");
  const int64_t t = xqKIT::xq_ms_build(2024, 1, 2, 2, 59, 58, 123);
  const std::string prefix = "/d/240102_025958_123_5_dev_";
  std::string cyr;  // "Р" (D0 A0) 40 times: 80 bytes
  for (int i = 0; i < 40; ++i) cyr += "\xD0\xA0";
  struct row {
    std::string name;
    std::string part;
  } rows[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(300, 'b'), std::string(64, 'b')},
      {std::string(70, '.'), std::string(64, '_')},  // cut after the safe filter
      {cyr, cyr.substr(0, 64)},                      // 32 whole characters
      {"x" + cyr, "x" + cyr.substr(0, 62)},          // 64 would split the 32nd character
      {"xy\xE2\x82\xAC" + std::string(58, 'z') + "\xE2\x82\xAC\xE2\x82\xAC",
       "xy\xE2\x82\xAC" + std::string(58, 'z')},  // 3-byte "€" at bytes 63..65
  };
  for (const row& r : rows)
    EXPECT_EQ(prefix + r.part, comtrade_file_stem("/d/", t, 5, "dev", r.name)) << r.name.size();
}

}  // namespace
