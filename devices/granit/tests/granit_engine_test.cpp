// The Granit station's frame layer and engine without the server: the CRC and the escaping
// against the checked vectors, the block images and group nodes, and whole exchanges of a
// control station with the engine over a scripted owner. Every frame is written out by hand
// (station 1, link byte 0 unless stated); answers are compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "devices/granit/granit_blocks.h"
#include "devices/granit/granit_engine.h"
#include "devices/granit/granit_wire.h"
#include "foundation/xq_log.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

using tm_test::hex;
using tm_test::to_hex;

namespace {

// Control-station requests and station answers.
const char* const k_ts_request = "02 00 09 02 01 81 E1 39 03";
const char* const k_ti_request = "02 00 09 02 01 91 60 29 03";
const char* const k_poll = "02 00 09 02 01 09 03 FB 9E 03";
const char* const k_no_data = "02 00 09 02 01 19 00 00 B8 13 03";
const char* const k_receipt_afb0 = "02 00 09 02 01 00 60 AC 03";
const char* const k_receipt_afb1 = "02 00 09 02 01 10 E1 BC 03";
const char* const k_ts_afb0_point0 =
    "02 00 09 02 01 04 09 02 80 00 00 00 00 00 00 00 7F FF FF FF FF FF FF FF D7 96 03";
const char* const k_ts_afb0_empty =
    "02 00 09 02 01 04 09 02 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 20 79 03";
const char* const k_ts_afb1_empty =
    "02 00 09 02 01 14 09 02 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF AF 8F 03";
const char* const k_tu_on = "02 00 09 02 01 11 00 20 40 FF 7F FF DF BF A4 1E 03";
const char* const k_tu_off = "02 00 09 02 01 21 00 20 40 FF BF FF DF BF D0 2D 03";
const char* const k_tu_receipt_afb2 = "02 00 09 02 01 28 09 03 09 02 B0 C6 03";

// ---- Frame layer -------------------------------------------------------------------------------

TEST(granit_wire, crc_of_the_check_text) {
  const char* text = "123456789";
  EXPECT_EQ(granit::crc16(reinterpret_cast<const uint8_t*>(text), 9), 0x2189);
}

// Every checked frame: its end is found at its last byte, unescaping gives the frame whose CRC
// (bytes 1 to the last data byte, low byte first) is the one it carries, and escaping the
// unescaped frame gives the wire bytes back.
TEST(granit_wire, checked_frames_unescape_check_and_escape_back) {
  const char* const frames[] = {k_ts_request,    k_ti_request,     k_poll,
                                k_no_data,       k_receipt_afb0,   k_ts_afb0_point0,
                                k_tu_on,         k_tu_off,         k_tu_receipt_afb2};
  for (const char* f : frames) {
    SCOPED_TRACE(f);
    const std::vector<uint8_t> wire = hex(f);
    std::vector<uint8_t> b = wire;
    const long end = granit::find_end(b.data(), b.size());
    ASSERT_EQ(end, static_cast<long>(b.size()) - 1);
    bool escapes = false;
    const size_t len = granit::unescape(b.data(), static_cast<size_t>(end), escapes);
    EXPECT_TRUE(escapes);  // byte 2 is always escaped
    ASSERT_GE(len, 8u);
    EXPECT_EQ(b[2], 0x02);
    const uint16_t crc = granit::crc16(b.data() + 1, len - 4);
    EXPECT_EQ(crc, b[len - 3] | b[len - 2] << 8);
    std::vector<uint8_t> out(2 * len);
    const size_t n = granit::escape(b.data(), len, out.data(), out.size());
    out.resize(n);
    EXPECT_EQ(to_hex(out), to_hex(wire));
  }
}

// The end search reads escapes from byte 1 on and never past the bytes given.
TEST(granit_wire, frame_end_search) {
  struct end_case {
    const char* bytes;
    long end;
  };
  const end_case cases[] = {
      {"02 00 09 02 01 81 E1 39 03", 8},
      {"02 00 09 02 01 81 E1 39", -1},             // no end yet
      {"02 03 03 03 03 03 03", 6},                 // 0x03 before index 6 is data
      {"02 00 09 02 01 81 09 03 00 03", 9},        // an escaped 0x03 is data
      {"02 00 09 02 01 81 09 09 03", 8},           // an escaped 0x09 escapes nothing
      {"02 00 09 02 01 81 E1 39 09", -1},          // an escape as the last byte
      {"02 00 09 02 01 81 E1 09", -1},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::vector<uint8_t> b = hex(c.bytes);
    EXPECT_EQ(granit::find_end(b.data(), b.size()), c.end);
  }
}

TEST(granit_wire, escape_refuses_what_does_not_fit) {
  const std::vector<uint8_t> f = hex("02 00 02 01 19 00 00 B8 13 03");
  uint8_t out[12];
  EXPECT_EQ(granit::escape(f.data(), f.size(), out, 10), 0u);
  EXPECT_EQ(granit::escape(f.data(), f.size(), out, sizeof out), 11u);
  EXPECT_EQ(granit::escape(f.data(), 1, out, sizeof out), 0u);
}

TEST(granit_wire, position_codes) {
  struct code_case {
    uint8_t b;
    int code;
  };
  const code_case cases[] = {{0x80, 1}, {0x40, 2}, {0x20, 3}, {0x10, 4}, {0x08, 5},
                             {0x04, 6}, {0x02, 7}, {0x01, 8}, {0x00, 0}, {0x81, 0},
                             {0xFF, 0}, {0x60, 0}};
  for (const code_case& c : cases) EXPECT_EQ(granit::position_code(c.b), c.code) << int(c.b);
  EXPECT_EQ(granit::word_code(0x00, 0x20), 3);
  EXPECT_EQ(granit::word_code(0x80, 0x01), 24);
}

// Command frames as unescaped bytes: block, state, group and object, or refusal.
TEST(granit_wire, command_decoding) {
  struct command_case {
    const char* frame;
    bool ok;
    int block, group, object;
    bool on;
  };
  const command_case cases[] = {
      {"02 00 02 01 11 00 20 40 FF 7F FF DF BF A4 1E 03", true, 1, 3, 2, true},
      {"02 00 02 01 21 00 20 40 FF BF FF DF BF D0 2D 03", true, 1, 3, 2, false},
      {"02 00 02 01 31 00 80 80 FF DF FF 7F 7F 00 00 03", true, 2, 1, 1, true},
      {"02 00 02 01 41 80 01 01 FF EF 7F FE FE 00 00 03", true, 2, 24, 8, false},
      // byte 12 not the complement of byte 7
      {"02 00 02 01 11 00 20 40 FF 7F FF DF BE 00 00 03", false, 0, 0, 0, false},
      // bytes 10-11 not the complement of bytes 5-6
      {"02 00 02 01 11 00 20 40 FF 7F FF DE BF 00 00 03", false, 0, 0, 0, false},
      // the command word names function 2 under function byte 0x11
      {"02 00 02 01 11 00 20 40 FF BF FF DF BF 00 00 03", false, 0, 0, 0, false},
      // shorter than 16 bytes
      {"02 00 02 01 11 00 20 40 FF 7F FF DF BF 03", false, 0, 0, 0, false},
      {"02 00 02 01 11 00 20 40 3F BD 03", false, 0, 0, 0, false},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.frame);
    const std::vector<uint8_t> f = hex(c.frame);
    granit::command got;
    ASSERT_EQ(granit::decode_command(f.data(), f.size(), got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.block, c.block);
    EXPECT_EQ(got.group, c.group);
    EXPECT_EQ(got.object, c.object);
    EXPECT_EQ(got.on, c.on);
  }
}

// ---- Block images -------------------------------------------------------------------------------

TEST(granit_blocks, block_numbers_are_unique_and_in_range) {
  granit::blocks b;
  EXPECT_TRUE(b.add_block(0, granit::item_kind::ts));
  EXPECT_FALSE(b.add_block(0, granit::item_kind::ti));
  EXPECT_TRUE(b.add_block(15, granit::item_kind::ti_ext));
  EXPECT_FALSE(b.add_block(16, granit::item_kind::ts));
  EXPECT_FALSE(b.add_block(-1, granit::item_kind::ts));
  const uint8_t* ts = b.image(0);
  ASSERT_NE(ts, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ts[i], i < 8 ? 0x00 : 0xFF) << i;
}

// Positions per block up to the limit, a group node for every full group.
TEST(granit_blocks, positions_groups_and_limits) {
  struct limit_case {
    granit::item_kind kind;
    int limit;
    size_t groups;
  };
  const limit_case cases[] = {{granit::item_kind::ts, 64, 1},
                              {granit::item_kind::ti, 32, 2},
                              {granit::item_kind::ti_ext, 32, 4}};
  for (const limit_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    granit::blocks b;
    ASSERT_TRUE(b.add_block(5, c.kind));
    for (int p = 0; p < c.limit; ++p) ASSERT_EQ(b.add_position(5, c.kind), p);
    EXPECT_EQ(b.add_position(5, c.kind), -1);
    const auto& list = c.kind == granit::item_kind::ts ? b.ts_groups() : b.ti_groups();
    ASSERT_EQ(list.size(), c.groups);
    for (size_t g = 0; g < list.size(); ++g) {
      EXPECT_EQ(list[g].afb, 5);
      EXPECT_EQ(list[g].index(), static_cast<int>(g));
      EXPECT_EQ(list[g].extended(), c.kind == granit::item_kind::ti_ext);
    }
  }
}

// Values into the images: TS bits with their complement, TI bytes and extended words
// saturated (never wrapped), NaN as 0.
TEST(granit_blocks, value_writes) {
  granit::blocks b;
  ASSERT_TRUE(b.add_block(0, granit::item_kind::ts));
  ASSERT_TRUE(b.add_block(1, granit::item_kind::ti));
  ASSERT_TRUE(b.add_block(2, granit::item_kind::ti_ext));
  for (int p = 0; p < 64; ++p) b.add_position(0, granit::item_kind::ts);
  for (int p = 0; p < 32; ++p) b.add_position(1, granit::item_kind::ti);
  for (int p = 0; p < 32; ++p) b.add_position(2, granit::item_kind::ti_ext);

  EXPECT_EQ(b.write(granit::value_key(0, 9), granit::item_kind::ts, 5.0), 1.0);
  EXPECT_EQ(b.write(granit::value_key(0, 63), granit::item_kind::ts, -0.5), 1.0);
  EXPECT_EQ(b.image(0)[1], 0x40);
  EXPECT_EQ(b.image(0)[9], 0xBF);
  EXPECT_EQ(b.image(0)[7], 0x01);
  EXPECT_EQ(b.image(0)[15], 0xFE);
  EXPECT_EQ(b.write(granit::value_key(0, 9), granit::item_kind::ts, 0.0), 0.0);
  EXPECT_EQ(b.image(0)[1], 0x00);
  EXPECT_EQ(b.image(0)[9], 0xFF);

  struct ti_case {
    double v;
    double stored;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ti_case normal[] = {{300.0, 255.0}, {255.9, 255.0}, {44.7, 44.0}, {-5.0, 0.0},
                            {nan, 0.0},     {1e300, 255.0}, {0.0, 0.0}};
  for (const ti_case& c : normal) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(b.write(granit::value_key(1, 17), granit::item_kind::ti, c.v), c.stored);
    EXPECT_EQ(b.image(1)[17], static_cast<uint8_t>(c.stored));
  }
  const ti_case extended[] = {{40000.0, 32767.0}, {-40000.0, -32768.0}, {-2.9, -2.0},
                              {1234.5, 1234.0},   {nan, 0.0},           {-1e300, -32768.0}};
  for (const ti_case& c : extended) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(b.write(granit::value_key(2, 31), granit::item_kind::ti_ext, c.v), c.stored);
    const uint16_t w = static_cast<uint16_t>(static_cast<int16_t>(c.stored));
    EXPECT_EQ(b.image(2)[62], w >> 8);
    EXPECT_EQ(b.image(2)[63], w & 0xFF);
  }
}

