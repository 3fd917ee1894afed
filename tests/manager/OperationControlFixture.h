#pragma once
// Operation control over a running bucket manager: the format disk records
// its cache calls, cancels and reports and holds a consistency check until
// the test lets it go; recording fakes stand for the backup jobs, restores,
// vault managers, vault deletions and the sync manager. The write-behind
// queue is the real one.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "backup/DeletedFileList.h"
#include "backup/RestoreTask.h"
#include "configuration/BackupJobConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/OperationReport.h"
#include "tests/manager/BucketManagerFixture.h"

namespace opcontrol {

// Lines from the test thread and the queue's thread, in order.
class Journal {
public:
    void Note(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    int Count(const std::string& line) {
        int n = 0;
        for (const auto& l : Lines()) n += l == line;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Holds each consistency check until Release lets one through.
class CheckGate {
public:
    // On the queue's thread. A test that never releases fails by the deadline
    // instead of hanging.
    void Pass() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return released_ > 0; });
        if (released_ > 0) --released_;
        --waiting_;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // True once a check waits here.
    bool WaitForCheck() {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    int released_ = 0;
};

class ControlDisk : public MemoryAdvDisk {
public:
    ControlDisk(MemoryStorageRequest& store, std::string folder, std::shared_ptr<KDClock> clock,
                KelvorOnlineCheck* online, Journal& journal, CheckGate& gate)
        : MemoryAdvDisk(store, std::move(folder), std::move(clock), online), journal_(journal), gate_(gate) {}

    void ExpireDirectoryCache() override {
        journal_.Note("expire directories");
        if (failExpiry) KD_THROW_MSG(xDatabaseFailure, "the cache database cannot be written");
    }
    void ExpireFileCache() override { journal_.Note("expire files"); }
    void ClearDirectoryCache() override { journal_.Note("clear directories"); }
    void ClearFileCache() override { journal_.Note("clear files"); }
    void CancelActiveOperation(int id) override {
        journal_.Note("disk cancel " + std::to_string(id));
        MemoryAdvDisk::CancelActiveOperation(id);
    }
    OperationReport* GetOperationReport(OperationReport* report) override {
        OperationReport* out = MemoryAdvDisk::GetOperationReport(report);
        if (reportsEntry) out->AddEntry(Write, 1, "disk", 0, 0, 0);
        return out;
    }
    void RunConsistencyCheck() override {
        journal_.Note("check runs");
        gate_.Pass();
    }
    BackupVaultList* GetBackupVaultList() override {
        auto* list = new BackupVaultList;
        for (const char* guid : listedVaults) {
            auto* vault = new BackupVaultInfo;
            vault->vaultGUID = guid;
            list->PutRear(vault);
        }
        return list;
    }
    // An operation of the disk itself, running until the pointer goes.
    std::unique_ptr<ActiveOperation> Begin(const char* path) {
        return std::make_unique<ActiveOperation>(ActiveOperations(false), Write, path);
    }

    bool reportsEntry = false;
    bool failExpiry = false;  // the directory cache's expiry throws
    std::vector<const char*> listedVaults;

private:
    Journal& journal_;
    CheckGate& gate_;
};

class RecordingSync : public SyncManager {
public:
    RecordingSync(IBucketManager* bucket, KelvorDiskBase* disk, Journal& journal)
        : SyncManager(bucket, disk), journal_(journal) {}
    void SyncAllFolders(bool fullResync) override { journal_.Note(fullResync ? "sync all full" : "sync all"); }
    void Disable() override {
        journal_.Note("sync disable");
        SyncManager::Disable();
    }
    void EnableAndResync() override {
        journal_.Note("sync enable and resync");
        SyncManager::EnableAndResync();
    }
    bool CancelActiveOperation(int id) override {
        journal_.Note("sync asked " + std::to_string(id));
        return id == operationID;
    }
    void GetActiveOperation(OperationReport* report) override {
        if (operationID != 0) report->AddEntry(Read, operationID, "sync", 0, 0, 0);
    }
    void Shutdown() override {
        journal_.Note("sync shutdown");
        SyncManager::Shutdown();
    }

    int operationID = 0;

private:
    Journal& journal_;
};

// One backup job with a running operation of its own id; "job <n>" names
// the n-th job added to its disk (job ids are process-wide).
class FakeJob : public BackupJobBase {
public:
    FakeJob(KelvorDiskBase* disk, BackupJobConfig* config, Journal& journal, std::string label)
        : BackupJobBase(disk, config), j_(journal), label_(std::move(label)) {}
    bool StartThreadedBackup() override {
        j_.Note(label_ + " backup");
        return true;
    }
    void CancelCurrentOperation() override { j_.Note(label_ + " cancel"); }
    int GetActivityOperationID() override { return operationID; }
    void GetActiveOperation(OperationReport* report) override {
        report->AddEntry(Read, operationID, label_.c_str(), 0, 0, 0);
    }
    bool IsActive() override { return active; }
    int64_t GetNextBackupTime() const override { return next; }
    // Noted as "job <n> search <notifyParam>" / "job <n> cleanup <rows>".
    bool StartThreadedBackupSearch(BackupJobEvents* to, int notifyParam) override {
        j_.Note(label_ + " search " + std::to_string(notifyParam));
        events = to;
        return acceptsWork;
    }
    bool StartThreadedCleanup(std::unique_ptr<DeletedFileList> list) override {
        j_.Note(label_ + " cleanup " + std::to_string(list ? list->Count() : -1));
        return acceptsWork;
    }

    int operationID = 0;
    bool active = false;
    int64_t next = 0;
    bool acceptsWork = false;           // searches and cleanups start
    BackupJobEvents* events = nullptr;  // of the last search

private:
    Journal& j_;
    const std::string label_;
};

class FakeRestore : public RestoreTask {
public:
    FakeRestore(Journal& journal, int id) : RestoreTask(RestoreTaskSettings{}), j_(journal), id_(id) {}
    void CancelCurrentOperation() override { j_.Note("restore " + std::to_string(id_) + " cancel"); }
    bool IsActive() override { return active; }
    void GetActiveOperation(OperationReport* report) override { report->AddEntry(Read, id_, "restore", 0, 0, 0); }
    int GetActivityOperationID() override { return id_; }
    void Shutdown() override {}

    bool active = false;

private:
    Journal& j_;
    const int id_;
};

class OperationVault : public FakeVaultManager {
public:
    OperationVault(std::shared_ptr<KDClock> clock, PartsJournal& parts, Journal& journal, int id)
        : FakeVaultManager(std::move(clock), parts, nullptr), j_(journal), id_(id) {}
    void CancelCurrentOperation() override { j_.Note("vault " + std::to_string(id_) + " cancel"); }
    bool IsActive() override { return active; }
    void GetActiveOperation(OperationReport* report) override { report->AddEntry(Read, id_, "vault", 0, 0, 0); }
    void GetPendingOperations(OperationReport* report) override { report->AddEntry(Read, 0, "vault pending", 0, 0, 0); }
    int GetActivityOperationID() override { return id_; }

    bool active = false;

private:
    Journal& j_;
    const int id_;
};

// A vault deletion (its real thread finds nothing to delete) with a running
// operation of its own id.
class FakeDeletion : public DeleteBackupVaultTask {
public:
    FakeDeletion(KelvorDiskBase* disk, const char* guid, Journal& journal, int id)
        : DeleteBackupVaultTask(disk, guid), j_(journal), id_(id) {}
    void CancelCurrentOperation() override { j_.Note("deletion " + std::to_string(id_) + " cancel"); }
    bool IsActive() override { return active; }
    void GetActiveOperation(OperationReport* report) override { report->AddEntry(Read, id_, "deletion", 0, 0, 0); }
    int GetActivityOperationID() override { return id_; }

    bool active = false;

private:
    Journal& j_;
    const int id_;
};

// A task of the disk manager itself.
class FakeManagerTask : public ManagerTask {
public:
    void CancelCurrentOperation() override { cancelled = true; }
    bool IsActive() override { return active; }
    void GetActiveOperation(OperationReport* report) override { report->AddEntry(Read, 77, "manager task", 0, 0, 0); }
    int GetActivityOperationID() override { return 77; }
    void Shutdown() override {}
    int GetTaskType() override { return mttDeleteBucket; }

    bool cancelled = false;
    bool active = false;
};

// The paths of a report's entries, in order.
inline std::vector<std::string> Paths(const OperationReport& report) {
    std::vector<std::string> paths;
    for (const OperationReportEntry* entry = report.GetFirst(); entry; entry = entry->next[0])
        paths.emplace_back(entry->path);
    return paths;
}

class OperationControlTest : public BucketManagerTest {
protected:
    OperationControlTest() { MakeManager(ControlParts()); }
    // The disks and fakes note into members of this class: they go first.
    ~OperationControlTest() override { manager.reset(); }

    BucketManagerParts ControlParts() {
        BucketManagerParts parts = Parts();
        parts.formatDisk = [this](BucketType) -> std::unique_ptr<KelvorDiskBase> {
            const std::string folder = dir.Path() + "/disk" + std::to_string(disks++) + "/";
            auto made = std::make_unique<ControlDisk>(store, folder, clock, &onlineCheck, lines, gate);
            controlDisks.push_back(made.get());
            return made;
        };
        parts.syncManager = [this](IBucketManager* bucket, KelvorDiskBase* disk) -> std::unique_ptr<SyncManager> {
            auto made = std::make_unique<RecordingSync>(bucket, disk, lines);
            syncs.push_back(made.get());
            return made;
        };
        return parts;
    }

    // A started disk; its bucket manager.
    BucketManager& StartDisk(const char* name) {
        BucketConfig* config = AddDisk(name);
        Start(config);
        return Running(config);
    }
    // A started disk of the advanced format on Orvane.
    BucketManager& StartAdvancedDisk(const char* name) {
        BucketConfig* config = AddDisk(name);
        config->accountType.value = atOrvane;
        Start(config);
        return Running(config);
    }
    // A job of the disk, with settings the disk's configuration owns.
    FakeJob* AddJob(BucketManager& bucket, int operationID) {
        auto* config = new BackupJobConfig;
        bucket.GetBucketConfig()->AddBackupJobConfig(config);
        const std::string label = "job " + std::to_string(bucket.GetBackupJobTasks().Count() + 1);
        auto* job = new FakeJob(bucket.GetFormatDisk(), config, lines, label);
        job->operationID = operationID;
        bucket.GetBackupJobTasks().PutRear(job);
        return job;
    }

    Journal lines;
    CheckGate gate;
    std::vector<ControlDisk*> controlDisks;  // every disk made, in order
    std::vector<RecordingSync*> syncs;       // every sync manager made, in order
};

}  // namespace opcontrol
