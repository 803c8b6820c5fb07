// The description of the operator client loaded from conf.xml fragments into a real signal
// buffer in a temporary installation: the JSON text the web greeting sends, the checks that
// refuse a fragment (with the line the load leaves in the buffer's log), and the raw-data
// channels the web clients receive.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/client/tm_client_components.h"
#include "core/tm_buff_access.h"
#include "core/tm_config_load.h"
#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "signals/tm_buff.h"
#include "testkit/flagged_sig.h"
#include "testkit/installation.h"
#include "testkit/server_texts.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

namespace {

// The server texts and messages the expected lines are written in.
class client_texts : public ::testing::Environment {
public:
  // Runs before the first test, so the texts are in place when the first fragment is loaded. The
  // first block holds key=text lines, the second a JSON object. The expected lines below are these
  // templates filled in: refCheckParInt with clbtntp, 0 and 3 gives "Параметр clbtntp вне 0..3".
  void SetUp() override {
    tm_test::load_server_texts(dir,
                               "refCheckParInt=Параметр %xml_par% вне %min_vl%..%max_vl%\n"
                               "refCheckParIf=Не задан %xml_par%\n"
                               "refCheckSig=Не задан сигнал %xml_par%\n"
                               "refCheckSigNo=Нет сигнала %sig_var% (%xml_par%)\n"
                               "refCheckParent=Нет родителя\n"
                               "refCheckParentReal=Нет контейнера\n",
                               R"({
  "queInitErrCount": "Total initialization errors %errs%",
  "queRepeat": "Parameter '%PAR%'. Repeat value '%VL%'. Must be unique",
  "refCheckParentTp": "Parent must be '%parent_type%'",
  "queRDemptyPUB": "raw data '%rawid%' has no publishers",
  "queRDemptySUB": "raw data '%rawid%' has no subscribers"
})");
  }
  // A member and not a local of SetUp, so that the folder lasts until googletest deletes the
  // environment at the end of the run.
  tm_test::temp_dir dir;
};

// The variable exists for its initializer, which registers the environment before main starts the
// tests. Googletest owns the object from then on, so it must not be deleted here.
const auto* const texts_env = ::testing::AddGlobalTestEnvironment(new client_texts);

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n" + body + "\n</REFs>\n";
}

// The signals the fragments name, registered with the buffer before the load (the fragments
// carry no signal structure of their own).
const char* const known_signals[] = {"S1", "S2", "K1_T"};

// The buffer is made late, by fresh or load, and not in the constructor. A test can so prepare a
// buffer before its load, and a table test can drop the buffer between rows while the one log file
// keeps growing.
struct client_load : ::testing::Test {
  client_load() { log.open(inst.dir.file("load.log"), 100000000, 0); }
  ~client_load() override {
    // The buffer was given a pointer to log, so it has to go before the log is closed. Left to the
    // member destructors it would go only after this body.
    buff.reset();
    log.close();
  }

  // The new buffer is built before reset deletes the old one, so for a moment both exist; the
  // table tests avoid this by resetting buff first. The known signals are registered again for
  // each buffer, and sigs is not emptied in between.
  tm_buff& fresh() {
    buff.reset(new tm_buff(&log, true, false));
    for (const char* s : known_signals) tm_test::add_flagged_sig(sigs, *buff, s);
    return *buff;
  }
  // Loads the fragment into a new buffer (unless fresh() made one for it); 1 or 0.
  int load(const std::string& body) {
    // A buffer that is already there is kept, with whatever the test added to it. A second load in
    // one test therefore needs buff.reset() first, or it goes into the same buffer.
    if (!buff) fresh();
    // Held in a member, so the document text stays alive after this call, until the next load or
    // the end of the test.
    text = doc(body);
    return load_config(*buff, text, true, false);
  }
  std::string log_text() const { return tm_test::read_file(inst.dir.file("load.log")); }
  // Whether the log shows the line (or a line beginning with it) after the first `from` bytes.
  bool logged(const char* tag, const std::string& line, size_t from = 0) const {
    // For the tag ERR and the line X the search is for " | ERR | X". Without a match find returns
    // npos, also when `from` is the very end of the log.
    return log_text().find(std::string(" | ") + tag + " | " + line, from) != std::string::npos;
  }

