// The footprint of the signal engine alone, for the target itself or its emulator: a plain
// program (no benchmark library, no configuration reader) that builds n signals (default
// 10 000) directly in a signal buffer, as the configuration load makes them, and runs
// calculation cycles on its own thread with a new value of every plain signal in each. It
// prints the resident size (VmRSS of /proc/self/status) and the heap in use at each point, the
// heap each part of the set takes, and the sizes of the records behind it.
//
//   footprint_signals [signals] [cycles]        (defaults 10000 and 600)
//
// Under a user-mode emulator the resident size is the emulator's process, with the emulator in
// it; the heap figures are the program's own allocations.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/footprint_world.h"
#include "foundation/xq_byte_order.h"

namespace {

struct point {
  const char* what;
  int64_t rss_kb;
  int64_t heap;
};

point sample(const char* what) {
  return point{what, tm_bench::proc_status_kb("VmRSS"), tm_bench::heap_in_use()};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 600;
  if (n < 10 || cycles < 0) {
    std::fprintf(stderr, "usage: footprint_signals [signals >= 10] [cycles >= 0]\n");
    return 2;
  }
  std::printf("footprint of the signal engine: %d signals (every tenth the sum of two others), "
              "%s-endian, %u-bit pointers\n",
              n, xqKIT::xq_host_big_endian() ? "big" : "little", static_cast<unsigned>(sizeof(void*) * 8));
  std::printf("record sizes (bytes): tm_sig %u, muDS %u, std::string %u, tm_expr_parser %u, "
              "tm_expr_ins %u, tUPD list node %u (pool block %u)\n",
              static_cast<unsigned>(sizeof(tm_sig)), static_cast<unsigned>(sizeof(muDS)),
              static_cast<unsigned>(sizeof(std::string)),
              static_cast<unsigned>(sizeof(tm_expr_parser)),
              static_cast<unsigned>(sizeof(tm_expr_ins)),
              static_cast<unsigned>(sizeof(tUPD) + 2 * sizeof(void*)),
              static_cast<unsigned>(tm_pool_class_size(tm_pool_class_of(sizeof(tUPD) + 2 * sizeof(void*)))));
  if (tm_bench::heap_in_use() < 0) std::printf("(this C library gives no heap figure)\n");

  std::vector<point> points;
  points.push_back(sample("before the signals"));
  int64_t handed = 0;
  int64_t received = 0;
  double ms_per_cycle = 0.0;
  {
    tm_bench::hand_signals set(n, true);
    points.push_back(sample("signals built, tables compiled, first cycle"));
    const auto t0 = std::chrono::steady_clock::now();
    set.run_cycles(cycles);
    const auto t1 = std::chrono::steady_clock::now();
    if (cycles > 0)
      ms_per_cycle = std::chrono::duration<double, std::milli>(t1 - t0).count() / cycles;
    points.push_back(sample("after the cycles with updates"));
    handed = set.handed;
    received = set.received;

    std::printf("\nheap by part (each step measured as the change of the heap in use):\n");
    tm_bench::print_heap_steps(set.steps, n);
  }
  points.push_back(sample("signals freed (node pool kept)"));

  std::printf("\n%-46s %10s %12s %14s %14s\n", "point", "VmRSS kB", "heap bytes",
              "RSS/signal B", "heap/signal B");
  for (const point& p : points) {
    std::printf("%-46s %10lld %12lld %14.1f %14.1f\n", p.what, static_cast<long long>(p.rss_kb),
                static_cast<long long>(p.heap),
                double(p.rss_kb - points[0].rss_kb) * 1024.0 / n,
                double(p.heap - points[0].heap) / n);
  }
  std::printf("\n%d cycles: %lld values handed in, %lld news items received, %.3f ms per cycle "
              "(a shared machine or an emulator: for orientation only)\n",
              cycles, static_cast<long long>(handed), static_cast<long long>(received),
              ms_per_cycle);
  return 0;
}
