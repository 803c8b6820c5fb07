// The module kinds and their registers against a signal buffer of a temporary installation, with
// a clock the test sets: binding and configuration errors, state objects, the input filter and
// its time stamps, the dead band, the output commands with pulse and off-delay timers and saved
// states across a restart, the read-back feedback and the link supervision.
//
// The modules are small test kinds over the three abstract kinds: the test stores the point data
// (raw bits, read-back bits, new values) as the protocol side would and calls the operations the
// protocol side calls.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "devices/dcon/tm_mod_slot.h"
#include "signals/tm_saved_vals.h"
#include "testkit/device_components.h"

namespace {

using attr_map = std::map<std::string, std::string>;

class test_ts : public tm_mod_ts {
public:
  using tm_mod_ts::tm_mod_ts;
  const char* type_name() const override { return "testTS"; }
};
class test_tu : public tm_mod_tu {
public:
  using tm_mod_tu::tm_mod_tu;
  const char* type_name() const override { return "testTU"; }
};
class test_ti : public tm_mod_ti {
public:
  using tm_mod_ti::tm_mod_ti;
  const char* type_name() const override { return "testTI"; }
};

// One configuration in one signal buffer: the signals its elements name, a checked port, the
// elements under it, and the pairing pass of the register references after the checks.
struct rig : tm_test::component_rig {
  rig() : component_rig(tm_test::rig_options{true, {"var_ok", "isig", "ocmd", "osig"}}) {}

  // A checked port whose state signal is ok (every port of a rig shares the one fake channel).
  tm_port* port(const std::string& ok = "pt") {
    return checked_port({{"var_ok", ok}, {"log_sz", "10"}, {"kpsz", "1"}});
  }
  // A change of a command signal as the calculation cycle hands it on.
  void command(const std::string& name, double value, int64_t now_ms) {
    tm_sig* s = sig(name);
    s->current = muDS{value, 0, 0, now_ms};
    tm_upd_list list;
    push_update(list, s, s->current);
    buff.deliver_news(list);
  }

protected:
  void end_checks() override { end_register_checks(&buff); }
};

// What one collect_updates handed over.
struct sent {
  std::string sig;
  double value;
  uint32_t status;
  int64_t time;
};
bool operator==(const sent& a, const sent& b) {
  return a.sig == b.sig && a.value == b.value && a.status == b.status && a.time == b.time;
}
std::ostream& operator<<(std::ostream& os, const sent& s) {
  return os << "{" << s.sig << " " << s.value << " st " << s.status << " t " << s.time << "}";
}

struct mod_slot_test : ::testing::Test, tm_test::device_env {
  mod_slot_test() {
    tm_vals_store_close();  // the saved-values store of this installation
    fresh();
  }
  ~mod_slot_test() override {
    r.reset();
    tm_vals_store_close();
  }
  // A new buffer: the configuration made again, as at a restart of the program.
  void fresh() {
    r.reset();
    r.reset(new rig());
  }

  // process_inputs, then collect_updates when news is pending: the signal updates; the state
  // object updates go to digs.
  std::vector<sent> poll(tm_mod_slot& m, std::vector<sent>* digs = nullptr) {
    m.process_inputs();
    std::vector<sent> out;
    if (!m.news_pending()) return out;
    tm_upd_pack pack;
    m.collect_updates(pack);
    for (const tUPD& u : pack.upds) {
      out.push_back({u.sig != nullptr ? u.sig->ident : "", u.val.value, u.val.status, u.val.time});
    }
    if (digs != nullptr) {
      for (const tm_dig_update& d : pack.digs) {
        digs->push_back({d.dig->ident, d.val.value, d.val.status, d.val.time});
      }
    }
    return out;
  }

  int64_t at(int64_t offset_ms) {
    clock.set_ms(base + offset_ms);
    return base + offset_ms;
  }

