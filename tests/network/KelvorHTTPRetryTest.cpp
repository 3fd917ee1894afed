// The pauses between a request's attempts and the stop that ends them (the
// attempts themselves against a stand-in: integration/HttpRetryTest.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Attempts that fail as an unreachable store does (a connection failure
// before any byte moved) or that it answers 503.
struct FailingAttempts {
    bool refuse = false;  // answer 503 instead of failing to connect
    KelvorHTTPResult result;
    std::atomic<int> made{0};

    void operator()() {
        ++made;
        if (!refuse) KD_THROW_MSG(xConnectFailed, "unreachable");
        result.status = 503;
    }
};

TEST(KelvorHTTPRetryTest, AStopEndsThePauseAtOnceAndNoFurtherAttemptIsMade) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "503" : "connection failure");
        KDFakeClock clock;  // a pause lasts until the test moves the clock, which it never does
        const int64_t before = clock.NowMs();
        FailingAttempts attempts;
        attempts.refuse = refuse;
        std::atomic<bool> stop{false};
        auto retrying = std::async(std::launch::async, [&] {
            return ThrownBy([&] {
                KelvorHTTP::MakeRequestWithRetry(std::ref(attempts), attempts.result, 4, nullptr, clock,
                                                 [&] { return stop.load(); });
            });
        });
        ASSERT_TRUE(clock.WaitForSleepers(1));
        stop = true;
        ASSERT_EQ(retrying.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(retrying.get().code, xOperationAborted);
        EXPECT_EQ(attempts.made, 1);
        EXPECT_EQ(clock.NowMs(), before);
    }
}

TEST(KelvorHTTPRetryTest, WithoutAStopEveryAttemptIsMade) {
    KDFakeClock clock(KDFakeClock::SleepMode::Advance);
    FailingAttempts attempts;
    const auto thrown = ThrownBy([&] {
        KelvorHTTP::MakeRequestWithRetry(std::ref(attempts), attempts.result, 4, nullptr, clock, [] { return false; });
    });
    EXPECT_EQ(thrown.code, xConnectFailed);
    EXPECT_EQ(attempts.made, 5);
    EXPECT_EQ(clock.Sleeps().size(), 4u);
}

}  // namespace
