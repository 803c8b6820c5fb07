/*
 * Turns attribute values into the forms components keep, with an empty value meaning absent, and
 * opens component logs. The buffer overload of component_log_open settles check mode first and
 * then delegates to the mode overload, which picks folder and limit. No state is shared except the
 * constant empty text.
 */
#include "core/tm_helpers.h"

#include "foundation/tm_paths.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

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
  static const std::string empty;
  return text != nullptr ? *text : empty;
}

// The result may refer into the optional itself, so it must not be used after the text is reset or
// destroyed.
const std::string& string_or_empty(const std::optional<std::string>& text) {
  return string_or_empty(text ? &*text : nullptr);
}

void prefix_underscore(std::string& text) { text.insert(0, 1, '_'); }

std::string format_value(int decimals, double value) {
  // The web page and the protocol texts take at most 48 characters of a value.
  return xq_decimal_text(value, decimals, xq_whole_range::saturate, 48);
}

bool component_log_open(xq_log& log, const std::string& name, int mode, int size_kb,
                        bool in_volatile, int32_t days) {
  if (mode == 0) return false;
  // Any non-zero mode other than 2 uses the persistent folder unless in_volatile is set; size_kb
  // 500 gives 500000 bytes.
  return log.open(path_log_file(name, mode == 2 || in_volatile), size_kb * 1000, days);
}

bool component_log_open(xq_log& log, const std::string& name, int mode, int size_kb,
                        const tm_buff* buff, int32_t days) {
  if (buff != nullptr && buff->check_mode()) return false;
  // A null buffer counts as not volatile.
  return component_log_open(log, name, mode, size_kb, buff != nullptr && buff->volatile_log(), days);
}
