/*
 * Damages, blocks or interrupts a cache database, then checks the error code that comes out and
 * the state left behind. The tests overwrite the bytes of the fixture's real file, hold it from a
 * second process or connection, remove its folder, or install a SQL trigger that aborts one step
 * of an operation. The codes tell the outcomes apart: 104 for a corrupt file replaced by an empty
 * database, 84 for a failed open or statement, 128 for use while closed. Text snapshots from
 * before and after a failed transaction must be equal, and a later write or reopen shows that the
 * database still works.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/CacheDBFixture.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using CacheDBFailureTest = CacheDBFixture;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The temporary
// stream is closed at the end of its statement, so the bytes are in the file before the caller
// opens it.
void WriteRandom(const std::string& file, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
}

// Everything the cache tables hold, as text, to compare before and after.
std::vector<std::string> Snapshot(CacheDB& db) {
    std::vector<std::string> out;
    // Each query joins its columns into one text column and sorts by a key, so two snapshots can
    // be compared as plain vectors whatever order the rows are stored in.
    for (const char* sql : {"select cacheid || '|' || path || '|' || type || '|' || lastcheck || '|' || etag || '|' || "
                            "size || '|' || dirty from cacheentries order by cacheid;",
                            "select parentid || '|' || filename || '|' || size || '|' || modtime from direntries "
                            "order by parentid, filename;",
                            "select key || '=' || ifnull(value, '') from keyvalues order by key;",
                            "select operationid || '|' || path || '|' || srcpath from queuedoperations order by "
                            "operationid;"}) {
        int rows = 0, columns = 0;
        char** table = db.GetTable(sql, rows, columns);
        // Row 0 of the table holds the column name, so the data starts at 1. Joining with || gives
        // NULL as soon as one operand is NULL, and such a row appears as "(null)".
        for (int r = 1; r <= rows; ++r) out.emplace_back(table[r] ? table[r] : "(null)");
        BaseDB::FreeTable(table);
    }
    return out;
}

TEST_F(CacheDBFailureTest, RandomBytesOverTheFileGive104AndAFreshDatabase) {
    AddFile("/old");
    // Closed first, so that the old connection neither holds the file nor writes to it while its
    // bytes are replaced.
    db->Close();
    WriteRandom(path, 64 * 1024, 7);
    WriteRandom(path + "-wal", 8 * 1024, 8);  // a stale log beside it
    WriteRandom(path + "-shm", 32 * 1024, 9);
    db = std::make_unique<CacheDB>(clock);
    const auto thrown = ThrownBy([&] { db->Open(path.c_str()); });
    EXPECT_EQ(thrown.code, 104);
    // rfind with start 0 can match only at position 0, so this tests how the message begins.
    EXPECT_EQ(thrown.message.rfind("The cache database has been detected as corrupt.  Please restart", 0), 0u)
        << thrown.message;
    // Open has thrown, yet the same object is already open on the new empty database: "/old" is
    // gone and "/new" can be added without another Open.
    ASSERT_TRUE(db->IsOpen());
    EXPECT_TRUE(Paths().empty());
    AddFile("/new");
    db->Close();
    // The last connection to close in WAL mode moves the log into the main file and deletes it, so
    // a log still here would mean stale bytes or an unfinished close.
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_FALSE(Exists(path + "-shm"));
    OpenDatabase();
    EXPECT_EQ(Paths(), std::vector<std::string>{"/new"});
    EXPECT_TRUE(db->IntegrityCheck(true));
}

// A file whose first pages are sound and whose table pages are damaged opens;
// the first operation that reads the damage fails with 104 and leaves an
// empty, working database.
class CacheDBCorruptPagesTest : public CacheDBFixture {
protected:
    // Opens, fills, closes, damages and reopens the file. The last open has to succeed, because
    // the tests want the damage to be met by their own operation. A failed ASSERT in here keeps
    // the test body from running.
    void SetUp() override {
        CacheDBFixture::SetUp();
        // 1500 rows of long paths in one statement (one sync instead of 1500).
        db->Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
            "INSERT INTO cacheentries (path, type, lastcheck, etag, size, dirty) "
            "SELECT '/d/' || printf('%.60c', 'n') || i, 0, 1700000000, 'etag', i, 0 FROM n;");
        // The recursion counts from 0 to 1499. Each path is "/d/", sixty times "n" and the number,
        // so 64 to 67 characters long, which spreads the rows over many pages.
        ASSERT_EQ(Column("select count(*) from cacheentries;")[0], "1500");
        // Closing brings the log's content into the main file, so the size measured below covers
        // all the rows and no log can cover up the damage.
        db->Close();
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        // More than 40 pages means the middle lies beyond byte 81920. The 12 pages of junk (49152
        // bytes) then stay clear of the first pages, which the open needs, and end before the end
        // of the file.
        ASSERT_GT(size, 40 * 4096);
        // Garbage over pages in the middle of the file.
        std::mt19937 random(3);
        std::string junk(12 * 4096, '\0');
        for (char& c : junk) c = static_cast<char>(random());
        file.seekp(size / 2);
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        // Closed before the database opens, as the junk may still sit in the stream's buffer.
        file.close();
        db = std::make_unique<CacheDB>(clock);
        OpenDatabase();
    }

    // Runs an operation that must meet the damage, then checks that the same object is open and
    // empty. A row added afterwards has to survive a close and an open, which shows that the new
    // file is sound on disk and not just in memory.
    void ExpectRebuilt(const std::function<void()>& operation) {
        const auto thrown = ThrownBy(operation);
        EXPECT_EQ(thrown.code, 104) << thrown.message;
        ASSERT_TRUE(db->IsOpen());
        EXPECT_TRUE(Paths().empty());
        EXPECT_EQ(db->GetTotalSizeByType(CacheEntryTypeFile), 0);
        AddFile("/after");
        EXPECT_EQ(Paths(), std::vector<std::string>{"/after"});
        db->Close();
        EXPECT_FALSE(Exists(path + "-wal"));
        OpenDatabase();
        EXPECT_EQ(Paths(), std::vector<std::string>{"/after"});
    }
};

TEST_F(CacheDBCorruptPagesTest, ReadingAListRebuilds) {
    // The throw is expected inside GetCacheEntriesByType, so no list reaches the caller. The
    // delete matters only if the read should succeed.
    ExpectRebuilt([&] { db->DeleteCacheEntryList(db->GetCacheEntriesByType(CacheEntryTypeFile)); });
}

TEST_F(CacheDBCorruptPagesTest, ScanWithCallbackRebuilds) {
    ExpectRebuilt([&] {
        // The callback owns the entry it is given and returns it to the database passed as
        // context. It answers true so that the scan runs on into the damaged pages. The plus sign
        // turns the lambda into a plain function pointer.
        db->GetCacheEntriesByType(
            CacheEntryTypeFile,
            +[](CacheEntry* e, void* context) {
                static_cast<CacheDB*>(context)->ReleaseCacheEntry(e);
                return true;
            },
            db.get());
    });
}

TEST_F(CacheDBCorruptPagesTest, MovingInsideATransactionRebuilds) {
    // The damage is met in the middle of a transaction here. The rebuild must still happen, and no
    // displaced row may be reported for a move that did not commit.
    ExpectRebuilt([&] { db->RenamePath("/d", "/e"); });
    EXPECT_TRUE(displaced.empty());
}

// Another process holding cache.db: whoever comes second fails with 84 and
// nothing of the holder's is lost.
// The exit code of a child that opens the database: 0 or the failure's code.
int OpenInChild(const std::string& path) {
    // An exception cannot cross the process border, so its code becomes the return value. An exit
    // status carries eight bits, which is enough for 84.
    try {
        CacheDB other;
        other.Open(path.c_str());
        return 0;
    } catch (const KDException& e) {
        return e.code;
    }
}

TEST_F(CacheDBFailureTest, SecondProcessCannotOpenAHeldDatabase) {
    AddFile("/kept");
    // The parent is idle at this moment, but exclusive locking mode keeps the file lock between
    // transactions, so the child is refused all the same.
    EXPECT_EQ(KDTestFork([&] { return OpenInChild(path); }).Wait(), 84);
    AddFile("/later");
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/kept", "/later"}));
}

TEST_F(CacheDBFailureTest, OpeningWhileAnotherProcessHoldsFailsAndLosesNothing) {
    AddFile("/mine");
    // Closed to let the child become the holder. The two pipes order the steps: ready carries a
    // byte from child to parent, done carries one back.
    db->Close();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    KDTestFork holder([&] {
        CacheDB other;
        other.Open(path.c_str());
        other.AddFile("/theirs", CacheEntryTypeFile, 1, "", 1);
        // Sent only after the row is stored, so the parent's Open is sure to meet a held database.
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) return 1;
        // Blocks with the database open until the parent has made its attempt. The return values 1
        // and 2 tell which pipe step failed.
        if (read(done[0], &c, 1) != 1) return 2;
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    db = std::make_unique<CacheDB>(clock);
    const auto thrown = ThrownBy([&] { db->Open(path.c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_FALSE(db->IsOpen());
    ASSERT_EQ(write(done[1], "g", 1), 1);
    // The child must have ended before the reopen below, or its lock could still be in place.
    EXPECT_EQ(holder.Wait(), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    OpenDatabase();
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/mine", "/theirs"}));
}

TEST_F(CacheDBFailureTest, SecondConnectionInTheSameProcessIsRefused) {
    AddFile("/kept");
    CacheDB other(clock);
    // POSIX file locks do not conflict within one process, so this case needs its own test: the
    // answer must be the same 84 that another process gets.
    EXPECT_EQ(ThrownBy([&] { other.Open(path.c_str()); }).code, 84);
    EXPECT_FALSE(other.IsOpen());
    AddFile("/later");
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/kept", "/later"}));
}

// A step failing inside each transaction leaves every table as it was and
// no transaction open.
struct RollbackCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    // Fills the tables before the snapshot; may be null.
    std::function<void(CacheDB&)> setUp;
    // Creates a trigger that has to be called boom and to raise the text 'boom', since the test
    // looks for that text and drops the trigger by that name.
    const char* trigger;
    // Runs twice, first against the trigger and then without it, so it must be repeatable after a
    // rollback.
    std::function<void(CacheDB&)> operation;
};

// Stores one file entry for each name: "/d" with {"a", "boom"} gives "/d/a" and "/d/boom", whose
// filename column holds "a" and "boom", the values the triggers compare.
int64_t Listing(CacheDB& db, const char* path, std::initializer_list<const char*> names) {
    DirectoryList list;
    for (const char* n : names) list.AddEntry((std::string(path) + "/" + n).c_str(), false, 1, 2, 3, false);
    return db.AddDirectoryList(path, "e", &list);
}

const RollbackCase kRollbackCases[] = {
    {"AddFile", nullptr,
     "CREATE TRIGGER boom BEFORE INSERT ON cacheentries WHEN NEW.path = '/boom' BEGIN SELECT RAISE(ABORT, 'boom'); "
     "END;",
     [](CacheDB& db) { db.AddFile("/boom", CacheEntryTypeFile, 1, "", 1); }},
    {"AddDirectoryListOverAFile", [](CacheDB& db) { db.AddFile("/d", CacheEntryTypeFile, 1, "", 5); },
     "CREATE TRIGGER boom BEFORE INSERT ON direntries WHEN NEW.filename = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); "
     "END;",
     [](CacheDB& db) {
         // The entries carry the listing's cacheid as parentid, so its row exists before "boom" is
         // refused and the file at "/d" has already given way. The rollback has to bring that file
         // back.
         Listing(db, "/d", {"a", "boom", "c"});
     }},
    {"AddDirectoryListOverAListing",
     [](CacheDB& db) {
         Listing(db, "/d", {"x", "y"});
     },
     "CREATE TRIGGER boom BEFORE INSERT ON direntries WHEN NEW.filename = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); "
     "END;",
     [](CacheDB& db) {
         // Here the old listing and its entries x and y have to come back.
         Listing(db, "/d", {"a", "boom"});
     }},
    {"RemoveCacheEntryByPath",
     [](CacheDB& db) {
         Listing(db, "/d", {"x", "y"});
     },
     "CREATE TRIGGER boom BEFORE DELETE ON direntries BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) { db.RemoveCacheEntry("/d"); }},
    {"RemoveCacheEntryById",
     [](CacheDB& db) {
         // The first row of a new database gets cacheid 1, which is the id the operation removes.
         Listing(db, "/d", {"x", "y"});
     },
     "CREATE TRIGGER boom BEFORE DELETE ON direntries BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) { db.RemoveCacheEntry(1); }},
    {"ReplaceFileEntry",
     [](CacheDB& db) {
         Listing(db, "/p", {"x"});
         // The listing above has cacheid 1 and this row 2, the id passed below. The path is
         // unique, so the listing must leave "/p" before the update that the trigger refuses, and
         // has to return with its entry.
         db.AddFile("0123456789abcdef0123456789abcdef", CacheEntryTypeIncoming, 1, "", 0);
     },
     "CREATE TRIGGER boom BEFORE UPDATE ON cacheentries WHEN NEW.path = '/p' BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) {
         int64_t oldSize = 0;
         db.ReleaseCacheEntry(db.ReplaceFileEntry("/p", 2, "e", 9, CacheEntryTypeFile, oldSize));
     }},
    // The queued row fails after the data was bound: the bind goes too.
    {"BindQueuedData", [](CacheDB& db) { db.AddIncomingFile("0123456789abcdef0123456789abcdef", 1); },
     "CREATE TRIGGER boom BEFORE INSERT ON queuedoperations BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) {
         QueuedOperation op;
         op.type = Write;
         op.path = "/w";
         op.srcpath = "fedcba9876543210fedcba9876543210";
         int64_t oldSize = 0;
         // Id 1 is the incoming row made by the set-up. The returned entry may be null, which
         // ReleaseCacheEntry accepts.
         db.ReleaseCacheEntry(db.BindQueuedData(1, op.srcpath.GetString(), 4, op, oldSize));
     }},
    {"UpdateCacheEntry", [](CacheDB& db) { db.AddFile("/u", CacheEntryTypeFile, 1, "", 1); },
     "CREATE TRIGGER boom BEFORE UPDATE ON cacheentries BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) {
         CacheEntry* e = db.GetCacheEntry("/u");
         e->size = 99;
         // The entry belongs to the database's pool, so it is released on the failing path too,
         // then the exception goes on to the test that is waiting for it.
         try {
             db.UpdateCacheEntry(e);
         } catch (...) {
             db.ReleaseCacheEntry(e);
             throw;
         }
         db.ReleaseCacheEntry(e);
     }},
    {"RenamePath",
     [](CacheDB& db) {
         // "/b/1" stands in the way of "/a/1", while "/b/3" is the target that gets refused. After
         // the rollback all four rows are back and "/b/1" is not reported as displaced.
         for (const char* p : {"/a/1", "/a/2", "/a/3", "/b/1"}) db.AddFile(p, CacheEntryTypeFile, 1, "", 1);
     },
     "CREATE TRIGGER boom BEFORE UPDATE ON cacheentries WHEN NEW.path = '/b/3' BEGIN SELECT RAISE(ABORT, 'boom'); "
     "END;",
     [](CacheDB& db) { db.RenamePath("/a", "/b"); }},
    {"UpdateCacheEntryPath",
     [](CacheDB& db) {
         // "/b" has to make room before "/a" can take the unique path, so the refused update must
         // also undo that removal.
         db.AddFile("/a", CacheEntryTypeFile, 1, "", 1);
         db.AddFile("/b", CacheEntryTypeFile, 1, "", 1);
     },
     "CREATE TRIGGER boom BEFORE UPDATE ON cacheentries BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) { db.UpdateCacheEntryPath("/a", "/b"); }},
    {"RemoveCacheEntriesByType",
     [](CacheDB& db) {
         Listing(db, "/d", {"x"});
         Listing(db, "/e", {"y"});
     },
     "CREATE TRIGGER boom BEFORE DELETE ON direntries BEGIN SELECT RAISE(ABORT, 'boom'); END;",
     [](CacheDB& db) { db.RemoveCacheEntriesByType(CacheEntryTypeDirectory); }},
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

class CacheDBRollback : public CacheDBFixture, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(CacheDBRollback, StepFailureRollsBackTheWholeTransaction) {
    const RollbackCase& c = GetParam();
    if (c.setUp) c.setUp(*db);
    // Gives the keyvalues table a row, so that its part of the snapshot is not empty.
    db->AddUpdateKeyValue("k", "v");
    // The set-up may have displaced rows itself; only reports from the failing operation count
    // below.
    displaced.clear();
    const auto before = Snapshot(*db);
    // Installed after the set-up, which would otherwise be aborted by it as well.
    db->Exec(c.trigger);
    const auto thrown = ThrownBy([&] { c.operation(*db); });
    EXPECT_EQ(thrown.code, 84);
    // 19 is SQLITE_CONSTRAINT, the result of RAISE(ABORT). Finding the trigger's own text proves
    // that the planned step failed and not some other one.
    EXPECT_NE(thrown.message.find("DB error (19): boom"), std::string::npos) << thrown.message;
    EXPECT_EQ(Snapshot(*db), before);
    EXPECT_TRUE(displaced.empty());
    db->Exec("DROP TRIGGER boom;");
    // No transaction was left open: the next one begins and commits.
    AddFile("/next");
    db->Close();
    OpenDatabase();
    const auto paths = Paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/next"), 1);
    c.operation(*db);  // without the trigger the same call succeeds
}

INSTANTIATE_TEST_SUITE_P(EveryTransaction, CacheDBRollback, ::testing::ValuesIn(kRollbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A failing begin is passed on without a rollback: the transaction that was
// already open (here the test's own) is left alone.
TEST_F(CacheDBFailureTest, FailingBeginRollsNothingBack) {
    db->BeginTransaction();
    db->Exec("INSERT INTO keyvalues (key, value) VALUES ('outer', '1');");
    // SQLite does not nest BEGIN, so the one inside AddFile fails with the general error 1 while
    // the outer transaction is still open.
    const auto thrown = ThrownBy([&] { AddFile("/inner"); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_EQ(thrown.message.rfind("AddFile DB error (1): ", 0), 0u) << thrown.message;
    // Succeeds only if the outer transaction is still there; a rollback by AddFile would make this
    // commit fail and lose the key.
    db->CommitTransaction();
    CStr value;
    EXPECT_TRUE(db->GetKeyValue("outer", value));
    EXPECT_TRUE(Paths().empty());
}

}  // namespace

namespace {

// The cache folder removed behind the database's back: the open connection
// goes on working on its unlinked file; a later open fails cleanly.
TEST(CacheDBFolderTest, FolderRemovedWhileOpen) {
    // Held by pointer so that the folder can be removed in the middle of the test.
    auto folder = std::make_unique<KDTestTempDir>();
    const std::string path = folder->File("cache.db");
    CacheDB db;
    db.Open(path.c_str());
    db.AddFile("/before", CacheEntryTypeFile, 1, "", 1);
    folder.reset();  // removes the folder with everything in it
    ASSERT_NE(::access(path.c_str(), F_OK), 0);
    db.AddFile("/after", CacheEntryTypeFile, 1, "", 1);
    CacheEntry* e = db.GetCacheEntry("/before");
    EXPECT_NE(e, nullptr);
    db.ReleaseCacheEntry(e);
    db.Close();
    // The folder is gone and Open does not create it, so there is no place for a new file.
    const auto thrown = ThrownBy([&] { db.Open(path.c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_FALSE(db.IsOpen());
    // A failed Open leaves the object closed, and its operations answer with the code for that
    // instead of 84.
    EXPECT_EQ(ThrownBy([&] { db.GetCacheEntry("/before"); }).code, 128);
}

}  // namespace
