// The folder's database over one run: opened (and rebuilt when it does not
// open), checked, owned like the folder, and swept at the end.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "backup/SyncUtil.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

constexpr const char* kDeleteAsap = "DELETE_ASAP";

bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

bool Exists(const CStr& path) {
    struct stat status {};
    return FileSystemCalls::Current().Lstat(path.GetString(), &status) == 0;
}

}  // namespace

CStr SyncJob::DatabaseFile() const { return localBase_ + "/" + SyncNames::Database; }

void SyncJob::OpenDatabaseFile(const CStr& file) {
    db_.Open(file.GetString());
    if (!db_.IsOpen()) KD_THROW(xDatabaseCantOpen, "Unable to open sync database: %s", file.GetString());
}

void SyncJob::OpenSyncDb() {
    const CStr file = DatabaseFile();
    if (operation_->fullResync) {
        SyncManager::DeleteSyncDbJournals(localBase_.GetString());
        if (Exists(file) && FileSystemCalls::Current().Unlink(file.GetString()) != 0) {
            OpenDatabaseFile(file);
            db_.DeleteAll();
        }
    }
    bool isNew = !Exists(file);
    for (int failures = 0; !db_.IsOpen(); ++failures) {
        try {
            OpenDatabaseFile(file);
        } catch (KDException& e) {
            if (failures >= kMaxDatabaseRecreations) KD_RETHROW(e);
            if (Tracing(2)) ExternDebugPrint("Sync: Failed to open the database. Trying to recreate...");
            // Companions of the old file would be replayed into the new one.
            SyncManager::DeleteSyncDbJournals(localBase_.GetString());
            if (FileSystemCalls::Current().Unlink(file.GetString()) == 0) isNew = true;
        }
    }
    if (!db_.IntegrityCheck(false)) {
        db_.Close();
        KD_THROW_MSG(xDatabaseCantOpen,
                     "Sync: Database failed integrity check. Please contact support for assistance.");
    }
    if (isNew) ChownDatabaseFiles(file);
}

void SyncJob::ChownDatabaseFiles(const CStr& file) const {
    const auto chown = [this](const CStr& path) {
        if (!Exists(path)) return;
        // lchown: a link planted under the name never hands its target over.
        if (FileSystemCalls::Current().Lchown(path.GetString(), static_cast<uid_t>(folderUid_),
                                              static_cast<gid_t>(folderGid_)) != 0 &&
            Tracing(2)) {
            ExternDebugPrint("Unable to change owner of %s to uid=%d gid=%d.  errno=%d", path.GetString(),
                             static_cast<int>(folderUid_), static_cast<int>(folderGid_), errno);
        }
    };
    chown(file);
    for (const char* postfix : SyncDB::MetaPostfixes) chown(file + postfix);
}

void SyncJob::InitializeDb() {
    OpenSyncDb();
    // A database the manager could not unlink was emptied and marked; rows
    // written after that are no history of this folder either.
    if (db_.GetMeta(kDeleteAsap)) db_.DeleteAll();
    db_.DeleteMeta(kDeleteAsap);
    db_.SetJobIds();
}

void SyncJob::CleanupDb(bool complete) {
    if (!db_.IsOpen()) return;
    db_.DeleteFilesInProgress();
    db_.CleanupFileAndDirectoryExclusions(localScope_.GetString());
    if (complete) db_.CleanupFileAndDirectoryFiles(localScope_.GetString());
}
