// SyncManager: life cycle, the thread, cancels and reports.
#include "backup/SyncManager.h"

#include "backup/IBucketManager.h"
#include "backup/LinuxFsEventsMonitor.h"
#include "backup/SyncManagerFsEventsWatchdog.h"
#include "backup/SyncPaths.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Lets the check run inside the initialiser list, where the const member bucket_ gets its value.
IBucketManager* RequireBucket(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucketManager != NULL");
    return bucket;
}

}  // namespace

SyncManager::SyncManager(IBucketManager* bucket, KelvorDiskBase* disk, Parts parts)
    : AsyncThread("SyncManager"),
      bucket_(RequireBucket(bucket)),
      disk_(disk),
      clock_(parts.clock ? std::move(parts.clock) : KDClock::System()),
      onlineCheck_(parts.onlineCheck),
      run_(std::move(parts.run)),
      activityOperationID_(int(ActiveOperation::AllocateOperationID())) {
    if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
    fsEventsMonitor_ = std::make_unique<LinuxFsEventsMonitor>();
    fsEventsMonitor_->AddObserver(this, 0);
    watchdog_ = std::make_unique<SyncManagerFsEventsWatchdog>(this, bucket_, clock_);
}

// Shutdown comes first, so the threads have ended before the observer is removed and the members
// they use are destroyed.
SyncManager::~SyncManager() {
    Shutdown();
    fsEventsMonitor_->RemoveObserver(this);
}

KelvorOnlineCheck& SyncManager::OnlineCheck() const {
    return onlineCheck_ ? *onlineCheck_ : KelvorOnlineCheck::Instance();
}

// Builds the new list and index without the lock and swaps them in together, so routing never sees
// one without the other. The old contents are freed after the guard has let go. A null config
// leaves no folders.
void SyncManager::TakeFolders(const BucketConfig* config) {
    std::vector<FolderRoute> folders;
    std::unordered_map<std::string, size_t, SyncBaseHash, std::equal_to<>> byRemote;
    if (config != nullptr) {
        for (BackupDirectoryConfig* folder : config->syncConfig.Walk()) {
            FolderRoute route{std::make_shared<const BackupDirectoryConfig>(*folder, true),
                              SyncBase(folder->directoryName.Get().GetString()),
                              SyncBase(folder->basePath.Get().GetString())};
            // The size before push_back is the new folder's position. emplace keeps an existing
            // key, so for the bases "a", "b", "a" the entry for "a" stays 0.
            byRemote.emplace(route.remoteBase.GetString(), folders.size());
            folders.push_back(std::move(route));
        }
    }
    std::lock_guard<std::mutex> guard(foldersLock_);
    folders_.swap(folders);
    folderByRemote_.swap(byRemote);
    bucketName_ = config ? config->bucketName.Get() : CStr();
}

// With "docs/x" at position 0 and "docs" at 1, the path "docs/x/f" is held by both and goes to
// position 0. The result points into folders_, so it is valid only while foldersLock_ stays held.
const SyncManager::FolderRoute* SyncManager::RouteLocked(const CStr& path) const {
    // Every base that holds path by whole components is path itself, one of
    // its parents, or the root "": the earliest folder among them wins.
    size_t best = folders_.size();
    ForEachHoldingBase(path, [&](std::string_view base) {
        const auto found = folderByRemote_.find(base);
        if (found != folderByRemote_.end() && found->second < best) best = found->second;
    });
    return best < folders_.size() ? &folders_[best] : nullptr;
}

