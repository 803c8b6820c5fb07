// The DCON engine of the 87k modules and the three module elements: configuration, the
// initialisation and poll sequences, the answer handling with its bound, the output cycle.
#include "devices/dcon/tm_mod_87k.h"

#include <cerrno>
#include <cstring>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "foundation/xq_log.h"
#include "foundation/xq_log_filter.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

using namespace xqKIT;
using tm_dcon::answer_fault;

namespace {
// The four constants work through their constructors, which run during static initialisation.
// Nothing else in the code refers to them.
const component_registration reg_mod_ts(tm_mod_ts_87k::element_name(),
                                        &tm_make_component<tm_mod_ts_87k>);
const component_registration reg_mod_tu(tm_mod_tu_87k::element_name(),
                                        &tm_make_component<tm_mod_tu_87k>);
const component_registration reg_mod_ti(tm_mod_ti_87k::element_name(),
                                        &tm_make_component<tm_mod_ti_87k>);
const protocol_name_registration module_dcon("dcon");

constexpr int32_t k_log_kind = 2;
constexpr int64_t k_ns_per_ms = 1000000;
constexpr int k_area1_min = 128;
constexpr int k_area2_min = 21;

// The 32 case is separate because shifting a 32-bit value by 32 places is undefined. For example,
// 8 points give 0xFF and 0 points give 0.
uint32_t points_mask(unsigned points) {
  return points >= 32 ? 0xFFFFFFFFu : (1u << points) - 1u;
}
}  // namespace

// ---- The engine -----------------------------------------------------------------------------

tm_mod_87k::tm_mod_87k(tm_mod_slot& module) : module_(module) {}

tm_mod_87k::~tm_mod_87k() = default;

void tm_mod_87k::read(xq_xml_attrs& attrs) {
  if (!tm_ref::is_ref_element(attrs)) return;
  iout_given_ = attrs.get_int("iout");
  icrc_given_ = attrs.get_int("icrc");
  wdt_given_ = attrs.get_int("iWDT");
}

void tm_mod_87k::check_phase1(std::unique_ptr<tm_dcon::t_dcon_cmds> cmds) {
  // On a repeated check the first command set stays and the one passed in is destroyed on return,
  // so pointers to the set's texts stay valid.
  if (!cmds_) cmds_ = std::move(cmds);
  const int wdt = wdt_given_ == 0 ? 5 : wdt_given_;
  module_.check_par_int(wdt, 5, 25, "iWDT");
  // The range check comes before the narrowing: the largest value, 25, becomes 250 tenths, which
  // still fits the 8-bit field. The default of 5 becomes 50.
  wdt_ = static_cast<uint8_t>(wdt * 10);
  module_.check_par_int(iout_given_, 1, 5000, "iout");
  iout_ = static_cast<int16_t>(iout_given_);
  module_.check_par_int(icrc_given_, 0, 1, "icrc");
  icrc_ = static_cast<int16_t>(icrc_given_);
  tm_ref* parent = module_.require_parent();
  tm_port* port = parent->as_port();
  module_.check_parent_type(port, tm_port::element_name());
  // The parent type is checked before the port pointer is used. The engine goes in as the parser
  // factory, so the port must not outlive the module while still attached.
  port->attach(&module_, true, module_.slot(), this, false);
  port->need_work_buffers(k_area1_min, k_area2_min);
  if (module_.log_filter() != nullptr) module_.log_filter()->set(port->log(), k_log_kind, 0);
  // The reply address equals the module address in the one address mode these modules use.
  cmds_->build(module_.slot(), module_.slot(), wdt_, module_.points(), icrc_ != 0, true);
}

xq_buf_parser* tm_mod_87k::create_parser(i_canal*, const std::string&) { return this; }

xq_log* tm_mod_87k::log() {
  xq_log_filter* f = module_.log_filter();
  return f != nullptr ? f->log() : nullptr;
}

uint8_t* tm_mod_87k::recv_buf() { return area_ != nullptr ? area_ + received_ : nullptr; }

// Never 0 while an area is lent, because receive clears the count as soon as the area is full.
// Without that the port would have no room to read into and a late answer would be lost.
int tm_mod_87k::recv_space() { return area_ != nullptr ? area_size_ - received_ : 0; }

