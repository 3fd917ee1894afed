// The queue thread: taking operations, attempts and retries, superseded
// writes, uploads from the cache and the failed-upload archive.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "configuration/BucketConfig.h"
#include "diskcore/FailedUploads.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/KelvorDiskAsync.h"
#include "diskformats/LegacyQueueImport.h"
#include "foundation/FileHeader.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "foundation/MD5Helper.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Used when no running configuration is at hand. It counts retries, not attempts: with 6, an
// operation that keeps failing without moving a byte runs seven times, once plus six retries.
constexpr int kDefaultRetryCount = 6;

// Prints what a step of the queue thread threw, of any type; the thread goes
// on with the next operation. Only inside a catch block.
void PrintStepFailure(ExceptionType type, const char* text) {
    if (kelvorDebugLevel > 2) ExternDebugPrintCurrentException(type, "the queue thread", text);
}

// Feeds the upload from the cached file. A short last block still returns true, and the call after
// it ends the data: 100000 bytes asked for in blocks of 65536 give 65536, then 34464, then 0 with
// false.
bool ReadQueuedFileData(char* buffer, int* length, int maximum, void* user) {
    const size_t got = fread(buffer, 1, size_t(maximum), static_cast<FILE*>(user));
    *length = static_cast<int>(got);
    return got > 0;
}

}  // namespace

bool KelvorDiskAsync::WaitForWork(int64_t ms) {
    // Woken by the post of a new row, not by the next look at the count.
    return clock_->SleepUntilPosted(semaphore_, ms, [this] { return ShutdownRequested(); });
}

void KelvorDiskAsync::ExecuteAsyncThread() {
    // Runs before the loop, so imported operations are in the queue before this thread takes its
    // first one.
    CheckQueueImport(*fileCache_, *cacheDB_, [this](const QueuedOperation& fields) { AddImportedOperation(fields); });
    while (!StopRequested()) {
        // A wait that ends without a post means either an idle queue or a stop, so the stop is
        // tested before the idle time is spent on trimming the cache.
        if (!WaitForWork(IdleWaitMs)) {
            if (StopRequested()) break;
            try {
                fileCache_->CheckCacheSize(0);
            } catch (...) {
                PrintStepFailure(etWarning, "File cache trim failed");
            }
            continue;
        }
        if (StopRequested()) break;
        QueuedOperation* op = nullptr;
        int32_t total = 0;
        {
            // The first operation is picked and marked under one lock, so no other holder of the
            // lock can see it chosen but unmarked. The pointer is used long after the lock is
            // released: the operation must stay in the queue until this thread removes it.
            QueueLock lock(queue_);
            op = queue_.GetFirst();
            if (op) op->inProgress = true;
            total = queue_.Count();
        }
        if (!op) {
            // The count ran ahead of the queue: an operation left unexecuted.
            clock_->SleepMs(OfflinePollMs, [this] { return ShutdownRequested(); });
            continue;
        }
        if (kelvorDebugLevel > 4)
            ExternDebugPrint("EQO: %s:%d - %s (%d total)", GetOperationName(op->type).shortName,
                             static_cast<int>(op->type), op->path, total);
        // Stays false if the execution throws, so such an operation keeps its row and is tried
        // again after the pause.
        bool remove = false;
        try {
            remove = ExecuteQueuedOperation(op);
        } catch (...) {
            PrintStepFailure(etError, "Queued operation failed");
        }
        if (remove) {
            // Here the operation is finished but its row still exists. A process that ends at this
            // point meets the same operation again at the next start.
            CrashPoint("rowdelete");
            try {
                RemoveQueuedOperation(op);
            } catch (...) {
                PrintStepFailure(etError, "Failed to remove queued operation");
            }
        } else {
            {
                QueueLock lock(queue_);
                op->inProgress = false;
            }
            // Kept without a stop (its data could not be archived): try again later.
            if (!StopRequested()) {
                clock_->SleepMs(RetryPauseMs, [this] { return ShutdownRequested(); });
                // The wait at the top used up this row's post. Without a new one the row would
                // stay first in the queue with nothing to wake the thread for it.
                semaphore_.Post();
            }
        }
        // Counts passes rather than removed rows: an operation that is kept and tried again adds
        // one each time.
        ++finished_;
        // The cancel ends once every operation it covered is gone.
        QueueLock lock(queue_);
        // Relies on ids that rise along the queue: if the first one lies above the mark, so do the
        // rest. With a mark of 12 the cancel lasts while 12 is first and ends when 13 is. The
        // exchange succeeds only if the mark is still the value read here, so a newer cancel set
        // in between is not wiped out.
        const QueuedOperation* first = queue_.GetFirst();
        int64_t upTo = cancelUpTo_.load();
        if (upTo != 0 && (!first || first->operationid > upTo)) cancelUpTo_.compare_exchange_strong(upTo, 0);
    }
}

