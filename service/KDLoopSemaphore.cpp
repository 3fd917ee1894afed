/*
 * Keeps wake-ups as a count that starts at zero, so a Post made before TimedWait is not lost but
 * ends that wait at once.
 */
#include "service/KDLoopSemaphore.h"

#include <cerrno>
#include <ctime>

#include "foundation/KDException.h"

KDLoopSemaphore::KDLoopSemaphore() {
    if (sem_init(&semaphore_, 0, 0) != 0) KD_THROW(xFailed, "sem_init failed (%d)", errno);
}

KDLoopSemaphore::~KDLoopSemaphore() { sem_destroy(&semaphore_); }

void KDLoopSemaphore::Post() { sem_post(&semaphore_); }

bool KDLoopSemaphore::TimedWait(int ms) {
    if (ms <= 0) return sem_trywait(&semaphore_) == 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second: 10.7 s plus 1500 ms gives 11 s and 1200000000 ns,
    // carried to 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) == 0) return true;
        // A signal can interrupt the wait; the deadline is absolute, so waiting again does not
        // extend it.
        if (errno != EINTR) return false;
    }
}

int KDLoopSemaphore::Drain() {
    int taken = 0;
    while (sem_trywait(&semaphore_) == 0) ++taken;
    return taken;
}
