// Chunk validation: recording what missing chunks held, forcing the files
// that used them to be stored again, rebinding old versions to the blocks
// stored anew, and reporting what cannot be restored any more.

#include <source_location>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace S = BackupStatement;

namespace {

// Runs query under the database's lock; a failure passes on with the calling
// method's file and line added to its trace.
template <class Query>
auto Locked(BackupDB& db, Query&& query, std::source_location caller = std::source_location::current())
    -> decltype(query()) {
    // The lock is held until the query's result has been built, so a read and the writes that
    // follow it in one lambda are not split by another thread using this lock. It must be one that
    // its holder can take again, because GetAndFlagUnrestorableFiles calls
    // FlagUnrestorableValidationFiles from inside its own Locked call.
    KAutoMutex lock(&db);
    try {
        return query();
    } catch (const KDException& e) {
        // The caught object is const, so the trace entry goes on a copy and the copy is thrown.
        // Exceptions of other types leave without an added entry.
        KDException traced(e);
        // The default argument is evaluated where Locked is called, so the entry names the public
        // method's line and not this helper. A nested Locked call adds one entry per level, the
        // inner one first.
        traced.AddStackTrace(caller.file_name(), static_cast<int>(caller.line()), "");
        throw traced;
    }
}

}  // namespace

// Takes no lock itself; the callers run it inside Locked. A null name means the statement has no
// parameter to bind, and value is then ignored. The set returns the ids in ascending order with
// repeated rows folded into one.
BackupIdSet BackupDB::IdsOf(int id, const char* name, int64_t value) {
    BackupIdSet ids;
    SqlStatement s(Statement(id));
    if (name) s.Bind(name, value);
    while (s.Step() == 1) ids.insert(s.GetInt64Column(0, 0));
    return ids;
}

bool BackupDB::HasChunkValidation() {
    return Locked(*this, [&] {
        SqlStatement s(Statement(S::AnyValidation));
        // One step is enough for a yes or no: 1 means a row was found, and its columns are not
        // read.
        return s.Step() == 1;
    });
}

bool BackupDB::HasIncompleteChunkValidations() {
    return Locked(*this, [&] {
        SqlStatement s(Statement(S::AnyIncompleteValidation));
        return s.Step() == 1;
    });
}

int64_t BackupDB::AddChunkValidationEntry() {
    // The run is added with state 8, which keeps it apart from the backup and cleanup runs that
    // share the state column.
    return Locked(*this, [&] { return InsertBackupRow(bsValidationStarted, nullptr, 0); });
}

int64_t BackupDB::InsertChunkValidationJob(int64_t runID) {
    // The insert and the read of its row id share one lock. With separate locks, another thread's
    // insert could come between them and its id would be returned here.
    return Locked(*this, [&] {
        RunWithInt(S::InsertValidation, "@backupjobid", runID);
        return GetLastInsertedRowID();
    });
}

int BackupDB::UpdateChunkValidationJob(int64_t validationID, int64_t runID, int64_t processedTime) {
    return Locked(*this, [&] {
        SqlStatement s(Statement(S::UpdateValidation));
        s.Bind("@processedtime", processedTime);
        s.Bind("@processedjobid", runID);
        s.Bind("@validationid", validationID);
        s.Step();
        // The result is 1 whenever nothing was thrown, even if no row matched, so callers learn of
        // a failure through the exception alone. The other methods here that return a plain 1 work
        // the same way.
        return 1;
    });
}

BackupIdSet BackupDB::GetUnprocessedValidationIDs() {
    return Locked(*this, [&] { return IdsOf(S::UnprocessedValidations, nullptr, 0); });
}

BackupIdSet BackupDB::GetProcessedValidationsIDs() {
    return Locked(*this, [&] { return IdsOf(S::ProcessedValidations, nullptr, 0); });
}

// This and the next three deletes each take the lock separately. A caller that needs them to land
// together has to wrap the calls in RunInTransaction.
int BackupDB::DeleteProcessedValidationBlocks(int64_t validationID) {
    return Locked(*this, [&] {
        RunWithInt(S::DeleteValidationBlocks, "@validationid", validationID);
        return 1;
    });
}

int BackupDB::DeleteProcessedValidationChunks(int64_t validationID) {
    return Locked(*this, [&] {
        RunWithInt(S::DeleteValidationChunks, "@validationid", validationID);
        return 1;
    });
}

