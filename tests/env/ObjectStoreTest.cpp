// The local object store answers both of its APIs over TLS with the test CA,
// and an independent client (s3cmd) sees what was written by hand-signed
// requests (KDTestSwift::S3) and the other way round.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestSwift.h"

namespace {

// The process id and the clock in seconds keep runs apart, but two calls with the same word in the
// same second give the same name, so each test passes a word of its own.
std::string UniqueName(const char* what) {
    return std::string("kd-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
}

class ObjectStoreTest : public ::testing::Test {
protected:
    const KDTestSwift& swift = KDTestSwift::Get();
};

TEST_F(ObjectStoreTest, S3PutAndGetWithSignatureVersion2AgreeWithS3cmd) {
    std::string bucket = UniqueName("s3");
    // The last byte, 0xFF, never occurs in valid UTF-8, so a store or client that treated the body
    // as text would fail the comparisons below.
    std::string body = "object body \x01\x02\xff";
    ASSERT_EQ(swift.S3("PUT", "/" + bucket).status, 200);

    auto put = swift.S3("PUT", "/" + bucket + "/dir/a.bin", body);
    ASSERT_EQ(put.status, 200) << put.body;
    // The double quotes belong to the ETag value itself, so the expected digest is wrapped in
    // them.
    EXPECT_EQ(put.Header("ETag"), "\"" + KDTestCrypto::Md5Hex(body) + "\"");
    auto get = swift.S3("GET", "/" + bucket + "/dir/a.bin");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, body);

    // US standard region: the location answer is empty, so buckets use path style.
    auto location = swift.S3("GET", "/" + bucket + "?location");
    ASSERT_EQ(location.status, 200);
    EXPECT_NE(location.body.find("LocationConstraint"), std::string::npos);
    EXPECT_EQ(location.body.find("<LocationConstraint>EU"), std::string::npos) << location.body;

    // s3cmd reads what we wrote and we read what s3cmd wrote.
    std::string dir = ::testing::TempDir();
    std::string fetched = dir + "/kd-s3cmd-get-" + std::to_string(getpid());
    std::string out;
    ASSERT_EQ(swift.S3cmd({"get", "--force", "s3://" + bucket + "/dir/a.bin", fetched}, &out), 0) << out;
    std::ifstream in(fetched, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    std::remove(fetched.c_str());

    std::string upload = dir + "/kd-s3cmd-put-" + std::to_string(getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before s3cmd opens it.
    std::ofstream(upload, std::ios::binary) << "written by s3cmd";
    ASSERT_EQ(swift.S3cmd({"put", upload, "s3://" + bucket + "/from-s3cmd"}, &out), 0) << out;
    std::remove(upload.c_str());
    EXPECT_EQ(swift.S3("GET", "/" + bucket + "/from-s3cmd").body, "written by s3cmd");

    // Both objects go first because S3 refuses to delete a bucket that still holds any.
    EXPECT_EQ(swift.S3("DELETE", "/" + bucket + "/dir/a.bin").status, 204);
    EXPECT_EQ(swift.S3("DELETE", "/" + bucket + "/from-s3cmd").status, 204);
    EXPECT_EQ(swift.S3("DELETE", "/" + bucket).status, 204);
}

TEST_F(ObjectStoreTest, HostStyleBucketNameIsServedUnderTheS3Subdomain) {
    std::string bucket = UniqueName("vhost");
    ASSERT_EQ(swift.S3("PUT", "/" + bucket).status, 200);
    std::string host = bucket + ".s3.localhost";
    // The bucket travels in the host name and the request path is only /k. The second argument
    // still names the bucket, because Signature Version 2 signs the resource with its bucket in
    // either style.
    auto put = swift.S3("PUT", "/" + bucket + "/k", "via host name", host, "/k");
    ASSERT_EQ(put.status, 200) << put.body;
    // Reading back in path style shows that both styles reach the same bucket, not merely that the
    // host-style request was accepted.
    EXPECT_EQ(swift.S3("GET", "/" + bucket + "/k").body, "via host name");
    EXPECT_EQ(swift.S3("DELETE", "/" + bucket + "/k", {}, host, "/k").status, 204);
    EXPECT_EQ(swift.S3("DELETE", "/" + bucket).status, 204);
}

TEST_F(ObjectStoreTest, SwiftApiWithTempauthTokenSharesTheAccountWithS3) {
    std::string token = swift.AuthToken();
    std::string container = UniqueName("swift");
    std::string base = "/v1/AUTH_test/" + container;
    auto client = swift.Client();
    EXPECT_EQ(swift.StorageUrl(), "https://localhost:" + std::to_string(swift.Port()) + "/v1/AUTH_test");

    // Integer division accepts any success code: 201 / 100 and 202 / 100 are both 2. Swift answers
    // 201 for a new container and 202 for an existing one.
    ASSERT_EQ(client.Put(base, "", {{"X-Auth-Token", token}}).status / 100, 2);
    auto put = client.Put(base + "/o", "swift body", {{"X-Auth-Token", token}, {"X-Object-Meta-Kind", "smoke"}});
    ASSERT_EQ(put.status, 201) << put.body;
    auto get = client.Get(base + "/o", {{"X-Auth-Token", token}});
    EXPECT_EQ(get.body, "swift body");
    EXPECT_EQ(get.Header("X-Object-Meta-Kind"), "smoke");
    // The object exists and was just read, so the 401 can only come from the token.
    EXPECT_EQ(client.Get(base + "/o", {{"X-Auth-Token", "AUTH_tk-not-a-token"}}).status, 401);

    // The same object through the S3 API: a container is a bucket.
    EXPECT_EQ(swift.S3("GET", "/" + container + "/o").body, "swift body");

    // The object is removed before its container, since Swift answers 409 to the deletion of a
    // container that is not empty.
    EXPECT_EQ(client.Delete(base + "/o", {{"X-Auth-Token", token}}).status, 204);
    EXPECT_EQ(client.Delete(base, {{"X-Auth-Token", token}}).status, 204);
}

}  // namespace
