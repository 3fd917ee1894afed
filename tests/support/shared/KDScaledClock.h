#pragma once
// KDScaledClock: the real clock run `factor` times faster, for tests on real
// services where a component's pauses (between attempts, while idle) should
// cost little time without a test moving a fake clock by hand. Monotonic time
// passes factor times faster and every sleep takes 1/factor of its real time
// (at least 1 ms); the wall time and the local minute stay real, since a real
// store checks the dates it is sent.
//
// Thread safety: every call may come from any thread.
// Failures: none.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/KDClock.h"

class KDScaledClock : public KDClock {
public:
    // factor: 1 or more.
    explicit KDScaledClock(int factor);

    int64_t MonotonicMs() override;
    time_t WallTime() override;
    int LocalMinuteOfDay() override;

protected:
    bool Sleep(int64_t ms, const std::function<bool()>& stopRequested) override;

private:
    std::shared_ptr<KDClock> real_;  // the system clock underneath
    int64_t factor_;                 // how much faster this one runs
    int64_t startMs_;                // real_'s monotonic time when made; both scales meet there
};
