// The live data sub-protocol on loopback with a live python websocket client, over a signal
// buffer with a few signals (a measurement with precision 0 and one with 2, a discrete signal
// with a status class, a command signal): the greeting, replies only after "OK" and at least
// the time every second, the value texts and descriptions, the newest value of a name while the
// client waits, replies of about 3500 characters continuing where the last one stopped, "VRs",
// the rights of "set" (read back from the engine's input queue while the engine stands still),
// the user of a command in the events archive, acknowledgements, notifications, and objects
// that arrive in two messages. A display text object linked to a signal shows what a
// configurator connection gets and a client connection does not; a connection driven by hand
// shows that no reply is built while the output still holds one.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archives/tm_archive_factory.h"
#include "archives/tm_dbts.h"
#include "core/tm_registry.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_sig.h"
#include "signals/tm_watch.h"
#include "testkit/test_tools.h"
#include "web/tests/ws_fixture.h"
#include "web/tm_ws_data.h"

namespace {

using namespace tm_web_test;
using xqKIT::dt_frm;
using xqKIT::xq_time_ms;

// A module name, so that the greeting has one to list.
const protocol_name_registration k_test_module("dataprobe");

// The items of a reply (a JSON array of arrays), each as its text.
std::vector<std::string> items_of(const std::string& reply) {
  std::vector<std::string> out;
  if (reply.size() < 2 || reply.front() != '[') return out;
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 1; i + 1 < reply.size(); ++i) {
    const char c = reply[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) out.push_back(reply.substr(start, i - start + 1));
    }
  }
  return out;
}

// The first element of an item, with its quotes: "\"M0\"".
std::string head_of(const std::string& item) {
  const size_t end = item.find(',');
  return item.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// Items with that head.
std::vector<std::string> with_head(const std::vector<std::string>& items, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& i : items)
    if (head_of(i) == "\"" + name + "\"") out.push_back(i);
  return out;
}

class data_protocol : public web_server {
protected:
  std::string unit_kpa = "кПа";
  std::string unit_c = "°C\t\"";
  tm_sig_class cls;
  tm_sig_class unused_cls;  // registered, used by no signal: still in the greeting
  tm_archive_factory factory;
  // The signals outlive the buffer.
  std::map<std::string, std::unique_ptr<tm_auto_sig>> sigs;
  tm_dig text_object;  // "T1", linked to M2
  std::unique_ptr<tm_buff> buff;

  void SetUp() override {
    web_server::SetUp();
    // Users with one right each beside those of the kit.
    xqKIT::xq_file_write_str(
        path_users_xml(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
        "<user a=\"1\" n=\"admin\"></user>\r\n"
        "<user a=\"1\" n=\"viewer\" g=\"none\"></user>\r\n"
        "<user a=\"1\" n=\"set2\" g=\"g2\"></user>\r\n"
        "<user a=\"1\" n=\"sub3\" g=\"g3\"></user>\r\n"
        "<user a=\"1\" n=\"cmd4\" g=\"g4\"></user>\r\n"
        "<user a=\"1\" n=\"ack6\" g=\"g6\"></user>\r\n"
        "<group n=\"admin\"></group>\r\n<group n=\"none\" r=\"1\"></group>\r\n"
        "<group n=\"g2\" r=\"2\"></group>\r\n<group n=\"g3\" r=\"3\"></group>\r\n"
        "<group n=\"g4\" r=\"4\"></group>\r\n<group n=\"g6\" r=\"6\"></group>\r\n</MAIN>",
        false);
    tm_users_buff::instance().load(false);
    cls.id = "cl1";
    cls.tp = "t1";
    cls.v0 = "off";
    cls.v1 = "on \"x\"";
    cls.pars = "{\"p\":1}";
    unused_cls.id = "cl0";
    unused_cls.tp = "t0";
  }
  void TearDown() override {
    web_server::TearDown();
    if (buff) buff->stop();
    buff.reset();
  }

  tm_auto_sig* add(const std::string& ident, uint8_t type, int8_t precision,
                   const std::string& descr, bool archived = false) {
    auto s = std::make_unique<tm_auto_sig>(ident, descr, type, nullptr, archived, 0, nullptr);
    s->sigpr = precision;
    tm_auto_sig* p = s.get();
    buff->add_signal(p);
    sigs[ident] = std::move(s);
    return p;
  }
  tm_auto_sig* sig(const std::string& ident) { return sigs.at(ident).get(); }

  // The buffer with its signals (and wide signals W000.. when asked), the engine running
  // when asked (with the archives when asked), and the server over it.
  void start_server(bool engine, bool archives = false, int wide = 0) {
    tm_buff_links links;
    if (archives) {
      xqKIT::xq_dir_force(path_db_root());
      links.archives = &factory;
    }
    buff.reset(new tm_buff(nullptr, false, false, links));
    add("M0", 2, 0, "Давление")->unit_text = &unit_kpa;
    add("M2", 2, 2, "Temp \"in\"\r\n")->unit_text = &unit_c;
    tm_auto_sig* d = add("D", 0, 0, "Switch", true);
    d->set_sclass(&cls);
    buff->register_class(cls.id, &cls);
    buff->register_class(unused_cls.id, &unused_cls);
    add("C", 0, 0, "Command", true)->sigcmd = 1;
    for (int i = 0; i < wide; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "W%03d", i);
      add(name, 0, 0, std::string(60, 'x') + std::to_string(i));
    }
    text_object.ident = "T1";
    text_object.sig = sig("M2");
    ASSERT_EQ(buff->add_dig_item(&text_object), 1);
    buff->add_client_json("{\"a\":1}");
    buff->close_client_json();
    if (engine) buff->start(0);
    settings(0);
    ws.reset(new tm_ws(buff.get(), &group, nullptr));
    ws->start();
    ASSERT_TRUE(listening());
  }

  // A data connection of the user past its greeting (empty greeting: it failed).
  std::unique_ptr<ws_live_peer> open(const std::string& user, bool client, std::string* greeting = nullptr) {
    std::unique_ptr<ws_live_peer> p = live("tm_data");
    if (!p->wait_open()) return nullptr;
    p->send(session_of(user) + "*" + (client ? "client" : "") + "#");
    frame f;
    if (!p->next(f)) return nullptr;
    if (greeting) *greeting = f.text;
    return p;
  }
  // Sends text (with an "OK" behind it) and gives the next reply.
  std::string ask(ws_live_peer& p, const std::string& text = std::string()) {
    p.send(text + "{\"OK\":1}");
    frame f;
    if (!p.next(f)) return std::string();
    return f.text;
  }
  void put(const std::string& ident, double v, uint32_t status = 0) {
    tm_upd_list l;
    push_update(l, sig(ident), muDS{v, status, 0, xq_time_ms()});
    buff->put_values(l);
  }
  muDS current(const std::string& ident) {
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    return sig(ident)->current;
  }
  muDS published(const std::string& ident) {
    tm_lock_guard g(buff->published_mutex(), tm_lock::published);
    return sig(ident)->published;
  }
  void put_text_object(double v) {
    tm_dig_list l;
    l.push_back(tm_dig_update{&text_object, muDS{v, 0, 0, xq_time_ms()}});
    buff->put_dig_values(l);
  }
  bool text_object_delivered(double v) {
    const bool seen = wait_until([&] {
      tm_lock_guard g(buff->state_publish_mutex(), tm_lock::state_publish);
      return text_object.published.value == v;
    });
    tm_test::pause_ms(200);
    return seen;
  }
  // The value has gone through the engine and on to the watchers.
  bool delivered(const std::string& ident, double v) {
    const bool seen = wait_until([&] { return published(ident).value == v; });
    tm_test::pause_ms(200);  // the watchers get it right after the published record
    return seen;
  }
  // Replies (after "OK") until one holds an item of that name; all items seen on the way.
  std::vector<std::string> ask_until(ws_live_peer& p, const std::string& name, int rounds = 20) {
    std::vector<std::string> seen;
    for (int i = 0; i < rounds; ++i) {
      const std::vector<std::string> items = items_of(ask(p));
      seen.insert(seen.end(), items.begin(), items.end());
      if (!with_head(items, name).empty()) break;
    }
    return seen;
  }
};

