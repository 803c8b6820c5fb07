// The web commands of "tm_send" ("send" "cmd#word#...") over a real websocket client on
// loopback: the command word, language and plug-in files, configuration copies, schemes and
// maps (one subfolder level, CP1251 names), logs, disturbance records, log archives, scripts
// and sounds, each with its rights and with names that try to leave their folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_str.h"
#include "web/tests/send_kit.h"
#include "web/tests/ws_fixture.h"
#include "web/tm_ws_cmd.h"
#include "web/tm_ws_conf.h"
#include "web/tm_ws_send.h"

namespace {

using namespace tm_web_test;

const std::string k_no_right = "ERR - Для выполнения нет прав.";
const char* const k_delete_failed = "НЕ удалось удалить файл: ";
// A row's answer when the command answers nothing.
const char* const k_silent = "<no answer>";

// "ERR - " and the message table's not-found text of the path.
std::string not_found(const std::string& path) {
  errno = ENOENT;
  return "ERR - " + xqKIT::xq_svr_locmes().file_find_err(path);
}
// The errno text of a file that is not there.
std::string missing_reason() {
  errno = ENOENT;
  return xqKIT::xq_errno_text();
}

// The errno text of a name that was refused.
std::string invalid_reason() {
  errno = EINVAL;
  return xqKIT::xq_errno_text();
}

std::string lang() {
  const std::string code = xqKIT::xq_svr_locmes().lang();
  return code.empty() ? "RU" : code;
}

// The modification time as the copies list shows it (local time).
std::string shown_time(time_t t) {
  struct tm parts;
  localtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof buf, " (%Y.%m.%d %H:%M:%S)", &parts);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Who asks, what follows "cmd#", and the answer's text.
struct row {
  std::string user, command, answer;
};

class cmd_protocol : public web_server {
protected:
  void SetUp() override {
    web_server::SetUp();
    tm_ws_send_set_handlers(tm_ws_command_handlers());
    start();
  }
  void TearDown() override {
    tm_ws_send_set_handlers(tm_ws_send_handlers());
    web_server::TearDown();
  }

