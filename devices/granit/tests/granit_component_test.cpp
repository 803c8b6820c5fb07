// The station's elements against a signal buffer without its engine threads: the configuration
// errors, the state objects, the value thread's writes into the images (news handed on as the
// calculation cycle would) and the commands' updates. The elements are read from attributes as
// the XML reader gives them and checked in tree order under a "port" over a fake channel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channels/tm_port.h"
#include "devices/granit/tm_granit.h"
#include "foundation/xq_log.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "testkit/device_components.h"
#include "testkit/hex.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

using attr_map = std::map<std::string, std::string>;

struct granit_component : tm_test::device_components {
  ~granit_component() override {
    if (station != nullptr) station->stop();
    if (started) buff.thread_group().wait(0, 30000);
  }

  // A port over the fake channel and the station "LINK" (a fresh name after the first) with
  // station address 1 under it; the elements made before are dropped from the checks.
  void make_station(const attr_map& more = {}) {
    const std::string n = stations == 0 ? "" : std::to_string(stations);
    ++stations;
    sig("PORT" + n);
    sig("LINK" + n);
    port = first_port({{"var_ok", "PORT" + n}, {"log_sz", "10"}});
    attr_map a = {{"var_ok", "LINK" + n}, {"kp", "1"}, {"log_sz", "100"}};
    for (const auto& kv : more) a[kv.first] = kv.second;
    station = part<tm_granit>(port, a);
  }
  tm_ref* group(const char* tp, const attr_map& attrs) {
    if (std::string(tp) == "GranitTSs") return part<tm_granit_TSs>(station, attrs);
    if (std::string(tp) == "GranitTIs") return part<tm_granit_TIs>(station, attrs);
    return part<tm_granit_TUs>(station, attrs);
  }
  void item(tm_ref* group, const char* tp, const std::string& signal, const attr_map& more = {}) {
    sig(signal);
    attr_map a = {{"sig", signal}};
    for (const auto& kv : more) a[kv.first] = kv.second;
    if (std::string(tp) == "GranitTS") part<tm_granit_ts>(group, a);
    else if (std::string(tp) == "GranitTI") part<tm_granit_ti>(group, a);
    else part<tm_granit_tu>(group, a);
  }
  void start() {
    started = true;
    station->start();
  }
  // A change of the signal as the calculation cycle hands it on.
  void change(const std::string& name, double value) {
    tm_sig* s = sig(name);
    tm_upd_list list;
    {
      tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
      s->current = muDS{value, 0, 0, 1700000000000};
      push_update(list, s, s->current);
    }
    buff.deliver_news(list);
  }
  // A copy of the image of afb, taken under the station's mutex.
  std::vector<uint8_t> image(int afb, size_t n) {
    xqKIT::xq_mutex_guard g(station->mutex());
    const uint8_t* p = station->images().image(afb);
    return p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  double state_value(uint32_t key) {
    xqKIT::xq_mutex_guard g(station->mutex());
    const tm_dig* d = station->value_state(key);
    return d != nullptr ? d->current.value : -1.0;
  }

  tm_port* port = nullptr;
  tm_granit* station = nullptr;
  bool started = false;
  int stations = 0;
};

// ---- Configuration errors ----------------------------------------------------------------------

TEST_F(granit_component, block_twice) {
  make_station();
  group("GranitTSs", {{"grafb", "1"}});
  group("GranitTIs", {{"grafb", "1"}});
  const std::string e = check_all();
  EXPECT_NE(e.find("АФБ 1 уже есть"), std::string::npos) << e;
  EXPECT_NE(e.find("'Granit'"), std::string::npos) << e;  // raised on the station
}

TEST_F(granit_component, full_blocks) {
  struct full_case {
    const char* group;
    const char* item;
    const char* grex;
    int limit;
  };
  const full_case cases[] = {{"GranitTIs", "GranitTI", "0", 32},
                             {"GranitTIs", "GranitTI", "1", 32},
                             {"GranitTSs", "GranitTS", "0", 64}};
  for (const full_case& c : cases) {
    SCOPED_TRACE(c.item);
    make_station();
    attr_map g = {{"grafb", "7"}};
    if (std::string(c.group) == "GranitTIs") g["grex"] = c.grex;
    tm_ref* grp = group(c.group, g);
    for (int i = 0; i <= c.limit; ++i) item(grp, c.item, std::string(c.item) + c.grex + std::to_string(i));
    const std::string e = check_all();
    EXPECT_NE(e.find("Для АФБ 7 максимальное количество регистров " + std::to_string(c.limit)),
              std::string::npos)
        << e;
  }
}

TEST_F(granit_component, command_twice) {
  make_station();
  tm_ref* a = group("GranitTUs", {{"grafb", "2"}, {"grblok", "1"}, {"grgr", "3"}});
  item(a, "GranitTU", "U1");
  tm_ref* b = group("GranitTUs", {{"grafb", "4"}, {"grblok", "1"}, {"grgr", "3"}});
  item(b, "GranitTU", "U2");
  const std::string e = check_all();
  EXPECT_NE(e.find("ТУ (блок 1, группа 3, объект 1) уже есть"), std::string::npos) << e;
}

TEST_F(granit_component, ranges_and_parents) {
  struct range_case {
    attr_map station;
    const char* key;
  };
  const range_case cases[] = {{{{"kp", "0"}}, "kp"},        {{{"kp", "129"}}, "kp"},
                              {{{"log", "3"}}, "log"},      {{{"log_sz", "0"}}, "log_sz"},
                              {{{"log_dd", "4"}}, "log_dd"}};
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.key);
    make_station(c.station);
    const std::string e = check_all();
    EXPECT_NE(e.find(std::string("(") + c.key), std::string::npos) << e;
  }
  // A station that is not under a port.
  parts.clear();
  sig("LINKX");
  part<tm_granit>(nullptr, {{"var_ok", "LINKX"}, {"kp", "1"}, {"log_sz", "100"}});
  const std::string e = check_all();
  EXPECT_NE(e.find("Нет родителя"), std::string::npos) << e;
}

