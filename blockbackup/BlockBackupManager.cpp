// The vault manager's queue, worker thread, task slots and statistics query.

#include "blockbackup/BlockBackupManager.h"

#include "backup/RestoreFileList.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "network/KelvorOnlineCheck.h"

namespace {

constexpr int64_t kSecondsPerWeek = 604800;
constexpr int64_t kKeptForEver = 1999999999;

}  // namespace

// Members are built in the order the class declares them, so clock_ must stay declared before db_,
// and db_ before chunks_. The later ones take clock_ because the parameter may already have been
// moved from.
BlockBackupManager::BlockBackupManager(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : clock_(clock ? std::move(clock) : KDClock::System()),
      onlineCheck_(onlineCheck),
      db_(clock_),
      chunks_(db_, clock_, onlineCheck) {
    // Idle time counts from construction, not from a zero time stamp.
    UpdateLastActivityTime();
}

BlockBackupManager::~BlockBackupManager() {
    try {
        // An exception leaving a destructor would end the program, so a failed shutdown is only
        // logged.
        BlockBackupManager::Shutdown();
    } catch (const KDException& e) {
        ExternDebugPrintExceptionText(etError, e, "Failed to shut the backup vault down");
    }
    // The upload threads may still be in the pool after its shut-down wait:
    // the chunk manager waits for them before it goes (ChunkManager.h).
}

KelvorOnlineCheck& BlockBackupManager::Online() { return onlineCheck_ ? *onlineCheck_ : KelvorOnlineCheck::Instance(); }

// --- the queue ---------------------------------------------------------------

void BlockBackupManager::AddAsyncOperation(std::unique_ptr<BackupOperation> operation, bool front) {
    // Checking stopping_ and queueing under one lock means nothing can slip into the queue once
    // shutdown has set the flag.
    std::lock_guard<std::mutex> guard(queueLock_);
    if (stopping_) return;  // deleted unrun
    if (front)
        queue_.push_front(std::move(operation));
    else
        queue_.push_back(std::move(operation));
    StartWorkerLocked();
    queueSignal_.notify_one();
}

int BlockBackupManager::PendingOperationCount() const {
    std::lock_guard<std::mutex> guard(queueLock_);
    return static_cast<int>(queue_.size());
}

// The caller holds queueLock_. The thread is started by the first queued operation and stays
// joinable until shutdown takes it, so there is one worker and operations run one at a time.
void BlockBackupManager::StartWorkerLocked() {
    if (worker_.Joinable()) return;
    worker_ = KThread("BlockBackupManager", [this] { WorkerLoop(); });
}

int BlockBackupManager::QueueAtRear(std::unique_ptr<BackupOperation> operation) {
    // Read before the move: by the time AddAsyncOperation returns, the worker may have run and
    // deleted the operation. The ID comes back even when a stopping manager dropped it.
    const int id = operation->GetOperationID();
    AddAsyncOperation(std::move(operation), false);
    return id;
}

int BlockBackupManager::QueueBackupOperation(std::unique_ptr<BackupJobConfig> job) {
    return QueueAtRear(std::make_unique<BackupOperationRunBackup>(std::move(job), clock_));
}

int BlockBackupManager::QueueBackupSearchOperation(std::unique_ptr<BackupJobConfig> job, BackupJobEvents* events,
                                                   int notifyParam) {
    return QueueAtRear(std::make_unique<BackupOperationRunBackupSearch>(std::move(job), events, notifyParam, clock_));
}

int BlockBackupManager::QueueGarbageCollectionOperation(std::unique_ptr<BackupJobConfigList> jobs) {
    // Cleared when the pass is queued, not when it ends, so a request raised in the meantime stays
    // set for a later pass. The optimization below shares this flag, as it queues the same
    // operation class with its second argument true.
    gcNeeded_.store(false);
    return QueueAtRear(std::make_unique<BackupOperationGarbageCollection>(std::move(jobs), false, clock_));
}

int BlockBackupManager::QueueOptimizationOperation(std::unique_ptr<BackupJobConfigList> jobs) {
    gcNeeded_.store(false);
    return QueueAtRear(std::make_unique<BackupOperationGarbageCollection>(std::move(jobs), true, clock_));
}

int BlockBackupManager::QueueCleanupChunkValidationOperation(const char* guid) {
    validationNeeded_.store(false);
    return QueueAtRear(std::make_unique<BackupOperationCleanupChunkValidation>(guid, clock_));
}

int BlockBackupManager::QueueRestoreOperation(std::unique_ptr<RestoreFileList> files) {
    return QueueAtRear(std::make_unique<BackupOperationRestore>(std::move(files), clock_));
}

// --- the worker ----------------------------------------------------------------

void BlockBackupManager::WorkerLoop() {
    for (;;) {
        std::unique_ptr<BackupOperation> operation;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            queueSignal_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Stopping wins over waiting work; whatever is still queued is left for ShutdownWorker
            // to delete.
            if (stopping_) return;
            operation = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without queueLock_, so others can queue and list operations during a long run.
        RunOne(std::move(operation));
    }
}

// Every failure is caught here, so one failing operation never stops the
// vault while it still reports itself busy.
void BlockBackupManager::RunOne(std::unique_ptr<BackupOperation> operation) {
    UpdateLastActivityTime();
    {
        // Other threads reach the operation only through this pointer and under lock_. It is
        // therefore set before the work starts and cleared before the operation is deleted, so a
        // cancel or report never touches a freed object.
        std::lock_guard<std::mutex> guard(lock_);
        activeOperation_ = operation.get();
    }
    try {
        ExecuteOperation(*operation);
    } catch (const KDException& e) {
        // A cancelled operation ends with this exception somewhere in its chain, which is an
        // ordinary end and not logged as an error.
        if (!e.HasNestedException(xOperationAborted))
            ExternDebugPrintExceptionText(etError, e, "Backup vault operation failed");
    } catch (const std::exception& e) {
        ExternDebugPrint("Backup vault operation failed: %s", e.what());
    } catch (...) {
        // Nothing may stop the worker while the vault still reports itself busy.
        ExternDebugPrintCurrentException(etError, "a backup vault operation", "Backup vault operation failed");
    }
    // Before the operation stops counting as active (not after it is
    // deleted), so an idle time is never measured from its start.
    UpdateLastActivityTime();
    {
        std::lock_guard<std::mutex> guard(lock_);
        activeOperation_ = nullptr;
    }
    operation.reset();
}

// Dispatches in two steps. The first switch runs the handler when the object also has the class
// its type promises; a mismatch breaks out to the second switch, which throws for the types listed
// there. Types unknown to both end quietly.
void BlockBackupManager::ExecuteOperation(BackupOperation& operation) {
    switch (operation.GetType()) {
        case OperationType::DownloadBackupDB:
            // The cast is unchecked here and for VerifyDB, so these two type values must be
            // reported only by these classes.
            ExecuteDownloadAndOpenDatabase(static_cast<BackupOperationDownloadBackupDB&>(operation));
            return;
        case OperationType::VerifyDB:
            ExecuteVerifyDatabase(static_cast<BackupOperationVerifiyBackupDB&>(operation));
            return;
        case OperationType::BackupSearch:
            if (auto* search = dynamic_cast<BackupOperationRunBackupSearch*>(&operation)) {
                ExecuteBackupSearch(*search);
                return;
            }
            break;
        case OperationType::BlockBackup:
            if (auto* run = dynamic_cast<BackupOperationRunBackup*>(&operation)) {
                ExecuteBackup(*run);
                return;
            }
            break;
        case OperationType::Restore:
            if (auto* restore = dynamic_cast<BackupOperationRestore*>(&operation)) {
                ExecuteRestore(*restore);
                return;
            }
            break;
        case OperationType::BackupCleanup:
            if (auto* cleanup = dynamic_cast<BackupOperationGarbageCollection*>(&operation)) {
                ExecuteGarbageCollection(*cleanup);
                return;
            }
            break;
        case OperationType::CleanupChunkValidate:
            if (auto* validation = dynamic_cast<BackupOperationCleanupChunkValidation*>(&operation)) {
                FinalizeCleanupChunkValidations(*validation);
                return;
            }
            break;
        default:
            break;
    }
    switch (operation.GetType()) {
        case OperationType::BackupSearch:
        case OperationType::BackupCleanup:
        case OperationType::Restore:
        case OperationType::BlockBackup:
        case OperationType::CleanupChunkValidate:
            KD_THROW(xNotImplemented, "Backup vault operation %d is not available",
                     static_cast<int>(operation.GetType()));
        default:
            return;  // deleted without work
    }
}

// Throws when nothing is running and returns null when the running operation is of another class.
// The lock is released on return, so the pointer holds only while that operation runs.
BackupOperationRunBackup* BlockBackupManager::CurrentBackupOperation() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!activeOperation_) KD_THROW_MSG(xAssertFailed, "activeOperation != NULL");
    return dynamic_cast<BackupOperationRunBackup*>(activeOperation_);
}

