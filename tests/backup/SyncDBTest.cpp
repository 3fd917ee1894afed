#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/SyncDB.h"
#include "backup/SyncRowBatch.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// A second connection on the same file, for reading what SyncDB wrote and
// for writing fixtures it must read.
class RawDB {
public:
    explicit RawDB(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawDB() { sqlite3_close(db_); }
    RawDB(const RawDB&) = delete;
    RawDB& operator=(const RawDB&) = delete;

    bool Exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        if (error) ADD_FAILURE() << error << " in " << sql;
        sqlite3_free(error);
        return rc == SQLITE_OK;
    }
    // Every row of a one-column query as text.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(s);
        return out;
    }
    std::string One(const std::string& sql) {
        const auto rows = Column(sql);
        return rows.empty() ? "<none>" : rows.front();
    }

private:
    sqlite3* db_ = nullptr;
};

class SyncDBTest : public ::testing::Test {
protected:
    std::string DbPath() const { return dir_.File(".sync.db"); }

    std::unique_ptr<SyncDB> OpenDB(bool caseSensitive = true) {
        auto db = std::make_unique<SyncDB>(false, caseSensitive);
        db->Open(DbPath().c_str());
        return db;
    }

    std::set<std::string> Files() {
        RawDB raw(DbPath());
        const auto rows = raw.Column("select filename from files");
        return {rows.begin(), rows.end()};
    }

    KDTestTempDir dir_;
};

TEST_F(SyncDBTest, NewFileHasTheCurrentSchemaTablesIndexesAndPragmas) {
    auto db = OpenDB(true);
    int version = -1;
    EXPECT_TRUE(db->IsSchemaCurrent(version));
    EXPECT_EQ(version, 6);
    int rows = 0, columns = 0;
    auto pragma = [&](const char* sql) {
        char** table = db->GetTable(sql, rows, columns);
        std::string value = rows > 0 && table[columns] ? table[columns] : "<none>";
        BaseDB::FreeTable(table);
        return value;
    };
    EXPECT_EQ(pragma("PRAGMA page_size;"), "4096");
    EXPECT_EQ(pragma("PRAGMA cache_size;"), "4000");
    EXPECT_EQ(pragma("PRAGMA synchronous;"), "1");
    EXPECT_EQ(pragma("PRAGMA locking_mode;"), "normal");
    EXPECT_EQ(pragma("PRAGMA journal_mode;"), "truncate");
    db.reset();

    RawDB raw(DbPath());
    const auto names = raw.Column(
        "select type || ' ' || name from sqlite_master where name not like 'sqlite_%' "
        "order by type, name");
    EXPECT_EQ(names, (std::vector<std::string>{"index files_filename", "index files_jobid",
                                               "index filesexcluded_filename", "index filesexcluded_jobid",
                                               "index filesinprogress_filename", "index meta_name", "table files",
                                               "table filesexcluded", "table filesinprogress", "table meta"}));
    EXPECT_NE(raw.One("select sql from sqlite_master where name = 'files'").find("COLLATE BINARY"), std::string::npos);
}

TEST_F(SyncDBTest, CaseInsensitiveFolderGetsNoCaseCollation) {
    // The folder's answer injected: the real probe on vfat is the next test.
    auto db = OpenDB(false);
    db->AddOrUpdateFileOrDirectory("/s/Docs/a", 10, 1);
    EXPECT_TRUE(db->GetSyncDirectoryFile("/s/docs/A").has_value());
    db.reset();
    RawDB raw(DbPath());
    for (const char* table : {"files", "filesinprogress", "filesexcluded"})
        EXPECT_NE(
            raw.One(std::string("select sql from sqlite_master where name = '") + table + "'").find("COLLATE NOCASE"),
            std::string::npos)
            << table;
}

