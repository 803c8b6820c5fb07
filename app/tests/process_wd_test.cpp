// The watchdog in its own thread group with a log in a temporary folder: its start and stop
// lines, one thread per start, and the stop flag read only under the group's lock.
#include "app/tm_wd.h"

#include <gtest/gtest.h>

#include <string>

#include "app/tests/process_fixture.h"
#include "testkit/temp_dir.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_thread_registry.h"

using namespace tm_test;
using xqKIT::xq_log;
using xqKIT::xq_mutex_guard;
using xqKIT::xq_thread_registry;

namespace {

class watchdog_test : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(log_.open(dir_.file("watchdog.log"), 10240, 0)); }
  void TearDown() override {
    wd_.stop();
    EXPECT_TRUE(wait_until([this] { return group_.members().empty(); }));
    group_.wait(0, 5000);  // threads still starting, if any
    log_.close();
  }
  std::string text() const { return read_file(dir_.file("watchdog.log")); }
  size_t watchdogs() const {
    size_t n = 0;
    for (const auto& member : group_.members()) n += member.second == "WatchDog" ? 1 : 0;
    return n;
  }

  temp_dir dir_;
  xq_log log_;
  xq_thread_registry group_{10};
  tm_wd wd_{&log_, &group_};
};

}  // namespace

// A start enters the group as "WatchDog" and writes the start line; a stop writes the stop line
// and leaves the group.
TEST_F(watchdog_test, start_and_stop_write_their_lines_and_leave_the_group) {
  EXPECT_TRUE(text().empty());
  wd_.start();
  ASSERT_TRUE(wait_until([this] { return watchdogs() == 1; }));
  ASSERT_TRUE(wait_until([this] { return count_of(text(), "WatchDog: СТАРТ") == 1; }));
  EXPECT_TRUE(glob_match("\n" + std::string(k_stamp) + " | MES | WatchDog: СТАРТ", text())) << text();
  wd_.stop();
  ASSERT_TRUE(wait_until([this] { return group_.members().empty(); }));
  EXPECT_EQ(count_of(text(), " | MES | WatchDog: СТОП"), 1u);
}

// A second start while it runs changes nothing; a start after the thread has seen the stop
// starts it anew.
TEST_F(watchdog_test, start_while_running_keeps_one_thread) {
  wd_.start();
  wd_.start();
  ASSERT_TRUE(wait_until([this] { return watchdogs() == 1; }));
  wd_.stop();
  ASSERT_TRUE(wait_until([this] { return group_.members().empty(); }));
  group_.wait(0, 5000);
  EXPECT_EQ(count_of(text(), "WatchDog: СТАРТ"), 1u);
  wd_.start();
  ASSERT_TRUE(wait_until([this] { return count_of(text(), "WatchDog: СТАРТ") == 2; }));
  EXPECT_EQ(count_of(text(), "WatchDog: СТОП"), 1u);
}

// While the group's lock is held the thread cannot read its flag: a stop followed by a start in
// that time is never seen, so the old thread goes on beside a new one, and the next stop ends
// both.
TEST_F(watchdog_test, stop_and_start_under_the_group_lock_leave_two_threads) {
  wd_.start();
  ASSERT_TRUE(wait_until([this] { return watchdogs() == 1; }));
  {
    xq_mutex_guard guard(group_.mutex());
    wd_.stop();
    wd_.start();
  }
  ASSERT_TRUE(wait_until([this] { return watchdogs() == 2; }));
  EXPECT_EQ(count_of(text(), "WatchDog: СТОП"), 0u);
  wd_.stop();
  ASSERT_TRUE(wait_until([this] { return group_.members().empty(); }));
  EXPECT_EQ(count_of(text(), "WatchDog: СТАРТ"), 2u);
  EXPECT_EQ(count_of(text(), "WatchDog: СТОП"), 2u);
}
