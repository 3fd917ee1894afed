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
// Thread safety: the progress values and the abort flag are atomics the
// manager's thread reads and sets; the list is used by the running thread only.
// Failures: every failure of one entry is printed and the run goes on; an
// exception outside that (a malformed default owner) ends the run, which is
// then summarised and the task returned to idle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupFileKinds.h"
#include "backup/ManagerTask.h"
#include "diskcore/OperationType.h"
#include "foundation/KelvorListLinks.h"

class DirectoryEntry;
class KDClock;
class KDException;
class KelvorDiskAPI;
class KelvorLogger;
class KelvorOnlineCheck;

// What a sync run is told about the downloads made for it.
class RestoreSyncCallbacks {
public:
    virtual ~RestoreSyncCallbacks() = default;
    // The download of localPath did not happen.
    virtual void UpdateForSkippedFile(const char* localPath) = 0;
    // Moves the local file aside before a download replaces it; false leaves
    // it in place and the download is discarded.
    virtual bool RenameDestination(const char* localPath) = 0;
    virtual void ClearFileInProgress(const char* localPath) = 0;
    // Throws a KDException when the database cannot take the row.
    virtual void SaveToSyncDatabase(const char* localPath, const char* remotePath, int64_t modifiedTime,
                                    int64_t size) = 0;
};

// The sync operation a sync run restores for: its cancel flag and the bytes
// downloaded so far.
struct RestoreSyncOperation {
    std::atomic<int> abortFlag{0};
    std::atomic<int64_t> downloadSize{0};
};

// One file to bring back.
struct RestoreEntry {
    std::string remoteDir;   // on the online disk, ending with '/'
    std::string remoteName;  // name there
    std::string localDir;    // destination folder, ending with '/' (local, or on the disk)
    std::string localName;   // destination name
    int64_t lastModified = 0;
    bool hasResourceFork = false;  // the companion "._" + name comes with it
    int64_t fileSize = 0;
    bool isLocalRestore = true;  // false: a copy inside the online disk
    RestoreSyncCallbacks* syncJob = nullptr;
    bool renameDestination = false;  // sync only: move the local file aside first
    bool isDir = false;
};

// The files of one restore and the settings for all of them.
struct RestoreRequest {
    std::vector<RestoreEntry> entries;
    std::string defaultOwner;  // "uid:gid" in decimal, -1 keeps one unchanged
    int restoreOptions = 0;    // BackupFileOptions bits

    bool HasRestoreOption(BackupFileOptions option) const { return (restoreOptions & option) == option; }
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

    // False, leaving the request with the caller, unless the task has a disk
    // and was idle; then runs the request on the thread "RestoreTask".
    bool StartThreadedRestore(std::unique_ptr<RestoreRequest>& request);
    // Runs the request on the calling thread; op is the sync operation or null.
    void RunRestore(std::unique_ptr<RestoreRequest> request, RestoreSyncOperation* op);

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

    int64_t TotalBytes() const { return totalBytes_; }
    int64_t BytesDone() const { return bytesDone_; }
    int Count() const { return count_; }
    // Entries that failed in the last run.
    int ErrorCount() const { return errors_; }

private:
    struct Attempt;

    void Run();
    void RefreshSizesAndTimes();
    void RestoreEntries();
    void RestoreLocalEntry(RestoreEntry& entry, long activityId);
    void RestoreRemoteEntry(RestoreEntry& entry, std::string& lastMadeDir, long activityId);
    bool RestoreLocalFile(const std::string& localPath, const std::string& remotePath, RestoreEntry& entry,
                          bool countIt, long activityId);
    bool DownloadInto(Attempt& attempt);
    bool RestoreRemoteFile(const std::string& destination, const std::string& source, int64_t size, bool countIt,
                           long activityId);
    // The time to give a file whose entry has none (below 1).
    int64_t OnlineModifiedTime(const std::string& remotePath);
    void ParseDefaultOwner();
    void Summarise();
    static void OnData(const char* data, int length, const struct HTTPDataReceivedContext& context);

    const RestoreTaskSettings settings_;
    std::shared_ptr<KDClock> clock_;
    std::unique_ptr<RestoreRequest> request_;  // the running request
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
    std::thread thread_;  // a threaded restore; joined by Shutdown and the destructor
};
