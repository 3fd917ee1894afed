// The file-by-file backup job: its starts, activity, queries, the three
// workers and the run's summary and report. The comparison is in
// SimpleBackupCompare.cpp, the uploads and deletes in SimpleBackupUpload.cpp.
#include "backup/SimpleBackupJob.h"

#include "backup/OwnedListPart.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortStubs.h"
#include "network/BackupUtil.h"
#include "network/KelvorOnlineCheck.h"
#include "service/KelvorDiskManagerEvents.h"

namespace {

// Upper bound on how long one pass of the offline loop in CheckAbortOperation sleeps before it
// asks for the connection again.
constexpr int kOfflinePauseMs = 1000;

}  // namespace

SimpleBackupJob::SimpleBackupJob(KelvorDiskBase* disk, BackupJobConfig* config, BackupJobEnvironment environment)
    : BackupJobBase(disk, config, std::move(environment)) {}

SimpleBackupJob::~SimpleBackupJob() {
    // The worker runs member functions on this object, so it has to be joined before the members
    // go. shutDown_ skips the second round when Shutdown was already called.
    if (!shutDown_) Shutdown();
}

// --- activity and queries

bool SimpleBackupJob::SetActivity(OperationType op, bool onlyIfIdle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A move to None passes even with onlyIfIdle set, which is how a busy worker returns the job
    // to idle through SetActivity(None, true). Any other op is refused while the job is busy:
    // Backup during BackupSearch answers false and changes nothing.
    if (onlyIfIdle && op != None && activity_.load() != None) return false;
    activity_ = op;
    activityOperationID_ = static_cast<int>(ActiveOperation::AllocateOperationID());
    return true;
}

// Sets a flag and returns without waiting. The work stops where it next reads abortReason_, for
// example in CheckAbortOperation.
void SimpleBackupJob::CancelCurrentOperation() { abortReason_ = aorCanceled; }

bool SimpleBackupJob::IsActive() { return activity_.load() != None; }

void SimpleBackupJob::GetActiveOperation(OperationReport* report) {
    if (report == nullptr || !IsActive()) return;
    // The three getters lock mutex_ themselves and std::mutex is not recursive, so they must be
    // called before the lock below. The worker may finish in between, hence the second check for
    // None under the lock.
    const int elapsed = GetElapsedTime();
    const int64_t progress = GetProgress();
    const int64_t maximum = GetMaxProgress();
    std::lock_guard<std::mutex> lock(mutex_);
    if (activity_.load() == None) return;
    report->AddEntry(static_cast<OperationType>(activity_.load()), activityOperationID_.load(), "", maximum, elapsed,
                     progress);
}

int SimpleBackupJob::GetElapsedTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A cleanup started from a list has no scan behind it, so its time and progress come from the
    // cleanup counters. The other activities read the search data, and the answer is 0 while there
    // is none. The lock keeps that data from being swapped out during the read.
    if (activity_.load() == BackupCleanup) return static_cast<int>(Now() - cleanupStartTime_.load());
    return searchData_ ? searchData_->GetElapsedTime() : 0;
}

int64_t SimpleBackupJob::GetProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activity_.load() == BackupCleanup) return cleanupDone_.load();
    return searchData_ ? searchData_->GetProgress() : 0;
}

int64_t SimpleBackupJob::GetMaxProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activity_.load() == BackupCleanup) return cleanupTotal_.load();
    return searchData_ ? searchData_->GetMaxProgress() : 0;
}

void SimpleBackupJob::Enable(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The base version runs with mutex_ held, so nothing it reaches may lock mutex_ again.
    BackupJobBase::Enable(on);
}

void SimpleBackupJob::IncrementTotalPendingReports(int delta) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    totalPendingReports_ += delta;
    if (totalPendingReports_ < 0) {
        // The count is put back to 0 before the throw, so HasPendingReports stays usable
        // afterwards: 0 with a delta of -1 gives -1, is reset to 0 and then raises the failure.
        totalPendingReports_ = 0;
        KD_THROW_MSG(xAssertFailed, "totalPendingReports > -1");
    }
}

bool SimpleBackupJob::HasPendingReports() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return totalPendingReports_ > 0;
}

