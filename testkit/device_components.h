// The component tests of the device families: their elements read from attributes as the XML
// reader gives them, under a "port" over a fake channel, in a signal buffer of a temporary
// installation with a clock the test sets, without the engine threads.
//
// component_rig is one configuration in one signal buffer: a log of its own, the signals (made
// on first use), the buffer, the fake channel, a port maker, the elements made (part) with both
// check phases over them (check_all), and the buffer's input lists as the calculation thread
// takes them. A test that needs a second buffer in the same installation (the program started
// again on the same saved values) makes a new rig. device_components is the fixture of one
// rig: the clock and the installation first, then the rig, so the buffer lives inside both.
//
// What differs between the families: whether the buffer has its calendar and system signals,
// which attributes name signals that part() makes first (rig_options), and what runs after the
// two check phases (end_checks, e.g. the pairing pass of the register references of
// devices/common, for the families whose registers pair up).
//
// Everything is called from the test thread; engines a test starts read the buffer from their
// own threads as in the server, and the test stops them before the rig goes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channels/tm_port.h"
#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "testkit/autosig_host.h"
#include "testkit/buffer_fixture.h"
#include "testkit/component_kit.h"
#include "testkit/flagged_sig.h"
#include "testkit/installation.h"
#include "testkit/scripted_io.h"
#include "testkit/temp_dir.h"

namespace tm_test {

struct rig_options {
  // The buffer gets the calendar and system signals the server makes (tm_auto_make_signals).
  bool system_signals = false;
  // Attributes whose values name signals: part() makes each one named (not empty) first.
  std::vector<std::string> signal_keys;
};

class component_rig {
public:
  using attr_map = std::map<std::string, std::string>;

  explicit component_rig(rig_options options = rig_options()) : options_(std::move(options)) {
    server_log.open(logs.file("server.log"), 10000000, 0);
    if (options_.system_signals) tm_auto_make_signals(buff, test_host());
  }
  virtual ~component_rig() { server_log.close(); }
  component_rig(const component_rig&) = delete;
  component_rig& operator=(const component_rig&) = delete;

  // A new signal registered with the buffer (even when one of that name is there).
  flagged_sig* add(const std::string& ident) { return add_flagged_sig(sigs, buff, ident); }
  // The signal of that name, made when the buffer has none.
  tm_sig* sig(const std::string& name) {
    tm_sig* s = buff.find_sig(name);
    return s != nullptr ? s : add(name);
  }
  // A new signal base<n> (n counts up over the rig); its name.
  std::string fresh(const std::string& base) {
    const std::string name = base + std::to_string(++count);
    add(name);
    return name;
  }

  // A port over the fake channel read from attrs (the signal its "var_ok" names made first),
  // with the first check phase done at once: the elements made under it are checked without it.
  tm_port* checked_port(const attr_map& attrs) {
    make_named_signals(attrs, {"var_ok"});
    tm_port* p = buffer_component<tm_port>(buff, nullptr, attrs);
    p->attach_canal(&canal);
    p->check(1, &buff);
    return p;
  }
  // A new configuration: the elements made so far are dropped from the checks, then a port over
  // the fake channel read from attrs (the signal its "var_ok" names made first) is the first
  // element, checked by check_all with the others.
  tm_port* first_port(const attr_map& attrs) {
    parts.clear();
    make_named_signals(attrs, {"var_ok"});
    tm_port* p = part<tm_port>(nullptr, attrs);
    p->attach_canal(&canal);
    return p;
  }
  // An element of type T under parent read from attrs, owned by the buffer; the signals named
  // by the attributes of rig_options::signal_keys are made first.
  template <class T>
  T* part(tm_ref* parent, const attr_map& attrs) {
    make_named_signals(attrs, options_.signal_keys);
    T* c = buffer_component<T>(buff, parent, attrs);
    parts.push_back(c);
    return c;
  }
  // Both check phases over the elements made since the last call (or the last first_port), in
  // tree order, then end_checks; the message raised, or "".
  std::string check_all() {
    std::vector<tm_ref*> now;
    now.swap(parts);
    return raised([&] {
      for (tm_ref* p : now) p->check(1, &buff);
      for (tm_ref* p : now) p->check(2, &buff);
      end_checks();
    });
  }

  // The input queue and the state input list as the calculation thread takes them.
  tm_upd_list input() {
    tm_upd_list work;
    buff.take_input(work);
    return work;
  }
  tm_dig_list state_input() {
    tm_dig_list work;
    buff.take_dig_input(work);
    return work;
  }

  temp_dir logs;
  xqKIT::xq_log server_log;  // the buffer's log: logs/server.log
  xqKIT::xq_ptr_set<std::vector<flagged_sig*>> sigs;  // declared first: outlives the buffer
  tm_buff buff{&server_log, false, false};
  fake_canal canal;  // every port of the rig is attached to it
  std::vector<tm_ref*> parts;  // made since the last check_all, in tree order
  int count = 0;

protected:
  // Runs after both check phases of check_all (the configuration's closing passes); may raise.
  virtual void end_checks() {}

private:
  void make_named_signals(const attr_map& attrs, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      auto it = attrs.find(key);
      if (it != attrs.end() && !it->second.empty()) sig(it->second);
    }
  }

  rig_options options_;
};

// The clock the test sets and the temporary installation, made before a rig and gone after it.
struct device_env {
  fixture_clock clock;
  installation inst;
};

// The fixture of one configuration: device_env, then the rig.
class device_components : public ::testing::Test, public device_env, public component_rig {
public:
  explicit device_components(rig_options options = rig_options())
      : component_rig(std::move(options)) {}
};

}  // namespace tm_test
