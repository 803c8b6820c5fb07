// Errors of the expression engine: the error codes, the exception every parse, definition and
// check-mode failure throws, and the process-wide table of message texts.
//
// A message text may hold "$TOK$" (the offending token) and "$POS$" (its 0-based position in the
// expression), filled in when the error is raised. The table starts with the engine's own English
// texts; set_parser_error_texts replaces them once per process with the localised texts of the
// server text table. Any thread may raise errors; the table is guarded by its own lock.
#pragma once

#include <string>

#include "foundation/xq_exception.h"

// Error codes; their names are the keys of the localised texts.
enum tm_expr_code : int {
  ecUNEXPECTED_OPERATOR = 0,
  ecUNASSIGNABLE_TOKEN = 1,
  ecUNEXPECTED_EOF = 2,
  ecUNEXPECTED_ARG_SEP = 3,
  ecUNEXPECTED_ARG = 4,
  ecUNEXPECTED_VAL = 5,
  ecUNEXPECTED_VAR = 6,
  ecUNEXPECTED_PARENS = 7,
  ecUNEXPECTED_STR = 8,
  ecSTRING_EXPECTED = 9,
  ecVAL_EXPECTED = 10,
  ecMISSING_PARENS = 11,
  ecUNEXPECTED_FUN = 12,
  ecUNTERMINATED_STRING = 13,
  ecTOO_MANY_PARAMS = 14,
  ecTOO_FEW_PARAMS = 15,
  ecOPRT_TYPE_CONFLICT = 16,
  ecSTR_RESULT = 17,
  ecINVALID_NAME = 18,
  ecBUILTIN_OVERLOAD = 19,
  ecINVALID_FUN_PTR = 20,
  ecINVALID_VAR_PTR = 21,
  ecEMPTY_EXPRESSION = 22,
  ecNAME_CONFLICT = 23,
  ecOPT_PRI = 24,
  ecDOMAIN_ERROR = 25,
  ecDIV_BY_ZERO = 26,
  ecGENERIC = 27,
  ecLOCALE = 28,
  ecINTERNAL_ERROR = 29,
};
constexpr int tm_expr_code_count = 30;

// The name of a code ("ecUNEXPECTED_OPERATOR" ...); the empty text outside 0..29.
const char* tm_expr_code_name(int code);

// The message of a code from the table, with "$TOK$" and "$POS$" filled; a code outside the
// table gives the text of ecINTERNAL_ERROR.
std::string tm_expr_message(int code, const std::string& token, int pos);

// On its first call in the process only: for every code whose name has a non-empty text in the
// server text table (xq_svr_locstr), that text becomes the code's message. Later calls do
// nothing; codes without a text keep the engine's own message.
void set_parser_error_texts();

// Resets the table to the engine's own texts and allows set_parser_error_texts to run again.
// For tests only.
void reset_parser_error_texts_for_test();

class tm_expr_error : public xqKIT::xq_exception {
public:
  // The message comes from the table.
  tm_expr_error(int code, const std::string& token, int pos, const std::string& expr = {});
  // A message of the caller's (for example a localised check message).
  tm_expr_error(int code, const std::string& message, const std::string& token, int pos,
                const std::string& expr);

  int code() const { return code_; }
  const std::string& token() const { return token_; }
  // 0-based position in the expression.
  int pos() const { return pos_; }
  // The expression text; filled in by the parser when a function raised the error.
  const std::string& expr() const { return expr_; }
  void set_expr(const std::string& expr) { expr_ = expr; }

private:
  int code_;
  std::string token_;
  int pos_;
  std::string expr_;
};