// ---- The engine ---------------------------------------------------------------------------------

struct scripted_owner : granit::station_owner {
  void link(bool ok) override { state = ok ? 1 : 0; }
  bool command(int block, int group, int object, bool on, int& afb) override {
    calls.push_back(std::to_string(block) + "/" + std::to_string(group) + "/" +
                    std::to_string(object) + (on ? " on" : " off"));
    if (block == 1 && group == 3 && (object == 1 || object == 2)) {
      afb = 2;
      return true;
    }
    return false;
  }
  int state = -1;
  std::vector<std::string> calls;
};

class granit_engine_test : public ::testing::Test {
 protected:
  granit_engine_test() : station(images, lock, owner) {
    log.open(dir.file("station.log"), 10000000, 0);
    station.set_log(&log, 3);
    station.set_address(1);
  }
  ~granit_engine_test() override { log.close(); }

  // A TS block afb with n points.
  void ts_block(int afb, int n) {
    ASSERT_TRUE(images.add_block(afb, granit::item_kind::ts));
    for (int i = 0; i < n; ++i) images.add_position(afb, granit::item_kind::ts);
  }
  void ti_block(int afb, int n, bool extended) {
    const granit::item_kind k = extended ? granit::item_kind::ti_ext : granit::item_kind::ti;
    ASSERT_TRUE(images.add_block(afb, k));
    for (int i = 0; i < n; ++i) images.add_position(afb, k);
  }
  // The station receives the bytes in one read; its answer as hex text ("" for none).
  std::string exchange(const std::string& bytes) {
    const std::vector<uint8_t> b = hex(bytes);
    EXPECT_LE(static_cast<int>(b.size()), station.recv_space());
    std::memcpy(station.recv_buf(), b.data(), b.size());
    last_result = station.process(static_cast<int>(b.size()));
    return take_answer();
  }
  std::string take_answer() {
    const std::string a = to_hex(station.send_buf(), static_cast<size_t>(station.send_len()));
    station.sent();
    return a;
  }
  std::string log_text() { return tm_test::read_file(dir.file("station.log")); }

  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  granit::blocks images;
  xqKIT::xq_mutex lock;
  scripted_owner owner;
  granit::engine station;
  int last_result = 0;
};

