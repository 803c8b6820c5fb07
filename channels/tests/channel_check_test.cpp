// Reading and checking of the channel components, the "SSL" element, the TCP bridge and the
// shared port's byte settings; the channel's lock signal, its connection count and the
// initialisation lines. No transport runs here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/channel_fixture.h"
#include "channels/tm_bridge_tcp.h"
#include "channels/tm_com.h"
#include "core/tm_registry.h"
#include "channels/tm_ssl.h"
#include "channels/tm_tcp.h"
#include "foundation/xq_file.h"

using namespace tm_test;
using xqKIT::xq_pass_continue;
using xqKIT::xq_pass_end;

namespace {

// Fixture for tests that run the check passes by hand on components built under a port. It lets
// one test build many port and channel pairs and read each error text separately.
struct channel_checks : channel_fixture {
  // A fresh port and a channel of type T under it with the attributes ("var_ok" is given);
  // the message of the first failing check of the two, or "".
  template <class T>
  std::string channel_error(const attr_list& attrs) {
    // The counter is raised before use, so the first call builds port "p1" with signal "c1". Each
    // call needs its own names because everything it builds stays in the same fixture; a test that
    // loops over a table would otherwise repeat a signal name.
    const std::string n = std::to_string(++rows);
    tm_port* port = make_port({}, "p" + n);
    add_sig("c" + n);
    // The caller's attributes are appended after "var_ok", so the channel is always tied to the
    // signal just added.
    attr_list all = {{"var_ok", "c" + n}};
    all.insert(all.end(), attrs.begin(), attrs.end());
    T* channel = make<T>(port, all);
    // Pass 1 runs on both components before pass 2 starts on either, parent first. An error from
    // any of the four calls ends up in the returned text.
    return raised([&] {
      port->check(1, &buff);
      channel->check(1, &buff);
      port->check(2, &buff);
      channel->check(2, &buff);
    });
  }
  // A port with a TCP server channel "vc", checked.
  tm_tcp* checked_channel(const attr_list& extra = {}) {
    // The port and the signal "vc" have fixed names here, so a test calls this once; further
    // channels in the same test get names of their own.
    tm_port* port = make_port({});
    add_sig("vc");
    // With "svr" at 1 no ip is needed, and port 1 is the lowest accepted value, so this set passes
    // the checks as it stands. No socket is opened, so the number need not be free.
    attr_list all = {{"var_ok", "vc"}, {"svr", "1"}, {"port", "1"}};
    all.insert(all.end(), extra.begin(), extra.end());
    tm_tcp* channel = make<tm_tcp>(port, all);
    // EXPECT rather than ASSERT, because an ASSERT needs a function returning void. A failed check
    // is therefore reported but the channel is still returned and the test goes on.
    EXPECT_EQ(raised([&] {
                port->check(1, &buff);
                channel->check(1, &buff);
                port->check(2, &buff);
                channel->check(2, &buff);
              }),
              "");
    return channel;
  }
  // Hands an update of the signal to the channel as the calculation cycle would.
  void news(tm_sig* sig, double value, uint32_t status) {
    // The update goes through the same list and delivery that carry several updates at once; its
    // effect is read afterwards through is_locked().
    tm_upd_list processed;
    muDS r;
    r.value = value;
    r.status = status;
    push_update(processed, sig, r);
    buff.deliver_news(processed);
  }
  // Number of the row being built, counted from 1. The table tests also print it, so a failure
  // names its place in the table.
  int rows = 0;
};

// One table entry: attributes to add and the expected outcome.
struct range_row {
  attr_list attrs;
  std::string message;  // the start of the expected message; "" = the check passes
};

}  // namespace

TEST_F(channel_checks, every_channel_element_is_registered) {
  // The component is created without a parent, so this covers only the link between element name
  // and class: the name that creates an object must be the one it reports.
  for (const char* name : {"canalTCP", "canalSerial", "SSL", "bridgeTCP", "port"}) {
    std::unique_ptr<tm_ref> c(create_component(nullptr, name));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_STREQ(c->type_name(), name);
  }
}

