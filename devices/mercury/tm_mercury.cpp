// The Mercury meter and its value elements: configuration, the engine's parameter block, the
// hand-over of decoded values to the signal buffer and the invalidation after a lost link.
#include "devices/mercury/tm_mercury.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"

using namespace xqKIT;

namespace {
// Registration happens in the constructors of these namespace-scope objects, so each element name
// is tied to its factory during static initialisation, without a call from elsewhere in the code.
const component_registration reg_meter(tm_mercury::element_name(),
                                       &tm_make_component<tm_mercury>);
const component_registration reg_ti(tm_mercury_ti_reg::element_name(),
                                    &tm_make_component<tm_mercury_ti_reg>);
const component_registration reg_prof(tm_mercury_prof::element_name(),
                                      &tm_make_component<tm_mercury_prof>);
const component_registration reg_en(tm_mercury_en::element_name(),
                                    &tm_make_component<tm_mercury_en>);
const protocol_name_registration module_mercury("mercury");

// Bytes of each work area of the port: the longest frame is 19 bytes.
constexpr int32_t k_work_area = 128;
// Serves both as the starting status of a value and as the bit mask that marks and tests lost
// ones.
constexpr uint32_t k_invalid = tm_status::_aBAD;
constexpr int64_t k_ns_per_hour = 3600000000000LL;
// The flag a load-profile signal carries.
constexpr uint32_t k_profile_flag = 0x8;

// The Mercury meter above a value element (folders are transparent); "refCheckParentTp" when
// there is none.
tm_mercury* container_meter(tm_ref& element) {
  tm_mercury* meter = element.require_container()->as_mercury();
  element.check_parent_type(meter, tm_mercury::element_name());
  return meter;
}

// A value is worth handing over only when it is a number: a signal never carries an infinity.
bool usable(const xqtm_mercury_record& record, int place) {
  // Freshness is tested first, so the number at a place is looked at only when this record filled
  // it.
  return record.is_fresh(place) && std::isfinite(record.values[place]);
}
}  // namespace

// ---- Value elements ---------------------------------------------------------------------------

void tm_mercury_ti_reg::read(xq_xml_attrs& attrs) {
  tm_ref_ti::read(attrs);
  if (!is_ref_element(attrs)) return;
  meri_ = attrs.get_int("meri");
}

void tm_mercury_ti_reg::check(int phase, tm_buff* buff) {
  tm_ref_ti::check(phase, buff);
  if (phase != 1) return;
  tm_mercury* meter = container_meter(*this);
  // The range check must precede add_ti, which uses meri as an array index without testing it
  // again.
  check_par_int(meri_, 0, mercury::value_count - 1, "meri");
  meter->add_ti(this, buff);
}

std::string tm_mercury_ti_reg::display_name() { return " " + tm_ref::display_name(); }

void tm_mercury_mem::read(xq_xml_attrs& attrs) {
  tm_ref_ti0::read(attrs);
  if (!is_ref_element(attrs)) return;
  mercan_ = attrs.get_int("mercan");
  // Only the channel is known at this level; an energy element packs its key again once kind and
  // tariff are read.
  pack(mercan_, 0, 0);
}

std::string tm_mercury_mem::display_name() { return " " + tm_ref::display_name(); }

// Returns null in every phase but 1, which tells the derived check to stop; registration with the
// meter therefore happens once per phase 1 pass.
tm_mercury* tm_mercury_mem::check_meter(int phase, tm_buff* buff) {
  tm_ref_ti0::check(phase, buff);
  if (phase != 1) return nullptr;
  tm_mercury* meter = container_meter(*this);
  // Stored modulo 4, a channel outside 0..3 would silently read another channel.
  check_par_int(mercan_, 0, mercury::channel_count - 1, "mercan");
  return meter;
}

void tm_mercury_mem::pack(int channel, int kind, int tariff) {
  // Layout: channel in bits 7-6, kind in bits 5-4, tariff in bits 3-1, bit 0 clear. Channel 2,
  // kind 1, tariff 3 gives 128 + 16 + 6 = 150. put_energy builds the same layout by hand, so both
  // must change together.
  key_ = static_cast<uint8_t>((channel & 0x3) << 6 | (kind & 0x3) << 4 | (tariff & 0x7) << 1);
}

