// A configuration built directly in a signal buffer (no XML reader): the element "SIGS",
// volumes and signals are created, read from attribute lists and handed to the buffer, as the
// loader would do. The buffer's log is captured entry by entry. The installation keeps every
// file the server-made signals may touch inside the temporary folder; the clock is stubbed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/buffer_fixture.h"
#include "testkit/installation.h"
#include "signals/tm_buff.h"
#include "signals/tm_expr_functions.h"
#include "components/signals/tm_expr_layout.h"
#include "components/signals/tm_signal_check.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_log.h"

namespace tm_test {

// 13 calendar signals and 14 system signals exist in every buffer after the definition pass.
constexpr size_t server_signal_count = 27;

using attr_list = std::initializer_list<std::pair<const char*, std::string>>;

class log_capture : public xqKIT::i_log_view {
public:
  void line(const std::string& text) override { raw += text; }
  void closed() override {}
  std::string raw;
};

// One log entry: the tag (" | ERR | ", " | MES | ", ...) and the text with its continuation
// lines.
struct log_entry {
  std::string tag;
  std::string text;
};

class sigcheck_fixture : public ::testing::Test {
public:
  sigcheck_fixture() {
    log.open(inst.dir.path() + "check.log", 10000000, 0);
    xqKIT::xq_log_view_attach(log.file_name(), &view);
  }
  ~sigcheck_fixture() override {
    buff_.reset();
    xqKIT::xq_log_view_detach(log.file_name(), &view);
    log.close();
  }

  // The buffer, made on first use in the given mode (without a log of its own when without_log
  // is set), with its expression functions defined as the loader defines them before the check,
  // and the expression layout as its text query, as the application gives it.
  tm_buff& buff(bool check_mode = false) {
    if (!buff_) {
      tm_buff_links links;
      links.text_query = &expression_layout_query();
      buff_.reset(new tm_buff(without_log ? nullptr : &log, check_mode, false, links));
      define_expr_functions(buff_->expr_engine(), check_mode, 100.0);
    }
    return *buff_;
  }

  static xqKIT::xq_xml_attrs ref(attr_list attrs) { return ref_element(attrs); }

  template <class T>
  T* add(T* component, attr_list attrs) {
    xqKIT::xq_xml_attrs a = ref(attrs);
    component->read(a);
    buff().add_component(component);
    return component;
  }

  tm_struct* sigs(int logrnm = 0) {
    return add(new tm_struct(nullptr), {{"calct", "100"}, {"logrnm", std::to_string(logrnm)}});
  }
  tm_vol* vol(tm_ref* parent, const std::string& var, const std::string& varvols = "",
              const char* active = "1") {
    return add(new tm_vol(parent), {{"var", var}, {"varvols", varvols}, {"a", active}});
  }
  // A signal with the expression text of its "exp" element (none when empty).
  tm_ref_sig* sig(tm_ref* parent, const std::string& var, const std::string& exp,
                  attr_list extra = {}) {
    auto* s = new tm_ref_sig(parent);
    xqKIT::xq_xml_attrs a = ref({{"var", var}});
    for (const auto& kv : extra) a.attributes[kv.first] = kv.second;
    s->read(a);
    if (!exp.empty()) {
      xqKIT::xq_xml_attrs e = text_element("exp", exp);
      s->read_text(e);
    }
    buff().add_component(s);
    return s;
  }

  bool check(bool check_mode = false) { return check_signals(buff(check_mode), check_mode); }

  // The captured entries, time stamps removed. An entry begins with a line feed, the time
  // "yy.mm.dd HH:MM:SS.mmm" and a 9-character tag.
  std::vector<log_entry> entries() const {
    static const char* const tags[] = {" | ERR | ", " | WAR | ", " | MES | ",
                                       " |INFO | ", " |DEBUG| ", " |TRACE| "};
    const std::string& raw = view.raw;
    auto head_at = [&](size_t i) -> const char* {
      static const char shape[] = "\n00.00.00 00:00:00.000";
      const size_t n = sizeof shape - 1;
      if (i + n + 9 > raw.size()) return nullptr;
      for (size_t k = 0; k < n; ++k) {
        const char c = raw[i + k];
        if (shape[k] == '0' ? (c < '0' || c > '9') : c != shape[k]) return nullptr;
      }
      for (const char* t : tags)
        if (raw.compare(i + n, 9, t) == 0) return t;
      return nullptr;
    };
    constexpr size_t head_size = 22 + 9;
    std::vector<log_entry> out;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char* tag = head_at(i);
      if (tag == nullptr) {
        if (!out.empty()) out.back().text += raw[i];
        continue;
      }
      out.push_back({tag, std::string()});
      i += head_size - 1;
    }
    return out;
  }
  std::vector<std::string> texts(const std::string& tag) const {
    std::vector<std::string> out;
    for (const log_entry& e : entries())
      if (e.tag == tag) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> errors() const { return texts(" | ERR | "); }
  std::vector<std::string> messages() const { return texts(" | MES | "); }

  installation inst;
  fixture_clock clock;
  xqKIT::xq_log log;
  log_capture view;
  bool without_log = false;  // read when the buffer is made

private:
  std::unique_ptr<tm_buff> buff_;
};

}  // namespace tm_test
