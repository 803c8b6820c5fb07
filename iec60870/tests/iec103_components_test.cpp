// The IEC 60870-5-103 elements: the input data set "iecIn103" with "asduIn103", "objIn103" and
// "cmdSend103", the disturbance-record settings "dis103" with their channels "dis103a" and
// "dis103d", and the measured-value parameters "iecPar", under "iec103" (and "iec104") stations
// and against the signal engine of a test buffer: the configuration checks with their texts, the
// packed FUN/INF/MEA addresses, the display texts, the records the engine reads, received 103
// values reaching their signals and 103 commands leaving as double commands.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tm_registry.h"
#include "iec60870/tm_dis103.h"
#include "iec60870/tm_iec103.h"
#include "iec60870/tm_iec103_in.h"
#include "iec60870/tm_iec104.h"
#include "iec60870/tm_iecpar.h"
#include "iec60870/tests/engine_rig.h"
#include "iec60870/tests/in_set_rig.h"

using in_set_rig::attr_map;
using in_set_rig::merged;
using tm_test::flagged_sig;

namespace {

// The least a serial station needs to be read, used for iec103 and, in one row, for an iec101
// station. "asdu_addrlen" 2 also sets the upper limit of "paraddr" in the tests below: 65535 here,
// against 16777215 under the 104 station.
const attr_map base101 = {{"asdu_numlen", "1"}, {"asdu_prlen", "1"}, {"asdu_addrlen", "2"},
                          {"kp", "1"}};

// Builds element trees from the station down: one helper adds one element under the parent it is
// given and returns it, so calls nest as obj(asdu(in(station()), 1), ...). The caller's attributes
// go last into merged and win over the helper's own, so a test can replace a valid default with a
// bad value. Nothing is judged until check_all runs.
struct iec103_fixture : in_set_rig::rig {
  // An iec103 station, read; the data sets need no more of it (a serial station would want a
  // port above it for its own check).
  tm_iec103* station() { return station_of<tm_iec103>(base101); }

  // The parent is a plain tm_ref so that tests can also hang the set where it does not belong,
  // such as under an iec101 station.
  tm_iec103_in* in(tm_ref* st, const attr_map& attrs = {}) {
    return part<tm_iec103_in>(st, attrs);
  }
  // Takes a tm_ref as well: one row puts this ASDU under a plain iecIn to see it refused.
  tm_asdu103_in* asdu(tm_ref* set, int addr, const attr_map& attrs = {}) {
    return part<tm_asdu103_in>(set, merged({{"asdu_addr", std::to_string(addr)}}, attrs));
  }
  // Numbers are passed on as decimal text without a range test, so 300 or -1 reaches the element's
  // own check. "mea103" is left out unless the caller gives it, since only kinds 3 and 4 use it.
  tm_reg103_in* obj(tm_ref* a, int tpi, int fun, int inf, const std::string& sig,
                    const attr_map& attrs = {}) {
    return part<tm_reg103_in>(a, merged({{"tpi103", std::to_string(tpi)},
                                         {"fun103", std::to_string(fun)},
                                         {"inf103", std::to_string(inf)},
                                         {"sig", sig}},
                                        attrs));
  }
  // Has no kind argument: a cmdSend103 turns into a double command whatever the attributes say.
  tm_tu103_out* cmd(tm_ref* a, int fun, int inf, const std::string& sig,
                    const attr_map& attrs = {}) {
    return part<tm_tu103_out>(
        a, merged({{"fun103", std::to_string(fun)}, {"inf103", std::to_string(inf)}, {"sig", sig}},
                  attrs));
  }
  // Supplies "dis_lf" because an element without it is refused. The row that needs it missing
  // therefore calls part directly instead of this helper.
  tm_dis* dis(tm_ref* a, const attr_map& attrs = {}) {
    return part<tm_dis>(a, merged({{"dis_lf", "50"}}, attrs));
  }
  tm_dischA* chan_a(tm_ref* d, int nn, const attr_map& attrs = {}) {
    return part<tm_dischA>(d, merged({{"dis_nn", std::to_string(nn)}}, attrs));
  }
  tm_dischD* chan_d(tm_ref* d, int fun, int inf, const attr_map& attrs = {}) {
    return part<tm_dischD>(
        d, merged({{"dis_fun", std::to_string(fun)}, {"dis_inf", std::to_string(inf)}}, attrs));
  }
  // The defaults describe a valid parameter that is loaded once (period -1) with type 112, so a
  // test that changes one key has only that key to blame for a refusal.
  tm_iecpar* par(tm_ref* a, int paraddr, const attr_map& attrs = {}) {
    return part<tm_iecpar>(a, merged({{"paraddr", std::to_string(paraddr)},
                                      {"parper", "-1"},
                                      {"partpi", "112"}},
                                     attrs));
  }
};

// 160 × 65536 + 16 × 256: the address of FUN 160, INF 16 written out.
constexpr int k_fun160_inf16 = 10489856;

}  // namespace

// ---- Element names and type queries ---------------------------------------------------------

