// Reading URLs, header blocks and status lines.
#include <gtest/gtest.h>

#include "foundation/KDException.h"
#include "network/HTTPOptions.h"
#include "network/KelvorHTTP.h"

namespace {

// Table-driven tests feed short texts to the HTTP parsing helpers and check both the verdict and
// the extracted values. They cover splitting a URL, finding a header, reading an ETag digest and
// reading a status line with its lengths. Most helpers report bad input by returning false, while
// ParseStatusLine throws a KDException. For URLs, the port stays part of the host, the query stays
// part of the path, and a missing path becomes a single slash.
TEST(HTTPTextTest, SplitURLAcceptsOnlyHttpAndHttps) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
        bool https;
    } cases[] = {
        {"https://h.example/a/b?x=1", true, "h.example", "/a/b?x=1", true},
        {"http://h.example:8080/", true, "h.example:8080", "/", false},
        {"https://h.example", true, "h.example", "/", true},
        {"HTTPS://h.example/p", true, "h.example", "/p", true},
        {"ftp://h.example/p", false, "", "", false},
        {"h.example/p", false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CStr host, path;
        bool https = false;
        ASSERT_EQ(KelvorHTTP::SplitURL(c.url, host, path, https), c.ok);
        // The outputs are compared only for accepted URLs; a refused one promises nothing about
        // them here.
        if (!c.ok) continue;
        EXPECT_STREQ(host.GetString(), c.host);
        EXPECT_STREQ(path.GetString(), c.path);
        EXPECT_EQ(https, c.https);
    }
}

TEST(HTTPTextTest, HeadersAreFoundWithoutRegardToCase) {
    const char* block = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-Thing: a b\r\n";
    CStr value;
    // The value starts right after the text searched for and is not trimmed. Searching with the
    // trailing space gives "text/plain", while "x-thing:" below leaves the space in front of "a
    // b".
    ASSERT_TRUE(KelvorHTTP::ExtractHeader("Content-Type: ", block, value));
    EXPECT_STREQ(value.GetString(), "text/plain");
    ASSERT_TRUE(KelvorHTTP::ExtractHeader("x-thing:", block, value));
    EXPECT_STREQ(value.GetString(), " a b");
    EXPECT_FALSE(KelvorHTTP::ExtractHeader("Missing:", block, value));
    // A null block counts as one without the header.
    EXPECT_FALSE(KelvorHTTP::ExtractHeader("X:", nullptr, value));
}

// The result is the bare 32-digit digest: quotes, extra spaces before it and a part suffix such as
// "-2" are dropped. A value too short to be a digest is refused like a missing header.
TEST(HTTPTextTest, EtagIsTheDigestWithoutQuotes) {
    const char* md5 = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string block;
        bool ok;
    } cases[] = {
        {std::string("HTTP/1.1 200 OK\r\nETag: \"") + md5 + "\"\r\n", true},
        {std::string("HTTP/1.1 200 OK\r\netag: ") + md5 + "\r\n", true},
        {std::string("HTTP/1.1 200 OK\r\nEtag:  \"") + md5 + "-2\"\r\n", true},
        {"HTTP/1.1 200 OK\r\nETag: \"short\"\r\n", false},
        {"HTTP/1.1 200 OK\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        CStr etag;
        ASSERT_EQ(KelvorHTTP::ExtractEtagHeader(c.block.c_str(), etag), c.ok);
        if (c.ok) {
            EXPECT_STREQ(etag.GetString(), md5);
        }
    }
}

// A length that is not known is -1, but a 204 has no body and gives 0. The total comes from
// Content-Range when it names one, as in 5000 for a 100-byte part, and falls back to the content
// length when the total is "*". A length inside another header's value is ignored, and
// 12345678901234567890 does not fit int64_t, so it counts as unknown.
TEST(HTTPTextTest, StatusLineGivesStatusAndBothLengths) {
    const struct {
        const char* block;
        int status;
        int64_t contentLength;
        int64_t totalLength;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n", 200, 42, 42},
        {"HTTP/1.1 206 Partial\r\ncontent-length: 100\r\nContent-Range: bytes 0-99/5000\r\n", 206, 100, 5000},
        {"HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/*\r\n", 206, 100, 100},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", 200, -1, -1},
        {"HTTP/1.1 204 No Content\r\n", 204, 0, 0},
        {"HTTP/1.0 404\r\nContent-Length: 0\r\n", 404, 0, 0},
        {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 9\r\n", 200, -1, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12345678901234567890\r\n", 200, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        int status = 0;
        int64_t contentLength = 0, totalLength = 0;
        ParseStatusLine(CStr(c.block), status, contentLength, totalLength);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(contentLength, c.contentLength);
        EXPECT_EQ(totalLength, c.totalLength);
    }
}

// A status line needs a version and a numeric status, so a header line alone, a version alone,
// "xyz" as status and an empty block all throw. Callers can rely on one code and one message for
// all of them.
TEST(HTTPTextTest, ABlockWithoutStatusLineIsAParseFailure) {
    for (const char* block : {"Content-Length: 0\r\n", "HTTP/1.1\r\n", "garbage", "HTTP/1.1 xyz\r\n", ""}) {
        SCOPED_TRACE(block);
        int status = 0;
        int64_t contentLength = 0, totalLength = 0;
        try {
            ParseStatusLine(CStr(block), status, contentLength, totalLength);
            // Reached only if nothing was thrown; without it a block that parses would pass
            // unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xParseHeaderFailed);
            EXPECT_STREQ(e.message.GetString(), "Failed to find result string");
        }
    }
}

}  // namespace
