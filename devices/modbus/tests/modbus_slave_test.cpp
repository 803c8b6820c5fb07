// The Modbus server component "MBsvr" and its register groups under a "port" with a channel,
// against a test buffer: the configuration checks with their texts, the addresses and keys the
// registers get, the holders, the signals followed by the component thread, the writes of
// masters (to the shown signal or the write target, refused for input registers whose signal is
// not the server's to write and for command signals that refuse the value), the connection count
// and one engine made by the component on a request written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices/modbus/mb_coding.h"
#include "devices/modbus/tests/mb_component_fixture.h"
#include "devices/modbus/tm_mb_slave.h"
#include "testkit/hex.h"
#include "testkit/signal_doubles.h"
#include "testkit/wait.h"

namespace {

using tm_mb_test::attr_map;
using tm_mb_test::merged;

// Twelve significant digits keep whole register values in plain form: 4660 prints as "4660", while
// the stream's default of six digits would turn 4000000000 into "4e+09". The tests compare these
// texts directly.
std::string num(double v) {
  std::ostringstream os;
  os << std::setprecision(12) << v;
  return os.str();
}

struct slave_fixture : tm_mb_test::mb_component_fixture {
  // Each started server is asked to stop first, then one wait covers the whole thread group. This
  // must happen in the destructor body: the fixture's members and its base are destroyed right
  // after it. `started` holds plain pointers, so a server given to run() has to stay alive until
  // here.
  ~slave_fixture() override {
    for (tm_mb_slave* s : started) s->stop();
    buff.thread_group().wait(0, 90000);
  }
  // The defaults give a configuration that passes the checks; `attrs` win over them, which is how
  // the fault rows put a bad "mbtout" in place of "60". A fresh "var_ok" signal per server also
  // keeps holder names apart, since they are built from it.
  tm_mb_slave* server(tm_ref* parent, const attr_map& attrs = {}) {
    return part<tm_mb_slave>(
        parent, merged({{"var_ok", fresh("sv")}, {"log_sz", "10"}, {"mbtout", "60"}}, attrs));
  }
  tm_mb_slave* server(const attr_map& attrs = {}) { return server(port(), attrs); }
  // `first` is the address of the group's first register; the registers added later take the
  // following addresses in the order they are added.
  tm_ref* iregs(tm_ref* s, int mbrt, int first, const attr_map& attrs = {}) {
    return part<tm_mb_iREGs>(
        s, merged({{"mbrt", std::to_string(mbrt)}, {"mbfirst", std::to_string(first)}}, attrs));
  }
  tm_ref* oregs(tm_ref* s, int mbrt, int first, const attr_map& attrs = {}) {
    return part<tm_mb_oREGs>(
        s, merged({{"mbrt", std::to_string(mbrt)}, {"mbfirst", std::to_string(first)}}, attrs));
  }
  tm_ref* ireg(tm_ref* g, const std::string& s) { return part<tm_mb_ireg>(g, {{"sig", s}}); }
  // Without "osig" the register both shows and writes `sig`. With it, `sig` becomes the write
  // target and masters read the value of `osig`.
  tm_ref* oreg(tm_ref* g, const std::string& s, const std::string& osig = "") {
    attr_map a{{"sig", s}};
    if (!osig.empty()) a["osig"] = osig;
    return part<tm_mb_oreg>(g, a);
  }
  // Call this after check_all() has accepted the configuration, and not for a server destroyed
  // before the fixture is.
  void run(tm_mb_slave* s) {
    s->start();
    started.push_back(s);
  }
  // The values a read finds, as text ("" when none).
  static std::string read(tm_mb_slave* s, int fn, int address, int count) {
    // The array is left unset because just the first n entries are read. A refused read gives n =
    // 0 and so "", which differs from the "0" of a register that has no news yet.
    double v[125];
    int type = 0;
    const int n = s->read_values(fn, type, address, count, v);
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + num(v[i]);
    return out;
  }
  std::vector<tm_mb_slave*> started;
};

}  // namespace

