#pragma once
// SimpleBackupJob: a file-by-file backup job ("backupJobType" 0). It mirrors
// the job's local folders onto its online disk as plain files: a file below
// a folder's "directoryName" goes to the same relative path below its
// "basePath", with the attributes "wattr", "mode", "mtime" and "ctime" (each
// only when not zero). With "autoCleanup" a run also deletes what the online
// disk holds below the base paths and no local folder does any more.
//
// A run: None -> Backup -> BackupSearch (scan and comparison,
// SimpleBackupCompare.cpp) -> Backup (uploads, SimpleBackupUpload.cpp) ->
// BackupCleanup (deletes, only with "autoCleanup") -> None. A search (None ->
// BackupSearch -> None) hands the comparison to the front end; a cleanup
// (None -> BackupCleanup -> None) deletes a list the front end chose, and
// only paths strictly below one of the job's base paths (never the archive
// folder). Every start needs the idle job, so one worker runs at a time.
// SetActivity is the one function that moves the activity.
//
// A run logs its operations and a summary line to the disk's logger and
// submits a backup report (not after a cancel, nor for a cleanup). A worker
// that ends by an unexpected failure still logs its summary, reports and
// returns the job to idle; one that escapes the run's own handling is
// reported by its thread (KThread.h), and the job is idle again.
//
// Ownership: the search data and the delete list are the job's from the
// comparison to the end of the run (a search hands both to its receiver).
// Thread safety: the manager's thread calls the queries, the cancel, Enable
// and Shutdown while the worker runs. mutex_ guards activity changes, the
// swap and freeing of the search data and the progress queries;
// reportMutex_ guards the count of pending reports; the abort reason is an
// atomic read by the worker, the scan and the upload callback. The worker
// updates the search data's counters without a lock (read as a snapshot).
// Lock order: mutex_ and reportMutex_ are leaves; no lock is held across a
// request.
// Failures: refused starts answer false (also when no thread can be made);
// per-file failures are counted as errors; StartThreadedGarbageCollection is
// 90 "false".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/BackupJobBase.h"
#include "backup/BackupThreadSearchData.h"
#include "backup/DeletedFileList.h"
#include "diskcore/OperationType.h"
#include "foundation/KSemaphore.h"
#include "foundation/KThread.h"
#include "foundation/KelvorArray.h"
#include "network/AbortOperationReason.h"

class BucketConfig;
class DirectoryEntry;
class GlobalConfig;
class KelvorLogger;

class SimpleBackupJob : public BackupJobBase {
public:
    // Totals of a run.
    struct RunTotals {
        int errors = 0;
        int totalFiles = 0;  // files the backup holds after the run
        int64_t totalBytes = 0;
        int totalNewFiles = 0;  // files uploaded
        int64_t totalNewBytes = 0;
    };

    SimpleBackupJob(KelvorDiskBase* disk, BackupJobConfig* config, BackupJobEnvironment environment = {});
    // Shuts the job down when that did not happen yet.
    ~SimpleBackupJob() override;

