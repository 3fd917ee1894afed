#pragma once
// FileCache: local copies of the file contents of one online disk, one file
// per cache entry ("cf-<cacheid>.tmp" in the disk's cache folder), with the
// bookkeeping in the disk's CacheDB (types 0 cached body, 2 incoming file,
// 3 data of a queued upload). Keeps the bytes of bound files under the limit by
// evicting type-0 copies that are not open, counts open handles per cache id,
// and re-validates a copy against the bucket after the check interval.
//
// Cache files hold decrypted copies of encrypted disks: the folder is made
// 0700 and every file is created 0600 with O_EXCL, never through a link.
//
// Ownership: the provider and the CacheDB are the disk's and must outlive the
// cache. Every open handle is a CacheFileHandle (below): the caller owns it and
// it goes back to the cache exactly once, by Keep, Queue or Close, or when it
// is destroyed.
// Thread safety: every operation may be called from any thread.
// Lock order (never taken the other way round; a caller's directory lock comes
// before all of them):
//     size lock (this object)  ->  database lock (CacheDB)  ->  open-count bucket lock
// CheckCacheSize holds the size lock for its whole run; the scan holds the
// database lock and asks the open counts under it. A copy is evicted (row,
// then file) under the database lock and its open-count bucket lock once its
// count was found to be 0, and handles are opened under the same bucket lock,
// so eviction never takes a file that is open.
// Accounting: currentCacheSize is the recorded size of every bound row of
// types 0 and 3. A row's size is subtracted only by the thread that removed
// it after finding it still present under the database lock (TakeRow), or by
// the handler Init installs for rows the database drops because another row
// took their path; so no size is subtracted twice and no local file outlives
// its row.
// Small queued data may live in its type-3 row instead of a local file
// ("inline"): one database commit makes it durable. Read handles of such a
// row are anonymous in-memory files holding a copy of the bytes; binding the
// row to a path writes the bytes out as the path's local file first.
//
// Failures: KDException; database failures pass on as CacheDB's. A missing
// local file behind an entry is a miss (null), not an error.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "diskcore/CacheDB.h"
#include "diskcore/HashBucketHold.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/UniqueFd.h"

class CacheFileHandle;
class IDirectoryProvider;
class KFoundFile;

// Open handles of one cache id; exists only while count is at least 1.
struct _OpenFileCount : KelvorListLinks<_OpenFileCount> {
    int64_t Key() const { return cacheid; }

    int64_t cacheid = 0;  // the key
    int count = 0;        // open handles
};

class FileCache : public AsyncThread, private KFastMutex {
public:
    static constexpr int EvictionCandidates = 20;  // looked at per eviction pass
    static constexpr int CopyBlockSize = 4096;     // bytes per read of CopyCachedFile

    explicit FileCache(std::shared_ptr<KDClock> clock = KDClock::System());
    ~FileCache() override;
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // The "maxCacheSize" setting (MiB) in bytes, in 64 bits; a negative
    // setting means no limit (0).
    static int64_t MaxCacheBytesFromSetting(int64_t mebibytes);
    // Creates the cache folder (mode 0700) when missing and takes group and
    // other access away from an existing one; a link or a non-directory is
    // refused with code 14 "xInvalidDirectory".
    static void PrepareCacheFolder(const char* folder);

    // Stores the arguments (cacheFolder gains a trailing "/"), prepares the
    // folder, drops incoming files of an earlier run and every "cf-*.tmp" no
    // row names, then counts the bytes of bound files. When the folder holds
    // "0.dir" (the older cache layout) and a name decoder is set, starts the
    // thread that imports that layout once (FileCacheImport.cpp).
    void Init(IDirectoryProvider* provider, CacheDB* cacheDB, const char* cacheFolder, int checkInterval,
              int64_t maxCacheSize);
    void SetCacheCheckInterval(int seconds) { checkInterval_ = seconds; }
    // Stores the limit (bytes, 0 none) and evicts down to it.
    void SetMaxCacheSize(int64_t bytes);
    void Shutdown();

