// The registry of common data classes of the IEC 61850 server, one per configuration parse.
#include "core/tm_cdc_registry.h"

namespace {
tm_cdc_map* g_current = nullptr;
}  // namespace

void cdc_registry_create() {
  delete g_current;
  g_current = new tm_cdc_map();
}

void cdc_registry_destroy() {
  delete g_current;
  g_current = nullptr;
}

tm_cdc_map* cdc_registry() { return g_current; }
