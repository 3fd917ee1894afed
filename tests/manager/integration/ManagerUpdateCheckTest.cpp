// The disk manager's update check, counted at the update-feed stand-in: not
// before 300 s after creation, never when work was going on at the start of
// the tick, then every interval the login answered. The newer version is
// reported and nothing is installed.
#include <gtest/gtest.h>

#include "network/KelvorHTTP.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

// Connects a recording manager to two peers: the web service, whose login supplies the check
// interval, and the update feed, where the checks are counted. Tests move the clock with TickAt
// and compare the running total from Checks().
class ManagerUpdateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    ManagerUpdateCheck() {
        KDTestPeerOptions options;
        options.stateJson = R"({"swift_tickets": false, "buckets": [], "users": {"alice@example.test":
            {"password": "s3cret pass/+", "user_id": 4711, "display_name": null}}})";
        webServices_ = std::make_unique<KDTestPeer>("websvc", options);
        feed_ = std::make_unique<KDTestPeer>("updatefeed");
        LoopbackEndpoints::Set(KDEndpoint::WebServices, webServices_->Host());
        LoopbackEndpoints::Set(KDEndpoint::UpdateFeed, feed_->Host());
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, feed_->CaFile());
        manager_ = std::make_unique<RecordingDiskManager>(
            &sink_, clock_, [](const char*) { return CStr(LoopbackEndpoints::ClosedPort); });
    }
    ~ManagerUpdateCheck() override {
        // The manager is destroyed before the endpoints are reset, so it cannot contact the
        // default ones while shutting down.
        manager_.reset();
        LoopbackEndpoints::ResetAll();
    }

    // Ticks at created + offset and lets a check it started finish.
    void TickAt(time_t offset) {
        clock_->SetWallTime(created_ + offset);
        manager_->Think(clock_->WallTime());
        // The check may still be running when Think returns; without the wait the count would
        // depend on timing.
        manager_->GetUpdater().WaitForCheck();
    }
    size_t Checks() {
        size_t count = 0;
        // Counts requests for the check path alone, so other requests to the feed do not matter.
        for (const auto& r : feed_->Requests(0, 0.2)) count += r.path == "/updatecheck.aspx" ? 1 : 0;
        return count;
    }

    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    // Relies on clock_ being declared above it. The manager is created later at the same fake
    // time, so offsets count from its creation.
    const time_t created_ = clock_->WallTime();
    RecordingSink sink_;
    std::unique_ptr<KDTestPeer> webServices_;
    std::unique_ptr<KDTestPeer> feed_;
    std::unique_ptr<RecordingDiskManager> manager_;
};

TEST_F(ManagerUpdateCheck, TheFirstCheckWaitsForItsTimeAndAnIdleTickThenFollowsTheInterval) {
    manager_->SetConfig(ConfigWithDisks(1));
    manager_->Startup();
    ASSERT_EQ(manager_->GetUpdateCheckInterval(), 7200u);
    SecretWatch watch;
    // The time limits are strict. Offset 300 is too early, 301 is due but busy, so the check runs
    // at 302. The next is due after 302 + 7200 = 7502; 7503 is busy again, so it runs at 7504. A
    // busy tick postpones a check without losing it.
    const struct {
        time_t offset;
        bool active;
        size_t checks;
    } ticks[] = {
        {299, false, 0}, {300, false, 0},        {301, true, 0},        {302, false, 1},
        {303, false, 1}, {302 + 7200, false, 1}, {302 + 7201, true, 1}, {302 + 7202, false, 2},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.offset);
        // Set before the tick, because activity is judged at its start.
        manager_->lastStarted->active = t.active;
        TickAt(t.offset);
        // The total is cumulative, so a repeated check would show up in later rows too.
        EXPECT_EQ(Checks(), t.checks);
    }
    bool offered = false;
    for (const auto& r : watch.FrontEnd().Reports())
        offered = offered || r.text == "A new version of Kelvor Disk Vantrel is available: Version 1.15";
    EXPECT_TRUE(offered);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
}

}  // namespace
