/*
 * Numbers suffixes from one atomic counter; fetch_add returns the old value, hence the + 1.
 */
#include "devices/common/tm_unique_name.h"

#include <atomic>
#include <cstdint>

std::string unique_name_suffix() {
  static std::atomic<uint64_t> counter{0};
  return "_" + std::to_string(counter.fetch_add(1) + 1);
}