    // ManagerTask.
    void CancelCurrentOperation() override;
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return activityOperationID_.load(); }
    // Cancels, cuts report pauses short and waits until the worker and every
    // report submission have ended.
    void Shutdown() override;

    // BackupJobBase.
    bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) override;
    bool StartThreadedBackup() override;
    // Refuses (and deletes the list) unless every entry lies strictly below
    // one of the job's base paths and outside the archive folder.
    bool StartThreadedCleanup(std::unique_ptr<DeletedFileList> list) override;
    void Enable(bool on) override;
    // Not available for this kind of job: 90 "false".
    void StartThreadedGarbageCollection(const KelvorArray<BackupJobConfig, KNullMutex>& jobs);

    int GetElapsedTime();
    int64_t GetProgress();
    int64_t GetMaxProgress();
    OperationType GetActivity() const { return static_cast<OperationType>(activity_.load()); }
    // False when onlyIfIdle, op is not None and the job is busy; otherwise
    // sets the activity with a new operation id.
    bool SetActivity(OperationType op, bool onlyIfIdle);
    void IncrementTotalPendingReports(int delta);
    bool HasPendingReports();
    // Waits 1 s at a time while offline and not aborted; true when aborted.
    bool CheckAbortOperation();
    AbortOperationReason GetAbortReason() const { return abortReason_.load(); }

    // The run's result word ("COMPLETE", "CANCELED", ...).
    static const char* BackupResultWord(AbortOperationReason reason, int errors);
    static const char* CleanupResultWord(AbortOperationReason reason);
    // Whether a cleanup list may be run by this job (see StartThreadedCleanup).
    bool CleanupListAllowed(const DeletedFileList& list) const;

    // --- the comparison with the online disk (SimpleBackupCompare.cpp)
    bool LoadSearchData(BackupJobConfig* config, std::vector<CStr>& offlineDirs);
    bool LoadSearchAndDeleteData(int& errors);
    void FreeSearchData();
    void SearchRemotePathForBackupFiles(const char* path, int& cursor, int* errors);
    void MarkNewFile(BackupFile* record);
    // The remote path is the copy of something the scan could not read: it
    // stays off the delete list (traced).
    bool KeptUnread(const char* remotePath) const;
    void CheckModifiedFile(BackupFile* record, DirectoryEntry* entry);
    int64_t GetDirEntryModifiedTime(KelvorDiskAPI* disk, int logId, BackupFile* record, DirectoryEntry* entry);
    void RemoveOverlappingPathsFromDeleteList(BackupJobConfig* currentConfig, DeletedFileList* list);
    // A folder counts as online for the comparison (see BackupFolderMounts.h).
    static bool IsBackupFolderOnline(const char* directoryName);

    // --- the workers' phases (SimpleBackupUpload.cpp)
    void RunBackupAddUpdate(RunTotals& totals);
    void RunBackupDelete(int& errors);

    // The search data and delete list of the running work (tests read them
    // after a search).
    BackupThreadSearchData* SearchData() const { return searchData_.get(); }
    DeletedFileList* DeleteList() const { return deletedFileList_.get(); }

private:
    void RunBackup();
    void RunBackupCleanup();
    void RunBackupSearch();
    bool StartWorker(OperationType op, const char* name, void (SimpleBackupJob::*run)());
    // What a worker that ended by an escaping failure leaves: the job idle.
    void WorkerFailed();
    void SubmitReport(int backupId, int64_t start, const RunTotals& totals, const char* word);
    void LogOperationLine(OperationType type, const char* path, int64_t size, const char* error, const char* details);
    bool UploadFolderReady(BackupFile* record, CStr& lastReadyDir, int retries, int& errors);
    bool UploadOneFile(BackupFile* record, int retries, int64_t& bytesSent, int64_t& size, int& errors);
    int64_t Now() const;
    BucketConfig* Bucket() const;
    GlobalConfig* Service() const;
    KelvorLogger* Logger() const;

    std::atomic<int> activity_{None};          // OperationType of the work now
    std::atomic<int> activityOperationID_{0};  // id of that work
    std::atomic<AbortOperationReason> abortReason_{aorNone};
    std::unique_ptr<BackupThreadSearchData> searchData_;  // the scan of the run; swapped under mutex_
    std::unique_ptr<DeletedFileList> deletedFileList_;    // remote paths to delete
    BackupJobEvents* events_ = nullptr;                   // receiver of a search; not owned
    int notifyParam_ = 0;                                 // its tag
    int logId_ = 0;                                       // open run log (0: none)
    std::atomic<int> cleanupTotal_{0};
    std::atomic<int> cleanupDone_{0};
    std::atomic<int64_t> cleanupStartTime_{0};
    int totalPendingReports_ = 0;  // reports being submitted; guarded by reportMutex_
    std::mutex reportMutex_;
    KSemaphore semaphore_{0};  // posted by Shutdown to cut report pauses short
    std::mutex mutex_;         // activity changes, the search data, the progress queries
    KThread worker_;           // the last started worker (manager thread only)
    bool shutDown_ = false;    // Shutdown ran
};
