// The command sub-protocol "tm_send" on loopback with the python websocket clients: framing
// over several messages, unknown words, the get and post tables with their rights and
// notifications, the upload with its limits, the live log (its tail, then its lines) and the
// lock rule of live views; and one connection driven round by round without a server, where
// the exact moments matter (a live view that overflows, the backup progress, the upload's end).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_sys.h"
#include "testkit/installation.h"
#include "testkit/wait.h"
#include "web/tests/ws_fixture.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_send_text.h"
#include "web/tm_ws_sessions.h"

namespace {

using namespace tm_web_test;

std::string framed(const std::string& sid, const std::string& word, const std::string& payload) {
  return sid + "*" + word + "$" + std::to_string(payload.size()) + "#" + payload;
}

// What reply() makes of a text.
std::string counted(const std::string& text) { return std::to_string(tm_ws_char_count(text)) + "#" + text; }

const std::string k_no_right = "ERR - Для выполнения нет прав.";

// The users of the kit and a few with single rights.
const char* const k_users_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
    "<user a=\"1\" n=\"admin\"></user>\r\n"
    "<user a=\"1\" n=\"oper\" g=\"clients\"></user>\r\n"
    "<user a=\"1\" n=\"op_x\" g=\"conf\"></user>\r\n"
    "<user a=\"1\" n=\"editor\" g=\"edit\"></user>\r\n"
    "<user a=\"1\" n=\"uploader\" g=\"up\"></user>\r\n"
    "<user a=\"1\" n=\"keeper\" g=\"keep\"></user>\r\n"
    "<user a=\"1\" n=\"a\" g=\"clients\"></user>\r\n"
    "<user a=\"1\" n=\"b\" g=\"clients\"></user>\r\n"
    "<group n=\"admin\"></group>\r\n<group n=\"clients\" r=\"22\"></group>\r\n"
    "<group n=\"conf\" r=\"21\"></group>\r\n<group n=\"edit\" r=\"9,16,21\"></group>\r\n"
    "<group n=\"up\" r=\"15\"></group>\r\n<group n=\"keep\" r=\"7,10,11,12,21\"></group>\r\n"
    "</MAIN>";

class send_protocol : public web_server {
protected:
  void SetUp() override {
    web_server::SetUp();
    put(path_users_xml(), k_users_xml);
    ASSERT_EQ(tm_users_buff::instance().load(false), 1);
    tm_ws_send_set_handlers(tm_ws_send_handlers());
    start();
    ws->notify_add(&key);
  }
  void TearDown() override {
    if (ws) ws->notify_remove(&key);
    tm_ws_send_set_handlers(tm_ws_send_handlers());
    web_server::TearDown();
  }

  // One command on a connection of its own: the frames received until the server closed.
  ws_result command(const std::string& user, const std::string& word, const std::string& payload) {
    return ws_client("tm_send", {framed(session_of(user), word, payload)});
  }
  // The one answer of a command that closes after it ("" when none came).
  std::string answer(const std::string& user, const std::string& word, const std::string& payload) {
    const ws_result r = command(user, word, payload);
    EXPECT_TRUE(r.closed) << word << " " << payload.substr(0, 40) << "\n" << r.raw;
    EXPECT_LE(r.frames.size(), 1u) << payload.substr(0, 40);
    return r.frames.empty() ? std::string() : r.frames[0].text;
  }
  // Every notification waiting for the registered key, oldest first per tag.
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::vector<std::pair<std::string, std::string>> all;
    for (;;) {
      const auto some = ws->notify_take(&key);
      if (some.empty()) return all;
      all.insert(all.end(), some.begin(), some.end());
    }
  }

  int key = 0;
};

TEST_F(send_protocol, a_frame_split_over_three_messages_runs_once_after_the_last) {
  put(path_sys_cfg(), "SYNC=1\n");
  const std::string whole = framed(session_of("admin"), "send", "get#sys.cfg#");
  const size_t a = whole.find('*') + 3;
  const size_t b = whole.find('#') + 2;
  auto peer = live("tm_send");
  ASSERT_TRUE(peer->wait_open());
  peer->send(whole.substr(0, a));
  frame f;
  EXPECT_FALSE(peer->next(f, 300));
  peer->send(whole.substr(a, b - a));
  EXPECT_FALSE(peer->next(f, 300));
  peer->send(whole.substr(b));
  ASSERT_TRUE(peer->next(f)) << web_log();
  EXPECT_EQ(f.text, counted("SYNC=1\n"));
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_EQ(peer->queued(), 0u);
}

TEST_F(send_protocol, unknown_words_and_malformed_frames) {
  struct row {
    std::string word, payload;
    std::string answer;  // "" when the connection closes without one
  };
  const std::vector<row> rows = {
      {"nope", "x", "ERR - not supported nope"},
      {"test", "<conf/>", "ERR - not supported test"},
      {"apply", "<conf/>", "ERR - not supported apply"},
      {"backupdb", "sda1#bk#", "ERR - not supported backupdb"},
      // an upload whose announced size holds no more than its name and "#"
      {"file", "a.bin#", "ERR - not supported file"},
      {"send", "bar#", counted("ERR - UNKNOWN send")},
      {"send", "cmd#sysinfo#", counted("ERR - not supported cmd")},
      {"send", "get#nothing.xml#", counted("ERR - UNKNOWN get")},
      {"send", "post#nothing#", counted("ERR - not found nothing")},
      {"send", "get", ""},
      {"send", "", ""},
  };
  for (const row& r : rows) EXPECT_EQ(answer("admin", r.word, r.payload), r.answer) << r.word << " " << r.payload;

  // frames that are no command close without an answer
  const std::string sid = session_of("admin");
  for (const std::string& bad : {sid + "*send$-1#", sid + "*send$x#get#", sid + "*se#nd$3#abc",
                                 sid + "*send$99999999999999999999999#"}) {
    const ws_result r = ws_client("tm_send", {bad});
    EXPECT_TRUE(r.closed) << bad;
    EXPECT_TRUE(r.frames.empty()) << bad;
  }
  // a payload announced above 16 MiB closes before it is sent
  const ws_result big = ws_client("tm_send", {sid + "*send$16777217#post#pats.xml#"});
  EXPECT_TRUE(big.closed);
  EXPECT_TRUE(big.frames.empty());
  // a session the table does not know
  const ws_result none = ws_client("tm_send", {framed("nobody_1234", "send", "get#sys.cfg#")});
  EXPECT_TRUE(none.closed);
  EXPECT_TRUE(none.frames.empty());
}

