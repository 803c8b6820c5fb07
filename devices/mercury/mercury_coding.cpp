// The Mercury wire coding: tables, texts, frames, BCD, value decoders, profile addresses,
// energy periods, the clock due test and the numeric password (see mercury_coding.h).
#include "devices/mercury/mercury_coding.h"

#include <cstdio>

#include "devices/common/modbus_crc.h"
#include "foundation/xq_time.h"

// Translates between Mercury meter bytes and program values. A quantity number selects a table
// row, which gives the request code, the expected answer length and how mercury_row_value decodes
// each value. Energy reads go from a period counter to a start time and month, and from these to
// command bytes; profile reads walk 16-byte records through a wrapping address range. The
// functions keep no state between calls, and the decoders do not check lengths, so callers must
// make sure that enough bytes are there.
const mercury_request_row mercury_request_table[mercury_request_count] = {
    {0x00, 0x14, 19, 0, 4, 4, 100, 0x80, 0},   {0x04, 0x14, 19, 4, 4, 4, 100, 0x40, 0},
    {0x08, 0x14, 19, 8, 4, 4, 100, 0, 0},      {0x10, 0x14, 12, 12, 3, 3, 100, 0, 0},
    {0x20, 0x14, 12, 15, 3, 3, 1000, 0, 0},    {0x30, 0x14, 15, 18, 4, 3, 1000, 0x80, 0},
    {0x40, 0x14, 6, 22, 1, 3, 100, 0, 0},      {0x50, 0x14, 12, 23, 3, 3, 100, 0, 0},
    {0x60, 0x14, 9, 26, 3, 2, 100, 0, 0},      {0x70, 0x14, 5, 29, 1, 2, 1, 0, 0},
    {0xF0, 0x14, 19, 30, 4, 4, 1000, 0, 0},    {0xF1, 0x14, 19, 34, 4, 4, 1000, 0, 0},
    {0xF2, 0x14, 19, 38, 4, 4, 1000, 0, 0},    {0xF3, 0x14, 19, 42, 4, 4, 1000, 0, 0},
    {0xF4, 0x14, 19, 46, 4, 4, 1000, 0, 0},
};

// Indexed by quantity number, so the order must match the first and count fields of the request
// table: row 0xF0 starts at 30, which is "EAp".
const char* const mercury_value_names[mercury::value_count] = {
    "P",    "Pa",   "Pb",   "Pc",   "Q",    "Qa",   "Qb",    "Qc",    "S",     "Sa",   "Sb",
    "Sc",   "Ua",   "Ub",   "Uc",   "Ia",   "Ib",   "Ic",    "cosF",  "cosFa", "cosFb",
    "cosFc", "f",   "fUab", "fUac", "fUbc", "cFa",  "cFb",   "cFc",   "t",     "EAp",
    "EAm",  "ERp",  "ERm",  "E1Ap", "E1Am", "E1Rp", "E1Rm",  "E2Ap",  "E2Am",  "E2Rp",
    "E2Rm", "E3Ap", "E3Am", "E3Rp", "E3Rm", "E4Ap", "E4Am",  "E4Rp",  "E4Rm",  "dTime",
};

const char* const mercury_channel_names[mercury::channel_count] = {"Ap", "Am", "Rp", "Rm"};

const char* const mercury_energy_kind_texts[mercury::energy_kind_count] = {
    "за месяц", "за сутки", "на начало месяца", "на начало суток"};

// The rows cover 0..49 without gaps or overlaps, so the first match is the only one. Quantity 16
// falls in row 0x20, which starts at 15, and is the second value of that answer.
const mercury_request_row* mercury_meri_request(int meri) {
  if (meri < 0 || meri >= mercury::meri_dtime) return nullptr;
  for (const mercury_request_row& row : mercury_request_table) {
    if (meri >= row.first && meri < row.first + row.count) return &row;
  }
  return nullptr;
}

std::string mercury_status_text(uint8_t status) {
  switch (status) {
    case 0: return "0 успешно";
    case 1: return "1 Недопустимая команда или параметр";
    case 2: return "2 Внутренняя ошибка счетчика";
    case 3: return "3 Не достаточен уровень доступа для удовлетворения запроса";
    case 4: return "4 Внутренние часы счетчика уже корректировались в течение текущих суток";
    case 5: return "5 Не открыт канал связи";
    default: break;
  }
  char head[8];
  std::snprintf(head, sizeof head, "0x%02X", static_cast<unsigned>(status));
  return std::string(head) + (status == 0x80 ? "0 успешно" : " НЕИЗВЕСТНЫЙ код ответа");
}

