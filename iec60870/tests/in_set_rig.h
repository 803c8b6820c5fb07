// What the tests of the input data sets ("iecIn", "iecIn103" and their elements) share: a test
// buffer with a temporary installation, stations with their own validity signals, elements
// read from attribute maps and checked in tree order, signals of fresh names, and changes of
// signals handed on as the calculation cycle does.
//
// Every element made with part() is remembered until the next check_all(), which checks the
// elements made since the last call, both phases, in the order they were made (tree order).
// The rig owns nothing it makes: the buffer owns the components (tm_test::buffer_component).
//
// Threads: the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "iec60870/tm_iec104.h"
#include "signals/tm_sig.h"
#include "testkit/buffer_fixture.h"
#include "testkit/component_kit.h"
#include "testkit/installation.h"

namespace in_set_rig {

using attr_map = std::map<std::string, std::string>;

// The lengths and timers of a valid "iec104" station.
inline const attr_map base104 = {{"asdu_numlen", "2"}, {"asdu_prlen", "2"}, {"asdu_addrlen", "3"},
                                 {"apdu_k", "12"},     {"apdu_w", "8"},     {"apdu_t0", "30"},
                                 {"apdu_t1", "15"},    {"apdu_t2", "10"},   {"apdu_t3", "20"}};

// a with the keys of changes set to their values.
inline attr_map merged(attr_map a, const attr_map& changes) {
  for (const auto& kv : changes) a[kv.first] = kv.second;
  return a;
}

struct rig : tm_test::buffer_fixture {
  // A station of type T with its own validity signal, read but not checked.
  template <class T>
  T* station_of(const attr_map& base) {
    const std::string var_ok = "st" + std::to_string(++count);
    add(var_ok);
    return tm_test::buffer_component<T>(buff, nullptr, merged(base, {{"var_ok", var_ok}}));
  }
  // A checked 104 station (it takes its lengths over in its check); changes override base104.
  tm_iec104* station104(const attr_map& changes = {}) {
    tm_iec104* s = station_of<tm_iec104>(merged(base104, changes));
    s->check(1, &buff);
    return s;
  }

  // An element of type T under parent, read from attrs and remembered for check_all().
  template <class T>
  T* part(tm_ref* parent, const attr_map& attrs) {
    T* c = tm_test::buffer_component<T>(buff, parent, attrs);
    parts.push_back(c);
    return c;
  }
  // Both check phases over the elements made since the last call, in tree order; the message
  // of the first failing check, "" when all pass.
  std::string check_all() {
    std::vector<tm_ref*> now;
    now.swap(parts);
    return tm_test::raised([&] {
      for (tm_ref* p : now) p->check(1, &buff);
      for (tm_ref* p : now) p->check(2, &buff);
    });
  }
  // A signal of a name not used before.
  std::string fresh(const std::string& base) {
    const std::string name = base + std::to_string(++count);
    add(name);
    return name;
  }

  // A change of the signal as the calculation cycle hands it on: the current record takes it
  // and the news go to every subscriber of the signal.
  void change(tm_sig* sig, double value, uint32_t status = 0) {
    sig->current = muDS{value, status, 0, clock.now_ms()};
    tm_upd_list list;
    push_update(list, sig, sig->current);
    buff.deliver_news(list);
  }

  tm_test::installation inst;
  std::vector<tm_ref*> parts;
  int count = 0;
};

}  // namespace in_set_rig
