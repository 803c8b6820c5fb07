// Automation: the check rules of "automate" and "automateCmd", the passes of the automate's
// thread driven on the test thread with a stubbed clock (filters, values, delays, cancels,
// order of equal due times, the per-second limit, a due command refused by the limit), its
// log lines, the thread itself in the buffer's component thread group (start, start pause,
// stop dropping pending commands), and a conf.xml load.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testkit/buffer_fixture.h"
#include "testkit/installation.h"
#include "testkit/wait.h"
#include "components/signals/tm_automate.h"
#include "core/tm_buff_access.h"
#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "signals/tm_saved_vals.h"
#include "foundation/xq_file.h"
#include "foundation/xq_time.h"

namespace {

using attr_list = std::map<std::string, std::string>;

// A parent that is not an automate.
class box : public tm_ref {
public:
  explicit box(tm_ref* parent) : tm_ref(parent) {}
  const char* type_name() const override { return "box"; }
};

// A copy of one update taken from the input queue. It holds the signal's name and not a pointer,
// so tests compare plain values.
struct sent_item {
  std::string ident;
  double value;
  uint32_t status;
  int64_t time;
};

// Carries one buffer, six signals and a clock that moves only when told. A pass test adds an
// automate and rules, calls ready(), then repeats change(), at(), calc->pass() and sent(), all on
// the test thread. A thread test calls check_all() and run() instead, and has to wait for results.
struct automate_rig : ::testing::Test {
  automate_rig() {
    clock.set_tick_follows_wall(true);
    previous = xqKIT::xq_clock_use(&clock);
  }
  ~automate_rig() override {
    // The buffer frees its components before its thread group waits: a thread a failed test
    // left running must end first.
    if (started) halt();
    // The clock is a member of this fixture, so the global clock pointer must be put back before
    // the members are destroyed, and after the thread that reads it has ended.
    xqKIT::xq_clock_use(previous);
  }

  void run() {
    // Set before the start, so the destructor halts the automate even when a test leaves early.
    // halt() does not reset it, so a test that halts by itself is halted once more by the
    // destructor.
    started = true;
    calc->start();
  }
  void halt() {
    calc->stop();
    buff.thread_group().wait(0, 30000);
  }

  tm_test::flagged_sig* add(const std::string& ident, int8_t sigpr = 0) {
    tm_test::flagged_sig* s = tm_test::add_flagged_sig(sigs, buff, ident);
    s->sigpr = sigpr;
    return s;
  }

  template <class T>
  T* make(tm_ref* parent, const attr_list& attrs) {
    return tm_test::buffer_component<T>(buff, parent, attrs);
  }

  // An automate with valid settings; extra replaces or adds attributes.
  tm_auto_calc* automate(const attr_list& extra = {}) {
    attr_list attrs{{"var_ok", "ok"}, {"workper", "1"},  {"autmax", "5"},
                    {"startpause", "0"}, {"log", "1"}, {"log_sz", "100"}};
    for (const auto& kv : extra) attrs[kv.first] = kv.second;
    // ready(), run() and halt() act on the automate made last.
    calc = make<tm_auto_calc>(nullptr, attrs);
    return calc;
  }
  tm_auto_cmd* rule(tm_ref* parent, const attr_list& attrs) {
    return make<tm_auto_cmd>(parent, attrs);
  }

  // Both check phases over every component, in list order, as the loader runs them.
  void check_all() {
    // The phase is the outer loop: every component finishes phase 1 before any enters phase 2, so
    // phase 2 may rely on what the others entered in phase 1.
    for (int phase = 1; phase <= 2; ++phase) {
      for (size_t i = 0; i < buff.component_count(); ++i) loaded_component(buff, i)->check(phase, &buff);
    }
  }
  std::string check_error() {
    // An empty result means that both phases passed without an error.
    return tm_test::raised([&] { check_all(); });
  }
  // Checked and ready for passes on the test thread.
  void ready() {
    check_all();
    calc->prepare_passes();
  }

