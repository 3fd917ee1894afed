#pragma once
// A clock for tests that moves only when the test advances it. Sleepers
// block (in real time) until the clock reaches their deadline; Advance moves
// time in steps, to one deadline at a time, and after each step waits until
// every woken sleeper has done its work and sleeps again, so a thread's
// periodic work happens at exactly the clock times it asked for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>

#include "network/KDClock.h"

class ManualClock : public KDClock {
public:
    int64_t MonotonicMs() override {
        std::lock_guard<std::mutex> guard(lock_);
        return now_;
    }

    time_t WallTime() override { return time(nullptr); }

    bool SleepMs(int64_t ms, const std::function<bool()>& stopRequested) override {
        std::unique_lock<std::mutex> guard(lock_);
        const int64_t deadline = now_ + ms;
        const auto slot = deadlines_.insert(deadline);
        changed_.notify_all();
        bool slept = true;
        while (now_ < deadline) {
            if (stopRequested && stopRequested()) {
                slept = false;
                break;
            }
            changed_.wait_for(guard, std::chrono::milliseconds(5));
        }
        deadlines_.erase(slot);
        changed_.notify_all();
        return slept;
    }

    // Moves the clock forward by ms. False (with a test failure) when no
    // thread went back to sleep within the real-time limit.
    bool Advance(int64_t ms) {
        std::unique_lock<std::mutex> guard(lock_);
        const int64_t target = now_ + ms;
        for (;;) {
            if (!WaitForSettledLocked(guard)) return false;
            const int64_t next = *deadlines_.begin();
            if (next > target) {
                now_ = target;
                return true;
            }
            now_ = next;
            changed_.notify_all();
        }
    }

    // Waits until at least one thread sleeps and none is due.
    bool WaitUntilSettled() {
        std::unique_lock<std::mutex> guard(lock_);
        return WaitForSettledLocked(guard);
    }

private:
    bool WaitForSettledLocked(std::unique_lock<std::mutex>& guard) {
        const bool settled = changed_.wait_for(guard, std::chrono::seconds(30),
                                               [&] { return !deadlines_.empty() && *deadlines_.begin() > now_; });
        EXPECT_TRUE(settled) << "no thread went back to sleep";
        return settled;
    }

    std::mutex lock_;                   // guards the two fields below
    std::condition_variable changed_;   // signalled on every change
    int64_t now_ = 1000000;             // the clock's time in ms
    std::multiset<int64_t> deadlines_;  // deadlines of the threads asleep
};