  // The answer of a payload (a long one may come in several messages, joined here; "" when
  // none came); the connection must close after it.
  std::string answer(const std::string& user, const std::string& payload) {
    const ws_result r = ws_client("tm_send", {send_frame(session_of(user), "send", payload)});
    EXPECT_TRUE(r.closed) << payload.substr(0, 60) << "\n" << r.raw;
    std::string text;
    for (const frame& f : r.frames) text += f.text;
    return text;
  }
  // Every row in order; k_silent in a row's answer stands for no answer at all.
  void check(const std::vector<row>& rows) {
    for (const row& r : rows) {
      const std::string expected = r.answer == k_silent ? std::string() : counted_text(r.answer);
      EXPECT_EQ(answer(r.user, "cmd#" + r.command), expected) << r.user << " cmd#" << r.command;
    }
  }
  void set_mtime(const std::string& path, time_t t) {
    struct utimbuf u = {t, t};
    ASSERT_EQ(utime(path.c_str(), &u), 0) << path;
  }
};

TEST_F(cmd_protocol, command_word_language_and_plugin_files) {
  const std::string code = lang();
  put(path_loc_cfg("js", code), "JS TEXTS");
  put(path_loc_lang_json("both", code), "LOC BOTH");
  put(path_conf_plugin_json("both", code), "CONF BOTH");
  put(path_conf_plugin_json("conf_only", code), "CONF ONLY");
  put(path_client_plugin_json("conf_only", code), "CLIENT SHADOWED");
  put(path_client_plugin_json("client_only", code), "CLIENT ONLY");
  put(path_loc_json("names"), "{\"n\":1}");
  put(path_loc_lang_json("", code), "HIDDEN");
  put(path_loc_json(""), "HIDDEN");
  put(path_html_dir() + "outside_" + code + ".json", "OUTSIDE");
  put(path_html_dir() + "outside.json", "OUTSIDE");
  check({
      // the payload ends before the word's "#"
      {"viewer", "", "ERR - not found par"},
      {"viewer", "loc", "ERR - not found par"},
      {"viewer", "nosuch#", "ERR - UNKNOWN cmd nosuch"},
      {"viewer", "loc#", "JS TEXTS"},
      // the first existing of the loc folder, the configurator's and the client's plug-in
      {"viewer", "loc.both#", "LOC BOTH"},
      {"viewer", "locale.conf_only#", "CONF ONLY"},
      {"viewer", "loc.client_only#", "CLIENT ONLY"},
      {"viewer", "loc.none#", not_found(path_loc_lang_json("none", code))},
      {"viewer", "loc.../outside#", not_found(path_loc_lang_json("../outside", code))},
      {"viewer", "loc.x/y#", not_found(path_loc_lang_json("x/y", code))},
      {"viewer", "json.names#", "{\"n\":1}"},
      {"viewer", "jsonx.names#", "{\"n\":1}"},
      {"viewer", "json.none#", not_found(path_loc_json("none"))},
      {"viewer", "json.../outside#", not_found(path_loc_json("../outside"))},
      // no name: nothing of the folder's hidden files is sent
      {"viewer", "loc.#", not_found(path_loc_lang_json("", code))},
      {"viewer", "locx#", not_found(path_loc_lang_json("", code))},
      {"viewer", "json.#", not_found(path_loc_json(""))},
  });
  // the client's language file missing
  ASSERT_EQ(std::remove(path_loc_cfg("js", code).c_str()), 0);
  check({{"viewer", "loc#", not_found(path_loc_cfg("js", code))}});
}

TEST_F(cmd_protocol, configuration_copies_list_and_load) {
  const std::string folder = path_confs_dir();
  put(folder + "000002conf.xml", "<second/>");
  put(folder + "000001conf.xml", "<first/>");
  put(folder + "000010conf.xml", "<tenth/>");
  set_mtime(folder + "000001conf.xml", 1700000000);
  set_mtime(folder + "000002conf.xml", 1700003661);
  set_mtime(folder + "000010conf.xml", 1600000000);
  put(folder + "../outside.xml", "OUTSIDE");
  const std::string list = "000001conf.xml" + shown_time(1700000000) + "\r\n" + "000002conf.xml" +
                           shown_time(1700003661) + "\r\n" + "000010conf.xml" +
                           shown_time(1600000000) + "\r\n";
  check({
      {"op_x", "confs#", list},
      {"op_x", "confs#0#000002conf.xml", "<second/>"},
      {"op_x", "confs#3#000001conf.xml", "rst/>"},
      // an offset beyond the end gives the empty text
      {"op_x", "confs#999#000001conf.xml", ""},
      {"op_x", "confs#x#000001conf.xml", "<first/>"},
      // a copy that is not there gives the configuration itself, and so does a name outside
      {"op_x", "confs#0#000099conf.xml", "<conf/>"},
      {"op_x", "confs#0#../outside.xml", "<conf/>"},
      {"op_x", "confs#0#../../cfg/confs/000001conf.xml", "<conf/>"},
      // reading copies is the configurator's
      {"viewer", "confs#", k_no_right},
      {"oper", "confs#0#000001conf.xml", k_no_right},
  });
}

TEST_F(cmd_protocol, schemes_and_maps_one_level_deep_with_cp1251_names) {
  const std::string schemes = path_scheme_dir();
  const std::string maps = path_maps_dir();
  put(schemes + "a.xml", "<a/>");
  put(schemes + "sub/b.xml", "<b/>");
  put(schemes + "sub/deeper/c.xml", "<c/>");  // two levels down: not listed
  put(schemes + "notes.txt", "NOT A SCHEME");
  put(schemes + "\xD1\xF5\xE5\xEC\xE0.xml", "<cp/>");  // "Схема" in CP1251
  put(schemes + "\xC2\xF2\xEE\xF0\xE0\xFF.xml", "<cp2/>");  // "Вторая" in CP1251
  put(maps + "m.map", "MAP M");
  put(maps + "sub/n.map", "MAP N");
  put(maps + "m.xml", "NOT A MAP");
  put(inst.dir.path() + "outside.xml", "OUTSIDE");
  check({
      {"viewer", "scheme#", "a\r\nsub/b\r\nВторая\r\nСхема\r\n"},
      {"viewer", "maps#", "m\r\nsub/n\r\n"},
      {"viewer", "scheme#load#sub/b", "<b/>"},
      {"viewer", "scheme#load#sub/deeper/c", "<c/>"},
      {"viewer", "maps#load#sub/n", "MAP N"},
      // a file stored under its CP1251 name is found by its UTF-8 name (and renamed to it)
      {"viewer", "scheme#load#Схема", "<cp/>"},
      {"viewer", "scheme#load#none", not_found(schemes + "none.xml")},
      {"viewer", "scheme#load#../../outside", not_found(schemes + "../../outside.xml")},
      {"viewer", "maps#load#sub/../../../outside", not_found(maps + "sub/../../../outside.map")},
      // another operation gets no answer
      {"admin", "scheme#move#a", k_silent},
      // deleting needs right 16
      {"viewer", "scheme#del#a", k_no_right},
      {"op_x", "maps#del#m", k_no_right},
      {"admin", "scheme#del#none", not_found(schemes + "none.xml")},
      {"admin", "scheme#del#../../outside", not_found(schemes + "../../outside.xml")},
      {"admin", "scheme#del#sub/b", "OK"},
      {"admin", "maps#del#m", "OK"},
      {"admin", "scheme#del#Вторая", "OK"},
  });
  EXPECT_TRUE(exists(schemes + "Схема.xml"));
  EXPECT_FALSE(exists(schemes + "\xD1\xF5\xE5\xEC\xE0.xml"));
  EXPECT_FALSE(exists(schemes + "\xC2\xF2\xEE\xF0\xE0\xFF.xml"));
  EXPECT_TRUE(exists(schemes + "a.xml"));
  EXPECT_FALSE(exists(schemes + "sub/b.xml"));
  EXPECT_FALSE(exists(maps + "m.map"));
  EXPECT_TRUE(exists(inst.dir.path() + "outside.xml"));
  check({{"viewer", "scheme#", "a\r\nСхема\r\n"}, {"viewer", "maps#", "sub/n\r\n"}});
}

TEST_F(cmd_protocol, a_scheme_list_shows_at_most_1000_files) {
  const std::string maps = path_maps_dir();
  for (int i = 0; i < 1005; ++i) tm_test::put_file(maps + "m" + std::to_string(1000 + i) + ".map", "M");
  const std::string text = answer("viewer", "cmd#maps#");
  const size_t hash = text.find('#');
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(xqKIT::xq_str_count(text.substr(hash + 1), "\r\n"), 1000);
}

TEST_F(cmd_protocol, logs_of_both_folders_sorted_and_once) {
  put(path_logs_dir(false) + "b.log", "B");
  put(path_logs_dir(false) + "a.log", "A");
  put(path_logs_dir(false) + "notes.txt", "T");
  put(path_logs_dir(true) + "a.log", "A2");
  put(path_logs_dir(true) + "c.log", "C");
  put(path_logs_dir(true) + "sub/d.log", "D");
  const std::string text = answer("op_x", "cmd#logs#");
  const size_t hash = text.find('#');
  ASSERT_NE(hash, std::string::npos);
  std::vector<std::string> names;
  const std::string body = text.substr(hash + 1);
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << body;
    names.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  // the server's own logs are there too: every name once, in order, only ".log" files
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]) << body;
  const std::set<std::string> all(names.begin(), names.end());
  for (const char* n : {"a.log", "b.log", "c.log"}) EXPECT_EQ(all.count(n), 1u) << n << "\n" << body;
  for (const std::string& n : names) EXPECT_EQ(n.substr(n.size() - 4), ".log") << body;
  EXPECT_EQ(all.count("d.log"), 0u);
  check({{"viewer", "logs#", k_no_right}, {"oper", "logsall#", k_no_right}});
}

