// The engine of the ASCII measurement device: request, answer checks, reading, link state.
#include "devices/dcon/xqtm_ascii.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "devices/dcon/dcon_coding.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

constexpr int32_t kind_text = 2;
constexpr int32_t kind_error = static_cast<int32_t>(0x80000000u);
constexpr int64_t ns_per_ms = 1000000;
// An answer is ">" and at least one more character, the two check-sum digits and CR.
constexpr int answer_area_min = 8;

const char k_reset[] = "сброс буфера приема";
const char k_crc[] = "ошибка CRC";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of text (blanks before it skipped): an optional sign, digits
// with at most one point (at least one digit) and an optional exponent. Read inside text only
// and whatever the C locale says the decimal point is; 0.0 when there is no such number or it
// does not fit a double.
double leading_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    // from_chars takes a minus but no plus.
    if (text[i] == '+') start = i + 1;
    ++i;
  }
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
    }
  }
  double v = 0.0;
  const char* first = text.data() + start;
  const char* last = text.data() + i;
  const std::from_chars_result r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != last) return 0.0;
  return v;
}

}  // namespace

xqtm_ascii::xqtm_ascii(const xqtm_ascii_params& params, xqtm_ascii_destination& destination)
    : params_(params),
      destination_(destination),
      rx_(own_rx_),
      rx_size_(own_area_size),
      tx_(own_tx_),
      tx_size_(own_area_size),
      values_(destination.values()) {
  if (params_.log_rr == 1) {
    filter_.set(params_.log, -1, 10);
  } else {
    filter_.set(nullptr, 0, 0);
  }
  request_ = tm_dcon::frame("#" + tm_dcon::hex_byte(static_cast<uint8_t>(params_.kp & 0xFF)),
                            true);
}

xqtm_ascii::~xqtm_ascii() {
  if (params_.link != nullptr) params_.link->set_ok(false);
}

int xqtm_ascii::set_frame_extras(uint8_t* rx, int rx_size, uint8_t* tx, int tx_size) {
  if (rx == nullptr || tx == nullptr || rx_size < answer_area_min ||
      tx_size < static_cast<int>(request_.size())) {
    return 0;
  }
  rx_ = rx;
  rx_size_ = rx_size;
  tx_ = tx;
  tx_size_ = tx_size;
  received_ = 0;
  // Whatever was pending lay in the own area: the next pass sends the request anew.
  send_len_ = 0;
  request_sent_ = false;
  return 1;
}

void xqtm_ascii::set_speed(int bits_per_second) {
  (void)bits_per_second;
  wait_ms_ = static_cast<int>(char_ms_);
  gap_ms_ = static_cast<int>(2.0 * char_ms_);
}

void xqtm_ascii::sent() {
  if (send_len_ > 0) wait_ms_ = start_answer_wait();
  send_len_ = 0;
}

int xqtm_ascii::start_answer_wait() {
  const int wait = static_cast<int>(static_cast<double>(request_.size()) * char_ms_ +
                                    params_.mbtin);
  bound_tick_ = xq_tick() + static_cast<int64_t>(wait + answer_bound_extra_ms) * ns_per_ms;
  return wait;
}

bool xqtm_ascii::bound_passed() const { return xq_tick() >= bound_tick_; }

void xqtm_ascii::dump_line(uint8_t flag, const uint8_t* bytes, int count) {
  filter_.set_kind(kind_text);
  // The text dump shows control bytes and bytes beyond ASCII as bullets, so whatever a device
  // sends the log stays readable text.
  if (filter_.enabled()) filter_.dump_text(flag, bytes, count);
}

void xqtm_ascii::warn(const std::string& text) {
  filter_.set_kind(kind_error);
  if (filter_.enabled()) filter_.log()->war(text);
}

void xqtm_ascii::error(const std::string& text) {
  filter_.set_kind(kind_error);
  if (filter_.enabled()) filter_.log()->err(text);
}

int xqtm_ascii::process(int n) {
  if (!request_sent_) {
    received_ = 0;
    ++failures_;
    const int len = static_cast<int>(request_.size());
    std::memcpy(tx_, request_.data(), static_cast<size_t>(len));
    send_len_ = len;
    dump_line(0, tx_, len - 1);
    request_sent_ = true;
    // The bound starts here too, for a transport that never reports the request written;
    // sent() starts it again once the request is out.
    start_answer_wait();
    return xq_pass_continue;
  }

  // The transport never reports more than recv_space; a larger count is not trusted.
  if (n < 0) n = 0;
  if (n > rx_size_ - received_) n = rx_size_ - received_;
  const int total = received_ + n;

  if (n > 0 && (total < 3 || rx_[total - 1] != '\r')) {
    // The answer is still coming: wait a character gap for the rest.
    received_ = total;
    wait_ms_ = gap_ms_;
    if (received_ >= rx_size_) {
      // The area is full and no CR came: no answer fits, the bytes are dropped.
      received_ = 0;
      warn(k_reset);
    }
    if (bound_passed()) {
      received_ = 0;
      return finish();
    }
    return xq_pass_continue;
  }

  if (total > 3) {
    if (rx_[0] != '>') {
      dump_line(1, rx_, total - 1);
      received_ = 0;
      warn(k_reset);
      if (bound_passed()) return finish();
      return xq_pass_continue;
    }
    if (rx_[total - 1] != '\r') {
      // A wait ended inside the answer: the rest may still come, within the bound.
      received_ = total;
      if (received_ >= rx_size_) {
        received_ = 0;
        warn(k_reset);
      }
      if (bound_passed()) {
        received_ = 0;
        return finish();
      }
      return xq_pass_continue;
    }
    dump_line(1, rx_, total - 1);
    received_ = 0;
    take_answer(total);
  } else {
    // No answer, or one of three bytes or less: unanswered.
    received_ = 0;
  }
  return finish();
}

void xqtm_ascii::take_answer(int len) {
  // rx_[0] is '>', rx_[len - 1] CR, and len is at least 4: the body before the two check-sum
  // digits holds the '>' at least.
  const int body = len - 3;
  const char* text = reinterpret_cast<const char*>(rx_);
  uint32_t sum = 0;
  const bool digits_read = tm_dcon::read_hex(std::string_view(text + body, 2), sum, true);
  if (!digits_read || sum != tm_dcon::sum8(std::string_view(text, static_cast<size_t>(body)))) {
    error(k_crc);
    return;
  }
  failures_ = 0;
  if (values_.empty()) return;
  values_.begin()->second->reading =
      leading_number(std::string_view(text + 1, static_cast<size_t>(body - 1)));
  destination_.on_value();
}

int xqtm_ascii::finish() {
  if (failures_ < failures_at_start) {
    if (!link_) {
      link_ = true;
      if (params_.link != nullptr) params_.link->set_ok(true);
    }
  } else {
    --failures_;
    if (link_) {
      link_ = false;
      if (params_.link != nullptr) params_.link->set_ok(false);
    }
  }
  // Also after a failure report: the next pass sends a new request instead of taking whatever
  // comes as the answer to one never sent again.
  request_sent_ = false;
  if (!link_) {
    for (auto& entry : values_) entry.second->reading = 0.0;
    return xq_pass_end;
  }
  return xq_pass_unchanged;
}
