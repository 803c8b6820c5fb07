// The link handlers of the main/standby pair driven without a socket: the test writes the peer's
// bytes into recv_buf(), calls process(n) as the transport would, and takes what the handler
// prepared from send_buf()/send_len() before calling sent(). The controller is a recording
// stand-in; the signal buffer is real, loaded from a small conf.xml, in wait mode as on a
// standby; the clock is the test clock, so time-outs and clock corrections are driven by the
// test and the system clock is never set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "redundancy/tm_reserve_link.h"
#include "redundancy/tm_reserve_wire.h"
#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "signals/tm_engine.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_watch.h"
#include "testkit/installation.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"

namespace {

using tm_test::get_file;
using tm_test::put_file;
using xqKIT::xq_pass_continue;
using xqKIT::xq_pass_end;

constexpr int64_t k_now = 1700000000000LL;   // the wall clock of the tests
constexpr int64_t k_tick = 5000000000000LL;  // the monotonic clock at the start
constexpr int64_t k_ms = 1000000;            // ns per ms

// ---- Stand-ins of the application and the controller ----------------------------------------

class app_stub : public i_restart {
public:
  void restart() override { ++restarts; }
  int end_application() override { return 0; }
  int standby_refusal(std::string& text) override {
    (void)text;
    return 1;
  }
  int reserve_mode() override { return 2; }
  void request_db_reset() override {}
  int restarts = 0;
};

class control_record : public i_reserve_control {
public:
  void set_mode(bool wait) override { modes.push_back(wait); }
  void set_link_state(int8_t link) override { links.push_back(link); }
  void arm_takeover() override { ++armed; }
  void request_passive() override { ++passive; }
  void main_link_lost() override { ++lost; }
  i_restart* application() override { return &app; }
  const tm_reserve_files& files() override { return paths; }

  std::vector<bool> modes;  // true: wait
  std::vector<int> links;
  int armed = 0;
  int passive = 0;
  int lost = 0;
  app_stub app;
  tm_reserve_files paths;
};

// ---- Messages ------------------------------------------------------------------------------

std::string conf_doc(const std::string& extra) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
         "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n"
         "  <ref tp=\"sig\" a=\"1\" var=\"A\" sigtp=\"2\" sigpr=\"1\"/>\n"
         "  <ref tp=\"sig\" a=\"1\" var=\"B\" sigtp=\"2\" sigpr=\"3\"/>\n"
         "  <ref tp=\"sig\" a=\"1\" var=\"E\"/>\n" +
         extra + "</ref>\n</REFs>\n";
}
const std::string k_conf = conf_doc("");

// A message: "cmd", the further lines as given, "sz" = the body's length (or the size text).
std::string message(const std::string& cmd, const std::string& lines = "",
                    const std::string& body = "", const char* size = nullptr) {
  return "cmd=" + cmd + "\r\n" + lines + "sz=" + (size ? size : std::to_string(body.size())) +
         "\r\n\r\n" + body;
}
const std::string k_ok = "cmd=sOK\r\nsz=0\r\n\r\n";

std::string entry(const std::string& name, double value, uint32_t status, int64_t time,
                  int precision) {
  std::string out(res_entry_size(name), '\0');
  res_entry_put(reinterpret_cast<uint8_t*>(&out[0]), name, value, status, time, precision);
  return out;
}
// An entry with the two 32-bit fields as given (the main's precision is its own affair).
std::string raw_entry(const std::string& name, int32_t integer, int32_t fraction,
                      uint16_t status, int64_t time) {
  std::string out = entry(name, 0.0, status, time, 0);
  const size_t at = 1 + name.size();
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((static_cast<uint32_t>(integer) >> (8 * i)) & 0xFF);
    out[at + 4 + i] = static_cast<char>((static_cast<uint32_t>(fraction) >> (8 * i)) & 0xFF);
  }
  return out;
}
std::string data_message(int64_t tm, const std::string& body) {
  return message("sData", "tm=" + std::to_string(tm) + "\r\n", body);
}

// The entries of a data body.
struct decoded {
  std::string name;
  res_entry e;
};
std::vector<decoded> entries_of(const std::string& body) {
  std::vector<decoded> out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(body.data());
  size_t left = body.size();
  while (left > 0) {
    res_entry e;
    const size_t n = res_entry_get(p, left, e);
    if (n == 0) {
      ADD_FAILURE() << "a partial entry at the end of the body";
      break;
    }
    out.push_back({std::string(e.name, e.name_len), e});
    p += n;
    left -= n;
  }
  return out;
}
const decoded* find_entry(const std::vector<decoded>& list, const std::string& name) {
  for (const decoded& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

// ---- Driving a handler -----------------------------------------------------------------------

// One pass of the transport: the bytes as one receive, then what the handler prepared.
struct pass_result {
  int rc;
  std::string out;
};
pass_result pass(tm_reserve& h, const std::string& bytes = std::string()) {
  EXPECT_LE(static_cast<int>(bytes.size()), h.recv_space());
  if (!bytes.empty()) std::memcpy(h.recv_buf(), bytes.data(), bytes.size());
  pass_result r;
  r.rc = h.process(static_cast<int>(bytes.size()));
  if (h.send_len() > 0) {
    r.out.assign(reinterpret_cast<const char*>(h.send_buf()), static_cast<size_t>(h.send_len()));
  }
  h.sent();
  return r;
}

// What the handler sends after it received the bytes: prepared in the pass that received them
// or, when that one prepared nothing, in the next pass (both are the transport's turn).
std::string answer_to(tm_reserve& h, const std::string& bytes) {
  const pass_result r = pass(h, bytes);
  EXPECT_EQ(r.rc, xq_pass_continue);
  return r.out.empty() ? pass(h).out : r.out;
}

// The bytes in receives of at most chunk bytes; the results of every pass.
std::vector<pass_result> feed(tm_reserve& h, const std::string& bytes, size_t chunk) {
  std::vector<pass_result> all;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    all.push_back(pass(h, bytes.substr(at, chunk)));
  }
  return all;
}
// The bytes as the transport reads them when they are all there: as much as recv_space allows.
std::vector<pass_result> feed_full(tm_reserve& h, const std::string& bytes) {
  std::vector<pass_result> all;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(bytes.size() - at, static_cast<size_t>(h.recv_space()));
    if (n == 0) {
      ADD_FAILURE() << "no room in the receive buffer";
      break;
    }
    all.push_back(pass(h, bytes.substr(at, n)));
    at += n;
  }
  return all;
}
std::string outputs(const std::vector<pass_result>& all) {
  std::string out;
  for (const pass_result& r : all) out += r.out;
  return out;
}

