// The small interfaces that join components, the signal buffer, channels and protocol engines,
// and the TLS part of the channels. No data, no locks of their own: each implementer says which
// thread calls it. The channel-side interfaces (i_canal, xq_buff_lock, xq_tcp_initializer,
// xq_buf_1_callback_delete) live with the parser contract in xq_buf_parser.h.
#pragma once

#include <string>

#include "foundation/xq_buf_parser.h"

namespace xqKIT {

// The link state of a component as protocol engines, parser containers and devices report it.
// Called from connection and component threads.
class xqtm_OK {
public:
  virtual ~xqtm_OK() = default;
  virtual void set_ok(bool ok) = 0;
  virtual bool is_ok() = 0;
};

}  // namespace xqKIT

// A component with work of its own (threads or channels). The signal buffer starts every active
// one after its first calculation cycle and stops them when it stops (on its own thread).
class i_started {
public:
  virtual ~i_started() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// A component that owns channels: a channel attaches itself to its parent in check phase 1
// (the loading thread). The channel is not owned.
class i_protocol {
public:
  virtual ~i_protocol() = default;
  virtual void attach_canal(xqKIT::i_canal* canal) = 0;
};

// The application object as the signal buffer and the components hold it.
class i_restart {
public:
  virtual ~i_restart() = default;
  // Stop and start of the application after 2 s, on a thread of its own.
  virtual void restart() = 0;
  // Calls the process's end-of-application hook: 1 when there is one, else 0.
  virtual int end_application() = 0;
  // Whether a configuration may be applied: 0 with the refusal text in text on the standby of a
  // redundant pair, else 1.
  virtual int standby_refusal(std::string& text) = 0;
  // The redundancy mode ("RES_ACTIVE").
  virtual int reserve_mode() = 0;
  // A reset of the databases at the next start.
  virtual void request_db_reset() = 0;
};

namespace xqKIT {
class xq_tls_settings;
}

// The TLS part of a channel: the TLS file settings of its "SSL" child, null when it has none
// (not owned: the child component holds them; xq_tls.h).
class tm_ssl_set {
public:
  xqKIT::xq_tls_settings* ssl = nullptr;
};
