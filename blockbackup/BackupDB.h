#pragma once
// BackupDB: the vault database, one SQLite file per backup vault
// ("%s-backup.db") that records every backup run, file version, block, chunk
// and job of the vault; it is uploaded whole after each run, so its layout
// (schema version 16, BackupDBSchema.cpp) binds every copy ever uploaded, and
// files of versions 1 to 15 are upgraded in place when opened. A scratch
// database ("%s-search.db") is attached as "backupsearch" while a search,
// backup, cleanup or restore runs; it holds the search result, repacking
// plans and the restore log, so the uploaded file does not grow with them.
//
// Statements are registered under fixed numbers (BackupDBStatements.cpp):
// those on the main tables at every open, those naming "backupsearch" at
// every attach (compiled anew, as the earlier compilation names a detached
// schema). A search statement before the first attach fails with 84.
//
// Thread safety: the vault thread, the chunk upload threads (CommitChunk) and
// the statistics thread share one object. Every operation holds the
// database's recursive lock from its first to its last statement, so the
// statements of two threads never interleave inside an operation. A
// transaction belongs to the connection: one a caller opens covers whatever
// any thread does until it ends. CommitChunk and CommitFile open their own
// (or join an open commit batch) and fail with 90 when a caller's
// transaction is open on the connection.
// Lock order: the caller's own locks, then this one.
//
// Ids: the next block, file and chunk ids come from counters loaded from the
// largest stored id at the first use after each open, so a replaced file
// never hands out an id twice. Ids of rows deleted since (a rolled-back run,
// cleanup) can be handed out again after a reopen.
//
// Stored bytes: names are text; metadata and inline data are bound as text of
// an explicit length, so newlines, invalid UTF-8 and zero bytes come back
// byte for byte. Block MD5s, names and small files are stored in the clear.
//
// Failures: every SQLite failure is a KDException 84 (xDatabaseFailure) with
// a frame of the operation added; misuse is 90 (xAssertFailed). No operation
// retries or swallows a failure. A failed upgrade step closes the connection;
// the next open resumes from the version the file holds.

#include <cstdint>
#include <memory>

#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BackupInfo.h"
#include "diskcore/BaseDB.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArrayLAS.h"
#include "foundation/KelvorBasicArray.h"
#include "foundation/KelvorList.h"

class ActiveFile;
struct ActiveChunk;
class BackupDirectoryList;
struct BackupStats;
class DirectoryList;
class SqlStatement;

// Owning lists: destroying one deletes its elements.
class BackupInfoList : public KelvorList<BackupInfo, KNullMutex, 0> {
public:
    ~BackupInfoList() override { Clear(true); }
};
class BackupDirectoryRows : public KelvorList<BackupDirectory, KNullMutex, 0> {
public:
    ~BackupDirectoryRows() override { Clear(true); }
};
class ActiveFileList : public KelvorList<ActiveFile, KNullMutex, 0> {
public:
    ~ActiveFileList() override;
};
class FileReassemblyList : public KelvorList<FileReassemblyInfo, KNullMutex, 0> {
public:
    ~FileReassemblyList() override { Clear(true); }
};
using DirectoryIdArray = KelvorBasicArray<int64_t, KNullMutex>;
class BackupJobList : public KelvorList<BackupJob, KNullMutex, 0> {
public:
    ~BackupJobList() override { Clear(true); }
};
using BlockToRepackArray = KelvorArrayLAS<BlockToRepack, KNullMutex>;

class BackupDB : public BaseDB {
public:
    static constexpr int kSchemaVersion = 16;

    explicit BackupDB(std::shared_ptr<KDClock> clock = KDClock::System());
    ~BackupDB() override;

    // Forgets the id counters, then opens as BaseDB does.
    void Open(const char* path) override;

    // Runs the upgrade steps from fromVersion to 16; nothing for other values.
    void UpgradeSchema(int fromVersion);

    void AttachBackupSearchDB(const char* path);
    void DetachBackupSearchDB();

    // --- backup search (search database attached) ---
    void GenerateUnvisitedDirectories(int backupJobID);
    void MarkDirectoryVisited(int64_t directoryID, const char* path);
    // The path itself and, by case-folded match, everything below it.
    void MarkDirectoryAndSubDirectoriesVisited(const char* path);
    void InsertMissingFilesFromUnvisited(int backupJobID);
    void AddBackupSearchFile(int64_t oldFileID, int64_t directoryID, const char* fileName, int64_t size, int32_t type,
                             int32_t status);
    void DeleteDuplicateBackupSearchFile(int64_t directoryID, const char* fileName, int32_t type);
    // The next row after lastBackupFileID (start at -1) with a status bit in flags.
    bool GetNextBackupSearchFile(int64_t& lastBackupFileID, int32_t flags, BackupSearchFile& file);
    void DeleteBackupSearchFile(int64_t backupFileID);
    // The live versions of the directory, of any job (the list is cleared first).
    void GetBackupDirectoryList(BackupDirectoryList* list, int64_t directoryID);