// The header and body of an outgoing message.
std::string header_of(const std::string& msg) {
  const size_t end = msg.find("\r\n\r\n");
  return end == std::string::npos ? msg : msg.substr(0, end + 4);
}
std::string body_of(const std::string& msg) {
  const size_t end = msg.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : msg.substr(end + 4);
}

// Runs a pass that must close the link for a wrong size: a thrown exception whose text begins
// "Неверный размер", or the end result.
void expect_closed_for_size(tm_reserve& h, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    try {
      const pass_result r = pass(h, parts[i]);
      if (r.rc == xq_pass_end) return;
      EXPECT_EQ(r.out, "") << "answered a message with a wrong size";
    } catch (const xqKIT::xq_exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Неверный размер", 0), 0u) << e.what();
      return;
    }
  }
  ADD_FAILURE() << "the link stayed open";
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// ---- The fixture -------------------------------------------------------------------------

struct ReserveLink : ::testing::Test {
  void SetUp() override {
    tm_vals_store_close();
    component_aliases_forget();
    xqKIT::xq_file_write_str(path_loc_json("aliases"), "{}", false);
    tm_reserve::version_mismatch_forget();
    node = inst.dir.path() + "node/";
    ASSERT_TRUE(xqKIT::xq_dir_force(node));
    ctl.paths.conf = node + "conf.xml";
    ctl.paths.conf_back = node + "conf_back.xml";
    ctl.paths.temp_dir = node + "temp/";
    put_file(ctl.paths.conf, k_conf);
    put_file(ctl.paths.conf_back, k_conf);
    ASSERT_TRUE(mlog.ok());
    ASSERT_TRUE(blog.open(inst.dir.file("buff.log"), 50000000, 0));
    buff.reset(new tm_buff(&blog, false, false));
    ASSERT_EQ(load_config(*buff, k_conf, false, false), 1)
        << tm_test::read_file(inst.dir.file("buff.log"));
    a = buff->find_sig("A");
    b = buff->find_sig("B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->sigpr, 1);
    ASSERT_EQ(b->sigpr, 3);
    state.ident = "ST";
    state.sig = a;
    ASSERT_EQ(buff->add_dig_item(&state), 1);
    start_buffer(2);
  }
  void TearDown() override {
    buff.reset();
    tm_vals_store_close();
    blog.close();
  }

  // The buffer (re)started in wait mode with this time synchronisation source in sys.cfg.
  void start_buffer(int source) {
    buff->stop();
    put_file(path_sys_cfg(), "SYS_TIMESYNC_SOURCE=" + std::to_string(source) + "\n");
    buff->start(1);
    ASSERT_EQ(buff->engine().time_source(), source);
  }

  std::string main_log() const { return mlog.text(); }

  // The main through "sVer", "sConf" and "sStop"; the last one not yet answered.
  void main_to_data(tm_reserve_main& m) {
    ASSERT_EQ(pass(m).out.rfind("cmd=sVer\r\n", 0), 0u);
    ASSERT_EQ(answer_to(m, k_ok).rfind("cmd=sConf\r\n", 0), 0u);
    ASSERT_EQ(answer_to(m, k_ok), "cmd=sStop\r\nsz=0\r\n\r\n");
  }

  // A standby handler given one message (in receives of at most chunk bytes); the answer that
  // follows is in the result's out, together with what the passes prepared.
  pass_result standby_gets(tm_reserve_res& r, const std::string& msg, size_t chunk = 1024) {
    std::vector<pass_result> all = feed(r, msg, chunk);
    pass_result last = all.back();
    last.out = outputs(all);
    if (last.rc == xq_pass_continue) {
      const pass_result next = pass(r);
      last.rc = next.rc;
      last.out += next.out;
    }
    return last;
  }

  tm_test::installation inst;
  tm_test::test_clock clock{k_now, k_tick};
  tm_test::main_log_file mlog{inst.dir.file("main.log")};
  xqKIT::xq_log blog;
  control_record ctl;
  std::string node;
  tm_dig state;  // outlives the buffer that names it
  std::unique_ptr<tm_buff> buff;
  tm_sig* a = nullptr;
  tm_sig* b = nullptr;
};

// ---- The main ------------------------------------------------------------------------------

TEST_F(ReserveLink, MainSendsVersionConfStopThenData) {
  tm_reserve_main m(buff.get(), &ctl);
  EXPECT_EQ(ctl.links, (std::vector<int>{2}));

  pass_result r = pass(m);
  EXPECT_EQ(r.rc, xq_pass_continue);
  EXPECT_EQ(r.out, "cmd=sVer\r\nver=" + data_version_text() + "\r\nsz=0\r\n\r\n");
  EXPECT_TRUE(m.waiting());
  EXPECT_EQ(pass(m).out, "") << "a second message before the answer";

  EXPECT_EQ(answer_to(m, k_ok), "cmd=sConf\r\nfn=conf.xml\r\nsz=" +
                                    std::to_string(k_conf.size()) + "\r\n\r\n" + k_conf);
  EXPECT_TRUE(m.waiting());
  EXPECT_TRUE(ctl.modes.empty());
  EXPECT_EQ(pass(m).out, "");

  EXPECT_EQ(answer_to(m, k_ok), "cmd=sStop\r\nsz=0\r\n\r\n");
  // The main works from the moment it orders the standby to stop, before the answer.
  EXPECT_EQ(ctl.modes, (std::vector<bool>{false}));
  EXPECT_EQ(pass(m).out, "");

  // The first data message goes at once.
  EXPECT_EQ(answer_to(m, k_ok), "cmd=sData\r\ntm=" + std::to_string(k_now) + "\r\nsz=0\r\n\r\n");

  // Answered and nothing queued: the next one only after more than a second.
  r = pass(m, k_ok);
  EXPECT_EQ(r.rc, xq_pass_continue);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(m.waiting());
  EXPECT_EQ(pass(m).out, "");
  clock.advance_ms(1000);
  EXPECT_EQ(pass(m).out, "");
  clock.advance_tick(1);
  r = pass(m);
  EXPECT_EQ(r.out, "cmd=sData\r\ntm=" + std::to_string(k_now + 1000) + "\r\nsz=0\r\n\r\n");
  EXPECT_TRUE(m.waiting());
  clock.advance_ms(2000);
  EXPECT_EQ(pass(m).out, "") << "a second data message before the answer";
  EXPECT_EQ(ctl.modes.size(), 1u);
  EXPECT_EQ(ctl.lost, 0);
}

TEST_F(ReserveLink, MainDataCarriesTheSnapshotAndTheNewsAtOnce) {
  auto m = std::make_unique<tm_reserve_main>(buff.get(), &ctl);
  const void* key = static_cast<const tm_nsub*>(m.get());
  // Registered with a full snapshot request, state records included.
  buff->watchers().serve_snapshots();
  EXPECT_TRUE(buff->watchers().has_watcher(key));

  main_to_data(*m);
  const std::string first = answer_to(*m, k_ok);
  std::vector<decoded> list = entries_of(body_of(first));
  for (const char* name : {"A", "B", "E", "ST"}) EXPECT_NE(find_entry(list, name), nullptr) << name;

  // A change and a state record delivered by the news: sent as soon as the answer is in.
  EXPECT_EQ(pass(*m, k_ok).out, "");
  EXPECT_EQ(pass(*m).out, "");
  tm_watch_list items;
  items.push_back({muDS{12.25, 0x10080, 0, k_now + 5}, a, watch_kind_change});
  items.push_back({muDS{-1.25, 0x1, 0, k_now + 6}, b, watch_kind_change});
  buff->watchers().deliver(items, false);
  tm_watch_list states;
  states.push_back({muDS{3.75, 0x2, 0, k_now + 8}, &state, watch_kind_state});
  buff->watchers().deliver(states, true);
  const pass_result r = pass(*m);
  ASSERT_EQ(header_of(r.out).rfind("cmd=sData\r\n", 0), 0u) << r.out;
  list = entries_of(body_of(r.out));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "A");  // the main's precision 1
  EXPECT_EQ(list[0].e.integer, 12);
  EXPECT_EQ(list[0].e.fraction, 3);
  EXPECT_EQ(list[0].e.status, 0x80);
  EXPECT_EQ(list[0].e.time, k_now + 5);
  EXPECT_EQ(list[1].name, "B");  // precision 3
  EXPECT_EQ(list[1].e.integer, -1);
  EXPECT_EQ(list[1].e.fraction, -250);
  EXPECT_EQ(list[2].name, "ST");  // the precision of its linked signal A
  EXPECT_EQ(list[2].e.integer, 3);
  EXPECT_EQ(list[2].e.fraction, 8);
  EXPECT_EQ(list[2].e.time, k_now + 8);
  EXPECT_EQ(header_of(r.out), "cmd=sData\r\ntm=" + std::to_string(k_now) + "\r\nsz=" +
                                  std::to_string(body_of(r.out).size()) + "\r\n\r\n");