TEST_F(send_protocol, handlers_filled_later_receive_the_payload) {
  std::vector<std::string> seen;
  tm_ws_send_handlers h;
  h.cmd = [&seen](tm_ws_protocol_SEND& c) {
    std::string field;
    c.next_field(field);
    seen.push_back("cmd:" + field);
    c.reply("done " + field);
  };
  h.test = [&seen](tm_ws_protocol_SEND& c) {
    seen.push_back("test:" + c.request.substr(c.parse_pos));
    c.answer_raw("tested", true);
  };
  h.post_conf = [&seen](tm_ws_protocol_SEND& c) {
    seen.push_back("conf:" + c.request.substr(c.parse_pos));
    c.reply("OK");
  };
  tm_ws_send_set_handlers(h);
  EXPECT_EQ(answer("admin", "send", "cmd#ver#x"), counted("done ver"));
  EXPECT_EQ(answer("admin", "test", "<conf a='1'/>"), "tested");
  EXPECT_EQ(answer("admin", "send", "post#conf.xml#<conf b='2'/>"), counted("OK"));
  // the copy of conf.xml needs right 9 before the handler is asked
  EXPECT_EQ(answer("oper", "send", "post#conf.xml#<conf c='3'/>"), counted(k_no_right));
  EXPECT_EQ(answer("admin", "apply", "<conf/>"), "ERR - not supported apply");
  // a handler that neither answers nor closes runs once, whatever comes afterwards; its step
  // runs every round
  // (shared: a connection may run its step until the server stops, after this body ends)
  const auto calls_kept = std::make_shared<std::atomic<int>>(0);
  const auto steps_kept = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& calls = *calls_kept;
  std::atomic<int>& steps = *steps_kept;
  h.backupdb = [calls_kept, steps_kept](tm_ws_protocol_SEND& c) {
    ++*calls_kept;
    c.continue_with([steps_kept](tm_ws_protocol_SEND&) { ++*steps_kept; });
  };
  h.apply = [calls_kept](tm_ws_protocol_SEND&) { ++*calls_kept; };
  tm_ws_send_set_handlers(h);
  for (const char* word : {"backupdb", "apply"}) {
    calls = 0;
    auto peer = live("tm_send");
    ASSERT_TRUE(peer->wait_open());
    peer->send(framed(session_of("admin"), word, "sda1#"));
    ASSERT_TRUE(wait_until([&] { return calls == 1; })) << word;
    peer->send("more input");
    peer->send(framed(session_of("admin"), word, "sda1#"));
    frame f;
    EXPECT_FALSE(peer->next(f, 300));
    EXPECT_EQ(calls, 1) << word;
  }
  EXPECT_GT(steps, 5);
  tm_ws_send_set_handlers(tm_ws_send_handlers());
  const std::vector<std::string> expected = {"cmd:ver", "test:<conf a='1'/>", "conf:<conf b='2'/>"};
  EXPECT_EQ(seen, expected);
}

