#pragma once
// KelvorDiskAsync: the write-behind online disk over one format disk. Every
// changing call is checked, stored as one row of the disk's "cache.db"
// (queuedoperations) and answered at once; a written file's data is first
// copied into the file cache as an entry of type 3 named by a random key.
// The thread "KDAsync" carries the operations out one at a time, oldest
// first, waiting while offline and retrying up to the bucket's "retryCount".
// A try the store never answered (StoreUnreachable) uses no retry: the
// thread waits 1 s, doubling up to 60 s, and tries again until it answers.
// Reads, entries and listings answer as if every queued operation had run.
//
// Durability: WriteFile returns only once the data and its row are durable,
// so a row never names data a crash could shorten, and stored data never
// lacks its row. Data of up to InlineDataLimit bytes is stored in its type-3
// row, in the same commit as the queued row (one sync). Larger data is
// copied into a cache file; the file and then the cache folder are fsynced,
// then the data is bound and the row stored in one commit. That file's
// incoming row skips its sync: a crash can only leave a file no row names,
// which the next start removes. Init also drops type-3 data no row names.
//
// Queued operation states: queued (row and record) -> in progress (the first
// one, taken by the thread) -> gone (row and record removed: success, final
// failure, cancel, superseded). An operation cut off by Shutdown stays queued
// and runs again after the next Init; before the first loaded row runs, when
// it is a write, the disk removes what a cut-off attempt of it left on the
// bucket (RemoveInterruptedWriteLeftovers). A write's data ends as the cached copy
// of its path, in the "FailedUploads" folder, or deleted (a cancel only). A
// write whose upload went through is marked uploaded (in memory) before its
// data becomes the path's copy and the row goes: a read that meets it from
// then on reads the path through the format disk, and a read that took the
// data's key just before looks once more when the key is gone.
//
// Ownership: the format disk and the watcher are not owned; the disk must
// outlive Shutdown. Entries, lists and reports returned are the caller's.
// Thread safety: every public operation may be called from any thread.
// Lock order: the queue lock (recursive, the list's) before the cache
// database's lock and the file cache's locks; the thread never holds the
// queue lock while it runs an operation, and reads hold it for their whole
// look-up (including the format disk's). cancelRequested and paused are
// atomics polled by the thread.
// Failures: KDException to the caller for anything that stops an operation
// from being queued (access, look-ups, the local copy, the database); errors
// of execution are reported, retried and end in removal, never reaching the
// caller who queued. Only the store's answers use up retries: a write ends in
// "FailedUploads" after a store refused it, never while it cannot be reached.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "diskcore/CacheDB.h"
#include "diskcore/KelvorDiskAPI.h"
#include "diskformats/OperationStack.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KSemaphore.h"

class CacheFileHandle;
class DirectoryEntry;
class DirectoryList;
class FileCache;
class KelvorDiskBase;
class KelvorOnlineCheck;
class OperationReport;

// Told on the queue thread after a queued consistency check ran.
class KelvorDiskAsyncWatcher {
public:
    virtual ~KelvorDiskAsyncWatcher() = default;
    virtual void OnConsistencyCheckComplete() = 0;
};

class KelvorDiskAsync : public KelvorDiskAPI, public AsyncThread {
public:
    static constexpr int TransferBufferSize = 1048576;  // bytes per piece of a queued write's copy
    static constexpr int IdleWaitMs = 10000;            // idle wait before a file-cache trim
    static constexpr int OfflinePollMs = 1000;          // while offline or paused; also a full cache
    static constexpr int RetryPauseMs = 2000;           // after a failed attempt the store answered
    static constexpr int UnreachableWaitMs = 1000;      // first wait after a try the store did not answer; doubled
    static constexpr int UnreachableWaitMaxMs = 60000;  // ... up to this
    static constexpr int EmptyWriteGraceMs = 5000;      // an empty write waits for its content
    static constexpr int ReportedOperations = 40;       // listed one by one in reports
    static constexpr int64_t InlineDataLimit = 65536;   // bytes of a write kept in its database row

