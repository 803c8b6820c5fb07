// The expression parser: definitions, the compiler from text to instructions, and evaluation.
//
// The compiler is one left-to-right pass of the operator-precedence (shunting-yard) kind with
// an explicit operator stack, so neither deep nesting nor long operator chains recurse. It knows
// at every token whether an operand or an operator is due, which gives each misplaced token its
// error code. Constant sub-expressions of the built-in operators and functions are computed at
// compile time; the program's functions are never folded, since their results depend on the
// evaluation state.
#include "signals/tm_expr_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "signals/tm_expr_value.h"

using tm_expr::merge;
using tm_expr::truth;

namespace {

using op_code = tm_expr_ins::op_code;

// The classes of the characters, one table look-up each: the compiler asks for every character
// of every expression.
enum char_class : uint8_t { c_digit = 1, c_name_start = 2, c_blank = 4 };
struct char_classes {
  uint8_t of[256] = {};
  constexpr char_classes() {
    for (int c = '0'; c <= '9'; ++c) of[c] = c_digit;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = c_name_start;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = c_name_start;
    of[static_cast<unsigned char>('_')] = c_name_start;
    of[static_cast<unsigned char>(':')] = c_name_start;
    of[static_cast<unsigned char>(' ')] = c_blank;
    of[static_cast<unsigned char>('\t')] = c_blank;
    of[static_cast<unsigned char>('\r')] = c_blank;
    of[static_cast<unsigned char>('\n')] = c_blank;
  }
};
// Built at compile time, so that definitions made by other units' static objects see it.
constexpr char_classes g_classes;
inline uint8_t class_of(char c) { return g_classes.of[static_cast<unsigned char>(c)]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (class_of(c) & c_name_start) != 0; }
bool is_name_char(char c) { return (class_of(c) & (c_name_start | c_digit)) != 0; }
bool is_blank(char c) { return (class_of(c) & c_blank) != 0; }

// The word operators; they can name nothing else.
bool word_operator(const std::string& name, op_code& op, int& prec) {
  if (name.size() < 2 || name.size() > 3) return false;
  const char first = name[0];
  if (first != 'o' && first != 'x' && first != 'a') return false;
  if (name == "or") {
    op = tm_expr_ins::lor;
    prec = 1;
  } else if (name == "xor") {
    op = tm_expr_ins::lxor;
    prec = 1;
  } else if (name == "and") {
    op = tm_expr_ins::land;
    prec = 2;
  } else {
    return false;
  }
  return true;
}

// The binary operators of the language on records: the left operand merged with the right one
// (except "or" and "%", which have their own rules), the value computed from both values.
inline void apply_binary(op_code op, muDS& a, const muDS& b) {
  double v;
  switch (op) {
    case tm_expr_ins::add: v = a.value + b.value; break;
    case tm_expr_ins::sub: v = a.value - b.value; break;
    case tm_expr_ins::mul: v = a.value * b.value; break;
    case tm_expr_ins::div: v = a.value / b.value; break;
    case tm_expr_ins::pow: v = std::pow(a.value, b.value); break;
    case tm_expr_ins::lt: v = truth(a.value < b.value); break;
    case tm_expr_ins::gt: v = truth(a.value > b.value); break;
    case tm_expr_ins::le: v = truth(a.value <= b.value); break;
    case tm_expr_ins::ge: v = truth(a.value >= b.value); break;
    case tm_expr_ins::eq: v = truth(a.value == b.value); break;
    case tm_expr_ins::ne: v = truth(a.value != b.value); break;
    case tm_expr_ins::land: v = truth(a.value != 0.0 && b.value != 0.0); break;
    case tm_expr_ins::lxor: v = truth((a.value != 0.0) != (b.value != 0.0)); break;
    case tm_expr_ins::lor: a = tm_expr::or2(a, b); return;
    case tm_expr_ins::mod: a = tm_expr::int_remainder(a, b); return;
    default: return;  // not a binary operator; the compiler never emits one here
  }
  merge(a, b);
  a.value = v;
}

inline void apply_prefix(op_code op, muDS& a) {
  switch (op) {
    case tm_expr_ins::neg: a.value = -a.value; break;
    case tm_expr_ins::lnot: a = tm_expr::logical_not(a); break;
    case tm_expr_ins::unrel: a = tm_expr::unreliable_zero(a); break;
    default: break;
  }
}

constexpr int prec_assign = 0;
constexpr int prec_prefix = 5;

// The working lists of a compilation, kept per thread from one compilation to the next: a
// configuration compiles thousands of expressions, and growing fresh lists for each would cost
// several allocations an expression. The result is copied out at its exact size.
struct compiler_scratch;

class compiler {
public:
  compiler(const tm_expr_prototype& proto, const std::string& text);