TEST(iec103_elements, element_names_create_the_103_classes_with_their_type_queries) {
  // The queries of a row are the casts other code uses to find out what an element can do. A 103
  // class has to answer its own query and, for the set and the ASDU, also the query of the plain
  // class it stands in for.
  struct row {
    const char* name;
    std::function<bool(tm_ref*)> queries;
  };
  const std::vector<row> rows = {
      {"iecIn103",
       [](tm_ref* r) {
         return r->as_iec103_in() != nullptr && r->as_iec_in() != nullptr &&
                r->as_asdu_in_set() != nullptr && r->as_started() != nullptr;
       }},
      {"asduIn103",
       [](tm_ref* r) { return r->as_asdu103_in() != nullptr && r->as_asdu_in() != nullptr; }},
      {"objIn103", [](tm_ref* r) { return r->as_asdu_in() == nullptr; }},
      {"cmdSend103", [](tm_ref* r) { return r->as_asdu_in() == nullptr; }},
      {"dis103", [](tm_ref* r) { return r->as_dis() != nullptr; }},
      {"dis103a", [](tm_ref* r) { return r->as_dis() == nullptr; }},
      {"dis103d", [](tm_ref* r) { return r->as_dis() == nullptr; }},
      {"iecPar", [](tm_ref* r) { return r->as_asdu_in() == nullptr; }},
  };
  for (const row& r : rows) {
    // Made without a parent, so the unique_ptr is the sole owner. The ASSERT must come before the
    // next lines, which dereference the pointer.
    std::unique_ptr<tm_ref> made(create_component(nullptr, r.name));
    ASSERT_NE(made, nullptr) << r.name;
    EXPECT_STREQ(made->type_name(), r.name);
    EXPECT_TRUE(r.queries(made.get())) << r.name;
  }
  // The 101/104 elements do not answer the 103 queries.
  std::unique_ptr<tm_ref> plain_in(create_component(nullptr, "iecIn"));
  // The relation runs one way: an asduIn103 passes as an asduIn, but a plain asduIn must not pass
  // as an asduIn103, or a dis103 would be accepted beneath it.
  std::unique_ptr<tm_ref> plain_asdu(create_component(nullptr, "asduIn"));
  EXPECT_EQ(plain_in->as_iec103_in(), nullptr);
  EXPECT_EQ(plain_asdu->as_asdu103_in(), nullptr);
}

// ---- Configuration faults -------------------------------------------------------------------

