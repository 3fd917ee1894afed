// Listing a legacy-layout directory of 10,000 files, each with one attribute
// object (20,000 objects under the prefix), on the local object store's S3
// API (Swift over TLS on 127.0.0.1), against a bare GetObjectListCB of the
// same prefix with an empty callback on the same disk's request. Each
// iteration runs one disk listing and one bare listing in turn (both see the
// same load); the counters give the mean milliseconds of each and
// ratio = disk / bare.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSwiftStore.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskSimpleProviders.h"
#include "diskformats/LegacyObjectName.h"
#include "foundation/KDException.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"

namespace {

constexpr int kFiles = 10000;
constexpr int kUploaders = 8;

bool SkipListed(FoundObjectType, const char*, int64_t, int64_t, const char*, void*) { return true; }

void SetKeys(S3Request& request, const std::string& bucket) {
    const KDTestSwift& swift = KDTestSwift::Get();
    request.SetAccessKeys(swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str());
    request.SetBucket(bucket.c_str(), true);
}

// The bucket of the legacy tree: "0.dir", then per file its object (16
// bytes) and its attribute object (empty), named as the layout names them.
class LegacyTree {
public:
    static LegacyTree& Get() {
        static LegacyTree tree;
        return tree;
    }
    const std::string& Bucket() const { return bucket_; }

    ~LegacyTree() {
        try {
            S3Request request;
            SetKeys(request, bucket_);
            request.DeleteBucketAndContents(bucket_.c_str());
        } catch (const KDException&) {
            // the test environment's store is thrown away anyway
        }
    }

private:
    LegacyTree() {
        PointEndpointsAtSwift(KDTestSwift::Get());
        bucket_ = "kd-legacylist-" + std::to_string(getpid());
        S3Request request;
        SetKeys(request, bucket_);
        request.CreateAndSetBucket(bucket_.c_str(), nullptr);
        std::atomic<int> next{0};
        std::vector<std::thread> uploaders;
        for (int u = 0; u < kUploaders; ++u)
            uploaders.emplace_back([this, &next] {
                S3Request own;
                SetKeys(own, bucket_);
                for (int i = next++; i < kFiles; i = next++) {
                    const std::string path = "/report " + std::to_string(i) + ".txt";
                    CStr attributes;
                    attributes.SetKV("mode", "33188");
                    attributes.SetInt64KV("mtime", 1600000000 + i);
                    Put(own, GetLegacyObjectName(path.c_str(), KDFileTypeFile), 16);
                    Put(own, GetLegacyAttributeObjectName(path.c_str(), KDFileTypeFileAttributes, attributes), 0);
                }
            });
        for (auto& u : uploaders) u.join();
        Put(request, kLegacyRootName, 16);
    }

    static void Put(S3Request& request, const CStr& name, int size) {
        static const char body[] = "0123456789abcdef";
        StringBodySource source(body, size);
        request.WriteFile(name, size, ReadStringBody, &source, false, nullptr, nullptr);
    }

    std::string bucket_;
};

void ListLegacyDirectoryOrFail(benchmark::State& state) {
    LegacyTree& tree = LegacyTree::Get();
    const KDTestSwift& swift = KDTestSwift::Get();
    KDTestTempDir dir;
    GlobalConfig service;
    BucketConfig settings;
    settings.owner = &service;
    service.cacheDirectory.Set((dir.Path() + "/cache/").c_str());
    service.amazonAccounts.PutRear(
        ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
    settings.accessKey.Set(swift.S3AccessKey().c_str());
    settings.bucketName.Set(tree.Bucket().c_str());
    settings.cacheCheckInterval.Set(-1);
    KelvorDiskLegacyS3 disk;
    disk.SetInitialConfiguration(&settings, nullptr, nullptr);
    const CStr prefix = GetLegacyPrefixForDirectory("");
    CStr etag;
    bool dirty = false;
    delete disk.GetNetworkDirectoryListing("", etag, dirty);  // warm: the connection
    TimeListingPairs(
        state, "legacy_ms",
        [&] {
            std::unique_ptr<DirectoryList> list(disk.GetNetworkDirectoryListing("", etag, dirty));
            return list ? list->Count() : -1;
        },
        [&] { disk.Storage().GetObjectListCB(prefix, SkipListed, nullptr, nullptr, 0, nullptr); });
}

void BM_ListLegacyDirectory(benchmark::State& state) {
    try {
        ListLegacyDirectoryOrFail(state);
    } catch (const KDException& e) {
        state.SkipWithError(e.message.GetString());
    }
}

BENCHMARK(BM_ListLegacyDirectory)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
