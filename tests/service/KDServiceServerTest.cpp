// The local management endpoint, served by a real KDService whose proxy is
// the endpoint's own: curl and Python's XML-RPC client as the callers, the
// HTTP answers of wrong paths, verbs and encodings, and the refusal of
// browser-borne (Origin, foreign Host) and oversized requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/KDServiceServer.h"
#include "tests/support/KDTestHttpClient.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/service/ServiceProxyFixture.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

// The service's link: no gateway, the endpoint as the service's proxy.
class EndpointLink : public KDServiceGatewayLink {
public:
    // The server is not owned. It belongs to the fixture, which has to keep it until the service
    // holding this link is gone.
    explicit EndpointLink(KDServiceServer* server) : server_(server) {}
    // The endpoint is itself the proxy, so requests over HTTP and the tests' direct use of Proxy()
    // meet the same state.
    KDServiceProxy* GetServiceProxy() override { return server_; }
    bool AttemptToConnect(int&) override { return false; }
    bool IsGatewayConnected() override { return false; }
    void DisconnectGateway() override {}
    CStr GetGatewayProxy() override { return ""; }

private:
    KDServiceServer* server_;
};

// One encoded call shared by the tests; some headers state its size, so the bytes sent must be
// exactly these.
const std::string kPing = CallText("Ping");

struct HttpAnswer {
    // Stays 0 when no status line is found, so a comparison with a real HTTP status fails instead
    // of passing by chance.
    int status = 0;
    std::string headers;
    std::string body;
};

// Splits "HTTP/1.1 200 OK\r\n...\r\n\r\nbody" (the last response of curl -i).
HttpAnswer ParseHttp(const std::string& raw) {
    HttpAnswer answer;
    // Searches from the end, because curl -i also prints interim answers such as "100 Continue"
    // ahead of the final one.
    size_t start = raw.rfind("HTTP/1.");
    if (start == std::string::npos) return answer;
    const size_t end = raw.find("\r\n\r\n", start);
    // Takes the status line and headers without the blank line after them, or all the rest when
    // that blank line never came.
    answer.headers = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "HTTP/1.1 " is nine characters long, so the three taken from start + 9 are the status, such
    // as "200".
    answer.status = std::stoi(raw.substr(start + 9, 3));
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    return answer;
}

// Gives each test a running endpoint on a port of its own. The service comes first, with a link
// that names server_ as its proxy; then the server listens and accepts, and the port is read last.
class LocalEndpoint : public ServiceProxyFixture {
protected:
    void SetUp() override {
        Start(nullptr, [this](KDService&) { return std::make_unique<EndpointLink>(&server_); });
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The number is known after binding, through BoundPort.
        server_.Listen("127.0.0.1", 0, nullptr);
        // Returns while the server goes on serving, as the rest of SetUp and the test itself run
        // after it.
        server_.RunAcceptLoop(4);
        port_ = server_.BoundPort(0);
    }
    void TearDown() override {
        // The server stops first, so that no request is being handled while the service is taken
        // down. The test of the instance probe has shut it down already, so a second call must be
        // harmless.
        server_.Shutdown();
        service_.reset();
    }

    std::string Url(const std::string& path = "/xmlrpc") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // curl with its options; the whole answer with headers.
    HttpAnswer Curl(std::vector<std::string> options) {
        // The -i option puts the headers into the output for ParseHttp, and -sS hides the progress
        // display but keeps errors. Curl gives up after 60 seconds, before the 90 second limit on
        // the process, so its own error text is seen.
        std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        const KDTestProcess::Result result = KDTestProcess::Run(argv, {}, std::chrono::seconds(90));
        // Curl ends with 0 for answers such as 404 or 403 too, so another exit code means that the
        // transfer itself failed.
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return ParseHttp(result.output);
    }
    // The --data-binary option makes the request a POST and sends the body unchanged. A header
    // list given by the caller replaces the default, so it has to name the content type itself;
    // curl would otherwise announce form data.
    HttpAnswer Post(const std::string& body, std::vector<std::string> headers = {"Content-Type: text/xml"},
                    const std::string& path = "/xmlrpc") {
        std::vector<std::string> options;
        for (const std::string& h : headers) options.insert(options.end(), {"-H", h});
        options.insert(options.end(), {"--data-binary", body, Url(path)});
        return Curl(options);
    }
    // Sends raw bytes on one connection and reads until the server closes it.
    std::string Raw(const std::string& request) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Without a limit, a server that kept the connection open would hang the test. After 30
        // seconds with nothing received, recv fails and the text read so far is returned.
        timeval timeout{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        for (size_t sent = 0; sent < request.size();) {
            // One send may take just a part of the data, so the loop goes on from what was
            // accepted. A server may close before it has read everything; MSG_NOSIGNAL turns that
            // into an error return instead of a signal that ends the process.
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        std::string answer;
        char buffer[4096];
        // Stops at 0, when the server has closed, and at a negative result, which covers the
        // timeout and a reset.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
        close(fd);
        return answer;
    }

    // As a member of the derived class it is destroyed before the base's service_, which still
    // refers to it through the link. That is why TearDown resets the service itself.
    KDServiceServer server_{clock_};
    uint16_t port_ = 0;
};

TEST_F(LocalEndpoint, CurlPostOfPingAnswersPong) {
    const HttpAnswer answer = Post(kPing);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.headers.find("Content-Type: text/xml"), std::string::npos) << answer.headers;
    KXRMethodResponse response;
    response.Deserialize(answer.body.c_str());
    EXPECT_EQ(response.GetStringParam("return"), "pong");
}

