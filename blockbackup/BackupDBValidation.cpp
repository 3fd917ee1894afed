// Chunk validation: recording what missing chunks held, forcing the files
// that used them to be stored again, rebinding old versions to the blocks
// stored anew, and reporting what cannot be restored any more.

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace S = BackupStatement;

BackupIdSet BackupDB::IdsOf(int id, const char* name, int64_t value) {
    BackupIdSet ids;
    SqlStatement s(Statement(id));
    if (name) s.Bind(name, value);
    while (s.Step() == 1) ids.insert(s.GetInt64Column(0, 0));
    return ids;
}

bool BackupDB::HasChunkValidation() {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::AnyValidation));
        return s.Step() == 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

bool BackupDB::HasIncompleteChunkValidations() {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::AnyIncompleteValidation));
        return s.Step() == 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::AddChunkValidationEntry() {
    KAutoMutex lock(this);
    try {
        return InsertBackupRow(bsValidationStarted, nullptr, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::InsertChunkValidationJob(int64_t runID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::InsertValidation, "@backupjobid", runID);
        return GetLastInsertedRowID();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::UpdateChunkValidationJob(int64_t validationID, int64_t runID, int64_t processedTime) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::UpdateValidation));
        s.Bind("@processedtime", processedTime);
        s.Bind("@processedjobid", runID);
        s.Bind("@validationid", validationID);
        s.Step();
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BackupIdSet BackupDB::GetUnprocessedValidationIDs() {
    KAutoMutex lock(this);
    try {
        return IdsOf(S::UnprocessedValidations, nullptr, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BackupIdSet BackupDB::GetProcessedValidationsIDs() {
    KAutoMutex lock(this);
    try {
        return IdsOf(S::ProcessedValidations, nullptr, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::DeleteProcessedValidationBlocks(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteValidationBlocks, "@validationid", validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::DeleteProcessedValidationChunks(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteValidationChunks, "@validationid", validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::DeleteProcessedValidationFiles(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteValidationFiles, "@validationid", validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::DeleteProcessedValidations(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteValidation, "@validationid", validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BackupIdSet BackupDB::GetCleanupChunkSet() {
    KAutoMutex lock(this);
    try {
        return IdsOf(S::CleanupChunkSet, nullptr, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BackupIdSet BackupDB::GetBlocksMissingChunks() {
    KAutoMutex lock(this);
    try {
        return IdsOf(S::ChunksMissingRows, nullptr, 0);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::MarkValidatedCleanupChunks(const BackupIdSet& chunkIDs) {
    KAutoMutex lock(this);
    try {
        for (const int64_t chunkID : chunkIDs) RunWithInt(S::MarkChunkValidated, "@chunkid", chunkID);
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("BackupDB::MarkValidatedCleanupChunks - Updated %d",
                             static_cast<int64_t>(chunkIDs.size()));
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::InsertMissingBlocksFromChunks(const BackupIdSet& chunkIDs, int64_t validationID) {
    KAutoMutex lock(this);
    try {
        for (const int64_t chunkID : chunkIDs) {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrint("FOUND MISSING CHUNK: %d", chunkID);
            SqlStatement s(Statement(S::InsertValidationBlocks));
            s.Bind("@validationid", validationID);
            s.Bind("@chunkid", chunkID);
            s.Step();
        }
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::InsertValidationRows(int id, const char* name, const BackupIdSet& ids, int64_t validationID) {
    for (const int64_t value : ids) {
        SqlStatement s(Statement(id));
        s.Bind("@validationid", validationID);
        s.Bind(name, value);
        s.Step();
    }
}

int BackupDB::InsertValidationChunks(const BackupIdSet& chunkIDs, int64_t validationID) {
    KAutoMutex lock(this);
    try {
        InsertValidationRows(S::InsertValidationChunk, "@chunkid", chunkIDs, validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BackupIdSet BackupDB::GetMissingBlocksForValidation(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        return IdsOf(S::MissingBlocksOfValidation, "@validationid", validationID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BackupIdSet BackupDB::GetFilesFromMissingBlocks(const BackupIdSet& blockIDs) {
    KAutoMutex lock(this);
    try {
        BackupIdSet files;
        for (const int64_t blockID : blockIDs) files.merge(IdsOf(S::FilesOfBlock, "@blockid", blockID));
        return files;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::InsertValidationFiles(const BackupIdSet& fileIDs, int64_t validationID) {
    KAutoMutex lock(this);
    try {
        InsertValidationRows(S::InsertValidationFile, "@fileid", fileIDs, validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::UpdateMissingBlockHashes(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::ZeroMissingBlockHashes, "@validationid", validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::UpdateValidationFileModifyDate(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        SqlStatement names(Statement(S::ValidationFileNames));
        names.Bind("@validationid", validationID);
        while (names.Step() == 1) {
            SqlStatement lower(Statement(S::LowerNewestVersionDate));
            lower.Bind("@filename", names.GetStringColumn(0, ""));
            lower.Bind("@directoryid", names.GetInt64Column(1, 0));
            lower.Step();
        }
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::DeleteMissingChunkRows(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteMissingChunkRows, "@validationid", validationID);
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

BlockPairSet BackupDB::GetMatchingBlocksForValidation(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        BlockPairSet pairs;
        SqlStatement s(Statement(S::MatchingBlocks));
        s.Bind("@validationid", validationID);
        while (s.Step() == 1) pairs.emplace(s.GetInt64Column(0, 0), s.GetInt64Column(1, 0));
        return pairs;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::UpdateFileBlocksForMatchedValidation(const BlockPairSet& pairs, int& changedRows) {
    KAutoMutex lock(this);
    try {
        changedRows = 0;
        for (const auto& [newBlock, oldBlock] : pairs) {
            SqlStatement s(Statement(S::RebindFileBlocks));
            s.Bind("@newblockid", newBlock);
            s.Bind("@oldblockid", oldBlock);
            s.Step();
            changedRows += GetChangedRowcount();
        }
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::UpdateValidationBlocksWithNewID(const BlockPairSet& pairs, int64_t validationID, int& changedRows) {
    KAutoMutex lock(this);
    try {
        changedRows = 0;
        for (const auto& [newBlock, oldBlock] : pairs) {
            SqlStatement s(Statement(S::SetValidationNewBlock));
            s.Bind("@newblockid", newBlock);
            s.Bind("@validationid", validationID);
            s.Bind("@oldblockid", oldBlock);
            s.Step();
            changedRows += GetChangedRowcount();
        }
        return 1;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::GetAndFlagUnrestorableFiles(int64_t validationID, DirectoryList* list) {
    KAutoMutex lock(this);
    try {
        if (!list) KD_THROW_MSG(xAssertFailed, "list");
        BackupIdSet lost;
        {
            SqlStatement s(Statement(S::UnrestorableFiles));
            s.Bind("@separator", "/");
            s.Bind("@validationid", validationID);
            while (s.Step() == 1) {
                list->AddEntry(s.GetStringColumn(0, ""), false, 0, s.GetInt64Column(1, 0), 0, false);
                lost.insert(s.GetInt64Column(2, 0));
            }
        }
        FlagUnrestorableValidationFiles(lost, validationID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FlagUnrestorableValidationFiles(const BackupIdSet& fileIDs, int64_t validationID) {
    KAutoMutex lock(this);
    try {
        for (const int64_t fileID : fileIDs) {
            SqlStatement s(Statement(S::FlagUnrestorableFile));
            s.Bind("@validationid", validationID);
            s.Bind("@fileid", fileID);
            s.Step();
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t BackupDB::GetSavedFileCountForValidation(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::SavedFileCount));
        s.Bind("@validationid", validationID);
        return s.Step() == 1 ? s.GetInt64Column(0, 0) : 0;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteOrphanedValidationBlocks() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::DeleteOrphanedValidationBlocks)).Step();
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("BackupDB::DeleteOrphanedValidationBlocks - deleted %d", GetChangedRowcount());
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