    // --- directories and ids ---
    // -1 when missing and create is false; otherwise created with its ancestors.
    int64_t GetDirectoryID(const char* path, bool create);
    int64_t GetNextBlockID();
    int64_t GetNextFileID();
    int64_t GetNextChunkID();
    int GetLastBackupID();

    // --- blocks, chunks and versions ---
    // -1 (cleanupIndex untouched) when no block has this MD5.
    int64_t FindBlockByHash(const unsigned char* md5, int& cleanupIndex);
    void CommitChunk(ActiveChunk* chunk);
    void CommitFile(ActiveFile* file);

    // --- the commit batch of a file backup ---
    // While a batch is open, CommitFile and CommitChunk are savepoints of one
    // transaction the batch begins at the first of them, so each still lands
    // whole or not at all, and the other operations of the vault thread run
    // in it too. CommitChunk commits the batch with its rows, so a stored
    // chunk is recorded as soon as without a batch; FlushCommitBatch commits
    // it for the caller. When SQLite rolls the whole transaction back (a full
    // disk, an I/O failure), what it held is lost: the failing call and every
    // later commit or flush fail with 84 until the batch is closed.
    void OpenCommitBatch();
    void FlushCommitBatch();
    // Commits what the batch holds and ends it; 84 when it was lost or the
    // commit fails. Never leaves a transaction open.
    void CloseCommitBatch();
    void UpdateFileLastBackupIDandCleanupIndex(int64_t fileID, int lastBackupID, int cleanupIndex);

    // --- runs and jobs ---
    int GetBackupJobIDFromGUID(const char* backupJobGUID, int cleanupDays);
    int StartNewBackup(int backupJobID, int cleanupIndex);
    void UpdateBackupState(int backupID, BackupState state);
    bool CheckIncompleteBackup(int& backupID);
    bool HasBackupHistory();
    bool HasFiles();
    bool GetNextBackupFile(int64_t& lastFileID, int backupID);

    // --- browsing as of backup B (see BackupDBBrowse.cpp) ---
    // Complete runs, newest first.
    std::unique_ptr<BackupInfoList> GetBackupList();
    void GetBackupDirectories(int64_t parentDirectoryID, DirectoryList* list);
    std::unique_ptr<DirectoryIdArray> SubDirsForParentID(int64_t parentDirectoryID);
    void SubdirInfoForDirectoryID(int64_t parentDirectoryID, BackupDirectoryRows& list);
    void GetBackupDirectoryFiles(int64_t directoryID, int backupID, bool includeDirectoryLinks, DirectoryList* list);
    void GetBackupDirectorySize(int64_t directoryID, int backupID, int& fileCount, int64_t& totalSize);

    // --- restore reads ---
    // False (file untouched) when the version is not in backup B.
    bool GetFileInfoForPathAndFile(int backupID, const char* path, const char* fileName, ActiveFile& file);
    void FileInfoForDirectoryID(int backupID, int64_t directoryID, ActiveFileList& list);
    // Replaces the list's contents (deleting the former elements).
    void GetReassemblyInfoForFileID(int64_t fileID, FileReassemblyList& list);
    // One row of statements 61 and 72 into file.
    static void FillFileInfo(SqlStatement& statement, ActiveFile& file);

    // --- restore log (search database attached) ---
    void AddRestoreLogEntry(int restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int backupID,
                            int64_t directoryID, const char* fileName, const char* restorePath);
    // Where the same local file was restored at another place; "" when nowhere.
    CStr GetRestorePathFromLog(int restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int backupID,
                               int64_t directoryID, const char* fileName);

    // --- statistics, key values, check ---
    void GetBackupStats(BackupStats& stats);
    void SetIntKeyValue(const char* key, int64_t value);
    int64_t GetIntKeyValue(const char* key, int64_t defaultValue);
    bool QuickCheck(CStr& result);