  // The order of the members counts, since they are destroyed from the last to the first: buff
  // goes before sigs and log, and inst, whose folder holds load.log, goes last.
  tm_test::installation inst;
  xqKIT::xq_log log;
  xqKIT::xq_ptr_set<std::vector<tm_test::flagged_sig*>> sigs;  // outlive the buffer
  std::unique_ptr<tm_buff> buff;
  std::string text;
};

}  // namespace

// ---- The description text ----------------------------------------------------------------------

struct json_case {
  const char* name;
  std::string body;
  std::string expected;  // client_json() after the load
};

// The whole JSON text is compared, so the key order, the order inside each list and the absence of
// a key all count. A list without entries is left out and not written as []. "mapMain" depends on
// what stands before the first map: a user before it does no harm (first row), a scheme before it
// removes the key (map_after_scheme_is_not_main).
TEST_F(client_load, fragments_give_their_description_text) {
  // The bodies are raw strings, so the XML reader gets a\b&#9;c exactly as typed, which is a
  // backslash, a b and a tab; the JSON text must then hold a\\b\tc. Defaults show up too: a button
  // without clbtntp gives "tpbtn":"0", as a string, while a flag such as clmenu="7" becomes the
  // number 1. A child counts as inactive with a="0" and also without the attribute.
  const std::vector<json_case> rows = {
      {"example_options_user_map",
       R"(<ref tp="clientPars" a="1" clmenu="1" clsleep="60">
            <ref tp="clientUser" a="1" cluser="op1"/>
            <ref tp="clientMap" a="1" clmap="m1"/>
          </ref>)",
       R"([{"options":{"clmenu":1,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60},)"
       R"("users":["op1"],"mapMain":1,"maps":[{"nm":"m1"}]}])"},
      {"no_children_only_options",
       R"(<ref tp="clientPars" a="1" clsleep="1"/>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":1}}])"},
      {"flags_any_nonzero_is_one",
       R"(<ref tp="clientPars" a="1" clmenu="7" clbtns="-1" clkiosk="0x10" clconmenu="2"
              clsleep="3000"/>)",
       R"([{"options":{"clmenu":1,"clbtns":1,"clkiosk":1,"clconmenu":1,"clsleep":3000}}])"},
      {"two_pars_two_objects",
       R"(<ref tp="clientPars" a="1" clsleep="5"><ref tp="clientUser" a="1" cluser="a"/></ref>
          <ref tp="clientPars" a="1" clsleep="6"><ref tp="clientUser" a="1" cluser="a"/></ref>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":5},)"
       R"("users":["a"]},)"
       R"({"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":6},)"
       R"("users":["a"]}])"},
      {"map_after_scheme_is_not_main",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="clientSch" a="1" sig="S1" clsigX="x" clsigY="y" clsch="main.svg"/>
            <ref tp="clientMap" a="1" clmap="m1"/>
          </ref>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60},)"
       R"("maps":[{"nm":"m1"}],)"
       R"("schemes":[{"sig":"S1","sigX":"x","sigY":"y","nm":"main.svg"}]}])"},
      {"only_the_first_map_is_main_and_order_is_kept",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="clientMap" a="1" clmap="m1"/>
            <ref tp="clientSch" a="1" sig="S1" clsch="s1"/>
            <ref tp="clientMap" a="1" clmap="m2"/>
            <ref tp="clientMap" a="1" clmap=""/>
          </ref>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60},)"
       R"("mapMain":1,"maps":[{"nm":"m1"},{"nm":"m2"},{"nm":""}],)"
       R"("schemes":[{"sig":"S1","sigX":"","sigY":"","nm":"s1"}]}])"},
      {"buttons_and_schemes_in_configuration_order_members_in_key_order",
       R"(<ref tp="clientPars" a="1" clbtns="1" clsleep="60">
            <ref tp="clientSch" a="1" sig="K1_T" clsigX="S1" clsigY="S2" clsch="b"/>
            <ref tp="clientBtn" a="1" sig="S2" clbtntp="3"/>
            <ref tp="clientUser" a="1" cluser="z"/>
            <ref tp="clientBtn" a="1" sig="S1"/>
            <ref tp="clientSch" a="1" sig="S1" clsch="a"/>
            <ref tp="clientUser" a="1" cluser="y"/>
          </ref>)",
       R"([{"options":{"clmenu":0,"clbtns":1,"clkiosk":0,"clconmenu":0,"clsleep":60},)"
       R"("users":["z","y"],)"
       R"("buttons":[{"sig":"S2","tpbtn":"3"},{"sig":"S1","tpbtn":"0"}],)"
       R"("schemes":[{"sig":"K1_T","sigX":"S1","sigY":"S2","nm":"b"},)"
       R"({"sig":"S1","sigX":"","sigY":"","nm":"a"}]}])"},
      {"children_inside_a_folder_count",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="folder" a="1"><ref tp="clientUser" a="1" cluser="op1"/></ref>
          </ref>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60},)"
       R"("users":["op1"]}])"},
      {"inactive_children_are_left_out",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="clientUser" a="0" cluser="off"/>
            <ref tp="clientMap" clmap="off"/>
          </ref>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60}}])"},
      {"names_are_escaped",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="clientUser" a="1" cluser="op &quot;1&quot;"/>
            <ref tp="clientUser" a="1" cluser="a\b&#9;c"/>
            <ref tp="clientMap" a="1" clmap="m&quot;"/>
            <ref tp="clientSch" a="1" sig="S1" clsigX="x&#10;" clsigY="y&#13;" clsch="s&quot;\"/>
          </ref>)",
       R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60},)"
       R"("users":["op \"1\"","a\\b\tc"],"mapMain":1,"maps":[{"nm":"m\""}],)"
       R"("schemes":[{"sig":"S1","sigX":"x\n","sigY":"y\r","nm":"s\"\\"}]}])"},
      {"no_pars_empty_array", R"(<ref tp="folder" a="1"/>)", "[]"},
  };
  for (const json_case& row : rows) {
    // load keeps an existing buffer, so without this reset a row would be loaded on top of the row
    // before it.
    buff.reset();
    // A fragment that does not load ends the whole table here, with the log printed. A wrong text
    // on the next line only marks its row, and the remaining rows still run.
    ASSERT_EQ(load(row.body), 1) << row.name << "\n" << log_text();
    EXPECT_EQ(buff->client_json(), row.expected) << row.name;
  }
}

