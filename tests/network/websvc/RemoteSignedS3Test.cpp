// An S3 online disk of an account without its own secret key: every request
// is signed by the signing-server stand-in, and the local store's S3 API
// accepts the signatures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "network/S3Request.h"
#include "network/StringBodySource.h"
#include "tests/network/websvc/SignerFixture.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// Sends S3Request traffic to the local store while signatures come from the signing server through
// the fixture's signer_. The setup creates the bucket with the store's own client and then gives
// signer_ to request_ twice, as signer and as bandwidth reporter, so one object both signs the
// requests and counts their bytes. The tests compare what the store accepted with what the signing
// server recorded, read through Signed() and Reports(). The cleanup signs with the store's secret
// key and so works even after a test has broken the signing server.
class RemoteSignedS3Test : public SignerTest {
protected:
    void SetUp() override {
        SignerTest::SetUp();
        const KDTestSwift& swift = KDTestSwift::Get();
        // The base setup fills the one ExtraCaFile setting with the signing server's CA. The
        // store's certificate has to come from the same CA, or connections to it could not be
        // verified.
        ASSERT_EQ(swift.CaFile(), Peer().CaFile()) << "one test CA for the store and the stand-ins";
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, swift.S3Host());
        bucket_ = "kd-remote-signed-" + std::to_string(getpid());
        // Integer division accepts any 2xx status: 200 and 201 both give 2.
        ASSERT_EQ(swift.S3("PUT", "/" + bucket_).status / 100, 2);
        request_.SetAccessKeys(swift.S3AccessKey().c_str(), "");
        // Passed as raw pointers here and below; the fixture keeps ownership of signer_.
        request_.SetRequestSigner(signer_.get());
        request_.SetBandwidthReporter(signer_.get());
        // This number comes back as bucketid in the signing requests and as the first field of the
        // report entries.
        request_.SetBucketID(5);
        request_.SetBucket(bucket_.c_str(), true);
        request_.SetClock(KDFakeClock::WithRealDates());
    }
    void TearDown() override {
        S3Request cleanup;
        cleanup.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
        // Has to run before the base teardown, which resets the endpoints and with them the
        // store's address.
        cleanup.DeleteBucketAndContents(bucket_.c_str());
        SignerTest::TearDown();
    }

    std::string bucket_;  // this test's bucket
    S3Request request_;   // signs through the stand-in
};

TEST_F(RemoteSignedS3Test, PutGetAndListAreAccepted) {
    const std::string body(30000, 'z');
    StringBodySource source(body.data(), int64_t(body.size()));
    request_.WriteFile("docs/a.txt", int64_t(body.size()), ReadStringBody, &source, false, "x-amz-meta-mode: 644\r\n",
                       nullptr);
    ReadSink sink;
    request_.ReadFile("docs/a.txt", SinkData, SinkHeaders, &sink, 0);
    EXPECT_EQ(sink.data, body);
    KFoundFileListPtr list = request_.GetObjectList("docs/", nullptr, 0, nullptr);
    ASSERT_EQ(list->Count(), 1);
    EXPECT_STREQ(list->GetAt(0)->fileName, "docs/a.txt");
    EXPECT_TRUE(request_.CheckObjectExists("docs/a.txt"));

    const auto signedRequests = Signed();
    // One write, one read, one listing and one existence check make at least four signatures;
    // further requests are allowed.
    ASSERT_GE(signedRequests.Size(), 4u);
    bool listingSeen = false;
    for (const auto& s : signedRequests.Items()) {
        EXPECT_EQ(s["bucketid"].AsString(), "5");
        // rfind with position 0 is a "starts with" test. The string to sign begins with the
        // method, and a filled extra field sets the listing apart from the plain GET of the
        // object.
        if (s["string_to_sign"].AsString().rfind("GET\n", 0) == 0 && !s["extra"].AsString().empty()) {
            listingSeen = true;
            EXPECT_EQ(s["extra"].AsString(), "/" + bucket_ + "?prefix=docs%2F");
        }
    }
    EXPECT_TRUE(listingSeen) << "a listing hands its request path to the signer";

    signer_->FlushBandwidthReports();
    // The body written and read back comes to about 60000 bytes. That is above the 20000 a flush
    // needs and below the 100000 that would start a report by itself, so exactly one report is
    // expected.
    ASSERT_EQ(Reports().Size(), 1u);
    const std::string report = Reports()[0].AsString();
    EXPECT_NE(report.find("5,rd,"), std::string::npos) << report;
    // The closing bar makes this an exact count: 30000 is the body alone, without headers.
    EXPECT_NE(report.find("5,wr,30000|"), std::string::npos) << report;
}