TEST_F(SyncDBTest, VfatFolderIsProbedAsCaseInsensitive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a vfat image; NOCASE is covered by the injected answer";
    const std::string image = dir_.File("vfat.img"), mount = dir_.File("mnt");
    if (KDTestProcess::Run({"sh", "-c", "command -v mkfs.vfat"}).exitCode != 0)
        GTEST_SKIP() << "mkfs.vfat is not installed; NOCASE is covered by the injected answer";
    ASSERT_EQ(KDTestProcess::Run({"truncate", "-s", "16M", image}).exitCode, 0);
    ASSERT_EQ(KDTestProcess::Run({"mkfs.vfat", image}).exitCode, 0);
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    const auto mounted = KDTestProcess::Run({"mount", "-o", "loop", image, mount});
    if (mounted.exitCode != 0)
        GTEST_SKIP() << "the machine refuses the loop mount; NOCASE is covered by the injected answer: "
                     << mounted.output;
    {
        SyncDB db;
        db.Open((mount + "/.sync.db").c_str());
        db.Close();
        RawDB raw(mount + "/.sync.db");
        EXPECT_NE(raw.One("select sql from sqlite_master where name = 'files'").find("COLLATE NOCASE"),
                  std::string::npos);
    }
    KDTestProcess::Run({"umount", mount});
}

struct OldVersion {
    int version;
    const char* script;
    bool keepsRows;
};

constexpr const char* kOldFiles =
    "CREATE TABLE files (filename text not null PRIMARY KEY COLLATE BINARY, lastmodified integer not null, "
    "filesize integer not null);"
    "CREATE UNIQUE INDEX files_filename on files (filename COLLATE BINARY);"
    "CREATE TABLE filesinprogress (filename text not null PRIMARY KEY COLLATE BINARY);"
    "CREATE TABLE meta (name text not null PRIMARY KEY, value text not null);"
    "insert into files values ('/s/a', 5, 6);";
constexpr const char* kOldExcluded =
    "CREATE TABLE filesexcluded (filename text not null PRIMARY KEY COLLATE BINARY, jobid integer not null);"
    "CREATE UNIQUE INDEX filesexcluded_filename on filesexcluded (filename COLLATE BINARY);"
    "CREATE INDEX filesexcluded_jobid on filesexcluded (jobid);"
    "insert into filesexcluded values ('/s/x', 3);";
constexpr const char* kOldJobId =
    "ALTER TABLE files ADD COLUMN jobid integer not null default 0;CREATE INDEX files_jobid on files (jobid);";

class SyncDBUpgradeTest : public SyncDBTest, public ::testing::WithParamInterface<int> {};

TEST_P(SyncDBUpgradeTest, OlderVersionIsUpgraded) {
    const int version = GetParam();
    {
        RawDB raw(DbPath());
        std::string script = kOldFiles;
        if (version >= 3) script += kOldExcluded;
        if (version >= 4) script += kOldJobId;
        script += "insert into meta values ('DELETE_ASAP', '1');PRAGMA user_version = " + std::to_string(version) + ";";
        ASSERT_TRUE(raw.Exec(script));
    }
    auto db = OpenDB(true);
    int found = 0;
    EXPECT_TRUE(db->IsSchemaCurrent(found));
    const auto row = db->GetSyncDirectoryFile("/s/a");
    if (version == 1) {
        EXPECT_FALSE(row.has_value());
    } else {
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->lastModified, 5);
        EXPECT_EQ(row->fileSize, 6);
        EXPECT_EQ(db->IsFileOrDirectoryExcluded("/s/x"), version >= 3);
    }
    db->SetJobIds();
    db->AddOrUpdateFileOrDirectory("/s/b", 7, 8);
    db->AddOrUpdateExcludedFileOrDirectory("/s/y");
    db.reset();
    RawDB raw(DbPath());
    EXPECT_EQ(raw.One("select count(*) from meta"), version == 1 ? "0" : "1");
    EXPECT_EQ(raw.One("select count(*) from sqlite_master where name in ('files_jobid', 'meta_name', "
                      "'filesexcluded_filename', 'filesexcluded_jobid')"),
              "4");
}

