// What the signal buffer knows of the configuration components: their names only.
//
// The components (base tm_ref, its validity part tm_ref_ok, the start interface i_started) are
// the server core's. The buffer owns the components of a configuration and keeps lists of
// pointers to some of them; it calls their operations only from templates that the core
// instantiates where the classes are complete (tm_queue::add_component, tm_buff::track_failed),
// so this library needs no more than the declarations below.
//
// Assumed of the core: tm_ref has a virtual destructor (the buffer deletes components through
// tm_ref*); tm_ref_ok derives from tm_ref and has `int track_ok(bool ok)`; i_started and
// i_restart are the interfaces of server/tm_interfaces.h. All are in the global namespace.
#pragma once

class tm_ref;
class tm_ref_ok;
class i_started;
class i_restart;