TEST_F(cmd_protocol, disturbance_records_list_and_delete) {
  const std::string dis = path_dis_dir();
  put(dis + "r1.cfg", "CFG1");
  put(dis + "r1.dat", "DAT1");
  put(dis + "r0.cfg", "CFG0");
  put(dis + "r0.dat", "DAT0");
  put(dis + "r2.cfg", "CFG2");  // no data file: not a record
  put(dis + "../../outside.cfg", "OUTSIDE");
  put(dis + "../../outside.dat", "OUTSIDE");
  check({
      {"dis_reader", "dislist#", "r0\r\nr1\r\n"},
      {"viewer", "dislist#", k_no_right},
      {"dis_reader", "disdel#r1", k_no_right},
      {"admin", "disdel#r1", "OK"},
      // a half record: the ".cfg" goes, the missing ".dat" is the failure
      {"admin", "disdel#r2", "ERR - " + std::string(k_delete_failed) + dis + "r2.dat\r\n" + missing_reason()},
      {"admin", "disdel#none",
       "ERR - " + std::string(k_delete_failed) + dis + "none.cfg\r\n" + missing_reason() + "\r\n" +
           k_delete_failed + dis + "none.dat\r\n" + missing_reason()},
      // a refused name deletes nothing: both files count as not deleted, for an invalid name
      {"admin", "disdel#../../outside",
       "ERR - " + std::string(k_delete_failed) + dis + "../../outside.cfg\r\n" + invalid_reason() +
           "\r\n" + k_delete_failed + dis + "../../outside.dat\r\n" + invalid_reason()},
      {"admin", "disdel#sub/r0",
       "ERR - " + std::string(k_delete_failed) + dis + "sub/r0.cfg\r\n" + invalid_reason() +
           "\r\n" + k_delete_failed + dis + "sub/r0.dat\r\n" + invalid_reason()},
      {"dis_reader", "dislist#", "r0\r\n"},
  });
  EXPECT_FALSE(exists(dis + "r1.cfg"));
  EXPECT_FALSE(exists(dis + "r1.dat"));
  EXPECT_FALSE(exists(dis + "r2.cfg"));
  EXPECT_TRUE(exists(dis + "../../outside.cfg"));
  EXPECT_TRUE(exists(dis + "../../outside.dat"));
}

