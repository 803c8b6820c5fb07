// The I/O module kinds and their registers: binding and checks, the input filter, the dead
// band, the output commands with their timers and saved states, the link supervision.
#include "devices/dcon/tm_mod_slot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_saved_vals.h"

using namespace xqKIT;

namespace {
// Turns raw point data from the serial line into signal updates, and operator commands into
// desired output bits. The protocol side stores raw bits, read-back bits or values and calls
// publish, which runs process_inputs to mark accepted changes and collect_updates to pack them for
// the buffer. In the other direction prepare_cycle takes queued commands and moves the output
// timers before each poll cycle. The failed flag kept by note_success and note_failure is shared
// by all kinds: a change of it makes every bound point go out again with the new status. Modules
// size their register tables in check phase 1, before registers can bind.
const component_registration reg_ireg(tm_ireg::element_name(), &tm_make_component<tm_ireg>);
const component_registration reg_iregTU(tm_iregTU::element_name(), &tm_make_component<tm_iregTU>);
const component_registration reg_iregTI(tm_iregTI::element_name(), &tm_make_component<tm_iregTI>);

// Marks a channel with nothing published yet. An ordinary reading differs from it by far more than
// a dead band, so the next process_inputs sends the channel whatever its value.
constexpr double unpublished = std::numeric_limits<double>::max();

// Masking with 31 keeps the shift inside 32 bits, where a larger shift would be undefined. Point 5
// gives 0x20.
uint32_t point_bit(int point) { return 1u << (point & 31); }
}  // namespace

// ---- tm_mod_slot ----------------------------------------------------------------------------

tm_mod_slot::tm_mod_slot(tm_ref* parent) : tm_ref_ok(parent) {}

tm_mod_slot::~tm_mod_slot() = default;

void tm_mod_slot::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  slot_given_ = attrs.get_int("slot");
}

void tm_mod_slot::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  // The range is checked before the narrowing to a byte; otherwise 300 would silently become
  // address 44.
  check_par_int(slot_given_, 1, 254, "slot");
  slot_ = static_cast<uint8_t>(slot_given_);
  require_container();
  // Created once and kept on a repeated check, so a pointer handed out by log_filter() stays
  // valid.
  if (!log_filter_) log_filter_.reset(new xq_log_filter());
}

void tm_mod_slot::note_success() {
  if (failed_) {
    set_ok(true);
    failed_ = false;
  }
  failures_ = 0;
}

// With failures_ at 0, three calls raise it to 3 and the fourth falls through to set_ok(false).
// The first test also keeps a module that starts failed from counting or reporting its validity
// again.
void tm_mod_slot::note_failure() {
  if (failed_ && !is_ok()) return;
  if (failures_ < 3) {
    ++failures_;
    return;
  }
  set_ok(false);
  failed_ = true;
}

// Takes effect at once, without the three tolerated failures; a single note_success afterwards
// restores the module.
void tm_mod_slot::mark_stopped() {
  set_ok(false);
  failed_ = true;
}

// News can stay pending from an earlier pass, so collect_updates may run even when process_inputs
// found nothing new this time.
void tm_mod_slot::publish() {
  process_inputs();
  if (!news_) return;
  tm_upd_pack pack;
  collect_updates(pack);
  if (buff() != nullptr) buff()->put_updates(pack);
}

// The caller must have set work_.status and work_.time for this point first, since both are copied
// from there. The objects sit behind unique_ptr, so their addresses stay fixed as the map grows.
void tm_mod_slot::update_dig(tm_dig_list& list, uint32_t key, double value) {
  std::unique_ptr<tm_dig>& d = digs_[key];
  if (!d) d.reset(new tm_dig());
  d->current.value = value;
  d->current.status = work_.status;
  d->current.time = work_.time;
  tupd_push_holder(list, d.get());
}

const tm_dig* tm_mod_slot::dig(uint32_t key) const {
  auto it = digs_.find(key);
  return it == digs_.end() ? nullptr : it->second.get();
}

