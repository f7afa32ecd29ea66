/*
 * Replaces the global operator new and delete with malloc and free plus relaxed atomic counters,
 * and gives OpenSSL similar hooks; frees go uncounted, so totals show requests, not live memory.
 */
#include "alloc_count.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <new>

namespace lp::bench {

std::atomic<std::uint64_t> newCount{0};
std::atomic<std::uint64_t> newBytes{0};
std::atomic<std::uint64_t> opensslCount{0};

namespace {
void* osslMalloc(std::size_t n, const char*, int) {
  opensslCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Counts one per call, even when the block is resized in place.
void* osslRealloc(void* p, std::size_t n, const char*, int) {
  opensslCount.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void osslFree(void* p, const char*, int) { std::free(p); }
}  // namespace

void countOpensslAllocations() { CRYPTO_set_mem_functions(osslMalloc, osslRealloc, osslFree); }

}  // namespace lp::bench

void* operator new(std::size_t n) {
  lp::bench::newCount.fetch_add(1, std::memory_order_relaxed);
  lp::bench::newBytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would read as exhaustion here; a zero-byte request takes 1
  // byte but adds 0 to newBytes.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards, so an array counts once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
