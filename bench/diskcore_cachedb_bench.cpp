// The cache database against the same statements run through the bare sqlite3
// API with prepared statements, on real files with the same pragmas: storing
// a 10,000-entry listing, reading it back, and 100,000 look-ups of cached
// files by path.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/DirectoryList.h"
#include "tests/support/KDTestTempDir.h"

namespace {

// The recursive statement in kFillFiles spells this count out as its bound, i < 9999, which yields
// rows 0 to 9999. Change the two together, or the look-ups will ask for paths that were not
// inserted.
constexpr int kEntries = 10'000;
// Ten rounds over the kEntries paths, since the look-up loops take the index modulo kEntries.
constexpr int kLookups = 100'000;

using TempFolder = KDTestTempDir;

// Adding 100000 keeps the number at six digits, from IMG_100000.jpg to IMG_109999.jpg, so sorting
// by name gives the same order as sorting by i.
std::string EntryName(int i) { return "IMG_" + std::to_string(100000 + i) + ".jpg"; }
// Has to produce exactly the paths that kFillFiles builds in SQL.
std::string FilePath(int i) { return "/photos/2024/" + EntryName(i); }

// kEntries type-0 rows at FilePath(0..), in one statement.
const char kFillFiles[] =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
    "INSERT INTO cacheentries (path, type, lastcheck, etag, size, dirty) "
    "SELECT '/photos/2024/IMG_' || (100000 + i) || '.jpg', 0, 1700000000, 'etag', 4096, 0 FROM n;";

std::unique_ptr<DirectoryList> Listing() {
    auto list = std::make_unique<DirectoryList>();
    for (int i = 0; i < kEntries; ++i) {
        DirectoryEntry* e =
            list->AddEntry(("/photos/2024/" + EntryName(i)).c_str(), false, 123456789012LL, 1700000000, 65536, false);
        // The value holds NUL bytes, so its length is passed: 4 for md5 and its NUL, plus 32
        // digits and their NUL, is 37. The literal is split in two because \0 directly followed by
        // the digits 01 would be read as one octal escape.
        e->attributes.CoreAddChars(
            "md5\0"
            "0123456789abcdef0123456789abcdef\0",
            37);
    }
    return list;
}

// The bare side: the schema, pragmas and statement texts of the cache database.
class BareDB {
public:
    // The order counts: the page size has to be set before the first table is created, and the
    // tables have to exist before the statements that name them can be prepared.
    explicit BareDB(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        Exec(
            "PRAGMA page_size = 4096; PRAGMA cache_size = 4000; PRAGMA synchronous = FULL; "
            "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL;");
        Exec(
            "CREATE TABLE IF NOT EXISTS cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path text not null "
            "COLLATE BINARY, type integer not null, lastcheck integer not null, etag text not null, size integer not "
            "null, dirty boolean not null);"
            "CREATE UNIQUE INDEX IF NOT EXISTS cacheentries_path on cacheentries (path);"
            "CREATE INDEX IF NOT EXISTS cacheentries_cacheid_type on cacheentries (cacheid,type);"
            "CREATE INDEX IF NOT EXISTS cacheentries_dirty on cacheentries (dirty);"
            "CREATE TABLE IF NOT EXISTS direntries (parentid integer not null, filename text not null COLLATE "
            "BINARY, size integer not null, blksize integer not null, modtime integer not null, isdir boolean not "
            "null, attributes text, marker text);"
            "CREATE INDEX IF NOT EXISTS direntries_parentid on direntries (parentid);"
            "CREATE UNIQUE INDEX IF NOT EXISTS direntries_filename on direntries (parentid, filename);");
        begin_ = Prepare("BEGIN;");
        commit_ = Prepare("COMMIT;");
        select_ = Prepare("select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where path = ?;");
        selectId_ = Prepare("select cacheid from cacheentries where path = ?");
        deleteEntry_ = Prepare("delete from cacheentries where cacheid = ?;");
        deleteDirEntries_ = Prepare("delete from direntries where parentid = ?;");
        insert_ =
            Prepare("insert into cacheentries (path, type, lastcheck, etag, size, dirty) values (?, ?, ?, ?, ?, ?);");
        putDirEntry_ = Prepare(
            "insert or replace into direntries (parentid, filename, size, blksize, modtime, isdir, attributes, "
            "marker) values (?, ?, ?, ?, ?, ?, ?, ?);");
        listing_ = Prepare(
            "select filename, size, blksize, modtime, isdir, attributes, marker from direntries where parentid = ? "
            "order by filename;");
    }
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has open ones.
    ~BareDB() {
        for (sqlite3_stmt* s :
             {begin_, commit_, select_, selectId_, deleteEntry_, deleteDirEntries_, insert_, putDirEntry_, listing_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    // SQLITE_STATIC means sqlite keeps the pointers without copying, so path and etag must stay
    // valid until Run has stepped the statement. A path already in the table violates the unique
    // index and makes Run abort. The returned row id is the cacheid, since that column is the
    // integer primary key.
    int64_t Insert(const char* path, int type, const char* etag, int64_t size) {
        sqlite3_bind_text(insert_, 1, path, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert_, 2, type);
        sqlite3_bind_int64(insert_, 3, 1700000000);
        sqlite3_bind_text(insert_, 4, etag, -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 5, size);
        sqlite3_bind_int(insert_, 6, 0);
        Run(insert_);
        return sqlite3_last_insert_rowid(db_);
    }

    // Replaces the listing of path within one transaction, so the synchronous commit is paid once
    // and not for each entry. The first call on a new file finds nothing to delete; each later
    // call for the same path also removes the old entry and its rows, which is the case a
    // benchmark loop mostly measures.
    int64_t AddDirectoryList(const char* path, const DirectoryList& list) {
        Run(begin_);
        sqlite3_bind_text(selectId_, 1, path, -1, SQLITE_STATIC);
        const bool found = sqlite3_step(selectId_) == SQLITE_ROW;
        // The column is read before the reset, which would end the row.
        const int64_t old = found ? sqlite3_column_int64(selectId_, 0) : 0;
        sqlite3_reset(selectId_);
        if (found) {
            sqlite3_bind_int64(deleteEntry_, 1, old);
            Run(deleteEntry_);
            // No foreign key ties the two tables, so the rows of the old listing are deleted
            // explicitly by their parent id.
            sqlite3_bind_int64(deleteDirEntries_, 1, old);
            Run(deleteDirEntries_);
        }
        const int64_t id = Insert(path, 1, "etag", 0);
        for (DirectoryEntry* e = list.GetFirst(); e; e = e->next[0]) {
            // Only the last path component is stored: /photos/2024/IMG_100000.jpg becomes
            // IMG_100000.jpg. A path without a slash is stored whole.
            const char* slash = strrchr(e->path, '/');
            sqlite3_bind_int64(putDirEntry_, 1, id);
            sqlite3_bind_text(putDirEntry_, 2, slash ? slash + 1 : e->path, -1, SQLITE_STATIC);
            sqlite3_bind_int64(putDirEntry_, 3, e->size);
            sqlite3_bind_int(putDirEntry_, 4, e->blockSize);
            sqlite3_bind_int64(putDirEntry_, 5, e->modifiedTime);
            sqlite3_bind_int(putDirEntry_, 6, e->isDirectory ? 1 : 0);
            // The explicit length keeps the embedded NUL bytes; with -1 the text would end after
            // the three characters of md5.
            sqlite3_bind_text(putDirEntry_, 7, e->attributes.GetString(), static_cast<int>(e->attributes.GetLength()),
                              SQLITE_STATIC);
            sqlite3_bind_text(putDirEntry_, 8, e->marker, -1, SQLITE_STATIC);
            Run(putDirEntry_);
        }
        Run(commit_);
        return id;
    }

    // Reads every column of every row, as the cache database's reader does.
    int64_t ReadListing(int64_t id) {
        // The values are summed and returned so that the compiler can't drop the column reads.
        int64_t sum = 0;
        sqlite3_bind_int64(listing_, 1, id);
        while (sqlite3_step(listing_) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(listing_, 0);
            sum += sqlite3_column_int64(listing_, 1) + sqlite3_column_int(listing_, 2) +
                   sqlite3_column_int64(listing_, 3) + sqlite3_column_int(listing_, 4);
            const void* attributes = sqlite3_column_blob(listing_, 5);
            // The size is asked for after the blob, so it is the size of that same representation.
            // The blob pointer is null for an SQL NULL or an empty value, which then adds nothing.
            sum += sqlite3_column_bytes(listing_, 5) + (attributes ? 1 : 0) + (name ? name[0] : 0);
            benchmark::DoNotOptimize(sqlite3_column_text(listing_, 6));
        }
        sqlite3_reset(listing_);
        return sum;
    }

    // One step is enough, as the unique index allows at most one row for each path. A path that is
    // not found gives 0.
    int64_t Lookup(const char* path) {
        sqlite3_bind_text(select_, 1, path, -1, SQLITE_STATIC);
        int64_t sum = 0;
        if (sqlite3_step(select_) == SQLITE_ROW) {
            sum = sqlite3_column_int64(select_, 0) + sqlite3_column_int(select_, 2) + sqlite3_column_int64(select_, 3) +
                  sqlite3_column_int64(select_, 5) + sqlite3_column_int(select_, 6);
            benchmark::DoNotOptimize(sqlite3_column_text(select_, 1));
            benchmark::DoNotOptimize(sqlite3_column_blob(select_, 4));
            sum += sqlite3_column_bytes(select_, 4);
        }
        // Needed on both outcomes: a statement that is still on a row can't take the next call's
        // binding.
        sqlite3_reset(select_);
        return sum;
    }

    void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) abort();
        return s;
    }
    // The step's result is saved before the reset, which makes the statement ready for new
    // bindings. Any failure ends the program, so a broken run can't pass for a fast one.
    void Run(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) abort();
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin_, *commit_, *select_, *selectId_, *deleteEntry_, *deleteDirEntries_, *insert_, *putDirEntry_,
        *listing_;
};

// The folder is declared before the database, here and in the benchmarks below, so that the
// database is destroyed before its directory.
void BM_CacheDB_AddDirectoryList(benchmark::State& state) {
    TempFolder folder;
    CacheDB db;
    db.Open(folder.File("cache.db").c_str());
    // Built once outside the loop; only storing it is timed.
    const auto list = Listing();
    for (auto _ : state) benchmark::DoNotOptimize(db.AddDirectoryList("/photos/2024", "etag", list.get()));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_CacheDB_AddDirectoryList)->Unit(benchmark::kMillisecond);

void BM_Bare_AddDirectoryList(benchmark::State& state) {
    TempFolder folder;
    BareDB db(folder.File("cache.db"));
    const auto list = Listing();
    // Same path and same entries as on the CacheDB side, so from the second pass on this too
    // deletes a full listing before storing one.
    for (auto _ : state) benchmark::DoNotOptimize(db.AddDirectoryList("/photos/2024", *list));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Bare_AddDirectoryList)->Unit(benchmark::kMillisecond);

void BM_CacheDB_GetDatabaseDirectoryListing(benchmark::State& state) {
    TempFolder folder;
    CacheDB db;
    db.Open(folder.File("cache.db").c_str());
    // The temporary list lives until the end of this statement, long enough for the call to read
    // it.
    const int64_t id = db.AddDirectoryList("/photos/2024", "etag", Listing().get());
    for (auto _ : state) {
        // The caller owns the list. Building and freeing its entries is part of this figure,
        // whereas the bare side only reads the columns.
        std::unique_ptr<DirectoryList> read(db.GetDatabaseDirectoryListing(id, "/photos/2024"));
        benchmark::DoNotOptimize(read->Count());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_CacheDB_GetDatabaseDirectoryListing)->Unit(benchmark::kMillisecond);

void BM_Bare_GetDatabaseDirectoryListing(benchmark::State& state) {
    TempFolder folder;
    BareDB db(folder.File("cache.db"));
    const int64_t id = db.AddDirectoryList("/photos/2024", *Listing());
    for (auto _ : state) benchmark::DoNotOptimize(db.ReadListing(id));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Bare_GetDatabaseDirectoryListing)->Unit(benchmark::kMillisecond);

// Builds the strings ahead of the loops, so that formatting them is not timed.
std::vector<std::string> LookupPaths() {
    std::vector<std::string> paths;
    for (int i = 0; i < kEntries; ++i) paths.push_back(FilePath(i));
    return paths;
}

void BM_CacheDB_GetCacheEntry(benchmark::State& state) {
    TempFolder folder;
    CacheDB db;
    db.Open(folder.File("cache.db").c_str());
    const auto paths = LookupPaths();
    // Runs after Open, which provides the table. Each call of the benchmark function starts with a
    // new folder, so the fill doesn't collide with rows from an earlier call.
    db.Exec(kFillFiles);
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            // The entry is dereferenced without a check, which relies on kFillFiles having
            // inserted each path. Each entry obtained is released before the next look-up.
            CacheEntry* e = db.GetCacheEntry(paths[static_cast<size_t>(i % kEntries)].c_str());
            benchmark::DoNotOptimize(e->size);
            db.ReleaseCacheEntry(e);
        }
    }
    // Counts look-ups, not loop passes, so the reported rate is look-ups per second.
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_CacheDB_GetCacheEntry)->Unit(benchmark::kMillisecond);

void BM_Bare_GetCacheEntry(benchmark::State& state) {
    TempFolder folder;
    BareDB db(folder.File("cache.db"));
    const auto paths = LookupPaths();
    // The same fill statement as on the CacheDB side, so both search identical rows.
    db.Exec(kFillFiles);
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i)
            benchmark::DoNotOptimize(db.Lookup(paths[static_cast<size_t>(i % kEntries)].c_str()));
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_Bare_GetCacheEntry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
