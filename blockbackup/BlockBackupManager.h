#pragma once
// BlockBackupManager: the one object through which an online disk works on
// one backup vault. The bucket manager opens one per vault it uses, keeps it
// in its vault list (TaskList<BlockBackupManager>) and is the only caller of
// its public operations.
//
// It owns the vault's working database (BackupDB), the chunk manager over it,
// the three constants sets and a queue of operations (BackupOperation.h) that
// one worker thread, "BlockBackupManager", runs one at a time: database
// downloads and checks at the front, everything else at the rear.
//
// The vault's files (BlockBackupManagerOpen.cpp, BlockBackupManagerUpload.cpp):
// in the bucket's cache directory "<guid>-backup.db" (working database),
// "<guid>-search.db", downloads "<db>.<time>", set-aside "<db>.<time>-bad" and
// "<download>-bad-archive"; on the bucket the numbered versions
// "BACKUPS/<guid>/DB/<id>" and the name object (BackupUtil.h). Write order of
// an upload: close the database, quick check, compress from the closed file,
// PUT, list to confirm, then count the version as the newest.
//
// Rules that keep a vault's only good database (each one tested):
// - a vault GUID is 32 hexadecimal digits before it names a file or object;
// - a version is deleted from the bucket only for its own content (an
//   archive that does not decompress, a database that fails its check, a
//   newer version with no data), never for a local failure (a short
//   download, a full disk, a file that cannot be renamed or opened), and
//   never when it is the only stored version holding data;
// - only the worker opens and closes the working database; other threads
//   get 139 while it is closed.
//
// Open progress: 0 opening, 50 local copy up to date and its check queued,
// 100 ready, -1 failed.
//
// Thread safety: the public operations come from the bucket manager's thread
// (under the disk manager's lock); the queue calls from any thread. lock_
// guards activeOperation_ only; queueLock_ the queue and the worker's start;
// statsLock_ the statistics query. The database serialises its own
// statements (the worker, the upload threads, the statistics thread). Lock
// order: lock_, then the database's lock; queueLock_ and statsLock_ are never
// held while taking another lock.
// Failures: KDException. OpenBackup, CheckVaultOwnership and the database
// routines throw to their caller; a failure of any type escaping an
// operation's handler is reported and the worker goes on with the next
// operation; a failed statistics query leaves cleared figures.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "backup/ManagerTask.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BackupStats.h"
#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/ChunkManager.h"
#include "blockbackup/RestoreWriters.h"
#include "blockbackup/StreamedChunks.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/ConfigList.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KThread.h"
#include "foundation/KelvorListLinks.h"

class BackupFileStream;
class BackupJobEvents;
class DirectoryList;
class FileSnapshotManager;
class GlobalConfig;
class KelvorDiskBase;
class RestoreFileList;

// How OpenBackup treats the vault.
enum OpenBackupMode : int {
    obmCreate = 0,         // create a new vault
    obmTakeOver = 1,       // check ownership, take the vault over, open the newest database
    obmOpen = 2,           // check ownership (another owner fails), open the newest database
    obmOpenUnchecked = 3,  // open the newest database without the check
};

// The phase of the vault's local database work.
enum BackupRunState : int {
    bsClosed = 0,
    bsIdle = 2,
    bsSearching = 3,
    bsSearchComplete = 4,
    bsFileBackup = 5,
    bsRemovingFiles = 6,
    bsRemovalComplete = 7,
    bsValidating = 8,
    bsValidationComplete = 9,
};

class BlockBackupManager : public ManagerTask, public KelvorListLinks<BlockBackupManager> {
public:
    using KelvorListLinks<BlockBackupManager>::next;
    using KelvorListLinks<BlockBackupManager>::prev;

    static constexpr int kOpenFailed = -1;  // GetOpenProgress after a failed opening
    static constexpr int kDownloadAttempts = 6;

