// The program's value, status and bit functions, and the check-mode bodies.
#include <gtest/gtest.h>

#include <string>

#include "signals/tests/tm_expr_rig.h"

using tm_test::expr_rig;
using tm_test::rec;
using namespace tm_status;

namespace {

// Expression texts are evaluated in an expr_rig, and the value, status bits and time of the
// resulting record are compared with expected ones. Plain operators and functions run through
// tables of case_row, which run_table works off one after another on a single rig. The own_state
// fixture covers functions that read the signal's own record or its previous one, so those records
// are set before the evaluation. The check-mode tests build the rig with true: many functions then
// answer a bare 1, while argument counts and the single pause function per signal are enforced,
// with pause_seen carrying that state from one text to the next.
struct case_row {
  const char* text;
  double value;
  uint32_t status;
  int64_t time;
};

// All rows share the rig, so anything a text leaves in its state is seen by the rows after it. The
// expectations do not abort, so one run reports every wrong row together with its text.
void run_table(expr_rig& rig, const case_row* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const muDS r = rig.eval(rows[i].text);
    EXPECT_DOUBLE_EQ(r.value, rows[i].value) << rows[i].text;
    EXPECT_EQ(r.status, rows[i].status) << rows[i].text;
    EXPECT_EQ(r.time, rows[i].time) << rows[i].text;
  }
}

// Operands: x_old = {3, _aOLD, 200}, x_bad = {3, _aBAD, 100}, z_bad = {0, _aBAD, 300},
// unc1 = {1, _aUNC, 400}, unc0 = {0, _aUNC, 500}.
void add_operands(expr_rig& rig) {
  // The five times differ, so the time of a result tells which operand supplied it. When records
  // are merged the later time wins: x_old with x_bad gives 200.
  rig.var("x_old", rec(3, _aOLD, 200));
  rig.var("x_bad", rec(3, _aBAD, 100));
  rig.var("z_bad", rec(0, _aBAD, 300));
  rig.var("unc1", rec(1, _aUNC, 400));
  rig.var("unc0", rec(0, _aUNC, 500));
}

// Literals carry no status and time 0, so apart from ts2make only the value matters here. Parts
// are given lowest first: ibyte(52, 18) is 52 + 18 * 256 = 4660. Bit numbers wrap at 32, so bit 34
// of 5 is bit 2. rgb takes the highest byte first and cuts each part to 8 bits: (256, 511, -1)
// becomes 0, 255, 255, which is 65535. % truncates both sides, so 7.9 % 2.9 is 7 % 2, and a
// divisor of 0.5 counts as 0. switch rounds its index and holds it within the choices.
const case_row pure_rows[] = {
    // bits, bytes and words
    {"ibit(1, 0, 1)", 5, 0, 0},
    {"ibyte(52, 18)", 4660, 0, 0},
    {"ibyte(255, 255, 255, 255)", 4294967295.0, 0, 0},
    {"iword(22136, 4660)", 305419896, 0, 0},
    {"bit(5, 2)", 1, 0, 0},
    {"bit(5, 1)", 0, 0, 0},
    {"bit(5, 33)", 0, 0, 0},
    {"bit(5, 34)", 1, 0, 0},
    {"bit(2147483648, 31)", 1, 0, 0},
    {"bit(-1, 31)", 1, 0, 0},
    {"byte(305419896, 1)", 86, 0, 0},
    {"byte(305419896, 3)", 18, 0, 0},
    {"byte(305419896, 4)", 120, 0, 0},  // the shift wraps: byte 0
    {"word(305419896, 1)", 4660, 0, 0},
    {"word(305419896, 0)", 22136, 0, 0},
    {"rgb(255, 128, 1)", 16744449, 0, 0},
    {"rgb(256, 511, -1)", 65535, 0, 0},
    // numbers
    {"7 % 3", 1, 0, 0},
    {"-7 % 3", -1, 0, 0},
    {"7 % -3", 1, 0, 0},
    {"7.9 % 2.9", 1, 0, 0},
    {"7 % 0", 0, 0, 0},
    {"7 % 0.5", 0, 0, 0},
    {"round(1.25, 1)", 1.3, 0, 0},
    {"round(-1.25, 1)", -1.3, 0, 0},
    {"round(1250, -2)", 1300, 0, 0},
    {"round(2.5, 0)", 3, 0, 0},
    {"ceil(1.2)", 2, 0, 0},
    {"floor(-1.2)", -2, 0, 0},
    {"pow(2, 10)", 1024, 0, 0},
    // choice and logic
    {"switch(0, 10, 20)", 10, 0, 0},
    {"switch(7, 10, 20)", 20, 0, 0},
    {"switch(-3, 10, 20)", 10, 0, 0},
    {"switch(2.5, 0, 1, 2, 3)", 3, 0, 0},
    {"switch(2.4, 0, 1, 2, 3)", 2, 0, 0},
    {"switch(-0.5, 5, 6)", 5, 0, 0},
    {"AND(1, 2, 3)", 1, 0, 0},
    {"AND(1, 0, 1)", 0, 0, 0},
    {"AND(0)", 0, 0, 0},
    {"OR(0, 0)", 0, 0, 0},
    {"OR(0, 3)", 1, 0, 0},
    // double-point and single-point states
    {"ts2make(0)", 0, _aUNC, 0},
    {"ts2make(1)", 0, 0, 0},
    {"ts2make(2)", 1, 0, 0},
    {"ts2make(3)", 1, _aUNC, 0},
    {"tsof(1)", 0, 0, 0},
    {"tsof(0)", 1, 0, 0},
};

