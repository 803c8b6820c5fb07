// The wire coding of the Mercury electricity meters: the table of instantaneous-value requests,
// the names of the quantities, channels and energy kinds, the status texts, frames with their
// CRC, checked BCD fields and times, the value decoders, the load-profile address walk, the
// energy periods and their requests, the clock due test and the numeric password.
//
// Frames are the device address, the command or answer bytes and the Modbus CRC-16 of all bytes
// before it, low-order byte first. Values are read byte by byte from the received range, never
// through casts, so the code is the same on big- and little-endian hosts.
//
// Pure functions over byte ranges and constant tables: callable from any thread. Every text is
// a new std::string on each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mercury {

// Quantities ("meri") 0..49 are read by the request table; 50 ("dTime") is the difference
// between the meter's fixation time and the server's, in milliseconds.
constexpr int value_count = 51;
constexpr int meri_dtime = 50;
constexpr int channel_count = 4;
constexpr int energy_kind_count = 4;

}  // namespace mercury

// One request 0x08 <code> <bwri> whose answer carries `count` consecutive quantities starting at
// "meri" `first`, each `width` bytes, divided by `divisor`; `sign_mask` selects the sign bit of
// the value's first (3-byte) or second (4-byte) byte, 0 for unsigned rows. Ten bytes of table
// data in this order.
struct mercury_request_row {
  uint8_t bwri;
  uint8_t code;     // 0x14 in every row
  uint8_t length;   // whole answer: address, values, CRC
  uint8_t first;
  uint8_t count;
  uint8_t width;    // 2, 3 or 4
  uint16_t divisor;
  uint8_t sign_mask;
  uint8_t spare;
};

constexpr int mercury_request_count = 15;
// The 15 rows in ascending BWRI order (0x00 .. 0xF4).
extern const mercury_request_row mercury_request_table[mercury_request_count];

// The 51 quantity names by "meri" ("P", "Pa", ... "E4Rm", "dTime").
extern const char* const mercury_value_names[mercury::value_count];
// The row that reads the "meri", null for 50 and for values outside 0..49.
const mercury_request_row* mercury_meri_request(int meri);

// Channel names by "mercan": "Ap", "Am", "Rp", "Rm".
extern const char* const mercury_channel_names[mercury::channel_count];
// Energy kind texts by "mermas": "за месяц", "за сутки", "на начало месяца", "на начало суток".
extern const char* const mercury_energy_kind_texts[mercury::energy_kind_count];

// The text of an answer's status byte: 0..5 their own texts, any other "0x%02X" followed by
// "0 успешно" for 0x80 and " НЕИЗВЕСТНЫЙ код ответа" otherwise.
std::string mercury_status_text(uint8_t status);

// ---- Frames ------------------------------------------------------------------------------------
// Writes address, the n command bytes and the CRC (low byte first) into out; returns the frame
// length (n + 3), or 0 when it does not fit in capacity bytes.
size_t mercury_frame(uint8_t* out, size_t capacity, uint8_t address, const uint8_t* command,
                     size_t n);
// The CRC stored after the first `covered` bytes (low byte first); covered + 2 bytes must lie
// in the range.
uint16_t mercury_crc_received(const uint8_t* frame, size_t covered);

// ---- BCD and times ---------------------------------------------------------------------------
// A packed BCD byte whose two digits are 0-9 and whose value lies in lo..hi: true and the value
// in out; otherwise false and out untouched.
bool mercury_bcd(uint8_t byte, int lo, int hi, int& out);
// A local time from BCD fields (year within the century): every digit 0-9, month 1-12, the day
// within that month, hour 0-23, minute and second 0-59. True and the time (ms since 1970 UTC,
// read with the zone's daylight saving of that moment, xq_time_from_local_dst) in out; otherwise
// false and out untouched.
bool mercury_bcd_time(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                      uint8_t second, int64_t& out);

