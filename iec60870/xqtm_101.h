// The FT1.2 link layer of IEC 60870-5-101 and -103: frames the ASDUs of the application layer
// (xqtm_ASDU) in fixed frames (0x10 C A CS 0x16), variable frames (0x68 L L 0x68 C A ASDU CS
// 0x16) and the single control character, over a serial line or a shared port. Pure logic: the
// port's channel thread feeds received bytes through the parser contract and sends what process
// prepared.
//
// One class serves the three link modes: unbalanced primary (polls a controlled station: link
// status, link reset, class 1 and class 2 requests, user data with confirmation), balanced
// (both stations send as primary, no class polling) and unbalanced secondary (only answers).
//
// Robustness: a frame whose length octets disagree, whose second start byte, end byte or
// checksum is wrong is logged, counted and dropped, never parsed. A bad or missing answer makes
// the primary send the very same request again (same bytes, same FCB), so user data is never
// lost by asking the application layer for a new ASDU.
//
// Threads: one object is driven by one channel thread; the station's xqtm_OK is called on it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "iec60870/xqtm_asdu.h"

// The link parameters the station fills in (copied at construction).
struct iec_ft12_params {
  int kp = 1;                    // link address
  xqKIT::xqtm_OK* ok = nullptr;  // the station's link state (not owned; may be null)
  uint8_t log_d = 0;   // dump levels 0..3 (bit 0 hex, bit 1 text): data frames,
  uint8_t log_c = 0;   // link-control frames (status, reset, acknowledgements),
  uint8_t log_r = 0;   // class requests and their answers
  uint8_t e5 = 0;      // single control character for a positive acknowledgement, 0: none
  uint8_t m101 = 0;    // 0 unbalanced primary, 1 balanced, 2 unbalanced secondary
  uint8_t bdir = 0;    // balanced mode: non-zero sets DIR in every control field sent
  uint8_t kp_len = 1;  // link-address bytes, 0..2
  uint8_t packrep = 3; // repetitions of an unanswered request
  int mbtin = 0;       // extra response time, ms
  uint8_t clsp1 = 0;   // class 1 spacing: every clsp1 + 1-th request is class 1 (0: off)
  uint8_t clsp2 = 0;   // class 2 spacing: every clsp2 + 1-th request is class 2 (0: off)
};

class xqtm_101 : public xqtm_ASDU {
public:
  // Both blocks are copied. The 103 variant is chosen by a disturbance interface in the
  // application-layer block. The link starts reset: a primary begins with request status of
  // link (101) or reset of remote link (103), a secondary waits for the first request.
  xqtm_101(const iec_asdu_params& asdu_params, const iec_ft12_params& params);
  // Reports the link down.
  ~xqtm_101() override;

  // n new bytes at recv_buf (0: time tick). Answers xq_pass_continue, xq_pass_unchanged (an
  // incomplete frame, nothing else done) or xq_pass_end (primary time-out without repetitions
  // left, secondary time-out, the sixth unexpected byte within 15 s).
  int process(int n) override;
  // The prepared length; re-stamps a clock synchronisation just built with the time of handing
  // it over when the measured delay changed.
  int send_len() override;
  std::string name() override;  // "101_2"
  void set_speed(int bits_per_second) override;
  int timeout_ms() override;
  // Restarts the link of the configured mode.
  void reset_link() override;

private:
  static constexpr int none = -1;
  static constexpr int64_t ms_ns = 1000000;
  // What handling a held frame asks of the receive loop.
  enum class step { next, stop, wait };

  // Link restart: 0 full, 1 primary after a time-out, 2 secondary.
  void reset(int kind);

  // ---- Receiving ------------------------------------------------------------------------------
  // Handles the complete frames held; false when the connection is to end. handled: frames
  // taken out of the receive area.
  bool receive(bool& incomplete, int& handled);
  // A checked frame with PRM set at position at of the receive area.
  step secondary_frame(int at, int len, bool variable);
  // A checked frame with PRM clear (or the single control character) at position at.
  void primary_answer(int at, int len, bool variable, bool single);
  void class_polling(bool acd);
  void reset_acknowledged(bool acd);
  void data_acknowledged(bool acd);
  // A failed check: hex dump and error line, then the cost of a bad answer.
  void frame_error(const std::string& message, const uint8_t* bytes, int count);
  void bad_answer();
  bool room(int bytes) { return xqtm_ASDU::send_len() + bytes <= send_area_size; }
  void answer_fixed(uint8_t fc);
  void answer_ack();
  void remember_answer(int from);

  // ---- Sending --------------------------------------------------------------------------------
  void build_primary();
  void send_request_again(int fc);
  // Fixed frame at position at of the send area; returns its length.
  int put_fixed(int at, uint8_t c);
  void put_address(uint8_t* at) const;
  void keep_request(int len);
  void after_request(int len);
  uint8_t dir() const { return mode_ == 1 && link_.bdir != 0 ? 0x80 : 0x00; }

  // ---- Logging --------------------------------------------------------------------------------
  // Text lines of kind 0x02, 0x08 or 0x20 (fc none: without the prefix).
  void text(int kind, uint8_t flag, int fc, const std::string& message);
  void hex(int kind, uint8_t flag, const uint8_t* bytes, int count);
  static int hex_kind(int fc);
  void warn(int kind, const std::string& message);
  void warning(const std::string& message);  // whatever the dump mask
  void error(const std::string& message);
  void error_dump(const uint8_t* bytes, int count);
  std::string prefix(int fc) const;

  const iec_ft12_params link_;
  const int mode_;
  const bool iec103_;
  const int kp_len_;
  const int fixed_len_;
  const int64_t sync_shift_ms_;
  std::string e5_text_;
  std::string station_text_;

  int next_fc_ = none;
  int awaited_fc_ = none;
  int repeat_fc_ = none;  // a bad answer: the stored request goes out again
  uint8_t fcb_ = 0;
  bool established_ = false;
  bool available_ = false;
  int budget_ = 5;
  int repetitions_ = 0;
  int last_rx_fcb_ = none;
  int class_counter_ = 0;
  uint16_t frame_counter_ = 0;
  uint16_t ack_counter_ = 0;
  int64_t last_rx_ = 0;
  int64_t last_tx_ = 0;
  int64_t response_timeout_ = 0;  // ns, primary
  int64_t answer_timeout_ = 0;    // ns, secondary
  double char_time_ms_ = 0;
  int unit_ = 3;
  int unexpected_ = 0;
  int64_t unexpected_since_ = 0;
  int64_t sync_built_at_ = 0;

  // The last request sent as primary (repeated byte for byte).
  uint8_t request_[send_area_size] = {};
  int request_len_ = 0;
  bool request_in_send_ = false;
  // The last answer of the secondary, repeated for a request with the same FCB.
  uint8_t answer_[send_area_size] = {};
  int answer_len_ = 0;
  bool drop_held_ = false;  // the link was restarted while frames were handled
};
