// The sync folder's database against the plainest tool doing the same work:
// - 1,000,000 files rows inserted in one transaction through SyncDB, beside
//   the sqlite3 command line running the same inserts from a script into a
//   file with the same schema; "load_1min" is the load average at the end;
// - the sweep of a folder of 1,000 rows in a table of 1,000,000, beside the
//   delete of one row; "filename_index" is 1 when the sweep's query plan
//   searches the filename index.
// The files live under /dev/shm when it is there, so the disk does not
// decide the figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/SyncDB.h"
#include "bench/BenchSpawnPipe.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kFolderRows = 1000;

std::string WorkDir() {
    static const std::string dir = [] {
        const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/kd-syncdb-bench-XXXXXX";
        return std::string(mkdtemp(pattern.data()));
    }();
    return dir;
}

// Row i: 1,000 folders of 1,000 files.
std::string RowPath(int i) { return "/s/d" + std::to_string(i / 1000) + "/f" + std::to_string(i % 1000); }

void RemoveDatabase(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void BM_SyncDBInsertMillion(benchmark::State& state) {
    const std::string path = WorkDir() + "/insert.sync.db";
    for (auto _ : state) {
        state.PauseTiming();
        RemoveDatabase(path);
        SyncDB db(false, true);
        db.Open(path.c_str());
        db.SetJobIds();
        state.ResumeTiming();
        db.BeginTransactionWithRetry();
        for (int i = 0; i < kRows; ++i) db.AddOrUpdateFileOrDirectory(RowPath(i).c_str(), 1600000000 + i, i);
        db.CommitTransactionWithRetry();
    }
    state.counters["load_1min"] = LoadAverage();
}
BENCHMARK(BM_SyncDBInsertMillion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sqlite3CliInsertMillion(benchmark::State& state) {
    const std::string path = WorkDir() + "/cli.sync.db";
    const std::string script = WorkDir() + "/inserts.sql";
    {
        std::ofstream out(script);
        out << "BEGIN;\n";
        for (int i = 0; i < kRows; ++i)
            out << "insert or replace into files (filename, lastmodified, filesize, jobid) values ('" << RowPath(i)
                << "', " << 1600000000 + i << ", " << i << ", 0);\n";
        out << "COMMIT;\n";
    }
    for (auto _ : state) {
        state.PauseTiming();
        RemoveDatabase(path);
        {
            SyncDB db(false, true);  // the same schema and pragmas
            db.Open(path.c_str());
        }
        state.ResumeTiming();
        if (!RunIntoPipe({"sqlite3", path, ".read " + script}, [](const char*, size_t) {})) {
            state.SkipWithError("sqlite3 failed (is it installed?)");
            break;
        }
    }
    state.counters["load_1min"] = LoadAverage();
}
BENCHMARK(BM_Sqlite3CliInsertMillion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A table of 1,000,000 rows from an older run; rows of folder "/s/d500"
// are put back before each measured sweep.
SyncDB& SweepTable() {
    static SyncDB* db = [] {
        const std::string path = WorkDir() + "/sweep.sync.db";
        RemoveDatabase(path);
        auto* opened = new SyncDB(false, true);
        opened->Open(path.c_str());
        opened->SetJobIds();
        opened->BeginTransactionWithRetry();
        for (int i = 0; i < kRows; ++i) opened->AddOrUpdateFileOrDirectory(RowPath(i).c_str(), 1, 1);
        opened->CommitTransactionWithRetry();
        opened->SetJobIds();  // every stored row is now of another run
        return opened;
    }();
    return *db;
}

void RefillFolder(SyncDB& db) {
    // Written with the old job id so the sweep finds them stale again.
    db.BeginTransactionWithRetry();
    for (int i = 500 * 1000; i < 500 * 1000 + kFolderRows; ++i) db.AddOrUpdateFileOrDirectory(RowPath(i).c_str(), 1, 1);
    db.CommitTransactionWithRetry();
    db.Exec("update files set jobid = 9999 where filename >= '/s/d500/' and filename < '/s/d5000'");
}

bool SweepUsesFilenameIndex(SyncDB& db) {
    int rows = 0, columns = 0;
    char** table = db.GetTable(
        "EXPLAIN QUERY PLAN delete from files where jobid <> 1 and filename >= '/s/d500/' and filename < '/s/d5000';",
        rows, columns);
    bool uses = false;
    for (int r = 1; r <= rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const char* cell = table[r * columns + c];
            if (cell && std::string(cell).find("INDEX files_filename") != std::string::npos) uses = true;
            if (cell && std::string(cell).find("sqlite_autoindex_files") != std::string::npos) uses = true;
        }
    BaseDB::FreeTable(table);
    return uses;
}

void BM_SweepFolderOfThousand(benchmark::State& state) {
    SyncDB& db = SweepTable();
    for (auto _ : state) {
        state.PauseTiming();
        RefillFolder(db);
        state.ResumeTiming();
        db.CleanupFileAndDirectoryFiles("/s/d500");
    }
    state.counters["filename_index"] = SweepUsesFilenameIndex(db) ? 1 : 0;
    state.counters["load_1min"] = LoadAverage();
}
BENCHMARK(BM_SweepFolderOfThousand)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();

void BM_DeleteOneRow(benchmark::State& state) {
    SyncDB& db = SweepTable();
    for (auto _ : state) {
        state.PauseTiming();
        db.AddOrUpdateFileOrDirectory("/s/d7/f7", 1, 1);
        state.ResumeTiming();
        db.DeleteFile("/s/d7/f7");
    }
    state.counters["load_1min"] = LoadAverage();
}
BENCHMARK(BM_DeleteOneRow)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