void tm_mercury_prof::check(int phase, tm_buff* buff) {
  tm_mercury* meter = check_meter(phase, buff);
  if (meter == nullptr) return;
  sig()->set_flag(true, k_profile_flag);
  meter->add_prof(this, buff);
}

void tm_mercury_en::read(xq_xml_attrs& attrs) {
  tm_mercury_mem::read(attrs);
  if (!is_ref_element(attrs)) return;
  mertar_ = attrs.get_int("mertar");
  mermas_ = attrs.get_int("mermas");
  pack(mercan_, mermas_, mertar_);
}

void tm_mercury_en::check(int phase, tm_buff* buff) {
  tm_mercury* meter = check_meter(phase, buff);
  if (meter == nullptr) return;
  // Stored modulo 4 and 8: a kind or tariff out of range would silently read another one.
  check_par_int(mermas_, 0, mercury::energy_kind_count - 1, "mermas");
  // The upper limit depends on the kind, which is why mermas is checked first: kinds 0 and 1
  // accept tariff 5, higher kinds stop at 4.
  check_par_int(mertar_, 0, mermas_ <= 1 ? 5 : 4, "mertar");
  meter->add_en(this, buff);
}

// ---- The meter --------------------------------------------------------------------------------

tm_mercury::tm_mercury(tm_ref* parent) : tm_ref_ok(parent) {
  // 0xFF means "no element registered here"; add_ti and add_prof rely on it to detect duplicates.
  std::memset(params_.meri_place, 0xFF, sizeof params_.meri_place);
  std::memset(params_.channel_place, 0xFF, sizeof params_.channel_place);
  params_.ok = this;
}

tm_mercury::~tm_mercury() = default;

void tm_mercury::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  kp_ = attrs.get_int("kp");
  mbtin_ = attrs.get_int("mbtin");
  log_dp_ = attrs.get_int("log_dp");
  merpwdl_ = attrs.get_int("merpwdl");
  merprof_ = attrs.get_int("merprof");
  merdt_ = attrs.get_int("merdt");
  merdtp_ = attrs.get_int("merdtp");
  // The password goes straight into its six bytes; its text is kept nowhere else.
  std::memset(params_.password, 0, sizeof params_.password);
  const std::string password = attrs.get_str("merpwd");
  // With merpwdf 0 the characters themselves are the password: longer text is cut to the array,
  // shorter text keeps the zero bytes set above, so "1234" leaves two zeros at the end. Any other
  // merpwdf has the text parsed as a number.
  if (attrs.get_int("merpwdf") == 0) {
    std::memcpy(params_.password, password.data(),
                password.size() < sizeof params_.password ? password.size()
                                                          : sizeof params_.password);
  } else {
    mercury_password_from_number(xq_strtoull(password), params_.password);
  }
}

void tm_mercury::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  // The value elements register during phase 1, so only now is an empty profile list conclusive.
  // Zeroing the depth earlier would be undone by the phase 1 assignment below.
  if (phase == 2) {
    if (prof_.empty()) params_.profile_depth = 0;
    return;
  }
  if (phase != 1) return;
  // The limits are checked before the values are copied, so the narrowing casts below lose
  // nothing; the largest merprof, 4080, fits in 16 bits.
  check_par_int(log_dp_, 0, 3, "log_dp");
  check_par_int(mbtin_, 0, 2000, "mbtin");
  check_par_int(merpwdl_, 1, 2, "merpwdl");
  check_par_int(merprof_, 48, 4080, "merprof");
  check_par_int(merdt_, 0, 2, "merdt");
  check_par_int(merdtp_, 1, 98, "merdtp");
  params_.dump_level = log_dp_;
  params_.timeout_ms = mbtin_;
  params_.access_level = static_cast<uint8_t>(merpwdl_);
  params_.profile_depth = static_cast<uint16_t>(merprof_);
  params_.clock_mode = static_cast<uint8_t>(merdt_);
  // Hours become nanoseconds in 64-bit arithmetic: the maximum of 98 hours is 352800000000000, far
  // beyond 32 bits.
  params_.clock_period_ns = static_cast<int64_t>(merdtp_) * k_ns_per_hour;
  params_.last_profile_ms = 0;
  tm_ref* parent = require_parent();
  tm_port* port = parent->as_port();
  check_parent_type(port, tm_port::element_name());
  check_par_int(kp_, 0, 253, "kp");
  params_.address = kp_;
  port->attach(this, true, kp_, this, false);
  port->need_work_buffers(k_work_area, k_work_area);
  port_log_ = port->log();
  params_.log = port_log_;
  params_.ok = this;
}

