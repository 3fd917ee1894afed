// The commit batch of a file backup: when its versions become durable.

#include "blockbackup/FileCommitBatch.h"

#include "blockbackup/BackupDB.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDClock.h"
#include "foundation/KDebugLog.h"

FileCommitBatch::FileCommitBatch(BackupDB& db, KDClock& clock)
    : db_(db), clock_(clock), lastCommitMs_(clock.MonotonicMs()) {
    db_.OpenCommitBatch();
}

FileCommitBatch::~FileCommitBatch() {
    if (closed_) return;
    // Destructors are noexcept, so a KDException leaving this one would end the process.
    try {
        db_.CloseCommitBatch();
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintExceptionText(etError, e, "Backup: Failed to commit the versions of a failed run");
    }
}

void FileCommitBatch::EntryDone() {
    ++entries_;
    // Either limit is enough: the 256th entry commits at once, and so does the 3rd if 1000 ms have
    // passed since the last commit.
    if (entries_ < FilesPerCommit && clock_.MonotonicMs() - lastCommitMs_ < CommitIntervalMs) return;
    db_.FlushCommitBatch();
    Commit();
}

void FileCommitBatch::Close() {
    // Set before the call, so a throwing CloseCommitBatch is not repeated by the destructor.
    closed_ = true;
    db_.CloseCommitBatch();
    Commit();
}

void FileCommitBatch::Commit() {
    entries_ = 0;
    lastCommitMs_ = clock_.MonotonicMs();
    CrashPoint("blockbackup.files-committed");
}
