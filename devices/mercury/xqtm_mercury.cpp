// The Mercury meter engine: the receive steps (gathering, address, length, CRC), the answer
// handlers of every state, the link evaluation and the request builders (see xqtm_mercury.h).
#include "devices/mercury/xqtm_mercury.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/common/modbus_crc.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

namespace {

constexpr int32_t kind_hex = 1;
constexpr int32_t kind_line = 2;
// The top bit lies outside the two bits the constructor takes from the dump level, and it is added
// to the mask there on its own, so error lines stay selected even at dump level 0.
constexpr int32_t kind_error = static_cast<int32_t>(0x80000000u);
constexpr uint8_t dir_received = 1;
constexpr uint8_t dir_sent = 0;
// Requests without a valid answer after which the link counts as down.
constexpr int link_limit = 8;
// A meter clock ahead of the server by less than this gives the instant values its time.
constexpr int64_t meter_time_window_ms = 10000;
// Smallest lent area the engine takes (longest request 11 bytes, longest answer 19).
constexpr int min_area = 32;

// A formatted text through the house formatter (cut at 510 bytes; every line of the engine is
// shorter), with the arguments checked against the format at compile time.
std::string fmt(const char* format, ...) XQ_PRINTF(1, 2);

std::string fmt(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  xqKIT::xq_vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string(text);
}

// Negative input becomes 0 instead of a huge unsigned number. This matters for "year - 2000" when
// the server clock stands before 2000.
uint8_t bcd(int value) {
  return static_cast<uint8_t>(xqKIT::xq_bin_to_bcd(static_cast<uint32_t>(value < 0 ? 0 : value)));
}

// The one is 64 bits wide because record places can exceed 31, where shifting a plain int would be
// undefined. The place must stay below 64, so callers first compare it with the record's count.
uint64_t bit(int place) { return uint64_t{1} << place; }

}  // namespace

// The engine starts on its own two areas, so it can work before set_frame_extras lends it others.
// p_ is its own copy of the parameters, and both walks are iterators into that copy: its request
// and energy containers must not be changed or replaced while the engine lives.
xqtm_mercury::xqtm_mercury(const xqtm_mercury_param& param, xqtm_mercury_destination& destination)
    : p_(param),
      dest_(destination),
      log_(param.log),
      rx_(own_rx_),
      rx_size_(own_area),
      tx_(own_tx_),
      tx_size_(own_area) {
  filter_.set(log_, (p_.dump_level & 3) | kind_error, 0);
  prefix_ = std::to_string(p_.address) + ": ";
  walk_ = p_.requests.begin();
  energy_walk_ = p_.energies.begin();
  // A clock request is due when more than the period has passed: one tick further back, so the
  // first fixation state corrects even on a clock that has not moved since.
  clock_tick_ = xqKIT::xq_tick() - p_.clock_period_ns - 1;
  // after_energy_ must be set before after_instant_, which falls back on it. With no energies and
  // a profile depth of 0 both become st_fixation, and the cycle is fixation, meter time, instant
  // values, fixation again.
  after_energy_ = static_cast<uint8_t>(p_.profile_depth != 0 ? st_last_profile : st_fixation);
  after_instant_ = !p_.energies.empty() ? static_cast<uint8_t>(st_energy) : after_energy_;
}

// The state is reported directly and not through set_link, which would stay silent if the link
// already counted as down.
xqtm_mercury::~xqtm_mercury() {
  if (p_.ok != nullptr) p_.ok->set_ok(false);
}

// The lent areas are taken only as a pair. If either is null or shorter than min_area, the current
// areas stay in use, and the result is 1 in both cases. The gathered count is dropped because
// those bytes lie in the area being left.
int xqtm_mercury::set_frame_extras(uint8_t* buf1, int len1, uint8_t* buf2, int len2) {
  if (buf1 != nullptr && len1 >= min_area && buf2 != nullptr && len2 >= min_area) {
    rx_ = buf1;
    rx_size_ = len1;
    tx_ = buf2;
    tx_size_ = len2;
    received_ = 0;
    send_len_ = 0;
  }
  return 1;
}

