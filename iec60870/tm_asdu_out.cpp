#include "iec60870/tm_asdu_out.h"

#include "core/tm_registry.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
component_registration reg_asdu_out("asduOut", &tm_make_component<tm_asdu_out>);
component_registration reg_obj_out("objOut", &tm_make_component<tm_reg_out>);
component_registration reg_cmd_recv("cmdRecv", &tm_make_component<tm_tu_in>);

// The output data set above an ASDU element, or null.
i_asdu_out_set* set_of(tm_asdu_out* asdu) {
  tm_ref* p = asdu->parent();
  return p != nullptr ? p->as_asdu_out_set() : nullptr;
}
}  // namespace

// ---- asduOut ------------------------------------------------------------------------------------

tm_asdu_out::tm_asdu_out(tm_ref* parent) : tm_asdu(parent) {
  period = 0;
  identity = identity_key();
}

void tm_asdu_out::read(xq_xml_attrs& attrs) {
  tm_asdu::read(attrs);
  if (!is_ref_element(attrs)) return;
  cycl_read_ = attrs.get_int("cycl");
  sq_read_ = attrs.get_int("sq");
  spor_read_ = attrs.get_int("spor");
  wsend_read_ = attrs.get_int("wsend");
  cyclt_read_ = attrs.get_int("cyclt");
  period = cycl_read_;
  sq_ = static_cast<uint8_t>(sq_read_);
  spor_ = static_cast<uint8_t>(spor_read_);
  wsend_ = static_cast<uint8_t>(wsend_read_);
  cyclt_ = static_cast<uint8_t>(cyclt_read_);
}

void tm_asdu_out::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    check_common();
    // The engine's descriptor of this ASDU; the engine's own fields start at zero.
    xqtm_ASDU_par::out_asdu entry;
    entry.period = cycl_read_;
    entry.identity = identity_key();
    entry.last_request = 0;
    station_params()->out_asdus[asdu_addr()].asdus.push_back(entry);
    check_par_int(sq_read_, 0, 1, "sq");
    check_par_int(spor_read_, 0, 2, "spor");
    check_par_int(cycl_read_, -1, 7200, "cycl");
    check_par_int(cyclt_read_, 0, 1, "cyclt");
    check_par_int(wsend_read_, 0, 2, "wsend");
    i_asdu_out_set* set = set_of(this);
    check_parent_type(set, "iecOut");
    set->add_asdu(asdu_addr(), this);
    return;
  }
  if (phase == 2) {
    i_asdu_out_set* set = set_of(this);
    if (set == nullptr) return;
    register_records(buff, set->name_prefix());
  }
}

// ---- objOut -------------------------------------------------------------------------------------

tm_reg_out::tm_reg_out(tm_ref* parent) : tm_reg(parent) {}

void tm_reg_out::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(tpi(), 1, 7, "tpi");
  tm_ref* container = require_container();
  check_par_set(sig_name(), "sig");
  tm_sig* sig = check_sig(buff, sig_name(), "sig");
  tm_asdu_out* asdu = container->as_asdu_out();
  check_parent_type(asdu, "asduOut");
  i_asdu_out_set* set = set_of(asdu);
  check_parent_type(set, "iecOut");
  set->add_object(asdu->asdu_addr(), addr());
  tm_aperture& record = asdu->objects()[addr()];
  aperture_init(record, tpi(), sig, mbf());
  record.flags = 0;
  record.mode = 0;
}

// ---- cmdRecv ------------------------------------------------------------------------------------

tm_tu_in::tm_tu_in(tm_ref* parent) : tm_tu(parent) {}

void tm_tu_in::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(tpc(), 1, 6, "tpc");
  tm_ref* container = require_container();
  check_par_set(sig_name(), "sig");
  tm_sig* sig = check_sig_own(buff, sig_name(), "sig");
  sig->current.status &= ~tm_status::_aIV;
  tm_asdu_out* asdu = container->as_asdu_out();
  check_parent_type(asdu, "asduOut");
  i_asdu_out_set* set = set_of(asdu);
  check_parent_type(set, "iecOut");
  set->add_object(asdu->asdu_addr(), addr());
  tm_aperture& record = asdu->commands()[addr()];
  aperture_init(record, tpc(), sig, 0.0);
  record.flags = command_flags();
  record.mode = 0;
}