TEST_F(slave_fixture, configuration_faults_are_refused_with_their_texts) {
  add("_SYS");
  // The lambdas build nothing here; each configuration comes into being when expect_checks runs
  // its row.
  const std::vector<check_case> rows = {
      {"valid",
       [&] {
         tm_mb_slave* s = server();
         ireg(iregs(s, 3, 10), fresh("A"));
         oreg(oregs(s, 3, 0), fresh("W"), fresh("S"));
         return check_all();
       },
       ""},
      {"mbtout 0", [&] { server({{"mbtout", "0"}}); return check_all(); },
       "Параметр mbtout (mbtout) вне 1..10000"},
      {"mbtout 10001", [&] { server({{"mbtout", "10001"}}); return check_all(); },
       "Параметр mbtout (mbtout) вне 1..10000"},
      {"mbspace1", [&] { server({{"mbspace1", "3"}}); return check_all(); },
       "Параметр mbspace1 (mbspace1) вне 0..2"},
      {"mbrt", [&] { iregs(server(), 7, 0); return check_all(); },
       "Параметр mbrt (mbrt) вне 1..6"},
      {"mbgr", [&] { oregs(server(), 4, 0, {{"mbgr", "3"}}); return check_all(); },
       "mbgr: одно из 2, 4"},
      {"group under a port", [&] { iregs(port(), 3, 0); return check_all(); },
       "<refCheckParentTp>: Parent must be 'MBsvr'"},
      {"input register under an output group",
       [&] {
         ireg(oregs(server(), 3, 0), fresh("A"));
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBiREGs'"},
      {"output register under an input group",
       [&] {
         oreg(iregs(server(), 3, 0), fresh("W"));
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBoREGs'"},
      {"no signal", [&] { ireg(iregs(server(), 3, 0), ""); return check_all(); },
       "Не задан сигнал sig"},
      {"unknown signal", [&] { ireg(iregs(server(), 3, 0), "NOSUCH"); return check_all(); },
       "Нет сигнала NOSUCH (sig)"},
      {"unknown shown signal",
       [&] {
         oreg(oregs(server(), 3, 0), fresh("W"), "NOSUCH");
         return check_all();
       },
       "Нет сигнала NOSUCH (osig)"},
      {"system signal written", [&] { oreg(oregs(server(), 3, 0), "_SYS"); return check_all(); },
       "Системный сигнал _SYS"},
      {"written signal bound twice",
       [&] {
         // The second register has its own shown signal and is refused all the same: what may not
         // repeat is the signal written.
         const std::string w = fresh("W");
         tm_ref* g = oregs(server(), 3, 0);
         oreg(g, w);
         oreg(g, w, fresh("S"));
         return check_all();
       },
       "Сигнал W"},
      {"repeated address",
       [&] {
         tm_mb_slave* s = server();
         ireg(iregs(s, 3, 10), fresh("A"));
         ireg(iregs(s, 3, 10), fresh("B"));
         return check_all();
       },
       "Регистр с адресом 10 уже есть : 'MBiREGs' ("},
      {"address beyond 65535",
       [&] {
         // 65535 is itself a valid first address, so the group passes with one register. The
         // second register would need 65536, and the fault is reported against the group's
         // "mbfirst".
         tm_ref* g = iregs(server(), 3, 65535);
         ireg(g, fresh("A"));
         ireg(g, "B99");
         return check_all();
       },
       "Параметр mbfirst (mbfirst) вне 0..65535 : 'MBiREGs' ("},
  };
  // The last row names "B99" directly, without fresh(). Adding it here is early enough because the
  // lambdas have not run yet, and it keeps that row from failing on an unknown signal instead of
  // the address.
  add("B99");
  expect_checks(rows);
}

TEST_F(slave_fixture, an_address_error_names_the_register_its_signal_and_the_address) {
  tm_mb_slave* s = server();
  tm_ref* g = iregs(s, 3, 65535);
  ireg(g, fresh("A"));
  // The name is kept because the message must quote this register's signal, the one pushed to
  // 65536, and not the signal of its neighbour at 65535.
  const std::string b = fresh("B");
  ireg(g, b);
  const std::string message = check_all();
  EXPECT_NE(message.find("\r\nMBireg '" + b + "' не может иметь адрес 65536 : 'MBireg' ("),
            std::string::npos)
      << message;

  // The faulty first configuration is dropped so that the next check_all() reports the repeated
  // address and not the old range error.
  parts.clear();
  tm_mb_slave* t = server();
  oreg(oregs(t, 3, 4), fresh("W"));
  const std::string w = fresh("W");
  oreg(oregs(t, 3, 4), w);
  const std::string repeated = check_all();
  EXPECT_NE(repeated.find("уже есть"), std::string::npos) << repeated;
  EXPECT_NE(repeated.find("\r\nMBoreg '" + w + "' не может иметь адрес 4 : 'MBoreg' ("),
            std::string::npos)
      << repeated;
}

TEST_F(slave_fixture, registers_take_addresses_keys_and_holders_in_configuration_order) {
  struct row {
    int space;
    bool output;
    int mbrt;
    const char* mbgr;
    std::vector<uint32_t> keys;  // of three registers from address 10
  };
  // A key is the address plus an offset for its address space. Space 0 adds 100000 to inputs and
  // nothing to outputs; space 1 adds nothing to inputs; space 2 adds 100000 to input bits, nothing
  // to output bits, 300000 to other inputs and 200000 to other outputs. With "mbgr" 2 the
  // addresses run 10, 12, 14, so a float output in space 2 gets 200010, 200012, 200014.
  const std::vector<row> rows = {
      {0, false, 3, "4", {100010, 100011, 100012}},
      {0, true, 3, "4", {10, 11, 12}},
      {0, false, 6, "2", {100010, 100012, 100014}},
      {1, false, 1, "4", {10, 11, 12}},
      {2, false, 1, "4", {100010, 100011, 100012}},
      {2, true, 1, "4", {10, 11, 12}},
      {2, false, 3, "4", {300010, 300011, 300012}},
      {2, true, 5, "2", {200010, 200012, 200014}},
  };
  for (const row& r : rows) {
    parts.clear();
    tm_mb_slave* s = server({{"mbspace1", std::to_string(r.space)}});
    tm_ref* g = r.output ? oregs(s, r.mbrt, 10, {{"mbgr", r.mbgr}})
                         : iregs(s, r.mbrt, 10, {{"mbgr", r.mbgr}});
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back(fresh("R"));
      r.output ? oreg(g, names.back()) : ireg(g, names.back());
    }
    ASSERT_EQ(check_all(), "");
    ASSERT_EQ(s->register_count(), 3u);
    const int step = std::string(r.mbgr) == "2" ? 2 : 1;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s->key(i), r.keys[i]) << r.space << " " << r.mbrt << " " << i;
      const tm_dig& h = s->holder(i);
      // The holder's name carries the address, not the key: the third float input of a step-2
      // group begins with "_", the "var_ok" name and "_i_14_", though its key is 100014. What
      // follows the prefix is left unchecked.
      const std::string prefix = "_" + s->var_ok() + (r.output ? "_o_" : "_i_") +
                                 std::to_string(10 + static_cast<int>(i) * step) + "_";
      EXPECT_EQ(h.ident.compare(0, prefix.size(), prefix), 0) << h.ident;
      EXPECT_EQ(h.sig, sig(names[i]));
      EXPECT_EQ(h.current.value, 0.0);
      EXPECT_EQ(h.current.status, 0u);
      EXPECT_EQ(buff.digs().count(h.ident), 1u);
    }
    // The group shows the next free address.
    EXPECT_EQ(g->display_name().substr(0, 3), std::to_string(10 + 3 * step) + " ");
  }
}

// Follows values from signal changes through the component thread to what a master reads, and then
// to the holder updates sent to the buffer.
TEST_F(slave_fixture, the_thread_brings_news_of_shown_signals_into_the_registers) {
  tm_mb_slave* s = server();
  const std::string a = fresh("A"), b = fresh("B"), t = fresh("T"), sh = fresh("S");
  tm_ref* g = iregs(s, 2, 0);
  ireg(g, a);
  ireg(g, b);
  oreg(oregs(s, 1, 0), t, sh);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(read(s, 4, 0, 2), "0 0");
  run(s);
  change(a, -40000.0);  // beyond int16: saturated by the type
  change(b, 12.6);
  change(sh, 5.0);
  change(t, 0.0);       // the write target is not shown
  ASSERT_TRUE(tm_test::wait_for([&] { return read(s, 4, 0, 2) != "0 0"; }, 5000));
  // The result of this wait is not asserted; on a time-out the read of the coil below reports the
  // failure. The shown 5.0 becomes 1 in a bit register, while the target's 0.0 would have read as
  // 0.
  tm_test::wait_for([&] { return read(s, 1, 0, 1) == "1"; }, 5000);
  // The expected text comes from the same conversion function, so this checks that the thread
  // applies the type, not how the function rounds or saturates.
  EXPECT_EQ(read(s, 4, 0, 2),
            num(tm_modbus::tm_mb_value_to_type(2, -40000.0)) + " " +
                num(tm_modbus::tm_mb_value_to_type(2, 12.6)));
  EXPECT_EQ(read(s, 1, 0, 1), "1");
  // One holder update per register, status and time of the holder kept.
  tm_dig_list digs;
  // The updates may arrive over several polls, so each batch is spliced onto the list until there
  // are three: for `a`, `b` and `sh`. A change of the target `t` must not add a fourth.
  tm_test::wait_for([&] {
    tm_dig_list more = state_input();
    digs.splice(digs.end(), more);
    return digs.size() >= 3;
  }, 5000);
  ASSERT_EQ(digs.size(), 3u);
  for (const tm_dig_update& d : digs) {
    EXPECT_EQ(d.val.status, 0u);
    EXPECT_EQ(d.val.time, d.dig->current.time);
  }
  EXPECT_EQ(s->holder(2).current.value, 1.0);
}

TEST_F(slave_fixture, writes_reach_the_shown_signal_or_the_write_target) {
  tm_mb_slave* s = server();
  const std::string w = fresh("W"), t = fresh("T"), sh = fresh("S");
  tm_ref* g = oregs(s, 3, 0);
  oreg(g, w);
  oreg(g, t, sh);
  ASSERT_EQ(check_all(), "");
  // The answer is the type number shared by the whole range, 3 here; 0 would mean the write is not
  // allowed.
  ASSERT_EQ(s->check_write(16, 0, 2), 3);
  const double values[] = {70000.0, 7.0};
  ASSERT_EQ(s->write_values(16, 0, 2, values), 0);
  // The register without a target shows the written value; the other still shows "osig".
  EXPECT_EQ(read(s, 3, 0, 2), num(tm_modbus::tm_mb_value_to_type(3, 70000.0)) + " 0");
  // Both signals get an update, in register order, with the value already converted to the
  // register's type: 70000 does not fit type 3 and is changed, 7 passes as it is.
  const tm_upd_list in = input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.front().sig, sig(w));
  EXPECT_EQ(in.front().val.value, tm_modbus::tm_mb_value_to_type(3, 70000.0));
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(in.back().sig, sig(t));
  EXPECT_EQ(in.back().val.value, 7.0);
  // Just the register without a target changes its holder. The other one waits for news of `sh`,
  // which never changes in this test, so its holder stays at 0.
  const tm_dig_list digs = state_input();
  ASSERT_EQ(digs.size(), 1u);
  EXPECT_EQ(digs.front().dig, &s->holder(0));
  EXPECT_EQ(s->holder(1).current.value, 0.0);
  // A write beyond the registers changes nothing.
  EXPECT_EQ(s->check_write(16, 0, 3), 0);
  // Two registers from address 1 run past the last one, so the whole write is refused with 2, even
  // though register 1 exists. The earlier input() call took the accepted updates, so an empty list
  // shows that this write sent none.
  EXPECT_EQ(s->write_values(16, 1, 2, values), 2);
  EXPECT_TRUE(input().empty());
}

