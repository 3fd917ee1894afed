// The take-over of an older client's queue log and pending upload data, on
// cache folders built in a temporary folder, a real cache.db and file cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "diskformats/LegacyQueueImport.h"
#include "diskformats/LegacyQueueLog.h"
#include "tests/diskformats/OldCacheFolderTest.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/FakeDirectoryProvider.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

using namespace std::string_literals;

// An operation record; attributes is the version-6 line (null: version 5).
std::string Op(int type, const std::string& path, const std::string& source = "*", long size = 0,
               const char* attributes = nullptr) {
    // Six lines make a record: the header with the type, the path, the source, two zeros and the
    // size. Version 6 adds a seventh with the attributes, so a log containing such records needs
    // kVersion6 ahead of them or the lines would be counted wrongly.
    std::string record =
        "0 " + std::to_string(type) + "\n" + path + "\n" + source + "\n0\n0\n" + std::to_string(size) + "\n";
    if (attributes != nullptr) record += std::string(attributes) + "\n";
    return record;
}
// Marks one earlier operation as completed. It names none, so the reader has to pair it by order.
const std::string kDone = "0 -1\n";
const std::string kVersion6 = "-1 6\n";

// A copy of the fields the tests compare. It stays valid after the operation has gone back to its
// pool, and its std::string keeps the NULs of an attribute text.
struct Queued {
    OperationType type;
    std::string path, srcpath;
    int64_t filesize;
    std::string attributes;
    bool attrset;
    bool operator==(const Queued&) const = default;
};
// Lets a failed comparison print the rows in readable form.
std::ostream& operator<<(std::ostream& out, const Queued& q) {
    return out << q.type << " " << q.path << " <" << q.srcpath << "> " << q.filesize << " attrset " << q.attrset;
}

class LegacyQueueImportTest : public OldCacheFolderTest {
protected:
    void SetUp() override {
        // The base's set-up runs first, since the file cache is opened on its folder and database.
        OldCacheFolderTest::SetUp();
        cache.Init(&provider, &db, folder.c_str(), 120, 0);
    }
    void PutLog(const std::string& content) { Put(kLegacyQueueLogName, content); }

    // The queue: rows of cache.db, as the write-behind queue stores them.
    void Add(const QueuedOperation& fields) {
        // The count goes up before the comparison, so a refused call counts too and failAt 0
        // matches nothing. The throw comes before the row is stored, as when the queue itself
        // fails.
        if (failAt == ++adds) KD_THROW_MSG(xDatabaseFailure, "scripted failure");
        QueuedOperation op;
        op.type = fields.type;
        op.path = fields.path;
        op.srcpath = fields.srcpath;
        op.filesize = fields.filesize;
        op.attributes = fields.attributes;
        op.attrset = fields.attrset;
        db.AddQueuedOperation(op);
    }
    void Import() {
        // The import gets the queue as a callback, which lets a test make one chosen add fail. It
        // keeps such a failure to itself: the tests call on without catching anything.
        CheckQueueImport(cache, db, [this](const QueuedOperation& fields) { Add(fields); });
    }

    std::vector<Queued> Rows() {
        QueuedOperationPool pool(4, 25);
        QueuedOperationList list;
        db.GetQueuedOperations(list, pool);
        std::vector<Queued> out;
        // An operation taken off the list is this loop's to give back, so its fields are copied
        // before the release.
        while (QueuedOperation* q = list.RemoveFirst()) {
            out.push_back({q->type, q->path.GetString(), q->srcpath.GetString(), q->filesize,
                           std::string(q->attributes.GetString(), q->attributes.GetLength()), q->attrset});
            pool.Release(q);
        }
        return out;
    }
    // The queued data of key: its local file's content, or nullopt.
    std::optional<std::string> Data(const std::string& key) {
        // No row means the cache knows nothing under the key, which is different from a row with
        // an empty file.
        CacheEntryPtr row = OwnCacheEntry(&db, db.GetCacheEntry(key.c_str()));
        if (!row) return std::nullopt;
        EXPECT_EQ(row->type, CacheEntryTypeQueuedData);
        return Read(cache.GetPathForCachedFile(row->cacheid).GetString());
    }
    void ExpectLogGone() {
        EXPECT_FALSE(Exists(folder + kLegacyQueueLogName));
        CStr progress;
        // The import's progress has to go with the log. A missing key and an empty value both
        // count as cleared.
        if (db.GetKeyValue(kLegacyQueueImportKey, progress)) {
            EXPECT_STREQ(progress, "");
        }
    }

