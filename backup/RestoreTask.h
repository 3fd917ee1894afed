#pragma once
// RestoreTask: brings a list of files back from an online disk, each to a
// local file (download into a hidden temporary beside the destination, then
// one rename over it) or to another place on the same disk (a copy inside
// it). A management restore runs on the task's own thread; a sync run calls
// RunRestore on its thread. Its bucket manager keeps it in
// TaskList<RestoreTask> and the list's tick deletes it once it has ended.
//
// Local destinations are reached by directory descriptors: the temporary is
// made with O_EXCL|O_NOFOLLOW in the destination's folder, gets its owner and
// time on the open file, and replaces the old copy by renameat, so a link
// planted in a folder a user writes never redirects a write or an owner
// change, and a failed replace keeps the old copy.
//
// Durability: downloaded temporaries wait, a few at a time, until their data
// are on the disk (a lone file's fsync, else one syncfs per file system);
// only then is each renamed over its destination, and each folder is synced
// once after its renames. An entry counts, and a sync run records it, only
// after that, so after a crash every destination holds its old content or
// its new content, whole.
//
// Thread safety: the progress values and the abort flag are atomics the
// manager's thread reads and sets; the list is used by the running thread only.
// Failures: every failure of one entry is printed and the run goes on; an
// exception outside that (a malformed default owner) ends the run, which is
// then summarised and the task returned to idle.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupFileKinds.h"
#include "backup/ManagerTask.h"
#include "backup/RestoreFileList.h"
#include "backup/RestoreSyncCallbacks.h"
#include "diskcore/OperationType.h"
#include "foundation/KThread.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/UniqueFd.h"

class DirectoryEntry;
class KDClock;
class KDException;
class KelvorDiskAPI;
class KelvorLogger;
class KelvorOnlineCheck;

// The sync operation a sync run restores for: its cancel flag and the bytes
// downloaded so far.
struct RestoreSyncOperation {
    std::atomic<int> abortFlag{0};
    std::atomic<int64_t> downloadSize{0};
    const std::atomic<bool>* cancel = nullptr;  // the sync operation's own cancel, or null
};

// How the task reaches its online disk and the world around it.
struct RestoreTaskSettings {
    KelvorDiskAPI* disk = nullptr;
    std::string bucketName;
    int retryCount = 3;                        // further attempts of a failed transfer
    KelvorLogger* logger = nullptr;            // null: no run log
    KelvorOnlineCheck* onlineCheck = nullptr;  // null: always online
    std::shared_ptr<KDClock> clock;            // null: the system clock
};

class RestoreTask : public ManagerTask, public KelvorListLinks<RestoreTask> {
public:
    using KelvorListLinks<RestoreTask>::next;
    using KelvorListLinks<RestoreTask>::prev;

    explicit RestoreTask(RestoreTaskSettings settings);
    // Joins the thread of a threaded restore.
    ~RestoreTask() override;
    RestoreTask(const RestoreTask&) = delete;
    RestoreTask& operator=(const RestoreTask&) = delete;

    // False, leaving the list with the caller, unless the task has a disk and
    // was idle; then takes the list and runs it on the thread "RestoreTask".
    bool StartThreadedRestore(std::unique_ptr<RestoreFileList>& list);
    // Runs the list on the calling thread; op is the sync operation or null.
    void RunRestore(std::unique_ptr<RestoreFileList> list, RestoreSyncOperation* op);

    void CancelCurrentOperation() override;
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override;
    // Cancels, waits until the run has ended and joins its thread.
    void Shutdown() override;
    int GetTaskType() override { return mttRestore; }

    // False when op is not None and another operation runs; else sets it
    // with a new operation id.
    bool SetActivity(OperationType op);
    // With wait: waits 1 s at a time while the online check answers offline
    // and no cancel came. True when the run or its sync operation is cancelled.
    bool CheckAbortOperation(bool wait);

    // How the task reaches its disk (constant after construction).
    const RestoreTaskSettings& Settings() const { return settings_; }
    int64_t TotalBytes() const { return totalBytes_; }
    int64_t BytesDone() const { return bytesDone_; }
    int Count() const { return count_; }
    // Entries that failed in the last run.
    int ErrorCount() const { return errors_; }

private:
    struct Attempt;