    // --- jobs and retention (BackupDBRetention.cpp) ---
    std::unique_ptr<BackupJobList> GetBackupJobs();
    void DeleteBackupJob(int backupJobID);
    void UpdateBackupJob(int backupJobID, int cleanupDays);
    // Runs and non-live versions of the job expire cleanupDays after the start
    // of the run that followed them; a version whose following run is gone
    // keeps its index, or takes the fallback when it was kept for ever.
    // cleanupDays below 0 is 90 before any change.
    void UpdateCleanupIndexesForJobByDays(int backupJobID, int cleanupDays, int offset, int fallbackCleanupIndex);
    void UpdateCleanupIndexesForJobByIndex(int backupJobID, int cleanupIndex);
    void UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int backupJobID, int lastBackupID, int cleanupIndex);
    void UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int lastBackupID, int cleanupIndex);

    // --- rollback of a failed run ---
    void UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int backupID);
    void DeleteFilesForAbortedBackup(int backupID);

    // --- file-block clean-up pass: Start, one collecting call, Finish ---
    // A block's cleanup index becomes the largest of the versions using it.
    // A second collecting call in one pass that reaches a collected block
    // fails (84); the caller then rolls its transaction back.
    void StartFileBlockCleanup();
    void FileBlockCleanupForAbortedBackup(int backupID);
    void FileBlockCleanupForLastBackup(int backupID);
    void FileBlockCleanupForBackupJobID(int backupJobID);
    void FileBlockCleanupForMissingBackupJobs();
    // The blocks a validation found stored again (its newblockid column).
    void FileBlockCleanupForValidation(int64_t validationID);
    void FinishFileBlockCleanup();
    // Outside a pass: blocks no version references get index 0.
    void FileBlockCleanupForOrphanedBlocks();

    // --- expiry ---
    void DeleteExpiredFiles(int currentCleanupIndex);
    // Rows with a NULL cleanup index stay.
    void DeleteExpiredBackups(int currentCleanupIndex);
    // Empty leaves, level by level, at most 51 levels per call.
    void DeleteUnusedDirectories();
    void DeleteFile(int64_t fileID);

    // --- chunk garbage and repacking (BackupDBRepack.cpp; the plan needs the
    // search database attached) ---
    void UpdateChunksGarbageSize(int currentCleanupIndex);
    void CreateRemoveChunksList(int threshold);
    // Walks start at -1; wholly-garbage chunks are never offered.
    bool GetNextRepackChunk(int64_t& lastChunkID);
    void GetBlocksToRepackForChunk(int64_t chunkID, BlockToRepackArray* blocks, int currentCleanupIndex);
    int InsertRepackingInstruction(RepackingAction action, int64_t chunkID, int totalSize);
    void InsertRemapping(int64_t blockID, int blockLen, int64_t oldChunkID, int oldChunkOffset, int64_t newChunkID,
                         int newChunkOffset);
    bool GetNextRepackingInstruction(int64_t& lastInstructionID, RepackingAction& action, int64_t& chunkID);
    void UpdateInstructionSuccess(int64_t chunkID, int success);
    // "start\tlength\tnewchunk\n" per run of adjacent moves to one new chunk.
    CStr GenerateSortMapForRemappingChunk(int64_t oldChunkID);
    void InsertNewRemappingChunks();
    void RemoveFailedRemappingChunks();
    void UpdateBlocksRemapping();
    void UpdateChunksDeleteFlag();
    int64_t CountFlaggedChunks();
    bool GetNextFlaggedChunk(int64_t& lastChunkID);
    void DeleteFlaggedChunks();
    void DeleteFlaggedChunkBlocks();
    // The backups row of a cleanup run (state 4, job 0, NULL cleanup index).
    int AddBackupGarbageCollectionEntry();

    // --- chunk validation (BackupDBValidation.cpp) ---
    // Loops over a set run one statement per element in ascending order and
    // stop at the first failure; the caller's transaction rolls back.
    bool HasChunkValidation();
    bool HasIncompleteChunkValidations();
    // The backups row of a validation run (state 8, job 0, NULL cleanup index).
    int64_t AddChunkValidationEntry();
    int64_t InsertChunkValidationJob(int64_t runID);
    int UpdateChunkValidationJob(int64_t validationID, int64_t runID, int64_t processedTime);
    BackupIdSet GetUnprocessedValidationIDs();
    BackupIdSet GetProcessedValidationsIDs();
    int DeleteProcessedValidationBlocks(int64_t validationID);
    int DeleteProcessedValidationChunks(int64_t validationID);
    int DeleteProcessedValidationFiles(int64_t validationID);
    int DeleteProcessedValidations(int64_t validationID);
    // Stage 1: record what the missing chunks held.
    BackupIdSet GetCleanupChunkSet();
    BackupIdSet GetBlocksMissingChunks();
    void MarkValidatedCleanupChunks(const BackupIdSet& chunkIDs);
    int InsertMissingBlocksFromChunks(const BackupIdSet& chunkIDs, int64_t validationID);
    int InsertValidationChunks(const BackupIdSet& chunkIDs, int64_t validationID);
    BackupIdSet GetMissingBlocksForValidation(int64_t validationID);
    BackupIdSet GetFilesFromMissingBlocks(const BackupIdSet& blockIDs);
    int InsertValidationFiles(const BackupIdSet& fileIDs, int64_t validationID);
    int UpdateMissingBlockHashes(int64_t validationID);
    // The newest version of every name recorded (matched by name alone, in
    // any folder) gets its modification time lowered by 10 s.
    int UpdateValidationFileModifyDate(int64_t validationID);
    int DeleteMissingChunkRows(int64_t validationID);
    // Stage 2: rebind to blocks stored again, report what is lost.
    BlockPairSet GetMatchingBlocksForValidation(int64_t validationID);
    int UpdateFileBlocksForMatchedValidation(const BlockPairSet& pairs, int& changedRows);
    int UpdateValidationBlocksWithNewID(const BlockPairSet& pairs, int64_t validationID, int& changedRows);
    void GetAndFlagUnrestorableFiles(int64_t validationID, DirectoryList* list);
    void FlagUnrestorableValidationFiles(const BackupIdSet& fileIDs, int64_t validationID);
    int64_t GetSavedFileCountForValidation(int64_t validationID);
    void DeleteOrphanedValidationBlocks();

    // --- file-block audit (BackupDBAudit.cpp) ---
    // The first call on a vault schedules an audit of every known job.
    bool ShouldRunFileBlockAudit(const char* backupJobGUID);
    int StartFileBlockAudit(int backupJobID);
    // Only versions kept for ever or live; expiring ones are left alone.
    int UpdateFileModifyDateToForceFileBackup(int backupJobID);
    int GetFileBlockAuditUpdatedFileCount();
    void FinishFileBlockAudit(const char* backupJobGUID);

