// Construction, start and stop, queuing the operations, merging attributes
// and the reports.
#include "diskformats/KelvorDiskAsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationReport.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/KXMLEscape.h"
#include "foundation/UniqueFd.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Null and empty count alike as no attributes, so a write given an empty string still takes over a
// pending SetAttr's attributes in QueueWrite.
bool HasAttributes(const CStr* attributes) { return attributes && attributes->NotEmpty(); }

}  // namespace

KelvorDiskAsync::KelvorDiskAsync(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : AsyncThread("KDAsync"),
      clock_(std::move(clock)),
      onlineCheck_(onlineCheck ? onlineCheck : &KelvorOnlineCheck::Instance()) {}

// The thread is stopped before the records go back to the pool, because it works on the same
// queue. The rows are not deleted here, so the operations are loaded again at the next start.
KelvorDiskAsync::~KelvorDiskAsync() {
    Shutdown();
    while (QueuedOperation* op = queue_.RemoveFirst()) operationPool_.Release(op);
}

// Until Load has bound a disk this throws, so a call made too early fails with an exception
// instead of using a null pointer.
KelvorDiskBase& KelvorDiskAsync::Disk() const {
    if (!disk_) KD_THROW(xAssertFailed, "disk != NULL");
    return *disk_;
}

void KelvorDiskAsync::Init(KelvorDiskBase* disk) {
    Load(disk);
    Start();
}

void KelvorDiskAsync::Load(KelvorDiskBase* disk) {
    if (!disk) KD_THROW(xAssertFailed, "disk != NULL");
    // Shutdown leaves disk_ set, so a second Load or Init on the same object throws even after a
    // stop.
    if (disk_) KD_THROW(xAlreadyConfigured, "The queue is already bound to a disk");
    disk_ = disk;
    fileCache_ = disk->GetFileCache();
    cacheDB_ = disk->GetCacheDB();
    {
        // Read into a list of our own: the database lock is never held while
        // waiting for the queue lock (readers take them the other way round).
        QueuedOperationList loaded;
        cacheDB_->GetQueuedOperations(loaded, operationPool_);
        queue_.AppendFrom(&loaded);
    }
    // Collects the data keys of the writes still to be uploaded. Once the walk is done, a
    // queued-data entry whose key is not in this set belongs to no row.
    std::set<std::string> keys;
    // Lock order as everywhere: the queue's lock, then the database's.
    for (QueuedOperation* op : queue_.RemovalWalk()) {
        // No thread has taken an operation yet. A flag left set would keep the operation out of
        // the reports and stop attributes from being merged into or past it.
        op->inProgress = false;
        if (op->type == Write) {
            // For a Write, srcpath holds the random key of its cached data, not a source path.
            CacheEntryPtr data = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(op->srcpath.GetString()));
            if (data && data->type == CacheEntryTypeQueuedData) {
                keys.insert(op->srcpath.GetString());
            } else {
                // Uploaded and re-bound as the path's copy before a crash
                // kept the row from going: nothing is left to upload.
                if (kelvorDebugLevel > 2) ExternDebugPrint("Queued write of %s has no data left; dropped", op->path);
                RemoveQueuedOperation(op);
            }
        }
    }
    // Data bound before a crash stopped its row from being stored: that
    // write never returned success, so nothing refers to it.
    CacheEntryListPtr data = OwnCacheEntryList(cacheDB_, cacheDB_->GetCacheEntriesByType(CacheEntryTypeQueuedData));
    if (data)
        for (CacheEntry* entry : data->Walk())
            if (!keys.count(entry->path.GetString())) fileCache_->RemoveCachedFile(entry->path.GetString());
    // Only the first row can have been running when the process stopped.
    const QueuedOperation* first = queue_.GetFirst();
    // Read after the walk above, so a finished write dropped there is not taken for the
    // interrupted one. 0 means that the queue is empty or starts with another kind of operation.
    interruptedWrite_ = first && first->type == Write ? first->operationid : 0;
    // Counts only the rows that survived the walk: five loaded and one dropped gives four posts,
    // one for each operation left to run.
    if (queue_.Count() > 0) semaphore_.Post(queue_.Count());
}

void KelvorDiskAsync::Start() {
    // Called only for its check: it throws when Load has not run.
    Disk();
    if (started_) return;
    if (const int error = StartAsyncThread()) KD_THROW(xFailed, "Cannot start the queue thread (%d)", error);
    // Set only after the thread has started, so after a failed start Shutdown has nothing to wait
    // for and Start may be tried again.
    started_ = true;
}

