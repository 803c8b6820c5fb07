// The I/O module kinds on a shared serial line and their registers: a module of discrete inputs
// (tm_mod_ts), of discrete outputs (tm_mod_tu) or of analog inputs (tm_mod_ti), each with one
// register per used point ("IReg", "IRegTU", "IRegTI") bound to a signal.
//
// The module kinds are abstract: the protocol modules (tm_mod_87k.h) derive from them, read the
// point data from the line into the fields below (raw bits, read-back bits, new values) and
// write the desired output states to it. This file turns that data into signal updates: the
// debounce filter of discrete inputs with its time stamps, the dead band of analog inputs, the
// command intake of outputs with pulse and off-delay timers and saved states, and the per
// register state objects ("_" + "var_ok" + "_" + point) shown by the web interface.
//
// Link supervision: a module starts failed with validity 0. The protocol side reports each poll
// cycle with note_success or note_failure; the fourth failure in a row marks a working module
// failed, one success restores it. A success also clears the count of a working module, so
// isolated glitches separated by good cycles never add up to a failure.
//
// Threads: read and check run on the loading thread. Everything else runs on the channel thread
// of the port the module sits under; the module has no lock of its own. Updates go to the signal
// buffer whole (tm_queue::put_updates), commands are taken whole (tm_queue::take_news) and the
// saved-values store locks itself.
//
// Ownership: the module owns its state objects (registered with the buffer, which only names
// them) and its log filter; the register tables name the registers, which the buffer owns.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/common/tm_ref_ti.h"
#include "devices/common/tm_ref_ts2.h"
#include "devices/common/tm_ref_tu.h"
#include "foundation/xq_log_filter.h"
#include "signals/tm_sig.h"

class tm_ireg;
class tm_iregTU;
class tm_iregTI;

// ---- The common module base -----------------------------------------------------------------

class tm_mod_slot : public tm_ref_ok {
public:
  explicit tm_mod_slot(tm_ref* parent);
  ~tm_mod_slot() override;

  // The tm_ref_ok attributes, then (element "ref" only) "slot".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check ("var_ok" required); phase 1: "slot" 1..254, a container required, the
  // log filter created.
  void check(int phase, tm_buff* buff) override;

  // ---- Virtual operations, in slot order (the protocol side calls them) ----------------------
  // Turns the latest raw data into accepted states, marks what is to be published and sets the
  // news-pending flag when there is something.
  virtual void process_inputs() = 0;
  // Appends the pending signal updates to pack.upds and the pending state-object updates to
  // pack.digs; clears the news-pending flag (TS: only when nothing is left to send).
  virtual void collect_updates(tm_upd_pack& pack) = 0;
  // No body in the module kinds.
  virtual void spare_op() {}
  // One step of the module-specific part of the initialisation; empty here. The protocol
  // modules implement it with their engine's step and status.
  virtual void configure_step() {}
  // One step of the module-specific poll cycle; empty here (as configure_step).
  virtual void poll_step() {}
  // Prepares the module for a new initialisation of the line.
  virtual void reset_state() = 0;
  // Called once before each poll cycle: empty for TS and TI; command intake and timers for TU.
  virtual void prepare_cycle() {}
  // The transmission time of one character in ms; empty here.
  virtual void set_char_time(int ms) { (void)ms; }

  // ---- Link supervision (channel thread) ------------------------------------------------------
  // A good poll cycle: a failed module gets validity 1 and is no longer failed; the failure
  // count is cleared in every case.
  void note_success();
  // A failed poll cycle: nothing while the module is failed with validity 0; otherwise the
  // first three in a row are only counted and the fourth sets validity 0 and the failed flag.
  void note_failure();
  // The channel stopped: validity 0 and the failed flag, the count left as it is.
  void mark_stopped();

  // ---- Publishing (channel thread) ------------------------------------------------------------
  // process_inputs; when news is pending, collect_updates into a new pack handed whole to the
  // buffer (tm_queue::put_updates). Nothing is handed over before the check (no buffer).
  void publish();