TEST_F(send_protocol, get_table_with_rights) {
  put(path_conf_back_xml(), "<back/>");
  put(path_pats_xml(), "<pats/>");
  put(path_pats_base_xml(), "<pats base/>");
  put(path_sys_cfg(), "S=1\n");
  put(conf_xml_dir() + "clients.json", "{\"c\": 1}");
  put(conf_xml_dir() + "cp.txt", "\xCF\xF0\xE8");  // CP1251
  put(path_tls_key(), "PRIVATE KEY");
  put(path_tls_cert(), "CERTIFICATE");
  put(inst.dir.path() + "outside.txt", "OUTSIDE");
  const std::string key_name = xqKIT::xq_path_part(path_tls_key(), xqKIT::ppNAME | xqKIT::ppEXT);
  const std::string cert_name = xqKIT::xq_path_part(path_tls_cert(), xqKIT::ppNAME | xqKIT::ppEXT);
  ASSERT_EQ(conf_xml_dir() + key_name, path_tls_key());
  const std::string users_cfg = read_file(path_users_cfg());
  const std::string all_cfg = read_file(path_all_cfg());
  ASSERT_FALSE(users_cfg.empty());
  struct row {
    std::string user, payload, answer;
  };
  const std::vector<row> rows = {
      {"op_x", "get#conf.xml#", counted("<conf/>")},
      {"op_x", "get#conf_back.xml#", counted("<back/>")},
      {"op_x", "get#pats.xml#", counted("<pats/>")},
      {"op_x", "get#pats_base.xml#", counted("<pats base/>")},
      {"op_x", "get#all.cfg#", counted(all_cfg)},
      {"op_x", "get#sys.cfg#", counted("S=1\n")},
      {"op_x", "get#users.xml#", counted(k_users_xml)},
      {"op_x", "get#CFG#clients.json#", counted("{\"c\": 1}")},
      // the offset field
      {"op_x", "get#CFG#clients.json#2#", counted("c\": 1}")},
      {"op_x", "get#sys.cfg#99#", counted("")},
      {"op_x", "get#sys.cfg#x#", counted("S=1\n")},
      // CP1251 is converted
      {"op_x", "get#CFG#cp.txt#", counted("\xD0\x9F\xD1\x80\xD0\xB8")},
      {"op_x", "get#CFG#" + cert_name + "#", counted("CERTIFICATE")},
      // reading a configuration file needs right 21
      {"oper", "get#conf.xml#", counted(k_no_right)},
      {"oper", "get#all.cfg#", counted(k_no_right)},
      {"oper", "get#users.xml#", counted(k_no_right)},
      {"oper", "get#pats_base.xml#", counted(k_no_right)},
      {"oper", "get#CFG#clients.json#", counted(k_no_right)},
      // the users' files through "CFG" need right 12
      {"op_x", "get#CFG#users.cfg#", counted(k_no_right)},
      {"op_x", "get#CFG#users.xml#", counted(k_no_right)},
      {"keeper", "get#CFG#users.cfg#", counted(users_cfg)},
      // the private key is never served, not even to admin
      {"admin", "get#CFG#" + key_name + "#", counted("ERR - not found " + key_name)},
      // names that leave the folder
      {"admin", "get#CFG#../outside.txt#", counted("ERR - not found ../outside.txt")},
      {"admin", "get#CFG#..#", counted("ERR - not found ..")},
      {"admin", "get#CFG#sub/x.txt#", counted("ERR - not found sub/x.txt")},
      {"admin", "get#CFG#missing.json#", counted("ERR - not found missing.json")},
      // a NUL byte ends the name for the file functions: the key behind a name that compares
      // as another file is not served
      {"admin", "get#CFG#" + key_name + std::string(1, '\0') + "#", counted("ERR - not found CFG")},
      {"admin", "get#CFG#" + key_name + std::string(1, '\0') + "x.txt#", counted("ERR - not found CFG")},
      {"admin", "get#CFG#", counted("ERR - not found CFG")},
  };
  for (const row& r : rows) EXPECT_EQ(answer(r.user, "send", r.payload), r.answer) << r.user << " " << r.payload;
}

TEST_F(send_protocol, get_of_deleted_files) {
  put(path_conf_back_xml(), "<back/>");
  ASSERT_EQ(std::remove(path_conf_xml().c_str()), 0);
  EXPECT_EQ(answer("admin", "send", "get#conf.xml#"), counted("<back/>"));
  // neither file: not found
  ASSERT_EQ(std::remove(path_conf_back_xml().c_str()), 0);
  EXPECT_EQ(answer("admin", "send", "get#conf.xml#"), counted("ERR - not found conf.xml"));
  // a missing users file is written with its default first
  ASSERT_EQ(std::remove(path_users_xml().c_str()), 0);
  EXPECT_EQ(answer("admin", "send", "get#users.xml#"), counted(tm_users_buff::default_users_xml()));
  EXPECT_EQ(read_file(path_users_xml()), tm_users_buff::default_users_xml());
}

