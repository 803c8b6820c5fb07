// The expression parser: its language, the prototype that holds the definitions, and the
// compiled parsers of single expressions.
//
// Language: numbers ("12", "1.5", ".5", "2e-3"), names of the characters A-Z a-z 0-9 "_" ":"
// (not starting with a digit) that stand for variables, constants or - followed by "(" -
// functions; parentheses; "," between arguments; prefix "-", "!" and "$" (precedence 5); the
// binary operators "or" "xor" (1), "and" (2), "<=" ">=" "!=" "==" "<" ">" (3), "+" "-" (4),
// "*" "/" "%" (5), "^" (6, right-associative), and "=" (assignment to a variable, lowest,
// right-associative). Every operand and result is a muDS record (tm_expr_value.h).
//
// A tm_expr_prototype holds the tables of functions, constants and variables; every parser made
// from it shares them. A parser compiles its text once (set_expr) into a list of instructions
// that hold direct pointers to the prototype's functions and the variables' records, so
// evaluation touches no table. The prototype must outlive the evaluations of its parsers (its
// parsers may be destroyed after it). Definitions are made while a configuration loads; a parser
// is evaluated by one thread at a time (its buffer's calculation lock), and parsers of different
// buffers run independently.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "signals/tm_expr_error.h"
#include "signals/tm_expr_state.h"
#include "signals/tm_expr_vars.h"
#include "signals/tm_sig_index.h"
#include "signals/tm_sig.h"
#include "foundation/xq_ptr.h"

struct tm_expr_fun;

// What a function body receives: the state of its buffer, its arguments, and its definition.
struct tm_expr_call {
  tm_expr_state& state;
  const muDS* args;
  int argc;
  const tm_expr_fun& fun;
};
// A function body. Throws tm_expr_error only in check mode (argument counts, second pause).
using tm_expr_body = muDS (*)(const tm_expr_call& call);

struct tm_expr_fun {
  std::string name;
  int argc = 0;             // the fixed number of arguments; -1 = any number, at least 1
  tm_expr_body body = nullptr;
  bool fold = false;        // may be computed at compile time when every argument is a constant
  int min_args = 0;         // the range check-mode bodies enforce (variable-count functions)
  int max_args = 0;
};

// The bounds that keep a hostile text from exhausting memory or time.
constexpr size_t tm_expr_max_length = 65536;  // characters of one expression
constexpr int tm_expr_max_depth = 256;         // nesting of parentheses and function calls

class tm_expr_prototype {
public:
  // The built-in functions and constants are defined at once; the program's own come from
  // define_expr_functions (tm_expr_functions.h).
  tm_expr_prototype(tm_expr_state& state, bool check_mode);
  tm_expr_prototype(const tm_expr_prototype&) = delete;
  tm_expr_prototype& operator=(const tm_expr_prototype&) = delete;

  // Definitions. A name must consist of name characters and not start with a digit
  // (ecINVALID_NAME); "and", "or" and "xor" are operators (ecNAME_CONFLICT). A function and a
  // variable may share a name (a "(" after it means the function). Redefining a function
  // changes it for every parser; re-binding a variable reaches only parsers compiled later.
  // argc -1: any number of arguments (the parser requires at least one). Null body:
  // ecINVALID_FUN_PTR.
  void define_fun(const std::string& name, int argc, tm_expr_body body, bool fold,
                  int min_args = 0, int max_args = 0);
  // A constant's record is {value, status 0, time 0}. A variable of that name: ecNAME_CONFLICT.
  void define_const(const std::string& name, double value);
  // A variable bound to a record that stays where it is (a signal's current record); null:
  // ecINVALID_VAR_PTR; a constant of that name: ecNAME_CONFLICT.
  void define_var(const std::string& name, muDS* record);
  // define_var(sig.ident, &sig.current) for a signal already entered in the index given to
  // set_signals: the index need not be searched again to learn that it holds the signal.
  void define_signal_var(tm_sig& sig);
  // The signals of the prototype's buffer (not owned; they outlive the prototype's use). A
  // variable defined as one of these signals' identifier bound to that signal's current record
  // needs no entry of its own: find_var finds it in the index. Every signal of a large
  // configuration is such a variable, and the index already holds it.
  void set_signals(const tm_sig_index* signals) { signals_ = signals; }

  const tm_expr_fun* find_fun(const std::string& name) const;
  const muDS* find_const(const std::string& name) const;
  muDS* find_var(const std::string& name) const;
  // The same; sig receives the signal when the name was found as one of the signals given to
  // set_signals (null otherwise, also for a variable with an entry of its own).
  muDS* find_var(const std::string& name, tm_sig*& sig) const;
  const tm_sig_index* signals() const { return signals_; }
  // Variables with an entry of their own (the buffer's signals need none), and the heap of their
  // table.
  size_t var_count() const { return vars_.size(); }
  size_t var_heap_bytes() const { return vars_.heap_bytes(); }

