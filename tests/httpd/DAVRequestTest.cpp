// Raw requests against the test server, checked byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <string>

#include "tests/httpd/DAVTestSupport.h"

namespace {

// Builds the full response expected from the test server's echo handler. The version is 11 for
// HTTP/1.1 and 10 for 1.0. A missing query appears as (none), and x and y, the values of the X-A
// and X-B headers, appear as - when the header is missing or empty.
std::string Echo(const std::string& path, const std::string& query, int version, int keepAlive,
                 const std::string& x = "-", const std::string& y = "-") {
    const std::string body = "path=" + path + "|query=" + query + "|version=" + std::to_string(version) +
                             "|keepalive=" + std::to_string(keepAlive) + "|x=" + x + "|y=" + y;
    return ExpectedResponse(200, "text/plain", body);
}

// Requests that the engine cannot parse are answered with 500, not 400, and the fault is named in
// the body.
std::string Invalid(const std::string& message) {
    return ExpectedResponse(500, "text/plain", "Invalid Request: " + message);
}

struct RawCase {
    const char* name;
    // A std::string and not a C string, since some requests contain NUL bytes that must reach the
    // server.
    std::string request;
    std::string response;
};

// Each request on a fresh connection gets exactly its answer.
void ExpectExactAnswers(uint16_t port, std::span<const RawCase> cases) {
    // A new connection for each case keeps the cases independent: one that ends in an error or a
    // close cannot disturb the next.
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WithoutDate(RawExchange(port, c.request)), c.response);
    }
}

// Googletest creates a new fixture object for each test, so each one has its own server, and
// counters, locks and recorded sends do not carry over.
class DAVRequestTest : public ::testing::Test {
protected:
    void SetUp() override { port = server.Start(); }
    TestServer server;
    uint16_t port = 0;
};