// Needs slot_ and points_ to be set already: the key and the range check depend on them. With
// "var_ok" M1, point 3 gets the identifier "_M1_3", which outputs also use as the key of their
// saved state. The record starts with bad status until the first update replaces it.
tm_dig* tm_mod_slot::bind_point(int point, bool taken, tm_sig* sig, tm_buff* buff) {
  check_par_int(point, 0, static_cast<int>(points_) - 1, "inum");
  if (taken) raise_error("регистр " + std::to_string(point) + " уже используется");
  std::unique_ptr<tm_dig>& d = digs_[register_key(point)];
  if (!d) d.reset(new tm_dig());
  d->ident = "_" + var_ok() + "_" + std::to_string(point);
  d->sig = sig;
  d->current = muDS{0.0, tm_status::_aBAD, 0, 0};
  if (buff != nullptr) buff->add_dig_item(d.get());
  return d.get();
}

// Uses the flag as process_inputs last saw it, so the status belongs to the same pass that marked
// the points.
uint32_t tm_mod_slot::update_status() const { return seen_failed_ ? tm_status::_aBAD : 0u; }

// ---- tm_mod_ts ------------------------------------------------------------------------------

tm_mod_ts::tm_mod_ts(tm_ref* parent) : tm_mod_slot(parent) {}

void tm_mod_ts::read(xq_xml_attrs& attrs) {
  tm_mod_slot::read(attrs);
  if (!is_ref_element(attrs)) return;
  tpm_ = attrs.get_int("tpm");
  ilpf_ = attrs.get_int("ilpf");
}

void tm_mod_ts::check(int phase, tm_buff* buff) {
  tm_mod_slot::check(phase, buff);
  if (phase != 1) return;
  check_par_int(ilpf_, 0, 20000, "ilpf");
  check_par_int_set(tpm_, {8, 16, 32}, "tpm");
  set_points(static_cast<uint8_t>(tpm_));
  regs_.assign(static_cast<size_t>(tpm_), nullptr);
}

tm_ireg* tm_mod_ts::register_at(int point) const {
  if (point < 0 || static_cast<size_t>(point) >= regs_.size()) return nullptr;
  return regs_[static_cast<size_t>(point)];
}

void tm_mod_ts::bind_register(tm_ireg* reg, tm_buff* buff) {
  const int p = reg->point();
  // register_at returns null for a point outside the table, so an invalid "inum" reaches
  // bind_point and is refused there, before regs_ is indexed.
  bind_point(p, register_at(p) != nullptr, reg->sig(), buff);
  regs_[static_cast<size_t>(p)] = reg;
}

void tm_mod_ts::process_inputs() {
  if (failed() != seen_failed_) {
    seen_failed_ = failed();
    // Inverting the previous bits makes every point look changed, which restarts its filter time;
    // force_ then lets it through even if its accepted state is the same. seen_failed_ starts
    // false and failed_ true, so the first pass normally comes here.
    prev_raw_ = ~raw_;
    force_ = true;
  } else if (raw_ == prev_raw_ && prev_raw_ == accepted_ && !force_) {
    return;
  }
  processed_ms_ = xq_time_ms();
  dig_mask_ = 0;
  bool stable = true;
  const int n = std::min<int>(points(), static_cast<int>(regs_.size()));
  for (int i = 0; i < n; ++i) {
    const uint32_t bit = point_bit(i);
    tm_ireg* reg = regs_[static_cast<size_t>(i)];
    if (((raw_ ^ prev_raw_) & bit) != 0) {
      // Still moving: the filter time counts from the first poll that sees the new state.
      if (reg != nullptr) {
        reg->set_change_time(processed_ms_);
        stable = false;
      }
      continue;
    }
    if (reg == nullptr || (((accepted_ ^ raw_) & bit) == 0 && !force_)) continue;
    // With a filter of 50 ms and a change first seen at 1000, the point is accepted at the first
    // poll from 1050 on. A filter of 0 still needs a second poll with the same state, because the
    // poll that sees the change leaves through the branch above. The absolute value keeps a clock
    // set far back from blocking the point until time catches up.
    if (std::llabs(processed_ms_ - reg->change_time()) < reg->debounce_ms()) {
      stable = false;
      continue;
    }
    // send_mask_ survives until the signal value has really been delivered, while dig_mask_ is
    // rebuilt on each full pass.
    send_mask_ |= bit;
    dig_mask_ |= bit;
    accepted_ = (accepted_ & ~bit) | (raw_ & bit);
    reg->set_input((raw_ & bit) == 0 ? 1 : 0);
  }
  if (dig_mask_ != 0) set_news(true);
  prev_raw_ = raw_;
  // Taking the whole word also settles the bits of points without a register, which would
  // otherwise defeat the early return above. force_ must last until no registered point is
  // waiting.
  if (stable) {
    accepted_ = raw_;
    force_ = false;
  }
}

