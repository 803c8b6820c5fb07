// The Modbus client component "MBclient" and its elements under a "port" with a channel, against
// a test buffer: the configuration checks with their texts, the request blocks the check
// prepares, and the destination operations called as the client engine calls them (on_values,
// kick, update_locks, update_addresses, fill_writes, on_write_done, mb_start, mb_stop). Time
// comes from the test clock; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "devices/common/tm_unique_name.h"
#include "devices/modbus/tests/mb_component_fixture.h"
#include "devices/modbus/tm_mb_master.h"
#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_log.h"
#include "signals/tm_auto_sigs.h"
#include "testkit/buffer_fixture.h"
#include "testkit/component_kit.h"
#include "testkit/installation.h"
#include "testkit/scripted_io.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

namespace {

using tm_mb_test::attr_map;
using tm_mb_test::merged;
using tm_mb_test::starts;

// Serves both as a decoded register value and as the value of an address signal; the tests expect
// a bad holder in the first case and a skipped block in the second.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Builds the element tree of a test. Each helper merges the test's attributes over its own
// defaults, so a case can replace a default, such as log_sz with an empty text, as well as add to
// it. The elements only become usable blocks, holders and commands after check_all.
struct mb_fixture : tm_mb_test::mb_component_fixture {
  tm_mb_master* client(tm_ref* parent, const attr_map& attrs = {}) {
    return part<tm_mb_master>(parent, merged({{"var_ok", fresh("mb")}, {"log_sz", "10"}}, attrs));
  }
  // Makes a new port for every call, so two clients made this way never share a port.
  tm_mb_master* client(const attr_map& attrs = {}) { return client(port(), attrs); }
  tm_ref* fn_read(tm_ref* c, int mbrt, int mbfn, const attr_map& attrs = {}) {
    return part<tm_mb_func_read>(
        c, merged({{"mbrt", std::to_string(mbrt)}, {"mbfn", std::to_string(mbfn)}}, attrs));
  }
  tm_ref* reg(tm_ref* fn, int mbn, const std::string& s, const attr_map& attrs = {}) {
    return part<tm_mb_reg_read>(fn, merged({{"mbn", std::to_string(mbn)}, {"sig", s}}, attrs));
  }
  tm_ref* par(tm_ref* fn, int mbn, int mbpt, const std::string& s, const attr_map& attrs = {}) {
    return part<tm_mb_par_read>(
        fn,
        merged({{"mbn", std::to_string(mbn)}, {"mbpt", std::to_string(mbpt)}, {"sig", s}}, attrs));
  }
  tm_ref* fn_write(tm_ref* c, int mbrt, int mbfn, const attr_map& attrs = {}) {
    return part<tm_mb_func_write>(
        c, merged({{"mbrt", std::to_string(mbrt)}, {"mbfn", std::to_string(mbfn)}}, attrs));
  }
  // A write register carries no address of its own: it follows from mbfirst, the step of the block
  // and the order in which the registers are added.
  tm_ref* reg_w(tm_ref* fn, const std::string& s) {
    return part<tm_mb_reg_write>(fn, {{"sig", s}});
  }
  // The defaults describe a single-register write with function 6 to address 7; tests that look at
  // the address or at the holder's name rely on that 7.
  tm_ref* cmd(tm_ref* c, const std::string& s, const attr_map& attrs = {}) {
    return part<tm_MBTU>(c,
                         merged({{"sig", s}, {"mbrt", "3"}, {"mbfn", "6"}, {"mbn", "7"}}, attrs));
  }
  // The holder of the register under key in block b of client m.
  const tm_dig& holder(tm_mb_master* m, xqtm_mb_block* b, uint16_t key) {
    // The slot stored in the register entry leads to its holder, so the lookup still works after
    // an address signal has moved the keys. The key must exist, since the result of find is used
    // unchecked; where several items share a key, find gives just one of them.
    return m->holder(b->registers.find(key)->second.slot);
  }
  // Sets the decoded value of the register under key, as the decoder does.
  static void set_value(xqtm_mb_block* b, uint16_t key, double v) {
    b->registers.find(key)->second.value = v;
  }
  // Runs exactly one write step on a fresh queue and returns what it added. cycle_done tells the
  // client that a polling cycle has just ended, which periodic write blocks wait for. Calling it
  // takes up pending news, so a test that drops the result still changes the client's state.
  std::vector<xqtm_mb_write> writes(tm_mb_master* m, bool cycle_done = false) {
    xqtm_mb_write_queue q;
    m->fill_writes(q, cycle_done);
    return std::vector<xqtm_mb_write>(q.begin(), q.end());
  }

};

}  // namespace

// ---- Elements ---------------------------------------------------------------------------------

TEST(modbus_elements, element_names_make_the_modbus_classes) {
  struct row {
    const char* name;
    std::function<bool(tm_ref*)> query;
  };
  // Container elements must answer their own query. The rows for leaf elements check the opposite,
  // that a query for a container or client returns null, so that a leaf cannot be taken for a
  // parent.
  const std::vector<row> rows = {
      {"MBclient",
       [](tm_ref* r) {
         return r->as_mb_master() != nullptr && r->as_mb_master_base() != nullptr &&
                r->as_started() != nullptr && r->as_ref_ok() != nullptr;
       }},
      {"MBfnRead", [](tm_ref* r) { return r->as_mb_func_read() != nullptr; }},
      {"MBstructR", [](tm_ref* r) { return r->as_mb_struct_read() != nullptr; }},
      {"MBmodTU", [](tm_ref* r) { return r->as_mb_mod_tu() != nullptr; }},
      {"MBfnWrite", [](tm_ref* r) { return r->as_mb_func_write() != nullptr; }},
      {"MBRegR", [](tm_ref* r) { return r->as_mb_func_read() == nullptr; }},
      {"MBparR", [](tm_ref* r) { return r->as_mb_func_read() == nullptr; }},
      {"MBRegW", [](tm_ref* r) { return r->as_mb_func_write() == nullptr; }},
      {"MBRegTU", [](tm_ref* r) { return r->as_mb_master() == nullptr; }},
      {"MBts2", [](tm_ref* r) { return r->as_mb_func_read() == nullptr; }},
      {"MBtu2", [](tm_ref* r) { return r->as_mb_mod_tu() == nullptr; }},
      {"MBsvr",
       [](tm_ref* r) {
         return r->as_mb_slave() != nullptr && r->as_mb_master_base() == nullptr &&
                r->as_started() != nullptr && r->as_ref_ok() != nullptr;
       }},
      {"MBiREGs", [](tm_ref* r) { return r->as_mb_iREGs() != nullptr; }},
      {"MBoREGs", [](tm_ref* r) { return r->as_mb_oREGs() != nullptr; }},
      {"MBireg", [](tm_ref* r) { return r->as_mb_iREGs() == nullptr; }},
      {"MBoreg", [](tm_ref* r) { return r->as_mb_oREGs() == nullptr; }},
  };
  for (const row& r : rows) {
    // The element is made without a parent, so this covers only the name lookup and the class, not
    // the configuration checks.
    std::unique_ptr<tm_ref> made(create_component(nullptr, r.name));
    ASSERT_NE(made, nullptr) << r.name;
    EXPECT_STREQ(made->type_name(), r.name);
    EXPECT_TRUE(r.query(made.get())) << r.name;
  }
  bool listed = false;
  for (const char* name : protocol_name_list()) listed = listed || std::string(name) == "modbus";
  EXPECT_TRUE(listed);
}

TEST(modbus_elements, unique_suffixes_never_repeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = unique_name_suffix();
    ASSERT_EQ(s[0], '_');
    // The insert reports false for a text already in the set, which is how a repeated suffix would
    // show.
    EXPECT_TRUE(seen.insert(s).second) << s;
  }
}

// ---- Configuration checks -------------------------------------------------------------------

