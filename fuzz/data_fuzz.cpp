// The live data protocol's texts under arbitrary bytes: the reader of the client's request
// objects (also fed again with the tail it keeps, as the connection does), the value and status
// texts of the replies and the JSON strings of any text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/tm_ws_data_text.h"

namespace {

// Touches everything a handler is given, so the sanitizers see every byte of it.
class sink : public tm_data_request_handler {
public:
  void on_ok() override { ++n; }
  void on_cvit(const std::string& ident) override { take(ident); }
  void on_set_begin() override { ++n; }
  void on_set_element(const std::string& cmd, const std::string& name, const std::string& value,
                      const std::string& status) override {
    take(cmd);
    take(name);
    double v = 0.0;
    if (tm_data_value_number(value, v)) n += static_cast<size_t>(tm_data_value_text(v, 2, 3).size());
    n += tm_data_status_bits(status);
  }
  void on_set_end() override { ++n; }
  void on_watch(const std::string& name) override { take(name); }
  void on_watch_end() override { ++n; }
  size_t n = 0;

private:
  void take(const std::string& s) {
    for (char c : s) n += static_cast<unsigned char>(c);
    const std::string json = tm_data_json_string(s);
    // A text frame carries UTF-8 only: the JSON string of any bytes is valid UTF-8.
    for (size_t i = 0; i < json.size();) {
      const size_t k = tm_data_utf8_length(json, i);
      if (k == 0) __builtin_trap();
      i += k;
    }
    n += json.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sink h;
  const tm_data_read_result r = tm_data_read_requests(text, h);
  if (r.kept_from > text.size()) __builtin_trap();
  if (r.kept_from < text.size()) {
    // The kept tail with the whole input behind it: the next round of a split message.
    const std::string tail = text.substr(r.kept_from);
    const std::string next = tail + text;
    const tm_data_read_result plain = tm_data_read_requests(next, h);
    // The same round with the search position kept from the tail's own read.
    tm_data_scan scan;
    tm_data_read_requests(tail, h, k_data_max_objects, &scan);
    const tm_data_read_result kept = tm_data_read_requests(next, h, k_data_max_objects, &scan);
    if (kept.objects != plain.objects || kept.kept_from != plain.kept_from ||
        kept.malformed != plain.malformed)
      __builtin_trap();
  }
  if (size >= sizeof(double) + 2) {
    double v;
    std::memcpy(&v, data, sizeof v);
    const int type = data[sizeof v] % 4;
    const int precision = static_cast<int8_t>(data[sizeof v + 1]);
    const std::string t = tm_data_value_text(v, type, precision);
    if (t.empty()) __builtin_trap();
    uint32_t status;
    std::memcpy(&status, data, sizeof status);
    if (tm_data_status_bits(tm_data_status_letters(status)) != (status & 0x7FFu)) __builtin_trap();
  }
  return 0;
}