void xqtm_mercury::set_speed(int baud) {
  if (baud < 1) return;
  // Ten bit times per character in milliseconds, plus 1 ms of margin. At 9600 baud this gives
  // about 2.04 ms, and the gap allowed inside an answer becomes 36 ms. A baud below 1 leaves the
  // earlier times, which also avoids a division by zero.
  char_ms_ = 10000.0 / baud + 1.0;
  char18_ms_ = static_cast<int>(18.0 * char_ms_);
}

void xqtm_mercury::mask_dump(uint8_t* copy, int len) {
  // The open request stays pending until sent, so its state and command byte name it.
  if (state_ != st_open || copy == nullptr || len < 11 || copy[1] != 0x01) return;
  // The open frame is address, command, access level, six password bytes and two check sum bytes,
  // 11 in all. The eight bytes from index 3 cover the password and the check sum computed from it.
  std::memset(copy + 3, '*', 8);
}

void xqtm_mercury::sent() {
  // The wait covers the request's own time on the line plus the answer timeout. For example, 11
  // bytes at 9600 baud with a timeout of 150 ms give 172 ms.
  wait_ms_ = static_cast<int>(send_len_ * char_ms_ + p_.timeout_ms);
  send_len_ = 0;
}

// ---- Log ---------------------------------------------------------------------------------------

void xqtm_mercury::error(const std::string& text) {
  filter_.set_kind(kind_error);
  if (filter_.enabled()) log_->err(text);
}

void xqtm_mercury::line(uint8_t flag, const std::string& text) {
  filter_.set_kind(kind_line);
  if (!filter_.enabled()) return;
  filter_.line_begin(flag);
  filter_.line() += text;
  filter_.line_flush();
}

void xqtm_mercury::hex(uint8_t flag, const uint8_t* bytes, int n) {
  filter_.set_kind(kind_hex);
  if (filter_.enabled()) filter_.dump_hex(flag, bytes, n);
}

void xqtm_mercury::set_link(bool ok) {
  // Only changes are passed on, so evaluate_link can call this after each answer without repeating
  // the same state to p_.ok.
  if (link_ == ok) return;
  link_ = ok;
  if (p_.ok != nullptr) p_.ok->set_ok(ok);
}

// ---- Receiving ---------------------------------------------------------------------------------

int xqtm_mercury::process(int n) {
  if (n < 0) n = 0;
  answered_ = false;
  // No answer is expected, so this pass belongs to sending. Steps that only change state leave
  // expected_ at 0 to get here again on the next call.
  if (expected_ == 0) return send();
  int total = n + received_;
  // Later code indexes rx_ by this total, so it must not exceed the area.
  if (total > rx_size_) total = rx_size_;
  // An incomplete answer is gathered as long as bytes keep coming, each time with a wait of 18
  // characters. Expecting 19 bytes, 8 are kept and 11 more complete the answer. If nothing follows
  // (n is 0), the 8 bytes go to receive as a short answer.
  if (n > 0 && total < expected_) {
    received_ = total;
    wait_ms_ = char18_ms_;
    return xqKIT::xq_pass_continue;
  }
  return receive(total);
}