TEST_F(mb_fixture, configuration_faults_are_refused_with_their_texts) {
  // These entries supply the visible names in the messages. A parameter without an entry is shown
  // by its key twice, as in "mbtp (mbtp)", while cycl appears as "Период". The two write block
  // rows on cycl and mbspor below depend on them.
  param_names_map()["cycl"] = "Период";
  param_names_map()["mbspor"] = "По изменению";
  // Each build function runs later, inside expect_checks, which empties parts first, so every row
  // starts with a tree of its own. An expected text is compared only as the start of the message,
  // because the rest names elements with generated names; an empty one demands that the check
  // passes.
  const std::vector<check_case> rows = {
      {"valid",
       [&] {
         reg(fn_read(client(), 3, 3), 1, fresh("R"));
         return check_all();
       },
       ""},
      {"mbtp",
       [&] {
         client({{"mbtp", "3"}});
         return check_all();
       },
       "Параметр mbtp (mbtp) вне 0..2"},
      {"mbb2",
       [&] {
         client({{"mbb2", "2"}});
         return check_all();
       },
       "Параметр mbb2 (mbb2) вне 0..1"},
      {"mbb4",
       [&] {
         client({{"mbb4", "4"}});
         return check_all();
       },
       "Параметр mbb4 (mbb4) вне 0..3"},
      {"mbc4",
       [&] {
         client({{"mbc4", "2"}});
         return check_all();
       },
       "Параметр mbc4 (mbc4) вне 0..1"},
      {"log",
       [&] {
         client({{"log", "3"}});
         return check_all();
       },
       "Параметр log (log) вне 0..2"},
      {"log_sz required",
       [&] {
         // An empty text does not fall back to a default: it is refused like a number outside the
         // range.
         client({{"log_sz", ""}});
         return check_all();
       },
       "Параметр log_sz (log_sz) вне 1..10000"},
      {"log_dd",
       [&] {
         client({{"log_dd", "4"}});
         return check_all();
       },
       "Параметр log_dd (log_dd) вне 0..3"},
      {"kp",
       [&] {
         client({{"kp", "256"}});
         return check_all();
       },
       "Параметр kp (kp) вне 0..255"},
      {"mbtin",
       [&] {
         client({{"mbtin", "2001"}});
         return check_all();
       },
       "Параметр mbtin (mbtin) вне 0..2000"},
      {"mbpause",
       [&] {
         client({{"mbpause", "201"}});
         return check_all();
       },
       "Параметр mbpause (mbpause) вне 0..200"},
      {"client without port",
       [&] {
         // The null parent selects the overload that takes a parent; the other one would supply a
         // port and hide the fault.
         client(nullptr, {});
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'port'"},
      {"block under a port",
       [&] {
         reg(fn_read(port(), 3, 3), 1, fresh("R"));
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBclient'"},
      {"mbrt",
       [&] {
         fn_read(client(), 7, 3);
         return check_all();
       },
       "Параметр mbrt (mbrt) вне 1..6"},
      {"mbfn",
       [&] {
         fn_read(client(), 3, 128);
         return check_all();
       },
       "Параметр mbfn (mbfn) вне 1..127"},
      {"mbgr",
       [&] {
         // Type 4 is a 32-bit type, for which mbgr is checked. The row after it shows that the
         // same value 3 passes in a 16-bit block, where the parameter has no meaning.
         fn_read(client(), 4, 3, {{"mbgr", "3"}});
         return check_all();
       },
       "mbgr: одно из 2, 4"},
      {"mbgr of 16-bit blocks is not asked",
       [&] {
         reg(fn_read(client(), 3, 3, {{"mbgr", "3"}}), 0, fresh("R"));
         return check_all();
       },
       ""},
      {"enable signal missing",
       [&] {
         fn_read(client(), 3, 3, {{"varactive", "nosuch"}});
         return check_all();
       },
       "Нет сигнала nosuch"},
      {"register without signal",
       [&] {
         reg(fn_read(client(), 3, 3), 1, "");
         return check_all();
       },
       "Не задан сигнал sig"},
      {"register signal bound twice",
       [&] {
         const std::string s = fresh("R");
         tm_ref* f = fn_read(client(), 3, 3);
         reg(f, 1, s);
         // The second register has a different address, so the only fault left is that two read
         // registers would feed one signal.
         reg(f, 2, s);
         return check_all();
       },
       "Сигнал "},
      {"mbn",
       [&] {
         reg(fn_read(client(), 3, 3), 65536, fresh("R"));
         return check_all();
       },
       "Параметр mbn (mbn) вне 0..65535"},
      {"register under a structure block",
       [&] {
         reg(part<tm_mb_struct_read>(client(), {{"mbfn", "3"}}), 1, fresh("R"));
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBfnRead'"},
      {"mbpt",
       [&] {
         par(fn_read(client(), 3, 3), 1, 12, fresh("P"));
         return check_all();
       },
       "Параметр mbpt (mbpt) вне 1..11"},
      {"mbi of a bit",
       [&] {
         // The limit of mbi depends on the item type: a bit item may go up to 15 and a byte item
         // up to 1, while the word item below accepts 9 because its index is not used.
         par(fn_read(client(), 3, 3), 1, 1, fresh("P"), {{"mbi", "16"}});
         return check_all();
       },
       "Параметр mbi (mbi) вне 0..15"},
      {"mbi of a byte",
       [&] {
         par(fn_read(client(), 3, 3), 1, 2, fresh("P"), {{"mbi", "2"}});
         return check_all();
       },
       "Параметр mbi (mbi) вне 0..1"},
      {"mbi of a word is forced to 0",
       [&] {
         par(fn_read(client(), 3, 3), 1, 4, fresh("P"), {{"mbi", "9"}});
         return check_all();
       },
       ""},
      {"mbpp",
       [&] {
         par(fn_read(client(), 3, 3), 1, 4, fresh("P"), {{"mbpp", "7"}});
         return check_all();
       },
       "Параметр mbpp (mbpp) вне 0..6"},
      {"span 100..224",
       [&] {
         tm_ref* f = fn_read(client(), 3, 3);
         reg(f, 100, fresh("R"));
         // 100 to 224 is 224 - 100 + 1 = 125 registers, the most one read may ask for; the next
         // row, up to 225, is one too many.
         reg(f, 224, fresh("R"));
         return check_all();
       },
       ""},
      {"span 100..225",
       [&] {
         tm_ref* f = fn_read(client(), 3, 3);
         reg(f, 100, fresh("R"));
         reg(f, 225, fresh("R"));
         return check_all();
       },
       "В функции 3 (адреса с 100 по 225) диапазон адресов превышает 125 : 'MBclient' ("},
      {"32-bit span 0..62",
       [&] {
         tm_ref* f = fn_read(client(), 6, 4);
         reg(f, 0, fresh("R"));
         // 0 to 62 makes 63 addresses, one above the limit of 62 for a 32-bit block.
         reg(f, 62, fresh("R"));
         return check_all();
       },
       "В функции 4 (адреса с 0 по 62) диапазон адресов превышает 62"},
      {"structure item ends at register 124",
       [&] {
         tm_ref* s = part<tm_mb_struct_read>(client(), {{"mbfn", "3"}});
         par(s, 0, 4, fresh("P"));
         par(s, 121, 11, fresh("P"));  // 8 bytes: registers 121..124
         return check_all();
       },
       ""},
      {"structure item reaches register 125",
       [&] {
         tm_ref* s = part<tm_mb_struct_read>(client(), {{"mbfn", "3"}});
         par(s, 0, 4, fresh("P"));
         // The span is measured to the last register an item covers, not to its address: the item
         // at 122 takes four registers and ends at 125, giving 126 in all, although 122 alone
         // would fit.
         par(s, 122, 11, fresh("P"));  // registers 122..125
         return check_all();
       },
       "В функции 3 (адреса с 0 по 125) диапазон адресов превышает 125"},
      {"block without registers",
       [&] {
         fn_read(client(), 3, 3);
         return check_all();
       },
       "Добавьте в функцию 3 регистры : 'MBclient' ("},
      {"repeated register",
       [&] {
         tm_ref* f = fn_read(client(), 3, 3);
         reg(f, 5, fresh("R"));
         reg(f, 5, fresh("R"));
         return check_all();
       },
       "Регистр с адресом 5 уже есть : 'MBRegR' ("},
      {"bits of one register",
       [&] {
         // Items may share a register as long as type and index tell them apart: bits 3 and 4 and
         // byte 1 all live at address 5.
         tm_ref* s = part<tm_mb_struct_read>(client(), {{"mbfn", "3"}});
         par(s, 5, 1, fresh("P"), {{"mbi", "3"}});
         par(s, 5, 1, fresh("P"), {{"mbi", "4"}});
         par(s, 5, 2, fresh("P"), {{"mbi", "1"}});
         return check_all();
       },
       ""},
      {"repeated register and index",
       [&] {
         tm_ref* s = part<tm_mb_struct_read>(client(), {{"mbfn", "3"}});
         par(s, 5, 1, fresh("P"), {{"mbi", "3"}});
         // Same address, same type and same index: this time the message names the index too.
         par(s, 5, 1, fresh("P"), {{"mbi", "3"}});
         return check_all();
       },
       "Регистр с адресом 5 и индексом 3 уже есть : 'MBparR' ("},
      {"a word on a register of bits",
       [&] {
         tm_ref* s = part<tm_mb_struct_read>(client(), {{"mbfn", "3"}});
         par(s, 5, 1, fresh("P"), {{"mbi", "3"}});
         // A word item fills the whole register, so it cannot be added to one that is already
         // split into bits, whatever its index.
         par(s, 5, 4, fresh("P"));
         return check_all();
       },
       "Регистр с адресом 5 уже есть"},
      {"write block without period and change",
       [&] {
         // cycl -1 turns the period off, and mbspor is not given, so nothing would ever trigger
         // this block.
         reg_w(fn_write(client(), 3, 16, {{"cycl", "-1"}}), fresh("W"));
         return check_all();
       },
       "Значение 'НЕТ' у двух параметров  'Период'(cycl) и 'По изменению'(mbspor) : "},
      {"write block cycl",
       [&] {
         fn_write(client(), 3, 16, {{"cycl", "7201"}});
         return check_all();
       },
       "Параметр cycl (Период) вне -1..7200"},
      {"write block mbgr",
       [&] {
         fn_write(client(), 3, 16, {{"mbgr", "3"}});
         return check_all();
       },
       "mbgr: одно из 2, 4"},
      {"write register under a read block",
       [&] {
         reg_w(fn_read(client(), 3, 3), fresh("W"));
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBfnWrite'"},
      {"command mbto",
       [&] {
         // One above the upper limit; the delay itself is exercised in the command tests further
         // down.
         cmd(client(), fresh("C"), {{"mbto", "60001"}});
         return check_all();
       },
       "Параметр mbto (mbto) вне 0..60000"},
      {"command mbtu",
       [&] {
         cmd(client(), fresh("C"), {{"mbtu", "3"}});
         return check_all();
       },
       "Параметр mbtu (mbtu) вне 0..2"},
      {"command mbrt",
       [&] {
         cmd(client(), fresh("C"), {{"mbrt", "0"}});
         return check_all();
       },
       "Параметр mbrt (mbrt) вне 1..6"},
      {"command without signal",
       [&] {
         cmd(client(), "");
         return check_all();
       },
       "Не задан сигнал sig"},
      {"output under a read block",
       [&] {
         // The command and feedback signals are given and valid, so the refusal can only come from
         // the parent element.
         part<tm_mb_tu2>(fn_read(client(), 1, 1),
                         {{"mbn", "1"}, {"ocmd", fresh("K")}, {"osig", fresh("F")}});
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBmodTU'"},
      {"status under a write block",
       [&] {
         part<tm_mb_ts2>(fn_write(client(), 3, 16, {{"cycl", "5"}}),
                         {{"mbn", "1"}, {"isig", fresh("S")}});
         return check_all();
       },
       "<refCheckParentTp>: Parent must be 'MBfnRead'"},
  };
  expect_checks(rows);
}

TEST_F(mb_fixture, write_blocks_are_limited_to_what_one_request_carries) {
  struct row {
    int mbrt;
    const char* mbgr;
    int registers;
    std::string expected;  // "" = passes
  };
  // The last address shows the step: 124 registers of type 2 with mbgr 2 end at 10 + 123 * 2 =
  // 256, the same number of type 3 at 133. The limit counts registers and not addresses: 123 for
  // 16-bit types, 61 for 32-bit types and 1968 for bits, each tested at the limit and one above
  // it.
  const std::vector<row> rows = {
      {3, "4", 123, ""},
      {3, "4", 124, "В функции 16 (адреса с 10 по 133) диапазон адресов превышает 123"},
      {2, "2", 124, "В функции 16 (адреса с 10 по 256) диапазон адресов превышает 123"},
      {6, "2", 61, ""},
      {6, "2", 62, "В функции 16 (адреса с 10 по 132) диапазон адресов превышает 61"},
      {4, "4", 62, "В функции 16 (адреса с 10 по 71) диапазон адресов превышает 61"},
      {1, "4", 1968, ""},
      {1, "4", 1969, "В функции 16 (адреса с 10 по 1978) диапазон адресов превышает 1968"},
  };
  // One signal serves all registers of a block: write registers only read it, so the rule against
  // binding a signal twice does not apply to them.
  const std::string w = fresh("W");
  for (const row& r : rows) {
    tm_ref* f =
        fn_write(client(), r.mbrt, 16, {{"mbfirst", "10"}, {"mbgr", r.mbgr}, {"cycl", "1"}});
    for (int i = 0; i < r.registers; ++i) reg_w(f, w);
    const std::string message = check_all();
    if (r.expected.empty()) {
      EXPECT_EQ(message, "") << r.mbrt << "/" << r.registers;
    } else {
      EXPECT_EQ(starts(message, r.expected), r.expected) << r.mbrt << "/" << r.registers;
    }
  }
}

TEST_F(mb_fixture, warnings_go_to_the_server_log_without_failing) {
  // A port with kpsz 2 and a client without any blocks give two warnings at once. Both are only
  // logged: check_all still returns an empty message, and the client keeps working with an address
  // size of 1.
  tm_mb_master* m = client(port("2"));
  EXPECT_EQ(check_all(), "");
  const std::string text = tm_test::read_file(server_log.file_name());
  EXPECT_NE(text.find("Параметр 'kpsz' игнорируется : 'MBclient' (pt"), std::string::npos) << text;
  // The message path lists the port first and then the client under its own validity name.
  EXPECT_NE(text.find(" port / " + m->var_ok() + " MBclient)"), std::string::npos) << text;
  EXPECT_NE(text.find("Добавьте 'MBfnRead'"), std::string::npos) << text;
  EXPECT_EQ(m->params().address_size, 1);
}

TEST_F(mb_fixture, the_client_attaches_as_an_active_child_and_sizes_the_port_areas) {
  struct row {
    const char* mbtp;
    int32_t area;
  };
  // Only mbtp 1 asks for areas of double size, 1120 instead of 560; both work buffers always get
  // the same size.
  for (const row& r : {row{"0", 560}, row{"2", 560}, row{"1", 1120}}) {
    tm_port* p = port();
    tm_mb_master* m = client(p, {{"mbtp", r.mbtp},
                                 {"kp", "17"},
                                 {"mbtin", "300"},
                                 {"mbpause", "20"},
                                 {"mbb4", "3"},
                                 {"log_dd", "3"}});
    reg(fn_read(m, 3, 3), 0, fresh("R"));
    ASSERT_EQ(check_all(), "");
    EXPECT_TRUE(p->active());
    EXPECT_EQ(p->work_buffer1_size(), r.area) << r.mbtp;
    EXPECT_EQ(p->work_buffer2_size(), r.area) << r.mbtp;
    EXPECT_EQ(m->params().unit, 17);
    EXPECT_EQ(m->params().answer_timeout_ms, 300);
    EXPECT_EQ(m->params().request_pause_ms, 20);
    EXPECT_EQ(m->params().mbb4, 3);
    // The cast names the base class on purpose: with several bases, the address of the xqtm_OK
    // part need not be that of the whole object.
    EXPECT_EQ(m->params().link, static_cast<xqKIT::xqtm_OK*>(m));
    EXPECT_EQ(m->track_ok(false), 1);
  }
}

TEST_F(mb_fixture, the_own_log_opens_under_the_validity_name_and_ascii_dumps_no_frames) {
  struct row {
    const char* mbtp;
    const char* log;
    uint8_t dump_level;
    bool open;
  };
  // All rows ask for dump level 3. The row with mbtp 1 ends up with 0, while the row with log 0
  // keeps its level but opens no file, so the two settings are independent of each other.
  for (const row& r : {row{"0", "1", 3, true}, row{"1", "2", 0, true}, row{"2", "0", 3, false}}) {
    tm_mb_master* m = client({{"mbtp", r.mbtp}, {"log", r.log}, {"log_dd", "3"}});
    reg(fn_read(m, 3, 3), 0, fresh("R"));
    ASSERT_EQ(check_all(), "");
    EXPECT_EQ(m->params().dump_level, r.dump_level) << r.mbtp;
    EXPECT_EQ(m->log() != nullptr, r.open) << r.mbtp;
    // Holds in the closed case as well: both pointers are then null.
    EXPECT_EQ(m->params().log, m->log());
    if (r.open) {
      EXPECT_NE(m->log()->file_name().find(m->var_ok()), std::string::npos)
          << m->log()->file_name();
    }
    EXPECT_EQ(m->name(), m->var_ok());
  }
}

// ---- Request blocks ---------------------------------------------------------------------------

TEST_F(mb_fixture, the_check_prepares_start_count_type_and_step_of_every_block) {
  // Builds one block of every kind and compares what the check derives from the elements. The
  // blocks are expected in the order in which their elements were made, so a new block has to be
  // added at the same position in the table of expectations.
  tm_mb_master* m = client({{"mbc4", "1"}});
  tm_ref* f3 = fn_read(m, 3, 3);
  reg(f3, 100, fresh("R"));
  reg(f3, 224, fresh("R"));
  // With mbword the elements are bits numbered from the start of register 40: start is that
  // register and count is the number of bits, 21 for the keys 0 to 20.
  tm_ref* bits = fn_read(m, 1, 3, {{"mbword", "40"}});
  for (int k = 0; k <= 20; ++k)
    part<tm_mb_ts2>(bits, {{"mbn", std::to_string(k)}, {"isig", fresh("S")}});
  tm_ref* f4 = fn_read(m, 4, 4, {{"mbgr", "2"}});
  // The keys go up by two, and count comes out as the 3 values at 0, 2 and 4, not as the 5
  // addresses between them, even though the client has mbc4 set to 1.
  for (int k : {0, 2, 4}) reg(f4, k, fresh("R"));
  tm_ref* s = part<tm_mb_struct_read>(m, {{"mbfn", "4"}});
  par(s, 7, 4, fresh("P"));
  // The item at 9 covers one register, so the request runs from 7 to 9 with a count of 3,
  // including register 8, which no item uses.
  par(s, 9, 8, fresh("P"));
  tm_ref* mod = part<tm_mb_mod_tu>(m, {});
  part<tm_mb_tu2>(mod, {{"mbn", "12"}, {"ocmd", fresh("K")}, {"osig", fresh("F")}});
  // Two outputs at 12 and 15 give a feedback read of 4 coils, because one request always covers
  // the gap as well.
  part<tm_mb_tu2>(mod, {{"mbn", "15"}, {"ocmd", fresh("K")}, {"osig", fresh("F")}});
  ASSERT_EQ(check_all(), "");
  const std::vector<xqtm_mb_block*>& b = m->blocks();
  ASSERT_EQ(b.size(), 5u);
  struct expect {
    uint8_t function, type, bit_word, step;
    uint16_t start, count, bit_origin;
    size_t registers;
  };
  const expect rows[] = {
      {3, 3, 0, 2, 100, 125, 0, 2}, {3, 1, 1, 2, 40, 21, 0, 21}, {4, 4, 0, 2, 0, 3, 0, 3},
      {4, 0, 0, 2, 7, 3, 0, 2},     {1, 1, 0, 2, 12, 4, 0, 2},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i]->function, rows[i].function);
    EXPECT_EQ(b[i]->type, rows[i].type);
    EXPECT_EQ(b[i]->bit_word, rows[i].bit_word);
    EXPECT_EQ(b[i]->step, rows[i].step);
    EXPECT_EQ(b[i]->start, rows[i].start);
    EXPECT_EQ(b[i]->count, rows[i].count);
    EXPECT_EQ(b[i]->bit_origin, rows[i].bit_origin);
    EXPECT_EQ(b[i]->registers.size(), rows[i].registers);
    EXPECT_EQ(b[i]->expected, 0);
  }
  // Entries: kinds, signedness by the block type, structure items with their type.
  EXPECT_EQ(b[0]->registers.find(100)->second.kind, mb_kind_reg);
  // Type 3 counts as unsigned and type 4 as signed when the register does not say otherwise.
  EXPECT_FALSE(b[0]->registers.find(100)->second.is_signed);
  EXPECT_TRUE(b[2]->registers.find(2)->second.is_signed);
  EXPECT_EQ(b[1]->registers.find(20)->second.kind, mb_kind_ts);
  EXPECT_EQ(b[3]->registers.find(9)->second.kind, mb_kind_par);
  EXPECT_EQ(b[3]->registers.find(9)->second.item_type, 8);
  EXPECT_EQ(b[4]->registers.find(15)->second.kind, mb_kind_tu);
  // Holder identifiers: "_" var_ok, "_i" + function (not for structures), the word address of
  // bit-word blocks, the key and a unique suffix; new holders are invalid.
  const std::string v = "_" + m->var_ok();
  EXPECT_EQ(holder(m, b[0], 224).ident.rfind(v + "_i3_224_", 0), 0u) << holder(m, b[0], 224).ident;
  EXPECT_EQ(holder(m, b[1], 5).ident.rfind(v + "_i3_40_5_", 0), 0u) << holder(m, b[1], 5).ident;
  EXPECT_EQ(holder(m, b[3], 7).ident.rfind(v + "_7_", 0), 0u) << holder(m, b[3], 7).ident;
  EXPECT_EQ(holder(m, b[4], 12).ident.rfind(v + "_i1_12_", 0), 0u);
  EXPECT_EQ(holder(m, b[0], 100).current.status, tm_status::_aBAD);
  // The holder is also registered with the buffer under the same identifier, exactly once.
  EXPECT_EQ(buff.digs().count(holder(m, b[0], 100).ident), 1u);
}

TEST_F(mb_fixture, su_overrides_the_signedness_of_the_block_type) {
  // su 1 makes the value signed and su 2 unsigned. Both are tried on an unsigned type 3 block, and
  // su 2 also on a signed type 2 block, whose second register without su keeps the signedness of
  // its type.
  tm_mb_master* m = client();
  tm_ref* f = fn_read(m, 3, 3);
  reg(f, 0, fresh("R"), {{"su", "1"}});
  reg(f, 1, fresh("R"), {{"su", "2"}});
  tm_ref* g = fn_read(m, 2, 4);
  reg(g, 0, fresh("R"), {{"su", "2"}});
  reg(g, 1, fresh("R"));
  ASSERT_EQ(check_all(), "");
  EXPECT_TRUE(m->blocks()[0]->registers.find(0)->second.is_signed);
  EXPECT_FALSE(m->blocks()[0]->registers.find(1)->second.is_signed);
  EXPECT_FALSE(m->blocks()[1]->registers.find(0)->second.is_signed);
  EXPECT_TRUE(m->blocks()[1]->registers.find(1)->second.is_signed);
}

// ---- Stored values ------------------------------------------------------------------------------

TEST_F(mb_fixture, dead_bands_drop_small_changes_absolute_and_relative) {
  tm_mb_master* m = client();
  tm_ref* f = fn_read(m, 3, 3);
  const std::string a = fresh("A"), p = fresh("P");
  // The absolute band of 2 compares with the last stored value: from 10, 11.5 is dropped and 12,
  // exactly 2 away, is taken. The relative band of the next register is 10 percent of the stored
  // value, so from 100, 109 is dropped and 111 is taken.
  reg(f, 0, a, {{"mbf", "-2"}});
  reg(f, 1, p, {{"mbf", "10"}, {"apperc", "1"}});
  ASSERT_EQ(check_all(), "");
  xqtm_mb_block* b = m->blocks()[0];
  // Step by step, so that each expectation names its reference value.
  auto run = [&](double va, double vp) {
    set_value(b, 0, va);
    set_value(b, 1, vp);
    input();
    state_input();
    m->on_values(*b, 0);
    std::map<tm_sig*, double> got;
    for (const tUPD& u : input()) got[u.sig] = u.val.value;
    return got;
  };
  std::map<tm_sig*, double> got = run(10.0, 100.0);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[sig(a)], 10.0);
  EXPECT_EQ(holder(m, b, 0).current.status, 0u);
  EXPECT_EQ(holder(m, b, 0).current.time, clock.now_ms());
  got = run(11.5, 109.0);
  EXPECT_TRUE(got.empty());
  // The dropped value leaves the holder untouched, so slow drift is measured against the last
  // reported value and cannot creep past the band unnoticed.
  EXPECT_EQ(holder(m, b, 0).current.value, 10.0);
  got = run(12.0, 111.0);
  EXPECT_EQ(got[sig(a)], 12.0);
  EXPECT_EQ(got[sig(p)], 111.0);
  // 10 % of 111 is 11.1: 122 is within it, 122.2 is not.
  got = run(12.0, 122.0);
  EXPECT_EQ(got.count(sig(p)), 0u);
  got = run(12.0, 122.2);
  EXPECT_EQ(got.count(sig(p)), 1u);
  // A change of status always passes, whatever the dead band.
  got = run(nan_value, 122.2);
  EXPECT_EQ(got.count(sig(a)), 1u);
  EXPECT_EQ(holder(m, b, 0).current.status, tm_status::_aBAD);
  EXPECT_EQ(holder(m, b, 0).current.value, 0.0);
  // 0.5 is less than 2 away from the stored 0.0 and would be dropped as a plain change; it passes
  // because the status goes from bad back to valid.
  got = run(0.5, 122.2);
  EXPECT_EQ(got.count(sig(a)), 1u);
  EXPECT_EQ(holder(m, b, 0).current.status, 0u);
}

TEST_F(mb_fixture, invalid_numbers_store_zero_with_0x80_and_a_given_time_is_kept) {
  tm_mb_master* m = client();
  tm_ref* s = part<tm_mb_struct_read>(m, {{"mbfn", "3"}});
  const std::string d = fresh("D"), e = fresh("E");
  // Item type 11 takes eight bytes, so registers 0 to 3 belong to it and the next item starts at
  // 4.
  par(s, 0, 11, d);
  par(s, 4, 10, e);
  ASSERT_EQ(check_all(), "");
  xqtm_mb_block* b = m->blocks()[0];
  set_value(b, 0, nan_value);
  set_value(b, 4, std::numeric_limits<double>::infinity());
  // A time other than 0 is taken over unchanged into the signals, instead of the clock's time as
  // in the test before.
  m->on_values(*b, 1600000000123);
  tm_upd_list in = input();
  ASSERT_EQ(in.size(), 2u);
  for (const tUPD& u : in) {
    EXPECT_EQ(u.val.value, 0.0);
    EXPECT_EQ(u.val.status, tm_status::_aBAD);
    EXPECT_EQ(u.val.time, 1600000000123);
  }
  const tm_dig_list st = state_input();
  ASSERT_EQ(st.size(), 2u);
  // The update list refers to the holder itself, in key order, so the first entry belongs to the
  // item at address 0.
  EXPECT_EQ(st.front().dig, &holder(m, b, 0));
  EXPECT_EQ(st.front().val.status, tm_status::_aBAD);
}

TEST_F(mb_fixture, status_inputs_filter_changes_by_ito_and_report_through_the_reference) {
  tm_mb_master* m = client();
  tm_ref* f = fn_read(m, 1, 2);
  const std::string s = fresh("S");
  // ito is a time in milliseconds that has to pass after an accepted change before the next one
  // counts.
  part<tm_mb_ts2>(f, {{"mbn", "3"}, {"isig", s}, {"ito", "500"}});
  ASSERT_EQ(check_all(), "");
  xqtm_mb_block* b = m->blocks()[0];
  auto run = [&](double v) {
    set_value(b, 3, v);
    m->on_values(*b, 0);
    return input();
  };
  // The holder is still invalid here, so the first value is accepted without any waiting time.
  tm_upd_list in = run(1.0);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, sig(s));
  EXPECT_EQ(in.front().val.value, 1.0);
  EXPECT_EQ(in.front().val.status, 0u);
  EXPECT_EQ(run(1.0).size(), 0u);  // unchanged, holder valid
  clock.advance_ms(100);
  EXPECT_EQ(run(0.0).size(), 0u);  // 100 ms after the last accepted change
  EXPECT_EQ(holder(m, b, 3).current.value, 1.0);
  // 100 + 450 makes 550 ms since the accepted change, which is past the 500. The rejected attempt
  // in between did not start the time again.
  clock.advance_ms(450);
  in = run(0.0);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().val.value, 0.0);
  EXPECT_EQ(in.front().val.time, clock.now_ms());
  // After a kick the holder is invalid: the same value is taken again.
  clock.advance_ms(1000);
  m->kick();
  // Removes the invalid update the kick itself reported, so that the next call shows only the
  // repeated value.
  input();
  in = run(0.0);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().val.status, 0u);
}

TEST_F(mb_fixture, a_status_pair_held_back_by_its_hold_is_asked_again_at_the_next_call) {
  tm_mb_master* m = client();
  tm_ref* f = fn_read(m, 1, 2);
  const std::string s = fresh("S");
  // Both halves report into one signal. its gives a hold of one second before an undefined pair,
  // such as both contacts open, is passed on.
  part<tm_mb_ts2>(f, {{"mbn", "0"}, {"isig", s}, {"ict", "1"}, {"its", "1"}});
  part<tm_mb_ts2>(f, {{"mbn", "1"}, {"isig", s}, {"ict", "2"}});
  ASSERT_EQ(check_all(), "");
  sig(s)->current = muDS{1.0, 0, 0, clock.now_ms()};
  xqtm_mb_block* b = m->blocks()[0];
  auto run = [&](double first, double second) {
    set_value(b, 0, first);
    set_value(b, 1, second);
    m->on_values(*b, 0);
    return input();
  };
  tm_upd_list in = run(1.0, 0.0);
  ASSERT_FALSE(in.empty());
  // More than one update may arrive for the pair, since each half is stored in turn; the last one
  // counts.
  EXPECT_EQ(in.back().val.value, 1.0);
  EXPECT_EQ(in.back().val.status & tm_status::_aUNC, 0u);
  // Both contacts now read 0. The holders change at once, but the signal hears nothing until the
  // hold is over.
  EXPECT_TRUE(run(0.0, 0.0).empty());  // 00 waits for the hold
  clock.advance_ms(500);
  EXPECT_TRUE(run(0.0, 0.0).empty());
  clock.advance_ms(500);
  in = run(0.0, 0.0);  // nothing changed, but the held report is due
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().sig, sig(s));
  EXPECT_EQ(in.front().val.value, 0.0);
  // The pair is reported as 0 and marked uncertain, not bad: the device did answer, but its two
  // contacts do not name a position.
  EXPECT_NE(in.front().val.status & tm_status::_aUNC, 0u);
  EXPECT_TRUE(run(0.0, 0.0).empty());  // asked once
}

TEST_F(mb_fixture, kick_invalidates_every_holder_once_but_not_the_second_half_signal) {
  tm_mb_master* m = client();
  tm_ref* f = fn_read(m, 1, 2);
  const std::string pair = fresh("S");
  part<tm_mb_ts2>(f, {{"mbn", "0"}, {"isig", pair}, {"ict", "1"}});
  part<tm_mb_ts2>(f, {{"mbn", "1"}, {"isig", pair}, {"ict", "2"}});
  const std::string r = fresh("R"), fb = fresh("F");
  reg(fn_read(m, 3, 3), 0, r);
  part<tm_mb_tu2>(part<tm_mb_mod_tu>(m, {}), {{"mbn", "4"}, {"ocmd", fresh("K")}, {"osig", fb}});
  ASSERT_EQ(check_all(), "");
  // Every holder is made valid first, so that the kick has something to invalidate; the updates of
  // this step are then thrown away.
  for (xqtm_mb_block* b : m->blocks()) {
    for (auto& kv : b->registers) kv.second.value = 1.0;
    m->on_values(*b, 0);
  }
  input();
  state_input();
  clock.advance_ms(5000);
  m->kick();
  std::map<tm_sig*, int> per_signal;
  for (const tUPD& u : input()) {
    ++per_signal[u.sig];
    EXPECT_EQ(u.val.status, tm_status::_aBAD);
    EXPECT_EQ(u.val.time, clock.now_ms());
  }
  // Both halves have a holder, but share one signal. Reporting it for each half would send the
  // same invalid value twice.
  EXPECT_EQ(per_signal[sig(pair)], 1);  // the first half only
  EXPECT_EQ(per_signal[sig(r)], 1);
  EXPECT_EQ(per_signal[sig(fb)], 1);
  EXPECT_EQ(per_signal.size(), 3u);
  const tm_dig_list st = state_input();
  // Four holders against three signals: two halves, one register and one output feedback, each
  // published as bad.
  EXPECT_EQ(st.size(), 4u);
  for (const tm_dig_update& d : st) EXPECT_EQ(d.val.status, tm_status::_aBAD);
}

// ---- Enable and address signals --------------------------------------------------------------

TEST_F(mb_fixture, enable_signals_lock_their_blocks_while_zero_or_invalid) {
  tm_mb_master* m = client();
  const std::string e = fresh("E");
  reg(fn_read(m, 3, 3, {{"varactive", e}}), 0, fresh("R"));
  // This block has no enable signal and must stay unlocked through all rows, which shows that a
  // lock applies only to blocks bound to the signal.
  reg(fn_read(m, 3, 4), 0, fresh("R"));
  ASSERT_EQ(check_all(), "");
  sig(e)->current = muDS{0.0, 0, 0, clock.now_ms()};
  // The signal got its value before the subscription and does not change again, so the lock can
  // only come from the value read at start.
  m->mb_start();  // the current value at start
  xqtm_mb_block* b = m->blocks()[0];
  EXPECT_EQ(b->lock, 1);
  struct row {
    double value;
    uint32_t status;
    uint8_t lock;
  };
  // A block is unlocked by any value other than 0, negative ones included, as long as the status
  // has neither 0x80 nor 0x02. Status 0x01 in the last row does not lock.
  for (const row& r : {row{1.0, 0, 0}, row{0.0, 0, 1}, row{2.0, 0, 0}, row{1.0, 0x80, 1},
                       row{1.0, 0, 0}, row{1.0, 0x02, 1}, row{-1.0, 0x01, 0}}) {
    change(e, r.value, r.status);
    m->update_locks();
    EXPECT_EQ(b->lock, r.lock) << r.value << "/" << r.status;
    EXPECT_EQ(m->blocks()[1]->lock, 0);
  }
  m->mb_stop();
  // add_news_list answers true when the subscriber had no list. It also creates one, so it is a
  // probe to be used only at the end or followed by unsubscribe.
  EXPECT_TRUE(buff.add_news_list(m->enable_subscriber()));  // the subscription was dropped
}

TEST_F(mb_fixture, address_signals_move_the_keys_or_skip_the_block) {
  tm_mb_master* m = client();
  const std::string a = fresh("A"), w = fresh("A");
  tm_ref* f = fn_read(m, 3, 3, {{"mbaddrsig", a}});
  reg(f, 10, fresh("R"));
  reg(f, 12, fresh("R"));
  tm_ref* bits = fn_read(m, 1, 3, {{"mbword", "40"}, {"mbaddrsig", w}});
  part<tm_mb_ts2>(bits, {{"mbn", "0"}, {"isig", fresh("S")}});
  part<tm_mb_ts2>(bits, {{"mbn", "5"}, {"isig", fresh("S")}});
  ASSERT_EQ(check_all(), "");
  xqtm_mb_block* b = m->blocks()[0];
  xqtm_mb_block* bw = m->blocks()[1];
  // One address signal starts valid and the other bad, so that a single start covers both
  // outcomes.
  sig(a)->current = muDS{20.0, 0, 0, clock.now_ms()};
  sig(w)->current = muDS{0.0, tm_status::_aBAD, 0, clock.now_ms()};
  m->mb_start();
  EXPECT_EQ(b->start, 20);
  EXPECT_EQ(b->registers.count(20), 1u);
  // Only the first key takes the signal's value; the others keep their distance, so 10 and 12
  // become 20 and 22.
  EXPECT_EQ(b->registers.count(22), 1u);
  EXPECT_EQ(bw->skip, 1);
  // The return value counts moved or skipped blocks only after news has arrived; without any, the
  // walk is not repeated.
  EXPECT_EQ(m->update_addresses(), 0);  // no news
  struct row {
    double value;
    uint32_t status;
    uint8_t skip;
    uint16_t start;  // start and first key afterwards
  };
  const row rows[] = {
      {30.7, 0, 0, 30},       // truncated
      {nan_value, 0, 1, 30},  // not a number
      {std::numeric_limits<double>::infinity(), 0, 1, 30},
      {65533.0, 0, 0, 65533},  // keys 65533 and 65535
      {65534.0, 0, 1, 65533},  // the second key would pass 65535
      {-1.0, 0, 1, 65533},
      {70000.0, 0, 1, 65533},
      {5.0, 0x80, 1, 65533},
      {5.0, 0x02, 1, 65533},
      {5.0, 0, 0, 5},
  };
  for (const row& r : rows) {
    // A leftover answer length stands for a request prepared for the old address. It has to be
    // cleared when the block moves, since the next answer belongs to a new request.
    b->expected = 6;
    change(a, r.value, r.status);
    EXPECT_EQ(m->update_addresses(), 1);
    EXPECT_EQ(b->skip, r.skip) << r.value;
    // A refused address leaves start and keys at the last good position, so a later valid one
    // always moves a complete set of registers.
    EXPECT_EQ(b->start, r.start) << r.value;
    EXPECT_EQ(b->registers.begin()->first, r.start) << r.value;
    // Checks the far end as well: 65533 is the highest start that fits, because the second key is
    // two higher and must not exceed 65535.
    EXPECT_EQ(b->registers.rbegin()->first, r.start + 2) << r.value;
    if (r.skip == 0) {
      EXPECT_EQ(b->expected, 0) << r.value;
    }
  }
  // A bit-word block moves its bit origin; its register address stays.
  change(w, 16.0);
  EXPECT_EQ(m->update_addresses(), 1);
  EXPECT_EQ(bw->skip, 0);
  EXPECT_EQ(bw->start, 40);
  // The signal gives a bit number here: bits 0 and 5 become 16 and 21, counted from register 40,
  // which is still the one requested.
  EXPECT_EQ(bw->bit_origin, 16);
  EXPECT_EQ(bw->registers.count(16), 1u);
  EXPECT_EQ(bw->registers.count(21), 1u);
  m->mb_stop();
}

TEST_F(mb_fixture, a_skipped_block_is_logged_once_per_change_of_state) {
  tm_mb_master* m = client({{"log", "1"}});
  const std::string a = fresh("A");
  reg(fn_read(m, 3, 3, {{"mbaddrsig", a}}), 0, fresh("R"));
  ASSERT_EQ(check_all(), "");
  // A valid address before the start keeps the start-up read from logging a skip of its own, which
  // would spoil the count.
  sig(a)->current = muDS{0.0, 0, 0, clock.now_ms()};
  m->mb_start();
  // Counts how often the text occurs in the log file, which is read anew at each call.
  auto lines = [&](const std::string& what) {
    const std::string text = tm_test::read_file(m->log()->file_name());
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Three refused addresses in a row, for two different reasons, are still one state and give one
  // line.
  for (double v : {nan_value, nan_value, 70000.0}) {
    change(a, v);
    m->update_addresses();
  }
  EXPECT_EQ(lines("опрос пропущен"), 1u);
  change(a, 3.0);
  m->update_addresses();
  // The block was already being polled, so moving it from 3 to 4 adds no line; only the return
  // from the skipped state does.
  change(a, 4.0);
  m->update_addresses();
  EXPECT_EQ(lines("опрос с адреса"), 1u);
  change(a, 1.0, tm_status::_aBAD);
  m->update_addresses();
  EXPECT_EQ(lines("опрос пропущен"), 2u);
  m->mb_stop();
}

// ---- Command registers ------------------------------------------------------------------------

TEST_F(mb_fixture, command_registers_write_by_trigger_with_fixed_values_and_delays) {
  tm_mb_master* m = client();
  const std::string c0 = fresh("C"), c1 = fresh("C"), c2 = fresh("C"), v = fresh("C"),
                    d = fresh("C");
  // The five commands cover the trigger modes, a fixed value and a delay. mbtu 1 writes only for
  // values other than 0, mbtu 2 only for 0, and without mbtu every value is written. mbvl replaces
  // the signal's value by a fixed number.
  cmd(m, c0, {{"mbn", "100"}, {"mbrt", "2"}, {"mbfn", "16"}});
  cmd(m, c1, {{"mbtu", "1"}});
  cmd(m, c2, {{"mbtu", "2"}});
  cmd(m, v, {{"mbvl", "7.5"}, {"mbrt", "6"}});
  cmd(m, d, {{"mbto", "500"}});
  ASSERT_EQ(check_all(), "");
  EXPECT_FALSE(m->no_commands());
  m->mb_start();
  struct row {
    std::string sig;
    double value;
    std::vector<double> written;  // empty: no write
  };
  // The last two rows use the command with mbvl: the signal is only the trigger there, so 1 and 0
  // both write 7.5.
  const std::vector<row> rows = {
      {c0, 0.0, {0.0}}, {c0, 65535.0, {65535.0}}, {c1, 0.0, {}},   {c1, 3.0, {3.0}},
      {c2, 5.0, {}},    {c2, 0.0, {0.0}},         {v, 1.0, {7.5}}, {v, 0.0, {7.5}},
  };
  for (const row& r : rows) {
    change(r.sig, r.value);
    const std::vector<xqtm_mb_write> w = writes(m);
    if (r.written.empty()) {
      EXPECT_TRUE(w.empty()) << r.sig << "=" << r.value;
      continue;
    }
    ASSERT_EQ(w.size(), 1u) << r.sig << "=" << r.value;
    EXPECT_EQ(w[0].values, r.written);
    // A command's value goes out as given, while write blocks ask for saturation.
    EXPECT_FALSE(w[0].saturate);
    // The tag leads on_write_done back to the command once the device has answered, so it must not
    // be 0.
    EXPECT_NE(w[0].tag, 0u);
    EXPECT_EQ(w[0].delay, 0);
  }
  change(c0, 1.0);
  const std::vector<xqtm_mb_write> first = writes(m);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].address, 100);
  EXPECT_EQ(first[0].type, 2);
  EXPECT_EQ(first[0].function, 16);
  // The delayed command goes out in the first write step after 500 ms.
  change(d, 4.0);
  EXPECT_TRUE(writes(m).empty());
  // The delay counts from the change: nothing at 499 ms, the write at 500 ms, and nothing more at
  // the call after that.
  clock.advance_ms(499);
  EXPECT_TRUE(writes(m).empty());
  clock.advance_ms(1);
  const std::vector<xqtm_mb_write> late = writes(m);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].values, std::vector<double>{4.0});
  EXPECT_EQ(late[0].address, 7);
  EXPECT_TRUE(writes(m).empty());
  m->mb_stop();
}

