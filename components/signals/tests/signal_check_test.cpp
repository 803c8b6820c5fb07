// The signal check on configurations built directly in a buffer: the messages of every refused
// signal, relative names, constants, the dependency tables, check mode, and the cycle search on
// long chains and on graphs with cycles through command signals.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "components/signals/tests/sigcheck_fixture.h"
#include "signals/tm_expr_parser.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"

using namespace tm_test;

namespace {

// Drives the signal check over small configurations and compares what it leaves behind: log
// entries, dependency tables, bound parsers, statuses and timeouts. Table cases pair a building
// function with the expected error lines and pass through one shared run, while the later tests
// build their signals by hand and look into the buffer afterwards. The order matters throughout:
// the first use of the buffer fixes its mode and its log, the SIGS element has to come before the
// signals that should be defined, and the check runs last. A few tests go below the full check and
// call the cycle search, the signal look-up or the message filling directly.
struct message_case {
  const char* name;
  bool check_mode;
  std::function<void(sigcheck_fixture&, tm_struct*)> build;
  std::vector<std::string> errors;  // the error lines, in order
  int count;                        // the number in "Total signals errors N"
};

// The closing entry of a check carries this count even when it is 0, so cases without errors
// compare against it too.
std::string errs_line(int n) { return "<queExpErrs>: Total signals errors " + std::to_string(n); }

class signal_check_messages : public sigcheck_fixture {
protected:
  // The buffer is made first and in the mode of the case: sigs() would otherwise make it with the
  // default, and later calls of buff() ignore their argument. check() still needs the mode again,
  // because it hands it to check_signals as well.
  void run_case(const message_case& c) {
    SCOPED_TRACE(c.name);
    buff(c.check_mode);
    tm_struct* root = sigs();
    c.build(*this, root);
    // The check returns true exactly when the case expects a count of 0, so the result, the error
    // lines and the closing message have to agree.
    EXPECT_EQ(check(c.check_mode), c.count == 0);
    // Whole lists are compared, so an extra error, a lost one or a changed order fails the case.
    EXPECT_EQ(errors(), c.errors);
    const std::vector<std::string> mes = messages();
    // Stops here on an empty list, since back() needs at least one entry.
    ASSERT_FALSE(mes.empty());
    EXPECT_EQ(mes.back(), errs_line(c.count));
  }
};

// Common head of the cycle errors. The chain after it begins and ends with the refused signal, as
// in "B ==> A ==> B".
const std::string cycle_head =
    "<queExpCyclErr>: Cyclic dependence of identifiers in expressions or standards "
    "identifiers:\n";

// The list is built on the first call and kept, so the index range of the suite and the test body
// refer to the same cases.
const std::vector<message_case>& message_cases() {
  static const std::vector<message_case> cases = {
      {"unknown signal in an expression", false,
       [](sigcheck_fixture& f, tm_struct* r) { f.sig(r, "A", "B + 1"); },
       {"SIGS / (A)sig (A) \n<queExpErr>: Error (1) in the expression (position 0):\n symbol: "
        "'B'\n message: Unknown token \"B\" at position 0\n expression: B + 1"},
       1},
      {"two signals using each other: the second one is refused", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // A may name B before B is added, because names are resolved during the check. A is
         // accepted with its edge to B; when B then asks for A, the search from A reaches B and
         // the loop is laid to B alone.
         f.sig(r, "A", "B + 1");
         f.sig(r, "B", "A * 2");
       },
       {"SIGS / (B)sig (B) \n" + cycle_head + "B ==> A ==> B"},
       1},
      {"a cycle through three signals", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // A and B each add one edge without closing anything. C's use of A finds A ==> B ==> C,
         // and C put in front gives the reported chain.
         f.sig(r, "A", "B");
         f.sig(r, "B", "C");
         f.sig(r, "C", "A + 1");
       },
       {"SIGS / (C)sig (C) \n" + cycle_head + "C ==> A ==> B ==> C"},
       1},
      {"a signal using itself", false,
       [](sigcheck_fixture& f, tm_struct* r) { f.sig(r, "A", "A + 1"); },
       {"SIGS / (A)sig (A) \n<queExpThisErr>: The identifier 'A' enters into its expression - "
        "the calculation of the expression is impossible."},
       1},
      {"duplicate identifiers", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // The two names make the paths in the message differ. The pair counts as one error, and
         // the message has no signal heading because it quotes both paths itself.
         f.sig(r, "A", "1", {{"nm", "first"}});
         f.sig(r, "A", "2", {{"nm", "second"}});
       },
       {"<queSigVarUnErr>: Signal identifiers must be unique.\n Identifier 'A' is assigned to "
        "signals:\n 'SIGS / (A)first',\n 'SIGS / (A)second'."},
       1},
      {"an unknown reserve signal", false,
       [](sigcheck_fixture& f, tm_struct* r) { f.sig(r, "A", "1", {{"res", "Z"}}); },
       {"SIGS / (A)sig (A) \n<queExpRes>: Not found reserved signal 'Z'."},
       1},
      {"a reserve signal used in the signal's own expression", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // B exists and its own expression is valid, so the refusal comes purely from A naming B
         // both as its reserve and in its expression.
         f.sig(r, "A", "B + 1", {{"res", "B"}});
         f.sig(r, "B", "2");
       },
       {"SIGS / (A)sig (A) \n<queExpResErr>: The reserve signal 'B' is used in expression."},
       1},
      {"an identifier of 101 characters", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // Both sides of the limit: 100 characters pass and 101 are refused, so the error list
         // holds just the second identifier.
         f.sig(r, std::string(100, 'k'), "1");
         f.sig(r, std::string(101, 'm'), "1");
       },
       {"<queSigMaxSz>: Maximum signal identifier size 100:\n " + std::string(101, 'm') + "."},
       1},
      {"errors in two signals are both reported", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // A refused signal does not end the check: B is still parsed and the count reaches 2.
         // Positions start at 0, so X2 in "2 * X2" stands at 4.
         f.sig(r, "A", "X1");
         f.sig(r, "B", "2 * X2");
       },
       {"SIGS / (A)sig (A) \n<queExpErr>: Error (1) in the expression (position 0):\n symbol: "
        "'X1'\n message: Unknown token \"X1\" at position 0\n expression: X1",
        "SIGS / (B)sig (B) \n<queExpErr>: Error (1) in the expression (position 4):\n symbol: "
        "'X2'\n message: Unknown token \"X2\" at position 4\n expression: 2 * X2"},
       2},
      {"the second of two expressions is numbered 1", false,
       [](sigcheck_fixture& f, tm_struct* r) { f.sig(r, "A", "1; 2 +"); },
       {"SIGS / (A)sig (A) \n<queExpErr>: Error (2) in the expression №1 (position 3):\n symbol: "
        "''\n message: Unexpected end of the expression at position 3\n expression: 2 +"},
       1},
      {"check mode counts the arguments", true,
       [](sigcheck_fixture& f, tm_struct* r) {
         // One argument is too few for ibit, and check mode reports it as error 15. The next case
         // builds the same signals in normal mode and expects no error.
         f.sig(r, "A", "1");
         f.sig(r, "B", "ibit(A)");
       },
       {"SIGS / (B)sig (B) \n<queExpErr>: Error (15) in the expression (position 0):\n symbol: "
        "'ibit'\n message: Too few arguments of function \"ibit\" at position 0\n expression: "
        "ibit(A)"},
       1},
      {"normal mode does not count them", false,
       [](sigcheck_fixture& f, tm_struct* r) {
         // Same signals as in the case before; the mode alone makes the difference, so the error
         // list is empty and the check succeeds.
         f.sig(r, "A", "1");
         f.sig(r, "B", "ibit(A)");
       },
       {},
       0},
      {"check mode allows one pause function in all expressions of a signal", true,
       [](sigcheck_fixture& f, tm_struct* r) {
         // B holds two pause functions spread over two expressions and is refused at the second,
         // which is number 1 when counting from 0. C uses one more and passes, so the limit
         // applies per signal and not to the whole configuration.
         f.sig(r, "A", "1");
         f.sig(r, "B", "pause(1, A); pause0(1, A)");
         f.sig(r, "C", "pause(1, A)");
       },
       {"SIGS / (B)sig (B) \n<queExpErr>: Error (27) in the expression №1 (position 0):\n "
        "symbol: 'pause0'\n message: <queExpPauseErr>: in the expression, only one pause "
        "function is allowed\n expression: pause0(1, A)"},
       1},
      {"an identifier the expression parser cannot name", false,
       [](sigcheck_fixture& f, tm_struct* r) { f.sig(r, "1abc", "1"); },
       {"<queVarErr>: error (18) add variable '1abc':\n message: Invalid name \"1abc\""},
       1},
      {"an identifier with an underscore", false,
       [](sigcheck_fixture& f, tm_struct* r) { f.sig(r, "a_b", "1"); },
       {"Недопустимый символ _ в идентификаторе 'a_b' : 'sig' (SIGS / (a_b)sig)"},
       1},
  };
  return cases;
}

