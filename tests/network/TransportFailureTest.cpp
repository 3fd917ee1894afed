// The HTTP client reports its transport failures to whoever subscribed, and
// the online check's process instance is one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "network/HTTPTransportFailure.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

class TransportFailureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    // A GET of a loopback port nobody listens on; the code it threw.
    static int FailedGet() {
        KelvorHTTP http;
        KelvorHTTPResult result;
        try {
            http.Get(result, false, LoopbackEndpoints::ClosedPort, "/", nullptr, 5);
        } catch (const KDException& e) {
            return e.code;
        }
        return 0;
    }

    // Counts the failures reported on the test's own thread: the online
    // check's recheck thread, left by earlier tests, may fail transfers too.
    static std::function<void()> CountOnThisThread(std::atomic<int>& count) {
        return [&count, me = std::this_thread::get_id()] {
            if (std::this_thread::get_id() == me) ++count;
        };
    }
};

TEST_F(TransportFailureTest, ListenersHearOfEveryFailureWhileSubscribed) {
    std::atomic<int> first{0}, second{0};
    {
        HTTPTransportFailure::Subscription a(CountOnThisThread(first));
        {
            HTTPTransportFailure::Subscription b(CountOnThisThread(second));
            EXPECT_EQ(FailedGet(), xConnectFailed);
            EXPECT_EQ(first.load(), 1);
            EXPECT_EQ(second.load(), 1);
        }
        EXPECT_EQ(FailedGet(), xConnectFailed);
        EXPECT_EQ(first.load(), 2);
        EXPECT_EQ(second.load(), 1) << "an ended subscription hears nothing";
    }
    EXPECT_EQ(FailedGet(), xConnectFailed);
    EXPECT_EQ(first.load(), 2);
}

TEST_F(TransportFailureTest, AListenerThatThrowsLeavesTheTransfersOwnFailure) {
    std::atomic<int> heard{0};
    HTTPTransportFailure::Subscription thrower([] { throw std::runtime_error("listener failed"); });
    HTTPTransportFailure::Subscription counter(CountOnThisThread(heard));
    EXPECT_EQ(FailedGet(), xConnectFailed);
    EXPECT_EQ(heard.load(), 1);
}

// The process's online check drops its answer on a failed transfer (its
// recheck thread then probes the closed online-check endpoint).
TEST_F(TransportFailureTest, TheOnlineCheckExpiresOnAFailedTransfer) {
    LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, LoopbackEndpoints::ClosedPort);
    KelvorOnlineCheck& check = KelvorOnlineCheck::Instance();
    check.StopRecheckThread();
    ASSERT_FALSE(check.RecheckThreadRunning());
    EXPECT_EQ(FailedGet(), xConnectFailed);
    EXPECT_TRUE(check.RecheckThreadRunning()) << "the expiry starts the recheck thread";
    EXPECT_FALSE(check.CachedAnswer());
    EXPECT_TRUE(check.ShouldRecheckGoodConnection());
    check.StopRecheckThread();
    LoopbackEndpoints::ResetAll();
}

}  // namespace
