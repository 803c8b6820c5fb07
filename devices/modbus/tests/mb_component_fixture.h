// The fixture of the Modbus component tests: the device components' fixture with the calendar
// and system signals in the buffer, a checked "port" over the fake channel, the pairing pass of
// the register references after the checks, the configuration cases and the signal changes as
// the calculation cycle hands them on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "testkit/device_components.h"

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

struct mb_component_fixture : tm_test::device_components {
  mb_component_fixture() : device_components(tm_test::rig_options{true, {}}) {}

  // A checked port with one channel.
  tm_port* port(const std::string& kpsz = "1") {
    return checked_port({{"var_ok", fresh("pt")}, {"log_sz", "10"}, {"kpsz", kpsz}});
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

protected:
  // The pairing pass of the register references after both check phases.
  void end_checks() override { end_register_checks(&buff); }
};

}  // namespace tm_mb_test
