/*
 * Mounts the active disk at the configured Linux path through a mount layer and takes it down
 * again. The atomic mount handle carries the state: it is set only after a mount succeeded and
 * cleared only after an unmount succeeded, so non-null means there is still something to unmount.
 * Settings for the mapping are handed over as a copied context under a lock of their own, which
 * has to be set before the mount reads its cache folder.
 */
#include "configuration/BucketConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KSysLog.h"
#include "manager/BucketManager.h"

bool BucketManager::IsDriveEnabled() const {
    return config_ != nullptr && config_->networkDrive.IsEnabled(PlatformVersionLinux);
}

// Missing settings throw here, while IsDriveEnabled answers false for them.
bool BucketManager::DriveMappingAllowed() const {
    if (config_ == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    return config_->DriveMappingAllowed();
}

void BucketManager::SetDriveContext(DriveContext context) {
    std::lock_guard<std::mutex> guard(driveLock_);
    driveContext_ = std::move(context);
}

// Returns a copy, so the caller can go on reading it after the lock is released.
BucketManager::DriveContext BucketManager::GetDriveContext() const {
    std::lock_guard<std::mutex> guard(driveLock_);
    return driveContext_;
}

DriveMountLayer& BucketManager::MountLayer() const {
    return parts_.mountLayer ? *parts_.mountLayer : *DriveMountLayer::Fuse();
}

bool BucketManager::MapDrive() {
    if (!IsDriveEnabled()) return false;
    const CStr mountPath = config_->networkDrive.Get(PlatformVersionLinux);
    try {
        const CStr cacheFolder = GetDriveContext().cacheFolder;
        // Mount fills a local handle, so a mount that throws leaves mountHandle_ as it was.
        void* handle = nullptr;
        MountLayer().Mount(mountPath.GetString(), cacheFolder.GetString(), activeDisk_, &handle,
                           config_->linuxAllowOthers.Get());
        mountHandle_.store(handle);
        NotifySysLog(CStr::FormatStatic("Kelvor Disk Vantrel volume mounted: %s", mountPath.GetString()).GetString());
        return true;
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etWarning, e, "Failed to mount volume");
        return false;
    }
}

void BucketManager::UnmapDrive() {
    void* handle = mountHandle_.load();
    if (handle == nullptr) return;
    // The path serves only the log message, so an empty one will do without settings; the unmount
    // itself goes by the handle.
    const CStr mountPath = config_ != nullptr ? config_->networkDrive.Get(PlatformVersionLinux) : CStr();
    try {
        MountLayer().Unmount(handle);
        mountHandle_.store(nullptr);
        NotifySysLog(CStr::FormatStatic("Kelvor Disk Vantrel volume unmounted: %s", mountPath.GetString()).GetString());
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etWarning, e, "Failed to unmount volume");
    }
}

void BucketManager::TakeDownLeftoverMount() {
    if (mountHandle_.load() == nullptr) return;
    // Its unmap job never ran (a drain timed out): the mount must not outlive the disk.
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Unmounting a drive left mounted at shut-down");
    UnmapDrive();
}
