// The expression language: syntax, precedence, built-in functions and constants, the value
// rules of the operators, definitions, used variables, error codes and texts, and the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "signals/tests/tm_expr_rig.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"

using tm_test::expr_rig;
using tm_test::rec;
using namespace tm_status;

namespace {

// Expression texts are compiled by set_expr and evaluated by eval, either inside an expr_rig or
// with a tm_expr_parser built on a shared prototype. Names are defined on the prototype before a
// text that uses them is compiled, and the compiled text then reads the variables' records anew at
// each evaluation. Tables cover plain values, whole records and errors with their code, position
// and token. The error texts are state of the whole process, so the test that loads other ones
// resets them before and after.
struct value_case {
  const char* text;
  double value;
};

// Precedence and associativity: each row is chosen so that a wrong grouping gives another value.
const value_case precedence_cases[] = {
    {"1+2*3", 7},          {"(1+2)*3", 9},        {"2^3^2", 512},       {"-2^2", -4},
    {"2*-3", -6},          {"10-4-3", 3},         {"8/4/2", 1},         {"2 > 1 + 1", 0},
    {"1 or 1 and 0", 1},   {"1 xor 1 and 0", 1},  {"0 and 1 or 1", 1},  {"1 xor 1 or 1", 1},
    {"9 - 7 % 4", 6},      {"!1*0", 0},           {"!0 + 1", 2},        {"!(0+1)", 0},
    {"-3 % 2", -1},        {"2^-1", 0.5},         {"--2", 2},           {"!!5", 1},
    {"1 < 2 == 1", 1},     {"3 == 3 != 0", 1},    {"2 >= 2", 1},        {"2 <= 1", 0},
    {"1 != 1", 0},         {"3 > 2", 1},          {"3 < 2", 0},         {"2 * 3 ^ 2", 18},
    {"1 - -1", 2},         {"4/2*3", 6},          {"1 + 2 < 4", 1},     {"-(2+1)", -3},
    {".5*2", 1},           {"1e3", 1000},         {"2.5e-1", 0.25},     {"1.", 1},
    {"1E+2", 100},         {" \t1 +\r\n 2 ", 3},  {"((((7))))", 7},     {"1 xor 0", 1},
    {"0 or 0", 0},         {"2 and 3", 1},        {"2 and 0", 0},       {"7 % 3 * 2", 2},
};

// Power groups to the right and binds tighter than the minus sign: 2^3^2 is 2^9 = 512, not 64, and
// -2^2 is -4. "and" comes before "xor", and "xor" before "or": 1 xor 1 or 1 is 0 or 1 = 1, while
// the other grouping would give 1 xor 1 = 0. Comparisons come before equality, so 1 < 2 == 1 is 1
// == 1.
TEST(expr_parser, precedence_table_gives_expected_values) {
  expr_rig rig;
  for (const auto& c : precedence_cases) EXPECT_DOUBLE_EQ(rig.value(c.text), c.value) << c.text;
}

const value_case builtin_cases[] = {
    {"sin(0)", 0},          {"cos(0)", 1},         {"tan(0)", 0},        {"asin(1)", M_PI / 2},
    {"acos(1)", 0},         {"atan(1)", M_PI / 4}, {"sinh(0)", 0},       {"cosh(0)", 1},
    {"tanh(0)", 0},         {"asinh(0)", 0},       {"acosh(1)", 0},      {"atanh(0)", 0},
    {"log2(8)", 3},         {"log10(1000)", 3},    {"log(_e)", 1},       {"ln(1)", 0},
    {"exp(0)", 1},          {"sqrt(16)", 4},       {"sign(-3)", -1},     {"sign(0)", 0},
    {"sign(2)", 1},         {"rint(2.5)", 3},      {"rint(-2.5)", -2},   {"abs(-2)", 2},
    {"if(1, 2, 3)", 2},     {"if(0, 2, 3)", 3},    {"sum(1, 2, 3)", 6},  {"avg(1, 2, 3, 6)", 3},
    {"min(3, 1, 2)", 1},    {"max(3, 1, 2)", 3},   {"_pi", M_PI},        {"_e", M_E},
    {"sin (0)", 0},         {"max(1)", 1},
};

TEST(expr_parser, builtin_functions_and_constants) {
  expr_rig rig;
  // The results are floating-point approximations, so they are compared within an absolute
  // tolerance and not for equality.
  for (const auto& c : builtin_cases) EXPECT_NEAR(rig.value(c.text), c.value, 1e-12) << c.text;
}

TEST(expr_parser, status_constants_and_calct) {
  // _calct is the rig's second argument times 1000 with the fraction cut off: 0.25 gives 250.
  expr_rig rig(false, 0.25);
  const value_case cases[] = {
      {"_aOV", 1},   {"_aUNC", 2},    {"_aCALC", 4},  {"_aUSE", 8},   {"_aHAND", 16},
      {"_aREPL", 32}, {"_aOLD", 64},  {"_aBAD", 128}, {"_aBLOCK", 512}, {"_aBL", 16},
      {"_aSB", 32},  {"_aNT", 64},    {"_aIV", 128},  {"_calct", 250},
  };
  // The status constants are plain numbers. _aBAD evaluates to 128, but the result itself is not
  // marked bad. Some names share a value, such as _aBAD and _aIV.
  for (const auto& c : cases) {
    const muDS r = rig.eval(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.status, 0u) << c.text;
    EXPECT_EQ(r.time, 0) << c.text;
  }
  expr_rig odd(false, 0.0019);  // 1.9 truncated
  EXPECT_EQ(odd.value("_calct"), 1);
}

struct record_case {
  const char* text;
  double value;
  uint32_t status;
  int64_t time;
};

// The operands: x_old = {3, _aOLD, 200}, x_bad = {3, _aBAD, 100}, z_bad = {0, _aBAD, 300},
// one = {1, 0, 50}.
const record_case record_cases[] = {
    {"x_old + 1", 4, _aOLD, 200},      // a constant has time 0 and no status
    {"1 + x_old", 4, _aOLD, 200},
    {"x_old * x_bad", 9, _aOLD | _aBAD, 200},
    {"x_bad - x_old", 0, _aOLD | _aBAD, 200},
    {"x_old / 3", 1, _aOLD, 200},
    {"x_old ^ 2", 9, _aOLD, 200},
    {"x_old > x_bad", 0, _aOLD | _aBAD, 200},
    {"x_old == x_bad", 1, _aOLD | _aBAD, 200},
    {"one or z_bad", 1, 0, 50},        // the left record alone
    {"z_bad or x_old", 1, _aOLD, 200}, // the right record alone
    {"z_bad or 0", 0, _aBAD, 300},
    {"one and z_bad", 0, _aBAD, 300},
    {"one xor z_bad", 1, _aBAD, 300},
    {"-x_old", -3, _aOLD, 200},
    {"!x_old", 0, _aOLD, 200},
    {"!z_bad", 1, _aBAD, 300},
    {"!0.5", 0, 0, 0},
    {"!0", 1, 0, 0},
    {"$x_bad", 0, _aBAD, 100},         // bad and non-zero: 0
    {"$z_bad", 0, _aBAD, 300},
    {"$x_old", 3, _aOLD, 200},         // not topical is not bad
    {"sqrt(x_old * 3)", 3, _aOLD, 200},
    {"min(x_old, x_bad)", 3, _aOLD, 200},  // equal values: the first record
    {"min(x_bad, x_old)", 3, _aBAD, 100},
    {"max(one, x_bad)", 3, _aBAD, 100},    // the whole record, no merge
    {"sum(x_old, x_bad)", 6, _aOLD | _aBAD, 200},
    {"avg(x_old, one)", 2, _aOLD, 200},
    {"if(z_bad, 1, x_old)", 3, _aOLD | _aBAD, 300},
    {"if(one, x_bad, x_old)", 3, _aBAD, 100},
};

// Arithmetic and comparisons join the status bits of both sides and keep the later time:
// avg(x_old, one) is (3 + 1) / 2 = 2 with _aOLD and time 200. "or" returns 1 with the quality of
// the one side that decided it, so one or z_bad keeps time 50 and no status. "if" merges the
// condition with the chosen branch: z_bad leads to x_old, which gives 3 with both bits and time
// 300.
TEST(expr_parser, operators_carry_status_and_time) {
  expr_rig rig;
  rig.var("x_old", rec(3, _aOLD, 200));
  rig.var("x_bad", rec(3, _aBAD, 100));
  rig.var("z_bad", rec(0, _aBAD, 300));
  rig.var("one", rec(1, 0, 50));
  for (const auto& c : record_cases) {
    const muDS r = rig.eval(c.text);
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.time, c.time) << c.text;
  }
}

