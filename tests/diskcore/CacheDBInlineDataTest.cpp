// Queued data kept in its cacheentries row, and the step that adds the
// column to a database of the first layout.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "tests/diskcore/CacheDBFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using CacheDBInlineDataTest = CacheDBFixture;

// Serves as the path of the data's row and as srcpath of the queued operation, which is how the
// two are tied together.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// Builds a queued write whose data is stored under kKey. Its operationid stays 0 until the
// database has stored the row.
QueuedOperation WriteOf(const char* path, int64_t size) {
    QueuedOperation op;
    op.type = Write;
    op.path = path;
    op.srcpath = kKey;
    op.filesize = size;
    return op;
}

// Reads the queue and gives its ids in queue order. The records belong to the pool, so each id is
// copied before its record is released for reuse.
std::vector<int64_t> QueuedIds(CacheDB& db) {
    QueuedOperationPool pool(1, 25);
    QueuedOperationList queue;
    db.GetQueuedOperations(queue, pool);
    std::vector<int64_t> ids;
    while (QueuedOperation* q = queue.RemoveFirst()) {
        ids.push_back(q->operationid);
        pool.Release(q);
    }
    return ids;
}

TEST_F(CacheDBInlineDataTest, BytesAndTheirRowAreStoredInOneCommit) {
    // Three kinds of content: none at all, four bytes with a NUL and a non-ASCII byte, and 70000
    // bytes, far more than one 4096-byte page. The explicit length 4 is needed because a plain C
    // string would end at the NUL.
    for (const std::string& bytes : {std::string(), std::string("a\0b\xff", 4), std::string(70000, '\x01')}) {
        QueuedOperation op = WriteOf("/w", int64_t(bytes.size()));
        const int64_t id = db->AddQueuedInlineData(kKey, bytes.data(), int64_t(bytes.size()), op);
        EXPECT_GT(op.operationid, 0);
        // A new connection reads what was committed to the file, not what the old one still had in
        // memory.
        Reopen();
        CacheEntryPtr row = OwnCacheEntry(db.get(), db->GetCacheEntry(kKey));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->cacheid, id);
        EXPECT_EQ(row->type, CacheEntryTypeQueuedData);
        EXPECT_TRUE(row->inlineData);  // also when empty: an empty blob, not NULL
        EXPECT_EQ(row->size, int64_t(bytes.size()));
        std::string read;
        // The result tells whether the row has data at all, so empty data still gives true with an
        // empty string.
        ASSERT_TRUE(db->GetInlineData(id, read));
        EXPECT_EQ(read, bytes);
        EXPECT_EQ(QueuedIds(*db), std::vector<int64_t>{op.operationid});
        // The next round stores under the same key and paths are unique, so both rows have to go
        // first.
        db->DeleteQueuedOperation(op.operationid);
        db->RemoveCacheEntry(id);
    }
}

TEST_F(CacheDBInlineDataTest, AFailedInsertOfTheRowStoresNeither) {
    // The trigger refuses the second of the two inserts, so the data's row must be undone with it.
    db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON queuedoperations BEGIN SELECT RAISE(ABORT, 'full'); END");
    QueuedOperation op = WriteOf("/w", 3);
    EXPECT_EQ(ThrownBy([&] { db->AddQueuedInlineData(kKey, "abc", 3, op); }).code, xDatabaseFailure);
    // The caller's operation must not carry an id that no row has.
    EXPECT_EQ(op.operationid, 0);
    EXPECT_TRUE(Paths().empty());
    EXPECT_TRUE(QueuedIds(*db).empty());
}

TEST_F(CacheDBInlineDataTest, BindingTheRowToAPathDropsItsBytes) {
    QueuedOperation op = WriteOf("/w", 3);
    const int64_t id = db->AddQueuedInlineData(kKey, "abc", 3, op);
    // Rewriting the row's fields keeps them.
    {
        // The block returns the entry to the pool before the row is changed further. Writing back
        // an entry, which has only a flag for the data, must leave the bytes in place.
        CacheEntryPtr row = OwnCacheEntry(db.get(), db->GetCacheEntryByID(id));
        db->UpdateCacheEntry(row.get());
    }
    std::string read;
    EXPECT_TRUE(db->GetInlineData(id, read));
    int64_t oldSize = 0;
    // Nothing stood at "/w", so no displaced entry comes back. oldSize is the size this same row
    // had before, 3.
    EXPECT_EQ(db->ReplaceFileEntry("/w", id, "etag", 3, CacheEntryTypeFile, oldSize), nullptr);
    EXPECT_EQ(oldSize, 3);
    // A row bound to a path no longer has inline data, and the read says so with false instead of
    // giving an empty string.
    EXPECT_FALSE(db->GetInlineData(id, read));
    CacheEntryPtr bound = OwnCacheEntry(db.get(), db->GetCacheEntry("/w"));
    ASSERT_TRUE(bound);
    EXPECT_FALSE(bound->inlineData);
    EXPECT_EQ(bound->type, CacheEntryTypeFile);
}