INSTANTIATE_TEST_SUITE_P(Versions, SyncDBUpgradeTest, ::testing::Values(1, 2, 3, 4, 5));

TEST_F(SyncDBTest, UnknownVersionDoesNotOpen) {
    for (int version : {7, -1}) {
        {
            RawDB raw(DbPath());
            ASSERT_TRUE(raw.Exec("PRAGMA user_version = " + std::to_string(version) + ";"));
        }
        SyncDB db(false, true);
        const auto thrown = ThrownBy([&] { db.Open(DbPath().c_str()); });
        EXPECT_EQ(thrown.code, 90) << version;
        EXPECT_EQ(thrown.message, "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION") << version;
        EXPECT_FALSE(db.IsOpen());
    }
}

TEST_F(SyncDBTest, JobIdsWrapFrom9999ToZero) {
    auto db = OpenDB();
    db->SetJobIds();
    EXPECT_EQ(db->FilesJobId(), 0);
    EXPECT_EQ(db->ExclusionsJobId(), 0);
    {
        RawDB raw(DbPath());
        ASSERT_TRUE(
            raw.Exec("insert into files values ('/s/a', 1, 1, 9999); insert into filesexcluded values "
                     "('/s/x', 41);"));
    }
    db->SetJobIds();
    EXPECT_EQ(db->FilesJobId(), 0);
    EXPECT_EQ(db->ExclusionsJobId(), 42);
}

TEST_F(SyncDBTest, WholeFolderSweepLeavesOnlyRowsOfTheRun) {
    auto db = OpenDB();
    db->SetJobIds();
    for (const char* path : {"/s/a", "/s/b", "/s/d", "/s/d/e", "/s/gone", "/s/gone/f"})
        db->AddOrUpdateFileOrDirectory(path, 100, 1);
    db->AddOrUpdateExcludedFileOrDirectory("/s/x");
    db->AddOrUpdateExcludedFileOrDirectory("/s/y");

    db->SetJobIds();                                    // the next run
    db->AddOrUpdateFileOrDirectory("/s/a", 200, 2);     // written
    db->AddFileOrDirectoryIfMissing("/s/b", 999, 9);    // renewed, keeps its time
    db->UpdateJobIdFiles("/s/d");                       // confirmed
    db->UpdateJobIdLikeFiles("/s/d");                   // and all below it
    db->AddFileOrDirectoryIfMissing("/s/new", 300, 3);  // inserted
    db->AddOrUpdateExcludedFileOrDirectory("/s/x");
    db->CleanupFileAndDirectoryFiles("/s");
    db->CleanupFileAndDirectoryExclusions("/s");

    EXPECT_EQ(Files(), (std::set<std::string>{"/s/a", "/s/b", "/s/d", "/s/d/e", "/s/new"}));
    EXPECT_EQ(db->GetLastModified("/s/b"), 100);
    EXPECT_EQ(db->GetLastModified("/s/a"), 200);
    EXPECT_TRUE(db->IsFileOrDirectoryExcluded("/s/x"));
    EXPECT_FALSE(db->IsFileOrDirectoryExcluded("/s/y"));
}

