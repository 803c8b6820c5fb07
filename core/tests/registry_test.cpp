/*
 * Checks how element names turn into components and display names. Factories are registered by
 * name, create_component() looks them up and hands the caller an object to delete, and aliases add
 * further names for a factory. Display names live in two global maps, one for components and one
 * for parameters, filled from language files or edited directly by the tests. Tests that touch
 * these maps hold a names_guard, while registered factories are not removed, so the tests use
 * distinct names for them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "testkit/installation.h"
#include "core/tm_element_table.h"
#include "core/tm_folder.h"
#include "foundation/tm_paths.h"
#include "core/tm_ref.h"
#include "core/tm_registry.h"
#include "foundation/xq_file.h"
#include "foundation/xq_xml.h"

using tm_test::installation;

namespace {

// The two probe classes differ in type_name(), which lets a test tell whose factory built an
// object.
class probe_a : public tm_ref {
public:
  explicit probe_a(tm_ref* parent) : tm_ref(parent) {}
  const char* type_name() const override { return "probeA"; }
};

class probe_b : public tm_ref {
public:
  explicit probe_b(tm_ref* parent) : tm_ref(parent) {}
  const char* type_name() const override { return "probeB"; }
};

// Takes the display-name maps back to what they held, so tests do not leak names into others.
struct names_guard {
  names_guard() : components(component_names_map()), params(param_names_map()) {}
  ~names_guard() {
    component_names_map() = components;
    param_names_map() = params;
  }
  std::map<std::string, std::string> components;
  std::map<std::string, std::string> params;
};

// Builds a "ref" element, the only kind whose attributes a component reads; a key given twice
// keeps the last value.
xqKIT::xq_xml_attrs ref_element(std::initializer_list<std::pair<const char*, const char*>> attrs) {
  xqKIT::xq_xml_attrs element;
  element.name = "ref";
  for (const auto& kv : attrs) element.attributes[kv.first] = kv.second;
  return element;
}

}  // namespace

// The framework's own files register their elements from static initialisation.
TEST(registry, framework_elements_are_registered_at_start) {
  probe_a top(nullptr);
  for (const char* name : {"folder", "INPUT", "OUTPUT"}) {
    tm_ref* made = create_component(&top, name);
    ASSERT_NE(made, nullptr) << name;
    EXPECT_STREQ(made->type_name(), name);
    EXPECT_EQ(made->parent(), &top);
    delete made;
  }
  // An unknown name yields null rather than an exception, so callers must test the result.
  EXPECT_EQ(create_component(&top, "nobodyRegisteredThis"), nullptr);
}

TEST(registry, second_registration_keeps_the_first_factory) {
  register_component_type("probeTwice", &tm_make_component<probe_a>);
  // A repeated registration is ignored without an error: the object made below still comes from
  // the probe_a factory.
  register_component_type("probeTwice", &tm_make_component<probe_b>);
  tm_ref* made = create_component(nullptr, "probeTwice");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->type_name(), "probeA");
  delete made;
}

TEST(registry, alias_rules) {
  register_component_type("probeAliasA", &tm_make_component<probe_a>);
  register_component_type("probeAliasB", &tm_make_component<probe_b>);
  register_component_alias("probeAliasA", "probeOtherName");
  register_component_alias("probeAliasA", "probeAliasB");   // a registered name stays
  register_component_alias("probeUnknown", "probeGhost");   // unknown target: ignored
  // An empty target is ignored in the same way as an unknown one, so the alias "probeEmpty" is not
  // created.
  register_component_alias("", "probeEmpty");
  tm_ref* alias = create_component(nullptr, "probeOtherName");
  ASSERT_NE(alias, nullptr);
  EXPECT_STREQ(alias->type_name(), "probeA");
  delete alias;
  tm_ref* kept = create_component(nullptr, "probeAliasB");
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->type_name(), "probeB");
  delete kept;
  EXPECT_EQ(create_component(nullptr, "probeGhost"), nullptr);
  EXPECT_EQ(create_component(nullptr, "probeEmpty"), nullptr);
}

TEST(registry, display_name_prefers_nm_then_type_display_then_type_name) {
  names_guard guard;
  probe_a plain(nullptr);
  EXPECT_EQ(plain.display_name(), "probeA");
  // The name is looked up at the time of the call, so a change to the map shows on a component
  // that already exists.
  component_names_map()["probeA"] = "Зонд";
  EXPECT_EQ(plain.display_name(), "Зонд");
  auto element = ref_element({{"a", "1"}, {"nm", "Мой"}});
  plain.read(element);
  EXPECT_EQ(plain.display_name(), "Мой");
  // An empty "nm" removes the earlier name instead of storing an empty one, so the type's display
  // name is used again.
  auto unnamed = ref_element({{"a", "1"}, {"nm", ""}});
  plain.read(unnamed);
  EXPECT_FALSE(plain.nm().has_value());
  EXPECT_EQ(plain.display_name(), "Зонд");
}

TEST(registry, element_table_lists_every_name_and_module_order) {
  size_t count = 0;
  std::set<std::string> unique;
  for (const auto& module : element_table()) {
    count += module.elements.size();
    unique.insert(module.elements.begin(), module.elements.end());
  }
  // The sum counts repeats and the set does not; both being 146 shows that no element is listed
  // twice, even across modules. Adding or removing an element means changing both numbers.
  EXPECT_EQ(count, 146u);
  EXPECT_EQ(unique.size(), 146u);
  const std::vector<std::string> expected = {
      "iec101", "iec103", "iec104", "dcon",   "modbus", "Wxx",     "pc6806",  "mercury", "crq",
      "ntpq",   "irzgpio", "snmp",  "granit", "xx3020", "ms1218c", "w1gpio",  "runcmd",  "dnp3",
      "opcuas", "mmsc",   "mmss",   "goose",  "mqtt",   "LoRaWANen", "Lua"};
  // Copied into strings so that the comparison is made on text and includes the order.
  std::vector<std::string> names(element_table_module_names().begin(),
                                 element_table_module_names().end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(element_table_has("canalTCP"));
  EXPECT_TRUE(element_table_has("GOOSEsubVLti"));
  EXPECT_FALSE(element_table_has("probeA"));
  for (const char* name : {"folder", "INPUT", "OUTPUT"}) EXPECT_TRUE(element_table_has(name));
}

// Module names keep the table's order whatever order their files registered in.
TEST(registry, protocol_names_follow_table_order_not_registration_order) {
  // Registered out of order on purpose: iec101 comes last but is listed first. A name that is not
  // in the table goes to the end, and the second mqtt adds nothing. The exact comparison also
  // requires that no other module name is registered in this test program.
  protocol_name_registration mqtt("mqtt");
  protocol_name_registration extra("zzPluginModule");
  protocol_name_registration iec104("iec104");
  protocol_name_registration lua("Lua");
  protocol_name_registration iec101("iec101");
  protocol_name_registration again("mqtt");
  std::vector<std::string> names;
  for (const char* name : protocol_name_list()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"iec101", "iec104", "mqtt", "Lua", "zzPluginModule"}));
}

TEST(registry, param_display_name_enters_unknown_keys_as_themselves) {
  names_guard guard;
  param_names_map()["port"] = "Порт";
  EXPECT_EQ(param_display_name("port"), "Порт");
  // The lookup itself inserts the key, with the key as its own display name, as the count below
  // confirms.
  EXPECT_EQ(param_display_name("zzkey"), "zzkey");
  EXPECT_EQ(param_names_map().count("zzkey"), 1u);
  std::string text = "port";
  type_text_with_display(text);
  EXPECT_EQ(text, " 'Порт'(port)");
  text = "zzkey";
  // With a display name equal to the key there is nothing to add, so the text stays as it is,
  // whereas "port" became " 'Порт'(port)".
  type_text_with_display(text);
  EXPECT_EQ(text, "zzkey");
  component_names_map()["canalTCP"] = "Канал TCP";
  EXPECT_EQ(quoted_display_name("canalTCP"), "'Канал TCP'");
}

namespace {
// Holds extra content to be skipped: other fields before and after "nm", an array section, and a
// "PARAM" section, which must have no effect in a components file.
const char* components_json =
    "{\"COMPONENT\": {\"canalTCP\": {\"nm\": \"Канал TCP\", \"hint\": \"x\"}, "
    "\"folder\": {\"other\": 1, \"nm\": \"Папка\"}}, \"GROUPS\": [1, 2], "
    "\"PARAM\": {\"ignored\": \"x\"}}";
// For parameters the display name is taken from "ln"; the "nm" beside it must not win.
const char* params_json = "{\"PARAM\": {\"port\": {\"ln\": \"Порт\", \"nm\": \"p\"}}}";
}  // namespace

TEST(registry, display_names_load_from_language_files_and_plugins_override) {
  // Declared before the installation, so the maps are restored last, after the installation object
  // is gone.
  names_guard guard;
  installation inst;
  xqKIT::xq_file_write_str(path_loc_lang_json("components", "RU"), components_json, false);
  xqKIT::xq_file_write_str(path_loc_lang_json("params", "RU"), params_json, false);
  // Plug-in display files lie directly in the configurator's plug-in folder.
  const std::string plugin = path_conf_plugins_dir();
  xqKIT::xq_dir_force(plugin);
  xqKIT::xq_file_write_str(plugin + "pl1_RU.json",
                           "{\"COMPONENT\": {\"canalTCP\": {\"nm\": \"TCP (плагин)\"}}}", false);
  // Sorts before the RU file by name but belongs to another language; its text must not reach the
  // map.
  xqKIT::xq_file_write_str(plugin + "pl1_EN.json",
                           "{\"COMPONENT\": {\"canalTCP\": {\"nm\": \"english\"}}}", false);
  // Success is reported as 1. The plug-in text replaces the one from the components file, and
  // "folder", which the plug-in does not mention, keeps its name.
  EXPECT_EQ(load_component_names(), 1);
  EXPECT_EQ(component_display_name("canalTCP"), "TCP (плагин)");
  EXPECT_EQ(component_display_name("folder"), "Папка");
  EXPECT_EQ(param_display_name("port"), "Порт");
  // Uses count() because param_display_name() would insert the key and hide the result.
  EXPECT_EQ(param_names_map().count("ignored"), 0u);
}

TEST(registry, missing_parameter_file_stops_before_plugins) {
  names_guard guard;
  installation inst;
  xqKIT::xq_file_write_str(path_loc_lang_json("components", "RU"), components_json, false);
  const std::string plugin = path_conf_plugins_dir();
  xqKIT::xq_dir_force(plugin);
  xqKIT::xq_file_write_str(plugin + "pl1_RU.json",
                           "{\"COMPONENT\": {\"canalTCP\": {\"nm\": \"TCP (плагин)\"}}}", false);
  // Only the components file is present. Its names are loaded and stay in the map, but the missing
  // parameter file ends the load with 0, so the plug-in name is not applied.
  EXPECT_EQ(load_component_names(), 0);
  EXPECT_EQ(component_display_name("canalTCP"), "Канал TCP");
}

TEST(registry, malformed_language_file_gives_zero_and_keeps_what_was_read) {
  names_guard guard;
  installation inst;
  // The text breaks off inside the second component. The first is already complete and enters the
  // map before the error is met, so a result of 0 does not mean that the maps are unchanged.
  xqKIT::xq_file_write_str(path_loc_lang_json("components", "RU"),
                           "{\"COMPONENT\": {\"canalTCP\": {\"nm\": \"Канал\"}, \"x\" {", false);
  EXPECT_EQ(load_component_names(), 0);
  EXPECT_EQ(component_display_name("canalTCP"), "Канал");
}