TEST_F(granit_engine_test, line_poll_without_pending_data) {
  EXPECT_EQ(exchange(k_poll), k_no_data);
  EXPECT_EQ(last_result, xqKIT::xq_pass_continue);
  EXPECT_NE(log_text().find("--> МАГИСТРАЛЬ"), std::string::npos);
  EXPECT_NE(log_text().find("<== нет данных"), std::string::npos);
}

TEST_F(granit_engine_test, answers_repeat_the_link_byte) {
  EXPECT_EQ(exchange("02 05 09 02 01 09 03 AC F0 03"), "02 05 09 02 01 19 00 00 3F 07 03");
}

// A TS group is sent at every poll until a receipt for its block comes after it was sent; a
// receipt before the sending does not clear it.
TEST_F(granit_engine_test, ts_group_until_receipt) {
  ts_block(0, 2);
  images.reset_current();
  images.write(granit::value_key(0, 0), granit::item_kind::ts, 1.0);
  EXPECT_EQ(exchange(k_receipt_afb0), "");  // not sent yet: stays pending
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_point0);
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_point0);
  EXPECT_EQ(exchange(k_receipt_afb1), "");  // another block
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_point0);
  EXPECT_EQ(exchange(k_receipt_afb0), "");
  EXPECT_EQ(exchange(k_poll), k_no_data);
  // A TS request makes it pending again.
  EXPECT_EQ(exchange(k_ts_request), "");
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_point0);
  const std::string text = log_text();
  EXPECT_NE(text.find("--> квитанция:АФБ=0"), std::string::npos);
  EXPECT_NE(text.find("--> запрос ТС"), std::string::npos);
  EXPECT_NE(text.find("<== ТС:АФБ=0 0:10000000 8:00000000 16:00000000 24:00000000 32:00000000 "
                      "40:00000000 48:00000000 56:00000000"),
            std::string::npos)
      << text;
}

