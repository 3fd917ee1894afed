// The frame of a sync run: both ends checked (and made where that is safe),
// the scope of a change narrowed to what exists on both sides, the folder's
// owner recorded.
#include <sys/stat.h>

#include "backup/QueuedSyncOperation.h"
#include "backup/RestoreFileList.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "backup/SyncPaths.h"
#include "backup/SyncSearchData.h"
#include "configuration/BackupDirectoryConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortUsers.h"

SyncJob::SyncJob(QueuedSyncOperation& operation, SyncManager& manager, KelvorDiskAPI& disk, const GlobalConfig* config,
                 std::shared_ptr<KDClock> clock, int retryCount)
    : operation_(&operation),
      manager_(&manager),
      disk_(&disk),
      clock_(clock ? std::move(clock) : KDClock::System()),
      retryCount_(retryCount),
      ownedDb_(std::make_unique<SyncDB>()),
      direction_(operation.Folder().syncDirection.Get()),
      config_(config),
      db_(*ownedDb_),
      localBase_(SyncBase(operation.Folder().directoryName.Get().GetString())),
      remoteBase_(SyncBase(operation.Folder().basePath.Get().GetString())),
      localScope_(localBase_),
      remoteScope_(remoteBase_),
      folder_(std::make_unique<BackupDirectoryConfig>(operation.Folder(), true)) {}

SyncJob::~SyncJob() = default;

bool SyncJob::RemoteExists(const CStr& path) { return disk_->PathExists(path.GetString()); }

bool SyncJob::LocalDirectoryExists(const CStr& path) const {
    struct stat status {};
    return FileSystemCalls::Current().Stat(path.GetString(), &status) == 0 && S_ISDIR(status.st_mode);
}

void SyncJob::SanityCheckBasePaths() {
    const CStr& local = localBase_;
    const CStr& remote = remoteBase_;
    if (!RemoteExists(remote)) {
        // The online disk leads: a missing folder there is lost, not emptied.
        if (direction_ == dsOnlineToLocal)
            KD_THROW(xDriveNotFound, "Sync folder \"%s\" is not available", remote.GetString());
        SimpleBackupSyncUtilities::CreateDirectoryRecursive(disk_, local.GetString(), remote.GetString(), 0);
        SyncManager::DeleteSyncDatabaseFromFolder(local.GetString());
    }
    if (!LocalDirectoryExists(local)) {
        // The local folder leads: its absence says nothing about its files.
        if (direction_ == dsLocalToOnline || !IsParentVolumeMounted(local))
            KD_THROW(xDriveNotFound, "Sync folder \"%s\" is not available", local.GetString());
        if (!ForceCreateDirectory(local.GetString()))
            KD_THROW(xCreateDirectoryFailed, "Could not create sync folder \"%s\"", local.GetString());
    }
    const SyncFileSystemEvent* event = operation_->Event();
    if (event == nullptr) return;
    if (event->entity != fseFolder) KD_THROW_MSG(xAssertFailed, "activeOperation->fileSystemEvent->fse == fseFolder");
    CStr localScope = SyncBase(event->localPath.GetString());
    CStr remoteScope = SyncBase(event->remotePath.GetString());
    // A scope outside the folder is no scope of this run: the whole folder is.
    if (!SyncPathInside(local.GetString(), localScope.GetString()) ||
        !SyncPathInside(remote.GetString(), remoteScope.GetString())) {
        return;
    }
    while ((!RemoteExists(remoteScope) || !LocalDirectoryExists(localScope)) &&
           remoteScope.GetLength() > remote.GetLength() && localScope.GetLength() > local.GetLength()) {
        remoteScope = GetBucketParentDirectory(remoteScope.GetString(), false);
        localScope = GetLocalParentDirectory(localScope.GetString(), false);
    }
    // One side at its folder: the pair no longer names one directory.
    if (remoteScope.GetLength() <= remote.GetLength() || localScope.GetLength() <= local.GetLength()) return;
    localScope_ = localScope;
    remoteScope_ = remoteScope;
}

void SyncJob::InitializeUserCredentials() { GetFolderUserIdAndGroup(localBase_, folderUid_, folderGid_); }
