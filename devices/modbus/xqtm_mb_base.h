// What the Modbus engines of both roles share: the parameter block, the receive and send areas
// (lent by a shared port, or owned), the byte-position tables of the register coding, the line
// timing and the traffic dump with its log lines. The client parsers derive from it; a server
// engine derives from it the same way.
//
// Threads: one engine is driven by its connection's thread only. Ownership: the log and the
// link interface are the component's; lent areas belong to the port and must outlive the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/common/modbus_crc.h"
#include "devices/modbus/mb_coding.h"
#include "devices/modbus/xqtm_mb.h"
#include "foundation/xq_log_filter.h"

// The least size of a lent area: the largest frame (MBAP header 6, PDU 253, CRC 2), rounded.
constexpr int mb_frame_area_min = 262;

// The Modbus ASCII line of both roles. What reading a line (":" and hex pairs, without CR LF)
// found: bytes (the frame, the LRC cut off), a character or digit count that is not hex pairs
// or does not fit (format), or an LRC that does not match (lrc).
enum class mb_ascii_line : uint8_t { bytes, format, lrc };
// The pairs after ":" of the line of len characters into out (room bytes); n gets the frame's
// length without its LRC byte.
inline mb_ascii_line mb_ascii_decode(const uint8_t* line, int len, uint8_t* out, int room,
                                     int& n) {
  const int digits = len - 1;
  if (digits < 2 || digits % 2 != 0 || digits / 2 > room) return mb_ascii_line::format;
  const int m = digits / 2;
  for (int i = 0; i < m; ++i) {
    if (!modbus_hex_byte_read(reinterpret_cast<const char*>(line + 1 + 2 * i), out[i])) {
      return mb_ascii_line::format;
    }
  }
  if (tm_modbus::modbus_lrc(out, static_cast<size_t>(m - 1)) != out[m - 1]) {
    return mb_ascii_line::lrc;
  }
  n = m - 1;
  return mb_ascii_line::bytes;
}
// ":" + the n bytes as hex pairs + their LRC + CR LF at text (room for 2 n + 5); the length.
inline int mb_ascii_encode(const uint8_t* bytes, int n, uint8_t* text) {
  char* t = reinterpret_cast<char*>(text);
  t[0] = ':';
  for (int i = 0; i < n; ++i) tm_modbus::hex_byte_write(t + 1 + 2 * i, bytes[i]);
  tm_modbus::hex_byte_write(t + 1 + 2 * n, tm_modbus::modbus_lrc(bytes, static_cast<size_t>(n)));
  t[2 * n + 3] = '\r';
  t[2 * n + 4] = '\n';
  return 2 * n + 5;
}

class xqtm_mb_base : public xqKIT::xq_buf_parser {
public:
  // own_area: the size of each own area used until set_frame_extras lends the port's.
  xqtm_mb_base(const xqtm_mb_params& params, int own_area);
  // Reports the link down (set_ok(0)) when a link interface was given.
  ~xqtm_mb_base() override;

  uint8_t* send_buf() override { return tx_; }
  int send_len() override { return send_len_; }
  xqKIT::xq_log* dump_log() override { return params_.log; }
  // Takes the port's areas when both hold the largest frame (mb_frame_area_min); returns 1
  // then, else 0 and the areas in use stay.
  int set_frame_extras(uint8_t* rx, int rx_size, uint8_t* tx, int tx_size) override;
  int timeout_ms() override { return wait_ms_; }

  // ---- Log lines (nothing without a log) ----
  void log_error(const std::string& text);
  void log_warning(const std::string& text);
  void log_message(const std::string& text);
  // Decoded lines are wanted (bit 1 of the dump level).
  bool text_on();
  // The engine has a log: messages are worth formatting.
  bool logging() const { return params_.log != nullptr; }
  // A decoded line: begun with the direction mark (1 received, 0 sent), appended, written.
  void line_begin(uint8_t flag);
  void line_add(const std::string& text);
  void line_end();
  // Hex dump of a frame when bit 0 of the dump level is set; the text form with text set.
  void dump_frame(uint8_t flag, const uint8_t* bytes, int count, bool text = false);

  const xqtm_mb_params& params() const { return params_; }
  const tm_modbus::mb_orders& orders() const { return orders_; }
  double char_ms() const { return char_ms_; }

protected:
  xqtm_mb_params params_;
  tm_modbus::mb_orders orders_;
  uint8_t* rx_;
  int rx_size_;
  uint8_t* tx_;
  int tx_size_;
  std::vector<uint8_t> own_rx_;
  std::vector<uint8_t> own_tx_;
  int received_ = 0;    // bytes gathered for the frame in hand
  int send_len_ = 0;
  int header_len_ = 0;  // 6 on TCP (the MBAP header before the unit address), else 0
  std::vector<double> values_;
  xqKIT::xq_log_filter filter_;
  int wait_ms_ = 100;     // what timeout_ms answers
  double char_ms_ = 20.0;  // character time until the line speed is known
};

// printf-style text for the log lines.
std::string xqtm_mb_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
