// Opening a vault: ownership, the working database and its keys, the check of
// an up-to-date local copy, and downloading the newest stored version.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/VaultGUID.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/BackupVaultRecords.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMachineKey.h"
#include "foundation/KRandom.h"
#include "foundation/KScopeGuard.h"
#include "foundation/UniqueFd.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Binds the manager to a vault and brings a usable working database into the cache directory.
// OpenBackup checks the caller's data and ownership and then only queues work; the queued
// operations end up in ExecuteVerifyDatabase, which opens and checks the local copy, or in
// ExecuteDownloadAndOpenDatabase, which fetches a stored version. Each can queue the other, so a
// missing, old or damaged copy leads to a download, and a bad download to an older version. The
// steps share db_, guid_ and openProgress_, which ends at 100 or at kOpenFailed.
constexpr int64_t kSecondsPerWeek = 604800;
constexpr int64_t kRetryPauseMs = 1000;
constexpr char kSQLiteMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes

// A list of the disk's vault records, cleared with its elements.
template <class List>
struct OwnedList {
    explicit OwnedList(List* list) : list(list) {}
    ~OwnedList() {
        // A null list is accepted, so the result of a disk call can be put in before it is tested.
        if (list) {
            list->Clear(true);
            delete list;
        }
    }
    // A copy would delete the same list twice.
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    List* list;
};