// Success and failure both yield 1; the argument has no influence.
int tm_mercury::track_ok(bool ok) {
  (void)ok;
  return 1;
}

// Only the instantaneous values are invalidated; profile and energy values keep their last state.
// Nothing is done while the buffer is stopping.
void tm_mercury::kick() {
  if (buffer_stopping()) return;
  invalidate_ti();
}

// A value starts as invalid, so the first usable reading passes put_instant whatever its size,
// even 0.0. Without a buffer the item is prepared but not added anywhere.
void tm_mercury::register_dig(tm_dig& dig, tm_sig* sig, const std::string& name, tm_buff* buff) {
  {
    xq_mutex_guard g(mutex_);
    dig.current = muDS{0.0, k_invalid, 0, 0};
  }
  dig.sig = sig;
  dig.ident = "_" + var_ok() + "_" + name;
  if (buff != nullptr) buff->add_dig_item(&dig);
}

void tm_mercury::add_ti(tm_mercury_ti_reg* ti, tm_buff* buff) {
  const int meri = ti->meri();
  if (params_.meri_place[meri] != 0xFF) {
    raise_error(ti->display_name() + " " + std::to_string(meri) + " уже используется");
  }
  const mercury_request_row* row = mercury_meri_request(meri);
  // Requests are indexed by bwri, so values whose rows carry the same bwri occupy one slot. A
  // value without a row leaves the table as it is.
  if (row != nullptr) params_.requests[row->bwri] = *row;
  // The place is the index the element is about to get, so it must be taken before push_back: the
  // third element gets place 2. put_instant reads record values by that index, hence the order of
  // ti_ must not change afterwards.
  params_.meri_place[meri] = static_cast<uint8_t>(ti_.size());
  ti_.push_back(ti);
  register_dig(ti->dig(), ti->sig(), mercury_value_names[meri], buff);
}

void tm_mercury::add_prof(tm_mercury_prof* prof, tm_buff* buff) {
  const int channel = prof->channel();
  if (params_.channel_place[channel] != 0xFF) {
    raise_error(prof->display_name() + " " + std::to_string(channel) + " уже используется");
  }
  params_.channel_place[channel] = static_cast<uint8_t>(prof_.size());
  prof_.push_back(prof);
  register_dig(prof->dig(), prof->sig(), mercury_channel_names[channel], buff);
}

void tm_mercury::add_en(tm_mercury_en* en, tm_buff* buff) {
  if (en_.count(en->key()) != 0) {
    raise_error(en->display_name() + " (канал " + std::to_string(en->channel()) + ", тариф " +
                std::to_string(en->tariff()) + ") уже используется");
  }
  en_[en->key()] = en;
  // The request code leaves the channel out and differs from the element key: kind 1, tariff 2
  // gives 64 + 16 = 80. Elements that differ only in channel yield the same code, and the count is
  // taken from the container, not incremented.
  const uint8_t energy = static_cast<uint8_t>(en->kind() << 6 | en->tariff() << 3);
  params_.energies.insert(energy);
  params_.energy_count = static_cast<int32_t>(params_.energies.size());
  register_dig(en->dig(),
               en->sig(),
               std::string(mercury_channel_names[en->channel()]) + "_" +
                   std::to_string(en->tariff()) + "_" + std::to_string(en->kind()),
               buff);
}

xq_buf_parser* tm_mercury::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  // The meter keeps no pointer to the new parser, so releasing it falls to the caller.
  return new xqtm_mercury(params_, *this);
}

muDS tm_mercury::dig_value(const tm_dig& dig) {
  // The copy is made under the lock so that value, status and time belong to the same update.
  xq_mutex_guard g(mutex_);
  return dig.current;
}