TEST_F(channel_checks, tcp_channel_under_a_component_without_channels_fails) {
  add_sig("px");
  add_sig("vc");
  // Both signals exist and the channel's own attributes are valid, which leaves the parent's type
  // as the thing to complain about. The text in brackets is the path from the parent down to the
  // failing component.
  tm_ref* parent = make<probe_ok>(nullptr, {{"var_ok", "px"}});
  make<tm_tcp>(parent, {{"var_ok", "vc"}, {"svr", "1"}, {"port", "2404"}});
  EXPECT_EQ(check_error(),
            "Родитель должен быть 'protocol' : 'Канал TCP' (px probe / vc Канал TCP)");
}

TEST_F(channel_checks, tcp_channel_attribute_rules) {
  // The values sit just outside each range, such as 0 and 65536 for 1..65535. The last row pairs
  // startpause 600, the top of its range, with sockhold 3, and the message must name sockhold.
  const std::vector<range_row> rows_table = {
      {{{"svr", "0"}, {"port", "2404"}}, "Не задан ip : 'Канал TCP'"},
      {{{"svr", "1"}, {"port", "2404"}}, ""},  // a server binds all interfaces
      {{{"svr", "1"}, {"port", "0"}}, "Параметр port вне 1..65535"},
      {{{"svr", "1"}, {"port", "65536"}}, "Параметр port вне 1..65535"},
      {{{"svr", "1"}, {"port", "1"}, {"log_to", "4"}}, "Параметр log_to вне 0..3"},
      {{{"ip", "127.0.0.1"}, {"port", "1"}, {"iport", "65536"}}, "Параметр iport вне 1..65535"},
      {{{"svr", "1"}, {"port", "1"}, {"iport", "65536"}}, ""},  // only a client has one
      {{{"svr", "1"}, {"port", "1"}, {"startpause", "601"}}, "Параметр startpause вне 0..600"},
      {{{"svr", "1"}, {"port", "1"}, {"startpause", "600"}, {"sockhold", "3"}},
       "Параметр sockhold вне 0..2"},
  };
  for (const range_row& row : rows_table) {
    const std::string message = channel_error<tm_tcp>(row.attrs);
    // The empty message needs its own branch: every string starts with the empty string, so the
    // prefix comparison below would accept any error.
    if (row.message.empty()) {
      EXPECT_EQ(message, "") << rows;
    } else {
      // rfind with position 0 can match at the start only, so this is a "starts with" test. The
      // component path that follows in the message holds generated names and is not compared.
      EXPECT_EQ(message.rfind(row.message, 0), 0u) << rows << ": " << message;
    }
  }
}

TEST_F(channel_checks, serial_channel_attribute_rules) {
  const attr_list good = {{"cfn", "ttyS1"}, {"cbod", "9600"}, {"cbit", "8"}};
  // Changes are added behind the valid set, not put in place of the old entries. For {"cbod", "9"}
  // the list holds 9600 and then 9, and the expected error shows that the later one counts.
  auto with = [&](const attr_list& changes) {
    attr_list all = good;
    all.insert(all.end(), changes.begin(), changes.end());
    return all;
  };
  // Each failing row spoils one attribute of a set that passes in the first row, so the message
  // can be put down to that change. An empty cfn is treated as a missing one.
  const std::vector<range_row> rows_table = {
      {good, ""},
      {with({{"cfn", ""}}), "Не задан cfn"},
      {with({{"cbod", "9"}}), "Параметр cbod вне 10..10000000"},
      {with({{"cbod", "10000001"}}), "Параметр cbod вне 10..10000000"},
      {with({{"cbit", "4"}}), "Параметр cbit вне 5..8"},
      {with({{"cpar", "5"}}), "Параметр cpar вне 0..4"},
      {with({{"cstop", "3"}}), "Параметр cstop вне 0..2"},
      {with({{"log_to", "4"}}), "Параметр log_to вне 0..3"},
      {with({{"startpause", "601"}}), "Параметр startpause вне 0..600"},
      {with({{"hush", "61"}}), "Параметр hush вне 0..60"},
  };
  for (const range_row& row : rows_table) {
    const std::string message = channel_error<tm_com>(row.attrs);
    if (row.message.empty()) {
      EXPECT_EQ(message, "") << rows;
    } else {
      EXPECT_EQ(message.rfind(row.message, 0), 0u) << rows << ": " << message;
    }
  }
}