TEST_F(LocalEndpoint, TheSingleInstanceProbeFindsTheEndpoint) {
    EXPECT_TRUE(KDService::IsInstanceAlreadyRunning(port_));
    // With the listener gone the same port must give false, so the first result came from this
    // server.
    server_.Shutdown();
    EXPECT_FALSE(KDService::IsInstanceAlreadyRunning(port_));
}

TEST_F(LocalEndpoint, OtherPathsAreNotFound) {
    // Near misses of "/xmlrpc": a trailing slash, another case and a longer name. All get 404, so
    // the path is matched whole.
    for (const char* path : {"/", "/xmlrpc/", "/XMLRPC", "/xmlrpc2"}) {
        SCOPED_TRACE(path);
        const HttpAnswer answer = Post(kPing, {"Content-Type: text/xml"}, path);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "Resource not found");
    }
}

// With nothing but an address curl sends a GET.
TEST_F(LocalEndpoint, GetIsNotAllowed) { EXPECT_EQ(Curl({Url()}).status, 405); }

TEST_F(LocalEndpoint, ApplicationXmlIsServedToo) {
    const HttpAnswer answer = Post(kPing, {"Content-Type: application/xml"});
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("pong"), std::string::npos);
}

TEST_F(LocalEndpoint, ChunkedBodyNeedsTheExpectedLengthHeader) {
    // A chunked request carries no Content-Length, and without another statement of its size it
    // gets 411.
    EXPECT_EQ(Post(kPing, {"Content-Type: text/xml", "Transfer-Encoding: chunked"}).status, 411);
    // States the true size of the body in the extra header, which is what lets the same request
    // through.
    const HttpAnswer served = Post(kPing, {"Content-Type: text/xml", "Transfer-Encoding: chunked",
                                           "X-Expected-Entity-Length: " + std::to_string(kPing.size())});
    EXPECT_EQ(served.status, 200);
    EXPECT_NE(served.body.find("pong"), std::string::npos);
}

TEST_F(LocalEndpoint, PythonServerProxyPingGivesPong) {
    // ServerProxy raises an exception on a fault or an HTTP error, and Python then ends with a
    // code other than 0. Print adds the newline expected below.
    const std::string script = "import xmlrpc.client; print(xmlrpc.client.ServerProxy('" + Url() + "').Ping())";
    const KDTestProcess::Result result = KDTestProcess::Run({"python3", "-c", script}, {}, std::chrono::seconds(90));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "pong\n");
}

TEST_F(LocalEndpoint, FailingCallsAnswer200WithAFaultDocument) {
    // Sent without a greeting, so the refusal has to travel as an XML-RPC fault inside an HTTP
    // success.
    const HttpAnswer before = Post(CallText("ManagerRetain"));
    EXPECT_EQ(before.status, 200);
    KXRMethodResponse response;
    response.Deserialize(before.body.c_str());
    EXPECT_TRUE(response.IsFault());
    // Find gives -1 when the text is absent.
    EXPECT_NE(response.GetFaultString().Find("hello must come first"), -1);
    const HttpAnswer malformed = Post("<methodCall><methodName>Ping");
    EXPECT_EQ(malformed.status, 200);
    EXPECT_NE(malformed.body.find("<fault>"), std::string::npos);
}

