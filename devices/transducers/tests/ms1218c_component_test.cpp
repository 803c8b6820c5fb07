// The MS1218C unit against a signal buffer without its engine threads: the configuration errors,
// the parameter block and the sensors' state records, the temperatures handed over by
// put_values (as the buffer's input lists hold them), the engine the factory makes driven
// through one identification, count and temperature exchange (frames written out by hand: 0x05
// 0x64, one block of 14 data bytes, its CRC low byte first in requests and high byte first in
// answers), the start, and the kick, also while the channel thread keeps handing values over.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_folder.h"
#include "devices/transducers/tm_ms1218c.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "testkit/device_components.h"
#include "testkit/hex.h"

namespace {

using attr_map = std::map<std::string, std::string>;
using tm_test::hex;
using tm_test::to_hex;

constexpr int64_t k_t0 = 1700000000000;

attr_map merged(attr_map a, const attr_map& changes) {
  for (const auto& kv : changes) a[kv.first] = kv.second;
  return a;
}

const attr_map k_keys = {{"kp", "3"}, {"mbtin", "100"}, {"log_dp", "3"}};

// Unit 3: identification, sensor count and temperature requests, and the answers: "МС1218Ц",
// two sensors, sensor 0 = 0x0190 / 16 = 25.00 and sensor 1 = -16 / 16 = -1.00, both valid.
const char* const k_identify = "05 64 00 00 00 03 08 00 00 00 00 00 00 00 00 00 C6 AE";
const char* const k_identity = "05 64 0E 00 00 03 12 18 02 05 00 00 00 07 01 02 8B 5B";
const char* const k_count = "05 64 00 00 00 03 88 00 00 00 00 00 00 00 00 00 51 EF";
const char* const k_two = "05 64 0E 00 00 03 02 00 00 00 00 00 00 00 00 00 7B 26";
const char* const k_temps = "05 64 00 00 00 03 89 01 00 00 00 00 00 00 00 00 4D 28";
const char* const k_temps_answer = "05 64 0E 00 00 03 90 01 F0 FF 03 00 00 00 00 00 FE D4";

struct ms1218c_component : tm_test::device_components {
  tm_ms1218c* make_unit(const attr_map& changes = {}, const std::string& var_ok = "") {
    port = first_port({{"var_ok", fresh("PT")}, {"log_sz", "10"}});
    const std::string ok = var_ok.empty() ? fresh("LINK") : var_ok;
    sig(ok);
    unit = part<tm_ms1218c>(port, merged(merged(k_keys, {{"var_ok", ok}}), changes));
    return unit;
  }
  tm_ms1218c_ti_reg* sensor(int inum, const attr_map& more = {}, tm_ref* parent = nullptr) {
    return part<tm_ms1218c_ti_reg>(
        parent != nullptr ? parent : unit,
        merged({{"isig", fresh("T")}, {"inum", std::to_string(inum)}}, more));
  }
  void set_current(tm_sig* s, double v, uint32_t status) {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    s->current = muDS{v, status, 0, k_t0};
  }
  static xqtm_ms1218c_record record(int64_t time, uint32_t changed, uint32_t valid,
                                    std::initializer_list<std::pair<int, double>> v) {
    xqtm_ms1218c_record r;
    r.changed = changed;
    r.valid = valid;
    r.time = time;
    for (const auto& p : v) r.values[p.first] = p.second;
    return r;
  }
  // The update of the signal in the list; null when none.
  static const tUPD* update_of(const tm_upd_list& in, const tm_sig* s) {
    const tUPD* found = nullptr;
    for (const tUPD& u : in) {
      if (u.sig == s) found = &u;
    }
    return found;
  }
  bool subscribed() {
    tm_lock_guard g(buff.news_mutex(), tm_lock::news);
    return buff.news_list_locked(unit) != nullptr;
  }