// Advances the sequence by at most one command per call. With status 3 receive is skipped and the
// next step runs at once; the broadcast wait is not enforced here but only reported through
// timeout_ms, so the caller has to wait it out before calling again.
int tm_mod_87k::process(int n) {
  if (status_ == status_answer && !receive(n)) return xq_pass_continue;
  switch (phase_) {
    case phase_polling:
      poll_cycle_step();
      // Statuses 0 and 1 mean the sequence has ended, 2 and 3 that a command is pending. The
      // comparison relies on this numbering, so a new status must keep to it.
      if (status_ < status_answer) phase_ = phase_cycle_start;
      break;
    case phase_cycle_start:
      log_module();
      step_ = 0;
      phase_ = phase_polling;
      // The cycle's inputs are prepared before its first step, which runs in this same call.
      // Nothing is pending here, so the module may change its command texts.
      module_.prepare_cycle();
      poll_cycle_step();
      if (status_ < status_answer) phase_ = phase_cycle_start;
      break;
    case phase_init:
      init_step();
      // After a successful initialisation the line is handed on, and the first poll cycle starts
      // at the next call. A failed one goes back to the reset and starts over from step 0.
      if (status_ == status_done) {
        module_.publish();
        phase_ = phase_cycle_start;
      } else if (status_ == status_failed) {
        phase_ = phase_reset;
      }
      break;
    default:
      module_.reset_state();
      step_ = 0;
      phase_ = phase_init;
      init_step();
      break;
  }
  return result();
}

// Example with an echo: the request "#01" is pending and the area holds "#01", CR, ">+1.0", CR, 10
// bytes in all. The first CR at 3 ends the echo, 6 bytes move to the front, and the next CR at 5
// gives the answer ">+1.0" with answer_len_ 6.
bool tm_mod_87k::receive(int n) {
  const int64_t now = xq_tick();
  if (n > 0 && area_ != nullptr) {
    // A count larger than the free space is cut, so the scan and the move below stay inside the
    // area.
    if (n > area_size_ - received_) n = area_size_ - received_;
    // Bytes from earlier reads are known to hold no CR, so the search starts at the new ones. The
    // text taken still begins at the start of the area and includes the earlier part.
    int scan = received_;
    int end = received_ + n;
    for (;;) {
      const void* cr = std::memchr(area_ + scan, '\r', static_cast<size_t>(end - scan));
      if (cr == nullptr) break;
      const int at = static_cast<int>(static_cast<const uint8_t*>(cr) - area_);
      const std::string_view text(reinterpret_cast<const char*>(area_), static_cast<size_t>(at));
      if (!echo_.empty() && text == echo_) {
        // The line gave our own request back: dropped, the bytes after it start the answer.
        std::memmove(area_, area_ + at + 1, static_cast<size_t>(end - at - 1));
        // The remaining bytes now begin at the start of the area and may already hold the whole
        // answer, so the search starts again from 0.
        end -= at + 1;
        scan = 0;
        continue;
      }
      // The answer ends at its first CR; whatever followed it in this read is dropped.
      answer_len_ = at + 1;
      answer_ = text;
      received_ = 0;
      return true;
    }
    received_ = end;
    // An area filled without CR is dropped without a message; the next bytes start anew.
    if (received_ >= area_size_) received_ = 0;
    // The bound is tested after the search, so an answer completed by this very read is accepted
    // even when its time has just passed.
    if (now < bound_ns_) return false;
  } else if (now < bound_ns_) {
    return false;
  }
  // The bound passed without a complete answer: bytes without CR are no answer.
  received_ = 0;
  // Returning true with an empty answer lets the waiting step run and decide what silence means
  // for it.
  answer_len_ = 0;
  answer_ = std::string_view();
  log_warning("нет ответа");
  return true;
}

uint8_t* tm_mod_87k::send_buf() {
  if (to_send_ == nullptr) return nullptr;
  // The transport only reads the area.
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(to_send_->data()));
}

int tm_mod_87k::send_len() { return to_send_ != nullptr ? static_cast<int>(to_send_->size()) : 0; }

