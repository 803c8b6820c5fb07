// The FT1.2 link layer: frame checks, the primary (requests, repetitions, class polling), the
// secondary (answers, FCB repetition) and the re-stamping of clock synchronisation.
#include "iec60870/xqtm_101.h"

#include <climits>
#include <cstdio>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "iec60870/iec_coding.h"

namespace {

constexpr uint8_t k_start_fixed = 0x10;
constexpr uint8_t k_start_variable = 0x68;
constexpr uint8_t k_end = 0x16;
constexpr uint8_t k_dir = 0x80;
constexpr uint8_t k_prm = 0x40;
constexpr uint8_t k_fcb = 0x20;  // ACD in answers
constexpr uint8_t k_fcv = 0x10;  // DFC in answers

// Kinds of the traffic dump.
constexpr int k_data_hex = 0x01;
constexpr int k_data_text = 0x02;
constexpr int k_link_hex = 0x04;
constexpr int k_link_text = 0x08;
constexpr int k_class_hex = 0x10;
constexpr int k_class_text = 0x20;

// Unexpected bytes within this window end the connection at the sixth.
constexpr int64_t k_unexpected_window_ns = 15000000000;
constexpr int k_unexpected_limit = 6;

// Frame offsets and lengths are computed from this result, so the address width must be 0, 1 or 2
// bytes: -1 gives 0 and 3 gives 2.
int clamp_kp_len(int len) { return len < 0 ? 0 : len > 2 ? 2 : len; }
// Keeps the low two bits instead of saturating: 5 becomes 1 and 4 becomes 0. Bit 0 selects the hex
// dump, bit 1 the text.
int clamp_level(int level) { return level & 3; }

std::string banner(int kp, bool iec103, const char* word) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "--- %d %s %s --------------------------", kp, word,
                iec103 ? "103" : "101");
  return buf;
}