  // The state object under the register key (created, unregistered, when missing) takes the
  // work time and status and the value; {state object, copy of its record} goes to the list.
  void update_dig(tm_dig_list& list, uint32_t key, double value);

  // ---- Access --------------------------------------------------------------------------------
  uint8_t slot() const { return slot_; }
  uint8_t points() const { return points_; }
  bool failed() const { return failed_; }
  bool news_pending() const { return news_; }
  uint8_t failure_count() const { return failures_; }
  // The log filter; null before check phase 1. The protocol side attaches it to the port's log.
  xqKIT::xq_log_filter* log_filter() const { return log_filter_.get(); }
  // Slot address × 256 + register number.
  uint32_t register_key(int point) const {
    return static_cast<uint32_t>(slot_) * 256u + static_cast<uint32_t>(point & 0xFF);
  }
  // The state object of a register key; null when there is none.
  const tm_dig* dig(uint32_t key) const;
  const tm_dig* dig_of_point(int point) const { return dig(register_key(point)); }

  // ---- For the registers' checks (loading thread) ---------------------------------------------
  // Steps common to every register binding: "inum" within 0..points−1 (raised on the module),
  // the point not yet taken ("регистр N уже используется" on the module), then the state object
  // "_" + "var_ok" + "_" + point linked to sig, registered with the buffer. Returns the state
  // object.
  tm_dig* bind_point(int point, bool taken, tm_sig* sig, tm_buff* buff);

protected:
  // The status given to updates: 0x80 while the last-seen failed flag is set, else 0.
  uint32_t update_status() const;
  void set_points(uint8_t n) { points_ = n; }
  void set_news(bool on) { news_ = on; }

  muDS work_;                   // builds every update of the module
  bool seen_failed_ = false;    // the failed flag as process_inputs last saw it

private:
  std::map<uint32_t, std::unique_ptr<tm_dig>> digs_;
  std::unique_ptr<xqKIT::xq_log_filter> log_filter_;
  int32_t slot_given_ = 0;
  uint8_t slot_ = 0;
  uint8_t points_ = 0;
  bool news_ = false;
  bool failed_ = true;
  uint8_t failures_ = 0;
};

// ---- Discrete inputs --------------------------------------------------------------------------

class tm_mod_ts : public tm_mod_slot {
public:
  explicit tm_mod_ts(tm_ref* parent);

  tm_mod_ts* as_mod_ts() override { return this; }
  // The module attributes, then "tpm" and "ilpf".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The module check; phase 1: "ilpf" 0..20000, "tpm" one of 8, 16, 32, the register table of
  // "tpm" empty entries.
  void check(int phase, tm_buff* buff) override;

  // The filter: bit i of the raw bits is 0 when point i is on. A point is accepted once its raw
  // state has stayed the same for the register's "ito" ms since the first poll that saw the
  // change; a change of the failed flag restarts the filtering of every point (force).
  void process_inputs() override;
  // State objects of accepted points (1.0 on, 0.0 off) and their signal values, time-stamped
  // at the change time minus "ilpf".
  void collect_updates(tm_upd_pack& pack) override;
  // Previous raw bits all ones, raw bits 0, force set.
  void reset_state() override;

  // ---- The protocol side's data ---------------------------------------------------------------
  // The raw bits as stored by the protocol side (bit i 0 = point i on). The 87k kind stores the
  // complement of the word read when it polls, and all ones at its reset.
  uint32_t raw_bits() const { return raw_; }
  void set_raw_bits(uint32_t bits) { raw_ = bits; }
  uint32_t accepted_bits() const { return accepted_; }
  int32_t input_delay_ms() const { return ilpf_; }
  tm_ireg* register_at(int point) const;

