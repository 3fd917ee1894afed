// Uploading the working database as a new stored version: close, check,
// compress from the closed file, PUT, confirm by listing, reopen.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/KBz2Archiver.h"
#include "blockbackup/KGzArchiver.h"
#include "blockbackup/KZipArchiver.h"
#include "blockbackup/KelvorArk.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KRandom.h"
#include "foundation/KScopeGuard.h"
#include "foundation/UniqueFd.h"

namespace {

// Two seconds between writing the database and looking for it in the listing.
constexpr int64_t kConfirmPauseMs = 2000;

// The provider's context: the compressed file and the bytes sent.
struct UploadContext {
    int fd = -1;
    BackupOperation* op = nullptr;
    std::atomic<int64_t>* sent = nullptr;
};

// Fills one buffer per call and returns false at the end of the file. With a maximum of 4096, a
// file of 10000 bytes gives 4096, 4096 and 1808, then 0 and false. A cancel is noticed before each
// read.
bool OnBackupDatabaseUpload(char* buffer, int* length, int maximum, void* user) {
    auto* upload = static_cast<UploadContext*>(user);
    if (upload->op && upload->op->IsCancelled()) KD_THROW_MSG(xOperationAborted, "");
    const ssize_t n = FileSystemCalls::Current().Read(upload->fd, buffer, static_cast<size_t>(maximum));
    if (n < 0) {
        // Saved at once because later calls may overwrite errno.
        const int err = errno;
        KD_THROW(xFileReadFailed, "Failed to read local backup database: %s (%d)", strerror(err), err);
    }
    *length = static_cast<int>(n);
    upload->sent->fetch_add(n);
    return n > 0;
}

}  // namespace

// Writes the packed copy beside the database under a random suffix and returns its path; the
// caller deletes it. The database must be closed first. An unknown method throws before a file is
// written.
CStr BlockBackupManager::CompressBackupDatabase(const CStr& path, std::atomic<int64_t>& progress) {
    const CStr destination = CStr::FormatStatic("%s.%u", path.GetString(), static_cast<unsigned>(GetRandomInt()));
    std::unique_ptr<KArchiverBase> archiver;
    switch (ActiveConstants().GetDbCompressionMethod()) {
        case 0:
            archiver = std::make_unique<KZipArchiver>();
            break;
        case 1:
            archiver = std::make_unique<KGzArchiver>();
            break;
        case 2:
            archiver = std::make_unique<KBz2Archiver>();
            break;
        default:
            KD_THROW_MSG(xNotImplemented, "Compression method not recognized");
    }
    KelvorArk(std::move(archiver)).Archive(path, destination, progress, PartSize::Auto);
    return destination;
}

CStr BlockBackupManager::DecompressBackupDatabase(const CStr& path) {
    const CStr destination = CStr::FormatStatic("%s.%u", path.GetString(), static_cast<unsigned>(clock_->WallTime()));
    KelvorArk::UnArchive(path, destination);
    return destination;
}

// Expects an open database and leaves it open again on success. The result is what
// WriteBackupDatabase returned, which RunBackupSteps adds to the run's uploaded bytes.
int64_t BlockBackupManager::UploadBackupDatabase(int backupId, int logId) {
    BackupOperation* op = nullptr;
    {
        // The lock covers only the copying of the pointer. There may be no active operation, so
        // later uses test for null.
        std::lock_guard<std::mutex> guard(lock_);
        op = activeOperation_;
    }
    const CStr path = GetBackupDBPath();
    FileSystemCalls& fs = FileSystemCalls::Current();
    // Closing the last connection makes SQLite fold the WAL into the main file, so that file alone
    // is complete. It also lets Stat notice a deletion that an open handle would hide.
    CloseLocalBackupDB();
    struct stat info {};
    if (fs.Stat(path.GetString(), &info) != 0) {
        OpenNewestLocalBackupDB();
        KD_THROW_MSG(xBackupDatabaseIntegrityCheck,
                     "Local backup database was deleted outside the program. Reverting to previous backup database.");
    }
    OpenLocalBackupDB();
    if (op) op->ChangeOpType(OperationType::VerifyDB);
    CStr message;
    // Starts as true, so a check that throws counts as failed.
    bool bad = true;
    try {
        // A sound database without any backup history is refused too; uploading it would store an
        // empty version as the newest.
        bad = !db_.QuickCheck(message) || !db_.HasBackupHistory();
    } catch (const KDException& e) {
        message = e.message;
    }
    CloseLocalBackupDB();
    if (bad) {
        // The damaged file has to be gone before the newest remaining database is opened.
        DeleteLocalBackupDB();
        OpenNewestLocalBackupDB();
        KD_THROW(xBackupDatabaseIntegrityCheck,
                 "Local backup database failed integrity check. Reverting to previous backup database. %s",
                 message.GetString());
    }

    std::atomic<int64_t> done{0}, size{0};
    CStr compressed;
    try {
        // The progress pointers name this frame's counters: they go however the upload ends.
        KScopeGuard rollback([&] {
            if (op) op->SetProgressPointers(nullptr, nullptr);
            if (!compressed.IsEmpty()) fs.Unlink(compressed.GetString());
            OpenLocalBackupDB();
        });
        if (op) {
            op->ChangeOpType(OperationType::CompressBackupDB);
            // Progress runs twice: for an 80 MB database packed to 20 MB, first up to 80 while
            // compressing, then from 0 up to 20 while uploading.
            size.store(info.st_size);
            op->SetProgressPointers(&done, &size);
        }
        compressed = CompressBackupDatabase(path, done);
        if (op) op->ChangeOpType(OperationType::UploadBackupDB);
        UniqueFd fd(fs.Open(compressed.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd) {
            const int err = errno;
            KD_THROW(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)", compressed.GetString(),
                     strerror(err), err);
        }
        struct stat packed {};
        fs.Fstat(fd.Get(), &packed);
        done.store(0);
        size.store(packed.st_size);
        UploadContext context{fd.Get(), op, &done};
        const int64_t written =
            disk_->WriteBackupDatabase(guid_.GetString(), backupId, newestVersion_.load(), bdtDatabase, packed.st_size,
                                       OnBackupDatabaseUpload, &context, logId);
        clock_->SleepMs(kConfirmPauseMs);
        VerifyBackupDatabaseUploaded(backupId);
        // Set only after the confirmation, so a failure before this leaves the previous version as
        // the newest.
        newestVersion_.store(backupId);
        fd.Reset();
        if (op) op->SetProgressPointers(nullptr, nullptr);
        fs.Unlink(compressed.GetString());
        OpenLocalBackupDB();
        // Dismissed last: if reopening the database throws, the guard still runs and tries once
        // more.
        rollback.Dismiss();
        return written;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
