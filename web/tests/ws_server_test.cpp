// The web server on loopback in a sandboxed installation: the replies and the buffers of a
// connection (the pure texts are tested in ws_text_test.cpp); the settings start stores and the
// size bound of the web log; HTTP file serving to whom and with which
// headers (curl); the websocket login, the first-message session check and the frames of a
// long output (a python websocket client); HTTPS with a certificate made by openssl, the
// redirect of plain HTTP on the TLS port and the retry while the key is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_file.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/wait.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_sessions.h"
#include "web/tests/send_kit.h"
#include "web/tests/ws_fixture.h"

using tm_test::read_file;
using tm_test::wait_until;

namespace {

using namespace tm_web_test;

// ---- Pure helpers ----------------------------------------------------------------------------

TEST(ws_frames, reply_counts_characters_not_bytes) {
  xqKIT::xq_log log;
  tm_ws_base base(nullptr, "tm_data", &log, nullptr);
  tm_ws_protocol c(&base, "tm_data:127.0.0.1:1 :");
  struct row {
    std::string text;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"OK", "2#OK"},
      {"\xD1\x8F\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE", "6#\xD1\x8F\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE"},
      {"", "0#"},
      {"a\xE2\x82\xAC" "b", "3#a\xE2\x82\xAC" "b"},
  };
  for (const row& r : rows) {
    c.output.text = "left over";
    c.reply(r.text);
    EXPECT_EQ(c.output.text, r.expected);
  }
}

TEST(ws_frames, received_input_is_capped_and_the_connection_closes) {
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(dir.file("web.log"), 1000000, 0));
  tm_ws_base base(nullptr, "tm_data", &log, nullptr);
  tm_ws_protocol c(&base, "tm_data:127.0.0.1:1 :");
  const std::string piece(64 * 1024, 'p');
  for (size_t got = 0; got + piece.size() <= tm_ws_protocol::k_max_input; got += piece.size())
    c.received(piece.data(), piece.size());
  ASSERT_NE(c.input, nullptr);
  EXPECT_EQ(c.input->text.size(), tm_ws_protocol::k_max_input);  // up to the cap all is kept
  EXPECT_EQ(c.status, 0);
  c.received("x", 1);
  EXPECT_EQ(c.input, nullptr);  // dropped
  EXPECT_EQ(c.status, -2);      // closed at once
  c.received(piece.data(), piece.size());
  c.received(piece.data(), piece.size());
  const std::string text = read_file(dir.file("web.log"));
  const std::string line = "tm_data:127.0.0.1:1 :bigInput sz=" + std::to_string(tm_ws_protocol::k_max_input + 1);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("bigInput"), text.rfind("bigInput"));  // once
}

TEST(ws_frames, output_buffer_gives_memory_back_after_a_burst) {
  tm_ws_buffer b(1);
  b.text.assign(100000, 'x');
  b.clear();
  const size_t burst = b.text.capacity();
  ASSERT_GE(burst, 100000u);
  // the high-water mark halves at every step; the capacity follows it down
  for (int i = 0; i < 40; ++i) {
    b.shrink_step();
    b.text = "small";
    b.clear();
  }
  EXPECT_LT(b.text.capacity(), burst);
  EXPECT_LE(b.text.capacity(), 1024u);
}


std::string body_of(const std::string& response) {
  const size_t at = response.rfind("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST_F(web_server, serves_files_to_whom_they_belong) {
  start();
  const std::string admin = session_of("admin");
  const std::string oper = session_of("oper");
  const std::string viewer = session_of("viewer");
  const std::string dis = session_of("dis_reader");
  const std::string op_x = session_of("op_x");
  const std::string refused = "EMPTY";  // closed without an answer
  struct row {
    std::string uri;
    std::string cookie;
    std::string body;  // or refused
    std::string type;
  };
  const std::vector<row> rows = {
      {"/", "", "LOGIN PAGE", "text/html"},
      {"/xq/xq_hash.js", "", "HASH SCRIPT", "application/javascript"},
      {"/conf.html", "", "LOGIN PAGE", "text/html"},
      {"/client.html", "", "LOGIN PAGE", "text/html"},
      {"/other.html", "", "LOGIN PAGE", "text/html"},
      {"/conf.html", "nobody_1234", "LOGIN PAGE", "text/html"},
      {"/conf.html", viewer, "LOGIN PAGE", "text/html"},
      {"/client.html", viewer, "LOGIN PAGE", "text/html"},
      {"/conf.html", oper, "LOGIN PAGE", "text/html"},
      {"/client.html", oper, "CLIENT PAGE", "text/html"},
      {"/conf.html", admin, "CONF PAGE", "text/html"},
      {"/conf.html", op_x, "CONF PAGE", "text/html"},  // the user comes from the table
      {"/style.css", "", refused, ""},
      {"/$img/pic.gif", "", refused, ""},
      {"/$img/pic.gif", viewer, "GIF IMAGE", "image/gif"},
      {"/$/conf/copy.cfg", viewer, refused, ""},
      {"/$/conf/copy.cfg", admin, "CONF COPY", "text/plain"},
      {"/$/conf/conf.xml", op_x, "<conf/>", "text/xml"},
      {"/$/dis/d.dat", viewer, refused, ""},
      {"/$/dis/d.dat", dis, "DIS FILE", "text/plain"},
      {"/$/logarh/old.log", op_x, refused, ""},
      {"/$/logarh/old.log", admin, "ARCHIVED LOG", "text/plain"},
      {"/$/nothing/x", admin, refused, ""},
      {"/a%00b.html", admin, refused, ""},
      // ".." or a folder left once the version suffix is cut
      {"/..,1", admin, "NOT SERVED", ""},
      {"/$img/..,1", viewer, "NOT SERVED", ""},
      {"/$img/,1", viewer, "NOT SERVED", ""},
      {"/$/scheme/..,1", viewer, "NOT SERVED", ""},
      {"/$audio/_..,1", viewer, "NOT SERVED", ""},
      // the library itself answers this one (404); it is never served
      {"/$/conf/%2e%2e/%2e%2e/bin/secret.txt", admin, "NOT SERVED", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.uri + " cookie " + r.cookie);
    const run_result got = curl(r.uri, r.cookie);
    if (r.body == "NOT SERVED") {
      EXPECT_TRUE(got.code == 52 || has(got.out, " 404 ") || has(got.out, " 403 ")) << got.out;
      EXPECT_FALSE(has(got.out, "SECRET"));
      EXPECT_FALSE(has(got.out, " 200 ")) << got.out;
      continue;
    }
    if (r.body == refused) {
      EXPECT_EQ(got.code, 52) << got.out;  // curl: empty reply from server
      EXPECT_FALSE(has(got.out, "SECRET"));
      continue;
    }
    ASSERT_EQ(got.code, 0);
    EXPECT_EQ(body_of(got.out), r.body);
    EXPECT_TRUE(has(got.out, "content-type: " + r.type) || has(got.out, "Content-Type: " + r.type))
        << got.out;
    EXPECT_FALSE(has(got.out, "Expires:") || has(got.out, "expires:"));
  }
  // the web log names the requests and never a session id
  EXPECT_TRUE(has(web_log(), "GET /$/conf/copy.cfg"));
  for (const std::string& id : {admin, oper, viewer, dis, op_x}) EXPECT_FALSE(has(web_log(), id));
}

// A browser asks for the files of a page one after the other on one kept-alive connection:
// each request gets its own file, and the connection is reused rather than closed.
TEST_F(web_server, a_kept_alive_connection_serves_each_request_its_own_file) {
  start();
  const std::string admin = session_of("admin");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string c = "curl -s --max-time 60 -w '|%{num_connects};' -H " +
                  sh_quote("Cookie: conf_sess=" + admin);
  for (const char* uri : {"/$img/pic.gif", "/style.css", "/$img/pic.gif"}) c += " " + sh_quote(base + uri);
  const run_result got = run(c);
  ASSERT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "GIF IMAGE|1;STYLE|0;GIF IMAGE|0;");
}