// Checks run from cheap to costly: length, address, completeness, CRC. Only an answer that passes
// them reaches handle. expected_ is cleared on each way out, which makes the next process call
// send, so its value is copied first.
int xqtm_mercury::receive(int total) {
  const int expected = expected_;
  received_ = 0;
  if (total > 0) hex(dir_received, rx_, total);
  // Four bytes are the smallest answer: address, status and two of CRC. With fewer there is no
  // status to look at, and the pass ends with the state unchanged.
  if (total < 4) {
    expected_ = 0;
    error("истек таймаут ожидания ответа");
    return xqKIT::xq_pass_end;
  }
  expected_ = 0;
  if (rx_[0] != static_cast<uint8_t>(p_.address)) {
    error("неверный адрес устройства " + std::to_string(rx_[0]));
    return evaluate_link();
  }
  // The CRC position follows from the expected length, not the received one, so surplus bytes
  // behind the answer are dumped to the log but not checked or decoded.
  int covered = expected - 2;
  if (total < expected) {
    error(fmt("ответ - %s. Принято %d, ожидается %d байт", mercury_status_text(rx_[1]).c_str(),
              total, expected));
    // Status 5 in place of the data leads to opening the channel again. The CRC is then checked
    // over the short frame: with 4 bytes received, covered is 2 and the CRC is read from bytes 2
    // and 3. A complete four-byte answer with status 5 does not come here; handle judges it.
    if (rx_[1] == 5) {
      state_ = st_reopen;
      covered = total - 2;
    } else {
      // The request ends without its data: nothing of the missing bytes is decoded and the cycle
      // goes on as after the request's handler.
      short_answer_ends();
      return evaluate_link();
    }
  }
  const uint16_t got = mercury_crc_received(rx_, static_cast<size_t>(covered));
  const uint16_t computed = tm_modbus::modbus_crc16(rx_, static_cast<size_t>(covered));
  if (got != computed) {
    // A damaged answer is not decoded. st_restart makes the next send begin again at test, and
    // unanswered_ keeps its count because handle is not reached.
    state_ = st_restart;
    error(fmt("ошибка CRC, crc %04X(принят) <> %04X(расчитан)", got, computed));
  }
  if (state_ == st_restart) {
    expected_ = 0;
    return xqKIT::xq_pass_unchanged;
  }
  // Must be set before evaluate_link: the send inside it may find a walk exhausted, and
  // idle_after_answer then drops the wait only if this flag is set.
  answered_ = true;
  handle();
  return evaluate_link();
}

void xqtm_mercury::short_answer_ends() {
  switch (state_) {
    case st_parameters:
      state_ = st_fixation;
      return;
    case st_meter_time:
      // No usable meter time: the instant values keep the server's fixation time, no "dTime".
      state_ = st_instant;
      return;
    case st_last_profile:
      state_ = st_fixation;
      return;
    case st_profile:
      // This record is not handed over; the pass goes on with the next address.
      if (--profile_left_ <= 0 || next_address_ == last_address_) {
        state_ = st_fixation;
      } else {
        next_address_ = mercury_profile_next(next_address_);
      }
      return;
    default:
      // Instant and energy walks have already moved on; other states repeat their request,
      // and a lost correction or setting answer restarts the exchange when sending.
      return;
  }
}

int xqtm_mercury::evaluate_link() {
  if (unanswered_ < link_limit) {
    set_link(true);
    return send();
  }
  // Taking one off keeps the count from growing while the link is down: 8 becomes 7, and the next
  // send makes it 8 again. The link comes back once handle has cleared the count.
  --unanswered_;
  set_link(false);
  return xqKIT::xq_pass_end;
}

// Entered with a checked answer to the request that state_ names. Each case picks the following
// state, and the caller then sends that state's request. The cases for real requests clear
// unanswered_; st_reopen does not, leaving that to the answer to the open request.
void xqtm_mercury::handle() {
  const uint8_t status = rx_[1];
  switch (state_) {
    case st_test:
      unanswered_ = 0;
      line(dir_received, prefix_ + "тест канала: " + mercury_status_text(status));
      // The top bit of the status is ignored here, so 0x80 still leads to opening, while 0x01
      // restarts. The open answer below must be exactly 0.
      state_ = (status & 0x7F) == 0 ? st_open : st_restart;
      break;
    case st_open:
      unanswered_ = 0;
      line(dir_received, prefix_ + "открытие канала: " + mercury_status_text(status));
      state_ = status == 0 ? st_parameters : st_restart;
      break;
    case st_parameters:
      unanswered_ = 0;
      on_parameters();
      break;
    case st_fixation:
      unanswered_ = 0;
      on_fixation();
      break;
    case st_correction:
      unanswered_ = 0;
      line(dir_received, prefix_ + "коррекция времени: " + mercury_status_text(status));
      // Fixation follows whatever the status was. build_fixation has already moved clock_tick_, so
      // a refused correction is not repeated at once.
      state_ = st_fixation;
      break;
    case st_setting:
      unanswered_ = 0;
      line(dir_received, prefix_ + "установка времени: " + mercury_status_text(status));
      state_ = st_fixation;
      break;
    case st_meter_time:
      unanswered_ = 0;
      on_meter_time();
      break;
    case st_instant:
      unanswered_ = 0;
      on_instant();
      break;
    case st_energy:
      unanswered_ = 0;
      on_energy();
      break;
    case st_last_profile:
      unanswered_ = 0;
      on_last_profile();
      break;
    case st_profile:
      unanswered_ = 0;
      on_profile();
      break;
    case st_reopen:
      restart_walk();
      state_ = st_open;
      break;
    default:
      break;
  }
}

