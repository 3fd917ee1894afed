/*
 * Forwards each operation to one pthread reader/writer lock; the Try forms answer false for any
 * non-zero result, not just for a lock held elsewhere.
 */
#include "foundation/KRWLock.h"

KRWLock::KRWLock() { pthread_rwlock_init(&m_lock, nullptr); }
KRWLock::~KRWLock() { pthread_rwlock_destroy(&m_lock); }
void KRWLock::ReadLock() { pthread_rwlock_rdlock(&m_lock); }
void KRWLock::WriteLock() { pthread_rwlock_wrlock(&m_lock); }
void KRWLock::Unlock() { pthread_rwlock_unlock(&m_lock); }
bool KRWLock::TryReadLock() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }
bool KRWLock::TryWriteLock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
