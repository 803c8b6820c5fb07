// "ntpqTest" and "ntpqVal" in a loaded configuration: the checks and their texts, the dig
// identifiers, the values of peer tables printed by a stub ntpq (written by hand as ntpq -p
// prints them: "*", "+", "o" and blank tally, ".GPS.", "5m", "2h", "1d", more than 30 peers),
// the rounds of the thread on the test clock (one query per period), the failures and their log
// lines, the fresh scratch file of every run and a table cut by the read limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "devices/local/ntpq_table.h"
#include "devices/local/tm_ntpq.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "foundation/xq_sys.h"
#include "testkit/device_e2e.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

const char* const k_header =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "==============================================================================\n";

// Seven peers: the chosen one, a candidate, an unselected one with a blank tally, a refid-only
// match, hours and days in "when".
std::string table() {
  return std::string(k_header) +
         "*ntp1.example.ne .GPS.            1 u   5m   64  377    0.512   -0.031   0.007\n"
         "+10.0.0.2        192.168.1.1      2 u   2h   64  377    1.201    0.402   0.110\n"
         " 10.0.0.3        .INIT.          16 u    -   64    0    0.000    0.000   0.000\n"
         "o127.127.28.0    .SHM.            0 l   1d   16  377    0.000   12.250   3.000\n"
         "+unnamed         .PPS.            0 l   12   16  377    0.000    0.001   0.002\n";
}

std::string val(const std::string& keys) { return "  <ref tp=\"ntpqVal\" a=\"1\" " + keys + "/>\n"; }

class ntpq_e2e : public tm_test::device_e2e {
 protected:
  ~ntpq_e2e() override {
    // The thread ends before the stub goes.
    if (buff) buff->stop();
    buff.reset();
    xqKIT::xq_tool_path_set(xqKIT::xq_tool::ntpq, std::string());
  }

