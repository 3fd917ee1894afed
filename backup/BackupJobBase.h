#pragma once
// BackupJobBase: one configured backup job of an online disk, as its bucket
// manager holds it (TaskList<BackupJobBase>). The job points at its
// BackupJobConfig inside the manager's configuration and at the format disk
// it backs up to; both outlive it.
//
// The job keeps its settings and answers as an idle job; it runs nothing
// on its own.
//
// Thread safety: the bucket manager calls every operation under the manager
// lock (the list's walks hold the list's lock as well).
// Failures: Startup and Reconfigure pass KDException on.

#include <cstdint>
#include <memory>

#include "backup/ManagerTask.h"
#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

class BackupJobConfig;
class BackupJobEvents;
class DeletedFileList;
class KelvorDiskBase;

class BackupJobBase : public ManagerTask, public KelvorListLinks<BackupJobBase> {
public:
    using KelvorListLinks<BackupJobBase>::next;
    using KelvorListLinks<BackupJobBase>::prev;

    // disk and config: not owned.
    BackupJobBase(KelvorDiskBase* disk, BackupJobConfig* config);
    ~BackupJobBase() override = default;
    BackupJobBase(const BackupJobBase&) = delete;
    BackupJobBase& operator=(const BackupJobBase&) = delete;

    // Prepares the job once it is made (before it joins its list).
    virtual void Startup();
    // Takes the job's changed settings (the previous ones stay readable).
    virtual void Reconfigure(BackupJobConfig* config);
    // The settings' "backupJobID".
    int GetBackupJobID() const;
    // The runs of the job: false when it refuses to start one. Cleanup
    // takes the list either way.
    virtual bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam);
    virtual bool StartThreadedBackup();
    virtual bool StartThreadedCleanup(std::unique_ptr<DeletedFileList> list);
    // Switches "enabled" in memory (not marked modified).
    virtual void Enable(bool on);
    // The "enabled" setting.
    bool IsEnabled() const;
    // Seconds since 1970 of the next scheduled start; 0: none.
    virtual int64_t GetNextBackupTime() const { return 0; }
    // A copy of "jobName".
    CStr GetBackupJobName() const;
    BackupJobConfig* GetBackupJobConfig() const { return config_; }
    KelvorDiskBase* GetDisk() const { return disk_; }

    // ManagerTask: an idle job.
    void CancelCurrentOperation() override {}
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return 0; }
    void Shutdown() override {}
    int GetTaskType() override { return mttBackup; }

private:
    KelvorDiskBase* const disk_;  // the format disk backed up to; not owned
    BackupJobConfig* config_;     // the job's settings; not owned
};