  // signals, when given, receives beside each used name the signal the name was found as in the
  // prototype's signal index (null for a variable with an entry of its own).
  void run(std::vector<tm_expr_ins>& code, int& depth, std::vector<std::string>& used,
           std::vector<tm_sig*>* signals = nullptr);

  enum kind : uint8_t { k_binary, k_prefix, k_paren, k_fun };
  struct pending {
    kind k;
    op_code op;
    int prec;
    bool right;
    const tm_expr_fun* fun;
    int argc;   // k_fun: separators seen so far
    int pos;
    muDS* target;  // assignment
  };

private:

  [[noreturn]] void fail(int code, const std::string& token, size_t pos) const {
    throw tm_expr_error(code, token, static_cast<int>(pos), s_);
  }
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  std::string read_name() {
    const size_t b = i_;
    while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
    return s_.substr(b, i_ - b);
  }
  size_t number_end(size_t i) const;
  double number_value(size_t b, size_t e) const;
  std::string operator_text(size_t i) const;

  void operand();
  void operator_or_end();
  void binary(op_code op, int prec, bool right, size_t pos, size_t len);
  // empty: ")" came right after "name("
  void close_paren(size_t pos, bool empty);
  void separator(size_t pos);
  void open(kind k, const tm_expr_fun* fun, size_t pos);
  void finish();
  void pop_one();

  void grow(int n) {
    cur_ += n;
    if (cur_ > max_) max_ = cur_;
  }
  bool trailing_consts(int n) const;
  void emit_value(const muDS& v);
  bool emit_known_var(const std::string& name);
  void emit_var(muDS* rec, tm_sig* sig, const std::string& name);
  void emit_binary(op_code op);
  void emit_prefix(op_code op);
  void emit_call(const tm_expr_fun* fun, int argc);

