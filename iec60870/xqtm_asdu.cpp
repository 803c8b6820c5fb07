// The application layer engine: construction and initialisation, the parser operations of the
// base, and the receive side (header, object addresses, time of received elements, the count
// check and the decoding of every handled type identification). What the engine sends and how it
// reacts to received commands and system ASDUs lives in xqtm_asdu_procedures.cpp.
#include "iec60870/xqtm_asdu.h"


#include "foundation/xq_byte_order.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"
#include "iec60870/xqtm_asdu103.h"

// Takes the monotonic tick, the same clock init uses for its bases, so these stamps must not be
// mixed with xq_time_ms values.
void set_now(int64_t& stamp) { stamp = xqKIT::xq_tick(); }

namespace xqtm_asdu_text {

// The two numbers are, in order, the object count that fits the received bytes and the count the
// header claims; check_count passes them that way round.
const char k_count_error[] =
    "неверное количество объектов информации %d (ожидается %d), проверьте длины: адрес ASDU, "
    "причины передачи, адреса объекта";
const char k_short_error[] =
    "неверная длина ASDU %d (нужно не меньше %d), проверьте длины: адрес ASDU, причины "
    "передачи, адреса объекта";
const char k_cp32_format[] = " CP32=%H:%M:%S.%V]";

}  // namespace xqtm_asdu_text

using xqtm_asdu_text::k_count_error;
using xqtm_asdu_text::k_short_error;

namespace {

const char k_cp24_format[] = " CP24=%M:%S.%V]";
const char k_cp56_format[] = " CP56=%Y.%m.%d %H:%M:%S.%V]";
const char k_overflow_error[] = "переполнение буфера _CON ( [last=%d] > [szCON=%d]";

// Periods are capped so that differences of monotonic times never overflow (about 31 years).
constexpr int64_t k_max_period_ns = 1000000000000000000;

// Zero and negative periods are modes (such as -1 and -2) and pass through unscaled. The limit is
// tested by division before multiplying, so the product cannot overflow: with a factor of
// 60000000000, 16666666 is still multiplied and 16666667 gives the cap.
int64_t scale_period(int64_t period, int64_t factor) {
  if (period <= 0) return period;
  if (period > k_max_period_ns / factor) return k_max_period_ns;
  return period * factor;
}


}  // namespace

// ---- Construction ------------------------------------------------------------------------------

xqtm_ASDU::xqtm_ASDU(int asdu_offset, const iec_asdu_params& params)
    : params_(params),
      asdu_offset_(asdu_offset < 0 ? 0 : asdu_offset > 64 ? 64 : asdu_offset),
      receive_handler_(&xqtm_ASDU::receive_standard),
      send_handler_(&xqtm_ASDU::send_standard),
      cause_text_(&iec_cause_text) {
  gi_restart_ = 10000000000;
  selection_life_ = 60000000000;
  // Must come before init, whose last step runs init_103 only when the 103 state exists.
  if (params_.dis != nullptr) create_103();
  init();
}

// Either pointer may be null here, because init clears the one whose station table is empty.
xqtm_ASDU::~xqtm_ASDU() {
  if (in_ != nullptr) in_->release();
  if (out_ != nullptr) out_->client_leave(client_);
}

// ---- Parser operations -------------------------------------------------------------------------

uint8_t* xqtm_ASDU::recv_buf() { return recv_ + recv_fill_; }

// Counts from the same fill level that recv_buf points at, so a reader that stays within this
// number never writes past the area; 0 when it is full.
int xqtm_ASDU::recv_space() { return recv_area_size - recv_fill_; }

uint8_t* xqtm_ASDU::send_buf() { return send_; }

int xqtm_ASDU::send_len() { return send_len_; }

void xqtm_ASDU::sent() {}

xqKIT::xq_log* xqtm_ASDU::dump_log() { return params_.log; }

std::string xqtm_ASDU::name() { return std::string(); }

// Uses the field lengths init has set. With 2-byte ASDU addresses, 2-byte causes and 3-byte object
// addresses, 9600 bit/s gives 12000 * 22 / 9600 = 27 ms, rounded down. A speed of 0 or less keeps
// the former delay.
void xqtm_ASDU::set_speed(int bits_per_second) {
  if (bits_per_second > 0)
    tx_delay_ms_ = 12000 * (15 + ca_len_ + cause_len_ + ioa_len_) / bits_per_second;
}

