// Orvane addressing: storage URL, request paths and header texts.
#include <gtest/gtest.h>

#include "network/KDEndpoints.h"
#include "network/OVRequest.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

TEST(OVRequestAddressTest, StorageUrlGivesHostAndPath) {
    struct Case {
        const char* url;
        bool interlane;
        const char* host;
        const char* path;
    } cases[] = {
        {"h.example/api/acct", false, "h.example", "/api/acct"},
        {"h.example:8443/v1/AUTH_t/", false, "h.example:8443", "/v1/AUTH_t"},
        {"h.example", false, "h.example", ""},
        {"https://h.example/v1/a", false, "h.example", "/v1/a"},
        {"HTTP://h.example/v1/a", false, "h.example", "/v1/a"},
        {"h.example/v1/a", true, "", "/v1/a"},
    };
    for (const Case& c : cases) {
        OVRequest r;
        r.SetLoginInfo(c.url, "tok", c.interlane);
        // The internal host is the configured prefix plus the public name. It is put together here
        // because the prefix comes from the endpoint table, which is why that row's host is empty.
        const CStr host =
            c.interlane ? KDEndpoints::Get(KDEndpoint::OrvaneInternalPrefix) + CStr("h.example") : CStr(c.host);
        EXPECT_STREQ(r.GetStorageHost(), host) << c.url;
        EXPECT_STREQ(r.GetStoragePath(), c.path) << c.url;
        EXPECT_TRUE(r.GetUseSSL());
    }
}

// Refused are a foreign scheme, an empty or null URL, a URL without a host, and a token with a
// line break, which would otherwise begin a header line of its own.
TEST(OVRequestAddressTest, UnusableLoginInfoIsRefused) {
    struct Case {
        const char* url;
        const char* token;
    } cases[] = {{"ftp://h/x", "t"}, {"", "t"}, {"https:///v1", "t"}, {"h/v1", "t\r\nX-Evil: 1"}, {nullptr, "t"}};
    for (const Case& c : cases) {
        OVRequest r;
        EXPECT_EQ(ThrownBy([&] { r.SetLoginInfo(c.url, c.token, false); }).code, xInvalidSettingsData)
            << (c.url ? c.url : "null");
    }
}

TEST(OVRequestAddressTest, ObjectPathsEncodeNamesKeepingSlashes) {
    OVRequest r;
    r.SetLoginInfo("h/api/acct", "tok", false);
    r.SetBucket("c", false);
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"a b.txt", "/api/acct/c/a%20b.txt"},
        {"dir/(x)'y*~!", "/api/acct/c/dir/(x)'y*~!"},
        {"\xC3\xA4+&?#", "/api/acct/c/%c3%a4%2b%26%3f%23"},
    };
    for (const auto& c : cases) EXPECT_STREQ(r.GetRequestPath(c.name, false), c.path) << c.name;
    // The second argument asks for the full https URL instead of the path alone.
    EXPECT_STREQ(r.GetRequestPath("a b", true), "https://h/api/acct/c/a%20b");
    // A slash in the container name is encoded as %2f, unlike one in an object name.
    r.SetBucket("odd name/x", false);
    EXPECT_STREQ(r.GetRequestPath("o", false), "/api/acct/odd%20name%2fx/o") << "a container stays one segment";
}

TEST(OVRequestAddressTest, HeadersCarryDateTokenAndOneContentType) {
    OVRequest r;
    r.SetLoginInfo("h/v1", "AUTH_tk123", false);
    r.SetClock(KDFakeClock::AdvancingFrom(time_t(1700000000)));
    // The skew is added to the clock: 22:13:20 plus 60 s gives the 22:14:20 in the Date lines
    // below.
    r.SetClockSkew(60);
    EXPECT_STREQ(r.GetHeaders(nullptr),
                 "Date: Tue, 14 Nov 2023 22:14:20 GMT\r\nX-Storage-Token: AUTH_tk123\r\n"
                 "Content-Type: application/octet-stream\r\n");
    // The default content type goes after the caller's headers, and is left out when those already
    // name one, as in the next check.
    EXPECT_STREQ(r.GetHeaders("X-Object-Meta-A: 1\r\n"),
                 "Date: Tue, 14 Nov 2023 22:14:20 GMT\r\nX-Storage-Token: AUTH_tk123\r\nX-Object-Meta-A: 1\r\n"
                 "Content-Type: application/octet-stream\r\n");
    EXPECT_STREQ(r.GetHeaders("Content-Type: text/plain\r\n"),
                 "Date: Tue, 14 Nov 2023 22:14:20 GMT\r\nX-Storage-Token: AUTH_tk123\r\nContent-Type: text/plain\r\n");
    // A new token shows in the very next headers, without another login.
    r.UpdateStorageToken(CStr("AUTH_new"));
    EXPECT_NE(std::string(r.GetHeaders(nullptr)).find("X-Storage-Token: AUTH_new\r\n"), std::string::npos);
}

// The setter accepts false but has no effect, so requests stay on https.
TEST(OVRequestAddressTest, SslCannotBeSwitchedOff) {
    OVRequest r;
    r.SetUseSSL(false);
    EXPECT_TRUE(r.GetUseSSL());
    EXPECT_TRUE(r.IsBucketUS("anything"));
}

}  // namespace
