// The output data set "iecOut" of a controlled station: its configuration checks, the client
// queues with deferred transmission, interrogation data, commands from control centres and its
// thread, driven as the protocol engine drives it (xqtm_iec_out) and fed through the news of a
// test buffer.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/tm_folder.h"
#include "core/tm_registry.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "iec60870/tm_asdu_out.h"
#include "iec60870/tm_iec104.h"
#include "iec60870/tm_iec_out.h"
#include "iec60870/tests/engine_rig.h"
#include "signals/tm_engine.h"
#include "testkit/buffer_fixture.h"
#include "testkit/hex.h"
#include "testkit/installation.h"
#include "testkit/signal_doubles.h"
#include "testkit/wait.h"

using tm_test::raised;

namespace {

using attr_map = std::map<std::string, std::string>;

// Attributes are given as strings, as a component takes them. The lengths here feed the frame
// arithmetic further down: with "asdu_addrlen" 3 a single point takes 4 octets and a float 8, so
// changing them changes the expected frame sizes.
const attr_map base104 = {{"asdu_numlen", "2"}, {"asdu_prlen", "2"}, {"asdu_addrlen", "3"},
                          {"apdu_k", "12"},     {"apdu_w", "8"},     {"apdu_t0", "30"},
                          {"apdu_t1", "15"},    {"apdu_t2", "10"},   {"apdu_t3", "20"},
                          {"log", "1"},         {"log_sz", "100"}};

// The base is taken by value, so base104 itself stays unchanged. Where both maps hold a key the
// value from changes wins, which is how a test overrides a default.
attr_map merged(attr_map base, const attr_map& changes) {
  for (const auto& kv : changes) base[kv.first] = kv.second;
  return base;
}

// A value as a hand-over or an interrogation gives it.
struct sent_item {
  uint16_t asdu;
  int kind;
  uint32_t ioa;
  double value;
  int tag;
  // The doubles are compared exactly. Expected values must therefore be representable, or be
  // rounded the same way as the sent ones, as the 0.1f in the object type test is.
  bool operator==(const sent_item& o) const {
    return asdu == o.asdu && kind == o.kind && ioa == o.ioa && value == o.value && tag == o.tag;
  }
};
// gtest uses this operator to print the items of a failed comparison instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const sent_item& s) {
  return os << "{" << s.asdu << "," << s.kind << "," << s.ioa << "," << s.value << "," << s.tag
            << "}";
}

// The order of the result is the order of the containers: by common address, then by group, then
// by position in the group. Kind and time tag belong to the group and are repeated for each value.
// Group borders are lost, and an ASDU entry without values leaves no trace.
std::vector<sent_item> flatten(const iec_out_data& d) {
  std::vector<sent_item> v;
  for (const auto& a : d.asdus) {
    for (const auto& g : a.second) {
      for (const iec_value_item& i : g.second.values)
        v.push_back({a.first, g.second.kind, i.ioa, i.value.value, g.second.time_tag});
    }
  }
  return v;
}

// Stands in for the IEC 103 side of a station. The tests need just a non-null "dis" pointer in the
// parameter block, so the folder name is empty and there are no settings.
class dis_stub : public xqtm_ASDU_par::i_iec103_dis {
public:
  std::string dis_folder() override { return std::string(); }
  void dis_clean() override {}
  xqtm_ASDU_par::t_dis* dis_settings() const override { return nullptr; }
};

// A component with a station's parameter block but no station interface.
class params_only : public tm_ref {
public:
  explicit params_only(tm_ref* parent) : tm_ref(parent) {}
  const char* type_name() const override { return "probe"; }
  // A non-null block takes the data set past its first parent check, so that the second one, which
  // names the accepted station types, is the one that raises.
  tm_iec_params* as_iec_params() override { return &params; }
  tm_iec_params params;
};

// The rig keeps the latest station in st and the latest data set in out, and the builders hang new
// components below these two. Hence the order station, data_set, asdu, obj or cmd, then check_all.
// A test that starts another configuration clears parts first, so that components of the earlier
// one are not checked again.
struct out_rig : tm_test::buffer_fixture {
  // A station with an output data set; components are checked by check_all in creation order.
  tm_iec104* station(const attr_map& changes = {}) {
    // Each station gets a state signal of its own (st1, st2, ...), so several stations can live in
    // one buffer. The records' names derive from it as well.
    const std::string var_ok = "st" + std::to_string(++count);
    add(var_ok);
    attr_map a = merged(base104, changes);
    // Written after the merge, so changes cannot replace the signal that was just added.
    a["var_ok"] = var_ok;
    st = tm_test::buffer_component<tm_iec104>(buff, nullptr, a);
    parts.push_back(st);
    return st;
  }
  tm_iec_out* data_set(const attr_map& changes = {}, tm_ref* parent = nullptr) {
    // The small defaults carry several tests: "sz_buff" 100 is the size that queues are trimmed
    // to, and "old_t" 1 makes absent clients and old values expire after 60 s.
    out = tm_test::buffer_component<tm_iec_out>(
        buff, parent != nullptr ? parent : st,
        merged({{"sz_buff", "100"}, {"old_t", "1"}}, changes));
    parts.push_back(out);
    return out;
  }
  tm_asdu_out* asdu(int addr, const attr_map& changes = {}) {
    // With "spor" 1 changes are sent without a time tag. A test that wants another mode, or
    // another address than addr, overrides it through changes.
    tm_asdu_out* a = tm_test::buffer_component<tm_asdu_out>(
        buff, out, merged({{"asdu_addr", std::to_string(addr)}, {"spor", "1"}}, changes));
    parts.push_back(a);
    return a;
  }
  tm_sig* sig(const std::string& name) {
    // An existing signal is reused, so configurations built one after the other in a test may name
    // the same signal. It then keeps the value and status it had.
    tm_sig* s = buff.find_sig(name);
    return s != nullptr ? s : add(name);
  }
  tm_reg_out* obj(tm_ref* parent, int tpi, int addr, const std::string& signal,
                  const attr_map& changes = {}) {
    // The signal must exist before the check looks it up. An empty name creates none, which lets a
    // test reach the error for a missing "sig".
    if (!signal.empty()) sig(signal);
    tm_reg_out* o = tm_test::buffer_component<tm_reg_out>(
        buff, parent,
        merged({{"tpi", std::to_string(tpi)}, {"addr", std::to_string(addr)}, {"sig", signal}},
               changes));
    parts.push_back(o);
    return o;
  }
  tm_tu_in* cmd(tm_ref* parent, int tpc, int addr, const std::string& signal,
                const attr_map& changes = {}) {
    // Names with a leading underscore are left to the test, which has to add such a signal itself
    // if it should exist.
    if (!signal.empty() && signal[0] != '_') sig(signal);
    tm_tu_in* c = tm_test::buffer_component<tm_tu_in>(
        buff, parent,
        merged({{"tpc", std::to_string(tpc)}, {"addr", std::to_string(addr)}, {"sig", signal}},
               changes));
    parts.push_back(c);
    return c;
  }
  // Both check phases over every component (the stations' second phase wants channels, which
  // these tests do without); the first message raised, "" when all pass.
  std::string check_all() {
    return raised([&] {
      // Phase 1 runs over all parts before phase 2 begins. The first error ends both loops, so
      // parts behind the failing one stay unchecked and a test sees one message at a time.
      for (int phase = 1; phase <= 2; ++phase) {
        for (tm_ref* p : parts) {
          if (phase == 2 && p->as_iec() != nullptr) continue;
          p->check(phase, &buff);
        }
      }
    });
  }
  // Changes as the calculation pass hands them to the subscribers.
  void put(const std::vector<std::pair<std::string, double>>& values, uint32_t status = 0) {
    // The list keeps the given order, and a signal may occur in it more than once; the queue tests
    // rely on both. Values are stamped with the test clock. Delivery alone queues nothing for the
    // clients: that takes a following out->round() or the running thread.
    tm_upd_list list;
    for (const auto& v : values)
      tupd_push(list, buff.find_sig(v.first), muDS{v.second, status, 0, clock.now_ms()});
    buff.deliver_news(list);
  }
  void put(const std::string& name, double value, uint32_t status = 0) {
    put({{name, value}}, status);
  }
  // One send opportunity of the client's engine.
  std::vector<sent_item> hand(const std::string& client, uint16_t send, uint16_t ack) {
    // One call does two things: ack releases earlier hand-overs, and the next run of queued values
    // is handed over under the number send. An empty result can thus still have changed the queue.
    iec_out_data d;
    d.client = &client;
    d.send_number = send;
    d.ack_number = ack;
    // Cause 3 is "spontaneous". The loop below checks that it arrives in each group handed over.
    d.cause = 3;
    out->spontaneous(d);
    for (const auto& a : d.asdus) {
      for (const auto& g : a.second) EXPECT_EQ(g.second.cause, 3);
    }
    return flatten(d);
  }
  // A null identity asks all asduOut with the address, otherwise just the one whose identity_key()
  // is given. Filter 0 leaves out objects of type 7, which are returned when the filter is 7.
  std::vector<sent_item> interrogate(uint16_t asdu, const void* identity, uint8_t filter = 0) {
    iec_out_data d;
    d.cause = 20;
    d.kind_filter = filter;
    out->request(asdu, identity, d);
    return flatten(d);
  }
  // The station log's lines that contain the text.
  int log_count(const std::string& text) {
    // The file is read from its start at each call, so counts add up over a test. An unchanged
    // count after a second event shows that no further line was written. A line counts once
    // however often it holds the text, and a file that cannot be opened gives 0.
    std::ifstream f(st->station_log().file_name());
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  tm_test::installation inst;
  tm_iec104* st = nullptr;
  tm_iec_out* out = nullptr;
  // The order matters: check_all raises the first error it meets in this order.
  std::vector<tm_ref*> parts;
  int count = 0;
};

// The expected log texts spell this client name out, so name and texts have to change together.
const std::string cl = "10.0.0.1";
const char k_expiry[] = "=== Отмена отложенной передачи для клиента '10.0.0.1' - истек таймаут "
                        "ожидания подключения =========================";

}  // namespace

