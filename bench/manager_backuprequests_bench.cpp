// The backup requests of the disk manager:
//  - a snapshot listing's merge of 100,000 live and 100,000 archived entries
//    (filter, copy, one entry per name) beside sorting the same 200,000
//    entries alone, measured alternately; "merge_over_sort" is the ratio;
//  - "mgr.GetBackupDirectoryListing" of a backed-up folder of 100,000 files
//    through the dispatcher (one online disk on the local store, its vault
//    open) beside GetBackupDirectoryListing of the vault manager alone;
//    "answer_bytes" is the size of the XML-RPC answer.
// "load1" is the one-minute load average at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchManagerDisks.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BlockBackupManager.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KFastMutex.h"
#include "manager/BucketManager.h"
#include "manager/SnapshotListing.h"
#include "xmlrpc/KXRDispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;
// Name takes its products modulo this count, so a new value must not be a multiple of the prime
// 7919, or names would repeat. It must also keep (kEntries - 1) * 7919 within an int, which holds
// up to about 271,000. The benchmark names spell out 100000 and would need the same change.
constexpr int kEntries = 100000;
// The fill functions place their times around this moment: live files at 1699999000, archived
// versions at 1699998000 with 1700000500 in their archive names.
constexpr int64_t kSnapshot = 1700000000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Name(int i) {
    char name[32];
    // Multiplying by a prime that shares no factor with kEntries visits each number below it once,
    // out of order, so the sort has real work to do. For example, i = 1 gives f007919.txt and i =
    // 13 gives 102947 % 100000, so f002947.txt.
    std::snprintf(name, sizeof name, "f%06d.txt", (i * 7919) % kEntries);
    return name;
}

// Live files changed before the snapshot; archived versions replaced after it.
void FillLive(DirectoryList& list) {
    for (int i = 0; i < kEntries; ++i)
        list.AddEntry(("/docs/" + Name(i)).c_str(), false, 100 + i, kSnapshot - 1000, 0, false);
}
void FillArchived(DirectoryList& list) {
    char prefix[64];
    // The archived names carry the replacement time before the file name, as in
    // "/~VersionArchive/docs/ARCHIVE1700000500-f007919.txt". The part after the dash comes from
    // the same Name(i) as in FillLive, so each live file has one archived counterpart.
    std::snprintf(prefix, sizeof prefix, "/~VersionArchive/docs/ARCHIVE%010lld-",
                  static_cast<long long>(kSnapshot + 500));
    for (int i = 0; i < kEntries; ++i)
        list.AddEntry((prefix + Name(i)).c_str(), false, 50 + i, kSnapshot - 2000, 0, false);
}

void BM_SnapshotMergeBesideSort_100000Each(benchmark::State& state) {
    double mergeSeconds = 0;
    double sortSeconds = 0;
    int64_t merged = 0;
    for (auto _ : state) {
        // Merge writes its result into the live list, so both lists are built anew each round.
        // Filling them stays outside the two clock readings but inside the time the library itself
        // reports; the figures to compare are the counters.
        DirectoryList live;
        DirectoryList archived;
        FillLive(live);
        FillArchived(archived);
        Clock::time_point start = Clock::now();
        snapshotlisting::Merge(live, archived, kSnapshot);
        mergeSeconds += Seconds(start);
        merged = live.Count();

        DirectoryList all;
        FillLive(all);
        FillArchived(all);
        start = Clock::now();
        all.Sort();
        sortSeconds += Seconds(start);
        // Using the sorted list here keeps the optimizer from treating the sort as unused work.
        benchmark::DoNotOptimize(all.GetFirst());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["merge_ms"] = mergeSeconds / runs * 1e3;
    state.counters["sort_ms"] = sortSeconds / runs * 1e3;
    // Both sums cover the same number of rounds, so the ratio needs no division by runs.
    state.counters["merge_over_sort"] = mergeSeconds / sortSeconds;
    state.counters["merged_entries"] = static_cast<double>(merged);
    state.counters["load1"] = LoadAverage();
}

// The handle goes in as the first parameter, ahead of the method's own. Nothing is escaped here or
// in Param, so the values passed in must be free of XML markup characters.
std::string CallText(const char* method, int handle, const std::string& params) {
    return std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method +
           "</methodName><params><param name=\"objectHandle\"><value><int>" + std::to_string(handle) +
           "</int></value></param>" + params + "</params></methodCall>";
}
std::string Param(const char* name, const char* type, const std::string& value) {
    return std::string("<param name=\"") + name + "\"><value><" + type + ">" + value + "</" + type +
           "></value></param>";
}

// One run of the vault holding kEntries files in "/bench/folder", loaded in one transaction.
int LoadRun(BackupDB& db) {
    const int run = db.StartNewBackup(1, 2800);
    db.UpdateBackupState(run, bsComplete);
    // The rows refer to their folder by number, so this id is needed before the SQL text can be
    // built.
    const int64_t folder = db.GetDirectoryID("/bench/folder", true);
    // The recursive query counts i from 1 to kEntries, so a single statement produces the rows: i
    // = 1 becomes file id 1000001, "file-000001" and size 111, and the last row is "file-100000".
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEntries) +
        ") INSERT INTO files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) "
        "SELECT 1000000 + i, " +
        std::to_string(folder) + ", 'file-' || printf('%06d', i), '', 110 + i, 10, 0, 1600000000, " +
        std::to_string(run) + ", 2000000000, 2000000000, 1, 0, 0, NULL FROM n;";
    db.BeginTransaction();
    db.Exec(sql.c_str());
    db.CommitTransaction();
    return run;
}

