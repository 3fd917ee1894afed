// The consistency check's scratch database: recording, the seven questions
// and the totals, each question on a tree that holds exactly one fault.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diskcore/ConsistencyDB.h"
#include "tests/support/KDTestParamName.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Markers of the fixture: 32 lower-case hex characters, as on the bucket.
const std::string kDocs = "d0c5d0c5d0c5d0c5d0c5d0c5d0c5d0c5";
// kFileA has content in the sound tree, kOther is free for the faults to use, and kGone is never
// recorded as a marker itself, so an entry naming it as parent has lost its folder.
const std::string kFileA = "aaaa0000aaaa0000aaaa0000aaaa0000";
const std::string kOther = "0123456789abcdef0123456789abcdef";
const std::string kGone = "deaddeaddeaddeaddeaddeaddeaddead";

// Builds the object name of an entry below a folder. The root is the exception and is called
// "0.dir".
std::string Pointer(const std::string& parent, const std::string& marker) { return parent + "/" + marker; }

// One answer row in the order of the data model.
struct Row {
    int64_t objectId;
    std::string objectName;
    int64_t createDate;
    std::string marker;
    std::string parentMarker;
    std::string fileName;
    bool isDir;
    int64_t fileSize;
    int64_t storedSize;
    int32_t blockSize;
    int64_t lastModified;

    // Compares every field, so an expected row also pins the dates and both sizes.
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// Row would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.objectId << ", " << r.objectName << ", " << r.createDate << ", " << r.marker << ", "
        << r.parentMarker << ", '" << r.fileName << "', " << r.isDir << ", " << r.fileSize << ", " << r.storedSize
        << ", " << r.blockSize << ", " << r.lastModified << "}";
}

std::string Text(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Takes the list over and frees it on return, which is why the strings are copied into the rows
// first. The list must not be null; an answer without rows is a list whose GetFirst is null.
std::vector<Row> Rows(std::unique_ptr<ConsistencyList> list) {
    std::vector<Row> rows;
    for (ConsistencyObject* o = list->GetFirst(); o; o = o->next[0])
        rows.push_back({o->objectId, Text(o->objectName), o->createDate, Text(o->marker), Text(o->parentMarker),
                        Text(o->fileName), o->isDir, o->fileSize, o->storedSize, o->blockSize, o->lastModified});
    return rows;
}

// Rows of a table read through a connection of its own, after the database
// was closed (it locks the file exclusively while open).
std::vector<std::vector<std::string>> ReadTable(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Declared before the statement's owner so that it is destroyed after it: sqlite3_close
    // refuses to close a connection that still has an unfinalized statement.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(s, sqlite3_finalize);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            // SQLite returns a null pointer for an SQL NULL, from which no string can be built, so
            // the word NULL stands in for it.
            row.emplace_back(t ? t : "NULL");
        }
        rows.push_back(row);
    }
    return rows;
}

int64_t CountRows(const std::string& path, const std::string& table) {
    // A count always yields one row with one column. If the query failed there is no such row, and
    // at() throws, which fails the test instead of reading out of bounds.
    return std::stoll(ReadTable(path, "select count(*) from " + table + ";").at(0).at(0));
}

class ConsistencyDBTest : public ::testing::Test {
protected:
    void SetUp() override { db.Open(path.c_str()); }

    // A sound tree: the root, the folder "docs" holding "a.txt" (two blocks,
    // 30 bytes) and an empty file "empty" in the root without content.
    // Row ids 1 to 4 in that order.
    void AddHealthyTree() {
        // The root names itself as its parent, so it is not reported as an orphan. Its file name
        // is empty as well, yet the question about empty names must leave it out.
        db.AddPointer("0.dir", 0, "ROOT", "ROOT", "", true, 0, 0, 100);
        db.AddPointer(Pointer("ROOT", kDocs).c_str(), 1000, kDocs.c_str(), "ROOT", "docs", true, 0, 0, 100);
        db.AddPointer(Pointer(kDocs, kFileA).c_str(), 1001, kFileA.c_str(), kDocs.c_str(), "a.txt", false, 30, 4096,
                      100);
        db.AddPointer(Pointer("ROOT", kGone + "e").c_str(), 1002, (kGone + "e").c_str(), "ROOT", "empty", false, 0,
                      4096, 100);
        // The two blocks sum to 10 + 20 = 30, the size the entry "a.txt" states. Changing one
        // without the other would make the sound tree answer the size question and break the fault
        // cases.
        db.AddFileBlock(kFileA.c_str(), 0, 10, 100);
        db.AddFileBlock(kFileA.c_str(), 1, 20, 101);
    }

