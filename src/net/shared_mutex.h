// A reader-writer lock that holds on every platform we ship to.
//
// On Windows the toolchain's std::shared_mutex sits on the POSIX-layer rwlock of winpthreads,
// which loses exclusion under contention: a writer and readers can hold it together, and the
// tables of traffic counters lost adds that way. There the lock is the system's slim reader-writer
// lock instead (platform_win.cpp); elsewhere it is std::shared_mutex. Use it with std::shared_lock
// and std::unique_lock like any shared mutex.
#pragma once

#include <shared_mutex>

namespace lp::net {

#ifdef _WIN32
class SharedMutex {
 public:
  SharedMutex() noexcept = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, all zero when free
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace lp::net
