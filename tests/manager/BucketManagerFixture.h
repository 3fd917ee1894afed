#pragma once
// Bucket managers over the in-memory store: the format disk of every start is
// an advanced disk on one MemoryStorageRequest with a cache folder of its own;
// the sync manager and the vault managers are recording fakes; the clock is
// fake and the online check scripted. The disk manager is the real one with
// its login left out; the settings file goes to temporary system folders.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupStats.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFastMutex.h"
#include "manager/BucketManager.h"
#include "manager/KelvorDiskManager.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/DebugLogFixture.h"

// The threads of this process.
inline int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// What the fakes saw, in order: "sync startup", "vault open <guid> <mode>", ...
struct PartsJournal {
    std::vector<std::string> lines;
    void Note(const std::string& line) { lines.push_back(line); }
    int Count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines) n += l == line;
        return n;
    }
};

class FakeSyncManager : public SyncManager {
public:
    // parts: its clock and run (the defaults: the system clock, no run);
    // startupStep: runs first in Startup (may be null).
    FakeSyncManager(IBucketManager* bucket, KelvorDiskBase* disk, PartsJournal& journal, bool failStartup,
                    Parts parts = {}, std::function<void()> startupStep = nullptr)
        : SyncManager(bucket, disk, std::move(parts)),
          journal_(journal),
          failStartup_(failStartup),
          startupStep_(std::move(startupStep)) {}
    void Startup() override {
        journal_.Note("sync startup");
        if (startupStep_) startupStep_();
        if (failStartup_) KD_THROW_MSG(xFailed, "sync does not start");
        SyncManager::Startup();
    }
    void Shutdown() override {
        journal_.Note("sync shutdown");
        SyncManager::Shutdown();
    }
    void Reconfigure(const BucketConfig* previous, const BucketConfig* current) override {
        const auto* owner = dynamic_cast<const BucketManager*>(Bucket());
        journal_.Note(owner && owner->IsStarted() ? "sync reconfigure while started" : "sync reconfigure");
        SyncManager::Reconfigure(previous, current);
    }

private:
    PartsJournal& journal_;
    const bool failStartup_;
    const std::function<void()> startupStep_;
};

// A vault manager whose opening and flags the test sets.
class FakeVaultManager : public BlockBackupManager {
public:
    FakeVaultManager(std::shared_ptr<KDClock> clock, PartsJournal& journal, std::function<void(const char*)> open)
        : BlockBackupManager(std::move(clock)), journal_(journal), open_(std::move(open)) {}
    void OpenBackup(KelvorDiskBase* disk, const char* guid, OpenBackupMode mode) override {
        journal_.Note(std::string("vault open ") + guid + " " + std::to_string(mode));
        if (open_) open_(guid);
        guid_ = guid;
        (void)disk;
    }
    const CStr& GetBackupGUID() const override { return guid_; }
    int GetOpenProgress() override { return progress; }
    int64_t GetIdleTime() override { return idle; }
    bool CheckGarbageCollectionNeeded() override { return gcNeeded; }
    bool CheckCleanupChunkValidationNeeded() override { return validationNeeded; }
    int QueueGarbageCollectionOperation(std::unique_ptr<BackupJobConfigList>) override {
        journal_.Note("vault gc " + std::string(guid_.GetString()));
        return 1;
    }
    int QueueOptimizationOperation(std::unique_ptr<BackupJobConfigList>) override {
        journal_.Note("vault optimize " + std::string(guid_.GetString()));
        return 2;
    }
    int QueueCleanupChunkValidationOperation(const char* guid) override {
        journal_.Note("vault validate " + std::string(guid));
        return 3;
    }
    void CheckVaultOwnership(bool) override {
        journal_.Note("vault ownership " + std::string(guid_.GetString()));
        if (ownership) ownership();
    }
    void Shutdown() override { journal_.Note("vault shutdown " + std::string(guid_.GetString())); }
    int QueueBackupOperation(std::unique_ptr<BackupJobConfig> job) override {
        journal_.Note("vault backup " + std::string(guid_.GetString()) + " " + job->jobName.Get().GetString());
        return 21;
    }
    int QueueBackupSearchOperation(std::unique_ptr<BackupJobConfig> job, BackupJobEvents*, int notifyParam) override {
        journal_.Note("vault search " + std::string(guid_.GetString()) + " " + job->jobName.Get().GetString() + " " +
                      std::to_string(notifyParam));
        return 22;
    }
    std::unique_ptr<BackupInfoList> GetBackupList() override {
        journal_.Note("vault runs " + std::string(guid_.GetString()));
        auto runs = std::make_unique<BackupInfoList>();
        runs->PutRear(new BackupInfo);
        return runs;
    }
    std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int backupID, const char* path, bool folders,
                                                             bool files) override {
        journal_.Note("vault listing " + std::string(guid_.GetString()) + " " + std::to_string(backupID) + " " + path +
                      " " + std::to_string(folders) + std::to_string(files));
        return std::make_unique<DirectoryList>();
    }
    int GetBackupDirectorySize(int backupID, const char* path, bool recursive, int& fileCount,
                               int64_t& totalSize) override {
        journal_.Note("vault size " + std::string(guid_.GetString()) + " " + std::to_string(backupID) + " " + path +
                      " " + std::to_string(recursive));
        fileCount = 4;
        totalSize = 44;
        return 0;
    }
    bool AsyncQueryBackupStats(bool start, BackupStats& stats) override {
        journal_.Note("vault stats " + std::string(guid_.GetString()) + " " + std::to_string(start));
        stats.garbageSize = 9;
        return statsReady;
    }

    int progress = 100;
    int64_t idle = 0;
    bool gcNeeded = false;
    bool validationNeeded = false;
    std::function<void()> ownership;
    bool statsReady = false;

