/*
 * Supplies the process-wide clock, whose sleep is a chain of short naps with the stop question
 * asked before each.
 */
#include "network/KDClock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The longest single nap, so a stop request is noticed quickly.
constexpr int64_t kNapMs = 100;

class SystemClock : public KDClock {
public:
    int64_t MonotonicMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    time_t WallTime() override { return time(nullptr); }

    bool SleepMs(int64_t ms, const std::function<bool()>& stopRequested) override {
        // A fixed end keeps late wake-ups from adding up.
        const int64_t end = MonotonicMs() + ms;
        for (;;) {
            // Asked before the time test, so a stop wins even when ms is 0.
            if (stopRequested && stopRequested()) return false;
            const int64_t left = end - MonotonicMs();
            if (left <= 0) return true;
            // 250 ms are slept as about 100, 100 and 50.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kNapMs)));
        }
    }
};

}  // namespace

std::shared_ptr<KDClock> KDClock::System() {
    static const std::shared_ptr<KDClock> clock = std::make_shared<SystemClock>();
    return clock;
}
