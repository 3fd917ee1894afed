#pragma once
// ManagerTask: one long-running job of the disk manager (a backup job, a
// restore, a vault manager, a sync manager, a deletion or upgrade of an
// online disk, a vault deletion). The task lists of the disk manager and of
// the bucket managers tick it, ask whether it is busy, collect its reports,
// cancel its operation and shut it down (TaskList.h).
//
// List links: a task sits on exactly one TaskList, whose element type is the
// task's own class or a base of it. ManagerTask carries the links of
// TaskList<ManagerTask>; a class that sits on a list of its own type adds
// KelvorListLinks<Self> and names them with `using` (see TaskList.h).
//
// Thread safety: the list calls Think, IsActive and Shutdown with its own lock
// held; the task's own threads must never wait for that lock.
// Failures: whatever a task throws passes through the list's walk.

#include "foundation/KelvorListLinks.h"

class OperationReport;

// The numbers GetTaskType answers.
enum ManagerTaskType : int {
    mttBackup = 1,             // backup jobs and vault managers
    mttDeleteBucket = 2,       // deletion of an online disk
    mttUpgradeBucket = 3,      // upgrade of an online disk
    mttRestore = 4,            // restore of a file list
    mttSync = 5,               // the sync manager of an online disk
    mttDeleteBackupVault = 6,  // deletion of a backup vault
};

class ManagerTask : public KelvorListLinks<ManagerTask> {
public:
    virtual ~ManagerTask() = default;

    // Asks the running operation to stop; returns at once.
    virtual void CancelCurrentOperation() = 0;
    virtual bool IsActive() = 0;
    // Adds the running operation to report.
    virtual void GetActiveOperation(OperationReport* report) = 0;
    // Adds queued operations; none by default.
    virtual void GetPendingOperations(OperationReport* report) { (void)report; }
    // The id of the running operation (0 when none).
    virtual int GetActivityOperationID() = 0;
    // Stops the task and joins its thread.
    virtual void Shutdown() = 0;
    // Periodic work, now in seconds since 1970; nothing by default.
    virtual void Think(long now) { (void)now; }
    virtual int GetTaskType() = 0;
};
