// The bulk disk on the local object store, through its S3 and Swift APIs:
// placeholder objects, and a large download that a proxy cuts twice.
#include <unistd.h>

#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "network/OVRequest.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// Counts calls so that the download test can tell whether a resumed transfer reports its header
// again.
void CountHeader(int, int64_t, const CStr&, void* user) { ++static_cast<ReadSink*>(user)->headerCalls; }

class BulkDiskSwiftTest : public SwiftTest {
protected:
    // A bulk disk whose storage request is the given one (its own store stays empty).
    std::unique_ptr<TestFormatDisk> DiskOver(BaseStorageRequest& request) {
        auto disk = std::make_unique<TestFormatDisk>(unused_, folder_.Path() + "/cache", clock_);
        disk->SetInitialConfiguration(&settings_, nullptr, nullptr);
        // The disk works on the caller's request through this pointer, so the request must outlive
        // the returned disk. The tests declare the request first for that reason.
        disk->SetRequestObjects(&request, nullptr);
        return disk;
    }

    void TwoPlaceholdersTwoTags(BaseStorageRequest& request) {
        auto disk = DiskOver(request);
        CStr first, second;
        disk->WritePlaceholderFile("placeholder", first);
        // The same name is written again on purpose: the two tags must differ, and the store must
        // hold the second. 32 is the length of an MD5 in hex.
        disk->WritePlaceholderFile("placeholder", second);
        EXPECT_EQ(first.GetLength(), 32u);
        EXPECT_NE(std::string(first), std::string(second));
        EXPECT_EQ(std::string(request.GetObjectEtag("placeholder", nullptr)), std::string(second));
    }

    KDTestTempDir folder_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::WithRealDates();
    MemoryStorageRequest unused_;
    BucketConfig settings_;
};

TEST_F(BulkDiskSwiftTest, PlaceholdersThroughTheS3Api) { TwoPlaceholdersTwoTags(request_); }

TEST_F(BulkDiskSwiftTest, PlaceholdersThroughTheSwiftApi) {
    const KDTestSwift& swift = KDTestSwift::Get();
    // The process id keeps test runs on the same server from sharing a container.
    const std::string container = "ovkd2-us-" + std::to_string(getpid()) + "-placeholder";
    OVRequest request;
    request.SetLoginInfo(swift.StorageUrl().c_str(), swift.AuthToken().c_str(), false);
    request.SetClock(KDFakeClock::WithRealDates());
    request.CreateAndSetBucket(container.c_str(), "EU");
    TwoPlaceholdersTwoTags(request);
    // The helper uses EXPECT checks only, so a failed one does not skip this cleanup.
    request.DeleteBucketAndContents(container.c_str());
}

TEST_F(BulkDiskSwiftTest, ADownloadCutTwiceByTheProxyResumesToTheWholeObject) {
    constexpr int64_t size = 10 * 1048576;
    PatternSource source{size};
    // Uploaded through the fixture's own request, not the proxy, so the scripted cuts are left for
    // the download.
    request_.WriteFile("ten", size, ReadPattern, &source, false, nullptr, nullptr);

    KDTestPeerOptions options;
    options.plain = true;
    KDTestPeer proxy("connect_proxy", options);
    proxy.Script(R"([{"method": "CONNECT", "responses": [{"pass": true, "reset_after": 3000000},
                                                        {"pass": true, "close_after": 3000000}]}])");
    S3Request through;
    Configure(through);
    through.SetProxyServer(("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    through.SetBucket(bucket_.c_str(), true);
    auto disk = DiskOver(through);

    ReadSink sink;
    // The content is judged by its length and MD5, so the 10 MiB need not be kept.
    sink.keep = false;
    EXPECT_EQ(disk->NetworkReadObject("ten", SinkData, CountHeader, &sink), size);
    EXPECT_EQ(sink.bytes, size);
    // The resumed parts must look like one download to the caller, with a single header call.
    EXPECT_EQ(sink.headerCalls, 1);
    EXPECT_EQ(std::string(sink.md5.FinalizeHashHex()), PatternMd5(size));
    // Two connections cut at 3000000 bytes bring at most 6000000 of the 10485760, so the remaining
    // 4485760 or more need a third.
    EXPECT_GE(proxy.Requests().size(), 3u);
}

}  // namespace
