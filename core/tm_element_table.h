// The table of every element type name the server registers, one line per source module with
// the module names that module adds to the protocol list. Constant data, safe from any thread.
//
// The table fixes two things the registry cannot learn from the link: the order of the module
// names (protocol_name_list follows it) and the complete set of element names, against which
// the registrations of the component files are checked by the tests.
#pragma once

#include <string>
#include <vector>

struct tm_element_module {
  const char* module;                     // what the source module holds
  std::vector<const char*> module_names;  // names it adds to protocol_name_list, in order
  std::vector<const char*> elements;      // element type names it registers
};

// The modules in table order.
const std::vector<tm_element_module>& element_table();
// The module names of all modules, in table order.
const std::vector<const char*>& element_table_module_names();
// Whether the table lists the element type name.
bool element_table_has(const std::string& type_name);
