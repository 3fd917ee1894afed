#pragma once
// IBlockBackupBucketManager: what a block backup job asks of the bucket
// manager that owns it (manager/ implements it). The job is told its bucket
// manager when it is made and never outlives it.
//
// Thread safety: the calls come from the manager's tick or a management call,
// both under the disk manager's lock. Failures: none pass to the job; each
// operation answers as it states.

#include <memory>

class BackupJobConfig;
class BackupJobEvents;

class IBlockBackupBucketManager {
public:
    virtual ~IBlockBackupBucketManager() = default;

    // Whether the disk's configured vault belongs to this computer; false
    // also when there is none or it cannot be reached (reported there).
    virtual bool CheckBackupVaultOwnership() = 0;
    // Queues a run of job on the vault's manager (opened when needed), which
    // takes the settings; the operation id, 0 when the vault could not be
    // opened (reported there).
    virtual int StartBlockBackup(const char* guid, std::unique_ptr<BackupJobConfig> job) = 0;
    // The same for a search-only run whose file lists go to events.
    virtual int StartBlockBackupSearch(const char* guid, std::unique_ptr<BackupJobConfig> job, BackupJobEvents* events,
                                       int notifyParam) = 0;
};