// Carries over only the type, the two paths, the size and the attributes with their flag. Other
// fields of the imported operation, such as its id, are not taken from it.
void KelvorDiskAsync::AddImportedOperation(const QueuedOperation& fields) {
    QueuedOperation* op = NewOperation(fields.type, fields.path.GetString(), fields.srcpath.GetString());
    op->filesize = fields.filesize;
    op->attributes = fields.attributes;
    op->attrset = fields.attrset;
    AddQueuedOperation(op);
}

// The mark is inclusive and 0 means that no cancel is running. A mark of 12 covers operation 12
// but not 13, so work queued after the clear still runs.
bool KelvorDiskAsync::CancelApplies(const QueuedOperation* op) const {
    const int64_t upTo = cancelUpTo_.load();
    return upTo != 0 && op->operationid <= upTo;
}

// Called after a success and also after a refusal, since both prove that the store can be reached.
// The next outage is then reported anew and starts with the shortest wait.
void KelvorDiskAsync::StoreAnswered() {
    storeUnreachable_ = false;
    unreachableWaitMs_ = 0;
}

void KelvorDiskAsync::WaitWhileUnreachable(const QueuedOperation* op, const KDException& e) {
    if (!storeUnreachable_.exchange(true)) {
        // Once per stretch: the report stays up under the operation's activity until it ends.
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etWarning, e, "%s: %s %s", StoreUnreachableText,
                                      GetOperationName(op->type).displayText, op->path);
    } else if (kelvorDebugLevel > 3) {
        ExternDebugPrint("Store still unreachable: %s %s", GetOperationName(op->type).displayText, op->path);
    }
    // The wait starts at UnreachableWaitMs and doubles with each unanswered attempt, up to
    // UnreachableWaitMaxMs. It is kept in a member, so it grows until an answer resets it.
    unreachableWaitMs_ =
        unreachableWaitMs_ == 0 ? UnreachableWaitMs : std::min<int64_t>(2 * unreachableWaitMs_, UnreachableWaitMaxMs);
    // A cancel ends this sleep too; otherwise clearing the queue would have to sit out a wait that
    // may have grown long.
    clock_->SleepMs(unreachableWaitMs_, [this, op] { return ShutdownRequested() || CancelApplies(op); });
}

