#pragma once
// KelvorDiskBase: the format-independent half of every stored online disk. It
// owns the disk's cache database, file cache, directory cache and keys, keeps
// the list of running operations, decides about archiving replaced versions,
// and turns the interface operations into calls of the format's network
// operations (declared pure here, implemented by the formats and by
// KelvorDiskBulk). It is the directory provider of its own caches and posts
// a FileChangeEvent to its observers after each change made through it.
//
// Ownership: owns its caches, database, key manager, operation list and
// archive memory; the running configuration and the logger are borrowed.
// Entries, lists and reports returned are the caller's.
// Thread safety: every operation may be called from several threads at once;
// the caches and the self-locking operation list protect themselves. Notices
// run the observers on the thread that made the change.
// Failures: KDException. The 19 backup-vault operations answer 115
// "xNotImplemented" here; only the advanced format provides them.
//
// Time (start times, log lines, archive times, shutdown's wait) comes from the injected clock; connection
// failures are reported to the injected online check (the process's one by
// default).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>

#include "diskcore/CacheDB.h"
#include "diskcore/DiskDataCallbacks.h"
#include "diskcore/FileChangeEvent.h"
#include "diskcore/IDirectoryProvider.h"
#include "diskcore/KelvorDiskAPI.h"
#include "diskcore/KeyManager.h"
#include "diskcore/OperationType.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KObservable.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "network/BackupDatabaseType.h"

class ActiveOperation;
class BackupDatabaseInfo;
class BackupGCJournalInfo;
class BackupJobConfig;
class BackupVaultInfo;
class BandwidthReporter;
class BucketConfig;
class ChunkFileInfo;
class DirectoryCache;
class DirectoryEntry;
class DirectoryList;
class FileCache;
class KDException;
class KelvorLogger;
class KelvorOnlineCheck;
class KelvorStringArray;
class OperationReport;
class S3RequestSigner;
struct RateLimiterPair;

// Lists of vault records handed to the block backup engine (the caller's).
using BackupVaultList = KelvorList<BackupVaultInfo, KNullMutex, 0>;
using BackupDatabaseList = KelvorList<BackupDatabaseInfo, KNullMutex, 0>;
using BackupGCJournalList = KelvorList<BackupGCJournalInfo, KNullMutex, 0>;
using ChunkFileList = KelvorList<ChunkFileInfo, KNullMutex, 0>;

// One recently archived file, newest first (at most 11 kept): pairs a data
// file with its "._" resource-fork companion in the archive.
struct _RecentArchiveFile : KelvorListLinks<_RecentArchiveFile> {
    CStr path;                    // the file's path, a leading "._" of its last component removed
    bool isResourceFork = false;  // the archived file was the "._" companion
    int64_t archiveTime = 0;      // seconds since 1970 of the archiving
    int64_t modifiedTime = 0;     // of the archived version
    bool paired = false;          // archived under its partner's time
};

