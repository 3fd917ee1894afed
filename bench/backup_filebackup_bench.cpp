// File-by-file backup against the local object store (the advanced disk on
// Swift through its S3 API, as the service runs it) beside `rclone copy` of
// the same tree to the same store, and the memory of a comparison over a
// large tree. Files of 1 to 8 KiB, 100 per folder. The load average is
// reported beside the times: compare figures of a quiet machine only.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "backup/SimpleBackupJob.h"
#include "bench/BenchSpawnPipe.h"
#include "bench/BenchSwiftStore.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

class AlwaysOnline : public OnlineCheckHost {
public:
    OnlineCheckAnswer Get(const char*, const char*, int) override {
        OnlineCheckAnswer answer;
        answer.status = 200;
        answer.body = "OK\n";
        return answer;
    }
};

// A tree of count files of 1 to 8 KiB, 100 per folder, made once per count.
const std::string& Tree(KDTestTempDir& temp, int count) {
    static std::map<int, std::string> made;
    auto found = made.find(count);
    if (found != made.end()) return found->second;
    const std::string root = temp.File("tree-" + std::to_string(count));
    MakeSmallFileTree(root, count);
    return made.emplace(count, root).first->second;
}

// The stack on a fresh bucket and a job mirroring the tree to "/Mirror/";
// storeHost: a stand-in in front of the store (empty: the store itself).
struct BackupRig {
    BackupRig(KDTestTempDir& temp, const std::string& tree, int n, const std::string& storeHost = {})
        : folder(temp.File("rig-" + std::to_string(n))) {
        PointEndpointsAtSwift(KDTestSwift::Get(), storeHost);
        bucket = KDTestStackBucket::Advanced();
        job.backupJobID.Set(1);
        job.reportSummaries.Set(false);
        auto* directory = new BackupDirectoryConfig();
        directory->directoryName.Set(tree.c_str());
        directory->basePath.Set("/Mirror/");
        job.AddBackupDirectoryConfig(directory);
        Restack();
    }
    ~BackupRig() { backup->Shutdown(); }
    // A new stack and job on the same bucket with an empty cache: what a run
    // meets once the cached listings of the last one have expired.
    void Restack() {
        if (backup) backup->Shutdown();
        backup.reset();
        stack.reset();
        const std::string into = folder + "/" + std::to_string(++stacks);
        KDTestStack::Settings settings;
        settings.bucket = bucket->Name();
        settings.cacheFolder = into + "/service";
        settings.mountPath = into + "/mnt";
        std::filesystem::create_directories(into);
        KDTestStack::WriteSettingsFile(into + "/settings.xml", settings);
        stack = std::make_unique<KDTestStack>(into + "/settings.xml", into + "/cache");
        job.owner = const_cast<BucketConfig*>(&stack->Bucket());
        BackupJobEnvironment environment;
        environment.onlineCheck = &online;
        backup =
            std::make_unique<SimpleBackupJob>(dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk()), &job, environment);
    }
    void Run() {
        if (!backup->StartThreadedBackup()) throw std::runtime_error("backup refused");
        while (backup->IsActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const std::string folder;  // the stacks' folders go below it
    int stacks = 0;            // stacks made so far
    std::unique_ptr<KDTestStackBucket> bucket;
    std::unique_ptr<KDTestStack> stack;
    KelvorOnlineCheck online{std::make_unique<AlwaysOnline>()};
    BackupJobConfig job;
    std::unique_ptr<SimpleBackupJob> backup;
};

KDTestTempDir& Temp() {
    static KDTestTempDir temp;
    return temp;
}

void BM_FirstBackup(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        const std::string& tree = Tree(Temp(), count);
        int n = 0;
        for (auto _ : state) {
            state.PauseTiming();
            auto rig = std::make_unique<BackupRig>(Temp(), tree, ++n);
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

void BM_FirstBackupRclone(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        const std::string& tree = Tree(Temp(), count);
        const KDTestSwift& swift = KDTestSwift::Get();
        PointEndpointsAtSwift(KDTestSwift::Get());
        ConfigureRcloneRemote(swift);
        for (auto _ : state) {
            state.PauseTiming();
            KDTestStackBucket bucket("kdbench-rclone");
            state.ResumeTiming();
            if (!RunIntoPipe(
                    {"rclone", "copy", tree, "kdbench:" + bucket.Name() + "/Mirror", "--ca-cert", swift.CaFile()},
                    [](const char*, size_t) {}))
                state.SkipWithError("rclone copy failed");
        }
        state.counters["files/s"] = benchmark::Counter(double(count) * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["load"] = LoadAverage();
    });
}

// The requests of the second run through a store_relay stand-in
// (tests/peers/store_relay.py): every one, the listings (a GET with a
// "prefix" or "list-type") per remote folder of the backup (the disk's root
// is listed too), and what else it sent.
void BM_SecondRunNothingChanged(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        const std::string& tree = Tree(Temp(), count);
        const bool cold = state.range(1) != 0;
        state.SetLabel(cold ? "empty cache" : "cache of the first run");
        KDTestPeer relay("store_relay");
        BackupRig rig(Temp(), tree, (cold ? 1500 : 1000) + count, relay.Host());
        rig.Run();
        int64_t since = 0;
        for (auto _ : state) {
            state.PauseTiming();
            if (cold) rig.Restack();
            since = relay.NextSeq();
            state.ResumeTiming();
            rig.Run();
        }
        state.counters["load"] = LoadAverage();
        const double folders = double(count / 100 + 1);  // "/Mirror" and one per hundred files
        double listings = 0, get = 0, head = 0, other = 0;
        const auto requests = relay.Requests(since);
        for (const auto& r : requests) {
            const bool listing = r.method == "GET" && std::any_of(r.query.begin(), r.query.end(), [](const auto& q) {
                                     return q.first == "prefix" || q.first == "list-type";
                                 });
            double& counter = listing ? listings : r.method == "GET" ? get : r.method == "HEAD" ? head : other;
            ++counter;
        }
        state.counters["requests"] = double(requests.size());
        state.counters["listings_per_folder"] = listings / folders;
        state.counters["get_other"] = get;
        state.counters["head"] = head;
        state.counters["put_delete_other"] = other;
    });
}

// Peak resident memory of the scan and comparison of a large tree (the
// remote side is empty, so one listing).
void BM_CompareResidentMemory(benchmark::State& state) {
    GuardedBench(state, [&] {
        const int count = static_cast<int>(state.range(0));
        const std::string& tree = Tree(Temp(), count);
        BackupRig rig(Temp(), tree, 2000 + count);
        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
        for (auto _ : state) {
            int errors = 0;
            rig.backup->FreeSearchData();
            if (!rig.backup->LoadSearchAndDeleteData(errors)) state.SkipWithError("comparison failed");
        }
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        state.counters["maxRSS_MiB"] = double(after.ru_maxrss) / 1024.0;
        state.counters["growth_MiB"] = double(after.ru_maxrss - before.ru_maxrss) / 1024.0;
        rig.backup->FreeSearchData();
    });
}

}  // namespace

BENCHMARK(BM_FirstBackup)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FirstBackupRclone)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Arguments: files, and 1 for a second run on an empty cache.
BENCHMARK(BM_SecondRunNothingChanged)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_CompareResidentMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
