// The PC6806 measuring transducer (element "PC6806") with its registers: measured values
// ("PC6806ti"), discrete inputs ("PC6806ts") and command outputs ("PC6806tu"), each bound to
// signals and carrying a state record (tm_dig) of its own.
//
// The transducer sits directly under a "port" as an active child for its device address; the
// port asks it for one protocol engine (xqtm_pc6806.h) per opened channel. The component fills
// the engine's parameter block (the value groups its registers need, the outputs that exist) and
// serves the engine through xqtm_pc6806_destination: decoded values, inputs and output states
// become updates of the registers' signals and state records, and the news of the command
// signals become the output byte, with the pulse ("otm") and off-delay ("otb") timers on the
// monotonic clock.
//
// Threads and locks: read and check run on the loading thread; the slot tables, the command map
// and the parameter block built there never change afterwards and are read without a lock. The
// destination operations run on the channel thread of the port (one engine per open connection).
// A port whose channel accepts connections may have two engines for a while (a new connection
// comes before the old one ended): every destination operation holds handover_mutex_, so they
// run one at a time over the output byte, the timer maps and the input references' setters and
// getters, and the news list lives from the first engine's start to the last engine's stop.
// kick runs on the signal engine's calculation thread and changes the state records of the
// inputs and values that put_data changes too:
// - mutex_ is a leaf lock over the current records of the registers' state records; the update
//   lists are built under it and handed to the buffer after it is released, so no buffer lock
//   (and no input reference, whose getter may read the calculation lock) is ever used while it
//   is held;
// - handover_mutex_ orders the hand-overs and serialises the engines: it is held through each
//   destination operation and through kick, so the buffer receives the lists in the order the
//   records changed (an invalidation overtaken by the value that followed it would leave the
//   signal invalid while the record says valid, and equal values would never repair it). It is
//   taken before mutex_ and before any buffer lock, and never by a thread that holds a buffer
//   lock.
// start takes the calculation lock and releases it before it takes the news lock: the two are
// never held together (news before calculation is the only order allowed, and start needs them
// the other way round).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "core/tm_ref_ok.h"
#include "devices/transducers/tm_block_device.h"
#include "devices/common/tm_ref_ti.h"
#include "devices/common/tm_ref_ts2.h"
#include "devices/common/tm_ref_tu.h"
#include "devices/transducers/xqtm_pc6806.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_sig.h"

class tm_pc6806;

// A discrete input "inum" 1..8 of the transducer.
class tm_pc6806_ts_reg : public tm_ref_ts2 {
 public:
  explicit tm_pc6806_ts_reg(tm_ref* parent) : tm_ref_ts2(parent) {}
  static const char* element_name() { return "PC6806ts"; }
  const char* type_name() const override { return element_name(); }
  // The status reference attributes, then "inum".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The status reference check; phase 1: the PC6806 container, "inum" 1..8, the registration.
  void check(int phase, tm_buff* buff) override;
  // The "inum" in decimal, a blank, the tm_ref display name.
  std::string display_name() override;
  // The port above the transducer: the port's channel thread updates every input under it.
  tm_ref* owner_context() override;

  int inum() const { return inum_; }
  tm_dig& dig() { return dig_; }

 private:
  int32_t inum_ = 0;
  tm_pc6806* device_ = nullptr;
  tm_dig dig_;
};

// A measured quantity "pci" 0..20 of the transducer, with the dead band "iif".
class tm_pc6806_ti_reg : public tm_ref_ti {
 public:
  explicit tm_pc6806_ti_reg(tm_ref* parent) : tm_ref_ti(parent) {}
  static const char* element_name() { return "PC6806ti"; }
  const char* type_name() const override { return element_name(); }
  // The measurement reference attributes, then "pci".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The measurement reference check; phase 1: the PC6806 container, "pci" 0..20, the
  // registration.
  void check(int phase, tm_buff* buff) override;
  // The quantity's name (the number when it has none), a blank, the tm_ref display name.
  std::string display_name() override;

  int pci() const { return pci_; }
  tm_dig& dig() { return dig_; }

 private:
  int32_t pci_ = 0;
  tm_dig dig_;
};

// A command output "inum" 1..4 of the transducer.
class tm_pc6806_tu_reg : public tm_ref_tu {
 public:
  explicit tm_pc6806_tu_reg(tm_ref* parent) : tm_ref_tu(parent) {}
  static const char* element_name() { return "PC6806tu"; }
  const char* type_name() const override { return element_name(); }
  // The command reference attributes, then "inum".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The command reference check; phase 1: the PC6806 container and "inum" 1..4; phase 2: the
  // registration (after the command reference found its groups).
  void check(int phase, tm_buff* buff) override;
  // The "inum" in decimal, a blank, the tm_ref display name.
  std::string display_name() override;

  int inum() const { return inum_; }
  tm_dig& dig() { return dig_; }
  // The output state the transducer reported last (channel thread).
  int state() const { return state_; }
  void set_state(int on) { state_ = on != 0 ? 1 : 0; }

