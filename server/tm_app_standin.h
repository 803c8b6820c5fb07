// A stand-in for the application object, run by the program until the real one takes its
// place through the same seam (tm_app_entry.h): it starts and stops, runs the watchdog in a
// supervision thread group with the watchdog log, and ends on request through
// tm_end_application. It opens no port and loads no configuration.
//
// Created, started, stopped and destroyed by the entry point's main thread.
#pragma once

#include "tm_app_entry.h"
#include "tm_wd.h"
#include "xq_log.h"
#include "xq_mutex.h"
#include "xq_thread_registry.h"

class tm_app_standin : public i_app_entry {
public:
  tm_app_standin();
  // Stops the watchdog and waits for it to leave its group.
  ~tm_app_standin() override;

  // Opens the watchdog log ("watchdog" in the persistent log folder), starts the watchdog and
  // writes the start line into the main log; 0.
  int work_start() override;
  // Writes the stop line into the main log; 0. The watchdog keeps running, as across restarts
  // of the application.
  int stop() override;
  xqKIT::xq_mutex& restart_lock() override { return restart_lock_; }

  // What a component calls to end the application (an update, say): tm_end_application.
  int end_application();

private:
  xqKIT::xq_mutex restart_lock_;
  xqKIT::xq_thread_registry supervision_;
  xqKIT::xq_log watchdog_log_;
  tm_wd watchdog_;
};

// The factory handed to tm_main.
i_app_entry* tm_app_standin_create();
