// Error codes, message texts and the exception of the expression engine.
#include "signals/tm_expr_error.h"

#include "foundation/xq_locmes.h"
#include "foundation/xq_mutex.h"

using namespace xqKIT;

namespace {

// Turns an error code into readable text and carries it in an exception. A code indexes two
// parallel arrays, the names below and the built-in texts, so both must keep the same order as the
// code enumeration. The texts in use live in one shared, locked table that starts with the
// built-in ones and can be overlaid once with localised ones. Messages are built from that table
// when an exception is constructed.
const char* const code_names[tm_expr_code_count] = {
    "ecUNEXPECTED_OPERATOR", "ecUNASSIGNABLE_TOKEN", "ecUNEXPECTED_EOF",
    "ecUNEXPECTED_ARG_SEP",  "ecUNEXPECTED_ARG",     "ecUNEXPECTED_VAL",
    "ecUNEXPECTED_VAR",      "ecUNEXPECTED_PARENS",  "ecUNEXPECTED_STR",
    "ecSTRING_EXPECTED",     "ecVAL_EXPECTED",       "ecMISSING_PARENS",
    "ecUNEXPECTED_FUN",      "ecUNTERMINATED_STRING", "ecTOO_MANY_PARAMS",
    "ecTOO_FEW_PARAMS",      "ecOPRT_TYPE_CONFLICT", "ecSTR_RESULT",
    "ecINVALID_NAME",        "ecBUILTIN_OVERLOAD",   "ecINVALID_FUN_PTR",
    "ecINVALID_VAR_PTR",     "ecEMPTY_EXPRESSION",   "ecNAME_CONFLICT",
    "ecOPT_PRI",             "ecDOMAIN_ERROR",       "ecDIV_BY_ZERO",
    "ecGENERIC",             "ecLOCALE",             "ecINTERNAL_ERROR",
};

// The engine's own texts, used until localised texts replace them.
const char* const own_texts[tm_expr_code_count] = {
    "Unexpected operator \"$TOK$\" at position $POS$",
    "Unknown token \"$TOK$\" at position $POS$",
    "Unexpected end of the expression at position $POS$",
    "Unexpected argument separator at position $POS$",
    "Unexpected argument at position $POS$",
    "Unexpected value \"$TOK$\" at position $POS$",
    "Unexpected variable \"$TOK$\" at position $POS$",
    "Unexpected parenthesis \"$TOK$\" at position $POS$",
    "Unexpected string at position $POS$",
    "A string is expected at position $POS$",
    "A numeric value is expected at position $POS$",
    "Missing closing parenthesis",
    "Unexpected function \"$TOK$\" at position $POS$",
    "Unterminated string starting at position $POS$",
    "Too many arguments of function \"$TOK$\" at position $POS$",
    "Too few arguments of function \"$TOK$\" at position $POS$",
    "Operand types do not fit the operator at position $POS$",
    "The result of the expression is a string",
    "Invalid name \"$TOK$\"",
    "A built-in operator cannot be redefined: \"$TOK$\"",
    "Invalid function pointer of \"$TOK$\"",
    "Invalid variable pointer of \"$TOK$\"",
    "The expression is empty",
    "Name conflict: \"$TOK$\"",
    "Invalid operator precedence",
    "Argument outside the domain of the function",
    "Division by zero",
    "Expression error",
    "The decimal separator equals the argument separator",
    "Internal error of the expression engine",
};

// The texts in use; the lock guards both the strings and the flag.
struct text_table {
  xq_mutex lock;
  std::string texts[tm_expr_code_count];
  bool localised = false;

  text_table() { reset(); }
  // Takes no lock itself: the constructor runs before the table can be shared, and the later
  // caller already holds the lock.
  void reset() {
    for (int i = 0; i < tm_expr_code_count; ++i) texts[i] = own_texts[i];
    localised = false;
  }
};

// Built on first use, which C++ makes thread-safe, so an error raised during static initialisation
// elsewhere still finds its texts.
text_table& table() {
  static text_table t;
  return t;
}

// The search resumes behind the inserted value, so a token that itself contains the placeholder is
// not expanded again and the loop ends.
void replace_all(std::string& text, const char* placeholder, const std::string& value) {
  const std::string p(placeholder);
  for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + value.size()))
    text.replace(at, p.size(), value);
}

}  // namespace

const char* tm_expr_code_name(int code) {
  // An unknown code gives an empty string, not null, so the result can be used directly as text.
  return code >= 0 && code < tm_expr_code_count ? code_names[code] : "";
}

std::string tm_expr_message(int code, const std::string& token, int pos) {
  // Must come before the array access; a negative code or one equal to the count gets the internal
  // error text.
  if (code < 0 || code >= tm_expr_code_count) code = ecINTERNAL_ERROR;
  std::string text;
  {
    text_table& t = table();
    xq_mutex_guard guard(t.lock);
    // Copied under the lock, because localisation may replace the string at the same time; the
    // placeholders are then filled in the private copy without holding the lock.
    text = t.texts[code];
  }
  replace_all(text, "$TOK$", token);
  replace_all(text, "$POS$", std::to_string(pos));
  return text;
}

void set_parser_error_texts() {
  text_table& t = table();
  xq_mutex_guard guard(t.lock);
  if (t.localised) return;
  // Set before the lookups, so later calls return at once even when no localised text was found.
  t.localised = true;
  const xq_locstr& loc = xq_svr_locstr();
  for (int i = 0; i < tm_expr_code_count; ++i) {
    // Looked up by code name; a code without a localised entry keeps its built-in text, so both
    // kinds can be mixed.
    if (loc.has(code_names[i])) t.texts[i] = loc.get(code_names[i]);
  }
}

void reset_parser_error_texts_for_test() {
  text_table& t = table();
  xq_mutex_guard guard(t.lock);
  // Also clears the flag, so the next set_parser_error_texts call loads the localised texts again.
  t.reset();
}

// The text is fixed here, so later localisation does not alter an existing exception. The code is
// stored as given, even if the message fell back to the internal error text.
tm_expr_error::tm_expr_error(int code, const std::string& token, int pos, const std::string& expr)
    : xq_exception(tm_expr_message(code, token, pos)),
      code_(code),
      token_(token),
      pos_(pos),
      expr_(expr) {}

// Uses the caller's message unchanged: placeholders in it are not replaced and the text table is
// not consulted.
tm_expr_error::tm_expr_error(int code, const std::string& message, const std::string& token,
                             int pos, const std::string& expr)
    : xq_exception(message), code_(code), token_(token), pos_(pos), expr_(expr) {}
