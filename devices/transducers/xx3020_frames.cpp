// The 3020 frames: request, answer checks, flags texts, value and function codes (see
// xx3020_frames.h).
#include "devices/transducers/xx3020_frames.h"

#include <cmath>
#include <cstdio>

#include "foundation/xq_byte_order.h"

namespace {

// Builds the request frame and checks and decodes the answer frame, byte by byte. An answer should
// pass xx3020_check_answer before the flags and value readers see it, because those test nothing
// and would turn a damaged frame into plausible numbers. The functions share no changing state,
// only the constant table of bits and texts. A configured code goes through keep16 for both its
// moved form and its text, so both start from the same 16 bits.
struct flag_text {
  uint16_t bit;
  const char* text;
};

const flag_text flag_texts[] = {
    {0x0001, "\r\nСбой программы."},
    {0x0002, "\r\nСбой синхронизации АЦП."},
    {0x0004, "\r\nСбой опоры АЦП (помеха по питанию)."},
    {0x0008, "\r\nПерегрузка АЦП (Превышен допустимый уровень входного сигнала)."},
    {0x0010, "\r\nСбой EEPROM."},
    {0x0080, "\r\nСбой генератора."},
    {0x2000, "\r\nПоказания за границей верхней уставки."},
    {0x8000, "\r\nДанные измерений недостоверны (в случае сбоя или перегрузки АЦП)."},
};

// The configured code kept to its low 16 bits.
uint16_t keep16(int32_t configured) {
  return static_cast<uint16_t>(static_cast<uint32_t>(configured) & 0xFFFFu);
}

}  // namespace

uint8_t xx3020_checksum(const uint8_t* first, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += first[i];
  return static_cast<uint8_t>(sum & 0xFFu);
}

void xx3020_request(uint8_t* out, uint8_t kp, uint16_t code) {
  out[0] = xx3020::start_byte;
  out[1] = kp;
  xqKIT::xq_byte_order.set_u16_be(code, out + 2);
  out[4] = 0;
  out[5] = 0;
  // The start byte stays outside the sum: kp 1 with code 0x0100 gives 1 + 1 + 0 + 0 + 0 = 2.
  out[6] = xx3020_checksum(out + 1, 5);
  out[7] = xx3020::stop_byte;
}

const char* xx3020_check_answer(const uint8_t* a, uint8_t kp, uint16_t code) {
  if (a[0] != xx3020::start_byte) return "ошибка Старт-байт";
  if (a[9] != xx3020::stop_byte) return "ошибка Стоп кадр";
  if (a[8] != xx3020_checksum(a + 1, 7)) return "ошибка CRC";
  if (a[1] != kp) return "неверный адрес прибора";
  if (a[2] != static_cast<uint8_t>(code >> 8)) return "неверный код функции";
  return nullptr;
}

uint16_t xx3020_flags(const uint8_t* a) { return xqKIT::xq_byte_order.get_u16_le(a + 3); }

int xx3020_flags_signed(const uint8_t* a) { return xqKIT::xq_byte_order.get_i16_le(a + 3); }

double xx3020_value(const uint8_t* a) {
  const int mantissa = xqKIT::xq_byte_order.get_i16_le(a + 5);
  // The cast gives the byte its sign: mantissa 25 with 0xFE means 25 x 2^-2 = 6.25, where an
  // unsigned 254 would scale it up enormously.
  const int exponent = static_cast<int8_t>(a[7]);
  return std::ldexp(static_cast<double>(mantissa), exponent);
}

std::string xx3020_status_text(uint16_t flags) {
  std::string text;
  for (const flag_text& f : flag_texts) {
    if ((flags & f.bit) != 0) text += f.text;
  }
  return text;
}

uint16_t xx3020_code_move(int32_t configured) {
  const uint16_t code = keep16(configured);
  // As a signed 16-bit value the code is below 256 when it is 0..255 or its top bit is set.
  const bool one_byte = code < 256u || (code & 0x8000u) != 0;
  // 3 becomes 0x0300, -2 (0xFFFE) becomes 0xFE00 and 0x0103 stays.
  return one_byte ? static_cast<uint16_t>((uint32_t{code} << 8) & 0xFFFFu) : code;
}

std::string xx3020_code_text(int32_t configured) {
  char text[8];
  // Four digits at most, so text always has room for the ending zero.
  std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(keep16(configured)));
  return std::string(text);
}
