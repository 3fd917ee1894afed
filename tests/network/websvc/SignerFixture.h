#pragma once
// The signing-server stand-in for a test suite and a RemoteRequestSigner
// pointed at it, with the pauses between retries recorded instead of slept.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/KelvorHTTP.h"
#include "network/RemoteRequestSigner.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"

class SignerTest : public ::testing::Test {
protected:
    static constexpr const char* kTicket = "tick/et+1 x";

    static void SetUpTestSuite() {
        KelvorHTTP::GlobalInit();
        peer_ = new KDTestPeer("signer");
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    void SetUp() override {
        peer_->Reset();
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        watch_ = std::make_unique<SecretWatch>();
        signer_ = MakeSigner();
    }
    void TearDown() override {
        signer_.reset();
        watch_->ExpectNone({kTicket, "tick%2fet%2b1+x"});
        watch_.reset();
        LoopbackEndpoints::ResetAll();
    }

    std::unique_ptr<RemoteRequestSigner> MakeSigner() {
        auto signer = std::make_unique<RemoteRequestSigner>([this](const char*) {
            ++hostLookups_;
            return CStr(peer_->Host().c_str());
        });
        signer->SetClock(clock_);
        signer->SetLoginTicket(CStr(kTicket));
        return signer;
    }

    KDTestPeer& Peer() { return *peer_; }
    KDTestJson Reports() { return peer_->Control("GET", "/reports")["reports"]; }
    KDTestJson Signed() { return peer_->Control("GET", "/signed")["signed"]; }
    size_t Pauses() { return clock_->Sleeps().size(); }

    static KDTestPeer* peer_;                      // the stand-in of the suite
    std::unique_ptr<RemoteRequestSigner> signer_;  // signs through the stand-in
    std::atomic<int> hostLookups_{0};              // calls of the host source
    // Records the retry pauses; they cost no time.
    const std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);

private:
    std::unique_ptr<SecretWatch> watch_;  // the log of the running test
};

inline KDTestPeer* SignerTest::peer_ = nullptr;