// The post wakes a thread blocked on the semaphore, which would otherwise sleep until its wait ran
// out. It follows the base call so that the woken thread finds the stop already requested. No
// operation stands behind this post, so a wake-up does not prove that the queue holds work.
void KelvorDiskAsync::ShutdownAsyncThread() {
    AsyncThread::ShutdownAsyncThread();
    semaphore_.Post();
}

void KelvorDiskAsync::Shutdown() {
    // Makes a repeated call harmless, such as the destructor's after an explicit Shutdown.
    if (!started_) return;
    ShutdownAsyncThread();
    // Aborts an upload under way; its row stays for the next start.
    Disk().CancelActiveOperation(-1);
    // Must come after the cancel above, or the wait could last as long as the upload under way.
    WaitForAsyncShutdown();
    started_ = false;
}

// Marks operations by id instead of removing them here. With 5, 6 and 7 queued, cancelUpTo_
// becomes 7, and an operation added later as 8 is not covered. The list keeps the rows' order, so
// its last record has the highest id.
void KelvorDiskAsync::CancelQueuedOperations() {
    QueueLock lock(queue_);
    const QueuedOperation* last = queue_.GetLast();
    if (!last) return;
    int64_t current = cancelUpTo_.load();
    // Only ever raises the mark. A failed exchange reloads current, so the loop ends as soon as
    // another caller has stored an equal or higher id.
    while (current < last->operationid && !cancelUpTo_.compare_exchange_weak(current, last->operationid)) {
    }
}

// --- queue records

QueuedOperation* KelvorDiskAsync::NewOperation(OperationType type, const char* path, const char* srcpath) {
    // Records are reused, so each field is set again here; otherwise a value from an earlier
    // operation could end up in the new row.
    QueuedOperation* op = operationPool_.Get();
    op->operationid = 0;
    op->type = type;
    op->path = path ? path : "";
    op->srcpath = srcpath ? srcpath : "";
    op->filesize = 0;
    op->attributes.Empty();
    op->attrset = false;
    op->inProgress = false;
    op->uploaded = false;
    return op;
}

void KelvorDiskAsync::AddQueuedOperation(QueuedOperation* op) {
    // Insert and append under one hold, so the list keeps the rows' order.
    QueueLock lock(queue_);
    // If the insert fails, op is in neither the list nor the semaphore's count, so returning it to
    // the pool undoes everything and the caller gets the exception.
    try {
        cacheDB_->AddQueuedOperation(*op);
    } catch (const KDException& e) {
        operationPool_.Release(op);
        KD_RETHROW(e);
    }
    queue_.PutRear(op);
    // Posted after the append, so that a thread woken by it finds the record in the list.
    semaphore_.Post();
}

void KelvorDiskAsync::RemoveQueuedOperation(QueuedOperation* op) {
    {
        QueueLock lock(queue_);
        queue_.Remove(op);
    }
    // Copied first, because the record may be reused as soon as it is back in the pool.
    const int64_t id = op->operationid;
    operationPool_.Release(op);
    // Comes last: if the delete throws, the record is already gone from the list and only the row
    // remains, which the next Load reads again.
    cacheDB_->DeleteQueuedOperation(id);
}

void KelvorDiskAsync::UpdateQueuedOperationAttributes(QueuedOperation* op, const CStr& attributes, bool attrset) {
    QueueLock lock(queue_);
    // The row is changed before the record, so if the database throws, the record keeps its old
    // attributes and the two still agree.
    cacheDB_->UpdateQueuedOperationAttributes(op->operationid, attributes, attrset);
    op->attributes = attributes;
    op->attrset = attrset;
}

void KelvorDiskAsync::RemoveAbsorbedSetAttr(QueuedOperation* op) {
    try {
        RemoveQueuedOperation(op);
    } catch (const KDException& e) {
        // The write is stored with the attributes; a SetAttr row left behind
        // is skipped when it runs.
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to remove queued operation");
    }
}

void KelvorDiskAsync::QueueSimple(OperationType type, const char* path, const char* srcpath) {
    AddQueuedOperation(NewOperation(type, path, srcpath));
}

// --- queuing

void KelvorDiskAsync::CreateDirectory(const char* path, int /*logId*/) {
    if (!CheckCreateDirectoryRequest(path)) return;
    Disk().CheckBucketAccess(daWrite);
    QueueSimple(CreateDir, path, nullptr);
}

