/*
 * Implements the process clock on the steady clock, local calendar time and thread sleep, and
 * hands out one shared instance.
 */
#include "network/NetworkClock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace {

class SystemNetworkClock final : public NetworkClock {
public:
    int64_t MonotonicMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    int LocalMinuteOfDay() override {
        const time_t now = time(nullptr);
        struct tm local {};
        // A failed conversion gives 0, the same value as midnight; otherwise 13:05 gives 13 * 60 +
        // 5 = 785.
        if (!localtime_r(&now, &local)) return 0;
        return local.tm_hour * 60 + local.tm_min;
    }

    void SleepMs(int64_t ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

}  // namespace

NetworkClock& NetworkClock::System() {
    // Never destroyed: objects that live until exit may still ask it.
    static SystemNetworkClock* const clock = new SystemNetworkClock();
    return *clock;
}