  std::unique_ptr<rig> r;
  const int64_t base = 1700000000000;
};

// ---- Configuration -------------------------------------------------------------------------

struct check_row {
  const char* what;
  // Builds the elements under the port.
  void (*build)(rig& r, tm_port* port);
  std::string expected;  // start of the message; "" = passes
};

TEST_F(mod_slot_test, configuration_errors) {
  const std::string ts_name = component_display_name("testTS");
  const std::string tu_name = component_display_name("testTU");
  const std::string itpm_conflict = "'" + param_display_name("itpm") + "' уже указан для '" +
                                    component_display_name("IRegTI") + "' в";
  const std::vector<check_row> rows = {
      {"a TS module with a register",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "16"}});
         r.part<tm_ireg>(m, {{"isig", "s0"}, {"inum", "15"}});
       },
       ""},
      {"slot 0",
       [](rig& r, tm_port* p) { r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "0"}, {"tpm", "8"}}); },
       "Параметр slot"},
      {"slot 255",
       [](rig& r, tm_port* p) {
         r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "255"}, {"tpm", "8"}});
       },
       "Параметр slot"},
      {"no slot",
       [](rig& r, tm_port* p) { r.part<test_ts>(p, {{"var_ok", "ok"}, {"tpm", "8"}}); },
       "Параметр slot"},
      {"ilpf over 20000",
       [](rig& r, tm_port* p) {
         r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "8"}, {"ilpf", "20001"}});
       },
       "Параметр ilpf"},
      {"tpm 12",
       [](rig& r, tm_port* p) {
         r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "12"}});
       },
       param_display_name("tpm") + ": одно из 8, 16, 32"},
      {"otpm 5",
       [](rig& r, tm_port* p) {
         r.part<test_tu>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"otpm", "5"}});
       },
       param_display_name("otpm") + ": одно из 4, 8, 16, 32"},
      {"inum past the points",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "8"}});
         r.part<tm_ireg>(m, {{"isig", "s0"}, {"inum", "8"}});
       },
       "Параметр inum (" + param_display_name("inum") + ") вне 0..7 : '" + ts_name},
      {"TS register twice on one point",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "8"}});
         r.part<tm_ireg>(m, {{"isig", "s0"}, {"inum", "3"}});
         r.part<tm_ireg>(m, {{"isig", "s1"}, {"inum", "3"}});
       },
       "регистр 3 уже используется : '" + ts_name},
      {"TU register twice on one point",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_tu>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"otpm", "4"}});
         r.part<tm_iregTU>(m, {{"ocmd", "c0"}, {"osig", "f0"}, {"inum", "1"}});
         r.part<tm_iregTU>(m, {{"ocmd", "c1"}, {"osig", "f1"}, {"inum", "1"}});
       },
       "регистр 1 уже используется : '" + tu_name},
      {"TI channel 10",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ti>(p, {{"var_ok", "ok"}, {"slot", "1"}});
         r.part<tm_iregTI>(m, {{"isig", "a0"}, {"inum", "10"}});
       },
       "Параметр inum"},
      {"IReg under a TU module",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_tu>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"otpm", "4"}});
         r.part<tm_ireg>(m, {{"isig", "s0"}, {"inum", "0"}});
       },
       "Parent must be 'ТС модуль'"},
      {"IRegTU under a TS module",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "8"}});
         r.part<tm_iregTU>(m, {{"ocmd", "c0"}, {"osig", "f0"}, {"inum", "0"}});
       },
       "Parent must be 'модуль ТУ'"},
      {"IRegTI under the port",
       [](rig& r, tm_port* p) { r.part<tm_iregTI>(p, {{"isig", "a0"}, {"inum", "0"}}); },
       "Parent must be 'ТИ модуль'"},
      {"osave with a pulse",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_tu>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"otpm", "4"}});
         r.part<tm_iregTU>(
             m, {{"ocmd", "c0"}, {"osig", "f0"}, {"inum", "0"}, {"osave", "1"}, {"otm", "2"}});
       },
       "Нельзя сохранять регистр с таймером"},
      {"osave with an off-delay",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_tu>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"otpm", "4"}});
         r.part<tm_iregTU>(
             m, {{"ocmd", "c0"}, {"osig", "f0"}, {"inum", "0"}, {"osave", "1"}, {"otb", "1"}});
       },
       "Нельзя сохранять регистр с таймером"},
      {"itpm on the module and on a channel",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ti>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"itpm", "8"}});
         r.part<tm_iregTI>(m, {{"isig", "a0"}, {"inum", "0"}});
         r.part<tm_iregTI>(m, {{"isig", "a1"}, {"inum", "1"}, {"itpm", "9"}});
       },
       itpm_conflict},
      {"itpm on the module only",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ti>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"itpm", "8"}});
         r.part<tm_iregTI>(m, {{"isig", "a0"}, {"inum", "0"}});
       },
       ""},
      {"channel itpm 256",
       [](rig& r, tm_port* p) {
         auto* m = r.part<test_ti>(p, {{"var_ok", "ok"}, {"slot", "1"}});
         r.part<tm_iregTI>(m, {{"isig", "a0"}, {"inum", "0"}, {"itpm", "256"}});
       },
       "Параметр itpm"},
  };
  for (const check_row& row : rows) {
    fresh();
    row.build(*r, r->port());
    const std::string message = r->check_all();
    if (row.expected.empty()) {
      EXPECT_EQ(message, "") << row.what;
    } else {
      EXPECT_NE(message.find(row.expected), std::string::npos) << row.what << ": " << message;
    }
  }
}