TEST(expr_functions, values_bits_and_numbers) {
  expr_rig rig;
  run_table(rig, pure_rows, sizeof pure_rows / sizeof pure_rows[0]);
}

// Functions that use all their operands join the status bits and keep the latest time: pow(x_old,
// x_bad) is 27 with both bits and time 200. aget answers 1 when one of the asked bits is set, so
// the mask _aBAD + _aOLD matches x_old. A value of 1 with _aUNC, which is what ts2make(3) yields,
// makes both tsof and tson answer 1, and the uncertainty is dropped.
const case_row quality_rows[] = {
    {"switch(x_old, 10, x_bad)", 3, _aOLD | _aBAD, 200},  // index's record, chosen merged in
    {"switch(z_bad, x_old, 5)", 3, _aOLD | _aBAD, 300},
    {"AND(1, 0, x_bad)", 0, 0, 0},                         // nothing after the first zero
    {"AND(x_old, z_bad, x_bad)", 0, _aOLD | _aBAD, 300},
    {"OR(0, x_old, x_bad)", 1, _aOLD, 200},                // the first non-zero alone
    {"OR(z_bad, 0)", 0, _aBAD, 300},
    {"OR(z_bad, x_old)", 1, _aOLD, 200},                   // statuses merged so far dropped
    {"x_old % z_bad", 0, _aOLD, 200},                      // divisor 0 is not merged
    {"x_old % 2", 1, _aOLD, 200},
    {"x_old % x_bad", 0, _aOLD | _aBAD, 200},
    {"round(0, x_bad)", 0, _aBAD, 100},                    // 0 stays 0 with n's status
    {"round(x_old, 0)", 3, _aOLD, 200},
    {"ceil(x_bad)", 3, _aBAD, 100},
    {"pow(x_old, x_bad)", 27, _aOLD | _aBAD, 200},
    {"rgb(x_old, 0, x_bad)", 196611, _aOLD | _aBAD, 200},
    {"bit(x_old, x_bad)", 0, _aOLD | _aBAD, 200},
    {"byte(x_bad, 0)", 3, _aBAD, 100},
    {"word(x_old, 0)", 3, _aOLD, 200},
    {"ibit(1, x_old)", 3, _aOLD, 200},
    {"ibit(z_bad, 1)", 2, _aBAD, 300},
    {"ibyte(x_old, x_bad)", 771, _aOLD | _aBAD, 200},
    {"iword(x_bad, 1)", 65539, _aBAD, 100},
    {"aget(_aBAD, x_bad)", 1, _aBAD, 100},
    {"aget(_aBAD, x_old)", 0, _aOLD, 200},
    {"aget(_aBAD + _aOLD, x_old)", 1, _aOLD, 200},
    {"aget(_aBAD, unc1)", 0, _aUNC, 400},
    {"aset(0, _aOLD, x_old)", 3, 0, 200},
    {"aset(1, _aHAND, x_old)", 3, _aOLD | _aHAND, 200},
    {"aset(z_bad, _aBAD, x_old)", 3, _aOLD, 300},          // the flag's own bad is cleared too
    {"aadd(_aREPL, x_old)", 3, _aOLD | _aREPL, 200},
    {"adel(_aOLD, x_old)", 3, 0, 200},
    {"tsof(unc1)", 1, 0, 400},
    {"tsof(x_old)", 0, _aOLD, 200},
    {"tson(unc1)", 1, 0, 400},
    {"tson(unc0)", 0, 0, 500},
    {"ts2make(x_bad)", 1, _aBAD | _aUNC, 100},
};

