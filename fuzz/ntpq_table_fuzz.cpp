// Fuzz target of the "ntpq -p" peer table reader: any bytes are read whole and as cut by a read
// limit, and the result is held to the table's limits: at most 30 peers, 100 tokens a line, 30
// characters a token, tally codes 0..4, no token with white space, a cut text never giving more
// peers than the whole one, and every token's number finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/local/ntpq_table.h"

namespace {

void check_tokens(const std::vector<std::string>& tokens) {
  if (tokens.size() > tm_local::ntpq_max_tokens) std::abort();
  for (const std::string& t : tokens) {
    if (t.empty() || t.size() > tm_local::ntpq_max_token_chars) std::abort();
    if (t.find_first_of(" \t\r\n\v\f") != std::string::npos) std::abort();
    if (!std::isfinite(tm_local::ntpq_number(t))) std::abort();
  }
}

size_t check(const std::string& text, bool cut) {
  tm_local::ntpq_table t;
  tm_local::ntpq_table_parse(text.data(), text.size(), cut, t);
  check_tokens(t.columns);
  if (t.columns.empty() && !t.peers.empty()) std::abort();
  if (t.peers.size() > tm_local::ntpq_max_peers) std::abort();
  for (const tm_local::ntpq_peer& p : t.peers) {
    if (p.tally < 0 || p.tally > 4 || p.tokens.empty()) std::abort();
    check_tokens(p.tokens);
    const std::string r = p.refid();
    if (!r.empty() && (r.front() == '.' || r.back() == '.')) std::abort();
  }
  return t.peers.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t whole = check(text, false);
  if (check(text, true) > whole) std::abort();
  return 0;
}
