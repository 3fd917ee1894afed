// Request bodies: deflate, chunk-size lines, time-outs and broken peers.
#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/KDException.h"
#include "tests/httpd/DAVTestSupport.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Compresses into a zlib stream, with header and checksum, which is the form that HTTP calls
// deflate. compressBound gives the worst-case size for the buffer; compress2 then sets size to the
// bytes really written, and the string is cut to that.
std::string Deflate(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// Builds a PUT whose length, in either framing, counts the encoded bytes and not the inflated
// ones. The chunked form sends the whole body as one chunk, with its size in hex as the protocol
// requires, followed by the zero chunk.
std::string DeflatePut(const std::string& encoded, bool chunked = false) {
    std::string request = "PUT /c HTTP/1.1\r\nContent-Encoding: deflate\r\n";
    if (!chunked) return request + "Content-Length: " + std::to_string(encoded.size()) + "\r\n\r\n" + encoded;
    char size[16];
    snprintf(size, sizeof size, "%zx", encoded.size());
    return request + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + encoded + "\r\n0\r\n\r\n";
}

class DAVBodyTest : public ::testing::Test {
protected:
    void SetUp() override { port = server.Start(); }
    TestServer server;
    uint16_t port = 0;
};

TEST_F(DAVBodyTest, DeflateBodiesAreInflated) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    // The handler reports the full inflated length but echoes only the first 64 bytes, so n is
    // what proves that the whole text came through.
    const std::string expected =
        ExpectedResponse(200, "text/plain", "n=" + std::to_string(text.size()) + "|body=" + text.substr(0, 64));
    EXPECT_EQ(WithoutDate(RawExchange(port, DeflatePut(Deflate(text)))), expected);
    EXPECT_EQ(WithoutDate(RawExchange(port, DeflatePut(Deflate(text), true))), expected);
    EXPECT_GT(server.GetByteCounter(bctDecompressed), 0);
}

TEST_F(DAVBodyTest, TruncatedAndCorruptDeflateBodiesFail) {
    const std::string encoded = Deflate(std::string(100000, 'z') + "tail");
    // Content-Length is taken from the shortened data, so the HTTP body is complete and only the
    // deflate stream inside it ends early.
    const std::string truncated = encoded.substr(0, encoded.size() / 2);
    EXPECT_EQ(WithoutDate(RawExchange(port, DeflatePut(truncated))), ExpectedResponse(400, "text/plain", "code=7"));
    std::string corrupt = encoded;
    // The first two bytes of a zlib header, read as one number, must be a multiple of 31. The
    // default level gives 0x789c, which is; with X in front it is 0x589c, which leaves 23.
    corrupt[0] = 'X';  // not a zlib header
    EXPECT_EQ(WithoutDate(RawExchange(port, DeflatePut(corrupt))), ExpectedResponse(400, "text/plain", "code=79"));
}

