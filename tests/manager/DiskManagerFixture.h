#pragma once
// The disk manager as the manager suites drive it: a subclass that records
// every bucket start and stop (a chosen bucket id fails to start), ticks and
// hand-overs of its bucket managers, may stand in for the login, and may
// answer the account's online-disk list itself; a sink that records the
// events it raises; settings in temporary system folders.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/SyncFileSystemEvent.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "manager/KelvorDiskManager.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"

// What the manager raised.
class RecordingSink : public KelvorDiskManagerEvents {
public:
    struct Failure {
        int code;
        int activityId;
        std::string text;
    };

    void OnBackupFileList(std::unique_ptr<BackupFileListPart>, std::unique_ptr<BackupFileListPart>, int, int,
                          int) override {}
    void OnConfigurationChanged() override { ++changed; }
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const KDException& e, const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        failures_.push_back({e.code, e.activityID, text ? text : ""});
    }
    void OnClearException(int) override {}
    void OnMapDrive(const char* skipPrefix, int port, const char* path, bool localhost) override {
        std::lock_guard<std::mutex> guard(lock_);
        drives_.push_back(std::string("mapDrive '") + skipPrefix + "' " + std::to_string(port) + " " + path + " " +
                          (localhost ? "1" : "0"));
    }
    void OnUnmapDrive(const char* path) override {
        std::lock_guard<std::mutex> guard(lock_);
        drives_.push_back(std::string("unmapDrive ") + path);
    }
    void OnFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    void OnRefreshSyncFolderIcon(const char*) override {}
    void OnMoveToTrashOrDelete(const char*) override {}
    void OnShowConfiguration(ShowableConfiguration c) override { shown.push_back(static_cast<int>(c)); }

    std::vector<Failure> Failures() {
        std::lock_guard<std::mutex> guard(lock_);
        return failures_;
    }

    // The drive events, as "mapDrive '<prefix>' <port> <path> <localhost>" and "unmapDrive <path>".
    std::vector<std::string> DriveEvents() {
        std::lock_guard<std::mutex> guard(lock_);
        return drives_;
    }

    std::atomic<int> changed{0};
    std::vector<int> shown;  // pages asked for, on the test's thread only

private:
    std::mutex lock_;
    std::vector<Failure> failures_;
    std::vector<std::string> drives_;
};

// The journal of one test: "start 3", "think 3", "shutdown 3", "ticket 3".
class ManagerJournal {
public:
    void Note(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }
    // The lines but the buckets' ticks.
    std::vector<std::string> WithoutTicks() {
        std::vector<std::string> lines;
        for (std::string& line : Lines())
            if (line.rfind("think ", 0) != 0) lines.push_back(std::move(line));
        return lines;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A bucket manager that records and counts the sync events handed to it.
class RecordedBucket : public BucketManager {
public:
    RecordedBucket(BucketConfig* config, ManagerJournal& journal, std::atomic<int>& delivered,
                   BucketManagerParts parts = {})
        : BucketManager(config, nullptr, std::move(parts)), journal_(journal), delivered_(delivered) {}

    void Think(long) override { journal_.Note("think " + std::to_string(GetBucketID())); }
    bool IsActive() override { return active.load(); }
    void UpdateLoginTicket() override { journal_.Note("ticket " + std::to_string(GetBucketID())); }
    void UpdateKelvorServer() override {}
    void Shutdown() override {}
    void SyncElement(std::unique_ptr<SyncFileSystemEvent> event) override {
        if (event) ++delivered_;
    }
    // Notes "reconfigure <id>" after the hook, which may throw; with
    // takesNewSettings it then reads the new settings, as a real one does.
    void Reconfigure(BucketConfig* newConfig) override {
        if (onReconfigure) onReconfigure(newConfig);
        journal_.Note("reconfigure " + std::to_string(GetBucketID()));
        if (takesNewSettings) TakeBucketConfig(newConfig);
    }

    std::atomic<bool> active{false};
    std::function<void(BucketConfig*)> onReconfigure;  // null: nothing
    bool takesNewSettings = false;                     // Reconfigure switches to the new settings

private:
    ManagerJournal& journal_;
    std::atomic<int>& delivered_;
};

class RecordingDiskManager : public KelvorDiskManager {
public:
    RecordingDiskManager(KelvorDiskManagerEvents* sink, std::shared_ptr<KDClock> clock,
                         RemoteRequestSigner::SigningHostSource signingHost = nullptr)
        : KelvorDiskManager(sink, nullptr, Seams{std::move(clock), std::move(signingHost), {}}) {}
    ~RecordingDiskManager() override { Shutdown(); }

    void Login(bool firstLogin) override {
        journal.Note(firstLogin ? "login first" : "login again");
        if (fakeLogin)
            fakeLogin(firstLogin);
        else
            KelvorDiskManager::Login(firstLogin);
    }
    void StartBucket(BucketConfig* config, bool mapNow, bool fullResync) override {
        const int id = config->bucketID.value;
        journal.Note("start " + std::to_string(id) + (mapNow ? " map" : "") + (fullResync ? " resync" : ""));
        if (failingBuckets.count(id) != 0) KD_THROW(xFailed, "Disk %d does not start", id);
        if (foreignFailingNames.count(config->bucketName.Get().GetString()) != 0)
            throw std::runtime_error("the disk's start broke");
        if (runningNames.count(config->bucketName.Get().GetString()) != 0)
            KD_THROW(xDuplicateBucketInConfig, "Disk %s runs already", config->bucketName.Get().GetString());
        BucketManagerParts parts;
        parts.mountLayer = mountLayer;
        auto bucket = std::make_unique<RecordedBucket>(config, journal, delivered, std::move(parts));
        lastStarted = bucket.get();
        AddBucketManager(std::move(bucket));
    }
    void ShutdownBucket(BucketManager* bucket) override {
        if (bucket) journal.Note("shutdown " + std::to_string(bucket->GetBucketID()));
        KelvorDiskManager::ShutdownBucket(bucket);
    }
    FoundBucketListPtr GetWebServiceBucketList() override {
        if (bucketList) return bucketList();
        return KelvorDiskManager::GetWebServiceBucketList();
    }

    std::function<void(bool)> fakeLogin;             // null: the real login
    std::function<FoundBucketListPtr()> bucketList;  // null: the web service's list
    std::set<int> failingBuckets;                    // bucket ids whose start throws
    std::set<std::string> foreignFailingNames;       // bucket names whose start throws std::runtime_error
    std::set<std::string> runningNames;              // bucket names whose start fails with 105
    std::shared_ptr<DriveMountLayer> mountLayer;     // the buckets' mounts (null: FUSE)
    ManagerJournal journal;
    std::atomic<int> delivered{0};  // sync events handed to a bucket manager
    RecordedBucket* lastStarted = nullptr;
};

// A configuration with count online disks named "disk-<n>" (ids fresh).
inline std::unique_ptr<GlobalConfig> ConfigWithDisks(int count) {
    auto config = std::make_unique<GlobalConfig>();
    config->loginAccount.userName.value = "alice@example.test";
    config->loginAccount.password.value = "s3cret pass/+";
    for (int i = 0; i < count; ++i) {
        auto* disk = new BucketConfig;
        disk->bucketName.value = ("disk-" + std::to_string(i)).c_str();
        config->AddBucketConfig(disk);
    }
    return config;
}

inline std::vector<int> BucketIds(const GlobalConfig& config) {
    std::vector<int> ids;
    for (BucketConfig* disk : config.buckets.Walk()) ids.push_back(disk->bucketID.value);
    return ids;
}
