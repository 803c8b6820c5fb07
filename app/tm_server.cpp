#include "app/tm_server.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "archives/tm_archive_factory.h"
#include "components/signals/tm_expr_layout.h"
#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "foundation/tm_dir_cleaner.h"
#include "iec60870/tm_iec103.h"
#include "signals/tm_engine.h"
#include "foundation/tm_paths.h"
#include "core/tm_plugin_types.h"
#include "signals/tm_saved_vals.h"
#include "redundancy/tm_reserve_server.h"
#include "web/tm_standin_web.h"
#include "web/tm_ws_cmd.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

// The target name of the build, written into the main log at every start.
#ifndef TM_BUILD_TARGET
#define TM_BUILD_TARGET "RUT9XX"
#endif

using namespace xqKIT;

namespace {

constexpr int32_t k_group_poll_ms = 50;
constexpr int32_t k_group_wait_ms = 90000;
constexpr int32_t k_watchdog_log_size = 10240;
constexpr int32_t k_thread_log_size = 10000;
constexpr int32_t k_main_log_min = 10000;
constexpr int32_t k_main_log_max = 10000000;
// Data written before this version cannot be read by this program: the stored signal table goes.
constexpr int k_oldest_readable_version = 84;
// The restart delay and the supervision period are slept in steps of at most this, so that the
// final stop and the destructor are not held up by a long pause.
constexpr int32_t k_pause_step_ms = 20;

xq_mutex& process_lock() {
  static xq_mutex* lock = new xq_mutex();  // lives until the process ends
  return *lock;
}
tm_server_timing g_timing;           // process_lock()
bool g_data_version_checked = false;  // process_lock()
std::atomic<bool> g_disturbance_active{false};

std::string svr_text(const char* key) { return xq_svr_locstr().get(key); }

// The error line of an exception that escaped a step of a start or a stop.
void log_exception(const char* step, const std::exception* e) {
  xq_log_main().err(std::string(step) + ": " + (e != nullptr ? e->what() : "unknown exception"));
}

}  // namespace

bool disturbance_active() { return g_disturbance_active.load() || iec103_station_active(); }
void disturbance_active_set(bool on) { g_disturbance_active.store(on); }

tm_server_timing tm_server_timing_get() {
  xq_mutex_guard guard(process_lock());
  return g_timing;
}

void tm_server_timing_set(const tm_server_timing& timing) {
  xq_mutex_guard guard(process_lock());
  g_timing = timing;
  if (g_timing.supervision_ms < 1) g_timing.supervision_ms = 1;
  if (g_timing.restart_delay_ms < 1) g_timing.restart_delay_ms = 1;
  if (g_timing.guard_poll_ms < 1) g_timing.guard_poll_ms = 1;
  if (g_timing.guard_limit_ms < 1) g_timing.guard_limit_ms = 1;
  if (g_timing.engine_step_ms < 0) g_timing.engine_step_ms = 0;
}

// ---- Construction ------------------------------------------------------------------------------
tm_server::tm_server()
    : main_(k_group_poll_ms),
      supervision_(k_group_poll_ms),
      web_(k_group_poll_ms),
      watchdog_(&watchdog_log_, &supervision_) {
  main_.set_start_hook(&thread_log_line);
  supervision_.set_start_hook(&thread_log_line);
  web_.set_start_hook(&thread_log_line);
  tm_ws_sessions::instance().load();
  tm_users_buff::instance();
  tm_threads_log().open(path_log_file("tm_threads", true), k_thread_log_size, 0);
  supervision_.start(&supervision_thread, this);
}

tm_server::~tm_server() {
  {
    xq_mutex_guard guard(supervision_.mutex());
    supervision_stop_ = 1;
  }
  watchdog_.stop();
  supervision_.wait(0, k_group_wait_ms);
  // A delayed restart still pausing sees the flag and ends; one that is running finishes first.
  ended_.store(true);
  while (restarts_pending_.load() != 0) xq_sleep_ms(10);
  {
    xq_mutex_guard guard(restart_lock_);
    try {
      stop_locked();
    } catch (const std::exception& e) {
      log_exception("tm_server_stop", &e);
    } catch (...) {
      log_exception("tm_server_stop", nullptr);
    }
  }
  watchdog_log_.close();
}