bool SimpleBackupJob::CheckAbortOperation() {
    // Being offline is not an abort here: the caller is held until the connection is back or an
    // abort reason is set. So false means online with no abort reason seen, and the call can block
    // for as long as the disk is unreachable.
    while (abortReason_.load() == aorNone && !OnlineCheck().IsOnline(true))
        Clock().SleepMs(kOfflinePauseMs, [this] { return abortReason_.load() != aorNone; });
    return abortReason_.load() != aorNone;
}

void SimpleBackupJob::Shutdown() {
    // Set first, so that the StartThreaded functions refuse new work from here on. The cancel and
    // the post come before the join, because the join would otherwise wait for a full run or a
    // full report pause.
    shutDown_ = true;
    CancelCurrentOperation();
    semaphore_.Post();
    // The worker ends idle, its report submitted.
    worker_.Join();
}

void SimpleBackupJob::StartThreadedGarbageCollection(const KelvorArray<BackupJobConfig, KNullMutex>& jobs) {
    (void)jobs;
    KD_THROW_MSG(xAssertFailed, "false");
}

// --- starts

bool SimpleBackupJob::StartWorker(OperationType op, const char* name, void (SimpleBackupJob::*run)()) {
    // Check and claim happen under one lock, so of two competing starts one gets the job. The
    // earlier IsActive checks of the callers are merely a quick way out.
    if (!SetActivity(op, true)) return false;
    // An idle job may still have a live thread: RunBackup turns idle first and submits its report
    // afterwards. The old thread must end before worker_ is replaced, so a start in that phase
    // blocks the caller until the submission is over.
    worker_.Join();
    try {
        worker_ = KThread(
            name, [this, run] { (this->*run)(); }, [this](const KDException&) { WorkerFailed(); });
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Backup: %s", e.message.GetString());
        // No thread exists to give the activity back, so the claim is undone here; otherwise every
        // later start would be refused.
        SetActivity(None, false);
        return false;
    }
    return true;
}

// Does the tidying that an escaping failure skipped in the worker. The activity is cleared last,
// because an idle job may be started again and must not find old data or an open log id.
void SimpleBackupJob::WorkerFailed() {
    logId_ = 0;
    deletedFileList_.reset();
    FreeSearchData();
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        totalPendingReports_ = 0;  // one worker at a time: none is left to submit
    }
    SetActivity(None, false);
}

bool SimpleBackupJob::StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) {
    if (GetDisk() == nullptr || !GetDisk()->Configured() || shutDown_) return false;
    if (IsActive()) return false;
    // Written only after the idle check, since a running search reads both fields when it delivers
    // its result.
    events_ = events;
    notifyParam_ = notifyParam;
    return StartWorker(BackupSearch, "SimpleBackupJob: Search", &SimpleBackupJob::RunBackupSearch);
}

bool SimpleBackupJob::StartThreadedBackup() {
    if (GetDisk() == nullptr || !GetDisk()->Configured() || shutDown_) return false;
    // Tests one bit of the access value: 3 & 2 is 2 and the backup may start, while 1 & 2 is 0 and
    // it is refused.
    if ((Bucket()->bucketAccess.value & 2) == 0) {
        if (kelvorDebugLevel > 2) {
            // Built for the debug text and not thrown; the caller learns of the refusal from the
            // false answer.
            const KDException denied(xAccessDenied, __FILE__, __LINE__, "", "xAccessDenied", nullptr,
                                     "Unable to start backup; you do not have write access to this bucket.");
            ExternDebugPrintExceptionText(etError, denied,
                                          "Unable to start backup; you do not have write access to this bucket.");
        }
        return false;
    }
    if (IsActive()) return false;
    // Holding the activity keeps other starts out while the old search data is freed.
    if (!SetActivity(Backup, true)) return false;
    // A run scans afresh; what a search left behind goes.
    deletedFileList_.reset();
    FreeSearchData();
    // StartWorker claims the activity itself and would refuse a job still marked as Backup.
    SetActivity(None, false);
    return StartWorker(Backup, "SimpleBackupJob: Backup", &SimpleBackupJob::RunBackup);
}