TEST(expr_functions, results_carry_the_operands_quality) {
  expr_rig rig;
  // The names have to be defined before a text is parsed, because an unknown name is a parse
  // error.
  add_operands(rig);
  run_table(rig, quality_rows, sizeof quality_rows / sizeof quality_rows[0]);
}

// Each test gets a fresh rig with the named operands and a previous record of 42, _aOLD, 500. No
// operand has the value 42, so a result of 42 shows that the previous record was returned.
class own_state : public ::testing::Test {
protected:
  own_state() {
    add_operands(rig);
    rig.state().previous_value = rec(42, _aOLD, 500);
  }
  // The own record is replaced before the evaluation and stays in the rig afterwards, so a test
  // that needs a certain own value passes it with each call.
  muDS with_own(const muDS& own, const char* text) {
    rig.own.current = own;
    return rig.eval(text);
  }
  expr_rig rig;
};

TEST_F(own_state, self_and_old) {
  // Both functions hand back a whole record, status and time included. old() ignores the own value
  // of 150 and reads the stored previous record.
  const muDS s = with_own(rec(150, _aREPL, 1000), "self()");
  EXPECT_EQ(s.value, 150);
  EXPECT_EQ(s.status, _aREPL);
  EXPECT_EQ(s.time, 1000);
  const muDS o = with_own(rec(150), "old()");
  EXPECT_EQ(o.value, 42);
  EXPECT_EQ(o.status, _aOLD);
  EXPECT_EQ(o.time, 500);
}

TEST_F(own_state, key_is_a_latch_whose_reset_wins) {
  const case_row rows[] = {
      {"key(x_old, 0)", 0, _aOLD, 200},   // reset: R's record, value 0
      {"key(0, x_bad)", 1, _aBAD, 100},   // set: S's record, value 1
      {"key(1, 1)", 0, 0, 0},
      {"key(0, 0)", 42, _aOLD, 500},      // neither: the previous record, its time included
  };
  // The row count is written by hand, so a row added to the table is run only when this number
  // grows with it.
  run_table(rig, rows, 4);
}

// The first argument is the upper limit and the optional second one the lower limit, so -5 passes
// filtr(100) but not filtr(100, 0). Both limits belong to the range: 100 passes filtr(100, 100).
// The value and time stay as they were and only _aBAD is added.
TEST_F(own_state, filtr_marks_out_of_range_values_bad) {
  const struct {
    double own;
    const char* text;
    uint32_t status;
  } rows[] = {
      {150, "filtr(100)", _aBAD},
      {-5, "filtr(100, 0)", _aBAD},
      {-5, "filtr(100)", 0},
      {50, "filtr(100, 0)", 0},
      {100, "filtr(100, 100)", 0},
      {150, "filtr(x_old)", _aBAD},  // the limit's own quality stays out
      {2, "filtr(x_old)", 0},
  };
  for (const auto& r : rows) {
    const muDS v = with_own(rec(r.own, 0, 900), r.text);
    EXPECT_EQ(v.value, r.own) << r.text;
    EXPECT_EQ(v.status, r.status) << r.text;
    EXPECT_EQ(v.time, 900) << r.text;
  }
}

// An evaluation does not store its result as the previous record: after ignor(100) returned 100,
// the next value out of range still gives 42.
TEST_F(own_state, ignor_keeps_the_previous_record_for_out_of_range_values) {
  EXPECT_EQ(with_own(rec(150), "ignor(100)").value, 42);
  EXPECT_EQ(with_own(rec(150), "ignor(100)").time, 500);
  EXPECT_EQ(with_own(rec(100), "ignor(100)").value, 100);
  EXPECT_EQ(with_own(rec(-1), "ignor(100, 0)").value, 42);
  EXPECT_EQ(with_own(rec(0), "ignor(100, 0)").value, 0);
}

// ts2self decodes the own value as ts2make does, so state 2 becomes 1 and the _aUNC it came with
// is gone. ts2not swaps 0 and 1 but leaves an uncertain value as it is.
TEST_F(own_state, own_double_point_functions) {
  const muDS t0 = with_own(rec(0, 0, 10), "ts2self()");
  EXPECT_EQ(t0.value, 0);
  EXPECT_EQ(t0.status, _aUNC);
  const muDS t2 = with_own(rec(2, _aUNC, 10), "ts2self()");
  EXPECT_EQ(t2.value, 1);
  EXPECT_EQ(t2.status, 0u);
  EXPECT_EQ(with_own(rec(1), "ts2not()").value, 0);
  EXPECT_EQ(with_own(rec(0), "ts2not()").value, 1);
  const muDS u = with_own(rec(1, _aUNC, 7), "ts2not()");
  EXPECT_EQ(u.value, 1);
  EXPECT_EQ(u.status, _aUNC);
}

