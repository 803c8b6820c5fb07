/*
 * Registers the folder element during static initialisation and resolves containers recursively,
 * so nested folders pass the question upwards.
 */
#include "core/tm_folder.h"

#include "core/tm_registry.h"

namespace {
const component_registration register_folder(tm_folder::element_name(),
                                             &tm_make_component<tm_folder>);
}  // namespace

tm_ref* tm_folder::container() { return parent() != nullptr ? parent()->container() : nullptr; }