// ---- Configuration ------------------------------------------------------------------------------

TEST_F(out_rig, keys_are_range_checked_and_reach_the_station_block) {
  struct row {
    attr_map changes;
    const char* message;  // start of the expected message; "" = passes
  };
  // The rows lie just outside each range: 14 and -12 for -11..13, 99 and 10001 for 100..10000. An
  // off-by-one in a limit therefore shows.
  const std::vector<row> rows = {
      {{}, ""},
      {{{"dtget", "2"}}, "Параметр dtget (dtget) вне 0..1"},
      {{{"cp56", "-1"}}, "Параметр cp56 (cp56) вне 0..1"},
      {{{"zonet", "14"}}, "Параметр zonet (zonet) вне -11..13"},
      {{{"zonet", "-12"}}, "Параметр zonet (zonet) вне -11..13"},
      {{{"dayl", "2"}}, "Параметр dayl (dayl) вне 0..1"},
      {{{"actlen", "19"}}, "Параметр actlen (actlen) вне 20..255"},
      {{{"actlen", "256"}}, "Параметр actlen (actlen) вне 20..255"},
      {{{"sz_buff", "99"}}, "Параметр sz_buff (sz_buff) вне 100..10000"},
      {{{"sz_buff", "10001"}}, "Параметр sz_buff (sz_buff) вне 100..10000"},
      {{{"old_t", "0"}}, "Параметр old_t (old_t) вне 1..50000"},
      {{{"old_t", "50001"}}, "Параметр old_t (old_t) вне 1..50000"},
  };
  for (const row& r : rows) {
    // Without this the faulty data set of the previous row would raise again and hide the result
    // of this one.
    parts.clear();
    station();
    data_set(r.changes);
    asdu(1);
    const std::string message = check_all();
    if (r.message[0] == '\0') {
      EXPECT_EQ(message, "");
    } else {
      // rfind with position 0 can match at the very start only, so a result of 0 means "begins
      // with". The tail of the message, which depends on the configuration, stays out of the
      // comparison.
      EXPECT_EQ(message.rfind(r.message, 0), 0u) << message;
    }
  }
  parts.clear();
  station();
  data_set({{"dtget", "1"}, {"cp56", "1"}, {"zonet", "-3"}, {"dayl", "1"}, {"old_t", "7"}});
  asdu(1);
  ASSERT_EQ(check_all(), "");
  // The data set writes its own attributes into the parameter block of the station above it:
  // "dtget" becomes accept_sync, "zonet" zone_out and "dayl" summer_out.
  const iec_asdu_params& p = st->asdu_params();
  EXPECT_EQ(p.accept_sync, 1);
  EXPECT_EQ(p.cp56, 1);
  EXPECT_EQ(p.zone_out, -3);
  EXPECT_EQ(p.summer_out, 1);
  EXPECT_EQ(p.max_len, 255);  // "actlen" 0
  EXPECT_EQ(p.out, static_cast<xqtm_iec_out*>(out));
  // "old_t" is in minutes: 7 * 60 * 10^9 = 420000000000 ns. That does not fit 32 bits, hence the
  // LL factors.
  EXPECT_EQ(out->old_t_ns(), 7LL * 60 * 1000000000LL);
  parts.clear();
  station();
  data_set({{"actlen", "120"}});
  asdu(1);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(st->asdu_params().max_len, 120);
  EXPECT_EQ(st->asdu_params().cp56, 0);
}

TEST_F(out_rig, structure_errors_name_the_rule_broken) {
  // Not under a station.
  tm_test::probe_ok* probe = new tm_test::probe_ok(nullptr, "pr");
  buff.add_component(probe);
  data_set({}, probe);
  // The check is called on this data set directly, because its parent is not among the parts. The
  // probe offers no parameter block, which gives a different message from the parent tried next.
  EXPECT_EQ(raised([&] { out->check(1, &buff); }).rfind("Родитель не принимает ASDU : 'iecOut'", 0),
            0u);
  params_only* half = new params_only(nullptr);
  buff.add_component(half);
  data_set({}, half);
  EXPECT_NE(raised([&] { out->check(1, &buff); })
                .find("Parent must be '" + component_display_name("iec101") + ", " +
                      component_display_name("iec104") + "' : 'iecOut' (" + out->path_text() +
                      ")"),
            std::string::npos);
  // Without an asduOut.
  parts.clear();
  station();
  data_set();
  EXPECT_EQ(check_all().rfind("Добавьте '" + component_display_name("asduOut") + "' в : 'iecOut'", 0),
            0u);
  // A second data set on one station.
  parts.clear();
  station();
  data_set();
  asdu(1);
  data_set();
  EXPECT_EQ(check_all().rfind("Только один " + component_display_name("iecOut"), 0), 0u);
  // Object addresses: within the address length, unique per common address (two asduOut
  // may share one), reported on the asduOut that holds the address.
  parts.clear();
  // One address octet allows 1..255, so 255 passes here and 256 fails in the next configuration.
  station({{"asdu_addrlen", "1"}});
  data_set();
  tm_asdu_out* a1 = asdu(1);
  obj(a1, 1, 255, "s1");
  ASSERT_EQ(check_all(), "");
  parts.clear();
  station({{"asdu_addrlen", "1"}});
  data_set();
  obj(asdu(1), 1, 256, "s1");
  // The message names the 'iecOut' although the address belongs to an objOut: the limit is checked
  // by the data set.
  EXPECT_EQ(check_all().rfind("Параметр addr (addr) вне 1..255 : 'iecOut'", 0), 0u);
  parts.clear();
  station();
  data_set();
  // Sharing common address 3 is allowed. The clash comes from the object addresses, where
  // monitored objects and commands draw on one set of numbers: object 100 of the first collides
  // with command 100 of the second.
  tm_asdu_out* first = asdu(3, {{"nm", "A"}});
  obj(first, 1, 100, "s1");
  tm_asdu_out* second = asdu(3, {{"nm", "B"}});
  cmd(second, 1, 100, "c1");
  EXPECT_EQ(check_all(),
            "Для ASDU с адресом 3 уже есть объект информации с адресом 100 : 'asduOut' (" +
                first->path_text() + ")");
  // Signals.
  parts.clear();
  station();
  data_set();
  obj(asdu(1), 1, 1, "");
  EXPECT_EQ(check_all().rfind("Не задан sig", 0), 0u);
  parts.clear();
  station();
  data_set();
  tm_asdu_out* a = asdu(1);
  // Built without obj(), which would create the signal and so remove the error.
  parts.push_back(tm_test::buffer_component<tm_reg_out>(
      buff, a, attr_map{{"tpi", "1"}, {"addr", "1"}, {"sig", "nosuch"}}));
  EXPECT_EQ(check_all().rfind("Нет сигнала nosuch", 0), 0u);
  parts.clear();
  station();
  data_set();
  // The signal has to exist, otherwise the check would report a missing signal instead of a system
  // one.
  add("_SYS");
  cmd(asdu(1), 1, 1, "_SYS");
  EXPECT_EQ(check_all().rfind("Системный сигнал _SYS", 0), 0u);
  // Objects belong in an asduOut; folders between them do not count.
  parts.clear();
  station();
  data_set();
  asdu(1);
  tm_reg_out* stray = obj(out, 1, 1, "s1");
  EXPECT_NE(check_all().find("Parent must be '" + component_display_name("asduOut") +
                             "' : 'objOut' (" + stray->path_text() + ")"),
            std::string::npos);
  parts.clear();
  station();
  data_set();
  tm_asdu_out* holder = asdu(1);
  // The asduOut gathers its objects through the folder: object 1 and command 2 end up in the maps
  // of holder, keyed by object address.
  tm_folder* folder = tm_test::buffer_component<tm_folder>(buff, holder, attr_map{});
  parts.push_back(folder);
  obj(folder, 1, 1, "s1");
  cmd(folder, 1, 2, "c9");
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(holder->objects().count(1), 1u);
  EXPECT_EQ(holder->commands().count(2), 1u);
  // Ranges of the elements.
  const std::vector<std::pair<attr_map, const char*>> asdu_rows = {
      {{{"asdu_addr", "0"}}, "Параметр asdu_addr (asdu_addr) вне 1..65535"},
      {{{"sq", "2"}}, "Параметр sq (sq) вне 0..1"},
      {{{"spor", "3"}}, "Параметр spor (spor) вне 0..2"},
      {{{"cycl", "-2"}}, "Параметр cycl (cycl) вне -1..7200"},
      {{{"cyclt", "2"}}, "Параметр cyclt (cyclt) вне 0..1"},
      {{{"wsend", "3"}}, "Параметр wsend (wsend) вне 0..2"},
  };
  for (const auto& r : asdu_rows) {
    parts.clear();
    station();
    data_set();
    // The row's attributes override the defaults, so "asdu_addr" 0 replaces the 1 passed here.
    asdu(1, r.first);
    EXPECT_EQ(check_all().rfind(r.second, 0), 0u) << r.second;
  }
  parts.clear();
  station();
  data_set();
  obj(asdu(1), 8, 1, "s1");
  EXPECT_EQ(check_all().rfind("Параметр tpi (tpi) вне 1..7", 0), 0u);
  parts.clear();
  station();
  data_set();
  cmd(asdu(1), 7, 1, "c1");
  EXPECT_EQ(check_all().rfind("Параметр tpc (tpc) вне 1..6", 0), 0u);
}

