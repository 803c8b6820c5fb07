// The IEC 60870-5-104 control layer over one TCP connection: frames the ASDUs of the application
// layer (xqtm_ASDU) in APDUs with an APCI of I, S or U format, keeps the send and receive
// sequence numbers, the windows k and w and the time-outs t0 to t3, and runs STARTDT, STOPDT and
// TESTFR. Pure logic: the TCP channel thread feeds received bytes through the parser contract
// and sends what process prepared.
//
// The mode decides who starts data transfer: 1 sends STARTDT act after connecting and waits for
// its con (bounded by t0); 0 waits for the peer's STARTDT act and answers it (and STOPDT act);
// -1 transfers data from the start and answers neither.
//
// Sequence safety: every received I-frame's N(S) must equal the own V(R), and every received
// N(R) must acknowledge only frames actually sent; a violation logs an error, sends STOPDT act
// and closes. t1 bounds the wait for the acknowledgement of the oldest unacknowledged I-frame
// and for the con of a TESTFR act.
//
// Threads: one engine is driven by one channel thread. The station's xqtm_OK and the output
// data set are called on it (not owned).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "iec60870/xqtm_asdu.h"

// The control-layer parameters the station fills in.
struct iec_apdu_params {
  int8_t mode = 0;    // 1 starts data transfer, 0 waits for STARTDT act, -1 always started
  uint16_t k = 12;    // I-frames sent without acknowledgement at most (1..32767)
  uint16_t w = 8;     // I-frames received before an S-frame acknowledges them (at least 1)
  int64_t t0 = 30;    // seconds: wait for STARTDT con (mode 1)
  int64_t t1 = 15;    // seconds: wait for an acknowledgement or a TESTFR con
  int64_t t2 = 10;    // seconds: latest acknowledgement of received I-frames
  int64_t t3 = 20;    // seconds: idle time before a TESTFR act
  xqKIT::xqtm_OK* ok = nullptr;  // the station's link state (not owned; may be null)
  uint8_t log_i = 0;  // traffic dump levels 0..3 (bit 0 hex, bit 1 text) of I, S and U frames
  uint8_t log_s = 0;
  uint8_t log_u = 0;
};

// The state of the control layer, also what a parked connection keeps. Sequence numbers are
// stored as in the control field: twice the number, bit 0 clear, advancing by 2 with 16-bit
// wrap.
struct xqtm_APDU_state {
  uint16_t unacked_received = 0;  // I-frames received since the last acknowledgement sent
  uint16_t peer_receive = 0;      // N(R) of the last accepted I or S frame
  uint16_t send_number = 0;       // own V(S)
  uint16_t receive_number = 0;    // own V(R)
  uint8_t startdt_to_send = 0;    // mode 1 has not sent STARTDT act yet
  uint8_t startdt_act_received = 0;  // mode 0 must answer STARTDT con
  uint8_t stop_requested = 0;     // send STOPDT act, then close
  uint8_t stopdt_act_received = 0;   // mode 0 must answer STOPDT con
  uint8_t testfr_act_received = 0;   // must answer TESTFR con
  uint8_t data_transfer = 0;      // data transfer started
  uint8_t waiting = 0;            // a TESTFR act waits for its con (t1 runs)
  uint8_t closing = 0;            // the connection ends at the next call
};

// What a 104 connection leaves when it is parked in the connection cache (kind 1).
class xqtm_apdu_work_info : public xqKIT::xq_buf_parser::t_work_info {
public:
  static constexpr int32_t apdu_kind = 1;
  xqtm_apdu_work_info() : t_work_info(apdu_kind) {}
  xqtm_APDU_state state;
  // The application layer's end-of-initialisation flag: a connection taken over sends its end
  // of initialisation only when the parked one had not sent it yet.
  uint8_t eoi_pending = 1;
};

class xqtm_APDU : public xqtm_ASDU, private xqtm_APDU_state {
public:
  // Both blocks are copied. Mode -1 reports data transfer started at once.
  xqtm_APDU(const iec_asdu_params& asdu_params, const iec_apdu_params& params);
  // Reports data transfer stopped (when it ran), then xqtm_OK::set_ok(false) once more.
  ~xqtm_APDU() override;

  // Parses the n received bytes (n > 0), then prepares at most one frame. 0: end the connection
  // (bad framing, STOPDT con received, t0 expired, or the call after closing was decided);
  // otherwise xq_pass_continue.
  int process(int n) override;
  // Drops the prepared frame.
  void sent() override;
  // 0 while a frame is due or the application layer gave data at the last ask; else 100.
  int timeout_ms() override;
  std::string name() override;  // "apdu"
  // A new xqtm_apdu_work_info with the current state (the caller owns it).
  t_work_info* work_info() override;
  // Adopts a parked connection's state: 1 for a work info of kind 1, else 0.
  int take_work_info(t_work_info& info) override;

  // Asked before the connection is stopped: true when already closing; otherwise requests the
  // stop (STOPDT act goes out, then the connection ends) and answers false.
  bool may_stop() override;

  bool data_transfer_started() const { return data_transfer != 0; }

private:
  bool parse(int n);
  // One complete APDU at pos (length len); false ends the connection; drop set: forget the rest.
  bool handle_frame(int pos, int len, int held, bool& drop);
  bool check_ack(uint16_t nr, int held);
  void acknowledge(uint16_t nr);
  void sequence_error(const std::string& text, int held);
  void prepare();
  bool send_i_frame();
  void send_u(uint8_t c0, const char* text);
  void send_s();
  void set_link(bool on);
  bool expired(int64_t since, int64_t period) const;
  void text_line(int32_t kind, uint8_t flag, const std::string& text);
  void hex_dump(int32_t kind, uint8_t flag, const uint8_t* bytes, int count);

  int mode_ = 0;
  int window_k_ = 24;  // doubled
  int window_w_ = 8;
  int64_t t0_ns_ = 0;
  int64_t t1_ns_ = 0;
  int64_t t2_ns_ = 0;
  int64_t t3_ns_ = 0;
  xqKIT::xqtm_OK* ok_ = nullptr;

  int64_t start_at_ = 0;      // connection start (t0)
  int64_t testfr_at_ = 0;     // TESTFR act sent (t1)
  int64_t first_unacked_ = 0; // first unacknowledged I-frame received (t2)
  int64_t received_at_ = 0;   // last frame received or TESTFR act sent (t3)
  std::deque<int64_t> sent_at_;  // send times of the unacknowledged I-frames, oldest first
  bool asdu_given_ = false;   // the last ask of the application layer gave an ASDU
};
