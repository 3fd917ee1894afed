// Bucket addressing, keys and the signed header text of S3 requests.
#include <gtest/gtest.h>

#include <string>

#include "foundation/KDException.h"
#include "network/GS3Request.h"
#include "network/S3Request.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

constexpr const char* kBase = "s3.localhost:9";
constexpr time_t kDate = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kDateText = "Sun, 06 Nov 1994 08:49:37 GMT";

class S3AddressingTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, kBase);
        request_.SetClock(KDFakeClock::AdvancingFrom(kDate));
    }
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    S3Request request_;
};

TEST_F(S3AddressingTest, BucketTextBecomesHostAndResourcePrefix) {
    struct Case {
        const char* text;
        bool pathStyle;
        std::string host, resourcePrefix, bucket, keyPrefix, objectPath;
    } cases[] = {
        {"b", true, kBase, "/b/", "b", "", "/b/x%20y.txt"},
        {"b/p", true, kBase, "/b/p/", "b", "p/", "/b/p/x%20y.txt"},
        {"b", false, std::string("b.") + kBase, "/", "b", "", "/x%20y.txt"},
        {"b/p", false, std::string("b.") + kBase, "/p/", "b", "p/", "/p/x%20y.txt"},
        {"b/p/q", true, kBase, "/b/p/q/", "b", "p/q/", "/b/p/q/x%20y.txt"},
        {"b/", true, kBase, "/b/", "b", "", "/b/x%20y.txt"},
        {"b/my disk", true, kBase, "/b/my%20disk/", "b", "my disk/", "/b/my%20disk/x%20y.txt"},
    };
    for (const Case& c : cases) {
        request_.SetBucket(c.text, c.pathStyle);
        EXPECT_EQ(request_.GetHost().GetString(), c.host) << c.text;
        EXPECT_EQ(request_.GetResourcePrefix().GetString(), c.resourcePrefix) << c.text;
        EXPECT_EQ(request_.GetBucketName().GetString(), c.bucket) << c.text;
        EXPECT_EQ(request_.GetKeyPrefix().GetString(), c.keyPrefix) << c.text;
        EXPECT_EQ(request_.IsPathStyle(), c.pathStyle);
        EXPECT_EQ(request_.ObjectPath("x y.txt").GetString(), c.objectPath) << c.text;
    }
}

TEST_F(S3AddressingTest, ObjectNamesAreEncodedByteByByte) {
    request_.SetBucket("b", true);
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"a+b&c?d%e", "/b/a%2Bb%26c%3Fd%25e"},
        {"dir/sub/f~_-.x", "/b/dir/sub/f~_-.x"},
        {"\xc3\xa4\xe2\x82\xac", "/b/%C3%A4%E2%82%AC"},
        {"#=;:,", "/b/%23%3D%3B%3A%2C"},
    };
    for (const Case& c : cases) EXPECT_STREQ(request_.ObjectPath(c.name).GetString(), c.path) << c.name;
}

TEST_F(S3AddressingTest, BucketTextLengthLimit) {
    const std::string ok(255, 'a');
    request_.SetBucket(ok.c_str(), true);
    EXPECT_EQ(request_.GetBucketName().GetLength(), 255u);
    request_.SetBucket("keep/this", false);
    const std::string tooLong = "b/" + std::string(254, 'p');
    try {
        request_.SetBucket(tooLong.c_str(), true);
        FAIL() << "256 characters accepted";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xInvalidSettingsData);
        EXPECT_STREQ(e.message.GetString(), "The online disk name is too long");
    }
    EXPECT_STREQ(request_.GetBucketName().GetString(), "keep");
    EXPECT_STREQ(request_.GetKeyPrefix().GetString(), "this/");
    EXPECT_FALSE(request_.IsPathStyle());
}

TEST_F(S3AddressingTest, KeysAreCutTo100Characters) {
    const std::string id(120, 'K');
    request_.SetAccessKeys(id.c_str(), nullptr);
    EXPECT_EQ(std::string(request_.GetAccessKeyId()), std::string(100, 'K'));
    request_.SetAccessKeys(nullptr, "secret");
    EXPECT_STREQ(request_.GetAccessKeyId(), "");
}