// ---- Greeting --------------------------------------------------------------------------------

TEST_F(data_protocol, greeting_members_in_order) {
  ASSERT_EQ(xqKIT::xq_file_write_str(xqKIT::xq_exe_path(), "program", false), 1);
  struct utimbuf times = {1700000000, 1700000000};
  ASSERT_EQ(utime(xqKIT::xq_exe_path().c_str(), &times), 0);
  start_server(false);
  for (const bool client : {false, true}) {
    std::string g;
    auto p = open("admin", client, &g);
    ASSERT_TRUE(p);
    EXPECT_TRUE(valid_json(g)) << g;
    const std::string expected_start =
        "{\"VER\":" + std::to_string(data_version()) + ",\"VERARH\":\"RUT9XX\",\"VERDT\":\"" +
        dt_frm("%Y.%m.%d %H:%M:%S", 1700000000000LL) + "\",\"PROTS\":{";
    EXPECT_EQ(g.compare(0, expected_start.size(), expected_start), 0) << g;
    EXPECT_TRUE(has(g, "\"dataprobe\":{\"a\":1}")) << g;
    const size_t prots = g.find("\"PROTS\""), classes = g.find("\"ClassTS\"");
    ASSERT_NE(classes, std::string::npos);
    EXPECT_LT(prots, classes);
    EXPECT_TRUE(has(g, "\"ClassTS\":{\"cl0\":{\"tp\":\"t0\"},\"cl1\":{\"tp\":\"t1\",\"v0\":\"off\",\"v1\":\"on \\\"x\\\"\","
                       "\"pars\":{\"p\":1}}}"))
        << g;
    if (client) {
      const std::string tail = ",\"clientPars\":[{\"a\":1}]}";
      ASSERT_GT(g.size(), tail.size());
      EXPECT_EQ(g.substr(g.size() - tail.size()), tail) << g;
    } else {
      EXPECT_FALSE(has(g, "clientPars")) << g;
    }
    // nothing more until the client says "OK"
    frame f;
    EXPECT_FALSE(p->next(f, 1200)) << f.text;
  }
}

// A refused session gets no greeting and is closed.
TEST_F(data_protocol, unknown_session_is_closed_without_greeting) {
  start_server(false);
  auto p = live("tm_data");
  ASSERT_TRUE(p->wait_open());
  p->send("nobody_0123*#");
  EXPECT_TRUE(p->wait_closed());
  frame f;
  EXPECT_FALSE(p->next(f, 100));
}

// ---- Replies ---------------------------------------------------------------------------------

// Replies wait for "OK"; with nothing pending the time still changes every second, so a reply
// comes; the date goes out in the first reply only.
TEST_F(data_protocol, reply_after_ok_and_the_time_every_second) {
  tm_test::tz_scope tz("UTC");
  start_server(false);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  const std::vector<std::string> first = items_of(ask(*p));
  ASSERT_EQ(with_head(first, "(D)").size(), 1u);
  EXPECT_EQ(with_head(first, "(D)")[0], "[\"(D)\"," + std::string("\"") + dt_frm("%d.%m.%Y", xq_time_ms()) + "\"]");
  ASSERT_EQ(with_head(first, "(T)").size(), 1u);
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> next = items_of(ask(*p));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(head_of(next[0]), "\"(T)\"");
    EXPECT_EQ(next[0].size(), std::string("[\"(T)\",\"12:34:56\"]").size()) << next[0];
  }
  frame f;
  EXPECT_FALSE(p->next(f, 1500)) << "a reply without OK: " << f.text;
}

// The first reply carries the snapshot: every signal with its value and its description.
TEST_F(data_protocol, snapshot_items_carry_descriptions) {
  start_server(true);
  put("M0", 1.5);
  put("M2", 1.5);
  put("D", 2.5);
  ASSERT_TRUE(delivered("M0", 1.5));
  ASSERT_TRUE(delivered("D", 2.5));
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  std::string reply;
  std::vector<std::string> items;
  for (int i = 0; i < 20 && with_head(items, "M0").empty(); ++i) {
    reply = ask(*p);  // the snapshot is served after the engine's next cycle
    items = items_of(reply);
  }
  EXPECT_TRUE(valid_json(reply)) << reply;
  ASSERT_FALSE(with_head(items, "(dt)").empty()) << reply;
  EXPECT_EQ(with_head(items, "M0"), std::vector<std::string>{
                                        "[\"M0\",2,0,{\"d\":2,\"u\":\"кПа\",\"n\":\"Давление\"}]"});
  EXPECT_EQ(with_head(items, "M2"),
            std::vector<std::string>{"[\"M2\",1.50,0,{\"d\":2,\"z\":2,\"u\":\"°C\\t\\\"\",\"n\":"
                                     "\"Temp \\\"in\\\"\\r\\n\"}]"});
  const muDS d = current("D");
  EXPECT_EQ(with_head(items, "D"),
            std::vector<std::string>{"[\"D\",2.5,0,{\"d\":0,\"n\":\"Switch\",\"t\":" +
                                     std::to_string(d.time) + ",\"l\":\"cl1\"}]"});
  // a command signal that never had a value: its status letters in place of the 0
  ASSERT_EQ(with_head(items, "C").size(), 1u);
  EXPECT_EQ(with_head(items, "C")[0], "[\"C\",0,\"f\",{\"d\":0,\"c\":1,\"n\":\"Command\"}]");
  // "(dt)" stands before the values, the time after them
  size_t dt = 0, m0 = 0, t = items.size();  // no "(T)" when the second has not changed
  for (size_t i = 0; i < items.size(); ++i) {
    if (head_of(items[i]) == "\"(dt)\"") dt = i;
    if (head_of(items[i]) == "\"M0\"") m0 = i;
    if (head_of(items[i]) == "\"(T)\"") t = i;
  }
  EXPECT_LT(dt, m0);
  EXPECT_LT(m0, t);
  EXPECT_GE(t + 1, items.size());

  // later changes come without description, with the rounding of their signal
  const std::vector<std::pair<std::pair<const char*, double>, std::string>> rows = {
      {{"M0", -2.5}, "[\"M0\",-3]"},
      {{"M2", 2.004}, "[\"M2\",2.00]"},
      {{"M2", -0.125}, "[\"M2\",-0.13]"},
      {{"D", 3.0}, "[\"D\",3]"},
      {{"M0", 1234.5}, "[\"M0\",1235]"},
  };
  for (const auto& row : rows) {
    put(row.first.first, row.first.second);
    ASSERT_TRUE(delivered(row.first.first, row.first.second));
    items = ask_until(*p, row.first.first);
    EXPECT_EQ(with_head(items, row.first.first), std::vector<std::string>{row.second});
  }
  // a status shows its letters
  put("M0", 5, 0x41);
  ASSERT_TRUE(delivered("M0", 5));
  items = ask_until(*p, "M0");
  EXPECT_EQ(with_head(items, "M0"), std::vector<std::string>{"[\"M0\",5,\"vo\"]"});
}

// While the client has not said "OK", only the newest value of each name waits.
TEST_F(data_protocol, newest_value_per_name_while_the_client_waits) {
  start_server(true);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  ask_until(*p, "M2");  // the snapshot
  for (double v : {1.0, 2.0, 3.0, 4.25}) {
    put("M2", v);
    ASSERT_TRUE(delivered("M2", v));
  }
  const std::vector<std::string> items = ask_until(*p, "M2");
  EXPECT_EQ(with_head(items, "M2"), std::vector<std::string>{"[\"M2\",4.25]"});
}

