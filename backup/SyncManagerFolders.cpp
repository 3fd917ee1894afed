// SyncManager: folders added and removed by a reconfiguration, and the
// sync databases of folders that are no longer synced.
#include <sys/stat.h>

#include <cerrno>

#include "backup/IBucketManager.h"
#include "backup/SyncDB.h"
#include "backup/SyncManager.h"
#include "backup/SyncPaths.h"
#include "backup/SyncUtil.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

bool HasFolder(const BucketConfig& config, const CStr& directoryName) {
    for (BackupDirectoryConfig* folder : config.syncConfig.Walk())
        if (folder->directoryName.Get() == directoryName) return true;
    return false;
}

CStr DatabasePath(const char* folder) { return SyncBase(folder) + "/" + SyncNames::Database; }

void PrintError(const KDException& e) {
    if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
}

// The remote folder of a new sync folder, when the disk lacks it. A failure
// is printed: the folder's first run reports what is missing.
void CreateRemoteFolder(KelvorDiskBase& disk, const BackupDirectoryConfig& folder) {
    const CStr remote = SyncBase(folder.basePath.Get().GetString());
    if (remote.IsEmpty()) return;
    try {
        if (!disk.PathExists(remote.GetString())) disk.CreateDirectoryRecursive(remote.GetString(), 0);
    } catch (KDException& e) {
        PrintError(e);
    }
}

}  // namespace

void SyncManager::Reconfigure(const BucketConfig* previous, const BucketConfig* current) {
    if (previous == nullptr || previous->owner == nullptr) KD_THROW_MSG(xAssertFailed, "oldConfig->globalConfig");
    if (current == nullptr) KD_THROW_MSG(xAssertFailed, "newConfig != NULL");
    syncEnabled_ = previous->owner->enableSync.Get();
    std::vector<CStr> removed;
    for (BackupDirectoryConfig* folder : previous->syncConfig.Walk())
        if (!HasFolder(*current, folder->directoryName.Get())) removed.push_back(folder->directoryName.Get());
    for (const CStr& path : removed) {
        DeleteSyncDatabaseFromFolder(path.GetString());
        PostFileSyncEventToMonitor(path.GetString(), fseFolder, fsoDeleted);
    }
    std::vector<bool> added;
    for (BackupDirectoryConfig* folder : current->syncConfig.Walk()) {
        const bool isNew = !HasFolder(*previous, folder->directoryName.Get());
        added.push_back(isNew);
        if (!isNew) continue;
        CreateRemoteFolder(*disk_, *folder);
        bucket_->PostRefreshSyncFolderIcon(folder->directoryName.Get().GetString());
    }
    // Once the new folders are in place no change reaches a removed folder,
    // so dropping its operations afterwards leaves none behind.
    TakeFolders(current);
    std::lock_guard<std::mutex> guard(foldersLock_);
    {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        std::erase_if(queue_, [&](const std::unique_ptr<QueuedSyncOperation>& operation) {
            for (const CStr& path : removed)
                if (operation->Folder().directoryName.Get() == path) return true;
            return false;
        });
    }
    for (size_t i = 0; i < folders_.size() && i < added.size(); ++i) QueueFolderSync(folders_[i].folder, added[i]);
    if (kelvorDebugLevel.load() > 2)
        ExternDebugPrint("Reconfigured sync folders on bucket %s", current->bucketName.Get().GetString());
}

void SyncManager::DeleteSyncDatabases(const BucketConfig* config) {
    if (config == nullptr) return;
    for (BackupDirectoryConfig* folder : config->syncConfig.Walk())
        DeleteSyncDatabaseFromFolder(folder->directoryName.Get().GetString());
}

void SyncManager::DeleteSyncDbJournals(const char* folder) {
    const CStr database = DatabasePath(folder);
    for (const char* postfix : SyncDB::MetaPostfixes)
        FileSystemCalls::Current().Unlink((database + postfix).GetString());
}

void SyncManager::DeleteSyncDatabaseFromFolder(const char* folder) {
    try {
        DeleteSyncDbJournals(folder);
        const CStr database = DatabasePath(folder);
        struct stat status {};
        // Only a database known to be absent needs nothing; one that cannot
        // be looked at is removed or emptied all the same.
        if (FileSystemCalls::Current().Lstat(database.GetString(), &status) != 0 && errno == ENOENT) return;
        if (FileSystemCalls::Current().Unlink(database.GetString()) == 0) return;
        // The file stays: emptied and marked, the next run that opens it starts afresh.
        SyncDB db;
        try {
            db.Open(database.GetString());
        } catch (KDException& e) {
            KDException wrapped = CreateKDException(xDatabaseCantOpen, "Unable to open sync database: %s",
                                                    "xDatabaseCantOpen", __FILE__, __LINE__, "", database.GetString());
            wrapped.inner = e.Copy();
            throw wrapped;
        }
        db.DeleteAll();
        db.AddOrUpdateMeta("DELETE_ASAP", "1");
        db.Close();
    } catch (KDException& e) {
        PrintError(e);
    }
}
