/*
 * Runs ServerSideSettings against a scripted host and a fake clock, so fetches, retries and pauses
 * can be counted without a network or real waiting. A test queues replies or sets a fallback,
 * makes a lookup or calls LoadSettings, and then reads back the calls and sleeps that were
 * recorded. The script and the settings share one clock, so time moved by a test or by a sleep
 * counts for both. Replies have to be in the script before the first lookup, because that lookup
 * starts the fetch.
 */
#include <gtest/gtest.h>

#include <thread>

#include "network/ServerSideSettings.h"
#include "tests/support/shared/ReportRecorder.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// The root and some of the names are in upper or mixed case while the tests ask in other cases, so
// a comparison that minded case would yield the default instead of the value.
constexpr const char* kDocument =
    "<?xml version=\"1.0\"?>\n<Options><SERVERSIDEGC>0</SERVERSIDEGC><gatewayserver>gw.localhost:8443"
    "</gatewayserver><empty></empty><s3kelvorservercount>12</s3kelvorservercount></Options>";

class ServerSideSettingsTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so clock must stay declared above
    // script and settings: both initialisers use it. The lambda keeps its own shared pointer to
    // the script, which it also hands to MakeHost.
    ServerSideSettingsTest()
        : script(std::make_shared<HostScript>(*clock)), settings([s = script] { return s->MakeHost(s); }, clock) {}

    // Passes no proxy and a maximum age of -1, with which a loaded document does not grow old.
    CStr Lookup(const char* name, const char* defaultValue = "default") {
        return settings.GetSetting(name, defaultValue, nullptr, -1);
    }
    // The reply goes in as the fallback and not in the queue, so it answers however many attempts
    // the retry rules make.
    void FailEveryAttempt(const HostReply& reply) {
        script->SetFallback([reply](const HostCall&) { return reply; });
    }

    // Sleeps move the clock: the pauses between attempts cost no real time.
    const std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script;
    ServerSideSettings settings;
};

TEST_F(ServerSideSettingsTest, LookupsInTheDocument) {
    script->Queue(HostReply::Answer(200, kDocument));
    const std::pair<const char*, const char*> cases[] = {
        {"serversidegc", "0"},  // names ignore case
        {"GatewayServer", "gw.localhost:8443"},
        {"chunkvalidation", "default"},  // missing: the default
        {"empty", ""},                   // an empty element is the empty text
        {"s3kelvorservercount", "12"},
    };
    // All five lookups, the missing name among them, must be served by one fetch, which the call
    // count after the loop confirms.
    for (const auto& [name, value] : cases) EXPECT_STREQ(Lookup(name).GetString(), value) << name;
    const auto calls = script->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/options.txt");
    EXPECT_EQ(calls[0].timeout, 20);
}

TEST_F(ServerSideSettingsTest, DocumentsWithoutTheOptionsGiveDefaults) {
    const char* documents[] = {
        "<settings><serversidegc>0</serversidegc></settings>",  // another root
        "<html><body>sign in first</body></html>",
        "",
    };
    // Each document needs its own clock, script and settings, since a settings object that has
    // loaded once would go on answering from the first document.
    for (const char* document : documents) {
        const auto localClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
        auto localScript = std::make_shared<HostScript>(*localClock);
        localScript->Queue(HostReply::Answer(200, document));
        ServerSideSettings local([s = localScript] { return s->MakeHost(s); }, localClock);
        EXPECT_STREQ(local.GetSetting("serversidegc", "1", nullptr, -1).GetString(), "1") << document;
        // A fetched document counts as loaded whatever it holds.
        EXPECT_TRUE(local.IsLoaded());
        // A second missing name must not start another fetch either, even when the body was empty.
        local.GetSetting("chunkvalidation", "1", nullptr, -1);
        EXPECT_EQ(localScript->CallCount(), 1u);
    }
}

TEST_F(ServerSideSettingsTest, OneFetchForTheLifeOfTheProcess) {
    script->Queue(HostReply::Answer(200, kDocument));
    EXPECT_STREQ(Lookup("serversidegc").GetString(), "0");
    // The cast makes the product 64 bits wide: 400 days are 34,560,000,000 ms, more than a 32-bit
    // int can hold.
    clock->AdvanceMs(int64_t(400) * 24 * 3600 * 1000);
    for (int i = 0; i < 10; ++i) Lookup(i % 2 ? "serversidegc" : "missing");
    EXPECT_EQ(script->CallCount(), 1u);
}

TEST_F(ServerSideSettingsTest, MaximumAgeFetchesAgain) {
    script->Queue(HostReply::Answer(200, kDocument));
    script->Queue(HostReply::Answer(200, "<options><serversidegc>1</serversidegc></options>"));
    EXPECT_STREQ(settings.GetSetting("serversidegc", "x", nullptr, 60).GetString(), "0");
    // The maximum age is in seconds and the clock moves in milliseconds. At an age of exactly 60 s
    // the document is still used; one second later, at 61 s, it is too old and the second reply is
    // fetched.
    clock->AdvanceMs(60 * 1000);
    EXPECT_STREQ(settings.GetSetting("serversidegc", "x", nullptr, 60).GetString(), "0");
    clock->AdvanceMs(1000);
    EXPECT_STREQ(settings.GetSetting("serversidegc", "x", nullptr, 60).GetString(), "1");
    EXPECT_EQ(script->CallCount(), 2u);
}

