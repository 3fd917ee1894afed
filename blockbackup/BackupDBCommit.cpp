// Duplicate detection and the commits of chunks and file versions.

#include "blockbackup/ActiveChunk.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KHashUtil.h"
#include "foundation/KScopeGuard.h"

namespace S = BackupStatement;

namespace {

// Text of its exact length, or NULL when there is none.
void BindBytesOrNull(SqlStatement& s, const char* name, const CStr& bytes) {
    if (bytes.IsEmpty())
        s.BindNull(name);
    else
        s.BindBlob(name, bytes.GetString(), static_cast<int>(bytes.GetLength()));
}

}  // namespace

// Returns -1 when no row matches. cleanupIndex then keeps the value the caller passed in, so the
// result has to be tested before the index is used.
int64_t BackupDB::FindBlockByHash(const unsigned char* md5, int& cleanupIndex) {
    KAutoMutex lock(this);
    try {
        const BlockHashHalves halves = SplitBlockHash(md5);
        SqlStatement s(Statement(S::FindBlockByHash));
        s.Bind("@hash1", halves.hash1);
        s.Bind("@hash2", halves.hash2);
        if (s.Step() != 1) return -1;
        cleanupIndex = s.GetIntColumn(1, 0);
        return s.GetInt64Column(0, -1);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Runs body so that its rows go in together or not at all; the callers hold the lock. Outside a
// batch the unit gets a transaction of its own. Inside one it becomes a savepoint within the
// batch's transaction, so a failing unit can be taken back without losing the units before it.
template <class Body>
void BackupDB::RunCommitUnit(Body&& body) {
    if (!batchOpen_) {
        if (InTransaction()) KD_THROW_MSG(xAssertFailed, "!InTransaction()");
        BeginTransaction();
        try {
            body();
            CommitTransaction();
        } catch (...) {
            // SQLite may have rolled back by itself on the error; a second rollback could then
            // fail and hide the exception being passed on.
            if (InTransaction()) RollbackTransaction();
            throw;
        }
        return;
    }
    // Has to come before the savepoint: a SAVEPOINT outside a transaction opens one itself, and
    // its RELEASE would commit the unit at once.
    EnterCommitBatch();
    Exec("SAVEPOINT commitunit;");
    try {
        body();
        Exec("RELEASE commitunit;");
    } catch (...) {
        UndoCommitUnit();
        throw;
    }
}

// Takes back the failed unit. If the savepoint can be rolled back, the batch goes on with its
// earlier units. If the transaction is already gone or the savepoint rollback throws, the earlier
// units are gone too and the batch is marked lost.
void BackupDB::UndoCommitUnit() {
    try {
        if (InTransaction()) {
            Exec("ROLLBACK TO commitunit;");
            // ROLLBACK TO undoes the rows but leaves the savepoint on the stack, so it still has
            // to be released.
            Exec("RELEASE commitunit;");
            return;
        }
    } catch (const KDException&) {
        // Rows of the unit may be left: the batch cannot be kept.
        RollbackTransaction();
    }
    batchBegun_ = false;
    batchLost_ = true;
}

// batchLost_ stays set after the throw, so later units and flushes keep failing until
// CloseCommitBatch clears it.
void BackupDB::ThrowIfCommitBatchLost() {
    if (batchBegun_ && !InTransaction()) {
        // Another statement's failure made SQLite give the transaction up.
        batchBegun_ = false;
        batchLost_ = true;
    }
    if (batchLost_) KD_THROW_MSG(xDatabaseFailure, "The backup database rolled back the commit batch");
}

// The transaction starts with the first unit, not with OpenCommitBatch, and again with the first
// unit after a commit, so an idle batch holds none.
void BackupDB::EnterCommitBatch() {
    ThrowIfCommitBatchLost();
    if (batchBegun_) return;
    if (InTransaction()) KD_THROW_MSG(xAssertFailed, "!InTransaction()");
    BeginTransaction();
    batchBegun_ = true;
}

void BackupDB::CommitBatchTransaction() {
    ThrowIfCommitBatchLost();
    if (!batchBegun_) return;
    batchBegun_ = false;
    // If the commit throws, the guard ends the transaction and marks the batch lost; batchBegun_
    // is already false by then, so the commit is not tried again.
    KScopeGuard lost([this] {
        if (InTransaction()) RollbackTransaction();
        batchLost_ = true;
    });
    CommitTransaction();
    lost.Dismiss();
}

void BackupDB::OpenCommitBatch() {
    KAutoMutex lock(this);
    if (batchOpen_) KD_THROW_MSG(xAssertFailed, "!batchOpen");
    batchOpen_ = true;
    batchBegun_ = false;
    batchLost_ = false;
}

void BackupDB::FlushCommitBatch() {
    KAutoMutex lock(this);
    try {
        CommitBatchTransaction();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::CloseCommitBatch() {
    KAutoMutex lock(this);
    try {
        // A failing commit below sets batchLost_ again. This guard clears it, so the loss is
        // reported by the exception and does not stick to the closed batch.
        KScopeGuard cleared([this] { batchLost_ = false; });
        batchOpen_ = false;
        const bool lost = batchLost_;
        batchLost_ = false;
        if (lost) KD_THROW_MSG(xDatabaseFailure, "The backup database rolled back the commit batch");
        CommitBatchTransaction();
        cleared.Dismiss();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// In a batch this also commits the file rows gathered since the last commit: after a chunk and
// three files, the next chunk's commit carries those three files with it.
void BackupDB::CommitChunk(ActiveChunk* chunk) {
    // Hashed before the lock: the vault thread's lookups wait on it.
    CStr md5;
    CalculateHashString(chunk->body.GetString(), chunk->body.GetLength(), md5);
    KAutoMutex lock(this);
    try {
        RunCommitUnit([&] { InsertChunkRows(chunk, md5); });
        // A stored chunk is recorded at once, batch or not.
        if (batchOpen_) CommitBatchTransaction();
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2) PrintException(etError, e, "Failed to commit Chunk in Backup DB");
        KD_RETHROW(e);
    }
}

void BackupDB::InsertChunkRows(ActiveChunk* chunk, const CStr& md5) {
    {
        SqlStatement s(Statement(S::InsertChunk));
        s.Bind("@chunkid", chunk->chunkID);
        s.Bind("@md5", md5.GetString());
        s.Bind("@totalsize", static_cast<int>(chunk->body.GetLength()));
        s.Step();
    }
    SqlStatement s(Statement(S::InsertBlock));
    for (const ActiveBlock& block : chunk->blocks) {
        const BlockHashHalves halves = SplitBlockHash(block.md5);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        s.Reset();
        s.Bind("@blockid", block.blockID);
        s.Bind("@hash1", halves.hash1);
        s.Bind("@hash2", halves.hash2);
        s.Bind("@size", block.recordLength);
        s.Bind("@chunkid", chunk->chunkID);
        s.Bind("@chunkoffset", block.offset);
        s.Step();
    }
    s.Reset();
}

// Within a batch the rows stay uncommitted until the next CommitChunk, flush or close.
void BackupDB::CommitFile(ActiveFile* file) {
    KAutoMutex lock(this);
    try {
        RunCommitUnit([&] { InsertFileRows(file); });
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::InsertFileRows(ActiveFile* file) {
    {
        SqlStatement s(Statement(S::InsertFile));
        s.Bind("@fileid", file->fileId);
        s.Bind("@directoryid", file->directoryId);
        s.Bind("@filename", file->fileName.GetString());
        BindBytesOrNull(s, "@metadata", file->kvMetadata);
        s.Bind("@size", file->size);
        s.Bind("@dataoffset", file->dataOffset);
        s.Bind("@type", file->type);
        s.Bind("@lastmodified", static_cast<int>(file->lastModified));
        s.Bind("@addedinbackupid", file->addedInBackup);
        s.Bind("@backupjobid", file->backupJobId);
        s.Bind("@deviceid", file->deviceId);
        s.Bind("@devicefileid", file->deviceFileId);
        BindBytesOrNull(s, "@blockdata", file->inlineData);
        s.Step();
    }
    SqlStatement insert(Statement(S::InsertFileBlock));
    SqlStatement revive(Statement(S::ReviveBlock));
    for (int i = 0; i < file->GetBlockCount(); ++i) {
        bool existed = false;
        const int64_t blockID = file->GetBlockID(i, existed);
        insert.Reset();
        insert.Bind("@fileid", file->fileId);
        insert.Bind("@blockid", blockID);
        // The index keeps the order of the blocks, and a repeated block gets a row per use: blocks
        // 5, 9, 5 give indexes 0, 1 and 2, with block 5 in two rows.
        insert.Bind("@idx", i);
        insert.Step();
        if (existed) {
            revive.Reset();
            revive.Bind("@blockid", blockID);
            revive.Step();
        }
    }
    insert.Reset();
    revive.Reset();
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndex(int64_t fileID, int lastBackupID, int cleanupIndex) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::RetireFile));
        s.Bind("@lastbackupid", lastBackupID);
        s.Bind("@cleanupindex", cleanupIndex);
        s.Bind("@fileid", fileID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
