// The MS1218C unit and its sensor registers: configuration, the engine's parameter block, the
// hand-over of temperatures to the signal buffer and the invalidation after a lost link.
#include "devices/transducers/tm_ms1218c.h"

#include <cmath>
#include <utility>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {
const component_registration reg_unit(tm_ms1218c::element_name(),
                                      &tm_make_component<tm_ms1218c>);
const component_registration reg_sensor(tm_ms1218c_ti_reg::element_name(),
                                        &tm_make_component<tm_ms1218c_ti_reg>);

// put_values sets the whole status to this bit or to 0, whereas invalidate ORs it in and keeps the
// other bits.
constexpr uint32_t k_invalid = tm_status::_aBAD;
}  // namespace

// ---- The sensor register ----------------------------------------------------------------------

void tm_ms1218c_ti_reg::read(xq_xml_attrs& attrs) {
  tm_ref_ti::read(attrs);
  if (!is_ref_element(attrs)) return;
  inum_ = attrs.get_int("inum");
}

void tm_ms1218c_ti_reg::check(int phase, tm_buff* buff) {
  tm_ref_ti::check(phase, buff);
  if (phase != 1) return;
  tm_ms1218c* unit = require_container()->as_ms1218c();
  check_parent_type(unit, tm_ms1218c::element_name());
  // The range has to hold before add_sensor, which uses inum unchecked as an array index and a
  // shift count.
  check_par_int(inum_, 0, ms1218c::sensor_count - 1, "inum");
  unit->add_sensor(this, buff);
}

std::string tm_ms1218c_ti_reg::display_name() {
  return std::to_string(inum_) + " " + tm_ref::display_name();
}

// ---- The unit -----------------------------------------------------------------------------------

tm_ms1218c::tm_ms1218c(tm_ref* parent) : tm_block_device(parent) { params_.ok = this; }

tm_ms1218c::~tm_ms1218c() = default;

void tm_ms1218c::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  // Comes before fill_params because it sets port_log_. fill_params leaves sensor_mask alone, so
  // bits that sensors have already registered survive it.
  check_on_port(this, work_area);
  fill_params(params_);
}

int tm_ms1218c::track_ok(bool ok) {
  (void)ok;
  return 1;
}

void tm_ms1218c::kick() {
  if (buffer_stopping()) return;
  invalidate();
}

void tm_ms1218c::on_started() { reset_ok(false); }

void tm_ms1218c::on_engine_start() {
  if (buff() != nullptr) buff()->subscribe(this);
}

void tm_ms1218c::on_engine_stop() {
  // unsubscribe takes the news lock itself.
  if (buff() != nullptr) buff()->unsubscribe(this);
}

xq_buf_parser* tm_ms1218c::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  return new xqtm_ms1218c(params_, *this);
}

void tm_ms1218c::add_sensor(tm_ms1218c_ti_reg* reg, tm_buff* buff) {
  const int inum = reg->inum();
  if (sensors_[inum] != nullptr) {
    raise_error("регистр " + std::to_string(inum) + " уже используется");
  }
  sensors_[inum] = reg;
  // Bit inum stands for the sensor, the same numbering as in the record's changed and valid masks:
  // inum 3 adds 0x08.
  params_.sensor_mask |= 1u << static_cast<unsigned>(inum);
  tm_dig& dig = reg->dig();
  {
    xq_mutex_guard g(mutex_);
    // Starting out invalid lets the first valid reading through the filter in put_values, even
    // when it is 0.0 and equals this initial value.
    dig.current = muDS{0.0, k_invalid, 0, 0};
  }
  dig.sig = reg->sig();
  // With var_ok "T" and inum 3 the identifier is "_T_3".
  dig.ident = "_" + var_ok() + "_" + std::to_string(inum);
  if (buff != nullptr) buff->add_dig_item(&dig);
}

// Copying under the lock keeps value, time and status from one and the same update.
muDS tm_ms1218c::dig_value(const tm_dig& dig) {
  xq_mutex_guard g(mutex_);
  return dig.current;
}

void tm_ms1218c::put_values(xqtm_ms1218c_record& record) {
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    // Handled bits are cleared, so the loop ends early once none is left: changed 0x05 visits
    // sensors 0 and 2 and stops before 3.
    for (unsigned i = 0; record.changed != 0 && i < static_cast<unsigned>(ms1218c::sensor_count);
         ++i) {
      const uint32_t bit = 1u << i;
      if ((record.changed & bit) == 0) continue;
      // Cleared before the tests below, so a reading without a register or one that is filtered
      // out counts as consumed too.
      record.changed &= ~bit;
      tm_ms1218c_ti_reg* reg = sensors_[i];
      if (reg == nullptr) continue;
      tm_dig& dig = reg->dig();
      const double v = record.values[i];
      const uint32_t status = (record.valid & bit) != 0 ? 0u : k_invalid;
      // A valid reading like the one the record holds is dropped; a change of validity is
      // always handed over.
      if (dig.current.status == 0 && status == 0) {
        if (v == dig.current.value) continue;
        const double band = reg->dead_band();
        // The comparison is strict and runs against the last value handed over, not the last one
        // read, so slow drift adds up. With a band of 0.5 and a record of 20.0, a reading of 20.3
        // is dropped and a following 20.6 passes; a difference of exactly 0.5 passes as well.
        if (band != 0.0 && band > std::fabs(dig.current.value - v)) continue;
      }
      dig.current.value = v;
      dig.current.time = record.time;
      dig.current.status = status;
      push_dig_update(pack, &dig);
    }
  }
  // Filtering can leave the pack empty, and then the buffer is not called.
  if (buff() != nullptr && !pack.digs.empty()) buff()->put_updates(pack);
}

// Works in three steps: note which signals need the change, mark their records under mutex_, then
// hand the updates over with that lock released. handover_mutex_ spans them all, so put_values
// cannot slip a reading in between.
void tm_ms1218c::invalidate() {
  if (buff() == nullptr) return;
  xq_mutex_guard order(handover_mutex_);
  // Which signals are invalid already, read under the calculation lock alone.
  bool skip[ms1218c::sensor_count] = {};
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    for (int i = 0; i < ms1218c::sensor_count; ++i) {
      const tm_sig* s = sensors_[i] != nullptr ? sensors_[i]->sig() : nullptr;
      // Slots without a register or signal are skipped as well, which is why the second loop can
      // use sensors_[i] without a null test.
      skip[i] = s == nullptr || (s->current.status & k_invalid) != 0;
    }
  }
  const int64_t now = xq_time_ms();
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (int i = 0; i < ms1218c::sensor_count; ++i) {
      if (skip[i]) continue;
      tm_dig& dig = sensors_[i]->dig();
      // The value stays as it was. The set bit also makes the next valid reading pass the filter
      // in put_values, even an equal one, and that is how the signal becomes valid again after the
      // link returns.
      dig.current.status |= k_invalid;
      dig.current.time = now;
      push_dig_update(pack, &dig);
    }
  }
  if (!pack.digs.empty()) buff()->put_updates(pack);
}