int xqtm_ASDU::timeout_ms() { return timeout_ms_; }

void xqtm_ASDU::reset_link() {}

// The clamp keeps recv_buf inside the area and recv_space from going negative.
void xqtm_ASDU::set_recv_fill(int fill) {
  recv_fill_ = fill < 0 ? 0 : fill > recv_area_size ? recv_area_size : fill;
}

// ---- Initialisation ----------------------------------------------------------------------------

void xqtm_ASDU::init() {
  log_ = params_.log;
  if (log_ != nullptr) log_->mes("INIT");

  // Every length is forced into the range the decoders can handle: anything but 1 counts as 2 for
  // the first two, and object addresses stay within 1 to 3 bytes. Buffer positions are computed
  // from these values without further checks.
  ca_len_ = params_.asdu_len == 1 ? 1 : 2;
  cause_len_ = params_.cause_len == 1 ? 1 : 2;
  ioa_len_ = params_.ioa_len < 1 ? 1 : params_.ioa_len > 3 ? 3 : params_.ioa_len;
  header_len_ = 2 + cause_len_ + ca_len_;
  filter_.set(log_, filter_.mask(), 0);  // the framing layer's mask stays
  zone_in_ms_ = iec_zone_offset_ms(params_.zone_in);
  zone_out_ms_ = iec_zone_offset_ms(params_.zone_out);
  shift_in_ = iec_tag_shift_ms(zone_in_ms_);
  shift_out_ = iec_tag_shift_ms(zone_out_ms_);
  frame_len_ = params_.max_len;
  dis_ = params_.dis;
  sync_period_ = params_.sync_period;
  // Fresh copies on every init: the loops below scale periods to nanoseconds and invert wait_init
  // in place, so reusing the previous tables would scale them twice.
  in_table_ = params_.in_asdus;
  out_table_ = params_.out_asdus;
  in_ = params_.in;
  out_ = params_.out;
  accept_sync_ = params_.accept_sync != 0;
  cp56_ = params_.cp56 != 0;
  client_ = params_.client;

  eoi_pending_ = true;
  recv_fill_ = 0;
  send_len_ = 0;
  // All ones in the configured address width, so a received one-byte address of 0xFF can match it.
  broadcast_ = ca_len_ == 1 ? 0xFF : 0xFFFF;

  // A role without stations is given up, and the null pointer is what has_controlling_role,
  // hand_values and the destructor test.
  if (in_table_.empty() && in_ != nullptr) {
    in_->release();
    in_ = nullptr;
  }
  if (out_table_.empty() && out_ != nullptr) {
    out_->client_leave(client_);
    out_ = nullptr;
  }

  // Both clocks are read once, so all tasks start from the same pair: the tick measures elapsed
  // time, the wall time serves the alignment of periodic tasks.
  const int64_t wall = xqKIT::xq_time_ms();
  const int64_t tick = xqKIT::xq_tick();
  if (sync_period_ > 0) sync_period_ = scale_period(sync_period_, 60000000000);

  in_pars_.clear();
  for (auto& entry : in_table_) {
    xqtm_ASDU_par::in_asdu& st = entry.second;
    // A period of 0 or more is enabled and ready, -1 is ready only, and -2 is neither and gets no
    // base below.
    st.gi_enabled = st.gi_period >= 0;
    st.gi_ready = st.gi_period >= -1;
    if (st.gi_period > 0) st.gi_period = scale_period(st.gi_period, 1000000000);
    std::list<par_state>& pars = in_pars_[entry.first];
    for (const xqtm_ASDU_par::in_par* p : st.pars) {
      if (p == nullptr) continue;
      par_state s;
      s.par = p;
      s.due_base = due_base(p->period, p->alignment, tick, wall);
      pars.push_back(s);
    }
    if (st.gi_period >= -1) {
      st.gi_base = due_base(st.gi_period, st.alignment, tick, wall);
      st.gi_start = st.gi_base;
    }
    st.ci_enabled = st.ci_period >= 0;
    st.ci_ready = st.ci_period >= -1;
    // This period is scaled as minutes, while gi_period above is scaled as seconds: 15 becomes
    // 900000000000 ns here and 15000000000 ns there.
    if (st.ci_period > 0) st.ci_period = scale_period(st.ci_period, 60000000000);
    st.ci_aligned = 1;
    if (st.ci_period >= -1) {
      st.ci_base = due_base(st.ci_period, 1, tick, wall);
      st.ci_start = st.ci_base;
    }
    st.gi_running = 0;
    // From here on the field holds "station active" (set again by a received type 70).
    st.wait_init = st.wait_init != 0 ? 0 : 1;
    // Set back by one full period, so a whole period has already elapsed when the station starts.
    // Negative sync periods leave the field as configured.
    if (sync_period_ >= 0) st.last_sync = tick - sync_period_;
  }

  for (auto& entry : out_table_) {
    iec_out_station& st = entry.second;
    st.gi_state = 0;
    st.ci_state = 0;
    st.sync_confirm = 0;
    for (xqtm_ASDU_par::out_asdu& d : st.asdus) {
      if (d.period > 0) {
        d.period = scale_period(d.period, 1000000000);
        // Set back by one period, like last_sync; entries without a positive period are left
        // untouched.
        d.last_request = tick - d.period;
      }
    }
  }

  in_started_ = false;
  out_past_end_ = true;
  eoi_started_ = false;
  out_tag_len_ = cp56_ ? 7 : 3;
  // Room left for objects once the frame start and the ASDU header are taken off: 253 - 6 - 2 - 2
  // - 2 = 241 for 104 with two-byte fields. A tiny configured length is raised to 10, and the hard
  // limit below cannot undo that, since even an offset of 64 leaves 183.
  max_payload_ = frame_len_ - asdu_offset_ - ca_len_ - cause_len_ - 2;
  if (max_payload_ < 10) max_payload_ = 10;
  // Whatever the configured length, the frame stays within the 104 limit.
  const int hard = max_frame_octets - asdu_offset_ - header_len_;
  if (max_payload_ > hard) max_payload_ = hard;
  first_pass_ = true;
  no_more_data_ = false;
  command_pause_ = 2000000000;
  command_due_ = true;
  if (iec103_ != nullptr) init_103();
}

