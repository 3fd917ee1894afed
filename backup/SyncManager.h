#pragma once
// SyncManager: the folder syncs of one online disk ("syncConfig"). Requests
// become queued operations, one per folder and change: whole-folder syncs
// from the bucket manager (start, resync, reconfiguration), changes of the
// online disk routed to it by bucket id, and the watchdog's request when a
// folder's volume comes back. The thread "SyncManager" runs them one at a
// time through the run seam: the first 30 s after Startup, each next one 5 s
// after the previous ended (30 s between looks at an empty queue).
//
// Queue rules: a change that repeats the last queued change is dropped; a
// tail X, Y, X receiving Y becomes X, Y; a whole-folder sync never merges.
// A change is queued as a sync of its parent folder (two for a move between
// folders), and only for the first sync folder whose online-disk folder
// holds its path by whole components.
//
// Cancels and shut-downs win: they set abortOperation and the running
// operation's abortRequested; nothing but the start of the next run (or a
// Startup) clears the flag, and a wait for the network also ends on the
// thread's stop request.
//
// Folder settings: Startup and Reconfigure take a private copy of the
// bucket's sync folders; routing, whole-folder syncs and the watchdog read
// that copy, never the bucket's live settings.
//
// Thread safety and lock order: foldersLock_, then queueLock_;
// operationLock_ is a leaf. No lock is held during a run, a network call or
// a file operation. The flags and counters read by other threads are atomic.
// Startup, Shutdown and Reconfigure come from the manager (its lock held);
// the event entries, the cancels and the reports from any thread.
// Failures: the constructor refuses a null bucket or disk (90); Startup,
// Reconfigure and Resync pass KDException on; event entries, Shutdown and the
// database deletions never throw (failures are printed). A run that fails,
// with an exception of any type, is printed and the thread goes on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/ManagerTask.h"
#include "backup/QueuedSyncOperation.h"
#include "backup/SyncFileSystemEvent.h"
#include "backup/SyncPaths.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"

class BackupDirectoryConfig;
class BucketConfig;
class IBucketManager;
class KDClock;
class KDException;
class KelvorDiskBase;
class KelvorOnlineCheck;
class LinuxFsEventsMonitor;
class SyncManager;
class SyncManagerFsEventsWatchdog;

// One queued operation as tests and reports see it.
struct SyncQueueEntry {
    CStr folder;      // the folder's "directoryName"
    bool hasEvent;    // queued for a change (else a whole-folder sync)
    CStr localPath;   // the change's local folder (empty without one)
    CStr remotePath;  // the change's online-disk folder (empty without one)
    bool fullResync;  // the run drops the folder's database first
};

// What a sync manager is built with; tests replace single parts.
struct SyncManagerParts {
    // Runs one operation on the manager's thread; a failure of any type is printed.
    using SyncRun = std::function<void(SyncManager& manager, QueuedSyncOperation& operation)>;

    std::shared_ptr<KDClock> clock;            // null: the system clock
    KelvorOnlineCheck* onlineCheck = nullptr;  // null: the process's one
    SyncRun run;                               // null: operations end without a run
};

class SyncManager : public ManagerTask, private AsyncThread, public IObserver<SyncFileSystemEvent, int> {
public:
    static constexpr int64_t kFirstRunDelayMs = 30000;  // after Startup
    static constexpr int64_t kBusyPollMs = 5000;        // after a run while more is queued
    static constexpr int64_t kIdlePollMs = 30000;       // between looks at an empty queue
    static constexpr int64_t kOfflineStepMs = 1000;     // CheckOfflineOrAbort's wait step

    using SyncRun = SyncManagerParts::SyncRun;
    using Parts = SyncManagerParts;

    // bucket and disk: not owned, never null; they outlive the sync manager.
    SyncManager(IBucketManager* bucket, KelvorDiskBase* disk, Parts parts = {});
    // Shutdown.
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // --- the bucket manager's calls
    // Takes "enableSync" and the bucket's folders, starts the thread, the
    // local registry and the watchdog.
    virtual void Startup();
    // Stops the watchdog and the thread (a running operation is cancelled),
    // deletes every queued operation. Usable for Startup again.
    void Shutdown() override;
    // Queues one whole-folder sync per folder in order (no merging).
    virtual void SyncAllFolders(bool fullResync);
    // Cancels the run, expires each folder's cached listing, SyncAllFolders(false).
    virtual void Resync();
    virtual void EnableAndResync();
    virtual void Disable();
    // Between Shutdown and Startup: removed folders lose their databases and
    // queued operations; new ones get their online-disk folder and a full
    // resync; the others a whole-folder sync. 90 without previous's owner.
    virtual void Reconfigure(const BucketConfig* previous, const BucketConfig* current);
    // The sync databases of every folder of config.
    static void DeleteSyncDatabases(const BucketConfig* config);
    // Unlinks ".sync.db" and its companions in folder; a database that cannot
    // be unlinked (or looked at) is emptied and marked "DELETE_ASAP".
    // Failures are printed.
    static void DeleteSyncDatabaseFromFolder(const char* folder);
    // Unlinks ".sync.db-journal", "-shm" and "-wal" in folder.
    static void DeleteSyncDbJournals(const char* folder);

