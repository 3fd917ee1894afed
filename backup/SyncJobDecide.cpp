// The decision half of a sync run: one item's action from its two sides and
// the folder's database.
#include <strings.h>

#include "backup/RestoreFileList.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "backup/SyncDB.h"
#include "backup/SyncJob.h"
#include "backup/SyncLogic.h"
#include "backup/SyncSearchData.h"
#include "configuration/BackupDirectoryConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/MD5Helper.h"

namespace {

bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

// Builds the key under which the decision code reads and writes rows. It must match the path that
// the upload code builds for the same record, or the two would address different rows.
CStr LocalPathOf(const BackupFile* record) {
    CStr path(record->localDirectory);
    if (path.IsEmpty() || path.GetString()[path.GetLength() - 1] != '/') path += "/";
    path += record->name;
    return path;
}

// The sides of a file as the rules read them (r 0 when there is no entry).
SyncFileSides SidesOf(const BackupFile* record, const std::optional<SyncDBFileInfo>& row, int64_t r,
                      int64_t remoteSize) {
    // Zero stands for "absent" in both the database and remote times. The two size-changed flags
    // need a row to compare with and stay false without one. With a row of 100 bytes, a local file
    // of 120 and a remote one of 100, the local flag and `sizesDiffer` are true and the remote
    // flag is false.
    SyncFileSides sides;
    sides.local = record->modifiedTime;
    sides.database = row ? row->lastModified : 0;
    sides.remote = r;
    sides.localSizeChanged = row && record->size != row->fileSize;
    sides.remoteSizeChanged = row && r != 0 && remoteSize != row->fileSize;
    sides.sizesDiffer = r != 0 && record->size != remoteSize;
    return sides;
}

}  // namespace

// Sets up just what the decisions need: direction, configuration and a database. The database
// belongs to the caller and must outlive the job; methods that use the disk or the operation need
// the other constructor.
SyncJob::SyncJob(int direction, const GlobalConfig* config, SyncDB& db)
    : direction_(direction), config_(config), db_(db) {}

// CheckHardExclusions answers true for an item that may be synced, hence the negation.
bool SyncJob::IsHardExclusion(BackupFile* record) const {
    return !SimpleBackupSyncUtilities::CheckHardExclusions(record, config_);
}

// True is returned on proof alone: a missing remote hash or an unreadable local file counts as
// different, which costs a transfer but does not hide a change. Sizes are compared first to spare
// hashing the file.
bool SyncJob::FileContentsAreEqual(const BackupFile* record, const DirectoryEntry* entry) const {
    if (record->size != entry->size) return false;
    const char* md5 = entry->GetHexMD5();
    if (!md5 || !*md5) {
        if (Tracing(2)) ExternDebugPrint("No MD5 hash for %s", entry->path ? entry->path : "");
        return false;
    }
    MD5Helper hash;
    if (!hash.UpdateHashFromFile(LocalPathOf(record).GetString())) return false;
    return strcasecmp(hash.FinalizeHashHex().GetString(), md5) == 0;
}

// Decides an item present on both sides: times and sizes give a first action, the size limit can
// veto it, and equal contents can turn a transfer into a mere row update.
void SyncJob::SetSyncFileAction(BackupFile* record, const DirectoryEntry* entry) {
    if (IsHardExclusion(record)) {
        record->status = fsFound;
        return;
    }
    const CStr path = LocalPathOf(record);
    // The nonzero form matters because SidesOf takes 0 to mean that there is no remote entry.
    const int64_t r = entry->GetLocalModifiedTimeNotZero(entry->modifiedTime);
    const auto row = db_.GetSyncDirectoryFile(path.GetString());
    const SyncFileSides sides = SidesOf(record, row, r, entry->size);
    int action = SyncLogic::Instance().GetSyncFileLogicAction(direction_, sides);
    if (Tracing(4))
        ExternDebugPrint("Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, SetSyncFileAction", sides.local, sides.database, r,
                         entry->modifiedTime, action, path);
    // Upload is left out because this limit concerns fetching the remote file, which a conflict
    // does as well. Testing before the comparison also avoids hashing for a transfer that will not
    // happen.
    if ((action == sfilaDownload || action == sfilaConflict) &&
        SimpleBackupSyncUtilities::ExceedsMaxFileSize(entry->size, entry->path)) {
        // The remote file is never transferred; the row waits as it is.
        record->status = fsFound;
        db_.UpdateJobIdFiles(path.GetString());
        return;
    }
    // Hashing reads the whole local file, so it is kept for actions that would otherwise move
    // data.
    if (action == sfilaDownload || action == sfilaUpload || action == sfilaConflict) {
        if (FileContentsAreEqual(record, entry)) {
            action = sfilaShortCircuit;
            if (Tracing(4)) ExternDebugPrint("Sync: Action changed to short-circuit for %s", path);
        } else if (Tracing(4)) {
            ExternDebugPrint("Sync: Files hashed as different for %s", path);
        }
    }
    ApplyBothSidesAction(record, entry, action);
}

