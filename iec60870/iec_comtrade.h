// Pure building of the COMTRADE files (IEEE C37.111-1999, ASCII) of a disturbance record
// received over IEC 60870-5-103: the analogue channel line, the configuration text, the data
// lines, the file-name stem and the filter that keeps names safe for a file system.
//
// Values are written as received (the raw single disturbance values), so an analogue channel's
// multiplier is the reference factor RFA of the device and its offset 0; the values are
// secondary values with the rated primary and secondary values as the ratio. Channel indexes are
// plain numbers, dates dd/mm/yyyy, lines end with CR LF. No state, no log, no files; any thread
// may call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "iec60870/iec_types.h"

// Tag position (element number) → FUN × 256 + INF → state character "0" or "1".
using comtrade_tags = std::map<int, std::map<uint16_t, char>>;

// The text with every byte that is not an ASCII letter, digit, "-", "_" or a byte of 0x80 and
// above (UTF-8) replaced by "_": no "/", ".", blanks or control characters reach a file name.
std::string comtrade_safe_name(const std::string& text);

// The text as a field of the comma-separated configuration file: every "," and every byte below
// 0x20 (CR, LF, NUL ...) replaced by "_", so device texts cannot split a field or a line.
std::string comtrade_cfg_field(const std::string& text);

// Name, phase and units of an analogue channel: the descriptor's texts, or where one is missing
// or empty the defaults of ACC 1..8 (Ia, Ib, Ic, In, Vae, Vbe, Vce, Ven; A, B, C, -, A, B, C, -;
// A ×4, kV ×4), for another ACC the name "ACC=n" with empty phase and units.
struct comtrade_analogue_texts {
  std::string name;
  std::string phase;
  std::string units;
};
comtrade_analogue_texts comtrade_analogue_defaults(uint8_t acc, const xqtm_ASDU_par::t_dischA* d);

// The configuration line of analogue channel n (1-based) with its ACC and descriptor (may be
// null): "n,name,phase,ccbm,units,RFA,0,skew,-32767,32767,RPV,RSV,S" and CR LF. RPV and RSV are
// written with trailing zeros removed, RFA with up to 7 significant digits; the texts pass
// through comtrade_cfg_field.
std::string comtrade_analogue_line(int n, uint8_t acc, const xqtm_ASDU_par::t_dischA* d, float rpv,
                                   float rsv, float rfa);

// The data-row start of sample n (1-based): "n,offset" with offset = (n − 1) × interval µs.
std::string comtrade_row_start(int n, uint16_t interval);

// The digital channels of a record: the distinct FUN × 256 + INF of the tags at position 0, in
// ascending order.
std::vector<uint16_t> comtrade_digital_channels(const comtrade_tags& tags);

// What the configuration text is built from.
struct comtrade_record {
  std::string record_name;  // station name field (may be empty)
  std::string device_id;    // recording device field
  int analogue_count = 0;
  std::string analogue_lines;     // comtrade_analogue_line texts in order of reception
  std::vector<uint16_t> digital;  // comtrade_digital_channels
  const std::map<uint16_t, xqtm_ASDU_par::t_dischD*>* descriptors = nullptr;  // may be null
  int line_frequency = 50;
  uint16_t interval = 0;  // INT, µs
  uint16_t noe = 0;       // samples
  int64_t time_ms = 0;    // first sample and trigger, ms UTC (written as local time)
};

// The whole ".cfg" text, CR LF line ends. The sample rate is 1000000 / INT, 0 when INT is 0.
// The record name, the device identification and the digital descriptor texts pass through
// comtrade_cfg_field (analogue_lines are taken as built).
std::string comtrade_cfg_text(const comtrade_record& r);

// The ".dat" lines of a record, built row after row in one pass over the tag positions: the row
// text, then per digital channel "," and the state of the latest tag at or before that element
// ("0" before any), then CR LF. The channel list is ascending (as comtrade_digital_channels gives
// it). The tags and the channel list must outlive the object and stay unchanged; rows are taken in ascending element order (an index below a former one keeps the
// states already reached). The cost is one step per row and channel plus one per tag.
class comtrade_dat_rows {
 public:
  comtrade_dat_rows(const comtrade_tags& tags, const std::vector<uint16_t>& digital);
  // The line of the row with 0-based index (the element number).
  std::string line(const std::string& row, int index);

 private:
  const comtrade_tags& tags_;
  const std::vector<uint16_t>& digital_;
  comtrade_tags::const_iterator next_;  // the first tag position not applied yet
  std::string states_;                  // per digital channel, "0" or "1"
};

// Folder + the time as "%y%m%d_%H%M%S_%V" (local) + "_" FAN "_" + safe device identification +
// ("_" + safe record name when not empty); the files add ".cfg" and ".dat". The safe record name
// is cut to its first 64 bytes (never inside a UTF-8 sequence) so that a long name still gives
// a name the file system takes; the ".cfg" text keeps the whole name.
constexpr size_t k_comtrade_name_limit = 64;
std::string comtrade_file_stem(const std::string& folder, int64_t time_ms, uint16_t fan,
                               const std::string& device_id, const std::string& record_name);