TEST_F(mod_slot_test, registers_get_state_objects_and_display_texts) {
  tm_port* p = r->port();
  auto* ts = r->part<test_ts>(p, {{"var_ok", "okTS"}, {"slot", "5"}, {"tpm", "8"}});
  auto* reg = r->part<tm_ireg>(ts, {{"isig", "in3"}, {"inum", "3"}, {"nm", "Pump"}});
  auto* tu = r->part<test_tu>(p, {{"var_ok", "okTU"}, {"slot", "6"}, {"otpm", "4"}});
  r->part<tm_iregTU>(tu, {{"ocmd", "c1"}, {"osig", "f1"}, {"inum", "1"}});
  ASSERT_EQ(r->check_all(), "");

  EXPECT_EQ(reg->display_name(), "3 Pump");
  const auto& digs = r->buff.digs();
  ASSERT_EQ(digs.count("_okTS_3"), 1u);
  const tm_dig* d = digs.at("_okTS_3");
  EXPECT_EQ(d, ts->dig(5u * 256u + 3u));
  EXPECT_EQ(d->sig, r->sig("in3"));
  EXPECT_EQ(d->current.value, 0.0);
  EXPECT_EQ(d->current.status, tm_status::_aBAD);
  ASSERT_EQ(digs.count("_okTU_1"), 1u);
  EXPECT_EQ(digs.at("_okTU_1")->sig, r->sig("f1"));  // the feedback signal
  EXPECT_EQ(ts->log_filter() != nullptr, true);
}

TEST_F(mod_slot_test, register_elements_are_registered) {
  for (const char* name : {"IReg", "IRegTU", "IRegTI"}) {
    std::unique_ptr<tm_ref> c(create_component(nullptr, name));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_STREQ(c->type_name(), name);
  }
}

TEST_F(mod_slot_test, halves_of_a_pair_on_two_modules_share_one_owner) {
  tm_port* p = r->port();
  auto* a = r->part<test_ts>(p, {{"var_ok", "okA"}, {"slot", "1"}, {"tpm", "8"}});
  auto* b = r->part<test_ts>(p, {{"var_ok", "okB"}, {"slot", "2"}, {"tpm", "8"}});
  auto* first = r->part<tm_ireg>(a, {{"isig", "dp"}, {"inum", "0"}, {"ict", "1"}});
  auto* second = r->part<tm_ireg>(b, {{"isig", "dp"}, {"inum", "0"}, {"ict", "2"}});
  ASSERT_EQ(r->check_all(), "");
  EXPECT_EQ(first->partner(), second);
  EXPECT_FALSE(first->pair_locked());
  EXPECT_FALSE(second->pair_locked());
}