TEST_F(mb_fixture, a_command_holder_is_published_when_the_device_answers) {
  tm_mb_master* m = client();
  const std::string c = fresh("C");
  // The fixed value 9 differs from the signal's 1, so the test can tell which of the two the
  // holder shows.
  cmd(m, c, {{"mbvl", "9"}});
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  const tm_dig& h = m->command_holder(0);
  EXPECT_EQ(h.current.status, tm_status::_aBAD);
  // The name contains the register address 7, but no part for the function, unlike the holders of
  // read blocks.
  EXPECT_EQ(h.ident.rfind("_" + m->var_ok() + "_7_", 0), 0u) << h.ident;
  struct row {
    xqtm_mb_write_result result;
    uint32_t status;
  };
  // Good and bad results alternate, so every row has to change the status and cannot pass on what
  // the row before left behind.
  for (const row& r : {row{xqtm_mb_write_result::confirmed, 0},
                       row{xqtm_mb_write_result::exception, tm_status::_aBAD},
                       row{xqtm_mb_write_result::confirmed, 0},
                       row{xqtm_mb_write_result::lost, tm_status::_aBAD}}) {
    change(c, 1.0);
    const std::vector<xqtm_mb_write> w = writes(m);
    ASSERT_EQ(w.size(), 1u);
    // Queueing a write does not prove that the device took it, so the holder stays silent until
    // the result arrives.
    EXPECT_TRUE(state_input().empty());  // nothing published on queueing
    clock.advance_ms(10);
    m->on_write_done(w[0], r.result);
    const tm_dig_list st = state_input();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st.front().dig, &h);
    // The fixed value is shown even when the write failed; only the status tells that the device
    // did not confirm it.
    EXPECT_EQ(st.front().val.value, 9.0);
    EXPECT_EQ(st.front().val.status, r.status);
    EXPECT_EQ(h.current.status, r.status);
    // A second report of the same item changes nothing.
    m->on_write_done(w[0], xqtm_mb_write_result::confirmed);
    EXPECT_TRUE(state_input().empty());
  }
  m->mb_stop();
}

