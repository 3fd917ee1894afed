// Moving the cache tree to another file system: 10,000 files of 4 KiB in 100
// folders from a tmpfs (/dev/shm) to the temporary folder's file system,
// each file copied and fsynced before any source goes, against `mv` of the
// same tree followed by `sync`. "ratio_to_mv_sync" is the move's time over
// the baseline's, measured side by side in one run; "load_average" the
// one-minute load it was read beside.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/BenchSpawnPipe.h"
#include "manager/CacheTreeMove.h"
#include "tests/support/KDTestTempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

void MakeTree(const std::string& root) {
    const std::string body(4096, 'q');
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = root + "disk-" + std::to_string(f) + "/";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder + std::to_string(i) + ".body") << body;
    }
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_MoveCacheTreeAcrossFileSystems(benchmark::State& state) {
    KDTestTempDir target;
    char pattern[] = "/dev/shm/kdmove-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    const std::string source = std::string(pattern) + "/";
    double moved = 0;
    double baseline = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(source + "tree/");
        std::filesystem::remove_all(target.Path() + "/tree");
        MakeTree(source + "tree/");
        state.ResumeTiming();
        const auto start = Clock::now();
        CacheTreeMove::Move((source + "tree/").c_str(), (target.Path() + "/tree/").c_str());
        moved += Seconds(start);

        state.PauseTiming();
        std::filesystem::remove_all(source + "tree/");
        std::filesystem::remove_all(target.Path() + "/tree");
        MakeTree(source + "tree/");
        const auto mvStart = Clock::now();
        const bool ok = RunIntoPipe({"mv", source + "tree", target.Path() + "/tree"}, [](const char*, size_t) {}) &&
                        RunIntoPipe({"sync"}, [](const char*, size_t) {});
        baseline += Seconds(mvStart);
        if (!ok) state.SkipWithError("mv or sync failed");
        state.ResumeTiming();
    }
    std::filesystem::remove_all(source);
    state.counters["mv_sync_ms"] = 1000 * baseline / double(state.iterations());
    state.counters["ratio_to_mv_sync"] = moved / baseline;
    double load[1] = {0};
    state.counters["load_average"] = getloadavg(load, 1) == 1 ? load[0] : -1;
}
BENCHMARK(BM_MoveCacheTreeAcrossFileSystems)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