// Many pending items go out in replies of a little over 3500 characters; each continues with
// the name after the last one sent, wrapping round to the first names, and every item goes
// out once.
TEST_F(data_protocol, long_snapshot_in_replies_of_about_3500_characters) {
  start_server(true, false, 150);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  std::vector<std::string> names;  // value items in the order sent
  std::vector<size_t> reply_sizes;
  std::vector<bool> reply_has_values;
  std::string last_first_reply_name;
  bool changed_d = false;
  for (int round = 0; round < 40 && names.size() < 155 + (changed_d ? 1 : 0); ++round) {
    const std::string reply = ask(*p);
    ASSERT_FALSE(reply.empty());
    reply_sizes.push_back(reply.size());
    bool values = false;
    for (const std::string& i : items_of(reply)) {
      const std::string h = head_of(i);
      if (h.size() > 2 && h[1] != '(') {
        names.push_back(h.substr(1, h.size() - 2));
        values = true;
      }
    }
    reply_has_values.push_back(values);
    if (!changed_d && !names.empty()) {
      // after the first reply: a change of a name before the resume name
      changed_d = true;
      last_first_reply_name = names.back();
      put("D", 9.0);
      ASSERT_TRUE(delivered("D", 9.0));
    }
  }
  // C D M0 M2, the display text object T1, W000..W149, and D once more at the end for its
  // change
  ASSERT_EQ(names.size(), 156u);
  std::vector<std::string> expected = {"C", "D", "M0", "M2", "T1"};
  for (int i = 0; i < 150; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "W%03d", i);
    expected.push_back(n);
  }
  expected.push_back("D");
  EXPECT_EQ(names, expected);
  ASSERT_GE(reply_sizes.size(), 3u);
  for (size_t i = 0; i + 1 < reply_sizes.size(); ++i) {
    if (!reply_has_values[i]) continue;  // a reply of the date and time alone
    EXPECT_GT(reply_sizes[i], 3500u);
    EXPECT_LT(reply_sizes[i], 3500u + 250u);
  }
  EXPECT_NE(last_first_reply_name, "W149");
}

// "VRs" asks for the listed names with their descriptions and restricts every later reply to
// them.
TEST_F(data_protocol, watch_list_restricts_replies) {
  start_server(true);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  ask_until(*p, "M2");  // the snapshot of everything
  std::vector<std::string> items;
  p->send("{\"VRs\":[\"M2\",\"D\"]}");
  items = ask_until(*p, "M2");
  ASSERT_EQ(with_head(items, "M2").size(), 1u);
  EXPECT_TRUE(has(with_head(items, "M2")[0], "{\"d\":2")) << with_head(items, "M2")[0];
  put("M0", 11);
  put("M2", 12);
  ASSERT_TRUE(delivered("M0", 11));
  ASSERT_TRUE(delivered("M2", 12));
  put("D", 1);
  ASSERT_TRUE(delivered("D", 1));
  items = ask_until(*p, "D");
  EXPECT_EQ(with_head(items, "M2"), std::vector<std::string>{"[\"M2\",12.00]"});
  EXPECT_EQ(with_head(items, "D"), std::vector<std::string>{"[\"D\",1]"});
  EXPECT_TRUE(with_head(items, "M0").empty());
}

// Two saved schemes give two replies with one "(SCH)" item each; each tag gives its oldest
// text once per reply.
TEST_F(data_protocol, one_notification_of_each_tag_per_reply) {
  start_server(false);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  ask(*p);
  ws->notify("(SCH)", "first.svg");
  ws->notify("(SCH)", "second \"svg\"");
  ws->notify("(MAP)", "m.json");
  std::vector<std::string> a = items_of(ask(*p));
  std::vector<std::string> b = items_of(ask(*p));
  EXPECT_EQ(with_head(a, "(SCH)"), std::vector<std::string>{"[\"(SCH)\",\"first.svg\"]"});
  EXPECT_EQ(with_head(a, "(MAP)"), std::vector<std::string>{"[\"(MAP)\",\"m.json\"]"});
  EXPECT_EQ(with_head(b, "(SCH)"), std::vector<std::string>{"[\"(SCH)\",\"second \\\"svg\\\"\"]"});
  EXPECT_TRUE(with_head(b, "(MAP)").empty());
  // notifications stand before the time
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(head_of(a.front()), "\"(MAP)\"");
  for (size_t i = 0; i < a.size(); ++i) {
    if (head_of(a[i]) == "\"(T)\"") {
      EXPECT_EQ(i + 1, a.size());
    }
  }
}

// Raw data of the client's raw inputs go out last, both texts escaped.
TEST_F(data_protocol, raw_data_items_come_last_escaped) {
  start_server(false);
  buff->add_raw_publisher("ch\"1", 1);
  const std::string block = std::string("a\"b\n\x01", 5);
  buff->put_raw("ch\"1", block.data(), block.size());
  const std::string clients = inst.dir.file("clients_test.json");
  web_server::put(clients, "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"ch\\\"1\"}}]");
  ASSERT_NE(buff->load_clients_file(clients), 0);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  std::string reply = ask(*p);
  EXPECT_TRUE(valid_json(reply)) << reply;
  std::vector<std::string> items = items_of(reply);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "[\"#ch\\\"1\",\"a\\\"b\\n\\u0001\"]") << reply;
  buff->put_raw("ch\"1", "2", 1);
  items = items_of(ask(*p));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "[\"#ch\\\"1\",\"2\"]");
  // bytes that are no UTF-8 go out as the characters of their codes: the text frame stays
  // valid and the connection open
  buff->put_raw("ch\"1", "\xff\xfe", 2);
  reply = ask(*p);
  EXPECT_TRUE(valid_json(reply)) << reply;
  items = items_of(reply);
  ASSERT_FALSE(items.empty()) << "the connection broke";
  EXPECT_EQ(items.back(), "[\"#ch\\\"1\",\"\\u00ff\\u00fe\"]");
  buff->put_raw("ch\"1", "3", 1);
  items = items_of(ask(*p));
  ASSERT_FALSE(items.empty()) << "the connection broke";
  EXPECT_EQ(items.back(), "[\"#ch\\\"1\",\"3\"]");
}

// A session that ended closes the connection at its next message.
TEST_F(data_protocol, ended_session_closes_at_the_next_message) {
  start_server(false);
  std::unique_ptr<ws_live_peer> p = live("tm_data");
  ASSERT_TRUE(p->wait_open());
  const std::string id = session_of("admin");
  p->send(id + "*#");
  frame f;
  ASSERT_TRUE(p->next(f));
  ASSERT_FALSE(ask(*p).empty());
  tm_ws_sessions::instance().close(id, "test");
  p->send("{\"OK\":1}");
  EXPECT_TRUE(p->wait_closed());
}

// ---- Requests ----------------------------------------------------------------------------------

struct set_row {
  const char* user;
  std::string set;                 // the "set" object
  std::string blocked;             // the signal blocked before ("" none)
  std::vector<std::string> queued; // "ident value status" of what reaches the input queue
  std::vector<std::string> setters;  // identifiers whose setter is recorded (as the user)
};

