// Chunk garbage, the repacking plan in the search database, and the flagging
// and deletion of chunks.

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"

namespace S = BackupStatement;

void BackupDB::UpdateChunksGarbageSize(int currentCleanupIndex) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::UpdateChunksGarbage, "@cleanupindex", currentCleanupIndex);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::CreateRemoveChunksList(int threshold) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::CreateRemoveChunks, "@threshold", threshold);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// A cursor kept by the caller: the ID passed in is replaced by the next one found, and stays as it
// was when false is returned. The lock is free between calls, so other database work can run
// inside the caller's loop.
bool BackupDB::GetNextRepackChunk(int64_t& lastChunkID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::NextRepackChunk));
        s.Bind("@lastchunkid", lastChunkID);
        if (s.Step() != 1) return false;
        lastChunkID = s.GetInt64Column(0, 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Refills the caller's array, so one array can serve chunk after chunk; a chunk with no matching
// rows leaves it empty and is no error.
void BackupDB::GetBlocksToRepackForChunk(int64_t chunkID, BlockToRepackArray* blocks, int currentCleanupIndex) {
    KAutoMutex lock(this);
    try {
        if (!blocks) KD_THROW_MSG(xAssertFailed, "blocks");
        blocks->Clear();
        SqlStatement s(Statement(S::BlocksToRepack));
        s.Bind("@chunkid", chunkID);
        s.Bind("@cleanupindex", currentCleanupIndex);
        while (s.Step() == 1) {
            int index = 0;
            BlockToRepack* block = blocks->Append(index);
            block->blockID = s.GetInt64Column(0, 0);
            block->chunkOffset = s.GetIntColumn(1, 0);
            block->size = s.GetIntColumn(2, 0);
            block->cleanupIndex = s.GetIntColumn(3, 0);
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::InsertRepackingInstruction(RepackingAction action, int64_t chunkID, int totalSize) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::InsertInstruction));
        s.Bind("@action", static_cast<int>(action));
        s.Bind("@chunkid", chunkID);
        s.Bind("@totalsize", totalSize);
        s.Step();
        // The last row ID belongs to the connection, not to this statement, so it is read under
        // the same lock as the insert; another thread's insert could otherwise replace it.
        return static_cast<int>(GetLastInsertedRowID());
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Notes one block's old and new place. The old offset and length recorded here are what
// GenerateSortMapForRemappingChunk later joins into runs.
void BackupDB::InsertRemapping(int64_t blockID, int blockLen, int64_t oldChunkID, int oldChunkOffset,
                               int64_t newChunkID, int newChunkOffset) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::InsertRemapping));
        s.Bind("@blockid", blockID);
        s.Bind("@blocklen", blockLen);
        s.Bind("@oldchunkid", oldChunkID);
        s.Bind("@oldchunkoffset", oldChunkOffset);
        s.Bind("@newchunkid", newChunkID);
        s.Bind("@newchunkoffset", newChunkOffset);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Same caller-held cursor as GetNextRepackChunk; action and chunkID are written together with the
// new ID, so on false none of the three has changed.
bool BackupDB::GetNextRepackingInstruction(int64_t& lastInstructionID, RepackingAction& action, int64_t& chunkID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::NextInstruction));
        s.Bind("@lastinstructionid", lastInstructionID);
        if (s.Step() != 1) return false;
        lastInstructionID = s.GetInt64Column(0, 0);
        action = static_cast<RepackingAction>(s.GetIntColumn(1, 0));
        chunkID = s.GetInt64Column(2, 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Works by chunk, not by instruction ID: the result applies to the instructions entered for that
// chunk.
void BackupDB::UpdateInstructionSuccess(int64_t chunkID, int success) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::UpdateInstructionSuccess));
        s.Bind("@success", success);
        s.Bind("@chunkid", chunkID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

CStr BackupDB::GenerateSortMapForRemappingChunk(int64_t oldChunkID) {
    KAutoMutex lock(this);
    try {
        CStr map;
        SqlStatement s(Statement(S::RemappingOfChunk));
        s.Bind("@oldchunkid", oldChunkID);
        int runStart = 0;
        int runLength = 0;
        // -1 means that no run has been started; if the query yields no rows, the map stays empty.
        int64_t runChunk = -1;
        while (s.Step() == 1) {
            const int offset = s.GetIntColumn(0, 0);
            const int length = s.GetIntColumn(1, 0);
            const int64_t newChunk = s.GetInt64Column(2, 0);
            // The sum is formed in 64 bits, since a start near the int limit plus a length could
            // overflow. A gap also ends a run: after a block covering 0 to 100, one at 120 starts
            // a new line.
            if (runChunk != -1 && newChunk == runChunk && static_cast<int64_t>(runStart) + runLength == offset) {
                runLength += length;
                continue;
            }
            if (runChunk != -1) map.AppendFormat("%d\t%d\t%ld\n", runStart, runLength, runChunk);
            runStart = offset;
            runLength = length;
            runChunk = newChunk;
        }
        // The loop writes a run only when the next one begins, so the last is still pending here.
        if (runChunk != -1) map.AppendFormat("%d\t%d\t%ld\n", runStart, runLength, runChunk);
        return map;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::InsertNewRemappingChunks() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::InsertNewRemappingChunks)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::RemoveFailedRemappingChunks() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::RemoveFailedRemapping)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateBlocksRemapping() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::UpdateBlocksRemapping)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateChunksDeleteFlag() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::UpdateChunksDeleteFlag)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::CountFlaggedChunks() {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::CountFlaggedChunks));
        return s.Step() == 1 ? s.GetInt64Column(0, 0) : 0;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

bool BackupDB::GetNextFlaggedChunk(int64_t& lastChunkID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::NextFlaggedChunk));
        s.Bind("@lastchunkid", lastChunkID);
        if (s.Step() != 1) return false;
        lastChunkID = s.GetInt64Column(0, 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteFlaggedChunks() {
    KAutoMutex lock(this);
    try {
        // The blocks go first: their rows carry just a chunkid, and the flag that selects them
        // sits in the chunks table. Once the flagged chunks were deleted, their blocks could no
        // longer be found.
        SqlStatement(Statement(S::DeleteFlaggedChunkBlocks)).Step();
        SqlStatement(Statement(S::DeleteFlaggedChunks)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// The first half of DeleteFlaggedChunks alone: the chunk rows and their flags stay, so
// GetNextFlaggedChunk can still list them.
void BackupDB::DeleteFlaggedChunkBlocks() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::DeleteFlaggedChunkBlocks)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// A collection is entered as a backup row with a state of its own, bsCleanupStarted, and the
// caller gets what InsertBackupRow returns.
int BackupDB::AddBackupGarbageCollectionEntry() {
    KAutoMutex lock(this);
    try {
        return InsertBackupRow(bsCleanupStarted, nullptr, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
