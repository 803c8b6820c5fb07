// The transducer's elements against a signal buffer without its engine threads: the
// configuration errors, the parameter block the engines get, the state records, what put_data
// hands over (as the buffer's input lists hold them), the output byte of take_commands with its
// pulse and off-delay timers on the test clock, start's output byte and its locks, two engines
// at once (a second connection), and the kick, also while an engine keeps handing values over.
// The elements are read from attributes as the XML reader gives them and checked in tree order
// under a "port" over a fake channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_folder.h"
#include "devices/common/tm_reg_tables.h"
#include "devices/transducers/tm_pc6806.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "testkit/device_components.h"

namespace {

using attr_map = std::map<std::string, std::string>;

constexpr int64_t k_t0 = 1700000000000;

attr_map merged(attr_map a, const attr_map& changes) {
  for (const auto& kv : changes) a[kv.first] = kv.second;
  return a;
}

struct pc6806_component : tm_test::device_components {
  pc6806_component()
      : device_components(tm_test::rig_options{true, {"var_ok", "isig", "ocmd", "osig"}}) {}

  // A port over the fake channel and the transducer under it with the validity signal var_ok;
  // the elements made before are dropped from the checks.
  tm_pc6806* make_device(const attr_map& changes = {}, const std::string& var_ok = "") {
    port = first_port({{"var_ok", fresh("PT")}, {"log_sz", "10"}});
    const std::string ok = var_ok.empty() ? fresh("LINK") : var_ok;
    device = part<tm_pc6806>(
        port, merged({{"var_ok", ok}, {"kp", "1"}, {"mbtin", "100"}, {"log_dp", "0"}}, changes));
    return device;
  }
  tm_pc6806_ts_reg* ts(int inum, const attr_map& more = {}, tm_ref* parent = nullptr) {
    return part<tm_pc6806_ts_reg>(
        parent != nullptr ? parent : device,
        merged({{"isig", fresh("TS")}, {"inum", std::to_string(inum)}}, more));
  }
  tm_pc6806_ti_reg* ti(int pci, const attr_map& more = {}, tm_ref* parent = nullptr) {
    return part<tm_pc6806_ti_reg>(
        parent != nullptr ? parent : device,
        merged({{"isig", fresh("TI")}, {"pci", std::to_string(pci)}}, more));
  }
  tm_pc6806_tu_reg* tu(int inum, const attr_map& more = {}, tm_ref* parent = nullptr) {
    return part<tm_pc6806_tu_reg>(
        parent != nullptr ? parent : device,
        merged({{"ocmd", fresh("C")}, {"osig", fresh("F")}, {"inum", std::to_string(inum)}},
               more));
  }
  // The signal's current record as the calculation cycle would leave it.
  void set_current(tm_sig* s, double v, uint32_t status) {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    s->current = muDS{v, status, 0, k_t0};
  }
  // A change of a command signal as the calculation cycle hands it on, at the clock's time.
  void command(tm_sig* s, double value) {
    set_current(s, value, 0);
    tm_upd_list list;
    push_update(list, s, muDS{value, 0, 0, clock.time_ms()});
    buff.deliver_news(list);
  }
  // A record with no change flag and nothing to deliver.
  static xqtm_pc6806_record empty_record(int64_t time) {
    xqtm_pc6806_record r;
    r.changed = 0;
    r.deliver = 0;
    r.time = time;
    return r;
  }

  tm_port* port = nullptr;
  tm_pc6806* device = nullptr;

