/*
 * Maps and unmaps the disks' network drives through the job queue of driveMapper_. The async calls
 * first store a drive context with the disk, then queue the job; MapDrive later reads that context
 * instead of config_. Code that needs the queue to be quiet, such as a settings change or a
 * shutdown, queues the unmap, then drains and pauses the queue with DrainPause. A drain can time
 * out, and a disk whose job still runs is then kept in lingering_ until ReapLingering shuts it
 * down. Methods holding lock_ call others that take it again, so the lock must stay re-entrant.
 */
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "manager/KelvorDiskManager.h"
#include "service/KelvorDiskManagerEvents.h"

namespace {

// Ends the pause a drain leaves behind, whatever happens after it.
class DrainPause {
public:
    // The drain happens during construction, and the queue counts as paused whether or not it
    // finished in time. Drained tells which, while the destructor unpauses in both cases.
    explicit DrainPause(AsyncDriveMapper& mapper) : mapper_(mapper), drained_(mapper.PauseAndDrain()) {}
    ~DrainPause() { mapper_.UnpauseQueue(); }
    DrainPause(const DrainPause&) = delete;
    DrainPause& operator=(const DrainPause&) = delete;
    bool Drained() const { return drained_; }

private:
    AsyncDriveMapper& mapper_;
    const bool drained_;
};

}  // namespace

BucketManager::DriveContext KelvorDiskManager::DriveContextFor(const BucketManager& bucket) const {
    BucketManager::DriveContext context;
    // Without a configuration the folder, port and proxy flag keep the defaults of DriveContext.
    if (config_) {
        context.cacheFolder = config_->cacheDirectory.Get();
        context.listenPort = int(config_->listenPort.value);
        context.proxyOn = config_->proxyServer.enabled.Get();
    }
    const BucketConfig* bucketConfig = bucket.GetBucketConfig();
    context.localhostDriveMapping = bucketConfig != nullptr && bucketConfig->localhostDriveMapping.Get();
    return context;
}

void KelvorDiskManager::MapDriveAsync(BucketManager* bucket) {
    KAutoMutex guard(&lock_);
    // The context has to be stored before the job is queued, or the job could start with the
    // values of an earlier mapping.
    bucket->SetDriveContext(DriveContextFor(*bucket));
    driveMapper_->Map(bucket);
}

void KelvorDiskManager::UnmapDriveAsync(BucketManager* bucket) {
    KAutoMutex guard(&lock_);
    bucket->SetDriveContext(DriveContextFor(*bucket));
    driveMapper_->Unmap(bucket);
}