  // The stub ntpq: records its arguments and where its output goes, prints the table file and
  // exits with the status file's number.
  void stub(const std::string& text, int status = 0) {
    xqKIT::xq_file_write_str(inst.dir.file("table.txt"), text, false);
    xqKIT::xq_file_write_str(inst.dir.file("status.txt"), std::to_string(status), false);
    const std::string script = inst.dir.file("ntpq.sh");
    xqKIT::xq_file_write_str(
        script,
        "#!/bin/sh\n"
        "echo \"$* > $(readlink /proc/$$/fd/1)\" >> '" + inst.dir.file("calls.txt") + "'\n"
        "cat '" + inst.dir.file("table.txt") + "'\n"
        "exit $(cat '" + inst.dir.file("status.txt") + "')\n",
        false);
    chmod(script.c_str(), 0755);
    xqKIT::xq_tool_path_set(xqKIT::xq_tool::ntpq, script);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const std::string text = tm_test::read_file(inst.dir.file("calls.txt"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // The configuration: measured signals V1..V40, the component with its keys and values.
  static std::string conf(const std::string& keys, const std::string& values) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
        "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n" +
        tm_test::conf_signal("LINK", false);
    for (int i = 1; i <= 40; ++i) s += tm_test::conf_signal("V" + std::to_string(i), true);
    s += "</ref>\n<ref tp=\"ntpqTest\" a=\"1\" var_ok=\"LINK\" " + keys + ">\n" + values +
         "</ref>\n</REFs>\n";
    return s;
  }
  static std::string keys() { return "ntpq_per=\"10\" log=\"1\" log_sz=\"100\""; }

  tm_ntpq* component() {
    for (size_t i = 0; buff && i < buff->component_count(); ++i) {
      tm_ref* r = dynamic_cast<tm_ref*>(buff->component(i));
      if (tm_ntpq* c = r != nullptr ? r->as_ntpq() : nullptr) return c;
    }
    return nullptr;
  }
  std::string own_log() { return tm_test::read_file(path_log_file("LINK", false)); }
  // The scratch files of ntpq output left in the scratch folder.
  static int scratch_left() {
    std::set<std::string> files;
    xqKIT::xq_file_find_pars pars;
    pars.folder = path_temp_dir();
    pars.pattern = "ntpq_*";
    pars.max_count = 100;
    xqKIT::xq_file_find(files, pars);
    return static_cast<int>(files.size());
  }
};

TEST_F(ntpq_e2e, configurations_and_their_errors) {
  struct row {
    const char* name;
    std::string keys;
    std::string values;
    const char* error;  // a part of the message; "" when the configuration loads
  };
  const std::string v1 = val("ntpq_remote=\"a\" ntpq_col=\"offset\" sig=\"V1\"");
  const row rows[] = {
      {"plain", keys(), v1, ""},
      {"period below", "ntpq_per=\"9\" log=\"1\" log_sz=\"100\"", v1, "ntpq_per (ntpq_per) вне 10..6000"},
      {"period above", "ntpq_per=\"6001\" log=\"1\" log_sz=\"100\"", v1, "вне 10..6000"},
      {"period highest", "ntpq_per=\"6000\" log=\"0\" log_sz=\"1\"", v1, ""},
      {"log above", "ntpq_per=\"10\" log=\"3\" log_sz=\"100\"", v1, "log (log) вне 0..2"},
      {"log_sz checked without a log", "ntpq_per=\"10\" log=\"0\"", v1, "log_sz (log_sz) вне 1..1000"},
      {"log_sz above", "ntpq_per=\"10\" log=\"0\" log_sz=\"1001\"", v1, "вне 1..1000"},
      {"remote and refid", keys(), val("ntpq_remote=\"a\" refid=\"GPS\" ntpq_col=\"st\" sig=\"V1\""),
       "set only remote or only refid"},
      {"neither remote nor refid", keys(), val("ntpq_col=\"st\" sig=\"V1\""), "Не задан refid"},
      {"no column", keys(), val("refid=\"GPS\" sig=\"V1\""), "Не задан ntpq_col"},
      {"no signal", keys(), val("refid=\"GPS\" ntpq_col=\"st\""), "Не задан сигнал sig"},
      {"unknown signal", keys(), val("refid=\"GPS\" ntpq_col=\"st\" sig=\"NONE\""), "Нет сигнала NONE"},
      {"system signal", keys(), val("refid=\"GPS\" ntpq_col=\"st\" sig=\"_RESERVE\""),
       "Системный сигнал _RESERVE"},
      {"signal written twice", keys(), v1 + val("ntpq_remote=\"b\" ntpq_col=\"st\" sig=\"V1\""),
       "Сигнал V1 (sig) уже занят"},
      {"same key and column", keys(), v1 + val("ntpq_remote=\"a\" ntpq_col=\"offset\" sig=\"V2\""),
       "уже есть ntpqVal 'a' параметр 'offset"},
      {"remote and refid share the keys", keys(),
       val("ntpq_remote=\"GPS\" ntpq_col=\"st\" sig=\"V1\"") +
           val("refid=\"GPS\" ntpq_col=\"st\" sig=\"V2\""),
       "уже есть ntpqVal 'GPS' параметр 'st"},
      {"same key, other column", keys(), v1 + val("ntpq_remote=\"a\" ntpq_col=\"o\" sig=\"V2\""), ""},
      {"dig identifier over 100 characters", keys(),
       val("ntpq_remote=\"" + std::string(90, 'r') + "\" ntpq_col=\"offset\" sig=\"V1\""),
       "Max dig ID size 100"},
      // The error names the element by its display text: refid, signal, then its own name.
      {"display text of a value", keys(),
       val("ntpq_remote=\"GPS\" ntpq_col=\"st\" sig=\"V1\"") +
           val("refid=\"GPS\" ntpq_col=\"st\" sig=\"V2\" nm=\"second\""),
       " / GPS V2 second)"},
      {"keys compare case-sensitive", keys(), v1 + val("ntpq_remote=\"A\" ntpq_col=\"offset\" sig=\"V2\""), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = main_log().size();
    const int loaded = load(conf(r.keys, r.values));
    const std::string text = main_log().substr(before);
    if (*r.error == '\0') {
      EXPECT_EQ(loaded, 1) << text;
    } else {
      EXPECT_EQ(loaded, 0);
      EXPECT_NE(text.find(r.error), std::string::npos) << text;
    }
    buff.reset();
  }
}

TEST_F(ntpq_e2e, a_value_sits_under_the_component) {
  std::string xml = conf(keys(), val("ntpq_remote=\"a\" ntpq_col=\"st\" sig=\"V1\""));
  xml.insert(xml.find("</REFs>"), val("ntpq_remote=\"b\" ntpq_col=\"st\" sig=\"V2\""));
  EXPECT_EQ(load(xml), 0);
  EXPECT_NE(main_log().find("Parent must be 'ntpqTest'"), std::string::npos) << main_log();
}

TEST_F(ntpq_e2e, dig_identifiers_and_start_values) {
  ASSERT_EQ(load(conf(keys(), val("ntpq_remote=\"SHM(0)\" ntpq_col=\"offset\" sig=\"V1\"") +
                                  val("refid=\"10.1.2.3\" ntpq_col=\"o\" sig=\"V2\""))),
            1)
      << main_log();
  const auto& digs = buff->digs();
  for (const char* id : {"_LINK_SHM_0__offset", "_LINK_10_1_2_3_o"}) {
    SCOPED_TRACE(id);
    const auto it = digs.find(id);
    ASSERT_NE(it, digs.end());
    EXPECT_EQ(it->second->current.value, 0.0);
    EXPECT_EQ(it->second->current.status, 0x80u);
  }
  EXPECT_EQ(component()->thread_name(), "NTPQ:LINK");
  EXPECT_EQ(component()->period_ns(), 10000000000LL);
}

TEST_F(ntpq_e2e, values_of_a_table) {
  stub(table());
  run(conf(keys(),
           val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"offset\" sig=\"V1\"") +
               val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"o\" sig=\"V2\"") +
               val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"when\" sig=\"V3\"") +
               val("ntpq_remote=\"10.0.0.2\" ntpq_col=\"when\" sig=\"V4\"") +
               val("ntpq_remote=\"10.0.0.2\" ntpq_col=\"o\" sig=\"V5\"") +
               // A blank tally: the remote name stays whole.
               val("ntpq_remote=\"10.0.0.3\" ntpq_col=\"st\" sig=\"V6\"") +
               val("ntpq_remote=\"10.0.0.3\" ntpq_col=\"o\" sig=\"V7\"") +
               val("refid=\"SHM\" ntpq_col=\"when\" sig=\"V8\"") +
               val("refid=\"SHM\" ntpq_col=\"o\" sig=\"V9\"") +
               // Matched by its reference identifier: no value names "unnamed".
               val("refid=\"PPS\" ntpq_col=\"jitter\" sig=\"V10\"") +
               // The remote matched: its refid column is a value column (".GPS." is no number).
               val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"refid\" sig=\"V11\"") +
               // A column the header lacks never gets a value.
               val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"none\" sig=\"V12\"") +
               // Matched by its reference identifier: that column is passed over.
               val("refid=\"PPS\" ntpq_col=\"refid\" sig=\"V13\"")));
  clock.fast_pauses = true;
  const struct {
    const char* sig;
    double value;
  } expected[] = {{"V1", -0.031}, {"V2", 1},  {"V3", 300}, {"V4", 7200}, {"V5", 2},
                  {"V6", 16},     {"V7", 0},  {"V8", 86400}, {"V9", 3}, {"V10", 0.002},
                  {"V11", 0}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.sig);
    EXPECT_TRUE(wait_value(e.sig, e.value)) << current(e.sig).value;
  }
  EXPECT_TRUE(wait_state("LINK", 1));
  EXPECT_FALSE(valid("V12"));
  EXPECT_FALSE(valid("V13"));
  // The stub was run as "ntpq -p", its output going to a fresh file of the scratch folder.
  const std::vector<std::string> c = calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].compare(0, 5 + path_temp_dir().size() + 5, "-p > " + path_temp_dir() + "ntpq_"), 0)
      << c[0];
  const std::string log = own_log();
  EXPECT_NE(log.find("NTPQ:LINK: СТАРТ"), std::string::npos) << log;
  EXPECT_NE(log.find("*ntp1.example.ne .GPS."), std::string::npos) << log;
}

