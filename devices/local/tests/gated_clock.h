// A test clock for component threads paced by xq_pause_ms: the platform clocks moved by an
// offset (shifted_clock), where every pause moves the offset on by its length and then waits
// until the test lets it go. The test runs the thread round by round: step(n) lets n pauses pass
// and returns once the thread has come back to its next pause, so everything the rounds did is
// done when it returns. let(n) lets n pauses pass without waiting (for a thread that ends).
// release() lets every pause pass at once (before the thread is stopped).
//
// Meant for one paced thread at a time; the test thread calls step, let and release.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testkit/channel_fixture.h"

namespace tm_test {

class gated_clock : public shifted_clock {
public:
  void pause_ms(int ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || budget_ > 0; });
    --waiting_;
    if (!open_) --budget_;
    if (ms > 0) offset_ms.fetch_add(ms);
    ++pauses_;
    changed_.notify_all();
  }
  // Lets n pauses pass; true once they have and the thread waits in its next pause (false after
  // 10 s without).
  bool step(int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const long target = pauses_ + n;
    budget_ += n;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return pauses_ >= target && waiting_ > 0; });
  }
  // Lets n pauses pass without waiting for the thread (one that is about to end).
  void let(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ += n;
    changed_.notify_all();
  }
  // True once the thread waits in a pause (false after 10 s without).
  bool wait_paused() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long budget_ = 0;
  long pauses_ = 0;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace tm_test
