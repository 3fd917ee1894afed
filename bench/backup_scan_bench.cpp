// The include and exclude scan and the scan records' order, against the
// plainest tools doing the same work:
// - walking 1,000,000 empty files (1,000 folders of 1,000, on tmpfs) with four
//   exclusion patterns into a BackupThreadSearchData, beside
//   `find -type f -printf '%s %T@\n'` of the same tree into a pipe that is
//   read and dropped; "rss_bytes_per_file" is the growth of the resident size
//   while the collected records are alive, divided by the files collected;
// - sorting 1,000,000 scan records with BackupFileCompare5, beside std::sort
//   of the same paths as plain byte strings.
// The tree is made once per run under /dev/shm (tmpfs) when it is there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupThreadSearchData.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "bench/BenchScanTree.h"
#include "bench/BenchSpawnPipe.h"
#include "configuration/BackupDirectoryConfig.h"

namespace {

using benchscan::Folder;
using benchscan::kFilesPerFolder;
using benchscan::kFolders;
using benchscan::ResidentBytes;
using benchscan::Tree;

void SetList(ConfigStringArray& item, const char* text) {
    item.strings.Clear(true);
    item.strings.Append(text);
}

void BM_ScanIntoSearchData(benchmark::State& state) {
    BackupDirectoryConfig folder;
    folder.directoryName.value = Tree().c_str();
    folder.basePath.value = "/Backups/host/tree/";
    SetList(folder.excludeFiles, "*.log");
    SetList(folder.excludeFilesWildcard, "*.TMP");
    SetList(folder.excludeDirectories, "/home/*/cache");
    SetList(folder.excludeDirectoriesWildcard, "*.Trash*");
    int64_t files = 0;
    double bytesPerFile = 0;
    for (auto _ : state) {
        const int64_t before = ResidentBytes();
        BackupDirectorySearch search(&folder, false, nullptr);
        BackupThreadSearchData data(nullptr);
        data.EnumerateJobFiles(&search);
        files = data.Count();
        bytesPerFile = files ? static_cast<double>(ResidentBytes() - before) / static_cast<double>(files) : 0;
        benchmark::DoNotOptimize(data.totalBackupSize);
    }
    if (files != int64_t{kFolders} * kFilesPerFolder) state.SkipWithError("the scan missed files");
    state.counters["files"] = static_cast<double>(files);
    state.counters["rss_bytes_per_file"] = bytesPerFile;
    state.counters["tmpfs"] = Folder().onTmpfs ? 1 : 0;
}
BENCHMARK(BM_ScanIntoSearchData)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FindPrintfIntoPipe(benchmark::State& state) {
    const std::string& tree = Tree();
    int64_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        if (!RunIntoPipe({"find", tree, "-type", "f", "-printf", "%s %T@\n"},
                         [&](const char* data, size_t length) { lines += std::count(data, data + length, '\n'); })) {
            state.SkipWithError("find failed");
            return;
        }
    }
    state.counters["files"] = static_cast<double>(lines);
}
BENCHMARK(BM_FindPrintfIntoPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1,000,000 records of 1,000 remote folders, in a shuffled order.
struct SortInput {
    BackupThreadSearchData data{nullptr};
    std::vector<BackupFile*> records;
    std::vector<std::string> paths;  // the same records as "<remote path>/<name>"
};

const SortInput& Records() {
    static SortInput* input = [] {
        auto* made = new SortInput;
        char remote[64];
        char name[64];
        for (int f = 0; f < kFolders; ++f) {
            std::snprintf(remote, sizeof remote, "/Backups/host/tree/d%03d", f);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                std::snprintf(name, sizeof name, "f%03d.dat", i);
                made->data.AddFile("/tree", remote, name, 0, 0, 0, fsFound, sdUpload, false, false);
            }
        }
        for (int i = 0; i < made->data.Count(); ++i) made->records.push_back(made->data.GetAt(i));
        std::mt19937 random(42);
        std::shuffle(made->records.begin(), made->records.end(), random);
        for (const BackupFile* r : made->records) made->paths.push_back(std::string(r->remotePath) + "/" + r->name);
        return made;
    }();
    return *input;
}

void BM_SortBackupFileCompare5(benchmark::State& state) {
    const SortInput& input = Records();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<BackupFile*> records = input.records;
        state.ResumeTiming();
        std::sort(records.begin(), records.end(), [](BackupFile* a, BackupFile* b) {
            return SimpleBackupSyncUtilities::BackupFileCompare5(&a, &b) < 0;
        });
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_SortBackupFileCompare5)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SortPlainPaths(benchmark::State& state) {
    const SortInput& input = Records();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<const char*> paths;
        paths.reserve(input.paths.size());
        for (const std::string& path : input.paths) paths.push_back(path.c_str());
        state.ResumeTiming();
        std::sort(paths.begin(), paths.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        benchmark::DoNotOptimize(paths.data());
    }
}
BENCHMARK(BM_SortPlainPaths)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