    // A downloaded file, whole in its temporary beside the destination; the
    // temporary is removed when the object goes unless it was renamed.
    struct FinishedFile {
        FinishedFile() = default;
        ~FinishedFile();
        FinishedFile(const FinishedFile&) = delete;
        FinishedFile& operator=(const FinishedFile&) = delete;

        UniqueFd folder;            // the destination's folder
        std::string temporaryName;  // the temporary's name in folder (closed); empty once renamed
        dev_t device = 0;           // the file system it lies on
        std::string name;           // the destination's name in folder
        std::string localPath;      // the destination's full path
        int64_t counted = 0;        // bytes its download added to the progress
        int64_t size = 0;           // bytes written
        int syncError = 0;          // errno of its data sync; 0: synced
    };
    // A local entry whose files wait to be renamed into place.
    struct PendingEntry {
        _RestoreFileInfo* entry = nullptr;
        std::string source;  // the file's path on the disk
        std::unique_ptr<FinishedFile> file;
        std::unique_ptr<FinishedFile> fork;  // its downloaded companion, if any
        bool forkFailed = false;             // the companion could not be downloaded
        bool renamed = false;                // the file is at its destination
        int folderError = 0;                 // errno of the folder's sync after the rename
    };

    void Run();
    void RefreshSizesAndTimes();
    void RestoreEntries();
    void RestoreLocalEntry(_RestoreFileInfo& entry, long activityId);
    void RestoreRemoteEntry(_RestoreFileInfo& entry, std::string& lastMadeDir, long activityId);
    // The file downloaded into its temporary, or null (printed) when it failed.
    std::unique_ptr<FinishedFile> DownloadLocalFile(const std::string& localPath, const std::string& remotePath,
                                                    _RestoreFileInfo& entry, bool countIt);
    // Syncs, renames and completes every pending entry (RestoreTaskCommit.cpp).
    void CommitPending();
    // The data of every temporary to the disk; each file keeps the result.
    void SyncData(std::vector<PendingEntry>& batch);
    // A sync run's last checks, then the rename over the destination (and
    // the companion's); false when the entry failed (counted, temporaries gone).
    bool RenameIntoPlace(PendingEntry& pending);
    // Each folder that took a rename, synced once.
    void SyncFolders(std::vector<PendingEntry>& batch);
    // A renamed entry counts, and a sync run records it.
    void CompleteEntry(PendingEntry& pending);
    // A file that does not reach its destination: its temporary goes and its
    // bytes leave the progress.
    void DropFile(FinishedFile& file);
    bool DownloadInto(Attempt& attempt);
    bool RestoreRemoteFile(const std::string& destination, const std::string& source, int64_t size, bool countIt,
                           long activityId);
    // The time to give a file whose entry has none (below 1): the online
    // copy's, or 0 when it has none; a failed lookup throws.
    int64_t OnlineModifiedTime(const std::string& remotePath);
    // An entry that could not be restored: counted, printed and logged as an
    // operation line with the failure's code name (a cancel only ends the run).
    void FailEntry(const std::string& destination, OperationType type, int64_t size, const KDException& failure);
    void ParseDefaultOwner();
    void Summarise();
    static void OnData(const char* data, int length, const struct HTTPDataReceivedContext& context);

    const RestoreTaskSettings settings_;
    std::shared_ptr<KDClock> clock_;
    std::unique_ptr<RestoreFileList> list_;  // the running list; deleted at the end of the run
    RestoreSyncOperation* syncOperation_ = nullptr;
    std::atomic<int> activity_{None};
    std::atomic<int> activityOperationID_{0};
    std::atomic<int> abortFlag_{0};
    int logId_ = 0;
    std::atomic<int64_t> totalBytes_{0};
    std::atomic<int64_t> bytesDone_{0};
    std::atomic<int> count_{0};
    std::atomic<int> errors_{0};
    std::atomic<int64_t> startTime_{0};
    unsigned ownerUid_ = 0xFFFFFFFFu;  // from the default owner
    unsigned ownerGid_ = 0xFFFFFFFFu;
    std::vector<PendingEntry> pending_;  // downloaded entries waiting for their commit, in list order
    int64_t pendingBytes_ = 0;           // the bytes their temporaries hold
    KThread thread_;                     // a threaded restore; joined by Shutdown and the destructor
};
