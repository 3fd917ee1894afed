#pragma once
// BlockBackupJob: a block backup job ("backupJobType" 1) of an online disk.
// BackupJobBase decides when a run is due; the job then hands a copy of its
// settings to the bucket manager, which queues the run on the vault manager
// of the disk's "blockBackupGUID". The work and its progress are the vault
// manager's: the job itself is never active and cancels nothing.
//
// Thread safety: as BackupJobBase (the manager's tick, under the manager
// lock). Failures: StartThreadedCleanup fails with 90 "false" (a block job
// has no file cleanup); the other starts answer by result.

#include "backup/BackupJobBase.h"

class IBlockBackupBucketManager;

class BlockBackupJob : public BackupJobBase {
public:
    // disk, config and bucketManager: not owned.
    BlockBackupJob(KelvorDiskBase* disk, IBlockBackupBucketManager* bucketManager, BackupJobConfig* config,
                   BackupJobEnvironment environment = {});

    // ManagerTask: the vault manager's task reports the job's work.
    int GetActivityOperationID() override { return -1; }

    // Stores the start, then queues a run when the vault belongs to this
    // computer; false only when it does not (nothing queued). True also when
    // the vault could not be opened.
    bool StartThreadedBackup() override;
    // Queues a search-only run; always true.
    bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) override;
    // 90 "false"; the list is freed.
    bool StartThreadedCleanup(std::unique_ptr<DeletedFileList> list) override;

private:
    // The disk's "blockBackupGUID".
    CStr VaultGUID() const;

    IBlockBackupBucketManager* const bucketManager_;  // the owner's interface; not owned
};
