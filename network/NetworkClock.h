#pragma once
// NetworkClock: the time seam of the bandwidth limiter, the online check and
// the server-side options. Production code uses System(); tests hand in a fake
// whose sleeps move its own time forward.
//
// MonotonicMs and its forms come from the monotonic clock (intervals never
// jump with the wall clock); LocalMinuteOfDay reads local wall-clock time,
// which is what a daily time window means.
// Thread safety: every call may come from any thread.
// Failures: none.

#include <cstdint>

class NetworkClock {
public:
    virtual ~NetworkClock() = default;

    // Milliseconds of the monotonic clock.
    virtual int64_t MonotonicMs() = 0;
    // The same cut to 32 bits (wraps after about 49.7 days).
    uint32_t TickMs() { return uint32_t(MonotonicMs()); }
    // Whole seconds of the monotonic clock.
    int64_t MonotonicSeconds() { return MonotonicMs() / 1000; }
    // hour x 60 + minute of the current local time (0 to 1439).
    virtual int LocalMinuteOfDay() = 0;
    // Blocks the calling thread for ms milliseconds (0 or less: returns at once).
    virtual void SleepMs(int64_t ms) = 0;

    // The process's real clock.
    static NetworkClock& System();
};
