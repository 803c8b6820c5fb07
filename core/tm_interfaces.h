// The small interfaces that join components, channels and protocol engines. No data, no locks of
// their own: each implementer says which thread calls it. What the signal engine asks of the
// components and of the application (i_started, i_validity, i_restart) is the engine's own
// (signals/tm_component.h); the channel-side interfaces (i_canal, xq_buff_lock,
// xq_tcp_initializer, xq_buf_1_callback_delete) and the link-state callback xqtm_OK live with the
// parser contract in xq_buf_parser.h.
#pragma once

#include "foundation/xq_buf_parser.h"
#include "signals/tm_component.h"

// A component that owns channels: a channel attaches itself to its parent in check phase 1
// (the loading thread). The channel is not owned.
class i_protocol {
public:
  virtual ~i_protocol() = default;
  virtual void attach_canal(xqKIT::i_canal* canal) = 0;
};