    // The order of these members matters: path is built from dir, and db, declared last, is
    // destroyed before the folder that holds its file.
    KDTestTempDir dir;
    std::string path = dir.File("consistency.db");
    ConsistencyDB db;
};

TEST_F(ConsistencyDBTest, ReopeningEmptiesEveryTable) {
    AddHealthyTree();
    db.AddChunk("vault", 3, 4096);
    db.Open(path.c_str());  // over the open connection
    db.AddPointer("0.dir", 0, "ROOT", "ROOT", "", true, 0, 0, 0);
    db.Close();
    // Four entries went in before the second Open and one after it, so a count of 1 shows that the
    // old ones were dropped.
    EXPECT_EQ(CountRows(path, "pointers"), 1);

    // The file now exists with one row in it, so this also covers emptying a database left by an
    // earlier object, not just by the same one.
    ConsistencyDB again;
    again.Open(path.c_str());
    again.Close();
    for (const char* table : {"pointers", "files", "blocks", "chunks"}) EXPECT_EQ(CountRows(path, table), 0) << table;
}

TEST_F(ConsistencyDBTest, AnExistingFileThatIsNoDatabaseIsReplaced) {
    db.Close();
    // The temporary stream is destroyed at the end of the statement, so the text is on disk and
    // the file closed before Open looks at it.
    std::ofstream(path) << "not a database";
    db.Open(path.c_str());
    // Starting at -1 tells a total that was written as 0 from one that was never written.
    int64_t files = -1, dirs = -1, size = -1, chunks = -1;
    db.GetFileTotals(files, dirs, size, chunks);
    EXPECT_EQ(files + dirs + size + chunks, 0);
}

