#pragma once
// KDServiceInstanceLock: an exclusive flock on a lock file, held for the life
// of the object, so a second service process of the same user and mode finds
// the first even when nothing answers on the service port.
//
// Thread safety: one owner. Failures: none thrown; Acquire answers false when
// another process holds the lock, and true (without a lock) when the file
// cannot be opened at all, so an unwritable folder never stops the service.

#include "foundation/CStr.h"
#include "foundation/UniqueFd.h"

class KDServiceInstanceLock {
public:
    KDServiceInstanceLock() = default;
    KDServiceInstanceLock(const KDServiceInstanceLock&) = delete;
    KDServiceInstanceLock& operator=(const KDServiceInstanceLock&) = delete;

    // Opens (creating, mode 0600, never through a link) and locks path
    // without waiting. False only when another holder has it.
    bool Acquire(const char* path);
    bool Held() const { return fd_.Valid(); }
    void Release();

private:
    UniqueFd fd_;  // the locked file, or none
};