std::string timeout_text(int64_t ns) {
  return std::to_string(ns) + " (" + std::to_string(ns / 1000000) + " ms)";
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

xqtm_101::xqtm_101(const iec_asdu_params& asdu_params, const iec_ft12_params& params)
    : xqtm_ASDU(clamp_kp_len(params.kp_len) + 5, asdu_params),
      link_(params),
      mode_(params.m101 <= 2 ? params.m101 : 0),
      iec103_(asdu_params.dis != nullptr),
      kp_len_(clamp_kp_len(params.kp_len)),
      fixed_len_(clamp_kp_len(params.kp_len) + 4),
      sync_shift_ms_(iec_tag_shift_ms(iec_zone_offset_ms(asdu_params.zone_in))) {
  // Packs the three levels in the order of the dump kinds, two bits each. With log_d 3, log_c 0
  // and log_r 1 the mask is 13h: hex and text of data, hex of class requests.
  const int mask = clamp_level(link_.log_d) | (clamp_level(link_.log_c) << 2) |
                   (clamp_level(link_.log_r) << 4);
  log_filter().set(station_log(), mask, 1024);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X ", link_.e5);
  e5_text_ = buf;
  station_text_ = kp_len_ > 0 ? ";КП=" + std::to_string(link_.kp) + "; " : "; ";
  set_speed(0);
  reset(0);
  if (station_log() != nullptr) station_log()->mes(banner(link_.kp, iec103_, "СТАРТ"));
}

xqtm_101::~xqtm_101() {
  if (link_.ok != nullptr) link_.ok->set_ok(false);
  if (station_log() != nullptr) station_log()->mes(banner(link_.kp, iec103_, "СТОП"));
}

std::string xqtm_101::name() { return "101_2"; }

void xqtm_101::set_speed(int bits_per_second) {
  xqtm_ASDU::set_speed(bits_per_second);
  if (bits_per_second <= 0) return;  // 0: the initial unit stays; a negative speed is no speed
  // Counts 15 bit times per character, more than a character needs on the line. At 9600 bit/s that
  // is 1.5625 ms, so the receive timeout becomes 15 + 1 = 16 ms.
  char_time_ms_ = 15000.0 / bits_per_second;
  set_timeout_ms(static_cast<int>(10 * char_time_ms_) + 1);
  // The unit is the time of ten such characters in whole milliseconds: 15 at 9600 bit/s. At 115200
  // the division gives 1, which the floor raises to 3.
  unit_ = 150000 / bits_per_second;
  if (unit_ < 3) unit_ = 3;
  response_timeout_ = static_cast<int64_t>(unit_) * 50 * ms_ns;
}

int xqtm_101::timeout_ms() { return xqtm_ASDU::timeout_ms(); }

void xqtm_101::reset_link() {
  if (station_log() != nullptr) station_log()->war("canalReset " + std::to_string(mode_));
  reset(mode_);
}

// Kind 1 restarts the primary half, kind 2 the secondary half, and 0 both. Whatever the kind,
// received bytes are dropped, both timeouts are cleared and the ok signal falls until a link reset
// succeeds again.
void xqtm_101::reset(int kind) {
  if (link_.ok != nullptr) link_.ok->set_ok(false);
  response_timeout_ = 0;
  answer_timeout_ = 0;
  set_recv_fill(0);
  if (kind != 2) {
    established_ = false;
    // The primary opens with a status request (9), or straight with the link reset (0) for 103. A
    // pure secondary has nothing to ask.
    next_fc_ = mode_ == 2 ? none : iec103_ ? 0 : 9;
    awaited_fc_ = none;
    repeat_fc_ = none;
    budget_ = 5;
    fcb_ = 0;
    repetitions_ = 0;
  }
  if (kind != 1) {
    available_ = false;
    // With no FCB remembered, the first counted frame after a restart is taken as new, whichever
    // FCB it carries.
    last_rx_fcb_ = none;
    answer_len_ = 0;
  }
  last_rx_ = xqKIT::xq_tick();
  init();
  request_in_send_ = false;
}

// ---- One pass ----------------------------------------------------------------------------------

int xqtm_101::process(int n) {
  // Each pass starts with an empty send area. The order is then: received frames, answers to them,
  // and only if there are none, the primary's own request.
  set_send_len(0);
  request_in_send_ = false;
  if (n > 0) set_recv_fill(recv_fill() + n);
  bool incomplete = false;
  int handled = 0;
  if (recv_fill() > 0 && !receive(incomplete, handled)) return xqKIT::xq_pass_end;
  const int64_t now = xqKIT::xq_tick();
  if (n > 0) last_rx_ = now;

  // The base length is read on purpose: this class's own send_len re-stamps a clock
  // synchronisation and clears its flag, which must wait until the frame is really fetched for
  // sending.
  const int answer = xqtm_ASDU::send_len();
  if (answer > 0) {
    // How long the other side may stay silent after this answer. For 5 bytes at 9600 bit/s with
    // mbtin 0 it is 5 * 15 * 30 + 1500 = 3750 ms.
    answer_timeout_ =
        (static_cast<int64_t>(answer) * unit_ * 30 + 1500 + link_.mbtin) * ms_ns;
    if (answer_timeout_ < 0) answer_timeout_ = 0;
    return xqKIT::xq_pass_continue;
  }

  if (mode_ != 2) {
    // The wait runs from the later of the last transmission and the last received bytes, so an
    // answer that arrives in pieces keeps the request alive.
    const int64_t since = last_tx_ > last_rx_ ? last_tx_ : last_rx_;
    if (awaited_fc_ != none && now - since >= response_timeout_) {
      // The stored bytes go out again unchanged, so the FCB is the same and the peer can recognise
      // a repetition. With packrep 3 a request is sent four times before the primary half
      // restarts.
      if (request_len_ > 0 && repetitions_ < link_.packrep) {
        ++repetitions_;
        warn(k_link_text, "repeat " + std::to_string(repetitions_));
        for (int i = 0; i < request_len_; ++i) send_area()[i] = request_[i];
        set_send_len(request_len_);
        hex(hex_kind(awaited_fc_), 0, request_, request_len_);
        last_tx_ = now;
        return xqKIT::xq_pass_continue;
      }
      if (station_log() != nullptr)
        station_log()->war("канальный уровень 1 - сброс по таймауту " +
                           timeout_text(response_timeout_));
      reset(1);
      return xqKIT::xq_pass_end;
    }
    // Any received bytes refill the repetitions, even when they did not complete an answer.
    if (n > 0) repetitions_ = 0;
    // One request at a time: nothing new is built while an answer is still awaited.
    if (awaited_fc_ == none) build_primary();
  } else if (answer_timeout_ > 0 && now - last_rx_ >= answer_timeout_) {
    if (station_log() != nullptr)
      station_log()->war("канальный уровень 2 - сброс по таймауту " +
                         timeout_text(answer_timeout_));
    reset(2);
    return xqKIT::xq_pass_end;
  }
  // The new bytes only lengthened an unfinished frame and nothing was produced, which the caller
  // learns from a result of its own.
  if (n > 0 && incomplete && handled == 0 && xqtm_ASDU::send_len() == 0)
    return xqKIT::xq_pass_unchanged;
  return xqKIT::xq_pass_continue;
}

// Fetching the length is the last moment before transmission, so the synchronisation time is
// brought up to date here. The flag makes this happen once per built frame; later calls return the
// length alone.
int xqtm_101::send_len() {
  const int len = xqtm_ASDU::send_len();
  if (len <= 0 || !sync_just_built()) return len;
  clear_sync_just_built();
  int64_t delay = (xqKIT::xq_tick() - sync_built_at_) / ms_ns;
  if (delay < 0) delay = 0;
  if (delay > INT_MAX) delay = INT_MAX;
  const int old = sync_delay_ms();
  set_sync_delay_ms(static_cast<int>(delay));
  uint8_t* s = send_area();
  // The time tag is the last element of the synchronisation ASDU, before checksum and end.
  if (delay == old || s[0] != k_start_variable || len < kp_len_ + 5 + 7 + 2) return len;
  // Checksum and end byte take the last two places, so the 7-byte tag starts at len - 9. Changing
  // it invalidates the checksum, which must be computed afterwards.
  iec_cp56_write(s + len - 9, xqKIT::xq_time_ms(), sync_shift_ms_);
  s[len - 2] = xqKIT::xq_sum8(s + 4, s + len - 3);
  s[len - 1] = k_end;
  // The kept copy must match what is sent, or a repetition would differ from the first
  // transmission.
  if (request_in_send_) keep_request(len);
  warn(k_data_text, std::to_string(delay) + " ms");
  return len;
}

// ---- Receiving ---------------------------------------------------------------------------------

bool xqtm_101::receive(bool& incomplete, int& handled) {
  uint8_t* buf = recv_area();
  // The fill is taken once. A link reset request handled in the loop zeroes the stored count, and
  // the frames behind it are still counted from this copy at the end.
  const int fill = recv_fill();
  int at = 0;
  bool drop_all = false;
  drop_held_ = false;
  while (at < fill && !drop_all && !drop_held_) {
    const uint8_t* f = buf + at;
    const int held = fill - at;
    int len = 0;
    bool variable = false;
    if (f[0] == k_start_fixed) {
      // An unfinished frame ends the loop without advancing, so its bytes stay for the next pass.
      if (held < fixed_len_) {
        incomplete = true;
        break;
      }
      len = fixed_len_;
      if (f[len - 1] != k_end) {
        frame_error("последний символ не 16h", f, held);
        drop_all = true;
        break;
      }
    } else if (f[0] == k_start_variable) {
      if (held < 4) {
        incomplete = true;
        break;
      }
      if (f[1] != f[2]) {
        frame_error(iec_format("ОШИБКА размера пакета (%02X <> %02X)", f[1], f[2]), f, held);
        drop_all = true;
        break;
      }
      if (f[3] != k_start_variable) {
        frame_error("нет повтора 68h", f, held);
        drop_all = true;
        break;
      }
      if (f[1] < kp_len_ + 2) {  // control field, address and at least one ASDU byte
        frame_error(iec_format("ОШИБКА размера пакета (%02X <> %02X)", f[1], kp_len_ + 2), f,
                    held);
        drop_all = true;
        break;
      }
      // The length byte counts from the control field to the last ASDU byte. Four start bytes, the
      // checksum and the end byte come on top: a length of 9 means 15 bytes.
      len = f[1] + 6;
      if (held < len) {
        incomplete = true;
        break;
      }
      if (f[len - 1] != k_end) {
        frame_error("последний символ не 16h", f, held);
        drop_all = true;
        break;
      }
      variable = true;
    } else if (link_.e5 != 0 && f[0] == link_.e5) {
      ++handled;
      // The position moves on before the answer is handled because this branch leaves through
      // continue; the handler is therefore given at - 1.
      at += 1;
      if (mode_ == 2) {
        frame_error("пакет от вторичной", f, 1);
        continue;
      }
      primary_answer(at - 1, 1, false, true);
      continue;
    } else {
      error_dump(f, held);
      error("НЕОЖИДАННЫЙ БАЙТ");
      // Without a start byte there is no way to find the next frame boundary, so everything held
      // is dropped. One call thus adds at most one to the count below.
      drop_all = true;
      const int64_t now = xqKIT::xq_tick();
      // The window is fixed to the first unexpected byte and does not slide. Once more than 15 s
      // have passed, the count starts again at 1.
      if (unexpected_ == 0 || now - unexpected_since_ > k_unexpected_window_ns) {
        unexpected_ = 0;
        unexpected_since_ = now;
      }
      if (++unexpected_ >= k_unexpected_limit) {
        unexpected_ = 0;
        unexpected_since_ = 0;
        reset(0);
        error("НЕОЖИДАННЫЙ БАЙТ - сброс");
        return false;
      }
      break;
    }

    // A complete frame with start and end bytes in place.
    const int c_at = variable ? 4 : 1;
    const uint8_t sum = xqKIT::xq_sum8(f + c_at, f + len - 3);
    if (sum != f[len - 2]) {
      // Start, length and end bytes fitted, so the frame boundary is still trusted: just this
      // frame is skipped and the next one is examined.
      frame_error(iec_format("ОШИБКА crc8 (%02X <> %02X)", sum, f[len - 2]), f, len);
      at += len;
      ++handled;
      continue;
    }
    const uint8_t c = f[c_at];
    const uint8_t* a = f + c_at + 1;
    int address = link_.kp;
    if (kp_len_ == 1) address = a[0];
    if (kp_len_ == 2) address = xqKIT::xq_byte_order.get_u16_le(a);
    // The configured number is cut to the width sent on the line: with one address byte, 257 is
    // compared as 1. Without an address each frame matches.
    const int own =
        kp_len_ == 0 ? link_.kp : kp_len_ == 1 ? (link_.kp & 0xFF) : (link_.kp & 0xFFFF);
    if (address != own) {  // another station's frame on a shared line
      at += len;
      ++handled;
      continue;
    }
    if ((c & k_dir) != 0 && mode_ != 1) {
      frame_error("DIR = 1, только для балансного режима", f, len);
      at += len;
      ++handled;
      continue;
    }
    if ((c & k_prm) != 0) {
      if (mode_ == 0) {
        frame_error("пакет от первичной", f, len);
      } else {
        const step s = secondary_frame(at, len, variable);
        // On wait the frame is not consumed: it is handled again in the next pass, when the send
        // area has been emptied. On stop it is consumed, and the frames behind it wait.
        if (s == step::wait) break;
        if (s == step::stop) {
          at += len;
          ++handled;
          break;
        }
      }
    } else if (mode_ == 2) {
      frame_error("пакет от вторичной", f, len);
    } else {
      primary_answer(at, len, variable, false);
    }
    at += len;
    ++handled;
  }

  if (drop_all || drop_held_) {
    set_recv_fill(0);
  } else {
    // Moves the unhandled rest to the front. Copying upwards is correct for overlapping ranges
    // because the target lies before the source.
    for (int i = at; i < fill; ++i) buf[i - at] = buf[i];
    set_recv_fill(fill - at);
  }
  return true;
}

void xqtm_101::frame_error(const std::string& message, const uint8_t* bytes, int count) {
  error_dump(bytes, count);
  error(message);
  bad_answer();
}

// Damaged or unexpected input costs something only while an answer is awaited; otherwise there is
// no request to repeat.
void xqtm_101::bad_answer() {
  if (awaited_fc_ == none) return;
  // The budget starts at 5, so the fifth bad answer since the last restart resets the primary
  // half. drop_held_ then makes receive discard the bytes still in its buffer, which belong to the
  // old exchange.
  if (--budget_ <= 0) {
    reset(1);
    drop_held_ = true;
    return;
  }
  // The same request goes out again, byte for byte (same FCB, user data not asked anew).
  repeat_fc_ = awaited_fc_;
  awaited_fc_ = none;
}

// ---- Answers to the primary --------------------------------------------------------------------

void xqtm_101::primary_answer(int at, int len, bool variable, bool single) {
  const uint8_t* f = recv_area() + at;
  const int awaited = awaited_fc_;
  const bool class_request = awaited == 10 || awaited == 11;
  if (single) {
    hex(class_request ? k_class_hex : k_link_hex, 1, f, 1);
    // The single character has no function code, so its meaning follows from the awaited request:
    // an acknowledgement of a link reset or of data, but "no data" for a class request. It cannot
    // carry ACD either, hence false.
    if (awaited == 0) {
      text(k_link_text, 1, none, "E5 - ACK - сброс выполнен");
      reset_acknowledged(false);
    } else if (awaited == 3) {
      text(k_link_text, 1, none, e5_text_ + " - ACK - данные приняты");
      data_acknowledged(false);
    } else if (class_request) {
      text(k_class_text, 1, none, e5_text_ + " - NACK - нет данных");
      awaited_fc_ = none;
      class_polling(false);
    } else {
      error("неожиданный " + e5_text_);
      bad_answer();
    }
    return;
  }

  const uint8_t c = variable ? f[4] : f[1];
  const int fc = c & 0x0F;
  const bool acd = (c & k_fcb) != 0;
  if (variable) {
    // User data also counts when nothing is awaited, for example when it arrives behind an answer
    // that was already taken. While a status, reset or data acknowledgement is awaited it falls
    // through to the error below.
    if (fc == 8 && (awaited == none || class_request)) {
      hex(k_data_hex, 1, f, len);
      if (!established_) {
        error("недоступен канальный уровень 1");
        return;
      }
      log_filter().set_kind(k_data_text);
      log_filter().line_begin(1);
      log_filter().line() += prefix(fc);
      process_asdu(at + kp_len_ + 5, at + len - 3);
      if (log_filter().enabled()) log_filter().line_flush();
      awaited_fc_ = none;
      class_polling(acd);
      return;
    }
  } else {
    hex(class_request ? k_class_hex : k_link_hex, 1, f, len);
    if (awaited == 0 && fc == 0) {
      text(k_link_text, 1, fc, "ACK - сброс выполнен");
      reset_acknowledged(acd);
      return;
    }
    if (awaited == 0 && fc == 1) {
      text(k_link_text, 1, fc, "NACK - сброс НЕ выполнен");
      // A refused reset is asked for again; user data stays blocked because established_ is still
      // false.
      awaited_fc_ = none;
      next_fc_ = 0;
      return;
    }
    if (awaited == 3 && fc == 0) {
      text(k_link_text, 1, fc, "ACK - данные приняты");
      data_acknowledged(acd);
      return;
    }
    if (awaited == 3 && fc == 1) {
      text(k_link_text, 1, fc, "NACK - пакет НЕ принят");
      awaited_fc_ = none;
      class_polling(acd);
      return;
    }
    if (class_request && (fc == 0 || fc == 9)) {
      text(k_class_text, 1, fc, fc == 0 ? "ACK - нет данных" : "нет данных");
      awaited_fc_ = none;
      class_polling(acd);
      return;
    }
    // A ready station leads to the link reset, the second step of the start-up; the link counts as
    // established only once that is acknowledged.
    if (awaited == 9 && fc == 11) {
      awaited_fc_ = none;
      if ((c & k_fcv) != 0) {
        // The station cannot take more now: ask for its status again.
        text(k_link_text, 1, fc, "DFC=1 переполнение буфера");
        next_fc_ = 9;
      } else {
        text(k_link_text, 1, fc, "канал ОК");
        next_fc_ = 0;
      }
      return;
    }
  }
  error_dump(f, len);
  error("ERR: неожиданный ответ на " + std::to_string(fc) + station_text_ + "FC=" +
        std::to_string(awaited));
  bad_answer();
}

void xqtm_101::reset_acknowledged(bool acd) {
  awaited_fc_ = none;
  established_ = true;
  // The first frame with FCV after a reset of remote link carries FCB 1 (FCB toggles before
  // every FCV frame).
  fcb_ = 0;
  if (link_.ok != nullptr) link_.ok->set_ok(true);
  class_polling(acd);
}

void xqtm_101::data_acknowledged(bool acd) {
  awaited_fc_ = none;
  // frame_counter_ already stands one past the frame just confirmed. next_asdu is given
  // ack_counter_ - 1, the number of that frame: after frame 7 is acknowledged both counters are 8
  // and it receives 7.
  ack_counter_ = frame_counter_;
  class_polling(acd);
}

// Chooses the next poll in unbalanced operation: class 1 when the station reports such data
// through ACD, otherwise class 2. In the other modes next_fc_ is left alone.
void xqtm_101::class_polling(bool acd) {
  if (mode_ != 0) return;
  int fc = acd ? 10 : 11;
  if (fc == 10 && link_.clsp2 != 0) {
    // One counter serves both limits, falling with class 1 and rising with class 2. From 0 with
    // clsp2 = 3, the fourth class 1 choice in a row reaches -4 and becomes a class 2 request, so
    // class 2 is not starved.
    if (--class_counter_ < -static_cast<int>(link_.clsp2)) {
      fc = 11;
      class_counter_ = 0;
      if (station_log() != nullptr) station_log()->war("class 2");
    }
  } else if (fc == 11 && link_.clsp1 != 0) {
    // The mirror case: with clsp1 = 3 the fourth class 2 choice in a row becomes class 1 although
    // ACD is not set. A limit of 0 switches this off.
    if (++class_counter_ > static_cast<int>(link_.clsp1)) {
      fc = 10;
      class_counter_ = 0;
      if (station_log() != nullptr) station_log()->war("class 1");
    }
  }
  next_fc_ = fc;
}

// ---- Requests to the secondary -----------------------------------------------------------------

xqtm_101::step xqtm_101::secondary_frame(int at, int len, bool variable) {
  const uint8_t* f = recv_area() + at;
  const uint8_t c = variable ? f[4] : f[1];
  const int fc = c & 0x0F;
  const bool fcv = (c & k_fcv) != 0;
  const int fcb = c & k_fcb;
  // A counted frame with an unchanged FCB means the primary missed the last answer. It gets the
  // stored answer again, and nothing is processed or taken from the queues twice.
  const bool repeated = fcv && fcb == last_rx_fcb_;

  if (!variable && (fc == 10 || fc == 11)) {
    // User data is written from the start of the send area: only into an empty one.
    if (xqtm_ASDU::send_len() > 0) return step::wait;
    hex(k_class_hex, 1, f, len);
    text(k_class_text, 1, fc, "запрос класса " + std::to_string(fc - 9));
    if (!available_) {
      error("недоступен канальный уровень 2");
      return step::next;
    }
    if (repeated) {
      if (answer_len_ > 0) {
        warning("повтор FCB - необходим ПОВТОР ПАКЕТА");
        for (int i = 0; i < answer_len_; ++i) send_area()[i] = answer_[i];
        set_send_len(answer_len_);
        hex(answer_len_ > fixed_len_ ? k_data_hex : k_class_hex, 0, answer_, answer_len_);
      } else {
        warning("повтор FCB");
      }
      return step::stop;
    }
    if (fcv) {
      // A changed FCB proves that the previous answer arrived, so the frames sent so far count as
      // acknowledged. Without FCV there is no such proof and the counter stays.
      last_rx_fcb_ = fcb;
      ack_counter_ = frame_counter_;
    }
    log_filter().set_kind(k_data_text);
    log_filter().line_begin(0);
    log_filter().line() += prefix(8);
    const int end = next_asdu(frame_counter_, static_cast<uint16_t>(ack_counter_ - 1));
    if (end > 0) {
      if (sync_just_built()) sync_built_at_ = xqKIT::xq_tick();
      uint8_t* s = send_area();
      s[0] = k_start_variable;
      // end is the index just behind the ASDU, and the length leaves out the four start bytes.
      // With end = 16 the length byte is 12 and the frame has 18 bytes.
      s[1] = s[2] = static_cast<uint8_t>(end - 4);
      s[3] = k_start_variable;
      s[4] = static_cast<uint8_t>(dir() | 8);
      put_address(s + 5);
      s[end] = xqKIT::xq_sum8(s + 4, s + end - 1);
      s[end + 1] = k_end;
      set_send_len(end + 2);
      ++frame_counter_;
      if (log_filter().enabled()) log_filter().line_flush();
      hex(k_data_hex, 0, s, end + 2);
      remember_answer(0);
      // Without FCV a repetition cannot be recognised, so no answer is kept for one.
      if (!fcv) answer_len_ = 0;
      // The user data fills the send area from its start, so further frames wait for the next
      // pass.
      return step::stop;
    }
    const int from = xqtm_ASDU::send_len();
    if (link_.e5 != 0) {
      send_area()[from] = link_.e5;
      set_send_len(from + 1);
      text(k_class_text, 0, none, e5_text_ + "нет данных");
    } else {
      set_send_len(from + put_fixed(from, static_cast<uint8_t>(dir() | 9)));
      text(k_class_text, 0, 9, "нет данных");
    }
    hex(k_class_hex, 0, send_area() + from, xqtm_ASDU::send_len() - from);
    remember_answer(from);
    if (!fcv) answer_len_ = 0;
    // A short answer leaves space behind it, so the loop may go on with the next frame.
    return step::next;
  }

  // Every other answer is a fixed frame or the single character.
  if (!room(fixed_len_)) return step::wait;
  if (!variable && fc == 9) {
    hex(k_link_hex, 1, f, len);
    text(k_link_text, 1, fc, "запрос статуса канала");
    answer_fixed(11);
    text(k_link_text, 0, 11, "канал ОК");
    answer_len_ = 0;
    return step::next;
  }
  if (!variable && fc == 0) {
    hex(k_link_hex, 1, f, len);
    text(k_link_text, 1, fc, "сброс канала");
    // The restart empties the areas; answers already prepared in this pass stay.
    const int prepared = xqtm_ASDU::send_len();
    // The restart forgets the old FCB and the stored answer before the link is opened again.
    // Setting available_ earlier would be undone by it.
    reset(2);
    set_send_len(prepared);
    if (link_.ok != nullptr) link_.ok->set_ok(true);
    available_ = true;
    answer_ack();
    text(k_link_text, 0, link_.e5 != 0 ? none : 0,
         link_.e5 != 0 ? "E5 - ACK - сброс выполнен" : "ACK - сброс выполнен");
    answer_len_ = 0;
    return step::next;
  }
  // Past this point there are only user data frames: 3 expects an acknowledgement, 4 does not.
  // Other services are answered with function 15.
  if (!variable || (fc != 3 && fc != 4)) {
    hex(variable ? k_data_hex : k_link_hex, 1, f, len);
    text(k_link_text, 1, fc, "услуги канала не предусмотрены");
    answer_fixed(15);
    answer_len_ = 0;
    return step::next;
  }

  // User data.
  hex(k_data_hex, 1, f, len);
  if (!available_) {
    // No answer is given, so the primary runs into its timeout and has to set up the link first.
    error("недоступен канальный уровень 2");
    return step::next;
  }
  if (repeated) {
    if (answer_len_ > 0 && room(answer_len_)) {
      warning("повтор FCB - необходим ПОВТОР ПАКЕТА");
      const int from = xqtm_ASDU::send_len();
      for (int i = 0; i < answer_len_; ++i) send_area()[from + i] = answer_[i];
      set_send_len(from + answer_len_);
      hex(k_link_hex, 0, answer_, answer_len_);
    } else {
      warning("повтор FCB");
    }
    return step::next;
  }
  if (fcv) {
    // The FCB is stored before the data is processed, so the same frame arriving again is met by
    // the repetition branch above.
    last_rx_fcb_ = fcb;
    ack_counter_ = frame_counter_;
  }
  log_filter().set_kind(k_data_text);
  log_filter().line_begin(1);
  log_filter().line() += prefix(fc);
  process_asdu(at + kp_len_ + 5, at + len - 3);
  if (log_filter().enabled()) log_filter().line_flush();
  if (fc == 3) {
    answer_ack();
    text(k_link_text, 0, link_.e5 != 0 ? none : 0,
         link_.e5 != 0 ? e5_text_ + " - ACK - данные приняты" : "ACK - данные приняты");
  }
  // Just a counted frame with function 3 leaves an answer to repeat; otherwise an older one must
  // not be sent in its place.
  if (fc != 3 || !fcv) answer_len_ = 0;
  return step::next;
}

void xqtm_101::answer_fixed(uint8_t fc) {
  const int from = xqtm_ASDU::send_len();
  set_send_len(from + put_fixed(from, static_cast<uint8_t>(dir() | fc)));
  hex(k_link_hex, 0, send_area() + from, fixed_len_);
  remember_answer(from);
}

void xqtm_101::answer_ack() {
  if (link_.e5 == 0) {
    answer_fixed(0);
    return;
  }
  const int from = xqtm_ASDU::send_len();
  send_area()[from] = link_.e5;
  set_send_len(from + 1);
  hex(k_link_hex, 0, send_area() + from, 1);
  remember_answer(from);
}

// Several answers can share the send area in one pass, so the copy starts at this answer's own
// offset.
void xqtm_101::remember_answer(int from) {
  answer_len_ = xqtm_ASDU::send_len() - from;
  for (int i = 0; i < answer_len_; ++i) answer_[i] = send_area()[from + i];
}

// ---- Requests of the primary -------------------------------------------------------------------

void xqtm_101::build_primary() {
  // A repetition goes before new data. Building something new here would toggle the FCB, and the
  // secondary would take the unanswered request as done.
  if (repeat_fc_ != none) {
    const int fc = repeat_fc_;
    repeat_fc_ = none;
    if (request_len_ > 0) {
      send_request_again(fc);
      return;
    }
    next_fc_ = fc;
  }
  // User data goes before polling, but only on an established link. If there is none, the method
  // falls through to the fixed request in next_fc_.
  if (established_) {
    log_filter().set_kind(k_data_text);
    log_filter().line_begin(0);
    log_filter().line() += prefix(3);
    const int end = next_asdu(frame_counter_, static_cast<uint16_t>(ack_counter_ - 1));
    if (end > 0) {
      if (sync_just_built()) sync_built_at_ = xqKIT::xq_tick();
      // Toggled only once there is an ASDU to send: a toggle without a frame would make the next
      // one look like a repetition.
      fcb_ ^= k_fcb;
      uint8_t* s = send_area();
      s[0] = k_start_variable;
      s[1] = s[2] = static_cast<uint8_t>(end - 4);
      s[3] = k_start_variable;
      s[4] = static_cast<uint8_t>(dir() | fcb_ | k_prm | k_fcv | 3);
      put_address(s + 5);
      s[end] = xqKIT::xq_sum8(s + 4, s + end - 1);
      s[end + 1] = k_end;
      set_send_len(end + 2);
      ++frame_counter_;
      awaited_fc_ = 3;
      if (log_filter().enabled()) log_filter().line_flush();
      hex(k_data_hex, 0, s, end + 2);
      // Kept after the frame is complete, because both kinds of repetition send exactly these
      // bytes.
      keep_request(end + 2);
      after_request(end + 2);
      return;
    }
  }
  const int fc = next_fc_;
  int len = 0;
  if (fc == 9 || fc == 0) {
    len = put_fixed(0, static_cast<uint8_t>(dir() | k_prm | fc));
    text(k_link_text, 0, fc, fc == 9 ? "запрос статуса канала" : "сброс канала");
  } else if (fc == 10 || fc == 11) {
    // Class requests are counted frames and share the FCB with user data; status and reset
    // requests carry neither FCB nor FCV.
    fcb_ ^= k_fcb;
    len = put_fixed(0, static_cast<uint8_t>(dir() | k_prm | fcb_ | k_fcv | fc));
    text(k_class_text, 0, fc, "запрос класса " + std::to_string(fc - 9));
  } else {
    // Nothing is due, so the send area stays empty and no answer is awaited.
    return;
  }
  set_send_len(len);
  hex(hex_kind(fc), 0, send_area(), len);
  next_fc_ = none;
  awaited_fc_ = fc;
  keep_request(len);
  after_request(len);
}

// The stored frame already holds its FCB, so fcb_ is not touched. The response time starts anew.
void xqtm_101::send_request_again(int fc) {
  for (int i = 0; i < request_len_; ++i) send_area()[i] = request_[i];
  set_send_len(request_len_);
  request_in_send_ = true;
  hex(hex_kind(fc), 0, request_, request_len_);
  awaited_fc_ = fc;
  after_request(request_len_);
}

// The checksum covers the control byte and the address. With one address byte, control 49h and
// station 1 give 10 49 01 4A 16, five bytes.
int xqtm_101::put_fixed(int at, uint8_t c) {
  uint8_t* s = send_area() + at;
  s[0] = k_start_fixed;
  s[1] = c;
  put_address(s + 2);
  s[fixed_len_ - 2] = xqKIT::xq_sum8(s + 1, s + fixed_len_ - 3);
  s[fixed_len_ - 1] = k_end;
  return fixed_len_;
}

void xqtm_101::put_address(uint8_t* at) const {
  if (kp_len_ == 1) at[0] = static_cast<uint8_t>(link_.kp & 0xFF);
  if (kp_len_ == 2) xqKIT::xq_byte_order.set_u16_le(static_cast<uint16_t>(link_.kp & 0xFFFF), at);
}

void xqtm_101::keep_request(int len) {
  for (int i = 0; i < len; ++i) request_[i] = send_area()[i];
  request_len_ = len;
  request_in_send_ = true;
}

void xqtm_101::after_request(int len) {
  // Allows ten character times per sent byte plus 50 ms and mbtin. For 5 bytes at 9600 bit/s with
  // mbtin 0 this is 15 * 5 + 50 = 125 ms. A negative sum becomes 0, which expires at the next
  // check.
  response_timeout_ = (static_cast<int64_t>(unit_) * len + 50 + link_.mbtin) * ms_ns;
  if (response_timeout_ < 0) response_timeout_ = 0;
  last_tx_ = xqKIT::xq_tick();
}

// ---- Logging -----------------------------------------------------------------------------------

std::string xqtm_101::prefix(int fc) const { return std::to_string(fc) + station_text_; }

int xqtm_101::hex_kind(int fc) {
  if (fc == 3) return k_data_hex;
  if (fc == 10 || fc == 11) return k_class_hex;
  return k_link_hex;
}

void xqtm_101::text(int kind, uint8_t flag, int fc, const std::string& message) {
  xqKIT::xq_log_filter& filter = log_filter();
  filter.set_kind(kind);
  if (!filter.enabled()) return;
  filter.line_begin(flag);
  // With none as the function code the prefix is left out, as the single character has neither
  // code nor address.
  filter.line() += (fc == none ? std::string() : prefix(fc)) + message;
  filter.line_flush();
}

void xqtm_101::hex(int kind, uint8_t flag, const uint8_t* bytes, int count) {
  xqKIT::xq_log_filter& filter = log_filter();
  filter.set_kind(kind);
  if (filter.enabled()) filter.dump_hex(flag, bytes, count);
}

// Follows the dump filter, unlike warning below, which writes whenever the station has a log.
void xqtm_101::warn(int kind, const std::string& message) {
  log_filter().set_kind(kind);
  if (log_filter().enabled() && station_log() != nullptr) station_log()->war(message);
}

void xqtm_101::warning(const std::string& message) {
  if (station_log() != nullptr) station_log()->war(message);
}

void xqtm_101::error(const std::string& message) {
  if (station_log() != nullptr) station_log()->err(message);
}

void xqtm_101::error_dump(const uint8_t* bytes, int count) {
  if (station_log() == nullptr) return;
  std::string line;
  // Room for a blank, two hex digits and the terminating null.
  char buf[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, " %02X", bytes[i]);
    line += buf;
  }
  station_log()->err(line);
}
