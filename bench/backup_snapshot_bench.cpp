// The stream of local entries through FileSnapshotManager against tar: one
// 1 GiB file and 100,000 small files with two extended attributes each,
// streamed whole (attributes, ACL, extended attributes, data) to a callback
// that drops everything, beside `tar --acls --xattrs -cf -` of the same tree
// into a pipe that is read and dropped (a pipe, so tar really reads the
// data). The tree is made once in the temporary folder; both read it from
// the page cache. "peak_rss_growth_mib" is how far the process's peak
// resident size grew during the run: flat in the file size.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/FileSnapshotManager.h"
#include "bench/BenchSpawnPipe.h"
#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int64_t kBigFile = int64_t{1} << 30;

class NullCallback : public IBackupCallback {
public:
    void StartBulkMetadataBackup(PlatformVersion) override {}
    void WriteBulkMetadata(const char*, int length) override { bytes += length; }
    void StartFileBackup() override {}
    void WriteFileData(const char*, int length, int64_t) override { bytes += length; }
    void WriteKVMetadata(const char*, const char*) override { ++pairs; }
    int64_t bytes = 0;
    int64_t pairs = 0;
};

// Fills a file with size bytes that never repeat a page (a repeating pattern
// reads faster than real data here), in pieces of 1 MiB.
void WriteFresh(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<uint64_t> piece((1 << 20) / sizeof(uint64_t));
    uint64_t state = 0x9e3779b97f4a7c15u;
    for (int64_t done = 0; done < size; done += 1 << 20) {
        for (uint64_t& word : piece) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        if (write(fd, piece.data(), 1 << 20) != 1 << 20) break;
    }
    close(fd);
}

// The tree, made once for every benchmark of the run.
const std::string& Tree() {
    static KDTestTempDir dir;
    static const std::string root = [] {
        const std::string tree = dir.File("tree");
        mkdir(tree.c_str(), 0755);
        WriteFresh(tree + "/big", kBigFile);
        const std::string small = PatternBytes(2000);
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = tree + "/d" + std::to_string(f);
            mkdir(folder.c_str(), 0755);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const std::string path = folder + "/f" + std::to_string(i);
                WriteFileBytes(path, small.substr(static_cast<size_t>(i % 100)));
                setxattr(path.c_str(), "user.origin", "bench", 5, 0);
                setxattr(path.c_str(), "user.serial", path.c_str(), path.size(), 0);
            }
        }
        return tree;
    }();
    return root;
}

// Lists and streams every entry below path, as the block backup does.
void StreamTree(FileSnapshotManager& snapshots, const std::string& path, NullCallback& sink) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    snapshots.BackupFile(BackupFileTypeOf(st.st_mode), path.c_str(), &sink, bfoNone);
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) StreamTree(snapshots, path + "/" + name, sink);
}

long PeakRssKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_SnapshotStreamTree(benchmark::State& state) {
    const std::string& tree = Tree();
    const long rssBefore = PeakRssKiB();
    int64_t bytes = 0;
    for (auto _ : state) {
        FileSnapshotManager snapshots;
        NullCallback sink;
        StreamTree(snapshots, tree, sink);
        bytes += sink.bytes;
        benchmark::DoNotOptimize(sink.pairs);
    }
    state.SetBytesProcessed(bytes);
    state.counters["peak_rss_growth_mib"] = static_cast<double>(PeakRssKiB() - rssBefore) / 1024.0;
}
BENCHMARK(BM_SnapshotStreamTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The 1 GiB file alone: the peak resident size must not follow its size.
void BM_SnapshotStreamOneGiB(benchmark::State& state) {
    const std::string big = Tree() + "/big";
    const long rssBefore = PeakRssKiB();
    int64_t bytes = 0;
    for (auto _ : state) {
        FileSnapshotManager snapshots;
        NullCallback sink;
        snapshots.BackupFile(bftFile, big.c_str(), &sink, bfoNone);
        bytes += sink.bytes;
    }
    state.SetBytesProcessed(bytes);
    state.counters["peak_rss_growth_mib"] = static_cast<double>(PeakRssKiB() - rssBefore) / 1024.0;
}
BENCHMARK(BM_SnapshotStreamOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TarTreeIntoPipe(benchmark::State& state) {
    const std::string& tree = Tree();
    const std::string parent = tree.substr(0, tree.rfind('/'));
    int64_t bytes = 0;
    for (auto _ : state) {
        if (!RunIntoPipe({"tar", "--acls", "--xattrs", "-C", parent, "-cf", "-", "tree"},
                         [&](const char*, size_t length) { bytes += static_cast<int64_t>(length); })) {
            state.SkipWithError("tar failed");
            return;
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TarTreeIntoPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
