#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "tests/blockbackup/BackupDBVaultRows.h"
#include "tests/support/shared/CaughtException.h"

namespace {

constexpr int64_t kWeek = 604800;
constexpr int64_t kDay = 86400;

class BackupDBRetentionTest : public BackupDBVaultRowsFixture {};

int64_t IndexAfter(int64_t start, int days, int offset) { return (start + days * kDay + offset) / kWeek; }

TEST_F(BackupDBRetentionTest, ShorterRetentionReindexesFromTheFollowingRuns) {
    const int64_t s1 = 1690000000, s2 = s1 + 3 * kDay, s4 = s1 + 9 * kDay;
    const int offset = 12345, fallback = 2900;
    Job(1, 30);
    Job(2, 30);
    Run(1, s1, 2800, 1);
    Run(2, s2, 2801, 1);
    Run(4, s4, 2802, 2);  // another job's run still gives the index of the run before it
    Chunk(1, 1000, 0);
    Version(1, 1, 1, 2799, 1);      // followed by run 2
    Version(2, 1, 3, 2798, 1);      // run 4 follows run 3 (deleted)
    Version(3, 1, 5, 2797, 1);      // nothing follows: keeps its index
    Version(4, 1, 6, kForever, 1);  // nothing follows and kept for ever: fallback
    Version(5, 1, kLive, kLive, 1);
    Version(6, 1, 1, 2700, 2);  // other job
    db_.UpdateCleanupIndexesForJobByDays(1, 7, offset, fallback);
    EXPECT_EQ(Rows("SELECT backupid, cleanupindex FROM backups ORDER BY backupid;"),
              "1|" + std::to_string(IndexAfter(s1, 7, offset)) + "\n2|" + std::to_string(IndexAfter(s2, 7, offset)) +
                  "\n4|2802\n");
    EXPECT_EQ(Rows("SELECT fileid, cleanupindex FROM files ORDER BY fileid;"),
              "1|" + std::to_string(IndexAfter(s2, 7, offset)) + "\n2|" + std::to_string(IndexAfter(s4, 7, offset)) +
                  "\n3|2797\n4|2900\n5|2000000000\n6|2700\n");
    ExpectInvariants();
}

TEST_F(BackupDBRetentionTest, KeepForeverGoesThroughTheIndexAndNegativeDaysChangeNothing) {
    Job(1, -1);
    Run(1, 1690000000, 2800, 1);
    Version(1, 1, 1, 2799, 1);
    Version(2, 1, kLive, kLive, 1);
    const std::string before = Everything();
    for (const int days : {-1, -7}) {
        const auto thrown = ThrownBy([&] { db_.UpdateCleanupIndexesForJobByDays(1, days, 0, 2900); });
        EXPECT_EQ(thrown.code, xAssertFailed);
        EXPECT_NE(thrown.message.find("cleanupDays >= 0"), std::string::npos) << thrown.message;
        EXPECT_EQ(Everything(), before);
    }
    db_.UpdateCleanupIndexesForJobByIndex(1, kForever);
    EXPECT_EQ(Rows("SELECT cleanupindex FROM backups;"), "1999999999\n");
    EXPECT_EQ(Rows("SELECT fileid, cleanupindex FROM files ORDER BY fileid;"), "1|1999999999\n2|2000000000\n");
}

TEST_F(BackupDBRetentionTest, DeletedAndMissingJobsRetireTheirLiveVersions) {
    Job(1, 30);
    Job(2, 30);
    Version(1, 1, kLive, kLive, 1);
    Version(2, 1, 1, 2799, 1);
    Version(3, 1, kLive, kLive, 2);
    Version(4, 1, kLive, kLive, 3);  // job 3 has no row
    db_.UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(1, 9, 3000);
    EXPECT_EQ(Rows("SELECT fileid, lastbackupid, cleanupindex FROM files ORDER BY fileid;"),
              "1|9|3000\n2|1|2799\n3|2000000000|2000000000\n4|2000000000|2000000000\n");
    db_.UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(10, 3001);
    EXPECT_EQ(Rows("SELECT fileid, lastbackupid, cleanupindex FROM files ORDER BY fileid;"),
              "1|9|3000\n2|1|2799\n3|2000000000|2000000000\n4|10|3001\n");
    db_.UpdateBackupJob(2, 14);
    db_.DeleteBackupJob(1);
    auto jobs = db_.GetBackupJobs();
    ASSERT_EQ(jobs->Count(), 1);
    EXPECT_EQ(jobs->GetFirst()->backupJobID, 2);
    EXPECT_STREQ(jobs->GetFirst()->backupJobGUID.GetString(), "job-2");
    EXPECT_EQ(jobs->GetFirst()->cleanupDays, 14);
}

TEST_F(BackupDBRetentionTest, RollbackOfAFailedRunRestoresTheOthersMaximum) {
    Job(1, 30);
    Run(1, 1690000000, 2800, 1);
    Run(2, 1690100000, 2801, 1);
    Chunk(1, 400, 0);
    Block(1, 1, 0, 100, kLive);    // only the failed run uses it
    Block(2, 1, 100, 100, kLive);  // shared with a live version of run 1
    Block(3, 1, 200, 100, kLive);  // revived by the failed run; an old version keeps it until 2790
    Block(4, 1, 300, 100, 2790);   // untouched
    Version(1, 1, kLive, kLive, 1, {2});
    Version(2, 1, 1, 2790, 1, {3, 4});
    Version(3, 2, kLive, kLive, 1, {1, 2, 3});
    db_.UpdateBackupState(2, bsRolledBack);
    db_.StartFileBlockCleanup();
    db_.UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(2);
    db_.FileBlockCleanupForAbortedBackup(2);
    db_.DeleteFilesForAbortedBackup(2);
    db_.FinishFileBlockCleanup();
    EXPECT_EQ(Rows("SELECT fileid FROM files ORDER BY fileid;"), "1\n2\n");
    EXPECT_EQ(Rows("SELECT DISTINCT fileid FROM fileblocks ORDER BY fileid;"), "1\n2\n");
    EXPECT_EQ(BlockIndexes(), "1|0\n2|2000000000\n3|2790\n4|2790\n");
    ExpectInvariants();
}

TEST_F(BackupDBRetentionTest, PassOverAnExpiredJobKeepsBlocksOfLiveVersions) {
    Job(1, 30);
    Job(2, 30);
    Chunk(1, 200, 0);
    Block(1, 1, 0, 100, kLive);
    Block(2, 1, 100, 100, kLive);
    Version(1, 1, kLive, kLive, 1, {1});
    Version(2, 1, 1, 2700, 2, {1, 2});  // job 2's version just expired at 2700
    db_.StartFileBlockCleanup();
    db_.FileBlockCleanupForBackupJobID(2);
    EXPECT_EQ(Rows("SELECT blockid, cleanupindex FROM _tempblocks;"), "2|2700\n");
    db_.FinishFileBlockCleanup();
    EXPECT_EQ(BlockIndexes(), "1|2000000000\n2|2700\n");
    ExpectInvariants();

    // Every block already at its maximum: the pass collects and writes nothing.
    const std::string before = Everything();
    db_.StartFileBlockCleanup();
    db_.FileBlockCleanupForBackupJobID(2);
    EXPECT_EQ(Rows("SELECT count(*) FROM _tempblocks;"), "0\n");
    db_.FinishFileBlockCleanup();
    EXPECT_EQ(Everything(), before);
    EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_temp_master WHERE name = '_tempblocks';"), "0\n");
}

TEST_F(BackupDBRetentionTest, EverySetOfThePassCollectsItsVersionsBlocks) {
    struct Case {
        const char* name;
        std::function<void(BackupDB&)> collect;
        const char* collected;
    };
    const Case cases[] = {
        {"added by run 3", [](BackupDB& db) { db.FileBlockCleanupForAbortedBackup(3); }, "3|2600\n"},
        {"last in run 2", [](BackupDB& db) { db.FileBlockCleanupForLastBackup(2); }, "2|2500\n"},
        {"of job 1", [](BackupDB& db) { db.FileBlockCleanupForBackupJobID(1); }, "2|2500\n3|2600\n"},
        {"of jobs without a row", [](BackupDB& db) { db.FileBlockCleanupForMissingBackupJobs(); }, "4|2350\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql("DELETE FROM files; DELETE FROM fileblocks; DELETE FROM blocks; DELETE FROM chunks; DELETE FROM "
            "backupjobs;");
        Job(1, 30);
        Chunk(1, 400, 0);
        Block(1, 1, 0, 100, 2400);
        Block(2, 1, 100, 100, kLive);
        Block(3, 1, 200, 100, kLive);
        Block(4, 1, 300, 100, kLive);
        Version(1, 1, 1, 2400, 1, {1});
        Version(2, 1, 2, 2500, 1, {2});
        Version(3, 3, 3, 2600, 1, {3});
        Version(4, 1, 1, 2350, 9, {1, 4});  // job 9 has no row
        db_.StartFileBlockCleanup();
        c.collect(db_);
        EXPECT_EQ(Rows("SELECT blockid, cleanupindex FROM _tempblocks ORDER BY blockid;"), c.collected);
        db_.FinishFileBlockCleanup();
        ExpectInvariants();
    }
    // Outside a pass the collecting calls have no table.
    EXPECT_EQ(ThrownBy([&] { db_.FileBlockCleanupForBackupJobID(1); }).code, xDatabaseFailure);
}

TEST_F(BackupDBRetentionTest, SecondCollectionOfABlockFailsAndTheRollbackLeavesNoTrace) {
    Job(1, 30);
    Job(2, 30);
    Chunk(1, 200, 0);
    Block(1, 1, 0, 100, kLive);
    Block(2, 1, 100, 100, kLive);
    Version(1, 1, 1, 2700, 1, {1, 2});
    Version(2, 1, 1, 2600, 2, {2});
    const std::string before = Everything();
    KAutoMutex lock(&db_);
    db_.BeginTransaction();
    db_.StartFileBlockCleanup();
    db_.FileBlockCleanupForBackupJobID(2);
    const auto thrown = ThrownBy([&] { db_.FileBlockCleanupForBackupJobID(1); });
    EXPECT_EQ(thrown.code, xDatabaseFailure);
    EXPECT_NE(thrown.message.find("UNIQUE"), std::string::npos) << thrown.message;
    db_.RollbackTransaction();
    EXPECT_EQ(Everything(), before);
    EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_temp_master WHERE name = '_tempblocks';"), "0\n");
    ExpectInvariants();
    // The next pass starts afresh.
    db_.StartFileBlockCleanup();
    db_.FileBlockCleanupForBackupJobID(1);
    db_.FinishFileBlockCleanup();
    EXPECT_EQ(BlockIndexes(), "1|2700\n2|2700\n");
    ExpectInvariants();
}

TEST_F(BackupDBRetentionTest, ExpiryDeletesVersionsRunsAndOrphanedBlocksGoToZero) {
    Job(1, 30);
    Run(1, 1690000000, 2700, 1);
    Run(2, 1690100000, 2800, 1);
    const int cleanupRun = db_.AddBackupGarbageCollectionEntry();
    Chunk(1, 200, 0);
    Block(1, 1, 0, 100, 2700);
    Block(2, 1, 100, 100, kLive);
    Version(1, 1, 1, 2700, 1, {1});
    Version(2, 2, kLive, kLive, 1, {2});
    db_.DeleteExpiredFiles(2701);
    db_.DeleteExpiredBackups(2701);
    EXPECT_EQ(Rows("SELECT fileid FROM files;"), "2\n");
    EXPECT_EQ(Rows("SELECT fileid, blockid FROM fileblocks;"), "2|2\n");
    EXPECT_EQ(Rows("SELECT backupid, state, quote(cleanupindex), backupjobid FROM backups ORDER BY backupid;"),
              "2|1|2800|1\n" + std::to_string(cleanupRun) + "|4|NULL|0\n");
    db_.FileBlockCleanupForOrphanedBlocks();
    EXPECT_EQ(BlockIndexes(), "1|0\n2|2000000000\n");
    db_.DeleteFile(2);
    EXPECT_EQ(CountRows("files") + CountRows("fileblocks"), 0);
    ExpectInvariants();
}

TEST_F(BackupDBRetentionTest, UnusedDirectoriesGoLevelByLevelUpTo51Levels) {
    struct Case {
        int depth;
        int64_t left;
    };
    for (const Case c : {Case{5, 0}, Case{60, 10}, Case{51, 1}}) {
        SCOPED_TRACE(c.depth);
        Sql("DELETE FROM files; DELETE FROM directories;");
        std::string path;
        for (int i = 0; i < c.depth; ++i) path += "/d" + std::to_string(i);
        db_.GetDirectoryID(path.c_str(), true);
        ASSERT_EQ(CountRows("directories"), c.depth + 1);
        db_.DeleteUnusedDirectories();
        EXPECT_EQ(CountRows("directories"), c.left);
        ExpectInvariants();
    }
    // A folder holding a version stays with its ancestors.
    Sql("DELETE FROM directories;");
    const int64_t kept = db_.GetDirectoryID("/a/b", true);
    db_.GetDirectoryID("/a/c/d", true);
    Sql("INSERT INTO files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, addedinbackupid, "
        "lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) VALUES (1, " +
        std::to_string(kept) + ", 'x', 1, 0, 0, 0, 1, 1, 1, 1, 1, 1);");
    db_.DeleteUnusedDirectories();
    EXPECT_EQ(Rows("SELECT quote(path) FROM directories ORDER BY path;"), "''\n'/a'\n'/a/b'\n");
}

TEST_F(BackupDBRetentionTest, GarbageAndTheRemoveListFollowTheThreshold) {
    Chunk(1, 1000, 0);
    Chunk(2, 1000, 0);
    Chunk(3, 0, 0);
    Chunk(4, 1000, 0);
    Block(1, 1, 0, 250, 2700);
    Block(2, 1, 250, 750, kLive);
    Block(3, 2, 0, 249, 0);
    Block(4, 2, 249, 751, 2800);
    Block(5, 4, 0, 1000, 2);
    db_.UpdateChunksGarbageSize(2800);
    EXPECT_EQ(Rows("SELECT chunkid, garbagesize FROM chunks ORDER BY chunkid;"), "1|250\n2|249\n3|0\n4|1000\n");
    struct Case {
        int threshold;
        const char* taken;
    };
    const Case cases[] = {{25, "1\n4\n"}, {0, "1\n2\n4\n"}, {100, "4\n"}, {101, ""}};
    AttachSearch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        Sql("DELETE FROM backupsearch.removechunks;");
        db_.CreateRemoveChunksList(c.threshold);
        EXPECT_EQ(Rows("SELECT chunkid FROM backupsearch.removechunks ORDER BY chunkid;"), c.taken);
    }
    // Chunk 4 is wholly garbage: it is deleted, never repacked.
    std::vector<int64_t> walked;
    for (int64_t id = -1; db_.GetNextRepackChunk(id);) walked.push_back(id);
    EXPECT_EQ(walked, std::vector<int64_t>());
    Sql("DELETE FROM backupsearch.removechunks;");
    db_.CreateRemoveChunksList(0);
    for (int64_t id = -1; db_.GetNextRepackChunk(id);) walked.push_back(id);
    EXPECT_EQ(walked, (std::vector<int64_t>{1, 2}));

