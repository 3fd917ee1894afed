#pragma once
// A clock for tests: time stands still until a test moves it or someone
// sleeps, and a sleep moves it forward by exactly the time asked for, so
// waits cost no real time. Safe from several threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "network/NetworkClock.h"

class FakeNetworkClock : public NetworkClock {
public:
    // startMs: the monotonic reading at start; the 32-bit tick is its low part.
    explicit FakeNetworkClock(int64_t startMs = 1'000'000) : nowMs_(startMs) {}

    int64_t MonotonicMs() override { return nowMs_.load(); }
    int LocalMinuteOfDay() override { return minuteOfDay_.load(); }
    void SleepMs(int64_t ms) override {
        {
            std::lock_guard<std::mutex> lock(sleepsLock_);
            sleeps_.push_back(ms);
        }
        if (ms > 0) nowMs_ += ms;
        // Lets other threads of a test run between fake sleeps.
        std::this_thread::yield();
    }

    void AdvanceMs(int64_t ms) { nowMs_ += ms; }
    void SetMs(int64_t ms) { nowMs_ = ms; }
    int64_t NowMs() const { return nowMs_.load(); }
    void SetMinuteOfDay(int minute) { minuteOfDay_ = minute; }

    std::vector<int64_t> Sleeps() {
        std::lock_guard<std::mutex> lock(sleepsLock_);
        return sleeps_;
    }
    void ClearSleeps() {
        std::lock_guard<std::mutex> lock(sleepsLock_);
        sleeps_.clear();
    }

private:
    std::atomic<int64_t> nowMs_;         // the fake monotonic time in milliseconds
    std::atomic<int> minuteOfDay_{720};  // the fake local time of day (noon)
    std::mutex sleepsLock_;              // guards sleeps_
    std::vector<int64_t> sleeps_;        // every sleep asked for, in order
};
