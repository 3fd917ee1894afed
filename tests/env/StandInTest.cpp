// The stand-ins answer as scripted, record what they saw, present the test
// CA's good and bad certificates, and the proxy tunnels to loopback only.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestPeer.h"

namespace {

TEST(StandInTest, OnlineCheckFollowsItsScriptThenItsStateAndRecordsEveryRequest) {
    KDTestPeer peer("onlinecheck");
    // One rule with two responses covers three requests: 503 twice, then "ok" once. The fourth
    // request finds the rule used up.
    peer.Script(R"([{"path": "/check.txt", "responses": [{"status": 503, "times": 2}, {"body": "ok"}]}])");
    auto client = peer.Client();
    EXPECT_EQ(client.Get("/check.txt").status, 503);
    EXPECT_EQ(client.Get("/check.txt").status, 503);
    EXPECT_EQ(client.Get("/check.txt").body, "ok");
    EXPECT_EQ(client.Get("/check.txt").body, "OK\n");  // script spent: the stand-in's own answer

    peer.SetState(R"({"options": "<Options><SERVERSIDEGC>0</SERVERSIDEGC></Options>"})");
    // The query does not take part in choosing the answer; it is recorded and checked through
    // Query("x") below.
    EXPECT_EQ(client.Get("/options.txt?x=1").body, "<Options><SERVERSIDEGC>0</SERVERSIDEGC></Options>");

    auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 5u);
    int expectedRules[] = {0, 0, 0, -1, -1};
    int expectedStatus[] = {503, 503, 200, 200, 200};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].method, "GET");
        EXPECT_EQ(seen[i].path, "/check.txt");
        EXPECT_EQ(seen[i].rule, expectedRules[i]);
        EXPECT_EQ(seen[i].status, expectedStatus[i]);
        EXPECT_EQ(seen[i].outcome, "answered");
        EXPECT_EQ(seen[i].Header("host"), peer.Host());
    }
    EXPECT_EQ(seen[4].path, "/options.txt");
    EXPECT_EQ(seen[4].Query("x"), "1");

    // The mark is taken before the request, so Requests(mark) returns the one that follows and
    // leaves out the five earlier ones.
    int64_t mark = peer.NextSeq();
    client.Get("/check.txt");
    EXPECT_EQ(peer.Requests(mark).size(), 1u);
    peer.Reset();
    // The same path answered with the configured options before Reset, so their absence shows that
    // the state was dropped.
    EXPECT_EQ(client.Get("/options.txt").body.find("SERVERSIDEGC"), std::string::npos);
}

TEST(StandInTest, UploadsAreRecordedWithTheirDigestAndCutsAreCarriedOut) {
    KDTestPeer peer("scripted");
    auto client = peer.Client();
    std::string upload = KDTestCrypto::PatternBytes(7, 300000);
    auto echo = client.Put("/echo", upload);
    ASSERT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body, upload);

    peer.Script(R"({"path": "/big", "responses": [{"body_size": 100000, "reset_after": 4000}]})");
    // The connection is cut after 4000 of 100000 body bytes, and the client reports this by
    // throwing instead of returning a short body.
    EXPECT_THROW(client.Get("/big"), std::runtime_error);

    auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bodySize, 300000);
    EXPECT_EQ(seen[0].bodyMd5, KDTestCrypto::Md5Hex(upload));
    EXPECT_EQ(seen[0].body, upload);
    EXPECT_EQ(seen[1].outcome, "reset");
    EXPECT_EQ(seen[1].responseBytes, 4000);
    // The digest covers the bytes really sent, which are the first 4000 of the pattern, not the
    // whole body that was scripted.
    EXPECT_EQ(seen[1].responseMd5, KDTestCrypto::Md5Hex(KDTestCrypto::PatternBytes(0, 4000)));
}

TEST(StandInTest, BadCertificatesFailAndOnlyTheRightTrustSucceeds) {
    const KDTestCA& ca = KDTestEnv::TestCA();
    // Each case pairs a certificate with the host name and CA file under which it would be
    // accepted. A null host means that no such pair exists, as for the expired one.
    struct Case {
        const char* cert;
        const char* goodHost;    // a host name that the certificate does match
        std::string goodCaFile;  // the CA that did issue it
    };
    const Case cases[] = {
        {"expired", nullptr, ca.caFile},
        {"wronghost", "wrong-host.invalid", ca.caFile},
        {"unknown", "localhost", ca.unknownCaFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        KDTestPeerOptions options;
        options.cert = c.cert;
        KDTestPeer peer("onlinecheck", options);
        // The same connection fails for a different reason each time: the validity period, the
        // host name, or an issuer that this CA file does not contain.
        EXPECT_THROW(KDTestHttpClient::Tls("localhost", peer.Port(), ca.caFile).Get("/check.txt"), std::runtime_error);
        if (c.goodHost) {
            // Only the host name and the CA file change here, so success shows that the failure
            // above came from that mismatch and not from a broken server.
            EXPECT_EQ(KDTestHttpClient::Tls(c.goodHost, peer.Port(), c.goodCaFile).Get("/check.txt").body, "OK\n");
        }
        EXPECT_GE(peer.Stats()["tls_failures"].AsInt(), 1);
        // A failed handshake ends before any HTTP is sent, so it raises the failure counter but
        // leaves no request. Only the good connection adds one.
        EXPECT_EQ(peer.Requests().size(), c.goodHost ? 1u : 0u);
    }
    KDTestPeer good("onlinecheck");
    // The default certificate must also match the loopback address and a name below s3.localhost,
    // not just localhost.
    EXPECT_EQ(KDTestHttpClient::Tls("127.0.0.1", good.Port(), ca.caFile).Get("/check.txt").body, "OK\n");
    EXPECT_EQ(KDTestHttpClient::Tls("x.s3.localhost", good.Port(), ca.caFile).Get("/check.txt").body, "OK\n");
}

TEST(StandInTest, ConnectProxyRecordsTheConnectLineAndTunnelsToLoopbackOnly) {
    KDTestPeerOptions plain;
    // The client speaks to the proxy without TLS; the encrypted session runs inside the tunnel,
    // between client and target.
    plain.plain = true;
    KDTestPeer proxy("connect_proxy", plain);
    KDTestPeer target("scripted");

    auto viaProxy = KDTestHttpClient::Tls("localhost", target.Port(), target.CaFile()).ViaProxy(proxy.Port());
    auto r = viaProxy.Get("/bytes/1000");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, KDTestCrypto::PatternBytes(0, 1000));

    auto elsewhere = KDTestHttpClient::Tls("example.invalid", target.Port(), target.CaFile()).ViaProxy(proxy.Port());
    // The 403 recorded below shows that the proxy itself turned the name down, so no tunnel was
    // opened.
    EXPECT_THROW(elsewhere.Get("/"), std::runtime_error);

    auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, target.Host());
    EXPECT_EQ(seen[0].outcome, "tunnel");
    // The tunnel counts raw bytes, so the TLS handshake, record framing and response headers push
    // the figure above the 1000-byte body.
    EXPECT_GT(seen[0].tunnelDown, 1000);
    EXPECT_EQ(seen[1].target, "example.invalid:" + std::to_string(target.Port()));
    EXPECT_EQ(seen[1].status, 403);
    // The target saw the tunnelled request only; the refused one never reached it.
    EXPECT_EQ(target.Requests().size(), 1u);
}

}  // namespace