int BackupDB::DeleteProcessedValidationFiles(int64_t validationID) {
    return Locked(*this, [&] {
        RunWithInt(S::DeleteValidationFiles, "@validationid", validationID);
        return 1;
    });
}

int BackupDB::DeleteProcessedValidations(int64_t validationID) {
    return Locked(*this, [&] {
        RunWithInt(S::DeleteValidation, "@validationid", validationID);
        return 1;
    });
}

BackupIdSet BackupDB::GetCleanupChunkSet() {
    return Locked(*this, [&] { return IdsOf(S::CleanupChunkSet, nullptr, 0); });
}

BackupIdSet BackupDB::GetBlocksMissingChunks() {
    return Locked(*this, [&] { return IdsOf(S::ChunksMissingRows, nullptr, 0); });
}

void BackupDB::MarkValidatedCleanupChunks(const BackupIdSet& chunkIDs) {
    Locked(*this, [&] {
        for (const int64_t chunkID : chunkIDs) RunWithInt(S::MarkChunkValidated, "@chunkid", chunkID);
        // The logged figure is the size of the set passed in, not a count of rows changed.
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("BackupDB::MarkValidatedCleanupChunks - Updated %d",
                             static_cast<int64_t>(chunkIDs.size()));
    });
}

int BackupDB::InsertMissingBlocksFromChunks(const BackupIdSet& chunkIDs, int64_t validationID) {
    return Locked(*this, [&] {
        // One statement runs per chunk and no transaction is opened here, so a failure at the
        // third chunk leaves the work of the first two to the caller's transaction, if there is
        // one. An empty set does nothing and still gives 1.
        for (const int64_t chunkID : chunkIDs) {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrint("FOUND MISSING CHUNK: %d", chunkID);
            SqlStatement s(Statement(S::InsertValidationBlocks));
            s.Bind("@validationid", validationID);
            s.Bind("@chunkid", chunkID);
            s.Step();
        }
        return 1;
    });
}

// Runs under the lock of its callers. The statement must have both @validationid and the parameter
// given as name: ids {5, 9} with validation 3 run it twice, as (3, 5) and (3, 9).
void BackupDB::InsertValidationRows(int id, const char* name, const BackupIdSet& ids, int64_t validationID) {
    for (const int64_t value : ids) {
        SqlStatement s(Statement(id));
        s.Bind("@validationid", validationID);
        s.Bind(name, value);
        s.Step();
    }
}

int BackupDB::InsertValidationChunks(const BackupIdSet& chunkIDs, int64_t validationID) {
    return Locked(*this, [&] {
        InsertValidationRows(S::InsertValidationChunk, "@chunkid", chunkIDs, validationID);
        return 1;
    });
}

BackupIdSet BackupDB::GetMissingBlocksForValidation(int64_t validationID) {
    return Locked(*this, [&] { return IdsOf(S::MissingBlocksOfValidation, "@validationid", validationID); });
}

BackupIdSet BackupDB::GetFilesFromMissingBlocks(const BackupIdSet& blockIDs) {
    return Locked(*this, [&] {
        BackupIdSet files;
        // merge moves over only the ids not yet present, so a file using several of the blocks is
        // listed once: {10, 11} and {11, 12} give {10, 11, 12}.
        for (const int64_t blockID : blockIDs) files.merge(IdsOf(S::FilesOfBlock, "@blockid", blockID));
        return files;
    });
}

int BackupDB::InsertValidationFiles(const BackupIdSet& fileIDs, int64_t validationID) {
    return Locked(*this, [&] {
        InsertValidationRows(S::InsertValidationFile, "@fileid", fileIDs, validationID);
        return 1;
    });
}

int BackupDB::UpdateMissingBlockHashes(int64_t validationID) {
    return Locked(*this, [&] {
        RunWithInt(S::ZeroMissingBlockHashes, "@validationid", validationID);
        return 1;
    });
}

int BackupDB::UpdateValidationFileModifyDate(int64_t validationID) {
    return Locked(*this, [&] {
        SqlStatement names(Statement(S::ValidationFileNames));
        names.Bind("@validationid", validationID);
        while (names.Step() == 1) {
            SqlStatement lower(Statement(S::LowerNewestVersionDate));
            // Name and directory id are bound together, since the same file name can occur in
            // several directories.
            lower.Bind("@filename", names.GetStringColumn(0, ""));
            lower.Bind("@directoryid", names.GetInt64Column(1, 0));
            lower.Step();
        }
        return 1;
    });
}

