#pragma once
// A plain (not recursive) mutex with one condition variable, for a thread that
// waits for another to signal that work has drained.
//
// Usage: LockCondition(); ... Wait(seconds) ...; UnlockCondition(). Wait and the
// state it protects require the mutex to be held by the caller. Signal may be
// called with or without the mutex; a signal with no waiter is lost, as with any
// condition variable, so callers signal while holding the mutex.
// Timed waits run on the monotonic clock.

#include <condition_variable>
#include <mutex>

class KConditionMutex {
public:
    KConditionMutex() = default;
    KConditionMutex(const KConditionMutex&) = delete;
    KConditionMutex& operator=(const KConditionMutex&) = delete;

    void LockCondition() { m_mutex.lock(); }
    void UnlockCondition() { m_mutex.unlock(); }

    // REQUIRES the mutex held. seconds 0 waits until signalled; otherwise waits
    // at most that many seconds (a negative count does not wait). True when
    // signalled, false on timeout.
    bool Wait(int seconds);
    // Wakes one waiter.
    void Signal();

private:
    std::mutex m_mutex;              // the condition's mutex (not recursive)
    std::condition_variable m_cond;  // the condition variable
    std::mutex m_signalLock;         // guards the two counts (Signal may run without m_mutex)
    unsigned m_waiters = 0;          // threads inside Wait
    unsigned m_signals = 0;          // signals not yet taken by a waiter, never above m_waiters
};