TEST_F(out_rig, check_fills_the_station_table_and_registers_named_records) {
  station();
  data_set();
  tm_asdu_out* a = asdu(7, {{"cycl", "15"}});
  // With "apperc" 1 the dead band is a percentage stored as a fraction with its sign kept: -10
  // becomes -0.1.
  obj(a, 6, 100, "m1", {{"mbf", "-10"}, {"apperc", "1"}});
  tm_sig* c = sig("c1");
  // Marked invalid beforehand, so that the check below can tell that the configuration check
  // cleared the bit.
  c->current.status = 0x80;
  cmd(a, 6, 200, "c1", {{"se", "1"}});
  ASSERT_EQ(check_all(), "");
  const auto& table = st->asdu_params().out_asdus;
  ASSERT_EQ(table.count(7), 1u);
  ASSERT_EQ(table.at(7).asdus.size(), 1u);
  EXPECT_EQ(table.at(7).asdus[0].period, 15);
  EXPECT_EQ(table.at(7).asdus[0].identity, a->identity_key());
  EXPECT_EQ(out->name_prefix(), "_" + st->var_ok() + "O");
  // A record's name is the data set's prefix, the common address, an underscore and the object
  // address, for example _st1O7_100 for the first station.
  const std::string obj_name = "_" + st->var_ok() + "O7_100";
  const std::string cmd_name = "_" + st->var_ok() + "O7_200";
  ASSERT_EQ(buff.digs().count(obj_name), 1u);
  ASSERT_EQ(buff.digs().count(cmd_name), 1u);
  // The record of a monitored object starts invalid (0x80), since it has no value yet; a command's
  // record starts with status 0.
  EXPECT_EQ(buff.digs().at(obj_name)->current.status, 0x80u);
  EXPECT_EQ(buff.digs().at(cmd_name)->current.status, 0u);
  const tm_aperture& o = a->objects().at(100);
  EXPECT_EQ(o.kind, 6);
  EXPECT_DOUBLE_EQ(o.aperture, -0.1);
  const tm_aperture& r = a->commands().at(200);
  EXPECT_EQ(r.kind, 6);
  EXPECT_EQ(r.flags, k_iec_cmd_se);
  EXPECT_EQ(c->current.status & 0x80u, 0u);  // the command signal is no longer invalid
  EXPECT_EQ(a->display_name(), "7 " + component_display_name("asduOut"));
}

// ---- Queues and deferred transmission ---------------------------------------------------------

// A station with one ASDU (address 1) holding single points 100, 101, a double point 150 and
// floats 200, 201.
struct queue_rig : out_rig {
  // asdu_attrs replaces the default as a whole: a caller that passes its own map and still wants
  // "wsend" must name it. A failed check ends build() alone, not the test that called it.
  void build(const attr_map& set = {}, const attr_map& asdu_attrs = {{"wsend", "2"}}) {
    station();
    data_set(set);
    a1 = asdu(1, asdu_attrs);
    obj(a1, 1, 100, "sp1");
    obj(a1, 1, 101, "sp2");
    obj(a1, 2, 150, "dp1");
    obj(a1, 6, 200, "f1");
    obj(a1, 6, 201, "f2");
    ASSERT_EQ(check_all(), "");
  }
  tm_asdu_out* a1 = nullptr;
};

TEST_F(queue_rig, reconnect_gets_queued_values_in_order_and_unacknowledged_ones_again) {
  build();
  ASSERT_TRUE(out->client_connect(cl));
  // The float arrives first, yet the single point goes out first, since the lower type has
  // precedence.
  put({{"f1", 1.5}, {"sp1", 1}});
  out->round();
  // 104 numbering: V(S) in steps of 2, the acknowledged number N(R) - 2.
  EXPECT_EQ(hand(cl, 0, 0xFFFE), (std::vector<sent_item>{{1, 1, 100, 1, 0}}));
  // The acknowledged number is still 0xFFFE, that is 0 - 2 in 16 bits, so both frames remain in
  // flight and may have to be sent again.
  EXPECT_EQ(hand(cl, 2, 0xFFFE), (std::vector<sent_item>{{1, 6, 200, 1.5, 0}}));
  EXPECT_EQ(out->in_flight(cl), 2u);
  out->client_leave(cl);  // the link broke before the peer acknowledged either frame
  put({{"f2", 7}, {"sp2", 1}, {"sp1", 0}, {"dp1", 1}});
  out->round();
  // The 20 s stay below the 60 s of "old_t", so the client's record and its queue survive the
  // absence.
  clock.advance_ms(20000);
  ASSERT_TRUE(out->client_connect(cl));
  // Lowest type first, arrival order within a type, the unacknowledged ones ahead of the rest.
  EXPECT_EQ(hand(cl, 0, 0xFFFE),
            (std::vector<sent_item>{{1, 1, 100, 1, 0}, {1, 1, 101, 1, 0}, {1, 1, 100, 0, 0}}));
  // The double point goes alone, because a hand-over holds one type.
  EXPECT_EQ(hand(cl, 2, 0xFFFE), (std::vector<sent_item>{{1, 2, 150, 1, 0}}));
  // Acknowledging frame 0 erases its three single points. Of the six values the double point and
  // the two floats are left, and the acknowledged number 4 in the next call covers frames 2 and 4
  // at once.
  EXPECT_EQ(hand(cl, 4, 0), (std::vector<sent_item>{{1, 6, 200, 1.5, 0}, {1, 6, 201, 7, 0}}));
  EXPECT_EQ(out->queued(cl), 3u);  // frame 0 acknowledged: the single points are gone
  EXPECT_EQ(hand(cl, 6, 4), std::vector<sent_item>{});
  EXPECT_EQ(out->queued(cl), 0u);
  EXPECT_EQ(out->in_flight(cl), 0u);
}

