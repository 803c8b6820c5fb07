// The node pool behind the update lists: blocks are reused, also across threads, and a list
// made on one thread can be freed on another.
#include <gtest/gtest.h>

#include <atomic>

#include "testkit/signal_doubles.h"
#include "signals/tm_node_pool.h"
#include "signals/tm_sig.h"
#include "foundation/xq_sys.h"

namespace {

// Every node takes the smallest block that holds it; none takes one too small.
TEST(tm_node_pool, nodes_take_the_smallest_block_that_holds_them) {
  struct row {
    std::size_t bytes, block;
  } rows[] = {{1, 32}, {32, 32}, {33, 48}, {40, 48}, {48, 48}, {49, 64}, {56, 64}, {64, 64}};
  for (const row& r : rows) {
    const std::size_t cls = tm_pool_class_of(r.bytes);
    ASSERT_LT(cls, tm_pool_classes) << r.bytes;
    EXPECT_EQ(tm_pool_class_size(cls), r.block) << r.bytes;
  }
}

#if !defined(__SANITIZE_ADDRESS__)

TEST(tm_node_pool, freed_nodes_are_reused_instead_of_growing_the_pool) {
  {
    tm_upd_list warm;
    for (int i = 0; i < 5000; ++i) warm.push_back(tUPD{nullptr, muDS{}});
  }
  const std::size_t made = tm_pool_blocks_made();
  for (int round = 0; round < 50; ++round) {
    tm_upd_list l;
    for (int i = 0; i < 5000; ++i) l.push_back(tUPD{nullptr, muDS{double(i), 0, 0, i}});
    int64_t sum = 0;
    for (const tUPD& u : l) sum += u.val.time;
    ASSERT_EQ(sum, 4999LL * 5000 / 2);
  }
  EXPECT_EQ(tm_pool_blocks_made(), made);
}

struct cross_arg {
  tm_upd_list* list;
  std::atomic<int> done{0};
};

// A list filled here is freed by another thread, which then ends: its cache goes back to the
// shared pool, and this thread's next lists take those blocks instead of new ones.
TEST(tm_node_pool, nodes_freed_by_another_thread_come_back) {
  auto* list = new tm_upd_list();
  for (int i = 0; i < 3000; ++i) list->push_back(tUPD{nullptr, muDS{}});
  cross_arg arg;
  arg.list = list;
  xqKIT::xq_thread_start(
      [](void* p) -> void* {
        auto* a = static_cast<cross_arg*>(p);
        delete a->list;
        a->done.store(1);
        return nullptr;
      },
      &arg);
  ASSERT_TRUE(tm_test::wait_until([&] { return arg.done.load() == 1; }));
  // The ending thread's cache is handed over by its thread-local destructor; give it time.
  ASSERT_TRUE(tm_test::wait_until([] { return tm_pool_blocks_shared() >= 2000; }));
  const std::size_t made = tm_pool_blocks_made();
  tm_upd_list again;
  for (int i = 0; i < 2000; ++i) again.push_back(tUPD{nullptr, muDS{}});
  EXPECT_EQ(tm_pool_blocks_made(), made);
}

#endif

TEST(tm_node_pool, lists_splice_into_each_other) {
  tm_upd_list a, b;
  a.push_back(tUPD{nullptr, muDS{1.0, 0, 0, 0}});
  b.push_back(tUPD{nullptr, muDS{2.0, 0, 0, 0}});
  a.splice(a.end(), b);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.back().val.value, 2.0);
}

}  // namespace
