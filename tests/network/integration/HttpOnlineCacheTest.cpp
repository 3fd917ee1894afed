// Every failed transfer drops the online check's cached answer; answers
// with an HTTP error status do not.
#include <gtest/gtest.h>

#include <string>

#include "network/KelvorOnlineCheck.h"
#include "tests/network/integration/HttpPeerFixture.h"

namespace {

class HttpOnlineCacheTest : public HttpPeerTest {
protected:
    void SetUp() override {
        HttpPeerTest::SetUp();
        onlineCheck_ = std::make_unique<KDTestPeer>("onlinecheck");
        LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, onlineCheck_->Host());
    }
    void TearDown() override {
        KelvorOnlineCheck::Instance().StopRecheckThread();
        HttpPeerTest::TearDown();
    }
    // A good probe now; afterwards the probes fail, so only a new probe could
    // bring the answer back.
    void GoOnline() {
        onlineCheck_->ClearScript();
        KelvorOnlineCheck& check = KelvorOnlineCheck::Instance();
        check.StopRecheckThread();
        ASSERT_TRUE(check.IsOnline(false));
        ASSERT_TRUE(check.CachedAnswer());
        onlineCheck_->Script(R"({"path": "/check.txt", "responses": [{"status": 503, "times": -1}]})");
    }

    std::unique_ptr<KDTestPeer> onlineCheck_;  // the online-check stand-in
};

TEST_F(HttpOnlineCacheTest, TransferFailuresExpireTheCachedAnswer) {
    Peer().Script(R"([
        {"path": "/closed", "responses": [{"body_size": 1000000, "close_after": 5000, "times": -1}]},
        {"path": "/stall", "responses": [{"body_size": 10000, "stall_after": 100, "stall": 30, "times": -1}]},
        {"path": "/missing", "responses": [{"status": 404, "times": -1}]}
    ])");
    const struct {
        const char* path;
        int code;  // 0: an answer, no failure
    } cases[] = {
        {"/closed", xRecvDisconnected},
        {"/stall", xSocketTimeout},
        {"/missing", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        GoOnline();
        EXPECT_EQ(ThrownCode([&] { Get(c.path, 1); }), c.code);
        EXPECT_EQ(KelvorOnlineCheck::Instance().CachedAnswer(), c.code == 0);
    }
}

}  // namespace