// A colon inside a name belongs to it, so sub:ts1 is one variable; a comma ends the name even
// without a blank.
TEST(expr_parser, names_may_hold_colons_and_digits) {
  expr_rig rig;
  rig.var("sub:ts1", rec(2));
  rig.var("a_b2", rec(3));
  EXPECT_EQ(rig.value("sub:ts1 * a_b2"), 6);
  EXPECT_EQ(rig.value("max(sub:ts1,a_b2)"), 3);
}

TEST(expr_parser, variables_follow_their_records) {
  expr_rig rig;
  // rig.var returns the record that the compiled text reads, so changing it through this reference
  // shows at the next eval without another set_expr.
  muDS& x = rig.var("x", rec(1));
  tm_expr_parser p(*rig.proto);
  p.set_expr("x * 10");
  EXPECT_EQ(p.eval().value, 10);
  x.value = 4;
  x.status = _aBAD;
  const muDS r = p.eval();
  EXPECT_EQ(r.value, 40);
  EXPECT_EQ(r.status, _aBAD);
}

TEST(expr_parser, assignment_writes_the_whole_record) {
  expr_rig rig;
  rig.var("x", rec(2, _aOLD, 70));
  muDS& y = rig.var("y", rec(0));
  muDS& z = rig.var("z", rec(0));
  // The constant adds no status and has time 0, so y receives the _aOLD and time 70 of x along
  // with the value 3.
  const muDS r = rig.eval("y = x + 1");
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(y.value, 3);
  EXPECT_EQ(y.status, _aOLD);
  EXPECT_EQ(y.time, 70);
  // Assignment groups to the right and yields the assigned record, so y is written first and z
  // gets its result.
  EXPECT_EQ(rig.value("z = y = 5"), 5);
  EXPECT_EQ(z.value, 5);
  EXPECT_EQ(y.value, 5);
  // The left side is evaluated first, so the second y already reads 2 and the sum is 4.
  EXPECT_EQ(rig.value("(y = 2) + y"), 4);
}