    // Declared before the cache, so it is still there while the cache, which was given its
    // address, is destroyed.
    FakeDirectoryProvider provider;
    FileCache cache{clock};
    int adds = 0;
    int failAt = 0;  // the add that throws, 0 none
};

TEST_F(LegacyQueueImportTest, NoLogNothingHappens) {
    Import();
    EXPECT_TRUE(Rows().empty());
}

TEST_F(LegacyQueueImportTest, EveryOperationCompletedImportsNothingAndDeletesTheLog) {
    // Three operations and three completions: the first completes "/a", the later two "/b" and
    // "/c".
    PutLog(Op(CreateDir, "/a") + kDone + Op(DeleteFile, "/b") + Op(SetAttr, "/c") + kDone + kDone);
    Import();
    EXPECT_TRUE(Rows().empty());
    // Nothing reached the queue at any time, so finished work is sorted out before the adding
    // starts and not queued and removed again.
    EXPECT_EQ(adds, 0);
    ExpectLogGone();
}

TEST_F(LegacyQueueImportTest, PendingOperationsOfEveryKindAreQueuedInLogOrder) {
    // The log calls the data "/.tmp/3.temp", while the folder holds it under the legacy object
    // name for that path: two components, with the points written "_-".
    Put("2._-tmp.3_-temp.file", "data");
    // Of the ten operations seven are queued: "/done" is completed, and the move and the unknown
    // type 77 are passed over without ending the import.
    PutLog(Op(CreateDir, "/done") + kDone +                          //
           Op(CreateDir, "/d") +                                     //
           Op(Write, "/d/f", "/.tmp/3.temp", 4) +                    //
           Op(CopyFile, "/d/g", "/d/f") +                            //
           Op(DeleteFile, "/old", "*") + Op(DeleteDir, "/olddir") +  //
           Op(ArchiveCleanup, "30") + Op(ChkDsk, "*") +              //
           Op(MoveFile, "/m", "/n") + Op(77, "/unknown"));

    Import();

    const std::vector<Queued> rows = Rows();
    ASSERT_EQ(rows.size(), 7u);
    // The key is made during the import, so the test checks its form, 32 lower-case hex digits,
    // and then uses it in the expected row.
    const std::string key = rows[1].srcpath;
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A "*" in the log stands for nothing and arrives as an empty text, both as a source and as
    // the path of ChkDsk. The path "30" of ArchiveCleanup is kept.
    const std::vector<Queued> expected = {
        {CreateDir, "/d", "", 0, "", false},      {Write, "/d/f", key, 4, "", false},
        {CopyFile, "/d/g", "/d/f", 0, "", false}, {DeleteFile, "/old", "", 0, "", false},
        {DeleteDir, "/olddir", "", 0, "", false}, {ArchiveCleanup, "30", "", 0, "", false},
        {ChkDsk, "", "", 0, "", false},
    };
    EXPECT_EQ(rows, expected);
    // The data moved into the file cache under the key.
    EXPECT_EQ(Data(key), "data");
    EXPECT_FALSE(Exists(folder + "2._-tmp.3_-temp.file"));
    // The four bytes of "data" are counted in the cache's size, so the moved file takes part in
    // its bookkeeping.
    EXPECT_EQ(cache.GetCurrentCacheSize(), 4);
    ExpectLogGone();
}

TEST_F(LegacyQueueImportTest, CompletionsPairWithTheLogsOwnRecordsOnly) {
    // Queued from cache.db before the import.
    QueuedOperation earlier;
    earlier.type = DeleteFile;
    earlier.path = "/earlier";
    db.AddQueuedOperation(earlier);

    PutLog(kDone +                                     // before any operation: nothing
           Op(77, "/dropped") + Op(CreateDir, "/a") +  //
           kDone +                                     // the dropped record's
           Op(CreateDir, "/b") + kDone +               // /a's
           kDone + kDone +                             // /b's, then nothing left
           Op(CreateDir, "/c"));

    Import();

    // The log has two completions more than it has operations to complete. Applied to the queue,
    // they would have removed "/earlier".
    const std::vector<Queued> expected = {{DeleteFile, "/earlier", "", 0, "", false},
                                          {CreateDir, "/c", "", 0, "", false}};
    EXPECT_EQ(Rows(), expected);
}

