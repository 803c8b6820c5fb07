// The lock table and the debug checker of lock order.
#include <gtest/gtest.h>

#include "signals/tm_locks.h"

namespace {

struct nesting_case {
  tm_lock outer;
  tm_lock inner;
  bool allowed;
};

TEST(tm_lock_table, lists_exactly_the_allowed_nestings) {
  const nesting_case cases[] = {
      {tm_lock::news, tm_lock::calc, true},
      {tm_lock::calc, tm_lock::limits, true},
      {tm_lock::watcher, tm_lock::published, true},
      {tm_lock::watcher, tm_lock::state_publish, true},
      {tm_lock::start_stop, tm_lock::thread_group, true},
      {tm_lock::lost_link, tm_lock::thread_group, true},
      // The calculation cycle releases the calculation lock before every hand-over.
      {tm_lock::calc, tm_lock::news, false},
      {tm_lock::calc, tm_lock::input, false},
      {tm_lock::calc, tm_lock::archive_queue, false},
      {tm_lock::calc, tm_lock::processed, false},
      // An archive's lock is never held while the calculation lock is taken.
      {tm_lock::archive_queue, tm_lock::calc, false},
      {tm_lock::raw_client, tm_lock::raw_data, false},
      {tm_lock::thread_group, tm_lock::lost_link, false},
      {tm_lock::input, tm_lock::news, false},
  };
  for (const nesting_case& c : cases) {
    EXPECT_EQ(tm_lock_nesting_allowed(c.outer, c.inner), c.allowed)
        << tm_lock_name(c.outer) << " -> " << tm_lock_name(c.inner);
  }
}

TEST(tm_lock_guard, allowed_nesting_and_retaking_a_held_lock_pass) {
  xqKIT::xq_mutex news, calc, limits;
  {
    tm_lock_guard a(news, tm_lock::news);
    tm_lock_guard b(calc, tm_lock::calc);
    // Retaking the news lock while holding the calculation lock is no new nesting.
    tm_lock_guard d(news, tm_lock::news);
    EXPECT_TRUE(tm_lock_noted(tm_lock::news));
  }
  tm_lock_guard b(calc, tm_lock::calc);
  tm_lock_guard c(limits, tm_lock::limits);
  EXPECT_TRUE(tm_lock_noted(tm_lock::limits));
}

#ifndef NDEBUG

TEST(tm_lock_guard, released_lock_no_longer_counts) {
  xqKIT::xq_mutex calc, input;
  {
    tm_lock_guard a(calc, tm_lock::calc);
    a.release();
    EXPECT_FALSE(tm_lock_noted(tm_lock::calc));
    tm_lock_guard b(input, tm_lock::input);
  }
  EXPECT_FALSE(tm_lock_noted(tm_lock::input));
}

using tm_lock_guard_death = ::testing::Test;

TEST(tm_lock_guard_death, nesting_not_in_the_table_aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xqKIT::xq_mutex calc, news;
  EXPECT_DEATH(
      {
        tm_lock_guard a(calc, tm_lock::calc);
        tm_lock_guard b(news, tm_lock::news);
      },
      "lock order: 'news' taken while 'calc' is held");
}

TEST(tm_lock_guard_death, three_deep_nesting_checks_every_held_lock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xqKIT::xq_mutex news, calc, limits;
  // news -> calc and calc -> limits are listed, news -> limits is not.
  EXPECT_DEATH(
      {
        tm_lock_guard a(news, tm_lock::news);
        tm_lock_guard b(calc, tm_lock::calc);
        tm_lock_guard c(limits, tm_lock::limits);
      },
      "'limits' taken while 'news' is held");
}

#endif

}  // namespace