TEST_F(send_protocol, post_table_with_rights_and_notifications) {
  using notes = std::vector<std::pair<std::string, std::string>>;
  put(path_tls_key(), "OLD KEY");
  put(path_sys_cfg(), "OLD SYS");
  const std::string sid_editor = session_of("editor");
  struct row {
    std::string user, payload, answer;
    std::string path;      // the file the post writes (empty: none)
    std::string content;   // what the file holds afterwards
    notes notified;
  };
  const std::string key_name = xqKIT::xq_path_part(path_tls_key(), xqKIT::ppNAME | xqKIT::ppEXT);
  const std::string cert_name = xqKIT::xq_path_part(path_tls_cert(), xqKIT::ppNAME | xqKIT::ppEXT);
  const std::vector<row> rows = {
      {"editor", "post#pats.xml#<p/>", counted("OK"), path_pats_xml(), "<p/>", {}},
      {"oper", "post#pats.xml#<q/>", counted(k_no_right), path_pats_xml(), "<p/>", {}},
      {"editor", "post#all.cfg#A=1", counted(k_no_right), "", "", {}},
      {"editor", "post#sys.cfg#S=2", counted(k_no_right), path_sys_cfg(), "OLD SYS", {}},
      {"keeper", "post#sys.cfg#S=2", counted("OK"), path_sys_cfg(), "S=2", {}},
      {"editor", "post#scheme#sub/plan#<s/>", counted("OK"), path_scheme_dir() + "sub/plan.xml", "<s/>",
       {{"(SCH)", "sub/plan"}}},
      {"oper", "post#scheme#p2#<s/>", counted(k_no_right), path_scheme_dir() + "p2.xml", "", {}},
      {"editor", "post#scheme#../p3#<s/>", counted("ERR"), inst.dir.path() + "cfg/p3.xml", "", {}},
      {"editor", "post#scheme#noend", counted("ERR"), "", "", {}},
      {"editor", "post#maps#m1#MAP", counted("OK"), path_maps_dir() + "m1.map", "MAP", {{"(MAP)", "m1"}}},
      {"editor", "post#CFG#clients.json#{}", counted("OK"), conf_xml_dir() + "clients.json", "{}",
       {{"(CFG)", "clients.json"}}},
      // a server file through "CFG" needs its own right
      {"editor", "post#CFG#all.cfg#A=1", counted(k_no_right), "", "", {}},
      {"editor", "post#CFG#sys.cfg#S=3", counted(k_no_right), path_sys_cfg(), "S=2", {}},
      {"editor", "post#CFG#conf.xml#<c/>", counted(k_no_right), path_conf_xml(), "<conf/>", {}},
      {"editor", "post#CFG#conf_back.xml#<c/>", counted(k_no_right), path_conf_back_xml(), "", {}},
      {"editor", "post#CFG#users.cfg#x=1", counted(k_no_right), "", "", {}},
      {"editor", "post#CFG#" + key_name + "#NEW KEY", counted(k_no_right), path_tls_key(), "OLD KEY", {}},
      {"editor", "post#CFG#" + cert_name + "#CERT", counted(k_no_right), path_tls_cert(), "", {}},
      {"keeper", "post#CFG#" + key_name + "#NEW KEY", counted("OK"), path_tls_key(), "NEW KEY",
       {{"(CFG)", key_name}}},
      {"keeper", "post#CFG#conf.xml#<c/>", counted("OK"), path_conf_xml(), "<c/>", {{"(CFG)", "conf.xml"}}},
      {"keeper", "post#CFG#sys.cfg#S=4", counted("OK"), path_sys_cfg(), "S=4", {{"(CFG)", "sys.cfg"}}},
      {"editor", "post#CFG#a/b.json#{}", counted("ERR"), conf_xml_dir() + "a/b.json", "", {}},
      {"editor", "post#CFG#..#{}", counted("ERR"), "", "", {}},
      {"editor", "post#CFG#x.json", counted("ERR"), conf_xml_dir() + "x.json", "", {}},
      {"editor", "post#luauser#mine#print(1)", counted(k_no_right), path_luauser_script("mine"), "", {}},
      {"admin", "post#luauser#mine#print(1)", counted("OK"), path_luauser_script("mine"), "print(1)", {}},
      {"admin", "post#luauser#tmsys#x", counted("ERR - 'tms' scripts read only"), path_luauser_script("tmsys"),
       "", {}},
      {"admin", "post#luauser#../../bin/evil#x", counted("ERR"), "", "", {}},
      {"editor", "post#users.xml#<MAIN/>", counted(k_no_right), path_users_xml(), k_users_xml, {}},
      // a NUL byte would let right 9 write the users file as "another" name of the folder
      {"editor", "post#CFG#users.xml" + std::string(1, '\0') + "#<MAIN/>", counted("ERR"), path_users_xml(),
       k_users_xml, {}},
      {"editor", "post#CFG#users.xml" + std::string(1, '\0') + ".json#<MAIN/>", counted("ERR"),
       path_users_xml(), k_users_xml, {}},
      {"editor", "post#scheme#p4" + std::string(1, '\0') + "#<s/>", counted("ERR"), path_scheme_dir() + "p4.xml",
       "", {}},
      {"admin", "post#other#", counted("ERR - not found other"), "", "", {}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(answer(r.user, "send", r.payload), r.answer) << r.user << " " << r.payload;
    if (!r.path.empty()) {
      EXPECT_EQ(read_file(r.path), r.content) << r.payload;
    }
    EXPECT_EQ(notifications(), r.notified) << r.payload;
  }
  // "local" writes the file the same session fetches
  EXPECT_EQ(ws_client("tm_send", {framed(sid_editor, "send", "post#local#LOCAL DATA")}).frames.at(0).text,
            counted("OK"));
  EXPECT_EQ(read_file(path_local_dir() + sid_editor), "LOCAL DATA");
  // bytes behind the announced payload are not part of the content
  const std::string sid = session_of("editor");
  const std::string payload = "post#pats.xml#<cut/>";
  const ws_result r =
      ws_client("tm_send", {sid + "*send$" + std::to_string(payload.size()) + "#" + payload + "TRAILING"});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(read_file(path_pats_xml()), "<cut/>");
}

TEST_F(send_protocol, users_post_notifies_the_changed_users_and_ends_their_sessions) {
  tm_users_buff& users = tm_users_buff::instance();
  ASSERT_EQ(users.load(false), 1);  // the state the next reload compares with
  ASSERT_EQ(users.set_password("a", client_hash("new_a", "a")), 1);
  const std::string sid_a = session_of("a");
  const std::string sid_b = session_of("b");
  EXPECT_EQ(answer("admin", "send", std::string("post#users.xml#") + k_users_xml), counted("OK"));
  const std::vector<std::pair<std::string, std::string>> expected = {{"(USR)", "a"}};
  EXPECT_EQ(notifications(), expected);
  EXPECT_EQ(tm_ws_sessions::instance().is_open(sid_a), 0);
  EXPECT_EQ(tm_ws_sessions::instance().is_open(sid_b), 1);
  // nothing changed: no notification
  EXPECT_EQ(answer("admin", "send", std::string("post#users.xml#") + k_users_xml), counted("OK"));
  EXPECT_TRUE(notifications().empty());
  // the users file through "CFG" reloads the store too: user b's rights go at once
  std::string without_b = k_users_xml;
  without_b.erase(without_b.find("<user a=\"1\" n=\"b\""), std::string("<user a=\"1\" n=\"b\" g=\"clients\"></user>\r\n").size());
  EXPECT_EQ(answer("keeper", "send", "post#CFG#users.xml#" + without_b), counted("OK"));
  const std::vector<std::pair<std::string, std::string>> expected_b = {{"(CFG)", "users.xml"}, {"(USR)", "b"}};
  EXPECT_EQ(notifications(), expected_b);
  EXPECT_EQ(tm_ws_sessions::instance().is_open(sid_b), 0);
  EXPECT_EQ(users.user_names().count("b"), 0u);
}

TEST_F(send_protocol, upload_ok_end_and_limits) {
  const std::string sid = session_of("uploader");
  const std::string body = "0123456789abcdefghij";  // 20 bytes
  const std::string name = "up.bin";
  const std::string head = sid + "*file$" + std::to_string(name.size() + 1 + body.size()) + "#" + name + "#";
  // the bytes behind the name in the first message are the file's first bytes; a last message
  // with more than announced writes only what was announced
  const ws_result r = ws_client("tm_send", {head + body.substr(0, 5), body.substr(5, 10), body.substr(15) + "EXTRA"});
  ASSERT_EQ(r.frames.size(), 2u) << r.raw;
  EXPECT_EQ(r.frames[0].text, "OK");
  EXPECT_EQ(r.frames[1].text, "END");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(read_file(path_temp_dir() + name), body);

  // a second upload of that name replaces the file
  const ws_result again = ws_client("tm_send", {sid + "*file$9#" + name + "#", "xy"});
  ASSERT_EQ(again.frames.size(), 2u) << again.raw;
  EXPECT_EQ(read_file(path_temp_dir() + name), "xy");

  // larger than the temporary folder's free space less 1 MiB (by far, so that other writers of
  // the disk cannot change the outcome)
  uint64_t free_bytes = 0;
  ASSERT_EQ(xqKIT::xq_disk_free(path_temp_dir(), free_bytes), 1);
  const uint64_t too_big = free_bytes + (uint64_t{1} << 30);
  const ws_result big = ws_client(
      "tm_send", {sid + "*file$" + std::to_string(too_big + 8) + "#big.bin#"});
  ASSERT_EQ(big.frames.size(), 1u) << big.raw;
  EXPECT_EQ(big.frames[0].text, "ERR");
  EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + "big.bin"));

  struct row {
    std::string user, file, answer;
  };
  const std::vector<row> rows = {
      {"oper", "u.bin", counted(k_no_right)},
      {"uploader", "../u.bin", "ERR"},
      {"uploader", "sub/u.bin", "ERR"},
      {"uploader", "..", "ERR"},
      {"uploader", "", "ERR"},
      {"uploader", std::string("u.bin\0x", 7), "ERR"},
  };
  for (const row& x : rows) {
    const ws_result w = ws_client("tm_send", {session_of(x.user) + "*file$100#" + x.file + "#"});
    ASSERT_EQ(w.frames.size(), 1u) << x.file << w.raw;
    EXPECT_EQ(w.frames[0].text, x.answer) << x.file;
    EXPECT_TRUE(w.closed);
  }
  EXPECT_FALSE(xqKIT::xq_file_exists(inst.dir.path() + "tmp/u.bin"));
}