    // True when Init found the marker of the older cache layout.
    bool LegacyCacheFound() const { return legacyCacheFound_; }

    // The online path named by a body file of the older cache layout (a
    // ".file" name), false when the name does not decode. The disk formats
    // know those names; the import needs one.
    using LegacyNameDecoder = bool (*)(const char* fileName, CStr& path);
    // Set before Init; without one the older layout is left as it is.
    void SetLegacyNameDecoder(LegacyNameDecoder decoder) { legacyNameDecoder_ = decoder; }

    // Takes a regular file of the cache folder over as the local file of a
    // new row (path, type, checked now, etag, size), replacing any row of
    // path; the file is renamed, never copied, and never leaves the folder.
    // Returns the new cache id, or 0 (nothing changed but the old row gone)
    // when the rename fails. Database failures pass on.
    int64_t AdoptLocalFile(const char* localPath, const char* path, const char* etag, int64_t size,
                           CacheEntryType type);
    int64_t GetCurrentCacheSize();
    int64_t GetMaxCacheSize() const { return maxCacheSize_; }
    // The cache folder, ending with "/" (set by Init).
    const CStr& GetCacheFolder() const { return cacheFolder_; }
    // Open handles of cacheid (0 when none).
    int GetOpenCount(int64_t cacheid);

    // --- Reading. check: re-validate after the check interval (a changed or
    // gone object drops the copy). An empty handle on a miss. etagOut may be
    // null. Dropped, the handle leaves the copy as it is.
    CacheFileHandle GetReadHandle(const char* path, bool check, CStr* etagOut);
    // Opened for update and positioned at its end (inline data: a miss).
    CacheFileHandle GetAppendHandle(const char* path, bool check, CStr* etagOut);
    // The local file name of a current copy; false on a miss and for inline
    // data, which has no local file.
    bool GetPathForCachedFile(const char* path, bool check, CStr& localPath);
    // "<cacheFolder>cf-<cacheid>.tmp".
    CStr GetPathForCachedFile(int64_t cacheid) const;

    // --- Writing. A new incoming file (type 2, random key), opened for
    // writing. Throws 15 "xFileOpenFailed" when it cannot be created. Dropped
    // without Keep or Queue, the file and its row are discarded.
    CacheFileHandle GetWriteHandle();
    // Stores size bytes of data under key as inline queued data and operation
    // as a queued row in one commit (its operationid is set); on failure
    // nothing is stored and the failure passes on. Returns the cacheid.
    int64_t QueueInlineData(const char* key, const void* data, int64_t size, QueuedOperation& operation);

    // --- Removing and moving (open handles are not consulted; they keep
    // reading their unlinked files).
    // Unlinks (or moves to renameTo) the local file and subtracts size; the
    // row is the caller's.
    void DeleteCachedFile(int64_t cacheid, int64_t size, const char* renameTo = nullptr);
    void RemoveCachedFile(const char* path, const char* renameTo = nullptr);
    // Every type-0 copy below the directory (an exact prefix: no pattern).
    void RemoveCachedFilesUnderPath(const char* path);
    void RenameCachedFile(const char* oldPath, const char* newPath);
    // Copies srcPath's copy to dstPath as type 0 (etag null: the source's).
    // Throws 16 "xFileWriteFailed" when the data cannot be copied.
    void CopyCachedFile(const char* srcPath, const char* dstPath, const char* etag);
    void ClearFileCache();
    void ExpireFileCache();
    void ExpireFileCache(const char* path);
    void CleanupIncomingFiles();

    // --- Size control.
    bool WillFitInCache(int64_t bytes);
    // Evicts copies that are not open until bytes more fit (or none is left).
    void CheckCacheSize(int64_t bytes);
    void UpdateCurrentCacheSize(int64_t delta);
    void AddOpenFile(int64_t cacheid);
    // Throws 90 "xAssertFailed" ("NULL != ofp") when cacheid has no count.
    void ReleaseOpenFile(int64_t cacheid);

