// The restore task against `rclone copy --transfers 1`, side by side on the
// same local store through its S3 API: the same files (log-uniformly 1 KiB
// to 1 MiB, 100 to a folder) written once per run, in this system's format
// into one bucket and as plain objects into another. Each restore goes into
// an empty local folder through a store_relay stand-in
// (tests/peers/store_relay.py), which counts every request.
// - Restore/<tool>/<divisor>: tool 0 the restore task (a fresh stack with
//   empty caches, RunRestore on this thread), 1 rclone (--ca-cert with the
//   test CA, AWS_CA_BUNDLE unset); divisor: the first files/divisor files
//   (rclone always copies the whole bucket). Counters: "files", "MiB_s",
//   requests per file by method, "load" (one-minute load average beside the
//   figures), "peak_MiB" (the resident set's peak during the restore above
//   where it stood when the list was ready; rclone: its whole peak) and, for
//   the task, "list_MiB" (the heap the list holds).
// KD_RESTORE_BENCH_FILES sets the number of files (default 10,000).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/RestoreTask.h"
#include "bench/BenchSwiftStore.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDException.h"
#include "network/S3Request.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

using Clock = std::chrono::steady_clock;

int Files() {
    const char* text = std::getenv("KD_RESTORE_BENCH_FILES");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 10000;
}

// "d<folder>/f<i>", 100 files to a folder.
std::string Name(int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i); }

// 1 KiB to 1 MiB, log-uniformly, the same in every run.
int64_t SizeOf(int i) {
    std::mt19937 engine(static_cast<unsigned>(i) + 1);
    const double exponent = std::uniform_real_distribution<double>(10.0, 20.0)(engine);
    return static_cast<int64_t>(std::pow(2.0, exponent));
}

int64_t ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
}

// The files of the run, in both buckets; removed by main.
class RestoreTrees {
public:
    static RestoreTrees& Get() {
        if (!trees_) trees_.reset(new RestoreTrees());
        return *trees_;
    }
    static void Remove() { trees_.reset(); }

    const std::string& FormatBucket() const { return format_.Name(); }
    const std::string& PlainBucket() const { return plain_.Name(); }
    KDTestTempDir& Dir() { return dir_; }
    int64_t Bytes(int files) const { return bytes_[static_cast<size_t>(files)]; }
    double WriteSeconds() const { return writeSeconds_; }

private:
    RestoreTrees() : format_("kdbench-restore"), plain_("kdbench-restore-plain") {
        const auto start = Clock::now();
        const int files = Files();
        bytes_.assign(static_cast<size_t>(files) + 1, 0);
        for (int i = 0; i < files; ++i) bytes_[static_cast<size_t>(i) + 1] = bytes_[static_cast<size_t>(i)] + SizeOf(i);
        KDTestStack::Settings settings;
        settings.bucket = format_.Name();
        settings.cacheFolder = dir_.File("populate/service");
        std::filesystem::create_directories(dir_.File("populate"));
        KDTestStack::WriteSettingsFile(dir_.File("populate/settings.xml"), settings);
        {
            KDTestStack stack(dir_.File("populate/settings.xml"), dir_.File("populate/copies"));
            KelvorDiskAPI& disk = stack.FormatDisk();
            disk.CreateDirectory("/r", 0);
            for (int d = 0; d * 100 < files; ++d) disk.CreateDirectory(("/r/d" + std::to_string(d)).c_str(), 0);
            OnWriters("writing the restore tree", [&](int w) {
                for (int i = w; i < files; i += kStoreWriters) {
                    Pattern source{SizeOf(i), 0};
                    disk.WriteFile(("/r/" + Name(i)).c_str(), source.size, ReadPattern, &source, true, true, nullptr,
                                   nullptr, nullptr, 0, nullptr);
                }
            });
        }
        OnWriters("writing the plain tree", [&](int w) {
            S3Request request;
            request.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
            request.SetBucket(plain_.Name().c_str(), true);
            for (int i = w; i < files; i += kStoreWriters) {
                Pattern source{SizeOf(i), 0};
                request.WriteFile(Name(i).c_str(), source.size, ReadPattern, &source, false, nullptr, nullptr);
            }
        });
        writeSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    }

    KDTestTempDir dir_;           // the stacks' folders and the restored files
    KDTestStackBucket format_;    // the files in this system's format
    KDTestStackBucket plain_;     // the same files as plain objects
    std::vector<int64_t> bytes_;  // bytes_[n]: the size of the first n files
    double writeSeconds_ = 0;     // writing both trees
    static inline std::unique_ptr<RestoreTrees> trees_;
};

int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