  // A processed change of the trigger as the calculation cycle delivers it.
  void change(tm_sig* sig, double value, uint32_t status = 0, int64_t time = 5000) {
    tm_upd_list list;
    push_update(list, sig, muDS{value, status, 0, time});
    // This only delivers the news; commands are made in the next pass(). Two changes before one
    // pass are therefore two separate updates in it.
    buff.deliver_news(list);
  }
  // The offset counts from the start of the test and not from the last call: at(200) followed by
  // at(500) stands at 500 ms.
  void at(int64_t offset_ms) { clock.set_ms(start_ms + offset_ms); }
  // What reached the input queue since the last look.
  std::vector<sent_item> sent() {
    tm_upd_list work;
    buff.take_input(work);
    std::vector<sent_item> out;
    for (const tUPD& u : work) out.push_back({u.sig->ident, u.val.value, u.val.status, u.val.time});
    return out;
  }
  // This empties the input queue just as sent() does, so a step of a test can look at its commands
  // through one of the two, once.
  std::vector<std::pair<std::string, double>> sent_values() {
    std::vector<std::pair<std::string, double>> out;
    for (const sent_item& s : sent()) out.emplace_back(s.ident, s.value);
    return out;
  }

  // The message lines of the automate's own log, in order.
  std::vector<std::string> log_lines() const {
    std::string text;
    xqKIT::xq_file_read_str(path_log_file("ok", false), text);
    std::vector<std::string> lines;
    // The text is split at this tag and not at line feeds, because a message may contain a line
    // break of its own, such as the carriage return before " before 1 B + 500".
    const std::string tag = " | MES | ";
    for (size_t pos = text.find(tag); pos != std::string::npos;) {
      const size_t begin = pos + tag.size();
      const size_t next = text.find(tag, begin);
      // The last message runs to the end of the text. An earlier one also holds the beginning of
      // the following line, which is cut off below at the last line feed, so line feeds inside the
      // message survive.
      std::string line = text.substr(begin, next == std::string::npos ? next : next - begin);
      // The next line's time stamp follows the line feed.
      const size_t lf = next == std::string::npos ? std::string::npos : line.rfind('\n');
      if (lf != std::string::npos) line.erase(lf);
      lines.push_back(line);
      pos = next;
    }
    return lines;
  }

