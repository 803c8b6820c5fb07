// The protocol engine of the ASCII measurement device "devWxx": one short request ("#" + the
// device address as two hexadecimal digits, the 8-bit sum as two more, CR) and one answer (">",
// a decimal reading, the 8-bit sum of everything before it as two upper-case hexadecimal digits,
// CR) per turn on a shared serial line. The engine checks the answer, puts the reading into the
// first entry of the component's readings, tells the component (xqtm_ascii_destination) and
// reports the link state through the component's xqtm_OK interface.
//
// Link state: a count of requests since the last valid answer, 8 when the engine is created,
// one more for every request, 0 after a valid answer; after each exchange a count above 7 is
// lowered by one and the link is reported down (on the change only), otherwise up. So the
// validity stays 0 until the first valid answer, falls at the eighth request in a row without
// one, and only a valid answer brings it back. A turn that ends with the link down clears the
// request-sent flag like any other, so the next pass sends a new request.
//
// Answer bound: an answer that never completes (garbage, answers not beginning with ">", an area
// filled without CR, a device that never stops talking) keeps one request waiting at most the
// wait computed when the request went out plus answer_bound_extra_ms, on the monotonic clock;
// then the request counts as unanswered and the next one goes out.
//
// Threads: the engine is driven by its connection's thread only (the port's channel thread);
// the destination's operations are called on that thread. Ownership: the channel owns and
// deletes the engine; the log, the link interface and the destination are the component's, the
// areas lent by set_frame_extras are the port's; all must outlive the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log_filter.h"

namespace xqKIT {
class xq_log;
}

// What every engine copies from its component when it is created.
struct xqtm_ascii_params {
  int32_t kp = 0;                    // device address; its low byte goes into the request
  xqKIT::xqtm_OK* link = nullptr;    // the component's link state (may be null)
  xqKIT::xq_log* log = nullptr;      // the port's log (may be null)
  int32_t log_rr = 0;                // 1: request and answer lines and warnings into the log
  int32_t mbtin = 0;                 // ms added to the answer wait
};

// One channel of the device as the engine sees it: the last reading taken and its dead band.
// The component derives its records from it (adding the state object).
struct xqtm_ascii_channel {
  virtual ~xqtm_ascii_channel() = default;
  double reading = 0.0;
  double dead_band = 0.0;
};
// Channel number -> channel. The engine reads into the first entry.
using xqtm_ascii_values = std::map<uint16_t, std::unique_ptr<xqtm_ascii_channel>>;

// What the engine needs of its component.
class xqtm_ascii_destination {
public:
  virtual ~xqtm_ascii_destination() = default;
  // The component's channels. The readings are written by the engine on the channel thread.
  virtual xqtm_ascii_values& values() = 0;
  // A new reading is in the first entry.
  virtual void on_value() = 0;
};

class xqtm_ascii : public xqKIT::xq_buf_parser {
public:
  // The failure count a new engine starts with, and the count from which the link is down.
  static constexpr int32_t failures_at_start = 8;
  // The time added to the answer wait to bound one request (ms).
  static constexpr int answer_bound_extra_ms = 2000;
  // The size of each own area, used until a port lends its areas.
  static constexpr int own_area_size = 100;

  // Builds the request once. The link state is left as it is (0 until a valid answer).
  xqtm_ascii(const xqtm_ascii_params& params, xqtm_ascii_destination& destination);
  // Reports the link down (set_ok(0)) when a link interface was given.
  ~xqtm_ascii() override;
  xqtm_ascii(const xqtm_ascii&) = delete;
  xqtm_ascii& operator=(const xqtm_ascii&) = delete;

  uint8_t* recv_buf() override { return rx_ + received_; }
  int recv_space() override { return rx_size_ - received_; }
  // One pass: sends the request when none is pending (xq_pass_continue), else takes the answer
  // bytes. A finished exchange answers xq_pass_unchanged with the link up and xq_pass_end with
  // it down (the port counts the device failed in this pass); an answer still coming answers
  // xq_pass_continue.
  int process(int n) override;
  uint8_t* send_buf() override { return tx_; }
  int send_len() override { return send_len_; }
  // The request went out: the answer wait becomes the request's length in character times plus
  // "mbtin" (a 6-character request with "mbtin" 100 waits 220 ms), and the answer bound starts.
  void sent() override;
  xqKIT::xq_log* dump_log() override { return params_.log; }
  // Takes the port's areas when both are there and the send area holds the request; 1 then,
  // else 0 and the own areas stay in use.
  int set_frame_extras(uint8_t* rx, int rx_size, uint8_t* tx, int tx_size) override;
  // Answer wait 20 ms and character gap 40 ms, whatever the speed.
  void set_speed(int bits_per_second) override;
  int timeout_ms() override { return wait_ms_; }

  // ---- Inspection ----
  const std::string& request() const { return request_; }
  int32_t failures() const { return failures_; }
  bool link() const { return link_; }
  bool request_sent() const { return request_sent_; }

private:
  // Steps 4 and 5 of a pass: the link state from the failure count, and the pass's result.
  int finish();
  // The answer of len bytes (CR last) at rx_: check sum, reading, on_value.
  void take_answer(int len);
  // The request or answer as a dump line (kind 2).
  void dump_line(uint8_t flag, const uint8_t* bytes, int count);
  void warn(const std::string& text);
  void error(const std::string& text);
  // The answer wait of the request (its length in character times plus "mbtin", ms); the
  // answer bound is set to that wait plus answer_bound_extra_ms from now on the monotonic clock.
  int start_answer_wait();
  // The answer bound has passed.
  bool bound_passed() const;

  xqtm_ascii_params params_;
  xqtm_ascii_destination& destination_;
  int send_len_ = 0;
  int received_ = 0;
  xqKIT::xq_log_filter filter_;
  uint8_t own_rx_[own_area_size] = {};
  uint8_t own_tx_[own_area_size] = {};
  uint8_t* rx_;
  int rx_size_;
  uint8_t* tx_;
  int tx_size_;
  int wait_ms_ = 100;
  int gap_ms_ = 20;
  double char_ms_ = 20.0;
  xqtm_ascii_values& values_;
  std::string request_;
  int32_t failures_ = failures_at_start;
  bool link_ = false;
  bool request_sent_ = false;
  int64_t bound_tick_ = 0;  // monotonic ns past which the pending request is unanswered
};
