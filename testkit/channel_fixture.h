// The fixture of the channel tests: a sandboxed installation, a signal buffer with a main log in
// the sandbox, components built directly (attributes fed as the XML reader would), the check
// phases, start and the orderly end (stop, wait for the component threads, delete).
//
// The clock is the platform's, shifted by an offset the test may move forward (the serial port
// waits 3 s of monotonic time before it opens a line again). Every peer the tests start is a
// child process of the test, ended by its own pid; every address is on 127.0.0.0/8.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "testkit/buffer_fixture.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "channels/tm_port.h"
#include "channels/tm_tcp.h"
#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_time.h"

namespace tm_test {

// The platform clocks moved forward by offset_ms.
class shifted_clock : public xqKIT::i_clock {
public:
  int64_t time_ms() override { return real_ms() + offset_ms.load(); }
  int64_t tick() override { return real_tick() + offset_ms.load() * 1000000; }
  bool set_system(int64_t) override { return false; }
  // With fast pauses, a thread's pause (xq_pause_ms) moves this clock on by the pause and
  // sleeps 1 ms for real, so that threads paced in seconds run their rounds in milliseconds.
  void pause_ms(int ms) override {
    if (!fast_pauses.load()) {
      xqKIT::i_clock::pause_ms(ms);
      return;
    }
    if (ms > 0) offset_ms.fetch_add(ms);
    xqKIT::i_clock::pause_ms(1);
  }
  std::atomic<int64_t> offset_ms{0};
  std::atomic<bool> fast_pauses{false};

private:
  static int64_t real_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  static int64_t real_tick() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
};

// A port that tries again after 5 ms instead of 100 ms, so that a refusal takes 100 ms.
class quick_port : public tm_port {
public:
  explicit quick_port(tm_ref* parent) : tm_port(parent) {}

protected:
  void retry_pause() override { xqKIT::xq_sleep_ms(5); }
};

using attr_list = std::vector<std::pair<std::string, std::string>>;

struct channel_fixture : ::testing::Test {
  channel_fixture() {
    previous_clock = xqKIT::xq_clock_use(&clock);
    main_log.open(inst.dir.file("main.log"), 10000000, 0);
  }
  ~channel_fixture() override {
    finish();
    main_log.close();
    xqKIT::xq_clock_use(previous_clock);
  }

  // A new signal registered with the buffer.
  flagged_sig* add_sig(const std::string& ident) { return add_flagged_sig(sigs, buff, ident); }

  // A component of type T under parent, read from an element "ref" with "a" 1 and the
  // attributes; the fixture owns it.
  template <class T>
  T* make(tm_ref* parent, const attr_list& attrs) {
    T* c = new T(parent);
    components.push_back(c);
    xqKIT::xq_xml_attrs element = ref_element(attrs);
    c->element_start(element);
    return c;
  }
  // A child element's text as the reader delivers it (trimmed).
  static void feed_text(tm_ref* c, const std::string& name, const std::string& text) {
    xqKIT::xq_xml_attrs element = text_element(name, text);
    c->element_text(element);
  }
  // A port with its validity signal (made here) and a log size, then the attributes.
  quick_port* make_port(const attr_list& attrs, const std::string& var_ok = "vp") {
    add_sig(var_ok);
    attr_list all = {{"var_ok", var_ok}, {"log_sz", "1000"}};
    all.insert(all.end(), attrs.begin(), attrs.end());
    quick_port* p = make<quick_port>(nullptr, all);
    ports.push_back(p);
    return p;
  }
  // A child protocol of the port: its factory attached as a passive child. The child element
  // itself takes no part in the checks.
  void attach_child(tm_port* port, xqKIT::xq_buf_parser_factory* factory, bool active = false) {
    auto* child = new probe_ok(port, "child");
    children.push_back(child);
    port->attach(child, active, 0, factory, false);
  }

  // Both check phases of every component made so far, in making order.
  void check_all() {
    for (tm_ref* c : components) c->check(1, &buff);
    for (tm_ref* c : components) c->check(2, &buff);
  }
  // The message of the first check that fails, or "".
  std::string check_error() {
    return raised([&] { check_all(); });
  }
  void start_all() {
    started = true;
    for (tm_port* p : ports) p->start();
  }
  // Stops the ports (and so their channels), waits for every component thread, deletes the
  // components. Called by the destructor too; a second call does nothing.
  void finish() {
    for (tm_port* p : ports) p->stop();
    for (tm_ref* c : components) {
      if (auto* canal = c->as_canal()) canal->stop();
    }
    // A test that started nothing has no threads to wait for (each wait sleeps 100 ms first).
    if (started) buff.thread_group().wait(0, 30000);
    started = false;
    ports.clear();
    components.clear_owned();
    children.clear_owned();
    xqKIT::xq_tcp_sock_hold::clear();
  }

  std::string main_log_text() { return read_file(inst.dir.file("main.log")); }
  // The text of a component log by its name (the validity signal's).
  std::string log_text(const std::string& name) {
    return read_file(path_logs_dir(false) + name + ".log");
  }
  bool logged(const std::string& name, const std::string& text, int ms = 5000) {
    return wait_for([&] { return log_text(name).find(text) != std::string::npos; }, ms);
  }

  installation inst;
  // The child protocol the tests attach to their ports; it outlives every connection (the
  // destructor ends them first).
  test_factory protocol{"PROTO"};
  shifted_clock clock;
  xqKIT::i_clock* previous_clock = nullptr;
  xqKIT::xq_log main_log;
  xqKIT::xq_ptr_set<std::vector<flagged_sig*>> sigs;
  tm_buff buff{&main_log, false, false};
  xqKIT::xq_ptr_set<std::vector<tm_ref*>> components;
  xqKIT::xq_ptr_set<std::vector<tm_ref*>> children;
  std::vector<tm_port*> ports;
  bool started = false;  // set by start_all; a test starting a channel itself sets it too
};

}  // namespace tm_test