// The bound set by prepare is replaced here, so time spent waiting for the line does not shorten
// the module's time to answer. With "iout" 100 the bound lies 100000000 ns after this call.
void tm_mod_87k::sent() {
  to_send_ = nullptr;
  if (status_ == status_answer || status_ == status_no_answer) {
    bound_ns_ = xq_tick() + static_cast<int64_t>(wait_ms_) * k_ns_per_ms;
  }
}

int tm_mod_87k::set_frame_extras(uint8_t* buf1, int len1, uint8_t*, int) {
  area_ = buf1;
  area_size_ = buf1 != nullptr && len1 > 0 ? len1 : 0;
  received_ = 0;
  answer_len_ = 0;
  answer_ = std::string_view();
  // A command left from an earlier connection is not awaited on this one.
  to_send_ = nullptr;
  echo_ = std::string_view();
  status_ = status_done;
  phase_ = phase_reset;
  return 1;
}

void tm_mod_87k::set_speed(int bits_per_second) {
  if (bits_per_second <= 0) return;
  // The added 1 keeps the result at 1 ms or more at high speeds: 9600 baud gives 1.56 + 1, cut to
  // 2, and 115200 gives 0.13 + 1, cut to 1.
  char_time_ = static_cast<int>(15000.0 / bits_per_second + 1.0);
  module_.set_char_time(char_time_);
}

int tm_mod_87k::timeout_ms() {
  if (status_ != status_answer && status_ != status_no_answer) return 0;
  const int64_t left = bound_ns_ - xq_tick();
  if (left <= 0) return 0;
  // Rounded up, so that the caller does not wake just before the bound and find a wait of 0 with
  // the request still open. For example, 2300000 ns left gives 3 ms.
  return static_cast<int>((left + k_ns_per_ms - 1) / k_ns_per_ms);
}

void tm_mod_87k::stopped() { module_.mark_stopped(); }

// Both to_send_ and echo_ refer to the caller's string, so a temporary must not be passed. The
// previous answer_ is not cleared: after a command without an answer, the next step still sees the
// old text and must not judge it.
void tm_mod_87k::prepare(const std::string& command, int status, int wait_ms) {
  to_send_ = &command;
  echo_ = std::string_view(command);
  if (!echo_.empty() && echo_.back() == '\r') echo_.remove_suffix(1);
  status_ = status;
  wait_ms_ = wait_ms;
  received_ = 0;
  bound_ns_ = xq_tick() + static_cast<int64_t>(wait_ms) * k_ns_per_ms;
}

void tm_mod_87k::send(const std::string& command) { prepare(command, status_answer, iout_); }

void tm_mod_87k::send_no_answer(const std::string& command, int wait_ms) {
  prepare(command, status_no_answer, wait_ms);
}

// An empty answer gives false without a log line here, since receive has already reported the
// silence. The status is left alone; the caller decides whether a wrong reply ends the sequence.
bool tm_mod_87k::expect_reply(const std::string& ok, const std::string& err,
                              const std::string& text) {
  if (tm_dcon::reply_matches(answer_, ok)) return true;
  if (tm_dcon::reply_matches(answer_, err)) {
    log_error(text);
  } else if (!answer_.empty()) {
    log_error("неожиданный ответ");
  }
  return false;
}

// Works over two calls: the first sends the command, the second decodes its answer. The argument
// is written only on success, so a caller must use it only when true is returned.
bool tm_mod_87k::read_bits(uint32_t& word) {
  if (step_ != step_read_bits) {
    send(cmds_->cmd_read());
    step_ = step_read_bits;
    return false;
  }
  uint32_t w = 0;
  const answer_fault f =
      tm_dcon::decode_data_answer(answer_, cmds_->data_digits(), icrc_ != 0, w);
  if (f == answer_fault::none) {
    word = w;
    status_ = status_done;
    return true;
  }
  // A check-sum fault is logged in addition to the general line below, so one bad answer can
  // produce two entries.
  if (f == answer_fault::crc) log_error("crc error");
  if (tm_dcon::reply_matches(answer_, cmds_->reply_error())) {
    log_error("не удалось value get");
  } else {
    // Also for no answer at all, after its "нет ответа".
    log_error("неожиданный ответ");
  }
  status_ = status_failed;
  return false;
}

