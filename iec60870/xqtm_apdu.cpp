// The 104 control layer: receiving APDUs out of the receive area (framing, sequence checks,
// acknowledgements, U-frame functions), choosing the one frame to send per call, the time-outs
// and the link-state reports.
#include "iec60870/xqtm_apdu.h"

#include <cstring>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"

namespace {

const char k_start_byte_error[] = "Ожидается 68H";
const char k_buffer_error[] = "ошибка буфера";
const char k_length_error[] = "неверная длина APDU %d";
const char k_sequence_error[] = "нарушение последовательности, ожидается %X, принято _CON[%d]=%X";
const char k_ack_error[] = "неверный N(R) %X, отправлено до %X";
const char k_t1_error[] = "истек таймаут t1";
const char k_t0_error[] = "истек таймаут t0 ожидания ответа на STARTDT(act)";

const char k_startdt_act[] = "STARTDT(act) - старт передачи";
const char k_startdt_con[] = "STARTDT(con) - ok";
const char k_stopdt_act[] = "STOPDT(act) - стоп передачи";
const char k_stopdt_con[] = "STOPDT(con) - ok";
const char k_testfr_act[] = "TESTFR(act) - тест канала";
const char k_testfr_con[] = "TESTFR(con) - ok";

// Dump kinds of the traffic filter.
constexpr int32_t k_i_hex = 0x10;
constexpr int32_t k_i_text = 0x20;
constexpr int32_t k_s_hex = 0x01;
constexpr int32_t k_s_text = 0x02;
constexpr int32_t k_u_hex = 0x04;
constexpr int32_t k_u_text = 0x08;

// Direction flags handed to the log with each line and dump.
constexpr uint8_t k_received = 1;
constexpr uint8_t k_sent = 0;
// Start byte, length octet and four control octets; in both areas the ASDU begins at this offset
// from the start of its frame.
constexpr int k_apci = 6;
constexpr int k_idle_wait_ms = 100;

// Seconds to ns, kept far from overflow (about 31 years at most; negative taken as 0).
int64_t seconds_to_ns(int64_t s) {
  // The cap gives 10^18 ns, which fits int64_t (about 9.2 * 10^18). A result of 0 makes a period
  // that has expired as soon as it starts.
  if (s <= 0) return 0;
  if (s > 1000000000) s = 1000000000;
  return s * 1000000000;
}

int level(uint8_t v) { return v & 3; }

// Sequence numbers are kept as they stand in the control field, doubled, so one frame is a step of
// 2. The subtraction is modulo 65536: from 0xFFFE to 0x0002 gives 4, two frames, so comparisons
// hold across the wrap.
uint16_t distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

xqtm_APDU::xqtm_APDU(const iec_asdu_params& asdu_params, const iec_apdu_params& params)
    : xqtm_ASDU(k_apci, asdu_params) {
  // Only the sign counts: 1 starts the transfer with STARTDT act, 0 waits for the peer's, -1 has
  // the link up from construction without either.
  mode_ = params.mode > 0 ? 1 : params.mode < 0 ? -1 : 0;
  // The upper bound keeps the doubled window at 65534 or less, a value a 16-bit distance can still
  // reach; a larger one would never stop the sender.
  const int k = params.k < 1 ? 1 : params.k > 32767 ? 32767 : params.k;
  window_k_ = 2 * k;
  // With 0 the test against unacked_received would hold permanently and an S-frame would be due
  // even with nothing received.
  window_w_ = params.w < 1 ? 1 : params.w;
  t0_ns_ = seconds_to_ns(params.t0);
  t1_ns_ = seconds_to_ns(params.t1);
  t2_ns_ = seconds_to_ns(params.t2);
  t3_ns_ = seconds_to_ns(params.t3);
  ok_ = params.ok;
  // Each level supplies a hex bit and a text bit, moved to its frame format. Levels I 3, S 1 and U
  // 2 give 0x30 | 0x01 | 0x08 = 0x39.
  const int32_t mask = level(params.log_i) * 16 | level(params.log_s) | level(params.log_u) * 4;
  log_filter().set(station_log(), mask, 1024);
  startdt_to_send = mode_ == 1 ? 1 : 0;
  // Has to follow the assignment of ok_, through which set_link reports.
  if (mode_ == -1) set_link(true);
  send_area()[0] = 0x68;
  const int64_t now = xqKIT::xq_tick();
  start_at_ = testfr_at_ = first_unacked_ = received_at_ = now;
}

xqtm_APDU::~xqtm_APDU() {
  // set_link reports only a change, so the direct call after it tells the station "down" even when
  // the link never came up.
  set_link(false);
  if (ok_ != nullptr) ok_->set_ok(false);
}

// ---- Parser operations -------------------------------------------------------------------------

std::string xqtm_APDU::name() { return "apdu"; }

void xqtm_APDU::sent() { set_send_len(0); }

int xqtm_APDU::timeout_ms() {
  // Anything prepare can send at once asks for a pass without delay. Otherwise the wait is zero
  // only while the window is open and the last attempt yielded an ASDU, since more may be queued.
  if (closing != 0 || stop_requested != 0 || testfr_act_received != 0 || startdt_to_send != 0 ||
      startdt_act_received != 0 || stopdt_act_received != 0 || unacked_received >= window_w_)
    return 0;
  const bool may_send = data_transfer != 0 && distance(peer_receive, send_number) < window_k_;
  return may_send && asdu_given_ ? 0 : k_idle_wait_ms;
}

// The first call only requests the stop. A later pass sends STOPDT act and sets closing, and from
// then on the answer is true.
bool xqtm_APDU::may_stop() {
  if (closing != 0) return true;
  stop_requested = 1;
  return false;
}

xqKIT::xq_buf_parser::t_work_info* xqtm_APDU::work_info() {
  // Allocated for the caller; no pointer to it is kept here. The send times are not part of the
  // snapshot.
  xqtm_apdu_work_info* info = new xqtm_apdu_work_info();
  info->state = *static_cast<const xqtm_APDU_state*>(this);
  info->eoi_pending = eoi_pending() ? 1 : 0;
  return info;
}

int xqtm_APDU::take_work_info(t_work_info& info) {
  if (info.kind != xqtm_apdu_work_info::apdu_kind) return 0;
  // Kind 1 is made only by work_info above.
  const xqtm_apdu_work_info* saved = static_cast<const xqtm_apdu_work_info*>(&info);
  // Must come before the state is copied: set_link compares with the current data_transfer, and
  // after the copy it would see no change and report nothing.
  set_link(saved->state.data_transfer != 0);
  *static_cast<xqtm_APDU_state*>(this) = saved->state;
  set_eoi_pending(saved->eoi_pending != 0);
  // The times of the frames sent before the park are gone: they count from the adoption.
  const int64_t now = xqKIT::xq_tick();
  // One entry for each outstanding I-frame, as acknowledge and the t1 check expect: peer_receive
  // 10 and send_number 16 give three.
  sent_at_.assign(distance(peer_receive, send_number) / 2, now);
  start_at_ = testfr_at_ = first_unacked_ = received_at_ = now;
  return 1;
}

// ---- Link state --------------------------------------------------------------------------------

void xqtm_APDU::set_link(bool on) {
  if ((data_transfer != 0) == on) return;
  data_transfer = on ? 1 : 0;
  if (output_data_set() != nullptr) output_data_set()->link_state(client_name(), on ? 1 : 0);
  if (ok_ != nullptr) ok_->set_ok(on);
}

// ---- Logging -----------------------------------------------------------------------------------

void xqtm_APDU::text_line(int32_t kind, uint8_t flag, const std::string& text) {
  xqKIT::xq_log_filter& f = log_filter();
  f.set_kind(kind);
  if (!f.enabled()) return;
  f.line_begin(flag);
  f.line() += text;
  f.line_flush();
}

void xqtm_APDU::hex_dump(int32_t kind, uint8_t flag, const uint8_t* bytes, int count) {
  xqKIT::xq_log_filter& f = log_filter();
  f.set_kind(kind);
  if (f.enabled()) f.dump_hex(flag, bytes, count);
}

bool xqtm_APDU::expired(int64_t since, int64_t period) const {
  return xqKIT::xq_tick() - since >= period;
}

// ---- The pass ----------------------------------------------------------------------------------

int xqtm_APDU::process(int n) {
  set_send_len(0);
  // Received frames are handled before anything is prepared, so an acknowledgement can open the
  // window and a request can be answered in the same pass.
  if (n > 0 && !parse(n)) return xqKIT::xq_pass_end;
  // closing set by prepare in the previous pass ends the connection only now, which leaves that
  // pass free to hand over its STOPDT act.
  if (closing != 0) return xqKIT::xq_pass_end;
  prepare();
  if (mode_ == 1 && data_transfer == 0 && expired(start_at_, t0_ns_)) {
    if (station_log() != nullptr) station_log()->err(k_t0_error);
    return xqKIT::xq_pass_end;
  }
  return xqKIT::xq_pass_continue;
}

// ---- Receiving ---------------------------------------------------------------------------------

bool xqtm_APDU::parse(int n) {
  uint8_t* area = recv_area();
  const int space = recv_area_size - recv_fill();
  // New bytes count from the end of the held remainder, and the sum is limited to the size of the
  // area.
  const int held = recv_fill() + (n < space ? n : space);
  int pos = 0;
  while (pos < held) {
    // There is no search for the next start byte: a stream out of step ends the connection.
    if (area[pos] != 0x68) {
      xqKIT::xq_log* log = station_log();
      if (log != nullptr) log->err(k_start_byte_error);
      log_filter().dump_hex(k_received, area, held);
      set_recv_fill(0);
      return false;
    }
    const int left = held - pos;
    if (left >= 2) {
      const int len = area[pos + 1];
      // A frame shorter than its control field cannot be read without running past it.
      if (len < 4) {
        if (station_log() != nullptr) station_log()->err(iec_format(k_length_error, len));
        log_filter().dump_hex(k_received, area, held);
        set_recv_fill(0);
        return false;
      }
      // Such a frame could never become complete, and the parser would wait for it forever.
      if (len + 2 > recv_area_size) {
        if (station_log() != nullptr) station_log()->err(k_buffer_error);
        set_recv_fill(0);
        return false;
      }
      if (left >= len + 2) {
        bool drop = false;
        if (!handle_frame(pos, len, held, drop)) {
          set_recv_fill(0);
          return false;
        }
        // The remaining bytes are discarded but the connection goes on, so that prepare can still
        // send the closing or confirming frame.
        if (drop) {
          set_recv_fill(0);
          return true;
        }
        pos += len + 2;
        continue;
      }
    }
    // An incomplete frame waits in front of the area for the rest.
    if (pos > 0) std::memmove(area, area + pos, static_cast<size_t>(left));
    // With a 6-byte frame followed by 3 bytes of the next, those 3 now lie at the front and the
    // next bytes are counted from there.
    set_recv_fill(left);
    return true;
  }
  set_recv_fill(0);
  return true;
}

// Does not end the connection itself: the stop request blocks further I-frames and leads prepare
// to STOPDT act, after which the next pass ends.
void xqtm_APDU::sequence_error(const std::string& text, int held) {
  xqKIT::xq_log_filter& f = log_filter();
  if (station_log() != nullptr) station_log()->err(text);
  f.dump_hex(k_received, recv_area(), held);
  stop_requested = 1;
}

bool xqtm_APDU::check_ack(uint16_t nr, int held) {
  // N(R) must lie between the last acknowledged number and the next to be sent, both included.
  // With peer_receive 0xFFFC and send_number 0x0004 the limit is 8: 0x0002 (distance 6) passes,
  // 0x0006 (distance 10) does not.
  if (distance(peer_receive, nr) <= distance(peer_receive, send_number)) return true;
  sequence_error(iec_format(k_ack_error, nr, send_number), held);
  return false;
}

void xqtm_APDU::acknowledge(uint16_t nr) {
  // Expects an N(R) that check_ack accepted. From 4 to 10 three send times are removed, and t1
  // then runs for the oldest frame still open.
  size_t done = distance(peer_receive, nr) / 2;
  while (done > 0 && !sent_at_.empty()) {
    sent_at_.pop_front();
    --done;
  }
  peer_receive = nr;
}

// Returns false to end the connection; drop set with a true result discards only the bytes behind
// this frame.
bool xqtm_APDU::handle_frame(int pos, int len, int held, bool& drop) {
  const uint8_t* frame = recv_area() + pos;
  const uint8_t c0 = frame[2];
  // Any complete frame restarts t3, even one rejected below.
  received_at_ = xqKIT::xq_tick();

  if ((c0 & 0x01) == 0) {  // I format
    // Bit 0 is clear in an I-frame, so the field is already the doubled number and compares
    // directly with receive_number.
    const uint16_t ns = xqKIT::xq_byte_order.get_u16_le(frame + 2);
    // The reserved bit 0 of N(R) is not part of the number.
    const uint16_t nr = xqKIT::xq_byte_order.get_u16_le(frame + 4) & 0xFFFE;
    if (ns != receive_number) {
      sequence_error(iec_format(k_sequence_error, receive_number, pos + 2, ns), held);
      drop = true;
      return true;
    }
    if (!check_ack(nr, held)) {
      drop = true;
      return true;
    }
    acknowledge(nr);
    hex_dump(k_i_hex, k_received, frame, len + 2);
    xqKIT::xq_log_filter& f = log_filter();
    f.set_kind(k_i_text);
    f.line_begin(k_received);
    receive_number = static_cast<uint16_t>(receive_number + 2);
    // The second argument is the index of the frame's last octet, not one past it: a frame at 0
    // with length 14 gives 6 and 15.
    process_asdu(pos + k_apci, pos + len + 1);
    // Selected again because handling the ASDU or its dumps can leave another kind set.
    f.set_kind(k_i_text);
    if (f.enabled() && !f.line().empty()) f.line_flush();
    // t2 runs from the first I-frame not yet acknowledged; later ones must not push it back.
    if (unacked_received == 0) first_unacked_ = xqKIT::xq_tick();
    ++unacked_received;
    return true;
  }

  if ((c0 & 0x03) == 0x01) {  // S format
    const uint16_t field = xqKIT::xq_byte_order.get_u16_le(frame + 4);
    const uint16_t nr = field & 0xFFFE;
    if (!check_ack(nr, held)) {
      drop = true;
      return true;
    }
    acknowledge(nr);
    hex_dump(k_s_hex, k_received, frame, k_apci);
    text_line(k_s_text, k_received, "квитанция " + std::to_string(field));
    return true;
  }

  // U format
  hex_dump(k_u_hex, k_received, frame, k_apci);
  // The first matching bit decides, and acts are only noted here; prepare sends the confirmations.
  // A U-frame with none of these bits is dumped and otherwise ignored.
  if ((c0 & 0x40) != 0) {
    testfr_act_received = 1;
    text_line(k_u_text, k_received, k_testfr_act);
  } else if ((c0 & 0x80) != 0) {
    // Stops the t1 supervision of the TESTFR act.
    waiting = 0;
    text_line(k_u_text, k_received, k_testfr_con);
  } else if ((c0 & 0x08) != 0) {
    if (mode_ == 1) set_link(true);
    text_line(k_u_text, k_received, k_startdt_con);
  } else if ((c0 & 0x04) != 0) {
    if (mode_ == 0) startdt_act_received = 1;
    text_line(k_u_text, k_received, k_startdt_act);
  } else if ((c0 & 0x20) != 0) {
    if (mode_ == 1) set_link(false);
    text_line(k_u_text, k_received, k_stopdt_con);
    return false;
  } else if ((c0 & 0x10) != 0) {
    if (mode_ == 0) stopdt_act_received = 1;
    text_line(k_u_text, k_received, k_stopdt_act);
    drop = true;
  }
  return true;
}

// ---- Sending -----------------------------------------------------------------------------------

void xqtm_APDU::send_u(uint8_t c0, const char* text) {
  uint8_t* s = send_area();
  s[0] = 0x68;
  s[1] = 4;
  s[2] = c0;
  s[3] = s[4] = s[5] = 0;
  text_line(k_u_text, k_sent, text);
  hex_dump(k_u_hex, k_sent, s, k_apci);
  set_send_len(k_apci);
}

void xqtm_APDU::send_s() {
  uint8_t* s = send_area();
  s[0] = 0x68;
  s[1] = 4;
  s[2] = 0x01;
  s[3] = 0;
  xqKIT::xq_byte_order.set_u16_le(receive_number, s + 4);
  // N(R) covers everything received so far, so the count for w and t2 starts over.
  unacked_received = 0;
  text_line(k_s_text, k_sent, "квитанция " + std::to_string(receive_number / 2));
  hex_dump(k_s_hex, k_sent, s, k_apci);
  set_send_len(k_apci);
}

bool xqtm_APDU::send_i_frame() {
  xqKIT::xq_log_filter& f = log_filter();
  f.set_kind(k_i_text);
  f.line_begin(k_sent);
  // The second number is that of the last I-frame the peer acknowledged. The header is written
  // afterwards because the length is known only from the returned end.
  const int end = next_asdu(send_number, static_cast<uint16_t>(peer_receive - 2));
  asdu_given_ = end > k_apci;
  if (!asdu_given_) return false;
  uint8_t* s = send_area();
  s[0] = 0x68;
  // The start byte and the length octet itself are not counted: an end of 20 gives 18.
  s[1] = static_cast<uint8_t>(end - 2);
  xqKIT::xq_byte_order.set_u16_le(send_number, s + 2);
  xqKIT::xq_byte_order.set_u16_le(receive_number, s + 4);
  // The I-frame carries N(R) as well, which saves a separate S-frame.
  unacked_received = 0;
  f.set_kind(k_i_text);
  if (f.enabled()) {
    f.line() += iec_format(",S=%d,V=%d", send_number, receive_number);
    f.line_flush();
  }
  send_number = static_cast<uint16_t>(send_number + 2);
  hex_dump(k_i_hex, k_sent, s, end);
  sent_at_.push_back(xqKIT::xq_tick());
  set_send_len(end);
  return true;
}

void xqtm_APDU::prepare() {
  // t1 runs for the oldest unacknowledged I-frame and for a TESTFR act without its con; once it
  // has expired no further I-frame goes out.
  const bool t1_expired = (!sent_at_.empty() && expired(sent_at_.front(), t1_ns_)) ||
                          (waiting != 0 && expired(testfr_at_, t1_ns_));
  // Nor after a stop was requested (or a sequence error seen): STOPDT act goes out at once.
  if (data_transfer != 0 && !t1_expired && stop_requested == 0 &&
      distance(peer_receive, send_number) < window_k_ && send_i_frame())
    return;
  // Reached only when no I-frame went out. One frame is sent per call, so whatever ranks lower
  // keeps its flag until a later pass.
  if (unacked_received >= window_w_ ||
      (unacked_received > 0 && expired(first_unacked_, t2_ns_))) {
    send_s();
    return;
  }
  if (testfr_act_received != 0) {
    testfr_act_received = 0;
    send_u(0x83, k_testfr_con);
    return;
  }
  if (stop_requested != 0) {
    stop_requested = 0;
    closing = 1;
    send_u(0x13, k_stopdt_act);
    return;
  }
  if (t1_expired) {
    if (station_log() != nullptr) station_log()->err(k_t1_error);
    waiting = 0;
    closing = 1;
    send_u(0x13, k_stopdt_act);
    return;
  }
  if (expired(received_at_, t3_ns_)) {
    // Restarting t3 spaces the repeated tests, while testfr_at_ stays at the first unanswered one.
    // With t3 10 s and t1 15 s, acts go out at 10 s and 20 s of silence and t1 expires at 25 s.
    received_at_ = xqKIT::xq_tick();
    if (waiting == 0) testfr_at_ = received_at_;
    waiting = 1;
    send_u(0x43, k_testfr_act);
    return;
  }
  if (startdt_to_send != 0) {
    // The link is not up yet; only the peer's STARTDT con does that.
    startdt_to_send = 0;
    send_u(0x07, k_startdt_act);
    return;
  }
  if (startdt_act_received != 0) {
    startdt_act_received = 0;
    set_link(true);
    send_u(0x0B, k_startdt_con);
    return;
  }
  if (stopdt_act_received != 0) {
    stopdt_act_received = 0;
    // Taken down together with the confirmation, so no I-frame follows it. A due S-frame has gone
    // out before, as its branch ranks higher.
    set_link(false);
    send_u(0x23, k_stopdt_con);
  }
}