    // --- changes (any thread; the event is taken)
    // Queues a folder sync of the first folder holding the change, else drops it.
    virtual void SyncElement(std::unique_ptr<SyncFileSystemEvent> event);
    void OnEvent(int context, SyncFileSystemEvent* event) override;
    // Turns event into a folder change of its parent folder(s) within folder;
    // extra receives the second folder of a move between folders, or null.
    static void ConvertEventToFolderEvent(const BackupDirectoryConfig& folder, SyncFileSystemEvent& event,
                                          std::unique_ptr<SyncFileSystemEvent>& extra);

    // --- ManagerTask
    void CancelCurrentOperation() override;
    // id: activityOperationID or -1; true when a running operation was cancelled.
    virtual bool CancelActiveOperation(int id);
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return activityOperationID_; }
    int GetTaskType() override { return mttSync; }
    virtual bool SyncEnabled() const { return syncEnabled_.load(); }

    // --- the run's calls
    // The owning bucket manager (the disk and settings a run works with).
    IBucketManager* OwningBucket() const { return bucket_; }
    std::atomic<bool>* GetAbortOperation() { return &abortOperation_; }
    // While a run is active: waits in 1 s steps while offline, until a
    // cancel or the thread's stop request. True when the run must end.
    bool CheckOfflineOrAbort();
    // A synced file, for desktop platforms' notices; nothing here.
    void PostFileSyncEventToMonitor(const char* path, FileSystemEntity entity, FileSystemOperation operation);
    // Desktop platforms refresh their network drive; nothing here.
    void RefreshNetworkDrive() {}
    // The watchdog's restart of the local registry; failures are printed.
    void RestartFolderWatches();

    // --- inspection
    std::vector<SyncQueueEntry> QueuedOperations();
    // The folders' "directoryName" as the manager holds them.
    std::vector<CStr> FolderPaths();
    bool Running() const { return AsyncThreadRunning(); }

protected:
    IBucketManager* Bucket() const { return bucket_; }
    KelvorDiskBase* Disk() const { return disk_; }

private:
    using Folder = std::shared_ptr<const BackupDirectoryConfig>;

    void ExecuteAsyncThread() override;
    // Marks a running operation aborted, clears syncEnabled, requests the stop.
    void ShutdownAsyncThread() override;
    bool SleepMs(int64_t ms);
    void RunOne(std::unique_ptr<QueuedSyncOperation> operation);
    static void ReportFailedRun(const KDException& e, const CStr& local, const CStr& remote);
    std::unique_ptr<QueuedSyncOperation> TakeFirst(bool& more);
    // Deletes the queue and raises the icon events.
    void Cleanup();
    void TakeFolders(const BucketConfig* config);
    // The queue rules for a converted change. REQUIRES queueLock_.
    void QueueEventLocked(const Folder& folder, std::unique_ptr<SyncFileSystemEvent> event,
                          std::unique_ptr<SyncFileSystemEvent> extra);
    void QueueFolderSync(const Folder& folder, bool fullResync);
    KelvorOnlineCheck& OnlineCheck() const;

    IBucketManager* const bucket_;          // the owner; not owned
    KelvorDiskBase* const disk_;            // the format disk every run works on; not owned
    const std::shared_ptr<KDClock> clock_;  // every wait and time stamp
    KelvorOnlineCheck* const onlineCheck_;  // null: the process's one
    const SyncRun run_;                     // performs one operation
    const int activityOperationID_;         // the running sync's id in reports and cancels

    // One sync folder with its bases (SyncBase) for routing.
    struct FolderRoute {
        Folder folder;    // the settings copy queued operations share
        CStr localBase;   // "directoryName" without trailing '/'
        CStr remoteBase;  // "basePath" without trailing '/' ("" for the root)
    };
    // The first folder whose online-disk folder holds path, or null. REQUIRES foldersLock_.
    const FolderRoute* RouteLocked(const CStr& path) const;

    std::mutex foldersLock_;            // guards the three below; taken before queueLock_
    std::vector<FolderRoute> folders_;  // the sync folders in configuration order
    std::unordered_map<std::string, size_t, SyncBaseHash, std::equal_to<>>
        folderByRemote_;  // remote base to its first folder's position
    CStr bucketName_;     // for the debug lines

    std::mutex queueLock_;                                    // guards queue_
    std::deque<std::unique_ptr<QueuedSyncOperation>> queue_;  // first in, first out

    std::mutex operationLock_;                         // guards currentOperation_; a leaf
    QueuedSyncOperation* currentOperation_ = nullptr;  // the running operation (owned by the thread)

    std::atomic<bool> abortOperation_{false};  // cancel or shut-down; cleared when the next run starts
    std::atomic<bool> syncEnabled_{true};      // false: queued operations are deleted unrun

    std::unique_ptr<LinuxFsEventsMonitor> fsEventsMonitor_;  // the local registry; observed by this manager
    std::unique_ptr<SyncManagerFsEventsWatchdog> watchdog_;  // queues again on a folder's return
};
