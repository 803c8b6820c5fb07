// Configuration loading: a table of conf.xml documents with the line each must leave in the
// buffer's log, a good document whose objects are inspected, the reader's rules (inactive
// subtrees, plug-in subtrees, aliases, versions), the initialisation pass, and a large
// generated configuration. Every load runs in an installation placed in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/installation.h"
#include "testkit/test_files.h"
#include "core/tm_buff_access.h"
#include "signals/tm_buff.h"
#include "core/tm_cdc_registry.h"
#include "core/tm_config_load.h"
#include "core/tm_interfaces.h"
#include "foundation/tm_paths.h"
#include "core/tm_plugin_types.h"
#include "core/tm_registry.h"
#include "signals/tm_saved_vals.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_sys.h"

namespace {

// ---- A component type of the tests: records its checks, fails on request, can be started --

std::vector<std::string>& probe_checks() {
  // The list lives for the whole process and is shared by the probes of all loads, so the fixture
  // empties it before each test.
  static std::vector<std::string> calls;
  return calls;
}
// Whether the registry of common data classes existed while a probe was read.
bool g_cdc_seen_in_read = false;

// The document steers the probe. fail="1" or fail="2" raises a configuration error in that phase,
// fail="9" throws a foreign exception, throw_read refuses the element while it is read, and start
// makes it startable. With none of these it just records its checks.
class load_probe : public tm_ref, public i_started {
public:
  explicit load_probe(tm_ref* parent) : tm_ref(parent) {}
  // The attributes are stored before throw_read is looked at. The exception text is what the load
  // must log, as the read_throws row of the table expects.
  void read(xqKIT::xq_xml_attrs& attrs) override {
    tm_ref::read(attrs);
    g_cdc_seen_in_read = cdc_registry() != nullptr;
    fail_ = attrs.get_int("fail");
    startable_ = attrs.get_int("start") != 0;
    if (attrs.get_int("throw_read") != 0) throw xqKIT::xq_exception("read refused");
  }
  // The call is recorded before any failure, so a refusing probe still shows up in the list. An
  // entry such as "p1:1" also proves that the calling thread held the configuration lock;
  // otherwise it would read "p1:1 unlocked", and comparisons with the plain list would fail.
  void check(int phase, tm_buff* buff) override {
    tm_ref::check(phase, buff);
    probe_checks().push_back(display_name() + ":" + std::to_string(phase) +
                             (config_mutex().owner() == xqKIT::xq_gettid() ? "" : " unlocked"));
    if (fail_ == phase) raise_error("probe refused");
    // This does not look at the phase, so the exception leaves on the first check call, in phase
    // 1.
    if (fail_ == 9) throw std::runtime_error("not a configuration error");
  }
  const char* type_name() const override { return "ldProbe"; }
  // A null answer keeps the probe off the list of startable objects; the good document sets
  // start="1" and expects exactly one entry there.
  i_started* as_started() override { return startable_ ? this : nullptr; }
  void start() override {}
  void stop() override {}

private:
  int fail_ = 0;
  bool startable_ = false;
};

// Constructed during static initialisation, so tp="ldProbe" is a known type by the time a test
// runs. The name matches type_name(), which of_type() compares with.
const component_registration register_probe("ldProbe", &tm_make_component<load_probe>);

// ---- The fixture -----------------------------------------------------------------------------

struct loader : ::testing::Test {
  // The members exist before this body runs, so the files written here land in the installation of
  // this test. The saved-value store and the aliases outlive a single test and have to be reset by
  // hand.
  loader() {
    tm_vals_store_close();  // the store of saved values opens in this installation
    component_aliases_forget();
    // An empty but valid alias file lets an unknown type end in "unknown type 'Nope'" instead of
    // an error about the alias file itself.
    write_aliases("{}");
    log.open(inst.dir.file("load.log"), 100000000, 0);
    probe_checks().clear();
  }
  // The buffer holds a pointer to the log, so it goes first. The store and the log are then closed
  // while the installation still exists, since members are destroyed after this body.
  ~loader() override {
    buff.reset();
    tm_vals_store_close();
    log.close();
  }