void tm_mod_ts::collect_updates(tm_upd_pack& pack) {
  const uint32_t status = update_status();
  for (size_t i = 0; i < regs_.size(); ++i) {
    tm_ireg* reg = regs_[i];
    if (reg == nullptr) continue;
    const uint32_t bit = point_bit(static_cast<int>(i));
    // The state object carries the same stamp as the signal: the change time less the delay.
    const int64_t stamp = reg->change_time() - ilpf_;
    if ((dig_mask_ & bit) != 0) {
      dig_mask_ &= ~bit;
      work_.status = status;
      work_.time = stamp;
      update_dig(pack.digs, register_key(static_cast<int>(i)), (accepted_ & bit) == 0 ? 1.0 : 0.0);
    }
    if ((send_mask_ & bit) != 0) {
      work_.status = status;
      work_.time = stamp;
      muDS record = work_;
      // A zero result means there is no value to send yet: the bit stays in send_mask_, news stays
      // pending, and the next publish asks again.
      if (reg->get_value(record) != 0) {
        send_mask_ &= ~bit;
        tupd_push(pack.upds, reg->sig(), record);
      }
    }
  }
  if (send_mask_ == 0) set_news(false);
}

// Raw 0 against previous ones shows every point as moving. force_ covers points whose next raw bit
// happens to equal the preset previous one.
void tm_mod_ts::reset_state() {
  prev_raw_ = 0xFFFFFFFFu;
  raw_ = 0;
  force_ = true;
}

// ---- tm_mod_tu ------------------------------------------------------------------------------

tm_mod_tu::tm_mod_tu(tm_ref* parent) : tm_mod_slot(parent) {}

void tm_mod_tu::read(xq_xml_attrs& attrs) {
  tm_mod_slot::read(attrs);
  if (!is_ref_element(attrs)) return;
  otpm_ = attrs.get_int("otpm");
}

// The table is sized in phase 1 because the registers bind in phase 2.
void tm_mod_tu::check(int phase, tm_buff* buff) {
  tm_mod_slot::check(phase, buff);
  if (phase == 1) {
    check_par_int_set(otpm_, {4, 8, 16, 32}, "otpm");
    set_points(static_cast<uint8_t>(otpm_));
    regs_.assign(static_cast<size_t>(otpm_), nullptr);
    return;
  }
  if (phase == 2 && buff != nullptr) buff->add_news_list(this);
}

tm_iregTU* tm_mod_tu::register_at(int point) const {
  if (point < 0 || static_cast<size_t>(point) >= regs_.size()) return nullptr;
  return regs_[static_cast<size_t>(point)];
}