TEST_F(DAVRequestTest, RequestTableGivesExactAnswers) {
    // The slash plus 51199 letters make exactly 51200 bytes, the longest target allowed. The table
    // sends it once as it is and once with one more letter, which must fail.
    const std::string longTarget = "/" + std::string(51199, 'a');
    // Without a Connection header, 1.1 keeps the connection alive and 1.0 does not; the header
    // overrides either. The path is decoded and the query is left encoded, so %41 stays in the
    // query. Characters are checked after decoding, which is why %00, %0D%0A and %zz, which
    // decodes to NUL, are refused like a raw NUL. A path byte that is not valid UTF-8 is
    // converted: %FF arrives as C3 BF. The content length limit is 5 GiB, or 5368709120, so the
    // table tries one more than that.
    const RawCase cases[] = {
        {"slash runs collapse", "GET /a//b///c HTTP/1.1\r\nHost: h\r\n\r\n", Echo("/a/b/c", "(none)", 11, 1)},
        {"decoded path, encoded query, 1.0 without keep-alive", "GET /x%20y?p=%41 HTTP/1.0\r\nHost: h\r\n\r\n",
         Echo("/x y", "p=%41", 10, 0)},
        {"1.0 asking for keep-alive", "GET /k HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Echo("/k", "(none)", 10, 1)},
        {"1.1 with close", "GET /k HTTP/1.1\r\nConnection: close\r\n\r\n", Echo("/k", "(none)", 11, 0)},
        {"slash runs collapse in the query too", "GET /q?a=//b HTTP/1.1\r\nHost: h\r\n\r\n", Echo("/q", "a=/b", 11, 1)},
        {"empty header first is skipped", "GET / HTTP/1.1\r\nX-A:\r\nX-B: 2\r\n\r\n",
         Echo("/", "(none)", 11, 1, "-", "2")},
        {"empty header between others is skipped", "GET / HTTP/1.1\r\nX-B: 2\r\nX-A:\r\nHost: h\r\n\r\n",
         Echo("/", "(none)", 11, 1, "-", "2")},
        {"two leading blanks keep one", "GET / HTTP/1.1\r\nX-A:  v\r\n\r\n", Echo("/", "(none)", 11, 1, " v")},
        {"no blank after the colon", "GET / HTTP/1.1\r\nx-a:v\r\n\r\n", Echo("/", "(none)", 11, 1, "v")},
        {"bare line feeds", "GET /lf HTTP/1.1\nX-A: 1\n\n", Echo("/lf", "(none)", 11, 1, "1")},
        {"no version means 1.0", "GET /p\r\nHost: h\r\n\r\n", Echo("/p", "(none)", 10, 0)},
        {"unknown version means 1.0", "GET /p HTTP/2.0\r\nHost: h\r\n\r\n", Echo("/p", "(none)", 10, 0)},
        {"no header at all", "GET / HTTP/1.1\r\n\r\n", Invalid("Invalid HTTP header: ")},
        {"header line without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", Invalid("Invalid HTTP header: NoColon")},
        {"target of 51200 bytes", "GET " + longTarget + " HTTP/1.1\r\nHost: h\r\n\r\n",
         Echo(longTarget, "(none)", 11, 1)},
        {"target of 51201 bytes", "GET " + longTarget + "a HTTP/1.1\r\nHost: h\r\n\r\n",
         Invalid("Path too long (51201) 51200 max path length")},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", Invalid("Path does not start with / (*)")},
        {"no blank in the request line", "GET\r\nHost: h\r\n\r\n", Invalid("End of path not found")},
        {"NUL byte in the path",
         std::string("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n", sizeof("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n") - 1),
         Invalid("Invalid character in request")},
        {"encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", Invalid("Invalid character in path")},
        {"encoded CR LF", "GET /a%0D%0AX:%20y HTTP/1.1\r\nHost: h\r\n\r\n", Invalid("Invalid character in path")},
        {"%zz decodes to NUL", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", Invalid("Invalid character in path")},
        {"trailing % stays", "GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", Echo("/a%", "(none)", 11, 1)},
        {"% with one character stays", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", Echo("/a%4", "(none)", 11, 1)},
        {"invalid UTF-8 converted", "GET /%FF HTTP/1.1\r\nHost: h\r\n\r\n", Echo("/\xC3\xBF", "(none)", 11, 1)},
        {"valid UTF-8 kept", "GET /%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n", Echo("/\xC3\xA9", "(none)", 11, 1)},
        {"content length -1", "PUT /c HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         ExpectedResponse(500, "text/plain", "Invalid content length")},
        {"content length with junk", "PUT /c HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
         ExpectedResponse(500, "text/plain", "Invalid content length")},
        {"content length above 5 GiB", "PUT /c HTTP/1.1\r\nContent-Length: 5368709121\r\n\r\n",
         ExpectedResponse(500, "text/plain", "Invalid content length")},
        {"chunked on a buffered method", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         ExpectedResponse(411, "text/plain", "Invalid transfer encoding")},
        {"unknown transfer coding", "PUT /c HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         ExpectedResponse(411, "text/plain", "Invalid transfer encoding")},
        {"unknown method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n",
         ExpectedResponse(405, "text/plain", "Unknown request method")},
        {"method tokens are case-sensitive", "get / HTTP/1.0\r\nHost: h\r\n\r\n",
         ExpectedResponse(405, "text/plain", "Unknown request method")},
        {"default handlers answer 405 without body", "DELETE /d HTTP/1.0\r\nHost: h\r\n\r\n",
         ExpectedResponse(405, "text/plain", "")},
        {"PROPPATCH", "PROPPATCH /p HTTP/1.0\r\nHost: h\r\n\r\n", ExpectedResponse(200, nullptr, "")},
        {"UNLOCK", "UNLOCK /p HTTP/1.0\r\nLock-Token: <x>\r\n\r\n", ExpectedResponse(204, nullptr, "")},
        {"SendError(404, x)", "GET /error404 HTTP/1.0\r\nHost: h\r\n\r\n", ExpectedResponse(404, "text/plain", "x")},
        {"unlisted code", "GET /code299 HTTP/1.0\r\nHost: h\r\n\r\n", ExpectedResponse(299, nullptr, "")},
        {"chunked body with the headers",
         "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         ExpectedResponse(200, "text/plain", "n=5|body=hello")},
        {"chunk extension and trailers",
         "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
         ExpectedResponse(200, "text/plain", "n=5|body=abcde")},
        {"negative chunk size", "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
         ExpectedResponse(400, "text/plain", "code=47")},
        {"chunk size beyond 31 bits",
         "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffff\r\nhello\r\n0\r\n\r\n",
         ExpectedResponse(400, "text/plain", "code=47")},
        {"chunk size junk", "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         ExpectedResponse(400, "text/plain", "code=47")},
        {"plain body", "PUT /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         ExpectedResponse(200, "text/plain", "n=5|body=hello")},
    };
    ExpectExactAnswers(port, cases);
}

// Requests a client should not send, each with the engine's answer: a 500
// naming the fault, a lenient reading, or the connection closed unanswered.
TEST_F(DAVRequestTest, MalformedRequestTableGivesExactAnswers) {
    using std::string_literals::operator""s;
    // The expected response where the server closes the connection and sends nothing.
    const std::string closed;
    // 64 KiB in a single header value is still accepted and echoed back in full.
    const std::string longValue(65536, 'v');
    // This one header line is longer than 1 MiB and has no line end, so the server has to give up
    // while it is still reading headers.
    const std::string overlongLine = "GET / HTTP/1.1\r\nX-A: " + std::string(1 << 20, 'v');
    // The method ends at the first blank. A leading blank therefore gives an empty method and a
    // 405, and a second blank gives an empty path. What follows the path must be a known version
    // as a whole, so "HTTP/1.1 x" falls back to 1.0. Folded headers are not joined: the
    // continuation counts as a header line without a colon. A blank before the colon becomes part
    // of the name, so X-A is not found. The body may contain NUL: n counts 3 bytes, while the
    // echoed text stops at the first NUL.
    const RawCase cases[] = {
        // request line
        {"empty request line", "\r\n\r\n", Invalid("End of path not found")},
        {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
         Invalid("End of path not found")},
        {"no method", " / HTTP/1.1\r\nHost: h\r\n\r\n", ExpectedResponse(405, "text/plain", "Unknown request method")},
        {"two blanks after the method", "GET  /a HTTP/1.1\r\nHost: h\r\n\r\n",
         Invalid("Path does not start with / ()")},
        {"target without a slash", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", Invalid("Path does not start with / (a)")},
        {"absolute target", "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n",
         Invalid("Path does not start with / (http://h/a)")},
        {"blank but no version", "GET /p \r\nHost: h\r\n\r\n", Echo("/p", "(none)", 10, 0)},
        {"version in lower case", "GET /p http/1.1\r\nHost: h\r\n\r\n", Echo("/p", "(none)", 11, 1)},
        {"words after the version", "GET /p HTTP/1.1 x\r\nHost: h\r\n\r\n", Echo("/p", "(none)", 10, 0)},
        {"request line never ended", "GET / HTTP/1.1", closed},
        // header lines
        {"headers never ended", "GET / HTTP/1.1\r\nHost: h\r\n", closed},
        {"header line of blanks", "GET / HTTP/1.1\r\n   \r\n\r\n", Invalid("Invalid HTTP header:    ")},
        {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", Invalid("Invalid HTTP header:  2")},
        {"blank before the colon", "GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", Echo("/", "(none)", 11, 1)},
        {"lone CR ends a header line", "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n",
         Echo("/", "(none)", 11, 1, "1", "2")},
        {"LF then CR LF", "GET / HTTP/1.1\r\nX-A: 1\n\r\n", Invalid("Invalid HTTP header: ")},
        {"NUL in a header value", "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, Invalid("Invalid character in request")},
        {"NUL in a header name", "GET / HTTP/1.1\r\nX\0A: 1\r\n\r\n"s, Invalid("Invalid character in request")},
        {"NUL in the body", "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b"s,
         ExpectedResponse(200, "text/plain", "n=3|body=a")},
        {"header value of 64 KiB", "GET / HTTP/1.1\r\nX-A: " + longValue + "\r\n\r\n",
         Echo("/", "(none)", 11, 1, longValue)},
        {"header line beyond the largest request", overlongLine, closed},
        // body length
        {"empty content length", "PUT /c HTTP/1.1\r\nContent-Length:\r\n\r\n",
         ExpectedResponse(200, "text/plain", "n=0|body=")},
        {"content length with a plus", "PUT /c HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
         ExpectedResponse(200, "text/plain", "n=5|body=hello")},
        {"content length with blanks after", "PUT /c HTTP/1.1\r\nContent-Length: 5 \t\r\n\r\nhello",
         ExpectedResponse(200, "text/plain", "n=5|body=hello")},
        {"content length in hex", "PUT /c HTTP/1.1\r\nContent-Length: 0x5\r\n\r\nhello",
         ExpectedResponse(500, "text/plain", "Invalid content length")},
        {"content length beyond 64 bits", "PUT /c HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         ExpectedResponse(500, "text/plain", "Invalid content length")},
        {"two content lengths that differ", "PUT /c HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
         ExpectedResponse(500, "text/plain", "Invalid content length")},
        {"the same content length twice", "PUT /c HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         ExpectedResponse(200, "text/plain", "n=5|body=hello")},
        {"chunked wins over a content length",
         "PUT /c HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         ExpectedResponse(200, "text/plain", "n=5|body=hello")},
        {"chunked in capitals", "PUT /c HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         ExpectedResponse(200, "text/plain", "n=2|body=hi")},
        {"a list of transfer codings", "PUT /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         ExpectedResponse(411, "text/plain", "Invalid transfer encoding")},
    };
    // The entries with differing and repeated content lengths pin how a body's end is found: two
    // values must agree or the request fails, and chunked coding takes precedence over a length.
    ExpectExactAnswers(port, cases);
}

// The handler reads dir, n, big, none and empty from the query and reports a default for each key
// it does not find, such as -1 for n and -7 for none. A search for the bare text "dir=" would
// wrongly match inside createdir=1, and "n=" inside xn=5.
TEST_F(DAVRequestTest, QueryKeysMatchWholeNames) {
    const struct {
        const char* query;
        const char* body;
    } cases[] = {
        {"createdir=1&dir=x", "dir=x|n=-1|big=-1|none=-7|empty="},
        {"dir=a+b%26c&n=42&big=8589934592", "dir=a b&c|n=42|big=8589934592|none=-7|empty="},
        {"createdir=1&xn=5", "dir=|n=-1|big=-1|none=-7|empty="},
        {"n=12abc", "dir=|n=12|big=-1|none=-7|empty="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(WithoutDate(RawExchange(port, std::string("GET /query?") + c.query + " HTTP/1.0\r\nHost: h\r\n\r\n")),
                  ExpectedResponse(200, "text/plain", c.body));
    }
}

TEST_F(DAVRequestTest, FullLengthReadsOfAStreamedBody) {
    // The handler asks for exactly 3 bytes. Of five it gets the first three, and the rest stay
    // unread.
    EXPECT_EQ(WithoutDate(RawExchange(port, "PUT /full HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde")),
              ExpectedResponse(200, "text/plain", "abc"));
    // The body ends after 2 bytes, before the read of 3 is full, and the handler reports this as
    // short.
    EXPECT_EQ(WithoutDate(RawExchange(port, "PUT /full HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")),
              ExpectedResponse(200, "text/plain", "short"));
    RawPeer split(port);  // the body arrives after the headers were handled
    // Expect: 100-continue makes the server answer the headers first, so the test knows that they
    // were handled before it sends any body.
    ASSERT_TRUE(split.Send("PUT /full HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // Takes the interim response off the connection, so that the last read returns the final
    // response alone.
    ASSERT_FALSE(split.ReadUntil("\r\n\r\n").empty());
    ASSERT_TRUE(split.Send("wxyz"));
    split.ShutdownWrite();
    EXPECT_EQ(WithoutDate(split.ReadAll()), ExpectedResponse(200, "text/plain", "wxy"));
}

// Spelled out in full because the order of the headers is part of the check. Public names PUT and
// POST, but Allow does not; clients see both lists, so a change to either one must show up here.
TEST_F(DAVRequestTest, OptionsAnswersTheWebDAVHeaderSet) {
    const std::string expected =
        "HTTP/1.1 200 OK\r\nServer: Kelvor Disk DAV\r\nDate: X\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
        "MS-Author-Via: DAV\r\nDASL: <DAV:sql>\r\nDAV: 1, 2\r\n"
        "Public: OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, PROPPATCH, LOCK, UNLOCK, "
        "SEARCH\r\n"
        "Allow: OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, SEARCH, MKCOL, LOCK, "
        "UNLOCK\r\n\r\n";
    EXPECT_EQ(WithoutDate(RawExchange(port, "OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n")), expected);
}

// The five requests arrive in one piece, so the server has to find where each body ends: after 3
// bytes for the content length, after the zero chunk for the chunked one. A body read one byte too
// far or too short would spoil the request behind it.
TEST_F(DAVRequestTest, PipelinedRequestsAreAllAnswered) {
    const std::string answer = RawExchange(port,
                                           "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                                           "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
                                           "GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
    // The responses must come in the order of the requests, with nothing between them.
    EXPECT_EQ(WithoutDate(answer), Echo("/one", "(none)", 11, 1) + ExpectedResponse(200, "text/plain", "n=3|body=abc") +
                                       Echo("/two", "(none)", 11, 1) +
                                       ExpectedResponse(200, "text/plain", "n=2|body=xy") +
                                       Echo("/three", "(none)", 11, 1));
}

TEST_F(DAVRequestTest, SendErrorWritesHeadersAndBodyInTwoSends) {
    // Sends() keeps a growing list with the size of each send. Its length before the request is
    // the index of the first new entry.
    const size_t before = server.Sends().size();
    const std::string answer = RawExchange(port, "GET /error404 HTTP/1.0\r\nHost: h\r\n\r\n");
    const std::vector<int> sends = server.Sends();
    ASSERT_EQ(sends.size(), before + 2);
    // The body is the single letter x, so the first send holds the whole response except one byte,
    // and the second holds that byte.
    EXPECT_EQ(static_cast<size_t>(sends[before]), answer.size() - 1);
    EXPECT_EQ(sends[before + 1], 1);
}

TEST_F(DAVRequestTest, ContinueInterimCarriesContentLengthZero) {
    RawPeer peer(port);
    // The headers announce a body but none of it is sent yet, so the server has to answer with the
    // interim response before it can read on.
    ASSERT_TRUE(peer.Send("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
    const std::string interim = peer.ReadUntil("\r\n\r\n");
    // The interim response carries a Content-Length of 0 in addition to the usual server and date
    // headers.
    EXPECT_EQ(WithoutDate(interim),
              "HTTP/1.1 100 Continue\r\nServer: Kelvor Disk DAV\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
    // The chunk arrives after the headers were parsed: read as the same 5 bytes.
    ASSERT_TRUE(peer.Send("5\r\nhello\r\n0\r\n\r\n"));
    // Ends the sending side; the answer can still be read on the other half of the connection.
    peer.ShutdownWrite();
    EXPECT_EQ(WithoutDate(peer.ReadAll()), ExpectedResponse(200, "text/plain", "n=5|body=hello"));
}

TEST_F(DAVRequestTest, LocksGetConsecutiveTokensAndDefaults) {
    // A LOCK without a body or a Depth header gets the defaults: an exclusive write lock of
    // infinite depth with a built-in owner link.
    const std::string first = RawExchange(port, "LOCK /f HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string second = RawExchange(port, "LOCK /f HTTP/1.1\r\nHost: h\r\n\r\n");
    // The first group is greedy but has to leave the last eight digits of the token to the second
    // one, which splits the token into a fixed part and a decimal counter.
    const std::regex tokenPattern("Lock-Token: <opaquelocktoken:([0-9a-f-]+)([0-9]{8})>\r\n");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(first, a, tokenPattern)) << first;
    ASSERT_TRUE(std::regex_search(second, b, tokenPattern)) << second;
    // Both locks share the fixed part, and their counters differ by exactly one, although they
    // came over separate connections.
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(std::stoi(b[2]), std::stoi(a[2]) + 1);
    // The fixed part thus has 28 characters, so that the eight digits complete the 36 of a UUID.
    EXPECT_EQ(a[1].str().size() + 8, 36u);  // a UUID's length
    // Skips the 4 bytes of the empty line that ends the headers.
    const std::string body = first.substr(first.find("\r\n\r\n") + 4);
    EXPECT_NE(first.find("Content-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
    // The token in the XML body must be the one from the Lock-Token header, so the expected text
    // is put together from the two matched groups.
    EXPECT_EQ(body,
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\"><a:lockdiscovery><a:activelock>"
              "<a:locktype><a:write/></a:locktype><a:lockscope><a:exclusive/></a:lockscope><a:depth>Infinity"
              "</a:depth><a:owner><a:href>http://localhost/kelvordisk/lockowner</a:href></a:owner><a:locktoken>"
              "<a:href>opaquelocktoken:" +
                  a[1].str() + a[2].str() + "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>");
}

TEST_F(DAVRequestTest, LockBodyChoosesScopeTypeAndOwnerAndEscapesThem) {
    // The request uses the prefix D for the DAV: namespace while the answer uses a, so the
    // elements have to be matched by namespace and written anew, not copied.
    const std::string xml =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner>me &lt;x&gt;</D:owner></D:lockinfo>";
    const std::string answer = RawExchange(
        port, "LOCK /f HTTP/1.1\r\nDepth: 0\r\nTimeout: Second-60\r\nContent-Length: " + std::to_string(xml.size()) +
                  "\r\n\r\n" + xml);
    // The parser turns the owner into me <x>, which has to be escaped again on the way out.
    // Without that, x would appear as an element in the answer; escaped twice, it would read
    // &amp;lt;. Depth and timeout come from the request headers, and the timeout element is
    // missing from the default answer of the test above.
    EXPECT_NE(answer.find("<a:lockscope><a:shared/></a:lockscope><a:depth>0</a:depth><a:owner>me &lt;x&gt;</a:owner>"
                          "<a:timeout>Second-60</a:timeout>"),
              std::string::npos)
        << answer;
}

// A code that the table does not list gives an underscore, not null or an empty string, so a
// status line has a phrase for codes such as 299 too.
TEST_F(DAVRequestTest, ReasonPhrasesOfTheTableAndUnderscoreOtherwise) {
    EXPECT_STREQ(HttpReasonPhrase(207), "Multi-Status");
    EXPECT_STREQ(HttpReasonPhrase(416), "Requested range not satisfiable");
    EXPECT_STREQ(HttpReasonPhrase(505), "HTTP Version not supported");
    EXPECT_STREQ(HttpReasonPhrase(299), "_");
    EXPECT_STREQ(HttpReasonPhrase(0), "_");
}

// The request is 43 bytes long (17 + 19 + 2 + 5), so at least 40 must have been counted as
// received. The checks on traffic are lower bounds and do not depend on the exact length of the
// response.
TEST_F(DAVRequestTest, CountersFollowTraffic) {
    RawExchange(port, "PUT /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_GE(server.GetRequestCount(), 1);
    EXPECT_GE(server.GetByteCounter(bctReceived), 40);
    EXPECT_GE(server.GetByteCounter(bctSent), 60);
    // A gauge and not a total: it must be back at zero once the exchange is over.
    EXPECT_EQ(server.GetActiveClients(), 0);
}

}  // namespace
