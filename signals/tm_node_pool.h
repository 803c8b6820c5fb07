// A pool of small fixed-size blocks for the nodes of the update lists.
//
// Every value crosses the system as list nodes: one in the component's list, one per
// subscriber in the news lists, one in the processed list. Node allocation dominated the cost
// of an update, so the lists take their nodes from this pool: each thread keeps a cache of free
// blocks and exchanges batches with one process-wide free list under its lock. A node may be
// freed by another thread than the one that made it (lists travel between threads). Blocks are
// reused, never given back to the system; the pool grows to the largest number of nodes alive
// at once. Under AddressSanitizer the pool is bypassed so that every node is checked.
//
// Any thread may allocate and free. The allocator is stateless: all instances are equal, so
// lists using it splice into each other.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

// Blocks of this size, aligned like max_align_t.
constexpr std::size_t tm_pool_block = 64;

void* tm_pool_get();
void tm_pool_put(void* p);
// Blocks made so far, and blocks in the process-wide free list (for tests and diagnostics).
std::size_t tm_pool_blocks_made();
std::size_t tm_pool_blocks_shared();

template <class T>
class tm_node_alloc {
public:
  using value_type = T;
  using is_always_equal = std::true_type;

  tm_node_alloc() = default;
  template <class U>
  tm_node_alloc(const tm_node_alloc<U>&) {}

  T* allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(tm_pool_get());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (pooled(n)) {
      tm_pool_put(p);
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(const tm_node_alloc<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const tm_node_alloc<U>&) const {
    return false;
  }

private:
  static bool pooled(std::size_t n) {
    return n == 1 && sizeof(T) <= tm_pool_block && alignof(T) <= alignof(std::max_align_t);
  }
};
