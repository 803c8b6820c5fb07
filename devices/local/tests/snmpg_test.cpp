// "SNMPG" and "SMTPGvl" in a loaded configuration: the checks and their texts, the dig
// identifiers, the command line (every configured text one quoted word, the community never in
// the log), the values of output lines, and the real snmpget against an snmpd the test starts on
// 127.0.0.1 at a free port with a configuration and persistent folder of its own: sysServices
// gives 79, a missing object 0 with status 0x80. Without snmpd the agent test is skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "devices/local/snmp_output.h"
#include "devices/local/tm_snmpg.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "foundation/xq_sys.h"
#include "testkit/device_e2e.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

const char* const k_community = "c0mm-secret";
const char* const k_services = ".1.3.6.1.2.1.1.7.0";
const char* const k_missing = ".1.3.6.1.2.1.1.99.0";

std::string val(const std::string& keys) { return "  <ref tp=\"SMTPGvl\" a=\"1\" " + keys + "/>\n"; }

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

class snmpg_e2e : public tm_test::device_e2e {
 protected:
  // Every snmpget of the test, the component's included, keeps its state in the test folder,
  // never in the system's.
  snmpg_e2e() {
    const char* old = std::getenv("SNMP_PERSISTENT_DIR");
    if (old != nullptr) previous_dir_ = old;
    had_dir_ = old != nullptr;
    xqKIT::xq_dir_force(inst.dir.file("snmp/persist/"));
    setenv("SNMP_PERSISTENT_DIR", inst.dir.file("snmp/persist").c_str(), 1);
  }
  ~snmpg_e2e() override {
    if (buff) buff->stop();
    buff.reset();
    xqKIT::xq_tool_path_set(xqKIT::xq_tool::snmpget, std::string());
    if (agent_.pid() != 0) {
      agent_.terminate();
      agent_.wait(5000);
    }
    if (had_dir_) {
      setenv("SNMP_PERSISTENT_DIR", previous_dir_.c_str(), 1);
    } else {
      unsetenv("SNMP_PERSISTENT_DIR");
    }
  }

  static std::string conf(const std::string& keys, const std::string& values) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
        "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n" +
        tm_test::conf_signal("LINK", false);
    for (int i = 1; i <= 20; ++i) s += tm_test::conf_signal("V" + std::to_string(i), true);
    s += "</ref>\n<ref tp=\"SNMPG\" a=\"1\" var_ok=\"LINK\" " + keys + ">\n" + values +
         "</ref>\n</REFs>\n";
    return s;
  }
  static std::string keys(const std::string& agent = "udp:127.0.0.1:1") {
    return "runper=\"1\" snmpagent=\"" + agent + "\" snmpver=\"2c\" snmpcom=\"" + k_community +
           "\" cmdpars=\"-On  -OQ\" log=\"1\" log_sz=\"100\"";
  }
  tm_snmpg* component() {
    for (size_t i = 0; buff && i < buff->component_count(); ++i) {
      tm_ref* r = dynamic_cast<tm_ref*>(buff->component(i));
      if (tm_snmpg* c = r != nullptr ? r->as_snmpg() : nullptr) return c;
    }
    return nullptr;
  }
  std::string own_log() { return tm_test::read_file(path_log_file("LINK", false)); }
  static int scratch_left() {
    std::set<std::string> files;
    xqKIT::xq_file_find_pars pars;
    pars.folder = path_temp_dir();
    pars.pattern = "snmpres_*";
    pars.max_count = 100;
    xqKIT::xq_file_find(files, pars);
    return static_cast<int>(files.size());
  }

  // Starts snmpd on a free port with the test's own configuration and persistent folder; the
  // agent address, or "" (with the reason in why) when it does not answer.
  std::string start_agent(std::string& why) {
    const std::string dir = inst.dir.file("snmp/");
    const std::string conf_file = dir + "snmpd.conf";
    xqKIT::xq_file_write_str(conf_file,
                             std::string("rocommunity ") + k_community + " 127.0.0.1\n"
                                 "sysservices 79\n"
                                 "master no\n"
                                 "[snmp] persistentDir " + dir + "persist\n",
                             false);
    const int port = free_udp_port();
    if (port == 0) {
      why = "no free port";
      return std::string();
    }
    const std::string address = "udp:127.0.0.1:" + std::to_string(port);
    const std::string pid_file = dir + "snmpd.pid";
    const std::string script = dir + "run.sh";
    // snmpd's own lines go to a file of the test folder.
    xqKIT::xq_file_write_str(script,
                             "#!/bin/sh\nexec /usr/sbin/snmpd -f -Lo -C -c '" + conf_file +
                                 "' -p '" + pid_file + "' " + address + " > '" + dir +
                                 "snmpd.out' 2>&1\n",
                             false);
    chmod(script.c_str(), 0755);
    const char* argv[] = {"/bin/sh", script.c_str(), nullptr};
    if (agent_.start(argv) != 1) {
      why = "snmpd could not be started";
      return std::string();
    }
    const std::string probe = "snmpget -On -OQ -t 0.2 -r 0 -v 2c -c " +
                              xqKIT::xq_shell_quote(k_community) + " " + address + " " +
                              k_services + " > /dev/null 2>&1";
    const bool up = tm_test::wait_until(
        [&] {
          int status = -1;
          return xqKIT::xq_run_shell(probe, &status) == 0 && status == 0;
        },
        15000, 50);
    if (!up) {
      why = "snmpd does not answer: " + tm_test::read_file(dir + "snmpd.out").substr(0, 400);
      return std::string();
    }
    return address;
  }

  xqKIT::xq_process agent_;
  std::string previous_dir_;
  bool had_dir_ = false;
};