// The flags and the folder copy are set before the thread starts, because the thread reads the
// flags. If the thread cannot start, the exception leaves before the registry and the watchdog are
// started.
void SyncManager::Startup() {
    const BucketConfig* config = bucket_->GetBucketConfig();
    // Without a config or its owner, syncing counts as enabled.
    syncEnabled_ = config == nullptr || config->owner == nullptr || config->owner->enableSync.Get();
    abortOperation_ = false;
    {
        std::lock_guard<std::mutex> guard(operationLock_);
        currentOperation_ = nullptr;
    }
    TakeFolders(config);
    if (StartAsyncThread() != 0) KD_THROW_MSG(xFailed, "Unable to start the sync thread");
    for (const CStr& path : FolderPaths()) bucket_->PostRefreshSyncFolderIcon(path.GetString());
    // The registry serves no run: a folder that cannot be walked does not
    // stop the disk from starting.
    try {
        fsEventsMonitor_->StartWatching(bucket_);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
    watchdog_->StartAsyncThread();
}

// The watchdog ends first because it can restart the folder watches that are stopped next. The
// queue is emptied last, when the sync thread no longer takes from it.
void SyncManager::Shutdown() {
    watchdog_->ShutdownAndWait();
    try {
        fsEventsMonitor_->StopWatching(bucket_);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
    ShutdownAndWait();
    Cleanup();
}

void SyncManager::Cleanup() {
    std::deque<std::unique_ptr<QueuedSyncOperation>> dropped;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // Swapped out so that the operations are destroyed without queueLock_. FolderPaths must
        // also wait until that lock is released, since it takes foldersLock_, which comes first in
        // the lock order.
        dropped.swap(queue_);
    }
    dropped.clear();
    for (const CStr& path : FolderPaths()) bucket_->PostRefreshSyncFolderIcon(path.GetString());
    abortOperation_ = false;
    std::lock_guard<std::mutex> guard(operationLock_);
    currentOperation_ = nullptr;
}

// Tells a running operation to stop before the stop request goes to the thread itself. With
// syncEnabled_ cleared, an operation the loop still takes is deleted instead of run.
void SyncManager::ShutdownAsyncThread() {
    {
        std::lock_guard<std::mutex> guard(operationLock_);
        if (currentOperation_ != nullptr) currentOperation_->abortRequested = true;
        abortOperation_ = true;
        syncEnabled_ = false;
    }
    AsyncThread::ShutdownAsyncThread();
}

bool SyncManager::SleepMs(int64_t ms) {
    return clock_->SleepMs(ms, [this] { return ShutdownRequested(); });
}

// Hands ownership of the oldest operation to the caller, or null from an empty queue. more
// describes what is left: with one entry queued it comes back false.
std::unique_ptr<QueuedSyncOperation> SyncManager::TakeFirst(bool& more) {
    std::lock_guard<std::mutex> guard(queueLock_);
    std::unique_ptr<QueuedSyncOperation> first;
    if (!queue_.empty()) {
        first = std::move(queue_.front());
        queue_.pop_front();
    }
    more = !queue_.empty();
    return first;
}

// Each pass takes at most one operation and then sleeps. An empty queue is looked at again only
// after kIdlePollMs, so a new change can wait that long. A false from SleepMs ends the thread.
void SyncManager::ExecuteAsyncThread() {
    if (!SleepMs(kFirstRunDelayMs)) return;
    for (;;) {
        bool more = false;
        std::unique_ptr<QueuedSyncOperation> operation = TakeFirst(more);
        if (operation) {
            if (syncEnabled_)
                RunOne(std::move(operation));
            else
                operation.reset();
            // Asked again because changes may have been queued during the run. A true value from
            // TakeFirst skips the lock.
            more = more || [this] {
                std::lock_guard<std::mutex> guard(queueLock_);
                return !queue_.empty();
            }();
        }
        if (!SleepMs(more ? kBusyPollMs : kIdlePollMs)) return;
    }
}

// Owns the operation until it returns. currentOperation_ is a plain pointer that other threads use
// under operationLock_, so it is set and cleared under that lock.
void SyncManager::RunOne(std::unique_ptr<QueuedSyncOperation> operation) {
    {
        std::lock_guard<std::mutex> guard(operationLock_);
        // A stop requested meanwhile keeps its flag: the run ends at once.
        if (ShutdownRequested()) return;
        currentOperation_ = operation.get();
        abortOperation_ = false;
    }
    // However the run ends, it stops being the current one before it is deleted.
    KScopeGuard ended([this] {
        std::lock_guard<std::mutex> guard(operationLock_);
        currentOperation_ = nullptr;
    });
    const CStr local = operation->Folder().directoryName.Get();
    const CStr remote = operation->Folder().basePath.Get();
    try {
        // Without a run function the operation simply ends here.
        if (run_) run_(*this, *operation);
    } catch (KDException& e) {
        // Neither handler lets an exception pass, as one that escaped would end the thread's loop
        // and with it all later syncs.
        ReportFailedRun(e, local, remote);
    } catch (...) {
        ReportFailedRun(KDExceptionFromCurrent("a sync run", __FILE__, __LINE__), local, remote);
    }
}

// An unavailable drive, which is also what CheckLeadingRootNotBlank throws, is an expected state:
// it gets one line at debug level 3 and up. Other failures print the exception from level 2.
void SyncManager::ReportFailedRun(const KDException& e, const CStr& local, const CStr& remote) {
    if (e.HasNestedException(xDriveNotFound)) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Failed to sync between \"%s\" and \"%s\" - Parent drive or volume is not available.",
                             local.GetString(), remote.GetString());
    } else if (kelvorDebugLevel.load() > 1) {
        ExternDebugPrintException(etError, e, "Failed to sync between \"%s\" and \"%s\"", local.GetString(),
                                  remote.GetString());
    }
}