// The rights of "set" and the updates they give, read from the input queue while the engine
// stands still. The user is recorded only for an update that can become an event row (an
// archived signal of an event type, not a time-only update); nothing else is left in the
// engine's map of setters.
TEST_F(data_protocol, set_rights_and_updates) {
  start_server(false);
  const std::vector<set_row> rows = {
      {"sub3", "{\"cmd\":\"HB\",\"vls\":[[\"M2\",\"5\",\"\"]]}", "", {"M2 5 0x630"}, {}},
      {"set2", "{\"cmd\":\"HB\",\"vls\":[[\"M2\",\"5\",\"\"]]}", "", {}, {}},
      {"sub3", "{\"cmd\":\"H\",\"vls\":[[\"M0\",\"1\"],[\"M2\",\"2.5\"]]}", "",
       {"M0 1 0x430", "M2 2.5 0x430"}, {}},
      {"set2", "{\"cmd\":\"\",\"vls\":[[\"M0\",\"7\",\"vo\"]]}", "", {"M0 7 0x41"}, {}},
      {"set2", "{\"vls\":[[\"C\",\"1\",\"\"]]}", "", {}, {}},
      {"cmd4", "{\"vls\":[[\"C\",\"1\",\"\"]]}", "", {"C 1 0x0"}, {"C"}},
      {"cmd4", "{\"cmd\":\"H\",\"vls\":[[\"C\",\"3\"]]}", "", {"C 3 0x430"}, {"C"}},
      {"sub3", "{\"cmd\":\"H\",\"vls\":[[\"C\",\"3\"]]}", "", {}, {}},
      {"cmd4", "{\"cmd\":\"H\",\"vls\":[[\"M0\",\"3\"]]}", "", {}, {}},
      {"sub3", "{\"cmd\":\"A\",\"vls\":[[\"M2\",\"9\"]]}", "", {"M2 0 0x8000"}, {}},
      {"set2", "{\"cmd\":\"A\",\"vls\":[[\"M2\"]]}", "", {}, {}},
      {"set2", "{\"vls\":[[\"M2\",\"9\",\"v\"]]}", "M2", {"M2 9 0x8000"}, {}},
      {"sub3", "{\"cmd\":\"HB\",\"vls\":[[\"M2\",\"4\"]]}", "M2", {"M2 4 0x630"}, {}},
      {"set2", "{\"vls\":[[\"ZZ\",\"1\"],[\"M0\",\"nan\"],[\"M0\",\"2\"]]}", "", {"M0 2 0x0"}, {}},
      {"viewer", "{\"vls\":[[\"M0\",\"1\"]]}", "", {}, {}},
      // an archived event signal: a substitution records its user, a release does not
      {"sub3", "{\"cmd\":\"H\",\"vls\":[[\"D\",\"1\"]]}", "", {"D 1 0x430"}, {"D"}},
      {"sub3", "{\"cmd\":\"A\",\"vls\":[[\"D\",\"1\"]]}", "", {"D 0 0x8000"}, {}},
      {"set2", "{\"vls\":[[\"D\",\"1\",\"v\"]]}", "", {"D 1 0x1"}, {}},
      // a command on a blocked signal is a time-only update: no user to record
      {"cmd4", "{\"vls\":[[\"C\",\"1\"]]}", "C", {"C 1 0x8000"}, {}},
      // refused and unknown elements beside a command leave only the command's entry
      {"cmd4", "{\"vls\":[[\"M0\",\"1\"],[\"ZZ\",\"1\"],[\"C\",\"2\"]]}", "", {"C 2 0x0"}, {"C"}},
      {"cmd4", "{\"cmd\":\"H\",\"vls\":[[\"D\",\"1\"],[\"C\",\"2\"]]}", "", {"C 2 0x430"}, {"C"}},
  };
  for (const set_row& row : rows) {
    {
      tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
      for (const char* ident : {"M0", "M2", "D", "C"})
        sig(ident)->current.status = row.blocked == ident ? 0x200 : 0;
    }
    auto p = open(row.user, false);
    ASSERT_TRUE(p) << row.user;
    const int64_t before = xq_time_ms();
    ASSERT_FALSE(ask(*p, "{\"set\":" + row.set + "}").empty()) << row.set;
    const int64_t after = xq_time_ms();
    tm_upd_list work;
    buff->take_input(work);
    std::vector<std::string> queued;
    int64_t time = 0;
    for (const tUPD& u : work) {
      char text[64];
      std::snprintf(text, sizeof text, " %g 0x%x", u.val.value, u.val.status);
      queued.push_back(u.sig->ident + text);
      if (time != 0) {
        EXPECT_EQ(u.val.time, time) << "one time for the whole list";
      }
      time = u.val.time;
      EXPECT_GE(u.val.time, before);
      EXPECT_LE(u.val.time, after);
    }
    EXPECT_EQ(queued, row.queued) << row.user << " " << row.set;
    for (const char* ident : {"M0", "M2", "D", "C"}) {
      std::string who;
      const bool recorded = time != 0 && buff->take_setter(sig(ident), time, who);
      const bool expected = std::find(row.setters.begin(), row.setters.end(), ident) != row.setters.end();
      EXPECT_EQ(recorded, expected) << ident << ": " << row.user << " " << row.set;
      if (recorded) {
        EXPECT_EQ(who, row.user);
      }
    }
    EXPECT_EQ(buff->setter_count(), 0u) << row.user << " " << row.set;
  }
}

// The user who issued a command is stored with its event in the events archive.
TEST_F(data_protocol, command_user_reaches_the_events_archive) {
  start_server(true, true);
  ASSERT_TRUE(wait_until([&] { return dynamic_cast<tm_dbts*>(buff->events_archive()) != nullptr; }));
  auto p = open("cmd4", false);
  ASSERT_TRUE(p);
  ask(*p, "{\"set\":{\"vls\":[[\"C\",\"1\",\"\"]]}}");
  ASSERT_TRUE(wait_until([&] { return current("C").value == 1.0; }));
  tm_test::pause_ms(1500);  // the archive writes its queue every 100 ms
  p.reset();
  ws->stop();
  buff->stop();
  const std::string rows =
      tm_test::sqlite_cli(path_ts_sqlite(), "SELECT S.fVR, M.fVL, U.fUN FROM tMES M JOIN tSIG S ON "
                                            "S.fID=M.fID JOIN tUSER U ON U.fUI=M.fCV WHERE S.fVR=\"C\"");
  EXPECT_EQ(rows, "C|1.0|cmd4\n");
}

// "cvit" with right 6 acknowledges in the events archive and the user's list comes back in
// a reply; without the right the texts are ignored.
TEST_F(data_protocol, acknowledgements_need_right_6) {
  start_server(true, true);
  tm_dbts* ts = nullptr;
  ASSERT_TRUE(wait_until([&] { return (ts = dynamic_cast<tm_dbts*>(buff->events_archive())) != nullptr; }));
  ASSERT_TRUE(wait_until([&] {
    std::string out;
    return ts->list().user_acks_json("nobody", out) == 1;
  }));
  for (const char* user : {"viewer", "ack6"}) {
    auto p = open(user, false);
    ASSERT_TRUE(p);
    std::vector<std::string> first = items_of(ask(*p));
    EXPECT_EQ(with_head(first, "*"), std::vector<std::string>{"[\"*\",[[\"cvitALL\",0]]]"}) << user;
    // the list goes out once, not again in the next reply
    EXPECT_TRUE(with_head(items_of(ask(*p)), "*").empty()) << user;
    std::vector<std::string> items = items_of(ask(*p, "{\"cvit\":[\"D\"]}"));
    std::string list;
    ASSERT_EQ(ts->list().user_acks_json(user, list), 1);
    const bool acked = has(list, "\"D\"");
    EXPECT_EQ(acked, std::string(user) == "ack6") << list;
    if (!acked) continue;
    for (int i = 0; i < 10 && with_head(items, "*").empty(); ++i) items = items_of(ask(*p));
    ASSERT_EQ(with_head(items, "*").size(), 1u);
    EXPECT_TRUE(has(with_head(items, "*")[0], "[\"D\",")) << with_head(items, "*")[0];
    // one acknowledgement, one list: the next replies carry none
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(with_head(items_of(ask(*p)), "*").empty()) << i;
  }
}

// An object cut by the end of one message is completed by the next one; a malformed one is
// logged and dropped and the connection goes on.
TEST_F(data_protocol, object_split_over_two_messages) {
  start_server(false);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  const std::string whole = "{\"set\":{\"cmd\":\"\",\"vls\":[[\"M0\",\"4\",\"\"],[\"M2\",\"5\",\"\"]]}}";
  for (size_t cut : {size_t(1), size_t(20), whole.size() - 1}) {
    p->send(whole.substr(0, cut));
    frame f;
    EXPECT_FALSE(p->next(f, 300));  // several rounds pass
    const std::string reply = ask(*p, whole.substr(cut));
    EXPECT_FALSE(reply.empty());
    tm_upd_list work;
    buff->take_input(work);
    ASSERT_EQ(work.size(), 2u) << cut;
    EXPECT_EQ(work.front().sig, sig("M0"));
    EXPECT_EQ(work.front().val.value, 4.0);
  }
  // the command before the malformed part is neither queued nor recorded as set by the user
  const std::string bad = "{\"set\":{\"vls\":[[\"C\",\"1\"],[\"M0\",\"\\q\"]]}}";
  p->send(bad + "{\"set\":{\"vls\":[[\"M0\",\"3\"]]}}");
  EXPECT_TRUE(wait_until([&] { return has(web_log(), "data : "); }));
  EXPECT_TRUE(has(web_log(), bad));
  EXPECT_FALSE(ask(*p).empty());
  tm_upd_list work;
  buff->take_input(work);
  EXPECT_TRUE(work.empty());  // the rest of that text went with it
  EXPECT_EQ(buff->setter_count(), 0u);
}