// The answers to the first two commands are awaited but not examined, so a module that does not
// support one of them can still be initialised. From step 2 on, the module kind continues the
// sequence and must end it by setting status 0 or 1.
void tm_mod_87k::init_step() {
  switch (step_) {
    case 0:
      log_module();
      send(cmds_->cmd_name());
      step_ = 1;
      break;
    case 1:
      send(cmds_->cmd_host_wdt_off());
      step_ = 2;
      break;
    default:
      module_.configure_step();
      break;
  }
}

// While a command is pending neither branch runs, so success or failure is counted once per cycle
// and values are published only when the whole cycle has succeeded.
void tm_mod_87k::poll_cycle_step() {
  module_.poll_step();
  if (status_ == status_failed) {
    module_.note_failure();
  } else if (status_ == status_done) {
    module_.note_success();
    module_.publish();
  }
}

// A failed sequence ends the pass only once the module has lost its validity; until then the
// failure is tolerated and the line is handed on.
int tm_mod_87k::result() {
  if (status_ == status_answer || status_ == status_no_answer) return xq_pass_continue;
  if (status_ == status_failed && !module_.is_ok()) return xq_pass_end;
  return xq_pass_unchanged;
}

bool tm_mod_87k::log_on() {
  xq_log_filter* f = module_.log_filter();
  if (f == nullptr) return false;
  // The kind is set before the filter is asked, so that the answer applies to lines of this kind.
  f->set_kind(k_log_kind);
  return f->enabled();
}

void tm_mod_87k::log_module() {
  // The text is built only when it is written: this runs at every poll cycle.
  if (log_on()) module_.log_filter()->log()->mes("модуль " + std::to_string(module_.slot()));
}

void tm_mod_87k::log_message(const std::string& text) {
  if (log_on()) module_.log_filter()->log()->mes(text);
}

void tm_mod_87k::log_warning(const std::string& text) {
  if (log_on()) module_.log_filter()->log()->war(text);
}

void tm_mod_87k::log_error(const std::string& text) {
  if (log_on()) module_.log_filter()->log()->err(text);
}

// ---- Discrete inputs ------------------------------------------------------------------------

tm_mod_ts_87k::tm_mod_ts_87k(tm_ref* parent) : tm_mod_ts(parent), engine_(*this) {}

void tm_mod_ts_87k::read(xq_xml_attrs& attrs) {
  tm_mod_ts::read(attrs);
  engine_.read(attrs);
}

void tm_mod_ts_87k::check(int phase, tm_buff* buff) {
  tm_mod_ts::check(phase, buff);
  if (phase == 1) {
    engine_.check_phase1(std::unique_ptr<tm_dcon::t_dcon_cmds>(new tm_dcon::t_dcon_cmds_ts()));
  }
}

void tm_mod_ts_87k::configure_step() { engine_.set_status(tm_mod_87k::status_done); }

void tm_mod_ts_87k::poll_step() {
  uint32_t word = 0;
  // Until the answer is decoded the raw bits keep their last state. A reply word of 5 gives
  // 0xFFFFFFFA: bits 0 and 2 are cleared, which marks those two inputs as active.
  if (engine_.read_bits(word)) set_raw_bits(~word);
}

void tm_mod_ts_87k::reset_state() {
  tm_mod_ts::reset_state();
  set_raw_bits(0xFFFFFFFFu);
}

// ---- Discrete outputs -----------------------------------------------------------------------

tm_mod_tu_87k::tm_mod_tu_87k(tm_ref* parent) : tm_mod_tu(parent), engine_(*this) {}

void tm_mod_tu_87k::read(xq_xml_attrs& attrs) {
  tm_mod_tu::read(attrs);
  engine_.read(attrs);
  if (!is_ref_element(attrs)) return;
  onumst_given_ = attrs.get_int("onumst");
}

void tm_mod_tu_87k::check(int phase, tm_buff* buff) {
  tm_mod_tu::check(phase, buff);
  if (phase != 1) return;
  engine_.check_phase1(std::unique_ptr<tm_dcon::t_dcon_cmds>(new tm_dcon::t_dcon_cmds_tu()));
  check_par_int(onumst_given_, -32, 32, "onumst");
  onumst_ = static_cast<int8_t>(onumst_given_);
}

