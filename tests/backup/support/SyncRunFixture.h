#pragma once
// SyncRunTest: one sync folder pair, a local folder in a temporary directory
// against "/docs" on the in-memory disk, with a sync manager that only has
// to exist for the runs (its thread is never started). Sleeps of the runs
// advance the fake clock at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncDB.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "backup/SyncSearchData.h"
#include "configuration/BackupDirectoryConfig.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"

class SyncRunTest : public ::testing::Test {
protected:
    SyncRunTest() {
        local_ = dir_.Path() + "/docs";
        std::filesystem::create_directories(local_);
        disk_.AddDirectory("/docs");
    }
    ~SyncRunTest() override { formatDisk_.Shutdown(); }

    // A run of the folder local_ <-> "/docs" in direction, for event (or the whole folder).
    std::unique_ptr<SyncJob> Job(int direction = dsBothWays, std::unique_ptr<SyncFileSystemEvent> event = nullptr,
                                 bool fullResync = false, int retryCount = SyncJob::kDefaultRetryCount) {
        auto folder = std::make_shared<BackupDirectoryConfig>();
        folder->directoryName.Set(local_.c_str());
        folder->basePath.Set("/docs/");
        folder->syncDirection.Set(static_cast<DirectionSetting>(direction));
        for (const std::string& pattern : excludedFiles_) folder->excludeFilesWildcard.strings.Append(pattern.c_str());
        operation_ = std::make_unique<QueuedSyncOperation>(folder, nullptr, std::move(event), fullResync, clock_);
        return std::make_unique<SyncJob>(*operation_, manager_, disk_, &bucket_.Global(), clock_, retryCount);
    }
    std::unique_ptr<SyncFileSystemEvent> FolderEvent(const std::string& remote, bool recursive = true) {
        return std::make_unique<SyncFileSystemEvent>(1, recursive, fseFolder, fsoModified, remote.c_str(), fcsRemote,
                                                     local_.c_str(), "/docs");
    }
    std::string Database() const { return local_ + "/.sync.db"; }
    // A database in the folder holding one row per path.
    void SeedDatabase(std::initializer_list<const char*> paths, const char* meta = nullptr) {
        SyncDB db;
        db.Open(Database().c_str());
        db.SetJobIds();
        for (const char* path : paths) db.AddOrUpdateFileOrDirectory((local_ + path).c_str(), 1000, 5);
        if (meta) db.AddOrUpdateMeta(meta, "1");
        db.Close();
    }
    bool Row(const char* path) {
        SyncDB db;
        db.Open(Database().c_str());
        return db.GetSyncDirectoryFile((local_ + path).c_str()).has_value();
    }

    // A local file below the folder with its modification time.
    void Local(const std::string& path, const std::string& data, int64_t modified = 1'600'000'000) {
        const std::string full = local_ + path;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc) << data;
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::string LocalData(const std::string& path) const {
        std::ifstream in(local_ + path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool LocalExists(const std::string& path) const {
        return std::filesystem::exists(std::filesystem::symlink_status(local_ + path));
    }
    // A remote file below "/docs" with its stored modification time.
    void Remote(const std::string& path, const std::string& data, int64_t modified = 1'600'000'000) {
        disk_.AddFile("/docs" + path, data, nullptr, modified);
    }
    std::optional<std::string> RemoteData(const std::string& path) const { return disk_.FileData("/docs" + path); }
    // One whole run; the failure code, 0 when it ended normally.
    int RunOnce(int direction = dsBothWays, std::unique_ptr<SyncFileSystemEvent> event = nullptr,
                int retryCount = SyncJob::kDefaultRetryCount) {
        auto job = Job(direction, std::move(event), false, retryCount);
        const auto failure = CaughtException([&] { job->Run(); });
        return failure ? failure->code : 0;
    }
    // The local paths the scan reported, with "/" for folders.
    std::vector<std::string> Scanned(SyncJob& job) {
        std::vector<std::string> paths;
        for (int i = 0; i < job.SearchData()->Count(); ++i) {
            const BackupFile* record = job.SearchData()->GetAt(i);
            std::string path = std::string(record->localDirectory).substr(local_.size()) + "/" + record->name;
            if (record->isDirectory) path += "/";
            paths.push_back(path + " -> " + record->remotePath);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    KDTestTempDir dir_;
    std::string local_;
    // Sleeps advance the time at once: listing retries take no real time.
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    MemoryDisk disk_{clock_};
    SyncTestBucket bucket_{1};
    // The manager owns no disk work here; it only has to exist for the run.
    std::shared_ptr<KDFakeClock> diskClock_ = std::make_shared<KDFakeClock>();
    MemoryStorageRequest store_;
    TestFormatDisk formatDisk_{store_, dir_.Path() + "/cache/", diskClock_};
    SyncManager manager_{&bucket_, &formatDisk_, SyncManagerParts{clock_, nullptr, nullptr}};
    std::unique_ptr<QueuedSyncOperation> operation_;
    std::vector<std::string> excludedFiles_;  // wildcards of files every run leaves out
};
