// The cloud-side sync monitor's watch folders and its registrations with the
// online disks it watches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/CloudSyncFsEventsMonitor.h"
#include "backup/IBucketManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// A bucket manager that records who observes its disk.
class RecordingBucket : public IBucketManager {
public:
    // Gives the configuration its id and as many sync folders as asked for, numbered from 0: a
    // local "sync0" folder with a trailing slash goes with "/remote0", and so on.
    explicit RecordingBucket(int id, int syncFolders) {
        config.bucketID.value = id;
        for (int i = 0; i < syncFolders; ++i) {
            auto* folder = new BackupDirectoryConfig;
            folder->directoryName.Set(("/home/alice/sync" + std::to_string(i) + "/").c_str());
            folder->basePath.Set(("/remote" + std::to_string(i)).c_str());
            config.syncConfig.PutRear(folder);
        }
    }
    // The interface asks a const method for a configuration that can be changed, hence the cast on
    // a member that is const here.
    BucketConfig* GetBucketConfig() const override { return const_cast<BucketConfig*>(&config); }
    KelvorDiskAPI* GetKelvorDisk() const override { return nullptr; }
    void ExpireClearCacheForDir(const char*) override {}
    // Only the tag is recorded. The expected "add 2" for the bucket with id 2 shows that the
    // monitor passes the bucket's id as the tag.
    void AddObserver(IObserver<FileChangeEvent, int>*, int tag) override {
        calls.push_back("add " + std::to_string(tag));
    }
    void RemoveObserver(IObserver<FileChangeEvent, int>*) override { calls.push_back("remove"); }

    BucketConfig config;
    std::vector<std::string> calls;
};

}  // namespace

TEST(CloudSyncFsEventsMonitorTest, WatchesTheSyncFoldersAndObservesOnlyDisksThatHaveSome) {
    CloudSyncFsEventsMonitor monitor;
    RecordingBucket none(1, 0), two(2, 2);
    monitor.StartWatching(&none);
    // A bucket without sync folders adds nothing to watch, so the monitor must not register with
    // its disk either.
    EXPECT_EQ(monitor.CountWatchFolders(), 0);
    EXPECT_TRUE(none.calls.empty());
    monitor.StartWatching(&two);
    EXPECT_EQ(monitor.CountWatchFolders(), 2);
    EXPECT_EQ(two.calls, (std::vector<std::string>{"add 2"}));
    monitor.StopWatching(&two);
    EXPECT_EQ(monitor.CountWatchFolders(), 0);
    EXPECT_EQ(two.calls, (std::vector<std::string>{"add 2", "remove"}));
    // Stopping a bucket that was never observed must not send its disk a removal.
    monitor.StopWatching(&none);
    EXPECT_TRUE(none.calls.empty());
}

TEST(CloudSyncFsEventsMonitorTest, StopUnregistersFromEveryObservedDisk) {
    RecordingBucket one(1, 1), two(2, 1);
    {
        // The inner scope destroys the monitor before the calls are compared. One "remove" for
        // each bucket therefore also shows that the destructor does not unregister again after
        // Stop.
        CloudSyncFsEventsMonitor monitor;
        monitor.StartWatching(&one);
        monitor.StartWatching(&two);
        monitor.Stop();
        EXPECT_EQ(monitor.CountWatchFolders(), 0);
    }
    EXPECT_EQ(one.calls, (std::vector<std::string>{"add 1", "remove"}));
    EXPECT_EQ(two.calls, (std::vector<std::string>{"add 2", "remove"}));
}

TEST(CloudSyncFsEventsMonitorTest, ANullBucketIsRefused) {
    CloudSyncFsEventsMonitor monitor;
    // Null is reported as a failed assertion in both directions, before a bucket could be asked
    // for its configuration.
    EXPECT_EQ(ThrownBy([&] { monitor.StartWatching(nullptr); }).code, xAssertFailed);
    EXPECT_EQ(ThrownBy([&] { monitor.StopWatching(nullptr); }).code, xAssertFailed);
}