// Valid only after check_phase1 has run; before that the engine has no command set, which is why
// prepare_cycle and set_char_time test for null first.
tm_dcon::t_dcon_cmds_tu& tm_mod_tu_87k::cmds() const {
  // The command set of this module is always the output kind's (made in check_phase1).
  return *static_cast<tm_dcon::t_dcon_cmds_tu*>(engine_.cmds());
}

void tm_mod_tu_87k::configure_step() { engine_.set_status(tm_mod_87k::status_done); }

// The limits are tested first because a shift by 32 or more is undefined. With onumst 8 the word
// 0x1234 becomes 0x12, so bit 8 of the reply is point 0; with -8 it becomes 0x123400.
uint32_t tm_mod_tu_87k::shift_read_back(uint32_t word, int onumst) {
  if (onumst >= 32 || onumst <= -32) return 0;
  if (onumst > 0) return word >> onumst;
  if (onumst < 0) return word << -onumst;
  return word;
}

// Like the other step helpers, it sends a command and sets the number of the step that will
// examine the answer, not of the step it belongs to.
void tm_mod_tu_87k::step_watchdog_time() {
  engine_.send(cmds().cmd_read_wdt());
  engine_.set_step(5);
}

void tm_mod_tu_87k::step_power_on_read() {
  engine_.send(cmds().cmd_read_power_on());
  engine_.set_step(8);
}

void tm_mod_tu_87k::step_power_on_write() {
  engine_.log_warning("clear Value");
  engine_.send(cmds().cmd_power_on_value());
  engine_.set_step(11);
}

// The comparison uses the read-back of an earlier cycle, so an output command that had no effect
// is sent again in the next cycle. Bits above the point count are masked out, as they would
// otherwise cause a write in every cycle.
void tm_mod_tu_87k::step_outputs() {
  const uint32_t mask = points_mask(points());
  if ((read_back_bits() & mask) != (desired_bits() & mask)) {
    cmds().set_output(desired_bits());
    engine_.send(cmds().cmd_output());
    engine_.set_step(16);
    return;
  }
  uint32_t word = 0;
  // The step is not 50 here, so this call only sends the read command and word stays unused; the
  // states arrive at step 50.
  engine_.read_bits(word);
}

