#include "redundancy/tm_reserve_server.h"

#include <cstdio>
#include <exception>

#include "foundation/tm_paths.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {

// A start this close to the previous one, without a regular stop between, is unexpected.
constexpr int64_t k_unexpected_restart_s = 300;
constexpr int k_watch_step_ms = 100;
constexpr int64_t k_ns_per_ms = 1000000;

xq_mutex& check_lock() {
  static xq_mutex* lock = new xq_mutex();  // lives until the process ends
  return *lock;
}
bool g_restart_checked = false;  // check_lock()

// What a watcher's switch throws ends neither the watcher nor the process.
template <class F>
void logged(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    xq_log_main().err(std::string(what) + ": " + e.what());
  } catch (...) {
    xq_log_main().err(std::string(what) + ": unknown exception");
  }
}

}  // namespace

tm_reserve_server::tm_reserve_server(tm_buff* buff, xq_thread_registry* group)
    : buff_(buff), group_(group), files_(tm_reserve_files::installation()) {
  settings_.port = 0;
  set_state(1, 0);
}

tm_reserve_server::~tm_reserve_server() {
  stop();
  transport_.reset();
}

// ---- Start and stop -------------------------------------------------------------------------

bool tm_reserve_server::start(const tm_reserve_settings& settings) {
  {
    xq_mutex_guard guard(lock_);
    if (check_unexpected_restart()) {
      set_state(6, 0);
      return true;
    }
    if (!stopped_) return false;
    settings_ = settings;
    stopped_ = false;
  }
  xq_tcp_params params;
  params.address = settings_.address1;
  params.port = settings_.port;
  params.factory = this;
  params.own_thread = 1;
  switch (settings_.role) {
    case 0:
      set_mode(false);
      set_state(2, 0);
      break;
    case 1: {
      // The states first: a standby that links at once sets the link byte to 2 itself.
      set_state(2, 1);
      {
        xq_mutex_guard guard(lock_);
        stamp_ = xq_tick();
        start_main_watch();
      }
      if (!transport_) transport_.reset(new xq_tcp_server(*group_));
      params.sock_hold = 2;
      transport_->start(params);
      break;
    }
    case 2:
      if (settings_.config_loaded) {
        arm_takeover();
        if (!group_->start(&standby_watch_entry, this)) {
          xq_log_main().err("RES: could not start the thread \"reserve\"");
        }
      }
      // Without a loaded configuration the standby never takes over: it waits for the main's.
      set_state(3, 0);
      if (!transport_) transport_.reset(new xq_tcp_client(*group_));
      params.sock_hold = 0;
      transport_->start(params);
      break;
    default:
      break;
  }
  return false;
}