// Two ports poll on two channel threads: the halves of a pair in modules under them read and
// write each other's input bit from both, so the pair must take the lock.
TEST_F(mod_slot_test, halves_of_a_pair_under_two_ports_take_the_pair_lock) {
  tm_port* p1 = r->port("pt1");
  tm_port* p2 = r->port("pt2");
  auto* a = r->part<test_ts>(p1, {{"var_ok", "okA"}, {"slot", "1"}, {"tpm", "8"}});
  auto* b = r->part<test_ts>(p2, {{"var_ok", "okB"}, {"slot", "2"}, {"tpm", "8"}});
  auto* first = r->part<tm_ireg>(a, {{"isig", "dp"}, {"inum", "0"}, {"ict", "1"}});
  auto* second = r->part<tm_ireg>(b, {{"isig", "dp"}, {"inum", "0"}, {"ict", "2"}});
  ASSERT_EQ(r->check_all(), "");
  EXPECT_EQ(first->partner(), second);
  EXPECT_EQ(first->owner_context(), p1);
  EXPECT_EQ(second->owner_context(), p2);
  EXPECT_TRUE(first->pair_locked());
  EXPECT_TRUE(second->pair_locked());
}

// ---- Discrete inputs -------------------------------------------------------------------------

struct filter_poll {
  int64_t at_ms;
  uint32_t raw;                 // bit 0 = point 0; 0 = on
  std::vector<sent> expected;   // signal updates of this poll
};
struct filter_row {
  const char* what;
  const char* ito;
  const char* ilpf;
  std::vector<filter_poll> polls;
};

TEST_F(mod_slot_test, input_filter_and_time_stamps) {
  const uint32_t off = 0xFFFFFFFFu;
  const uint32_t on0 = off & ~1u;
  const std::vector<filter_row> rows = {
      {"a flip back within ito is never sent", "100", "0",
       {{1000, on0, {}}, {1050, off, {}}, {1200, off, {}}, {1400, off, {}}}},
      {"a stable change goes once, stamped at the first poll that saw it minus ilpf", "100", "30",
       {{1000, on0, {}},
        {1050, on0, {}},
        {1100, on0, {{"in0", 1.0, 0, 1000 - 30}}},
        {1200, on0, {}},
        {1300, on0, {}}}},
      {"one ms short of ito waits", "100", "0",
       {{1000, on0, {}}, {1099, on0, {}}, {1100, on0, {{"in0", 1.0, 0, 1000}}}}},
      {"ito 0 sends at the next poll; raw 1 is off", "0", "0",
       {{1000, on0, {}},
        {1000, on0, {{"in0", 1.0, 0, 1000}}},
        {1020, off, {}},
        {1030, off, {{"in0", 0.0, 0, 1020}}}}},
      {"a change that moves on restarts the filter time", "100", "0",
       {{1000, on0, {}}, {1050, off, {}}, {1060, on0, {}}, {1150, on0, {}},
        {1160, on0, {{"in0", 1.0, 0, 1060}}}}},
  };
  for (const filter_row& row : rows) {
    fresh();
    tm_port* p = r->port();
    auto* m = r->part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "2"}, {"tpm", "8"}, {"ilpf", row.ilpf}});
    r->part<tm_ireg>(m, {{"isig", "in0"}, {"inum", "0"}, {"ito", row.ito}});
    ASSERT_EQ(r->check_all(), "") << row.what;
    // A working module at rest with every input off.
    m->note_success();
    EXPECT_TRUE(poll(*m).empty()) << row.what;
    for (const filter_poll& fp : row.polls) {
      const int64_t t = at(fp.at_ms);
      m->set_raw_bits(fp.raw);
      std::vector<sent> expected = fp.expected;
      for (sent& s : expected) s.time += base;
      EXPECT_EQ(poll(*m), expected) << row.what << " at " << (t - base);
    }
  }
}