TEST_F(slave_fixture, input_registers_are_written_only_where_the_server_may_write_the_signal) {
  const std::string free_sig = fresh("F"), bound = fresh("B"), mine = fresh("M");
  add("_SYSX");
  // Another server writes "bound"; this one writes "mine" through an output register too.
  tm_mb_slave* other = server();
  oreg(oregs(other, 3, 0), bound);
  // Space 1 puts inputs and outputs under common keys, which lets function 6 reach input
  // registers. It is also why the output group below starts at 10, clear of the inputs at 0 to 3.
  tm_mb_slave* s = server({{"mbspace1", "1"}});
  tm_ref* g = iregs(s, 3, 0);
  ireg(g, free_sig);
  ireg(g, bound);
  ireg(g, "_SYSX");
  ireg(g, mine);
  // `mine` is written by this same server, so its input register stays writable; `bound` belongs
  // to another server's output register and is not.
  oreg(oregs(s, 3, 10), mine);
  ASSERT_EQ(check_all(), "");
  EXPECT_TRUE(s->writable(0));
  EXPECT_FALSE(s->writable(1));
  EXPECT_FALSE(s->writable(2));
  EXPECT_TRUE(s->writable(3));
  EXPECT_EQ(s->check_write(6, 0, 1), 3);
  EXPECT_EQ(s->check_write(6, 1, 1), 0);
  // Register 0 could be written alone, but the range also takes in register 1, and one register
  // that may not be written refuses the whole range.
  EXPECT_EQ(s->check_write(16, 0, 2), 0);
  EXPECT_EQ(s->check_write(6, 2, 1), 0);
  EXPECT_EQ(s->check_write(6, 3, 1), 3);
  const double v[] = {9.0};
  ASSERT_EQ(s->write_values(6, 0, 1, v), 0);
  const tm_upd_list in = input();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, sig(free_sig));
}