// ---- Outputs
// --------------------------------------------------------------------------------------

struct output_fixture : mb_fixture {
  // A client with one output of the keys, checked and started.
  void make(const attr_map& keys) {
    m = client();
    k = fresh("K");
    // One output on coil 9 with its own command and feedback signals. The caller adds just the
    // timing keys it wants to test, otm for the length of an ON pulse and otb for the delay of an
    // OFF, both in seconds.
    part<tm_mb_tu2>(part<tm_mb_mod_tu>(m, {}),
                    merged({{"mbn", "9"}, {"ocmd", k}, {"osig", fresh("F")}}, keys));
    ASSERT_EQ(check_all(), "");
    m->mb_start();
  }
  // The values written by one fill_writes call (every item a single coil write of coil 9).
  std::vector<double> coil_writes() {
    // One call is one write step. This matters for the outputs, which compare the feedback with
    // the wanted state only within several calls, so a test must not add calls carelessly.
    std::vector<double> out;
    for (const xqtm_mb_write& w : writes(m)) {
      EXPECT_EQ(w.function, 5);
      EXPECT_EQ(w.type, 1);
      EXPECT_EQ(w.address, 9);
      EXPECT_EQ(w.values.size(), 1u);
      out.push_back(w.values[0]);
    }
    return out;
  }
  // The device reports the coil state.
  void feedback(double v) {
    // The output element makes the client read its coil back, and that read is the only block
    // here, hence index 0.
    xqtm_mb_block* b = m->blocks()[0];
    set_value(b, 9, v);
    m->on_values(*b, 0);
  }
  tm_mb_master* m = nullptr;
  std::string k;
};