TEST_F(web_server, the_path_is_percent_decoded_once) {
  start();
  const std::string viewer = session_of("viewer");
  const run_result once = curl("/$img/pic%2Egif", viewer);
  ASSERT_EQ(once.code, 0);
  EXPECT_EQ(body_of(once.out), "GIF IMAGE");
  // "%25" is a percent sign: "pic%2Egif" is another name, not pic.gif again
  const run_result twice = curl("/$img/pic%252Egif", viewer);
  EXPECT_NE(body_of(twice.out), "GIF IMAGE") << twice.out;
}

TEST_F(web_server, version_suffix_serves_the_file_with_both_cache_headers) {
  start();
  const std::string admin = session_of("admin");
  const int year = xqKIT::xq_ms_year(xqKIT::xq_time_ms());
  for (const std::string uri : {"/$img/pic.gif,123", "/style.css,7"}) {
    SCOPED_TRACE(uri);
    const run_result got = curl(uri, admin);
    ASSERT_EQ(got.code, 0);
    EXPECT_TRUE(body_of(got.out) == "GIF IMAGE" || body_of(got.out) == "STYLE");
    EXPECT_TRUE(has(got.out, "Expires: Thu, 31 Dec " + std::to_string(year + 10) + " 23:55:55 GMT\r\n"));
    EXPECT_TRUE(has(got.out, "Cache-Control: public, only-if-cached, immutable, max-age=315360000\r\n"));
  }
}

TEST_F(web_server, login_by_uri_leads_only_to_a_page) {
  start();
  const run_result good = curl("/$conf.html&admin=pw_admin");
  ASSERT_EQ(good.code, 0) << web_log();
  const std::string page = body_of(good.out);
  EXPECT_TRUE(has(page, "document.cookie='conf_sess=admin_")) << page;
  EXPECT_TRUE(has(page, "; path=/; SameSite=Strict';"));
  EXPECT_FALSE(has(page, "Secure"));
  EXPECT_TRUE(has(page, "window.location='conf.html';"));
  EXPECT_TRUE(has(good.out, "Cache-Control: no-store\r\n")) << good.out;  // never kept by a cache
  EXPECT_FALSE(has(good.out, "immutable"));
  const size_t at = page.find("conf_sess=") + 10;
  const std::string id = page.substr(at, page.find(';', at) - at);
  EXPECT_TRUE(tm_ws_sessions::instance().contains(id));
  EXPECT_FALSE(has(web_log(), "pw_admin"));  // the login text is not logged
  EXPECT_FALSE(has(web_log(), id)) << web_log();
  // the page was a temporary file of this one transfer
  EXPECT_TRUE(wait_until([&] { return ws->pending_count() == 0; }));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_local_dir() + tm_ws_session_file_name(id)));

  for (const std::string uri : {"/$confx.js&admin=pw_admin.html", "/$conf.html&admin=wrong",
                                "/$conf.html", "/$conf.html&",
                                "/$conf%27);alert(1);(%27.html&admin=pw_admin"}) {
    SCOPED_TRACE(uri);
    const int64_t t0 = xqKIT::xq_tick();
    const run_result got = curl(uri);
    EXPECT_EQ(got.code, 52) << got.out;
    if (uri == "/$conf.html&admin=wrong") {
      EXPECT_GE(xqKIT::xq_tick() - t0, int64_t{1000} * 1000000);  // held back, at least 1 s
    }
  }
}

