#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

using namespace std::chrono_literals;

class OnlineCheckTest : public ::testing::Test {
protected:
    OnlineCheckTest() : script(std::make_shared<HostScript>(*clock)), check(script->MakeHost(script), clock) {}
    ~OnlineCheckTest() override { check.StopRecheckThread(); }

    // Waits (real time) until the recheck thread has ended by itself.
    bool ThreadEnds() {
        return Eventually([&] { return !check.RecheckThreadRunning(); });
    }
    size_t CallsFrom(std::thread::id thread) {
        size_t n = 0;
        for (const auto& c : script->Calls()) n += c.thread == thread;
        return n;
    }

    // Sleeps move the clock, so the recheck thread's pauses cost no real time.
    const std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script;
    KelvorOnlineCheck check;
};

struct AnswerCase {
    HostReply reply;
    bool online;
    KDExceptionCode code;
};

TEST_F(OnlineCheckTest, WhatCountsAsOnline) {
    const AnswerCase cases[] = {
        {HostReply::Answer(200, "OK\n"), true, xFailed},
        {HostReply::Answer(200, "OK"), true, xFailed},
        {HostReply::Answer(200, "OKAY and more"), true, xFailed},
        {HostReply::Answer(200, "ok"), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(200, "Ok\n"), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(200, "O"), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(200, ""), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(200, " OK"), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(200, "<html>portal</html>"), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(204, "OK\n"), false, xInvalidOnlineCheckResult},
        {HostReply::Answer(503, "OK\n"), false, xInvalidOnlineCheckResult},
        {HostReply::Fail(xConnectFailed), false, xConnectFailed},
        {HostReply::Fail(xSSLConnectFailed), false, xSSLConnectFailed},
    };
    for (const auto& c : cases) {
        script->Queue(c.reply);
        auto error = std::make_unique<KDException>(xFailed);  // replaced on failure
        const bool online = check.CheckOnlineStatus(nullptr, &error);
        SCOPED_TRACE(c.reply.answer.body.GetString());
        EXPECT_EQ(online, c.online);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
    }
    for (const auto& call : script->Calls()) {
        EXPECT_EQ(call.path, "/check.txt");
        EXPECT_EQ(call.timeout, 20);
    }
}

TEST_F(OnlineCheckTest, FailureMessageNamesStatusAndBody) {
    script->Queue(HostReply::Answer(302, "moved"));
    std::unique_ptr<KDException> error;
    EXPECT_FALSE(check.CheckOnlineStatus(nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->name.GetString(), "xInvalidOnlineCheckResult");
    EXPECT_STREQ(error->message.GetString(), "Online check returned [302]: moved");
}

TEST_F(OnlineCheckTest, GoodAnswerIsTrustedFor1800Seconds) {
    EXPECT_TRUE(check.IsOnline(false));
    EXPECT_EQ(script->CallCount(), 1u);
    clock->AdvanceMs(1800 * 1000);
    EXPECT_TRUE(check.IsOnline(true));
    EXPECT_EQ(script->CallCount(), 1u);
    clock->AdvanceMs(1000);  // 1801 s
    EXPECT_TRUE(check.IsOnline(true));
    EXPECT_EQ(script->CallCount(), 2u);
    // The new good probe starts a new period.
    clock->AdvanceMs(1000 * 1000);
    EXPECT_TRUE(check.IsOnline(true));
    EXPECT_EQ(script->CallCount(), 2u);
    EXPECT_FALSE(check.RecheckThreadRunning());
}

TEST_F(OnlineCheckTest, UncachedQuestionAlwaysProbes) {
    EXPECT_TRUE(check.IsOnline(false));
    EXPECT_TRUE(check.IsOnline(false));
    EXPECT_EQ(script->CallCount(), 2u);
}

TEST_F(OnlineCheckTest, FirstCachedQuestionProbes) {
    EXPECT_TRUE(check.ShouldRecheckGoodConnection());
    // Offline at start: the cached answer stands without a probe of this
    // thread, and the recheck thread finds the network (perhaps before the
    // question returns).
    check.IsOnline(true);
    EXPECT_EQ(CallsFrom(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(ThreadEnds());
    EXPECT_TRUE(check.CachedAnswer());
    // The thread does not start the trusted period: the next question probes.
    const size_t before = script->CallCount();
    EXPECT_TRUE(check.IsOnline(true));
    EXPECT_EQ(script->CallCount(), before + 1);
    EXPECT_FALSE(check.ShouldRecheckGoodConnection());
}

// The recheck thread probes every 5 s while offline, whatever a probe costs,
// and ends by itself when it finds the network.
TEST_F(OnlineCheckTest, OfflineAnswerIsRecheckedEveryFiveSeconds) {
    script->SetCallDurationMs(1200);
    for (int i = 0; i < 5; ++i) script->Queue(HostReply::Fail(xConnectFailed));
    script->Queue(HostReply::Answer(200, "ok"));
    const int64_t startMs = clock->NowMs();
    // Its probe fails; the thread may have found the network by the time it returns.
    check.IsOnline(false);
    EXPECT_TRUE(ThreadEnds());
    EXPECT_TRUE(check.CachedAnswer());

    const auto calls = script->Calls();
    ASSERT_EQ(calls.size(), 7u);  // the question's probe, then 5 failing and 1 good by the thread
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].atMs, startMs + 1200);  // the thread probes at once
    for (size_t i = 2; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].atMs - calls[i - 1].atMs, 5000) << i;
        EXPECT_NE(calls[i].thread, std::this_thread::get_id());
    }
    // The last failure of the thread is kept: the wrong body.
    auto last = check.CopyLastException();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->code, xInvalidOnlineCheckResult);
}