// ---- Entry point -------------------------------------------------------------------------------
int tm_server::work_start() {
  xq_mutex_guard guard(restart_lock_);
  if (ended_.load()) return static_cast<int>(tm_start_failure::start);
  int result;
  try {
    result = start_locked();
  } catch (const std::exception& e) {
    log_exception("work_start", &e);
    result = static_cast<int>(tm_start_failure::start);
  } catch (...) {
    log_exception("work_start", nullptr);
    result = static_cast<int>(tm_start_failure::start);
  }
  starts_.fetch_add(1);
  return result;
}

int tm_server::stop() {
  // Marked before the lock is asked for: delayed restarts queued on the lock ahead of this stop
  // then end without a stop and start of their own once they get it.
  ended_.store(true);
  xq_mutex_guard guard(restart_lock_);
  return stop_locked();
}

int tm_server::tm_server_stop() {
  xq_mutex_guard guard(restart_lock_);
  return stop_locked();
}

// ---- Start ---------------------------------------------------------------------------------------
int tm_server::start_locked() {
  tm_start_failure first = tm_start_failure::none;
  auto failed = [&first](tm_start_failure what) {
    if (first == tm_start_failure::none) first = what;
  };
  xq_log& log = xq_log_main();

  thread_log_line("work_start-------------");
  // The main log opens only after "all.cfg" gave its size: at a first start these errors are
  // written once it is open, as the settings error is.
  std::vector<std::string> early_errors;
  if (plugin_type_loader() == 0) {
    early_errors.push_back("plug-in types were not read");
    failed(tm_start_failure::plugins);
  }
  if (plugin_js_init_conf() == 0) {
    early_errors.push_back("plinit.js of the configurator was not written");
    failed(tm_start_failure::plugins);
  }
  if (plugin_js_init_client() == 0) {
    early_errors.push_back("plinit.js of the web client was not written");
    failed(tm_start_failure::plugins);
  }
  if (db_reset_.exchange(false)) db_reset();

  const std::string cfg_path = path_all_cfg();
  xq_cfg cfg(cfg_path);
  // Worded at once, while errno still tells why the file could not be read.
  const std::string cfg_error = cfg.read_failed() ? xq_svr_locmes().file_read_err(cfg_path) : "";

  const std::string main_path = path_main_log(true);
  if (!log.open(main_path, main_log_limit(cfg.get_int("LOG_SIZE_SERVER", 1000, true)), 0)) {
    const std::string text = xq_svr_locmes().file_write_err(main_path);
    tm_threads_log().err(text);
    // The thread log mostly lies in the same folder and fails with it; the error output is
    // then the only place left (the console, or the service manager's log).
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    failed(tm_start_failure::main_log);
  }
  for (const std::string& text : early_errors) log.err(text);
  if (!cfg_error.empty()) {
    log.err(cfg_error);
    failed(tm_start_failure::settings);
  }
  const std::string watchdog_path = path_log_file("watchdog", false);
  if (!watchdog_log_.open(watchdog_path, k_watchdog_log_size, 0)) {
    log.err(xq_svr_locmes().file_write_err(watchdog_path));
    failed(tm_start_failure::watchdog_log);
  }

  log.mes(xq_banner_line(svr_text(".tmServer") + " " + data_version_text() + " " +
                         svr_text(".START") + " " + "(" + xq_svr_locstr().lang() + ")"));
  log.mes(TM_BUILD_TARGET);
  log.mes("pid " + std::to_string(static_cast<long>(getpid())));
  if (tm_program_path_fallback()) log.war("app_path_init");
  log.mes(std::string(xq_host_big_endian() ? "big" : "little") + " endian");

  if (cfg.get_int("WATCHDOG", 1, true) != 0) {
    watchdog_.start();
  } else {
    watchdog_.stop();
  }
  if (!cfg.read_failed()) {
    check_data_version(cfg);
  } else {
    // The stored "VERSION" is unknown, not 0: checking it would delete the stored signal table
    // of an installation whose settings merely could not be read. The check waits for the
    // first start that reads them.
    log.war("data version not checked, stored data kept: could not read " + cfg_path);
  }
  select_db_dir(0);
  {
    // The saved values open anew with every signal buffer: a failure at an earlier start is
    // tried again and a replaced file is taken. Under the configuration lock, so that no
    // configuration test is half-way through its limits meanwhile.
    xq_mutex_guard loads(config_mutex());
    tm_vals_store_reopen();
  }

  {
    xq_mutex_guard app(main_.mutex());
    // The buffer answers the web command "exp" with the expression layout and makes its two
    // archives when its engine first starts in work mode.
    static tm_archive_factory archives;
    tm_buff_links links;
    links.archives = &archives;
    links.text_query = &expression_layout_query();
    buff_ = new tm_buff(&log, false, true, links);
    buff_->application = this;
    buff_->thread_group().set_start_hook(&thread_log_line);
    const int32_t step = tm_server_timing_get().engine_step_ms;
    if (step > 0) buff_->engine().set_thread_step_ms(step);
  }
  reserve_ = new tm_reserve_server(buff_, &main_);
  ws_ = new tm_ws(buff_, &web_, this);
  tm_ws_send_set_handlers(tm_ws_command_handlers());

  tm_reserve_settings settings;
  settings.role = cfg.get_int("RES_ACTIVE", 0, true);
  settings.address1 = cfg.get_str("RES_ADDR1", "", true);
  settings.address2 = cfg.get_str("RES_ADDR2", "", true);
  settings.port = cfg.get_int("RES_PORT", 22224, true);
  settings.timeout_ms = cfg.get_int("RES_TIME_OUT", 5000, true);
  settings.application = this;
  mode_.store(settings.role);

  int loaded = 0;
  try {
    loaded = load_config(*buff_, fallback_ != 0 ? path_conf_back_xml() : path_conf_xml(), false,
                         true);
  } catch (const std::exception& e) {
    log_exception("load_config", &e);
  } catch (...) {
    log_exception("load_config", nullptr);
  }
  settings.config_loaded = loaded != 0;
  // What the load needed only while it ran (the document, the check's tables) is free now.
  xq_heap_trim();

  if (settings.role == 2 || loaded != 0) {
    if (loaded == 0) failed(tm_start_failure::config);  // a standby without its configuration
    try {
      if (reserve_->start(settings)) {
        // Armed here rather than by the guard thread, so that a stop coming before that thread
        // runs finds it armed and disarms it.
        {
          xq_mutex_guard app(main_.mutex());
          guard_flag_ = 1;
        }
        main_.start(&guard_thread, this);
      }
    } catch (const std::exception& e) {
      log_exception("tm_reserve_server::start", &e);
      failed(tm_start_failure::start);
    } catch (...) {
      log_exception("tm_reserve_server::start", nullptr);
      failed(tm_start_failure::start);
    }
    if (disturbance_active() && cfg.read_failed()) {
      // The default limits may lie below the configured ones: cleaning with them would delete
      // records the installation keeps. The next start that reads "all.cfg" cleans.
      log.war("disturbance folder not cleaned: could not read " + cfg_path);
    } else if (disturbance_active()) {
      dir_cleaner::t_settings limits;
      read_dis_limits(&cfg, limits.size_limit, limits.count_limit);
      limits.folder = path_dis_dir();
      limits.mask = "*";
      limits.log = &log;
      limits.group = &main_;
      dis_cleaner_ = new dir_cleaner();
      dis_cleaner_->configure(limits);
      dis_cleaner_set(dis_cleaner_);
    }
  } else {
    log.err(svr_text("SvrErrStartConf"));
    if (fallback_ == 0) {
      log.war(svr_text("SvrWarStartRestart") + " " + "conf_back.xml");
      fallback_ = 1;
      restart();
      // Not a failed start yet: the restart with conf_back.xml settles it, and the entry point
      // would report a failure here as one of the application threads.
      return static_cast<int>(first);
    }
    // The fall-back file failed too: the web interface still comes up, without a configuration.
    failed(tm_start_failure::config);
  }

  fallback_ = 0;
  try {
    ws_->start();
  } catch (const std::exception& e) {
    log_exception("tm_ws::start", &e);
    failed(tm_start_failure::start);
  }
  if (cfg.save() != 1 && cfg_error.empty()) {
    log.err(xq_svr_locmes().file_write_err(cfg_path));
    failed(tm_start_failure::settings);
  }
  return static_cast<int>(first);
}

