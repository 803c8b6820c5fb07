// The Modbus server side: the register map's keys by address space, the read and write checks
// (whole ranges of one type only, the bounded write cache), and the server parsers on RTU, TCP
// and ASCII against a source over a real map: requests and answers written out byte by byte,
// exceptions, refused frames, the area bounds, the link reports and the idle close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/modbus/mb_coding.h"
#include "devices/modbus/mb_regmap.h"
#include "devices/modbus/xqtm_mb_server.h"
#include "foundation/xq_log.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/text_tools.h"

namespace {

using bytes = std::vector<uint8_t>;
using tm_modbus::mb_regmap;
using tm_test::hex;
using tm_test::to_hex;

class fake_ok : public xqKIT::xqtm_OK {
public:
  void set_ok(bool ok) override { history.push_back(ok); }
  bool is_ok() override { return !history.empty() && history.back(); }
  std::vector<bool> history;
};

// The component's part as the engine sees it: the map, the writes it made, a refusal to give.
class map_source : public xqtm_mb_source {
public:
  explicit map_source(int space, bool mbc4 = false) : map(space, mbc4) {}
  int check_write(int fn, int address, int count) override {
    return map.check_write(fn, address, count);
  }
  int write_values(int fn, int address, int count, const double* values) override {
    if (refuse != 0) return refuse;
    std::vector<tm_modbus::mb_reg_write> out;
    if (!map.write_values(fn, address, count, values, 0, out)) return 2;
    writes.insert(writes.end(), out.begin(), out.end());
    return 0;
  }
  int read_values(int fn, int& type, int address, int count, double* values) override {
    return map.read_values(fn, type, address, count, values);
  }
  // A group of n registers from first with step 1 (or 2), values v0, v0 + 1, ...
  void group(bool output, int type, int first, int n, double v0 = 0, int step = 1,
             bool target = false) {
    for (int i = 0; i < n; ++i) {
      uint32_t key = 0;
      ASSERT_EQ(map.add(first + i * step, type, output, target, 0, key),
                mb_regmap::add_result::ok);
      map.set_value(key, v0 + i);
    }
  }
  mb_regmap map;
  std::vector<tm_modbus::mb_reg_write> writes;
  int refuse = 0;
};

class rig {
public:
  explicit rig(int space = 0, bool mbc4 = false) : source(space, mbc4) {
    EXPECT_TRUE(log.open(dir.file("mb.log"), 10000000, 0));
    params.unit = 1;
    params.link = &link;
    params.log = &log;
    params.dump_level = 3;
    params.mbc4 = mbc4 ? 1 : 0;
    params.idle_timeout = 60;
  }
  ~rig() { parser.reset(); }
  void start(int transport) {
    parser.reset(xqtm_mb_make_server(transport, params, source));
    ASSERT_NE(parser, nullptr);
  }
  // Feeds the bytes (in reads no larger than the receive space), ends an RTU frame with a
  // silent round, and gives the answer as hex ("" for none).
  std::string ask(const bytes& in, bool silent_round = true) {
    size_t at = 0;
    std::string out;
    while (at < in.size()) {
      const int space = parser->recv_space();
      if (space < 1) {
        last = parser->process(0);
        collect(out);
        continue;
      }
      const size_t n = std::min(in.size() - at, static_cast<size_t>(space));
      std::memcpy(parser->recv_buf(), in.data() + at, n);
      at += n;
      last = parser->process(static_cast<int>(n));
      collect(out);
    }
    if (silent_round && out.empty()) {
      last = parser->process(0);
      collect(out);
    }
    return out;
  }
  std::string ask(const std::string& h) { return ask(hex(h)); }
  std::string ask_text(const std::string& text) { return ask(bytes(text.begin(), text.end())); }
  std::string log_text() { return tm_test::read_file(log.file_name()); }

