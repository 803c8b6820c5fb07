// What the engine tests share: data sets that record every call, a thin framing layer over the
// engine (process does nothing; ASDUs go in and come out as bytes), and a rig with the test
// clock, the UTC zone and a station log in a temporary folder.
//
// ASDUs are fed as whole 104 APDUs (the ASDU from byte 6) or as bare ASDUs; what next_asdu
// builds is read back as an APDU with the fixed control field "00 00 00 00", so expected frames
// are written as complete 104 frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_types.h"
#include "iec60870/xqtm_asdu.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/text_tools.h"

namespace engine_rig {

// 2024-01-02 03:05:00.000 UTC: the wall clock at the start of every test.
inline int64_t start_wall() { return xqKIT::xq_ms_build(2024, 1, 2, 3, 5, 0, 0); }
constexpr int64_t k_start_tick = 1000000000000;  // 1000 s of the monotonic clock

// The disturbance interface of a 103 station: a folder, optional settings, the clean-up passes.
class fake_dis : public xqtm_ASDU_par::i_iec103_dis {
public:
  std::string folder;  // with its trailing "/"
  xqtm_ASDU_par::t_dis* settings = nullptr;
  int cleans = 0;
  std::string dis_folder() override { return folder; }
  void dis_clean() override { ++cleans; }
  xqtm_ASDU_par::t_dis* dis_settings() const override { return settings; }
};

// The input data set of a controlling station.
class fake_in : public xqtm_iec_in {
public:
  struct values_call {
    int kind;
    uint16_t asdu;
    std::vector<iec_value_item> items;
  };
  std::vector<values_call> calls;
  std::deque<iec_cmd_item> commands;  // handed out by next_command, first first
  int asks = 0;
  int releases = 0;

  void values(int kind, uint16_t asdu, iec_value_list& items) override {
    calls.push_back({kind, asdu, std::vector<iec_value_item>(items.begin(), items.end())});
  }
  bool take() override { return true; }
  void release() override { ++releases; }
  int next_command(iec_cmd_item& cmd) override {
    ++asks;
    if (commands.empty()) return 0;
    cmd = commands.front();
    commands.pop_front();
    return 1;
  }
  void invalidate() override {}
};

// The output data set of a controlled station.
class fake_out : public xqtm_iec_out {
public:
  struct request_call {
    uint16_t asdu;
    const void* identity;
    uint16_t cause;
    uint8_t kind_filter;
  };
  struct command_call {
    bool select;
    std::string client;
    uint16_t asdu;
    iec_value_item item;
    int kind;
  };
  // Groups a request of the address answers with (the record's cause given to each), filtered
  // as the record's kind filter asks (0: all but integrated totals, 7: those only).
  std::map<uint16_t, std::vector<iec_out_group>> data;
  // Groups the next spontaneous request hands out, with their common address.
  std::vector<std::pair<uint16_t, iec_out_group>> spontaneous_groups;
  std::vector<request_call> requests;
  std::vector<command_call> command_calls;
  std::vector<int64_t> clock_calls;
  uint16_t command_answer = 7;
  int clock_answer = 1;
  int spontaneous_calls = 0;
  int leaves = 0;
  std::string last_client;

  static void add(iec_out_data& out, uint16_t asdu, const iec_out_group& g) {
    out.asdus[asdu].emplace(g.kind, g);
  }
  void request(uint16_t asdu, const void* identity, iec_out_data& out) override {
    requests.push_back({asdu, identity, out.cause, out.kind_filter});
    const auto it = data.find(asdu);
    if (it == data.end()) return;
    for (iec_out_group g : it->second) {
      if ((out.kind_filter == 7) != (g.kind == 7)) continue;
      g.cause = out.cause;
      add(out, asdu, g);
    }
  }
  void spontaneous(iec_out_data& out) override {
    ++spontaneous_calls;
    if (out.client != nullptr) last_client = *out.client;
    for (auto& entry : spontaneous_groups) add(out, entry.first, entry.second);
    spontaneous_groups.clear();
  }
  bool client_connect(const std::string&) override { return true; }
  void client_leave(const std::string& client) override {
    ++leaves;
    last_client = client;
  }
  uint16_t select(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                  int kind) override {
    command_calls.push_back({true, client, asdu, cmd, kind});
    return command_answer;
  }
  uint16_t execute(const std::string& client, uint16_t asdu, const iec_value_item& cmd,
                   int kind) override {
    command_calls.push_back({false, client, asdu, cmd, kind});
    return command_answer;
  }
  int set_clock(int64_t ms) override {
    clock_calls.push_back(ms);
    return clock_answer;
  }
  void link_state(const std::string&, int) override {}
  void set_default_transfer(int) override {}
  bool any_transfer() override { return false; }
};

// A framing layer that only hands ASDUs over: received ones go through the receive area, sent
// ones are read back from the send area at offset 6, each with one decoded log line.
class test_engine : public xqtm_ASDU {
public:
  explicit test_engine(const iec_asdu_params& params) : xqtm_ASDU(6, params) {
    log_filter().set(params.log, -1, 0);
    log_filter().set_kind(2);
  }
  int process(int) override { return xqKIT::xq_pass_continue; }