BackupOperationRestore* BlockBackupManager::CurrentRestoreOperation() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!activeOperation_) KD_THROW_MSG(xAssertFailed, "activeOperation != NULL");
    return dynamic_cast<BackupOperationRestore*>(activeOperation_);
}

// --- the task slots --------------------------------------------------------------

void BlockBackupManager::CancelCurrentOperation() {
    std::lock_guard<std::mutex> guard(lock_);
    // Holding lock_ during the call keeps the worker from clearing and deleting the operation
    // underneath it.
    if (activeOperation_) activeOperation_->CancelOperation();
}

bool BlockBackupManager::IsActive() {
    std::lock_guard<std::mutex> guard(lock_);
    return activeOperation_ != nullptr;
}

void BlockBackupManager::GetActiveOperation(OperationReport* report) {
    std::lock_guard<std::mutex> guard(lock_);
    if (activeOperation_ && report) activeOperation_->GetOperationReport(report);
}

void BlockBackupManager::GetPendingOperations(OperationReport* report) {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (!report) return;
    for (const auto& operation : queue_) operation->GetOperationReport(report);
}

int BlockBackupManager::GetActivityOperationID() {
    std::lock_guard<std::mutex> guard(lock_);
    return activeOperation_ ? activeOperation_->GetOperationID() : -1;
}

