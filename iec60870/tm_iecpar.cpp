/*
 * Reads one parameter record from its configuration element and, in the first check phase, files
 * it in the input table of the station two levels above its container. read converts and narrows
 * without range checks; check judges the result afterwards, so it has to run before the record is
 * used. It also changes the unit of the stored period from seconds to nanoseconds.
 */
#include "iec60870/tm_iecpar.h"

#include <limits>

#include "core/tm_registry.h"
#include "iec60870/tm_asdu_in.h"

using namespace xqKIT;

namespace {
const component_registration reg_iecpar("iecPar", &tm_make_component<tm_iecpar>);

// The period as the int range check sees it: a value beyond int stays outside any range.
int clamped(int64_t value) {
  // A plain cast could wrap a huge period into the accepted range: 4294967297 would become 1. Held
  // at the int maximum it fails the 86400 limit.
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}
}  // namespace

tm_iecpar::tm_iecpar(tm_ref* parent) : tm_ref(parent) {}

void tm_iecpar::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  paraddr_read_ = attrs.get_int("paraddr");
  ioa = static_cast<uint32_t>(paraddr_read_);
  value = static_cast<float>(attrs.get_double("parval"));
  period = attrs.get_int("parper");
  type = static_cast<uint8_t>(attrs.get_int("partpi") & 0xFF);
  qpm = static_cast<uint8_t>(attrs.get_int("parqpm") & 0xFF);
  alignment = static_cast<uint8_t>(attrs.get_int("per0") & 0xFF);
}

void tm_iecpar::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_asdu_in* asdu = require_container()->as_asdu_in();
  check_parent_type(asdu, "asduIn");
  tm_ref* station = asdu->require_parent()->require_parent();
  tm_iec_params* params = station->as_iec_params();
  xqtm_ASDU_par::in_asdu* entry = nullptr;
  if (params != nullptr) {
    auto found = params->in_asdus.find(asdu->asdu_addr());
    if (found != params->in_asdus.end()) entry = &found->second;
  }
  if (entry == nullptr)
    raise_error("Неправильный адрес ASDU" + std::to_string(asdu->asdu_addr()));
  entry->pars.push_back(this);
  check_par_int(paraddr_read_, 1, iec_max_object_addr(*params), "addr");
  check_par_int(clamped(period), -1, 86400, "parper");
  raise_par_if(period == 0, "parper");
  // The range check counts in seconds and so comes first. 60 becomes 60000000000, while -1 passes
  // and stays -1.
  if (period > 0) period *= 1000000000LL;
  check_par_int(type, 110, 112, "partpi");
  check_par_int(alignment, 0, 2, "per0");
}

std::string tm_iecpar::display_name() {
  return std::to_string(paraddr_read_) + " " + tm_ref::display_name();
}