  void write_aliases(const std::string& json) {
    xqKIT::xq_file_write_str(path_loc_json("aliases"), json, false);
  }
  // Each load gets a fresh buffer, and the previous one is destroyed. Pointers to signals or
  // components taken from an earlier load in the same test are invalid from here on. The log is
  // not renewed, so its lines add up over the loads of one test.
  tm_buff& new_buffer(bool check_mode) {
    buff.reset(new tm_buff(&log, check_mode, false));
    return *buff;
  }
  // The document as conf.xml of the installation, loaded from the file.
  int load_file(const std::string& xml, bool check_mode = true) {
    // The empty path passed below makes the loader take conf.xml of the installation. The last
    // argument of load_config chooses between a file (true) and the document text itself (false).
    xqKIT::xq_file_write_str(path_conf_xml(), xml, false);
    return load_config(new_buffer(check_mode), std::string(), check_mode, true);
  }
  int load_text(const std::string& xml, bool check_mode = true) {
    // Callers mostly pass temporaries; the copy in the fixture stays alive after the load returns.
    text = xml;
    return load_config(new_buffer(check_mode), text, check_mode, false);
  }
  std::string log_text() const { return tm_test::read_file(inst.dir.file("load.log")); }
  // Looks for the tag and the text right after it, anywhere in the log. The line may be given by
  // its beginning alone, and it may span several lines, as the multi-line error messages do.
  bool logged(const char* tag, const std::string& line) const {
    return log_text().find(std::string(" | ") + tag + " | " + line) != std::string::npos;
  }
  // The components of the buffer by type name, in list order.
  std::vector<tm_ref*> of_type(const char* type) const {
    // The pointers belong to the buffer and last no longer than it does.
    std::vector<tm_ref*> out;
    for (size_t i = 0; i < buff->component_count(); ++i) {
      if (std::string(loaded_component(*buff, i)->type_name()) == type) out.push_back(loaded_component(*buff, i));
    }
    return out;
  }

  tm_test::installation inst;
  xqKIT::xq_log log;
  std::unique_ptr<tm_buff> buff;
  std::string text;
};

std::string doc(const std::string& body, const char* ver = "5") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"") + ver + "\">\n" +
         body + "\n</REFs>\n";
}

// calct is always given because a SIGS element without it fails its check, which would hide the
// error a test is after.
std::string sigs(const std::string& body) {
  return doc("<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n" + body + "\n</ref>");
}

}  // namespace

// ---- The table of documents ------------------------------------------------------------------

struct conf_case {
  // Becomes the last part of the test name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  std::string xml;
  const char* tag;       // "ERR", "WAR" or "MES"
  std::string expected;  // the line, or the beginning of the line, the log must show
};

// The loader fixture already derives from ::testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class conf_fixtures : public loader, public ::testing::WithParamInterface<conf_case> {};

TEST_P(conf_fixtures, load_fails_with_message) {
  EXPECT_EQ(load_file(GetParam().xml), 0);
  EXPECT_TRUE(logged(GetParam().tag, GetParam().expected)) << log_text();
}

