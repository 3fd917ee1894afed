#pragma once
// SyncSearchData and SyncDirectorySearch: the local scan of one sync run.
// The search walks the run's local scope through the folder's include and
// exclude rules (sync variant) by directory descriptors, never following a
// link (links and special files are not listed at all); the data collects one
// record per included file and directory, with its remote directory below
// the folder's "basePath". Names the sync never touches (its database,
// temporaries, system folders) are skipped; excluded entries are recorded in
// the folder's database through the run (FlagExcludedFileOrDirectory).
//
// A record: size, second size 0, modification time (1 when below 1), the
// directory flag, status 1 (fsFound), direction upload, no rename. A listed
// directory outside the folder (a case-insensitive match is accepted on a
// folder that ignores case) fails the scan with 14 "xInvalidDirectory".
//
// Non-recursive changes: a subdirectory that already exists on the online
// disk is not entered, and its rows (and those below it) are renewed so the
// sweep keeps them.
//
// Ownership: the data owns its search and records; the run, the change and
// the folder settings are borrowed and outlive the scan.
// Thread safety: one thread (the run's).
// Failures: 14 as above; the run's database failures pass through.

#include <memory>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupThreadSearchData.h"

class BackupDirectoryConfig;
class SyncFileSystemEvent;
class SyncJob;

class SyncDirectorySearch : public BackupDirectorySearch {
public:
    SyncDirectorySearch(BackupDirectoryConfig* folder, SyncJob& job);

protected:
    bool CheckRecursion(const char* directory, KFoundFile* entry, bool& abort) override;
    void ProcessExcludedFile(const char* directory, const char* name) override;

private:
    SyncJob& job_;  // the run the walk reports to
};

class SyncSearchData : public BackupThreadSearchData {
public:
    // event: the run's change, or null for the whole folder.
    SyncSearchData(SyncJob& job, BackupDirectoryConfig* folder, const SyncFileSystemEvent* event,
                   std::shared_ptr<KDClock> clock);
    ~SyncSearchData() override;

    // Walks from startPath (the run's local scope), recursively; false when
    // the walk was stopped (a cancel, a full arena) or startPath lies in an
    // excluded directory.
    bool EnumerateJobFiles(const char* startPath);

    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;

    SyncDirectorySearch& Search() { return *search_; }

private:
    void OnFileOrDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool isDirectory,
                           bool& abort);
    // directory's remote directory; throws 14 when it lies outside the folder.
    CStr RemoteDirectoryOf(const char* directory);

    SyncJob& job_;                                 // the run; its cancel stops the walk
    BackupDirectoryConfig* folder_;                // the folder's rules and bases
    std::unique_ptr<SyncDirectorySearch> search_;  // the walk
    CStr localBase_;                               // "directoryName" without trailing '/'
    CStr remoteBase_;                              // "basePath" without trailing '/'
    CStr lastDirectory_;                           // the listed directory of the previous record
    CStr lastRemote_;                              // its remote directory
};
