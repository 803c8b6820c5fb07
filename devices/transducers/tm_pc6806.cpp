// The PC6806 transducer and its registers: configuration, the engine's parameter block, the
// hand-over of values, inputs and output states, the output byte with its timers, and the
// invalidation after a lost link.
#include "devices/transducers/tm_pc6806.h"

#include <cmath>
#include <vector>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {
// Binds registers into slot tables during the loading checks, then serves protocol engines on the
// port's channel thread. Decoded records enter through put_data, are compared with each register's
// state record and leave as one update list for the signal buffer. Command news travel the other
// way: take_commands turns them into one output byte with pulse and off-delay timers. start and
// stop bracket the engines and control the life of the news list, while kick leads to invalidate,
// which marks inputs and values bad. handover_mutex_ orders these operations, and mutex_ covers
// the state records inside them.
const component_registration reg_device(tm_pc6806::element_name(),
                                        &tm_make_component<tm_pc6806>);
const component_registration reg_ts(tm_pc6806_ts_reg::element_name(),
                                    &tm_make_component<tm_pc6806_ts_reg>);
const component_registration reg_ti(tm_pc6806_ti_reg::element_name(),
                                    &tm_make_component<tm_pc6806_ti_reg>);
const component_registration reg_tu(tm_pc6806_tu_reg::element_name(),
                                    &tm_make_component<tm_pc6806_tu_reg>);
const protocol_name_registration module_pc6806("pc6806");

// Bytes of each work area of the port.
constexpr int32_t k_work_area = 1000;
constexpr uint32_t k_invalid = tm_status::_aBAD;
constexpr uint32_t k_input_group = pc6806::group_inputs;
constexpr uint32_t k_input_changed = pc6806::flag_inputs;
constexpr uint32_t k_output_changed = pc6806::flag_outputs;
constexpr int k_input_place = pc6806::place_inputs;
constexpr int k_output_place = pc6806::place_outputs;

// Index 0 is the lowest bit, so index 3 gives 0x08. An index above 7 would be cut to 0 by the
// 8-bit cast.
uint8_t bit_of(int index) { return static_cast<uint8_t>(1u << static_cast<unsigned>(index)); }

// The byte a record carries as a double (0..255; anything else is read as 0).
uint8_t byte_of(double v) {
  // The test is written as a negated range so that NaN also ends here: comparisons with NaN are
  // false. Converting an out-of-range double to an integer below would be undefined.
  if (!(v >= 0.0 && v <= 255.0)) return 0;
  return static_cast<uint8_t>(static_cast<unsigned>(v));
}

// The PC6806 above a register (folders are transparent); "refCheckParentTp" when there is none.
tm_pc6806* container_device(tm_ref& element) {
  tm_pc6806* device = element.require_container()->as_pc6806();
  element.check_parent_type(device, tm_pc6806::element_name());
  return device;
}
}  // namespace

// ---- Registers --------------------------------------------------------------------------------

void tm_pc6806_ts_reg::read(xq_xml_attrs& attrs) {
  tm_ref_ts2::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_int("inum");
}

void tm_pc6806_ts_reg::check(int phase, tm_buff* buff) {
  tm_ref_ts2::check(phase, buff);
  if (phase != 1) return;
  tm_pc6806* device = container_device(*this);
  // The range check has to precede add_ts, which uses inum - 1 as an array index without testing
  // it.
  check_par_int(inum_, 1, tm_pc6806::input_count, "inum");
  device_ = device;
  device->add_ts(this, buff);
}

std::string tm_pc6806_ts_reg::display_name() {
  return std::to_string(inum_) + " " + tm_ref::display_name();
}

// While device_ or its port is still null, the port is found by climbing the parents instead, so
// the answer does not depend on how far the checks have come.
tm_ref* tm_pc6806_ts_reg::owner_context() {
  if (device_ != nullptr && device_->port() != nullptr) return device_->port();
  for (tm_ref* c = parent(); c != nullptr; c = c->parent()) {
    if (c->as_port() != nullptr) return c;
  }
  return nullptr;
}

void tm_pc6806_ti_reg::read(xq_xml_attrs& attrs) {
  tm_ref_ti::read(attrs);
  if (!is_ref_element(attrs)) return;
  pci_ = attrs.get_int("pci");
}