// Sets the flag, cancels the running operation, waits for the worker and then deletes what never
// ran.
void BlockBackupManager::ShutdownWorker() {
    KThread worker;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopping_ = true;
        queueSignal_.notify_all();
        // Moved out so that the join happens without queueLock_, which the worker needs in order
        // to see stopping_; joining under the lock would deadlock.
        worker = std::move(worker_);
    }
    CancelCurrentOperation();
    worker.Join();
    std::deque<std::unique_ptr<BackupOperation>> unrun;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // Swapped out so that the operations are destroyed at the end of the function, outside the
        // lock.
        unrun.swap(queue_);
    }
}

// Ends the statistics query first, then the worker, then the uploads. The query thread is taken
// under statsLock_ but joined after its release, as the thread needs that lock to publish its
// result.
void BlockBackupManager::Shutdown() {
    KThread query;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        query = std::move(statsThread_);
    }
    if (query.Joinable()) {
        // Breaks off a query still at work, so the join needn't wait for its full length.
        if (statsRunning_.load()) db_.Interrupt();
        query.Join();  // its last step takes statsLock_
    }
    ShutdownWorker();
    chunks_.StartAbortUploads();
    chunks_.ShutdownUploadThreads();
}

// --- flags, indexes, idle time ----------------------------------------------------

void BlockBackupManager::UpdateLastActivityTime() { lastActivity_.store(static_cast<int64_t>(clock_->WallTime())); }

