#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/shared/CaughtException.h"

namespace {

class BackupDBRunOpsTest : public BackupDBFixture {
protected:
    void AttachSearch() { db_.AttachBackupSearchDB(searchPath_.c_str()); }
    void CommitBlocks(int64_t chunkID, const std::vector<std::pair<int64_t, unsigned char>>& blocks) {
        auto chunk = MakeChunk(chunkID, blocks);
        db_.CommitChunk(chunk.get());
    }
};

TEST_F(BackupDBRunOpsTest, DirectoryIdCreatesTheRootAndAncestorsOnce) {
    EXPECT_EQ(db_.GetDirectoryID("/a/b", false), -1);
    EXPECT_EQ(CountRows("directories"), 0);
    const int64_t id = db_.GetDirectoryID("/a/b", true);
    EXPECT_EQ(Rows("SELECT directoryid, parentdirectoryid, quote(path) FROM directories ORDER BY directoryid;"),
              "0|NULL|''\n1|0|'/a'\n" + std::to_string(id) + "|1|'/a/b'\n");
    EXPECT_EQ(db_.GetDirectoryID("/a/b", true), id);
    EXPECT_EQ(db_.GetDirectoryID("/a/b", false), id);
    EXPECT_EQ(db_.GetDirectoryID("/a", false), 1);
    EXPECT_EQ(db_.GetDirectoryID("", false), 0);
    EXPECT_EQ(CountRows("directories"), 3);
    EXPECT_EQ(db_.GetDirectoryID("/a/c", false), -1);
    EXPECT_EQ(CountRows("directories"), 3);
}

TEST_F(BackupDBRunOpsTest, IdsStartAtOneAndAreNeverHandedOutTwice) {
    EXPECT_EQ(db_.GetNextBlockID(), 1);
    EXPECT_EQ(db_.GetNextBlockID(), 2);  // 1 was never committed
    EXPECT_EQ(db_.GetNextFileID(), 1);
    EXPECT_EQ(db_.GetNextChunkID(), 1);
    EXPECT_EQ(db_.GetNextChunkID(), 2);
    CommitBlocks(9, {{41, 1}});
    // The counters live on while the file stays; a reopen loads them from the file.
    EXPECT_EQ(db_.GetNextBlockID(), 3);
    Reopen();
    EXPECT_EQ(db_.GetNextBlockID(), 42);
    EXPECT_EQ(db_.GetNextChunkID(), 10);
    EXPECT_EQ(db_.GetNextFileID(), 1);
}

TEST_F(BackupDBRunOpsTest, ReplacedFileGivesIdsFromItsOwnRows) {
    CommitBlocks(1, {{1, 1}, {2, 2}});
    EXPECT_EQ(db_.GetNextBlockID(), 3);
    db_.Close();
    // A downloaded copy with more blocks takes the file's place.
    Sqlite3(path_, "INSERT INTO blocks VALUES (500, 5, 5, 2000000000, 1, 1, 0);");
    db_.Open(path_.c_str());
    EXPECT_EQ(db_.GetNextBlockID(), 501);
}

TEST_F(BackupDBRunOpsTest, LastBackupIdIsZeroWithoutRuns) {
    EXPECT_EQ(db_.GetLastBackupID(), 0);
    EXPECT_EQ(db_.StartNewBackup(1, 2800), 1);
    EXPECT_EQ(db_.StartNewBackup(1, 2800), 2);
    EXPECT_EQ(db_.GetLastBackupID(), 2);
    EXPECT_EQ(db_.GetLastBackupID(), 2);
}

TEST_F(BackupDBRunOpsTest, FindBlockByHash) {
    CommitBlocks(1, {{7, 10}});
    int index = 77;
    const auto unknown = SeededMd5(11);
    EXPECT_EQ(db_.FindBlockByHash(unknown.data(), index), -1);
    EXPECT_EQ(index, 77);
    const auto known = SeededMd5(10);
    EXPECT_EQ(db_.FindBlockByHash(known.data(), index), 7);
    EXPECT_EQ(index, 2000000000);
}

TEST_F(BackupDBRunOpsTest, CommittedChunkHoldsItsDigestSizeAndBlocks) {
    auto chunk = MakeChunk(3, {{1, 1}, {2, 2}});
    db_.CommitChunk(chunk.get());
    const std::string body(chunk->body.GetString(), chunk->body.GetLength());
    EXPECT_EQ(Rows("SELECT chunkid, md5, totalsize, garbagesize, deleteflag FROM chunks;"),
              "3|" + Md5Hex(body) + "|200|0|0\n");
    EXPECT_EQ(Rows("SELECT blockid, cleanupindex, size, chunkid, chunkoffset FROM blocks ORDER BY blockid;"),
              "1|2000000000|100|3|0\n2|2000000000|100|3|100\n");
}

TEST_F(BackupDBRunOpsTest, VersionWithoutMetadataOrInlineDataStoresNulls) {
    auto file = MakeVersion(0, "empty", 0, 1);
    db_.CommitFile(file.get());
    EXPECT_EQ(Rows("SELECT metadata IS NULL, blockdata IS NULL, lastbackupid, cleanupindex FROM files;"),
              "1|1|2000000000|2000000000\n");
}

TEST_F(BackupDBRunOpsTest, OnlyBlocksMarkedExistedAreMadeLiveAgain) {
    CommitBlocks(1, {{1, 1}, {2, 2}, {3, 3}});
    db_.Exec("UPDATE blocks SET cleanupindex = 2800;");
    auto file = MakeVersion(0, "three", 0, 1);
    file->AddBlock(1, false);
    file->AddBlock(2, true);
    file->AddBlock(3, false);
    db_.CommitFile(file.get());
    EXPECT_EQ(Rows("SELECT fileid, blockid, idx FROM fileblocks ORDER BY idx;"), "1|1|0\n1|2|1\n1|3|2\n");
    EXPECT_EQ(Rows("SELECT blockid, cleanupindex FROM blocks ORDER BY blockid;"), "1|2800\n2|2000000000\n3|2800\n");
}

TEST_F(BackupDBRunOpsTest, RetiredVersionTakesItsLastRunAndCleanupIndex) {
    auto file = MakeVersion(0, "f", 0, 1);
    db_.CommitFile(file.get());
    db_.UpdateFileLastBackupIDandCleanupIndex(file->fileId, 4, 2810);
    EXPECT_EQ(Rows("SELECT lastbackupid, cleanupindex FROM files;"), "4|2810\n");
}

TEST_F(BackupDBRunOpsTest, JobsAndRuns) {
    EXPECT_FALSE(db_.HasBackupHistory());
    EXPECT_FALSE(db_.HasFiles());
    EXPECT_EQ(db_.GetBackupJobIDFromGUID("job-a", 30), 1);
    EXPECT_EQ(db_.GetBackupJobIDFromGUID("job-a", 60), 1);  // keeps its retention
    EXPECT_EQ(db_.GetBackupJobIDFromGUID("job-b", -1), 2);
    EXPECT_EQ(Rows("SELECT * FROM backupjobs ORDER BY backupjobid;"), "1|job-a|30\n2|job-b|-1\n");
    int incomplete = -5;
    EXPECT_FALSE(db_.CheckIncompleteBackup(incomplete));
    EXPECT_EQ(incomplete, -5);
    const int run = db_.StartNewBackup(2, 1999999999);
    EXPECT_TRUE(db_.HasBackupHistory());
    EXPECT_EQ(Rows("SELECT backupid, startdate, state, cleanupindex, backupjobid FROM backups;"),
              std::to_string(run) + "|1700000000|0|1999999999|2\n");
    EXPECT_TRUE(db_.CheckIncompleteBackup(incomplete));
    EXPECT_EQ(incomplete, run);
    db_.UpdateBackupState(run, bsComplete);
    EXPECT_FALSE(db_.CheckIncompleteBackup(incomplete));
    for (const char* name : {"x", "y"}) {
        auto file = MakeVersion(0, name, 0, run);
        db_.CommitFile(file.get());
    }
    EXPECT_TRUE(db_.HasFiles());
    std::vector<int64_t> walked;
    for (int64_t last = -1; db_.GetNextBackupFile(last, run);) walked.push_back(last);
    EXPECT_EQ(walked, (std::vector<int64_t>{1, 2}));
    int64_t none = -1;
    EXPECT_FALSE(db_.GetNextBackupFile(none, run + 1));
}

// Live versions of job 1 in each directory, then the search over them.
TEST_F(BackupDBRunOpsTest, SubdirectoriesMatchByFoldedCaseAndLiteralWildcards) {
    const char* paths[] = {"/data/Foo", "/data/foo/x", "/data/FoO/y", "/data/Foobar", "/data/a_b/c", "/data/aXb/c"};
    for (const char* path : paths) {
        auto file = MakeVersion(db_.GetDirectoryID(path, true), "f", 0, 1);
        db_.CommitFile(file.get());
    }
    AttachSearch();
    db_.GenerateUnvisitedDirectories(1);
    db_.MarkDirectoryAndSubDirectoriesVisited("/data/Foo");
    db_.MarkDirectoryAndSubDirectoriesVisited("/data/a_b");
    EXPECT_EQ(Rows("SELECT path, visited FROM backupsearch.backupdirectories ORDER BY path;"),
              "/data/FoO/y|1\n/data/Foo|1\n/data/Foobar|0\n/data/aXb/c|0\n/data/a_b/c|1\n/data/foo/x|1\n");
    // What the scan never reached is reported removed.
    db_.InsertMissingFilesFromUnvisited(1);
    std::vector<std::string> removed;
    BackupSearchFile file;
    for (int64_t last = -1; db_.GetNextBackupSearchFile(last, bfsRemoved, file);)
        removed.push_back(std::string(file.path.GetString()) + "/" + file.fileName.GetString());
    EXPECT_EQ(removed, (std::vector<std::string>{"/data/Foobar/f", "/data/aXb/c/f"}));
}

TEST_F(BackupDBRunOpsTest, SearchWalkSelectsByStatusBits) {
    AttachSearch();
    db_.MarkDirectoryVisited(5, "/d");
    db_.MarkDirectoryVisited(5, "/d");  // a second mark inserts nothing
    db_.AddBackupSearchFile(-1, 5, "new", 1, 0, bfsNew);
    db_.AddBackupSearchFile(11, 5, "removed", 2, 0, bfsRemoved);
    db_.AddBackupSearchFile(12, 5, "updated", 3, 2, bfsUpdated);
    db_.AddBackupSearchFile(13, 6, "no directory row", 4, 0, bfsUpdated);
    std::vector<std::string> seen;
    BackupSearchFile file;
    for (int64_t last = -1; db_.GetNextBackupSearchFile(last, bfsRemoved | bfsUpdated, file);)
        seen.push_back(std::to_string(file.oldFileID) + " " + file.fileName.GetString() + " " +
                       std::to_string(file.size) + " " + std::to_string(file.type) + " " + std::to_string(file.status) +
                       " " + file.path.GetString());
    EXPECT_EQ(seen, (std::vector<std::string>{"11 removed 2 0 2 /d", "12 updated 3 2 4 /d"}));
    db_.DeleteDuplicateBackupSearchFile(5, "removed", 0);
    int64_t last = -1;
    ASSERT_TRUE(db_.GetNextBackupSearchFile(last, bfsRemoved | bfsUpdated, file));
    EXPECT_EQ(std::string(file.fileName.GetString()), "updated");
    db_.DeleteBackupSearchFile(last);
    EXPECT_EQ(Rows("SELECT filename FROM backupsearch.backupfiles ORDER BY backupfileid;"), "new\nno directory row\n");
    EXPECT_EQ(Rows("SELECT directoryid, path, visited FROM backupsearch.backupdirectories;"), "5|/d|1\n");
}

TEST_F(BackupDBRunOpsTest, ChunkCommitsFromUploadThreadsWhileTheWorkerCommitsFiles) {
    constexpr int kThreads = 4, kChunksEach = 40, kBlocksEach = 5, kFiles = 200;
    std::atomic<bool> failed{false};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < kThreads; ++t)
        uploaders.emplace_back([&, t] {
            try {
                for (int c = 0; c < kChunksEach; ++c) {
                    std::vector<std::pair<int64_t, unsigned char>> blocks;
                    for (int b = 0; b < kBlocksEach; ++b)
                        blocks.emplace_back(db_.GetNextBlockID(), static_cast<unsigned char>(t * 50 + b));
                    auto chunk = MakeChunk(db_.GetNextChunkID(), blocks);
                    db_.CommitChunk(chunk.get());
                }
            } catch (const KDException&) {
                failed = true;
            }
        });
    std::thread worker([&] {
        try {
            for (int f = 0; f < kFiles; ++f) {
                auto file = MakeVersion(0, "v", 0, 1);
                file->AddBlock(1, true);
                file->AddBlock(2, false);
                db_.CommitFile(file.get());
            }
        } catch (const KDException&) {
            failed = true;
        }
    });
    for (auto& thread : uploaders) thread.join();
    worker.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(CountRows("chunks"), kThreads * kChunksEach);
    EXPECT_EQ(CountRows("blocks"), kThreads * kChunksEach * kBlocksEach);
    EXPECT_EQ(Rows("SELECT count(DISTINCT blockid), min(blockid), max(blockid) FROM blocks;"), "800|1|800\n");
    EXPECT_EQ(CountRows("files"), kFiles);
    EXPECT_EQ(CountRows("fileblocks"), 2 * kFiles);
}

