// Registration of the two root elements of the tree.
#include "core/tm_folder.h"
#include "core/tm_registry.h"

namespace {
const component_registration register_input(tm_in::element_name(), &tm_make_component<tm_in>);
const component_registration register_output(tm_out::element_name(), &tm_make_component<tm_out>);
}  // namespace
