/*
 * Asks the path functions for the files and folders of a program placed in a temporary sandbox and
 * compares the answers with what the parameter files assign. These functions take no configuration
 * argument, so the loaded entries are state of the whole process, and a test sets up its own
 * installation before it asks. A plain installation has its default parameter file loaded already.
 * With the arguments "" and false the loading is left to the test, which writes pars_replace.json
 * or ver first and then calls load_parameters; a file written later would miss that loading. The
 * report text collects what the loading said.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/installation.h"
#include "testkit/temp_dir.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"

using tm_test::installation;
using tm_test::temp_dir;

namespace {

// The program placed in <sandbox>/bin/ without any parameter file.
struct bare_installation {
  bare_installation() : bin(dir.path() + "bin/") {
    // This is the only folder made beforehand, together with its parent bin/. Any other folder
    // found later under bin/ was created by the code under test.
    xqKIT::xq_dir_force(bin + "html/");
    xqKIT::xq_exe_path_set(bin + "tm_server");
    paths_reset();
  }
  // A destructor's body runs before the members are destroyed, so the process-wide path state is
  // reset while dir still exists, and the next test does not start with this sandbox's paths.
  ~bare_installation() { paths_reset(); }
  // Must stay declared before bin: members are initialized in declaration order, and the
  // initializer of bin reads dir.path().
  temp_dir dir;
  std::string bin;
};

// The result keeps its closing "/", which lets it be compared directly with what path_logs_dir
// returns.
std::string folder_of(const std::string& path) { return xqKIT::xq_path_part(path, xqKIT::ppDIR); }

}  // namespace

// Without parameter files every path lies under the program's folder.
TEST(paths, no_parameter_files_everything_under_program_folder) {
  bare_installation inst;
  const std::string& p = inst.bin;
  EXPECT_EQ(path_program_dir(), p);
  EXPECT_EQ(program_base_name(), "tm_server");
  EXPECT_EQ(path_all_cfg(), p + "all.cfg");
  EXPECT_EQ(path_conf_xml(), p + "conf.xml");
  EXPECT_EQ(conf_xml_dir(), p);
  EXPECT_EQ(path_config_group_dir(), p);
  EXPECT_EQ(path_config_dir(), p);
  EXPECT_EQ(path_html_dir(), p + "html/");
  EXPECT_EQ(path_loc_lang_json("svr", "RU"), p + "html/loc/svr_RU.json");
  EXPECT_EQ(path_loc_cfg("svr", "EN"), p + "html/loc/svr_EN.cfg");
  EXPECT_EQ(path_conf_plugin_json("x", "RU"), p + "html/plugins/conf/x/x_RU.json");
  EXPECT_EQ(path_client_plugins_dir(), p + "html/plugins/client/");
  EXPECT_EQ(path_logs_dir(false), p + "logs/");
  EXPECT_EQ(path_sigs_sqlite(), p + "sigs.sqlite");
  EXPECT_EQ(path_sigs_create_sqlite(), p + "sigs_create.sqlite");
  EXPECT_EQ(path_db_root(), p + "db/tm_db/");
  EXPECT_EQ(path_tls_key(), p + "tm_server.key");
  EXPECT_EQ(path_tls_cert(), p + "tm_server.crt");
  EXPECT_EQ(path_lua_script("a"), p + "luascript/a.lua");
  EXPECT_EQ(path_luauser_script("u"), p + "luauser/u.lua");
  EXPECT_EQ(path_sess_file(), p + "sess");
  EXPECT_EQ(path_pats_base_xml(), p + "pats_base.xml");
  // The path calls above also create folders: html/loc/, logs/ and luauser/ exist now although the
  // fixture made only html/. Asking for luascript/a.lua is different and leaves luascript/ unmade.
  EXPECT_TRUE(xqKIT::xq_dir_exists(p + "html/loc/"));
  EXPECT_TRUE(xqKIT::xq_dir_exists(p + "logs/"));
  EXPECT_TRUE(xqKIT::xq_dir_exists(p + "luauser/"));
  EXPECT_FALSE(xqKIT::xq_dir_exists(p + "luascript/"));
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The rest of the folder's name is left open. The old copies go beside bin/, not inside
  // it.
  EXPECT_EQ(path_old_copy_dir("x").rfind(inst.dir.path() + "tm_olds/", 0), 0u);
}

// The default volatile folder is named after the folder that holds the program.
TEST(paths, default_volatile_folder_named_after_program_folder) {
  EXPECT_EQ(tmp_dir_default("/usr/tm/bin/"), "/tmp/bin/");
  EXPECT_EQ(tmp_dir_default("/opt/tm/"), "/tmp/tm/");
  // The root has no last folder name, so nothing is appended and no doubled "/" appears.
  EXPECT_EQ(tmp_dir_default("/"), "/tmp/");
}

// With the program in /usr/tm/bin/, number 1 stands for bin, 2 for tm and 3 for usr. A number may
// be repeated and the numbers may come in any order. There is no fourth folder, so %subdir4% stays
// in the text as written instead of becoming an empty name.
TEST(paths, subdir_placeholders_count_from_the_last_folder) {
  struct row {
    const char* value;
    const char* expected;
  };
  const std::vector<row> rows = {
      {"/mnt/%subdir1%", "/mnt/bin"},
      {"/mnt/%subdir2%/%subdir1%/%subdir1%", "/mnt/tm/bin/bin"},
      {"/x/%subdir3%", "/x/usr"},
      {"/x/%subdir4%", "/x/%subdir4%"},
      {"/plain", "/plain"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(replace_subdir_placeholders(r.value, "/usr/tm/bin/"), r.expected) << r.value;
  }
}

// A sandbox parameter file moves every group; the folders are created there.
TEST(paths, groups_move_files_into_their_folders) {
  installation inst;
  const std::string& t = inst.dir.path();
  EXPECT_EQ(path_all_cfg(), t + "cfg/all.cfg");
  EXPECT_TRUE(xqKIT::xq_dir_exists(t + "cfg/"));
  EXPECT_EQ(path_users_xml(), t + "cfg/users.xml");
  EXPECT_EQ(path_scheme_dir(), t + "cfg/scheme/");
  EXPECT_EQ(path_mostls_dir(), t + "cfg/mostls/");
  EXPECT_EQ(path_sigs_sqlite(), t + "sigs/sigs.sqlite");
  EXPECT_EQ(path_sigs_back_sqlite(), t + "sigs/sigs_back.sqlite");
  EXPECT_EQ(path_db_root(), t + "dbbase/tm_db/");
  EXPECT_EQ(path_tmp_dir(), t + "tmp/");
  EXPECT_EQ(path_temp_dir(), t + "tmp/temp/");
  EXPECT_EQ(path_local_dir(), t + "tmp/temp/local/");
  EXPECT_EQ(path_plugin_temp_dir(), t + "tmp/temp/pl/");
  EXPECT_EQ(path_dbtest(), t + "tmp/temp/dbtest");
  // The flag picks between two log folders. The default parameter file moves the one for true to
  // vol/, while the one for false has no entry there and stays under the program's folder. The
  // users log takes no flag and lies in the latter.
  EXPECT_EQ(path_logs_dir(true), t + "vol/logs/");
  EXPECT_EQ(path_logs_dir(false), inst.bin + "logs/");
  EXPECT_EQ(path_main_log(true), t + "vol/logs/tm_server.log");
  EXPECT_EQ(path_users_log(), inst.bin + "logs/users.log");
  EXPECT_TRUE(xqKIT::xq_dir_exists(t + "tmp/temp/local/"));
  EXPECT_NE(inst.report.find("=== " + inst.bin + "pars_default.json\n"), std::string::npos);
  EXPECT_NE(inst.report.find("CONFIG: " + t + "cfg/\n"), std::string::npos);
}

TEST(paths, entry_of_a_file_moves_only_that_file) {
  installation inst("", false);
  const std::string& t = inst.dir.path();
  // Both entries name the folder above the final name: conf.xml is appended to other/, and logs/
  // to the entry for logs. The placeholder is expanded on the way, so mnt/%subdir1% becomes
  // mnt/bin/ and the logs end up in mnt/bin/logs/. all.cfg has no entry of its own and keeps the
  // folder from the default file.
  inst.write("pars_replace.json", "{\"files\": {\"conf.xml\": \"" + t + "other/\"}, "
                                  "\"dirs\": {\"logs\": \"" + t + "mnt/%subdir1%\"}}");
  load_parameters(inst.report);
  EXPECT_EQ(path_conf_xml(), t + "other/conf.xml");
  EXPECT_EQ(path_all_cfg(), t + "cfg/all.cfg");
  EXPECT_EQ(path_logs_dir(false), t + "mnt/bin/logs/");
}

TEST(paths, replacing_file_warns_only_for_a_changed_value) {
  installation inst("", false);
  const std::string& t = inst.dir.path();
  inst.write("pars_replace.json",
             "{\"dirs\": {\"CONFIG\": \"" + t + "cfg2\", \"SIGS\": \"" + t + "sigs/\"}}");
  load_parameters(inst.report);
  // The warning names the old value and is followed directly by the line with the new one. The
  // file says cfg2 without a closing "/", and the entry gets one.
  const std::string expected = "| war | CONFIG: " + t + "cfg/ replaced\nCONFIG: " + t + "cfg2/\n";
  EXPECT_NE(inst.report.find(expected), std::string::npos) << inst.report;
  // SIGS repeats its value: one line from the default file, nothing from the replacing one.
  const std::string sigs = "SIGS: " + t + "sigs/\n";
  // The first and the last position are equal only if the line does not occur twice.
  EXPECT_EQ(inst.report.find(sigs), inst.report.rfind(sigs));
  EXPECT_EQ(path_all_cfg(), t + "cfg2/all.cfg");
}

TEST(paths, unknown_members_and_non_text_entries_are_skipped) {
  installation inst("", false);
  const std::string& t = inst.dir.path();
  // The object under html stands before img on purpose of the check: img must still be read, which
  // shows that skipping a value consumes the whole of it and not just its opening brace.
  inst.write("pars_replace.json", "{\"comment\": \"x\", \"dirs\": {\"html\": {\"a\": \"b\"}, "
                                  "\"img\": \"" + t + "pics\"}}");
  load_parameters(inst.report);
  EXPECT_NE(inst.report.find("| war | comment: skip\n"), std::string::npos) << inst.report;
  EXPECT_NE(inst.report.find("| war | html: skip\n"), std::string::npos) << inst.report;
  EXPECT_EQ(path_img_dir(), t + "pics/img/");
  EXPECT_EQ(path_html_dir(), inst.bin + "html/");
}

// Entries of "dirs" and "files" are texts: a number, true, false or null names no folder and is
// skipped like an object, wherever it stands among the members; a text is taken. (The members
// are ones whose folders the loading does not create, so nothing is made outside the sandbox
// even when a value were taken as a relative folder.)
TEST(paths, only_text_values_become_entries) {
  struct row {
    const char* json;   // the value as written in the file; "@" stands for the sandbox
    const char* entry;  // the entry of "dirs", or null when the member is skipped
  };
  const std::vector<row> rows = {
      {"\"@moved\"", "@moved/"}, {"\"5\"", "5/"},   {"5", nullptr},    {"-1.5e3", nullptr},
      {"true", nullptr},          {"false", nullptr}, {"null", nullptr}, {"[\"/a\"]", nullptr},
      {"{\"a\": \"/b\"}", nullptr},
  };
  // Takes the text by value and returns the changed copy. The position moves past the inserted
  // root, so an "@" within the sandbox's own path is not replaced again, which would never end.
  auto in_sandbox = [](std::string text, const std::string& root) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, root);
      at += root.size();
    }
    return text;
  };
  // Nine values, two groups and three places give 54 combinations. Each gets a fresh installation,
  // so an entry left by an earlier combination cannot satisfy a check.
  for (const row& r : rows) {
    for (const std::string group : {"dirs", "files"}) {
      // The member first, between two others, and last in its object.
      for (int place = 0; place < 3; ++place) {
        SCOPED_TRACE(group + " " + r.json + " place " + std::to_string(place));
        installation inst("", false);
        const std::string& t = inst.dir.path();
        const std::string member = "\"img\": " + in_sandbox(r.json, t);
        const std::string before = "\"maps\": \"" + t + "charts/\"";
        const std::string after = "\"brand\": \"" + t + "logo/\"";
        std::string body;
        if (place == 0) body = member + ", " + after;
        if (place == 1) body = before + ", " + member + ", " + after;
        if (place == 2) body = before + ", " + member;
        inst.write("pars_replace.json", "{\"" + group + "\": {" + body + "}}");
        load_parameters(inst.report);

        if (r.entry != nullptr) {
          std::string entry = in_sandbox(r.entry, t);
          // A file entry is taken as it is: no "/" added.
          if (group == "files") entry.pop_back();
          EXPECT_EQ(parameter_lookup("", "img", nullptr), entry) << inst.report;
          EXPECT_NE(inst.report.find("\nimg: " + entry + "\n"), std::string::npos) << inst.report;
        } else {
          // The first argument comes back when the name has no entry, so "none" shows that the
          // skipped value stored nothing.
          EXPECT_EQ(parameter_lookup("none", "img", nullptr), "none") << inst.report;
          EXPECT_NE(inst.report.find("| war | img: skip\n"), std::string::npos) << inst.report;
          // The leading line break matters: the warning itself contains "img: " after a space, and
          // only a line that begins with the name reports an accepted entry.
          EXPECT_EQ(inst.report.find("\nimg: "), std::string::npos) << inst.report;
        }
        // The members around it are read as usual.
        if (place != 0) {
          EXPECT_EQ(parameter_lookup("", "maps", nullptr), t + "charts/");
        }
        // brand is missing from the body only at place 2. Elsewhere it follows the tested member,
        // so reading it correctly proves that the reader resumed at the right spot after a skipped
        // number, array or object.
        if (place != 2) {
          EXPECT_EQ(parameter_lookup("", "brand", nullptr), t + "logo/");
        }
      }
    }
  }
}

TEST(paths, faulty_parameter_files_are_reported) {
  struct row {
    const char* name;
    const char* content;  // null: a folder stands where the file should be
    const char* expected;
  };
  const std::vector<row> rows = {
      {"empty", "", "| war | empty "},
      {"unreadable", nullptr, "| err | read "},
      {"malformed", "{\"dirs\": {\"img\": \"/x/\", \"maps\" \"y\"}}", "| err | pos "},
  };
  for (const auto& r : rows) {
    installation inst("", false);
    if (r.content == nullptr) {
      // A folder bearing the file's name exists but cannot be read as a file. This gives a read
      // error for any user, whereas permission bits would not stop root.
      xqKIT::xq_dir_force(inst.bin + "pars_replace.json");
    } else {
      inst.write("pars_replace.json", r.content);
    }
    load_parameters(inst.report);
    EXPECT_NE(inst.report.find(r.expected), std::string::npos) << r.name << ": " << inst.report;
    // The default file still counts.
    EXPECT_EQ(path_all_cfg(), inst.dir.path() + "cfg/all.cfg") << r.name;
  }
  // Entries read before a syntax error stay.
  installation inst("", false);
  // The colon after maps is missing, so the error comes after img has been stored. Loading does
  // not roll back, and img keeps /x/.
  inst.write("pars_replace.json", "{\"dirs\": {\"img\": \"/x/\", \"maps\" \"y\"}}");
  load_parameters(inst.report);
  EXPECT_EQ(parameter_lookup("", "img", nullptr), "/x/");
}

// A log's file name never leaves its folder, whatever the component's text holds.
TEST(paths, log_file_stays_inside_its_folder) {
  installation inst;
  const std::string logs = path_logs_dir(false);
  // A colon becomes a dot. In the table below, slashes, backslashes and line breaks become "_",
  // while dots stay: "../../etc/passwd" turns into one file name, and ".." followed by ".log"
  // gives "...log".
  EXPECT_EQ(path_log_file("modbus:1", false), logs + "modbus.1.log");
  struct row {
    const char* name;
    const char* file;
  };
  const std::vector<row> rows = {
      {"../../etc/passwd", ".._.._etc_passwd.log"},
      {"a/b", "a_b.log"},
      {"..", "...log"},
      {"x\\y", "x_y.log"},
      {"line\nbreak", "line_break.log"},
      {"/abs", "_abs.log"},
  };
  for (const auto& r : rows) {
    const std::string path = path_log_file(r.name, false);
    EXPECT_EQ(path, logs + r.file) << r.name;
    EXPECT_EQ(folder_of(path), logs) << r.name;
  }
  EXPECT_EQ(folder_of(path_log_file("../x", true)), path_logs_dir(true));
}

TEST(paths, log_entry_moves_one_log) {
  installation inst("", false);
  const std::string& t = inst.dir.path();
  // The entry is looked up by the finished file name, port.1.log, and not by the component's text
  // port:1.
  inst.write("pars_replace.json", "{\"files\": {\"port.1.log\": \"" + t + "portlogs/\"}}");
  load_parameters(inst.report);
  EXPECT_EQ(path_log_file("port:1", false), t + "portlogs/port.1.log");
  EXPECT_TRUE(xqKIT::xq_dir_exists(t + "portlogs/"));
}

TEST(paths, database_folder_follows_the_location_switch) {
  installation inst;
  const std::string& t = inst.dir.path();
  select_db_dir(0);  // the persistent folder does not exist
  EXPECT_TRUE(db_in_temp());
  EXPECT_EQ(path_db_dir(), t + "tmp/temp/db/");
  EXPECT_TRUE(xqKIT::xq_dir_exists(t + "tmp/temp/db/"));
  EXPECT_EQ(path_ts_sqlite(), t + "tmp/temp/db/ts/ts.sqlite");
  EXPECT_EQ(path_sigs_mem_sqlite(), t + "tmp/temp/db/mem/sigs_mem.sqlite");
  // Once the persistent folder exists, the same argument 0 selects it, and the ts, ti and similar
  // paths follow that choice.
  xqKIT::xq_dir_force(path_db_root());
  select_db_dir(0);
  EXPECT_FALSE(db_in_temp());
  EXPECT_EQ(path_ti_sqlite(), t + "dbbase/tm_db/ti/ti.sqlite");
  EXPECT_TRUE(xqKIT::xq_dir_exists(t + "dbbase/tm_db/ti/"));
  EXPECT_EQ(path_dis_dir(), t + "dbbase/tm_db/dis/");
  // The persistent folder still exists here, so 1 selects the temporary one regardless of it.
  select_db_dir(1);
  EXPECT_TRUE(db_in_temp());
}

TEST(paths, partition_parameters) {
  installation inst("", false);
  // A text under files gets no "/" added, so the device comes back as plain sda. The file sets
  // nothing else, and the second output ends empty.
  inst.write("pars_replace.json", "{\"files\": {\"dbdev\": \"sda\"}}");
  load_parameters(inst.report);
  std::string dev, part;
  db_partition_params(dev, part);
  EXPECT_EQ(dev, "sda");
  EXPECT_EQ(part, "");
}

// The "ver" file raises the data version only by 1 to 99 above the base.
TEST(paths, version_file_rules) {
  struct row {
    const char* version;  // "version" member of the parameter file, or null
    const char* ver;      // content of "ver", or null
    int32_t data;
    int32_t base;
  };
  // Without a version member, ver counts from 15802 to 15900, that is 15801 plus 1 to 99; 15901,
  // 15801 itself and junk leave 15801. A version member of 20000 decides the data version in both
  // of its rows. The base then differs: it follows to 20000 when ver holds 15850 and stays at
  // 15801 when there is no ver.
  const std::vector<row> rows = {
      {nullptr, nullptr, 15801, 15801},
      {nullptr, "15802", 15802, 15802},
      {nullptr, "15900", 15900, 15900},
      {nullptr, "15901", 15801, 15801},
      {nullptr, "15801", 15801, 15801},
      {nullptr, "junk", 15801, 15801},
      {"20000", "15850", 20000, 20000},
      {"20000", nullptr, 20000, 15801},
  };
  for (const auto& r : rows) {
    installation inst("", false);
    if (r.version != nullptr) {
      inst.write("pars_replace.json", std::string("{\"version\": ") + r.version + "}");
    }
    if (r.ver != nullptr) inst.write("ver", r.ver);
    load_parameters(inst.report);
    EXPECT_EQ(data_version_text(), std::to_string(r.data)) << (r.ver ? r.ver : "-");
    EXPECT_EQ(data_version(), r.data);
    EXPECT_EQ(base_data_version(), r.base) << (r.ver ? r.ver : "-");
  }
}

TEST(paths, clean_one_line_text_table) {
  struct row {
    const char* in;
    const char* out;
  };
  // Trimming has to come before the cut at the first line break: the third row starts with blank
  // lines and still gives x, where cutting first would leave nothing. The end is trimmed after the
  // cut too, as the space before the break in the second row shows. Hyphens at the ends go as
  // well, and the Cyrillic word passes unchanged.
  const std::vector<row> rows = {
      {"  -cmd-  ", "cmd"},
      {"\t first line \r\nsecond", "first line"},
      {"\r\n  \r\nx", "x"},
      {"a\r\nb", "a"},
      {"\xC0\xBB", ""},
      {"ok\n", "ok"},
      {"Привет", "Привет"},
  };
  for (const auto& r : rows) {
    // The function changes its argument in place, so the row's literal is copied and stays
    // available for the failure message.
    std::string text = r.in;
    clean_one_line_text(text);
    EXPECT_EQ(text, r.out) << r.in;
  }
}

TEST(paths, report_helpers_tag_their_lines) {
  std::string report;
  report_line(report, "a");
  report_warning(report, "b");
  report_error(report, "c");
  // Each helper appends one finished line and keeps what was there. The tags are the ones the
  // report checks in the tests above search for.
  EXPECT_EQ(report, "a\n| war | b\n| err | c\n");
}
