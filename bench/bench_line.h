// The raw line loops of the serial benchmarks: whole frames written to and read from one end of
// a pseudo-terminal pair, without any of the system's code between them.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tm_bench {

// Reads exactly n bytes; false when nothing comes for 2 s or the read fails.
inline bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 2000) <= 0) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes all of b; false when a write fails.
inline bool write_exact(int fd, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t w = ::write(fd, b.data() + done, b.size() - done);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace tm_bench
