/*
 * Keeps a watchdog running for the life of the object, while stop merely writes a log line. The
 * watchdog holds pointers to its log and thread group, so both are declared before it and outlive
 * it.
 */
#include "tm_app_standin.h"

#include "tm_paths.h"

using namespace xqKIT;

namespace {
constexpr int32_t k_group_poll_ms = 50;
constexpr int32_t k_group_wait_ms = 90000;
constexpr int32_t k_watchdog_log_size = 10240;
}  // namespace

tm_app_standin::tm_app_standin()
    : supervision_(k_group_poll_ms), watchdog_(&watchdog_log_, &supervision_) {}

tm_app_standin::~tm_app_standin() {
  // The stop must come before the wait, which is for the watchdog leaving the group.
  watchdog_.stop();
  supervision_.wait(0, k_group_wait_ms);
}

int tm_app_standin::work_start() {
  watchdog_log_.open(path_log_file("watchdog", false), k_watchdog_log_size, 0);
  watchdog_.start();
  xq_log_main().mes("application stand-in: start");
  return 0;
}

int tm_app_standin::stop() {
  xq_log_main().mes("application stand-in: stop");
  return 0;
}

int tm_app_standin::end_application() { return tm_end_application(); }

i_app_entry* tm_app_standin_create() { return new tm_app_standin(); }
