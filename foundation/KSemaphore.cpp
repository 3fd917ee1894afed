/*
 * Keeps a count under one mutex: the waits lower it, Post raises it and wakes sleepers, and each
 * taker rechecks the count under the lock, so it never drops below zero.
 */
#include "foundation/KSemaphore.h"

#include <chrono>

KSemaphore::KSemaphore(unsigned initial) : m_count(initial) {}

void KSemaphore::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_posted.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

bool KSemaphore::TimedWait(int ms) {
    // Fixed before locking, so time spent getting the mutex counts against ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_posted.wait_until(lock, deadline, [this] { return m_count > 0; })) return false;
    --m_count;
    return true;
}

bool KSemaphore::TryWait() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count == 0) return false;
    --m_count;
    return true;
}

void KSemaphore::Post(int n) {
    if (n <= 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count += static_cast<unsigned>(n);
    }
    if (n == 1) {
        m_posted.notify_one();
    } else {
        // Woken threads that find the count used up sleep again.
        m_posted.notify_all();
    }
}