// ---- Value decoders (b points at the value's first byte in frame order) ----------------------
// 4 bytes: FF FF FF FF gives 0; else (B1 & 0x3F) << 24 | B0 << 16 | B3 << 8 | B2, negative when
// B1 & sign_mask is not 0.
int64_t mercury_raw4(const uint8_t* b, uint8_t sign_mask);
// 3 bytes: (B0, masked to 0x3F when the row has a sign mask) << 16 | B2 << 8 | B1, negative when
// B0 & sign_mask is not 0.
int64_t mercury_raw3(const uint8_t* b, uint8_t sign_mask);
// 2 bytes: B0 << 8 | B1, never negative.
int64_t mercury_raw2(const uint8_t* b);
// The value of the row's width at b divided by the row's divisor (a divisor of 0 counts as 1).
double mercury_row_value(const uint8_t* b, const mercury_request_row& row);
// An energy register: FF FF FF FF gives 0; else (B1 << 24 | B0 << 16 | B3 << 8 | B2) / 10000.
double mercury_energy_value(const uint8_t* b);
// A load-profile value: raw := b[0] (low) | b[1] << 8, 0xFFFF giving 0; the result is
// (60 div period) x raw / (2 x constant). The caller ensures period and constant are not 0.
double mercury_profile_value(const uint8_t* b, int period_min, uint32_t constant);
// The meter constant in impulses per kWh for the code in the high nibble of byte 12 of the
// parameter answer: 5000, 25000, 1250, 500, 1000, 250; 0 for a code of 6 or more.
uint32_t mercury_meter_constant(uint8_t byte12);

// ---- Load-profile addresses (16-byte records) ------------------------------------------------
// The first address of a pass reading n records back to `last`: last - 16 x (n - 1) when that
// is above 0; else (last - 256 - 16 x (n - 1)) modulo 65536 when the memory has wrapped (bit 7
// of the status byte of the last-profile answer), else 16.
uint16_t mercury_profile_first(uint16_t last, int n, bool wrapped);
// The address after a: a + 16, 0xFEF0 being followed by 0x0010.
uint16_t mercury_profile_next(uint16_t a);
// Records allowed per profile pass.
constexpr int mercury_profile_per_pass = 48;

// ---- Energy periods --------------------------------------------------------------------------
// The number of periods of the kind, oldest first: 11, 1, 12, 2 for kinds 0..3 (0 otherwise).
int mercury_energy_periods(int kind);
// The start of period `counter` of the kind relative to now: kinds 0 and 2 the first of the
// month counter - 11 months away (month := its number 1..12), kind 1 and counter 0 of kind 3
// the start of the previous day (the local day before today's, 23 or 25 hours long at a
// daylight-saving change), counter 1 of kind 3 the start of the current day (month := 0).
int64_t mercury_energy_start(int kind, int counter, int64_t now_ms, int& month);
// The command bytes (after the address) of the energy request into cmd (room for 5 bytes);
// returns their number: kind 0: 05, month << 4 | 3, tariff; kind 1: 05, 05, tariff; kinds 2 and
// 3: 06 20, address high, address low, 10 with the address of mercury_energy_address.
size_t mercury_energy_request(uint8_t* cmd, int kind, int tariff, int month, int counter);
// Memory address of a start-of-period register: base + tariff x 0x11 with base 0x2AA +
// (month - 1) x 0x55 for kind 2, 0x6FB for the previous day's start (kind 3, counter 0) and
// 0x6A6 for the current day's (kind 3, counter 1).
uint16_t mercury_energy_address(int kind, int tariff, int month, int counter);

// ---- Clock ------------------------------------------------------------------------------------
// A correction or setting of the meter clock is due: mode not 0, the instant walk at its start
// and more than period_ns passed on the monotonic clock since last_tick.
bool mercury_clock_due(uint8_t mode, bool walk_at_start, int64_t now_tick, int64_t last_tick,
                       int64_t period_ns);

// ---- Password ---------------------------------------------------------------------------------
// The six password bytes of a numeric password: the number's six low-order bytes, most
// significant first (0x010101010101 -> 01 01 01 01 01 01; 123456 -> 00 00 00 01 E2 40).
void mercury_password_from_number(uint64_t number, uint8_t out[6]);
