// Waiting on a semaphore through the clock: the real clock is woken by the
// post itself, the fake one looks for it between its naps; both take exactly
// one count and honour the stop request.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "foundation/KDClock.h"
#include "foundation/KSemaphore.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

TEST(KDClockWait, TheRealClockIsWokenByAPostFromAnotherThread) {
    const std::shared_ptr<KDClock> clock = KDClock::System();
    KSemaphore semaphore(0);
    std::atomic<bool> waiting{false};
    // A minute: a wait that missed the post would end only at the deadline.
    auto waiter = std::async(std::launch::async, [&] {
        return clock->SleepUntilPosted(semaphore, 60000, [&] {
            waiting = true;
            return false;
        });
    });
    while (!waiting) std::this_thread::yield();
    semaphore.Post();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(semaphore.TryWait()) << "one post, one count taken";
}

TEST(KDClockWait, CountsStopsAndTimeOutsOnBothClocks) {
    const std::shared_ptr<KDClock> clocks[] = {KDClock::System(),
                                               std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance)};
    for (const auto& clock : clocks) {
        KSemaphore semaphore(2);
        // A count already there is taken even when a stop is asked for.
        EXPECT_TRUE(clock->SleepUntilPosted(semaphore, 0, [] { return true; }));
        EXPECT_TRUE(clock->SleepUntilPosted(semaphore, 10));
        // Nothing left: a stop ends the wait, and so does the time.
        EXPECT_FALSE(clock->SleepUntilPosted(semaphore, 60000, [] { return true; }));
        EXPECT_FALSE(clock->SleepUntilPosted(semaphore, 20));
        // A post made after those waits is still there.
        semaphore.Post();
        EXPECT_TRUE(clock->SleepUntilPosted(semaphore, 20));
    }
}

TEST(KDClockWait, TheFakeClockWaitsItsOwnTime) {
    KDFakeClock clock(KDFakeClock::SleepMode::Advance);
    KSemaphore semaphore(0);
    const int64_t start = clock.NowMs();
    EXPECT_FALSE(clock.SleepUntilPosted(semaphore, 5000));
    EXPECT_EQ(clock.NowMs() - start, 5000);
    semaphore.Post();
    EXPECT_TRUE(clock.SleepUntilPosted(semaphore, 5000));
    EXPECT_EQ(clock.NowMs() - start, 5000) << "a count there costs no time";
}

}  // namespace