void xqtm_mercury::on_parameters() {
  const uint8_t* b = rx_;
  // The constant is needed later to turn profile counts into values; while it is 0, send skips the
  // profile pass.
  constant_ = mercury_meter_constant(b[12]);
  const std::string serial = fmt("%02d%02d%02d%02d", b[1], b[2], b[3], b[4]);
  line(dir_received,
       prefix_ + fmt("sn: %s, дата выпуска %02d.%02d.%02d, версия ПО %02d.%02d.%02d, %d Имп/кВтч",
                     serial.c_str(), b[5], b[6], b[7], b[8], b[9], b[10],
                     static_cast<int>(constant_)));
  state_ = st_fixation;
}

void xqtm_mercury::on_fixation() {
  // The server time is the default stamp for the whole instant record; on_meter_time may replace
  // it with the meter's own. A status other than 0 restarts the exchange, because the values would
  // not belong to a fixation.
  instant_.time = xqKIT::xq_time_ms();
  line(dir_received, prefix_ + "фиксация данных: " + mercury_status_text(rx_[1]));
  state_ = rx_[1] == 0 ? st_meter_time : st_restart;
}

void xqtm_mercury::on_meter_time() {
  const uint8_t* b = rx_;
  int64_t t = 0;
  const bool usable = mercury_bcd_time(b[7], b[6], b[5], b[3], b[2], b[1], t);
  std::string text = fmt("дата принял %02x.%02x.%02x %02x:%02x:%02x, ", b[7], b[6], b[5], b[3],
                         b[2], b[1]);
  if (usable) {
    const uint8_t place = p_.meri_place[mercury::meri_dtime];
    if (place < mercury::value_count) {
      // The signed difference, meter minus server, in milliseconds: a meter 3 s ahead gives 3000.
      // It must be taken before instant_.time is overwritten below. A place at or above
      // value_count means that no element wants the quantity.
      instant_.values[place] = static_cast<double>(t - instant_.time);
      instant_.fresh |= bit(place);
    }
    // A meter that is behind supplies the stamp however large the gap. One ahead does so only
    // below the window: 9999 ms ahead is accepted, while at 10000 ms the server time stays.
    if (t < instant_.time || t - instant_.time < meter_time_window_ms) instant_.time = t;
    text += "распознал " + xqKIT::dt_frm("%Y.%m.%d %H:%M:%S", t);
  } else {
    text += "неверная дата";
  }
  line(dir_received, prefix_ + text);
  state_ = st_instant;
}

void xqtm_mercury::on_instant() {
  // build_instant left the row of the open request here and has already moved the walk on. The
  // state stays st_instant, so the next send asks for the following row or ends the pass.
  const mercury_request_row& row = row_;
  const int covered = row.length - 2;
  std::string text;  // the line is the prefix and the " name:value" items
  if (row.width >= 2 && row.width <= 4) {
    for (int i = 0; i < row.count; ++i) {
      const int meri = row.first + i;
      const int at = 1 + i * row.width;
      // Values past the name table or reaching into the CRC are not read. With length 12 and width
      // 3, covered is 10: values at 1, 4 and 7 fit, a fourth at 10 would not.
      if (meri >= mercury::value_count || at + row.width > covered) break;
      const double v = mercury_row_value(rx_ + at, row);
      text += fmt(row.width == 3 ? " %s:%.3f" : " %s:%.2f", mercury_value_names[meri], v);
      // A quantity without an element is still logged but gets no place in the record.
      const uint8_t place = p_.meri_place[meri];
      if (place < mercury::value_count) {
        instant_.values[place] = v;
        instant_.fresh |= bit(place);
      }
    }
  }
  line(dir_received, prefix_ + text);
}