TEST_F(iec103_fixture, configuration_faults_are_refused_with_their_texts) {
  // One row is one tree with its verdict. The tree is built inside the lambda, when the loop
  // reaches the row, and not while the table is set up; otherwise the trees of all rows would
  // exist side by side before the first check.
  struct row {
    const char* what;
    std::function<std::string()> build;  // builds a tree and checks it
    std::string expected;                // a part of the message; "" = passes
  };
  const std::vector<row> rows = {
      {"valid tree",
       [&] {
         // Sits on the accepted edges: channel numbers 1 and 128, parameter address 65535, and
         // digital channels 160/16 and 16/160, whose keys 40976 and 4256 differ. The object and
         // the command share FUN 160, INF 16 without a clash, because the command's address ends
         // in 255 (10490111) and the object's in 0 (10489856).
         tm_ref* a = asdu(in(station()), 1);
         obj(a, 1, 160, 16, fresh("A"));
         obj(a, 3, 160, 144, fresh("M"), {{"mea103", "2"}});
         cmd(a, 160, 16, fresh("C"));
         tm_ref* d = dis(a, {{"dis_lf", "60"}, {"dis_log", "1"}});
         chan_a(d, 1);
         chan_a(d, 128);
         chan_d(d, 160, 16);
         chan_d(d, 16, 160);
         par(a, 65535);
         return check_all();
       },
       ""},
      // objIn103
      {"fun103 300",
       [&] {
         obj(asdu(in(station()), 1), 2, 300, 16, fresh("A"));
         return check_all();
       },
       "Параметр fun103 (fun103) вне 0..255 : 'objIn103' ("},
      {"inf103 256",
       [&] {
         obj(asdu(in(station()), 1), 2, 160, 256, fresh("A"));
         return check_all();
       },
       "Параметр inf103 (inf103) вне 0..255 : 'objIn103' ("},
      {"inf103 -1",
       [&] {
         obj(asdu(in(station()), 1), 1, 160, -1, fresh("A"));
         return check_all();
       },
       "Параметр inf103 (inf103) вне 0..255"},
      {"mea103 256 with tpi103 4",
       [&] {
         // The range of "mea103" is tested for the kinds that put it into the address. The next
         // row gives the same 256 to kind 2 and passes.
         obj(asdu(in(station()), 1), 4, 160, 16, fresh("A"), {{"mea103", "256"}});
         return check_all();
       },
       "Параметр mea103 (mea103) вне 0..255"},
      {"mea103 256 is not used with tpi103 2",
       [&] {
         obj(asdu(in(station()), 1), 2, 160, 16, fresh("A"), {{"mea103", "256"}});
         return check_all();
       },
       ""},
      {"tpi103 0",
       [&] {
         obj(asdu(in(station()), 1), 0, 160, 16, fresh("A"));
         return check_all();
       },
       "Параметр tpi103 (tpi103) вне 1..4 : 'objIn103' ("},
      {"tpi103 5",
       [&] {
         obj(asdu(in(station()), 1), 5, 160, 16, fresh("A"));
         return check_all();
       },
       "Параметр tpi103 (tpi103) вне 1..4"},
      {"a tpi of 9 is no concern of objIn103",
       [&] {
         // The kind comes from "tpi103" alone; a "tpi" left over from a 101 element is not looked
         // at.
         obj(asdu(in(station()), 1), 1, 160, 16, fresh("A"), {{"tpi", "9"}});
         return check_all();
       },
       ""},
      {"objIn103 without signal",
       [&] {
         obj(asdu(in(station()), 1), 1, 160, 16, "");
         return check_all();
       },
       "Не задан sig"},
      {"objIn103 kinds 1 and 2 share the third byte 0",
       [&] {
         // Kinds 1 and 2 have no measurand index, so both objects pack to 160 × 65536 + 16 × 256 =
         // 10489856. A different kind does not make the address a different one.
         tm_ref* a = asdu(in(station()), 1);
         obj(a, 1, 160, 16, fresh("A"));
         obj(a, 2, 160, 16, fresh("B"));
         return check_all();
       },
       "Уже есть объект информации с адресом " + std::to_string(k_fun160_inf16) +
           " : 'asduIn103' ("},
      {"measurands of one FUN/INF with different MEA",
       [&] {
         // Three neighbours on one FUN/INF: 10489856 for MEA 0, 10489857 for MEA 1 and 10490111
         // for the command with its fixed last byte 255.
         tm_ref* a = asdu(in(station()), 1);
         obj(a, 3, 160, 16, fresh("A"), {{"mea103", "0"}});
         obj(a, 3, 160, 16, fresh("B"), {{"mea103", "1"}});
         cmd(a, 160, 16, fresh("C"));
         return check_all();
       },
       ""},
      {"objIn103 directly under iecIn103",
       [&] {
         // The set gets a proper asduIn103 too, so the misplaced object is what is wrong with this
         // tree.
         tm_iec103_in* i = in(station());
         asdu(i, 1);
         obj(i, 1, 160, 16, fresh("A"));
         return check_all();
       },
       "Parent must be 'asduIn' : 'objIn103' ("},
      {"objIn103 in a 104 asduIn at a packed address",
       [&] {
         // An objIn103 asks only for a parent that answers as an asduIn, which the plain class
         // does. Its packed address 10489856 lies within the three-octet range of the 104 station,
         // up to 16777215. A dis103 is stricter and wants an asduIn103.
         tm_iec104* s = station104();
         tm_iec_in* i = part<tm_iec_in>(s, {});
         obj(part<tm_asdu_in>(i, {{"asdu_addr", "1"}}), 2, 160, 16, fresh("A"));
         return check_all();
       },
       ""},
      // cmdSend103
      {"cmdSend103 fun103 256",
       [&] {
         cmd(asdu(in(station()), 1), 256, 1, fresh("C"));
         return check_all();
       },
       "Параметр fun103 (fun103) вне 0..255 : 'cmdSend103' ("},
      {"cmdSend103 inf103 -1",
       [&] {
         cmd(asdu(in(station()), 1), 1, -1, fresh("C"));
         return check_all();
       },
       "Параметр inf103 (inf103) вне 0..255 : 'cmdSend103' ("},
      {"cmdSend103 without signal",
       [&] {
         cmd(asdu(in(station()), 1), 1, 1, "");
         return check_all();
       },
       "Не задан sig"},
      {"cmdSend103 ignores tutp and a missing return signal",
       [&] {
         // Both values would matter to a command that used these keys; here the kind is fixed and
         // no return signal is looked up, so neither is tested.
         cmd(asdu(in(station()), 1), 1, 1, fresh("C"), {{"tutp", "9"}, {"retsig", "nosuch"}});
         return check_all();
       },
       ""},
      {"two cmdSend103 with one FUN/INF",
       [&] {
         // Commands have no index to tell them apart, so the same FUN/INF always collides, at
         // 10489856 + 255 = 10490111.
         tm_ref* a = asdu(in(station()), 1);
         cmd(a, 160, 16, fresh("C"));
         cmd(a, 160, 16, fresh("D"));
         return check_all();
       },
       "Уже есть объект информации с адресом " + std::to_string(k_fun160_inf16 + 255)},
      // iecIn103, asduIn103
      {"tret is not tested on iecIn103",
       [&] {
         asdu(in(station(), {{"tret", "10"}}), 1);
         return check_all();
       },
       ""},
      {"in_70 of asduIn103 is always 1",
       [&] {
         // The 7 is neither refused nor kept: the ASDU files 1 in the engine's table, as the
         // record test below shows with wait_init.
         asdu(in(station()), 1, {{"in_70", "7"}});
         return check_all();
       },
       ""},
      // dis103
      {"dis_lf 55",
       [&] {
         dis(asdu(in(station()), 1), {{"dis_lf", "55"}});
         return check_all();
       },
       "dis_lf: одно из 50, 60 : 'dis103' ("},
      {"dis_lf missing",
       [&] {
         // Goes round the dis helper, which would add "dis_lf" 50.
         part<tm_dis>(asdu(in(station()), 1), {});
         return check_all();
       },
       "dis_lf: одно из 50, 60"},
      {"dis_lf 306 is 50 in its low byte",
       [&] {
         // The setting is kept in one byte before it is compared: 306 = 256 + 50, so the check
         // sees 50.
         dis(asdu(in(station()), 1), {{"dis_lf", "306"}});
         return check_all();
       },
       ""},
      {"dis_log 2",
       [&] {
         dis(asdu(in(station()), 1), {{"dis_log", "2"}});
         return check_all();
       },
       "Параметр dis_log (dis_log) вне 0..1 : 'dis103' ("},
      {"dis103 directly under iecIn103",
       [&] {
         tm_iec103_in* i = in(station());
         asdu(i, 1);
         dis(i);
         return check_all();
       },
       "Parent must be 'asduIn103' : 'dis103' ("},
      {"dis103 in a plain asduIn",
       [&] {
         tm_iec_in* i = part<tm_iec_in>(station(), {});
         dis(part<tm_asdu_in>(i, {{"asdu_addr", "1"}}));
         return check_all();
       },
       "Parent must be 'asduIn103' : 'dis103' ("},
      {"dis103 in an asduIn103 of a plain iecIn",
       [&] {
         // The text names asduIn103 and not dis103: the disturbance element has the right parent,
         // but that parent stands under the wrong set, and this is what gets reported.
         tm_iec_in* i = part<tm_iec_in>(station(), {});
         dis(asdu(i, 1));
         return check_all();
       },
       "Parent must be 'iecIn103' : 'asduIn103' ("},
      {"dis103 under an iecIn103 of an iec101 station",
       [&] {
         // The refusal comes from the set, one level above the ASDU: iecIn103 wants an iec103
         // station, and an iec101 read from the same attributes is not one.
         tm_iec101* s = station_of<tm_iec101>(base101);
         dis(asdu(in(s), 1));
         return check_all();
       },
       "Parent must be 'iec103' : 'iecIn103' ("},
      {"second dis103 on one station",
       [&] {
         // The limit holds for the station and not for the ASDU. The two elements sit under common
         // addresses 1 and 2, and the message names the iec103, whose dis_settings can return one
         // record only.
         tm_iec103_in* i = in(station());
         dis(asdu(i, 1));
         dis(asdu(i, 2));
         return check_all();
       },
       "Только один dis103 : 'iec103' ("},
      // dis103a, dis103d
      {"dis_nn 0",
       [&] {
         chan_a(dis(asdu(in(station()), 1)), 0);
         return check_all();
       },
       "Параметр dis_nn (dis_nn) вне 1..128 : 'dis103a' ("},
      {"dis_nn 129",
       [&] {
         chan_a(dis(asdu(in(station()), 1)), 129);
         return check_all();
       },
       "Параметр dis_nn (dis_nn) вне 1..128"},
      {"dis_nn 3 twice",
       [&] {
         tm_dis* d = dis(asdu(in(station()), 1));
         chan_a(d, 3);
         chan_a(d, 3);
         return check_all();
       },
       "Уже есть 'dis103a' с dis_nn = 3 : 'dis103' ("},
      {"dis_nn 259 is 3 in its low byte",
       [&] {
         // Cut to a byte before the range test, 259 = 256 + 3 passes 1..128 as 3 and then meets
         // the channel already there. The value 129 of the row above fits a byte, so it stays 129
         // and is out of range.
         tm_dis* d = dis(asdu(in(station()), 1));
         chan_a(d, 3);
         chan_a(d, 259);
         return check_all();
       },
       "Уже есть 'dis103a' с dis_nn = 3"},
      {"two digital channels with one FUN/INF",
       [&] {
         tm_dis* d = dis(asdu(in(station()), 1));
         chan_d(d, 160, 5);
         chan_d(d, 160, 5);
         return check_all();
       },
       "Уже есть 'dis103d' с dis_fun = 160и dis_inf = 5 : 'dis103' ("},
      {"dis103a outside a dis103",
       [&] {
         chan_a(asdu(in(station()), 1), 1);
         return check_all();
       },
       "Parent must be 'dis103' : 'dis103a' ("},
      {"dis103d outside a dis103",
       [&] {
         chan_d(asdu(in(station()), 1), 1, 1);
         return check_all();
       },
       "Parent must be 'dis103' : 'dis103d' ("},
      // iecPar
      {"parper 0",
       [&] {
         // Zero counts as not given and has its own text, although it lies between the limits -1
         // and 86400 that the range message quotes.
         par(asdu(in(station()), 1), 1, {{"parper", "0"}});
         return check_all();
       },
       "Не задан parper : 'iecPar' ("},
      {"parper -2",
       [&] {
         par(asdu(in(station()), 1), 1, {{"parper", "-2"}});
         return check_all();
       },
       "Параметр parper (parper) вне -1..86400"},
      {"parper 86401",
       [&] {
         par(asdu(in(station()), 1), 1, {{"parper", "86401"}});
         return check_all();
       },
       "Параметр parper (parper) вне -1..86400"},
      {"paraddr 0",
       [&] {
         // The range message says "addr" although the key is "paraddr"; the upper limit it shows
         // follows the station's address length, here two octets.
         par(asdu(in(station()), 1), 0);
         return check_all();
       },
       "Параметр addr (addr) вне 1..65535 : 'iecPar' ("},
      {"paraddr beyond a three-octet address",
       [&] {
         tm_iec104* s = station104();
         tm_iec_in* i = part<tm_iec_in>(s, {});
         // 16777216 is 2 to the power 24, the first number that three octets cannot hold.
         par(part<tm_asdu_in>(i, {{"asdu_addr", "1"}}), 16777216);
         return check_all();
       },
       "Параметр addr (addr) вне 1..16777215"},
      {"partpi 109",
       [&] {
         par(asdu(in(station()), 1), 1, {{"partpi", "109"}});
         return check_all();
       },
       "Параметр partpi (partpi) вне 110..112"},
      {"partpi 113",
       [&] {
         par(asdu(in(station()), 1), 1, {{"partpi", "113"}});
         return check_all();
       },
       "Параметр partpi (partpi) вне 110..112"},
      {"per0 3",
       [&] {
         par(asdu(in(station()), 1), 1, {{"per0", "3"}});
         return check_all();
       },
       "Параметр per0 (per0) вне 0..2 : 'iecPar' ("},
      {"iecPar directly under iecIn103",
       [&] {
         tm_iec103_in* i = in(station());
         asdu(i, 1);
         par(i, 1);
         return check_all();
       },
       "Parent must be 'asduIn' : 'iecPar' ("},
  };
  for (const row& r : rows) {
    const std::string message = r.build();
    // An expected pass is compared for equality, because find with an empty text succeeds at
    // position 0 in whatever message came back and would hide a refusal.
    if (r.expected.empty())
      EXPECT_EQ(message, "") << r.what;
    else
      EXPECT_NE(message.find(r.expected), std::string::npos) << r.what << ": " << message;
  }
}