// An own value of 0 selects the first argument and 1 the second; the result is 1 when the selected
// one is non-zero. TU1 takes only the second and answers 1 for an own 0; TU0 takes only the first
// and answers 1 for an own 1.
TEST_F(own_state, tu_follows_a_or_b_by_the_own_value) {
  const struct {
    double own;
    const char* text;
    double value;
  } rows[] = {
      {0, "TU(5, 0)", 1}, {0, "TU(0, 5)", 0}, {1, "TU(5, 0)", 0}, {1, "TU(0, 5)", 1},
      {0, "TU1(0)", 1},   {1, "TU1(0)", 0},   {1, "TU1(3)", 1},   {0, "TU0(0)", 0},
      {0, "TU0(2)", 1},   {1, "TU0(0)", 1},
  };
  for (const auto& r : rows) EXPECT_EQ(with_own(rec(r.own), r.text).value, r.value) << r.text;
  // The chosen branch brings its quality; the other one does not.
  const muDS q = with_own(rec(0, _aOLD, 5), "TU(x_bad, z_bad)");
  // The own 0 selects x_bad, whose 3 becomes 1. The own _aOLD joins its _aBAD, and the time is the
  // later of 5 and 100; z_bad would have brought 300.
  EXPECT_EQ(q.value, 1);
  EXPECT_EQ(q.status, _aOLD | _aBAD);
  EXPECT_EQ(q.time, 100);
}

TEST(expr_functions, normal_mode_tolerates_argument_counts_outside_the_check_ranges) {
  expr_rig rig;
  EXPECT_EQ(rig.value("ibit(1)"), 1);
  EXPECT_EQ(rig.value("switch(1)"), 1);     // no value to choose: the stub record
  EXPECT_EQ(rig.value("switch(1, 2)"), 2);
  EXPECT_EQ(rig.value("ts2(1)"), 1);
  EXPECT_EQ(rig.value("ibyte(1, 0, 0, 0, 2)"), 3);  // byte 4 wraps onto byte 0
  // "ibit(0" and thirty more zeros make 31 arguments, so the next one appended is bit 31.
  std::string many = "ibit(0";
  for (int i = 1; i < 31; ++i) many += ",0";
  EXPECT_EQ(rig.value(many + ",1)"), 2147483648.0);  // 32 arguments: bit 31
  EXPECT_EQ(rig.value(many + ",0,1)"), 1);            // bit 32 lands on bit 0
  rig.own.current = rec(150);
  EXPECT_EQ(rig.value("filtr(100, 0, 7)"), 150);
}

// ---- Check mode ------------------------------------------------------------------------------

TEST(expr_check_mode, stubs_answer_one_and_normal_functions_compute) {
  expr_rig rig(true);
  rig.var("x", rec(5, _aBAD, 9));
  rig.own.current = rec(0);
  // Many arguments are chosen so that the real function would not give 1: bit(5, 1), AND(0) and
  // switch(9, 0, 0) are 0 in normal mode. The status and time of x must not reach the result
  // either.
  const char* stubs[] = {"self()", "old()", "key(0, 0)", "bit(5, 1)", "byte(1, 1)",
                         "word(1, 1)", "iword(0, 0)", "tson(x)", "tsof(x)", "ts2not()",
                         "TU(0, 0)", "TU1(0)", "TU0(0)", "rel(1, x)", "pause(1, x)",
                         "pause1(1, x)", "pause0(1, x)", "dtSet(x, 0)", "switch(9, 0, 0)",
                         "AND(0)", "OR(0)", "filtr(0)", "ignor(0)", "ibit(0, 0)",
                         "ibyte(0, 0)", "ts2(0, 0)", "dtBuild(2024)"};
  for (const char* t : stubs) {
    // Several of these texts hold a pause function, and a flag left set by one would make the next
    // fail.
    rig.state().pause_seen = false;
    const muDS r = rig.eval(t);
    EXPECT_EQ(r.value, 1) << t;
    EXPECT_EQ(r.status, 0u) << t;
    EXPECT_EQ(r.time, 0) << t;
  }
  // These functions compute in check mode too: ts2self() decodes the own 0 to 0, where a stub
  // would answer 1.
  EXPECT_DOUBLE_EQ(rig.value("round(1.25, 1)"), 1.3);
  EXPECT_EQ(rig.value("rgb(255, 128, 1)"), 16744449);
  EXPECT_EQ(rig.value("aget(_aBAD, x)"), 1);
  EXPECT_EQ(rig.value("ts2make(3)"), 1);
  EXPECT_EQ(rig.value("ts2self()"), 0);
  EXPECT_EQ(rig.value("msSec(2)"), 2000);
  EXPECT_EQ(rig.value("7 % 3"), 1);
  // No stub touches the pause tables.
  EXPECT_FALSE(rig.state().pauses_pending());
  EXPECT_TRUE(rig.state().pause_running.empty());
}