// A cycle with nothing to correct runs through steps 0, 1, 2, 5, 8, 9 and 50. A change of outputs
// adds step 16 before 50, and a differing setting adds its write steps. The answer seen in a step
// belongs to the command sent by the step before it.
void tm_mod_tu_87k::poll_step() {
  tm_mod_87k& e = engine_;
  tm_dcon::t_dcon_cmds_tu& c = cmds();
  const std::string_view a = e.answer();
  switch (e.step()) {
    case 0:
      e.send_no_answer(c.cmd_host_ok(), broadcast_wait_);
      e.set_step(1);
      return;
    case 1:
      e.send(c.cmd_read_wdt_status());
      e.set_step(2);
      return;
    case 2:
      // The fifth character of "!AASS" is the low digit of the status: 4 = the host watchdog
      // timed out. Only an answer that has one is looked at.
      if (a.size() >= 5 && a[0] == '!' && a[4] != '4') {
        step_watchdog_time();
        return;
      }
      // Silence or a short answer also leads here. A module that is absent then fails at step 3,
      // after two unanswered requests, and the rest of the cycle is skipped.
      e.log_warning("clear WDT timeout");
      e.send(c.cmd_clear_wdt_status());
      e.set_step(3);
      return;
    case 3:
      if (!e.expect_reply(c.reply_ok(), c.reply_error(), "не удалось clear WDT timeout")) {
        e.set_status(tm_mod_87k::status_failed);
        return;
      }
      step_watchdog_time();
      return;
    case 4:
      step_watchdog_time();
      return;
    case 5:
      if (tm_dcon::reply_matches(a, c.reply_wdt())) {
        step_power_on_read();
        return;
      }
      if (tm_dcon::reply_matches(a, c.reply_error())) {
        e.log_error("не удалось прочитать WDT setting");
      }
      // The setting is written after a different value, an error reply or silence alike. When it
      // matches, the write is skipped, so the module is not rewritten in every cycle.
      e.log_warning("WDT set");
      e.send(c.cmd_set_wdt());
      e.set_step(6);
      return;
    case 6:
      if (!e.expect_reply(c.reply_ok(), c.reply_error(), "не удалось WDT set")) {
        // Without a confirmed watchdog setting the cycle stops before the outputs, so none are
        // switched on in that case.
        e.set_status(tm_mod_87k::status_failed);
        return;
      }
      step_power_on_read();
      return;
    case 7:
      step_power_on_read();
      return;
    case 8:
      if (tm_dcon::reply_matches(a, c.reply_power_on())) {
        e.send(c.cmd_read_safe());
        e.set_step(9);
        return;
      }
      step_power_on_write();
      return;
    case 9:
      // The safe value is compared with the same expected reply as the power-on value: the two are
      // kept equal. If either differs, both are written again from step 11 on.
      if (tm_dcon::reply_matches(a, c.reply_power_on())) {
        step_outputs();
        return;
      }
      step_power_on_write();
      return;
    case 10:
      step_power_on_write();
      return;
    case 11:
      // The settings are stored only after the module has accepted the value command; otherwise
      // both store commands are skipped and the cycle goes on to the outputs.
      if (a == c.reply_data()) {
        e.log_warning("set PowerOn Value");
        e.send(c.cmd_set_power_on());
        e.set_step(12);
        return;
      }
      break;  // as step 14
    case 12:
      // The result is ignored on purpose of the sequence: a refusal is logged, the outputs are
      // still driven, and the next cycle compares the stored value again and repeats the write.
      e.expect_reply(c.reply_ok(), c.reply_error(), "не удалось PowerOn value set");
      e.log_warning("set Safe Value");
      e.send(c.cmd_set_safe());
      e.set_step(13);
      return;
    case 13:
      e.expect_reply(c.reply_ok(), c.reply_error(), "не удалось Safe value set");
      step_outputs();
      return;
    case 14:
      break;
    case 15:
      step_outputs();
      return;
    case 16: {
      // An odd reply does not end the cycle, because the read-back that follows shows what the
      // outputs really are.
      if (a != c.reply_data()) e.log_error("неожиданный ответ");
      uint32_t word = 0;
      e.read_bits(word);
      return;
    }
    case tm_mod_87k::step_read_bits: {
      uint32_t word = 0;
      if (e.read_bits(word)) set_read_back_bits(shift_read_back(word, onumst_));
      return;
    }
    default:
      // Ending the cycle as failed brings an unknown step back to step 0 at the next cycle start.
      e.set_status(tm_mod_87k::status_failed);
      return;
  }
  // Step 14: the power-on command was not taken.
  if (tm_dcon::reply_matches(a, c.reply_error())) {
    e.log_error("не удалось установить значения 0");
  } else {
    e.log_error("неожиданный ответ");
  }
  // The outputs are served even though the stored values could not be updated; the cycle's result
  // then depends on the read-back.
  step_outputs();
}

void tm_mod_tu_87k::prepare_cycle() {
  tm_mod_tu::prepare_cycle();
  if (engine_.cmds() == nullptr) return;
  // While a timer runs, the desired bits may hold a passing state, which must not become the
  // power-on value.
  if (power_on_mask() != 0 && timers_idle()) {
    // With mask 0x0F and desired bits 0x35 the value is 0x05. A changed value is not sent here: it
    // alters what steps 8 and 9 expect, and their mismatch starts the write.
    const uint32_t value = power_on_mask() & desired_bits();
    if (value != power_on_applied_) {
      cmds().set_power_on(value);
      power_on_applied_ = value;
    }
  }
}

void tm_mod_tu_87k::set_char_time(int ms) {
  if (engine_.cmds() == nullptr) return;
  // Nothing answers the broadcast, so the wait only covers the time its characters take on the
  // line. At 2 ms per character, a framed text of 4 characters gives 8 ms.
  broadcast_wait_ = ms * static_cast<int>(cmds().cmd_host_ok().size());
}

// ---- Analog inputs --------------------------------------------------------------------------

tm_mod_ti_87k::tm_mod_ti_87k(tm_ref* parent) : tm_mod_ti(parent), engine_(*this) {}

void tm_mod_ti_87k::read(xq_xml_attrs& attrs) {
  tm_mod_ti::read(attrs);
  engine_.read(attrs);
}