void KelvorDiskAsync::SetFileAttributes(const char* path, CStr& attributes, int /*logId*/) {
    if (!path || !*path) return;
    Disk().CheckBucketAccess(daWrite);
    if (!PathExists(path)) KD_THROW(xFileNotFound, "Path: %s", path);
    // A merge changes an operation that is already queued, so no row is added and the semaphore is
    // not posted.
    if (CheckCombineAttributesForSetAttr(path, attributes)) return;
    QueuedOperation* op = NewOperation(SetAttr, path, nullptr);
    op->attributes = attributes;
    op->attrset = true;
    AddQueuedOperation(op);
}

// The record's path is the destination and its srcpath the source, the reverse of the parameter
// order. overwrite is checked here only and is not kept in the record.
void KelvorDiskAsync::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move,
                                   bool /*noCache*/, int /*logId*/) {
    Disk().CheckBucketAccess(daWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(source));
    if (!entry) KD_THROW(xFileNotFound, "CopyMovePath: %s", source);
    if (!overwrite && std::unique_ptr<DirectoryEntry>(GetDirectoryEntry(destination)))
        KD_THROW(xFileExists, "CopyMovePath file destination exists: %s", destination);
    // The source's entry decides the kind: moving a directory queues MoveDir, copying a file
    // queues CopyFile.
    const OperationType type = entry->isDirectory ? (move ? MoveDir : CopyDir) : (move ? MoveFile : CopyFile);
    QueueSimple(type, destination, source);
}

void KelvorDiskAsync::Delete(const char* path, int /*logId*/, BackupJobConfig* /*job*/) {
    Disk().CheckBucketAccess(daWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
    // File or directory is settled now, from the view that includes pending operations, so a file
    // whose write is still queued can be deleted too.
    QueueSimple(entry->isDirectory ? DeleteDir : DeleteFile, path, nullptr);
}

void KelvorDiskAsync::RunArchiveCleanup(int days) {
    // The number of days travels as decimal text in the path field, so 30 is stored as "30".
    QueueSimple(ArchiveCleanup, CStr::FormatStatic("%d", days).GetString(), nullptr);
}

void KelvorDiskAsync::RunConsistencyCheck() { QueueSimple(ChkDsk, nullptr, nullptr); }

void KelvorDiskAsync::WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool /*noCache*/,
                                bool noTrack, CStr* attributes, int64_t* /*sent*/, CStr* /*etag*/, int /*logId*/,
                                BackupJobConfig* /*job*/) {
    Disk().CheckBucketAccess(daWrite);
    if (size < 0) KD_THROW(xAssertFailed, "fileSize >= 0");
    // The limit is inclusive: 65536 bytes go into the row, 65537 take the cache file below.
    if (size <= InlineDataLimit) {
        // Small data goes into the row's own commit: one sync instead of the
        // data file's, the folder's and the commit's.
        std::string data;
        data.reserve(size_t(size));
        // Runs without the queue lock, so a slow source does not hold up other callers. Nothing is
        // queued until all the data has been read.
        CopyData(path, size, getData, user, noTrack,
                 [&](const char* bytes, int length) { data.append(bytes, length); });
        QueueWrite(path, size, attributes, [&](const char* key, QueuedOperation& op) {
            fileCache_->QueueInlineData(key, data.data(), size, op);
        });
        return;
    }
    // Dropped unqueued (a failure before the store), the copy is discarded.
    CacheFileHandle handle = CopyIntoCache(path, size, getData, user, noTrack);
    // Data bound and row stored in one commit: both or neither survive.
    QueueWrite(path, size, attributes, [&](const char* key, QueuedOperation& op) { handle.Queue(key, op); });
}

void KelvorDiskAsync::QueueWrite(const char* path, int64_t size, const CStr* attributes,
                                 const std::function<void(const char* key, QueuedOperation& op)>& store) {
    char key[MaxRandomHexLength + 1];
    GetRandomHexString(key, 32);
    QueuedOperation* op = NewOperation(Write, path, key);
    op->filesize = size;
    try {
        CrashPoint("synced");
        // The queue lock spans the merge, the store and the append, so the
        // list keeps the rows' order and a pending SetAttr goes only once the
        // write that takes its attributes is stored.
        QueueLock lock(queue_);
        // Looked up even when the caller brings attributes, since the pending SetAttr is
        // superseded either way; the caller's attributes win over its own.
        QueuedOperation* setAttr = FindSetAttrForWrite(path);
        if (HasAttributes(attributes)) {
            op->attributes = *attributes;
            op->attrset = true;
        } else if (setAttr) {
            op->attributes = setAttr->attributes;
            op->attrset = setAttr->attrset;
        }
        // If this throws, the list is unchanged and the pending SetAttr still stands with its
        // attributes.
        store(key, *op);
        queue_.PutRear(op);
        // The list now holds the record. Clearing op keeps the handler below from returning a
        // linked record to the pool if a later step throws.
        op = nullptr;
        semaphore_.Post();
        CrashPoint("insert");
        if (setAttr) RemoveAbsorbedSetAttr(setAttr);
    } catch (const KDException& e) {
        if (op) operationPool_.Release(op);
        KD_RETHROW(e);
    }
}