TEST_F(web_server, websocket_login_replies_once_and_closes) {
  start();
  struct row {
    std::string message;
    std::string reply_start;  // the reply up to the session id, or the whole reply
    bool session;
    bool refused;
  };
  const std::vector<row> rows = {
      {"user=admin\nhash=" + client_hash("pw_admin", "admin") + "\nclient=0", "conf_sess=admin_", true, false},
      {"user=oper\nhash=" + client_hash("pw_oper", "oper") + "\nclient=1", "conf_sess=oper_", true, false},
      {"user=oper\nhash=" + client_hash("pw_oper", "oper") + "\nclient=0",
       "user=oper;loginmess=У пользователя 'oper' нет прав открыть DI-rorivodidodi.;", false, false},
      {"user=viewer\nhash=" + client_hash("pw_viewer", "viewer") + "\nclient=1",
       "user=viewer;loginmess=У пользователя 'viewer' нет прав открыть RO-zevodu.;", false, false},
      {"user=admin\nhash=" + client_hash("wrong", "admin") + "\nclient=0",
       "user=admin;loginmess=Неверное имя пользователя или пароль.;", false, true},
      {"nothing", "user=;loginmess=", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    const ws_result got = ws_client("tm_login", {r.message});
    ASSERT_TRUE(got.open) << got.raw;
    ASSERT_EQ(got.frames.size(), 1u) << got.raw;
    EXPECT_TRUE(got.closed) << got.raw;  // closed after the one reply, with nothing more sent
    const std::string& reply = got.frames[0].text;
    if (r.reply_start == "user=;loginmess=") {
      EXPECT_EQ(reply, "loginmess=Неверное имя пользователя или пароль.;");
    } else if (r.session) {
      ASSERT_EQ(reply.compare(0, r.reply_start.size(), r.reply_start), 0) << reply;
      const std::string id = reply.substr(10, reply.find(';') - 10);
      EXPECT_TRUE(tm_ws_sessions::instance().contains(id));
      EXPECT_EQ(reply.substr(reply.find(';') + 1), "user=" + id.substr(0, id.find('_')) + ";");
    } else {
      EXPECT_EQ(reply, r.reply_start);
    }
    if (r.refused) {
      EXPECT_GE(got.frames[0].seconds, 1.0);  // held back at least 1 s
    }
  }
}

TEST_F(web_server, a_refusal_waiting_does_not_hold_other_logins) {
  start();
  // a refused login is pending; meanwhile another login is answered
  FILE* p = start_peer("tm_login", hex_of("user=admin\nhash=" + client_hash("bad", "admin")));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(wait_until([&] { return ws->pending_count() == 1; }));
  const ws_result good = ws_client("tm_login", {"user=admin\nhash=" + client_hash("pw_admin", "admin")});
  ASSERT_EQ(good.frames.size(), 1u);
  EXPECT_EQ(good.frames[0].text.compare(0, 16, "conf_sess=admin_"), 0);
  const std::string refused_out = finish_peer(p);
  const ws_result refused = parse_ws(refused_out);
  ASSERT_EQ(refused.frames.size(), 1u) << refused_out;
  EXPECT_EQ(refused.frames[0].text, "user=admin;loginmess=Неверное имя пользователя или пароль.;");
}

TEST_F(web_server, refusals_waiting_are_bounded_and_a_right_login_still_passes) {
  start();
  // The clock stands still: no refusal can become due while the test looks.
  tm_test::test_clock clock(xqKIT::xq_time_ms(), xqKIT::xq_tick());
  const size_t peers = tm_ws::k_max_refusals + 5;
  struct peer_out {
    FILE* p;
    std::string out;
    bool ended;
  };
  std::vector<peer_out> running;
  for (size_t i = 0; i < peers; ++i) {
    FILE* p = start_peer("tm_login", hex_of("user=admin\nhash=" + client_hash("bad" + std::to_string(i), "admin")));
    ASSERT_NE(p, nullptr);
    fcntl(fileno(p), F_SETFL, fcntl(fileno(p), F_GETFL) | O_NONBLOCK);
    running.push_back({p, std::string(), false});
  }
  // reads what the peers printed so far; the number of peers that have ended
  auto pump = [&] {
    size_t ended = 0;
    for (peer_out& r : running) {
      char buf[4096];
      ssize_t n = -1;
      while (!r.ended && (n = read(fileno(r.p), buf, sizeof buf)) != 0) {
        if (n < 0) break;
        r.out.append(buf, static_cast<size_t>(n));
      }
      if (!r.ended && n == 0) r.ended = true;
      if (r.ended) ++ended;
    }
    return ended;
  };
  // as many wait as may; the excess is closed at once, unanswered
  ASSERT_TRUE(wait_until([&] { return pump() == peers - tm_ws::k_max_refusals; }));
  EXPECT_EQ(ws->pending_count(), tm_ws::k_max_refusals);
  const ws_result good = ws_client("tm_login", {"user=admin\nhash=" + client_hash("pw_admin", "admin")});
  ASSERT_EQ(good.frames.size(), 1u) << good.raw;
  EXPECT_EQ(good.frames[0].text.compare(0, 16, "conf_sess=admin_"), 0);
  // none of the refusals was answered early
  EXPECT_EQ(ws->pending_count(), tm_ws::k_max_refusals);
  clock.advance_ms(tm_users_buff::k_refusal_delay_ms + 1);
  ASSERT_TRUE(wait_until([&] { return pump() == peers; }));
  size_t answered = 0, unanswered = 0;
  for (peer_out& x : running) {
    pclose(x.p);
    const ws_result r = parse_ws(x.out);
    EXPECT_TRUE(r.closed) << r.raw;
    if (r.frames.empty()) {
      ++unanswered;
    } else {
      ASSERT_EQ(r.frames.size(), 1u) << r.raw;
      EXPECT_EQ(r.frames[0].text, "user=admin;loginmess=Неверное имя пользователя или пароль.;");
      ++answered;
    }
  }
  EXPECT_EQ(answered, tm_ws::k_max_refusals);
  EXPECT_EQ(unanswered, peers - tm_ws::k_max_refusals);
  const std::string log = web_log();
  EXPECT_EQ(log.find("refusals wait already"), log.rfind("refusals wait already"));  // once per burst
}

TEST_F(web_server, login_message_in_fragments_and_names_that_hold_separators) {
  start();
  const std::string message = "user=admin\nhash=" + client_hash("pw_admin", "admin") + "\nclient=0";
  // the message in three fragments is one login
  const ws_result got = ws_client_raw("tm_login", hex_of(message.substr(0, 7)) + "+" +
                                                      hex_of(message.substr(7, 30)) + "+" +
                                                      hex_of(message.substr(37)));
  ASSERT_EQ(got.frames.size(), 1u) << got.raw;
  EXPECT_EQ(got.frames[0].text.compare(0, 16, "conf_sess=admin_"), 0) << got.frames[0].text;
  // a name with a separator of the reply is not echoed into it
  for (const std::string name : {"x;conf_sess=admin_1", "a=b"}) {
    SCOPED_TRACE(name);
    const ws_result r = ws_client("tm_login", {"user=" + name + "\nhash=" + client_hash("p", name)});
    ASSERT_EQ(r.frames.size(), 1u) << r.raw;
    EXPECT_EQ(r.frames[0].text, "loginmess=Неверное имя пользователя или пароль.;");
  }
}

TEST_F(web_server, pending_records_are_known_by_a_serial_never_reused) {
  tm_ws server(nullptr, &group, nullptr);
  const uint64_t a = server.add_pending(1, "first");
  ASSERT_NE(a, 0u);
  server.remove_pending(a);
  const uint64_t b = server.add_pending(1, "second");
  EXPECT_NE(a, b);
  tm_ws_pending found;
  EXPECT_FALSE(server.find_pending(a, found));  // the old serial names nothing, even now
  ASSERT_TRUE(server.find_pending(b, found));
  EXPECT_EQ(found.text, "second");
  server.remove_pending(a);  // removing by a stale serial leaves the new record
  EXPECT_EQ(server.pending_count(), 1u);
  server.sweep_pending(b);
  EXPECT_EQ(server.pending_count(), 0u);
}

TEST_F(web_server, first_message_session_check) {
  start();
  const std::string op_x = session_of("op_x");
  // refused first messages: each connection is closed with nothing sent
  struct row {
    std::string message;
    std::string log_text;
  };
  const std::vector<row> rows = {
      {"abc#", " неправильный протокол:\r\n[4] abc#"},
      {std::string(81, 'a'), " неправильный протокол:\r\n[81] " + std::string(40, 'a')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    const ws_result got = ws_client("tm_data", {r.message});
    EXPECT_TRUE(got.closed) << got.raw;
    EXPECT_TRUE(got.frames.empty());
    EXPECT_TRUE(has(web_log(), r.log_text));
  }
  EXPECT_FALSE(has(web_log(), std::string(41, 'a')));  // at most 40 bytes of the text
  // an unknown id: closed twice, named once in the main log and only by its digest
  // an id this process has not refused before (the table remembers refusals)
  const std::string unknown = "ghost_" + std::to_string(xqKIT::xq_tick());
  for (const char* sub : {"tm_ti", "tm_list"}) {
    const ws_result got = ws_client(sub, {unknown + "*x"});
    EXPECT_TRUE(got.closed) << got.raw;
  }
  const std::string line = "нет сессии: " + tm_ws_session_digest(unknown);
  const std::string main_text = main_log.text();
  EXPECT_TRUE(has(main_text, line));
  EXPECT_EQ(main_text.find(line), main_text.rfind(line));
  EXPECT_FALSE(has(main_text + web_log(), unknown));
  EXPECT_TRUE(has(web_log(), line + "\r\n[" + std::to_string(unknown.size() + 2) + "] " +
                                 tm_ws_session_digest(unknown) + "*x"));

  // the id in two pieces: the first waits for more; the user is the table's, not the id's text
  FILE* p = start_peer("tm_send", hex_of(op_x.substr(0, 4)) + " " + hex_of(op_x.substr(4) + "*rest"));
  ASSERT_NE(p, nullptr);
  tm_ws_protocol* c = checked_connection("tm_send");
  ASSERT_NE(c, nullptr);
  {
    xqKIT::xq_mutex_guard g(c->mutex);
    EXPECT_EQ(c->user, "op_x");
    EXPECT_EQ(c->status, 0);
    EXPECT_EQ(c->parse_pos, op_x.size() + 1);
    // a long output leaves in pieces, then the connection closes
    c->output.text = std::string(4078, 'a') + "\xD1\x8F" + std::string(920, 'b');
    c->status = -1;
  }
  const std::string out = finish_peer(p);
  const ws_result got = parse_ws(out);
  ASSERT_EQ(got.frames.size(), 2u) << out;
  EXPECT_EQ(got.frames[0].bytes, 4078u);
  EXPECT_EQ(got.frames[1].bytes, 922u);
  EXPECT_EQ(got.frames[0].text + got.frames[1].text, std::string(4078, 'a') + "\xD1\x8F" + std::string(920, 'b'));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(has(web_log(), "старт " + tm_ws_session_digest(op_x)));
  EXPECT_FALSE(has(web_log(), op_x));
}

TEST_F(web_server, ascii_output_leaves_as_4080_and_920) {
  start();
  const std::string admin = session_of("admin");
  // a journal request still without its "#": the connection waits and sends nothing of its own
  FILE* p = start_peer("tm_list", hex_of(admin + "*"));
  ASSERT_NE(p, nullptr);
  tm_ws_protocol* c = checked_connection("tm_list");
  ASSERT_NE(c, nullptr);
  {
    xqKIT::xq_mutex_guard g(c->mutex);
    c->output.text = std::string(5000, 'z');
    c->status = -1;
  }
  const std::string out = finish_peer(p);
  const ws_result got = parse_ws(out);
  ASSERT_EQ(got.frames.size(), 2u) << out;
  EXPECT_EQ(got.frames[0].bytes, 4080u);
  EXPECT_EQ(got.frames[1].bytes, 920u);
  EXPECT_TRUE(got.closed);
}

TEST_F(web_server, worker_ends_two_minutes_after_its_last_connection_and_comes_back) {
  start();
  tm_ws_base* list = ws->base_of("tm_list");
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->worker_running());  // no connection yet, no worker
  EXPECT_TRUE(ws_client("tm_list", {"abc#"}).closed);
  EXPECT_TRUE(list->worker_running());
  ASSERT_TRUE(wait_until([&] { return connections("tm_list").empty(); }));
  {
    tm_test::test_clock clock(xqKIT::xq_time_ms(), xqKIT::xq_tick());
    clock.advance_wall_ms(tm_ws_base::k_idle_end_ms + 1);
    ASSERT_TRUE(wait_until([&] { return !list->worker_running(); }));
  }
  ASSERT_TRUE(wait_until([&] { return has(web_log(), "tm_list: ***стоп****"); }));
  EXPECT_TRUE(ws_client("tm_list", {"abc#"}).closed);
  EXPECT_TRUE(list->worker_running());
  const std::string log = web_log();
  EXPECT_NE(log.find("tm_list: ***старт***"), log.rfind("tm_list: ***старт***"));
}

TEST_F(web_server, users_reload_ends_the_sessions_of_changed_users) {
  const std::string oper = session_of("oper");
  const std::string admin = session_of("admin");
  std::string changed;
  tm_users_buff::instance().reload_changed(changed);  // settles what the set-up changed
  ASSERT_EQ(tm_users_buff::instance().set_password("oper", client_hash("new", "oper")), 1);
  tm_users_buff::instance().reload_changed(changed);
  ASSERT_EQ(changed, "oper");
  tm_ws::users_changed(changed);
  EXPECT_FALSE(tm_ws_sessions::instance().contains(oper));
  EXPECT_TRUE(tm_ws_sessions::instance().contains(admin));
}

TEST_F(web_server, reply_helpers_send_and_save_files_and_run_commands) {
  xqKIT::xq_log log;
  tm_ws_base base(nullptr, "tm_send", &log, nullptr);
  tm_ws_protocol c(&base, "tm_send:127.0.0.1:1 :");
  const std::string dir = inst.dir.path();
  put(dir + "utf8.txt", "h\xC3\xA9llo");
  put(dir + "cp1251.txt", "\xFF\xE0");
  struct row {
    std::string file;
    std::string request;  // the input, the parse position behind its "*"
    int64_t offset;
    int result;
    std::string output;
    size_t parse_pos;  // after the call
  };
  const std::vector<row> rows = {
      {"utf8.txt", "id*", 0, 1, "5#h\xC3\xA9llo", 3},
      {"utf8.txt", "id*", 1, 1, "4#\xC3\xA9llo", 3},
      {"utf8.txt", "id*3#tail", -1, 1, "3#llo", 5},
      {"utf8.txt", "id*", -1, 1, "5#h\xC3\xA9llo", 3},  // no "#": offset 0
      {"utf8.txt", "id*99#", -1, 1, "0#", 6},
      {"utf8.txt", "id*x1#", -1, 1, "5#h\xC3\xA9llo", 6},  // not a number: 0
      {"cp1251.txt", "id*", 0, 1, "2#\xD1\x8F\xD0\xB0", 3},
      {"missing.txt", "id*", 0, 0, "", 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file + " " + r.request);
    c.input.reset(new tm_ws_buffer(1));
    c.input->text = r.request;
    c.parse_pos = 3;
    c.output.clear();
    c.status = 0;
    EXPECT_EQ(c.send_file(dir + r.file, r.offset), r.result);
    EXPECT_EQ(c.output.text, r.output);
    EXPECT_EQ(c.status, r.result ? -1 : 0);
    EXPECT_EQ(c.parse_pos, r.parse_pos);
  }

  c.input->text = "id*new content";
  c.parse_pos = 3;
  c.user = "viewer";  // no right 21
  EXPECT_EQ(c.save_payload(dir + "saved.cfg", 21), 0);
  EXPECT_FALSE(xqKIT::xq_file_exists(dir + "saved.cfg"));
  EXPECT_EQ(c.output.text, "30#ERR - Для выполнения нет прав.");
  c.user = "op_x";
  EXPECT_EQ(c.save_payload(dir + "saved.cfg", 21), 1);
  EXPECT_EQ(read_file(dir + "saved.cfg"), "new content");
  EXPECT_EQ(c.output.text, "2#OK");
  EXPECT_EQ(c.save_payload(dir + "no/such/folder/x", 21), 0);
  EXPECT_EQ(c.output.text, "3#ERR");

  ASSERT_TRUE(log.open(dir + "cmd.log", 100000, 0));
  std::string error;
  EXPECT_EQ(tm_ws_run_command("exit 3", log, error), 3);
  EXPECT_EQ(tm_ws_run_command("true", log, error), 0);
  EXPECT_TRUE(error.empty());
  const std::string text = read_file(dir + "cmd.log");
  EXPECT_TRUE(has(text, "exit 3")) << text;
  EXPECT_TRUE(has(text, "status=3"));
  EXPECT_TRUE(has(text, "status=0"));
  c.user.clear();
}

TEST_F(web_server, restart_async_stops_and_starts_again) {
  start();
  ws->restart_async();
  ASSERT_TRUE(wait_until([&] {
    const std::string log = web_log();
    return has(log, "Изменение конфигурации.") && has(log, " СТОП") &&
           log.find(" СТАРТ ") != log.rfind(" СТАРТ ");
  }));
  ASSERT_TRUE(wait_until([&] { return ws->started(); }));
  EXPECT_TRUE(listening());
  EXPECT_EQ(curl("/").code, 0);
}

// ---- Settings ---------------------------------------------------------------------------------
// "LOG_SIZE_CONF" (kilobytes, 10 at least) bounds the web log: a log past its size loses its
// oldest tenth before the next line, so it stays near the limit and keeps its newest lines,
// in one file (no dated copies).
TEST_F(web_server, log_size_conf_bounds_the_web_log_by_cutting_its_oldest_lines) {
  struct row {
    std::string conf;  // the value in "all.cfg"
    int64_t limit;     // the size in bytes it gives
  };
  const std::vector<row> rows = {{"1", 10000}, {"-5", 10000}, {"20", 20000}};
  const std::string path = path_log_file("tm_web", false);
  for (const row& r : rows) {
    SCOPED_TRACE("LOG_SIZE_CONF=" + r.conf);
    if (ws) ws->stop();
    ws.reset();  // closes the log
    std::remove(path.c_str());
    {
      xqKIT::xq_cfg cfg(path_all_cfg());
      cfg.set_str("LOG_SIZE_CONF", r.conf);
      ASSERT_EQ(cfg.save(), 1);
    }
    start();
    ASSERT_EQ(ws->log().file_name(), path);
    // Lines of 100 bytes of text, numbered, far more than the limit holds.
    const int lines = static_cast<int>(r.limit / 100) * 6;
    auto text_of = [](int i) {
      std::string t = "size probe " + std::to_string(100000 + i) + " ";
      return t + std::string(100 - t.size(), 'x');
    };
    for (int i = 0; i < lines; ++i) ws->log().mes(text_of(i));
    const std::string text = read_file(path);
    // Past the limit by one line at most (a probe line is 131 bytes with its time and tag; a
    // line of the server thread may come last).
    EXPECT_LE(static_cast<int64_t>(text.size()), r.limit + 512);
    EXPECT_GT(static_cast<int64_t>(text.size()), r.limit * 8 / 10);
    EXPECT_TRUE(has(text, text_of(lines - 1)));
    EXPECT_FALSE(has(text, text_of(0)));
    EXPECT_FALSE(has(text, text_of(lines / 2)));
    std::vector<std::string> names;
    ASSERT_TRUE(tm_test::list_dir(xqKIT::xq_path_parent(path), names));
    for (const std::string& n : names) EXPECT_TRUE(n == "tm_web.log" || n.compare(0, 6, "tm_web") != 0) << n;
  }
}

TEST_F(web_server, tls_flag_moves_port_80_and_443_and_stores_it) {
  struct row {
    int ssl, port, expected;
  };
  const std::vector<row> rows = {{1, 80, 443}, {0, 443, 80}, {1, 8443, 8443}, {0, 8081, 8081}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.ssl) + " " + std::to_string(r.port));
    {
      xqKIT::xq_cfg cfg(path_all_cfg());
      // an address of no interface here: nothing is bound, the server retries
      cfg.set_str("HTTP_ADDR", "192.0.2.1");
      cfg.set_int("HTTP_PORT", r.port);
      cfg.set_int("HTTP_SSL", r.ssl);
      ASSERT_EQ(cfg.save(), 1);
    }
    tm_ws server(nullptr, &group, nullptr);
    server.start();
    EXPECT_EQ(server.port(), r.expected);
    server.stop();
    xqKIT::xq_cfg stored(path_all_cfg());
    EXPECT_EQ(stored.value("HTTP_PORT"), std::to_string(r.expected));
  }
  // missing keys are written back with their defaults
  xqKIT::xq_cfg stored(path_all_cfg());
  EXPECT_EQ(stored.value("HTTP_SESS"), "5");
  EXPECT_EQ(stored.value("LOG_SIZE_CONF"), "1000");
  EXPECT_EQ(stored.value("HTTP_WSLOG"), "3");
}

