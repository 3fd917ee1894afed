// BucketManager: browsing a backup vault, starting block backup runs and
// searches, and the vault statistics.
#include "blockbackup/BackupStats.h"
#include "configuration/BackupJobConfig.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "manager/BucketManager.h"

namespace {

// The added stack frame names this helper's own line, so the text is what tells the callers apart
// in the log. The exception ends here, and it is printed only at a debug level above 2.
void ReportOpenFailure(KDException& e, const char* text) {
    e.AddStackTrace(__FILE__, __LINE__, "");
    if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "%s", text);
}

}  // namespace

// An empty or malformed guid throws from the opening, and the exception reaches the caller instead
// of an empty list.
std::unique_ptr<BackupInfoList> BucketManager::GetBackupList(const char* guid) {
    return OpenBlockBackupManagerByGUID(guid, true)->GetBackupList();
}

std::unique_ptr<DirectoryList> BucketManager::GetBackupDirectoryListing(const char* guid, int backupID,
                                                                        const char* path, bool includeDirectories,
                                                                        bool includeFiles) {
    return OpenBlockBackupManagerByGUID(guid, true)
        ->GetBackupDirectoryListing(backupID, path, includeDirectories, includeFiles);
}

int BucketManager::GetBackupDirectorySize(const char* guid, int backupID, const char* path, bool recursive,
                                          int& fileCount, int64_t& totalSize) {
    return OpenBlockBackupManagerByGUID(guid, true)
        ->GetBackupDirectorySize(backupID, path, recursive, fileCount, totalSize);
}

int BucketManager::StartBlockBackup(const char* guid, std::unique_ptr<BackupJobConfig> job) {
    // The try covers the queueing too, so a failure there is logged under the same text and also
    // answered with 0.
    try {
        return OpenBlockBackupManagerByGUID(guid, true)->QueueBackupOperation(std::move(job));
    } catch (KDException& e) {
        ReportOpenFailure(e, "Failed to open backup vault for backup");
        return 0;
    }
}

int BucketManager::StartBlockBackupSearch(const char* guid, std::unique_ptr<BackupJobConfig> job,
                                          BackupJobEvents* events, int notifyParam) {
    try {
        // When the opening throws, events has not been handed on, so the caller must take the 0 as
        // the sign that no search was queued.
        return OpenBlockBackupManagerByGUID(guid, true)
            ->QueueBackupSearchOperation(std::move(job), events, notifyParam);
    } catch (KDException& e) {
        ReportOpenFailure(e, "Failed to open backup vault for backup search");
        return 0;
    }
}

bool BucketManager::AsyncQueryBackupStats(const char* guid, bool start, BackupStats& stats) {
    // This only looks the manager up and opens nothing. Without one the || stops before the call:
    // the answer is true and stats keeps the caller's values.
    BlockBackupManager* vault = GetBlockBackupManagerByGUID(guid);
    return vault == nullptr || vault->AsyncQueryBackupStats(start, stats);
}