// A closed connection leaves the engine's watchers.
TEST_F(data_protocol, closed_connection_leaves_the_watchers) {
  start_server(true);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  ask_until(*p, "M0");
  std::vector<tm_ws_protocol*> c = connections("tm_data");
  ASSERT_EQ(c.size(), 1u);
  const void* key = static_cast<tm_ws_protocol_DATA*>(c[0])->watcher_key();
  EXPECT_TRUE(buff->watchers().has_watcher(key));
  p->close_connection();
  ASSERT_TRUE(wait_until([&] { return connections("tm_data").empty(); }));
  EXPECT_FALSE(buff->watchers().has_watcher(key));
}

// ---- Replies and the output ------------------------------------------------------------------

// A connection driven by hand (not served by the worker, so nothing takes its output): while
// the output still holds a reply, "OK" builds no other; once it has gone, the next reply comes.
TEST_F(data_protocol, no_reply_while_the_output_holds_one) {
  start_server(false);
  tm_ws_base* base = ws->base_of("tm_data");
  ASSERT_NE(base, nullptr);
  tm_ws_protocol_DATA c(base, "tm_data:test:0 :");
  auto feed = [&](const std::string& text) {
    {
      xqKIT::xq_mutex_guard g(c.mutex);
      c.received(text.data(), text.size());
    }
    c.run();
  };
  auto take_output = [&]() {
    xqKIT::xq_mutex_guard g(c.mutex);
    std::string out = c.output.text;
    c.output.clear();
    return out;
  };
  auto output_of = [&]() {
    xqKIT::xq_mutex_guard g(c.mutex);
    return c.output.text;
  };
  feed(session_of("admin") + "*#");
  const std::string greeting = output_of();
  ASSERT_FALSE(greeting.empty());
  ASSERT_EQ(greeting.front(), '{');
  // the greeting has not left: "OK" waits
  feed("{\"OK\":1}");
  EXPECT_EQ(output_of(), greeting);
  take_output();
  c.run();
  const std::string first = output_of();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(valid_json(first)) << first;
  // a peer that keeps saying "OK" without reading: the output stays one reply
  ws->notify("(SCH)", "a.svg");
  for (int i = 0; i < 30; ++i) {
    feed("{\"OK\":1}{\"OK\":1}");
    tm_test::pause_ms(40);
    c.run();
  }
  EXPECT_EQ(output_of(), first);
  // once it has gone, the reply that waited comes, with the notification
  take_output();
  c.run();
  const std::string second = output_of();
  EXPECT_TRUE(valid_json(second)) << second;
  EXPECT_EQ(with_head(items_of(second), "(SCH)"), std::vector<std::string>{"[\"(SCH)\",\"a.svg\"]"});
}

// Connections driven by hand over a running engine: a reply grown far past the usual size (a
// long notification text) does not keep its room for the next replies; the two connections of
// the buffer rank its signals with one shared ranking.
TEST_F(data_protocol, reply_room_released_and_ranking_shared) {
  start_server(true, false, 20);
  tm_ws_base* base = ws->base_of("tm_data");
  ASSERT_NE(base, nullptr);
  tm_ws_protocol_DATA c1(base, "tm_data:test:1 :");
  tm_ws_protocol_DATA c2(base, "tm_data:test:2 :");
  auto feed = [&](tm_ws_protocol_DATA& c, const std::string& text) {
    {
      xqKIT::xq_mutex_guard g(c.mutex);
      c.received(text.data(), text.size());
    }
    c.run();
  };
  auto take_output = [&](tm_ws_protocol_DATA& c) {
    xqKIT::xq_mutex_guard g(c.mutex);
    std::string out = c.output.text;
    c.output.clear();
    return out;
  };
  for (tm_ws_protocol_DATA* c : {&c1, &c2}) {
    feed(*c, session_of("admin") + "*#");
    ASSERT_FALSE(take_output(*c).empty());
  }
  // the snapshot reaches both: each ranks the buffer's signals
  ASSERT_TRUE(wait_until([&] {
    for (tm_ws_protocol_DATA* c : {&c1, &c2}) {
      feed(*c, "{\"OK\":1}");
      take_output(*c);
    }
    return c1.ranking_in_use() != nullptr && c2.ranking_in_use() != nullptr;
  }));
  EXPECT_EQ(c1.ranking_in_use(), c2.ranking_in_use());
  EXPECT_EQ(c1.ranking_in_use()->size(), buff->signals().size());

  const std::string long_text(5 * tm_ws_protocol_DATA::k_reply_room, 'n');
  ws->notify("(SCH)", long_text);
  feed(c1, "{\"OK\":1}");
  const std::string big = take_output(c1);
  EXPECT_EQ(with_head(items_of(big), "(SCH)"), std::vector<std::string>{"[\"(SCH)\",\"" + long_text + "\"]"});
  EXPECT_LE(c1.reply_room(), tm_ws_protocol_DATA::k_kept_reply_room);
  // the next reply is built as before
  tm_test::pause_ms(1100);
  feed(c1, "{\"OK\":1}");
  const std::string next = take_output(c1);
  EXPECT_TRUE(valid_json(next)) << next;
  EXPECT_FALSE(with_head(items_of(next), "(T)").empty()) << next;
  EXPECT_GE(c1.reply_room(), tm_ws_protocol_DATA::k_reply_room);
  EXPECT_LE(c1.reply_room(), tm_ws_protocol_DATA::k_kept_reply_room);
}

// The redundancy state and link go out once each time they change, not in every reply.
TEST_F(data_protocol, redundancy_state_and_link_sent_once_per_change) {
  start_server(false);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  std::vector<std::string> items = items_of(ask(*p));
  EXPECT_TRUE(with_head(items, "(S)").empty());  // nothing known yet
  EXPECT_TRUE(with_head(items, "(R)").empty());
  buff->set_res_state(2);
  buff->set_link_state(1);
  items = items_of(ask(*p));
  EXPECT_EQ(with_head(items, "(S)"), std::vector<std::string>{"[\"(S)\",2]"});
  EXPECT_EQ(with_head(items, "(R)"), std::vector<std::string>{"[\"(R)\",1]"});
  items = items_of(ask(*p));
  EXPECT_TRUE(with_head(items, "(S)").empty());
  EXPECT_TRUE(with_head(items, "(R)").empty());
  buff->set_link_state(0);
  items = items_of(ask(*p));
  EXPECT_TRUE(with_head(items, "(S)").empty());
  EXPECT_EQ(with_head(items, "(R)"), std::vector<std::string>{"[\"(R)\",0]"});
  items = items_of(ask(*p));
  EXPECT_TRUE(with_head(items, "(R)").empty());
}

// ---- The first message ----------------------------------------------------------------------

// A first message cut after its "*" waits for its "#": "client" in two messages still makes a
// client connection (its greeting carries the client description).
TEST_F(data_protocol, first_message_split_over_messages) {
  start_server(false);
  const std::string id = session_of("admin");
  for (const std::vector<std::string>& messages :
       {std::vector<std::string>{id + "*cli", "ent#"}, std::vector<std::string>{id + "*", "client#"},
        std::vector<std::string>{id, "*client", "#"}}) {
    std::unique_ptr<ws_live_peer> p = live("tm_data");
    ASSERT_TRUE(p->wait_open());
    frame f;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
      p->send(messages[i]);
      EXPECT_FALSE(p->next(f, 300)) << f.text;  // several rounds pass
    }
    p->send(messages.back());
    ASSERT_TRUE(p->next(f)) << messages[0];
    EXPECT_TRUE(has(f.text, "\"clientPars\"")) << f.text;
  }
  // live fragments of one message
  std::unique_ptr<ws_live_peer> p = live("tm_data");
  ASSERT_TRUE(p->wait_open());
  p->send_fragments({id + "*cl", "ie", "nt#"});
  frame f;
  ASSERT_TRUE(p->next(f));
  EXPECT_TRUE(has(f.text, "\"clientPars\"")) << f.text;
  // a "*" with no "#" behind it for 81 characters is a configurator's message all the same
  std::unique_ptr<ws_live_peer> q = live("tm_data");
  ASSERT_TRUE(q->wait_open());
  q->send(id + "*" + std::string(81, 'x'));
  ASSERT_TRUE(q->next(f));
  EXPECT_FALSE(has(f.text, "\"clientPars\"")) << f.text;
}

