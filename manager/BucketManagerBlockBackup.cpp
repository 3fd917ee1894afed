// BucketManager: block backup runs and searches queued on a vault.
#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "manager/BucketManager.h"

namespace {

void ReportOpenFailure(KDException& e, const char* text) {
    e.AddStackTrace(__FILE__, __LINE__, "");
    if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "%s", text);
}

}  // namespace

int BucketManager::StartBlockBackup(const char* guid, std::unique_ptr<BackupJobConfig> job) {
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
        return OpenBlockBackupManagerByGUID(guid, true)
            ->QueueBackupSearchOperation(std::move(job), events, notifyParam);
    } catch (KDException& e) {
        ReportOpenFailure(e, "Failed to open backup vault for backup search");
        return 0;
    }
}