// A hand-over is released when the acknowledged number is at or past its send number, counted
// around the 16-bit wrap: 0 covers 0xFFFE, but 0xFFFE does not cover 2. Both numberings pass
// through the same rule, steps of 2 on 104 and steps of 1 on FT1.2.
TEST_F(queue_rig, hand_overs_are_erased_once_their_send_number_is_acknowledged) {
  struct row {
    uint16_t send;  // the number of the frame the hand-over went in
    uint16_t ack;   // the acknowledged number at the next opportunity
    bool erased;
  };
  const std::vector<row> rows = {
      {0, 0xFFFE, false},     // 104: nothing acknowledged yet
      {0, 0, true},           // 104: exactly that frame
      {10, 8, false},         // an older frame only
      {10, 12, true},         // a later frame covers it
      {5, 4, false},          // FT1.2 frame counter: the previous frame confirmed
      {5, 5, true},
      {0xFFFE, 0xFFFE, true}, // around the wrap
      {0xFFFE, 0, true},
      {2, 0xFFFE, false},
  };
  build();
  ASSERT_TRUE(out->client_connect(cl));
  double v = 0;
  for (const row& r : rows) {
    // Alternates 1 and 0, so each row brings a real change and queues exactly one value.
    v = v == 0 ? 1 : 0;
    put("sp1", v);
    out->round();
    // An acknowledged number 100 behind releases nothing, whatever the row's send number is.
    ASSERT_EQ(hand(cl, r.send, static_cast<uint16_t>(r.send - 100)).size(), 1u);
    hand(cl, static_cast<uint16_t>(r.send + 2), r.ack);
    EXPECT_EQ(out->queued(cl), r.erased ? 0u : 1u) << r.send << " " << r.ack;
    // Clear what is left for the next row.
    hand(cl, static_cast<uint16_t>(r.send + 4), static_cast<uint16_t>(r.send + 2));
    ASSERT_EQ(out->queued(cl), 0u);
  }
}

TEST_F(queue_rig, a_hand_over_carried_over_into_a_later_frame_waits_for_that_frame) {
  build();
  ASSERT_TRUE(out->client_connect(cl));
  put("sp1", 1);
  out->round();
  ASSERT_EQ(hand(cl, 0, 0xFFFE).size(), 1u);
  // The engine still holds part of that hand-over and sends it in frame 2.
  iec_out_data rest;
  rest.client = &cl;
  rest.send_number = 2;
  rest.ack_number = 0xFFFE;
  // Indexing creates an empty entry for address 1. A non-empty asdus tells the data set that
  // values of the last hand-over are still waiting in the engine, so that hand-over now counts as
  // sent in frame 2.
  rest.asdus[1];
  out->spontaneous(rest);
  // If the hand-over were still booked under frame 0, this acknowledgement would erase a value
  // that the peer has not confirmed.
  hand(cl, 4, 0);  // frame 0 acknowledged, frame 2 not
  EXPECT_EQ(out->queued(cl), 1u);
  hand(cl, 4, 2);
  EXPECT_EQ(out->queued(cl), 0u);
}

// Builds its own configuration instead of calling build(): plain and tagged share address 1 but
// differ in "spor", where 2 adds the time tag.
TEST_F(queue_rig, a_run_stops_where_the_time_tag_or_the_common_address_changes) {
  station();
  data_set();
  tm_asdu_out* plain = asdu(1, {{"spor", "1"}, {"wsend", "2"}});
  tm_asdu_out* tagged = asdu(1, {{"spor", "2"}, {"wsend", "2"}});
  tm_asdu_out* other = asdu(2, {{"spor", "1"}, {"wsend", "2"}});
  obj(plain, 1, 1, "p1");
  obj(tagged, 1, 2, "t1");
  obj(other, 1, 3, "o1");
  obj(plain, 1, 4, "p2");
  ASSERT_EQ(check_all(), "");
  ASSERT_TRUE(out->client_connect(cl));
  // The values arrive as p1, p2, t1, o1, p1. All have type 1, so the borders come from the tag and
  // the address alone. The second value of p1 stays behind t1 and o1: joining it to the first run
  // would break the arrival order.
  put({{"p1", 1}, {"p2", 1}, {"t1", 1}, {"o1", 1}, {"p1", 0}});
  out->round();
  EXPECT_EQ(hand(cl, 0, 0xFFFE), (std::vector<sent_item>{{1, 1, 1, 1, 0}, {1, 1, 4, 1, 0}}));
  EXPECT_EQ(hand(cl, 2, 0), (std::vector<sent_item>{{1, 1, 2, 1, 1}}));
  EXPECT_EQ(hand(cl, 4, 2), (std::vector<sent_item>{{2, 1, 3, 1, 0}}));
  // The last value of p1 forms a run of its own, although address and tag equal those of the first
  // run.
  EXPECT_EQ(hand(cl, 6, 4), (std::vector<sent_item>{{1, 1, 1, 0, 0}}));
  // An unknown client gets nothing; nor does a data record the engine has not sent yet.
  EXPECT_EQ(hand("10.9.9.9", 8, 6), std::vector<sent_item>{});
}

TEST_F(queue_rig, a_hand_over_holds_what_one_frame_carries) {
  build({{"actlen", "50"}});
  ASSERT_TRUE(out->client_connect(cl));
  std::vector<std::pair<std::string, double>> values;
  // Twenty floats, each different from the last value of its signal, so that the frame size and
  // not the supply sets the limit.
  for (int i = 0; i < 20; ++i) values.push_back({i % 2 == 0 ? "f1" : "f2", i + 1.0});
  put(values);
  out->round();
  // 50 octets less APCI 6, type, VSQ, cause 2 and address 2: 38; a float with a 3-octet
  // address takes 8.
  EXPECT_EQ(hand(cl, 0, 0xFFFE).size(), 4u);
}

TEST_F(out_rig, what_absent_clients_keep_follows_wsend_and_the_station_kind) {
  struct row {
    int wsend;
    bool iec103;
    size_t single, dbl, flt;  // queued for the absent client
  };
  // "wsend" 0 keeps nothing and 2 keeps all three types. With 1 an ordinary station keeps single
  // and double points, a 103 station single points only.
  const std::vector<row> rows = {
      {0, false, 0, 0, 0}, {1, false, 1, 1, 0}, {1, true, 1, 0, 0},
      {2, false, 1, 1, 1}, {2, true, 1, 1, 1},
  };
  dis_stub dis;
  for (const row& r : rows) {
    parts.clear();
    station();
    // Set before check_all, so the data set finds the 103 side when it is checked.
    if (r.iec103) st->as_iec_params()->dis = &dis;
    data_set();
    // The station number makes the signal names new in each row, so no value left from an earlier
    // row can turn a change into a repetition.
    const std::string n = std::to_string(count);
    tm_asdu_out* a = asdu(1, {{"wsend", std::to_string(r.wsend)}});
    obj(a, 1, 1, "s" + n);
    obj(a, 2, 2, "d" + n);
    obj(a, 6, 3, "f" + n);
    ASSERT_EQ(check_all(), "");
    // Connecting and leaving creates the record of an absent client. Without a record nothing
    // would be queued under this name.
    ASSERT_TRUE(out->client_connect(cl));
    out->client_leave(cl);
    put({{"s" + n, 1}, {"d" + n, 1}, {"f" + n, 3}});
    out->round();
    EXPECT_EQ(out->queued(cl, 1), r.single) << r.wsend << r.iec103;
    EXPECT_EQ(out->queued(cl, 2), r.dbl) << r.wsend << r.iec103;
    EXPECT_EQ(out->queued(cl, 6), r.flt) << r.wsend << r.iec103;
  }
  // With wsend 0 a client that connects later sees the change through interrogation only.
  parts.clear();
  station();
  data_set();
  obj(asdu(1), 1, 1, "late");
  ASSERT_EQ(check_all(), "");
  // No client has a record yet, so this change is queued for nobody and shows in the current
  // values only.
  put("late", 1);
  out->round();
  ASSERT_TRUE(out->client_connect(cl));
  EXPECT_EQ(hand(cl, 0, 0xFFFE), std::vector<sent_item>{});
  EXPECT_EQ(interrogate(1, nullptr), (std::vector<sent_item>{{1, 1, 1, 1, 0}}));
}