void KelvorDiskManager::MapDrives() {
    KAutoMutex guard(&lock_);
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("MapDrives()");
    for (BucketManager* bucket : bucketManagers_.Walk()) {
        // Caught for each disk, so one that cannot be queued does not keep the rest from being
        // mapped.
        try {
            MapDriveAsync(bucket);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
}

void KelvorDiskManager::StartDrives() {
    KAutoMutex guard(&lock_);
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("StartDrives()");
    // The server comes up before the drives, whose context carries its listen port; ShutdownDrives
    // goes the opposite way.
    StartServer();
    MapDrives();
}

void KelvorDiskManager::ShutdownDrives() {
    KAutoMutex guard(&lock_);
    for (BucketManager* bucket : bucketManagers_.Walk()) UnmapDriveAsync(bucket);
    {
        // The pause ends with this block. A drain that times out is only printed, and the server
        // is shut down anyway.
        const DrainPause drain(*driveMapper_);
        if (!drain.Drained() && kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Timed out waiting for network drives to unmap");
    }
    ShutdownServer();
}

void KelvorDiskManager::RemapDrive(int bucketID) {
    KAutoMutex guard(&lock_);
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) return;
    // Both jobs are only queued, unmap before map; this method does not wait for either.
    UnmapDriveAsync(bucket);
    MapDriveAsync(bucket);
}

void KelvorDiskManager::UpdateNetworkDrives() {
    KAutoMutex guard(&lock_);
    if (events_ == nullptr) return;
    for (BucketManager* bucket : bucketManagers_.Walk()) {
        if (!bucket->IsDriveEnabled()) continue;
        // Announces enabled drives again with fresh settings, without mapping anything. The
        // context is built for this call and not stored with the disk.
        const BucketManager::DriveContext context = DriveContextFor(*bucket);
        const CStr mountPath = bucket->GetBucketConfig()->networkDrive.Get(PlatformVersionLinux);
        events_->OnMapDrive(bucket->GetDriveSkipPrefix().GetString(), context.listenPort, mountPath.GetString(),
                            context.localhostDriveMapping || bucket->GetLocalhostDriveMapping());
    }
}

bool KelvorDiskManager::DriveSettingsChanged(const BucketConfig& newConfig) {
    if (newConfig.networkDrive.Modified() || newConfig.linuxAllowOthers.Modified() ||
        newConfig.asyncOperations.Modified() || newConfig.localhostDriveMapping.Modified())
        return true;
    // The file system driver switches are global, so they are looked up through the owner. A disk
    // configuration without one is judged by its own four settings alone.
    const GlobalConfig* global = newConfig.owner;
    return global != nullptr &&
           (global->useFileSystemDriver.Modified() || global->useFileSystemNetworkRedirector.Modified());
}

void KelvorDiskManager::ReconfigureBucket(BucketManager* bucket, BucketConfig* newConfig) {
    if (bucket == nullptr || newConfig == nullptr) KD_THROW_MSG(xAssertFailed, "bucket != NULL && newConfig != NULL");
    KAutoMutex guard(&lock_);
    // Settings that do not touch the drive are applied in place, so the drive stays mapped.
    if (!DriveSettingsChanged(*newConfig)) {
        bucket->Reconfigure(newConfig);
        return;
    }
    UnmapDriveAsync(bucket);
    {
        // No job runs while the disk changes its settings.
        const DrainPause drain(*driveMapper_);
        if (!drain.Drained() && kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Timed out while waiting to remap a network drive");
        bucket->Reconfigure(newConfig);
    }
    // Queued after the pause has ended. The context is built anew here, after Reconfigure, so the
    // map job does not run with the one stored for the unmap.
    MapDriveAsync(bucket);
}

void KelvorDiskManager::RegisterSkipPrefix(BucketManager* /*bucket*/) {}

void KelvorDiskManager::MapDrive(BucketManager* bucket) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("MapDrive(%p)", static_cast<void*>(bucket));
    if (!bucket->DriveMappingAllowed()) {
        if (bucket->IsDriveEnabled() && kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Drive mapping failed: Drive mapping not allowed for online disk \"%s\"",
                             bucket->GetDisplayName().GetString());
        return;
    }
    RegisterSkipPrefix(bucket);
    if (!bucket->IsDriveEnabled()) {
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("MapDrive(%p): network drive is disabled", static_cast<void*>(bucket));
        return;
    }
    const BucketManager::DriveContext context = bucket->GetDriveContext();
    // With a proxy on, localhost mapping is forced on the disk. The event below then reports true
    // even if the disk's own setting is false, because either flag is enough.
    if (context.proxyOn) bucket->SetLocalhostDriveMapping(true);
    bucket->MapDrive();
    if (events_ != nullptr) {
        const CStr mountPath = bucket->GetBucketConfig()->networkDrive.Get(PlatformVersionLinux);
        events_->OnMapDrive(bucket->GetDriveSkipPrefix().GetString(), context.listenPort, mountPath.GetString(),
                            context.localhostDriveMapping || bucket->GetLocalhostDriveMapping());
    }
    if (kelvorDebugLevel.load() > 4)
        ExternDebugPrint("MapDrive(%p): completed attempt to map drive", static_cast<void*>(bucket));
}

void KelvorDiskManager::UnmapDrive(BucketManager* bucket) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("UnmapDrive(%p)", static_cast<void*>(bucket));
    bucket->UnmapDrive();
    if (events_ != nullptr) {
        const BucketConfig* config = bucket->GetBucketConfig();
        // The disk may have no configuration by now; the event is still sent, with an empty path.
        const CStr mountPath = config != nullptr ? config->networkDrive.Get(PlatformVersionLinux) : CStr();
        events_->OnUnmapDrive(mountPath.GetString());
    }
}

// True means the caller still owns the disk and can shut it down. False means the disk was moved
// to lingering_ and the caller's pointer is now empty.
bool KelvorDiskManager::UnmapForShutdown(std::unique_ptr<BucketManager>& bucket) {
    KAutoMutex guard(&lock_);
    driveMapper_->Unmap(bucket.get());
    const DrainPause drain(*driveMapper_);
    if (drain.Drained()) return true;
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Timed out while waiting to remap a network drive");
    if (!driveMapper_->ForgetBucket(bucket.get())) return true;
    // The running job still uses the disk: it is shut down once the job returned.
    lingering_.push_back(std::move(bucket));
    return false;
}

void KelvorDiskManager::ReapLingering(bool all) {
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        // Unless all is set, a disk with a running drive job is left for a later call. With all
        // set, it is shut down regardless.
        if (!all && driveMapper_->RunsFor(it->get())) {
            ++it;
            continue;
        }
        try {
            (*it)->Shutdown();
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
        // The disk is dropped even if its shutdown threw, so it is not tried again. The iterator
        // continues from what erase returns, since the old one is no longer valid.
        it = lingering_.erase(it);
    }
}