// The lists point at the children in check order; the main-map flag and the type query.
TEST_F(client_load, pars_keeps_its_children_in_order) {
  // The user stands between the two maps on purpose: m2 is the third child but must be entry 1 of
  // maps(), because each kind has a list of its own.
  ASSERT_EQ(load(R"(<ref tp="clientPars" a="1" nm="Пульт" clsleep="60">
                      <ref tp="clientMap" a="1" clmap="m1"/>
                      <ref tp="clientUser" a="1" cluser="op1"/>
                      <ref tp="clientMap" a="1" clmap="m2"/>
                    </ref>)"),
            1)
      << log_text();
  // The test relies on the parent being component 0 and on component 1 being something other than
  // a "clientPars", which the last line checks.
  tm_clpars* pars = loaded_component(*buff, 0)->as_clpars();
  // Fatal, because the lines below dereference pars; the size checks that follow are fatal for the
  // same reason, as they guard the indexing.
  ASSERT_NE(pars, nullptr);
  // Wrapped in std::string so that the characters are compared and not two pointers.
  EXPECT_EQ(std::string(pars->type_name()), "clientPars");
  ASSERT_EQ(pars->maps().size(), 2u);
  EXPECT_EQ(pars->maps()[0]->map, "m1");
  EXPECT_EQ(pars->maps()[1]->map, "m2");
  ASSERT_EQ(pars->users().size(), 1u);
  EXPECT_EQ(pars->users()[0]->user, "op1");
  // True because m1 comes before any scheme; the fragment has none.
  EXPECT_TRUE(pars->map_main());
  // Only "clientPars" answers the type query.
  EXPECT_EQ(loaded_component(*buff, 1)->as_clpars(), nullptr);
}