// The parameter is an index into message_cases(), so a failing test shows a number; the trace set
// in run_case adds the name of the case.
class signal_check_table : public signal_check_messages,
                           public ::testing::WithParamInterface<size_t> {};

TEST_P(signal_check_table, refused_signal_reports_its_message) { run_case(message_cases()[GetParam()]); }

// The range excludes its upper end, so the indexes run from 0 to size() - 1 and a case added to
// the list gets its test without a change here.
INSTANTIATE_TEST_SUITE_P(cases, signal_check_table,
                         ::testing::Range<size_t>(0, message_cases().size()));

// ---- The course of one check ------------------------------------------------------------------

using signal_check_pass = sigcheck_fixture;

// Follows one successful check from the log to the tables and parsers. A uses an ordinary signal
// and a command signal; B is a constant; C has no expression, so it gets no parser.
TEST_F(signal_check_pass, good_configuration_logs_the_steps_and_fills_the_tables) {
  tm_struct* r = sigs();
  tm_ref_sig* a = sig(r, "A", "B + C");
  tm_ref_sig* b = sig(r, "B", "1");
  tm_ref_sig* c = sig(r, "C", "", {{"sigcmd", "1"}});
  ASSERT_TRUE(check());
  // The five messages in their order. The first text appears again after the signal count, and the
  // count is the 27 signals of the buffer plus these 3.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "<queExpTest>: Checking signals",
                            "<queExpDef>: define of identifiers",
                            "<queExpCount>: Total signals " +
                                std::to_string(server_signal_count + 3),
                            "<queExpTest>: Checking signals",
                            errs_line(0),
                        }));
  EXPECT_TRUE(errors().empty());
  // The dependency tables, both ways.
  const auto& uses = buff().uses();
  // The table holds one entry per edge with the using signal as key, so the two names in A's
  // expression give two entries under A. The other signals, those made by the server included, add
  // none.
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses.count(a), 2u);
  EXPECT_EQ(buff().used_by().count(b), 1u);
  // Here the key is the used signal and the value is its user, the reverse of uses().
  EXPECT_EQ(buff().used_by().find(c)->second, a);
  // A uses a command signal; the parsers are kept for the cycle, bound to the signals' records.
  EXPECT_TRUE(a->has_flag(sig_flag_cmd_driven));
  EXPECT_FALSE(b->has_flag(sig_flag_cmd_driven));
  ASSERT_NE(a->parsers(), nullptr);
  ASSERT_EQ(a->parsers()->count(), 1u);
  // The values are written straight into the signals' records after parsing. The result 4 + 5 = 9
  // shows that the parser reads those records at evaluation and holds no copies from the time of
  // the check.
  b->current.value = 4;
  c->current.value = 5;
  EXPECT_EQ(a->parsers()->eval(0).value, 9.0);
  EXPECT_NE(a->current.status & tm_status::_aCALC, 0u);
  EXPECT_EQ(c->parsers(), nullptr);
  EXPECT_EQ(c->current.status & tm_status::_aCALC, 0u);
}