int BackupDB::DeleteMissingChunkRows(int64_t validationID) {
    return Locked(*this, [&] {
        RunWithInt(S::DeleteMissingChunkRows, "@validationid", validationID);
        return 1;
    });
}

BlockPairSet BackupDB::GetMatchingBlocksForValidation(int64_t validationID) {
    return Locked(*this, [&] {
        // Column 0 is the new block and column 1 the old one. Both update methods below unpack the
        // pairs in this order, so swapping it would rebind blocks the wrong way round.
        BlockPairSet pairs;
        SqlStatement s(Statement(S::MatchingBlocks));
        s.Bind("@validationid", validationID);
        while (s.Step() == 1) pairs.emplace(s.GetInt64Column(0, 0), s.GetInt64Column(1, 0));
        return pairs;
    });
}

int BackupDB::UpdateFileBlocksForMatchedValidation(const BlockPairSet& pairs, int& changedRows) {
    return Locked(*this, [&] {
        // Reset before the loop so that the caller's earlier value does not count. If a later pair
        // throws, it holds the total reached so far.
        changedRows = 0;
        for (const auto& [newBlock, oldBlock] : pairs) {
            SqlStatement s(Statement(S::RebindFileBlocks));
            s.Bind("@newblockid", newBlock);
            s.Bind("@oldblockid", oldBlock);
            s.Step();
            // The row count belongs to the statement just run, so it is added up in each pass:
            // pairs changing 3, 0 and 2 rows give 5.
            changedRows += GetChangedRowcount();
        }
        return 1;
    });
}

int BackupDB::UpdateValidationBlocksWithNewID(const BlockPairSet& pairs, int64_t validationID, int& changedRows) {
    return Locked(*this, [&] {
        changedRows = 0;
        for (const auto& [newBlock, oldBlock] : pairs) {
            SqlStatement s(Statement(S::SetValidationNewBlock));
            s.Bind("@newblockid", newBlock);
            // The validation id is bound here as well, whereas the rebinding above is given the
            // two block ids alone.
            s.Bind("@validationid", validationID);
            s.Bind("@oldblockid", oldBlock);
            s.Step();
            changedRows += GetChangedRowcount();
        }
        return 1;
    });
}

void BackupDB::GetAndFlagUnrestorableFiles(int64_t validationID, DirectoryList* list) {
    Locked(*this, [&] {
        // Tested inside Locked, so that this failure passes through the same trace handling as a
        // database error.
        if (!list) KD_THROW_MSG(xAssertFailed, "list");
        BackupIdSet lost;
        {
            // The inner braces end the read statement before any flag is written. The ids are
            // gathered in lost meanwhile, so the updates do not run while the query is still
            // stepping through its rows.
            SqlStatement s(Statement(S::UnrestorableFiles));
            s.Bind("@separator", "/");
            s.Bind("@validationid", validationID);
            while (s.Step() == 1) {
                list->AddEntry(s.GetStringColumn(0, ""), false, 0, s.GetInt64Column(1, 0), 0, false);
                lost.insert(s.GetInt64Column(2, 0));
            }
        }
        FlagUnrestorableValidationFiles(lost, validationID);
    });
}

void BackupDB::FlagUnrestorableValidationFiles(const BackupIdSet& fileIDs, int64_t validationID) {
    Locked(*this, [&] {
        for (const int64_t fileID : fileIDs) {
            SqlStatement s(Statement(S::FlagUnrestorableFile));
            s.Bind("@validationid", validationID);
            s.Bind("@fileid", fileID);
            s.Step();
        }
    });
}

int64_t BackupDB::GetSavedFileCountForValidation(int64_t validationID) {
    return Locked(*this, [&] {
        SqlStatement s(Statement(S::SavedFileCount));
        s.Bind("@validationid", validationID);
        // No row at all counts as zero saved files.
        return s.Step() == 1 ? s.GetInt64Column(0, 0) : 0;
    });
}

void BackupDB::DeleteOrphanedValidationBlocks() {
    Locked(*this, [&] {
        SqlStatement(Statement(S::DeleteOrphanedValidationBlocks)).Step();
        // The row count is read straight after the delete, before another statement can replace
        // it, and only when it will be logged.
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("BackupDB::DeleteOrphanedValidationBlocks - deleted %d", GetChangedRowcount());
    });
}
