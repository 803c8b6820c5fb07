#include "iec60870/tm_asdu_in.h"

#include <cmath>

#include "core/tm_registry.h"
#include "iec60870/tm_iec_in.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const component_registration reg_asdu_in("asduIn", &tm_make_component<tm_asdu_in>);
const component_registration reg_obj_in("objIn", &tm_make_component<tm_reg_in>);
const component_registration reg_cmd_send("cmdSend", &tm_make_component<tm_tu_out>);

// The general interrogation period as the engine takes it, from minutes as configured: a
// positive value in whole seconds (rounded to the nearest second, so that a decimal fraction of
// a minute such as 0.7 does not lose a second to binary rounding), 0 as it is, a negative value
// rounded down, so that a negative fraction keeps its meaning "not periodic". Values far outside
// the allowed range come back as 1441 minutes' worth or -3, which the range check refuses; a
// value that is not a number counts as -3 too.
int64_t gi_seconds(double minutes) {
  if (std::isnan(minutes)) return -3;
  if (minutes > 0.0) {
    if (minutes > 1441.0) return 1441 * 60;
    return static_cast<int64_t>(std::llround(minutes * 60.0));
  }
  if (minutes < -3.0) return -3;
  return static_cast<int64_t>(std::floor(minutes));
}

// The ASDU element that contains a record element, or null (folders are transparent).
tm_asdu_in* asdu_of(tm_ref* container) { return container->as_asdu_in(); }
}  // namespace

// ---- asduIn ------------------------------------------------------------------------------------

tm_asdu_in::tm_asdu_in(tm_ref* parent) : tm_asdu(parent) {
  gi_period = 0;
  ci_period = -2;
}

void tm_asdu_in::read(xq_xml_attrs& attrs) {
  tm_asdu::read(attrs);
  if (!is_ref_element(attrs)) return;
  t100_read_ = attrs.get_double("in_t100");
  t101_read_ = attrs.get_int_def("in_t101", -2);
  itm_read_ = attrs.get_int("in_itm");
  per0_read_ = attrs.get_int("per0");
  in70_read_ = attrs.get_int("in_70");
}

void tm_asdu_in::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    check_common();
    tm_iec_params* params = station_params();
    if (params->in_asdus.count(asdu_addr()) != 0)
      raise_error("Уже есть ASDU с адресом " + std::to_string(asdu_addr()));
    const int64_t gi = gi_seconds(t100_read_);
    // The range holds for the minutes as configured (1440.5 lies outside it).
    const double minutes = t100_read_;
    const bool outside = std::isnan(minutes) || minutes > 1440.0 || minutes < -2.0;
    check_par_int(outside ? 1441 : 0, -2, 1440, "in_t100");
    check_par_int(t101_read_, -2, 1440, "in_t101");
    check_par_int(in70_read_, 0, 1, "in_70");
    check_par_int(itm_read_, 0, 3, "in_itm");
    gi_period = gi;
    ci_period = t101_read_;
    wait_init = static_cast<uint8_t>(in70_read_);
    ignore_time = static_cast<uint8_t>(itm_read_);
    alignment = static_cast<uint8_t>(per0_read_ >= 0 && per0_read_ <= 2 ? per0_read_ : 0);
    // The table entry carries the settings; the engine's own fields start empty.
    xqtm_ASDU_par::in_asdu entry;
    entry.gi_period = gi_period;
    entry.ci_period = ci_period;
    entry.ignore_time = ignore_time;
    entry.alignment = alignment;
    entry.wait_init = wait_init;
    params->in_asdus[asdu_addr()] = entry;
    i_asdu_in_set* set = require_parent()->as_asdu_in_set();
    raise_wrong_parent(set, "set ASDU");
    set->add_asdu(asdu_addr(), this);
    check_par_int(per0_read_, 0, 2, "per0");
    return;
  }
  if (phase == 2) {
    i_asdu_in_set* set = parent() != nullptr ? parent()->as_asdu_in_set() : nullptr;
    if (set == nullptr) return;
    register_records(buff, set->name_prefix());
  }
}

void tm_asdu_in::register_object_addr(int object_addr) {
  const tm_iec_params* params = station_params();
  if (params != nullptr && params->dis == nullptr)
    check_par_int(object_addr, 1, iec_max_object_addr(*params), "addr");
  if (holds(object_addr))
    raise_error("Уже есть объект информации с адресом " + std::to_string(object_addr));
}

// ---- objIn --------------------------------------------------------------------------------------

tm_reg_in::tm_reg_in(tm_ref* parent) : tm_reg(parent) {}

void tm_reg_in::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  if (std::string(type_name()) == "objIn") check_par_int(tpi(), 1, 7, "tpi");
  tm_ref* container = require_container();
  check_par_set(sig_name(), "sig");
  tm_sig* sig = check_sig_own(buff, sig_name(), "sig");
  tm_asdu_in* asdu = asdu_of(container);
  check_parent_type(asdu, "asduIn");
  asdu->register_object_addr(addr());
  tm_aperture& record = asdu->objects()[addr()];
  // Inputs pass every received change: no dead band.
  aperture_init(record, tpi(), sig, 0.0);
  record.flags = 0;
  record.mode = 0;
}

// ---- cmdSend ------------------------------------------------------------------------------------

tm_tu_out::tm_tu_out(tm_ref* parent) : tm_tu(parent) {}

void tm_tu_out::read(xq_xml_attrs& attrs) {
  tm_tu::read(attrs);
  if (!is_ref_element(attrs)) return;
  retsig_ = attrs.get_str("retsig");
  tutp_read_ = attrs.get_int("tutp");
  tutp_ = static_cast<uint8_t>(tutp_read_);
}

void tm_tu_out::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(tpc(), 1, 6, "tpc");
  tm_ref* container = require_container();
  check_par_set(sig_name(), "sig");
  tm_sig* sig = check_sig(buff, sig_name(), "sig");
  tm_asdu_in* asdu = asdu_of(container);
  check_parent_type(asdu, "asduIn");
  check_par_int(tutp_read_, 0, 4, "tutp");
  asdu->register_object_addr(addr());
  tm_aperture& record = asdu->commands()[addr()];
  aperture_init(record, tpc(), sig, 0.0);
  record.flags = command_flags();
  record.mode = tutp_;
  asdu->add_command_addr(addr());
  if (retsig_.empty()) return;
  tm_sig* ret = check_sig(buff, retsig_, "retsig");
  tm_ref* above = asdu->parent();
  tm_iec_in* set = above != nullptr ? above->as_iec_in() : nullptr;
  check_parent_type(set, "iecIn");
  set->add_return_pair(sig, ret);
}