// ---- Receiving ---------------------------------------------------------------------------------

void xqtm_ASDU::process_asdu(int first, int last) {
  // The last position is inclusive, so 300 is already one past the area. The check runs before any
  // handler reads a byte; the lower bound of first is left to the handler, which for standard
  // ASDUs means decode_header.
  if (last >= recv_area_size) {
    if (logging()) {
      filter_.line_flush();
      filter_.line().clear();
    }
    throw xqKIT::xq_exception(iec_format(k_overflow_error, last, recv_area_size));
  }
  first_ = first;
  last_ = last;
  (this->*receive_handler_)();
}

// Only logs: the caller must return by itself, which drops the ASDU without an exception.
void xqtm_ASDU::refuse(const std::string& text) {
  if (logging()) {
    filter_.line_flush();
    filter_.line().clear();
  }
  if (log_ != nullptr) log_->err(text);
}

void xqtm_ASDU::log_header(uint8_t type, uint8_t sq, int count, uint16_t cause, uint16_t ca,
                           uint16_t cause_mask) {
  std::string& line = filter_.line();
  line += "<" + std::to_string(type) + "> SQ=" + std::to_string(sq) +
          ",ОБ=" + std::to_string(count) + ",ASDU=" + std::to_string(ca) +
          ",ПР=" + cause_text_(cause & cause_mask);
  // With mask 0x3F a cause of 0x47 is logged as cause 7 plus the negative text; with mask 0xFF the
  // same octet adds nothing here.
  if ((cause & ~cause_mask & 0x40) != 0) line += "отрицательное подтверждение";
}