// Some rows check a count instead of the message. In signal_errors_counted, A refers to itself and
// B to the unknown C, while D is fine, so the total is 2. In the cycle row A needs B and B needs
// A, and the report is made for B. A missing ver attribute is reported as version 0.
INSTANTIATE_TEST_SUITE_P(rows, conf_fixtures,
    ::testing::Values(
        conf_case{"unknown_type", doc("<ref tp=\"Nope\" a=\"1\"/>"), "ERR", "unknown type 'Nope'"},
        conf_case{"malformed_xml", doc("<ref tp=\"SIGS\" a=\"1\">"), "ERR",
                  "XML parser: \n Parse error at line 4: mismatched tag"},
        conf_case{"version_4", doc("<ref tp=\"SIGS\" a=\"1\" calct=\"100\"/>", "4"), "ERR",
                  "Not supported by 'conf.xml' version 4. The version of 5 is supported."},
        conf_case{"version_missing", "<REFs><ref tp=\"SIGS\" a=\"1\"/></REFs>", "ERR",
                  "Not supported by 'conf.xml' version 0. The version of 5 is supported."},
        conf_case{"empty_tree", doc(""), "WAR", "sigs not found"},
        conf_case{"root_not_REFs", "<CONF ver=\"5\"><ref tp=\"SIGS\" a=\"1\"/></CONF>", "WAR",
                  "sigs not found"},
        conf_case{"read_throws", doc("<ref tp=\"ldProbe\" a=\"1\" throw_read=\"1\"/>"), "ERR",
                  "read refused"},
        conf_case{"duplicate_identifier",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\" nm=\"Первый\"/>"
                       "<ref tp=\"sig\" a=\"1\" var=\"A\" nm=\"Второй\"/>"),
                  "ERR",
                  "Signal identifiers must be unique.\n Identifier 'A' is assigned to signals:\n "
                  "'SIGS / (A)Первый',\n 'SIGS / (A)Второй'."},
        conf_case{"unknown_signal_in_expression",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\"><exp>B + 1</exp></ref>"), "ERR",
                  "SIGS / (A)sig (A) \nError (1) in the expression (position 0):\n symbol: 'B'\n "
                  "message: Неизвестное имя \"B\" в позиции 0\n expression: B + 1"},
        conf_case{"cycle",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\"><exp>B</exp></ref>"
                       "<ref tp=\"sig\" a=\"1\" var=\"B\"><exp>A</exp></ref>"),
                  "ERR",
                  "SIGS / (B)sig (B) \nCyclic dependence of identifiers in expressions or "
                  "standards identifiers:\nB ==> A ==> B"},
        conf_case{"self_reference",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\"><exp>A + 1</exp></ref>"), "ERR",
                  "SIGS / (A)sig (A) \nThe identifier 'A' enters into its expression - the "
                  "calculation of the expression is impossible."},
        conf_case{"signal_errors_counted",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\"><exp>A</exp></ref>"
                       "<ref tp=\"sig\" a=\"1\" var=\"B\"><exp>C</exp></ref>"
                       "<ref tp=\"sig\" a=\"1\" var=\"D\"/>"),
                  "MES", "Total signals errors 2"},
        conf_case{"attribute_range",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\" old=\"86401\"/>"), "ERR",
                  "Параметр old вне 0..86400 : 'sig' (SIGS / (A)sig)"},
        conf_case{"initialization_errors_counted",
                  sigs("<ref tp=\"sig\" a=\"1\" var=\"A\" gr=\"7\"/>"), "MES",
                  "Total initialization errors 1"}),
    [](const ::testing::TestParamInfo<conf_case>& info) { return info.param.name; });

// The path is logged before the file is looked for, so both lines appear even though the load
// fails.
TEST_F(loader, missing_file_logs_find_error) {
  const std::string path = inst.dir.file("cfg/none.xml");
  EXPECT_EQ(load_config(new_buffer(true), path, true, true), 0);
  EXPECT_TRUE(logged("MES", "Load configuration " + path));
  EXPECT_TRUE(logged("ERR", xqKIT::xq_svr_locmes().file_find_err(path))) << log_text();
}

// ---- A good document -------------------------------------------------------------------------