void BM_BackupListingThroughDispatcherBesideVault_100000Files(benchmark::State& state) {
    BenchDisks disks(1);
    BenchManager manager(disks.Parts());
    manager.SetConfig(disks.Config());
    int bucketID = 0;
    BlockBackupManager* vault = nullptr;
    std::string guid;
    {
        // The lock is held only in this block and the one that reads the guid; creating the vault
        // and waiting for it happen without it.
        KAutoMutex guard(&manager.GetManagerLock());
        BucketConfig* disk = manager.Config()->buckets.GetFirst();
        manager.StartBucket(disk, false, false);
        bucketID = disk->bucketID.value;
    }
    manager.CreateBackupVault(bucketID);
    {
        KAutoMutex guard(&manager.GetManagerLock());
        guid = manager.Config()->buckets.GetFirst()->blockBackupGUID.Get().GetString();
        vault = manager.GetBucketByID(bucketID)->GetBlockBackupManagerByGUID(guid.c_str());
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    // The wait polls every 20 ms and gives up after 120 seconds. A null vault skips it at once.
    while (vault && vault->GetOpenProgress() != 100 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop can also end on the deadline, so the progress is checked again before rows are
    // loaded into the vault's database.
    if (!vault || vault->GetOpenProgress() != 100) return state.SkipWithError("the vault did not open");
    const int run = LoadRun(vault->Database());

    KXRDispatcher dispatcher;
    const int handle = dispatcher.RegisterCallable(&manager);
    // The request is built once, before the loop, so putting its text together is not part of the
    // dispatcher's time.
    const std::string call =
        CallText("mgr.GetBackupDirectoryListing", handle,
                 Param("bucketID", "int", std::to_string(bucketID)) + Param("backupGUID", "string", guid) +
                     Param("backupID", "int", std::to_string(run)) + Param("path", "string", "/bench/folder") +
                     Param("includeDirectories", "boolean", "1") + Param("includeFiles", "boolean", "1"));
    double dispatcherSeconds = 0;
    double vaultSeconds = 0;
    size_t answerBytes = 0;
    int listed = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        CStr answer = dispatcher.HandleRequest(nullptr, call.c_str());
        dispatcherSeconds += Seconds(start);
        answerBytes = answer.GetLength();
        start = Clock::now();
        // This asks for the same run, folder and flags as the request above, so the gap between
        // the two times is what the dispatcher and the manager add, including parsing the call and
        // writing the answer. The list and the answer are freed after both readings.
        std::unique_ptr<DirectoryList> list = vault->GetBackupDirectoryListing(run, "/bench/folder", true, true);
        vaultSeconds += Seconds(start);
        listed = list->Count();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["dispatcher_ms"] = dispatcherSeconds / runs * 1e3;
    state.counters["vault_ms"] = vaultSeconds / runs * 1e3;
    state.counters["dispatcher_over_vault"] = dispatcherSeconds / vaultSeconds;
    state.counters["answer_bytes"] = static_cast<double>(answerBytes);
    state.counters["listed"] = listed;
    state.counters["load1"] = LoadAverage();
    // The manager is taken out of the dispatcher while both still exist.
    dispatcher.UnregisterCallable(&manager, false);
}

BENCHMARK(BM_SnapshotMergeBesideSort_100000Each)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The library may call the function several times to find a round count that fills two seconds,
// and each call sets up a new disk, vault and run before its loop.
BENCHMARK(BM_BackupListingThroughDispatcherBesideVault_100000Files)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