void tm_reserve_server::stop() {
  std::remove(timestart_path().c_str());
  {
    xq_mutex_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  set_state(1, 0);
  buff_->stop();
  if (transport_) transport_->stop();
}

// ---- States and modes -----------------------------------------------------------------------

void tm_reserve_server::set_state(int8_t state, int8_t link) {
  buff_->set_res_state(state);
  buff_->set_link_state(link);
}

void tm_reserve_server::set_link_state(int8_t link) {
  // A link that ends after the stop leaves the stopped state as stop wrote it.
  xq_mutex_guard guard(lock_);
  if (stopped_) return;
  buff_->set_link_state(link);
}

int8_t tm_reserve_server::state() { return buff_->res_state(); }

void tm_reserve_server::set_mode(bool wait) {
  // Every switch of the buffer runs under the controller lock, so that switches of the link
  // threads and the watchers end in one mode, and none starts the buffer after stop.
  xq_mutex_guard guard(lock_);
  if (stopped_) return;
  if (!buff_->is_stopped()) {
    if ((buff_->mode != 0) == wait) return;
    buff_->stop();
  }
  // A passive standby holds no client connection of its own channels.
  if (wait && settings_.role == 2) xq_tcp_sock_hold::clear();
  buff_->start(wait ? 1 : 0);
}

void tm_reserve_server::arm_takeover() {
  xq_mutex_guard guard(lock_);
  if (stopped_) return;
  set_state(4, 0);
  request_ = req_takeover;
  stamp_ = xq_tick();
}

void tm_reserve_server::request_passive() {
  xq_mutex_guard guard(lock_);
  if (stopped_) return;
  set_state(3, 0);
  request_ = req_passive;
}

void tm_reserve_server::main_link_lost() {
  xq_mutex_guard guard(lock_);
  if (stopped_ || settings_.role != 1) return;
  if (!buff_->is_stopped() && buff_->mode == 0) return;  // works already
  // The count runs from the first link that failed: standbys that link again and again
  // without completing (another version, say) do not keep the main passive.
  if (!alone_armed_) {
    alone_armed_ = true;
    stamp_ = xq_tick();
  }
  start_main_watch();
}

bool tm_reserve_server::elapsed_locked() const {
  return xq_tick() - stamp_ > static_cast<int64_t>(settings_.timeout_ms) * k_ns_per_ms;
}

// ---- Watchers -------------------------------------------------------------------------------

void tm_reserve_server::start_main_watch() {
  if (main_watch_running_) return;
  main_watch_running_ = true;
  if (!group_->start(&main_watch_entry, this)) {
    main_watch_running_ = false;
    xq_log_main().err("RES: could not start the thread \"main\"");
  }
}

void* tm_reserve_server::main_watch_entry(void* self) {
  static_cast<tm_reserve_server*>(self)->main_watch();
  return nullptr;
}

void* tm_reserve_server::standby_watch_entry(void* self) {
  static_cast<tm_reserve_server*>(self)->standby_watch();
  return nullptr;
}

void tm_reserve_server::main_watch() {
  group_->thread_enter("main");
  for (bool done = false; !done;) {
    xq_sleep_ms(k_watch_step_ms);
    xq_mutex_guard guard(lock_);
    // Decided, and the watcher marked gone, under one hold of the lock: a link that ends after
    // this look starts the watcher again.
    if (stopped_) {
      done = true;
    } else if (!buff_->is_stopped() && buff_->mode == 0) {
      done = true;  // the link's "sStop" came first
    } else if (!alone_armed_ && buff_->link_state() == 2) {
      // At the start a standby that links hands the decision to its link; after a failed link
      // the count goes on until a link completes.
      done = true;
    } else if (elapsed_locked()) {
      logged("RES main", [&] { set_mode(false); });
      done = true;
    }
    if (done) {
      main_watch_running_ = false;
      alone_armed_ = false;
    }
  }
  group_->thread_exit();
}

void tm_reserve_server::standby_watch() {
  group_->thread_enter("reserve");
  for (;;) {
    xq_sleep_ms(k_watch_step_ms);
    xq_mutex_guard guard(lock_);
    if (stopped_) break;
    if (request_ == req_takeover && elapsed_locked()) {
      request_ = req_none;
      logged("RES reserve", [&] {
        // A standby that works already (a link came and went without "sStop") keeps working
        // as it is; a waiting one starts anew in work mode.
        if (buff_->is_stopped() || buff_->mode != 0) {
          buff_->stop();
          set_mode(false);
        }
      });
      set_state(2, 0);
    } else if (request_ == req_passive) {
      request_ = req_none;
      logged("RES reserve", [&] { set_mode(true); });
    }
  }
  group_->thread_exit();
}

// ---- Links ----------------------------------------------------------------------------------

xq_buf_parser* tm_reserve_server::create_parser(i_canal* /*channel*/, const std::string& peer) {
  if (settings_.role == 1) {
    if (!settings_.address2.empty() && settings_.address2 != peer) return nullptr;
    // The look and the new handler under the lock: of two standbys linking at once, one wins.
    xq_mutex_guard guard(lock_);
    if (stopped_) return nullptr;
    if (buff_->link_state() == 2) {
      xq_log_main().err("Резервный уже подключен.");
      return nullptr;
    }
    if (buff_->is_stopped()) set_mode(true);
    return new tm_reserve_main(buff_, this);
  }
  if (settings_.role == 2) {
    xq_mutex_guard guard(lock_);
    if (stopped_) return nullptr;
    if (buff_->is_stopped()) set_mode(true);
    return new tm_reserve_res(buff_, this);
  }
  return nullptr;
}

xq_log* tm_reserve_server::log() { return &xq_log_main(); }

// ---- Unexpected restart ---------------------------------------------------------------------

std::string tm_reserve_server::timestart_path() { return path_program_dir() + "timestart"; }

void tm_reserve_server::restart_check_forget() {
  xq_mutex_guard guard(check_lock());
  g_restart_checked = false;
}

bool tm_reserve_server::check_unexpected_restart() {
  {
    xq_mutex_guard guard(check_lock());
    if (g_restart_checked) return false;
    g_restart_checked = true;
  }
  const std::string path = timestart_path();
  const bool big = xq_host_big_endian();
  unsigned char bytes[8] = {};
  const bool have_previous = xq_file_read(path, bytes, sizeof bytes) == sizeof bytes;
  const int64_t previous =
      big ? xq_byte_order.get_i64_be(bytes) : xq_byte_order.get_i64_le(bytes);
  if (!have_previous) xq_log_main().war("не найден файл " + path);

  const int64_t now = xq_time_ms();
  if (big) {
    xq_byte_order.set_i64_be(now, bytes);
  } else {
    xq_byte_order.set_i64_le(now, bytes);
  }
  if (xq_file_write(path, bytes, sizeof bytes, true) != 1) {
    xq_log_main().err("не удалось создать файл " + path);
  }

  if (!have_previous) return false;
  // Long enough ago (a damaged file's far past included, without an overflowing difference).
  if (previous < now - k_unexpected_restart_s * 1000) return false;
  // A previous start in the future counts as unexpected too (d negative).
  const int64_t seconds = previous > now ? -((previous - now) / 1000) : (now - previous) / 1000;
  if (seconds >= k_unexpected_restart_s) return false;
  xq_log_main().war("Зафиксирована неожиданная перегрузка через " + std::to_string(seconds) +
                    " секунд после старта.");
  return true;
}