// ---- Watch set and display text objects ------------------------------------------------------

// "VRs" takes only names the engine knows: a list of unknown names restricts nothing.
TEST_F(data_protocol, watch_list_ignores_unknown_names) {
  start_server(true);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  ask_until(*p, "M2");
  p->send("{\"VRs\":[\"nosuch\",\"(T)\",\"\"]}");
  put("M0", 21);
  ASSERT_TRUE(delivered("M0", 21));
  std::vector<std::string> items = ask_until(*p, "M0", 5);
  EXPECT_EQ(with_head(items, "M0"), std::vector<std::string>{"[\"M0\",21]"});
  // a display text object is a known name
  p->send("{\"VRs\":[\"T1\"]}");
  ask(*p);
  put("M0", 22);
  ASSERT_TRUE(delivered("M0", 22));
  put_text_object(3);
  ASSERT_TRUE(text_object_delivered(3));
  items = ask_until(*p, "T1", 5);
  EXPECT_EQ(with_head(items, "T1").size(), 1u);
  EXPECT_TRUE(with_head(items, "M0").empty());
}

// A configurator connection gets the display text objects in its snapshot and their changes;
// a client connection neither.
TEST_F(data_protocol, display_text_objects_for_the_configurator_only) {
  start_server(true);
  put_text_object(7.5);
  ASSERT_TRUE(text_object_delivered(7.5));
  auto conf = open("admin", false);
  ASSERT_TRUE(conf);
  auto client = open("admin", true);
  ASSERT_TRUE(client);
  std::vector<std::string> c_items = ask_until(*conf, "M0");
  std::vector<std::string> k_items = ask_until(*client, "M0");
  ASSERT_FALSE(with_head(k_items, "M0").empty());
  EXPECT_EQ(with_head(c_items, "T1"), std::vector<std::string>{"[\"T1\",7.5]"});
  EXPECT_TRUE(with_head(k_items, "T1").empty());
  put_text_object(8.25);
  ASSERT_TRUE(text_object_delivered(8.25));
  put("M2", 3);
  ASSERT_TRUE(delivered("M2", 3));
  c_items = ask_until(*conf, "T1");
  EXPECT_EQ(with_head(c_items, "T1"), std::vector<std::string>{"[\"T1\",8.25]"});
  k_items = ask_until(*client, "M2");
  EXPECT_EQ(with_head(k_items, "M2"), std::vector<std::string>{"[\"M2\",3.00]"});
  EXPECT_TRUE(with_head(k_items, "T1").empty());
}

// ---- Acknowledgements of one user on two connections ------------------------------------------

// Closing one of a user's two connections keeps the user's acknowledgement list for the other.
TEST_F(data_protocol, closing_one_of_two_connections_keeps_the_acknowledgement_list) {
  start_server(true, true);
  tm_dbts* ts = nullptr;
  ASSERT_TRUE(wait_until([&] { return (ts = dynamic_cast<tm_dbts*>(buff->events_archive())) != nullptr; }));
  ASSERT_TRUE(wait_until([&] {
    std::string out;
    return ts->list().user_acks_json("nobody", out) == 1;
  }));
  auto a = open("ack6", false);
  ASSERT_TRUE(a);
  auto b = open("ack6", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(with_head(items_of(ask(*a)), "*").size(), 1u);
  EXPECT_EQ(with_head(items_of(ask(*b)), "*").size(), 1u);
  b->close_connection();
  ASSERT_TRUE(wait_until([&] { return connections("tm_data").size() == 1; }));
  std::vector<std::string> items = items_of(ask(*a, "{\"cvit\":[\"D\"]}"));
  for (int i = 0; i < 10 && with_head(items, "*").empty(); ++i) items = items_of(ask(*a));
  ASSERT_EQ(with_head(items, "*").size(), 1u);
  EXPECT_TRUE(has(with_head(items, "*")[0], "[\"D\",")) << with_head(items, "*")[0];
}

// ---- The kept part of an object -------------------------------------------------------------

// An object still open after more than the input cap is dropped (and logged); the connection
// goes on with the objects after it.
TEST_F(data_protocol, kept_object_is_capped_at_the_input_cap) {
  start_server(false);
  auto p = open("admin", false);
  ASSERT_TRUE(p);
  const std::string chunk(400 * 1024, 'x');
  p->send("{\"test\":\"" + chunk);
  for (int i = 0; i < 2; ++i) {
    tm_test::pause_ms(300);
    p->send(chunk);
  }
  ASSERT_TRUE(wait_until([&] { return has(web_log(), "request object over 1048576 bytes dropped"); }));
  p->send("\"}{\"set\":{\"vls\":[[\"M0\",\"6\"]]}}");
  EXPECT_FALSE(ask(*p).empty()) << "the connection closed";
  tm_upd_list work;
  buff->take_input(work);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work.front().val.value, 6.0);
}


// ---- The pending display items alone -----------------------------------------------------------

// The pending items as a map by name would hold them: the newest value per name (the first
// object and kind of a name stay), taken out in name order from the resume name, wrapping round.
class pending_model {
public:
  struct item {
    muDS value;
    void* object;
    uint32_t kind;
  };
  void add(const std::string& name, const tm_watch_item& it) {
    const auto f = items_.find(name);
    if (f != items_.end()) {
      f->second.value = it.value;
      return;
    }
    items_.emplace(name, item{it.value, it.object, it.kind});
  }
  // Takes up to n (every one when n is larger); the names and items taken.
  std::vector<std::pair<std::string, item>> walk(size_t n) {
    std::vector<std::pair<std::string, item>> out;
    if (items_.empty()) return out;
    auto it = resume_.empty() ? items_.begin() : items_.lower_bound(resume_);
    while (!items_.empty() && out.size() < n) {
      if (it == items_.end()) it = items_.begin();
      out.emplace_back(it->first, it->second);
      it = items_.erase(it);
    }
    if (items_.empty())
      resume_.clear();
    else
      resume_ = (it == items_.end() ? items_.begin() : it)->first;
    return out;
  }
  size_t size() const { return items_.size(); }
  const std::string& resume() const { return resume_; }

private:
  std::map<std::string, item> items_;
  std::string resume_;
};

std::string name_of(const tm_watch_item& it) {
  return (it.kind & watch_kind_state) != 0 ? static_cast<tm_dig*>(it.object)->ident
                                           : static_cast<tm_sig*>(it.object)->ident;
}

