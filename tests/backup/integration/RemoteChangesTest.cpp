// Two machines using one online disk, each with its remote-change proxy and
// its own notification client, against the notification service's
// stand-in: what one flushes reaches the other, bad notices reach nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/BucketFileChangesProxy.h"
#include "backup/DirectoriesChangedEvent.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorOnlineCheck.h"
#include "network/PinwickClientSingleton.h"
#include "tests/backup/support/RecordingFileChangesHost.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// One machine: a notification client on its own clock, an online check that
// answers online, a disk manager that records, and the proxy over them.
struct Machine {
    explicit Machine(const char* machineKey) {
        PinwickClientSettings settings;
        settings.clock = clock;
        settings.machineKey = machineKey;
        pinwick = std::make_unique<PinwickClientSingleton>(settings);
        onlineCheck.IsOnlineNow();
        host.AddBucket(1, bucket.GetFileChangesChannel());
        proxy = std::make_unique<BucketFileChangesProxy>(
            &host, BucketFileChangesProxyParts{clock, &onlineCheck, pinwick.get()});
        proxy->StartObserving(&bucket);
    }
    ~Machine() {
        proxy->StopObserving(&bucket);
        proxy.reset();
        pinwick.reset();
    }

    // A flush of the disk's directory cache.
    void Flush(std::initializer_list<const char*> paths) {
        auto array = new KelvorStringArray;
        for (const char* path : paths) array->Append(path);
        proxy->OnEvent(1, array);
    }
    // Moves the client's clock half a second at a time, both of its threads
    // (the poller and the proxy's watcher) asleep before each step, until the
    // disk manager saw count calls; false after 120 s of the clock.
    bool PollUntil(size_t count) {
        for (int step = 0; step < 240; ++step) {
            if (host.Calls().size() >= count) return true;
            if (!clock->WaitForSleepers(2) || !clock->RunForMs(500)) return false;
        }
        return host.WaitForCalls(count);
    }

    struct Bucket : SyncTestBucket {
        Bucket() : SyncTestBucket(1, "shared-disk") {}
        CStr GetFileChangesChannel() {
            return FileChangesChannelName(GetBucketConfig()->bucketName.Get(), GetBucketConfig()->accessKey.Get());
        }
    } bucket;
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>();
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>();
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    RecordingFileChangesHost host;
    std::unique_ptr<PinwickClientSingleton> pinwick;
    std::unique_ptr<BucketFileChangesProxy> proxy;
};

class RemoteChangesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("pinwick");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::Notification, peer_->Host());
        first_ = std::make_unique<Machine>("0123456789abcdef0123456789abcdef");
        second_ = std::make_unique<Machine>("fedcba9876543210fedcba9876543210");
    }
    void TearDown() override {
        second_.reset();
        first_.reset();
        LoopbackEndpoints::ResetAll();
    }

    std::unique_ptr<KDTestPeer> peer_;
    std::unique_ptr<Machine> first_, second_;
};

TEST_F(RemoteChangesTest, AFlushOnOneMachineReachesTheOtherAsFolderChanges) {
    first_->Flush({"/docs/a", "/~VersionArchive/docs/a", "/docs/b & c"});
    ASSERT_TRUE(second_->PollUntil(2));
    EXPECT_EQ(second_->host.Calls(), (std::vector<std::string>{"change 1 /docs/a 112", "change 1 /docs/b & c 112"}));
}

TEST_F(RemoteChangesTest, BadNoticesOnTheChannelReachNoDisk) {
    const CStr channel = first_->bucket.GetFileChangesChannel();
    first_->pinwick->Post("this is not XML <", channel);
    first_->pinwick->Post("<paths channel='x'><path>/../etc</path><path>/a/../../b</path></paths>", channel);
    first_->pinwick->Post("<paths channel='x'><path>/docs/a</path></paths>", "fchg-some-other-channel");
    first_->Flush({"/~VersionArchive/x"});  // a notice without paths
    first_->Flush({"/docs/last"});
    // Notices are delivered one at a time in order: the last one ends the test.
    ASSERT_TRUE(second_->PollUntil(1));
    EXPECT_EQ(second_->host.Calls(), (std::vector<std::string>{"change 1 /docs/last 112"}));
}

}  // namespace