void xqtm_mercury::on_energy() {
  // Four values of four bytes at 1, 5, 9 and 13; with the address and the CRC this makes the 19
  // bytes send expects. Kind, tariff and time were put into energy_ by build_energy when it built
  // the request.
  for (int i = 0; i < 4; ++i) energy_.values[i] = mercury_energy_value(rx_ + 1 + 4 * i);
  energy_.fresh = 0x0F;
  const int kind = energy_.kind & 3;
  line(dir_received,
       prefix_ + fmt("энергия %s: %s, A+:%.4f, A-:%.4f, R+:%.4f, R-:%.4f",
                     mercury_energy_kind_texts[kind],
                     xqKIT::dt_frm("%Y.%m.%d %H:%M", energy_.time).c_str(), energy_.values[0],
                     energy_.values[1], energy_.values[2], energy_.values[3]));
  dest_.put_energy(energy_);
  // Marks this period start as read for the key, so build_energy passes over it in later walks. A
  // short answer never gets here, and its period stays due.
  energy_done_[energy_key_] = energy_.time;
  energy_.fresh = 0;
}

void xqtm_mercury::on_last_profile() {
  const uint8_t* b = rx_;
  const int period = b[9];
  // This also guards the division by the period further down.
  if (period == 0) {
    line(dir_received, prefix_ + "профиль: период 0");
    state_ = st_fixation;
    return;
  }
  last_address_ = xqKIT::xq_byte_order.get_u16_be(b + 1);
  int64_t t = 0;
  const bool usable = mercury_bcd_time(b[8], b[7], b[6], b[4], b[5], 0, t);
  line(dir_received,
       prefix_ + fmt("профиль: адрес %d, период %d, дата %02x.%02x.%02x %02x:%02x,  %s",
                     last_address_, period, b[8], b[7], b[6], b[4], b[5],
                     usable ? xqKIT::dt_frm("%Y.%m.%d %H:%M", t).c_str() : "неверная дата"));
  if (!usable) {
    state_ = st_fixation;
    return;
  }
  // At most profile_depth records are read, and fewer if fewer periods have passed since the last
  // one handed over. With a period of 30 minutes and 2 hours passed, k is 4. With nothing new, or
  // a meter clock set back, n is 0 or less and the pass is skipped.
  int64_t n = p_.profile_depth;
  if (p_.last_profile_ms != 0) {
    const int64_t k = (t - p_.last_profile_ms) / (static_cast<int64_t>(period) * 60000);
    if (k < n) n = k;
  }
  if (n <= 0) {
    state_ = st_fixation;
    return;
  }
  // A longer backlog is spread over several cycles: each pass stops at this limit, and the next
  // one starts from the advanced last_profile_ms.
  profile_left_ = mercury_profile_per_pass;
  next_address_ = mercury_profile_first(last_address_, static_cast<int>(n), (b[3] & 0x80) != 0);
  state_ = st_profile;
}

void xqtm_mercury::on_profile() {
  const uint8_t* b = rx_;
  const int period = b[7];
  // Kept because next_address_ moves on below, while the log line and the end test need the
  // address of this record.
  const uint16_t address = next_address_;
  if (period == 0) {
    line(dir_received, prefix_ + fmt("профиль: адрес %d, период 0", address));
    state_ = st_fixation;
    return;
  }
  int64_t t = 0;
  if (!mercury_bcd_time(b[6], b[5], b[4], b[2], b[3], 0, t) || constant_ == 0) {
    line(dir_received,
         prefix_ + fmt("профиль: адрес %d, период %d, дата %02x.%02x.%02x %02x:%02x,  %s", address,
                       period, b[6], b[5], b[4], b[2], b[3],
                       constant_ == 0 ? "постоянная счетчика 0" : "неверная дата"));
    state_ = st_fixation;
    return;
  }
  profile_.time = t;
  profile_.fresh = 0;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    // Four two-byte counts at 8, 10, 12 and 14, scaled by the record's own period and the meter
    // constant. All four are logged, but only channels with a place enter the record.
    v[i] = mercury_profile_value(b + 8 + 2 * i, period, constant_);
    const uint8_t place = p_.channel_place[i];
    if (place < mercury::channel_count) {
      profile_.values[place] = v[i];
      profile_.fresh |= bit(place);
    }
  }
  line(dir_received,
       prefix_ + fmt("профиль: адрес %d, период %d, дата %02x.%02x.%02x %02x:%02x,  %s, "
                     "A+:%.3f, A-:%.3f, R+:%.3f, R-:%.3f",
                     address, period, b[6], b[5], b[4], b[2], b[3],
                     xqKIT::dt_frm("%Y.%m.%d %H:%M", t).c_str(), v[0], v[1], v[2], v[3]));
  // Every record handed over counts as read, so that a pass ended early by a later record
  // starts the next pass after it and never hands the same records over again.
  p_.last_profile_ms = t;
  // The pass ends at its limit or once the newest address has been read. Addresses are compared
  // for equality and not by order.
  if (--profile_left_ <= 0 || address == last_address_) {
    state_ = st_fixation;
  } else {
    next_address_ = mercury_profile_next(address);
  }
  dest_.put_profile(profile_);
  profile_.fresh = 0;
}

