#pragma once
// Lock types every container and service object builds on.
//
// KFastMutex is recursive: a thread that holds it may take it again (the string
// allocator, the debug lock and the containers re-enter their own locks); it
// must unlock as often as it locked. KNullMutex is the lock policy of
// containers used by one thread only. KAutoMutex is the scope guard.
// All three also offer lock()/unlock()/try_lock() so standard guards work.

#include <mutex>

class KFastMutex {
public:
    KFastMutex() = default;
    KFastMutex(const KFastMutex&) = delete;
    KFastMutex& operator=(const KFastMutex&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // True when the lock was taken without waiting (or the caller already holds it).
    bool TryLock() { return m_mutex.try_lock(); }

    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

private:
    std::recursive_mutex m_mutex;  // the lock itself
};

class KNullMutex {
public:
    void Lock() const {}
    void Unlock() const {}
    bool TryLock() const { return true; }

    void lock() const {}
    void unlock() const {}
    bool try_lock() const { return true; }
};

// Locks the given mutex for the scope; a null pointer locks nothing.
class KAutoMutex {
public:
    explicit KAutoMutex(KFastMutex* mutex) : m_mutex(mutex) {
        if (m_mutex) m_mutex->Lock();
    }
    ~KAutoMutex() {
        if (m_mutex) m_mutex->Unlock();
    }
    KAutoMutex(const KAutoMutex&) = delete;
    KAutoMutex& operator=(const KAutoMutex&) = delete;

private:
    KFastMutex* m_mutex;  // held for the lifetime of this guard; not owned
};
