// The write-behind queue: queuing 4 KiB writes against a plain
// write-fsync-rename loop on the same file system, entry look-ups with
// 0 / 1,000 / 10,000 operations queued, and resident memory with 100,000
// queued operations and after they drained.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskformats/KelvorDiskAsync.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

constexpr int kFileSize = 4096;
constexpr int kFiles = 10000;

// The user pointer is an int holding the bytes still to give, and it is counted down across calls.
// With 4096 left and a maximum of 1000, the calls give 1000 four times, then 96, then length 0
// with false.
bool FillBlock(char* buffer, int* length, int maximum, void* user) {
    int& left = *static_cast<int*>(user);
    const int n = std::min(left, maximum);
    memset(buffer, 'q', size_t(n));
    left -= n;
    *length = n;
    return n > 0;
}

// A configured test-format disk with its queue loaded (thread not started,
// so everything stays queued).
struct QueueRig {
    // Load hands the disk to the queue but does not start its thread, so a benchmark that wants
    // the operations carried out must call Start itself. The configuration must be set before
    // Load, because the queue gets the disk ready for use.
    explicit QueueRig(const std::string& folder) : cacheFolder(folder + "cache/") {
        settings.bucketName.Set("bench");
        settings.maxCacheSize.Set(-1);
        onlineCheck.IsOnlineNow();
        disk = std::make_unique<TestFormatDisk>(store, cacheFolder, diskClock, &onlineCheck);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        queue = std::make_unique<KelvorDiskAsync>(queueClock, &onlineCheck);
        queue->Load(disk.get());
    }
    // The queue holds a plain pointer to the disk, so it is shut down and destroyed first. The
    // disk itself goes only after this body, when the members are destroyed, and by then its clock
    // is in Advance mode like the other two.
    ~QueueRig() {
        queue->Shutdown();
        queue.reset();
        diskClock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    }
    // The count lives on this stack frame and FillBlock changes it through the pointer, so the
    // callback may be used only until WriteFile returns.
    void Write(const std::string& path, int size) {
        int left = size;
        queue->WriteFile(path.c_str(), size, FillBlock, &left, false, true, nullptr, nullptr, nullptr, 0, nullptr);
    }

    // Order matters from here down: each member is built from ones above it (the script from
    // onlineClock, the online check from both), and destruction runs the other way, so disk and
    // queue go before the store, settings and clocks they use.
    std::string cacheFolder;
    std::shared_ptr<KDFakeClock> diskClock = std::make_shared<KDFakeClock>();
    std::shared_ptr<KDFakeClock> queueClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    MemoryStorageRequest store;
    BucketConfig settings;
    std::unique_ptr<TestFormatDisk> disk;
    std::unique_ptr<KelvorDiskAsync> queue;
};

void BM_QueueWrites4KiB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<KDTestTempDir>();
        auto rig = std::make_unique<QueueRig>((folder->Path() + "/"));
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) rig->Write("/f" + std::to_string(i), kFileSize);
        state.PauseTiming();
        // The rig goes before the folder, since the disk's cache lies inside it. Both are torn
        // down with the timer paused, so only the 10,000 Write calls count.
        rig.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
// One iteration already covers 10,000 files, about 39 MiB. Real time is used because waiting for
// the file system takes hardly any CPU time and would otherwise drop out of the rate.
BENCHMARK(BM_QueueWrites4KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files written, fsynced and renamed into place in a plain loop.
void BM_PlainWriteFsyncRename4KiB(benchmark::State& state) {
    std::string block(kFileSize, 'q');
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<KDTestTempDir>();
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) {
            const std::string tmp = folder->File(("t" + std::to_string(i)).c_str());
            // O_EXCL makes an existing name an error. The folder is new in each iteration, so
            // every name is free.
            const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            // A short write counts as a failure too. The tests run left to right, so nothing is
            // written to or synced on a descriptor that failed to open.
            if (fd < 0 || write(fd, block.data(), block.size()) != ssize_t(block.size()) || fsync(fd) != 0) abort();
            close(fd);
            if (rename(tmp.c_str(), folder->File(("f" + std::to_string(i)).c_str()).c_str()) != 0) abort();
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainWriteFsyncRename4KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unrelated path while n operations wait: the walk is linear by design.
void BM_EntryWithQueued(benchmark::State& state) {
    KDTestTempDir folder;
    QueueRig rig((folder.Path() + "/"));
    rig.store.PutObject("unrelated.txt", "x");
    // The thread is never started here, so these operations stay queued during the whole timed
    // loop and the queue length is exactly the argument.
    for (int i = 0; i < state.range(0); ++i) rig.queue->RunArchiveCleanup(i);
    // The disk's own answer is cached after the first look.
    delete rig.queue->GetDirectoryEntry("/unrelated.txt");
    for (auto _ : state) {
        // The caller owns the returned entry, so the delete below is part of the measured time, at
        // every queue length alike.
        DirectoryEntry* entry = rig.queue->GetDirectoryEntry("/unrelated.txt");
        benchmark::DoNotOptimize(entry);
        delete entry;
    }
}
BENCHMARK(BM_EntryWithQueued)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The second number in statm is the resident set in pages: 5,000 pages of 4096 bytes give 20,000
// KiB. If the file can't be opened or parsed, the result is 0.
int64_t ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Rows without data (consistency checks, which the test format does in no
// time), so the figure is the queue's own records and the database.
void BM_ResidentMemory100k(benchmark::State& state) {
    for (auto _ : state) {
        KDTestTempDir folder;
        QueueRig rig((folder.Path() + "/"));
        // Taken after the rig is built, so the disk, the empty queue and whatever earlier
        // benchmarks left in the process are in the baseline. Compare the other two figures with
        // this one.
        const int64_t before = ResidentKiB();
        for (int i = 0; i < 100000; ++i) rig.queue->RunConsistencyCheck();
        const int64_t queued = ResidentKiB();
        rig.queue->Start();
        while (rig.queue->QueuedOperationCount() > 0) usleep(10000);
        // Read while the rig is still alive, so it includes memory the queue keeps after its count
        // has reached 0.
        const int64_t drained = ResidentKiB();
        state.counters["before_KiB"] = double(before);
        state.counters["queued_KiB"] = double(queued);
        state.counters["drained_KiB"] = double(drained);
    }
}
// The counters are the result here. The time also covers building the rig and a poll that sleeps
// 10 ms between looks.
BENCHMARK(BM_ResidentMemory100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