// Random items of ranked signals (with their engine index, without one, and with an index that
// names another signal), of a signal outside the ranking that shares a ranked name, of display
// text objects with their own names and with ranked names, in random rounds of additions and
// walks of random length: what the set takes out, its count and its resume name are those of
// the map by name every time.
TEST(data_pending, same_walk_as_a_map_by_name) {
  std::vector<std::unique_ptr<tm_sig>> owned;
  std::vector<tm_sig*> ranked;
  for (const char* n : {"A", "A1", "B", "B_2", "C", "D", "M0", "M10", "M2", "Z", "a", "z\xd0\xb9"}) {
    owned.emplace_back(new tm_sig());
    owned.back()->ident = n;
  }
  for (auto& s : owned) ranked.push_back(s.get());
  std::sort(ranked.begin(), ranked.end(),
            [](const tm_sig* a, const tm_sig* b) { return a->ident < b->ident; });
  // engine indexes: most in another order than the names, one missing, two swapped wrongly
  for (size_t i = 0; i < ranked.size(); ++i) ranked[i]->calc_index = static_cast<uint32_t>((i * 7) % ranked.size());
  ranked[3]->calc_index = UINT32_MAX;
  std::swap(ranked[5]->calc_index, ranked[6]->calc_index);
  tm_sig outsider;  // not ranked, its name is a ranked one; carries a ranked signal's index
  outsider.ident = "C";
  outsider.calc_index = ranked[0]->calc_index;
  tm_sig stranger;  // not ranked, a name of its own, an index past every table
  stranger.ident = "Bz";
  stranger.calc_index = 4000000000u;
  tm_dig dig_own, dig_shared, dig_first;
  dig_own.ident = "M1";
  dig_shared.ident = "M2";  // a ranked name
  dig_first.ident = "";     // before every name

  std::vector<std::pair<void*, uint32_t>> objects;
  for (tm_sig* s : ranked) objects.emplace_back(s, watch_kind_change);
  objects.emplace_back(&outsider, watch_kind_change);
  objects.emplace_back(&stranger, watch_kind_snapshot);
  objects.emplace_back(&dig_own, watch_kind_state);
  objects.emplace_back(&dig_shared, watch_kind_state);
  objects.emplace_back(&dig_first, watch_kind_state);

  for (int seed = 1; seed <= 40; ++seed) {
    tm_data_pending pending;
    pending.set_signals(ranked);
    pending_model model;
    uint64_t state = static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15u;
    auto next = [&state](uint32_t n) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<uint32_t>((state >> 33) % n);
    };
    double serial = 0;
    for (int round = 0; round < 60; ++round) {
      const uint32_t adds = next(12);
      for (uint32_t k = 0; k < adds; ++k) {
        const auto& o = objects[next(static_cast<uint32_t>(objects.size()))];
        uint32_t kind = o.second;
        if (kind == watch_kind_change && next(3) == 0) kind = watch_kind_snapshot;
        const tm_watch_item it{muDS{++serial, next(2) * 0x41u, 0, static_cast<int64_t>(serial)},
                               o.first, kind};
        pending.add(it);
        model.add(name_of(it), it);
      }
      ASSERT_EQ(pending.size(), model.size()) << "seed " << seed << " round " << round;
      const size_t n = next(6) + 1;
      const auto expected = model.walk(n);
      pending.begin_walk();
      tm_data_pending::entry e;
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(pending.take(e)) << "seed " << seed << " round " << round << " item " << i;
        EXPECT_EQ(*e.name, expected[i].first) << "seed " << seed << " round " << round;
        EXPECT_EQ(e.value.value, expected[i].second.value.value) << *e.name;
        EXPECT_EQ(e.value.status, expected[i].second.value.status) << *e.name;
        EXPECT_EQ(e.value.time, expected[i].second.value.time) << *e.name;
        EXPECT_EQ(e.object, expected[i].second.object) << *e.name;
        EXPECT_EQ(e.kind, expected[i].second.kind) << *e.name;
        EXPECT_EQ(e.rank == tm_data_pending::npos,
                  std::find(ranked.begin(), ranked.end(), e.object) == ranked.end())
            << *e.name;
      }
      if (expected.size() < n) {
        EXPECT_FALSE(pending.take(e)) << "seed " << seed << " round " << round;
      }
      pending.end_walk();
      ASSERT_EQ(pending.resume(), model.resume()) << "seed " << seed << " round " << round;
      ASSERT_EQ(pending.size(), model.size());
    }
  }
}

// The walk of a reply: from the resume name to the end, then round to the first names; a name
// that became pending before the resume name waits for the round; a name pending again takes
// only its newest value; the next name (after the last one taken) becomes the resume name.
TEST(data_pending, resume_name_and_wrap_round) {
  std::vector<std::unique_ptr<tm_sig>> owned;
  std::vector<tm_sig*> ranked;
  for (const char* n : {"A", "B", "C", "D", "E"}) {
    owned.emplace_back(new tm_sig());
    owned.back()->ident = n;
    owned.back()->calc_index = static_cast<uint32_t>(4 - ranked.size());
    ranked.push_back(owned.back().get());
  }
  tm_data_pending pending;
  pending.set_signals(ranked);
  auto add = [&](int i, double v, uint32_t kind = watch_kind_change) {
    pending.add(tm_watch_item{muDS{v, 0, 0, 0}, ranked[static_cast<size_t>(i)], kind});
  };
  auto walk = [&](size_t n) {
    std::string out;
    pending.begin_walk();
    tm_data_pending::entry e;
    for (size_t i = 0; i < n && pending.take(e); ++i)
      out += *e.name + "=" + std::to_string(static_cast<int>(e.value.value)) + " ";
    pending.end_walk();
    return out;
  };
  for (int i = 0; i < 5; ++i) add(i, i, watch_kind_snapshot);
  add(1, 11);  // B again: the newest value, still the snapshot's kind
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_EQ(walk(2), "A=0 B=11 ");
  EXPECT_EQ(pending.resume(), "C");
  add(0, 20);  // before the resume name: after the wrap
  add(4, 24);
  EXPECT_EQ(walk(3), "C=2 D=3 E=24 ");
  EXPECT_EQ(pending.resume(), "A");
  EXPECT_EQ(walk(10), "A=20 ");
  EXPECT_EQ(pending.resume(), "");
  EXPECT_TRUE(pending.empty());
  // a new round: each walk goes on from the name after the last one taken
  add(0, 30);
  add(2, 32);
  add(4, 34);
  EXPECT_EQ(walk(1), "A=30 ");
  EXPECT_EQ(pending.resume(), "C");
  pending.begin_walk();
  tm_data_pending::entry e;
  ASSERT_TRUE(pending.take(e));
  EXPECT_EQ(*e.name, "C");
  EXPECT_EQ(e.kind, watch_kind_change);
  pending.end_walk();
  add(1, 31);
  EXPECT_EQ(walk(5), "E=34 B=31 ");
  // an item without object is passed over
  pending.add(tm_watch_item{muDS{1, 0, 0, 0}, nullptr, watch_kind_change});
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.rank_of("D"), 3u);
  EXPECT_EQ(pending.rank_of("D0"), tm_data_pending::npos);
}