void tm_pc6806_ti_reg::check(int phase, tm_buff* buff) {
  tm_ref_ti::check(phase, buff);
  if (phase != 1) return;
  tm_pc6806* device = container_device(*this);
  // Counted from 0, unlike the 1-based "inum" of inputs and outputs, so pci serves directly as the
  // table index.
  check_par_int(pci_, 0, tm_pc6806::value_count - 1, "pci");
  device->add_ti(this, buff);
}

std::string tm_pc6806_ti_reg::display_name() {
  // The range is tested here as well because a name can be asked for before check has accepted
  // pci, for instance in the text of its own range error.
  const std::string what = pci_ >= 0 && pci_ < tm_pc6806::value_count
                               ? std::string(pc6806_value_names[pci_])
                               : std::to_string(pci_);
  return what + " " + tm_ref::display_name();
}

void tm_pc6806_tu_reg::read(xq_xml_attrs& attrs) {
  tm_ref_tu::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_int("inum");
}

// Phase 1 validates and remembers the transducer; phase 2 registers, because add_tu needs the
// command signal or group that the base reference has resolved by then. device_ stays null when
// phase 1 did not get that far.
void tm_pc6806_tu_reg::check(int phase, tm_buff* buff) {
  tm_ref_tu::check(phase, buff);
  if (phase == 1) {
    tm_pc6806* device = container_device(*this);
    check_par_int(inum_, 1, tm_pc6806::output_count, "inum");
    device_ = device;
    return;
  }
  if (phase == 2 && device_ != nullptr) device_->add_tu(this, buff);
}

std::string tm_pc6806_tu_reg::display_name() {
  return std::to_string(inum_) + " " + tm_ref::display_name();
}

// ---- The transducer ---------------------------------------------------------------------------

tm_pc6806::tm_pc6806(tm_ref* parent) : tm_block_device(parent) { params_.ok = this; }

tm_pc6806::~tm_pc6806() = default;

void tm_pc6806::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  port_ = check_on_port(this, k_work_area);
  // The same block collects the masks that add_ts, add_ti and add_tu set, and create_parser passes
  // it to each engine.
  fill_params(params_);
}

int tm_pc6806::track_ok(bool ok) {
  (void)ok;
  return 1;
}

void tm_pc6806::kick() {
  if (buffer_stopping()) return;
  invalidate();
}

void tm_pc6806::check_free(const void* slot, int number) {
  if (slot != nullptr) raise_error("регистр " + std::to_string(number) + " уже используется");
}

void tm_pc6806::register_dig(tm_dig& dig, tm_sig* sig, const std::string& name, tm_buff* buff) {
  {
    xq_mutex_guard g(mutex_);
    // The nonzero status matters more than the value: put_data lets a reading through
    // unconditionally while the status is set, so a first reading of 0 is still reported although
    // the record already holds 0.
    dig.current = muDS{0.0, k_invalid, 0, 0};
  }
  dig.sig = sig;
  // For a var_ok() of "A", input 3 becomes "_A_3" and output 3 "_A_u3"; the "u" that add_tu adds
  // keeps the two apart.
  dig.ident = "_" + var_ok() + "_" + name;
  if (buff != nullptr) buff->add_dig_item(&dig);
}

void tm_pc6806::add_ts(tm_pc6806_ts_reg* ts, tm_buff* buff) {
  const int index = ts->inum() - 1;
  // The slot is tested before the masks and the table are written.
  check_free(inputs_[static_cast<size_t>(index)], ts->inum());
  // All inputs share this group, so one registered input is enough to have it requested.
  params_.group_mask |= k_input_group;
  inputs_[static_cast<size_t>(index)] = ts;
  register_dig(ts->dig(), ts->sig(), std::to_string(ts->inum()), buff);
}

void tm_pc6806::add_ti(tm_pc6806_ti_reg* ti, tm_buff* buff) {
  const int pci = ti->pci();
  check_free(values_[static_cast<size_t>(pci)], pci);
  // Quantities may share a group; OR-ing its mask in again changes nothing.
  params_.group_mask |= pc6806_group_masks[pci];
  values_[static_cast<size_t>(pci)] = ti;
  register_dig(ti->dig(), ti->sig(), pc6806_value_names[pci], buff);
}

