// Mounting and unmounting 10 running online disks on the local store,
// side by side:
//  - MapThroughTheWorker: MapDrives queues a map job per disk and a drain
//    waits for the worker to run them (mount, system-log line, event);
//  - MountInALoop: kd::fuse::Mount of the same disks, one after the other;
//  - UnmapFromShutdownBuckets: ShutdownBuckets of the 10 mounted disks, timed
//    to the moment the last mount's loop ended (each disk is unmapped, drained
//    and then shut down before the next); "first_unmount_ms" when the first
//    one's loop ended;
//  - UnmapFromShutdownDrives: ShutdownDrives of the 10 mounted disks (an
//    unmap job per disk, one drain), the disks left running;
//  - UnmountInALoop: kd::fuse::Unmount of 10 mounts of the same disks.
// The disks are started outside the timed part. "load" is the one-minute load
// average at the end. Needs root and /dev/fuse.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchManagerDisks.h"
#include "foundation/KFastMutex.h"
#include "foundation/KPathUtil.h"
#include "localaccess/FuseMount.h"
#include "localaccess/KelvorFuse.h"
#include "tests/support/KDTestFuse.h"

namespace {

constexpr int kDisks = 10;

using Clock = std::chrono::steady_clock;

// When the first mount loop since the last ResetLoopEnds ended, and the newest, in steady-clock ticks.
std::atomic<int64_t> firstLoopEnd{0};
std::atomic<int64_t> lastLoopEnd{0};

void NoteLoopEnd(const char*) {
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t none = 0;
    firstLoopEnd.compare_exchange_strong(none, now);
    lastLoopEnd = now;
}

void ResetLoopEnds() { firstLoopEnd = 0; }

// Seconds from begin to the end of the first (or the newest) mount loop.
double Since(Clock::time_point begin, const std::atomic<int64_t>& end = lastLoopEnd) {
    return std::chrono::duration<double>(Clock::duration(end.load()) - begin.time_since_epoch()).count();
}

struct DriveDisks {
    DriveDisks() : disks(kDisks) {}
    std::string MountPoint(int n) const { return disks.dir.Path() + "/mnt-" + std::to_string(n); }
    // The open files' copies go where the worker's mounts put them: the cache folder.
    std::string TempFolder() const { return disks.dir.Path() + "/"; }

