// The vault manager's read-only views for the front end: the list of runs,
// folder listings and folder sizes as of a run. They run on the bucket
// manager's thread and never open or close the working database.

#include <unordered_set>
#include <vector>

#include "blockbackup/BlockBackupManager.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"

namespace {

void RequireOpen(const BackupDB& db) {
    if (!db.IsOpen()) KD_THROW_MSG(xAssertFailed, "backupDB.IsOpen()");
}

}  // namespace

bool BlockBackupManager::DatabaseWorkPending() {
    const auto isDatabaseWork = [](const BackupOperation& operation) {
        const OperationType type = operation.GetType();
        return type == OperationType::DownloadBackupDB || type == OperationType::VerifyDB;
    };
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (activeOperation_ && isDatabaseWork(*activeOperation_)) return true;
    }
    std::lock_guard<std::mutex> guard(queueLock_);
    for (const auto& operation : queue_)
        if (isDatabaseWork(*operation)) return true;
    return false;
}

std::unique_ptr<BackupInfoList> BlockBackupManager::GetBackupList() {
    {
        KAutoMutex lock(&db_);
        if (db_.IsOpen()) return db_.GetBackupList();
    }
    // Closed: an upload, a download or a failed opening holds it. The worker
    // reopens it; the listing of stored versions runs without the lock.
    if (!DatabaseWorkPending()) OpenNewestLocalBackupDB();
    KD_THROW_MSG(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
}

std::unique_ptr<DirectoryList> BlockBackupManager::GetBackupDirectoryListing(int backupID, const char* path,
                                                                             bool includeDirectories,
                                                                             bool includeFiles) {
    UpdateLastActivityTime();
    auto list = std::make_unique<DirectoryList>();
    KAutoMutex lock(&db_);
    RequireOpen(db_);
    const int64_t directoryID = db_.GetDirectoryID(path ? path : "", false);
    if (directoryID == -1) return list;
    if (includeDirectories) db_.GetBackupDirectories(directoryID, list.get());
    if (includeFiles) db_.GetBackupDirectoryFiles(directoryID, backupID, true, list.get());
    list->Sort();
    return list;
}

int BlockBackupManager::GetBackupDirectorySize(int backupID, const char* path, bool recursive, int& fileCount,
                                               int64_t& totalSize) {
    UpdateLastActivityTime();
    fileCount = 0;
    totalSize = 0;
    KAutoMutex lock(&db_);
    RequireOpen(db_);
    const int64_t directoryID = db_.GetDirectoryID(path ? path : "", false);
    if (directoryID == -1) return -1;
    GetBackupDirectorySize(backupID, directoryID, recursive, fileCount, totalSize);
    return 0;
}

// Depth first with a stack of its own, so a deep tree cannot exhaust the
// thread's stack; a folder met twice (a damaged parent link) counts once.
void BlockBackupManager::GetBackupDirectorySize(int backupID, int64_t directoryID, bool recursive, int& fileCount,
                                                int64_t& totalSize) {
    KAutoMutex lock(&db_);
    RequireOpen(db_);
    std::vector<int64_t> pending{directoryID};
    std::unordered_set<int64_t> seen{directoryID};
    while (!pending.empty()) {
        const int64_t current = pending.back();
        pending.pop_back();
        int count = 0;
        int64_t size = 0;
        db_.GetBackupDirectorySize(current, backupID, count, size);
        fileCount += count;
        totalSize += size;
        if (!recursive) break;
        const std::unique_ptr<DirectoryIdArray> children = db_.SubDirsForParentID(current);
        // Reversed onto the stack: the database's first child is counted first.
        for (int i = children ? children->Count() - 1 : -1; i >= 0; --i) {
            const int64_t child = children->GetAt(i);
            if (seen.insert(child).second) pending.push_back(child);
        }
    }
}