// The list is taken by value, so each refusal also destroys it and the caller cannot retry with
// the same object.
bool SimpleBackupJob::StartThreadedCleanup(std::unique_ptr<DeletedFileList> list) {
    if (GetDisk() == nullptr || !GetDisk()->Configured() || shutDown_ || !list) return false;
    if (!CleanupListAllowed(*list)) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Backup Cleanup: The list names paths outside this job; refused");
        return false;
    }
    if (IsActive()) return false;
    if (!SetActivity(BackupCleanup, true)) return false;
    // The worker takes the list; the activity was taken above.
    deletedFileList_ = std::move(list);
    SetActivity(None, false);
    if (!StartWorker(BackupCleanup, "SimpleBackupJob: Cleanup", &SimpleBackupJob::RunBackupCleanup)) {
        // No worker will consume the list now, so it must not stay behind in the job.
        deletedFileList_.reset();
        return false;
    }
    return true;
}

// Judges the list as a whole by comparing path text, without asking the disk: one bad entry
// refuses all of it, and an empty list passes. Each path must be absolute, outside the archive
// folder and strictly below at least one base path.
bool SimpleBackupJob::CleanupListAllowed(const DeletedFileList& list) const {
    BackupJobConfig* config = GetBackupJobConfig();
    if (config == nullptr) return false;
    const CStr archive = Bucket()->archivePath.Get();
    for (int i = 0; i < list.Count(); ++i) {
        const char* path = list.GetAt(i).path;
        if (path == nullptr || path[0] != '/') return false;
        if (PathContains(archive.GetString(), path, '/')) return false;
        bool below = false;
        for (BackupDirectoryConfig* folder : config->backupDirectories.Walk()) {
            CStr base = folder->basePath.Get();
            while (base.GetLength() > 1 && base[base.GetLength() - 1] == '/') base.TruncateAt(base.GetLength() - 1);
            // An empty base or "/" would put the whole disk within reach, so such a folder permits
            // no deletes. A job with no other base path has every non-empty list refused.
            if (base.GetLength() == 0 || base == "/") continue;
            // The comparison with base keeps the base folder itself off the list: with base
            // "/a/b", the path "/a/b/c" is accepted and "/a/b" is not.
            if (!(base == path) && PathContains(base.GetString(), path, '/')) below = true;
        }
        if (!below) return false;
        // No "." or ".." component may climb out of the base path.
        const CStr text(path);
        // The checks above see only text: "/a/b/../../c" starts below "/a/b" but names "/c". Find
        // catches such components in the middle and EndsWith at the end, while a name like "..b"
        // is still allowed.
        if (text.Find("/../") >= 0 || text.Find("/./") >= 0 || CStr(path).EndsWith("/..") || CStr(path).EndsWith("/."))
            return false;
    }
    return true;
}

// --- the workers

const char* SimpleBackupJob::BackupResultWord(AbortOperationReason reason, int errors) {
    // An abort reason outranks the error count: a canceled run with 3 errors reads "CANCELED", and
    // the same count without an abort reads "COMPLETE WITH ERRORS".
    if (reason == aorConnectionLost) return "INTERNET CONNECTION LOST";
    if (reason == aorTimeLimit) return "TIME LIMIT EXCEEDED";
    if (reason == aorCanceled) return "CANCELED";
    return errors > 0 ? "COMPLETE WITH ERRORS" : "COMPLETE";
}

// Takes no error count, unlike BackupResultWord; RunBackupCleanup hands the errors to the log as a
// separate value.
const char* SimpleBackupJob::CleanupResultWord(AbortOperationReason reason) {
    if (reason == aorCanceled) return "CLEANUP CANCELED";
    if (reason == aorConnectionLost) return "CLEANUP INTERNET CONNECTION LOST";
    return "CLEANUP COMPLETE";
}

