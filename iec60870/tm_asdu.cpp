#include "iec60870/tm_asdu.h"

#include <cmath>

#include "core/tm_registry.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const char k_not_a_station[] = "Родитель не принимает ASDU";
}  // namespace

int iec_max_object_addr(const tm_iec_params& params) {
  switch (params.ioa_len) {
    case 1: return 255;
    case 2: return 65535;
    default: return 16777215;
  }
}

// ---- tm_asdu -------------------------------------------------------------------------------------

tm_asdu::tm_asdu(tm_ref* parent) : tm_ref(parent) {}

void tm_asdu::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  addr_read_ = attrs.get_int("asdu_addr");
}

std::string tm_asdu::display_name() {
  return std::to_string(asdu_addr_ != 0 ? asdu_addr_ : addr_read_) + " " + tm_ref::display_name();
}

tm_iec_params* iec_data_set_station(tm_ref& set, tm_ref* station, i_protocol_iec*& protocol) {
  tm_iec_params* params = station != nullptr ? station->as_iec_params() : nullptr;
  if (params == nullptr) set.raise_error_text(k_not_a_station);
  protocol = station->as_protocol_iec();
  set.raise_wrong_parent(protocol, component_display_name("iec101") + ", " +
                                       component_display_name("iec104"));
  return params;
}

void tm_asdu::check_common() {
  tm_ref* set = require_parent();
  tm_ref* station = set->require_parent();
  params_ = station->as_iec_params();
  if (params_ == nullptr) raise_error_text(k_not_a_station);
  check_par_int(addr_read_, 1, params_->asdu_len == 1 ? 255 : 65535, "asdu_addr");
  asdu_addr_ = static_cast<uint16_t>(addr_read_);
}

void tm_asdu::register_records(tm_buff* buff, const std::string& prefix) {
  const std::string head = prefix + std::to_string(asdu_addr_) + "_";
  for (auto& kv : objects_) {
    tm_aperture& r = kv.second;
    r.ident = head + std::to_string(kv.first);
    r.current = muDS();
    r.current.status = tm_status::_aIV;
    buff->add_dig_item(&r);
  }
  for (auto& kv : commands_) {
    tm_aperture& r = kv.second;
    r.ident = head + std::to_string(kv.first);
    r.current.status = 0;
    buff->add_dig_item(&r);
  }
}

bool tm_asdu::holds(int object_addr) const {
  return objects_.count(object_addr) != 0 || commands_.count(object_addr) != 0;
}

// ---- tm_reg ---------------------------------------------------------------------------------------

tm_reg::tm_reg(tm_ref* parent) : tm_ref(parent) {}

void tm_reg::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  tpi_ = attrs.get_int("tpi");
  addr_ = attrs.get_int("addr");
  sig_ = attrs.get_str("sig");
  const double band = attrs.get_double("mbf");
  // A band that is not a number counts as none; its sign never matters, "apperc" gives it.
  mbf_ = std::isfinite(band) ? std::fabs(band) : 0.0;
  if (attrs.get_int("apperc") == 1) mbf_ = -mbf_;
}

std::string tm_reg::display_name() { return std::to_string(addr_) + " " + tm_ref::display_name(); }

// ---- tm_tu ----------------------------------------------------------------------------------------

tm_tu::tm_tu(tm_ref* parent) : tm_ref(parent) {}

void tm_tu::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  tpc_ = attrs.get_int("tpc");
  addr_ = attrs.get_int("addr");
  sig_ = attrs.get_str("sig");
  uint32_t f = flags() & ~static_cast<uint32_t>(k_iec_cmd_se | k_iec_cmd_tudt);
  if (attrs.get_int("se") != 0) f |= k_iec_cmd_se;
  if (attrs.get_int("tudt") != 0) f |= k_iec_cmd_tudt;
  set_flags(f);
}

std::string tm_tu::display_name() { return std::to_string(addr_) + " " + tm_ref::display_name(); }
