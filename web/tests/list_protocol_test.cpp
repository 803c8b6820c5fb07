// The archive list sub-protocols "tm_list" and "tm_ti" over loopback with the live websocket
// client, on real archive files written by the archives' own threads in a sandboxed
// installation (a real signal buffer with its events and measurements archives installed, as
// the web server finds them): the right 5, the request limit, where a request ends, the journal
// followed live, histories in pages arriving whole, a client that does not read, a second
// request, and followers ended with their session. The page bound of "tm_ti" is also shown on
// a connection driven by hand, where nothing drains the output.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archives/tm_dbti.h"
#include "archives/tm_dbts.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "web/tests/ws_fixture.h"
#include "web/tm_ws_list.h"
#include "web/tm_ws_text.h"

namespace {

using tm_web_test::frame;
using tm_web_test::has;
using tm_web_test::ws_live_peer;
using tm_test::wait_until;

// The platform clocks moved on by an offset the test sets (a session time-out without waiting
// for it); with offset 0 they are the platform clocks.
class shifted_clock : public xqKIT::i_clock {
public:
  shifted_clock() { previous_ = xqKIT::xq_clock_use(this); }
  ~shifted_clock() override { xqKIT::xq_clock_use(previous_); }
  int64_t time_ms() override {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000 + offset_ms.load();
  }
  int64_t tick() override {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec + offset_ms.load() * 1000000;
  }
  bool set_system(int64_t /*ms*/) override { return false; }
  std::atomic<int64_t> offset_ms{0};

private:
  xqKIT::i_clock* previous_ = nullptr;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('#', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A measured signal with a long identifier: its history lines take about 50 bytes each.
const std::string k_long = "TEMPERATURE_AT_THE_BOILER_INLET";

const std::string k_refusal = "ERR - Для выполнения нет прав.";

class list_protocol : public tm_web_test::web_server {
protected:
  // The clock outlives everything that reads it; the signals outlive the buffer.
  shifted_clock clock;
  std::map<std::string, std::unique_ptr<tm_auto_sig>> sigs;
  std::unique_ptr<tm_buff> buff;
  tm_dbts* ts = nullptr;  // owned by the buffer
  tm_dbti* ti = nullptr;
  int64_t base_ms = 0;  // the time of the first stored row

  void SetUp() override {
    tm_web_test::web_server::SetUp();
    // "lister" reads the archives (right 5) without being the administrator.
    put(path_users_xml(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
        "<user a=\"1\" n=\"admin\"></user>\r\n"
        "<user a=\"1\" n=\"viewer\" g=\"none\"></user>\r\n"
        "<user a=\"1\" n=\"lister\" g=\"lists\"></user>\r\n"
        "<group n=\"admin\"></group>\r\n<group n=\"none\" r=\"1\"></group>\r\n"
        "<group n=\"lists\" r=\"1,5\"></group>\r\n</MAIN>");
    tm_users_buff::instance().load(false);
    xqKIT::xq_dir_force(path_db_root());
    buff.reset(new tm_buff(nullptr, false, false));
    add("sw1", 0, 1, "Switch 1");
    add("sw2", 0, 2, "Switch 2");
    add("T1", 1, 0, "Temperature");
    add("T2", 1, 0, "Pressure");
    add(k_long, 1, 0, "Inlet");
    ts = new tm_dbts(buff.get());
    ti = new tm_dbti(buff.get());
    buff->install_archives(ts, ts, ti);
    xqKIT::xq_cfg cfg(path_all_cfg());
    ts->start(cfg);
    ti->start(cfg);
    ASSERT_TRUE(ts->is_open());
    ASSERT_TRUE(ti->is_open());
    base_ms = xqKIT::xq_time_ms() - 3600000;
  }
  void TearDown() override {
    tm_ws_protocol_TI::set_page_rows(0);
    tm_web_test::web_server::TearDown();
    if (buff) buff->install_archives(nullptr, nullptr, nullptr);
  }

  void add(const std::string& ident, uint8_t type, uint8_t group, const std::string& descr) {
    auto s = std::make_unique<tm_auto_sig>(ident, descr, type, nullptr, true, group, nullptr);
    buff->add_signal(s.get());
    sigs[ident] = std::move(s);
  }

  // The value stored() gives the signal at index i: 0 at even indexes, else 1 for a switch and
  // i for a measured signal.
  static double value_at(const std::string& ident, int i) {
    if (i % 2 == 0) return 0;
    return ident[0] == 'T' ? i : 1;
  }
  // Queues the values of the signal at indexes first .. first + count - 1 (time base_ms +
  // index * step) and waits until the archive stored them.
  void store(tm_db& archive, const std::string& ident, int first, int count, int step = 1) {
    tm_upd_list list;
    for (int i = first; i < first + count; ++i)
      tupd_push(list, sigs.at(ident).get(), muDS{value_at(ident, i), 0, 0, base_ms + int64_t{i} * step});
    const int64_t before = stored(archive);
    archive.append_queue(list);
    ASSERT_TRUE(wait_until([&] { return stored(archive) >= before + count; }));
  }
  static int64_t stored(tm_db& archive) {
    xqKIT::xq_mutex_guard g(archive.lock());
    xqKIT::xqdb_select_sqlite q(&archive.database());
    q.open("SELECT count(*) FROM tMES WHERE fID > 0");
    return q.eof() ? 0 : q.get_int64(0);
  }

  void start_server() {
    settings(0);
    ws.reset(new tm_ws(buff.get(), &group, nullptr));
    ws->start();
    ASSERT_TRUE(listening());
  }

  std::unique_ptr<ws_live_peer> open_peer(const std::string& protocol) {
    auto p = live(protocol);
    EXPECT_TRUE(p->wait_open());
    return p;
  }

  // The texts of the frames joined, until done says so, the server closes or ms pass without
  // a frame.
  static std::string collect(ws_live_peer& p, const std::function<bool(const std::string&)>& done,
                             int ms = 20000) {
    // Heartbeats may keep coming: the whole wait is bounded too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * ms);
    std::string text;
    frame f;
    while (!done(text) && std::chrono::steady_clock::now() < deadline && p.next(f, ms)) text += f.text;
    return text;
  }
  static std::function<bool(const std::string&)> until(const std::string& piece) {
    return [piece](const std::string& t) { return has(t, piece); };
  }
  static std::function<bool(const std::string&)> lines_at_least(size_t n) {
    return [n](const std::string& t) { return count_of(t, "#") >= n; };
  }

  // The journal line of an event stored by store().
  std::string event_line(const std::string& ident, int i) const {
    const int group = ident == "sw1" ? 1 : 2;
    const std::string descr = ident == "sw1" ? "Switch 1" : "Switch 2";
    return ident + ";0;" + std::to_string(group) + ";" + descr + ";" +
           std::to_string(base_ms + i) + ";" + (i % 2 == 0 ? "0.0" : "1.0") + ";0;;;";
  }
  // The history line of a measured value stored by store() with the step.
  std::string history_line(const std::string& ident, int i, int step) const {
    return ident + ";1;" + std::to_string(base_ms + int64_t{i} * step) + ";" +
           std::to_string(i % 2 == 0 ? 0 : i) + ".0;0";
  }

  // Calls fn on every connection of the sub-protocol under the base mutex and its own mutex
  // (no connection is deleted meanwhile); how many there were.
  size_t with_connections(const std::string& sub, const std::function<void(tm_ws_protocol&)>& fn) {
    size_t n = 0;
    ws->base_of(sub)->for_each_connection([&](tm_ws_protocol& c) {
      xqKIT::xq_mutex_guard g(c.mutex);
      fn(c);
      ++n;
    });
    return n;
  }
};

// ---- Right 5 ---------------------------------------------------------------------------------

TEST_F(list_protocol, right_5_silence_on_the_journal_a_refusal_on_histories) {
  store(*ts, "sw1", 0, 20);
  store(*ti, "T1", 0, 20);
  start_server();
  struct right_case {
    const char* protocol;
    const char* user;
    std::string request;
    bool answered;  // archive lines come
    bool refused;   // the refusal comes and the connection closes
  };
  const std::string history = "100;" + std::to_string(base_ms) + ";" +
                              std::to_string(base_ms + 100) + ";T1#";
  const std::vector<right_case> cases = {
      {"tm_list", "viewer", "1;10;;;;;;;sw1;#", false, false},
      {"tm_list", "lister", "1;10;;;;;;;sw1;#", true, false},
      {"tm_list", "admin", "1;10;;;;;;;sw1;#", true, false},
      {"tm_ti", "viewer", history, false, true},
      {"tm_ti", "lister", history, true, false},
  };
  for (const right_case& rc : cases) {
    SCOPED_TRACE(std::string(rc.protocol) + " " + rc.user);
    auto p = open_peer(rc.protocol);
    p->send(session_of(rc.user) + "*" + rc.request);
    if (rc.answered) {
      const std::string text = collect(*p, until(rc.protocol == std::string("tm_list")
                                                     ? event_line("sw1", 19)
                                                     : history_line("T1", 19, 1)));
      EXPECT_TRUE(has(text, rc.protocol == std::string("tm_list") ? event_line("sw1", 10)
                                                                 : history_line("T1", 0, 1)))
          << text;
      continue;
    }
    frame f;
    if (rc.refused) {
      ASSERT_TRUE(p->next(f));
      EXPECT_EQ(f.text, std::to_string(tm_ws_char_count(k_refusal)) + "#" + k_refusal);
      EXPECT_TRUE(p->wait_closed());
      continue;
    }
    // No answer, and still open: more input is examined, and still not answered.
    EXPECT_FALSE(p->next(f, 1500)) << f.text;
    EXPECT_FALSE(p->closed());
    p->send("more#");
    EXPECT_FALSE(p->next(f, 1000)) << f.text;
    EXPECT_FALSE(p->closed());
    EXPECT_EQ(connections("tm_list").size(), 1u);
    p->close_connection();
    ASSERT_TRUE(wait_until([&] { return connections("tm_list").empty(); }));
  }
}

// ---- The request text ------------------------------------------------------------------------

TEST_F(list_protocol, a_request_of_more_than_10000_characters_closes_unanswered) {
  store(*ts, "sw1", 0, 20);
  store(*ti, "T1", 0, 20);
  start_server();
  const std::string session = session_of("admin");
  struct limit_case {
    const char* protocol;
    size_t total;  // characters of the whole text, session id included
    bool answered;
    bool cyrillic;  // padded with two-byte characters behind the request's "#"
  };
  const std::vector<limit_case> cases = {
      {"tm_list", 10000, true, false}, {"tm_list", 10001, false, false},
      {"tm_ti", 10000, true, false},   {"tm_ti", 10001, false, false},
      // characters count, not bytes: 10000 characters in about 20000 bytes pass
      {"tm_list", 10000, true, true},  {"tm_list", 10001, false, true},
      {"tm_ti", 10000, true, true},    {"tm_ti", 10001, false, true},
  };
  for (const limit_case& lc : cases) {
    SCOPED_TRACE(std::string(lc.protocol) + " " + std::to_string(lc.total) + (lc.cyrillic ? " cyrillic" : ""));
    const bool journal = lc.protocol == std::string("tm_list");
    // The padding sits inside the limit field (blanks after the number), before the "#", so the
    // request cannot be taken before the whole text is there. Two-byte padding goes behind the
    // journal's limit number (only its leading digits count) or into a history's list of
    // signals as a name that no signal has.
    const std::string head = session + "*" + (journal ? "1;10" : "100");
    const std::string tail = journal ? ";;;;;;;sw1;#"
                                     : ";" + std::to_string(base_ms) + ";" +
                                           std::to_string(base_ms + 100) + ";T1#";
    ASSERT_LT(head.size() + tail.size() + 1, lc.total);
    const size_t pad = lc.total - head.size() - tail.size();
    std::string text;
    if (lc.cyrillic) {
      std::string wide;
      for (size_t i = 0; i < (journal ? pad : pad - 1); ++i) wide += "\xD1\x8F";
      text = journal ? head + wide + tail : head + tail.substr(0, tail.size() - 1) + "," + wide + "#";
      ASSERT_EQ(tm_ws_char_count(text), lc.total);
      ASSERT_GT(text.size(), lc.total + 5000);
    } else {
      text = head + std::string(pad, ' ') + tail;
      ASSERT_EQ(text.size(), lc.total);
    }
    auto p = open_peer(lc.protocol);
    p->send(text);
    if (lc.answered) {
      const std::string got = collect(*p, until(journal ? event_line("sw1", 19) : history_line("T1", 19, 1)));
      EXPECT_TRUE(has(got, journal ? event_line("sw1", 10) : history_line("T1", 0, 1))) << got;
      p->close_connection();
    } else {
      EXPECT_TRUE(p->wait_closed());
      EXPECT_EQ(p->queued(), 0u);
    }
    ASSERT_TRUE(wait_until([&] { return connections(lc.protocol).empty(); }));
  }
}

TEST_F(list_protocol, the_journal_request_ends_at_the_first_hash_a_history_at_the_last) {
  store(*ts, "sw1", 0, 10);
  store(*ts, "sw2", 10, 10);
  store(*ti, "T1", 0, 10);
  store(*ti, "T2", 10, 10);
  start_server();
  const std::string session = session_of("admin");
  {
    // "sw1" alone up to the first "#"; up to the last one the identifier field would hold a
    // "#" and filter nothing.
    auto p = open_peer("tm_list");
    p->send(session + "*1;100;;;;;;;sw1#;sw2#");
    const std::string text = collect(*p, until(event_line("sw1", 9)));
    EXPECT_TRUE(has(text, event_line("sw1", 0))) << text;
    EXPECT_FALSE(has(text, "sw2;")) << text;
  }
  {
    // The names "T1,X#Y,T2" hold a "#": both measured signals are asked for.
    auto p = open_peer("tm_ti");
    p->send(session + "*100;" + std::to_string(base_ms) + ";" + std::to_string(base_ms + 100) +
            ";T1,X#Y,T2#");
    const std::string text = collect(*p, [](const std::string&) { return false; });
    EXPECT_TRUE(p->closed());
    EXPECT_TRUE(has(text, ";T1;Temperature;")) << text;
    EXPECT_TRUE(has(text, ";T2;Pressure;")) << text;
    EXPECT_TRUE(has(text, history_line("T1", 0, 1) + "#")) << text;
    EXPECT_TRUE(has(text, history_line("T2", 19, 1) + "#")) << text;
  }
}

// ---- The journal -----------------------------------------------------------------------------

TEST_F(list_protocol, the_journal_sends_the_stored_lines_oldest_first_then_follows_live) {
  store(*ts, "sw1", 0, 1500);
  store(*ts, "sw2", 1500, 1500);
  start_server();
  auto p = open_peer("tm_list");
  const std::string session = session_of("lister");
  p->send(session + "*1;1000;;;;;;;sw1,sw2;#");
  const std::string stored_text = collect(*p, lines_at_least(1000));
  // The newest 1000 of the 3000 events, oldest first.
  std::vector<std::string> expected;
  for (int i = 2000; i < 3000; ++i) expected.push_back(event_line(i < 1500 ? "sw1" : "sw2", i));
  EXPECT_EQ(lines_of(stored_text), expected);
  // A new event archived while the connection follows arrives as a live line.
  const int64_t t = xqKIT::xq_time_ms();
  tm_upd_list list;
  tupd_push(list, sigs.at("sw1").get(), muDS{1.0, 0, 0, t});
  ts->append_queue(list);
  const std::string live_line = "sw1;0;1;Switch 1;" + std::to_string(t) + ";1;0;";
  const std::string live_text = collect(*p, until(live_line));
  EXPECT_TRUE(has(live_text, live_line)) << live_text;
  EXPECT_FALSE(p->closed());
  // The connection's result goes with it: the archive collects nothing more for it.
  p->close_connection();
  ASSERT_TRUE(wait_until([&] { return connections("tm_list").empty(); }));
  EXPECT_TRUE(ts->list().has_no_results());
}

TEST_F(list_protocol, a_journal_client_that_does_not_read_is_closed_at_once) {
  store(*ts, "sw1", 0, 1000);
  start_server();
  auto p = open_peer("tm_list");
  p->send(session_of("admin") + "*1;1000;;;;;;;sw1;#");
  // The peer is not read from here on: once its pipe and socket buffers are full it reads
  // nothing. A backlog far beyond what those buffers hold stands for a client that fell behind.
  ASSERT_TRUE(wait_until([&] {
    bool following = false;
    with_connections("tm_list", [&](tm_ws_protocol& c) { following = c.user == "admin"; });
    return following;
  }));
  const size_t backlog = 16u * 1024u * 1024u;
  with_connections("tm_list", [&](tm_ws_protocol& c) { c.output.text.append(backlog, 'x'); });
  // Live lines keep coming; the first that finds more than 1024000 characters waiting closes.
  int status = 0;
  for (int round = 0; round < 100 && status == 0; ++round) {
    tm_upd_list list;
    tupd_push(list, sigs.at("sw1").get(), muDS{round % 2 == 0 ? 1.0 : 0.0, 0, 0, xqKIT::xq_time_ms()});
    ts->append_queue(list);
    wait_until([&] {
      const size_t n = with_connections("tm_list", [&](tm_ws_protocol& c) { status = c.status; });
      if (n == 0) status = -2;  // closed already
      return status != 0;
    }, 300);
  }
  ASSERT_EQ(status, -2);
  // Once the peer reads again the server closes it at its next writeable event, as one whose
  // output was too large.
  ASSERT_TRUE(p->wait_closed());
  ASSERT_TRUE(wait_until([&] { return connections("tm_list").empty(); }));
  EXPECT_TRUE(has(web_log(), "bigBuf sz=")) << web_log();
}

// ---- Histories -------------------------------------------------------------------------------

TEST_F(list_protocol, a_history_in_many_pages_arrives_whole_and_then_closes) {
  store(*ti, "T1", 0, 5000, 10);
  store(*ti, "T2", 0, 12000, 1);
  start_server();
  struct page_case {
    const char* what;
    int page_rows;  // 0: the default
    std::string ident;
    int first, count, step;  // the rows expected
  };
  const std::vector<page_case> cases = {
      {"5000 rows in pages of 700", 700, "T1", 0, 5000, 10},
      {"the newest 10000 of 12000 rows in pages of 1000", 1000, "T2", 2000, 10000, 1},
      {"10000 rows in one page", 0, "T2", 2000, 10000, 1},
  };
  for (const page_case& pc : cases) {
    SCOPED_TRACE(pc.what);
    tm_ws_protocol_TI::set_page_rows(pc.page_rows);
    auto p = open_peer("tm_ti");
    p->send(session_of("lister") + "*10000;" + std::to_string(base_ms) + ";" +
            std::to_string(base_ms + 1000000) + ";" + pc.ident + "#");
    const std::string text = collect(*p, [](const std::string&) { return false; });
    EXPECT_TRUE(p->closed());
    // The signal's description before the rows; heartbeats ("INF;" and a time) may come
    // between the pages.
    std::vector<std::string> rows;
    bool described = false;
    for (const std::string& l : lines_of(text)) {
      if (l.compare(0, 4, "INF;") != 0) {
        rows.push_back(l);
      } else if (has(l, ";" + pc.ident + ";")) {
        EXPECT_TRUE(rows.empty()) << "the description comes first";
        described = true;
      }
    }
    EXPECT_TRUE(described);
    // Every row once (the pages run from the newest back, each page oldest first).
    std::vector<std::string> expected;
    for (int i = pc.first; i < pc.first + pc.count; ++i) expected.push_back(history_line(pc.ident, i, pc.step));
    ASSERT_EQ(rows.size(), expected.size());
    const int page = pc.page_rows > 0 ? pc.page_rows : 10000;
    EXPECT_EQ(rows.front(), history_line(pc.ident, pc.first + std::max(pc.count - page, 0), pc.step));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
    ASSERT_TRUE(wait_until([&] { return connections("tm_ti").empty(); }));
  }
}

TEST_F(list_protocol, a_live_history_follows_and_ignores_a_second_request) {
  store(*ti, "T1", 0, 30);
  store(*ti, "T2", 0, 30);
  start_server();
  auto p = open_peer("tm_ti");
  const std::string session = session_of("admin");
  // Live: from one hour and a minute back, no end.
  p->send(session + "*100;" + std::to_string(3660000) + ";;T1#");
  const std::string stored_text = collect(*p, until(history_line("T1", 29, 1) + "#"));
  EXPECT_TRUE(has(stored_text, ";T1;Temperature;")) << stored_text;
  // A second request after the query started is dropped: no header of T2, no values of it.
  p->send(session + "*100;3660000;;T2#");
  tm_upd_list list;
  const int64_t t = xqKIT::xq_time_ms();
  tupd_push(list, sigs.at("T2").get(), muDS{5.0, 0, 0, t});
  tupd_push(list, sigs.at("T1").get(), muDS{7.0, 0, 0, t + 1});
  ti->append_queue(list);
  const std::string live_line = "T1;1;" + std::to_string(t + 1) + ";7;0#";
  const std::string live_text = collect(*p, until(live_line));
  EXPECT_TRUE(has(live_text, live_line)) << live_text;
  EXPECT_FALSE(has(stored_text + live_text, "T2;")) << live_text;
  EXPECT_FALSE(p->closed());
  // Closing the connection ends its query in the archive: no result collects live values for
  // it, no listener of its signal is left.
  {
    xqKIT::xq_mutex_guard g(ti->lock());
    ASSERT_GT(ti->list().listener_count(sigs.at("T1").get()), 0u);
  }
  p->close_connection();
  ASSERT_TRUE(wait_until([&] { return connections("tm_ti").empty(); }));
  EXPECT_TRUE(ti->list().has_no_results());
  xqKIT::xq_mutex_guard g(ti->lock());
  EXPECT_EQ(ti->list().listener_count(sigs.at("T1").get()), 0u);
  EXPECT_EQ(ti->list().listener_count(sigs.at("T2").get()), 0u);
}

// The mend of the page bound on a connection driven by hand: nothing drains its output but the
// test, so the next page must wait for it.
TEST_F(list_protocol, the_next_page_waits_until_the_output_drained) {
  store(*ti, k_long, 0, 10000, 10);
  ws.reset(new tm_ws(buff.get(), &group, nullptr));  // not started: the connection is driven here
  tm_ws_base_TI base(ws.get(), "tm_ti", &ws->log(), nullptr);
  tm_ws_protocol_TI::set_page_rows(500);
  tm_ws_protocol* c = base.add_connection("tm_ti:test:1 :");
  ASSERT_NE(c, nullptr);
  const std::string request = session_of("admin") + "*10000;" + std::to_string(base_ms) + ";" +
                              std::to_string(base_ms + 1000000) + ";" + k_long + "#";
  c->received(request.data(), request.size());
  // Undrained, the output grows page by page up to the bound and stops there; the history
  // (about 500 kB) is longer than the bound, so it is not all out yet.
  for (int round = 0; round < 200; ++round) c->run();
  std::string got;
  {
    xqKIT::xq_mutex_guard g(c->mutex);
    EXPECT_EQ(c->status, 0);
    EXPECT_GE(c->output.text.size(), tm_ws_protocol_TI::k_page_bound);
    EXPECT_LT(c->output.text.size(), tm_ws_protocol_TI::k_page_bound + 30000);  // a page is ~25 kB
    got += c->output.text;
    c->output.clear();
  }
  // Drained, the rest follows, and the connection closes after the last page only.
  int status = 0;
  for (int round = 0; round < 1000 && status == 0; ++round) {
    c->run();
    xqKIT::xq_mutex_guard g(c->mutex);
    status = c->status;
    got += c->output.text;
    c->output.clear();
  }
  EXPECT_EQ(status, -1);
  std::vector<std::string> rows;
  for (const std::string& l : lines_of(got))
    if (l.compare(0, 4, "INF;") != 0) rows.push_back(l);
  // Pages run from the newest rows back, each page oldest first: every row, once.
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; ++i) expected.push_back(history_line(k_long, i, 10));
  EXPECT_EQ(rows.front(), history_line(k_long, 9500, 10));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
  base.remove_connection(c);
}

// A live history whose client stops reading while its stored rows are still paged: the live
// values that come meanwhile are taken from the archive (which would otherwise collect them
// for ever), and once more than the output bound waits the client is closed at once.
TEST_F(list_protocol, a_live_history_that_is_not_read_during_its_pages_is_closed) {
  store(*ti, k_long, 0, 10000, 10);
  ws.reset(new tm_ws(buff.get(), &group, nullptr));  // not started: the connection is driven here
  tm_ws_base_TI base(ws.get(), "tm_ti", &ws->log(), nullptr);
  tm_ws_protocol_TI::set_page_rows(500);
  tm_ws_protocol_TI* c = static_cast<tm_ws_protocol_TI*>(base.add_connection("tm_ti:test:1 :"));
  ASSERT_NE(c, nullptr);
  // live: from one hour and a minute back, no end
  const std::string request = session_of("admin") + "*10000;3660000;;" + k_long + "#";
  c->received(request.data(), request.size());
  for (int round = 0; round < 200; ++round) c->run();
  size_t waiting = 0;
  {
    xqKIT::xq_mutex_guard g(c->mutex);
    ASSERT_EQ(c->status, 0);
    waiting = c->output.text.size();
  }
  ASSERT_GE(waiting, tm_ws_protocol_TI::k_page_bound);
  // live values arrive while the pages wait for the client
  const std::string value_line = std::string(k_long) + ";1;" + std::string(100000, '7') + "#";
  int status = 0;
  for (int round = 0; round < 40 && status == 0; ++round) {
    {
      xqKIT::xq_mutex_guard g(ti->lock());
      ti->list().append_to_listeners(sigs.at(k_long).get(), value_line);
    }
    c->run();
    xqKIT::xq_mutex_guard g(c->mutex);
    status = c->status;
    if (round == 0) {
      EXPECT_TRUE(has(c->output.text, value_line)) << "a live value waits in the output, not in the archive";
    }
  }
  EXPECT_EQ(status, -2);
  // what the archive held for the connection was taken
  std::string left;
  ti->list().take_result(c->request_id(), left);
  EXPECT_LT(left.size(), 2 * value_line.size());
  base.remove_connection(c);
  EXPECT_TRUE(ti->list().has_no_results());
}

// ---- Sessions --------------------------------------------------------------------------------

TEST_F(list_protocol, a_logout_or_a_time_out_ends_the_followers) {
  store(*ts, "sw1", 0, 10);
  store(*ti, "T1", 0, 10);
  start_server();
  struct end_case {
    const char* what;
    const char* protocol;
    std::string stored;  // the last stored line
    bool time_out;
  };
  const std::vector<end_case> cases = {
      {"journal, logout", "tm_list", event_line("sw1", 9), false},
      {"live history, logout", "tm_ti", history_line("T1", 9, 1), false},
      {"journal, time-out", "tm_list", event_line("sw1", 9), true},
      {"live history, time-out", "tm_ti", history_line("T1", 9, 1), true},
  };
  for (const end_case& ec : cases) {
    SCOPED_TRACE(ec.what);
    const std::string session = session_of("lister");
    // A live history from one hour and a minute before the stored rows (the clock may have
    // been moved on by an earlier case).
    const std::string request = ec.protocol == std::string("tm_list")
                                    ? "1;100;;;;;;;sw1;#"
                                    : "100;" + std::to_string(3660000 + clock.offset_ms.load()) + ";;T1#";
    auto p = open_peer(ec.protocol);
    p->send(session + "*" + request);
    const std::string text = collect(*p, until(ec.stored));
    ASSERT_TRUE(has(text, ec.stored)) << text;
    // Following for a while (several session checks) does not end it.
    tm_test::pause_ms(2500);
    frame f;
    while (p->next(f, 200)) {
    }
    ASSERT_FALSE(p->closed());
    if (ec.time_out)
      clock.offset_ms += 6 * 60000;  // past the time-out of 5 minutes
    else
      tm_ws_sessions::instance().close(session, "logout");
    EXPECT_TRUE(p->wait_closed(10000));
    EXPECT_FALSE(tm_ws_sessions::instance().contains(session));
    ASSERT_TRUE(wait_until([&] { return connections(ec.protocol).empty(); }));
  }
}

TEST(list_request_ids, ids_are_unique_among_living_connections_and_never_0) {
  std::vector<uint32_t> held;
  for (int i = 0; i < 1000; ++i) held.push_back(tm_ws_take_request_id());
  std::set<uint32_t> distinct(held.begin(), held.end());
  EXPECT_EQ(distinct.size(), held.size());
  EXPECT_EQ(distinct.count(0), 0u);
  for (uint32_t id : held) tm_ws_release_request_id(id);
}

}  // namespace
