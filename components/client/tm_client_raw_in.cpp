// Element "clientInRaw": a raw-data channel the web clients receive.
#include <cstring>

#include "components/client/tm_client_components.h"
#include "core/tm_buff_access.h"
#include "core/tm_registry.h"
#include "foundation/xq_log.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const component_registration register_raw_in(tm_clRawIn::element_name(),
                                             &tm_make_component<tm_clRawIn>);

// Whether a "clientInRaw" before this one in the buffer's list subscribed the same channel: a
// second subscription of one subscriber would queue every block twice.
bool subscribed_before(tm_buff& buff, const tm_clRawIn* self) {
  for (size_t i = 0; i < buff.component_count(); ++i) {
    tm_ref* c = loaded_component(buff, i);
    if (c == self) return false;
    if (std::strcmp(c->type_name(), tm_clRawIn::element_name()) != 0) continue;
    const tm_clRawIn* other = static_cast<const tm_clRawIn*>(c);
    if (other->subscribed() && other->rawid == self->rawid) return true;
  }
  return false;
}
}  // namespace

void tm_clRawIn::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  rawid = attrs.get_str("rawid");
}

void tm_clRawIn::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase == 1) {
    owner_pars();
    check_par_set(rawid, "rawid");
    return;
  }
  if (phase != 2 || buff == nullptr) return;
  if (subscribed_before(*buff, this)) return;
  if (buff->add_raw_subscriber(rawid, buff->web_clients_raw_key(), 1) != 0) {
    subscribed_ = true;
    return;
  }
  // The buffer has just warned that the channel has no publisher; this line says who asked.
  if (buff->log() != nullptr) buff->log()->war(error_prefix(0));
}
