/*
 * Pins the exact error texts and status bits that a component's signal checks produce. Each test
 * puts signals into the fixture's buffer with add, runs the checks through probe components, and
 * compares what raised hands back, an empty string standing for a check that passed. Ownership
 * builds up in the buffer within a test, so the order of the checks there matters.
 */
#include <gtest/gtest.h>

#include "testkit/buffer_fixture.h"
#include "core/tm_folder.h"

using tm_test::buffer_fixture;
using tm_test::probe_ok;
using tm_test::raised;

namespace {
// Tail of an error raised by probe va: a check of "nope" must read "Нет сигнала nope (isig) :
// 'Зонд' (va Зонд)".
const std::string sfx_a = " : 'Зонд' (va Зонд)";
const std::string sfx_b = " : 'Зонд' (vb Зонд)";
}  // namespace

TEST_F(buffer_fixture, check_sig_table) {
  add("s1");
  add("_sys");
  probe_ok a(nullptr, "va");
  struct row {
    const char* name;
    const char* expected;
  };
  const std::vector<row> rows = {
      {"", "Не задан сигнал isig"},
      {"nope", "Нет сигнала nope (isig)"},
      {"s1", ""},
      {"_sys", ""},  // only check_sig_own refuses system signals
  };
  for (const auto& r : rows) {
    const std::string text = raised([&] { a.check_sig(&buff, r.name, "isig"); });
    // An empty expectation means no error at all, so the suffix is added only to non-empty texts.
    EXPECT_EQ(text, *r.expected ? std::string(r.expected) + sfx_a : std::string()) << r.name;
  }
}

TEST_F(buffer_fixture, check_sig_marks_used_only_when_asked) {
  tm_sig* s1 = add("s1");
  tm_sig* s2 = add("s2");
  probe_ok a(nullptr, "va");
  EXPECT_EQ(a.check_sig(&buff, "s1", "isig", false), s1);
  EXPECT_EQ(s1->current.status & tm_status::_aUSE, 0u);
  EXPECT_EQ(a.check_sig(&buff, "s2", "isig", true), s2);
  EXPECT_EQ(s2->current.status & tm_status::_aUSE, tm_status::_aUSE);
  EXPECT_EQ(s2->current.status & st_new_signal, st_new_signal);
}

TEST_F(buffer_fixture, own_signal_refuses_system_signals) {
  add("_sys");
  probe_ok a(nullptr, "va");
  EXPECT_EQ(raised([&] { a.check_sig_own(&buff, "_sys", "osig"); }),
            "Системный сигнал _sys" + sfx_a);
}

// Two components writing one signal: the second one's check raises on the first, naming both.
TEST_F(buffer_fixture, second_writer_conflict_names_both_components) {
  add("s1");
  probe_ok a(nullptr, "va");
  probe_ok b(nullptr, "vb");
  EXPECT_EQ(raised([&] { a.check_sig_own(&buff, "s1", "osig"); }), "");
  const std::string text = raised([&] { b.check_sig_own(&buff, "s1", "osig"); });
  // The checking component vb comes first, then the recorded writer va.
  EXPECT_EQ(text, "Сигнал s1 (osig) уже занят\r\n" + sfx_b + "\r\n" + sfx_a);
  // Sharing allowed: the first writer stays recorded.
  EXPECT_EQ(raised([&] { b.check_sig_own(&buff, "s1", "osig", true); }), "");
  probe_ok c(nullptr, "vc");
  EXPECT_NE(raised([&] { c.check_sig_own(&buff, "s1", "osig"); }).find(sfx_a), std::string::npos);
}

TEST_F(buffer_fixture, several_sources_signal_takes_any_writer) {
  auto* s = add("multi");
  // With this flag set before the first check, vb passes without the sharing argument that an
  // ordinary signal needs.
  s->flags = sig_flag_msrc;
  probe_ok a(nullptr, "va");
  probe_ok b(nullptr, "vb");
  EXPECT_EQ(raised([&] { a.check_sig_own(&buff, "multi", "osig"); }), "");
  EXPECT_EQ(raised([&] { b.check_sig_own(&buff, "multi", "osig"); }), "");
}