    BlockToRepackArray blocks(4, 100);
    db_.GetBlocksToRepackForChunk(1, &blocks, 2800);
    ASSERT_EQ(blocks.Count(), 1);
    EXPECT_EQ(blocks.GetAt(0)->blockID, 2);
    EXPECT_EQ(blocks.GetAt(0)->chunkOffset, 250);
    EXPECT_EQ(blocks.GetAt(0)->size, 750);
    EXPECT_EQ(blocks.GetAt(0)->cleanupIndex, kLive);
    db_.GetBlocksToRepackForChunk(4, &blocks, 2800);
    EXPECT_EQ(blocks.Count(), 0);
    db_.GetBlocksToRepackForChunk(2, &blocks, 0);
    ASSERT_EQ(blocks.Count(), 2);
    EXPECT_EQ(blocks.GetAt(0)->chunkOffset, 0);
    EXPECT_EQ(blocks.GetAt(1)->chunkOffset, 249);
}

TEST_F(BackupDBRetentionTest, SortMapMergesAdjacentMovesToOneChunk) {
    AttachSearch();
    EXPECT_STREQ(db_.GenerateSortMapForRemappingChunk(3).GetString(), "");
    db_.InsertRemapping(11, 50, 3, 100, 7, 100);  // inserted out of order
    db_.InsertRemapping(10, 100, 3, 0, 7, 0);
    EXPECT_STREQ(db_.GenerateSortMapForRemappingChunk(3).GetString(), "0\t150\t7\n");
    db_.InsertRemapping(12, 30, 3, 200, 7, 150);
    EXPECT_STREQ(db_.GenerateSortMapForRemappingChunk(3).GetString(), "0\t150\t7\n200\t30\t7\n");
    db_.InsertRemapping(13, 20, 3, 230, 8, 0);
    EXPECT_STREQ(db_.GenerateSortMapForRemappingChunk(3).GetString(), "0\t150\t7\n200\t30\t7\n230\t20\t8\n");
}

