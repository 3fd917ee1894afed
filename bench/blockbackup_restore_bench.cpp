// Block restores from a vault on the advanced disk of the real stack against
// the local object store, beside restic restoring its latest snapshot of the
// same data from a repository on the same store. Each repetition makes the
// mixed data set of the backup run benchmark anew (the argument: its size in
// MiB), backs it up, and restores it into an empty folder. A second pair
// restores one big file (KD_BLOCKRESTORE_BIG_MIB, default 5 GiB) of random
// bytes. Figures: wall seconds of the restore, peak resident memory, peak
// local disk use during it (the vault's chunk cache plus the restored
// folder's bytes, sampled every 50 ms) and the load average beside them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "backup/RestoreFileList.h"
#include "bench/BenchBlockBackupRig.h"
#include "bench/BenchSwiftStore.h"

namespace fs = std::filesystem;
using namespace bench_blockbackup;

namespace {

// Bytes of the regular files below each folder, summed.
int64_t FolderBytes(const std::vector<std::string>& folders) {
    int64_t total = 0;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code sizeError;
            if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
                const auto size = it->file_size(sizeError);
                if (!sizeError) total += static_cast<int64_t>(size);
            }
        }
    }
    return total;
}

// The largest FolderBytes seen while it lives, sampled every 50 ms.
class DiskUseSampler {
public:
    explicit DiskUseSampler(std::vector<std::string> folders) : folders_(std::move(folders)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const int64_t now = FolderBytes(folders_);
                if (now > peak_.load()) peak_.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~DiskUseSampler() { Stop(); }
    int64_t Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

private:
    std::vector<std::string> folders_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_{0};
    std::thread thread_;
};

struct Figures {
    double seconds = 0, peakMiB = 0, diskMiB = 0, load = 0;
    void Report(benchmark::State& state) const {
        const double n = double(state.iterations());
        state.counters["restore_s"] = seconds / n;
        state.counters["peak_MiB"] = peakMiB / n;
        state.counters["peak_disk_MiB"] = diskMiB / n;
        state.counters["load"] = load / n;
    }
};

// One big file of random bytes, written in pieces.
void MakeBigFile(const std::string& path, int64_t megabytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::mt19937_64 random(megabytes);
    std::ofstream out(path, std::ios::binary);
    for (int64_t i = 0; i < megabytes; ++i) {
        const std::string piece = RandomData(random, kMiB);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

void RestoreWithVault(benchmark::State& state, int64_t megabytes, bool bigFile) {
    GuardedBench(state, [&] {
        SetUpRclone();
        const KDTestPeer options("onlinecheck");
        Figures figures;
        int n = 0;
        for (auto _ : state) {
            const std::string folder = Temp().File("vault-restore-" + std::to_string(++n));
            const std::string data = folder + "/data";
            if (bigFile)
                MakeBigFile(data + "/big.bin", megabytes);
            else
                MakeData(data, megabytes);
            VaultRig rig(folder, data, options);
            rig.Run();
            const std::string target = folder + "/restored";
            auto list = std::make_unique<RestoreFileList>();
            list->AddRestoreFile(data.c_str(), target.c_str(), true, false, 1, true, 0, nullptr, false);
            BackupOperationRestore op(std::move(list), KDClock::System());
            DiskUseSampler disk({target, rig.disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString()});
            ResetPeak();
            const auto start = std::chrono::steady_clock::now();
            rig.vault->ExecuteRestore(op);
            figures.seconds += SecondsSince(start);
            figures.peakMiB += double(PeakKb()) / 1024.0;
            figures.diskMiB += double(disk.Stop()) / double(kMiB);
            figures.load += LoadAverage();
            if (op.errorCount != 0 || op.itemsRestored < 1)
                throw std::runtime_error("the restore failed or had errors");
            fs::remove_all(folder);
        }
        figures.Report(state);
    });
}

void RestoreWithRestic(benchmark::State& state, int64_t megabytes, bool bigFile) {
    GuardedBench(state, [&] {
        SetUpRclone();
        Figures figures;
        int n = 0;
        for (auto _ : state) {
            const std::string folder = Temp().File("restic-restore-" + std::to_string(++n));
            const std::string data = folder + "/data";
            if (bigFile)
                MakeBigFile(data + "/big.bin", megabytes);
            else
                MakeData(data, megabytes);
            KDTestStackBucket bucket("kdbench-restic");
            SetUpRestic(bucket.Name(), folder);
            if (!Restic({"init"}) || !Restic({"backup", data})) throw std::runtime_error("restic backup failed");
            const std::string target = folder + "/restored";
            DiskUseSampler disk({target, folder + "/cache"});
            const auto start = std::chrono::steady_clock::now();
            if (!Restic({"restore", "latest", "--target", target})) throw std::runtime_error("restic restore failed");
            figures.seconds += SecondsSince(start);
            struct rusage children {};
            getrusage(RUSAGE_CHILDREN, &children);
            figures.peakMiB += double(children.ru_maxrss) / 1024.0;
            figures.diskMiB += double(disk.Stop()) / double(kMiB);
            figures.load += LoadAverage();
            fs::remove_all(folder);
        }
        figures.Report(state);
    });
}

int64_t BigFileMiB() {
    const char* value = std::getenv("KD_BLOCKRESTORE_BIG_MIB");
    return value && std::atoll(value) > 0 ? std::atoll(value) : 5120;
}

void BM_BlockRestore(benchmark::State& state) { RestoreWithVault(state, state.range(0), false); }
void BM_ResticRestore(benchmark::State& state) { RestoreWithRestic(state, state.range(0), false); }
void BM_BlockRestoreBigFile(benchmark::State& state) { RestoreWithVault(state, state.range(0), true); }
void BM_ResticRestoreBigFile(benchmark::State& state) { RestoreWithRestic(state, state.range(0), true); }

}  // namespace

BENCHMARK(BM_BlockRestore)->Arg(DataMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ResticRestore)->Arg(DataMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BlockRestoreBigFile)->Arg(BigFileMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ResticRestoreBigFile)->Arg(BigFileMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