namespace {
// Nine elements are active: SIGS, the class with its two parameters, the volume, T, the folder,
// Alarm and the probe. Off has a="0" and canalTCP has no "a" at all, and both count as inactive.
// The raw string keeps the line breaks, which the "//" comment inside the expression needs in
// order to end.
const std::string good_document = doc(R"(
<ref tp="SIGS" a="1" calct="250" tbaddev="30">
  <ref tp="sigClass" a="1" clnm="Насос" cltp="t" cltxt0="стоп" cltxt1="пуск">
    <ref tp="sigClPar" a="1" clvl="1" clack="1"/>
    <ref tp="sigClPar" a="1" clvl="2" clack="0" clbeep="b.wav" clbeeprep="2" clbeeppause="3"/>
  </ref>
  <ref tp="vol" a="1" var="K1" nm="Котёл">
    <ref tp="sig" a="1" var="T" nm="Температура" sigtp="2" sigpr="1" un="°C" old="5"/>
    <ref tp="folder" a="1">
      <ref tp="sig" a="1" var="Alarm" cl="Насос" db="1"><exp>
        K1_T &gt; 90; // the threshold
        K1_T &gt; _calct / 2500 /* the cycle */
      </exp></ref>
    </ref>
  </ref>
  <ref tp="sig" a="0" var="Off"><ref tp="sig" a="1" var="Inside"/></ref>
  <ref tp="canalTCP"><ref tp="sig" a="1" var="Hidden"/></ref>
  <ref tp="ldProbe" a="1" nm="Пуск" start="1"/>
</ref>)");
}  // namespace

TEST_F(loader, good_document_creates_objects_and_checks_them) {
  ASSERT_EQ(load_file(good_document), 1) << log_text();
  EXPECT_TRUE(logged("MES", "Load configuration " + path_conf_xml()));
  EXPECT_TRUE(logged("MES", "Initialization"));
  EXPECT_TRUE(logged("MES", "Total initialization errors 0"));
  EXPECT_TRUE(logged("MES", "Total signals errors 0")) << log_text();

  // Inactive elements and everything inside them create nothing.
  EXPECT_EQ(buff->component_count(), 9u);
  EXPECT_EQ(of_type("sig").size(), 2u);
  EXPECT_EQ(of_type("sigClPar").size(), 2u);
  EXPECT_EQ(buff->find_sig("Off"), nullptr);
  // Inside is itself marked a="1"; it is left out because its parent is inactive.
  EXPECT_EQ(buff->find_sig("Inside"), nullptr);
  EXPECT_EQ(buff->find_sig("Hidden"), nullptr);

  // Nesting is the parent relation; identifiers carry their volume.
  tm_sig* t = buff->find_sig("K1_T");
  tm_sig* alarm = buff->find_sig("K1_Alarm");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(alarm, nullptr);
  // The list follows the document, so index 0 is T and index 1 is Alarm.
  tm_ref_sig* alarm_ref = of_type("sig")[1]->as_ref_sig();
  ASSERT_NE(alarm_ref, nullptr);
  // Both names lead to one object; the cast brings the component pointer to the type find_sig()
  // returns.
  EXPECT_EQ(static_cast<tm_sig*>(alarm_ref), alarm);
  EXPECT_EQ(std::string(alarm_ref->parent()->type_name()), "folder");
  // The folder appears in the path but adds nothing to the identifier, which takes its prefix K1
  // from the volume.
  EXPECT_EQ(alarm_ref->path_text(), "SIGS / (K1)Котёл / folder / (K1_Alarm)sig");

  // Attributes, expressions, class and checks.
  EXPECT_EQ(t->timeout_ns(), 5000000000LL);
  EXPECT_EQ(*t->unit(), "°C");
  ASSERT_NE(alarm->expr_texts(), nullptr);
  // The text is split at the semicolon, both kinds of comment are dropped, the surrounding blanks
  // are trimmed and &gt; has become ">".
  EXPECT_EQ(*alarm->expr_texts(), (std::vector<std::string>{"K1_T > 90", "K1_T > _calct / 2500"}));
  ASSERT_NE(alarm->parsers(), nullptr);
  EXPECT_EQ(alarm->parsers()->count(), 2u);
  EXPECT_TRUE(alarm->archived());
  ASSERT_NE(alarm->sclass(), nullptr);
  EXPECT_EQ(alarm->sclass()->id, "Насос");
  EXPECT_EQ(alarm->sclass()->pars,
            "[{\"vl\":1,\"ack\":1},{\"vl\":2,\"ack\":0,\"beep\":\"b.wav\",\"rep\":2,\"pause\":3}]");
  // calct is given in milliseconds and kept in microseconds: 250 becomes 250000. tbaddev stays in
  // seconds.
  EXPECT_EQ(buff->cycle_period_us, 250000);
  EXPECT_EQ(buff->bad_device_s, 30);
  // The cycle constant is the configured period, not the one before the document was read.
  ASSERT_NE(buff->expr_engine().prototype(), nullptr);
  // The constant is in microseconds too, so the second expression of Alarm compares K1_T with
  // 250000 / 2500 = 100.
  EXPECT_EQ(buff->expr_engine().prototype()->find_const("_calct")->value, 250000.0);

  // Both phases ran under the configuration lock, phase 1 for all before phase 2; the probe
  // is startable.
  EXPECT_EQ(probe_checks(), (std::vector<std::string>{"Пуск:1", "Пуск:2"}));
  ASSERT_EQ(buff->startable().size(), 1u);

  // The end of the load: the client description is closed.
  EXPECT_EQ(buff->client_json(), "[]");
  // A fresh registry of common data classes existed while the document was read, and only then.
  EXPECT_TRUE(g_cdc_seen_in_read);
  EXPECT_EQ(cdc_registry(), nullptr);
}

