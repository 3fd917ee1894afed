#pragma once
// DirectoryCache: the directory listings of one online disk, served from the
// disk's CacheDB (one type-1 row per directory, its entries in direntries).
// A listing is fetched through the disk's IDirectoryProvider on first use,
// re-validated by ETag after the check interval, edited in place when the
// disk changes an entry, and marked dirty while the directory still has to be
// written to the bucket. The thread "DirectoryCache" writes dirty directories
// every flush interval while the service is online and then posts the list of
// flushed paths to the directories-flushed observers.
//
// Ownership: the provider and the CacheDB are the disk's and must outlive the
// cache; lists and entries returned are new heap objects the caller owns.
// Thread safety: every operation may be called from any thread; the flush
// thread runs passes concurrently. One recursive lock per directory
// (DirectoryLock.h) serialises reading, re-validating, editing and renaming
// it, so the provider may call back for the same directory on the same
// thread. Parent listings touched by ModifyCachedDirectoryEntry and
// subdirectories removed by DeleteCachedDirectoryAndSubdirectories are changed
// without their own locks.
// A flush holds a directory's lock only to read its row and, after the
// bucket's calls, to settle it: it never waits for the network under it. It
// marks the row clean only when the cache did not mark it dirty meanwhile
// (DirectoryFlushWatch.h). A second lock per directory, its publish lock, is
// held by the flush from reading the row to settling it and by LockDirectory,
// so a format's own rewrite of the directory's pointer never interleaves with
// the flush's write; look-ups and edits never take it.
// Lock order: publish lock, then directory lock, then the file cache's size
// lock, then the database lock, then the flush watch's lock; no publish or
// directory lock is ever taken while holding a later lock of this list.
// Failures: database and provider failures pass on as KDException; flush
// failures never leave a flush pass (logged, retried in the next one).

#include <atomic>
#include <cstdint>
#include <memory>

#include "diskcore/DirectoryFlushWatch.h"
#include "diskcore/DirectoryLock.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KObservable.h"
#include "foundation/KelvorStringArray.h"

class CacheDB;
class DirectoryEntry;
class DirectoryList;
class IDirectoryProvider;
class KelvorOnlineCheck;

// The directories-flushed notice: the paths written in one pass.
using DirectoriesFlushedNotifier = KObservable<KelvorStringArray, int, 0>;

class DirectoryCache : public AsyncThread {
public:
    static constexpr int MinimumInterval = 5;       // seconds; shorter intervals are raised to it
    static constexpr int64_t PollMs = 1000;         // the flush thread looks this often
    static constexpr int64_t NoticeDelayMs = 5000;  // between a pass and its notice

    // onlineCheck: asked before each pass (null: the process's instance).
    explicit DirectoryCache(std::shared_ptr<KDClock> clock = KDClock::System(),
                            KelvorOnlineCheck* onlineCheck = nullptr);
    ~DirectoryCache() override;
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;

    // Stores the arguments, applies the intervals and starts the thread.
    void Init(IDirectoryProvider* provider, CacheDB* cacheDB, int checkInterval, int flushInterval);
    // Values below 5 other than -1 become 5; -1 turns checks (or flushing) off.
    void SetCacheCheckInterval(int checkInterval, int flushInterval);
    // Stops the thread and flushes once more (unless flushing is off); that
    // pass does not wait for an unreachable bucket: what it cannot write stays
    // dirty in the database.
    void Shutdown();
    int GetCheckInterval() const { return checkInterval_; }
    int GetFlushInterval() const { return flushInterval_; }

    DirectoriesFlushedNotifier& GetDirectoriesFlushedNotifier() { return directoriesFlushedNotifier_; }
    // The id under which flush failures are reported.
    int GetActivityId() const { return activityId_; }

    // --- Whole cache.
    void ClearDirectoryCache();
    void ExpireDirectoryCache();