// Tries each key at its longest accepted length and one byte beyond it, on a fresh tree per length
// so that channel number 1 and FUN/INF 1/1 do not collide with an earlier round.
TEST_F(iec103_fixture, text_keys_are_limited_in_length) {
  struct row {
    const char* element;  // "a" or "d"
    const char* key;
    int max;
  };
  const std::vector<row> rows = {
      {"a", "dis_id", 64}, {"a", "dis_ph", 2}, {"a", "dis_cc", 64}, {"a", "dis_uu", 32},
      {"d", "dis_id", 64}, {"d", "dis_ph", 2}, {"d", "dis_cc", 64},
  };
  for (const row& r : rows) {
    for (const int length : {r.max, r.max + 1}) {
      const attr_map attrs = {{r.key, std::string(static_cast<size_t>(length), 'x')}};
      tm_dis* d = dis(asdu(in(station()), 1));
      if (std::string(r.element) == "a")
        chan_a(d, 1, attrs);
      else
        chan_d(d, 1, 1, attrs);
      const std::string message = check_all();
      const std::string what = std::string(r.element) + " " + r.key + " " +
                               std::to_string(length);
      if (length == r.max) {
        EXPECT_EQ(message, "") << what;
      } else {
        const std::string type = std::string("'dis103") + r.element + "'";
        // Position 0 is asked for, so the message has to begin with the key and its limit; the
        // type in quotes follows at once and tells the analogue channel from the digital one.
        EXPECT_EQ(message.find(std::string(r.key) + ": длина 0.." + std::to_string(r.max) +
                               " : " + type),
                  0u)
            << what << ": " << message;
      }
    }
  }
  // Lengths count bytes: two Cyrillic letters are four.
  chan_a(dis(asdu(in(station()), 1)), 1, {{"dis_ph", "ФА"}});
  EXPECT_EQ(check_all().find("dis_ph: длина 0..2"), 0u);
  // "dis_uu" is no key of a digital channel.
  chan_d(dis(asdu(in(station()), 1)), 1, 1, {{"dis_uu", std::string(40, 'x')}});
  // Forty characters would break the limit of 32 that "dis_uu" has on an analogue channel, but a
  // key the element does not know is not measured.
  EXPECT_EQ(check_all(), "");
}