TEST_F(mod_slot_test, inputs_are_sent_again_after_a_change_of_the_failed_flag) {
  tm_port* p = r->port();
  auto* m = r->part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "2"}, {"tpm", "8"}});
  r->part<tm_ireg>(m, {{"isig", "in0"}, {"inum", "0"}});
  r->part<tm_ireg>(m, {{"isig", "in5"}, {"inum", "5"}, {"ito", "50"}});
  ASSERT_EQ(r->check_all(), "");
  const uint32_t raw = 0xFFFFFFFFu & ~1u;  // point 0 on, point 5 off

  // Still failed: the first poll restarts the filter, the next sends what has settled.
  m->set_raw_bits(raw);
  at(0);
  EXPECT_TRUE(poll(*m).empty());
  std::vector<sent> digs;
  EXPECT_EQ(poll(*m, &digs), (std::vector<sent>{{"in0", 1.0, tm_status::_aBAD, base}}));
  EXPECT_EQ(digs, (std::vector<sent>{{"_ok_0", 1.0, tm_status::_aBAD, base}}));
  // Until every point has settled, each pass sends the settled ones again.
  at(50);
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"in0", 1.0, tm_status::_aBAD, base},
                                         {"in5", 0.0, tm_status::_aBAD, base}}));
  EXPECT_TRUE(poll(*m).empty());

  // Working: every point again, valid, once its filter time has passed.
  m->note_success();
  at(100);
  EXPECT_TRUE(poll(*m).empty());
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"in0", 1.0, 0, base + 100}}));
  at(150);
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"in0", 1.0, 0, base + 100}, {"in5", 0.0, 0, base + 100}}));
  EXPECT_TRUE(poll(*m).empty());
  EXPECT_EQ(m->dig_of_point(0)->current.value, 1.0);
  EXPECT_EQ(m->dig_of_point(5)->current.value, 0.0);
}

// A reset forgets the last word read: raw bits 0 read as every point on, and with previous raw
// bits all ones every point first restarts its filter, then all are sent again (forced, even the
// ones whose state does not change).
TEST_F(mod_slot_test, inputs_after_a_reset_read_as_on_and_are_all_sent_again) {
  tm_port* p = r->port();
  auto* m = r->part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "2"}, {"tpm", "8"}});
  r->part<tm_ireg>(m, {{"isig", "in0"}, {"inum", "0"}});
  r->part<tm_ireg>(m, {{"isig", "in5"}, {"inum", "5"}});
  ASSERT_EQ(r->check_all(), "");
  m->note_success();
  m->set_raw_bits(0xFFFFFFFFu & ~1u);  // point 0 on, point 5 off
  at(0);
  for (int i = 0; i < 3; ++i) poll(*m);
  ASSERT_EQ(m->accepted_bits(), 0xFFFFFFFFu & ~1u);
  EXPECT_TRUE(poll(*m).empty());

  at(100);
  m->reset_state();
  EXPECT_EQ(m->raw_bits(), 0u);
  std::vector<sent> digs;
  EXPECT_TRUE(poll(*m, &digs).empty());  // every point moved from off: its filter restarts
  EXPECT_EQ(poll(*m, &digs),
            (std::vector<sent>{{"in0", 1.0, 0, base + 100}, {"in5", 1.0, 0, base + 100}}));
  EXPECT_EQ(digs, (std::vector<sent>{{"_ok_0", 1.0, 0, base + 100}, {"_ok_5", 1.0, 0, base + 100}}));
  EXPECT_TRUE(poll(*m).empty());
}

// ---- Analog inputs ---------------------------------------------------------------------------

struct band_row {
  const char* what;
  const char* iif;
  std::vector<std::pair<double, bool>> values;  // new value, sent
};

TEST_F(mod_slot_test, dead_band_of_analog_inputs) {
  const std::vector<band_row> rows = {
      {"inside the band is held back, at the band or beyond it goes", "0.5",
       {{1.0, true}, {1.3, false}, {1.5, true}, {1.2, false}, {0.9, true}, {0.9, false}}},
      {"a negative band counts as its size", "-0.5", {{1.0, true}, {1.4, false}, {1.6, true}}},
      {"iif 0 sends every change and nothing else", "0",
       {{1.0, true}, {1.0001, true}, {1.0001, false}, {1.0, true}, {0.0, true}}},
  };
  for (const band_row& row : rows) {
    fresh();
    tm_port* p = r->port();
    auto* m = r->part<test_ti>(p, {{"var_ok", "ok"}, {"slot", "3"}});
    r->part<tm_iregTI>(m, {{"isig", "a4"}, {"inum", "4"}, {"iif", row.iif}});
    ASSERT_EQ(r->check_all(), "") << row.what;
    m->note_success();
    for (const auto& v : row.values) {
      m->set_new_value(4, v.first);
      const std::vector<sent> got = poll(*m);
      if (v.second) {
        EXPECT_EQ(got, (std::vector<sent>{{"a4", v.first, 0, base}})) << row.what << " " << v.first;
      } else {
        EXPECT_TRUE(got.empty()) << row.what << " " << v.first;
      }
    }
  }
}