 protected:
  void end_checks() override { end_register_checks(&buff); }
};

// ---- Configuration errors ----------------------------------------------------------------------

// One faulty transducer or register per row; `expected` is a part of the message ("" when the
// configuration must load).
TEST_F(pc6806_component, configuration_errors) {
  struct check_case {
    const char* what;
    std::function<void()> build;
    std::string expected;
  };
  const std::vector<check_case> rows = {
      {"kp 0", [&] { make_device({{"kp", "0"}}); }, "Параметр kp (kp) вне 1..65535"},
      {"kp 65536", [&] { make_device({{"kp", "65536"}}); }, "Параметр kp (kp) вне 1..65535"},
      {"kp 65535", [&] { make_device({{"kp", "65535"}}); }, ""},
      {"log_dp 4", [&] { make_device({{"log_dp", "4"}}); }, "Параметр log_dp (log_dp) вне 0..3"},
      {"mbtin 2001", [&] { make_device({{"mbtin", "2001"}}); },
       "Параметр mbtin (mbtin) вне 0..2000"},
      {"input 0", [&] { make_device(); ts(0); }, "Параметр inum (inum) вне 1..8"},
      {"input 9", [&] { make_device(); ts(9); }, "Параметр inum (inum) вне 1..8"},
      {"input 8", [&] { make_device(); ts(8); }, ""},
      {"pci 21", [&] { make_device(); ti(21); }, "Параметр pci (pci) вне 0..20"},
      {"pci -1", [&] { make_device(); ti(-1); }, "Параметр pci (pci) вне 0..20"},
      {"pci 0", [&] { make_device(); ti(0); }, ""},
      {"output 0", [&] { make_device(); tu(0); }, "Параметр inum (inum) вне 1..4"},
      {"output 5", [&] { make_device(); tu(5); }, "Параметр inum (inum) вне 1..4"},
      {"output 4", [&] { make_device(); tu(4); }, ""},
      {"input 3 twice", [&] { make_device(); ts(3); ts(3); }, "регистр 3 уже используется"},
      {"pci 20 twice", [&] { make_device(); ti(20); ti(20); }, "регистр 20 уже используется"},
      {"output 2 twice", [&] { make_device(); tu(2); tu(2); }, "регистр 2 уже используется"},
      {"input 2 and output 2", [&] { make_device(); ts(2); tu(2); }, ""},
      {"register in a folder of the transducer",
       [&] {
         make_device();
         tm_folder* f = part<tm_folder>(device, attr_map{});
         ti(3, {}, f);
       },
       ""},
      {"transducer in a folder under the port",
       [&] {
         parts.clear();
         port = part<tm_port>(nullptr, {{"var_ok", fresh("PT")}, {"log_sz", "10"}});
         port->attach_canal(&canal);
         tm_folder* f = part<tm_folder>(port, attr_map{});
         part<tm_pc6806>(f, {{"var_ok", fresh("LINK")}, {"kp", "1"}});
       },
       "Parent must be 'port'"},
      {"transducer without a parent",
       [&] {
         parts.clear();
         part<tm_pc6806>(nullptr, {{"var_ok", fresh("LINK")}, {"kp", "1"}});
       },
       "Нет родителя"},
      {"input under the port", [&] { make_device(); ts(1, {}, port); },
       "Parent must be 'PC6806'"},
      {"value under the port", [&] { make_device(); ti(1, {}, port); },
       "Parent must be 'PC6806'"},
      {"output under the port", [&] { make_device(); tu(1, {}, port); },
       "Parent must be 'PC6806'"},
  };
  for (const check_case& r : rows) {
    SCOPED_TRACE(r.what);
    r.build();
    const std::string message = check_all();
    if (r.expected.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(r.expected), std::string::npos) << message;
      bool named = false;
      for (const char* type : {"PC6806", "PC6806ts", "PC6806ti", "PC6806tu"})
        named = named || message.find(std::string("'") + type + "' (") != std::string::npos;
      EXPECT_TRUE(named) << message;
    }
  }
}

// An occupied slot is raised on the transducer itself, with its path, for each kind of register.
TEST_F(pc6806_component, occupied_slot_raised_on_the_transducer) {
  const std::vector<std::pair<std::function<void()>, std::string>> rows = {
      {[&] { ts(5); ts(5); }, "регистр 5 уже используется"},
      {[&] { ti(20, {{"nm", "q1"}}); ti(20, {{"nm", "q2"}}); }, "регистр 20 уже используется"},
      {[&] { tu(4); tu(4); }, "регистр 4 уже используется"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.second);
    make_device({}, fresh("dev"));
    r.first();
    const std::string e = check_all();
    EXPECT_EQ(e.rfind(r.second + " : 'PC6806' (", 0), 0u) << e;
    EXPECT_NE(e.find(device->var_ok() + " PC6806)"), std::string::npos) << e;
  }
}

// ---- Identifiers and the parameter block --------------------------------------------------------