    // Is a to be evicted before b, when need bytes are wanted.
    static bool IsBetterEvictionCandidate(const CacheEntry& a, const CacheEntry& b, int64_t need);
    // Keeps the scan's best candidates (at most EvictionCandidates); takes the entry.
    static bool CollectEvictionCandidate(CacheEntry* entry, void* context);

protected:
    // The import of the older cache layout.
    void ExecuteAsyncThread() override;

private:
    friend class CacheFileHandle;
    using OpenFileTable = KelvorHash<_OpenFileCount, int64_t, int64_t, 10, KFastMutex>;
    struct EvictionScan;

    using OpenCountHold = HashBucketHold<OpenFileTable, int64_t>;

    // The hand-backs of CacheFileHandle. Each closes file and lowers the open
    // count of cacheid.
    // A read or append handle: nothing else changes.
    void ReleaseHandle(FILE* file, int64_t cacheid);
    // With update and path binds the file to path (a displaced copy is
    // deleted), otherwise discards it. A read handle of inline data, bound:
    // the bytes are written out and synced as the local file first; when
    // that fails the row goes and path stays uncached (the caller has stored
    // the bytes elsewhere).
    void ReleaseHandleAndUpdateCache(FILE* file, int64_t cacheid, bool update, const char* path, const char* etag,
                                     CacheEntryType type);
    // A write handle, in one database transaction: binds the file to key as
    // queued data (type 3) and stores operation as a queued row (its
    // operationid is set). On any failure the file and its row are
    // discarded, nothing is queued and the failure passes on.
    void ReleaseHandleAndQueue(FILE* file, int64_t cacheid, const char* key, QueuedOperation& operation);

    CacheFileHandle GetExistingFileHandle(const char* path, bool check, CStr* etagOut, bool append);
    // Steps 1-2 of a read: the current entry of path (re-validated when check
    // asks), or null after dropping a changed copy. Caller releases the entry.
    CacheEntry* GetCurrentEntry(const char* path, bool check);
    bool IsExpired(const CacheEntry& entry) const;
    // Opens the local file of cacheid under its bucket lock and counts it open.
    CacheFileHandle OpenCountedFile(int64_t cacheid, bool append);
    // An in-memory copy of cacheid's inline bytes, counted open; empty when
    // the row has none. 15 when no such file can be made.
    CacheFileHandle OpenInlineData(int64_t cacheid);
    // Writes cacheid's inline bytes (when it has any) to its local file and
    // syncs it; false when that failed (nothing is left then).
    bool WriteOutInlineData(int64_t cacheid);
    // Removes the row of cacheid when it is still there and reports its size.
    bool TakeRow(int64_t cacheid, int64_t& size);
    // Removes a row and its file (moved to renameTo when given); size subtracted.
    void RemoveEntryAndFile(int64_t cacheid, const char* renameTo);
    bool IsOpen(int64_t cacheid);
    // Removes a candidate's row and file unless it is open now; REQUIRES the size lock.
    bool EvictUnlessOpen(const CacheEntry& entry);
    // One scan and its removals; false when nothing could be freed. REQUIRES the size lock.
    bool EvictionPass(int64_t& need);
    void RemoveOrphanFiles();
    // A new file at localPath (0600, never through a link), open for writing.
    // 15 when it cannot be made.
    UniqueFd CreateIncomingFile(const CStr& localPath);
    // Closes a written handle and lowers its open count; false (errno in
    // writeError) when the data may not all have reached the file.
    bool CloseWritten(FILE* file, int64_t cacheid, int64_t& length, int& writeError);
    // Binds a closed file to path (with queued: as queued data, storing the
    // queued row in the same transaction); a displaced copy is deleted.
    void BindFile(int64_t cacheid, const char* path, const char* etag, int64_t length, CacheEntryType type,
                  QueuedOperation* queued);
    // Removes a closed file's row and local file.
    void DiscardFile(int64_t cacheid);