TEST_F(snmpg_e2e, configurations_and_their_errors) {
  struct row {
    const char* name;
    std::string keys;
    std::string values;
    const char* error;
  };
  const std::string v1 = val("snmpoid=\".1.3.6\" sig=\"V1\"");
  const row rows[] = {
      {"plain", keys(), v1, ""},
      {"without version, community and options", "runper=\"5\" snmpagent=\"a\" log=\"0\" log_sz=\"1\"", v1, ""},
      {"period 0", "runper=\"0\" snmpagent=\"a\" log=\"0\" log_sz=\"1\"", v1, "runper (runper) вне 1..6000"},
      {"period above", "runper=\"6001\" snmpagent=\"a\" log=\"0\" log_sz=\"1\"", v1, "вне 1..6000"},
      {"no agent", "runper=\"5\" log=\"0\" log_sz=\"1\"", v1, "Не задан snmpagent"},
      {"log above", "runper=\"5\" snmpagent=\"a\" log=\"3\" log_sz=\"1\"", v1, "log (log) вне 0..2"},
      {"log_sz above", "runper=\"5\" snmpagent=\"a\" log=\"0\" log_sz=\"1001\"", v1, "вне 1..1000"},
      {"no identifier", keys(), val("sig=\"V1\""), "Не задан snmpoid"},
      {"no signal", keys(), val("snmpoid=\".1.3.6\""), "Не задан сигнал sig"},
      {"unknown signal", keys(), val("snmpoid=\".1.3.6\" sig=\"NONE\""), "Нет сигнала NONE"},
      {"same identifier twice", keys(), v1 + val("snmpoid=\".1.3.6\" sig=\"V2\""),
       "уже есть SMTPGvl OID '.1.3.6'"},
      {"identifiers compare as text", keys(), v1 + val("snmpoid=\"1.3.6\" sig=\"V2\""), ""},
      {"a signal may be shared", keys(), v1 + val("snmpoid=\".1.3.7\" sig=\"V1\""), ""},
      // The error names the element by its display text: the signal, then its own name.
      {"display text of a value", keys(), v1 + val("snmpoid=\".1.3.6\" sig=\"V2\" nm=\"second\""),
       " / V2 second)"},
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
  std::string xml = conf(keys(), v1);
  xml.insert(xml.find("</REFs>"), val("snmpoid=\".1.3.7\" sig=\"V2\""));
  EXPECT_EQ(load(xml), 0);
  EXPECT_NE(main_log().find("Parent must be 'SNMPG'"), std::string::npos) << main_log();
}

TEST_F(snmpg_e2e, seventeen_values_load_with_a_warning) {
  std::string values;
  for (int i = 1; i <= 16; ++i) {
    values += val("snmpoid=\".1.3.6.1.2.1.2.2.1.10." + std::to_string(i) + "\" sig=\"V" +
                  std::to_string(i) + "\"");
  }
  // Sixteen are answered: no warning.
  ASSERT_EQ(load(conf(keys(), values)), 1) << main_log();
  EXPECT_EQ(main_log().find("Более 16 значений"), std::string::npos) << main_log();
  buff.reset();
  values += val("snmpoid=\".1.3.6.1.2.1.2.2.1.10.17\" sig=\"V17\"");
  ASSERT_EQ(load(conf(keys(), values)), 1) << main_log();
  EXPECT_NE(main_log().find("Более 16 значений snmpget не возвращает : 'SNMPG'"), std::string::npos)
      << main_log();
  const std::vector<std::string> args = component()->arguments(true);
  // "-On", "-OQ", "-v", "2c", "-c", community, agent, 17 identifiers.
  ASSERT_EQ(args.size(), 24u);
  EXPECT_EQ(args[7], ".1.3.6.1.2.1.2.2.1.10.1");
  EXPECT_EQ(args[8], ".1.3.6.1.2.1.2.2.1.10.10");  // text order
}

TEST_F(snmpg_e2e, dig_identifiers_and_the_command_line) {
  ASSERT_EQ(load(conf("runper=\"5\" snmpagent=\"host'; rm -rf x\" snmpver=\"1 2\" "
                      "snmpcom=\"pub lic\" cmdpars=\" -On\t-OQ  -t 1 \" log=\"0\" log_sz=\"1\"",
                      val("snmpoid=\".1.3.6.1.2.1.1.7.0\" sig=\"V1\"") +
                          val("snmpoid=\"sysName.0\" sig=\"V2\""))),
            1)
      << main_log();
  const auto& digs = buff->digs();
  for (const char* id : {"_LINK__1_3_6_1_2_1_1_7_0", "_LINK_sysName_0"}) {
    SCOPED_TRACE(id);
    const auto it = digs.find(id);
    ASSERT_NE(it, digs.end());
    EXPECT_EQ(it->second->current.status, 0x80u);
    EXPECT_EQ(it->second->current.value, 0.0);
  }
  tm_snmpg* c = component();
  EXPECT_EQ(c->thread_name(), "SNMP:LINK");
  EXPECT_EQ(c->period_ns(), 5000000000LL);
  EXPECT_EQ(xqKIT::xq_tool_command(xqKIT::xq_tool::snmpget, c->arguments(true)),
            "'snmpget' '-On' '-OQ' '-t' '1' '-v' '1 2' '-c' 'pub lic' 'host'\\''; rm -rf x' "
            "'.1.3.6.1.2.1.1.7.0' 'sysName.0'");
  EXPECT_EQ(xqKIT::xq_tool_command(xqKIT::xq_tool::snmpget, c->arguments(false)),
            "'snmpget' '-On' '-OQ' '-t' '1' '-v' '1 2' 'host'\\''; rm -rf x' "
            "'.1.3.6.1.2.1.1.7.0' 'sysName.0'");
  buff.reset();
  // Nothing but the tool, the agent and the identifiers when the three keys are empty.
  ASSERT_EQ(load(conf("runper=\"5\" snmpagent=\"a\" log=\"0\" log_sz=\"1\"",
                      val("snmpoid=\".1\" sig=\"V1\""))),
            1);
  EXPECT_EQ(component()->arguments(true), (std::vector<std::string>{"a", ".1"}));
}

TEST_F(snmpg_e2e, values_of_output_lines) {
  ASSERT_EQ(load(conf(keys(), val("snmpoid=\".1.1\" sig=\"V1\"") + val("snmpoid=\".1.2\" sig=\"V2\""))), 1)
      << main_log();
  tm_snmpg* c = component();
  auto apply = [&](const std::string& text, int64_t now) {
    tm_upd_pack pack;
    c->apply_lines(tm_local::snmp_output_parse(text.data(), text.size(), false), now, pack);
    return pack;
  };
  tm_upd_pack a = apply(".1.1 = 42\n.1.2 = \"text\"\n.1.3 = 5\n", 1000);
  ASSERT_EQ(a.upds.size(), 2u);
  EXPECT_EQ(a.upds.front().val.value, 42);
  EXPECT_EQ(a.upds.front().val.status, 0u);
  EXPECT_EQ(a.upds.front().val.time, 1000);
  EXPECT_EQ(a.upds.back().val.value, 0);
  EXPECT_EQ(a.upds.back().val.status, 0x80u);
  EXPECT_EQ(a.digs.size(), 2u);
  // The same again: the number produces nothing, the text is invalid again.
  tm_upd_pack b = apply(".1.1 = 42\n.1.2 = \"text\"\n", 2000);
  ASSERT_EQ(b.upds.size(), 1u);
  EXPECT_EQ(b.upds.front().val.status, 0x80u);
  EXPECT_EQ(b.upds.front().val.time, 2000);
  // A number after the invalid value is always taken, also 0.
  tm_upd_pack d = apply(".1.2 = 0\n", 3000);
  ASSERT_EQ(d.upds.size(), 1u);
  EXPECT_EQ(d.upds.front().val.status, 0u);
  // A missing identifier keeps its value.
  EXPECT_TRUE(apply(".1.9 = 1\n", 4000).upds.empty());
}

TEST_F(snmpg_e2e, a_failed_run_leaves_the_community_out_of_the_log) {
  // Nothing listens on the port: snmpget gives up after one short try and ends with status 1.
  ASSERT_EQ(load(conf("runper=\"1\" snmpagent=\"udp:127.0.0.1:" + std::to_string(free_udp_port()) +
                          "\" snmpver=\"2c\" snmpcom=\"" + k_community +
                          "\" cmdpars=\"-On -OQ -t 0.1 -r 0\" log=\"1\" log_sz=\"100\"",
                      val(std::string("snmpoid=\"") + k_services + "\" sig=\"V1\""))),
            1)
      << main_log();
  tm_snmpg* c = component();
  c->query();
  EXPECT_FALSE(c->is_ok());
  const std::string log = own_log();
  EXPECT_NE(log.find("не удалось выполнить ''snmpget' '-On' '-OQ' '-t' '0.1' '-r' '0' '-v' '2c' "
                     "'udp:127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("': status=1"), std::string::npos) << log;
  EXPECT_EQ(log.find(k_community), std::string::npos) << log;
  EXPECT_EQ(log.find("/tmp/snmpres"), std::string::npos) << log;
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(snmpg_e2e, a_last_line_cut_by_the_read_limit_is_not_read) {
  // A stub tool: the first run prints a number, the second the same object with so many blanks
  // before its number that the read limit (four times the command line) cuts the line after "=".
  const std::string script = inst.dir.file("snmpget.sh");
  xqKIT::xq_file_write_str(script,
                           "#!/bin/sh\n"
                           "n=$(cat '" + inst.dir.file("count") + "' 2>/dev/null || echo 0)\n"
                           "n=$((n+1)); echo $n > '" + inst.dir.file("count") + "'\n"
                           "if [ $n -eq 1 ]; then echo '.1.1 = 7'; "
                           "else printf '.1.1 =%50000s8\\n' ''; fi\n",
                           false);
  chmod(script.c_str(), 0755);
  xqKIT::xq_tool_path_set(xqKIT::xq_tool::snmpget, script);
  ASSERT_EQ(load(conf("runper=\"1\" snmpagent=\"a\" log=\"1\" log_sz=\"100\"",
                      val("snmpoid=\".1.1\" sig=\"V1\""))),
            1)
      << main_log();
  tm_snmpg* c = component();
  const auto it = buff->digs().find("_LINK__1_1");
  ASSERT_NE(it, buff->digs().end());
  c->query();
  EXPECT_TRUE(c->is_ok());
  EXPECT_EQ(it->second->current.value, 7);
  EXPECT_EQ(it->second->current.status, 0u);
  // Read as far as "=" only, the line would make the value invalid.
  c->query();
  EXPECT_TRUE(c->is_ok());
  EXPECT_EQ(it->second->current.value, 7);
  EXPECT_EQ(it->second->current.status, 0u);
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(snmpg_e2e, one_query_per_period_on_the_test_clock) {
  // A stub tool counting its runs.
  const std::string script = inst.dir.file("snmpget.sh");
  xqKIT::xq_file_write_str(script,
                           "#!/bin/sh\n"
                           "echo run >> '" + inst.dir.file("runs") + "'\n"
                           "echo '.1.1 = 7'\n",
                           false);
  chmod(script.c_str(), 0755);
  xqKIT::xq_tool_path_set(xqKIT::xq_tool::snmpget, script);
  auto runs = [&] {
    const std::string text = tm_test::read_file(inst.dir.file("runs"));
    size_t n = 0;
    for (char ch : text) n += ch == '\n' ? 1 : 0;
    return static_cast<int64_t>(n);
  };
  run(conf("runper=\"5\" snmpagent=\"a\" log=\"1\" log_sz=\"100\"",
           val("snmpoid=\".1.1\" sig=\"V1\"")));
  const int64_t start = clock.offset_ms.load();
  clock.fast_pauses = true;
  ASSERT_TRUE(wait_value("V1", 7));
  ASSERT_TRUE(tm_test::wait_until([&] { return runs() >= 3; }));
  buff->stop();
  const int64_t made = runs();
  const int64_t moved = clock.offset_ms.load() - start;
  // Rounds of one second and a query only after more than 5 s: three queries take at least two
  // periods of the test clock, and never more than one per period after the first.
  EXPECT_GE(moved, 10000);
  EXPECT_LE(made, moved / 5000 + 2);
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(snmpg_e2e, reads_at_most_four_times_the_command_line) {
  // A stub tool telling where its output goes, then printing a value line and a long line.
  const std::string script = inst.dir.file("snmpget.sh");
  xqKIT::xq_file_write_str(script,
                           "#!/bin/sh\n"
                           "p=$(readlink /proc/$$/fd/1); echo \"$p\" > '" + inst.dir.file("out_path") + "'\n"
                           "echo '.1.1 = 7'\n"
                           "printf '%20000s\\n' '' | tr ' ' z\n",
                           false);
  chmod(script.c_str(), 0755);
  xqKIT::xq_tool_path_set(xqKIT::xq_tool::snmpget, script);
  // The community counts: the limit is of the line run, not of the line logged.
  ASSERT_EQ(load(conf(std::string("runper=\"1\" snmpagent=\"a\" snmpcom=\"") + k_community +
                          "\" log=\"1\" log_sz=\"1000\"",
                      val("snmpoid=\".1.1\" sig=\"V1\""))),
            1)
      << main_log();
  tm_snmpg* c = component();
  c->query();
  EXPECT_TRUE(c->is_ok());
  std::string path = tm_test::read_file(inst.dir.file("out_path"));
  while (!path.empty() && path.back() == '\n') path.pop_back();
  ASSERT_FALSE(path.empty());
  const size_t limit = 4 * (xqKIT::xq_tool_command(xqKIT::xq_tool::snmpget, c->arguments(true)) +
                            " > " + xqKIT::xq_shell_quote(path))
                               .size();
  // The log holds what was read: the value line and the long line up to the limit.
  const std::string log = own_log();
  const size_t at = log.find(".1.1 = 7\n");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
  size_t z = 0;
  for (size_t i = at + 9; i < log.size() && log[i] == 'z'; ++i) ++z;
  EXPECT_EQ(z, limit - 9) << path;
  const auto it = buff->digs().find("_LINK__1_1");
  ASSERT_NE(it, buff->digs().end());
  EXPECT_EQ(it->second->current.value, 7);
}

TEST_F(snmpg_e2e, real_agent_answers) {
  if (access("/usr/sbin/snmpd", X_OK) != 0 || access("/usr/bin/snmpget", X_OK) != 0) {
    GTEST_SKIP() << "snmpd or snmpget is not installed (Debian packages snmpd and snmp)";
  }
  std::string why;
  const std::string address = start_agent(why);
  if (address.empty()) GTEST_SKIP() << why;
  run(conf(keys(address), val(std::string("snmpoid=\"") + k_services + "\" sig=\"V1\"") +
                              val(std::string("snmpoid=\"") + k_missing + "\" sig=\"V2\"")));
  clock.fast_pauses = true;
  ASSERT_TRUE(wait_value("V1", 79));
  EXPECT_TRUE(wait_state("LINK", 1));
  // A second query follows on the test clock one period later.
  ASSERT_TRUE(tm_test::wait_until([&] {
    const std::string log = own_log();
    size_t n = 0;
    for (size_t at = log.find(k_services); at != std::string::npos; at = log.find(k_services, at + 1)) ++n;
    return n >= 4;  // each query logs its command line and the output line
  }));
  buff->stop();
  const auto it = buff->digs().find("_LINK__1_3_6_1_2_1_1_99_0");
  ASSERT_NE(it, buff->digs().end());
  EXPECT_EQ(it->second->current.value, 0.0);
  EXPECT_EQ(it->second->current.status, 0x80u);
  EXPECT_NE(it->second->current.time, 0);
  EXPECT_FALSE(valid("V2"));
  const std::string log = own_log();
  EXPECT_NE(log.find("SNMP:LINK: СТАРТ"), std::string::npos) << log;
  EXPECT_NE(log.find("SNMP:LINK: СТОП"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(k_services) + " = 79"), std::string::npos) << log;
  EXPECT_NE(log.find("'-v' '2c' '" + address + "'"), std::string::npos) << log;
  EXPECT_EQ(log.find(k_community), std::string::npos) << log;
  EXPECT_EQ(scratch_left(), 0);
}

}  // namespace