// The CRC covers the address as well as the command, hence n + 1 bytes. A two-byte command puts it
// at out[3] and out[4] and returns 5.
size_t mercury_frame(uint8_t* out, size_t capacity, uint8_t address, const uint8_t* command,
                     size_t n) {
  if (out == nullptr || capacity < n + 3) return 0;
  out[0] = address;
  for (size_t i = 0; i < n; ++i) out[1 + i] = command[i];
  const uint16_t crc = tm_modbus::modbus_crc16(out, n + 1);
  out[n + 1] = static_cast<uint8_t>(crc & 0xFF);
  out[n + 2] = static_cast<uint8_t>(crc >> 8);
  return n + 3;
}

uint16_t mercury_crc_received(const uint8_t* frame, size_t covered) {
  return static_cast<uint16_t>(frame[covered] | (frame[covered + 1] << 8));
}

// The digits are tested before the value, so 0x5A is rejected and not read as 60, while 0x59 gives
// 59.
bool mercury_bcd(uint8_t byte, int lo, int hi, int& out) {
  const int high = byte >> 4;
  const int low = byte & 0x0F;
  if (high > 9 || low > 9) return false;
  const int value = high * 10 + low;
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

bool mercury_bcd_time(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                      uint8_t second, int64_t& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The month has to pass its check before it is used as an index into the days table.
  if (!mercury_bcd(year, 0, 99, y) || !mercury_bcd(month, 1, 12, mo) ||
      !mercury_bcd(day, 1, 31, d) || !mercury_bcd(hour, 0, 23, h) ||
      !mercury_bcd(minute, 0, 59, mi) || !mercury_bcd(second, 0, 59, s)) {
    return false;
  }
  static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year_full = 2000 + y;
  int limit = days[mo - 1];
  // The table holds 29 for February, so only non-leap years need the cut to 28.
  if (mo == 2 && !xqKIT::xq_leap_year(year_full)) limit = 28;
  if (d > limit) return false;
  // The meter keeps the zone's local clock, summer time included.
  out = xqKIT::xq_time_from_local_dst(year_full, mo, d, h, static_cast<uint16_t>(mi),
                                  static_cast<uint16_t>(s), 0);
  return true;
}

// The 16-bit halves arrive high half first, each with its low byte first. The mask 0x3F drops both
// top bits whichever of them is the sign. With sign mask 0x80, bytes 00 80 10 27 give -10000,
// which a divisor of 100 turns into -100.
int64_t mercury_raw4(const uint8_t* b, uint8_t sign_mask) {
  if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) return 0;
  const int64_t magnitude = (static_cast<int64_t>(b[1] & 0x3F) << 24) |
                            (static_cast<int64_t>(b[0]) << 16) |
                            (static_cast<int64_t>(b[3]) << 8) | b[2];
  return (b[1] & sign_mask) != 0 ? -magnitude : magnitude;
}

int64_t mercury_raw3(const uint8_t* b, uint8_t sign_mask) {
  // Only signed rows lose the two top bits; an unsigned row uses the whole byte. Bytes 00 E8 03
  // give 1000.
  const int high = sign_mask != 0 ? (b[0] & 0x3F) : b[0];
  const int64_t magnitude = (static_cast<int64_t>(high) << 16) |
                            (static_cast<int64_t>(b[2]) << 8) | b[1];
  return (b[0] & sign_mask) != 0 ? -magnitude : magnitude;
}

int64_t mercury_raw2(const uint8_t* b) { return (static_cast<int64_t>(b[0]) << 8) | b[1]; }

double mercury_row_value(const uint8_t* b, const mercury_request_row& row) {
  int64_t raw = 0;
  switch (row.width) {
    case 4: raw = mercury_raw4(b, row.sign_mask); break;
    case 3: raw = mercury_raw3(b, row.sign_mask); break;
    default: raw = mercury_raw2(b); break;
  }
  const double divisor = row.divisor == 0 ? 1.0 : static_cast<double>(row.divisor);
  return static_cast<double>(raw) / divisor;
}

// Same byte order as mercury_raw4, but all 32 bits count and there is no sign: 00 00 10 27 is
// 10000, giving 1.0.
double mercury_energy_value(const uint8_t* b) {
  if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) return 0.0;
  const uint32_t raw = (static_cast<uint32_t>(b[1]) << 24) | (static_cast<uint32_t>(b[0]) << 16) |
                       (static_cast<uint32_t>(b[3]) << 8) | b[2];
  return static_cast<double>(raw) / 10000.0;
}

double mercury_profile_value(const uint8_t* b, int period_min, uint32_t constant) {
  uint32_t raw = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
  if (raw == 0xFFFF) raw = 0;
  // Whole-number division, so the period should divide 60. With 30 minutes, raw 500 and constant
  // 5000 the result is 2 x 500 / 10000 = 0.1.
  const int per_hour = 60 / period_min;
  return static_cast<double>(per_hour) * static_cast<double>(raw) /
         (2.0 * static_cast<double>(constant));
}

