// What the application object uses of the main/standby redundancy, in the smallest form that
// runs a node without a partner: the controller tm_reserve_server with its start record
// res_settings. Without redundancy (mode 0) the start puts the signal engine into work mode at
// once. A main (1) or a standby (2) only records its state here: the link to the partner, its
// watchers and the take-over belong to the redundancy subsystem, which replaces this class, so
// such a node leaves the signal engine stopped.
//
// The refusal after an unexpected restart is complete, because the application's restart guard
// depends on it: the file "timestart" in the program's folder holds the wall-clock time of the
// last process start (8 bytes, host byte order) from the first start of the application until
// the next regular stop; a first start of a process less than 300 s after a start that did not
// end with a regular stop is refused.
//
// Ownership: the buffer, the group and the application of the settings are not owned. Threads:
// start and stop run on the application's start and stop thread; the controller lock (recursive)
// serialises them; the state byte may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/xq_mutex.h"

namespace xqKIT {
class xq_thread_registry;
}

class i_restart;
class tm_buff;

// The record handed to tm_reserve_server::start, in the order of "all.cfg"'s keys.
struct res_settings {
  int32_t mode = 0;           // "RES_ACTIVE": 0 off, 1 main, 2 standby
  std::string address1;       // "RES_ADDR1"
  std::string address2;       // "RES_ADDR2"
  int32_t port = 22224;       // "RES_PORT"
  int32_t timeout_ms = 5000;  // "RES_TIME_OUT"
  i_restart* application = nullptr;
  bool config_loaded = false;
};

class tm_reserve_server {
public:
  // No link, time-out 5000 ms, mode 0, stopped, state 1.
  tm_reserve_server(tm_buff* buff, xqKIT::xq_thread_registry* group);
  // Runs stop.
  virtual ~tm_reserve_server();
  tm_reserve_server(const tm_reserve_server&) = delete;
  tm_reserve_server& operator=(const tm_reserve_server&) = delete;

  // Non-zero when the start was refused after an unexpected restart (state 6; nothing started).
  // Otherwise 0: a started controller is left as it is; mode 0 starts the signal buffer in work
  // mode (state 2), mode 1 gives state 2 with link 1, mode 2 state 3; the buffer counts as
  // started before its start runs, so an exception of that start (it reaches the caller) is
  // followed by a stop that stops the buffer.
  virtual int start(const res_settings& settings);
  // Deletes "timestart" (also when never started); when started: stopped, state 1 with link 0,
  // the signal buffer stopped.
  virtual void stop();
  // The link byte of the signal buffer (written under the buffer's link-state lock).
  void set_link_state(int8_t link);

  // 1 stopped, 2 working (or a main), 3 standby, 6 refused after an unexpected restart.
  uint8_t state() const { return state_.load(); }

  // "timestart" of this installation.
  static std::string timestart_path();
  // The unexpected-restart check runs once per process; tests place a new installation and let
  // the next start check again.
  static void restart_check_forget();

private:
  void set_state(uint8_t state, int8_t link);
  // True when this process started less than 300 s after an earlier start that did not end
  // with a regular stop; only the first call of the process checks, later ones answer false.
  static bool check_unexpected_restart();

  tm_buff* buff_;
  xqKIT::xq_mutex lock_;
  bool stopped_ = true;
  res_settings settings_;
  std::atomic<uint8_t> state_{1};
};