TEST_F(ConsistencyDBTest, ALinkAtThePathIsReplacedNotFollowed) {
    db.Close();
    const std::string target = dir.File("elsewhere");
    std::ofstream(target) << "keep me";
    // The fixture's Open has already created a file here, and symlink fails on an existing path,
    // so the file has to go first.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    db.Open(path.c_str());
    db.Close();
    struct stat st {};
    // lstat looks at the path itself. stat would follow a link and report the regular file behind
    // it, hiding the very fault this test is after.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

// For kFileA the size is 10 + 20 + 30 = 60 and the date is the latest one, 700, although the block
// dated 600 came last. maxblocks is the highest index plus one: 3 for kFileA, but 5 for the lone
// block 4 of kOther, whose block count is 1. The difference between the two columns reveals the
// gap.
TEST_F(ConsistencyDBTest, BlocksOfOneMarkerSumIntoOneFileRow) {
    db.AddFileBlock(kFileA.c_str(), 0, 10, 500);
    db.AddFileBlock(kFileA.c_str(), 1, 20, 700);
    db.AddFileBlock(kFileA.c_str(), 2, 30, 600);
    db.AddFileBlock(kOther.c_str(), 4, 5, 1);  // a gap: block 4 seen alone
    // Needed before ReadTable, whose own connection could not read the file while this one holds
    // it locked.
    db.Close();
    const auto files = ReadTable(path,
                                 "select marker, filesize, blocks, maxblocks, lastmodified from files order by "
                                 "fileid;");
    const std::vector<std::vector<std::string>> expected{{kFileA, "60", "3", "3", "700"}, {kOther, "5", "1", "5", "1"}};
    EXPECT_EQ(files, expected);
    const auto blocks = ReadTable(path, "select marker, blockindex, blocksize from blocks order by blockid;");
    const std::vector<std::vector<std::string>> expectedBlocks{
        {kFileA, "0", "10"}, {kFileA, "1", "20"}, {kFileA, "2", "30"}, {kOther, "4", "5"}};
    EXPECT_EQ(blocks, expectedBlocks);
}

TEST_F(ConsistencyDBTest, ChunksAreRecordedAndSummed) {
    // The second chunk has an index and a size beyond 32 bits, so a narrowing anywhere on the way
    // would show: 4194304 + 6000000000 = 6004194304.
    db.AddChunk("vault-1", 1, 4194304);
    db.AddChunk("vault-1", 5000000000LL, 6000000000LL);
    int64_t files = -1, dirs = -1, size = -1, chunks = -1;
    db.GetFileTotals(files, dirs, size, chunks);
    EXPECT_EQ(chunks, 6004194304LL);
    db.Close();
    EXPECT_EQ(ReadTable(path, "select backupguid, chunkindex from chunks order by rowid;").at(1),
              (std::vector<std::string>{"vault-1", "5000000000"}));
}

// Names from the bucket reach the database as values and come back byte for byte.
struct NameCase {
    std::string what;
    std::string text;
};

// Every byte value except 0, which would end the string when it is passed on as a C string.
std::string BinaryBytes() {
    std::string s;
    for (int c = 1; c < 256; ++c) s += char(c);
    return s;
}

class ConsistencyNames : public ConsistencyDBTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ConsistencyNames, RoundTrip) {
    const std::string& text = GetParam().text;
    // The parent is kGone followed by the text, which matches no marker, so the missing-parent
    // question returns this row and serves as the way to read it back. The expected stored size
    // equals the entry's own size, 1, because no block was added.
    db.AddPointer(text.c_str(), 7, text.c_str(), (kGone + text).c_str(), text.c_str(), false, 1, 2, 3);
    auto rows = Rows(db.GetObjectsWithMissingParent());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{1, text, 7, text, kGone + text, text, false, 1, 1, 2, 3}));

    // A repair rewrites the row through the same binding.
    ConsistencyObject changed;
    // The id selects the row to rewrite; it is 1 because this is the first entry in a fresh
    // database.
    changed.objectId = 1;
    changed.objectName = ("x" + text).c_str();
    changed.marker = text.c_str();
    // Still no marker of any entry, since the row's own marker is the plain text. A parent that
    // existed would make the row vanish from the answer read below.
    changed.parentMarker = (text + "'").c_str();
    changed.fileName = (text + "%Q").c_str();
    changed.fileSize = 9;
    db.UpdatePointer(changed);
    rows = Rows(db.GetObjectsWithMissingParent());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].objectName, "x" + text);
    EXPECT_EQ(rows[0].parentMarker, text + "'");
    EXPECT_EQ(rows[0].fileName, text + "%Q");
    EXPECT_EQ(rows[0].fileSize, 9);
}

INSTANTIATE_TEST_SUITE_P(Names, ConsistencyNames,
                         ::testing::Values(NameCase{"quote", "it's"},
                                           NameCase{"quotes closing a literal", "a'); drop table pointers; --"},
                                           NameCase{"percent", "100% %s %d %Q"},
                                           NameCase{"binary bytes", BinaryBytes()},
                                           NameCase{"1023 bytes", std::string(1023, 'n')}),
                         [](const auto& info) { return KDTestParamName(info.param.what, info.index); });

// The baseline for the fault cases: because the tree alone answers nothing, any row they get comes
// from the added fault.
TEST_F(ConsistencyDBTest, ASoundTreeAnswersNothingAndTheRootIsNoEmptyName) {
    AddHealthyTree();
    EXPECT_TRUE(Rows(db.GetObjectsWithMissingParent()).empty());
    EXPECT_TRUE(Rows(db.GetDoublyLinkedFiles()).empty());
    EXPECT_TRUE(Rows(db.GetUnlinkedFiles()).empty());
    EXPECT_TRUE(Rows(db.GetHangingPointers()).empty());  // the empty file has no content and needs none
    EXPECT_TRUE(Rows(db.GetFileSizeMismatches()).empty());
    EXPECT_TRUE(Rows(db.GetDuplicateDirectoryEntries()).empty());
    EXPECT_TRUE(Rows(db.GetEmptyFilenames()).empty());
}

