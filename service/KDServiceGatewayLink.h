#pragma once
// KDServiceGatewayLink: what the service loop needs of its gateway connection.
// KXRServiceGatewayConnection implements it; loop tests script it.
//
// Ownership: the service owns the link; the link owns its service proxy.
// Thread safety: called from the service loop's thread and from Stop.
// Failures: AttemptToConnect passes on the connection's KDException.

#include "foundation/CStr.h"

class KDServiceProxy;

class KDServiceGatewayLink {
public:
    virtual ~KDServiceGatewayLink() = default;

    // The proxy that answers the service-level methods arriving here and
    // receives the manager's events; lives as long as the link.
    virtual KDServiceProxy* GetServiceProxy() = 0;
    // One connection attempt; may set another retry delay (seconds).
    virtual bool AttemptToConnect(int& retryDelaySeconds) = 0;
    virtual bool IsGatewayConnected() = 0;
    // Stops the connection's thread and waits for it.
    virtual void DisconnectGateway() = 0;
    // The connection's proxy setting in packed form.
    virtual CStr GetGatewayProxy() = 0;
};
