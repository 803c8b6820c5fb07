// Fuzz target of the snmpget output reader: any bytes are read whole and as cut by a read limit,
// and the result is held to the reader's limits: at most 1000 lines, identifiers of 1 to 100
// characters without white space, finite numbers only (0 without one), and a cut text never
// giving more lines than the whole one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/local/snmp_output.h"

namespace {

size_t check(const std::string& text, bool cut) {
  const std::vector<tm_local::snmp_line> lines =
      tm_local::snmp_output_parse(text.data(), text.size(), cut);
  if (lines.size() > tm_local::snmp_max_lines) std::abort();
  for (const tm_local::snmp_line& l : lines) {
    if (l.oid.empty() || l.oid.size() > tm_local::snmp_max_oid_chars) std::abort();
    if (l.oid.find_first_of(" \t\r\n\v\f") != std::string::npos) std::abort();
    if (!std::isfinite(l.value)) std::abort();
    if (!l.has_value && l.value != 0.0) std::abort();
  }
  return lines.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t whole = check(text, false);
  if (check(text, true) > whole) std::abort();
  return 0;
}