// Runs attempts until one succeeds, fails for good or is cut off. True means the row can go, which
// includes failed and cancelled operations; false means it must stay. Inside the loop a negative
// retries is the sign to leave.
bool KelvorDiskAsync::ExecuteQueuedOperation(QueuedOperation* op) {
    // One id serves all attempts, so a success can clear what the earlier failed attempts
    // reported.
    const int activity = static_cast<int>(KDException::AllocateExceptionActivityID());
    const BucketConfig* config = Disk().GetRunningConfiguration();
    const int retryLimit = config ? config->retryCount.Get() : kDefaultRetryCount;
    const char* display = GetOperationName(op->type).displayText;
    int retries = 0;
    bool failed = false, aborted = false;
    const auto stop = [this] { return ShutdownRequested(); };
    for (;;) {
        failed = false;
        aborted = false;
        int64_t sent = 0;
        try {
            // A pause is treated like being offline. Leaving this wait by an exception sends a
            // stop and a cancel through the same handler as an abort inside the operation; the
            // code after the loop tells them apart.
            while (!onlineCheck_->IsOnline(true) || paused_) {
                clock_->SleepMs(OfflinePollMs, stop);
                if (StopRequested() || CancelApplies(op))
                    KD_THROW_MSG(xOperationAborted, "Shutdown or clear while offline..");
            }
            // The check inside the wait is not reached when the store is online and not paused, so
            // a cancelled operation is also caught here before it starts.
            if (CancelApplies(op)) KD_THROW_MSG(xOperationAborted, "Queued operations cleared...");
            try {
                RunOnce(op, sent);
            } catch (const KDException&) {
                throw;
            } catch (...) {
                // An attempt failed like any other: retried, then failed and archived.
                throw KDExceptionFromCurrent("a queued operation", __FILE__, __LINE__);
            }
            StoreAnswered();
            ExternClearException(activity);
            return true;
        } catch (KDException& e) {
            e.activityID = activity;
            failed = true;
            bool unanswered = false;
            // The abort is looked for among nested exceptions as well, because it may arrive
            // wrapped in another one. It is tested first, so a cancel is not mistaken for a
            // network failure and retried.
            if (e.FindNestedException(xOperationAborted)) {
                aborted = true;
                retries = -1;
                if (kelvorDebugLevel > 3) ExternDebugPrint("Queued Operation Aborted %s - %s", display, op->path);
            } else if (!onlineCheck_->IsOnline(true) || (e.IsConnectionException() && !onlineCheck_->IsOnlineNow())) {
                // Waits for the network in the next attempt with its retries intact.
                retries = 0;
            } else if (e.IsUnansweredException() && !e.IsNonRetriableException()) {
                // Only the network beyond the online check's host is down:
                // the store said nothing about this operation.
                unanswered = true;
            } else if (retries < retryLimit && !e.IsNonRetriableException()) {
                StoreAnswered();
                // An attempt that moved bytes made progress: it does not count.
                if (sent == 0) ++retries;
                if (kelvorDebugLevel > 2)
                    ExternDebugPrintException(etWarning, e, "Background Operation Retry: %s %s", display, op->path);
            } else {
                // A final refusal is an answer too, so it ends an outage that was being reported.
                StoreAnswered();
                retries = -1;
                if (kelvorDebugLevel > 2)
                    ExternDebugPrintException(etError, e, "Background Operation Failed: %s %s", display, op->path);
            }
            if (unanswered)
                WaitWhileUnreachable(op, e);
            else if (!aborted)
                clock_->SleepMs(RetryPauseMs, stop);
        }
        if (retries < 0 || StopRequested()) break;
    }
    // Ended without the store's word (a cancel or a stop): nothing waits for it now.
    storeUnreachable_ = false;
    // Cut off by Shutdown: the row stays and runs after the next start.
    if (failed && StopRequested()) return false;
    // Writes are the only operations with data worth keeping. Others that failed for good are
    // dropped with their row after the report.
    if (failed && op->type == Write) return ArchiveFailedUpload(op, aborted);
    return true;
}

