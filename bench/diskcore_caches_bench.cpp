// The file and directory caches on real cache databases: an eviction run over
// 100,000 cached files (and how long a look-up on another thread waits for
// it), and a cached 10,000-entry listing served by the directory cache
// against the bare SELECT of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "diskcore/CacheDB.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "diskcore/IDirectoryProvider.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int kFiles = 100'000;
constexpr int kEntries = 10'000;
constexpr int64_t kFileSize = 4096;

using TempFolder = KDTestTempDir;

// A bucket that never changes and is never asked within the benchmark.
class StillBucket : public IDirectoryProvider {
public:
    DirectoryList* GetNetworkDirectoryListing(const char*, CStr&, bool&) override { return nullptr; }
    bool CheckPathModified(const char*, bool, CStr&, int64_t*) override { return false; }
    void FlushDirtyDirectory(const char*, CStr&) override {}
};

std::string FilePath(int i) { return "/photos/IMG_" + std::to_string(100000 + i) + ".jpg"; }

void BM_FileCache_CheckCacheSize(benchmark::State& state) {
    TempFolder folder;
    StillBucket bucket;
    CacheDB db;
    db.Open(folder.File("cache.db").c_str());
    db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO cacheentries (path, type, lastcheck, etag, size, dirty) "
        "SELECT '/photos/IMG_' || (100000 + i) || '.jpg', 0, 1700000000 + i % 1000, 'etag', 4096, 0 FROM n;");
    FileCache cache;
    cache.Init(&bucket, &db, (folder.Path() + "/").c_str(), -1, 0);
    cache.SetMaxCacheSize(int64_t{kFiles} * kFileSize);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> lookups{0}, totalNs{0}, maxNs{0};
    std::thread reader([&] {
        for (int i = 0; !stop.load(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            db.ReleaseCacheEntry(db.GetCacheEntry(FilePath(i % kFiles).c_str()));
            const int64_t ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            ++lookups;
            totalNs += ns;
            int64_t seen = maxNs.load();
            while (ns > seen && !maxNs.compare_exchange_weak(seen, ns)) {
            }
        }
    });
    // Each run asks for one more file's room than the last: it scans every
    // row and evicts one copy.
    int64_t wanted = 0;
    for (auto _ : state) {
        // Runs come one at a time in use; the pause lets the reader in between.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
        wanted += kFileSize;
        cache.CheckCacheSize(wanted);
    }
    stop = true;
    reader.join();
    state.counters["rows"] = kFiles;
    state.counters["lookup_mean_us"] = lookups ? double(totalNs) / double(lookups) / 1000.0 : 0;
    state.counters["lookup_max_ms"] = double(maxNs) / 1e6;
}
BENCHMARK(BM_FileCache_CheckCacheSize)->Unit(benchmark::kMillisecond)->Iterations(20);

std::unique_ptr<DirectoryList> Listing() {
    auto list = std::make_unique<DirectoryList>();
    for (int i = 0; i < kEntries; ++i)
        list->AddEntry(("/photos/IMG_" + std::to_string(100000 + i) + ".jpg").c_str(), false, 123456789, 1700000000,
                       65536, false);
    return list;
}

// A cached listing of kEntries entries in cache.db, and a copy of that file
// for the bare side (the cache database holds its file exclusively).
struct CachedListing {
    CachedListing() {
        CacheDB setup;
        setup.Open(folder.File("cache.db").c_str());
        cacheid = setup.AddDirectoryList("/photos", "etag", Listing().get());
        setup.Close();
        std::filesystem::copy_file(folder.File("cache.db"), folder.File("bare.db"));
    }
    TempFolder folder;
    int64_t cacheid = 0;
};

void BM_DirectoryCache_GetCachedDirectoryListing(benchmark::State& state) {
    CachedListing cached;
    StillBucket bucket;
    CacheDB db;
    db.Open(cached.folder.File("cache.db").c_str());
    KelvorOnlineCheck neverAsked;
    DirectoryCache cache(KDClock::System(), &neverAsked);
    cache.Init(&bucket, &db, -1, -1);
    for (auto _ : state) {
        DirectoryList* list = cache.GetCachedDirectoryListing("/photos");
        if (!list || list->Count() != kEntries) abort();
        DeleteDirectoryList(list);
    }
    cache.Shutdown();
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DirectoryCache_GetCachedDirectoryListing)->Unit(benchmark::kMillisecond);

void BM_Bare_SelectListing(benchmark::State& state) {
    CachedListing cached;
    sqlite3* db = nullptr;
    sqlite3_open(cached.folder.File("bare.db").c_str(), &db);
    // The cache database's own pragmas, so both sides read through the same page cache.
    sqlite3_exec(db,
                 "PRAGMA cache_size = 4000; PRAGMA synchronous = FULL; PRAGMA locking_mode = EXCLUSIVE; "
                 "PRAGMA journal_mode = WAL;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "select filename, size, blksize, modtime, isdir, attributes, marker from direntries where "
                       "parentid = ? order by filename;",
                       -1, &select, nullptr);
    for (auto _ : state) {
        int rows = 0;
        int64_t sum = 0;
        sqlite3_bind_int64(select, 1, cached.cacheid);
        while (sqlite3_step(select) == SQLITE_ROW) {
            ++rows;
            const unsigned char* name = sqlite3_column_text(select, 0);
            sum += sqlite3_column_int64(select, 1) + sqlite3_column_int(select, 2) + sqlite3_column_int64(select, 3) +
                   sqlite3_column_int(select, 4) + sqlite3_column_bytes(select, 5) + (name ? name[0] : 0);
            benchmark::DoNotOptimize(sqlite3_column_text(select, 6));
        }
        sqlite3_reset(select);
        if (rows != kEntries) abort();
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Bare_SelectListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