TEST_F(web_server, stop_and_start_from_the_caller_during_a_restart_never_hang) {
  start();
  for (int i = 0; i < 5; ++i) {
    ws->restart_async();
    ws->stop();
    ws->start();
  }
  // the restart threads may still stop and start: once they have, the server runs (a restart
  // still under way may stop it between two looks, so the answer is waited for)
  ASSERT_TRUE(wait_until([&] { return ws->started(); }));
  EXPECT_TRUE(wait_until([&] { return ws->started() && curl("/").code == 0; }));
  // the object goes while restarts are still under way: it waits for them first
  for (int i = 0; i < 3; ++i) ws->restart_async();
  ws.reset();
  EXPECT_TRUE(group.members().empty());
}

TEST_F(web_server, a_server_thread_that_cannot_start_leaves_the_server_stopped) {
  settings(0);
  tm_ws server(nullptr, &group, nullptr);
  group.fail_next_starts(1);
  server.start();
  EXPECT_FALSE(server.started());
  EXPECT_TRUE(has(web_log(), "the server thread could not be started"));
  server.stop();  // returns: nothing runs
  server.start();  // retried
  EXPECT_TRUE(server.started());
  EXPECT_TRUE(listening());
  server.stop();
  EXPECT_FALSE(server.started());
}