TEST_F(queue_rig, leaving_puts_everything_back_and_drops_the_types_not_kept) {
  build({}, {{"wsend", "1"}});
  ASSERT_TRUE(out->client_connect(cl));
  put({{"sp1", 1}, {"f1", 2}});
  out->round();
  // The single point is in flight now and the float is still waiting. On leaving, the first
  // returns to the queue, while the second is dropped because "wsend" 1 does not keep floats.
  ASSERT_EQ(hand(cl, 0, 0xFFFE).size(), 1u);
  out->client_leave(cl);
  EXPECT_EQ(out->queued(cl, 1), 1u);
  EXPECT_EQ(out->queued(cl, 6), 0u);
  EXPECT_EQ(out->in_flight(cl), 0u);
  // A second connection of a client that is connected is refused.
  ASSERT_TRUE(out->client_connect(cl));
  EXPECT_FALSE(out->client_connect(cl));
}

// With the start at 0 s, the client leaves at 40 s, returns at 50 s and leaves again at 60 s. The
// absence still counts from 40 s, so it is 59 s old at 99 s and past the 60 s of "old_t" at
// 100.001 s.
TEST_F(queue_rig, two_disconnections_within_30_s_expire_from_the_first_with_the_log_line) {
  build();
  ASSERT_TRUE(out->client_connect(cl));
  clock.advance_ms(40000);
  out->client_leave(cl);  // absence starts here
  clock.advance_ms(10000);
  ASSERT_TRUE(out->client_connect(cl));
  clock.advance_ms(10000);
  out->client_leave(cl);  // 20 s later: the absence start stays
  clock.advance_ms(39000);
  out->round();
  EXPECT_TRUE(out->has_client(cl));
  clock.advance_ms(1001);  // 60.001 s after the first disconnection
  out->round();
  EXPECT_FALSE(out->has_client(cl));
  EXPECT_EQ(log_count(k_expiry), 1);
  // Once away and stayed away: expired without the line.
  ASSERT_TRUE(out->client_connect(cl));
  clock.advance_ms(40000);
  out->client_leave(cl);
  clock.advance_ms(60001);
  out->round();
  EXPECT_FALSE(out->has_client(cl));
  // The count is still 1 from the first part: this expiry wrote no line.
  EXPECT_EQ(log_count(k_expiry), 1);
}

TEST_F(queue_rig, trimming_removes_the_oldest_of_the_highest_types_first) {
  build();
  ASSERT_TRUE(out->client_connect(cl));
  out->client_leave(cl);
  std::vector<std::pair<std::string, double>> values;
  for (int i = 0; i < 75; ++i) {
    // 75 single points and 75 floats make 150 entries, 50 over the limit. All 50 are taken from
    // the floats, the higher type: 100 to 149 go, 150 to 174 stay.
    values.push_back({"sp1", i % 2 == 0 ? 1.0 : 0.0});
    values.push_back({"f1", 100.0 + i});
  }
  put(values);
  out->round();  // queued: 75 single points, 75 floats
  out->round();  // trimmed to 100
  EXPECT_EQ(out->queued(cl, 1), 75u);
  EXPECT_EQ(out->queued(cl, 6), 25u);
  EXPECT_EQ(log_count("=== Переполнение буфера передачи клиента '10.0.0.1', удалено сигналов: 50 "
                      "========================="),
            1);
  ASSERT_TRUE(out->client_connect(cl));
  // A frame of 255 octets leaves 255 - 12 = 243 for objects. A single point with its 3-octet
  // address takes 4, so 60 fit and the other 15 follow in the next frame.
  EXPECT_EQ(hand(cl, 0, 0xFFFE).size(), 60u);  // one frame of single points
  EXPECT_EQ(hand(cl, 2, 0xFFFE).size(), 15u);
  const std::vector<sent_item> floats = hand(cl, 4, 0xFFFE);
  ASSERT_FALSE(floats.empty());
  EXPECT_EQ(floats.front(), (sent_item{1, 6, 200, 150, 0}));  // the newest 25 floats were kept
}

// Trimming erases whole runs in flight first, and the hand-over records of those runs with them:
// a later acknowledgement must not erase entries that were never handed over.
TEST_F(queue_rig, trimming_runs_in_flight_keeps_the_hand_over_bookkeeping_in_step) {
  build();
  ASSERT_TRUE(out->client_connect(cl));
  std::vector<std::pair<std::string, double>> values;
  for (int i = 0; i < 60; ++i) values.push_back({"f1", 1000.0 + i});
  put(values);
  out->round();
  // 243 octets hold 30 floats of 8, so the 60 values fill frames 0 and 2 exactly.
  EXPECT_EQ(hand(cl, 0, 0xFFFE).size(), 30u);
  EXPECT_EQ(hand(cl, 2, 0xFFFE).size(), 30u);
  ASSERT_EQ(out->in_flight(cl), 60u);
  values.clear();
  for (int i = 0; i < 45; ++i) {
    values.push_back({"sp1", i % 2 == 0 ? 1.0 : 0.0});
    values.push_back({"f2", 2000.0 + i});
  }
  // Now 60 + 90 = 150 entries are queued against a limit of 100. A run in flight goes as a whole:
  // after the first 30 there are 120, still too many, and after the second 90. Hence 60 are
  // removed where 50 would have been enough.
  put(values);
  out->round();
  out->round();
  EXPECT_EQ(log_count("=== Переполнение буфера передачи клиента '10.0.0.1', удалено сигналов: 60 "
                      "========================="),
            1);
  EXPECT_EQ(out->queued(cl), 90u);
  EXPECT_EQ(out->in_flight(cl), 0u);
  // The peer now acknowledges frames 0 and 2: nothing queued is erased for them.
  const std::vector<sent_item> next = hand(cl, 4, 2);
  // Had the records of frames 0 and 2 survived the trimming, their acknowledgement would have
  // erased 60 of the 90 waiting entries here.
  ASSERT_EQ(next.size(), 45u);
  EXPECT_EQ(next.front(), (sent_item{1, 1, 100, 1, 0}));
  EXPECT_EQ(out->queued(cl), 90u);
  // Number 4 belongs to the 45 single points handed over just before, so these and no others are
  // erased and the 45 floats remain.
  const std::vector<sent_item> after = hand(cl, 6, 4);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), (sent_item{1, 6, 201, 2000, 0}));
  EXPECT_EQ(out->queued(cl), 45u);
}

TEST_F(queue_rig, the_pre_buffer_goes_to_new_clients_only_and_ages_out) {
  build({{"prebuff", "1"}}, {{"wsend", "1"}});
  EXPECT_TRUE(out->has_client("preBuff"));
  // "wsend" 1 applies to the pre-buffer too: the single point is collected, the float is not.
  put({{"sp1", 1}, {"f1", 5}});
  out->round();
  EXPECT_EQ(out->queued("preBuff"), 1u);  // collects like an absent client
  ASSERT_TRUE(out->client_connect(cl));
  EXPECT_EQ(hand(cl, 0, 0xFFFE), (std::vector<sent_item>{{1, 1, 100, 1, 0}}));
  // A new client receives a copy, so the pre-buffer keeps its entry for the next one.
  EXPECT_EQ(out->queued("preBuff"), 1u);
  out->client_leave(cl);
  put("sp2", 1);
  out->round();
  // The known client has its own queued entries: no copy.
  ASSERT_TRUE(out->client_connect(cl));
  // The first value was never acknowledged and comes again from the client's own queue. A copy
  // from the pre-buffer on top would deliver both values twice.
  EXPECT_EQ(hand(cl, 0, 0xFFFE), (std::vector<sent_item>{{1, 1, 100, 1, 0}, {1, 1, 101, 1, 0}}));
  EXPECT_EQ(out->queued("preBuff"), 2u);
  ASSERT_TRUE(out->client_connect("10.0.0.2"));
  // A client without a record gets the two collected values at once on connecting.
  EXPECT_EQ(out->queued("10.0.0.2"), 2u);
  // Values older than old_t leave the pre-buffer; it is never expired itself.
  clock.advance_ms(60001);
  out->round();
  EXPECT_TRUE(out->has_client("preBuff"));
  EXPECT_EQ(out->queued("preBuff"), 0u);
}

