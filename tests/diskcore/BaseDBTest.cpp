#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/BaseDB.h"
#include "diskcore/SqlStatement.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// A failing stat for whatever reason counts as absent, which is enough for files inside the test's
// own directory.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string ReadAll(const std::string& path) {
    // Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small database: one table, statements registered at chosen ids.
class TinyDB : public BaseDB {
public:
    // Public so that a test can replace the list before Open; the ids become the arguments of
    // GetStatement.
    std::vector<std::pair<int, std::string>> statements{{0, "INSERT INTO t(name, n) VALUES (@name, @n);"},
                                                        {1, "SELECT name, n, b FROM t ORDER BY rowid;"}};
    std::string pragmas = "PRAGMA journal_mode = WAL;";
    int pragmaRuns = 0;
    int schemaRuns = 0;

    void Insert(const char* name, int64_t n) {
        // The lock is declared before the statement, so the statement is destroyed first, while
        // the mutex is still held. Swapping the two lines would let another thread get at the
        // shared prepared statement too early.
        KAutoMutex lock(this);
        SqlStatement s(GetStatement(0));
        s.Bind("@name", name);
        s.Bind("@n", n);
        s.Step();
    }
    std::vector<std::string> Names() {
        KAutoMutex lock(this);
        SqlStatement s(GetStatement(1));
        // Step returns 1 while there is a row to read and 0 once the statement is done, which ends
        // the loop.
        std::vector<std::string> out;
        while (s.Step() == 1) out.emplace_back(s.GetStringColumn(0, "(null)"));
        return out;
    }

protected:
    void RegisterSQLStatements() override {
        for (const auto& [id, text] : statements) RegisterSQL(id, text.c_str());
    }
    void SetDatabasePragmas() override {
        ++pragmaRuns;
        Exec(pragmas.c_str());
    }
    void CreateDatabaseTables() override {
        ++schemaRuns;
        // IF NOT EXISTS lets the same text run against a file that already has the table, as when
        // a test reopens its database.
        Exec("CREATE TABLE IF NOT EXISTS t (name TEXT, n INTEGER, b TEXT);");
    }
};

class BaseDBTest : public ::testing::Test {
protected:
    // Member order matters: path is built from dir, and db is destroyed before dir, so the
    // connection goes away ahead of the directory.
    KDTestTempDir dir;
    std::string path = dir.File("test.db");
    TinyDB db;
};

TEST_F(BaseDBTest, MissingFileIsCreatedAndSetUp) {
    ASSERT_FALSE(Exists(path));
    db.Open(path.c_str());
    EXPECT_TRUE(db.IsOpen());
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(db.pragmaRuns, 1);
    EXPECT_EQ(db.schemaRuns, 1);
    db.Insert("a", 1);
    EXPECT_EQ(db.GetChangedRowcount(), 1);
    EXPECT_EQ(db.GetLastInsertedRowID(), 1);
    EXPECT_EQ(db.Names(), std::vector<std::string>{"a"});
}