TEST_F(BackupDBRetentionTest, InstructionWalkSeesRowsByPosition) {
    AttachSearch();
    EXPECT_EQ(db_.InsertRepackingInstruction(raCreateChunk, 20, 0), 1);
    EXPECT_EQ(db_.InsertRepackingInstruction(raRepackChunk, 5, 0), 2);
    std::vector<std::pair<int, int64_t>> walked;
    int64_t id = -1, chunk = 0;
    RepackingAction action = raCreateChunk;
    while (db_.GetNextRepackingInstruction(id, action, chunk)) {
        walked.emplace_back(action, chunk);
        if (id == 1) db_.InsertRepackingInstruction(raUploadChunk, 20, 900);  // added behind the walk: seen
    }
    EXPECT_EQ(walked, (std::vector<std::pair<int, int64_t>>{{0, 20}, {1, 5}, {2, 20}}));
}

TEST_F(BackupDBRetentionTest, DeleteFlagTakesGarbageRepackedAndUnusedNewChunksOnly) {
    Job(1, 30);
    AttachSearch();
    Chunk(10, 100, 100);  // wholly garbage, chosen without instruction
    Chunk(11, 200, 100);  // repacked into 20
    Chunk(12, 200, 100);  // its repack failed
    Chunk(13, 100, 0);    // untouched
    Block(1, 10, 0, 100, 0);
    Block(2, 11, 0, 100, 0);
    Block(3, 11, 100, 100, kLive);
    Block(4, 12, 0, 100, 0);
    Block(5, 12, 100, 100, kLive);
    Block(6, 13, 0, 100, kLive);
    Version(1, 1, kLive, kLive, 1, {3, 5, 6});
    Sql("INSERT INTO backupsearch.removechunks VALUES (10, 100, 100), (11, 100, 200), (12, 100, 200);");
    db_.InsertRepackingInstruction(raCreateChunk, 20, 0);
    db_.InsertRepackingInstruction(raRepackChunk, 11, 0);
    db_.InsertRemapping(3, 100, 11, 100, 20, 0);
    db_.InsertRepackingInstruction(raRepackChunk, 12, 0);
    db_.InsertRemapping(5, 100, 12, 100, 20, 100);
    db_.InsertRepackingInstruction(raUploadChunk, 20, 100);
    db_.InsertRepackingInstruction(raCreateChunk, 21, 0);
    db_.InsertRepackingInstruction(raUploadChunk, 21, 0);  // a new chunk that ended up unused
    db_.UpdateInstructionSuccess(20, 1);
    db_.UpdateInstructionSuccess(11, 1);
    db_.UpdateInstructionSuccess(21, 1);
    db_.InsertNewRemappingChunks();
    EXPECT_EQ(Rows("SELECT chunkid, quote(md5), totalsize, garbagesize, deleteflag FROM chunks WHERE chunkid >= 20 "
                   "ORDER BY chunkid;"),
              "20|NULL|100|0|0\n21|NULL|0|0|0\n");
    db_.RemoveFailedRemappingChunks();
    EXPECT_EQ(Rows("SELECT blockid, oldchunkid FROM backupsearch.remapping;"), "3|11\n");
    db_.UpdateBlocksRemapping();
    EXPECT_EQ(Rows("SELECT blockid, chunkid, chunkoffset FROM blocks WHERE blockid IN (3, 5) ORDER BY blockid;"),
              "3|20|0\n5|12|100\n");
    db_.UpdateChunksDeleteFlag();
    EXPECT_EQ(Rows("SELECT chunkid FROM chunks WHERE deleteflag = 1 ORDER BY chunkid;"), "10\n11\n21\n");
    EXPECT_EQ(db_.CountFlaggedChunks(), 3);
    std::vector<int64_t> walked;
    for (int64_t id = -1; db_.GetNextFlaggedChunk(id);) walked.push_back(id);
    EXPECT_EQ(walked, (std::vector<int64_t>{10, 11, 21}));
    ExpectInvariants();
    db_.DeleteFlaggedChunkBlocks();
    EXPECT_EQ(Rows("SELECT blockid FROM blocks ORDER BY blockid;"), "3\n4\n5\n6\n");
    db_.DeleteFlaggedChunks();
    EXPECT_EQ(Rows("SELECT chunkid FROM chunks ORDER BY chunkid;"), "12\n13\n20\n");
    ExpectInvariants(1, true);
}

TEST_F(BackupDBRetentionTest, ReservedCurrentIndexesExpireNothingOrEverythingNotLive) {
    struct Case {
        int current;
        const char* garbage;
        const char* versionsLeft;
    };
    const Case cases[] = {{0, "1|0\n", "1\n2\n3\n"}, {kLive, "1|200\n", "3\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        Sql("DELETE FROM files; DELETE FROM fileblocks; DELETE FROM blocks; DELETE FROM chunks;");
        Chunk(1, 300, 0);
        Block(1, 1, 0, 100, 0);
        Block(2, 1, 100, 100, kForever);
        Block(3, 1, 200, 100, kLive);
        Version(1, 1, 1, 0, 1, {1});
        Version(2, 1, 1, kForever, 1, {2});
        Version(3, 1, kLive, kLive, 1, {3});
        db_.UpdateChunksGarbageSize(c.current);
        EXPECT_EQ(Rows("SELECT chunkid, garbagesize FROM chunks;"), c.garbage);
        db_.DeleteExpiredFiles(c.current);
        EXPECT_EQ(Rows("SELECT fileid FROM files ORDER BY fileid;"), c.versionsLeft);
        ExpectInvariants(c.current);
    }
}

}  // namespace