TEST_F(mod_slot_test, analog_inputs_are_sent_again_after_a_change_of_the_failed_flag_or_a_reset) {
  tm_port* p = r->port();
  auto* m = r->part<test_ti>(p, {{"var_ok", "ok"}, {"slot", "3"}});
  r->part<tm_iregTI>(m, {{"isig", "a0"}, {"inum", "0"}, {"iif", "10"}});
  r->part<tm_iregTI>(m, {{"isig", "a9"}, {"inum", "9"}, {"iif", "10"}});
  ASSERT_EQ(r->check_all(), "");
  std::vector<sent> digs;
  // Failed from the start: the first values go out invalid.
  EXPECT_EQ(poll(*m, &digs), (std::vector<sent>{{"a0", 0.0, tm_status::_aBAD, base},
                                                {"a9", 0.0, tm_status::_aBAD, base}}));
  EXPECT_EQ(digs, (std::vector<sent>{{"_ok_0", 0.0, tm_status::_aBAD, base},
                                     {"_ok_9", 0.0, tm_status::_aBAD, base}}));
  m->note_success();
  m->set_new_value(0, 2.0);  // inside the band, yet sent: the failed flag changed
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"a0", 2.0, 0, base}, {"a9", 0.0, 0, base}}));
  m->set_new_value(0, 3.0);
  EXPECT_TRUE(poll(*m).empty());
  m->reset_state();
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"a0", 3.0, 0, base}, {"a9", 0.0, 0, base}}));
  for (int i = 0; i < 4; ++i) m->note_failure();
  ASSERT_TRUE(m->failed());
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"a0", 3.0, tm_status::_aBAD, base},
                                         {"a9", 0.0, tm_status::_aBAD, base}}));
}

// ---- Discrete outputs ------------------------------------------------------------------------

struct tu_fixture : mod_slot_test {
  // Points: 0 pulse 2 s, 1 off-delay 3 s, 2 plain, 3 saved (with power-on when asked).
  test_tu* build(bool power_on = false) {
    tm_port* p = r->port();
    auto* m = r->part<test_tu>(p, {{"var_ok", "okTU"}, {"slot", "4"}, {"otpm", "4"}});
    r->part<tm_iregTU>(m, {{"ocmd", "c0"}, {"osig", "f0"}, {"inum", "0"}, {"otm", "2"}});
    r->part<tm_iregTU>(m, {{"ocmd", "c1"}, {"osig", "f1"}, {"inum", "1"}, {"otb", "3"}});
    r->part<tm_iregTU>(m, {{"ocmd", "c2"}, {"osig", "f2"}, {"inum", "2"}});
    r->part<tm_iregTU>(m, {{"ocmd", "c3"},
                           {"osig", "f3"},
                           {"inum", "3"},
                           {"osave", "1"},
                           {"oposv", power_on ? "1" : "0"}});
    EXPECT_EQ(r->check_all(), "");
    return m;
  }
  // The command at that time, then the cycle start.
  void command(test_tu& m, const char* sig, double v, int64_t offset_ms) {
    const int64_t t = at(offset_ms);
    r->command(sig, v, t);
    m.prepare_cycle();
  }
  void cycle(test_tu& m, int64_t offset_ms) {
    at(offset_ms);
    m.prepare_cycle();
  }
};

TEST_F(tu_fixture, pulse_ends_after_otm_and_a_repeated_on_restarts_it) {
  test_tu* m = build();
  command(*m, "c0", 1.0, 0);
  EXPECT_EQ(m->desired_bits(), 0x1u);
  EXPECT_TRUE(m->pulse_running(0));
  EXPECT_FALSE(m->timers_idle());
  command(*m, "c0", 1.0, 1500);  // restart
  cycle(*m, 2500);               // 2.5 s after the first on: still on
  EXPECT_EQ(m->desired_bits(), 0x1u);
  cycle(*m, 3500);  // exactly otm after the restart: not yet past it
  EXPECT_EQ(m->desired_bits(), 0x1u);
  cycle(*m, 3501);
  EXPECT_EQ(m->desired_bits(), 0x0u);
  EXPECT_TRUE(m->timers_idle());

  // An off during the pulse ends it at once.
  command(*m, "c0", 1.0, 10000);
  command(*m, "c0", 0.0, 10500);
  EXPECT_EQ(m->desired_bits(), 0x0u);
  EXPECT_TRUE(m->timers_idle());
}

