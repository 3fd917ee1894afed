#pragma once
// KDServiceServer: the local management endpoint. It serves the same XML-RPC
// interface as the gateway connection over plain HTTP POST to "/xmlrpc" on the
// loopback address at the service port, on the HTTP server engine. It is the
// engine and its own KDServiceProxy at once; the service calls SetService and
// hands it the manager exactly as it does with the gateway's proxy. The
// daemon never starts it; an owner that does calls Listen("127.0.0.1", port,
// nullptr) and RunAcceptLoop(50).
//
// Refused before the call is read: a request carrying an "Origin" header or a
// "Host" that is not 127.0.0.1 or localhost at a port this server listens on
// (403: a web page must not drive the service through the user's browser); a
// body over the size limit, 64 MiB (413); a path other than "/xmlrpc" (404 "Resource
// not found"); a chunked body without "X-Expected-Entity-Length" (411 "Invalid
// transfer encoding"). Everything else answers 200 "text/xml": the response
// or a fault document. GET and the other verbs keep the engine's answers (405).
// The engine's per-request debug lines are off, so no request (and no "Hello"
// password) reaches the log.
//
// Ownership: the engine owns the connections. The destructor shuts the engine
// down before the proxy part goes. Thread safety: each connection runs on an
// engine worker; calls meet in the dispatcher and the proxy, which lock
// themselves. Failures: Listen throws (see DAVServer); requests never throw
// out of a handler except to end a connection whose body is too large.

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/KDClock.h"
#include "httpd/DAVClient.h"
#include "httpd/DAVServer.h"
#include "service/KDServiceProxy.h"

class KDServiceServer : public DAVServer, public KDServiceProxy {
public:
    static constexpr int64_t MaxRequestBytes = 64LL * 1024 * 1024;  // request documents above are refused
    static constexpr int BodyReadTimeoutSeconds = 45;

    explicit KDServiceServer(std::shared_ptr<KDClock> clock = KDClock::System());
    ~KDServiceServer() override;

    // The request size limit (MaxRequestBytes unless set; tests lower it).
    void SetMaxRequestBytes(int64_t bytes) { maxRequestBytes_ = bytes; }
    int64_t GetMaxRequestBytes() const { return maxRequestBytes_.load(); }

    // A new KDServiceClient bound to this server; the engine owns it.
    DAVClient* CreateClient() override;
    // True when host is "127.0.0.1:PORT" or "localhost:PORT" (any case) for a
    // port this server listens on.
    bool IsLocalHost(const char* host) const;

private:
    std::atomic<int64_t> maxRequestBytes_{MaxRequestBytes};  // larger request bodies are refused
};

class KDServiceClient : public DAVClient {
public:
    explicit KDServiceClient(KDServiceServer* server) : owner_(server) {}

    // The body is never buffered ahead: the dispatcher reads it while parsing.
    bool ShouldWaitForBody() override { return false; }
    void OnPost() override;

    // ServiceClientReadBody's work: the next piece of the decoded body; throws
    // 5 "xBufferOverflow" past the server's limit.
    bool ReadBody(char* buffer, int* length, int maxLength);

private:
    // 403/404/411/413 when the request must not reach the dispatcher.
    bool Refuse();
    // The dispatcher's answer, or a fault document of what it threw.
    CStr Dispatch();

    KDServiceServer* const owner_;  // the server, outlives the connection
    int64_t bodyBytes_ = 0;         // body bytes read for the current request
    bool bodyTooLarge_ = false;     // the current body passed MaxRequestBytes
};

// The dispatcher's read callback: at most maxLength bytes of the decoded body
// (45 s per piece); false at its end. context is the KDServiceClient.
bool ServiceClientReadBody(char* buffer, int* length, int maxLength, void* context);