// The signal hangs under no parent and there is no SIGS element. The check returns false with a
// warning instead of an error entry, and the signal stays unknown to the look-up.
TEST_F(signal_check_pass, without_sigs_element_check_fails_at_once) {
  sig(nullptr, "A", "1");
  EXPECT_FALSE(check());
  EXPECT_EQ(texts(" | WAR | "), std::vector<std::string>{"sigs not found"});
  EXPECT_EQ(buff().find_sig("A"), nullptr);
}

// A buffer made without a log of its own: the lines of the check go to the main log.
TEST_F(signal_check_pass, buffer_without_log_writes_the_check_into_the_main_log) {
  const std::string main_path = inst.dir.path() + "main.log";
  ASSERT_TRUE(xqKIT::xq_log_main().open(main_path, 1000000, 0));
  // Has to be set before sigs() below, because the fixture reads it once, when the buffer is made.
  without_log = true;
  sig(sigs(), "A", "B + 1");
  EXPECT_FALSE(check());
  // The log is closed before the file is read back, so that the text compared is the finished
  // file.
  xqKIT::xq_log_main().close();
  std::string text;
  xqKIT::xq_file_read_str(main_path, text);
  // The lines are searched as parts of the text because a time stamp stands in front of each
  // entry. The second one spans a line feed, as the error heading and its message share an entry.
  for (const std::string& line :
       {std::string(" | MES | <queExpTest>: Checking signals"),
        std::string(" | ERR | SIGS / (A)sig (A) \n<queExpErr>: Error (1) in the expression"),
        " | MES | " + errs_line(1)}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:" << text;
  }
  // The fixture's own log is still open and watched, so an empty capture shows that the lines went
  // to the main log and not to both.
  EXPECT_EQ(view.raw, "");
}

