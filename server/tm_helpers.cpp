/*
 * Small helpers that move attribute text into owned strings, give absent text a readable form,
 * print numbers and open component logs.
 */
#include "tm_helpers.h"

#include <cmath>
#include <cstdint>

#include "tm_paths.h"
#include "xq_log.h"
#include "xq_str.h"

using namespace xqKIT;

// An empty value clears the optional, so after this call a set optional holds non-empty text.
void read_attr_opt_string(xq_xml_attrs& attrs, std::optional<std::string>& text, const char* key) {
  const std::string& value = attrs.get_str(key);
  if (value.empty()) {
    text.reset();
  } else {
    text = value;
  }
}

void read_attr_cbuf(xq_xml_attrs& attrs, const char* key, char*& owned) {
  const std::string& value = attrs.get_str(key);
  xq_cbuf_set(owned, value.c_str(), static_cast<int>(value.size()));
}

void delete_owned_string(std::optional<std::string>& text) { text.reset(); }

const std::string& string_or_empty(const std::string* text) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::string empty;
  return text != nullptr ? *text : empty;
}

const std::string& string_or_empty(const std::optional<std::string>& text) {
  return string_or_empty(text ? &*text : nullptr);
}

void prefix_underscore(std::string& text) { text.insert(0, 1, '_'); }

std::string format_value(int decimals, double value) {
  if (!std::isfinite(value)) value = 0.0;
  std::string text;
  char buf[50];
  if (decimals < 1) {
    // Beyond the 64-bit range the conversion would be undefined: the text saturates instead.
    long long whole;
    // The literal is 2^63, one above INT64_MAX, hence >= rather than >.
    if (value >= 9.2233720368547758e18) {
      whole = INT64_MAX;
    } else if (value <= -9.2233720368547758e18) {
      whole = INT64_MIN;
    } else {
      // Truncates where the branch for decimals rounds: 2.9 with decimals 0 gives 2.
      whole = static_cast<long long>(value);
    }
    return xq_format(text, buf, sizeof buf, "%lld", whole);
  }
  xq_format(text, buf, sizeof buf, "%f", xq_round(value, decimals));
  xq_trim_number(text);
  return text;
}

bool component_log_open(xq_log& log, const std::string& name, int mode, int size_kb,
                        bool in_volatile) {
  // Mode 0 means no log and gives false, the same result as a failed open would. Mode 2 selects
  // the volatile folder whatever in_volatile says.
  if (mode == 0) return false;
  return log.open(path_log_file(name, mode == 2 || in_volatile), size_kb * 1000, 0);
}
