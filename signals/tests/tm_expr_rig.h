// Test rig of the expression engine: one engine (state and prototype) as a buffer would own it,
// an evaluated signal, named variables with records the tests set, and a clock the tests move.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "signals/tm_expr_state.h"
#include "testkit/test_env.h"
#include "foundation/xq_time.h"

namespace tm_test {

inline muDS rec(double v, uint32_t status = 0, int64_t time = 0) {
  muDS r;
  r.value = v;
  r.status = status;
  r.time = time;
  return r;
}

// The expression tests' clock: standing still until the test moves it, the tick following the
// wall clock.
class expr_clock : public test_clock {
public:
  explicit expr_clock(int64_t ms) : test_clock(ms) { set_tick_follows_wall(true); }
};

class expr_rig {
public:
  explicit expr_rig(bool check_mode = false, double calct = 0.1) {
    proto = &define_expr_functions(engine, check_mode, calct);
    own.ident = "own";
    state().set_current_signal(&own);
  }

  tm_expr_state& state() { return engine.state(); }

  // Defines (or sets) a variable of the prototype.
  muDS& var(const std::string& name, const muDS& r) {
    muDS& slot = vars_[name];
    slot = r;
    proto->define_var(name, &slot);
    return slot;
  }

  // Parses and evaluates once.
  muDS eval(const std::string& text) {
    tm_expr_parser p(*proto);
    p.set_expr(text);
    return p.eval();
  }
  double value(const std::string& text) { return eval(text).value; }

  // The error a text raises when parsed and evaluated; code -1 when it raises none.
  struct failure {
    int code = -1;
    int pos = -1;
    std::string token;
    std::string message;
  };
  failure fail(const std::string& text) {
    failure f;
    try {
      eval(text);
    } catch (const tm_expr_error& e) {
      f.code = e.code();
      f.pos = e.pos();
      f.token = e.token();
      f.message = e.what();
    }
    return f;
  }

  tm_expr_engine engine;
  tm_expr_prototype* proto;
  tm_sig own;

private:
  std::map<std::string, muDS> vars_;  // nodes stay put: the prototype holds their addresses
};

}  // namespace tm_test
