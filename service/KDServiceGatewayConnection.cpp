/*
 * Decides whether a gateway attempt is worth making and how long the caller should wait before the
 * next one.
 */
#include "service/KDServiceGatewayConnection.h"

#include <cstdlib>

#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"

KDServiceGatewayConnection::KDServiceGatewayConnection(std::shared_ptr<KDClock> clock, HostSource hostSource,
                                                       bool https)
    : KDGatewayConnection(std::move(clock), std::move(hostSource), https) {
    // Seeded from GetRandomInt so that separate processes do not all draw the same sequence of
    // delays.
    srand(unsigned(GetRandomInt()));
}

bool KDServiceGatewayConnection::AttemptToConnect(int& retryDelaySeconds) {
    if (GetLoginTicket().IsEmpty()) {
        retryDelaySeconds = NoTicketRetrySeconds;
        if (kelvorDebugLevel > 3) ExternDebugPrint("AttemptToConnect with no login ticket");
        return false;
    }
    // Set before Connect, so the caller has the new delay even when Connect throws.
    retryDelaySeconds = GetDefaultGatewayRetryDelay();
    Connect();
    return IsConnected();
}

// A rand() of 250 gives 250 % 120 = 10, so 41 seconds.
int KDServiceGatewayConnection::GetDefaultGatewayRetryDelay() { return rand() % RetrySpreadSeconds + MinRetrySeconds; }