TEST_F(LegacyQueueImportTest, AWriteWithoutItsDataIsStillQueued) {
    // Data of number 0 exists, but a source path of another form names none.
    Put("2._-tmp.0_-temp.file", "not this write's");
    PutLog(Op(Write, "/missing", "/.tmp/9.temp", 5) + Op(Write, "/odd", "/.tmp/x.temp", 3) +
           Op(Write, "/odd2", "/.tmp/1.tempx", 3) + Op(Write, "/neg", "/.tmp/0.temp", -1));

    Import();

    const std::vector<Queued> rows = Rows();
    // "/neg" with its size of -1 gives no row; the other three are queued even though no data is
    // found for them.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, "/missing");
    EXPECT_EQ(rows[0].filesize, 5);
    for (const Queued& row : rows) EXPECT_EQ(Data(row.srcpath), std::nullopt) << row;
    // The upload will find no data: the cache has no copy under the key.
    EXPECT_FALSE(cache.GetReadHandle(rows[0].srcpath.c_str(), false, nullptr));
    EXPECT_EQ(Read(folder + "2._-tmp.0_-temp.file"), "not this write's");
}

TEST_F(LegacyQueueImportTest, Version6AttributesArriveWithNulSeparators) {
    Put("2._-tmp.1_-temp.file", "x");
    // Records before the version line have six lines and those after it seven, so the reader has
    // to switch in the middle of the log. The attribute literals are split because a hex escape
    // takes in all hex digits that follow it.
    PutLog(Op(SetAttr, "/v5") +  // version 5: no text, nothing to set
           kVersion6 +
           Op(SetAttr, "/f", "*", 0,
              "mode\x01"
              "33188\x01") +
           Op(Write, "/w", "/.tmp/1.temp", 1,
              "uid\x01"
              "0\x01") +                                  //
           Op(Write, "/plain", "/.tmp/2.temp", 1, "*") +  //
           Op(SetAttr, "/none", "*", 0, "*") +
           Op(CreateDir, "/d", "*", 0, "*"));

    Import();

    const std::vector<Queued> rows = Rows();
    // Two of the six operations are missing: "/v5" and "/none" are attribute changes without a
    // text and would do nothing. "/plain" and "/d" have none either, but they still have work to
    // do.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (Queued{SetAttr, "/f", "", 0,
                               "mode\0"
                               "33188\0"s,
                               true}));
    EXPECT_EQ(rows[1].path, "/w");
    EXPECT_EQ(rows[1].attributes,
              "uid\0"
              "0\0"s);
    EXPECT_TRUE(rows[1].attrset);
    EXPECT_EQ(rows[2].path, "/plain");
    EXPECT_FALSE(rows[2].attrset);
    EXPECT_EQ(rows[3], (Queued{CreateDir, "/d", "", 0, "", false}));
}

TEST_F(LegacyQueueImportTest, ReadingEndsAtTheFirstRecordThatIsCutShortOrTooLong) {
    // With the slash these are 1023 and 1024 bytes, one on each side of the limit.
    const std::string longest = "/" + std::string(1022, 'p');
    const std::string tooLong = "/" + std::string(1023, 'p');
    // Each tail follows two good records. Where it goes on with "/after", that record is sound by
    // itself, and its absence shows that reading does not pick up again behind a bad one.
    const struct {
        const char* what;
        std::string tail;
    } cases[] = {
        {"truncated record", "0 2\n/x\n*\n0\n"},
        {"last line without its end", "0 2\n/x\n*\n0\n0\n0"},
        {"empty path line", Op(DeleteFile, "")},
        {"path over 1023 bytes", Op(DeleteFile, tooLong) + Op(CreateDir, "/after")},
        {"header over 1023 bytes", "0 " + std::string(1030, '2') + "\n" + Op(CreateDir, "/after")},
        {"unknown version", "-1 7\n" + Op(CreateDir, "/after")},
        {"no header", "two words\n" + Op(CreateDir, "/after")},
        {"size not a number", "0 4\n/x\n*\n0\n0\nz\n" + Op(CreateDir, "/after")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rounds share one database, so the rows of the round before have to go first.
        db.Exec("delete from queuedoperations;");
        PutLog(Op(CreateDir, "/a") + Op(DeleteFile, longest) + c.tail);
        Import();
        const std::vector<Queued> rows = Rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].path, "/a");
        EXPECT_EQ(rows[1].path, longest);
        // The log is deleted despite its bad end: what could be read is queued, and keeping it
        // would stop each later import at the same place.
        ExpectLogGone();
    }
}

