#pragma once
// BackupOperation and its family: one queued piece of work of a vault
// manager (BlockBackupManager.h). An operation is owned by the queue from its
// queue call, then by the worker thread while it runs, and is deleted by the
// worker (or by Shutdown, unrun).
//
// Phase and progress: a running operation shows its current phase by
// ChangeOpType (a new operation id and start time each time) and its progress
// through two counters it points at (SetProgressPointers).
//
// Thread safety: the worker runs the operation; the bucket manager's thread
// reports and cancels it under the vault manager's lock. Everything another
// thread reads or writes (type, ids, start time, the cancel flag, the progress
// pointers and counters, the chunk manager of a run) is atomic; the counters
// of the report strings are the worker's alone.
// Failures: none of these operations throw.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "blockbackup/RestoreCursor.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/ConfigList.h"
#include "diskcore/OperationType.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KSemaphore.h"
#include "network/AbortOperationReason.h"

class ActiveFile;
class BackupDB;
class BackupJobEvents;
class FileReassemblyList;
struct FileReassemblyInfo;
class ChunkManager;
class OperationReport;
class RestoreFileList;

using BackupJobConfigList = ConfigList<BackupJobConfig>;

class BackupOperation {
public:
    BackupOperation(OperationType type, std::shared_ptr<KDClock> clock);
    virtual ~BackupOperation() = default;
    BackupOperation(const BackupOperation&) = delete;
    BackupOperation& operator=(const BackupOperation&) = delete;

    virtual void CancelOperation() { cancel_.store(true); }
    // One entry: type, id, path, maximum, elapsed time, progress.
    virtual void GetOperationReport(OperationReport* report);
    // The maximum counter; 0 without one.
    virtual int64_t GetMaxProgress();
    // 0 without a progress counter; the maximum when it holds less than the
    // progress; otherwise the progress, 0 when negative.
    virtual int64_t GetTotalProgress();
    virtual uint32_t GetElapsedTime();
    virtual CStr GetPathName() { return CStr(); }
    // "\"error_code\":\"%s\",\"error_details\":\"%s\"", both JSON-escaped.
    virtual CStr GetErrorString(const KDException& e);

    // A new phase: new type, new operation id, start time now.
    void ChangeOpType(OperationType type);
    // Either may be null; the counters must outlive their use here.
    void SetProgressPointers(std::atomic<int64_t>* progress, std::atomic<int64_t>* maximum);

    OperationType GetType() const { return type_.load(); }
    int32_t GetOperationID() const { return operationId_.load(); }
    bool IsCancelled() const { return cancel_.load(); }
    // The event UUID of the operation's reports; empty until the first.
    CStr eventUUID;

protected:
    int64_t Now() const { return static_cast<int64_t>(clock_->WallTime()); }
    int64_t ProgressValue() const;

    std::shared_ptr<KDClock> clock_;  // for start and elapsed time

private:
    std::atomic<OperationType> type_;                       // the current phase
    std::atomic<int32_t> operationId_;                      // of the current phase
    std::atomic<bool> cancel_{false};                       // set by CancelOperation and shutdown
    std::atomic<int64_t> startTime_;                        // of the current phase, seconds
    std::atomic<std::atomic<int64_t>*> maximum_{nullptr};   // progress maximum, or none
    std::atomic<std::atomic<int64_t>*> progress_{nullptr};  // progress value, or none
};

// A backup run (type 29); its search-only form derives from it.
class BackupOperationRunBackup : public BackupOperation {
public:
    BackupOperationRunBackup(std::unique_ptr<BackupJobConfig> job, std::shared_ptr<KDClock> clock,
                             OperationType type = OperationType::BlockBackup);

    // Sets the flag, stops the chunk manager's uploads, abort reason 1.
    void CancelOperation() override;
    // Adds a type-30 entry while uploads of the run have begun.
    void GetOperationReport(OperationReport* report) override;
    // While type 29 with a chunk manager: progress + uploaded - new data.
    int64_t GetTotalProgress() override;
    // "(<jobName>)".
    CStr GetPathName() override;
    CStr GetReportString() const;