using dv = std::vector<double>;

TEST_F(output_fixture, an_on_pulse_goes_back_to_zero_after_otm) {
  // The pulse lasts otm = 1 s from the write of the 1: still on after 999 ms, set back to 0 at
  // 1000 ms without any change of the command signal.
  make({{"otm", "1"}});
  feedback(0.0);
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  feedback(1.0);
  clock.advance_ms(999);
  EXPECT_EQ(coil_writes(), dv{});
  clock.advance_ms(1);
  EXPECT_EQ(coil_writes(), dv{0.0});
  feedback(0.0);
  clock.advance_ms(5000);
  // Six calls cover a full round of the feedback comparison, so a state that the client believed
  // to be still 1 would show as another write.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(coil_writes(), dv{}) << i;  // state 0 is kept
}

TEST_F(output_fixture, an_off_with_otb_writes_zero_after_the_delay) {
  make({{"otb", "2"}});
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  feedback(1.0);
  // The OFF is taken up in the next write step but held back: with otb 2 the 0 goes out 2000 ms
  // later, not at 1999.
  change(k, 0.0);
  EXPECT_EQ(coil_writes(), dv{});
  clock.advance_ms(1999);
  EXPECT_EQ(coil_writes(), dv{});
  clock.advance_ms(1);
  EXPECT_EQ(coil_writes(), dv{0.0});
  feedback(0.0);
  EXPECT_EQ(coil_writes(), dv{});
  // An ON during the delay cancels it.
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  change(k, 0.0);
  // This call is needed although its result is dropped: it lets the client take up the OFF and
  // start the delay that the next ON has to cancel.
  coil_writes();
  clock.advance_ms(1000);
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  // Long past the two seconds: a delay that had survived the second ON would write its 0 now.
  clock.advance_ms(5000);
  EXPECT_EQ(coil_writes(), dv{});
}