TEST_F(SyncDBTest, BelowADirectoryNeverReachesSiblings) {
    struct Case {
        const char* operation;
        std::function<void(SyncDB&)> run;
    };
    const std::vector<Case> cases = {
        {"sweep", [](SyncDB& db) { db.CleanupFileAndDirectoryFiles("/s/a_b"); }},
        {"DeleteDirectory", [](SyncDB& db) { db.DeleteDirectory("/s/a_b"); }},
    };
    const std::vector<std::string> siblings = {"/s/a_b", "/s/aXb", "/s/a%b", "/s/A_B"};
    for (const Case& c : cases) {
        unlink(DbPath().c_str());
        auto db = OpenDB(true);
        db->SetJobIds();
        for (const auto& s : siblings) {
            db->AddOrUpdateFileOrDirectory(s.c_str(), 1, 1);
            db->AddOrUpdateFileOrDirectory((s + "/f").c_str(), 1, 1);
            db->AddOrUpdateFileOrDirectory((s + "/g/h").c_str(), 1, 1);
        }
        db->SetJobIds();  // every row now belongs to an older run
        c.run(*db);
        std::set<std::string> expected;
        for (const auto& s : siblings) {
            if (s != "/s/a_b") expected.insert({s + "/f", s + "/g/h"});
            if (s != "/s/a_b" || std::string(c.operation) == "sweep") expected.insert(s);
        }
        EXPECT_EQ(Files(), expected) << c.operation;
    }
}

TEST_F(SyncDBTest, NoCaseFolderSweepsEveryLetterCaseButNoSibling) {
    auto db = OpenDB(false);
    db->SetJobIds();
    for (const char* path : {"/s/Docs/a", "/s/docs/b", "/s/DocsX/c", "/s/Doc/d"})
        db->AddOrUpdateFileOrDirectory(path, 1, 1);
    db->SetJobIds();
    db->CleanupFileAndDirectoryFiles("/s/docs");
    EXPECT_EQ(Files(), (std::set<std::string>{"/s/DocsX/c", "/s/Doc/d"}));
}

TEST_F(SyncDBTest, PathsAreStoredInNfc) {
    auto db = OpenDB();
    const std::string nfd = "/s/Cafe\xCC\x81", nfc = "/s/Caf\xC3\xA9";
    db->AddOrUpdateFileOrDirectory(nfd.c_str(), 55, 1);
    EXPECT_EQ(db->GetLastModified(nfc.c_str()), 55);
    EXPECT_EQ(db->GetLastModified(nfd.c_str()), 55);
    EXPECT_EQ(Files(), (std::set<std::string>{nfc}));
}

TEST_F(SyncDBTest, TimesBeyond32BitsDoNotComeBack) {
    // The stored layout keeps 32-bit seconds.
    auto db = OpenDB();
    db->AddOrUpdateFileOrDirectory("/s/future", (int64_t(1) << 31) + 5, int64_t(1) << 40);
    const auto row = db->GetSyncDirectoryFile("/s/future");
    ASSERT_TRUE(row.has_value());
    EXPECT_NE(row->lastModified, (int64_t(1) << 31) + 5);
    EXPECT_EQ(row->fileSize, int64_t(1) << 40);
}

TEST_F(SyncDBTest, OddPathsAndValuesRoundTrip) {
    auto db = OpenDB();
    const std::vector<std::string> paths = {"/s/it's", "/s/\xff\xfe bad", "/s/" + std::string(4000, 'n'),
                                            "/s/'; drop table files; --"};
    for (const auto& p : paths) db->AddOrUpdateFileOrDirectory(p.c_str(), 9, 9);
    for (const auto& p : paths) EXPECT_EQ(db->GetLastModified(p.c_str()), 9) << p.size();
    db->AddOrUpdateMeta("DELETE_ASAP", "something else");
    db->DeleteMeta("DELETE_ASAP");
    db->AddOrUpdateFileInProgress("/s/it's");
    db->DeleteFileInProgress("/s/it's");
    db->AddOrUpdateFileInProgress("/s/x");
    db->DeleteFilesInProgress();
    db.reset();
    RawDB raw(DbPath());
    EXPECT_EQ(raw.One("select count(*) from meta"), "0");
    EXPECT_EQ(raw.One("select count(*) from filesinprogress"), "0");
    EXPECT_EQ(raw.One("select count(*) from files"), std::to_string(paths.size()));
}