TEST_F(web_server, stop_without_start_returns_and_start_twice_runs_once) {
  tm_ws server(nullptr, &group, nullptr);
  server.stop();
  EXPECT_FALSE(server.started());
  settings(0);
  server.start();
  server.start();
  EXPECT_TRUE(server.started());
  EXPECT_TRUE(listening());
  server.stop();
  EXPECT_FALSE(server.started());
  EXPECT_TRUE(group.members().empty());
  const std::string log = web_log();
  EXPECT_EQ(log.find(" СТАРТ http://127.0.0.1:"), log.rfind(" СТАРТ http://127.0.0.1:"));
  EXPECT_TRUE(has(log, "HTTP:" + std::to_string(port) + " СТОП"));
}

// ---- TLS --------------------------------------------------------------------------------------
TEST_F(web_server, https_with_a_made_certificate_and_a_late_key) {
  const std::string key = path_tls_key();
  const std::string cert = path_tls_cert();
  xqKIT::xq_dir_force(xqKIT::xq_path_parent(key));
  std::remove(key.c_str());
  std::remove(cert.c_str());
  settings(1);
  ws.reset(new tm_ws(nullptr, &group, nullptr));
  ws->start();
  // without its key the server cannot start; it says so once and keeps trying
  ASSERT_TRUE(wait_until([&] { return has(web_log(), "не удалось инициализировать - "); }));
  tm_test::pause_ms(2500);  // several retries
  std::string log = web_log();
  EXPECT_EQ(log.find("не удалось инициализировать"), log.rfind("не удалось инициализировать"));
  const run_result made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                              sh_quote(key) + " -out " + sh_quote(cert));
  ASSERT_EQ(made.code, 0);
  ASSERT_TRUE(listening());

  const run_result page = curl("/", "", "https", "-k");
  ASSERT_EQ(page.code, 0) << page.out;
  EXPECT_EQ(body_of(page.out), "LOGIN PAGE");

  const run_result tls = run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(has(tls.out, "CN = 127.0.0.1") || has(tls.out, "CN=127.0.0.1")) << tls.out;

  // plain HTTP on the TLS port is sent to HTTPS
  const run_result plain = curl("/conf.html", "", "http");
  EXPECT_EQ(plain.code, 0);
  EXPECT_TRUE(has(plain.out, " 301") || has(plain.out, " 302") || has(plain.out, " 303")) << plain.out;
  EXPECT_TRUE(has(plain.out, "https://")) << plain.out;

  // the login page sets a cookie for HTTPS only
  const run_result login = curl("/$client.html&oper=pw_oper", "", "https", "-k");
  ASSERT_EQ(login.code, 0) << web_log();
  EXPECT_TRUE(has(body_of(login.out), "; path=/; SameSite=Strict; Secure';"));
}