// rig.fail gives the code -1 when a text evaluates without an error, so accepted and refused
// counts share one comparison.
struct count_case {
  const char* name;
  int args;
  int code;  // -1: accepted
};

// Every argument is the literal 1: ("ibit", 2) gives "ibit(1, 1)".
std::string call_text(const char* name, int args) {
  std::string t = std::string(name) + "(";
  for (int i = 0; i < args; ++i) t += i == 0 ? "1" : ", 1";
  return t + ")";
}

// The rows sit on both sides of the limits: ibit accepts 32 arguments and refuses 33, dtBuild
// accepts 7 and refuses 8. switch needs at least three, and forty still pass.
const count_case count_cases[] = {
    {"ibit", 1, ecTOO_FEW_PARAMS},   {"ibit", 2, -1},      {"ibit", 32, -1},
    {"ibit", 33, ecTOO_MANY_PARAMS}, {"ibyte", 1, ecTOO_FEW_PARAMS}, {"ibyte", 4, -1},
    {"ibyte", 5, ecTOO_MANY_PARAMS}, {"ts2", 1, ecTOO_FEW_PARAMS},   {"ts2", 2, -1},
    {"ts2", 3, -1},                  {"ts2", 4, ecTOO_MANY_PARAMS},  {"switch", 2, ecTOO_FEW_PARAMS},
    {"switch", 3, -1},               {"switch", 40, -1},   {"AND", 1, -1},
    {"OR", 1, -1},                   {"filtr", 1, -1},     {"filtr", 2, -1},
    {"filtr", 3, ecTOO_MANY_PARAMS}, {"ignor", 3, ecTOO_MANY_PARAMS}, {"dtBuild", 1, -1},
    {"dtBuild", 7, -1},              {"dtBuild", 8, ecTOO_MANY_PARAMS},
};

TEST(expr_check_mode, variable_counts_are_checked_at_evaluation) {
  expr_rig rig(true);
  for (const auto& c : count_cases) {
    // ts2 with three arguments counts as a pause function and sets the flag, so it is cleared for
    // each row.
    rig.state().pause_seen = false;
    // The prefix moves the name to position 4, so a reported position of 0 cannot be the name's
    // real place.
    const std::string text = "2 * " + call_text(c.name, c.args);
    const expr_rig::failure f = rig.fail(text);
    EXPECT_EQ(f.code, c.code) << text;
    if (c.code >= 0) {
      EXPECT_EQ(f.token, c.name) << text;
      EXPECT_EQ(f.pos, 0) << text;  // check bodies report position 0
    }
  }
  // The parser itself still checks fixed counts, at the name's position.
  const expr_rig::failure f = rig.fail("1 + pause(1)");
  EXPECT_EQ(f.code, ecTOO_FEW_PARAMS);
  EXPECT_EQ(f.pos, 4);
}

TEST(expr_check_mode, one_signal_may_hold_one_pause_function) {
  expr_rig rig(true);
  rig.var("x", rec(1));
  const char* const message =
      "<queExpPauseErr>: in the expression, only one pause function is allowed";
  // The signal check clears the flag once per signal and then tries its expressions in order.
  rig.state().pause_seen = false;
  EXPECT_EQ(rig.value("pause(5, x)"), 1);
  // This text holds just one pause function; it fails because the flag is still set from the text
  // before it.
  const expr_rig::failure second = rig.fail("pause0(5, x)");
  EXPECT_EQ(second.code, ecGENERIC);
  EXPECT_EQ(second.message, message);
  EXPECT_EQ(second.token, "pause0");

  rig.state().pause_seen = false;
  EXPECT_EQ(rig.fail("pause(1, x) + rel(1, x)").message, message);

  // ts2 with two arguments is no pause function; with three it is.
  rig.state().pause_seen = false;
  EXPECT_EQ(rig.value("ts2(x, 0) + ts2(0, x)"), 2);
  EXPECT_EQ(rig.value("ts2(x, 0, 3)"), 1);
  // The three-argument ts2 above set the flag, which is what makes this single pause function
  // fail.
  EXPECT_EQ(rig.fail("pause1(1, x)").code, ecGENERIC);
}

}  // namespace
