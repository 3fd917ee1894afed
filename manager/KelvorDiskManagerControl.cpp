// KelvorDiskManager: reports, cancels, cache expiry, backup runs, consistency
// checks, the logs and the online questions of the front end.
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "manager/KelvorDiskManager.h"
#include "manager/LastBackupRun.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// The check of the operations that need a configuration; the caller holds the lock.
void RequireConfig(const GlobalConfig* config) {
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "globalConfig");
}

}  // namespace

// Disk number 0 stands for the manager's own tasks, which are reported from managerTasks_ and not
// from a disk. Without a configuration, or for a disk that is not running, the report is empty and
// nothing is thrown.
std::unique_ptr<OperationReport> KelvorDiskManager::GetActiveOperationReport(int bucketID) {
    KAutoMutex guard(&lock_);
    if (!config_) return std::make_unique<OperationReport>();
    if (bucketID == 0) {
        auto report = std::make_unique<OperationReport>();
        managerTasks_.GetActiveOperationReport(report.get());
        return report;
    }
    BucketManager* bucket = GetBucketByID(bucketID);
    return bucket ? bucket->GetActiveOperationReport() : std::make_unique<OperationReport>();
}

std::unique_ptr<OperationReport> KelvorDiskManager::GetPendingOperationReport(int bucketID) {
    KAutoMutex guard(&lock_);
    // There is no special case for 0 here: it is looked up like any other number. A missing
    // configuration skips the lookup and gives an empty report.
    BucketManager* bucket = config_ ? GetBucketByID(bucketID) : nullptr;
    return bucket ? bucket->GetPendingOperationReport() : std::make_unique<OperationReport>();
}

void KelvorDiskManager::CancelActiveOperation(int bucketID, int operationID) {
    KAutoMutex guard(&lock_);
    RequireConfig(config_.get());
    // With disk number 0 the operation belongs to the manager, so the call ends here whether or
    // not a task was cancelled. For a real disk the operation number is passed on unchecked.
    if (bucketID == 0) {
        // 0 is every idle task's id.
        if (operationID > 0) managerTasks_.CancelActiveOperation(operationID);
        return;
    }
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->CancelActiveOperation(operationID);
}

void KelvorDiskManager::CancelQueuedOperations(int bucketID) {
    KAutoMutex guard(&lock_);
    RequireConfig(config_.get());
    // A disk that is not running is silently skipped, as in the other forwarded commands below;
    // only a missing configuration throws.
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->CancelQueuedOperations();
}

void KelvorDiskManager::ExpireClearCache(int bucketID, CacheType cacheType, bool clear) {
    KAutoMutex guard(&lock_);
    RequireConfig(config_.get());
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->ExpireClearCache(cacheType, clear);
}

void KelvorDiskManager::RunBackup(int bucketID, int backupJobID) {
    KAutoMutex guard(&lock_);
    RequireConfig(config_.get());
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->RunBackup(backupJobID);
}

void KelvorDiskManager::CancelBackupRestore(int bucketID, int backupJobID) {
    KAutoMutex guard(&lock_);
    RequireConfig(config_.get());
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->CancelBackupRestore(backupJobID);
}

void KelvorDiskManager::RunConsistencyCheck(int bucketID) {
    KAutoMutex guard(&lock_);
    RequireConfig(config_.get());
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->RunConsistencyCheck();
}

void KelvorDiskManager::FlushLogs() {
    KAutoMutex guard(&lock_);
    logger_.FlushLogs();
}

// The time travels as the method's 32-bit int: it wraps in 2038.
std::unique_ptr<_BackupLog> KelvorDiskManager::GetLastBackupLogEntry(int* lastModifiedTime) {
    KAutoMutex guard(&lock_);
    // Flushing comes first so that entries still held by the logger count in both the modification
    // time and the log loaded below.
    logger_.FlushLogs();
    const int modified = static_cast<int>(logger_.GetLastModifiedTime());
    if (lastModifiedTime != nullptr) {
        // The caller passes back the time it got last. If it held 1000 and the log still says
        // 1000, the answer is null and the log is not loaded; at 1005 the new time is stored and
        // the log is read. A null pointer skips the comparison.
        if (*lastModifiedTime == modified) return nullptr;
        *lastModifiedTime = modified;
    }
    std::unique_ptr<BackupLogList> runs = logger_.LoadBackupLog();
    if (!runs) return nullptr;
    return TakeLastBackupRun(*runs);
}

// A check supplied in bucketParts_ takes precedence over the shared instance.
KelvorOnlineCheck& KelvorDiskManager::OnlineCheck() const {
    return bucketParts_.onlineCheck ? *bucketParts_.onlineCheck : KelvorOnlineCheck::Instance();
}

void KelvorDiskManager::RememberOnlineFailure(const KDException* failure) {
    // The copy is made before the lock is taken, so the lock covers only the pointer's
    // replacement. A null failure clears what was remembered.
    std::unique_ptr<KDException> copy = failure ? failure->Copy() : nullptr;
    std::lock_guard<std::mutex> guard(onlineFailureLock_);
    lastOnlineFailure_ = std::move(copy);
}

// Tests the given configuration, not the manager's own. It does not take lock_, so a slow network
// answer does not hold up the requests that need that lock.
bool KelvorDiskManager::RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* exception) {
    std::unique_ptr<KDException> failure;
    const bool online = KelvorOnlineCheck::IsOnlineStatic(configuration ? configuration : "", &failure);
    // Has to run before failure is moved to the caller, since it copies from it. Success stores
    // null and so forgets an earlier failure.
    RememberOnlineFailure(online ? nullptr : failure.get());
    if (exception) *exception = std::move(failure);
    return online;
}

bool KelvorDiskManager::IsOnline(bool useCache, std::unique_ptr<KDException>* exception) {
    std::unique_ptr<KDException> failure;
    const bool online = OnlineCheck().IsOnline(useCache, &failure);
    RememberOnlineFailure(online ? nullptr : failure.get());
    if (exception) *exception = std::move(failure);
    return online;
}

std::unique_ptr<KDException> KelvorDiskManager::CopyLastOnlineException() {
    // The online check's own exception wins; the failure remembered by the last check is only the
    // fallback. Either way the caller gets a copy it owns.
    if (std::unique_ptr<KDException> thread = OnlineCheck().CopyLastException()) return thread;
    std::lock_guard<std::mutex> guard(onlineFailureLock_);
    return lastOnlineFailure_ ? lastOnlineFailure_->Copy() : nullptr;
}