TEST_F(tu_fixture, off_delay_holds_the_output_and_an_on_cancels_it) {
  test_tu* m = build();
  command(*m, "c1", 1.0, 0);
  EXPECT_EQ(m->desired_bits(), 0x2u);
  EXPECT_TRUE(m->timers_idle());  // an on alone starts no timer without otm
  command(*m, "c1", 0.0, 1000);
  EXPECT_EQ(m->desired_bits(), 0x2u);
  EXPECT_TRUE(m->off_delay_running(1));
  command(*m, "c1", 1.0, 2000);  // cancelled
  EXPECT_FALSE(m->off_delay_running(1));
  cycle(*m, 60000);
  EXPECT_EQ(m->desired_bits(), 0x2u);

  command(*m, "c1", 0.0, 70000);
  cycle(*m, 73000);
  EXPECT_EQ(m->desired_bits(), 0x2u);
  cycle(*m, 73001);
  EXPECT_EQ(m->desired_bits(), 0x0u);

  // A second off restarts the delay: off at 90 s, again at 92 s, on until 95 s.
  command(*m, "c1", 1.0, 89000);
  command(*m, "c1", 0.0, 90000);
  command(*m, "c1", 0.0, 92000);
  cycle(*m, 93001);  // past the first off's delay
  EXPECT_EQ(m->desired_bits(), 0x2u);
  EXPECT_TRUE(m->off_delay_running(1));
  cycle(*m, 95000);
  EXPECT_EQ(m->desired_bits(), 0x2u);
  cycle(*m, 95001);
  EXPECT_EQ(m->desired_bits(), 0x0u);
  EXPECT_TRUE(m->timers_idle());

  // A plain output follows its command.
  command(*m, "c2", 5.0, 80000);
  EXPECT_EQ(m->desired_bits(), 0x4u);
  command(*m, "c2", 0.0, 80001);
  EXPECT_EQ(m->desired_bits(), 0x0u);
}

TEST_F(tu_fixture, saved_state_comes_back_after_a_restart) {
  test_tu* m = build(true);
  EXPECT_EQ(m->desired_bits(), 0x0u);
  EXPECT_EQ(m->power_on_mask(), 0x8u);
  command(*m, "c3", 1.0, 0);
  EXPECT_EQ(m->desired_bits(), 0x8u);
  EXPECT_TRUE(m->timers_idle());
  double v = -1.0;
  ASSERT_TRUE(tm_vals_store().load_value("_okTU_3", v));
  EXPECT_EQ(v, 1.0);

  // The program starts again on the same store: the saved state is desired at once.
  fresh();
  tm_vals_store_close();
  m = build(true);
  EXPECT_EQ(m->desired_bits(), 0x8u);
  EXPECT_EQ(m->power_on_mask(), 0x8u);
  command(*m, "c3", 0.0, 1000);
  EXPECT_EQ(m->desired_bits(), 0x0u);

  fresh();
  tm_vals_store_close();
  m = build(false);  // "osave" without "oposv": no power-on point
  EXPECT_EQ(m->desired_bits(), 0x0u);
  EXPECT_EQ(m->power_on_mask(), 0x0u);
}

TEST_F(tu_fixture, group_output_follows_every_command_of_its_group) {
  tm_port* p = r->port();
  auto* m = r->part<test_tu>(p, {{"var_ok", "okG"}, {"slot", "7"}, {"otpm", "4"}});
  // Two members of group 5 and its output of type 5 (the value).
  r->part<tm_iregTU>(m, {{"ocmd", "g1"}, {"osig", "h1"}, {"inum", "0"}, {"ogr", "5"}});
  r->part<tm_iregTU>(m, {{"ocmd", "g2"}, {"osig", "h2"}, {"inum", "1"}, {"ogr", "5"}});
  r->part<tm_iregTU>(m, {{"osig", "h3"}, {"inum", "2"}, {"ogr", "5"}, {"otp", "5"}, {"otm", "10"}});
  ASSERT_EQ(r->check_all(), "");
  r->command("g2", 1.0, at(0));
  m->prepare_cycle();
  EXPECT_EQ(m->desired_bits(), 0x2u | 0x4u);
  EXPECT_TRUE(m->pulse_running(2));  // outputs other than plain ones always have a pulse time
  r->command("g1", 0.0, at(1));
  m->prepare_cycle();
  EXPECT_EQ(m->desired_bits(), 0x2u);
}