// Does nothing between runs, so a cancel does not carry over to the next queued operation. The
// lock keeps the operation alive while its flag is set.
void SyncManager::CancelCurrentOperation() {
    std::lock_guard<std::mutex> guard(operationLock_);
    if (currentOperation_ == nullptr) return;
    currentOperation_->abortRequested = true;
    abortOperation_ = true;
}

// The id -1 matches whatever is running. A wrong id or an idle manager gives false and changes no
// flag.
bool SyncManager::CancelActiveOperation(int id) {
    std::lock_guard<std::mutex> guard(operationLock_);
    if ((id != activityOperationID_ && id != -1) || currentOperation_ == nullptr) return false;
    currentOperation_->abortRequested = true;
    abortOperation_ = true;
    return true;
}

bool SyncManager::IsActive() {
    std::lock_guard<std::mutex> guard(operationLock_);
    return currentOperation_ != nullptr;
}

// Adds no entry while idle. The lock is held through the reads so that the run cannot end and
// delete the operation in between.
void SyncManager::GetActiveOperation(OperationReport* report) {
    if (report == nullptr) return;
    std::lock_guard<std::mutex> guard(operationLock_);
    if (currentOperation_ == nullptr) return;
    report->AddEntry(SyncFiles, activityOperationID_, "", currentOperation_->GetMaxProgress(),
                     currentOperation_->GetElapsedTime(), currentOperation_->GetTotalProgress());
}

// Between runs it returns the flag at once without asking the network. Otherwise the lock is
// released before the first online check, so cancels can get in while this waits. False means the
// disk is online and the run may go on.
bool SyncManager::CheckOfflineOrAbort() {
    {
        std::lock_guard<std::mutex> guard(operationLock_);
        if (currentOperation_ == nullptr) return abortOperation_.load();
    }
    const auto ending = [this] { return abortOperation_.load() || ShutdownRequested(); };
    while (!ending() && !OnlineCheck().IsOnline(true)) clock_->SleepMs(kOfflineStepMs, ending);
    return ending();
}

void SyncManager::PostFileSyncEventToMonitor(const char* /*path*/, FileSystemEntity /*entity*/,
                                             FileSystemOperation /*operation*/) {}

// If stopping throws, the watches are not started again in this call.
void SyncManager::RestartFolderWatches() {
    try {
        fsEventsMonitor_->StopWatching(bucket_);
        fsEventsMonitor_->StartWatching(bucket_);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

// Returns copies in configuration order, so callers can post events for them without holding
// foldersLock_.
std::vector<CStr> SyncManager::FolderPaths() {
    std::lock_guard<std::mutex> guard(foldersLock_);
    std::vector<CStr> paths;
    for (const FolderRoute& route : folders_) paths.push_back(route.folder->directoryName.Get());
    return paths;
}

// A snapshot of what is still waiting; the running operation has already left the queue and is not
// in it.
std::vector<SyncQueueEntry> SyncManager::QueuedOperations() {
    std::lock_guard<std::mutex> guard(queueLock_);
    std::vector<SyncQueueEntry> entries;
    for (const auto& operation : queue_) {
        const SyncFileSystemEvent* event = operation->Event();
        entries.push_back({operation->Folder().directoryName.Get(), event != nullptr, event ? event->localPath : CStr(),
                           event ? event->remotePath : CStr(), operation->fullResync});
    }
    return entries;
}
