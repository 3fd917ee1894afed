#pragma once
// The web-service stand-in for a test suite: started once, reset before
// every test, and named by the endpoint settings as the web-service host.
// Every test runs under a SecretWatch: nothing the stand-in treats as a
// secret may reach the debug log.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/FileShareClientKey.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"

class WebServicesTest : public ::testing::Test {
protected:
    static constexpr const char* kUser = "alice@example.test";
    static constexpr const char* kPassword = "s3cret pass/+";

    static void SetUpTestSuite() {
        KelvorHTTP::GlobalInit();
        KDTestPeerOptions options;
        options.stateJson = R"({"swift_tickets": false})";
        peer_ = new KDTestPeer("websvc", options);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    void SetUp() override {
        peer_->Reset();
        LoopbackEndpoints::Set(KDEndpoint::WebServices, peer_->Host());
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        watch_ = std::make_unique<SecretWatch>();
    }
    void TearDown() override {
        std::vector<std::string> secrets = {kPassword, "s3cret", "04abcdef", FileShareClientKey().GetString()};
        const KDTestJson calls = Calls();
        for (const auto& t : calls["tickets"].Items()) secrets.push_back(t.AsString());
        secrets.insert(secrets.end(), extraSecrets_.begin(), extraSecrets_.end());
        watch_->ExpectNone(secrets);
        watch_.reset();
        LoopbackEndpoints::ResetAll();
    }

    KDTestPeer& Peer() { return *peer_; }
    KDTestJson Calls() { return peer_->Control("GET", "/calls"); }
    FrontEndRecorder& FrontEnd() { return watch_->FrontEnd(); }

    // A ticket of a fresh login at the stand-in, made by the test itself.
    std::string StandInTicket() {
        auto r = peer_->Client().Send({"POST",
                                       "/sublogin.ashx",
                                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       "username=alice%40example.test&password=s3cret+pass%2f%2b"});
        const size_t start = r.body.find("<LoginTicket>") + 13;
        return r.body.substr(start, r.body.find("</LoginTicket>") - start);
    }

    std::vector<std::string> extraSecrets_;  // further texts that must not be logged
    static KDTestPeer* peer_;                // the stand-in of the suite

private:
    std::unique_ptr<SecretWatch> watch_;  // the log of the running test
};

inline KDTestPeer* WebServicesTest::peer_ = nullptr;

// The same with a valid ticket of the stand-in in ticket_.
class WebServicesTicketTest : public WebServicesTest {
protected:
    void SetUp() override {
        WebServicesTest::SetUp();
        ticket_ = StandInTicket();
    }
    std::string ticket_;  // a valid ticket of the stand-in
};