TEST_F(output_fixture, without_times_on_writes_one_and_off_writes_zero_at_once) {
  make({});
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  // With no feedback reported yet, the next step does not repeat the write.
  EXPECT_EQ(coil_writes(), dv{});
  change(k, 0.0);
  EXPECT_EQ(coil_writes(), dv{0.0});
}

TEST_F(output_fixture, a_coil_the_device_lost_is_written_again_within_six_calls) {
  make({});
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  // The feedback first confirms the 1, so the six calls that follow show that an agreeing coil is
  // left alone.
  feedback(1.0);
  int rewrites = 0;
  for (int i = 0; i < 6; ++i) rewrites += static_cast<int>(coil_writes().size());
  EXPECT_EQ(rewrites, 0);  // the feedback agrees
  feedback(0.0);           // the device lost the coil
  std::vector<double> again;
  for (int i = 0; i < 6; ++i) {
    for (double v : coil_writes()) again.push_back(v);
  }
  // The comparison does not run in every call, so the repeat may come in any of the six; over all
  // of them it is exactly one write.
  EXPECT_EQ(again, dv{1.0});
}

TEST_F(mb_fixture, group_outputs_follow_every_command_signal_of_their_group) {
  tm_mb_master* m = client();
  const std::string k1 = fresh("K"), k2 = fresh("K");
  tm_ref* mod = part<tm_mb_mod_tu>(m, {});
  // Two members of group 3 on another device, and a group output here that follows the value.
  tm_ref* other = part<tm_mb_mod_tu>(m, {});
  // These two have commands of their own and belong to group 3. The output on coil 8 has no
  // command signal and is driven by whatever command of its group changes.
  part<tm_mb_tu2>(other, {{"mbn", "1"}, {"ocmd", k1}, {"osig", fresh("F")}, {"ogr", "3"}});
  part<tm_mb_tu2>(other, {{"mbn", "2"}, {"ocmd", k2}, {"osig", fresh("F")}, {"ogr", "3"}});
  part<tm_mb_tu2>(mod,
                  {{"mbn", "8"}, {"otp", "5"}, {"ogr", "3"}, {"osig", fresh("F")}, {"otm", "1"}});
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  change(k2, 1.0);
  std::vector<uint16_t> coils;
  for (const xqtm_mb_write& w : writes(m)) coils.push_back(w.address);
  std::sort(coils.begin(), coils.end());
  // Only k2 changed: coil 2 is its own output and coil 8 the group's, while coil 1, the other
  // member, must not be written. The list is sorted because the order within a step does not
  // matter here.
  EXPECT_EQ(coils, (std::vector<uint16_t>{2, 8}));
  m->mb_stop();
}

// ---- Write blocks
// ---------------------------------------------------------------------------------

TEST_F(mb_fixture, a_periodic_write_block_goes_out_at_the_first_cycle_end_after_its_period) {
  // The block is due at once after the start and then every 10 s, but it leaves only in a call
  // that reports the end of a cycle. Changes of its signals in between are collected and do not
  // send it.
  tm_mb_master* m = client();
  const std::string w1 = fresh("W"), w2 = fresh("W");
  sig(w1)->current = muDS{3.0, 0, 0, clock.now_ms()};
  sig(w2)->current = muDS{-4.0, 0, 0, clock.now_ms()};
  // Type 2 with mbgr 2 puts the registers two apart, at 100 and 102, which the name of the second
  // holder shows.
  tm_ref* f = fn_write(m, 2, 16, {{"mbfirst", "100"}, {"cycl", "10"}, {"mbgr", "2"}});
  reg_w(f, w1);
  reg_w(f, w2);
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(m->write_holder(1).ident.rfind("_" + m->var_ok() + "_i_102_", 0), 0u)
      << m->write_holder(1).ident;
  // The holder of a write register is valid from the check on, because it shows the program's own
  // signal and does not wait for a device.
  EXPECT_EQ(m->write_holder(0).current.status, 0u);
  m->mb_start();  // the current values arrive as news
  // The values have arrived, but no cycle has ended, so neither the request nor the holders go
  // out.
  EXPECT_TRUE(writes(m, false).empty());
  EXPECT_TRUE(state_input().empty());
  std::vector<xqtm_mb_write> w = writes(m, true);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].address, 100);
  EXPECT_EQ(w[0].function, 16);
  EXPECT_EQ(w[0].type, 2);
  EXPECT_TRUE(w[0].saturate);
  // No command stands behind the request, so its result has no holder to go to and the tag stays
  // 0.
  EXPECT_EQ(w[0].tag, 0u);
  EXPECT_EQ(w[0].values, (dv{3.0, -4.0}));
  EXPECT_EQ(state_input().size(), 2u);  // published with the write
  // Changed early in the period on purpose: it must not hasten the request, but must be in it when
  // the period is over.
  change(w1, 8.0);
  clock.advance_ms(9999);
  EXPECT_TRUE(writes(m, true).empty());
  clock.advance_ms(1);
  EXPECT_TRUE(writes(m, false).empty());  // not a cycle end
  w = writes(m, true);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].values, (dv{8.0, -4.0}));
  m->mb_stop();
}

TEST_F(mb_fixture, an_on_change_write_block_goes_out_with_every_change) {
  tm_mb_master* m = client();
  const std::string w1 = fresh("W"), w2 = fresh("W");
  sig(w1)->current = muDS{1.0, 0, 0, clock.now_ms()};
  sig(w2)->current = muDS{2.0, 0, 0, clock.now_ms()};
  // cycl -1 switches the period off, so changes of the signals are the only trigger left.
  tm_ref* f = fn_write(m, 3, 16, {{"mbfirst", "5"}, {"cycl", "-1"}, {"mbspor", "1"}});
  reg_w(f, w1);
  reg_w(f, w2);
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  std::vector<xqtm_mb_write> w = writes(m, true);  // the values of the subscription
  ASSERT_EQ(w.size(), 1u);
  // The values handed over at the subscription count as a change and send the block once right
  // after the start.
  EXPECT_EQ(w[0].values, (dv{1.0, 2.0}));
  EXPECT_EQ(state_input().size(), 2u);
  clock.advance_ms(100000);
  EXPECT_TRUE(writes(m, true).empty());  // never periodic
  change(w2, 5.0);
  // Sent without the end of a cycle, unlike a periodic block.
  w = writes(m, false);
  ASSERT_EQ(w.size(), 1u);
  // One changed register sends the whole block, with the last known value of the other one,
  // because one request writes a continuous range.
  EXPECT_EQ(w[0].values, (dv{1.0, 5.0}));
  EXPECT_EQ(w[0].address, 5);
  m->mb_stop();
}

TEST_F(mb_fixture, a_clock_block_writes_the_calendar_values_of_the_moment_it_is_built) {
  tm_mb_master* m = client();
  const std::string w = fresh("W");
  // The calendar registers enclose an ordinary one, to show that only they are filled from the
  // clock and that the order of the values is kept.
  tm_ref* f = fn_write(m, 3, 16, {{"cycl", "60"}});
  reg_w(f, tm_calendar_ident(cal_YEAR));
  reg_w(f, w);
  reg_w(f, tm_calendar_ident(cal_MONTH));
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  // The clock moves only after the start, so the values cannot come from the subscription; they
  // must be taken when the request is built.
  clock.set_ms(1700000000000);  // 2023-11-14
  std::vector<xqtm_mb_write> out = writes(m, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].values, (dv{2023.0, 0.0, 11.0}));
  // The jump is far longer than the period of 60 s, so the block is due again.
  clock.set_ms(1750000000000);  // 2025-06-15
  out = writes(m, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].values, (dv{2025.0, 0.0, 6.0}));
  m->mb_stop();
}

