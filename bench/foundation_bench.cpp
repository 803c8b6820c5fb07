// The byte-order readers through their table against a plain loop that assembles the bytes,
// and xq_sha256 against OpenSSL's SHA-256 (when available) on the same data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/xq_byte_order.h"
#include "foundation/xq_digest.h"

#ifdef TM_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

using namespace xqKIT;

namespace {

// Fills a buffer with bytes that are the same on every run, so each pair of benchmarks below works
// on equal input. The generator relies on unsigned wrap-around, and bits 16 to 23 are taken
// because the low bits of such a sequence repeat quickly; the first byte is 220.
std::vector<uint8_t> make_data(size_t n) {
  std::vector<uint8_t> d(n);
  uint32_t x = 12345;
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return d;
}

// Built once, on the first call, then shared by the four reader benchmarks. 4096 divides by both 2
// and 4, so their loops leave no tail: 2048 or 1024 reads per pass.
const std::vector<uint8_t>& fields() {
  static const std::vector<uint8_t> d = make_data(4096);
  return d;
}

void read_u16_be_ours(benchmark::State& state) {
  const auto& d = fields();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 2 <= d.size(); i += 2) sum += xq_byte_order.get_u16_be(&d[i]);
    // Without this use of the sum the compiler could drop the whole loop.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
void read_u16_be_baseline(benchmark::State& state) {
  const auto& d = fields();
  for (auto _ : state) {
    uint32_t sum = 0;
    // The first byte is the high one: 0x12, 0x34 gives 0x1234.
    for (size_t i = 0; i + 2 <= d.size(); i += 2) sum += static_cast<uint16_t>((d[i] << 8) | d[i + 1]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void read_u32_le_ours(benchmark::State& state) {
  const auto& d = fields();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= d.size(); i += 4) sum += xq_byte_order.get_u32_le(&d[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
void read_u32_le_baseline(benchmark::State& state) {
  const auto& d = fields();
  for (auto _ : state) {
    uint32_t sum = 0;
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. Bytes 78 56 34 12 give 0x12345678; the sum may wrap.
    for (size_t i = 0; i + 4 <= d.size(); i += 4)
      sum += uint32_t{d[i]} | (uint32_t{d[i + 1]} << 8) | (uint32_t{d[i + 2]} << 16) |
             (uint32_t{d[i + 3]} << 24);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void sha256_ours(benchmark::State& state) {
  // Made before the timed loop, so filling it is not measured.
  const auto d = make_data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    xq_sha256(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

#ifdef TM_BENCH_OPENSSL
void sha256_baseline(benchmark::State& state) {
  const auto d = make_data(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    // The one-shot call includes its context set-up in each iteration, which weighs most at 64
    // bytes.
    EVP_Digest(d.data(), d.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
#endif

}  // namespace

BENCHMARK(read_u16_be_ours)->Name("byte_order/read_u16_be/ours");
BENCHMARK(read_u16_be_baseline)->Name("byte_order/read_u16_be/baseline");
BENCHMARK(read_u32_le_ours)->Name("byte_order/read_u32_le/ours");
BENCHMARK(read_u32_le_baseline)->Name("byte_order/read_u32_le/baseline");
// Padding adds a block to each of these sizes: 64 bytes take 2 compressions, 4096 take 65.
BENCHMARK(sha256_ours)->Name("sha256/ours")->Arg(64)->Arg(4096)->Arg(1 << 20);
#ifdef TM_BENCH_OPENSSL
// Keep these sizes equal to those of ours, or the results no longer pair up.
BENCHMARK(sha256_baseline)->Name("sha256/baseline")->Arg(64)->Arg(4096)->Arg(1 << 20);
#endif