TEST(expr_parser, prototype_definitions_are_shared_by_its_parsers) {
  expr_rig rig;
  tm_expr_parser first(*rig.proto);
  // A failed compile does not use up the parser: the same object takes a new text below, once the
  // name exists.
  EXPECT_THROW(first.set_expr("late + 1"), tm_expr_error);
  rig.var("late", rec(5));
  tm_expr_parser second(*rig.proto);
  second.set_expr("late + 1");
  // first was made before "late" was defined and still finds it, because names are looked up in
  // the prototype at compile time.
  first.set_expr("late * 2");
  EXPECT_EQ(second.eval().value, 6);
  EXPECT_EQ(first.eval().value, 10);
}

TEST(expr_parser, used_variables_are_listed_in_name_order) {
  expr_rig rig;
  for (const char* n : {"a", "b", "c", "d"}) rig.var(n, rec(1));
  tm_expr_parser p(*rig.proto);
  p.set_expr("b + a * a + sin(c) + _aBAD + self()");
  // Each variable appears once, though a is used twice; constants and functions are left out.
  EXPECT_EQ(p.used_vars(), (std::vector<std::string>{"a", "b", "c"}));
  // An assignment's target counts as a used variable too.
  EXPECT_EQ(rig.proto->used_variables("d = c or b"), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(rig.proto->used_variables("1 + 2").empty());
  EXPECT_THROW(rig.proto->used_variables("1 +"), tm_expr_error);
}

TEST(expr_parser, functions_and_variables_may_share_a_name) {
  // A signal may be called like a function of the program: "(" decides which one is meant.
  expr_rig rig;
  rig.var("key", rec(7));
  EXPECT_EQ(rig.value("key + 1"), 8);
  // With both inputs 0, key returns the previous record, so 3 shows that the function was called;
  // the variable of that name holds 7.
  rig.state().previous_value = rec(3);
  EXPECT_EQ(rig.value("key(0, 0)"), 3);
}

struct define_case {
  const char* name;
  int code;
};

// A name must not start with a digit, be empty, or hold a blank or an operator character. Operator
// words and built-in constants are taken already and give ecNAME_CONFLICT, not ecINVALID_NAME.
TEST(expr_parser, definitions_refuse_bad_names) {
  expr_rig rig;
  muDS slot;
  const define_case cases[] = {
      {"1abc", ecINVALID_NAME}, {"a b", ecINVALID_NAME}, {"", ecINVALID_NAME},
      {"a-b", ecINVALID_NAME},  {"or", ecNAME_CONFLICT}, {"and", ecNAME_CONFLICT},
      {"_aBAD", ecNAME_CONFLICT}, {"_pi", ecNAME_CONFLICT},
  };
  for (const auto& c : cases) {
    try {
      rig.proto->define_var(c.name, &slot);
      // Reached only when define_var did not throw; without it an accepted bad name would pass
      // unnoticed.
      ADD_FAILURE() << c.name << " accepted";
    } catch (const tm_expr_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.token(), c.name);
    }
  }
  try {
    // The name is valid here, so the refusal comes from the null record alone.
    rig.proto->define_var("fine", nullptr);
    ADD_FAILURE() << "null record accepted";
  } catch (const tm_expr_error& e) {
    EXPECT_EQ(e.code(), ecINVALID_VAR_PTR);
  }
  rig.var("x", rec(1));
  try {
    // Variables and constants share one set of names, so a constant may not take over the name of
    // an existing variable.
    rig.proto->define_const("x", 2);
    ADD_FAILURE() << "constant over a variable accepted";
  } catch (const tm_expr_error& e) {
    EXPECT_EQ(e.code(), ecNAME_CONFLICT);
  }
}

