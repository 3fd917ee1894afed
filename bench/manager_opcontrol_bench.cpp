// The front end's operation questions on the disk manager:
//  - GetActiveOperationReport of each of 20 running online disks with 10
//    running tasks each (in-memory disks). The manager lock is held for the
//    whole call, so a call's time is the lock's hold; "max_share_of_tick" is
//    the longest call over the service loop's one-second tick (below 0.01);
//  - GetLastBackupLogEntry on a "backuplog.csv" of 100,000 runs beside the
//    logger's LoadBackupLog alone and beside reading and splitting the same
//    file with fgets and sscanf, measured alternately in one run:
//    "entry_over_fgets" (within 2), "load_share" (LoadBackupLog's part of
//    the entry's time).
// "load1" is the one-minute load average at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupJobBase.h"
#include "bench/BenchMemoryDisks.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "manager/KelvorDiskManager.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDisks = 20;
constexpr int kTasksPerDisk = 10;
constexpr int kRuns = 100000;

double LoadAverage() {
    double load[1] = {0};
    // getloadavg returns how many samples it filled in, so anything but 1 means there is no
    // reading, and the counter shows -1.
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

int64_t NanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Replaces the login with nothing and the account's list with an empty one, so neither does its
// real work during a measurement. Everything else is the real manager.
class BenchManager : public KelvorDiskManager {
public:
    BenchManager(std::shared_ptr<KDClock> clock, BucketManagerParts parts)
        : KelvorDiskManager(
              nullptr, nullptr,
              Seams{std::move(clock), [](const char*) { return CStr("127.0.0.1:9"); }, std::move(parts)}) {}
    // Shutdown runs here because the overrides are still in force; once this destructor has
    // finished, virtual calls would reach the base class versions.
    ~BenchManager() override { Shutdown(); }
    void Login(bool) override {}
    FoundBucketListPtr GetBucketList() override { return FoundBucketListPtr(new FoundBucketList); }
};

// A job whose operation runs for as long as the benchmark.
class RunningJob : public BackupJobBase {
public:
    RunningJob(KelvorDiskBase* disk, BackupJobConfig* config, int id) : BackupJobBase(disk, config), id_(id) {}
    bool IsActive() override { return true; }
    int GetActivityOperationID() override { return id_; }
    // Adds exactly one entry with fixed values per call, so the entries_per_report counter shows
    // how many jobs a report really covered.
    void GetActiveOperation(OperationReport* report) override {
        report->AddEntry(Read, id_, "/Users/someone/Documents/a file being backed up.txt", 1 << 20, 42, 1 << 19);
    }

private:
    const int id_;
};

void BM_ActiveReportTwentyDisksTenTasks(benchmark::State& state) {
    TempSystemFolders folders;
    // The real clock: the queues' threads sleep while idle instead of spinning.
    std::shared_ptr<KDClock> clock = KDClock::System();
    MemoryDisks disks(clock);
    // Declared after the disks and the clock, so it is destroyed, and thereby shut down, before
    // the parts it was built from.
    BenchManager manager(clock, disks.Parts());
    auto config = std::make_unique<GlobalConfig>();
    config->cacheDirectory.Set((disks.dir.Path() + "/").c_str());
    std::vector<int> ids;
    for (int i = 0; i < kDisks; ++i) {
        auto* disk = new BucketConfig;
        disk->bucketName.value = CStr::FormatStatic("disk-%d", i);
        disk->cacheCheckInterval.value = -1;
        config->AddBucketConfig(disk);
        // Collected while the config is still at hand; later steps find the disks through these
        // ids alone.
        ids.push_back(disk->bucketID.value);
    }
    manager.SetConfig(std::move(config));
    manager.Startup();
    {
        // The manager is already running, so the bucket pointers are used and the jobs queued
        // under its lock. The block ends before the timed loop, which leaves the lock free for the
        // measured calls.
        KAutoMutex guard(&manager.GetManagerLock());
        for (int id : ids) {
            BucketManager* bucket = manager.GetBucketByID(id);
            if (bucket == nullptr) {
                state.SkipWithError("an online disk did not start");
                return;
            }
            for (int t = 0; t < kTasksPerDisk; ++t) {
                auto* jobConfig = new BackupJobConfig;
                bucket->GetBucketConfig()->AddBackupJobConfig(jobConfig);
                // The operation ids stay distinct across disks because t is below 1000: disk id 3
                // gets 3000 to 3009, disk id 4 starts at 4000.
                bucket->GetBackupJobTasks().PutRear(new RunningJob(bucket->GetFormatDisk(), jobConfig, 1000 * id + t));
            }
        }
    }
    std::vector<int64_t> took;
    int64_t entries = 0;
    for (auto _ : state) {
        for (int id : ids) {
            const Clock::time_point start = Clock::now();
            // The report lives until the end of the loop body, after the time is taken, so neither
            // counting its entries nor freeing it is part of the sample.
            std::unique_ptr<OperationReport> report = manager.GetActiveOperationReport(id);
            took.push_back(NanosSince(start));
            entries += report->Count();
        }
    }
    // Without a sample the divisions by the call count and took.back() below would be invalid.
    if (took.empty()) return;
    // The percentile and the maximum are read by position, so they depend on this order.
    std::sort(took.begin(), took.end());
    int64_t total = 0;
    for (int64_t t : took) total += t;
    const double calls = static_cast<double>(took.size());
    state.counters["disks"] = static_cast<double>(ids.size());
    state.counters["entries_per_report"] = static_cast<double>(entries) / calls;
    state.counters["mean_call_ns"] = static_cast<double>(total) / calls;
    // With 200 samples the index is 200 * 99 / 100 = 198, the second largest; integer division
    // keeps it below the size for every non-empty list.
    state.counters["p99_call_ns"] = static_cast<double>(took[took.size() * 99 / 100]);
    state.counters["max_call_ns"] = static_cast<double>(took.back());
    // The tick is 1e9 ns, so a longest call of 5,000,000 ns gives 0.005.
    state.counters["max_share_of_tick"] = static_cast<double>(took.back()) / 1e9;
    state.counters["load1"] = LoadAverage();
}
BENCHMARK(BM_ActiveReportTwentyDisksTenTasks)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// A summary log of 100,000 runs, every tenth a restore or a cleanup.
void WriteBackupLog(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    CStr line;
    for (int i = 0; i < kRuns; ++i) {
        // The line object is reused, and the append below must start from an empty one or earlier
        // runs would be written again.
        line.Empty();
        // Of ten consecutive runs one is a restore, one a cleanup and eight are plain "OK". The
        // last run, 99,999, ends in 9 and so is an "OK" one.
        const char* result = i % 10 == 3 ? "RESTORE OK" : i % 10 == 7 ? "CLEANUP OK" : "OK";
        // The products are widened before multiplying: i * 4096 would overflow a 32-bit int from i
        // = 524,288 on, should kRuns grow that far.
        AppendBackupLogLine(line, 1700000000 + i, 1700000000 + int64_t(i) * 60, i % 600, "my-disk", 1000 + i,
                            int64_t(i) * 4096, i % 50, int64_t(i) * 512, i % 3, result, "Nightly documents");
        fputs(line.GetString(), file);
    }
    fclose(file);
}

// The baseline parses every line but keeps none of them. It counts lines where at least ten fields
// convert, that is up to and including the result, so the job name and the rest may be absent.
int64_t FgetsSscanf(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    char line[1024];
    int id, duration, total, files, errors;
    unsigned long start;
    long size, moved;
    // Each array is one byte larger than the width in its sscanf conversion, leaving room for the
    // terminating null; change the two together.
    char bucket[129], result[65], job[65], rest[1024];
    int64_t lines = 0;
    while (fgets(line, sizeof line, file))
        lines += sscanf(line, "%d,%lu,%d,%128[^,],%d,%ld,%d,%ld,%d,%64[^,],%64[^,\n]%1023[^\n]\n", &id, &start,
                        &duration, bucket, &total, &size, &files, &moved, &errors, result, job, rest) >= 10;
    fclose(file);
    return lines;
}

void BM_LastBackupLogEntryBesideFgets(benchmark::State& state) {
    TempSystemFolders folders;
    KDTestTempDir dir;
    WriteBackupLog(dir.Path() + "/backuplog.csv");
    // This clock only serves the manager and its disks. The timings come from steady_clock and are
    // unaffected by it.
    auto clock = KDFakeClock::AdvancingFrom(1700000000);
    MemoryDisks disks(clock);
    BenchManager manager(clock, disks.Parts());
    // Must name the folder the log was just written to, so that the manager's logger and the fgets
    // baseline read the same file.
    manager.GetLogger().SetLogDirectory(dir.Path().c_str());
    const std::string path = dir.Path() + "/backuplog.csv";
    int64_t entryNs = 0;
    int64_t loadNs = 0;
    int64_t fgetsNs = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        int modified = 0;
        std::unique_ptr<_BackupLog> entry = manager.GetLastBackupLogEntry(&modified);
        benchmark::DoNotOptimize(entry.get());
        entryNs += NanosSince(start);

        start = Clock::now();
        std::unique_ptr<BackupLogList> list = manager.GetLogger().LoadBackupLog();
        benchmark::DoNotOptimize(list->Count());
        // Freed inside the timed span, so load_ms includes tearing down the list. The entry above
        // is released only at the end of the iteration, outside all three spans.
        list.reset();
        loadNs += NanosSince(start);

        start = Clock::now();
        benchmark::DoNotOptimize(FgetsSscanf(path));
        fgetsNs += NanosSince(start);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["entry_ms"] = entryNs / runs / 1e6;
    state.counters["load_ms"] = loadNs / runs / 1e6;
    state.counters["fgets_ms"] = fgetsNs / runs / 1e6;
    // All three totals cover the same number of iterations, so they divide directly: 150 ms
    // against 100 ms gives 1.5, within the limit of 2.
    state.counters["entry_over_fgets"] = static_cast<double>(entryNs) / static_cast<double>(fgetsNs);
    state.counters["load_share"] = static_cast<double>(loadNs) / static_cast<double>(entryNs);
    state.counters["load1"] = LoadAverage();
}
BENCHMARK(BM_LastBackupLogEntryBesideFgets)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