  tm_port* port = nullptr;
  tm_ms1218c* unit = nullptr;
};

// ---- Configuration ------------------------------------------------------------------------------

TEST_F(ms1218c_component, configuration_errors) {
  struct check_case {
    const char* what;
    std::function<void()> build;
    std::string expected;
    const char* raised_on;
  };
  const std::vector<check_case> rows = {
      {"kp 0", [&] { make_unit({{"kp", "0"}}); }, "Параметр kp (kp) вне 1..65535", "MS1218C"},
      {"kp 65536", [&] { make_unit({{"kp", "65536"}}); }, "Параметр kp (kp) вне 1..65535",
       "MS1218C"},
      {"kp 65535", [&] { make_unit({{"kp", "65535"}}); sensor(0); }, "", ""},
      {"log_dp 4", [&] { make_unit({{"log_dp", "4"}}); }, "Параметр log_dp (log_dp) вне 0..3",
       "MS1218C"},
      {"mbtin 2001", [&] { make_unit({{"mbtin", "2001"}}); },
       "Параметр mbtin (mbtin) вне 0..2000", "MS1218C"},
      {"inum 8", [&] { make_unit(); sensor(8); }, "Параметр inum (inum) вне 0..7", "MS1218CRegT"},
      {"inum -1", [&] { make_unit(); sensor(-1); }, "Параметр inum (inum) вне 0..7",
       "MS1218CRegT"},
      {"inum 3 twice", [&] { make_unit(); sensor(3); sensor(3); }, "регистр 3 уже используется",
       "MS1218C"},
      {"sensor without its signal",
       [&] { make_unit(); part<tm_ms1218c_ti_reg>(unit, {{"inum", "1"}}); },
       "Не задан сигнал isig", "MS1218CRegT"},
      {"sensor under the port", [&] { make_unit(); sensor(1, {}, port); },
       "Parent must be 'MS1218C'", "MS1218CRegT"},
      {"sensor in a folder of the unit",
       [&] {
         make_unit();
         tm_folder* f = part<tm_folder>(unit, attr_map{});
         sensor(1, {}, f);
       },
       "", ""},
      {"unit without a parent",
       [&] {
         parts.clear();
         part<tm_ms1218c>(nullptr, merged(k_keys, {{"var_ok", fresh("LINK")}}));
       },
       "Нет родителя", "MS1218C"},
      {"unit in a folder under the port",
       [&] {
         parts.clear();
         port = part<tm_port>(nullptr, {{"var_ok", fresh("PT")}, {"log_sz", "10"}});
         port->attach_canal(&canal);
         tm_folder* f = part<tm_folder>(port, attr_map{});
         part<tm_ms1218c>(f, merged(k_keys, {{"var_ok", fresh("LINK")}}));
       },
       "Parent must be 'port'", "MS1218C"},
  };
  for (const check_case& r : rows) {
    SCOPED_TRACE(r.what);
    r.build();
    const std::string message = check_all();
    if (r.expected.empty()) {
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_NE(message.find(r.expected), std::string::npos) << message;
    EXPECT_NE(message.find(std::string(" : '") + r.raised_on + "' ("), std::string::npos)
        << message;
  }
}

// The parameter block, the sensor mask, the state records and the port's areas.
TEST_F(ms1218c_component, parameter_block_and_records) {
  make_unit({{"kp", "4660"}, {"mbtin", "250"}, {"log_dp", "2"}}, "ok1");
  tm_ms1218c_ti_reg* s5 = sensor(5, {{"iif", "-0.25"}});
  tm_ms1218c_ti_reg* s0 = sensor(0);
  ASSERT_EQ(check_all(), "");
  const xqtm_ms1218c_param& p = unit->params();
  EXPECT_EQ(p.address, 4660);
  EXPECT_EQ(p.ok, static_cast<xqKIT::xqtm_OK*>(unit));
  EXPECT_EQ(p.log, port->log());
  EXPECT_EQ(p.dump_level, 2);
  EXPECT_EQ(p.timeout_ms, 250);
  EXPECT_EQ(p.sensor_mask, 0x21u);
  EXPECT_GE(port->work_buffer1_size(), 256);
  EXPECT_GE(port->work_buffer2_size(), 256);
  EXPECT_EQ(unit->sensor(5), s5);
  EXPECT_EQ(unit->sensor(0), s0);
  EXPECT_EQ(unit->sensor(1), nullptr);
  EXPECT_EQ(s5->dead_band(), 0.25);
  EXPECT_EQ(s5->dig().ident, "_ok1_5");
  EXPECT_EQ(s0->dig().ident, "_ok1_0");
  EXPECT_EQ(s5->dig().sig, s5->sig());
  const muDS v = unit->dig_value(s5->dig());
  EXPECT_EQ(v.value, 0.0);
  EXPECT_EQ(v.status, 0x80u);
  EXPECT_EQ(v.time, 0);
  EXPECT_EQ(buff.digs().count("_ok1_5"), 1u);
  EXPECT_EQ(s5->display_name(), "5 MS1218CRegT");
  EXPECT_EQ(unit->as_ms1218c(), unit);
  EXPECT_EQ(unit->track_ok(false), 1);
  EXPECT_EQ(std::string(unit->type_name()), "MS1218C");
  EXPECT_NE(unit->as_started(), nullptr);
}

// ---- Values handed over -------------------------------------------------------------------------

// Changed sensors with a register: status 0 when valid, 0x80 when not; equal valid values and
// valid values within the dead band are dropped; flags are cleared as they are taken.
TEST_F(ms1218c_component, put_values) {
  make_unit();
  tm_ms1218c_ti_reg* s0 = sensor(0);
  tm_ms1218c_ti_reg* s1 = sensor(1, {{"iif", "0.5"}});
  ASSERT_EQ(check_all(), "");
  // Sensor 2 has no register: its flag is cleared, nothing handed over.
  xqtm_ms1218c_record r = record(k_t0 + 1, 0x7, 0x3, {{0, 25.0}, {1, -1.0}, {2, 7.0}});
  unit->put_values(r);
  EXPECT_EQ(r.changed, 0u);
  tm_upd_list in = input();
  tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(in.front().sig, s0->sig());
  EXPECT_EQ(in.front().val.value, 25.0);
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(in.front().val.time, k_t0 + 1);
  EXPECT_EQ(in.back().sig, s1->sig());
  EXPECT_EQ(in.back().val.value, -1.0);
  EXPECT_EQ(st.front().dig, &s0->dig());

  struct step {
    double a, b;
    uint32_t changed, valid;
    bool a_taken, b_taken;
    uint32_t b_status;
  };
  const step steps[] = {
      {25.0, -1.0, 0x3, 0x3, false, false, 0},    // unchanged
      {25.1, -0.6, 0x3, 0x3, true, false, 0},     // a has no band; b within 0.5
      {25.1, -0.5, 0x2, 0x3, false, true, 0},     // b 0.5 away: taken
      {25.1, -0.5, 0x2, 0x1, false, true, 0x80},  // b invalid: handed over with 0x80
      {25.1, -0.5, 0x2, 0x3, false, true, 0},     // valid again, the same value
      {99.0, 99.0, 0x0, 0x3, false, false, 0},    // nothing flagged
  };
  int64_t t = k_t0 + 2;
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.a) + " " + std::to_string(s.b) + " " + std::to_string(s.valid));
    xqtm_ms1218c_record x = record(t, s.changed, s.valid, {{0, s.a}, {1, s.b}});
    unit->put_values(x);
    const tm_upd_list got = input();
    state_input();
    const tUPD* ua = update_of(got, s0->sig());
    const tUPD* ub = update_of(got, s1->sig());
    EXPECT_EQ(ua != nullptr, s.a_taken);
    ASSERT_EQ(ub != nullptr, s.b_taken);
    if (ub != nullptr) {
      EXPECT_EQ(ub->val.value, s.b);
      EXPECT_EQ(ub->val.status, s.b_status);
      EXPECT_EQ(ub->val.time, t);
    }
    ++t;
  }
}

