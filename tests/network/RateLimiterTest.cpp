#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "configuration/ConfigRateLimit.h"
#include "network/RateLimiter.h"
#include "network/RateLimiterPair.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// The limiter sleeps on the test's own thread: each sleep moves the fake clock.
std::shared_ptr<KDFakeClock> AdvancingClock(int64_t startMs = 1'000'000) {
    return std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance, startMs);
}

struct BudgetCase {
    int kilobits;
    int64_t rate, slot, burst, window;
};

TEST(RateLimiterBudgets, FromKilobitSettings) {
    const BudgetCase cases[] = {
        {800, 102400, 51200, 70144, 1024000},
        {100, 12800, 6400, 8768, 128000},
        {1, 128, 64, 87, 1280},
        // The largest setting: the window budget needs more than 31 bits once
        // multiplied, and none of it may wrap.
        {ConfigRateLimit::kMaxRateLimit, 204800000, 102400000, 140288000, 2048000000},
    };
    for (const auto& c : cases) {
        const auto clock = AdvancingClock();
        RateLimiter limiter(clock);
        ConfigRateLimit config("uploadLimit");
        config.enableLimit.Set(true);
        config.rateLimit.Set(c.kilobits);
        limiter.SetRateLimitConfig(config);
        SCOPED_TRACE(c.kilobits);
        EXPECT_EQ(limiter.GetRate(), c.rate);
        EXPECT_EQ(limiter.GetSlotBudget(), c.slot);
        EXPECT_EQ(limiter.GetBurst(), c.burst);
        EXPECT_EQ(limiter.GetWindowBudget(), c.window);
        EXPECT_TRUE(limiter.IsLimiting());
    }
}

TEST(RateLimiterBudgets, LargestRateKeepsSixtyFourBitBudgets) {
    const auto clock = AdvancingClock();
    RateLimiter limiter(clock);
    limiter.SetRateLimit(INT_MAX, false, 0, 0);
    EXPECT_EQ(limiter.GetWindowBudget(), int64_t(INT_MAX) * 10);
    EXPECT_EQ(limiter.GetSlotBudget(), int64_t(INT_MAX) * 10 / 20);
    // More than a burst: one slot's grant, then the rest fits the next slot.
    EXPECT_EQ(limiter.WaitFor(INT_MAX, false), INT_MAX);
    EXPECT_EQ(clock->Sleeps(), (std::vector<int64_t>{500}));
    EXPECT_EQ(limiter.GetWindowTotal(), INT_MAX);
    EXPECT_EQ(limiter.WaitFor(INT_MAX, false), INT_MAX);
    EXPECT_EQ(limiter.GetWindowTotal(), int64_t(INT_MAX) * 2);
}

TEST(RateLimiterBudgets, DisabledOrBadRatesDoNotLimit) {
    const auto clock = AdvancingClock();
    RateLimiter limiter(clock);
    ConfigRateLimit config("downloadLimit");
    config.enableLimit.Set(false);
    config.rateLimit.Set(800);
    limiter.SetRateLimitConfig(config);
    EXPECT_FALSE(limiter.IsLimiting());

    limiter.SetRateLimit(-5, false, 0, 0);
    EXPECT_EQ(limiter.GetRate(), 0);
    EXPECT_FALSE(limiter.IsLimiting());
    EXPECT_EQ(limiter.WaitFor(1 << 20, false), 1 << 20);
    EXPECT_TRUE(clock->Sleeps().empty());
}

// A rate whose plain slot budget would be 0 bytes must still let a call end.
TEST(RateLimiterBudgets, TinyRateStillEnds) {
    for (int rate : {1, 2, 3}) {
        const auto clock = AdvancingClock();
        RateLimiter limiter(clock);
        limiter.SetRateLimit(rate, false, 0, 0);
        EXPECT_GE(limiter.GetSlotBudget(), 1);
        EXPECT_EQ(limiter.WaitFor(100, false), 100);
        EXPECT_EQ(limiter.WaitFor(10, true), 1);
        EXPECT_LT(clock->Sleeps().size(), 1000u) << rate;
    }
}

struct WindowCase {
    int start, end, minute;
    bool limiting;
};