// An empty name would name the folder's hidden file of the bare extension (or the folder
// itself): it is refused wherever a name is read, and nothing is sent or deleted.
TEST_F(cmd_protocol, an_empty_name_is_refused_everywhere) {
  const std::string schemes = path_scheme_dir();
  const std::string maps = path_maps_dir();
  const std::string dis = path_dis_dir();
  const std::string hidden[] = {schemes + ".xml", maps + ".map", dis + ".cfg", dis + ".dat",
                                path_lua_script(""), path_luauser_script("")};
  for (const std::string& path : hidden) put(path, "HIDDEN");
  const std::string invalid = invalid_reason();
  check({
      {"admin", "scheme#load#", not_found(schemes + ".xml")},
      {"admin", "scheme#del#", not_found(schemes + ".xml")},
      {"admin", "maps#load#", not_found(maps + ".map")},
      {"admin", "maps#del#", not_found(maps + ".map")},
      // a refused record name deletes nothing: both files count as not deleted
      {"admin", "disdel#",
       "ERR - " + std::string(k_delete_failed) + dis + ".cfg\r\n" + invalid + "\r\n" +
           k_delete_failed + dis + ".dat\r\n" + invalid},
      {"admin", "disdel#../r0",
       "ERR - " + std::string(k_delete_failed) + dis + "../r0.cfg\r\n" + invalid + "\r\n" +
           k_delete_failed + dis + "../r0.dat\r\n" + invalid},
      {"admin", "luascript#load#", not_found(path_luauser_script(""))},
      {"admin", "luascript#del#", not_found(path_luauser_script(""))},
      {"admin", "logarhdel#", not_found(path_logarh_dir())},
      // no copy name: the configuration itself
      {"admin", "confs#0#", "<conf/>"},
  });
  for (const std::string& path : hidden) EXPECT_TRUE(exists(path)) << path;
  EXPECT_TRUE(xqKIT::xq_dir_exists(path_logarh_dir()));
}

TEST_F(cmd_protocol, log_archives_list_and_delete) {
  const std::string folder = path_logarh_dir();
  put(folder + "b.tar.gz", "ARCHIVE");
  put(folder + "../outside.txt", "OUTSIDE");
  check({
      {"admin", "logarhlist#", "b.tar.gz\r\nold.log\r\n"},
      {"op_x", "logarhlist#", k_no_right},
      {"op_x", "logarhdel#old.log", k_no_right},
      {"admin", "logarhdel#old.log", "OK"},
      {"admin", "logarhdel#old.log",
       "ERR - " + std::string(k_delete_failed) + folder + "old.log\r\n" + missing_reason()},
      {"admin", "logarhdel#../outside.txt", not_found(folder + "../outside.txt")},
      {"admin", "logarhlist#", "b.tar.gz\r\n"},
  });
  EXPECT_TRUE(exists(folder + "../outside.txt"));
}