    explicit BlockBackupManager(std::shared_ptr<KDClock> clock = KDClock::System(),
                                KelvorOnlineCheck* onlineCheck = nullptr);
    // Shuts down (a subclass that replaces handlers calls Shutdown in its own
    // destructor first).
    ~BlockBackupManager() override;
    BlockBackupManager(const BlockBackupManager&) = delete;
    BlockBackupManager& operator=(const BlockBackupManager&) = delete;

    // --- opening (BlockBackupManagerOpen.cpp) ---
    // Binds to the vault guid of disk (not owned) and makes its database
    // ready: obmCreate writes version 0 and the name object, the others check
    // ownership as their mode says and list the stored versions; the worker
    // then opens (or creates) the working database. A failure sets the open
    // progress to -1 and is passed on.
    virtual void OpenBackup(KelvorDiskBase* disk, const char* guid, OpenBackupMode mode);
    // 134 when the vault is not listed; 136 when another computer owns it and
    // takeOver is false; with takeOver the name object then names this one.
    virtual void CheckVaultOwnership(bool takeOver);
    virtual const CStr& GetBackupGUID() const { return guid_; }
    virtual int GetOpenProgress() { return openProgress_.load(); }
    CStr GetBackupDBPath() const;
    CStr GetBackupSearchDBPath() const;

    // --- the queue ---
    // Each answers the queued operation's id; the manager owns what it is given.
    virtual int QueueBackupOperation(std::unique_ptr<BackupJobConfig> job);
    virtual int QueueBackupSearchOperation(std::unique_ptr<BackupJobConfig> job, BackupJobEvents* events,
                                           int notifyParam);
    virtual int QueueGarbageCollectionOperation(std::unique_ptr<BackupJobConfigList> jobs);
    virtual int QueueOptimizationOperation(std::unique_ptr<BackupJobConfigList> jobs);
    virtual int QueueCleanupChunkValidationOperation(const char* guid);
    virtual int QueueRestoreOperation(std::unique_ptr<RestoreFileList> files);
    // Front or rear; after Shutdown the operation is deleted unrun.
    void AddAsyncOperation(std::unique_ptr<BackupOperation> operation, bool front);
    int PendingOperationCount() const;

    // --- flags, indexes, idle time ---
    virtual bool CheckGarbageCollectionNeeded() { return gcNeeded_.load(); }
    virtual bool CheckCleanupChunkValidationNeeded() { return validationNeeded_.load(); }
    void SetValidationNeeded(bool needed) { validationNeeded_.store(needed); }
    // Sets garbage collection needed when the last GC index is below the current one.
    void SetGarbageCollectionFlag();
    // 1999999999 for days -1; else (now + days x 86400 + offset) / 604800.
    static int64_t CalculateFutureCleanupIndex(int64_t now, int days, int offset);
    // (now + GC offset) / 604800.
    int64_t GetCurrentCleanupIndex() const;
    // 0 while an operation runs; else seconds since the last activity.
    virtual int64_t GetIdleTime();
    void UpdateLastActivityTime();

    // --- statistics ---
    // start: begins a query unless one runs (false). Otherwise: false while
    // one runs; true with the last collected figures (the finished thread
    // joined once; cleared figures when no query ran).
    virtual bool AsyncQueryBackupStats(bool start, BackupStats& stats);

