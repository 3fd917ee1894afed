// The disk base's life around its operations: building the members, the
// access check, change notices, the operation-log convention, the list of
// running operations and shutdown.
#include <algorithm>
#include <climits>
#include <memory>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KelvorScopedLock.h"
#include "network/KelvorOnlineCheck.h"

namespace {
// Builds the disk's shared members, guards access, announces changes, logs operations and winds
// everything down. An operation takes an OperationStart first and hands it back to one of the two
// log calls, which work out the elapsed time. Cancelling only raises a flag on entries of
// activeOperations_; the operations themselves must notice it and leave. Shutdown relies on that:
// it cancels, waits for the list to empty, and then shuts the caches down. It has to run before
// the base destructor, while the format's overrides still exist.
constexpr int64_t ShutdownWaitMs = 30000;  // operations that do not end by then are left running
constexpr int64_t ShutdownPollMs = 10;
}  // namespace

// A null clock or online check selects the shared default. The parameter clock is moved from, so
// later members take clock_ instead; clock_ and onlineCheck_ must therefore stay declared ahead of
// the caches in the class. The online check is held as a plain pointer and must outlive the disk.
KelvorDiskBase::KelvorDiskBase(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : clock_(clock ? std::move(clock) : KDClock::System()),
      onlineCheck_(onlineCheck ? onlineCheck : &KelvorOnlineCheck::Instance()),
      cacheDB_(clock_),
      directoryCache_(std::make_unique<DirectoryCache>(clock_, onlineCheck_)),
      fileCache_(std::make_unique<FileCache>(clock_)) {}

// The format's destructor runs Shutdown while its provider calls still work;
// here the threads are only stopped in case it did not.
KelvorDiskBase::~KelvorDiskBase() {
    if (directoryCache_) directoryCache_->ShutdownAndWait();
    if (fileCache_) fileCache_->ShutdownAndWait();
    activeOperations_.Clear(false);
    recentArchives_.Clear(false);
}

CStr KelvorDiskBase::GetEncryptionKey() { return keyManager_.GetEncryptionKey(); }

bool KelvorDiskBase::QuickAccessCheck(int access) {
    // Until a configuration is set, both reading and writing are allowed.
    const int allowed = runningConfiguration_ ? runningConfiguration_->bucketAccess.Get() : (daRead | daWrite);
    return (access & allowed) != 0;
}

void KelvorDiskBase::CheckBucketAccess(int access) {
    if (QuickAccessCheck(access)) return;
    KD_THROW(xAccessDenied, "You do not have %s access to this online disk", access == daRead ? "read" : "write");
}

void KelvorDiskBase::NotifyObservers(const char* path, FileSystemEntity entity, FileSystemOperation operation) {
    // The qualified name selects the base class's version, which takes a finished event, rather
    // than the overloads here.
    KObservable::NotifyObservers(FileChangeEvent(path, entity, operation, fcsThisDisk));
}

void KelvorDiskBase::NotifyObservers(const char* path, const char* sourcePath, FileSystemEntity entity,
                                     FileSystemOperation operation) {
    FileChangeEvent event(path, entity, operation, fcsThisDisk);
    // A null source is stored as an empty string.
    event.sourcePath = sourcePath ? sourcePath : "";
    KObservable::NotifyObservers(event);
}

KelvorDiskBase::OperationStart KelvorDiskBase::OperationStartTime() const {
    // Wall time is for the log entry; the monotonic value is for measuring, so a clock adjustment
    // during the operation cannot distort its duration.
    return {static_cast<int64_t>(clock_->WallTime()), clock_->MonotonicMs()};
}

namespace {

int32_t ElapsedSeconds(KDClock& clock, int64_t startMs) {
    // Whole seconds, rounded down: 2999 ms counts as 2. The clamp keeps the result between 0 and
    // INT32_MAX before it is narrowed.
    const int64_t elapsed = (clock.MonotonicMs() - startMs) / 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(elapsed, 0, INT32_MAX));
}

}  // namespace

void KelvorDiskBase::LogOperationSuccess(int logId, OperationType type, const char* path, int64_t size, int64_t bytes,
                                         const OperationStart& start) {
    if (!logger_ || !KelvorLogger::WantToLog(type)) return;
    logger_->LogOperation(logId, type, runningConfiguration_ ? runningConfiguration_->bucketName.Get().GetString() : "",
                          path, size, bytes, start.wallTime, ElapsedSeconds(*clock_, start.monotonicMs), "OK", "");
}

void KelvorDiskBase::LogOperationFailure(int logId, OperationType type, const char* path, int64_t size, int64_t bytes,
                                         const OperationStart& start, const KDException& failure) {
    // Stands ahead of the logger test so that a connection failure prompts the online check even
    // when nothing is logged.
    if (failure.IsConnectionException()) onlineCheck_->IsOnlineNow();
    if (!logger_ || !KelvorLogger::WantToLog(type)) return;
    logger_->LogOperation(logId, type, runningConfiguration_ ? runningConfiguration_->bucketName.Get().GetString() : "",
                          path, size, bytes, start.wallTime, ElapsedSeconds(*clock_, start.monotonicMs),
                          failure.name.GetString(), failure.message.GetString());
}

void KelvorDiskBase::CancelActiveOperation(int id) {
    // Held for the whole walk, so that entries are not removed while they are being flagged.
    KelvorScopedLock guard(activeOperations_);
    for (ActiveOperation* op : activeOperations_.Walk()) {
        // An id of -1 matches every operation; any other value flags one entry and stops, and an
        // unknown id does nothing.
        if (id != -1 && static_cast<int>(op->id) != id) continue;
        op->cancelled = true;
        if (id != -1) return;
    }
}

bool KelvorDiskBase::IsActive() { return activeOperations_.Count() > 0; }

bool KelvorDiskBase::CallerOperationCancelled() {
    for (ActiveOperation* op : activeOperations_.Walk())
        if (op->cancelled && op->OwnedByCallingThread()) return true;
    return false;
}

OperationReport* KelvorDiskBase::GetOperationReport(OperationReport* report) {
    // Owns a newly made report while it is filled, so an exception frees it. After release the
    // caller owns it; a report passed in gains entries and stays the caller's.
    std::unique_ptr<OperationReport> made(report ? nullptr : new OperationReport());
    OperationReport* out = report ? report : made.get();
    KelvorScopedLock guard(activeOperations_);
    for (ActiveOperation* op : activeOperations_.Walk())
        out->AddEntry(op->type, static_cast<int32_t>(op->id), op->path, op->maxProgress.load(),
                      static_cast<int32_t>(op->ElapsedTime()), op->progress.load());
    made.release();
    return out;
}

void KelvorDiskBase::Shutdown() {
    CancelActiveOperation(-1);
    const int64_t start = clock_->MonotonicMs();
    while (IsActive() && clock_->MonotonicMs() - start < ShutdownWaitMs) {
        // Repeated on each pass to catch operations that started after the previous cancel.
        CancelActiveOperation(-1);
        clock_->SleepMs(ShutdownPollMs);
    }
    // Reached even when the wait timed out, so operations may still be running when the caches are
    // told to stop.
    if (fileCache_) fileCache_->Shutdown();
    if (directoryCache_) directoryCache_->Shutdown();
}