    void SetChunkManager(ChunkManager* chunks) { chunkManager_.store(chunks); }
    ChunkManager* GetChunkManager() const { return chunkManager_.load(); }
    BackupJobConfig* Job() const { return job_.get(); }
    int GetAbortReason() const { return abortReason_.load(); }
    // What the report upload waits on: posted and set by a cancel.
    const std::atomic<AbortOperationReason>& AbortReason() const { return abortReason_; }
    KSemaphore& Semaphore() { return semaphore_; }
    int32_t GetUploadOperationID() const { return uploadOperationId_; }

    // Counters of the run (the worker's; see the report string).
    int32_t totalFileCount = 0;
    int64_t rawBackupSize = 0;
    int32_t updatedFileCount = 0;
    int32_t removedFileCount = 0;
    int32_t errorCount = 0;
    int64_t currentFileStored = 0;
    int32_t backupId = -1;
    int32_t backupJobId = -1;
    int64_t backupDbSize = 0;
    int64_t compressedUploadSize = 0;
    std::atomic<int64_t> processedBytes{0};  // progress during file backup
    std::atomic<int64_t> rawUploadSize{0};   // its maximum
    std::atomic<int64_t> uploadTotal{0};     // maximum of the upload entry while file backup runs
    // The file-block audit (BlockBackupManagerMaintenance.cpp).
    bool auditRan = false;
    int64_t auditTotalFiles = 0;
    int64_t auditUpdatedFiles = 0;
    int64_t auditSavedFiles = 0;
    int64_t auditRemovedFiles = 0;
    int64_t auditStartTime = 0;
    int64_t auditEndTime = 0;

private:
    std::atomic<ChunkManager*> chunkManager_{nullptr};        // the vault's, once the run started
    std::unique_ptr<BackupJobConfig> job_;                    // the job's settings copy
    std::atomic<AbortOperationReason> abortReason_{aorNone};  // aorCanceled after a cancel
    KSemaphore semaphore_;                                    // posted by a cancel
    const int32_t uploadOperationId_;                         // id of the upload entry
};

// A search-only run (type 17).
class BackupOperationRunBackupSearch : public BackupOperationRunBackup {
public:
    BackupOperationRunBackupSearch(std::unique_ptr<BackupJobConfig> job, BackupJobEvents* events, int notifyParam,
                                   std::shared_ptr<KDClock> clock)
        : BackupOperationRunBackup(std::move(job), std::move(clock), OperationType::BackupSearch),
          events(events),
          notifyParam(notifyParam) {}

    BackupJobEvents* const events;  // the receiver of the file lists; not owned
    const int notifyParam;          // passed through to it
};

// Garbage collection or optimisation (type 19).
class BackupOperationGarbageCollection : public BackupOperation {
public:
    BackupOperationGarbageCollection(std::unique_ptr<BackupJobConfigList> jobs, bool optimization,
                                     std::shared_ptr<KDClock> clock)
        : BackupOperation(OperationType::BackupCleanup, std::move(clock)),
          jobs(std::move(jobs)),
          optimization(optimization) {}

    CStr GetReportString() const;

    std::unique_ptr<BackupJobConfigList> jobs;  // the disk's jobs at queue time
    // The progress pairs: processed / total instructions while repacking,
    // deleted / to delete while deleting chunks.
    std::atomic<int64_t> instructionsProcessed{0};
    std::atomic<int64_t> totalInstructions{0};
    int32_t totalNewChunks = 0;
    std::atomic<int64_t> chunksToDelete{0};
    std::atomic<int64_t> chunksDeleted{0};
    int64_t chunksLeftBehind = 0;  // flagged chunk objects whose delete failed
    int32_t cleanupBackupId = -1;  // the run's backups row; -1 before it exists
    int32_t cleanupWeek = 0;       // the current cleanup index when the run began
    const bool optimization;
};

// Cleanup chunk validation (type 33): queued for stage 2; stage 1 makes one
// for its events and counters.
class BackupOperationCleanupChunkValidation : public BackupOperation {
public:
    BackupOperationCleanupChunkValidation(const char* guid, std::shared_ptr<KDClock> clock)
        : BackupOperation(OperationType::CleanupChunkValidate, std::move(clock)), vaultGUID(guid) {}