// pos counts characters from 0. token is the piece of text that was refused, and it is empty when
// the text ended too early or was blank.
struct error_case {
  const char* text;
  int code;
  int pos;
  const char* token;
};

// The variables x and y exist.
const error_case error_cases[] = {
    {"", ecEMPTY_EXPRESSION, 0, ""},
    {" \t ", ecEMPTY_EXPRESSION, 0, ""},
    {"1+", ecUNEXPECTED_EOF, 2, ""},
    {"1 and", ecUNEXPECTED_EOF, 5, ""},
    {"1 2", ecUNEXPECTED_VAL, 2, "2"},
    {"x 2.5e1", ecUNEXPECTED_VAL, 2, "2.5e1"},
    {"x _aBAD", ecUNEXPECTED_VAL, 2, "_aBAD"},
    {"x y", ecUNEXPECTED_VAR, 2, "y"},
    {"1 sin(2)", ecUNEXPECTED_FUN, 2, "sin"},
    {"(1", ecMISSING_PARENS, 2, ""},
    {"sin(1", ecMISSING_PARENS, 5, ""},
    {"1)", ecUNEXPECTED_PARENS, 1, ")"},
    {"()", ecUNEXPECTED_PARENS, 1, ")"},
    {"x(1)", ecUNEXPECTED_PARENS, 1, "("},
    {"sum(1,)", ecUNEXPECTED_PARENS, 6, ")"},
    {"1,2", ecUNEXPECTED_ARG_SEP, 1, ","},
    {"(1,2)", ecUNEXPECTED_ARG_SEP, 2, ","},
    {"sum(,1)", ecUNEXPECTED_ARG_SEP, 4, ","},
    {"sin(1,2)", ecTOO_MANY_PARAMS, 0, "sin"},
    {"1 + pow(1)", ecTOO_FEW_PARAMS, 4, "pow"},
    {"sum()", ecTOO_FEW_PARAMS, 0, "sum"},
    {"self(1)", ecTOO_MANY_PARAMS, 0, "self"},
    {"unknown+1", ecUNASSIGNABLE_TOKEN, 0, "unknown"},
    {"x + :rel", ecUNASSIGNABLE_TOKEN, 4, ":rel"},
    {"x :rel", ecUNASSIGNABLE_TOKEN, 2, ":rel"},
    {"sin", ecUNASSIGNABLE_TOKEN, 0, "sin"},
    {"1 # 2", ecUNASSIGNABLE_TOKEN, 2, "#"},
    {"1 && 2", ecUNASSIGNABLE_TOKEN, 2, "&"},
    {"*2", ecUNEXPECTED_OPERATOR, 0, "*"},
    {"1 + <= 2", ecUNEXPECTED_OPERATOR, 4, "<="},
    {"and 1", ecUNEXPECTED_OPERATOR, 0, "and"},
    {"1 !2", ecUNEXPECTED_OPERATOR, 2, "!"},
    {"1 $ 2", ecUNEXPECTED_OPERATOR, 2, "$"},
    {"+1", ecUNEXPECTED_OPERATOR, 0, "+"},
    {"1 = 2", ecUNEXPECTED_OPERATOR, 2, "="},
    {"x + 1 = 2", ecUNEXPECTED_OPERATOR, 6, "="},
    {"\"abc", ecUNTERMINATED_STRING, 0, "\"abc"},
    {"1 + \"a\"", ecUNEXPECTED_STR, 4, "\"a\""},
};

