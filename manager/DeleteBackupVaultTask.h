#pragma once
// DeleteBackupVaultTask: deletes one backup vault of an online disk on its
// own thread ("DeleteBackupVaultTask"). Its bucket manager keeps it in
// TaskList<DeleteBackupVaultTask>; the list's tick deletes it once the
// deletion has ended. A failure is reported, never thrown.
//
// The thread deletes the whole vault (DeleteEntireBackup). A failure with 37
// "xOperationAborted" ends it at once; any other is tried again after a pause
// of as many seconds as the retry's number (1 to 10), at most MaxRetries
// times, then "Error occurred while deleting backup vault" is reported. Only a
// GUID of 32 hexadecimal digits is deleted (anything else names no vault).
//
// Stop: CancelCurrentOperation and Shutdown end the pauses at once; a
// deletion in progress runs to its end.
// Ownership: the disk is borrowed and outlives the task (the bucket manager
// shuts its tasks down before its disk).
// Thread safety: Shutdown joins the thread; the other operations may be
// called from any thread.

#include <atomic>
#include <memory>

#include "backup/ManagerTask.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KelvorListLinks.h"

class KelvorDiskBase;

class DeleteBackupVaultTask : public ManagerTask, public KelvorListLinks<DeleteBackupVaultTask>, public AsyncThread {
public:
    using KelvorListLinks<DeleteBackupVaultTask>::next;
    using KelvorListLinks<DeleteBackupVaultTask>::prev;

    static constexpr int MaxRetries = 10;  // tries after the first

    // The deletion of vault guid of disk (not owned); clock times the pauses.
    DeleteBackupVaultTask(KelvorDiskBase* disk, const char* guid, std::shared_ptr<KDClock> clock = KDClock::System());
    // Starts the thread; a thread that cannot be made is reported and the
    // task ends at once.
    void Start();
    // Stops and joins the thread.
    ~DeleteBackupVaultTask() override;
    DeleteBackupVaultTask(const DeleteBackupVaultTask&) = delete;
    DeleteBackupVaultTask& operator=(const DeleteBackupVaultTask&) = delete;

    const CStr& GetGUID() const { return guid_; }

    void CancelCurrentOperation() override { ShutdownAsyncThread(); }
    // True while the thread runs.
    bool IsActive() override { return AsyncThreadRunning(); }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return operationID_; }
    void Shutdown() override { ShutdownAndWait(); }
    int GetTaskType() override { return mttDeleteBackupVault; }

    // How the deletion ended (for tests): the vault is gone.
    bool Deleted() const { return deleted_.load(); }
    // Tries of DeleteEntireBackup made so far.
    int Attempts() const { return attempts_.load(); }

protected:
    void ExecuteAsyncThread() override;

private:
    KelvorDiskBase* const disk_;            // the vault's disk; not owned
    const CStr guid_;                       // the vault deleted
    const std::shared_ptr<KDClock> clock_;  // the pauses between tries
    const int operationID_;                 // the cancel's id
    std::atomic<bool> deleted_{false};      // the vault was deleted
    std::atomic<int> attempts_{0};          // tries made
};