void SyncJob::ApplyBothSidesAction(BackupFile* record, const DirectoryEntry* entry, int action) {
    const CStr path = LocalPathOf(record);
    const int64_t r = entry->GetLocalModifiedTimeNotZero(entry->modifiedTime);
    switch (action) {
        case sfilaNone:
        case sfilaShortCircuit:
            record->status = fsUnchanged;
            // The row takes the remote time here, while the database update below takes the local
            // one.
            db_.AddOrUpdateFileOrDirectory(path.GetString(), r, record->size);
            return;
        case sfilaUpdateDatabase:
            record->status = fsUnchanged;
            db_.AddOrUpdateFileOrDirectory(path.GetString(), record->modifiedTime, record->size);
            return;
        case sfilaDownload:
        case sfilaUpload:
        case sfilaConflict:
            // The local state must be saved before `modifiedTime` is overwritten below. With local
            // time 500 and remote time 800, the plan keeps 500 and the record goes on with 800.
            if (action != sfilaUpload)
                plannedLocal_[path.GetString()] = PlannedLocal{true, record->modifiedTime, record->size};
            // A conflict is a download that first needs the local file moved aside, so it shares
            // the download direction and differs by this flag.
            record->renameDestination = action == sfilaConflict;
            record->direction = action == sfilaUpload ? sdUpload : sdDownload;
            record->modifiedTime = action == sfilaUpload ? record->modifiedTime : r;
            // This is the remote size about to be replaced; after an upload AddUpdateRecord
            // subtracts it to get the net change.
            record->previousSize = entry->size;
            record->status = fsChanged;
            maxProgress_ += record->size;
            db_.AddOrUpdateFileInProgress(path.GetString());
            return;
        default:
            KD_THROW_MSG(xAssertFailed, "\"Invalid action for two existing files\"");
    }
}

// Handles an item found on the local side alone. The database row decides between two readings:
// with a row it may have been deleted remotely since the last sync, without one it is new here.
void SyncJob::MarkNewFile(BackupFile* record) {
    const CStr path = LocalPathOf(record);
    const auto row = db_.GetSyncDirectoryFile(path.GetString());
    const int64_t d = row ? row->lastModified : 0;
    int action = 0;
    if (record->isDirectory) {
        action = SyncLogic::Instance().GetSyncFolderLogicAction(direction_, true, d != 0, false);
    } else {
        action = SyncLogic::Instance().GetSyncFileLogicAction(direction_, SidesOf(record, row, 0, 0));
        if (Tracing(4))
            ExternDebugPrint("Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, MarkNewFile", record->modifiedTime, d, 0, 0,
                             action, path);
    }
    // Both enumerations give 3 for a local delete and 2 for creating remotely.
    if (action == sfilaDeleteLocal) {
        if (Tracing(4)) ExternDebugPrint("Sync: Delete local (remote was deleted since last sync): %s", path);
        // The item is just listed, not deleted yet: EnsureRemoteDirectory can still take a folder
        // off the list if an upload recreates it remotely.
        localDeleteList_.push_back({path, record->isDirectory, record->modifiedTime, record->size});
        return;
    }
    // An exclusion prevents the upload, but it is tested after the delete decision and so does not
    // keep an item off that list.
    if (IsHardExclusion(record)) return;
    // With the delete handled above, creating remotely is the one answer accepted; even "no
    // action" throws.
    if (action != sfilaUpload)
        KD_THROW_MSG(xAssertFailed,
                     "backupFile->isDirectory ? syncFolderLogicAction == sfolaCreateRemote : "
                     "syncFileLogicAction == sfilaUpload");
    if (Tracing(4)) ExternDebugPrint("Sync: Copy to remote: %s", path);
    record->renameDestination = false;
    record->status = fsNew;
    // Nothing is replaced remotely, so the whole size counts as new.
    record->previousSize = 0;
    maxProgress_ += record->size;
    // UploadRecord removes this mark once the file is stored. Folders carry no data that could be
    // left half sent, so they get none.
    if (!record->isDirectory) db_.AddOrUpdateFileInProgress(path.GetString());
}
