// The workers of a running online disk when one of their steps throws a
// std::runtime_error: the process lives, the work ends failed and is
// reported, the worker goes on, and once the disk is shut down no thread of
// it is left.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "backup/RestoreFileList.h"
#include "backup/SimpleBackupJob.h"
#include "configuration/BackupDirectoryConfig.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/FileSystemCalls.h"
#include "tests/manager/BucketManagerFixture.h"
#include "tests/manager/ScriptedMounts.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// The file seam with one step that throws: opening a file whose name ends in
// `name` throws std::runtime_error while armed.
class ThrowingOpen : public FileSystemCalls {
public:
    explicit ThrowingOpen(std::string name) : name_(std::move(name)) {}
    int Open(const char* path, int flags, mode_t mode) override {
        const std::string text(path);
        if (armed && text.size() >= name_.size() &&
            text.compare(text.size() - name_.size(), name_.size(), name_) == 0) {
            ++thrown;
            throw std::runtime_error("injected: " + name_);
        }
        return FileSystemCalls::Open(path, flags, mode);
    }
    std::atomic<bool> armed{true};
    std::atomic<int> thrown{0};

private:
    const std::string name_;  // the end of the paths that throw
};

class WorkerFailureTest : public BucketManagerTest {
protected:
    WorkerFailureTest() {
        auto parts = Parts();
        parts.mountLayer = mounts;
        MakeManager(std::move(parts));
        syncParts.clock = syncClock;
        // A sanitizer's own thread starts with the first thread: one round first.
        BucketConfig* warmUp = AddDisk("warm-up");
        Start(warmUp);
        ShutDown(warmUp);
        journal.lines.clear();
    }

    void ShutDown(BucketConfig* disk) {
        KAutoMutex guard(&Manager().GetManagerLock());
        if (BucketManager* bucket = Manager().Bucket(disk->bucketID.value)) Manager().ShutdownBucket(bucket);
    }
    // Whether a failure that was no KDException (code 1) was reported with text.
    bool Reported(const std::string& text) {
        std::lock_guard<std::mutex> guard(hooks->mutex);
        for (const RecordedException& e : hooks->events)
            if (e.text.find(text) != std::string::npos && e.code == xFailed) return true;
        return false;
    }
    // A backup job of the disk's first kind, over a local folder with one file.
    void AddFileBackupJob(BucketConfig* disk) {
        const std::string local = dir.Path() + "/backup-source";
        std::filesystem::create_directories(local);
        std::ofstream(local + "/a.txt") << "backed up";
        auto* job = new BackupJobConfig;
        job->backupJobType.value = static_cast<BackupJobType>(0);
        job->reportSummaries.Set(false);
        auto* folder = new BackupDirectoryConfig;
        folder->directoryName.Set((local + "/").c_str());
        folder->basePath.Set("/Backup/");
        job->AddBackupDirectoryConfig(folder);
        disk->AddBackupJobConfig(job);
    }
    void AddSyncFolder(BucketConfig* disk) {
        std::filesystem::create_directories(dir.Path() + "/synced");
        auto* folder = new BackupDirectoryConfig;
        folder->directoryName.Set((dir.Path() + "/synced/").c_str());
        folder->basePath.Set("/synced");
        disk->syncConfig.PutRear(folder);
    }

    std::shared_ptr<ScriptedMounts> mounts = std::make_shared<ScriptedMounts>();
    std::shared_ptr<KDFakeClock> syncClock = std::make_shared<KDFakeClock>();
    std::atomic<int> syncRuns{0};
};

// One worker: what makes its step throw, how its work is started and seen to
// end, and the text its failure is reported with.
struct WorkerCase {
    const char* name;
    std::function<void(BucketConfig&)> arrange;  // before the start
    std::function<void(BucketManager&)> work;    // starts the work, waits for its end
    const char* reported;                        // the report's text
};

