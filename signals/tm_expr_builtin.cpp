// The parser's built-in functions and constants, on records.
//
// One-argument functions keep the argument's status and time and replace its value; "min" and
// "max" answer the whole record of the first smallest (largest) argument; "sum" and "avg" merge
// every argument; "if" answers the chosen branch merged with the condition. All are pure, so the
// compiler may compute them on constant arguments.
#include <cmath>

#include "signals/tm_expr_parser.h"
#include "signals/tm_expr_value.h"

namespace {

// Wraps plain math functions and small record functions as bodies the parser can call, then
// registers them by name with their argument counts. Each body reads its arguments from the call
// record and returns a new record, so no state is shared between calls. The math function is a
// template argument here, so every instantiation is an ordinary function whose address fits the
// registration table.
template <double (*F)(double)>
muDS unary(const tm_expr_call& c) {
  muDS r = c.args[0];
  r.value = F(r.value);
  return r;
}

double f_sin(double x) { return std::sin(x); }
double f_cos(double x) { return std::cos(x); }
double f_tan(double x) { return std::tan(x); }
double f_asin(double x) { return std::asin(x); }
double f_acos(double x) { return std::acos(x); }
double f_atan(double x) { return std::atan(x); }
double f_sinh(double x) { return std::sinh(x); }
double f_cosh(double x) { return std::cosh(x); }
double f_tanh(double x) { return std::tanh(x); }
double f_asinh(double x) { return std::asinh(x); }
double f_acosh(double x) { return std::acosh(x); }
double f_atanh(double x) { return std::atanh(x); }
double f_log2(double x) { return std::log2(x); }
double f_log10(double x) { return std::log10(x); }
// Natural logarithm. No error is raised outside the domain: ln of 0 gives minus infinity and sqrt
// of -1 gives NaN, carried on as the record's value.
double f_ln(double x) { return std::log(x); }
double f_exp(double x) { return std::exp(x); }
double f_sqrt(double x) { return std::sqrt(x); }
double f_sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }
// Halves round upwards, not away from zero: 2.5 gives 3, but -2.5 gives floor(-2.0) = -2.
double f_rint(double x) { return std::floor(x + 0.5); }
double f_abs(double x) { return std::fabs(x); }

muDS f_if(const tm_expr_call& c) {
  // Any non-zero condition picks the first branch, NaN included, because NaN != 0.0 is true.
  muDS r = c.args[0].value != 0.0 ? c.args[1] : c.args[2];
  tm_expr::merge(r, c.args[0]);
  return r;
}

muDS f_sum(const tm_expr_call& c) {
  muDS r;
  for (int i = 0; i < c.argc; ++i) {
    tm_expr::merge(r, c.args[i]);
    r.value += c.args[i].value;
  }
  return r;
}

muDS f_avg(const tm_expr_call& c) {
  muDS r = f_sum(c);
  // For 1, 2 and 6 the sum 9 is divided by an argc of 3, giving 3.
  r.value /= c.argc;
  return r;
}

// Needs at least one argument, as args[0] is the starting candidate. The strict comparison keeps
// the earliest of equals: 3, 1, 1 answers the record at index 1.
muDS f_min(const tm_expr_call& c) {
  int best = 0;
  for (int i = 1; i < c.argc; ++i)
    if (c.args[i].value < c.args[best].value) best = i;
  return c.args[best];
}

muDS f_max(const tm_expr_call& c) {
  int best = 0;
  for (int i = 1; i < c.argc; ++i)
    if (c.args[i].value > c.args[best].value) best = i;
  return c.args[best];
}

}  // namespace

void define_builtin_functions(tm_expr_prototype& p) {
  struct row {
    const char* name;
    tm_expr_body body;
  };
  // Both "log" and "ln" are the natural logarithm; base 10 has to be written "log10".
  static const row one_arg[] = {
      {"sin", unary<f_sin>},     {"cos", unary<f_cos>},     {"tan", unary<f_tan>},
      {"asin", unary<f_asin>},   {"acos", unary<f_acos>},   {"atan", unary<f_atan>},
      {"sinh", unary<f_sinh>},   {"cosh", unary<f_cosh>},   {"tanh", unary<f_tanh>},
      {"asinh", unary<f_asinh>}, {"acosh", unary<f_acosh>}, {"atanh", unary<f_atanh>},
      {"log2", unary<f_log2>},   {"log10", unary<f_log10>}, {"log", unary<f_ln>},
      {"ln", unary<f_ln>},       {"exp", unary<f_exp>},     {"sqrt", unary<f_sqrt>},
      {"sign", unary<f_sign>},   {"rint", unary<f_rint>},   {"abs", unary<f_abs>},
  };
  for (const row& r : one_arg) p.define_fun(r.name, 1, r.body, true);
  p.define_fun("if", 3, f_if, true);
  // The count -1 goes with the bodies that loop over argc.
  p.define_fun("sum", -1, f_sum, true);
  p.define_fun("avg", -1, f_avg, true);
  p.define_fun("min", -1, f_min, true);
  p.define_fun("max", -1, f_max, true);
  p.define_const("_pi", 3.141592653589793238462643);
  p.define_const("_e", 2.718281828459045235360287);
}
