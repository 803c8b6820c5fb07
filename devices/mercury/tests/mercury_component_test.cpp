// The meter's elements against a signal buffer without its engine threads: the configuration
// errors, the parameter block the engines get, the state records, the values handed over by the
// destination operations (as the buffer's input lists hold them) and the kick, also while an
// engine keeps handing values over. The elements are read from attributes as the XML reader
// gives them and checked in tree order under a "port" over a fake channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_folder.h"
#include "devices/mercury/tm_mercury.h"
#include "foundation/xq_log.h"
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

// The meter's keys of a loadable configuration.
const attr_map k_meter_keys = {{"kp", "1"},      {"mbtin", "100"}, {"log_dp", "0"},
                               {"merpwdl", "1"}, {"merpwd", "123456"}, {"merprof", "48"},
                               {"merdt", "0"},   {"merdtp", "1"}};

struct mercury_component : tm_test::device_components {
  // A port over the fake channel and the meter under it with the validity signal var_ok; the
  // elements made before are dropped from the checks.
  tm_mercury* make_meter(const attr_map& changes = {}, const std::string& var_ok = "") {
    port = first_port({{"var_ok", fresh("PT")}, {"log_sz", "10"}});
    const std::string ok = var_ok.empty() ? fresh("LINK") : var_ok;
    sig(ok);
    meter = part<tm_mercury>(port, merged(merged(k_meter_keys, {{"var_ok", ok}}), changes));
    return meter;
  }
  tm_mercury_ti_reg* ti(int meri, const attr_map& more = {}, tm_ref* parent = nullptr) {
    return part<tm_mercury_ti_reg>(
        parent != nullptr ? parent : meter,
        merged({{"isig", fresh("TI")}, {"meri", std::to_string(meri)}}, more));
  }
  tm_mercury_prof* prof(int channel, tm_ref* parent = nullptr) {
    return part<tm_mercury_prof>(parent != nullptr ? parent : meter,
                                 {{"isig", fresh("PR")}, {"mercan", std::to_string(channel)}});
  }
  tm_mercury_en* en(int channel, int kind, int tariff) {
    return part<tm_mercury_en>(meter, {{"isig", fresh("EN")},
                                       {"mercan", std::to_string(channel)},
                                       {"mermas", std::to_string(kind)},
                                       {"mertar", std::to_string(tariff)}});
  }
  // The signal's current record as the calculation cycle would leave it.
  void set_current(tm_sig* s, double v, uint32_t status) {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    s->current = muDS{v, status, 0, k_t0};
  }
  static xqtm_mercury_record record(int64_t time, std::initializer_list<std::pair<int, double>> v) {
    xqtm_mercury_record r;
    r.time = time;
    for (const auto& p : v) {
      r.values[p.first] = p.second;
      r.fresh |= uint64_t{1} << p.first;
    }
    return r;
  }

  tm_port* port = nullptr;
  tm_mercury* meter = nullptr;
};

// ---- Configuration errors ----------------------------------------------------------------------