// Makes one attempt. Failure shows only as an exception; a plain return means done, also for a
// write or attribute change that was skipped as superseded.
void KelvorDiskAsync::RunOnce(QueuedOperation* op, int64_t& sent) {
    KelvorDiskBase& disk = Disk();
    switch (op->type) {
        case CopyFile:
        case CopyDir:
        case MoveFile:
        case MoveDir:
            disk.CopyMovePath(op->srcpath.GetString(), op->path.GetString(), true,
                              op->type == MoveFile || op->type == MoveDir, false, 0);
            break;
        case Write:
            if (op->operationid == interruptedWrite_) {
                RemoveInterruptedWriteLeftovers(op);
                // Cleared only after the clean-up has returned. If that throws, the next attempt
                // for this write does the clean-up again before it uploads.
                interruptedWrite_ = 0;
            }
            if (!SkipSupersededWrite(op)) {
                CStr attributes = op->attributes;
                // Null stands for a write queued without attributes, which differs from one that
                // sets empty ones. The local copy leaves the queued attributes as they are for a
                // further attempt.
                UploadQueuedFile(op, op->attrset ? &attributes : nullptr, &sent);
            }
            break;
        case DeleteFile:
        case DeleteDir:
            disk.Delete(op->path.GetString(), 0, nullptr);
            break;
        case CreateDir:
            disk.CreateDirectory(op->path.GetString(), 0);
            break;
        case SetAttr:
            if (!CanSkipAsyncOperation(op, nullptr)) {
                CStr attributes = op->attributes;
                disk.SetFileAttributes(op->path.GetString(), attributes, 0);
            }
            break;
        case ChkDsk:
            disk.RunConsistencyCheck();
            // The watcher is read once into a local, so the test and the call use the same
            // pointer.
            if (KelvorDiskAsyncWatcher* watcher = watcher_) watcher->OnConsistencyCheckComplete();
            break;
        case ArchiveCleanup:
            // For this type the path field holds a decimal number as text; text without digits
            // gives 0.
            disk.RunArchiveCleanup(static_cast<int>(strtol(op->path.GetString(), nullptr, 10)));
            break;
        default:
            break;
    }
}

// Tells whether a later operation makes this one pointless, and hands that operation back through
// later if asked. In Write /a, SetAttr /b, Write /a the first write can go. In Write /a, CopyFile
// /a to /c, Write /a it cannot, because the copy needs the first content.
bool KelvorDiskAsync::CanSkipAsyncOperation(QueuedOperation* op, QueuedOperation** later) {
    if (op->type != Write && op->type != SetAttr) return false;
    bool skip = false;
    for (QueuedOperation* other : queue_.Walk()) {
        if (other == op) continue;
        // Anything but a write or an attribute change may depend on the state before it, so the
        // search must not look past it.
        if (other->type != Write && other->type != SetAttr) break;
        if (!(other->path == op->path)) continue;
        // A later write replaces an attribute change only if it brings attributes itself. A later
        // attribute change never replaces a write, whose data would be lost.
        if (other->type == op->type || (op->type == SetAttr && other->type == Write && other->attrset)) {
            if (later) *later = other;
            skip = true;
            break;
        }
    }
    return skip;
}

bool KelvorDiskAsync::SkipSupersededWrite(QueuedOperation* op) {
    QueuedOperation* later = nullptr;
    bool skip = CanSkipAsyncOperation(op, &later);
    // The count includes this operation, so the grace is given only when at most one other is
    // queued. The second look then sees what arrived during the sleep.
    if (!skip && op->filesize == 0 && queue_.Count() <= 2) {
        // An empty file is often followed at once by its content.
        clock_->SleepMs(EmptyWriteGraceMs, [this] { return ShutdownRequested(); });
        skip = CanSkipAsyncOperation(op, &later);
    }
    if (!skip) return false;
    {
        QueueLock lock(queue_);
        // Stored in the later row as well, so a restart keeps them.
        if (!later->attrset && op->attrset) UpdateQueuedOperationAttributes(later, op->attributes, true);
    }
    fileCache_->RemoveCachedFile(op->srcpath.GetString());
    return true;
}

