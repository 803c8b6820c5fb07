// Element "clientPars": the options of the operator client and the description object built
// from its children; the parent rule every child shares.
#include <string>

#include "components/client/tm_client_components.h"
#include "core/tm_registry.h"
#include "foundation/xq_str.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const component_registration register_pars(tm_clpars::element_name(),
                                           &tm_make_component<tm_clpars>);

// A configuration text as a JSON string: quoted and escaped.
void append_text(std::string& out, const std::string& text) {
  // The escape function gets a copy, so the component's own text stays as it was read whatever the
  // function does to its argument.
  std::string copy = text;
  out += '"';
  out += xq_json_escape(copy);
  out += '"';
}

// The name is written without escaping, so it has to be a plain literal. The value is always
// quoted: button type 2 becomes "tpbtn":"2". Commas between members are left to the caller.
void append_member(std::string& out, const char* name, const std::string& text) {
  out += '"';
  out += name;
  out += "\":";
  append_text(out, text);
}
}  // namespace

tm_clpars* tm_clpar::owner_pars() {
  tm_clpars* pars = require_container()->as_clpars();
  // Callers use the returned pointer without testing it, so a container that is no "clientPars"
  // has to be turned down here.
  check_parent_type(pars, tm_clpars::element_name());
  return pars;
}

void tm_clpars::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  // The comparison comes before the value is narrowed to a byte. Stored directly, 256 would become
  // 0; here it gives 1.
  clmenu = attrs.get_int("clmenu") != 0 ? 1 : 0;
  clbtns = attrs.get_int("clbtns") != 0 ? 1 : 0;
  clkiosk = attrs.get_int("clkiosk") != 0 ? 1 : 0;
  clconmenu = attrs.get_int("clconmenu") != 0 ? 1 : 0;
  clsleep = attrs.get_int("clsleep");
}

void tm_clpars::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    // The range excludes 0, the field's initial value, so an option left at that value fails the
    // check.
    check_par_int(clsleep, 1, 3000, "clsleep");
    return;
  }
  if (phase == 2 && buff != nullptr) buff->add_client_json(json());
}

const tm_cluser* tm_clpars::find_user(const std::string& name) const {
  for (const tm_cluser* u : users_) {
    // The match is exact and case-sensitive.
    if (u->user == name) return u;
  }
  return nullptr;
}

const tm_clScheme* tm_clpars::find_scheme(const std::string& name) const {
  for (const tm_clScheme* s : schemes_) {
    if (s->scheme == name) return s;
  }
  return nullptr;
}

std::string tm_clpars::json() const {
  // The options are always written, as bare numbers, for example "clsleep":30. Each later section
  // can therefore begin with its own comma, and an empty list leaves no trace in the object.
  std::string out = "{\"options\":{\"clmenu\":" + std::to_string(clmenu) +
                    ",\"clbtns\":" + std::to_string(clbtns) +
                    ",\"clkiosk\":" + std::to_string(clkiosk) +
                    ",\"clconmenu\":" + std::to_string(clconmenu) +
                    ",\"clsleep\":" + std::to_string(clsleep) + "}";
  if (!users_.empty()) {
    out += ",\"users\":[";
    for (size_t i = 0; i < users_.size(); ++i) {
      if (i != 0) out += ',';
      append_text(out, users_[i]->user);
    }
    out += ']';
  }
  if (!buttons_.empty()) {
    out += ",\"buttons\":[";
    for (size_t i = 0; i < buttons_.size(); ++i) {
      if (i != 0) out += ',';
      out += '{';
      append_member(out, "sig", buttons_[i]->sig);
      out += ',';
      append_member(out, "tpbtn", std::to_string(buttons_[i]->button_type));
      out += '}';
    }
    out += ']';
  }
  // The mark depends on the order of entry, not on the final lists. Map "M" followed by scheme "S"
  // gives "mapMain":1, then the maps, then the schemes; the reverse order gives the same lists
  // without the mark.
  if (map_main_) out += ",\"mapMain\":1";
  if (!maps_.empty()) {
    out += ",\"maps\":[";
    for (size_t i = 0; i < maps_.size(); ++i) {
      if (i != 0) out += ',';
      out += '{';
      append_member(out, "nm", maps_[i]->map);
      out += '}';
    }
    out += ']';
  }
  if (!schemes_.empty()) {
    out += ",\"schemes\":[";
    for (size_t i = 0; i < schemes_.size(); ++i) {
      const tm_clScheme& s = *schemes_[i];
      if (i != 0) out += ',';
      out += '{';
      append_member(out, "sig", s.sig);
      out += ',';
      append_member(out, "sigX", s.sig_x);
      out += ',';
      append_member(out, "sigY", s.sig_y);
      out += ',';
      append_member(out, "nm", s.scheme);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}
