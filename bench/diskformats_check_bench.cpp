// The consistency check of an advanced disk over the in-memory store: a
// bucket of 100,000 objects (the root, 2,500 directories, 48,749 files with
// their content objects, a few planted faults) checked and repaired once.
// Reports the time and the peak resident memory of the process before and
// after the check: the answers live in the scratch database, so the growth
// stays flat whatever the bucket's size. The peak is the process's, so
// compare sizes in separate runs (--benchmark_filter=/25000/, /100000/, /400000/).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

constexpr int kDirectoryEvery = 20;
constexpr int kFaults = 10;  // of each of two kinds: content without pointer, pointer without content

std::string Marker(int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%08x%024d", 0x10000000 + i, i);
    return text;
}

double PeakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct CheckBench {
    explicit CheckBench(int objects) : objects_(objects) {
        service.configGUID.Set("bench");
        settings.owner = &service;
        settings.bucketName.Set("bench");
        settings.cacheCheckInterval.Set(-1);
        settings.maxCacheSize.Set(100);
        // Everything dates from an hour before the check.
        storeClock->SetWallTime(diskClock->WallTime() - 3600);
        store.SetClock(storeClock);
        disk = std::make_unique<MemoryAdvDisk>(store, (folder.Path() + "/"), diskClock, &onlineCheck);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        Fill();
    }

    void Fill() {
        const std::string pointerBytes(16, 'p');
        const std::string content(100, 'c');
        store.PutObject("0.dir", pointerBytes);
        int objects = 1;
        std::string directory = "ROOT";
        for (int i = 1; objects < objects_ - 2 * kFaults; ++i) {
            const std::string marker = Marker(i);
            if (i % kDirectoryEvery == 1) {
                store.PutObject("ROOT/" + marker + "/dir/d" + std::to_string(i), pointerBytes);
                directory = marker;
                ++objects;
                continue;
            }
            store.PutObject(directory + "/" + marker + "/file/f" + std::to_string(i) + ".txt/100/0", pointerBytes);
            store.PutObject("FILES/" + marker + "/0", content);
            objects += 2;
        }
        for (int f = 0; f < kFaults; ++f) {
            store.PutObject("FILES/" + Marker(objects_ + f) + "/0", content);
            store.PutObject("ROOT/" + Marker(2 * objects_ + f) + "/file/h" + std::to_string(f) + "/100/0",
                            pointerBytes);
        }
    }

    const int objects_;  // in the bucket, faults included
    KDTestTempDir folder;
    std::shared_ptr<KDFakeClock> diskClock = KDFakeClock::AdvancingFrom(1600000000);
    std::shared_ptr<KDFakeClock> storeClock = KDFakeClock::AdvancingFrom(1600000000);
    KelvorOnlineCheck onlineCheck;
    MemoryStorageRequest store;
    GlobalConfig service;
    BucketConfig settings;
    std::unique_ptr<MemoryAdvDisk> disk;
};

void BM_CheckOfObjects(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        CheckBench bench(int(state.range(0)));
        const double before = PeakResidentMiB();
        state.ResumeTiming();
        int errors = 0, fixed = 0, files = 0, directories = 0;
        bench.disk->RunConsistencyCheck(errors, fixed, files, directories);
        state.PauseTiming();
        const double after = PeakResidentMiB();
        state.counters["objects"] = double(bench.store.ObjectCount());
        state.counters["files"] = files;
        state.counters["directories"] = directories;
        state.counters["fixed"] = fixed;
        state.counters["errors"] = errors;
        state.counters["peak_rss_before_mib"] = before;
        state.counters["peak_rss_after_mib"] = after;
        state.counters["peak_rss_growth_mib"] = after - before;
        // Of that, SQLite's own (the scratch database's page cache is bounded by its cache_size).
        state.counters["sqlite_peak_mib"] = double(sqlite3_memory_highwater(0)) / (1024.0 * 1024.0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CheckOfObjects)
    ->Arg(25000)
    ->Arg(100000)
    ->Arg(400000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