  // The handler leaves the watchers when it goes.
  m.reset();
  EXPECT_FALSE(buff->watchers().has_watcher(key));
  EXPECT_EQ(ctl.links, (std::vector<int>{2, 1}));
}

// A backlog larger than one body's bound goes in several messages, in order, none beyond the
// bound: the standby never refuses it and nothing queued is dropped.
TEST_F(ReserveLink, MainSplitsABacklogOverSeveralDataMessages) {
  auto m = std::make_unique<tm_reserve_main>(buff.get(), &ctl);
  buff->watchers().serve_snapshots();
  main_to_data(*m);
  answer_to(*m, k_ok);  // the snapshot
  EXPECT_EQ(pass(*m, k_ok).out, "");

  // Entries of "A" (22 bytes) with a running time, more than two bodies' worth.
  const size_t count = 2 * res_data_body_max / 22 + 100;
  tm_watch_list items;
  for (size_t i = 0; i < count; ++i) {
    items.push_back({muDS{1.0, 0, 0, static_cast<int64_t>(i)}, a, watch_kind_change});
  }
  buff->watchers().deliver(items, false);
  std::vector<int64_t> times;
  size_t messages = 0;
  for (int guard = 0; guard < 10 && times.size() < count; ++guard) {
    const pass_result r = pass(*m, messages == 0 ? std::string() : k_ok);
    if (r.out.empty()) continue;
    ASSERT_EQ(header_of(r.out).rfind("cmd=sData\r\n", 0), 0u);
    EXPECT_LE(body_of(r.out).size(), res_data_body_max);
    ++messages;
    for (const decoded& d : entries_of(body_of(r.out))) times.push_back(d.e.time);
  }
  EXPECT_EQ(messages, 3u);
  ASSERT_EQ(times.size(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(times[i], static_cast<int64_t>(i)) << i;
}

TEST_F(ReserveLink, MainLinkLostOnlyBeforeStop) {
  // Destroyed after this many messages built: sVer, sConf, sStop.
  struct row {
    int messages;
    int lost;
  };
  for (const row& w : std::vector<row>{{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 0}}) {
    SCOPED_TRACE(w.messages);
    control_record c;
    c.paths = ctl.paths;
    {
      tm_reserve_main m(buff.get(), &c);
      if (w.messages > 0) {
        EXPECT_NE(pass(m).out, "");
      }
      for (int i = 1; i < w.messages; ++i) EXPECT_NE(answer_to(m, k_ok), "");
    }
    EXPECT_EQ(c.lost, w.lost);
    EXPECT_EQ(c.links, (std::vector<int>{2, 1}));
    EXPECT_EQ(c.armed, 0);
  }
}

TEST_F(ReserveLink, OkKeepsTheBytesAfterIt) {
  tm_reserve_main m(buff.get(), &ctl);
  pass(m);  // sVer
  // The answer and the start of the next one in one receive.
  pass_result r = pass(m, k_ok + "cmd=s");
  EXPECT_EQ(r.rc, xq_pass_continue);
  EXPECT_EQ(m.recv_space(), tm_reserve::k_recv_size - 5);
  if (r.out.empty()) r = pass(m);
  EXPECT_EQ(r.out.rfind("cmd=sConf\r\n", 0), 0u);
  EXPECT_TRUE(m.waiting());
  EXPECT_EQ(answer_to(m, "OK\r\nsz=0\r\n\r\n"), "cmd=sStop\r\nsz=0\r\n\r\n");
}

TEST_F(ReserveLink, MainClosesWhenTheAnswerIsLate) {
  tm_reserve_main m(buff.get(), &ctl);
  const std::string ver = pass(m).out;
  const int64_t limit_ns = (10000 + static_cast<int64_t>(ver.size())) * k_ms;
  EXPECT_EQ(m.reply_timeout_ns(), limit_ns);
  clock.advance_tick(limit_ns);
  EXPECT_EQ(pass(m).rc, xq_pass_continue);
  EXPECT_EQ(main_log().find("истек таймаут"), std::string::npos);
  clock.advance_tick(1);
  // A pass that receives bytes is never timed out.
  EXPECT_EQ(pass(m, "c").rc, xq_pass_continue);
  EXPECT_EQ(pass(m).rc, xq_pass_end);
  EXPECT_NE(main_log().find("истек таймаут ответа (10 сек)"), std::string::npos) << main_log();
}

TEST_F(ReserveLink, MainWithoutItsConfigurationCloses) {
  ASSERT_EQ(std::remove(ctl.paths.conf.c_str()), 0);
  tm_reserve_main m(buff.get(), &ctl);
  pass(m);  // sVer
  try {
    const std::string out = answer_to(m, k_ok);
    ADD_FAILURE() << "no exception; sent " << out;
  } catch (const xqKIT::xq_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Не найден файл:\r\n" + ctl.paths.conf);
  }
  EXPECT_EQ(m.send_len(), 0);
  EXPECT_TRUE(ctl.modes.empty());
}

// ---- The standby: framing ---------------------------------------------------------------------

TEST_F(ReserveLink, StandbyReadsHeadersOneByteAtATime) {
  tm_reserve_res r(buff.get(), &ctl);
  const std::vector<std::string> messages = {
      message("sVer", "ver=" + data_version_text() + "\r\n"), message("sStop"),
      data_message(k_now, entry("A", 4.5, 0, k_now - 3, 1))};
  for (const std::string& msg : messages) {
    SCOPED_TRACE(msg.substr(0, 9));
    // Nothing is answered before the last byte.
    for (size_t i = 0; i + 1 < msg.size(); ++i) {
      const pass_result p = pass(r, msg.substr(i, 1));
      EXPECT_EQ(p.rc, xq_pass_continue);
      EXPECT_EQ(p.out, "") << i;
    }
    EXPECT_EQ(answer_to(r, msg.substr(msg.size() - 1)), k_ok);
  }
  EXPECT_EQ(ctl.passive, 1);
  EXPECT_EQ(a->current.value, 4.5);
  EXPECT_EQ(a->current.time, k_now - 3);
  EXPECT_EQ(ctl.armed, 0);
  EXPECT_TRUE(ctl.links.empty());
}

TEST_F(ReserveLink, HeaderThatDoesNotEndWithinTheBufferCloses) {
  tm_reserve_res r(buff.get(), &ctl);
  const std::string text = "cmd=sData\r\ntm=" + std::string(1100, '1');
  for (const pass_result& p : feed(r, text.substr(0, 1000), 100)) EXPECT_EQ(p.rc, xq_pass_continue);
  EXPECT_EQ(r.recv_space(), 24);
  try {
    pass(r, text.substr(1000, 24));
    ADD_FAILURE() << "no exception";
  } catch (const xqKIT::xq_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Заголовок не найден:\r\n" + text.substr(0, 1024));
  }
}

TEST_F(ReserveLink, UnknownCommandCloses) {
  tm_reserve_res r(buff.get(), &ctl);
  try {
    pass(r, message("x"));
    ADD_FAILURE() << "no exception";
  } catch (const xqKIT::xq_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Неизвестная команда 'x'");
  }
  tm_reserve_main m(buff.get(), &ctl);
  pass(m);
  try {
    pass(m, message("sAck"));
    ADD_FAILURE() << "no exception";
  } catch (const xqKIT::xq_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Неизвестная команда 'sAck'");
  }
}

TEST_F(ReserveLink, WrongSizesClose) {
  const std::string e22 = entry("A", 5.0, 0, 1, 1);  // 22 bytes
  struct row {
    const char* name;
    bool main_side;
    std::vector<std::string> parts;
  };
  const std::vector<row> rows = {
      {"answer with a body", true, {"cmd=sOK\r\nsz=5\r\n\r\nabcde"}},
      {"letters", false, {message("sData", "tm=1\r\n", "", "abc")}},
      {"negative", false, {message("sData", "tm=1\r\n", "", "-1")}},
      {"above the limit", false, {message("sData", "", "", "67108865")}},
      {"far above", false, {message("sData", "", "", "999999999999999999999")}},
      {"version with a body", false,
       {message("sVer", "ver=" + data_version_text() + "\r\n", "abc")}},
      {"stop with a body", false, {message("sStop", "", "x")}},
      {"file above the limit", false, {message("sConf", "fn=conf.xml\r\n", "", "67108865")}},
      // The entry's own length runs past the body, and bytes follow that it must not use.
      {"entry past the body", false, {message("sData", "tm=1\r\n", "", "10") + e22 + k_ok}},
      {"last entry cut", false,
       {message("sData", "tm=1\r\n", "", "32") + e22 + e22.substr(0, 5), e22.substr(5, 5)}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    a->current = muDS{1.0, 0, 0, 0};
    control_record c;
    c.paths = ctl.paths;
    if (w.main_side) {
      tm_reserve_main m(buff.get(), &c);
      pass(m);
      expect_closed_for_size(m, w.parts);
    } else {
      tm_reserve_res r(buff.get(), &c);
      expect_closed_for_size(r, w.parts);
    }
    EXPECT_EQ(c.passive, 0);
    if (std::string(w.name) == "entry past the body") {
      EXPECT_EQ(a->current.value, 1.0) << "an entry read beyond its body";
    }
  }
}

TEST_F(ReserveLink, StandbyDestroyedArmsTheTakeOver) {
  { tm_reserve_res r(buff.get(), &ctl); }
  EXPECT_EQ(ctl.armed, 1);
  {
    tm_reserve_res r(buff.get(), &ctl);
    EXPECT_EQ(standby_gets(r, message("sStop")).out, k_ok);
  }
  EXPECT_EQ(ctl.passive, 1);
  EXPECT_EQ(ctl.armed, 2);
  EXPECT_EQ(ctl.lost, 0);
  EXPECT_TRUE(ctl.links.empty());
  EXPECT_TRUE(ctl.modes.empty());
}

TEST_F(ReserveLink, StandbyClosesWhenTheMainIsSilent) {
  tm_reserve_res r(buff.get(), &ctl);
  EXPECT_EQ(standby_gets(r, message("sStop")).out, k_ok);
  // After its answer (17 bytes): 11 s + 17 ms.
  EXPECT_EQ(r.reply_timeout_ns(), 11017 * k_ms);
  clock.advance_tick(11017 * k_ms);
  EXPECT_EQ(pass(r).rc, xq_pass_continue);
  clock.advance_tick(1);
  EXPECT_EQ(pass(r).rc, xq_pass_end);
  EXPECT_NE(main_log().find("истек таймаут ответа (11 сек)"), std::string::npos) << main_log();

  // During a file: 11 s after its last part.
  tm_reserve_res f(buff.get(), &ctl);
  const std::string conf = message("sConf", "fn=conf.xml\r\n", conf_doc("<!-- x -->\n"));
  pass(f, conf.substr(0, 100));
  clock.advance_ms(5000);
  pass(f, conf.substr(100, 50));
  clock.advance_tick(11000 * k_ms);
  EXPECT_EQ(pass(f).rc, xq_pass_continue);
  clock.advance_tick(1);
  EXPECT_EQ(pass(f).rc, xq_pass_end);
  EXPECT_EQ(get_file(ctl.paths.conf), k_conf);
}

TEST_F(ReserveLink, VersionMismatchClosesAndIsReportedOnce) {
  const std::string own = data_version_text();
  const std::string line = "разные версии: резервный " + own + ", основной 0";
  for (int i = 0; i < 2; ++i) {
    tm_reserve_res r(buff.get(), &ctl);
    const pass_result p = pass(r, message("sVer", "ver=0\r\n"));
    EXPECT_EQ(p.rc, xq_pass_end);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(tm_reserve::version_mismatch_reported());
  }
  EXPECT_EQ(count_of(main_log(), line), 1u) << main_log();
  // The same version again ends the period of mismatch.
  tm_reserve_res r(buff.get(), &ctl);
  EXPECT_EQ(standby_gets(r, message("sVer", "ver=" + own + "\r\n")).out, k_ok);
  EXPECT_FALSE(tm_reserve::version_mismatch_reported());
}

// ---- The standby: configuration ------------------------------------------------------------

TEST_F(ReserveLink, ConfigurationEqualToOwnTouchesNothing) {
  const ino_t conf_inode = inode_of(ctl.paths.conf);
  const ino_t back_inode = inode_of(ctl.paths.conf_back);
  tm_reserve_res r(buff.get(), &ctl);
  const pass_result p = standby_gets(r, message("sConf", "fn=conf.xml\r\n", k_conf), 200);
  EXPECT_EQ(p.rc, xq_pass_continue);
  EXPECT_EQ(p.out, k_ok);
  EXPECT_EQ(inode_of(ctl.paths.conf), conf_inode);
  EXPECT_EQ(inode_of(ctl.paths.conf_back), back_inode);
  EXPECT_EQ(get_file(ctl.paths.conf), k_conf);
  EXPECT_FALSE(xqKIT::xq_file_exists(ctl.paths.temp_dir + "conf.xml"));
  EXPECT_EQ(ctl.app.restarts, 0);
}

TEST_F(ReserveLink, ConfigurationDifferingOnlyFromTheFallBackReplacesIt) {
  put_file(ctl.paths.conf_back, conf_doc("  <ref tp=\"sig\" a=\"1\" var=\"Old\"/>\n"));
  const ino_t conf_inode = inode_of(ctl.paths.conf);
  tm_reserve_res r(buff.get(), &ctl);
  const pass_result p = standby_gets(r, message("sConf", "fn=conf.xml\r\n", k_conf));
  EXPECT_EQ(p.rc, xq_pass_continue);
  EXPECT_EQ(p.out, k_ok);
  EXPECT_EQ(get_file(ctl.paths.conf_back), k_conf);
  EXPECT_EQ(inode_of(ctl.paths.conf), conf_inode);
  EXPECT_EQ(ctl.app.restarts, 0);
  EXPECT_FALSE(xqKIT::xq_file_exists(ctl.paths.temp_dir + "conf.xml"));
}

TEST_F(ReserveLink, ChangedConfigurationReplacesBothAndRestarts) {
  // Larger than the receive buffer: it passes in parts.
  const std::string conf =
      conf_doc("  <ref tp=\"sig\" a=\"1\" var=\"C\" sigtp=\"2\" sigpr=\"2\"/>\n  <!-- " +
               std::string(2500, 'p') + " -->\n");
  tm_reserve_res r(buff.get(), &ctl);
  // The header and the first part of the body, then the rest in parts of 300 bytes.
  std::vector<pass_result> all = feed(r, message("sConf", "fn=other.xml\r\n", conf), 300);
  EXPECT_EQ(outputs(all), "");
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].rc, xq_pass_continue) << i;
  EXPECT_EQ(all.back().rc, xq_pass_end);
  EXPECT_EQ(ctl.app.restarts, 1);
  // The received file is this node's conf.xml whatever its name on the main.
  EXPECT_EQ(get_file(ctl.paths.conf), conf);
  EXPECT_EQ(get_file(ctl.paths.conf_back), conf);
  EXPECT_FALSE(xqKIT::xq_file_exists(ctl.paths.temp_dir + "conf.xml"));
  EXPECT_FALSE(xqKIT::xq_file_exists(node + "other.xml"));
  EXPECT_EQ(ctl.passive, 0);
}

TEST_F(ReserveLink, StandbyWithoutConfigurationTakesTheMains) {
  ASSERT_EQ(std::remove(ctl.paths.conf.c_str()), 0);
  ASSERT_EQ(std::remove(ctl.paths.conf_back.c_str()), 0);
  tm_reserve_res r(buff.get(), &ctl);
  const std::vector<pass_result> all = feed_full(r, message("sConf", "fn=conf.xml\r\n", k_conf));
  EXPECT_EQ(all.back().rc, xq_pass_end);
  EXPECT_EQ(outputs(all), "");
  EXPECT_EQ(get_file(ctl.paths.conf), k_conf);
  EXPECT_EQ(get_file(ctl.paths.conf_back), k_conf);
  EXPECT_EQ(ctl.app.restarts, 1);
}

TEST_F(ReserveLink, ReceivedFileThatCannotBeWrittenCloses) {
  // The temporary folder lies under a plain file: nothing can be made there.
  put_file(node + "plain", "x");
  ctl.paths.temp_dir = node + "plain/temp/";
  tm_reserve_res r(buff.get(), &ctl);
  try {
    feed_full(r, message("sConf", "fn=conf.xml\r\n", conf_doc("<!-- new -->\n")));
    ADD_FAILURE() << "no exception";
  } catch (const xqKIT::xq_exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Не удалось записать в файл ", 0), 0u) << e.what();
  }
  EXPECT_EQ(get_file(ctl.paths.conf), k_conf);
  EXPECT_EQ(get_file(ctl.paths.conf_back), k_conf);
  EXPECT_EQ(ctl.app.restarts, 0);
}

TEST_F(ReserveLink, ConfigurationFailingTheCheckReplacesNothing) {
  struct row {
    const char* name;
    std::string doc;
  };
  const std::vector<row> rows = {
      {"invalid XML", "<?xml version=\"1.0\"?>\n<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\">"},
      {"unknown element", conf_doc("  <ref tp=\"NoSuchType\" a=\"1\"/>\n")},
      {"bad expression",
       conf_doc("  <ref tp=\"sig\" a=\"1\" var=\"X\"><exp>Nope + 1</exp></ref>\n")},
  };
  const std::string old_back = conf_doc("  <ref tp=\"sig\" a=\"1\" var=\"Old\"/>\n");
  put_file(ctl.paths.conf_back, old_back);
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    const size_t lines = count_of(main_log(), "Полученная конфигурация не прошла проверку");
    tm_reserve_res r(buff.get(), &ctl);
    const pass_result p = standby_gets(r, message("sConf", "fn=conf.xml\r\n", w.doc), 500);
    EXPECT_EQ(p.rc, xq_pass_continue);
    EXPECT_EQ(p.out, k_ok);
    EXPECT_EQ(get_file(ctl.paths.conf), k_conf);
    EXPECT_EQ(get_file(ctl.paths.conf_back), old_back);
    EXPECT_EQ(ctl.app.restarts, 0);
    EXPECT_FALSE(xqKIT::xq_file_exists(ctl.paths.temp_dir + "conf.xml"));
    EXPECT_EQ(count_of(main_log(), "Полученная конфигурация не прошла проверку"), lines + 1)
        << main_log();
    // The link goes on: the next message is answered.
    EXPECT_EQ(standby_gets(r, message("sStop")).out, k_ok);
  }
}