 private:
  int32_t inum_ = 0;
  int state_ = 0;
  tm_pc6806* device_ = nullptr;
  tm_dig dig_;
};

class tm_pc6806 : public tm_block_device,
                  public xqKIT::xq_buf_parser_factory,
                  public xqtm_pc6806_destination {
 public:
  static constexpr int input_count = 8;
  static constexpr int output_count = 4;
  static constexpr int value_count = pc6806::value_count;

  explicit tm_pc6806(tm_ref* parent);
  ~tm_pc6806() override;

  static const char* element_name() { return "PC6806"; }
  const char* type_name() const override { return element_name(); }
  tm_pc6806* as_pc6806() override { return this; }

  // Phase 1: the tm_ref_ok check, "log_dp" 0..3, "mbtin" 0..2000, the parent "port", "kp"
  // 1..65535, the attachment to the port (active, not listening), its work areas of at least
  // 1000 bytes each, the port's log.
  void check(int phase, tm_buff* buff) override;

  // The server keeps the transducer among its failed components while the link is down.
  int track_ok(bool ok) override;
  // Unless the buffer is stopping: invalidate.
  void kick() override;

  // xq_buf_parser_factory: a new engine for the connection (deleted by the port's container).
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  xqKIT::xq_log* log() override { return port_log_; }
  std::string name() override { return "pc6806"; }

  // ---- xqtm_pc6806_destination (channel thread) ----
  // For the first engine running: the output byte rebuilt from the outputs' command signals
  // (under the calculation lock): on for an output whose signal is not a command signal and is
  // not 0, except pulse outputs ("otm"), which only a command switches on; then the news list
  // created (under the news lock, after the calculation lock was released). A further engine
  // started while one runs takes both over as they are.
  void start() override;
  // When the last engine running ends: the news list removed.
  void stop() override;
  // Inputs, output states and values that changed into updates, handed over in one call; the
  // record's change flags of what was taken are cleared, an input whose reference holds its
  // report back keeps its bit in the record's inputs to deliver.
  void put_data(xqtm_pc6806_record& record) override;
  // The output byte after the expired timers and the commands of the news list.
  uint8_t take_commands() override;

  // Every input, and every value whose signal is not invalid already: its state record invalid
  // with the time now and its unchanged value, all in one hand-over. Outputs are left alone.
  void invalidate();

  // ---- Registration, from the registers' checks ----
  // An occupied slot raises "регистр N уже используется" on this component.
  void add_ts(tm_pc6806_ts_reg* ts, tm_buff* buff);
  void add_ti(tm_pc6806_ti_reg* ti, tm_buff* buff);
  void add_tu(tm_pc6806_tu_reg* tu, tm_buff* buff);

  // ---- Inspection ----
  // The parameter block each new engine gets.
  const xqtm_pc6806_param& params() const { return params_; }
  // A copy of the state record's current value taken under mutex_.
  muDS dig_value(const tm_dig& dig);
  uint8_t output_byte() const { return outputs_; }
  bool pulse_running(int index) const { return pulses_.count(index) != 0; }
  bool off_delay_running(int index) const { return off_delays_.count(index) != 0; }
  tm_pc6806_ts_reg* input_at(int index) const { return inputs_[static_cast<size_t>(index)]; }
  tm_pc6806_ti_reg* value_at(int pci) const { return values_[static_cast<size_t>(pci)]; }
  tm_pc6806_tu_reg* output_at(int index) const { return outs_[static_cast<size_t>(index)]; }
  // The port this transducer is attached to (null before the check).
  tm_ref* port() const { return port_; }

 private:
  // Resets the state record (value 0, time 0, invalid), links it to sig, names it and registers
  // it with the buffer.
  void register_dig(tm_dig& dig, tm_sig* sig, const std::string& name, tm_buff* buff);
  // "регистр " + number + " уже используется" on this component when the slot is taken.
  void check_free(const void* slot, int number);

  xqtm_pc6806_param params_;
  tm_ref* port_ = nullptr;

  std::array<tm_pc6806_ts_reg*, input_count> inputs_{};
  std::array<tm_pc6806_tu_reg*, output_count> outs_{};
  std::array<tm_pc6806_ti_reg*, value_count> values_{};
  std::multimap<tm_sig*, int> commands_;  // command signal -> output index

  // Under handover_mutex_ (the channel thread of the engine running).
  int engines_ = 0;                     // engines between their start and their stop
  uint8_t outputs_ = 0;                 // bit i = output i + 1 on
  std::map<int, int64_t> pulses_;       // output index -> start of the pulse (monotonic ns)
  std::map<int, int64_t> off_delays_;   // output index -> start of the off delay (monotonic ns)

  xqKIT::xq_mutex handover_mutex_;  // the order of the hand-overs, one engine at a time
  xqKIT::xq_mutex mutex_;           // leaf: the current records of the registers' state records
};
