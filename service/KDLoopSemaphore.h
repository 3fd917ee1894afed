#pragma once
// KDLoopSemaphore: the service loop's one-second wait, which a stop or a
// signal ends early. It wraps a POSIX semaphore because Post must be callable
// from a signal handler (sem_post is async-signal-safe; a condition variable
// is not).
//
// Thread safety: Post from any thread or signal handler; TimedWait from the
// loop's thread. Timed waits run on the monotonic clock.
// Failures: none; a semaphore that cannot be created aborts construction
// with a KDException.

#include <semaphore.h>

class KDLoopSemaphore {
public:
    KDLoopSemaphore();
    ~KDLoopSemaphore();
    KDLoopSemaphore(const KDLoopSemaphore&) = delete;
    KDLoopSemaphore& operator=(const KDLoopSemaphore&) = delete;

    // Raises the count once; async-signal-safe.
    void Post();
    // Waits at most ms milliseconds; true when a count was taken.
    bool TimedWait(int ms);
    // Takes every count posted so far; the number taken.
    int Drain();

private:
    sem_t semaphore_;  // the count; initialised in the constructor, destroyed in the destructor
};