// The volume is read with a="0". Its signal is found neither under the joined name v_x nor under
// the bare x, and leaving it out is no error, so the check succeeds.
TEST_F(signal_check_pass, inactive_volume_hides_its_signals) {
  tm_struct* r = sigs();
  tm_vol* v = vol(r, "v", "", "0");
  sig(v, "x", "1");
  sig(r, "y", "2");
  ASSERT_TRUE(check());
  EXPECT_EQ(buff().find_sig("v_x"), nullptr);
  EXPECT_EQ(buff().find_sig("x"), nullptr);
  EXPECT_NE(buff().find_sig("y"), nullptr);
}

// "early" comes before the SIGS element in the buffer and is skipped without an error of its own.
// The single error belongs to "late", for which the name is unknown.
TEST_F(signal_check_pass, signals_before_sigs_element_are_not_defined) {
  sig(nullptr, "early", "1");
  tm_struct* r = sigs();
  sig(r, "late", "early + 1");
  EXPECT_FALSE(check());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("symbol: 'early'"), std::string::npos);
}

// Both signals ask for the same timeout of 5. K's expression names nothing, so its timeout is
// dropped and its status is replaced; S calls self(), keeps the bits of a new signal and enters
// the timeout list.
TEST_F(signal_check_pass, constant_expression_gets_calc_status_and_no_timeout) {
  clock.set_ms(1709820309250);
  tm_struct* r = sigs();
  tm_ref_sig* k = sig(r, "K", "5 * 2", {{"old", "5"}});
  tm_ref_sig* s = sig(r, "S", "self() + 1", {{"old", "5"}});
  ASSERT_TRUE(check());
  EXPECT_EQ(k->current.status, tm_status::_aCALC);
  // A constant takes the time of the check from the stubbed clock, which is why the clock is set
  // before check() runs.
  EXPECT_EQ(k->current.time, 1709820309250);
  EXPECT_EQ(k->timeout_ns(), 0);
  // "self" reads the signal's own value: not a constant.
  EXPECT_EQ(s->current.status, st_new_signal | tm_status::_aCALC);
  EXPECT_NE(s->timeout_ns(), 0);
  const std::vector<tm_sig*>& timeouts = buff().timeout_list();
  EXPECT_NE(std::find(timeouts.begin(), timeouts.end(), s), timeouts.end());
}