// TS before TI, groups round their list; a receipt clears only the current group of its block.
TEST_F(granit_engine_test, ts_before_ti_and_round_the_lists) {
  ts_block(0, 1);
  ts_block(1, 1);
  ti_block(3, 1, false);
  images.reset_current();
  images.write(granit::value_key(0, 0), granit::item_kind::ts, 0.0);
  images.write(granit::value_key(1, 0), granit::item_kind::ts, 0.0);
  images.write(granit::value_key(3, 0), granit::item_kind::ti, 255.0);
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_empty);
  EXPECT_EQ(exchange(k_receipt_afb0), "");
  EXPECT_EQ(exchange(k_poll), k_ts_afb1_empty);
  EXPECT_EQ(exchange("02 00 09 02 01 10 E1 BC 03"), "");
  EXPECT_EQ(exchange(k_poll),
            "02 00 09 02 01 34 06 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 E0 17 03");
  EXPECT_EQ(exchange("02 00 09 02 01 30 E3 9D 03"), "");  // receipt АФБ 3
  EXPECT_EQ(exchange(k_poll), k_no_data);
}

// Normal TI groups carry 16 bytes with the group in byte 5; a 0x03 in the data is escaped.
TEST_F(granit_engine_test, ti_groups_and_escaped_data) {
  ti_block(1, 17, false);
  images.reset_current();
  images.write(granit::value_key(1, 0), granit::item_kind::ti, 300.0);
  images.write(granit::value_key(1, 1), granit::item_kind::ti, 3.0);
  images.write(granit::value_key(1, 16), granit::item_kind::ti, 7.0);
  EXPECT_EQ(exchange(k_poll),
            "02 00 09 02 01 14 06 FF 09 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 91 2A 03");
  EXPECT_EQ(exchange(k_receipt_afb1), "");
  EXPECT_EQ(exchange(k_poll),
            "02 00 09 02 01 14 16 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 54 F2 03");
  EXPECT_NE(log_text().find("<== ТИ:АФБ=1:ГР=0 0:255 3 0 0 0 0 0 0 8:0 0 0 0 0 0 0 0"),
            std::string::npos)
      << log_text();
}