// ---- Refused fragments --------------------------------------------------------------------------

struct broken_case {
  const char* name;
  std::string body;
  std::string expected;  // the error line of the load
};

// An expected line is the message, then the type in quotes, then the path from the top element
// down. A step of the path shows "nm", or the type when there is no name, as in "B / folder /
// clientUser". A wrong place gives one of three messages: no parent at the top level, no container
// when only a folder is above, and a wrong parent type under another component.
TEST_F(client_load, broken_fragments_fail_naming_the_component) {
  // The limits are tried from just outside: clbtntp with -1 and 4 for 0..3, clsleep with 0 and
  // 3001 for 1..3000. The table of good fragments loads clsleep 1 and 3000, so both ends are
  // covered. A missing clsleep fails with the same text as 0. Names must be unique within one
  // "clientPars", and a folder in between does not hide a repeat.
  const std::vector<broken_case> rows = {
      {"two_users_one_name",
       R"(<ref tp="clientPars" a="1" nm="Пульт" clsleep="60">
            <ref tp="clientUser" a="1" cluser="op1"/>
            <ref tp="clientUser" a="1" nm="Второй" cluser="op1"/>
          </ref>)",
       "Parameter 'cluser'. Repeat value 'op1'. Must be unique : 'clientUser' (Пульт / Второй)"},
      {"one_user_name_under_two_pars_is_fine_but_twice_in_one_is_not",
       R"(<ref tp="clientPars" a="1" nm="A" clsleep="60"><ref tp="clientUser" a="1" cluser="u"/></ref>
          <ref tp="clientPars" a="1" nm="B" clsleep="60">
            <ref tp="clientUser" a="1" cluser="u"/>
            <ref tp="folder" a="1"><ref tp="clientUser" a="1" cluser="u"/></ref>
          </ref>)",
       "Parameter 'cluser'. Repeat value 'u'. Must be unique : 'clientUser' (B / folder / "
       "clientUser)"},
      {"two_schemes_one_name",
       R"(<ref tp="clientPars" a="1" nm="Пульт" clsleep="60">
            <ref tp="clientSch" a="1" sig="S1" clsch="s.svg"/>
            <ref tp="clientSch" a="1" sig="S2" clsch="s.svg"/>
          </ref>)",
       "Parameter 'clsch'. Repeat value 's.svg'. Must be unique : 'clientSch' (Пульт / "
       "clientSch)"},
      {"button_type_4",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientBtn" a="1" sig="S1" clbtntp="4"/></ref>)",
       "Параметр clbtntp вне 0..3 : 'clientBtn' (clientPars / clientBtn)"},
      {"button_type_negative",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientBtn" a="1" sig="S1" clbtntp="-1"/></ref>)",
       "Параметр clbtntp вне 0..3 : 'clientBtn' (clientPars / clientBtn)"},
      {"sleep_0", R"(<ref tp="clientPars" a="1" clsleep="0"/>)",
       "Параметр clsleep вне 1..3000 : 'clientPars' (clientPars)"},
      {"sleep_3001", R"(<ref tp="clientPars" a="1" clsleep="3001"/>)",
       "Параметр clsleep вне 1..3000 : 'clientPars' (clientPars)"},
      {"sleep_missing", R"(<ref tp="clientPars" a="1"/>)",
       "Параметр clsleep вне 1..3000 : 'clientPars' (clientPars)"},
      {"button_without_sig",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientBtn" a="1"/></ref>)",
       "Не задан сигнал sig : 'clientBtn' (clientPars / clientBtn)"},
      {"button_unknown_sig",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientBtn" a="1" sig="NO"/></ref>)",
       "Нет сигнала NO (sig) : 'clientBtn' (clientPars / clientBtn)"},
      {"scheme_without_sig",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientSch" a="1" clsch="s"/></ref>)",
       "Не задан сигнал sig : 'clientSch' (clientPars / clientSch)"},
      {"scheme_unknown_sig",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientSch" a="1" sig="S9"/></ref>)",
       "Нет сигнала S9 (sig) : 'clientSch' (clientPars / clientSch)"},
      {"user_without_name",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientUser" a="1"/></ref>)",
       "Не задан cluser : 'clientUser' (clientPars / clientUser)"},
      {"raw_input_without_rawid",
       R"(<ref tp="clientPars" a="1" clsleep="60"><ref tp="clientInRaw" a="1" rawid=""/></ref>)",
       "Не задан rawid : 'clientInRaw' (clientPars / clientInRaw)"},
      {"child_at_the_top", R"(<ref tp="clientMap" a="1" clmap="m"/>)",
       "Нет родителя : 'clientMap' (clientMap)"},
      {"child_in_a_top_folder",
       R"(<ref tp="folder" a="1"><ref tp="clientUser" a="1" cluser="u"/></ref>)",
       "Нет контейнера : 'clientUser' (folder / clientUser)"},
      {"child_under_another_component",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="clientUser" a="1" nm="Оператор" cluser="u">
              <ref tp="clientInRaw" a="1" rawid="cam"/>
            </ref>
          </ref>)",
       "Parent must be 'clientPars' : 'clientInRaw' (clientPars / Оператор / clientInRaw)"},
      {"button_under_a_map",
       R"(<ref tp="clientPars" a="1" clsleep="60">
            <ref tp="clientMap" a="1" clmap="m"><ref tp="clientBtn" a="1" sig="S1"/></ref>
          </ref>)",
       "Parent must be 'clientPars' : 'clientBtn' (clientPars / clientMap / clientBtn)"},
  };
  for (const broken_case& row : rows) {
    buff.reset();
    // The log is shared by all rows, so its length before the load marks where this row's lines
    // begin. Without it the three clsleep rows, which expect the same text, could pass on each
    // other's line.
    const size_t mark = log_text().size();
    // Not fatal, so that one bad row does not hide the results of the rows after it.
    EXPECT_EQ(load(row.body), 0) << row.name;
    EXPECT_TRUE(logged("ERR", row.expected, mark)) << row.name << "\n" << log_text().substr(mark);
    // The total fills %errs% with 1: the fault of a row is to be counted once and must not set off
    // further errors.
    EXPECT_TRUE(logged("MES", "Total initialization errors 1", mark)) << row.name;
    // A refused load hands no description on.
    EXPECT_EQ(buff->client_json().find("clmenu"), std::string::npos) << row.name;
  }
}