TEST_F(pc6806_component, identifiers_and_parameter_block) {
  make_device({{"kp", "4660"}, {"mbtin", "250"}, {"log_dp", "3"}}, "p1ok");
  tm_pc6806_ti_reg* q = ti(20);
  tm_pc6806_ti_reg* ia = ti(2);
  tm_pc6806_ti_reg* uab = ti(14);
  tm_pc6806_ts_reg* in3 = ts(3);
  tm_pc6806_tu_reg* out2 = tu(2);
  tm_pc6806_tu_reg* out4 = tu(4);
  ASSERT_EQ(check_all(), "");

  const xqtm_pc6806_param& p = device->params();
  EXPECT_EQ(p.address, 4660);
  EXPECT_EQ(p.ok, static_cast<xqKIT::xqtm_OK*>(device));
  EXPECT_EQ(p.log, port->log());
  EXPECT_EQ(p.dump_level, 3);
  EXPECT_EQ(p.timeout_ms, 250);
  // Q (0x2000), Ia (0x1), Uab (0x8000) and an input (0x80).
  EXPECT_EQ(p.group_mask, 0x2000u | 0x1u | 0x8000u | 0x80u);
  EXPECT_EQ(p.outputs_mask, 0x0Au);

  // The state records: named, linked, registered, value 0, time 0, invalid.
  const struct {
    tm_dig* dig;
    const char* ident;
    tm_sig* sig;
  } digs[] = {
      {&q->dig(), "_p1ok_Q", q->sig()},
      {&ia->dig(), "_p1ok_Ia", ia->sig()},
      {&uab->dig(), "_p1ok_Uab", uab->sig()},
      {&in3->dig(), "_p1ok_3", in3->sig()},
      {&out2->dig(), "_p1ok_u2", out2->feedback_sig()},
      {&out4->dig(), "_p1ok_u4", out4->feedback_sig()},
  };
  for (const auto& d : digs) {
    SCOPED_TRACE(d.ident);
    EXPECT_EQ(d.dig->ident, d.ident);
    EXPECT_EQ(d.dig->sig, d.sig);
    EXPECT_EQ(d.dig->current.status, 0x80u);
    EXPECT_EQ(d.dig->current.value, 0.0);
    EXPECT_EQ(d.dig->current.time, 0);
    EXPECT_EQ(buff.digs().count(d.ident), 1u);
  }
  EXPECT_EQ(q->display_name(), "Q PC6806ti");
  EXPECT_EQ(ia->display_name(), "Ia PC6806ti");
  EXPECT_EQ(in3->display_name(), "3 PC6806ts");
  EXPECT_EQ(out2->display_name(), "2 PC6806tu");
  EXPECT_EQ(device->as_pc6806(), device);
  EXPECT_EQ(in3->owner_context(), port);
  EXPECT_EQ(device->track_ok(false), 1);
  EXPECT_EQ(std::string(device->type_name()), "PC6806");
  EXPECT_EQ(device->output_at(1), out2);
  EXPECT_EQ(device->value_at(20), q);
  EXPECT_EQ(device->input_at(2), in3);
}

// Only outputs: no group is asked for, the inputs group included.
TEST_F(pc6806_component, outputs_only_ask_for_no_group) {
  make_device();
  tu(1);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(device->params().group_mask, 0u);
  EXPECT_EQ(device->params().outputs_mask, 0x01u);
}

// ---- put_data -----------------------------------------------------------------------------------

// The inputs: every input with a register is delivered with the first record; later only the
// changed bits. Inputs without a register never keep the engine calling.
TEST_F(pc6806_component, inputs_delivered) {
  make_device();
  tm_pc6806_ts_reg* in1 = ts(1);
  tm_pc6806_ts_reg* in3 = ts(3);
  ASSERT_EQ(check_all(), "");

  xqtm_pc6806_record r;  // as the engine makes it: every flag, every input to deliver
  r.time = k_t0;
  r.values[pc6806::place_inputs] = 0x04;  // input 3 on
  device->put_data(r);
  tm_upd_list in = input();
  tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.front().sig, in1->sig());
  EXPECT_EQ(in.front().val.value, 0.0);
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(in.front().val.time, k_t0);
  EXPECT_EQ(in.back().sig, in3->sig());
  EXPECT_EQ(in.back().val.value, 1.0);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st.front().dig, &in1->dig());
  EXPECT_EQ(st.back().dig, &in3->dig());
  EXPECT_EQ(st.back().val.value, 1.0);
  EXPECT_EQ(st.back().val.status, 0u);
  EXPECT_EQ(r.deliver, 0u);
  EXPECT_EQ(r.changed & (pc6806::flag_inputs | pc6806::flag_outputs), 0u);
  EXPECT_EQ(in3->input(), 1);

  // The same byte again: nothing.
  xqtm_pc6806_record same = empty_record(k_t0 + 1);
  same.changed = pc6806::flag_inputs;
  same.values[pc6806::place_inputs] = 0x04;
  device->put_data(same);
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(state_input().empty());

  // Input 1 on, input 2 (no register) on: only input 1.
  xqtm_pc6806_record next = empty_record(k_t0 + 2);
  next.changed = pc6806::flag_inputs;
  next.values[pc6806::place_inputs] = 0x07;
  device->put_data(next);
  in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, in1->sig());
  EXPECT_EQ(in.front().val.value, 1.0);
  EXPECT_EQ(in.front().val.time, k_t0 + 2);
  EXPECT_EQ(state_input().size(), 1u);
  EXPECT_EQ(next.deliver, 0u);
  EXPECT_EQ(device->dig_value(in1->dig()).value, 1.0);
}

