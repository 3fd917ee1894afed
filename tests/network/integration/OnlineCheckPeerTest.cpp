// The online check against the online-check stand-in over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/network/integration/OnlineCheckPeerFixture.h"
#include "tests/support/KDTestEventually.h"

namespace {

using namespace std::chrono_literals;

struct ProbeCase {
    const char* state;  // the stand-in's /check.txt body
    bool online;
    int code;  // of the failure, 0 for none
};

TEST_F(OnlineCheckPeerTest, WhatTheProbeAccepts) {
    const ProbeCase cases[] = {
        {R"({"check": "OK\n"})", true, 0},
        {R"({"check": "OK"})", true, 0},
        {R"({"check": "ok"})", false, xInvalidOnlineCheckResult},
        {R"({"check": "ok\n"})", false, xInvalidOnlineCheckResult},
        {R"({"check": ""})", false, xInvalidOnlineCheckResult},
        {R"({"check": "<html>Sign in to the hotel network</html>"})", false, xInvalidOnlineCheckResult},
    };
    KelvorOnlineCheck check;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Host().SetState(c.state);
        std::unique_ptr<KDException> error;
        EXPECT_EQ(check.CheckOnlineStatus(nullptr, &error), c.online);
        EXPECT_EQ(error ? int(error->code) : 0, c.code);
    }
    for (const auto& r : Host().Requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/check.txt");
    }
}

TEST_F(OnlineCheckPeerTest, ErrorStatusIsOffline) {
    Host().Script(R"({"path": "/check.txt", "responses": [{"status": 503, "body": "OK\n"}]})");
    KelvorOnlineCheck check;
    std::unique_ptr<KDException> error;
    EXPECT_FALSE(check.CheckOnlineStatus(nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, xInvalidOnlineCheckResult);
    EXPECT_NE(std::string(error->message.GetString()).find("[503]"), std::string::npos);
}

// A host whose certificate does not verify is no network at all.
TEST(OnlineCheckPeerCertificates, UnverifiedHostIsOffline) {
    KelvorHTTP::GlobalInit();
    for (const char* cert : {"expired", "unknown", "wronghost"}) {
        SCOPED_TRACE(cert);
        KDTestPeerOptions options;
        options.cert = cert;
        KDTestPeer host("onlinecheck", options);
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, host.CaFile());
        LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, host.Host());
        KelvorOnlineCheck check;
        std::unique_ptr<KDException> error;
        EXPECT_FALSE(check.CheckOnlineStatus(nullptr, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->IsConnectionException()) << error->message.GetString();
    }
    KelvorOnlineCheck::Instance().StopRecheckThread();
    LoopbackEndpoints::ResetAll();
}

// Offline answers bring the recheck thread, which probes again 5 s later and
// ends once the host answers.
TEST_F(OnlineCheckPeerTest, RecheckThreadFindsTheNetworkAgain) {
    Host().Script(R"({"path": "/check.txt", "responses": [{"status": 503, "times": 2}]})");
    KelvorOnlineCheck check;
    EXPECT_FALSE(check.IsOnline(false));
    EXPECT_TRUE(check.RecheckThreadRunning());
    EXPECT_TRUE(Eventually([&] { return !check.RecheckThreadRunning(); }));
    EXPECT_TRUE(check.CachedAnswer());
    const auto requests = Host().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_LT(requests[1].time - requests[0].time, 1.0);  // the thread probes at once
    // 5 s from the start of one probe to the start of the next; the
    // handshakes before the two arrivals may differ on a busy machine.
    EXPECT_GE(requests[2].time - requests[1].time, 4.8);
    EXPECT_LT(requests[2].time - requests[1].time, 7.0);
    EXPECT_TRUE(check.IsOnline(true));  // confirms once, then trusts
    EXPECT_TRUE(check.IsOnline(true));
    EXPECT_EQ(RequestsOf("/check.txt"), 4u);
}

TEST_F(OnlineCheckPeerTest, ProbesGoThroughTheProxy) {
    KDTestPeerOptions options;
    options.plain = true;
    KDTestPeer proxy("connect_proxy", options);
    KelvorOnlineCheck check;
    check.SetProxyServer(("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    EXPECT_TRUE(check.IsOnline(false));
    const auto tunnels = proxy.Requests();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].target, Host().Host());
}

// A probe through a broken proxy answers offline and leaves the process's
// answer alone, although its transfer failed.
TEST_F(OnlineCheckPeerTest, StaticProbeLeavesTheProcessAnswer) {
    KelvorOnlineCheck& process = KelvorOnlineCheck::Instance();
    process.StopRecheckThread();
    process.SetProxyServer(nullptr);
    ASSERT_TRUE(process.IsOnline(false));

    std::unique_ptr<KDException> error;
    EXPECT_FALSE(KelvorOnlineCheck::IsOnlineStatic("http://127.0.0.1:9", &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->IsConnectionException());
    EXPECT_TRUE(process.CachedAnswer());
    EXPECT_FALSE(process.RecheckThreadRunning());
    EXPECT_FALSE(process.ShouldRecheckGoodConnection());

    EXPECT_TRUE(KelvorOnlineCheck::IsOnlineStatic(nullptr));
    // The same failure outside the static probe expires the answer (and the
    // recheck thread then finds the host answering 503).
    Host().Script(R"({"path": "/check.txt", "responses": [{"status": 503, "times": -1}]})");
    KelvorHTTP other;
    other.SetProxyServer("http://127.0.0.1:9");
    KelvorHTTPResult result;
    EXPECT_THROW(other.Get(result, true, Host().Host().c_str(), "/check.txt", nullptr, 5), KDException);
    EXPECT_FALSE(process.CachedAnswer());
}

}  // namespace
