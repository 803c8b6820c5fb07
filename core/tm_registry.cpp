/*
 * Maps element type names to factories and keeps the display names and the ordered protocol module
 * list that go with them. Registration objects fill the factory map and the module list, and
 * create_component then looks a type up and calls its factory. Display names come from JSON
 * language files, which load_component_names reads one after the other into two maps. The lookup
 * functions fall back to the raw name, so a missing translation still gives usable text.
 */
#include "core/tm_registry.h"

#include <cstring>
#include <set>

#include "core/tm_element_table.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_json.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_sys.h"

using namespace xqKIT;

namespace {

std::map<std::string, tm_component_factory>& component_registry() {
  static std::map<std::string, tm_component_factory> registry;
  return registry;
}

std::vector<const char*>& protocol_names() {
  static std::vector<const char*> names;
  return names;
}

// Position of a module name in the element table; names the table lacks rank after all others.
size_t module_rank(const char* name) {
  const auto& known = element_table_module_names();
  for (size_t i = 0; i < known.size(); ++i) {
    if (std::strcmp(known[i], name) == 0) return i;
  }
  return known.size();
}

// Reads the members of one object whose values are objects, taking the member `field` of each
// as the display name of the outer member's name.
void read_names(xq_json_read& reader, const char* field, std::map<std::string, std::string>& target) {
  // Each outer member may hold several fields, of which one is kept: with field "nm",
  // {"a":{"nm":"X","z":1}} stores a -> X. Outer members that are not objects are skipped, and a
  // later duplicate overwrites the earlier name.
  reader.obj_begin();
  while (reader.has_next()) {
    reader.next_param();
    const std::string key = reader.param();
    reader.has_next();
    if (reader.next_kind() != xq_json_read::kind_object) {
      reader.skip();
      continue;
    }
    reader.obj_begin();
    while (reader.has_next()) {
      reader.next_param();
      if (reader.param_is(field)) {
        reader.has_next();
        if (reader.next_kind() == xq_json_read::kind_value) {
          target[key] = reader.next_value();
          // next_value has already consumed the member's value, so the skip below must not run. A
          // field that is not a plain value falls through to that skip.
          continue;
        }
      }
      reader.skip();
    }
    reader.obj_end();
  }
  reader.obj_end();
}

// One language file; false when it is missing, unreadable, empty or malformed.
bool load_names_file(const std::string& path) {
  std::string text;
  if (xq_file_read_str(path, text) <= 0) return false;
  xq_json_read reader(text.c_str(), 100, 255);
  try {
    reader.obj_begin();
    while (reader.has_next()) {
      reader.next_param();
      if (reader.param_is("COMPONENT")) {
        // Names go straight into the shared map, so entries read before a syntax error remain
        // although the function returns false.
        read_names(reader, "nm", component_names_map());
      } else if (reader.param_is("PARAM")) {
        read_names(reader, "ln", param_names_map());
      } else {
        reader.skip();
      }
    }
    return true;
  } catch (const xq_exception_json& e) {
    std::string line = path + " : ";
    json_error_position(reader, line);
    xq_log_main().err(line + e.message());
  } catch (...) {
    // Catching everything here turns any failure into a false result, which stops
    // load_component_names without an exception reaching its caller.
    xq_log_main().err(path + " : unknown error");
  }
  return false;
}

}  // namespace

void register_component_type(const std::string& name, tm_component_factory factory) {
  component_registry().emplace(name, factory);
}

tm_ref* create_component(tm_ref* parent, const std::string& type_name) {
  const auto& registry = component_registry();
  auto it = registry.find(type_name);
  // A name registered with a null factory is treated like an unknown one.
  if (it == registry.end() || it->second == nullptr) return nullptr;
  return it->second(parent);
}

void register_component_alias(const std::string& existing, const std::string& alias) {
  if (existing.empty() || alias.empty()) return;
  auto& registry = component_registry();
  if (registry.count(alias) != 0) return;
  auto it = registry.find(existing);
  if (it == registry.end()) return;
  // The alias gets its own copy of the factory pointer. As registered entries are not replaced,
  // both names keep creating the same class, and an alias may itself serve as the existing name of
  // another.
  registry.emplace(alias, it->second);
}

std::map<std::string, std::string>& component_names_map() {
  static std::map<std::string, std::string> names;
  return names;
}

std::map<std::string, std::string>& param_names_map() {
  static std::map<std::string, std::string> names;
  return names;
}

std::string component_display_name(const std::string& type_name) {
  const auto& names = component_names_map();
  auto it = names.find(type_name);
  return it == names.end() ? type_name : it->second;
}

std::string param_display_name(const std::string& key) {
  // emplace leaves an existing translation alone and otherwise inserts the key as its own name.
  // This lookup can therefore change the map, unlike component_display_name; a language file read
  // later still overwrites such an entry.
  return param_names_map().emplace(key, key).first->second;
}

std::string quoted_display_name(const std::string& type_name) {
  return "'" + component_display_name(type_name) + "'";
}

void type_text_with_display(std::string& key_text) {
  const std::string display = param_display_name(key_text);
  // With the display name "Delay", the key "ito" becomes " 'Delay'(ito)", leading blank included.
  if (display != key_text) key_text = " '" + display + "'(" + key_text + ")";
}

int load_component_names() {
  std::string lang = xq_svr_locstr().lang();
  if (lang.empty()) lang = "RU";
  std::vector<std::string> files = {path_loc_lang_json("components", lang),
                                    path_loc_lang_json("params", lang)};
  bool plugins_listed = false;
  // The list grows inside the loop, so it is walked by index with the size read anew each time;
  // iterators would be invalidated by the insertion.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!load_names_file(files[i])) return 0;
    // The plug-in files are looked for only once both main files have been read.
    if (i == 1 && !plugins_listed) {
      plugins_listed = true;
      xq_file_find_pars pars;
      pars.max_depth = 1;
      pars.max_count = 1000;
      pars.folder = path_conf_plugins_dir();
      pars.pattern = "*_" + lang + ".json";
      // The set supplies the path order that decides which plug-in file wins when two name the
      // same key.
      std::set<std::string> found;
      // A missing plug-in folder is no error: the list keeps its two main files and the result is
      // 1.
      if (xq_dir_exists(pars.folder)) xq_file_find(found, pars);
      files.insert(files.end(), found.begin(), found.end());
    }
  }
  return 1;
}

const std::vector<const char*>& protocol_name_list() { return protocol_names(); }

protocol_name_registration::protocol_name_registration(const char* name) {
  if (name == nullptr) return;
  auto& names = protocol_names();
  for (const char* present : names) {
    // Compares the text, since equal names from different source files may have different
    // addresses.
    if (std::strcmp(present, name) == 0) return;
  }
  // Inserts after every entry of lower or equal rank, which keeps the list sorted and leaves names
  // unknown to the table in registration order. With a table of A, B, C, registering C, X, A gives
  // C, then C X, then A C X.
  const size_t rank = module_rank(name);
  auto at = names.begin();
  while (at != names.end() && module_rank(*at) <= rank) ++at;
  // The pointer itself is stored, so the name must live as long as the list; a string literal
  // does.
  names.insert(at, name);
}