// A double-point pair with a hold of 2 s: the getter of the half that sees both inputs at 0
// holds its report back; its bit stays in the record's inputs to deliver and is delivered by a
// later call once the hold has passed.
TEST_F(pc6806_component, held_input_delivered_later) {
  make_device();
  const std::string pair = fresh("PAIR");
  tm_pc6806_ts_reg* first = ts(1, {{"isig", pair}, {"ict", "1"}, {"its", "2"}});
  tm_pc6806_ts_reg* second = ts(2, {{"isig", pair}, {"ict", "2"}, {"its", "2"}});
  ASSERT_EQ(check_all(), "");
  ASSERT_EQ(first->partner(), second);
  set_current(first->sig(), 1.0, 0);
  clock.set_ms(k_t0);

  xqtm_pc6806_record r;
  r.time = k_t0;
  r.values[pc6806::place_inputs] = 0x03;  // 11
  device->put_data(r);
  EXPECT_EQ(r.deliver, 0u);
  EXPECT_EQ(input().size(), 2u);
  state_input();

  // 00: input 1 goes first (its partner still 1), then input 2's half sees both at 0 and holds
  // its report for 2 s.
  xqtm_pc6806_record both_off = empty_record(k_t0 + 100);
  both_off.changed = pc6806::flag_inputs;
  both_off.values[pc6806::place_inputs] = 0x00;
  clock.set_ms(k_t0 + 100);
  device->put_data(both_off);
  EXPECT_EQ(both_off.deliver, 0x02u);
  tm_upd_list in = input();
  ASSERT_EQ(in.size(), 1u);  // input 1's half
  EXPECT_EQ(state_input().size(), 2u);  // both state records show their input at once

  // Still held 1 s later (no flag changed, only the bit to deliver).
  xqtm_pc6806_record later = empty_record(k_t0 + 1100);
  later.deliver = both_off.deliver;
  clock.set_ms(k_t0 + 1100);
  device->put_data(later);
  EXPECT_EQ(later.deliver, 0x02u);
  EXPECT_TRUE(input().empty());

  // Past the hold: delivered.
  xqtm_pc6806_record past = empty_record(k_t0 + 2200);
  past.deliver = later.deliver;
  clock.set_ms(k_t0 + 2200);
  device->put_data(past);
  EXPECT_EQ(past.deliver, 0u);
  in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, first->sig());
  EXPECT_EQ(in.front().val.value, 0.0);
  EXPECT_EQ(in.front().val.time, k_t0 + 2200);
}

// Output states: the first record gives every configured output's state to "osig" and its
// state record; later only changed states.
TEST_F(pc6806_component, output_states) {
  make_device();
  tm_pc6806_tu_reg* out1 = tu(1);
  tm_pc6806_tu_reg* out4 = tu(4);
  ASSERT_EQ(check_all(), "");

  xqtm_pc6806_record r = empty_record(k_t0);
  r.changed = pc6806::flag_outputs;
  r.values[pc6806::place_outputs] = 0x08;
  device->put_data(r);
  EXPECT_EQ(r.changed, 0u);
  tm_upd_list in = input();
  tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.front().sig, out1->feedback_sig());
  EXPECT_EQ(in.front().val.value, 0.0);
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(in.back().sig, out4->feedback_sig());
  EXPECT_EQ(in.back().val.value, 1.0);
  EXPECT_EQ(in.back().val.time, k_t0);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st.back().dig, &out4->dig());
  EXPECT_EQ(out4->state(), 1);

  const struct {
    uint8_t byte;
    std::vector<std::pair<tm_sig*, double>> sent;
  } steps[] = {
      {0x08, {}},
      {0x09, {{out1->feedback_sig(), 1.0}}},
      {0x0F, {}},  // outputs 2 and 3 have no register
      {0x00, {{out1->feedback_sig(), 0.0}, {out4->feedback_sig(), 0.0}}},
  };
  int64_t t = k_t0 + 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.byte));
    xqtm_pc6806_record step = empty_record(t++);
    step.changed = pc6806::flag_outputs;
    step.values[pc6806::place_outputs] = s.byte;
    device->put_data(step);
    in = input();
    state_input();
    ASSERT_EQ(in.size(), s.sent.size());
    size_t k = 0;
    for (const tUPD& u : in) {
      EXPECT_EQ(u.sig, s.sent[k].first);
      EXPECT_EQ(u.val.value, s.sent[k].second);
      ++k;
    }
  }
}