// The message names the path of display texts: the station's, "iecIn103", "<addr> asduIn103"
// and the element's own text.
TEST_F(iec103_fixture, a_refused_object_names_its_path_with_the_103_display_texts) {
  tm_iec103* s = station();
  tm_ref* a = asdu(in(s), 4);
  obj(a, 3, 300, 7, fresh("A"), {{"mea103", "2"}, {"nm", "Ia"}});
  // Compared as a whole, so the separators and the order count too. The refused FUN appears as
  // configured (300, not cut to a byte), and the index 2 is shown because the object is of kind 3.
  EXPECT_EQ(check_all(), "Параметр fun103 (fun103) вне 0..255 : 'objIn103' (" + s->var_ok() +
                             " iec103 / iecIn103 / 4 asduIn103 / 300 7 2 Ia)");
}

// ---- Display texts --------------------------------------------------------------------------

TEST_F(iec103_fixture, display_texts_show_the_103_addresses_and_settings) {
  // No check is run here, so the texts have to be ready once an element is built. That also lets
  // the table hold a second dis103, which a check would refuse.
  tm_ref* a = asdu(in(station()), 1);
  tm_dis* d = dis(a, {{"dis_nm", "REC7"}});
  struct row {
    tm_ref* element;
    std::string text;
  };
  // The address comes first and the name last, with the element's type name standing in when "nm"
  // is absent. The index is shown for kinds 3 and 4 only, even when it is 0. An empty "dis_nm" or
  // "dis_id" still leaves its separating blank, hence " dis103" and "4  dis103a".
  const std::vector<row> rows = {
      {obj(a, 2, 160, 16, fresh("A"), {{"nm", "Ток"}}), "160 16 Ток"},
      {obj(a, 2, 160, 17, fresh("A"), {{"mea103", "9"}}), "160 17 objIn103"},
      {obj(a, 3, 160, 18, fresh("A"), {{"mea103", "9"}, {"nm", "U"}}), "160 18 9 U"},
      {obj(a, 4, 160, 18, fresh("A"), {{"mea103", "0"}}), "160 18 0 objIn103"},
      {cmd(a, 160, 19, fresh("C"), {{"nm", "Вкл"}}), "160 19 Вкл"},
      {cmd(a, 1, 2, fresh("C")), "1 2 cmdSend103"},
      {d, "REC7 dis103"},
      {dis(a), " dis103"},
      {chan_a(d, 3, {{"dis_id", "IA"}, {"nm", "ch"}}), "3 IA ch"},
      {chan_a(d, 4), "4  dis103a"},
      {chan_d(d, 160, 5, {{"dis_id", "TRIP"}}), "160:5 TRIP dis103d"},
      {chan_d(d, 0, 0), "0:0  dis103d"},
      {par(a, 1234, {{"nm", "P"}}), "1234 P"},
      {par(a, 7), "7 iecPar"},
  };
  for (const row& r : rows) EXPECT_EQ(r.element->display_name(), r.text);
}

// ---- Records --------------------------------------------------------------------------------

TEST_F(iec103_fixture, objects_and_commands_are_filed_under_their_packed_addresses) {
  // Follows the packed addresses from the elements into the maps of the ASDU, the names of the
  // state records and the table the engine reads.
  tm_iec103* s = station();
  tm_asdu103_in* a = asdu(in(s), 9);
  struct row {
    int tpi;
    int fun, inf;
    const char* mea;  // nullptr: not given
    int addr;         // written out: FUN × 65536 + INF × 256 + MEA (kinds 3 and 4)
  };
  // Covers both ends, 0 and 0xFFFFFF, and one FUN/INF used twice: kind 1 at 160/148 drops its
  // index 9 and gets 10523648, while kind 3 with index 1 gets 10523649, so the two can live side
  // by side.
  const std::vector<row> rows = {
      {2, 160, 16, nullptr, k_fun160_inf16},
      {1, 160, 148, "9", 160 * 65536 + 148 * 256},  // MEA is not used by kind 1
      {3, 160, 148, "1", 160 * 65536 + 148 * 256 + 1},
      {4, 255, 255, "255", 0xFFFFFF},
      {1, 0, 0, nullptr, 0},
  };
  for (const row& r : rows) {
    attr_map extra;
    if (r.mea != nullptr) extra["mea103"] = r.mea;
    tm_reg103_in* o = obj(a, r.tpi, r.fun, r.inf, fresh("S"), extra);
    // Address and kind are compared before check_all, so they must be known from reading the
    // attributes alone.
    EXPECT_EQ(o->addr(), r.addr);
    EXPECT_EQ(o->tpi(), r.tpi);
  }
  // The command ignores "tpc", "addr", "se", "tudt", "tutp" and "retsig".
  cmd(a, 160, 19, fresh("C"),
      {{"tpc", "1"}, {"addr", "5"}, {"se", "1"}, {"tudt", "1"}, {"tutp", "3"},
       {"retsig", fresh("R")}});
  // The maps and tables read below are looked at only after a passed check; a refusal here ends
  // the test before the at calls could throw.
  ASSERT_EQ(check_all(), "");
  for (const row& r : rows) {
    ASSERT_EQ(a->objects().count(r.addr), 1u) << r.addr;
    EXPECT_EQ(a->objects().at(r.addr).kind, r.tpi) << r.addr;
  }
  // 10485760 + 4864 + 255 = 10490879. The last byte 255 is what marks a command, not an index
  // anyone configured.
  const int cmd_addr = 160 * 65536 + 19 * 256 + 255;
  ASSERT_EQ(a->commands().size(), 1u);
  const tm_aperture& c = a->commands().at(cmd_addr);
  EXPECT_EQ(c.kind, iec_cmd_kind::double_cmd);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.mode, 0);
  // Although "retsig" named a signal, no pair of command and return signal may come of it.
  EXPECT_TRUE(static_cast<tm_iec_in*>(a->parent())->return_pairs().empty());
  // The state records carry the packed address in their names.
  const std::string head = "_" + s->var_ok() + "I9_";
  // The 9 in the prefix is the common address, so equal FUN/INF pairs under different ASDUs of a
  // station get different record names.
  EXPECT_EQ(buff.digs().count(head + std::to_string(k_fun160_inf16)), 1u);
  EXPECT_EQ(buff.digs().count(head + std::to_string(cmd_addr)), 1u);
  // The input ASDU table waits for the initialisation whatever "in_70" said.
  EXPECT_EQ(s->asdu_params().in_asdus.at(9).wait_init, 1);
  // The cast goes through tm_iec_in because the engine holds the set as its xqtm_iec_in base; the
  // two pointers are equal only when both refer to that same base part.
  EXPECT_EQ(s->asdu_params().in, static_cast<xqtm_iec_in*>(static_cast<tm_iec_in*>(a->parent())));
}

