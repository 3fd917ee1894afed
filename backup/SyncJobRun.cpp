// The frame of a sync run: the order of its phases, the plan print and what
// the downloads are checked against.
#include <sys/stat.h>

#include <cerrno>

#include "backup/IBucketManager.h"
#include "backup/QueuedSyncOperation.h"
#include "backup/RestoreFileList.h"
#include "backup/RestoreTask.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "backup/SyncPaths.h"
#include "backup/SyncSearchData.h"
#include "backup/SyncUtil.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KScopeGuard.h"
#include "foundation/KelvorPortCaseProbe.h"

namespace {

bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

const char* SourceName(FileChangeSource source) {
    return source == fcsThisDisk ? "local" : source == fcsRemote ? "remote" : "don't know";
}

const char* EntityName(FileSystemEntity entity) {
    return entity == fseFolder ? "folder" : entity == fseFile ? "file" : "don't know";
}

const char* ChangeName(FileSystemOperation operation) {
    switch (operation) {
        case fsoModified:
            return "changed";
        case fsoDeleted:
            return "deleted";
        case fsoMoved:
            return "renamed";
        case fsoCreated:
            return "created";
        default:
            return "don't know";
    }
}

// The local folder holds nothing the sync would look at.
bool LocalFolderBlank(const CStr& folder) {
    // Entries that SyncUtil::ShouldIgnoreFile names do not count, so a folder holding nothing else
    // is still blank. The first entry that does count ends the search.
    KFileFinder finder;
    for (KFoundFile* entry = finder.FindFirst(folder.GetString(), "*", true, true, true); entry;
         entry = finder.FindNext()) {
        if (!SyncUtil::ShouldIgnoreFile(entry->fileName)) return false;
    }
    return true;
}

}  // namespace