TEST_F(channel_checks, channels_report_their_configured_line_speed) {
  tm_port* port = make_port({});
  add_sig("vt");
  add_sig("vs");
  // A TCP channel has no line speed of its own and takes it from "bitr", while the serial channel
  // uses the "cbod" it opens the port with.
  auto* tcp = make<tm_tcp>(port, {{"var_ok", "vt"}, {"svr", "1"}, {"port", "1"}, {"bitr", "1200"}});
  auto* com = make<tm_com>(port, {{"var_ok", "vs"}, {"cfn", "x"}, {"cbod", "19200"}, {"cbit", "8"}});
  ASSERT_EQ(check_error(), "");
  EXPECT_EQ(tcp->bit_rate(), 1200);
  EXPECT_EQ(com->bit_rate(), 19200);
  // The parameters refer to the channel through its interface. The cast makes the comparison use
  // the interface's address within the object, which may differ from the object's own.
  EXPECT_EQ(com->params().channel, static_cast<xqKIT::i_canal*>(com));
}

TEST_F(channel_checks, lock_signal_news_decide_the_lock) {
  tm_sig* lk = add_sig("lk");
  tm_tcp* channel = checked_channel({{"varlock", "lk"}});
  // The text names the channel's signal first and the lock signal second.
  EXPECT_EQ(channel->lock_text(), " : vc : lk");
  EXPECT_EQ(lk->current.status & tm_status::_aUSE, 0u);  // bound without marking it used
  EXPECT_FALSE(channel->is_locked());                    // nothing arrived yet
  struct step {
    double value;
    uint32_t status;
    bool locked;
  };
  // The steps run in order on one channel, so each starts from the state the previous one left.
  // The uncertain 1.0 follows a locked step and must therefore release the lock, not merely fail
  // to set it; the 1.0 marked _aOLD then locks it again.
  const std::vector<step> steps = {
      {1.0, tm_status::_aBAD, false},  // invalid does not block
      {1.0, 0, true},
      {1.0, tm_status::_aUNC, false},  // uncertain does not block
      {1.0, tm_status::_aOLD, true},
      {0.0, 0, false},
  };
  for (const step& s : steps) {
    news(lk, s.value, s.status);
    EXPECT_EQ(channel->is_locked(), s.locked) << s.value << " " << s.status;
    EXPECT_EQ(channel->is_locked(), s.locked);  // without news the last state holds
  }
  // Of several pending updates the last decides.
  tm_upd_list processed;
  // The last step left the channel unlocked. A 1.0 and then a default value arrive in one
  // delivery, so a locked result here could come only from the earlier update being used.
  muDS on;
  on.value = 1.0;
  push_update(processed, lk, on);
  push_update(processed, lk, muDS());
  buff.deliver_news(processed);
  EXPECT_FALSE(channel->is_locked());
}

TEST_F(channel_checks, lock_signal_must_exist) {
  tm_port* port = make_port({});
  add_sig("vc");
  // "vc" exists and "nolk" was never added, so the error concerns the name in "varlock".
  make<tm_tcp>(port, {{"var_ok", "vc"}, {"svr", "1"}, {"port", "1"}, {"varlock", "nolk"}});
  EXPECT_EQ(check_error().rfind("Нет сигнала nolk", 0), 0u);
}