TEST_F(slave_fixture, a_command_signal_that_refuses_the_value_refuses_the_whole_write) {
  tm_mb_slave* s = server();
  const std::string plain = fresh("P"), command = fresh("C");
  tm_ref* g = oregs(s, 3, 0);
  oreg(g, plain);
  oreg(g, command);
  ASSERT_EQ(check_all(), "");
  tm_sig* cmd = sig(command);
  cmd->sigcmd = 1;
  cmd->set_expr_texts(new std::vector<std::string>{"interlock"});
  auto* parsers = new tm_test::fake_parsers();
  double allowed_below = 10.0;
  // The interlock allows values below the bound: it sees the requested value in place.
  parsers->fns.push_back(
      [&] { return muDS{cmd->pending.value < allowed_below ? 1.0 : 0.0, 0, 0, 0}; });
  cmd->set_parsers(parsers);
  // The plain register comes first and its 1.0 is acceptable, yet 50 fails the bound of 10 on the
  // second. That neither signal nor holder changed shows the command is tested before anything is
  // written.
  const double refused[] = {1.0, 50.0};
  EXPECT_EQ(s->write_values(16, 0, 2, refused), 3);
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(state_input().empty());
  EXPECT_EQ(read(s, 3, 0, 2), "0 0");
  const double allowed[] = {1.0, 5.0};
  EXPECT_EQ(s->write_values(16, 0, 2, allowed), 0);
  EXPECT_EQ(input().size(), 2u);
  EXPECT_EQ(read(s, 3, 0, 2), "1 5");
}

