// What the signal engine asks of the configuration components it holds and of the application
// that owns it: small interfaces of the engine's own, which the component framework and the
// application object implement. The engine never names a component class.
//
// The buffer owns its components through i_buff_component (they are deleted with it) and keeps
// lists of the interfaces below for the operations it calls: i_started to start and stop the
// components with work of their own, i_validity to publish, track and kick their validity.
// Which thread calls each operation is written beside it; no operation here takes a lock of its
// own on the engine's behalf.
#pragma once

#include <string>

// A component the signal buffer owns: deleted through this base when the buffer goes, in the
// order it was added.
class i_buff_component {
public:
  virtual ~i_buff_component() = default;
};

// A component with work of its own (threads or channels). The signal buffer starts every active
// one after its first calculation cycle and stops them when it stops (on its START and STOP
// thread).
class i_started {
public:
  virtual ~i_started() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The validity of a component as the engine follows it (the component's "var_ok" signal).
class i_validity {
public:
  virtual ~i_validity() = default;
  // Whether the engine keeps the component in its lost-link map while it is failed, to kick it
  // once it stayed failed: non-zero keeps it. Called by the validity tracking on the thread
  // that reports the state, with no buffer lock held.
  virtual int track_ok(bool ok) = 0;
  // The component stayed failed for "tbaddev" seconds (calculation thread, no buffer lock
  // held). Implementations first read the buffer's stopping flag and do nothing while it stops.
  virtual void kick() = 0;
  // Once, by the calculation thread after its start-up cycles: the component's validity goes
  // to the input queue when its signal does not show it yet.
  virtual void publish_ok() = 0;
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