private:
    PartsJournal& journal_;
    std::function<void(const char*)> open_;
    CStr guid_;
};

// A format disk whose set-up fails.
class FailingSetupDisk : public MemoryAdvDisk {
public:
    using MemoryAdvDisk::MemoryAdvDisk;
    void SetInitialConfiguration(BucketConfig*, S3RequestSigner*, BandwidthReporter*) override {
        KD_THROW_MSG(xInvalidSettingsData, "Missing access key");
    }
};

// A format disk whose queued operations cannot be read: the queue's Init fails.
class UnreadableQueueDisk : public MemoryAdvDisk {
public:
    using MemoryAdvDisk::MemoryAdvDisk;
    void SetInitialConfiguration(BucketConfig* settings, S3RequestSigner* signer,
                                 BandwidthReporter* reporter) override {
        MemoryAdvDisk::SetInitialConfiguration(settings, signer, reporter);
        GetCacheDB()->Exec("DROP TABLE queuedoperations");
    }
};

// Counts the file changes an online disk posts (each its own copy, taken here).
class CountingObserver : public IObserver<FileChangeEvent, int> {
public:
    void OnEvent(int, FileChangeEvent* event) override {
        const std::unique_ptr<FileChangeEvent> owned(event);
        if (owned) last = owned->path.GetString();
        ++count;
    }
    std::atomic<int> count{0};
    std::string last;  // read after the posting thread ended
};

// The real disk manager without a login, for StartBucket and ShutdownBucket.
class BucketTestManager : public KelvorDiskManager {
public:
    // events: the sink (not owned, may be null).
    BucketTestManager(std::shared_ptr<KDClock> clock, BucketManagerParts parts,
                      KelvorDiskManagerEvents* events = nullptr)
        : KelvorDiskManager(events, nullptr, Seams{std::move(clock), nullptr, std::move(parts)}) {}
    ~BucketTestManager() override { Shutdown(); }
    void StartWatchingCloudFsEvents(BucketManager* bucket) override {
        journal->Note("watch " + std::to_string(bucket->GetBucketID()));
        if (failWatch) KD_THROW_MSG(xFailed, "monitor refused");
        KelvorDiskManager::StartWatchingCloudFsEvents(bucket);
    }
    void StopWatchingCloudFsEvents(BucketManager* bucket) override {
        journal->Note("unwatch " + std::to_string(bucket->GetBucketID()));
        KelvorDiskManager::StopWatchingCloudFsEvents(bucket);
    }
    GlobalConfig* Config() { return ConfigLocked(); }
    BucketManager* Bucket(int id) {
        KAutoMutex guard(&GetManagerLock());
        return GetBucketByID(id);
    }

    PartsJournal* journal = nullptr;
    bool failWatch = false;
};

