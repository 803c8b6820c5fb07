// The signal buffer's own state and flags.
#include "tm_buff.h"

#include "xq_time.h"

using namespace xqKIT;

tm_buff::tm_buff(xq_log* log, bool check_mode, bool volatile_log)
    : tm_queue(log), check_mode_(check_mode ? 1 : 0), volatile_log_(volatile_log ? 1 : 0) {
  const int64_t now = xq_tick();
  timeout_check_ns = now;
  // One second back, so the first timer pass runs at once.
  timer_pass_ns[0] = now - 1000000000LL;
  timer_pass_ns[1] = now - 1000000000LL;
}

tm_buff::~tm_buff() = default;

namespace {
tm_buff::t_layout_fn g_layout_fn = nullptr;
}  // namespace

void tm_buff::set_layout_function(t_layout_fn fn) { g_layout_fn = fn; }

bool tm_buff::text_query(const std::string& text, std::string& out) {
  if (g_layout_fn == nullptr) return false;
  std::string layout = g_layout_fn(*this, text);
  if (layout.empty()) return false;
  out = std::move(layout);
  return true;
}

bool tm_buff::is_stopped() {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  return stopped_ != 0;
}

void tm_buff::set_stopped(bool on) {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  stopped_ = on ? 1 : 0;
}

bool tm_buff::first_cycle_done() {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  return first_cycle_ != 0;
}

void tm_buff::set_first_cycle_done(bool on) {
  tm_lock_guard g(thread_group().mutex(), tm_lock::thread_group);
  first_cycle_ = on ? 1 : 0;
}