// The groups' and items' own checks: ranges of their keys and the elements they must sit under.
// Each case builds a fresh station with one faulty element; `needle` is a part of the error text
// (the key for a range, the parent type wanted for a misplaced element).
TEST_F(granit_component, group_and_item_checks) {
  struct tree_case {
    const char* name;
    std::function<void()> build;
    const char* needle;
  };
  const tree_case cases[] = {
      {"grafb 16", [&] { group("GranitTSs", {{"grafb", "16"}}); }, "(grafb"},
      {"grafb -1", [&] { group("GranitTIs", {{"grafb", "-1"}}); }, "(grafb"},
      {"grex 2", [&] { group("GranitTIs", {{"grafb", "0"}, {"grex", "2"}}); }, "(grex"},
      {"grblok 0",
       [&] { group("GranitTUs", {{"grafb", "0"}, {"grblok", "0"}, {"grgr", "1"}}); }, "(grblok"},
      {"grblok 3",
       [&] { group("GranitTUs", {{"grafb", "0"}, {"grblok", "3"}, {"grgr", "1"}}); }, "(grblok"},
      {"grgr 0",
       [&] { group("GranitTUs", {{"grafb", "0"}, {"grblok", "1"}, {"grgr", "0"}}); }, "(grgr"},
      {"grgr 17",
       [&] { group("GranitTUs", {{"grafb", "0"}, {"grblok", "1"}, {"grgr", "17"}}); }, "(grgr"},
      {"GranitTS under GranitTIs",
       [&] {
         tm_ref* ti = group("GranitTIs", {{"grafb", "0"}});
         sig("W0");
         part<tm_granit_ts>(ti, {{"sig", "W0"}});
       },
       "must be 'GranitTSs'"},
      {"group under a port", [&] { part<tm_granit_TSs>(port, {{"grafb", "0"}}); },
       "must be 'Granit'"},
      {"Granit under a Granit",
       [&] {
         sig("LINKY");
         part<tm_granit>(station, {{"var_ok", "LINKY"}, {"kp", "2"}, {"log_sz", "100"}});
       },
       "must be 'port'"},
  };
  for (const tree_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_station();
    c.build();
    const std::string e = check_all();
    EXPECT_NE(e.find(c.needle), std::string::npos) << e;
  }
}