// When the text ends too early the position is its length: "1+" fails at 2. Wrong argument counts
// point at the function's name, so "1 + pow(1)" reports 4. There is no unary plus, and "&&" is
// refused at its first character. An assignment without a variable directly on its left is
// reported at the "=", as in "x + 1 = 2" at 6.
TEST(expr_parser, errors_carry_code_position_and_token) {
  expr_rig rig;
  // Both variables must exist, or "x y" would already fail at position 0 as an unknown name.
  rig.var("x", rec(1));
  rig.var("y", rec(1));
  for (const auto& c : error_cases) {
    const expr_rig::failure f = rig.fail(c.text);
    EXPECT_EQ(f.code, c.code) << c.text;
    EXPECT_EQ(f.pos, c.pos) << c.text;
    EXPECT_EQ(f.token, c.token) << c.text;
  }
}

TEST(expr_parser, error_keeps_the_expression_text) {
  expr_rig rig;
  tm_expr_parser p(*rig.proto);
  try {
    p.set_expr("1 +* 2");
    ADD_FAILURE();
  } catch (const tm_expr_error& e) {
    // The error holds the full text apart from the message. Position 3 is the "*", counted from 0.
    EXPECT_EQ(e.expr(), "1 +* 2");
    EXPECT_STREQ(e.what(), "Unexpected operator \"*\" at position 3");
  }
  // A parser whose text failed has no expression.
  EXPECT_THROW(p.eval(), tm_expr_error);
}