// commands_ is a multimap because one signal may drive several points and a group output listens
// to several signals. A register's own command signal takes precedence over its group.
void tm_mod_tu::bind_register(tm_iregTU* reg, tm_buff* buff) {
  const int p = reg->point();
  tm_dig* state = bind_point(p, register_at(p) != nullptr, reg->feedback_sig(), buff);
  regs_[static_cast<size_t>(p)] = reg;
  // The command links: the register's own command signal, or every command signal of its group
  // for a group output. One news link per signal, however many points it drives.
  if (reg->cmd_sig() != nullptr) {
    if (buff != nullptr) buff->add_news_link(reg->cmd_sig(), this);
    commands_.emplace(reg->cmd_sig(), p);
  } else if (reg->ogr() != 0 && buff != nullptr) {
    const auto* members = reg_tables_of(buff)->group_commands(reg->ogr());
    if (members != nullptr) {
      for (tm_sig* sig : *members) {
        buff->add_news_link(sig, this);
        commands_.emplace(sig, p);
      }
    }
  }
  if (!reg->saved()) return;
  const uint32_t bit = point_bit(p);
  if (reg->power_on()) power_on_mask_ |= bit;
  double saved = 0.0;
  // Runs after bind_point, which builds the identifier. A missing or zero saved value leaves the
  // bit off; changing "var_ok" or "inum" changes the identifier, so the old saved state is no
  // longer found.
  if (tm_vals_store().load_value(state->ident, saved) && saved != 0.0) desired_ |= bit;
}

void tm_mod_tu::save_state(const tm_dig* state, int on) {
  if (state == nullptr) return;
  try {
    tm_vals_store().save_value_int(state->ident, on);
  } catch (const std::exception& e) {
    // The output is switched all the same; only its restoring at the next start is lost.
    if (buff() != nullptr && buff()->log() != nullptr) {
      buff()->log()->err(state->ident + ": " + e.what());
    }
  }
}

// Expired timers are handled before new commands. An "on" arriving in the cycle where a pulse runs
// out therefore sets the bit again before desired_ is next read, so the output shows no gap, and a
// timer started here cannot expire in the same call.
void tm_mod_tu::prepare_cycle() {
  const int64_t now = xq_tick();
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    tm_iregTU* reg = register_at(it->first);
    if (reg == nullptr || now - it->second > reg->otm()) {
      desired_ &= ~point_bit(it->first);
      it = pulses_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = off_delays_.begin(); it != off_delays_.end();) {
    tm_iregTU* reg = register_at(it->first);
    if (reg == nullptr || now - it->second > reg->otb()) {
      desired_ &= ~point_bit(it->first);
      it = off_delays_.erase(it);
    } else {
      ++it;
    }
  }
  if (buff() == nullptr) return;
  tm_news_ptr news = buff()->take_news(this);
  if (!news) return;
  // Commands apply in list order, so for one point the last one decides. An "on" followed by "off"
  // in one batch leaves only the off-delay running, or the bit cleared when "otb" is 0.
  for (const tUPD& u : *news) {
    auto range = commands_.equal_range(u.sig);
    for (auto it = range.first; it != range.second; ++it) {
      const int p = it->second;
      tm_iregTU* reg = register_at(p);
      if (reg == nullptr) continue;
      const uint32_t bit = point_bit(p);
      const tm_dig* state = dig_of_point(p);
      if (reg->transform(u.val.value != 0.0 ? 1 : 0) != 0) {
        desired_ |= bit;
        if (reg->saved()) {
          save_state(state, 1);
          // Saved registers skip the timers; their check refuses "osave" together with "otm" or
          // "otb".
          continue;
        }
        // Without this an off-delay from an earlier "off" would clear the bit just set.
        off_delays_.erase(p);
        if (reg->otm() != 0) pulses_[p] = now;
      } else if (reg->saved()) {
        save_state(state, 0);
        desired_ &= ~bit;
      } else {
        // The pulse is dropped so that only the off-delay decides when the bit clears. A repeated
        // "off" starts the delay afresh.
        pulses_.erase(p);
        if (reg->otb() != 0) {
          off_delays_[p] = now;
        } else {
          desired_ &= ~bit;
        }
      }
    }
  }
}

