// The input data set "iecIn" with its "asduIn", "objIn" and "cmdSend" elements, under an
// "iec104" station and against the signal engine of a test buffer: the configuration checks and
// the station's input ASDU table, received values, invalidation, the busy flag, and commands
// from changes of command signals with their value modes and return-signal repetitions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xq_file.h"
#include "iec60870/tm_asdu_in.h"
#include "iec60870/tm_iec103.h"
#include "iec60870/tm_iec104.h"
#include "iec60870/tm_iec_in.h"
#include "iec60870/tests/engine_rig.h"
#include "iec60870/tests/in_set_rig.h"
#include "testkit/hex.h"

using in_set_rig::attr_map;
using in_set_rig::merged;
using tm_test::flagged_sig;

namespace {

struct in_fixture : in_set_rig::rig {
  // A checked station; changes override base104.
  tm_iec104* station(const attr_map& changes = {}) { return station104(changes); }
  tm_iec_in* in(tm_ref* st, const attr_map& attrs = {}) { return part<tm_iec_in>(st, attrs); }
  tm_asdu_in* asdu(tm_ref* set, int addr, const attr_map& attrs = {}) {
    return part<tm_asdu_in>(set, merged({{"asdu_addr", std::to_string(addr)}}, attrs));
  }
  tm_reg_in* obj(tm_ref* a, int tpi, int addr, const std::string& sig) {
    return part<tm_reg_in>(
        a, {{"tpi", std::to_string(tpi)}, {"addr", std::to_string(addr)}, {"sig", sig}});
  }
  tm_tu_out* cmd(tm_ref* a, int tpc, int addr, const std::string& sig,
                 const attr_map& attrs = {}) {
    return part<tm_tu_out>(
        a, merged({{"tpc", std::to_string(tpc)}, {"addr", std::to_string(addr)}, {"sig", sig}},
                  attrs));
  }

  // What reached the input queue: (signal, value, status, time) in order.
  struct seen {
    std::string sig;
    double value;
    uint32_t status;
    int64_t time;
    bool operator==(const seen& o) const {
      return sig == o.sig && value == o.value && status == o.status && time == o.time;
    }
  };
  std::vector<seen> taken() {
    std::vector<seen> out;
    for (const tUPD& u : input())
      out.push_back({u.sig != nullptr ? u.sig->ident : "-", u.val.value, u.val.status,
                     u.val.time});
    return out;
  }