// Queued work that hasn't started doesn't count as activity. RunOne refreshes the time stamp
// before it clears the active operation, so a caller who finds none active reads a fresh time.
int64_t BlockBackupManager::GetIdleTime() {
    if (IsActive()) return 0;
    return static_cast<int64_t>(clock_->WallTime()) - lastActivity_.load();
}

// Gives the number of the week in which an item's keeping time runs out, counted from the epoch.
// With now = 1693440000 (week 2800 exactly), 30 days and offset 0, the sum is 1696032000 and the
// index 2804. The division is unsigned, so the sum must not be negative.
int64_t BlockBackupManager::CalculateFutureCleanupIndex(int64_t now, int days, int offset) {
    // -1 days yields an index far beyond real week numbers, so it never compares as due.
    if (days == -1) return kKeptForEver;
    const auto seconds = static_cast<uint64_t>(now + int64_t{days} * 86400 + offset);
    return static_cast<int64_t>(seconds / static_cast<uint64_t>(kSecondsPerWeek));
}

// Uses the same week length as CalculateFutureCleanupIndex, which keeps the two indexes
// comparable. gcOffset_ shifts the moment at which the week changes.
int64_t BlockBackupManager::GetCurrentCleanupIndex() const {
    return (static_cast<int64_t>(clock_->WallTime()) + gcOffset_.load()) / kSecondsPerWeek;
}

void BlockBackupManager::SetGarbageCollectionFlag() {
    // Raises the flag only when the last collection belongs to an earlier week; otherwise the flag
    // keeps its value.
    if (lastGcIndex_.load() < GetCurrentCleanupIndex()) gcNeeded_.store(true);
}

// --- statistics -------------------------------------------------------------------

void BlockBackupManager::QueryStatistics(BackupStats& result) {
    // Held over both the open check and the read, so the two see the same state of the database.
    KAutoMutex lock(&db_);
    if (!db_.IsOpen())
        KD_THROW_MSG(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    db_.GetBackupStats(result);
}

void BlockBackupManager::StatisticsQuery() {
    BackupStats result;
    // A failed query of any kind leaves cleared figures and lets the next one start.
    KScopeGuard publish([&] {
        {
            std::lock_guard<std::mutex> guard(statsLock_);
            stats_ = BackupStats();
        }
        statsRunning_.store(false);
    });
    // A KDException ends here and the code below still publishes; any other exception leaves
    // through the guard above. Either way statsRunning_ is reset.
    try {
        QueryStatistics(result);
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            PrintExceptionText(etError, e, "An error occurred while querying Backup Vault stats");
    }
    publish.Dismiss();
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        // Stored before statsRunning_ drops, so a caller who sees the query finished also finds
        // its figures.
        stats_ = result;
    }
    statsRunning_.store(false);
}

// Call once with start true, which returns false, then poll with start false until it returns
// true. A start during a running query changes nothing. Polling without any earlier start returns
// true with the figures held so far.
bool BlockBackupManager::AsyncQueryBackupStats(bool start, BackupStats& stats) {
    std::unique_lock<std::mutex> guard(statsLock_);
    if (start) {
        if (statsRunning_.load()) return false;
        // A finished query nobody collected is joined before the next starts.
        statsThread_.Join();
        // Set before the thread exists, so a poll can't take the new query for a finished one. The
        // guard takes it back if creating the thread throws, as later starts would otherwise be
        // refused for good.
        statsRunning_.store(true);
        KScopeGuard notStarted([&] { statsRunning_.store(false); });
        statsThread_ = KThread("backupStatusQueryThread", [this] { StatisticsQuery(); });
        notStarted.Dismiss();
        return false;
    }
    if (statsRunning_.load()) return false;
    if (statsThread_.Joinable()) {
        KThread finished = std::move(statsThread_);
        guard.unlock();  // the thread's last step takes statsLock_
        finished.Join();
        // Taken again because stats_ is read under this lock.
        guard.lock();
    }
    stats = stats_;
    return true;
}
