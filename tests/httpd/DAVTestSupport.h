#pragma once
// A small test server on the HTTP engine: its connections echo what they
// parsed (GET), read bodies through the engine's readers (PUT) and answer a few
// fixed errors, and a raw-socket peer for exact request and response bytes.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpd/DAVClient.h"
#include "httpd/DAVServer.h"

// Connections of the test server:
//   GET /big           a 64 MiB body (for resets mid-answer)
//   GET /error404      SendError(404, "x")
//   GET /code299       SendResponse(299)
//   GET /query         the query values of "dir=", "n=", "big=" and "none="
//   GET anything else  200 "path=..|query=..|version=..|keepalive=..|x=<X-A>|y=<X-B>"
//   PUT                reads the body with GetSocketData: 200 "n=<bytes>|body=<first 64 bytes>",
//                      or 400 "code=<KDException code>" when reading fails
//   PUT /full          the first 3 body bytes (GetSocketDataFullLength), or "short"
//   PUT /discard       reads and drops the body, 200 "n=<bytes>"
class EchoClient : public DAVClient {
public:
    void OnGet() override;
    void OnPut() override;
    void DoSend(const char* data, int length, int timeoutSeconds) override;
};

class TestServer : public DAVServer {
public:
    explicit TestServer(std::shared_ptr<KDClock> clock = KDClock::System()) : DAVServer(std::move(clock)) {}
    ~TestServer() override { Shutdown(); }
    DAVClient* CreateClient() override { return new EchoClient(); }

    // Listens on a free loopback port (TLS with ctx) and starts accepting.
    uint16_t Start(SSL_CTX* tls = nullptr, int workers = 4);

    // Sizes of every DoSend of the connections, in order.
    std::vector<int> Sends();
    void RecordSend(int length);

private:
    std::mutex sendsLock_;    // guards sends_
    std::vector<int> sends_;  // recorded DoSend sizes
};

// A TCP connection to 127.0.0.1:port. Every wait is bounded.
class RawPeer {
public:
    explicit RawPeer(uint16_t port);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Sends everything (false when the peer closed or reset).
    bool Send(const std::string& data);
    // Ends our sending side; the server then sees the end of the stream.
    void ShutdownWrite();
    // Reads until the server closes (or `limit` passes); the bytes received.
    std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until the text holds `marker` (or the server closes, or `limit` passes).
    std::string ReadUntil(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Closes with a reset (SO_LINGER 0).
    void Reset();
    int Fd() const { return fd_; }

private:
    int fd_ = -1;          // the connection
    std::string pending_;  // read past a marker, returned by the next read
};

// The request sent on a fresh connection, then our side shut down; the whole answer.
std::string RawExchange(uint16_t port, const std::string& request);
// The answer with every Date header value replaced by "X".
std::string WithoutDate(const std::string& response);
// The exact answer of SendResponse with a body (Date already replaced).
std::string ExpectedResponse(int code, const char* contentType, const std::string& body);

// A server TLS context with the test CA's "server" certificate.
std::shared_ptr<SSL_CTX> MakeServerTlsContext();