TEST(expr_parser, error_texts_come_from_the_server_text_table_once) {
  tm_test::temp_dir dir;
  const std::string file = dir.file("svr_RU.cfg");
  ASSERT_EQ(xqKIT::xq_file_write_str(
                file, "ecUNEXPECTED_EOF=Неожиданный конец выражения в позиции $POS$\necGENERIC=\n",
                false),
            1);
  // The texts are installed once per process, and an earlier test may have done so already. The
  // reset has to come before the rig is built, or the loaded table would not be used.
  reset_parser_error_texts_for_test();
  ASSERT_EQ(xqKIT::xq_svr_locstr().load("RU", file), 1);
  expr_rig rig;  // the first prototype of the process installs the texts
  // $POS$ is replaced by the error position, here the length of "1 -".
  EXPECT_EQ(rig.fail("1 -").message, "Неожиданный конец выражения в позиции 3");
  // Codes without a text keep the engine's own message.
  EXPECT_EQ(rig.fail("1 2").message, "Unexpected value \"2\" at position 2");
  EXPECT_EQ(std::string(tm_expr_code_name(ecGENERIC)), "ecGENERIC");
  EXPECT_EQ(std::string(tm_expr_code_name(ecINTERNAL_ERROR)), "ecINTERNAL_ERROR");

  // A second call in the process changes nothing, even with other texts loaded.
  ASSERT_EQ(xqKIT::xq_file_write_str(file, "ecUNEXPECTED_EOF=other\n", false), 1);
  // The table now holds the other text, but the installed messages were taken from it earlier and
  // stay.
  ASSERT_EQ(xqKIT::xq_svr_locstr().load("RU", file), 1);
  set_parser_error_texts();
  EXPECT_EQ(rig.fail("1 -").message, "Неожиданный конец выражения в позиции 3");

  // The installed texts outlive the test, so they are dropped here for the tests that follow. The
  // rig stays the same, and its next failure shows the engine's own message again.
  reset_parser_error_texts_for_test();
  xqKIT::xq_svr_locstr().load("RU", dir.file("missing.cfg"));
  EXPECT_EQ(rig.fail("1 -").message, "Unexpected end of the expression at position 3");
}

TEST(expr_parser, bounds_refuse_overlong_and_overdeep_texts) {
  expr_rig rig;
  // Exactly tm_expr_max_depth nested brackets are accepted; the extra pair below goes one level
  // too deep.
  std::string deep(tm_expr_max_depth, '(');
  deep += "1";
  deep += std::string(tm_expr_max_depth, ')');
  EXPECT_EQ(rig.value(deep), 1);
  EXPECT_EQ(rig.fail("(" + deep + ")").code, ecGENERIC);

  std::string longest = "1";
  while (longest.size() + 2 <= tm_expr_max_length) longest += "+1";
  // Each "+1" adds two characters, so a text of n characters holds (n + 1) / 2 ones: "1+1+1" has 5
  // characters and gives 3. The text stops at or just under the limit, so two more characters
  // exceed it.
  EXPECT_EQ(rig.value(longest), static_cast<double>((longest.size() + 1) / 2));
  EXPECT_EQ(rig.fail(longest + "+1").code, ecGENERIC);
}

TEST(expr_parser, long_right_associative_chain_is_handled_without_recursion) {
  expr_rig rig;
  std::string chain = "1";
  // The chain groups to the right, so no "^" can be computed before the last operand is read and
  // all 20000 have to wait. The text is 40001 characters long and must stay within
  // tm_expr_max_length.
  for (int i = 0; i < 20000; ++i) chain += "^1";
  EXPECT_EQ(rig.value(chain), 1);
  std::string prefixes(30000, '!');
  EXPECT_EQ(rig.value(prefixes + "0"), 0);  // an even number of "not"
}