    // --- One directory.
    // An empty, clean listing checked now, replacing any row of the path.
    void AddNewDirectory(const char* path, const char* etag);
    void DeleteCachedDirectory(const char* path);
    // The directory and every listing below it (an exact prefix: no pattern).
    void DeleteCachedDirectoryAndSubdirectories(const char* path);
    void UpdateCachedDirectoryEtag(const char* path, const char* etag);
    // A new list (caller owns), or null when the directory does not exist.
    DirectoryList* GetCachedDirectoryListing(const char* path);
    // A new entry (caller owns), or null.
    DirectoryEntry* GetCachedDirectoryEntry(const char* path, const char* filename);
    // Adds or replaces entry and/or removes removeName (either may be null),
    // marks the listing and its parent's listing dirty and renews the
    // directory's time in its parent. Nothing happens when the directory does
    // not exist.
    void ModifyCachedDirectoryEntry(const char* path, const DirectoryEntry* entry, const char* removeName);
    void AddUpdateCachedDirectoryEntry(const char* path, const DirectoryEntry* entry) {
        ModifyCachedDirectoryEntry(path, entry, nullptr);
    }
    void DeleteCachedDirectoryEntry(const char* path, const char* filename) {
        ModifyCachedDirectoryEntry(path, nullptr, filename);
    }
    // Moves oldPath's listing to newPath (etag, checked now), then every row
    // below oldPath (cached listings and file copies alike).
    void RenamePath(const char* oldPath, const char* newPath, const char* etag);
    // When the row is dirty: clears dirty, replaces the etag (unless null),
    // renews the check time when asked.
    void ClearDirtyFlag(const char* path, bool touchCheckTime, const char* etag);
    // Path's publish lock, then its directory lock, for as long as it lives.
    class DirectoryHold {
    public:
        DirectoryHold(DirectoryCache& cache, const char* path);

    private:
        AutoDirectoryLock publish_;    // keeps the directory's flush out
        AutoDirectoryLock directory_;  // the directory's lock
    };
    // Holds path's locks while the hold lives (may wait for them). A flush of
    // the directory rewrites its pointer under the same publish lock, so a
    // format that replaces that pointer under the hold never has the old one
    // written back after its delete.
    std::unique_ptr<DirectoryHold> LockDirectory(const char* path);
    // One flush pass; waits 5 s before posting the notice when it wrote any
    // directory. A connection failure ends it while offline or once the
    // thread was told to stop (the final pass of Shutdown); an abort (37)
    // always does.
    void FlushDirtyDirectories();

protected:
    // The flush loop.
    void ExecuteAsyncThread() override;

private:
    // The cacheid of a current listing of path, or 0. Fresh, when given,
    // receives a list just fetched from the provider. REQUIRES path's lock.
    int64_t UpdateCachedDirectoryListing(const char* path, DirectoryList** fresh);
    // Marks the row of path dirty and notes it for a flush watching path.
    void MarkDirty(int64_t cacheid, const char* path);
    // Writes one dirty directory; false when the pass must end (stopped or offline).
    bool FlushOne(int64_t cacheid, const CStr& path, KelvorStringArray& flushed, int& failures);
    // The tag of row cacheid while it is path's and dirty, read under path's lock.
    bool ReadDirtyRow(int64_t cacheid, const CStr& path, CStr& etag);
    // After a flush wrote path, under path's lock: drops a row changed
    // elsewhere, else takes etag and marks the row clean. A row the cache
    // marked dirty since watching began stays dirty (and, when changed
    // elsewhere, stays with its old tag for the next pass to find).
    void SettleFlushedRow(int64_t cacheid, const CStr& path, const CStr& etag, bool changedElsewhere,
                          const DirectoryFlushWatch::Watching& watching);
    void RunFlushPass(bool cutWaitOnStop);
    int64_t Now() const { return static_cast<int64_t>(clock_->WallTime()); }

    const std::shared_ptr<KDClock> clock_;                   // check times, polls and the notice delay
    KelvorOnlineCheck* onlineCheck_;                         // asked before each pass; not owned
    IDirectoryProvider* provider_ = nullptr;                 // the disk; not owned
    CacheDB* cacheDB_ = nullptr;                             // the disk's database; not owned
    std::atomic<int> checkInterval_{120};                    // seconds; -1 never
    std::atomic<int> flushInterval_{10};                     // seconds; -1 never
    bool initialised_ = false;                               // between Init and Shutdown
    const int activityId_;                                   // flush failures are reported under it
    DirectoryLockPool lockPool_{5, 25};                      // records of the directory locks
    DirectoryLockTable directoryLocks_;                      // directory locks by path hash
    DirectoryLockPool publishPool_{5, 25};                   // records of the publish locks
    DirectoryLockTable publishLocks_;                        // publish locks by path hash
    DirectoryFlushWatch flushWatch_;                         // directories being flushed, changed meanwhile or not
    DirectoriesFlushedNotifier directoriesFlushedNotifier_;  // the directories-flushed notice
};