// One fault added to the sound tree; only its own question answers, with
// exactly the faulty rows.
struct FaultCase {
    // The sound tree holds four entries and one content row. An entry added by a fault therefore
    // gets id 5, and content of a new marker gets id 2, as the expected rows show.
    std::string what;
    std::function<void(ConsistencyDB&)> addFault;
    // Tied to the order of the table below: inserting a question anywhere but at the end shifts
    // the numbers in the cases.
    int question;  // index into Questions()
    std::vector<Row> expected;
};

using Question = std::unique_ptr<ConsistencyList> (ConsistencyDB::*)();
// The table holds pointers to member functions, so one loop can put every question to any
// database. It is built on the first call and shared afterwards.
const std::vector<std::pair<const char*, Question>>& Questions() {
    static const std::vector<std::pair<const char*, Question>> questions{
        {"missing parent", &ConsistencyDB::GetObjectsWithMissingParent},
        {"doubly linked", &ConsistencyDB::GetDoublyLinkedFiles},
        {"unlinked", &ConsistencyDB::GetUnlinkedFiles},
        {"hanging", &ConsistencyDB::GetHangingPointers},
        {"size mismatch", &ConsistencyDB::GetFileSizeMismatches},
        {"duplicate entries", &ConsistencyDB::GetDuplicateDirectoryEntries},
        {"empty names", &ConsistencyDB::GetEmptyFilenames},
    };
    return questions;
}