// A statement failing part-way through a commit, made to fail by a trigger.
TEST_F(BackupDBRunOpsTest, FailingCommitLeavesNoRowOfItsChunkOrVersion) {
    db_.Exec(
        "CREATE TEMP TRIGGER stopblock BEFORE INSERT ON blocks WHEN new.blockid = 2 "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    auto chunk = MakeChunk(1, {{1, 1}, {2, 2}, {3, 3}});
    const auto thrown = ThrownBy([&] { db_.CommitChunk(chunk.get()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_NE(thrown.message.find("injected"), std::string::npos) << thrown.message;
    EXPECT_EQ(CountRows("chunks"), 0);
    EXPECT_EQ(CountRows("blocks"), 0);

    db_.Exec(
        "CREATE TEMP TRIGGER stopindex BEFORE INSERT ON fileblocks WHEN new.idx = 1 "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    auto file = MakeVersion(0, "f", 0, 1);
    file->AddBlock(5, false);
    file->AddBlock(6, false);
    EXPECT_EQ(ThrownBy([&] { db_.CommitFile(file.get()); }).code, 84);
    EXPECT_EQ(CountRows("files"), 0);
    EXPECT_EQ(CountRows("fileblocks"), 0);

    // The connection is usable afterwards: no transaction was left open.
    db_.Exec("DROP TRIGGER stopblock; DROP TRIGGER stopindex;");
    db_.CommitChunk(chunk.get());
    db_.CommitFile(file.get());
    EXPECT_EQ(CountRows("blocks"), 3);
    EXPECT_EQ(CountRows("fileblocks"), 2);
}

TEST_F(BackupDBRunOpsTest, CommitsRefuseToRunInsideACallersTransaction) {
    auto chunk = MakeChunk(1, {{1, 1}});
    auto file = MakeVersion(0, "f", 0, 1);
    db_.BeginTransaction();
    for (const auto& thrown :
         {ThrownBy([&] { db_.CommitChunk(chunk.get()); }), ThrownBy([&] { db_.CommitFile(file.get()); })}) {
        EXPECT_EQ(thrown.code, 90);
        EXPECT_EQ(thrown.message, "!InTransaction()");
    }
    // A second BEGIN is refused, not swallowed.
    EXPECT_EQ(ThrownBy([&] { db_.BeginTransaction(); }).code, 84);
    db_.SetIntKeyValue("inside", 1);  // other operations join the caller's transaction
    {
        KAutoMutex lock(&db_);
        db_.RollbackTransaction();
    }
    EXPECT_EQ(db_.GetIntKeyValue("inside", -1), -1);
    db_.CommitChunk(chunk.get());
    db_.CommitFile(file.get());
    EXPECT_EQ(CountRows("chunks"), 1);
    EXPECT_EQ(CountRows("files"), 1);
}

// A batch's commits are savepoints: a failing one leaves no row and the
// batch goes on; a chunk's commit makes it durable with the versions before
// it; what no commit covered is gone when the connection ends, as in a crash.
TEST_F(BackupDBRunOpsTest, BatchKeepsEachCommitWholeAndAChunkCommitMakesItDurable) {
    db_.Exec(
        "CREATE TEMP TRIGGER stopindex BEFORE INSERT ON fileblocks WHEN new.blockid = 66 "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    db_.OpenCommitBatch();
    auto first = MakeVersion(0, "first", 0, 1);
    first->AddBlock(1, false);
    db_.CommitFile(first.get());
    auto failing = MakeVersion(0, "failing", 0, 1);
    failing->AddBlock(1, false);
    failing->AddBlock(66, false);
    EXPECT_EQ(ThrownBy([&] { db_.CommitFile(failing.get()); }).code, 84);
    auto chunk = MakeChunk(1, {{1, 1}});
    db_.CommitChunk(chunk.get());
    auto pending = MakeVersion(0, "pending", 0, 1);
    db_.CommitFile(pending.get());
    EXPECT_EQ(Rows("SELECT filename FROM files ORDER BY fileid;"), "first\npending\n");
    Reopen();
    EXPECT_EQ(Rows("SELECT filename FROM files ORDER BY fileid;"), "first\n");
    EXPECT_EQ(Rows("SELECT blockid FROM fileblocks;"), "1\n");
    EXPECT_EQ(CountRows("chunks"), 1);
}

TEST_F(BackupDBRunOpsTest, FlushAndCloseMakeTheBatchDurableAndLeaveNoTransaction) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close);
        db_.OpenCommitBatch();
        auto file = MakeVersion(0, close ? "closed" : "flushed", 0, 1);
        db_.CommitFile(file.get());
        if (close) {
            db_.CloseCommitBatch();
            db_.BeginTransaction();  // nothing left open
            db_.CommitTransaction();
        } else {
            db_.FlushCommitBatch();
        }
        Reopen();
    }
    EXPECT_EQ(Rows("SELECT filename FROM files ORDER BY fileid;"), "flushed\nclosed\n");
}

// SQLite giving the whole transaction up loses versions the run counted as
// done: every later commit of the batch and its end fail.
TEST_F(BackupDBRunOpsTest, BatchRolledBackBySqliteFailsEveryLaterCommitAndItsEnd) {
    db_.Exec(
        "CREATE TEMP TRIGGER dropall BEFORE INSERT ON fileblocks WHEN new.blockid = 66 "
        "BEGIN SELECT RAISE(ROLLBACK, 'injected'); END;");
    db_.OpenCommitBatch();
    auto done = MakeVersion(0, "done", 0, 1);
    db_.CommitFile(done.get());
    auto failing = MakeVersion(0, "failing", 0, 1);
    failing->AddBlock(66, false);
    EXPECT_EQ(ThrownBy([&] { db_.CommitFile(failing.get()); }).code, 84);
    auto later = MakeVersion(0, "later", 0, 1);
    auto chunk = MakeChunk(1, {{1, 1}});
    for (const auto& thrown :
         {ThrownBy([&] { db_.CommitFile(later.get()); }), ThrownBy([&] { db_.CommitChunk(chunk.get()); }),
          ThrownBy([&] { db_.FlushCommitBatch(); }), ThrownBy([&] { db_.CloseCommitBatch(); })}) {
        EXPECT_EQ(thrown.code, 84);
        EXPECT_EQ(thrown.message, "The backup database rolled back the commit batch");
    }
    EXPECT_EQ(CountRows("files"), 0);
    EXPECT_EQ(CountRows("chunks"), 0);
    // Closed, the commits work alone again.
    db_.CommitFile(later.get());
    db_.CommitChunk(chunk.get());
    EXPECT_EQ(CountRows("files"), 1);
    EXPECT_EQ(CountRows("chunks"), 1);
}

}  // namespace
