// The process's notification client and the process clean-up.
#include <gtest/gtest.h>

#include "network/KelvorInit.h"
#include "network/PinwickClient.h"
#include "network/PinwickClientSingleton.h"

namespace {

class QuietObserver : public IPinwickObserver {
public:
    void OnPinwickMessage(const CStr&, const CStr&) override {}
};

TEST(PinwickInstanceTest, TheProcessCleanupEndsTheClient) {
    KelvorInit();
    QuietObserver observer;
    PinwickClient::AddObserver(&observer, "chan");
    PinwickClient::SetProxyServer("");
    EXPECT_EQ(PinwickClientSingleton::Instance().GetObservers("chan").size(), 1u);
    KelvorCleanup();  // must return at once: the first poll is still 90 s away
    // A client made afterwards starts empty.
    EXPECT_TRUE(PinwickClientSingleton::Instance().GetObservers("chan").empty());
    KelvorInit();
    KelvorCleanup();
}

}  // namespace