TEST_F(LegacyQueueImportTest, AFailedImportKeepsTheLogAndTheNextStartQueuesOnlyTheRest) {
    Put("2._-tmp.1_-temp.file", "one");
    Put("2._-tmp.2_-temp.file", "two");
    const std::string log =
        Op(Write, "/1", "/.tmp/1.temp", 3) + Op(Write, "/2", "/.tmp/2.temp", 3) + Op(CreateDir, "/3");
    PutLog(log);
    // The add for "/2" will fail after its data has been moved, so the move has to be undone, and
    // "/3" behind it must not be tried.
    failAt = 2;

    Import();

    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(Exists(folder + kLegacyQueueLogName));
    // The refused write's data is back where the log names it.
    EXPECT_EQ(Read(folder + "2._-tmp.2_-temp.file"), "two");
    // Just "one" is counted; the bytes of "two" were taken off again when the file went back.
    EXPECT_EQ(cache.GetCurrentCacheSize(), 3);

    failAt = 0;
    Import();

    const std::vector<Queued> rows = Rows();
    // Three rows and not four: the second import goes on at "/2" and does not queue "/1" again.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, "/1");
    EXPECT_EQ(Data(rows[0].srcpath), "one");
    EXPECT_EQ(rows[1].path, "/2");
    EXPECT_EQ(Data(rows[1].srcpath), "two");
    EXPECT_EQ(rows[2].path, "/3");
    EXPECT_EQ(cache.GetCurrentCacheSize(), 6);
    ExpectLogGone();
}

TEST_F(LegacyQueueImportTest, DataThatCannotBeMovedOrALogThatCannotBeReadEndsTheImportKeepingBoth) {
    Put("2._-tmp.1_-temp.file", "one");
    PutLog(Op(CreateDir, "/d") + Op(Write, "/1", "/.tmp/1.temp", 3));
    {
        FaultInjectingFileSystem faults(folder);
        // With every read failing the log can't be read at all, so not even the directory before
        // the write is queued.
        faults.FailNth(FileCall::kRead, 1, EIO, FaultInjectingFileSystem::kAlways);
        ScopedFileSystemCalls installed(faults);
        Import();
        // Makes sure the fault was really met; otherwise the expectations could hold for another
        // reason.
        EXPECT_TRUE(faults.Fired());
    }
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(Exists(folder + kLegacyQueueLogName));
    {
        FaultInjectingFileSystem faults(folder);
        faults.FailNth(FileCall::kRename, 1, EIO, FaultInjectingFileSystem::kAlways);
        ScopedFileSystemCalls installed(faults);
        Import();
        EXPECT_TRUE(faults.Fired());
    }
    // "/d" comes before the write and needs no data, so it is queued. The write whose file can't
    // be renamed is not, unlike a write whose file does not exist.
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Read(folder + "2._-tmp.1_-temp.file"), "one");
    EXPECT_TRUE(Exists(folder + kLegacyQueueLogName));
    EXPECT_EQ(cache.GetCurrentCacheSize(), 0);

    Import();

    const std::vector<Queued> rows = Rows();
    // The row for "/d" is from the import before, and this one adds the write alone.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/d");
    EXPECT_EQ(Data(rows[1].srcpath), "one");
    ExpectLogGone();
}

TEST_F(LegacyQueueImportTest, LinksAreNeitherReadNorMoved) {
    KDTestTempDir outside;
    std::ofstream(outside.File("log")) << Op(CreateDir, "/from-a-link");
    ASSERT_EQ(::symlink(outside.File("log").c_str(), (folder + kLegacyQueueLogName).c_str()), 0);
    Import();
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(Exists(folder + kLegacyQueueLogName));
    // The link has to go before PutLog, which would otherwise write through it into the file
    // outside.
    ASSERT_EQ(::unlink((folder + kLegacyQueueLogName).c_str()), 0);

    std::ofstream(outside.File("data")) << "outside";
    ASSERT_EQ(::symlink(outside.File("data").c_str(), (folder + "2._-tmp.4_-temp.file").c_str()), 0);
    PutLog(Op(Write, "/w", "/.tmp/4.temp", 7));
    Import();
    const std::vector<Queued> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // The write is queued as if its data were missing: the link stays in the folder and its target
    // keeps its content.
    EXPECT_EQ(Data(rows[0].srcpath), std::nullopt);
    EXPECT_TRUE(Exists(folder + "2._-tmp.4_-temp.file"));
    EXPECT_EQ(Read(outside.File("data")), "outside");
}

TEST(DecodeLegacyAttributeText, StarIsNoneAndOnesBecomeNuls) {
    // A single "*" means no attributes. "**" below is an ordinary text and stays as it is, so the
    // length has to be looked at along with the first character.
    EXPECT_EQ(DecodeLegacyAttributeText("*", 1).GetLength(), 0u);
    const CStr text = DecodeLegacyAttributeText(
        "a\x01"
        "b\x01",
        4);
    EXPECT_EQ(std::string(text.GetString(), text.GetLength()), "a\0b\0"s);
    EXPECT_EQ(std::string(DecodeLegacyAttributeText("**", 2).GetString()), "**");
}

}  // namespace