// One faulty meter or value element per row; `expected` is a part of the message ("" when the
// configuration must load).
TEST_F(mercury_component, configuration_errors) {
  struct check_case {
    const char* what;
    std::function<void()> build;
    std::string expected;
  };
  const std::vector<check_case> rows = {
      {"kp 254", [&] { make_meter({{"kp", "254"}}); }, "Параметр kp (kp) вне 0..253"},
      {"kp 253", [&] { make_meter({{"kp", "253"}}); }, ""},
      {"kp 0", [&] { make_meter({{"kp", "0"}}); }, ""},
      {"log_dp 4", [&] { make_meter({{"log_dp", "4"}}); }, "Параметр log_dp (log_dp) вне 0..3"},
      {"mbtin 2001", [&] { make_meter({{"mbtin", "2001"}}); },
       "Параметр mbtin (mbtin) вне 0..2000"},
      {"merpwdl missing", [&] { make_meter({{"merpwdl", ""}}); },
       "Параметр merpwdl (merpwdl) вне 1..2"},
      {"merpwdl 3", [&] { make_meter({{"merpwdl", "3"}}); }, "Параметр merpwdl (merpwdl) вне 1..2"},
      {"merprof 47", [&] { make_meter({{"merprof", "47"}}); },
       "Параметр merprof (merprof) вне 48..4080"},
      {"merprof 4081", [&] { make_meter({{"merprof", "4081"}}); },
       "Параметр merprof (merprof) вне 48..4080"},
      {"merdt 3", [&] { make_meter({{"merdt", "3"}}); }, "Параметр merdt (merdt) вне 0..2"},
      {"merdtp missing", [&] { make_meter({{"merdtp", ""}}); },
       "Параметр merdtp (merdtp) вне 1..98"},
      {"merdtp 99", [&] { make_meter({{"merdtp", "99"}}); }, "Параметр merdtp (merdtp) вне 1..98"},
      {"meri 51", [&] { make_meter(); ti(51); }, "Параметр meri (meri) вне 0..50"},
      {"meri -1", [&] { make_meter(); ti(-1); }, "Параметр meri (meri) вне 0..50"},
      {"meri 50", [&] { make_meter(); ti(50); }, ""},
      {"meri 12 twice", [&] { make_meter(); ti(12); ti(12); }, " MerTI 12 уже используется"},
      {"meri 12 twice, named", [&] { make_meter(); ti(12); ti(12, {{"nm", "Ua2"}}); },
       " Ua2 12 уже используется"},
      {"channel 2 twice", [&] { make_meter(); prof(2); prof(2); }, " MerProf 2 уже используется"},
      {"energy twice", [&] { make_meter(); en(1, 3, 4); en(1, 3, 4); },
       " MerEn (канал 1, тариф 4) уже используется"},
      {"energies differing in kind only", [&] { make_meter(); en(0, 0, 1); en(0, 1, 1); }, ""},
      {"tariff 5 of kind 1", [&] { make_meter(); en(0, 1, 5); }, ""},
      {"tariff 6 of kind 0", [&] { make_meter(); en(0, 0, 6); },
       "Параметр mertar (mertar) вне 0..5"},
      {"tariff 5 of kind 2", [&] { make_meter(); en(0, 2, 5); },
       "Параметр mertar (mertar) вне 0..4"},
      {"tariff 9 of kind 0 (not taken modulo 8)", [&] { make_meter(); en(0, 0, 9); },
       "Параметр mertar (mertar) вне 0..5"},
      {"kind 4", [&] { make_meter(); en(0, 4, 0); }, "Параметр mermas (mermas) вне 0..3"},
      {"energy channel 4", [&] { make_meter(); en(4, 0, 0); },
       "Параметр mercan (mercan) вне 0..3"},
      {"profile channel 5", [&] { make_meter(); prof(5); }, "Параметр mercan (mercan) вне 0..3"},
      {"value without its signal",
       [&] { make_meter(); part<tm_mercury_ti_reg>(meter, {{"meri", "1"}}); },
       "Не задан сигнал isig"},
      {"meter without a parent",
       [&] {
         parts.clear();
         part<tm_mercury>(nullptr, merged(k_meter_keys, {{"var_ok", fresh("LINK")}}));
       },
       "Нет родителя"},
      {"meter in a folder under the port",
       [&] {
         parts.clear();
         port = part<tm_port>(nullptr, {{"var_ok", fresh("PT")}, {"log_sz", "10"}});
         port->attach_canal(&canal);
         tm_folder* f = part<tm_folder>(port, attr_map{});
         part<tm_mercury>(f, merged(k_meter_keys, {{"var_ok", fresh("LINK")}}));
       },
       "Parent must be 'port'"},
      {"value under the port", [&] { make_meter(); ti(1, {}, port); },
       "Parent must be 'Mercury'"},
  };
  for (const check_case& r : rows) {
    SCOPED_TRACE(r.what);
    r.build();
    const std::string message = check_all();
    if (r.expected.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(r.expected), std::string::npos) << message;
      // The failing element is named with its path.
      bool named = false;
      for (const char* type : {"Mercury", "MerTI", "MerProf", "MerEn"})
        named = named || message.find(std::string("'") + type + "' (") != std::string::npos;
      EXPECT_TRUE(named) << message;
    }
  }
}