TEST_F(channel_checks, server_validity_follows_its_connection_count) {
  tm_tcp* server = checked_channel();
  // The count goes 1, 2, 1: losing one of two connections leaves the server valid. It becomes
  // invalid at 0, with the second loss.
  server->set_connected(true);
  server->set_connected(true);
  server->set_connected(false);
  EXPECT_TRUE(server->is_ok());
  EXPECT_EQ(server->connections(), 1);
  server->set_connected(false);
  EXPECT_FALSE(server->is_ok());
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(channel_checks, initialisation_lines_come_from_icmd_text) {
  tm_port* port = make_port({});
  // No check is run on this channel, which is why "vc" need not exist as a signal; the lines are
  // available as soon as the text has been fed.
  auto* channel = make<tm_tcp>(port, {{"var_ok", "vc"}, {"ip", "127.0.0.1"}, {"port", "1"}});
  feed_text(channel, "other", "X");
  // Lines may end in CR LF or in LF alone, the empty line between AT1 and AT2 is dropped, and AT3
  // counts although nothing ends it. Text under another element name, such as "other", adds
  // nothing.
  feed_text(channel, "icmd", "AT1\r\n\r\nAT2\nAT3");
  EXPECT_EQ(channel->init_lines(), (std::vector<std::string>{"AT1", "AT2", "AT3"}));
}

// Each line goes out after a quiet pass or after the 10th answer; after the last line the next
// quiet pass ends the connection.
TEST(tcp_init, lines_are_sent_one_per_quiet_pass_or_tenth_answer) {
  // The parser is given the address of this list, so the list is declared first and outlives it.
  const std::vector<std::string> lines = {"AT1", "AT22"};
  tm_tcp_init parser(&lines, nullptr);
  EXPECT_EQ(parser.name(), "tcp_init");
  EXPECT_EQ(parser.timeout_ms(), 50);
  EXPECT_EQ(parser.recv_space(), 255);
  EXPECT_EQ(parser.send_len(), 0);
  // A pass with 0 bytes is a quiet one. The first releases "AT1", and the length of 3 shows that
  // no line ending is added in the send area.
  EXPECT_EQ(parser.process(0), xq_pass_continue);
  ASSERT_EQ(parser.send_len(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(parser.send_buf()), 3), "AT1");
  // The sender reports the block as gone, which empties the area; the zero lengths expected in the
  // loop depend on it.
  parser.sent();
  // Each call with bytes counts as one answer, whatever its length. These are answers 1 to 9,
  // during which the second line is held back.
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(parser.process(2), xq_pass_continue);
    EXPECT_EQ(parser.send_len(), 0) << i;
  }
  EXPECT_EQ(parser.process(2), xq_pass_continue);  // the 10th answer
  ASSERT_EQ(parser.send_len(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(parser.send_buf()), 4), "AT22");
  parser.sent();
  // An answer after the last line keeps the connection open; the quiet pass after it ends it.
  EXPECT_EQ(parser.process(1), xq_pass_continue);
  EXPECT_EQ(parser.process(0), xq_pass_end);
  EXPECT_EQ(parser.send_len(), 0);
}

// ---- "SSL" --------------------------------------------------------------------------------------
TEST_F(channel_checks, ssl_only_under_tcp_channel_or_bridge) {
  tm_port* port = make_port({});
  add_sig("vs");
  // The serial channel's own attributes are valid, so the error comes from the SSL element, which
  // accepts a TCP channel or a TCP bridge as parent.
  auto* com = make<tm_com>(port, {{"var_ok", "vs"}, {"cfn", "x"}, {"cbod", "9600"}, {"cbit", "8"}});
  make<tm_ssl>(com, {});
  EXPECT_EQ(check_error(),
            "Родитель должен быть ''Канал TCP','Мост TCP'' : 'SSL' (vp port / vs Канал COM / SSL)");
}

TEST_F(channel_checks, second_ssl_under_one_channel_fails) {
  tm_tcp* channel = checked_channel();
  // SSL attaches to its parent in check pass 1, so the first must be checked before the second can
  // find the place taken.
  make<tm_ssl>(channel, {})->check(1, &buff);
  tm_ssl* second = make<tm_ssl>(channel, {});
  EXPECT_EQ(raised([&] { second->check(1, &buff); }),
            "SSL уже есть : 'SSL' (vp port / vc Канал TCP / SSL)");
}

