// KelvorDiskManager: what other threads hand the manager (sync events,
// update answers, notices) and the events it passes on unchanged.
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "manager/KelvorDiskManager.h"

void KelvorDiskManager::OnEvent(int /*tag*/, SyncFileSystemEvent* event) {
    // Takes ownership at once, so the event is freed even if delivery throws.
    std::unique_ptr<SyncFileSystemEvent> owned(event);
    try {
        eventRoutes_.Deliver(std::move(owned));
    } catch (KDException& e) {
        // The exception stops here and does not reach the thread that posted the event; it is
        // printed above debug level 1.
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

// Returns its own list of disk numbers and channels, built from the event routes and not from
// bucketManagers_, without taking lock_.
std::vector<FileChangesBucket> KelvorDiskManager::FileChangesBuckets() {
    std::vector<FileChangesBucket> buckets;
    for (const auto& [bucketID, route] : eventRoutes_.Routes()) buckets.push_back({bucketID, route.channel});
    return buckets;
}

bool KelvorDiskManager::PostRemoteFileChange(int bucketID, const FileChangeEvent& event) {
    // The disk is reached through its event route, and what With returns is passed on. The lambda
    // refers to the caller's event, so it must not be kept beyond this call.
    return eventRoutes_.With(bucketID, [&](BucketManager& bucket) { bucket.OnRemoteFileChange(event); });
}

bool KelvorDiskManager::CancelBucketSync(int bucketID) {
    return eventRoutes_.With(bucketID, [](BucketManager& bucket) {
        bucket.ClearNativeDriverCache();
        // A disk without a sync manager only has its driver cache cleared; the result is the same
        // as for one that has it.
        if (SyncManager* sync = bucket.GetSyncManager()) sync->CancelCurrentOperation();
    });
}

bool KelvorDiskManager::ResyncBucket(int bucketID) {
    return eventRoutes_.With(bucketID, [](BucketManager& bucket) {
        // The driver cache is emptied before the resync is requested, and also when the disk does
        // not sync.
        bucket.ClearNativeDriverCache();
        if (SyncManager* sync = bucket.GetSyncManager()) sync->Resync();
    });
}

void KelvorDiskManager::OnPinwickMessage(const CStr& /*message*/, const CStr& /*channel*/) {}

void KelvorDiskManager::OnUpdateMessage(ExceptionType type, const CStr& text) {
    // Informational messages are dropped at every debug level, others at level 2 and below.
    if (type == etInformational || kelvorDebugLevel.load() <= 2) return;
    const KDException info =
        CreateKDException(xUpdateCheckInfo, "%s", "xUpdateCheckInfo", __FILE__, __LINE__, "", text.GetString());
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands.
    ExternDebugPrintException(type, info, "%s", text.GetString());
}

void KelvorDiskManager::OnUpdateAvailable(int /*version*/, const CStr& shortVersion, const CStr& downloadLocation,
                                          const CStr& downloadedFile) {
    // The setting is copied out so that the lock is held only for the read, not while messages are
    // printed or StartUpdateInstall is called.
    bool install = false;
    {
        // A renewal may drop the configuration meanwhile: read it under the lock.
        KAutoMutex guard(&lock_);
        // Without a configuration the update is not even announced.
        if (!config_) return;
        install = config_->enableUpdateInstall.value;
    }
    if (install) {
        if (kelvorDebugLevel.load() > 2) {
            const KDException info =
                CreateKDException(xSoftwareUpdateAvailable, "Starting installation from %s", "xSoftwareUpdateAvailable",
                                  __FILE__, __LINE__, "", downloadedFile.GetString());
            ExternDebugPrintException(etInformational, info,
                                      "A new version of Kelvor Disk Vantrel is being installed: %s",
                                      shortVersion.GetString());
        }
        StartUpdateInstall(downloadedFile.GetString());
        return;
    }
    // Reached only with automatic installation switched off. This message names the download
    // location, where the one above names the file already downloaded.
    if (kelvorDebugLevel.load() > 2) {
        const KDException info =
            CreateKDException(xSoftwareUpdateAvailable, "You can download it from %s", "xSoftwareUpdateAvailable",
                              __FILE__, __LINE__, "", downloadLocation.GetString());
        ExternDebugPrintException(etInformational, info, "A new version of Kelvor Disk Vantrel is available: %s",
                                  shortVersion.GetString());
    }
}

void KelvorDiskManager::StartUpdateInstall(const char* /*file*/) {}

void KelvorDiskManager::PostRefreshSyncFolderIcon(const char* path) {
    // Passed straight to the event sink without taking lock_; with no sink set, the request is
    // dropped.
    if (events_) events_->OnRefreshSyncFolderIcon(path);
}

void KelvorDiskManager::PostMoveToTrashOrDelete(const char* path) {
    if (events_) events_->OnMoveToTrashOrDelete(path);
}
