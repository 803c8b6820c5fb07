// The pure coding of the IEC 60870-5-103 disturbance-data procedure: decoders of the ASDUs the
// protection device sends (23 and 26..31), the encoder of the order and acknowledgement element
// the engine sends (ASDUs 24 and 25), and the texts of the types of order (TOO).
//
// Every decoder gets the bytes of the ASDU from FUN on (the data unit identifier already read)
// and how many of them there are; it checks every field against that count and returns false,
// leaving the record in an unspecified state, when the bytes are too few (counts such as NDV and
// NOT included). Multi-byte fields are little-endian, floats IEEE single precision. Element
// layouts as IEC 60870-5-103 gives them, the "not used" octets included. No state, no clock, no
// log object; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ASDU 23, list of recorded disturbances: FUN, INF, then per entry FAN (2), SOF (1), CP56Time2a
// (7). The entries are as many as the bytes hold; bytes left over that do not make a whole entry
// are refused.
struct iec103_dis_entry {
  uint16_t fan = 0;
  uint8_t sof = 0;
  uint8_t time[7] = {};  // CP56Time2a as received
};
struct iec103_dis_list {
  uint8_t fun = 0;
  uint8_t inf = 0;
  std::vector<iec103_dis_entry> entries;
};
bool iec103_decode_list(const uint8_t* p, int len, iec103_dis_list& out);

// ASDU 26, ready for transmission of disturbance data: FUN, INF, not used, TOV, FAN (2),
// NOF (2), NOC, NOE (2), INT (2), CP32Time2a (4). 17 bytes.
struct iec103_dis_ready {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint8_t tov = 0;
  uint16_t fan = 0;
  uint16_t nof = 0;
  uint8_t noc = 0;
  uint16_t noe = 0;
  uint16_t interval = 0;  // INT, µs
  uint8_t time[4] = {};   // CP32Time2a as received
};
bool iec103_decode_ready(const uint8_t* p, int len, iec103_dis_ready& out);

// ASDU 27, ready for transmission of a channel: FUN, INF, not used, TOV, FAN (2), ACC, RPV,
// RSV, RFA (floats). 19 bytes.
struct iec103_dis_channel {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint8_t tov = 0;
  uint16_t fan = 0;
  uint8_t acc = 0;
  float rpv = 0.0f;  // rated primary value
  float rsv = 0.0f;  // rated secondary value
  float rfa = 0.0f;  // reference factor
};
bool iec103_decode_channel(const uint8_t* p, int len, iec103_dis_channel& out);

// ASDU 28, ready for transmission of tags: FUN, INF, not used, not used, FAN (2). 6 bytes.
struct iec103_dis_tags_ready {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint16_t fan = 0;
};
bool iec103_decode_tags_ready(const uint8_t* p, int len, iec103_dis_tags_ready& out);

// ASDU 29, transmission of tags: FUN, INF, FAN (2), NOT, TAP (2), then NOT × (FUN, INF, DPI).
struct iec103_dis_tag {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint8_t dpi = 0;
};
struct iec103_dis_tags {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint16_t fan = 0;
  uint8_t count = 0;  // NOT
  uint16_t tap = 0;   // tag position
  std::vector<iec103_dis_tag> tags;
};
bool iec103_decode_tags(const uint8_t* p, int len, iec103_dis_tags& out);

// ASDU 30, transmission of disturbance values: FUN, INF, not used, TOV, FAN (2), ACC, NDV,
// NFE (2), then NDV single disturbance values (signed 16-bit).
struct iec103_dis_values {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint8_t tov = 0;
  uint16_t fan = 0;
  uint8_t acc = 0;
  uint8_t ndv = 0;
  uint16_t nfe = 0;  // number of the first element (0 for the first sample)
  std::vector<int16_t> values;
};
bool iec103_decode_values(const uint8_t* p, int len, iec103_dis_values& out);

// ASDU 31, end of transmission: FUN, INF, TOO, TOV, FAN (2), ACC. 7 bytes.
struct iec103_dis_end {
  uint8_t fun = 0;
  uint8_t inf = 0;
  uint8_t too = 0;
  uint8_t tov = 0;
  uint16_t fan = 0;
  uint8_t acc = 0;
};
bool iec103_decode_end(const uint8_t* p, int len, iec103_dis_end& out);

// The element of ASDUs 24 and 25 from FUN on: FUN, INF 0, TOO, TOV 1, FAN (2), ACC. Writes
// iec103_order_size bytes and returns that count.
constexpr int iec103_order_size = 7;
int iec103_encode_order(uint8_t* out, uint8_t fun, uint8_t too, uint16_t fan, uint8_t acc);

// The log text of a type of order: "1(выбор повреждения)" ... for the values below 70 that have
// one, otherwise the number followed by "(резерв)".
std::string iec103_too_text(int too);
