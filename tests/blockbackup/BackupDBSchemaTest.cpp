/*
 * Checks what opening and closing a BackupDB does to the file on disk: the schema a new file gets,
 * the upgrade of files from earlier versions, upgrades that fail midway, files that are refused,
 * and the attached search database. A typical test prepares a file with the sqlite3 command line,
 * lets BackupDB open and close it, then reads it back with the command line, so the result does
 * not rest on BackupDB's own reading. BackupDB runs in exclusive locking mode, so it has to be
 * closed before the command line gets at the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "blockbackup/BackupDB.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/shared/CaughtException.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as a file without content, so use
// Exists where the difference matters.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds the stored SQL text and also triggers and autoindexes, which SchemaOf leaves out. Any
// rewrite of a table or index therefore shows up as a difference, even where the column names stay
// the same.
std::string FullSchema(const std::string& path) {
    return Sqlite3(path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;");
}

// Query, UserVersion and FromScript start another process on path_, so a test calls them only
// while db_ is closed.
class BackupDBSchemaTest : public ::testing::Test {
protected:
    // A database file made by the sqlite3 command line from a checked-in script.
    std::string FromScript(const std::string& script) {
        Sqlite3(path_, ReadTestData(script));
        return path_;
    }
    std::string UserVersion() { return Sqlite3(path_, "PRAGMA user_version;"); }
    std::string Query(const std::string& sql) { return Sqlite3(path_, sql); }
    // Uses a second file and its own BackupDB, so neither path_ nor db_ is touched. The schema
    // comes back without declarations, the form in which an upgraded file can be compared with a
    // new one.
    std::string NewFileSchema() {
        const std::string fresh = dir_.File("fresh.db");
        BackupDB db;
        db.Open(fresh.c_str());
        db.Close();
        return SchemaOf(fresh, false);
    }

    // The order of these members matters: path_ is initialised from dir_, and db_ is declared last
    // so that it is destroyed before the temporary folder.
    KDTestTempDir dir_;
    std::string path_ = dir_.File("vault-backup.db");
    BackupDB db_;
};

// The expected text has to be in the form SchemaOf prints with declarations: sorted lines, with
// types and keys. A change of the schema needs a new version number here and a matching data file.
TEST_F(BackupDBSchemaTest, NewFileGetsVersion16AndExactlyTheListedSchema) {
    db_.Open(path_.c_str());
    db_.Close();
    EXPECT_EQ(UserVersion(), "16\n");
    EXPECT_EQ(SchemaOf(path_, true), ReadTestData("backupdb-schema-v16.txt"));
}

TEST_F(BackupDBSchemaTest, SecondOpenChangesNothing) {
    db_.Open(path_.c_str());
    db_.Close();
    // Taken between the two opens, after the first has created everything, so any statement of the
    // second open that alters the schema makes the texts differ.
    const std::string before = FullSchema(path_);
    db_.Open(path_.c_str());
    db_.Close();
    EXPECT_EQ(FullSchema(path_), before);
    EXPECT_EQ(UserVersion(), "16\n");
}

TEST_F(BackupDBSchemaTest, EveryEarlierVersionOpensAsVersion16) {
    const std::string expected = NewFileSchema();
    for (const char* script :
         {"backupdb-v1.sql", "backupdb-v5.sql", "backupdb-v11.sql", "backupdb-v14.sql", "backupdb-v15.sql"}) {
        // The rounds share one path, so the file of the round before is removed first; otherwise
        // the script would run against tables that already exist.
        SCOPED_TRACE(script);
        ::unlink(path_.c_str());
        FromScript(script);
        db_.Open(path_.c_str());
        db_.Close();
        EXPECT_EQ(UserVersion(), "16\n");
        EXPECT_EQ(SchemaOf(path_, false), expected);
        EXPECT_EQ(Query("PRAGMA integrity_check;"), "ok\n");
    }
}

// Follows the data of the version 5 script through the upgrade. Blocks used to name a run in
// lastbackupid and now carry a cleanup index: block 1 named run 1 and takes its 2700, while blocks
// 2 and 3 find no index and get 2000000000, the value for live. For file 3 the sum is 1600604800 +
// 2678400 = 1603283200, and divided by the 604800 seconds of a week it gives 2650, the fraction
// dropped.
TEST_F(BackupDBSchemaTest, Version5BlocksTakeTheirRunsCleanupIndexAndJobsKeep31Days) {
    FromScript("backupdb-v5.sql");
    db_.Open(path_.c_str());
    db_.Close();
    // Run 1 has 2700; run 2 has none and run 9 does not exist: both live.
    EXPECT_EQ(Query("SELECT blockid, cleanupindex FROM blocks ORDER BY blockid;"),
              "1|2700\n2|2000000000\n3|2000000000\n");
    EXPECT_EQ(Query("SELECT backupjobid, cleanupdays FROM backupjobs ORDER BY backupjobid;"), "1|31\n2|31\n");
    // Live; the next run's index; the next run's start + 31 days; no next run.
    EXPECT_EQ(Query("SELECT fileid, ifnull(cleanupindex, 'NULL') FROM files ORDER BY fileid;"),
              "1|2000000000\n2|2700\n3|" + std::to_string((1600604800 + 31 * 86400) / 604800) + "\n4|NULL\n");
    EXPECT_EQ(Query("SELECT key, intvalue FROM keyvalues;"), "gcoffset|1234\n");
}

// Only validation 2, which has no processed time, may survive, together with its block, chunk and
// file copies. The ifnull is needed because the command line prints NULL as nothing.
TEST_F(BackupDBSchemaTest, Version14And15DropProcessedValidationsAndKeepOpenOnes) {
    for (const char* script : {"backupdb-v14.sql", "backupdb-v15.sql"}) {
        SCOPED_TRACE(script);
        ::unlink(path_.c_str());
        FromScript(script);
        db_.Open(path_.c_str());
        db_.Close();
        EXPECT_EQ(Query("SELECT validationid, backupjobid, ifnull(processed_time, 'NULL') FROM validations;"),
                  "2|4|NULL\n");
        EXPECT_EQ(Query("SELECT blockid, validationid FROM validation_blocks;"), "1|2\n");
        EXPECT_EQ(Query("SELECT chunkid, validationid, md5 FROM validation_chunks;"),
                  "1|2|0123456789abcdef0123456789abcdef\n");
        // The hex call makes the zero bytes of the metadata visible; printed as text, the value
        // would end at the first of them.
        EXPECT_EQ(Query("SELECT fileid, validationid, filename, hex(metadata), devicefileid FROM validation_files;"),
                  "1|2|live|6D0000|70\n");
        // The copies are keyed by row and validation now.
        EXPECT_EQ(Query("INSERT INTO validation_blocks VALUES (1, NULL, 3, 11, 12, 0, 100, 1, 0);"
                        "SELECT count(*) FROM validation_blocks;"),
                  "2\n");
    }
}

// The file is an ordinary version 16 one whose number alone is changed, so a difference afterwards
// can only come from the second open. Both newer numbers and a negative one have to pass through
// without an upgrade step and without being reset to 16.
TEST_F(BackupDBSchemaTest, VersionsItDoesNotKnowOpenUnchanged) {
    for (const char* version : {"17", "-1", "99"}) {
        SCOPED_TRACE(version);
        ::unlink(path_.c_str());
        db_.Open(path_.c_str());
        db_.Close();
        Query(std::string("PRAGMA user_version = ") + version + ";");
        const std::string before = FullSchema(path_);
        db_.Open(path_.c_str());
        db_.Close();
        EXPECT_EQ(UserVersion(), std::string(version) + "\n");
        EXPECT_EQ(FullSchema(path_), before);
    }
}

// A trigger in the file makes one statement of a step fail.
struct InterruptedUpgrade {
    const char* script;
    const char* trigger;
    const char* versionAfterFailure;  // the version written before the failure
};

// The written version tells the next open where to go on. A failure in step 5 leaves 5, so the
// whole step runs again; a failure in step 14 leaves 15, so the next open starts with step 15. In
// both cases the message of the trigger has to reach the caller and the connection has to be
// closed.
TEST_F(BackupDBSchemaTest, FailedUpgradeStepClosesAndTheNextOpenResumesFromTheWrittenVersion) {
    const InterruptedUpgrade cases[] = {
        // Step 5 works inside its own transaction and writes its version last.
        {"backupdb-v5.sql",
         "CREATE TRIGGER stop BEFORE UPDATE ON backupjobs BEGIN SELECT RAISE(ABORT, 'injected'); END;", "5\n"},
        // Step 14 writes its version first.
        {"backupdb-v14.sql",
         "CREATE TRIGGER stop BEFORE DELETE ON validations BEGIN SELECT RAISE(ABORT, 'injected'); END;", "15\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ::unlink(path_.c_str());
        FromScript(c.script);
        Query(c.trigger);
        const auto thrown = ThrownBy([&] { db_.Open(path_.c_str()); });
        EXPECT_EQ(thrown.code, 84);
        EXPECT_NE(thrown.message.find("injected"), std::string::npos) << thrown.message;
        EXPECT_FALSE(db_.IsOpen());
        EXPECT_EQ(UserVersion(), c.versionAfterFailure);
        EXPECT_EQ(Query("PRAGMA integrity_check;"), "ok\n");
        // Without this the next open would run into the same injected failure, at least for step
        // 5, which is repeated.
        Query("DROP TRIGGER stop;");
        db_.Open(path_.c_str());
        db_.Close();
        EXPECT_EQ(UserVersion(), "16\n");
    }
    // The resumed run went on with step 15, which drops the processed validation.
    EXPECT_EQ(Query("SELECT count(*) FROM validations WHERE processed_time IS NOT NULL;"), "0\n");
}

// The failure comes at backupjobs, yet the blocks table must still have its old lastbackupid
// column and values. That proves the step is undone as a whole: a repeat needs lastbackupid to
// work out the cleanup index, such as 2700 for block 1 from run 1.
TEST_F(BackupDBSchemaTest, InterruptedStep5LeavesTheBlocksAsTheyWere) {
    FromScript("backupdb-v5.sql");
    Query("CREATE TRIGGER stop BEFORE UPDATE ON backupjobs BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    EXPECT_EQ(ThrownBy([&] { db_.Open(path_.c_str()); }).code, 84);
    EXPECT_EQ(Query("SELECT blockid, lastbackupid FROM blocks ORDER BY blockid;"), "1|1\n2|2\n3|9\n");
    Query("DROP TRIGGER stop;");
    db_.Open(path_.c_str());
    db_.Close();
    EXPECT_EQ(Query("SELECT blockid, cleanupindex FROM blocks ORDER BY blockid;"),
              "1|2700\n2|2000000000\n3|2000000000\n");
}

TEST_F(BackupDBSchemaTest, PragmasReadBackOnTheConnection) {
    db_.Open(path_.c_str());
    db_.AttachBackupSearchDB(dir_.File("vault-search.db").c_str());
    struct Expected {
        const char* pragma;
        const char* value;
    };
    // Unqualified, the script sets the locking and journal modes of every
    // attached file but the other settings of the main one only.
    const Expected expected[] = {{"main.page_size", "4096"},          {"main.cache_size", "4000"},
                                 {"main.synchronous", "1"},           {"main.locking_mode", "exclusive"},
                                 {"main.journal_mode", "wal"},        {"backupsearch.locking_mode", "exclusive"},
                                 {"backupsearch.journal_mode", "wal"}};
    KAutoMutex lock(&db_);
    for (const auto& e : expected) {
        int rows = 0, columns = 0;
        char** table = db_.GetTable((std::string("PRAGMA ") + e.pragma + ";").c_str(), rows, columns);
        ASSERT_EQ(rows, 1) << e.pragma;
        // The table starts with the column names, so with one column the name is at 0 and the
        // value of the only row at 1.
        EXPECT_STREQ(table[1], e.value) << e.pragma;
        BaseDB::FreeTable(table);
    }
}

// In WAL mode the writes go to the -wal file first, which is why it exists while the database is
// open. The close has to bring them into the main file and remove both side files. The one call
// for /a/b also adds rows for its parents, with lower ids than its own.
TEST_F(BackupDBSchemaTest, CloseLeavesOneSoundFileWithoutLog) {
    db_.Open(path_.c_str());
    db_.SetIntKeyValue("gcoffset", 42);
    db_.GetDirectoryID("/a/b", true);
    EXPECT_TRUE(Exists(path_ + "-wal"));
    db_.Close();
    EXPECT_FALSE(Exists(path_ + "-wal"));
    EXPECT_FALSE(Exists(path_ + "-shm"));
    EXPECT_EQ(Query("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(Query("SELECT path FROM directories ORDER BY directoryid;"), "\n/a\n/a/b\n");
}

// Every operation that names the search database, each bound and run once.
std::vector<std::pair<const char*, std::function<void(BackupDB&)>>> SearchOperations() {
    return {
        {"GenerateUnvisitedDirectories", [](BackupDB& db) { db.GenerateUnvisitedDirectories(1); }},
        {"MarkDirectoryVisited", [](BackupDB& db) { db.MarkDirectoryVisited(5, "/x"); }},
        {"MarkDirectoryAndSubDirectoriesVisited", [](BackupDB& db) { db.MarkDirectoryAndSubDirectoriesVisited("/x"); }},
        {"InsertMissingFilesFromUnvisited", [](BackupDB& db) { db.InsertMissingFilesFromUnvisited(1); }},
        {"AddBackupSearchFile", [](BackupDB& db) { db.AddBackupSearchFile(-1, 5, "f", 10, 0, bfsNew); }},
        {"DeleteDuplicateBackupSearchFile", [](BackupDB& db) { db.DeleteDuplicateBackupSearchFile(5, "f", 0); }},
        {"GetNextBackupSearchFile",
         [](BackupDB& db) {
             int64_t last = -1;
             BackupSearchFile file;
             db.GetNextBackupSearchFile(last, 7, file);
         }},
        {"DeleteBackupSearchFile", [](BackupDB& db) { db.DeleteBackupSearchFile(1); }},
        {"AddRestoreLogEntry", [](BackupDB& db) { db.AddRestoreLogEntry(1, 2, 3, 1, 5, "f", "/restore/f"); }},
        {"GetRestorePathFromLog", [](BackupDB& db) { db.GetRestorePathFromLog(1, 2, 3, 1, 5, "f"); }},
    };
}

// Statements on the search database must fail cleanly while it is detached and work again after a
// new attach, so nothing prepared for the first attach may be carried over. The two restorelog
// rows are one from each attached phase, which shows that detaching keeps the data. The repeated
// directory calls leave a single row.
TEST_F(BackupDBSchemaTest, SearchStatementsWorkOnlyWhileAttached) {
    const std::string search = dir_.File("vault-search.db");
    db_.Open(path_.c_str());
    auto expectAll = [&](int code, const char* phase) {
        for (const auto& [name, run] : SearchOperations())
            EXPECT_EQ(ThrownBy([&] { run(db_); }).code, code) << name << " " << phase;
    };
    expectAll(84, "before the first attach");
    db_.AttachBackupSearchDB(search.c_str());
    expectAll(0, "attached");
    db_.DetachBackupSearchDB();
    expectAll(84, "detached");
    db_.AttachBackupSearchDB(search.c_str());
    expectAll(0, "attached again");
    db_.DetachBackupSearchDB();
    db_.Close();
    EXPECT_EQ(Sqlite3(search, "SELECT count(*) FROM backupdirectories; SELECT count(*) FROM restorelog;"), "1\n2\n");
}

// A cleanup looks up one old chunk's sort map and one chunk's instructions
// per chunk: a scan of the table each time makes it quadratic in the vault.
TEST_F(BackupDBSchemaTest, CleanupLookupsByChunkSearchAnIndex) {
    const std::string search = dir_.File("vault-search.db");
    // Attaching creates the tables of the search file. They can stay empty, because without
    // gathered statistics the planner chooses by the schema and its indexes.
    db_.Open(path_.c_str());
    db_.AttachBackupSearchDB(search.c_str());
    db_.DetachBackupSearchDB();
    db_.Close();
    for (const char* sql :
         {"SELECT oldchunkoffset, blocklen, newchunkid FROM remapping WHERE oldchunkid = 7 ORDER BY oldchunkoffset;",
          "UPDATE instructions SET success = 1 WHERE chunkid = 7;"}) {
        // In a query plan SEARCH means a lookup by index or key, SCAN a walk over the whole table,
        // and TEMP B-TREE a separate sort. The last one is ruled out because the index should also
        // deliver the rows in ORDER BY order.
        const std::string plan = Sqlite3(search, std::string("EXPLAIN QUERY PLAN ") + sql);
        EXPECT_NE(plan.find("SEARCH"), std::string::npos) << sql << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    }
}

// The first eight bytes read as 0x8000000000000001, which as a signed number is -(2^63) + 1; the
// last eight are 0x7fffffffffffffff, or 2^63 - 1. These values near both ends of the range catch a
// swapped byte order or a lost sign, in SplitBlockHash as well as in the stored columns.
TEST_F(BackupDBSchemaTest, BlockHashHalvesAreBigEndianSigned) {
    unsigned char md5[16] = {0x80, 0, 0, 0, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const BlockHashHalves halves = SplitBlockHash(md5);
    EXPECT_EQ(halves.hash1, -9223372036854775807LL);
    EXPECT_EQ(halves.hash2, 9223372036854775807LL);
    db_.Open(path_.c_str());
    ActiveChunk chunk;
    chunk.chunkID = 1;
    chunk.body = "x";
    ActiveBlock block;
    std::copy(md5, md5 + 16, block.md5);
    block.blockID = 1;
    block.recordLength = 1;
    chunk.blocks.push_back(block);
    db_.CommitChunk(&chunk);
    int index = 0;
    EXPECT_EQ(db_.FindBlockByHash(md5, index), 1);
    EXPECT_EQ(index, 2000000000);
    db_.Close();
    EXPECT_EQ(Query("SELECT hash1, hash2 FROM blocks;"), "-9223372036854775807|9223372036854775807\n");
}

// Files that are not a usable database: refused with the open message, left as they were.
TEST_F(BackupDBSchemaTest, UnusableFilesAreRefusedAndLeftAlone) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"not a database", std::string(8192, 'x')}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        const auto thrown = ThrownBy([&] { db_.Open(path_.c_str()); });
        EXPECT_EQ(thrown.code, 84);
        EXPECT_FALSE(db_.IsOpen());
        // Compared inside EXPECT_TRUE, so a mismatch does not print the whole content.
        EXPECT_TRUE(Bytes(path_) == c.content);
        EXPECT_FALSE(Exists(path_ + "-wal"));
    }
    const std::string folder = dir_.File("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const auto thrown = ThrownBy([&] { db_.Open(folder.c_str()); });
    EXPECT_EQ(thrown.code, 84) << thrown.message;
    EXPECT_FALSE(db_.IsOpen());
}

// The lock has to belong to another process, hence the fork. The first pipe tells the parent that
// the child has the lock, the second tells the child to let go, so no step depends on timing. db_
// is closed before the fork because an SQLite connection must not be carried into a child process.
TEST_F(BackupDBSchemaTest, FileHeldByAnotherProcessIsRefused) {
    db_.Open(path_.c_str());
    db_.SetIntKeyValue("gcoffset", 7);
    db_.Close();
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    KDTestFork holder([&] {
        BackupDB db;
        db.Open(path_.c_str());
        db.GetIntKeyValue("gcoffset", 0);  // takes the exclusive lock
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) return 1;
        if (::read(release[0], &c, 1) != 1) return 2;
        db.Close();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::string held = Bytes(path_);
    const auto thrown = ThrownBy([&] { db_.Open(path_.c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_NE(thrown.message.find("locked"), std::string::npos) << thrown.message;
    EXPECT_FALSE(db_.IsOpen());
    EXPECT_TRUE(Bytes(path_) == held);
    // The child closes its database only after this byte, so the refused open above ran while the
    // lock was held. Its exit code tells which pipe call failed: 1 for the write, 2 for the read.
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    EXPECT_EQ(holder.Wait(), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    db_.Open(path_.c_str());
    EXPECT_EQ(db_.GetIntKeyValue("gcoffset", 0), 7);
}

}  // namespace
