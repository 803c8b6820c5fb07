// The 3020 instrument and its functions: configuration, the own log, the poll cycle on the
// channel thread, the hand-over of readings and the invalidation after a lost link.
#include "devices/transducers/tm_xx3020.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "channels/tm_port.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/transducers/xx3020_frames.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
// Polls an instrument one function code at a time and turns each accepted answer into an update of
// the signal bound to that code. Function elements register their codes in the loading checks. On
// the channel thread, process alternates between taking an answer, which take_answer verifies and
// deliver hands over, and sending the next request through send_step, with poll_ as the cursor
// through regs_. invalidate marks the registers bad under the same two mutexes as deliver, so the
// buffer receives updates in the order the records changed.
const component_registration reg_instrument(tm_xx3020::element_name(),
                                            &tm_make_component<tm_xx3020>);
const component_registration reg_function(tm_xx3020_vl::element_name(),
                                          &tm_make_component<tm_xx3020_vl>);

constexpr uint32_t k_invalid = tm_status::_aBAD;
// Log kinds of the traffic filter.
constexpr int32_t k_kind_hex = 1;
constexpr int32_t k_kind_text = 2;
constexpr int32_t k_kind_error = static_cast<int32_t>(0x80000000u);
constexpr int32_t k_kind_all = -1;
constexpr int k_filter_buffer = 2048;
// Dump directions: answers are marked as received, requests as sent.
constexpr uint8_t k_received = 1;
constexpr uint8_t k_sent = 0;
constexpr int k_wait_created_ms = 100;
}  // namespace

// ---- The function element ---------------------------------------------------------------------

void tm_xx3020_vl::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  isig_ = attrs.get_str("isig");
  // The sign is dropped, so -0.5 configures the same dead band as 0.5.
  iif_ = std::fabs(attrs.get_double("iif"));
  // Kept to 16 bits through unsigned arithmetic: a wider number keeps its low 16 bits.
  const uint32_t code = static_cast<uint32_t>(attrs.get_int("fn3020"));
  // For example, 0x12345 is kept as 0x2345.
  fn3020_ = static_cast<int16_t>(static_cast<uint16_t>(code));
}

void tm_xx3020_vl::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_xx3020* instrument = require_container()->as_xx3020();
  check_parent_type(instrument, tm_xx3020::element_name());
  tm_sig* sig = check_sig(buff, isig_, "sig");
  // Done in phase 1 because the instrument's phase 2 check expects regs_ to be filled.
  instrument->add_register(sig, fn3020_, iif_, buff);
}

// ---- The instrument ---------------------------------------------------------------------------

tm_xx3020::tm_xx3020(tm_ref* parent) : tm_ref_ok(parent) {}

tm_xx3020::~tm_xx3020() {
  // The filter holds a pointer to log_, so it is detached before the log closes.
  filter_.set(nullptr, 0, 0);
  log_.close();
}

void tm_xx3020::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  kp_ = attrs.get_int("kp");
  mbtin_ = attrs.get_int("mbtin");
  mbpause_ = attrs.get_int("mbpause");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
  log_dd_read_ = attrs.get_int("log_dd");
}

void tm_xx3020::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase == 2) {
    // An empty list can be judged only now, after the function elements have registered themselves
    // in phase 1.
    if (regs_.empty()) raise_error_text("Добавьте регистры");
    poll_ = 0;
    // Phase 1 limited kp_ to 0..255, so the cast loses nothing.
    tx_[1] = static_cast<uint8_t>(kp_);
    return;
  }
  if (phase != 1) return;
  check_par_int(mbtin_, 0, 2000, "mbtin");
  check_par_int(mbpause_, 0, 2000, "mbpause");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 10000, "log_sz");
  check_par_int(log_dd_read_, 0, 3, "log_dd");
  log_dd_ = static_cast<uint8_t>(log_dd_read_);
  // log_open_ keeps a repeated check from opening the log a second time.
  if (log_mode_ != 0 && !log_open_) {
    log_open_ = component_log_open(log_, var_ok(), log_mode_, log_sz_, buff, 0);
    if (log_open_) {
      // The added top bit is k_kind_error, so the mask contains errors even when log_dd is 0.
      filter_.set(&log_, static_cast<int32_t>(static_cast<uint32_t>(log_dd_) | 0x80000000u),
                  k_filter_buffer);
    }
  }
  tm_ref* parent = require_parent();
  tm_port* port = parent->as_port();
  check_parent_type(port, tm_port::element_name());
  check_par_int(kp_, 0, 255, "kp");
  port->attach(this, true, kp_, this, false);
}

