// A pool of equal blocks for objects made by the hundred thousand and kept for a long time (the
// configured signals of a large configuration): the blocks come from chunks of many, so no
// block carries the allocator's own header, and freed blocks wait in a free list for the next
// object of the pool. Chunks are never given back while the pool lives; a configuration loaded
// again reuses them. Under AddressSanitizer every block is allocated on its own, so that each
// object is still checked.
//
// Any thread may take and give back blocks (a configuration is made on one thread and may be
// deleted on another): both take the pool's lock, held only for the list operation.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/xq_mutex.h"

namespace xqKIT {

// Whether the pools of the house library hand out blocks of their own chunks: not under
// AddressSanitizer, which then checks every block as an allocation of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool xq_pools_on = false;
#else
constexpr bool xq_pools_on = true;
#endif

class xq_block_pool {
public:
  // Blocks of at least size bytes, aligned for any object; chunk_blocks blocks per chunk.
  xq_block_pool(size_t size, size_t chunk_blocks);
  ~xq_block_pool();
  xq_block_pool(const xq_block_pool&) = delete;
  xq_block_pool& operator=(const xq_block_pool&) = delete;

  // A block of the pool's size; throws std::bad_alloc as operator new does.
  void* take();
  // Gives a block of this pool back; null does nothing.
  void give(void* block);

  size_t block_size() const { return size_; }
  // Blocks made so far (in chunks), for the footprint figures.
  size_t blocks_made();

private:
  struct free_block {
    free_block* next;
  };

  size_t size_;
  size_t chunk_blocks_;
  xq_mutex lock_;
  free_block* free_ = nullptr;
  std::vector<char*> chunks_;
};

}  // namespace xqKIT
