// The plug-in type table and the plug-in component as the server core sees them; the plug-in
// subsystem fills the table and serves the components.
#include "core/tm_plugin_types.h"

using namespace xqKIT;

tm_plugin_type_map& plugin_types() {
  static tm_plugin_type_map* table = new tm_plugin_type_map();  // lives until the process ends
  return *table;
}

int plugin_type_loader() {
  plugin_types().clear_owned();
  return 1;
}

int plugin_js_init_conf() { return 1; }
int plugin_js_init_client() { return 1; }

void plugin_types_clear() { plugin_types().clear_owned(); }

tm_plugin::tm_plugin(tm_ref* parent, const std::string& type) : tm_ref(parent), type_(type) {
  if (plugin_types().count(type) == 0) throw xq_exception_ref_init("unknown plugin " + type, 0);
}

void tm_plugin::read(xq_xml_attrs& attrs) {
  if (!own_read_) {
    own_read_ = true;
    tm_ref::read(attrs);
    return;
  }
  ++nested_reads_;
}

void tm_plugin::read_end() { ++nested_ends_; }