// ---- The standby: data ----------------------------------------------------------------------

TEST_F(ReserveLink, DataDecodesWithTheStandbysPrecision) {
  state.current.reserved = 77;
  a->current.reserved = 9;
  // A web session of the standby asked for a snapshot: in wait mode the data messages serve it.
  const tm_nsub web_session;
  buff->watchers().request_snapshot(&web_session);
  tm_reserve_res r(buff.get(), &ctl);
  // The main's precisions were 2 for A and B and 1 for the state record.
  const std::string body = raw_entry("A", 3, 25, 0x0080, k_now - 10) +
                           raw_entry("B", 3, 25, 0x0001, k_now - 11) +
                           raw_entry("ST", -7, -5, 0x1234, k_now - 12) +
                           raw_entry("Unknown", 1, 0, 0, 1) +
                           entry("E", 1e12, 0x2, k_now - 13, 0);
  EXPECT_EQ(standby_gets(r, data_message(k_now, body)).out, k_ok);
  EXPECT_DOUBLE_EQ(a->current.value, 5.5);  // 3 + 25 / 10
  EXPECT_EQ(a->current.status, 0x0080u);
  EXPECT_EQ(a->current.time, k_now - 10);
  EXPECT_EQ(a->current.reserved, 9u);
  EXPECT_DOUBLE_EQ(b->current.value, 3.025);  // 3 + 25 / 1000
  EXPECT_DOUBLE_EQ(state.current.value, -7.5);  // its linked signal's precision 1
  EXPECT_EQ(state.current.status, 0x1234u);
  EXPECT_EQ(state.current.time, k_now - 12);
  EXPECT_EQ(state.current.reserved, 77u);
  tm_sig* e = buff->find_sig("E");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->current.value, 1e12);  // carried whole
  EXPECT_TRUE(buff->watchers().has_watcher(&web_session));
  buff->watchers().remove_watcher(&web_session);
  // Nothing entered the input queues.
  tm_upd_list input;
  buff->take_input(input);
  EXPECT_TRUE(input.empty());
}

