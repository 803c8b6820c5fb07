// The node pool: per-thread caches over one locked free list.
#include "signals/tm_node_pool.h"

#include <vector>

#include "foundation/xq_block_pool.h"
#include "foundation/xq_mutex.h"

namespace {

constexpr bool pool_on = xqKIT::xq_pools_on;

struct free_block {
  free_block* next;
};

// A thread's cache that reaches this many blocks hands them all over as one chain; an empty
// cache takes one chain. Chains move whole, so an exchange costs the same for any length.
constexpr int cache_high = 512;
// Blocks per chunk asked from the system.
constexpr int chunk_blocks = 256;

struct chain {
  free_block* head;
  int count;
};

struct shared_pool {
  xqKIT::xq_mutex lock;
  std::vector<chain> chains;
  std::size_t count = 0;
  std::size_t made = 0;
  std::vector<void*> chunks;  // kept reachable: the blocks are never given back
};

// One per class. Never destroyed: threads may still free nodes while the process ends.
shared_pool& shared(std::size_t cls) {
  static shared_pool* pools = new shared_pool[tm_pool_classes];
  return pools[cls];
}

void hand_over(std::size_t cls, free_block* head, int count) {
  shared_pool& s = shared(cls);
  xqKIT::xq_mutex_guard g(s.lock);
  s.chains.push_back(chain{head, count});
  s.count += static_cast<std::size_t>(count);
}

struct class_cache {
  free_block* head = nullptr;
  int count = 0;
};

struct thread_cache {
  class_cache classes[tm_pool_classes];
  // A thread that ends hands its blocks to the shared pools.
  ~thread_cache() {
    for (std::size_t cls = 0; cls < tm_pool_classes; ++cls) {
      class_cache& c = classes[cls];
      if (c.head != nullptr) hand_over(cls, c.head, c.count);
      c.head = nullptr;
      c.count = 0;
    }
  }
};

thread_local thread_cache t_cache;

void refill(std::size_t cls, class_cache& c) {
  shared_pool& s = shared(cls);
  xqKIT::xq_mutex_guard g(s.lock);
  if (!s.chains.empty()) {
    const chain ch = s.chains.back();
    s.chains.pop_back();
    s.count -= static_cast<std::size_t>(ch.count);
    c.head = ch.head;
    c.count = ch.count;
    return;
  }
  const std::size_t size = tm_pool_class_size(cls);
  char* chunk = static_cast<char*>(::operator new(chunk_blocks * size));
  s.chunks.push_back(chunk);
  s.made += chunk_blocks;
  for (int i = chunk_blocks - 1; i >= 0; --i) {
    auto* b = reinterpret_cast<free_block*>(chunk + i * size);
    b->next = c.head;
    c.head = b;
  }
  c.count = chunk_blocks;
}

}  // namespace

void* tm_pool_get(std::size_t cls) {
  if (!pool_on) return ::operator new(tm_pool_class_size(cls));
  class_cache& c = t_cache.classes[cls];
  if (c.head == nullptr) refill(cls, c);
  free_block* b = c.head;
  c.head = b->next;
  --c.count;
  return b;
}

void tm_pool_put(void* p, std::size_t cls) {
  if (!pool_on) {
    ::operator delete(p);
    return;
  }
  class_cache& c = t_cache.classes[cls];
  auto* b = static_cast<free_block*>(p);
  b->next = c.head;
  c.head = b;
  if (++c.count >= cache_high) {
    hand_over(cls, c.head, c.count);
    c.head = nullptr;
    c.count = 0;
  }
}

namespace {

// A figure summed over the block classes, each read under its class's lock.
template <class Fn>
std::size_t sum_over_classes(Fn figure) {
  std::size_t sum = 0;
  for (std::size_t cls = 0; cls < tm_pool_classes; ++cls) {
    shared_pool& s = shared(cls);
    xqKIT::xq_mutex_guard g(s.lock);
    sum += figure(s, cls);
  }
  return sum;
}

}  // namespace

std::size_t tm_pool_blocks_made() {
  return sum_over_classes([](const shared_pool& s, std::size_t) { return s.made; });
}

std::size_t tm_pool_bytes_made() {
  return sum_over_classes(
      [](const shared_pool& s, std::size_t cls) { return s.made * tm_pool_class_size(cls); });
}

std::size_t tm_pool_blocks_shared() {
  return sum_over_classes([](const shared_pool& s, std::size_t) { return s.count; });
}