TEST_F(mb_fixture, a_write_block_without_registers_sends_no_empty_request) {
  tm_mb_master* m = client();
  // The check lets a write block without registers pass, so the client itself has to hold back a
  // request with a count of 0.
  fn_write(m, 3, 16, {{"cycl", "0"}});
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  EXPECT_TRUE(writes(m, true).empty());
  m->mb_stop();
}

// ---- Subscriptions
// --------------------------------------------------------------------------------

TEST_F(mb_fixture, without_commands_the_client_subscribes_to_nothing_for_them) {
  // The two clients differ only in the one command, so any difference in their subscriptions is
  // due to it.
  tm_mb_master* quiet = client();
  reg(fn_read(quiet, 3, 3), 0, fresh("R"));
  tm_mb_master* busy = client();
  reg(fn_read(busy, 3, 3), 0, fresh("R"));
  cmd(busy, fresh("C"));
  ASSERT_EQ(check_all(), "");
  EXPECT_TRUE(quiet->no_commands());
  EXPECT_FALSE(busy->no_commands());
  quiet->mb_start();
  busy->mb_start();
  // true means that there was no list for this subscriber. For the client with a command the
  // answer is false, because mb_start has already made one.
  EXPECT_TRUE(buff.add_news_list(static_cast<const void*>(quiet)));  // had no list
  EXPECT_FALSE(buff.add_news_list(static_cast<const void*>(busy)));
  busy->mb_stop();
  EXPECT_TRUE(buff.add_news_list(static_cast<const void*>(busy)));  // dropped at stop
  EXPECT_TRUE(writes(quiet).empty());
}

TEST_F(mb_fixture, start_resets_the_link_state_only_of_a_stopped_client) {
  tm_mb_master* m = client();
  reg(fn_read(m, 3, 3), 0, fresh("R"));
  ASSERT_EQ(check_all(), "");
  EXPECT_TRUE(m->stopped());
  // Sets the link to good before the start, so that the reset becomes visible.
  m->set_ok(true);
  m->start();
  EXPECT_FALSE(m->stopped());
  EXPECT_FALSE(m->is_ok());
  m->set_ok(true);
  // A second start on a running client must not drop a link state the engine has reached in the
  // meantime.
  m->start();  // running: nothing changes
  EXPECT_TRUE(m->is_ok());
  m->stop();
  EXPECT_TRUE(m->stopped());
}

// ---- Threads ------------------------------------------------------------------------------------