void tm_pc6806::add_tu(tm_pc6806_tu_reg* tu, tm_buff* buff) {
  const int index = tu->inum() - 1;
  check_free(outs_[static_cast<size_t>(index)], tu->inum());
  outs_[static_cast<size_t>(index)] = tu;
  // Output 3 sets bit 2, so the mask gains 0x04.
  params_.outputs_mask = static_cast<uint8_t>(params_.outputs_mask | bit_of(index));
  register_dig(tu->dig(), tu->feedback_sig(), "u" + std::to_string(tu->inum()), buff);
  // The command links: the output's own command signal, or every command signal of its group.
  if (tu->cmd_sig() != nullptr) {
    if (buff != nullptr) buff->link_sig(tu->cmd_sig(), this);
    // A multimap is needed because one signal may drive several outputs, and a group gives one
    // output several signals.
    commands_.emplace(tu->cmd_sig(), index);
  } else if (buff != nullptr) {
    const std::shared_ptr<tm_reg_tables> tables = reg_tables_of(buff);
    const auto* members = tables->group_commands(tu->ogr());
    if (members != nullptr) {
      for (tm_sig* sig : *members) {
        buff->link_sig(sig, this);
        commands_.emplace(sig, index);
      }
    }
  }
}

xq_buf_parser* tm_pc6806::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  return new xqtm_pc6806(params_, *this);
}

muDS tm_pc6806::dig_value(const tm_dig& dig) {
  xq_mutex_guard g(mutex_);
  return dig.current;
}

// ---- Destination (channel thread) -------------------------------------------------------------

void tm_pc6806::start() {
  if (buff() == nullptr) return;
  xq_mutex_guard turn(handover_mutex_);
  // A second connection's engine: the first one's output byte and news list go on serving.
  if (engines_++ != 0) return;
  // Built aside while the calculation lock is held. Level signals that are nonzero on outputs 1
  // and 3 give 0x05, which then replaces whatever outputs_ held from an earlier connection.
  uint8_t rebuilt = 0;
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    for (int i = 0; i < output_count; ++i) {
      const tm_pc6806_tu_reg* tu = outs_[static_cast<size_t>(i)];
      if (tu == nullptr) continue;
      const tm_sig* cmd = tu->cmd_sig();
      // Outputs driven through a group have no signal of their own and start switched off, as do
      // those bound to a real command signal, whose value is not a level to restore.
      if (cmd == nullptr || cmd->sigcmd != 0) continue;
      // A pulse output is not switched on from a level: no command would come to end the
      // pulse, and the output would stay on for as long as the signal keeps its value.
      if (tu->otm() != 0) continue;
      if (cmd->current.value != 0.0) rebuilt = static_cast<uint8_t>(rebuilt | bit_of(i));
    }
  }
  outputs_ = rebuilt;
  // The calculation lock is released: the news lock is taken alone.
  buff()->add_news_list(this);
}

void tm_pc6806::stop() {
  if (buff() == nullptr) return;
  xq_mutex_guard turn(handover_mutex_);
  // The news list stays while another connection's engine still takes commands from it.
  if (engines_ > 0 && --engines_ != 0) return;
  buff()->unsubscribe(this);
}