TEST(ws_notifications, oldest_text_of_each_tag_per_take_and_a_bounded_list) {
  xqKIT::xq_thread_registry group{5};
  tm_ws ws(nullptr, &group, nullptr);
  int watching = 0, other = 0;
  ws.notify_add(&watching);
  for (int i = 0; i < 150; ++i) ws.notify("(SCH)", "s" + std::to_string(i));
  ws.notify("(MAP)", "m");
  ws.notify_add(&other);  // entered late: nothing of before
  ws.notify("(USR)", "a,b");
  using texts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ws.notify_take(&watching), (texts{{"(MAP)", "m"}, {"(SCH)", "s50"}, {"(USR)", "a,b"}}));
  EXPECT_EQ(ws.notify_take(&other), (texts{{"(USR)", "a,b"}}));
  EXPECT_EQ(ws.notify_take(&watching), (texts{{"(SCH)", "s51"}}));
  ws.notify_remove(&watching);
  EXPECT_TRUE(ws.notify_take(&watching).empty());
}


// ---- The connection queues of a base ------------------------------------------------------------
// Connections that open and close around the worker's rounds (some before any round took them
// in) are each deleted once, by the worker or by the base's destructor, and never while the
// worker runs a connection.
struct probe_connection : public tm_ws_protocol {
  static std::atomic<int> alive;
  static std::atomic<int> running;           // connections inside run() now
  static std::atomic<int> deleted_in_a_run;  // deletions while a run() was under way
  probe_connection(tm_ws_base* b, const std::string& n) : tm_ws_protocol(b, n) { ++alive; }
  ~probe_connection() override {
    if (running.load() != 0) ++deleted_in_a_run;
    --alive;
  }
  void run() override {
    ++running;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --running;
  }
};
std::atomic<int> probe_connection::alive{0};
std::atomic<int> probe_connection::running{0};
std::atomic<int> probe_connection::deleted_in_a_run{0};

