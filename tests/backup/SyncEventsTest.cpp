// The change monitors: the online disks' notices turned into sync events by
// the cloud-side monitor, and the local folder registry of a sync manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/CloudSyncFsEventsMonitor.h"
#include "backup/LinuxFsEventsMonitor.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Every sync event a monitor published, in order.
class EventRecorder : public IObserver<SyncFileSystemEvent, int> {
public:
    void OnEvent(int, SyncFileSystemEvent* event) override { events.emplace_back(event); }
    std::vector<std::unique_ptr<SyncFileSystemEvent>> events;
};

class CloudMonitorTest : public ::testing::Test {
protected:
    CloudMonitorTest() {
        bucket_.AddFolder("/home/alice/docs/", "/docs/");
        monitor_.StartWatching(&bucket_);
        monitor_.AddObserver(&recorder_, 0);
    }
    ~CloudMonitorTest() override { monitor_.RemoveObserver(&recorder_); }

    // A notice of the bucket's disk (source 2 unless given).
    void Notice(const char* path, FileSystemEntity entity, FileSystemOperation operation, const char* former = "",
                FileChangeSource source = fcsRemote, int bucketID = 3) {
        auto notice = new FileChangeEvent(path, entity, operation, source);
        notice->sourcePath = former;
        monitor_.OnEvent(bucketID, notice);
    }
    const std::vector<std::unique_ptr<SyncFileSystemEvent>>& Events() { return recorder_.events; }

    SyncTestBucket bucket_{3};
    CloudSyncFsEventsMonitor monitor_;
    EventRecorder recorder_;
};

TEST_F(CloudMonitorTest, AMoveInsideTheFolderKeepsBothFormerPaths) {
    for (FileChangeSource source : {fcsRemote, fcsThisDisk}) {
        recorder_.events.clear();
        Notice("/docs/b/new.txt", fseFile, fsoMoved, "/docs/a/old.txt", source);
        ASSERT_EQ(Events().size(), 1u);
        const SyncFileSystemEvent& event = *Events()[0];
        EXPECT_EQ(event.operation, fsoMoved);
        EXPECT_EQ(event.remotePath, "/docs/b/new.txt");
        EXPECT_EQ(event.localPath, "/home/alice/docs/b/new.txt");
        EXPECT_EQ(event.formerRemotePath, "/docs/a/old.txt");
        EXPECT_EQ(event.formerLocalPath, "/home/alice/docs/a/old.txt");
        EXPECT_EQ(event.source, fcsRemote);
        EXPECT_EQ(event.bucketID, 3);
        EXPECT_FALSE(event.recursive);
    }
}

TEST_F(CloudMonitorTest, AMoveInIsACreationAndAMoveOutADeletionOfTheOldPath) {
    Notice("/docs/in.txt", fseFile, fsoMoved, "/elsewhere/in.txt");
    Notice("/elsewhere/out.txt", fseFile, fsoMoved, "/docs/out.txt");
    Notice("/docs2/out.txt", fseFolder, fsoMoved, "/docs/sub");
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(Events()[0]->operation, fsoCreated);
    EXPECT_EQ(Events()[0]->remotePath, "/docs/in.txt");
    EXPECT_EQ(Events()[0]->formerRemotePath, "");
    EXPECT_EQ(Events()[1]->operation, fsoDeleted);
    EXPECT_EQ(Events()[1]->remotePath, "/docs/out.txt");
    EXPECT_EQ(Events()[1]->localPath, "/home/alice/docs/out.txt");
    EXPECT_EQ(Events()[2]->operation, fsoDeleted);
    EXPECT_EQ(Events()[2]->entity, fseFolder);
    EXPECT_EQ(Events()[2]->remotePath, "/docs/sub");
}

TEST_F(CloudMonitorTest, OnlyAModificationIsRecursive) {
    const struct {
        FileSystemEntity entity;
        FileSystemOperation operation;
        bool recursive;
    } cases[] = {{fseFile, fsoModified, true},
                 {fseFolder, fsoModified, true},
                 {fseFile, fsoCreated, false},
                 {fseFolder, fsoDeleted, false}};
    for (const auto& c : cases) {
        recorder_.events.clear();
        Notice("/docs/x", c.entity, c.operation);
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0]->recursive, c.recursive);
        EXPECT_EQ(Events()[0]->entity, c.entity);
        EXPECT_EQ(Events()[0]->operation, c.operation);
    }
}

