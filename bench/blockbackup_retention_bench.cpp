// Retention work on a vault database of 1,000,000 file versions (10 jobs, 10
// blocks each) and 10,000,000 blocks in 100,000 chunks: a clean-up pass over
// one job, the chunk garbage sizes, the expiry of 10 % of the versions, and
// the vault invariant check over the whole file. Each step runs inside a
// transaction that is rolled back afterwards (not timed), so every step meets
// the same file. The query plan of each statement is printed first, to show
// which index it searches.
//
// The file is made once (a few minutes) and kept in /tmp. Times are wall
// seconds; load_avg is the machine's one-minute load average at each step.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/BenchVaultFile.h"
#include "blockbackup/BackupDB.h"
#include "tests/blockbackup/VaultInvariants.h"

namespace {

constexpr const char* kPath = "/tmp/kd-bench-retention-1m-versions.db";
constexpr int kCurrentIndex = 2750;  // versions at 2700 (one in ten) have expired

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

bool Exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && st.st_size > 0;
}

bool Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "%s\n", error ? error : "failed");
    sqlite3_free(error);
    return ok;
}

// The schema through BackupDB, the rows in bulk, the indexes afterwards.
bool EnsureDatabase() {
    if (Exists(kPath)) return true;
    const std::string tmp = std::string(kPath) + ".tmp";
    sqlite3* db = OpenNewVaultForBulkLoad(tmp);
    const bool ok =
        Exec(db,
             "PRAGMA synchronous = OFF; PRAGMA journal_mode = OFF; PRAGMA cache_size = -1000000;"
             "DROP INDEX blocks_all; DROP INDEX blocks_hash; DROP INDEX blocks_chunkid; DROP INDEX blockid;"
             "DROP INDEX blocks_blockid_cleanupindex; DROP INDEX fileblocks_all; DROP INDEX fileblocks_fileid;"
             "DROP INDEX fileblocks_blockid; BEGIN;"
             "INSERT INTO backupjobs (backupjobid, backupjobguid, cleanupdays) WITH RECURSIVE n(i) AS (SELECT 1 "
             "UNION ALL SELECT i + 1 FROM n WHERE i < 10) SELECT i, 'job-' || i, 30 FROM n;"
             "INSERT INTO directories VALUES (0, NULL, '');"
             "INSERT INTO chunks WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
             "SELECT i, 'm', 6000000, 0, 0 FROM n;"
             // Version v: job v % 10 + 1; one in ten expired (2700), one in ten kept to 2800, the rest live.
             "INSERT INTO files WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
             "SELECT i, 0, 'f' || i, '', 600000, 0, 0, 1600000000, 1, CASE i % 10 WHEN 0 THEN 1 WHEN 1 THEN 2 "
             "ELSE 2000000000 END, CASE i % 10 WHEN 0 THEN 2700 WHEN 1 THEN 2800 ELSE 2000000000 END, i % 10 + 1, "
             "1, i, NULL FROM n;"
             // Version v uses blocks 10(v-1)+1 .. 10v; each block is also shared by the version 7 ahead.
             "INSERT INTO blocks WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000) "
             "SELECT i, i * 7919, i * 104729 + 1, 2000000000, 60000, (i - 1) / 100 + 1, ((i - 1) % 100) * 60000 "
             "FROM n;"
             "INSERT INTO fileblocks WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
             "9999999) SELECT i / 10 + 1, i + 1, i % 10 FROM n;"
             "INSERT INTO fileblocks SELECT fileid + 7, blockid, idx + 10 FROM fileblocks WHERE fileid <= 999993 AND "
             "idx = 0;"
             // Blocks take the largest index of their versions, as the invariant wants.
             "CREATE INDEX fileblocks_blockid ON fileblocks (blockid);"
             "UPDATE blocks SET cleanupindex = (SELECT max(f.cleanupindex) FROM fileblocks fb JOIN files f ON "
             "f.fileid = fb.fileid WHERE fb.blockid = blocks.blockid);"
             "COMMIT;"
             "CREATE INDEX fileblocks_all ON fileblocks (fileid, blockid, idx);"
             "CREATE INDEX fileblocks_fileid ON fileblocks (fileid, idx);"
             "CREATE INDEX blockid ON blocks (blockid);"
             "CREATE INDEX blocks_hash ON blocks (hash1, hash2, chunkoffset);"
             "CREATE INDEX blocks_chunkid ON blocks (chunkid);"
             "CREATE INDEX blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
             "CREATE INDEX blocks_blockid_cleanupindex ON blocks (chunkid, cleanupindex);"
             "ANALYZE;");
    sqlite3_close(db);
    if (!ok) return false;
    return ::rename(tmp.c_str(), kPath) == 0;
}

