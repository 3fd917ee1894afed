// Orvane online disks end to end: the web-service stand-in logs in with a
// real token of the local object store and lists an Orvane disk whose access
// key is the store's storage URL; OVRequest then works on the store's Swift
// API with that ticket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/MD5Helper.h"
#include "network/KDWebServices.h"
#include "network/OVFoundBucket.h"
#include "network/OVRequest.h"
#include "network/StringBodySource.h"
#include "tests/network/websvc/WebServicesFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

class OrvaneSwiftTest : public WebServicesTest {
protected:
    // Hides the suite setup of WebServicesTest, so it has to initialize HTTP and create peer_
    // itself; the inherited TearDownTestSuite still deletes the peer. The base version turns
    // swift_tickets off, which would leave the login without a token that the store accepts.
    static void SetUpTestSuite() {
        KDTestSwift::Get();
        KelvorHTTP::GlobalInit();
        peer_ = new KDTestPeer("websvc");  // tickets are tokens of the local store
    }

    // The base setup goes first because it resets the peer and points the web-service endpoint at
    // it, which the login needs. A failing ASSERT ends this method and skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        WebServicesTest::SetUp();
        bool isSub = false;
        CStr error;
        ticket_ = KDWebServices::GetLoginTicket(KDLoginCredential{kUser, kPassword, ""}, isSub, nullptr, &error,
                                                nullptr, 0, false, nullptr, nullptr, false, 0, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        ASSERT_TRUE(ticket_.NotEmpty()) << error.GetString();
        FoundBucketListPtr list = KDWebServices::GetBucketList(ticket_, nullptr, false, nullptr);
        // The list is linked through next[0]. With several Orvane entries the last one would win.
        for (FoundBucketInfo* b = list->GetFirst(); b; b = b->next[0]) {
            if (b->accountType == atOrvane) storageUrl_ = b->accessKey;
        }
        ASSERT_TRUE(storageUrl_.NotEmpty());
        // Process id and test name keep runs side by side apart: process 4711 in MissingObjects
        // uses ovkd2-us-4711-MissingObjects.
        container_ = "ovkd2-us-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Configure(request_);
        request_.CreateAndSetBucket(container_.c_str(), "EU");
    }

    void TearDown() override {
        // A KDException is turned into a test failure here so that the base teardown still runs;
        // it checks the log for secrets and resets the endpoints. A fresh request is used, so
        // whatever state the test left in request_ has no effect.
        try {
            OVRequest cleanup;
            Configure(cleanup);
            cleanup.DeleteBucketAndContents(container_.c_str());
        } catch (const KDException& e) {
            ADD_FAILURE() << "cleanup: " << e.message.GetString();
        }
        WebServicesTest::TearDown();
    }

    // Sets login and clock but no container, so the caller follows up with SetBucket or
    // CreateAndSetBucket, or passes the name in the call.
    void Configure(OVRequest& r) {
        r.SetLoginInfo(storageUrl_, ticket_, false);
        r.SetClock(KDFakeClock::WithRealDates());
    }

    // Returns the etag that WriteFile fills in. Extra headers are raw lines, each ended by CR LF,
    // and null means none.
    CStr Write(const std::string& name, const std::string& body, const char* headers = nullptr) {
        StringBodySource source(body.data(), int64_t(body.size()));
        CStr etag;
        request_.WriteFile(name.c_str(), int64_t(body.size()), ReadStringBody, &source, false, headers, &etag);
        return etag;
    }
    // Collects the body from the given byte offset on. Errors pass through as exceptions, which
    // the 404 check in MissingObjects relies on.
    std::string Read(const std::string& name, int64_t offset = 0) {
        ReadSink sink;
        request_.ReadFile(name.c_str(), SinkData, SinkHeaders, &sink, offset);
        return sink.data;
    }

    CStr ticket_;            // a token of the local store, handed out as login ticket
    CStr storageUrl_;        // the Orvane disk's access key: the storage URL without scheme
    std::string container_;  // this test's container
    OVRequest request_;      // set to container_
};