TEST(DAVChunkHeaderTest, SizeLinesTable) {
    struct Case {
        std::string text;
        // Number of bytes consumed; 0 means that more input is needed. A CR LF left over from the
        // previous chunk counts too, so "\r\n1a\r\n" uses 6 bytes for size 26. The zero chunk is
        // taken together with its trailers and the closing empty line: 3 + 14 + 2 = 19 bytes,
        // which leaves the GET behind it for the next request.
        int used;  // -1: throws code 47
        int size;
    };
    // The size is an int, so 7fffffff is the largest one accepted and 80000000 already throws.
    const Case cases[] = {
        {"5\r\nhello", 3, 5},
        {"\r\n1a\r\n", 6, 26},
        {"7fffffff\r\n", 10, 0x7fffffff},
        {"5;ext=1\r\n", 9, 5},
        {"5 \r\n", 4, 5},
        {"0\r\n\r\n", 5, 0},
        {"0\r\nX-Trailer: 1\r\n\r\nGET", 19, 0},
        {"5", 0, 0},
        {"5\r", 0, 0},
        {"\r\n", 0, 0},
        {"0\r\n", 0, 0},
        {"0\r\nX-T: 1\r\n", 0, 0},
        {"-5\r\n", -1, 0},
        {"7fffffffff\r\n", -1, 0},
        {"80000000\r\n", -1, 0},
        {"zz\r\n", -1, 0},
        {"\r\n\r\n", 0, 0},
        {"\r\n\r\nab", -1, 0},
        {"5\nabc", -1, 0},
        {"5x\r\n", -1, 0},
        {std::string(2000, '1'), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // No case expects -7, so a parser that reports bytes used without setting the size is
        // caught below.
        int size = -7;
        if (c.used < 0) {
            try {
                DAVClient::ParseChunkHeader(c.text.data(), static_cast<int>(c.text.size()), &size);
                ADD_FAILURE() << "no exception";
            } catch (const KDException& e) {
                EXPECT_EQ(e.code, xInvalidHTTPRequest);
            }
            continue;
        }
        EXPECT_EQ(DAVClient::ParseChunkHeader(c.text.data(), static_cast<int>(c.text.size()), &size), c.used);
        if (c.used > 0) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(DAVRemoveHexTest, DecodesInPlace) {
    struct Case {
        const char* in;
        bool plus;
        // A std::string, because %zz decodes to a NUL byte that a C string comparison would not
        // see. An incomplete escape such as %4 at the end stays as it is.
        std::string out;
    };
    const Case cases[] = {
        {"a%20b", false, "a b"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%41%4a%4A", false, "AJJ"},
        {"x%", false, "x%"},
        {"x%4", false, "x%4"},
        {"%zz", false, std::string(1, '\0')},
        {"%2", false, "%2"},
        {"100%25", false, "100%"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.in;
        // Decoding can only shorten the text, which is why it works inside the buffer. The
        // returned length marks the end of the result, as the string keeps its old size.
        const int length = DAVClient::RemoveHex(buffer.data(), c.plus);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(length)), c.out) << c.in;
    }
}

TEST_F(DAVBodyTest, SilenceClosesWithoutAnswer) {
    server.SetTimeScale(10);  // 20 s of silence become 0.2 s
    RawPeer idle(port);
    EXPECT_EQ(idle.ReadAll(std::chrono::seconds(30)), "");
    // A request that has begun but never ends is treated like an idle connection: it is closed and
    // gets no error response.
    RawPeer partial(port);
    ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost:"));
    EXPECT_EQ(partial.ReadAll(std::chrono::seconds(30)), "");
}

// The silence is measured on the engine's clock: while it stands still a
// silent connection stays open through many real silences; once it has moved
// past the limit the connection closes.
TEST(DAVSilenceTest, SilenceIsMeasuredOnTheEnginesClock) {
    auto clock = std::make_shared<KDFakeClock>();
    TestServer server(clock);
    server.SetTimeScale(10);  // 20 s of silence become 0.2 s
    RawPeer idle(server.Start());
    pollfd pfd{idle.Fd(), POLLIN, 0};
    // poll returns 0 only if neither data nor a hang-up arrived in 1000 ms, which is five times
    // the scaled limit of 0.2 s.
    EXPECT_EQ(poll(&pfd, 1, 1000), 0) << "closed or answered while the clock stood still";
    // One second on the fake clock is well past the scaled limit.
    clock->AdvanceMs(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.ReadAll(std::chrono::seconds(30)), "");
    // Being well under the 30 s allowed for the read shows that the close ended it, not the time
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "not closed";
}

TEST_F(DAVBodyTest, OverlongHeadersCloseQuietly) {
    RawPeer peer(port);
    std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string request = "GET / HTTP/1.1\r\n";
    while (request.size() < (1u << 20) + 4096) request += line;
    // The result of Send is ignored on purpose, as a reset while sending is a valid outcome here.
    peer.Send(request);  // the server may stop reading (and reset) before the end
    EXPECT_EQ(peer.ReadAll(), "");
    EXPECT_EQ(WithoutDate(RawExchange(port, "GET /after HTTP/1.0\r\nHost: h\r\n\r\n")),
              ExpectedResponse(200, "text/plain", "path=/after|query=(none)|version=10|keepalive=0|x=-|y=-"));
}

TEST_F(DAVBodyTest, ResetDuringAnAnswerLeavesTheWorkerServing) {
    {
        RawPeer peer(port);
        ASSERT_TRUE(peer.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Waiting for the response headers makes sure that the answer is under way when the reset
        // hits it.
        EXPECT_FALSE(peer.ReadUntil("\r\n\r\n").empty());
        peer.Reset();
    }
    server.SetTimeScale(100);
    EXPECT_EQ(WithoutDate(RawExchange(port, "GET /next HTTP/1.0\r\nHost: h\r\n\r\n")),
              ExpectedResponse(200, "text/plain", "path=/next|query=(none)|version=10|keepalive=0|x=-|y=-"));
}

// The 27 body bytes form a complete GET request (17 + 8 + 2). If the server went on reading on
// this connection, a second response would follow the 405.
TEST_F(DAVBodyTest, UnreadBodyClosesAfterTheAnswer) {
    // The default POST handler answers 405 without reading the streamed body: the
    // connection cannot go on, so the body is never taken as the next request.
    const std::string answer = RawExchange(port,
                                           "POST /p HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                           "Content-Length: 27\r\n\r\nGET /x HTTP/1.1\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(WithoutDate(answer), ExpectedResponse(405, "text/plain", ""));
}

TEST_F(DAVBodyTest, AClientStillSendingTheBodyAfterAnEarlyAnswerGetsTheAnswerNotAReset) {
    // Closing with body bytes unread would reset the connection: the client's
    // sending fails and the answer can be lost with it.
    RawPeer peer(port);
    // Sends 64 KiB of the announced 4 MiB, so the 405 comes while most of the body is outstanding.
    ASSERT_TRUE(
        peer.Send("POST /p HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                  "Content-Length: 4194304\r\n\r\n" +
                  std::string(65536, 'x')));
    const std::string head = peer.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 405");
    // The remaining 4128768 bytes must still be accepted after the answer has been read.
    EXPECT_TRUE(peer.Send(std::string((4 << 20) - 65536, 'x')));
    peer.ShutdownWrite();
    EXPECT_EQ(WithoutDate(head + peer.ReadAll()), ExpectedResponse(405, "text/plain", ""));
}

}  // namespace
