// The plug-in type table and the plug-in component as the component framework sees them; the plug-in
// subsystem fills the table and serves the components.
#include "core/tm_plugin_types.h"

#include <atomic>

using namespace xqKIT;

tm_plugin_type_map& plugin_types() {
  static tm_plugin_type_map* table = new tm_plugin_type_map();  // lives until the process ends
  return *table;
}

namespace {

// The steps a test asked to fail once (bit per tm_plugin_step); the application's start thread
// and the test thread reach it one after the other.
std::atomic<unsigned> g_fail_next{0};

// 0 once after plugin_step_fail_next(step), else 1.
int step_result(tm_plugin_step step) {
  const unsigned bit = 1u << static_cast<unsigned>(step);
  return (g_fail_next.fetch_and(~bit) & bit) != 0 ? 0 : 1;
}

}  // namespace

void plugin_step_fail_next(tm_plugin_step step) {
  g_fail_next.fetch_or(1u << static_cast<unsigned>(step));
}

int plugin_type_loader() {
  plugin_types().clear_owned();
  return step_result(tm_plugin_step::types);
}

int plugin_js_init_conf() { return step_result(tm_plugin_step::js_conf); }
int plugin_js_init_client() { return step_result(tm_plugin_step::js_client); }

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