TEST_F(channel_checks, ssl_files_are_found_as_given_or_in_the_tls_folder) {
  // Two of the four paths exist: one given in full, one by bare name in the TLS folder. The other
  // two are absent, which shows where a missing path is resolved to.
  const std::string own = inst.dir.file("own.pem");
  xqKIT::xq_file_write_str(own, "x", false);
  xqKIT::xq_file_write_str(path_mostls_dir() + "srv.pem", "x", false);
  tm_tcp* channel = checked_channel();
  tm_ssl* ssl = make<tm_ssl>(channel, {{"sslcafile", own},
                                       {"sslcertfile", "srv.pem"},
                                       {"sslkeyfile", "none.key"},
                                       {"sslcapath", "nodir"}});
  ASSERT_EQ(raised([&] { ssl->check(1, &buff); }), "");  // missing files only warn
  // The addresses are compared: the channel refers to the settings held inside the SSL component,
  // so that component must live as long as the channel uses them.
  EXPECT_EQ(channel->tls_settings(), &ssl->settings());
  EXPECT_EQ(ssl->settings().ca_file, own);
  // A bare name gets the TLS folder in front, whether or not anything is found there; the missing
  // key and folder below resolve the same way, and the warnings quote the resolved path.
  EXPECT_EQ(ssl->settings().cert_file, path_mostls_dir() + "srv.pem");
  EXPECT_EQ(ssl->settings().key_file, path_mostls_dir() + "none.key");
  EXPECT_EQ(ssl->settings().ca_path, path_mostls_dir() + "nodir");
  const std::string log = main_log_text();
  EXPECT_NE(log.find("sslkeyfile нет файла: " + path_mostls_dir() + "none.key"),
            std::string::npos) << log;
  EXPECT_NE(log.find("sslcapath нет папки: " + path_mostls_dir() + "nodir"), std::string::npos);
  // The two files that were found must leave no line in the log.
  EXPECT_EQ(log.find("sslcertfile"), std::string::npos);
  EXPECT_EQ(log.find("sslcafile"), std::string::npos);

  // Empty attributes are absent settings.
  tm_tcp* other = make<tm_tcp>(nullptr, {});
  // This parent has no port above it and was not checked; pass 1 of SSL needs just a parent of the
  // right type.
  tm_ssl* empty = make<tm_ssl>(other, {});
  empty->check(1, &buff);
  EXPECT_EQ(empty->settings().ca_file, "");
  EXPECT_EQ(empty->settings().key_file, "");
}

// ---- "bridgeTCP" --------------------------------------------------------------------------------
TEST_F(channel_checks, bridge_must_stand_under_a_channel) {
  tm_port* port = make_port({});
  add_sig("vb");
  // The bridge's attributes are valid, so its place directly under the port is what fails.
  make<tm_bridge_tcp>(port, {{"var_ok", "vb"}, {"port", "1"}, {"log_sz", "1"}});
  EXPECT_EQ(check_error(), "Родитель должен быть 'Canal' : 'Мост TCP' (vp port / vb Мост TCP)");
}

TEST_F(channel_checks, second_bridge_under_one_channel_fails_on_the_channel) {
  tm_tcp* channel = checked_channel();
  add_sig("b1");
  add_sig("b2");
  // Both bridges are built before either is checked. Building does not attach a bridge to the
  // channel; check pass 1 does, so the order of the two checks decides which is kept.
  auto* first = make<tm_bridge_tcp>(channel, {{"var_ok", "b1"}, {"port", "1"}, {"log_sz", "1"}});
  auto* second = make<tm_bridge_tcp>(channel, {{"var_ok", "b2"}, {"port", "2"}, {"log_sz", "1"}});
  ASSERT_EQ(raised([&] { first->check(1, &buff); }), "");
  EXPECT_EQ(channel->bridge(), first);
  // The message ends with the channel's path, not the bridge's, because it is raised in the
  // channel's name.
  EXPECT_EQ(raised([&] { second->check(1, &buff); }),
            "Уже есть 'Мост TCP' для  : 'Канал TCP' (vp port / vc Канал TCP)");
}

