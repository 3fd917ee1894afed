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
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/OnlineDiskStack.h"
#include "foundation/KFastMutex.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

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

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

class BenchManager : public KelvorDiskManager {
public:
    explicit BenchManager(BucketManagerParts parts)
        : KelvorDiskManager(nullptr, nullptr, Seams{KDClock::System(), nullptr, std::move(parts)}) {}
    ~BenchManager() override { Shutdown(); }
    GlobalConfig* Config() { return ConfigLocked(); }
};

// 20 buckets on the store, a settings tree naming them, an online check that answers online.
struct Disks {
    Disks() {
        PointEndpointsAtSwift(KDTestSwift::Get());
        for (int i = 0; i < kDisks; ++i) buckets.push_back(KDTestStackBucket::Advanced());
        online.IsOnlineNow();
    }
    std::unique_ptr<GlobalConfig> Config() const {
        const KDTestSwift& swift = KDTestSwift::Get();
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set((dir.Path() + "/").c_str());
        config->amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        for (const auto& bucket : buckets) {
            auto* disk = new BucketConfig;
            disk->bucketName.Set(bucket->Name().c_str());
            disk->accessKey.Set(swift.S3AccessKey().c_str());
            disk->accountType.Set(atAmazonPersonal);
            config->AddBucketConfig(disk);
        }
        return config;
    }

    TempSystemFolders folders;
    KDTestTempDir dir;
    std::vector<std::unique_ptr<KDTestStackBucket>> buckets;
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck online{script->MakeHost(script), onlineClock};
};

Disks& TheDisks() {
    static Disks disks;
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
    Disks& disks = TheDisks();
    BucketManagerParts parts;
    parts.onlineCheck = &disks.online;
    BenchManager manager(parts);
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
    Disks& disks = TheDisks();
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
