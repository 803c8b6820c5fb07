/*
 * Refuses a process's first start when it follows an unclean one too closely, and otherwise starts
 * the signal buffer or just records a main or standby state. The time file links one process to
 * the next: the check writes it and stop deletes it. set_state also passes the link byte to the
 * buffer, from the constructor on, so buff_ must be valid for the controller's whole life.
 */
#include "redundancy/tm_standin_reserve.h"

#include <cstdio>

#include "signals/tm_buff.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// A start this close to the previous one, without a regular stop between, is unexpected.
constexpr int64_t k_unexpected_restart_s = 300;

xq_mutex& check_lock() {
  static xq_mutex* lock = new xq_mutex();  // lives until the process ends
  return *lock;
}
bool g_restart_checked = false;  // check_lock()

}  // namespace

// The thread group is where the link threads of the real controller run; the stand-in starts
// none.
tm_reserve_server::tm_reserve_server(tm_buff* buff, xq_thread_registry* /*group*/) : buff_(buff) {
  set_state(1, 0);
}

tm_reserve_server::~tm_reserve_server() { stop(); }

int tm_reserve_server::start(const res_settings& settings) {
  {
    xq_mutex_guard guard(lock_);
    // Runs before the stopped_ test and leaves stopped_ true on refusal. The check is then used
    // up, so a second start in the same process goes ahead.
    if (check_unexpected_restart()) {
      set_state(6, 0);
      return 1;
    }
    if (!stopped_) return 0;
    stopped_ = false;
    settings_ = settings;
  }
  switch (settings_.mode) {
    case 0:
      buff_->start(0);
      set_state(2, 0);
      break;
    case 1:
      set_state(2, 1);
      break;
    case 2:
      set_state(3, 0);
      break;
    default:
      break;
  }
  return 0;
}

void tm_reserve_server::stop() {
  // Done before the stopped_ test so that a stop after a refused start also clears the record.
  // That stop then returns early, and the state stays 6.
  std::remove(timestart_path().c_str());
  {
    xq_mutex_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  set_state(1, 0);
  buff_->stop();
}

void tm_reserve_server::set_link_state(int8_t link) { buff_->set_link_state(link); }

void tm_reserve_server::set_state(uint8_t state, int8_t link) {
  state_.store(state);
  set_link_state(link);
}

std::string tm_reserve_server::timestart_path() { return path_program_dir() + "timestart"; }

void tm_reserve_server::restart_check_forget() {
  xq_mutex_guard guard(check_lock());
  g_restart_checked = false;
}

bool tm_reserve_server::check_unexpected_restart() {
  {
    xq_mutex_guard guard(check_lock());
    if (g_restart_checked) return false;
    // Set before the file is touched, so the check counts as done even if reading or writing
    // fails.
    g_restart_checked = true;
  }
  const std::string path = timestart_path();
  const bool big = xq_host_big_endian();
  unsigned char bytes[8] = {};
  // A file shorter than 8 bytes counts as no previous start.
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
  // The new time is stored before the verdict, so a refused start opens a new window. With starts
  // at 0, 200 and 450 s and no stop between, the third is refused too, being 250 s after the
  // second.
  if (xq_file_write(path, bytes, sizeof bytes, true) != 1) {
    xq_log_main().err("не удалось создать файл " + path);
  }

  if (!have_previous) return false;
  // A previous start in the future counts as unexpected too (d negative).
  const int64_t seconds = (now - previous) / 1000;
  // Whole seconds are compared: 299999 ms gives 299 and is refused, 300000 ms gives 300 and
  // passes.
  if (seconds >= k_unexpected_restart_s) return false;
  xq_log_main().war("Зафиксирована неожиданная перегрузка через " + std::to_string(seconds) +
                    " секунд после старта.");
  return true;
}