void tm_mod_ti_87k::check(int phase, tm_buff* buff) {
  tm_mod_ti::check(phase, buff);
  if (phase == 1) {
    engine_.check_phase1(std::unique_ptr<tm_dcon::t_dcon_cmds>(new tm_dcon::t_dcon_cmds_ti()));
  }
}

// Channels without a register or with type code 0 are skipped. With codes on channels 0 and 3,
// successive calls send for 0, then for 3, and then return false.
bool tm_mod_ti_87k::send_channel_type(int from) {
  for (int i = from; i < channels; ++i) {
    const tm_iregTI* reg = register_at(i);
    if (reg == nullptr || reg->type_code() == 0) continue;
    engine_.send(engine_.cmds()->cmd_set_channel_type(static_cast<unsigned>(i), reg->type_code()));
    next_channel_ = i + 1;
    return true;
  }
  return false;
}

void tm_mod_ti_87k::configure_step() {
  tm_mod_87k& e = engine_;
  tm_dcon::t_dcon_cmds& c = *e.cmds();
  const std::string_view a = e.answer();
  switch (e.step()) {
    case 2:
      e.send(c.cmd_read_config());
      e.set_step(3);
      return;
    case 3: {
      // Set in advance so that the early returns below end the initialisation as done: a module
      // whose configuration cannot be read is still polled. Sending the next command replaces this
      // status.
      e.set_status(tm_mod_87k::status_done);
      tm_dcon::config_answer config;
      const answer_fault f = tm_dcon::decode_config_answer(a, e.checksum(), config);
      if (f == answer_fault::silent) return;
      if (f == answer_fault::crc) {
        e.log_error("clen crc error");
        return;
      }
      if (f == answer_fault::question) {
        e.log_error("неожиданный ответ");
        return;
      }
      if (f != answer_fault::none) {
        e.log_error("не удалось Read module configuration");
        return;
      }
      // With no type code given for the module or a channel, the configuration stored in the
      // module is left untouched.
      if (type_code() == 0 && !any_register_type_code()) return;
      e.send(c.cmd_set_config(config, type_code()));
      e.set_step(4);
      return;
    }
    case 4:
      // A refused configuration is logged but does not stop the channel commands, which are still
      // tried.
      e.expect_reply(c.reply_ok(), c.reply_error(), "не удалось Set module configuration");
      if (!send_channel_type(0)) {
        e.set_status(tm_mod_87k::status_done);
        return;
      }
      e.set_step(5);
      return;
    default:
      e.expect_reply(c.reply_ok(), c.reply_error(), "не удалось Sets the type code of a channel");
      if (!send_channel_type(next_channel_)) {
        e.set_status(tm_mod_87k::status_done);
        return;
      }
      // The rising number only keeps the sequence in this branch; next_channel_ holds the real
      // position. The cycle start clears the step before poll_step looks at it.
      e.set_step(e.step() + 1);
      return;
  }
}

void tm_mod_ti_87k::poll_step() {
  tm_mod_87k& e = engine_;
  tm_dcon::t_dcon_cmds& c = *e.cmds();
  if (e.step() != 1) {
    e.send(c.cmd_read());
    e.set_step(1);
    return;
  }
  const std::string_view a = e.answer();
  double values[tm_dcon::max_analog_values] = {};
  size_t count = 0;
  const answer_fault f = tm_dcon::decode_analog_answer(a, e.checksum(), values, count);
  switch (f) {
    case answer_fault::none:
      // Both limits count: extra numbers in the answer are ignored, and channels beyond a shorter
      // answer keep their earlier values.
      for (size_t i = 0; i < count && i < static_cast<size_t>(channels); ++i) {
        set_new_value(static_cast<int>(i), values[i]);
      }
      e.set_status(tm_mod_87k::status_done);
      return;
    case answer_fault::crc:
      e.log_error("clen crc error");
      break;
    case answer_fault::bad_number:
      e.log_error("strtod error: " + xq_strerror(EINVAL));
      break;
    // No log line here, since receive has already reported the silence; the cycle still fails
    // below.
    case answer_fault::silent:
      break;
    default:
      if (tm_dcon::reply_matches(a, c.reply_error())) {
        e.log_error("не удалось value get");
      } else {
        e.log_error("неожиданный ответ");
      }
      break;
  }
  e.set_status(tm_mod_87k::status_failed);
}