TEST_F(S3AddressingTest, StringToSignVersion2) {
    request_.SetBucket("b/p", true);
    struct Case {
        const char* what;
        const char* verb;
        const char* path;
        const char* query;
        bool pathStyle;
        const char* headers;
        std::string expected;
    } cases[] = {
        {"content type and metadata", "PUT", "/b/docs/a.txt", nullptr, true,
         "Content-Type: text/plain\r\nx-amz-meta-Mode:  644\r\n",
         std::string("PUT\n\ntext/plain\n") + kDateText + "\nx-amz-meta-mode:644\n/b/docs/a.txt"},
        {"no x-amz- line: the date is followed by the resource", "GET", "/b/x", nullptr, true, nullptr,
         std::string("GET\n\n\n") + kDateText + "\n/b/x"},
        {"lower-case content-type is not signed; X-Amz- lower-cased", "PUT", "/b/x", nullptr, true,
         "content-type: image/png\r\nX-Amz-Meta-A: 1\r\n",
         std::string("PUT\n\n\n") + kDateText + "\nx-amz-meta-a:1\n/b/x"},
        {"last Content-Type wins; lines keep their order", "PUT", "/b/x", nullptr, true,
         "Content-Type: a/b\r\nx-amz-z: 1\r\nContent-Type: c/d\r\nx-amz-a: 2\r\n",
         std::string("PUT\n\nc/d\n") + kDateText + "\nx-amz-z:1\nx-amz-a:2\n/b/x"},
        {"a line without CR LF ends the scan", "PUT", "/b/x", nullptr, true, "x-amz-a: 1\r\nx-amz-b: 2",
         std::string("PUT\n\n\n") + kDateText + "\nx-amz-a:1\n/b/x"},
        {"location sub-resource", "GET", "/b", "location", true, nullptr,
         std::string("GET\n\n\n") + kDateText + "\n/b?location"},
        {"host style names the bucket in the resource", "GET", "/p/f", nullptr, false, nullptr,
         std::string("GET\n\n\n") + kDateText + "\n/b/p/f"},
        {"a Range line is not signed", "GET", "/b/x", nullptr, true, "Range:bytes=0-9\r\n",
         std::string("GET\n\n\n") + kDateText + "\n/b/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request_.StringToSignV2(c.verb, c.path, c.query, c.pathStyle, c.headers, kDateText).GetString(),
                  c.expected)
            << c.what;
}

TEST_F(S3AddressingTest, HostAndPathStyleSignTheSameResource) {
    request_.SetBucket("b/p", false);
    const CStr hostStyle = request_.StringToSignV2("GET", request_.ObjectPath("f"), nullptr, false, nullptr, kDateText);
    request_.SetBucket("b/p", true);
    const CStr pathStyle = request_.StringToSignV2("GET", request_.ObjectPath("f"), nullptr, true, nullptr, kDateText);
    EXPECT_STREQ(hostStyle.GetString(), pathStyle.GetString());
    EXPECT_TRUE(pathStyle.EndsWith("\n/b/p/f"));
}

TEST_F(S3AddressingTest, LocalSignatureVersion2) {
    // The published example of the version-2 scheme.
    request_.SetAccessKeys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    char signature[S3RequestSigner::SignatureSize];
    request_.SignRequest(0, "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg", "ignored",
                         signature);
    EXPECT_STREQ(signature, "bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
}

TEST_F(S3AddressingTest, HeadersCarryDateSignatureAndTheCallersLines) {
    request_.SetAccessKeys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    request_.SetBucket("johnsmith", true);
    request_.SetClockSkew(-10);
    const CStr headers =
        request_.GetHeaders(kBase, "GET", "/johnsmith/photos/puppy.jpg", nullptr, true, "x-amz-meta-a: 1\r\n", nullptr);
    char expected[S3RequestSigner::SignatureSize];
    request_.SignRequest(0, "GET\n\n\nSun, 06 Nov 1994 08:49:27 GMT\nx-amz-meta-a:1\n/johnsmith/photos/puppy.jpg",
                         nullptr, expected);
    EXPECT_EQ(std::string(headers.GetString()), std::string("Date: Sun, 06 Nov 1994 08:49:27 GMT\r\n") +
                                                    "Authorization: AWS AKIAIOSFODNN7EXAMPLE:" + expected +
                                                    "\r\nx-amz-meta-a: 1\r\n");
}

// A signer that records what it was asked to sign.
struct RecordingSigner : S3RequestSigner {
    void SignRequest(int bucketId, const char* stringToSign, const char* extra, char* signature) override {
        seenBucket = bucketId;
        seen = stringToSign;
        seenExtra = extra ? extra : "(null)";
        std::snprintf(signature, SignatureSize, "remote-signature");
    }
    void SignRequestV4(int, const char*, const char*, const char*, const char*, const char*, const char*, int64_t,
                       const char*, char*, char*) override {}
    int seenBucket = -1;
    std::string seen, seenExtra;
};

TEST_F(S3AddressingTest, AnotherSignerSigns) {
    RecordingSigner signer;
    request_.SetRequestSigner(&signer);
    request_.SetBucketID(42);
    request_.SetAccessKeys("id", "");
    const CStr headers = request_.GetHeaders(kBase, "DELETE", "/b/x", nullptr, true, nullptr, "/b?prefix=");
    EXPECT_EQ(signer.seenBucket, 42);
    EXPECT_EQ(signer.seen, std::string("DELETE\n\n\n") + kDateText + "\n/b/x");
    EXPECT_EQ(signer.seenExtra, "/b?prefix=");
    EXPECT_TRUE(headers.Contains("Authorization: AWS id:remote-signature\r\n"));
    request_.SetRequestSigner(nullptr);  // back to the local signer
    request_.GetHeaders(kBase, "GET", "/b/x", nullptr, true, nullptr, nullptr);
    EXPECT_EQ(signer.seenBucket, 42);
    EXPECT_EQ(signer.seen, std::string("DELETE\n\n\n") + kDateText + "\n/b/x");
}

TEST_F(S3AddressingTest, LocalSignatureVersion4) {
    // Computed with an independent implementation of the published scheme
    // (unsigned payload).
    request_.SetAccessKeys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    char scope[S3RequestSigner::ScopeSize];
    char signature[S3RequestSigner::SignatureV4Size];
    request_.SignRequestV4(0, "GET", "/test.txt", nullptr, "us-east-1",
                           "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                           "x-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20130524T000000Z\n",
                           "host;range;x-amz-content-sha256;x-amz-date", 1369353600, nullptr, scope, signature);
    EXPECT_STREQ(scope, "20130524/us-east-1/s3/aws4_request");
    EXPECT_STREQ(signature, "edacce68e5445863e1f916719fac26d3be9c1581fccd7878ade0879597fc0dc1");
}

// Version 4 selected, to see the header text it builds.
struct V4Request : S3Request {
    int _sign_format() override { return 1; }
};

TEST_F(S3AddressingTest, Version4HeaderText) {
    V4Request request;
    request.SetClock(KDFakeClock::AdvancingFrom(time_t{1369353600}));
    request.SetAccessKeys("AKID", "secret");
    request.SetBucket("b", false);
    const CStr headers =
        request.GetHeaders("b.s3.localhost:9", "PUT", "/x", nullptr, false,
                           "Content-Type: text/plain\r\nx-amz-meta-a: 1\r\nRange:bytes=0-1\r\n", nullptr);
    // The signature was computed independently from the published scheme
    // over the canonical headers content-type, date, host,
    // x-amz-content-sha256 and x-amz-meta-a, in that order.
    EXPECT_EQ(std::string(headers.GetString()),
              "Date: 20130524T000000Z\r\nHost: b.s3.localhost:9\r\n"
              "x-amz-content-sha256: UNSIGNED-PAYLOAD\r\ncontent-type: text/plain\r\nx-amz-meta-a: 1\r\n"
              "Authorization: AWS4-HMAC-SHA256 Credential=AKID/20130524/eu-west-1/s3/aws4_request, "
              "SignedHeaders=content-type;date;host;x-amz-content-sha256;x-amz-meta-a, "
              "Signature=1de2602cd6ba5d45dfec300b9d0ed0b223338fcd14ac08179e5feea8cf01ee8f\r\n"
              "Range: bytes=0-1\r\n")
        << "the unsigned Range line still goes out, after the signed ones";
}

TEST(GS3RequestTest, NamesComeFromTheGoogleEntries) {
    LoopbackEndpoints::Set(KDEndpoint::GSBaseHost, "gs.localhost:9");
    GS3Request gs;
    gs.SetBucket("b", false);
    EXPECT_STREQ(gs.GetHost().GetString(), "b.gs.localhost:9");
    EXPECT_STREQ(gs.AWSElemPath("ListBucketResult", "IsTruncated").GetString(),
                 "http://doc.s3.amazonaws.com/2006-03-01ListBucketResult\\"
                 "http://doc.s3.amazonaws.com/2006-03-01IsTruncated");
    S3Request s3;
    EXPECT_STREQ(s3.AWSElemPath("Key").GetString(), "http://s3.amazonaws.com/doc/2006-03-01/Key");
    EXPECT_EQ(gs._sign_format(), 0);
    LoopbackEndpoints::ResetAll();
}

}  // namespace
