// The server-side options against the online-check stand-in over TLS.
#include <gtest/gtest.h>

#include "network/ServerSideSettings.h"
#include "tests/network/integration/OnlineCheckPeerFixture.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

class ServerSideSettingsPeerTest : public OnlineCheckPeerTest {
protected:
    // Whatever keeps the option from being found or fetched, the caller gets defaultValue back, so
    // a test tells a fetched value from a fallback by passing a default that differs from it.
    CStr Lookup(const char* name, const char* defaultValue = "default") {
        return settings_.GetSetting(name, defaultValue, nullptr, -1);
    }

    // Sleeps move the clock: waits between attempts cost no time.
    const std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    // Members are built in the order of declaration, so clock_ has to stay above this line, which
    // uses it.
    ServerSideSettings settings_{nullptr, clock_};  // the real transport
};

// The feed spells the first key in capitals and the lookup in small letters, so names match
// whatever their case. An option absent from the feed yields the caller's default, and four
// lookups cost one request.
TEST_F(ServerSideSettingsPeerTest, FetchedOnceAndLookedUp) {
    Host().SetState(
        R"({"options": "<?xml version=\"1.0\"?><Options><SERVERSIDEGC>0</SERVERSIDEGC><s3kelvorservercount>40</s3kelvorservercount></Options>"})");
    EXPECT_STREQ(Lookup("serversidegc", "1").GetString(), "0");
    EXPECT_STREQ(Lookup("s3kelvorservercount", "7").GetString(), "40");
    EXPECT_STREQ(Lookup("chunkvalidation", "1").GetString(), "1");
    EXPECT_STREQ(Lookup("gatewayserver", "gw.default").GetString(), "gw.default");
    const auto requests = Host().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/options.txt");
}

// Five 503 answers use up all the attempts of one lookup, with no wait between them. The failure
// is not remembered, so request six comes from the second lookup.
TEST_F(ServerSideSettingsPeerTest, ServerErrorsGiveDefaultsAndTheNextLookupTriesAgain) {
    Host().Script(R"({"path": "/options.txt", "responses": [{"status": 503, "times": 5}]})");
    EXPECT_STREQ(Lookup("serversidegc", "1").GetString(), "1");
    EXPECT_EQ(RequestsOf("/options.txt"), 5u);
    EXPECT_TRUE(clock_->Sleeps().empty());
    // The stand-in answers again: the next lookup loads.
    EXPECT_STREQ(Lookup("s3kelvorservercount", "7").GetString(), "40");
    EXPECT_EQ(RequestsOf("/options.txt"), 6u);
}

TEST_F(ServerSideSettingsPeerTest, NotFoundEndsAtOnce) {
    Host().Script(R"({"path": "/options.txt", "responses": [{"status": 404}]})");
    EXPECT_STREQ(Lookup("serversidegc", "1").GetString(), "1");
    EXPECT_EQ(RequestsOf("/options.txt"), 1u);
}

// Unlike a 503, a refused connection is followed by growing waits of 0, 1000, 2000 and 3000.
TEST_F(ServerSideSettingsPeerTest, RefusedConnectionsWaitBetweenAttempts) {
    LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, LoopbackEndpoints::ClosedPort);
    EXPECT_STREQ(Lookup("chunkvalidation", "1").GetString(), "1");
    EXPECT_EQ(clock_->Sleeps(), (std::vector<int64_t>{0, 1000, 2000, 3000}));
    EXPECT_FALSE(settings_.IsLoaded());
}

}  // namespace
