#pragma once
// KDClock: the time source of the periodic clients (notification polling,
// retry pauses): a monotonic clock for every wait and interval, the wall clock
// for dates sent to servers, and sleeping. The process uses System(); tests
// hand in a clock that moves only when they advance it.
//
// Thread safety: implementations are called from several threads at once.
// Failures: none.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

class KDClock {
public:
    virtual ~KDClock() = default;

    // Milliseconds on a monotonic scale (its origin means nothing).
    virtual int64_t MonotonicMs() = 0;
    // Seconds since 1970, UTC.
    virtual time_t WallTime() = 0;
    // Sleeps ms milliseconds of this clock; returns early (false) once
    // stopRequested (when given) answers true. True when the time passed.
    virtual bool SleepMs(int64_t ms, const std::function<bool()>& stopRequested) = 0;

    // The real clocks (steady_clock, time()); shared by every user.
    static std::shared_ptr<KDClock> System();
};