// Works in three passes that fill one pack: input records under mutex_, input references without
// it, then outputs and values under mutex_ again. handover_mutex_ spans them all, so invalidate
// cannot slip in between the passes.
void tm_pc6806::put_data(xqtm_pc6806_record& record) {
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  // Inputs whose bit the setters take after the leaf lock is released: index -> bit.
  int changed_bits[input_count] = {};
  bool changed[input_count] = {};
  const int64_t time = record.time;
  {
    xq_mutex_guard g(mutex_);
    if ((record.changed & k_input_changed) != 0) {
      record.changed &= ~k_input_changed;
      const uint8_t byte = byte_of(record.values[k_input_place]);
      for (int i = 0; i < input_count; ++i) {
        tm_pc6806_ts_reg* ts = inputs_[static_cast<size_t>(i)];
        if (ts == nullptr) continue;
        const int bit = (byte & bit_of(i)) != 0 ? 1 : 0;
        muDS& d = ts->dig().current;
        // A record marked invalid accepts the bit whatever it is, so an input that reads 1 before
        // and after a lost link is still reported. Otherwise an equal bit is skipped.
        if (d.status != 0) {
          d.status = 0;
        } else if (static_cast<double>(bit) == d.value) {
          continue;
        }
        changed[i] = true;
        changed_bits[i] = bit;
        // The bit stays set in the record until the reference's getter releases a value, possibly
        // several records later. Input 3 uses 0x04.
        record.deliver = static_cast<uint8_t>(record.deliver | bit_of(i));
        d.value = bit;
        d.time = time;
        // Just the state record is queued here; the signal's own update comes from the getter
        // below and may be held back.
        tupd_push_holder(pack.digs, &ts->dig());
      }
    }
  }
  // The input references: their setters, then their getters (which may read the calculation
  // lock while a hold is pending), outside the leaf lock.
  for (int i = 0; i < input_count; ++i) {
    if (!changed[i]) continue;
    tm_pc6806_ts_reg* ts = inputs_[static_cast<size_t>(i)];
    ts->set_change_time(time);
    ts->set_input(changed_bits[i]);
  }
  // This loop follows the deliver bits and not changed[], so inputs held back by an earlier record
  // are asked again even when nothing changed now.
  for (int i = 0; i < input_count; ++i) {
    tm_pc6806_ts_reg* ts = inputs_[static_cast<size_t>(i)];
    if ((record.deliver & bit_of(i)) == 0) continue;
    // An input without a register has nothing to deliver: its bit would keep the engine
    // calling with every answer.
    if (ts == nullptr) {
      record.deliver = static_cast<uint8_t>(record.deliver & ~bit_of(i));
      continue;
    }
    muDS v{0.0, 0, 0, time};
    if (ts->get_value(v) == 0) continue;  // held back: asked again with the next record
    record.deliver = static_cast<uint8_t>(record.deliver & ~bit_of(i));
    tupd_push(pack.upds, ts->sig(), v);
  }
  {
    xq_mutex_guard g(mutex_);
    if ((record.changed & k_output_changed) != 0) {
      record.changed &= ~k_output_changed;
      const uint8_t byte = byte_of(record.values[k_output_place]);
      for (int i = 0; i < output_count; ++i) {
        tm_pc6806_tu_reg* tu = outs_[static_cast<size_t>(i)];
        if (tu == nullptr) continue;
        const int on = (byte & bit_of(i)) != 0 ? 1 : 0;
        muDS& d = tu->dig().current;
        // The status is nonzero until the first report, since invalidate leaves outputs alone.
        // That first report passes even when it equals the initial state 0.
        if (d.status != 0) {
          d.status = 0;
        } else if (on == tu->state()) {
          continue;
        }
        tu->set_state(on);
        d.value = on;
        d.time = time;
        push_dig_update(pack, &tu->dig());
      }
    }
    for (int pci = 0; pci < value_count; ++pci) {
      // Bit pci of the change word belongs to value pci, so value 5 uses 0x20. This ties
      // value_count to the 32 bits of the word.
      const uint32_t flag = 1u << static_cast<unsigned>(pci);
      if ((record.changed & flag) == 0) continue;
      // Cleared before the tests below, so a value without a register, a non-finite one or one
      // inside the dead band is dropped and not retried.
      record.changed &= ~flag;
      tm_pc6806_ti_reg* ti = values_[static_cast<size_t>(pci)];
      if (ti == nullptr) continue;
      const double v = record.values[pci];
      // NaN would pass both comparisons below, as it equals nothing and is not less than the band,
      // and would be stored as a valid reading.
      if (!std::isfinite(v)) continue;
      muDS& d = ti->dig().current;
      if (d.status != 0) {
        d.status = 0;
      } else {
        if (v == d.value) continue;
        const double band = ti->dead_band();
        // The distance is taken from the last delivered value, not the last reading, so slow drift
        // adds up. With a band of 0.5 and 10.0 delivered, 10.3 is dropped and 10.5 goes out.
        if (band != 0.0 && std::fabs(v - d.value) < band) continue;
      }
      d.value = v;
      d.time = time;
      push_dig_update(pack, &ti->dig());
    }
  }
  if (buff() != nullptr && (!pack.upds.empty() || !pack.digs.empty())) buff()->put_updates(pack);
}

