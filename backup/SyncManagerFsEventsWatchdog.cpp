/*
 * Lets the sync manager catch up when a sync folder returns, for instance after its volume was
 * mounted again. The thread's loop calls CheckFolders after each wait. The flags in unavailable_
 * carry what one walk saw into the next, so the manager is called on the change back to available
 * and not on every walk.
 */
#include "backup/SyncManagerFsEventsWatchdog.h"

#include "backup/SyncManager.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDirs.h"

SyncManagerFsEventsWatchdog::SyncManagerFsEventsWatchdog(SyncManager* manager, IBucketManager* bucket,
                                                         std::shared_ptr<KDClock> clock)
    : AsyncThread("SyncManagerFsEventsWatchdog"), manager_(manager), bucket_(bucket), clock_(std::move(clock)) {
    if (manager_ == nullptr) KD_THROW_MSG(xAssertFailed, "syncManager != NULL");
    if (bucket_ == nullptr) KD_THROW_MSG(xAssertFailed, "bucketManager != NULL");
}

// Done here because the override and the members are gone once the base class's destructor runs.
SyncManagerFsEventsWatchdog::~SyncManagerFsEventsWatchdog() { ShutdownAndWait(); }

void SyncManagerFsEventsWatchdog::ExecuteAsyncThread() {
    unavailable_.clear();
    while (clock_->SleepMs(kCheckIntervalMs, [this] { return ShutdownRequested(); })) {
        try {
            CheckFolders();
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
}

void SyncManagerFsEventsWatchdog::CheckFolders() {
    const std::vector<CStr> folders = manager_->FolderPaths();
    // Only grows; a new position starts false, so a folder available at its first look triggers
    // nothing.
    if (unavailable_.size() < folders.size()) unavailable_.resize(folders.size(), false);
    for (size_t i = 0; i < folders.size(); ++i) {
        const char* path = folders[i].GetString();
        const bool available = IsParentVolumeMounted(folders[i]) && DirectoryExistsUTF8(path);
        if (!available) {
            unavailable_[i] = true;
            continue;
        }
        if (!unavailable_[i]) continue;
        unavailable_[i] = false;
        manager_->RestartFolderWatches();
        manager_->SyncAllFolders(false);
    }
}