    // clock: every wait and the times of new entries; onlineCheck (null: the
    // process's) is asked before each attempt. Nothing runs yet.
    explicit KelvorDiskAsync(std::shared_ptr<KDClock> clock = KDClock::System(),
                             KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskAsync() override;
    KelvorDiskAsync(const KelvorDiskAsync&) = delete;
    KelvorDiskAsync& operator=(const KelvorDiskAsync&) = delete;

    // --- the interface
    void CreateDirectory(const char* path, int logId) override;
    void ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache, int logId) override;
    // Returns once the data is durable in the cache and the row is stored.
    // Bad sizes: 90 "fileSize >= 0"; a source short of size: 23; one that
    // delivers more than size: 23 as well (nothing is queued either way).
    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override;
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int logId) override;
    void Delete(const char* path, int logId, BackupJobConfig* job) override;
    void RunArchiveCleanup(int days) override;
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int access) override;

    virtual void SetWatcher(KelvorDiskAsyncWatcher* watcher) { watcher_ = watcher; }

    // --- life cycle
    // The folder under which "FailedUploads" is made (the service's
    // "cacheDirectory"); set before Init. Empty: failed data is deleted
    // with an error report naming it.
    void SetCacheDirectory(const char* folder) { cacheDirectory_ = folder; }
    // Load, then Start.
    void Init(KelvorDiskBase* disk);
    // Binds the disk (configured), loads the rows in operationid order and
    // drops type-3 data no row names. Operations may be queued before Start.
    void Load(KelvorDiskBase* disk);
    // Starts the thread. Before its first operation it takes over an older
    // client's queue log from the cache folder, once.
    void Start();
    // Stops the thread (aborting an upload in progress, whose row stays).
    void Shutdown();

    // --- queue controls
    void PauseQueuedOperations() { paused_ = true; }
    void UnpauseQueuedOperations() { paused_ = false; }
    // Cancels the operations queued up to now (the highest operationid at
    // the call); later ones run. Nothing happens on an empty queue.
    void CancelQueuedOperations();
    bool CancelRequested() const { return cancelUpTo_.load() != 0; }
    int32_t QueuedOperationCount() const { return queue_.Count(); }
    // Operations ended (removed or kept for the next start) since Init.
    int64_t FinishedOperationCount() const { return finished_.load(); }
    // While the thread waits for the store to answer at all; the reports
    // then carry StoreUnreachableText. Clears with the store's next answer
    // or when the operation ends otherwise (a cancel, a stop).
    bool StoreUnreachable() const { return storeUnreachable_.load(); }
    static constexpr const char* StoreUnreachableText =
        "The storage service cannot be reached; queued changes wait and are retried";

    // --- the view over pending operations (REQUIRES the queue lock)
    DirectoryEntry* GetDirectoryEntryInternal(const char* path, QueuedOperation* from, CStr& source);
    DirectoryList* GetDirectoryListingInternal(const char* dir, QueuedOperation* from);

    // --- internals used by the thread; public for tests of single steps
    // Appends the queued operations not in progress: 40, then one "Extra".
    void GetQueuedOperationXML(CStr& text);
    // Merges attributes into the newest pending Write or SetAttr of path
    // (record and row) when only writes and attribute sets, none in
    // progress, stand after it; false when nothing was merged.
    bool CheckCombineAttributesForSetAttr(const char* path, const CStr& attributes);
    // Takes (and removes) the pending SetAttr of path a new write replaces.
    bool CheckCombineAttributesForWrite(const char* path, CStr& taken);
    // op (a Write or SetAttr) is superseded by a later one of its path,
    // found before any other kind; later (may be null) receives it.
    bool CanSkipAsyncOperation(QueuedOperation* op, QueuedOperation** later);

protected:
    void ExecuteAsyncThread() override;
    void ShutdownAsyncThread() override;

