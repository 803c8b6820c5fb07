// The program's own expression functions and the per-buffer expression engine.
//
// A signal buffer owns one tm_expr_engine: the evaluation state of its expressions and its
// prototype parser, which define_expr_functions creates at the buffer's first configuration load
// with every function, operator and constant of the language, in normal or check mode. Every
// parser of the buffer is made from that prototype (tm_expr_parser.h) and reaches the buffer's
// state through it.
//
// Check mode (a configuration only being tested): the functions that read or change the state of
// the evaluated signal, and a few more, are stubs answering {1, status 0, time 0}; functions with
// a variable number of arguments check it (ecTOO_FEW_PARAMS / ecTOO_MANY_PARAMS with the
// function's name as token and position 0); and the expressions of one signal may hold only one
// pause function (a second raises ecGENERIC with the message "queExpPauseErr").
//
// Threads: define_expr_functions runs on the loading thread under the configuration lock; the
// bodies run during one evaluation of their buffer (tm_expr_state.h) and read the clock through
// the process clock seam (xq_clock_use).
#pragma once

#include <vector>

#include "signals/tm_expr_parser.h"
#include "signals/tm_expr_state.h"

// How a function behaves in check mode.
enum class tm_expr_check {
  normal,  // its normal body
  stub,    // the stub record
  count,   // the stub record after the argument count was checked against lo..hi
  pause,   // the stub record after the single-pause check
  ts2,     // count check, and with three arguments the single-pause check
};

// One row of the program's function table.
struct tm_expr_fun_row {
  const char* name;
  int argc;            // -1: any number
  tm_expr_body body;   // the normal body
  tm_expr_check check;
  int lo, hi;          // the check-mode range of a variable count
};

// The value, status and bit functions (tm_expr_functions.cpp) and the time and pause functions
// (tm_expr_time.cpp).
const std::vector<tm_expr_fun_row>& tm_expr_value_functions();
const std::vector<tm_expr_fun_row>& tm_expr_time_functions();

// The check-mode single-pause rule: a second pause function among the expressions of one
// signal raises the error, the first one sets state.pause_seen.
void check_single_pause(tm_expr_state& state, const tm_expr_fun& fun);

class tm_expr_engine {
public:
  // signals: the buffer's signals, whose current records the prototype finds as variables
  // without a table entry of their own (see tm_expr_prototype::set_signals); null: none.
  explicit tm_expr_engine(const tm_sig_index* signals = nullptr) : signals_(signals) {}
  ~tm_expr_engine();
  tm_expr_engine(const tm_expr_engine&) = delete;
  tm_expr_engine& operator=(const tm_expr_engine&) = delete;

  tm_expr_state& state() { return state_; }
  // Null until define_expr_functions made it.
  tm_expr_prototype* prototype() const { return prototype_; }

private:
  friend tm_expr_prototype& define_expr_functions(tm_expr_engine& engine, bool check_mode,
                                                  double calct);
  tm_expr_state state_;
  const tm_sig_index* signals_;
  tm_expr_prototype* prototype_ = nullptr;  // owned; refers to state_
};

// When the engine has no prototype yet: installs the localised parser error texts (once per
// process), creates the prototype in the given mode and defines the prefix operators "!" and
// "$", the binary "%", every function of the two tables with the bodies of the mode, the
// constant "_calct" (calct, the cycle period attribute, times 1000 truncated) and the status
// names "_aOV" ... "_aIV". An engine that has a prototype keeps it and its mode. Answers the
// prototype. Definition errors cannot occur for the fixed tables; tm_expr_error would escape.
tm_expr_prototype& define_expr_functions(tm_expr_engine& engine, bool check_mode, double calct);