// ---- State objects, values and commands ------------------------------------------------------

struct granit_station : granit_component {
  void SetUp() override {
    make_station();
    tm_ref* ts = group("GranitTSs", {{"grafb", "0"}});
    item(ts, "GranitTS", "S0");
    item(ts, "GranitTS", "S1");
    tm_ref* ti = group("GranitTIs", {{"grafb", "1"}});
    item(ti, "GranitTI", "T0", {{"mbf", "-5"}});
    tm_ref* tu = group("GranitTUs", {{"grafb", "2"}, {"grblok", "1"}, {"grgr", "3"}});
    item(tu, "GranitTU", "U1");
    item(tu, "GranitTU", "U2");
    ASSERT_EQ(check_all(), "");
  }
};

TEST_F(granit_station, state_objects) {
  EXPECT_EQ(station->value_state(granit::value_key(0, 1))->ident, "_LINK_0_1");
  EXPECT_EQ(station->value_state(granit::value_key(1, 0))->ident, "_LINK_1_0");
  EXPECT_EQ(station->command_state(2 | 3 << 8 | 1 << 16)->ident, "_LINK_1g3_2");
  EXPECT_EQ(station->value_state(granit::value_key(1, 1)), nullptr);
}

// A state standing before the station starts is in the image once its thread runs.
TEST_F(granit_station, values_present_at_start_are_sent) {
  {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    sig("S1")->current = muDS{1.0, 0, 0, 1700000000000};
    sig("T0")->current = muDS{300.0, 0, 0, 1700000000000};
  }
  start();
  ASSERT_TRUE(tm_test::wait_until([&] { return image(0, 16) == tm_test::hex(
      "40 00 00 00 00 00 00 00 BF FF FF FF FF FF FF FF"); }));
  EXPECT_TRUE(tm_test::wait_until([&] { return image(1, 1) == tm_test::hex("FF"); }));
  EXPECT_EQ(state_value(granit::value_key(0, 1)), 1.0);
  EXPECT_EQ(state_value(granit::value_key(1, 0)), 255.0);
}

// Changes pass the dead band ("mbf" taken as its absolute value) before they reach the image.
TEST_F(granit_station, changes_through_the_dead_band) {
  start();
  // The thread subscribes first; a change before that would not be lost either (see above).
  ASSERT_TRUE(tm_test::wait_until([&] {
    change("T0", 10.0);
    return state_value(granit::value_key(1, 0)) == 10.0;
  }));
  change("T0", 14.0);  // within 5 of 10
  change("S0", 1.0);
  ASSERT_TRUE(tm_test::wait_until([&] { return image(0, 1) == tm_test::hex("80"); }));
  EXPECT_EQ(image(1, 1), tm_test::hex("0A"));
  change("T0", 15.5);
  ASSERT_TRUE(tm_test::wait_until([&] { return image(1, 1) == tm_test::hex("0F"); }));
  EXPECT_EQ(state_value(granit::value_key(1, 0)), 15.0);
}