// Extended TI answers carry the 4-bit counter, which advances with every extended answer.
TEST_F(granit_engine_test, extended_ti_with_counter) {
  ti_block(1, 1, true);
  images.reset_current();
  images.write(granit::value_key(1, 0), granit::item_kind::ti_ext, -2.0);
  EXPECT_EQ(exchange(k_poll), "02 00 09 02 01 0F 09 02 91 01 FF FE 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 06 0F 03");
  EXPECT_EQ(exchange(k_poll), "02 00 09 02 01 1F 09 02 91 01 FF FE 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 BB 92 03");
  for (int i = 2; i < 16; ++i) exchange(k_poll);
  EXPECT_EQ(images.extended_counter(), 0);
  EXPECT_NE(log_text().find("<== ТИ(расш):АФБ=1:ГР=0 -2 0 0 0 0 0 0 0"), std::string::npos);
  // A TI request makes every TI group pending after its receipt.
  EXPECT_EQ(exchange(k_receipt_afb1), "");
  EXPECT_EQ(exchange(k_poll), k_no_data);
  EXPECT_EQ(exchange(k_ti_request), "");
  EXPECT_NE(exchange(k_poll), k_no_data);
}

// Commands: on and off of block 1, group 3, object 2 with their receipt; a bad packet and an
// unknown command get no answer.
TEST_F(granit_engine_test, commands_and_receipts) {
  EXPECT_EQ(exchange(k_tu_on), k_tu_receipt_afb2);
  EXPECT_EQ(exchange(k_tu_off), k_tu_receipt_afb2);
  EXPECT_EQ(exchange("02 00 09 02 01 11 00 20 40 FF 7F FF DF BE 2D 0F 03"), "");
  EXPECT_EQ(exchange("02 00 09 02 01 31 00 80 80 FF DF FF 7F 7F BE C0 03"), "");
  // Shorter than a command frame: refused as a bad packet, nothing read past its end.
  EXPECT_EQ(exchange("02 00 09 02 01 11 00 20 40 3F BD 03"), "");
  ASSERT_EQ(owner.calls.size(), 3u);
  EXPECT_EQ(owner.calls[0], "1/3/2 on");
  EXPECT_EQ(owner.calls[1], "1/3/2 off");
  EXPECT_EQ(owner.calls[2], "2/1/1 on");
  const std::string text = log_text();
  EXPECT_NE(text.find("--> ТУ:блок=1;группа=3:объект=2 ••ВКЛ••"), std::string::npos) << text;
  EXPECT_NE(text.find("--> ТУ:блок=1;группа=3:объект=2 ••ОТКЛ••"), std::string::npos);
  EXPECT_NE(text.find("<== КВИТ ТУ:АФБ=2:группа=3:объект=2"), std::string::npos);
  EXPECT_NE(text.find(" | ERR | ТУ - ошибка пакета"), std::string::npos);
  EXPECT_NE(text.find(" | WAR | такого ТУ нет"), std::string::npos);
  // The receipt is dumped before and after escaping.
  EXPECT_NE(text.find("<== 02 00 02 01 28 03 02 B0 C6 03"), std::string::npos);
  EXPECT_NE(text.find("<== 02 00 09 02 01 28 09 03 09 02 B0 C6 03"), std::string::npos);
}