TEST_F(loader, good_document_loads_in_normal_mode_from_text) {
  ASSERT_EQ(load_text(good_document, false), 1) << log_text();
  EXPECT_EQ(log_text().find("Load configuration"), std::string::npos);
  EXPECT_NE(buff->find_sig("K1_Alarm"), nullptr);
}

// Version 3 is accepted although the table shows version 4 refused, so the accepted versions are
// not a continuous range.
TEST_F(loader, version3_loads_like_version5) {
  EXPECT_EQ(load_text(doc("<ref tp=\"SIGS\" a=\"1\" calct=\"100\"/>", "3")), 1) << log_text();
}

// Uses doc() directly, as sigs() would supply the attribute.
TEST_F(loader, missing_calct_fails_the_sigs_check) {
  EXPECT_EQ(load_text(doc("<ref tp=\"SIGS\" a=\"1\"/>")), 0);
  EXPECT_TRUE(logged("ERR", "Параметр calct вне 0.001..10000 : 'SIGS' (SIGS)")) << log_text();
}

// ---- Aliases -----------------------------------------------------------------------------------

TEST_F(loader, alias_creates_registered_type_and_is_read_once) {
  // The second entry has an object where a type name is expected; it must not keep the first one
  // from working.
  write_aliases("{\"Сигнал\": \"sig\", \"bad\": {\"x\": 1}}");
  ASSERT_EQ(load_text(sigs("<ref tp=\"Сигнал\" a=\"1\" var=\"A\"/>")), 1) << log_text();
  EXPECT_NE(buff->find_sig("A"), nullptr);
  EXPECT_TRUE(component_aliases_loaded());
  // Not read again: a missing file no longer matters, an unknown type is just unknown.
  xqKIT::xq_file_write_str(path_loc_json("aliases"), "", false);
  EXPECT_EQ(load_text(sigs("<ref tp=\"Другой\" a=\"1\"/>")), 0);
  EXPECT_TRUE(logged("ERR", "unknown type 'Другой'")) << log_text();
}

// The failed read must not mark the aliases as loaded. That is what lets the second load, after
// the file is written, find the new alias without component_aliases_forget().
TEST_F(loader, alias_file_missing_names_the_path_and_stays_unloaded) {
  const std::string path = path_loc_json("aliases");
  std::remove(path.c_str());
  EXPECT_EQ(load_text(sigs("<ref tp=\"Сигнал2\" a=\"1\"/>")), 0);
  EXPECT_TRUE(logged("ERR", path)) << log_text();
  EXPECT_FALSE(component_aliases_loaded());
  write_aliases("{\"Сигнал2\": \"sig\"}");
  EXPECT_EQ(load_text(sigs("<ref tp=\"Сигнал2\" a=\"1\" var=\"A\"/>")), 1) << log_text();
}