    // --- browsing (BlockBackupManagerBrowse.cpp; the bucket manager's thread) ---
    // Nothing here opens the working database: only the worker does.
    // Complete runs, newest first. While the database is closed a check of
    // the newest version is queued at the front (unless one is queued or
    // running already) and 139 is thrown.
    virtual std::unique_ptr<BackupInfoList> GetBackupList();
    // The folder as of the run: its recorded sub-folders (full stored paths)
    // and the entries current in the run that are not folders, sorted. A path
    // never backed up lists empty. 90 "backupDB.IsOpen()" while closed. Marks
    // the vault active.
    virtual std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int backupID, const char* path,
                                                                     bool includeDirectories, bool includeFiles);
    // Count and data size of the folder's files as of the run (with recursive
    // those of every sub-folder too); -1 with both 0 for a path never backed
    // up, else 0. 90 "backupDB.IsOpen()" while closed. Marks the vault active.
    virtual int GetBackupDirectorySize(int backupID, const char* path, bool recursive, int& fileCount,
                                       int64_t& totalSize);
    // The same by directory id, adding to fileCount and totalSize.
    void GetBackupDirectorySize(int backupID, int64_t directoryID, bool recursive, int& fileCount, int64_t& totalSize);

    // --- event reports (BlockBackupManagerEvents.cpp; the worker thread) ---
    // Posts the operation's report of eventName ("backup", "restore", ...)
    // with status ("started", "success", "aborted", "failed") and, when not
    // empty, resultText as its "<eventName>_result" members
    // (BackupEventReport.h). Blocks for the post; a failure is printed only.
    void SendEventNotification(BackupOperation& operation, const char* eventName, const char* status,
                               const CStr& resultText);

    // --- the running operation's own access ---
    BackupOperationRunBackup* CurrentBackupOperation();
    BackupOperationRestore* CurrentRestoreOperation();
    BackupDB& Database() { return db_; }
    ChunkManager& Chunks() { return chunks_; }
    BackupRunState GetBackupState() const { return backupState_.load(); }
    const BlockBackupConstants& ActiveConstants() const { return *constants_.load(); }
    int GetNewestDatabaseVersion() const { return newestVersion_.load(); }

    // --- the working database (worker thread; BlockBackupManagerOpen.cpp) ---
    void OpenLocalBackupDB();
    void CloseLocalBackupDB();
    void DeleteLocalBackupDB();
    void RenameBadLocalBackupDB();
    // Lists the versions, opens the local copy and queues at the front a
    // download of the newest version (local copy bad or behind) or its check.
    void OpenNewestLocalBackupDB();
    // Rolls a run left in state 0 back (one transaction).
    void RollbackFailedBackup(int backupId);

    // --- upload (BlockBackupManagerUpload.cpp) ---
    // Closes, checks, compresses and uploads the working database as version
    // backupId, confirms it by listing and reopens it; the bytes written.
    int64_t UploadBackupDatabase(int backupId, int logId);
    CStr CompressBackupDatabase(const CStr& path, std::atomic<int64_t>& progress);
    CStr DecompressBackupDatabase(const CStr& path);

    // --- backup runs ---
    // A whole run (BlockBackupManagerRun.cpp): search, file backup, removal
    // of old versions, completion, database upload, log, events and report.
    // Every failure is handled here (rolled back where file backup began,
    // logged, reported); nothing is passed on.
    void ExecuteBackup(BackupOperationRunBackup& op);
    // A search only (BlockBackupManagerSearch.cpp): hands the new and changed
    // entries and the removed ones to the operation's events receiver.
    void ExecuteBackupSearch(BackupOperationRunBackupSearch& op);
    // Fills a fresh search database for op's job (bsIdle to bsSearchComplete)
    // and sets op's search counters; on failure detaches it, back to bsIdle.
    void RunBackupSearch(BackupOperationRunBackup& op);
    // Appends the mount path of every online disk with an enabled drive to
    // the "excludeDirectoriesWildcard" of every folder of job (the run's copy).
    static void AddMountPointExclusions(const GlobalConfig* service, BackupJobConfig& job);
    // Removes the search database file and its journal; 146 when one stays.
    void DeleteBackupSearchDB();
    // The file stream of every new or changed entry (BlockBackupManagerFiles.cpp).
    void RunFileBackup(BackupOperationRunBackup& op);
    void BackupFile(BackupOperationRunBackup& op, BackupFileStream& stream, FileSnapshotManager& snapshots,
                    const char* directory, const char* name, int64_t searchSize);
    // Retires the old versions of removed and changed entries (in the
    // caller's transaction).
    void RemoveOldFiles(BackupOperationRunBackup& op);
    // Marks the run complete (in the caller's transaction).
    void CompleteBackup(BackupOperationRunBackup& op);
    // Stops the uploads, rolls the run back and runs the failure script.
    void AbortBackup(BackupOperationRunBackup& op);
    // Runs one of the job's scripts when scripts are enabled and it is not
    // empty: its raw status, 0 when nothing ran.
    static int RunJobScript(const BackupJobConfig& job, const CStr& script);

    // --- restore (BlockBackupManagerRestore.cpp; the worker thread) ---
    // Restores op's list (BlockRestoreRun.h): the "restore" event reports,
    // the logger's summary "RESTORE COMPLETE", "RESTORE COMPLETE WITH
    // ERRORS", "RESTORE CANCELED" or "RESTORE FAILED"; the local chunk cache
    // is emptied whatever happens. Nothing is passed on.
    void ExecuteRestore(BackupOperationRestore& op);
    // The stream bytes the list restores as of each entry's run (a folder
    // its subtree's data); missing entries add nothing.
    int64_t EstimateRestoreSize(const RestoreFileList& files);
    // Threads that write restored files beside the worker (RestoreWriters.h);
    // 0 writes every entry on the worker. Set before a restore runs.
    void SetRestoreWriterThreads(int count) { restoreWriters_ = count; }
    // How much of the local chunk cache a restore fills (StreamedChunks.h).
    void SetRestoreChunkLimits(RestoreChunkLimits limits) { restoreChunkLimits_ = limits; }

    // --- chunk validation (BlockBackupManagerValidation.cpp; the worker thread) ---
    // Both stages need the database open and the vault idle (90 otherwise)
    // and leave it idle. Cleanup chunks (no MD5) are asked for by existence
    // only; a query that fails fails the stage and never counts as missing.
    // Stage 1: records what missing chunks held, blanks their blocks' hashes
    // and backdates the files that used them, so the next run stores them
    // again. running is the operation it runs under (type 33 meanwhile).
    // Apart from the assertions nothing is thrown: failures are reported.
    void RunCleanupChunkValidation(BackupOperation& running);
    // Stage 2 of the smallest unprocessed validation (stage 1 when there is
    // none): old versions rebound to blocks stored again (with their cleanup
    // indexes recomputed), missing chunk rows dropped, unrestorable files
    // flagged, the database uploaded, the next validation queued. Only a
    // failed upload is thrown. Nothing when the disk disallows validation.
    void FinalizeCleanupChunkValidations(BackupOperationCleanupChunkValidation& op);

    // --- checks and maintenance (BlockBackupManagerMaintenance.cpp) ---
    void OptimizeBackupDB(std::atomic<int64_t>& progress);
    // Deletes stored versions below current - keep when more than keep are stored.
    void DeleteOldBackupDatabases(int keep, const char* guid, int current, int logId);
    // 172 unless a stored version has backupId.
    void VerifyBackupDatabaseUploaded(int backupId);
    bool CanRevertBackup(const char* guid, int backupId);
    // 166 below S/2 + 100 MiB free in the cache directory's drive.
    void VerifyFreeDiskSpace();
    void RunFileBlockAudit(BackupOperationRunBackup& op);
    // The audit's report text, or empty when it failed.
    CStr FinishFileBlockAudit(BackupOperationRunBackup& op);

    // --- cleanup and garbage collection (BlockBackupManagerCleanup.cpp,
    // BlockBackupManagerRepack.cpp; the worker thread) ---
    // No step deletes or moves a block a kept version uses: chunk objects are
    // deleted only after the database that no longer names them is uploaded,
    // and an old chunk counts as repacked only when every new chunk holding
    // its live blocks is stored with exactly its planned length.
    static constexpr int kRepackThreshold = 25;           // garbage percent of a chunk
    static constexpr int kRepackGroupWeeks = 53;          // later expiries share one group
    static constexpr int64_t kRepackChunkSize = 1048576;  // largest new chunk
    static constexpr int kMissingJobDays = 95;            // versions without a job row
    static constexpr int kValidationsKept = 3;            // processed chunk validations
    static constexpr int kCleanupDatabasesKept = 5;
    // The whole run: events, logger summary, every failure handled here.
    void ExecuteGarbageCollection(BackupOperationGarbageCollection& op);
    // Recomputes the expiry of every version and block (one transaction).
    void IdentifyDeleteableData(const BackupJobConfigList& jobs, int currentCleanupIndex, int cleanupBackupId);
    // In the caller's transaction.
    void RemoveDeletedBackupJobsFromDatabase(int cleanupBackupId, const BackupJobConfigList& jobs);
    void UpdateCleanupIndexesForBackupJobs(const BackupJobConfigList& jobs);
    void DeleteProcessedValidationData();
    // Writes the plan into the attached search database; the id of the last
    // instruction (0: none).
    int64_t GenerateRepackingInstructions(int currentCleanupIndex);
    void PerformRepackingInstructions(BackupOperationGarbageCollection& op);
    // One week less than the current: the next check finds a cleanup due.
    int64_t GetAcceleratedCleanupIndex() const { return GetCurrentCleanupIndex() - 1; }
    int64_t GetLastCleanupIndex() const { return lastGcIndex_.load(); }

    // --- ManagerTask ---
    void CancelCurrentOperation() override;
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    void GetPendingOperations(OperationReport* report) override;
    // The running operation's id, -1 when none.
    int GetActivityOperationID() override;
    // Stops the statistics query and the worker, cancels the running
    // operation, deletes the queued ones unrun and waits for the upload pool.
    void Shutdown() override;
    int GetTaskType() override { return mttBackup; }