// A duplicate is raised on the meter with its name and path; the password appears in no message.
TEST_F(mercury_component, duplicate_raised_on_the_meter) {
  make_meter({{"merpwd", "SECRET"}}, "m1ok");
  ti(12);
  ti(12);
  const std::string e = check_all();
  EXPECT_EQ(e.rfind(" MerTI 12 уже используется : 'Mercury' (", 0), 0u) << e;
  EXPECT_NE(e.find("m1ok Mercury)"), std::string::npos) << e;
  EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;

  make_meter({{"merpwd", "SECRET"}, {"merdt", "7"}});
  const std::string range = check_all();
  EXPECT_NE(range.find("merdt"), std::string::npos) << range;
  EXPECT_EQ(range.find("SECRET"), std::string::npos) << range;
}

// ---- The parameter block ------------------------------------------------------------------------

TEST_F(mercury_component, parameter_block) {
  make_meter({{"kp", "17"}, {"mbtin", "250"}, {"log_dp", "3"}, {"merpwdl", "2"},
              {"merprof", "100"}, {"merdt", "2"}, {"merdtp", "98"}},
             "m1ok");
  ti(13);
  ti(50);
  ti(1);
  ti(14);
  prof(2);
  en(0, 2, 0);
  en(3, 0, 1);
  en(1, 0, 1);
  ASSERT_EQ(check_all(), "");
  const xqtm_mercury_param& p = meter->params();
  EXPECT_EQ(p.address, 17);
  EXPECT_EQ(p.ok, static_cast<xqKIT::xqtm_OK*>(meter));
  EXPECT_EQ(p.dump_level, 3);
  EXPECT_EQ(p.timeout_ms, 250);
  EXPECT_EQ(p.access_level, 2);
  EXPECT_EQ(p.clock_mode, 2);
  EXPECT_EQ(p.clock_period_ns, 98LL * 3600 * 1000000000LL);
  EXPECT_EQ(p.last_profile_ms, 0);
  EXPECT_EQ(p.profile_depth, 100);
  // One request per row: the voltages (13, 14) and the active powers (1); "dTime" has none.
  ASSERT_EQ(p.requests.size(), 2u);
  EXPECT_EQ(p.requests.begin()->first, 0x00);
  EXPECT_EQ(p.requests.rbegin()->first, 0x10);
  EXPECT_EQ(p.requests.rbegin()->second.length, 12);
  // "meri" -> place in the list of values.
  for (int m = 0; m < mercury::value_count; ++m) {
    const int want = m == 13 ? 0 : m == 50 ? 1 : m == 1 ? 2 : m == 14 ? 3 : 0xFF;
    EXPECT_EQ(p.meri_place[m], want) << m;
  }
  const uint8_t channels[4] = {0xFF, 0xFF, 0, 0xFF};
  EXPECT_EQ(std::memcmp(p.channel_place, channels, 4), 0);
  // kind << 6 | tariff << 3, one per pair, ascending: (0, 1) and (2, 0).
  EXPECT_EQ(p.energies, (std::set<uint8_t>{0x08, 0x80}));
  EXPECT_EQ(p.energy_count, 2);
  const uint8_t password[6] = {'1', '2', '3', '4', '5', '6'};
  EXPECT_EQ(std::memcmp(p.password, password, 6), 0);

  // The state records: value 0, time 0, invalid, linked, named and registered.
  const tm_dig& ua = meter->ti_list()[0]->dig();
  EXPECT_EQ(ua.ident, "_m1ok_Ub");
  EXPECT_EQ(ua.sig, meter->ti_list()[0]->sig());
  EXPECT_EQ(ua.current.status, 0x80u);
  EXPECT_EQ(ua.current.value, 0.0);
  EXPECT_EQ(ua.current.time, 0);
  EXPECT_EQ(meter->ti_list()[1]->dig().ident, "_m1ok_dTime");
  EXPECT_EQ(meter->prof_list()[0]->dig().ident, "_m1ok_Rp");
  EXPECT_EQ(meter->en_map().at(0x00 | 2 << 4 | 0 << 1)->dig().ident, "_m1ok_Ap_0_2");
  EXPECT_EQ(meter->en_map().at(3 << 6 | 0 << 4 | 1 << 1)->dig().ident, "_m1ok_Rm_1_0");
  for (const char* id : {"_m1ok_Ub", "_m1ok_dTime", "_m1ok_Rp", "_m1ok_Ap_0_2", "_m1ok_Rm_1_0"})
    EXPECT_EQ(buff.digs().count(id), 1u) << id;
  // The load-profile signal is flagged; the display names are a blank and the common name.
  EXPECT_TRUE(meter->prof_list()[0]->sig()->has_flag(0x8));
  EXPECT_FALSE(meter->ti_list()[0]->sig()->has_flag(0x8));
  EXPECT_EQ(meter->ti_list()[0]->display_name(), " MerTI");
  EXPECT_EQ(meter->as_mercury(), meter);
  EXPECT_EQ(meter->track_ok(false), 1);
  EXPECT_EQ(std::string(meter->type_name()), "Mercury");
}