TEST_F(LocalEndpoint, BrowserBorneRequestsAreRefused) {
    const std::string port = std::to_string(port_);
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{"Origin: http://evil.example"}, 403},
        {{"Origin: null"}, 403},
        {{"Host: evil.example:" + port}, 403},
        {{"Host: 127.0.0.1.evil.example:" + port}, 403},
        {{"Host: 127.0.0.1"}, 403},
        {{"Host: 127.0.0.1:1" + port}, 403},
        {{"Host: localhost:" + port}, 200},
        {{"Host: LOCALHOST:" + port}, 200},
        {{"Host: 127.0.0.1:" + port}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers[0]);
        std::vector<std::string> headers = c.headers;
        // Curl replaces its own Host header with the one from the row, so what is sent is exactly
        // the header under test.
        headers.push_back("Content-Type: text/xml");
        EXPECT_EQ(Post(kPing, headers).status, c.status);
    }
    // Without any Host header at all.
    EXPECT_EQ(
        ParseHttp(Raw("POST /xmlrpc HTTP/1.0\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing))
            .status,
        403);
}

TEST_F(LocalEndpoint, BodiesOver64MiBAreRefusedUnread) {
    // The length is one byte over the limit and no body follows. An answer can therefore come from
    // the headers alone, which is why this goes through Raw and not through curl.
    const std::string request =
        "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(KDServiceServer::MaxRequestBytes + 1) +
        "\r\n\r\n";
    EXPECT_EQ(ParseHttp(Raw(request)).status, 413);
}

TEST_F(LocalEndpoint, AChunkedBodyPastTheLimitEndsItsConnectionAndTheServerGoesOn) {
    // Confirms the default of 67,108,864 bytes before the next line lowers it to 1,048,576 for
    // this server.
    EXPECT_EQ(server_.GetMaxRequestBytes(), 64LL << 20);
    server_.SetMaxRequestBytes(1 << 20);  // the same path as 64 MiB, at a test's cost
    // Announces a length of 1, far below the limit, so the stated length cannot cause the refusal
    // and the bytes that arrive have to be counted.
    std::string request = "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
                          "X-Expected-Entity-Length: 1\r\n\r\n";
    // Opens a well-formed call whose string value the filler continues, so the size is what is
    // wrong with the document and not its syntax.
    const std::string head =
        "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params><param "
        "name=\"x\"><value><string>";
    // Writes one chunk as its size in hexadecimal, the data and a line end. The filler of
    // 1,048,576 bytes gets the size line "100000".
    auto chunk = [](const std::string& data) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    request += chunk(head);
    const std::string filler(1 << 20, 'A');
    // The head and the first filler together already pass the limit; the second one makes sure
    // that much more is still on its way.
    for (int i = 0; i < 2; ++i) request += chunk(filler);
    request += chunk("</string></value></param></params></methodCall>") + "0\r\n\r\n";
    const std::string answer = Raw(request);  // returns once the server closes
    // No answer at all is accepted too. Closing a connection with unread input can reset it, and
    // the 413 may then be lost on the way.
    if (!answer.empty()) {
        EXPECT_EQ(ParseHttp(answer).status, 413);
    }
    // A new connection must be served as usual, so the refusal ended one connection and not the
    // server.
    EXPECT_EQ(Post(kPing).status, 200);
}

TEST_F(LocalEndpoint, HelloPasswordNeverReachesTheLogAtAnyLevel) {
    // Made before the first request, so that the recording covers all three greetings.
    SecretWatch watch;  // debug level 5, the log file and the front end's hooks recorded
    std::vector<RpcParam> args = HelloArgs();
    args.push_back(StringArg("password", "pw-9f3a1c"));
    EXPECT_EQ(Post(CallText("Hello", args)).status, 200);
    args[1] = IntArg("major", 7);  // a failing greeting is reported, its password is not
    EXPECT_EQ(Post(CallText("Hello", args)).status, 200);
    // The same failing greeting under another content type, so its password must stay out of the
    // log on this path as well.
    EXPECT_EQ(Post(CallText("Hello", args), {"Content-Type: text/plain"}).status, 200);
    watch.ExpectNone({"pw-9f3a1c"});
    EXPECT_FALSE(server_.IsLoggingEnabled());
}

// Several connections at once meet in the dispatcher and the proxy.
TEST_F(LocalEndpoint, ConcurrentCallersAreEachAnswered) {
    // Greets once before the threads start; otherwise each "GetEvents" would come back as a fault
    // and no poll would be counted.
    ASSERT_EQ(Post(CallText("Hello", HelloArgs())).status, 200);
    // The threads just count, and the main thread does the checking once they are done.
    std::atomic<int> pongs{0}, polls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            const KDTestHttpClient client = KDTestHttpClient::Plain(port_);
            for (int i = 0; i < 10; ++i) {
                // Adds to the proxy's queue directly while "GetEvents" requests read it over HTTP,
                // so both sides work on it at the same time.
                Proxy()->OnDebugPrint(("caller " + std::to_string(t)).c_str());
                const KDTestHttpResponse ping = client.Post("/xmlrpc", kPing, {{"Content-Type", "text/xml"}});
                if (ping.status == 200 && ping.body.find("pong") != std::string::npos) ++pongs;
                const KDTestHttpResponse poll =
                    client.Post("/xmlrpc", CallText("GetEvents"), {{"Content-Type", "text/xml"}});
                if (poll.status == 200 && poll.body.find("<fault>") == std::string::npos) ++polls;
            }
        });
    // The threads use these counters and the fixture by reference, so they have to end before the
    // checks and before TearDown.
    for (auto& c : callers) c.join();
    // Four threads with ten rounds each make 40, so one lost or failed answer shows.
    EXPECT_EQ(pongs, 40);
    EXPECT_EQ(polls, 40);
}

}  // namespace