// Each fault is made so that it breaks one rule and keeps the other six. Expected rows are
// compared as a vector, so their order counts too: where two rows answer, the added entry 5 comes
// before entry 3.
std::vector<FaultCase> FaultCases() {
    const std::string a = Pointer(kDocs, kFileA);
    return {
        {"entry whose folder is gone",
         [](ConsistencyDB& db) {
             db.AddPointer(Pointer(kGone, kOther).c_str(), 2000, kOther.c_str(), kGone.c_str(), "orphan", false, 5,
                           4096, 300);
             // The block matches the stated size of 5. Without it the entry would also count as
             // one without content, and a second question would answer.
             db.AddFileBlock(kOther.c_str(), 0, 5, 300);
         },
         0,
         {{5, Pointer(kGone, kOther), 2000, kOther, kGone, "orphan", false, 5, 5, 4096, 300}}},
        {"two entries of one marker",
         [](ConsistencyDB& db) {
             // Same marker and same size as "a.txt", but another folder and another name, so
             // neither the size question nor the duplicate-name question is touched.
             db.AddPointer(Pointer("ROOT", kFileA).c_str(), 3000, kFileA.c_str(), "ROOT", "copy.txt", false, 30, 4096,
                           400);
         },
         1,
         {{5, Pointer("ROOT", kFileA), 3000, kFileA, "ROOT", "copy.txt", false, 30, 30, 4096, 400},
          {3, a, 1001, kFileA, kDocs, "a.txt", false, 30, 30, 4096, 100}}},
        {"content without an entry",
         [](ConsistencyDB& db) {
             // There is no entry to take values from, so the expected row is filled from the
             // content: the marker doubles as object name, parent and file name are empty, the
             // size is 40 + 2 = 42 and the date is the later one, 250. The leading 2 is the id of
             // the content row.
             db.AddFileBlock(kOther.c_str(), 0, 40, 200);
             db.AddFileBlock(kOther.c_str(), 1, 2, 250);
         },
         2,
         {{2, kOther, 0, kOther, "", "", false, 42, 42, 0, 250}}},
        {"entry without content",
         [](ConsistencyDB& db) {
             // The entry claims 7 bytes and no block is added. The empty file of the sound tree is
             // in the same position but claims 0 bytes, which is allowed. With no content to
             // measure, the stored size is expected to repeat the 7.
             db.AddPointer(Pointer(kDocs, kOther).c_str(), 2000, kOther.c_str(), kDocs.c_str(), "lost", false, 7, 4096,
                           300);
         },
         3,
         {{5, Pointer(kDocs, kOther), 2000, kOther, kDocs, "lost", false, 7, 7, 4096, 300}}},
        {"size differing from the content",
         [](ConsistencyDB& db) {
             // The entry says 99 and its single block 50. The answer keeps both, 99 as file size
             // and 50 as stored size, and carries the block's date 350 rather than the entry's
             // 300.
             db.AddPointer(Pointer(kDocs, kOther).c_str(), 2000, kOther.c_str(), kDocs.c_str(), "50", false, 99, 4096,
                           300);
             db.AddFileBlock(kOther.c_str(), 0, 50, 350);
         },
         4,
         {{5, Pointer(kDocs, kOther), 2000, kOther, kDocs, "50", false, 99, 50, 4096, 350}}},
        {"two entries of one name",
         [](ConsistencyDB& db) {
             // A different marker under the name "a.txt" in the same folder. Its block of 3 bytes
             // agrees with the entry, so only the name clashes.
             db.AddPointer(Pointer(kDocs, kOther).c_str(), 2000, kOther.c_str(), kDocs.c_str(), "a.txt", false, 3, 4096,
                           300);
             db.AddFileBlock(kOther.c_str(), 0, 3, 300);
         },
         5,
         {{5, Pointer(kDocs, kOther), 2000, kOther, kDocs, "a.txt", false, 3, 3, 4096, 300},
          {3, a, 1001, kFileA, kDocs, "a.txt", false, 30, 30, 4096, 100}}},
        {"entry without a name",
         [](ConsistencyDB& db) {
             // A folder needs no content, so the empty name stays the only fault. Unlike the root,
             // it has a parent other than itself.
             db.AddPointer(Pointer(kDocs, kOther).c_str(), 2000, kOther.c_str(), kDocs.c_str(), "", true, 0, 0, 300);
         },
         6,
         {{5, Pointer(kDocs, kOther), 2000, kOther, kDocs, "", true, 0, 0, 0, 300}}},
    };
}

class ConsistencyFaults : public ConsistencyDBTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConsistencyFaults, OnlyItsQuestionAnswersWithExactlyTheFaultyRows) {
    AddHealthyTree();
    GetParam().addFault(db);
    // All seven questions are asked in every case, so a query that grows too broad fails in the
    // cases of the other faults as well.
    for (size_t q = 0; q < Questions().size(); ++q) {
        const auto& [name, question] = Questions()[q];
        const std::vector<Row> rows = Rows((db.*question)());
        if (static_cast<int>(q) == GetParam().question)
            EXPECT_EQ(rows, GetParam().expected) << name;
        else
            EXPECT_TRUE(rows.empty()) << name << " answered " << ::testing::PrintToString(rows);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ConsistencyFaults, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return KDTestParamName(info.param.what, info.index); });

TEST_F(ConsistencyDBTest, RepairsChangeTheAnswers) {
    AddHealthyTree();
    db.AddPointer(Pointer(kGone, kOther).c_str(), 2000, kOther.c_str(), kGone.c_str(), "orphan", true, 0, 0, 300);
    // The child's folder is itself an orphan but does exist, so the child is not reported. Only
    // the direct parent counts, hence one row and not two.
    db.AddPointer(Pointer(kOther, "child").c_str(), 2001, "child", kOther.c_str(), "c", true, 0, 0, 300);
    auto orphans = db.GetObjectsWithMissingParent();
    ASSERT_EQ(orphans->Count(), 1);
    // Copies the object out of the list with all its fields, so that the update changes the parent
    // alone and writes the rest back as it was.
    ConsistencyObject moved = *orphans->GetFirst();
    moved.parentMarker = "ROOT";
    db.UpdatePointer(moved);
    EXPECT_TRUE(Rows(db.GetObjectsWithMissingParent()).empty());

    // Only the folder's own row goes; the child stays behind and now names a marker that no entry
    // has.
    db.DeletePointer(moved.objectId);  // its child loses its parent again
    const auto rows = Rows(db.GetObjectsWithMissingParent());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fileName, "c");
}

