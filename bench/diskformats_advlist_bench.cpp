// Listing a directory of 10,000 entries of the advanced format on the local
// object store (Swift over TLS on 127.0.0.1), through the S3 API and the
// Swift API, against a bare GetObjectListCB of the same prefix with an empty
// callback on the same disk's request. Each iteration runs one disk listing
// and one bare listing in turn (both see the same load); the counters give
// the mean milliseconds of each and ratio = disk / bare.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kWriters = 8;

bool IgnoreItem(FoundObjectType, const char*, int64_t, int64_t, const char*, void*) { return true; }

// The store, its endpoints (everything else at a closed port), one bucket
// (also the Swift API's container) holding the root pointer and 10,000 pointers.
class Store {
public:
    static Store& Get() {
        static Store store;
        return store;
    }

    const std::string& Bucket() const { return bucket_; }

    void SetUpDisk(KelvorDiskAdv& disk, GlobalConfig& service, BucketConfig& settings, bool orvane,
                   const std::string& cache) {
        const KDTestSwift& swift = KDTestSwift::Get();
        settings.owner = &service;
        service.cacheDirectory.Set(cache.c_str());
        settings.bucketName.Set(bucket_.c_str());
        settings.cacheCheckInterval.Set(-1);
        if (orvane) {
            service.loginTicket.Set(swift.AuthToken().c_str());
            settings.accessKey.Set(swift.StorageUrl().c_str());
        } else {
            service.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
            settings.accessKey.Set(swift.S3AccessKey().c_str());
        }
        disk.SetInitialConfiguration(&settings, nullptr, nullptr);
    }

    ~Store() {
        try {
            S3Request request;
            Configure(request);
            request.DeleteBucketAndContents(bucket_.c_str());
        } catch (const KDException&) {
            // the test environment's store is thrown away anyway
        }
    }

private:
    Store() : swift_(KDTestSwift::Get()) {
        PointEndpointsAtSwift(swift_);
        bucket_ = "kd-advlist-" + std::to_string(getpid());
        S3Request request;
        Configure(request);
        request.CreateAndSetBucket(bucket_.c_str(), nullptr);
        Fill();
    }

    void Configure(S3Request& request) const {
        request.SetAccessKeys(swift_.S3AccessKey().c_str(), swift_.S3SecretKey().c_str());
        request.SetBucket(bucket_.c_str(), true);
    }

    void Write(S3Request& request, const std::string& name) {
        static const char body[] = "0123456789abcdef";
        StringBodySource source(body, 16);
        request.WriteFile(name.c_str(), 16, ReadStringBody, &source, false, nullptr, nullptr);
    }

    void Fill() {
        std::atomic<int> next{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&] {
                S3Request request;
                Configure(request);
                for (int i = next++; i < kEntries; i = next++) {
                    char marker[33];
                    std::snprintf(marker, sizeof marker, "00105e5f%024x", i);
                    Write(request, std::string("ROOT/") + marker + "/file/document " + std::to_string(i) + ".txt/" +
                                       std::to_string(1000 + i) + "/0/mode-33188-uid-1000-mtime-" +
                                       std::to_string(1600000000 + i));
                }
            });
        for (auto& t : writers) t.join();
        S3Request request;
        Configure(request);
        Write(request, "0.dir");
    }

    const KDTestSwift& swift_;
    std::string bucket_;
};

template <class Disk>
void ListDirectoryOrFail(benchmark::State& state, bool orvane) {
    Store& store = Store::Get();
    KDTestTempDir dir;
    GlobalConfig service;
    BucketConfig settings;
    Disk disk;
    store.SetUpDisk(disk, service, settings, orvane, dir.Path() + "/cache/");
    CStr etag;
    bool dirty = false;
    delete disk.GetNetworkDirectoryListing("", etag, dirty);  // warm: connection, root pointer
    TimeListingPairs(
        state, "adv_ms",
        [&] {
            std::unique_ptr<DirectoryList> list(disk.GetNetworkDirectoryListing("", etag, dirty));
            return list ? list->Count() : -1;
        },
        [&] { disk.Storage().GetObjectListCB("ROOT/", IgnoreItem, nullptr, nullptr, 0, nullptr); });
}

template <class Disk>
void ListDirectory(benchmark::State& state, bool orvane) {
    try {
        ListDirectoryOrFail<Disk>(state, orvane);
    } catch (const KDException& e) {
        state.SkipWithError(e.message.GetString());
    }
}

void BM_ListDirectoryS3(benchmark::State& state) { ListDirectory<KelvorDiskAdvS3>(state, false); }
void BM_ListDirectorySwift(benchmark::State& state) { ListDirectory<KelvorDiskAdvOV>(state, true); }

BENCHMARK(BM_ListDirectoryS3)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ListDirectorySwift)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