TEST_F(ReserveLink, SignalIsUpdatedOnlyOnAChange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    const char* name;
    double current;
    uint32_t current_status;
    double value;
    uint16_t status;
    bool updated;
  };
  const std::vector<row> rows = {
      {"same", 1.0, 0, 1.0, 0, false},
      {"value", 1.0, 0, 2.0, 0, true},
      {"below the precision", 1.0004, 0, 1.0, 0, true},  // compared as they are, not rounded
      {"invalid bit", 1.0, 0, 1.0, 0x0080, true},
      {"overflow bit", 1.0, 0, 1.0, 0x0001, true},
      {"blocked bit", 1.0, 0, 1.0, 0x0200, true},
      {"computed bit only", 1.0, 0, 1.0, 0x0004, false},
      {"used bit only", 1.0, 0, 1.0, 0x0008, false},
      {"computed bit lost", 1.0, 0x000C, 1.0, 0, false},
      {"direct bit", 1.0, 0x0400, 1.0, 0, false},
      {"forced current", 1.0, 0x0100, 1.0, 0x0100, true},
      {"bit 16 current", 1.0, 0x10000, 1.0, 0, true},
      {"NaN both", nan, 0, nan, 0, true},
  };
  tm_reserve_res r(buff.get(), &ctl);
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    b->current = muDS{w.current, w.current_status, 5, k_now - 100};
    EXPECT_EQ(standby_gets(r, data_message(k_now, entry("B", w.value, w.status, k_now - 1, 3))).out,
              k_ok);
    EXPECT_EQ(b->current.reserved, 5u);
    if (w.updated) {
      EXPECT_EQ(b->current.status, w.status);
      EXPECT_EQ(b->current.time, k_now - 1);
      if (std::isnan(w.value)) {
        EXPECT_TRUE(std::isnan(b->current.value));
      } else {
        EXPECT_EQ(b->current.value, w.value);
      }
    } else {
      EXPECT_EQ(b->current.status, w.current_status);
      EXPECT_EQ(b->current.time, k_now - 100);
      EXPECT_EQ(b->current.value, w.current);
    }
  }
}

