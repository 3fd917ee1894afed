/*
 * Takes validations of missing chunks through their life: recording what is lost, rebinding
 * versions to blocks that were stored again, reporting what cannot be restored, and deleting the
 * records. The tests put rows straight into the vault tables, run the BackupDB calls in the order
 * of a real run, and compare the tables after the steps. The shared state is in the database: the
 * validation id ties together the copied blocks, chunks and files that later calls work on. The
 * audit of file blocks, which also forces files to be backed up again, is covered at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "diskcore/DirectoryList.h"
#include "tests/blockbackup/BackupDBVaultRows.h"
#include "tests/support/shared/CaughtException.h"

namespace {

class BackupDBValidationTest : public BackupDBVaultRowsFixture {
protected:
    // Stage 1 of a validation of the given missing chunks, in the run's order.
    int64_t RecordMissingChunks(const BackupIdSet& chunks) {
        const int64_t run = db_.AddChunkValidationEntry();
        const int64_t validation = db_.InsertChunkValidationJob(run);
        db_.InsertMissingBlocksFromChunks(chunks, validation);
        db_.InsertValidationChunks(chunks, validation);
        const BackupIdSet files = db_.GetFilesFromMissingBlocks(db_.GetMissingBlocksForValidation(validation));
        db_.InsertValidationFiles(files, validation);
        db_.UpdateMissingBlockHashes(validation);
        db_.UpdateValidationFileModifyDate(validation);
        db_.DeleteMissingChunkRows(validation);
        return validation;
    }
    std::vector<std::string> Paths(const DirectoryList& list) {
        std::vector<std::string> paths;
        for (DirectoryEntry* e = list.GetFirst(); e; e = list.NextItem(e)) paths.emplace_back(e->path);
        return paths;
    }
};

TEST_F(BackupDBValidationTest, MissingChunkOfUnusedBlocksRecordsNothing) {
    Job(1, 30);
    Chunk(1, 100, 0);
    Block(1, 1, 0, 100, kLive);
    Block(2, 5, 0, 100, 0);  // chunk 5 has no row; its blocks are garbage
    Block(3, 5, 100, 100, 0);
    Block(4, 6, 0, 100, kLive);  // chunk 6 has no row and a used block
    Block(5, 7, 0, 100, kLive, -1);
    Sql("UPDATE blocks SET hash1 = 0, hash2 = 0 WHERE blockid = 5;");  // content already known lost
    Version(1, 1, kLive, kLive, 1, {1, 4, 5});
    // The result holds chunk ids, not block ids: block 4 leads to chunk 6. Chunk 5 is left out
    // because its blocks are unused, and chunk 7 because the halves of its block are already 0.
    EXPECT_EQ(db_.GetBlocksMissingChunks(), (BackupIdSet{6}));
    const int64_t validation = RecordMissingChunks({5});
    EXPECT_EQ(db_.GetMissingBlocksForValidation(validation), BackupIdSet());
    EXPECT_EQ(CountRows("validation_files"), 0);
    EXPECT_EQ(Rows("SELECT lastmodified FROM files;"), "1600000000\n");
    // The validation itself exists and waits to be processed, even though it recorded no blocks or
    // files.
    EXPECT_TRUE(db_.HasChunkValidation());
    EXPECT_TRUE(db_.HasIncompleteChunkValidations());
    EXPECT_EQ(db_.GetUnprocessedValidationIDs(), (BackupIdSet{validation}));
}

TEST_F(BackupDBValidationTest, BlocksStoredAgainRebindOldVersionsAndTheRestIsReported) {
    Job(1, 30);
    const int64_t d = db_.GetDirectoryID("/d", true);
    const int64_t e = db_.GetDirectoryID("/e", true);
    Chunk(1, 100, 0);
    Chunk(2, 200, 0);
    Block(10, 1, 0, 100, kLive);
    Block(20, 2, 0, 100, kLive, 777);
    Block(21, 2, 100, 100, kLive, 888);
    // Versions 100 and 101 share the lost block 20, and 102 needs the lost block 21. Version 103
    // uses only the intact block 10 but has the same name as 100 and 101.
    Version(100, 1, 1, 2800, 1, {10, 20}, d, "a.txt");
    Version(101, 2, kLive, kLive, 1, {20}, d, "a.txt");
    Version(102, 1, kLive, kLive, 1, {21}, d, "b.txt");
    Version(103, 1, kLive, kLive, 1, {10}, e, "a.txt");  // same name elsewhere
    const int64_t validation = RecordMissingChunks({2});
    EXPECT_EQ(Rows("SELECT blockid, hash1, hash2 FROM blocks ORDER BY blockid;"), "10|10|10\n20|0|0\n21|0|0\n");
    EXPECT_EQ(Rows("SELECT fileid, can_restore FROM validation_files ORDER BY fileid;"), "100|1\n101|1\n102|1\n");
    // The newest version of each recorded name, in every folder holding it, is found changed.
    EXPECT_EQ(Rows("SELECT fileid, lastmodified FROM files ORDER BY fileid;"),
              "100|1600000000\n101|1599999990\n102|1599999990\n103|1599999990\n");
    EXPECT_EQ(Rows("SELECT chunkid FROM chunks;"), "1\n");
    EXPECT_EQ(Rows("SELECT chunkid, totalsize FROM validation_chunks;"), "2|200\n");

    // The next backup stored a.txt again (same halves and size); b.txt is gone.
    Chunk(3, 100, 0, "NULL");
    Block(30, 3, 0, 100, kLive, 777);
    // Each pair is the new block followed by the lost one. Block 30 matches the copy of block 20
    // by its 777 halves; nothing was stored again with 888, so block 21 has no pair.
    const BlockPairSet pairs = db_.GetMatchingBlocksForValidation(validation);
    EXPECT_EQ(pairs, (BlockPairSet{{30, 20}}));
    int changed = -1;
    db_.UpdateFileBlocksForMatchedValidation(pairs, changed);
    // Counts the changed file block rows, one each in versions 100 and 101. The next call counts
    // validation rows instead, and only one names block 20.
    EXPECT_EQ(changed, 2);
    db_.UpdateValidationBlocksWithNewID(pairs, validation, changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Rows("SELECT fileid, blockid FROM fileblocks WHERE fileid IN (100, 101) ORDER BY fileid, idx;"),
              "100|10\n100|30\n101|30\n");
    DirectoryList lost;
    db_.GetAndFlagUnrestorableFiles(validation, &lost);
    EXPECT_EQ(Paths(lost), (std::vector<std::string>{"/d/b.txt"}));
    // Three versions were recorded and one was flagged as lost, which leaves two.
    EXPECT_EQ(db_.GetSavedFileCountForValidation(validation), 2);

    // After the rebinding no version uses block 20, so it can go. Block 21 stays, since version
    // 102 still names it.
    db_.FileBlockCleanupForOrphanedBlocks();
    db_.DeleteOrphanedValidationBlocks();
    EXPECT_EQ(Rows("SELECT blockid FROM blocks ORDER BY blockid;"), "10\n21\n30\n");
    // What is left is exactly the unrestorable version's lost block.
    EXPECT_EQ(CheckVaultInvariants(QueryOf(db_), {}),
              (std::vector<std::string>{"block 21 names chunk 2 without a chunks row"}));

    // Setting the processed time moves the validation from the incomplete to the processed ones.
    // Its records stay until they are deleted, with one call for each of the four tables.
    db_.UpdateChunkValidationJob(validation, 9, 1700000000);
    EXPECT_FALSE(db_.HasIncompleteChunkValidations());
    EXPECT_EQ(db_.GetProcessedValidationsIDs(), (BackupIdSet{validation}));
    db_.DeleteProcessedValidationBlocks(validation);
    db_.DeleteProcessedValidationChunks(validation);
    db_.DeleteProcessedValidationFiles(validation);
    db_.DeleteProcessedValidations(validation);
    EXPECT_EQ(CountRows("validation_blocks") + CountRows("validation_chunks") + CountRows("validation_files") +
                  CountRows("validations"),
              0);
    EXPECT_FALSE(db_.HasChunkValidation());
}

// One version loses a block to each of two validations, so it has a row in both. Flagging it for
// the first must not touch the row of the second, whose saved count stays 1.
TEST_F(BackupDBValidationTest, UnrestorableInOneValidationStaysRestorableInTheOther) {
    Job(1, 30);
    Chunk(1, 100, 0);
    Block(1, 2, 0, 100, kLive);
    Block(2, 3, 0, 100, kLive);
    Version(1, 1, kLive, kLive, 1, {1, 2});
    const int64_t first = RecordMissingChunks({2});
    const int64_t second = RecordMissingChunks({3});
    DirectoryList lost;
    db_.GetAndFlagUnrestorableFiles(first, &lost);
    EXPECT_EQ(Paths(lost), (std::vector<std::string>{"/f1"}));
    EXPECT_EQ(Rows("SELECT validationid, can_restore FROM validation_files ORDER BY validationid;"),
              std::to_string(first) + "|0\n" + std::to_string(second) + "|1\n");
    EXPECT_EQ(db_.GetSavedFileCountForValidation(second), 1);
}

// A chunk without an md5 belongs to the cleanup set. Marking writes 0 as its md5, so it leaves the
// set but keeps its row, and chunk 1 with its real md5 is not touched.
TEST_F(BackupDBValidationTest, ValidatedRepackedChunksLeaveTheCleanupSet) {
    Chunk(1, 100, 0);
    Chunk(2, 100, 0, "NULL");
    Chunk(3, 100, 0, "NULL");
    EXPECT_EQ(db_.GetCleanupChunkSet(), (BackupIdSet{2, 3}));
    db_.MarkValidatedCleanupChunks(db_.GetCleanupChunkSet());
    EXPECT_EQ(db_.GetCleanupChunkSet(), BackupIdSet());
    EXPECT_EQ(Rows("SELECT chunkid, md5 FROM chunks ORDER BY chunkid;"), "1|m\n2|0\n3|0\n");
}

TEST_F(BackupDBValidationTest, EmptyAndLargeSetsOfUnknownIdsChangeNothing) {
    Chunk(1, 100, 0);
    Block(1, 1, 0, 100, kLive);
    Version(1, 1, kLive, kLive, 1, {1});
    const std::string before = Rows("SELECT * FROM blocks;") + Rows("SELECT * FROM files;");
    const int64_t validation = db_.InsertChunkValidationJob(db_.AddChunkValidationEntry());
    BackupIdSet many;
    // Makes 100000 ids, from 1000 to 100999, far more than SQLite by default lets one statement
    // bind as parameters.
    for (int64_t id = 1000; id < 101000; ++id) many.insert(id);
    const BackupIdSet none;
    for (const BackupIdSet* set : std::vector<const BackupIdSet*>{&none, &many}) {
        SCOPED_TRACE(set->size());
        // The result is 1 although no row is added, so it tells success and not a count.
        EXPECT_EQ(db_.InsertMissingBlocksFromChunks(*set, validation), 1);
        EXPECT_EQ(db_.InsertValidationChunks(*set, validation), 1);
        EXPECT_EQ(db_.GetFilesFromMissingBlocks(*set), BackupIdSet());
        EXPECT_EQ(db_.InsertValidationFiles(*set, validation), 1);
        db_.FlagUnrestorableValidationFiles(*set, validation);
        db_.MarkValidatedCleanupChunks(*set);
    }
    EXPECT_EQ(Rows("SELECT * FROM blocks;") + Rows("SELECT * FROM files;"), before);
    EXPECT_EQ(CountRows("validation_blocks") + CountRows("validation_chunks") + CountRows("validation_files"), 0);
    // The one row in backups comes from AddChunkValidationEntry: a validation is listed as a run
    // that belongs to no job. quote makes a real NULL readable.
    EXPECT_EQ(Rows("SELECT state, quote(cleanupindex), backupjobid FROM backups;"), "8|NULL|0\n");
}

TEST_F(BackupDBValidationTest, AuditForcesKeptVersionsWithLostBlocksOnly) {
    Job(1, 30);
    Job(2, 30);
    Chunk(1, 100, 0);
    Block(1, 1, 0, 100, kLive);
    Version(1, 1, kLive, kLive, 1, {1, 99});  // live, block 99 lost
    Version(2, 1, 1, kForever, 1, {99});      // kept for ever
    Version(3, 1, 1, 2800, 1, {99, 98});      // expiring: left alone
    Version(4, 1, kLive, kLive, 1, {1});      // intact
    Version(5, 1, kLive, kLive, 2, {99});     // other job
    // The call also writes a key with 0 for each job that exists at this moment. Job 3 is added
    // later and gets none, so it needs no audit.
    EXPECT_TRUE(db_.ShouldRunFileBlockAudit("job-1"));
    EXPECT_EQ(Rows("SELECT key, intvalue FROM keyvalues WHERE key LIKE 'fileblockaudit-%' ORDER BY key;"),
              "fileblockaudit-job-1|0\nfileblockaudit-job-2|0\n");
    // Counts versions, not lost blocks: versions 1, 2 and 3 have four references to lost blocks
    // between them. Version 4 is intact and version 5 belongs to job 2. The next call changes only
    // two, because version 3 is expiring.
    EXPECT_EQ(db_.StartFileBlockAudit(1), 3);
    EXPECT_EQ(db_.UpdateFileModifyDateToForceFileBackup(1), 2);
    EXPECT_EQ(Rows("SELECT fileid, lastmodified FROM files ORDER BY fileid;"),
              "1|1599999990\n2|1599999990\n3|1600000000\n4|1600000000\n5|1600000000\n");
    db_.AttachBackupSearchDB(searchPath_.c_str());
    Sql("INSERT INTO backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) VALUES "
        "(1, 0, 'f1', 100, 0, 4), (2, 0, 'f2', 100, 0, 2);");
    // Both forced files are in the search table, but with different status values, and only one of
    // them counts as updated.
    EXPECT_EQ(db_.GetFileBlockAuditUpdatedFileCount(), 1);
    db_.FinishFileBlockAudit("job-1");
    EXPECT_FALSE(db_.ShouldRunFileBlockAudit("job-1"));
    EXPECT_TRUE(db_.ShouldRunFileBlockAudit("job-2"));
    Job(3, 30);
    EXPECT_FALSE(db_.ShouldRunFileBlockAudit("job-3"));  // audited once its key exists
    // Outside an audit its statements have no table.
    EXPECT_EQ(ThrownBy([&] { db_.UpdateFileModifyDateToForceFileBackup(1); }).code, xDatabaseFailure);
    EXPECT_EQ(ThrownBy([&] { db_.GetFileBlockAuditUpdatedFileCount(); }).code, xDatabaseFailure);
}

}  // namespace