TEST_F(channel_checks, bridge_attribute_rules_and_defaults) {
  // The empty row leaves just the basic attributes, so it passes and serves to read the defaults.
  const std::vector<range_row> rows_table = {
      {{{"port", "0"}}, "Параметр port вне 1..65535"},
      {{{"tcpto", "86401"}}, "Параметр tcpto вне 0..86400"},
      {{{"brto", "0"}}, "Параметр brto вне 1..3000"},
      {{{"brto", "3001"}}, "Параметр brto вне 1..3000"},
      {{{"log", "3"}}, "Параметр log вне 0..2"},
      {{{"log_sz", "0"}}, "Параметр log_sz вне 1..10000"},
      {{}, ""},
  };
  for (const range_row& row : rows_table) {
    const std::string n = std::to_string(++rows);
    tm_port* port = make_port({}, "p" + n);
    add_sig("c" + n);
    add_sig("b" + n);
    auto* channel = make<tm_tcp>(port, {{"var_ok", "c" + n}, {"svr", "1"}, {"port", "1"}});
    // The row's attributes come last and override the valid port and log_sz given here.
    attr_list all = {{"var_ok", "b" + n}, {"port", "1"}, {"log_sz", "1"}};
    all.insert(all.end(), row.attrs.begin(), row.attrs.end());
    auto* bridge = make<tm_bridge_tcp>(channel, all);
    // Check pass 1 alone is enough, as the ranges are tested there. The channel goes first, as the
    // bridge attaches to it.
    const std::string message = raised([&] {
      channel->check(1, &buff);
      bridge->check(1, &buff);
    });
    if (row.message.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_TRUE(bridge->server());  // a missing "svr" means server
      EXPECT_EQ(bridge->pass_ms(), 100);
      // Without "log" there is no log object, even though log_sz is given.
      EXPECT_EQ(bridge->log(), nullptr);
    } else {
      EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
    }
  }
  tm_tcp* channel = checked_channel();
  add_sig("vb");
  // The opposite settings: client mode, and "log" at 1, which creates a log file named after the
  // bridge's signal.
  auto* client = make<tm_bridge_tcp>(
      channel, {{"var_ok", "vb"}, {"port", "1"}, {"svr", "0"}, {"log", "1"}, {"log_sz", "5"}});
  client->check(1, &buff);
  EXPECT_FALSE(client->server());
  ASSERT_NE(client->log(), nullptr);
  EXPECT_EQ(client->log()->file_name(), path_logs_dir(false) + "vb.log");
  EXPECT_EQ(client->name(), "vb");
  // Once the bridge is attached, the channel gives the bridge's name as its callback name, not its
  // own "vc".
  EXPECT_EQ(channel->callback_name(), "vb");
}

// An "SSL" child of the bridge secures the bridge's connections (it used to be ignored in favour
// of the channel's settings, so configured encryption could silently be absent).
TEST_F(channel_checks, bridge_uses_its_own_ssl_child_before_the_channel_s) {
  tm_tcp* channel = checked_channel();
  add_sig("vb");
  auto* bridge = make<tm_bridge_tcp>(channel, {{"var_ok", "vb"}, {"port", "1"}, {"log_sz", "1"}});
  bridge->check(1, &buff);
  // The settings are looked up at each call, not fixed by the bridge's check: the result goes from
  // none to the channel's and then to the bridge's own as SSL elements are added.
  EXPECT_EQ(bridge->tls_in_use(), nullptr);
  tm_ssl* channel_ssl = make<tm_ssl>(channel, {});
  channel_ssl->check(1, &buff);
  EXPECT_EQ(bridge->tls_in_use(), &channel_ssl->settings());
  tm_ssl* own = make<tm_ssl>(bridge, {});
  own->check(1, &buff);
  EXPECT_EQ(bridge->tls_in_use(), &own->settings());
}
