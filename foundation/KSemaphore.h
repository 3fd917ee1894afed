#pragma once
// Counting semaphore shared by the threads of this process.
// Thread safety: every operation may be called from any thread.
// Timed waits run on the monotonic clock, so a step of the wall clock neither
// stretches nor cuts them short.

#include <condition_variable>
#include <mutex>

class KSemaphore {
public:
    explicit KSemaphore(unsigned initial = 0);
    KSemaphore(const KSemaphore&) = delete;
    KSemaphore& operator=(const KSemaphore&) = delete;

    // Waits until one count can be taken; returns only with the count taken.
    void Wait();
    // Waits at most ms milliseconds (0 or less: does not wait); true when a count was taken.
    bool TimedWait(int ms);
    // True when a count was taken without waiting.
    bool TryWait();
    // Raises the count n times, each post waking one waiter.
    void Post(int n = 1);

private:
    std::mutex m_mutex;                // guards m_count
    std::condition_variable m_posted;  // signalled once per post
    unsigned long long m_count;        // counts available to waiters
};
