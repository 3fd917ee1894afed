#pragma once
// A scripted stand-in over TLS with the test CA, trusted as the extra CA of
// the endpoint settings, and a client to talk to it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/LoopbackEndpoints.h"

// The code of the KDException f throws; 0 when it throws none.
inline int ThrownCode(const std::function<void()>& f, std::string* message = nullptr) {
    const CaughtKDException t = ThrownBy(f);
    if (message) *message = t.message;
    return t.code;
}

class HttpPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("scripted");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
    }
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    KDTestPeer& Peer() { return *peer_; }
    std::string Host() const { return peer_->Host(); }

    // GET of path on the stand-in into result.
    void Get(const std::string& path, int timeout = 20) {
        http_.Get(result_, true, Host().c_str(), path.c_str(), nullptr, timeout);
    }

    std::unique_ptr<KDTestPeer> peer_;  // the stand-in
    KelvorHTTP http_;                   // the client under test
    KelvorHTTPResult result_;           // the last request's result
};
