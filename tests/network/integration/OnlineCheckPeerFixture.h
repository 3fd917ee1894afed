#pragma once
// The online-check stand-in over TLS with the test CA, named by the endpoint
// settings as the online-check host (its CA trusted as the extra CA). The
// process's online check is left without a recheck thread after each test.

#include <gtest/gtest.h>

#include <memory>

#include "network/KelvorHTTP.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"

class OnlineCheckPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        host_ = std::make_unique<KDTestPeer>("onlinecheck");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, host_->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, host_->Host());
    }
    void TearDown() override {
        KelvorOnlineCheck::Instance().StopRecheckThread();
        LoopbackEndpoints::ResetAll();
    }

    KDTestPeer& Host() { return *host_; }
    // Requests of path the stand-in has seen.
    size_t RequestsOf(const char* path) {
        size_t n = 0;
        for (const auto& r : host_->Requests()) n += r.path == path;
        return n;
    }

    std::unique_ptr<KDTestPeer> host_;  // the online-check stand-in
};