// A has no expression, so the one entry under B in used_by() can come from the reserve link alone.
TEST_F(signal_check_pass, reserve_signal_is_linked_and_counts_as_used) {
  tm_struct* r = sigs();
  tm_ref_sig* a = sig(r, "A", "", {{"res", "B"}});
  tm_ref_sig* b = sig(r, "B", "7");
  ASSERT_TRUE(check());
  EXPECT_EQ(a->reserve(), b);
  EXPECT_EQ(buff().used_by().count(b), 1u);
  // B is used by A, yet its expression holds no names: still a constant.
  EXPECT_EQ(b->current.status, tm_status::_aCALC);
}

// Replaces one text and expects it without the "<queExpThisErr>: " prefix, which marks the
// built-in text elsewhere in these tests.
TEST_F(signal_check_pass, localised_message_replaces_the_default) {
  const std::string path = inst.dir.path() + "svr_RU.json";
  xqKIT::xq_file_write_str(path, "{\"queExpThisErr\": \"Идентификатор '%var%' в своём выражении\"}",
                           false);
  std::string load_errors;
  ASSERT_EQ(xqKIT::xq_svr_locmes().load_json("RU", path, load_errors), 1);
  tm_struct* r = sigs();
  sig(r, "A", "A + 1");
  EXPECT_FALSE(check());
  // An empty object is loaded for RU once the check has written its entries. The case of a signal
  // using itself expects the built-in text with its key, so the replaced text must not stay behind
  // for it.
  xqKIT::xq_file_write_str(path, "{}", false);
  xqKIT::xq_svr_locmes().load_json("RU", path, load_errors);
  EXPECT_EQ(errors(),
            std::vector<std::string>{"SIGS / (A)sig (A) \nИдентификатор 'A' в своём выражении"});
}

// ---- Relative names ---------------------------------------------------------------------------

using signal_check_relative = sigcheck_fixture;

// ":x" is tried with the prefixes of the volume in their order: there is no q_x, so r_x is taken.
// The expression text is rewritten, and the dependency is recorded for the signal that was found.
TEST_F(signal_check_relative, second_varvols_prefix_resolves_and_is_reported) {
  buff(true);
  tm_struct* r = sigs(1);
  sig(vol(r, "r"), "x", "1");
  tm_ref_sig* y = sig(vol(r, "p", "q,r"), "y", ":x + 1");
  ASSERT_TRUE(check(true));
  EXPECT_EQ(y->ident, "p_y");
  EXPECT_EQ(y->expression_text(), "r_x + 1");
  EXPECT_EQ(buff().uses().find(y)->second, buff().find_sig("r_x"));
  const std::vector<std::string> mes = messages();
  // Counted and not just searched for, so a replacement reported twice fails as well.
  EXPECT_EQ(std::count(mes.begin(), mes.end(),
                       "<queExpRepl>: in the expression for p_y replacement :x -> r_x"),
            1);
}

// One combination of logrnm and mode with the report it should give. The value 1 lists the
// replaced names, 2 shows the expression before and after, and 3 puts both into one entry.
struct report_row {
  int logrnm;
  bool check_mode;
  const char* line;  // null: no report
};

// GoogleTest finds this by argument-dependent look-up to print the parameter, so it has to stay in
// the same namespace as report_row.
void PrintTo(const report_row& row, std::ostream* os) {
  *os << "logrnm " << row.logrnm << (row.check_mode ? ", check mode" : ", normal mode");
}

class signal_check_report : public sigcheck_fixture,
                            public ::testing::WithParamInterface<report_row> {};