  // The order of the members matters. They are built from top to bottom and destroyed in reverse,
  // so the installation outlives the buffer and everything the buffer uses.
  tm_test::installation inst;
  // Both clocks from one millisecond count the test moves (at a whole second), read by the
  // automate's thread and its log too; installed once the buffer exists.
  tm_test::test_clock clock{1700000000000, 0, false};
  xqKIT::i_clock* previous = nullptr;
  // Read from the clock member, which must therefore be declared above it.
  const int64_t start_ms = clock.now_ms();
  // Owns the signals. Declared before the buffer, so the signals are still there while the buffer
  // is being destroyed.
  xqKIT::xq_ptr_set<std::vector<tm_test::flagged_sig*>> sigs;
  tm_buff buff{nullptr, false, false};
  // add() uses both sigs and buff, so the signals have to be declared after them.
  tm_sig* ok = add("ok");
  tm_sig* A = add("A");
  tm_sig* B = add("B");
  tm_sig* C = add("C");
  tm_sig* D = add("D");
  tm_sig* E = add("E");
  tm_auto_calc* calc = nullptr;
  bool started = false;
};

// ---- Checks ----------------------------------------------------------------------------------

struct check_case {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  attr_list automate;
  attr_list rule;
  // The whole error text, or an empty string for settings that must pass.
  const char* expected;
};

class automate_checks : public automate_rig, public ::testing::WithParamInterface<check_case> {};

TEST_P(automate_checks, bad_setting_fails_with_message) {
  tm_auto_calc* a = automate(GetParam().automate);
  // A valid rule from A to B. A row replaces at most one setting of the automate or of the rule,
  // so an error can come only from that setting.
  attr_list attrs{{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "0"}, {"cmdtu", "0"}};
  for (const auto& kv : GetParam().rule) attrs[kv.first] = kv.second;
  rule(a, attrs);
  EXPECT_EQ(check_error(), GetParam().expected);
}

// Most values lie just outside a bound: "workper" fails at 0.999 and 1000.5 but passes at 1000.
// "cmdtu" 257 would become 1 if it were cut to a byte before the check, and would then pass, so
// the check has to see the full number. Without "var_ok" the error text has an empty place where
// the automate's name stands.
INSTANTIATE_TEST_SUITE_P(rows, automate_checks,
    ::testing::Values(
        check_case{"good", {}, {}, ""},
        check_case{"workper_below", {{"workper", "0.999"}}, {},
                   "Параметр workper вне 1..1000 : 'automate' (ok automate)"},
        check_case{"workper_above", {{"workper", "1000.5"}}, {},
                   "Параметр workper вне 1..1000 : 'automate' (ok automate)"},
        check_case{"workper_bounds", {{"workper", "1000"}}, {}, ""},
        check_case{"autmax_zero", {{"autmax", "0"}}, {},
                   "Параметр autmax вне 1..100 : 'automate' (ok automate)"},
        check_case{"autmax_above", {{"autmax", "101"}}, {},
                   "Параметр autmax вне 1..100 : 'automate' (ok automate)"},
        check_case{"startpause_above", {{"startpause", "601"}}, {},
                   "Параметр startpause вне 0..600 : 'automate' (ok automate)"},
        check_case{"log_above", {{"log", "3"}}, {},
                   "Параметр log вне 0..2 : 'automate' (ok automate)"},
        check_case{"log_sz_zero", {{"log_sz", "0"}}, {},
                   "Параметр log_sz вне 1..10000 : 'automate' (ok automate)"},
        check_case{"var_ok_missing", {{"var_ok", ""}}, {},
                   "Не задан var_ok : 'automate' ( automate)"},
        check_case{"trigger_missing", {}, {{"sig", ""}},
                   "Не задан сигнал sig : 'automateCmd' (ok automate / automateCmd)"},
        check_case{"command_unknown", {}, {{"cmdsig", "Z"}},
                   "Нет сигнала Z для cmdsig : 'automateCmd' (ok automate / automateCmd)"},
        check_case{"cmdto_above", {}, {{"cmdto", "60001"}},
                   "Параметр cmdto вне 0..60000 : 'automateCmd' (ok automate / automateCmd)"},
        check_case{"cmdto_negative", {}, {{"cmdto", "-1"}},
                   "Параметр cmdto вне 0..60000 : 'automateCmd' (ok automate / automateCmd)"},
        check_case{"cmdtu_above", {}, {{"cmdtu", "3"}},
                   "Параметр cmdtu вне 0..2 : 'automateCmd' (ok automate / automateCmd)"},
        check_case{"cmdtu_byte_wrap", {}, {{"cmdtu", "257"}},
                   "Параметр cmdtu вне 0..2 : 'automateCmd' (ok automate / automateCmd)"}),
    [](const ::testing::TestParamInfo<check_case>& info) { return info.param.name; });

TEST_F(automate_rig, rule_under_other_parent_fails_check) {
  automate();
  // An automate exists in the buffer, but the rule stands in the box. The check has to judge the
  // rule's own parent and not be satisfied by an automate elsewhere.
  box* parent = make<box>(nullptr, {});
  rule(parent, {{"sig", "A"}, {"cmdsig", "B"}});
  EXPECT_EQ(check_error(), "Родитель должен быть 'automate' : 'automateCmd' (box / automateCmd)");
}

TEST_F(automate_rig, check_subscribes_automate_to_each_trigger_once) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "E"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "B"}});
  ASSERT_EQ(check_error(), "");
  EXPECT_EQ(a->command_count(), 3u);
  // A is the trigger of two rules and must still be linked once. B is only commanded, so it has no
  // link at all, although it is marked as used like the triggers.
  EXPECT_EQ(buff.news_links().count(A), 1u);
  EXPECT_EQ(buff.news_links().count(C), 1u);
  EXPECT_EQ(buff.news_links().count(B), 0u);
  EXPECT_NE(A->current.status & tm_status::_aUSE, 0u);
  EXPECT_NE(B->current.status & tm_status::_aUSE, 0u);
}

// ---- Commands made from news -----------------------------------------------------------------

struct filter_case {
  const char* name;
  // The rows below show the filter: "0" lets every value through, "1" only values other than zero,
  // "2" only zero.
  const char* cmdtu;
  double value;
  bool fires;
};

