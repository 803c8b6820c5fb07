// The component operations the signal engine calls without knowing the component classes: the
// validity publication after the settling cycles (tm_ref_ok::publish_ok) and the kick of a
// component that stayed failed (tm_ref_ok::kick). Installed process-wide at static
// initialisation, so every program that links the server core has them; both run on the
// calculation thread.
#include "signals/tm_engine.h"
#include "core/tm_ref_ok.h"
#include "signals/tm_timer.h"

namespace {

void publish_ok(tm_ref_ok* component) { component->publish_ok(); }

void kick(tm_ref_ok* component) { component->kick(); }

struct engine_hooks {
  engine_hooks() {
    tm_engine_set_publish_ok(&publish_ok);
    tm_timer_set_kick(&kick);
  }
};

// The engine's hook variables are constant-initialised, so they are set before this runs.
const engine_hooks installed;

}  // namespace
