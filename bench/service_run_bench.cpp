// scripts/run as a user meets it: the whole command, the daemon it starts and
// the demo disk it mounts, on the local store the run itself starts. One run
// (its own state folder) serves every case and is stopped at the end.
// - Start: `scripts/run --background --fresh` with the build brought up to
//   date first. Time to its return, and of its parts from its headings:
//   "build_s" (the up-to-date build), "swift_s" (the store started and the
//   bucket made), "standins_s", and "daemon_s" from the daemon's start to a
//   mount that lists; "load".
// - StackMount: the test stack (KDTestStack) built on the same disk and
//   mounted at a folder of its own until it lists, for the daemon's "daemon_s"
//   (the aim: within twice the stack's).
// - CopyFiles4K: 1,000 files of 4 KiB copied (cp -r) into a new folder of a
//   mount: time to the copy's return ("return_s"), "stored_s" until the last
//   of them is an object of the store, "load". Argument: 0 the demo mount,
//   1 `rclone mount --vfs-cache-mode full` on a bucket of the same store.
//   For the demo mount also the daemon's resident set idle ("rss_idle_MiB")
//   and once the files are stored ("rss_files_MiB").
// - CopyLarge: one file of 256 MiB copied into the demo mount, "stored_s",
//   "rss_large_MiB" once it is stored.
// Needs root, /dev/fuse and rclone; the build folder of the source tree is
// the one scripts/run builds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "bench/BenchToolMounts.h"
#include "foundation/KDException.h"
#include "localaccess/FuseMount.h"
#include "network/S3Request.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

const std::string Source = KD_SOURCE_DIR;
const std::string Script = Source + "/scripts/run";
constexpr std::chrono::minutes kStartLimit(30);   // a first build of a fresh clone
constexpr std::chrono::minutes kStoredLimit(30);  // uploads of a loaded machine
constexpr int kFiles = 1000;
constexpr int64_t kLargeSize = int64_t(256) << 20;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A value of the script's own text: NAME=value on a line of its own.
std::string ScriptValue(const std::string& name) {
    std::smatch m;
    const std::string text = ReadText(Script);
    return std::regex_search(text, m, std::regex("\n" + name + "=([^\n]*)\n")) ? m[1].str() : "";
}

// A mount that answers a listing.
bool Lists(const std::string& path) {
    if (!kd::fuse::IsKelvorMount(path)) return false;
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    closedir(dir);
    return true;
}

// Resident set of a process in MiB.
double ResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return double(std::atoll(line.c_str() + 6)) / 1024;
    return 0;
}

// The names of the objects of bucket under prefix.
std::vector<std::string> ObjectNames(const std::string& bucket, const std::string& prefix) {
    std::vector<std::string> names;
    S3Request request;
    SignForStore(request, bucket);
    request.GetObjectListCB(prefix.c_str(), CollectObjectName, &names, nullptr, 0, nullptr);
    return names;
}