// A broken upload leaves nothing under the final name: the bytes go into "<name>.part" until
// the last has come, and the part file goes with the connection.
TEST_F(send_protocol, an_upload_closed_midway_leaves_no_file) {
  const std::string sid = session_of("uploader");
  const std::string path = path_temp_dir() + "half.bin";
  put(path_temp_dir() + "kept.bin", "KEPT");
  struct row {
    std::string name;
    bool earlier;  // a complete file of that name exists already
  };
  for (const row& r : std::vector<row>{{"half.bin", false}, {"kept.bin", true}}) {
    SCOPED_TRACE(r.name);
    const std::string final_path = path_temp_dir() + r.name;
    auto peer = live("tm_send");
    ASSERT_TRUE(peer->wait_open());
    peer->send(sid + "*file$" + std::to_string(r.name.size() + 1 + 1000) + "#" + r.name + "#" + std::string(300, 'a'));
    frame f;
    ASSERT_TRUE(peer->next(f)) << web_log();
    EXPECT_EQ(f.text, "OK");
    peer->send(std::string(200, 'b'));
    ASSERT_TRUE(wait_until([&] { return xqKIT::xq_file_size(final_path + ".part") == 500; }));
    EXPECT_EQ(read_file(final_path), r.earlier ? "KEPT" : "");
    peer->close_connection();
    ASSERT_TRUE(wait_until([&] { return connections("tm_send").empty(); }));
    EXPECT_FALSE(xqKIT::xq_file_exists(final_path + ".part"));
    EXPECT_EQ(xqKIT::xq_file_exists(final_path), r.earlier);
    if (r.earlier) {
      EXPECT_EQ(read_file(final_path), "KEPT");
    }
  }
  EXPECT_FALSE(xqKIT::xq_file_exists(path));
}

TEST_F(send_protocol, an_upload_that_cannot_be_written_answers_with_the_reason) {
  const std::string sid = session_of("uploader");
  // the part file cannot be created: a folder stands in its place
  ASSERT_TRUE(xqKIT::xq_dir_force(path_temp_dir() + "blocked.bin.part"));
  errno = EISDIR;
  const std::string reason = xqKIT::xq_errno_text();
  const ws_result r = ws_client("tm_send", {sid + "*file$20#blocked.bin#123456789"});
  ASSERT_EQ(r.frames.size(), 1u) << r.raw;
  EXPECT_EQ(r.frames[0].text, "ERR - error write file" + reason);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + "blocked.bin"));
  EXPECT_TRUE(xqKIT::xq_dir_exists(path_temp_dir() + "blocked.bin.part"));
}