void tm_mercury::put_instant(const xqtm_mercury_record& record) {
  // Held until put_updates returns, so packs reach the buffer in the order the values changed. The
  // inner mutex_ is released before that call, and is always taken after this one.
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (size_t i = 0; i < ti_.size(); ++i) {
      const int place = static_cast<int>(i);
      // A place without a value from this pass is not a value: nothing is handed over for it.
      if (!usable(record, place)) continue;
      const double v = record.values[place];
      tm_dig& dig = ti_[i]->dig();
      // The first value after an invalid state goes out unconditionally and clears the status; the
      // equality and dead band tests apply only to a valid predecessor.
      if (dig.current.status != 0) {
        dig.current.status = 0;
      } else {
        if (v == dig.current.value) continue;
        const double band = ti_[i]->dead_band();
        // The comparison is strict and uses the last value handed over: with band 0.5 and 230.0
        // stored, 230.4 is dropped and 230.5 passes. A dropped value does not replace the stored
        // one, so slow drift still gets through.
        if (band != 0.0 && band > std::fabs(dig.current.value - v)) continue;
      }
      dig.current.value = v;
      dig.current.time = record.time;
      push_dig_update(pack, &dig);
    }
  }
  if (buff() != nullptr && !pack.digs.empty()) buff()->put_updates(pack);
}

void tm_mercury::put_profile(const xqtm_mercury_record& record) {
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (size_t i = 0; i < prof_.size(); ++i) {
      const int place = static_cast<int>(i);
      if (!usable(record, place)) continue;
      tm_dig& dig = prof_[i]->dig();
      // Unlike put_instant, there is no dead band or equality test, so a repeated value goes out
      // again with its new time. A nonzero status becomes st_forced, while zero stays zero.
      if (dig.current.status != 0) dig.current.status = st_forced;
      dig.current.value = record.values[place];
      dig.current.time = record.time;
      push_dig_update(pack, &dig);
    }
  }
  if (buff() != nullptr && !pack.digs.empty()) buff()->put_updates(pack);
}

void tm_mercury::put_energy(const xqtm_mercury_record& record) {
  // The channel bits stay clear here and are added in the loop: kind 1, tariff 3 gives 22, and
  // channel 2 makes it 150, matching the element's key.
  const uint8_t key = static_cast<uint8_t>((record.kind & 0x3) << 4 | (record.tariff & 0x7) << 1);
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (int i = 0; i < mercury::channel_count; ++i) {
      const auto it = en_.find(static_cast<uint8_t>(key | i << 6));
      // Values in an energy record are indexed by channel, not by registration place; channels
      // without a configured element are passed over.
      if (it == en_.end() || !usable(record, i)) continue;
      tm_dig& dig = it->second->dig();
      if (dig.current.status != 0) dig.current.status = st_forced;
      dig.current.value = record.values[i];
      dig.current.time = record.time;
      push_dig_update(pack, &dig);
    }
  }
  if (buff() != nullptr && !pack.digs.empty()) buff()->put_updates(pack);
}

int64_t tm_mercury::archive_stamp() {
  // The stamp is an atomic of the buffer: reading it needs no lock of its own.
  return buff() != nullptr ? buff()->archive_clean_stamp.load() : 0;
}

void tm_mercury::invalidate_ti() {
  if (buff() == nullptr || ti_.empty()) return;
  // Keeps new readings from slipping in between the status check and the marking. The calculation
  // lock is released before mutex_ is taken, so the two are never held together here.
  xq_mutex_guard order(handover_mutex_);
  // Which signals are invalid already, read under the calculation lock alone.
  std::vector<bool> skip(ti_.size(), false);
  {
    tm_lock_guard g(buff()->calc_mutex(), tm_lock::calc);
    for (size_t i = 0; i < ti_.size(); ++i) {
      const tm_sig* s = ti_[i]->sig();
      skip[i] = s == nullptr || (s->current.status & k_invalid) != 0;
    }
  }
  const int64_t now = xq_time_ms();
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    for (size_t i = 0; i < ti_.size(); ++i) {
      if (skip[i]) continue;
      tm_dig& dig = ti_[i]->dig();
      // The last value and the other status bits survive. The nonzero status makes put_instant
      // accept the next usable reading even if it equals the old one.
      dig.current.status |= k_invalid;
      dig.current.time = now;
      push_dig_update(pack, &dig);
    }
  }
  if (!pack.digs.empty()) buff()->put_updates(pack);
}