// ---- Sending -----------------------------------------------------------------------------------

void xqtm_mercury::instant_pass_end() {
  // The hand-over must come before restart_walk, which clears the fresh bits that tell the
  // destination which places hold values.
  dest_.put_instant(instant_);
  restart_walk();
  expected_ = 0;
  state_ = after_instant_;
  idle_after_answer();
}

// Walk and fresh bits are reset together: a walk from the start with old bits set would offer
// values of an earlier fixation as new.
void xqtm_mercury::restart_walk() {
  walk_ = p_.requests.begin();
  instant_.fresh = 0;
}

void xqtm_mercury::idle_after_answer() {
  // A step that only changes state needs no wait if this pass has just decoded an answer.
  // Otherwise the earlier wait stays as it is.
  if (answered_) wait_ms_ = 0;
}

size_t xqtm_mercury::build_instant(uint8_t* cmd) {
  if (walk_ == p_.requests.end()) return 0;
  // The row is copied and the walk advanced before sending, so the log and on_instant work from
  // row_, and a lost answer is not asked for again in the same pass.
  row_ = walk_->second;
  ++walk_;
  cmd[0] = 0x08;
  cmd[1] = row_.code;
  cmd[2] = row_.bwri;
  return 3;
}

// Returns the next due energy request, or 0 when all keys are done. An energy_index_ of 0xFF means
// that the next key must be fetched; otherwise the current key still has periods to try. These
// members keep the position between calls, as each call yields one request.
size_t xqtm_mercury::build_energy(uint8_t* cmd) {
  for (;;) {
    if (energy_index_ == 0xFF) {
      if (energy_walk_ == p_.energies.end()) return 0;
      energy_key_ = *energy_walk_;
      ++energy_walk_;
      energy_index_ = 0;
      energy_counter_ = 0;
    }
    // These keys hold the kind in bits 6-7 and the tariff in bits 3-5, unlike the key byte of the
    // value elements. For example, 0x88 is kind 2, tariff 1.
    const int kind = energy_key_ >> 6;
    const int tariff = (energy_key_ >> 3) & 7;
    const int periods = mercury_energy_periods(kind);
    if (energy_counter_ >= periods) {
      energy_index_ = 0xFF;
      continue;
    }
    const int counter = energy_counter_;
    int month = 0;
    const int64_t start = mercury_energy_start(kind, counter, xqKIT::xq_time_ms(), month);
    // The counter moves before the test for periods already read, so skipping one still brings the
    // loop forward and it must end.
    if (++energy_counter_ >= periods) energy_index_ = 0xFF;
    if (start <= energy_done_[energy_key_]) continue;
    energy_.kind = static_cast<uint8_t>(kind);
    energy_.tariff = static_cast<uint8_t>(tariff);
    // The answer is decoded against these members, so they are filled only for a request that is
    // really built.
    energy_.time = start;
    energy_month_ = month;
    return mercury_energy_request(cmd, kind, tariff, month, counter);
  }
}

