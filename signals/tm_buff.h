// The signal buffer of one loaded configuration: tm_queue plus the engine that runs it.
//
// Use (the application object; the redundancy link switches a node with stop then start):
//   tm_buff buff(&log, false, false, links);  // links: archive factory, text query; the
//                                             // engine, stored table and watchers come with it
//   buff.application = app;                   // optional: restart, redundancy mode
//   load_config(buff, "", false, true);       // core/tm_config_load.h; 0: failed, see the log
//   buff.start(0);                            // 0 work, 1 wait (standby)
//   ...                                       // components hand values in, web sessions watch
//   buff.stop();                              // also done by the destructor
// The web interface's configuration test makes a temporary buffer in check mode, loads it and
// never starts it. The creator installs its thread-log hook on thread_group() (set_start_hook).
//
// Ownership: the buffer owns its engine (tm_engine.h), its stored signal table (tm_stored.h)
// and its web watchers (tm_watch.h); the destructor stops the engine before anything goes, and
// the engine goes first, then the watchers, the stored table and the tm_queue part. The engine
// is wired at construction with the stored table, the watchers and the timer pass (tm_timer.h);
// the first start gives it the process store of saved values (tm_saved_vals.h) for the limits
// when the configuration has limit signals (the load opened that store already; a buffer made
// outside an installation never opens it).
//
// Threads: start and stop are serialised by the engine's start/stop lock and must be called
// holding no buffer lock, never from an engine or component thread of this buffer (stop waits
// for them). The stopped and first-cycle flags are guarded by the component thread group's lock;
// everything else is set at load or read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signals/tm_queue.h"
#include "signals/tm_timer.h"
#include "foundation/xq_ptr.h"

class tm_buff;
class tm_engine;
class tm_stored_table;
class tm_watchers;

// The answer of the buffer's text query (the web command "exp": the expression layout of a
// signal). It lives above the engine, beside the configuration lock it takes; any web thread may
// call it while the engine runs.
class i_text_query {
public:
  virtual ~i_text_query() = default;
  // The answer for the text; empty when there is none.
  virtual std::string answer(tm_buff& buff, const std::string& text) = 0;
};

// What the creator of a buffer gives it of the layers above the engine, at construction; the
// buffer owns none of them and each must outlive it. Null: none (no archives; no layout).
struct tm_buff_links {
  i_archive_factory* archives = nullptr;
  i_text_query* text_query = nullptr;
};

class tm_buff : public tm_queue {
public:
  // check_mode: a configuration test's buffer (expression functions with runtime effects are
  // stubs). volatile_log: every component log goes to the volatile log folder.
  tm_buff(xqKIT::xq_log* log, bool check_mode, bool volatile_log,
          const tm_buff_links& links = tm_buff_links());
  // Stops the engine (tm_engine::stop), then frees the engine, the watchers and the stored table.
  ~tm_buff() override;

  // ---- The engine -----------------------------------------------------------------------
  // START (tm_engine::start): mode 0 work, 1 wait. Work mode restores the signals, starts the
  // engine's threads and, after the first cycle, every startable component; an exception of a
  // component's start reaches the caller and the buffer counts as started. A started buffer is
  // left as it is. The first start of a buffer must not race with another start or stop of it.
  void start(int mode);
  // STOP (tm_engine::stop): components, archive writers, engine threads, the stored table (in
  // work mode or on a standby). A stopped buffer is left as it is.
  void stop();
  tm_engine& engine() { return *engine_; }
  tm_stored_table& store() { return *store_; }
  tm_watchers& watchers() { return *watchers_; }
  // The timer pass's own state (calculation thread).
  tm_timer_state& timer_state() { return timer_; }

  // The buffer's text query for the web command "exp": the expression layout of the signal the
  // text names, answered by the text query of the buffer's links. False, out left alone, when
  // the buffer has none or it gives no answer.
  bool text_query(const std::string& text, std::string& out) override;
  const tm_buff_links& links() const { return links_; }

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

  // Working times of the cycle and the timer pass (monotonic ns): timer_pass_ns[0] the last
  // timer pass, [1] the last processor-load pass.
  int64_t timeout_check_ns;
  int64_t timeout_horizon_ns = 86400000000000LL;
  int64_t timer_pass_ns[2];

private:
  tm_buff_links links_;
  uint8_t check_mode_;
  uint8_t volatile_log_;
  uint8_t stopped_ = 1;
  uint8_t first_cycle_ = 0;
  uint8_t limit_store_given_ = 0;  // the first start's caller only
  std::vector<i_started*> startable_;
  tm_timer_state timer_;
  // Declared in this order so that the engine, which uses the other two, goes first.
  xqKIT::xq_ptr<tm_stored_table> store_;
  xqKIT::xq_ptr<tm_watchers> watchers_;
  xqKIT::xq_ptr<tm_engine> engine_;
};