TEST_F(WorkerFailureTest, AStepThatThrowsEndsTheWorkFailedReportedAndLeavesNoThread) {
    const std::vector<WorkerCase> cases = {
        {"queue thread", [this](BucketConfig& disk) { disk.retryCount.value = 0; },
         [this](BucketManager& bucket) {
             store.SetHook([](const MemoryStorageRequest::Call& call) {
                 if (call.verb == "PUT") throw std::runtime_error("injected upload failure");
             });
             KelvorDiskAsync& queue = *bucket.GetQueue();
             WriteString(queue, "/failed.txt", "never stored");
             ASSERT_TRUE(Eventually([&] { return queue.QueuedOperationCount() == 0; }));
             store.SetHook(nullptr);
             // The thread goes on with the next operation.
             WriteString(queue, "/stored.txt", "stored");
             ASSERT_TRUE(Eventually([&] { return queue.QueuedOperationCount() == 0; }));
             const auto stored = [&](const char* name) {
                 for (const std::string& object : Objects())
                     if (object.find(name) != std::string::npos) return true;
                 return false;
             };
             EXPECT_TRUE(stored("/stored.txt/"));
             EXPECT_FALSE(stored("/failed.txt/"));
         },
         "Background Operation Failed"},
        {"backup job worker", [this](BucketConfig& disk) { AddFileBackupJob(&disk); },
         [this](BucketManager& bucket) {
             auto* job = dynamic_cast<SimpleBackupJob*>(bucket.GetBackupJobTasks().GetFirst());
             ASSERT_NE(job, nullptr);
             ThrowingOpen summary("backuplog.csv");
             ScopedFileSystemCalls seam(summary);
             ASSERT_TRUE(job->StartThreadedBackup());
             ASSERT_TRUE(Eventually([&] { return !job->IsActive(); }));
             EXPECT_GE(summary.thrown.load(), 1);
             // Idle again: the next run starts.
             summary.armed = false;
             ASSERT_TRUE(job->StartThreadedBackup());
             ASSERT_TRUE(Eventually([&] { return !job->IsActive(); }));
         },
         "Error"},
        {"sync run",
         [this](BucketConfig& disk) {
             AddSyncFolder(&disk);
             syncParts.run = [this](SyncManager&, QueuedSyncOperation&) {
                 ++syncRuns;
                 throw std::runtime_error("injected sync failure");
             };
         },
         [this](BucketManager& bucket) {
             SyncManager& sync = *bucket.GetSyncManager();
             // Time moves until the queued run has come and gone.
             const auto ranTimes = [&](int runs) {
                 return Eventually([&] {
                     syncClock->AdvanceMs(1000);
                     return syncRuns.load() == runs && !sync.IsActive();
                 });
             };
             ASSERT_TRUE(ranTimes(1));
             // The thread lives on: the next queued run comes.
             sync.SyncAllFolders(false);
             ASSERT_TRUE(ranTimes(2));
             EXPECT_TRUE(sync.Running());
         },
         "Failed to sync between"},
        {"restore task", nullptr,
         [this](BucketManager& bucket) {
             WriteString(*bucket.GetFormatDisk(), "/r.txt", "restored");
             auto list = std::make_unique<RestoreFileList>();
             list->AddRestoreFile("/r.txt", dir.File("restored/r.txt").c_str(), false, false, 0, true, 0, nullptr,
                                  false);
             ThrowingOpen summary("backuplog.csv");
             ScopedFileSystemCalls seam(summary);
             {
                 KAutoMutex guard(&Manager().GetManagerLock());
                 bucket.StartLegacyRestore(std::move(list));
             }
             ASSERT_TRUE(Eventually([&] { return !bucket.GetRestoreTasks().IsActive(); }));
             EXPECT_GE(summary.thrown.load(), 1);
         },
         "Error"},
        {"drive mapping worker",
         [this](BucketConfig& disk) {
             disk.networkDrive.Set(PlatformVersionLinux, "/mnt/failing");
             disk.bucketDisabledFeatures.value = 0;
         },
         [this](BucketManager& bucket) {
             mounts->beforeMount = [] { throw std::runtime_error("injected mount failure"); };
             Manager().MapDriveAsync(&bucket);
             ASSERT_TRUE(Manager().GetDriveMapper().PauseAndDrain());
             Manager().GetDriveMapper().UnpauseQueue();
             EXPECT_FALSE(bucket.IsDriveMapped());
             // The worker runs the next job.
             mounts->beforeMount = nullptr;
             Manager().MapDriveAsync(&bucket);
             ASSERT_TRUE(Manager().GetDriveMapper().PauseAndDrain());
             Manager().GetDriveMapper().UnpauseQueue();
             EXPECT_TRUE(bucket.IsDriveMapped());
         },
         "Error"},
    };
    for (const WorkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(hooks->mutex);
            hooks->events.clear();
        }
        syncParts.run = nullptr;
        BucketConfig* disk = AddDisk((std::string("disk-") + std::to_string(disks)).c_str());
        if (c.arrange) c.arrange(*disk);
        const int baseline = ThreadCount();
        Start(disk);
        c.work(Running(disk));
        EXPECT_TRUE(Reported(c.reported));
        ShutDown(disk);
        EXPECT_EQ(Manager().CountBucketManagers(), 0);
        EXPECT_EQ(ThreadCount(), baseline);
    }
}

// The start of the disk: a step that throws leaves nothing of the disk built.
TEST_F(WorkerFailureTest, AStartStepThatThrowsReleasesEverythingBuilt) {
    BucketConfig* disk = AddDisk("disk-start");
    syncStartupStep = [] { throw std::runtime_error("injected start failure"); };
    const int baseline = ThreadCount();
    bool thrown = false;
    try {
        Start(disk);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(Manager().CountBucketManagers(), 0);
    EXPECT_EQ(ThreadCount(), baseline);
    EXPECT_EQ(journal.Count("sync shutdown"), 1);
}

}  // namespace
