// A signal buffer with a few signals for the check and validity tests, and a clock the test
// sets. The signals outlive the buffer (members declared first).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testkit/component_kit.h"
#include "testkit/flagged_sig.h"
#include "testkit/test_env.h"
#include "signals/tm_buff.h"
#include "core/tm_ref_ok.h"
#include "signals/tm_sig.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_time.h"

namespace tm_test {

// The clock of the buffer tests: standing still at 2023-11-14 22:13:20 UTC, the tick following
// the wall clock.
class fixture_clock : public test_clock {
public:
  fixture_clock() : test_clock(1700000000000) { set_tick_follows_wall(true); }
};

class probe_ok : public tm_ref_ok {
public:
  explicit probe_ok(tm_ref* parent, const std::string& var_ok = std::string(),
                    const char* nm = nullptr)
      : tm_ref_ok(parent) {
    const std::pair<const char*, std::string> own[] = {{"var_ok", var_ok}};
    xqKIT::xq_xml_attrs element = ref_element(own);
    if (nm != nullptr) element.attributes["nm"] = nm;
    read(element);
  }
  const char* type_name() const override { return "probe"; }
  int track_ok(bool ok) override {
    (void)ok;
    return tracked ? 1 : 0;
  }
  bool tracked = false;
};

struct buffer_fixture : ::testing::Test {

  // A new signal registered with the buffer.
  flagged_sig* add(const std::string& ident) { return add_flagged_sig(sigs, buff, ident); }

  // The input queue as the calculation thread would take it.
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

  fixture_clock clock;
  xqKIT::xq_ptr_set<std::vector<flagged_sig*>> sigs;
  tm_buff buff{nullptr, false, false};
};

}  // namespace tm_test