TEST_F(SyncDBTest, DeleteAllEmptiesEveryTable) {
    auto db = OpenDB();
    db->AddOrUpdateFileOrDirectory("/s/a", 1, 1);
    db->AddOrUpdateFileInProgress("/s/a");
    db->AddOrUpdateExcludedFileOrDirectory("/s/x");
    db->AddOrUpdateMeta("DELETE_ASAP", "1");
    db->DeleteAll();
    db.reset();
    RawDB raw(DbPath());
    EXPECT_EQ(raw.One("select (select count(*) from files) + (select count(*) from filesinprogress) + "
                      "(select count(*) from filesexcluded) + (select count(*) from meta)"),
              "0");
}

TEST_F(SyncDBTest, ReadOnlyFileFailsWithTheOpenMessage) {
    OpenDB().reset();
    ASSERT_EQ(chmod(DbPath().c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    // Root writes any file, so the open runs as nobody when the test is root.
    KDTestFork child([&] {
        if (geteuid() == 0 && setuid(65534) != 0) return 2;
        SyncDB db(false, true);
        const auto thrown = ThrownBy([&] { db.Open(DbPath().c_str()); });
        return thrown.code == 84 && thrown.message.find("Failed to open database file") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(), 0);
}

class SyncDBLogTest : public DebugLogTest {};

TEST_F(SyncDBLogTest, ClearingIsLoggedAboveLevelTwo) {
    KDTestTempDir dir;
    SyncDB db(false, true);
    db.Open(dir.File(".sync.db").c_str());
    for (int level : {2, 3}) {
        kelvorDebugLevel = level;
        hooks->lines.clear();
        db.DeleteAll();
        EXPECT_EQ(std::count(hooks->lines.begin(), hooks->lines.end(), "Sync: Clearing DB\n"), level > 2 ? 1 : 0);
    }
}

TEST(SyncDBRetryTest, FifteenFailuresAreRetriedSixteenArePassedOn) {
    auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    for (int failures : {15, 16}) {
        int calls = 0;
        const auto thrown = ThrownBy([&] {
            SyncDB::RunWithRetry(*clock, [&] {
                if (++calls <= failures) KD_THROW_MSG(xDatabaseFailure, "busy");
            });
        });
        EXPECT_EQ(calls, 16) << failures;
        EXPECT_EQ(thrown.code, failures == 16 ? 84 : 0) << failures;
    }
    for (int64_t ms : clock->Sleeps()) {
        EXPECT_GT(ms, 0);
        EXPECT_LT(ms, 100 * 15);
    }
}

TEST_F(SyncDBTest, WriteLockOfAnotherConnectionIsWaitedOut) {
    auto db = OpenDB();
    RawDB other(DbPath());
    ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE; insert into files values ('/s/other', 1, 1, 0);"));
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.Exec("COMMIT;");
    });
    db->AddOrUpdateFileOrDirectory("/s/mine", 2, 2);
    holder.join();
    EXPECT_EQ(Files(), (std::set<std::string>{"/s/mine", "/s/other"}));
}

// Rows written in a batch reach other readers only once the batch is
// committed: when full, when old, when finished, or when an exception leaves
// the phase that holds it.
TEST_F(SyncDBTest, BatchedRowsAreCommittedWhenFullOldFinishedOrLeft) {
    enum class End { None, Finish, Leave };
    struct Case {
        const char* name;
        int items;
        int64_t waitedMs;
        End end;
        bool stored;
    };
    const Case cases[] = {
        {"fewer items than a batch, young", SyncRowBatch::kMaxRows - 1, SyncRowBatch::kMaxMs - 1, End::None, false},
        {"a full batch", SyncRowBatch::kMaxRows, 0, End::None, true},
        {"an old batch", 1, SyncRowBatch::kMaxMs, End::None, true},
        {"finished", 1, 0, End::Finish, true},
        {"left by an exception", 1, 0, End::Leave, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(DbPath());
        auto clock = std::make_shared<KDFakeClock>();
        auto db = std::make_unique<SyncDB>(false, true, clock);
        db->Open(DbPath().c_str());
        std::unique_ptr<SyncRowBatch> batch;
        const auto thrown = ThrownBy([&] {
            SyncRowBatch rows(*db, *clock);
            for (int i = 0; i < c.items; ++i) {
                db->AddOrUpdateFileOrDirectory(("/s/f" + std::to_string(i)).c_str(), 5, 5);
                if (i == c.items - 1) clock->AdvanceMs(c.waitedMs);
                rows.ItemDone();
            }
            if (c.end == End::Finish) rows.Finish();
            if (c.end == End::Leave) KD_THROW_MSG(xFailed, "upload phase failed");
            RawDB reader(DbPath());
            EXPECT_EQ(reader.One("select count(*) from files"), c.stored ? std::to_string(c.items) : "0") << c.name;
        });
        EXPECT_EQ(thrown.code, c.end == End::Leave ? static_cast<int>(xFailed) : 0) << c.name;
        EXPECT_EQ(Files().size(), static_cast<size_t>(c.items)) << c.name << ": stored when the batch ended";
        db->Close();
    }
}

// A file "sentinel" planted as the journal by a symbolic link or a second
// name; a write through the database must leave it as it was.
class SyncDBPlantedJournalTest : public SyncDBTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncDBPlantedJournalTest, PlantedJournalIsRemovedAndItsTargetUntouched) {
    const bool symbolic = GetParam();
    const std::string sentinel = dir_.File("sentinel");
    const std::string journal = DbPath() + "-journal";
    { std::ofstream(sentinel) << "keep"; }
    OpenDB().reset();  // a database with pages, so a journal is written and read
    ASSERT_EQ(symbolic ? symlink(sentinel.c_str(), journal.c_str()) : link(sentinel.c_str(), journal.c_str()), 0);
    auto db = OpenDB();
    db->BeginTransactionWithRetry();
    db->AddOrUpdateFileOrDirectory("/s/a", 1, 1);
    db->CommitTransactionWithRetry();
    db.reset();
    std::ifstream in(sentinel);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    struct stat st {};
    EXPECT_TRUE(lstat(journal.c_str(), &st) != 0 || (!S_ISLNK(st.st_mode) && st.st_nlink == 1));
}

INSTANTIATE_TEST_SUITE_P(SymbolicOrHard, SyncDBPlantedJournalTest, ::testing::Bool());

TEST_F(SyncDBTest, DatabaseWithASecondNameIsRefused) {
    OpenDB().reset();
    const std::string other = dir_.File("other.db");
    ASSERT_EQ(link(DbPath().c_str(), other.c_str()), 0);
    SyncDB db(false, true);
    const auto thrown = ThrownBy([&] { db.Open(DbPath().c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_NE(thrown.message.find("Failed to open database file"), std::string::npos) << thrown.message;
}

TEST_F(SyncDBTest, UnusableFileFailsWithTheOpenMessage) {
    const std::string target = dir_.File("elsewhere.db");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"garbage", [&] { std::ofstream(DbPath()) << std::string(8192, 'g'); }},
        {"empty", [&] { std::ofstream(DbPath()).flush(); }},
        {"directory", [&] { mkdir(DbPath().c_str(), 0755); }},
        {"link", [&] { symlink(target.c_str(), DbPath().c_str()); }},
    };
    for (const auto& [name, make] : cases) {
        KDTestProcess::Run({"rm", "-rf", DbPath()});
        make();
        SyncDB db(false, true);
        const auto thrown = ThrownBy([&] { db.Open(DbPath().c_str()); });
        EXPECT_EQ(thrown.code, 84) << name;
        EXPECT_NE(thrown.message.find("Failed to open database file"), std::string::npos) << name << thrown.message;
        struct stat st {};
        EXPECT_NE(stat(target.c_str(), &st), 0) << name << ": nothing may be written through the link";
    }
}

}  // namespace
