/*
 * Breaks a vault database in one way at a time and compares the checker's report with the expected
 * lines or their number. The first fixture starts from rows that pass, so a reported line can only
 * come from what a test changed, and its tests check the database alone. The store test fills a
 * database of its own and also hands over the lengths of the chunk objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "network/BackupUtil.h"
#include "tests/blockbackup/BackupDBVaultRows.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

// A sound vault: a live and an expiring version, each with a block of chunk 1.
class VaultInvariantsTest : public BackupDBVaultRowsFixture {
protected:
    // The blocks fill bytes 0 to 100 and 100 to 200 of the 200-byte chunk. Each has exactly the
    // cleanup index of the version using it, the lowest the rule allows, so lowering block 2 to
    // 2799 is already a breach.
    VaultInvariantsTest() {
        Job(1, 30);
        db_.GetDirectoryID("/a", true);
        Chunk(1, 200, 0);
        Block(1, 1, 0, 100, kLive);
        Block(2, 1, 100, 100, 2800);
        Version(1, 1, kLive, kLive, 1, {1});
        Version(2, 1, 1, 2800, 1, {2});
    }
    std::vector<std::string> Check(int64_t current = 1, bool flaggedDeleted = false) {
        VaultInvariantOptions options;
        options.currentCleanupIndex = current;
        options.flaggedChunksDeleted = flaggedDeleted;
        return CheckVaultInvariants(QueryOf(db_), options);
    }
};

TEST_F(VaultInvariantsTest, SoundVaultPasses) { EXPECT_EQ(Check(), std::vector<std::string>()); }

TEST_F(VaultInvariantsTest, EachBrokenRuleIsReported) {
    struct Case {
        const char* breakage;
        int64_t current;
        bool flaggedDeleted;
        std::vector<std::string> found;
    };
    // The cases that flag chunk 1 differ in what still binds its blocks. At 2801 only live version
    // 1 does, so block 1 alone is reported; without version 1 nothing does; with flaggedDeleted
    // set both blocks are breaches, though no version is left.
    const std::vector<Case> cases = {
        {"INSERT INTO fileblocks VALUES (1, 99, 1);",
         1,
         false,
         {"fileblocks of version 1 name block 99 without a blocks row"}},
        {"UPDATE blocks SET cleanupindex = 2799 WHERE blockid = 2;",
         1,
         false,
         {"block 2 has cleanup index 2799 below 2800 of version 2"}},
        {"UPDATE blocks SET cleanupindex = 2800 WHERE blockid = 1;",
         1,
         false,
         {"block 1 has cleanup index 2800 below 2000000000 of version 1"}},
        // Version 2 has expired at 2801: its block may be garbage already.
        {"UPDATE blocks SET cleanupindex = 0 WHERE blockid = 2;", 2801, false, {}},
        {"INSERT INTO blocks VALUES (3, 3, 3, 0, 100, 9, 0);",
         1,
         false,
         {"block 3 names chunk 9 without a chunks row"}},
        {"UPDATE chunks SET deleteflag = 1;", 2801, false, {"flagged chunk 1 still holds block 1"}},
        {"UPDATE chunks SET deleteflag = 1; DELETE FROM fileblocks WHERE fileid = 1; DELETE FROM files WHERE fileid "
         "= 1;",
         2801,
         false,
         {}},
        {"UPDATE chunks SET deleteflag = 1; DELETE FROM fileblocks; DELETE FROM files;",
         1,
         true,
         {"flagged chunk 1 still holds block 1", "flagged chunk 1 still holds block 2"}},
        {"INSERT INTO directories VALUES (5, 77, '/x');", 1, false, {"directory 5 names parent 77 without a row"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breakage);
        KAutoMutex lock(&db_);
        // Rolling back gives the next case the sound vault again; the check after the loop would
        // show a change that stayed.
        db_.BeginTransaction();
        Sql(c.breakage);
        EXPECT_EQ(Check(c.current, c.flaggedDeleted), c.found);
        db_.RollbackTransaction();
    }
    EXPECT_EQ(Check(), std::vector<std::string>());
}

TEST_F(VaultInvariantsTest, ReportsAreLimitedPerRule) {
    // Blocks 1000 to 1029 have no rows: 30 breaches of one rule, cut to 20 lines.
    for (int i = 0; i < 30; ++i) Sql("INSERT INTO fileblocks VALUES (1, " + std::to_string(1000 + i) + ", 9);");
    EXPECT_EQ(Check().size(), 20u);
}

class VaultInvariantsStoreTest : public AdvDiskFixture {};

TEST_F(VaultInvariantsStoreTest, ChunkObjectsMustCoverTheirBlocks) {
    KDTestTempDir dir;
    BackupDB db;
    db.Open(dir.File("vault-backup.db").c_str());
    db.Exec(
        "INSERT INTO chunks VALUES (1, 'm', 200, 0, 0), (2, 'm', 100, 0, 0), (3, 'm', 100, 0, 0);"
        "INSERT INTO blocks VALUES (1, 1, 1, 2000000000, 100, 1, 100), (2, 2, 2, 2000000000, 100, 2, 0), "
        "(3, 3, 3, 2000000000, 100, 3, 0);");
    // Chunk 1 is covered exactly, as offset 100 plus size 100 is 200. Chunk 2 has 50 bytes of the
    // 100 needed, and the object of chunk 3 lies under vault "w", so the listing for "v" lacks it.
    store.PutObject(BackupUtil::GetBackupChunkObjectName("v", 1).GetString(), std::string(200, 'c'));
    store.PutObject(BackupUtil::GetBackupChunkObjectName("v", 2).GetString(), std::string(50, 'c'));
    store.PutObject(BackupUtil::GetBackupChunkObjectName("w", 3).GetString(), std::string(100, 'c'));
    const auto lengths = ChunkObjectLengths(Disk(), "v");
    VaultInvariantOptions options;
    // The options hold only a pointer: the map must outlive the check, and a new listing needs the
    // pointer set again.
    options.store = &lengths;
    EXPECT_EQ(CheckVaultInvariants(QueryOf(db), options),
              (std::vector<std::string>{"chunk 2 object of 50 bytes ends before its blocks end at 100",
                                        "chunk 3 has no object in the store"}));
    store.PutObject(BackupUtil::GetBackupChunkObjectName("v", 2).GetString(), std::string(100, 'c'));
    store.PutObject(BackupUtil::GetBackupChunkObjectName("v", 3).GetString(), std::string(100, 'c'));
    const auto complete = ChunkObjectLengths(Disk(), "v");
    options.store = &complete;
    EXPECT_EQ(CheckVaultInvariants(QueryOf(db), options), std::vector<std::string>());
    db.Close();
}

}  // namespace