// Syncing a file does not by itself make its name in the folder durable, so the folder needs its
// own fsync. A path such as "cache/12" gives the folder "cache", and one without a slash gives
// ".".
void KelvorDiskAsync::SyncCacheFolder(int64_t cacheid) {
    const CStr local = fileCache_->GetPathForCachedFile(cacheid);
    const char* slash = strrchr(local.GetString(), '/');
    const std::string folder = slash ? std::string(local.GetString(), size_t(slash - local.GetString())) : ".";
    FileSystemCalls& fs = FileSystemCalls::Current();
    UniqueFd dir(fs.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!dir || fs.Fsync(dir.Get()) != 0) {
        // Saved at once, because later calls may change errno before the message is built.
        const int err = errno;
        KD_THROW(xFileWriteFailed, "Queued file write failed (%d): %s", err, strerror(err));
    }
}

void KelvorDiskAsync::CopyData(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noTrack,
                               const std::function<void(const char* bytes, int length)>& sink) {
    // The lower bound of 1 keeps the buffer from being empty for a file of size 0. A size of 100
    // gives a 100-byte buffer, and larger files stop at 1048576.
    const int piece = static_cast<int>(std::min<int64_t>(std::max<int64_t>(size, 1), TransferBufferSize));
    std::unique_ptr<char[]> buffer(new char[size_t(piece)]);
    ActiveOperation operation(Disk().ActiveOperations(noTrack), WriteCache, path, clock_.get());
    fileCache_->CheckCacheSize(size);
    int64_t copied = 0;
    while (copied < size) {
        // A write of 2500000 bytes is read as 1048576, 1048576 and 402848, if the source fills
        // each request.
        const int want = static_cast<int>(std::min<int64_t>(size - copied, piece));
        int length = 0;
        // A source that ends early only leaves the loop; the size check after it turns that into
        // an error. One that returns true with no bytes is asked again.
        if (!getData(buffer.get(), &length, want, user)) break;
        if (length < 0 || length > want) KD_THROW(xClientDisconnected, "File data longer than its size");
        operation.ReportProgress(length, size);
        if (length > 0) sink(buffer.get(), length);
        // Checked after each piece, so a cancel takes effect once the current getData call
        // returns. Throwing here means the write is never queued.
        if (operation.cancelled) KD_THROW_MSG(xOperationAborted, "Queued file write cancelled");
        copied += length;
        CrashPoint("copy");
        // A full cache slows the copy rather than stopping it: there is one pause per piece, and
        // the loop then goes on without testing again for room.
        if (!fileCache_->WillFitInCache(size)) {
            clock_->SleepMs(OfflinePollMs);
            fileCache_->CheckCacheSize(size);
        }
    }
    if (copied != size) KD_THROW_MSG(xClientDisconnected, "Incomplete file upload");
}

CacheFileHandle KelvorDiskAsync::CopyIntoCache(const char* path, int64_t size, GetFileDataFunc getData, void* user,
                                               bool noTrack) {
    // Dropped on a failure: the incoming file and its row go.
    CacheFileHandle handle = fileCache_->GetWriteHandle();
    CopyData(path, size, getData, user, noTrack, [&](const char* bytes, int length) {
        if (fwrite(bytes, 1, size_t(length), handle.File()) != size_t(length)) {
            const int err = errno;
            KD_THROW(xFileWriteFailed, "Queued file write failed (%d): %s", err, strerror(err));
        }
    });
    // The row must never name data a power loss could shorten.
    FileSystemCalls& fs = FileSystemCalls::Current();
    // fflush must come first: fsync covers only what the kernel has, not bytes still in the
    // stream's buffer.
    if (fflush(handle.File()) != 0 || fs.Fsync(handle.Descriptor()) != 0) {
        const int err = errno;
        KD_THROW(xFileWriteFailed, "Queued file write failed (%d): %s", err, strerror(err));
    }
    SyncCacheFolder(handle.CacheId());
    return handle;
}