protected:
    void RegisterSQLStatements() override;
    void SetDatabasePragmas() override;
    void CreateDatabaseTables() override;

private:
    // The compiled statement; 84 when it does not exist (a search statement
    // before the first attach).
    sqlite3_stmt* Statement(int id) const;
    void RegisterSearchStatements();
    void RegisterFileBlockCleanupStatements();
    void RegisterFileBlockAuditStatement(int id);
    BackupIdSet IdsOf(int id, const char* name, int64_t value);
    // Steps a statement that returns no rows, with one named int binding.
    void RunWithInt(int id, const char* name, int64_t value);
    // One row of the validation's table per id, bound to name.
    void InsertValidationRows(int id, const char* name, const BackupIdSet& ids, int64_t validationID);
    bool InTransaction() const;
    // Runs body as one commit unit: its own transaction, or a savepoint of
    // the open batch. Callers hold the lock.
    template <class Body>
    void RunCommitUnit(Body&& body);
    // 84 when SQLite rolled the batch's transaction back (noted for good).
    void ThrowIfCommitBatchLost();
    // Begins the batch's transaction when none is open; 84 when it was lost,
    // 90 when the open one is a caller's.
    void EnterCommitBatch();
    // After a failed unit of the batch: back to its savepoint, or the batch lost.
    void UndoCommitUnit();
    // Commits the batch's transaction, if begun; a failure loses the batch.
    void CommitBatchTransaction();
    void InsertChunkRows(ActiveChunk* chunk, const CStr& md5);
    void InsertFileRows(ActiveFile* file);
    int64_t NextID(int64_t& counter, int maxStatement);
    // Inserts a backups row, binding every column (NULL cleanup index when
    // cleanupIndex is null). Returns the new backupid.
    int InsertBackupRow(BackupState state, const int* cleanupIndex, int backupJobID);

    std::shared_ptr<KDClock> clock_;  // start dates of runs
    int64_t nextBlockID_ = -1;        // last block id handed out; -1 until loaded
    int64_t nextFileID_ = -1;         // last file id handed out; -1 until loaded
    int64_t nextChunkID_ = -1;        // last chunk id handed out; -1 until loaded
    bool batchOpen_ = false;          // commits join the batch (under the lock)
    bool batchBegun_ = false;         // the open transaction is the batch's
    bool batchLost_ = false;          // SQLite rolled the batch's transaction back
};
