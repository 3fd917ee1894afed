/*
 * Stretches the system clock's elapsed time by a whole factor and shortens sleeps by the same
 * factor.
 */
#include "tests/support/shared/KDScaledClock.h"

#include <algorithm>

KDScaledClock::KDScaledClock(int factor)
    : real_(KDClock::System()), factor_(std::max(1, factor)), startMs_(real_->MonotonicMs()) {}

int64_t KDScaledClock::MonotonicMs() { return startMs_ + (real_->MonotonicMs() - startMs_) * factor_; }

time_t KDScaledClock::WallTime() { return real_->WallTime(); }

int KDScaledClock::LocalMinuteOfDay() { return real_->LocalMinuteOfDay(); }

bool KDScaledClock::Sleep(int64_t ms, const std::function<bool()>& stopRequested) {
    // At factor 10 a 3 ms sleep divides to 0 and is raised to 1.
    return real_->SleepMs(ms <= 0 ? ms : std::max<int64_t>(1, ms / factor_), stopRequested);
}