// Frames that are not answered, with their log texts; the station keeps working afterwards.
TEST_F(granit_engine_test, refused_frames) {
  struct refused_case {
    const char* bytes;
    const char* text;
  };
  const refused_case cases[] = {
      {"02 00 09 02 01 81 E1 38 03", " | ERR | ошибка CRC: 38E1(принят) <> 39E1(расчитан)"},
      {"02 00 09 02 09 02 81 89 13 03", " | MES | КП 2"},
      {"05 00 09 02 01 09 03 FB 9E 03", " | ERR | не найден флаг начала 02h"},
      {"02 00 10 01 18 84 03", " | ERR | короткий ответ"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(exchange(c.bytes), "");
    EXPECT_NE(log_text().find(c.text), std::string::npos) << log_text();
    EXPECT_EQ(station.received(), 0);
    EXPECT_EQ(exchange(k_poll), k_no_data);
  }
}

// Frames arriving in pieces are gathered; bytes after a frame's end are dropped.
TEST_F(granit_engine_test, pieces_and_trailing_bytes) {
  EXPECT_EQ(exchange("02 00 09"), "");
  EXPECT_EQ(last_result, xqKIT::xq_pass_continue);
  EXPECT_EQ(exchange("02 01 09 03"), "");  // 7 bytes, no end yet
  EXPECT_EQ(exchange("FB 9E 03 02 00 09 02"), k_no_data);
  EXPECT_EQ(station.received(), 0);
  EXPECT_EQ(exchange(k_poll), k_no_data);
}

// A change written between an answer and its receipt is sent: the receipt clears only what went
// out, so the next poll carries the new state.
TEST_F(granit_engine_test, change_between_answer_and_receipt) {
  ts_block(0, 1);
  images.write(granit::value_key(0, 0), granit::item_kind::ts, 0.0);
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_empty);
  images.write(granit::value_key(0, 0), granit::item_kind::ts, 1.0);
  EXPECT_EQ(exchange(k_receipt_afb0), "");
  EXPECT_EQ(exchange(k_poll), k_ts_afb0_point0);
  EXPECT_EQ(exchange(k_receipt_afb0), "");
  EXPECT_EQ(exchange(k_poll), k_no_data);
}

