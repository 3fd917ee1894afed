/*
 * Walks the local side of a sync folder and records what it finds, paired with the matching remote
 * directory, for upload. SyncSearchData starts the walk and passes itself to the
 * SyncDirectorySearch it owns, which reports entries back through OnFile and OnDirectory; both
 * filter and meet in OnFileOrDirectory. The search settles which subfolders are entered and tells
 * the job of excluded entries. Both objects borrow the SyncJob, which also carries the abort
 * request.
 */
#include "backup/SyncSearchData.h"

#include <strings.h>

#include <cstring>

#include "backup/SyncFileSystemEvent.h"
#include "backup/SyncJob.h"
#include "backup/SyncPaths.h"
#include "backup/SyncUtil.h"
#include "configuration/BackupDirectoryConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFoundFile.h"
#include "foundation/KelvorUnicode.h"

namespace {

bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

CStr Join(const char* directory, const char* name) {
    CStr path = SyncBase(directory);
    path += "/";
    path += name;
    return path;
}

// directory lies in base or below it, letter case ignored.
bool InsideIgnoringCase(const CStr& base, const char* directory) {
    // The match covers as many bytes as base has, which RemoteDirectoryOf relies on when it cuts
    // that many from the front.
    const size_t length = base.GetLength();
    if (std::strlen(directory) < length || strncasecmp(directory, base.GetString(), length) != 0) return false;
    return directory[length] == '\0' || directory[length] == '/';
}

}  // namespace

SyncDirectorySearch::SyncDirectorySearch(BackupDirectoryConfig* folder, SyncJob& job)
    : BackupDirectorySearch(folder, true, job.Service()), job_(job) {}

bool SyncDirectorySearch::CheckRecursion(const char* directory, KFoundFile* entry, bool& abort) {
    // OnDirectory applies the same test, so an ignored directory is neither recorded nor entered.
    if (SyncUtil::ShouldIgnoreDirectory(*entry)) return false;
    const SyncFileSystemEvent* event = job_.Event();
    // Without an event the whole folder is walked. On a non-recursive change a subfolder the
    // remote side lacks still goes on to the base class's decision, so a new folder can bring its
    // contents.
    if (event != nullptr && !event->recursive) {
        const CStr local = Join(directory, entry->fileName);
        const CStr remote = job_.RemotePathOfLocal(local);
        // Existing subfolders are outside a non-recursive change: their rows stay.
        if (job_.RemoteExists(remote)) {
            job_.UpdateJobIdsForSkippedDirectory(local.GetString());
            return false;
        }
    }
    return BackupDirectorySearch::CheckRecursion(directory, entry, abort);
}

void SyncDirectorySearch::ProcessExcludedFile(const char* directory, const char* name) {
    job_.FlagExcludedFileOrDirectory(Join(directory, name).GetString());
}

SyncSearchData::SyncSearchData(SyncJob& job, BackupDirectoryConfig* folder, const SyncFileSystemEvent* event,
                               std::shared_ptr<KDClock> clock)
    : BackupThreadSearchData(nullptr, std::move(clock)),
      job_(job),
      folder_(folder),
      search_(std::make_unique<SyncDirectorySearch>(folder, job)),
      localBase_(SyncBase(folder->directoryName.Get().GetString())),
      remoteBase_(SyncBase(folder->basePath.Get().GetString())) {
    (void)event;
}

SyncSearchData::~SyncSearchData() = default;

bool SyncSearchData::EnumerateJobFiles(const char* startPath) {
    currentDirectory = search_.get();
    // SyncBase on both sides makes a trailing '/' irrelevant; the sync folder itself is passed as
    // a null start.
    const bool atRoot = SyncBase(startPath) == localBase_;
    return search_->EnumerateFiles(this, true, atRoot ? nullptr : startPath, false, false, false, false);
}

void SyncSearchData::OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) {
    if (SyncUtil::ShouldIgnoreFile(*entry)) {
        if (Tracing(4)) ExternDebugPrint("Sync: Ignoring system or hidden file \"%s\"", entry->fileName);
        return;
    }
    OnFileOrDirectory(directory, entry, state, false, abort);
}

void SyncSearchData::OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) {
    if (SyncUtil::ShouldIgnoreDirectory(*entry)) {
        if (Tracing(4)) ExternDebugPrint("Sync: Ignoring system or hidden directory \"%s\"", entry->fileName);
        return;
    }
    OnFileOrDirectory(directory, entry, state, true, abort);
}

CStr SyncSearchData::RemoteDirectoryOf(const char* directory) {
    const CStr listed = SyncBase(directory);
    if (!SyncPathInside(localBase_.GetString(), listed.GetString()) &&
        (job_.CaseSensitive() || !InsideIgnoringCase(localBase_, listed.GetString()))) {
        // Thrown because cutting the base's length from an unrelated path would yield a wrong
        // remote path.
        KD_THROW(xInvalidDirectory, "Sync: Folder to sync is not under the expected path (\"%s\" not under \"%s\")",
                 listed.GetString(), localBase_.GetString());
    }
    CStr remote = remoteBase_;
    // Pointer arithmetic, not joining: with local base "/home/u/docs" and remote base "/docs",
    // "/home/u/docs/x" leaves "/x" and gives "/docs/x".
    remote += listed.GetString() + localBase_.GetLength();
    return remote;
}

void SyncSearchData::OnFileOrDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state,
                                       bool isDirectory, bool& abort) {
    if (state != bfiIncluded) return;
    if (job_.AbortRequested()) {
        abort = true;
        return;
    }
    // Entries of one directory share the mapping. lastDirectory_ is set second, so a throw from
    // RemoteDirectoryOf leaves the cached pair matching.
    if (!(lastDirectory_ == directory)) {
        lastRemote_ = RemoteDirectoryOf(directory);
        lastDirectory_ = directory;
    }
    // A time of 0 or below is recorded as 1.
    const int64_t modified = entry->modifiedTime < 1 ? 1 : entry->modifiedTime;
    const int64_t size = isDirectory ? 0 : entry->fileSize;
    const CStr local = SyncBase(directory);
    if (!AddFile(local.GetString(), lastRemote_.GetString(), entry->fileName, size, 0, modified, fsFound, sdUpload,
                 false, isDirectory)) {
        abort = true;
        return;
    }
    // Reached only for accepted entries; directories add 0.
    totalBackupSize += size;
}