TEST_P(signal_check_report, bits_of_logrnm_choose_list_and_texts) {
  const report_row& w = GetParam();
  buff(w.check_mode);
  tm_struct* r = sigs(w.logrnm);
  sig(vol(r, "r"), "x", "1");
  sig(vol(r, "p", "q,r"), "y", ":x + 1");
  ASSERT_TRUE(check(w.check_mode));
  // Checked for all rows: the replacement itself depends neither on logrnm nor on the mode, which
  // decide just about the report.
  EXPECT_EQ(buff().find_sig("p_y")->expression_text(), "r_x + 1");
  std::vector<std::string> reports;
  // rfind with start 0 compares at the beginning of the text and nowhere else, so this keeps the
  // messages that begin with the key.
  for (const std::string& m : messages())
    if (m.rfind("<queExpRepl>", 0) == 0) reports.push_back(m);
  if (w.line == nullptr) {
    EXPECT_TRUE(reports.empty());
  } else {
    EXPECT_EQ(reports, std::vector<std::string>{w.line});
  }
}

// The last two rows expect silence for different reasons: in check mode no bit is set, and in
// normal mode bit 1 is set but the report stays off.
INSTANTIATE_TEST_SUITE_P(rows, signal_check_report,
    ::testing::Values(
        report_row{1, true, "<queExpRepl>: in the expression for p_y replacement :x -> r_x"},
        report_row{2, true,
                   "<queExpRepl>: in the expression for p_y replacement \n :x + 1\n r_x + 1"},
        report_row{3, true,
                   "<queExpRepl>: in the expression for p_y replacement :x -> r_x\n :x + 1\n "
                   "r_x + 1"},
        report_row{0, true, nullptr}, report_row{1, false, nullptr}));

// The volume b offers no prefixes and holds no x, so the search moves out to a and finds a_x. The
// signal's own identifier joins both volumes into a_b_t.
TEST_F(signal_check_relative, outer_volume_is_tried_when_inner_has_no_varvols) {
  tm_struct* r = sigs();
  tm_vol* a = vol(r, "a");
  sig(a, "x", "1");
  tm_ref_sig* t = sig(vol(a, "b"), "t", ":x * 2");
  ASSERT_TRUE(check());
  EXPECT_EQ(t->ident, "a_b_t");
  EXPECT_EQ(t->expression_text(), "a_x * 2");
}

// Both prefixes have an m and an n. The first, q, serves both names, so the values 3 and 4 under r
// play no part.
TEST_F(signal_check_relative, first_varvols_prefix_serves_every_name) {
  tm_struct* r = sigs();
  tm_vol* q = vol(r, "q");
  sig(q, "m", "1");
  sig(q, "n", "2");
  tm_vol* rv = vol(r, "r");
  sig(rv, "m", "3");
  sig(rv, "n", "4");
  tm_ref_sig* z = sig(vol(r, "p", "q,r"), "z", ":m + :n");
  ASSERT_TRUE(check());
  EXPECT_EQ(z->expression_text(), "q_m + q_n");
}

// A name that fits no volume stays as written, colon included, and reaches the parser as an
// unknown token. The heading already shows the joined identifier p_y.
TEST_F(signal_check_relative, unresolved_name_is_an_expression_error) {
  tm_struct* r = sigs();
  sig(vol(r, "p"), "y", ":zz");
  EXPECT_FALSE(check());
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "SIGS / (p)vol / (p_y)sig (p_y) \n<queExpErr>: Error (1) in the "
                          "expression (position 0):\n symbol: ':zz'\n message: Unknown token "
                          "\":zz\" at position 0\n expression: :zz"});
}

// ---- Cycle search -----------------------------------------------------------------------------

using signal_check_cycles = sigcheck_fixture;

// The chain of the recursive search from c00000 to c09999, cut as a 5000-byte buffer cuts it.
std::string long_chain() {
  std::string chain;
  char id[16];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(id, sizeof id, "c%05d", i);
    if (i != 0) chain += " ==> ";
    chain += id;
  }
  // 4999 characters leave one of 5000 bytes for the terminator. The first identifier takes 6
  // characters and each further step 11, so 454 identifiers fit whole (6 + 453 * 11 = 4989); the
  // last 10 characters are " ==> c0045", cutting c00454 short.
  return chain.substr(0, 4999);
}