TEST(RateLimiterSchedule, DailyWindow) {
    const WindowCase cases[] = {
        {1320, 360, 1410, true},  // 22:00-06:00 at 23:30
        {1320, 360, 300, true},   // at 05:00
        {1320, 360, 720, false},  // at 12:00
        {1320, 360, 1320, true},  {1320, 360, 360, true},   {1320, 360, 361, false},
        {1320, 360, 1319, false}, {600, 600, 600, true},  // one minute only
        {600, 600, 599, false},   {600, 600, 601, false},   {480, 1020, 480, true},
        {480, 1020, 1020, true},  {480, 1020, 1021, false}, {480, 1020, 0, false},
    };
    for (const auto& c : cases) {
        const auto clock = AdvancingClock();
        RateLimiter limiter(clock);
        limiter.SetRateLimit(12800, true, c.start, c.end);
        clock->SetMinuteOfDay(c.minute);
        EXPECT_EQ(limiter.IsLimiting(), c.limiting) << c.start << "-" << c.end << " at " << c.minute;
    }
}

TEST(RateLimiterSchedule, OutsideTheWindowNothingIsCharged) {
    const auto clock = AdvancingClock();
    RateLimiter limiter(clock);
    limiter.SetRateLimit(12800, true, 1320, 360);
    clock->SetMinuteOfDay(720);
    EXPECT_EQ(limiter.WaitFor(1 << 20, false), 1 << 20);
    EXPECT_EQ(limiter.GetWindowTotal(), 0);
    EXPECT_TRUE(clock->Sleeps().empty());
}

// 100 kbit/s: slot 6400, burst 8768, window 128000; the clock starts on a slot edge.
class RateLimiterWindowTest : public ::testing::Test {
protected:
    void SetUp() override { limiter.SetRateLimit(12800, false, 0, 0); }

    std::shared_ptr<KDFakeClock> clock = AdvancingClock();
    RateLimiter limiter{clock};
};

TEST_F(RateLimiterWindowTest, BurstFitsWithoutWaiting) {
    EXPECT_EQ(limiter.WaitFor(8768, false), 8768);
    EXPECT_TRUE(clock->Sleeps().empty());
    EXPECT_EQ(limiter.GetWindowTotal(), 8768);
}

TEST_F(RateLimiterWindowTest, LargeRequestIsGrantedSlotBySlot) {
    EXPECT_EQ(limiter.WaitFor(20000, false), 20000);
    // 6400 in the first slot, 6400 in the second, the last 7200 fit the third.
    EXPECT_EQ(clock->Sleeps(), (std::vector<int64_t>{500, 500}));
    EXPECT_EQ(limiter.GetWindowTotal(), 20000);
}

TEST_F(RateLimiterWindowTest, SleepsToTheEndOfTheSlot) {
    clock->AdvanceMs(180);
    limiter.WaitFor(20000, false);
    EXPECT_EQ(clock->Sleeps(), (std::vector<int64_t>{320, 500}));
}

TEST_F(RateLimiterWindowTest, PartialAnswersAndChargesOnlyTheGrant) {
    EXPECT_EQ(limiter.WaitFor(20000, true), 6400);
    EXPECT_TRUE(clock->Sleeps().empty());
    EXPECT_EQ(limiter.GetWindowTotal(), 6400);
    // The slot is spent: the next grant comes in the next slot.
    EXPECT_EQ(limiter.WaitFor(13600, true), 6400);
    EXPECT_EQ(clock->Sleeps(), (std::vector<int64_t>{500}));
    EXPECT_EQ(limiter.GetWindowTotal(), 12800);
    // What fits the burst is answered whole.
    EXPECT_EQ(limiter.WaitFor(100, true), 100);
}

TEST_F(RateLimiterWindowTest, SlotsLeaveTheWindowAfterTenSeconds) {
    limiter.WaitFor(1000, false);
    clock->AdvanceMs(500);
    limiter.WaitFor(2000, false);
    int sleepMs = 0;
    clock->AdvanceMs(9000);  // 9.5 s after the first charge: both still inside
    limiter.UpdateByteCounts(sleepMs);
    EXPECT_EQ(limiter.GetWindowTotal(), 3000);
    clock->AdvanceMs(500);  // the first slot comes round again
    limiter.UpdateByteCounts(sleepMs);
    EXPECT_EQ(limiter.GetWindowTotal(), 2000);
    clock->AdvanceMs(500);
    limiter.UpdateByteCounts(sleepMs);
    EXPECT_EQ(limiter.GetWindowTotal(), 0);
}