// ---- Raw-data inputs ----------------------------------------------------------------------------

// A raw input subscribes the web clients: a block put on the channel reaches every browser
// connection, once, also when two descriptions list the same channel.
TEST_F(client_load, raw_input_reaches_the_web_clients) {
  // The publishers have to be there before the load, as the load looks for them. fresh() makes the
  // buffer, the next line adds to the same one, and load then finds it and keeps it.
  fresh().add_raw_publisher("cam", 0);
  buff->add_raw_publisher("other", 0);
  ASSERT_EQ(load(R"(<ref tp="clientPars" a="1" clsleep="60">
                      <ref tp="clientInRaw" a="1" rawid="cam"/>
                    </ref>
                    <ref tp="clientPars" a="1" clsleep="60">
                      <ref tp="clientInRaw" a="1" rawid="cam"/>
                    </ref>)"),
            1)
      << log_text();
  // The subscribed channel has a subscriber now; the other one is reported.
  EXPECT_FALSE(logged("WAR", "raw data 'cam' has no subscribers")) << log_text();
  // Also the counterpart of the check above: it proves that the warning is written in this very
  // form, so the missing line for "cam" means something.
  EXPECT_TRUE(logged("WAR", "raw data 'other' has no subscribers")) << log_text();
  // The raw inputs add nothing to the description.
  EXPECT_EQ(buff->client_json(),
            R"([{"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60}},)"
            R"({"options":{"clmenu":0,"clbtns":0,"clkiosk":0,"clconmenu":0,"clsleep":60}}])");

  // browser and late both hold 0; the two connections are told apart by the addresses of these
  // variables, not by their values. Both must stay in scope while they stand for a connection.
  const int browser = 0;
  tm_raw_list out;
  // Whatever this first call returns is thrown away by the clear that follows, so that out later
  // holds only blocks put after it.
  buff->take_raw_client_data(&browser, out);  // the connection's queue starts here
  out.clear();
  // The length is given apart from the text: 6 bytes for "frame1", without the closing zero.
  buff->put_raw("cam", "frame1", 6);
  buff->put_raw("other", "x", 1);
  // One entry is expected from two blocks and two descriptions: "cam" must not come twice for
  // being listed twice, and "other" has no raw input, so its block must not come at all.
  ASSERT_EQ(buff->take_raw_client_data(&browser, out), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().first, "cam");
  EXPECT_EQ(out.front().second, "frame1");
  // A connection that comes later gets the channel's last block at once.
  const int late = 0;
  tm_raw_list first;
  // The block was put before this connection's first call and had already been taken by browser,
  // so taking it there must not use it up for others.
  ASSERT_EQ(buff->take_raw_client_data(&late, first), 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front().second, "frame1");
}