TEST_F(loader, alias_file_malformed_names_path_and_position) {
  write_aliases("{\"x\" \"sig\"}");
  EXPECT_EQ(load_text(sigs("<ref tp=\"Сигнал3\" a=\"1\"/>")), 0);
  EXPECT_TRUE(logged("ERR", path_loc_json("aliases") + "\njson: pos ")) << log_text();
  // Searched for separately because the position number stands between "pos " and this text.
  EXPECT_NE(log_text().find("next_value: ':' not found"), std::string::npos);
}

// ---- Plug-in components ------------------------------------------------------------------------

TEST_F(loader, plugin_element_reads_its_subtree_itself) {
  plugin_types()["plugX"] = new tm_plugin_type();
  const int rc = load_text(sigs(R"(
    <ref tp="plugX" a="1" nm="П">
      <ref tp="sig" a="1" var="N1"><ref tp="sig" a="1" var="N2"/></ref>
      <ref tp="sig" a="0" var="N3"/>
    </ref>
    <ref tp="sig" a="1" var="After"/>)"));
  // Done before the first assertion, since a failing ASSERT leaves the test at once and would
  // leave plugX registered for later tests. This is why the result is kept in rc.
  plugin_types_clear();
  ASSERT_EQ(rc, 1) << log_text();
  const std::vector<tm_ref*> plugins = of_type("plugX");
  ASSERT_EQ(plugins.size(), 1u);
  auto* plugin = static_cast<tm_plugin*>(plugins[0]);
  // N1 and the N2 nested in it are read; the inactive N3 is not counted.
  EXPECT_EQ(plugin->nested_reads(), 2);
  EXPECT_EQ(plugin->nested_ends(), 3);  // two nested ends and its own
  EXPECT_EQ(buff->find_sig("N1"), nullptr);
  EXPECT_EQ(buff->find_sig("N3"), nullptr);
  // The element after the plug-in is created beside it, under SIGS.
  tm_sig* after = buff->find_sig("After");
  ASSERT_NE(after, nullptr);
  // The plug-in's own sig elements created no components, so the first "sig" in the list is After.
  EXPECT_EQ(std::string(of_type("sig")[0]->parent()->type_name()), "SIGS");
}

TEST(plugin_component, unknown_plugin_type_refused) {
  try {
    tm_plugin p(nullptr, "nowhere");
    // Reached if the constructor accepts the unknown name.
    FAIL();
  } catch (const xq_exception_ref_init& e) {
    EXPECT_STREQ(e.what(), "unknown plugin nowhere");
  }
}

// ---- The initialisation pass ---------------------------------------------------------------

TEST_F(loader, first_check_error_stops_both_phases) {
  EXPECT_EQ(load_text(sigs(R"(
    <ref tp="ldProbe" a="1" nm="p1"/>
    <ref tp="ldProbe" a="1" nm="p2"/>
    <ref tp="ldProbe" a="1" nm="p3" fail="1"/>
    <ref tp="ldProbe" a="1" nm="p4"/>)")),
            0);
  // p3 is listed because it records the call before refusing. p4 is not reached, and no entry of
  // phase 2 follows.
  EXPECT_EQ(probe_checks(), (std::vector<std::string>{"p1:1", "p2:1", "p3:1"}));
  EXPECT_TRUE(logged("ERR", "probe refused : 'ldProbe' (SIGS / p3)")) << log_text();
  EXPECT_TRUE(logged("MES", "Total initialization errors 1"));
  // The end of the load did not run.
  EXPECT_EQ(buff->client_json(), "");
}

// p1 passes phase 1 and refuses in phase 2, so the third entry is the last and p2 never gets its
// second check.
TEST_F(loader, phase2_error_fails_after_all_of_phase1) {
  EXPECT_EQ(load_text(sigs(R"(
    <ref tp="ldProbe" a="1" nm="p1" fail="2"/>
    <ref tp="ldProbe" a="1" nm="p2"/>)")),
            0);
  EXPECT_EQ(probe_checks(), (std::vector<std::string>{"p1:1", "p2:1", "p1:2"}));
}

TEST_F(loader, other_exception_of_a_check_passes_through) {
  EXPECT_THROW(load_text(sigs("<ref tp=\"ldProbe\" a=\"1\" fail=\"9\"/>")), std::runtime_error);
  // The lock was released on the way out.
  EXPECT_EQ(config_mutex().depth(), 0);
}

// Calls the pass directly on a buffer into which no document was loaded.
TEST_F(loader, empty_object_list_warns_and_fails) {
  EXPECT_EQ(init_objects(new_buffer(true)), 0);
  EXPECT_TRUE(logged("WAR", "The list of objects to initialize is empty"));
}

// ---- The thread log --------------------------------------------------------------------------

TEST_F(loader, thread_log_line_starts_with_thread_id) {
  const std::string path = inst.dir.file("tm_threads.log");
  // This log is shared by the process and separate from the fixture's own; it is closed again
  // before the file is read back.
  ASSERT_TRUE(tm_threads_log().open(path, 100000, 0));
  thread_log_line("work_start-------------");
  tm_threads_log().close();
  std::string t;
  xqKIT::xq_file_read_str(path, t);
  char id[16];
  // The id is right-aligned to six places and followed by a blank, so 1234 gives "  1234 ". Even
  // the longest 32-bit value needs 13 bytes with the blank and the terminator, which fits the
  // array.
  snprintf(id, sizeof id, "%6d ", static_cast<int>(xqKIT::xq_gettid()));
  EXPECT_NE(t.find(std::string(" | MES | ") + id + "work_start-------------"), std::string::npos)
      << t;
}

// ---- A large configuration -----------------------------------------------------------------

// A suite of its own: the sanitizer run leaves out the "_large" suites.
using loader_large = loader;

// 100 volumes of 100 signals make 10,000, of which 9,900 have an expression. V3_S7, for example,
// is declared as S7 inside V3 and computes "V3_S6 * 2 + 1", so each volume is one chain with 99
// links.
TEST_F(loader_large, ten_thousand_signals_load_in_check_mode) {
  std::string body;
  // A signal takes about 90 bytes, so the whole text stays below this size and the string need not
  // grow while it is built.
  body.reserve(1200000);
  for (int v = 0; v < 100; ++v) {
    body += "<ref tp=\"vol\" a=\"1\" var=\"V" + std::to_string(v) + "\">\n";
    for (int s = 0; s < 100; ++s) {
      const std::string id = "S" + std::to_string(s);
      body += "<ref tp=\"sig\" a=\"1\" var=\"" + id + "\" sigtp=\"2\" sigpr=\"2\" un=\"В\"";
      // The first signal of a volume has no predecessor and starts the chain without an
      // expression.
      if (s == 0) {
        body += "/>\n";
      } else {
        // Each signal uses the one before it in its volume: long chains, no cycle.
        body += "><exp>V" + std::to_string(v) + "_S" + std::to_string(s - 1) +
                " * 2 + 1</exp></ref>\n";
      }
    }
    body += "</ref>\n";
  }
  // The log is cut in the failure message, as thousands of signals could each add an error to it.
  ASSERT_EQ(load_text(sigs(body)), 1) << log_text().substr(0, 2000);
  EXPECT_EQ(of_type("sig").size(), 10000u);
  // The last signal of the last volume, so the document was read to its end.
  EXPECT_NE(buff->find_sig("V99_S99"), nullptr);
  EXPECT_TRUE(logged("MES", "Total signals errors 0"));
  EXPECT_TRUE(logged("MES", "Total initialization errors 0"));
}