// Expired timers are applied before the news, so a command that arrives in the same call has the
// last word over a timer that has just run out.
uint8_t tm_pc6806::take_commands() {
  xq_mutex_guard turn(handover_mutex_);
  const int64_t now = xq_tick();
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    const tm_pc6806_tu_reg* tu = outs_[static_cast<size_t>(it->first)];
    // The pulse ends at the first call made more than otm() after its start, so its real length
    // also depends on how often the engine asks.
    if (tu == nullptr || now - it->second > tu->otm()) {
      outputs_ = static_cast<uint8_t>(outputs_ & ~bit_of(it->first));
      it = pulses_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = off_delays_.begin(); it != off_delays_.end();) {
    const tm_pc6806_tu_reg* tu = outs_[static_cast<size_t>(it->first)];
    // The output has stayed on since the off command; the bit falls here, once the delay has
    // passed.
    if (tu == nullptr || now - it->second > tu->otb()) {
      outputs_ = static_cast<uint8_t>(outputs_ & ~bit_of(it->first));
      it = off_delays_.erase(it);
    } else {
      ++it;
    }
  }
  if (buff() == nullptr) return outputs_;
  tm_news_ptr news = buff()->take_news(this);
  if (!news) return outputs_;
  // News are applied in list order, so of several commands for one output the later one decides.
  for (const tUPD& u : *news) {
    const auto range = commands_.equal_range(u.sig);
    for (auto it = range.first; it != range.second; ++it) {
      const int index = it->second;
      const tm_pc6806_tu_reg* tu = outs_[static_cast<size_t>(index)];
      if (tu == nullptr) continue;
      const uint8_t bit = bit_of(index);
      // The level is reduced to 0 or 1 and passed through the output's own transform, whose
      // result, not the raw command, selects the branch.
      if (tu->transform(u.val.value != 0.0 ? 1 : 0) != 0) {
        outputs_ = static_cast<uint8_t>(outputs_ | bit);
        // A pending off delay from an earlier off command would otherwise switch the output off
        // again while it should be on.
        if (tu->otb() != 0) off_delays_.erase(index);
        // A repeated on command overwrites the start time and so extends the running pulse.
        if (tu->otm() != 0) pulses_[index] = now;
      } else {
        // An off command ends a pulse at once, even when an off delay is configured too; the delay
        // entry made below then merely clears a bit that is already clear.
        if (tu->otm() != 0) {
          outputs_ = static_cast<uint8_t>(outputs_ & ~bit);
          pulses_.erase(index);
        }
        if (tu->otb() != 0) {
          // Each further off command restarts the delay, because the start time is overwritten.
          off_delays_[index] = now;
        } else {
          outputs_ = static_cast<uint8_t>(outputs_ & ~bit);
        }
      }
    }
  }
  return outputs_;
}

// ---- Invalidation (calculation thread) --------------------------------------------------------

void tm_pc6806::invalidate() {
  if (buff() == nullptr) return;
  xq_mutex_guard order(handover_mutex_);
  // Which value signals are invalid already, read under the calculation lock alone.
  bool skip[value_count] = {};
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    for (int pci = 0; pci < value_count; ++pci) {
      const tm_pc6806_ti_reg* ti = values_[static_cast<size_t>(pci)];
      if (ti == nullptr) continue;
      const tm_sig* s = ti->sig();
      // A value without a signal is skipped like one already invalid.
      skip[pci] = s == nullptr || (s->current.status & k_invalid) != 0;
    }
  }
  const int64_t now = xq_time_ms();
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (tm_pc6806_ts_reg* ts : inputs_) {
      if (ts == nullptr) continue;
      // OR-ing keeps the other status bits, and the value stays as it was. The nonzero status
      // makes put_data accept the next reading even if it is equal.
      ts->dig().current.status |= k_invalid;
      ts->dig().current.time = now;
      push_dig_update(pack, &ts->dig());
    }
    for (int pci = 0; pci < value_count; ++pci) {
      tm_pc6806_ti_reg* ti = values_[static_cast<size_t>(pci)];
      if (ti == nullptr || skip[pci]) continue;
      ti->dig().current.status |= k_invalid;
      ti->dig().current.time = now;
      push_dig_update(pack, &ti->dig());
    }
  }
  if (!pack.digs.empty()) buff()->put_updates(pack);
}