bool xqtm_ASDU::decode_header(uint16_t cause_mask) {
  // Both ends are inclusive, so positions 6 to 15 hold 10 bytes. A negative length is refused too
  // and reported as 0.
  const int len = last_ - first_ + 1;
  if (first_ < 0 || len < header_len_) {
    refuse(iec_format(k_short_error, len < 0 ? 0 : len, header_len_));
    return false;
  }
  const uint8_t* p = recv_ + first_;
  type_ = p[0];
  // The top bit of the second octet is SQ and the other seven are the count: 0x83 means SQ 1 with
  // 3 objects.
  sq_ = static_cast<uint8_t>(p[1] >> 7);
  count_ = p[1] & 0x7F;
  // Read byte by byte: a 2-byte read of a 1-byte field could reach past the ASDU.
  cause_word_ = cause_len_ == 1 ? p[2] : xqKIT::xq_byte_order.get_u16_le(p + 2);
  ca_ = ca_len_ == 1 ? p[2 + cause_len_] : xqKIT::xq_byte_order.get_u16_le(p + 2 + cause_len_);
  pos_ = first_ + header_len_;
  // Taken once per ASDU, so all its elements are compared with, or stamped with, the same
  // reception time.
  reception_ms_ = xqKIT::xq_time_ms();
  if (logging()) log_header(type_, sq_, count_, cause_word_, ca_, cause_mask);
  return true;
}

// Low byte first: 01 02 03 gives 0x030201 with three-byte addresses. There is no bounds check, so
// callers must have compared the ASDU's length with its contents first.
uint32_t xqtm_ASDU::read_ioa(int at) const {
  if (ioa_len_ == 1) return recv_[at];
  uint32_t v = xqKIT::xq_byte_order.get_u16_le(recv_ + at);
  if (ioa_len_ > 2) v |= static_cast<uint32_t>(recv_[at + 2]) << 16;
  return v;
}

const char* xqtm_ASDU::tag_format(int tag_len) {
  return tag_len == 3 ? k_cp24_format : tag_len == 7 ? k_cp56_format : "]";
}

uint32_t xqtm_ASDU::next_ioa(int i, int& at, uint32_t previous) const {
  // SQ 0: every element carries its address; SQ 1: only the first, the others follow it.
  if (sq_ == 0 || i == 0) {
    const uint32_t ioa = read_ioa(at);
    at += ioa_len_;
    return ioa;
  }
  // The mask wraps the address in its configured width: with two bytes, 0xFFFF is followed by 0.
  return (previous + 1) & ioa_mask();
}

bool xqtm_ASDU::tags_ignored(bool points) const {
  // Looked up with find, so an ASDU from an unknown address does not add a station to the table;
  // its tags count as usable.
  const auto it = in_table_.find(ca_);
  if (it == in_table_.end()) return false;
  return (it->second.ignore_time & (points ? 0x01 : 0x02)) != 0;
}

int64_t xqtm_ASDU::element_time(bool points, bool tagged, int64_t tag_ms) const {
  if (!tagged || tags_ignored(points)) return reception_ms_;
  return tag_ms < reception_ms_ ? tag_ms : reception_ms_;
}

void xqtm_ASDU::receive_standard() {
  // The mask drops the test and negative bits and leaves the cause number in the low six bits.
  if (!decode_header(0x3F)) return;

  // Must be set before any decoder runs, because check_count and the element loops add the tag
  // length to each object.
  tag_len_ = iec_tag_length(type_);
  tag_format_ = tag_format(tag_len_);
  const int cause = cause_word_ & 0x3F;
  // Activations and deactivations come from a controlling peer: the controlled role's zone.
  shift_ = (cause == 6 || cause == 8) ? shift_out_ : shift_in_;
  // Any ASDU with cause 20, an answer to a station interrogation, moves gi_start forward, whatever
  // its type and before its contents are checked.
  if (cause == 20) {
    const auto it = in_table_.find(ca_);
    if (it != in_table_.end()) set_now(it->second.gi_start);
  }

  int kind = iec_monitored_kind(type_);
  if (kind != 0) {
    decode_monitored(kind);
  } else if (type_ == 143) {
    // Type 143 has its own decoder because it carries one shared tag at the end instead of one per
    // object, so check_count does not fit it.
    decode_143();
  } else if ((kind = iec_command_kind(type_)) != 0) {
    decode_commands(kind);
  } else if (type_ == 70 || type_ == 100 || type_ == 101 || type_ == 103 ||
             (type_ >= 110 && type_ <= 112)) {
    decode_system();
  } else if (logging()) {
    filter_.line() += " NOT SUPPORT";
  }
}