// Builds the fixation request or, when the clock is due, a clock request in its place. It then
// changes state_ itself, so that the answer and the log line are taken for the clock request;
// after the answer the state returns to fixation.
size_t xqtm_mercury::build_fixation(uint8_t* cmd) {
  const int64_t tick = xqKIT::xq_tick();
  const bool mode_known = p_.clock_mode == 1 || p_.clock_mode == 2;
  if (mode_known && mercury_clock_due(p_.clock_mode, walk_ == p_.requests.begin(), tick,
                                      clock_tick_, p_.clock_period_ns)) {
    // Noted when the request is built, not when it is confirmed, so a lost or refused clock
    // request waits for the next period.
    clock_tick_ = tick;
    const xqKIT::xq_local_time now = xqKIT::xq_time_to_local(xqKIT::xq_time_ms());
    cmd[0] = 0x03;
    // Time goes out seconds first: 14:05:09 is sent as 09 05 14. Mode 1 sends only this part; mode
    // 2 adds weekday, date and season byte.
    cmd[2] = bcd(now.second);
    cmd[3] = bcd(now.minute);
    cmd[4] = bcd(now.hour);
    if (p_.clock_mode == 1) {
      cmd[1] = 0x0D;
      state_ = st_correction;
      return 5;
    }
    cmd[1] = 0x0C;
    cmd[5] = bcd(now.weekday);
    cmd[6] = bcd(now.day);
    cmd[7] = bcd(now.month);
    cmd[8] = bcd(now.year - 2000);
    cmd[9] = now.dst > 0 ? 1 : 0;
    state_ = st_setting;
    return 10;
  }
  cmd[0] = 0x03;
  cmd[1] = 0x08;
  return 2;
}

// Turns the state into one request and the length of its answer. States with nothing to send
// choose the next state and return xq_pass_unchanged with expected_ at 0, so the next process call
// comes back here. An expect of 4 suits the requests answered by a bare status.
int xqtm_mercury::send() {
  uint8_t cmd[16] = {};
  size_t n = 0;
  int expect = 4;
  switch (state_) {
    case st_test:
      cmd[0] = 0x00;
      n = 1;
      break;
    case st_open:
      cmd[0] = 0x01;
      cmd[1] = p_.access_level;
      std::memcpy(cmd + 2, p_.password, 6);
      n = 8;
      break;
    case st_parameters:
      cmd[0] = 0x08;
      cmd[1] = 0x01;
      n = 2;
      expect = 19;
      break;
    case st_fixation:
      n = build_fixation(cmd);
      break;
    case st_meter_time:
      cmd[0] = 0x08;
      cmd[1] = 0x14;
      cmd[2] = 0xE0;
      n = 3;
      expect = 11;
      break;
    case st_instant:
      n = build_instant(cmd);
      if (n == 0) {
        instant_pass_end();
        return xqKIT::xq_pass_unchanged;
      }
      expect = row_.length;
      break;
    case st_energy:
      n = build_energy(cmd);
      if (n == 0) {
        energy_walk_ = p_.energies.begin();
        expected_ = 0;
        state_ = after_energy_;
        energy_counter_ = 0;
        energy_index_ = 0xFF;
        const int64_t stamp = dest_.archive_stamp();
        // A newer archive stamp clears the marks of all keys, so the next walk asks for each
        // period again. An equal or older stamp changes nothing.
        if (stamp > archive_stamp_) {
          archive_stamp_ = stamp;
          std::memset(energy_done_, 0, sizeof energy_done_);
        }
        idle_after_answer();
        return xqKIT::xq_pass_unchanged;
      }
      expect = 19;
      break;
    case st_last_profile:
      if (constant_ == 0) {
        // Without a meter constant the profile values cannot be computed: no profile pass.
        expected_ = 0;
        state_ = st_fixation;
        idle_after_answer();
        return xqKIT::xq_pass_unchanged;
      }
      cmd[0] = 0x08;
      cmd[1] = 0x13;
      n = 2;
      expect = 12;
      break;
    case st_profile:
      cmd[0] = 0x06;
      cmd[1] = 0x30;
      cmd[2] = static_cast<uint8_t>(next_address_ >> 8);
      cmd[3] = static_cast<uint8_t>(next_address_ & 0xFF);
      // 15 data bytes are requested; with address and CRC the answer has 18.
      cmd[4] = 0x0F;
      n = 5;
      expect = 18;
      break;
    default:
      // Restart (or a state without a request): the exchange begins again at test, and the
      // instant pass with it, so that no record mixes values of two fixations.
      restart_walk();
      expected_ = 0;
      state_ = st_test;
      return xqKIT::xq_pass_unchanged;
  }
  // The frame adds the address in front and two CRC bytes behind, so the open command of 8 bytes
  // becomes 11.
  const size_t len = mercury_frame(tx_, static_cast<size_t>(tx_size_),
                                   static_cast<uint8_t>(p_.address), cmd, n);
  if (len == 0 || expect < 4 || expect > rx_size_) {
    // A request that cannot be sent or answered within the areas: the exchange restarts.
    error(fmt("запрос не помещается в буфер: %d байт, ответ %d байт", static_cast<int>(n + 3),
              expect));
    expected_ = 0;
    state_ = st_restart;
    return xqKIT::xq_pass_unchanged;
  }
  expected_ = expect;
  send_len_ = static_cast<int>(len);
  received_ = 0;
  // Counted when the request is built and cleared by handle, so the count is the number of
  // requests since the last accepted answer.
  ++unanswered_;
  line_for_request(tx_, len);
  return xqKIT::xq_pass_continue;
}

