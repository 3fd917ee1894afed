#pragma once
// Client transports: send one call, fill one response.
//
// KXRHTTPTransport posts the call over plain HTTP (the service's own local
// endpoint); KXRGatewayTransport sends it as a gateway request to a service
// address. The process-wide transport (InitTransport, GetTransport,
// DestroyTransport) is created lazily as an HTTP transport.
//
// Failures of Perform (KDException): 110 "xServiceTransport" "Transport
// error during <method>" wrapping the cause; 10 "xXMLParseFailed" for an
// answer that does not parse (HTTP); a fault answer throws a KXRException
// with the remote exception's code. The response keeps what was parsed.
// Thread safety: one transport performs one call at a time; GetTransport and
// DestroyTransport lock, the InitTransport forms are for start-up.

#include <memory>

#include "foundation/CStr.h"
#include "network/KelvorHTTP.h"
#include "xmlrpc/KDGatewayMessage.h"

class KXRMethodCall;
class KXRMethodResponse;
class KDGatewayRequester;

class KXRTransport {
public:
    virtual ~KXRTransport() = default;
    virtual void Perform(KXRMethodCall* call, KXRMethodResponse* response, unsigned timeoutSeconds) = 0;
};

class KXRHTTPTransport : public KXRTransport {
public:
    KXRHTTPTransport(const char* host, int port, const char* path);
    void Perform(KXRMethodCall* call, KXRMethodResponse* response, unsigned timeoutSeconds) override;

private:
    CStr server_;      // "host:port"
    CStr path_;        // request path
    KelvorHTTP http_;  // keep-alive on: one connection serves successive calls
};

class KXRGatewayTransport : public KXRTransport {
public:
    // connection is not owned and must outlive the transport.
    KXRGatewayTransport(KDGatewayRequester& connection, const KDGatewayAddress& address);
    void Perform(KXRMethodCall* call, KXRMethodResponse* response, unsigned timeoutSeconds) override;

private:
    KDGatewayRequester& connection_;  // sends and waits for the reply
    KDGatewayAddress address_;        // the remote service
};

// Stores the host and port of a later HTTP default; an existing transport stays.
void InitTransport(const char* host, int port);
// Replaces the current transport with a gateway transport.
void InitTransport(KDGatewayRequester& connection, const KDGatewayAddress& address);
// The current transport (owned by the process-wide state), creating the HTTP
// default when there is none. Fails with 110 "Internal error: service address
// is empty." when there is neither a transport nor a host.
KXRTransport* GetTransport();
// Deletes the current transport and forgets the host.
void DestroyTransport();