// Hashes the queued data and hands its size and MD5 to the disk, which removes what an interrupted
// upload of this path left behind. Most failures are only reported, and the upload goes ahead.
void KelvorDiskAsync::RemoveInterruptedWriteLeftovers(QueuedOperation* op) {
    CacheFileHandle handle = fileCache_->GetReadHandle(op->srcpath.GetString(), false, nullptr);
    // Without its data the write fails on its own; nothing to compare with.
    if (!handle) return;
    try {
        MD5Helper md5;
        char buffer[65536];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, handle.File())) > 0;)
            md5.UpdateHash(buffer, int64_t(got));
        // Read before the handle is closed. A read error ends the loop just as the end of the file
        // does, and the hash would then cover only part of the data.
        const bool readFailed = ferror(handle.File()) != 0;
        const int64_t size = GetFileSizeFromHandle(handle.File());
        handle.Close();
        if (readFailed) KD_THROW(xFileReadFailed, "Cannot read the queued data of %s", op->path);
        Disk().RemoveInterruptedWriteLeftovers(op->path.GetString(), size, md5.FinalizeHashHex().GetString());
    } catch (const KDException& e) {
        // An abort or a silent store must reach the retry loop. Swallowed here, it would let the
        // caller clear interruptedWrite_ with the leftovers not dealt with.
        if (e.FindNestedException(xOperationAborted) || e.IsUnansweredException()) KD_RETHROW(e);
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etWarning, e, "Leftovers of an interrupted write not removed: %s", op->path);
    }
}

void KelvorDiskAsync::UploadQueuedFile(QueuedOperation* op, CStr* attributes, int64_t* sent) {
    const char* key = op->srcpath.GetString();
    const char* path = op->path.GetString();
    CacheFileHandle handle = fileCache_->GetReadHandle(key, false, nullptr);
    if (!handle) KD_THROW(xFileNotFound, "UploadFileFromCache missing temp file: %s", path);
    CStr etag;
    const int64_t size = GetFileSizeFromHandle(handle.File());
    Disk().WriteFile(path, size, ReadQueuedFileData, handle.File(), true, false, attributes, sent, &etag, 0, nullptr);
    {
        // Marked before the key goes: from here on reads of the write take path from the disk.
        QueueLock lock(queue_);
        op->uploaded = true;
    }
    // The uploaded data stays as path's cached copy.
    handle.Keep(path, etag.GetString());
    CrashPoint("rebind");
}

// True lets the row go, false keeps it because the archive failed. The data is deleted only after
// it has been archived, or when it is not wanted.
bool KelvorDiskAsync::ArchiveFailedUpload(QueuedOperation* op, bool aborted) {
    const char* key = op->srcpath.GetString();
    const char* path = op->path.GetString();
    try {
        CacheFileHandle data;
        // After a cancel the handle stays empty on purpose, so the next test takes the same way as
        // for missing data: the key is removed and nothing is archived.
        if (!aborted) data = fileCache_->GetReadHandle(key, false, nullptr);
        if (!data) {
            fileCache_->RemoveCachedFile(key);
            return true;
        }
        // Data kept in the database has no local file: it is copied.
        CStr local;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is not taken for a regular file. The
        // path is then emptied and the archive has the descriptor to work from.
        if (!(fileCache_->GetPathForCachedFile(key, false, local) && ::lstat(local.GetString(), &st) == 0 &&
              S_ISREG(st.st_mode)))
            local.Empty();
        FailedUpload upload;
        upload.baseFolder = cacheDirectory_.GetString();
        upload.remotePath = path;
        upload.time = clock_->WallTime();
        upload.id = op->operationid;
        upload.localPath = local.GetString();
        upload.data = data.Descriptor();
        // A failure here throws past the removal below, which is why the copy in the cache is
        // deleted only afterwards.
        const CStr archive = KeepFailedUpload(upload);
        data.Close();
        fileCache_->RemoveCachedFile(key);
        if (kelvorDebugLevel > 0) {
            // Built only to carry the notice and never thrown: the archiving has succeeded.
            const KDException notice(xFileWriteFailed, __FILE__, __LINE__, "", "xFileWriteFailed",
                                     static_cast<const KDException*>(nullptr), path);
            ExternDebugPrintException(etInformational, notice, "A copy of the file was archived to \"%s\"", archive);
        }
        return true;
    } catch (const KDException& e) {
        // The data stays in the cache and the row stays queued.
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etWarning, e, "Failed to remove cached file for failed upload (%lld)",
                                      static_cast<long long>(op->operationid));
        return false;
    }
}
