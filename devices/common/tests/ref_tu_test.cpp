/*
 * Exercises the checks of command references: attribute ranges, feedback binding, output
 * inversion, on/off pairing and groups. Each test fills the fixture's buffer with signals, builds
 * references from attribute lists, runs check phases and compares the raised text, where an empty
 * string means success. References share tables through their buffer, so the table-driven tests
 * destroy one row's references before the next row starts. "_TUTS" is added in every test because
 * a reference without "osig" takes it as its feedback signal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/common/tests/register_fixture.h"

using tm_test::raised;
using tm_test::register_fixture;
using tm_test::test_tu;

namespace {
// Tail of an error text naming the reference at fault under dev1. A reference without "nm" appears
// under its display name, hence sfx("ТУ") in some tests.
std::string sfx(const char* nm) { return std::string(" : 'ТУ' (Д1 / ") + nm + ")"; }
}  // namespace

// Phase 1 of one command reference in a buffer with the signals "c", "f" and "_TUTS".
TEST_F(register_fixture, tu_phase1_table) {
  struct row {
    tm_test::attr_list attrs;
    const char* error;  // "" passes
  };
  // Times are given in seconds and checked in whole milliseconds: 0.0009 becomes 0 and fails the
  // lower limit 1, 0.001 becomes 1 and passes, 60.001 becomes 60001 and exceeds 60000. The lower
  // limit is 1 once "otp" is 3, and 0 where "otp" is absent.
  const std::vector<row> rows = {
      {{{"ocmd", "c"}}, ""},
      {{{"ocmd", "c"}, {"otp", "7"}}, "otp вне 0..6"},
      {{{"ocmd", "c"}, {"otp", "-1"}}, "otp вне 0..6"},
      // 257 would be 1 as a byte: refused instead of taken for an "on" output.
      {{{"ocmd", "c"}, {"otp", "257"}, {"otm", "1"}}, "otp вне 0..6"},
      {{{"ocmd", "c"}, {"otp", "3"}}, "otm вне 1..60000"},
      {{{"ocmd", "c"}, {"otp", "3"}, {"otm", "0.0009"}}, "otm вне 1..60000"},
      {{{"ocmd", "c"}, {"otp", "3"}, {"otm", "0.001"}}, ""},
      {{{"ocmd", "c"}, {"otm", "60"}, {"otb", "60"}}, ""},
      {{{"ocmd", "c"}, {"otm", "60.001"}}, "otm вне 0..60000"},
      {{{"ocmd", "c"}, {"otm", "nan"}}, "otm вне 0..60000"},
      {{{"ocmd", "c"}, {"otm", "1e300"}}, "otm вне 0..60000"},
      {{{"ocmd", "c"}, {"otb", "-0.5"}}, "otb вне 0..60000"},
      {{{"ocmd", "c"}, {"ogr", "255"}}, ""},
      {{{"ocmd", "c"}, {"ogr", "256"}}, "ogr вне 0..255"},
      {{}, "Не задан сигнал ocmd"},
      {{{"ocmd", "x"}}, "Нет сигнала x"},
      {{{"ocmd", "c"}, {"osig", "_TUTS"}}, "Системный сигнал _TUTS"},
      {{{"otp", "4"}, {"otm", "1"}, {"ogr", "2"}, {"ocmd", "c"}}, "Лишний ocmd (Команда)"},
      {{{"otp", "4"}, {"otm", "1"}}, "ogr вне 1..255"},
      {{{"otp", "6"}, {"otm", "1"}, {"ogr", "258"}}, "ogr вне 1..255"},
      {{{"otp", "6"}, {"otm", "1"}, {"ogr", "2"}}, ""},
  };
  add("c");
  add("f");
  add("_TUTS");
  // No row binds a signal as its own, and each row's tables go with its reference.
  for (const auto& r : rows) {
    test_tu tu(&dev1, r.attrs);
    const std::string text = raised([&] { tu.check(1, &buff); });
    EXPECT_EQ(text, *r.error ? std::string(r.error) + " : 'ТУ' (Д1 / ТУ)" : std::string());
  }
}

TEST_F(register_fixture, tu_times_are_read_in_seconds_and_kept_in_ns) {
  add("c");
  add("_TUTS");
  // The fraction of a millisecond is lost on reading: 0.0019 s is kept as 1 ms, so the check later
  // yields 1000000 ns and not 1900000.
  test_tu* tu = make<test_tu>(&dev1, {{"ocmd", "c"}, {"otm", "1.5"}, {"otb", "0.0019"}});
  EXPECT_EQ(tu->otm(), 1500);
  EXPECT_EQ(tu->otb(), 1);
  // The same getters change unit here: phase 1 multiplies the stored milliseconds by 1000000, so a
  // value read before the check must not be mixed with one read after it.
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(tu->otm(), 1500000000);
  EXPECT_EQ(tu->otb(), 1000000);
}

TEST_F(register_fixture, tu_feedback_is_osig_or_the_command_state_placeholder) {
  tm_sig* c = add("c");
  tm_sig* f = add("f");
  tm_sig* tuts = add("_TUTS");
  test_tu* own = make<test_tu>(&dev1, {{"ocmd", "c"}, {"osig", "f"}});
  test_tu* plain = make<test_tu>(&dev1, {{"ocmd", "c"}});
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(own->cmd_sig(), c);
  EXPECT_EQ(own->feedback_sig(), f);
  EXPECT_EQ(plain->feedback_sig(), tuts);
  // The command signal is only read, the feedback is written.
  EXPECT_EQ(c->current.status & tm_status::_aUSE, 0u);
  EXPECT_EQ(f->current.status & tm_status::_aUSE, tm_status::_aUSE);
  // The placeholder is shared by all references without "osig", so it must not be marked as taken;
  // otherwise the second such reference would be refused.
  EXPECT_EQ(tuts->current.status & tm_status::_aUSE, 0u);
  // Kept out of refs and checked by hand, since its failure is expected. The conflict text names
  // the newcomer first, then the reference that already holds the signal.
  test_tu second(&dev1, {{"nm", "b"}, {"ocmd", "c"}, {"osig", "f"}});
  EXPECT_EQ(raised([&] { second.check(1, &buff); }),
            "Сигнал f уже занят\r\n" + sfx("b") + "\r\n" + sfx("ТУ"));
}

TEST_F(register_fixture, tu_transform_by_output_type) {
  add("c");
  add("_TUTS");
  struct row {
    const char* otp;
    int off, on, big;  // transform(0), transform(1), transform(7)
  };
  // Types 0, 1 and 5 pass the command on, 2 and 6 invert it, 3 and 4 give 1 whatever the command.
  // The 7 shows that any nonzero command counts as 1 and is not passed through as a number.
  const std::vector<row> rows = {
      {"0", 0, 1, 1}, {"1", 0, 1, 1}, {"2", 1, 0, 0}, {"3", 1, 1, 1},
      {"4", 1, 1, 1}, {"5", 0, 1, 1}, {"6", 1, 0, 0},
  };
  int group = 1;
  for (const auto& r : rows) {
    // A named string, because the attribute list holds only the c_str() pointer, which must stay
    // valid while the constructor reads it.
    const std::string ogr = std::to_string(group++);
    // Types are single digits, so comparing the character is enough. Types from 4 up need "ogr"
    // and refuse "ocmd", hence the two attribute lists.
    const bool group_output = r.otp[0] >= '4';
    test_tu* tu = group_output
                      ? make<test_tu>(&dev1, {{"otp", r.otp}, {"otm", "1"}, {"ogr", ogr.c_str()}})
                      : make<test_tu>(&dev1, {{"otp", r.otp}, {"otm", "1"}, {"ocmd", "c"}});
    // Phase 1 alone: the group outputs made here have no member commands, which phase 2 would
    // refuse.
    ASSERT_EQ(raised([&] { tu->check(1, &buff); }), "") << r.otp;
    EXPECT_EQ(tu->transform(0), r.off) << r.otp;
    EXPECT_EQ(tu->transform(1), r.on) << r.otp;
    EXPECT_EQ(tu->transform(7), r.big) << r.otp;
  }
}

// An "on" output (type 1) and an "off" output (type 2) of one signal must come as a pair, one of
// each. Type 0 counts as neither: in "off alone" c0 does not supply the missing "on" output, and
// the error names c1.
TEST_F(register_fixture, tu_two_output_command_rules) {
  struct row {
    const char* name;
    std::vector<const char*> types;  // "otp" of references a, b, ... on command "c"
    std::string error;
  };
  add("c");
  add("_TUTS");
  // Each row's tables go with its references.
  const std::vector<row> rows = {
      {"pair", {"1", "2"}, ""},
      {"on twice", {"1", "2", "1"}, "Два выхода вкл c\r\n" + sfx("c2") + "\r\n" + sfx("c0")},
      {"off twice", {"2", "1", "2"}, "Два выхода откл c\r\n" + sfx("c2") + "\r\n" + sfx("c0")},
      {"on alone", {"1"}, "Нет выхода откл c" + sfx("c0")},
      {"off alone", {"0", "2"}, "Нет выхода вкл c" + sfx("c1")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::unique_ptr<test_tu>> tus;
    for (size_t i = 0; i < r.types.size(); ++i) {
      // The name carries the position in the row, so the expected text can tell which reference is
      // blamed: in "on twice" c2 clashes with c0, and c1 is of the other type.
      const std::string nm = "c" + std::to_string(i);
      tus.emplace_back(new test_tu(
          &dev1, {{"nm", nm.c_str()}, {"otp", r.types[i]}, {"otm", "1"}, {"ocmd", "c"}}));
    }
    const std::string text = raised([&] {
      // All references pass phase 1 before any enters phase 2, as in the loader; the order of
      // references in a row then does not decide whether a counterpart is found.
      for (int phase = 1; phase <= 2; ++phase) {
        for (auto& tu : tus) tu->check(phase, &buff);
      }
      // Reached only when no check raised an error.
      end_register_checks(&buff);
    });
    EXPECT_EQ(text, r.error);
  }
}

// Groups: members (types 0 to 3 with "ogr") and group outputs (types 4 to 6).
TEST_F(register_fixture, tu_group_rules) {
  struct member {
    const char* otp;
    const char* ogr;
  };
  struct row {
    const char* name;
    std::vector<member> refs;
    std::string error;
  };
  add("c");
  add("_TUTS");
  // Each row's tables go with its references.
  const std::vector<row> rows = {
      {"output without members", {{"5", "3"}}, "Нет команд группы 3" + sfx("g0")},
      {"member without output", {{"0", "3"}}, "Нет выхода группы 3" + sfx("g0")},
      {"member of another group", {{"0", "4"}, {"5", "3"}}, "Нет выхода группы 4" + sfx("g0")},
      {"one output of each type", {{"4", "3"}, {"5", "3"}, {"6", "3"}, {"3", "3"}}, ""},
      {"type 4 needs members too", {{"4", "3"}}, "Нет команд группы 3" + sfx("g0")},
      {"second output of one type",
       {{"5", "4"}, {"5", "3"}, {"6", "3"}, {"5", "3"}},
       "Два выхода одного типа в группе 3\r\n" + sfx("g3") + "\r\n" + sfx("g1")},
  };
  // The first error ends a row. In "member of another group" both references are wrong, but g0 is
  // checked first and is the one named. In "second output of one type" the clash of g3 with g1
  // appears in phase 1, before phase 2 could report that group 4 has no commands.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::unique_ptr<test_tu>> tus;
    for (size_t i = 0; i < r.refs.size(); ++i) {
      const std::string nm = "g" + std::to_string(i);
      if (r.refs[i].otp[0] >= '4') {
        tus.emplace_back(new test_tu(
            &dev1,
            {{"nm", nm.c_str()}, {"otp", r.refs[i].otp}, {"otm", "1"}, {"ogr", r.refs[i].ogr}}));
      } else {
        tus.emplace_back(new test_tu(&dev1, {{"nm", nm.c_str()},
                                             {"otp", r.refs[i].otp},
                                             {"otm", "1"},
                                             {"ogr", r.refs[i].ogr},
                                             {"ocmd", "c"}}));
      }
    }
    const std::string text = raised([&] {
      for (int phase = 1; phase <= 2; ++phase) {
        for (auto& tu : tus) tu->check(phase, &buff);
      }
    });
    EXPECT_EQ(text, r.error);
  }
}

// The group tables stay for the devices; the on/off tables go with the check pass.
TEST_F(register_fixture, tu_group_tables_outlive_the_check_pass) {
  tm_sig* c = add("c");
  tm_sig* d = add("d");
  add("_TUTS");
  make<test_tu>(&dev1, {{"ocmd", "c"}, {"ogr", "3"}});
  // This reference and the next form the on/off pair for "c"; one without the other would make
  // load() fail.
  make<test_tu>(&dev1, {{"ocmd", "c"}, {"ogr", "3"}, {"otp", "1"}, {"otm", "1"}});
  make<test_tu>(&dev1, {{"ocmd", "c"}, {"ogr", "3"}, {"otp", "2"}, {"otm", "1"}});
  make<test_tu>(&dev1, {{"ocmd", "d"}, {"ogr", "3"}});
  test_tu* out5 = make<test_tu>(&dev1, {{"otp", "5"}, {"ogr", "3"}, {"otm", "1"}});
  test_tu* out4 = make<test_tu>(&dev1, {{"otp", "4"}, {"ogr", "3"}, {"otm", "1"}});
  ASSERT_EQ(load(), "");
  std::shared_ptr<tm_reg_tables> t = tables();
  EXPECT_TRUE(t->on_outputs.empty());
  EXPECT_TRUE(t->off_outputs.empty());
  ASSERT_NE(t->group_commands(3), nullptr);
  // Four member references leave two entries, because the set keeps each signal once: three of
  // them command "c".
  EXPECT_EQ(*t->group_commands(3), (std::set<tm_sig*, tm_sig_ident_less>{c, d}));
  ASSERT_NE(t->group_outputs(3), nullptr);
  // Outputs stay in the order of their checks, not sorted by type: type 5 was made before type 4.
  EXPECT_EQ(*t->group_outputs(3), (std::vector<tm_ref_tu*>{out5, out4}));
  EXPECT_EQ(t->group_commands(4), nullptr);
  EXPECT_EQ(t->group_outputs(4), nullptr);
  // Adding the same signal twice must leave one entry, also when the group is new.
  add_group_command(&buff, 4, d);
  add_group_command(&buff, 4, d);
  EXPECT_EQ(t->group_commands(4)->size(), 1u);
}

// The tables live as long as the buffer's references: a later buffer never sees old entries.
TEST_F(register_fixture, tables_belong_to_the_references_of_one_buffer) {
  add("c");
  add("_TUTS");
  make<test_tu>(&dev1, {{"ocmd", "c"}, {"ogr", "3"}});
  // The check fails in phase 2, but phase 1 has already entered the command under group 3, which
  // gives the tables something to lose.
  ASSERT_EQ(check_all(), "Нет выхода группы 3" + sfx("ТУ"));
  // A raw pointer on purpose: a shared_ptr kept here would hold the tables alive past refs.clear()
  // and defeat the last expectation.
  tm_reg_tables* held = tables().get();
  EXPECT_EQ(reg_tables_of(&buff).get(), held);
  tm_buff other(nullptr, false, false);
  EXPECT_NE(reg_tables_of(&other).get(), held);
  refs.clear();
  EXPECT_EQ(reg_tables_of(&buff)->group_commands(3), nullptr);
}