    // The steps of the import: each body adopted when current, else deleted;
    // then the rest of that layout, "0.dir" last. False when a stop came.
    bool ImportLegacyBodies();
    void ImportLegacyBody(const KFoundFile& body, bool longName);
    bool DeleteLegacyLayoutFiles();

    const std::shared_ptr<KDClock> clock_;    // lastcheck and expiry
    IDirectoryProvider* provider_ = nullptr;  // the disk, asked whether a path changed; not owned
    CacheDB* cacheDB_ = nullptr;              // the disk's database; not owned
    CStr cacheFolder_;                        // ends with "/"; set by Init
    std::atomic<int> checkInterval_{120};     // seconds; -1 never
    std::atomic<int64_t> maxCacheSize_{0};    // bytes; 0 no limit
    int64_t currentCacheSize_ = 0;            // bytes accounted; guarded by the size lock
    bool legacyCacheFound_ = false;           // "0.dir" was in the folder at Init
    KelvorLAS<_OpenFileCount, _OpenFileCount, KFastMutex> openFilePool_{10, 25};  // open-count records
    OpenFileTable openFiles_;  // open counts by cache id; per-bucket locks

    // Reads the older layout's body names; null: no import. Set before Init.
    LegacyNameDecoder legacyNameDecoder_ = nullptr;
};

// One open handle of a FileCache: the open file and its cache id, handed back
// to the cache exactly once. Keep binds the data to a path, Queue stores it as
// queued data, Close gives it back keeping nothing new; a handle destroyed
// without a hand-back is closed. Closing a read or append handle leaves the
// copy as it is; closing a write handle discards its incoming file and row.
// Every hand-back empties the handle, also when it throws.
// Move-only; one thread at a time. The cache must outlive the handle.
class CacheFileHandle {
public:
    CacheFileHandle() = default;
    ~CacheFileHandle();
    CacheFileHandle(CacheFileHandle&& other) noexcept;
    CacheFileHandle& operator=(CacheFileHandle&& other) noexcept;
    CacheFileHandle(const CacheFileHandle&) = delete;
    CacheFileHandle& operator=(const CacheFileHandle&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    // The open file, lent: it stays the handle's. Null when empty.
    FILE* File() const { return file_; }
    // Its descriptor, -1 when empty.
    int Descriptor() const { return file_ ? fileno(file_) : -1; }
    // The row the file belongs to (0 when empty).
    int64_t CacheId() const { return cacheId_; }

    // Binds the data to path as its copy of the given type (a displaced copy
    // is deleted). Throws 16 "xFileWriteFailed" when the data may not all
    // have reached the file (then it is discarded); database failures pass on.
    void Keep(const char* path, const char* etag, CacheEntryType type = CacheEntryTypeFile);
    // A write handle whose data the caller made durable: bound to key as
    // queued data with operation stored in the same commit (its operationid is
    // set). On failure nothing is queued, the file is discarded and the
    // failure (16, or the database's) passes on.
    void Queue(const char* key, QueuedOperation& operation);
    // Gives the handle back now (see above). Failures pass on.
    void Close();

private:
    friend class FileCache;
    // discard: closing drops the file and its row (a write handle).
    CacheFileHandle(FileCache* cache, FILE* file, int64_t cacheId, bool discard)
        : cache_(cache), file_(file), cacheId_(cacheId), discard_(discard) {}
    // Closes without passing on a failure (destruction, moves).
    void CloseQuietly() noexcept;

    FileCache* cache_ = nullptr;  // the cache the handle goes back to; not owned
    FILE* file_ = nullptr;        // the open file, or null when empty
    int64_t cacheId_ = 0;         // its row
    bool discard_ = false;        // closing discards the file and row (write handle)
};