  static iec_value_list items(std::initializer_list<std::pair<uint32_t, muDS>> list) {
    iec_value_list out;
    for (const auto& p : list) out.push_back(iec_value_item{p.first, p.second});
    return out;
  }
};

std::ostream& operator<<(std::ostream& os, const in_fixture::seen& s) {
  return os << "{" << s.sig << " " << s.value << " 0x" << std::hex << s.status << std::dec << " "
            << s.time << "}";
}

// ---- Configuration --------------------------------------------------------------------------

TEST_F(in_fixture, configuration_faults_are_refused_with_their_texts) {
  struct row {
    const char* what;
    std::function<std::string()> build;  // builds a tree and checks it
    std::string expected;                // the start of the message; "" = passes
  };
  const std::vector<row> rows = {
      {"valid tree",
       [&] {
         tm_ref* a = asdu(in(station()), 1);
         obj(a, 1, 10, fresh("A"));
         cmd(a, 1, 11, fresh("C"), {{"retsig", fresh("R")}});
         return check_all();
       },
       ""},
      {"iecIn under a component that is no station",
       [&] {
         tm_test::probe_ok* p = tm_test::buffer_component<tm_test::probe_ok>(
             buff, nullptr, attr_map{{"var_ok", fresh("P")}});
         asdu(in(p), 1);
         return check_all();
       },
       "Родитель не принимает ASDU : 'iecIn' ("},
      {"iecIn without asduIn",
       [&] {
         tm_iec104* s = station();
         in(s);
         const std::string m = check_all();
         return m == "Добавьте 'asduIn' в  : 'iecIn' (" + s->var_ok() + " iec104 / iecIn)"
                    ? std::string("exact")
                    : m;
       },
       "exact"},
      {"second iecIn on one station",
       [&] {
         tm_iec104* s = station();
         asdu(in(s), 1);
         asdu(in(s), 2);
         return check_all();
       },
       "Только один iecIn"},
      {"tret below 50 ms",
       [&] {
         asdu(in(station(), {{"tret", "49"}}), 1);
         return check_all();
       },
       "Параметр tret (tret) вне 50..60000"},
      {"zonet 14",
       [&] {
         asdu(in(station(), {{"zonet", "14"}}), 1);
         return check_all();
       },
       "Параметр zonet (zonet) вне -11..13"},
      {"dayl 2",
       [&] {
         asdu(in(station(), {{"dayl", "2"}}), 1);
         return check_all();
       },
       "Параметр dayl (dayl) вне 0..1"},
      {"in_t103 -3",
       [&] {
         asdu(in(station(), {{"in_t103", "-3"}}), 1);
         return check_all();
       },
       "Параметр in_t103 (in_t103) вне -2..1440"},
      {"two asduIn with one address",
       [&] {
         tm_iec_in* i = in(station());
         asdu(i, 5);
         asdu(i, 5);
         return check_all();
       },
       "Уже есть ASDU с адресом 5 : 'asduIn' ("},
      {"asdu_addr 256 with a one-octet common address",
       [&] {
         asdu(in(station({{"asdu_numlen", "1"}})), 256);
         return check_all();
       },
       "Параметр asdu_addr (asdu_addr) вне 1..255"},
      {"in_t100 1441 minutes",
       [&] {
         asdu(in(station()), 1, {{"in_t100", "1441"}});
         return check_all();
       },
       "Параметр in_t100 (in_t100) вне -2..1440"},
      {"in_t100 -3",
       [&] {
         asdu(in(station()), 1, {{"in_t100", "-3"}});
         return check_all();
       },
       "Параметр in_t100 (in_t100) вне -2..1440"},
      {"in_t101 1441",
       [&] {
         asdu(in(station()), 1, {{"in_t101", "1441"}});
         return check_all();
       },
       "Параметр in_t101 (in_t101) вне -2..1440"},
      {"in_70 2",
       [&] {
         asdu(in(station()), 1, {{"in_70", "2"}});
         return check_all();
       },
       "Параметр in_70 (in_70) вне 0..1"},
      {"in_itm 4",
       [&] {
         asdu(in(station()), 1, {{"in_itm", "4"}});
         return check_all();
       },
       "Параметр in_itm (in_itm) вне 0..3"},
      {"per0 3",
       [&] {
         asdu(in(station()), 1, {{"per0", "3"}});
         return check_all();
       },
       "Параметр per0 (per0) вне 0..2"},
      {"object address used by an objIn and a cmdSend",
       [&] {
         tm_ref* a = asdu(in(station()), 1);
         obj(a, 1, 7, fresh("A"));
         cmd(a, 1, 7, fresh("C"));
         return check_all();
       },
       "Уже есть объект информации с адресом 7 : 'asduIn' ("},
      {"object address 0",
       [&] {
         obj(asdu(in(station()), 1), 1, 0, fresh("A"));
         return check_all();
       },
       "Параметр addr (addr) вне 1..16777215 : 'asduIn' ("},
      {"object address beyond two octets",
       [&] {
         obj(asdu(in(station({{"asdu_addrlen", "2"}})), 1), 1, 65536, fresh("A"));
         return check_all();
       },
       "Параметр addr (addr) вне 1..65535"},
      {"object address beyond the address length of an iec103 station",
       [&] {
         tm_iec103* st = tm_test::buffer_component<tm_iec103>(buff, nullptr,
                                                              attr_map{{"var_ok", fresh("S")}});
         obj(asdu(in(st), 1), 1, 70000, fresh("A"));
         return check_all();
       },
       ""},
      {"objIn tpi 8",
       [&] {
         obj(asdu(in(station()), 1), 8, 1, fresh("A"));
         return check_all();
       },
       "Параметр tpi (tpi) вне 1..7"},
      {"objIn without signal",
       [&] {
         obj(asdu(in(station()), 1), 1, 1, "");
         return check_all();
       },
       "Не задан sig"},
      {"objIn signal fed twice",
       [&] {
         const std::string a_sig = fresh("A");
         tm_ref* a = asdu(in(station()), 1);
         obj(a, 1, 1, a_sig);
         obj(a, 1, 2, a_sig);
         return check_all();
       },
       "Сигнал A"},
      {"objIn directly under iecIn",
       [&] {
         tm_iec_in* i = in(station());
         asdu(i, 1);
         obj(i, 1, 1, fresh("A"));
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'asduIn'"},
      {"cmdSend tpc 7",
       [&] {
         cmd(asdu(in(station()), 1), 7, 1, fresh("C"));
         return check_all();
       },
       "Параметр tpc (tpc) вне 1..6"},
      {"cmdSend tutp 5",
       [&] {
         cmd(asdu(in(station()), 1), 1, 1, fresh("C"), {{"tutp", "5"}});
         return check_all();
       },
       "Параметр tutp (tutp) вне 0..4"},
      {"cmdSend with an unknown return signal",
       [&] {
         cmd(asdu(in(station()), 1), 1, 1, fresh("C"), {{"retsig", "nosuch"}});
         return check_all();
       },
       "Нет сигнала nosuch (retsig)"},
      {"two cmdSend share a command signal",
       [&] {
         const std::string c = fresh("C");
         tm_ref* a = asdu(in(station()), 1);
         cmd(a, 1, 1, c);
         cmd(a, 1, 2, c);
         return check_all();
       },
       ""},
  };
  for (const row& r : rows) {
    const std::string message = r.build();
    if (r.expected.empty()) {
      EXPECT_EQ(message, "") << r.what;
    } else {
      EXPECT_EQ(message.rfind(r.expected, 0), 0u) << r.what << ": " << message;
    }
  }
}

TEST_F(in_fixture, a_signal_fed_twice_names_both_elements) {
  const std::string a_sig = fresh("A");
  tm_iec104* s = station();
  tm_ref* a = asdu(in(s), 3);
  obj(a, 1, 1, a_sig);
  obj(a, 1, 2, a_sig);
  const std::string path = s->var_ok() + " iec104 / iecIn / 3 asduIn / ";
  EXPECT_EQ(check_all(), "Сигнал " + a_sig + " (sig) уже занят\r\n : 'objIn' (" + path +
                             "2 objIn)\r\n : 'objIn' (" + path + "1 objIn)");
}

TEST_F(in_fixture, settings_reach_the_station_table) {
  struct row {
    const char* t100;  // nullptr: not given
    int64_t gi_seconds;
  };
  const std::vector<row> rows = {
      {nullptr, 0}, {"0.5", 30}, {"0.7", 42}, {"2", 120}, {"1440", 86400},
      {"0", 0},     {"-1", -1},  {"-2", -2},  {"-0.5", -1},
  };
  for (const row& r : rows) {
    tm_iec104* s = station();
    attr_map asdu_attrs = {{"in_70", "1"}, {"in_itm", "3"}, {"per0", "2"}, {"in_t101", "15"}};
    if (r.t100 != nullptr) asdu_attrs["in_t100"] = r.t100;
    tm_iec_in* i = in(s, {{"in_t103", "30"}, {"zonet", "-3"}, {"dayl", "1"}, {"tret", "250"}});
    asdu(i, 7, asdu_attrs);
    ASSERT_EQ(check_all(), "") << (r.t100 ? r.t100 : "-");
    const iec_asdu_params& p = s->asdu_params();
    ASSERT_EQ(p.in_asdus.count(7), 1u);
    const xqtm_ASDU_par::in_asdu& e = p.in_asdus.at(7);
    EXPECT_EQ(e.gi_period, r.gi_seconds) << (r.t100 ? r.t100 : "-");
    EXPECT_EQ(e.ci_period, 15);
    EXPECT_EQ(e.wait_init, 1);
    EXPECT_EQ(e.ignore_time, 3);
    EXPECT_EQ(e.alignment, 2);
    EXPECT_EQ(e.gi_base, 0);
    EXPECT_EQ(e.gi_enabled, 0);
    EXPECT_EQ(p.sync_period, 30);
    EXPECT_EQ(p.zone_in, -3);
    EXPECT_EQ(p.summer_in, 1);
    EXPECT_EQ(p.in, static_cast<xqtm_iec_in*>(i));
    EXPECT_EQ(i->tret_ns(), 250000000);
  }
  // Defaults: counter interrogation never, tret one second.
  tm_iec104* s = station();
  tm_iec_in* i = in(s);
  asdu(i, 1);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(s->asdu_params().in_asdus.at(1).ci_period, -2);
  EXPECT_EQ(s->asdu_params().in_asdus.at(1).wait_init, 0);
  EXPECT_EQ(s->asdu_params().sync_period, 0);
  EXPECT_EQ(i->tret_ns(), 1000000000);
}

TEST_F(in_fixture, records_are_registered_under_their_names) {
  tm_iec104* s = station();
  tm_ref* a = asdu(in(s), 12);
  obj(a, 3, 300, fresh("A"));
  cmd(a, 2, 301, fresh("C"), {{"se", "1"}, {"tudt", "1"}, {"tutp", "3"}});
  ASSERT_EQ(check_all(), "");
  const std::string head = "_" + s->var_ok() + "I12_";
  ASSERT_EQ(buff.digs().count(head + "300"), 1u);
  ASSERT_EQ(buff.digs().count(head + "301"), 1u);
  const auto* o = static_cast<const tm_aperture*>(buff.digs().at(head + "300"));
  EXPECT_EQ(o->current.value, 0.0);
  EXPECT_EQ(o->current.status, 0x80u);
  EXPECT_EQ(o->current.time, 0);
  EXPECT_EQ(o->kind, 3);
  EXPECT_EQ(o->aperture, 0.0);
  const auto* c = static_cast<const tm_aperture*>(buff.digs().at(head + "301"));
  EXPECT_EQ(c->current.status, 0u);
  EXPECT_EQ(c->kind, 2);
  EXPECT_EQ(c->flags, k_iec_cmd_se | k_iec_cmd_tudt);
  EXPECT_EQ(c->mode, 3);
}

// ---- Values ---------------------------------------------------------------------------------

TEST_F(in_fixture, received_values_pass_on_when_they_change_or_the_signal_has_a_time_out) {
  tm_ref* a = asdu(in(station()), 1);
  add("V");
  flagged_sig* old = add("W");
  old->set_timeout_ns(5000000000);
  obj(a, 4, 10, "V");
  obj(a, 4, 11, "W");
  tm_iec_in* set = static_cast<tm_iec_in*>(a->parent());
  ASSERT_EQ(check_all(), "");

  struct row {
    const char* what;
    int kind;
    uint16_t asdu;
    uint32_t ioa;
    muDS value;
    bool passed;
  };
  const std::vector<row> rows = {
      {"first value", 4, 1, 10, {5.0, 0, 0, 100}, true},
      {"the same again", 4, 1, 10, {5.0, 0, 0, 101}, false},
      {"another value", 4, 1, 10, {6.0, 0, 0, 102}, true},
      {"status bit in the mask (blocked)", 4, 1, 10, {6.0, 0x10, 0, 103}, true},
      {"status bit in the mask (bit 20)", 4, 1, 10, {6.0, 0x100010, 0, 104}, true},
      {"status bit outside the mask (0x200)", 4, 1, 10, {6.0, 0x100210, 0, 105}, false},
      {"status bit outside the mask (0x4)", 4, 1, 10, {6.0, 0x100014, 0, 106}, false},
      {"forced value", 4, 1, 10, {6.0, 0x100110, 0, 107}, true},
      {"equal to a forced record", 4, 1, 10, {6.0, 0x100110, 0, 108}, true},
      {"unknown common address", 4, 2, 10, {7.0, 0, 0, 109}, false},
      {"unknown object address", 4, 1, 12, {7.0, 0, 0, 110}, false},
      {"other kind", 5, 1, 10, {7.0, 0, 0, 111}, false},
      {"time-out signal, first", 4, 1, 11, {1.0, 0, 0, 112}, true},
      {"time-out signal, the same again", 4, 1, 11, {1.0, 0, 0, 113}, true},
  };
  for (const row& r : rows) {
    iec_value_list list = items({{r.ioa, r.value}});
    set->values(r.kind, r.asdu, list);
    const std::vector<seen> got = taken();
    const tm_dig_list digs = state_input();
    if (r.passed) {
      const std::string sig = r.ioa == 10 ? "V" : "W";
      EXPECT_EQ(got, (std::vector<seen>{{sig, r.value.value, r.value.status, r.value.time}}))
          << r.what;
      ASSERT_EQ(digs.size(), 1u) << r.what;
      EXPECT_EQ(digs.front().val.value, r.value.value) << r.what;
      EXPECT_EQ(digs.front().dig->sig->ident, sig) << r.what;
    } else {
      EXPECT_TRUE(got.empty()) << r.what;
      EXPECT_TRUE(digs.empty()) << r.what;
    }
  }
  // Several items of one ASDU go over in one hand-over, in order.
  iec_value_list list = items({{10, {8.0, 0, 0, 200}}, {11, {9.0, 0x80, 0, 201}}});
  set->values(4, 1, list);
  EXPECT_EQ(taken(), (std::vector<seen>{{"V", 8.0, 0, 200}, {"W", 9.0, 0x80, 201}}));
}

TEST_F(in_fixture, invalidate_marks_every_input_invalid_with_one_time) {
  tm_iec104* s = station();
  tm_iec_in* set = in(s);
  tm_ref* a1 = asdu(set, 1);
  tm_ref* a2 = asdu(set, 2);
  obj(a1, 1, 1, "X");
  obj(a2, 6, 1, "Y");
  add("X");
  add("Y");
  ASSERT_EQ(check_all(), "");
  iec_value_list l1 = items({{1, {1.0, 0, 0, 50}}});
  set->values(1, 1, l1);
  iec_value_list l2 = items({{1, {2.5, 0x01, 0, 60}}});
  set->values(6, 2, l2);
  taken();
  state_input();
  clock.advance_ms(12345);
  const int64_t now = clock.now_ms();
  // The station's kick after the link stayed down.
  s->kick();
  EXPECT_EQ(taken(), (std::vector<seen>{{"X", 1.0, 0x80, now}, {"Y", 2.5, 0x81, now}}));
  EXPECT_EQ(state_input().size(), 2u);
  // The same value with the valid status passes on again: the record holds the invalid one.
  iec_value_list again = items({{1, {1.0, 0, 0, 70}}});
  set->values(1, 1, again);
  EXPECT_EQ(taken(), (std::vector<seen>{{"X", 1.0, 0, 70}}));
}

TEST_F(in_fixture, busy_flag_serves_one_engine_at_a_time) {
  tm_iec_in* first = in(station());
  asdu(first, 1);
  tm_iec_in* second = in(station());
  asdu(second, 1);
  ASSERT_EQ(check_all(), "");
  EXPECT_TRUE(first->take());
  EXPECT_FALSE(first->take());
  EXPECT_TRUE(second->take());
  first->release();
  EXPECT_TRUE(first->take());
  EXPECT_FALSE(second->take());
}

// ---- Commands -------------------------------------------------------------------------------

TEST_F(in_fixture, a_change_of_a_command_signal_becomes_one_command) {
  tm_iec104* s = station();
  tm_iec_in* set = in(s, {{"zonet", "3"}});
  tm_ref* a = asdu(set, 0x1234);
  flagged_sig* c = add("C");
  flagged_sig* other = add("O");
  obj(a, 1, 5, "O");
  cmd(a, 1, 0x010203, "C", {{"se", "1"}, {"tudt", "1"}});
  ASSERT_EQ(check_all(), "");
  set->start();
  iec_cmd_item none;
  EXPECT_EQ(set->next_command(none), 0);
  change(other, 1.0);  // not a command signal of the data set
  change(c, 1.0);
  iec_cmd_item item;
  ASSERT_EQ(set->next_command(item), 1);
  EXPECT_EQ(item.value, 1.0);
  EXPECT_EQ(item.select, 1);
  EXPECT_EQ(item.ioa, 0x010203u);
  EXPECT_EQ(item.asdu, 0x1234);
  EXPECT_EQ(item.kind, 1);
  EXPECT_EQ(item.time_tag, 1);
  EXPECT_EQ(item.cause, 0);
  EXPECT_EQ(item.time_len, 7);
  // 2023-11-14 22:13:20.000 UTC in zone +3: 20 000 ms, minute 13, hour 1, day 15, month 11,
  // year 23.
  EXPECT_EQ(tm_test::to_hex(item.time, 7), "20 4E 0D 01 0F 0B 17");
  // The record's value goes to the web view only, not into the command signal.
  EXPECT_TRUE(taken().empty());
  const tm_dig_list digs = state_input();
  ASSERT_EQ(digs.size(), 1u);
  EXPECT_EQ(digs.front().val.value, 1.0);
  EXPECT_EQ(digs.front().dig->ident, "_" + s->var_ok() + "I4660_66051");
  // One change, one command.
  EXPECT_EQ(set->next_command(item), 0);
}

TEST_F(in_fixture, command_values_follow_the_value_mode_and_the_command_kind) {
  struct row {
    const char* what;
    int tpc;
    int tutp;
    double signal;
    bool sent;
    double value;
  };
  const std::vector<row> rows = {
      {"mode 0 passes the value", 5, 0, 123.0, true, 123.0},
      {"mode 1 passes a non-zero value", 5, 1, -7.0, true, -7.0},
      {"mode 1 refuses zero", 5, 1, 0.0, false, 0.0},
      {"mode 2 sends zero as 1", 5, 2, 0.0, true, 1.0},
      {"mode 2 refuses 1", 5, 2, 1.0, false, 0.0},
      {"mode 3 always sends 1", 5, 3, 0.0, true, 1.0},
      {"mode 4 always sends 0", 5, 4, 9.0, true, 0.0},
      {"single command: non-zero is 1", 1, 0, 5.0, true, 1.0},
      {"regulating step: zero stays 0", 3, 0, 0.0, true, 0.0},
      {"scaled: truncated toward zero", 5, 0, -1.9, true, -1.0},
      // A set point beyond 16 bits is limited, never wrapped to the other sign.
      {"normalised: 40000 limited", 4, 0, 40000.0, true, 32767.0},
      {"scaled: -1e12 limited", 5, 0, -1e12, true, -32768.0},
      {"short float: single precision", 6, 0, 0.1, true, static_cast<double>(0.1f)},
  };
  for (const row& r : rows) {
    const std::string c_name = fresh("C");
    tm_iec_in* set = in(station());
    cmd(asdu(set, 1), r.tpc, 1, c_name, {{"tutp", std::to_string(r.tutp)}});
    ASSERT_EQ(check_all(), "") << r.what;
    set->start();
    change(buff.find_sig(c_name), r.signal);
    iec_cmd_item item;
    ASSERT_EQ(set->next_command(item), r.sent ? 1 : 0) << r.what;
    if (r.sent) {
      EXPECT_EQ(item.value, r.value) << r.what;
      EXPECT_EQ(item.kind, r.tpc) << r.what;
    }
    EXPECT_EQ(set->next_command(item), 0) << r.what;
    state_input();
  }
}

TEST_F(in_fixture, two_commands_on_one_signal_go_on_two_calls_in_order) {
  flagged_sig* c = add("C");
  tm_iec_in* set = in(station());
  // Filed in address order of the ASDUs, then in the order of the elements.
  tm_ref* a9 = asdu(set, 9);
  tm_ref* a2 = asdu(set, 2);
  cmd(a9, 1, 90, "C");
  cmd(a2, 1, 21, "C");
  cmd(a2, 1, 20, "C", {{"tutp", "1"}});
  ASSERT_EQ(check_all(), "");
  set->start();

  auto sent = [&] {
    std::vector<std::pair<int, uint32_t>> out;
    iec_cmd_item item;
    while (set->next_command(item) != 0) out.emplace_back(item.asdu, item.ioa);
    return out;
  };
  change(c, 1.0);
  EXPECT_EQ(sent(), (std::vector<std::pair<int, uint32_t>>{{2, 21}, {2, 20}, {9, 90}}));
  // A zero is refused by the object in mode 1 and still reaches the other two.
  change(c, 0.0);
  EXPECT_EQ(sent(), (std::vector<std::pair<int, uint32_t>>{{2, 21}, {9, 90}}));
  // Two changes in a row: all three objects twice.
  change(c, 1.0);
  change(c, 2.0);
  EXPECT_EQ(sent(), (std::vector<std::pair<int, uint32_t>>{
                        {2, 21}, {2, 20}, {9, 90}, {2, 21}, {2, 20}, {9, 90}}));
}

TEST_F(in_fixture, changes_before_the_start_are_dropped) {
  flagged_sig* c = add("C");
  tm_iec_in* set = in(station());
  cmd(asdu(set, 1), 1, 1, "C");
  ASSERT_EQ(check_all(), "");
  change(c, 1.0);
  set->start();
  iec_cmd_item item;
  EXPECT_EQ(set->next_command(item), 0);
  change(c, 0.0);
  ASSERT_EQ(set->next_command(item), 1);
  EXPECT_EQ(item.value, 0.0);
}

TEST_F(in_fixture, a_return_signal_that_never_follows_gets_three_repetitions_of_the_value) {
  tm_iec104* s = station({{"log", "1"}, {"log_sz", "100"}});
  tm_iec_in* set = in(s, {{"tret", "100"}});
  flagged_sig* c = add("C");
  flagged_sig* r = add("R");
  flagged_sig* c2 = add("C2");
  flagged_sig* r2 = add("R2");
  tm_ref* a = asdu(set, 1);
  cmd(a, 2, 10, "C", {{"retsig", "R"}});
  cmd(a, 2, 11, "C2", {{"retsig", "R2"}});
  ASSERT_EQ(check_all(), "");
  r->current = muDS{0.0, 0, 0, 1};
  r2->current = muDS{0.0, 0, 0, 1};
  c2->current = muDS{0.0, 0, 0, 1};
  set->start();

  // One call after a step of the clock; what it sent: (ioa, value), or nothing.
  auto step = [&](int64_t ms) {
    clock.advance_ms(ms);
    iec_cmd_item item;
    if (set->next_command(item) == 0) return std::make_pair(0u, -1.0);
    return std::make_pair(item.ioa, item.value);
  };
  const auto nothing = std::make_pair(0u, -1.0);

  change(c, 1.0);
  EXPECT_EQ(step(0), std::make_pair(10u, 1.0));
  // Within "tret" of the command: no scan.
  EXPECT_EQ(step(100), nothing);
  // A scan starts: C disagrees with R and is repeated (C2 agrees with R2 and its record).
  EXPECT_EQ(step(1), std::make_pair(10u, 1.0));
  // The scan goes on only once "tret" has passed since it started, and ends without a command;
  // the next one repeats C again.
  EXPECT_EQ(step(0), nothing);
  EXPECT_EQ(step(101), nothing);
  EXPECT_EQ(step(101), std::make_pair(10u, 1.0));
  EXPECT_EQ(step(101), nothing);
  EXPECT_EQ(step(101), std::make_pair(10u, 1.0));
  // Three repetitions made: the value is neither sent again nor inverted.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(step(101), nothing) << i;

  std::string text;
  xqKIT::xq_file_read_str(s->station_log().file_name(), text);
  EXPECT_NE(text.find(" | WAR | C: ответный сигнал R не последовал за командой после 3 повторов"),
            std::string::npos)
      << text;
  // The warning is written once.
  EXPECT_EQ(text.find("ответный сигнал R ", text.find("ответный сигнал R ") + 1),
            std::string::npos);

  // A new change of the command signal: a command and up to three repetitions again, of the
  // new value.
  change(c, 0.0);
  r->current = muDS{1.0, 0, 0, 2};
  EXPECT_EQ(step(0), std::make_pair(10u, 0.0));
  EXPECT_EQ(step(101), std::make_pair(10u, 0.0));
  // The return signal follows: no more repetitions.
  r->current = muDS{0.0, 0, 0, 3};
  EXPECT_EQ(step(101), nothing);
  EXPECT_EQ(step(101), nothing);
  EXPECT_EQ(step(101), nothing);
  // An equal but invalid return signal does not count as following.
  r->current = muDS{0.0, 0x80, 0, 4};
  EXPECT_EQ(step(101), std::make_pair(10u, 0.0));
  // A return signal with an undetermined double-point state neither.
  r->current = muDS{0.0, 0x02, 0, 5};
  EXPECT_EQ(step(101), nothing);
  EXPECT_EQ(step(101), std::make_pair(10u, 0.0));
  // That was the third repetition of this change.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(step(101), nothing) << i;
}

TEST_F(in_fixture, a_command_signal_that_moved_away_from_its_record_is_repeated) {
  tm_iec_in* set = in(station(), {{"tret", "50"}});
  flagged_sig* c = add("C");
  flagged_sig* r = add("R");
  cmd(asdu(set, 1), 1, 1, "C", {{"retsig", "R"}, {"tutp", "0"}});
  ASSERT_EQ(check_all(), "");
  set->start();
  // The signal and its return signal agree, but the command record still holds 0 (nothing was
  // sent): the scan sends the signal's value.
  c->current = muDS{1.0, 0, 0, 1};
  r->current = muDS{1.0, 0, 0, 1};
  clock.advance_ms(51);
  iec_cmd_item item;
  ASSERT_EQ(set->next_command(item), 1);
  EXPECT_EQ(item.value, 1.0);
  // The record now holds it: neither the rest of this scan nor the next one sends anything.
  EXPECT_EQ(set->next_command(item), 0);
  for (int i = 0; i < 4; ++i) {
    clock.advance_ms(51);
    EXPECT_EQ(set->next_command(item), 0) << i;
  }
}

// A repetition sends what the value mode sends: with "tutp" 3 (always 1) a command signal at 0
// and a return signal that stays 0 are repeated as 1 (the record holds the 1 sent), never as
// the signal's 0, which would be the opposite command; with "tutp" 1 a zero has nothing to
// repeat.
TEST_F(in_fixture, a_repetition_sends_the_value_of_the_value_mode) {
  tm_iec_in* set = in(station(), {{"tret", "50"}});
  flagged_sig* c = add("C");
  add("R");
  add("C2");
  add("R2");
  tm_ref* a = asdu(set, 1);
  cmd(a, 1, 1, "C", {{"retsig", "R"}, {"tutp", "3"}});
  cmd(a, 1, 2, "C2", {{"retsig", "R2"}, {"tutp", "1"}});
  ASSERT_EQ(check_all(), "");
  set->start();
  iec_cmd_item item;
  change(c, 0.0);
  ASSERT_EQ(set->next_command(item), 1);
  EXPECT_EQ(item.value, 1.0);
  std::vector<std::pair<uint32_t, double>> repeated;
  for (int i = 0; i < 12; ++i) {
    clock.advance_ms(51);
    if (set->next_command(item) != 0) repeated.emplace_back(item.ioa, item.value);
  }
  EXPECT_EQ(repeated, (std::vector<std::pair<uint32_t, double>>{{1, 1.0}, {1, 1.0}, {1, 1.0}}));
}

// A stop between the two commands of one change leaves no entry marked as sent: after the next
// start a change of the signal reaches both objects again.
TEST_F(in_fixture, a_start_clears_half_served_changes) {
  flagged_sig* c = add("C");
  tm_iec_in* set = in(station());
  tm_ref* a = asdu(set, 1);
  cmd(a, 1, 1, "C");
  cmd(a, 1, 2, "C");
  ASSERT_EQ(check_all(), "");
  set->start();
  iec_cmd_item item;
  change(c, 1.0);
  ASSERT_EQ(set->next_command(item), 1);
  set->stop();
  set->start();
  change(c, 0.0);
  std::vector<uint32_t> sent;
  while (set->next_command(item) != 0) sent.push_back(item.ioa);
  EXPECT_EQ(sent.size(), 2u);
}


// ---- With the engine ------------------------------------------------------------------------

TEST_F(in_fixture, the_engine_hands_received_values_over_and_sends_commands) {
  tm_test::tz_scope zone{"UTC"};
  tm_iec104* s = station();
  tm_iec_in* set = in(s);
  tm_ref* a = asdu(set, 1, {{"in_t100", "-2"}});
  add("M");
  flagged_sig* c = add("C");
  obj(a, 5, 100, "M");
  cmd(a, 1, 200, "C");
  ASSERT_EQ(check_all(), "");
  set->start();
  engine_rig::test_engine e(s->asdu_params());
  // M_ME_NB_1, spontaneous, common address 1, object 100: scaled value 0x1234, quality 0.
  e.feed_apdu("68 10 00 00 00 00 0B 01 03 00 01 00 64 00 00 34 12 00");
  const std::vector<seen> got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sig, "M");
  EXPECT_EQ(got[0].value, 4660.0);
  EXPECT_EQ(got[0].status, 0u);
  // The command signal goes to 1: C_SC_NA_1, activation, common address 1, object 200, SCO 01.
  change(c, 1.0);
  clock.advance_ms(1000);
  EXPECT_EQ(e.drain(5), (std::vector<std::string>{
                            "68 0E 00 00 00 00 2D 01 06 00 01 00 C8 00 00 01"}));
}

}  // namespace
