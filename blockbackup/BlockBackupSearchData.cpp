// The comparison of a scan with the vault database's live versions.

#include "blockbackup/BlockBackupSearchData.h"

#include <cstdlib>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BackupOperation.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFoundFile.h"

namespace {

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kMaxZoneHours = 12;

}  // namespace

BackupFileType BackupFileTypeOf(const KFoundFile& entry) {
    if (entry.IsDirectory()) return bftDirectory;
    if (entry.IsSymLink()) return bftSymbolicLink;
    if (entry.IsSpecialFile()) return bftSpecialFile;
    return bftFile;
}

BlockBackupSearchData::BlockBackupSearchData(BackupDB& backupDB, const BackupJobConfig& jobConfig,
                                             const BackupOperationRunBackup& run, int backupJobId)
    : db_(backupDB), job_(jobConfig), backupJobId_(backupJobId), run_(run) {}

// A directory takes the same route as a file, so its own size enters bytesFound and it is matched
// against the listing by name.
void BlockBackupSearchData::OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state,
                                        bool& abort) {
    OnFile(directory, entry, state, abort);
}

void BlockBackupSearchData::OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState, bool& abort) {
    if (run_.IsCancelled()) {
        abort = true;
        return;
    }
    UpdateDirListIfPathChanged(directory);
    const int64_t size = entry->fileSize;
    bytesFound.fetch_add(size);
    ++entriesFound;
    // A folder may hold live versions of several jobs: this job's own is the
    // one the entry replaces.
    const BackupDirectoryFile* before = listing_.Take(entry->fileName, backupJobId_);
    int32_t status = bfsNew;
    if (before) {
        const bool always = folder_ && folder_->alwaysBackup.Get();
        // Take has already removed the match from listing_, so even this early return for an
        // unchanged entry keeps it from being recorded as missing later.
        if (!always && !FileTimesDifferent(before->lastModified, entry->modifiedTime)) return;
        status = bfsUpdated;
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("Backup Vault: Search - UPDATED %s/%s", directory, entry->fileName);
    } else if (kelvorDebugLevel.load() > 4) {
        ExternDebugPrint("Backup Vault: Search - NEW %s/%s", directory, entry->fileName);
    }
    bytesNewOrChanged.fetch_add(size);
    ++entriesNewOrChanged;
    const BackupFileType type = BackupFileTypeOf(*entry);
    // An entry reached through two overlapping folders keeps one record.
    if (type != bftDirectory) db_.DeleteDuplicateBackupSearchFile(directoryId_, entry->fileName, type);
    // A new entry passes -1 as file id, a changed one the id of the version it replaces. This must
    // follow the delete above, which goes by the same folder, name and type.
    db_.AddBackupSearchFile(before ? before->fileID : -1, directoryId_, entry->fileName, size, type, status);
}

void BlockBackupSearchData::OnUnreadable(const char* directory, const char* name, int, bool&) {
    ++entriesUnreadable;
    if (name[0] == '\0') {
        // What the broken listing had not reached yet stays as it is.
        if (currentPath_ == directory) listing_.Clear();
        db_.MarkDirectoryAndSubDirectoriesVisited(directory);
        return;
    }
    UpdateDirListIfPathChanged(directory);
    // The version taken is thrown away: removing it from listing_ is what keeps it from becoming a
    // removed record.
    listing_.Take(name, backupJobId_);
    CStr path(directory);
    if (!path.EndsWith('/')) path += "/";
    path += name;
    db_.MarkDirectoryAndSubDirectoriesVisited(path.GetString());
}

void BlockBackupSearchData::UpdateDirListIfPathChanged(const char* directory) {
    if (currentPath_ == directory) return;
    // Has to run before directoryId_ changes, because the removed records of the old folder are
    // written under it. On the first call listing_ has not been loaded yet.
    MarkMissingFilesDeleted();
    directoryId_ = db_.GetDirectoryID(directory, true);
    currentPath_ = directory;
    db_.GetBackupDirectoryList(&listing_, directoryId_);
    db_.MarkDirectoryVisited(directoryId_, directory);
}

// With ignoreTZChanges set, 1000 against 4600 differs by 3600 and counts as equal, and so does a
// gap of 43200; 46800 is past twelve hours and 5400 is no whole hour, so both count as changed.
// Without the setting one second is enough.
bool BlockBackupSearchData::FileTimesDifferent(int64_t before, int64_t now) const {
    // The files rows keep 32-bit times.
    const int64_t stored = static_cast<int32_t>(before);
    const int64_t found = static_cast<int32_t>(now);
    if (stored == found) return false;
    // Both values were widened back to 64 bits, so the subtraction cannot overflow even between
    // the two 32-bit extremes.
    const int64_t difference = std::llabs(found - stored);
    if (job_.ignoreTZChanges.Get() && difference % kSecondsPerHour == 0 &&
        difference <= kMaxZoneHours * kSecondsPerHour)
        return false;
    return true;
}

void BlockBackupSearchData::MarkMissingFilesDeleted() {
    listing_.ForEach([this](const BackupDirectoryFile& file) {
        if (file.backupJobID != backupJobId_) return;
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("BlockBackupSearchData::MarkMissingFilesDeleted - MISSING %s/%s", currentPath_.GetString(),
                             file.fileName);
        db_.AddBackupSearchFile(file.fileID, directoryId_, file.fileName, file.size, file.type, bfsRemoved);
    });
    // Emptying the listing keeps a second call from writing the same records again.
    listing_.Clear();
}

void BlockBackupSearchData::MarkMissingDirectoriesDeleted() {
    // No later folder change will flush the last folder's listing, so it is done here. Call this
    // only after a walk that ran to its end: after a cancelled one, entries not reached yet would
    // be recorded as removed.
    MarkMissingFilesDeleted();
    db_.InsertMissingFilesFromUnvisited(backupJobId_);
}