// Polls the store until count objects of bucket under prefix match pattern;
// false after kStoredLimit.
bool WaitStored(const std::string& bucket, const std::string& prefix, const std::regex& pattern, int count, int* seen) {
    const auto end = Clock::now() + kStoredLimit;
    while (Clock::now() < end) {
        *seen = 0;
        for (const auto& name : ObjectNames(bucket, prefix))
            if (std::regex_search(name, pattern)) ++*seen;
        if (*seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// The run of scripts/run in a state folder of its own, started once and
// stopped when the process ends.
class DemoRun {
public:
    struct Times {
        double total = 0, build = 0, swift = 0, standins = 0, daemon = 0;
    };

    static DemoRun& Get() {
        if (!run_) run_.reset(new DemoRun());
        return *run_;
    }
    static void Stop() {
        if (!run_) return;
        KDTestProcess::Run({Script, "--stop", "--state", run_->State()}, {}, std::chrono::minutes(3));
        run_.reset();
    }

    std::string State() const { return dir_.File("state"); }
    std::string Mount() const { return State() + "/mnt"; }
    const Times& StartTimes() const { return times_; }
    pid_t Daemon() const { return pid_t(std::strtol(ReadText(State() + "/pids/daemon.pid").c_str(), nullptr, 10)); }
    const std::string& Bucket() const { return bucket_; }
    const std::string& DiskFolder() const { return diskFolder_; }

private:
    DemoRun() : bucket_(ScriptValue("demo_bucket")), diskFolder_(ScriptValue("demo_disk_folder")) {
        const auto build = KDTestProcess::Run({Source + "/scripts/build", Source + "/build"}, {}, kStartLimit);
        if (build.exitCode != 0) throw std::runtime_error("scripts/build failed:\n" + build.output);
        Start();
        // The store the run started is the one the helpers of this process use.
        setenv("KD_TEST_ENV_DIR", (State() + "/store").c_str(), 1);
        PointEndpointsAtSwift(KDTestSwift::Get());
    }

    // The headings of scripts/run, timed as they are printed; the mount is
    // polled from the line that names the daemon's pid on.
    void Start() {
        const auto start = Clock::now();
        KDTestProcess run({Script, "--background", "--fresh", "--state", State()});
        std::map<std::string, double> at;
        std::string output;
        try {
            for (;;) {
                const std::string line = run.ReadLine(kStartLimit);
                output += line + "\n";
                if (line.rfind("== ", 0) == 0) at[line.substr(3)] = Seconds(start);
                if (line.rfind("kelvordiskserver (pid ", 0) != 0) continue;
                const auto daemon = Clock::now();
                const auto end = daemon + std::chrono::minutes(5);
                while (!Lists(Mount()) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                times_.daemon = Seconds(daemon);
            }
        } catch (const std::runtime_error&) {
            // stdout ended: the script returned
        }
        times_.total = Seconds(start);
        if (run.Stop() != 0 || !Lists(Mount())) throw std::runtime_error("scripts/run failed:\n" + output);
        times_.build = at["Checking FUSE"] - at["Building"];
        times_.swift = at["Starting the stand-ins"] - at["Starting the object store"];
        times_.standins = at["Starting the service"] - at["Starting the stand-ins"];
    }

    KDTestTempDir dir_;
    std::string bucket_;
    std::string diskFolder_;
    Times times_;
    static inline std::unique_ptr<DemoRun> run_;
};

void BM_Start(benchmark::State& state) {
    Guarded(state, [&] {
        DemoRun::Stop();  // a run left by a case before is stopped: this one starts afresh
        for (auto _ : state) {
            const DemoRun::Times& t = DemoRun::Get().StartTimes();
            state.SetIterationTime(t.total);
            state.counters["build_s"] = t.build;
            state.counters["swift_s"] = t.swift;
            state.counters["standins_s"] = t.standins;
            state.counters["daemon_s"] = t.daemon;
            state.counters["load"] = LoadAverage();
        }
    });
}

void BM_StackMount(benchmark::State& state) {
    Guarded(state, [&] {
        DemoRun& run = DemoRun::Get();
        KDTestTempDir dir;
        int round = 0;
        for (auto _ : state) {
            const std::string folder = dir.File(std::to_string(round++));
            KDTestStack::Settings settings;
            settings.bucket = run.Bucket() + "/" + run.DiskFolder();
            settings.cacheFolder = folder + "/cache";
            settings.mountPath = folder + "/mnt";
            std::filesystem::create_directories(settings.mountPath);
            KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
            const auto start = Clock::now();
            KDTestStack stack(folder + "/settings.xml", folder + "/copies");
            stack.Mount();
            const auto end = start + std::chrono::minutes(5);
            while (!Lists(settings.mountPath) && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state.SetIterationTime(Seconds(start));
            state.counters["load"] = LoadAverage();
        }
        state.counters["daemon_s"] = run.StartTimes().daemon;
    });
}

// 1,000 files of 4 KiB in a folder of their own, named <stem><i>.
std::string SmallFiles(const KDTestTempDir& dir, const std::string& stem) {
    const std::string folder = dir.File(stem);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) {
        std::string data(4096, '\0');
        for (size_t j = 0; j < data.size(); ++j) data[j] = char(i * 31 + j * 7);
        std::ofstream(folder + "/" + stem + std::to_string(i), std::ios::binary).write(data.data(), 4096);
    }
    return folder;
}

// Runs the copy command, then waits until count objects of bucket under
// prefix match stored: the copy's return is the iteration's time ("return_s"),
// "stored_s" the time until the last was stored, "load" after the copy.
void CopyAndWaitStored(benchmark::State& state, const std::vector<std::string>& copyCommand, const std::string& bucket,
                       const std::string& prefix, const std::regex& stored, int count) {
    const auto start = Clock::now();
    const auto copy = Run(copyCommand, kStoredLimit);
    const double returnSeconds = Seconds(start);
    if (copy.exitCode != 0) throw std::runtime_error("cp failed: " + copy.output);
    state.counters["load"] = LoadAverage();
    int seen = 0;
    if (!WaitStored(bucket, prefix, stored, count, &seen))
        throw std::runtime_error("stored only " + std::to_string(seen) + " of " + std::to_string(count));
    state.counters["stored_s"] = Seconds(start);
    state.counters["return_s"] = returnSeconds;
    state.SetIterationTime(returnSeconds);
}

void BM_CopyFiles4K(benchmark::State& state) {
    Guarded(state, [&] {
        const bool ours = state.range(0) == 0;
        state.SetLabel(ours ? "kelvor" : "rclone");
        DemoRun& run = DemoRun::Get();
        KDTestTempDir dir;
        std::unique_ptr<KDTestStackBucket> bucket;
        std::unique_ptr<RcloneMount> rclone;
        if (!ours) {
            bucket = std::make_unique<KDTestStackBucket>("kdbench-run-rclone");
            rclone = std::make_unique<RcloneMount>(bucket->Name(), dir.File("rclone"), KDTestSwift::Get().S3Host());
        } else {
            state.counters["rss_idle_MiB"] = ResidentMiB(run.Daemon());
        }
        const std::string storeBucket = ours ? run.Bucket() : bucket->Name();
        const std::string point = ours ? run.Mount() : rclone->Point();
        int round = 0;
        for (auto _ : state) {
            const std::string stem = "r" + std::to_string(getpid()) + "x" + std::to_string(round++) + "f";
            const std::string source = SmallFiles(dir, stem);
            // This system's file pointers name the size; rclone's objects are the paths.
            const std::regex stored(ours ? "/file/" + stem + "[0-9]+/4096/" : "^" + stem + "/" + stem + "[0-9]+$");
            const std::string prefix = ours ? run.DiskFolder() + "/" : stem + "/";
            CopyAndWaitStored(state, {"cp", "-r", source, point + "/"}, storeBucket, prefix, stored, kFiles);
        }
        if (ours) state.counters["rss_files_MiB"] = ResidentMiB(run.Daemon());
    });
}

void BM_CopyLarge(benchmark::State& state) {
    Guarded(state, [&] {
        DemoRun& run = DemoRun::Get();
        KDTestTempDir dir;
        const std::string name = "large" + std::to_string(getpid());
        {
            std::vector<char> piece(1 << 20);
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 7 + (i >> 12));
            std::ofstream out(dir.File(name), std::ios::binary);
            for (int64_t done = 0; done < kLargeSize; done += int64_t(piece.size()))
                out.write(piece.data(), std::streamsize(piece.size()));
        }
        for (auto _ : state) {
            CopyAndWaitStored(state, {"cp", dir.File(name), run.Mount() + "/"}, run.Bucket(), run.DiskFolder() + "/",
                              std::regex("/file/" + name + "/" + std::to_string(kLargeSize) + "/"), 1);
        }
        state.counters["rss_large_MiB"] = ResidentMiB(run.Daemon());
    });
}

}  // namespace

BENCHMARK(BM_Start)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StackMount)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// Argument: 0 the demo mount, 1 rclone.
BENCHMARK(BM_CopyFiles4K)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CopyLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    DemoRun::Stop();
    benchmark::Shutdown();
    return 0;
}
