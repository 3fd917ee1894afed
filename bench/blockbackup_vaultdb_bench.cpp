// The vault database's trip to the local object store and back, for a 50 MB
// and a 500 MB database, each beside the programs doing the bare job in the
// same run:
//   - upload (close, quick check, gzip from the closed file, PUT, the 2 s
//     pause and the listing that confirms it, reopen) against gzip -c of the
//     same file piped into one curl PUT;
//   - download and open (listing, GET, gunzip, quick check, open) against
//     curl GET piped into gunzip.
// Counters: vault_s and tools_s per iteration, ratio = vault / tools, the
// database and archive sizes, load1 at the start.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchAdvSwiftDisk.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/GlobalConfig.h"

namespace {

constexpr const char* kVault = "0badc0ffee0ddf00d0badc0ffee0ddf0";
constexpr int64_t kMB = 1000000;

double LoadAverage() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

int64_t FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool WaitOpen(BlockBackupManager& vault) {
    for (;;) {
        const int progress = vault.GetOpenProgress();
        if (progress == 100 && !vault.IsActive() && vault.PendingOperationCount() == 0) return true;
        if (progress == BlockBackupManager::kOpenFailed) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A vault on a fresh bucket whose database holds one run and about bytes of
// file-like rows (paths and digests: text that compresses as such a database does).
struct VaultOnSwift {
    explicit VaultOnSwift(int64_t bytes) : target(0) {
        target.service.configGUID.Set("0123456789abcdef0123456789abcdef");
        target.service.computerName.Set("bench-host");
        cacheFolder = AdvSwiftStore::Get().CacheRoot() + "/" + target.bucketName + "/" + target.bucketName + "/";
        std::system(("mkdir -p '" + cacheFolder + "'").c_str());
        auto vault = std::make_unique<BlockBackupManager>();
        vault->OpenBackup(&target.disk, kVault, obmCreate);
        if (!WaitOpen(*vault)) throw std::runtime_error("vault not created");
        BackupDB& db = vault->Database();
        const int run = db.StartNewBackup(db.GetBackupJobIDFromGUID("bench-job", 30), 2000000000);
        db.UpdateBackupState(run, bsComplete);
        db.Exec("CREATE TABLE IF NOT EXISTS benchpad (path TEXT, digest TEXT);");
        db.BeginTransaction();
        const int64_t rows = bytes / 120;
        db.Exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO benchpad SELECT '/home/someone/Documents/projects/report-' || (i % 977) || '/part-' || "
                 "i || '.txt', lower(hex(randomblob(16))) FROM n;")
                    .c_str());
        db.CommitTransaction();
        runId = run;
        manager = std::move(vault);
        dbPath = manager->GetBackupDBPath().GetString();
    }
    ~VaultOnSwift() { manager.reset(); }

    AdvSwiftDisk target;
    std::string cacheFolder;
    std::unique_ptr<BlockBackupManager> manager;
    std::string dbPath;
    int runId = 0;
};

void Report(benchmark::State& state, double vaultTotal, double toolsTotal, const std::string& dbPath, double load) {
    const double n = double(state.iterations());
    state.counters["vault_s"] = vaultTotal / n;
    state.counters["tools_s"] = toolsTotal / n;
    state.counters["ratio"] = vaultTotal / toolsTotal;
    state.counters["db_MB"] = double(FileSize(dbPath)) / kMB;
    state.counters["load1"] = load;
}

std::string Curl(const std::string& bucket, const char* verb, const std::string& name, const std::string& extra) {
    S3Request request;
    AdvSwiftStore::Get().Configure(request, bucket);
    return CurlCommand(request, AdvSwiftStore::Get().Swift().CaFile(), verb, name, extra);
}

double TimeShell(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return SecondsSince(start);
}

void BM_VaultDatabaseUpload(benchmark::State& state) {
    const int64_t bytes = state.range(0) * kMB;
    const double load = LoadAverage();
    VaultOnSwift vault(bytes);
    double vaultTotal = 0, toolsTotal = 0;
    int id = vault.runId;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        vault.manager->UploadBackupDatabase(id, 0);
        const double taken = SecondsSince(start);
        vault.manager->CloseLocalBackupDB();  // the tools read the closed file
        const std::string put = Curl(vault.target.bucketName, "PUT", "tools/db-" + std::to_string(id) + ".gz",
                                     "-o /dev/null -H 'Expect:' -T -");
        toolsTotal += TimeShell("gzip -c '" + vault.dbPath + "' | " + put);
        vault.manager->OpenLocalBackupDB();
        BackupDB& db = vault.manager->Database();
        id = db.StartNewBackup(db.GetBackupJobIDFromGUID("bench-job", 30), 2000000000);
        db.UpdateBackupState(id, bsComplete);
        state.SetIterationTime(taken);
        vaultTotal += taken;
    }
    Report(state, vaultTotal, toolsTotal, vault.dbPath, load);
}

void BM_VaultDatabaseDownloadAndOpen(benchmark::State& state) {
    const int64_t bytes = state.range(0) * kMB;
    const double load = LoadAverage();
    VaultOnSwift vault(bytes);
    vault.manager->UploadBackupDatabase(vault.runId, 0);
    vault.manager.reset();
    char name[64];
    std::snprintf(name, sizeof name, "BACKUPS/%s/DB/%010d", kVault, vault.runId);
    double vaultTotal = 0, toolsTotal = 0;
    for (auto _ : state) {
        std::remove(vault.dbPath.c_str());
        const auto start = std::chrono::steady_clock::now();
        auto opened = std::make_unique<BlockBackupManager>();
        opened->OpenBackup(&vault.target.disk, kVault, obmOpenUnchecked);
        if (!WaitOpen(*opened)) throw std::runtime_error("vault not opened");
        const double taken = SecondsSince(start);
        opened.reset();
        const std::string get = Curl(vault.target.bucketName, "GET", name, "");
        toolsTotal += TimeShell(get + " | gunzip > '" + vault.cacheFolder + "tools.db'");
        std::remove((vault.cacheFolder + "tools.db").c_str());
        state.SetIterationTime(taken);
        vaultTotal += taken;
    }
    Report(state, vaultTotal, toolsTotal, vault.dbPath, load);
}

}  // namespace

BENCHMARK(BM_VaultDatabaseUpload)
    ->Arg(50)
    ->Arg(500)
    ->ArgName("MB")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultDatabaseDownloadAndOpen)
    ->Arg(50)
    ->Arg(500)
    ->ArgName("MB")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
