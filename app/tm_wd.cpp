/*
 * Polls a stop flag every 100 ms between a start and a stop log line; start and stop only change
 * that flag under the group's lock.
 */
#include "app/tm_wd.h"

#include <time.h>

#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_thread_registry.h"

using namespace xqKIT;

tm_wd::tm_wd(xq_log* log, xq_thread_registry* group) : log_(log), group_(group) {}

tm_wd::~tm_wd() = default;

void tm_wd::start() {
  xq_mutex_guard guard(group_->mutex());
  if (!stop_) return;
  stop_ = false;
  group_->start(&tm_wd::run, this);
}

void tm_wd::stop() {
  xq_mutex_guard guard(group_->mutex());
  stop_ = true;
}

void* tm_wd::run(void* self) {
  tm_wd* wd = static_cast<tm_wd*>(self);
  wd->group_->thread_enter("WatchDog");
  wd->log_->mes("WatchDog: СТАРТ");
  for (;;) {
    {
      xq_mutex_guard guard(wd->group_->mutex());
      if (wd->stop_) break;
    }
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  wd->log_->mes("WatchDog: СТОП");
  // Leaving the group comes last, because an owner that sees the group empty may then destroy the
  // log.
  wd->group_->thread_exit();
}