// The first layout, as older builds made it (user_version 1, no data column).
constexpr char kFirstLayout[] =
    "PRAGMA user_version = 1;"
    "CREATE TABLE cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path text not null COLLATE BINARY, type "
    "integer not null, lastcheck integer not null, etag text not null, size integer not null, dirty boolean not null);"
    "CREATE UNIQUE INDEX cacheentries_path on cacheentries (path);"
    "CREATE INDEX cacheentries_cacheid_type on cacheentries (cacheid,type);"
    "CREATE INDEX cacheentries_dirty on cacheentries (dirty);"
    "CREATE TABLE direntries (parentid integer not null, filename text not null COLLATE BINARY, size integer not "
    "null, blksize integer not null, modtime integer not null, isdir boolean not null, attributes text, marker text);"
    "CREATE INDEX direntries_parentid on direntries (parentid);"
    "CREATE UNIQUE INDEX direntries_filename on direntries (parentid, filename);"
    "CREATE TABLE keyvalues (key text not null, value text);"
    "CREATE UNIQUE INDEX keyvalues_key on keyvalues (key);"
    "CREATE TABLE queuedoperations (operationid integer PRIMARY KEY AUTOINCREMENT, optype integer not null, path "
    "text, srcpath text, filesize integer, attributes text, attrset boolean);"
    "CREATE INDEX queuedoperations_operationsid on queuedoperations(operationid);"
    "INSERT INTO cacheentries (path, type, lastcheck, etag, size, dirty) VALUES ('/old', 0, 5, 'e', 4, 0);"
    "INSERT INTO cacheentries (path, type, lastcheck, etag, size, dirty) VALUES "
    "('fedcba9876543210fedcba9876543210', 3, 5, '', 9, 0);"
    "INSERT INTO queuedoperations (optype, path, srcpath, filesize, attributes, attrset) VALUES "
    "(6, '/q', 'fedcba9876543210fedcba9876543210', 9, '', 0);";

// Uses a plain SQLite connection, past all of CacheDB's own checks. The CacheDB must be closed at
// that time, as it holds the file exclusively.
void RunRaw(const std::string& path, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

TEST_F(CacheDBInlineDataTest, AFirstLayoutDatabaseOpensWithEveryRowAndGainsTheColumn) {
    db->Close();
    db = std::make_unique<CacheDB>(clock);
    // The fixture has already created a file of the current layout. It is removed with its log and
    // shared memory files (the empty suffix is the database itself), so that the script starts
    // from nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    RunRaw(path, kFirstLayout);
    OpenDatabase();
    // Version 2 marks the layout with the data column; the open itself has raised it from 1.
    EXPECT_EQ(Column("PRAGMA user_version;"), std::vector<std::string>{"2"});
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/old", "fedcba9876543210fedcba9876543210"}));
    {
        CacheEntryPtr old = OwnCacheEntry(db.get(), db->GetCacheEntry("/old"));
        ASSERT_TRUE(old);
        EXPECT_EQ(old->etag, "e");
        EXPECT_FALSE(old->inlineData);
        CacheEntryPtr data = OwnCacheEntry(db.get(), db->GetCacheEntry("fedcba9876543210fedcba9876543210"));
        ASSERT_TRUE(data);
        EXPECT_FALSE(data->inlineData);  // its bytes are in its local file
    }
    // The operation inserted by the script is still queued after the upgrade.
    EXPECT_EQ(QueuedIds(*db).size(), 1u);
    QueuedOperation op = WriteOf("/w", 2);
    db->AddQueuedInlineData(kKey, "hi", 2, op);

    // An older build sets the version back but keeps the column: opening
    // again neither fails nor loses the bytes.
    db->Close();
    // Now the version says 1 while the data column exists. SQLite refuses to add a column twice,
    // so the upgrade step cannot rely on the version number alone.
    RunRaw(path, "PRAGMA user_version = 1;");
    db = std::make_unique<CacheDB>(clock);
    OpenDatabase();
    EXPECT_EQ(Column("PRAGMA user_version;"), std::vector<std::string>{"2"});
    CacheEntryPtr kept = OwnCacheEntry(db.get(), db->GetCacheEntry(kKey));
    ASSERT_TRUE(kept);
    std::string read;
    ASSERT_TRUE(db->GetInlineData(kept->cacheid, read));
    EXPECT_EQ(read, "hi");
    // One operation comes from the script and one from the call above.
    EXPECT_EQ(QueuedIds(*db).size(), 2u);
}

}  // namespace