class automate_filters : public automate_rig, public ::testing::WithParamInterface<filter_case> {};

TEST_P(automate_filters, trigger_value_fires_by_filter) {
  rule(automate(), {{"sig", "A"}, {"cmdsig", "B"}, {"cmdtu", GetParam().cmdtu}});
  ready();
  change(A, GetParam().value);
  calc->pass();
  EXPECT_EQ(sent().size(), GetParam().fires ? 1u : 0u);
}

// The value -0.5 guards two mistakes in the non-zero filter: testing for a positive value, and
// cutting the value to an integer, which would give 0.
INSTANTIATE_TEST_SUITE_P(rows, automate_filters,
    ::testing::Values(filter_case{"every_zero", "0", 0.0, true},
                      filter_case{"every_five", "0", 5.0, true},
                      filter_case{"nonzero_zero", "1", 0.0, false},
                      filter_case{"nonzero_five", "1", 5.0, true},
                      filter_case{"nonzero_negative", "1", -0.5, true},
                      filter_case{"zero_five", "2", 5.0, false},
                      filter_case{"zero_zero", "2", 0.0, true}),
    [](const ::testing::TestParamInfo<filter_case>& info) { return info.param.name; });

TEST_F(automate_rig, immediate_sends_trigger_value_with_its_status_and_time_now) {
  rule(automate(), {{"sig", "A"}, {"cmdsig", "B"}});
  ready();
  at(250);
  // The trigger carries time 1234 while the clock stands at 250 ms after the start. The command
  // must take its value and status from the trigger but its time from the clock.
  change(A, 5.0, tm_status::_aHAND, 1234);
  calc->pass();
  const std::vector<sent_item> s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ident, "B");
  EXPECT_EQ(s[0].value, 5.0);
  EXPECT_EQ(s[0].status, tm_status::_aHAND);
  EXPECT_EQ(s[0].time, start_ms + 250);
  EXPECT_EQ(calc->pending_count(), 0u);
}

TEST_F(automate_rig, fixed_value_with_increment_adds_current_value) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}, {"cmdvl", "1"}, {"cmdinc", "1"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "E"}, {"cmdvl", "-2.5"}});
  ready();
  // B gets its current value plus the fixed one, 7 + 1 = 8. E has no "cmdinc", so it gets -2.5 and
  // its current 100 plays no part. The trigger's own 40 appears in neither command.
  B->current.value = 7.0;
  E->current.value = 100.0;
  change(A, 40.0);
  calc->pass();
  EXPECT_EQ(sent_values(),
            (std::vector<std::pair<std::string, double>>{{"B", 8.0}, {"E", -2.5}}));
}

TEST_F(automate_rig, updates_of_one_pass_make_commands_in_news_then_rule_order) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "D"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "E"}, {"cmdvl", "9"}});
  ready();
  // C comes first in the news although its rule is second in the list. Going through the news
  // first gives D, then B and E for A; going through the rules first would give B, D, E.
  tm_upd_list list;
  push_update(list, C, muDS{3.0, 0, 0, 1});
  push_update(list, A, muDS{1.0, 0, 0, 1});
  buff.deliver_news(list);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{
                               {"D", 3.0}, {"B", 1.0}, {"E", 9.0}}));
}

// ---- Delays ----------------------------------------------------------------------------------

TEST_F(automate_rig, delayed_sent_when_due_and_not_before) {
  rule(automate(), {{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "500"}});
  ready();
  change(A, 3.0);
  calc->pass();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(calc->pending_count(), 1u);
  // The last millisecond before the due time sends nothing, and the due time itself does, so the
  // comparison includes equality.
  at(499);
  calc->pass();
  EXPECT_TRUE(sent().empty());
  at(500);
  calc->pass();
  const std::vector<sent_item> s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ident, "B");
  EXPECT_EQ(s[0].value, 3.0);
  // The time is that of sending, not the time of the trigger.
  EXPECT_EQ(s[0].time, start_ms + 500);
  EXPECT_EQ(calc->pending_count(), 0u);
}

