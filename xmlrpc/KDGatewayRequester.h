#pragma once
// What a gateway transport needs of the gateway connection: send one request
// message and wait for its reply. The connection implements it.
//
// Thread safety: implementations allow calls from several threads, but never
// from the thread that reads the replies. Failures: KDException (the
// connection's send failures, or a time-out).

#include <memory>

#include "xmlrpc/KDGatewayMessage.h"

class KDGatewayRequester {
public:
    virtual ~KDGatewayRequester() = default;
    // Sends message (host order, id still 0) and returns the response that
    // carries its id, waiting at most timeoutSeconds.
    virtual std::unique_ptr<KDGatewayMessage> SendMessageWithReply(std::unique_ptr<KDGatewayMessage> message,
                                                                   unsigned timeoutSeconds) = 0;
};
