// A folder sync run against the local object store (the advanced disk on
// Swift through its S3 API, as the service runs it with "asyncOperations"
// off, so the data is on the store when a run ends) beside
// `rclone sync` of the same tree to the same store: the first sync of small
// files (1 to 8 KiB, 100 per folder), a second run with nothing changed, a
// run after 100 edits, and the memory of planning a large tree.
// The load average is reported beside the times: compare figures of a quiet
// machine only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "bench/BenchSpawnPipe.h"
#include "bench/BenchSwiftStore.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

KDTestTempDir& Temp() {
    static KDTestTempDir temp;
    return temp;
}

// A fresh tree of count files of 1 to 8 KiB, 100 per folder.
std::string Tree(const std::string& name, int count) {
    const std::string root = Temp().File(name);
    MakeSmallFileTree(root, count);
    // Old enough that no upload waits for the file to be quiet.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return root;
}

// The stack on a fresh bucket and one folder pair: the tree <-> "/docs/".
// The stack's settings and caches lie beside the tree, never in it: a cache
// inside the synced folder changes with every request, so each run would
// wait for it to go quiet and upload it again.
struct SyncRig {
    SyncRig(const std::string& tree, const std::string& name) : local(tree) {
        PointEndpointsAtSwift(KDTestSwift::Get());
        bucket = KDTestStackBucket::Advanced();
        const std::string folder = Temp().File(name + "-stack");
        KDTestStack::Settings settings;
        settings.bucket = bucket->Name();
        settings.cacheFolder = folder + "/service";
        settings.mountPath = folder + "/mnt";
        std::filesystem::create_directories(folder);
        KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
        stack = std::make_unique<KDTestStack>(folder + "/settings.xml", folder + "/cache");
        format = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        manager = std::make_unique<SyncManager>(&owner, format, SyncManagerParts{});
    }
    std::unique_ptr<SyncJob> Job(QueuedSyncOperation& operation) {
        return std::make_unique<SyncJob>(operation, *manager, stack->FormatDisk(), &owner.Global(), nullptr,
                                         stack->Bucket().retryCount.value);
    }
    std::unique_ptr<QueuedSyncOperation> Operation() {
        auto folder = std::make_shared<BackupDirectoryConfig>();
        folder->directoryName.Set(local.c_str());
        folder->basePath.Set("/docs/");
        return std::make_unique<QueuedSyncOperation>(folder, format, nullptr, false, KDClock::System());
    }
    void Run() {
        auto operation = Operation();
        Job(*operation)->Run();
    }

    std::string local;
    std::unique_ptr<KDTestStackBucket> bucket;
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* format = nullptr;
    SyncTestBucket owner{1};
    std::unique_ptr<SyncManager> manager;
};

void BM_FirstSync(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        int n = 0;
        for (auto _ : state) {
            state.PauseTiming();
            const std::string name = "first-" + std::to_string(count) + "-" + std::to_string(++n);
            auto rig = std::make_unique<SyncRig>(Tree(name + "-tree", count), name);
            state.ResumeTiming();
            rig->Run();
            state.PauseTiming();
            rig.reset();
            state.ResumeTiming();
        }
        state.counters["files/s"] = benchmark::Counter(double(count) * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["load"] = LoadAverage();
    });
}

void BM_FirstSyncRclone(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        const std::string tree = Tree("rclone-" + std::to_string(count), count);
        const KDTestSwift& swift = KDTestSwift::Get();
        PointEndpointsAtSwift(swift);
        ConfigureRcloneRemote(swift);
        for (auto _ : state) {
            state.PauseTiming();
            KDTestStackBucket bucket("kdbench-rclone-sync");
            state.ResumeTiming();
            if (!RunIntoPipe(
                    {"rclone", "sync", tree, "kdbench:" + bucket.Name() + "/docs", "--ca-cert", swift.CaFile()},
                    [](const char*, size_t) {}))
                state.SkipWithError("rclone sync failed");
        }
        state.counters["files/s"] = benchmark::Counter(double(count) * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["load"] = LoadAverage();
    });
}

// A second run with nothing changed, then runs after 100 files were edited.
void BM_SecondSyncNothingChanged(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        SyncRig rig(Tree("second-" + std::to_string(count), count), "second-" + std::to_string(count));
        rig.Run();
        for (auto _ : state) rig.Run();
        state.counters["load"] = LoadAverage();
    });
}

void BM_SyncAfterHundredEdits(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        SyncRig rig(Tree("edits-" + std::to_string(count), count), "edits-" + std::to_string(count));
        rig.Run();
        int64_t stamp = 1'600'000'100;
        for (auto _ : state) {
            state.PauseTiming();
            for (int i = 0; i < 100; ++i) {
                const int file = i * (count / 100);
                const std::string path =
                    rig.local + "/d" + std::to_string(file / 100) + "/f" + std::to_string(file) + ".dat";
                std::ofstream(path, std::ios::app) << "edit";
                const timespec times[2] = {{stamp, 0}, {stamp, 0}};
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
            }
            stamp += 100;
            state.ResumeTiming();
            rig.Run();
        }
        state.counters["load"] = LoadAverage();
    });
}

// Peak resident memory of the scan and the planning of a large tree against
// an empty remote folder (one listing per folder).
void BM_PlanResidentMemory(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        SyncRig rig(Tree("plan-" + std::to_string(count), count), "plan-" + std::to_string(count));
        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
        for (auto _ : state) {
            auto operation = rig.Operation();
            auto job = rig.Job(*operation);
            job->SanityCheckBasePaths();
            job->InitializeDb();
            if (!job->LoadSearchAndDeleteData()) state.SkipWithError("planning failed");
            job->CleanupDb(false);
        }
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        state.counters["maxRSS_MiB"] = double(after.ru_maxrss) / 1024.0;
        state.counters["growth_MiB"] = double(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    });
}

}  // namespace

BENCHMARK(BM_FirstSync)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FirstSyncRclone)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SecondSyncNothingChanged)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SyncAfterHundredEdits)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlanResidentMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
