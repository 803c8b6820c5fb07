// Fuzz target of the 3020 frames: the input's first byte sets the device address and the second
// the configured function code (as a signed byte, so negative codes are met too, moved as the
// registers move them); the rest is taken as answers gathered over reads, as the component
// gathers them: each chunk is preceded by one byte whose low four bits give its length; once ten
// bytes are in, the answer checks run and a valid answer's value, flags and status texts are
// taken. No crash, no read beyond the 10-byte answer, no undefined behaviour; every failure is one
// of the five texts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "devices/transducers/xx3020_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t kp = data[0];
  const int32_t configured = static_cast<int8_t>(data[1]) * (data[1] & 1 ? 1 : 257);
  const uint16_t code = xx3020_code_move(configured);
  const std::string code_text = xx3020_code_text(configured);
  if (code_text.size() < 2 || code_text.size() > 4) __builtin_trap();
  uint8_t request[xx3020::request_size];
  xx3020_request(request, kp, code);
  if (request[6] != xx3020_checksum(request + 1, 5)) __builtin_trap();

  uint8_t rx[xx3020::answer_size];
  size_t received = 0;
  size_t at = 2;
  while (at < size) {
    size_t n = static_cast<size_t>(data[at++] & 0x0F);
    if (n > size - at) n = size - at;
    if (n > xx3020::answer_size - received) n = xx3020::answer_size - received;
    std::memcpy(rx + received, data + at, n);
    received += n;
    at += n;
    if (received < xx3020::answer_size) continue;
    received = 0;
    const char* error = xx3020_check_answer(rx, kp, code);
    if (error != nullptr) {
      const std::string e = error;
      if (e != "ошибка Старт-байт" && e != "ошибка Стоп кадр" && e != "ошибка CRC" &&
          e != "неверный адрес прибора" && e != "неверный код функции") {
        __builtin_trap();
      }
      continue;
    }
    const double value = xx3020_value(rx);
    if (std::isnan(value)) __builtin_trap();
    const uint16_t flags = xx3020_flags(rx);
    const std::string text = xx3020_status_text(flags);
    if (!text.empty() && text.compare(0, 2, "\r\n") != 0) __builtin_trap();
    if (static_cast<uint16_t>(xx3020_flags_signed(rx)) != flags) __builtin_trap();
  }
  return 0;
}
