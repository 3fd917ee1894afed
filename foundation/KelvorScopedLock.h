#pragma once

// KelvorScopedLock: holds any lock policy with Lock()/Unlock() for one scope.
// Works with KFastMutex, KNullMutex and the containers themselves (which expose
// const Lock/Unlock). Not copyable; unlocks exactly once on every exit path.
template <class Lockable>
class KelvorScopedLock {
public:
    explicit KelvorScopedLock(Lockable& lockable) : target(lockable) { target.Lock(); }
    ~KelvorScopedLock() { target.Unlock(); }

    KelvorScopedLock(const KelvorScopedLock&) = delete;
    KelvorScopedLock& operator=(const KelvorScopedLock&) = delete;

private:
    Lockable& target;  // the lock taken in the constructor
};