// Values: the first value makes a record valid; then equal values and values within the dead
// band are skipped; a value at the band's distance is taken. Flags of quantities without a
// register are cleared and give nothing.
TEST_F(pc6806_component, values_with_dead_band) {
  make_device();
  tm_pc6806_ti_reg* ia = ti(2, {{"iif", "0.5"}});
  tm_pc6806_ti_reg* q = ti(20);
  ASSERT_EQ(check_all(), "");

  xqtm_pc6806_record r = empty_record(k_t0);
  r.changed = (1u << 2) | (1u << 3) | (1u << 20);
  r.values[2] = 1.5;
  r.values[3] = 230.0;
  r.values[20] = -10.0;
  device->put_data(r);
  EXPECT_EQ(r.changed, 0u);
  tm_upd_list in = input();
  tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.front().sig, ia->sig());
  EXPECT_EQ(in.front().val.value, 1.5);
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(in.front().val.time, k_t0);
  EXPECT_EQ(in.back().sig, q->sig());
  EXPECT_EQ(in.back().val.value, -10.0);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st.front().dig, &ia->dig());

  struct step {
    double ia, q;
    bool ia_taken, q_taken;
  };
  const step steps[] = {
      {1.5, -10.0, false, false},  // unchanged
      {1.9, -10.1, false, true},   // Ia within 0.5; Q without a band
      {2.0, -10.1, true, false},   // 0.5 from 1.5: taken
      {1.6, -10.1, false, false},  // 0.4 from 2.0
  };
  int64_t t = k_t0 + 1;
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.ia) + " " + std::to_string(s.q));
    xqtm_pc6806_record v = empty_record(t++);
    v.changed = (1u << 2) | (1u << 20);
    v.values[2] = s.ia;
    v.values[20] = s.q;
    device->put_data(v);
    const tm_upd_list got = input();
    state_input();
    ASSERT_EQ(got.size(), (s.ia_taken ? 1u : 0u) + (s.q_taken ? 1u : 0u));
    if (s.ia_taken) {
      EXPECT_EQ(got.front().val.value, s.ia);
    }
    if (s.q_taken) {
      EXPECT_EQ(got.back().val.value, s.q);
    }
  }
  EXPECT_EQ(device->dig_value(ia->dig()).value, 2.0);
  EXPECT_EQ(device->dig_value(q->dig()).value, -10.1);
  // A flag without the value's change (the record's value is the same): skipped.
  xqtm_pc6806_record none = empty_record(t);
  device->put_data(none);
  EXPECT_TRUE(input().empty());
}

// ---- take_commands and start ------------------------------------------------------------------

// A pulse of 500 ms: the bit is on until the first call past 500 ms after the command.
TEST_F(pc6806_component, pulse_output) {
  make_device();
  tm_pc6806_tu_reg* out1 = tu(1, {{"otm", "0.5"}});
  ASSERT_EQ(check_all(), "");
  clock.set_ms(k_t0);
  device->start();
  EXPECT_EQ(device->take_commands(), 0x00u);

  command(out1->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x01u);
  EXPECT_TRUE(device->pulse_running(0));
  clock.set_ms(k_t0 + 300);
  EXPECT_EQ(device->take_commands(), 0x01u);
  clock.set_ms(k_t0 + 500);  // exactly 500 ms: not past it
  EXPECT_EQ(device->take_commands(), 0x01u);
  clock.set_ms(k_t0 + 501);
  EXPECT_EQ(device->take_commands(), 0x00u);
  EXPECT_FALSE(device->pulse_running(0));

  // A repeated on renews the pulse; an off ends it at once.
  clock.set_ms(k_t0 + 1000);
  command(out1->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x01u);
  clock.set_ms(k_t0 + 1400);
  command(out1->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x01u);
  clock.set_ms(k_t0 + 1700);  // 700 ms after the first on, 300 after the renewal
  EXPECT_EQ(device->take_commands(), 0x01u);
  command(out1->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x00u);
  EXPECT_FALSE(device->pulse_running(0));
}

// An output with a pulse and an off delay: an off ends the pulse at once (the bit is cleared
// then and there) and starts the off delay, whose end changes nothing more.
TEST_F(pc6806_component, off_ends_a_pulse_that_has_an_off_delay) {
  make_device();
  tm_pc6806_tu_reg* out2 = tu(2, {{"otm", "0.5"}, {"otb", "1"}});
  ASSERT_EQ(check_all(), "");
  clock.set_ms(k_t0);
  device->start();
  command(out2->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x02u);
  EXPECT_TRUE(device->pulse_running(1));
  clock.set_ms(k_t0 + 100);
  command(out2->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x00u);
  EXPECT_FALSE(device->pulse_running(1));
  EXPECT_TRUE(device->off_delay_running(1));
  clock.set_ms(k_t0 + 1200);
  EXPECT_EQ(device->take_commands(), 0x00u);
  EXPECT_FALSE(device->off_delay_running(1));
}