void tm_mod_tu::process_inputs() {
  if (failed() != seen_failed_) {
    seen_failed_ = failed();
    // Makes every bit differ, so all bound points are sent with the new status though their
    // read-back is the same.
    prev_read_back_ = ~read_back_;
  } else if (read_back_ == prev_read_back_) {
    return;
  }
  // publish collects in the same call that marks the points, so no earlier marks are lost by
  // starting from zero.
  changed_ = 0;
  for (size_t i = 0; i < regs_.size() && i < points(); ++i) {
    tm_iregTU* reg = regs_[i];
    const uint32_t bit = point_bit(static_cast<int>(i));
    if (reg == nullptr || ((read_back_ ^ prev_read_back_) & bit) == 0) continue;
    set_news(true);
    changed_ |= bit;
    reg->set_state((read_back_ & bit) != 0 ? 1 : 0);
  }
  prev_read_back_ = read_back_;
}

void tm_mod_tu::collect_updates(tm_upd_pack& pack) {
  work_.time = xq_time_ms();
  work_.status = update_status();
  for (size_t i = 0; i < regs_.size(); ++i) {
    tm_iregTU* reg = regs_[i];
    const uint32_t bit = point_bit(static_cast<int>(i));
    if (reg == nullptr || (changed_ & bit) == 0) continue;
    changed_ &= ~bit;
    const double v = reg->state() != 0 ? 1.0 : 0.0;
    work_.value = v;
    tupd_push(pack.upds, reg->feedback_sig(), work_);
    update_dig(pack.digs, register_key(static_cast<int>(i)), v);
  }
  set_news(false);
}

// Expired timers and waiting commands are applied first, so desired_ is current when the line is
// initialised again.
void tm_mod_tu::reset_state() {
  prepare_cycle();
  prev_read_back_ = ~read_back_;
}

// ---- tm_mod_ti ------------------------------------------------------------------------------

tm_mod_ti::tm_mod_ti(tm_ref* parent) : tm_mod_slot(parent) {
  published_.fill(unpublished);
  // The channel count is fixed, so it is set here and not from an attribute during the check.
  set_points(channels);
}

void tm_mod_ti::read(xq_xml_attrs& attrs) {
  tm_mod_slot::read(attrs);
  if (!is_ref_element(attrs)) return;
  itpm_given_ = attrs.get_int("itpm");
}

void tm_mod_ti::check(int phase, tm_buff* buff) {
  tm_mod_slot::check(phase, buff);
  if (phase == 1) {
    check_par_int(itpm_given_, 0, 255, "itpm");
    itpm_ = static_cast<uint8_t>(itpm_given_);
    regs_.assign(channels, nullptr);
    return;
  }
  // Registers bind in phase 1, so only now is the table complete enough to compare. A module code
  // of 8 with one register code of 5 is refused; 0 on either side counts as not given.
  if (phase == 2 && itpm_ != 0 && any_register_type_code()) {
    raise_error("'" + param_display_name("itpm") + "' уже указан для '" +
                component_display_name(tm_iregTI::element_name()) + "' в");
  }
}

bool tm_mod_ti::any_register_type_code() const {
  for (const tm_iregTI* reg : regs_) {
    if (reg != nullptr && reg->type_code() != 0) return true;
  }
  return false;
}

tm_iregTI* tm_mod_ti::register_at(int channel) const {
  if (channel < 0 || static_cast<size_t>(channel) >= regs_.size()) return nullptr;
  return regs_[static_cast<size_t>(channel)];
}

void tm_mod_ti::bind_register(tm_iregTI* reg, tm_buff* buff) {
  const int p = reg->point();
  bind_point(p, register_at(p) != nullptr, reg->sig(), buff);
  regs_[static_cast<size_t>(p)] = reg;
}

void tm_mod_ti::process_inputs() {
  if (failed() != seen_failed_) {
    seen_failed_ = failed();
    published_.fill(unpublished);
  }
  changed_ = 0;
  for (size_t i = 0; i < regs_.size(); ++i) {
    const tm_iregTI* reg = regs_[i];
    if (reg == nullptr || new_[i] == published_[i]) continue;
    const double band = reg->dead_band();
    // The distance is measured from the last published value, not the previous reading, so slow
    // drift is still reported. With a band of 0.5 around 10.0, 10.3 is held back and 10.5 goes
    // out, becoming the new centre.
    if (band != 0.0 && std::fabs(new_[i] - published_[i]) < band) continue;
    set_news(true);
    changed_ |= point_bit(static_cast<int>(i));
    published_[i] = new_[i];
  }
}

