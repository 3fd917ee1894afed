#pragma once
// BlockBackupManager: the one object through which an online disk works on
// one backup vault. The bucket manager opens one per vault it uses, keeps it
// in its vault list (TaskList<BlockBackupManager>) and is the only caller.
//
// It holds what the bucket manager asks of an open vault: its GUID,
// the opening's progress, the idle time and the two needed-flags. Opening
// records the vault and opens no database and starts no thread; creating a
// vault is refused with 115 "xNotImplemented"; queued operations are
// accepted and dropped.
//
// Thread safety: the bucket manager calls every operation under the manager
// lock. Failures: OpenBackup and CheckVaultOwnership throw KDException.

#include <cstdint>
#include <memory>

#include "backup/ManagerTask.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/ConfigList.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KelvorListLinks.h"

class KelvorDiskBase;
class RestoreFileList;

// How OpenBackup treats the vault.
enum OpenBackupMode : int {
    obmCreate = 0,         // create a new vault
    obmTakeOver = 1,       // check ownership, take the vault over, open the newest database
    obmOpen = 2,           // check ownership (another owner fails), open the newest database
    obmOpenUnchecked = 3,  // open the newest database without the check
};

// Copies of an online disk's "backupJobs" handed to a queued operation.
using BackupJobConfigList = ConfigList<BackupJobConfig>;

class BlockBackupManager : public ManagerTask, public KelvorListLinks<BlockBackupManager> {
public:
    using KelvorListLinks<BlockBackupManager>::next;
    using KelvorListLinks<BlockBackupManager>::prev;

    static constexpr int kOpenFailed = -1;  // GetOpenProgress after a failed opening

    explicit BlockBackupManager(std::shared_ptr<KDClock> clock = KDClock::System());
    ~BlockBackupManager() override = default;
    BlockBackupManager(const BlockBackupManager&) = delete;
    BlockBackupManager& operator=(const BlockBackupManager&) = delete;

    // Opens (or with obmCreate creates) the vault guid on disk (not owned).
    virtual void OpenBackup(KelvorDiskBase* disk, const char* guid, OpenBackupMode mode);
    // The vault's GUID; empty until OpenBackup.
    virtual const CStr& GetBackupGUID() const { return guid_; }
    // 0 to 100 while the vault is made ready; -1 when that failed.
    virtual int GetOpenProgress() { return openProgress_; }
    // Seconds since the last activity.
    virtual int64_t GetIdleTime();
    virtual bool CheckGarbageCollectionNeeded() { return false; }
    virtual bool CheckCleanupChunkValidationNeeded() { return false; }
    // Each answers the queued operation's id; the lists are the operation's.
    virtual int QueueGarbageCollectionOperation(std::unique_ptr<BackupJobConfigList> jobs);
    virtual int QueueOptimizationOperation(std::unique_ptr<BackupJobConfigList> jobs);
    virtual int QueueCleanupChunkValidationOperation(const char* guid);
    virtual int QueueRestoreOperation(std::unique_ptr<RestoreFileList> list);
    // Checks that this configuration owns the vault (takeOver: claims it).
    virtual void CheckVaultOwnership(bool takeOver);

    // ManagerTask.
    void CancelCurrentOperation() override {}
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return 0; }
    void Shutdown() override {}
    int GetTaskType() override { return mttBackup; }

protected:
    KelvorDiskBase* Disk() const { return disk_; }
    void Touch();

private:
    const std::shared_ptr<KDClock> clock_;  // the idle time's
    KelvorDiskBase* disk_ = nullptr;        // the vault's online disk; not owned
    CStr guid_;                             // the vault; set by OpenBackup
    int openProgress_ = 0;                  // see GetOpenProgress
    int64_t lastActivity_ = 0;              // seconds since 1970
};
