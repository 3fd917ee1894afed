#include "foundation/KConditionMutex.h"

#include <chrono>

bool KConditionMutex::Wait(int seconds) {
    // The caller holds m_mutex; adopt it for the wait and hand it back held.
    std::unique_lock<std::mutex> lock(m_mutex, std::adopt_lock);
    {
        std::lock_guard<std::mutex> g(m_signalLock);
        ++m_waiters;
    }
    // Only a signal counts as a wake-up; spurious returns of the wait go back to sleep.
    auto signalled = [this] {
        std::lock_guard<std::mutex> g(m_signalLock);
        if (m_signals == 0) return false;
        --m_signals;
        return true;
    };
    bool ok;
    if (seconds == 0) {
        m_cond.wait(lock, signalled);
        ok = true;
    } else {
        // A negative time is a deadline already past: only a pending signal counts.
        ok = m_cond.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 0), signalled);
    }
    {
        std::lock_guard<std::mutex> g(m_signalLock);
        --m_waiters;
        if (m_signals > m_waiters) m_signals = m_waiters;  // a signal meant for us after the timeout
    }
    lock.release();
    return ok;
}

void KConditionMutex::Signal() {
    {
        std::lock_guard<std::mutex> g(m_signalLock);
        if (m_signals >= m_waiters) return;  // nobody left to wake: the signal is lost
        ++m_signals;
    }
    m_cond.notify_one();
}