TEST_F(RateLimiterWindowTest, QuietWindowStartsEmpty) {
    limiter.WaitFor(8000, false);
    clock->AdvanceMs(10000);
    int sleepMs = 0;
    limiter.UpdateByteCounts(sleepMs);
    EXPECT_EQ(limiter.GetWindowTotal(), 0);
}

// Just under 10 s between the last slot's start and the next slot's end: the
// ring has turned once completely, so nothing of it may remain.
TEST_F(RateLimiterWindowTest, FullTurnInsideTenSecondsEmptiesTheRing) {
    clock->AdvanceMs(499);
    limiter.WaitFor(5000, false);
    clock->AdvanceMs(9999);
    int sleepMs = 0;
    limiter.UpdateByteCounts(sleepMs);
    EXPECT_EQ(limiter.GetWindowTotal(), 0);
}

TEST_F(RateLimiterWindowTest, WindowBudgetHoldsBackSustainedUse) {
    // Burst-sized charges in every slot: the window runs full after 10 s and
    // from then on a slot must wait for bytes to leave the window.
    int64_t moved = 0;
    const int64_t startMs = clock->NowMs();
    while (clock->NowMs() - startMs < 60000) moved += limiter.WaitFor(8768, false);
    const double rate = double(moved) * 1000.0 / double(clock->NowMs() - startMs);
    EXPECT_LE(rate, 12800 * 1.10);
    EXPECT_GE(rate, 12800 * 0.90);
}

struct AccuracyCase {
    int rate;
    int block;
    bool partial;
};

// Over a minute of fake time the bytes moved stay within 10% of the rate,
// whether callers move whole blocks or only what they are granted.
TEST(RateLimiterAccuracy, LongRunMatchesTheRate) {
    const AccuracyCase cases[] = {
        {12800, 16384, false}, {12800, 16384, true},    {12800, 65536, true},   {102400, 16384, false},
        {102400, 65536, true}, {1310720, 16384, false}, {1310720, 65536, true}, {128, 16384, true},
    };
    for (const auto& c : cases) {
        const auto clock = AdvancingClock();
        RateLimiter limiter(clock);
        limiter.SetRateLimit(c.rate, false, 0, 0);
        int64_t moved = 0;
        const int64_t startMs = clock->NowMs();
        while (clock->NowMs() - startMs < 60000) {
            moved += limiter.WaitFor(c.block, c.partial);
            clock->AdvanceMs(1);  // the time moving the bytes takes
        }
        const double rate = double(moved) * 1000.0 / double(clock->NowMs() - startMs);
        SCOPED_TRACE(testing::Message() << c.rate << " block " << c.block << " partial " << c.partial);
        EXPECT_LE(rate, c.rate * 1.10 + double(c.block) / 60.0);
        EXPECT_GE(rate, c.rate * 0.90);
    }
}

// A clock that tells each thread when the limiter last read it: the limiter
// reads the time, decides and charges under its lock, so that reading is the
// moment of the grant even when another thread sleeps right after.
class GrantTimeClock : public KDFakeClock {
public:
    GrantTimeClock() : KDFakeClock(SleepMode::Advance) {}
    int64_t MonotonicMs() override {
        lastRead_ = KDFakeClock::MonotonicMs();
        return lastRead_;
    }
    static int64_t LastRead() { return lastRead_; }

private:
    static thread_local int64_t lastRead_;  // this thread's latest reading
};
thread_local int64_t GrantTimeClock::lastRead_ = 0;

struct GrantCase {
    int kilobits;
    int threads;
    int request;
    bool mixed;  // callers alternate whole and partial calls; else partial only
};