// A sensor the unit reports invalid, delivered with value 0 after a link failure, reaches its
// signal with status 0x80 even when the record holds 0 with status 0.
TEST_F(ms1218c_component, invalid_zero_after_valid_zero) {
  make_unit();
  tm_ms1218c_ti_reg* s1 = sensor(1);
  ASSERT_EQ(check_all(), "");
  xqtm_ms1218c_record r = record(k_t0, 0x2, 0x2, {{1, 0.0}});
  unit->put_values(r);
  ASSERT_EQ(input().size(), 1u);
  r = record(k_t0 + 1, 0xFF, 0x0, {});
  unit->put_values(r);
  const tm_upd_list in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, s1->sig());
  EXPECT_EQ(in.front().val.value, 0.0);
  EXPECT_EQ(in.front().val.status, 0x80u);
}

// The factory's engine for unit 3: created, it reports the link down and subscribes the unit;
// identification, count and one temperature exchange hand 25.00 and -1.00 over, valid; its end
// unsubscribes the unit and reports the link down.
TEST_F(ms1218c_component, engine_from_the_factory) {
  make_unit();
  tm_ms1218c_ti_reg* s0 = sensor(0);
  tm_ms1218c_ti_reg* s1 = sensor(1);
  ASSERT_EQ(check_all(), "");
  EXPECT_FALSE(subscribed());
  std::unique_ptr<xqKIT::xq_buf_parser> engine(unit->create_parser(&canal, "/dev/null"));
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(subscribed());
  EXPECT_FALSE(unit->is_ok());
  clock.set_ms(k_t0 + 7);
  const std::pair<const char*, const char*> exchanges[] = {
      {k_identify, k_identity}, {k_count, k_two}, {k_temps, k_temps_answer}};
  for (const auto& x : exchanges) {
    SCOPED_TRACE(x.first);
    EXPECT_EQ(engine->process(0), -1);
    ASSERT_EQ(engine->send_len(), 18);
    EXPECT_EQ(to_hex(engine->send_buf(), 18), x.first);
    engine->sent();
    const std::vector<uint8_t> a = hex(x.second);
    ASSERT_GE(engine->recv_space(), static_cast<int>(a.size()));
    std::memcpy(engine->recv_buf(), a.data(), a.size());
    EXPECT_EQ(engine->process(static_cast<int>(a.size())), -2);
  }
  EXPECT_TRUE(unit->is_ok());
  const tm_upd_list in = input();
  const tUPD* u0 = update_of(in, s0->sig());
  const tUPD* u1 = update_of(in, s1->sig());
  ASSERT_NE(u0, nullptr);
  ASSERT_NE(u1, nullptr);
  EXPECT_EQ(u0->val.value, 25.0);
  EXPECT_EQ(u0->val.status, 0u);
  EXPECT_EQ(u0->val.time, k_t0 + 7);
  EXPECT_EQ(u1->val.value, -1.0);
  EXPECT_EQ(u1->val.status, 0u);
  engine.reset();
  EXPECT_FALSE(subscribed());
  EXPECT_FALSE(unit->is_ok());
}