class KelvorDiskBase : public KelvorDiskAPI, public IDirectoryProvider, public KObservable<FileChangeEvent, int, 0> {
public:
    // clock: start times, elapsed times and the caches' clock; onlineCheck
    // (null: KelvorOnlineCheck::Instance()) is probed on connection failures
    // and asked by the directory cache before each flush pass. Not owned.
    explicit KelvorDiskBase(std::shared_ptr<KDClock> clock = KDClock::System(),
                            KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskBase() override;

    // --- the interface (CreateDirectory and SetFileAttributes stay the format's)
    void ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache, int logId) override;
    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override;
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int logId) override;
    void Delete(const char* path, int logId, BackupJobConfig* job) override;
    void RunArchiveCleanup(int days) override;
    // Runs the four-counter form and drops the counts.
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int access) override;

    // --- the disk's own operations, in slot order
    // cancel is polled before each child.
    virtual void DeleteDirectory(const char* path, bool* cancel, int logId, BackupJobConfig* job);
    virtual void RunConsistencyCheck(int& checked, int& repaired, int& removed, int& failed) = 0;
    virtual void ClearFileCache();
    virtual void ClearDirectoryCache();
    // False for the compatible layout.
    virtual bool SupportsAttributes();
    virtual void ExpireFileCache();
    // Writes dirty listings back first.
    virtual void ExpireDirectoryCache();
    virtual void SetRateLimiter(RateLimiterPair* pair) = 0;
    // Cancels and waits (at most 30 s) for the listed operations, then stops the caches.
    virtual void Shutdown();
    // -1 cancels every listed operation.
    virtual void CancelActiveOperation(int id);
    // The one set-up call; a second one is 33 "xAlreadyConfigured". signer and
    // reporter may be null.
    virtual void SetInitialConfiguration(BucketConfig* settings, S3RequestSigner* signer,
                                         BandwidthReporter* reporter) = 0;
    virtual void Reconfigure(BucketConfig* settings) = 0;
    virtual void UpdateLoginTicket() = 0;
    virtual void UpdateKelvorServer() = 0;
    // True while any listed operation runs.
    virtual bool IsActive();
    // True when a listed operation of the calling thread was cancelled: the
    // work that thread does for it should stop.
    bool CallerOperationCancelled();
    // Called before a queued write runs again that may have been cut off
    // half-way (the first one after a restart). Removes what such an attempt
    // can leave on the bucket beside the file without the cached listings
    // knowing it, so the retry replaces the file instead of adding a copy.
    // size and md5 (hex, of the plain data) are the write's: only leftovers
    // holding exactly that data go. Default: nothing (layouts that rewrite a
    // file's objects in place leave nothing of the kind).
    virtual void RemoveInterruptedWriteLeftovers(const char* /*path*/, int64_t /*size*/, const char* /*md5*/) {}

    // Backup vaults (115 here).
    virtual BackupVaultList* GetBackupVaultList();
    virtual BackupDatabaseList* GetBackupDatabases(const char* vault);
    virtual BackupGCJournalList* GetBackupGCJournals(const char* vault);
    virtual void ReadBackupDatabase(const char* vault, int backupId, BackupDatabaseType type, OnFileDataFunc onData,
                                    void* user, int logId);
    // Answers the bytes written.
    virtual int64_t WriteBackupDatabase(const char* vault, int backupId, int baseBackupId, BackupDatabaseType type,
                                        int64_t size, GetFileDataFunc getData, void* user, int logId);
    virtual void ReadChunkFile(const char* vault, int64_t chunkId, OnFileDataFunc onData, void* user, int logId);
    virtual void WriteChunkFile(const char* vault, int64_t chunkId, int64_t size, GetFileDataFunc getData, void* user,
                                int logId);
    virtual void DeleteChunkFile(const char* vault, int64_t chunkId, int logId);
    virtual void WriteBackupInfo(const char* vault, const char* configGUID, const char* machineId,
                                 const char* computerName, int64_t timeStamp, const char* oldConfigGUID,
                                 const char* oldMachineId, const char* oldComputerName);
    virtual void DeleteEntireBackup(const char* vault, int logId);
    virtual void DeleteBackupDatabase(const char* vault, int backupId, int logId);
    virtual ChunkFileList* GetChunkFileList(const char* vault, uint64_t maxCount);
    // The ids whose chunk objects do not exist.
    virtual std::set<int64_t> CheckStorageForChunks(const char* vault, std::set<int64_t> chunkIds);
    // Answers the session id.
    virtual CStr GCStart(const char* vault, int logId);
    virtual void GCCreateChunk(const char* vault, int64_t chunkId, int logId);
    virtual bool GCDownloadAndRepackChunk(const char* vault, const char* session, int64_t chunkId, CStr& instructions,
                                          int logId);
    virtual void GCUploadChunk(const char* vault, const char* session, int64_t chunkId, int logId);
    virtual void GCComplete(const char* vault, int logId);
    virtual bool CanRunValidation();

    // The directory provider, the format's.
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override = 0;
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* lastModified) override = 0;
    // The upload behind WriteFile; attributes may be null.
    virtual void NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData, void* user,
                                  ActiveOperation* operation, int64_t& sent, CStr& etag, int logId,
                                  BackupJobConfig* job) = 0;
    // The download behind ReadFile; onHeader may be null.
    virtual void NetworkReadFile(const char* path, OnFileDataFunc onData, OnFileHeaderFunc onHeader, void* user,
                                 CStr& etag) = 0;
    // Removes one stored file, archiving it when ShouldArchive says so.
    virtual void NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) = 0;
    // Removes one directory whose children are gone.
    virtual void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logId) = 0;
    virtual void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                          ActiveOperation* operation, int logId) = 0;
    virtual void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                     int logId) = 0;
    // The provider's prefix of user metadata headers.
    virtual const char* GetMetadataPrefix() = 0;

    // --- set-up and state
    bool Configured() const { return configured_; }
    BucketConfig* GetRunningConfiguration() const { return runningConfiguration_; }
    CacheDB* GetCacheDB() { return &cacheDB_; }
    FileCache* GetFileCache() { return fileCache_.get(); }
    KelvorLogger* GetLogger() const { return logger_; }
    void SetKelvorLogger(KelvorLogger* logger) { logger_ = logger; }
    CStr GetEncryptionKey();
    // The disk's key set (the decryption candidates of stored records).
    const KeyManager& GetKeyManager() const { return keyManager_; }
    void AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer, int context);
    void RemoveDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer);
    // Applies a change notice from another machine to the caches.
    void ExpireClearCacheForFileChange(const FileChangeEvent& event);
    void GetActiveOperationXML(CStr& text);
    // The list an operation made for this disk joins (null for noTrack).
    KelvorList<ActiveOperation, KFastMutex, 0>* ActiveOperations(bool noTrack) { return OperationList(noTrack); }

    // --- access, notices
    // 98 "xAccessDenied" when access and "bucketAccess" share no bit.
    void CheckBucketAccess(int access);
    void NotifyObservers(const char* path, FileSystemEntity entity, FileSystemOperation operation);
    void NotifyObservers(const char* path, const char* sourcePath, FileSystemEntity entity,
                         FileSystemOperation operation);

    // --- deletion and archiving, for the formats
    void DeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job);
    void DeleteDirectory(DirectoryEntry* entry, bool* cancel, int logId, BackupJobConfig* job);
    bool ShouldArchive(const char* path, int logId, bool isDelete, int64_t size, BackupJobConfig* job);
    bool ShouldArchiveExcludeType(const char* path);
    bool ShouldArchiveExcludeFolder(const char* path);
    // Use a delta update of the stored object (from 1 MiB).
    bool ShouldUpdate(const char* path, int64_t size);
    // Upload resumably (from 5 MiB).
    bool ShouldResume(const char* path, int64_t size);
    // The path without a leading "._" of its last component (built in
    // buffer), or the path itself.
    const char* GetArchivePathHelper(const char* path, CStr& buffer, bool& isResourceFork);
    // False when nothing is to be archived.
    bool GetFileArchivePath(const char* path, int64_t modifiedTime, bool& paired, CStr& archivePath,
                            int64_t& archiveTime);
    void AddRecentArchive(const char* path, int64_t modifiedTime, int64_t archiveTime, bool paired);
    void TrimArchiveOfFile(const char* archivedPath, int logId, BackupJobConfig* job);
    // The number of entries kept below path.
    int CleanupArchiveDirectory(const char* path, int64_t cutoff, ActiveOperation* operation, int logId);
    int64_t GetLastArchiveCleanupTime();
    void UpdateArchiveCleanupTime(int64_t time);

