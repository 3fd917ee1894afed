// Writes of an advanced-format disk (KelvorDiskAdvS3) against the local
// object store (Swift with its S3 API over TLS on 127.0.0.1), each beside the
// bare storage requests the format needs, in the same run:
//   - 1,000 new 4 KiB files vs 2,000 PUTs (a 4 KiB content object and a
//     16-byte pointer each) through S3Request; objects_per_file counts what
//     the disk left on the bucket per file;
//   - 1,000 overwrites with archiving (each keeps the old content under an
//     archive pointer): time per file;
//   - one 1 GiB file vs one 1 GiB PUT through S3Request (the storage request
//     itself is held against curl by network_s3_bench); peak_rss_MiB is the
//     growth of the resident set during the disk's write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "network/S3Request.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int kFiles = 1000;
constexpr int64_t kSmall = 4096;
constexpr int64_t kGiB = int64_t{1} << 30;

bool CountObject(FoundObjectType, const char*, int64_t, int64_t, const char*, void* count) {
    ++*static_cast<int64_t*>(count);
    return true;
}

// The store, the endpoints pointing at it, and a fresh bucket per disk.
class Store {
public:
    static Store& Get() {
        static Store store;
        return store;
    }
    void Configure(S3Request& request, const std::string& bucket) const {
        request.SetAccessKeys(swift_.S3AccessKey().c_str(), swift_.S3SecretKey().c_str());
        request.SetBucket(bucket.c_str(), true);
    }
    std::string NewBucket() {
        const std::string bucket = "kd-advw-" + std::to_string(getpid()) + "-" + std::to_string(++buckets_);
        S3Request request;
        Configure(request, bucket);
        request.CreateAndSetBucket(bucket.c_str(), nullptr);
        return bucket;
    }
    int64_t Objects(const std::string& bucket) const {
        S3Request request;
        Configure(request, bucket);
        int64_t count = 0;
        request.GetObjectListCB("", CountObject, &count, nullptr, 0, nullptr);
        return count;
    }
    const KDTestSwift& Swift() const { return swift_; }
    std::string CacheRoot() const { return cacheRoot_.File("cache"); }

private:
    Store() : swift_(KDTestSwift::Get()) { PointEndpointsAtSwift(swift_); }

    const KDTestSwift& swift_;
    int buckets_ = 0;          // buckets made so far
    KDTestTempDir cacheRoot_;  // cache folders of the disks
};

// A disk on a fresh bucket with its own cache folder.
struct BenchDisk {
    explicit BenchDisk(int archiveFlag) {
        Store& store = Store::Get();
        bucketName = store.NewBucket();
        service.cacheDirectory.Set((store.CacheRoot() + "/" + bucketName + "/").c_str());
        service.amazonAccounts.PutRear(ConfigAmazonAccount::Create("local", store.Swift().S3AccessKey().c_str(),
                                                                   store.Swift().S3SecretKey().c_str()));
        bucket.owner = &service;
        bucket.bucketName.Set(bucketName.c_str());
        bucket.accessKey.Set(store.Swift().S3AccessKey().c_str());
        bucket.cacheCheckInterval.Set(-1);
        bucket.archiveFlag.Set(archiveFlag);
        disk.SetInitialConfiguration(&bucket, nullptr, nullptr);
    }
    ~BenchDisk() { disk.Shutdown(); }
    void Write(const char* path, int64_t size) {
        Pattern source{size, 0};
        disk.WriteFile(path, size, ReadPattern, &source, true, false, nullptr, nullptr, nullptr, 0, nullptr);
    }

    GlobalConfig service;
    BucketConfig bucket;
    std::string bucketName;
    KelvorDiskAdvS3 disk;
};

void BM_NewSmallFiles_Disk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchDisk>(0);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) bench->Write(("/f" + std::to_string(i)).c_str(), kSmall);
        state.PauseTiming();
        state.counters["objects_per_file"] =
            double(Store::Get().Objects(bench->bucketName) - 1) / kFiles;  // less the root pointer
        bench.reset();
        state.ResumeTiming();
    }
    state.counters["files_per_s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NewSmallFiles_BarePuts(benchmark::State& state) {
    const std::string bucket = Store::Get().NewBucket();
    S3Request request;
    Store::Get().Configure(request, bucket);
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i) {
            Pattern content{kSmall, 0};
            request.WriteFile(("FILES/" + std::to_string(i) + "/0").c_str(), kSmall, ReadPattern, &content, false,
                              nullptr, nullptr);
            Pattern pointer{16, 0};
            request.WriteFile(("ROOT/" + std::to_string(i) + "/file/f/4096/0").c_str(), 16, ReadPattern, &pointer,
                              false, nullptr, nullptr);
        }
    }
    state.counters["files_per_s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OverwritesWithArchiving_Disk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchDisk>(3);
        for (int i = 0; i < kFiles; ++i) bench->Write(("/f" + std::to_string(i)).c_str(), kSmall);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) bench->Write(("/f" + std::to_string(i)).c_str(), kSmall + 1);
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
    state.counters["ms_per_file"] = benchmark::Counter(
        double(kFiles) / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OneGiB_Disk(benchmark::State& state) {
    auto bench = std::make_unique<BenchDisk>(0);
    int64_t growth = 0;
    for (auto _ : state) {
        ResetPeak();
        const int64_t before = PeakKb();
        bench->Write("/big", kGiB);
        growth = std::max(growth, PeakKb() - before);
    }
    state.counters["peak_rss_MiB"] = double(growth) / 1024.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * kGiB);
}

void BM_OneGiB_BarePut(benchmark::State& state) {
    const std::string bucket = Store::Get().NewBucket();
    S3Request request;
    Store::Get().Configure(request, bucket);
    for (auto _ : state) {
        Pattern source{kGiB, 0};
        request.WriteFile("FILES/big/0", kGiB, ReadPattern, &source, false, nullptr, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kGiB);
}

}  // namespace

BENCHMARK(BM_NewSmallFiles_Disk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NewSmallFiles_BarePuts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OverwritesWithArchiving_Disk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneGiB_Disk)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OneGiB_BarePut)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