uint32_t mercury_meter_constant(uint8_t byte12) {
  static const uint32_t constants[6] = {5000, 25000, 1250, 500, 1000, 250};
  const int code = byte12 >> 4;
  // A result of 0 marks an unknown code and must not reach mercury_profile_value, which divides by
  // the constant.
  return code < 6 ? constants[code] : 0;
}

uint16_t mercury_profile_first(uint16_t last, int n, bool wrapped) {
  const int32_t back = 16 * (n - 1);
  const int32_t first = static_cast<int32_t>(last) - back;
  // Address 0 does not count as a record, hence the strict test. With last 0x0300 and 48 records,
  // 768 - 752 = 16 is returned directly.
  if (first > 0) return static_cast<uint16_t>(first);
  if (wrapped) {
    int32_t a = (static_cast<int32_t>(last) - 256 - back) % 65536;
    // The remainder keeps the sign of a negative operand: last 0x0100 with 48 records gives -752,
    // which becomes 64784.
    if (a < 0) a += 65536;
    return static_cast<uint16_t>(a);
  }
  return 16;
}

uint16_t mercury_profile_next(uint16_t a) {
  // The walk jumps over 0xFF00 and above as well as 0x0000, so plain addition would leave the
  // range at this point.
  if (a == 0xFEF0) return 0x0010;
  return static_cast<uint16_t>(a + 16);
}

int mercury_energy_periods(int kind) {
  switch (kind) {
    case 0: return 11;
    case 1: return 1;
    case 2: return 12;
    case 3: return 2;
    default: return 0;
  }
}

int64_t mercury_energy_start(int kind, int counter, int64_t now_ms, int& month) {
  if (kind == 0 || kind == 2) {
    // Kind 0 runs counters 0..10, that is 11 months back to 1 month back, so the current month is
    // left out. Kind 2 has one counter more, and 11 gives the start of the current month.
    int months = counter - 11;
    const int64_t start = xqKIT::xq_time_month_add(now_ms, months);
    month = months;
    return start;
  }
  month = 0;
  const int64_t today = xqKIT::xq_time_day_start(now_ms);
  if (kind == 3 && counter == 1) return today;
  // The previous day's start is the start of the day holding the last millisecond before
  // today: a day lasts 23 or 25 hours at a daylight-saving change.
  return xqKIT::xq_time_day_start(today - 1);
}

// Blocks are 0x55 apart, room for five registers 0x11 apart, so tariffs run 0..4. Month 12 with
// tariff 4 gives 0x695, just below the current day's block at 0x6A6. The month must be 1..12 for
// kind 2 and is ignored otherwise.
uint16_t mercury_energy_address(int kind, int tariff, int month, int counter) {
  int base = 0;
  if (kind == 2) {
    base = 0x2AA + (month - 1) * 0x55;
  } else {
    base = counter == 1 ? 0x6A6 : 0x6FB;
  }
  return static_cast<uint16_t>(base + tariff * 0x11);
}

size_t mercury_energy_request(uint8_t* cmd, int kind, int tariff, int month, int counter) {
  if (kind == 0 || kind == 1) {
    cmd[0] = 0x05;
    // The month sits in the high nibble: month 12 gives 0xC3.
    cmd[1] = kind == 0 ? static_cast<uint8_t>((month << 4) | 3) : static_cast<uint8_t>(0x05);
    cmd[2] = static_cast<uint8_t>(tariff);
    return 3;
  }
  const uint16_t address = mercury_energy_address(kind, tariff, month, counter);
  cmd[0] = 0x06;
  cmd[1] = 0x20;
  cmd[2] = static_cast<uint8_t>(address >> 8);
  cmd[3] = static_cast<uint8_t>(address & 0xFF);
  cmd[4] = 0x10;
  return 5;
}

bool mercury_clock_due(uint8_t mode, bool walk_at_start, int64_t now_tick, int64_t last_tick,
                       int64_t period_ns) {
  // The comparison is strict, so a correction is not yet due when exactly period_ns has passed.
  return mode != 0 && walk_at_start && now_tick - last_tick > period_ns;
}

// Filled from the last byte backwards, so small numbers get leading zeros: 258 ends in 01 02. The
// two highest bytes of the number are dropped.
void mercury_password_from_number(uint64_t number, uint8_t out[6]) {
  for (int i = 0; i < 6; ++i) {
    out[5 - i] = static_cast<uint8_t>(number & 0xFF);
    number >>= 8;
  }
}
