// File-by-file restores started on a running online disk: the task the
// bucket manager makes for them, the tick that removes it, the shut-down
// that stops it.
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup/RestoreFileList.h"
#include "tests/manager/BucketManagerFixture.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// These tests hand a one-entry restore list to a bucket manager, which copies a file from the
// in-memory disk to a local path in the test's folder. The restore proceeds in the background, so
// a test either polls until it is idle or shuts the bucket down while it waits. A finished task
// stays in the bucket's list until Think removes it, which is why being idle and being gone are
// checked separately. Starting, ticking and shutting down a running bucket are done under the
// manager lock.
std::unique_ptr<RestoreFileList> OneFile(const std::string& remote, const std::string& local) {
    auto list = std::make_unique<RestoreFileList>();
    list->AddRestoreFile(remote.c_str(), local.c_str(), false, false, 0, true, 0, nullptr, false);
    return list;
}

class BucketManagerRestoreTest : public BucketManagerTest {
protected:
    // Waits (real time, with a deadline) until no restore of the bucket runs.
    static bool WaitUntilIdle(BucketManager& bucket) {
        // Uses the steady clock because the fixture's own clock is fake. On a timeout the caller
        // gets false, so a stuck restore fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (bucket.GetRestoreTasks().IsActive()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(BucketManagerRestoreTest, ARestoreRunsOnATaskWithTheBucketsSettingsAndTheTickDeletesItOnceDone) {
    BucketConfig* config = AddDisk("disk-r");
    config->retryCount.value = 2;
    Start(config);
    BucketManager& bucket = Running(config);
    bucket.GetFormatDisk()->CreateDirectory("/docs", 0);
    WriteString(*bucket.GetFormatDisk(), "/docs/a.txt", "restored text");
    {
        // The lock covers only the start and the look at the settings, and is released before the
        // wait below. The count is 1 even if the restore has already finished, since no tick has
        // run yet.
        KAutoMutex guard(&Manager().GetManagerLock());
        bucket.StartLegacyRestore(OneFile("/docs/a.txt", dir.File("restored/a.txt")));
        ASSERT_EQ(bucket.GetRestoreTasks().Count(), 1);
        const RestoreTaskSettings& settings = bucket.GetRestoreTasks().GetFirst()->Settings();
        EXPECT_EQ(settings.disk, bucket.GetFormatDisk());
        EXPECT_EQ(settings.bucketName, "disk-r");
        EXPECT_EQ(settings.retryCount, 2);
        EXPECT_NE(settings.logger, nullptr);
        EXPECT_EQ(settings.logger, bucket.GetFormatDisk()->GetLogger());
        EXPECT_EQ(settings.onlineCheck, &onlineCheck);
    }
    ASSERT_TRUE(WaitUntilIdle(bucket));
    EXPECT_EQ(ReadTextFile(dir.File("restored/a.txt")), "restored text");
    KAutoMutex guard(&Manager().GetManagerLock());
    // The tick, not the end of the restore, takes the task off the list.
    bucket.Think(long(clock->WallTime()));
    EXPECT_EQ(bucket.GetRestoreTasks().Count(), 0);
}

TEST_F(BucketManagerRestoreTest, ShuttingTheBucketDownStopsAWaitingRestore) {
    BucketConfig* config = AddDisk("disk-w");
    Start(config);
    BucketManager& bucket = Running(config);
    WriteString(*bucket.GetFormatDisk(), "/a", "a");
    // Offline: the restore waits before its first entry until it is cancelled.
    script->SetFallback([](const HostCall&) { return HostReply::Answer(503, "down"); });
    ASSERT_FALSE(onlineCheck.IsOnlineNow());
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.StartLegacyRestore(OneFile("/a", dir.File("restored/a")));
    // Confirms that the restore is still pending, so the shut-down below really has something to
    // stop.
    ASSERT_TRUE(bucket.GetRestoreTasks().IsActive());
    Manager().ShutdownBucket(&bucket);
    EXPECT_EQ(Manager().CountBucketManagers(), 0);
    // No local file exists because the restore was cancelled before it reached its entry.
    EXPECT_FALSE(std::filesystem::exists(dir.File("restored/a")));
}

TEST_F(BucketManagerRestoreTest, ARestoreBeforeTheStartIsRefusedWith90) {
    BucketConfig* config = AddDisk("disk-n");
    // Built directly and never started, unlike the buckets that Start creates through the manager.
    BucketManager bucket(config, &Manager(), Parts());
    const CaughtKDException caught = ThrownBy([&] { bucket.StartLegacyRestore(OneFile("/a", dir.File("a"))); });
    EXPECT_EQ(caught.code, xAssertFailed);
    // The refused call leaves no task behind.
    EXPECT_EQ(bucket.GetRestoreTasks().Count(), 0);
}

}  // namespace
