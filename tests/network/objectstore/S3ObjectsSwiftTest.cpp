// Object operations against the local object store over TLS.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/KTimeText.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

using S3ObjectsTest = SwiftTest;

TEST_F(S3ObjectsTest, WriteReadQueryDelete) {
    const std::string body = "The quick brown fox\r\njumps over the lazy dog\n";
    CStr etag;
    const int64_t written =
        Write(request_, "dir/fox.txt", body, "Content-Type: text/plain\r\nx-amz-meta-mode: 644\r\n", &etag, true);
    // The ETag of a plain upload is the MD5 of its content in hex, which ties the store's answer
    // to the bytes sent.
    EXPECT_STREQ(etag.GetString(), KDTestCrypto::Md5Hex(body).c_str());
    // Compared loosely because the time is the store's. From here on it is the reference that the
    // read and both queries must match exactly.
    EXPECT_NEAR(double(written), double(Now()), 120);

    ReadSink sink;
    const int64_t modified = request_.ReadFile("dir/fox.txt", SinkData, SinkHeaders, &sink, 0);
    EXPECT_EQ(sink.data, body);
    EXPECT_EQ(sink.headerCalls, 1);
    EXPECT_EQ(modified, written);
    // Offset 4 skips "The " including its blank, so the result begins with quick.
    EXPECT_EQ(Read(request_, "dir/fox.txt", 4), body.substr(4));

    const CStr headers = request_.GetFileHeaders("dir/fox.txt");
    EXPECT_TRUE(headers.ContainsNoCase("x-amz-meta-mode: 644")) << headers.GetString();
    EXPECT_TRUE(headers.ContainsNoCase("content-type: text/plain")) << headers.GetString();
    int64_t size = 0;
    CStr headEtag;
    EXPECT_EQ(request_.GetLastModifiedTime("dir/fox.txt", &size, &headEtag), written);
    EXPECT_EQ(size, int64_t(body.size()));
    EXPECT_STREQ(headEtag.GetString(), etag.GetString());
    int64_t time = 0;
    EXPECT_STREQ(request_.GetObjectEtag("dir/fox.txt", &time).GetString(), etag.GetString());
    EXPECT_EQ(time, written);
    EXPECT_TRUE(request_.CheckObjectExists("dir/fox.txt"));

    request_.DeleteFile("dir/fox.txt");
    EXPECT_FALSE(request_.CheckObjectExists("dir/fox.txt"));
    // For a missing object the queries answer by value: false, -1 or an empty ETag. The size still
    // holds 45 from the call above, so the 0 shows that it is reset. Fetching headers or content
    // throws instead.
    EXPECT_EQ(request_.GetLastModifiedTime("dir/fox.txt", &size, nullptr), -1);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(request_.GetObjectEtag("dir/fox.txt", nullptr).IsEmpty());
    EXPECT_EQ(Code([&] { request_.GetFileHeaders("dir/fox.txt"); }), xHTTPBadResult);
    EXPECT_EQ(Code([&] { Read(request_, "dir/fox.txt"); }), xHTTPBadResult);
}

TEST_F(S3ObjectsTest, ObjectOfOneRangeAndOneByteIsReadInTwoRanges) {
    // The smallest size that needs a second range, which then carries a single byte.
    const int64_t size = S3Request::RangeSize + 1;
    PatternSource source{size};
    CStr etag;
    request_.WriteFile("big", size, ReadPattern, &source, false, nullptr, &etag);
    // Worked out from the pattern alone, so it checks the upload and the download independently of
    // each other.
    const std::string expected = PatternMd5(size);
    EXPECT_STREQ(etag.GetString(), expected.c_str());
    ReadSink sink;
    // The byte count and the MD5 are enough to check the content, so this large object need not be
    // kept.
    sink.keep = false;
    request_.ReadFile("big", SinkData, SinkHeaders, &sink, 0);
    EXPECT_EQ(sink.bytes, size);
    EXPECT_EQ(sink.headerCalls, 2) << "one answer per range";
    // The digest matches only if both ranges arrived in order with nothing lost or repeated at the
    // border.
    EXPECT_STREQ(sink.md5.FinalizeHashHex().GetString(), expected.c_str());
    EXPECT_TRUE(request_.Http().GetKeepAlive()) << "keep-alive is on again after the read";
}