// In SQL a sum over no rows is NULL, not 0, so empty tables are a case of their own. The -1 start
// values show whether each total is really written.
TEST_F(ConsistencyDBTest, TotalsOfEmptyTablesAreZero) {
    int64_t files = -1, dirs = -1, size = -1, chunks = -1;
    db.GetFileTotals(files, dirs, size, chunks);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(dirs, 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(chunks, 0);
}

TEST_F(ConsistencyDBTest, TotalsCountEntriesAndSumTheirSizes) {
    AddHealthyTree();
    // No block is added for this file, yet it counts in full: the totals come from the entries,
    // not from the content. With "a.txt" and "empty" that makes 3 files and 5000000000 + 30 + 0
    // bytes; the 2 folders are the root and "docs".
    db.AddPointer("big", 0, kOther.c_str(), "ROOT", "big", false, 5000000000LL, 0, 0);
    int64_t files = -1, dirs = -1, size = -1, chunks = -1;
    db.GetFileTotals(files, dirs, size, chunks);
    EXPECT_EQ(files, 3);
    EXPECT_EQ(dirs, 2);
    EXPECT_EQ(size, 5000000030LL);
    EXPECT_EQ(chunks, 0);
}

TEST_F(ConsistencyDBTest, ADatabaseThatCannotBeCreatedFails) {
    db.Close();
    ConsistencyDB other;
    auto missingFolder = ThrownBy([&] { other.Open(dir.File("no/such/folder/consistency.db").c_str()); });
    EXPECT_EQ(missingFolder.code, 84);
    EXPECT_NE(missingFolder.message.find("Failed to open database file"), std::string::npos) << missingFolder.message;
    // A failed Open must leave the object closed, and the same object is then used for a second
    // attempt below.
    EXPECT_FALSE(other.IsOpen());

    // Closing left the database file in place, and mkdir would fail on it.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder where the file belongs cannot be removed
    auto folder = ThrownBy([&] { other.Open(path.c_str()); });
    EXPECT_EQ(folder.code, 84);
    EXPECT_NE(folder.message.find("Failed to open database file"), std::string::npos) << folder.message;
    EXPECT_FALSE(other.IsOpen());
}

TEST_F(ConsistencyDBTest, MisuseFailsClearly) {
    EXPECT_EQ(ThrownBy([&] { db.GetConsistencyListForSql("select nonsense from nowhere;"); }).code, 84);
    // Valid SQL this time, but one column cannot fill a row of the data model. The code is the
    // same as for broken SQL, so the message is checked as well.
    auto tooFewColumns = ThrownBy([&] { db.GetConsistencyListForSql("select 1;"); });
    EXPECT_EQ(tooFewColumns.code, 84);
    EXPECT_NE(tooFewColumns.message.find("Failed to get consistency list"), std::string::npos);
    db.Close();
    // Using a closed database is told apart from a failing query by its own code, 90 instead of
    // 84, for writing and for asking alike.
    EXPECT_EQ(ThrownBy([&] { db.AddPointer("x", 0, "m", "p", "f", false, 0, 0, 0); }).code, 90);
    EXPECT_EQ(ThrownBy([&] { db.GetEmptyFilenames(); }).code, 90);
}

TEST(ConsistencyList, DeletingANullListIsHarmless) {
    DeleteConsistencyList(nullptr);
    auto* list = new ConsistencyList;
    // The list owns what is put into it, so deleting the list has to free this object too.
    list->PutRear(new ConsistencyObject);
    DeleteConsistencyList(list);  // the sanitizer build sees a leak otherwise
}

}  // namespace
