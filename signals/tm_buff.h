// The signal buffer of one loaded configuration: tm_queue plus the engine's own state.
//
// The application creates one with its main log and the volatile-log flag set; the web
// interface's configuration test creates a temporary one in check mode. The creator installs
// its thread-log hook on thread_group() (set_start_hook). Start and stop of the engine, its
// threads and the calculation cycle build on the flags kept here.
//
// Threads: the stopped and first-cycle flags are guarded by the component thread group's lock;
// everything else is set at load or read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tm_queue.h"

class tm_buff : public tm_queue {
public:
  // check_mode: a configuration test's buffer (expression functions with runtime effects are
  // stubs). volatile_log: every component log goes to the volatile log folder.
  tm_buff(xqKIT::xq_log* log, bool check_mode, bool volatile_log);
  ~tm_buff() override;

  // The buffer's text query for the web command "exp": the expression layout of the signal the
  // text names, through the layout function the server core installs (the layout needs the
  // configuration lock, which lives there). False, out left alone, when none is installed or it
  // gives no layout.
  bool text_query(const std::string& text, std::string& out) override;
  using t_layout_fn = std::string (*)(tm_buff& buff, const std::string& ident);
  // Installed once at static initialisation by the module that computes layouts.
  static void set_layout_function(t_layout_fn fn);

  bool check_mode() const { return check_mode_ != 0; }
  bool volatile_log() const { return volatile_log_ != 0; }

  // The stopped flag under the thread group's lock: 1 at construction; the engine's threads end
  // when it is set.
  bool is_stopped();
  void set_stopped(bool on);
  // Set by the calculation thread after its first cycle (thread group's lock).
  bool first_cycle_done();
  void set_first_cycle_done(bool on);

  // "clients.json" in the configuration folder (tm_queue::load_clients_file).
  int load_clients();
  // After the web interface saved a file of the configuration folder: group "(CFG)" and file
  // "clients.json" reload the raw subscriptions (load_clients' result); anything else gives 1.
  int on_config_file_saved(const std::string& group, const std::string& file);

  // Components started after the first cycle and stopped at the end (filled by the load).
  std::vector<i_started*>& startable() { return startable_; }
  // The application object, not owned.
  i_restart* application = nullptr;
  uint8_t mode = 0;  // 0 work, 1 wait

  // Working times of the cycle and the timer pass (monotonic ns).
  int64_t timeout_check_ns;
  int64_t timeout_horizon_ns = 86400000000000LL;
  int64_t timer_pass_ns[2];

private:
  uint8_t check_mode_;
  uint8_t volatile_log_;
  uint8_t stopped_ = 1;
  uint8_t first_cycle_ = 0;
  std::vector<i_started*> startable_;
};