    BenchDisks disks;
};

DriveDisks& TheDisks() {
    static DriveDisks disks;
    return disks;
}

// A manager running the 10 disks, each with its mount path; nothing mounted.
std::unique_ptr<BenchManager> StartedManager(DriveDisks& drives) {
    auto manager = std::make_unique<BenchManager>(drives.disks.Parts());
    manager->SetConfig(drives.disks.Config([&](BucketConfig& disk, int n) {
        disk.bucketDisabledFeatures.value = 0;
        disk.networkDrive.Set(PlatformVersionLinux, drives.MountPoint(n).c_str());
    }));
    KAutoMutex guard(&manager->GetManagerLock());
    for (BucketConfig* disk : manager->Config()->buckets.Walk()) manager->StartBucket(disk, false, false);
    return manager;
}

std::vector<KelvorDiskAPI*> RunningDisks(BenchManager& manager) {
    KAutoMutex guard(&manager.GetManagerLock());
    std::vector<KelvorDiskAPI*> disks;
    for (BucketConfig* disk : manager.Config()->buckets.Walk())
        disks.push_back(manager.GetBucketByID(disk->bucketID.value)->GetKelvorDisk());
    return disks;
}

// MapDrives and a drain: true when every job ran in time.
bool MapThroughTheWorker(BenchManager& manager) {
    manager.MapDrives();
    const bool drained = manager.GetDriveMapper().PauseAndDrain();
    manager.GetDriveMapper().UnpauseQueue();
    return drained;
}

// kd::fuse::Mount of each disk at its mount point, one after the other.
std::vector<void*> MountInALoop(DriveDisks& drives, const std::vector<KelvorDiskAPI*>& disks) {
    std::vector<void*> handles(disks.size(), nullptr);
    for (size_t n = 0; n < disks.size(); ++n)
        kd::fuse::Mount(drives.MountPoint(int(n)).c_str(), drives.TempFolder().c_str(), disks[n], &handles[n], false);
    return handles;
}

void UnmountInALoop(const std::vector<void*>& handles) {
    for (void* handle : handles) kd::fuse::Unmount(handle);
}

int MountedCount(DriveDisks& drives) {
    int count = 0;
    for (int n = 0; n < kDisks; ++n) count += kd::fuse::IsKelvorMount(drives.MountPoint(n));
    return count;
}

// Skips without root and /dev/fuse; true when mounts can be made.
bool CanMount(benchmark::State& state) {
    std::string why;
    if (FuseMountsPossible(&why)) return true;
    state.SkipWithError(why.c_str());
    return false;
}

void Finish(benchmark::State& state, DriveDisks& drives, bool allMounted) {
    if (MountedCount(drives) != 0 || !allMounted) state.SkipWithError("a mount was missing or left behind");
    state.counters["load"] = LoadAverage();
}

void BM_MapThroughTheWorker(benchmark::State& state) {
    if (!CanMount(state)) return;
    DriveDisks& drives = TheDisks();
    std::unique_ptr<BenchManager> manager = StartedManager(drives);
    bool allMounted = true;
    for (auto _ : state) {
        allMounted = MapThroughTheWorker(*manager) && allMounted;
        state.PauseTiming();
        allMounted = allMounted && MountedCount(drives) == kDisks;
        manager->ShutdownDrives();
        state.ResumeTiming();
    }
    manager.reset();
    Finish(state, drives, allMounted);
}
BENCHMARK(BM_MapThroughTheWorker)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MountInALoop(benchmark::State& state) {
    if (!CanMount(state)) return;
    DriveDisks& drives = TheDisks();
    std::unique_ptr<BenchManager> manager = StartedManager(drives);
    const std::vector<KelvorDiskAPI*> disks = RunningDisks(*manager);
    bool allMounted = true;
    for (auto _ : state) {
        const std::vector<void*> handles = MountInALoop(drives, disks);
        state.PauseTiming();
        allMounted = allMounted && MountedCount(drives) == kDisks;
        UnmountInALoop(handles);
        state.ResumeTiming();
    }
    manager.reset();
    Finish(state, drives, allMounted);
}
BENCHMARK(BM_MountInALoop)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UnmapFromShutdownBuckets(benchmark::State& state) {
    if (!CanMount(state)) return;
    DriveDisks& drives = TheDisks();
    kd::fuse::SetUnmountEvent(NoteLoopEnd);
    bool allMounted = true;
    double firstUnmount = 0;
    for (auto _ : state) {
        std::unique_ptr<BenchManager> manager = StartedManager(drives);
        allMounted = MapThroughTheWorker(*manager) && allMounted;
        allMounted = allMounted && MountedCount(drives) == kDisks;
        ResetLoopEnds();
        const Clock::time_point begin = Clock::now();
        {
            KAutoMutex guard(&manager->GetManagerLock());
            manager->ShutdownBuckets();
        }
        state.SetIterationTime(Since(begin));
        firstUnmount += Since(begin, firstLoopEnd);
        manager.reset();
    }
    kd::fuse::SetUnmountEvent(nullptr);
    // The first disk's mount is gone this soon; the others wait for the disks before them to be released.
    state.counters["first_unmount_ms"] = 1000 * firstUnmount / double(state.iterations());
    Finish(state, drives, allMounted);
}
BENCHMARK(BM_UnmapFromShutdownBuckets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnmapFromShutdownDrives(benchmark::State& state) {
    if (!CanMount(state)) return;
    DriveDisks& drives = TheDisks();
    std::unique_ptr<BenchManager> manager = StartedManager(drives);
    bool allMounted = true;
    for (auto _ : state) {
        state.PauseTiming();
        allMounted = MapThroughTheWorker(*manager) && allMounted;
        allMounted = allMounted && MountedCount(drives) == kDisks;
        state.ResumeTiming();
        manager->ShutdownDrives();
    }
    manager.reset();
    Finish(state, drives, allMounted);
}
BENCHMARK(BM_UnmapFromShutdownDrives)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnmountInALoop(benchmark::State& state) {
    if (!CanMount(state)) return;
    DriveDisks& drives = TheDisks();
    std::unique_ptr<BenchManager> manager = StartedManager(drives);
    const std::vector<KelvorDiskAPI*> disks = RunningDisks(*manager);
    kd::fuse::SetUnmountEvent(NoteLoopEnd);
    bool allMounted = true;
    for (auto _ : state) {
        const std::vector<void*> handles = MountInALoop(drives, disks);
        allMounted = allMounted && MountedCount(drives) == kDisks;
        const Clock::time_point begin = Clock::now();
        UnmountInALoop(handles);
        state.SetIterationTime(Since(begin));
    }
    kd::fuse::SetUnmountEvent(nullptr);
    manager.reset();
    Finish(state, drives, allMounted);
}
BENCHMARK(BM_UnmountInALoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