  // Binding of an "IReg" (check phase 1).
  void bind_register(tm_ireg* reg, tm_buff* buff);

private:
  uint32_t raw_ = 0xFFFFFFFFu;
  uint32_t prev_raw_ = 0xFFFFFFFFu;
  uint32_t accepted_ = 0xFFFFFFFFu;
  uint32_t send_mask_ = 0;
  uint32_t dig_mask_ = 0;
  std::vector<tm_ireg*> regs_;
  int32_t ilpf_ = 0;
  int32_t tpm_ = 0;
  int64_t processed_ms_ = 0;
  bool force_ = false;
};

// ---- Discrete outputs -------------------------------------------------------------------------

class tm_mod_tu : public tm_mod_slot {
public:
  explicit tm_mod_tu(tm_ref* parent);

  tm_mod_tu* as_mod_tu() override { return this; }
  // The module attributes, then "otpm".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The module check; phase 1: "otpm" one of 4, 8, 16, 32, the register table of "otpm" empty
  // entries; phase 2: the module's news list in the buffer.
  void check(int phase, tm_buff* buff) override;

  // Feedback: registers whose read-back bit changed (all of them after a change of the failed
  // flag) take the new state.
  void process_inputs() override;
  // The feedback signals ("osig") and state objects of the changed points.
  void collect_updates(tm_upd_pack& pack) override;
  // prepare_cycle, then previous read-back = complement of the read-back bits (all sent again).
  void reset_state() override;
  // Expired pulse ("otm") and off-delay ("otb") timers clear their desired bits; then the
  // commands taken from the news list set the desired bits through each register's "otp"
  // transform: on restarts the pulse timer and cancels the off-delay, off starts the off-delay
  // (the bit stays set until it expires) or clears the bit; with "osave" the new state is saved
  // under the state object's identifier instead and no timer runs.
  void prepare_cycle() override;

  // ---- The protocol side's data ---------------------------------------------------------------
  uint32_t desired_bits() const { return desired_; }
  uint32_t read_back_bits() const { return read_back_; }
  void set_read_back_bits(uint32_t bits) { read_back_ = bits; }
  // Points whose register has "osave" and "oposv".
  uint32_t power_on_mask() const { return power_on_mask_; }
  // No pulse and no off-delay timer is running.
  bool timers_idle() const { return pulses_.empty() && off_delays_.empty(); }
  bool pulse_running(int point) const { return pulses_.count(point) != 0; }
  bool off_delay_running(int point) const { return off_delays_.count(point) != 0; }
  tm_iregTU* register_at(int point) const;

  // Binding of an "IRegTU" (check phase 2): the common steps, the command links and the saved
  // state.
  void bind_register(tm_iregTU* reg, tm_buff* buff);

private:
  // The saved-values store, errors of which never stop the channel thread.
  void save_state(const tm_dig* state, int on);

  uint32_t desired_ = 0;
  uint32_t prev_read_back_ = 0;
  uint32_t read_back_ = 0;
  uint32_t changed_ = 0;
  uint32_t power_on_mask_ = 0;
  std::vector<tm_iregTU*> regs_;
  std::multimap<tm_sig*, int> commands_;  // command signal -> point
  std::map<int, int64_t> pulses_;         // point -> start (monotonic ns)
  std::map<int, int64_t> off_delays_;     // point -> start (monotonic ns)
  int32_t otpm_ = 0;
};

// ---- Analog inputs ----------------------------------------------------------------------------

class tm_mod_ti : public tm_mod_slot {
public:
  static constexpr int channels = 10;

  explicit tm_mod_ti(tm_ref* parent);

  tm_mod_ti* as_mod_ti() override { return this; }
  // The module attributes, then "itpm".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The module check; phase 1: "itpm" 0..255, the register table of 10 empty entries; phase 2:
  // a module "itpm" together with a register "itpm" is refused.
  void check(int phase, tm_buff* buff) override;

  // Channels whose new value left the dead band "iif" around the published value (every change
  // with "iif" 0; every channel after a change of the failed flag) are published.
  void process_inputs() override;
  // The "isig" signals and state objects of the published channels.
  void collect_updates(tm_upd_pack& pack) override;
  // Every published value = the largest finite double (all sent again).
  void reset_state() override;

