#pragma once
// KDServiceGatewayConnection: the gateway connection with the service's
// connect policy: no attempt without a login ticket (retry in 10 s), and a
// fresh random retry delay of 31 to 150 s before each attempt.
//
// Construction seeds the process-wide pseudo-random generator (rand), from
// which the retry delays are drawn.
// Thread safety and failures: as KDGatewayConnection; AttemptToConnect passes
// Connect's KDException on.

#include <memory>

#include "xmlrpc/KDGatewayConnection.h"

class KDServiceGatewayConnection : public KDGatewayConnection {
public:
    static constexpr int NoTicketRetrySeconds = 10;
    static constexpr int MinRetrySeconds = 31;
    static constexpr int RetrySpreadSeconds = 120;  // delays 31 to 150 s

    explicit KDServiceGatewayConnection(std::shared_ptr<KDClock> clock = KDClock::System(), HostSource hostSource = {},
                                        bool https = true);

    // Without a login ticket: delay 10 s, false. Otherwise delay drawn anew,
    // Connect, and whether it is connected.
    virtual bool AttemptToConnect(int& retryDelaySeconds);

    // rand() % 120 + 31.
    static int GetDefaultGatewayRetryDelay();
};
