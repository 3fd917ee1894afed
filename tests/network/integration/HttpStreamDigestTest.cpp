// The client's digest of streamed bodies can be switched off by callers that
// digest the bytes themselves; bodies kept in the result are always digested.
#include <gtest/gtest.h>

#include "foundation/KEncoding.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"

namespace {

void Discard(const char*, int, const HTTPDataReceivedContext&) {}

std::string Hex(const unsigned char* digest) {
    return GetHexString(digest, KelvorHTTPResult::DigestLength).GetString();
}

using HttpStreamDigestTest = HttpPeerTest;

TEST_F(HttpStreamDigestTest, StreamedBytesDigestedOnlyWhenAsked) {
    const std::string body = KDTestCrypto::PatternBytes(0, 5000);
    for (bool digest : {true, false}) {
        http_.digestStreamedBody = digest;
        http_.Stream(result_, true, Host().c_str(), "/bytes/5000", nullptr, 0, Discard, nullptr, nullptr, nullptr,
                     nullptr, 20);
        EXPECT_EQ(result_.bytesReceived, 5000);
        EXPECT_EQ(Hex(result_.md5Received), digest ? KDTestCrypto::Md5Hex(body) : KDTestCrypto::Md5Hex(""));
        Get("/bytes/5000");  // kept in the body: digested either way
        EXPECT_EQ(Hex(result_.md5Received), KDTestCrypto::Md5Hex(body));
    }
}

}  // namespace