TEST(expr_parser, number_out_of_range_gives_infinity_or_zero) {
  expr_rig rig;
  // A literal too large for a double is no parse error: it becomes infinity, and one too small
  // becomes 0.
  EXPECT_TRUE(std::isinf(rig.value("1e999")));
  EXPECT_EQ(rig.value("1e-999"), 0);
}

TEST(expr_parser, list_evaluates_its_parsers_in_order) {
  expr_rig rig;
  tm_expr_list list;
  for (const char* t : {"1 + 1", "self() * 3"}) {
    auto* p = new tm_expr_parser(*rig.proto);
    p->set_expr(t);
    list.add(p);
  }
  // The texts are compiled already; self() reads the own record when it is evaluated, so the
  // second parser gives 5 * 3 = 15.
  rig.own.current = rec(5);
  // Reading through the base class shows that count and eval by index reach the parsers in the
  // order they were added.
  tm_parser_list& base = list;
  ASSERT_EQ(base.count(), 2u);
  EXPECT_EQ(base.eval(0).value, 2);
  EXPECT_EQ(base.eval(1).value, 15);
}

// A compile that hands its names over names each once, in name order, each with the signal of
// the buffer's index it stands for; a variable of its own has none. A name met twice reads the
// same record both times.
TEST(expr_parser, handed_over_names_come_with_the_signals_they_stand_for) {
  tm_sig a, b, unbound;
  a.ident = "a";
  b.ident = "b";
  unbound.ident = "u";  // in the index, never defined as a variable
  tm_sig_index index;
  ASSERT_TRUE(index.insert(&a));
  ASSERT_TRUE(index.insert(&b));
  ASSERT_TRUE(index.insert(&unbound));
  // The engine is given a pointer to the index, so the index is declared first and outlives it.
  // The signals had their idents set before they were inserted.
  tm_expr_engine engine(&index);
  tm_expr_prototype& proto = define_expr_functions(engine, false, 0.1);
  proto.define_signal_var(a);
  proto.define_signal_var(b);
  // The prototype is given the address of x, so x must live as long as parsers evaluate texts that
  // use it.
  muDS x = rec(5);
  proto.define_var("x", &x);
  a.current.value = 2;
  b.current.value = 3;

  tm_expr_parser p(proto);
  // Both lists start with an unrelated entry, so the checks show that the compile replaces their
  // content and does not append to it.
  std::vector<std::string> names{"stale"};
  std::vector<tm_sig*> sigs{&unbound};
  p.set_expr("b + a * a + x + b", names, sigs);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "x"}));
  // The two lists run in parallel: sigs[i] belongs to names[i]. x was defined with define_var and
  // not from a signal, so its place holds null.
  EXPECT_EQ(sigs, (std::vector<tm_sig*>{&a, &b, nullptr}));
  // The names went to the caller's list, and the parser keeps none of its own.
  EXPECT_TRUE(p.used_vars().empty());
  EXPECT_EQ(p.eval().value, 3 + 2 * 2 + 5 + 3);
  // Both uses of b read this record, so the sum grows by 14, from 15 to 29.
  b.current.value = 10;
  EXPECT_EQ(p.eval().value, 10 + 2 * 2 + 5 + 10);

  // A refused text leaves no names; a signal never defined stays unknown.
  EXPECT_THROW(p.set_expr("a + u", names, sigs), tm_expr_error);
  // The lists still held a, b and x from the compile before, so being empty shows that a failed
  // compile clears them.
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(sigs.empty());
  // The pointer starts out non-null, so the null below shows that a failed lookup overwrites it.
  tm_sig* found = &unbound;
  EXPECT_EQ(proto.find_var("u", found), nullptr);
  EXPECT_EQ(found, nullptr);
  // The variable's record is the signal's own current record and not a copy, which is why changing
  // b.current above reached the parser.
  EXPECT_EQ(proto.find_var("a", found), &a.current);
  EXPECT_EQ(found, &a);
}

}  // namespace