  // Compiles the text without evaluating it and answers the names of the variables it uses, in
  // name order. Throws tm_expr_error as set_expr does.
  std::vector<std::string> used_variables(const std::string& text) const;

  tm_expr_state& state() const { return state_; }
  bool check_mode() const { return check_mode_; }

private:
  void check_name(const std::string& name) const;

  tm_expr_state& state_;
  bool check_mode_;
  // Hashed: every name of every expression is looked up here first. The nodes stay where they
  // are, so compiled code may point at a function's definition.
  std::unordered_map<std::string, tm_expr_fun> funs_;
  std::unordered_map<std::string, muDS> consts_;
  // The first bytes that begin some function's or constant's name: a name that begins
  // otherwise (every signal of a configuration, mostly) is looked up in neither table.
  uint64_t fun_first_[4] = {};
  uint64_t const_first_[4] = {};
  tm_expr_vars vars_;
  // Signals defined as variables carry tm_sig::expr_variable: only these are found through the
  // index, so a signal that was entered but never defined stays unknown.
  const tm_sig_index* signals_ = nullptr;
};

// The parser's built-in functions ("sin" ... "max", "if") and constants ("_pi", "_e"); the
// prototype's constructor calls it.
void define_builtin_functions(tm_expr_prototype& prototype);

// One compiled instruction of the evaluation form (reverse Polish order).
struct tm_expr_ins {
  enum op_code : uint8_t {
    konst, var, assign, call,
    neg, lnot, unrel,
    add, sub, mul, div, pow, mod,
    lt, gt, le, ge, eq, ne,
    land, lor, lxor,
  };
  op_code op;
  int32_t argc = 0;        // call: the number of arguments on the stack
  // What the op works on; one of the three, by op (a compiled expression is kept for the
  // configuration's life, so its instructions share the room).
  union {
    muDS val{};                // konst
    muDS* rec;                 // var, assign
    const tm_expr_fun* fun;    // call
  };
};

class tm_expr_parser {
public:
  explicit tm_expr_parser(const tm_expr_prototype& prototype);
  tm_expr_parser(const tm_expr_parser&) = delete;
  tm_expr_parser& operator=(const tm_expr_parser&) = delete;

  // Sets and compiles the text. A syntax error, an unknown name or a wrong number of arguments
  // of a fixed-count function throws tm_expr_error (the parser then has no expression).
  void set_expr(const std::string& text);
  // The same, handing the names of the variables used over at once (used_vars() stays empty,
  // as after take_used_vars): used_names receives them in name order, used_signals beside each
  // the signal it stands for when it was found in the prototype's signal index (null for a
  // variable with an entry of its own), so that the caller needs no second look-up of the names.
  // Both are replaced, also when the text is refused (then with no names).
  void set_expr(const std::string& text, std::vector<std::string>& used_names,
                std::vector<tm_sig*>& used_signals);
  const std::string& expr() const { return text_; }
  // Evaluates with the state of the prototype's buffer. Throws tm_expr_error in check mode (see
  // define_expr_functions) and when no expression was set (ecEMPTY_EXPRESSION). The value stack
  // is the calling thread's, so evaluations on different threads never share one.
  muDS eval();
  // The variables the expression uses, in name order.
  const std::vector<std::string>& used_vars() const { return used_; }
  // Hands them over (used_vars() is empty afterwards): the signal check needs them once, and a
  // configuration keeps its parsers for its whole life.
  std::vector<std::string> take_used_vars() { return std::move(used_); }
  const std::vector<tm_expr_ins>& code() const { return code_; }

private:
  const tm_expr_prototype* prototype_;
  std::string text_;
  std::vector<tm_expr_ins> code_;
  int depth_ = 0;  // the largest number of values the code stacks (the stack is per thread)
  std::vector<std::string> used_;
};

// The parsers of one signal, in the order of its expression texts; the signal owns the list.
// Nearly every computed signal has one text: its parser is held in the list itself, and only
// the parsers after it take a vector's room (one block less per computed signal, and one
// pointer less to follow on each evaluation).
class tm_expr_list : public tm_parser_list {
public:
  tm_expr_list() = default;
  tm_expr_list(const tm_expr_list&) = delete;
  tm_expr_list& operator=(const tm_expr_list&) = delete;
  ~tm_expr_list() override { delete first_; }
  // Takes ownership of the parser.
  void add(tm_expr_parser* parser) {
    if (count_ == 0) {
      first_ = parser;
    } else {
      rest_.push_back(parser);
    }
    ++count_;
  }
  tm_expr_parser& at(size_t i) { return i == 0 ? *first_ : *rest_[i - 1]; }

  std::size_t count() const override { return count_; }
  muDS eval(std::size_t i) override { return at(i).eval(); }

private:
  tm_expr_parser* first_ = nullptr;                    // owned
  std::size_t count_ = 0;
  xqKIT::xq_ptr_set<std::vector<tm_expr_parser*>> rest_;  // the parsers after the first
};
