// The one place where the framework turns the signal buffer a check receives into the queue
// operations it calls (signal look-up, sources, state records, input queues, validity tracking),
// so that the component code does not depend on how the buffer is composed.
#pragma once

#include "signals/tm_buff.h"

inline tm_queue* queue_of(tm_buff* buff) { return buff; }
