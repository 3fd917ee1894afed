// Vault cleanup on the advanced disk over the in-memory store, with the
// client-side collector:
//   - a cleanup of a vault of 10,000 chunks (ten 1,000-byte block records
//     each) with 30 % garbage in every chunk (blocks 1, 4 and 7 expired):
//     every chunk is repacked. Counters: the chunk bytes downloaded and
//     uploaded, each against the live bytes of the repacked chunks (1.00
//     reads or writes each live byte once; a whole-object download reads the
//     garbage too), the largest heap the run added (sampled) and the peak
//     resident memory it added, against one old chunk plus one open new
//     chunk (the live blocks make one expiry group). The store's old chunks
//     are in memory before the run; the new ones are counted, not kept;
//   - stage 1 of chunk validation over 10,000 chunks a cleanup wrote (one
//     existence query each) against one listing of the chunk prefix;
//   - the same existence queries, as stage 1 asks them, over 10,000 chunk
//     objects on the local object store, where each costs a round trip,
//     against one listing of their prefix there (one iteration: the
//     queries alone take minutes on a loaded machine).
// Times are wall seconds; the vault's pauses (the 2 s before the database
// upload is confirmed) cost nothing. load1 is the one-minute load average at
// the start.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchAdvSwiftDisk.h"
#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/GarbageCollector.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/BaseDB.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "network/BackupUtil.h"
#include "network/KelvorOnlineCheck.h"
#include "network/ServerSideSettings.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

constexpr const char* kVault = "9cbe9c0d9cbe9c0d9cbe9c0d9cbe9c0d";
constexpr const char* kJob = "bench-gc-job";
constexpr int kChunks = 10000;
constexpr int kBlocksPerChunk = 10;
constexpr int64_t kBlockBytes = 1000;
constexpr int64_t kChunkBytes = kBlocksPerChunk * kBlockBytes;
constexpr double kMiB = 1024.0 * 1024.0;

int64_t ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
}

