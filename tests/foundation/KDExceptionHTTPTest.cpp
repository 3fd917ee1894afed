/*
 * Checks what an exception built from a failed HTTP answer makes of its status and body: the
 * server's code, message and time, and the final text. The helper fixes everything but status,
 * body and headers, so a table row holds just the input and the fields expected from it. A second
 * test checks that a copy keeps both the parsed and the raw parts.
 */
#include <gtest/gtest.h>

#include "foundation/KDException.h"

namespace {

// The origin file.cpp:12 and the text "GET /b/k failed" are compared literally below, so a change
// here has to be made in the expectations too.
KDException Failed(int status, const char* body, const char* headers = "Server: t\r\n") {
    return KDException(xHTTPBadResult, "file.cpp", 12, "", "xHTTPBadResult", "GET /b/k failed", status, headers, body);
}

// The message gains the status in parentheses, and a code when one was found: 403 with
// AccessDenied ends in "(403) Error Code: AccessDenied", 403 with an empty body just in "(403)".
// For an HTML page the status serves as the code and the title as the server message.
TEST(HTTPException, ReadsTheServerErrorDocument) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* serverCode;
        const char* serverMessage;
        const char* serverTime;
        const char* message;
    } cases[] = {
        {"S3 error", 403,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
         "<Message>Access Denied</Message><RequestId>R</RequestId>"
         "<ServerTime>2009-10-12T17:50:30Z</ServerTime></Error>",
         "AccessDenied", "Access Denied", "2009-10-12T17:50:30Z", "GET /b/k failed (403) Error Code: AccessDenied"},
        {"element names ignore case", 400, "<error><code>Bad</code></error>", "Bad", "", "",
         "GET /b/k failed (400) Error Code: Bad"},
        {"message without code", 500, "<Error><Message>boom</Message></Error>", "", "boom", "",
         "GET /b/k failed (500)"},
        {"HTML title", 403, "<html><title>Forbidden</title><body>no</body></html>", "403", "Forbidden", "",
         "GET /b/k failed (403) Error Code: 403"},
        {"HTML title in a document that breaks later", 502, "<html><title>Bad Gateway</title><body><br></body></html>",
         "502", "Bad Gateway", "", "GET /b/k failed (502) Error Code: 502"},
        {"empty Error elements", 409, "<Error><Code></Code><Message/></Error>", "", "", "", "GET /b/k failed (409)"},
        {"empty body", 403, "", "", "", "", "GET /b/k failed (403)"},
        {"null body", 404, nullptr, "", "", "", "GET /b/k failed (404)"},
        {"not XML", 503, "Service Unavailable", "", "", "", "GET /b/k failed (503)"},
        {"truncated XML", 500, "<Error><Code>Internal", "", "", "", "GET /b/k failed (500)"},
    };
    for (const auto& c : cases) {
        KDException e = Failed(c.status, c.body);
        EXPECT_STREQ(e.serverCode, c.serverCode) << c.name;
        EXPECT_STREQ(e.serverMessage, c.serverMessage) << c.name;
        EXPECT_STREQ(e.serverTime, c.serverTime) << c.name;
        EXPECT_STREQ(e.message, c.message) << c.name;
        EXPECT_EQ(e.httpStatus, c.status) << c.name;
        // A null body has to read back as an empty string, so the expectation maps it the same
        // way.
        EXPECT_STREQ(e.httpBody, c.body ? c.body : "") << c.name;
        EXPECT_STREQ(e.httpHeaders, "Server: t\r\n") << c.name;
        EXPECT_EQ(e.code, xHTTPBadResult);
        EXPECT_STREQ(e.name, "xHTTPBadResult");
        EXPECT_STREQ(e.origin.file, "file.cpp");
        EXPECT_EQ(e.origin.line, 12);
    }
}

TEST(HTTPException, CopiesKeepTheAnswer) {
    KDException e = Failed(403, "<Error><Code>AccessDenied</Code></Error>");
    KDException copy(e);
    EXPECT_EQ(copy.httpStatus, 403);
    EXPECT_STREQ(copy.serverCode, "AccessDenied");
    EXPECT_STREQ(copy.httpBody, e.httpBody);
    EXPECT_STREQ(copy.message, e.message);
}

}  // namespace
