// Element "sigClass": the state texts of discrete signals and the alarm levels of its
// "sigClPar" children.
#include <cstring>

#include "signals/tm_buff.h"
#include "core/tm_registry.h"
#include "components/signals/tm_signal_components.h"

using namespace xqKIT;

namespace {
// Gathers a class's state texts and a JSON array of its alarm levels in one record. Reading fills
// the texts, and the children append their levels through add_parameter, which leaves the array
// open. Phase 1 checks the name and the required texts and registers the record with the buffer;
// phase 2 closes the array and looks for repeated levels. Signals look classes up by name in phase
// 2, so registration must come first.
const component_registration register_class_ts(tm_class_ts::element_name(),
                                               &tm_make_component<tm_class_ts>);

// Characters a class name may not hold: the names stand in expressions and texts of the web
// interface, where these have meanings of their own.
constexpr const char* forbidden_name_chars = "!@#$%^&?*()[]{}`~:;'\"|\\/-+=";
}  // namespace

tm_class_ts::tm_class_ts(tm_ref* parent) : tm_ref(parent) {}

void tm_class_ts::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  record.id = attrs.get_str("clnm");
  record.tp = attrs.get_str("cltp");
  record.v0 = attrs.get_str("cltxt0");
  record.v1 = attrs.get_str("cltxt1");
  record.v00 = attrs.get_str("cltxt00");
  record.v11 = attrs.get_str("cltxt11");
  record.Qb = attrs.get_str("cltxtQb");
  record.Qp = attrs.get_str("cltxtQp");
  record.Qh = attrs.get_str("cltxtQh");
  record.Qn = attrs.get_str("cltxtQn");
  record.Qo = attrs.get_str("cltxtQo");
  record.Qf = attrs.get_str("cltxtQf");
}

void tm_class_ts::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    const std::string& name = check_par_set(record.id, "clnm");
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      // Digits and "_" are refused only in front: "a1" passes, "1a" does not. The strchr below
      // also matches its terminating zero, so a zero byte is refused too.
      const bool bad_first = i == 0 && (c == '_' || (c >= '0' && c <= '9'));
      if (bad_first || std::strchr(forbidden_name_chars, c) != nullptr) {
        raise_error(type_display_name() + " недопустимый символ '" + std::string(1, c) +
                    "' в имени '" + name + "'");
      }
    }
    check_par_set(record.tp, "cltp");
    check_par_set(record.v0, "cltxt0");
    check_par_set(record.v1, "cltxt1");
    if (buff != nullptr && !buff->register_class(name, &record))
      raise_error(type_display_name() + " с именем '" + name + "' уже есть");
    return;
  }
  if (phase != 2) return;
  // A class without levels keeps an empty text, not "[]".
  if (!record.pars.empty()) record.pars += "]";
  // Keeps a first level of 0 from matching the initial value of previous. With levels 3, 5, 5 the
  // second 5 is reported.
  bool first = true;
  int previous = 0;
  for (const auto& entry : levels_) {
    if (!first && entry.first == previous) {
      raise_error(std::to_string(entry.first) + " override. '" + param_display_name("clvl") +
                  "' must be unique.");
    }
    first = false;
    previous = entry.first;
  }
  levels_.clear();
}

std::string tm_class_ts::display_name() { return record.id + " - " + tm_ref::display_name(); }

void tm_class_ts::add_parameter(int level, const std::string& json_object, tm_class_par* par) {
  // The first level opens the array and later ones add a comma, so the text is not valid JSON
  // until phase 2.
  record.pars += record.pars.empty() ? "[" : ",";
  record.pars += json_object;
  levels_.emplace(level, par);
}
