// Copy, save and load of a large configuration: 50 online disks x 10 backup
// jobs x 20 folders (about 1 MB of settings text). The disk manager copies the
// configuration for every management caller.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "configuration/ConfigurationDirectories.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"

namespace {

// Keeps the benchmark away from the service's real directories.
class BenchDirectories : public ConfigurationDirectories {
public:
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and is handed over through data(). The stored path ends in a slash, for example
    // /tmp/kdbench-a1B2c3/.
    BenchDirectories() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kdbench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        dir_ += "/";
    }
    ~BenchDirectories() override { std::filesystem::remove_all(dir_); }
    CStr ApplicationDirectory() override { return CStr(dir_.c_str()); }
    CStr SystemDataDirectory() override { return CStr(dir_.c_str()); }
    CStr CompanyCacheDirectory() override { return CStr(dir_.c_str()); }
    bool RunningAsRoot() override { return false; }

private:
    std::string dir_;  // temporary, removed at exit
};

// Both statics are built once, on the first call. Their order matters: scope refers to directories
// and is destroyed first, as statics go in reverse order of construction, so the folder is removed
// only after the scope has ended.
BenchDirectories& Directories() {
    static BenchDirectories directories;
    static ScopedConfigurationDirectories scope(directories);
    return directories;
}

// Directories() runs before the first configuration object exists, so the temporary folder is in
// place for all that follows. The tree is filled from the top in nested loops, but each node is
// attached to its parent only once its own children are in: 50 disks, 500 jobs and 10,000 folders.
std::unique_ptr<GlobalConfig> LargeConfig() {
    Directories();
    auto config = std::make_unique<GlobalConfig>();
    for (int d = 0; d < 50; ++d) {
        auto* disk = new BucketConfig();
        disk->bucketName.Set(CStr::FormatStatic("kd2-052fc4e6e684416c07c291703b24599c-us/disk%d", d));
        disk->encryptionKey.Set("disk-encryption-key");
        for (int j = 0; j < 10; ++j) {
            auto* job = new BackupJobConfig();
            job->jobName.Set(CStr::FormatStatic("Job %d", j));
            for (int f = 0; f < 20; ++f) {
                auto* folder = new BackupDirectoryConfig();
                folder->basePath.Set(CStr::FormatStatic("/srv/data/disk%d/job%d/folder%d/", d, j, f));
                folder->excludeFilesWildcard.strings.Append("*.tmp");
                job->AddBackupDirectoryConfig(folder);
            }
            disk->AddBackupJobConfig(job);
        }
        config->AddBucketConfig(disk);
    }
    return config;
}

// median_ms: the median of the single copies (the figure the target is for;
// a mean hides how often a caller waits long).
void BM_DeepCopy(benchmark::State& state) {
    std::unique_ptr<GlobalConfig> config = LargeConfig();
    std::vector<double> ms;
    for (auto _ : state) {
        // The inner block ends the copy's life before the clock is read again, so each sample
        // covers both building and destroying it.
        const auto start = std::chrono::steady_clock::now();
        {
            GlobalConfig copy(*config, false);
            benchmark::DoNotOptimize(copy.buckets.Count());
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // Takes the upper of the two middle values for an even count: with 4 samples the index is 2,
    // the third smallest. The check keeps an empty vector from being indexed.
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMillisecond);

void BM_SaveToText(benchmark::State& state) {
    std::unique_ptr<GlobalConfig> config = LargeConfig();
    size_t bytes = 0;
    for (auto _ : state) {
        // The text is local to the loop body, so freeing it counts towards the time. Its length is
        // kept from the last pass for the counter below.
        CStr text = KelvorConfigFile::SaveConfigToBuffer(config.get(), DisallowUserInteraction, false, true);
        bytes = text.GetLength();
    }
    state.counters["textBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveToText)->Unit(benchmark::kMillisecond);

void BM_SaveToFile(benchmark::State& state) {
    std::unique_ptr<GlobalConfig> config = LargeConfig();
    for (auto _ : state) {
        KelvorConfigFile::SaveConfigToFile("bench-settings.xml", config.get(), DisallowUserInteraction);
    }
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

void BM_LoadFromText(benchmark::State& state) {
    std::unique_ptr<GlobalConfig> config = LargeConfig();
    // Made once, with the same arguments as in BM_SaveToText, so no saving is timed here.
    CStr text = KelvorConfigFile::SaveConfigToBuffer(config.get(), DisallowUserInteraction, false, true);
    for (auto _ : state) {
        // Each pass hands the loader its own CStr and an empty GlobalConfig, so no pass starts
        // from what an earlier one loaded. Setting up and destroying both is part of the time.
        CStr copy = text;
        GlobalConfig loaded;
        KelvorConfigFile::LoadConfigFromBuffer(copy, &loaded, nullptr, false, kConfigLoadFreshIds);
        benchmark::DoNotOptimize(loaded.buckets.Count());
    }
}
BENCHMARK(BM_LoadFromText)->Unit(benchmark::kMillisecond);

void BM_LoadFromFile(benchmark::State& state) {
    std::unique_ptr<GlobalConfig> config = LargeConfig();
    // The file has to be written before the loop, which then loads it by the same name on each
    // pass.
    KelvorConfigFile::SaveConfigToFile("bench-load.xml", config.get(), DisallowUserInteraction);
    for (auto _ : state) {
        // The caller owns the returned configuration; the unique_ptr deletes it at the end of the
        // pass, inside the timed part.
        std::unique_ptr<GlobalConfig> loaded(
            KelvorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "bench-load.xml"));
        benchmark::DoNotOptimize(loaded.get());
    }
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