private:
    // Holds the queue lock (recursive) for a scope.
    class QueueLock {
    public:
        explicit QueueLock(const QueuedOperationList& queue) : queue_(queue) { queue_.Lock(); }
        ~QueueLock() { queue_.Unlock(); }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

    private:
        const QueuedOperationList& queue_;  // whose lock is held
    };

    // The pending SetAttr of path a new write takes over, or null (only
    // writes and attribute sets of other paths, none in progress, after it).
    // REQUIRES the queue lock.
    QueuedOperation* FindSetAttrForWrite(const char* path);
    // Queues a copy of fields (the legacy import's operations).
    void AddImportedOperation(const QueuedOperation& fields);
    // Inserts the row, appends op and posts; on failure op goes back to the pool.
    void AddQueuedOperation(QueuedOperation* op);
    // Unlinks op, deletes its row, returns op to the pool (also when the delete throws).
    void RemoveQueuedOperation(QueuedOperation* op);
    // Removes a SetAttr a stored write took over; a failure is only reported.
    void RemoveAbsorbedSetAttr(QueuedOperation* op);
    void UpdateQueuedOperationAttributes(QueuedOperation* op, const CStr& attributes, bool attrset);
    QueuedOperation* NewOperation(OperationType type, const char* path, const char* srcpath);
    void QueueSimple(OperationType type, const char* path, const char* srcpath);
    KelvorDiskBase& Disk() const;

    // Stores a write's row (its merged attributes included) through store,
    // which binds the data under key in the row's commit, and appends it.
    void QueueWrite(const char* path, int64_t size, const CStr* attributes,
                    const std::function<void(const char* key, QueuedOperation& op)>& store);
    // Reads exactly size bytes from getData into sink, in pieces, reporting
    // progress; 23 when the source gives less or more, 37 on a cancel.
    void CopyData(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noTrack,
                  const std::function<void(const char* bytes, int length)>& sink);
    // WriteFile's copy into a new incoming cache file, fsynced with its
    // folder; answers its open write handle. On failure nothing is left.
    CacheFileHandle CopyIntoCache(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noTrack);
    void SyncCacheFolder(int64_t cacheid);

    // The thread's steps.
    bool WaitForWork(int64_t ms);
    bool ExecuteQueuedOperation(QueuedOperation* op);
    void RunOnce(QueuedOperation* op, int64_t& sent);
    bool CancelApplies(const QueuedOperation* op) const;
    // After a try of op the store did not answer (e): reports the state once,
    // then waits the next back-off step; a stop or a cancel of op ends it.
    void WaitWhileUnreachable(const QueuedOperation* op, const KDException& e);
    // The store answered: the state and the back-off go.
    void StoreAnswered();
    bool SkipSupersededWrite(QueuedOperation* op);
    // Uploads a write's data, marks it uploaded, and keeps the data as path's cached copy.
    void UploadQueuedFile(QueuedOperation* op, CStr* attributes, int64_t* sent);
    // Before the first run of a write that a stop may have cut off: asks the
    // disk to remove what that attempt left on the bucket. Aborts and
    // failures the store did not answer pass on (the attempt is retried);
    // other failures are reported and the write goes ahead.
    void RemoveInterruptedWriteLeftovers(QueuedOperation* op);
    // Keeps the data of a write that failed for good (KeepFailedUpload) and
    // then drops it from the cache. False when the data could not be kept:
    // it stays, with its row.
    bool ArchiveFailedUpload(QueuedOperation* op, bool aborted);
    bool StopRequested() const { return ShutdownRequested(); }

    // The view's entry of a queued file or directory.
    DirectoryEntry* NewFileEntry(const QueuedOperation* op);
    DirectoryEntry* NewDirectoryEntry(const char* path);

    const std::shared_ptr<KDClock> clock_;                   // every wait; times of new entries
    KelvorOnlineCheck* onlineCheck_;                         // asked before each attempt; not owned
    std::atomic<KelvorDiskAsyncWatcher*> watcher_{nullptr};  // not owned; may be null
    std::atomic<bool> started_{false};                       // between Init and Shutdown
    KelvorDiskBase* disk_ = nullptr;                         // the format disk; not owned
    FileCache* fileCache_ = nullptr;                         // the disk's
    CacheDB* cacheDB_ = nullptr;                             // the disk's
    CStr cacheDirectory_;                                    // base of "FailedUploads"; set before Init
    QueuedOperationList queue_;                              // oldest first; its recursive lock is the queue lock
    KSemaphore semaphore_{0};                                // posted once per operation added
    std::atomic<int64_t> cancelUpTo_{0};                     // cancel operations with ids up to this; 0 none
    std::atomic<bool> paused_{false};                        // the thread holds its operation while set
    std::atomic<int64_t> finished_{0};                       // operations ended since Init
    std::atomic<bool> storeUnreachable_{false};              // the thread waits for the store to answer
    int64_t unreachableWaitMs_ = 0;                          // last back-off step; 0 after an answer; the thread's
    int64_t interruptedWrite_ = 0;                           // first loaded row when a write; the thread's after Load
    StackOperationPool stackPool_{10, 25};                   // the view's steps; used under the queue lock only
    QueuedOperationPool operationPool_{50, 25};              // every queued record; its own lock
};