// An off delay of 1 s: the bit stays on for 1 s after an off; an on cancels the delay; a second
// off restarts it. A plain output follows its command.
TEST_F(pc6806_component, off_delay_output) {
  make_device();
  tm_pc6806_tu_reg* out2 = tu(2, {{"otb", "1"}});
  tm_pc6806_tu_reg* out3 = tu(3);
  ASSERT_EQ(check_all(), "");
  clock.set_ms(k_t0);
  device->start();

  command(out2->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x02u);
  EXPECT_FALSE(device->off_delay_running(1));
  clock.set_ms(k_t0 + 1000);
  command(out2->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x02u);
  EXPECT_TRUE(device->off_delay_running(1));
  clock.set_ms(k_t0 + 1500);
  command(out2->cmd_sig(), 1.0);  // cancelled
  EXPECT_EQ(device->take_commands(), 0x02u);
  EXPECT_FALSE(device->off_delay_running(1));
  clock.set_ms(k_t0 + 9000);
  EXPECT_EQ(device->take_commands(), 0x02u);

  // Off at 10 s, again at 10.5 s: on until 11.5 s.
  clock.set_ms(k_t0 + 10000);
  command(out2->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x02u);
  clock.set_ms(k_t0 + 10500);
  command(out2->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x02u);
  clock.set_ms(k_t0 + 11001);  // past the first off's delay
  EXPECT_EQ(device->take_commands(), 0x02u);
  clock.set_ms(k_t0 + 11500);
  EXPECT_EQ(device->take_commands(), 0x02u);
  clock.set_ms(k_t0 + 11501);
  EXPECT_EQ(device->take_commands(), 0x00u);
  EXPECT_FALSE(device->off_delay_running(1));

  command(out3->cmd_sig(), 5.0);
  EXPECT_EQ(device->take_commands(), 0x04u);
  command(out3->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x00u);
}

// Group outputs react to every command signal of their group; the inverted kind turns an on
// into an off.
TEST_F(pc6806_component, group_outputs) {
  make_device();
  tm_pc6806_tu_reg* member = tu(1, {{"ogr", "7"}});
  tu(2, {{"ocmd", ""}, {"ogr", "7"}, {"otp", "5"}, {"otm", "10"}});
  tu(3, {{"ocmd", ""}, {"ogr", "7"}, {"otp", "6"}, {"otm", "10"}});
  ASSERT_EQ(check_all(), "");
  device->start();
  command(member->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x03u);
  command(member->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x04u);
}

// start rebuilds the output byte from the outputs' command signals: a non-zero value of a signal
// that is not a command signal; command signals, zero values and group outputs stay off.
TEST_F(pc6806_component, start_output_byte) {
  make_device();
  tm_pc6806_tu_reg* on = tu(1);
  tm_pc6806_tu_reg* cmd = tu(2);
  tm_pc6806_tu_reg* zero = tu(3);
  tm_pc6806_tu_reg* on4 = tu(4);
  ASSERT_EQ(check_all(), "");
  set_current(on->cmd_sig(), 1.0, 0);
  set_current(cmd->cmd_sig(), 1.0, 0);
  cmd->cmd_sig()->sigcmd = 1;
  set_current(zero->cmd_sig(), 0.0, 0);
  set_current(on4->cmd_sig(), -2.0, 0);
  device->start();
  EXPECT_EQ(device->output_byte(), 0x09u);
  EXPECT_EQ(device->take_commands(), 0x09u);
  // The news list exists: a second one is not made.
  EXPECT_FALSE(buff.add_news_list(device));
  device->stop();
  EXPECT_TRUE(buff.add_news_list(device));
}

// A pulse output whose signal stands at 1 when an engine starts stays off: no command would
// come to end its pulse. An off-delay output is switched on like a plain one. A command then
// pulses the output as usual.
TEST_F(pc6806_component, start_leaves_pulse_outputs_off) {
  make_device();
  tm_pc6806_tu_reg* pulse = tu(1, {{"otm", "0.5"}});
  tm_pc6806_tu_reg* delayed = tu(2, {{"otb", "1"}});
  ASSERT_EQ(check_all(), "");
  set_current(pulse->cmd_sig(), 1.0, 0);
  set_current(delayed->cmd_sig(), 1.0, 0);
  clock.set_ms(k_t0);
  device->start();
  EXPECT_EQ(device->take_commands(), 0x02u);
  clock.set_ms(k_t0 + 60000);
  EXPECT_EQ(device->take_commands(), 0x02u);
  command(pulse->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x03u);
  clock.set_ms(k_t0 + 60501);
  EXPECT_EQ(device->take_commands(), 0x02u);
}