TEST_F(iec103_fixture, the_station_hands_the_disturbance_settings_with_their_channels) {
  tm_iec103* s = station();
  // A station without a dis103 answers null, so a caller of dis_settings has to test the pointer
  // before using it.
  EXPECT_EQ(s->dis_settings(), nullptr);
  tm_ref* a = asdu(in(s), 1);
  tm_dis* d = dis(a, {{"dis_nm", "Bay 3"}, {"dis_lf", "60"}, {"dis_log", "1"}});
  tm_dischA* ia = chan_a(d, 2, {{"dis_id", "IA"}, {"dis_ph", "A"}, {"dis_cc", "Line"},
                                {"dis_uu", "kA"}, {"dis_skew", "-15"}});
  tm_dischA* ib = chan_a(d, 259);  // low byte: 3
  tm_dischD* trip = chan_d(d, 160, 90, {{"dis_id", "TRIP"}, {"dis_ph", "C"}, {"dis_cc", "CB"}});
  tm_dischD* other = chan_d(d, 90, 160);
  ASSERT_EQ(check_all(), "");

  xqtm_ASDU_par::t_dis* settings = s->dis_settings();
  // The record is the element itself and no copy. The pointer is therefore good only as long as
  // the element lives, and the same goes for the channels in the two maps.
  ASSERT_EQ(settings, static_cast<xqtm_ASDU_par::t_dis*>(d));
  EXPECT_EQ(settings->record_name, "Bay 3");
  EXPECT_EQ(settings->line_frequency, 60);
  EXPECT_EQ(settings->separate_log, 1);

  // Keys are the channel numbers after the cut to a byte, so the element configured as 259 is
  // found under 3.
  ASSERT_EQ(settings->analogue.size(), 2u);
  const xqtm_ASDU_par::t_dischA* first = settings->analogue.at(2);
  EXPECT_EQ(first, static_cast<xqtm_ASDU_par::t_dischA*>(ia));
  EXPECT_EQ(first->id, "IA");
  EXPECT_EQ(first->phase, "A");
  EXPECT_EQ(first->ccbm, "Line");
  EXPECT_EQ(first->units, "kA");
  EXPECT_EQ(first->skew, -15);
  EXPECT_EQ(first->number, 2);
  const xqtm_ASDU_par::t_dischA* second = settings->analogue.at(3);
  EXPECT_EQ(second, static_cast<xqtm_ASDU_par::t_dischA*>(ib));
  // Absent texts are empty: the engine writes its defaults.
  EXPECT_TRUE(second->id.empty() && second->phase.empty() && second->ccbm.empty() &&
              second->units.empty());
  EXPECT_EQ(second->skew, 0);

  // Digital channels by FUN × 256 + INF: 160/90 and 90/160 are two keys.
  ASSERT_EQ(settings->digital.size(), 2u);
  // 160 × 256 + 90 = 41050, while the swapped pair gives 90 × 256 + 160 = 23200.
  const xqtm_ASDU_par::t_dischD* t = settings->digital.at(160 * 256 + 90);
  EXPECT_EQ(t, static_cast<xqtm_ASDU_par::t_dischD*>(trip));
  EXPECT_EQ(t->fun, 160);
  EXPECT_EQ(t->inf, 90);
  EXPECT_EQ(t->id, "TRIP");
  EXPECT_EQ(t->phase, "C");
  EXPECT_EQ(t->ccbm, "CB");
  EXPECT_EQ(settings->digital.at(90 * 256 + 160), static_cast<xqtm_ASDU_par::t_dischD*>(other));
}