// Through the first 10 simulated seconds the bytes granted stay within one
// slot's budget of the setting, however callers mix whole and partial
// requests: a partial grant must respect the window as well as the slot.
TEST(RateLimiterWindowBudget, GrantsOfTenSecondsStayWithinTheSetting) {
    const GrantCase cases[] = {
        {100, 1, 1024, false},    {100, 4, 1024, false},    {100, 1, 1024, true},    {100, 4, 65536, true},
        {10240, 1, 65536, false}, {10240, 4, 65536, false}, {10240, 1, 16384, true}, {10240, 4, 65536, true},
    };
    for (const GrantCase& c : cases) {
        const auto clock = std::make_shared<GrantTimeClock>();
        RateLimiter limiter(clock);
        ConfigRateLimit config("uploadLimit");
        config.enableLimit.Set(true);
        config.rateLimit.Set(c.kilobits);
        limiter.SetRateLimitConfig(config);
        const int64_t endMs = clock->NowMs() + 10000;
        std::atomic<int64_t> granted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
                for (int call = t;; ++call) {
                    const int got = limiter.WaitFor(c.request, !c.mixed || call % 2 == 0);
                    if (GrantTimeClock::LastRead() >= endMs) return;
                    granted += got;
                }
            });
        }
        for (auto& th : threads) th.join();
        const int64_t setting = limiter.GetRate() * int64_t(10);
        SCOPED_TRACE(testing::Message() << c.kilobits << " kbit/s, " << c.threads << " threads, requests of "
                                        << c.request << (c.mixed ? ", whole and partial" : ", partial"));
        EXPECT_LE(granted.load(), setting + limiter.GetSlotBudget());
        EXPECT_GE(granted.load(), setting - limiter.GetSlotBudget() - int64_t(c.threads) * c.request);
    }
}

TEST(RateLimiterWrap, TickCounterWrapDoesNotStall) {
    // Start 600 ms before the 32-bit tick wraps.
    const auto clock = AdvancingClock((int64_t(1) << 32) - 600);
    RateLimiter limiter(clock);
    limiter.SetRateLimit(12800, false, 0, 0);
    int64_t moved = 0;
    const int64_t startMs = clock->NowMs();
    while (clock->NowMs() - startMs < 5000) moved += limiter.WaitFor(4000, false);
    EXPECT_GT(moved, 12800 * 4);
    EXPECT_LT(clock->NowMs() - startMs, 6000);
    for (int64_t ms : clock->Sleeps()) EXPECT_LE(ms, 500);
}

// A call made outside the daily window neither waits behind a transfer
// sleeping in the limiter nor takes its lock; the sleeper leaves its loop once
// the window has closed.
TEST(RateLimiterSchedule, ClosedWindowDoesNotWaitBehindASleeper) {
    const auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Block);
    RateLimiter limiter(clock);
    limiter.SetRateLimit(12800, true, 600, 700);
    clock->SetMinuteOfDay(650);
    auto sleeper = std::async(std::launch::async, [&] { return limiter.WaitFor(100000, false); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->SetMinuteOfDay(701);
    EXPECT_EQ(limiter.WaitFor(5000, false), 5000);
    clock->AdvanceMs(RateLimiter::SlotMs);
    EXPECT_EQ(sleeper.get(), 100000);
    EXPECT_EQ(clock->Sleeps().size(), 1u);
}

// Threads of one direction share the budget: together they stay at the rate.
TEST(RateLimiterThreads, SharedBudget) {
    const auto clock = AdvancingClock();
    RateLimiterPair pair(clock);
    pair.upload.SetRateLimit(102400, false, 0, 0);
    pair.download.SetRateLimit(12800, false, 0, 0);
    std::atomic<int64_t> moved{0};
    const int64_t startMs = clock->NowMs();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (clock->NowMs() - startMs < 30000) moved += pair.upload.WaitFor(4096 + t * 1000, t % 2 == 0);
        });
    }
    for (auto& th : threads) th.join();
    const double rate = double(moved) * 1000.0 / double(clock->NowMs() - startMs);
    EXPECT_LE(rate, 102400 * 1.10);
    EXPECT_GE(rate, 102400 * 0.90);
    EXPECT_EQ(pair.download.GetWindowTotal(), 0);
}

}  // namespace
