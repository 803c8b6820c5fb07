#include "foundation/xq_thread_registry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/xq_sys.h"

namespace xqKIT {

namespace {
void sleep_ms(int32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

// The registry whose start made the calling thread and which still counts it as starting.
thread_local xq_thread_registry* t_starting_in = nullptr;

struct start_context {
  xq_thread_registry* registry;
  void* (*routine)(void*);
  void* arg;
};
}  // namespace

void* xq_thread_registry::trampoline(void* context) {
  const start_context ctx = *static_cast<start_context*>(context);
  delete static_cast<start_context*>(context);
  t_starting_in = ctx.registry;
  void* result = ctx.routine(ctx.arg);
  // A routine that returns without ever entering is no longer starting. One that entered is not
  // counted any more, so the registry (which may already be gone) is not touched.
  if (t_starting_in == ctx.registry) ctx.registry->entered_or_gone();
  return result;
}

// Called on the starting thread (takes the registry lock, which is recursive); drops the thread
// from the starting count once.
void xq_thread_registry::entered_or_gone() {
  xq_mutex_guard guard(lock_);
  if (t_starting_in == this) {
    t_starting_in = nullptr;
    if (starting_ > 0) --starting_;
  }
}

xq_thread_registry::xq_thread_registry(int32_t poll_ms) : poll_ms_(poll_ms < 1 ? 1 : poll_ms) {}

xq_thread_registry::~xq_thread_registry() { wait(0, 90000); }

void xq_thread_registry::set_start_hook(t_start_hook hook) {
  xq_mutex_guard guard(lock_);
  start_hook_ = hook;
}

bool xq_thread_registry::start(void* (*routine)(void*), void* arg) {
  xq_mutex_guard guard(lock_);
  if (fail_starts_ > 0) {
    --fail_starts_;
    return false;
  }
  auto* ctx = new start_context{this, routine, arg};
  if (xq_thread_start(&xq_thread_registry::trampoline, ctx) == pthread_t{}) {
    delete ctx;
    return false;
  }
  ++starting_;
  return true;
}

void xq_thread_registry::fail_next_starts(int32_t count) {
  xq_mutex_guard guard(lock_);
  fail_starts_ = count > 0 ? count : 0;
}

void xq_thread_registry::thread_enter(const std::string& name) {
  xq_thread_name_set(name);
  t_start_hook hook;
  {
    xq_mutex_guard guard(lock_);
    members_[static_cast<uint32_t>(xq_gettid())] = name;
    if (t_starting_in == this) entered_or_gone();
    hook = start_hook_;
  }
  if (hook != nullptr) hook(name);
}

void xq_thread_registry::thread_exit() {
  {
    xq_mutex_guard guard(lock_);
    members_.erase(static_cast<uint32_t>(xq_gettid()));
    if (t_starting_in == this) entered_or_gone();
  }
  // Nothing of the registry is touched past this point: its owner may destroy it at once.
  xq_thread_exit();
}

uint32_t xq_thread_registry::find_dead(std::string& name) {
  xq_mutex_guard guard(lock_);
  for (const auto& member : members_) {
    if (!xq_process_alive(static_cast<int>(member.first))) {
      name = member.second;
      return member.first;
    }
  }
  return 0;
}

void xq_thread_registry::wait(int32_t remaining, int32_t timeout_ms) {
  const int64_t limit = remaining;
  int32_t polls = timeout_ms / poll_ms_;
  for (;;) {
    sleep_ms(poll_ms_);
    xq_mutex_guard guard(lock_);
    if (static_cast<int64_t>(members_.size()) + starting_ <= limit) return;
    for (auto it = members_.begin(); it != members_.end();) {
      if (xq_process_alive(static_cast<int>(it->first))) {
        ++it;
      } else {
        it = members_.erase(it);
      }
    }
    // A group that only shrank because dead members were dropped has shrunk all the same: the
    // count-down applies only to looks that still find too many live members.
    if (static_cast<int64_t>(members_.size()) + starting_ <= limit) return;
    if (polls > 0 && --polls == 0) {
      // The owner cannot go on while these threads may still use what it is about to free;
      // ending the process lets the supervisor start a clean worker.
      std::fprintf(stderr, "xq_thread_registry: %u thread(s) still running after %d ms:",
                   static_cast<unsigned>(members_.size() + static_cast<size_t>(starting_)),
                   static_cast<int>(timeout_ms));
      for (const auto& member : members_) {
        std::fprintf(stderr, " %u '%s'", static_cast<unsigned>(member.first), member.second.c_str());
      }
      std::fprintf(stderr, "\n");
      std::abort();
    }
  }
}

std::map<uint32_t, std::string> xq_thread_registry::members() const {
  xq_mutex_guard guard(lock_);
  return members_;
}

}  // namespace xqKIT
