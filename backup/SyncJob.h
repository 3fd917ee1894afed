#pragma once
// SyncJob: one sync run of a folder pair. Phases, in order: checks of both
// ends (SanityCheckBasePaths), the folder's owner, the case probe, the
// database (InitializeDb); then, in one transaction, the local scan paired
// with the remote listings (LoadSearchAndDeleteData), each item decided
// once: on both sides (SetSyncFileAction), only local (MarkNewFile), only
// remote (the walk itself); then uploads and remote folders
// (RunSyncAddUpdate, whose rows are committed in batches: SyncRowBatch),
// downloads by the restore task, remote deletes, local
// deletes; at the end the sweep of rows the run did not renew (CleanupDb),
// only after a run that planned to the end and was not cancelled.
//
// Nothing is replaced or deleted on the strength of the plan alone: right
// before a download takes a local path, the path must still be what the
// scan saw (MayReplace); right before a delete, the item must still show the
// planned time and size, and folders go only once empty. Remote names that
// would leave their folder are dropped, local links are never followed nor
// replaced, and a folder that cannot be listed keeps its subtree and rows.
//
// Ends that are missing: a missing remote folder is created (and the
// database dropped) only when both ways; a folder that leads (the local one
// in direction 1, the remote one in direction 2) and is missing, or is
// empty while the database holds no rows and the follower does, makes the
// run fail with 163, so a lost root is never mirrored as empty.
//
// Ownership: a run built from an operation owns its database; the decision
// constructor borrows one. The operation, manager, disk and configuration
// are borrowed and outlive the run. Owns the list of local deletes.
// Thread safety: one run on one thread (the sync manager's).
// Failures: KDException: 163 for a folder that is not available, 32 for a
// local folder that cannot be created, the database's opening failure after
// two re-creations, 128 for a database failing its quick check, the disk's
// failures; from the database (after its retries); code 90 for a decision
// the rules cannot give for the item's sides and for an event that is not a
// folder event.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupFile.h"
#include "backup/RestoreSyncCallbacks.h"
#include "backup/SyncDB.h"
#include "foundation/CStr.h"

class BackupDirectoryConfig;
class DirectoryEntry;
class DirectoryList;
class GlobalConfig;
class KDClock;
class KelvorDiskAPI;
class QueuedSyncOperation;
class RestoreFileList;
class SyncFileSystemEvent;
class SyncManager;
class SyncSearchData;

// A remote item the run deletes because the local side was deleted, as the
// listing showed it: it is deleted only while the disk still shows it so.
struct SyncRemoteDelete {
    CStr path;
    bool isDirectory = false;
    int64_t modifiedTime = 0;  // the entry's stored modification time
    int64_t size = 0;
};

// A local item the run deletes because the remote side was deleted, as the
// scan saw it: it is deleted only while it still looks so.
struct SyncLocalDelete {
    CStr path;
    bool isDirectory = false;
    int64_t modifiedTime = 0;  // the scan's time (1 for times below 1)
    int64_t size = 0;          // the scan's size
};

class SyncJob : public RestoreSyncCallbacks {
public:
    static constexpr int kMaxDatabaseRecreations = 2;
    static constexpr int kDefaultRetryCount = 6;
    static constexpr int64_t kListingRetryMs = 5000;
    static constexpr int64_t kQuietSeconds = 15;
    static constexpr int kMaxQuietChecks = 61;

    using Listing = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;

    // direction: the folder's "syncDirection" (any value but 1 and 2 is both ways).
    SyncJob(int direction, const GlobalConfig* config, SyncDB& db);
    // A run of operation on disk (its online disk); the database is the
    // folder's own, opened by InitializeDb. clock: the pauses between listing
    // attempts (null: the system clock); retryCount: the bucket's "retryCount".
    SyncJob(QueuedSyncOperation& operation, SyncManager& manager, KelvorDiskAPI& disk, const GlobalConfig* config,
            std::shared_ptr<KDClock> clock = nullptr, int retryCount = kDefaultRetryCount);
    ~SyncJob() override;
    SyncJob(const SyncJob&) = delete;
    SyncJob& operator=(const SyncJob&) = delete;

