// The fixture of the Modbus component tests: a test buffer with the calendar and system
// signals, a clock the test sets, fresh signals, a checked "port" over a fake channel, the
// component elements made under it and both check phases over them, and the buffer's input
// lists as the calculation thread takes them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_log.h"
#include "signals/tm_auto_sigs.h"
#include "testkit/autosig_host.h"
#include "testkit/buffer_fixture.h"
#include "testkit/component_kit.h"
#include "testkit/installation.h"
#include "testkit/scripted_io.h"
#include "testkit/temp_dir.h"

namespace tm_mb_test {

using attr_map = std::map<std::string, std::string>;

// The expected start when the message begins with it, else the whole message (for EXPECT_EQ).
inline std::string starts(const std::string& message, const std::string& expected) {
  return message.rfind(expected, 0) == 0 ? expected : message;
}

inline attr_map merged(attr_map a, const attr_map& changes) {
  for (const auto& kv : changes) a[kv.first] = kv.second;
  return a;
}

struct mb_component_fixture : ::testing::Test {
  mb_component_fixture() {
    server_log.open(logs.file("server.log"), 10000000, 0);
    tm_auto_make_signals(buff, tm_test::test_host());
  }
  ~mb_component_fixture() override { server_log.close(); }

  tm_test::flagged_sig* add(const std::string& ident) {
    return tm_test::add_flagged_sig(sigs, buff, ident);
  }
  std::string fresh(const std::string& base) {
    const std::string name = base + std::to_string(++count);
    add(name);
    return name;
  }
  tm_sig* sig(const std::string& name) { return buff.find_sig(name); }

  // A checked port with one channel.
  tm_port* port(const std::string& kpsz = "1") {
    tm_port* p = tm_test::buffer_component<tm_port>(
        buff, nullptr, attr_map{{"var_ok", fresh("pt")}, {"log_sz", "10"}, {"kpsz", kpsz}});
    p->attach_canal(&canal);
    p->check(1, &buff);
    return p;
  }
  template <class T>
  T* part(tm_ref* parent, const attr_map& attrs) {
    T* c = tm_test::buffer_component<T>(buff, parent, attrs);
    parts.push_back(c);
    return c;
  }
  // Both check phases over the elements made since the last call, in tree order.
  std::string check_all() {
    std::vector<tm_ref*> now;
    now.swap(parts);
    return tm_test::raised([&] {
      for (tm_ref* p : now) p->check(1, &buff);
      for (tm_ref* p : now) p->check(2, &buff);
      end_register_checks(&buff);
    });
  }

  // A configuration case: the elements it makes and checks (check_all), and the start of the
  // message it must give ("" when it must pass).
  struct check_case {
    const char* what;
    std::function<std::string()> build;
    std::string expected;
  };
  void expect_checks(const std::vector<check_case>& rows) {
    for (const check_case& r : rows) {
      parts.clear();
      const std::string message = r.build();
      if (r.expected.empty()) {
        EXPECT_EQ(message, "") << r.what;
      } else {
        EXPECT_EQ(starts(message, r.expected), r.expected) << r.what;
      }
    }
  }

  // A change of the signal as the calculation cycle hands it on.
  void change(tm_sig* s, double value, uint32_t status = 0) {
    s->current = muDS{value, status, 0, clock.now_ms()};
    tm_upd_list list;
    push_update(list, s, s->current);
    buff.deliver_news(list);
  }
  void change(const std::string& name, double value, uint32_t status = 0) {
    change(sig(name), value, status);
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
  tm_test::fixture_clock clock;
  tm_test::installation inst;
  tm_test::temp_dir logs;
  xqKIT::xq_log server_log;
  xqKIT::xq_ptr_set<std::vector<tm_test::flagged_sig*>> sigs;
  tm_buff buff{&server_log, false, false};
  tm_test::fake_canal canal;
  std::vector<tm_ref*> parts;
  int count = 0;
};

}  // namespace tm_mb_test
