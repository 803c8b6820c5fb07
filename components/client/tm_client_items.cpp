// The children of "clientPars" that describe the client: its users ("clientUser"), buttons
// ("clientBtn"), mimic schemes ("clientSch") and maps ("clientMap").
#include "components/client/tm_client_components.h"
#include "core/tm_registry.h"

using namespace xqKIT;

namespace {
const component_registration register_user(tm_cluser::element_name(),
                                           &tm_make_component<tm_cluser>);
const component_registration register_button(tm_clbtn::element_name(),
                                             &tm_make_component<tm_clbtn>);
const component_registration register_scheme(tm_clScheme::element_name(),
                                             &tm_make_component<tm_clScheme>);
const component_registration register_map(tm_clMap::element_name(),
                                          &tm_make_component<tm_clMap>);
}  // namespace

// ---- "clientUser" ------------------------------------------------------------------------------

void tm_cluser::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  // When is_ref_element() rejects the attributes, the method stops here and the fields keep their
  // initial values; the other read() methods below do the same.
  if (!is_ref_element(attrs)) return;
  user = attrs.get_str("cluser");
}

void tm_cluser::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_clpars* pars = owner_pars();
  // The empty check runs before the search, so a missing name is reported as not set and not as a
  // repeat. The user enters itself last, so find_user() compares it with earlier users and cannot
  // find the element itself.
  check_par_set(user, "cluser");
  if (pars->find_user(user) != nullptr) raise_que_repeat(user, "cluser");
  pars->add_user(this);
}

// ---- "clientBtn" -------------------------------------------------------------------------------

void tm_clbtn::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig = attrs.get_str("sig");
  button_type = attrs.get_int("clbtntp");
}

void tm_clbtn::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_clpars* pars = owner_pars();
  // Both ends, 0 and 3, are valid. Buttons have no repeat check, so two of them may name the same
  // signal.
  check_par_int(button_type, 0, 3, "clbtntp");
  check_sig(buff, sig, "sig");
  pars->add_button(this);
}

// ---- "clientSch" -------------------------------------------------------------------------------

void tm_clScheme::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig = attrs.get_str("sig");
  sig_x = attrs.get_str("clsigX");
  sig_y = attrs.get_str("clsigY");
  scheme = attrs.get_str("clsch");
}

void tm_clScheme::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_clpars* pars = owner_pars();
  check_sig(buff, sig, "sig");
  // Only "sig" is checked against the signals; "clsigX" and "clsigY" go into the description as
  // written. The search must come before add_scheme(), or each scheme would find itself and count
  // as a repeat.
  if (pars->find_scheme(scheme) != nullptr) raise_que_repeat(scheme, "clsch");
  pars->add_scheme(this);
}

// ---- "clientMap" -------------------------------------------------------------------------------

void tm_clMap::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  map = attrs.get_str("clmap");
}

void tm_clMap::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  // The order of these calls decides the main map. A map entered before any scheme sets the mark,
  // while one entered after a scheme does not.
  owner_pars()->add_map(this);
}
