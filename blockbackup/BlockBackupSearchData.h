#pragma once
// BlockBackupSearchData: the receiver of a block backup run's scan. It
// compares each included local entry with the live versions the vault
// database lists for the entry's folder and writes one record per new,
// changed or missing entry into the attached search database ("backupsearch"):
//
//   new (1)      no live version of that name in the folder
//   changed (4)  a live version whose modification time differs (or the
//                walked folder is set to "alwaysBackup")
//   removed (2)  a live version of this job the scan did not find
//
// Unchanged entries get no record but count as found. The scan reports every
// entry of a folder before it enters a subfolder, so each folder's listing is
// loaded once (UpdateDirListIfPathChanged) and what is left of it when the
// scan moves on is missing. Folders the scan never entered are recorded as
// missing through the unvisited-directory table (MarkMissingDirectoriesDeleted).
// What the scan could not read is not missing: its versions stay live.
//
// Times are compared as the files rows store them, in 32 bits: a time after
// 2038 compares by its low 32 bits, and a change that keeps the modification
// time is not seen.
//
// Ownership: the database, job and run are the caller's and outlive the
// object. Thread safety: the walking thread only; the counters are atomic so
// the run's progress can point at bytesFound.
// Failures: database failures (84) pass through the walk to the caller.

#include <atomic>
#include <cstdint>

#include "backup/BackupFileKinds.h"
#include "backup/BackupSearchFileFinder.h"
#include "blockbackup/BackupDirectoryList.h"
#include "foundation/CStr.h"

class BackupDB;
class BackupDirectoryConfig;
class BackupJobConfig;
class BackupOperationRunBackup;
class KFoundFile;

// The BackupFileType bits of a scanned entry (lstat's view).
BackupFileType BackupFileTypeOf(const KFoundFile& entry);

class BlockBackupSearchData : public BackupSearchFileFinder {
public:
    BlockBackupSearchData(BackupDB& backupDB, const BackupJobConfig& jobConfig, const BackupOperationRunBackup& run,
                          int backupJobId);
    ~BlockBackupSearchData() override = default;
    BlockBackupSearchData(const BlockBackupSearchData&) = delete;
    BlockBackupSearchData& operator=(const BlockBackupSearchData&) = delete;

    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    // Directories get records like files.
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    // Something the scan could not read keeps its live versions: the entry's
    // own, and everything below it (or below the folder, for a folder whose
    // listing broke off), is never recorded removed. Counted in
    // entriesUnreadable.
    void OnUnreadable(const char* directory, const char* name, int error, bool& abort) override;

    // The folder walked next (its "alwaysBackup").
    void SetDirectoryConfig(const BackupDirectoryConfig* folder) { folder_ = folder; }
    // Records what is left of the previous folder's listing as missing and
    // loads the listing of directory, marking it visited.
    void UpdateDirListIfPathChanged(const char* directory);
    // Whether a stored time and a found one differ; with "ignoreTZChanges"
    // a whole number of hours up to 12 either way is no difference.
    bool FileTimesDifferent(int64_t before, int64_t now) const;
    // The listing's versions of this job left unmatched become removed records.
    void MarkMissingFilesDeleted();
    // The same for the last folder, then for every folder never entered.
    void MarkMissingDirectoriesDeleted();

    std::atomic<int64_t> bytesFound{0};         // every entry found
    std::atomic<int64_t> bytesNewOrChanged{0};  // entries with a new or changed record
    int32_t entriesFound = 0;
    int32_t entriesNewOrChanged = 0;
    int32_t entriesUnreadable = 0;  // entries and folders the scan could not read

private:
    BackupDirectoryList listing_;                    // live versions of the current folder not yet matched
    CStr currentPath_{"INVALID DIRECTORY NAME"};     // the folder listing_ belongs to
    int64_t directoryId_ = -1;                       // its directories row
    BackupDB& db_;                                   // the vault database, search database attached
    const BackupJobConfig& job_;                     // the run's job settings
    const int backupJobId_;                          // the job's backupjobs row
    const BackupDirectoryConfig* folder_ = nullptr;  // the folder being walked
    const BackupOperationRunBackup& run_;            // its cancel flag stops the walk
};
