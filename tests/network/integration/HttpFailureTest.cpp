// Transfers that fail: the code each libcurl failure becomes, certificates
// that must never be accepted, and answers that are not HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "network/StringBodySource.h"
#include "tests/network/integration/HttpPeerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestEnv.h"

namespace {

// A loopback port nothing listens on (bound, then released).
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A name that fails to resolve without any query leaving the machine: a
// label longer than 63 characters is refused by the resolver itself.
std::string UnresolvableHost() { return std::string(70, 'a') + ".invalid"; }

using HttpFailureTest = HttpPeerTest;

TEST_F(HttpFailureTest, EachTransportFailureHasItsCode) {
    Peer().Script(R"([
        {"path": "/stall", "responses": [{"body_size": 100000, "stall_after": 1000, "stall": 30}]},
        {"path": "/nothing", "responses": [{"action": "close"}]},
        {"path": "/reset", "responses": [{"body_size": 1000000, "reset_after": 20000}]},
        {"path": "/closed", "responses": [{"body_size": 1000000, "close_after": 20000}]},
        {"path": "/upload-reset", "responses": [{"reset_after_request_bytes": 10000, "read_body": false}]}
    ])");
    KDTestPeerOptions plainOptions;
    plainOptions.plain = true;
    KDTestPeer plain("scripted", plainOptions);
    const std::string upload = KDTestCrypto::PatternBytes(0, 32 << 20);

    struct Case {
        const char* what;
        std::function<void()> run;
        int code;
        int otherCode = 0;  // when the transport may see the failure either way
    };
    const Case cases[] = {
        {"host not resolved", [&] { http_.Get(result_, true, (UnresolvableHost() + ":443").c_str(), "/", nullptr, 5); },
         xDNSLookupFailed},
        {"proxy not resolved",
         [&] {
             KelvorHTTP viaProxy;
             viaProxy.SetProxyServer(("http://" + UnresolvableHost() + ":3128").c_str());
             viaProxy.Get(result_, true, Host().c_str(), "/bytes/10", nullptr, 5);
         },
         xDNSLookupFailed},
        {"nobody listening",
         [&] { http_.Get(result_, true, ("127.0.0.1:" + std::to_string(ClosedPort())).c_str(), "/", nullptr, 5); },
         xConnectFailed},
        {"stall", [&] { Get("/stall", 1); }, xSocketTimeout},
        {"TLS to a plain server", [&] { http_.Get(result_, true, plain.Host().c_str(), "/bytes/10", nullptr, 5); },
         xSSLConnectFailed},
        {"empty answer", [&] { Get("/nothing"); }, xRecvDisconnected},
        {"reset mid-body", [&] { Get("/reset"); }, xRecvDisconnected},
        {"closed mid-body", [&] { Get("/closed"); }, xRecvDisconnected},
        {"reset mid-upload",
         [&] {
             StringBodySource source(upload.data(), int64_t(upload.size()));
             http_.useExpectContinue = false;
             http_.Put(result_, true, Host().c_str(), "/upload-reset", nullptr, int64_t(upload.size()), ReadStringBody,
                       &source, 0, 20);
         },
         // curl watches for an answer while it sends, so the reset may surface on either side.
         xSendDisconnected, xRecvDisconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        const int code = ThrownCode(c.run, &message);
        if (c.otherCode != 0 && code == c.otherCode) continue;
        EXPECT_EQ(code, c.code) << message;
    }
}

TEST_F(HttpFailureTest, CertificatesThatDoNotProveTheHostAlwaysFail) {
    for (const char* kind : {"unknown", "wronghost", "expired"}) {
        SCOPED_TRACE(kind);
        KDTestPeerOptions options;
        options.cert = kind;
        KDTestPeer bad("scripted", options);
        std::string message;
        EXPECT_EQ(ThrownCode([&] { http_.Get(result_, true, bad.Host().c_str(), "/bytes/10", nullptr, 5); }, &message),
                  xHTTPRequestFailed)
            << message;
        EXPECT_TRUE(bad.Requests(0, 0.2).empty());
    }
}

TEST_F(HttpFailureTest, OnlyTheBuiltInStoreAndTheNamedExtraCaAreTrusted) {
    // The variables other TLS clients honour name the test CA; they must not
    // count, and without the extra CA entry the stand-in is unknown.
    const std::string ca = Peer().CaFile();
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "AWS_CA_BUNDLE"}) setenv(variable, ca.c_str(), 1);
    setenv("SSL_CERT_DIR", KDTestEnv::TestCA().dir.c_str(), 1);
    LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, "");
    EXPECT_EQ(ThrownCode([&] { Get("/bytes/10"); }), xHTTPRequestFailed);

    LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, "/nonexistent/ca.pem");
    EXPECT_EQ(ThrownCode([&] { Get("/bytes/10"); }), xHTTPRequestFailed);

    LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, ca);
    Get("/bytes/10");
    EXPECT_EQ(result_.status, 200);
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "AWS_CA_BUNDLE", "SSL_CERT_DIR"})
        unsetenv(variable);
}

TEST_F(HttpFailureTest, AnAnswerWithoutStatusLineIsAParseFailure) {
    Peer().Script(R"({"path": "/headless", "responses": [{"raw": "Content-Length: 2\r\n\r\nok"}]})");
    std::string message;
    EXPECT_EQ(ThrownCode([&] { Get("/headless"); }, &message), xParseHeaderFailed) << message;
}

}  // namespace