TEST_F(ReserveLink, BodySplitInsideAnEntryIsAppliedEntryByEntry) {
  tm_reserve_res r(buff.get(), &ctl);
  const std::string ea = entry("A", 1.5, 0, k_now - 1, 1);
  const std::string eb = entry("B", 2.25, 0, k_now - 2, 3);
  const std::string es = entry("ST", 3.5, 0, k_now - 3, 1);
  const std::string msg = data_message(k_now, ea + eb + es);
  const size_t head = msg.size() - ea.size() - eb.size() - es.size();

  pass_result p = pass(r, msg.substr(0, head + ea.size() + 5));
  EXPECT_EQ(p.rc, xq_pass_continue);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(a->current.value, 1.5);
  EXPECT_NE(b->current.value, 2.25);
  EXPECT_EQ(r.receive_state(), tm_reserve::rs_data);

  p = pass(r, msg.substr(head + ea.size() + 5, eb.size() - 5 + 3));
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(b->current.value, 2.25);
  EXPECT_NE(state.current.value, 3.5);
  EXPECT_EQ(pass(r).out, "") << "answered before the body's end";

  const size_t rest_at = head + ea.size() + eb.size() + 3;
  p = pass(r, msg.substr(rest_at, msg.size() - rest_at - 1));
  EXPECT_EQ(p.out, "");
  EXPECT_NE(state.current.value, 3.5);
  EXPECT_EQ(pass(r).out, "");
  p = pass(r, msg.substr(msg.size() - 1));
  EXPECT_EQ(state.current.value, 3.5);
  EXPECT_EQ(p.out + pass(r).out, k_ok);
  EXPECT_EQ(r.receive_state(), tm_reserve::rs_header);
}

