// The ASCII measurement device "devWxx": configuration, the value with its dead band, the kick.
#include "devices/dcon/tm_ascii_w.h"

#include <cmath>
#include <memory>

#include "channels/tm_port.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/common/tm_port_warnings.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const component_registration reg_device(tm_ascii_W::element_name(),
                                        &tm_make_component<tm_ascii_W>);
const protocol_name_registration module_wxx("Wxx");

// The port's areas must hold the request and any answer worth reading.
constexpr int32_t k_area_size = 100;
}  // namespace

tm_ascii_W::tm_ascii_W(tm_ref* parent) : tm_ref_ok(parent) { params_.link = this; }

void tm_ascii_W::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  // For an element that fails this test the fields keep their defaults; kp_, for one, stays 0,
  // which is outside the 1..255 that check accepts.
  if (!is_ref_element(attrs)) return;
  kp_ = attrs.get_int("kp");
  mbtin_ = attrs.get_int("mbtin");
  log_rr_ = attrs.get_int("log_rr");
  sig_name_ = attrs.get_str("sig");
  // Dropping the sign keeps the comparison in on_value meaningful: a negative band would let every
  // changed reading through.
  iif_ = std::fabs(attrs.get_double("iif"));
}

void tm_ascii_W::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  check_par_int(log_rr_, 0, 1, "log_rr");
  check_par_int(mbtin_, 0, 2000, "mbtin");
  tm_port* port = require_parent()->as_port();
  // Stands before the first dereference of port; keep any new use of port below it.
  check_parent_type(port, tm_port::element_name());
  warn_address_size_ignored(*this, port->address_size(), buff);
  check_par_int(kp_, 1, 255, "kp");
  port->attach(this, true, kp_, this, false);
  port->need_work_buffers(k_area_size, k_area_size);
  params_.kp = kp_;
  params_.link = this;
  params_.log = port->log();
  params_.log_rr = log_rr_;
  params_.mbtin = mbtin_;
  tm_sig* sig = check_sig_own(buff, sig_name_, "sig");

  // The record is filled in completely before mutex_ is taken, so the lock covers only its
  // placement in the map.
  std::unique_ptr<channel_record> rec(new channel_record());
  rec->dead_band = iif_;
  // "_" + var_ok alone is the identifier of the validity's own state object, registered
  // before; the channel number makes this one distinct.
  rec->state.ident = "_" + var_ok() + "_0";
  rec->state.sig = sig;
  // The non-zero status makes on_value send the first reading even if it is 0.0, equal to this
  // starting value.
  rec->state.current = muDS{0.0, tm_status::_aBAD, 0, 0};
  // Moving the pointer into the map leaves the record at the same address, so r stays usable once
  // rec is empty.
  channel_record& r = *rec;
  {
    xq_mutex_guard g(mutex_);
    values_.clear();
    values_[0] = std::move(rec);
  }
  if (buff != nullptr) buff->add_dig_item(&r.state);
}

int tm_ascii_W::track_ok(bool ok) {
  (void)ok;
  return 1;
}

tm_ascii_W::channel_record* tm_ascii_W::first() {
  if (values_.empty()) return nullptr;
  // The downcast relies on check storing nothing but channel_record objects in values_.
  return static_cast<channel_record*>(values_.begin()->second.get());
}

void tm_ascii_W::pack_state(tm_upd_pack& pack) {
  channel_record* rec = first();
  if (rec != nullptr) push_dig_update(pack, &rec->state);
}

void tm_ascii_W::kick() {
  if (buffer_stopping()) return;
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    channel_record* rec = first();
    if (rec == nullptr) return;
    // The value is left alone, so the update carries the last sent value marked invalid.
    rec->state.current.status = tm_status::_aBAD;
    rec->state.current.time = xq_time_ms();
    pack_state(pack);
  }
  if (buff() != nullptr) buff()->put_updates(pack);
}

void tm_ascii_W::on_value() {
  xq_mutex_guard order(handover_mutex_);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    channel_record* rec = first();
    if (rec == nullptr) return;
    const double reading = rec->reading;
    muDS& state = rec->state.current;
    bool send = state.status != 0;
    // The comparison is with the last sent value, not the previous reading, so slow drift still
    // gets through. With a band of 0.5 and 10.0 sent, 10.2 and 10.4 are dropped and 10.6 is sent.
    if (!send && reading != state.value) {
      send = rec->dead_band == 0.0 || std::fabs(reading - state.value) >= rec->dead_band;
    }
    if (!send) return;
    // Must precede pack_state, which packs the record as it stands.
    state = muDS{reading, 0, 0, xq_time_ms()};
    pack_state(pack);
  }
  if (buff() != nullptr) buff()->put_updates(pack);
}

xq_buf_parser* tm_ascii_W::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  return new xqtm_ascii(params_, *this);
}

muDS tm_ascii_W::state_value() {
  xq_mutex_guard g(mutex_);
  channel_record* rec = first();
  return rec != nullptr ? rec->state.current : muDS{};
}

// Takes no lock, relying on the map staying unchanged after check. The record behind the pointer
// still changes on other threads; state_value gives a consistent copy.
const tm_dig* tm_ascii_W::state_object() const {
  if (values_.empty()) return nullptr;
  return &static_cast<const channel_record*>(values_.begin()->second.get())->state;
}
