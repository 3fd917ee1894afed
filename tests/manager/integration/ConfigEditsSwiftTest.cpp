// Configuration edits on a started manager with online disks on the local
// store: an added disk starts on the store and its mount is queued; a second
// disk of a running bucket name fails with 105 and leaves no trace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/KFastMutex.h"
#include "manager/BucketManager.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/manager/ScriptedMounts.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDScaledClock.h"
#include "tests/support/stack/KDTestStack.h"

// Runs a StoreManager on a settings file that names one fresh bucket, with a scripted mount layer
// in place of real mounts and a sink that counts change events. Each test hands AddBucket an
// altered copy of the running disk's configuration, then compares bucket ids, running managers,
// the change count and the mount journal. Mount jobs run on the drive mapper's queue, so
// DrainDrives has to come before the journal is read.
class ConfigEditsSwiftTest : public ::testing::Test {
protected:
    void SetUp() override {
        first_ = KDTestStackBucket::Advanced();
        KDTestStack::Settings settings;
        settings.bucket = first_->Name();
        settings.cacheFolder = dir_.Path() + "/cache";
        KDTestStack::WriteSettingsFile(dir_.Path() + "/settings.xml", settings);
        PointStackAtStore();
        BucketManagerParts parts;
        parts.clock = clock_;
        parts.onlineCheck = &online_.check;
        // The fixture keeps its own pointer to the mount layer, so that the tests can read the
        // journal the manager's jobs write.
        parts.mountLayer = mounts_;
        manager_ = std::make_unique<StoreManager>(clock_, parts, &sink_);
        ASSERT_TRUE(manager_->LoadStoreSettings(dir_.Path() + "/settings.xml"));
        const CaughtKDException failed = ThrownBy([&] { manager_->Startup(); });
        ASSERT_FALSE(failed) << failed.code << " " << failed.message;
        ASSERT_EQ(manager_->GetManagerState(), msStarted);
    }
    // The manager goes while the sink, the online check and the folders it was given still exist.
    void TearDown() override { manager_.reset(); }

    // A disk like the first one, on bucket name.
    std::unique_ptr<BucketConfig> DiskOn(const std::string& name, const std::string& mountPath) {
        // Guards the copy of the live configuration's first disk. The lock is released on return,
        // before the caller passes the copy to AddBucket.
        KAutoMutex guard(&manager_->GetManagerLock());
        auto disk = std::make_unique<BucketConfig>(*manager_->Config()->buckets.GetFirst(), false);
        disk->bucketName.Set(name.c_str());
        // No feature stays disabled, drive mapping included; with mapping forbidden the added disk
        // would not be mounted.
        disk->bucketDisabledFeatures.value = 0;
        disk->accountType.Set(atAmazonPersonal);
        disk->networkDrive.Set(PlatformVersionLinux, mountPath.c_str());
        return disk;
    }
    // Waits for the queued mount jobs, then lets the queue run again, as draining leaves it
    // paused. A failed drain is only an EXPECT, so the queue is resumed even then.
    void DrainDrives() {
        EXPECT_TRUE(manager_->GetDriveMapper().PauseAndDrain());
        manager_->GetDriveMapper().UnpauseQueue();
    }

    TempSystemFolders folders_;
    KDTestTempDir dir_;
    std::unique_ptr<KDTestStackBucket> first_;
    std::shared_ptr<KDClock> clock_ = std::make_shared<KDScaledClock>(50);
    AlwaysOnlineCheck online_;
    std::shared_ptr<ScriptedMounts> mounts_ = std::make_shared<ScriptedMounts>();
    RecordingSink sink_;
    std::unique_ptr<StoreManager> manager_;
};

TEST_F(ConfigEditsSwiftTest, ADiskAddedToAStartedManagerStartsOnTheStoreAndQueuesItsMount) {
    const std::unique_ptr<KDTestStackBucket> second = KDTestStackBucket::Advanced();
    const std::string mountPath = dir_.Path() + "/mnt-added";
    // Startup may have raised change events already, so the test counts from this value: one added
    // disk, one more event.
    const int changed = sink_.changed.load();
    const int id = manager_->AddBucket(DiskOn(second->Name(), mountPath));
    EXPECT_EQ(manager_->CountBucketManagers(), 2);
    EXPECT_EQ(sink_.changed.load(), changed + 1);
    DrainDrives();
    // The first disk's settings name no mount path, so the added disk's mount is the whole
    // journal.
    EXPECT_EQ(mounts_->Journal(), std::vector<std::string>{"mount " + mountPath});

    // The disk works on its bucket: a queued write is carried out.
    KelvorDiskAsync* queue = nullptr;
    KelvorDiskBase* format = nullptr;
    {
        // The lock covers the lookup only and is not held during the wait for the upload; the disk
        // keeps running until TearDown, so both pointers stay valid.
        KAutoMutex guard(&manager_->GetManagerLock());
        BucketManager* bucket = manager_->GetBucketByID(id);
        ASSERT_NE(bucket, nullptr);
        queue = bucket->GetQueue();
        format = bucket->GetFormatDisk();
    }
    ASSERT_NE(queue, nullptr);
    WriteString(*queue, "/added.txt", "on the added disk");
    EXPECT_TRUE(Eventually([&] { return queue->QueuedOperationCount() == 0; }));
    // Read through the format disk, not the queue that took the write.
    EXPECT_EQ(ReadAll(*format, "/added.txt"), "on the added disk");
}

TEST_F(ConfigEditsSwiftTest, ASecondDiskOfARunningBucketFailsWith105AndLeavesNoTrace) {
    const std::vector<int> before = BucketIds(*manager_->GetActiveConfiguration());
    const int changed = sink_.changed.load();
    const CaughtKDException caught =
        ThrownBy([&] { manager_->AddBucket(DiskOn(first_->Name(), dir_.Path() + "/mnt-twice")); });
    EXPECT_EQ(caught.code, xDuplicateBucketInConfig);
    EXPECT_EQ(BucketIds(*manager_->GetActiveConfiguration()), before);
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed);
    // Without the drain, an empty journal could just mean that a queued mount had not run yet.
    DrainDrives();
    EXPECT_TRUE(mounts_->Journal().empty());
}