    // The sync manager's run of one operation: a job over the bucket's disk
    // and settings, Run, and the job's end.
    static void RunOperation(SyncManager& manager, QueuedSyncOperation& operation);

    // --- the frame of a run
    // Checks, owner, case probe, database; ScanAndSync; the sweep only when
    // planning finished and no cancel came (a failure keeps every row).
    void Run();
    // Plans in one transaction, then uploads, downloads, remote and local
    // deletes. False when planning did not finish (scan failed, cancel).
    bool ScanAndSync();
    // Direction 1 with an empty local folder, or direction 2 with an empty
    // remote folder, while the database holds no rows: 163, since the
    // follower would be emptied from a root that is most likely not there.
    void CheckLeadingRootNotBlank();
    // Both ends exist (or are made), and a change's scope is narrowed to the
    // deepest directory present on both sides.
    void SanityCheckBasePaths();
    // The owner of the local folder (or its nearest existing ancestor).
    void InitializeUserCredentials();
    // Opens the database, drops "DELETE_ASAP", takes the job ids.
    void InitializeDb();
    // ".sync.db" in the local folder: full resync drops it first; a file that
    // does not open is recreated at most twice; the quick check must pass.
    void OpenSyncDb();
    // Clears in-progress marks and stale exclusions below the scope; complete
    // also sweeps the files rows the run did not renew.
    void CleanupDb(bool complete);

    // The scope the run works on after SanityCheckBasePaths.
    const CStr& LocalScope() const { return localScope_; }
    const CStr& RemoteScope() const { return remoteScope_; }
    unsigned FolderUid() const { return folderUid_; }
    unsigned FolderGid() const { return folderGid_; }

    // --- the restore task's calls (RestoreSyncCallbacks)
    // The local path still shows what the plan saw (missing, or a regular
    // file of the planned time and size); a download never replaces anything else.
    bool MayReplace(const char* localPath) override;
    void UpdateForSkippedFile(const char* localPath) override;
    // Moves the file to the first free conflicted name; false when the rename failed.
    bool RenameDestination(const char* localPath) override;
    void ClearFileInProgress(const char* localPath) override;
    void SaveToSyncDatabase(const char* localPath, const char* remotePath, int64_t modifiedTime, int64_t size) override;

    // --- the scan's calls
    const SyncFileSystemEvent* Event() const;
    bool AbortRequested() const;
    bool CaseSensitive() const { return caseSensitive_; }
    // The service's settings (its cache directory), or null.
    const GlobalConfig* Service() const { return config_; }
    // The online-disk path of a local path below the folder.
    CStr RemotePathOfLocal(const CStr& localPath) const;
    bool RemoteExists(const CStr& path);
    // Forgets the path's rows and records it excluded for this run.
    void FlagExcludedFileOrDirectory(const char* path);
    void FlagFileInProgress(const char* path);
    // The path's row and every row below it survive the sweep.
    void UpdateJobIdsForSkippedDirectory(const char* path);
    bool FilesInProgressFlagged() const { return filesInProgressFlagged_; }

    // --- planning: the scan paired with the remote tree
    // Scans, sorts (a later record of one remote path replaces the earlier),
    // pairs the directory records, then walks the remote tree from the
    // scope. Fills the marks, the downloads and both delete lists. False on
    // a cancel or a failed scan.
    bool LoadSearchAndDeleteData();
    // The leading directory records: each looked up remotely (a case twin
    // on a folder that ignores case ends the run with 154).
    bool SearchRemotePathForDirectories(int& cursor);
    // One remote directory and its subtree against the records at cursor. A
    // directory that cannot be listed is skipped with its subtree: nothing
    // in it is transferred or deleted and its rows are kept.
    bool SearchRemotePathForSyncFiles(const CStr& path, int& cursor);
    // Drops the entries the folder's rules exclude or the sync never touches.
    void FilterRemoteBasedOnLocalExclusions(DirectoryList& listing, const CStr& path);
    // The plan at debug level above 4 (and kept for PlanText when asked).
    void PrintPlan();
    // Keep the plan's text for PlanText (the tools print it).
    void KeepPlan(bool keep) { keepPlan_ = keep; }
    const std::string& PlanText() const { return planText_; }

