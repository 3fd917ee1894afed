// The disk base's read path through the test format over the in-memory
// store, against the plain work underneath it:
// - a cached 256 MiB file through ReadFile against read() of the same cache
//   file into a 1 MiB buffer (peak RSS growth as a counter: memory is flat);
// - a 4 KiB uncached read (cache entry, database rows, log line) against the
//   store's own ReadFile of the same object;
// - 16 threads each reading its own cached file through ReadFile against 16
//   threads reading the cache files directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "diskcore/CacheDB.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorLogger.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

constexpr int64_t kBigSize = 256LL * 1048576;
constexpr int64_t kSmallSize = 4096;
constexpr int64_t kThreadFileSize = 8LL * 1048576;
constexpr int kThreadFiles = 16;
constexpr size_t kBuffer = 1048576;

// Counts the bytes and touches each block once, as a consumer would.
void Sink(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* total = static_cast<int64_t*>(context.userData);
    *total += length;
    benchmark::DoNotOptimize(data[length - 1]);
}

int64_t PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One set-up disk with its store, logger and cache folder.
struct BenchDisk {
    BenchDisk() {
        settings.bucketName.Set("bench");
        settings.maxCacheSize.Set(4096);
        settings.cacheCheckInterval.Set(3600);
        logger.SetLogDirectory(folder.File("logs").c_str());
        disk = std::make_unique<TestFormatDisk>(store, folder.File("cache"));
        disk->SetKelvorLogger(&logger);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
    }
    // Stores an object and reads it once so its copy is cached; the copy's file.
    std::string Cached(const std::string& name, int64_t size) {
        store.PutObject(name, std::string(size_t(size), 'k'));
        int64_t total = 0;
        disk->ReadFile(("/" + name).c_str(), Sink, &total, true, false, 0);
        CacheEntry* row = disk->GetCacheDB()->GetCacheEntry(("/" + name).c_str());
        const std::string local = disk->GetFileCache()->GetPathForCachedFile(row->cacheid).GetString();
        disk->GetCacheDB()->ReleaseCacheEntry(row);
        return local;
    }

    KDTestTempDir folder;
    MemoryStorageRequest store;
    BucketConfig settings;
    KelvorLogger logger{KelvorLogger::kNeverExpire};
    std::unique_ptr<TestFormatDisk> disk;
};

BenchDisk& Shared() {
    static BenchDisk* disk = new BenchDisk();  // lives to the end of the run
    return *disk;
}

int64_t ReadDirect(const std::string& local, std::vector<char>& buffer) {
    const int fd = open(local.c_str(), O_RDONLY);
    int64_t total = 0;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
        benchmark::DoNotOptimize(buffer[0]);
        total += n;
    }
    close(fd);
    return total;
}

void BM_CachedReadFile256MiB(benchmark::State& state) {
    static const std::string local = Shared().Cached("big", kBigSize);
    (void)local;
    const int64_t before = PeakRssKiB();
    for (auto _ : state) {
        int64_t total = 0;
        Shared().disk->ReadFile("/big", Sink, &total, false, false, 0);
        if (total != kBigSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kBigSize);
    state.counters["peakRssGrowthKiB"] = double(PeakRssKiB() - before);
}
BENCHMARK(BM_CachedReadFile256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCacheFileDirect256MiB(benchmark::State& state) {
    static const std::string local = Shared().Cached("big", kBigSize);
    std::vector<char> buffer(kBuffer);
    const int64_t before = PeakRssKiB();
    for (auto _ : state)
        if (ReadDirect(local, buffer) != kBigSize) state.SkipWithError("short read");
    state.SetBytesProcessed(state.iterations() * kBigSize);
    state.counters["peakRssGrowthKiB"] = double(PeakRssKiB() - before);
}
BENCHMARK(BM_ReadCacheFileDirect256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UncachedSmallReadFile(benchmark::State& state) {
    BenchDisk& bench = Shared();
    bench.store.PutObject("small", std::string(kSmallSize, 's'));
    for (auto _ : state) {
        state.PauseTiming();
        bench.disk->GetFileCache()->RemoveCachedFile("/small");
        state.ResumeTiming();
        int64_t total = 0;
        bench.disk->ReadFile("/small", Sink, &total, false, false, 0);
    }
}
BENCHMARK(BM_UncachedSmallReadFile)->Unit(benchmark::kMicrosecond);

void BM_StoreSmallReadFile(benchmark::State& state) {
    BenchDisk& bench = Shared();
    bench.store.PutObject("small", std::string(kSmallSize, 's'));
    for (auto _ : state) {
        int64_t total = 0;
        bench.store.ReadFile("small", Sink, nullptr, &total, 0);
    }
}
BENCHMARK(BM_StoreSmallReadFile)->Unit(benchmark::kMicrosecond);

const std::vector<std::string>& ThreadFiles() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> locals;
        for (int i = 0; i < kThreadFiles; ++i)
            locals.push_back(Shared().Cached("t" + std::to_string(i), kThreadFileSize));
        return locals;
    }();
    return files;
}

void BM_SixteenThreadsCachedReadFile(benchmark::State& state) {
    ThreadFiles();
    const std::string path = "/t" + std::to_string(state.thread_index());
    for (auto _ : state) {
        int64_t total = 0;
        Shared().disk->ReadFile(path.c_str(), Sink, &total, false, false, 0);
    }
    state.SetBytesProcessed(state.iterations() * kThreadFileSize);
}
BENCHMARK(BM_SixteenThreadsCachedReadFile)->Threads(kThreadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenThreadsDirectRead(benchmark::State& state) {
    const std::string local = ThreadFiles()[size_t(state.thread_index())];
    std::vector<char> buffer(kBuffer);
    for (auto _ : state) ReadDirect(local, buffer);
    state.SetBytesProcessed(state.iterations() * kThreadFileSize);
}
BENCHMARK(BM_SixteenThreadsDirectRead)->Threads(kThreadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