int32_t tm_server::main_log_limit(int kb) {
  const int64_t bytes = static_cast<int64_t>(kb) * 1000;
  if (bytes < k_main_log_min) return k_main_log_min;
  if (bytes > k_main_log_max) return k_main_log_max;
  return static_cast<int32_t>(bytes);
}

void tm_server::data_version_check_forget() {
  xq_mutex_guard guard(process_lock());
  g_data_version_checked = false;
}

void tm_server::check_data_version(xq_cfg& cfg) {
  {
    xq_mutex_guard guard(process_lock());
    if (g_data_version_checked) return;
    g_data_version_checked = true;
  }
  const int stored = cfg.get_int("VERSION", 0, true);
  const int base = base_data_version();
  if (stored == base) return;
  cfg.set_int("VERSION", base);
  // Written at once: the check runs once per process, and a start that ends early (a failed
  // conf.xml) saves nothing, so the next process would remove the stored table again.
  xq_cfg version(cfg.file_name());
  version.set_int("VERSION", base);
  if (version.save() != 1) xq_log_main().err(xq_svr_locmes().file_write_err(cfg.file_name()));
  if (stored < base && stored < k_oldest_readable_version) {
    const std::string path = path_sigs_sqlite();
    xq_log_main().war("remove " + path);
    if (std::remove(path.c_str()) != 0) xq_log_main().err(xq_svr_locmes().file_del_err(path));
  }
}

