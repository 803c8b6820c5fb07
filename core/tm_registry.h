// The registry of component types: element type name -> factory, filled by the static
// initialisers of the component source files; aliases; the display names of component types and
// of parameters (from the language files); and the list of protocol module names the build holds.
//
// Registration runs single-threaded before main. The registry and the display-name maps are read
// afterwards without locks; aliases and parameter display names are added only by the
// configuration loader under its configuration lock, and plug-in display names at application
// start before a load. All tables are function-local statics, created on first use so that any
// static initialiser may register, and never cleared while the process runs.
#pragma once

#include <map>
#include <string>
#include <vector>

class tm_ref;

// Allocates a new component of one class with the given parent (null for a top-level element);
// the caller owns the result.
using tm_component_factory = tm_ref* (*)(tm_ref* parent);

// The factory every component class can use: new T(parent).
template <class T>
tm_ref* tm_make_component(tm_ref* parent) {
  return new T(parent);
}

// Inserts (name, factory); a name already registered keeps its first factory.
void register_component_type(const std::string& name, tm_component_factory factory);
// A new component of the registered type with that parent, or null for an unknown name.
tm_ref* create_component(tm_ref* parent, const std::string& type_name);
// Lets alias create what existing creates. Nothing happens when either text is empty, when the
// alias is already registered (an alias never replaces a name) or when existing is unknown.
void register_component_alias(const std::string& existing, const std::string& alias);

// Static registration object of a component source file: registers one element name.
struct component_registration {
  component_registration(const char* name, tm_component_factory factory) {
    register_component_type(name, factory);
  }
};

// ---- Display names ---------------------------------------------------------------------------
// Element type name -> display name.
std::map<std::string, std::string>& component_names_map();
// Attribute key -> display name.
std::map<std::string, std::string>& param_names_map();
// The display name of a type, or the type name itself.
std::string component_display_name(const std::string& type_name);
// The display name of an attribute key; a key the map lacks is entered as its own display name.
std::string param_display_name(const std::string& key);
// "'" + component_display_name(type_name) + "'": for lists of allowed parent types.
std::string quoted_display_name(const std::string& type_name);
// When the parameter display name of the key differs from it, the text becomes
// " '" + display name + "'(" + key + ")"; otherwise it stays.
void type_text_with_display(std::string& key_text);

// Fills both maps from the language files: "components_<lang>.json" and "params_<lang>.json" of
// the localisation folder, then every "*_<lang>.json" directly in the configurator plug-in
// folder (at most 1000, in path order), lang being the server text table's language ("RU"
// before one is loaded). Later files override earlier entries. 1 when every file was read; 0 at
// the first file that is missing, unreadable, empty or malformed (the files after it are not
// read; what was taken stays). A malformed file is logged in the main log.
int load_component_names();

// ---- Protocol modules ------------------------------------------------------------------------
// The module names of the build ("iec101", "modbus", ...). Their order is the order of the
// element table (element_table.h), whatever order the source files were linked in; a name the
// table does not know follows the known ones in registration order. A name is listed once.
const std::vector<const char*>& protocol_name_list();

// Static registration object of a module's source file: adds one module name.
struct protocol_name_registration {
  explicit protocol_name_registration(const char* name);
};
