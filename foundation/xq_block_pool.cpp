// A pool of equal blocks (xq_block_pool.h).
#include "foundation/xq_block_pool.h"

#include <new>

namespace xqKIT {

namespace {

constexpr size_t block_align = alignof(std::max_align_t);

}  // namespace

xq_block_pool::xq_block_pool(size_t size, size_t chunk_blocks)
    : size_((size < sizeof(free_block) ? sizeof(free_block) : size + block_align - 1) /
            block_align * block_align),
      chunk_blocks_(chunk_blocks < 1 ? 1 : chunk_blocks) {}

xq_block_pool::~xq_block_pool() {
  // Blocks still taken go with their chunks and no object destructor runs here, so objects must be
  // destroyed before the pool.
  for (char* chunk : chunks_) ::operator delete(chunk);
}

void* xq_block_pool::take() {
  if (!xq_pools_on) return ::operator new(size_);
  xq_mutex_guard guard(lock_);
  if (free_ == nullptr) {
    char* chunk = static_cast<char*>(::operator new(size_ * chunk_blocks_));
    chunks_.push_back(chunk);
    // Linking from the last block down leaves the first on top: with 3 blocks the pushes go 2, 1,
    // 0, so later takes hand out 0, 1, 2 in address order.
    for (size_t i = chunk_blocks_; i-- > 0;) {
      auto* b = reinterpret_cast<free_block*>(chunk + i * size_);
      b->next = free_;
      free_ = b;
    }
  }
  free_block* b = free_;
  free_ = b->next;
  return b;
}

void xq_block_pool::give(void* block) {
  if (block == nullptr) return;
  if (!xq_pools_on) {
    ::operator delete(block);
    return;
  }
  xq_mutex_guard guard(lock_);
  auto* b = static_cast<free_block*>(block);
  // The link overwrites the block's first bytes, so the object in it must already be destroyed.
  b->next = free_;
  free_ = b;
}

size_t xq_block_pool::blocks_made() {
  xq_mutex_guard guard(lock_);
  return chunks_.size() * chunk_blocks_;
}

}  // namespace xqKIT