TEST_F(RemoteSignedS3Test, WrongSecretOnTheServerIsRefusedByTheStore) {
    // The signing server still answers normally, but with a signature made from another key. The
    // refusal therefore comes from the store as 403, not from the signer as xRequestSignDenied.
    Peer().SetState(R"({"secret": "not-the-secret"})");
    const std::string body = "x";
    StringBodySource source(body.data(), 1);
    try {
        request_.WriteFile("a", 1, ReadStringBody, &source, false, nullptr, nullptr);
        ADD_FAILURE() << "the store accepted a wrong signature";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xHTTPBadResult);
        EXPECT_EQ(e.httpStatus, 403);
    }
}

// While a report takes 5 s to be answered, storage transfers on every
// thread finish at their own pace, the one whose counts crossed the report
// threshold included.
TEST_F(RemoteSignedS3Test, TransfersFinishWhileAReportIsOnItsWay) {
    // Repeats the delay written in the script below; the two have to change together, as the limit
    // at the end is derived from this one.
    constexpr int kDelaySeconds = 5;
    Peer().Script(R"({"path": "/kelvortools/bwreport2", "responses": [{"pass": true, "delay": 5, "times": -1}]})");
    constexpr int kThreads = 4;
    constexpr int kWrites = 3;
    const std::string body(40000, 'w');  // the third write crosses the 100,000-byte threshold
    std::vector<double> seconds[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is copied because the loop changes it while the thread runs. The other
        // captures are references, which stay valid as all threads are joined in this test.
        threads.emplace_back([&, t] {
            S3Request request;
            request.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), "");
            // Requests are separate per thread but signer_ is shared, so the counts add up across
            // threads: 12 writes of 40000 bytes make 480000.
            request.SetRequestSigner(signer_.get());
            request.SetBandwidthReporter(signer_.get());
            request.SetBucketID(5);
            request.SetBucket(bucket_.c_str(), true);
            request.SetClock(KDFakeClock::WithRealDates());
            for (int i = 0; i < kWrites; ++i) {
                StringBodySource source(body.data(), int64_t(body.size()));
                const std::string name = "t" + std::to_string(t) + "/" + std::to_string(i);
                const auto start = std::chrono::steady_clock::now();
                // An exception leaving the thread function would end the whole process. Caught
                // here, it also leaves the duration to be recorded, so the count per thread stays
                // at kWrites.
                try {
                    request.WriteFile(name.c_str(), int64_t(body.size()), ReadStringBody, &source, false, nullptr,
                                      nullptr);
                } catch (const KDException& e) {
                    ADD_FAILURE() << name << ": " << e.message.GetString();
                }
                // Each thread appends to its own vector, so no lock is needed; the vectors are
                // read after the join.
                seconds[t].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    double slowest = 0;
    for (const auto& perThread : seconds) {
        ASSERT_EQ(perThread.size(), size_t(kWrites));
        for (double s : perThread) slowest = std::max(slowest, s);
    }
    // The limit is 2.5 s. A transfer held up by a report would take about 5 s, and a slow machine
    // still has room below the limit.
    EXPECT_LT(slowest, kDelaySeconds / 2.0) << "a transfer waited for the report";
    std::printf("slowest of %d transfers: %d ms\n", kThreads * kWrites, int(slowest * 1000));
    ASSERT_TRUE(signer_->WaitForQueuedReports(60));
    EXPECT_GE(Reports().Size(), 1u) << "the transfers crossed the threshold";
}

}  // namespace