// --- merging attributes

bool KelvorDiskAsync::CheckCombineAttributesForSetAttr(const char* path, const CStr& attributes) {
    QueueLock lock(queue_);
    // Walks from newest to oldest and gives up at any other kind of operation. With Write a, then
    // SetAttr b, attributes for a merge into the write; with Write a, then MoveFile a to c, the
    // walk stops, since the attributes belong to what is at a after the move.
    for (QueuedOperation* op = queue_.GetLast(); op; op = op->prev[0]) {
        if (op->inProgress || (op->type != Write && op->type != SetAttr)) return false;
        if (op->path == path) {
            UpdateQueuedOperationAttributes(op, attributes, true);
            return true;
        }
    }
    return false;
}

// The newest operation of the path decides. After SetAttr a, Write b, a new write of a takes over
// the SetAttr; after SetAttr a, Write a, the result is null because the later write comes first in
// the walk.
QueuedOperation* KelvorDiskAsync::FindSetAttrForWrite(const char* path) {
    for (QueuedOperation* op = queue_.GetLast(); op; op = op->prev[0]) {
        if (op->inProgress || (op->type != Write && op->type != SetAttr)) return nullptr;
        if (op->path == path) return op->type == SetAttr ? op : nullptr;
    }
    return nullptr;
}

bool KelvorDiskAsync::CheckCombineAttributesForWrite(const char* path, CStr& taken) {
    QueueLock lock(queue_);
    QueuedOperation* op = FindSetAttrForWrite(path);
    if (!op) return false;
    // Copied before the removal, which returns the record to the pool. When nothing is found,
    // taken is left unchanged.
    taken = op->attributes;
    RemoveQueuedOperation(op);
    return true;
}

// --- reports

void KelvorDiskAsync::GetQueuedOperationXML(CStr& text) {
    int listed = 0, extra = 0;
    int64_t extraSize = 0;
    for (QueuedOperation* op : queue_.Walk()) {
        if (op->inProgress) continue;
        if (listed < ReportedOperations) {
            const char* name = GetOperationName(op->type).shortName;
            text +=
                CStr::FormatStatic("<%s><path>%s</path><size>%ld</size></%s>", name,
                                   XMLEncode(op->path.GetString()).GetString(), static_cast<long>(op->filesize), name);
            ++listed;
        } else {
            ++extra;
            extraSize += op->filesize;
        }
    }
    // The path element of Extra holds a count, not a path: with 45 pending operations, 40 are
    // listed and Extra carries 5 and the sum of their sizes.
    if (extra > 0)
        text +=
            CStr::FormatStatic("<Extra><path>%d</path><size>%ld</size></Extra>", extra, static_cast<long>(extraSize));
}

CStr KelvorDiskAsync::GetOperationReportXML() {
    const int queued = queue_.Count();
    // An estimate of the text's length: three queued operations give 2000, and more than 40 give
    // 20500, as the rest share one Extra element.
    CStr text(static_cast<unsigned>(500 + (queued > ReportedOperations ? 20000 : 500 * queued)));
    text += "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport>";
    text += "<activeOperations>";
    Disk().GetActiveOperationXML(text);
    text += "</activeOperations><queuedOperations>";
    GetQueuedOperationXML(text);
    text += "</queuedOperations>";
    if (StoreUnreachable()) text += CStr::FormatStatic("<queueStatus>%s</queueStatus>", StoreUnreachableText);
    text += "</operationReport>";
    return text;
}

OperationReport* KelvorDiskAsync::GetOperationReport(OperationReport* report) {
    // Owns a newly made report until the end, so an exception during the walk frees it. A report
    // passed in by the caller is never freed here.
    std::unique_ptr<OperationReport> made(report ? nullptr : new OperationReport());
    OperationReport* out = report ? report : made.get();
    for (QueuedOperation* op : queue_.Walk()) {
        if (op->inProgress) continue;
        // Counts entries already in a report passed in: one that arrives with 10 lists 30 queued
        // operations, and the rest go into the extra totals.
        if (out->Count() < ReportedOperations) {
            out->AddEntry(op->type, 0, op->path.GetString(), op->filesize, 0, 0);
        } else {
            ++out->extraOperations;
            out->extraSize += op->filesize;
        }
    }
    if (StoreUnreachable()) out->queueStatus = StoreUnreachableText;
    made.release();
    return out;
}

bool KelvorDiskAsync::QuickAccessCheck(int access) { return Disk().QuickAccessCheck(access); }