// A partial frame keeps the link up only while waits without input are counted: when the count
// runs out the link is down and the partial frame gone, and it is not dumped again at each wait.
TEST_F(granit_engine_test, partial_frame_runs_out) {
  EXPECT_EQ(exchange("02 00 09 02 01 09 03 FB"), "");  // the 03 is escaped: no end
  EXPECT_EQ(owner.state, 1);
  EXPECT_EQ(station.received(), 8);
  const std::string dumped = log_text();
  const int waits = station.idle_reload();
  for (int i = 0; i < waits; ++i) {
    EXPECT_EQ(station.process(0), xqKIT::xq_pass_continue);
    ASSERT_EQ(owner.state, 1) << i;
    ASSERT_EQ(station.received(), 8) << i;
  }
  EXPECT_EQ(log_text(), dumped);
  station.process(0);
  EXPECT_EQ(owner.state, 0);
  EXPECT_EQ(station.received(), 0);
  EXPECT_EQ(exchange(k_poll), k_no_data);
  EXPECT_EQ(owner.state, 1);
}

// A receive area filled without a frame end is dropped and the next frame is read.
TEST_F(granit_engine_test, full_area_without_end_is_dropped) {
  std::string filler = "02";
  for (int i = 1; i < granit::receive_area; ++i) filler += " 00";
  EXPECT_EQ(exchange(filler), "");
  EXPECT_EQ(station.received(), 0);
  EXPECT_EQ(exchange(k_poll), k_no_data);
}

// Validity: up on traffic, down after the reloaded number of empty waits; the wait follows the
// answer's length on a line with a speed and never drops to 0 on one without.
TEST_F(granit_engine_test, link_state_and_waits) {
  EXPECT_EQ(station.process(0), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(owner.state, 0);
  EXPECT_EQ(station.timeout_ms(), 100);
  exchange(k_poll);
  EXPECT_EQ(owner.state, 1);
  EXPECT_EQ(station.timeout_ms(), 100);  // no speed: no character time
  EXPECT_EQ(station.idle_reload(), 100);
  for (int i = 0; i < 100; ++i) {
    station.process(0);
    ASSERT_EQ(owner.state, 1) << i;
  }
  station.process(0);
  EXPECT_EQ(owner.state, 0);

  station.set_speed(9600);  // 15000 / 9600 + 1 = 2 ms a character
  EXPECT_EQ(station.char_ms(), 2);
  exchange(k_poll);  // 11 bytes sent
  EXPECT_EQ(station.timeout_ms(), 22);
  EXPECT_EQ(station.idle_reload(), 10000 / 22);
  // The idle count is the reload of this wait: about 10 s of 22 ms waits.
  for (int i = 0; i < 10000 / 22; ++i) {
    station.process(0);
    ASSERT_EQ(owner.state, 1) << i;
  }
  station.process(0);
  EXPECT_EQ(owner.state, 0);
  exchange(k_ts_request);  // no answer
  EXPECT_EQ(station.timeout_ms(), 100);
  EXPECT_EQ(station.idle_reload(), 100);
  for (int i = 0; i < 100; ++i) station.process(0);
  EXPECT_EQ(owner.state, 1);
  station.process(0);
  EXPECT_EQ(owner.state, 0);
  station.set_speed(0);  // ignored
  EXPECT_EQ(station.char_ms(), 2);
  station.stopped();
  EXPECT_EQ(owner.state, 0);
}

}  // namespace