TEST(ws_base_queue, connections_closed_around_the_rounds_are_deleted_once_and_never_in_a_run) {
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(dir.file("web.log"), 1000000, 0));
  xqKIT::xq_thread_registry group{5};
  {
    tm_ws_base_of<probe_connection> base(nullptr, "tm_probe", &log, &group);
    std::vector<tm_ws_protocol*> kept;
    for (int i = 0; i < 300; ++i) {
      tm_ws_protocol* c = base.add_connection("tm_probe:test:" + std::to_string(i) + " :");
      ASSERT_NE(c, nullptr);
      if (i % 3 == 0)
        base.remove_connection(c);  // closed before a round may have taken it in
      else
        kept.push_back(c);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_TRUE(base.worker_running());
    for (tm_ws_protocol* c : kept) base.remove_connection(c);
    EXPECT_TRUE(wait_until([] { return probe_connection::alive.load() == 0; }));
    size_t left = 0;
    base.for_each_connection([&](tm_ws_protocol&) { ++left; });
    EXPECT_EQ(left, 0u);
    // Open ones, and closed ones still queued, go with the base once its worker has ended.
    for (int i = 0; i < 3; ++i) base.add_connection("tm_probe:open:" + std::to_string(i) + " :");
    base.remove_connection(base.add_connection("tm_probe:closed :"));
    base.request_stop();
    ASSERT_TRUE(wait_until([&] { return !base.worker_alive(); }));
    EXPECT_FALSE(base.worker_running());
    group.wait(0, 20000);
  }
  EXPECT_EQ(probe_connection::alive.load(), 0);
  EXPECT_EQ(probe_connection::deleted_in_a_run.load(), 0);
  log.close();
}