// A post replaces the file whole (a crash cannot leave it empty) and keeps its permissions: an
// owner-only key stays owner-only; no temporary file is left beside it.
TEST_F(send_protocol, a_post_keeps_the_mode_and_leaves_no_temporary_file) {
  put(path_tls_key(), "OLD KEY");
  ASSERT_EQ(::chmod(path_tls_key().c_str(), 0600), 0);
  // a second name of the old file: a file rewritten in place would change under it too, one
  // replaced whole leaves it the old content
  const std::string second_name = inst.dir.path() + "key.link";
  ASSERT_EQ(::link(path_tls_key().c_str(), second_name.c_str()), 0);
  const std::string key_name = xqKIT::xq_path_part(path_tls_key(), xqKIT::ppNAME | xqKIT::ppEXT);
  EXPECT_EQ(answer("keeper", "send", "post#CFG#" + key_name + "#NEW KEY"), counted("OK"));
  EXPECT_EQ(read_file(path_tls_key()), "NEW KEY");
  EXPECT_EQ(read_file(second_name), "OLD KEY");
  struct stat st;
  ASSERT_EQ(::stat(path_tls_key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // a new file: 0644
  EXPECT_EQ(answer("editor", "send", "post#CFG#fresh.json#{}"), counted("OK"));
  ASSERT_EQ(::stat((conf_xml_dir() + "fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> left;
  ASSERT_TRUE(tm_test::list_dir(conf_xml_dir(), left));
  for (const std::string& n : left) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// ---- Live logs ---------------------------------------------------------------------------------
class send_live_log : public send_protocol {
protected:
  // Frames until none comes for quiet_ms (or the connection closed).
  static std::string gather(ws_live_peer& peer, int quiet_ms, size_t* frames = nullptr) {
    std::string all;
    frame f;
    size_t n = 0;
    while (peer.next(f, quiet_ms)) {
      all += f.text;
      ++n;
    }
    if (frames) *frames = n;
    return all;
  }
  std::unique_ptr<ws_live_peer> view(const std::string& user, const std::string& log_request) {
    auto peer = live("tm_send");
    EXPECT_TRUE(peer->wait_open());
    peer->send(framed(session_of(user), "log", log_request));
    return peer;
  }
};

TEST_F(send_live_log, tail_cleaned_then_live_lines_then_closed_with_the_log) {
  const std::string path = path_logs_dir(false) + "probe.log";
  // "я" is cut after its first byte; CP1251 "Привет" and a NUL follow
  const std::string head = "\nold line \xD1\x8F";
  const std::string rest = "\xD1\x8F tail\nsecond \xCF\xF0\xE8\xE2\xE5\xF2" + std::string(1, '\0') + "!\nthird";
  put(path, head + rest);
  const size_t count = rest.size() + 1;  // the tail begins with the second byte of "я"
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(path, 1000000, 0));
  auto peer = view("op_x", "probe.log=" + std::to_string(count));
  EXPECT_EQ(gather(*peer, 500),
            "\nsecond \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82#!\nthird");
  log.mes("live one");
  frame f;
  ASSERT_TRUE(peer->next(f));
  EXPECT_TRUE(has(f.text, " | MES | live one")) << f.text;
  EXPECT_EQ(f.text[0], '\n');
  log.err("live two");
  ASSERT_TRUE(peer->next(f));
  EXPECT_TRUE(has(f.text, " | ERR | live two")) << f.text;
  log.close();
  EXPECT_TRUE(peer->wait_closed());
}

TEST_F(send_live_log, a_tail_asked_too_long_sends_at_most_1024000_bytes) {
  const std::string path = path_logs_dir(false) + "long.log";
  std::string text;
  for (int i = 0; text.size() < 1500000; ++i) text += "\nline " + std::to_string(i) + " ...............................";
  put(path, text);
  auto peer = view("admin", "long.log=2000000");
  size_t frames = 0;
  const std::string got = gather(*peer, 1500, &frames);
  EXPECT_LE(got.size(), 1024000u);
  EXPECT_EQ(got, tm_send_clean_log_tail(text.substr(text.size() - 1024000)));
  EXPECT_GT(frames, 1u);
  EXPECT_FALSE(peer->closed());
}

TEST_F(send_live_log, the_newer_of_the_two_folders_and_refusals) {
  const std::string kept = path_logs_dir(false) + "two.log";
  const std::string temporary = path_logs_dir(true) + "two.log";
  put(kept, "x\nKEPT");
  put(temporary, "x\nVOLATILE");
  auto set_time = [](const std::string& p, time_t t) {
    struct utimbuf u = {t, t};
    ASSERT_EQ(utime(p.c_str(), &u), 0);
  };
  struct row {
    time_t kept_time, temporary_time;
    std::string shown;
  };
  const std::vector<row> rows = {
      {1000000, 2000000, "x\nVOLATILE"},
      {2000000, 1000000, "x\nKEPT"},
      {1500000, 1500000, "x\nKEPT"},
  };
  for (const row& r : rows) {
    set_time(kept, r.kept_time);
    set_time(temporary, r.temporary_time);
    auto peer = view("op_x", "two.log=100");
    EXPECT_EQ(gather(*peer, 500), r.shown) << r.kept_time << " " << r.temporary_time;
  }
  // only in the volatile folder
  put(path_logs_dir(true) + "vol_only.log", "a\nONLY");
  {
    auto peer = view("op_x", "vol_only.log=100");
    EXPECT_EQ(gather(*peer, 500), "a\nONLY");
  }
  // no right, no such log, names that leave the folder, a count that is no number
  struct refusal {
    std::string user, request, answer;
  };
  put(inst.dir.path() + "secret.log", "a\nSECRET");
  const std::vector<refusal> refusals = {
      {"oper", "two.log=100", counted(k_no_right)},
      {"op_x", "none.log=100", ""},
      {"op_x", "../../secret.log=100", ""},
      {"op_x", "../logs/two.log=100", ""},
      {"op_x", "two.log=-5", ""},
      {"op_x", "two.log=", ""},
      {"op_x", "two.log", ""},
      {"op_x", "two.log=99999999999999999999999", ""},
  };
  for (const refusal& r : refusals) {
    auto peer = view(r.user, r.request);
    EXPECT_TRUE(peer->wait_closed()) << r.request;
    frame f;
    std::string got;
    while (peer->next(f, 100)) got += f.text;
    EXPECT_EQ(got, r.answer) << r.request;
  }
}

// The lock rule: a view's line runs under the log's lock. Twenty connections view the web log
// itself while they open and close, so that every connection's start and stop is written to
// the log they view, and the server writes its long-output lines while it sends their tails.
TEST_F(send_live_log, twenty_views_of_the_web_log_while_connections_come_and_go) {
  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    for (int i = 0; i < 1800 && !done; ++i) tm_test::pause_ms(100);
    if (!done) {
      std::fprintf(stderr, "deadlock: the views of the web log did not end within 180 s\n");
      std::_Exit(3);
    }
  });
  // a web log long enough that every tail goes out in several pieces
  for (int i = 0; i < 300; ++i) ws->log().mes("filler line " + std::to_string(i) + std::string(60, '.'));
  const std::string web_log_name = xqKIT::xq_path_part(path_log_file("tm_web", false), xqKIT::ppNAME | xqKIT::ppEXT);
  std::vector<std::unique_ptr<ws_live_peer>> previous;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<ws_live_peer>> batch;
    for (int i = 0; i < 20; ++i) batch.push_back(view("op_x", web_log_name + "=100000"));
    // The last batch closes while this one starts; what it received is read first, so that its
    // clients end at once.
    for (auto& p : previous) gather(*p, 100);
    for (auto& p : previous) p->close_connection();  // all close at once
    previous.clear();
    for (auto& p : batch) {
      frame f;
      EXPECT_TRUE(p->next(f)) << "round " << round;
    }
    previous = std::move(batch);
  }
  // the last batch still gets live lines
  ws->log().mes("after the rounds");
  for (auto& p : previous) {
    bool seen = false;
    frame f;
    while (!seen && p->next(f, 5000)) seen = has(f.text, "after the rounds");
    EXPECT_TRUE(seen);
  }
  for (auto& p : previous) p->close_connection();
  previous.clear();
  done = true;
  watchdog.join();
}

// ---- One connection, round by round --------------------------------------------------------------
class send_connection : public ::testing::Test {
protected:
  tm_test::installation inst;
  xqKIT::xq_log web_log;
  std::unique_ptr<tm_ws_base_SEND> base;
  tm_ws_protocol_SEND* c = nullptr;
  std::string sid;

  void SetUp() override {
    ASSERT_TRUE(web_log.open(inst.dir.file("web.log"), 1000000, 0));
    xqKIT::xq_file_write_str(path_users_xml(), k_users_xml, false);
    ASSERT_EQ(tm_users_buff::instance().load(false), 1);
    base.reset(new tm_ws_base_SEND(nullptr, "tm_send", &web_log, nullptr));
    c = static_cast<tm_ws_protocol_SEND*>(base->add_connection("tm_send:test:1 :"));
    ASSERT_NE(c, nullptr);
    sid = tm_ws_sessions::instance().open("admin", "h", "test");
  }
  void TearDown() override {
    if (c) base->remove_connection(c);
    base.reset();
    web_log.close();
  }
  void feed(const std::string& bytes) {
    c->received(bytes.data(), bytes.size());
    c->run();
  }
  std::string output() {
    xqKIT::xq_mutex_guard g(c->mutex);
    return c->output.text;
  }
  int status() {
    xqKIT::xq_mutex_guard g(c->mutex);
    return c->status;
  }
  // What the writeable event would do: take the output.
  std::string sent() {
    xqKIT::xq_mutex_guard g(c->mutex);
    std::string out = c->output.text;
    c->output.clear();
    return out;
  }
};

TEST_F(send_connection, a_live_view_that_falls_behind_closes_at_once) {
  const std::string path = path_logs_dir(false) + "fast.log";
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(path, 100000000, 0));
  log.mes("first");
  feed(framed(sid, "log", "fast.log=100"));
  EXPECT_TRUE(c->viewing());
  EXPECT_TRUE(has(sent(), " | MES | first"));
  c->run();
  // lines come while nobody takes the output
  const std::string piece(1000, 'x');
  for (int round = 0; round < 9; ++round) {
    for (int i = 0; i < 100; ++i) log.mes(piece);
    c->run();
  }
  EXPECT_EQ(status(), 0);
  EXPECT_GT(output().size(), 900000u);
  for (int i = 0; i < 150; ++i) log.mes(piece);
  c->run();
  EXPECT_EQ(status(), -2);
  log.close();
}

TEST_F(send_connection, a_view_counts_characters_and_ends_when_its_log_closes) {
  const std::string path = path_logs_dir(false) + "wide.log";
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(path, 100000000, 0));
  feed(framed(sid, "log", "wide.log=100"));
  ASSERT_TRUE(c->viewing());
  std::string ya_run;
  for (int i = 0; i < 1000; ++i) ya_run += "\xD1\x8F";
  for (int round = 0; round < 9; ++round) {  // 1.8 MB, about 930000 characters
    for (int i = 0; i < 100; ++i) log.mes(ya_run);
    c->run();
  }
  EXPECT_EQ(status(), 0);
  EXPECT_GT(output().size(), 1024000u);
  sent();
  log.close();
  EXPECT_FALSE(c->viewing());
  c->run();
  EXPECT_EQ(status(), -1);
  // the destructor does not detach from a log that is gone
  base->remove_connection(c);
  c = nullptr;
}

