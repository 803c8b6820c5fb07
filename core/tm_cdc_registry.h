// What the configuration loader uses of the IEC 61850 server: the process-wide registry of
// common data classes (CDC name -> factory of its server class), made fresh before every
// configuration parse so that the server components of that configuration register into it,
// and freed after the parse. The classes themselves belong to the IEC 61850 subsystem, which
// registers into the current registry; the registry stays empty without it.
//
// Threads: created, filled and destroyed on the loading thread under the configuration lock.
#pragma once

#include <map>
#include <string>

class tm_ref;

// Creates one server object of a common data class under its parent; the caller owns it.
using tm_cdc_factory = tm_ref* (*)(tm_ref* parent);
using tm_cdc_map = std::map<std::string, tm_cdc_factory>;

// A new, empty registry becomes the current one (a registry still current is freed first).
void cdc_registry_create();
// Frees the current registry; afterwards there is none.
void cdc_registry_destroy();
// The current registry, or null between a destroy and the next create.
tm_cdc_map* cdc_registry();
