/*
 * Sends an XML-RPC call over HTTP or as a gateway message and turns the answer into a filled
 * response or an exception. Both Perform methods send the call's text, deserialize the reply and
 * then throw if it is a fault. One process-wide transport sits behind them: an InitTransport form
 * has to run first, then GetTransport lends out the pointer, building the HTTP transport when none
 * is set. That pointer dangles once DestroyTransport runs or the gateway form of InitTransport
 * replaces the transport.
 */
#include "xmlrpc/KXRTransport.h"

#include <mutex>

#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "xmlrpc/KDGatewayRequester.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

void ThrowIfFault(const KXRMethodResponse& response) {
    if (response.IsFault()) throw KXRException(response.GetFaultString().GetString());
}

struct TransportGlobals {
    KFastMutex lock;                          // guards the fields below
    std::unique_ptr<KXRTransport> transport;  // current transport, or null
    CStr address;                             // host of the HTTP default
    int port = 0;                             // its port
};

// Built on first use, so it exists before any caller's main work.
TransportGlobals& Globals() {
    static TransportGlobals globals;
    return globals;
}

}  // namespace

KXRHTTPTransport::KXRHTTPTransport(const char* host, int port, const char* path)
    : server_(CStr::FormatStatic("%s:%d", host, port)), path_(path) {
    http_.SetKeepAlive(true);
}

void KXRHTTPTransport::Perform(KXRMethodCall* call, KXRMethodResponse* response, unsigned timeoutSeconds) {
    KelvorHTTPResult result;
    try {
        http_.PostString(result, false, server_, path_, "Content-Type: text/xml\r\n", call->GetText(),
                         static_cast<int>(timeoutSeconds));
    } catch (const KDException& e) {
        throw KDException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", &e,
                          CStr::FormatStatic("Transport error during %s", call->GetMethodName().GetString()));
    }
    // Parsing stands outside the try, so a malformed answer keeps its own exception instead of
    // being wrapped as a transport error.
    response->Deserialize(result.body);
    ThrowIfFault(*response);
}

KXRGatewayTransport::KXRGatewayTransport(KDGatewayRequester& connection, const KDGatewayAddress& address)
    : connection_(connection), address_(address) {}

void KXRGatewayTransport::Perform(KXRMethodCall* call, KXRMethodResponse* response, unsigned timeoutSeconds) {
    if (address_.IsZero()) KD_THROW_MSG(xServiceTransport, "Remote service ID has not been set.");
    try {
        auto request = KDGatewayMessage::CreateMessage(address_, kgpXmlRpc, kgmRequest, call->GetText());
        auto reply = connection_.SendMessageWithReply(std::move(request), timeoutSeconds);
        // Unlike the HTTP path, a KDException from parsing is caught below and wrapped as a
        // transport error.
        response->Deserialize(reply->contents);
    } catch (const KDException& e) {
        throw KDException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", &e,
                          CStr::FormatStatic("Transport error during %s", call->GetMethodName().GetString()));
    }
    // Checked after the catch, so a fault reaches the caller unwrapped.
    ThrowIfFault(*response);
}

void InitTransport(const char* host, int port) {
    TransportGlobals& g = Globals();
    g.address = host;
    g.port = port;
}

void InitTransport(KDGatewayRequester& connection, const KDGatewayAddress& address) {
    Globals().transport = std::make_unique<KXRGatewayTransport>(connection, address);
}

KXRTransport* GetTransport() {
    TransportGlobals& g = Globals();
    // Held across both the test and the creation, so two first callers cannot each build a
    // transport. It does not cover later use of the returned pointer.
    std::lock_guard<KFastMutex> guard(g.lock);
    if (!g.transport) {
        if (g.address.IsEmpty()) KD_THROW_MSG(xServiceTransport, "Internal error: service address is empty.");
        g.transport = std::make_unique<KXRHTTPTransport>(g.address, g.port, "/xmlrpc");
    }
    return g.transport.get();
}

void DestroyTransport() {
    TransportGlobals& g = Globals();
    std::lock_guard<KFastMutex> guard(g.lock);
    g.transport.reset();
    // With the host gone, GetTransport throws until an InitTransport form has run again.
    g.address.Empty();
}