void tm_mod_ti::collect_updates(tm_upd_pack& pack) {
  work_.time = xq_time_ms();
  work_.status = update_status();
  for (size_t i = 0; i < regs_.size(); ++i) {
    tm_iregTI* reg = regs_[i];
    const uint32_t bit = point_bit(static_cast<int>(i));
    if (reg == nullptr || (changed_ & bit) == 0) continue;
    changed_ &= ~bit;
    work_.value = published_[i];
    tupd_push(pack.upds, reg->sig(), work_);
    update_dig(pack.digs, register_key(static_cast<int>(i)), published_[i]);
  }
  set_news(false);
}

void tm_mod_ti::reset_state() { published_.fill(unpublished); }

// ---- Registers ------------------------------------------------------------------------------

tm_ireg::tm_ireg(tm_ref* parent) : tm_ref_ts2(parent) {}

void tm_ireg::read(xq_xml_attrs& attrs) {
  tm_ref_ts2::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_int("inum");
}

void tm_ireg::check(int phase, tm_buff* buff) {
  tm_ref_ts2::check(phase, buff);
  if (phase != 1) return;
  tm_mod_ts* mod = require_container()->as_mod_ts();
  // as_mod_ts gives null for a container of another kind, so this has to come before mod is used.
  raise_wrong_parent(mod, "ТС модуль");
  mod->bind_register(this, buff);
  module_ = mod;
}

// The search starts above the module once the register is bound, and at the register's own parent
// before that.
tm_ref* tm_ireg::owner_context() {
  for (tm_ref* c = module_ != nullptr ? module_->parent() : parent(); c != nullptr;
       c = c->parent()) {
    if (c->as_port() != nullptr) return c;
  }
  return nullptr;
}

std::string tm_ireg::display_name() { return std::to_string(inum_) + " " + tm_ref::display_name(); }

tm_iregTU::tm_iregTU(tm_ref* parent) : tm_ref_tu(parent) {}

void tm_iregTU::read(xq_xml_attrs& attrs) {
  tm_ref_tu::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_int("inum");
  osave_ = attrs.get_int("osave");
  oposv_ = attrs.get_int("oposv");
}

// Phase 1 only finds the module and checks the options; binding waits for phase 2, when the links
// to command signals are made.
void tm_iregTU::check(int phase, tm_buff* buff) {
  tm_ref_tu::check(phase, buff);
  if (phase == 1) {
    tm_mod_tu* mod = require_container()->as_mod_tu();
    raise_wrong_parent(mod, "модуль ТУ");
    module_ = mod;
    if (osave_ != 0 && (otb() != 0 || otm() != 0)) {
      raise_error_text("Нельзя сохранять регистр с таймером");
    }
    // Keeps power_on() false for a register that has no saved state to go with it.
    if (osave_ == 0) oposv_ = 0;
    return;
  }
  if (phase == 2 && module_ != nullptr) module_->bind_register(this, buff);
}

std::string tm_iregTU::display_name() {
  return std::to_string(inum_) + " " + tm_ref::display_name();
}

tm_iregTI::tm_iregTI(tm_ref* parent) : tm_ref_ti(parent) {}

void tm_iregTI::read(xq_xml_attrs& attrs) {
  tm_ref_ti::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_int("inum");
  itpm_ = attrs.get_int("itpm");
}

void tm_iregTI::check(int phase, tm_buff* buff) {
  tm_ref_ti::check(phase, buff);
  if (phase != 1) return;
  tm_mod_ti* mod = require_container()->as_mod_ti();
  raise_wrong_parent(mod, "ТИ модуль");
  // type_code() narrows this to a byte, so an unchecked 256 would read as 0, meaning not given.
  check_par_int(itpm_, 0, 255, "itpm");
  mod->bind_register(this, buff);
  module_ = mod;
}

std::string tm_iregTI::display_name() {
  return std::to_string(inum_) + " " + tm_ref::display_name();
}