// The restore task: a fresh stack through the relay, the first `files` files.
void RestoreWithTask(benchmark::State& state, RestoreTrees& trees, KDTestPeer& relay, int files,
                     const std::string& into) {
    KDTestStack::Settings settings;
    settings.bucket = trees.FormatBucket();
    settings.cacheFolder = into + "-service";
    KDTestStack::WriteSettingsFile(into + "-settings.xml", settings);
    // The stack keeps the store it was built with (the environment is the
    // benchmark's endpoint seam); the process's own requests go to the store.
    PointEndpointsAtSwift(KDTestSwift::Get(), relay.Host());
    KDTestStackOptions options;
    options.storeHost = relay.Host();
    KDTestStack stack(into + "-settings.xml", into + "-copies", options);
    PointEndpointsAtSwift(KDTestSwift::Get());

    const int64_t heapBefore = HeapInUse();
    auto list = std::make_unique<RestoreFileList>();
    for (int i = 0; i < files; ++i)
        list->AddRestoreFile(("/r/" + Name(i)).c_str(), (into + "/" + Name(i)).c_str(), false, false, 0, true, 0,
                             nullptr, false);
    state.counters["list_MiB"] = double(HeapInUse() - heapBefore) / (1 << 20);
    RestoreTaskSettings taskSettings;
    taskSettings.disk = &stack.FormatDisk();
    taskSettings.bucketName = trees.FormatBucket();
    taskSettings.retryCount = stack.Bucket().retryCount.value;
    RestoreTask task(taskSettings);
    const int64_t since = relay.NextSeq();
    ResetPeak();
    const int64_t residentBefore = ResidentKb();
    const auto start = Clock::now();
    task.RunRestore(std::move(list), nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["peak_MiB"] = double(PeakKb() - residentBefore) / 1024;
    state.counters["load"] = LoadAverage();
    if (task.Count() != files || task.ErrorCount() != 0)
        return state.SkipWithError(
            ("restored " + std::to_string(task.Count()) + " of " + std::to_string(files)).c_str());
    state.SetIterationTime(seconds);
    state.counters["MiB_s"] = double(trees.Bytes(files)) / (1 << 20) / seconds;
    CountRequests(state, relay.Requests(since), files);
}

// rclone copy of the plain bucket through the relay.
void RestoreWithRclone(benchmark::State& state, RestoreTrees& trees, KDTestPeer& relay, int files,
                       const std::string& into) {
    const KDTestSwift& swift = KDTestSwift::Get();
    // rclone refuses any AWS_CA_BUNDLE: the CA goes through --ca-cert.
    unsetenv("AWS_CA_BUNDLE");
    const int64_t since = relay.NextSeq();
    const auto start = Clock::now();
    const auto result =
        KDTestProcess::Run({"/usr/bin/time", "-f", "KDPEAK %M", "rclone", "copy", "kdbench:" + trees.PlainBucket(),
                            into, "--transfers", "1", "--ca-cert", swift.CaFile()},
                           {{"LC_ALL", "C"},
                            {"RCLONE_CONFIG_KDBENCH_TYPE", "s3"},
                            {"RCLONE_CONFIG_KDBENCH_PROVIDER", "Other"},
                            {"RCLONE_CONFIG_KDBENCH_ENDPOINT", "https://" + relay.Host()},
                            {"RCLONE_CONFIG_KDBENCH_ACCESS_KEY_ID", swift.S3AccessKey()},
                            {"RCLONE_CONFIG_KDBENCH_SECRET_ACCESS_KEY", swift.S3SecretKey()},
                            {"RCLONE_CONFIG_KDBENCH_FORCE_PATH_STYLE", "true"}},
                           std::chrono::hours(2));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["load"] = LoadAverage();
    if (result.exitCode != 0) return state.SkipWithError(("rclone copy failed: " + result.output).c_str());
    const size_t peak = result.output.rfind("KDPEAK ");
    if (peak != std::string::npos) state.counters["peak_MiB"] = std::atof(result.output.c_str() + peak + 7) / 1024;
    state.SetIterationTime(seconds);
    state.counters["MiB_s"] = double(trees.Bytes(files)) / (1 << 20) / seconds;
    CountRequests(state, relay.Requests(since), files);
}

void BM_Restore(benchmark::State& state) {
    if (access("/usr/bin/rclone", X_OK) != 0) return state.SkipWithError("needs rclone (scripts/bench-packages.txt)");
    try {
        PointEndpointsAtSwift(KDTestSwift::Get());
        RestoreTrees& trees = RestoreTrees::Get();
        const int tool = int(state.range(0));
        const int files = tool == 0 ? Files() / int(state.range(1)) : Files();
        state.SetLabel(tool == 0 ? "kelvor" : "rclone");
        state.counters["files"] = files;
        state.counters["write_s"] = trees.WriteSeconds();
        KDTestPeer relay("store_relay");
        int round = 0;
        for (auto _ : state) {
            const std::string into = trees.Dir().File("restored-" + std::to_string(tool) + "-" +
                                                      std::to_string(state.range(1)) + "-" + std::to_string(round++));
            if (tool == 0)
                RestoreWithTask(state, trees, relay, files, into);
            else
                RestoreWithRclone(state, trees, relay, files, into);
            std::filesystem::remove_all(into);
        }
    } catch (const KDException& e) {
        state.SkipWithError(("KDException " + std::to_string(e.code) + " " + e.message.GetString()).c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

// Arguments: the tool (0 the restore task, 1 rclone) and the divisor of the
// number of files (the task also restores a tenth, for its memory).
BENCHMARK(BM_Restore)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    RestoreTrees::Remove();
    benchmark::Shutdown();
    return 0;
}
