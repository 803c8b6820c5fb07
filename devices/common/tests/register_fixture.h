// Test-only register classes and a fixture for the register reference tests: a device component
// ("dev") that stands for the owner of its registers, and registers of each base made from a list
// of attributes, as the XML reader would hand them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "testkit/buffer_fixture.h"
#include "devices/common/tm_ref_ti.h"
#include "devices/common/tm_ref_ts2.h"
#include "devices/common/tm_ref_tu.h"
#include "devices/common/tm_reg_tables.h"

namespace tm_test {

using attr_list = std::vector<std::pair<const char*, const char*>>;

// Reads the attributes into the component as an active element "ref".
inline void read_ref(tm_ref& ref, const attr_list& attrs) {
  xqKIT::xq_xml_attrs element = ref_element(attrs);
  ref.read(element);
}

// A device: the container of its registers and, by default, the context that updates them.
class test_device : public tm_ref {
public:
  explicit test_device(const char* nm) : tm_ref(nullptr) { read_ref(*this, {{"nm", nm}}); }
  const char* type_name() const override { return "dev"; }
};

class test_ts : public tm_ref_ts2 {
public:
  test_ts(tm_ref* parent, const attr_list& attrs) : tm_ref_ts2(parent), context(parent) {
    read_ref(*this, attrs);
  }
  const char* type_name() const override { return "ts"; }
  tm_ref* owner_context() override { return context; }
  tm_ref* context;
};

class test_tu : public tm_ref_tu {
public:
  test_tu(tm_ref* parent, const attr_list& attrs) : tm_ref_tu(parent) { read_ref(*this, attrs); }
  const char* type_name() const override { return "tu"; }
};

class test_ti : public tm_ref_ti {
public:
  test_ti(tm_ref* parent, const attr_list& attrs) : tm_ref_ti(parent) { read_ref(*this, attrs); }
  const char* type_name() const override { return "ti"; }
};

class test_ti0 : public tm_ref_ti0 {
public:
  test_ti0(tm_ref* parent, const attr_list& attrs) : tm_ref_ti0(parent) { read_ref(*this, attrs); }
  const char* type_name() const override { return "ti"; }
};

// A buffer with signals, two devices, and the registers a test makes (deleted before the buffer).
struct register_fixture : buffer_fixture {
  template <class T>
  T* make(tm_ref* parent, const attr_list& attrs) {
    refs.emplace_back(new T(parent, attrs));
    return static_cast<T*>(refs.back().get());
  }
  // Phase 1 of every register made so far, then phase 2, as the loader runs them.
  std::string check_all() {
    return raised([&] {
      for (int phase = 1; phase <= 2; ++phase) {
        for (auto& r : refs) r->check(phase, &buff);
      }
    });
  }
  // check_all, then the end of the register checks.
  std::string load() {
    std::string text = check_all();
    if (!text.empty()) return text;
    return raised([&] { end_register_checks(&buff); });
  }
  std::shared_ptr<tm_reg_tables> tables() { return reg_tables_of(&buff); }

  test_device dev1{"Д1"};
  test_device dev2{"Д2"};
  std::vector<std::unique_ptr<tm_ref>> refs;
};

}  // namespace tm_test
