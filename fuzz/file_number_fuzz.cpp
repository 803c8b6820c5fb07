// Fuzz target of the number read from a file's text: any bytes, read as each of the three kinds
// and as a bounded read at a limit the first byte chooses, must give a finite value, an end
// within the text that stops on the number's last character (a digit, or a decimal point), zero
// for a text without a number, the value strtod or the digits themselves give for the same span,
// and, behind a cut, a number trusted only when a character that belongs to no number ends it no
// later than the byte behind the limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/local/file_number.h"

namespace {

using tm_local::file_number;
using tm_local::file_number_kind;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check(const std::string& text, file_number_kind kind) {
  const file_number r = tm_local::file_number_read(text, kind);
  if (!std::isfinite(r.value)) std::abort();
  if (r.end > text.size()) std::abort();
  if (r.out_of_range && r.value != 0.0) std::abort();
  if (r.end == 0) {
    if (r.value != 0.0 || r.out_of_range) std::abort();
    return;
  }
  // The number ends on a digit (the last one read), or a decimal one on its point ("5.").
  const char last = text[r.end - 1];
  const bool digit =
      kind == file_number_kind::hex ? hex_value(last) >= 0 : last >= '0' && last <= '9';
  if (!digit && !(kind == file_number_kind::decimal && last == '.')) std::abort();
  size_t at = 0;
  while (at < r.end && is_space(text[at])) ++at;
  const std::string span = text.substr(at, r.end - at);
  if (kind == file_number_kind::decimal) {
    if (r.out_of_range) return;
    // The same span as strtod reads it (the C locale: "." is the separator).
    char* stop = nullptr;
    const double expected = std::strtod(span.c_str(), &stop);
    if (stop != span.c_str() + span.size()) std::abort();
    if (expected != r.value && !(std::fabs(expected) < 1e-300 && r.value == 0.0)) std::abort();
    return;
  }
  // Integers: few enough digits are exact in a double.
  size_t k = 0;
  bool negative = false;
  if (k < span.size() && (span[k] == '+' || span[k] == '-')) negative = span[k++] == '-';
  if (kind == file_number_kind::hex && k + 1 < span.size() && span[k] == '0' &&
      (span[k + 1] == 'x' || span[k + 1] == 'X')) {
    k += 2;
  }
  if (span.size() - k > 12) return;
  double expected = 0.0;
  for (; k < span.size(); ++k) {
    const int d = hex_value(span[k]);
    if (d < 0 || (kind == file_number_kind::integer && d > 9)) std::abort();
    expected = expected * (kind == file_number_kind::hex ? 16 : 10) + d;
  }
  if ((negative ? -expected : expected) != r.value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t limit = data[0] % 40;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int kind = 0; kind < 3; ++kind) check(text, static_cast<file_number_kind>(kind));
  const tm_local::file_number_cut cut = tm_local::file_number_read_cut(
      text.data(), text.size(), limit, file_number_kind::decimal);
  if (text.size() <= limit) {
    if (!cut.trusted) std::abort();
  } else if (cut.trusted) {
    // Trusted behind a cut: the number is that of the first limit bytes, and a character that
    // belongs to no number stands between its end and the byte behind the limit (included).
    const tm_local::file_number head =
        tm_local::file_number_read(text.data(), limit, file_number_kind::decimal);
    if (head.value != cut.number.value || head.end != cut.number.end) std::abort();
    bool ended = false;
    for (size_t k = head.end; k <= limit && !ended; ++k) {
      const char c = text[k];
      ended = !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                c == 'x' || c == 'X' || c == '.' || c == '+' || c == '-');
    }
    if (!ended) std::abort();
  } else if (cut.number.value != 0.0) {
    std::abort();
  }
  return 0;
}