class BucketManagerTest : public AdvDiskFixture {
public:
    BucketManagerTest() : previousLevel_(kelvorDebugLevel.load()), previousHooks_(SetEventHooks(hooks)) {
        kelvorDebugLevel = 3;
    }
    ~BucketManagerTest() override {
        manager.reset();
        kelvorDebugLevel = previousLevel_;
        SetEventHooks(previousHooks_);
    }

    // The texts of the reports made so far.
    std::vector<std::string> ReportTexts() {
        std::lock_guard<std::mutex> guard(hooks->mutex);
        std::vector<std::string> texts;
        for (const RecordedException& e : hooks->events) texts.push_back(e.text);
        return texts;
    }

    BucketManagerParts Parts() {
        BucketManagerParts parts;
        parts.clock = clock;
        parts.onlineCheck = &onlineCheck;
        parts.formatDisk = [this](BucketType) -> std::unique_ptr<KelvorDiskBase> {
            const std::string folder = dir.Path() + "/disk" + std::to_string(disks++) + "/";
            if (failSetup) return std::make_unique<FailingSetupDisk>(store, folder, clock, &onlineCheck);
            if (failQueue) return std::make_unique<UnreadableQueueDisk>(store, folder, clock, &onlineCheck);
            return std::make_unique<MemoryAdvDisk>(store, folder, clock, &onlineCheck);
        };
        parts.syncManager = [this](IBucketManager* bucket, KelvorDiskBase* disk) -> std::unique_ptr<SyncManager> {
            return std::make_unique<FakeSyncManager>(bucket, disk, journal, failSync, syncParts, syncStartupStep);
        };
        parts.vaultManager = [this]() -> std::unique_ptr<BlockBackupManager> {
            auto vault = std::make_unique<FakeVaultManager>(clock, journal, openVault);
            vaults.push_back(vault.get());
            return vault;
        };
        parts.newVaultGUID = [this] {
            if (guids.empty()) return CStr("0123456789abcdef0123456789abcdef");
            CStr next(guids.front().c_str());
            guids.pop_front();
            return next;
        };
        return parts;
    }

    // A new manager over parts with an empty configuration (events: the
    // sink, not owned, may be null); the one before is deleted first.
    void MakeManager(BucketManagerParts parts, KelvorDiskManagerEvents* events = nullptr) {
        manager.reset();
        manager = std::make_unique<BucketTestManager>(clock, std::move(parts), events);
        manager->journal = &journal;
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set((dir.Path() + "/cache/").c_str());
        manager->SetConfig(std::move(config));
    }
    // The manager with a configuration; disks are added with AddDisk.
    BucketTestManager& Manager() {
        if (!manager) MakeManager(Parts());
        return *manager;
    }
    BucketConfig* AddDisk(const char* name) {
        KAutoMutex guard(&Manager().GetManagerLock());
        GlobalConfig* config = Manager().Config();
        auto* disk = new BucketConfig;
        disk->bucketName.value = name;
        disk->cacheCheckInterval.value = -1;
        config->AddBucketConfig(disk);
        return disk;
    }
    void Start(BucketConfig* disk) {
        KAutoMutex guard(&Manager().GetManagerLock());
        Manager().StartBucket(disk, false, false);
    }
    BucketManager& Running(BucketConfig* disk) {
        BucketManager* bucket = Manager().Bucket(disk->bucketID.value);
        if (bucket == nullptr) throw std::runtime_error("not running");
        return *bucket;
    }

    TempSystemFolders folders;
    PartsJournal journal;
    std::unique_ptr<BucketTestManager> manager;
    std::vector<FakeVaultManager*> vaults;  // every vault manager made, in order (some deleted)
    std::function<void(const char*)> openVault;
    std::deque<std::string> guids;  // drawn by CreateBackupVault before the default
    int disks = 0;
    bool failSetup = false;
    bool failQueue = false;
    bool failSync = false;
    SyncManagerParts syncParts;             // the sync managers' clock and run (defaults: system clock, none)
    std::function<void()> syncStartupStep;  // runs first in each sync manager's Startup

    std::shared_ptr<HookRecorder> hooks = std::make_shared<HookRecorder>();

private:
    const int previousLevel_;                           // the debug level before the test
    const std::shared_ptr<KEventHooks> previousHooks_;  // the hooks before the test
};
