// Readers of object-store answer headers.
#include <gtest/gtest.h>

#include <string>

#include "network/StorageHeaders.h"

namespace {

// Feeds one fixed answer block to the header readers and checks what each takes from it. The block
// holds traps: a longer header name that ends in Date: ahead of the real one, extra blanks after
// Etag:, and a last line without a line feed. The first test drives the general value reader with
// chosen buffer sizes, the second the readers that turn values into times and lengths.
const char* const kBlock =
    "HTTP/1.1 200 OK\r\n"
    "X-Object-Meta-Update-Date: Sun, 01 Jan 2023 00:00:00 GMT\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Content-Length: 104857601\r\n"
    "Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
    "Etag:   \"0123456789abcdef0123456789abcdef\"\r\n"
    "content-type: text/plain\r\n"
    "X-Long: 123456789\r\n"
    "X-Last: no line feed";

TEST(StorageHeadersTest, HeaderValues) {
    struct Case {
        const char* name;
        size_t size;
        bool found;
        std::string value;
    } cases[] = {
        {"Date:", 64, true, "Sun, 06 Nov 1994 08:49:37 GMT"},         // not the Update-Date line before it
        {"Etag:", 64, true, "\"0123456789abcdef0123456789abcdef\""},  // blanks after the colon skipped
        {"ETag:", 64, false, ""},                                     // case-sensitive
        {"Content-Type:", 64, false, ""},
        {"content-type:", 64, true, "text/plain"},
        {"X-Long:", 11, true, "123456789"},  // value and CR take 10 = size - 1 characters
        {"X-Long:", 10, false, ""},          // one too many
        {"X-Last:", 64, false, ""},          // no line feed follows
        {"X-Missing:", 64, false, ""},
    };
    for (const Case& c : cases) {
        // The junk shows that a failed look-up empties the buffer instead of leaving it alone.
        char buffer[64] = "junk";
        EXPECT_EQ(GetHeaderValue(kBlock, c.name, buffer, c.size), c.found) << c.name << " size " << c.size;
        EXPECT_EQ(std::string(buffer), c.value) << c.name;
    }
}

TEST(StorageHeadersTest, TimesAndLengths) {
    EXPECT_EQ(GetServerTimeFromHeaders(kBlock), 784111777);
    // Last-Modified lies exactly one day after Date, hence 86400 seconds more.
    EXPECT_EQ(GetLastModifiedTimeFromHeaders(kBlock), 784111777 + 86400);
    EXPECT_EQ(GetContentLengthFromHeaders(kBlock), 104857601);
    // A missing header, an unreadable date and a null block all read as 0.
    const char* bare = "HTTP/1.1 204 No Content\r\nServer: x\r\n";
    EXPECT_EQ(GetContentLengthFromHeaders(bare), 0);
    EXPECT_EQ(GetServerTimeFromHeaders(bare), 0);
    EXPECT_EQ(GetTimeFromHeader("Date: yesterday\r\n", "Date:"), 0);
    EXPECT_EQ(GetContentLengthFromHeaders(nullptr), 0);
}

}  // namespace