  void collect(std::string& out) {
    if (parser->send_len() > 0) {
      out += to_hex(parser->send_buf(), static_cast<size_t>(parser->send_len()));
    }
    parser->sent();
  }

  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  fake_ok link;
  xqtm_mb_params params;
  map_source source;
  std::unique_ptr<xqKIT::xq_buf_parser> parser;
  int last = 0;
};

std::string ascii_text(const std::string& out_hex) {
  const bytes b = hex(out_hex);
  return std::string(b.begin(), b.end());
}

// ---- The register map ------------------------------------------------------------------------

// The three address spaces as one table: an input group (uint16 at 20, value 7; a bit at 40,
// value 1) and an output group (uint16 at 30, value 9; a bit at 50, value 1). A read gives the
// value found (-1: none); a write gives the type check_write finds (0: not allowed).
TEST(ModbusRegmap, AddressSpacesAsOneTable) {
  struct row {
    int space;
    int fn;
    int address;
    double expected;
  };
  const row rows[] = {
      {0, 4, 20, 7},  {0, 3, 20, -1}, {0, 3, 30, 9},  {0, 4, 30, -1}, {0, 1, 50, 1},
      {0, 2, 40, 1},  {0, 1, 40, -1}, {0, 2, 50, -1}, {0, 6, 30, 3},  {0, 6, 20, 0},
      {0, 5, 50, 1},  {0, 5, 40, 0},  {0, 16, 30, 3}, {0, 15, 50, 1},
      {1, 3, 20, 7},  {1, 4, 20, 7},  {1, 1, 20, 7},  {1, 2, 50, 1},  {1, 4, 30, 9},
      {1, 6, 20, 3},  {1, 5, 40, 1},  {1, 16, 30, 3},
      {2, 4, 20, 7},  {2, 3, 30, 9},  {2, 3, 20, -1}, {2, 4, 30, -1}, {2, 1, 50, 1},
      {2, 2, 40, 1},  {2, 1, 40, -1}, {2, 2, 50, -1}, {2, 5, 50, 1},  {2, 6, 30, 3},
      {2, 6, 20, 0},  {2, 5, 30, 0},  {2, 16, 30, 3}, {2, 15, 50, 1}, {2, 15, 30, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("space " + std::to_string(r.space) + " fn " + std::to_string(r.fn) +
                 " address " + std::to_string(r.address));
    map_source s(r.space);
    s.group(false, tm_modbus::mbrt_uint16, 20, 1, 7);
    s.group(true, tm_modbus::mbrt_uint16, 30, 1, 9);
    s.group(false, tm_modbus::mbrt_bit, 40, 1, 1);
    s.group(true, tm_modbus::mbrt_bit, 50, 1, 1);
    if (r.fn <= 4) {
      double v[125] = {};
      int type = 0;
      const int n = s.map.read_values(r.fn, type, r.address, 1, v);
      if (r.expected < 0) {
        EXPECT_EQ(n, 0);
      } else {
        ASSERT_EQ(n, 1);
        EXPECT_EQ(v[0], r.expected);
      }
    } else {
      EXPECT_EQ(s.map.check_write(r.fn, r.address, 1), static_cast<int>(r.expected));
    }
  }
}

TEST(ModbusRegmap, RepeatedKeyAndAddressRangeAreRefused) {
  mb_regmap map(1, false);
  uint32_t key = 0;
  EXPECT_EQ(map.add(7, 3, false, false, 0, key), mb_regmap::add_result::ok);
  // Space 1 puts inputs and outputs under the same keys.
  EXPECT_EQ(map.add(7, 2, true, false, 1, key), mb_regmap::add_result::exists);
  EXPECT_EQ(map.add(65536, 3, false, false, 2, key), mb_regmap::add_result::address_range);
  EXPECT_EQ(map.add(-1, 3, false, false, 2, key), mb_regmap::add_result::address_range);
  EXPECT_EQ(map.add(65535, 3, false, false, 2, key), mb_regmap::add_result::ok);
  EXPECT_EQ(map.size(), 2u);
}

// A read is answered only when whole registers of one type cover it.
TEST(ModbusRegmap, ReadsNeedWholeRangesOfOneType) {
  struct row {
    const char* name;
    bool mbc4;
    int count;
    int expected;
  };
  // Input registers (space 0, function 4): uint16 at 10, 11, 12; int16 at 13; a gap; uint16 at
  // 20. Floats with step 2 at 100, 102, 104 and floats with step 1 at 200, 201, 202.
  const struct {
    int fn, address;
  } at[] = {{4, 10}, {4, 10}, {4, 10}, {4, 20}, {4, 100}, {4, 100}, {4, 100}, {4, 200}, {4, 200}};
  const row rows[] = {
      {"three of uint16", false, 3, 3},        {"runs into another type", false, 4, 0},
      {"zero count", false, 0, 0},             {"the map's end", false, 2, 0},
      {"step-2 floats by value", false, 3, 3}, {"step-2 floats by register", true, 4, 2},
      {"odd register count", true, 3, 0},      {"step-1 floats", false, 3, 3},
      {"step-1 floats too many", false, 4, 0},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(rows[i].name);
    map_source s(0, rows[i].mbc4);
    s.group(false, tm_modbus::mbrt_uint16, 10, 3, 5);
    s.group(false, tm_modbus::mbrt_int16, 13, 1, -1);
    s.group(false, tm_modbus::mbrt_uint16, 20, 1, 8);
    s.group(false, tm_modbus::mbrt_float, 100, 3, 1.5, 2);
    s.group(false, tm_modbus::mbrt_float, 200, 3, 2.5, 1);
    double v[125] = {};
    int type = 0;
    EXPECT_EQ(s.map.read_values(at[i].fn, type, at[i].address, rows[i].count, v),
              rows[i].expected);
  }
}

TEST(ModbusRegmap, WriteCacheStaysBounded) {
  map_source s(0);
  s.group(true, tm_modbus::mbrt_uint16, 0, 2000);
  for (int a = 0; a < 2000; ++a) {
    for (int c = 1; c <= 3; ++c) ASSERT_EQ(s.map.check_write(16, a, c), a + c <= 2000 ? 3 : 0);
  }
  EXPECT_LE(s.map.write_cache_size(), mb_regmap::write_cache_limit);
  // A cached range still answers right after the cache was emptied.
  EXPECT_EQ(s.map.check_write(16, 0, 3), 3);
  EXPECT_EQ(s.map.check_write(16, 1999, 2), 0);
}

TEST(ModbusRegmap, WriteTargetLeavesTheShownValueAndValuesTakeTheirType) {
  map_source s(0);
  s.group(true, tm_modbus::mbrt_int16, 0, 1, 4, 1, true);
  s.group(true, tm_modbus::mbrt_int16, 1, 2, 4);
  const double in[3] = {100, 70000, -70000.7};
  std::vector<tm_modbus::mb_reg_write> out;
  ASSERT_TRUE(s.map.write_values(16, 0, 3, in, 1234, out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].to_target);
  EXPECT_EQ(out[0].value, 100);
  EXPECT_EQ(s.map.find(0)->value, 4);  // shown value kept
  EXPECT_FALSE(out[1].to_target);
  EXPECT_EQ(out[1].value, 32767);  // beyond the 16-bit patterns: saturated into int16
  EXPECT_EQ(s.map.find(1)->value, 32767);
  EXPECT_EQ(s.map.find(1)->time_ms, 1234);
  EXPECT_EQ(out[2].value, -32768);
  // A range running past the map changes nothing.
  ASSERT_FALSE(s.map.write_values(16, 1, 3, in, 99, out));
  EXPECT_EQ(s.map.find(1)->value, 32767);
}

// ---- Requests on RTU ---------------------------------------------------------------------------

TEST(ModbusServerRtu, KnownFrames) {
  struct row {
    const char* request;
    const char* answer;
  };
  const row rows[] = {
      {"01 04 00 0A 00 03 90 09", "01 04 06 01 00 02 00 34 12 F6 37"},
      {"01 04 00 0A 00 02 51 C9", "01 04 04 01 00 02 00 FB 18"},
      {"01 03 00 0A 00 03 25 C9", "01 83 02 C0 F1"},
      {"01 04 00 0B 00 03 C1 C9", "01 84 02 C2 C1"},  // past the group's end
      {"01 07 41 E2", "01 87 01 82 30"},
      {"01 05 00 00 12 34 C0 BD", ""},
      {"01 05 00 00 FF 00 8C 3A", ""},  // 0x00FF read by "mbb2" 0: no coil value
      {"01 05 00 00 00 FF 8D 8A", "01 05 00 00 00 FF 8D 8A"},
      {"02 04 00 0A 00 03 90 3A", ""},  // another unit
      {"01 04 00 0A 00 03 90 08", ""},  // CRC mismatch
      {"01 10 00 00 00 02 04 01 00 02 00 F3 33", "01 90 02 CD C1"},  // bits at 0, not uint16
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    rig t(0);
    t.source.group(false, tm_modbus::mbrt_uint16, 10, 3, 1);
    t.source.map.set_value(100012, 0x1234);
    t.source.group(true, tm_modbus::mbrt_bit, 0, 1);
    t.start(mb_transport_rtu);
    EXPECT_EQ(t.ask(r.request), r.answer);
  }
}

TEST(ModbusServerRtu, CoilWriteLandsAndTheLineIsLogged) {
  rig t(0);
  t.source.group(true, tm_modbus::mbrt_bit, 0, 1);
  t.start(mb_transport_rtu);
  EXPECT_EQ(t.ask("01 05 00 00 00 FF 8D 8A"), "01 05 00 00 00 FF 8D 8A");
  ASSERT_EQ(t.source.writes.size(), 1u);
  EXPECT_EQ(t.source.writes[0].value, 1.0);
  EXPECT_EQ(t.source.map.find(0)->value, 1.0);
  EXPECT_EQ(t.ask("01 07 41 E2"), "01 87 01 82 30");
  const std::string log = t.log_text();
  EXPECT_NE(log.find("kp=1,fn=5,addr=0 - квитанция"), std::string::npos);
  EXPECT_NE(log.find("fn=5,addr=0,vl=65280 - ВКЛ"), std::string::npos);
  EXPECT_NE(log.find("fn=7,err=1 - ILLEGAL FUNCTION"), std::string::npos);
  EXPECT_NE(log.find("--- 1 СТАРТ modbus сервер ----------------"), std::string::npos);
}

TEST(ModbusServerRtu, CoilValueByteOrderOne) {
  rig t(0);
  t.params.mbb2 = 1;
  t.source.group(true, tm_modbus::mbrt_bit, 0, 1, 1);
  t.start(mb_transport_rtu);
  EXPECT_EQ(t.ask("01 05 00 00 00 FF 8D 8A"), "");
  EXPECT_EQ(t.ask("01 05 00 00 00 00 CD CA"), "01 05 00 00 00 00 CD CA");
  EXPECT_EQ(t.source.map.find(0)->value, 0.0);
  EXPECT_EQ(t.ask("01 05 00 00 FF 00 8C 3A"), "01 05 00 00 FF 00 8C 3A");
  EXPECT_EQ(t.source.map.find(0)->value, 1.0);
}

TEST(ModbusServerRtu, EndlessInputNeverOverrunsAndTheNextFrameIsAnswered) {
  rig t(0);
  t.source.group(false, tm_modbus::mbrt_uint16, 10, 3, 1);
  t.source.map.set_value(100012, 0x1234);
  t.start(mb_transport_rtu);
  bytes junk(1000, 0x01);
  EXPECT_EQ(t.ask(junk), "");
  EXPECT_EQ(t.ask("01 04 00 0A 00 03 90 09"), "01 04 06 01 00 02 00 34 12 F6 37");
}

// ---- Requests on TCP ---------------------------------------------------------------------------

class ModbusServerTcp : public ::testing::Test {
protected:
  void SetUp() override {
    t.source.group(false, tm_modbus::mbrt_uint16, 10, 3, 1);
    t.source.group(true, tm_modbus::mbrt_uint16, 0, 2, 0);
    t.source.group(true, tm_modbus::mbrt_bit, 100, 2000, 0);
    t.start(mb_transport_tcp);
  }
  rig t{0};
};

TEST_F(ModbusServerTcp, AnswersCopyTheIdentifiers) {
  EXPECT_EQ(t.ask("AB CD 00 00 00 06 01 04 00 0A 00 03"),
            "AB CD 00 00 00 09 01 04 06 01 00 02 00 03 00");
  EXPECT_EQ(t.ask("00 07 00 00 00 06 01 03 00 0A 00 03"), "00 07 00 00 00 03 01 83 02");
}

TEST_F(ModbusServerTcp, RefusedFramesAreDropped) {
  const char* dropped[] = {
      // two requests in one segment
      "00 01 00 00 00 06 01 04 00 0A 00 03 00 02 00 00 00 06 01 04 00 0A 00 03",
      "00 01 00 01 00 06 01 04 00 0A 00 03",  // protocol id 1
      "00 01 00 00 00 06 02 04 00 0A 00 03",  // another unit
  };
  for (const char* d : dropped) {
    SCOPED_TRACE(d);
    EXPECT_EQ(t.ask(d), "");
    EXPECT_EQ(t.ask("00 05 00 00 00 06 01 04 00 0A 00 01"), "00 05 00 00 00 05 01 04 02 01 00");
  }
  // A length above 254 drops what came, whatever follows.
  bytes big = hex("00 01 00 00 00 FF 01 04 00 0A 00 01");
  EXPECT_EQ(t.ask(big), "");
  EXPECT_EQ(t.ask("00 05 00 00 00 06 01 04 00 0A 00 01"), "00 05 00 00 00 05 01 04 02 01 00");
}

TEST_F(ModbusServerTcp, RequestSplitOverReads) {
  EXPECT_EQ(t.ask(hex("00 09 00 00 00"), false), "");
  EXPECT_EQ(t.ask(hex("06 01 04 00 0A"), false), "");
  EXPECT_EQ(t.ask(hex("00 01"), false), "00 09 00 00 00 05 01 04 02 01 00");
}

TEST_F(ModbusServerTcp, MultipleWritesAreCheckedWhole) {
  struct row {
    const char* name;
    const char* request;
    const char* answer;
    size_t writes;
  };
  const row rows[] = {
      {"two registers", "00 01 00 00 00 0B 01 10 00 00 00 02 04 01 00 02 00",
       "00 01 00 00 00 06 01 10 00 00 00 02", 2},
      {"byte count short of the count", "00 01 00 00 00 0A 01 10 00 00 00 02 03 01 00 02",
       "00 01 00 00 00 03 01 90 03", 0},
      {"frame shorter than the byte count", "00 01 00 00 00 09 01 10 00 00 00 02 04 01 00",
       "00 01 00 00 00 03 01 90 03", 0},
      {"beyond the map", "00 01 00 00 00 0D 01 10 00 00 00 03 06 01 00 02 00 03 00",
       "00 01 00 00 00 03 01 90 02", 0},
      {"coils", "00 01 00 00 00 08 01 0F 00 64 00 03 01 05",
       "00 01 00 00 00 06 01 0F 00 64 00 03", 3},
      {"coils beyond the value area", "00 01 00 00 00 17 01 0F 00 64 00 7E 10 "
       "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 3F",
       "00 01 00 00 00 03 01 8F 03", 0},
      {"zero count", "00 01 00 00 00 07 01 10 00 00 00 00 00", "00 01 00 00 00 03 01 90 02",
       0},
      {"count no type fits", "00 01 00 00 00 07 01 10 00 00 01 00 00",
       "00 01 00 00 00 03 01 90 03", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    t.source.writes.clear();
    EXPECT_EQ(t.ask(r.request), r.answer);
    EXPECT_EQ(t.source.writes.size(), r.writes);
  }
  EXPECT_EQ(t.source.map.find(0)->value, 1);
  EXPECT_EQ(t.source.map.find(1)->value, 2);
  EXPECT_EQ(t.source.map.find(100)->value, 1);
  EXPECT_EQ(t.source.map.find(101)->value, 0);
  EXPECT_EQ(t.source.map.find(102)->value, 1);
}

TEST_F(ModbusServerTcp, SourceRefusalBecomesTheException) {
  t.source.refuse = 3;
  EXPECT_EQ(t.ask("00 01 00 00 00 06 01 06 00 00 12 34"), "00 01 00 00 00 03 01 86 03");
  t.source.refuse = 2;
  EXPECT_EQ(t.ask("00 01 00 00 00 09 01 10 00 00 00 01 02 12 34"), "00 01 00 00 00 03 01 90 02");
  EXPECT_TRUE(t.source.writes.empty());
}

// 32-bit values of a multiple write by "mbb4" 1 (high byte first): signed, unsigned, float.
TEST(ModbusServerWrites, ThirtyTwoBitValuesByType) {
  struct row {
    int type;
    const char* request;
    double value;
  };
  const row rows[] = {
      {tm_modbus::mbrt_int32, "00 01 00 00 00 0B 01 10 00 00 00 01 04 FF FF FF FE", -2},
      {tm_modbus::mbrt_uint32, "00 01 00 00 00 0B 01 10 00 00 00 01 04 EE 6B 28 00",
       4000000000.0},
      {tm_modbus::mbrt_float, "00 01 00 00 00 0B 01 10 00 00 00 01 04 BF C0 00 00", -1.5},
      {tm_modbus::mbrt_int16, "00 01 00 00 00 09 01 10 00 00 00 01 02 FF FE", -2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    rig t(0);
    t.params.mbb2 = 1;
    t.params.mbb4 = 1;
    t.source.group(true, r.type, 0, 1);
    t.start(mb_transport_tcp);
    EXPECT_EQ(t.ask(r.request), "00 01 00 00 00 06 01 10 00 00 00 01");
    EXPECT_EQ(t.source.map.find(0)->value, r.value);
  }
}

TEST(ModbusServerReads, CountsAreCutWithAWarning) {
  rig t(0);
  t.source.group(false, tm_modbus::mbrt_uint16, 0, 130, 0);
  t.source.group(false, tm_modbus::mbrt_float, 1000, 70, 0);
  t.start(mb_transport_tcp);
  const bytes a = hex(t.ask("00 01 00 00 00 06 01 04 00 00 00 82"));
  ASSERT_EQ(a.size(), 9u + 250u);
  EXPECT_EQ(a[8], 250);
  EXPECT_EQ(a[9 + 2 * 124], 124);  // the last value, low byte first
  const bytes f = hex(t.ask("00 01 00 00 00 06 01 04 03 E8 00 46"));
  ASSERT_EQ(f.size(), 9u + 248u);
  EXPECT_EQ(f[8], 248);
  const std::string log = t.log_text();
  EXPECT_NE(log.find("максимальное количество значений 125"), std::string::npos);
  EXPECT_NE(log.find("максимальное количество значений 62"), std::string::npos);
}

// With register counts a 32-bit read of more than 125 registers is cut to 62 values too: the
// cut count's parity does not refuse it.
TEST(ModbusServerReads, RegisterCountsAbove125AreCutTo62Values) {
  rig t(0, true);
  t.source.group(false, tm_modbus::mbrt_float, 1000, 70, 0, 2);
  t.start(mb_transport_tcp);
  for (const char* request : {"00 01 00 00 00 06 01 04 03 E8 00 82",    // 130 registers
                              "00 01 00 00 00 06 01 04 03 E8 00 7F"}) {  // 127, odd
    const bytes f = hex(t.ask(request));
    ASSERT_EQ(f.size(), 9u + 248u) << request;
    EXPECT_EQ(f[8], 248) << request;
  }
  EXPECT_EQ(t.ask("00 01 00 00 00 06 01 04 03 E8 00 7B"), "00 01 00 00 00 03 01 84 02");  // 123
  EXPECT_NE(t.log_text().find("максимальное количество значений 62"), std::string::npos);
}

TEST(ModbusServerReads, FloatPairsWithRegisterCounts) {
  rig t(0, true);
  t.params.mbb4 = 1;
  t.source.group(false, tm_modbus::mbrt_float, 10, 2, 1.0, 2);
  t.start(mb_transport_tcp);
  // 1.0f and 2.0f high register first, high byte first.
  EXPECT_EQ(t.ask("00 01 00 00 00 06 01 04 00 0A 00 04"),
            "00 01 00 00 00 0B 01 04 08 3F 80 00 00 40 00 00 00");
  EXPECT_EQ(t.ask("00 01 00 00 00 06 01 04 00 0A 00 03"), "00 01 00 00 00 03 01 84 02");
}

// Counted in registers, a write must carry whole 32-bit values: three registers are a value the
// count does not fit (exception 3), one register of a pair is no register to write (2). Nothing
// is written either way; two registers write the value.
TEST(ModbusServerWrites, FloatPairsNeedEvenRegisterCounts) {
  rig t(0, true);
  t.params.mbb4 = 1;
  t.source.group(true, tm_modbus::mbrt_float, 10, 2, 1.0, 2);
  t.start(mb_transport_tcp);
  EXPECT_EQ(t.ask("00 01 00 00 00 0D 01 10 00 0A 00 03 06 41 80 00 00 00 00"),
            "00 01 00 00 00 03 01 90 03");
  EXPECT_EQ(t.ask("00 01 00 00 00 06 01 06 00 0A 41 80"), "00 01 00 00 00 03 01 86 02");
  EXPECT_TRUE(t.source.writes.empty());
  EXPECT_EQ(t.ask("00 01 00 00 00 0B 01 10 00 0A 00 02 04 41 80 00 00"),
            "00 01 00 00 00 06 01 10 00 0A 00 02");
  EXPECT_EQ(t.source.map.find(10)->value, 16.0);
}

// ---- ASCII -------------------------------------------------------------------------------------

TEST(ModbusServerAscii, Lines) {
  rig t(0);
  t.source.group(false, tm_modbus::mbrt_uint16, 10, 3, 1);
  t.source.map.set_value(100012, 0x1234);
  t.start(mb_transport_ascii);
  const std::string good = ":0104000A0003EE\r\n";
  const std::string answer = ":010406010002003412AC\r\n";
  EXPECT_EQ(ascii_text(t.ask_text(good)), answer);
  EXPECT_EQ(t.ask_text(":0104000A0003EF\r\n"), "");  // LRC
  EXPECT_EQ(t.ask_text(":0104000a0003EE\r\n"), "");  // lower case
  EXPECT_EQ(t.ask_text("0104000A0003EE\r\n"), "");   // no colon
  EXPECT_EQ(t.ask_text("\r\n"), "");
  EXPECT_EQ(t.ask_text(std::string(2000, '0')), "");  // no line end for a whole area
  EXPECT_EQ(t.ask_text("\r\n"), "");
  EXPECT_EQ(ascii_text(t.ask_text(good)), answer);
  // A line of 277 bytes: its last byte is no LRC of the others.
  EXPECT_EQ(t.ask_text(":" + std::string(554, 'F') + "\r\n"), "");
  EXPECT_EQ(ascii_text(t.ask_text(good)), answer);
  const std::string log = t.log_text();
  EXPECT_NE(log.find("ошибка CRC"), std::string::npos);
  EXPECT_NE(log.find("сброс буфера приема"), std::string::npos);
}

// A line broken off before its end (noise, a master that gave up) is dropped when the next
// line begins: the request behind it is answered.
TEST(ModbusServerAscii, ABrokenLineDoesNotHoldBackTheNext) {
  rig t(0);
  t.source.group(false, tm_modbus::mbrt_uint16, 10, 3, 1);
  t.source.map.set_value(100012, 0x1234);
  t.start(mb_transport_ascii);
  EXPECT_EQ(t.ask_text(":0104"), "");
  EXPECT_EQ(ascii_text(t.ask_text(":0104000A0003EE\r\n")), ":010406010002003412AC\r\n");
  EXPECT_EQ(ascii_text(t.ask_text("x7:0104000A0003EE\r\n")), ":010406010002003412AC\r\n");
  EXPECT_NE(t.log_text().find("сброс буфера приема"), std::string::npos);
}

TEST(ModbusServerAscii, TwoLinesInOneReadAreAnsweredInTurn) {
  rig t(0);
  t.source.group(false, tm_modbus::mbrt_uint16, 10, 3, 1);
  t.source.map.set_value(100012, 0x1234);
  t.start(mb_transport_ascii);
  const std::string good = ":0104000A0003EE\r\n";
  EXPECT_EQ(ascii_text(t.ask_text(good + good)), ":010406010002003412AC\r\n");
  t.last = t.parser->process(0);
  std::string second;
  t.collect(second);
  EXPECT_EQ(ascii_text(second), ":010406010002003412AC\r\n");
}

// ---- Link reports and the idle close -------------------------------------------------------------

TEST(ModbusServerLink, UpAtTheFirstRequestDownOnlyAfterUp) {
  {
    rig t(0);
    t.source.group(false, tm_modbus::mbrt_uint16, 10, 1);
    t.start(mb_transport_rtu);
    EXPECT_EQ(t.ask("02 04 00 0A 00 03 90 3A"), "");
    t.parser.reset();
    EXPECT_TRUE(t.link.history.empty());
  }
  rig t(0);
  t.source.group(false, tm_modbus::mbrt_uint16, 10, 1);
  t.start(mb_transport_tcp);
  t.ask("00 01 00 00 00 06 01 03 00 0A 00 01");
  t.ask("00 01 00 00 00 06 01 04 00 0A 00 01");
  EXPECT_EQ(t.link.history, std::vector<bool>({true}));
  t.parser.reset();
  EXPECT_EQ(t.link.history, std::vector<bool>({true, false}));
  EXPECT_NE(t.log_text().find("--- 1 СТОП modbus сервер -----------------"), std::string::npos);
}

TEST(ModbusServerLink, IdleConnectionClosesAfterTheTimeOut) {
  tm_test::test_clock clock(1700000000000, 5000000000LL);
  rig t(0);
  t.params.idle_timeout = 2;
  t.source.group(false, tm_modbus::mbrt_uint16, 10, 1);
  t.start(mb_transport_tcp);
  clock.advance_tick(1500000000LL);
  EXPECT_EQ(t.parser->process(0), xqKIT::xq_pass_continue);
  EXPECT_EQ(t.ask("00 01 00 00 00 06 01 04 00 0A 00 01"), "00 01 00 00 00 05 01 04 02 00 00");
  clock.advance_tick(1900000000LL);
  EXPECT_EQ(t.parser->process(0), xqKIT::xq_pass_continue);
  // Requests without an answer do not renew the time.
  t.ask("00 01 00 00 00 06 02 04 00 0A 00 01");
  clock.advance_tick(200000000LL);
  EXPECT_EQ(t.parser->process(0), xqKIT::xq_pass_end);
}

}  // namespace
