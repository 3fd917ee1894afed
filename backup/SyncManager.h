#pragma once
// SyncManager: the folder syncs of one online disk ("syncConfig"). Its bucket
// manager makes it at start, starts and stops it around a reconfiguration and
// shuts it down before the disk goes.
//
// It keeps the state a bucket manager drives (running or stopped) and takes
// the sync events handed to it; it runs no folder sync itself.
//
// Thread safety: Startup, Shutdown, Reconfigure and SyncAllFolders run under
// the manager lock; SyncElement comes from the posting thread (its own lock).
// Failures: Startup passes KDException on; Shutdown never throws.

#include <atomic>
#include <memory>

#include "backup/ManagerTask.h"

class BucketConfig;
class IBucketManager;
class KelvorDiskBase;
class SyncFileSystemEvent;

class SyncManager : public ManagerTask {
public:
    // bucket and disk: not owned; they outlive the sync manager.
    SyncManager(IBucketManager* bucket, KelvorDiskBase* disk);
    ~SyncManager() override = default;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Starts the sync work (again after a Shutdown).
    virtual void Startup();
    // Queues every sync folder (fullResync: compare everything again).
    virtual void SyncAllFolders(bool fullResync);
    // Takes the settings of a reconfiguration; previous stays readable.
    virtual void Reconfigure(const BucketConfig* previous, const BucketConfig* current);
    // Takes one change of a sync folder (deleted here while nothing syncs).
    virtual void SyncElement(std::unique_ptr<SyncFileSystemEvent> event);
    bool Running() const { return running_.load(); }
    // syncEnabled: true at construction.
    virtual bool SyncEnabled() const { return syncEnabled_.load(); }
    // Cancels the running operation and queues every folder again.
    virtual void Resync();
    // Sync on, then Resync.
    virtual void EnableAndResync();
    // Sync off; the running operation is cancelled.
    virtual void Disable();
    // True when id (or -1) names the running operation, which is then
    // cancelled; false otherwise.
    virtual bool CancelActiveOperation(int operationID);

    // ManagerTask.
    void CancelCurrentOperation() override {}
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return 0; }
    // Stops the sync work; the object stays usable for Startup.
    void Shutdown() override;
    int GetTaskType() override { return mttSync; }

protected:
    IBucketManager* Bucket() const { return bucket_; }
    KelvorDiskBase* Disk() const { return disk_; }

private:
    IBucketManager* const bucket_;         // the owner; not owned
    KelvorDiskBase* const disk_;           // the format disk synced with; not owned
    std::atomic<bool> running_{false};     // between Startup and Shutdown
    std::atomic<bool> syncEnabled_{true};  // queued operations run only while on
};