TEST_F(slave_fixture, validity_follows_the_count_of_connections) {
  tm_mb_slave* s = server();
  ireg(iregs(s, 3, 0), fresh("A"));
  ASSERT_EQ(check_all(), "");
  const struct {
    bool report;
    int count;
  } steps[] = {{true, 1}, {true, 2}, {false, 1}, {false, 0}, {false, 0}, {true, 1}};
  // The count goes up and down with the reports but stops at 0: the second "down" at 0 is ignored,
  // so the next "up" gives 1 and the server is valid again.
  for (const auto& step : steps) {
    s->set_ok(step.report);
    EXPECT_EQ(s->connections(), step.count);
    EXPECT_EQ(s->is_ok(), step.count > 0);
  }
}

TEST_F(slave_fixture, an_engine_of_the_component_answers_and_counts_its_connection) {
  tm_mb_slave* s = server({{"mbtp", "2"}, {"kp", "1"}, {"mbb2", "1"}});
  const std::string a = fresh("A");
  ireg(iregs(s, 3, 10), a);
  ASSERT_EQ(check_all(), "");
  run(s);
  change(a, 0x1234);
  // The thread must have brought the value in first, or the engine would answer with 0. 4660 is
  // 0x1234 in decimal.
  ASSERT_TRUE(tm_test::wait_for([&] { return read(s, 4, 10, 1) == "4660"; }, 5000));
  std::unique_ptr<xqKIT::xq_buf_parser> engine(s->create_parser(&canal, "peer"));
  ASSERT_NE(engine, nullptr);
  // Creating an engine does not count as a connection; its first request does.
  EXPECT_EQ(s->connections(), 0);
  // Transaction 7, unit 1, read input register 10 ("mbb2" 1: high byte first on the wire).
  const std::vector<uint8_t> request = tm_test::hex("00 07 00 00 00 06 01 04 00 0A 00 01");
  std::memcpy(engine->recv_buf(), request.data(), request.size());
  engine->process(static_cast<int>(request.size()));
  ASSERT_GT(engine->send_len(), 0);
  // The transaction number comes back unchanged. The length 5 covers the unit, the function, the
  // byte count 2 and the two value bytes.
  EXPECT_EQ(tm_test::to_hex(engine->send_buf(), static_cast<size_t>(engine->send_len())),
            "00 07 00 00 00 05 01 04 02 12 34");
  engine->sent();
  EXPECT_EQ(s->connections(), 1);
  EXPECT_TRUE(s->is_ok());
  // Destroying the engine reports the link down, so the server must still exist at this point.
  engine.reset();
  EXPECT_EQ(s->connections(), 0);
  EXPECT_FALSE(s->is_ok());
}

// start() is called directly, since there is nothing for the fixture to stop later. The thread
// count is compared with the one before, so members already in the group do not matter.
TEST_F(slave_fixture, a_server_without_registers_starts_no_thread) {
  tm_mb_slave* s = server();
  ASSERT_EQ(check_all(), "");
  const size_t before = buff.thread_group().members().size();
  s->start();
  EXPECT_TRUE(s->stopped());
  EXPECT_EQ(buff.thread_group().members().size(), before);
}