// start takes the calculation lock and releases it before it takes the news lock. Another
// thread holds the news lock and then takes the calculation lock (the allowed order): were start
// to wait for the news lock while holding the calculation lock, the two would deadlock.
TEST_F(pc6806_component, start_never_nests_calculation_and_news) {
  make_device();
  tm_pc6806_tu_reg* out = tu(1);
  ASSERT_EQ(check_all(), "");
  set_current(out->cmd_sig(), 1.0, 0);

  std::atomic<bool> started{false};
  std::thread starter;
  {
    tm_lock_guard news(buff.news_mutex(), tm_lock::news);
    starter = std::thread([&] {
      device->start();
      started = true;
    });
    // Give start time to reach the news lock, then take the calculation lock on a helper thread
    // that gives up after a bound (a deadlock would otherwise hang the test).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> calc_free{false};
    std::thread probe([&] {
      tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
      calc_free = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!calc_free && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(calc_free.load()) << "start holds the calculation lock while it waits for news";
    EXPECT_FALSE(started.load());
    news.release();
    probe.join();
  }
  starter.join();
  EXPECT_TRUE(started.load());
  EXPECT_EQ(device->output_byte(), 0x01u);
}

// The factory's engine: it starts the destination (the news list exists), its first request is
// the identification of its address written out by hand, and its end reports the link down and
// removes the news list.
TEST_F(pc6806_component, engine_from_the_factory) {
  make_device({{"kp", "17"}});
  ti(2);
  ASSERT_EQ(check_all(), "");
  device->set_ok(true);
  ASSERT_TRUE(device->is_ok());
  std::unique_ptr<xqKIT::xq_buf_parser> engine(device->create_parser(&canal, "/dev/null"));
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(buff.add_news_list(device));
  engine->process(0);
  ASSERT_EQ(engine->send_len(), 18);
  const uint8_t identify[18] = {0x05, 0x64, 0x00, 0x00, 0x00, 0x11, 0x08, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x28};
  EXPECT_EQ(std::memcmp(engine->send_buf(), identify, 18), 0);
  engine.reset();
  EXPECT_FALSE(device->is_ok());
  EXPECT_TRUE(buff.add_news_list(device));
}

// Two engines at once (a second connection opened before the first one ended): the first
// one's end leaves the news list to the second, whose commands still arrive; the output byte is
// the one commanded, not rebuilt; the last end removes the list.
TEST_F(pc6806_component, second_engine_keeps_the_news_list) {
  make_device({{"kp", "17"}});
  tm_pc6806_tu_reg* out1 = tu(1);
  tm_pc6806_tu_reg* out2 = tu(2);
  ASSERT_EQ(check_all(), "");
  set_current(out2->cmd_sig(), 1.0, 0);  // a level that start switches on
  std::unique_ptr<xqKIT::xq_buf_parser> first(device->create_parser(&canal, "/dev/null"));
  EXPECT_EQ(device->output_byte(), 0x02u);
  command(out1->cmd_sig(), 1.0);
  command(out2->cmd_sig(), 0.0);
  EXPECT_EQ(device->take_commands(), 0x01u);
  set_current(out2->cmd_sig(), 1.0, 0);  // not a command yet: the byte is not rebuilt from it
  std::unique_ptr<xqKIT::xq_buf_parser> second(device->create_parser(&canal, "/dev/null"));
  EXPECT_EQ(device->output_byte(), 0x01u);
  first.reset();
  EXPECT_FALSE(buff.add_news_list(device));
  command(out2->cmd_sig(), 1.0);
  EXPECT_EQ(device->take_commands(), 0x03u);
  second.reset();
  EXPECT_TRUE(buff.add_news_list(device));
}

// Two engines on two channel threads: their commands, timers and inputs go through the
// component one operation at a time (run under TSan for the output byte and the timer maps).
TEST_F(pc6806_component, two_engines_on_two_threads) {
  make_device();
  tm_pc6806_tu_reg* out1 = tu(1, {{"otm", "0.001"}});
  tm_pc6806_tu_reg* out2 = tu(2, {{"otb", "0.001"}});
  tm_pc6806_ts_reg* in1 = ts(1);
  ASSERT_EQ(check_all(), "");
  std::unique_ptr<xqKIT::xq_buf_parser> first(device->create_parser(&canal, "/dev/null"));
  std::unique_ptr<xqKIT::xq_buf_parser> second(device->create_parser(&canal, "/dev/null"));
  std::mutex calc_cycle;  // the commands come from the one calculation cycle
  auto engine = [&](int seed) {
    for (int i = 0; i < 5000; ++i) {
      if (i % 50 == 0) {
        std::lock_guard<std::mutex> g(calc_cycle);
        command(out1->cmd_sig(), (i / 50 + seed) % 2);
        command(out2->cmd_sig(), (i / 50 + seed + 1) % 2);
      }
      device->take_commands();
      xqtm_pc6806_record r = empty_record(k_t0 + i);
      r.changed = pc6806::flag_inputs;
      r.values[pc6806::place_inputs] = (i + seed) % 2;
      device->put_data(r);
    }
  };
  std::thread a([&] { engine(0); });
  std::thread b([&] { engine(1); });
  a.join();
  b.join();
  first.reset();
  second.reset();
  EXPECT_TRUE(buff.add_news_list(device));
  EXPECT_FALSE(input().empty());
  EXPECT_EQ(device->dig_value(in1->dig()).status, 0u);
}

// ---- The kick ---------------------------------------------------------------------------------------

// Every input, and every value whose signal is valid, is marked invalid with the time now and its
// value unchanged, in one hand-over; outputs are left alone; a stopping buffer is not touched.
// The next reading, even an equal one, makes a record valid again.
TEST_F(pc6806_component, kick_invalidates_inputs_and_values) {
  make_device();
  tm_pc6806_ts_reg* in1 = ts(1);
  tm_pc6806_ti_reg* ia = ti(2);
  tm_pc6806_ti_reg* ua = ti(3);
  tm_pc6806_tu_reg* out1 = tu(1);
  ASSERT_EQ(check_all(), "");
  xqtm_pc6806_record r;
  r.time = k_t0;
  r.values[2] = 1.5;
  r.values[3] = 230.0;
  r.values[pc6806::place_inputs] = 0x01;
  r.values[pc6806::place_outputs] = 0x01;
  device->put_data(r);
  input();
  state_input();
  set_current(in1->sig(), 1.0, 0);
  set_current(ia->sig(), 1.5, 0);
  set_current(ua->sig(), 230.0, 0x80);  // invalid already

  buff.set_stopping(true);
  device->kick();
  EXPECT_TRUE(input().empty());
  buff.set_stopping(false);

  clock.set_ms(k_t0 + 60000);
  device->kick();
  const tm_upd_list in = input();
  const tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(in.front().sig, in1->sig());
  EXPECT_EQ(in.front().val.value, 1.0);
  EXPECT_EQ(in.front().val.status, 0x80u);
  EXPECT_EQ(in.front().val.time, k_t0 + 60000);
  EXPECT_EQ(in.back().sig, ia->sig());
  EXPECT_EQ(in.back().val.value, 1.5);
  EXPECT_EQ(in.back().val.status, 0x80u);
  EXPECT_EQ(device->dig_value(ua->dig()).status, 0u);
  EXPECT_EQ(device->dig_value(out1->dig()).status, 0u);

  xqtm_pc6806_record again = empty_record(k_t0 + 61000);
  again.changed = (1u << 2) | pc6806::flag_inputs;
  again.values[2] = 1.5;
  again.values[pc6806::place_inputs] = 0x01;
  device->put_data(again);
  const tm_upd_list back = input();
  ASSERT_EQ(back.size(), 2u);
  for (const tUPD& u : back) EXPECT_EQ(u.val.status, 0u);
  EXPECT_EQ(device->dig_value(in1->dig()).status, 0u);
  EXPECT_EQ(device->dig_value(ia->dig()).status, 0u);
}

// The kick on the calculation thread while an engine hands values over on its channel thread.
// The buffer must receive the updates of each record in the order the record changed: a kick's
// update carries the value of the update before it, the values' times only grow, and the last
// update is the record as it stands. (Run under TSan for the records themselves.)
TEST_F(pc6806_component, kick_against_concurrent_put_data) {
  make_device();
  std::vector<tm_pc6806_ti_reg*> values;
  for (int pci = 2; pci <= 7; ++pci) values.push_back(ti(pci));
  tm_pc6806_ts_reg* in1 = ts(1);
  ASSERT_EQ(check_all(), "");
  for (tm_pc6806_ti_reg* v : values) set_current(v->sig(), 0.0, 0);
  clock.set_ms(k_t0 - 1);  // the kicks' time, before every value's

  std::map<const void*, std::vector<muDS>> by_dig;
  auto collect = [&] {
    for (const tm_dig_update& u : state_input()) by_dig[u.dig].push_back(u.val);
    input();
  };
  std::thread channel([&] {
    for (int i = 0; i < 20000; ++i) {
      xqtm_pc6806_record r = empty_record(k_t0 + i);
      for (int pci = 2; pci <= 7; ++pci) {
        r.values[pci] = 200.0 + (i % 3);
        r.changed |= 1u << pci;
      }
      r.changed |= pc6806::flag_inputs;
      r.values[pc6806::place_inputs] = i % 2;
      device->put_data(r);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    device->kick();
    if (i % 500 == 0) collect();
  }
  channel.join();
  collect();

  auto in_order = [](const std::vector<muDS>& seq) {
    int64_t last_value_time = 0;
    for (size_t k = 0; k < seq.size(); ++k) {
      const muDS& u = seq[k];
      if (u.status == 0x80) {
        const double before = k == 0 ? 0.0 : seq[k - 1].value;
        if (u.value != before)
          return "a kick carries " + std::to_string(u.value) + " after " +
                 std::to_string(before) + " at " + std::to_string(k);
      } else {
        if (u.time <= last_value_time)
          return "a value older than the one before at " + std::to_string(k);
        last_value_time = u.time;
      }
    }
    return std::string();
  };
  std::vector<tm_dig*> digs;
  for (tm_pc6806_ti_reg* v : values) digs.push_back(&v->dig());
  digs.push_back(&in1->dig());
  for (tm_dig* d : digs) {
    SCOPED_TRACE(d->ident);
    const std::vector<muDS>& states = by_dig[d];
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(in_order(states), "");
    const muDS now = device->dig_value(*d);
    EXPECT_EQ(states.back().value, now.value);
    EXPECT_EQ(states.back().status, now.status);
    EXPECT_EQ(states.back().time, now.time);
  }
}

}  // namespace