    // --- the remote side
    // The disk's listing of path; a failure is tried again after 5 s, up to
    // retryCount times, and ends early on a cancel. Entries whose name would
    // leave the directory ("", ".", "..", or holding '/') are dropped.
    Listing GetRemoteDirectory(const CStr& path);
    // On a folder that ignores case: two entries of one kind whose names
    // differ only by case end the run with 154.
    void AbortIfCaseSensitiveDuplicates(const DirectoryList& listing, const CStr& path) const;
    // True with the entry of exactly the record's name (or with none); false
    // when one matches only when case is ignored.
    bool GetDirectoryEntryWithCaseCheck(const DirectoryList& listing, const BackupFile* record,
                                        DirectoryEntry*& entry) const;
    // Moves the remote file to the first conflicted name the disk lacks.
    void RenameDestinationRemote(const CStr& remotePath);
    void SetCaseSensitive(bool caseSensitive) { caseSensitive_ = caseSensitive; }

    // --- uploads
    // Remote folders and uploads in record order (each upload retried up to
    // the retry count, attempts that got further not counting), downloads
    // moved to the restore list.
    void RunSyncAddUpdate();
    // Rows (time 1, size 1) for the record's folder and each parent below
    // the local folder, so a folder made remotely is known on the next run.
    void DatabaseInsertRecursive(const BackupFile* record);
    // Waits while the file was modified within the last 15 s: checks once a
    // second, at most 61 times, ending early on a cancel.
    void WaitForApps(const char* path);

    // --- remote deletes
    // Files first, then folders deepest first, each only while the disk's
    // entry still shows the listed time and size, a folder only once empty.
    // A file already gone counts as deleted. Deleted items lose their rows;
    // skipped or failed ones keep them; a cancel stops before the next item.
    // errors counts the items that failed after R + 2 attempts.
    void RunRemoteDelete(int& errors);
    void AddRemoteDelete(SyncRemoteDelete item) { remoteDeleteList_.push_back(std::move(item)); }

    // --- local deletes
    // Files first, then folders deepest first. An item is deleted only while
    // it is what the scan saw (same kind, time and size, never a link); a
    // folder only once it is empty, so nothing the database does not know
    // goes with it. Deleted or missing items lose their rows; skipped,
    // failed or cancelled ones keep them for the next run. errors counts
    // the items that failed after R + 2 attempts.
    void RunLocalDelete(int& errors);
    // Deletes the item (a folder only when empty); true on success.
    bool MoveToTrashOrDelete(const char* path, bool isDirectory);
    // Drops every local delete of path (a remote folder was made for it).
    void RemoveFromLocalDeleteList(const char* path);
    // Planned local deletes, for the plan print and tests.
    void AddLocalDelete(SyncLocalDelete item) { localDeleteList_.push_back(std::move(item)); }

    // record: the local scan's record; entry: the remote item of the same name.
    void SetSyncFileAction(BackupFile* record, const DirectoryEntry* entry);
    // The marks of action for an item on both sides; 3, 4 and 6 cannot arise
    // there and are refused (code 90).
    void ApplyBothSidesAction(BackupFile* record, const DirectoryEntry* entry, int action);
    // record: a local item the remote side lacks.
    void MarkNewFile(BackupFile* record);
    // Same size, and the entry's "md5" equals the local file's (letter case ignored).
    bool FileContentsAreEqual(const BackupFile* record, const DirectoryEntry* entry) const;
    // The record is one the sync never transfers (size limit, cache, restore temporary).
    bool IsHardExclusion(BackupFile* record) const;

    const std::vector<SyncLocalDelete>& LocalDeleteList() const { return localDeleteList_; }
    const std::vector<SyncRemoteDelete>& RemoteDeleteList() const { return remoteDeleteList_; }
    SyncSearchData* SearchData() const { return searchData_.get(); }
    RestoreFileList* Downloads() const { return restoreFileList_.get(); }
    // Upload attempts per file of the last RunSyncAddUpdate, for tests.
    int UploadAttempts() const { return uploadAttempts_; }
    // Bytes the planned transfers move.
    int64_t MaxProgress() const { return maxProgress_; }

private:
    // What the plan saw at a local path a download will take.
    struct PlannedLocal {
        bool exists = false;
        int64_t modifiedTime = 0;
        int64_t size = 0;
    };

