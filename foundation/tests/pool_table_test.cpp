// The compact helpers for tables of a configuration's size: names to dense numbers, and a pool
// of equal blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/xq_block_pool.h"
#include "foundation/xq_name_table.h"

namespace {

using xqKIT::xq_block_pool;
using xqKIT::xq_name_table;

// Numbers are dense in the order of first entry, a name entered again keeps its number, and
// every name reads back the same after the table grew many times.
TEST(xq_name_table, names_keep_their_numbers_across_growth) {
  xq_name_table t;
  EXPECT_EQ(t.find("a"), xq_name_table::none);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("V" + std::to_string(i) + "_S" + std::to_string(i % 7));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.enter(names[i]), i);
  EXPECT_EQ(t.enter(names[17]), 17u);
  EXPECT_EQ(t.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(t.find(names[i]), i);
    EXPECT_EQ(t.name(static_cast<uint32_t>(i)), names[i]);
  }
  // Names that differ only in length or share a prefix are different names.
  EXPECT_EQ(t.find("V1"), xq_name_table::none);
  const uint32_t empty = t.enter("");
  EXPECT_EQ(t.find(""), empty);
  EXPECT_EQ(t.name(empty), "");
}

// Blocks are distinct, aligned and at least the asked size; a block given back is taken again
// before the pool grows (when the pool hands out its own blocks).
TEST(xq_block_pool, blocks_are_distinct_aligned_and_reused) {
  xq_block_pool pool(40, 4);
  EXPECT_GE(pool.block_size(), 40u);
  std::set<void*> seen;
  std::vector<void*> taken;
  for (int i = 0; i < 10; ++i) {
    void* b = pool.take();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(seen.insert(b).second);
    taken.push_back(b);
  }
  if (!xqKIT::xq_pools_on) {
    for (void* b : taken) pool.give(b);
    return;
  }
  const size_t made = pool.blocks_made();
  EXPECT_EQ(made, 12u);  // three chunks of four
  pool.give(taken[3]);
  EXPECT_EQ(pool.take(), taken[3]);
  EXPECT_EQ(pool.blocks_made(), made);
  for (void* b : taken) pool.give(b);
  pool.give(nullptr);
}

}  // namespace