TEST_F(tu_fixture, read_back_feedback) {
  test_tu* m = build();
  std::vector<sent> digs;
  // Failed at first: every output is reported, invalid.
  m->set_read_back_bits(0x5u);
  EXPECT_EQ(poll(*m, &digs), (std::vector<sent>{{"f0", 1.0, tm_status::_aBAD, base},
                                                {"f1", 0.0, tm_status::_aBAD, base},
                                                {"f2", 1.0, tm_status::_aBAD, base},
                                                {"f3", 0.0, tm_status::_aBAD, base}}));
  EXPECT_EQ(digs.size(), 4u);
  EXPECT_EQ(digs[0], (sent{"_okTU_0", 1.0, tm_status::_aBAD, base}));
  EXPECT_TRUE(poll(*m).empty());
  // Only what changed.
  m->set_read_back_bits(0x6u);
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"f0", 0.0, tm_status::_aBAD, base},
                                         {"f1", 1.0, tm_status::_aBAD, base}}));
  // Working again: all of them, valid.
  m->note_success();
  EXPECT_EQ(poll(*m).size(), 4u);
  // A reset sends all of them again.
  m->reset_state();
  EXPECT_EQ(poll(*m), (std::vector<sent>{{"f0", 0.0, 0, base},
                                         {"f1", 1.0, 0, base},
                                         {"f2", 1.0, 0, base},
                                         {"f3", 0.0, 0, base}}));
}

// A reset starts a cycle too: commands waiting are taken and timers that ran out end.
TEST_F(tu_fixture, reset_takes_waiting_commands_and_ends_timers_that_ran_out) {
  test_tu* m = build();
  command(*m, "c0", 1.0, 0);  // pulse of 2 s
  EXPECT_EQ(m->desired_bits(), 0x1u);
  at(2001);
  r->command("c2", 1.0, base + 2001);  // not yet taken by a cycle
  EXPECT_EQ(m->desired_bits(), 0x1u);
  m->reset_state();
  EXPECT_EQ(m->desired_bits(), 0x4u);
  EXPECT_TRUE(m->timers_idle());
}

// ---- Link supervision ------------------------------------------------------------------------

struct link_row {
  const char* what;
  const char* cycles;  // S success, F failure, X channel stop
  bool failed;
};

TEST_F(mod_slot_test, failures_count_in_a_row) {
  const std::vector<link_row> rows = {
      {"starts failed", "", true},
      {"a failure of a module never working changes nothing", "FFFFFFFF", true},
      {"one success restores it", "FFFFS", false},
      {"three failures leave it working", "SFFF", false},
      {"the fourth marks it failed", "SFFFF", true},
      {"further failures keep it failed", "SFFFFFFF", true},
      {"and a success restores it", "SFFFFFFFS", false},
      {"counted afresh after recovery", "SFFFFSFFF", false},
      {"glitches between successes never add up", "SFFFSFFFSFFFSF", false},
      {"single glitches for weeks", "SFSFSFSFSFSFSFSF", false},
      {"after a success three more may come", "SFFSFFF", false},
      {"the channel stop marks it failed", "SX", true},
      {"a success after the stop restores it", "SXS", false},
  };
  for (const link_row& row : rows) {
    fresh();
    tm_port* p = r->port();
    auto* m = r->part<test_ts>(p, {{"var_ok", "ok"}, {"slot", "1"}, {"tpm", "8"}});
    ASSERT_EQ(r->check_all(), "");
    for (const char* c = row.cycles; *c != '\0'; ++c) {
      if (*c == 'S') m->note_success();
      if (*c == 'F') m->note_failure();
      if (*c == 'X') m->mark_stopped();
    }
    EXPECT_EQ(m->failed(), row.failed) << row.what;
    EXPECT_EQ(m->is_ok(), !row.failed) << row.what;
  }
}

}  // namespace
