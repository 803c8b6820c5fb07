// The texts of the command sub-protocol on any bytes: the frame of a command read from behind
// its "*", every payload field, the name check of each field, the cleaned log tail (always
// well-formed UTF-8, no NUL, nothing without a LF) and the backup percentage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/xq_str.h"
#include "foundation/xq_utf8.h"
#include "web/tm_ws_send_text.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t star = text.find('*');
  const size_t pos = star == std::string::npos ? 0 : star + 1;
  const tm_send_frame f = tm_send_parse_frame(text, pos);
  if (f.state == tm_send_frame_state::waiting_payload || f.state == tm_send_frame_state::complete) {
    check(f.payload_pos <= text.size());
    check(f.payload_pos + f.arrived == text.size());
    check(f.length >= 0 && f.length <= k_send_max_length);
    check(f.word.find('$') == std::string::npos && f.word.find('#') == std::string::npos);
    check((f.state == tm_send_frame_state::complete) == (static_cast<int64_t>(f.arrived) >= f.length));
    size_t at = f.payload_pos;
    std::string field;
    while (tm_send_next_field(text, at, text.size(), field)) {
      check(at <= text.size());
      check(field.find('#') == std::string::npos);
      tm_send_name_safe(field);
    }
  }
  int64_t value = 0;
  xqKIT::xq_parse_decimal(text.substr(0, 24), INT64_MAX, value);
  check(value >= 0);

  const std::string shown = tm_send_clean_log_tail(text);
  check(shown.find('\0') == std::string::npos);
  if (text.find('\n') == std::string::npos) check(shown.empty());
  check(*xqKIT::xq_utf8_next(shown.c_str()) == '\0');

  if (size >= 24) {
    int64_t done, count;
    int remaining, total;
    std::memcpy(&done, data, 8);
    std::memcpy(&count, data + 8, 8);
    std::memcpy(&remaining, data + 16, 4);
    std::memcpy(&total, data + 20, 4);
    const int64_t p = tm_send_backup_percent(done, count, remaining, total);
    check(p == -1 || (p >= 0 && p <= 100));
  }
  return 0;
}