TEST_F(signal_check_cycles, cycle_through_ten_thousand_signals_is_found_without_recursion) {
  tm_struct* r = sigs();
  char id[16], next[16];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(id, sizeof id, "c%05d", i);
    // The remainder closes the ring: signal 9999 uses (9999 + 1) % 10000 = 0.
    std::snprintf(next, sizeof next, "c%05d", (i + 1) % 10000);
    sig(r, id, std::string(next) + " + 1");
  }
  EXPECT_FALSE(check());
  const std::vector<std::string> errs = errors();
  // One error for the whole ring: the signals before c09999 add their edges without closing it,
  // and just the last edge does.
  ASSERT_EQ(errs.size(), 1u);
  // The refused signal in front is added outside the cut, so the expected text is the heading,
  // "c09999 ==> " and then the shortened chain.
  EXPECT_EQ(errs[0], "SIGS / (c09999)sig (c09999) \n" + cycle_head + "c09999 ==> " + long_chain());
  EXPECT_EQ(messages().back(), errs_line(1));
}

// Calls the search on a hand-made graph, without a buffer or expressions. An edge leads from the
// using signal to the used one.
TEST_F(signal_check_cycles, graph_walk_reports_the_chain_in_edge_order) {
  tm_sig u, v, w, x, S, S2;
  u.ident = "u";
  v.ident = "v";
  w.ident = "w";
  x.ident = "x";
  S.ident = "S";
  S2.ident = "S2";
  tm_dep_graph g;
  g.add_edge(&u, &v);
  g.add_edge(&u, &w);
  g.add_edge(&v, &x);
  g.add_edge(&w, &S);
  g.add_edge(&x, &S);
  // The first edge of u leads to S through v and x.
  std::string chain;
  try {
    // Looks for S starting from u and throws with the chain as its text when S can be reached.
    // Without a throw the chain stays empty and the comparison below fails.
    check_cycle(g, &S, &u);
  } catch (const xq_exception_ref_init& e) {
    chain = e.what();
  }
  // The way through w would be shorter (u, w, S). The result shows that the order in which edges
  // were added decides, not the length.
  EXPECT_EQ(chain, "u ==> v ==> x ==> S");
  // S2 has no edges, so S cannot be reached from it and the search returns quietly.
  EXPECT_NO_THROW(check_cycle(g, &S, &S2));
}

TEST_F(signal_check_cycles, cycle_through_a_command_signal_does_not_trap_the_search) {
  tm_struct* r = sigs();
  // B uses Y; C (a command signal) and X use each other, which is allowed; Y uses X. The search
  // for Y walks X -> C -> X ... and must end.
  sig(r, "B", "Y + 1");
  // C takes X into its expression before X is checked. When X then uses C, the loop is accepted
  // because C is a command signal.
  sig(r, "C", "X", {{"sigcmd", "1"}});
  tm_ref_sig* x = sig(r, "X", "C + 1");
  sig(r, "Y", "X * 2");
  EXPECT_TRUE(check());
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(x->has_flag(sig_flag_cmd_driven));
}

// Unlike in the test before, the loop here is closed by Y using X, an ordinary signal. The search
// from X passes through C and arrives at Y, so being a command signal does not hide C from a
// longer chain.
TEST_F(signal_check_cycles, cycle_closing_through_a_command_signal_is_reported) {
  tm_struct* r = sigs();
  sig(r, "C", "Y", {{"sigcmd", "1"}});
  sig(r, "X", "C + 1");
  sig(r, "Y", "X * 2");
  EXPECT_FALSE(check());
  EXPECT_EQ(errors(),
            std::vector<std::string>{"SIGS / (Y)sig (Y) \n" + cycle_head + "Y ==> X ==> C ==> Y"});
}

