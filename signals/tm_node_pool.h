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

// Blocks of three sizes, each a multiple of 16 bytes and aligned like max_align_t: a node takes
// the smallest that holds it (an update list node is 48 bytes on a 64-bit host and 40 on the
// 32-bit router, where one size for all would waste a third of every value in flight).
constexpr std::size_t tm_pool_classes = 3;
constexpr std::size_t tm_pool_block = 64;  // the largest
constexpr std::size_t tm_pool_class_size(std::size_t cls) { return 32 + 16 * cls; }
// The class of an object of n bytes (n at most tm_pool_block).
constexpr std::size_t tm_pool_class_of(std::size_t n) { return n <= 32 ? 0 : (n + 15) / 16 - 2; }

void* tm_pool_get(std::size_t cls);
void tm_pool_put(void* p, std::size_t cls);
// Blocks made so far, their bytes, and blocks in the process-wide free lists, over all classes
// (for tests and diagnostics).
std::size_t tm_pool_blocks_made();
std::size_t tm_pool_bytes_made();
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
    if (pooled(n)) return static_cast<T*>(tm_pool_get(tm_pool_class_of(sizeof(T))));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (pooled(n)) {
      tm_pool_put(p, tm_pool_class_of(sizeof(T)));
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
