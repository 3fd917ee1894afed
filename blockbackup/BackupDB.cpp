/*
 * Reads and writes the backup database through statements looked up by id, with the public
 * operations serialized by the object's lock. New block, file and chunk ids come from counters
 * that start from the stored maximum and then advance in memory, while directory, backup and job
 * ids come from the inserted rows. Open must come first, as it resets the counters and batch flags
 * for the file at hand.
 */
#include "blockbackup/BackupDB.h"

#include <sys/stat.h>

#include <cstring>

#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/SqlStatement.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"

namespace S = BackupStatement;

// Each half is read with its first byte highest: seven zero bytes and then 05 give 5. A half whose
// first byte is 0x80 or more becomes negative, which loses no bits.
BlockHashHalves SplitBlockHash(const unsigned char* md5) {
    auto half = [](const unsigned char* bytes) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
        return static_cast<int64_t>(value);
    };
    return {half(md5), half(md5 + 8)};
}

ActiveFileList::~ActiveFileList() { Clear(true); }

BackupDB::BackupDB(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {}

BackupDB::~BackupDB() { Close(); }

void BackupDB::Open(const char* path) {
    KAutoMutex lock(this);
    // The file may be another one than last time (a downloaded copy).
    nextBlockID_ = nextFileID_ = nextChunkID_ = -1;
    batchOpen_ = batchBegun_ = batchLost_ = false;
    // SQLite would take an empty file for a new database and give it an empty
    // schema; for a vault that is a truncated copy, never a fresh start.
    struct stat st;
    // Only an existing, empty regular file is refused here; when Stat fails, the path goes on to
    // BaseDB::Open.
    if (FileSystemCalls::Current().Stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path, "file is empty", SQLITE_NOTADB);
    BaseDB::Open(path);
}

// Turns a missing statement into an exception, so callers can bind without a null check.
sqlite3_stmt* BackupDB::Statement(int id) const {
    sqlite3_stmt* statement = GetStatement(id);
    if (!statement) KD_THROW(xDatabaseFailure, "Statement %d is not compiled: the search database is not attached", id);
    return statement;
}

// SQLite switches autocommit off while a transaction is open; without a connection the answer is
// false.
bool BackupDB::InTransaction() const { return Connection() && sqlite3_get_autocommit(Connection()) == 0; }

// The first call reads the stored maximum and later calls only count: a maximum of 41 gives 42,
// then 43, even if 42 was not inserted yet. Without a row the first id is 1. If the read throws,
// the counter stays -1 and the next call reads again. Callers hold the lock.
int64_t BackupDB::NextID(int64_t& counter, int maxStatement) {
    if (counter == -1) {
        SqlStatement s(Statement(maxStatement));
        counter = s.Step() == 1 ? s.GetInt64Column(0, 0) + 1 : 1;
    } else {
        ++counter;
    }
    return counter;
}

int64_t BackupDB::GetNextBlockID() {
    KAutoMutex lock(this);
    try {
        return NextID(nextBlockID_, S::MaxBlockID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::GetNextFileID() {
    KAutoMutex lock(this);
    try {
        return NextID(nextFileID_, S::MaxFileID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::GetNextChunkID() {
    KAutoMutex lock(this);
    try {
        return NextID(nextChunkID_, S::MaxChunkID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::GetLastBackupID() {
    KAutoMutex lock(this);
    try {
        // A local counter of -1 forces a fresh read on each call. NextID adds one and the
        // subtraction takes it off again, so a maximum of 7 gives 7 and no row gives 0.
        int64_t fresh = -1;
        return static_cast<int>(NextID(fresh, S::MaxBackupID) - 1);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Creates missing parents by calling itself: for "/a/b" it asks for "/a", which asks for the empty
// root path, and the rows are then inserted from the root down. The lock is taken again at each
// level, so it must allow re-entry by its own thread.
int64_t BackupDB::GetDirectoryID(const char* path, bool create) {
    KAutoMutex lock(this);
    try {
        {
            // The inner scope ends this lookup before the recursion uses the same statement for
            // the parent.
            SqlStatement find(Statement(S::FindDirectory));
            find.Bind("@path", path);
            if (find.Step() == 1) return find.GetInt64Column(0, -1);
        }
        if (!create) return -1;
        const CStr text(path);
        // The empty path ends the recursion; the root has no parent to look up and its id is 0.
        if (text.IsEmpty()) {
            SqlStatement root(Statement(S::InsertRootDirectory));
            root.Step();
            return 0;
        }
        const char* lastSlash = strrchr(text.GetString(), '/');
        CStr parent;
        // For "/a" the slash is at position 0 and the parent stays empty, as it does for a path
        // without a slash; both hang under the root.
        if (lastSlash) parent.CoreAddChars(text.GetString(), static_cast<unsigned>(lastSlash - text.GetString()));
        const int64_t parentID = GetDirectoryID(parent.GetString(), true);
        SqlStatement insert(Statement(S::InsertDirectory));
        insert.Bind("@path", path);
        insert.Bind("@parentdirectoryid", parentID);
        insert.Step();
        // Read after this level's own insert, so it is not the id of a parent row added by the
        // recursion.
        return GetLastInsertedRowID();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// A null cleanupIndex is stored as SQL NULL, not as 0. The caller holds the lock, so another
// thread using this object cannot insert between the step and the reading of the row id.
int BackupDB::InsertBackupRow(BackupState state, const int* cleanupIndex, int backupJobID) {
    SqlStatement s(Statement(S::InsertBackup));
    s.Bind("@startdate", static_cast<int>(clock_->WallTime()));
    s.Bind("@state", static_cast<int>(state));
    if (cleanupIndex)
        s.Bind("@cleanupindex", *cleanupIndex);
    else
        s.BindNull("@cleanupindex");
    s.Bind("@backupjobid", backupJobID);
    s.Step();
    return static_cast<int>(GetLastInsertedRowID());
}

int BackupDB::StartNewBackup(int backupJobID, int cleanupIndex) {
    KAutoMutex lock(this);
    try {
        return InsertBackupRow(bsInProgress, &cleanupIndex, backupJobID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateBackupState(int backupID, BackupState state) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::UpdateBackupState));
        s.Bind("@state", static_cast<int>(state));
        s.Bind("@backupid", backupID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// backupID is written only when a row is found; on false it keeps the caller's value.
bool BackupDB::CheckIncompleteBackup(int& backupID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::IncompleteBackup));
        if (s.Step() != 1) return false;
        backupID = s.GetIntColumn(0, 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Lookup and insert share one lock, so two threads on this object cannot both add the same job.
// cleanupDays is used only for a new job; a job already present keeps what it has.
int BackupDB::GetBackupJobIDFromGUID(const char* backupJobGUID, int cleanupDays) {
    KAutoMutex lock(this);
    try {
        {
            SqlStatement find(Statement(S::FindBackupJob));
            find.Bind("@backupjobguid", backupJobGUID);
            if (find.Step() == 1) return find.GetIntColumn(0, 0);
        }
        SqlStatement insert(Statement(S::InsertBackupJob));
        insert.Bind("@backupjobguid", backupJobGUID);
        insert.Bind("@cleanupdays", cleanupDays);
        insert.Step();
        return static_cast<int>(GetLastInsertedRowID());
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

bool BackupDB::HasBackupHistory() {
    KAutoMutex lock(this);
    try {
        // One step is enough: whether a row comes back is the answer, and its content is not read.
        SqlStatement s(Statement(S::AnyBackup));
        return s.Step() == 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

bool BackupDB::HasFiles() {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::AnyFile));
        return s.Step() == 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Works as a cursor: lastFileID goes in as the position and comes out as the file found, so a
// caller loops by passing it back. At the end it returns false and leaves lastFileID unchanged.
// The lock is released between calls, so other work can run during such a loop.
bool BackupDB::GetNextBackupFile(int64_t& lastFileID, int backupID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::NextFileOfBackup));
        s.Bind("@backupid", backupID);
        s.Bind("@lastfileid", lastFileID);
        if (s.Step() != 1) return false;
        lastFileID = s.GetInt64Column(0, 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