// Runs the phases in order on the worker thread and collects their results in totals. Failures
// inside the try block count as one more error and still lead to the summary, the release of the
// data and the report. What is thrown outside it ends in WorkerFailed.
void SimpleBackupJob::RunBackup() {
    abortReason_ = aorNone;
    const int64_t start = Now();
    RunTotals totals;
    EnsureBackupAndRestorePrivileges();
    // Stored before any work is done, so a run that is later canceled or fails has also moved the
    // last backup time.
    StoreLastBackupTime(start);
    KelvorLogger* logger = Logger();
    try {
        if (activity_.load() != Backup) KD_THROW_MSG(xAssertFailed, "activity == caBackup");
        if (logger) logId_ = logger->StartBackupJob();
        bool compared = true;
        if (!searchData_) {
            // onlyIfIdle is false because the job is already busy with Backup, and a conditional
            // change would be refused.
            SetActivity(BackupSearch, false);
            compared = LoadSearchAndDeleteData(totals.errors);
            // Busy until the summary is written, also when the comparison failed.
            SetActivity(Backup, false);
        }
        // Uploads and deletes both rest on the comparison, so a failed one skips them and goes
        // straight to the summary.
        if (compared) {
            RunBackupAddUpdate(totals);
            // CheckAbortOperation also waits for the connection here, and a canceled run leaves
            // the activity at Backup, so the delete phase below is skipped.
            if (GetBackupJobConfig()->autoCleanup.Get() && !CheckAbortOperation()) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Assigned directly under the lock, so the delete phase keeps the operation id of
                // the upload phase.
                activity_ = BackupCleanup;
            }
            if (activity_.load() == BackupCleanup) RunBackupDelete(totals.errors);
        }
    } catch (const KDException& e) {
        totals.errors += 1;
        ExternDebugPrintExceptionText(etError, e, "Backup: The backup ended early");
    } catch (const std::exception& e) {
        totals.errors += 1;
        ExternDebugPrint("Backup: The backup ended early: %s", e.what());
    }
    const char* word = BackupResultWord(abortReason_.load(), totals.errors);
    if (logger) {
        logger->FinishBackupJob(logId_, start, static_cast<int32_t>(Now() - start), Bucket()->bucketName.Get(),
                                totals.totalFiles, totals.totalBytes, totals.totalNewFiles, totals.totalNewBytes,
                                totals.errors, word, GetBackupJobConfig()->jobName.Get());
    }
    // The report goes out after logId_ is cleared, so it needs its own copy of the id.
    const int backupId = logId_;
    logId_ = 0;
    // Both must be released before the job turns idle, because the next start touches the same
    // members as soon as it sees None.
    deletedFileList_.reset();
    FreeSearchData();
    // Decided once and kept in a local, so the +1 and -1 below stay paired even if a cancel
    // arrives in between.
    const bool report = abortReason_.load() != aorCanceled && GetBackupJobConfig()->reportSummaries.Get();
    // Counted before the job turns idle, so Shutdown never misses the report.
    if (report) IncrementTotalPendingReports(+1);
    SetActivity(None, true);
    if (!report) return;
    SubmitReport(backupId, start, totals, word);
    IncrementTotalPendingReports(-1);
}

// Keeps both kinds of failure inside, so the caller reaches its decrement of the pending count. A
// failed report changes nothing in the run's result, which is already logged.
void SimpleBackupJob::SubmitReport(int backupId, int64_t start, const RunTotals& totals, const char* word) {
    try {
        GlobalConfig* service = Service();
        // Logs are attached only when the job asks for them and the log duration is above 0.
        const bool attachLogs = GetBackupJobConfig()->reportLogs.Get() && service->logDuration.value > 0;
        // A negative totalNewBytes is sent as -3, so -1 becomes -3, while 0 and larger values pass
        // unchanged.
        BackupUtil::PrepareAndSubmitReport(Bucket()->bucketName.Get(), GetBackupJobConfig()->jobName.Get(),
                                           service->cacheDirectory.Get(), service->loginTicket.Get(),
                                           service->proxyServer.GetPackedString(), attachLogs, backupId, start,
                                           static_cast<int32_t>(Now() - start), totals.totalFiles, totals.totalBytes,
                                           totals.totalNewFiles, totals.totalNewBytes < 0 ? -3 : totals.totalNewBytes,
                                           totals.errors, word, semaphore_, abortReason_, service->computerName.Get());
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Backup: The backup report failed (%d)", static_cast<int>(e.code));
    } catch (const std::exception&) {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Backup: The backup report failed");
    }
}

