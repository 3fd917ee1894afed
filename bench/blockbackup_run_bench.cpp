// Block backup runs of a vault on the advanced disk of the real stack against
// the local object store, beside restic backing up the same data to a fresh
// repository on the same store's S3 API (--cacert the test CA). Each
// repetition makes its data anew: ten random files of 4% of the size each and
// the rest copied from /usr (documentation, man pages, locales, the Python
// library, Perl, binaries); then a second version: a line appended to 20 text
// files, 1 MiB overwritten inside two random files, five 1 MiB random files
// added and five small files deleted, each change written to a new file and
// renamed over the old. The server-side options come from the online-check
// stand-in, as from a reachable service (an unreachable one costs each
// question about them its retries, seconds per run). Figures: wall and CPU
// seconds and peak resident memory of the first run, wall seconds of the
// incremental run, bytes stored after both and bytes the incremental added,
// the load average beside them. The argument is the data's size in MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchBlockBackupRig.h"
#include "bench/BenchSwiftStore.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/stack/KDTestStack.h"

namespace fs = std::filesystem;
using namespace bench_blockbackup;

namespace {

// Replaces path with content through a new file renamed over it.
void Replace(const std::string& path, const std::string& content) {
    WriteWhole(path + ".new", content);
    fs::rename(path + ".new", path);
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The second version; answers the bytes changed.
int64_t ChangeData(const std::string& root) {
    std::mt19937_64 random(7);
    std::vector<std::string> texts;
    std::vector<std::string> small;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        const auto size = static_cast<int64_t>(entry.file_size());
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".py") == 0 && texts.size() < 20)
            texts.push_back(path);
        else if (size > 0 && size < 4096 && small.size() < 5)
            small.push_back(path);
    }
    if (texts.size() < 20 || small.size() < 5) throw std::runtime_error("too few text or small files in the data");
    int64_t changed = 0;
    const std::string line = "# a line added for the second version\n";
    for (const std::string& path : texts) {
        Replace(path, ReadWhole(path) + line);
        changed += static_cast<int64_t>(line.size());
    }
    for (int i = 0; i < 2; ++i) {
        const std::string path = root + "/random/r" + std::to_string(i * 5);
        std::string content = ReadWhole(path);
        const size_t at = content.size() / 3;
        const std::string patch = RandomData(random, kMiB);
        content.replace(at, patch.size(), patch);
        Replace(path, content);
        changed += kMiB;
    }
    for (int i = 0; i < 5; ++i) {
        Replace(root + "/random/added" + std::to_string(i), RandomData(random, kMiB));
        changed += kMiB;
    }
    for (const std::string& path : small) fs::remove(path);
    return changed;
}

// Figures of one repetition, summed over the repetitions.
struct Figures {
    double firstSeconds = 0, firstCpu = 0, firstPeakMiB = 0, secondSeconds = 0;
    double storedMiB = 0, secondNewMiB = 0, changedMiB = 0, load = 0;

    void Report(benchmark::State& state) const {
        const double n = double(state.iterations());
        state.counters["first_s"] = firstSeconds / n;
        state.counters["first_cpu_s"] = firstCpu / n;
        state.counters["first_peak_MiB"] = firstPeakMiB / n;
        state.counters["incremental_s"] = secondSeconds / n;
        state.counters["stored_MiB"] = storedMiB / n;
        state.counters["incremental_new_MiB"] = secondNewMiB / n;
        state.counters["changed_MiB"] = changedMiB / n;
        state.counters["load"] = load / n;
    }
};

void BM_BlockBackupRuns(benchmark::State& state) {
    GuardedBench(state, [&] {
        SetUpRclone();
        const KDTestPeer options("onlinecheck");
        Figures figures;
        int n = 0;
        for (auto _ : state) {
            const std::string folder = Temp().File("vault-" + std::to_string(++n));
            const std::string data = folder + "/data";
            MakeData(data, state.range(0));
            VaultRig rig(folder, data, options);
            ResetPeak();
            const double cpu = CpuSeconds(RUSAGE_SELF);
            auto start = std::chrono::steady_clock::now();
            rig.Run();
            figures.firstSeconds += SecondsSince(start);
            figures.firstCpu += CpuSeconds(RUSAGE_SELF) - cpu;
            figures.firstPeakMiB += double(PeakKb()) / 1024.0;
            const int64_t afterFirst = rig.Stored();
            figures.changedMiB += double(ChangeData(data)) / double(kMiB);
            start = std::chrono::steady_clock::now();
            rig.Run();
            figures.secondSeconds += SecondsSince(start);
            const int64_t afterSecond = rig.Stored();
            figures.storedMiB += double(afterSecond) / double(kMiB);
            figures.secondNewMiB += double(afterSecond - afterFirst) / double(kMiB);
            figures.load += LoadAverage();
            fs::remove_all(folder);
        }
        figures.Report(state);
    });
}

void BM_ResticRuns(benchmark::State& state) {
    GuardedBench(state, [&] {
        SetUpRclone();
        Figures figures;
        int n = 0;
        for (auto _ : state) {
            const std::string folder = Temp().File("restic-" + std::to_string(++n));
            const std::string data = folder + "/data";
            MakeData(data, state.range(0));
            KDTestStackBucket bucket("kdbench-restic");
            SetUpRestic(bucket.Name(), folder);
            if (!Restic({"init"})) throw std::runtime_error("restic init failed");
            const double cpu = CpuSeconds(RUSAGE_CHILDREN);
            auto start = std::chrono::steady_clock::now();
            if (!Restic({"backup", data})) throw std::runtime_error("restic backup failed");
            figures.firstSeconds += SecondsSince(start);
            figures.firstCpu += CpuSeconds(RUSAGE_CHILDREN) - cpu;
            struct rusage children {};
            getrusage(RUSAGE_CHILDREN, &children);
            figures.firstPeakMiB += double(children.ru_maxrss) / 1024.0;
            const int64_t afterFirst = StoredBytes(bucket.Name());
            figures.changedMiB += double(ChangeData(data)) / double(kMiB);
            start = std::chrono::steady_clock::now();
            if (!Restic({"backup", data})) throw std::runtime_error("restic backup failed");
            figures.secondSeconds += SecondsSince(start);
            const int64_t afterSecond = StoredBytes(bucket.Name());
            figures.storedMiB += double(afterSecond) / double(kMiB);
            figures.secondNewMiB += double(afterSecond - afterFirst) / double(kMiB);
            figures.load += LoadAverage();
            fs::remove_all(folder);
        }
        figures.Report(state);
    });
}

}  // namespace

BENCHMARK(BM_BlockBackupRuns)->Arg(DataMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ResticRuns)->Arg(DataMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
