#pragma once
// BackupThreadSearchData: the files of one file-by-file backup or sync run.
// As the receiver of the include and exclude scan it collects every included
// file (with its remote path below the folder's "basePath") into BackupFile
// records; the job then reads, uploads and reports them, and the management
// front end receives them in the XML form below.
//
// Remote paths are built, like the local ones, without any length limit: the
// listed directory's part below "directoryName" goes after "basePath", with
// one final '/' removed (files directly in the folder get "basePath" without
// its final '/').
//
// XML form (SaveToXML appends, LoadFromXML reads back):
//   <backupThreadSearchData totalBackupSize=".." progress=".." startTime="..">
//   <fileList><file localPath="i" remotePath="j" filename=".." fileSize=".."
//   previousSize=".." modifiedTime=".." fileStatus=".." />...</fileList>
//   <strings><s>text</s>...</strings></backupThreadSearchData>
// The directory texts are written once each into "strings" and named by
// their index, numbered in first-seen order with each record's remote path
// before its local directory. Direction and the two flags are not written.
//
// Ownership: the records, their texts and the open local file belong to this
// object; the abort reason is the job's and must outlive it.
// Thread safety: one thread (the walking or uploading one); the abort
// reason alone may be set from elsewhere.
// Failures: LoadFromXML raises 10 "xXMLParseFailed" on a missing "strings"
// or "fileList", an index outside the string table ("Invalid string array
// index: %d %d vs %d": local, remote, number of strings), a "fileStatus"
// outside 0 to 4 or a number that is not decimal; nothing is added then.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "backup/BackupFile.h"
#include "backup/BackupSearchFileFinder.h"
#include "backup/FileSnapshotManager.h"
#include "backup/SnapshotFile.h"
#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"
#include "network/AbortOperationReason.h"

class BackupDirectorySearch;
class KXMLElement;

class BackupThreadSearchData : public BackupSearchFileFinder {
public:
    static constexpr int kArenaBlockSize = 524288;

    // reason may be null (never aborted); clock null takes the system clock.
    explicit BackupThreadSearchData(const std::atomic<AbortOperationReason>* reason,
                                    std::shared_ptr<KDClock> clock = nullptr);
    ~BackupThreadSearchData() override;
    BackupThreadSearchData(const BackupThreadSearchData&) = delete;
    BackupThreadSearchData& operator=(const BackupThreadSearchData&) = delete;

    // Collects an included file of the walking search's folder; stops the
    // walk once the abort reason is set.
    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    // Keeps the remote path of an entry (or folder) of the walking search's
    // folder that could not be read.
    void OnUnreadable(const char* directory, const char* name, int error, bool& abort) override;
    // The remote path is, or lies below, the copy of something the scan
    // could not read: the scan cannot tell whether it is gone.
    bool Unreadable(const char* remotePath) const;
    // Something the scan could not read lies at or below the remote path.
    bool HoldsUnreadable(const char* remotePath) const;
    // The entries and folders the scan could not read.
    int UnreadableCount() const { return static_cast<int>(unreadable_.size()); }

    virtual void LoadFromXML(KXMLElement* element);
    virtual void SaveToXML(CStr& text);

    // A new record, zero-filled and then set, appended to the list; null when
    // the arena cannot grow.
    BackupFile* AddFile(const char* localDirectory, const char* remotePath, const char* name, int64_t size,
                        int64_t previousSize, int64_t modifiedTime, FileStatus status, SyncDirection direction,
                        bool renameDestination, bool isDirectory);
    // Walks the search's folder from its "directoryName" into this object
    // (excluded entries to the search, no links, no special files).
    bool EnumerateJobFiles(BackupDirectorySearch* search);

    void ResetStartTime();
    int GetElapsedTime() const;
    int64_t GetProgress() const { return progress; }
    int64_t GetMaxProgress() const { return totalBackupSize; }
    bool AbortRequested() const { return abortReason_ && abortReason_->load() != aorNone; }

    int Count() const { return files_.Count(); }
    BackupFile* GetAt(int index) const { return files_.GetAt(index); }
    KelvorArray<BackupFile, KNullMutex>& Files() { return files_; }

    int64_t totalBackupSize = 0;                        // bytes of the files added by the scan
    int64_t progress = 0;                               // bytes uploaded in this run
    int64_t currentFileBytes = 0;                       // bytes of the file being uploaded
    time_t startTime = 0;                               // seconds since 1970
    SnapshotStream localFile;                           // the local file being uploaded, or null
    FileSnapshotManager snapshots;                      // local file access of the upload
    BackupDirectorySearch* currentDirectory = nullptr;  // the search walking now; not owned

private:
    // The text as stored for the previous record, or a new arena copy.
    const char* Shared(const char* text, const char*& last);
    // A zero-filled record with texts already in the arena and a copy of the
    // name, appended; null when the arena cannot grow.
    BackupFile* AddStored(const char* local, const char* remote, const char* name);

    const std::atomic<AbortOperationReason>* abortReason_;  // the job's; null: never aborted
    std::shared_ptr<KDClock> clock_;                        // start and elapsed time
    KelvorArray<BackupFile, KNullMutex> files_;             // records in order; the arena owns them
    BlockAllocator arena_;                                  // every record and text
    const char* lastLocalDirectory_ = nullptr;              // text of the previous record
    const char* lastRemotePath_ = nullptr;                  // text of the previous record
    const BackupDirectorySearch* cachedSearch_ = nullptr;   // the walk cachedRemotePath_ was built for
    CStr cachedDirectory_;                                  // the listed directory it was built for
    CStr cachedRemotePath_;                                 // its remote path
    std::vector<CStr> unreadable_;                          // remote paths of what the scan could not read
};