TEST_F(OnlineCheckTest, ExpiredAnswerIsOfflineWithoutARequest) {
    EXPECT_TRUE(check.IsOnline(false));
    script->SetFallback([](const HostCall&) { return HostReply::Fail(xConnectFailed); });
    check.ExpireCache();
    EXPECT_TRUE(check.RecheckThreadRunning() || script->CallCount() > 1);
    const auto me = std::this_thread::get_id();
    const size_t mine = CallsFrom(me);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(check.IsOnline(true));
    EXPECT_EQ(CallsFrom(me), mine);
    EXPECT_TRUE(check.ShouldRecheckGoodConnection());
    Eventually([&] { return script->CallCount() > mine; });
    check.StopRecheckThread();
    auto last = check.CopyLastException();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->code, xConnectFailed);
}

// While the recheck thread waits out its 5 s, an uncached question probes at
// once on its own thread; the thread then finds the answer online and ends.
TEST_F(OnlineCheckTest, UncachedQuestionWhileOfflineProbesBeforeTheThread) {
    clock->SetSleepMode(KDFakeClock::SleepMode::Block);
    const auto me = std::this_thread::get_id();
    // The network answers this thread only.
    script->SetFallback([me](const HostCall& call) {
        return call.thread == me ? HostReply::Answer(200, "OK\n") : HostReply::Answer(503, "busy");
    });
    check.ExpireCache();
    ASSERT_TRUE(clock->WaitForSleepers(1));  // the thread's probe failed; it waits
    EXPECT_EQ(script->CallCount(), 1u);
    EXPECT_TRUE(check.IsOnline(false));
    EXPECT_EQ(CallsFrom(me), 1u);
    clock->AdvanceMs(KelvorOnlineCheck::RecheckSeconds * 1000);
    EXPECT_TRUE(ThreadEnds());
    EXPECT_EQ(script->CallCount(), 2u);  // the thread probed no more
    EXPECT_TRUE(check.CachedAnswer());
    // No trusted period was started by that probe.
    EXPECT_TRUE(check.ShouldRecheckGoodConnection());
}

TEST_F(OnlineCheckTest, UnansweredProbeSlowsTheNextQuestion) {
    script->Queue(HostReply::Fail(xDNSLookupFailed));
    script->Queue(HostReply::Answer(200, "OK\n"));
    EXPECT_FALSE(check.CheckOnlineStatus(nullptr, nullptr));
    clock->ClearSleeps();
    EXPECT_TRUE(check.IsOnline(false));
    const auto sleeps = clock->Sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), 3);
    // Answered now: no pause.
    clock->ClearSleeps();
    EXPECT_TRUE(check.IsOnline(false));
    EXPECT_TRUE(clock->Sleeps().empty());
}

TEST_F(OnlineCheckTest, ProbesGoThroughTheCurrentProxy) {
    check.SetProxyServer("socks5://user:pw@proxy.localhost:1080");
    EXPECT_STREQ(check.SafeGetProxy().GetString(), "socks5://user:pw@proxy.localhost:1080");
    check.IsOnline(false);
    check.SetProxyServer(nullptr);
    check.IsOnline(false);
    const auto calls = script->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].proxy, "socks5://user:pw@proxy.localhost:1080");
    EXPECT_EQ(calls[1].proxy, "");
}

// A host that notes how many probes run at once.
class OverlapHost : public OnlineCheckHost {
public:
    explicit OverlapHost(std::atomic<int>& peak) : peak_(peak) {}
    OnlineCheckAnswer Get(const char*, const char*, int) override {
        const int now = ++inside_;
        int seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --inside_;
        OnlineCheckAnswer answer;
        answer.status = 200;
        answer.body = "OK\n";
        return answer;
    }

private:
    std::atomic<int>& peak_;
    std::atomic<int> inside_{0};
};

TEST(OnlineCheckThreads, ProbesNeverOverlap) {
    std::atomic<int> peak{0};
    const auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    KelvorOnlineCheck check(std::make_unique<OverlapHost>(peak), clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) check.IsOnline(i % 2 == 0);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(peak.load(), 1);
}

TEST(OnlineCheckThreads, DestructionStopsARunningThread) {
    const auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    auto script = std::make_shared<HostScript>(*clock);
    script->SetFallback([](const HostCall&) { return HostReply::Fail(xConnectFailed); });
    {
        KelvorOnlineCheck check(script->MakeHost(script), clock);
        check.ExpireCache();
        EXPECT_TRUE(check.RecheckThreadRunning() || script->CallCount() > 0);
    }
    const size_t calls = script->CallCount();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(script->CallCount(), calls);
}

}  // namespace
