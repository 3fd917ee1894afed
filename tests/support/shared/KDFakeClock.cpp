/*
 * Keeps a hand-moved time that threads under test can sleep on. A blocked sleep files its deadline
 * in a shared set, and the test side reads that set to learn when threads have come to rest and
 * how far to step next. Changes of the time or the set notify one condition variable, so sleepers
 * and handshakes wake each other. Unless real dates are on, wall time is worked out on demand from
 * a base and the time elapsed since.
 */
#include "tests/support/shared/KDFakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// How long a handshake waits for the threads under test (real time).
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// How often a blocked sleeper asks its stop request (real time).
constexpr auto kStopPoll = std::chrono::milliseconds(5);

// Rounds towards minus infinity for a positive b: -1 over 1000 gives -1, where plain division
// gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

KDFakeClock::KDFakeClock(SleepMode mode, int64_t startMs)
    : mode_(mode), nowMs_(startMs), wallBaseMs_(startMs), minuteBaseMs_(startMs) {}

std::shared_ptr<KDFakeClock> KDFakeClock::WithRealDates() {
    auto clock = std::make_shared<KDFakeClock>(SleepMode::Advance);
    clock->realDates_ = true;
    return clock;
}

std::shared_ptr<KDFakeClock> KDFakeClock::AdvancingFrom(time_t wallTime) {
    auto clock = std::make_shared<KDFakeClock>(SleepMode::Advance);
    clock->SetWallTime(wallTime);
    return clock;
}

int64_t KDFakeClock::MonotonicMs() {
    std::lock_guard<std::mutex> guard(lock_);
    return nowMs_;
}

time_t KDFakeClock::WallTime() {
    std::lock_guard<std::mutex> guard(lock_);
    if (realDates_) return time(nullptr);
    return wallBase_ + time_t(FloorDiv(nowMs_ - wallBaseMs_, 1000));
}

int KDFakeClock::LocalMinuteOfDay() {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t minutes = minuteBase_ + FloorDiv(nowMs_ - minuteBaseMs_, 60'000);
    // The second modulo brings a negative remainder into 0 to 1439; 1500 becomes 60.
    return int(((minutes % 1440) + 1440) % 1440);
}

void KDFakeClock::SetSleepMode(SleepMode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
}

void KDFakeClock::AdvanceMs(int64_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ms > 0) nowMs_ += ms;
    changed_.notify_all();
}

bool KDFakeClock::RunForMs(int64_t ms) {
    std::unique_lock<std::mutex> guard(lock_);
    const int64_t target = nowMs_ + ms;
    for (;;) {
        // A sleeper due exactly at the target is still woken, and the run ends only once the
        // earliest deadline lies past it: with a 400 ms period begun now, 1000 ms stops at 400,
        // 800 and then 1000.
        if (!WaitForSleepersLocked(guard, 1)) return false;
        const int64_t next = *deadlines_.begin();
        if (next > target) {
            nowMs_ = target;
            changed_.notify_all();
            return true;
        }
        nowMs_ = next;
        changed_.notify_all();
    }
}

bool KDFakeClock::WaitForSleepers(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return WaitForSleepersLocked(guard, count);
}

bool KDFakeClock::WaitForSleepersLocked(std::unique_lock<std::mutex>& guard, size_t count) {
    const bool settled = changed_.wait_for(guard, kHandshakeLimit, [&] {
        // A woken sleeper's deadline stays in the set until that thread has run again, so an
        // earliest deadline in the future means nobody is still due.
        return deadlines_.size() >= count && count > 0 && *deadlines_.begin() > nowMs_;
    });
    EXPECT_TRUE(settled) << "fewer than " << count << " threads went to sleep on the fake clock";
    return settled;
}

void KDFakeClock::SetWallTime(time_t seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    wallBase_ = seconds;
    wallBaseMs_ = nowMs_;
}

void KDFakeClock::SetMinuteOfDay(int minute) {
    std::lock_guard<std::mutex> guard(lock_);
    minuteBase_ = minute;
    minuteBaseMs_ = nowMs_;
}

std::vector<int64_t> KDFakeClock::Sleeps() {
    std::lock_guard<std::mutex> guard(lock_);
    return sleeps_;
}

void KDFakeClock::ClearSleeps() {
    std::lock_guard<std::mutex> guard(lock_);
    sleeps_.clear();
}

bool KDFakeClock::Sleep(int64_t ms, const std::function<bool()>& stopRequested) {
    std::unique_lock<std::mutex> guard(lock_);
    sleeps_.push_back(ms);
    if (mode_ == SleepMode::Block) return BlockLocked(guard, ms, stopRequested);
    // AdvanceMs below locks the same non-recursive mutex, so it must be free by then.
    guard.unlock();
    // The stop request is asked without the lock: it may read the clock.
    if (stopRequested && stopRequested()) return false;
    AdvanceMs(ms);
    // Lets the other threads of a test run between the sleeps.
    std::this_thread::yield();
    return true;
}

bool KDFakeClock::BlockLocked(std::unique_lock<std::mutex>& guard, int64_t ms,
                              const std::function<bool()>& stopRequested) {
    if (ms <= 0) {
        guard.unlock();
        return !(stopRequested && stopRequested());
    }
    const int64_t deadline = nowMs_ + ms;
    const auto slot = deadlines_.insert(deadline);
    changed_.notify_all();
    bool slept = true;
    while (nowMs_ < deadline) {
        if (stopRequested) {
            guard.unlock();
            const bool stop = stopRequested();
            guard.lock();
            if (stop) {
                slept = false;
                break;
            }
            // An advance made while the lock was released for the stop request sends its
            // notification unheard; the short timeout makes the loop look at the time again.
            changed_.wait_for(guard, kStopPoll);
        } else {
            changed_.wait(guard);
        }
    }
    // Erasing by iterator removes just this sleeper's entry, even when others share the deadline.
    deadlines_.erase(slot);
    changed_.notify_all();
    return slept;
}
