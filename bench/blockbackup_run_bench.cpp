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
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSpawnPipe.h"
#include "bench/BenchSwiftStore.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDClock.h"
#include "network/KDEndpoints.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVault = "be0c0000be0c0000be0c0000be0c0000";
constexpr int64_t kMiB = 1 << 20;
const char* const kUsrFolders[] = {"/usr/share/doc",   "/usr/share/man",  "/usr/share/locale",
                                   "/usr/lib/python3", "/usr/share/perl", "/usr/bin"};

KDTestTempDir& Temp() {
    static KDTestTempDir temp;
    return temp;
}

std::string RandomData(std::mt19937_64& random, int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&out[i], &value, 8);
    }
    return out;
}

void WriteWhole(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The first version of the data under root: about megabytes MiB.
void MakeData(const std::string& root, int64_t megabytes) {
    std::mt19937_64 random(megabytes);
    fs::create_directories(root + "/random");
    const int64_t randomSize = megabytes * kMiB / 25;
    for (int i = 0; i < 10; ++i) WriteWhole(root + "/random/r" + std::to_string(i), RandomData(random, randomSize));
    int64_t budget = megabytes * kMiB - 10 * randomSize;
    for (const char* top : kUsrFolders) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator() && budget > 0; it.increment(error)) {
            if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
            const int64_t size = static_cast<int64_t>(it->file_size(error));
            if (error || size > budget) continue;
            const fs::path target = fs::path(root) / fs::path(it->path()).relative_path();
            fs::create_directories(target.parent_path(), error);
            if (fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error)) budget -= size;
        }
    }
}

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

double CpuSeconds(int who) {
    struct rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes under bucket/prefix on the store, as rclone sizes them.
int64_t StoredBytes(const std::string& bucketAndPrefix) {
    std::string out;
    if (!RunIntoPipe(
            {"rclone", "size", "--json", "kdbench:" + bucketAndPrefix, "--ca-cert", KDTestSwift::Get().CaFile()},
            [&](const char* data, size_t size) { out.append(data, size); }))
        throw std::runtime_error("rclone size failed");
    const size_t at = out.find("\"bytes\":");
    if (at == std::string::npos) throw std::runtime_error("rclone size answered " + out);
    return std::atoll(out.c_str() + at + 8);
}

void SetUpRclone() {
    const KDTestSwift& swift = KDTestSwift::Get();
    PointEndpointsAtSwift(swift);
    ConfigureRcloneRemote(swift);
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

// The endpoints at the store, the online check at its stand-in.
void PointEndpointsAtSwiftAndOptions(const KDTestPeer& options) {
    PointEndpointsAtSwift(KDTestSwift::Get());
    setenv(KDEndpoints::EnvironmentName(KDEndpoint::OnlineCheck).GetString(), options.Host().c_str(), 1);
    KDEndpoints::Reload();
}

// The stack on a fresh bucket and a vault on its disk over the data.
struct VaultRig {
    VaultRig(const std::string& folder, const std::string& data, const KDTestPeer& options) : data(data) {
        PointEndpointsAtSwiftAndOptions(options);
        bucket = KDTestStackBucket::Advanced();
        KDTestStack::Settings settings;
        settings.bucket = bucket->Name();
        settings.cacheFolder = folder + "/service/";
        settings.mountPath = folder + "/mnt";
        fs::create_directories(folder);
        KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
        stack = std::make_unique<KDTestStack>(folder + "/settings.xml", folder + "/cache");
        disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        fs::create_directories(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString());
        vault = std::make_unique<BlockBackupManager>();
        vault->OpenBackup(disk, kVault, obmCreate);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((vault->GetOpenProgress() != 100 || vault->IsActive() || vault->PendingOperationCount() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            if (vault->GetOpenProgress() == BlockBackupManager::kOpenFailed) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (vault->GetOpenProgress() != 100) throw std::runtime_error("the vault did not open");
    }
    ~VaultRig() { vault->Shutdown(); }
    void Run() {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set("Bench");
        job->backupJobGUID.Set("bench-job");
        job->reportSummaries.Set(false);
        job->multipleUploads.Set(3);
        auto directory = std::make_unique<BackupDirectoryConfig>();
        directory->directoryName.Set(data.c_str());
        job->backupDirectories.PutRear(directory.release());
        BackupOperationRunBackup op(std::move(job), KDClock::System());
        vault->ExecuteBackup(op);
        if (op.backupId < 1 || op.errorCount != 0) throw std::runtime_error("the backup run failed or had errors");
    }
    int64_t Stored() { return StoredBytes(bucket->Name() + "/BACKUPS/" + kVault); }

    std::string data;
    std::unique_ptr<KDTestStackBucket> bucket;
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* disk = nullptr;
    std::unique_ptr<BlockBackupManager> vault;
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

// restic with its environment on a fresh repository in bucket.
bool Restic(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"restic", "--cacert", KDTestSwift::Get().CaFile(), "--quiet"};
    command.insert(command.end(), args.begin(), args.end());
    return RunIntoPipe(command, [](const char*, size_t) {});
}

void BM_ResticRuns(benchmark::State& state) {
    GuardedBench(state, [&] {
        SetUpRclone();
        const KDTestSwift& swift = KDTestSwift::Get();
        const std::string key = swift.S3AccessKey();
        setenv("AWS_ACCESS_KEY_ID", key.c_str(), 1);
        setenv("AWS_SECRET_ACCESS_KEY", swift.S3SecretKey().c_str(), 1);
        setenv("RESTIC_PASSWORD", "bench", 1);
        setenv("GOMAXPROCS", "4", 1);
        Figures figures;
        int n = 0;
        for (auto _ : state) {
            const std::string folder = Temp().File("restic-" + std::to_string(++n));
            const std::string data = folder + "/data";
            MakeData(data, state.range(0));
            KDTestStackBucket bucket("kdbench-restic");
            setenv("RESTIC_REPOSITORY", ("s3:https://" + swift.S3Host() + "/" + bucket.Name()).c_str(), 1);
            setenv("RESTIC_CACHE_DIR", (folder + "/cache").c_str(), 1);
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

// The data's size in MiB: KD_BLOCKBACKUP_BENCH_MIB, else the mixed set of about 1 GB.
int64_t DataMiB() {
    const char* value = std::getenv("KD_BLOCKBACKUP_BENCH_MIB");
    return value && std::atoll(value) > 0 ? std::atoll(value) : 1000;
}

}  // namespace

BENCHMARK(BM_BlockBackupRuns)->Arg(DataMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ResticRuns)->Arg(DataMiB())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
