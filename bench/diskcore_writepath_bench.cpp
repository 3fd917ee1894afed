// The bulk disk's slow copy and the disk base's tree delete, through the
// test format over the in-memory store:
// - a slow copy (download and upload handed over in 2048-byte blocks by two
//   threads) of 1 MiB and 100 MiB against the store's own download and
//   upload of the same object; the difference is the hand-over's share;
// - 12 slow copies at once (10 pool workers, 2 queued) against one, with the
//   peak RSS growth as a counter;
// - deleting a tree of 10,000 files: time and cache-database commits per file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configuration/BucketConfig.h"
#include "diskcore/CacheDB.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KelvorLogger.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

constexpr int kTreeFiles = 10000;

int64_t PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Reaches the cache database's connection to count its commits.
struct CacheDBPeek : CacheDB {
    using CacheDB::Connection;
};

int CountCommit(void* counter) {
    ++*static_cast<int64_t*>(counter);
    return 0;
}

struct BenchDisk {
    BenchDisk() {
        settings.bucketName.Set("bench");
        settings.maxCacheSize.Set(4096);
        settings.cacheCheckInterval.Set(3600);
        settings.archiveFlag.Set(0);
        disk = std::make_unique<TestFormatDisk>(store, folder.File("cache"));
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        // Slow copies only: the first server copy of an entry of unknown size fails.
        store.PutObject("seed", "s");
        disk->Server().FailCopies(1, xNotSupported);
        DirectoryEntry unknown("/seed", false, -1, 0, 0);
        disk->NetworkCopyMoveFile(&unknown, "/seed-copy", false, true, 0);
    }
    KDTestTempDir folder;
    MemoryStorageRequest store;
    BucketConfig settings;
    std::unique_ptr<TestFormatDisk> disk;
};

BenchDisk& Shared() {
    static BenchDisk* disk = new BenchDisk();  // lives to the end of the run
    return *disk;
}

struct Reader {
    const std::string* data;
    size_t at = 0;
};
bool ReadFrom(char* buffer, int* got, int max, void* user) {
    auto* r = static_cast<Reader*>(user);
    const size_t n = std::min(size_t(max), r->data->size() - r->at);
    memcpy(buffer, r->data->data() + r->at, n);
    r->at += n;
    *got = int(n);
    return n > 0;
}

void BM_SlowCopy(benchmark::State& state) {
    BenchDisk& b = Shared();
    const std::string name = "copy-" + std::to_string(state.range(0));
    b.store.PutObject(name, std::string(size_t(state.range(0)), 'c'));
    const std::string source = "/" + name;
    const std::string destination = source + "-to";
    for (auto _ : state) b.disk->CopyMovePath(source.c_str(), destination.c_str(), true, false, true, 0);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SlowCopy)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes moved by the store alone: a download and an upload.
void BM_DownloadAndUpload(benchmark::State& state) {
    BenchDisk& b = Shared();
    const std::string name = "plain-" + std::to_string(state.range(0));
    b.store.PutObject(name, std::string(size_t(state.range(0)), 'p'));
    for (auto _ : state) {
        std::string data;
        b.store.ReadFile(
            name.c_str(),
            [](const char* d, int n, const HTTPDataReceivedContext& c) {
                static_cast<std::string*>(c.userData)->append(d, size_t(n));
            },
            nullptr, &data, 0);
        Reader reader{&data};
        b.store.WriteFile((name + "-to").c_str(), int64_t(data.size()), ReadFrom, &reader, false, nullptr, nullptr);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DownloadAndUpload)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParallelSlowCopies(benchmark::State& state) {
    BenchDisk& b = Shared();
    const int copies = int(state.range(0));
    for (int i = 0; i < copies; ++i) b.store.PutObject("par-" + std::to_string(i), std::string(1 << 20, 'q'));
    const int64_t rssBefore = PeakRssKiB();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < copies; ++i)
            threads.emplace_back([&b, i] {
                const std::string source = "/par-" + std::to_string(i);
                b.disk->CopyMovePath(source.c_str(), (source + "-to").c_str(), true, false, true, 0);
            });
        for (std::thread& t : threads) t.join();
    }
    state.counters["peak_rss_growth_KiB"] = double(PeakRssKiB() - rssBefore);
    state.SetBytesProcessed(state.iterations() * copies * (1 << 20));
}
BENCHMARK(BM_ParallelSlowCopies)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteTree(benchmark::State& state) {
    BenchDisk& b = Shared();
    int64_t commits = 0;
    sqlite3* connection = static_cast<CacheDBPeek*>(b.disk->GetCacheDB())->Connection();
    for (auto _ : state) {
        state.PauseTiming();
        b.store.PutObject("tree/", "");
        for (int i = 0; i < kTreeFiles; ++i) b.store.PutObject("tree/f" + std::to_string(i), "x");
        // Put back behind the cache: only clearing re-lists. Expiry re-checks
        // tags, and the root's tag (from its names) is again the one its row
        // held before the last delete, when that row was not flushed yet.
        b.disk->ClearDirectoryCache();
        sqlite3_commit_hook(connection, CountCommit, &commits);
        state.ResumeTiming();
        try {
            b.disk->Delete("/tree", 0, nullptr);
        } catch (const KDException& e) {
            state.SkipWithError(e.message.GetString());
            break;
        }
        state.PauseTiming();
        sqlite3_commit_hook(connection, nullptr, nullptr);
        state.ResumeTiming();
    }
    state.counters["commits_per_file"] = double(commits) / double(state.iterations() * kTreeFiles);
    state.counters["seconds_per_file"] = benchmark::Counter(double(state.iterations() * kTreeFiles),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeleteTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