  // ---- The protocol side's data ---------------------------------------------------------------
  double new_value(int channel) const { return new_[channel]; }
  void set_new_value(int channel, double v) { new_[channel] = v; }
  double published_value(int channel) const { return published_[channel]; }
  // The module's type code, 0 = not given.
  uint8_t type_code() const { return itpm_; }
  // Some register of the module has a type code of its own.
  bool any_register_type_code() const;
  tm_iregTI* register_at(int channel) const;

  // Binding of an "IRegTI" (check phase 1).
  void bind_register(tm_iregTI* reg, tm_buff* buff);

private:
  std::array<double, channels> new_{};
  std::array<double, channels> published_{};
  uint32_t changed_ = 0;
  std::vector<tm_iregTI*> regs_;
  int32_t itpm_given_ = 0;
  uint8_t itpm_ = 0;
};

// ---- Registers --------------------------------------------------------------------------------

// A discrete input point of a TS module.
class tm_ireg : public tm_ref_ts2 {
public:
  explicit tm_ireg(tm_ref* parent);

  static const char* element_name() { return "IReg"; }
  const char* type_name() const override { return element_name(); }
  // The status reference attributes, then "inum".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The status reference check; phase 1: the TS module as container ("ТС модуль"), then the
  // binding of the point.
  void check(int phase, tm_buff* buff) override;
  // The point number, a blank, the ordinary display text.
  std::string display_name() override;
  // The port the point's module sits under (its nearest "port" ancestor; none outside a port).
  // Each port polls its modules on its own channel thread, so the two halves of a pair take the
  // pair lock exactly when their modules sit under two different ports.
  tm_ref* owner_context() override;

  int point() const { return inum_; }
  tm_mod_ts* module() const { return module_; }

private:
  int32_t inum_ = 0;
  tm_mod_ts* module_ = nullptr;
};

// A discrete output point of a TU module.
class tm_iregTU : public tm_ref_tu {
public:
  explicit tm_iregTU(tm_ref* parent);

  static const char* element_name() { return "IRegTU"; }
  const char* type_name() const override { return element_name(); }
  // The command reference attributes, then "inum", "osave" and "oposv".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The command reference check; phase 1: the TU module as container ("модуль ТУ"), "osave"
  // with a timer refused ("Нельзя сохранять регистр с таймером"), "oposv" cleared without
  // "osave"; phase 2: the binding of the point with its command links and saved state.
  void check(int phase, tm_buff* buff) override;
  std::string display_name() override;

  int point() const { return inum_; }
  bool saved() const { return osave_ != 0; }
  bool power_on() const { return oposv_ != 0; }
  // The output's state as last read back (0 or 1).
  int state() const { return state_ ? 1 : 0; }
  void set_state(int on) { state_ = on != 0; }
  tm_mod_tu* module() const { return module_; }

private:
  int32_t inum_ = 0;
  int32_t osave_ = 0;
  int32_t oposv_ = 0;
  bool state_ = false;
  tm_mod_tu* module_ = nullptr;
};

// An analog channel of a TI module.
class tm_iregTI : public tm_ref_ti {
public:
  explicit tm_iregTI(tm_ref* parent);

  static const char* element_name() { return "IRegTI"; }
  const char* type_name() const override { return element_name(); }
  // The measurement reference attributes, then "inum" and "itpm".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The measurement reference check; phase 1: "itpm" 0..255, the TI module as container ("ТИ
  // модуль"), then the binding of the channel.
  void check(int phase, tm_buff* buff) override;
  std::string display_name() override;

  int point() const { return inum_; }
  // The channel's type code, 0 = not given.
  uint8_t type_code() const { return static_cast<uint8_t>(itpm_); }
  tm_mod_ti* module() const { return module_; }

private:
  int32_t inum_ = 0;
  int32_t itpm_ = 0;
  tm_mod_ti* module_ = nullptr;
};