TEST_F(mercury_component, profile_off_without_a_profile_value) {
  make_meter({{"merprof", "100"}});
  ti(12);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(meter->params().profile_depth, 0);
}

// The six password bytes: the text's first six bytes, or the number's six low-order bytes with
// the most significant first.
TEST_F(mercury_component, password_bytes) {
  struct pw_case {
    const char* merpwd;
    const char* merpwdf;
    uint8_t bytes[6];
  };
  const pw_case cases[] = {
      {"123456", "0", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
      {"12", "0", {0x31, 0x32, 0, 0, 0, 0}},
      {"1234567", "0", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
      {"", "0", {0, 0, 0, 0, 0, 0}},
      {"0x010101010101", "1", {1, 1, 1, 1, 1, 1}},
      {"123456", "1", {0x00, 0x00, 0x00, 0x01, 0xE2, 0x40}},
      {"0x1122334455667788", "1", {0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
  };
  for (const pw_case& c : cases) {
    SCOPED_TRACE(std::string(c.merpwd) + " / " + c.merpwdf);
    make_meter({{"merpwd", c.merpwd}, {"merpwdf", c.merpwdf}});
    ASSERT_EQ(check_all(), "");
    EXPECT_EQ(std::memcmp(meter->params().password, c.bytes, 6), 0);
  }
}

// ---- Values handed over --------------------------------------------------------------------------

// The instantaneous values: the first value makes a record valid; then equal values and values
// within the dead band are dropped; a place without a fresh value, or without a finite one, is
// not handed over.
TEST_F(mercury_component, instant_values) {
  make_meter();
  tm_mercury_ti_reg* ua = ti(12);
  tm_mercury_ti_reg* ub = ti(13, {{"iif", "0.5"}});
  ASSERT_EQ(check_all(), "");
  // "meri" 12 is place 0, 13 place 1.
  meter->put_instant(record(k_t0 + 1, {{0, 230.0}, {1, 229.0}}));
  tm_upd_list in = input();
  tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(in.front().sig, ua->sig());
  EXPECT_EQ(in.front().val.value, 230.0);
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(in.front().val.time, k_t0 + 1);
  EXPECT_EQ(st.front().dig, &ua->dig());
  EXPECT_EQ(st.back().val.value, 229.0);

  struct step {
    double a, b;
    bool a_taken, b_taken;
  };
  const step steps[] = {
      {230.0, 229.0, false, false},  // unchanged
      {230.1, 229.4, true, false},   // no dead band for a; b within 0.5
      {230.1, 229.5, false, true},   // b 0.5 away: not within the band
      {230.1, 228.0, false, true},
  };
  int64_t t = k_t0 + 2;
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.a) + " " + std::to_string(s.b));
    meter->put_instant(record(t, {{0, s.a}, {1, s.b}}));
    const tm_upd_list got = input();
    state_input();
    size_t want = (s.a_taken ? 1 : 0) + (s.b_taken ? 1 : 0);
    ASSERT_EQ(got.size(), want);
    if (s.a_taken) {
      EXPECT_EQ(got.front().val.value, s.a);
    }
    if (s.b_taken) {
      EXPECT_EQ(got.back().val.value, s.b);
    }
    ++t;
  }
  EXPECT_EQ(meter->dig_value(ub->dig()).value, 228.0);
  EXPECT_EQ(meter->dig_value(ub->dig()).time, t - 1);

  // A place without a fresh value keeps its record; nothing is handed over for it.
  xqtm_mercury_record stale = record(t, {{1, 100.0}});
  stale.values[0] = 0.0;
  meter->put_instant(stale);
  const tm_upd_list only_b = input();
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_EQ(only_b.front().sig, ub->sig());
  EXPECT_EQ(meter->dig_value(ua->dig()).value, 230.1);
  state_input();

  // Neither an infinity nor a NaN reaches a signal.
  meter->put_instant(record(t + 1, {{0, std::numeric_limits<double>::infinity()},
                                    {1, std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(state_input().empty());
  EXPECT_EQ(meter->dig_value(ua->dig()).value, 230.1);
}

// Load-profile values: every record is handed over, with the record's time and status 0x100
// from the first value on; a channel's value sits at its place in the list.
TEST_F(mercury_component, profile_values) {
  make_meter();
  tm_mercury_prof* rp = prof(2);
  tm_mercury_prof* ap = prof(0);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(meter->params().channel_place[2], 0);
  EXPECT_EQ(meter->params().channel_place[0], 1);
  for (int round = 0; round < 2; ++round) {
    meter->put_profile(record(k_t0 - 1800000, {{0, 1.5}, {1, 2.5}}));
    const tm_upd_list in = input();
    ASSERT_EQ(in.size(), 2u) << round;
    EXPECT_EQ(in.front().sig, rp->sig());
    EXPECT_EQ(in.front().val.value, 1.5);
    EXPECT_EQ(in.front().val.status, 0x100u);
    EXPECT_EQ(in.front().val.time, k_t0 - 1800000);
    EXPECT_EQ(in.back().sig, ap->sig());
    EXPECT_EQ(in.back().val.value, 2.5);
    EXPECT_EQ(state_input().size(), 2u);
  }
  // A record without a value for a channel leaves that channel out.
  meter->put_profile(record(k_t0, {{1, 3.0}}));
  const tm_upd_list in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, ap->sig());
}

// Energies: the record's kind and tariff select the elements, places 0..3 are the channels.
TEST_F(mercury_component, energies) {
  make_meter();
  tm_mercury_en* ap_day = en(0, 1, 2);
  tm_mercury_en* rp_day = en(2, 1, 2);
  tm_mercury_en* ap_month = en(0, 0, 2);
  ASSERT_EQ(check_all(), "");
  xqtm_mercury_record r = record(k_t0 - 86400000, {{0, 10.5}, {1, 0.0}, {2, 3.25}, {3, 1.0}});
  r.kind = 1;
  r.tariff = 2;
  meter->put_energy(r);
  const tm_upd_list in = input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.front().sig, ap_day->sig());
  EXPECT_EQ(in.front().val.value, 10.5);
  EXPECT_EQ(in.front().val.status, 0x100u);
  EXPECT_EQ(in.front().val.time, k_t0 - 86400000);
  EXPECT_EQ(in.back().sig, rp_day->sig());
  EXPECT_EQ(in.back().val.value, 3.25);
  EXPECT_EQ(meter->dig_value(ap_month->dig()).status, 0x80u);
  state_input();
  // Another tariff of the same kind: nobody's.
  r.tariff = 3;
  meter->put_energy(r);
  EXPECT_TRUE(input().empty());
}

// The factory's engine works for this meter: its first request is the test of address 1
// written into the send area, and its end reports the meter's link down.
TEST_F(mercury_component, engine_from_the_factory) {
  make_meter();
  ti(12);
  ASSERT_EQ(check_all(), "");
  meter->set_ok(true);
  ASSERT_TRUE(meter->is_ok());
  std::unique_ptr<xqKIT::xq_buf_parser> engine(meter->create_parser(&canal, "/dev/null"));
  ASSERT_NE(engine, nullptr);
  engine->process(0);
  ASSERT_EQ(engine->send_len(), 4);
  const uint8_t test[4] = {0x01, 0x00, 0x00, 0x20};
  EXPECT_EQ(std::memcmp(engine->send_buf(), test, 4), 0);
  engine.reset();
  EXPECT_FALSE(meter->is_ok());
}

TEST_F(mercury_component, archive_stamp) {
  make_meter();
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(meter->archive_stamp(), 0);
  buff.archive_clean_stamp = k_t0 + 5;
  EXPECT_EQ(meter->archive_stamp(), k_t0 + 5);
}

// ---- The kick ---------------------------------------------------------------------------------------

// Every instantaneous value whose signal is valid is marked invalid with the time now and its
// value unchanged, in one hand-over; profile values and energies are left alone; a stopping
// buffer is not touched.
TEST_F(mercury_component, kick_marks_the_instant_values_invalid) {
  make_meter();
  tm_mercury_ti_reg* ua = ti(12);
  tm_mercury_ti_reg* ub = ti(13);
  tm_mercury_ti_reg* uc = ti(14);
  prof(0);
  en(0, 1, 0);
  ASSERT_EQ(check_all(), "");
  meter->put_instant(record(k_t0, {{0, 230.0}, {1, 231.0}, {2, 232.0}}));
  input();
  state_input();
  set_current(ua->sig(), 230.0, 0);
  set_current(ub->sig(), 231.0, 0x80);  // invalid already
  set_current(uc->sig(), 232.0, 0);

  buff.set_stopping(true);
  meter->kick();
  EXPECT_TRUE(input().empty());
  buff.set_stopping(false);

  clock.set_ms(k_t0 + 60000);
  meter->kick();
  const tm_upd_list in = input();
  const tm_dig_list st = state_input();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(in.front().sig, ua->sig());
  EXPECT_EQ(in.front().val.value, 230.0);
  EXPECT_EQ(in.front().val.status, 0x80u);
  EXPECT_EQ(in.front().val.time, k_t0 + 60000);
  EXPECT_EQ(in.back().sig, uc->sig());
  EXPECT_EQ(st.front().dig, &ua->dig());
  EXPECT_EQ(meter->dig_value(ub->dig()).status, 0u);

  // The next value, even an equal one, makes the record valid again.
  meter->put_instant(record(k_t0 + 61000, {{0, 230.0}}));
  const tm_upd_list back = input();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().val.status, 0u);
  EXPECT_EQ(back.front().val.value, 230.0);
}

// The kick on the calculation thread while an engine hands values over on its channel thread.
// The buffer must receive the updates of each record in the order the record changed: a kick's
// update carries the value of the update before it, the values' times only grow, and the last
// update is the record as it stands. An invalidation overtaken by the value after it would
// leave the signal invalid while the record says valid, and equal values would never repair
// it. (Run under TSan for the records themselves.)
TEST_F(mercury_component, kick_against_concurrent_values) {
  make_meter();
  std::vector<tm_mercury_ti_reg*> values;
  for (int m = 12; m <= 17; ++m) values.push_back(ti(m));
  ASSERT_EQ(check_all(), "");
  for (tm_mercury_ti_reg* v : values) set_current(v->sig(), 0.0, 0);
  clock.set_ms(k_t0 - 1);  // the kicks' time, before every value's

  // Per record and per signal, the updates in the order the buffer received them.
  std::map<const void*, std::vector<muDS>> by_dig, by_sig;
  auto collect = [&] {
    for (const tm_dig_update& u : state_input()) by_dig[u.dig].push_back(u.val);
    for (const tUPD& u : input()) by_sig[u.sig].push_back(u.val);
  };
  std::thread channel([&] {
    for (int i = 0; i < 20000; ++i) {
      xqtm_mercury_record r;
      r.time = k_t0 + i;
      for (int p = 0; p < 6; ++p) {
        r.values[p] = 200.0 + (i % 3);
        r.fresh |= uint64_t{1} << p;
      }
      meter->put_instant(r);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    meter->kick();
    if (i % 500 == 0) collect();
  }
  channel.join();
  collect();

  auto in_order = [](const std::vector<muDS>& seq) {
    int64_t last_value_time = 0;
    for (size_t k = 0; k < seq.size(); ++k) {
      const muDS& u = seq[k];
      if (u.status == 0x80) {
        // A kick: the value of the update before it (0 before the first value).
        const double before = k == 0 ? 0.0 : seq[k - 1].value;
        if (u.value != before) return "a kick carries " + std::to_string(u.value) +
                                      " after " + std::to_string(before) + " at " +
                                      std::to_string(k);
      } else {
        if (u.time <= last_value_time) return "a value older than the one before at " +
                                              std::to_string(k);
        last_value_time = u.time;
      }
    }
    return std::string();
  };
  for (tm_mercury_ti_reg* v : values) {
    const std::vector<muDS>& states = by_dig[&v->dig()];
    const std::vector<muDS>& sigs_seen = by_sig[v->sig()];
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(in_order(states), "");
    EXPECT_EQ(in_order(sigs_seen), "");
    const muDS now = meter->dig_value(v->dig());
    EXPECT_EQ(states.back().value, now.value);
    EXPECT_EQ(states.back().status, now.status);
    EXPECT_EQ(states.back().time, now.time);
  }
}

}  // namespace
