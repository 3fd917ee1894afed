// The service gateway connection's connect policy, without a gateway.

#include <gtest/gtest.h>

#include <set>

#include "service/KDServiceGatewayConnection.h"

namespace {

// Checks the waits between connection attempts: ten seconds while no ticket is set, and a varying
// default delay of 31 to 150 seconds.
TEST(GatewayPolicyTest, WithoutATicketNoAttemptIsMadeAndTheNextTryIsInTenSeconds) {
    KDServiceGatewayConnection connection(KDClock::System(), [](const CStr&) { return CStr("127.0.0.1:9"); });
    int delay = 0;
    EXPECT_FALSE(connection.AttemptToConnect(delay));
    EXPECT_EQ(delay, 10);
    EXPECT_FALSE(connection.IsConnected());
}

TEST(GatewayPolicyTest, RetryDelaysSpanThirtyOneToOneHundredFiftySeconds) {
    std::set<int> seen;
    // The range holds 150 - 31 + 1 = 120 values. Evenly spread, 20000 draws hit each about 167
    // times, so a gap points to a wrong range.
    for (int i = 0; i < 20000; ++i) {
        const int delay = KDServiceGatewayConnection::GetDefaultGatewayRetryDelay();
        ASSERT_GE(delay, 31);
        ASSERT_LE(delay, 150);
        seen.insert(delay);
    }
    EXPECT_EQ(seen.size(), 120u);  // every value turns up
}

}  // namespace
