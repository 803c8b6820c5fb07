// The recursive mutex: nesting, hand-over between threads, unmatched and foreign unlocks, and
// the guard's early release.
#include "foundation/xq_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testkit/wait.h"
#include "foundation/xq_exception.h"

using namespace xqKIT;

namespace {

using tm_test::wait_until;

// A second thread waits through three nested locks and gets the mutex only at the third unlock,
// then owns it with depth 1 and can nest itself.
TEST(mutex, nested_locks_release_at_last_unlock_and_hand_over) {
  xq_mutex m;
  m.lock();
  m.lock();
  m.lock();
  EXPECT_EQ(m.owner(), xq_gettid());
  EXPECT_EQ(m.depth(), 3);

  std::atomic<bool> started{false}, acquired{false}, release{false};
  int32_t depth_seen = 0, nested_seen = 0;
  bool owner_is_self = false;
  std::thread t([&] {
    started = true;
    m.lock();
    acquired = true;
    depth_seen = m.depth();
    owner_is_self = m.owner() == xq_gettid();
    m.lock();  // recursive: must not block
    nested_seen = m.depth();
    m.unlock();
    wait_until([&] { return release.load(); });
    m.unlock();
  });
  EXPECT_TRUE(wait_until([&] { return started.load(); }));
  m.unlock();
  m.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load()) << "acquired before the outermost unlock";
  m.unlock();
  EXPECT_TRUE(wait_until([&] { return acquired.load(); }));
  release = true;
  t.join();
  EXPECT_EQ(depth_seen, 1);
  EXPECT_EQ(nested_seen, 2);
  EXPECT_TRUE(owner_is_self);
  EXPECT_EQ(m.owner(), 0);
  EXPECT_EQ(m.depth(), 0);
}

TEST(mutex, unlock_of_a_free_mutex_does_nothing) {
  xq_mutex m;
  m.unlock();
  EXPECT_EQ(m.depth(), 0);
  m.lock();
  EXPECT_EQ(m.depth(), 1);
  m.unlock();
  EXPECT_EQ(m.owner(), 0);
}

// Unlocking from a thread that does not hold the mutex is refused and leaves it held.
TEST(mutex, unlock_by_a_thread_that_does_not_own_it_is_refused) {
  xq_mutex m;
  m.lock();
  bool thrown = false;
  std::thread t([&] {
    try {
      m.unlock();
    } catch (const xq_exception_backtrace&) {
      thrown = true;
    }
  });
  t.join();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(m.owner(), xq_gettid());
  EXPECT_EQ(m.depth(), 1);
  m.unlock();
}

TEST(mutex_guard, released_guard_does_not_unlock_again) {
  xq_mutex m;
  m.lock();  // outer hold, so a second unlock by the guard would show in the depth
  {
    xq_mutex_guard g(m);
    EXPECT_EQ(m.depth(), 2);
    g.release();
    EXPECT_EQ(m.depth(), 1);
    g.release();
    EXPECT_EQ(m.depth(), 1);
  }
  EXPECT_EQ(m.depth(), 1);
  m.unlock();
}

// Many threads incrementing under the guard never lose an update.
TEST(mutex_guard, serialises_threads) {
  xq_mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        xq_mutex_guard g(m);
        xq_mutex_guard nested(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