// The start of the buffer's components: the validity 0, nobody told.
TEST_F(ms1218c_component, start_resets_the_validity_quietly) {
  make_unit();
  sensor(0);
  ASSERT_EQ(check_all(), "");
  unit->set_ok(true);
  input();
  state_input();
  unit->as_started()->start();
  EXPECT_FALSE(unit->is_ok());
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(state_input().empty());
  unit->as_started()->stop();
  EXPECT_FALSE(unit->is_ok());
}

// ---- The kick -----------------------------------------------------------------------------------

// Every sensor whose signal is valid is marked invalid with the time now and its value unchanged,
// in one hand-over; a stopping buffer is not touched; the next valid value, even an equal one,
// makes the record valid again.
TEST_F(ms1218c_component, kick_marks_the_sensors_invalid) {
  make_unit();
  tm_ms1218c_ti_reg* s0 = sensor(0);
  tm_ms1218c_ti_reg* s1 = sensor(1);
  tm_ms1218c_ti_reg* s2 = sensor(2);
  ASSERT_EQ(check_all(), "");
  xqtm_ms1218c_record r = record(k_t0, 0x7, 0x7, {{0, 20.0}, {1, 21.0}, {2, 22.0}});
  unit->put_values(r);
  input();
  state_input();
  set_current(s0->sig(), 20.0, 0);
  set_current(s1->sig(), 21.0, 0x80);  // invalid already
  set_current(s2->sig(), 22.0, 0);

  buff.set_stopping(true);
  unit->kick();
  EXPECT_TRUE(input().empty());
  buff.set_stopping(false);

  clock.set_ms(k_t0 + 60000);
  unit->kick();
  const tm_upd_list in = input();
  const tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(in.front().sig, s0->sig());
  EXPECT_EQ(in.front().val.value, 20.0);
  EXPECT_EQ(in.front().val.status, 0x80u);
  EXPECT_EQ(in.front().val.time, k_t0 + 60000);
  EXPECT_EQ(in.back().sig, s2->sig());
  EXPECT_EQ(unit->dig_value(s1->dig()).status, 0u);

  r = record(k_t0 + 61000, 0x1, 0x7, {{0, 20.0}});
  unit->put_values(r);
  const tm_upd_list back = input();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().val.status, 0u);
  EXPECT_EQ(back.front().val.value, 20.0);
}