protected:
    // Runs one operation by its type (the worker thread).
    virtual void ExecuteOperation(BackupOperation& operation);
    void ExecuteVerifyDatabase(BackupOperationVerifiyBackupDB& op);
    void ExecuteDownloadAndOpenDatabase(BackupOperationDownloadBackupDB& op);
    void VerifyUncompressedBackupDB(BackupOperationDownloadBackupDB& op);
    // An operation's event reports ("backup", "restore", "cleanup",
    // "validation", ... with "started", "success", "aborted" or "failed");
    // resultText is the report or error string. Posted through
    // SendEventNotification; tests record them instead.
    virtual void ReportRunEvent(BackupOperation& op, const char* eventName, const char* status, const CStr& resultText);
    KelvorDiskBase* Disk() const { return disk_; }
    const std::shared_ptr<KDClock>& Clock() const { return clock_; }
    void SetOpenProgress(int progress) { openProgress_.store(progress); }
    // The statistics thread's query into result; throws when the database is
    // closed (139) or the query fails.
    virtual void QueryStatistics(BackupStats& result);

private:
    int QueueAtRear(std::unique_ptr<BackupOperation> operation);  // the operation's id
    void StartWorkerLocked();                                     // REQUIRES queueLock_
    void WorkerLoop();
    void RunOne(std::unique_ptr<BackupOperation> operation);
    void ShutdownWorker();
    void StatisticsQuery();
    // A download or check of the database is queued or running.
    bool DatabaseWorkPending();
    struct StoredVersion {
        int backupId;
        int64_t size;
    };
    // The stored database versions in listing order; listing failures pass on.
    std::vector<StoredVersion> ListDatabases(const char* guid);
    // Whether another stored version than backupId holds data.
    bool OtherVersionHoldsData(int backupId);
    // Deletes version backupId from the bucket unless it is the only one holding data.
    bool DeleteRevertedVersion(int backupId);
    void DownloadDatabase(BackupOperationDownloadBackupDB& op, const CStr& temp, int64_t listedSize);
    bool OpenLocalCopy(int newest);
    KelvorOnlineCheck& Online();
    void QueueDownload(int version);
    int64_t ListedSize(int version);
    bool RenameAndDeleteFile(const CStr& path);
    void ReadDatabaseKeys();
    // Steps of a run (BlockBackupManagerRun.cpp).
    void RunBackupSteps(BackupOperationRunBackup& op, int logId);
    void RunSearchAndFiles(BackupOperationRunBackup& op);
    void FinishSearchPhase(BackupOperationRunBackup& op);
    void RemoveAndComplete(BackupOperationRunBackup& op);
    void SubmitRunReport(BackupOperationRunBackup& op, int logId, int64_t start, const char* status);
    void LogOverallBackup(int logId, int64_t start, const char* result, const char* details);
    // Steps of a cleanup (BlockBackupManagerCleanup.cpp).
    void RunCleanupSteps(BackupOperationGarbageCollection& op, int week, int logId);
    void PlanAndRepack(BackupOperationGarbageCollection& op, int week, int cleanupId);
    void DeleteFlaggedChunkObjects(BackupOperationGarbageCollection& op, int logId);
    void VerifyRepackedChunkLengths(const std::map<int64_t, int64_t>& planned);
    void CommitRepacking(const std::map<int64_t, int64_t>& uploaded,
                         const std::map<int64_t, std::set<int64_t>>& newChunksOfOld, int week);

    // Steps of chunk validation (BlockBackupManagerValidation.cpp).
    void RunStageOne(BackupOperationCleanupChunkValidation& op, BackupOperation& running);
    void StageOneFailed(BackupOperationCleanupChunkValidation& op, const KDException& e);
    // Rebinds op.validationID; false after a failure (reported).
    bool RebindValidation(BackupOperationCleanupChunkValidation& op);
    const GlobalConfig* Service() const;

    const std::shared_ptr<KDClock> clock_;
    KelvorOnlineCheck* const onlineCheck_;        // null: the process's
    CStr guid_;                                   // the vault; set by OpenBackup
    std::mutex lock_;                             // activeOperation_
    BackupOperation* activeOperation_ = nullptr;  // owned by the worker while it runs
    KelvorDiskBase* disk_ = nullptr;              // the vault's online disk; not owned
    int bucketId_ = 0;                            // the disk's "bucketID"
    std::atomic<int> newestVersion_{-1};          // newest database version seen or uploaded
    std::atomic<BackupRunState> backupState_{bsClosed};
    BackupDB db_;          // the working database
    ChunkManager chunks_;  // over db_; destroyed before it
    std::atomic<bool> gcNeeded_{false};
    std::atomic<bool> validationNeeded_{false};
    std::atomic<int64_t> lastGcIndex_{0};  // "lastgcindex"; read by the bucket manager's thread
    std::atomic<int64_t> gcOffset_{0};     // "gcoffset", 0 to 604799
    std::atomic<int> openProgress_{0};
    int logId_ = 0;                                  // the running backup's log id (worker thread)
    int restoreWriters_ = RestoreWriters::kThreads;  // writer threads of a restore run
    RestoreChunkLimits restoreChunkLimits_;          // the chunk cache's share of a restore run
    BlockBackupConstantsV1 constantsV1_;
    BlockBackupConstantsV2 constantsV2_;
    BlockBackupConstantsV3 constantsV3_;
    std::atomic<const BlockBackupConstants*> constants_{&constantsV2_};
    std::atomic<int64_t> lastActivity_{0};  // seconds since 1970

    std::mutex statsLock_;                   // the statistics query's state
    BackupStats stats_;                      // the last query's result
    KThread statsThread_;                    // the query, until joined
    std::atomic<bool> statsRunning_{false};  // set at start, cleared by the thread

    mutable std::mutex queueLock_;         // queue_, stopping_, worker_
    std::condition_variable queueSignal_;  // a queued operation or the stop
    std::deque<std::unique_ptr<BackupOperation>> queue_;
    bool stopping_ = false;  // Shutdown began: nothing more runs
    KThread worker_;         // started by the first queued operation
};