// Builds one job for one operation and runs it to its end on the caller's thread. Disk and
// settings come from the manager's bucket; if either is null the call throws before a job exists.
// Failures of the run leave here as exceptions.
void SyncJob::RunOperation(SyncManager& manager, QueuedSyncOperation& operation) {
    IBucketManager* bucket = manager.OwningBucket();
    KelvorDiskAPI* disk = bucket->GetKelvorDisk();
    const BucketConfig* config = bucket->GetBucketConfig();
    if (disk == nullptr || config == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != kelvorDisk");
    SyncJob job(operation, manager, *disk, config->owner, nullptr, config->retryCount.value);
    job.Run();
}

const SyncFileSystemEvent* SyncJob::Event() const { return operation_ != nullptr ? operation_->Event() : nullptr; }

// Either flag ends the run: the operation's own or the manager's. A null operation or manager
// counts as no request, so the check also works for a job built without them.
bool SyncJob::AbortRequested() const {
    if (operation_ != nullptr && operation_->abortRequested.load()) return true;
    return manager_ != nullptr && manager_->GetAbortOperation()->load();
}

// Swaps the local base for the remote one by cutting off as many characters as localBase_ has.
// With local base "/s" and remote base "docs", "/s/a/b" becomes "docs/a/b". The prefix is not
// compared, so the caller must pass a path that lies under localBase_; a shorter one would be read
// past its end.
CStr SyncJob::RemotePathOfLocal(const CStr& localPath) const {
    return remoteBase_ + (localPath.GetString() + localBase_.GetLength());
}

// Prepares the job, then scans and syncs with the database open. CleanupDb is told true only when
// a plan was made and nobody asked for a stop; a failed, unplanned or aborted run passes false.
void SyncJob::Run() {
    SanityCheckBasePaths();
    InitializeUserCredentials();
    caseSensitive_ = IsDirectoryCaseSensitive(localBase_.GetString());
    InitializeDb();
    bool planned = false;
    try {
        // Declared inside the try, so an exception runs CleanupDb(false) during unwinding, before
        // the handler passes the error on. Without the Dismiss below, a good run would be cleaned
        // up twice, the first time as a failure.
        KScopeGuard cleanup([this] { CleanupDb(false); });
        CheckLeadingRootNotBlank();
        planned = ScanAndSync();
        cleanup.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    CleanupDb(planned && !AbortRequested());
}

// Guards the first one-way sync of a folder. With no rows, the one-way rules delete an item that
// only the follower has, so a leader whose volume is not mounted would empty the other side.
// Throwing here comes before any plan is made.
void SyncJob::CheckLeadingRootNotBlank() {
    if (direction_ != dsLocalToOnline && direction_ != dsOnlineToLocal) return;
    // File rows show that an earlier sync recorded content, so a blank leader is then left to the
    // normal rules.
    if (db_.HasFileRows()) return;
    bool found = false;
    const Listing remote(disk_->GetDirectoryListing(remoteBase_.GetString(), &found), DeleteDirectoryList);
    const bool remoteBlank = remote->Count() == 0;
    const bool localBlank = LocalFolderBlank(localBase_);
    // Two blank sides have nothing to lose; a blank leader over a full follower is a root that is not there.
    if (direction_ == dsLocalToOnline && localBlank && !remoteBlank)
        KD_THROW(xDriveNotFound, "Sync folder \"%s\" is not available", localBase_.GetString());
    if (direction_ == dsOnlineToLocal && remoteBlank && !localBlank)
        KD_THROW(xDriveNotFound, "Sync folder \"%s\" is not available", remoteBase_.GetString());
}

// Plans first, then acts: the search fills the upload, download and delete lists inside one
// transaction, and the phases work through them. Returns false when no plan came about, in which
// case nothing is transferred or deleted. True means only that a plan was carried through the
// phases; an abort or counted errors still give true, which is why Run asks AbortRequested again.
bool SyncJob::ScanAndSync() {
    if (Tracing(4)) {
        if (const SyncFileSystemEvent* event = Event()) {
            ExternDebugPrint("Sync: The OS said %s %s %s", SourceName(event->source), EntityName(event->entity),
                             ChangeName(event->operation));
            ExternDebugPrint("       Local: %s", event->localPath.GetString());
            ExternDebugPrint("      Remote: %s", event->remotePath.GetString());
        } else {
            ExternDebugPrint("Sync: Application initiated");
            ExternDebugPrint("       Local: %s", localBase_.GetString());
            ExternDebugPrint("      Remote: %s", remoteBase_.GetString());
        }
    }
    operation_->transferredBytes = 0;
    operation_->maxProgress = 0;
    db_.BeginTransactionWithRetry();
    bool planned = false;
    try {
        // On an exception the guard commits rather than rolls back, so rows written before the
        // failure stay and the transaction is not left open.
        KScopeGuard commit([this] { db_.CommitTransactionWithRetry(); });
        planned = LoadSearchAndDeleteData();
        commit.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // Committed before the transfers, so this transaction does not stay open while files move over
    // the network.
    db_.CommitTransactionWithRetry();
    operation_->maxProgress = maxProgress_;
    if (!planned) return false;

    PrintPlan();
    if (filesInProgressFlagged_) PostFileSyncNotices();
    RunSyncAddUpdate();
    // Must come before Downloads, which moves restoreFileList_ away and leaves it null; counted
    // later, the downloads would be missing from the total.
    operation_->IncrementSyncCount((restoreFileList_ ? restoreFileList_->Count() : 0) +
                                   static_cast<int>(remoteDeleteList_.size()) +
                                   static_cast<int>(localDeleteList_.size()));
    int errors = 0;
    // Deletions come after the transfers, and a stop request is looked at before each phase, so a
    // cancel during the downloads skips both kinds of deletion. The error count is handed on by
    // reference from phase to phase.
    if (!AbortRequested()) Downloads(errors);
    if (!AbortRequested()) RunRemoteDelete(errors);
    if (!AbortRequested()) RunLocalDelete(errors);
    if (filesInProgressFlagged_) PostFileSyncNotices();
    return true;
}

// Hands the whole download list to a RestoreTask and gives up ownership of it, so a second call
// finds no list and returns at once.
void SyncJob::Downloads(int& errors) {
    if (!restoreFileList_ || restoreFileList_->Count() == 0) return;
    RestoreTaskSettings settings;
    settings.disk = disk_;
    settings.retryCount = retryCount_;
    settings.clock = clock_;
    RestoreTask task(std::move(settings));
    RestoreSyncOperation progress;
    // The task watches only the operation's own flag. That is enough for the manager's cancels
    // too, because they set abortRequested together with abortOperation_.
    progress.cancel = &operation_->abortRequested;
    task.RunRestore(std::move(restoreFileList_), &progress);
    operation_->IncrementDownloadFileSize(progress.downloadSize.load());
    errors += task.ErrorCount();
}

// Tells whether the local path is still as the plan saw it, so that an edit made since the scan is
// not overwritten. If the plan recorded time 1000 and size 20, a file now at 1001 or with 21 bytes
// gives false.
bool SyncJob::MayReplace(const char* localPath) {
    const auto planned = plannedLocal_.find(localPath);
    struct stat status {};
    const bool exists = FileSystemCalls::Current().Lstat(localPath, &status) == 0;
    // Any failure but "no such file" leaves the state unknown, and unknown means no.
    if (!exists && errno != ENOENT) return false;
    const bool plannedExists = planned != plannedLocal_.end() && planned->second.exists;
    // A path that was absent when planned may be written only while it is still absent; a file
    // created since then is kept.
    if (!plannedExists) return !exists;
    // Lstat does not follow links, so a symbolic link put in the file's place is refused, as is a
    // folder.
    if (!exists || !S_ISREG(status.st_mode)) return false;
    // Times below 1 are raised to 1 because 0 stands for an absent file in the sync rules.
    const int64_t modified = status.st_mtime < 1 ? 1 : static_cast<int64_t>(status.st_mtime);
    return modified == planned->second.modifiedTime && status.st_size == planned->second.size;
}

// Without an event only the base folder is reported. With one, the event's folder and each parent
// up to the base are: for base "/s" and event path "/s/a/b" that is "/s/a/b", "/s/a" and "/s". A
// path outside the base reports nothing.
void SyncJob::PostFileSyncNotices() {
    const SyncFileSystemEvent* event = Event();
    if (event == nullptr) {
        manager_->PostFileSyncEventToMonitor(localBase_.GetString(), fseFolder, fsoModified);
        return;
    }
    for (CStr path = SyncBase(event->localPath.GetString());
         path.GetLength() >= localBase_.GetLength() && SyncPathInside(localBase_.GetString(), path.GetString());
         path = GetLocalParentDirectory(path.GetString(), false)) {
        manager_->PostFileSyncEventToMonitor(path.GetString(), fseFolder, fsoModified);
        if (path.GetLength() == localBase_.GetLength()) break;
    }
}

// Builds the text once for two uses, the debug output and planText_. It has to run before the
// phases, since Downloads takes the restore list away.
void SyncJob::PrintPlan() {
    if ((!Tracing(4) && !keepPlan_) || !searchData_) return;
    std::string plan;
    const auto line = [&plan](const CStr& text) {
        plan += text.GetString();
        plan += "\n";
    };
    line("*** S Y N C    P L A N   F O R   F O L D E R ***");
    line(CStr::FormatStatic("%d files/folders considered for upload/backup", searchData_->Count()));
    // Indexed directly by the record's status, so the order of the labels must follow the
    // numbering of that enum. Only fsNew and fsChanged records reach the lookup.
    static const char* const kLabels[] = {"unknown", "unknown", "new", "modified", "existing"};
    // Counts printed records, not searched ones: with 50 considered and 2 new, the lines are
    // numbered 1 and 2. The lists further down count from 0.
    int number = 1;
    for (int i = 0; i < searchData_->Count(); ++i) {
        const BackupFile* record = searchData_->GetAt(i);
        if (record->status != fsNew && record->status != fsChanged) continue;
        line(CStr::FormatStatic("%d, %s, %s, %s, %s/%s, %s", number++, kLabels[record->status],
                                record->isDirectory ? "is dir" : "not dir",
                                record->renameDestination ? "do rename" : "no rename", record->localDirectory,
                                record->name, record->remotePath));
    }
    const int downloads = restoreFileList_ ? restoreFileList_->Count() : 0;
    line(CStr::FormatStatic("%d files to be downloaded/restored", downloads));
    for (int i = 0; i < downloads; ++i) {
        const _RestoreFileInfo* entry = restoreFileList_->GetAt(i);
        line(CStr::FormatStatic("%d, %s, %s, %s, %s%s, %s", i, entry->isDir ? "is dir" : "not dir",
                                entry->renameDestination ? "do rename" : "no rename",
                                entry->isLocalRestore ? "local" : "download", entry->remoteDir, entry->remoteName,
                                entry->localDir));
    }
    line(CStr::FormatStatic("%d local files and folders to be deleted", static_cast<int>(localDeleteList_.size())));
    int n = 0;
    for (const SyncLocalDelete& item : localDeleteList_)
        line(CStr::FormatStatic("%d, Local %s to be deleted, %s", n++, item.isDirectory ? "folder" : "file",
                                item.path.GetString()));
    line(CStr::FormatStatic("%d remote files and folders to be deleted", static_cast<int>(remoteDeleteList_.size())));
    n = 0;
    for (const SyncRemoteDelete& item : remoteDeleteList_)
        line(CStr::FormatStatic("%d, Remote %s to be deleted, %s", n++, item.isDirectory ? "folder" : "file",
                                item.path.GetString()));
    line("*** S Y N C    P L A N   F O R   F O L D E R   E N D ***");
    // The cut drops the final line break. This copy must be made before the next line moves the
    // text out of plan.
    if (Tracing(4)) ExternDebugPrintText(CStr(plan.substr(0, plan.size() - 1).c_str()));
    if (keepPlan_) planText_ = std::move(plan);
}