protected:
    // The operation-log convention: take the start time before the work;
    // on success log "OK"; on a failure probe the online check at once when
    // it is a connection failure, then log the code name and message (the
    // caller rethrows). Nothing is written without a logger or for types
    // WantToLog refuses.
    // The line shows the wall time; its duration comes from the monotonic
    // clock, so a clock step never makes it negative or huge.
    struct OperationStart {
        int64_t wallTime;     // seconds since 1970
        int64_t monotonicMs;  // the clock's monotonic reading
    };
    OperationStart OperationStartTime() const;
    void LogOperationSuccess(int logId, OperationType type, const char* path, int64_t size, int64_t bytes,
                             const OperationStart& start);
    void LogOperationFailure(int logId, OperationType type, const char* path, int64_t size, int64_t bytes,
                             const OperationStart& start, const KDException& failure);
    // The list a new operation joins: null for noTrack.
    KelvorList<ActiveOperation, KFastMutex, 0>* OperationList(bool noTrack) {
        return noTrack ? nullptr : &activeOperations_;
    }

    // Declared first: the members below are built with them.
    const std::shared_ptr<KDClock> clock_;          // start times, elapsed times, the caches' clock
    KelvorOnlineCheck* onlineCheck_;                // probed on connection failures; not owned
    bool configured_ = false;                       // the format's set-up completed
    BucketConfig* runningConfiguration_ = nullptr;  // the disk's settings; not owned
    // Declared before the caches, which use it, so that it goes after them.
    CacheDB cacheDB_;                                               // the disk's "cache.db"
    std::unique_ptr<DirectoryCache> directoryCache_;                // cached listings and the flush thread
    std::unique_ptr<FileCache> fileCache_;                          // cached file contents
    KeyManager keyManager_;                                         // encryption, decryption and file-name keys
    KelvorLogger* logger_ = nullptr;                                // operation log; not owned, may be null
    KelvorList<ActiveOperation, KFastMutex, 0> activeOperations_;   // listed running operations
    KelvorList<_RecentArchiveFile, KFastMutex, 0> recentArchives_;  // newest first, at most 11
    KelvorLAS<_RecentArchiveFile, _RecentArchiveFile, KFastMutex> recentArchivePool_{10, 25};  // their records

private:
    // Removes an archive folder whose listing is empty; anything that arrived
    // meanwhile keeps it.
    void DeleteEmptyArchiveDirectory(DirectoryEntry* entry, int logId);
};

// Streams an open cache file to onData in 1 MiB pieces, reporting progress
// and honouring the operation's cancel flag (37).
void ReadCacheFile(FILE* file, OnFileDataFunc onData, void* user, ActiveOperation* operation);
// Progress of a server-side copy in percent; a cancelled operation is 37.
void CopyProgress(int percent, void* operation);
