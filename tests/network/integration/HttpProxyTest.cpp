// Requests through the service proxy, and the environment's proxies ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/network/integration/HttpPeerFixture.h"

namespace {

class HttpProxyTest : public HttpPeerTest {
protected:
    void SetUp() override {
        // The base step creates the peer that Get and Host dereference, so it has to run before a
        // test uses either.
        HttpPeerTest::SetUp();
        KDTestPeerOptions options;
        options.plain = true;
        proxy_ = std::make_unique<KDTestPeer>("connect_proxy", options);
    }
    std::string ProxyText(const std::string& prefix = "") const {
        return prefix + "127.0.0.1:" + std::to_string(proxy_->Port());
    }

    std::unique_ptr<KDTestPeer> proxy_;  // the CONNECT proxy stand-in
};

TEST_F(HttpProxyTest, TheTunnelAnswerIsDroppedAndTheRealStatusRemains) {
    proxy_->SetState(R"({"extra_headers": {"X-Proxy-Note": "tunnel"}})");
    Peer().Script(R"({"path": "/made", "responses": [{"status": 201, "body": "made"}]})");
    for (const std::string scheme : {"", "http://", "http10://"}) {
        SCOPED_TRACE(scheme);
        http_.SetProxyServer(ProxyText(scheme).c_str());
        Get("/made");
        EXPECT_EQ(result_.status, 201);
        EXPECT_STREQ(result_.body.GetString(), "made");
        EXPECT_EQ(result_.headers.Find("HTTP/1.1 201"), 0) << result_.headers.GetString();
        EXPECT_FALSE(result_.headers.ContainsNoCase("connection established"));
        EXPECT_FALSE(result_.headers.Contains("X-Proxy-Note"));
        // Scripts the answer afresh so that the next scheme's request finds one.
        Peer().Script(R"({"path": "/made", "responses": [{"status": 201, "body": "made"}]})");
    }
    auto tunnels = proxy_->Requests();
    // Three passes must leave three tunnels; a request that slipped past the newly set proxy would
    // lower the count.
    ASSERT_EQ(tunnels.size(), 3u);
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].target, Host());
}

TEST_F(HttpProxyTest, ProxyCredentialsAnswerTheChallenge) {
    // The password itself holds a colon: the user name ends at the first one, giving bob and
    // pa:ss.
    proxy_->SetState(R"({"require_auth": "bob:pa:ss"})");
    http_.SetProxyServer(ProxyText("http://bob:pa:ss@").c_str());
    Get("/bytes/100");
    EXPECT_EQ(result_.status, 200);
    EXPECT_EQ(result_.body.GetLength(), 100u);
    auto tunnels = proxy_->Requests();
    ASSERT_FALSE(tunnels.empty());
    // The last CONNECT is the one judged, because an earlier one may have been answered with the
    // challenge.
    EXPECT_EQ(tunnels.back().status, 200);
    EXPECT_TRUE(tunnels.back().Header("Proxy-Authorization").rfind("Basic ", 0) == 0);

    http_.SetProxyServer(ProxyText("http://bob:wrong@").c_str());
    EXPECT_NE(ThrownCode([&] { Get("/bytes/100"); }), 0);
}

TEST_F(HttpProxyTest, AnEmptyProxyTextIgnoresTheEnvironment) {
    // The variables name a proxy that really works, so a client that heeded them would leave a
    // CONNECT in its record.
    const std::string url = "http://" + ProxyText();
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        setenv(variable, url.c_str(), 1);
    // An exemption list could keep the proxy out by itself, and the empty record at the end would
    // then prove nothing.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    http_.SetProxyServer("");
    Get("/bytes/10");
    http_.SetProxyServer(nullptr);
    Get("/bytes/10");
    // Environment variables belong to the whole process, so they are removed before the checks and
    // later tests do not inherit them.
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        unsetenv(variable);
    EXPECT_EQ(result_.status, 200);
    EXPECT_EQ(Peer().Requests().size(), 2u);
    EXPECT_TRUE(proxy_->Requests(0, 0.2).empty());
}

}  // namespace
