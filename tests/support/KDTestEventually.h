#pragma once
// Waiting in a test for what another thread or process makes true: polls a
// predicate until it holds or a deadline on the monotonic clock has passed, so
// a broken part fails the test instead of hanging it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

// True as soon as done() answers true; at the deadline, done()'s last answer.
// The polls start 1 ms apart and slow to 10 ms, so a quick change is seen at
// once and a long wait does not spin.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}