TEST_F(out_rig, dead_band_and_spor_decide_what_counts_as_a_change) {
  struct row {
    const char* mbf;
    const char* apperc;
    double last, next;
    bool sent;
  };
  // With a band of 10 % around 50 the limit is 5: 54 is held back, 56 is sent. With "apperc" 0 the
  // band is absolute: a step of 1.5 stays within 2. The same 4 units from -50 are sent, and
  // neither a negative nor a zero "mbf" holds back the change in its row.
  const std::vector<row> rows = {
      {"10", "1", 50, 54, false}, {"10", "1", 50, 56, true},  {"10", "1", -50, -54, true},
      {"2", "0", 50, 51.5, false}, {"-2", "0", 50, 52, true}, {"0", "0", 50, 50.25, true},
  };
  station();
  data_set();
  tm_asdu_out* a = asdu(1);
  tm_asdu_out* silent = asdu(2, {{"spor", "0"}, {"wsend", "2"}});
  for (size_t i = 0; i < rows.size(); ++i)
    obj(a, 6, static_cast<int>(10 + i), "m" + std::to_string(i),
        {{"mbf", rows[i].mbf}, {"apperc", rows[i].apperc}});
  obj(silent, 1, 1, "q");
  ASSERT_EQ(check_all(), "");
  ASSERT_TRUE(out->client_connect(cl));
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string s = "m" + std::to_string(i);
    put(s, rows[i].last);
    out->round();
    // Entries of earlier rows are still queued, so the row is judged by the difference. It is
    // taken after the first value has settled.
    const size_t before = out->queued(cl, 6);
    put(s, rows[i].next);
    out->round();
    EXPECT_EQ(out->queued(cl, 6) - before, rows[i].sent ? 1u : 0u) << i;
    // The current value follows every change, sent or not.
    const std::vector<sent_item> gi = interrogate(1, nullptr);
    ASSERT_EQ(gi.size(), rows.size());
    // The addresses are 10 + i, so the interrogation lists the objects in row order and gi[i]
    // belongs to row i.
    EXPECT_EQ(gi[i].value, rows[i].next);
  }
  // A status change counts whatever the value.
  put("m0", 54, tm_status::_aNT);
  out->round();
  const size_t queued = out->queued(cl, 6);
  put("m0", 54, tm_status::_aNT);
  out->round();
  EXPECT_EQ(out->queued(cl, 6), queued);
  put("m0", 54, 0);
  out->round();
  EXPECT_EQ(out->queued(cl, 6), queued + 1);
  // spor 0 never queues.
  put("q", 1);
  out->round();
  EXPECT_EQ(out->queued(cl, 1), 0u);
  EXPECT_EQ(interrogate(2, nullptr), (std::vector<sent_item>{{2, 1, 1, 1, 0}}));
}

TEST_F(out_rig, values_take_the_form_of_their_object_type) {
  station();
  data_set();
  tm_asdu_out* a = asdu(1);
  obj(a, 1, 1, "v1");
  obj(a, 3, 2, "v3");
  obj(a, 5, 3, "v5");
  obj(a, 6, 4, "v6");
  obj(a, 7, 5, "v7");
  ASSERT_EQ(check_all(), "");
  // Each value falls outside what its type can hold: 5 becomes 1 for a single point, 100.7 is
  // limited to 63 for type 3, 12.4 and 41.9 lose their fraction, and 0.1 is rounded to a 32-bit
  // float.
  put({{"v1", 5}, {"v3", 100.7}, {"v5", 12.4}, {"v6", 0.1}, {"v7", 41.9}});
  out->round();
  const std::vector<sent_item> gi = interrogate(1, nullptr);
  // Four of the five objects, because type 7 is answered only when the filter asks for it.
  ASSERT_EQ(gi.size(), 4u);
  EXPECT_EQ(gi[0].value, 1);
  EXPECT_EQ(gi[1].value, 63);
  EXPECT_EQ(gi[2].value, 12);
  EXPECT_EQ(gi[3].value, static_cast<double>(0.1f));
  EXPECT_EQ(interrogate(1, nullptr, 7), (std::vector<sent_item>{{1, 7, 5, 41, 0}}));
  // The records' display values follow in one hand-over to the signal engine.
  const tm_dig_list digs = state_input();
  EXPECT_EQ(digs.size(), 5u);
}

// ---- Commands ---------------------------------------------------------------------------------

struct command_rig : out_rig {
  void build() {
    station();
    data_set();
    tm_asdu_out* a = asdu(1);
    // "se" 1 makes a select obligatory for object 500; object 501 may be executed directly.
    cmd(a, 1, 500, "c1", {{"se", "1"}});
    cmd(a, 6, 501, "c2");
    // A command signal whose interlock refuses every value.
    tm_test::flagged_sig* lock = add("c3");
    // The interlock expression is replaced by a function that returns 0 for whatever value is
    // asked, which the data set takes as a refusal. cmd() below finds this prepared signal by name
    // and does not create another.
    lock->sigcmd = 1;
    lock->set_expr_texts(new std::vector<std::string>{"interlock"});
    auto* parsers = new tm_test::fake_parsers();
    parsers->fns.push_back([] { return muDS{0.0, 0, 0, 0}; });
    lock->set_parsers(parsers);
    cmd(a, 1, 502, "c3");
    ASSERT_EQ(check_all(), "");
  }
  uint16_t run(char op, const std::string& client, uint16_t asdu, uint32_t ioa, int kind,
               double value) {
    iec_value_item item;
    item.ioa = ioa;
    item.value.value = value;
    item.value.time = clock.now_ms();
    return op == 'S' ? out->select(client, asdu, item, kind)
                     : out->execute(client, asdu, item, kind);
  }
};

// The answers are causes of transmission. 7 confirms the activation, and 0x47 is the same 7 with
// the negative bit 0x40. The decimal 46 and 47 report an unknown common address and an unknown
// object; 47 must not be mistaken for 0x47.
TEST_F(command_rig, select_and_execute_answer_by_lookup_permission_and_selection) {
  build();
  struct row {
    char op;
    const char* client;
    uint16_t asdu;
    uint32_t ioa;
    int kind;
    double value;
    int64_t wait_ms;  // before the operation
    uint16_t cause;
  };
  const char* b = "10.0.0.2";
  // The rows form one sequence, since a selection made in one row is used in a later one;
  // inserting or moving a row changes the answers after it. A passed execute uses the selection
  // up. A refused attempt by another client does not: the owner's execute right after it still
  // passes.
  const std::vector<row> rows = {
      {'E', cl.c_str(), 1, 500, 1, 1, 0, 0x47},   // execute without select
      {'S', cl.c_str(), 1, 500, 1, 1, 0, 7},
      {'E', cl.c_str(), 1, 500, 1, 1, 0, 7},
      {'E', cl.c_str(), 1, 500, 1, 1, 0, 0x47},   // a second execute
      {'S', cl.c_str(), 9, 500, 1, 1, 0, 46},     // unknown common address
      {'S', cl.c_str(), 1, 999, 1, 1, 0, 47},     // unknown object
      {'S', cl.c_str(), 1, 500, 2, 1, 0, 47},     // another command kind
      {'S', cl.c_str(), 1, 502, 1, 1, 0, 0x47},   // refused by the interlock
      {'E', cl.c_str(), 1, 502, 1, 1, 0, 0x47},
      {'S', cl.c_str(), 1, 500, 1, 1, 0, 7},      // selected 1, executed 0
      {'E', cl.c_str(), 1, 500, 1, 0, 0, 0x47},
      {'S', cl.c_str(), 1, 500, 1, 1, 0, 7},      // selected by one client, executed by another
      {'E', b, 1, 500, 1, 1, 0, 0x47},
      {'E', cl.c_str(), 1, 500, 1, 1, 0, 7},
      {'S', cl.c_str(), 1, 500, 1, 1, 0, 7},      // a selection lasts 30 s
      {'E', cl.c_str(), 1, 500, 1, 1, 30001, 0x47},
      {'S', cl.c_str(), 1, 500, 1, 1, 0, 7},
      {'E', cl.c_str(), 1, 500, 1, 1, 29000, 7},
      {'S', cl.c_str(), 1, 501, 6, 2.5, 0, 7},    // another object selected
      {'E', cl.c_str(), 1, 500, 1, 1, 0, 0x47},
      {'E', cl.c_str(), 1, 501, 6, 12.5, 0, 7},   // no select needed
      {'E', cl.c_str(), 1, 501, 5, 12.5, 0, 47},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    // The wait comes before the operation, so 30001 ms let the selection of the previous row run
    // out, while 29000 ms do not.
    clock.advance_ms(r.wait_ms);
    EXPECT_EQ(run(r.op, r.client, r.asdu, r.ioa, r.kind, r.value), r.cause) << "row " << i;
  }
}