TEST_F(ServerSideSettingsTest, ServerErrorsAreRetriedAtOnce) {
    // The recorder has to exist before the lookup to catch its report. Five failed attempts give
    // one report, not five.
    ReportRecorder reports(4);
    FailEveryAttempt(HostReply::Answer(503, "busy"));
    EXPECT_STREQ(Lookup("serversidegc", "1").GetString(), "1");
    EXPECT_EQ(script->CallCount(), 5u);
    // Not even a pause of zero is recorded here, whereas a connection failure records a 0 before
    // the second attempt.
    EXPECT_TRUE(clock->Sleeps().empty());
    EXPECT_FALSE(settings.IsLoaded());
    const auto failures = reports.Reports();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, xHTTPBadResult);
    EXPECT_EQ(failures[0].httpStatus, 503);
    EXPECT_EQ(failures[0].type, etWarning);
    EXPECT_EQ(failures[0].text, "Failed to load backend settings file");
    // Nothing loaded: the next lookup fetches again.
    Lookup("serversidegc");
    EXPECT_EQ(script->CallCount(), 10u);
}

TEST_F(ServerSideSettingsTest, ConnectionFailuresWaitLongerEachTime) {
    ReportRecorder reports(4);  // connection failures are reported above level 4 only
    FailEveryAttempt(HostReply::Fail(xConnectFailed));
    EXPECT_STREQ(Lookup("chunkvalidation", "1").GetString(), "1");
    EXPECT_EQ(script->CallCount(), 5u);
    // Five attempts have four pauses between them, growing by 1000 ms from 0, and none follows the
    // last attempt.
    EXPECT_EQ(clock->Sleeps(), (std::vector<int64_t>{0, 1000, 2000, 3000}));
    EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(ServerSideSettingsTest, ConnectionFailureIsReportedAtTraceLevel) {
    ReportRecorder reports(5);
    FailEveryAttempt(HostReply::Fail(xSocketTimeout));
    Lookup("chunkvalidation");
    const auto failures = reports.Reports();
    ASSERT_FALSE(failures.empty());
    // Only the last report is checked, so the test holds whether one report is made for the load
    // or several for its attempts.
    EXPECT_EQ(failures.back().code, xSocketTimeout);
}

// One row of the table: the replies served in order, then the expected number of calls, the pauses
// in milliseconds and whether a document counts as loaded.
struct EndCase {
    const char* what;
    std::vector<HostReply> replies;
    size_t calls;
    std::vector<int64_t> sleeps;
    bool loaded;
};

TEST_F(ServerSideSettingsTest, WhenTheAttemptsEnd) {
    // Only a connection failure adds a pause. In the row with 502, the refused attempt gives the
    // pause of 0, the 502 is retried without one, and the third attempt succeeds, so sleeps is
    // {0}. A 404 ends the attempts even after earlier retries, and a 204 with an empty body counts
    // as loaded.
    const EndCase cases[] = {
        {"404 fails at once", {HostReply::Answer(404, "no")}, 1, {}, false},
        {"301 is not followed here", {HostReply::Answer(301, "")}, 1, {}, false},
        {"other failures end at once", {HostReply::Fail(xParseHeaderFailed)}, 1, {}, false},
        {"5xx then success", {HostReply::Answer(500, ""), HostReply::Answer(200, kDocument)}, 2, {}, true},
        {"refused, 502, then success",
         {HostReply::Fail(xConnectFailed), HostReply::Answer(502, ""), HostReply::Answer(200, kDocument)},
         3,
         {0},
         true},
        {"refused twice, then 404",
         {HostReply::Fail(xConnectFailed), HostReply::Fail(xRecvDisconnected), HostReply::Answer(404, "")},
         3,
         {0, 1000},
         false},
        {"success in the fifth attempt",
         {HostReply::Fail(xDNSLookupFailed), HostReply::Fail(xDNSLookupFailed), HostReply::Fail(xDNSLookupFailed),
          HostReply::Fail(xDNSLookupFailed), HostReply::Answer(204, "")},
         5,
         {0, 1000, 2000, 3000},
         true},
    };
    for (const auto& c : cases) {
        const auto localClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
        auto localScript = std::make_shared<HostScript>(*localClock);
        for (const auto& r : c.replies) localScript->Queue(r);
        // An attempt beyond the queued replies gets this answer, so it shows up as a call count
        // above the row's.
        localScript->SetFallback([](const HostCall&) { return HostReply::Answer(599, "unexpected"); });
        ServerSideSettings local([s = localScript] { return s->MakeHost(s); }, localClock);
        local.LoadSettings(nullptr);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(localScript->CallCount(), c.calls);
        EXPECT_EQ(localClock->Sleeps(), c.sleeps);
        EXPECT_EQ(local.IsLoaded(), c.loaded);
    }
}

TEST_F(ServerSideSettingsTest, ProxyIsPassedToEveryAttempt) {
    // A single 503 forces one retry, so the proxy can be checked on a second attempt as well as on
    // the first.
    script->Queue(HostReply::Answer(503, ""));
    settings.GetSetting("serversidegc", "1", "http://proxy.localhost:3128", -1);
    const auto calls = script->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) EXPECT_EQ(c.proxy, "http://proxy.localhost:3128");
}

TEST_F(ServerSideSettingsTest, FirstLookupsOnManyThreadsFetchOnce) {
    script->Queue(HostReply::Answer(200, kDocument));
    script->SetCallDurationMs(50);
    std::vector<std::thread> threads;
    std::atomic<int> zeros{0};
    // Each thread adds 1 only if it read "0" from the document. A thread that got the default
    // while another was still fetching would leave the sum below 8.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { zeros += Lookup("serversidegc") == CStr("0"); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(script->CallCount(), 1u);
    EXPECT_EQ(zeros.load(), 8);
}

}  // namespace