// One measurement with limits brings 12 further signals into the check, so the count is 27 + 1 +
// 12 = 40. It is read from the third message.
TEST_F(signal_check_pass, measurement_with_limits_gets_its_twelve_signals_checked) {
  tm_struct* r = sigs();
  tm_ref_sig* p = sig(r, "P1", "", {{"sigtp", "1"}, {"lim", "1"}});
  ASSERT_TRUE(check());
  EXPECT_EQ(messages()[2], "<queExpCount>: Total signals " +
                               std::to_string(server_signal_count + 1 + 12));
  tm_sig* state = buff().find_sig("_AM_P1");
  tm_sig* value = buff().find_sig("_AMv_P1");
  ASSERT_NE(state, nullptr);
  ASSERT_NE(value, nullptr);
  // The state signal's expression was parsed and depends on the signal and its limit.
  ASSERT_NE(state->parsers(), nullptr);
  EXPECT_EQ(buff().uses().count(state), 2u);
  // These counts depend on the expressions of the added signals; a change to the set made for
  // limits shows up here.
  EXPECT_EQ(buff().used_by().count(p), 6u);
  EXPECT_EQ(buff().used_by().count(value), 1u);
}

// ---- Server-made signals and look-ups --------------------------------------------------------

TEST_F(signal_check_pass, system_signal_is_kept_at_its_index_and_bound) {
  // Index 3 in an empty table makes it grow to four places, and the places not registered stay
  // null. Code that walks the table has to expect null entries.
  tm_auto_sig* s = add_system_signal(buff(), 3, "_TEST", "test signal", 1, nullptr);
  ASSERT_EQ(buff().system_sigs().size(), 4u);
  EXPECT_EQ(buff().system_sigs()[3], s);
  EXPECT_EQ(buff().system_sigs()[0], nullptr);
  EXPECT_EQ(buff().find_sig("_TEST"), s);
  // The parser variable is bound to the address of the signal's record, so the record must stay
  // where it is while the engine uses it.
  EXPECT_EQ(buff().expr_engine().prototype()->find_var("_TEST"), &s->current);
  // A second registration of the identifier is refused; the table still owns the new signal.
  EXPECT_THROW(add_system_signal(buff(), 4, "_TEST", "again", 0, nullptr), xq_exception_ref_init);
  // The size grew to 5 although the call threw: the place is filled before the identifier is
  // refused. The look-up still gives the first signal.
  EXPECT_EQ(buff().system_sigs().size(), 5u);
  EXPECT_EQ(buff().find_sig("_TEST"), s);
}

// With true the look-up adds the _aUSE bit and leaves the other status bits alone; with false it
// changes nothing. An unknown name gives null even when marking is asked for.
TEST_F(signal_check_pass, find_signal_marks_only_when_asked) {
  tm_auto_sig* s = add_system_signal(buff(), 0, "_S", "s", 0, nullptr);
  const uint32_t before = s->current.status;
  EXPECT_EQ(find_signal(buff(), "_S", false), s);
  EXPECT_EQ(s->current.status, before);
  EXPECT_EQ(find_signal(buff(), "_S", true), s);
  EXPECT_EQ(s->current.status, before | tm_status::_aUSE);
  EXPECT_EQ(find_signal(buff(), "_none", true), nullptr);
}

// ---- Messages -----------------------------------------------------------------------------

TEST(signal_check_message, value_holding_a_placeholder_is_not_filled_again) {
  // The value "%b%" put in for %a% survives, while the %b% of the text itself becomes x. Filling
  // therefore goes on behind an inserted value and does not read it again.
  EXPECT_EQ(tm_check_message("queTestKey", "A %a% B %b%", {{"%a%", "%b%"}, {"%b%", "x"}}),
            "<queTestKey>: A %b% B x");
  // Each pair fills one place: the second %n% is left as it is. A text that needs a value twice
  // needs the pair twice.
  EXPECT_EQ(tm_check_message("queTestKey", "%n% and %n%", {{"%n%", "1"}}),
            "<queTestKey>: 1 and %n%");
}

}  // namespace