TEST_F(S3ObjectsTest, EmptyObject) {
    request_.UploadEmptyFile("empty", false);
    ReadSink sink;
    // An empty object has no byte that a range could name, so the ranged request fails and a
    // second one without a range follows.
    request_.ReadFile("empty", SinkData, SinkHeaders, &sink, 0);
    EXPECT_EQ(sink.dataCalls, 0);
    EXPECT_EQ(sink.headerCalls, 2) << "the refused range, then the whole object";
    // Starts at -1 so that the 0 below must come from the call. The positive time tells an empty
    // object from a missing one, which gives -1.
    int64_t size = -1;
    EXPECT_GT(request_.GetLastModifiedTime("empty", &size, nullptr), 0);
    EXPECT_EQ(size, 0);
}

TEST_F(S3ObjectsTest, CopyReplacesTheMetadata) {
    Write(request_, "src", "copied bytes", "x-amz-meta-a: 1\r\n");
    // The given headers take the place of the source's metadata and are not merged with it, so
    // x-amz-meta-a must be gone from dst.
    request_.CopyFile("src", "dst", "x-amz-meta-b: 2\r\nx-amz-meta-c: three\r\n", nullptr, nullptr, nullptr);
    const CStr headers = request_.GetFileHeaders("dst");
    EXPECT_TRUE(headers.ContainsNoCase("x-amz-meta-b: 2")) << headers.GetString();
    EXPECT_TRUE(headers.ContainsNoCase("x-amz-meta-c: three")) << headers.GetString();
    EXPECT_FALSE(headers.ContainsNoCase("x-amz-meta-a")) << headers.GetString();
    EXPECT_EQ(Read(request_, "dst"), "copied bytes");

    // From another bucket, through its own request.
    extraBucket_ = UniqueBucket("-src");
    S3Request other;
    Configure(other);
    other.CreateAndSetBucket(extraBucket_.c_str(), nullptr);
    Write(other, "from other", "other bytes");
    // The last argument supplies the source bucket, while the destination is always in the bucket
    // of the request that copies. With null, source and destination share that bucket.
    request_.CopyFile("from other", "dst2", nullptr, nullptr, nullptr, &other);
    EXPECT_EQ(Read(request_, "dst2"), "other bytes");
    EXPECT_EQ(Code([&] { request_.CopyFile("missing", "dst3", nullptr, nullptr, nullptr, nullptr); }), xHTTPBadResult);
}

TEST_F(S3ObjectsTest, AwkwardNamesRoundTrip) {
    // The names hold characters that mean something in a URL: a bare + may be read as a blank, &
    // and = as a parameter, ? and # as the end of the path. The two long ones have 1024 and 1022
    // bytes, at or near S3's limit of 1024, and grow further when escaped.
    const std::string names[] = {
        "with blanks in it.txt",
        "a+b",
        "100%",
        "x&y=z",
        "what?",
        "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac",
        "dir/#hash;",
        std::string(1024, 'n'),
        std::string(1000, 'm') + "/+% &?\xc3\xa4" + std::string(14, 'm'),
    };
    for (const std::string& name : names) {
        // The name is part of the content, so two names that ended up as one key would show in the
        // read.
        Write(request_, name, "body of " + name);
        EXPECT_EQ(Read(request_, name), "body of " + name) << name;
    }
    auto list = request_.GetObjectList("", nullptr, 0, nullptr);
    std::set<std::string> listed;
    for (KFoundFile* f = list->GetFirst(); f != nullptr; f = f->next[0]) listed.insert(f->fileName);
    // Comparing whole sets finds names that are missing, extra or changed by escaping, without
    // depending on the order.
    EXPECT_EQ(listed, std::set<std::string>(std::begin(names), std::end(names)));
    // A prefix with the same characters.
    auto some = request_.GetObjectList(std::string(1000, 'm').append("/+% &?").c_str(), nullptr, 0, nullptr);
    EXPECT_EQ(some->Count(), 1);
}