// Divides the bytes behind the header by the size of one object. Two objects of 1 byte with a
// 7-byte tag and a 3-byte address need 2 * 11 = 22 bytes; with SQ 1 the single address comes off
// first, so 3 + 2 * 8 = 19. Left-over bytes shorter than one object are tolerated. The size of one
// object must be above 0.
bool xqtm_ASDU::check_count(int element, int address_len, bool sq) {
  const int size = element + (sq ? 0 : address_len);
  const int avail = last_ - pos_ + 1 - (sq ? address_len : 0);
  const int found = avail > 0 ? avail / size : 0;
  if (found == count_) return true;
  refuse(iec_format(k_count_error, found, count_));
  return false;
}

// The list is emptied even without an input data set, otherwise these values would be handed over
// again with the next ASDU.
void xqtm_ASDU::hand_values(int kind) {
  if (values_.empty()) return;
  if (in_ != nullptr) in_->values(kind, ca_, values_);
  values_.clear();
}

void xqtm_ASDU::decode_monitored(int kind) {
  const int size = iec_element_size(kind);
  if (size < 1 || !check_count(size)) return;
  const bool points = kind == iec_kind::single_point || kind == iec_kind::double_point;
  // Decided once per ASDU: whether its tags count and whether the elements are logged.
  const bool tags_count = tag_len_ > 0 && !tags_ignored(points);
  const bool log = logging();
  int at = pos_;
  uint32_t ioa = 0;
  for (int i = 0; i < count_; ++i) {
    ioa = next_ioa(i, at, ioa);
    iec_value_item item;
    item.ioa = ioa;
    const uint8_t* element = recv_ + at;
    iec_decode_monitored(kind, element, item.value);
    at += size;
    int64_t tag_ms = 0;
    // The tag is also decoded when it is ignored but logging is on, so the log shows the received
    // tag while the value gets the reception time.
    if (tags_count || log) {
      if (tag_len_ == 7)
        tag_ms = iec_cp56_read(recv_ + at, shift_);
      else if (tag_len_ == 3)
        tag_ms = iec_cp24_complete(recv_ + at, reception_ms_, shift_);
    }
    at += tag_len_;
    // A tag later than the reception is replaced by the reception time, so no value is dated in
    // the future.
    item.value.time = !tags_count || tag_ms > reception_ms_ ? reception_ms_ : tag_ms;
    if (log) {
      std::string& line = filter_.line();
      iec_log_monitored(line, kind, ioa, element);
      line += tag_len_ > 0 ? iec_time_text(tag_format_, tag_ms, shift_) : std::string("]");
    }
    values_.push_back(item);
  }
  hand_values(kind);
}

void xqtm_ASDU::decode_143() {
  // First object address, 3-byte elements for consecutive addresses, one CP56Time2a at the end.
  const int need = ioa_len_ + 7;
  // The header count is not used here; the number of elements follows from the length. With
  // three-byte addresses, 19 bytes leave 19 - 3 - 7 = 9, which is three elements. Exactly the
  // minimum length yields none, and hand_values then does nothing.
  const int avail = last_ - pos_ + 1;
  if (avail < need) {
    refuse(iec_format(k_short_error, last_ - first_ + 1, header_len_ + need));
    return;
  }
  const int tag_at = last_ - 6;
  const uint8_t* tag = recv_ + tag_at;
  // The last octet of a CP56Time2a is the year. When it is zero, the tag is read as a CP24 and
  // completed from the reception time.
  const bool short_tag = tag[6] == 0;
  const int64_t tag_ms = short_tag ? iec_cp24_complete(tag, reception_ms_, shift_in_)
                                   : iec_cp56_read(tag, shift_in_);
  const uint32_t mask = ioa_mask();
  uint32_t ioa = read_ioa(pos_);
  const int size = iec_element_size(iec_kind::normalised);
  for (int at = pos_ + ioa_len_; at + size <= tag_at; at += size) {
    iec_value_item item;
    item.ioa = ioa;
    iec_decode_monitored(iec_kind::normalised, recv_ + at, item.value);
    item.value.time = element_time(false, true, tag_ms);
    if (logging()) {
      iec_log_monitored(filter_.line(), iec_kind::normalised, ioa, recv_ + at);
      filter_.line() += "]";
    }
    values_.push_back(item);
    ioa = (ioa + 1) & mask;
  }
  if (logging())
    filter_.line() += iec_time_text(short_tag ? " CP24->CP56=%Y.%m.%d %H:%M:%S.%V"
                                              : " CP56=%Y.%m.%d %H:%M:%S.%V",
                                    tag_ms, shift_in_);
  hand_values(iec_kind::normalised);
}