    CStr GetReportString1() const;
    CStr GetReportString2() const;

    const CStr vaultGUID;
    int64_t backupID = -1;                     // the validation's backups row; -1 before it exists
    std::set<int64_t> unprocessedValidations;  // stage 2: ids still to finish
    int64_t validationID = -1;                 // the one being worked on
    int64_t cleanupChunkCount = 0;
    int64_t missingChunkCount = 0;
    int64_t missingBlockCount = 0;
    int64_t missingFileCount = 0;
    int64_t matchingBlockCount = 0;
    int64_t unrestorableFileCount = 0;
    int64_t savedFileCount = 0;
};

// A restore of a file list (type 20).
class BackupOperationRestore : public BackupOperation {
public:
    BackupOperationRestore(std::unique_ptr<RestoreFileList> files, std::shared_ptr<KDClock> clock);
    ~BackupOperationRestore() override;

    // Sets the flag and stops the chunk manager's downloads once set.
    void CancelOperation() override;
    // The progress plus the chunk manager's download counter once set.
    int64_t GetTotalProgress() override;
    CStr GetReportString() const;

    void SetChunkManager(ChunkManager* chunks) { chunkManager_.store(chunks); }
    RestoreFileList* Files() const { return files_.get(); }

    // --- the stream cursor of the file being restored (the worker's) ---
    // Sets the chunk manager, the file (its inline data comes first) and the
    // blocks of its stream in order (not owned); loads the first block.
    void InitCurrentRestore(ChunkManager* chunks, ActiveFile* file, FileReassemblyList* entries);
    // The block of entry (null: the end) read back through the chunk manager
    // and checked against its stored MD5 (162 when it does not match).
    void LoadRestoreBlock(FileReassemblyInfo* entry) { cursor_.Load(entry); }
    // Copies from the inline data or the current block, never across the end
    // of either; 0 at the end of the stream.
    int RestoreReadNextData(char* buffer, int length) { return cursor_.ReadNext(buffer, length); }
    // Skips count bytes (counted as consumed only when asked); bytes left
    // when the blocks run out fail with 90 "skip == 0".
    void AdvanceReadProgress(int64_t count, bool countAsConsumed) { cursor_.Advance(count, countAsConsumed); }
    int64_t ConsumedBytes() const { return cursor_.Consumed(); }
    RestoreCursor& Cursor() { return cursor_; }

    int32_t itemsRestored = 0;
    int64_t totalRestoreSize = 0;
    int32_t errorCount = 0;
    std::atomic<int64_t> progressValue{0};
    std::atomic<int64_t> progressMaximum{0};

private:
    std::unique_ptr<RestoreFileList> files_;            // the list to restore
    std::atomic<ChunkManager*> chunkManager_{nullptr};  // the vault's, once the restore started
    RestoreCursor cursor_;                              // the worker's read position
};

// A check of the working database (type 31).
class BackupOperationVerifiyBackupDB : public BackupOperation {
public:
    // What the worker does before the check: nothing, open the newest local
    // database (the opening of a vault), or create a fresh one (a new vault).
    enum class Before { Nothing, OpenNewest, CreateFresh };

    BackupOperationVerifiyBackupDB(int version, Before before, std::shared_ptr<KDClock> clock)
        : BackupOperation(OperationType::VerifyDB, std::move(clock)), version(version), before(before) {}

    // Sets the flag and interrupts the database being checked.
    void CancelOperation() override;
    // The database the check runs on (null: none yet); cleared when done.
    void SetDatabase(BackupDB* db) { database_.store(db); }

    const int version;
    const Before before;

private:
    std::atomic<BackupDB*> database_{nullptr};  // being checked; the vault's
};

// A download of a database version (type 23).
class BackupOperationDownloadBackupDB : public BackupOperation {
public:
    BackupOperationDownloadBackupDB(int version, std::shared_ptr<KDClock> clock)
        : BackupOperation(OperationType::DownloadBackupDB, std::move(clock)), version(version) {}

    const int version;
    std::atomic<int64_t> received{0};  // progress while downloading
    std::atomic<int64_t> total{0};     // its maximum
};