void SimpleBackupJob::RunBackupCleanup() {
    abortReason_ = aorNone;
    // Without a list there is nothing to delete, and no log entry is opened.
    if (!deletedFileList_) {
        SetActivity(None, true);
        return;
    }
    KelvorLogger* logger = Logger();
    int errors = 0;
    try {
        if (logger) logId_ = logger->StartBackupJob();
        RunBackupDelete(errors);
    } catch (const KDException& e) {
        errors += 1;
        ExternDebugPrintExceptionText(etError, e, "Backup Cleanup: The cleanup ended early");
    } catch (const std::exception& e) {
        errors += 1;
        ExternDebugPrint("Backup Cleanup: The cleanup ended early: %s", e.what());
    }
    if (logger) {
        // The number of processed entries takes the place of the file total. A cleanup uploads
        // nothing, so the byte total, new files and new bytes are 0.
        logger->FinishBackupJob(logId_, cleanupStartTime_.load(),
                                static_cast<int32_t>(Now() - cleanupStartTime_.load()), Bucket()->bucketName.Get(),
                                cleanupDone_.load(), 0, 0, 0, errors, CleanupResultWord(abortReason_.load()),
                                GetBackupJobConfig()->jobName.Get());
    }
    logId_ = 0;
    deletedFileList_.reset();
    SetActivity(None, true);
}

void SimpleBackupJob::RunBackupSearch() {
    abortReason_ = aorNone;
    try {
        if (activity_.load() != BackupSearch) KD_THROW_MSG(xAssertFailed, "activity == caBackupSearch");
        EnsureBackupAndRestorePrivileges();
        int errors = 0;
        // The receiver is called only after a successful comparison. Otherwise the results are
        // dropped at the end of this function and the receiver gets no call.
        if (LoadSearchAndDeleteData(errors) && events_ != nullptr) {
            std::unique_ptr<BackupThreadSearchData> scan;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Progress queries dereference searchData_ under the same lock; after the swap
                // they find it empty and answer 0.
                scan.swap(searchData_);
            }
            // Called without the lock, so the receiver may use the progress queries. It runs on
            // the worker thread with the activity still at BackupSearch, so a start made from
            // inside the call is refused.
            events_->OnBackupFileList(std::make_unique<OwnedListPart<BackupThreadSearchData>>(std::move(scan)),
                                      std::make_unique<OwnedListPart<DeletedFileList>>(std::move(deletedFileList_)),
                                      Bucket()->bucketID.value, GetBackupJobConfig()->backupJobID.value, notifyParam_);
        }
    } catch (const KDException& e) {
        ExternDebugPrintExceptionText(etError, e, "Backup Search: The search ended early");
    } catch (const std::exception& e) {
        ExternDebugPrint("Backup Search: The search ended early: %s", e.what());
    }
    deletedFileList_.reset();
    FreeSearchData();
    SetActivity(None, true);
}

// --- shared helpers

int64_t SimpleBackupJob::Now() const { return static_cast<int64_t>(Clock().WallTime()); }

// Prefers the bucket that owns the job's configuration and falls back to the disk's running one.
// It throws rather than return null, which is why callers use the result unchecked.
BucketConfig* SimpleBackupJob::Bucket() const {
    BackupJobConfig* config = GetBackupJobConfig();
    if (config != nullptr && config->owner != nullptr) return config->owner;
    BucketConfig* running = GetDisk() ? GetDisk()->GetRunningConfiguration() : nullptr;
    if (running == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != bucketConfig");
    return running;
}

// Has the same contract as Bucket, whose failure also passes through here: a valid pointer or an
// exception.
GlobalConfig* SimpleBackupJob::Service() const {
    GlobalConfig* service = Bucket()->owner;
    if (service == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != globalConfig");
    return service;
}

// May be null, unlike Bucket and Service, so each caller tests it before logging.
KelvorLogger* SimpleBackupJob::Logger() const { return GetDisk() ? GetDisk()->GetLogger() : nullptr; }

void SimpleBackupJob::LogOperationLine(OperationType type, const char* path, int64_t size, const char* error,
                                       const char* details) {
    KelvorLogger* logger = Logger();
    if (logger == nullptr) return;
    // The line is filed under logId_, so it belongs to the run whose log is open at that moment.
    logger->LogOperation(logId_, type, Bucket()->bucketName.Get(), path, size, 0, Now(), 0, error, details);
}