TEST_F(ntpq_e2e, one_query_per_period_on_the_test_clock) {
  stub(table());
  run(conf(keys(), val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"offset\" sig=\"V1\"")));
  const int64_t start = clock.offset_ms.load();
  clock.fast_pauses = true;
  ASSERT_TRUE(tm_test::wait_until([&] { return calls().size() >= 3; }));
  buff->stop();
  const size_t made = calls().size();
  const int64_t moved = clock.offset_ms.load() - start;
  // Rounds of one second: a query only after more than 10 s, so three queries take at least
  // two periods of the test clock, and never more than one per period after the first.
  EXPECT_GE(moved, 20000);
  EXPECT_LE(static_cast<int64_t>(made), moved / 10000 + 2);
  // Every run had a file of its own, and each was removed after reading.
  const std::vector<std::string> c = calls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_NE(c[0], c[1]);
  EXPECT_EQ(scratch_left(), 0);
  EXPECT_NE(own_log().find("NTPQ:LINK: СТОП"), std::string::npos);
}

TEST_F(ntpq_e2e, values_change_only_when_they_differ) {
  ASSERT_EQ(load(conf(keys(), val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"offset\" sig=\"V1\"") +
                                  val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"o\" sig=\"V2\""))),
            1)
      << main_log();
  tm_ntpq* c = component();
  ASSERT_NE(c, nullptr);
  auto apply = [&](const std::string& text, int64_t now) {
    tm_local::ntpq_table t;
    tm_local::ntpq_table_parse(text.data(), text.size(), false, t);
    tm_upd_pack pack;
    c->apply_table(t, now, pack);
    return pack;
  };
  const std::string first = std::string(k_header) + "*ntp1.example.ne .GPS. 1 u 5m 64 377 0.5 -0.031 0.007\n";
  tm_upd_pack a = apply(first, 1000);
  // The tally first, then the value columns.
  ASSERT_EQ(a.upds.size(), 2u);
  EXPECT_EQ(a.upds.front().val.value, 1);
  EXPECT_EQ(a.upds.back().val.value, -0.031);
  EXPECT_EQ(a.upds.back().val.status, 0u);
  EXPECT_EQ(a.upds.back().val.time, 1000);
  EXPECT_EQ(a.digs.size(), 2u);
  // The same table again: nothing.
  EXPECT_TRUE(apply(first, 2000).upds.empty());
  // The peer left the chosen state: only the tally changed.
  const std::string second = std::string(k_header) + "+ntp1.example.ne .GPS. 1 u 5m 64 377 0.5 -0.031 0.007\n";
  tm_upd_pack b = apply(second, 3000);
  ASSERT_EQ(b.upds.size(), 1u);
  EXPECT_EQ(b.upds.front().val.value, 2);
  EXPECT_EQ(b.upds.front().val.time, 3000);
  // A table without the peer leaves the values alone.
  EXPECT_TRUE(apply(std::string(k_header) + "*other .GPS. 1\n", 4000).upds.empty());
}

