// The one place where the framework turns the signal buffer a check receives into the queue
// operations it calls (signal look-up, sources, state records, input queues, validity tracking),
// so that the component code does not depend on how the buffer is composed, and where it gets
// its components back from the buffer that owns them.
#pragma once

#include <cstddef>

#include "core/tm_ref.h"
#include "signals/tm_buff.h"

inline tm_queue* queue_of(tm_buff* buff) { return buff; }

// The buffer holds its components through the engine's i_buff_component; every one of them is a
// tm_ref, because only the loader (and the framework's own tests) adds components. These give
// them back as the framework made them.
inline tm_ref* as_component(i_buff_component* c) { return static_cast<tm_ref*>(c); }
inline tm_ref* loaded_component(tm_queue& buff, size_t i) { return as_component(buff.component(i)); }