int tm_xx3020::track_ok(bool ok) {
  (void)ok;
  return 1;
}

void tm_xx3020::kick() {
  if (buffer_stopping()) return;
  invalidate();
}

void tm_xx3020::add_register(tm_sig* sig, int16_t code, double dead_band, tm_buff* buff) {
  // The code as configured, before the move: "%02x" of its 16 bits.
  const std::string text = xx3020_code_text(code);
  const uint16_t wire = xx3020_code_move(code);
  for (const std::unique_ptr<xx3020_register>& r : regs_) {
    // Codes are compared in their moved form, so two different configured codes that move to the
    // same wire code also clash. The message shows the code as configured.
    if (r->code == wire) raise_error("Регистр с функцией 0x" + text + " уже есть");
  }
  std::unique_ptr<xx3020_register> reg(new xx3020_register());
  reg->code = wire;
  reg->dead_band = std::fabs(dead_band);
  reg->dig.sig = sig;
  reg->dig.ident = "_" + var_ok() + "_" + text;
  {
    xq_mutex_guard g(mutex_);
    // Invalid until the first reading, and not yet handed over: the first reading reaches the
    // signal whatever it is (0 with flags 0 or 0 with flags set included).
    reg->dig.current = muDS{0.0, k_invalid, 0, 0};
    reg->handed_over = false;
  }
  // Taken before the move, which leaves reg null. The object lives on the heap, so the address
  // given to the buffer stays valid when regs_ grows.
  xx3020_register& r = *reg;
  regs_.push_back(std::move(reg));
  if (buff != nullptr) buff->add_dig_item(&r.dig);
}

void tm_xx3020::invalidate() {
  if (regs_.empty()) return;
  xq_mutex_guard order(handover_mutex_);
  const int64_t now = xq_time_ms();
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (const std::unique_ptr<xx3020_register>& r : regs_) {
      r->dig.current.status |= k_invalid;
      r->dig.current.time = now;
      // The invalid state itself counts as handed over. The next good reading still passes,
      // because its status 0 differs from the stored one.
      r->handed_over = true;
      push_dig_update(pack, &r->dig);
    }
  }
  if (buff() != nullptr) buff()->put_updates(pack);
}

muDS tm_xx3020::dig_value(const xx3020_register& reg) {
  xq_mutex_guard g(mutex_);
  return reg.dig.current;
}

// ---- The connection (channel thread) ------------------------------------------------------------

xq_buf_parser* tm_xx3020::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  // A provisional wait, replaced once set_speed learns the line speed.
  wait_ms_ = k_wait_created_ms;
  link_.start();
  tx_[0] = xx3020::start_byte;
  tx_[4] = 0;
  tx_[5] = 0;
  tx_[7] = xx3020::stop_byte;
  received_ = 0;
  awaiting_ = false;
  send_len_ = 0;
  log_marks("--- " + std::to_string(kp_) + " СТАРТ 3020 ----------------");
  // The instrument is its own parser, so a connection reuses its buffers and poll state. poll_ is
  // not reset here: polling resumes at the register where it stopped.
  return this;
}

xq_log* tm_xx3020::log() { return log_open_ ? &log_ : nullptr; }

void tm_xx3020::set_speed(int bits_per_second) {
  if (bits_per_second < 1) return;
  // 10000 / speed is the time of ten bits in milliseconds, and the added 1 covers the fraction cut
  // off. At 9600 this is 1.04 + 1, cut to 2 ms per byte, multiplied by the request length before
  // mbtin_ is added.
  wait_ms_ = static_cast<int>(10000.0 / bits_per_second + 1.0) * request_size + mbtin_;
}

void tm_xx3020::stopped() {
  set_ok(false);
  log_marks("--- " + std::to_string(kp_) + " СТОП 3020 -----------------");
}

// With a request outstanding, n below 1 means no answer came: take_answer is skipped and the poll
// moves on. Otherwise the bytes are added up until the answer is complete.
int tm_xx3020::process(int n) {
  if (awaiting_) {
    if (n >= 1) {
      // Never more than the area holds, whatever the transport claims.
      const int space = answer_size - received_;
      received_ += n < space ? n : space;
      if (received_ < answer_size) return xq_pass_continue;
      take_answer();
    }
    awaiting_ = false;
    // The cursor advances after a missing or bad answer too, so one silent function does not hold
    // up the others.
    if (poll_ < regs_.size()) ++poll_;
    if (!link_.evaluate(this)) return xq_pass_end;
  }
  return send_step();
}