// Whether the file at path starts as an SQLite database does; false also
// when it cannot be read.
bool LooksLikeDatabase(const CStr& path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // With O_NOFOLLOW a symbolic link at this path is not opened, so the answer concerns the file
    // itself.
    UniqueFd fd(fs.Open(path.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) return false;
    char head[sizeof kSQLiteMagic] = {};
    // The length is tested first: a file of 10 bytes is turned down before the comparison.
    return fs.Read(fd.Get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, kSQLiteMagic, sizeof head) == 0;
}

// Opens with the same flags as LooksLikeDatabase, so together they tell a file with wrong contents
// from one that cannot be read here.
bool ReadableFile(const CStr& path) {
    UniqueFd fd(FileSystemCalls::Current().Open(path.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    return static_cast<bool>(fd);
}

// The download of one version into its local file.
struct DownloadContext {
    int fd = -1;
    const CStr* path = nullptr;
    BackupOperationDownloadBackupDB* op = nullptr;
    std::atomic<int>* openProgress = nullptr;
    int64_t bytes = 0;  // received in this attempt
};

void OnBackupDatabaseDownload(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* download = static_cast<DownloadContext*>(context.userData);
    BackupOperationDownloadBackupDB& op = *download->op;
    // The throw ends the transfer from inside the callback, so a cancel takes effect with the next
    // piece that arrives.
    if (op.IsCancelled()) KD_THROW_MSG(xOperationAborted, "");
    const int64_t total = context.contentLength;
    op.total.store(total);
    // Without an announced length the progress stands still, and the division by it is avoided.
    if (total > 0) {
        // Back to 0 at the announced length: the progress stays at most 99.
        const int64_t received = (op.received.load() + length) % total;
        op.received.store(received);
        // Of 200 bytes, 150 received show as 75 and 199 as 99; at 200 the count has wrapped to 0.
        download->openProgress->store(static_cast<int>(received * 100 / total));
    }
    FileSystemCalls& fs = FileSystemCalls::Current();
    int64_t left = length;
    // A write may take only part of the data. If 4 of 10 bytes were written, the next round starts
    // at the fifth with 6 left.
    while (left > 0) {
        const ssize_t n = fs.Write(download->fd, data + (length - left), static_cast<size_t>(left));
        if (n <= 0) {
            // A write that takes nothing does not set errno, so it is reported as a full disk.
            const int err = n < 0 ? errno : ENOSPC;
            KD_THROW(xFileWriteFailed, "Failed to write to local backup database %s (%d)", strerror(err), err);
        }
        left -= n;
    }
    // Added once the whole piece is on file; DownloadDatabase compares the sum with the listed
    // size.
    download->bytes += length;
}

}  // namespace

// --- paths ---------------------------------------------------------------------

CStr BlockBackupManager::GetBackupDBPath() const {
    // Without a configuration this is a bare file name. The name is put straight after the cache
    // directory, with no separator added here.
    CStr path;
    if (disk_ && disk_->GetRunningConfiguration()) path = disk_->GetRunningConfiguration()->GetBucketCacheDirectory();
    path.AppendFormat("%s-backup.db", guid_.GetString());
    return path;
}

CStr BlockBackupManager::GetBackupSearchDBPath() const {
    CStr path;
    if (disk_ && disk_->GetRunningConfiguration()) path = disk_->GetRunningConfiguration()->GetBucketCacheDirectory();
    path.AppendFormat("%s-search.db", guid_.GetString());
    return path;
}

// --- binding ---------------------------------------------------------------------

void BlockBackupManager::OpenBackup(KelvorDiskBase* disk, const char* guid, OpenBackupMode mode) {
    UpdateLastActivityTime();
    try {
        // From here to a dismissal each throw marks the open as failed, including one from the
        // argument checks.
        KScopeGuard failed([this] { openProgress_.store(kOpenFailed); });
        if (guid == nullptr || *guid == '\0') KD_THROW_MSG(xAssertFailed, "!backupGUID.IsEmpty()");
        // Checked before it is stored, because the GUID becomes part of local file names.
        RequireVaultGUID(guid);
        if (disk == nullptr || disk->GetRunningConfiguration() == nullptr)
            KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
        guid_ = guid;
        disk_ = disk;
        bucketId_ = disk->GetRunningConfiguration()->bucketID.Get();
        // The chunk side needs its disk and GUID before the worker can start on the operations
        // queued below.
        chunks_.SetKelvorDisk(disk);
        chunks_.SetBackupGUID(guid);
        openProgress_.store(0);
        if (mode == obmCreate) {
            // Stores version 0 without data, so that the new vault already has a listed version.
            // CanRevertBackup and OtherVersionHoldsData both know it by its size of 0.
            disk->WriteBackupDatabase(guid, 0, 0, bdtDatabase, 0, nullptr, nullptr, 0);
            const GlobalConfig* service = disk->GetRunningConfiguration()->owner;
            disk->WriteBackupInfo(guid, service ? service->configGUID.Get().GetString() : "",
                                  GetMachineKey().GetString(), service ? service->computerName.Get().GetString() : "",
                                  static_cast<int64_t>(clock_->WallTime()), nullptr, nullptr, nullptr);
            // The maximum keeps the highest number seen so far: after 7, a listing that ends at 5
            // leaves 7.
            newestVersion_.store(std::max(newestVersion_.load(), 0));
            AddAsyncOperation(std::make_unique<BackupOperationVerifiyBackupDB>(
                                  0, BackupOperationVerifiyBackupDB::Before::CreateFresh, clock_),
                              true);
            failed.Dismiss();
            return;
        }
        if (mode == obmTakeOver || mode == obmOpen) CheckVaultOwnership(mode == obmTakeOver);
        // The listing here, so that its failure reaches the caller; the worker opens.
        int newest = -1;
        // With nothing stored, newest stays -1, and OpenLocalCopy then takes a local copy whose
        // last run is -1 or higher as up to date.
        for (const StoredVersion& version : ListDatabases(guid)) newest = std::max(newest, version.backupId);
        newestVersion_.store(std::max(newestVersion_.load(), newest));
        AddAsyncOperation(std::make_unique<BackupOperationVerifiyBackupDB>(
                              newest, BackupOperationVerifiyBackupDB::Before::OpenNewest, clock_),
                          true);
        failed.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Compares the vault's stored configuration and machine with this computer's. Both have to match,
// or the vault counts as another's: then it is either refused or, with takeOver, rewritten as this
// computer's own.
void BlockBackupManager::CheckVaultOwnership(bool takeOver) {
    if (guid_.IsEmpty()) KD_THROW_MSG(xAssertFailed, "!backupGUID.IsEmpty()");
    if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
    // Has to live to the end of the method, as vault points into this list.
    OwnedList<BackupVaultList> vaults(disk_->GetBackupVaultList());
    const BackupVaultInfo* vault = nullptr;
    if (vaults.list)
        for (const BackupVaultInfo* info : vaults.list->Walk())
            if (info->vaultGUID == guid_) vault = info;
    if (vault == nullptr) KD_THROW_MSG(xMissingBackupVault, "The configured Backup Vault was not found");
    const GlobalConfig* service = disk_->GetRunningConfiguration() ? disk_->GetRunningConfiguration()->owner : nullptr;
    const CStr configGUID = service ? service->configGUID.Get() : CStr();
    const CStr machineKey = GetMachineKey();
    const bool other = vault->configGUID != configGUID || vault->machineId != machineKey;
    if (!other) return;
    if (!takeOver)
        KD_THROW_MSG(xBackupVaultMismatch, "The configured Backup Vault is being used by a different computer");
    // The previous holder's configuration, machine and computer name are passed along, and the
    // vault keeps its time stamp.
    disk_->WriteBackupInfo(guid_.GetString(), configGUID.GetString(), machineKey.GetString(),
                           service ? service->computerName.Get().GetString() : "", vault->timeStamp,
                           vault->configGUID.GetString(), vault->machineId.GetString(),
                           vault->computerName.GetString());
}

// Copies number and size out of the disk's list, which is released on return.
std::vector<BlockBackupManager::StoredVersion> BlockBackupManager::ListDatabases(const char* guid) {
    if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
    OwnedList<BackupDatabaseList> databases(disk_->GetBackupDatabases(guid));
    // A null list is an error and not an empty vault; otherwise a failed listing would look like
    // one with no versions.
    if (databases.list == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != databases");
    std::vector<StoredVersion> out;
    for (const BackupDatabaseInfo* info : databases.list->Walk()) out.push_back({info->backupId, info->totalSize});
    return out;
}

int64_t BlockBackupManager::ListedSize(int version) {
    for (const StoredVersion& stored : ListDatabases(guid_.GetString()))
        if (stored.backupId == version) return stored.size;
    // Stands for "not listed"; DownloadDatabase then leaves out its length check.
    return -1;
}

// --- the working database ------------------------------------------------------------

void BlockBackupManager::OpenLocalBackupDB() {
    if (db_.IsOpen()) KD_THROW_MSG(xAssertFailed, "!backupDB.IsOpen()");
    const CStr path = GetBackupDBPath();
    struct stat info {};
    // Lstat looks at the entry itself, so a symbolic link is refused like a directory. A missing
    // file passes.
    if (FileSystemCalls::Current().Lstat(path.GetString(), &info) == 0 && !S_ISREG(info.st_mode))
        KD_THROW(xInvalidPath, "The backup database is not a regular file: %s", path.GetString());
    db_.Open(path.GetString());
    backupState_.store(bsIdle);
    // The offset first: a rollback stores an index computed with it.
    int64_t offset = db_.GetIntKeyValue("gcoffset", -1);
    // A missing or impossible offset is drawn anew, from 0 to 604799. The cast to unsigned keeps
    // the remainder from being negative: a draw of -1 becomes 4294967295 and gives 282495. Once
    // stored, the offset stays the same for this database.
    if (offset < 0 || offset >= kSecondsPerWeek) {
        offset = static_cast<int64_t>(static_cast<unsigned>(GetRandomInt()) % kSecondsPerWeek);
        db_.SetIntKeyValue("gcoffset", offset);
    }
    gcOffset_.store(offset);
    // Repeats until no unfinished run is left. RollbackFailedBackup marks its run as rolled back,
    // so the search does not find it again.
    int backupId = 0;
    while (db_.CheckIncompleteBackup(backupId)) RollbackFailedBackup(backupId);
    // After the rollbacks, since they rewrite lastgcindex and the value read here should be the
    // final one.
    ReadDatabaseKeys();
}

void BlockBackupManager::ReadDatabaseKeys() {
    int64_t lastGcIndex = db_.GetIntKeyValue("lastgcindex", -1);
    // A database without the key starts from the current index, so time before its creation is not
    // counted as overdue.
    if (lastGcIndex < 0) {
        lastGcIndex = GetCurrentCleanupIndex();
        db_.SetIntKeyValue("lastgcindex", lastGcIndex);
    }
    lastGcIndex_.store(lastGcIndex);
    int64_t version = db_.GetIntKeyValue("constantsversion", -1);
    if (version < 0) {
        version = 2;
        db_.SetIntKeyValue("constantsversion", version);
    }
    // Sets 1 and 2 have a size limit that leads on to set 3. A database that has reached its limit
    // goes straight to 3, also from 1, and the change is written down so that later opens keep it.
    // A file too large even for set 3 is refused.
    if (version == 1 || version == 2) {
        const BlockBackupConstants& set = version == 1 ? static_cast<const BlockBackupConstants&>(constantsV1_)
                                                       : static_cast<const BlockBackupConstants&>(constantsV2_);
        struct stat info {};
        // A failed Stat counts as size 0 and so leaves the set as it is.
        const int64_t size =
            FileSystemCalls::Current().Stat(GetBackupDBPath().GetString(), &info) == 0 ? info.st_size : 0;
        if (size >= set.GetMaxDbSizeSupported()) {
            if (size >= constantsV3_.GetMaxDbSizeSupported())
                KD_THROW_MSG(xAssertFailed, "dbSize < backupConstantsV3.GetMaxDbSizeSupported()");
            version = 3;
            db_.SetIntKeyValue("constantsversion", version);
        }
    }
    // Whatever is neither 1 nor 2 selects set 3, also a higher number.
    if (version == 1)
        constants_.store(&constantsV1_);
    else if (version == 2)
        constants_.store(&constantsV2_);
    else
        constants_.store(&constantsV3_);
}

// Undoes one unfinished run in a single transaction. The rolled-back mark is part of it, so if the
// process stops midway the run is still found as incomplete at the next open and the rollback
// starts over.
void BlockBackupManager::RollbackFailedBackup(int backupId) {
    db_.BeginTransaction();
    try {
        KScopeGuard rollback([this] { db_.RollbackTransaction(); });
        db_.UpdateBackupState(backupId, bsRolledBack);
        db_.StartFileBlockCleanup();
        // The run's file rows are deleted last, after the version marks and the block cleanup for
        // the same run.
        db_.UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(backupId);
        db_.FileBlockCleanupForAbortedBackup(backupId);
        db_.DeleteFilesForAbortedBackup(backupId);
        db_.FinishFileBlockCleanup();
        // Computed with gcOffset_, which OpenLocalBackupDB has set by then. The table and the copy
        // in memory get the same value.
        const int64_t accelerated = GetAcceleratedCleanupIndex();
        db_.SetIntKeyValue("lastgcindex", accelerated);
        lastGcIndex_.store(accelerated);
        db_.CommitTransaction();
        rollback.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void BlockBackupManager::CloseLocalBackupDB() {
    db_.Close();
    backupState_.store(bsClosed);
}

// Returns true when nothing is left under the name, which includes a file that was not there.
// Renaming first frees the name at once, even if the delete then fails; the random number and the
// time keep the new name apart from leftovers.
bool BlockBackupManager::RenameAndDeleteFile(const CStr& path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    const CStr doomed = CStr::FormatStatic("%s.%u-%u.tmp", path.GetString(), static_cast<unsigned>(GetRandomInt()),
                                           static_cast<unsigned>(clock_->WallTime()));
    if (fs.Rename(path.GetString(), doomed.GetString()) != 0) {
        const int err = errno;
        if (err == ENOENT) return true;
        if (kelvorDebugLevel.load() > 3)
            ExternDebugPrint("Could not rename before delete from \"%s\" to \"%s\" (%d)", path.GetString(),
                             doomed.GetString(), err);
        return false;
    }
    return fs.Unlink(doomed.GetString()) == 0;
}

void BlockBackupManager::DeleteLocalBackupDB() {
    const CStr path = GetBackupDBPath();
    if (!RenameAndDeleteFile(path)) KD_THROW_MSG(xFileDeleteFailed, "Could not remove backup DB");
    // SQLite could play a leftover journal back into the next database of this name. Its removal
    // is tried, but failure does not stop the open.
    RenameAndDeleteFile(path + "-journal");
}

void BlockBackupManager::RenameBadLocalBackupDB() {
    const CStr path = GetBackupDBPath();
    const CStr aside = CStr::FormatStatic("%s.%u-bad", path.GetString(), static_cast<unsigned>(clock_->WallTime()));
    // The damaged file is kept beside the working one under a name with the time.
    FileSystemCalls::Current().Rename(path.GetString(), aside.GetString());
    // After a successful rename this finds nothing. If the rename failed, it is the second try at
    // clearing the name, so that the damaged file is not opened again.
    RenameAndDeleteFile(path);
}

void BlockBackupManager::QueueDownload(int version) {
    AddAsyncOperation(std::make_unique<BackupOperationDownloadBackupDB>(version, clock_), true);
}

// Lists again instead of using newestVersion_, as the callers have just deleted a stored version.
void BlockBackupManager::OpenNewestLocalBackupDB() {
    int newest = -1;
    for (const StoredVersion& version : ListDatabases(guid_.GetString())) newest = std::max(newest, version.backupId);
    newestVersion_.store(std::max(newestVersion_.load(), newest));
    AddAsyncOperation(std::make_unique<BackupOperationVerifiyBackupDB>(
                          newest, BackupOperationVerifiyBackupDB::Before::OpenNewest, clock_),
                      true);
}

// The local part of opening the newest database: false when a download was
// queued instead of the check.
bool BlockBackupManager::OpenLocalCopy(int newest) {
    if (db_.IsOpen()) CloseLocalBackupDB();
    int last = -1;
    try {
        // Closes the database before the catch block, which renames its file.
        KScopeGuard close([this] { CloseLocalBackupDB(); });
        OpenLocalBackupDB();
        last = db_.GetLastBackupID();
        close.Dismiss();
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            PrintExceptionText(etWarning, e, "Failed to open local copy of backup database. Attempting to redownload.");
        RenameBadLocalBackupDB();
        QueueDownload(newest);
        return false;
    }
    // Only an older copy is replaced. With 12 stored, a copy ending at 11 is deleted and
    // downloaded again, while one at 12 or above is kept.
    if (last < newest) {
        CloseLocalBackupDB();
        DeleteLocalBackupDB();
        QueueDownload(newest);
        return false;
    }
    // Half way: the copy is open, but the check in ExecuteVerifyDatabase that leads to 100 is
    // still to come.
    openProgress_.store(50);
    return true;
}

// --- the check of the working database ---------------------------------------------

void BlockBackupManager::ExecuteVerifyDatabase(BackupOperationVerifiyBackupDB& op) {
    using Before = BackupOperationVerifiyBackupDB::Before;
    try {
        KScopeGuard failed([this] { openProgress_.store(kOpenFailed); });
        // Three ways in: a new vault deletes the local files and starts an empty database,
        // OpenNewest tries the local copy, and otherwise the database already open is checked as
        // it is.
        if (op.before == Before::CreateFresh) {
            if (db_.IsOpen()) CloseLocalBackupDB();
            DeleteLocalBackupDB();
            OpenLocalBackupDB();
        } else if (op.before == Before::OpenNewest && !OpenLocalCopy(op.version)) {
            // A queued download now answers for the progress, so returning here is no failure.
            failed.Dismiss();
            return;
        }
        failed.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    const int64_t start = clock_->MonotonicMs();
    CStr message;
    bool passed = false;
    // Lends the database to the operation for the length of the check, and takes it back before
    // the database can be closed below.
    op.SetDatabase(&db_);
    try {
        passed = db_.QuickCheck(message);
    } catch (const KDException& e) {
        // A check that throws counts as failed, with the exception's text as the reason.
        message = e.message;
    }
    op.SetDatabase(nullptr);
    // A cancelled check says nothing about the data. Without this test, stopping it would throw
    // away a sound copy and download it again.
    if (passed || op.IsCancelled()) {
        if (passed && kelvorDebugLevel.load() > 3)
            ExternDebugPrint("DB verify time: %d", static_cast<int>((clock_->MonotonicMs() - start) / 1000));
        openProgress_.store(100);
        return;
    }
    const KDException failed =
        CreateKDException(xBackupDatabaseIntegrityCheck,
                          "Local backup database failed integrity check. Reverting to previous backup database. %s",
                          "xBackupDatabaseIntegrityCheck", __FILE__, __LINE__, "", message.GetString());
    // Closed first, since its file is about to be renamed.
    CloseLocalBackupDB();
    if (kelvorDebugLevel.load() > 2)
        PrintExceptionText(etWarning, failed,
                           "Failed to open local copy of backup database - downloading previous version");
    RenameBadLocalBackupDB();
    // The same version is fetched again, as the damage may be in the local copy alone. Going back
    // to an older one is decided after that download.
    QueueDownload(op.version);
}

// --- downloading a version ------------------------------------------------------------

void BlockBackupManager::DownloadDatabase(BackupOperationDownloadBackupDB& op, const CStr& temp, int64_t listedSize) {
    // Fetches one version into temp, with up to kDownloadAttempts tries. It returns only when the
    // bytes are flushed, the file is closed and the length matches the listing; otherwise it
    // throws and leaves temp to the caller.
    FileSystemCalls& fs = FileSystemCalls::Current();
    for (int attempt = 1;; ++attempt) {
        // New for each attempt, so the byte count starts at 0 again, in step with the file that
        // O_TRUNC empties.
        DownloadContext context;
        context.path = &temp;
        context.op = &op;
        context.openProgress = &openProgress_;
        try {
            UniqueFd fd(fs.Open(temp.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) {
                const int err = errno;
                KD_THROW(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)", temp.GetString(),
                         strerror(err), err);
            }
            context.fd = fd.Get();
            op.received.store(0);
            {
                // The pointers go with the transfer, however it ends.
                op.SetProgressPointers(&op.received, &op.total);
                KScopeGuard unhook([&op] { op.SetProgressPointers(nullptr, nullptr); });
                disk_->ReadBackupDatabase(guid_.GetString(), op.version, bdtDatabase, OnBackupDatabaseDownload,
                                          &context, 0);
            }
            // A write error can show up as late as the flush or the close, so both count as part
            // of writing the file.
            if (fs.Fsync(fd.Get()) != 0 || fd.Close() != 0) {
                const int err = errno;
                KD_THROW(xFileWriteFailed, "Failed to write to local backup database %s (%d)", strerror(err), err);
            }
            // A short answer is a failed transfer, never a damaged version.
            if (listedSize >= 0 && context.bytes != listedSize)
                KD_THROW(xInsufficientData, "The backup database download ended after %ld of %ld bytes", context.bytes,
                         listedSize);
            return;
        } catch (const KDException& e) {
            // A local file error would come back with each new transfer, so only trouble with the
            // transfer itself is retried.
            const bool local = e.code == xFileOpenFailed || e.code == xFileWriteFailed;
            if (local || op.IsCancelled() || e.IsNonRetriableException() || attempt >= kDownloadAttempts) throw;
            if (e.IsConnectionException() && !Online().IsOnlineNow()) {
                // Waits as long as the network is away, pausing a second at a time. However long
                // that takes, it uses up one attempt.
                while (!op.IsCancelled() && !Online().IsOnline(true))
                    clock_->SleepMs(kRetryPauseMs, [&op] { return op.IsCancelled(); });
            } else {
                clock_->SleepMs(kRetryPauseMs, [&op] { return op.IsCancelled(); });
            }
            // The pauses end early on a cancel, which must not lead into another attempt.
            if (op.IsCancelled()) KD_THROW_MSG(xOperationAborted, "");
        }
    }
}

void BlockBackupManager::ExecuteDownloadAndOpenDatabase(BackupOperationDownloadBackupDB& op) {
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Verifying Backup Database as the latest version");
    const int version = op.version;
    const CStr path = GetBackupDBPath();
    // The download goes to a name of its own, so the existing database stays in place until the
    // new one has been unpacked.
    const CStr temp = CStr::FormatStatic("%s.%u", path.GetString(), static_cast<unsigned>(clock_->WallTime()));
    FileSystemCalls& fs = FileSystemCalls::Current();
    CStr decompressed;
    // However the open fails, nothing of the download stays and the open ends failed.
    KScopeGuard failed([&] {
        RenameAndDeleteFile(temp);
        if (!decompressed.IsEmpty()) RenameAndDeleteFile(decompressed);
        openProgress_.store(kOpenFailed);
    });
    try {
        if (db_.IsOpen()) CloseLocalBackupDB();
        // The listed size is asked for just before the transfer, as the measure of a complete
        // download.
        DownloadDatabase(op, temp, ListedSize(version));
        op.ChangeOpType(OperationType::DecompressBackupDB);
        try {
            decompressed = DecompressBackupDatabase(temp);
        } catch (KDException& e) {
            openProgress_.store(kOpenFailed);
            // Only a failed decompression speaks against the stored version. Other errors are
            // passed on and leave the version in the vault.
            if (e.code != xFileDecompressFailed) {
                // A full disk or an unwritable folder says nothing about the version.
                RenameAndDeleteFile(temp);
                KD_RETHROW(e);
            }
            // Kept under another name, out of reach of the clean-up, which looks for temp.
            fs.Rename(temp.GetString(), (temp + "-bad-archive").GetString());
            if (CanRevertBackup(guid_.GetString(), version)) {
                if (kelvorDebugLevel.load() > 2)
                    PrintExceptionText(etError, e,
                                       "Could not open the backup vault. Some of the data in the vault was invalid. "
                                       "Attempting to repair the data by reverting to a previous vault snapshot.");
                RenameAndDeleteFile(path);
                // The next version is opened only if this one was really deleted; otherwise the
                // open stays failed.
                if (DeleteRevertedVersion(version)) OpenNewestLocalBackupDB();
            } else if (kelvorDebugLevel.load() > 2) {
                PrintExceptionText(etError, e,
                                   "Could not open the backup vault. Some of the data in the vault was invalid, and "
                                   "could not be automatically repaired.");
            }
            // The archive has been renamed and the progress set already. Either a new open is
            // queued or the failure stands.
            failed.Dismiss();
            return;
        }
        RenameAndDeleteFile(temp);
        struct stat placed {};
        // The old file has to go before the new one takes its name, and the Stat confirms that it
        // arrived.
        if (!RenameAndDeleteFile(path) || fs.Rename(decompressed.GetString(), path.GetString()) != 0 ||
            fs.Stat(path.GetString(), &placed) != 0)
            KD_THROW(xOverwriteFailed, "Failed to rename backup database to final name (file in use?): %s",
                     path.GetString());
        // The file now has its final name; emptying this keeps the clean-up from looking for the
        // old one.
        decompressed.Empty();
        op.ChangeOpType(OperationType::VerifyDB);
        // Before OpenLocalBackupDB, which writes keys and may roll back runs: the file is checked
        // as it was downloaded.
        VerifyUncompressedBackupDB(op);
        OpenLocalBackupDB();
        const int last = db_.GetLastBackupID();
        // An intact but empty database does not hold the run it is stored for. All three signs are
        // needed: for version 9, one that ends at run 8 but has files is kept.
        if (last < version && !db_.HasBackupHistory() && !db_.HasFiles()) {
            CloseLocalBackupDB();
            RenameBadLocalBackupDB();
            disk_->DeleteBackupDatabase(guid_.GetString(), version, 0);
            OpenNewestLocalBackupDB();
            // Thrown although a new open is queued, so that this operation ends as failed and its
            // clean-up runs.
            KD_THROW_MSG(xBackupDatabaseIntegrityCheck,
                         "Failed to open most recent copy of the backup database - reverting to a previous version");
        }
        openProgress_.store(100);
        failed.Dismiss();
    } catch (KDException& e) {
        // Errors end here; callers learn the outcome from openProgress_. A cancel is not printed
        // as an error.
        if (!e.HasNestedException(xOperationAborted) && kelvorDebugLevel.load() > 2)
            PrintExceptionText(etError, e, "Could not download and open the backup vault database");
    }
}

// A quick check of the downloaded database as it lies on disk. Only a check
// that ran and failed, or a file that is no database at all, counts against
// the version; a file that cannot be opened for a local reason does not.
void BlockBackupManager::VerifyUncompressedBackupDB(BackupOperationDownloadBackupDB& op) {
    const CStr path = GetBackupDBPath();
    CStr message;
    bool damaged = false;
    try {
        // Covers a throw between Open and Close, and runs before the catch block reads the same
        // file.
        KScopeGuard close([this] { db_.Close(); });
        db_.Open(path.GetString());
        damaged = !db_.QuickCheck(message);
        db_.Close();
        close.Dismiss();
    } catch (const KDException& e) {
        // The contents are blamed only if the file can be read and does not begin like a database.
        // One that does begin so but failed to open, or one that cannot be read, leads to the
        // original error, and the stored version stays.
        if (LooksLikeDatabase(path) || !ReadableFile(path)) throw;
        message = e.message;
        damaged = true;
    }
    if (!damaged) return;
    if (CanRevertBackup(guid_.GetString(), op.version)) {
        RenameBadLocalBackupDB();
        // The local file has been moved aside already, so the newest remaining version is opened
        // from a clear name.
        if (DeleteRevertedVersion(op.version)) OpenNewestLocalBackupDB();
        KD_THROW(xBackupDatabaseIntegrityCheck,
                 "Local backup database failed an integrity check. Attempting to revert to a previous version. %s",
                 message.GetString());
    }
    // A damaged database leads to a throw on both paths, so the caller does not go on to open it.
    // Here the stored version is left as it is.
    KD_THROW(xBackupDatabaseIntegrityCheck,
             "Local backup database failed an integrity check and could not be reverted to a previous version. %s",
             message.GetString());
}