TEST_F(BaseDBTest, SecondOpenFailsAndFirstConnectionKeepsWorking) {
    db.Open(path.c_str());
    db.Insert("a", 1);
    // The open check comes before the new path is touched, so other.db is never created. The
    // message is the text of the condition that failed.
    const auto thrown = ThrownBy([&] { db.Open(dir.File("other.db").c_str()); });
    EXPECT_EQ(thrown.code, 90);
    EXPECT_EQ(thrown.message, "!isOpen");
    EXPECT_TRUE(db.IsOpen());
    db.Insert("b", 2);
    EXPECT_EQ(db.Names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(Exists(dir.File("other.db")));
}

TEST_F(BaseDBTest, BadStatementTextFailsOpenAndLeavesItClosedAndReusable) {
    // Open prepares the registered statements, so a syntax error shows up there and not at first
    // use. The failed Open must undo itself fully, because the same object is opened again below.
    db.statements.push_back({2, "SELEKT nothing;"});
    const auto thrown = ThrownBy([&] { db.Open(path.c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_EQ(thrown.message.rfind("Error preparing statement: ", 0), 0u) << thrown.message;
    EXPECT_NE(thrown.message.find("(SELEKT nothing;)"), std::string::npos) << thrown.message;
    EXPECT_FALSE(db.IsOpen());
    db.statements.pop_back();
    db.Open(path.c_str());
    db.Insert("a", 1);
    EXPECT_EQ(db.Names(), std::vector<std::string>{"a"});
}

TEST_F(BaseDBTest, RegistryWithGaps) {
    // Ids may be sparse and registered in a mixed order. Unused ids below the highest, such as 0
    // and 5, give null, while 18, one past the highest, and -1 throw.
    db.statements = {{10, "SELECT 10;"}, {3, "SELECT 3;"}, {17, "SELECT 17;"}};
    db.Open(path.c_str());
    EXPECT_NE(db.GetStatement(3), nullptr);
    EXPECT_NE(db.GetStatement(10), nullptr);
    EXPECT_NE(db.GetStatement(17), nullptr);
    EXPECT_EQ(db.GetStatement(5), nullptr);
    EXPECT_EQ(db.GetStatement(0), nullptr);
    const auto thrown = ThrownBy([&] { db.GetStatement(18); });
    EXPECT_EQ(thrown.code, 90);
    EXPECT_EQ(thrown.message, "\"Invalid statement index\"");
    EXPECT_EQ(ThrownBy([&] { db.GetStatement(-1); }).code, 90);
    // Running the statement proves that id 17 leads to its own text and not to that of a
    // neighbour.
    SqlStatement s(db.GetStatement(17));
    ASSERT_EQ(s.Step(), 1);
    EXPECT_EQ(s.GetIntColumn(0, -1), 17);
}

TEST_F(BaseDBTest, RegisteringWhileOpenCompilesAtOnce) {
    db.Open(path.c_str());
    // Open has already prepared its statements by now, so a late registration has to compile its
    // own text before GetStatement can return it.
    db.RegisterSQL(4, "SELECT 44;");
    SqlStatement s(db.GetStatement(4));
    ASSERT_EQ(s.Step(), 1);
    EXPECT_EQ(s.GetIntColumn(0, -1), 44);
}

TEST_F(BaseDBTest, CloseOnWalDatabaseLeavesNoLogAndKeepsRows) {
    db.Open(path.c_str());
    db.Insert("a", 1);
    // In WAL mode a committed row may still live only in the log. Closing the last connection
    // copies it into the main file and removes both side files, so the row must be there after
    // reopening.
    EXPECT_TRUE(Exists(path + "-wal"));
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_FALSE(Exists(path + "-shm"));
    db.Close();  // harmless twice
    db.Open(path.c_str());
    EXPECT_EQ(db.Names(), std::vector<std::string>{"a"});
}

TEST_F(BaseDBTest, IntegrityCheck) {
    // On a closed database these maintenance calls answer false, unlike the transaction calls,
    // which throw.
    EXPECT_FALSE(db.IntegrityCheck(true));
    EXPECT_FALSE(db.IntegrityCheck(false));
    EXPECT_FALSE(db.Vacuum());
    EXPECT_FALSE(db.SetJournalMode(SQLiteJournalModeDelete));
    db.Open(path.c_str());
    EXPECT_TRUE(db.IntegrityCheck(true));
    EXPECT_TRUE(db.IntegrityCheck(false));
    EXPECT_TRUE(db.Vacuum());
    EXPECT_TRUE(db.Analyze());
    EXPECT_TRUE(db.Reindex());
}

TEST_F(BaseDBTest, IntegrityCheckFalseOnDamagedFile) {
    db.pragmas = "PRAGMA journal_mode = DELETE; PRAGMA page_size = 1024; PRAGMA synchronous = OFF;";
    db.Open(path.c_str());
    db.Exec("CREATE INDEX ti ON t(name);");
    db.BeginTransaction();
    // Names of up to 48 bytes in 400 rows, stored again in the index, make the file far longer
    // than the stretch overwritten below.
    for (int i = 0; i < 400; ++i) db.Insert(("name-" + std::to_string(i) + std::string(40, 'x')).c_str(), i);
    db.CommitTransaction();
    // Closing first means that no page cached by the connection can hide the damage on the next
    // open.
    db.Close();
    // Scribble over pages in the middle of the file, past the header.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // The write covers bytes 3172 to 5219: the rest of page 4, the whole of page 5 and the
        // first 100 bytes of page 6. Page 1, which holds the header and schema, stays intact.
        f.seekp(3 * 1024 + 100);
        const std::string junk(2048, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The schema page is intact, so the file opens; the check finds the damage.
    db.Open(path.c_str());
    EXPECT_FALSE(db.IntegrityCheck(true));
    EXPECT_FALSE(db.IntegrityCheck(false));
}

TEST_F(BaseDBTest, FileThatIsNotADatabaseFailsOpenAndIsLeftAlone) {
    const std::string junk(8192, '\x42');
    std::ofstream(path, std::ios::binary).write(junk.data(), static_cast<std::streamsize>(junk.size()));
    // SQLite reads the header lazily, so such a file is only rejected when the first statement
    // needs it. Open must report that as its own failure and must not replace the file's content.
    const auto thrown = ThrownBy([&] { db.Open(path.c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_NE(thrown.message.find("not a database"), std::string::npos) << thrown.message;
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(ReadAll(path), junk);
}

TEST_F(BaseDBTest, OpenFailureNamesPathAndCode) {
    // SQLite creates a missing file but not missing folders. Its code 14 is SQLITE_CANTOPEN.
    const std::string bad = dir.File("missing/folder/x.db");
    const auto thrown = ThrownBy([&] { db.Open(bad.c_str()); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_EQ(thrown.message.rfind("Failed to open database file " + bad + ": ", 0), 0u) << thrown.message;
    EXPECT_NE(thrown.message.find("(14)"), std::string::npos) << thrown.message;
    EXPECT_FALSE(db.IsOpen());
}

TEST_F(BaseDBTest, NullColumnsGiveDefaults) {
    db.Open(path.c_str());
    // A null name pointer is stored as SQL NULL, not as an empty string; the default returned for
    // column 0 shows it.
    db.Insert(nullptr, 0);
    db.Exec("UPDATE t SET n = NULL;");
    db.RegisterSQL(2, "SELECT name, n, n, b, b FROM t;");
    SqlStatement s(db.GetStatement(2));
    ASSERT_EQ(s.Step(), 1);
    // Only the address of marker matters: it is a non-null pointer that can come from nowhere but
    // the default argument.
    int marker = 0;
    EXPECT_STREQ(s.GetStringColumn(0, "dflt"), "dflt");
    EXPECT_EQ(s.GetInt64Column(1, -7), -7);
    EXPECT_EQ(s.GetIntColumn(2, -8), -8);
    EXPECT_EQ(s.GetBlobPointer(3, &marker), &marker);
    EXPECT_EQ(s.GetBlobLength(4, -9), -9);
    EXPECT_EQ(s.Step(), 0);
}

TEST_F(BaseDBTest, BlobKeepsExactBytesAndUnknownNamesAreIgnored) {
    db.Open(path.c_str());
    db.RegisterSQL(2, "INSERT INTO t(b) VALUES (@b);");
    db.RegisterSQL(3, "SELECT b, typeof(b) FROM t;");
    // The column type is selected too because a TEXT column does not convert blobs. The answer
    // text therefore shows that BindBlob binds its bytes as text.
    const std::string bytes("a\0b\0\xff", 5);
    {
        SqlStatement s(db.GetStatement(2));
        // The explicit length carries the value past its embedded zero bytes; treated as a C
        // string it would end after the first letter.
        s.BindBlob("@b", bytes.data(), static_cast<int>(bytes.size()));
        s.Bind("@nosuch", "x");
        s.Bind("@alsonot", 5);
        EXPECT_EQ(s.Step(), 0);
    }
    SqlStatement s(db.GetStatement(3));
    ASSERT_EQ(s.Step(), 1);
    const auto* p = static_cast<const char*>(s.GetBlobPointer(0, nullptr));
    ASSERT_EQ(s.GetBlobLength(0, -1), 5);
    EXPECT_EQ(std::string(p, 5), bytes);
    EXPECT_STREQ(s.GetStringColumn(1, ""), "text");
}

TEST_F(BaseDBTest, LargeIntegersRoundTrip) {
    db.Open(path.c_str());
    // 1 << 40 does not fit in 32 bits, so a narrowing step on the way in or out would lose the
    // value.
    db.Insert("big", INT64_C(1) << 40);
    db.RegisterSQL(2, "SELECT n FROM t;");
    SqlStatement s(db.GetStatement(2));
    ASSERT_EQ(s.Step(), 1);
    EXPECT_EQ(s.GetInt64Column(0, 0), INT64_C(1) << 40);
}

TEST_F(BaseDBTest, TransactionsCommitAndRollBack) {
    db.Open(path.c_str());
    db.BeginTransaction();
    db.Insert("kept", 1);
    db.CommitTransaction();
    {
        // Insert takes the same lock again on this thread, so the mutex has to be recursive.
        // Holding it across the transaction keeps other threads' writes out of the rollback.
        KAutoMutex lock(&db);
        db.BeginTransaction();
        db.Insert("dropped", 2);
        db.RollbackTransaction();
    }
    EXPECT_EQ(db.Names(), std::vector<std::string>{"kept"});
    // A rollback without a transaction is logged and swallowed.
    db.RollbackTransaction();
    // Nested begin fails as a step failure.
    db.BeginTransaction();
    // SQLite does not nest BEGIN. The failed second one leaves the first transaction open, so the
    // commit that follows still succeeds.
    EXPECT_EQ(ThrownBy([&] { db.BeginTransaction(); }).code, 84);
    db.CommitTransaction();
}

TEST_F(BaseDBTest, ClosedDatabaseRefusesTransactionsAndSql) {
    // The plus sign turns each captureless lambda into a plain function pointer, giving the list a
    // single element type.
    for (auto* f : {+[](TinyDB& d) { d.BeginTransaction(); }, +[](TinyDB& d) { d.CommitTransaction(); },
                    +[](TinyDB& d) { d.RollbackTransaction(); }}) {
        const auto thrown = ThrownBy([&] { f(db); });
        EXPECT_EQ(thrown.code, 90);
        EXPECT_EQ(thrown.message, "isOpen");
    }
    EXPECT_EQ(ThrownBy([&] { db.Exec("SELECT 1;"); }).code, 90);
}

TEST_F(BaseDBTest, ExecAndGetTable) {
    db.Open(path.c_str());
    db.Insert("a", 1);
    db.Insert("b", 2);
    int rows = 0, columns = 0;
    // The result is one flat array with the column names first, and rows does not count them. With
    // two columns, row r and column c sit at (r + 1) * 2 + c, so the last value, 2, is at index 5.
    char** table = db.GetTable("SELECT name, n FROM t ORDER BY n;", rows, columns);
    ASSERT_EQ(rows, 2);
    ASSERT_EQ(columns, 2);
    EXPECT_STREQ(table[0], "name");
    EXPECT_STREQ(table[2], "a");
    EXPECT_STREQ(table[5], "2");
    // The table belongs to the caller and has to be given back through FreeTable.
    BaseDB::FreeTable(table);

    auto thrown = ThrownBy([&] { db.Exec("DROP TABLE nothere;"); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_EQ(thrown.message, "SQL Execute failed (1): no such table: nothere [DROP TABLE nothere;]");
    thrown = ThrownBy([&] { db.GetTable("SELECT * FROM nothere;", rows, columns); });
    EXPECT_EQ(thrown.code, 84);
    EXPECT_EQ(thrown.message, "SQL Get Table failed (1): no such table: nothere [SELECT * FROM nothere;]");
    EXPECT_EQ(db.GetLastErrorCode(), 1);
}

TEST_F(BaseDBTest, JournalModes) {
    db.Open(path.c_str());
    EXPECT_TRUE(db.SetJournalMode(SQLiteJournalModeTruncate));
    EXPECT_TRUE(db.SetJournalMode(SQLiteJournalModeWAL));
    EXPECT_TRUE(db.SetJournalMode(SQLiteJournalModeDelete));
    // A mode number outside the accepted range is a caller error and throws, where a closed
    // database merely returned false.
    EXPECT_EQ(ThrownBy([&] { db.SetJournalMode(3); }).code, 115);
    EXPECT_EQ(ThrownBy([&] { db.SetJournalMode(-1); }).code, 115);
}

TEST_F(BaseDBTest, StepFailureNamesCodeAndMessage) {
    db.Open(path.c_str());
    db.Exec("CREATE TABLE u (k TEXT UNIQUE);");
    db.RegisterSQL(2, "INSERT INTO u(k) VALUES (@k);");
    for (int i = 0; i < 2; ++i) {
        // The wrapper is created anew in each pass, so the second pass also shows that the shared
        // prepared statement can be bound and run again.
        SqlStatement s(db.GetStatement(2));
        s.Bind("@k", "same");
        if (i == 0) {
            EXPECT_EQ(s.Step(), 0);
        } else {
            const auto thrown = ThrownBy([&] { s.Step(); });
            EXPECT_EQ(thrown.code, 84);
            // 19 is SQLITE_CONSTRAINT, here caused by the second insert of the same key.
            EXPECT_EQ(thrown.message.rfind("Database request failed [19]: UNIQUE constraint failed", 0), 0u)
                << thrown.message;
        }
    }
}

TEST_F(BaseDBTest, LockedDatabaseFailsAtOnceAndLosesNothing) {
    // With a rollback journal, an exclusive transaction on another connection shuts out readers
    // and writers alike.
    db.pragmas = "PRAGMA journal_mode = DELETE;";
    db.Open(path.c_str());
    db.Insert("a", 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto thrown = ThrownBy([&] { db.Insert("b", 2); });
    EXPECT_EQ(thrown.code, 84);
    // 5 is SQLITE_BUSY, raised because the other connection still holds its lock.
    EXPECT_NE(thrown.message.find("[5]"), std::string::npos) << thrown.message;
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same insert works once the lock is gone, so the failed step left the statement usable
    // and the refused row was not stored.
    db.Insert("b", 2);
    EXPECT_EQ(db.Names(), (std::vector<std::string>{"a", "b"}));
}

// Threads sharing one database: each holds the lock around its statement use.
TEST_F(BaseDBTest, ThreadsShareOneConnectionUnderItsLock) {
    db.pragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;";
    db.Open(path.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                db.Insert(name.c_str(), i);
                // Reading at i = 0, 5, 10, 15 and 20 mixes full scans with the inserts of other
                // threads on the same connection.
                if (i % 5 == 0) db.Names();
            }
        });
    for (auto& thread : threads) thread.join();
    // 8 threads with 25 inserts give 200 rows; a lower number would mean that an insert was lost.
    EXPECT_EQ(db.Names().size(), 200u);
}

}  // namespace