TEST_F(cmd_protocol, scripts_list_load_and_delete) {
  const std::string shipped = path_luascript_dir();
  const std::string user = path_luauser_dir();
  // 24 Cyrillic letters after "-- ": the 50 bytes read end inside the 24th
  std::string long_line = "-- ";
  for (int i = 0; i < 24; ++i) long_line += "Ж";
  std::string shown_long;
  for (int i = 0; i < 23; ++i) shown_long += "Ж";
  put(shipped + "tms_b.lua", "-- Shipped B\r\nprint(1)");
  put(shipped + "tms_a.lua", long_line + "\nprint(2)");
  put(shipped + "other.lua", "-- not offered");
  put(shipped + "tms_p.pack", "PACK");
  put(user + "tms_a.lua", "-- user copy of a shipped name");
  put(user + "q\"x.lua", "\t-- quote \"name\" --\nx = 1\n");
  put(user + "u1.lua", "-- \xFF\xFE not UTF-8\n");
  // a file shorter than the 50 bytes read that ends inside a letter: not UTF-8 itself
  put(user + "u2.lua", "-- cut \xD0");
  put(user + "up.pack", "PACK");
  put(user + "tms_b.pack", "PACK");
  put(inst.dir.path() + "outside.lua", "OUTSIDE");
  const std::string list = "[[\"tms_a\",\"" + shown_long +
                           "\"],[\"tms_b\",\"Shipped B\"],[\"q\\\"x\",\"quote \\\"name\\\"\"],"
                           "[\"u1\",\"\"],[\"u2\",\"\"],[\"tms_p\",\"\"],[\"up\",\"\"]]";
  check({
      {"viewer", "luascript#", list},
      // the shipped script wins over the user's of the same name
      {"viewer", "luascript#load#tms_a", long_line + "\nprint(2)"},
      {"viewer", "luascript#load#q\"x", "\t-- quote \"name\" --\nx = 1\n"},
      {"viewer", "luascript#load#none", not_found(path_luauser_script("none"))},
      {"viewer", "luascript#load#../../outside", not_found(path_luauser_script("../../outside"))},
      {"viewer", "luascript#load#sub/x", not_found(path_luauser_script("sub/x"))},
      {"admin", "luascript#run#up", k_silent},
      // deleting needs right 27
      {"viewer", "luascript#del#u1", k_no_right},
      {"op_x", "luascript#del#u1", k_no_right},
      {"admin", "luascript#del#u1", "OK"},
      {"admin", "luascript#del#u1", not_found(path_luauser_script("u1"))},
      // a shipped name deletes the shipped script; the user's copy is then the one used
      {"admin", "luascript#del#tms_a", "OK"},
      {"viewer", "luascript#load#tms_a", "-- user copy of a shipped name"},
  });
  EXPECT_FALSE(exists(user + "u1.lua"));
  EXPECT_FALSE(exists(shipped + "tms_a.lua"));
  EXPECT_TRUE(exists(user + "tms_a.lua"));
  EXPECT_TRUE(exists(inst.dir.path() + "outside.lua"));
}

TEST_F(cmd_protocol, sounds_as_a_json_array) {
  put(path_audio_dir() + "_alarm.wav", "W");
  put(path_audio_dir() + "beep.wav", "W");  // shipped, not offered
  put(path_audiouser_dir() + "my\"s.mp3", "M");
  put(path_audiouser_dir() + "a.wav", "W");
  check({{"viewer", "audio#", "[\"_alarm.wav\",\"a.wav\",\"my\\\"s.mp3\"]"}});
}

TEST_F(cmd_protocol, a_posted_configuration_becomes_a_copy) {
  EXPECT_EQ(answer("admin", "post#conf.xml#<posted/>"), counted_text("OK"));
  std::vector<std::string> copies;
  tm_ws_list_conf_copies(copies);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), "<posted/>");
}

}  // namespace