TEST_F(send_connection, the_view_detaches_when_the_connection_goes) {
  const std::string path = path_logs_dir(true) + "kept.log";
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(path, 1000000, 0));
  feed(framed(sid, "log", "kept.log=100"));
  ASSERT_TRUE(c->viewing());
  base->remove_connection(c);
  c = nullptr;
  log.mes("nobody views this");  // would reach a deleted viewer
  log.close();
}

TEST_F(send_connection, backup_progress_lines) {
  feed(sid + "*");
  c->set_progress_counter(1, 2);
  c->progress(50, 100);
  c->progress(0, 100);
  c->set_progress_counter(0, 0);
  c->progress(0, 100);  // no count: nothing to show
  c->set_progress_counter(1, 2);
  c->progress(0, 0);  // an empty file has no pages: nothing to divide by
  // more than 255 files: half of 300 done is 50, not a wrapped count
  c->set_progress_counter(150, 300);
  c->progress(100, 100);
  c->set_progress_counter(256, 256);
  c->progress(0, 10);
  EXPECT_EQ(output(), "%%%75#%%%100#%%%50#%%%100#");
}

// A live log asked for its whole tail while it is busy: the tail fills the output up to the
// largest tail, and the live lines behind it have a bound of their own.
TEST_F(send_connection, a_full_tail_of_a_busy_log_is_followed_by_its_live_lines) {
  const std::string path = path_logs_dir(false) + "busy.log";
  std::string text;
  for (int i = 0; text.size() < 1500000; ++i) text += "\nold line " + std::to_string(i) + " ......................";
  ASSERT_EQ(xqKIT::xq_file_write_str(path, text, false), 1);
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(path, 100000000, 0));
  feed(framed(sid, "log", "busy.log=2000000"));
  ASSERT_TRUE(c->viewing());
  const std::string tail = output();
  EXPECT_GE(tail.size(), 1023900u);
  EXPECT_LE(tail.size(), 1024000u);
  // lines logged before the client read anything
  for (int i = 0; i < 20; ++i) {
    log.mes("live " + std::to_string(i));
    c->run();
  }
  EXPECT_EQ(status(), 0);
  std::string got = sent();
  EXPECT_EQ(got.compare(0, tail.size(), tail), 0);
  EXPECT_TRUE(has(got, " | MES | live 19")) << got.substr(got.size() - 200);
  // once the tail has gone the live lines alone are bound: a reader that falls behind goes
  c->run();
  const std::string piece(1000, 'y');
  for (int i = 0; i < 900; ++i) log.mes(piece);
  c->run();
  EXPECT_EQ(status(), 0);
  for (int i = 0; i < 200; ++i) log.mes(piece);
  c->run();
  EXPECT_EQ(status(), -2);
  log.close();
}

