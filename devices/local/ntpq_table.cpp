// The "ntpq -p" peer table reader (see ntpq_table.h).
#include "devices/local/ntpq_table.h"

#include <cmath>
#include <cstdlib>

namespace tm_local {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line's tokens from position from on, at most ntpq_max_tokens, each cut to
// ntpq_max_token_chars.
std::vector<std::string> split(const char* line, size_t len, size_t from) {
  std::vector<std::string> tokens;
  size_t i = from;
  while (i < len && tokens.size() < ntpq_max_tokens) {
    while (i < len && is_blank(line[i])) ++i;
    if (i >= len) break;
    const size_t start = i;
    while (i < len && !is_blank(line[i])) ++i;
    const size_t size = i - start;
    tokens.emplace_back(line + start, size < ntpq_max_token_chars ? size : ntpq_max_token_chars);
  }
  return tokens;
}

// Walks the lines of a text: each call gives the next whole line (without its "\n").
class line_walk {
 public:
  line_walk(const char* text, size_t n, bool cut) : text_(text), n_(n), cut_(cut) {}
  bool next(const char*& line, size_t& len) {
    if (pos_ >= n_) return false;
    size_t end = pos_;
    while (end < n_ && text_[end] != '\n') ++end;
    // A last line the read limit cut off is incomplete: its number would be wrong.
    if (end >= n_ && cut_) return false;
    line = text_ + pos_;
    len = end - pos_;
    pos_ = end < n_ ? end + 1 : n_;
    return true;
  }
  // Moves past the first "=\n" from here on; false when there is none.
  bool skip_separator() {
    for (size_t i = pos_; i + 1 < n_; ++i) {
      if (text_[i] == '=' && text_[i + 1] == '\n') {
        pos_ = i + 2;
        return true;
      }
    }
    pos_ = n_;
    return false;
  }

 private:
  const char* text_;
  size_t n_;
  bool cut_;
  size_t pos_ = 0;
};

}  // namespace

std::string ntpq_peer::refid() const {
  if (tokens.size() < 2) return std::string();
  const std::string& t = tokens[1];
  size_t b = 0;
  size_t e = t.size();
  while (b < e && t[b] == '.') ++b;
  while (e > b && t[e - 1] == '.') --e;
  return t.substr(b, e - b);
}

int ntpq_tally(char c) {
  switch (c) {
    case '*':
      return 1;
    case '+':
      return 2;
    case 'o':
      return 3;
    case '#':
      return 4;
    default:
      return 0;
  }
}

void ntpq_table_parse(const char* text, size_t n, bool cut, ntpq_table& out) {
  out.columns.clear();
  out.peers.clear();
  if (text == nullptr) return;
  line_walk walk(text, n, cut);
  const char* line = nullptr;
  size_t len = 0;
  if (!walk.next(line, len)) return;
  out.columns = split(line, len, 0);
  if (out.columns.empty()) return;
  if (!walk.skip_separator()) return;
  while (out.peers.size() < ntpq_max_peers && walk.next(line, len)) {
    // The first character is the tally column: a blank there (a peer neither chosen nor a
    // candidate) leaves the remote name whole.
    if (len == 0) break;
    ntpq_peer peer;
    peer.tally = ntpq_tally(line[0]);
    peer.tokens = split(line, len, 1);
    if (peer.tokens.empty()) break;
    out.peers.push_back(std::move(peer));
  }
}

double ntpq_number(const std::string& token) {
  const char* s = token.c_str();
  const size_t n = token.size();
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  size_t end = i;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < n && is_digit(s[j])) {
      while (j < n && is_digit(s[j])) ++j;
      end = j;
    }
  }
  // Only the decimal part found above is converted: strtod alone would also take "inf",
  // "nan" and hexadecimal texts.
  const std::string part(s, end);
  double v = std::strtod(part.c_str(), nullptr);
  if (v != 0.0 && n > 0) {
    switch (s[n - 1]) {
      case 'm':
        v *= 60.0;
        break;
      case 'h':
        v *= 3600.0;
        break;
      case 'd':
        v *= 86400.0;
        break;
      default:
        break;
    }
  }
  // A number beyond the range of a double is no usable value.
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace tm_local