TEST_F(command_rig, a_passed_execute_hands_signal_and_record_to_the_engine_together) {
  build();
  // Both calls empty the lists of what reached the engine while the rig was built, so that later
  // reads show the commands' effect alone.
  input();
  state_input();
  ASSERT_EQ(run('S', cl, 1, 500, 1, 1), 7);
  EXPECT_TRUE(input().empty());  // a select writes nothing
  ASSERT_EQ(run('E', cl, 1, 500, 1, 1), 7);
  const tm_upd_list values = input();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.front().sig, buff.find_sig("c1"));
  EXPECT_EQ(values.front().val.value, 1.0);
  // The signal takes the time carried by the command item, which run() sets to the current test
  // clock.
  EXPECT_EQ(values.front().val.time, clock.now_ms());
  const tm_dig_list digs = state_input();
  ASSERT_EQ(digs.size(), 1u);
  EXPECT_EQ(digs.front().dig->ident, "_" + st->var_ok() + "O1_500");
  EXPECT_EQ(digs.front().val.value, 1.0);
  // Refused commands write nothing.
  ASSERT_EQ(run('E', cl, 1, 500, 1, 0), 0x47);
  ASSERT_EQ(run('E', cl, 1, 502, 1, 1), 0x47);
  EXPECT_TRUE(input().empty());
}

// ---- Clients ------------------------------------------------------------------------------------

TEST_F(queue_rig, client_records_are_bounded_and_give_way_oldest_absent_first) {
  build();
  auto name = [](int i) { return "10.1.0." + std::to_string(i); };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(out->client_connect(name(i))) << i;
  // A full table makes room by removing an absent client. With all 64 connected there is none to
  // remove, so the connection fails and leaves no record behind.
  EXPECT_FALSE(out->client_connect("10.2.0.1"));  // all 64 connected
  EXPECT_FALSE(out->has_client("10.2.0.1"));
  clock.advance_ms(40000);
  // Client 5 leaves one second before client 3, which makes it the one to give way.
  out->client_leave(name(5));
  clock.advance_ms(1000);
  out->client_leave(name(3));
  ASSERT_TRUE(out->client_connect("10.2.0.1"));
  EXPECT_FALSE(out->has_client(name(5)));  // away longest
  EXPECT_TRUE(out->has_client(name(3)));
  EXPECT_EQ(out->client_count(), 64u);
  // Giving way writes the same line as a timeout, although client 5 was away for just one second.
  EXPECT_EQ(log_count("=== Отмена отложенной передачи для клиента '10.1.0.5' - истек таймаут "
                      "ожидания подключения ========================="),
            1);
}

TEST_F(queue_rig, the_pre_buffer_takes_no_place_among_the_clients) {
  build({{"prebuff", "1"}});
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(out->client_connect("10.1.0." + std::to_string(i)));
  // 64 clients and the pre-buffer: client_count() includes it, the limit does not.
  EXPECT_EQ(out->client_count(), 65u);
  EXPECT_TRUE(out->has_client("preBuff"));
}

TEST_F(queue_rig, data_transfer_flags_follow_the_link_and_the_default) {
  build();
  EXPECT_FALSE(out->any_transfer());
  out->link_state(cl, 1);  // no record yet: nothing
  EXPECT_FALSE(out->any_transfer());
  ASSERT_TRUE(out->client_connect(cl));
  EXPECT_FALSE(out->any_transfer());
  out->link_state(cl, 1);
  EXPECT_TRUE(out->any_transfer());
  out->link_state(cl, 0);
  EXPECT_FALSE(out->any_transfer());
  // The default reaches clients that connect afterwards: the second client transfers without a
  // link_state call, while the first stays at 0.
  out->set_default_transfer(1);
  ASSERT_TRUE(out->client_connect("10.0.0.2"));
  EXPECT_TRUE(out->any_transfer());
  // A 104 station with "apdu_act" -1 gives its data set that default itself.
  parts.clear();
  station({{"apdu_act", "-1"}});
  data_set();
  obj(asdu(1), 1, 1, "x1");
  ASSERT_EQ(check_all(), "");
  ASSERT_TRUE(out->client_connect(cl));
  EXPECT_TRUE(out->any_transfer());
}

TEST_F(queue_rig, the_reset_signal_drops_the_queues_of_clients_without_data_transfer) {
  station();
  // "varoldreset" names the signal that requests the reset.
  data_set({{"varoldreset", "R"}});
  sig("R");
  tm_asdu_out* a = asdu(1, {{"wsend", "2"}});
  obj(a, 1, 100, "sp1");
  ASSERT_EQ(check_all(), "");
  ASSERT_TRUE(out->client_connect("10.0.0.2"));
  out->link_state("10.0.0.2", 1);
  ASSERT_TRUE(out->client_connect(cl));
  out->client_leave(cl);
  put("sp1", 1);
  out->round();
  ASSERT_EQ(out->queued(cl), 1u);
  struct row {
    double value;
    uint32_t status;
    bool drop;
  };
  // A non-zero value raises the flag, 2 as well as 1, but not while its status says invalid or
  // uncertain. A later value that does not qualify takes the flag back.
  const std::vector<row> rows = {
      {1, 0, true}, {1, tm_status::_aIV, false}, {2, 0, true}, {1, tm_status::_aUNC, false},
      {0, 0, false},
  };
  for (const row& r : rows) {
    put("R", r.value, r.status);
    out->round();
    EXPECT_EQ(out->drop_flag(), r.drop) << r.value << " " << r.status;
  }
  out->round();  // without news the flag stays
  EXPECT_FALSE(out->drop_flag());
  put("R", 1);
  out->round();
  ASSERT_TRUE(out->drop_flag());
  // The flag from the round before acts in this one: the absent client loses its queue, this new
  // change included, while the client with data transfer keeps both values of sp1.
  put("sp1", 0);
  out->round();
  EXPECT_EQ(out->queued(cl), 0u);
  EXPECT_EQ(out->queued("10.0.0.2"), 2u);
  EXPECT_EQ(log_count("=== Сброс буфера отложенной передачи для клиента '10.0.0.1'"), 1);
}

// ---- Interrogation ----------------------------------------------------------------------------

TEST_F(out_rig, interrogation_groups_consecutive_objects_of_one_kind) {
  station();
  data_set();
  tm_asdu_out* a = asdu(1, {{"sq", "1"}, {"cyclt", "1"}});
  tm_asdu_out* b = asdu(2);
  tm_asdu_out* c = asdu(2);
  for (int i : {1, 2, 3, 6}) obj(a, 1, i, "a" + std::to_string(i));
  obj(a, 6, 4, "a4");
  obj(a, 7, 7, "a7");
  obj(b, 1, 1, "b1");
  obj(c, 1, 2, "c2");
  ASSERT_EQ(check_all(), "");
  iec_out_data d;
  d.cause = 20;
  // request() is called directly, because flatten() would hide where one group ends and the next
  // begins.
  out->request(1, nullptr, d);
  ASSERT_EQ(d.asdus.size(), 1u);
  std::vector<std::vector<uint32_t>> groups;
  for (const auto& g : d.asdus.at(1)) {
    EXPECT_EQ(g.second.sq, 1);
    EXPECT_EQ(g.second.time_tag, 1);
    EXPECT_EQ(g.second.cause, 20);
    std::vector<uint32_t> ioas;
    for (const auto& v : g.second.values) ioas.push_back(v.ioa);
    groups.push_back(ioas);
  }
  // Addresses 1, 2, 3 are consecutive and form one group, the gap before 6 starts another, and
  // address 4 stands apart because its kind differs. The type 7 object is missing without its
  // filter.
  EXPECT_EQ(groups, (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {6}, {4}}));
  EXPECT_EQ(interrogate(1, nullptr, 7), (std::vector<sent_item>{{1, 7, 7, 0, 1}}));
  // One ASDU by its identity, all ASDUs of an address, the whole data set.
  EXPECT_EQ(interrogate(2, c->identity_key()), (std::vector<sent_item>{{2, 1, 2, 0, 0}}));
  EXPECT_EQ(interrogate(2, nullptr).size(), 2u);
  // Address 0 means the whole data set: five objects of the first ASDU, its type 7 object left
  // out, and one from each of the other two.
  EXPECT_EQ(interrogate(0, nullptr).size(), 7u);
  EXPECT_EQ(interrogate(3, nullptr).size(), 0u);
  int other = 0;
  // An identity that belongs to no asduOut matches nothing, even though the address exists.
  EXPECT_EQ(interrogate(2, &other).size(), 0u);
}