// Bytes the allocator has handed out and not taken back (every arena, and
// the blocks it maps on their own).
int64_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The largest heap in use while it lives, sampled every 2 ms on a thread of
// its own. Resident memory also holds freed blocks the allocator keeps.
class HeapPeak {
public:
    HeapPeak()
        : peak_(HeapInUse()), sampler_([this] {
              while (!stop_.load()) {
                  peak_.store(std::max(peak_.load(), HeapInUse()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~HeapPeak() { Stop(); }
    int64_t Stop() {
        stop_.store(true);
        if (sampler_.joinable()) sampler_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_;
    std::thread sampler_;
};

// The first cell of a query's answer.
std::string DatabaseText(BackupDB& db, const std::string& sql) {
    KAutoMutex lock(&db);
    int rows = 0, columns = 0;
    char** table = db.GetTable(sql.c_str(), rows, columns);
    const std::string cell = rows > 0 && columns > 0 && table[columns] ? table[columns] : "";
    BaseDB::FreeTable(table);
    return cell;
}

std::string ChunkName(int64_t id) { return BackupUtil::GetBackupChunkObjectName(kVault, id).GetString(); }

// One vault on a fresh in-memory store: the disk with the engine's
// collector, the server-side options from a stand-in ("serversidegc" 0), the
// vault created and open.
struct VaultOnMemory {
    VaultOnMemory() {
        onlineCheck.IsOnlineNow();
        service.configGUID.Set("0123456789abcdef0123456789abcdef");
        service.computerName.Set("bench-host");
        service.cacheDirectory.Set((folder.Path() + "/cache/").c_str());
        settings.owner = &service;
        settings.bucketName.Set("gc-bench");
        settings.cacheCheckInterval.Set(-1);
        settings.maxCacheSize.Set(100);
        mkdir((folder.Path() + "/cache").c_str(), 0700);
        mkdir((folder.Path() + "/cache/gc-bench").c_str(), 0700);
        auto optionsScript = std::make_shared<HostScript>(*onlineClock);
        optionsScript->SetFallback([](const HostCall&) {
            return HostReply::Answer(200, "<options><serversidegc>0</serversidegc></options>");
        });
        options = std::make_unique<ServerSideSettings>(
            [optionsScript] { return optionsScript->MakeHost(optionsScript); }, onlineClock);
        disk = std::make_unique<MemoryAdvDisk>(store, folder.Path() + "/disk/", clock, &onlineCheck);
        disk->SetGarbageCollector(std::make_unique<GarbageCollector>(clock, &onlineCheck));
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        disk->SetServerSideSettings(options.get());
        vault = std::make_unique<BlockBackupManager>(clock, &onlineCheck);
        vault->OpenBackup(disk.get(), kVault, obmCreate);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (vault->GetOpenProgress() != 100 || vault->IsActive() || vault->PendingOperationCount() > 0) {
            if (vault->GetOpenProgress() == BlockBackupManager::kOpenFailed ||
                std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the vault did not open");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~VaultOnMemory() {
        vault->Shutdown();
        vault.reset();
        disk.reset();
    }

    // kChunks chunk rows (md5 as given) with their objects, every chunk of
    // kBlocksPerChunk blocks; one live version per chunk holds its live
    // blocks, one version that expired last week its garbage blocks.
    void Plant(const char* md5) {
        const int week = static_cast<int>(vault->GetCurrentCleanupIndex());
        BackupDB& db = vault->Database();
        const int job = db.GetBackupJobIDFromGUID(kJob, 30);
        const int run = db.StartNewBackup(job, kCleanupIndexLive);
        db.UpdateBackupState(run, bsComplete);
        const std::string n =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kChunks) + ")";
        const std::string b = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(kChunks * kBlocksPerChunk - 1) + ")";
        const std::string garbage = "(i % 10) IN (1, 4, 7)";
        const std::string sql =
            "BEGIN;"
            "INSERT OR IGNORE INTO directories VALUES (0, NULL, '');"
            "INSERT INTO chunks " +
            n + " SELECT i, " + md5 + ", " + std::to_string(kChunkBytes) +
            ", 0, 0 FROM n;"
            // Block i + 1 is record i % 10 of chunk i / 10 + 1.
            "INSERT INTO blocks " +
            b + " SELECT i + 1, i * 7919 + 1, i * 104729 + 1, CASE WHEN " + garbage + " THEN " +
            std::to_string(week - 1) + " ELSE " + std::to_string(kCleanupIndexLive) + " END, " +
            std::to_string(kBlockBytes) + ", i / 10 + 1, (i % 10) * " + std::to_string(kBlockBytes) +
            " FROM n;"
            // Live version c and expired version kChunks + c of chunk c.
            "INSERT INTO files " +
            n + " SELECT i, 0, 'f' || i, '', 7000, 0, 0, 1600000000, " + std::to_string(run) + ", " +
            std::to_string(kCleanupIndexLive) + ", " + std::to_string(kCleanupIndexLive) + ", " + std::to_string(job) +
            ", 1, i, NULL FROM n;"
            "INSERT INTO files " +
            n + " SELECT " + std::to_string(kChunks) + " + i, 0, 'g' || i, '', 3000, 0, 0, 1600000000, " +
            std::to_string(run) + ", " + std::to_string(run) + ", " + std::to_string(week - 1) + ", " +
            std::to_string(job) + ", 1, " + std::to_string(kChunks) +
            " + i, NULL FROM n;"
            "INSERT INTO fileblocks " +
            b + " SELECT CASE WHEN " + garbage + " THEN " + std::to_string(kChunks) +
            " + i / 10 + 1 ELSE i / 10 + 1 END, i + 1, i % 10 FROM n;"
            "COMMIT;";
        db.Exec(sql.c_str());
        std::mt19937_64 random(7);
        std::string body(static_cast<size_t>(kChunkBytes), '\0');
        for (int64_t id = 1; id <= kChunks; ++id) {
            for (auto& c : body) c = static_cast<char>(random());
            store.PutObject(ChunkName(id), body);
        }
    }

    KDTestTempDir folder;
    std::shared_ptr<KDFakeClock> clock = KDFakeClock::AdvancingFrom(time(nullptr));
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    std::unique_ptr<ServerSideSettings> options;
    MemoryStorageRequest store;
    GlobalConfig service;
    BucketConfig settings;
    std::unique_ptr<MemoryAdvDisk> disk;
    std::unique_ptr<BlockBackupManager> vault;
};

std::unique_ptr<BackupJobConfigList> Jobs() {
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.Set("Bench");
    job->backupJobGUID.Set(kJob);
    job->archiveCleanupConfig.archiveDuration.Set(30);
    auto jobs = std::make_unique<BackupJobConfigList>("backupJobs");
    jobs->PutRear(job.release());
    return jobs;
}

void BM_CleanupOfTenThousandChunksWithThirtyPercentGarbage(benchmark::State& state) {
    const double load = LoadAverage();
    double seconds = 0, downloaded = 0, uploaded = 0, heapPeakMiB = 0, rssPeakMiB = 0, newChunks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<VaultOnMemory>();
        bench->Plant("'m'");
        // New chunks are counted, not kept: the store's growth is no part of the run's memory.
        bench->store.SetKeepBytesUpTo(kChunkBytes);
        bench->store.ClearLog();
        auto op = std::make_unique<BackupOperationGarbageCollection>(Jobs(), false, bench->clock);
        const int64_t before = ResidentKb();
        const int64_t heapBefore = HeapInUse();
        ResetPeak();
        auto heap = std::make_unique<HeapPeak>();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        bench->vault->ExecuteGarbageCollection(*op);
        seconds += SecondsSince(start);
        state.PauseTiming();
        heapPeakMiB = std::max(heapPeakMiB, double(heap->Stop() - heapBefore) / kMiB);
        rssPeakMiB = std::max(rssPeakMiB, double(PeakKb() - before) / 1024.0);
        for (const auto& call : bench->store.Log()) {
            if (call.name.find("/CHUNKS/") == std::string::npos) continue;
            if (call.verb == "GET") downloaded += double(kChunkBytes);
            if (call.verb == "PUT") uploaded += double(call.number);
        }
        newChunks = double(op->totalNewChunks);
        const std::string live = DatabaseText(
            bench->vault->Database(), "SELECT count(*) FROM blocks WHERE chunkid > " + std::to_string(kChunks) + ";");
        if (op->chunksDeleted.load() != kChunks || live != std::to_string(kChunks * 7))
            state.SkipWithError("the cleanup did not repack every chunk");
        bench.reset();
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    const double liveBytes = double(kChunks) * 7 * double(kBlockBytes);
    state.counters["cleanup_s"] = seconds / n;
    state.counters["down_per_live"] = downloaded / n / liveBytes;
    state.counters["up_per_live"] = uploaded / n / liveBytes;
    state.counters["moved_per_2live"] = (downloaded + uploaded) / n / (2 * liveBytes);
    state.counters["live_MiB"] = liveBytes / kMiB;
    state.counters["new_chunks"] = newChunks;
    state.counters["heap_peak_MiB"] = heapPeakMiB;
    state.counters["rss_peak_MiB"] = rssPeakMiB;
    state.counters["old_plus_open_MiB"] = double(kChunkBytes + BlockBackupManager::kRepackChunkSize) / kMiB;
    state.counters["load1"] = load;
}

void BM_ChunkValidationStageOneOverTenThousandCleanupChunks(benchmark::State& state) {
    const double load = LoadAverage();
    VaultOnMemory bench;
    bench.Plant("NULL");
    double stageOne = 0, listing = 0;
    int64_t heads = 0, lists = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.vault->Database().Exec("UPDATE chunks SET md5 = NULL;");
        bench.store.ClearLog();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        BackupOperationCleanupChunkValidation op(kVault, bench.clock);
        bench.vault->RunCleanupChunkValidation(op);
        stageOne += SecondsSince(start);
        start = std::chrono::steady_clock::now();
        VaultListPtr<ChunkFileList> chunks(bench.disk->GetChunkFileList(kVault, UINT64_MAX));
        listing += SecondsSince(start);
        state.PauseTiming();
        for (const auto& call : bench.store.Log()) {
            heads += call.verb == "HEAD" ? 1 : 0;
            lists += call.verb == "LIST" ? 1 : 0;
        }
        if (DatabaseText(bench.vault->Database(), "SELECT count(*) FROM chunks WHERE md5 = '0';") !=
            std::to_string(kChunks))
            state.SkipWithError("stage 1 did not validate every chunk");
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["stage1_s"] = stageOne / n;
    state.counters["listing_s"] = listing / n;
    state.counters["ratio"] = stageOne / listing;
    state.counters["heads"] = double(heads) / n;
    state.counters["list_pages"] = double(lists) / n;
    state.counters["load1"] = load;
}

bool GiveOneByte(char* buffer, int* length, int maximum, void* user) {
    auto* left = static_cast<int*>(user);
    *length = *left > 0 && maximum > 0 ? 1 : 0;
    if (*length) buffer[0] = 'c';
    *left -= *length;
    return true;
}

void BM_ExistenceQueriesOnTheLocalStoreAgainstOneListing(benchmark::State& state) {
    const double load = LoadAverage();
    AdvSwiftDisk target(0);
    OnWriters("chunk upload", [&](int w) {
        for (int64_t id = w + 1; id <= kChunks; id += kStoreWriters) {
            int left = 1;
            target.disk.WriteChunkFile(kVault, id, 1, GiveOneByte, &left, 0);
        }
    });
    std::set<int64_t> ids;
    for (int64_t id = 1; id <= kChunks; ++id) ids.insert(id);
    double queries = 0, listing = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const std::set<int64_t> missing = target.disk.CheckStorageForChunks(kVault, ids);
        queries += SecondsSince(start);
        start = std::chrono::steady_clock::now();
        VaultListPtr<ChunkFileList> chunks(target.disk.GetChunkFileList(kVault, UINT64_MAX));
        listing += SecondsSince(start);
        if (!missing.empty() || !chunks || chunks->Count() != kChunks)
            state.SkipWithError("the store does not hold every chunk");
    }
    const double n = double(state.iterations());
    state.counters["queries_s"] = queries / n;
    state.counters["listing_s"] = listing / n;
    state.counters["ratio"] = queries / listing;
    state.counters["load1"] = load;
}

}  // namespace

BENCHMARK(BM_CleanupOfTenThousandChunksWithThirtyPercentGarbage)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_ChunkValidationStageOneOverTenThousandCleanupChunks)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExistenceQueriesOnTheLocalStoreAgainstOneListing)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
