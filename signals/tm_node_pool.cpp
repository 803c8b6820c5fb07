// The node pool: per-thread caches of free blocks over one locked process-wide store.
#include "signals/tm_node_pool.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "foundation/xq_block_pool.h"
#include "foundation/xq_mutex.h"

namespace {

constexpr bool pool_on = xqKIT::xq_pools_on;

// A thread keeps at most cache_size free blocks of a class. A full cache hands half of them to
// the shared pool, an empty one takes a batch back: a thread that only takes (a component filling
// lists) and one that only frees (the calculation thread) exchange half-cache batches, and a
// thread that does both stays within its own cache.
//
// The caches and the shared pool hold pointers to the free blocks, not a list linked through
// them: taking a block reads nothing from it. Blocks mostly come back from the thread that freed
// them, so a linked list would make every take wait for a line another core wrote last.
constexpr int cache_size = 256;
constexpr int batch = cache_size / 2;
// Blocks per chunk asked from the system (a chunk fills an empty cache).
constexpr int chunk_blocks = cache_size;

struct shared_pool {
  xqKIT::xq_mutex lock;
  std::vector<void*> free;
  std::size_t made = 0;
  std::vector<void*> chunks;  // kept reachable: the blocks are never given back
};

// One per class. Never destroyed: threads may still free nodes while the process ends.
shared_pool& shared(std::size_t cls) {
  static shared_pool* pools = new shared_pool[tm_pool_classes];
  return pools[cls];
}

void hand_over(std::size_t cls, void* const* blocks, int count) {
  shared_pool& s = shared(cls);
  xqKIT::xq_mutex_guard g(s.lock);
  s.free.insert(s.free.end(), blocks, blocks + count);
}

struct class_cache {
  void* slots[cache_size];
  int count = 0;
};

// Set when the thread's cache is gone (its thread ends): nodes freed or made later in the
// thread's end (by other thread-local or static destructors) go straight to the shared pool.
// Trivially destructible, so it is still there when the cache is not.
thread_local bool t_cache_gone = false;

struct thread_cache {
  class_cache classes[tm_pool_classes];
  // A thread that ends hands its blocks to the shared pools.
  ~thread_cache() {
    for (std::size_t cls = 0; cls < tm_pool_classes; ++cls) {
      class_cache& c = classes[cls];
      if (c.count > 0) hand_over(cls, c.slots, c.count);
      c.count = 0;
    }
    t_cache_gone = true;
  }
};

thread_local thread_cache t_cache;

// One block straight from the shared pool (or the system when it has none).
void* get_shared(std::size_t cls) {
  shared_pool& s = shared(cls);
  xqKIT::xq_mutex_guard g(s.lock);
  if (s.free.empty()) {
    ++s.made;
    s.free.reserve(s.made);
    return ::operator new(tm_pool_class_size(cls));
  }
  void* p = s.free.back();
  s.free.pop_back();
  return p;
}

void refill(std::size_t cls, class_cache& c) {
  shared_pool& s = shared(cls);
  xqKIT::xq_mutex_guard g(s.lock);
  if (!s.free.empty()) {
    const std::size_t n = std::min<std::size_t>(s.free.size(), batch);
    std::copy(s.free.end() - static_cast<std::ptrdiff_t>(n), s.free.end(), c.slots);
    s.free.resize(s.free.size() - n);
    c.count = static_cast<int>(n);
    return;
  }
  const std::size_t size = tm_pool_class_size(cls);
  char* chunk = static_cast<char*>(::operator new(chunk_blocks * size));
  s.chunks.push_back(chunk);
  s.made += chunk_blocks;
  // Room for every block there is: handing blocks back (on the free path) never allocates.
  s.free.reserve(s.made);
  // Taken from the end: the chunk's first block goes out first.
  for (int i = 0; i < chunk_blocks; ++i) c.slots[i] = chunk + (chunk_blocks - 1 - i) * size;
  c.count = chunk_blocks;
}

}  // namespace

void* tm_pool_get(std::size_t cls) {
  if (!pool_on) return ::operator new(tm_pool_class_size(cls));
  if (t_cache_gone) return get_shared(cls);
  class_cache& c = t_cache.classes[cls];
  if (c.count == 0) refill(cls, c);
  return c.slots[--c.count];
}

void tm_pool_put(void* p, std::size_t cls) {
  if (!pool_on) {
    ::operator delete(p);
    return;
  }
  if (t_cache_gone) {
    hand_over(cls, &p, 1);
    return;
  }
  class_cache& c = t_cache.classes[cls];
  if (c.count == cache_size) {
    hand_over(cls, c.slots + batch, batch);
    c.count = batch;
  }
  c.slots[c.count++] = p;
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
  return sum_over_classes([](const shared_pool& s, std::size_t) { return s.free.size(); });
}
