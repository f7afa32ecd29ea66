// Heap allocation counters for the benchmarks and the tests that watch memory: every global
// operator new of the binary (and the bytes it asked for), and every allocation of OpenSSL once
// countOpensslAllocations() ran (before OpenSSL's first).
#pragma once

#include <atomic>
#include <cstdint>

namespace lp::bench {

extern std::atomic<std::uint64_t> newCount;
extern std::atomic<std::uint64_t> newBytes;
extern std::atomic<std::uint64_t> opensslCount;

void countOpensslAllocations();

struct Snapshot {
  std::uint64_t news = newCount.load(std::memory_order_relaxed);
  std::uint64_t bytes = newBytes.load(std::memory_order_relaxed);
  std::uint64_t ossl = opensslCount.load(std::memory_order_relaxed);
};

}  // namespace lp::bench
