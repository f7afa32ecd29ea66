/*
 * Implements exclusive and shared locking by handing each call to a Windows slim reader/writer
 * lock stored in the pointer member srw_.
 */
#include "g/shared_mutex.h"

#include <windows.h>

namespace lp::g {
namespace {

// The cast below treats the pointer's own storage as the lock, so the sizes must match.
static_assert(sizeof(SRWLOCK) == sizeof(void*));

PSRWLOCK srw(void** p) noexcept { return reinterpret_cast<PSRWLOCK>(p); }

}  // namespace

void SharedMutex::lock() noexcept { AcquireSRWLockExclusive(srw(&srw_)); }
bool SharedMutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(&srw_)) != 0; }
void SharedMutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(&srw_)); }
void SharedMutex::lock_shared() noexcept { AcquireSRWLockShared(srw(&srw_)); }
bool SharedMutex::try_lock_shared() noexcept { return TryAcquireSRWLockShared(srw(&srw_)) != 0; }
void SharedMutex::unlock_shared() noexcept { ReleaseSRWLockShared(srw(&srw_)); }

}  // namespace lp::g