  const tm_expr_prototype& p_;
  const std::string& s_;
  size_t i_ = 0;
  bool want_operand_ = true;
  bool fun_opened_ = false;  // just after "name(": ")" ends a call without arguments
  bool done_ = false;
  int nesting_ = 0;
  int cur_ = 0;
  int max_ = 0;
  std::vector<pending>& ops_;
  std::vector<tm_expr_ins>& code_;
  std::vector<std::string>& used_;  // distinct, sorted
  // Beside each used name: its record and the signal it was found as (null when none).
  std::vector<std::pair<muDS*, tm_sig*>>& found_;
};

struct compiler_scratch {
  std::vector<compiler::pending> ops;
  std::vector<tm_expr_ins> code;
  std::vector<std::string> used;
  std::vector<std::pair<muDS*, tm_sig*>> found;
};

compiler_scratch& scratch() {
  thread_local compiler_scratch s;
  return s;
}

compiler::compiler(const tm_expr_prototype& proto, const std::string& text)
    : p_(proto),
      s_(text),
      ops_(scratch().ops),
      code_(scratch().code),
      used_(scratch().used),
      found_(scratch().found) {
  ops_.clear();
  code_.clear();
  used_.clear();
  found_.clear();
}

size_t compiler::number_end(size_t i) const {
  while (is_digit(at(i))) ++i;
  if (at(i) == '.') {
    ++i;
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    size_t k = i + 1;
    if (at(k) == '+' || at(k) == '-') ++k;
    if (is_digit(at(k))) {
      while (is_digit(at(k))) ++k;
      i = k;
    }
  }
  return i;
}

// Locale-independent: the decimal separator is always ".".
double compiler::number_value(size_t b, size_t e) const {
  double v = 0.0;
  const char* first = s_.data() + b;
  const char* last = s_.data() + e;
  // A whole number of up to 15 digits is exact as a double: no general conversion needed.
  if (e - b <= 15) {
    uint64_t whole = 0;
    const char* p = first;
    while (p < last && is_digit(*p)) whole = whole * 10 + static_cast<uint64_t>(*p++ - '0');
    if (p == last) return static_cast<double>(whole);
  }
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or 0 as the usual conversion gives.
    const std::string t(first, last);
    const size_t ex = t.find_first_of("eE");
    const bool tiny = ex != std::string::npos && ex + 1 < t.size() && t[ex + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  }
  return v;
}

std::string compiler::operator_text(size_t i) const {
  const char c = at(i);
  const char n = at(i + 1);
  if ((c == '<' || c == '>' || c == '!' || c == '=') && n == '=') return s_.substr(i, 2);
  return s_.substr(i, 1);
}

void compiler::run(std::vector<tm_expr_ins>& code, int& depth, std::vector<std::string>& used,
                   std::vector<tm_sig*>* signals) {
  if (s_.size() > tm_expr_max_length)
    throw tm_expr_error(ecGENERIC,
                        "The expression is longer than " + std::to_string(tm_expr_max_length) +
                            " characters",
                        "", static_cast<int>(tm_expr_max_length), s_);
  skip_blanks();
  if (i_ >= s_.size()) fail(ecEMPTY_EXPRESSION, "", 0);
  while (!done_) {
    skip_blanks();
    if (want_operand_)
      operand();
    else
      operator_or_end();
  }
  code.assign(code_.begin(), code_.end());
  depth = max_;
  used.assign(used_.begin(), used_.end());
  if (signals != nullptr) {
    signals->clear();
    signals->reserve(found_.size());
    for (const auto& f : found_) signals->push_back(f.second);
  }
}

void compiler::operand() {
  const size_t pos = i_;
  const bool opened = fun_opened_;
  fun_opened_ = false;
  if (pos >= s_.size()) fail(ecUNEXPECTED_EOF, "", pos);
  const char c = s_[pos];
  if (is_digit(c) || (c == '.' && is_digit(at(pos + 1)))) {
    i_ = number_end(pos);
    emit_value(tm_expr::plain(number_value(pos, i_)));
    want_operand_ = false;
    return;
  }
  if (is_name_start(c)) {
    const std::string name = read_name();
    op_code op;
    int prec;
    if (word_operator(name, op, prec)) fail(ecUNEXPECTED_OPERATOR, name, pos);
    const tm_expr_fun* fun = p_.find_fun(name);
    if (fun != nullptr) {
      size_t j = i_;
      while (j < s_.size() && is_blank(s_[j])) ++j;
      if (at(j) == '(') {
        i_ = j + 1;
        open(k_fun, fun, pos);
        fun_opened_ = true;
        return;
      }
    }
    if (const muDS* k = p_.find_const(name)) {
      emit_value(*k);
      want_operand_ = false;
      return;
    }
    // A name met before in this expression stands for the same record: no second look-up.
    if (emit_known_var(name)) {
      want_operand_ = false;
      return;
    }
    tm_sig* sig = nullptr;
    if (muDS* v = p_.find_var(name, sig)) {
      emit_var(v, sig, name);
      want_operand_ = false;
      return;
    }
    fail(ecUNASSIGNABLE_TOKEN, name, pos);
  }
  switch (c) {
    case '(':
      ++i_;
      open(k_paren, nullptr, pos);
      return;
    case '-':
    case '!':
    case '$': {
      ++i_;
      const op_code op = c == '-' ? tm_expr_ins::neg
                         : c == '!' ? tm_expr_ins::lnot
                                    : tm_expr_ins::unrel;
      ops_.push_back({k_prefix, op, prec_prefix, true, nullptr, 0, static_cast<int>(pos), nullptr});
      return;
    }
    case ')':
      if (opened) {
        ++i_;
        close_paren(pos, true);
        return;
      }
      fail(ecUNEXPECTED_PARENS, ")", pos);
    case ',':
      fail(ecUNEXPECTED_ARG_SEP, ",", pos);
    case '"': {
      const size_t end = s_.find('"', pos + 1);
      if (end == std::string::npos) fail(ecUNTERMINATED_STRING, s_.substr(pos), pos);
      fail(ecUNEXPECTED_STR, s_.substr(pos, end - pos + 1), pos);
    }
    case '+':
    case '*':
    case '/':
    case '^':
    case '%':
    case '<':
    case '>':
    case '=':
      fail(ecUNEXPECTED_OPERATOR, operator_text(pos), pos);
    default:
      fail(ecUNASSIGNABLE_TOKEN, s_.substr(pos, 1), pos);
  }
}

void compiler::operator_or_end() {
  const size_t pos = i_;
  if (pos >= s_.size()) {
    finish();
    return;
  }
  const char c = s_[pos];
  const char n = at(pos + 1);
  switch (c) {
    case '+': binary(tm_expr_ins::add, 4, false, pos, 1); return;
    case '-': binary(tm_expr_ins::sub, 4, false, pos, 1); return;
    case '*': binary(tm_expr_ins::mul, 5, false, pos, 1); return;
    case '/': binary(tm_expr_ins::div, 5, false, pos, 1); return;
    case '%': binary(tm_expr_ins::mod, 5, false, pos, 1); return;
    case '^': binary(tm_expr_ins::pow, 6, true, pos, 1); return;
    case '<':
      if (n == '=') binary(tm_expr_ins::le, 3, false, pos, 2);
      else binary(tm_expr_ins::lt, 3, false, pos, 1);
      return;
    case '>':
      if (n == '=') binary(tm_expr_ins::ge, 3, false, pos, 2);
      else binary(tm_expr_ins::gt, 3, false, pos, 1);
      return;
    case '=':
      if (n == '=') binary(tm_expr_ins::eq, 3, false, pos, 2);
      else binary(tm_expr_ins::assign, prec_assign, true, pos, 1);
      return;
    case '!':
      if (n == '=') {
        binary(tm_expr_ins::ne, 3, false, pos, 2);
        return;
      }
      fail(ecUNEXPECTED_OPERATOR, "!", pos);
    case '$': fail(ecUNEXPECTED_OPERATOR, "$", pos);
    case ')':
      ++i_;
      close_paren(pos, false);
      return;
    case ',':
      ++i_;
      separator(pos);
      return;
    case '(': fail(ecUNEXPECTED_PARENS, "(", pos);
    case '"': {
      const size_t end = s_.find('"', pos + 1);
      if (end == std::string::npos) fail(ecUNTERMINATED_STRING, s_.substr(pos), pos);
      fail(ecUNEXPECTED_STR, s_.substr(pos, end - pos + 1), pos);
    }
    default: break;
  }
  if (is_digit(c) || (c == '.' && is_digit(n)))
    fail(ecUNEXPECTED_VAL, s_.substr(pos, number_end(pos) - pos), pos);
  if (is_name_start(c)) {
    const std::string name = read_name();
    op_code op;
    int prec;
    if (word_operator(name, op, prec)) {
      i_ = pos;
      binary(op, prec, false, pos, name.size());
      return;
    }
    size_t j = i_;
    while (j < s_.size() && is_blank(s_[j])) ++j;
    if (p_.find_fun(name) != nullptr && at(j) == '(') fail(ecUNEXPECTED_FUN, name, pos);
    if (p_.find_const(name) != nullptr) fail(ecUNEXPECTED_VAL, name, pos);
    if (p_.find_var(name) != nullptr) fail(ecUNEXPECTED_VAR, name, pos);
    fail(ecUNASSIGNABLE_TOKEN, name, pos);
  }
  fail(ecUNASSIGNABLE_TOKEN, s_.substr(pos, 1), pos);
}

void compiler::binary(op_code op, int prec, bool right, size_t pos, size_t len) {
  i_ = pos + len;
  while (!ops_.empty()) {
    const pending& top = ops_.back();
    if (top.k != k_binary && top.k != k_prefix) break;
    if (top.prec < prec || (top.prec == prec && right)) break;
    pop_one();
  }
  muDS* target = nullptr;
  if (op == tm_expr_ins::assign) {
    // Only a variable can take a value: the left operand must be that one name.
    if (code_.empty() || code_.back().op != tm_expr_ins::var) fail(ecUNEXPECTED_OPERATOR, "=", pos);
    target = code_.back().rec;
    code_.pop_back();
    --cur_;
  }
  ops_.push_back({k_binary, op, prec, right, nullptr, 0, static_cast<int>(pos), target});
  want_operand_ = true;
}

void compiler::open(kind k, const tm_expr_fun* fun, size_t pos) {
  if (++nesting_ > tm_expr_max_depth)
    throw tm_expr_error(ecGENERIC,
                        "The expression nests deeper than " + std::to_string(tm_expr_max_depth) +
                            " levels",
                        "(", static_cast<int>(pos), s_);
  ops_.push_back({k, tm_expr_ins::konst, 0, false, fun, 0, static_cast<int>(pos), nullptr});
  want_operand_ = true;
}

void compiler::close_paren(size_t pos, bool empty) {
  while (!ops_.empty() && (ops_.back().k == k_binary || ops_.back().k == k_prefix)) pop_one();
  if (ops_.empty()) fail(ecUNEXPECTED_PARENS, ")", pos);
  const pending top = ops_.back();
  ops_.pop_back();
  --nesting_;
  want_operand_ = false;
  if (top.k == k_paren) return;
  // A call: the separators counted plus one, or none when ")" followed "(" at once.
  const tm_expr_fun* fun = top.fun;
  const int n = empty ? 0 : top.argc + 1;
  if (fun->argc >= 0) {
    if (n > fun->argc) fail(ecTOO_MANY_PARAMS, fun->name, static_cast<size_t>(top.pos));
    if (n < fun->argc) fail(ecTOO_FEW_PARAMS, fun->name, static_cast<size_t>(top.pos));
  } else if (n < 1) {
    fail(ecTOO_FEW_PARAMS, fun->name, static_cast<size_t>(top.pos));
  }
  emit_call(fun, n);
}

void compiler::separator(size_t pos) {
  while (!ops_.empty() && (ops_.back().k == k_binary || ops_.back().k == k_prefix)) pop_one();
  if (ops_.empty() || ops_.back().k != k_fun) fail(ecUNEXPECTED_ARG_SEP, ",", pos);
  ++ops_.back().argc;
  want_operand_ = true;
}

void compiler::finish() {
  while (!ops_.empty()) {
    const pending& top = ops_.back();
    if (top.k == k_paren || top.k == k_fun) fail(ecMISSING_PARENS, "", s_.size());
    pop_one();
  }
  done_ = true;
}

void compiler::pop_one() {
  const pending top = ops_.back();
  ops_.pop_back();
  if (top.k == k_prefix) {
    emit_prefix(top.op);
  } else if (top.op == tm_expr_ins::assign) {
    tm_expr_ins in{};
    in.op = tm_expr_ins::assign;
    in.rec = top.target;
    code_.push_back(in);
  } else {
    emit_binary(top.op);
  }
}

bool compiler::trailing_consts(int n) const {
  if (code_.size() < static_cast<size_t>(n)) return false;
  for (size_t k = code_.size() - n; k < code_.size(); ++k)
    if (code_[k].op != tm_expr_ins::konst) return false;
  return true;
}

void compiler::emit_value(const muDS& v) {
  tm_expr_ins in{};
  in.op = tm_expr_ins::konst;
  in.val = v;
  code_.push_back(in);
  grow(1);
}

bool compiler::emit_known_var(const std::string& name) {
  for (size_t k = 0; k < used_.size(); ++k) {
    if (used_[k] != name) continue;
    tm_expr_ins in{};
    in.op = tm_expr_ins::var;
    in.rec = found_[k].first;
    code_.push_back(in);
    grow(1);
    return true;
  }
  return false;
}

void compiler::emit_var(muDS* rec, tm_sig* sig, const std::string& name) {
  tm_expr_ins in{};
  in.op = tm_expr_ins::var;
  in.rec = rec;
  code_.push_back(in);
  // An expression names few variables: kept sorted as they come, each found by a look along
  // them, costs less than a tree or a sort at the end. Only names not met before come here.
  size_t at = 0;
  while (at < used_.size() && used_[at] < name) ++at;
  used_.insert(used_.begin() + static_cast<std::ptrdiff_t>(at), name);
  found_.insert(found_.begin() + static_cast<std::ptrdiff_t>(at), {rec, sig});
  grow(1);
}

void compiler::emit_binary(op_code op) {
  // "%" is never folded (it is defined like the program's functions).
  if (op != tm_expr_ins::mod && trailing_consts(2)) {
    const muDS b = code_.back().val;
    code_.pop_back();
    apply_binary(op, code_.back().val, b);
  } else {
    tm_expr_ins in{};
    in.op = op;
    code_.push_back(in);
  }
  grow(-1);
}

void compiler::emit_prefix(op_code op) {
  if (trailing_consts(1)) {
    apply_prefix(op, code_.back().val);
    return;
  }
  tm_expr_ins in{};
  in.op = op;
  code_.push_back(in);
}

void compiler::emit_call(const tm_expr_fun* fun, int argc) {
  if (fun->fold && argc > 0 && trailing_consts(argc)) {
    std::vector<muDS> args;
    args.reserve(argc);
    for (size_t k = code_.size() - argc; k < code_.size(); ++k) args.push_back(code_[k].val);
    const tm_expr_call call{p_.state(), args.data(), argc, *fun};
    const muDS r = fun->body(call);
    code_.resize(code_.size() - argc);
    tm_expr_ins in{};
    in.op = tm_expr_ins::konst;
    in.val = r;
    code_.push_back(in);
  } else {
    tm_expr_ins in{};
    in.op = tm_expr_ins::call;
    in.argc = argc;
    in.fun = fun;
    code_.push_back(in);
  }
  grow(1 - argc);
}

// The evaluation loop over a compiled expression; st holds room for every value it stacks.
muDS run(const std::vector<tm_expr_ins>& code, muDS* st, tm_expr_state& state) {
  int sp = 0;
  for (const tm_expr_ins& in : code) {
    switch (in.op) {
      case tm_expr_ins::konst: st[sp++] = in.val; break;
      case tm_expr_ins::var: st[sp++] = *in.rec; break;
      case tm_expr_ins::assign: *in.rec = st[sp - 1]; break;
      case tm_expr_ins::call: {
        sp -= in.argc;
        const tm_expr_call call{state, st + sp, in.argc, *in.fun};
        const muDS r = in.fun->body(call);
        st[sp++] = r;
        break;
      }
      case tm_expr_ins::neg:
      case tm_expr_ins::lnot:
      case tm_expr_ins::unrel: apply_prefix(in.op, st[sp - 1]); break;
      default:
        --sp;
        apply_binary(in.op, st[sp - 1], st[sp]);
        break;
    }
  }
  return st[0];
}

}  // namespace