TEST_F(OrvaneSwiftTest, ReadsAndWritesWithCryptMetadata) {
    const std::string body = "the quick brown fox";
    // The name mixes a space, brackets, an apostrophe and a UTF-8 letter to exercise the path
    // encoding. The dot after the last hex escape also ends it; a hex digit there would be read as
    // part of the escape.
    const CStr etag =
        Write("dir/a b (1)'s \xC3\xA4.txt", body, "X-Object-Meta-Crypttype: 2\r\nX-Object-Meta-Cryptsalt: s4lt\r\n");
    // The store's etag for this object is the MD5 of its body in hex, so a locally computed hash
    // proves that the bytes arrived unchanged.
    MD5Helper md5;
    md5.UpdateHash(body.data(), int64_t(body.size()));
    EXPECT_STREQ(etag, md5.FinalizeHashHex());
    EXPECT_EQ(Read("dir/a b (1)'s \xC3\xA4.txt"), body);
    // Offset 4 skips "the " and leaves the remaining 15 of 19 bytes.
    EXPECT_EQ(Read("dir/a b (1)'s \xC3\xA4.txt", 4), "quick brown fox");

    const std::string headers = request_.GetFileHeaders("dir/a b (1)'s \xC3\xA4.txt").GetString();
    // The line end is part of the search, so a longer value such as 20 would not pass for 2.
    EXPECT_NE(headers.find("X-Object-Meta-Crypttype: 2\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Object-Meta-Cryptsalt: s4lt\r\n"), std::string::npos) << headers;
    int64_t size = 0;
    CStr headEtag;
    EXPECT_GT(request_.GetLastModifiedTime("dir/a b (1)'s \xC3\xA4.txt", &size, &headEtag), 0);
    EXPECT_EQ(size, int64_t(body.size()));
    EXPECT_STREQ(headEtag, etag);
    int64_t time = 0;
    EXPECT_STREQ(request_.GetObjectEtag("dir/a b (1)'s \xC3\xA4.txt", &time), etag);
    EXPECT_GT(time, 0);

    request_.UploadEmptyFile("empty", false);
    EXPECT_EQ(Read("empty"), "");
    EXPECT_TRUE(request_.CheckObjectExists("empty"));
}

TEST_F(OrvaneSwiftTest, MissingObjects) {
    EXPECT_NO_THROW(request_.DeleteFile("nothing here"));
    EXPECT_FALSE(request_.CheckObjectExists("nothing here"));
    // Starts at 99 so that the 0 expected below proves the call wrote to it.
    int64_t size = 99;
    EXPECT_EQ(request_.GetLastModifiedTime("nothing here", &size, nullptr), -1);
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(request_.GetObjectEtag("nothing here", nullptr), "");
    // Headers and content have no value that could mean "missing", so these two calls throw where
    // the ones above return false, -1 or an empty text.
    EXPECT_EQ(ThrownBy([&] { request_.GetFileHeaders("nothing here"); }).code, xHTTPBadResult);
    EXPECT_EQ(ThrownBy([&] { Read("nothing here"); }).httpStatus, 404);
}

TEST_F(OrvaneSwiftTest, ExpiredTokenIsRefused) {
    OVRequest stale;
    stale.SetLoginInfo(storageUrl_, "AUTH_tk0000000000000000000000000000000", false);
    stale.SetBucket(container_.c_str(), false);
    stale.SetClock(KDFakeClock::WithRealDates());
    // The container exists and the URL is the usual one, so the ticket is the cause. The call has
    // to throw: returning false would make a lapsed login look like a missing object.
    const auto t = ThrownBy([&] { stale.CheckObjectExists("x"); });
    EXPECT_EQ(t.code, xHTTPBadResult);
    EXPECT_EQ(t.httpStatus, 401);
}

TEST_F(OrvaneSwiftTest, Lists1200ObjectsInPages) {
    // Shared by the eight writers: next++ hands out each number once, and a thread stops when it
    // draws 1200 or more.
    std::atomic<int> next{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&] {
            OVRequest r;
            Configure(r);
            r.SetBucket(container_.c_str(), false);
            char name[32];
            for (int i; (i = next++) < 1200;) {
                // Four digits with leading zeros make the order of names equal the order of
                // numbers, so index 500 is f/0500. Unpadded, f/10 would sort before f/2.
                std::snprintf(name, sizeof(name), "f/%04d", i);
                r.UploadEmptyFile(name, false);
            }
        });
    }
    for (auto& t : writers) t.join();

    KFoundFileListPtr all = request_.GetObjectList("", nullptr, 0, nullptr);
    ASSERT_EQ(all->Count(), 1200);
    EXPECT_STREQ(all->GetAt(0)->fileName, "f/0000");
    EXPECT_STREQ(all->GetAt(500)->fileName, "f/0500");
    EXPECT_STREQ(all->GetAt(1199)->fileName, "f/1199");
    // The prefix matches f/1100 to f/1199, which is 100 names.
    EXPECT_EQ(request_.GetObjectList("f/11", nullptr, 0, nullptr)->Count(), 100);

    KFoundFileListPtr containers = request_.GetBucketList();
    bool found = false;
    for (KFoundFile* f = containers->GetFirst(); f; f = f->next[0]) {
        // The store updates a container's counts later, so they are not checked here.
        found = found || container_ == f->fileName;
    }
    EXPECT_TRUE(found);
}

TEST_F(OrvaneSwiftTest, DeletingAContainerWithItsObjects) {
    for (int i = 0; i < 5; ++i) Write("x" + std::to_string(i), "data");
    EXPECT_TRUE(request_.CheckBucketExists(container_.c_str()));
    request_.DeleteBucketAndContents(container_.c_str());
    EXPECT_FALSE(request_.CheckBucketExists(container_.c_str()));
    // Deleting again must not throw; TearDown also deletes the container after this test and would
    // otherwise report a failure.
    EXPECT_NO_THROW(request_.DeleteEmptyBucket()) << "a missing container counts as deleted";
    EXPECT_NO_THROW(request_.DeleteBucketAndContents(container_.c_str()));
}

}  // namespace