void xqtm_ASDU::decode_commands(int kind) {
  const int size = iec_command_size(kind);
  if (size < 1 || !check_count(size)) return;
  int at = pos_;
  uint32_t ioa = 0;
  for (int i = 0; i < count_; ++i) {
    ioa = next_ioa(i, at, ioa);
    iec_cmd_item cmd;
    cmd.kind = static_cast<uint8_t>(kind);
    cmd.time_tag = (type_ == 58 || type_ == 59) ? 1 : 0;
    cmd.ioa = ioa;
    cmd.asdu = ca_;
    // The whole cause field, not the masked number, so on_command also sees the test and negative
    // bits and, with two-byte causes, the second octet.
    cmd.cause = cause_word_;
    const uint8_t* element = recv_ + at;
    iec_decode_command(element, cmd);
    at += size;
    int64_t tag_ms = 0;
    if (tag_len_ == 7) {
      for (int b = 0; b < 7; ++b) cmd.time[b] = recv_[at + b];
      cmd.time_len = 7;
      tag_ms = iec_cp56_read(recv_ + at, shift_);
    }
    at += tag_len_;
    if (logging()) {
      std::string& line = filter_.line();
      iec_log_command(line, kind, ioa, element);
      line += tag_len_ > 0 ? iec_time_text(tag_format_, tag_ms, shift_) : std::string("]");
    }
    // Commands are passed on one by one in the order received, unlike monitored values, which are
    // collected and handed over as one list.
    on_command(cmd, element_time(true, tag_len_ > 0, tag_ms));
  }
}

void xqtm_ASDU::decode_system() {
  // Bytes after the object address; a clock synchronisation carries its time as the tag.
  int size = 1;
  if (type_ == 103) size = 0;
  if (type_ >= 110) size = iec_parameter_size(type_);
  // A parameter type without a known size is dropped here without an error line, since its objects
  // cannot be measured.
  if (type_ >= 110 && size < 1) return;
  if (!check_count(size)) return;
  int at = pos_;
  uint32_t ioa = 0;
  for (int i = 0; i < count_; ++i) {
    ioa = next_ioa(i, at, ioa);
    const uint8_t* element = recv_ + at;
    // Moved on before the switch, so each case must read through element. For type 103 the size is
    // 0 and element points straight at the time tag.
    at += size + tag_len_;
    switch (type_) {
      case 70:
        if (logging()) iec_log_end_of_init(filter_.line(), element[0]);
        on_end_of_init();
        break;
      case 100:
        if (logging()) iec_log_interrogation(filter_.line(), element[0]);
        on_interrogation(element[0]);
        break;
      case 101:
        if (logging()) iec_log_counter_interrogation(filter_.line(), element[0]);
        on_counter_interrogation(element[0]);
        break;
      case 103: {
        // The shift was chosen from the cause in receive_standard: an activation is read in the
        // controlled role's zone, a confirmation in the controlling role's.
        const int64_t ms = iec_cp56_read(element, shift_);
        if (logging())
          filter_.line() +=
              " время [" + iec_time_text("CP56=%Y.%m.%d %H:%M:%S.%V", ms, shift_) + "]";
        on_clock_sync(ms);
        break;
      }
      // Types 110 to 112 end up here and are only logged; nothing is stored or answered.
      default:
        if (logging()) iec_log_parameter(filter_.line(), type_, ioa, element);
        break;
    }
  }
}