TEST_F(ReserveLink, BodyLongerThanTheReceiveBufferIsApplied) {
  // 120 entries of 30 to 36 bytes: the body passes in several receives, entries cut anywhere.
  std::string body;
  for (int i = 0; i < 120; ++i) {
    const std::string name = i == 119 ? "B" : "N" + std::string(static_cast<size_t>(i % 7), 'x') +
                                                   std::to_string(i);
    body += entry(name, i + 0.5, 0, k_now - i, 3);
  }
  body += entry("A", -2.5, 0x80, k_now, 1);
  ASSERT_GT(body.size(), 3u * tm_reserve::k_recv_size);
  tm_reserve_res r(buff.get(), &ctl);
  const std::vector<pass_result> all = feed_full(r, data_message(k_now, body) + message("sStop"));
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].out, "") << i;
  EXPECT_EQ(b->current.value, 119.5);
  EXPECT_EQ(b->current.time, k_now - 119);
  EXPECT_EQ(a->current.value, -2.5);
  EXPECT_EQ(a->current.status, 0x80u);
  // The answer, then the message that followed the body in the same receive.
  std::string out = all.back().out;
  for (int i = 0; i < 3 && out.size() < 2 * k_ok.size(); ++i) out += pass(r).out;
  EXPECT_EQ(ctl.passive, 1);
  EXPECT_EQ(out, k_ok + k_ok);
}

