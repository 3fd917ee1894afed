// A burst of 100,000 change notices from other machines for an online disk
// with 1,000 sync folders, each notice naming one flushed directory:
// - "burst": every notice through the remote-change proxy's delivery, the
//   cloud-side monitor and the sync manager's queue rules, as on a running
//   service (the disk's cache expiry left out). Counters: "queued" is the
//   queue length after the merges, "first_run_ms" the real time from the
//   moment the first run is due until the sync thread starts it;
// - "deserialize": the same notices only read back (DirectoriesChangedEvent).
// Both report CPU time; "load_1min" is the load average at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/BucketFileChangesProxy.h"
#include "backup/CloudSyncFsEventsMonitor.h"
#include "backup/DirectoriesChangedEvent.h"
#include "backup/SyncManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

constexpr int kNotices = 100'000;
constexpr int kFolders = 1'000;
constexpr const char* kChannel = "fchg-bench";

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Notice i names a subfolder of folder (i * 7919) mod 1,000.
const std::vector<CStr>& Notices() {
    static const std::vector<CStr> notices = [] {
        std::vector<CStr> out;
        out.reserve(kNotices);
        for (int i = 0; i < kNotices; ++i) {
            KelvorStringArray paths;
            const std::string path =
                "/f" + std::to_string((i * 7919) % kFolders) + "/sub" + std::to_string(i % 3) + "/leaf";
            paths.Append(path.c_str());
            out.push_back(DirectoriesChangedEvent::CreateSerialized(kChannel, paths));
        }
        return out;
    }();
    return notices;
}

// The disk manager's part: a remote change reaches the cloud-side monitor.
class MonitorHost : public IFileChangesHost {
public:
    explicit MonitorHost(CloudSyncFsEventsMonitor& monitor) : monitor_(monitor) {}
    std::vector<FileChangesBucket> FileChangesBuckets() override { return {{1, kChannel}}; }
    bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) override {
        monitor_.OnEvent(bucketID, new FileChangeEvent(event));
        return true;
    }
    bool CancelBucketSync(int) override { return true; }
    bool ResyncBucket(int) override { return true; }

private:
    CloudSyncFsEventsMonitor& monitor_;  // not owned
};

void BM_Deserialize(benchmark::State& state) {
    const std::vector<CStr>& notices = Notices();
    size_t paths = 0;
    for (auto _ : state) {
        for (const CStr& notice : notices) paths += size_t(DirectoriesChangedEvent::Deserialize(notice)->paths.Count());
    }
    benchmark::DoNotOptimize(paths);
    state.counters["load_1min"] = LoadAverage();
}
BENCHMARK(BM_Deserialize)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_Burst(benchmark::State& state) {
    const std::vector<CStr>& notices = Notices();
    SyncTestBucket bucket(1);
    for (int i = 0; i < kFolders; ++i) bucket.AddFolder("/srv/sync/f" + std::to_string(i), "/f" + std::to_string(i));
    auto clock = std::make_shared<KDFakeClock>();
    auto script = std::make_shared<HostScript>(*clock);
    KelvorOnlineCheck onlineCheck(script->MakeHost(script), clock);
    MemoryStorageRequest store;
    TestFormatDisk disk(store, "/nonexistent/cache/", clock, &onlineCheck);
    std::atomic<int64_t> firstRunNs{0};
    SyncManagerParts parts;
    parts.clock = clock;
    parts.onlineCheck = &onlineCheck;
    parts.run = [&](SyncManager&, QueuedSyncOperation&) {
        int64_t none = 0;
        firstRunNs.compare_exchange_strong(none, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count());
    };
    double queued = 0, firstRunMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        firstRunNs = 0;
        SyncManager manager(&bucket, &disk, parts);
        manager.Startup();
        CloudSyncFsEventsMonitor monitor;
        monitor.StartWatching(&bucket);
        monitor.AddObserver(&manager, 0);
        MonitorHost host(monitor);
        BucketFileChangesProxy proxy(&host);
        const std::vector<FileChangesBucket> buckets = host.FileChangesBuckets();
        clock->WaitForSleepers(2);
        state.ResumeTiming();
        for (const CStr& notice : notices) proxy.ProcessMessage(notice, buckets, kChannel);
        state.PauseTiming();
        queued = double(manager.QueuedOperations().size());
        const auto due = std::chrono::steady_clock::now();
        clock->AdvanceMs(SyncManager::kFirstRunDelayMs);
        while (firstRunNs.load() == 0) std::this_thread::yield();
        firstRunMs = double(firstRunNs.load() -
                            std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count()) /
                     1e6;
        monitor.RemoveObserver(&manager);
        monitor.Stop();
        manager.Shutdown();
        state.ResumeTiming();
    }
    state.counters["queued"] = queued;
    state.counters["first_run_ms"] = firstRunMs;
    state.counters["load_1min"] = LoadAverage();
}
BENCHMARK(BM_Burst)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