TEST_F(iec103_fixture, parameters_are_filed_in_the_table_entry_of_their_asdu_in_check_order) {
  tm_iec103* s = station();
  tm_iec103_in* i = in(s);
  tm_ref* a1 = asdu(i, 1);
  // The larger address 300 is added before 20, so the order of the list tells whether entries are
  // kept as checked or sorted by address.
  tm_iecpar* p1 = par(a1, 300, {{"parval", "0.1"}, {"parper", "10"}, {"partpi", "110"},
                                {"parqpm", "257"}, {"per0", "2"}});
  tm_iecpar* p2 = par(a1, 20, {{"parper", "-1"}, {"partpi", "111"}, {"parval", "-2.5"}});
  tm_ref* a2 = asdu(i, 2);
  tm_iecpar* p3 = par(a2, 65535, {{"parper", "86400"}});
  ASSERT_EQ(check_all(), "");

  const auto& table = s->asdu_params().in_asdus;
  const std::vector<xqtm_ASDU_par::in_par*> first = table.at(1).pars;
  ASSERT_EQ(first.size(), 2u);
  // The table points at the records inside the elements. What the engine changes there, it changes
  // in the element, and the elements must outlive the table's use.
  EXPECT_EQ(first[0], &p1->record());
  EXPECT_EQ(first[1], &p2->record());
  ASSERT_EQ(table.at(2).pars.size(), 1u);
  EXPECT_EQ(table.at(2).pars[0], &p3->record());

  const xqtm_ASDU_par::in_par& r1 = p1->record();
  EXPECT_EQ(r1.ioa, 300u);
  EXPECT_EQ(r1.value, 0.1f);  // single precision, not the double 0.1
  // Configured in seconds, kept in nanoseconds: 10 becomes 10 × 1000000000. The longest period,
  // 86400 s, gives 86400000000000 and needs 64 bits.
  EXPECT_EQ(r1.period, 10000000000LL);
  EXPECT_EQ(r1.type, 110);
  EXPECT_EQ(r1.qpm, 1);  // a byte field keeps the low eight bits
  EXPECT_EQ(r1.alignment, 2);
  EXPECT_EQ(r1.due_base, 0);
  const xqtm_ASDU_par::in_par& r2 = p2->record();
  EXPECT_EQ(r2.period, -1);  // loaded once: stays as configured
  EXPECT_EQ(r2.value, -2.5f);
  EXPECT_EQ(r2.type, 111);
  EXPECT_EQ(r2.qpm, 0);
  EXPECT_EQ(p3->record().period, 86400LL * 1000000000LL);
}

TEST_F(iec103_fixture, a_parameter_of_an_asdu_unknown_to_the_station_is_refused) {
  tm_iec103* s = station();
  tm_ref* a = asdu(in(s), 5);
  // The first check has to pass so that the entry of ASDU 5 exists and its removal afterwards is
  // the only thing that changes.
  ASSERT_EQ(check_all(), "");
  // The entry vanished (the ASDU's own check did not file it).
  s->as_iec_params()->in_asdus.erase(5);
  // Looks its ASDU up in the station's table and must not create the entry itself, otherwise the
  // missing ASDU would go unnoticed.
  par(a, 1);
  EXPECT_EQ(check_all().find("Неправильный адрес ASDU5 : 'iecPar' ("), 0u);
  // A plain asduIn of a 104 station takes parameters as well.
  tm_iec104* t = station104();
  tm_ref* b = part<tm_asdu_in>(part<tm_iec_in>(t, {}), {{"asdu_addr", "700"}});
  // 16777215 is the highest address of three octets, so this also shows the upper limit accepted
  // under a 104 station.
  tm_iecpar* p = par(b, 16777215);
  ASSERT_EQ(check_all(), "");
  ASSERT_EQ(t->asdu_params().in_asdus.at(700).pars.size(), 1u);
  EXPECT_EQ(t->asdu_params().in_asdus.at(700).pars[0], &p->record());
}

// ---- Values and commands --------------------------------------------------------------------

// The engine hands 103 values with the packed address and the 103 kinds; they reach the signals
// exactly as decoded: a double-point message as 0/1 with status 0x02 for DPI 0 and 3, a float
// measurand unquantised, measurands as their 13-bit values, none of them read as the 101 kind of
// the same number.
TEST_F(iec103_fixture, received_103_values_reach_their_signals_as_decoded) {
  // Calls the set's values directly, as the engine would, and reads back what reaches the signals.
  // The objects cover the four kinds; DP and M1 share FUN 160, INF 148 and differ in the last byte
  // alone.
  tm_iec103_in* set = in(station());
  tm_ref* a = asdu(set, 1);
  obj(a, 1, 160, 148, "DP");
  obj(a, 2, 160, 149, "SCL");
  obj(a, 3, 160, 148, "M1", {{"mea103", "1"}});
  obj(a, 4, 161, 148, "M2", {{"mea103", "3"}});
  for (const char* n : {"DP", "SCL", "M1", "M2"}) add(n);
  ASSERT_EQ(check_all(), "");

  struct row {
    const char* what;
    int kind;
    uint32_t ioa;  // written out
    muDS value;
    const char* sig;  // nullptr: nothing passes
  };
  // The addresses are hexadecimal so that the bytes can be read off: 0xA19403 is FUN 161, INF 148,
  // MEA 3. The values -4096 and 4095 are the ends of a signed 13-bit number. An address alone does
  // not let a value pass: kind 4 at M1's address and kind 3 at DP's address are both dropped,
  // because the object there is of another kind.
  const std::vector<row> rows = {
      {"measurand I at MEA 1", 3, 0xA09401, {-4096.0, 0, 0, 10}, "M1"},
      {"double point on", 1, 0xA09400, {1.0, 0, 0, 11}, "DP"},
      {"double point DPI 3", 1, 0xA09400, {1.0, 0x02, 0, 12}, "DP"},
      {"double point DPI 0", 1, 0xA09400, {0.0, 0x02, 0, 13}, "DP"},
      {"float measurand", 2, 0xA09500, {1234.5, 0, 0, 14}, "SCL"},
      {"measurand I overflow", 3, 0xA09401, {4095.0, 0x01, 0, 15}, "M1"},
      {"measurand II, error", 4, 0xA19403, {-17.0, 0x80, 0, 16}, "M2"},
      {"measurand of the wrong kind", 4, 0xA09401, {1.0, 0, 0, 17}, nullptr},
      {"MEA 0 has no object", 3, 0xA09400, {2.0, 0, 0, 18}, nullptr},
      {"another INF", 1, 0xA09600, {1.0, 0, 0, 19}, nullptr},
  };
  for (const row& r : rows) {
    iec_value_list list;
    list.push_back(iec_value_item{r.ioa, r.value});
    set->values(r.kind, 1, list);
    // Must return only what came in since the last call; the size of 1 asserted below would fail
    // if updates of earlier rows were still in it.
    const tm_upd_list got = input();
    if (r.sig == nullptr) {
      // A value without a matching object is dropped silently, and the loop goes on to the next
      // row.
      EXPECT_TRUE(got.empty()) << r.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << r.what;
    EXPECT_EQ(got.front().sig->ident, r.sig) << r.what;
    EXPECT_EQ(got.front().val.value, r.value.value) << r.what;
    EXPECT_EQ(got.front().val.status, r.value.status) << r.what;
    EXPECT_EQ(got.front().val.time, r.value.time) << r.what;
  }
  // Two items of one hand-over, FUN 160, INF 148: MEA 1 reaches M1, MEA 0 has no object.
  iec_value_list list;
  // The item with an object comes first and the one without second, in a single list: the
  // unmatched one must neither reach M1 nor take the matched one with it.
  list.push_back(iec_value_item{160 * 65536 + 148 * 256 + 1, muDS{7.0, 0, 0, 20}});
  list.push_back(iec_value_item{160 * 65536 + 148 * 256 + 0, muDS{9.0, 0, 0, 21}});
  set->values(3, 1, list);
  const tm_upd_list got = input();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().sig->ident, "M1");
  EXPECT_EQ(got.front().val.value, 7.0);
}

