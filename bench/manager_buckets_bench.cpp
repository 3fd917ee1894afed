// Starting and stopping 20 online disks on the local store (advanced format
// over the S3 API with TLS), side by side:
//  - through the disk manager: StartBucket and ShutdownBucket of 20 bucket
//    managers (disk, queue, backup jobs, sync manager);
//  - the bare parts: the same 20 format disks and queues built and released
//    without bucket managers.
// Each round ends with the threads and descriptors of the process back where
// they were before it ("threads_left", "descriptors_left" stay 0); "load"
// is the one-minute load average at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchManagerDisks.h"
#include "diskformats/OnlineDiskStack.h"
#include "foundation/KFastMutex.h"

namespace {

constexpr int kDisks = 20;

int CountEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

BenchDisks& TheDisks() {
    static BenchDisks disks(kDisks);
    return disks;
}

// Runs rounds of work, checking the threads and descriptors after each.
template <class Round>
void Rounds(benchmark::State& state, Round&& round) {
    const int threads = CountEntries("/proc/self/task");
    const int descriptors = CountEntries("/proc/self/fd");
    int64_t threadsLeft = 0, descriptorsLeft = 0;
    for (auto _ : state) {
        if (!round()) {
            state.SkipWithError("a disk did not start");
            return;
        }
        threadsLeft = std::max<int64_t>(threadsLeft, CountEntries("/proc/self/task") - threads);
        descriptorsLeft = std::max<int64_t>(descriptorsLeft, CountEntries("/proc/self/fd") - descriptors);
    }
    state.counters["threads_left"] = double(threadsLeft);
    state.counters["descriptors_left"] = double(descriptorsLeft);
    state.counters["load"] = LoadAverage();
}

void BM_StartStopTwentyBucketManagers(benchmark::State& state) {
    BenchDisks& disks = TheDisks();
    BenchManager manager(disks.Parts());
    manager.SetConfig(disks.Config());
    Rounds(state, [&] {
        KAutoMutex guard(&manager.GetManagerLock());
        try {
            for (BucketConfig* disk : manager.Config()->buckets.Walk()) manager.StartBucket(disk, false, false);
        } catch (const KDException&) {
            return false;
        }
        manager.ShutdownBuckets();
        return true;
    });
}
BENCHMARK(BM_StartStopTwentyBucketManagers)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_StartStopTwentyBareStacks(benchmark::State& state) {
    BenchDisks& disks = TheDisks();
    std::unique_ptr<GlobalConfig> config = disks.Config();
    Rounds(state, [&] {
        std::vector<std::unique_ptr<OnlineDiskStack>> stacks;
        try {
            for (BucketConfig* disk : config->buckets.Walk()) {
                stacks.push_back(std::make_unique<OnlineDiskStack>(
                    OnlineDiskStack::Parts{KDClock::System(), &disks.online, nullptr}));
                stacks.back()->Build(btAdv, disk, nullptr, nullptr, nullptr);
            }
        } catch (const KDException&) {
            return false;
        }
        for (auto& stack : stacks) stack->Release();
        return true;
    });
}
BENCHMARK(BM_StartStopTwentyBareStacks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