TEST_F(S3ObjectsTest, SkewedClockIsCorrectedByTheStore) {
    request_.SetClock(KDFakeClock::WithRealDates());  // the back-off is not what this test is about
    Write(request_, "x", "skew");
    // An hour one way and two hours the other, both beyond the fifteen minutes that S3 allows
    // between the clocks.
    for (int32_t skew : {-3600, 7200}) {
        // The skew is set again before each operation because the one before has corrected it.
        // Without that only the first would meet a refusal. A HEAD answer has no body, so there
        // the time must come from a header.
        request_.SetClockSkew(skew);
        EXPECT_TRUE(request_.CheckObjectExists("x")) << "HEAD: the Date header";
        EXPECT_NEAR(request_.GetClockSkew(), 0, 5);
        request_.SetClockSkew(skew);
        EXPECT_EQ(Read(request_, "x"), "skew") << "GET: the error document";
        EXPECT_NEAR(request_.GetClockSkew(), 0, 5);
        request_.SetClockSkew(skew);
        Write(request_, "y", "after skew");
        EXPECT_NEAR(request_.GetClockSkew(), 0, 5);
    }
}

TEST_F(S3ObjectsTest, WrongSecretIsRefused) {
    S3Request wrong;
    // The access key is valid and only the secret is wrong, so the refusal concerns the signature
    // and not an unknown user.
    wrong.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), "not the secret");
    wrong.SetBucket(bucket_.c_str(), true);
    // Code() would give only the error code. The HTTP status and the store's own code are checked
    // as well, so the exception is caught here.
    try {
        Write(wrong, "x", "y");
        FAIL() << "accepted";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xHTTPBadResult);
        EXPECT_EQ(e.httpStatus, 403);
        EXPECT_STREQ(e.serverCode.GetString(), "SignatureDoesNotMatch");
    }
}

// Files written by s3cmd into a temporary folder.
class S3cmdTest : public SwiftTest {
protected:
    void SetUp() override {
        SwiftTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kd-s3cmd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the files go first. A file that a test never
        // created is no problem, as the results are ignored.
        std::remove((dir_ + "/in").c_str());
        std::remove((dir_ + "/out").c_str());
        rmdir(dir_.c_str());
        SwiftTest::TearDown();
    }
    std::string dir_;
};

TEST_F(S3cmdTest, BothWays) {
    const std::string ours = KDTestCrypto::PatternBytes(3, 300000);
    Write(request_, "by us/file 1", ours);
    std::string output;
    ASSERT_EQ(KDTestSwift::Get().S3cmd({"get", "--force", "s3://" + bucket_ + "/by us/file 1", dir_ + "/out"}, &output),
              0)
        << output;
    std::ifstream in(dir_ + "/out", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), ours);

    const std::string theirs = KDTestCrypto::PatternBytes(7, 250001);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before s3cmd reads it.
    std::ofstream(dir_ + "/in", std::ios::binary) << theirs;
    ASSERT_EQ(KDTestSwift::Get().S3cmd({"put", dir_ + "/in", "s3://" + bucket_ + "/by s3cmd/f+&"}, &output), 0)
        << output;
    EXPECT_EQ(Read(request_, "by s3cmd/f+&"), theirs);
    // The prefix leaves out the object under by us/, so exactly one entry remains, and its name
    // must come back unescaped.
    auto list = request_.GetObjectList("by s3cmd/", nullptr, 0, nullptr);
    ASSERT_EQ(list->Count(), 1);
    EXPECT_STREQ(list->GetFirst()->fileName, "by s3cmd/f+&");
}

}  // namespace