// The set against the map by name over rankings of several sizes around the 64-bit words of the
// pending ranks (none, one, a word less one, a word, a word and one, two words and one), with
// generated names whose order is not that of their engine indexes: a permutation of indexes
// with some missing, one shared by two signals and one far past the table; display text objects
// with names of their own and with ranked names; random rounds of additions and walks.
TEST(data_pending, walk_over_ranking_sizes) {
  struct row {
    size_t signals;
  };
  const std::vector<row> rows = {{0}, {1}, {63}, {64}, {65}, {129}};
  for (const row& rw : rows) {
    SCOPED_TRACE("signals " + std::to_string(rw.signals));
    std::vector<std::unique_ptr<tm_sig>> owned;
    std::vector<tm_sig*> ranked;
    for (size_t i = 0; i < rw.signals; ++i) {
      owned.emplace_back(new tm_sig());
      // "S10" sorts before "S2": the name order differs from the generation order
      owned.back()->ident = (i % 3 == 0 ? "S" : i % 3 == 1 ? "T_" : "S_") + std::to_string(i);
      owned.back()->calc_index = static_cast<uint32_t>((i * 37 + 5) % (rw.signals + 3));
      if (i % 11 == 4) owned.back()->calc_index = UINT32_MAX;
      if (i == 7) owned.back()->calc_index = 3000000000u;
      ranked.push_back(owned.back().get());
    }
    if (rw.signals > 2) ranked[2]->calc_index = ranked[1]->calc_index;  // shared index
    std::sort(ranked.begin(), ranked.end(),
              [](const tm_sig* a, const tm_sig* b) { return a->ident < b->ident; });
    std::vector<std::unique_ptr<tm_dig>> digs;
    for (const char* n : {"", "S", "S_1x", "T_0", "zz"}) {
      digs.emplace_back(new tm_dig());
      digs.back()->ident = n;
    }
    if (!ranked.empty()) {
      digs.emplace_back(new tm_dig());
      digs.back()->ident = ranked.back()->ident;  // a ranked name
    }
    std::vector<std::pair<void*, uint32_t>> objects;
    for (tm_sig* s : ranked) objects.emplace_back(s, watch_kind_change);
    for (auto& d : digs) objects.emplace_back(d.get(), watch_kind_state);

    for (int seed = 1; seed <= 12; ++seed) {
      tm_data_pending pending;
      pending.set_signals(ranked);
      ASSERT_EQ(pending.ranked(), rw.signals);
      for (size_t r = 0; r < ranked.size(); ++r)
        ASSERT_EQ(pending.ranking()->rank_of_signal(ranked[r]), r) << ranked[r]->ident;
      pending_model model;
      uint64_t state = static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15u + rw.signals;
      auto next = [&state](uint32_t n) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>((state >> 33) % n);
      };
      double serial = 0;
      for (int round = 0; round < 80; ++round) {
        const uint32_t adds = next(static_cast<uint32_t>(2 * rw.signals + 8));
        for (uint32_t k = 0; k < adds; ++k) {
          const auto& o = objects[next(static_cast<uint32_t>(objects.size()))];
          uint32_t kind = o.second;
          if (kind == watch_kind_change && next(3) == 0) kind = watch_kind_snapshot;
          const tm_watch_item it{muDS{++serial, next(2) * 0x41u, 0, static_cast<int64_t>(serial)},
                                 o.first, kind};
          pending.add(it);
          model.add(name_of(it), it);
        }
        ASSERT_EQ(pending.size(), model.size()) << "seed " << seed << " round " << round;
        const size_t n = next(static_cast<uint32_t>(rw.signals / 2 + 4)) + 1;
        const auto expected = model.walk(n);
        pending.begin_walk();
        tm_data_pending::entry e;
        for (size_t i = 0; i < expected.size(); ++i) {
          ASSERT_TRUE(pending.take(e)) << "seed " << seed << " round " << round << " item " << i;
          ASSERT_EQ(*e.name, expected[i].first) << "seed " << seed << " round " << round;
          EXPECT_EQ(e.value.value, expected[i].second.value.value) << *e.name;
          EXPECT_EQ(e.value.status, expected[i].second.value.status) << *e.name;
          EXPECT_EQ(e.value.time, expected[i].second.value.time) << *e.name;
          EXPECT_EQ(e.object, expected[i].second.object) << *e.name;
          EXPECT_EQ(e.kind, expected[i].second.kind) << *e.name;
          const auto f = std::find(ranked.begin(), ranked.end(), e.object);
          EXPECT_EQ(e.rank, f == ranked.end() ? tm_data_pending::npos
                                              : static_cast<uint32_t>(f - ranked.begin()))
              << *e.name;
        }
        if (expected.size() < n) {
          EXPECT_FALSE(pending.take(e)) << "seed " << seed << " round " << round;
        }
        pending.end_walk();
        ASSERT_EQ(pending.resume(), model.resume()) << "seed " << seed << " round " << round;
        ASSERT_EQ(pending.size(), model.size());
      }
    }
  }
}

// Over a few thousand signals (more than a few words of pending ranks, engine indexes in the
// reverse of the name order): a steady flow of a few changes comes out whole each time; a
// burst of every signal (a full snapshot) leaves one by one, the last only after all others,
// and the set works as before afterwards.
TEST(data_pending, few_changes_and_a_full_burst) {
  const size_t n = 2058;
  std::vector<std::unique_ptr<tm_sig>> owned;
  std::vector<tm_sig*> ranked;
  char name[16];
  for (size_t i = 0; i < n; ++i) {
    owned.emplace_back(new tm_sig());
    std::snprintf(name, sizeof name, "P%06u", static_cast<unsigned>(i));
    owned.back()->ident = name;
    owned.back()->calc_index = static_cast<uint32_t>(n - 1 - i);
    ranked.push_back(owned.back().get());
  }
  tm_data_pending pending;
  pending.set_signals(ranked);
  auto drain = [&pending]() {
    std::vector<std::string> names;
    pending.begin_walk();
    tm_data_pending::entry e;
    while (pending.take(e)) names.push_back(*e.name + "=" + std::to_string(static_cast<int>(e.value.value)));
    pending.end_walk();
    return names;
  };
  for (int round = 0; round < 50; ++round) {
    for (size_t k = 0; k < 3; ++k)
      pending.add(tm_watch_item{muDS{double(round), 0, 0, 0}, ranked[(round * 7 + k * 100) % n],
                                watch_kind_change});
    ASSERT_EQ(drain().size(), 3u) << round;
  }
  // a burst: every signal pending once
  for (size_t i = 0; i < n; ++i) pending.add(tm_watch_item{muDS{1, 0, 0, 0}, ranked[i], watch_kind_snapshot});
  EXPECT_EQ(pending.size(), n);
  pending.begin_walk();
  tm_data_pending::entry e;
  for (size_t i = 0; i + 1 < n; ++i) {
    ASSERT_TRUE(pending.take(e));
    ASSERT_EQ(e.object, ranked[i]);
    ASSERT_EQ(e.kind, watch_kind_snapshot);
  }
  pending.end_walk();
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(drain(), std::vector<std::string>{ranked.back()->ident + "=1"});
  EXPECT_TRUE(pending.empty());
  pending.add(tm_watch_item{muDS{5, 0, 0, 0}, ranked[4], watch_kind_change});
  pending.add(tm_watch_item{muDS{6, 0, 0, 0}, ranked[4], watch_kind_change});
  EXPECT_EQ(drain(), std::vector<std::string>{"P000004=6"});
}

// One ranking per buffer: the connections of a buffer get the same object, built once; a
// buffer whose signal count changed gets a new one; a ranking no one holds is dropped.
TEST(data_pending, shared_ranking_per_buffer) {
  std::vector<std::unique_ptr<tm_sig>> owned;
  std::vector<tm_sig*> order;
  for (const char* n : {"A", "B", "C"}) {
    owned.emplace_back(new tm_sig());
    owned.back()->ident = n;
    order.push_back(owned.back().get());
  }
  int made = 0;
  auto make = [&]() {
    ++made;
    return order;
  };
  int key_a = 0, key_b = 0;
  const size_t before = tm_data_ranking::cached_keys();
  auto a1 = tm_data_ranking::shared(&key_a, 3, make);
  auto a2 = tm_data_ranking::shared(&key_a, 3, make);
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_EQ(made, 1);
  auto b1 = tm_data_ranking::shared(&key_b, 3, make);
  EXPECT_NE(b1.get(), a1.get());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(tm_data_ranking::cached_keys(), before + 2);
  // the buffer now has another count: a new ranking, the old one stays with its holders
  order.pop_back();
  auto a3 = tm_data_ranking::shared(&key_a, 2, make);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(a3->size(), 2u);
  EXPECT_EQ(a1->size(), 3u);
  EXPECT_EQ(a1->rank_of("C"), 2u);
  // two connections of one buffer: both pending sets use the same ranking
  tm_data_pending p1, p2;
  p1.set_ranking(tm_data_ranking::shared(&key_b, 3, make));
  p2.set_ranking(tm_data_ranking::shared(&key_b, 3, make));
  EXPECT_EQ(p1.ranking().get(), b1.get());
  EXPECT_EQ(p2.ranking().get(), b1.get());
  EXPECT_EQ(made, 3);
  // nobody holds them any more: dropped
  a1.reset();
  a2.reset();
  a3.reset();
  EXPECT_EQ(tm_data_ranking::cached_keys(), before + 1);
  b1.reset();
  p1.set_ranking(nullptr);
  EXPECT_EQ(tm_data_ranking::cached_keys(), before + 1);  // p2 still holds it
  p2.set_ranking(nullptr);
  EXPECT_EQ(tm_data_ranking::cached_keys(), before);
  auto a4 = tm_data_ranking::shared(&key_a, 2, make);
  EXPECT_EQ(made, 4);
}

}  // namespace