TEST_F(automate_rig, new_trigger_cancels_pending_and_takes_its_place) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "500"}});
  ready();
  change(A, 1.0);
  calc->pass();
  at(200);
  // The new command is due at 200 + 500 = 700. At 500, when the first one would have been due,
  // nothing may leave; at 700 only the value 2 does.
  change(A, 2.0);
  calc->pass();
  EXPECT_EQ(calc->pending_count(), 1u);
  at(500);
  calc->pass();
  EXPECT_TRUE(sent().empty());
  at(700);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"B", 2.0}}));
  // The cancel is logged before the new pause, and each line carries the value of the command it
  // is about.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Пауза 1 B (A) + 500", "Отмена 1 B + 500",
                                                   "Пауза 2 B (A) + 500", "Команда 2 B + 500"}));
}

TEST_F(automate_rig, immediate_command_cancels_pending_of_same_signal) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "500"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "B"}, {"cmdvl", "0"}});
  ready();
  change(A, 1.0);
  calc->pass();
  at(100);
  // This rule has no delay and sends the fixed value 0 at once. The pending 1 for B, due at 500,
  // must go with it, or B would be set back to 1 later; the pass at 600 shows that it does not
  // come.
  change(C, 1.0);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"B", 0.0}}));
  at(600);
  calc->pass();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(calc->pending_count(), 0u);
}

TEST_F(automate_rig, equal_due_times_sent_in_order_made) {
  tm_auto_calc* a = automate();
  // All three commands are due at 300. The expected order E, B, D is the order in which they are
  // made and not that of the signals' names, so a queue that loses the order of equal times fails
  // here.
  rule(a, {{"sig", "A"}, {"cmdsig", "E"}, {"cmdto", "300"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "300"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "D"}, {"cmdto", "300"}});
  ready();
  change(A, 1.0);
  change(C, 2.0);
  calc->pass();
  at(300);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{
                               {"E", 1.0}, {"B", 1.0}, {"D", 2.0}}));
}

TEST_F(automate_rig, earlier_due_inserted_before_later_and_logged) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "500"}});
  make<tm_auto_cmd>(a, {{"sig", "C"}, {"cmdsig", "E"}, {"cmdto", "100"}, {"nm", "Насос"}});
  ready();
  change(A, 1.0);
  calc->pass();
  // Made second but due at 100, so this command goes ahead of the one due at 500. The log line of
  // the pause names the command it was put before, and the rule's "nm" follows the delay.
  change(C, 2.0);
  calc->pass();
  at(100);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"E", 2.0}}));
  at(500);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"B", 1.0}}));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"Пауза 1 B (A) + 500",
                                      "Пауза 2 E (C) + 100 Насос\r before 1 B + 500",
                                      "Команда 2 E + 100 Насос", "Команда 1 B + 500"}));
}

TEST_F(automate_rig, value_text_uses_command_signal_precision) {
  // Added before ready(), because the check looks up the rule's "cmdsig" by name.
  tm_sig* P = add("P", 3);
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "P"}});
  ready();
  change(A, 2.7);
  calc->pass();
  EXPECT_EQ(sent().size(), 2u);
  // B has precision 0, so 2.7 is written as 2, cut and not rounded. P has precision 3 and shows
  // 2.7 without trailing zeros.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Команда 2 B (A)", "Команда 2.7 P (A)"}));
  (void)P;
}

// ---- The per-second limit --------------------------------------------------------------------

class automate_limit : public automate_rig, public ::testing::WithParamInterface<int> {};

TEST_P(automate_limit, immediate_commands_exactly_autmax_per_second) {
  const int autmax = GetParam();
  rule(automate({{"autmax", std::to_string(autmax)}}), {{"sig", "A"}, {"cmdsig", "B"}});
  ready();
  size_t count = 0;
  for (int i = 0; i < autmax + 2; ++i) {
    // The step keeps all autmax + 2 changes inside the first second. With 5 it is 900 / 7 = 128 ms
    // and the last change comes at 768; with 100 it is 8 ms and the last comes at 808.
    at(i * (900 / (autmax + 2)));
    change(A, i);
    calc->pass();
    count += sent().size();
  }
  EXPECT_EQ(count, static_cast<size_t>(autmax));
  std::vector<std::string> refused;
  for (const std::string& line : log_lines()) {
    if (line.rfind("Предел", 0) == 0) refused.push_back(line);
  }
  // Two changes more than the limit give two refusals. A refused immediate command is dropped and
  // not kept, since the next second below sends only the new value 50.
  EXPECT_EQ(refused, (std::vector<std::string>{"Предел B", "Предел B"}));
  // The next second has its own allowance.
  at(1000);
  change(A, 50.0);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"B", 50.0}}));
}

