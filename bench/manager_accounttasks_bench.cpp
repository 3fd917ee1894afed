// The disk manager's long account tasks on the local store (S3 API over TLS),
// each beside the bare way of doing the same work:
//  - deleting a personal bucket of 1,000 empty objects with DeleteBucketTask
//    (a counting pass, a deleting pass, the empty bucket), beside one curl
//    deleting the same objects one request at a time over one kept-alive
//    connection ("objects_per_s"; "connections" is what curl opened);
//  - upgrading a legacy disk of 1,000 small files (10 folders of 100) into a
//    folder of the account's advanced bucket with UpgradeBucketTask, timed,
//    and once more through a store_relay stand-in (tests/peers/store_relay.py)
//    for the requests per file; the converter alone is
//    diskformats_converter_bench with KD_CONVERTER_BENCH_FILES=1000.
// KD_ACCOUNT_TASKS_BENCH_FILES sets a smaller count for a busy machine.
// "load" is the one-minute load average at the end of each run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchManagerDisks.h"
#include "bench/BenchSpawnPipe.h"
#include "configuration/BucketNames.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KFastMutex.h"
#include "manager/BucketManager.h"
#include "network/S3Request.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestPeer.h"

namespace {

constexpr int kFilesPerFolder = 100;
constexpr char kBody[] = "a small file of forty-two bytes, or so...";

int Objects() {
    const char* text = getenv("KD_ACCOUNT_TASKS_BENCH_FILES");
    const int count = text != nullptr ? atoi(text) : 0;
    return count > 0 ? count : 1000;
}

std::string Unique(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

std::unique_ptr<S3Request> Request(const std::string& bucket) {
    const KDTestSwift& swift = KDTestSwift::Get();
    auto request = std::make_unique<S3Request>();
    request->SetUseSSL(true);
    request->SetAccessKeys(swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str());
    if (!bucket.empty()) request->SetBucket(bucket.c_str(), true);
    return request;
}

std::string ObjectName(int i) { return "dir" + std::to_string(i % 7) + "/o" + std::to_string(i); }

// A new bucket holding count empty objects, written by kStoreWriters threads.
std::string FilledBucket(int count) {
    const std::string bucket = Unique("kd-bench-delete");
    Request("")->CreateAndSetBucket(bucket.c_str(), nullptr);
    std::atomic<int> next{0};
    OnWriters("fill", [&](int) {
        std::unique_ptr<S3Request> request = Request(bucket);
        for (int i = next++; i < count; i = next++) request->UploadEmptyFile(ObjectName(i).c_str(), false);
    });
    return bucket;
}

// The manager on the store with the test keys' account and no disks.
struct ManagerOnStore {
    ManagerOnStore() : disks(0), manager(disks.Parts()) { manager.SetConfig(disks.Config()); }
    // Thinks until the manager's tasks have ended; false after limit.
    bool RunTasks(std::chrono::seconds limit = std::chrono::seconds(3600)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (manager.GetManagerTasks().Count() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            manager.Think(time(nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    BenchDisks disks;
    BenchManager manager;
};

void BM_DeleteBucketTask(benchmark::State& state) {
    ManagerOnStore store;
    const int count = Objects();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string bucket = FilledBucket(count);
        state.ResumeTiming();
        store.manager.DeleteBucket(atAmazonPersonal, bucket.c_str(), KDTestSwift::Get().S3AccessKey().c_str());
        if (!store.RunTasks()) return state.SkipWithError("the deletion did not end");
        state.PauseTiming();
        if (Request("")->CheckBucketExists(bucket.c_str())) state.SkipWithError("the bucket is still there");
        state.ResumeTiming();
    }
    state.counters["objects_per_s"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["load"] = LoadAverage();
}

// One curl, one DELETE per object, the signed headers of each in a config file.
void BM_CurlDeleteOneByOne(benchmark::State& state) {
    PointEndpointsAtSwift(KDTestSwift::Get());
    const KDTestTempDir dir;
    const int count = Objects();
    double connections = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string bucket = FilledBucket(count);
        const std::string configFile = dir.Path() + "/curl-" + bucket;
        {
            std::unique_ptr<S3Request> request = Request(bucket);
            std::ofstream config(configFile);
            for (int i = 0; i < count; ++i) {
                const CStr path = request->ObjectPath(ObjectName(i).c_str());
                const CStr headers =
                    request->GetHeaders(request->GetHost(), "DELETE", path, nullptr, true, nullptr, nullptr);
                if (i > 0) config << "next\n";
                config << "silent\nfail\nrequest = \"DELETE\"\ncacert = \"" << KDTestSwift::Get().CaFile() << "\"\n"
                       << "write-out = \"%{num_connects}\\n\"\noutput = \"/dev/null\"\n";
                const std::string text = headers.GetString();
                for (size_t at = 0; at < text.size();) {
                    const size_t end = text.find("\r\n", at);
                    config << "header = \"" << text.substr(at, end - at) << "\"\n";
                    at = end + 2;
                }
                config << "url = \"https://" << request->GetHost().GetString() << path.GetString() << "\"\n";
            }
        }
        std::string written;
        state.ResumeTiming();
        const bool ran =
            RunIntoPipe({"curl", "-K", configFile}, [&](const char* data, size_t n) { written.append(data, n); });
        state.PauseTiming();
        if (!ran) return state.SkipWithError("curl failed");
        connections = 0;
        for (size_t at = 0; at < written.size();) {
            connections += atoi(written.c_str() + at);
            const size_t end = written.find('\n', at);
            at = end == std::string::npos ? written.size() : end + 1;
        }
        // The store refuses to delete a bucket that still holds objects.
        try {
            Request(bucket)->DeleteEmptyBucket();
        } catch (const KDException&) {
            state.SkipWithError("objects are left");
        }
        state.ResumeTiming();
    }
    state.counters["objects_per_s"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["connections"] = connections;
    state.counters["load"] = LoadAverage();
}

void WriteFile(KelvorDiskBase& disk, const std::string& path) {
    CStr attributes;
    attributes.CoreAddChars("mtime", 6);
    attributes.CoreAddChars("1600000000", 11);
    StringBodySource source(kBody, int64_t(sizeof(kBody) - 1));
    disk.WriteFile(path.c_str(), int64_t(sizeof(kBody) - 1), ReadStringBody, &source, false, false, &attributes,
                   nullptr, nullptr, 0, nullptr);
}

// Argument 0: timed on the store; 1: through a store_relay, for the requests.
void BM_UpgradeLegacyDisk(benchmark::State& state) {
    const bool relayed = state.range(0) == 1;
    std::unique_ptr<KDTestPeer> relay;
    if (relayed) relay = std::make_unique<KDTestPeer>("store_relay");
    ManagerOnStore store;
    if (relay) PointEndpointsAtSwift(KDTestSwift::Get(), relay->Host());
    const KDTestSwift& swift = KDTestSwift::Get();
    const int folders = std::max(1, Objects() / kFilesPerFolder);
    const int files = folders * kFilesPerFolder;
    const CStr built = GetBucketNameForType("x", swift.S3AccessKey().c_str(), btAdv, blUS, atAmazonPersonal);
    std::string advanced = built.GetString();
    advanced = advanced.substr(0, advanced.find('/'));
    Request("")->CreateAndSetBucket(advanced.c_str(), nullptr);
    int64_t since = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string legacy = "0123456789abcdef0123456789abcdef-" + Unique("legacy");
        Request("")->CreateAndSetBucket(legacy.c_str(), nullptr);
        int id = 0;
        {
            KAutoMutex guard(&store.manager.GetManagerLock());
            auto* disk = new BucketConfig;
            disk->bucketName.Set(legacy.c_str());
            disk->accessKey.Set(swift.S3AccessKey().c_str());
            disk->accountType.Set(atAmazonPersonal);
            disk->cacheCheckInterval.Set(-1);
            store.manager.Config()->AddBucketConfig(disk);
            store.manager.StartBucket(disk, false, false);
            id = disk->bucketID.value;
            KelvorDiskBase* format = store.manager.GetBucketByID(id)->GetFormatDisk();
            for (int d = 0; d < folders; ++d) {
                const std::string folder = "/dir" + std::to_string(d);
                format->CreateDirectory(folder.c_str(), 0);
                for (int f = 0; f < kFilesPerFolder; ++f)
                    WriteFile(*format, folder + "/file" + std::to_string(f) + ".txt");
            }
        }
        if (relay) since = relay->NextSeq();
        state.ResumeTiming();
        store.manager.UpgradeBucket(id, (advanced + "/" + Unique("upgraded")).c_str(), true, "pw", false, false);
        if (!store.RunTasks()) return state.SkipWithError("the upgrade did not end");
    }
    if (relay) CountRequests(state, relay->Requests(since), files);
    state.counters["files"] = files;
    state.counters["load"] = LoadAverage();
}

}  // namespace

BENCHMARK(BM_DeleteBucketTask)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlDeleteOneByOne)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UpgradeLegacyDisk)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