// A channel nobody publishes: the buffer's warning, then the line naming the element; the
// load still succeeds.
TEST_F(client_load, raw_input_without_publisher_warns_and_names_itself) {
  // The buffer comes from load itself here, so no publisher has been added and "cam" is unknown to
  // it.
  ASSERT_EQ(load(R"(<ref tp="clientPars" a="1" nm="Пульт" clsleep="60">
                      <ref tp="clientInRaw" a="1" nm="Камера" rawid="cam"/>
                    </ref>)"),
            1)
      << log_text();
  // One copy of the log serves all the searches below, so the positions found can be compared with
  // each other.
  const std::string log_lines = log_text();
  const std::string warning = " | WAR | raw data 'cam' has no publishers";
  // The message part is empty, which leaves two blanks between the bar and the colon; the rest has
  // the form of the error lines, type and then path.
  const std::string prefix = " | WAR |  : 'clientInRaw' (Пульт / Камера)";
  const size_t at = log_lines.find(warning);
  ASSERT_NE(at, std::string::npos) << log_lines;
  // The end of the warning line. The search for the naming line starts from here, so an earlier
  // line of the same form cannot be taken for it.
  const size_t next_line = log_lines.find('\n', at);
  ASSERT_NE(next_line, std::string::npos);
  const size_t named = log_lines.find(prefix, next_line);
  ASSERT_NE(named, std::string::npos) << log_lines;
  // The naming line is the very next line.
  EXPECT_EQ(log_lines.find('\n', next_line + 1), log_lines.find('\n', named)) << log_lines;
  tm_clRawIn* raw = nullptr;
  for (size_t i = 0; i < buff->component_count(); ++i) {
    // The type name has to match before the cast, because static_cast itself checks nothing. With
    // no match raw stays null and the check after the loop stops the test.
    if (std::string(loaded_component(*buff, i)->type_name()) == "clientInRaw")
      raw = static_cast<tm_clRawIn*>(loaded_component(*buff, i));
  }
  ASSERT_NE(raw, nullptr);
  // The load succeeded, yet the input is not subscribed, because the channel had no publisher.
  EXPECT_FALSE(raw->subscribed());
}
