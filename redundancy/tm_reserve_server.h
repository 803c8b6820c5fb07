// The redundancy controller: at every start of the application it decides whether this node's
// signal buffer works, waits or stays stopped, and runs the link to the partner.
//
// Roles ("RES_ACTIVE"):
//   0  no partner: the buffer starts in work mode at once (state 2, link 0).
//   1  main: listens on RES_ADDR1:RES_PORT for one standby (RES_ADDR2, when set, is the only
//      peer accepted). Watcher "main": a main that no standby linked to within RES_TIME_OUT
//      works alone. A standby that links first finds the buffer waiting; the main works from
//      the moment it orders that standby to stop ("sStop") and stays working. A link that ends
//      before that order lets the main work alone RES_TIME_OUT later, unless a link completes
//      first; links that come and fail meanwhile do not restart that count.
//   2  standby: connects to RES_ADDR1:RES_PORT. Each link starts the buffer in wait mode; the
//      take-over is armed at the start (with a loaded configuration) and at the end of every
//      link, and watcher "reserve" takes over (work mode, state 2) when no "sStop" came within
//      RES_TIME_OUT. A later "sStop" sends it back to wait mode: the main wins when both are up.
//   other: nothing starts.
// State byte (of the signal buffer): 1 stopped, 2 working or a main, 3 standby following, 4
// standby counting down, 6 start refused after an unexpected restart. Link byte: 0 none, 1 main
// without standby, 2 standby linked.
//
// Unexpected restart: "timestart" in the program's folder holds the wall-clock time (ms, 8 bytes
// in host order) of the process's first start of the application until the next regular stop;
// a process that starts less than 300 s after a start that never stopped is refused (state 6),
// and the application retries through its restart guard.
//
// Above: the application object (tm_server) makes the controller after the signal buffer,
// starts it after the load, stops it from its stop and deletes it after waiting for its thread
// group. Below: the signal buffer (start, stop, modes, state bytes), the TCP transports, the link
// handlers (tm_reserve_link.h).
//
// Threads and locks: the controller lock (recursive) guards the stopped flag, the watcher
// request, the stamp and the start and stop sequences; it is taken before any lock of the
// signal buffer (the watchers start and stop the buffer under it). The link threads call
// create_parser and, through the handlers, the i_reserve_control operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_mutex.h"
#include "redundancy/tm_reserve_link.h"

namespace xqKIT {
class xq_tcp;
class xq_thread_registry;
}

class i_restart;
class tm_buff;

// The record the application hands to start, read from "all.cfg".
struct tm_reserve_settings {
  int32_t role = 0;           // "RES_ACTIVE": 0 off, 1 main, 2 standby
  std::string address1;       // "RES_ADDR1": the main's address (the standby may list several)
  std::string address2;       // "RES_ADDR2": the only standby address a main accepts; empty any
  int32_t port = 22224;       // "RES_PORT"
  int32_t timeout_ms = 5000;  // "RES_TIME_OUT"
  i_restart* application = nullptr;
  bool config_loaded = false;  // conf.xml or conf_back.xml loaded without error
};

class tm_reserve_server : public xqKIT::xq_buf_parser_factory, public i_reserve_control {
public:
  // Watcher request values.
  enum : int32_t { req_none = 0, req_takeover = 1, req_passive = 2 };

  // buff: the application's signal buffer; group: its main thread group (the transport and the
  // watchers run there). Neither is owned. Stopped, state 1 with link 0.
  tm_reserve_server(tm_buff* buff, xqKIT::xq_thread_registry* group);
  // Runs stop and deletes the transport (its threads must have ended: the owner waits on the
  // group first).
  ~tm_reserve_server() override;
  tm_reserve_server(const tm_reserve_server&) = delete;
  tm_reserve_server& operator=(const tm_reserve_server&) = delete;

  // True when the start was refused after an unexpected restart (state 6, nothing started);
  // false otherwise (a started controller is left as it is). An exception of the buffer's start
  // (role 0) reaches the caller.
  bool start(const tm_reserve_settings& settings);
  // Deletes "timestart" (also when never started); a started controller: stopped, state 1, the
  // buffer stopped, the transport stopped. The watchers end within 100 ms.
  void stop();

  void set_state(int8_t state, int8_t link);
  void set_link_state(int8_t link) override;
  // The state byte of the signal buffer.
  int8_t state();

  // ---- i_reserve_control --------------------------------------------------------------------
  void set_mode(bool wait) override;
  void arm_takeover() override;
  void request_passive() override;
  void main_link_lost() override;
  i_restart* application() override { return settings_.application; }
  const tm_reserve_files& files() override { return files_; }
  // Tests place the files elsewhere (before start).
  void set_files(const tm_reserve_files& files) { files_ = files; }

  // ---- xq_buf_parser_factory ----------------------------------------------------------------
  // The link handler for a new connection, or null to refuse it.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  xqKIT::xq_log* log() override;
  std::string name() override { return "RES"; }

  // "timestart" of this installation.
  static std::string timestart_path();
  // The unexpected-restart check runs once per process; tests let the next start check again.
  static void restart_check_forget();

private:
  static void* standby_watch_entry(void* self);
  static void* main_watch_entry(void* self);
  void standby_watch();
  void main_watch();
  // Starts the main's watcher unless it runs (controller lock held).
  void start_main_watch();
  bool elapsed_locked() const;
  // True when this process started less than 300 s after an earlier start that never stopped;
  // only the first call of the process checks.
  static bool check_unexpected_restart();

  tm_buff* buff_;
  xqKIT::xq_thread_registry* group_;
  xqKIT::xq_mutex lock_;
  std::unique_ptr<xqKIT::xq_tcp> transport_;
  tm_reserve_settings settings_;
  tm_reserve_files files_;
  int64_t stamp_ = 0;                  // controller lock
  std::atomic<int32_t> request_{req_none};
  std::atomic<bool> stopped_{true};
  std::atomic<bool> main_watch_running_{false};
  // Main: a link ended before "sStop"; the watcher counts from stamp_ whatever links follow.
  bool alone_armed_ = false;  // controller lock
};
