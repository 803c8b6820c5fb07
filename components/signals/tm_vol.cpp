// Element "vol": a common identifier prefix for the signals inside it.
#include "core/tm_registry.h"
#include "components/signals/tm_signal_components.h"

using namespace xqKIT;

namespace {
const component_registration register_vol(tm_vol::element_name(), &tm_make_component<tm_vol>);
}  // namespace

void tm_vol::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  var_ = attrs.get_str("var");
  const std::string& vols = attrs.get_str("varvols");
  if (vols.empty()) {
    varvols_.reset();
  } else {
    varvols_ = vols;
  }
}
