// Fuzz target of the expression parser: any text either compiles or raises tm_expr_error with a
// position inside the text, and a compiled text evaluates in normal and in check mode without a
// crash, a hang or undefined behaviour; a check-mode evaluation fails only with tm_expr_error.
// The variables a text may name are those of a small buffer, plus whatever it makes up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"

namespace {

const char* const names[] = {"x", "y", "z", "sig:a", "a_b", "t1", "key", "_aux"};

struct buffer {
  explicit buffer(bool check_mode) {
    proto = &define_expr_functions(engine, check_mode, 0.1);
    for (const char* n : names) proto->define_var(n, &vars[n]);
    own.current.value = 1;
    engine.state().set_current_signal(&own);
  }
  // Every input starts from the same records and empty pause tables.
  void reset() {
    int i = 0;
    for (auto& kv : vars) {
      kv.second = muDS();
      kv.second.value = -2.5 + 1.25 * i;
      kv.second.status = (1u << (i % 8)) & 0xFF;
      kv.second.time = 1000 + i;
      ++i;
    }
    engine.state().clear_pauses();
    engine.state().pause_seen = false;
    engine.state().previous_value = muDS();
  }

  tm_expr_engine engine;
  tm_expr_prototype* proto;
  std::map<std::string, muDS> vars;
  tm_sig own;
};

void run(buffer& b, const std::string& text) {
  b.reset();
  tm_expr_parser p(*b.proto);
  try {
    p.set_expr(text);
  } catch (const tm_expr_error& e) {
    if (e.pos() < 0 || static_cast<size_t>(e.pos()) > text.size()) std::abort();
    if (e.code() < 0 || e.code() >= tm_expr_code_count) std::abort();
    if (std::string(e.what()).empty()) std::abort();
    return;
  }
  for (const std::string& n : p.used_vars())
    if (b.proto->find_var(n) == nullptr) std::abort();
  try {
    p.eval();
    p.eval();  // a second evaluation sees the first one's pause state and assignments
  } catch (const tm_expr_error&) {
    if (!b.proto->check_mode()) std::abort();  // normal mode raises no errors
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static buffer normal(false);
  static buffer check(true);
  const std::string text(reinterpret_cast<const char*>(data), size);
  run(normal, text);
  run(check, text);
  return 0;
}