void tm_xx3020::take_answer() {
  // Dumped before the check, so that rejected answers appear in the log as well.
  log_hex(k_received, rx_, answer_size);
  if (poll_ >= regs_.size()) return;
  xx3020_register& reg = *regs_[poll_];
  const char* error = xx3020_check_answer(rx_, static_cast<uint8_t>(kp_), reg.code);
  if (error != nullptr) {
    log_error(error);
    return;
  }
  // Reached just for an answer that passed the check; a damaged one counts for the link like no
  // answer.
  link_.answered();
  const uint16_t flags = xx3020_flags(rx_);
  // Any flag makes the reading invalid, but its value is still delivered along with that status.
  const uint32_t status = flags != 0 ? k_invalid : 0;
  const double value = xx3020_value(rx_);
  filter_.set_kind(k_kind_text);
  if (filter_.enabled()) {
    char head[96];
    std::snprintf(head, sizeof head, "kp=%d,fn=0x%02x,vl=%.6f,fl=%d", static_cast<int>(rx_[1]),
                  static_cast<unsigned>(rx_[2]), value, xx3020_flags_signed(rx_));
    filter_.line_begin(k_received);
    filter_.line() += head;
    if (flags != 0) filter_.line() += xx3020_status_text(flags);
    filter_.line_flush();
  }
  deliver(reg, value, status);
}

void tm_xx3020::deliver(xx3020_register& reg, double value, uint32_t status) {
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    muDS& cur = reg.dig.current;
    // The comparisons apply when a state was handed over before and the status is the same; a
    // first reading or a change of validity goes out whatever its value.
    if (reg.handed_over && status == cur.status) {
      if (value == cur.value) return;
      // Measured from the last delivered value. With a band of 0.5 and 10.0 delivered, 10.3 is
      // dropped, while 10.5 passes because the band must exceed the distance.
      if (reg.dead_band != 0.0 && reg.dead_band > std::fabs(cur.value - value)) return;
    }
    cur.status = status;
    cur.value = value;
    cur.time = xq_time_ms();
    reg.handed_over = true;
    push_dig_update(pack, &reg.dig);
  }
  if (buff() != nullptr) buff()->put_updates(pack);
}

int tm_xx3020::send_step() {
  received_ = 0;
  // The end of a round sends nothing and rewinds the cursor. With three registers, three requests
  // are followed by one idle pass, and the next call starts again at the first.
  if (poll_ >= regs_.size()) {
    poll_ = 0;
    return xq_pass_unchanged;
  }
  link_.request();
  // The pause before every request holds up the whole line; it goes through the clock seam.
  if (mbpause_ != 0) xq_pause_ms(mbpause_);
  const xx3020_register& reg = *regs_[poll_];
  xx3020_request(tx_, static_cast<uint8_t>(kp_), reg.code);
  filter_.set_kind(k_kind_text);
  if (filter_.enabled()) {
    char head[48];
    std::snprintf(head, sizeof head, "kp=%d,fn=0x%02x ", static_cast<int>(kp_),
                  static_cast<unsigned>(reg.code));
    filter_.line_begin(k_sent);
    filter_.line() += head;
    filter_.line() += reg.dig.sig != nullptr ? reg.dig.sig->ident : reg.dig.ident;
    filter_.line_flush();
  }
  log_hex(k_sent, tx_, request_size);
  // Makes the next process call treat its byte count as the answer to this request.
  awaiting_ = true;
  send_len_ = request_size;
  return xq_pass_continue;
}

void tm_xx3020::log_error(const std::string& text) {
  // The kind has to be set first, since enabled() answers for the kind chosen last; the other log
  // helpers keep the same order.
  filter_.set_kind(k_kind_error);
  if (filter_.enabled()) log_.err(text);
}

void tm_xx3020::log_hex(uint8_t direction, const uint8_t* bytes, int count) {
  filter_.set_kind(k_kind_hex);
  if (filter_.enabled()) filter_.dump_hex(direction, bytes, count);
}

void tm_xx3020::log_marks(const std::string& text) {
  filter_.set_kind(k_kind_all);
  if (filter_.enabled()) log_.mes(text);
}
