#pragma once
// KDClock: the one time source of the process. Every wait, interval, pause
// between attempts and date sent to a server reads it, so tests can hand in a
// clock that moves only when they advance it (tests/support/shared/KDFakeClock.h).
//
// MonotonicMs and its forms never jump with the wall clock: use them for
// waits and intervals. WallTime dates requests; LocalMinuteOfDay is what a
// daily time window means (local wall-clock time).
//
// Ownership: shared; System() is one process-wide instance that is never
// destroyed, so objects living until exit may still ask it.
// Thread safety: every call may come from any thread.
// Failures: none.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

class KSemaphore;

class KDClock {
public:
    virtual ~KDClock() = default;

    // Milliseconds on a monotonic scale (its origin means nothing).
    virtual int64_t MonotonicMs() = 0;
    // Seconds since 1970, UTC.
    virtual time_t WallTime() = 0;
    // hour x 60 + minute of the current local time (0 to 1439).
    virtual int LocalMinuteOfDay() = 0;

    // Blocks the calling thread for ms milliseconds of this clock (0 or less:
    // returns at once). Returns false as soon as stopRequested (when given)
    // answers true, which is asked often enough that a stop is noticed within
    // about 100 ms; true when the time passed.
    bool SleepMs(int64_t ms, const std::function<bool()>& stopRequested = nullptr) { return Sleep(ms, stopRequested); }

    // Waits at most ms milliseconds of this clock for a count of semaphore;
    // true with the count taken (one already there is taken at once), false
    // when the time passed or stopRequested (asked as in SleepMs) answered
    // true. The real clock wakes at the post; the others look between naps.
    bool SleepUntilPosted(KSemaphore& semaphore, int64_t ms, const std::function<bool()>& stopRequested = nullptr) {
        return WaitForPost(semaphore, ms, stopRequested);
    }

    // MonotonicMs cut to 32 bits (wraps after about 49.7 days).
    uint32_t TickMs() { return uint32_t(MonotonicMs()); }
    // Whole seconds of the monotonic clock.
    int64_t MonotonicSeconds() { return MonotonicMs() / 1000; }

    // The real clocks (steady_clock, time(), localtime_r); shared by every user.
    static std::shared_ptr<KDClock> System();

protected:
    // SleepMs's work; stopRequested may be empty.
    virtual bool Sleep(int64_t ms, const std::function<bool()>& stopRequested) = 0;
    // SleepUntilPosted's work: by default Sleep, taking a count between naps.
    virtual bool WaitForPost(KSemaphore& semaphore, int64_t ms, const std::function<bool()>& stopRequested);
};