// 1 and 100 are the ends of the range the check allows.
INSTANTIATE_TEST_SUITE_P(autmax, automate_limit, ::testing::Values(1, 2, 5, 100));

TEST_F(automate_rig, limit_counts_each_command_signal_apart) {
  tm_auto_calc* a = automate({{"autmax", "1"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}});
  rule(a, {{"sig", "A"}, {"cmdsig", "E"}});
  ready();
  // Two updates reach one pass and ask for four commands. With a limit of 1, B and E each get
  // their first and are refused the second. One count shared by both signals would let only B
  // through.
  change(A, 1.0);
  change(A, 2.0);
  calc->pass();
  EXPECT_EQ(sent_values(),
            (std::vector<std::pair<std::string, double>>{{"B", 1.0}, {"E", 1.0}}));
}

TEST_F(automate_rig, due_command_at_limit_waits_for_next_second_without_news) {
  tm_auto_calc* a = automate({{"autmax", "1"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "B"}, {"cmdto", "100"}});
  rule(a, {{"sig", "D"}, {"cmdsig", "E"}, {"cmdto", "100"}});
  ready();
  change(C, 1.0);
  calc->pass();
  at(100);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"B", 1.0}}));
  // The second command for B is due at 300, in the same second as the one sent at 100, so it has
  // to wait. The command for E, made at 250 and due at 350, stands behind it in the queue.
  at(200);
  change(C, 2.0);
  calc->pass();
  at(250);
  change(D, 3.0);
  calc->pass();
  // B is due but has had its command in this second; E behind it is not held back.
  at(300);
  calc->pass();
  at(350);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"E", 3.0}}));
  at(900);
  calc->pass();
  EXPECT_TRUE(sent().empty());
  // No news arrives any more; the next second still lets it out.
  at(1000);
  calc->pass();
  EXPECT_EQ(sent_values(), (std::vector<std::pair<std::string, double>>{{"B", 2.0}}));
  EXPECT_EQ(calc->pending_count(), 0u);
  size_t refusals = 0;
  for (const std::string& line : log_lines()) refusals += line == "Предел B" ? 1 : 0;
  // The waiting command is met again by the passes at 350 and 900, but its refusal is logged once,
  // so a waiting command does not fill the log.
  EXPECT_EQ(refusals, 1u);
}

// ---- The thread ------------------------------------------------------------------------------