// The kick on the calculation thread while the channel thread hands values over: each record's
// updates reach the buffer in the order the record changed (a kick's update carries the value of
// the update before it; values' times only grow), and the last is the record as it stands.
// (Run under TSan for the records themselves.)
TEST_F(ms1218c_component, kick_against_concurrent_values) {
  make_unit();
  std::vector<tm_ms1218c_ti_reg*> sensors;
  for (int i = 0; i < 8; ++i) sensors.push_back(sensor(i));
  ASSERT_EQ(check_all(), "");
  for (tm_ms1218c_ti_reg* s : sensors) set_current(s->sig(), 0.0, 0);
  clock.set_ms(k_t0 - 1);

  std::map<const void*, std::vector<muDS>> by_dig;
  auto collect = [&] {
    for (const tm_dig_update& u : state_input()) by_dig[u.dig].push_back(u.val);
    input();
  };
  std::thread channel([&] {
    for (int i = 0; i < 20000; ++i) {
      xqtm_ms1218c_record r;
      r.changed = 0xFF;
      r.valid = 0xFF;
      r.time = k_t0 + i;
      for (double& v : r.values) v = 20.0 + (i % 3);
      unit->put_values(r);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    unit->kick();
    if (i % 500 == 0) collect();
  }
  channel.join();
  collect();
  for (tm_ms1218c_ti_reg* s : sensors) {
    const std::vector<muDS>& seq = by_dig[&s->dig()];
    ASSERT_FALSE(seq.empty());
    int64_t last_value_time = 0;
    for (size_t k = 0; k < seq.size(); ++k) {
      if (seq[k].status == 0x80) {
        const double before = k == 0 ? 0.0 : seq[k - 1].value;
        ASSERT_EQ(seq[k].value, before) << k;
      } else {
        ASSERT_GT(seq[k].time, last_value_time) << k;
        last_value_time = seq[k].time;
      }
    }
    const muDS now = unit->dig_value(s->dig());
    EXPECT_EQ(seq.back().value, now.value);
    EXPECT_EQ(seq.back().status, now.status);
    EXPECT_EQ(seq.back().time, now.time);
  }
}

}  // namespace
