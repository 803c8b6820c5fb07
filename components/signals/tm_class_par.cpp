// Element "sigClPar": one alarm level of the status class it stands in.
#include <cstdint>

#include "core/tm_registry.h"
#include "components/signals/tm_signal_components.h"
#include "foundation/xq_str.h"

using namespace xqKIT;

namespace {
// Turns the attributes of one alarm level into a JSON object and hands it to the enclosing status
// class during reading, before that class's phase 2 check closes the array. A parent of another
// type is passed over silently by read and left to the phase 1 check.
const component_registration register_class_par(tm_class_par::element_name(),
                                                &tm_make_component<tm_class_par>);
}  // namespace

void tm_class_par::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs) || parent() == nullptr) return;
  tm_class_ts* cls = parent()->as_class_ts();
  if (cls == nullptr) return;
  // The unsigned remainder brings every number into 0 to 255: 300 gives 44 and -1 gives 255.
  const int level = static_cast<int>(static_cast<uint32_t>(attrs.get_int("clvl")) % 256);
  std::string json = "{\"vl\":" + std::to_string(level) +
                     ",\"ack\":" + std::to_string(attrs.get_int("clack"));
  std::string beep = attrs.get_str("clbeep");
  if (!beep.empty()) {
    // Wrapped the same way into 0 to 65535; without a sound neither number is written.
    const unsigned rep = static_cast<uint32_t>(attrs.get_int("clbeeprep")) % 65536;
    const unsigned pause = static_cast<uint32_t>(attrs.get_int("clbeeppause")) % 65536;
    // The sound's name is configuration text: escaped, so it cannot end the JSON string.
    json += ",\"beep\":\"" + xq_json_escape(beep) + "\",\"rep\":" + std::to_string(rep) +
            ",\"pause\":" + std::to_string(pause);
  }
  json += "}";
  cls->add_parameter(level, json, this);
}

void tm_class_par::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_parent_type(require_parent()->as_class_ts(), tm_class_ts::element_name());
}
