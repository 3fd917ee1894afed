/*
 * Checks the normal behaviour of the cache database: its schema, its entries and listings, the
 * queue, key values and use from several threads. The tests write through the public operations
 * and read the result back through them or through raw SQL on the same connection. Two rules run
 * through many of them. An entry or list that was handed out has to go back to the database or its
 * pool, and a file row pushed off its path is either returned to the caller or reported to the
 * displaced handler, whose reports the fixture collects.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/CacheDBFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using CacheDBTest = CacheDBFixture;

// Gives the full paths in list order, so a comparison also checks the order of the listing.
std::vector<std::string> Names(const DirectoryList& list) {
    std::vector<std::string> out;
    for (DirectoryEntry* e = list.GetFirst(); e; e = e->next[0]) out.emplace_back(e->path);
    return out;
}

TEST_F(CacheDBTest, SchemaHoldsExactlyTheFourTablesAndSevenIndexes) {
    // The table sqlite_sequence is made by SQLite itself for the AUTOINCREMENT ids. An index made
    // implicitly for a constraint would show up in this list too.
    EXPECT_EQ(Column("select type || ' ' || name from sqlite_master order by type, name;"),
              (std::vector<std::string>{"index cacheentries_cacheid_type", "index cacheentries_dirty",
                                        "index cacheentries_path", "index direntries_filename",
                                        "index direntries_parentid", "index keyvalues_key",
                                        "index queuedoperations_operationsid", "table cacheentries", "table direntries",
                                        "table keyvalues", "table queuedoperations", "table sqlite_sequence"}));
    EXPECT_EQ(Column("PRAGMA user_version;"), std::vector<std::string>{"2"});
    // The data column stands last, which is also where ALTER TABLE puts a column added to an older
    // table.
    EXPECT_EQ(Column("select name from pragma_table_info('cacheentries') order by cid;"),
              (std::vector<std::string>{"cacheid", "path", "type", "lastcheck", "etag", "size", "dirty", "data"}));
    // The log mode is stored in the file, but synchronous and locking_mode belong to a connection,
    // so these must be read through the database's own one.
    EXPECT_EQ(Column("PRAGMA journal_mode;"), std::vector<std::string>{"wal"});
    EXPECT_EQ(Column("PRAGMA synchronous;"), std::vector<std::string>{"2"});  // FULL
    EXPECT_EQ(Column("PRAGMA locking_mode;"), std::vector<std::string>{"exclusive"});
    EXPECT_EQ(Column("PRAGMA page_size;"), std::vector<std::string>{"4096"});
}

TEST_F(CacheDBTest, CreatedFileIsPrivate) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheDBTest, ReopeningKeepsEveryRow) {
    // The time 5000000000 and the size 2^33 do not fit in 32 bits, so a narrowing on the way to
    // the file or back would show.
    const int64_t file = db->AddFile("/f", CacheEntryTypeFile, INT64_C(5000000000), "e1", INT64_C(1) << 33);
    DirectoryList list;
    list.AddEntry("/d/x", false, 3, 4, 5, false);
    const int64_t listing = db->AddDirectoryList("/d", "e2", &list);
    db->MarkCacheEntryDirty(listing, true);
    db->AddUpdateKeyValue("lastarchivetime", "123");
    QueuedOperation op;
    op.type = Write;
    op.path = "/q";
    db->AddQueuedOperation(op);

    Reopen();
    Reopen();  // the schema runs again over existing tables
    // The holders refer to *db, which Reopen destroys and replaces, so they are made only after
    // the last Reopen.
    EntryHolder f{*db, db->GetCacheEntry("/f")};
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cacheid, file);
    EXPECT_EQ(f->lastcheck, INT64_C(5000000000));
    EXPECT_EQ(f->size, INT64_C(1) << 33);
    EntryHolder d{*db, db->GetCacheEntryByID(listing)};
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->dirty);
    // The caller owns the returned listing.
    std::unique_ptr<DirectoryList> entries(db->GetDatabaseDirectoryListing(listing, "/d"));
    EXPECT_EQ(Names(*entries), std::vector<std::string>{"/d/x"});
    CStr value;
    EXPECT_TRUE(db->GetKeyValue("lastarchivetime", value));
    EXPECT_STREQ(value, "123");
    QueuedOperationPool pool(4, 25);
    QueuedOperationList queue;
    // The records in the queue come from the pool and have to be given back once they have been
    // read.
    db->GetQueuedOperations(queue, pool);
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.GetFirst()->operationid, op.operationid);
    while (QueuedOperation* q = queue.RemoveFirst()) pool.Release(q);
}

TEST_F(CacheDBTest, EntryFieldsRoundTrip) {
    const int64_t id = db->AddFile("/a", CacheEntryTypeQueuedData, 77, nullptr, 5);
    EntryHolder e{*db, db->GetCacheEntry("/a")};
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cacheid, id);
    EXPECT_STREQ(e->path, "/a");
    EXPECT_EQ(e->type, CacheEntryTypeQueuedData);
    EXPECT_EQ(e->lastcheck, 77);
    EXPECT_TRUE(e->etag.IsEmpty());  // null etag stored empty
    EXPECT_EQ(e->size, 5);
    EXPECT_FALSE(e->dirty);
    // The type is checked as well, because an empty text and NULL would look alike in the entry.
    EXPECT_EQ(Column("select typeof(etag) || ':' || etag from cacheentries;"), std::vector<std::string>{"text:"});

    // Every column written back, an etag with a NUL byte kept exactly.
    e->path = "/b";
    e->type = CacheEntryTypeFile;
    e->lastcheck = INT64_C(1) << 40;
    e->etag.Empty();
    // The explicit length keeps the NUL in the middle. The etag was emptied first so that it holds
    // just these three bytes.
    e->etag.CoreAddChars("x\0y", 3);
    e->size = INT64_C(3) << 32;
    e->dirty = true;
    // The row is found by the entry's cacheid, which is why the path can be changed by the same
    // call.
    db->UpdateCacheEntry(e.entry);
    EXPECT_EQ(db->GetCacheEntry("/a"), nullptr);
    EntryHolder b{*db, db->GetCacheEntryByID(id)};
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->path, "/b");
    EXPECT_EQ(b->type, CacheEntryTypeFile);
    EXPECT_EQ(b->lastcheck, INT64_C(1) << 40);
    EXPECT_EQ(std::string(b->etag.GetString(), b->etag.GetLength()), std::string("x\0y", 3));
    EXPECT_EQ(b->size, INT64_C(3) << 32);
    EXPECT_TRUE(b->dirty);

    db->UpdateEntryCheckTime(id, INT64_C(6000000000));
    db->MarkCacheEntryDirty(id, false);
    // Entries are copies of their row at the time of reading: b still has the old time and flag,
    // so the row is read again.
    EntryHolder c{*db, db->GetCacheEntry("/b")};
    EXPECT_EQ(c->lastcheck, INT64_C(6000000000));
    EXPECT_FALSE(c->dirty);
    EXPECT_EQ(db->GetCacheEntryByID(id + 100), nullptr);
}

TEST_F(CacheDBTest, Expired) {
    CacheEntry e;
    e.lastcheck = 1000;
    // A limit of -1 means that the entry does not expire, however late it is.
    EXPECT_FALSE(e.Expired(-1, INT64_C(1) << 40));
    // The age must exceed the limit: 1100 - 1000 = 100 is still valid, 101 is not.
    EXPECT_FALSE(e.Expired(100, 1100));
    EXPECT_TRUE(e.Expired(100, 1101));
    // A check time of 0 is what the expire operations write, and with a real clock it is older
    // than a limit such as 120.
    e.lastcheck = 0;
    EXPECT_TRUE(e.Expired(120, kNow));
}

TEST_F(CacheDBTest, EmptyResults) {
    // A query without matches gives a null list, not an empty one, so callers have to test for
    // null before walking it.
    EXPECT_EQ(db->GetCacheEntriesByType(CacheEntryTypeFile), nullptr);
    EXPECT_EQ(db->GetDirtyCacheEntries(CacheEntryTypeDirectory), nullptr);
    EXPECT_EQ(db->GetCacheEntriesUnderPath("/a", CacheEntryTypeFile), nullptr);
    EXPECT_EQ(db->GetTotalSizeByType(CacheEntryTypeFile), 0);
    // A null list stores a directory row without entries. Reading it gives a real but empty list,
    // unlike the queries above.
    const int64_t id = db->AddDirectoryList("/d", "e", nullptr);
    std::unique_ptr<DirectoryList> list(db->GetDatabaseDirectoryListing(id, "/d"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(db->GetDatabaseDirectoryEntry(id, "x", "/d"), nullptr);
    // A missing key leaves the caller's value as it was, so a default can be set beforehand.
    CStr value("kept");
    EXPECT_FALSE(db->GetKeyValue("nothing", value));
    EXPECT_STREQ(value, "kept");
    // Releasing null is allowed, so the result of a lookup can be released without a test.
    db->DeleteCacheEntryList(nullptr);
    db->ReleaseCacheEntry(nullptr);
}

TEST_F(CacheDBTest, ReadsByTypeSizeAndDirtiness) {
    // 3 * 2^31 and 2^31 add up to 2^33, which the check writes as 2 << 32, so the sum has to be
    // made in 64 bits. The 99 bytes of "/in" belong to another type and are not counted.
    AddFile("/a", INT64_C(3) << 31);
    AddFile("/b", INT64_C(1) << 31);
    AddFile("/in", 99, CacheEntryTypeIncoming);
    const int64_t d1 = db->AddDirectoryList("/d1", "e", nullptr);
    db->AddDirectoryList("/d2", "e", nullptr);
    db->MarkCacheEntryDirty(d1, true);
    EXPECT_EQ(db->GetTotalSizeByType(CacheEntryTypeFile), INT64_C(2) << 32);
    // The temporary holder lives to the end of the statement, so the list is freed only after its
    // paths have been copied and sorted.
    EXPECT_EQ(ListHolder({*db, db->GetCacheEntriesByType(CacheEntryTypeFile)}).Paths(),
              (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(ListHolder({*db, db->GetDirtyCacheEntries(CacheEntryTypeDirectory)}).Paths(),
              std::vector<std::string>{"/d1"});
    EXPECT_EQ(db->GetDirtyCacheEntries(CacheEntryTypeFile), nullptr);
}

// Passed to the scan as its untyped context. The scan ends once seen holds stopAfter paths.
struct ScanState {
    CacheDB* db;
    std::vector<std::string> seen;
    size_t stopAfter;
};

TEST_F(CacheDBTest, ScanByTypeHandsOverEachEntryAndStopsEarly) {
    for (const char* p : {"/1", "/2", "/3", "/4"}) AddFile(p);
    AddFile("/listing-is-not-a-file", 0, CacheEntryTypeDirectory);
    // The callback gets ownership of the entry, so the path is copied before the release. Its
    // result decides whether the scan goes on: with stopAfter 2 the first call gives 1 < 2, true,
    // and the second 2 < 2, false.
    auto callback = +[](CacheEntry* entry, void* context) {
        auto* state = static_cast<ScanState*>(context);
        state->seen.emplace_back(entry->path.GetString());
        state->db->ReleaseCacheEntry(entry);
        return state->seen.size() < state->stopAfter;
    };
    // The limit of 100 is beyond the four files, so this scan ends by running out of rows.
    ScanState all{db.get(), {}, 100};
    db->GetCacheEntriesByType(CacheEntryTypeFile, callback, &all);
    // Sorted because the order of the scan is not part of what is tested.
    std::sort(all.seen.begin(), all.seen.end());
    EXPECT_EQ(all.seen, (std::vector<std::string>{"/1", "/2", "/3", "/4"}));
    ScanState two{db.get(), {}, 2};
    db->GetCacheEntriesByType(CacheEntryTypeFile, callback, &two);
    EXPECT_EQ(two.seen.size(), 2u);
}

TEST_F(CacheDBTest, RemoveCacheEntryTakesItsListingEntries) {
    db->RemoveCacheEntry("/nothing");  // no row: an empty transaction
    db->RemoveCacheEntry(12345);
    DirectoryList list;
    list.AddEntry("/d/x", false, 1, 1, 1, false);
    const int64_t d = db->AddDirectoryList("/d", "e", &list);
    const int64_t f = AddFile("/f");
    db->RemoveCacheEntry("/d");
    db->RemoveCacheEntry(f);
    EXPECT_TRUE(Paths().empty());
    // The listing's entries must go with its row, or they would stay behind under a parentid that
    // no longer exists.
    EXPECT_EQ(Column("select count(*) from direntries;"), std::vector<std::string>{"0"});
    EXPECT_EQ(db->GetCacheEntryByID(d), nullptr);
    EXPECT_TRUE(displaced.empty());  // asked for, not displaced
}

TEST_F(CacheDBTest, ReplaceFileEntry) {
    const int64_t incoming = db->AddFile("0123456789abcdef0123456789abcdef", CacheEntryTypeIncoming, 1, "", 0);
    // Starts at -1, so that the 0 expected below proves the call has written it.
    int64_t oldSize = -1;
    EXPECT_EQ(db->ReplaceFileEntry("/p", incoming, "e1", 100, CacheEntryTypeFile, oldSize), nullptr);
    EXPECT_EQ(oldSize, 0);
    {
        EntryHolder e{*db, db->GetCacheEntry("/p")};
        ASSERT_TRUE(e);
        EXPECT_EQ(e->cacheid, incoming);
        EXPECT_EQ(e->type, CacheEntryTypeFile);
        // The row was created with check time 1; binding it to a path sets the clock's current
        // time.
        EXPECT_EQ(e->lastcheck, kNow);
        EXPECT_STREQ(e->etag, "e1");
        EXPECT_EQ(e->size, 100);
        EXPECT_FALSE(e->dirty);
    }
    // The same cacheid again: nothing displaced, the size it had comes back.
    EXPECT_EQ(db->ReplaceFileEntry("/p", incoming, nullptr, 120, CacheEntryTypeFile, oldSize), nullptr);
    EXPECT_EQ(oldSize, 100);
    // Another file bound to the path displaces the first one.
    const int64_t second = db->AddFile("fedcba9876543210fedcba9876543210", CacheEntryTypeIncoming, 1, "", 0);
    // The displaced row is handed to the caller, who must release it. It has the size 120 from the
    // last call, while oldSize speaks of the row being bound, which had 0.
    EntryHolder old{*db, db->ReplaceFileEntry("/p", second, "e2", 7, CacheEntryTypeFile, oldSize)};
    ASSERT_TRUE(old);
    EXPECT_EQ(old->cacheid, incoming);
    EXPECT_EQ(old->size, 120);
    EXPECT_EQ(oldSize, 0);
    EXPECT_EQ(db->GetCacheEntryByID(incoming), nullptr);
    EXPECT_EQ(Paths(), std::vector<std::string>{"/p"});
    EXPECT_TRUE(displaced.empty());  // returned, not reported
}

TEST_F(CacheDBTest, RenamePathMovesTheSubtreeAndReportsDisplacedFiles) {
    // Files and a listing below "/a" move. The row "/a" itself and "/ab/x", which only begins with
    // the same letters, must stay where they are.
    const int64_t x = AddFile("/a/x");
    const int64_t z = AddFile("/a/y/z");
    DirectoryList list;
    list.AddEntry("/a/y/z", false, 1, 1, 1, false);
    const int64_t y = db->AddDirectoryList("/a/y", "e", &list);
    AddFile("/a");
    AddFile("/ab/x");
    // Stands where "/a/x" will arrive. The size 42 identifies it in the report.
    const int64_t oldBx = AddFile("/b/x", 42);
    // A listing in the way goes with its entries and is not reported.
    DirectoryList in;
    in.AddEntry("/b/y/old", false, 1, 1, 1, false);
    const int64_t oldBy = db->AddDirectoryList("/b/y", "e", &in);
    AddFile("/b/keep");

    // "/a/x" becomes "/b/x", "/a/y" becomes "/b/y" and "/a/y/z" becomes "/b/y/z". The moved rows
    // keep their cacheids, and "/b/keep" stays because nothing arrives on its path.
    db->RenamePath("/a", "/b");
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/ab/x", "/b/keep", "/b/x", "/b/y", "/b/y/z"}));
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/b/x")})->cacheid, x);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/b/y/z")})->cacheid, z);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/b/y")})->cacheid, y);
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_EQ(displaced[0].cacheid, oldBx);
    EXPECT_EQ(displaced[0].path, "/b/x");
    EXPECT_EQ(displaced[0].size, 42);
    // The entries of the displaced listing are gone, so they cannot turn up under the listing that
    // took its place.
    EXPECT_EQ(Column("select count(*) from direntries where parentid = " + std::to_string(oldBy) + ";")[0], "0");
    // Entries are stored by parentid and bare filename, and the full path is put together when
    // reading. The moved listing therefore shows "/b/y/z" once it is read under its new path.
    std::unique_ptr<DirectoryList> moved(db->GetDatabaseDirectoryListing(y, "/b/y"));
    EXPECT_EQ(Names(*moved), std::vector<std::string>{"/b/y/z"});
}

// Names holding pattern characters touch only their own subtree.
TEST_F(CacheDBTest, PatternCharactersInNamesMatchOnlyThemselves) {
    // Covers the characters special to GLOB (*, ? and [ ]) and to LIKE (% and _), and the
    // backslash as a common escape.
    const char* const dirs[] = {"/a*", "/a?", "/[ab]", "/a%", "/a_", "/a\\"};
    // Rows that a pattern would catch by mistake: "/a?" taken as a pattern fits "/ab/f", and
    // "/[ab]" fits "/a/f" and "/b/f". The names without a further slash are files that must not
    // count as lying below themselves.
    const char* const others[] = {"/ab/f", "/aa/f", "/a/f", "/b/f", "/a*b/f", "/a*", "/a*x", "/a?", "/[ab]"};
    for (const char* d : dirs) {
        SCOPED_TRACE(d);
        // Starts the round without rows from the one before.
        db->RemoveCacheEntriesByType(CacheEntryTypeFile);
        for (const char* o : others) AddFile(o);
        const std::string inside = std::string(d) + "/f";
        const std::string deeper = std::string(d) + "/s/g";
        AddFile(inside.c_str());
        AddFile(deeper.c_str());
        EXPECT_EQ(ListHolder({*db, db->GetCacheEntriesUnderPath(d, CacheEntryTypeFile)}).Paths(),
                  (std::vector<std::string>{inside, deeper}));
        // Only the two rows below d may change their path; the other nine must be found as they
        // were added.
        db->RenamePath(d, "/moved");
        std::vector<std::string> expected(std::begin(others), std::end(others));
        expected.push_back("/moved/f");
        expected.push_back("/moved/s/g");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Paths(), expected);
        // Moves back, so that a name with such characters is also used as the target.
        db->RenamePath("/moved", d);
    }
    EXPECT_TRUE(displaced.empty());
}

TEST_F(CacheDBTest, UpdateCacheEntryPathDisplacesTheRowInTheWay) {
    const int64_t a = AddFile("/a", 5);
    const int64_t b = AddFile("/b", 9);
    // The row from "/a" keeps its cacheid under the new path, and the old row of "/b" is removed
    // and reported.
    db->UpdateCacheEntryPath("/a", "/b");
    EXPECT_EQ(Paths(), std::vector<std::string>{"/b"});
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/b")})->cacheid, a);
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_EQ(displaced[0].cacheid, b);
    EXPECT_EQ(displaced[0].size, 9);
    // Moving a missing path or onto itself displaces nothing.
    db->UpdateCacheEntryPath("/none", "/b");
    // The row in the way would be the moved row itself here, and it must not be deleted.
    db->UpdateCacheEntryPath("/b", "/b");
    EXPECT_EQ(Paths(), std::vector<std::string>{"/b"});
    EXPECT_EQ(displaced.size(), 1u);
}

// The handler runs once the operation has let go of the database, so it may
// take locks that come before the database lock (the file cache's size lock).
TEST_F(CacheDBTest, DisplacedRowsAreReportedOutsideTheDatabaseLock) {
    bool otherThreadGotTheLock = false;
    int calls = 0;
    // Takes the place of the fixture's handler, so displaced is not filled in this test.
    db->SetDisplacedEntryHandler([&](const CacheEntry&) {
        ++calls;
        // The attempt comes from another thread, because a lock that allows re-entry would let its
        // own holder in again and prove nothing.
        std::thread other([&] {
            otherThreadGotTheLock = db->TryLock();
            if (otherThreadGotTheLock) db->Unlock();
        });
        // The join comes before the handler returns, so the flag is written before the test reads
        // it.
        other.join();
    });
    AddFile("/a");
    AddFile("/b");
    db->UpdateCacheEntryPath("/a", "/b");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(otherThreadGotTheLock);
}

TEST_F(CacheDBTest, ListingStoredWhereAFileStoodReportsTheFile) {
    const int64_t f = AddFile("/d", 33);
    DirectoryList list;
    list.AddEntry("/d/x", false, 1, 2, 3, false);
    // The database shares this clock, so the listing's check time shows when it was stored and
    // differs from the file's.
    clock->SetWallTime(kNow + 50);
    const int64_t d = db->AddDirectoryList("/d", "etag", &list);
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_EQ(displaced[0].cacheid, f);
    EXPECT_EQ(displaced[0].type, CacheEntryTypeFile);
    EntryHolder e{*db, db->GetCacheEntry("/d")};
    EXPECT_EQ(e->cacheid, d);
    EXPECT_EQ(e->type, CacheEntryTypeDirectory);
    EXPECT_EQ(e->lastcheck, kNow + 50);
    EXPECT_EQ(e->size, 0);
    // A listing replacing a listing: the old entries go, nothing is reported.
    DirectoryList second;
    second.AddEntry("/d/y", false, 1, 2, 3, false);
    // A replaced listing gets a new row and a new cacheid, so an id kept from before no longer
    // leads to it.
    const int64_t d2 = db->AddDirectoryList("/d", "etag2", &second);
    EXPECT_EQ(displaced.size(), 1u);
    EXPECT_EQ(Column("select filename from direntries;"), std::vector<std::string>{"y"});
    EXPECT_NE(d2, d);
}

TEST_F(CacheDBTest, ListingEntriesKeepEveryField) {
    const int64_t id = db->AddDirectoryList("/dir", "e", nullptr);
    DirectoryEntry file("/dir/b.txt", false, INT64_C(1) << 35, INT64_C(4102444800), 4096);
    // Names and values each end in a NUL and the last value is empty: 4 + 4 + 6 + 1 = 15 bytes.
    // The length has to be given, as the text would otherwise stop after "md5".
    file.attributes.CoreAddChars("md5\0abc\0ctime\0\0", 15);
    file.SetMarker("obj-17");
    DirectoryEntry sub("/dir/a", true, 0, 5, 0);
    db->AddUpdateDirectoryEntry(id, &file);
    db->AddUpdateDirectoryEntry(id, &sub);

    std::unique_ptr<DirectoryList> list(db->GetDatabaseDirectoryListing(id, "/dir"));
    // The entries were added in the other order, so the sorting comes from the read.
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"/dir/a", "/dir/b.txt"}));  // filename order
    DirectoryEntry* b = list->GetLast();
    EXPECT_FALSE(b->isDirectory);
    EXPECT_EQ(b->size, INT64_C(1) << 35);
    EXPECT_EQ(b->modifiedTime, INT64_C(4102444800));
    EXPECT_EQ(b->blockSize, 4096);
    EXPECT_EQ(std::string(b->attributes.GetString(), b->attributes.GetLength()),
              std::string("md5\0abc\0ctime\0\0", 15));
    EXPECT_STREQ(b->marker, "obj-17");
    DirectoryEntry* a = list->GetFirst();
    EXPECT_TRUE(a->isDirectory);
    // An entry without a marker reads back as null, not as an empty string.
    EXPECT_EQ(a->marker, nullptr);
    EXPECT_EQ(a->attributes.GetLength(), 0u);

    std::unique_ptr<DirectoryEntry> one(db->GetDatabaseDirectoryEntry(id, "b.txt", "/dir"));
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->path, "/dir/b.txt");
    // A single entry belongs to no list's allocator, so the caller deletes it directly.
    EXPECT_EQ(one->allocator, nullptr);
    EXPECT_EQ(std::string(one->attributes.GetString(), one->attributes.GetLength()),
              std::string("md5\0abc\0ctime\0\0", 15));

    // Replacing by name, changing the time, removing.
    DirectoryEntry smaller("/elsewhere/b.txt", false, 1, 2, 3);
    db->AddUpdateDirectoryEntry(id, &smaller);
    db->UpdateDirectoryEntryModifiedTime(id, "a", INT64_C(5000000000));
    list.reset(db->GetDatabaseDirectoryListing(id, "/dir"));
    EXPECT_EQ(list->GetLast()->size, 1);
    EXPECT_EQ(list->GetLast()->marker, nullptr);
    EXPECT_EQ(list->GetFirst()->modifiedTime, INT64_C(5000000000));
    db->RemoveDirectoryEntry(id, "a");
    list.reset(db->GetDatabaseDirectoryListing(id, "/dir"));
    EXPECT_EQ(Names(*list), std::vector<std::string>{"/dir/b.txt"});
    // The root's entries are "/name".
    const int64_t root = db->AddDirectoryList("", "e", nullptr);
    DirectoryEntry top("/top", true, 0, 0, 0);
    db->AddUpdateDirectoryEntry(root, &top);
    list.reset(db->GetDatabaseDirectoryListing(root, ""));
    EXPECT_EQ(Names(*list), std::vector<std::string>{"/top"});
}

// A full path of 1023 characters is read; 1024 fails the whole read.
TEST_F(CacheDBTest, PathLengthLimitOfListingReads) {
    // With the slash the directory part takes 1001 characters. A name of 22 makes 1023 and still
    // fits, while one of 23 makes 1024.
    const std::string directory = "/" + std::string(999, 'd');  // 1000 characters
    const int64_t id = db->AddDirectoryList(directory.c_str(), "e", nullptr);
    const std::string fits(1023 - 1001, 'f');
    const std::string tooLong(1024 - 1001, 'g');
    for (const std::string& name : {fits, std::string("a"), tooLong}) {
        DirectoryEntry e((directory + "/" + name).c_str(), false, 1, 1, 1);
        // Storing does not check the length, so the long name gets in and fails only when it is
        // read.
        db->AddUpdateDirectoryEntry(id, &e);
    }
    std::unique_ptr<DirectoryEntry> ok(db->GetDatabaseDirectoryEntry(id, fits.c_str(), directory.c_str()));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(std::strlen(ok->path), 1023u);
    const std::string message = "File path too long: " + directory + "/" + tooLong;
    // The delete is there for the case that the read succeeds, as the result would then be owned
    // here.
    auto thrown = ThrownBy([&] { delete db->GetDatabaseDirectoryEntry(id, tooLong.c_str(), directory.c_str()); });
    EXPECT_EQ(thrown.code, 13);
    EXPECT_EQ(thrown.message, message);
    // One name that is too long fails the listing as a whole, though "a" and the 1023-character
    // path could be read.
    thrown = ThrownBy([&] { delete db->GetDatabaseDirectoryListing(id, directory.c_str()); });
    EXPECT_EQ(thrown.code, 13);
    EXPECT_EQ(thrown.message, message);
    // The database goes on working; long paths are stored and found exactly.
    const std::string p1023 = "/" + std::string(1022, 'p');
    // The limit does not hold for paths of cache entries. The shorter path is a prefix of this
    // one, so a lookup that cut it off would find the wrong row.
    const std::string p1024 = "/" + std::string(1023, 'p');
    AddFile(p1023.c_str());
    AddFile(p1024.c_str());
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry(p1024.c_str())})->path.GetLength(), 1024u);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry(p1023.c_str())})->path.GetLength(), 1023u);
}

TEST_F(CacheDBTest, RemoveAndExpireByType) {
    AddFile("/f1");
    AddFile("/f2");
    DirectoryList list;
    list.AddEntry("/d/x", false, 1, 1, 1, false);
    db->AddDirectoryList("/d", "e", &list);
    db->ExpireCacheEntryByType("/f1", CacheEntryTypeDirectory);  // wrong type: unchanged
    db->ExpireCacheEntryByType("/none", CacheEntryTypeFile);
    // The temporary holder keeps the entry valid until the comparison is done, then releases it.
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/f1")})->lastcheck, kNow);
    // Expiring keeps the row and sets its check time to 0; the other file is not touched.
    db->ExpireCacheEntryByType("/f1", CacheEntryTypeFile);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/f1")})->lastcheck, 0);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/f2")})->lastcheck, kNow);
    db->ExpireCacheEntriesByType(CacheEntryTypeDirectory);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/d")})->lastcheck, 0);
    EXPECT_EQ(EntryHolder({*db, db->GetCacheEntry("/f2")})->lastcheck, kNow);
    // Removing by type also has to clear the listings' entries, which are kept in another table.
    db->RemoveCacheEntriesByType(CacheEntryTypeDirectory);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/f1", "/f2"}));
    EXPECT_EQ(Column("select count(*) from direntries;")[0], "0");
    db->RemoveCacheEntriesByType(CacheEntryTypeFile);
    EXPECT_TRUE(Paths().empty());
}

TEST_F(CacheDBTest, KeyValues) {
    CStr value;
    db->AddUpdateKeyValue("backupJob[j1].lastStart", "100");
    // Writing a key again replaces its value, as the key is unique.
    db->AddUpdateKeyValue("backupJob[j1].lastStart", "200");
    db->AddUpdateKeyValue("empty", nullptr);
    EXPECT_TRUE(db->GetKeyValue("backupJob[j1].lastStart", value));
    EXPECT_STREQ(value, "200");
    // A key stored with null is found and reads as empty, which differs from a missing key.
    EXPECT_TRUE(db->GetKeyValue("empty", value));
    EXPECT_STREQ(value, "");
    EXPECT_FALSE(db->GetKeyValue("backupJob[j2].lastStart", value));
    // The percent sign is compared as a plain character, so it does not find the key for j1.
    EXPECT_FALSE(db->GetKeyValue("backupJob[j%].lastStart", value));
}

TEST_F(CacheDBTest, QueuedOperations) {
    QueuedOperation write;
    write.type = Write;
    write.path = "/w";
    write.srcpath = "0123456789abcdef0123456789abcdef";
    write.filesize = INT64_C(5) << 32;
    write.attributes.CoreAddChars("a\0b\0", 4);
    write.attrset = true;
    QueuedOperation move;
    move.type = MoveDir;
    move.path = "/to";
    move.srcpath = "/from";
    // Ids grow with each insert, and reading the queue follows them, so operations come back in
    // the order they were added.
    const int64_t first = db->AddQueuedOperation(write);
    const int64_t second = db->AddQueuedOperation(move);
    EXPECT_EQ(write.operationid, first);
    EXPECT_GT(second, first);
    CStr attributes;
    attributes.CoreAddChars("x\0y\0", 4);
    // Changes the attributes and their flag of the second row only; the checks on w show that the
    // first kept its own.
    db->UpdateQueuedOperationAttributes(second, attributes, true);

    QueuedOperationPool pool(1, 25);
    QueuedOperationList queue;
    QueuedOperation* stale = pool.Get();  // a reused record holds what its last user left
    stale->inProgress = true;
    stale->attributes = "old";
    pool.Release(stale);
    // The read has to set all fields of a record, including inProgress and empty attributes. The
    // stale record may serve for either row, so both are checked.
    db->GetQueuedOperations(queue, pool);
    ASSERT_EQ(queue.Count(), 2);
    QueuedOperation* w = queue.GetFirst();
    QueuedOperation* m = queue.GetLast();
    EXPECT_EQ(w->operationid, first);
    EXPECT_EQ(w->type, Write);
    EXPECT_STREQ(w->path, "/w");
    EXPECT_STREQ(w->srcpath, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(w->filesize, INT64_C(5) << 32);
    EXPECT_EQ(std::string(w->attributes.GetString(), w->attributes.GetLength()), std::string("a\0b\0", 4));
    EXPECT_TRUE(w->attrset);
    EXPECT_FALSE(w->inProgress);
    EXPECT_EQ(m->type, MoveDir);
    EXPECT_STREQ(m->srcpath, "/from");
    EXPECT_EQ(std::string(m->attributes.GetString(), m->attributes.GetLength()), std::string("x\0y\0", 4));
    EXPECT_TRUE(m->attrset);
    EXPECT_FALSE(m->inProgress);
    while (QueuedOperation* q = queue.RemoveFirst()) pool.Release(q);

    db->DeleteQueuedOperation(first);
    // The queue was emptied by the loop above, so the count shows just what this second read has
    // added.
    db->GetQueuedOperations(queue, pool);
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.GetFirst()->operationid, second);
    while (QueuedOperation* q = queue.RemoveFirst()) pool.Release(q);
}

// The queued write's data is bound and its row stored by one commit; an
// incoming row's commit may skip its sync, but every other commit stays
// synchronous FULL.
TEST_F(CacheDBTest, QueuedDataBindsWithItsRowAndIncomingRowsKeepLaterCommitsDurable) {
    // Asks the database's own connection, as the setting is not stored in the file. The value 2
    // means FULL.
    const auto synchronous = [&] { return Column("PRAGMA synchronous;"); };
    EXPECT_EQ(synchronous(), std::vector<std::string>{"2"});
    const int64_t id = db->AddIncomingFile("0123456789abcdef0123456789abcdef", 7);
    // A lower setting used for the incoming row's commit has to be back at FULL by the time the
    // call returns.
    EXPECT_EQ(synchronous(), std::vector<std::string>{"2"});
    {
        // The block releases the entry before Reopen destroys the database that it belongs to.
        CacheEntryPtr incoming = OwnCacheEntry(db.get(), db->GetCacheEntryByID(id));
        ASSERT_TRUE(incoming);
        EXPECT_EQ(incoming->type, CacheEntryTypeIncoming);
        EXPECT_EQ(incoming->lastcheck, 7);
    }

    QueuedOperation op;
    op.type = Write;
    op.path = "/w";
    op.srcpath = "fedcba9876543210fedcba9876543210";
    op.filesize = 4;
    int64_t oldSize = -1;
    // Turns the incoming row into the queued data's row: the new path is the operation's srcpath
    // and the size becomes 4. Null means that nothing stood at that path, and oldSize is the 0 the
    // row had before.
    EXPECT_EQ(db->BindQueuedData(id, op.srcpath.GetString(), 4, op, oldSize), nullptr);
    EXPECT_EQ(oldSize, 0);
    EXPECT_GT(op.operationid, 0);
    Reopen();
    CacheEntryPtr bound = OwnCacheEntry(db.get(), db->GetCacheEntry("fedcba9876543210fedcba9876543210"));
    ASSERT_TRUE(bound);
    // The same row as before the bind, so the cacheid handed out for the incoming file stays
    // valid.
    EXPECT_EQ(bound->cacheid, id);
    EXPECT_EQ(bound->type, CacheEntryTypeQueuedData);
    EXPECT_EQ(bound->size, 4);
    QueuedOperationPool pool(1, 25);
    QueuedOperationList queue;
    db->GetQueuedOperations(queue, pool);
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.GetFirst()->operationid, op.operationid);
    EXPECT_STREQ(queue.GetFirst()->srcpath, "fedcba9876543210fedcba9876543210");
    while (QueuedOperation* q = queue.RemoveFirst()) pool.Release(q);
}

TEST_F(CacheDBTest, ClosedDatabaseRefusesOperations) {
    db->Close();
    // One read, one write and one move. The plus sign turns each lambda into the same function
    // pointer type, which the list needs.
    for (auto* f : {+[](CacheDB& d) { d.GetCacheEntry("/a"); },
                    +[](CacheDB& d) { d.AddFile("/a", CacheEntryTypeFile, 0, "", 0); },
                    +[](CacheDB& d) { d.RenamePath("/a", "/b"); }}) {
        const auto thrown = ThrownBy([&] { f(*db); });
        EXPECT_EQ(thrown.code, 128);
        EXPECT_EQ(thrown.message, "The cache database is not open");
    }
}

// Eight threads adding, reading, renaming and scanning one database; run
// under ThreadSanitizer too.
TEST_F(CacheDBTest, ThreadsShareOneDatabase) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            // Each thread works below its own folder, so the final counts do not depend on how the
            // threads interleave.
            const std::string base = "/t" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                const std::string p = base + "/f" + std::to_string(i);
                AddFile(p.c_str(), i);
                db->ReleaseCacheEntry(db->GetCacheEntry(p.c_str()));
                // Runs for i = 0, 5, 10 and 15 and reads the rows of all threads, while the others
                // add and rename theirs.
                if (i % 5 == 0) db->DeleteCacheEntryList(db->GetCacheEntriesByType(CacheEntryTypeFile));
            }
            // The target folder is new and belongs to one thread, so no row is in the way. The
            // fixture's displaced vector has no lock of its own and is not touched here.
            db->RenamePath(base.c_str(), (base + "-moved").c_str());
            db->DeleteCacheEntryList(db->GetCacheEntriesUnderPath((base + "-moved").c_str(), CacheEntryTypeFile));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(Paths().size(), 160u);
    // The sizes 0 to 19 add up to 190 for each thread, and 8 * 20 files make the 160 paths above.
    EXPECT_EQ(db->GetTotalSizeByType(CacheEntryTypeFile), 8 * 190);
    EXPECT_TRUE(displaced.empty());
}

}  // namespace