TEST_F(iec103_fixture, a_103_command_leaves_as_a_double_command_at_its_packed_address) {
  tm_iec103_in* set = in(station());
  tm_ref* a = asdu(set, 3);
  flagged_sig* c = add("CB");
  cmd(a, 160, 19, "CB");
  ASSERT_EQ(check_all(), "");
  // The set is started before the signal changes, so that the changes below are the ones it turns
  // into commands.
  set->start();
  struct row {
    double signal;
    double sent;
  };
  // The order matters: 1, 0, 5 makes each step a real change of the signal. The last row shows
  // that the signal's value is not sent as it is: 5 leaves as 1.
  for (const row& r : std::vector<row>{{1.0, 1.0}, {0.0, 0.0}, {5.0, 1.0}}) {
    change(c, r.signal);
    iec_cmd_item item;
    // The set answers 1 with the item filled in and 0 when nothing waits, which the second call
    // below relies on: one change gives exactly one command.
    ASSERT_EQ(set->next_command(item), 1) << r.signal;
    EXPECT_EQ(item.ioa, 160u * 65536 + 19 * 256 + 255);  // 0xA013FF: FUN, INF, 255
    EXPECT_EQ(item.kind, iec_cmd_kind::double_cmd);
    EXPECT_EQ(item.asdu, 3);
    EXPECT_EQ(item.value, r.sent) << r.signal;
    // Goes out as a direct execute without a selection first, and without a time tag.
    EXPECT_EQ(item.select, 0);
    EXPECT_EQ(item.time_tag, 0);
    iec_cmd_item none;
    EXPECT_EQ(set->next_command(none), 0);
  }
}

// The same road through the engine: ASDUs of a protection device, written out by hand, reach the
// signals of the objIn103 elements of their FUN, INF and measurand index.
TEST_F(iec103_fixture, the_engine_hands_received_103_asdus_to_the_objects_of_their_addresses) {
  // Pins the zone to UTC for the clock time in the second ASDU, so that decoding does not depend
  // on the machine's zone.
  tm_test::tz_scope zone{"UTC"};
  tm_iec103* s = station();
  tm_iec103_in* set = in(s);
  tm_ref* a = asdu(set, 1);
  obj(a, 4, 160, 148, "M1", {{"mea103", "1"}});
  obj(a, 4, 160, 148, "M2", {{"mea103", "2"}});
  obj(a, 1, 160, 16, "DP");
  for (const char* n : {"M1", "M2", "DP"}) add(n);
  ASSERT_EQ(check_all(), "");
  set->start();
  // Built after check_all, since the station's parameters name the input set and the ASDU table
  // only once the tree has been checked. The engine is a local and is destroyed before the
  // fixture's elements it calls.
  engine_rig::test_engine e(s->asdu_params());
  // ASDU 9 (measurands II), SQ 1 with 3 objects, cause 2 (cyclic), common address 1, FUN 160,
  // INF 148; MEA words 0x0320 (100), 0xFFF8 (-1), 0x002B (5 with ER and OV).
  e.feed_asdu("09 83 02 01 A0 94 20 03 F8 FF 2B 00");
  // The engine numbers the three words 0, 1 and 2 and adds that to 0xA09400. Index 0 (100) has no
  // object and is dropped, so two updates remain. The value sits above the three lowest bits:
  // 0xFFF8 shifted right by 3 with its sign is -1, and 0x002B = 43 gives 5 with the bits 011 left
  // over.
  tm_upd_list got = input();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.front().sig->ident, "M1");
  EXPECT_EQ(got.front().val.value, -1.0);
  EXPECT_EQ(got.front().val.status, 0u);
  EXPECT_EQ(got.back().sig->ident, "M2");
  EXPECT_EQ(got.back().val.value, 5.0);
  // Both flags of the word arrive together: 0x01 for the overflow and 0x80 for the error, the same
  // bits the table of the previous value test uses.
  EXPECT_EQ(got.back().val.status, 0x81u);
  // ASDU 1 (time-tagged message), cause 1, common address 1, FUN 160, INF 16, DPI 3
  // (indeterminate), CP32 03:04:05.678, SIN 0.
  e.feed_asdu("01 81 01 01 A0 10 03 2E 16 04 03 00");
  // FUN 0xA0 and INF 0x10 pack to 0xA01000 = 10489856, the address of DP. The indeterminate state
  // 3 arrives as 1 with status 0x02, so the value alone cannot be told from a plain "on".
  got = input();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().sig->ident, "DP");
  EXPECT_EQ(got.front().val.value, 1.0);
  EXPECT_EQ(got.front().val.status, 0x02u);
}