TEST_F(CloudMonitorTest, NoticesOutsideTheFolderOrOfTemporariesGiveNothing) {
    const char* paths[] = {
        "/docs/x.$$$syncing$$$",  // the sync's own temporary
        "/docs/x.$$$restoring$$$",
        "/docs2/x",  // shares only the text prefix
        "/doc",
        "/docs/../secret",  // climbs out of the folder
        "/docs/\xff\xfe",   // not UTF-8
        "",
    };
    for (const char* path : paths) Notice(path, fseFile, fsoModified);
    Notice("/docs/x", fseFile, fsoModified, "", fcsRemote, 4);  // another disk
    EXPECT_TRUE(Events().empty());
}

TEST_F(CloudMonitorTest, ANoticeIsCanonicalisedInsideTheFolder) {
    Notice("/docs//a/./b", fseFolder, fsoModified);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0]->remotePath, "/docs/a/b");
    EXPECT_EQ(Events()[0]->localPath, "/home/alice/docs/a/b");
}

TEST_F(CloudMonitorTest, TwoWatchFoldersOfOneDiskGiveTwoEvents) {
    monitor_.StopWatching(&bucket_);
    bucket_.AddFolder("/home/alice/inner", "/docs/inner");
    monitor_.StartWatching(&bucket_);
    Notice("/docs/inner/x", fseFile, fsoModified);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[0]->localPath, "/home/alice/docs/inner/x");
    EXPECT_EQ(Events()[1]->localPath, "/home/alice/inner/x");
}

TEST_F(CloudMonitorTest, AFolderOnTheRootTakesEveryPath) {
    SyncTestBucket root(5);
    root.AddFolder("/srv/all", "/");
    monitor_.StartWatching(&root);
    Notice("/top/x", fseFile, fsoCreated, "", fcsRemote, 5);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0]->localPath, "/srv/all/top/x");
    monitor_.StopWatching(&root);
}

class LocalRegistryTest : public ::testing::Test {
protected:
    LocalRegistryTest() {
        for (const char* sub : {"a", "a/cache", "b", "b/tmp"})
            std::filesystem::create_directories(dir_.Path() + "/" + sub);
    }
    KDTestTempDir dir_;
    LinuxFsEventsMonitor monitor_;
};

TEST_F(LocalRegistryTest, KeepsAtMostOneRecordTheFolderAddedLast) {
    monitor_.AddWatchedPathAndSubPaths(1, (dir_.Path() + "/").c_str(), "/r/");
    EXPECT_EQ(monitor_.CountWatchRecords(), 1);
    ASSERT_EQ(monitor_.WatchedPaths().size(), 1u);
    const CStr last = monitor_.WatchedPaths()[0];
    EXPECT_TRUE(monitor_.Watching(last.GetString()));
    monitor_.AddWatchedPath(1, (dir_.Path() + "/missing").c_str(), "/r/missing");  // not a directory
    EXPECT_TRUE(monitor_.Watching(last.GetString()));
    monitor_.AddWatchedPath(1, (dir_.Path() + "/a/").c_str(), "/r/a");
    EXPECT_TRUE(monitor_.Watching((dir_.Path() + "/a").c_str()) || last == (dir_.Path() + "/a").c_str());
    monitor_.RemoveWatchedPaths("");
    EXPECT_EQ(monitor_.CountWatchRecords(), 0);
}

TEST_F(LocalRegistryTest, StartWatchingDropsExcludedFoldersAndStopWatchingTheRest) {
    SyncTestBucket bucket(1);
    BackupDirectoryConfig* folder = bucket.AddFolder(dir_.Path(), "/r");
    folder->excludeDirectoriesWildcard.strings.Append("TMP");
    monitor_.AddWatchedPath(1, (dir_.Path() + "/b/tmp").c_str(), "/r/b/tmp");
    ASSERT_TRUE(monitor_.Watching((dir_.Path() + "/b/tmp").c_str()));
    monitor_.RemoveExcludedWatches(&bucket, *folder);
    EXPECT_EQ(monitor_.CountWatchRecords(), 0);
    EXPECT_FALSE(monitor_.Watching((dir_.Path() + "/b/tmp").c_str()));
    monitor_.StartWatching(&bucket);
    EXPECT_LE(monitor_.CountWatchRecords(), 1);
    monitor_.StopWatching(&bucket);
    EXPECT_EQ(monitor_.CountWatchRecords(), 0);
    EXPECT_EQ(ThrownBy([&] { monitor_.StartWatching(nullptr); }).code, xAssertFailed);
    EXPECT_EQ(LinuxFsEventsMonitor::EntityForEventPath(dir_.Path().c_str()), fseFolder);
    EXPECT_EQ(LinuxFsEventsMonitor::EntityForEventPath((dir_.Path() + "/none").c_str()), FileSystemEntity(0));
}

}  // namespace