TEST_F(out_rig, start_takes_the_current_values_without_queueing_them) {
  station();
  data_set();
  obj(asdu(1, {{"wsend", "2"}}), 6, 1, "m", {{"mbf", "10"}});
  ASSERT_EQ(check_all(), "");
  ASSERT_TRUE(out->client_connect(cl));
  // The news is still waiting when start() is called. start() takes it over as current and last
  // transmitted value, so the connected client is not sent it as a change.
  put("m", 40);  // as the engine's start hands the settled values
  out->start();
  out->stop();
  buff.thread_group().wait(0, 30000);
  // Connecting succeeds again because the client records were deleted when the thread ended; a
  // record still connected would refuse it.
  ASSERT_TRUE(out->client_connect(cl));
  EXPECT_EQ(interrogate(1, nullptr), (std::vector<sent_item>{{1, 6, 1, 40, 0}}));
  EXPECT_EQ(out->queued(cl), 0u);
  // 40 is the last transmitted value now: 45 lies within the dead band.
  put("m", 45);
  out->round();
  EXPECT_EQ(out->queued(cl), 0u);
}

// ---- Clock and thread -------------------------------------------------------------------------

TEST_F(out_rig, clock_synchronisation_sets_the_clock_only_when_iec_is_the_source) {
  station();
  data_set({{"dtget", "1"}});
  asdu(1);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(out->set_clock(1700000123456), 1);
  clock.set_accept(false);
  // The clock was asked and declined, so the call is on the list below, whereas the third call is
  // stopped by the configured time source before it reaches the clock.
  EXPECT_EQ(out->set_clock(1700000123457), 0);
  clock.set_accept(true);
  xqKIT::xq_file_write_str(path_sys_cfg(), "SYS_TIMESYNC_SOURCE=1\n", false);
  // The file alone changes nothing; the engine has to load it again.
  buff.engine().load_sys_cfg();
  EXPECT_EQ(out->set_clock(1700000123458), 0);
  EXPECT_EQ(clock.set_calls(), (std::vector<int64_t>{1700000123456, 1700000123457}));
}

TEST_F(queue_rig, the_thread_runs_rounds_and_ends_with_the_records_deleted) {
  build();
  ASSERT_TRUE(out->client_connect(cl));
  out->start();
  // The thread is listed in the group under the data set's name prefix. Waiting for that entry
  // makes sure that the following change meets a running thread.
  ASSERT_TRUE(tm_test::wait_until([&] {
    for (const auto& m : buff.thread_group().members()) {
      if (m.second == out->name_prefix()) return true;
    }
    return false;
  }));
  put("sp1", 1);
  EXPECT_TRUE(tm_test::wait_until([&] { return out->queued(cl) == 1; }));
  out->stop();
  // stop() only requests the end. The records may be counted after the thread has left the group,
  // since it deletes them on its way out.
  buff.thread_group().wait(0, 30000);
  EXPECT_TRUE(buff.thread_group().members().empty());
  EXPECT_EQ(out->client_count(), 0u);
  EXPECT_TRUE(out->stopped());
}

// ---- Through the protocol engine ----------------------------------------------------------------

namespace {
// The engine over the data set, its frames read back as 104 APDUs with the control field
// 00 00 00 00 and the send and acknowledged numbers the test gives.
class numbered_engine : public engine_rig::test_engine {
public:
  using engine_rig::test_engine::test_engine;
  std::string frame(uint16_t send, uint16_t ack) {
    // next_asdu returns the end of the frame counted from the start of the send area, the six
    // header octets included, or a value not above 0 when there is nothing to send.
    const int end = next_asdu(send, ack);
    if (end <= 0) return "";
    uint8_t* s = send_area();
    s[0] = 0x68;
    // The length octet leaves out itself and the start octet: a frame of 16 octets carries 0x0E.
    s[1] = static_cast<uint8_t>(end - 2);
    // The send and acknowledged numbers are kept out of the text, so a repeated frame compares
    // equal to the first one.
    s[2] = s[3] = s[4] = s[5] = 0;
    return tm_test::to_hex(s, static_cast<size_t>(end));
  }
  // The frames of the next calls, numbered from send on (2 per frame as on 104).
  std::vector<std::string> frames(uint16_t send, uint16_t ack, int calls) {
    std::vector<std::string> v;
    for (int i = 0; i < calls; ++i) {
      const std::string f = frame(send, ack);
      // A call that yields nothing uses up no send number, so asking more often than there are
      // frames is harmless and shows that no extra frame follows.
      if (f.empty()) continue;
      v.push_back(f);
      send = static_cast<uint16_t>(send + 2);
    }
    return v;
  }
};
}  // namespace

TEST_F(out_rig, a_change_unacknowledged_when_the_link_broke_goes_out_again_after_reconnect) {
  // The time tag is written in local time, so the zone is fixed to keep the expected octets the
  // same on any machine.
  tm_test::tz_scope utc("UTC");
  station();
  data_set({{"cp56", "1"}});
  obj(asdu(1, {{"spor", "2"}, {"wsend", "1"}, {"cycl", "-1"}}), 1, 100, "sp1");
  ASSERT_EQ(check_all(), "");
  iec_asdu_params params = st->asdu_params();
  // The engine works on its own copy of the block, and this name links it to the client's queue in
  // the data set.
  params.client = cl;
  ASSERT_TRUE(out->client_connect(cl));
  auto engine = std::make_unique<numbered_engine>(params);
  // End of initialisation first: M_EI_NA_1, cause 4, common address 1, COI 0.
  EXPECT_EQ(engine->frames(0, 0xFFFE, 3),
            (std::vector<std::string>{"68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00"}));
  put("sp1", 1);  // 2023-11-14 22:13:20.000 UTC
  out->round();
  // M_SP_TB_1, spontaneous, address 100, SIQ 01, CP56Time2a 20000 ms, 13 min, 22 h, day 14
  // (day of week not used), month 11, year 23.
  const std::string change =
      "68 15 00 00 00 00 1E 01 03 00 01 00 64 00 00 01 20 4E 0D 16 0E 0B 17";
  EXPECT_EQ(engine->frames(2, 0xFFFE, 3), (std::vector<std::string>{change}));
  // The link breaks before the acknowledgement; the engine goes with the connection.
  engine.reset();
  // There is no client_leave here, and a connected client would be refused. That this succeeds
  // shows that destroying the engine released the client.
  ASSERT_TRUE(out->client_connect(cl));
  engine = std::make_unique<numbered_engine>(params);
  // The new engine starts with its own end of initialisation in frame 0. The unacknowledged change
  // follows in frame 2 with its original time tag.
  EXPECT_EQ(engine->frames(0, 0xFFFE, 4),
            (std::vector<std::string>{"68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00", change}));
  // Acknowledged now: nothing more to send, nothing left queued.
  EXPECT_EQ(engine->frames(4, 2, 3), std::vector<std::string>{});
  EXPECT_EQ(out->queued(cl), 0u);
}

TEST(iec_out_registry, the_elements_are_registered_with_their_type_queries) {
  // Declared before its children, so it is destroyed after them and their parent pointer stays
  // valid.
  std::unique_ptr<tm_ref> set(create_component(nullptr, "iecOut"));
  ASSERT_NE(set, nullptr);
  EXPECT_NE(set->as_asdu_out_set(), nullptr);
  EXPECT_NE(set->as_started(), nullptr);
  // The two queries tell the levels apart: the data set answers as the set only, the asduOut as a
  // single ASDU only, and the elements below it do not answer as an ASDU.
  EXPECT_EQ(set->as_asdu_out(), nullptr);
  std::unique_ptr<tm_ref> a(create_component(set.get(), "asduOut"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as_asdu_out(), a.get());
  EXPECT_EQ(a->as_asdu_out_set(), nullptr);
  for (const char* name : {"objOut", "cmdRecv"}) {
    std::unique_ptr<tm_ref> c(create_component(a.get(), name));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_STREQ(c->type_name(), name);
    EXPECT_EQ(c->as_asdu_out(), nullptr);
  }
}
