/*
 * Provides the real clock and the default way to wait for a semaphore on other clocks. With a stop
 * callback, long waits are cut into naps of at most kNapMs and the callback is asked before each
 * one. The base WaitForPost runs on the virtual Sleep, passing a callback that also tries the
 * semaphore; SystemClock overrides it to block on the semaphore itself.
 */
#include "foundation/KDClock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/KSemaphore.h"

namespace {

// The longest single nap while a stop may be requested.
constexpr int64_t kNapMs = 100;

class SystemClock final : public KDClock {
public:
    int64_t MonotonicMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    time_t WallTime() override { return time(nullptr); }

    int LocalMinuteOfDay() override {
        const time_t now = WallTime();
        struct tm local {};
        if (!localtime_r(&now, &local)) return 0;
        return local.tm_hour * 60 + local.tm_min;
    }

protected:
    bool Sleep(int64_t ms, const std::function<bool()>& stopRequested) override {
        if (!stopRequested) {
            if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return true;
        }
        // A fixed end time keeps late wake-ups from adding up: 250 ms becomes naps of about 100,
        // 100 and 50.
        const int64_t end = MonotonicMs() + ms;
        for (;;) {
            if (stopRequested()) return false;
            const int64_t left = end - MonotonicMs();
            if (left <= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kNapMs)));
        }
    }

    // Blocks on the semaphore itself, so a post wakes the waiter at once.
    bool WaitForPost(KSemaphore& semaphore, int64_t ms, const std::function<bool()>& stopRequested) override {
        // Tried before the stop callback, so a count already there is taken even when a stop is
        // requested or ms is 0.
        if (semaphore.TryWait()) return true;
        const int64_t end = MonotonicMs() + ms;
        for (;;) {
            if (stopRequested && stopRequested()) return false;
            const int64_t left = end - MonotonicMs();
            if (left <= 0) return false;
            if (semaphore.TimedWait(int(std::min(left, kNapMs)))) return true;
        }
    }
};

}  // namespace

bool KDClock::WaitForPost(KSemaphore& semaphore, int64_t ms, const std::function<bool()>& stopRequested) {
    if (semaphore.TryWait()) return true;
    // Sleep answers false for a post and for a stop alike; taken tells them apart.
    bool taken = false;
    Sleep(ms, [&] {
        if (stopRequested && stopRequested()) return true;
        taken = semaphore.TryWait();
        return taken;
    });
    return taken;
}

std::shared_ptr<KDClock> KDClock::System() {
    // Never destroyed: objects that live until exit may still ask it.
    static const auto* const clock = new std::shared_ptr<KDClock>(std::make_shared<SystemClock>());
    return *clock;
}