    CStr DatabaseFile() const;
    // Marks a local-only record unless it was passed over.
    bool MarkNewRecord(BackupFile* record);
    // A remote directory entry of the walk; false ends the walk (cancel).
    bool PlanRemoteDirectory(DirectoryEntry* entry, const CStr& path, int& cursor);
    // A remote file with no local record.
    void PlanRemoteOnlyFile(DirectoryEntry* entry);
    // Creates the local folder of a remote one (owned by the folder's owner) with rows.
    void CreateLocalDirectory(const CStr& localPath);
    // The records below path after its listing failed: settled, their rows kept.
    void SkipFailedDirectory(const CStr& path, int& cursor);
    void AddDownload(const char* remotePath, const CStr& localPath, int64_t modifiedTime, int64_t size,
                     bool renameDestination);
    // One upload or planned download of RunSyncAddUpdate.
    void AddUpdateRecord(BackupFile* record, CStr& lastChecked);
    // The remote folder of a record exists (made when missing); false when it could not be had.
    bool EnsureRemoteDirectory(BackupFile* record, CStr& lastChecked);
    // One upload with its retries; false when it failed.
    bool UploadRecord(BackupFile* record, int64_t& uploadedSize, long activityId);
    void Downloads(int& errors);
    void PostFileSyncNotices();
    // Opens the file once; false when it stayed closed without a failure.
    void OpenDatabaseFile(const CStr& file);
    // Gives the new database and its companions the folder's owner, never through a link.
    void ChownDatabaseFiles(const CStr& file) const;
    // The cancel, or a wait while offline that ended in one.
    bool Aborted();
    // The item still is what the scan saw.
    bool UnchangedSinceScan(const SyncLocalDelete& item) const;
    // What the disk shows now at item.path: 1 as listed, 0 gone, -1 changed or a folder with items.
    int RemoteStateOf(const SyncRemoteDelete& item);
    // The local path of a remote path below the folder's "basePath".
    CStr LocalPathOfRemote(const CStr& remotePath) const;
    bool LocalDirectoryExists(const CStr& path) const;

    QueuedSyncOperation* const operation_ = nullptr;  // the run's operation; null for decisions only
    SyncManager* const manager_ = nullptr;            // the owner of the run
    KelvorDiskAPI* const disk_ = nullptr;             // the online disk
    std::shared_ptr<KDClock> clock_;                  // pauses between listing attempts
    const int retryCount_ = kDefaultRetryCount;       // listing attempts after the first
    std::unique_ptr<SyncDB> ownedDb_;                 // a run's own database
    const int direction_;                             // the folder's rule set
    const GlobalConfig* config_;                      // the service's settings (cache directory)
    SyncDB& db_;                                      // the folder's database
    CStr localBase_;                                  // "directoryName" without trailing '/'
    CStr remoteBase_;                                 // "basePath" without trailing '/'
    CStr localScope_;                                 // the run's local directory
    CStr remoteScope_;                                // the run's online-disk directory
    unsigned folderUid_ = 0xFFFFFFFFu;                // owner of the local folder, -1 until known
    unsigned folderGid_ = 0xFFFFFFFFu;
    bool caseSensitive_ = true;                         // the local folder tells names apart by case
    bool filesInProgressFlagged_ = false;               // the scan marked a path in progress
    std::unique_ptr<BackupDirectoryConfig> folder_;     // the folder's rules, a copy the scan may read
    std::unique_ptr<SyncSearchData> searchData_;        // the scan's records
    std::unique_ptr<RestoreFileList> restoreFileList_;  // planned downloads
    std::map<std::string, PlannedLocal> plannedLocal_;  // local state behind each planned download
    int uploadAttempts_ = 0;                            // attempts of the last upload
    bool keepPlan_ = false;                             // PrintPlan keeps its text
    std::string planText_;                              // the last plan, when kept
    std::vector<SyncRemoteDelete> remoteDeleteList_;    // remote items to delete, in planning order
    std::vector<SyncLocalDelete> localDeleteList_;      // local items to delete, in scan order
    int64_t maxProgress_ = 0;                           // sum of planned transfer sizes
};