// The thread runs passes every millisecond; the kit's wait bounds how long a test waits for one.
using tm_test::wait_until;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  // The whole line has to match, including the value, the signal names and the delay.
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST_F(automate_rig, thread_starts_named_reports_validity_and_stop_drops_pending) {
  tm_auto_calc* a = automate();
  rule(a, {{"sig", "A"}, {"cmdsig", "B"}, {"cmdto", "500"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "E"}});
  check_all();
  run();
  std::vector<sent_item> got;
  // sent() empties the queue at each poll, so the results are gathered in got; otherwise items
  // seen by one poll would be lost to the checks below.
  ASSERT_TRUE(wait_until([&] {
    for (const sent_item& s : sent()) got.push_back(s);
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  // With no trigger yet, the single update is the automate's own validity signal, set to 1.
  EXPECT_EQ(got[0].ident, "ok");
  EXPECT_EQ(got[0].value, 1.0);
  bool named = false;
  for (const auto& m : buff.thread_group().members()) named = named || m.second == "ok";
  EXPECT_TRUE(named);

  change(A, 4.0);
  // Waiting for the pause line makes sure that the command is really pending when the stop comes.
  // The test's clock stands still meanwhile, so the 500 ms cannot run out however long the wait
  // takes.
  ASSERT_TRUE(wait_until([&] { return has_line(log_lines(), "Пауза 4 B (A) + 500"); }));
  halt();
  EXPECT_TRUE(has_line(log_lines(), "ok: --- stop ---------------------------------"));

  // Long past the delay, a new start sends only what it is asked now.
  at(5000);
  run();
  change(C, 6.0);
  got.clear();
  ASSERT_TRUE(wait_until([&] {
    for (const sent_item& s : sent()) got.push_back(s);
    // The restarted automate may hand in other updates before this command, so the wait looks for
    // E and does not end at the first item.
    for (const sent_item& s : got) {
      if (s.ident == "E") return true;
    }
    return false;
  }));
  for (const sent_item& s : got) EXPECT_NE(s.ident, "B");
  halt();
  // Looks once more after the halt, so that anything the thread handed in between the last poll
  // and its end is covered too.
  for (const sent_item& s : sent()) EXPECT_NE(s.ident, "B");
}

TEST_F(automate_rig, thread_stopped_during_start_pause_ends_without_work) {
  tm_auto_calc* a = automate({{"startpause", "600"}});
  rule(a, {{"sig", "C"}, {"cmdsig", "E"}});
  check_all();
  buff.start_pause = 1;
  run();
  // The thread must already be in its pause when it is stopped, or the test would not show that
  // stopping cuts the pause short. The change of C that follows leaves news waiting, which must
  // not become a command.
  ASSERT_TRUE(wait_until([&] { return has_line(log_lines(), "ok: start-pause 600 sec"); }));
  change(C, 1.0);
  halt();
  EXPECT_TRUE(buff.thread_group().members().empty());
  // Neither the validity nor a command was handed in.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(log_lines().front(), "ok: --- start ---------------------------------");
}

TEST_F(automate_rig, start_twice_runs_one_thread) {
  automate();
  check_all();
  run();
  run();
  // The thread enters the group at some point after run(), so the test waits for the first member
  // before it counts. The second run() must not have added another.
  ASSERT_TRUE(wait_until([&] { return !buff.thread_group().members().empty(); }));
  EXPECT_EQ(buff.thread_group().members().size(), 1u);
  halt();
}

// ---- Loading ---------------------------------------------------------------------------------

TEST_F(automate_rig, conf_xml_loads_automate_with_rules_as_startable) {
  // The value store and the aliases are global and outlive a buffer. They are reset here, and an
  // empty alias file is written, so the load does not depend on what ran earlier.
  tm_vals_store_close();
  component_aliases_forget();
  xqKIT::xq_file_write_str(path_loc_json("aliases"), "{}", false);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"T\"/><ref tp=\"sig\" a=\"1\" var=\"K\"/>"
      "<ref tp=\"sig\" a=\"1\" var=\"V\"/>\n</ref>\n"
      "<ref tp=\"automate\" a=\"1\" var_ok=\"V\" workper=\"10\" autmax=\"3\" startpause=\"0\" "
      "log=\"0\" log_sz=\"10\">\n"
      "<ref tp=\"automateCmd\" a=\"1\" sig=\"T\" cmdsig=\"K\" cmdto=\"100\" cmdtu=\"1\"/>\n"
      "<ref tp=\"automateCmd\" a=\"0\" sig=\"T\" cmdsig=\"K\"/>\n"
      "</ref>\n</REFs>\n";
  // A separate buffer for the load; the fixture's own buffer and its signals take no part in this
  // test.
  tm_buff loaded(nullptr, true, false);
  ASSERT_EQ(load_config(loaded, xml, true, false), 1);
  tm_auto_calc* found = nullptr;
  for (size_t i = 0; i < loaded.component_count(); ++i) {
    // as_auto_calc() gives null for a component of another type, so this picks the automate out of
    // the signals and rules.
    if (tm_auto_calc* c = loaded_component(loaded, i)->as_auto_calc()) found = c;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->command_count(), 1u);  // the inactive rule is not checked
  // "workper" is given in milliseconds and returned in microseconds: 10 becomes 10000.
  EXPECT_EQ(found->workper_us(), 10000);
  ASSERT_EQ(loaded.startable().size(), 1u);
  // The list holds the component through its i_started base, so the pointer is converted to that
  // base before the comparison.
  EXPECT_EQ(loaded.startable()[0], static_cast<i_started*>(found));
  // Closed while the installation still exists; the fixture destroys it only after the test body
  // has ended.
  tm_vals_store_close();
}

}  // namespace