// ---- The prototype ---------------------------------------------------------------------------

namespace {

// A set of first bytes, one bit each.
void mark_first(uint64_t (&set)[4], const std::string& name) {
  const unsigned char c = static_cast<unsigned char>(name[0]);
  set[c >> 6] |= uint64_t(1) << (c & 63);
}

bool first_marked(const uint64_t (&set)[4], const std::string& name) {
  if (name.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(name[0]);
  return (set[c >> 6] >> (c & 63) & 1) != 0;
}

}  // namespace

tm_expr_prototype::tm_expr_prototype(tm_expr_state& state, bool check_mode)
    : state_(state), check_mode_(check_mode) {
  define_builtin_functions(*this);
}

void tm_expr_prototype::check_name(const std::string& name) const {
  if (name.empty() || is_digit(name[0])) throw tm_expr_error(ecINVALID_NAME, name, 0);
  for (const char c : name)
    if (!is_name_char(c)) throw tm_expr_error(ecINVALID_NAME, name, 0);
  op_code op;
  int prec;
  if (word_operator(name, op, prec)) throw tm_expr_error(ecNAME_CONFLICT, name, 0);
}

void tm_expr_prototype::define_fun(const std::string& name, int argc, tm_expr_body body, bool fold,
                                   int min_args, int max_args) {
  check_name(name);
  if (body == nullptr) throw tm_expr_error(ecINVALID_FUN_PTR, name, 0);
  tm_expr_fun& f = funs_[name];
  mark_first(fun_first_, name);
  f.name = name;
  f.argc = argc < 0 ? -1 : argc;
  f.body = body;
  f.fold = fold;
  f.min_args = min_args;
  f.max_args = max_args;
}

void tm_expr_prototype::define_const(const std::string& name, double value) {
  check_name(name);
  if (vars_.find(name) != nullptr) throw tm_expr_error(ecNAME_CONFLICT, name, 0);
  consts_[name] = tm_expr::plain(value);
  mark_first(const_first_, name);
}

void tm_expr_prototype::define_var(const std::string& name, muDS* record) {
  check_name(name);
  if (record == nullptr) throw tm_expr_error(ecINVALID_VAR_PTR, name, 0);
  if (consts_.count(name) != 0) throw tm_expr_error(ecNAME_CONFLICT, name, 0);
  if (signals_ != nullptr && vars_.find(name) == nullptr) {
    tm_sig* sig = signals_->find(name);
    if (sig != nullptr && &sig->current == record) {
      sig->expr_variable = 1;
      return;
    }
  }
  vars_.bind(name, record);
}

void tm_expr_prototype::define_signal_var(tm_sig& sig) {
  // Most prototypes hold no variable of their own: the table is not searched then.
  if (signals_ == nullptr || (vars_.size() != 0 && vars_.find(sig.ident) != nullptr)) {
    define_var(sig.ident, &sig.current);
    return;
  }
  check_name(sig.ident);
  if (find_const(sig.ident) != nullptr) throw tm_expr_error(ecNAME_CONFLICT, sig.ident, 0);
  sig.expr_variable = 1;
}

const tm_expr_fun* tm_expr_prototype::find_fun(const std::string& name) const {
  if (!first_marked(fun_first_, name)) return nullptr;
  const auto it = funs_.find(name);
  return it == funs_.end() ? nullptr : &it->second;
}

const muDS* tm_expr_prototype::find_const(const std::string& name) const {
  if (!first_marked(const_first_, name)) return nullptr;
  const auto it = consts_.find(name);
  return it == consts_.end() ? nullptr : &it->second;
}

muDS* tm_expr_prototype::find_var(const std::string& name) const {
  tm_sig* sig = nullptr;
  return find_var(name, sig);
}

muDS* tm_expr_prototype::find_var(const std::string& name, tm_sig*& sig) const {
  sig = nullptr;
  if (muDS* record = vars_.find(name)) return record;
  if (signals_ == nullptr) return nullptr;
  tm_sig* found = signals_->find(name);
  if (found == nullptr || found->expr_variable == 0) return nullptr;
  sig = found;
  return &found->current;
}

std::vector<std::string> tm_expr_prototype::used_variables(const std::string& text) const {
  std::vector<tm_expr_ins> code;
  int depth = 0;
  std::vector<std::string> used;
  compiler(*this, text).run(code, depth, used);
  return used;
}

// ---- A parser --------------------------------------------------------------------------------

tm_expr_parser::tm_expr_parser(const tm_expr_prototype& prototype) : prototype_(&prototype) {}

void tm_expr_parser::set_expr(const std::string& text, std::vector<std::string>& used_names,
                              std::vector<tm_sig*>& used_signals) {
  text_ = text;
  code_.clear();
  used_.clear();
  depth_ = 0;
  used_names.clear();
  used_signals.clear();
  std::vector<tm_expr_ins> code;
  int depth = 0;
  compiler(*prototype_, text_).run(code, depth, used_names, &used_signals);
  code_.swap(code);
  depth_ = depth > 0 ? depth : 1;
}

void tm_expr_parser::set_expr(const std::string& text) {
  text_ = text;
  code_.clear();
  used_.clear();
  depth_ = 0;
  std::vector<tm_expr_ins> code;
  int depth = 0;
  std::vector<std::string> used;
  compiler(*prototype_, text_).run(code, depth, used);
  code_.swap(code);
  used_.swap(used);
  depth_ = depth > 0 ? depth : 1;
}

namespace {

// The value stack of the evaluations on this thread: an evaluation needs at most a few dozen
// values, and a stack per parser would cost a block on every compiled expression. An evaluation
// that starts inside another on the same thread (no expression function does that) takes a
// stack of its own.
struct eval_stack {
  std::vector<muDS> values;
  bool busy = false;
};
thread_local eval_stack t_stack;

}  // namespace

muDS tm_expr_parser::eval() {
  if (code_.empty()) throw tm_expr_error(ecEMPTY_EXPRESSION, "", 0, text_);
  eval_stack& s = t_stack;
  std::vector<muDS> own;
  std::vector<muDS>& values = s.busy ? own : s.values;
  if (values.size() < static_cast<size_t>(depth_)) values.resize(static_cast<size_t>(depth_));
  const bool outer = !s.busy;
  s.busy = true;
  try {
    const muDS r = run(code_, values.data(), prototype_->state());
    if (outer) s.busy = false;
    return r;
  } catch (tm_expr_error& e) {
    if (outer) s.busy = false;
    if (e.expr().empty()) e.set_expr(text_);
    throw;
  } catch (...) {
    if (outer) s.busy = false;
    throw;
  }
}
