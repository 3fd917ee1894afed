#pragma once
// DeleteBackupVaultTask: deletes one backup vault of an online disk on its
// own thread ("DeleteBackupVaultTask"). Its bucket manager keeps it in
// TaskList<DeleteBackupVaultTask>; the list's tick deletes it once the
// deletion has ended. A failure is reported, never thrown.
//
// Ownership: the disk is borrowed and outlives the task (the bucket manager
// shuts its tasks down before its disk).
// Thread safety: Shutdown joins the thread; the other operations may be
// called from any thread.

#include <atomic>
#include <thread>

#include "backup/ManagerTask.h"
#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

class KelvorDiskBase;

class DeleteBackupVaultTask : public ManagerTask, public KelvorListLinks<DeleteBackupVaultTask> {
public:
    using KelvorListLinks<DeleteBackupVaultTask>::next;
    using KelvorListLinks<DeleteBackupVaultTask>::prev;

    // Starts deleting vault guid of disk (not owned).
    DeleteBackupVaultTask(KelvorDiskBase* disk, const char* guid);
    // Joins the thread.
    ~DeleteBackupVaultTask() override;
    DeleteBackupVaultTask(const DeleteBackupVaultTask&) = delete;
    DeleteBackupVaultTask& operator=(const DeleteBackupVaultTask&) = delete;

    const CStr& GetGUID() const { return guid_; }

    void CancelCurrentOperation() override {}
    // True until the deletion has ended.
    bool IsActive() override { return !done_.load(); }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return 0; }
    void Shutdown() override;
    int GetTaskType() override { return mttDeleteBackupVault; }

private:
    void Run();

    KelvorDiskBase* const disk_;     // the vault's disk; not owned
    const CStr guid_;                // the vault deleted
    std::atomic<bool> done_{false};  // the deletion has ended
    std::thread thread_;             // runs Run; joined by Shutdown
};
