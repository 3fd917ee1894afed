// stat of 10,000 names through a real mount of a MemoryDisk: ASCII names
// against names stored in NFD and asked for in NFC (the normalising wrapper's
// extra lookup), missing names (ASCII, and with Unicode characters: one disk
// look-up per form; "lookups" counts the disk's look-ups per stat), and an
// `ls -l` walk (readdir, then lstat of every entry).
// "cached" mounts keep libfuse's default 1 s entry and attribute time-outs,
// so warm stats are answered by the kernel; "uncached" mounts set both to 0,
// so every stat reaches the handlers. Needs root and /dev/fuse.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "localaccess/KelvorFuse.h"
#include "tests/support/disk/MemoryDisk.h"

namespace {

constexpr int kNames = 10'000;

std::string AsciiName(int i) { return "/ascii/file_" + std::to_string(i) + ".txt"; }
// "résumé_<i>.txt": stored decomposed, asked for composed.
std::string NfdName(int i) { return "/nfd/re\xcc\x81sume\xcc\x81_" + std::to_string(i) + ".txt"; }
std::string NfcName(int i) { return "/nfd/r\xc3\xa9sum\xc3\xa9_" + std::to_string(i) + ".txt"; }
std::string MissingAsciiName(int i) { return "/ascii/none_" + std::to_string(i) + ".txt"; }
std::string MissingNfcName(int i) { return "/nfd/r\xc3\xa9sum\xc3\xa9_none_" + std::to_string(i) + ".txt"; }

class BenchMount {
public:
    explicit BenchMount(bool cached) {
        for (int i = 0; i < kNames; ++i) {
            disk_.AddFile(AsciiName(i), "x");
            disk_.AddFile(NfdName(i), "x");
        }
        char pattern[] = "/tmp/kdfuse-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        mountPoint_ = root_ + "/mnt";
        const std::string spec = mountPoint_ + (cached ? "" : " -o attr_timeout=0,entry_timeout=0,negative_timeout=0");
        try {
            kd::fuse::Mount(spec.c_str(), root_.c_str(), &disk_, &handle_, false);
        } catch (const KDException& e) {
            fprintf(stderr, "mount failed: %s\n", e.message.GetString());
        }
    }
    ~BenchMount() {
        kd::fuse::Unmount(handle_);
        rmdir(mountPoint_.c_str());
        rmdir(root_.c_str());
    }
    bool Mounted() const { return handle_ != nullptr; }
    int Lookups() const { return disk_.CallCount(DiskCall::GetDirectoryEntry); }
    std::string At(const std::string& path) const { return mountPoint_ + path; }

private:
    MemoryDisk disk_;
    std::string root_;
    std::string mountPoint_;
    void* handle_ = nullptr;
};

BenchMount& Mounted(bool cached) {
    static BenchMount uncachedMount(false);
    static BenchMount cachedMount(true);
    return cached ? cachedMount : uncachedMount;
}

// missing: every stat must fail with ENOENT.
void StatAll(benchmark::State& state, bool cached, std::string (*name)(int), bool missing = false) {
    BenchMount& mount = Mounted(cached);
    if (!mount.Mounted()) {
        state.SkipWithError("no mount (needs root and /dev/fuse)");
        return;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < kNames; ++i) paths.push_back(mount.At(name(i)));
    struct stat st;
    for (const auto& p : paths) stat(p.c_str(), &st);  // warm
    const int lookupsBefore = mount.Lookups();
    for (auto _ : state) {
        for (const auto& p : paths) {
            const bool found = stat(p.c_str(), &st) == 0;
            if (found == missing || (missing && errno != ENOENT)) state.SkipWithError("stat failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kNames);
    state.counters["lookups"] = double(mount.Lookups() - lookupsBefore) / double(state.iterations() * kNames);
}

void BM_StatAsciiUncached(benchmark::State& state) { StatAll(state, false, AsciiName); }
void BM_StatNfdAskedNfcUncached(benchmark::State& state) { StatAll(state, false, NfcName); }
void BM_StatAsciiCached(benchmark::State& state) { StatAll(state, true, AsciiName); }
void BM_StatNfdAskedNfcCached(benchmark::State& state) { StatAll(state, true, NfcName); }
void BM_StatMissingAsciiUncached(benchmark::State& state) { StatAll(state, false, MissingAsciiName, true); }
void BM_StatMissingNonAsciiUncached(benchmark::State& state) { StatAll(state, false, MissingNfcName, true); }

void BM_ListLong(benchmark::State& state) {
    BenchMount& mount = Mounted(state.range(0) != 0);
    if (!mount.Mounted()) {
        state.SkipWithError("no mount (needs root and /dev/fuse)");
        return;
    }
    const std::string dir = mount.At(state.range(1) != 0 ? "/nfd" : "/ascii");
    for (auto _ : state) {
        DIR* d = opendir(dir.c_str());
        int n = 0;
        struct stat st;
        while (dirent* e = readdir(d))
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
        closedir(d);
        if (n != kNames + 2) state.SkipWithError("listing incomplete");
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

}  // namespace

BENCHMARK(BM_StatAsciiUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatNfdAskedNfcUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatAsciiCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatNfdAskedNfcCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatMissingAsciiUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatMissingNonAsciiUncached)->Unit(benchmark::kMillisecond);
// Arguments: cached mount (0/1), NFD directory (0/1).
BENCHMARK(BM_ListLong)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