TEST_F(send_connection, upload_end_goes_alone_and_nothing_beyond_the_length_is_written) {
  const std::string sid_up = tm_ws_sessions::instance().open("uploader", "h", "test");
  feed(framed(sid_up, "file", "f.bin#abcdefgh").substr(0, sid_up.size() + 9 + 6));  // up to "f.bin#"
  EXPECT_EQ(output(), "OK");
  feed("abcdefghXYZ");
  // all bytes are there, but "END" waits until "OK" has gone
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(output(), "OK");
  EXPECT_EQ(sent(), "OK");
  c->run();
  EXPECT_EQ(output(), "END");
  EXPECT_EQ(status(), -1);
  EXPECT_EQ(read_file(path_temp_dir() + "f.bin"), "abcdefgh");
}

}  // namespace

namespace {

// What the server thread does in a writeable event (it holds the connection's mutex and writes
// the web log) while another thread writes the log this connection views: neither may wait for
// the other.
TEST_F(send_connection, a_view_never_waits_for_the_connection_mutex) {
  const std::string path = path_logs_dir(false) + "both.log";
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(path, 1000000, 0));
  feed(framed(sid, "log", "both.log=100"));
  ASSERT_TRUE(c->viewing());
  std::atomic<int> stage{0};
  std::thread watchdog([&stage] {
    for (int i = 0; i < 300 && stage < 3; ++i) tm_test::pause_ms(100);
    if (stage < 3) {
      std::fprintf(stderr, "deadlock: a log writer and the connection mutex wait for each other\n");
      std::_Exit(3);
    }
  });
  std::thread writer;
  {
    xqKIT::xq_mutex_guard g(c->mutex);
    writer = std::thread([&] {
      stage = 1;
      log.mes("from the other thread");  // the view's line runs in here, under the log's lock
      stage = 2;
    });
    while (stage < 1) tm_test::pause_ms(1);
    tm_test::pause_ms(100);
    log.mes("from the mutex holder");
  }
  writer.join();
  stage = 3;
  watchdog.join();
  c->run();
  const std::string out = output();
  EXPECT_TRUE(has(out, "from the other thread"));
  EXPECT_TRUE(has(out, "from the mutex holder"));
  log.close();
}

}  // namespace

namespace {

// A file of 4 MiB in pieces of 256 KiB, each sent when the one before has been written (the
// server closes a connection that has more than 1 MiB waiting unread).
TEST_F(send_protocol, a_large_upload_arrives_whole) {
  const std::string sid = session_of("uploader");
  std::string body;
  for (int i = 0; body.size() < 4 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  const std::string path = path_temp_dir() + "big.up";
  auto peer = live("tm_send");
  ASSERT_TRUE(peer->wait_open());
  peer->send(sid + "*file$" + std::to_string(7 + body.size()) + "#big.up#");
  frame f;
  ASSERT_TRUE(peer->next(f));
  EXPECT_EQ(f.text, "OK");
  // sent at once, far faster than the worker writes: the server holds the socket back
  // (flow control) instead of closing at its input cap
  const size_t piece = 512 * 1024;
  for (size_t at = 0; at < body.size(); at += piece) peer->send(body.substr(at, piece));
  ASSERT_TRUE(peer->next(f, 60000));
  EXPECT_EQ(f.text, "END");
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(read_file(path) == body);
}

}  // namespace