// A connection whose worker cannot be started is refused (nothing would ever run or delete it),
// and the next connection starts the worker.
TEST(ws_base_queue, a_connection_is_refused_when_its_worker_cannot_start) {
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(dir.file("web.log"), 1000000, 0));
  xqKIT::xq_thread_registry group{5};
  {
    tm_ws_base_of<probe_connection> base(nullptr, "tm_probe", &log, &group);
    group.fail_next_starts(1);
    EXPECT_EQ(base.add_connection("tm_probe:test:1 :"), nullptr);
    EXPECT_EQ(probe_connection::alive.load(), 0);
    EXPECT_FALSE(base.worker_running());
    tm_ws_protocol* c = base.add_connection("tm_probe:test:2 :");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(base.worker_running());
    base.remove_connection(c);
    EXPECT_TRUE(wait_until([] { return probe_connection::alive.load() == 0; }));
    base.request_stop();
    ASSERT_TRUE(wait_until([&] { return !base.worker_alive(); }));
    group.wait(0, 20000);
  }
  log.close();
  EXPECT_NE(tm_test::read_file(dir.file("web.log")).find("worker thread could not be started"),
            std::string::npos);
}

// ---- A long handler ---------------------------------------------------------------------------
// A "tm_send" handler runs for seconds (a configuration test, a backup) on its worker, which
// holds its base over the round: the server thread goes on serving HTTP and opening and closing
// connections meanwhile, of that sub-protocol too, and the connections that came meanwhile are
// served once the round is over.
class ws_server_busy : public web_server {
protected:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<int64_t> handler_started{0};
  std::atomic<int64_t> handler_ended{0};
  tm_ws_send_handlers previous;

  void SetUp() override {
    web_server::SetUp();
    previous = tm_ws_send_get_handlers();
    tm_ws_send_handlers h;
    h.cmd = [this](tm_ws_protocol_SEND& c) {
      handler_started = now_ms();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      handler_ended = now_ms();
      c.reply("DONE");
    };
    tm_ws_send_set_handlers(h);
  }
  void TearDown() override {
    web_server::TearDown();  // the worker has ended: no handler runs any more
    tm_ws_send_set_handlers(previous);
  }
  // True while the handler still sleeps (it has started and not ended).
  bool handler_busy() { return handler_started.load() != 0 && handler_ended.load() == 0; }
};

TEST_F(ws_server_busy, http_and_connections_are_served_while_a_handler_runs) {
  start();
  FILE* slow = start_peer("tm_send", hex_of(send_frame(session_of("admin"), "send", "cmd#")));
  ASSERT_NE(slow, nullptr);
  ASSERT_TRUE(wait_until([&] { return handler_started.load() != 0; }));
  // The server thread handles events in order: a GET answered after a step means the step was
  // handled, and answered while the handler sleeps means nothing waited for the handler.
  auto answered_during_the_handler = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const run_result page = curl("/xq/xq_hash.js");
    EXPECT_EQ(page.code, 0);
    EXPECT_EQ(body_of(page.out), "HASH SCRIPT");
    EXPECT_TRUE(handler_busy()) << "the GET ended after the handler";
  };
  answered_during_the_handler("a GET");

  // A second connection of the busy sub-protocol opens and closes.
  {
    std::unique_ptr<ws_live_peer> second = live("tm_send");
    EXPECT_TRUE(second->wait_open());
    answered_during_the_handler("a tm_send connection opened");
    second->close_connection();
    EXPECT_TRUE(second->wait_closed());
  }
  answered_during_the_handler("a tm_send connection closed");
  // A third one opens and sends a message no session check passes: it is served after the
  // round, not lost.
  std::unique_ptr<ws_live_peer> third = live("tm_send");
  EXPECT_TRUE(third->wait_open());
  third->send("abc#");
  // Another sub-protocol opens.
  std::unique_ptr<ws_live_peer> data = live("tm_data");
  EXPECT_TRUE(data->wait_open());
  answered_during_the_handler("a tm_data connection opened");

  // The slow command gets its answer; the waiting connection is refused and closed after it.
  const ws_result got = parse_ws(finish_peer(slow));
  ASSERT_EQ(got.frames.size(), 1u) << got.raw;
  EXPECT_EQ(got.frames[0].text, counted_text("DONE"));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(third->wait_closed());
  EXPECT_GT(handler_ended.load(), 0);
  EXPECT_TRUE(wait_until([&] { return has(web_log(), " неправильный протокол:\r\n[4] abc#"); })) << web_log();
  // Every connection of the busy sub-protocol is deleted once closed (the data one stays open).
  third.reset();
  EXPECT_TRUE(wait_until([&] { return connections("tm_send").empty(); }));
  EXPECT_EQ(connections("tm_data").size(), 1u);
}

}  // namespace
