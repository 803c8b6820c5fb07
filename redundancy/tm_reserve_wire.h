// The bytes of the main/standby link, without socket, clock or signal buffer: the message header
// ("key=value\r\n" lines closed by an empty line, the body length in "sz") and the value entries
// of the data message "sData".
//
// A message is a header followed by exactly "sz" body bytes. A data body is a run of entries,
// each L + 21 bytes:
//   1 byte name length L, L bytes name, int32 integer part, int32 scaled fraction, uint16 status
//   (the low 16 bits of the status word), uint16 reserved, int64 time (ms since 1970);
// multi-byte fields little-endian on every host. The integer part is the value truncated toward
// zero; the fraction is (value - integer part) rounded half away from zero to p decimals, times
// 10^p, truncated (p the signal's precision, taken as 0..9 here).
//
// A value the two 32-bit fields cannot hold (not finite, or its integer part outside the 32-bit
// range) travels whole: the reserved field is then res_entry_whole and the eight bytes of the
// two fields hold the IEEE double, little-endian. Every other entry has reserved 0.
//
// Above: the link handlers (tm_reserve_link.h) and the fuzz target. All functions are pure and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/xq_cfg.h"

// The fixed part of an entry.
constexpr size_t res_entry_fixed = 21;
// A name is at most this long (its length travels in one byte).
constexpr size_t res_name_max = 255;
// The reserved field of an entry that carries the whole double.
constexpr uint16_t res_entry_whole = 1;
// The largest body a message may announce; a larger "sz" ends the link.
constexpr int64_t res_body_max = 64LL * 1024 * 1024;
// The main packs at most this much into one "sData" body; what does not fit goes in the next.
constexpr size_t res_data_body_max = 1024 * 1024;
// The end of a header.
constexpr const char* res_header_end = "\r\n\r\n";

// The precision the entry codec uses for a signal's decimals: below 0 as 0, above 9 as 9.
int res_precision(int precision);

// Writes one entry at out (room for res_entry_fixed + name length bytes; a longer name than
// res_name_max is cut there) and returns the bytes written.
size_t res_entry_put(uint8_t* out, const std::string& name, double value, uint32_t status,
                     int64_t time, int precision);
// The bytes res_entry_put writes for a name.
size_t res_entry_size(const std::string& name);

// One decoded entry; name points into the decoded bytes.
struct res_entry {
  const char* name = nullptr;
  size_t name_len = 0;
  int32_t integer = 0;
  int32_t fraction = 0;
  uint16_t status = 0;
  uint16_t reserved = 0;
  int64_t time = 0;
  double whole = 0;  // the carried double when reserved is res_entry_whole
};
// Reads the entry at data when all of it lies within the n bytes: its size, else 0 (more bytes
// are needed).
size_t res_entry_get(const uint8_t* data, size_t n, res_entry& out);
// The value of a decoded entry for this node's precision of the signal: the carried double, or
// the integer part plus fraction / 10^p (no division for a zero fraction).
double res_entry_value(const res_entry& e, int precision);

// The header text before "\r\n\r\n" split into its keys (xq_cfg_parse rules).
void res_header_parse(const std::string& text, xqKIT::xq_str_map& map);
// The body length of a parsed header: a missing "sz" is 0; anything but decimal digits, or a
// length above max, gives false.
bool res_body_size(const xqKIT::xq_str_map& map, int64_t max, int64_t& out);
// "key=value\r\n".
void res_header_line(std::string& header, const std::string& key, const std::string& value);