  // Places the bytes at the start of the receive area and hands over positions first..last.
  void feed(const std::vector<uint8_t>& bytes, int first, int last) {
    ASSERT_LE(bytes.size(), static_cast<size_t>(recv_area_size));
    for (size_t i = 0; i < bytes.size(); ++i) recv_area()[i] = bytes[i];
    log_filter().line_begin(1);
    process_asdu(first, last);
    if (!log_filter().line().empty()) log_filter().line_flush();
  }
  // A whole 104 APDU: the ASDU starts at byte 6.
  void feed_apdu(const std::string& hex) {
    const std::vector<uint8_t> b = tm_test::hex(hex);
    feed(b, 6, static_cast<int>(b.size()) - 1);
  }
  // A bare ASDU.
  void feed_asdu(const std::string& hex) {
    const std::vector<uint8_t> b = tm_test::hex(hex);
    feed(b, 0, static_cast<int>(b.size()) - 1);
  }

  // The next ASDU as a 104 APDU with the control field 00 00 00 00, "" when nothing was built.
  std::string next_apdu() {
    log_filter().line_begin(0);
    const int end = next_asdu(0, 0);
    if (end <= 0) return "";
    last_end = end;
    log_filter().line_flush();
    uint8_t* s = send_area();
    s[0] = 0x68;
    s[1] = static_cast<uint8_t>(end - 2);
    s[2] = s[3] = s[4] = s[5] = 0;
    return tm_test::to_hex(s, static_cast<size_t>(end));
  }
  // Every APDU built within the given number of calls (calls that build nothing included).
  std::vector<std::string> drain(int calls) {
    std::vector<std::string> out;
    for (int i = 0; i < calls; ++i) {
      const std::string f = next_apdu();
      if (!f.empty()) out.push_back(f);
    }
    return out;
  }

  int last_end = 0;
  using xqtm_ASDU::no_more_data;
  using xqtm_ASDU::recv_area;
  using xqtm_ASDU::set_recv_fill;
  using xqtm_ASDU::transmission_delay_ms;
};

// The clock, the zone, the log and the data sets of one test; the engine is made by start().
class rig {
public:
  rig() : clock(start_wall(), k_start_tick) {
    EXPECT_TRUE(log.open(dir.file("iec.log"), 10000000, 0));
    params.log = &log;
    params.sync_period = 0;
  }

  // A polled station without tasks of its own (the test switches on what it needs).
  xqtm_ASDU_par::in_asdu& poll(uint16_t asdu) {
    params.in = &in;
    xqtm_ASDU_par::in_asdu& st = params.in_asdus[asdu];
    st.gi_period = -2;
    st.ci_period = -2;
    return st;
  }
  // A served common address.
  iec_out_station& serve(uint16_t asdu) {
    params.out = &out;
    params.client = "centre";
    return params.out_asdus[asdu];
  }
  test_engine& start() {
    engine.reset(new test_engine(params));
    return *engine;
  }
  // The log lines so far, each from its tag on (" | MES | ...").
  std::vector<std::string> lines() { return tm_test::log_lines(log.file_name()); }
  // The last log line.
  std::string last_line() {
    const std::vector<std::string> l = lines();
    return l.empty() ? std::string() : l.back();
  }

  tm_test::tz_scope zone{"UTC"};
  tm_test::test_clock clock;
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  fake_in in;
  fake_out out;
  iec_asdu_params params;
  std::unique_ptr<test_engine> engine;  // destroyed first: it still calls the data sets
};

}  // namespace engine_rig
