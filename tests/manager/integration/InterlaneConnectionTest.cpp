// The interlane test against a TLS stand-in reached through the internal
// network prefix: true while it answers, false once it is gone, and no
// request at all without a running Orvane disk.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "network/KelvorHTTP.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

class InterlaneConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("scripted");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        // "internal." + "s3.localhost:PORT": a name the test CA's "*.s3.localhost" covers.
        LoopbackEndpoints::Set(KDEndpoint::OrvaneInternalPrefix, "internal.");
        manager_->fakeLogin = [](bool) {};
    }
    void TearDown() override {
        manager_.reset();
        LoopbackEndpoints::ResetAll();
    }

    // Two disks, the second on Orvane with the stand-in as its storage host.
    void Configure() {
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(2);
        BucketConfig* orvane = config->buckets.GetLast();
        orvane->accountType.value = atOrvane;
        orvane->accessKey.value = ("s3.localhost:" + std::to_string(peer_->Port()) + "/AUTH_tenant").c_str();
        manager_->SetConfig(std::move(config));
    }

    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    RecordingSink sink_;
    std::unique_ptr<RecordingDiskManager> manager_ = std::make_unique<RecordingDiskManager>(&sink_, clock_);
    std::unique_ptr<KDTestPeer> peer_;
};

TEST_F(InterlaneConnection, AnswersTrueWhileTheInternalHostAnswers) {
    Configure();
    manager_->Startup();
    EXPECT_TRUE(manager_->TestInterlaneConnection());
    const std::vector<KDTestRecordedRequest> seen = peer_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/");
}

// The tick must not wait for the network: the request runs without the manager lock.
TEST_F(InterlaneConnection, TheRequestIsSentWithoutTheManagerLock) {
    Configure();
    manager_->Startup();
    peer_->Script(R"([{"method": "GET", "path": "/", "responses": [{"status": 200, "delay": 3}]}])");
    auto test = std::async(std::launch::async, [&] { return manager_->TestInterlaneConnection(); });
    // The stand-in records a request when it has read it, before its delay.
    ASSERT_TRUE(Eventually([&] { return !peer_->Requests(0, 0).empty(); }, std::chrono::seconds(10)));
    auto tick = std::async(std::launch::async, [&] { manager_->Think(clock_->WallTime()); });
    EXPECT_EQ(tick.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(test.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(test.get());
}

TEST_F(InterlaneConnection, AnswersFalseOnceTheHostIsGone) {
    Configure();
    manager_->Startup();
    peer_.reset();
    EXPECT_FALSE(manager_->TestInterlaneConnection());
}

TEST_F(InterlaneConnection, SendsNothingWithoutARunningOrvaneDisk) {
    EXPECT_FALSE(manager_->TestInterlaneConnection());  // no configuration
    Configure();
    EXPECT_FALSE(manager_->TestInterlaneConnection());  // configured, not started
    manager_->failingBuckets.insert(manager_->GetActiveConfiguration()->buckets.GetLast()->bucketID.value);
    EXPECT_ANY_THROW(manager_->Startup());
    EXPECT_FALSE(manager_->TestInterlaneConnection());  // its start failed
    EXPECT_TRUE(peer_->Requests(0, 0.5).empty());
}

}  // namespace