TEST_F(ntpq_e2e, more_than_thirty_peers) {
  std::string text = k_header;
  for (int i = 1; i <= 35; ++i) {
    text += "+peer" + std::to_string(i) + "    .PPS.   1 u   " + std::to_string(i) +
            "   64  377   0.1  0.2  0.3\n";
  }
  stub(text);
  run(conf(keys(), val("ntpq_remote=\"peer30\" ntpq_col=\"when\" sig=\"V1\"") +
                       val("ntpq_remote=\"peer31\" ntpq_col=\"when\" sig=\"V2\"")));
  clock.fast_pauses = true;
  ASSERT_TRUE(wait_value("V1", 30));
  ASSERT_TRUE(tm_test::wait_until([&] { return calls().size() >= 2; }));
  EXPECT_FALSE(valid("V2"));
}

TEST_F(ntpq_e2e, a_last_line_cut_by_the_read_limit_is_not_read) {
  // Peer lines padded so that the limit of 4096 bytes falls inside the offset of "target".
  std::string text = k_header;
  int n = 0;
  const std::string target = "*target  .GPS.  1 u 5 64 377 0.5 ";
  while (text.size() + 300 < 4096 - 4) {
    text += "+fill" + std::to_string(++n) + " .PPS. 1 u 7 64 377 0.1 0.2 0.3" +
            std::string(100, ' ') + "\n";
  }
  text += "+pad .PPS. 1 u 7 64 377 0.1 0.2 0.3";
  text += std::string(4096 - 4 - text.size() - 1 - target.size(), ' ') + "\n";
  text += target;
  ASSERT_EQ(text.size(), 4096u - 4);
  text += "123456.789 0.1\n";
  stub(text);
  run(conf(keys(), val("ntpq_remote=\"target\" ntpq_col=\"offset\" sig=\"V1\"") +
                       val("ntpq_remote=\"pad\" ntpq_col=\"when\" sig=\"V2\"")));
  clock.fast_pauses = true;
  ASSERT_TRUE(wait_value("V2", 7));
  ASSERT_TRUE(tm_test::wait_until([&] { return calls().size() >= 2; }));
  // "1234" would be the cut number.
  EXPECT_FALSE(valid("V1")) << current("V1").value;
}

TEST_F(ntpq_e2e, failures_and_their_log_lines) {
  ASSERT_EQ(load(conf(keys(), val("ntpq_remote=\"ntp1.example.ne\" ntpq_col=\"offset\" sig=\"V1\""))), 1)
      << main_log();
  tm_ntpq* c = component();
  ASSERT_NE(c, nullptr);
  // Exit status 3: the command line names the run's scratch file.
  stub(table(), 3);
  c->query();
  EXPECT_FALSE(c->is_ok());
  std::string log = own_log();
  const std::string failed = "не удалось выполнить '";
  const size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("' '-p' > '" + path_temp_dir() + "ntpq_"), std::string::npos) << line;
  EXPECT_NE(line.find("': status=3"), std::string::npos) << line;
  EXPECT_EQ(log.find("/tmp/ntpq_test"), std::string::npos);
  // No output: the read fails.
  stub("", 0);
  c->query();
  EXPECT_FALSE(c->is_ok());
  log = own_log();
  EXPECT_NE(log.find("не удалось прочитать файл '" + path_temp_dir() + "ntpq_"), std::string::npos)
      << log;
  // Output without a peer line: read, but the validity stays 0.
  stub(k_header, 0);
  c->query();
  EXPECT_FALSE(c->is_ok());
  // A good table: valid.
  stub(table(), 0);
  c->query();
  EXPECT_TRUE(c->is_ok());
  EXPECT_EQ(scratch_left(), 0);
}

}  // namespace