void PrintPlan(sqlite3* db, const char* name, const std::string& sql) {
    std::fprintf(stderr, "plan of %s:\n", name);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "  (%s)\n", sqlite3_errmsg(db));
        return;
    }
    while (sqlite3_step(s) == SQLITE_ROW)
        std::fprintf(stderr, "  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
    sqlite3_finalize(s);
}

// The plans of the statements the steps run, on the same file.
void PrintPlans() {
    static bool printed = false;
    if (printed) return;
    printed = true;
    sqlite3* db = nullptr;
    sqlite3_open_v2(kPath, &db, SQLITE_OPEN_READWRITE, nullptr);
    Exec(db, "CREATE TEMP TABLE _tempblocks (blockid integer PRIMARY KEY NOT NULL, cleanupindex integer);");
    PrintPlan(db, "collect the blocks of a job",
              "INSERT INTO _tempblocks (blockid, cleanupindex) SELECT blockid, maxindex FROM (SELECT b.blockid AS "
              "blockid, b.cleanupindex AS oldindex, (SELECT max(f.cleanupindex) FROM fileblocks r JOIN files f ON "
              "f.fileid = r.fileid WHERE r.blockid = b.blockid) AS maxindex FROM blocks b WHERE b.blockid IN (SELECT "
              "s.blockid FROM fileblocks s JOIN files v ON v.fileid = s.fileid WHERE v.backupjobid = 3)) WHERE "
              "maxindex <> oldindex;");
    PrintPlan(db, "write the collected indexes",
              "update blocks set cleanupindex=(select cleanupindex from _tempblocks where blockid=blocks.blockid) "
              "where blockid in (select blockid from _tempblocks);");
    PrintPlan(db, "chunk garbage",
              "UPDATE chunks SET garbagesize = coalesce((SELECT sum(b.size) FROM blocks b WHERE b.chunkid = "
              "chunks.chunkid AND b.cleanupindex < 2750), 0);");
    PrintPlan(db, "expired fileblocks",
              "DELETE FROM fileblocks WHERE fileid IN (SELECT fileid FROM files WHERE cleanupindex < 2750);");
    PrintPlan(db, "expired versions", "DELETE FROM files WHERE cleanupindex < 2750;");
    sqlite3_close(db);
}

// Opens the file; inside a transaction runs prepare (not timed) and step
// (timed), then rolls back.
template <class Prepare, class Step>
void RunRolledBack(benchmark::State& state, Prepare prepare, Step step) {
    if (!EnsureDatabase()) {
        state.SkipWithError("could not build the vault database");
        return;
    }
    PrintPlans();
    BackupDB db;
    db.Open(kPath);
    for (auto _ : state) {
        state.PauseTiming();
        KAutoMutex lock(&db);
        db.BeginTransaction();
        prepare(db);
        state.ResumeTiming();
        step(db);
        state.PauseTiming();
        db.RollbackTransaction();
        state.ResumeTiming();
    }
    db.Close();
    state.counters["load_avg"] = LoadAverage();
}

void NothingToPrepare(BackupDB&) {}

void BM_CleanupPassOfOneJob(benchmark::State& state) {
    // The job's retention changed: its 20,000 non-live versions now end at
    // 2600, so the pass lowers their blocks (those shared with another job's
    // newer version keep that one's index).
    auto retentionChanged = [](BackupDB& db) { db.UpdateCleanupIndexesForJobByIndex(3, 2600); };
    RunRolledBack(state, retentionChanged, [](BackupDB& db) {
        db.StartFileBlockCleanup();
        db.FileBlockCleanupForBackupJobID(3);
        db.FinishFileBlockCleanup();
    });
}
BENCHMARK(BM_CleanupPassOfOneJob)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_UpdateChunksGarbageSize(benchmark::State& state) {
    RunRolledBack(state, NothingToPrepare, [](BackupDB& db) { db.UpdateChunksGarbageSize(kCurrentIndex); });
}
BENCHMARK(BM_UpdateChunksGarbageSize)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_DeleteExpiredTenthOfVersions(benchmark::State& state) {
    RunRolledBack(state, NothingToPrepare, [](BackupDB& db) { db.DeleteExpiredFiles(kCurrentIndex); });
}
BENCHMARK(BM_DeleteExpiredTenthOfVersions)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_VaultInvariantCheck(benchmark::State& state) {
    RunRolledBack(state, NothingToPrepare, [&state](BackupDB& db) {
        VaultInvariantOptions options;
        options.currentCleanupIndex = kCurrentIndex;
        if (!CheckVaultInvariants(QueryOf(db), options).empty()) state.SkipWithError("the vault breaks a rule");
    });
}
BENCHMARK(BM_VaultInvariantCheck)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
