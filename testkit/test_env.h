// Test doubles of the process environment shared by the tests of every library: a time zone set
// for one scope, and a clock the test drives in place of the platform clocks.
//
// Both change process-wide state: use them only while no other thread converts times or reads
// the clock, or make those threads part of the test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/xq_mutex.h"
#include "foundation/xq_time.h"

namespace tm_test {

// Sets TZ for the scope and restores the previous zone afterwards.
class tz_scope {
public:
  explicit tz_scope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~tz_scope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  tz_scope(const tz_scope&) = delete;
  tz_scope& operator=(const tz_scope&) = delete;

private:
  bool had_;
  std::string old_;
};

// A clock that stands still until the test moves it. Installed for the whole process while it
// exists (unless install is false), the previous clock restored when it goes. The monotonic
// tick moves with the wall clock when tick_follows_wall is set (wall ms in nanoseconds), else
// on its own. Setting the system time is recorded and answered as set_accept says; the real
// clock is never set. Safe to read from other threads while the test moves it (under a lock:
// the 32-bit target has no lock-free 64-bit atomics).
class test_clock : public xqKIT::i_clock {
public:
  explicit test_clock(int64_t wall_ms = 0, int64_t tick_ns = 0, bool install = true)
      : wall_ms_(wall_ms), tick_ns_(tick_ns) {
    if (install) {
      previous_ = xqKIT::xq_clock_use(this);
      installed_ = true;
    }
  }
  ~test_clock() override {
    if (installed_) xqKIT::xq_clock_use(previous_);
  }
  test_clock(const test_clock&) = delete;
  test_clock& operator=(const test_clock&) = delete;

  int64_t time_ms() override {
    xqKIT::xq_mutex_guard g(lock_);
    return wall_ms_;
  }
  int64_t tick() override {
    xqKIT::xq_mutex_guard g(lock_);
    return tick_follows_wall_ ? wall_ms_ * 1000000 : tick_ns_;
  }
  bool set_system(int64_t ms) override {
    xqKIT::xq_mutex_guard g(lock_);
    set_calls_.push_back(ms);
    return accept_;
  }

  void set_ms(int64_t ms) {
    xqKIT::xq_mutex_guard g(lock_);
    wall_ms_ = ms;
  }
  void set_tick(int64_t ns) {
    xqKIT::xq_mutex_guard g(lock_);
    tick_ns_ = ns;
  }
  // Moves both clocks on by the same time.
  void advance_ms(int64_t ms) {
    xqKIT::xq_mutex_guard g(lock_);
    wall_ms_ += ms;
    tick_ns_ += ms * 1000000;
  }
  // Moves the wall clock alone (a clock correction).
  void advance_wall_ms(int64_t ms) {
    xqKIT::xq_mutex_guard g(lock_);
    wall_ms_ += ms;
  }
  void advance_tick(int64_t ns) {
    xqKIT::xq_mutex_guard g(lock_);
    tick_ns_ += ns;
  }
  void set_tick_follows_wall(bool on) {
    xqKIT::xq_mutex_guard g(lock_);
    tick_follows_wall_ = on;
  }
  void set_accept(bool on) {
    xqKIT::xq_mutex_guard g(lock_);
    accept_ = on;
  }
  std::vector<int64_t> set_calls() {
    xqKIT::xq_mutex_guard g(lock_);
    return set_calls_;
  }
  int64_t now_ms() { return time_ms(); }

private:
  xqKIT::xq_mutex lock_;
  int64_t wall_ms_;
  int64_t tick_ns_;
  bool tick_follows_wall_ = false;
  bool accept_ = true;
  std::vector<int64_t> set_calls_;
  xqKIT::i_clock* previous_ = nullptr;
  bool installed_ = false;
};

}  // namespace tm_test