// A command frame sets the TU item's signal and state object and is answered with the receipt.
TEST_F(granit_station, command_updates) {
  xqKIT::xq_buf_parser* p = station->create_parser(&canal, "");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(station->create_parser(&canal, ""), nullptr);  // one connection at a time
  const std::vector<uint8_t> on = tm_test::hex("02 00 09 02 01 11 00 20 40 FF 7F FF DF BF A4 1E 03");
  std::memcpy(p->recv_buf(), on.data(), on.size());
  p->process(static_cast<int>(on.size()));
  EXPECT_EQ(tm_test::to_hex(p->send_buf(), static_cast<size_t>(p->send_len())),
            "02 00 09 02 01 28 09 03 09 02 B0 C6 03");
  p->sent();
  tm_upd_list in;
  buff.take_input(in);
  bool found = false;
  for (const tUPD& u : in) {
    if (u.sig == sig("U2")) {
      found = true;
      EXPECT_EQ(u.val.value, 1.0);
      EXPECT_EQ(u.val.status, 0u);
    }
  }
  EXPECT_TRUE(found);
  tm_dig_list digs;
  buff.take_dig_input(digs);
  found = false;
  for (const tm_dig_update& d : digs) {
    if (d.dig == station->command_state(2 | 3 << 8 | 1 << 16)) found = d.val.value == 1.0;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(station->is_ok());
  // A command for a TU key no item has (block 1, group 3, object 3: byte 7 0x20, byte 12 0xDF)
  // gets no receipt and hands nothing to the signal buffer.
  const std::vector<uint8_t> unknown =
      tm_test::hex("02 00 09 02 01 11 00 20 20 FF 7F FF DF DF 13 FA 03");
  std::memcpy(p->recv_buf(), unknown.data(), unknown.size());
  p->process(static_cast<int>(unknown.size()));
  EXPECT_EQ(p->send_len(), 0);
  in.clear();
  buff.take_input(in);
  EXPECT_TRUE(in.empty());
  digs.clear();
  buff.take_dig_input(digs);
  EXPECT_TRUE(digs.empty());
  delete p;  // the connection ended: the link goes down, a new connection may come
  EXPECT_FALSE(station->is_ok());
  p = station->create_parser(&canal, "");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->owned_by_channel());
  delete p;
}

// A second connection while one is served is refused, with a warning in the station's own log.
TEST_F(granit_component, refused_connection_is_logged) {
  make_station({{"log", "1"}});
  ASSERT_EQ(check_all(), "");
  ASSERT_NE(station->log(), nullptr);
  xqKIT::xq_buf_parser* p = station->create_parser(&canal, "");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(station->create_parser(&canal, ""), nullptr);
  const std::string text = tm_test::read_file(station->log()->file_name());
  EXPECT_NE(text.find("WAR | второе подключение отклонено"), std::string::npos) << text;
  delete p;
}

// The channel thread's answers never carry a batch of news half written: while the value thread
// sets all 64 points of a block at once and then clears them all, every TS answer shows either
// all of them set or none (with the complement to match).
TEST_F(granit_component, answers_never_carry_half_a_batch) {
  make_station();
  tm_ref* ts = group("GranitTSs", {{"grafb", "0"}});
  for (int i = 0; i < 64; ++i) item(ts, "GranitTS", "P" + std::to_string(i));
  ASSERT_EQ(check_all(), "");
  start();
  xqKIT::xq_buf_parser* p = station->create_parser(&canal, "");
  ASSERT_NE(p, nullptr);
  const std::vector<uint8_t> poll = tm_test::hex("02 00 09 02 01 09 03 FB 9E 03");
  // Polls until the answer shows the state wanted, checking every answer on the way.
  const auto poll_until = [&](uint8_t wanted) {
    return tm_test::wait_until(
        [&] {
          std::memcpy(p->recv_buf(), poll.data(), poll.size());
          p->process(static_cast<int>(poll.size()));
          const uint8_t* a = p->send_buf();
          EXPECT_GE(p->send_len(), 24);
          if (p->send_len() < 24) return true;
          const std::string text = tm_test::to_hex(a, 24);
          const uint8_t first = a[8];
          bool whole = first == 0x00 || first == 0xFF;
          for (int j = 0; j < 8; ++j) {
            whole = whole && a[8 + j] == first && a[16 + j] == static_cast<uint8_t>(~first);
          }
          EXPECT_TRUE(whole) << text;
          p->sent();
          return !whole || first == wanted;
        },
        20000, 0);
  };
  for (int round = 0; round < 10 && !HasFailure(); ++round) {
    const double v = round % 2 == 0 ? 1.0 : 0.0;
    tm_upd_list list;
    {
      tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
      for (int i = 0; i < 64; ++i) {
        tm_sig* s = sig("P" + std::to_string(i));
        s->current = muDS{v, 0, 0, 1700000000000};
        push_update(list, s, s->current);
      }
    }
    buff.deliver_news(list);
    ASSERT_TRUE(poll_until(v != 0.0 ? 0xFF : 0x00)) << round;
  }
  delete p;
}

}  // namespace