void tm_server::db_reset() {
  xq_log& log = xq_log_main();
  const xq_locmes& mes = xq_svr_locmes();
  const std::string name = mes.text("DbReset", "reset DB - ");
  log.mes(mes.start_line(name));

  const std::string sigs = path_sigs_sqlite();
  if (std::remove(sigs.c_str()) != 0) log.err(mes.file_del_err(sigs));

  // Both archive folders together, at most 100 files, deleted in name order.
  std::set<std::string> files;
  xq_file_find_pars pars;
  pars.max_depth = 1;
  pars.max_count = 100;
  pars.pattern = "*.sqlite";
  pars.folder = xq_path_part(path_ts_sqlite(), ppDRIVE_DIR);
  xq_file_find(files, pars);
  pars.folder = xq_path_part(path_ti_sqlite(), ppDRIVE_DIR);
  if (files.size() < 100) xq_file_find(files, pars);
  for (const std::string& file : files) {
    if (std::remove(file.c_str()) == 0) {
      log.mes(mes.file_deleted(file));
    } else {
      log.err(mes.file_del_err(file));
    }
  }
  log.mes(mes.stop_line(name));
}

// ---- Stop ----------------------------------------------------------------------------------------
int tm_server::stop_locked() {
  if (buff_ == nullptr && reserve_ == nullptr && ws_ == nullptr) return 0;
  {
    xq_mutex_guard app(main_.mutex());
    guard_flag_ = 0;
  }
  if (ws_) ws_->stop();
  if (reserve_) reserve_->stop();
  main_.wait(0, k_group_wait_ms);
  // Cleared first: a web command or a station still calling through the holder is waited for.
  dis_cleaner_set(nullptr);
  delete dis_cleaner_;
  dis_cleaner_ = nullptr;
  delete ws_;
  ws_ = nullptr;
  delete reserve_;
  reserve_ = nullptr;
  {
    xq_mutex_guard app(main_.mutex());
    delete buff_;
    buff_ = nullptr;
  }
  xq_log_main().mes(xq_banner_line(svr_text(".tmServer") + " " + svr_text(".STOP")));
  plugin_types_clear();
  return 0;
}

// ---- Delayed restart -------------------------------------------------------------------------------
void tm_server::restart() {
  restarts_requested_.fetch_add(1);
  if (ended_.load()) return;
  restarts_pending_.fetch_add(1);
  if (xq_thread_start(&restart_thread, this) == pthread_t{}) {
    restarts_pending_.fetch_sub(1);
    xq_log_main().err("restart: the thread could not be started");
  }
}

void* tm_server::restart_thread(void* self) {
  tm_server* server = static_cast<tm_server*>(self);
  server->restart_run();
  // The last touch of the object: the destructor waits for this count.
  server->restarts_pending_.fetch_sub(1);
  return nullptr;
}

void tm_server::restart_run() {
  if (!pause_unless_ended(tm_server_timing_get().restart_delay_ms)) return;
  xq_log_main().mes(svr_text(".reboot"));
  xq_mutex_guard guard(restart_lock_);
  if (ended_.load()) return;
  try {
    stop_locked();
    start_locked();
    starts_.fetch_add(1);
  } catch (const std::exception& e) {
    log_exception("restart", &e);
  } catch (...) {
    log_exception("restart", nullptr);
  }
  restarts_done_.fetch_add(1);
}