// f is the finished frame: the address is f[0], and each command byte stands one place further
// than in send. state_ must still name this request, and build_fixation has already switched it
// for clock requests.
void xqtm_mercury::line_for_request(const uint8_t* f, size_t n) {
  if (state_ == st_open) {
    // The password never reaches the log: its six bytes and the check sum are masked.
    filter_.set_kind(kind_hex);
    if (filter_.enabled()) {
      filter_.line_begin(dir_sent);
      for (int i = 0; i < 3; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", f[i]);
        filter_.line() += pair;
      }
      filter_.line() += "** ** ** ** ** ** ** **";
      filter_.line_flush();
    }
  } else {
    hex(dir_sent, f, static_cast<int>(n));
  }
  filter_.set_kind(kind_line);
  if (!filter_.enabled()) return;
  std::string text;
  switch (state_) {
    case st_test:
      text = fmt("%d: тест канала", p_.address);
      break;
    case st_open:
      text = fmt("%d: открытие канала, уровень доступа %d", p_.address, f[2]);
      break;
    case st_parameters:
      text = fmt("%d:%02x параметpы прибора", f[1], f[2]);
      break;
    case st_fixation:
      text = fmt("%d:%02x фиксация данных", f[1], f[2]);
      break;
    case st_correction:
      // The bytes are BCD, so printing them in hex shows the decimal digits: 0x14 appears as 14.
      text = fmt("%d:%02x коррекция времени, %02x:%02x:%02x", f[1], f[2], f[5], f[4], f[3]);
      break;
    case st_setting:
      // The season byte sent is the daylight-saving flag: 1 summer time, 0 winter time.
      text = fmt("%d:%02x установка времени, (%x) %x.%02x.%02x %02x:%02x:%02x (%s)", f[1], f[2],
                 f[6], f[9], f[8], f[7], f[5], f[4], f[3], f[10] != 0 ? "лето" : "зима");
      break;
    case st_meter_time:
      text = fmt("%d:%02x время фиксации, BWRI %02x", f[1], f[2], f[3]);
      break;
    case st_instant: {
      text = fmt("%d:%02x:%02x запрос данных", f[1], f[2], f[3]);
      for (int i = 0; i < row_.count && row_.first + i < mercury::value_count; ++i) {
        text += " ";
        text += mercury_value_names[row_.first + i];
      }
      break;
    }
    case st_energy: {
      const char* kind = mercury_energy_kind_texts[energy_.kind & 3];
      // Energy requests come in two forms. For command 0x05 the next byte is logged as well, in
      // hex.
      if (f[1] == 0x05) {
        text = fmt("%d:%X энергия %s, тариф %d, месяц %d", f[1], f[2], kind, energy_.tariff,
                   energy_month_);
      } else {
        text = fmt("%d энергия %s, тариф %d, месяц %d", f[1], kind, energy_.tariff,
                   energy_month_);
      }
      break;
    }
    case st_last_profile:
      text = fmt("%d:%02x последний профиль", f[1], f[2]);
      break;
    case st_profile:
      text = fmt("%d: профиль, адрес %d, кол-во %d", f[1], next_address_, 15);
      break;
    default:
      break;
  }
  line(dir_sent, text);
}
