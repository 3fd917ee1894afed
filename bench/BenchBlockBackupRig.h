#pragma once
// The set-up the block backup benchmarks share: the mixed data set (random
// files and copies from /usr), the stack on a fresh bucket of the local store
// with one vault on its disk, restic with its environment on the same store,
// and the figures they measure with (CPU time, stored bytes through rclone).

#include <sys/resource.h>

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

namespace bench_blockbackup {

namespace fs = std::filesystem;

inline constexpr const char* kBenchVault = "be0c0000be0c0000be0c0000be0c0000";
inline constexpr int64_t kMiB = 1 << 20;
inline const char* const kUsrFolders[] = {"/usr/share/doc",   "/usr/share/man",  "/usr/share/locale",
                                          "/usr/lib/python3", "/usr/share/perl", "/usr/bin"};

inline KDTestTempDir& Temp() {
    static KDTestTempDir temp;
    return temp;
}

inline std::string RandomData(std::mt19937_64& random, int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&out[i], &value, 8);
    }
    return out;
}

inline void WriteWhole(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The first version of the data under root: about megabytes MiB.
inline void MakeData(const std::string& root, int64_t megabytes) {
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

inline double CpuSeconds(int who) {
    struct rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes under bucket/prefix on the store, as rclone sizes them.
inline int64_t StoredBytes(const std::string& bucketAndPrefix) {
    std::string out;
    if (!RunIntoPipe(
            {"rclone", "size", "--json", "kdbench:" + bucketAndPrefix, "--ca-cert", KDTestSwift::Get().CaFile()},
            [&](const char* data, size_t size) { out.append(data, size); }))
        throw std::runtime_error("rclone size failed");
    const size_t at = out.find("\"bytes\":");
    if (at == std::string::npos) throw std::runtime_error("rclone size answered " + out);
    return std::atoll(out.c_str() + at + 8);
}

inline void SetUpRclone() {
    const KDTestSwift& swift = KDTestSwift::Get();
    PointEndpointsAtSwift(swift);
    ConfigureRcloneRemote(swift);
}

// The endpoints at the store, the online check at its stand-in: the
// server-side options come from it as from a reachable service (an
// unreachable one costs each question about them its retries, seconds a run).
inline void PointEndpointsAtSwiftAndOptions(const KDTestPeer& options) {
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
        vault->OpenBackup(disk, kBenchVault, obmCreate);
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
        // The user's setting for parallel uploads, at restic's five S3 connections.
        job->multipleUploads.Set(5);
        auto directory = std::make_unique<BackupDirectoryConfig>();
        directory->directoryName.Set(data.c_str());
        job->backupDirectories.PutRear(directory.release());
        BackupOperationRunBackup op(std::move(job), KDClock::System());
        vault->ExecuteBackup(op);
        if (op.backupId < 1 || op.errorCount != 0) throw std::runtime_error("the backup run failed or had errors");
    }
    int64_t Stored() { return StoredBytes(bucket->Name() + "/BACKUPS/" + kBenchVault); }

    std::string data;
    std::unique_ptr<KDTestStackBucket> bucket;
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* disk = nullptr;
    std::unique_ptr<BlockBackupManager> vault;
};

// restic with its environment on a fresh repository in bucket.
inline bool Restic(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"restic", "--cacert", KDTestSwift::Get().CaFile(), "--quiet"};
    command.insert(command.end(), args.begin(), args.end());
    return RunIntoPipe(command, [](const char*, size_t) {});
}

// restic's environment for a fresh repository in bucket, its cache in folder.
inline void SetUpRestic(const std::string& bucket, const std::string& folder) {
    const KDTestSwift& swift = KDTestSwift::Get();
    setenv("AWS_ACCESS_KEY_ID", swift.S3AccessKey().c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", swift.S3SecretKey().c_str(), 1);
    setenv("RESTIC_PASSWORD", "bench", 1);
    setenv("GOMAXPROCS", "4", 1);
    setenv("RESTIC_REPOSITORY", ("s3:https://" + swift.S3Host() + "/" + bucket).c_str(), 1);
    setenv("RESTIC_CACHE_DIR", (folder + "/cache").c_str(), 1);
}

// The data's size in MiB: KD_BLOCKBACKUP_BENCH_MIB, else the mixed set of about 1 GB.
inline int64_t DataMiB() {
    const char* value = std::getenv("KD_BLOCKBACKUP_BENCH_MIB");
    return value && std::atoll(value) > 0 ? std::atoll(value) : 1000;
}

}  // namespace bench_blockbackup
