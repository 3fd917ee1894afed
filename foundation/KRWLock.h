#pragma once
// Reader/writer lock: many readers or one writer. Not recursive.
// Thread safety: every operation may be called from any thread; Unlock releases
// whichever kind of hold the calling thread has.

#include <pthread.h>

class KRWLock {
public:
    KRWLock();
    ~KRWLock();
    KRWLock(const KRWLock&) = delete;
    KRWLock& operator=(const KRWLock&) = delete;

    void ReadLock();
    void WriteLock();
    void Unlock();
    bool TryReadLock();
    bool TryWriteLock();

private:
    pthread_rwlock_t m_lock;  // the lock itself, default attributes
};