TEST_F(mb_fixture, kick_and_the_channel_thread_run_side_by_side) {
  // The channel thread moves the keys and stores values while a second thread invalidates the same
  // holders. A holder must be stored and copied into the update lists as one step, or a kick in
  // between would lose or mix a record.
  tm_mb_master* m = client();
  const std::string a = fresh("A");
  tm_ref* f = fn_read(m, 3, 3, {{"mbaddrsig", a}});
  const size_t n = 60;
  // Keys made in falling order: on_values walks the registers by key, kick by record, so the two
  // walks cross in every pass they share.
  for (size_t k = 0; k < n; ++k) reg(f, static_cast<int>(n - 1 - k), fresh("R"));
  ASSERT_EQ(check_all(), "");
  sig(a)->current = muDS{0.0, 0, 0, clock.now_ms()};
  m->mb_start();
  xqtm_mb_block* b = m->blocks()[0];
  // done ends the kicking thread, storing limits its kicks to the time in which values are being
  // stored.
  std::atomic<bool> done{false};
  std::atomic<bool> storing{false};
  // Kicks while the channel thread stores (a kick in a tight loop all along would only flood
  // the lists).
  std::thread kicker([&] {
    while (!done.load()) {
      if (storing.load()) {
        m->kick();
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Every call stores a new value in every register, so each call hands exactly one valid
  // update per register, carrying that call's value. A kick that marked a holder between the
  // store and the copy of its record (or copied a half-stored record) breaks the count.
  for (int i = 0; i < 2000; ++i) {
    // The address moves the keys while the calculation thread invalidates the holders.
    change(a, static_cast<double>(i % 7));
    m->update_addresses();
    // Both lists are emptied after the move, so that they hold only the updates of the coming
    // store and of the kicks beside it.
    input();
    state_input();
    // Each round uses a value of its own, so no register counts as unchanged and a stray record
    // can be told by its value.
    for (auto& kv : b->registers) kv.second.value = static_cast<double>(i + 1);
    storing = true;
    m->on_values(*b, 0);
    storing = false;
    size_t valid_holders = 0, valid_signals = 0, foreign = 0;
    for (const tm_dig_update& d : state_input()) {
      // Records of a kick carry a bad status and may come in any number, so only the valid ones
      // are counted.
      if (d.val.status != 0) continue;
      ++valid_holders;
      if (d.val.value != i + 1.0) ++foreign;  // a record of another round
    }
    for (const tUPD& u : input()) {
      if (u.sig == sig(a) || u.val.status != 0) continue;
      ++valid_signals;
      if (u.val.value != i + 1.0) ++foreign;
    }
    if (valid_holders != n || valid_signals != n || foreign != 0) {
      ADD_FAILURE() << "round " << i << ": " << valid_holders << " holders, " << valid_signals
                    << " signals, " << foreign << " values of another round";
      // Leaves the loop instead of the test: the kicking thread has to be joined first, as
      // destroying a running std::thread ends the program.
      break;
    }
  }
  done = true;
  kicker.join();
  EXPECT_EQ(b->registers.size(), n);
  m->mb_stop();
}

// ---- Several engines --------------------------------------------------------------------------

TEST_F(mb_fixture, engines_share_the_subscriptions_until_the_last_one_stops) {
  // Creating a parser stands for the start of an engine and deleting it for its stop, so no
  // mb_start is needed in the first half. The client counts its engines and keeps one set of
  // subscriptions for all of them.
  tm_mb_master* m = client();
  const std::string e = fresh("E"), c = fresh("C");
  reg(fn_read(m, 3, 3, {{"varactive", e}}), 0, fresh("R"));
  cmd(m, c);
  ASSERT_EQ(check_all(), "");
  sig(e)->current = muDS{1.0, 0, 0, clock.now_ms()};
  // A port with two connections at once (or a new one before the old engine is deleted).
  std::unique_ptr<xqKIT::xq_buf_parser> first(m->create_parser(nullptr, "a"));
  std::unique_ptr<xqKIT::xq_buf_parser> second(m->create_parser(nullptr, "b"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // One of two engines ends. The command and the enable signal must still arrive, because the
  // other engine depends on the same lists.
  first.reset();
  change(c, 3.0);
  const std::vector<xqtm_mb_write> w = writes(m);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].values, std::vector<double>{3.0});
  change(e, 0.0);
  m->update_locks();
  EXPECT_EQ(m->blocks()[0]->lock, 1);
  second.reset();
  EXPECT_TRUE(buff.add_news_list(static_cast<const void*>(m)));  // dropped with the last one
  EXPECT_TRUE(buff.add_news_list(m->enable_subscriber()));
  // A stop without an engine left changes nothing; the next start subscribes again.
  buff.unsubscribe(m);
  // The two probes above have left lists behind, which must go, or the next mb_start would not
  // begin from an unsubscribed state.
  buff.unsubscribe(m->enable_subscriber());
  // No engine is counted at this point. If this stop took the count below zero, the following
  // start would not be seen as the first and would not subscribe.
  m->mb_stop();
  m->mb_start();
  change(c, 4.0);
  EXPECT_EQ(writes(m).size(), 1u);
  m->mb_stop();
  EXPECT_TRUE(buff.add_news_list(static_cast<const void*>(m)));
}

// The turn guards the blocks between engines, while a kick comes from the calculation side and
// must never wait for an engine that may be busy with them.
TEST_F(mb_fixture, engines_take_turns_on_the_blocks_and_a_kick_does_not_wait_for_them) {
  tm_mb_master* m = client();
  const std::string a = fresh("A");
  reg(fn_read(m, 3, 3, {{"mbaddrsig", a}}), 0, fresh("R"));
  ASSERT_EQ(check_all(), "");
  sig(a)->current = muDS{0.0, 0, 0, clock.now_ms()};
  m->mb_start();
  xqtm_mb_block* b = m->blocks()[0];
  // The new address is pending before the turn is taken, so the other thread has work that it is
  // not allowed to do yet.
  change(a, 5.0);
  m->blocks_enter();  // one engine is in its turn
  m->blocks_enter();  // nested, as the engine's process around a destination call
  std::atomic<bool> moved{false};
  // The turn object enters when it is made and leaves at the end of its scope, so this thread
  // waits before it reaches update_addresses.
  std::thread other([&] {
    xqtm_mb_turn turn(*m);  // the other engine's process
    m->update_addresses();
    moved = true;
  });
  auto kicked = std::async(std::launch::async, [&] { m->kick(); });
  // The long limit only keeps a blocked kick from hanging the test; normally the wait ends at
  // once.
  EXPECT_EQ(kicked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Gives the other thread time to get through if the turn did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(moved.load());
  EXPECT_EQ(b->start, 0);
  m->blocks_leave();
  EXPECT_FALSE(moved.load());  // still nested once
  // The turn may be entered repeatedly by the same thread, and only the last leave lets the other
  // engine in.
  m->blocks_leave();
  other.join();
  kicked.wait();
  EXPECT_TRUE(moved.load());
  EXPECT_EQ(b->start, 5);
  m->mb_stop();
}

// ---- Values handed at subscription ----------------------------------------------------------

TEST_F(mb_fixture, values_handed_at_subscription_reach_only_the_write_blocks) {
  tm_mb_master* m = client();
  const std::string s = fresh("W");
  sig(s)->current = muDS{1.0, 0, 0, clock.now_ms()};
  // A write block, a command and an output all use the same signal, so one value at the
  // subscription could trigger all three. For the command and the output it would be an action
  // nobody asked for at that moment, so only the block may send it.
  tm_ref* f = fn_write(m, 3, 16, {{"mbfirst", "20"}, {"cycl", "-1"}, {"mbspor", "1"}});
  reg_w(f, s);
  cmd(m, s, {{"mbn", "7"}});
  part<tm_mb_tu2>(part<tm_mb_mod_tu>(m, {}), {{"mbn", "9"}, {"ocmd", s}, {"osig", fresh("F")}});
  ASSERT_EQ(check_all(), "");
  // The second round shows that a reconnection behaves like the first start and does not release a
  // held-back command.
  for (int round = 0; round < 2; ++round) {
    m->mb_start();
    const tm_dig_list st = state_input();
    ASSERT_EQ(st.size(), 1u) << round;  // the write register's holder, published
    EXPECT_EQ(st.front().dig, &m->write_holder(0));
    std::vector<xqtm_mb_write> w = writes(m);
    ASSERT_EQ(w.size(), 1u) << round;
    EXPECT_EQ(w[0].address, 20);
    EXPECT_EQ(w[0].function, 16);
    EXPECT_EQ(w[0].values, std::vector<double>{1.0});
    EXPECT_TRUE(writes(m).empty()) << round;
    // The command holder has not been written and is still in its initial bad state.
    EXPECT_EQ(m->command_holder(0).current.status, tm_status::_aBAD);
    m->mb_stop();
  }
  // A value that arrives while connected reaches the command, the output and the block.
  m->mb_start();
  // Takes the block's write of the subscription values out of the way, so that the next step shows
  // only the change.
  writes(m);
  change(s, 2.0);
  std::vector<uint16_t> addresses;
  for (const xqtm_mb_write& w : writes(m)) addresses.push_back(w.address);
  std::sort(addresses.begin(), addresses.end());
  // 7 is the command, 9 the coil and 20 the block.
  EXPECT_EQ(addresses, (std::vector<uint16_t>{7, 9, 20}));
  m->mb_stop();
}

// ---- Command holders --------------------------------------------------------------------------

TEST_F(mb_fixture, a_command_holder_takes_the_news_record_with_0x80_added_unless_confirmed) {
  tm_mb_master* m = client();
  const std::string fixed = fresh("C"), plain = fresh("C");
  cmd(m, fixed, {{"mbvl", "9"}});
  cmd(m, plain, {{"mbn", "8"}});
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  struct row {
    // The index follows the order in which the commands were made: 0 is the one with the fixed
    // value, 1 the plain one.
    size_t holder;
    double value;
    uint32_t status;
    xqtm_mb_write_result result;
    double stored;
    uint32_t stored_status;
  };
  // The status is that of the signal, with 0x80 added by OR when the write was not confirmed: 0x01
  // becomes 0x81, while 0x80 stays 0x80. Other bits, such as 0x04, survive a confirmed write. The
  // value is the one written, so 9 for the command with mbvl.
  const row rows[] = {
      {0, 1.0, 0x01, xqtm_mb_write_result::confirmed, 9.0, 0x01},
      {0, 1.0, 0x01, xqtm_mb_write_result::exception, 9.0, 0x81},
      {1, 4.0, 0x00, xqtm_mb_write_result::lost, 4.0, 0x80},
      {1, 5.0, 0x04, xqtm_mb_write_result::confirmed, 5.0, 0x04},
      {1, 6.0, 0x80, xqtm_mb_write_result::exception, 6.0, 0x80},
  };
  for (const row& r : rows) {
    clock.advance_ms(1000);
    const int64_t sent = clock.now_ms();
    change(r.holder == 0 ? fixed : plain, r.value, r.status);
    const std::vector<xqtm_mb_write> w = writes(m);
    ASSERT_EQ(w.size(), 1u);
    // The answer comes 25 ms after the change, so a holder stamped with the time of the answer
    // would be noticed.
    clock.advance_ms(25);
    m->on_write_done(w[0], r.result);
    const tm_dig& h = m->command_holder(r.holder);
    EXPECT_EQ(h.current.value, r.stored) << r.value;
    EXPECT_EQ(h.current.status, r.stored_status) << r.value;
    EXPECT_EQ(h.current.time, sent) << r.value;
    const tm_dig_list st = state_input();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st.front().val.status, r.stored_status);
    EXPECT_EQ(st.front().val.time, sent);
  }
  m->mb_stop();
}

TEST_F(mb_fixture, a_delayed_command_holder_is_published_when_the_device_answers) {
  tm_mb_master* m = client();
  const std::string d = fresh("C");
  cmd(m, d, {{"mbto", "500"}});
  ASSERT_EQ(check_all(), "");
  m->mb_start();
  // Taken before the delay: the holder must later show this time and not the moment of sending,
  // 500 ms on.
  const int64_t sent = clock.now_ms();
  change(d, 4.0, 0x01);
  EXPECT_TRUE(writes(m).empty());
  clock.advance_ms(500);
  const std::vector<xqtm_mb_write> w = writes(m);
  ASSERT_EQ(w.size(), 1u);
  // The item kept back during the delay still knows its command, or its answer could not be
  // matched.
  EXPECT_NE(w[0].tag, 0u);
  EXPECT_TRUE(state_input().empty());
  m->on_write_done(w[0], xqtm_mb_write_result::confirmed);
  const tm_dig_list st = state_input();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st.front().dig, &m->command_holder(0));
  EXPECT_EQ(st.front().val.value, 4.0);
  // The signal's status of the original change is kept through the delay as well.
  EXPECT_EQ(st.front().val.status, 0x01u);
  EXPECT_EQ(st.front().val.time, sent);
  m->mb_stop();
}

// ---- More outputs -----------------------------------------------------------------------------

TEST_F(output_fixture, an_off_during_an_on_pulse_writes_zero_at_once_and_ends_the_pulse) {
  // The OFF comes 400 ms into a pulse of one second. It is written at once, and the end of the
  // pulse must be cancelled with it, or a second 0 would follow at 1000 ms.
  make({{"otm", "1"}});
  feedback(0.0);
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  feedback(1.0);
  clock.advance_ms(400);
  change(k, 0.0);
  EXPECT_EQ(coil_writes(), dv{0.0});
  feedback(0.0);
  clock.advance_ms(600);
  EXPECT_EQ(coil_writes(), dv{});  // the pulse would have ended here
  clock.advance_ms(5000);
  EXPECT_EQ(coil_writes(), dv{});
}

TEST_F(output_fixture, with_otm_and_otb_an_off_writes_zero_at_once_and_again_after_otb) {
  // With both times set, an OFF acts twice: at once, because it ends the pulse, and again when otb
  // has run out, 2000 ms later.
  make({{"otm", "1"}, {"otb", "2"}});
  feedback(0.0);
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  feedback(1.0);
  change(k, 0.0);
  EXPECT_EQ(coil_writes(), dv{0.0});
  feedback(0.0);
  clock.advance_ms(1999);
  EXPECT_EQ(coil_writes(), dv{});  // past otm: the pulse was cancelled by the OFF
  clock.advance_ms(1);
  // The 0 is written although the feedback already reports 0, so the delayed OFF does not depend
  // on the coil's state.
  EXPECT_EQ(coil_writes(), dv{0.0});
  clock.advance_ms(5000);
  EXPECT_EQ(coil_writes(), dv{});
  // An ON left alone ends after otm, with no OFF delay behind it.
  change(k, 1.0);
  EXPECT_EQ(coil_writes(), dv{1.0});
  feedback(1.0);
  clock.advance_ms(1000);
  // A pulse that ends by itself is not an OFF command, so it writes one 0 and starts no delay.
  EXPECT_EQ(coil_writes(), dv{0.0});
  feedback(0.0);
  clock.advance_ms(5000);
  EXPECT_EQ(coil_writes(), dv{});
}

// ---- Structure items in a read block ----------------------------------------------------------

TEST_F(mb_fixture, a_structure_item_may_stand_under_a_read_block_of_the_client) {
  tm_mb_master* m = client();
  tm_ref* f = fn_read(m, 3, 3);
  reg(f, 10, fresh("R"));
  // Two bit items share register 12 with each other, next to a plain register at 10 in the same
  // block.
  par(f, 12, 1, fresh("P"), {{"mbi", "3"}});
  par(f, 12, 1, fresh("P"), {{"mbi", "4"}});
  ASSERT_EQ(check_all(), "");
  xqtm_mb_block* b = m->blocks()[0];
  // The entries are kept under equal keys, so code that looks up a shared address has to walk the
  // whole range and not just the first hit.
  ASSERT_EQ(b->registers.count(12), 2u);
  EXPECT_EQ(b->registers.find(12)->second.kind, mb_kind_par);
  EXPECT_EQ(b->start, 10);
  // From 10 to 12 makes 3 registers; the shared one counts once.
  EXPECT_EQ(b->count, 3);
  for (auto& kv : b->registers) kv.second.value = kv.second.kind == mb_kind_par ? 1.0 : 5.0;
  m->on_values(*b, 0);
  // Both bit items must reach their own holder, each through its own slot.
  auto range = b->registers.equal_range(12);
  for (auto it = range.first; it != range.second; ++it) {
    EXPECT_EQ(m->holder(it->second.slot).current.value, 1.0);
    EXPECT_EQ(m->holder(it->second.slot).current.status, 0u);
  }
}

// ---- Logs of address signals ------------------------------------------------------------------

namespace {
// Records, for every line written to a log, whether its writer held the buffer's calculation
// lock at that moment.
struct calc_lock_view : xqKIT::i_log_view {
  explicit calc_lock_view(tm_buff& b) : buff(b) {}
  void line(const std::string& text) override {
    // Only lines about polling are counted; whatever else the client logs would upset the numbers.
    if (text.find("опрос") == std::string::npos) return;
    ++lines;
    // Comparing the owner of the lock with the current thread tells whether the writer itself
    // holds it; another thread holding it at that moment is not counted.
    if (buff.calc_mutex().owner() == xqKIT::xq_gettid()) ++under_lock;
  }
  void closed() override {}
  tm_buff& buff;
  int lines = 0;
  int under_lock = 0;
};
}  // namespace

TEST_F(mb_fixture, address_warnings_are_written_once_the_calculation_lock_is_released) {
  tm_mb_master* m = client({{"log", "1"}});
  const std::string a = fresh("A");
  reg(fn_read(m, 3, 3, {{"mbaddrsig", a}}), 0, fresh("R"));
  ASSERT_EQ(check_all(), "");
  // The address is not a number from the beginning, so the start-up read already has a warning to
  // write.
  sig(a)->current = muDS{nan_value, 0, 0, clock.now_ms()};
  calc_lock_view view(buff);
  ASSERT_TRUE(xqKIT::xq_log_view_attach(m->log()->file_name(), &view));
  m->mb_start();  // the start-up read skips the block
  EXPECT_EQ(view.lines, 1);
  change(a, 2.0);
  m->update_addresses();
  // The second line is the return to polling from address 2.
  EXPECT_EQ(view.lines, 2);
  // Writing to a file can take long, and under the calculation lock it would stop the calculation
  // cycle for that time.
  EXPECT_EQ(view.under_lock, 0);
  EXPECT_NE(tm_test::read_file(m->log()->file_name()).find("опрос пропущен, адрес не число"),
            std::string::npos);
  // The view is a local object and has to be detached before it goes out of scope, as the log
  // holds a pointer to it.
  xqKIT::xq_log_view_detach(m->log()->file_name(), &view);
  m->mb_stop();
}