// ---- The standby: clock ---------------------------------------------------------------------

TEST_F(ReserveLink, ClockFollowsTheMainBeyondFiveSeconds) {
  struct row {
    int64_t d;  // own time - the main's
    bool corrected;
  };
  for (const row& w : std::vector<row>{{5000, false}, {-5000, false}, {0, false},
                                       {5001, true}, {-5001, true}, {3600000, true}}) {
    SCOPED_TRACE(w.d);
    const size_t calls = clock.set_calls().size();
    const std::string line = "Коррекция времени от ОСНОВНОГО на " + std::to_string(w.d) + " мс";
    tm_reserve_res r(buff.get(), &ctl);
    EXPECT_EQ(standby_gets(r, data_message(k_now - w.d, "")).out, k_ok);
    const std::vector<int64_t> set = clock.set_calls();
    if (w.corrected) {
      ASSERT_EQ(set.size(), calls + 1);
      EXPECT_EQ(set.back(), k_now - w.d);
      EXPECT_EQ(r.last_correction(), k_now - w.d);
      EXPECT_EQ(count_of(main_log(), line), 1u) << main_log();
    } else {
      EXPECT_EQ(set.size(), calls);
      EXPECT_EQ(r.last_correction(), 0);
      EXPECT_EQ(main_log().find(line), std::string::npos);
    }
    EXPECT_EQ(clock.now_ms(), k_now) << "the real clock of the test moved";
  }
}

TEST_F(ReserveLink, ClockIsCorrectedAgainOnlyAfter121Seconds) {
  const int64_t t1 = k_now + 10000;
  auto r = std::make_unique<tm_reserve_res>(buff.get(), &ctl);
  standby_gets(*r, data_message(t1, ""));
  ASSERT_EQ(clock.set_calls(), (std::vector<int64_t>{t1}));
  clock.set_ms(t1);  // the clock took the main's time
  // Big differences, but less than 121 s of the main's time since the correction, or a "tm"
  // that is missing or earlier.
  for (int64_t tm : {t1 + 6000, t1 + 120999, t1 - 200000}) {
    EXPECT_EQ(standby_gets(*r, data_message(tm, "")).out, k_ok);
  }
  EXPECT_EQ(standby_gets(*r, message("sData")).out, k_ok);
  EXPECT_EQ(standby_gets(*r, message("sData", "tm=x\r\n")).out, k_ok);
  EXPECT_EQ(clock.set_calls().size(), 1u);
  EXPECT_EQ(r->last_correction(), t1);
  standby_gets(*r, data_message(t1 + 121000, ""));
  EXPECT_EQ(clock.set_calls(), (std::vector<int64_t>{t1, t1 + 121000}));
  EXPECT_EQ(r->last_correction(), t1 + 121000);

  // A new link corrects at once.
  r = std::make_unique<tm_reserve_res>(buff.get(), &ctl);
  standby_gets(*r, data_message(t1 + 121000 + 7000, ""));
  EXPECT_EQ(clock.set_calls().size(), 3u);
  EXPECT_EQ(clock.set_calls().back(), t1 + 128000);
}

TEST_F(ReserveLink, RefusedClockSettingCountsAsACorrection) {
  clock.set_accept(false);
  tm_reserve_res r(buff.get(), &ctl);
  standby_gets(r, data_message(k_now + 9000, ""));
  EXPECT_EQ(clock.set_calls(), (std::vector<int64_t>{k_now + 9000}));
  EXPECT_EQ(r.last_correction(), k_now + 9000);
  EXPECT_NE(main_log().find("Коррекция времени от ОСНОВНОГО на -9000 мс"), std::string::npos);
  standby_gets(r, data_message(k_now + 19000, ""));
  EXPECT_EQ(clock.set_calls().size(), 1u);
}

TEST_F(ReserveLink, ClockStaysWithAnotherTimeSource) {
  start_buffer(1);
  tm_reserve_res r(buff.get(), &ctl);
  EXPECT_EQ(standby_gets(r, data_message(k_now + 3600000, entry("A", 2.5, 0, 1, 1))).out, k_ok);
  EXPECT_TRUE(clock.set_calls().empty());
  EXPECT_EQ(r.last_correction(), 0);
  EXPECT_EQ(a->current.value, 2.5);  // the values apply all the same
  EXPECT_EQ(main_log().find("Коррекция времени"), std::string::npos);
}

}  // namespace