bool tm_server::pause_unless_ended(int32_t ms) {
  for (int32_t slept = 0; slept < ms; slept += k_pause_step_ms) {
    if (ended_.load()) return false;
    xq_sleep_ms(ms - slept < k_pause_step_ms ? ms - slept : k_pause_step_ms);
  }
  return !ended_.load();
}

// ---- Restart guard -----------------------------------------------------------------------------
void* tm_server::guard_thread(void* self) {
  tm_server* server = static_cast<tm_server*>(self);
  server->guard_run();
  server->main_.thread_exit();
}

void tm_server::guard_run() {
  main_.thread_enter("RESTART GUARD");
  const tm_server_timing timing = tm_server_timing_get();
  const int64_t armed_at = xq_time_ms();
  for (;;) {
    xq_sleep_ms(timing.guard_poll_ms);
    bool armed;
    {
      xq_mutex_guard app(main_.mutex());
      armed = guard_flag_ != 0;
    }
    if (!armed) break;
    if (xq_time_ms() - armed_at > timing.guard_limit_ms) {
      // One restart: the guard's work is done, and the restart's stop waits for this group.
      restart();
      break;
    }
  }
  xq_mutex_guard app(main_.mutex());
  guard_flag_ = 0;
}

bool tm_server::guard_armed() {
  xq_mutex_guard app(main_.mutex());
  return guard_flag_ != 0;
}

// ---- Thread supervision --------------------------------------------------------------------------
void* tm_server::supervision_thread(void* self) {
  tm_server* server = static_cast<tm_server*>(self);
  server->supervision_run();
  server->supervision_.thread_exit();
}

void tm_server::supervision_run() {
  supervision_.thread_enter("TEST THREADS");
  for (;;) {
    const int32_t period = tm_server_timing_get().supervision_ms;
    for (int32_t slept = 0; slept < period; slept += k_pause_step_ms) {
      {
        xq_mutex_guard guard(supervision_.mutex());
        if (supervision_stop_ != 0) return;
      }
      xq_sleep_ms(period - slept < k_pause_step_ms ? period - slept : k_pause_step_ms);
    }
    {
      xq_mutex_guard guard(supervision_.mutex());
      if (supervision_stop_ != 0) return;
    }

    std::string name;
    uint32_t id = 0;
    {
      xq_mutex_guard app(main_.mutex());
      if (buff_ != nullptr) id = buff_->thread_group().find_dead(name);
    }
    // The application's own groups are looked at also while a buffer exists: the watchdog and
    // the redundancy watchers live there.
    if (id == 0) id = web_.find_dead(name);
    if (id == 0) id = main_.find_dead(name);
    if (id == 0) id = supervision_.find_dead(name);
    if (id == 0) continue;

    const std::string text = svr_text(".STOP") + ": " + svr_text("ThErrEnd") + " " +
                             std::to_string(id) + " '" + name + "'";
    watchdog_log_.err(text);
    xq_log_main().err(text);
    {
      // Under the restart lock, so a delayed restart never stops at the same time, and with
      // the end flag set before the lock is asked for, so a delayed restart queued on the lock
      // does nothing and none starts the application again before the reboot.
      ended_.store(true);
      xq_mutex_guard guard(restart_lock_);
      try {
        stop_locked();
      } catch (const std::exception& e) {
        log_exception("tm_server_stop", &e);
      } catch (...) {
        log_exception("tm_server_stop", nullptr);
      }
    }
    watchdog_log_.err("REBOOT");
    tm_sys_start("REBOOT");
    return;
  }
}

// ---- i_restart -----------------------------------------------------------------------------------
int tm_server::end_application() { return tm_end_application(); }

int tm_server::standby_refusal(std::string& text) {
  xq_mutex_guard app(main_.mutex());
  if (buff_ == nullptr || mode_.load() != 2) return 1;
  text = svr_text(".reserve") + " " + svr_text(".tmServer");
  return 0;
}

int tm_server::reserve_mode() { return mode_.load(); }

void tm_server::request_db_reset() { db_reset_.store(true); }

// ---- Observation -----------------------------------------------------------------------------------
bool tm_server::has_buffer() {
  xq_mutex_guard app(main_.mutex());
  return buff_ != nullptr;
}

bool tm_server::with_buffer(void (*fn)(tm_buff& buff, void* arg), void* arg) {
  xq_mutex_guard app(main_.mutex());
  if (buff_ == nullptr) return false;
  fn(*buff_, arg);
  return true;
}

i_app_entry* tm_server_create() { return new tm_server(); }
